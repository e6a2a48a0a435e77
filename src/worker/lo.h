// Loading LibreOffice into the worker: the library from the program directory with the
// reasons it failed, the file URLs LibreOffice wants, the job's private fonts and the
// start of the office and the document's load. Used by the conversion and the edit session.
#pragma once

#include <cstddef>

#define LOK_USE_UNSTABLE_API
#include <LibreOfficeKit/LibreOfficeKit.h>

// Loads lodir/libmergedlo.so, then lodir/libsofficeapp.so (wsys_library_open); the
// first that loads is returned, null when neither does. The loader's texts are kept for
// lo_explain.
void *lo_load(const char *lodir);
// Adds the entry "LibreOffice library not loaded" with the loader's texts of both tries.
void lo_explain();
// out = the file URL of the path (every byte but A-Z a-z 0-9 - . / : _ ~ as %XX);
// false when it does not fit into cap bytes with its NUL.
bool lo_file_url(char *out, size_t cap, const char *path);
// Gives the fonts in profile/user/fonts to this process alone (wsys_fonts_add_private,
// with the worker's temp directory). Must run before LibreOffice starts. A missing or
// empty folder is no error and changes nothing.
void lo_add_fonts(const char *profile);
// Looks up libreofficekit_hook_2 in the library; null when it is missing.
typedef LibreOfficeKit *(lo_hook_fn)(const char *install_path, const char *profile_url);
lo_hook_fn *lo_hook(void *library);

// Appends the entry text with LibreOffice's error text and, when the office reports it,
// the entry "LibreOffice" with its version information.
void lo_add_error(LibreOfficeKit *office, const char *text);

// What the conversion and the edit session both do first, each step narrated in the
// report: loads the library from lodir, gives the job's fonts to the process, starts the
// office with the profile (profile_url is its file URL) and loads the document in_url.
// Returns 0 with the office and the document, or the worker's exit code for the step that
// failed, whose entries are then in the report.
int lo_open(const char *lodir, const char *profile, const char *profile_url, const char *in_url,
            LibreOfficeKit **office, LibreOfficeKitDocument **doc);

// True when a LibreOfficeKit class (office or document) is large enough to hold the
// function pointer at that member offset: its size field counts the bytes it offers.
#define LO_OFFERS(cls, type, member)                                                               \
    ((cls)->nSize >= offsetof(type, member) + sizeof(((type *)nullptr)->member))
