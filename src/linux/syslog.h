// The service's log on Linux: the daily log with its rotation and pruning, and the system
// log for warnings and errors (ident "Dovrel", facility daemon). The core writes through
// the functions of common/sys.h (log_write, log_concat, log_enabled, log_configure,
// event_report); the service run opens, copies to the console, prunes and closes it with
// the functions here.
//
// The log is written by every thread of the service through log_write. Lines are cleaned
// and formatted outside the log lock; rotation and the one write() per line happen inside
// it; the copy to the system log happens after it is released. The fatal path
// (log_fatal, installed as the descriptor runtime's report sink) only tries the lock, so
// a crash while a line is being written never blocks its own report.
//
// Opened by the service run after the configuration is read (a log that cannot be opened
// fails the start), closed at its stop; the configuration sets the level and retention
// with log_configure. In the console run every line is also copied to standard error.
#pragma once

#include "common/dsc.h"
#include "common/sys.h"
#include "common/types.h"

// Opens the log: the directory is log_dir when it is not empty, else data_dir + "/logs";
// it is made ready with sys_dir_ready (created when missing, a file really written in it,
// as rotation makes files there), then "dovrel.log" is opened for appending and its date
// recorded. False, with the directory or file named and the system error in err when
// given, when any of that fails: the log then stays closed, and the service's start
// treats that as its own failure instead of running without a log.
bool log_open(const dsc *data_dir, const dsc *log_dir, dsc *err = nullptr);
// Copies every line the log writes (or would write while closed), in its line form, to
// standard error as well: the console run, where an administrator trying a configuration
// watches the terminal. Off until set.
void log_set_console(bool on);
// Closes the file under the lock; later lines only reach the system log.
void log_close();
// Removes the rotated files ("YYYYMMDD-dovrel.log") dated before today minus the
// retention; nothing when the retention is 0 or no directory is known.
void log_prune();
// The fatal report sink for dsc_set_sink: writes the line at error level only when the
// log lock is free at once, never rotates, and reports only the first fatal line of the
// process to the system log.
void log_fatal(const dsc *line);
// The path of the current log file ("" when the log is closed), for tests and status.
void log_current_path(dsc *out);

// Test hook: when set, events go to fn instead of syslog (null restores syslog). Events
// reach the system log as level 0 LOG_INFO, 1 LOG_WARNING, 2 LOG_ERR.
void event_set_hook(void (*fn)(int level, const dsc *text));
