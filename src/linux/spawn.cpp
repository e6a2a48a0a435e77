// Conversion workers on Linux (see spawn.h).
//
// fork() then execve() with everything prepared before the fork: the argument vector,
// the environment and the paths are built in the parent, so the child runs only system
// calls until execve. In the child: its own process group (the unit that is killed),
// PR_SET_PDEATHSIG so it dies with the thread that started it, the default signal
// dispositions and an empty signal mask, /dev/null as fds 0-2 and nothing else open,
// the limits (RLIMIT_CPU at ConversionTimeoutSec, RLIMIT_DATA at WorkerMemoryMB), the job
// directory as its current directory. A failed execve reports its errno through a
// close-on-exec pipe, so "cannot start" is told apart from a worker that ran and failed.
//
// The group is killed while the worker is still a zombie, before it is reaped: the
// zombie keeps its pid (the group's id) reserved, so the kill can never reach a group
// that reused the number.
#include "linux/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/cond.h"
#include "common/str.h"
#include "common/worker_exit.h"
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

void set_reason(dsc *err, const char *text, int error = 0) {
    dsc t;
    dsc_cstr(&t, text);
    if (error != 0)
        sys_error_text(err, &t, error);
    else
        str_copy(err, &t);
}

// Only async-signal-safe calls from here to execve.
[[noreturn]] void child(char **argv, char **envp, const char *cwd, int report_fd, pid_t parent,
                        u32 cpu_sec, u64 data_bytes) {
    int error = 0;
    if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        error = errno;
    if (error == 0 && getppid() != parent)
        _exit(127); // the starting thread is already gone
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++)
        sigaction(s, &dfl, nullptr);

    int null_fd = open("/dev/null", O_RDWR);
    if (error == 0 && null_fd < 0)
        error = errno;
    if (error == 0 && (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0))
        error = errno;
    // Everything above 2 is closed but the report pipe, which closes itself at execve.
    if (error == 0 && report_fd > 3)
        syscall(SYS_close_range, 3u, unsigned(report_fd - 1), 0u);
    if (error == 0)
        syscall(SYS_close_range, unsigned(report_fd + 1), ~0u, 0u);
    if (error == 0 && chdir(cwd) != 0)
        error = errno;

    if (error == 0) {
        struct rlimit cpu = {cpu_sec, cpu_sec + 1};
        struct rlimit data = {data_bytes, data_bytes};
        if (setrlimit(RLIMIT_CPU, &cpu) != 0 || setrlimit(RLIMIT_DATA, &data) != 0)
            error = errno;
    }

    // SANDBOX: the worker's confinement goes here, in the child before execve: user,
    // mount, PID, IPC, UTS and network namespaces, Landlock on the job directory,
    // no_new_privs and the seccomp filter. Until it exists the worker runs with the
    // service's own rights.

    if (error == 0) {
        execve(argv[0], argv, envp);
        error = errno;
    }
    ssize_t ignored = write(report_fd, &error, sizeof error);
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

} // namespace

void spawn_stop() {
    u64 one = 1;
    ssize_t ignored = write(stop_fd(), &one, sizeof one);
    (void)ignored;
}

void spawn_stop_clear() {
    u64 value;
    ssize_t ignored = read(stop_fd(), &value, sizeof value);
    (void)ignored;
}

