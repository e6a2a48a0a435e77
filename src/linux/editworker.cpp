// Edit workers on Linux (common/sys_edit.h): one dovrelworker per open document, started
// with spawn.cpp's steps (the job directory's tmp and exact environment, fork + execve in
// its own process group with PR_SET_PDEATHSIG, the marked sandbox place, a pidfd), but
// with the two pipes on its fds 0 and 1, stderr on /dev/null, RLIMIT_DATA at
// EditWorkerMemoryMB and no CPU limit: it lives as long as its document.
//
// Memory: an edit worker may take EditWorkerMemoryMB for its whole life, so it is counted
// in the same budget as conversions (spawn_memory_admit) from before its fork until it has
// been reaped in edit_worker_end. Open documents thereby make conversions wait, and a
// machine full of conversions makes an open wait at most memory_wait_ms and then fail as
// "busy"; when nothing else runs, one worker is always admitted.
//
// PR_SET_PDEATHSIG fires when the thread that forked ends, not the process: edit workers
// are started on the listener's request threads, which live as long as the service.
//
// Every record is on one list, so the stop can kill them all; a record leaves the list
// before its process is reaped, so a kill from the stop never meets a reused pid (an
// unreaped zombie keeps its group id reserved). The service's ends of the pipes are made
// close-on-exec, and each child closes everything above 2, so no other worker holds a
// pipe of this one open and an ended worker's output reads as end of file at once.
#include "linux/editworker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "common/cond.h"
#include "common/str.h"
#include "common/sys.h"
#include "common/sys_files.h"
#include "common/worker_exit.h"
#include "linux/spawn.h"
#include "linux/sysplat.h"

struct edit_worker {
    edit_worker *next; // on g_list while not ended
    pid_t pid;         // -1 once reaped
    int pidfd;
    int to_worker, from_worker;
    u64 memory; // bytes of the budget it holds
    char *dir;  // the document's directory
};

namespace {

constexpr u64 MIB = 1048576;
constexpr int EDIT_ARGS = 5;             // program, lodir, profile, "edit", in
constexpr u32 EDIT_PIPE_BYTES = 1048576; // the unprivileged limit of a pipe's buffer
constexpr const char SETUP_TEXT[] = "cannot set up the edit worker";
constexpr const char PIPES_TEXT[] = "cannot create the worker pipes";
constexpr const char START_TEXT[] = "cannot start the edit worker";

const spawn_who g_edit_who = {"an edit worker waits for memory",
                              "an edit worker was turned away for lack of memory",
                              "EditWorkerMemoryMB"};

std::mutex g_list_lock;
edit_worker *g_list = nullptr;
u32 g_count = 0;

void close_fd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void unlist(edit_worker *w) {
    std::lock_guard<std::mutex> g(g_list_lock);
    for (edit_worker **at = &g_list; *at; at = &(*at)->next) {
        if (*at == w) {
            *at = w->next;
            g_count--;
            break;
        }
    }
}

} // namespace

edit_worker *edit_worker_start(const edit_worker_settings *s, const dsc *lo_dir, const dsc *profile,
                               const dsc *in, dsc *err, bool *busy) {
    if (busy)
        *busy = false;
    DSC_CHECK(&s->worker_path);
    DSC_CHECK(lo_dir);
    DSC_CHECK(profile);
    DSC_CHECK(in);
    edit_worker *w = nullptr;
    char *argv[EDIT_ARGS + 1] = {};
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    bool admitted = false;
    u64 memory = u64(s->memory_mb) * MIB;
    spawn_job job = {};
    dsc why;
    dsc_init(&why);

    // A ':' in the LibreOffice directory would split the PATH it leads.
    if (std::memchr(lo_dir->pointer, ':', lo_dir->length) != nullptr ||
        spawn_job_prepare(lo_dir, profile, &job, &why) != SPAWN_JOB_OK) {
        sys_fail_text(err, SETUP_TEXT);
        goto fail;
    }
    argv[0] = spawn_c_copy(&s->worker_path);
    argv[1] = spawn_c_copy(lo_dir);
    argv[2] = spawn_c_copy(profile);
    argv[3] = spawn_c_copy(DSC("edit"));
    argv[4] = spawn_c_copy(in);
    w = static_cast<edit_worker *>(std::calloc(1, sizeof *w));
    if (w == nullptr || !argv[0] || !argv[1] || !argv[2] || !argv[3] || !argv[4]) {
        sys_fail_text(err, SETUP_TEXT);
        goto fail;
    }
    w->pid = -1;
    w->pidfd = -1;
    w->to_worker = -1;
    w->from_worker = -1;
    w->dir = job.cwd;
    job.cwd = nullptr; // the record owns it now
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        sys_fail_text(err, PIPES_TEXT, errno);
        goto fail;
    }
    // A tile answer (256 KiB for 256 x 256 pixels) crosses in one piece instead of a
    // default pipe's 64 KiB at a time; where the system allows less, the default stays.
    fcntl(out_pipe[0], F_SETPIPE_SZ, int(EDIT_PIPE_BYTES));
    fcntl(in_pipe[0], F_SETPIPE_SZ, int(EDIT_PIPE_BYTES));
    in_pipe[0] = spawn_fd_above_two(in_pipe[0]);
    out_pipe[1] = spawn_fd_above_two(out_pipe[1]);
    if (in_pipe[0] < 0 || out_pipe[1] < 0) {
        sys_fail_text(err, PIPES_TEXT, errno);
        goto fail;
    }
    switch (spawn_memory_admit(memory, s->memory_wait_ms, &g_edit_who, nullptr)) {
    case SPAWN_ADMIT_OK:
        admitted = true;
        break;
    case SPAWN_ADMIT_STOP:
        sys_fail_text(err, "the service is stopping");
        goto fail;
    default:
        if (busy)
            *busy = true;
        sys_fail_text(err, "no memory for another edit worker (the running workers' limits fill "
                           "the memory the machine has for them)");
        goto fail;
    }
    {
        spawn_spec sp = {argv, job.envp, w->dir,     in_pipe[0], out_pipe[1],
                         0,    memory,   s->sandbox, argv[1]};
        if (!spawn_process(&sp, START_TEXT, &w->pid, &w->pidfd, err))
            goto fail;
    }
    close_fd(&in_pipe[0]);
    close_fd(&out_pipe[1]);
    w->to_worker = in_pipe[1];
    w->from_worker = out_pipe[0];
    w->memory = memory;
    {
        std::lock_guard<std::mutex> g(g_list_lock);
        w->next = g_list;
        g_list = w;
        g_count++;
    }
    // A stop that came after the admission walked the list before this record was on
    // it: the stop is set before its walk, so one of the two sees the other.
    if (spawn_stopping())
        spawn_kill_group(w->pid);
    for (char *a : argv)
        std::free(a);
    spawn_job_free(&job);
    str_free(&why);
    return w;

