// The hang watchdog of dovrelworker.
//
// A worker that hangs inside LibreOffice is ended by the service's time-out, and all that
// is left of it is profile.err. The narration there (report.cpp) already names the step it
// hung in; this thread adds where the threads were. Every second it looks at the step
// state; once a watched step has run 30 seconds, and again at 90, it samples the stacks of
// the worker's thread, of LibreOffice's main loop (found by loop_setup) and of up to 48
// other threads, names the frames, and hands the text to report.cpp, which adds it to the
// running step and rewrites the file. A second report whose two stacks equal the first's
// says "both threads where they were" instead. Serving an edit session is not watched: it
// waits for its pipe for hours by design.
//
// Sampling: the threads are listed from /proc/self/task, and each is sent a real-time
// signal with tgkill, one at a time. Its handler records the thread's frames with
// backtrace() into the one sample slot and marks it done; the watchdog waits a short
// while for that and counts a thread that does not answer (one that blocks the signal) as
// one that could not be opened. backtrace() walks the unwind tables of every module
// (libgcc's unwinder finds them through _dl_find_object, without taking the loader's
// lock), which is what makes it usable inside a signal handler; it is called once at the
// start so its own library is loaded outside any handler. Only the thread named in the
// slot, and only while the slot asks, writes into it: a signal answered late (a thread
// that unblocked it after the time-out) finds the slot taken or idle and leaves. The
// report lock is never held while a thread is asked, and nothing but our own threads is
// signalled: no ptrace, no other process, no new process, which is what the worker's
// sandbox allows.
//
// Naming: dladdr gives a frame's module and the exported symbol whose extent contains
// it. The module is its file name without the directory and without ".so" and what
// follows, "dovrelworker" for the program itself. The innermost frame is the address the
// thread was interrupted at; the others are return addresses, looked up one byte earlier
// so that a call at the very end of a function is named after that function.
//
// Unlike the rest of the worker's code, this file speaks to Linux directly (signals,
// /proc, the dynamic loader) instead of through wsys.h: the watchdog consists of nothing
// but such reads, and a worker for another platform brings its own.
//
// Test seams (DOVREL_TEST_WORKER_HANG, DOVREL_TEST_WORKER_HANG_SECONDS) let the tests
// make a worker hang inside LibreOffice's load and shorten the 30 and 90 seconds; the
// service passes its own DOVREL_TEST_WORKER_* variables through to the worker.
#include "worker/hang.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "worker/loop_call.h"
#include "worker/report.h"
#include "worker/wsys.h"

