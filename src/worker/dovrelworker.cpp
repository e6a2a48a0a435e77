// Program entry of dovrelworker, the short-lived process the service starts for one
// piece of work. It reports only through files beside its profile argument and through
// its exit code (wjob.h):
//
//     dovrelworker <lodir> <profile> <document> <pdf>        convert a document to PDF
//     dovrelworker <lodir> <profile> edit <document>         serve an edit session
//     dovrelworker - <profile> <section.one> <html>          render a OneNote section
//     dovrelworker - <profile> <index.onetoc2> <listing>     list a notebook's sections
//
// The mode is chosen by the third argument in that order: the word "edit" exactly, then
// the two OneNote endings in any case, else a conversion. The program ends with wsys_exit:
// it never unloads LibreOffice, whose threads may still run.
#include <cstring>

#include "common/dsc.h"
#include "common/text.h"
#include "common/wjob.h"
#include "worker/convert.h"
#include "worker/edit.h"
#include "worker/hang.h"
#include "worker/report.h"
#include "worker/wsys.h"

namespace {

constexpr int ARGUMENTS = 4;
constexpr size_t ARGUMENT_MAX = 65534;

// An argument is 1..ARGUMENT_MAX bytes of valid UTF-8 (it names a path LibreOffice opens).
bool usable_argument(const char *s) {
    size_t n = std::strlen(s);
    if (n == 0 || n > ARGUMENT_MAX)
        return false;
    dsc d = dsc_static(s, static_cast<u16>(n));
    return text_utf8_valid(&d);
}

bool ends_with_blind(const char *s, const char *tail) {
    size_t a = std::strlen(s), b = std::strlen(tail);
    if (a < b)
        return false;
    for (size_t i = 0; i < b; i++) {
        char c = s[a - b + i];
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
        if (c != tail[i])
            return false;
    }
    return true;
}

void report_sink(const dsc *line) {
    report_fatal_line(line->pointer, line->length);
}

[[noreturn]] void finish(int code) {
    report_finish();
    wsys_exit(code);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != ARGUMENTS + 1)
        wsys_exit(WORKER_EXIT_ARGS);
    for (int i = 1; i <= ARGUMENTS; i++) {
        if (!usable_argument(argv[i]))
            wsys_exit(WORKER_EXIT_ARGS);
    }
    const char *lodir = argv[1], *profile = argv[2], *third = argv[3], *fourth = argv[4];
    report_init(profile);
    dsc_set_sink(report_sink);
    hang_start();

    if (std::strcmp(third, "edit") == 0)
        finish(edit_run(lodir, profile, fourth));
    if (ends_with_blind(third, ".one")) {
        report_add("OneNote: the section could not be opened",
                   "this worker has no OneNote reader yet", 37);
        finish(WORKER_EXIT_ONE_READ);
    }
    if (ends_with_blind(third, ".onetoc2")) {
        report_add("OneNote: the notebook index could not be read",
                   "this worker has no OneNote reader yet", 37);
        finish(WORKER_EXIT_ONE_READ);
    }
    finish(convert_run(lodir, profile, third, fourth));
}
