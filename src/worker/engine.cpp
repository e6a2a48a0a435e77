// The edit engine's requests: views, tiles, input, commands with and without arguments,
// paste, selected text, page rectangles, font and style lists, workbook headers, saving.
// The frame loop (edit.cpp) hands each decoded-or-not request here; engine_request checks
// it with the frame unit's rules (wframe.h), calls LibreOffice through loop_call and writes
// the answer or the refusal text.
//
// A tile is painted, cleared and converted in one block that already holds the answer's
// two size fields in front of the pixels, so the frame is written from it without a copy.
// Texts and presentations get what is not a page made transparent (the page behind the
// canvas draws the gaps); LibreOffice's premultiplied BGRA becomes straight RGBA.
//
// Saving asks LibreOffice with ".uno:SaveAs" and the filter of the extension table and
// waits for its command result; a LibreOffice that never answers switches the engine to
// saving directly with the document's saveAs for the rest of the session.
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/str.h"
#include "common/vm.h"
#include "worker/engine_int.h"
#include "worker/fontlist.h"
#include "worker/report.h"
#include "worker/wsys.h"

namespace {

constexpr const char *INIT_PLAIN = "{}";
constexpr const char *INIT_READING =
    "{\".uno:SpellOnline\":{\"type\":\"boolean\",\"value\":\"false\"}}";
constexpr u32 DRAWN_PIXELS = 32;
constexpr i32 DRAWN_TWIPS = 480;
constexpr u64 SHEET_POLL_NS = 20000000;
constexpr u64 SHEET_WAIT_MS = 1500;
constexpr int SHEET_NAME_TRIES = 257;
constexpr u64 SAVE_WAIT_MS = 10000;
constexpr u64 SAVE_POLL_NS = 2000000;
constexpr u64 SAVE_PAUSE_NS = 100000000;
constexpr u32 STYLES_MAX = 16000;
constexpr size_t STYLE_NAME_MAX = 100;
constexpr i64 HEADER_COORD_MAX = 1073741823;
constexpr u32 URL_MAX = 3 * 65535 + 16;

struct page_list {
    u32 count;
    bool valid;
    i32 read_width, read_height; // the document size it was read for; -1 never read
    wf_rect pages[WF_PAGES_MAX];
};
page_list g_pages = {0, false, -1, -1, {}};

u64 now_ms() {
    return wsys_now_ns() / 1000000u;
}

loop_record record(int op) {
    loop_record r = {};
    r.op = op;
    r.office = g_engine.office;
    r.document = g_engine.doc;
    r.part = -1;
    return r;
}

// A NUL-terminated copy of a string field in the zone; null when it cannot be made.
char *cstr(const dsc64 *s) {
    if (s->length > VM_SIZED_MAX - 2)
        return nullptr;
    char *p = static_cast<char *>(vm_get_sized(g_engine.zone, s->length + 1));
    if (p == nullptr)
        return nullptr;
    if (s->length > 0)
        std::memcpy(p, s->pointer, s->length);
    p[s->length] = 0;
    return p;
}

void refuse(buf *out, u8 *answer, const dsc *text) {
    out->content.length = 0;
    wf_enc_error_ans(out, text);
    *answer = WF_ANS_ERROR;
}

void done(buf *out, u8 *answer) {
    wf_enc_done_ans(out, false);
    *answer = WF_ANS_DONE;
}

// The slot of a view in use, or -1 (takes the lock).
int slot_of(u32 view) {
    if (view > 0x7FFFFFFF)
        return -1;
    std::lock_guard<std::mutex> g(g_engine.lock);
    return events_find(int(view));
}

// --- views ---------------------------------------------------------------------------------

void do_view(const u8 *p, u64 n, buf *out, u8 *answer) {
    edit_engine &e = g_engine;
    wf_view_req req = {};
    if (!wf_dec_view(p, n, &req))
        return refuse(out, answer, DSC("no view"));
    int slot = -1;
    {
        std::lock_guard<std::mutex> g(e.lock);
        if (e.view_count < ENGINE_SLOTS) {
            for (int i = 0; i < ENGINE_SLOTS && slot < 0; i++) {
                if (e.slots[i].view_id < 0)
                    slot = i;
            }
        }
    }
    if (slot < 0)
        return refuse(out, answer, DSC("too many views"));
    loop_record r = record(LOOP_VIEW_CREATE);
    r.text1 = req.reading ? INIT_READING : INIT_PLAIN;
    r.callback = events_callback;
    r.state = events_data(slot);
    r.state_reset = events_reset_slot;
    if (!loop_call(r) || r.view < 0)
        return refuse(out, answer, DSC("no view"));
    {
        std::lock_guard<std::mutex> g(e.lock);
        e.slots[slot].view_id = r.view;
        e.view_list[e.view_count++] = r.view;
    }
    wf_enc_view_ans(out, u32(r.view));
    *answer = WF_ANS_VIEW;
}

void do_close(const u8 *p, u64 n, buf *out, u8 *answer) {
    edit_engine &e = g_engine;
    u32 view = 0;
    if (!wf_dec_view_id(p, n, &view))
        return done(out, answer);
    int slot = -1;
    {
        std::lock_guard<std::mutex> g(e.lock);
        slot = view > 0x7FFFFFFF ? -1 : events_find(int(view));
        if (slot >= 0) {
            for (int i = 0; i < e.view_count; i++) {
                if (e.view_list[i] == int(view)) {
                    e.view_list[i] = e.view_list[e.view_count - 1];
                    e.view_count--;
                    break;
                }
            }
        }
    }
    if (slot >= 0) {
        loop_record r = record(LOOP_VIEW_DESTROY);
        r.view = int(view);
        r.a1 = e.first_view;
        loop_call(r);
        std::lock_guard<std::mutex> g(e.lock);
        e.slots[slot].view_id = -1;
        for (u32 i = 0; i < e.area_count; i++) {
            if (e.areas[i].slot == slot)
                e.areas[i].slot = ENGINE_NO_SLOT;
        }
    }
    done(out, answer);
}

// --- tiles ---------------------------------------------------------------------------------

void read_pages() {
    edit_engine &e = g_engine;
    i32 w, h;
    {
        std::lock_guard<std::mutex> g(e.lock);
        w = e.doc_width;
        h = e.doc_height;
    }
    if (g_pages.read_width == w && g_pages.read_height == h)
        return;
    g_pages.read_width = w;
    g_pages.read_height = h;
    g_pages.count = 0;
    g_pages.valid = false;
    loop_record r = record(LOOP_RECTANGLES);
    if (!loop_call(r))
        return;
    dsc64 d;
    dsc64_make(&d, r.result1, std::strlen(r.result1));
    g_pages.count = wf_rects_parse(&d, g_pages.pages, WF_PAGES_MAX);
    engine_free_text(r.result1);
    g_pages.valid = true;
    for (u32 i = 1; i < g_pages.count; i++) {
        if (g_pages.pages[i].y < g_pages.pages[i - 1].y)
            g_pages.valid = false; // tops out of order: nothing is cleared
    }
}

void clear_pixels(u8 *row, u32 from, u32 to) {
    if (to > from)
        std::memset(row + size_t(from) * 4, 0, size_t(to - from) * 4);
}

// Makes what is not a page fully transparent. Pages are walked top down with the rows.
void outside_clear(u8 *px, const wf_tile_req &t, const wf_rect *pages, u32 count) {
    u32 cw = t.canvas_width, ch = t.canvas_height;
    u32 next = 0;
    for (u32 i = 0; i < ch; i++) {
        i64 top = i64(t.y) + i64(t.tile_height) * i / ch;
        i64 end = i64(t.y) + i64(t.tile_height) * (i + 1) / ch;
        u8 *row = px + size_t(i) * cw * 4;
        while (next < count && i64(pages[next].y) + pages[next].height <= top)
            next++;
        if (next >= count || pages[next].y >= end) {
            clear_pixels(row, 0, cw);
            continue;
        }
        i64 left = pages[next].x, right = i64(pages[next].x) + pages[next].width;
        for (u32 j = 0; j < cw; j++) {
            i64 c0 = i64(t.x) + i64(t.tile_width) * j / cw;
            i64 c1 = i64(t.x) + i64(t.tile_width) * (j + 1) / cw;
            if (c1 <= left || c0 >= right)
                std::memset(row + size_t(j) * 4, 0, 4);
        }
    }
}

// Premultiplied BGRA to straight RGBA, in place.
void unpremultiply(u8 *px, size_t pixels) {
    for (size_t i = 0; i < pixels; i++, px += 4) {
        u32 a = px[3];
        u8 b = px[0], r = px[2];
        if (a != 0 && a != 255) {
            u32 v;
            v = (u32(b) * 255 + a / 2) / a;
            b = u8(v > 255 ? 255 : v);
            v = (u32(px[1]) * 255 + a / 2) / a;
            px[1] = u8(v > 255 ? 255 : v);
            v = (u32(r) * 255 + a / 2) / a;
            r = u8(v > 255 ? 255 : v);
        }
        px[0] = r;
        px[2] = b;
    }
}

// Paints and answers a tile; the answer is written from the tile's own block, so this
// sets *direct to that block and its size instead of filling out.
void do_tile(const u8 *p, u64 n, buf *out, u8 *answer, u8 **direct, u64 *direct_len) {
    edit_engine &e = g_engine;
    wf_tile_req t = {};
    if (!wf_dec_tile(p, n, &t) ||
        !wf_tile_ok(t.x, t.y, t.tile_width, t.tile_height, t.canvas_width, t.canvas_height) ||
        t.x < 0 || t.y < 0 || t.tile_width < 0 || t.tile_height < 0)
        return refuse(out, answer, DSC("bad tile"));
    if (slot_of(t.view) < 0)
        return refuse(out, answer, DSC("unknown view"));
    bool slides = e.kind == WF_DOC_PRESENTATION;
    if (slides && i64(t.part) >= e.parts)
        return refuse(out, answer, DSC("no such slide"));
    u64 bytes = u64(t.canvas_width) * t.canvas_height * 4;
    u8 *block = static_cast<u8 *>(vm_get_sized(e.zone, bytes + 8));
    if (block == nullptr)
        return refuse(out, answer, DSC("tile memory"));
    u8 *px = block + 8;
    loop_record r = record(LOOP_PAINT);
    r.view = int(t.view);
    r.buffer = px;
    r.buffer_size = bytes;
    r.part = slides ? int(t.part) : -1;
    r.a1 = int(t.canvas_width);
    r.a2 = int(t.canvas_height);
    r.a3 = t.x;
    r.a4 = t.y;
    r.a5 = t.tile_width;
    r.a6 = t.tile_height;
    std::memset(px, 0, bytes);
    loop_call(r);
    if (e.kind == WF_DOC_TEXT) {
        read_pages();
        if (g_pages.valid)
            outside_clear(px, t, g_pages.pages, g_pages.count);
    } else if (slides) {
        wf_rect whole;
        {
            std::lock_guard<std::mutex> g(e.lock);
            whole = wf_rect{0, 0, e.doc_width, e.doc_height};
        }
        outside_clear(px, t, &whole, 1);
    }
    unpremultiply(px, bytes / 4);
    // The two size fields in front of the pixels, written by the codec.
    out->content.length = 0;
    wf_put_u32(out, t.canvas_width);
    wf_put_u32(out, t.canvas_height);
    if (out->failed || out->content.length != 8) {
        vm_free_sized(e.zone, block);
        return refuse(out, answer, DSC("tile memory"));
    }
    std::memcpy(block, out->content.pointer, 8);
    *direct = block;
    *direct_len = bytes + 8;
    *answer = WF_ANS_TILE;
}

// --- input ---------------------------------------------------------------------------------

void set_modified() {
    std::lock_guard<std::mutex> g(g_engine.lock);
    g_engine.modified = true;
}

void do_key(const u8 *p, u64 n, buf *out, u8 *answer) {
    wf_key_req k = {};
    if (!wf_dec_key(p, n, &k) || !wf_key_ok(g_engine.kind, k.type, u32(k.character), u32(k.key)) ||
        slot_of(k.view) < 0)
        return refuse(out, answer, DSC("key refused"));
    events_mark_input();
    loop_record r = record(LOOP_KEY);
    r.view = int(k.view);
    r.a1 = k.type;
    r.a2 = k.character;
    r.a3 = k.key;
    loop_call(r);
    set_modified();
    done(out, answer);
}

void do_mouse(const u8 *p, u64 n, buf *out, u8 *answer) {
    wf_mouse_req m = {};
    if (!wf_dec_mouse(p, n, &m) ||
        !wf_mouse_ok(m.type, u32(m.x), u32(m.y), u32(m.clicks), u32(m.buttons), u32(m.modifiers)) ||
        slot_of(m.view) < 0)
        return refuse(out, answer, DSC("mouse event refused"));
    events_mark_input();
    loop_record r = record(LOOP_MOUSE);
    r.view = int(m.view);
    r.a1 = m.type;
    r.a2 = m.x;
    r.a3 = m.y;
    r.a4 = m.clicks;
    r.a5 = m.buttons;
    r.a6 = m.modifiers;
    loop_call(r);
    set_modified();
    done(out, answer);
}

void do_textsel(const u8 *p, u64 n, buf *out, u8 *answer) {
    wf_textsel_req s = {};
    if (!wf_dec_textsel(p, n, &s) || !wf_textsel_ok(s.type, u32(s.x), u32(s.y)) ||
        slot_of(s.view) < 0)
        return refuse(out, answer, DSC("selection refused"));
    events_mark_input();
    loop_record r = record(LOOP_SET_SELECTION);
    r.view = int(s.view);
    r.a1 = s.type;
    r.a2 = s.x;
    r.a3 = s.y;
    loop_call(r);
    done(out, answer);
}

void post_command(int view, const char *command, const char *args, bool notify) {
    loop_record r = record(LOOP_UNO);
    r.view = view;
    r.text1 = command;
    r.text2 = args;
    r.a1 = notify ? 1 : 0;
    loop_call(r);
}

void do_uno(const u8 *p, u64 n, buf *out, u8 *answer) {
    wf_uno_req u = {};
    if (!wf_dec_uno(p, n, &u) || !wf_uno_ok(g_engine.kind, &u.command) || slot_of(u.view) < 0)
        return refuse(out, answer, DSC("command refused"));
    char *command = cstr(&u.command);
    if (command == nullptr)
        return refuse(out, answer, DSC("command refused"));
    events_mark_input();
    post_command(int(u.view), command, nullptr, false);
    set_modified();
    done(out, answer);
}

int sheet_count(int view) {
    events_refresh_sheets(view);
    std::lock_guard<std::mutex> g(g_engine.lock);
    return g_engine.sheets.count;
}

// Polls the sheet list until it holds more than `before` sheets, for up to 1.5 s.
bool sheets_grew(int view, int before) {
    u64 start = now_ms();
    for (;;) {
        if (sheet_count(view) > before)
            return true;
        if (now_ms() - start >= SHEET_WAIT_MS)
            return false;
        wsys_sleep_ns(SHEET_POLL_NS);
    }
}

// After the page's ".uno:Insert": when no sheet appeared, names one and asks twice more.
// Returns false (nothing added) or true; *no_name when no free name could be made.
bool add_sheet(int view, int before, u32 index, bool *no_name) {
    *no_name = false;
    if (sheets_grew(view, before))
        return true;
    static char name[32];
    bool found = false;
    for (int i = 1; i <= SHEET_NAME_TRIES && !found; i++) {
        std::snprintf(name, sizeof name, "Sheet%d", before + i);
        found = true;
        std::lock_guard<std::mutex> g(g_engine.lock);
        for (int s = 0; s < g_engine.sheets.count; s++) {
            if (std::strcmp(g_engine.sheets.names[s], name) == 0)
                found = false;
        }
    }
    if (!found) {
        *no_name = true;
        return false;
    }
    static char args[160];
    std::snprintf(args, sizeof args,
                  "{\"Name\":{\"type\":\"string\",\"value\":\"%s\"},"
                  "\"Index\":{\"type\":\"long\",\"value\":%u}}",
                  name, index + 2);
    post_command(view, ".uno:Insert", args, false);
    if (sheets_grew(view, before))
        return true;
    post_command(view, ".uno:Add", args, false);
    return sheets_grew(view, before);
}

// Holds a sheet reference against the live sheet list.
bool sheet_matches(int view, u32 type, const dsc64 *value) {
    u32 index = 0;
    dsc64 name;
    if (!wf_sheetref_ok(value, &index, &name))
        return false;
    events_refresh_sheets(view);
    std::lock_guard<std::mutex> g(g_engine.lock);
    const loop_parts &s = g_engine.sheets;
    if (int(index) >= s.count || s.hidden[index])
        return false;
    if (std::strlen(s.names[index]) != name.length ||
        std::memcmp(s.names[index], name.pointer, name.length) != 0)
        return false;
    if (type == WF_ARG_DELSHEET) {
        int visible = 0;
        for (int i = 0; i < s.count; i++)
            visible += s.hidden[i] ? 0 : 1;
        if (visible < 2)
            return false;
    }
    return true;
}

void do_arg(const u8 *p, u64 n, buf *out, u8 *answer) {
    edit_engine &e = g_engine;
    wf_arg_req a = {};
    dsc command, json;
    dsc_init(&json);
    if (!wf_dec_arg(p, n, &a) || slot_of(a.view) < 0 ||
        !wf_arg_build(e.kind, a.type, &a.value, &command, &json))
        return refuse(out, answer, DSC("command refused"));
    int view = int(a.view);
    char *cmd = static_cast<char *>(vm_get_sized(e.zone, u64(command.length) + 1));
    char *args = static_cast<char *>(vm_get_sized(e.zone, u64(json.length) + 1));
    if (cmd == nullptr || args == nullptr) {
        str_free(&json);
        return refuse(out, answer, DSC("command refused"));
    }
    std::memcpy(cmd, command.pointer, command.length);
    cmd[command.length] = 0;
    if (json.length > 0)
        std::memcpy(args, json.pointer, json.length);
    args[json.length] = 0;
    str_free(&json);

    bool sheet_ref =
        a.type == WF_ARG_SHEET || a.type == WF_ARG_ADDSHEET || a.type == WF_ARG_DELSHEET;
    if (sheet_ref && !sheet_matches(view, a.type, &a.value))
        return done(out, answer); // another editor changed the sheets meanwhile
    int before = 0;
    if (a.type == WF_ARG_ADDSHEET)
        before = sheet_count(view);
    events_mark_input();
    post_command(view, cmd, args, false);
    set_modified();
    if (a.type == WF_ARG_ADDSHEET) {
        u32 index = 0;
        wf_sheetref_ok(&a.value, &index, nullptr);
        bool no_name = false;
        bool added = add_sheet(view, before, index, &no_name);
        if (no_name)
            return refuse(out, answer, DSC("sheet name"));
        wf_enc_done_ans(out, !added);
        *answer = WF_ANS_DONE;
        return;
    }
    done(out, answer);
}

void do_paste(const u8 *p, u64 n, buf *out, u8 *answer) {
    edit_engine &e = g_engine;
    wf_paste_req q = {};
    int slot = -1;
    if (wf_dec_paste(p, n, &q))
        slot = slot_of(q.view);
    if (slot < 0 || !wf_paste_ok(&q.text))
        return refuse(out, answer, DSC("paste refused"));
    bool cell = false;
    if (e.kind == WF_DOC_SHEET && wf_paste_is_table(&q.text)) {
        std::lock_guard<std::mutex> g(e.lock);
        cell = e.slots[slot].cell_known && !e.slots[slot].cell_empty;
    }
    buf html;
    buf_init(&html, e.zone, 0);
    loop_record r = record(LOOP_PASTE);
    r.view = int(q.view);
    if (cell) {
        if (!wf_html_table(&q.text, &html) || html.failed || html.content.length > 0x7FFFFFFF) {
            buf_free(&html);
            return refuse(out, answer, DSC("paste memory"));
        }
        r.text2 = "text/html";
        r.buffer = reinterpret_cast<unsigned char *>(html.content.pointer);
        r.buffer_size = html.content.length;
    } else {
        if (q.text.length > 0x7FFFFFFF)
            return refuse(out, answer, DSC("paste refused"));
        r.text2 = "text/plain;charset=utf-8";
        r.buffer = reinterpret_cast<unsigned char *>(q.text.pointer);
        r.buffer_size = q.text.length;
    }
    r.a1 = int(r.buffer_size);
    events_mark_input();
    loop_call(r);
    buf_free(&html);
    set_modified();
    done(out, answer);
}

// --- texts LibreOffice gives ---------------------------------------------------------------

void do_seltext(const u8 *p, u64 n, buf *out, u8 *answer) {
    u32 view = 0;
    if (!wf_dec_view_id(p, n, &view) || slot_of(view) < 0)
        return refuse(out, answer, DSC("unknown view"));
    loop_record r = record(LOOP_SELECTION);
    r.view = int(view);
    dsc64 text;
    dsc64_empty(&text);
    bool got = loop_call(r) != 0;
    if (got) {
        size_t len = report_utf8_cut(r.result1, std::strlen(r.result1), WF_SELTEXT_MAX);
        dsc64_make(&text, r.result1, len);
    }
    wf_enc_seltext_ans(out, &text);
    if (got)
        engine_free_text(r.result1);
    *answer = WF_ANS_SELTEXT;
}

void do_pages(buf *out, u8 *answer) {
    static wf_rect rects[WF_PAGES_MAX];
    static wf_box boxes[WF_PAGES_MAX];
    loop_record r = record(LOOP_RECTANGLES);
    if (!loop_call(r))
        return refuse(out, answer, DSC("pages"));
    dsc64 d;
    dsc64_make(&d, r.result1, std::strlen(r.result1));
    u32 count = wf_rects_parse(&d, rects, WF_PAGES_MAX);
    engine_free_text(r.result1);
    for (u32 i = 0; i < count; i++)
        boxes[i] =
            wf_box{u32(rects[i].x), u32(rects[i].y), u32(rects[i].width), u32(rects[i].height)};
    wf_pages_ans a = {};
    a.count = count;
    a.boxes = boxes;
    wf_enc_pages_ans(out, &a);
    *answer = WF_ANS_PAGES;
}

// Font names: the keys at object depth 2 outside any array, joined with "\n".
u32 font_names(char *out, u32 cap) {
    loop_record r = record(LOOP_COMMAND_VALUES);
    r.text1 = ".uno:CharFontName";
    if (!loop_call(r))
        return 0;
    size_t n = fontlist_names(r.result1, out, cap);
    engine_free_text(r.result1);
    while (n > 0 && out[n - 1] == '\n')
        n--;
    return u32(n);
}

// Paragraph styles: the strings of the first array after "ParagraphStyles".
u32 style_names(char *out, u32 cap) {
    loop_record r = record(LOOP_COMMAND_VALUES);
    r.text1 = ".uno:StyleApply";
    if (!loop_call(r))
        return 0;
    u32 len = 0;
    const char *p = std::strstr(r.result1, "\"ParagraphStyles\"");
    if (p != nullptr) {
        p += 17;
        while (*p != 0 && *p != '[' && *p != '{')
            p++;
        if (*p == '[') {
            p++;
            static char name[STYLE_NAME_MAX + 1];
            while (*p != 0 && *p != ']') {
                if (*p != '"') {
                    p++;
                    continue;
                }
                p++;
                size_t n = 0;
                bool too_long = false;
                while (*p != 0 && *p != '"') {
                    if (*p == '\\' && p[1] != 0)
                        p++;
                    if (n < STYLE_NAME_MAX)
                        name[n++] = *p;
                    else
                        too_long = true;
                    p++;
                }
                if (*p == '"')
                    p++;
                if (too_long || n == 0)
                    continue;
                u32 need = u32(n) + (len > 0 ? 1 : 0);
                if (len + need > cap)
                    break;
                if (len > 0)
                    out[len++] = '\n';
                std::memcpy(out + len, name, n);
                len += u32(n);
            }
        }
    }
    engine_free_text(r.result1);
    return len;
}

void do_lists(buf *out, u8 *answer) {
    static char fonts[FONTLIST_TEXT_MAX];
    static char styles[STYLES_MAX];
    wf_lists_ans a = {};
    u32 nf = font_names(fonts, FONTLIST_TEXT_MAX);
    u32 ns = style_names(styles, STYLES_MAX);
    dsc64_make(&a.fonts, fonts, nf);
    dsc64_make(&a.styles, styles, ns);
    wf_enc_lists_ans(out, &a);
    *answer = WF_ANS_LISTS;
}

// --- workbook headers ------------------------------------------------------------------------

// The value of a member of one JSON object (between from and to): a string's bytes or a
// number's digits. False when the member is missing.
bool member(const char *from, const char *to, const char *key, const char **v, size_t *n,
            bool *quoted) {
    size_t k = std::strlen(key);
    for (const char *p = from; p + k + 2 <= to; p++) {
        if (p[0] != '"' || std::strncmp(p + 1, key, k) != 0 || p[k + 1] != '"')
            continue;
        p += k + 2;
        while (p < to && (*p == ' ' || *p == ':'))
            p++;
        *quoted = p < to && *p == '"';
        if (*quoted)
            p++;
        const char *s = p;
        while (p < to && (*quoted ? *p != '"' : (*p != ',' && *p != '}' && *p != ' ')))
            p++;
        *v = s;
        *n = size_t(p - s);
        return true;
    }
    return false;
}

bool number_of(const char *v, size_t n, i64 *out, i64 lo, i64 hi) {
    if (n == 0 || n > 11)
        return false;
    size_t i = 0;
    bool negative = v[0] == '-';
    if (negative)
        i++;
    if (i == n)
        return false;
    i64 x = 0;
    for (; i < n; i++) {
        if (v[i] < '0' || v[i] > '9')
            return false;
        x = x * 10 + (v[i] - '0');
    }
    if (negative)
        x = -x;
    if (x < lo || x > hi)
        return false;
    *out = x;
    return true;
}

// Reads LibreOffice's "columns" or "rows" list into l; labels are views into the answer.
bool header_list(const char *json, const char *key, wf_header_list *l) {
    static char pattern[16];
    std::snprintf(pattern, sizeof pattern, "\"%s\"", key);
    const char *p = std::strstr(json, pattern);
    if (p == nullptr)
        return false;
    p = std::strchr(p, '[');
    if (p == nullptr)
        return false;
    p++;
    u32 index = 0;
    l->count = 0;
    for (;;) {
        while (*p == ' ' || *p == ',' || *p == '\n')
            p++;
        if (*p == ']')
            break;
        if (*p != '{')
            return false;
        const char *end = std::strchr(p, '}');
        if (end == nullptr)
            return false;
        const char *v;
        size_t n;
        bool quoted;
        i64 size = 0, text = 0;
        if (!member(p, end, "size", &v, &n, &quoted) ||
            !number_of(v, n, &size, -2147483647 - 1, 2147483647))
            return false;
        if (!member(p, end, "text", &v, &n, &quoted))
            return false;
        if (index == 0) {
            if (!number_of(v, n, &text, 0, 0xFFFFFFFF))
                return false;
            l->first = u32(text);
            l->start = i32(size);
        } else if (l->count < WF_HEADERS_MAX - 1) {
            if (!quoted && n > WF_HEADER_LABEL_MAX)
                return false;
            dsc64_make(&l->items[l->count].label, v,
                       n < WF_HEADER_LABEL_MAX ? n : WF_HEADER_LABEL_MAX);
            l->items[l->count].end = i32(size);
            l->count++;
        }
        index++;
        p = end + 1;
    }
    return index > 0;
}

void do_client(const u8 *p, u64 n, buf *out, u8 *answer) {
    edit_engine &e = g_engine;
    wf_client_req c = {};
    int slot = -1;
    if (wf_dec_client(p, n, &c))
        slot = slot_of(c.view);
    if (slot < 0 || e.kind != WF_DOC_SHEET ||
        !wf_client_ok(c.tile_pixels, c.tile_twips, c.x, c.y, c.width, c.height))
        return refuse(out, answer, DSC("client refused"));
    i64 left = c.x - c.width / 2;
    if (left < 0)
        left = 0;
    i64 width = 2 * i64(c.width);
    if (width > HEADER_COORD_MAX - left)
        width = HEADER_COORD_MAX - left;
    i64 top = c.y - c.height / 2;
    if (top < 0)
        top = 0;
    i64 height = 2 * i64(c.height);
    if (height > HEADER_COORD_MAX - top)
        height = HEADER_COORD_MAX - top;
    static char command[160];
    int len = std::snprintf(command, sizeof command,
                            ".uno:ViewRowColumnHeaders?x=%lld&y=%lld&width=%lld&height=%lld",
                            (long long)left, (long long)top, (long long)width, (long long)height);
    if (len <= 0 || len >= int(sizeof command))
        return refuse(out, answer, DSC("client memory"));
    bool zoom;
    {
        std::lock_guard<std::mutex> g(e.lock);
        engine_slot &s = e.slots[slot];
        zoom = s.client_tpx != c.tile_pixels || s.client_ttw != c.tile_twips;
        s.client_tpx = c.tile_pixels;
        s.client_ttw = c.tile_twips;
    }
    loop_record z = record(LOOP_CLIENT);
    z.view = int(c.view);
    z.a1 = zoom ? int(c.tile_pixels) : 0;
    z.a2 = int(c.tile_twips);
    z.a3 = c.x;
    z.a4 = c.y;
    z.a5 = c.width;
    z.a6 = c.height;
    loop_call(z);
    loop_record r = record(LOOP_COMMAND_VALUES);
    r.text1 = command;
    if (!loop_call(r))
        return refuse(out, answer, DSC("no headers"));
    static wf_client_ans a;
    bool ok =
        header_list(r.result1, "columns", &a.columns) && header_list(r.result1, "rows", &a.rows);
    if (ok)
        wf_enc_client_ans(out, &a); // labels point into the answer until it is released
    engine_free_text(r.result1);
    if (!ok)
        return refuse(out, answer, DSC("no headers"));
    *answer = WF_ANS_CLIENT;
}

// --- saving --------------------------------------------------------------------------------

// ".uno:SaveAs" and its result: 1 success, 0 failure, -1 no result in 10 s.
int save_asked(int view, const char *args) {
    edit_engine &e = g_engine;
    {
        std::lock_guard<std::mutex> g(e.lock);
        e.save_answered = false;
    }
    post_command(view, ".uno:SaveAs", args, true);
    u64 start = now_ms();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(e.lock);
            if (e.save_answered)
                return e.save_result ? 1 : 0;
        }
        if (now_ms() - start >= SAVE_WAIT_MS)
            return -1;
        wsys_sleep_ns(SAVE_POLL_NS);
    }
}

