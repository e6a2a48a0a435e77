// What LibreOffice tells the edit engine through its callbacks, and the events answer the
// service asks for with WF_EVENTS.
//
// The callback handler runs on LibreOffice's thread. It takes the engine lock, counts the
// callback, and stores what the callback said into the slot it was registered for: the
// text cursor, the selection, a command state, the cell cursor with its address and
// formula text, the view's own document size; and, for every view including the first, the
// changed areas and the result of a ".uno:SaveAs". Each change a page can see raises the
// slot's state number, so the page asks for the view's details only when it changed.
//
// The changed-area list is one list for the document with a flag for "everything" (for a
// text, only the first view's reports go into it; see the callback): when
// more than 256 areas pile up, or LibreOffice reports a change without coordinates, the
// flag replaces them. An events answer of any view empties the list for all views: for a
// text every view shows the same pages, and a workbook's other views learn of their
// changes through the service's change count instead.
//
// Before it answers, WF_EVENTS may wait for LibreOffice to settle after input, so the
// answer carries the cursor and states that follow a key press: steps of 2 ms, ending at
// 12 ms of quiet after the first callback, at 60 ms when none came, at 250 ms at most.
#include <cstring>

#include "worker/engine_int.h"
#include "worker/report.h"
#include "worker/wsys.h"

namespace {

// Callback types the engine handles (LibreOfficeKit's numbers).
constexpr int CB_INVALIDATE_TILES = 0;
constexpr int CB_VISIBLE_CURSOR = 1;
constexpr int CB_TEXT_SELECTION = 2;
constexpr int CB_CURSOR_VISIBLE = 5;
constexpr int CB_STATE_CHANGED = 8;
constexpr int CB_DOCUMENT_SIZE = 13;
constexpr int CB_COMMAND_RESULT = 16;
constexpr int CB_CELL_CURSOR = 17;
constexpr int CB_CELL_FORMULA = 19;
constexpr int CB_CELL_ADDRESS = 34;

constexpr u64 SETTLE_STEP_NS = 2000000;
constexpr u64 SETTLE_MAX_MS = 250;
constexpr u64 SETTLE_QUIET_MS = 12;
constexpr u64 SETTLE_NONE_MS = 60;

int g_slot_data[ENGINE_SLOTS + 1]; // registration data: slot numbers, the last one for none
wf_events_ans g_answer;            // built under the lock, encoded at once

u64 now_ms() {
    return wsys_now_ns() / 1000000u;
}

// Up to max numbers separated by commas and blanks; a number that cannot be read is 0.
// Returns how many fields the text had.
u32 read_numbers(const char *p, i64 *out, u32 max) {
    u32 n = 0;
    while (*p != 0 && n < max) {
        while (*p == ' ' || *p == ',')
            p++;
        if (*p == 0)
            break;
        bool negative = *p == '-';
        if (negative)
            p++;
        i64 v = 0;
        while (*p >= '0' && *p <= '9') {
            if (v < 100000000000)
                v = v * 10 + (*p - '0');
            p++;
        }
        while (*p != 0 && *p != ',' && *p != ';')
            p++; // whatever follows the digits of a field is not read
        out[n++] = negative ? -v : v;
        if (*p == ';')
            break;
    }
    return n;
}

i32 clamp32(i64 v) {
    if (v > 0x7FFFFFFF)
        return 0x7FFFFFFF;
    if (v < -0x7FFFFFFF)
        return -0x7FFFFFFF;
    return i32(v);
}

wf_rect rect_of(const char *payload) {
    i64 v[4] = {0, 0, 0, 0};
    read_numbers(payload, v, 4);
    return wf_rect{clamp32(v[0]), clamp32(v[1]), clamp32(v[2]), clamp32(v[3])};
}

// The rectangle of a cursor payload: plain numbers, or JSON with a "rectangle" member.
wf_rect cursor_rect(const char *payload) {
    if (payload[0] == '{') {
        const char *r = std::strstr(payload, "\"rectangle\"");
        if (r == nullptr)
            return wf_rect{0, 0, 0, 0};
        r += 11;
        while (*r == ' ' || *r == ':' || *r == '"')
            r++;
        return rect_of(r);
    }
    return rect_of(payload);
}

void add_area(edit_engine &e, int slot, const char *payload) {
    if (e.everything)
        return;
    if (payload == nullptr || payload[0] == 0 || payload[0] == 'E' ||
        e.area_count >= ENGINE_AREAS_MAX) {
        e.everything = true;
        e.area_count = 0;
        return;
    }
    e.areas[e.area_count].rect = rect_of(payload);
    e.areas[e.area_count].slot = slot;
    e.area_count++;
}

void set_state(engine_slot &s, const char *payload) {
    if (std::strncmp(payload, ".uno:", 5) != 0)
        return;
    const char *name = payload + 5;
    const char *eq = std::strchr(name, '=');
    if (eq == nullptr)
        return;
    dsc64 d;
    dsc64_make(&d, name, u64(eq - name));
    int index = wf_state_index(&d);
    if (index < 0)
        return;
    const char *value = eq + 1;
    size_t n = report_utf8_cut(value, std::strlen(value), WF_STATE_VALUE_MAX);
    std::memcpy(s.state_value[index], value, n);
    s.state_len[index] = u8(n);
    s.state_present[index] = true;
}

void command_result(edit_engine &e, const char *payload) {
    if (std::strstr(payload, "\".uno:SaveAs\"") == nullptr)
        return;
    const char *p = std::strstr(payload, "\"success\"");
    bool ok = true;
    if (p != nullptr) {
        p += 9;
        while (*p == ' ' || *p == ':' || *p == '"')
            p++;
        ok = std::strncmp(p, "false", 5) != 0;
    }
    e.save_result = ok;
    e.save_answered = true;
}

u64 hash_bytes(u64 h, const void *p, size_t n) {
    const u8 *b = static_cast<const u8 *>(p);
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 1099511628211ull;
    }
    return h;
}

