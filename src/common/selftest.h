// The self-test: does LibreOffice convert documents inside this server's worker sandbox,
// which fonts do the workers get, and is the workers' network block in effect. The
// service's self-test thread (linux/service.cpp) calls selftest_round once right after
// the start and again at every request (SIGUSR1); a round logs its lines and replaces
// DataDir/logs/selftest.txt (and fonts.txt), which the status command shows.
//
// selftest_run is the conversion test alone: four small documents built into the program
// (an RTF text, a SYLK sheet, an xlsx workbook and a pptx presentation; the two zip
// packages are put together in code at first use) are converted in order with the
// configuration as it is. When one fails and some of the three sandbox restrictions are
// on, the failing document is tried again with them all off, then one at a time and two
// at a time, within a deadline, to name the restriction LibreOffice does not run under.
// Every try converts with a private copy of the configuration that differs only in the
// restriction switches and a shorter time limit.
//
// The platform's parts of a round (the system's font list, the network check, the wait
// before its second try) come in as a selftest_platform, so a test can give its own.
#pragma once

#include "common/config.h"
#include "common/dsc.h"
#include "common/sys_proc.h"
#include "common/types.h"

constexpr u32 SELFTEST_DOCUMENTS = 4;
constexpr u64 SELFTEST_DEADLINE_MS = 240000; // for the tries after the first one
constexpr u32 SELFTEST_TRY_TIMEOUT_SEC = 60; // ConversionTimeoutSec at most, for the tries
constexpr u64 SELFTEST_RETRY_MS = 30000;     // before the network check's second try
constexpr u32 SELFTEST_LINE_MAX = 8192;      // bytes of one line of selftest.txt
constexpr u32 SELFTEST_TRY_REASON_MAX = 300; // bytes of a try's reason in the report

// The restriction mask: one bit per sandbox setting, in this order.
constexpr u32 SELFTEST_RESTRICTED_SIDS = WORKER_SANDBOX_LANDLOCK;
constexpr u32 SELFTEST_MITIGATIONS = WORKER_SANDBOX_SECCOMP;
constexpr u32 SELFTEST_LOW_INTEGRITY = WORKER_SANDBOX_NAMESPACES;

// One built-in document: its name in the report, its file name in the job, its bytes
// (static, valid for the program's life). False when the index is out of range or the
// zip packages could not be made (no memory).
bool selftest_document(u32 index, const char **name, const char **file, dsc64 *bytes);

// The restrictions a configuration switches on.
u32 selftest_mask(const config *c);
// Appends the names of the mask's restrictions in bit order, joined by " + ".
void selftest_mask_names(u32 mask, dsc *out);

// What one conversion test gave. The strings are dynamic (selftest_outcome_init / _free).
struct selftest_outcome {
    bool passed;
    bool stopped;   // the service began to stop: nothing is to be reported
    dsc report;     // "self-test passed: ..." or "self-test FAILED: ..."
    dsc fonts_line; // "fonts: LibreOffice has ..."; empty when no font was named
};
void selftest_outcome_init(selftest_outcome *o);
void selftest_outcome_free(selftest_outcome *o);

// The conversion test (and fonts.txt from the first conversion's font lists). deadline_ms
// is the time the tries after the all-off try may start in (SELFTEST_DEADLINE_MS).
// Returns o->passed.
bool selftest_run(const config *c, u64 deadline_ms, selftest_outcome *o);

// The platform's side of a round.
struct selftest_platform {
    // The system fonts line into the dynamic out.
    void (*system_fonts_line)(dsc *out);
    // The network block: 1 in effect, 0 not in effect, -1 could not be checked; line (a
    // dynamic string) gets the text.
    int (*network_check)(const config *c, dsc *line);
    // Waits ms or until the service stops; true when it stops.
    bool (*wait_stop)(u64 ms);
    u64 retry_ms;    // SELFTEST_RETRY_MS
    u64 deadline_ms; // SELFTEST_DEADLINE_MS
};

// One round of the self-test thread: the font lines, the conversion test, the network
// check, the log lines and DataDir/logs/selftest.txt. Nothing is logged or written once
// the service stops during the round. Returns true when the round passed.
bool selftest_round(const config *c, const selftest_platform *p);
