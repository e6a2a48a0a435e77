// The file operations of conversion jobs, the profile and the fonts: making a job's
// directory, writing and reading its small files, listing and copying the fonts
// directory. Symbolic links are never followed where a job's or an administrator's
// folder is read: a link is reported as such and not opened.
// Called by job.cpp, lo_profile.cpp and fonts.cpp.
#pragma once

#include "common/dsc.h"
#include "common/types.h"

// Kinds of a directory entry (jobfs_list).
constexpr int JOBFS_FILE = 1;
constexpr int JOBFS_DIR = 2;
constexpr int JOBFS_LINK = 3;
constexpr int JOBFS_OTHER = 4;

// Creates the directory (mode 0700); false when it exists already or cannot be made.
bool jobfs_make_new_dir(const dsc *path, dsc *err);
// Writes the bytes as the whole file (created 0600 or replaced); false on any failure.
bool jobfs_write(const dsc *path, const void *bytes, u64 n, dsc *err);
// Reads at most max bytes from the start of the file into out (capacity max); the count,
// or -1 when it cannot be opened or read. A symbolic link is not followed.
i64 jobfs_read(const dsc *path, void *out, u64 max);
// The size of a regular file; false when it is not one (links are not followed).
bool jobfs_size(const dsc *path, u64 *size);
// Deletes a file; a missing one is success.
bool jobfs_delete(const dsc *path);
// Copies a regular file (not a link) to a new file; false when the target exists or any
// step fails (a partly written target is removed).
bool jobfs_copy_new(const dsc *from, const dsc *to);
// Calls fn for every entry of the directory but "." and ".." with its name and kind;
// false when the directory cannot be opened.
bool jobfs_list(const dsc *dir, void (*fn)(const dsc *name, int kind, void *ctx), void *ctx);
// Renames a file within one file system; false on failure.
bool jobfs_rename(const dsc *from, const dsc *to);