fail:
    if (admitted)
        spawn_memory_release(memory);
    for (int *fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]})
        close_fd(fd);
    for (char *a : argv)
        std::free(a);
    if (w) {
        std::free(w->dir);
        std::free(w);
    }
    spawn_job_free(&job);
    str_free(&why);
    {
        dsc line;
        dsc_init(&line);
        str_concat(&line, DSC("edit worker: "), err, nullptr);
        log_write(LOG_LEVEL_ERROR, &line);
        str_free(&line);
    }
    return nullptr;
}

bool edit_worker_alive(const edit_worker *w) {
    if (w->pidfd < 0)
        return true;
    pollfd p = {w->pidfd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return !(r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)));
}

wf_pipes edit_worker_pipes(const edit_worker *w) {
    return wf_pipes{w->to_worker, w->from_worker};
}

void edit_worker_exit_text(const edit_worker *w, dsc *out) {
    str_copy(out, DSC(""));
    if (w->pid <= 0)
        return;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT: the zombie stays until edit_worker_end reaps it.
    if (waitid(P_PID, id_t(w->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        worker_signal_text(out, info.si_status);
    else
        worker_exit_text(out, info.si_status);
}

void edit_worker_end(edit_worker *w) {
    if (w == nullptr)
        return;
    unlist(w);
    bool gone = true;
    if (w->pid > 0) {
        spawn_kill_group(w->pid);
        gone = spawn_wait_ended(w->pidfd, EDIT_WORKER_END_WAIT_MS);
        if (gone) {
            siginfo_t info;
            int r;
            do
                r = waitid(P_PID, id_t(w->pid), &info, WEXITED);
            while (r < 0 && errno == EINTR);
        }
    }
    close_fd(&w->to_worker);
    close_fd(&w->from_worker);
    close_fd(&w->pidfd);
    // A worker that outlived its kill keeps its memory counted and its directory: both
    // are the machine's until it has gone.
    if (gone) {
        spawn_memory_release(w->memory);
        if (w->dir) {
            dsc d, why;
            dsc_cstr(&d, w->dir);
            dsc_init(&why);
            if (!sys_remove_tree(&d, &why)) {
                dsc line;
                dsc_init(&line);
                str_concat(&line, DSC("edit worker: its directory stays: "), &why, nullptr);
                log_write(LOG_LEVEL_WARN, &line);
                str_free(&line);
            }
            str_free(&why);
        }
    } else {
        log_write(LOG_LEVEL_ERROR, DSC("edit worker: it did not end within 10 s of its kill"));
    }
    std::free(w->dir);
    std::free(w);
}

u32 edit_worker_count() {
    std::lock_guard<std::mutex> g(g_list_lock);
    return g_count;
}

void edit_worker_stop_all() {
    std::lock_guard<std::mutex> g(g_list_lock);
    for (edit_worker *w = g_list; w; w = w->next)
        if (w->pid > 0)
            spawn_kill_group(w->pid);
}

pid_t edit_worker_pid(const edit_worker *w) {
    return w->pid;
}
