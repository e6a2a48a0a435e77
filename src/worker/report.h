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