u64 sheets_hash(const loop_parts &s) {
    u64 h = 14695981039346656037ull;
    h = hash_bytes(h, &s.current, sizeof s.current);
    h = hash_bytes(h, &s.count, sizeof s.count);
    for (int i = 0; i < s.count; i++) {
        u8 hidden = s.hidden[i] ? 1 : 0;
        u32 len = u32(std::strlen(s.names[i]));
        h = hash_bytes(h, &hidden, 1);
        h = hash_bytes(h, &len, sizeof len);
        h = hash_bytes(h, s.names[i], len);
    }
    return h;
}

void settle(u32 settle_ms) {
    edit_engine &e = g_engine;
    u64 mark;
    {
        std::lock_guard<std::mutex> g(e.lock);
        if (settle_ms == 0 || !e.input_pending)
            return;
        e.input_pending = false;
        mark = e.input_mark;
    }
    u64 limit = settle_ms < SETTLE_MAX_MS ? settle_ms : SETTLE_MAX_MS;
    u64 start = now_ms(), last_change = start;
    u64 seen = e.callbacks.load();
    for (;;) {
        wsys_sleep_ns(SETTLE_STEP_NS);
        u64 now = now_ms();
        u64 count = e.callbacks.load();
        if (count != seen) {
            seen = count;
            last_change = now;
        }
        if (now - start >= limit)
            return;
        if (count != mark && now - last_change >= SETTLE_QUIET_MS)
            return;
        if (count == mark && now - start >= SETTLE_NONE_MS)
            return;
    }
}

dsc64 view_of(const char *p, u64 n) {
    dsc64 d;
    dsc64_make(&d, p, n);
    return d;
}

} // namespace

edit_engine g_engine;

void *events_data(int slot) {
    int i = slot < 0 ? ENGINE_SLOTS : slot;
    g_slot_data[i] = slot;
    return &g_slot_data[i];
}

void events_reset_slot(void *data) {
    int slot = *static_cast<int *>(data);
    if (slot < 0 || slot >= ENGINE_SLOTS)
        return;
    std::lock_guard<std::mutex> g(g_engine.lock);
    engine_slot &s = g_engine.slots[slot];
    int id = s.view_id;
    std::memset(&s, 0, sizeof s);
    s.view_id = id;
    s.state_number = 1;
}