void do_save(const u8 *p, u64 n, buf *out, u8 *answer) {
    edit_engine &e = g_engine;
    wf_save_req s = {};
    wf_save_ans a = {0, WF_SAVE_NOT_ASKED, 0};
    *answer = WF_ANS_SAVE;
    if (!wf_dec_save(p, n, &s)) {
        wf_enc_save_ans(out, &a);
        return;
    }
    static char url[URL_MAX];
    static char where[PATH_MAX];
    char *path = cstr(&s.path);
    char *ext = cstr(&s.ext);
    // A name without a directory is in the current directory, the job directory.
    char cwd[PATH_MAX];
    if (path != nullptr && path[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr) {
        int n = std::snprintf(where, sizeof where, "%s/%s", cwd, path);
        path = n > 0 && size_t(n) < sizeof where ? where : nullptr;
    }
    dsc ext_d;
    const dsc *filter = nullptr;
    if (ext != nullptr && dsc_make(&ext_d, s.ext.pointer, s.ext.length) == 1)
        filter = wf_ext_filter(&ext_d);
    if (path == nullptr || ext == nullptr || filter == nullptr ||
        !lo_file_url(url, sizeof url, path)) {
        wf_enc_save_ans(out, &a);
        return;
    }
    bool modified, no_ask;
    int view;
    {
        std::lock_guard<std::mutex> g(e.lock);
        modified = e.modified;
        no_ask = e.no_ask;
        view = e.first_view;
        for (int i = 0; i < ENGINE_SLOTS; i++) {
            if (e.slots[i].view_id >= 0) {
                view = e.slots[i].view_id;
                break;
            }
        }
    }
    bool ok = false;
    if (!no_ask) {
        buf args;
        buf_init(&args, e.zone, 0);
        buf_add(&args, DSC("{\"URL\":{\"type\":\"string\",\"value\":\""));
        buf_add_bytes(&args, url, std::strlen(url));
        buf_add(&args, DSC("\"},\"FilterName\":{\"type\":\"string\",\"value\":\""));
        buf_add(&args, filter);
        buf_add(&args, DSC("\"},\"Overwrite\":{\"type\":\"boolean\",\"value\":true},"
                           "\"SaveTo\":{\"type\":\"boolean\",\"value\":true}}"));
        buf_add_bytes(&args, "", 1);
        if (args.failed) {
            buf_free(&args);
            wf_enc_save_ans(out, &a);
            return;
        }
        int result = save_asked(view, args.content.pointer);
        if (result >= 0 && modified) {
            wsys_sleep_ns(SAVE_PAUSE_NS);
            result = save_asked(view, args.content.pointer);
        }
        buf_free(&args);
        if (result < 0) {
            std::lock_guard<std::mutex> g(e.lock);
            e.no_ask = true;
            no_ask = true;
            a.switched = 1;
        } else {
            ok = result == 1;
        }
    }
    if (no_ask) {
        if (modified)
            wsys_sleep_ns(SAVE_PAUSE_NS);
        loop_record r = record(LOOP_SAVE_AS);
        r.text1 = url;
        r.text2 = ext;
        ok = loop_call(r) != 0;
    }
    a.saved = ok ? 1 : 0;
    a.code = ok ? WF_SAVE_WRITTEN : WF_SAVE_LO_FAILED;
    if (ok) {
        std::lock_guard<std::mutex> g(e.lock);
        e.modified = false;
    }
    wf_enc_save_ans(out, &a);
}

// --- events --------------------------------------------------------------------------------

void do_events(const u8 *p, u64 n, buf *out, u8 *answer) {
    wf_events_req q = {};
    const dsc *why = DSC("unknown view");
    if (!wf_dec_events(p, n, &q) || !events_answer(&q, out, &why))
        return refuse(out, answer, why);
    *answer = WF_ANS_EVENTS;
}

void do_load(const u8 *p, u64 n, buf *out, u8 *answer) {
    edit_engine &e = g_engine;
    if (!wf_dec_empty(p, n))
        return refuse(out, answer, DSC("unknown frame"));
    wf_load_ans a = {};
    {
        std::lock_guard<std::mutex> g(e.lock);
        a.width = u32(e.doc_width);
        a.height = u32(e.doc_height);
    }
    a.kind = e.kind;
    a.parts = e.parts;
    dsc64_make(&a.part_name, e.part0_name, e.part0_len);
    a.drawn = e.drawn;
    wf_enc_load_ans(out, &a);
    *answer = WF_ANS_LOAD;
}

} // namespace

