// The font texts of a conversion: the missing-fonts notice LibreOffice sends, LibreOffice's
// own font names, and the list written to profile.fonts. Pure text work, so the rules
// can be tested without LibreOffice. Used by the conversion (convert.cpp).
#pragma once

#include <cstddef>

// The notice's payload as it is kept: the array of names without its brackets and the
// blanks around them; more than FONTLIST_PAYLOAD_MAX bytes are cut at the last entry
// boundary (a double quote followed by a comma) or else at a character boundary, and
// ", ..." follows. Returns the length written to out (cap must exceed
// FONTLIST_PAYLOAD_MAX + 5).
constexpr size_t FONTLIST_PAYLOAD_MAX = 1000;
size_t fontlist_payload(const char *notice, size_t len, char *out, size_t cap);

// LibreOffice's font names from the answer to ".uno:CharFontName": every string that is
// a key at nesting level 2, at most FONTLIST_NAME_MAX bytes, one per line ("\n"),
// stopping before the text would exceed cap bytes. Returns the length written.
constexpr size_t FONTLIST_NAME_MAX = 256;
constexpr size_t FONTLIST_TEXT_MAX = 32000;
size_t fontlist_names(const char *json, char *out, size_t cap);

// The text of profile.fonts from a kept payload. lo_names (lines, may be null) are the
// fonts LibreOffice has: a name among them is not missing, nor is a name that an alias of
// the list (From=To;...) maps to one of them; without lo_names no name is skipped for
// either reason. Duplicates are listed once. Returns the length written (cap bytes at
// most; a payload that is not a list of quoted names is copied unchanged).
size_t fontlist_missing(const char *payload, size_t len, const char *lo_names, size_t lo_len,
                        const char *aliases, size_t alias_len, char *out, size_t cap);
