// The configuration file as the core reads it: a document of lines, each a name and a
// quoted text or a number, or a comment kept as written; where the file is; and the
// defaults that depend on where the service is installed. The format, the file's place
// and its rights are the platform's (src/linux/syscfg.cpp).
//
// Read by the configuration (common/config) at every start; the platform's own writers
// (install, proof-key rotation) use the same document.
#pragma once

#include "common/dsc.h"
#include "common/types.h"

// One line of the file.
struct syscfg_line {
    u32 lineno;   // 1-based
    dsc raw;      // the line as written, without its line end
    dsc name;     // the value's name; empty for a comment or a blank line
    bool is_text; // a quoted text, else a number
    dsc text;     // the text with its escapes resolved
    u32 number;
};

struct syscfg_doc {
    syscfg_line *line;
    u32 count;
    u32 capacity;
};

void syscfg_init(syscfg_doc *d);
void syscfg_free(syscfg_doc *d);
// Parses a whole file's bytes into d (which is emptied first). False with err (a dynamic
// string) = "line " n ": " and why.
bool syscfg_parse(syscfg_doc *d, const dsc64 *bytes, dsc *err);
// Reads and parses the file at path. On failure err holds the reason: for a file that
// cannot be opened "cannot be opened" or, with *missing set, "missing", each with the
// system error; for a refused line "line " n ": " and why.
bool syscfg_load(syscfg_doc *d, const dsc *path, dsc *err, bool *missing);
// The line that sets name (case-blind), or null.
const syscfg_line *syscfg_find(const syscfg_doc *d, const dsc *name);
// Sets a value: its line is rewritten in place, or a new line is added at the end.
bool syscfg_set_text(syscfg_doc *d, const dsc *name, const dsc *value);
bool syscfg_set_number(syscfg_doc *d, const dsc *name, u32 value);
// Removes the value's line (true also when there was none).
bool syscfg_remove(syscfg_doc *d, const dsc *name);
// Writes d to path atomically (a reader sees the old file or the new one, never a part),
// readable by the service's group only. False with the reason (and the system error) in
// err.
bool syscfg_save(const syscfg_doc *d, const dsc *path, dsc *err);

// The configuration file's path and its folder (dynamic strings).
bool syscfg_path(dsc *file, dsc *dir);
// The default LibreOffice program directory: the first of the places the platform knows
// that holds LibreOffice's program library. False (out empty) when there is none.
bool syscfg_libreoffice_dir(dsc *out);
// The default data directory (DataDirectory when the configuration sets none).
const char *syscfg_default_data_dir();
