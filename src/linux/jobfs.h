// The file operations of conversion jobs, the profile and the fonts on Linux: the
// functions are declared by the core's common/sys_files.h (jobfs_*) and implemented in
// jobfs.cpp with open/openat and O_NOFOLLOW, so a symbolic link is reported and never
// followed. Files are made with mode 0600, directories with 0700.
// Called by job.cpp, lo_profile.cpp and fonts.cpp through sys_files.h.
#pragma once

#include "common/sys_files.h"

constexpr unsigned JOBFS_FILE_MODE = 0600;
constexpr unsigned JOBFS_DIR_MODE = 0700;

// Opens a file for reading only when the path is a regular file itself: no link is
// followed and no FIFO or device a worker may have left in its place is waited on. The
// descriptor (close-on-exec, non-blocking), or -1 with errno (EINVAL for not a regular
// file).
int jobfs_open_regular(const char *path);
