// The words for how dovrelworker ended, for reasons and the log. The exit codes
// themselves are part of the job contract (wjob.h), which this header brings along.
#pragma once

#include "common/wjob.h"
#include "common/dsc.h"

// Appends to the dynamic out how a worker ended, for reasons and the log: "worker exit
// code " and the code, then ": " and the text for known codes; or, for a worker ended by
// a signal, "worker ended by signal " and its number, then ": " and the text for the
// signals that have one. Returns the condition value of the string operations.
u32 worker_exit_text(dsc *out, int code);
u32 worker_signal_text(dsc *out, int signal);