namespace {

constexpr u64 LOOK_NS = 1000000000u;
constexpr unsigned FIRST_REPORT_S = 30;
constexpr unsigned SECOND_REPORT_S = 90;
constexpr unsigned SECONDS_MAX = 3600;
constexpr int THREADS_MAX = 48;       // listed threads sampled besides the worker's
constexpr int TASKS_READ_MAX = 1024;  // thread ids read from /proc/self/task
constexpr int GROUPS_MAX = 5;         // groups of other threads named
constexpr int FULL_FRAMES = 22;       // frames named in full; the rest by module
constexpr int BRIEF_NAMES_MAX = 8;    // modules of a brief naming
constexpr int ANSWER_WAIT_MS = 500;   // how long a thread has to answer the signal
constexpr int WRITING_WAIT_MS = 2000; // how long a handler that began may take to finish
// A sample holds the handler's own frames and the signal trampoline before the thread's.
constexpr int CAPTURE_MAX = HANG_FRAMES_MAX + 8;
constexpr size_t BRIEF_MAX = 512;
constexpr size_t OTHERS_MAX = 4096;
constexpr const char *WINDOWS_PART = "windows: not looked at (the worker has no window system)";

// The sample slot's states.
enum slot_state : int { SLOT_IDLE = 0, SLOT_ASKED = 1, SLOT_WRITING = 2, SLOT_DONE = 3 };

struct sample_slot {
    std::atomic<int> state{SLOT_IDLE};
    std::atomic<int> tid{0};
    void *frames[CAPTURE_MAX];
    int count;
    void *pc;
};

sample_slot g_slot;
bool g_slot_lost; // a handler never finished: the slot is not used again
int g_signal;
int g_main_tid;
std::atomic<int> g_watchdog_tid{0};
unsigned g_seconds[2] = {FIRST_REPORT_S, SECOND_REPORT_S};
bool g_test_load;

int own_tid() {
    return int(syscall(SYS_gettid));
}

void on_sample_signal(int, siginfo_t *, void *context) {
    int saved = errno;
    if (g_slot.tid.load(std::memory_order_acquire) == own_tid()) {
        int expected = SLOT_ASKED;
        if (g_slot.state.compare_exchange_strong(expected, SLOT_WRITING)) {
            auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
            g_slot.pc = reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
            g_slot.pc = reinterpret_cast<void *>(uc->uc_mcontext.pc);
#else
            (void)uc;
            g_slot.pc = nullptr;
#endif
            g_slot.count = backtrace(g_slot.frames, CAPTURE_MAX);
            g_slot.state.store(SLOT_DONE, std::memory_order_release);
        }
    }
    errno = saved;
}

void install_handler() {
    struct sigaction sa = {};
    sa.sa_sigaction = on_sample_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigaction(g_signal, &sa, nullptr);
}

void sleep_ms(int ms) {
    wsys_sleep_ns(u64(ms) * 1000000u);
}

constexpr int SAMPLE_UNANSWERED = -1;
constexpr int SAMPLE_ENDED = -2;

// The frames of thread tid, innermost first: their count, SAMPLE_ENDED when the thread
// ended before it was asked, SAMPLE_UNANSWERED when it did not answer.
int sample(int tid, void **out) {
    if (g_slot_lost)
        return SAMPLE_UNANSWERED;
    g_slot.state.store(SLOT_IDLE);
    g_slot.tid.store(tid, std::memory_order_release);
    g_slot.state.store(SLOT_ASKED, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid, g_signal) != 0) {
        g_slot.state.store(SLOT_IDLE);
        return errno == ESRCH ? SAMPLE_ENDED : SAMPLE_UNANSWERED;
    }
    int waited = 0;
    while (g_slot.state.load(std::memory_order_acquire) != SLOT_DONE) {
        if (waited >= ANSWER_WAIT_MS) {
            int expected = SLOT_ASKED;
            if (g_slot.state.compare_exchange_strong(expected, SLOT_IDLE))
                return SAMPLE_UNANSWERED;
            // The handler has begun: give it time to finish, or give the slot up.
            if (waited >= ANSWER_WAIT_MS + WRITING_WAIT_MS) {
                g_slot_lost = true;
                return SAMPLE_UNANSWERED;
            }
        }
        sleep_ms(1);
        waited++;
    }
    g_slot.tid.store(0);
    // Leave out the handler's frames and the signal trampoline: the thread's own stack
    // begins at the address it was interrupted at.
    int first = -1;
    for (int i = 0; i < g_slot.count; i++) {
        if (g_slot.frames[i] == g_slot.pc) {
            first = i;
            break;
        }
    }
    int n = 0;
    if (first < 0) {
        if (g_slot.pc != nullptr)
            out[n++] = g_slot.pc;
    } else {
        for (int i = first; i < g_slot.count && n < HANG_FRAMES_MAX; i++)
            out[n++] = g_slot.frames[i];
    }
    g_slot.state.store(SLOT_IDLE);
    return n;
}

// The load address of the program itself.
void *own_base() {
    static void *base = [] {
        Dl_info self = {};
        return dladdr(reinterpret_cast<void *>(&hang_start), &self) != 0 ? self.dli_fbase : nullptr;
    }();
    return base;
}

// The module's name: "dovrelworker" for the program, else the file name without its
// directory and without ".so" and what follows; "?" when the loader knows none.
void put_module(hang_text &t, const Dl_info &info) {
    if (info.dli_fbase == own_base()) {
        report_puts(t, "dovrelworker");
        return;
    }
    const char *name = info.dli_fname;
    if (name == nullptr || name[0] == 0) {
        report_puts(t, "?");
        return;
    }
    if (const char *slash = std::strrchr(name, '/'))
        name = slash + 1;
    size_t n = std::strlen(name);
    for (const char *p = std::strstr(name, ".so"); p != nullptr; p = std::strstr(p + 1, ".so")) {
        if (p[3] == 0 || p[3] == '.') {
            n = size_t(p - name);
            break;
        }
    }
    if (n == 0)
        report_puts(t, "?");
    else
        report_put(t, name, n);
}

// dladdr of frame i; false when the address lies in no module.
bool lookup(void *const *frames, int i, Dl_info &info) {
    auto a = reinterpret_cast<uintptr_t>(frames[i]);
    if (i > 0 && a > 0)
        a--;
    info = {};
    return dladdr(reinterpret_cast<void *>(a), &info) != 0 && info.dli_fname != nullptr;
}

void name_full(hang_text &t, void *frame, bool found, const Dl_info &info) {
    auto a = reinterpret_cast<uintptr_t>(frame);
    if (!found) {
        report_puts(t, "?+0x");
        report_number(t, a, 16);
        return;
    }
    put_module(t, info);
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr &&
        reinterpret_cast<uintptr_t>(info.dli_saddr) <= a) {
        report_puts(t, "!");
        report_puts(t, info.dli_sname);
        report_puts(t, "+0x");
        report_number(t, a - reinterpret_cast<uintptr_t>(info.dli_saddr), 16);
    } else {
        report_puts(t, "+0x");
        report_number(t, a - reinterpret_cast<uintptr_t>(info.dli_fbase), 16);
    }
}

