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
// worker_run is declared by the core's common/sys_proc.h; its TMPDIR, TEMP, TMP and HOME
// are the job directory's "tmp", created for the run. Called by the conversion jobs
// (job.cpp) on request threads through sys_proc.h, and by the service's stop.
#pragma once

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
// memory) at once ("the service is stopping"), and later ones do too. Safe from any
// thread.
void spawn_stop();
// Undoes spawn_stop (for tests that stop and then run workers again).
void spawn_stop_clear();
