// A stand-in worker that meets a malformed descriptor: it installs the worker's report
// sink exactly as dovrelworker does, passes a descriptor of class 3 to a checked
// operation and so dies through the fatal report (SIGILL). Started by the tests in place
// of dovrelworker, with the same four arguments.
#include <unistd.h>

#include "common/dsc.h"
#include "worker/report.h"

namespace {
void sink(const dsc *line) {
    report_fatal_line(line->pointer, line->length);
}
} // namespace

int main(int argc, char **argv) {
    if (argc != 5)
        _exit(10);
    report_init(argv[2]);
    dsc_set_sink(sink);
    report_step("loading the document", "document loaded", true);
    report_add("an entry the fatal report replaces", nullptr, 0);
    static char bytes[] = "abc";
    dsc bad = {3, DSC_DTYPE_T, 3, bytes};
    return int(dsc_last_index(&bad, 'a'));
}
