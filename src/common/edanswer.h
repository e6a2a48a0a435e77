// The JSON the editor pages get from an edit worker's answers: the events body (changed
// areas, document size, view state, and when the view's state is newer than the page's the
// cursor, selection, command states and a workbook's cell and sheets), the font and style
// lists, and the page rectangles. Pure functions of a decoded answer: no lock, no worker,
// no session. The editing requests (events, input, paste, lists, pages) call them with the
// answer they received and wrap the result in the rest of their answer.
//
// An answer is judged before a byte is written: a worker that breaks a limit (too many
// areas, rectangles, states or sheets, a state index without a name, a current sheet that
// does not exist, a text longer than its field may be) gives no body at all, and the
// caller's buffer keeps exactly what it held before the call. The decoder of the frames
// already refuses most of these; the checks here stand on their own so that an answer
// built in memory (a test, a future encoder) cannot write past the fixed arrays of
// wf_events_ans or into the page.
//
// Texts go out through text_js inside double quotes, cut to their field's limit (a state
// value longer than 120 bytes ends in "..."), with control characters, line and paragraph
// separators and invalid UTF-8 replaced. Rectangles' negative coordinates are written as
// 0; the document size, the view state number and the current sheet as the unsigned
// numbers the worker sent.
#pragma once

#include "common/buf.h"
#include "common/types.h"
#include "common/wframe.h"

constexpr u32 EDANSWER_AREAS_MAX = 4096;      // changed areas in one events answer
constexpr u32 EDANSWER_WHOLE = WF_COORD_MAX;  // a workbook's whole extent, and the page clamp
constexpr u32 EDANSWER_NAMES_MAX = 600;       // names written per list (fonts, styles)
constexpr u32 EDANSWER_NAME_MAX = 100;        // bytes of one listed name before "..."
constexpr u32 EDANSWER_STATE_VALUE_CUT = 120; // bytes of a state value before "..."

// What the events body needs besides the decoded answer.
struct edanswer_events_in {
    bool workbook;      // the document is a workbook (cell cursor members)
    bool whole_if_none; // the request changed the document: no area means all changed
};
struct edanswer_events_out {
    bool has_areas;     // the body lists at least one changed area (after whole_if_none)
    bool whole_written; // whole_if_none applied (the caller logs it once per document)
};

// Appends the events body (from ""inval":[" to the last member, no braces) for the
// decoded answer a; false, with out->content rolled back to its length before the call,
// when the answer breaks a limit (more than 4096 areas, 128 selection rectangles, 35
// states or a state index above 34, an address above 64 bytes, content above 8192, more
// than 256 sheets, a current sheet at or beyond the count or above 0 with no sheets, a
// sheet name above 100 bytes) or the buffer failed. The cell members are written for a
// workbook whose answer carries the cell facts; the facts are checked whatever the kind.
// res may be null; on false it says no area and nothing written.
bool edanswer_events(buf *out, const wf_events_ans *a, const edanswer_events_in *in,
                     edanswer_events_out *res);
// Decodes an events payload and appends its body: false when it does not decode or breaks a limit.
bool edanswer_events_payload(buf *out, const void *payload, u64 length,
                             const edanswer_events_in *in, edanswer_events_out *res);
// The whole `lists` answer {"fonts":[...],"styles":[...]}: each string split at line
// feeds, empty names dropped, each name cut at 100 bytes, at most 600 names per list (the
// rest dropped). False, rolled back, when the buffer failed.
bool edanswer_lists(buf *out, const wf_lists_ans *a);
// The whole `pages` answer {"p":[...]}: x, y, width, height of each page, each number
// written as at most 1073741823; false, rolled back, when the count is above 10000 or the
// buffer failed.
bool edanswer_pages(buf *out, const wf_pages_ans *a);
