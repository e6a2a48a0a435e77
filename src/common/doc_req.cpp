// The requests a page makes below its session once it has joined a document: tiles, the
// poll, input lines, paste, the selected text, the font and style lists and the page list.
//
// Each handler walks its checks in order and answers 400 before anything reaches the
// worker; then it speaks to the worker under the document's lock (held by the caller for
// the whole request, so the lines of one input request are never interleaved with another
// request's frames). A worker that refuses or answers out of form gives 500 and the
// document stays open; a failed exchange fails the document and gives the 410 of an
// ended one. The change count ("gen") grows whenever an answer shows that LibreOffice
// repainted something, so every page of the document knows when to fetch its tiles again;
// the unsaved flag and the autosave time change here too (doc_lock.cpp saves).
//
// Tiles go back raw, or packed in bands of 32 rows named by their hashes (tilepack.h):
// a page that names the bands it has gets only the ones that changed.
#include <cstring>

#include "common/doc_int.h"
#include "common/edanswer.h"
#include "common/str.h"
#include "common/sys.h"
#include "common/text.h"
#include "common/tilepack.h"

namespace {

constexpr u32 INPUT_LINES_MAX = 64;
constexpr u32 INPUT_VALUE_MAX = 8192;
constexpr u32 SETTLE_MS = 150; // the worker waits this long for LibreOffice's repaints
constexpr u64 COUNTED_MS = 1000;
constexpr u64 TILE_BYTES_MAX = 64ull << 20;
constexpr dsc OCTETS = dsc_lit("application/octet-stream");
constexpr dsc PLAIN = dsc_lit("text/plain; charset=utf-8");

// An unsigned decimal of the query; a missing one is 0. False when it is malformed.
bool query_number(RequestContext *rc, const char *name, u64 *out) {
    dsc n, v;
    dsc_cstr(&n, name);
    dsc_init(&v);
    int found = text_query_param(&rc->query, &n, &v, false);
    bool ok = found == 0 || (found == 1 && dsc_to_number(&v, out));
    if (found == 0)
        *out = 0;
    str_free(&v);
    return ok;
}

// The page's view state number: 2^32 and above count as 0.
bool query_vs(RequestContext *rc, u32 *vs) {
    u64 v = 0;
    if (!query_number(rc, "vs", &v))
        return false;
    *vs = v > 0xFFFFFFFFull ? 0 : (u32)v;
    return true;
}

// Changes no line counts as one (a drag of cells or of selected text) must not stay
// behind: the document becomes unsaved when LibreOffice's modified state turns true. The
// worker saves copies, after which LibreOffice still calls the document modified, so only
// the turn counts, and a drag (a release away from its press) counts as a change too; at
// worst that saves a document that did not change.
void note_modified(doc_entry *d, session *s, const wf_events_ans *a) {
    if (!a->state_changed || d->reading || !s->editor)
        return;
    static const int modified = [] {
        dsc64 n;
        dsc m = dsc_lit("ModifiedStatus");
        dsc64_of(&n, &m);
        return wf_state_index(&n);
    }();
    for (u32 i = 0; i < a->state_count; i++) {
        if (a->states[i].index != modified)
            continue;
        const dsc64 &v = a->states[i].value;
        bool now = v.length == 4 && std::memcmp(v.pointer, "true", 4) == 0;
        if (now && !d->lo_modified)
            doc_req_changed(d, s);
        d->lo_modified = now;
    }
}

// One events exchange with its body appended to body (nothing appended when the answer
// is refused or breaks a limit). False when the exchange failed (the document has failed).
// *made: a body was appended.
bool events_exchange(RequestContext *rc, session *s, doc_entry *d, u32 settle, u32 vs, bool changed,
                     buf *body, bool *made) {
    *made = false;
    buf req;
    buf_init(&req, rc->zone, 0);
    wf_events_req m = {s->view, settle, vs};
    wf_enc_events(&req, &m);
    wf_frame ans;
    bool ok = doc_exchange(rc, d, WF_EVENTS, &req, &ans);
    buf_free(&req);
    if (!ok)
        return false;
    static thread_local wf_events_ans a; // large: kept off the request thread's stack
    if (ans.kind == WF_ANS_EVENTS && wf_dec_events_ans(ans.payload, ans.length, &a)) {
        edanswer_events_in in = {d->kind == WF_DOC_SHEET, changed};
        edanswer_events_out res = {};
        if (edanswer_events(body, &a, &in, &res)) {
            *made = true;
            if (res.has_areas)
                d->changes++;
            if (res.whole_written && !d->whole_logged) {
                d->whole_logged = true;
                doc_log(rc, LOG_LEVEL_INFO,
                        DSC("LibreOffice reported no changed area after a change in "),
                        &d->file_name,
                        DSC("; from now on every change has the editors paint again all they show "
                            "(the parts that are the same cost a few bytes)"));
            }
            note_modified(d, s, &a);
        }
    }
    wf_frame_free(&ans);
    return true;
}

// The end of input and paste once their frames were answered: the events after the
// change (settled), the lock's refresh, and the answer
// {body,"was":before,"gen":after[,"unsaved":true]} — or 500/410 when the events exchange
// fails or its answer breaks a limit.
void change_answer(RequestContext *rc, session *s, doc_entry *d, u32 vs, bool changed, u64 before) {
    buf events;
    buf_init(&events, rc->zone, 0);
    bool made = false;
    bool ok = events_exchange(rc, s, d, SETTLE_MS, vs, changed, &events, &made);
    if (ok && !d->failed)
        doc_refresh_lock(rc, s, d);
    if (!ok || !made || d->failed) {
        buf_free(&events);
        doc_worker_refused(rc, s, d);
        return;
    }
    buf out;
    buf_init(&out, rc->zone, 0);
    buf_add(&out, DSC("{"));
    buf_add64(&out, &events.content);
    buf_add(&out, DSC(",\"was\":"));
    buf_add_number(&out, before);
    buf_add(&out, DSC(",\"gen\":"));
    buf_add_number(&out, d->changes);
    if (d->unsaved)
        buf_add(&out, DSC(",\"unsaved\":true"));
    buf_add(&out, DSC("}"));
    doc_json_buf(rc, 200, &out);
    buf_free(&out);
    buf_free(&events);
    if (doc_fast(rc))
        s->stats.inputs++;
}

// The raw body of a POST, as a view; false when there is none or it was too large.
bool post_body(const RequestContext *rc, dsc64 *out) {
    if (rc->body_too_large || rc->body.length == 0 || rc->body.length > DSC_MAX_LENGTH)
        return false;
    *out = rc->body;
    return true;
}

// A parsed and checked input line with its frame.
struct input_frame {
    u8 kind;
    bool changes;
    bool add_sheet;
    int mouse; // the mouse line's type, or -1
    u32 x, y;
    buf payload;
};

} // namespace

