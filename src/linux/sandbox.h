// The worker sandbox: every worker (conversion and edit) is confined between fork and
// execve, in the child, by the steps sandbox_child takes from a plan the parent made.
//
// Three families, each switched by a setting, plus what always holds:
// - always: a user namespace of its own and a network namespace with only a loopback
//   interface; a worker never runs as root (when the service is root it takes the ids of
//   the user "dovrel", or of "nobody" where there is no such user);
// - SANDBOX_NAMESPACES (SandboxLowIntegrity): mount, PID, IPC and UTS namespaces; the
//   whole file system read-only but for the job directory (mounted at SANDBOX_JOB_DIR)
//   and a private /tmp and /dev/shm; a fresh /proc that shows only the worker's own
//   processes; the worker is the init of its PID namespace, so nothing it starts outlives
//   it;
// - SANDBOX_LANDLOCK (SandboxRestrictedSids): the worker may read and run the system's
//   programs and libraries, LibreOffice and the fonts, read and write only its job
//   directory (and the private /tmp), connect and bind no TCP port, and signal nobody
//   outside its sandbox; nothing of the data directory, the logs, the keys, other jobs or
//   the configuration;
// - SANDBOX_SECCOMP (SandboxMitigations): no_new_privs and a system call filter: no new
//   processes (only threads), no ptrace, mounts, namespaces, keyrings, bpf or
//   perf_event_open (a refused call ends the worker with SIGSYS; creating a process fails
//   with EPERM, since LibreOffice tries to start helper programs and goes on without
//   them). The worker seals execve itself as its first act (sandbox_seal.h).
// Each step's failure stops the start with its own text; nothing falls back to less.
//
// sandbox_plan_make runs in the parent (it may allocate and read files); sandbox_child
// only makes system calls, as the child of a multi-threaded process must.
#pragma once

#include <sys/types.h>

#include "common/dsc.h"
#include "common/sys_proc.h"
#include "common/types.h"

struct config;

constexpr u32 SANDBOX_LANDLOCK = WORKER_SANDBOX_LANDLOCK;
constexpr u32 SANDBOX_SECCOMP = WORKER_SANDBOX_SECCOMP;
constexpr u32 SANDBOX_NAMESPACES = WORKER_SANDBOX_NAMESPACES;
constexpr u32 SANDBOX_ALL = SANDBOX_LANDLOCK | SANDBOX_SECCOMP | SANDBOX_NAMESPACES;

// Where the job directory is inside the mount namespace.
constexpr const char SANDBOX_JOB_DIR[] = "/tmp/job";


constexpr int SANDBOX_PATHS_MAX = 40;
struct sandbox_plan {
    u32 mask;
    bool switch_ids; // the service is root: the worker takes uid/gid
    uid_t uid;
    gid_t gid;
    char uid_map[48], gid_map[48];
    const char *job_dir; // the real job directory (the caller's string)
    int landlock_abi;
    // Landlock rules: paths and the access each gets (filled by sandbox_plan_make).
    int path_count;
    const char *paths[SANDBOX_PATHS_MAX];
    u64 access[SANDBOX_PATHS_MAX];
    // The worker program's directory and the one above LibreOffice's program directory
    // (malloc'd, null for none): the rules and keep point into them.
    char *program_dir;
    char *lo_root;
    // The worker program's and LibreOffice's directories when they lie in /tmp, which the
    // private /tmp would hide: they are put back at their paths, read-only.
    int keep_count;
    const char *keep[2];
};

// Fills the plan for a worker whose job directory is job_dir and whose program and
// LibreOffice directory are given (both get read and execute). False with the reason in
// err when a restriction that is on cannot be had on this machine (the kernel has no
// Landlock, the seccomp filter cannot be made, no user to run as).
bool sandbox_plan_make(u32 mask, const char *job_dir, const char *program, const char *lo_dir,
                       sandbox_plan *plan, dsc *err);
void sandbox_plan_free(sandbox_plan *plan);

// The clone flags the child is made with.
u64 sandbox_clone_flags(const sandbox_plan *plan);

// The parent's part after the clone, before the child goes on: the child's uid and gid
// maps. errno-style result (0 when done).
int sandbox_parent_maps(const sandbox_plan *plan, pid_t child);

// The child's steps, in this order: mounts (job directory, /tmp, /dev/shm, /proc, all
// read-only), host name, loopback up, Landlock, the ids, no_new_privs and the filter.
// 0 when all went well, else the number of the failed step (SANDBOX_STEP_...) with errno
// in *error. Only system calls.
int sandbox_child(const sandbox_plan *plan, int *error);
constexpr int SANDBOX_STEP_MOUNTS = 1;
constexpr int SANDBOX_STEP_PROC = 2;
constexpr int SANDBOX_STEP_READ_ONLY = 3;
constexpr int SANDBOX_STEP_HOSTNAME = 4;
constexpr int SANDBOX_STEP_LOOPBACK = 5;
constexpr int SANDBOX_STEP_LANDLOCK = 6;
constexpr int SANDBOX_STEP_IDS = 7;
constexpr int SANDBOX_STEP_NO_NEW_PRIVS = 8;
constexpr int SANDBOX_STEP_SECCOMP = 9;
constexpr int SANDBOX_STEP_USER_NS = 10; // the clone itself (reported by the parent)
constexpr int SANDBOX_STEP_MAPS = 11;    // the parent could not write the maps
constexpr int SANDBOX_STEP_JOB_DIR = 12; // the worker could not enter its job directory
// The text of a failed step: "the worker's sandbox: " and what could not be done.
void sandbox_step_text(int step, int error, dsc *out);

// The path the worker sees for a path of the host: inside the job directory it moves to
// SANDBOX_JOB_DIR when the namespaces are on; other paths stay. malloc'd (null when out
// of memory).
char *sandbox_inside_path(const sandbox_plan *plan, const char *path);

// Gives the job directory and everything in it to the worker's ids (when the service is
// root); false with errno.
bool sandbox_give_job_dir(const sandbox_plan *plan);

// The workers' network block, checked with a probe (the worker program in its probe
// mode) started in a worker's sandbox: it lists its network interfaces and tries to reach
// this service's port on loopback. 1 in effect, 0 not in effect, -1 not verifiable; line
// gets the report text.
int sandbox_network_check(const config *c, dsc *line);

// The start-up line about the prepared sandbox (which restrictions this kernel gives).
void sandbox_log_prepared(const config *c);
