// The editor pages' JSON from edit worker answers (see edanswer.h). Every function judges
// its answer first, then writes with buffer appends whose failure sticks, and tests the
// buffer once at the end; a refusal or a failed buffer puts the content back to where
// the call found it, so a caller can always go on with the rest of its answer.
#include "common/edanswer.h"

#include <cstring>

#include "common/cond.h"
#include "common/dsc.h"
#include "common/json.h"
#include "common/str.h"
#include "common/text.h"

namespace {

// Ends a writing function: on a refusal or a failed buffer the content goes back to
// `start` (appends only ever lengthen it, so the bytes below are untouched).
bool finish(buf *out, u64 start, bool ok) {
    if (ok && !out->failed)
        return true;
    if (out->content.length > start)
        out->content.length = start;
    return false;
}

void add_coord(buf *out, i32 v) {
    buf_add_number(out, v < 0 ? 0 : u64(v));
}

// x,y,width,height with negative values as 0.
void add_rect(buf *out, const wf_rect *r) {
    add_coord(out, r->x);
    buf_add(out, DSC(","));
    add_coord(out, r->y);
    buf_add(out, DSC(","));
    add_coord(out, r->width);
    buf_add(out, DSC(","));
    add_coord(out, r->height);
}

// shown (1 or 0) and the rectangle: the cursor and the cell cursor.
void add_cursor(buf *out, u8 shown, const wf_rect *r) {
    buf_add(out, shown ? DSC("1,") : DSC("0,"));
    add_rect(out, r);
}

// A view of at most 65535 bytes of s: enough for text_js at any limit used here, which
// only looks at the bytes up to its limit and one beyond.
dsc view_of(const dsc64 *s) {
    dsc d;
    dsc_of64(&d, s, 0, s->length < DSC_MAX_LENGTH ? s->length : DSC_MAX_LENGTH);
    return d;
}

// A JSON string of s cut at max bytes.
void add_js(buf *out, const dsc64 *s, u64 max) {
    const dsc d = view_of(s);
    json_buf_string(out, &d, max);
}

// Whether text_clip would change s (a control character, a separator, invalid UTF-8):
// such content cannot be edited in the formula bar as it stands. *ok false when the
// string could not be made.
bool clip_changes(const dsc64 *s, bool *ok) {
    const dsc d = view_of(s);
    dsc clipped;
    dsc_init(&clipped);
    *ok = cond_ok(text_clip(&clipped, &d, WF_CONTENT_MAX));
    bool changed = !*ok || clipped.length != d.length ||
                   (d.length && memcmp(clipped.pointer, d.pointer, d.length) != 0);
    str_free(&clipped);
    return changed;
}

// The limits of an answer, before anything is written: every count is checked before the
// array it counts is looked at.
bool events_ok(const wf_events_ans *a) {
    if (a->area_count > EDANSWER_AREAS_MAX)
        return false;
    if (!a->state_changed)
        return true;
    if (a->sel_count > WF_SEL_MAX || a->state_count > WF_STATE_COUNT)
        return false;
    for (u32 i = 0; i < a->state_count; i++) {
        if (a->states[i].index >= WF_STATE_COUNT)
            return false;
    }
    if (!a->has_cell)
        return true;
    if (a->address.length > WF_ADDRESS_MAX || a->content.length > WF_CONTENT_MAX ||
        a->sheet_count > WF_SHEETS_MAX)
        return false;
    if (a->sheet_count == 0 ? a->sheet > 0 : a->sheet >= a->sheet_count)
        return false;
    for (u32 i = 0; i < a->sheet_count; i++) {
        if (a->sheets[i].name.length > WF_SHEET_NAME_MAX)
            return false;
    }
    return true;
}

void add_areas(buf *out, const wf_events_ans *a, const edanswer_events_in *in, bool *whole) {
    *whole = a->area_count == 0 && in->whole_if_none;
    if (*whole) {
        buf_add(out, DSC("0,0,"));
        buf_add_number(out, in->workbook ? EDANSWER_WHOLE : a->doc_width);
        buf_add(out, DSC(","));
        buf_add_number(out, in->workbook ? EDANSWER_WHOLE : a->doc_height);
        return;
    }
    for (u32 i = 0; i < a->area_count && !out->failed; i++) {
        if (i)
            buf_add(out, DSC(","));
        const wf_rect r = wf_events_area(a, i);
        add_rect(out, &r);
    }
}

// The members that follow when the view's state is newer than the page's.
void add_view_state(buf *out, const wf_events_ans *a) {
    buf_add(out, DSC(",\"cur\":["));
    add_cursor(out, a->cursor_shown, &a->cursor);
    buf_add(out, DSC("],\"sel\":["));
    for (u32 i = 0; i < a->sel_count; i++) {
        if (i)
            buf_add(out, DSC(","));
        add_rect(out, &a->sel[i]);
    }
    buf_add(out, DSC("],\"st\":{"));
    for (u32 i = 0; i < a->state_count && !out->failed; i++) {
        buf_add(out, i ? DSC(",\"") : DSC("\""));
        buf_add(out, wf_state_name(a->states[i].index));
        buf_add(out, DSC("\":"));
        add_js(out, &a->states[i].value, EDANSWER_STATE_VALUE_CUT);
    }
    buf_add(out, DSC("}"));
}

// A workbook's cell cursor, address, content and its sheets.
bool add_cell(buf *out, const wf_events_ans *a) {
    bool made = true;
    const bool read_only = a->content_cut || clip_changes(&a->content, &made);
    buf_add(out, DSC(",\"cell\":["));
    add_cursor(out, a->cell_shown, &a->cell);
    buf_add(out, DSC("],\"addr\":"));
    add_js(out, &a->address, WF_ADDRESS_MAX);
    buf_add(out, DSC(",\"fx\":"));
    add_js(out, &a->content, WF_CONTENT_MAX);
    buf_add(out, DSC(",\"fxro\":"));
    json_buf_bool(out, read_only);
    buf_add(out, DSC(",\"part\":"));
    buf_add_number(out, a->sheet);
    buf_add(out, DSC(",\"sheets\":["));
    for (u32 i = 0; i < a->sheet_count && !out->failed; i++) {
        buf_add(out, i ? DSC(",[") : DSC("["));
        add_js(out, &a->sheets[i].name, WF_SHEET_NAME_MAX);
        buf_add(out, a->sheets[i].hidden ? DSC(",1]") : DSC(",0]"));
    }
    buf_add(out, DSC("]"));
    return made;
}

// The names of a line-feed separated list as JSON strings, empty ones dropped, at most
// EDANSWER_NAMES_MAX of them.
void add_names(buf *out, const dsc64 *list) {
    u32 written = 0;
    u64 at = 0;
    while (at < list->length && written < EDANSWER_NAMES_MAX && !out->failed) {
        u64 end = at;
        while (end < list->length && list->pointer[end] != '\n')
            end++;
        if (end > at) {
            dsc64 name;
            dsc64_sub(&name, list, at, end - at);
            if (written++)
                buf_add(out, DSC(","));
            add_js(out, &name, EDANSWER_NAME_MAX);
        }
        at = end + 1;
    }
}

} // namespace