void doc_bad_request(RequestContext *rc) {
    app_error_page(rc, 400, UI_PAGE_BAD_REQUEST_TITLE, UI_PAGE_NOTHING_TEXT, app_wopi_ancestors());
}

void doc_worker_refused(RequestContext *rc, session *s, doc_entry *d) {
    if (d->failed)
        doc_edit_ended(rc, d, s);
    else
        app_error_page(rc, 500, UI_PAGE_BUSY_TITLE, UI_PAGE_BUSY_TEXT, app_wopi_ancestors());
}

bool doc_fast(const RequestContext *rc) {
    return sys_monotonic_ms() - rc->start_ms < COUNTED_MS;
}

void doc_req_tile(RequestContext *rc, session *s, doc_entry *d) {
    static const char *const names[] = {"part", "x", "y", "tw", "th", "cw", "ch"};
    u64 v[7];
    for (u32 i = 0; i < 7; i++) {
        if (!query_number(rc, names[i], &v[i])) {
            doc_bad_request(rc);
            return;
        }
    }
    u64 part = v[0], x = v[1], y = v[2], tw = v[3], th = v[4], cw = v[5], ch = v[6];
    dsc zv;
    dsc_init(&zv);
    int zfound = text_query_param(&rc->query, DSC("z"), &zv, false);
    u64 z[TILE_Z_MAX];
    u32 zcount = zfound == 1 ? tile_z_parse(&zv, z) : 0;
    str_free(&zv);
    if (zfound < 0 || x > 0x7FFFFFFF || y > 0x7FFFFFFF || tw > 0x7FFFFFFF || th > 0x7FFFFFFF ||
        !wf_tile_ok((i64)x, (i64)y, (i64)tw, (i64)th, (i64)cw, (i64)ch) || part > WF_PART_MAX ||
        cw * ch * 4 > TILE_BYTES_MAX) {
        doc_bad_request(rc);
        return;
    }
    buf req;
    buf_init(&req, rc->zone, 0);
    wf_tile_req m = {s->view, (u32)part, (i32)x, (i32)y, (i32)tw, (i32)th, (u32)cw, (u32)ch};
    wf_enc_tile(&req, &m);
    wf_frame ans;
    bool ok = doc_exchange(rc, d, WF_TILE, &req, &ans);
    buf_free(&req);
    wf_tile_ans t = {};
    if (!ok || ans.kind != WF_ANS_TILE || !wf_dec_tile_ans(ans.payload, ans.length, &t) ||
        t.width != cw || t.height != ch) {
        wf_frame_free(&ans);
        doc_worker_refused(rc, s, d);
        return;
    }
    app_text_answer(rc, 200, &OCTETS, DSC(""));
    bool built = zfound == 1 ? tile_pack(&rc->body_buf, t.pixels, t.width, t.height, z, zcount)
                             : buf_add_bytes(&rc->body_buf, t.pixels, cw * ch * 4);
    wf_frame_free(&ans);
    if (!built || rc->body_buf.failed) {
        rc->error = 1;
        return;
    }
    if (doc_fast(rc)) {
        s->stats.tiles++;
        s->stats.tile_bytes += rc->body_buf.content.length;
    }
}