// Frames from..count by module, as brief naming does.
void name_brief(hang_text &t, void *const *frames, int from, int count) {
    char before[256], now[256];
    size_t before_len = 0;
    int names = 0;
    for (int i = from; i < count; i++) {
        Dl_info info;
        hang_text m = {now, sizeof now, 0};
        if (lookup(frames, i, info))
            put_module(m, info);
        else
            report_puts(m, "?");
        if (i > from && m.len == before_len && std::memcmp(now, before, m.len) == 0)
            continue;
        if (names == BRIEF_NAMES_MAX) {
            report_puts(t, " < ...");
            return;
        }
        if (names > 0)
            report_puts(t, " < ");
        report_put(t, now, m.len);
        names++;
        std::memcpy(before, now, m.len);
        before_len = m.len;
    }
}

// Thread ids of /proc/self/task but the worker's and the watchdog's; -1 when it cannot be
// read.
int list_threads(int *out, int cap) {
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    int n = 0, watchdog = g_watchdog_tid.load();
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long tid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != 0 || tid <= 0)
            continue;
        if (tid == g_main_tid || tid == watchdog)
            continue;
        if (n < cap)
            out[n++] = int(tid);
    }
    closedir(d);
    return n;
}

struct group {
    size_t at, len; // the naming in the groups' text
    int count;
};

// The text of the other threads: their groups, the rest, the ones that did not answer.
void name_others(hang_text &t, const int *tids, int n, int loop_tid, bool listed) {
    static char names_bytes[THREADS_MAX * BRIEF_MAX];
    hang_text names = {names_bytes, sizeof names_bytes, 0};
    group groups[THREADS_MAX];
    int group_count = 0, unopened = 0;
    void *frames[HANG_FRAMES_MAX];
    for (int i = 0, asked = loop_tid != 0 ? 1 : 0; i < n && asked < THREADS_MAX; i++) {
        if (tids[i] == loop_tid)
            continue;
        asked++;
        int count = sample(tids[i], frames);
        if (count == SAMPLE_ENDED)
            continue;
        if (count == SAMPLE_UNANSWERED) {
            unopened++;
            continue;
        }
        char one_bytes[BRIEF_MAX];
        hang_text one = {one_bytes, sizeof one_bytes, 0};
        hang_name_frames(one, frames, count, false);
        int g = 0;
        while (g < group_count && !(groups[g].len == one.len &&
                                    std::memcmp(names.p + groups[g].at, one.p, one.len) == 0))
            g++;
        if (g == group_count) {
            groups[g] = {names.len, one.len, 0};
            report_put(names, one.p, one.len);
            group_count++;
        }
        groups[g].count++;
    }
    // Largest groups first; equal ones in the order they were met.
    for (int i = 1; i < group_count; i++) {
        for (int j = i; j > 0 && groups[j].count > groups[j - 1].count; j--) {
            group s = groups[j];
            groups[j] = groups[j - 1];
            groups[j - 1] = s;
        }
    }
    int rest = 0;
    for (int g = 0; g < group_count; g++) {
        if (g >= GROUPS_MAX) {
            rest += groups[g].count;
            continue;
        }
        if (g > 0)
            report_puts(t, "; ");
        report_number(t, unsigned(groups[g].count), 10);
        if (g == 0)
            report_puts(t, groups[g].count == 1 ? " other thread in " : " other threads in ");
        else
            report_puts(t, " in ");
        report_put(t, names.p + groups[g].at, groups[g].len);
    }
    if (rest > 0) {
        report_puts(t, "; ");
        report_number(t, unsigned(rest), 10);
        report_puts(t, " more in other places");
    }
    if (unopened > 0) {
        if (t.len != 0)
            report_puts(t, "; ");
        report_number(t, unsigned(unopened), 10);
        report_puts(t, " other threads could not be opened");
    }
    if (!listed) {
        if (t.len != 0)
            report_puts(t, "; ");
        report_puts(t, "the other threads could not be listed");
    }
}