void engine_free_text(char *text) {
    if (text == nullptr)
        return;
    loop_record f = record(LOOP_FREE);
    f.text1 = text;
    loop_call(f);
}

bool engine_dispatch(u8 kind, const u8 *p, u64 n, buf *out, u8 *answer, u8 **direct,
                     u64 *direct_len) {
    *direct = nullptr;
    *direct_len = 0;
    switch (kind) {
    case WF_LOAD:
        do_load(p, n, out, answer);
        return true;
    case WF_VIEW:
        do_view(p, n, out, answer);
        return true;
    case WF_CLOSEVIEW:
        do_close(p, n, out, answer);
        return true;
    case WF_TILE:
        do_tile(p, n, out, answer, direct, direct_len);
        return true;
    case WF_EVENTS:
        do_events(p, n, out, answer);
        return true;
    case WF_KEY:
        do_key(p, n, out, answer);
        return true;
    case WF_MOUSE:
        do_mouse(p, n, out, answer);
        return true;
    case WF_TEXTSEL:
        do_textsel(p, n, out, answer);
        return true;
    case WF_UNO:
        do_uno(p, n, out, answer);
        return true;
    case WF_ARG:
        do_arg(p, n, out, answer);
        return true;
    case WF_PASTE:
        do_paste(p, n, out, answer);
        return true;
    case WF_SELTEXT:
        do_seltext(p, n, out, answer);
        return true;
    case WF_PAGES:
        if (!wf_dec_empty(p, n))
            refuse(out, answer, DSC("pages"));
        else
            do_pages(out, answer);
        return true;
    case WF_LISTS:
        if (!wf_dec_empty(p, n))
            refuse(out, answer, DSC("unknown frame"));
        else
            do_lists(out, answer);
        return true;
    case WF_CLIENT:
        do_client(p, n, out, answer);
        return true;
    case WF_SAVE:
        do_save(p, n, out, answer);
        return true;
    case WF_QUIT:
        return false;
    default:
        refuse(out, answer, DSC("unknown frame"));
        return true;
    }
}
