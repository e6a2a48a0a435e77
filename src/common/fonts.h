// The fonts a conversion worker is given: the font files of the fonts directory copied
// into the job's profile, and the alias list beside it. Called by the conversion jobs
// (job.cpp) for every worker; the self-test counts with fonts_scan.
#pragma once

#include "common/config.h"
#include "common/dsc.h"
#include "common/types.h"

constexpr u32 FONTS_FILES_MAX = 256;      // font files one worker is given
constexpr u64 FONTS_BYTES_MAX = 67108864; // 64 MiB in all
constexpr u32 FONTS_HEAD_BYTES = 16;      // bytes read to recognise a font file

struct fonts_scan_result {
    u32 files;     // font files taken (with a destination: copied)
    u64 bytes;     // their bytes
    bool left_out; // more font files were there than the limits allow
    u32 refused;   // files named like fonts and not taken (unreadable, link, no font)
};

// Walks the entries of from: font files are counted, and copied into to when it is given
// (to may be null), up to max_files and max_bytes.
void fonts_scan(const dsc *from, const dsc *to, u32 max_files, u64 max_bytes,
                fonts_scan_result *result);
// The fonts directory: FontsDir when set, else DataDir + "/fonts" (a dynamic string).
u32 fonts_dir(const config *cfg, dsc *out);
// Gives the worker of profile prof its fonts: prof + ".alias" with FontAliases when that
// is set, and the font files of the fonts directory in prof/user/fonts (created only when
// there is a font to copy).
void fonts_give(const config *cfg, const dsc *prof);

// The self-test's line about the fonts installed on the server for every user (the
// system's font list), into the dynamic out.
void fonts_system_line(dsc *out);
// The self-test's line about the fonts directory (the default one, DataDir/fonts, is made
// first) into the dynamic out: how many font files from where go to every worker, or that
// there are none, and how many files there are named like fonts and not taken.
void fonts_dir_line(const config *cfg, dsc *out);
// The self-test's line about FontAliases into the dynamic out; false (out unchanged)
// when FontAliases is not set.
bool fonts_alias_line(const config *cfg, dsc *out);
