// Conversion workers on Linux (see spawn.h), and the start steps edit workers share.
//
// clone() (as fork, into the sandbox's new namespaces, sandbox.h) then execve() with
// everything prepared before: the argument vector, the environment and the paths (moved
// to where the worker sees them), the sandbox's plan and its system call filter are built
// in the parent, so the child runs only system calls until execve. The parent writes the
// child's id maps and then lets it go on. In the child: its own process group (the unit that is
// killed), PR_SET_PDEATHSIG so it dies with the thread that started it, the default signal
// dispositions and an empty signal mask, /dev/null as fds 0-2 (an edit worker's pipes as
// 0 and 1) and nothing else open, the limits (a conversion's RLIMIT_CPU at
// ConversionTimeoutSec, RLIMIT_DATA at WorkerMemoryMB or EditWorkerMemoryMB), the job
// directory as its current directory, then the sandbox's steps. A failed step or execve
// reports its errno (and the sandbox step) through a close-on-exec pipe, so "cannot
// start" is told apart from a worker that ran and failed.
//
// The group is killed while the worker is still a zombie, before it is reaped: the
// zombie keeps its pid (the group's id) reserved, so the kill can never reach a group
// that reused the number.
//
// Memory: every worker may take WorkerMemoryMB (RLIMIT_DATA), and a hostile document
// (a zip bomb) drives it there, so the workers that run at once must fit the machine
// together. The budget is what the service's cgroup (or the machine) has, less a reserve
// for the service. A worker is admitted before the fork and counted until it has been
// reaped, so the sum of the limits of live workers never passes the budget; when nothing
// runs, one worker is admitted whatever its limit, so a budget below one worker's limit
// means one at a time, never none. Waiters queue in their order of arrival and only the
// first may take what comes free, so a stream of newcomers cannot starve an old one. A
// wait ends at its deadline (the worker is "busy": the view answers its "One moment"
// page) or at the stop. Workers are not put into a cgroup of their own: where the service
// has a delegated subtree, a child cgroup with memory.max could hold them to the same
// total even between admission and the kernel's accounting; that is not built yet.
#include "linux/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/cond.h"
#include "common/str.h"
#include "common/wjob.h"
#include "common/worker_exit.h"
#include "linux/editworker.h"
#include "linux/sandbox.h"
#include "linux/sysplat.h"