int events_find(int view) {
    edit_engine &e = g_engine;
    for (int i = 0; i < e.view_count; i++) {
        if (e.view_list[i] != view)
            continue;
        for (int s = 0; s < ENGINE_SLOTS; s++) {
            if (e.slots[s].view_id == view)
                return s;
        }
    }
    return -1;
}

void events_callback(int type, const char *payload, void *data) {
    switch (type) {
    case CB_INVALIDATE_TILES:
    case CB_VISIBLE_CURSOR:
    case CB_TEXT_SELECTION:
    case CB_CURSOR_VISIBLE:
    case CB_STATE_CHANGED:
    case CB_DOCUMENT_SIZE:
    case CB_COMMAND_RESULT:
    case CB_CELL_CURSOR:
    case CB_CELL_FORMULA:
    case CB_CELL_ADDRESS:
        break;
    default:
        return; // neither handled nor counted
    }
    edit_engine &e = g_engine;
    int slot = data != nullptr ? *static_cast<int *>(data) : ENGINE_NO_SLOT;
    if (payload == nullptr)
        payload = "";
    std::lock_guard<std::mutex> g(e.lock);
    e.callbacks.fetch_add(1);
    if (type == CB_INVALIDATE_TILES) {
        // In a text every view shows the same pages, and LibreOffice tells the first view
        // precisely what it repainted, while a view the input went to (after setView) is
        // often told "everything" for a typed key; so a text's areas come from the first
        // view alone. A change the first view missed still reaches the pages: the service
        // counts a change without areas as the whole document.
        if (e.kind != WF_DOC_TEXT || slot == ENGINE_NO_SLOT)
            add_area(e, slot, payload);
        return;
    }
    if (type == CB_COMMAND_RESULT) {
        command_result(e, payload);
        return;
    }
    engine_slot *s = (slot >= 0 && slot < ENGINE_SLOTS) ? &e.slots[slot] : nullptr;
    if (type == CB_DOCUMENT_SIZE) {
        i64 v[2] = {0, 0};
        read_numbers(payload, v, 2);
        if (v[0] >= 1 && v[1] >= 1) {
            e.doc_width = clamp32(v[0]);
            e.doc_height = clamp32(v[1]);
            if (s != nullptr) {
                s->view_width = e.doc_width;
                s->view_height = e.doc_height;
            }
        }
        return;
    }
    if (s == nullptr)
        return; // the first view feeds only the document-wide items
    switch (type) {
    case CB_VISIBLE_CURSOR:
        s->cursor = cursor_rect(payload);
        s->cursor_known = true;
        break;
    case CB_TEXT_SELECTION: {
        dsc64 d = view_of(payload, std::strlen(payload));
        s->sel_count = payload[0] == 0 ? 0 : wf_rects_parse(&d, s->sel, WF_SEL_MAX);
        break;
    }
    case CB_CURSOR_VISIBLE:
        s->cursor_hidden = payload[0] != 't';
        break;
    case CB_STATE_CHANGED:
        set_state(*s, payload);
        break;
    case CB_CELL_CURSOR:
        s->cell_known = true;
        s->cell_empty = payload[0] == 'E' || payload[0] == 0;
        s->cell = s->cell_empty ? wf_rect{0, 0, 0, 0} : rect_of(payload);
        break;
    case CB_CELL_FORMULA: {
        size_t len = std::strlen(payload);
        size_t n = report_utf8_cut(payload, len, WF_CONTENT_MAX);
        std::memcpy(s->fx, payload, n);
        s->fx_len = u32(n);
        s->fx_cut = n < len;
        break;
    }
    case CB_CELL_ADDRESS: {
        size_t n = report_utf8_cut(payload, std::strlen(payload), WF_ADDRESS_MAX);
        std::memcpy(s->addr, payload, n);
        s->addr_len = u32(n);
        break;
    }
    default:
        return;
    }
    s->state_number++;
}

void events_mark_input() {
    edit_engine &e = g_engine;
    std::lock_guard<std::mutex> g(e.lock);
    if (e.input_pending)
        return;
    e.input_mark = e.callbacks.load();
    e.input_pending = true;
}

