// The service program's shell on Linux: the command table and usage text, the run of the
// service (under systemd or in the console) with its start steps in their order and their
// exit codes, the signals, the minute's housekeeping, and the stop with its time limit.
//
// A start that cannot work fails rather than report running: the data directory, the log
// directory and the jobs directory are each made when missing and really written in
// before anything else starts, and the log file must open. In the console every log line
// also goes to standard error, in the log's own form.
//
// Under systemd the unit is Type=notify: READY=1, STOPPING=1 and EXTEND_TIMEOUT_USEC go to
// $NOTIFY_SOCKET from here, and "started by the service manager" means that variable is
// set. Signals are taken synchronously: the run blocks SIGTERM, SIGINT, SIGHUP and SIGUSR1
// before any thread exists (so every thread inherits the block) and the main thread takes
// them with sigtimedwait between housekeeping rounds. SIGTERM stops (SIGINT too in the
// console), SIGHUP reloads the proof keys and the discovery document, SIGUSR1 asks for a
// self-test.
//
// Called by dovrelsvc_main.cpp; other parts test service_stopping and the self-test
// thread waits with service_selftest_wait.
#pragma once

#include "common/dsc.h"
#include "common/types.h"

// Exit codes of a run.
constexpr int SERVICE_EXIT_OK = 0;
constexpr int SERVICE_EXIT_USAGE = 1;
constexpr int SERVICE_EXIT_CONFIG = 2;
constexpr int SERVICE_EXIT_PROOF_KEYS = 3;
constexpr int SERVICE_EXIT_HTTP_CLIENT = 4;
constexpr int SERVICE_EXIT_START = 5;
constexpr int SERVICE_EXIT_LISTENER = 6;
constexpr int SERVICE_EXIT_DATA_DIRS = 7; // DataDir, the log or the jobs directory unusable

constexpr u32 SERVICE_HOUSEKEEPING_MS = 60000; // the minute between housekeeping rounds
constexpr u32 SERVICE_STOP_LIMIT_MS = 150000;  // request threads get this long at stop
constexpr u32 SERVICE_STEP_MS = 2000;          // stop pending is reported this often
constexpr u32 SERVICE_WAIT_HINT_SEC = 30;      // the wait hint of start and stop pending

// The program's entry: the command table.
int service_main(int argc, char **argv);

// The stop event: set once the stop begins and never cleared in a run.
bool service_stopping();
// Sets the stop event and wakes the main thread (any thread may call it).
void service_stop();
// Waits up to ms for the stop event; true when it is set.
bool service_wait_stop(u64 ms);

// The self-test event (auto-reset, set at start): the self-test thread waits here. True
// when a self-test is due (the event is then clear again), false when stopping.
bool service_selftest_wait();
// Sets the self-test event.
void service_selftest_request();

// Sends one state ("READY=1", ...) to $NOTIFY_SOCKET; false when it is not set or the
// datagram could not be sent.
bool service_notify(const char *state);

// Writes text to standard output (the commands' console output).
void service_print(const dsc *text);

// The usage text, with CR LF line ends.
const dsc *service_usage();
