// The workbook's own request below a session: POST client, which tells LibreOffice the
// view's tile zoom and visible area and answers the column and row headers the page draws
// beside its tiles.
//
// The rest of what a workbook needs on this side lives where its kind of request lives:
// the sheet commands (go to, add, rename, delete), the cell text and the cell address are
// input lines checked by wframe's line and value rules in doc_req.cpp, which also logs a
// sheet that LibreOffice would not add; the limit of sheets at open is editload's verdict,
// answered and logged by doc.cpp's load. The sheet list and the cell state stay in the
// worker and reach the page with the view state of every poll; this file keeps nothing.
//
// The handler walks its checks in order: a document that is not a workbook has no such
// address (404); all six values must be there and pass the header-area rule (400) before
// anything reaches the worker. The worker's answer is held to the 'h' frame's rules by its
// decoder (at most 1000 headers a list, labels of 1 to 8 ASCII letters or digits, nothing
// left over), so a label goes into the JSON as it stands. A refusal or an answer out of
// form gives 500 and the document stays open; a failed exchange fails the document and
// gives the 410 of an ended one. Called by doc.cpp's later_answer with the document's
// lock held and the request admitted.
#include "common/doc_int.h"
#include "common/str.h"
#include "common/sys.h"
#include "common/text.h"

namespace {

// The query's values in the order of wf_client_req after the view.
constexpr const char *CLIENT_PARAMS[] = {"tpx", "ttw", "x", "y", "w", "h"};
constexpr u32 CLIENT_PARAM_COUNT = sizeof CLIENT_PARAMS / sizeof CLIENT_PARAMS[0];

// A present unsigned decimal of the query no larger than the largest coordinate (every
// value the area rule lets through is below it); false when missing or malformed.
bool client_value(RequestContext *rc, const char *name, i64 *out) {
    dsc n, v;
    dsc_cstr(&n, name);
    dsc_init(&v);
    u64 number = 0;
    bool ok = text_query_param(&rc->query, &n, &v, false) == 1 && dsc_to_number(&v, &number) &&
              number <= WF_COORD_MAX;
    str_free(&v);
    *out = (i64)number;
    return ok;
}

// One header list: first index, start, then label and end of each header; negative
// positions as 0.
void add_header_list(buf *out, const wf_header_list *l) {
    auto position = [out](i32 v) { buf_add_number(out, v < 0 ? 0 : (u64)v); };
    buf_add_number(out, l->first);
    buf_add(out, DSC(","));
    position(l->start);
    for (u32 i = 0; i < l->count; i++) {
        buf_add(out, DSC(",\""));
        buf_add64(out, &l->items[i].label);
        buf_add(out, DSC("\","));
        position(l->items[i].end);
    }
}

} // namespace

void doc_req_client(RequestContext *rc, session *s, doc_entry *d) {
    if (d->kind != WF_DOC_SHEET) {
        app_not_found(rc);
        return;
    }
    i64 v[CLIENT_PARAM_COUNT];
    bool valid = true;
    for (u32 i = 0; i < CLIENT_PARAM_COUNT && valid; i++)
        valid = client_value(rc, CLIENT_PARAMS[i], &v[i]);
    if (!valid || !wf_client_ok(v[0], v[1], v[2], v[3], v[4], v[5])) {
        doc_bad_request(rc);
        return;
    }
    buf req;
    buf_init(&req, rc->zone, 0);
    wf_client_req m = {s->view, (u32)v[0], (u32)v[1], (i32)v[2], (i32)v[3], (i32)v[4], (i32)v[5]};
    wf_enc_client(&req, &m);
    wf_frame ans;
    bool ok = doc_exchange(rc, d, WF_CLIENT, &req, &ans);
    buf_free(&req);
    static thread_local wf_client_ans h; // about 50 KB: kept off the request thread's stack
    if (!ok || ans.kind != WF_ANS_CLIENT || !wf_dec_client_ans(ans.payload, ans.length, &h)) {
        wf_frame_free(&ans);
        doc_worker_refused(rc, s, d);
        return;
    }
    buf out;
    buf_init(&out, rc->zone, 0);
    buf_add(&out, DSC("{\"c\":["));
    add_header_list(&out, &h.columns);
    buf_add(&out, DSC("],\"r\":["));
    add_header_list(&out, &h.rows);
    buf_add(&out, DSC("]}"));
    wf_frame_free(&ans); // the labels are views into the answer
    doc_json_buf(rc, 200, &out);
    buf_free(&out);
    if (doc_fast(rc))
        s->stats.polls++;
}
