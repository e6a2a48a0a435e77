// The configuration file on Linux: where it is, how its lines are read, and how a writer
// changes values and puts the file back atomically.
//
// The file holds one value a line: Name = "text" (inside the quotes \" and \\ escape) or
// Name = 123 / Name = 0x1bb (0..4294967295). Blank lines and lines starting with "#" are
// comments. Any other line, or a name given twice (names compare case-blind), refuses the
// whole file with its line number. The parsed document keeps every line, comments and
// values no part reads included, so a writer (install, proof-key rotation) changes only
// the lines it sets and writes the rest back as they were.
//
// The file is DOVREL_CONF when that is set, else /etc/dovrel/dovrel.conf; its folder is the
// configuration folder, which also holds keys/, certs/ and bindings.conf.
//
// Read by the configuration (common/config) at every start; written by the setup commands.
#pragma once

#include "common/dsc.h"
#include "common/types.h"

constexpr const char *SYSCFG_DEFAULT_FILE = "/etc/dovrel/dovrel.conf";
constexpr const char *SYSCFG_ENV = "DOVREL_CONF";
constexpr const char *SYSCFG_DATA_DIR = "/var/lib/dovrel";
constexpr u64 SYSCFG_FILE_MAX = 1048576; // bytes: a larger file is refused
constexpr u32 SYSCFG_FILE_MODE = 0640;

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
// Writes d to path atomically: a temporary file in the same folder, fsync, rename, fsync
// of the folder; mode 0640, owner root and group dovrel when run as root and the group
// exists. False with the reason (and the system error) in err.
bool syscfg_save(const syscfg_doc *d, const dsc *path, dsc *err);

// The configuration file's path and its folder (dynamic strings).
bool syscfg_path(dsc *file, dsc *dir);
// The default LibreOffice program directory: the first of /usr/lib/libreoffice/program
// and /opt/libreoffice*/program (newest version first) that holds libmergedlo.so or
// libsofficeapp.so. False (out empty) when there is none.
bool syscfg_libreoffice_dir(dsc *out);
