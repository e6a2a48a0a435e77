// The platform calls the runtime needs (descriptors, zones, fatal reports): pages with a
// guard page, random bytes, the calling thread's stack and the module of an address,
// time, standard error, pipes, and the ways a process ends at once. Called only by the
// runtime in src/common (dsc, vm, wframe); the rest of the core has sys.h and its
// neighbours. Implemented by src/linux/sysrt.cpp, which is compiled into the worker too.
#pragma once

#include "common/types.h"

u64 sysrt_page_size();

// Maps `bytes` (a multiple of the page size) readable and writable, followed by one
// no-access guard page. Null when the system refuses. sysrt_unmap takes the same `bytes`.
void *sysrt_map(u64 bytes);
void sysrt_unmap(void *base, u64 bytes);
// Gives the pages of [base, base + bytes) back to the system but keeps the range mapped:
// it reads as zeros when next touched. False when the system refuses.
bool sysrt_discard(void *base, u64 bytes);

// Fills `n` bytes from the kernel's random source; false when it cannot.
bool sysrt_random(void *out, u64 n);
// A number that changes in the child of every fork (and never otherwise), so that state
// drawn from the kernel once per thread can tell it was copied into another process.
u64 sysrt_fork_generation();

// Up to `max` return addresses of the calling thread, innermost first; returns the count.
u32 sysrt_stack(void **frames, u32 max);

// The module that holds `address`: its path and load base. False when it lies in none.
bool sysrt_module(const void *address, const char **path, u64 *base);

u64 sysrt_time_ns();      // a wall clock in nanoseconds
u64 sysrt_monotonic_ms(); // a monotonic clock in milliseconds, for deadlines
u64 sysrt_thread_id();    // the calling thread's id

// Pipes, for the worker frames (wframe): one read of at most n bytes, retrying interrupted
// calls: the bytes read, 0 at end of file, -1 on an error. One write likewise: the bytes
// written, -1 on an error (a reader gone is an error, not a signal, where SIGPIPE is
// ignored). A wait of at most ms milliseconds for fd to become readable (data, or its
// writer gone): 1 readable, 0 not yet, -1 when it cannot be looked at.
i64 sysrt_pipe_read(int fd, void *p, u64 n);
i64 sysrt_pipe_write(int fd, const void *p, u64 n);
int sysrt_pipe_wait(int fd, u32 ms);

// The value of an environment variable, or null.
const char *sysrt_getenv(const char *name);

// Whether the process has a standard error handle; writing to it (all bytes, retrying).
bool sysrt_has_stderr();
void sysrt_write_stderr(const void *p, u64 n);

// Stops the process at once with no handler running: a trap (SIGILL), then _exit(3).
[[noreturn]] void sysrt_fail_fast();
// The C library's abort (SIGABRT).
[[noreturn]] void sysrt_abort();
