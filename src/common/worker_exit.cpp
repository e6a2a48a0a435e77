// The words for how a worker ended (see worker_exit.h): one table for exit codes and one
// for the signals a worker can die of on Linux, where the machine's crash codes become
// signals. Used by conversion jobs and by everything that logs a worker's end.
#include "common/worker_exit.h"

#include <signal.h>

#include "common/cond.h"
#include "common/str.h"

namespace {

// One row of either table: code holds an exit code in exit_words and a signal number in
// signal_words, so the two must stay separate tables.
struct exit_word {
    int code;
    const char *text;
};

// Shared by both tables, so an abort reads the same whether it arrives as exit code 3 or as
// SIGABRT.
constexpr const char *TEXT_ABORT = "LibreOffice gave up (abort), often for lack of memory";
constexpr const char *TEXT_FAIL_FAST = "it crashed (stack buffer overrun or fail-fast)";
constexpr const char *TEXT_LIMIT =
    "a limit of its job object was reached, usually CPU time (ConversionTimeoutSec)";

// The search stops at the first match, so a second row with the same code would never be used. A
// code without a row, such as 0, gets its number alone.
const exit_word exit_words[] = {
    {1,
     "ended without a reason of its own (stopped by the service, or by LibreOffice calling exit)"},
    {3, TEXT_ABORT},
    {WORKER_EXIT_ARGS, "it could not use its arguments"},
    {WORKER_EXIT_LOAD, "LibreOffice could not be loaded from LibreOfficeProgramDir"},
    {WORKER_EXIT_HOOK,
     "the library found there has no LibreOfficeKit entry point (libreofficekit_hook_2)"},
    {WORKER_EXIT_START, "LibreOffice did not start (LibreOfficeKit initialisation failed)"},
    {WORKER_EXIT_DOCUMENT, "LibreOffice could not load the document"},
    {WORKER_EXIT_EXPORT, "LibreOffice could not write the result"},
    {WORKER_EXIT_OLD,
     "this LibreOffice is too old - LibreOfficeKit lacks a function the worker uses"},
    {WORKER_EXIT_ONE_READ,
     "the OneNote section could not be read (by the server's own reader, not LibreOffice)"},
    {WORKER_EXIT_ONE_WRITE, "the pages of the OneNote section could not be written"},
    {127, "the worker program could not be started"},
};

const exit_word signal_words[] = {
    {SIGSEGV, "it crashed"},
    {SIGBUS, "it crashed"},
    {SIGABRT, TEXT_ABORT},
    {SIGILL, TEXT_FAIL_FAST},
    {SIGKILL, "it was ended: a memory limit, or the service"},
    {SIGXCPU, TEXT_LIMIT},
    {SIGSYS, "it made a system call its sandbox refuses (SandboxMitigations)"},
};

// N is deduced from the array passed, so tables of different lengths share this code without a
// count or an end marker.
template <size_t N>
u32 append_worded(dsc *out, const dsc *lead, int value, const exit_word (&words)[N]) {
    u32 st = str_append(out, lead);
    // The cast prints a negative value as its unsigned 32-bit form: -1 becomes 4294967295. The
    // table search below still compares the signed value.
    if (cond_ok(st))
        st = dsc_append_number(out, u64(u32(value)));
    for (const exit_word &w : words) {
        if (w.code != value || !cond_ok(st))
            continue;
        dsc text;
        dsc_cstr(&text, w.text);
        // out is also the first source, so the lead and number stay in front: 127 gives "worker
        // exit code 127: the worker program could not be started".
        st = str_concat(out, out, DSC(": "), &text, nullptr);
        break;
    }
    return st;
}

} // namespace

u32 worker_exit_text(dsc *out, int code) {
    return append_worded(out, DSC("worker exit code "), code, exit_words);
}

u32 worker_signal_text(dsc *out, int signal) {
    return append_worded(out, DSC("worker ended by signal "), signal, signal_words);
}
