// Edit workers on Linux: the functions of the core's common/sys_edit.h, and the stop's
// hook. See editworker.cpp.
#pragma once

#include <sys/types.h>

#include "common/sys_edit.h"

// Kills the process group of every edit worker that has not been ended; their records
// stay for edit_worker_end. Called by spawn_stop; safe from any thread.
void edit_worker_stop_all();
// The worker's process id while it runs (tests look at /proc with it); -1 once reaped.
pid_t edit_worker_pid(const edit_worker *w);
