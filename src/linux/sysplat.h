// The service's small platform primitives on Linux. The core's common/sys.h (the stop
// event, the clock, random bytes, error texts) and common/sys_files.h (directories) are
// implemented in sysplat.cpp: time(), CLOCK_MONOTONIC, getrandom, strerror_r, and
// directory walks that never follow a symbolic link. This header adds what only the
// platform layer's own files use: NUL-terminated paths in a stack buffer, the composed
// failure of a file operation, and a write of all bytes to a file descriptor.
//
// The log's own controls (open, close, the fatal sink) are syslog.h.
#pragma once

#include "common/dsc.h"
#include "common/sys.h"
#include "common/sys_files.h"
#include "common/types.h"

constexpr u32 SYS_PATH_MAX = 4096; // bytes of a path with its NUL, as the kernel takes it

// Copies path into z (SYS_PATH_MAX bytes) with a NUL after it; false, z untouched, when
// it does not fit.
bool sys_path_z(char *z, const dsc *path);
// err = what, followed by the system error e's text when e is not 0.
void sys_fail_text(dsc *err, const char *what, int e = 0);
// Composes what + path and the system error e into err (when given); always false.
bool sys_file_fail(dsc *err, const char *what, const char *path, int e);
// Writes all n bytes to fd, again after an interrupted write; false when a write fails or
// writes nothing (errno then says why).
bool sys_write_all(int fd, const void *p, u64 n);
