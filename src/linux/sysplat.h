// The service's platform primitives on Linux: the daily log with its rotation and pruning,
// the system log for warnings and errors (ident "Dovrel", facility daemon), the text of a
// system error, the clock, small file and lock helpers and the random generator.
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
#include "common/types.h"

// Log levels, in the numbering of the log's table (not the order of severity).
constexpr int LOG_LEVEL_INFO = 0;
constexpr int LOG_LEVEL_WARN = 1;
constexpr int LOG_LEVEL_ERROR = 2;
constexpr int LOG_LEVEL_DEBUG = 3;
constexpr int LOG_LEVEL_TRACE = 4;

constexpr u32 LOG_DEFAULT_LOGGING_LEVEL = 3; // until the configuration is read
constexpr u32 LOG_DEFAULT_RETENTION_DAYS = 30;
constexpr u32 LOG_TEXT_MAX = 8192; // bytes of a message kept in its line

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
// Writes one line at level (LOG_LEVEL_*) when the configured level lets it through;
// warnings and errors also go to the system log.
void log_write(int level, const dsc *text);
// The same for a NUL-terminated text.
void log_write_z(int level, const char *text);
// Writes the concatenation of the descriptors up to the null one as one line.
void log_concat(int level, const dsc *first, ...);
// True when a line at level would be written (to skip composing debug and trace lines).
bool log_enabled(int level);
// Closes the file under the lock; later lines only reach the system log.
void log_close();
// Removes the rotated files ("YYYYMMDD-dovrel.log") dated before today minus the
// retention; nothing when the retention is 0 or no directory is known.
void log_prune();
// Sets LoggingLevel (1..5) and LogRetentionDays (0..3650) as validated.
void log_configure(u32 logging_level, u32 retention_days);
// The fatal report sink for dsc_set_sink: writes the line at error level only when the
// log lock is free at once, never rotates, and reports only the first fatal line of the
// process to the system log.
void log_fatal(const dsc *line);
// The path of the current log file ("" when the log is closed), for tests and status.
void log_current_path(dsc *out);

// Writes an event to the system log: level 0 information (LOG_INFO), 1 warning
// (LOG_WARNING), 2 error (LOG_ERR); higher levels are ignored. Failures are ignored.
void event_report(int level, const dsc *text);
// Test hook: when set, events go to fn instead of syslog (null restores syslog).
void event_set_hook(void (*fn)(int level, const dsc *text));

// out (a dynamic string, may be text itself) becomes text + " (system error " + err +
// ": " + strerror(err) + ")". Returns the condition value of the string operation.
u32 sys_error_text(dsc *out, const dsc *text, int err);

// The clock: seconds since 1970 in UTC (through the override when one is set).
i64 sys_time_now();
// Test hook: replaces the wall clock of sys_time_now (null restores it).
void sys_time_override(i64 (*now)());
// The local date of a time as year * 10000 + month * 100 + day.
u32 sys_local_date(i64 t);
// Milliseconds of a monotonic clock, for intervals and time limits.
u64 sys_monotonic_ms();

// Fills n bytes with random bytes from the kernel (getrandom); false when it fails.
bool sys_random(void *out, u64 n);
// Writes all n bytes to fd, again after an interrupted write; false when a write fails or
// writes nothing (errno then says why).
bool sys_write_all(int fd, const void *p, u64 n);

// Files. Paths are descriptors; errors are composed as what failed, ": " and why with
// sys_error_text, into err (a dynamic string) when it is given.
// Creates one directory level with mode; an existing directory is success.
bool sys_make_dir(const dsc *path, u32 mode, dsc *err);
// A directory the service must write in: created when missing (one level, mode 0700),
// then a file is really created, written and removed in it, so a read-only mount, a full
// disk or a missing right shows now and not at the first document. name says which
// directory it is in err ("cannot create the data directory /x (system error ...)",
// "cannot write in the data directory /x (system error ...)").
bool sys_dir_ready(const dsc *path, const char *name, dsc *err);
// Removes path and everything below it (not following symbolic links); a missing path is
// success.
bool sys_remove_tree(const dsc *path, dsc *err);
// True when path names a regular file / a directory.
bool sys_is_file(const dsc *path);
bool sys_is_dir(const dsc *path);
// The directory of the running program (from /proc/self/exe), without a trailing "/".
bool sys_program_dir(dsc *out);