void doc_req_events(RequestContext *rc, session *s, doc_entry *d) {
    u32 vs = 0;
    if (!query_vs(rc, &vs)) {
        doc_bad_request(rc);
        return;
    }
    doc_check_alive(rc, d);
    u64 before = d->changes;
    buf body;
    buf_init(&body, rc->zone, 0);
    bool made = false;
    if (d->open && !d->failed)
        events_exchange(rc, s, d, 0, vs, false, &body, &made);
    if (!d->failed) {
        doc_refresh_lock(rc, s, d);
        doc_autosave(rc, s, d);
    }
    if (d->failed) {
        buf_free(&body);
        doc_edit_ended(rc, d, s);
        return;
    }
    buf out;
    buf_init(&out, rc->zone, 0);
    buf_add(&out, DSC("{\"gen\":"));
    buf_add_number(&out, d->changes);
    if (d->unsaved)
        buf_add(&out, DSC(",\"unsaved\":true"));
    if (made) {
        buf_add(&out, DSC(",\"was\":"));
        buf_add_number(&out, before);
        buf_add(&out, DSC(","));
        buf_add64(&out, &body.content);
    }
    buf_add(&out, DSC("}"));
    doc_json_buf(rc, 200, &out);
    buf_free(&out);
    buf_free(&body);
    if (doc_fast(rc))
        s->stats.polls++;
}

void doc_req_input(RequestContext *rc, session *s, doc_entry *d) {
    u32 vs = 0;
    dsc64 body;
    if (!query_vs(rc, &vs) || !post_body(rc, &body)) {
        doc_bad_request(rc);
        return;
    }
    static thread_local input_frame frames[INPUT_LINES_MAX];
    u32 count = 0;
    bool valid = true;
    u64 at = 0;
    while (valid && at < body.length) {
        const char *start = body.pointer + at;
        const void *nl = std::memchr(start, '\n', body.length - at);
        u64 n = nl ? (u64)((const char *)nl - start) : body.length - at;
        at += n + 1;
        if (n == 0)
            continue;
        if (count == INPUT_LINES_MAX) {
            valid = false;
            break;
        }
        dsc line;
        dsc_make(&line, start, (u16)n);
        wf_line l;
        wf_line_init(&l);
        const dsc *why = nullptr;
        if (!wf_line_parse(&line, &l, &why) || !wf_line_ok(&l, d->kind, s->reading, &why) ||
            l.text.length > INPUT_VALUE_MAX) {
            valid = false;
        } else {
            input_frame &f = frames[count];
            buf_init(&f.payload, rc->zone, 0);
            f.kind = wf_line_request(&l, s->view, &f.payload);
            f.changes = wf_line_changes(&l, d->kind);
            f.add_sheet = l.type == 'a' && l.number[0] == WF_ARG_ADDSHEET;
            f.mouse = l.type == 'm' ? (int)l.number[0] : -1;
            f.x = l.number[1];
            f.y = l.number[2];
            count++;
            if (f.payload.failed || !f.kind)
                valid = false;
        }
        wf_line_free(&l);
    }
    auto free_frames = [&]() {
        for (u32 i = 0; i < count; i++)
            buf_free(&frames[i].payload);
    };
    if (!valid || count == 0) {
        free_frames();
        doc_bad_request(rc);
        return;
    }
    u64 before = d->changes;
    bool changed = false, refused = false;
    for (u32 i = 0; i < count && !refused; i++) {
        wf_frame ans;
        bool no_sheet = false;
        if (!doc_exchange(rc, d, frames[i].kind, &frames[i].payload, &ans) ||
            ans.kind != WF_ANS_DONE || !wf_dec_done_ans(ans.payload, ans.length, &no_sheet)) {
            refused = true;
        } else {
            const input_frame &f = frames[i];
            bool drag =
                f.mouse == 1 && s->mouse_down && (f.x != s->mouse_down_x || f.y != s->mouse_down_y);
            if (f.mouse == 0) {
                s->mouse_down = true;
                s->mouse_down_x = f.x;
                s->mouse_down_y = f.y;
            } else if (f.mouse == 1) {
                s->mouse_down = false;
            }
            if (f.changes) {
                changed = true;
                doc_req_changed(d, s);
            } else if (drag) {
                doc_req_changed(d, s);
            }
            if (frames[i].add_sheet && no_sheet)
                doc_log(rc, LOG_LEVEL_WARN, DSC("new sheet not added: "), &d->file_name,
                        DSC(": LibreOffice added none - asked with its own name, with one of the "
                            "worker's and at the end. Is the structure of the workbook "
                            "protected?"));
        }
        wf_frame_free(&ans);
    }
    free_frames();
    if (refused) {
        doc_worker_refused(rc, s, d);
        return;
    }
    change_answer(rc, s, d, vs, changed, before);
}

