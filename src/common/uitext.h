// The texts the service shows to users: the built-in English catalog of numbered, named,
// keyed texts (code calls them by the names of ui_text_id, never by number), the
// translations read from lang/<tag>/dovrelui.mo beside the program, the choice of a
// request's language from "Accept-Language", and the writers that put texts into pages
// (HTML-escaped or raw for ".html" keys), plain strings, templates and JSON.
//
// catalog_load runs once at application start (app_start) and catalog_unload at stop;
// everything else is read without locks by the request threads in between.
#pragma once

#include "common/buf.h"
#include "common/dsc.h"
#include "common/types.h"

constexpr u32 UI_LANGUAGE_COUNT = 43; // slot 0 is the built-in English
constexpr u32 UI_PICK_VALUES = 16;    // "Accept-Language" values looked at

// The catalog's texts by name: UI_PAGE_NOT_FOUND_TITLE is the text with the key
// "page.not_found.title" (uitext_catalog.inc).
enum ui_text_id : u32 {
#define UITEXT(num, name, key, text) name = num,
#include "common/uitext_catalog.inc"
#undef UITEXT
};

// The catalog's numbers in its order; they must run 0, 1, 2 ... without a gap, so that
// UI_TEXT_COUNT, counted from the catalog, bounds every number.
constexpr u32 ui_text_numbers[] = {
#define UITEXT(num, name, key, text) num,
#include "common/uitext_catalog.inc"
#undef UITEXT
};
constexpr u32 UI_TEXT_COUNT = sizeof ui_text_numbers / sizeof ui_text_numbers[0];
constexpr bool ui_text_numbers_in_order() {
    for (u32 i = 0; i < UI_TEXT_COUNT; i++)
        if (ui_text_numbers[i] != i)
            return false;
    return true;
}
static_assert(ui_text_numbers_in_order(), "uitext_catalog.inc: the numbers must run 0, 1, 2 ...");

// Loads every lang/<tag>/dovrelui.mo found in dir (the program's directory when dir is
// empty) and writes the report line ("languages: en-US ...") into report, a dynamic
// string. Never fails: a missing or refused catalog leaves its slot in English.
void catalog_load(dsc *report, const dsc *dir = nullptr);
// Checks one .mo file's bytes and, when they are a catalog of these texts, makes them
// slot slot_number's translation (1..UI_LANGUAGE_COUNT-1): the slot keeps data, a malloc'd
// block, until catalog_unload. Returns the number of texts left out, or -1 when the file
// is refused (data stays the caller's). catalog_load reads each file with it.
i32 catalog_apply_mo(i32 slot_number, char *data, u64 size);
// Marks every slot but 0 unavailable and frees the translations.
void catalog_unload();

// The slot for up to UI_PICK_VALUES header values (values[0..count-1]); 0 when nothing
// matches.
i32 language_pick(const dsc *values, u32 count);
// The slot's tag for a page's "lang" attribute ("en-US" for an unavailable slot).
dsc language_tag(i32 slot);
bool language_rtl(i32 slot);
bool language_available(i32 slot);

// The text of number in the slot (English when the slot is unavailable; empty above 275).
dsc ui_text(i32 slot, u32 number);
// Appends the text with {1}..{3} filled by the arguments (null = empty) and {4}..{9}
// dropped: the text's own parts raw for ".html" keys and HTML-escaped otherwise, the
// arguments always escaped. False when the buffer failed.
bool ui_text_html(buf *out, i32 slot, u32 number, const dsc *a1 = nullptr, const dsc *a2 = nullptr,
                  const dsc *a3 = nullptr);
// The same into a dynamic string, nothing escaped. Returns the condition value of the
// string operation.
u32 ui_text_plain(dsc *out, i32 slot, u32 number, const dsc *a1 = nullptr, const dsc *a2 = nullptr,
                  const dsc *a3 = nullptr);
// Copies the template to out, replacing "{{key}}" and "{{key|argument}}" with the key's
// text as ui_text_html writes it (the argument standing for {1}).
bool ui_fill_template(buf *out, i32 slot, const dsc64 *tmpl);
// Writes {"key":"text",...} for every entry 1..275 whose key starts with prefix.
bool ui_texts_json(buf *out, i32 slot, const dsc *prefix);
// The number of key, or -1.
i32 ui_key_number(const dsc *key);
// The key of number ("" above 275).
dsc ui_key(u32 number);