namespace {

constexpr int WORKER_ARGS = 5; // program, lodir, profile, in, out
constexpr u64 MIB = 1048576;
constexpr const char *SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin";

std::once_flag g_stop_once;
int g_stop_fd = -1;

int stop_fd() {
    std::call_once(g_stop_once, [] { g_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
    return g_stop_fd;
}

// A NUL-terminated copy (malloc); null when the text holds a NUL byte or memory is out.
char *c_copy(const dsc *d) {
    if (std::memchr(d->pointer, 0, d->length) != nullptr)
        return nullptr;
    char *p = static_cast<char *>(std::malloc(size_t(d->length) + 1));
    if (p == nullptr)
        return nullptr;
    std::memcpy(p, d->pointer, d->length);
    p[d->length] = 0;
    return p;
}

// "NAME=" followed by the parts (malloc).
char *env_entry(const char *name, const char *a, const char *b = "", const char *c = "") {
    size_t n = std::strlen(name) + std::strlen(a) + std::strlen(b) + std::strlen(c) + 2;
    char *p = static_cast<char *>(std::malloc(n));
    if (p != nullptr) {
        std::strcpy(p, name);
        std::strcat(p, "=");
        std::strcat(p, a);
        std::strcat(p, b);
        std::strcat(p, c);
    }
    return p;
}

// What the child reports through its pipe when it cannot start: the sandbox step that
// failed (0 for the other steps and execve) and errno.
struct child_failure {
    int step;
    int error;
};

// Only async-signal-safe calls from here to execve. go_fd gives one byte once the parent
// has written the child's id maps; end of file means the parent gave up.
[[noreturn]] void child(const spawn_spec *sp, const sandbox_plan *plan, char **argv, char **envp,
                        const char *cwd, int report_fd, int go_fd) {
    child_failure f = {0, 0};
    if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        f.error = errno;
    char go = 0;
    ssize_t got;
    do
        got = read(go_fd, &go, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1)
        _exit(127); // the starting thread is gone, or could not map the ids
    close(go_fd);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++)
        sigaction(s, &dfl, nullptr);

    // The caller's pipe ends are above 2 (spawn_process sees to it), so putting them on 0
    // and 1 never overwrites one still to be moved.
    int null_fd = open("/dev/null", O_RDWR);
    if (f.error == 0 && null_fd < 0)
        f.error = errno;
    int in_fd = sp->stdin_fd >= 0 ? sp->stdin_fd : null_fd;
    int out_fd = sp->stdout_fd >= 0 ? sp->stdout_fd : null_fd;
    if (f.error == 0 && (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(null_fd, 2) < 0))
        f.error = errno;
    // Everything above 2 is closed but the report pipe, which closes itself at execve.
    if (f.error == 0 && report_fd > 3)
        syscall(SYS_close_range, 3u, unsigned(report_fd - 1), 0u);
    if (f.error == 0)
        syscall(SYS_close_range, unsigned(report_fd + 1), ~0u, 0u);

    if (f.error == 0 && sp->cpu_sec != 0) {
        struct rlimit cpu = {sp->cpu_sec, sp->cpu_sec + 1};
        if (setrlimit(RLIMIT_CPU, &cpu) != 0)
            f.error = errno;
    }
    if (f.error == 0) {
        struct rlimit data = {sp->data_bytes, sp->data_bytes};
        if (setrlimit(RLIMIT_DATA, &data) != 0)
            f.error = errno;
    }
    // The worker's confinement (sandbox.cpp); nothing after it can loosen it.
    if (f.error == 0)
        f.step = sandbox_child(plan, &f.error);
    if (f.error == 0 && chdir(cwd) != 0) {
        f.error = errno;
        f.step = SANDBOX_STEP_JOB_DIR;
    }

    if (f.error == 0) {
        execve(argv[0], argv, envp);
        f.error = errno;
    }
    ssize_t ignored = write(report_fd, &f, sizeof f);
    (void)ignored;
    _exit(127);
}

// Waits until the process has ended (its pidfd is readable) or ms pass; true when ended.
bool wait_ended(int pidfd, u64 ms) {
    u64 until = sys_monotonic_ms() + ms;
    for (;;) {
        u64 now = sys_monotonic_ms();
        if (now >= until)
            return false;
        pollfd p = {pidfd, POLLIN, 0};
        int r = poll(&p, 1, int(until - now));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

void kill_group(pid_t pid) {
    killpg(pid, SIGKILL);
}

// --- the workers' memory ------------------------------------------------------------------

constexpr u32 MEM_FILE_MAX = 8192; // bytes of a /proc or cgroup file read
constexpr u32 MEM_PATH_MAX = 4096;
constexpr u32 MEM_LINE_MAX = 400;

// One worker waiting for memory; lives on its worker_run's stack.
struct mem_waiter {
    mem_waiter *next;
};

struct mem_log_state {
    u64 last_ms; // when the last line was written (0: never)
    u64 skipped; // events since then that wrote no line
};

std::mutex g_mem_lock;
std::condition_variable g_mem_cv;
bool g_mem_learned = false;
bool g_stopping = false; // under g_mem_lock; mirrors the stop eventfd
u64 g_mem_budget = 0;
u64 g_mem_in_use = 0;
u32 g_mem_running = 0;
mem_waiter *g_mem_head = nullptr;
mem_waiter *g_mem_tail = nullptr;
mem_log_state g_log_wait = {0, 0};
mem_log_state g_log_busy = {0, 0};

// Reads a small file into buf (NUL-terminated); its length, or -1.
i64 read_small(const char *path, char *buf, u32 size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    u32 n = 0;
    while (n + 1 < size) {
        ssize_t r = read(fd, buf + n, size - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += u32(r);
    }
    close(fd);
    buf[n] = 0;
    return n;
}

// The decimal number at the start of p (digits only, fits u64); false otherwise.
bool parse_u64(const char *p, u64 *out) {
    u64 v = 0;
    const char *start = p;
    for (; *p >= '0' && *p <= '9'; p++) {
        u64 d = u64(*p - '0');
        if (v > (~u64(0) - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return p != start;
}

// The limit file of a cgroup: a number (with or without its newline) is a limit; "max",
// an empty or unreadable file is none.
bool cgroup_limit(const char *dir, const char *file, u64 *out) {
    char path[MEM_PATH_MAX];
    char text[64];
    if (std::snprintf(path, sizeof path, "%s/%s", dir, file) >= int(sizeof path))
        return false;
    if (read_small(path, text, sizeof text) <= 0)
        return false;
    u64 v;
    if (!parse_u64(text, &v))
        return false;
    const char *end = text;
    while (*end >= '0' && *end <= '9')
        end++;
    if (*end != 0 && *end != '\n')
        return false;
    *out = v;
    return true;
}

// The lowest limit of the cgroup at mount + path and of every parent up to the mount.
// A container without a cgroup namespace sees its own cgroup as the mount, under its
// host-side path: when that path is not below the mount, the mount's own limit counts.
bool cgroup_lowest(const char *mount, const char *cg, const char *file, u64 *out) {
    char dir[MEM_PATH_MAX];
    int n = std::snprintf(dir, sizeof dir, "%s%s", mount, cg);
    if (n >= int(sizeof dir) || n <= 0)
        return false;
    u32 floor = u32(std::strlen(mount));
    u32 len = u32(n);
    while (len > floor && dir[len - 1] == '/')
        dir[--len] = 0;
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        len = floor;
        dir[len] = 0;
        if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    bool found = false;
    for (;;) {
        u64 v;
        if (cgroup_limit(dir, file, &v) && (!found || v < *out)) {
            *out = v;
            found = true;
        }
        if (len <= floor)
            break;
        while (len > floor && dir[len - 1] != '/')
            len--;
        while (len > floor && dir[len - 1] == '/')
            len--;
        dir[len] = 0;
    }
    return found;
}

// The cgroup path of the line "0::<path>" (v2) or of the controller list holding
// "memory" (v1) in /proc/self/cgroup; false when there is none.
bool cgroup_path(const char *text, bool v2, char *out, u32 size) {
    for (const char *line = text; *line;) {
        const char *end = std::strchr(line, '\n');
        u32 n = end ? u32(end - line) : u32(std::strlen(line));
        const char *c1 = static_cast<const char *>(std::memchr(line, ':', n));
        const char *c2 =
            c1 ? static_cast<const char *>(std::memchr(c1 + 1, ':', n - u32(c1 + 1 - line)))
               : nullptr;
        if (c1 && c2) {
            u32 list_len = u32(c2 - c1 - 1);
            bool match = false;
            if (v2) {
                match = c1 - line == 1 && line[0] == '0' && list_len == 0;
            } else {
                for (const char *w = c1 + 1; w < c2;) {
                    const char *comma = static_cast<const char *>(std::memchr(w, ',', u32(c2 - w)));
                    const char *wend = comma ? comma : c2;
                    if (wend - w == 6 && std::memcmp(w, "memory", 6) == 0)
                        match = true;
                    w = wend + 1;
                }
            }
            u32 path_len = n - u32(c2 + 1 - line);
            if (match && path_len > 0 && path_len < size && c2[1] == '/') {
                std::memcpy(out, c2 + 1, path_len);
                out[path_len] = 0;
                return true;
            }
        }
        line = end ? end + 1 : line + n;
    }
    return false;
}

// MemTotal of meminfo in bytes; false when it cannot be read.
bool mem_total(const char *root, u64 *out) {
    char path[MEM_PATH_MAX];
    char text[MEM_FILE_MAX];
    if (std::snprintf(path, sizeof path, "%s/proc/meminfo", root) >= int(sizeof path) ||
        read_small(path, text, sizeof text) <= 0)
        return false;
    for (const char *line = text; line && *line;) {
        if (std::strncmp(line, "MemTotal:", 9) == 0) {
            const char *p = line + 9;
            while (*p == ' ' || *p == '\t')
                p++;
            u64 kb;
            if (!parse_u64(p, &kb) || kb > (~u64(0) >> 10))
                return false;
            *out = kb << 10;
            return true;
        }
        line = std::strchr(line, '\n');
        if (line)
            line++;
    }
    return false;
}

// One line about the memory for workers, at most once a minute per kind; what was left
// out meanwhile is counted into the next line.
void mem_log(mem_log_state *state, const char *what, const char *setting, u64 need, u64 in_use,
             u64 budget, u64 waited_ms) {
    u64 now = sys_monotonic_ms();
    u64 skipped;
    {
        std::lock_guard<std::mutex> g(g_mem_lock);
        if (state->last_ms != 0 && now - state->last_ms < SPAWN_MEMORY_LOG_EVERY_MS) {
            state->skipped++;
            return;
        }
        state->last_ms = now == 0 ? 1 : now;
        skipped = state->skipped;
        state->skipped = 0;
    }
    char line[MEM_LINE_MAX];
    int n = std::snprintf(line, sizeof line,
                          "%s: it needs %llu MiB (%s), the running workers' limits "
                          "take %llu of %llu MiB",
                          what, (unsigned long long)(need / MIB), setting,
                          (unsigned long long)(in_use / MIB), (unsigned long long)(budget / MIB));
    if (waited_ms > 0 && n > 0 && n < int(sizeof line))
        n += std::snprintf(line + n, sizeof line - size_t(n), ", after waiting %llu ms",
                           (unsigned long long)waited_ms);
    if (skipped > 0 && n > 0 && n < int(sizeof line))
        std::snprintf(line + n, sizeof line - size_t(n), " (and %llu more in the last minute)",
                      (unsigned long long)skipped);
    log_write_z(LOG_LEVEL_WARN, line);
}

void learn_locked() {
    dsc source;
    dsc_init(&source);
    u64 machine = spawn_memory_of_machine("", &source);
    const char *test = std::getenv("DOVREL_TEST_MEMORY_MB");
    u64 test_mb;
    if (test && parse_u64(test, &test_mb) && test_mb < (u64(1) << 40)) {
        machine = test_mb * MIB;
        str_copy(&source, DSC("DOVREL_TEST_MEMORY_MB"));
    }
    u64 reserve = SPAWN_MEMORY_RESERVE_MB * MIB;
    g_mem_budget = machine > reserve ? machine - reserve : 0;
    g_mem_learned = true;
    // A new budget is news: its first wait and its first refusal are logged again.
    g_log_wait = {0, 0};
    g_log_busy = {0, 0};
    char line[MEM_LINE_MAX];
    if (machine == 0)
        std::snprintf(line, sizeof line,
                      "memory for conversion workers: unknown (no cgroup limit or MemTotal could "
                      "be read): one worker at a time");
    else
        std::snprintf(line, sizeof line,
                      "memory for conversion workers: %llu MiB (%llu MiB from %.*s, less %llu MiB "
                      "for the service)",
                      (unsigned long long)(g_mem_budget / MIB), (unsigned long long)(machine / MIB),
                      int(source.length > 200 ? 200 : source.length),
                      source.pointer ? source.pointer : "",
                      (unsigned long long)SPAWN_MEMORY_RESERVE_MB);
    str_free(&source);
    log_write_z(LOG_LEVEL_INFO, line);
}

constexpr int ADMIT_OK = SPAWN_ADMIT_OK;
constexpr int ADMIT_BUSY = SPAWN_ADMIT_BUSY;
constexpr int ADMIT_STOP = SPAWN_ADMIT_STOP;

const spawn_who g_conversion = {"a conversion waits for memory",
                                "a conversion was turned away for lack of memory (busy page)",
                                "WorkerMemoryMB"};

bool mem_fits_locked(u64 need) {
    return g_mem_running == 0 ||
           (g_mem_in_use <= g_mem_budget && need <= g_mem_budget - g_mem_in_use);
}

void mem_take_locked(u64 need) {
    g_mem_in_use += need;
    g_mem_running++;
}

void mem_unlink_locked(mem_waiter *w) {
    mem_waiter **at = &g_mem_head;
    mem_waiter *prev = nullptr;
    while (*at && *at != w) {
        prev = *at;
        at = &(*at)->next;
    }
    if (*at == w) {
        *at = w->next;
        if (g_mem_tail == w)
            g_mem_tail = prev;
    }
}

// Waits at most wait_ms for need bytes of the budget; waited_ms (may be null) gets how
// long it waited.
int mem_admit(u64 need, u64 wait_ms, const spawn_who *who, u64 *waited_ms) {
    u64 start = sys_monotonic_ms();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    u64 in_use, budget;
    mem_waiter me = {nullptr};
    {
        std::unique_lock<std::mutex> g(g_mem_lock);
        if (!g_mem_learned)
            learn_locked();
        if (g_stopping)
            return ADMIT_STOP;
        if (g_mem_head == nullptr && mem_fits_locked(need)) {
            mem_take_locked(need);
            return ADMIT_OK;
        }
        // In line at once, so nobody who comes later takes its turn.
        if (g_mem_tail)
            g_mem_tail->next = &me;
        else
            g_mem_head = &me;
        g_mem_tail = &me;
        in_use = g_mem_in_use;
        budget = g_mem_budget;
    }
    mem_log(&g_log_wait, who->waits, who->setting, need, in_use, budget, 0);

    int result = ADMIT_BUSY;
    {
        std::unique_lock<std::mutex> g(g_mem_lock);
        for (;;) {
            if (g_stopping) {
                result = ADMIT_STOP;
                break;
            }
            if (g_mem_head == &me && mem_fits_locked(need)) {
                mem_take_locked(need);
                result = ADMIT_OK;
                break;
            }
            if (g_mem_cv.wait_until(g, deadline) == std::cv_status::timeout &&
                !(g_mem_head == &me && mem_fits_locked(need)) && !g_stopping)
                break;
        }
        mem_unlink_locked(&me);
        in_use = g_mem_in_use;
        budget = g_mem_budget;
    }
    // The next in line may fit now (or be first now).
    g_mem_cv.notify_all();
    if (waited_ms)
        *waited_ms = sys_monotonic_ms() - start;
    if (result == ADMIT_BUSY)
        mem_log(&g_log_busy, who->turned_away, who->setting, need, in_use, budget,
                sys_monotonic_ms() - start);
    return result;
}

void mem_release(u64 need) {
    {
        std::lock_guard<std::mutex> g(g_mem_lock);
        g_mem_in_use = g_mem_in_use >= need ? g_mem_in_use - need : 0;
        if (g_mem_running)
            g_mem_running--;
    }
    g_mem_cv.notify_all();
}

} // namespace

int spawn_fd_above_two(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    close(fd);
    errno = e;
    return moved;
}

char *spawn_c_copy(const dsc *d) {
    return c_copy(d);
}

int spawn_job_prepare(const dsc *lo_dir, const dsc *profile, spawn_job *out, dsc *why) {
    out->cwd = nullptr;
    out->tmp = nullptr;
    for (char *&e : out->envp)
        e = nullptr;
    u32 slash = dsc_last_index(profile, '/');
    if (slash <= 2)
        return SPAWN_JOB_BAD_PROFILE;
    dsc job, tmp;
    dsc_sub(&job, profile, 0, slash - 1);
    dsc_init(&tmp);
    if (!cond_ok(str_concat(&tmp, &job, DSC(WJOB_TMP), nullptr)))
        return SPAWN_JOB_NOT_REPRESENTABLE;
    if (!sys_make_dir(&tmp, 0700, why)) {
        str_free(&tmp);
        return SPAWN_JOB_NO_TMP;
    }
    out->cwd = c_copy(&job);
    out->tmp = c_copy(&tmp);
    str_free(&tmp);
    char *lo = c_copy(lo_dir);
    if (lo != nullptr && out->tmp != nullptr) {
        out->envp[0] = env_entry("PATH", lo, ":", SYSTEM_PATH);
        out->envp[1] = env_entry("TMPDIR", out->tmp);
        out->envp[2] = env_entry("TEMP", out->tmp);
        out->envp[3] = env_entry("TMP", out->tmp);
        out->envp[4] = env_entry("HOME", out->tmp);
    }
    std::free(lo);
    bool ready = out->cwd != nullptr && out->tmp != nullptr;
    for (int i = 0; i < SPAWN_ENV_COUNT; i++)
        ready = ready && out->envp[i] != nullptr;
    int extra = SPAWN_ENV_COUNT;
    for (char **e = environ; ready && e && *e && extra < SPAWN_ENV_COUNT + SPAWN_ENV_TEST_MAX;
         e++) {
        if (std::strncmp(*e, "DOVREL_TEST_WORKER_", 19) == 0) {
            out->envp[extra] = strdup(*e);
            ready = out->envp[extra++] != nullptr;
        }
    }
    if (!ready) {
        spawn_job_free(out);
        return SPAWN_JOB_NOT_REPRESENTABLE;
    }
    return SPAWN_JOB_OK;
}

void spawn_job_free(spawn_job *job) {
    for (char *&e : job->envp) {
        std::free(e);
        e = nullptr;
    }
    std::free(job->cwd);
    std::free(job->tmp);
    job->cwd = nullptr;
    job->tmp = nullptr;
}

namespace {

// A null-terminated copy of a string vector with every path moved to where the worker
// sees it; null when out of memory.
char **inside_vector(const sandbox_plan *plan, char *const *v) {
    int n = 0;
    while (v[n] != nullptr)
        n++;
    char **out = static_cast<char **>(std::calloc(size_t(n) + 1, sizeof(char *)));
    if (out == nullptr)
        return nullptr;
    for (int i = 0; i < n; i++) {
        // Environment entries: only the value after "=" is a path.
        const char *eq = std::strchr(v[i], '=');
        bool env = eq != nullptr && v[i][0] != '/';
        char *moved = sandbox_inside_path(plan, env ? eq + 1 : v[i]);
        if (moved != nullptr && env) {
            size_t head = size_t(eq + 1 - v[i]);
            char *whole = static_cast<char *>(std::malloc(head + std::strlen(moved) + 1));
            if (whole != nullptr) {
                std::memcpy(whole, v[i], head);
                std::strcpy(whole + head, moved);
            }
            std::free(moved);
            moved = whole;
        }
        out[i] = moved;
        if (moved == nullptr) {
            for (int k = 0; k < i; k++)
                std::free(out[k]);
            std::free(out);
            return nullptr;
        }
    }
    return out;
}

void free_vector(char **v) {
    if (v == nullptr)
        return;
    for (char **p = v; *p; p++)
        std::free(*p);
    std::free(v);
}

// A pipe whose ends are both above 2 (the child puts its standard streams on 0-2).
bool pipe_above_2(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fds[0] = spawn_fd_above_two(fds[0]);
    int e = errno;
    fds[1] = spawn_fd_above_two(fds[1]);
    if (fds[0] >= 0 && fds[1] >= 0)
        return true;
    if (fds[1] < 0)
        e = errno;
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0)
            close(fds[i]);
    errno = e;
    return false;
}

// err becomes fail_text, ": " and why.
void fail_with(dsc *err, const char *fail_text, const dsc *why) {
    dsc lead;
    dsc_cstr(&lead, fail_text);
    str_concat(err, &lead, DSC(": "), why, nullptr);
}

} // namespace

bool spawn_process(const spawn_spec *sp, const char *fail_text, pid_t *pid_out, int *pidfd_out,
                   dsc *err) {
    *pid_out = -1;
    *pidfd_out = -1;
    sandbox_plan plan;
    if (!sandbox_plan_make(sp->sandbox, sp->cwd, sp->argv[0], sp->lo_dir, &plan, err)) {
        dsc why;
        dsc_init(&why);
        str_copy(&why, err);
        fail_with(err, fail_text, &why);
        str_free(&why);
        return false;
    }
    char **argv = inside_vector(&plan, sp->argv);
    char **envp = inside_vector(&plan, sp->envp);
    char *cwd = sandbox_inside_path(&plan, sp->cwd);
    int report[2] = {-1, -1}, go[2] = {-1, -1};
    bool ok = argv != nullptr && envp != nullptr && cwd != nullptr;
    if (!ok)
        sys_fail_text(err, fail_text, ENOMEM);
    if (ok && !sandbox_give_job_dir(&plan)) {
        sys_fail_text(err, "cannot give the worker its job directory", errno);
        ok = false;
    }
    if (ok && !pipe_above_2(report)) {
        sys_fail_text(err, fail_text, errno);
        ok = false;
    }
    if (ok && !pipe_above_2(go)) {
        sys_fail_text(err, fail_text, errno);
        close(report[0]);
        close(report[1]);
        ok = false;
    }
    pid_t pid = -1;
    if (ok) {
        // clone as fork does (no new stack), into the sandbox's new namespaces; the
        // child runs only system calls until execve.
        pid = pid_t(syscall(SYS_clone, sandbox_clone_flags(&plan) | SIGCHLD, nullptr, nullptr,
                            nullptr, nullptr));
        if (pid == 0) {
            close(go[1]);
            child(sp, &plan, argv, envp, cwd, report[1], go[0]);
        }
        int fork_error = errno;
        close(report[1]);
        close(go[0]);
        if (pid < 0) {
            close(report[0]);
            close(go[1]);
            dsc why;
            dsc_init(&why);
            sandbox_step_text(SANDBOX_STEP_USER_NS, fork_error, &why);
            fail_with(err, fail_text, &why);
            str_free(&why);
            ok = false;
        }
    }
    if (ok) {
        setpgid(pid, pid); // also here, so the group exists before anything below kills it
        int map_error = sandbox_parent_maps(&plan, pid);
        char one = 1;
        if (map_error == 0 && write(go[1], &one, 1) != 1)
            map_error = errno;
        close(go[1]);
        child_failure f = {0, 0};
        ssize_t n;
        do
            n = read(report[0], &f, sizeof f);
        while (n < 0 && errno == EINTR);
        close(report[0]);
        if (map_error != 0 || n == ssize_t(sizeof f)) {
            waitpid(pid, nullptr, 0);
            dsc why;
            dsc_init(&why);
            if (map_error != 0)
                sandbox_step_text(SANDBOX_STEP_MAPS, map_error, &why);
            else if (f.step != 0)
                sandbox_step_text(f.step, f.error, &why);
            if (why.length > 0) {
                fail_with(err, fail_text, &why);
            } else {
                sys_fail_text(err, fail_text, f.error);
            }
            str_free(&why);
            ok = false;
        }
    }
    if (ok) {
        int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            int e = errno;
            kill_group(pid);
            waitpid(pid, nullptr, 0);
            sys_fail_text(err, "cannot wait for the worker", e);
            ok = false;
        } else {
            *pid_out = pid;
            *pidfd_out = pidfd;
        }
    }
    free_vector(argv);
    free_vector(envp);
    std::free(cwd);
    sandbox_plan_free(&plan);
    return ok;
}

bool spawn_wait_ended(int pidfd, u64 ms) {
    return wait_ended(pidfd, ms);
}

void spawn_kill_group(pid_t pid) {
    kill_group(pid);
}

int spawn_memory_admit(u64 need, u64 wait_ms, const spawn_who *who, u64 *waited_ms) {
    return mem_admit(need, wait_ms, who, waited_ms);
}

void spawn_memory_release(u64 need) {
    mem_release(need);
}

u64 spawn_memory_of_machine(const char *root, dsc *source) {
    char path[MEM_PATH_MAX];
    char text[MEM_FILE_MAX];
    char cg[MEM_PATH_MAX];
    u64 limit = 0;
    bool limited = false;
    const char *where = "";
    if (std::snprintf(path, sizeof path, "%s/proc/self/cgroup", root) < int(sizeof path) &&
        read_small(path, text, sizeof text) > 0) {
        static const char *const v2_mounts[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
        char mount[MEM_PATH_MAX];
        if (cgroup_path(text, true, cg, sizeof cg)) {
            for (const char *m : v2_mounts) {
                if (std::snprintf(mount, sizeof mount, "%s%s", root, m) >= int(sizeof mount))
                    continue;
                if (cgroup_lowest(mount, cg, "memory.max", &limit)) {
                    limited = true;
                    where = "memory.max of cgroup ";
                    break;
                }
            }
        }
        if (!limited && cgroup_path(text, false, cg, sizeof cg) &&
            std::snprintf(mount, sizeof mount, "%s/sys/fs/cgroup/memory", root) <
                int(sizeof mount) &&
            cgroup_lowest(mount, cg, "memory.limit_in_bytes", &limit)) {
            limited = true;
            where = "memory.limit_in_bytes of cgroup ";
        }
    }
    u64 total = 0;
    bool have_total = mem_total(root, &total);
    if (limited && (!have_total || limit < total)) {
        if (source) {
            dsc w, c;
            dsc_cstr(&w, where);
            dsc_cstr(&c, cg);
            str_concat(source, &w, &c, nullptr);
        }
        return limit;
    }
    if (source)
        str_copy(source, have_total ? DSC("MemTotal") : DSC(""));
    return have_total ? total : 0;
}

void spawn_memory_learn() {
    std::lock_guard<std::mutex> g(g_mem_lock);
    learn_locked();
}

u64 spawn_memory_budget() {
    std::lock_guard<std::mutex> g(g_mem_lock);
    if (!g_mem_learned)
        learn_locked();
    return g_mem_budget;
}

u64 spawn_memory_in_use() {
    std::lock_guard<std::mutex> g(g_mem_lock);
    return g_mem_in_use;
}

void spawn_stop() {
    u64 one = 1;
    ssize_t ignored = write(stop_fd(), &one, sizeof one);
    (void)ignored;
    {
        std::lock_guard<std::mutex> g(g_mem_lock);
        g_stopping = true;
    }
    g_mem_cv.notify_all();
    edit_worker_stop_all();
}

bool spawn_stopping() {
    std::lock_guard<std::mutex> g(g_mem_lock);
    return g_stopping;
}

void spawn_stop_clear() {
    u64 value;
    ssize_t ignored = read(stop_fd(), &value, sizeof value);
    (void)ignored;
    std::lock_guard<std::mutex> g(g_mem_lock);
    g_stopping = false;
}

int worker_run(const worker_settings *ws, const dsc *profile, const dsc *in, const dsc *out,
               dsc *err, u64 *waited_ms) {
    if (waited_ms)
        *waited_ms = 0;
    DSC_CHECK(&ws->worker_path);
    DSC_CHECK(&ws->lo_dir);
    DSC_CHECK(profile);
    DSC_CHECK(in);
    DSC_CHECK(out);
    spawn_job job;
    dsc why;
    dsc_init(&why);
    switch (spawn_job_prepare(&ws->lo_dir, profile, &job, &why)) {
    case SPAWN_JOB_OK:
        break;
    case SPAWN_JOB_BAD_PROFILE:
        sys_fail_text(err, "bad profile path");
        return WORKER_RUN_NOT_STARTED;
    case SPAWN_JOB_NO_TMP:
        str_concat(err, DSC("cannot create the worker's temp directory: "), &why, nullptr);
        str_free(&why);
        return WORKER_RUN_NOT_STARTED;
    default:
        sys_fail_text(err, "worker arguments not representable");
        return WORKER_RUN_NOT_STARTED;
    }

    // Everything the child needs, made before the fork.
    char *argv[WORKER_ARGS + 1] = {c_copy(&ws->worker_path),
                                   c_copy(&ws->lo_dir),
                                   c_copy(profile),
                                   c_copy(in),
                                   c_copy(out),
                                   nullptr};
    int result = WORKER_RUN_NOT_STARTED;
    bool ready = true;
    for (int i = 0; i < WORKER_ARGS; i++)
        ready = ready && argv[i] != nullptr;
    pid_t pid = -1;
    int pidfd = -1;
    u64 timeout_ms = u64(ws->timeout_sec) * 1000;
    u64 memory = u64(ws->memory_mb) * MIB;
    bool admitted = false;

    if (!ready) {
        sys_fail_text(err, "worker arguments not representable");
        goto done;
    }
    switch (mem_admit(memory,
                      timeout_ms < SPAWN_MEMORY_WAIT_MAX_MS ? timeout_ms : SPAWN_MEMORY_WAIT_MAX_MS,
                      &g_conversion, waited_ms)) {
    case ADMIT_OK:
        admitted = true;
        break;
    case ADMIT_STOP:
        sys_fail_text(err, "the service is stopping");
        result = WORKER_RUN_FAILED;
        goto done;
    default:
        sys_fail_text(err, "no memory for another worker (the running workers' limits fill the "
                           "memory the machine has for them)");
        result = WORKER_RUN_BUSY;
        goto done;
    }
    {
        spawn_spec sp = {argv,   job.envp,    job.cwd, -1, -1, ws->timeout_sec,
                         memory, ws->sandbox, argv[1]};
        if (!spawn_process(&sp, "cannot start the worker", &pid, &pidfd, err))
            goto done;
    }

    {
        u64 until = sys_monotonic_ms() + timeout_ms;
        int outcome = 0; // 0 ended, 1 time-out, 2 stop
        for (;;) {
            u64 now = sys_monotonic_ms();
            if (now >= until) {
                outcome = 1;
                break;
            }
            pollfd p[2] = {{pidfd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
            u64 left = until - now;
            int r = poll(p, 2, left > 60000 ? 60000 : int(left));
            if (r < 0 && errno != EINTR) {
                outcome = 1; // a wait that fails is treated as running out of time
                break;
            }
            if (r > 0 && (p[1].revents & POLLIN)) {
                outcome = 2;
                break;
            }
            if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
                break;
        }
        // The group dies in every case: what the worker left running goes with it.
        kill_group(pid);
        if (outcome != 0)
            wait_ended(pidfd, WORKER_STOP_WAIT_MS);
        // Its status and processor time, as it is reaped: the init of a PID namespace
        // ignores the soft limit's SIGXCPU and is killed at the hard limit a second later.
        struct rusage ru;
        std::memset(&ru, 0, sizeof ru);
        int status = 0;
        pid_t reaped;
        do
            reaped = wait4(pid, &status, 0, &ru);
        while (reaped < 0 && errno == EINTR);
        bool waited = reaped == pid;
        int sig = waited && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        u64 cpu_ms = u64(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
                     u64(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
        if (sig == SIGKILL && ws->timeout_sec != 0 && cpu_ms >= u64(ws->timeout_sec) * 1000)
            sig = SIGXCPU;
        pid = -1;
        if (outcome == 1) {
            sys_fail_text(err, "timeout");
            result = WORKER_RUN_TIMEOUT;
        } else if (outcome == 2) {
            sys_fail_text(err, "the service is stopping");
            result = WORKER_RUN_FAILED;
        } else if (waited && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            result = WORKER_RUN_OK;
        } else {
            str_copy(err, DSC(""));
            if (sig != 0)
                worker_signal_text(err, sig);
            else
                worker_exit_text(err, waited && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
            result = WORKER_RUN_FAILED;
        }
    }

done:
    if (pid > 0) {
        kill_group(pid);
        waitpid(pid, nullptr, 0);
    }
    // Counted until reaped: a worker's memory is free only once it is gone.
    if (admitted)
        mem_release(memory);
    if (pidfd >= 0)
        close(pidfd);
    for (char *a : argv)
        std::free(a);
    spawn_job_free(&job);
    return result;
}
