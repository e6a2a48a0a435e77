// The exit codes of dovrelworker. The worker ends with them and the service reads them
// (conversion jobs, the exit texts of the log), so both programs take them from here.
#pragma once

enum worker_exit_code : int {
    WORKER_EXIT_OK = 0,
    WORKER_EXIT_ARGS = 10,      // wrong arguments, or a set-up step (URL, string) failed
    WORKER_EXIT_LOAD = 11,      // LibreOffice's library could not be loaded
    WORKER_EXIT_HOOK = 12,      // the library has no libreofficekit_hook_2
    WORKER_EXIT_START = 13,     // libreofficekit_hook_2 returned no office (edit: no zone)
    WORKER_EXIT_DOCUMENT = 14,  // the document was not loaded
    WORKER_EXIT_EXPORT = 15,    // the PDF export failed
    WORKER_EXIT_OLD = 16,       // LibreOfficeKit lacks an operation the worker needs
    WORKER_EXIT_ONE_READ = 17,  // a OneNote input could not be read or opened
    WORKER_EXIT_ONE_WRITE = 18, // a OneNote output could not be written
};

#include "common/dsc.h"

// Appends to the dynamic out how a worker ended, for reasons and the log: "worker exit
// code " and the code, then ": " and the text for known codes; or, for a worker ended by
// a signal, "worker ended by signal " and its number, then ": " and the text for the
// signals that have one. Returns the condition value of the string operations.
u32 worker_exit_text(dsc *out, int code);
u32 worker_signal_text(dsc *out, int signal);
