// The worker processes the core starts: a conversion worker run to its end within the
// time limit and within the memory the machine has for workers. The platform layer
// (src/linux/spawn.cpp) starts, limits, waits for and ends them; the core only asks for a
// run and reads how it ended.
//
// Called by the conversion jobs (job.cpp) on request threads.
#pragma once

#include "common/dsc.h"
#include "common/types.h"

// Results of worker_run.
constexpr int WORKER_RUN_OK = 0;          // the worker exited with code 0
constexpr int WORKER_RUN_TIMEOUT = 1;     // killed at ConversionTimeoutSec
constexpr int WORKER_RUN_FAILED = 2;      // it failed or was stopped (reason set)
constexpr int WORKER_RUN_NOT_STARTED = 3; // it could not be started (reason set)
constexpr int WORKER_RUN_BUSY = 4;        // no memory for it came free in time (reason set)

// The worker sandbox's restrictions, one bit per setting.
constexpr u32 WORKER_SANDBOX_LANDLOCK = 1;   // SandboxRestrictedSids
constexpr u32 WORKER_SANDBOX_SECCOMP = 2;    // SandboxMitigations
constexpr u32 WORKER_SANDBOX_NAMESPACES = 4; // SandboxLowIntegrity

// What a worker run needs to know, filled by the core from its configuration
// (job_worker_settings). The strings are views the caller keeps alive for the call.
struct worker_settings {
    dsc worker_path; // the worker program
    dsc lo_dir;      // LibreOffice's program directory (LibreOfficeProgramDir)
    u32 timeout_sec; // the whole run (ConversionTimeoutSec)
    u32 memory_mb;   // the worker's memory limit (WorkerMemoryMB)
    u32 sandbox = 7; // the sandbox restrictions that are on (WORKER_SANDBOX_...)
};

// Runs the worker program (ws->worker_path) for a conversion: argv is the worker,
// ws->lo_dir, profile, in and out; the job directory is profile up to its last "/" and
// becomes the current directory; its "tmp" is the worker's temporary folder and home.
// Waits at most ws->timeout_sec seconds or until the service stops. Before the start it
// waits for memory for a worker of ws->memory_mb (never longer than the time-out):
// WORKER_RUN_BUSY when none came free. err (a dynamic string) receives the reason for
// results 1..4; waited_ms, when given, the time spent waiting for memory.
int worker_run(const worker_settings *ws, const dsc *profile, const dsc *in, const dsc *out,
               dsc *err, u64 *waited_ms = nullptr);
