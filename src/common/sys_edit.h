// Edit workers as the core sees them: one long-lived dovrelworker per open document,
// started in the document's job directory, spoken to over two pipes with the frames of
// wframe.h, watched, and ended when the document is released. The platform layer
// (src/linux/editworker.cpp) starts, limits, watches and ends the process; the core holds
// the record, exchanges frames through edit_worker_pipes and judges the load answer
// (editload.h).
//
// A record is used only under its document's lock, and handed to the releasing request
// before edit_worker_end, so no exchange runs on a worker that is being ended. The
// service's stop kills every edit worker that runs (spawn_stop); their records stay
// until edit_worker_end, and an exchange on them fails as on any dead worker.
#pragma once

#include "common/dsc.h"
#include "common/types.h"
#include "common/wframe.h"

// What an edit start needs besides the document's paths, filled by the core from its
// configuration. The strings are views the caller keeps alive for the call.
struct edit_worker_settings {
    dsc worker_path;    // the worker program
    u32 memory_mb;      // EditWorkerMemoryMB: the process's data limit, held all its life
    u32 memory_wait_ms; // the longest wait for room in the workers' memory budget
    u32 sandbox = 7;    // the sandbox restrictions that are on (WORKER_SANDBOX_...)
};

struct edit_worker; // the record: process, pidfd, pipes, the memory it holds

// Starts `worker lo_dir profile edit in` for the document whose job directory is the
// profile's parent: stdin and stdout are the two pipes, stderr /dev/null, nothing else
// open; its own process group, dying with the service; the memory limit and no CPU limit.
// Returns the record, or null with the reason in err (a dynamic string): "cannot set up
// the edit worker", "cannot create the worker pipes", "cannot start the edit worker"
// (with the system error), "the service is stopping", or, with *busy set, the lack of
// room in the workers' memory budget. Failures are logged as "edit worker: " + reason.
edit_worker *edit_worker_start(const edit_worker_settings *s, const dsc *lo_dir, const dsc *profile,
                               const dsc *in, dsc *err, bool *busy = nullptr);
// True while the process runs (a record without a process counts as alive).
bool edit_worker_alive(const edit_worker *w);
// The service's ends of the pipes, for wf_exchange.
wf_pipes edit_worker_pipes(const edit_worker *w);
// How the process ended, in worker_exit's words, into the dynamic out; "" while it runs.
void edit_worker_exit_text(const edit_worker *w, dsc *out);
// Kills the process group, waits up to EDIT_WORKER_END_WAIT_MS for the process, closes
// the pipes and the pidfd, gives its memory back, removes the document's directory once
// the process is gone, and frees the record. Null is ignored.
void edit_worker_end(edit_worker *w);
constexpr u32 EDIT_WORKER_END_WAIT_MS = 10000;
// The records started and not yet ended.
u32 edit_worker_count();