bool edanswer_events(buf *out, const wf_events_ans *a, const edanswer_events_in *in,
                     edanswer_events_out *res) {
    const u64 start = out->content.length;
    edanswer_events_out r = {false, false};
    if (res)
        *res = r;
    if (!events_ok(a))
        return finish(out, start, false);
    buf_add(out, DSC("\"inval\":["));
    add_areas(out, a, in, &r.whole_written);
    r.has_areas = a->area_count > 0 || r.whole_written;
    buf_add(out, DSC("],\"doc\":["));
    buf_add_number(out, a->doc_width);
    buf_add(out, DSC(","));
    buf_add_number(out, a->doc_height);
    buf_add(out, DSC("],\"vs\":"));
    buf_add_number(out, a->state);
    bool made = true;
    if (a->state_changed) {
        add_view_state(out, a);
        if (in->workbook && a->has_cell)
            made = add_cell(out, a);
    }
    if (!finish(out, start, made))
        return false;
    if (res)
        *res = r;
    return true;
}

bool edanswer_events_payload(buf *out, const void *payload, u64 length,
                             const edanswer_events_in *in, edanswer_events_out *res) {
    if (res)
        *res = {false, false};
    wf_events_ans a = {};
    if (!wf_dec_events_ans(payload, length, &a))
        return false;
    return edanswer_events(out, &a, in, res);
}

bool edanswer_lists(buf *out, const wf_lists_ans *a) {
    const u64 start = out->content.length;
    buf_add(out, DSC("{\"fonts\":["));
    add_names(out, &a->fonts);
    buf_add(out, DSC("],\"styles\":["));
    add_names(out, &a->styles);
    buf_add(out, DSC("]}"));
    return finish(out, start, true);
}

bool edanswer_pages(buf *out, const wf_pages_ans *a) {
    const u64 start = out->content.length;
    if (a->count > WF_PAGES_MAX)
        return finish(out, start, false);
    buf_add(out, DSC("{\"p\":["));
    for (u32 i = 0; i < a->count && !out->failed; i++) {
        const wf_box b = wf_pages_box(a, i);
        const u32 v[4] = {b.x, b.y, b.width, b.height};
        for (u32 k = 0; k < 4; k++) {
            if (i || k)
                buf_add(out, DSC(","));
            buf_add_number(out, v[k] < EDANSWER_WHOLE ? v[k] : EDANSWER_WHOLE);
        }
    }
    buf_add(out, DSC("]}"));
    return finish(out, start, true);
}
