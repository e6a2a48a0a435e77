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
// The reader, the writer and the two questions the configuration asks (where the file is,
// where LibreOffice is) are declared by the core's common/sys_conf.h. Read by the
// configuration (common/config) at every start; written by the setup commands.
#pragma once

#include "common/dsc.h"
#include "common/sys_conf.h"
#include "common/types.h"

constexpr const char *SYSCFG_DEFAULT_FILE = "/etc/dovrel/dovrel.conf";
constexpr const char *SYSCFG_ENV = "DOVREL_CONF";
constexpr const char *SYSCFG_DATA_DIR = "/var/lib/dovrel";
constexpr u64 SYSCFG_FILE_MAX = 1048576; // bytes: a larger file is refused
constexpr u32 SYSCFG_FILE_MODE = 0640;

// syscfg_save on Linux: a temporary file in the same folder, fsync, rename, fsync of the
// folder; mode SYSCFG_FILE_MODE, owner root and group dovrel when run as root and the
// group exists. syscfg_libreoffice_dir: the first of /usr/lib/libreoffice/program and
// /opt/libreoffice*/program (newest version first) that holds libmergedlo.so or
// libsofficeapp.so. syscfg_default_data_dir: SYSCFG_DATA_DIR.
