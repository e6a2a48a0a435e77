// The file operations the core needs from the platform: directories the service writes
// in, and the small files of conversion jobs, the LibreOffice profile and the fonts
// (making a job's directory, writing and reading its files, listing and copying a folder),
// and the lock file that keeps two servers of a farm from editing one document at once.
// Symbolic links are never followed where a job's or an administrator's folder is read:
// a link is reported as such and not opened.
//
// Paths are descriptors; errors are composed as what failed, ": " and why with
// sys_error_text, into err (a dynamic string) when it is given. Implemented by the
// platform layer (src/linux/sysplat.cpp, src/linux/jobfs.cpp, src/linux/clusterlock.cpp).
#pragma once

#include "common/dsc.h"
#include "common/types.h"

// --- directories -------------------------------------------------------------------------------

// Creates one directory level with mode; an existing directory is success.
bool sys_make_dir(const dsc *path, u32 mode, dsc *err);
// A directory the service must write in: created when missing (one level, only the
// service may enter it), then a file is really created, written and removed in it, so a
// read-only mount, a full disk or a missing right shows now and not at the first
// document. name says which directory it is in err ("cannot create the data directory /x
// (system error ...)", "cannot write in the data directory /x (system error ...)").
bool sys_dir_ready(const dsc *path, const char *name, dsc *err);
// Removes path and everything below it (not following symbolic links); a missing path is
// success.
bool sys_remove_tree(const dsc *path, dsc *err);
// True when path names a regular file / a directory.
bool sys_is_file(const dsc *path);
bool sys_is_dir(const dsc *path);
// The directory of the running program, without a trailing "/".
bool sys_program_dir(dsc *out);

// --- the files of jobs, the profile and the fonts -------------------------------------------

// Kinds of a directory entry (jobfs_list).
constexpr int JOBFS_FILE = 1;
constexpr int JOBFS_DIR = 2;
constexpr int JOBFS_LINK = 3;
constexpr int JOBFS_OTHER = 4;

// Creates the directory (only the service may enter it); false when it exists already or
// cannot be made.
bool jobfs_make_new_dir(const dsc *path, dsc *err);
// Writes the bytes as the whole file (created for the service alone, or replaced); false
// on any failure.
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

// --- the system's fonts -------------------------------------------------------------------------

// Calls fn once for every font file the system's font list names (fontconfig on Linux, set
// up afresh at each call), with whether the service can read it; false (and no call)
// when the list cannot be had. Implemented in src/linux/sysfonts.cpp.
bool sys_font_files(void (*fn)(const dsc *path, bool readable, void *ctx), void *ctx);

// --- the cluster lock file -------------------------------------------------------------------

// An open lock file holding the write lock on its first byte (the platform's record). The
// lock belongs to the open file itself, not to the process or thread that took it: a
// second open of the same file is refused like another server's, and the lock goes when
// the record is released, or with the process.
struct cluster_lock;

// Results of sys_lock_file_take.
constexpr int SYS_LOCK_TAKEN = 0;
constexpr int SYS_LOCK_HELD = 1;    // another open of the file holds the lock
constexpr int SYS_LOCK_NO_OPEN = 2; // the file cannot be opened, created or locked

// Opens the file (created when missing, for the service's user and group to read and
// write), and takes the write lock on byte 0 without waiting. SYS_LOCK_TAKEN with the
// record in *out; otherwise the file is closed again, and for SYS_LOCK_NO_OPEN *error is
// the system's error number.
int sys_lock_file_take(const dsc *path, cluster_lock **out, int *error);
// Unlocks the byte and closes the file; the file stays. Null is ignored.
void sys_lock_file_release(cluster_lock *l);
