// The runtime's platform calls on Linux: mmap'd areas with a PROT_NONE guard page behind
// them, getrandom and a fork count (so per-thread random state knows when it was copied),
// backtrace/dladdr for the fatal report's stack lines, clocks, standard error, the worker
// frames' pipe reads, writes and waits, and the two ways a process stops at once (a trap,
// or abort). Only src/common's runtime (dsc, vm, wframe) calls these; they use no
// memory of the zones, so they keep working while a zone or a report is half done.
#include "common/sysrt.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

u64 sysrt_page_size() {
    static const u64 size = static_cast<u64>(sysconf(_SC_PAGESIZE));
    return size;
}

void *sysrt_map(u64 bytes) {
    const u64 page = sysrt_page_size();
    // Reserve one page more than asked and make only the first `bytes` accessible, so a
    // run past the end of the area faults at once instead of touching a neighbour.
    void *p =
        mmap(nullptr, bytes + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (mprotect(p, bytes, PROT_READ | PROT_WRITE) != 0) {
        munmap(p, bytes + page);
        return nullptr;
    }
    return p;
}

void sysrt_unmap(void *base, u64 bytes) {
    if (base)
        munmap(base, bytes + sysrt_page_size());
}

bool sysrt_discard(void *base, u64 bytes) {
    return madvise(base, bytes, MADV_DONTNEED) == 0;
}

bool sysrt_random(void *out, u64 n) {
    u8 *p = static_cast<u8 *>(out);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += got;
        n -= static_cast<u64>(got);
    }
    return true;
}

namespace {

std::atomic<u64> fork_generation{0};

void fork_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered before main, so a fork made by anyone after start is counted.
const bool fork_watch = pthread_atfork(nullptr, nullptr, fork_child) == 0;

} // namespace

u64 sysrt_fork_generation() {
    (void)fork_watch;
    return fork_generation.load(std::memory_order_relaxed);
}

u32 sysrt_stack(void **frames, u32 max) {
    int n = backtrace(frames, static_cast<int>(max));
    return n > 0 ? static_cast<u32>(n) : 0;
}

bool sysrt_module(const void *address, const char **path, u64 *base) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fbase == nullptr)
        return false;
    *path = info.dli_fname;
    *base = reinterpret_cast<u64>(info.dli_fbase);
    return true;
}

u64 sysrt_time_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

u64 sysrt_monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

i64 sysrt_pipe_read(int fd, void *p, u64 n) {
    for (;;) {
        ssize_t got = read(fd, p, n);
        if (got >= 0)
            return got;
        if (errno != EINTR)
            return -1;
    }
}

i64 sysrt_pipe_write(int fd, const void *p, u64 n) {
    for (;;) {
        ssize_t put = write(fd, p, n);
        if (put >= 0)
            return put;
        if (errno != EINTR)
            return -1;
    }
}

int sysrt_pipe_wait(int fd, u32 ms) {
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(ms));
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (r == 0)
        return 0;
    // POLLHUP with no data means the writer is gone: the read that follows sees the end.
    return (pf.revents & POLLNVAL) ? -1 : 1;
}

u64 sysrt_thread_id() {
    return static_cast<u64>(syscall(SYS_gettid));
}

const char *sysrt_getenv(const char *name) {
    return getenv(name);
}

bool sysrt_has_stderr() {
    return fcntl(2, F_GETFD) != -1;
}

void sysrt_write_stderr(const void *p, u64 n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(2, c, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        c += w;
        n -= static_cast<u64>(w);
    }
}

void sysrt_fail_fast() {
    // The trap must end the process with SIGILL and run no handler, whoever installed one:
    // put the default action back and unblock the signal first. Should the trap ever
    // return, leave without exit routines.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGILL, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGILL);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    __builtin_trap();
    _exit(3);
}

void sysrt_abort() {
    abort();
}
