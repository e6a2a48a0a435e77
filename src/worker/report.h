// The worker's report: the failure entries it collects, the narration of its steps and
// the files it writes beside its profile (profile.err and the other report files).
// Used by every mode of dovrelworker; the entry point installs it first.
#pragma once

#include <cstddef>

#include "common/types.h"

// Longest path a report file name may have (profile argument plus suffix).
constexpr size_t REPORT_PATH_MAX = 65535 + 16;
// A detail of an entry is cut to this many bytes (at a character boundary).
constexpr size_t REPORT_DETAIL_MAX = 600;

// Names the report files after the profile argument and notes the start time.
void report_init(const char *profile);
// The name of a report file: the profile argument followed by the suffix (".fonts", ...).
// The text lives until the next call with the same buffer.
const char *report_file(char *out, size_t cap, const char *suffix);
// Milliseconds since report_init.
u64 report_ms();
// A new step begins: the running step (if any) joins the history with its duration, and
// profile.err is rewritten with the narration.
void report_step(const char *running, const char *done, bool watched);
// The step state the hang watchdog looks at every second.
struct report_watch {
    unsigned step_no; // counts the steps; changes with every report_step
    u64 begun;        // report_ms at the step's start
    bool watched;     // a step runs and the watchdog reports on it
};
report_watch report_look();
// Longest stacks text of a hang report that is kept.
constexpr size_t REPORT_STACKS_MAX = 8192;
// Adds the stacks part of a hang report to step step_no (nothing when another step runs
// now, or when the entries or a fatal report replaced the narration: false): "after <seconds> s in
// this step: " and the stacks, or "both threads where they were" when a later report finds the same
// stacks as the step's first (which keeps them), then "; " and the other threads' text when not
// empty. The narration is rewritten.
bool report_hang_stacks(unsigned step_no, unsigned seconds, const char *stacks, size_t stacks_len,
                        const char *others, size_t others_len);
// Adds another part of a hang report to step step_no, as report_hang_stacks does.
bool report_hang_part(unsigned step_no, const char *text);
// Adds a failure entry: the text, and when detail_len > 0 ": " and the detail (line
// breaks become blanks, cut to REPORT_DETAIL_MAX bytes).
void report_add(const char *text, const char *detail, size_t detail_len);
// True when at least one failure entry was added.
bool report_has_entries();
// Replaces profile.err by the failure entries when there are any.
void report_finish();
// Receives one line of a fatal report (the runtime's sink): the first line replaces the
// entries, later ones are appended with "; ", and the file is rewritten after each.
void report_fatal_line(const char *line, size_t len);
// Writes a whole file, replacing it; false when it could not be written.
bool report_write_file(const char *path, const char *bytes, size_t len);
// Length of the longest prefix of at most max bytes that does not end inside a UTF-8
// sequence.
size_t report_utf8_cut(const char *p, size_t len, size_t max);

// A fixed text that only grows; what does not fit is left out (cut at a character's
// boundary). Used for the report's own texts and the hang reports.
struct report_text {
    char *p;
    size_t cap;
    size_t len;
};
void report_put(report_text &t, const char *s, size_t n);
void report_puts(report_text &t, const char *s);
// v in the base (2..16), lower-case digits.
void report_number(report_text &t, u64 v, unsigned base);