int worker_run(const config *cfg, const dsc *profile, const dsc *in, const dsc *out, dsc *err) {
    DSC_CHECK(profile);
    DSC_CHECK(in);
    DSC_CHECK(out);
    u32 slash = dsc_last_index(profile, '/');
    if (slash <= 2) {
        set_reason(err, "bad profile path");
        return WORKER_RUN_NOT_STARTED;
    }
    dsc job, tmp;
    dsc_sub(&job, profile, 0, slash - 1);
    dsc_init(&tmp);
    if (!cond_ok(str_concat(&tmp, &job, DSC("/tmp"), nullptr))) {
        set_reason(err, "out of memory");
        return WORKER_RUN_NOT_STARTED;
    }
    dsc why;
    dsc_init(&why);
    if (!sys_make_dir(&tmp, 0700, &why)) {
        str_concat(err, DSC("cannot create the worker's temp directory: "), &why, nullptr);
        str_free(&why);
        str_free(&tmp);
        return WORKER_RUN_NOT_STARTED;
    }

    // Everything the child needs, made before the fork.
    char *argv[WORKER_ARGS + 1] = {c_copy(&cfg->worker_path),
                                   c_copy(&cfg->libreoffice_program_dir),
                                   c_copy(profile),
                                   c_copy(in),
                                   c_copy(out),
                                   nullptr};
    char *cwd = c_copy(&job);
    char *tmp_c = c_copy(&tmp);
    str_free(&tmp);
    char *envp[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (argv[1] != nullptr && tmp_c != nullptr) {
        envp[0] = env_entry("PATH", argv[1], ":", SYSTEM_PATH);
        envp[1] = env_entry("TMPDIR", tmp_c);
        envp[2] = env_entry("TEMP", tmp_c);
        envp[3] = env_entry("TMP", tmp_c);
        envp[4] = env_entry("HOME", tmp_c);
    }
    int result = WORKER_RUN_NOT_STARTED;
    bool ready = cwd != nullptr && tmp_c != nullptr;
    for (int i = 0; i < WORKER_ARGS; i++)
        ready = ready && argv[i] != nullptr;
    for (int i = 0; i < 5; i++)
        ready = ready && envp[i] != nullptr;
    int report[2] = {-1, -1};
    pid_t pid = -1;
    int pidfd = -1;
    u64 timeout_ms = u64(cfg->conversion_timeout_sec) * 1000;

    if (!ready) {
        set_reason(err, "worker arguments not representable");
        goto done;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        set_reason(err, "cannot start the worker", errno);
        goto done;
    }
    if (report[1] < 3) {
        // The child puts /dev/null on 0-2: the pipe must not be one of them.
        int moved = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
        close(report[1]);
        report[1] = moved;
        if (moved < 0) {
            set_reason(err, "cannot start the worker", errno);
            goto done;
        }
    }
    {
        pid_t parent = getpid();
        u64 data = u64(cfg->worker_memory_mb) * MIB;
        pid = fork();
        if (pid == 0)
            child(argv, envp, cwd, report[1], parent, cfg->conversion_timeout_sec, data);
    }
    if (pid < 0) {
        set_reason(err, "cannot start the worker", errno);
        goto done;
    }
    setpgid(pid, pid); // also here, so the group exists before anything below kills it
    close(report[1]);
    report[1] = -1;
    {
        int child_error = 0;
        ssize_t n;
        do
            n = read(report[0], &child_error, sizeof child_error);
        while (n < 0 && errno == EINTR);
        if (n == ssize_t(sizeof child_error)) {
            waitpid(pid, nullptr, 0);
            pid = -1;
            set_reason(err, "cannot start the worker", child_error);
            goto done;
        }
    }
    pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int e = errno;
        kill_group(pid);
        waitpid(pid, nullptr, 0);
        pid = -1;
        set_reason(err, "cannot wait for the worker", e);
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
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        int w;
        do
            w = waitid(P_PID, id_t(pid), &info, WEXITED);
        while (w < 0 && errno == EINTR);
        pid = -1;
        if (outcome == 1) {
            set_reason(err, "timeout");
            result = WORKER_RUN_TIMEOUT;
        } else if (outcome == 2) {
            set_reason(err, "the service is stopping");
            result = WORKER_RUN_FAILED;
        } else if (w == 0 && info.si_code == CLD_EXITED && info.si_status == 0) {
            result = WORKER_RUN_OK;
        } else {
            str_copy(err, DSC(""));
            if (w == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED))
                worker_signal_text(err, info.si_status);
            else
                worker_exit_text(err, w == 0 ? info.si_status : 1);
            result = WORKER_RUN_FAILED;
        }
    }

done:
    if (pid > 0) {
        kill_group(pid);
        waitpid(pid, nullptr, 0);
    }
    if (pidfd >= 0)
        close(pidfd);
    for (int fd : report)
        if (fd >= 0)
            close(fd);
    for (char *a : argv)
        std::free(a);
    for (char *e : envp)
        std::free(e);
    std::free(cwd);
    std::free(tmp_c);
    return result;
}
