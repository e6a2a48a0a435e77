// What the core needs from the platform in every file: the stop event, the clock, random
// bytes, the text of a system error, and the log it writes to. The platform layer
// (src/linux) implements these as plain functions; nothing here names a system call, a
// path or a file mode, so the core compiles against this header alone.
//
// The files, worker processes, outbound HTTP exchanges, proof keys and the configuration
// file have headers of their own beside this one (sys_files.h, sys_proc.h, sys_http.h,
// sys_keys.h, sys_conf.h); the runtime's own platform calls are in sysrt.h.
//
// The stop event is set by the service run when its stop begins and cleared at its start;
// the core (the heartbeat, the request gate) and the platform's long operations (an
// outbound exchange between pieces) read it from any thread.
#pragma once

#include "common/dsc.h"
#include "common/types.h"

// --- the stop event ------------------------------------------------------------------------

// Sets or clears the stop event. Safe from any thread.
void sys_stop_set(bool on);
// True once the stop began (until it is cleared again).
bool sys_stopping();

// --- the clock ---------------------------------------------------------------------------------

// Seconds since 1970 in UTC.
i64 sys_time_now();
// The same clock in milliseconds (whole seconds unless a test's clock says otherwise).
i64 sys_time_now_ms();
// Milliseconds of a monotonic clock, for intervals and time limits.
u64 sys_monotonic_ms();
// The local date of a time as year * 10000 + month * 100 + day.
u32 sys_local_date(i64 t);
// Test hook: replaces the monotonic clock (milliseconds) and the wall clock (milliseconds
// since 1970) of the functions above; a null function restores the system's clock.
void sys_clock_override(u64 (*mono_ms)(), i64 (*wall_ms)());

// --- random bytes and error texts ------------------------------------------------------------

// Fills n bytes with random bytes from the kernel; false when it fails.
bool sys_random(void *out, u64 n);
// out (a dynamic string, may be text itself) becomes text + " (system error " + err +
// ": " + the system's text of err + ")". Returns the condition value of the string operation.
u32 sys_error_text(dsc *out, const dsc *text, int err);

// --- the log -------------------------------------------------------------------------------------

// Log levels, in the numbering of the log's table (not the order of severity).
constexpr int LOG_LEVEL_INFO = 0;
constexpr int LOG_LEVEL_WARN = 1;
constexpr int LOG_LEVEL_ERROR = 2;
constexpr int LOG_LEVEL_DEBUG = 3;
constexpr int LOG_LEVEL_TRACE = 4;

constexpr u32 LOG_DEFAULT_LOGGING_LEVEL = 3; // until the configuration is read
constexpr u32 LOG_DEFAULT_RETENTION_DAYS = 30;
constexpr u32 LOG_TEXT_MAX = 8192; // bytes of a message kept in its line

// Writes one line at level (LOG_LEVEL_*) when the configured level lets it through;
// warnings and errors also go to the system log.
void log_write(int level, const dsc *text);
// The same for a NUL-terminated text.
void log_write_z(int level, const char *text);
// Writes the concatenation of the descriptors up to the null one as one line.
void log_concat(int level, const dsc *first, ...);
// True when a line at level would be written (to skip composing debug and trace lines).
bool log_enabled(int level);
// Sets LoggingLevel (1..5) and LogRetentionDays (0..3650) as validated.
void log_configure(u32 logging_level, u32 retention_days);
// Writes an event to the system's own log: level 0 information, 1 warning, 2 error;
// higher levels are ignored. Failures are ignored.
void event_report(int level, const dsc *text);
