// The hang watchdog: a thread that looks at the worker's running step every second and,
// when a watched step takes long, adds to profile.err where the worker's threads are (the
// stacks of the worker's thread, of LibreOffice's main loop and of the others, named by
// module and exported function). Started first thing by the entry point; everything is
// read from the worker's own process.
#pragma once

#include <cstddef>

#include "worker/report.h"

// Starts the watchdog thread (once). Reads the test seams below from the environment.
void hang_start();

// The id of the thread whose name (/proc/self/task/<id>/comm) is name, 0 when there is
// none; loop_setup finds LibreOffice's main loop with it.
int hang_find_thread(const char *name);

// Most frames a stack sample keeps.
constexpr int HANG_FRAMES_MAX = 32;

// Text that only grows; what does not fit is left out.
using hang_text = report_text;

// Appends the naming of count frames, innermost first, to out: full naming (module,
// "!" export "+0x" offset, else "+0x" offset from the module's base, joined by " < ";
// from the 23rd frame on modules only) or brief naming (modules only, a module equal to
// the one before not repeated, at most 8, then " < ..."). No frames: "(not readable)".
// The first frame is the exact address a thread was interrupted at; the others are
// return addresses.
void hang_name_frames(hang_text &out, void *const *frames, int count, bool full);

// Test seam: true when DOVREL_TEST_WORKER_HANG=load asks that the document's load block
// for good inside LibreOffice.
bool hang_test_load();
// Test seam: the office callback the load blocks in (registered by loop_call for
// hang_test_load); it never returns.
void hang_test_callback(int type, const char *payload, void *data);
