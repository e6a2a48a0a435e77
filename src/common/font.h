// Font names and font files: the rules both programs share. The worker compares the
// names LibreOffice reports missing with LibreOffice's own and reads the alias list; the
// service reads the same alias list into the profile and decides which files of the
// fonts directory are fonts (fonts.cpp).
#pragma once

#include "common/dsc.h"
#include "common/types.h"

constexpr u32 FONT_ALIAS_NAME_MAX = 100; // bytes of one name of an alias
constexpr u32 FONT_ALIASES_MAX = 32;     // usable entries that count
constexpr u32 FONT_MAGIC_MIN = 4;        // bytes needed to recognise a font file

// Compares two font names ignoring ASCII case, blanks and hyphens; they are equal only
// when at least one other character was compared.
bool font_name_equal(const dsc *a, const dsc *b);

// The next usable entry of an alias list ("From=To" entries separated by ";", split at
// the first "=", blanks and tabs around each name ignored; both names 1..100 bytes of
// valid UTF-8 without bytes below 0x20 or 0x7F). position (bytes into the list) and count
// (usable entries so far) start at 0; from and to become static descriptors into the
// list. False at the end of the list or once FONT_ALIASES_MAX entries were returned.
bool font_alias_next(const dsc *list, u32 *position, u32 *count, dsc *from, dsc *to);

// True when the first bytes show a font file: 00 01 00 00 (TrueType), "OTTO" (CFF
// outlines), "ttcf" (a collection), "true" or "typ1". At least 4 bytes are needed.
bool font_file_magic(const u8 *bytes, u32 n);
// True when the name ends in ".ttf", ".otf" or ".ttc" (any case) and has 5 bytes or more.
bool font_named_like(const dsc *name);
