// Starting and ending worker processes: a conversion worker run to its end within the
// time limit (worker_run), and the service's stop that ends every running worker.
//
// Each worker is the leader of a process group of its own, started with an explicit
// environment and only fds 0-2 open, and is waited for through a pidfd; at its end, on
// time-out and on stop the whole group is killed, so nothing it started survives it.
//
// Workers together stay within the memory the machine has for them: a worker starts only
// while the sum of the running workers' memory limits plus its own fits the budget
// (spawn_memory_budget); one that does not fit waits its turn, first come first served,
// and gives up as "busy" when its wait runs out.
//
// Edit workers (editworker.cpp) live as long as their document, not one run: they are
// started by the same steps (spawn_job_prepare, spawn_process) and hold their memory in
// the same budget for their whole life (spawn_memory_admit until spawn_memory_release),
// so conversions and open documents together stay within what the machine has.
//
// worker_run is declared by the core's common/sys_proc.h; its TMPDIR, TEMP, TMP and HOME
// are the job directory's "tmp", created for the run. Called by the conversion jobs
// (job.cpp) on request threads through sys_proc.h, and by the service's stop.
#pragma once

#include <sys/types.h>

#include "common/dsc.h"
#include "common/sys_proc.h"

constexpr u32 WORKER_STOP_WAIT_MS = 5000; // wait for a killed worker to be gone
// Memory kept for the service itself out of what the machine (or its cgroup) has.
constexpr u64 SPAWN_MEMORY_RESERVE_MB = 512;
// The longest a worker waits for memory; never longer than its ConversionTimeoutSec.
constexpr u32 SPAWN_MEMORY_WAIT_MAX_MS = 30000;
// At most one line a minute each for workers that wait and for those turned away.
constexpr u32 SPAWN_MEMORY_LOG_EVERY_MS = 60000;

// The memory the machine has for the service and its workers, in bytes: the lowest
// memory.max (cgroup v2) or memory.limit_in_bytes (v1) of the process's cgroup and its
// parents, when one is below MemTotal, else MemTotal; 0 when nothing can be read. root
// is put before every path ("" for the machine itself; a test's fake tree). source (a
// dynamic string, may be null) says where the figure came from.
u64 spawn_memory_of_machine(const char *root, dsc *source);
// Learns the workers' budget again: the machine's memory (DOVREL_TEST_MEMORY_MB, when
// set, replaces it for tests) less SPAWN_MEMORY_RESERVE_MB, and logs it. The first
// worker_run learns it when nothing did before.
void spawn_memory_learn();
// The workers' budget in bytes (learned on first use) and the sum of the memory limits of
// the workers that run now (admitted and not yet reaped).
u64 spawn_memory_budget();
u64 spawn_memory_in_use();

// The service is stopping: every worker_run that waits ends its worker (or its wait for
// memory) at once ("the service is stopping"), and later ones do too; every edit worker
// is killed (edit_worker_stop_all) and no new one starts. Safe from any thread.
void spawn_stop();
// True from spawn_stop until spawn_stop_clear.
bool spawn_stopping();
// Undoes spawn_stop (for tests that stop and then run workers again).
void spawn_stop_clear();

// --- the steps a conversion and an edit worker share ---------------------------------------

// A worker's job directory prepared for its start: the directory (profile up to its last
// "/") as the current directory, its "tmp" made, and the exact environment: PATH (the
// LibreOffice directory, then the system's), TMPDIR, TEMP, TMP and HOME (the "tmp").
// Test seams: up to SPAWN_ENV_TEST_MAX variables of the service's own environment whose
// names begin with "DOVREL_TEST_WORKER_" follow (a test makes a worker misbehave with
// them); a service started without them gives the worker exactly the five.
constexpr int SPAWN_ENV_COUNT = 5;
constexpr int SPAWN_ENV_TEST_MAX = 16;
struct spawn_job {
    char *cwd;
    char *tmp;
    char *envp[SPAWN_ENV_COUNT + SPAWN_ENV_TEST_MAX + 1]; // null-terminated
};
constexpr int SPAWN_JOB_OK = 0;
constexpr int SPAWN_JOB_BAD_PROFILE = 1;       // the profile path has no parent
constexpr int SPAWN_JOB_NO_TMP = 2;            // "tmp" could not be made (why is set)
constexpr int SPAWN_JOB_NOT_REPRESENTABLE = 3; // a NUL byte in a path, or no memory
int spawn_job_prepare(const dsc *lo_dir, const dsc *profile, spawn_job *out, dsc *why);
void spawn_job_free(spawn_job *job);
// A pipe end moved above 2 (where a child's standard streams go), close-on-exec; the old
// descriptor is closed. -1 with errno on failure; fds above 2 and -1 come back as they are.
int spawn_fd_above_two(int fd);
// A NUL-terminated malloc'd copy; null when the text holds a NUL byte or memory is out.
char *spawn_c_copy(const dsc *d);

// What the child is given. stdin_fd and stdout_fd are -1 for /dev/null, or fds above 2
// (close-on-exec is fine: they are moved onto 0 and 1); stderr is always /dev/null.
// cpu_sec 0 sets no CPU limit.
struct spawn_spec {
    char **argv;
    char **envp;
    const char *cwd;
    int stdin_fd, stdout_fd;
    u32 cpu_sec;
    u64 data_bytes;
    u32 sandbox;        // the restrictions that are on (sandbox.h's bits)
    const char *lo_dir; // LibreOffice's program directory (read and run in the sandbox)
};
// fork + execve as the opening comment of spawn.cpp says; the child is the leader of its
// own process group. True with the pid and a pidfd; false with fail_text (and the system
// error) in err, nothing left running.
bool spawn_process(const spawn_spec *sp, const char *fail_text, pid_t *pid, int *pidfd, dsc *err);
// Waits until the process of the pidfd has ended or ms pass; true when it ended.
bool spawn_wait_ended(int pidfd, u64 ms);
// SIGKILL to the whole group of a worker not yet reaped.
void spawn_kill_group(pid_t pid);

// Who waits for memory, in the log lines about it.
struct spawn_who {
    const char *waits;       // "... waits for memory"
    const char *turned_away; // "... was turned away for lack of memory"
    const char *setting;     // the setting that gives its limit
};
constexpr int SPAWN_ADMIT_OK = 0;
constexpr int SPAWN_ADMIT_BUSY = 1; // nothing came free within wait_ms
constexpr int SPAWN_ADMIT_STOP = 2; // the service is stopping
// Takes need bytes of the workers' budget, waiting at most wait_ms in line; every
// SPAWN_ADMIT_OK is matched by one spawn_memory_release(need) once the worker is reaped.
int spawn_memory_admit(u64 need, u64 wait_ms, const spawn_who *who, u64 *waited_ms);
void spawn_memory_release(u64 need);
