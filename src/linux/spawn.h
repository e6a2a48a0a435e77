// Starting and ending worker processes: a conversion worker run to its end within the
// time limit (worker_run), and the service's stop that ends every running worker.
//
// Each worker is the leader of a process group of its own, started with an explicit
// environment and only fds 0-2 open, and is waited for through a pidfd; at its end, on
// time-out and on stop the whole group is killed, so nothing it started survives it.
// Called by the conversion jobs (job.cpp) on request threads and by the service's stop.
#pragma once

#include "common/config.h"
#include "common/dsc.h"

// Results of worker_run.
constexpr int WORKER_RUN_OK = 0;          // the worker exited with code 0
constexpr int WORKER_RUN_TIMEOUT = 1;     // killed at ConversionTimeoutSec
constexpr int WORKER_RUN_FAILED = 2;      // it failed or was stopped (reason set)
constexpr int WORKER_RUN_NOT_STARTED = 3; // it could not be started (reason set)

constexpr u32 WORKER_STOP_WAIT_MS = 5000; // wait for a killed worker to be gone

// Runs the worker program (cfg->worker_path) for a conversion: argv is the worker,
// LibreOfficeProgramDir, profile, in and out; the job directory is profile up to its last
// "/" and becomes the current directory; its "tmp" is created and is the worker's TMPDIR,
// TEMP, TMP and HOME. Waits at most ConversionTimeoutSec seconds or until spawn_stop.
// err (a dynamic string) receives the reason for results 1..3.
int worker_run(const config *cfg, const dsc *profile, const dsc *in, const dsc *out, dsc *err);

// The service is stopping: every worker_run that waits ends its worker at once ("the
// service is stopping"), and later ones do too. Safe from any thread.
void spawn_stop();
// Undoes spawn_stop (for tests that stop and then run workers again).
void spawn_stop_clear();