void make_report(unsigned step_no, unsigned seconds) {
    install_handler();
    static char stacks_bytes[REPORT_STACKS_MAX];
    static char others_bytes[OTHERS_MAX];
    static int tids[TASKS_READ_MAX];
    hang_text stacks = {stacks_bytes, sizeof stacks_bytes, 0};
    hang_text others = {others_bytes, sizeof others_bytes, 0};
    void *frames[HANG_FRAMES_MAX];

    int n = list_threads(tids, TASKS_READ_MAX);
    int loop_tid = loop_thread();
    bool loop_listed = false;
    for (int i = 0; i < n && loop_tid != 0; i++)
        loop_listed = loop_listed || tids[i] == loop_tid;

    report_puts(stacks, "worker's thread in ");
    int count = sample(g_main_tid, frames);
    hang_name_frames(stacks, frames, count < 0 ? 0 : count, true);
    if (loop_listed) {
        report_puts(stacks, "; LibreOffice's main loop in ");
        count = sample(loop_tid, frames);
        hang_name_frames(stacks, frames, count < 0 ? 0 : count, true);
    } else {
        report_puts(stacks, "; LibreOffice's main loop: thread not found");
    }
    const char *reason = loop_reason();
    if (reason[0] != 0) {
        report_puts(stacks, "; the calls are made by the worker's thread, because ");
        report_puts(stacks, reason);
    }
    name_others(others, tids, n < 0 ? 0 : n, loop_listed ? loop_tid : 0, n >= 0);

    if (report_hang_stacks(step_no, seconds, stacks.p, stacks.len, others.p, others.len))
        report_hang_part(step_no, WINDOWS_PART);
}

void *watchdog(void *) {
    g_watchdog_tid.store(own_tid());
    unsigned seen = ~0u;
    int reports = 0;
    for (;;) {
        wsys_sleep_ns(LOOK_NS);
        report_watch w = report_look();
        if (w.step_no != seen) {
            seen = w.step_no;
            reports = 0;
        }
        if (!w.watched || reports >= 2)
            continue;
        if (report_ms() - w.begun < u64(g_seconds[reports]) * 1000u)
            continue;
        make_report(w.step_no, g_seconds[reports]);
        reports++;
    }
    return nullptr;
}

// Test seam: "a,b" shortens the 30 and 90 seconds (1 <= a <= b <= 3600).
void read_test_seconds() {
    const char *s = std::getenv("DOVREL_TEST_WORKER_HANG_SECONDS");
    if (s == nullptr)
        return;
    char *end = nullptr;
    unsigned long a = std::strtoul(s, &end, 10);
    if (end == s || *end != ',')
        return;
    const char *b_at = end + 1;
    unsigned long b = std::strtoul(b_at, &end, 10);
    if (end == b_at || *end != 0 || a < 1 || a > b || b > SECONDS_MAX)
        return;
    g_seconds[0] = unsigned(a);
    g_seconds[1] = unsigned(b);
}

} // namespace

void hang_name_frames(hang_text &out, void *const *frames, int count, bool full) {
    if (count <= 0) {
        report_puts(out, "(not readable)");
        return;
    }
    if (count > HANG_FRAMES_MAX)
        count = HANG_FRAMES_MAX;
    if (!full) {
        name_brief(out, frames, 0, count);
        return;
    }
    for (int i = 0; i < count && i < FULL_FRAMES; i++) {
        if (i > 0)
            report_puts(out, " < ");
        Dl_info info;
        bool found = lookup(frames, i, info);
        name_full(out, frames[i], found, info);
    }
    if (count > FULL_FRAMES) {
        report_puts(out, " < ");
        name_brief(out, frames, FULL_FRAMES, count);
    }
}

int hang_find_thread(const char *name) {
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    int found = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char path[64], comm[32];
        hang_text p = {path, sizeof path - 1, 0};
        report_puts(p, "/proc/self/task/");
        report_puts(p, e->d_name);
        report_puts(p, "/comm");
        path[p.len] = 0;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, comm, sizeof comm - 1);
        close(fd);
        if (n <= 0)
            continue;
        if (comm[n - 1] == '\n')
            n--;
        comm[n] = 0;
        if (std::strcmp(comm, name) == 0) {
            found = std::atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    return found;
}

void hang_start() {
    static bool started;
    if (started)
        return;
    started = true;
    g_main_tid = own_tid();
    g_signal = SIGRTMIN + 4;
    own_base();
    read_test_seconds();
    const char *mode = std::getenv("DOVREL_TEST_WORKER_HANG");
    g_test_load = mode != nullptr && std::strcmp(mode, "load") == 0;
    // backtrace loads its unwinder on first use; that must not happen inside a handler.
    void *warm[2];
    backtrace(warm, 2);
    install_handler();

    // The watchdog takes no signal meant for the process; its threads keep the caller's mask.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t t;
    if (pthread_create(&t, nullptr, watchdog, nullptr) == 0)
        pthread_detach(t);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool hang_test_load() {
    return g_test_load;
}

void hang_test_callback(int, const char *, void *) {
    // Test seam: blocks LibreOffice's load for good, inside LibreOffice's own call.
    static std::mutex m;
    static std::condition_variable never;
    std::unique_lock<std::mutex> lock(m);
    never.wait(lock, [] { return false; });
}
