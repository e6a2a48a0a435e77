// What the worker's portable code needs from the platform: its clock, its end, whole
// files, the library loader and the machine's fonts. The conversion, the report and the
// entry point reach the system only through these functions, so a worker for another
// platform replaces one file (src/worker/wsys_linux.cpp on Linux) and keeps the rest.
//
// Paths are the worker's arguments and the names made from them, NUL-terminated. Every
// function is safe from any thread unless it says otherwise; none of them allocates from
// the runtime's zones.
#pragma once

#include <cstddef>

#include "common/types.h"

// Nanoseconds of a clock that never goes back (not the time of day).
u64 wsys_now_ns();
// Sleeps the calling thread for at least ns nanoseconds on a high-resolution timer (the edit
// engine's settle wait steps in 2 ms).
void wsys_sleep_ns(u64 ns);
// Ends the process at once with the exit code: no destructors, no atexit handlers, no
// unloading of libraries whose threads may still run.
[[noreturn]] void wsys_exit(int code);

// True when something exists under the path.
bool wsys_exists(const char *path);
// True when the folder holds at least one entry that is not a directory.
bool wsys_dir_has_files(const char *dir);
// Writes a whole file readable by the worker's user alone, replacing it; false when it
// could not be written.
bool wsys_write_file(const char *path, const char *bytes, size_t len);

// Loads a shared library by its full path, resolving every symbol now and keeping them
// out of the worker's namespace; null when it fails, with *error = the loader's words
// (valid until this thread's next library call).
void *wsys_library_open(const char *path, const char **error);
// The address of a symbol of a loaded library; null when it has none.
void *wsys_library_symbol(void *library, const char *name);

// Makes the fonts in fonts_dir visible to this process alone, before LibreOffice starts:
// the platform's font machinery keeps whatever it needs for that under temp_dir. False
// when it could not be arranged (nothing is changed then).
bool wsys_fonts_add_private(const char *fonts_dir, const char *temp_dir);

// The font families the platform offers this process (its private fonts included), in no
// particular order and with repeats. The names live until wsys_font_families_free.
struct wsys_families {
    char **names;
    int count;
    void *owner;
};
// False, with an empty list, when the platform gives no list.
bool wsys_font_families(wsys_families *out);
void wsys_font_families_free(wsys_families *list);