void doc_req_paste(RequestContext *rc, session *s, doc_entry *d) {
    u32 vs = 0;
    dsc64 text;
    if (!query_vs(rc, &vs) || !post_body(rc, &text) || !wf_paste_ok(&text)) {
        doc_bad_request(rc);
        return;
    }
    buf req;
    buf_init(&req, rc->zone, 0);
    wf_paste_req m = {s->view, text};
    wf_enc_paste(&req, &m);
    wf_frame ans;
    bool ok = doc_exchange(rc, d, WF_PASTE, &req, &ans) && ans.kind == WF_ANS_DONE;
    buf_free(&req);
    wf_frame_free(&ans);
    if (!ok) {
        doc_worker_refused(rc, s, d);
        return;
    }
    u64 before = d->changes;
    doc_req_changed(d, s);
    change_answer(rc, s, d, vs, true, before);
}

void doc_req_seltext(RequestContext *rc, session *s, doc_entry *d) {
    buf req;
    buf_init(&req, rc->zone, 0);
    wf_enc_view_id(&req, s->view);
    wf_frame ans;
    bool ok = doc_exchange(rc, d, WF_SELTEXT, &req, &ans);
    buf_free(&req);
    dsc64 text;
    if (!ok || ans.kind != WF_ANS_SELTEXT || !wf_dec_seltext_ans(ans.payload, ans.length, &text) ||
        text.length > WF_SELTEXT_MAX || !text_utf8_valid64(&text)) {
        wf_frame_free(&ans);
        doc_worker_refused(rc, s, d);
        return;
    }
    app_text_answer(rc, 200, &PLAIN, DSC(""));
    if (!buf_add64(&rc->body_buf, &text))
        rc->error = 1;
    wf_frame_free(&ans);
    if (doc_fast(rc))
        s->stats.selections++;
}

namespace {

// The requests answered with JSON made from one answer of one kind (lists, pages).
typedef bool (*json_maker)(buf *out, const wf_frame *ans);

bool make_lists(buf *out, const wf_frame *ans) {
    wf_lists_ans l;
    return wf_dec_lists_ans(ans->payload, ans->length, &l) && edanswer_lists(out, &l);
}

bool make_pages(buf *out, const wf_frame *ans) {
    wf_pages_ans p;
    return wf_dec_pages_ans(ans->payload, ans->length, &p) && p.count <= WF_PAGES_MAX &&
           edanswer_pages(out, &p);
}

void json_request(RequestContext *rc, session *s, doc_entry *d, u8 kind, u8 answer,
                  json_maker make) {
    buf req;
    buf_init(&req, rc->zone, 0);
    wf_frame ans;
    bool ok = doc_exchange(rc, d, kind, &req, &ans);
    buf_free(&req);
    buf out;
    buf_init(&out, rc->zone, 0);
    if (ok && ans.kind == answer && make(&out, &ans))
        doc_json_buf(rc, 200, &out);
    else
        doc_worker_refused(rc, s, d);
    buf_free(&out);
    wf_frame_free(&ans);
}

} // namespace

void doc_req_lists(RequestContext *rc, session *s, doc_entry *d) {
    json_request(rc, s, d, WF_LISTS, WF_ANS_LISTS, make_lists);
}

void doc_req_pages(RequestContext *rc, session *s, doc_entry *d) {
    json_request(rc, s, d, WF_PAGES, WF_ANS_PAGES, make_pages);
}