void events_refresh_sheets(int view) {
    static loop_parts fresh;
    edit_engine &e = g_engine;
    loop_record r = {};
    r.op = LOOP_PARTS;
    r.office = e.office;
    r.document = e.doc;
    r.view = view;
    r.parts_info = &fresh;
    if (!loop_call(r))
        return;
    std::lock_guard<std::mutex> g(e.lock);
    std::memcpy(&e.sheets, &fresh, sizeof fresh);
}

bool events_answer(const wf_events_req *req, buf *out, const dsc **refusal) {
    edit_engine &e = g_engine;
    int view = int(req->view);
    {
        std::lock_guard<std::mutex> g(e.lock);
        if (req->view > 0x7FFFFFFF || events_find(view) < 0) {
            *refusal = DSC("unknown view");
            return false;
        }
    }
    settle(req->settle_ms);
    bool sheet = e.kind == WF_DOC_SHEET;
    if (sheet)
        events_refresh_sheets(view);
    if (e.kind == WF_DOC_TEXT) {
        loop_record r = {};
        r.op = LOOP_SIZE;
        r.office = e.office;
        r.document = e.doc;
        r.view = view;
        if (loop_call(r) && r.width > 0 && r.height > 0) {
            std::lock_guard<std::mutex> g(e.lock);
            if (r.width != e.doc_width || r.height != e.doc_height) {
                e.doc_width = r.width;
                e.doc_height = r.height;
                e.everything = true;
                e.area_count = 0;
            }
        }
    }

    std::lock_guard<std::mutex> g(e.lock);
    int slot = events_find(view);
    if (slot < 0) {
        *refusal = DSC("unknown view");
        return false;
    }
    engine_slot &s = e.slots[slot];
    if (sheet) {
        u64 h = sheets_hash(e.sheets);
        if (h != s.sheets_hash) {
            s.sheets_hash = h;
            s.state_number++;
        }
    }
    wf_events_ans &a = g_answer;
    std::memset(&a, 0, sizeof a);
    static wf_rect areas[ENGINE_AREAS_MAX];
    u32 n = 0;
    bool everything = e.everything;
    for (u32 i = 0; i < e.area_count && !everything; i++) {
        if (sheet && e.areas[i].slot != slot)
            continue;
        areas[n++] = e.areas[i].rect;
    }
    if (sheet && e.area_count > 0 && n == 0)
        everything = true;
    if (everything) {
        n = 1;
        areas[0] = sheet ? wf_rect{0, 0, i32(WF_COORD_MAX), i32(WF_COORD_MAX)}
                         : wf_rect{0, 0, e.doc_width, e.doc_height};
    }
    e.area_count = 0;
    e.everything = false;
    a.area_count = n;
    a.areas = areas;
    bool own = sheet && s.view_width > 0 && s.view_height > 0;
    a.doc_width = u32(own ? s.view_width : e.doc_width);
    a.doc_height = u32(own ? s.view_height : e.doc_height);
    a.state = s.state_number;
    a.state_changed = s.state_number != req->state;
    if (a.state_changed) {
        a.cursor_shown = s.cursor_known && !s.cursor_hidden;
        a.cursor = s.cursor;
        a.sel_count = s.sel_count;
        std::memcpy(a.sel, s.sel, sizeof(wf_rect) * s.sel_count);
        for (u32 i = 0; i < WF_STATE_COUNT; i++) {
            if (!s.state_present[i])
                continue;
            a.states[a.state_count].index = u8(i);
            a.states[a.state_count].value = view_of(s.state_value[i], s.state_len[i]);
            a.state_count++;
        }
        a.has_cell = sheet;
        if (sheet) {
            a.cell_shown = s.cell_known && !s.cell_empty;
            a.cell = s.cell;
            a.address = view_of(s.addr, s.addr_len);
            a.content = view_of(s.fx, s.fx_len);
            a.content_cut = s.fx_cut;
            a.sheet = u32(e.sheets.current < 0 ? 0 : e.sheets.current);
            a.sheet_count = u32(e.sheets.count);
            for (int i = 0; i < e.sheets.count; i++) {
                a.sheets[i].name = view_of(e.sheets.names[i], std::strlen(e.sheets.names[i]));
                a.sheets[i].hidden = e.sheets.hidden[i];
            }
        }
    }
    wf_enc_events_ans(out, &a);
    return !out->failed;
}
