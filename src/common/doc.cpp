// The open-document table and the session addresses (see doc.h for the model).
//
// An entry goes free -> opening (its lock held by the opener) -> open -> (failed) ->
// ended and closing -> free. The opener holds the entry's lock from the download to the
// first view, so a session that joins meanwhile waits on that lock and then finds the
// document open, or not open when the opener failed (it then looks again once).
//
// The admitted requests are answered by doc_req.cpp, doc_sheet.cpp and doc_lock.cpp
// through later_answer, which also keeps the meeting's addresses at 404 until that module
// exists.
#include "common/doc.h"

#include "common/doc_int.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/buf.h"
#include "common/cond.h"
#include "common/config.h"
#include "common/editload.h"
#include "common/fonts.h"
#include "common/job.h"
#include "common/lo_profile.h"
#include "common/str.h"
#include "common/sys.h"
#include "common/sys_edit.h"
#include "common/sys_files.h"
#include "common/text.h"
#include "common/view.h"
#include "common/wframe.h"

namespace {

// Upper bound that make_key puts on a reading view's key; a longer source and version make the
// load fail instead of being cut to a key that could match another document.
constexpr u32 KEY_MAX = 65000;
constexpr dsc JSON_TYPE = dsc_lit("application/json; charset=utf-8");

// Guards the search of the table, the key and in_use of an entry, its session, pin and active
// counts, and active_total. What belongs to the worker and the document is guarded by the entry's
// own lock instead.
std::mutex global_lock;
doc_entry entries[DOC_ENTRIES];
u32 active_total = 0; // admitted requests in the service, under the global lock

// The entries' strings start as empty dynamic strings.
struct table_init {
    // Runs during static initialisation. It must stay defined below entries, because objects of
    // one source file are constructed in the order of their definition and this loop writes into
    // the table.
    table_init() {
        for (doc_entry &e : entries)
            for (dsc *d : {&e.key, &e.work_dir, &e.extension, &e.file_name, &e.version,
                           &e.first_sheet, &e.lock_id, &e.wopi_src, &e.save_token})
                dsc_init(d);
    }
} table_init_now;

// The kinds of session, as bits of the address table.
constexpr u8 K_EDIT = 1, K_TEXT = 2, K_SHEET = 4, K_SLIDES = 8, K_MEMBER = 16;
// The kinds that show a document. K_MEMBER is left out because it is an additional bit: a session
// may have it together with a view or alone.
constexpr u8 K_VIEWS = K_EDIT | K_TEXT | K_SHEET | K_SLIDES;

enum tail_id : u8 {
    T_LOAD,
    T_TILE,
    T_EVENTS,
    T_INPUT,
    T_PASTE,
    T_SELTEXT,
    T_LISTS,
    T_PAGES,
    T_CLIENT,
    T_SAVE,
    T_CLOSE,
    T_PDFVIEW,
    T_STATE,
    T_SLIDE
};

// One row of the address table. A row matches on the exact tail and on the method, and a session
// may use it when it has at least one of the bits in kinds.
struct tail_route {
    const char *tail;
    bool post;
    u8 kinds;
    bool admitted; // needs a joined document and room (admission)
    tail_id id;
};

// Rows with post false answer GET and HEAD. Rows that are not admitted are told apart by id in
// doc_route, so a new one needs a branch there, or it ends in later_answer with a null document.
const tail_route tails[] = {
    {"/load", true, K_VIEWS, false, T_LOAD},
    {"/tile", false, K_VIEWS, true, T_TILE},
    {"/events", false, K_VIEWS, true, T_EVENTS},
    {"/input", true, K_EDIT | K_TEXT | K_SHEET, true, T_INPUT},
    {"/paste", true, K_EDIT, true, T_PASTE},
    {"/seltext", false, K_EDIT | K_TEXT | K_SHEET, true, T_SELTEXT},
    {"/lists", false, K_EDIT, true, T_LISTS},
    {"/pages", false, K_EDIT | K_TEXT, true, T_PAGES},
    {"/client", true, K_EDIT | K_SHEET, true, T_CLIENT},
    {"/save", true, K_EDIT, true, T_SAVE},
    {"/close", true, K_VIEWS | K_MEMBER, false, T_CLOSE},
    {"/pdfview", false, K_TEXT | K_SHEET | K_SLIDES, false, T_PDFVIEW},
    {"/state", false, K_MEMBER, false, T_STATE},
    {"/slide", true, K_MEMBER, false, T_SLIDE},
};

// Builds the bit set that doc_route tests against a row's kinds. An editor with a role gets 1 + 16
// = 17, so it passes both the "/save" row (1) and the "/state" row (16).
u8 session_kinds(const session *s) {
    u8 k = 0;
    if (s->editor)
        k |= K_EDIT;
    else if (s->reading)
        k |= s->reading_slides ? K_SLIDES : s->reading_sheet ? K_SHEET : K_TEXT;
    if (s->role != SESSION_ROLE_NONE)
        k |= K_MEMBER;
    return k;
}

// The mode number for the editload functions: 2 for slides, 1 for a sheet, 0 for text. Slides are
// tested before sheets, as in session_kinds, so both agree when the two flags are set.
int reading_kind(const session *s) {
    if (!s->reading)
        return EDITLOAD_EDITING;
    return s->reading_slides ? 2 : s->reading_sheet ? 1 : 0;
}

void json_answer(RequestContext *rc, u32 status, const dsc *body) {
    doc_json(rc, status, body);
}

void json_answer(RequestContext *rc, const char *body) {
    dsc b;
    dsc_cstr(&b, body);
    json_answer(rc, 200, &b);
}

void set_error(session *s, const char *text) {
    dsc t;
    dsc_cstr(&t, text);
    str_copy(&s->last_error, &t);
}

void log_text(RequestContext *rc, int level, const dsc *a, const dsc *b, const dsc *c = nullptr,
              const dsc *d = nullptr) {
    doc_log(rc, level, a, b, c, d);
}

// The document key: the WOPI source for editing; for a reading view the source with the
// file's version (a new version is a new document), or the session itself without one.
bool make_key(const session *s, dsc *key) {
    // The version stays out of the editing key, so that editors of one source meet in one entry.
    // The "read " prefix of the other keys keeps a reading view out of that entry.
    if (!s->reading)
        return cond_ok(str_copy(key, &s->wopi_src));
    // The session id makes the key this session's own, so without a version two readers never
    // share a document that may have changed between their loads.
    if (!s->version.length) {
        dsc id;
        dsc_make(&id, s->id, SESSION_ID_LENGTH);
        return cond_ok(str_concat(key, DSC("read "), &id, nullptr));
    }
    // The 32 leaves room for "read ", the decimal length and the space. The sum is taken in 64
    // bits so that it cannot wrap before the comparison.
    if ((u64)s->wopi_src.length + s->version.length + 32 > KEY_MAX)
        return false;
    // The length of the source goes in front because source and version are joined without a
    // separator: "ab" with "c" gives "read 2 abc", while "a" with "bc" gives "read 1 abc".
    dsc n;
    dsc_init(&n);
    bool ok =
        cond_ok(dsc_append_number(&n, s->wopi_src.length)) &&
        cond_ok(str_concat(key, DSC("read "), &n, DSC(" "), &s->wopi_src, &s->version, nullptr));
    str_free(&n);
    return ok;
}

bool exchange(RequestContext *rc, doc_entry *d, u8 kind, const buf *req, wf_frame *ans) {
    return doc_exchange(rc, d, kind, req, ans);
}

// Asks the worker for a view; false when none came.
bool new_view(RequestContext *rc, doc_entry *d, bool reading, u32 *view) {
    buf req;
    buf_init(&req, rc->zone, 0);
    wf_view_req v = {reading};
    wf_enc_view(&req, &v);
    wf_frame ans;
    // A failed exchange marks the document failed inside doc_exchange, but an answer of the wrong
    // kind or one that does not decode just returns false here. load relies on that difference
    // when it decides whether to look again.
    bool ok = exchange(rc, d, WF_VIEW, &req, &ans) && ans.kind == WF_ANS_VIEW &&
              wf_dec_view_ans(ans.payload, ans.length, view);
    wf_frame_free(&ans);
    buf_free(&req);
    return ok;
}

// The answer is not looked at, but the exchange can still mark the document failed, so a caller
// has to test d->failed afterwards. rc may be null, as when doc_leave calls this.
void close_view(RequestContext *rc, doc_entry *d, u32 view) {
    buf req;
    buf_init(&req, rc ? rc->zone : 0, 0);
    wf_enc_view_id(&req, view);
    wf_frame ans;
    exchange(rc, d, WF_CLOSEVIEW, &req, &ans);
    wf_frame_free(&ans);
    buf_free(&req);
}

// Looks whether the worker still runs (the entry's lock held).
void check_alive(RequestContext *rc, doc_entry *d) {
    // A document that has failed already is skipped, so its end is logged once, and an entry
    // without a worker is not taken for a failed one.
    if (d->failed || !d->worker || edit_worker_alive(d->worker))
        return;
    // This just marks the failure and counts it as a change, as doc_exchange does. Ending the
    // worker and the entry is left to fail_document, which the callers reach when they see the
    // mark.
    d->failed = true;
    d->changes++;
    dsc why;
    dsc_init(&why);
    edit_worker_exit_text(d->worker, &why);
    log_text(rc, LOG_LEVEL_ERROR, DSC("edit worker: edit worker exited: "), &why);
    str_free(&why);
}

// The first request that meets a failed document ends it for everyone (its lock held):
// the worker is ended, the file unlocked on the host with the token of the session at
// hand (null: none), the cluster lock released, and the entry is not joined again.
void fail_document(doc_entry *d, const dsc *token) {
    // Clearing the pointer lets several sessions run into the same failed document: the second
    // call finds no worker to end.
    if (d->worker) {
        edit_worker_end(d->worker);
        d->worker = nullptr;
    }
    doc_unlock(token, d);
    // From here the search in load passes over this entry, so a new load of the same key can open
    // the document in another entry while the old sessions still hold this one.
    d->ended = true;
}

// Detach and unpin (counts may be 0); releases the entry when nothing holds it any more,
// unlocking the file with token (the access token of the session that lets go; null when
// there is none). Neither lock is held by the caller.
void detach(doc_entry *d, u32 sessions, u32 pins, const dsc *token) {
    {
        std::lock_guard<std::mutex> g(global_lock);
        // The counts must match what the caller took before: 1 session for a join, 1 pin for a
        // request. They are unsigned, so giving back more than was taken would wrap and the entry
        // would never be released.
        d->sessions -= sessions;
        d->pins -= pins;
        // The test and the setting of closing happen under one hold of the global lock, so of
        // several callers letting go at once exactly one carries out the release below.
        if (d->sessions || d->pins || d->closing)
            return;
        d->ended = true;
        d->closing = true;
    }
    // Nobody can reach the entry now: new loads see it closing and answer "again".
    {
        // The global lock is not held here, because ending the worker and unlocking the file can
        // take time and would stop the whole table meanwhile.
        std::lock_guard<std::timed_mutex> l(d->lock);
        if (d->worker) {
            edit_worker_end(d->worker);
            d->worker = nullptr;
        }
        doc_unlock(token, d);
        // This covers an open that broke off before its worker started, for example when the file
        // could not be fetched after the directory had been made. With had_worker set, the
        // directory is not touched here.
        if (!d->had_worker && d->work_dir.length)
            sys_remove_tree(&d->work_dir, nullptr);
        doc_lock_clear(d);
        for (dsc *s : {&d->work_dir, &d->extension, &d->file_name, &d->version, &d->first_sheet})
            str_free(s);
        d->open = d->failed = d->ended_by_host = false;
        d->reading = d->shared_view = d->sheet_reading = d->had_worker = false;
    }
    // The key is freed under the global lock because load compares keys under it. in_use is
    // cleared last of all, after the clean-up, so that no load takes the entry while its fields
    // are still being reset.
    std::lock_guard<std::mutex> g(global_lock);
    str_free(&d->key);
    d->in_use = d->ended = d->closing = false;
    d->active = 0;
}

// The 410 of an ended document; the document is ended for everyone first (its lock held).
void edit_ended(RequestContext *rc, doc_entry *d, const session *s) {
    fail_document(d, &s->access_token);
    dsc body;
    dsc_init(&body);
    str_copy(&body, DSC("{\"ok\":false,\"ended\":true,\"saved\":"));
    // The page gets the age of the last save in whole seconds: a save at 10000 ms seen at 12500 ms
    // gives 2. Zero in last_save means there was none and becomes -1, and a time that seems to lie
    // ahead gives 0.
    if (d->last_save) {
        u64 now = sys_monotonic_ms();
        dsc_append_number(&body, now > d->last_save ? (now - d->last_save) / 1000 : 0);
    } else {
        str_append(&body, DSC("-1"));
    }
    if (d->ended_by_host)
        str_append(&body, DSC(",\"why\":\"host\""));
    str_append(&body, DSC("}"));
    json_answer(rc, 410, &body);
    str_free(&body);
}

// The answer of a joined session's load (the entry's lock held or the session's join
// just made).
void join_answer(RequestContext *rc, const doc_entry *d, u32 view) {
    dsc body;
    dsc_init(&body);
    str_copy(&body, DSC("{\"ok\":true,\"w\":"));
    dsc_append_number(&body, d->width);
    str_append(&body, DSC(",\"h\":"));
    dsc_append_number(&body, d->height);
    str_append(&body, DSC(",\"view\":"));
    dsc_append_number(&body, view);
    // A document of another kind gets no "kind" member at all, just the size and the view. A
    // negative number of parts is written as 0, since the number is appended unsigned.
    if (d->kind == WF_DOC_SHEET) {
        str_append(&body, DSC(",\"kind\":\"sheet\",\"sheet\":\""));
        text_js(&body, &d->first_sheet, EDITLOAD_SHEETS_MAX);
        str_append(&body, DSC("\""));
    } else if (d->kind == WF_DOC_PRESENTATION) {
        str_append(&body, DSC(",\"kind\":\"slides\",\"parts\":"));
        dsc_append_number(&body, d->parts > 0 ? (u64)d->parts : 0);
    }
    str_append(&body, DSC("}"));
    json_answer(rc, 200, &body);
    str_free(&body);
}

void open_failed_log(RequestContext *rc, const session *s, const dsc *why) {
    log_text(rc, LOG_LEVEL_WARN,
             s->reading ? DSC("reading view not opened, the PDF view is shown")
                        : DSC("edit open failed"),
             DSC(": "), why);
}

// Opens the document in the new entry d (its lock held, the session attached and
// opening). Answers the load; true with the session's view when it may join.
bool open_document(RequestContext *rc, session *s, doc_entry *d, u32 *view_out) {
    // The steps form one chain: each runs when those before it succeeded, and the first that fails
    // leaves its reason in last_error or its own text in answer. All paths then meet at the common
    // clean-up, where ok alone decides between joining and ending the entry.
    const config *c = config_get();
    const char *answer = "{\"ok\":false}";
    bool ok = false, sheets = false;
    dsc in, profile, lo_err;
    for (dsc *x : {&in, &profile, &lo_err})
        dsc_init(x);
    u32 view = 0;
    str_copy(&d->file_name, &s->file_name);
    // A reading view takes no lock, since it does not write to the file. For editing the lock
    // comes before the download, so that a refusal costs neither a directory nor a worker.
    int locked = s->reading ? DOC_LOCK_OK : doc_lock(rc, s, d);
    if (locked != DOC_LOCK_OK) {
        // Indexed directly by the result of doc_lock, so the order and the number of these texts
        // must follow the DOC_LOCK values.
        static const char *const answers[] = {"{\"ok\":false}",
                                              "{\"ok\":false,\"why\":\"farm\"}",
                                              "{\"ok\":false,\"why\":\"locked\"}",
                                              "{\"ok\":false,\"why\":\"here\"}",
                                              "{\"ok\":false,\"why\":\"refused\"}",
                                              "{\"ok\":false}"};
        answer = answers[locked];
    } else if (!job_create(c, &d->work_dir)) {
        set_error(s, "cannot create the document's directory");
    } else if (!cond_ok(str_concat(&in, &d->work_dir, DSC("/in."), &s->extension, nullptr)) ||
               !cond_ok(str_concat(&profile, &d->work_dir, DSC("/profile"), nullptr)) ||
               !cond_ok(str_copy(&d->extension, &s->extension))) {
        set_error(s, "out of memory");
    } else if (!view_fetch_file(rc, s, &in)) {
        set_error(s, "the document was not fetched from its host");
    } else if (!job_content_matches(&s->extension, &in)) {
        set_error(s, "the file's content does not match its extension");
    } else if (!lo_profile_write(&profile, &c->font_aliases)) {
        set_error(s, "cannot write the LibreOffice profile");
    } else {
        // The fonts go into the profile after it has been written and before the worker starts
        // with it.
        fonts_give(c, &profile);
        edit_worker_settings ws;
        ws.worker_path = c->worker_path;
        ws.memory_mb = c->edit_worker_memory_mb;
        ws.memory_wait_ms = 0;
        ws.sandbox = job_sandbox_mask(c);
        // The choice between the two LibreOffice directories depends on the extension and on the
        // mode, so the same file may run on a different one when it is read than when it is
        // edited.
        const dsc *lo =
            editload_lo_dir(&c->libreoffice_program_dir, &c->workbook_libreoffice_program_dir,
                            &s->extension, reading_kind(s), nullptr);
        d->worker = edit_worker_start(&ws, lo, &profile, &in, &lo_err);
        if (!d->worker) {
            str_copy(&s->last_error, &lo_err);
        } else {
            // Set as soon as a worker exists, even if the load fails later, because detach decides
            // by it whether to remove the directory itself.
            d->had_worker = true;
            buf req;
            buf_init(&req, rc->zone, 0);
            wf_frame ans;
            wf_load_ans la = {};
            bool loaded = exchange(rc, d, WF_LOAD, &req, &ans) && ans.kind == WF_ANS_LOAD &&
                          wf_dec_load_ans(ans.payload, ans.length, &la);
            buf_free(&req);
            if (!loaded) {
                set_error(s, "the document did not load");
            } else {
                int verdict =
                    editload_judge(&la, &s->extension, reading_kind(s), &c->libreoffice_program_dir,
                                   &c->workbook_libreoffice_program_dir, &s->last_error);
                if (verdict == EDITLOAD_OK) {
                    d->width = la.width;
                    d->height = la.height;
                    // A negative kind means that the worker did not report one; the kind expected
                    // for the extension and mode then stands in, so join_answer still picks the
                    // right form.
                    d->kind = la.kind >= 0 ? la.kind
                                           : editload_expected_kind(&s->extension, reading_kind(s));
                    d->parts = la.parts;
                    // A name over the limit is not copied, and first_sheet stays empty. The check
                    // also comes before the cast to 16 bits, which would otherwise cut the length
                    // silently.
                    if (la.part_name.length <= EDITLOAD_SHEETS_MAX)
                        str_copy_bytes(&d->first_sheet, (u16)la.part_name.length,
                                       la.part_name.pointer);
                    str_copy(&d->version, &s->version);
                    if (new_view(rc, d, s->reading, &view)) {
                        // Sessions that join a shared document later are given this same view
                        // instead of a new one, and doc_leave does not close it when one of them
                        // goes.
                        if (d->shared_view)
                            d->shared_view_id = view;
                        ok = true;
                    } else {
                        set_error(s, "the document has no view");
                    }
                } else if (verdict == EDITLOAD_KIND) {
                    answer = "{\"ok\":false,\"why\":\"kind\"}";
                } else if (verdict == EDITLOAD_DRAW) {
                    answer = "{\"ok\":false,\"why\":\"draw\"}";
                } else if (verdict == EDITLOAD_SHEETS) {
                    answer = "{\"ok\":false,\"why\":\"sheets\"}";
                    sheets = true;
                }
            }
            // Released after the last use of la, which was decoded from this frame's payload.
            wf_frame_free(&ans);
        }
    }
    for (dsc *x : {&in, &profile, &lo_err})
        str_free(x);
    if (ok) {
        // Set while the entry's lock is still held: sessions waiting on that lock read it first
        // and take false as a failed open.
        d->open = true;
        *view_out = view;
        join_answer(rc, d, view);
        return true;
    }
    if (sheets)
        log_text(rc, LOG_LEVEL_INFO, DSC("not edited in the browser: "), &s->file_name, DSC(": "),
                 &s->last_error);
    else
        open_failed_log(rc, s, &s->last_error);
    // Takes the entry out of the search before the lock is let go, so a waiting session that looks
    // again does not join the same failed entry.
    d->ended = true;
    json_answer(rc, answer);
    return false;
}

// The session has joined d with its view (taken after the document's lock is let go:
// the session's lock comes first in the order).
void joined_now(session *s, doc_entry *d, u32 view) {
    // The four fields change together under edit_lock, because admitted and doc_leave read doc and
    // view there as soon as they see joined.
    std::lock_guard<std::mutex> sl(s->edit_lock);
    s->joined = true;
    s->opening = false;
    s->doc = d;
    s->view = view;
}

// A load ends in one of three ways: it repeats the answer of a session already joined, joins an
// entry with the same key, or claims a free entry and opens the document in it. Whatever path does
// not join must clear opening again, or later loads of this session would be refused for good.
void load(RequestContext *rc, session *s) {
    doc_entry *joined = nullptr;
    u32 joined_view = 0;
    {
        std::lock_guard<std::mutex> sl(s->edit_lock);
        if (s->joined) {
            joined = s->doc;
            joined_view = s->view;
            std::lock_guard<std::mutex> g(global_lock);
            // The pin is taken while edit_lock is still held, so a doc_leave running at the same
            // time cannot detach the session and release the entry in between.
            joined->pins++;
        } else if (s->opening) {
            // A second load during the first is turned away at once instead of waiting, so that
            // one session cannot be counted twice on a document.
            json_answer(rc, "{\"ok\":false}");
            return;
        } else {
            s->opening = true;
        }
    }
    if (joined) {
        {
            std::lock_guard<std::timed_mutex> l(joined->lock);
            check_alive(rc, joined);
            if (joined->failed || joined->ended)
                edit_ended(rc, joined, s);
            else
                join_answer(rc, joined, joined_view);
        }
        detach(joined, 0, 1, &s->access_token);
        return;
    }
    auto done_opening = [s]() {
        std::lock_guard<std::mutex> sl(s->edit_lock);
        s->opening = false;
    };
    const config *c = config_get();
    dsc key;
    dsc_init(&key);
    if (!make_key(s, &key)) {
        done_opening();
        json_answer(rc, "{\"ok\":false}");
        return;
    }
    // The second round is for a session that waited on an entry which then turned out failed or
    // not open. That entry is ended by then, so the search passes over it and may claim a free
    // one.
    for (int attempt = 0; attempt < 2; attempt++) {
        doc_entry *join = nullptr, *free_entry = nullptr;
        bool again = false;
        u32 reading_open = 0;
        {
            std::lock_guard<std::mutex> g(global_lock);
            // The loop runs through the whole table even after a match, because reading_open must
            // count every reading document for the limit below.
            for (doc_entry &e : entries) {
                if (!e.in_use) {
                    if (!free_entry)
                        free_entry = &e;
                    continue;
                }
                if (!e.ended && e.reading)
                    reading_open++;
                if (str_differs(&e.key, &key))
                    continue;
                // An entry that is ended but not yet closing does neither: it is held by its old
                // sessions, and the key may be opened anew beside it. One that is closing still
                // has its worker and lock to give up, so the load must wait for a later try.
                if (!e.ended && !join)
                    join = &e;
                else if (e.closing)
                    again = true;
            }
            if (join) {
                // Counted before waiting on the entry's lock, so the entry cannot be released
                // while this session waits.
                join->sessions++;
            } else if (!again && free_entry &&
                       !(s->reading && reading_open >= (c ? c->reading_view_documents : 0))) {
                doc_entry *d = free_entry;
                if (!cond_ok(str_copy(&d->key, &key))) {
                    // A key that cannot be copied is handled like a full table: the null pointer
                    // leads to the "full" answer below, and the entry stays free.
                    free_entry = nullptr;
                } else {
                    d->in_use = true;
                    d->ended = d->closing = false;
                    // This one session stands for the opener until joined_now; a failed open gives
                    // it back through detach.
                    d->sessions = 1;
                    d->pins = 0;
                    d->active = 0;
                    d->reading = s->reading;
                    d->sheet_reading = s->reading && s->reading_sheet;
                    d->shared_view = s->reading && s->reading_slides;
                    // Locked before the global lock is let go. Otherwise a second session could
                    // find the entry and lock it first, and would see a document that is not open.
                    d->lock.lock(); // held for the whole open
                }
            }
        }
        if (join) {
            u32 view = 0;
            bool viewed = false, retry = false;
            {
                std::lock_guard<std::timed_mutex> l(join->lock);
                check_alive(rc, join);
                if (join->open && !join->failed) {
                    if (join->shared_view) {
                        // No exchange is needed here, since the view made at the opening serves
                        // all sessions of the document.
                        view = join->shared_view_id;
                        viewed = true;
                    } else {
                        viewed = new_view(rc, join, s->reading, &view);
                    }
                }
                if (viewed) {
                    join_answer(rc, join, view);
                } else {
                    if (join->failed)
                        fail_document(join, &s->access_token);
                    // A running, open document that gives no view is not tried again: a second
                    // round would join the same entry and most likely meet the same answer.
                    retry = join->failed || !join->open;
                }
            }
            if (viewed) {
                joined_now(s, join, view);
                str_free(&key);
                return;
            }
            // Gives back the session counted above. The inner block has ended by now, as detach
            // takes the entry's lock itself when it releases the entry.
            detach(join, 1, 0, &s->access_token);
            if (retry && attempt == 0)
                continue;
            set_error(s, s->reading ? "The document could not be opened for reading."
                                    : "The document could not be opened for editing.");
            break;
        }
        if (again) {
            set_error(s, "The document is still being closed. Please try again in a moment.");
            done_opening();
            json_answer(rc, "{\"ok\":false,\"again\":true}");
            str_free(&key);
            return;
        }
        // No entry was claimed when either limit applies. With 2 reading documents allowed and 2
        // counted, a reader is answered "full" even though free_entry is set, while an editor
        // would have got that entry. reading_open is the number from the search, so this agrees
        // with the decision made under the lock.
        if (!free_entry || s->reading) {
            bool full = !free_entry;
            bool reading_full = s->reading && reading_open >= (c ? c->reading_view_documents : 0);
            if (full || reading_full) {
                const char *why = full ? "all places for open documents are taken"
                                       : "as many documents as ReadingViewDocuments allows are "
                                         "open in the reading view already";
                set_error(s, full ? "Too many documents are open. Please try again later." : why);
                if (s->reading) {
                    dsc w;
                    dsc_cstr(&w, why);
                    log_text(rc, LOG_LEVEL_INFO,
                             DSC("reading view not opened, the PDF view is shown: "), &s->file_name,
                             DSC(": "), &w);
                }
                done_opening();
                json_answer(rc, "{\"ok\":false,\"why\":\"full\"}");
                str_free(&key);
                return;
            }
        }
        doc_entry *d = free_entry;
        u32 view = 0;
        bool joined = open_document(rc, s, d, &view);
        // Unlocked before joined_now or done_opening takes edit_lock, to keep the order of the
        // locks.
        d->lock.unlock();
        if (joined) {
            joined_now(s, d, view);
        } else {
            done_opening();
            detach(d, 1, 0, &s->access_token);
        }
        str_free(&key);
        return;
    }
    // Reached by the break above, when joining brought no view and no further round is due. The
    // session was detached there already, so just the flag and the key remain.
    done_opening();
    json_answer(rc, "{\"ok\":false}");
    str_free(&key);
}

// The answers of the admitted requests (doc_req.cpp, doc_sheet.cpp, doc_lock.cpp). The
// meeting's state and slide come with a later module: until then they are answered as
// addresses this build does not have.
void later_answer(RequestContext *rc, session *s, doc_entry *d, tail_id id) {
    // Admitted requests arrive with the entry's lock held and d set. For T_STATE and T_SLIDE d is
    // null, which is why the default branch must not use it.
    switch (id) {
    case T_TILE:
        doc_req_tile(rc, s, d);
        return;
    case T_EVENTS:
        doc_req_events(rc, s, d);
        return;
    case T_INPUT:
        doc_req_input(rc, s, d);
        return;
    case T_PASTE:
        doc_req_paste(rc, s, d);
        return;
    case T_SELTEXT:
        doc_req_seltext(rc, s, d);
        return;
    case T_LISTS:
        doc_req_lists(rc, s, d);
        return;
    case T_PAGES:
        doc_req_pages(rc, s, d);
        return;
    case T_CLIENT:
        doc_req_client(rc, s, d);
        return;
    case T_SAVE:
        doc_req_save(rc, s, d);
        return;
    default:
        app_not_found(rc);
    }
}

u32 threads_now() {
    const config *c = config_get();
    return c ? c->threads : 1;
}

// Admission of a request that works on the session's document; answers everything but
// the admitted request itself, which later_answer gets.
void admitted(RequestContext *rc, session *s, tail_id id) {
    // A request counts as active from admission until it has been answered, including its wait for
    // the document's lock. Both limits thus bound the threads that one slow document can tie up.
    doc_entry *d = nullptr;
    u32 threads = threads_now();
    u32 limit = doc_service_limit(threads), per_doc = doc_document_limit(threads);
    bool busy = false;
    {
        std::lock_guard<std::mutex> sl(s->edit_lock);
        if (s->joined) {
            d = s->doc;
            std::lock_guard<std::mutex> g(global_lock);
            // Checking and counting happen in one hold of the global lock, so two requests cannot
            // both take the last place.
            if (active_total >= limit || d->active >= per_doc) {
                busy = true;
            } else {
                active_total++;
                d->active++;
                d->pins++;
            }
        }
    }
    if (!d) {
        app_not_found(rc);
        return;
    }
    if (busy) {
        // Nothing was counted or pinned for a busy request, so it returns without detach.
        json_answer(rc, 503, DSC("{\"ok\":false,\"busy\":true}"));
        app_set_header(rc, DSC("Retry-After"), DSC("1"));
        return;
    }
    {
        std::lock_guard<std::timed_mutex> l(d->lock);
        // Looked at before the handler runs, so a worker that died between two requests gives the
        // 410 answer instead of a failed exchange.
        check_alive(rc, d);
        if (d->failed || d->ended)
            edit_ended(rc, d, s);
        else
            later_answer(rc, s, d, id);
    }
    {
        // The counts go down before the pin is given back: after detach the entry may be free and
        // taken by another document, whose count this would then lower.
        std::lock_guard<std::mutex> g(global_lock);
        active_total--;
        d->active--;
    }
    detach(d, 0, 1, &s->access_token);
}

} // namespace

u32 doc_service_limit(u32 threads) {
    return app_gate_limit(threads);
}

u32 doc_document_limit(u32 threads) {
    // With 12 threads the service limit is 10 and one document gets 5; with 8 threads they are 6
    // and 4. At 9 the fixed 4 equals half rounded down, so the limit does not jump when the rule
    // changes.
    u32 c = doc_service_limit(threads);
    return c > 9 ? c / 2 : 4;
}

u32 doc_open_count() {
    std::lock_guard<std::mutex> g(global_lock);
    // Entries that have ended or are closing still count, as they occupy their place until detach
    // clears in_use.
    u32 n = 0;
    for (const doc_entry &e : entries)
        n += e.in_use;
    return n;
}

void doc_leave(session *s) {
    // Clearing joined under edit_lock makes a second call return at once, so an explicit close
    // followed by the session's destruction detaches just once.
    doc_entry *d;
    u32 view;
    bool last;
    {
        std::lock_guard<std::mutex> sl(s->edit_lock);
        if (!s->joined)
            return;
        d = s->doc;
        view = s->view;
        s->joined = false;
        s->doc = nullptr;
        std::lock_guard<std::mutex> g(global_lock);
        d->pins++;
        // The count still includes this session, so 1 means that no other session holds the
        // document. It is read here because the global lock is not taken again before detach.
        last = d->sessions == 1;
    }
    {
        std::lock_guard<std::timed_mutex> l(d->lock);
        // The last editor to go takes the changes along to the host before the unlock.
        if (last && d->open && !d->failed && d->unsaved && d->lock_id.length && !sys_stopping())
            doc_save(nullptr, &s->access_token, d);
        // A shared view stays open for the other sessions of the document. During a stop the
        // exchange is left out, as the worker is simply ended.
        if (d->open && !d->failed && !sys_stopping() &&
            !(d->shared_view && view == d->shared_view_id))
            close_view(nullptr, d, view);
        // Tested after the save and the closing of the view, since either exchange may have marked
        // the document failed just now.
        if (d->failed)
            fail_document(d, &s->access_token);
    }
    detach(d, 1, 1, &s->access_token);
}

void doc_table_save_unsaved(u32 limit_ms) {
    // One deadline for the whole table, not for each document: with 5000 ms in all, a wait of 3000
    // ms for the first busy document leaves at most 2000 ms for the next.
    u64 until = sys_monotonic_ms() + limit_ms;
    bool done[DOC_ENTRIES] = {};
    // First the documents nobody works on, then a wait for the busy ones while time is left.
    for (int pass = 0; pass < 2; pass++) {
        for (u32 i = 0; i < DOC_ENTRIES; i++) {
            doc_entry &e = entries[i];
            if (done[i])
                continue;
            {
                std::lock_guard<std::mutex> g(global_lock);
                if (!e.in_use || e.closing) {
                    done[i] = true;
                    continue;
                }
                // Keeps the entry from being released and reused after the global lock is let go,
                // while this loop waits for its lock.
                e.pins++;
            }
            u64 now = sys_monotonic_ms();
            // The first pass never waits, so a busy document cannot use up the time of those that
            // could be saved at once. In the second, now < until also keeps the unsigned
            // difference from wrapping.
            bool mine = pass == 0 ? e.lock.try_lock()
                                  : now < until &&
                                        e.lock.try_lock_for(std::chrono::milliseconds(until - now));
            if (mine) {
                done[i] = true;
                // No session is at hand here, so the save uses the token kept in the entry;
                // without one, or without a lock id, the document is passed over.
                if (e.open && !e.failed && e.unsaved && e.lock_id.length && e.save_token.length) {
                    int r = doc_save(nullptr, &e.save_token, &e);
                    doc_log(nullptr, r == DOC_SAVE_OK ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR,
                            r == DOC_SAVE_OK ? DSC("saved before the stop: ")
                                             : DSC("not saved before the stop: "),
                            &e.file_name, DSC(" (the host's lock stays for the next start)"));
                }
                // Must come before detach, which may take this same lock, and the lock is not
                // recursive.
                e.lock.unlock();
            } else if (pass == 1) {
                log_write(LOG_LEVEL_WARN,
                          DSC("an open document was busy until the stop's time for saving ran "
                              "out; changes it may have had are not saved"));
            }
            detach(&e, 0, 1, nullptr);
        }
    }
}

void doc_table_stop() {
    for (doc_entry &e : entries) {
        bool used;
        {
            std::lock_guard<std::mutex> g(global_lock);
            used = e.in_use;
        }
        if (!used)
            continue;
        // The worker is ended under the entry's lock, so not in the middle of an exchange. The
        // pointer is cleared so that a later detach does not end it twice.
        std::lock_guard<std::timed_mutex> l(e.lock);
        if (e.worker) {
            edit_worker_end(e.worker);
            e.worker = nullptr;
        }
    }
}

void doc_route(RequestContext *rc, const dsc *session_id, const dsc *tail) {
    bool post = rc->method == APP_METHOD_POST;
    bool get = rc->method == APP_METHOD_GET || rc->method == APP_METHOD_HEAD;
    const tail_route *t = nullptr;
    for (const tail_route &r : tails) {
        // Length and bytes must both match, so "/loads" does not reach "/load". A known tail with
        // the wrong method matches no row and is answered 404 as well.
        if (tail->length == std::strlen(r.tail) &&
            std::memcmp(tail->pointer, r.tail, tail->length) == 0 && (r.post ? post : get)) {
            t = &r;
            break;
        }
    }
    if (!t) {
        app_not_found(rc);
        return;
    }
    session *s = session_find(session_id);
    if (!s) {
        app_not_found(rc);
        return;
    }
    // Answered like an unknown address, so the reply does not tell that the session exists but is
    // of another kind.
    if (!(session_kinds(s) & t->kinds)) {
        app_not_found(rc);
    } else if (t->admitted) {
        admitted(rc, s, t->id);
    } else if (t->id == T_LOAD) {
        load(rc, s);
    } else if (t->id == T_CLOSE) {
        // The answer is ok even when the session had not joined a document, since doc_leave then
        // returns without doing anything; a repeated close does no harm.
        doc_leave(s);
        json_answer(rc, "{\"ok\":true}");
    } else if (t->id == T_PDFVIEW) {
        view_frame_page(rc, s);
    } else {
        later_answer(rc, s, nullptr, t->id);
    }
    // The one release for the session found above. It comes after all branches because they use
    // the session up to their last step, for example its access token in detach.
    session_release(s);
}

bool doc_exchange(RequestContext *rc, doc_entry *d, u8 kind, const buf *req, wf_frame *ans) {
    // Emptied before anything can fail, so callers may pass the frame to wf_frame_free whatever
    // the result.
    ans->kind = 0;
    ans->payload = nullptr;
    ans->length = 0;
    // Returns without a log line, because the failure was logged when it was first noticed.
    if (!d->worker || d->failed)
        return false;
    wf_pipes p = edit_worker_pipes(d->worker);
    const config *c = config_get();
    int io = wf_exchange(&p, kind, req, c ? c->edit_timeout_sec : 0, sys_stopping,
                         rc ? rc->zone : 0, ans);
    if (io == WF_IO_OK)
        return true;
    // One failed exchange ends the use of the pipes for good. If the worker answered late, that
    // answer could otherwise be read as the reply to the next request.
    d->failed = true;
    d->changes++;
    doc_log(rc, LOG_LEVEL_ERROR, DSC("edit worker: "), wf_io_text(io));
    return false;
}

void doc_edit_ended(RequestContext *rc, doc_entry *d, const session *s) {
    edit_ended(rc, d, s);
}

void doc_check_alive(RequestContext *rc, doc_entry *d) {
    check_alive(rc, d);
}

void doc_json(RequestContext *rc, u32 status, const dsc *body) {
    app_text_answer(rc, status, &JSON_TYPE, body);
}

void doc_json_buf(RequestContext *rc, u32 status, const buf *body) {
    // The answer is started with an empty body and the content is then appended to the response's
    // own buffer. A buffer that had failed while it was filled sets rc->error, so a truncated body
    // does not pass as a complete one.
    app_text_answer(rc, status, &JSON_TYPE, DSC(""));
    if (body->failed || !buf_add64(&rc->body_buf, &body->content))
        rc->error = 1;
}

void doc_log(RequestContext *rc, int level, const dsc *a, const dsc *b, const dsc *c,
             const dsc *d) {
    dsc line;
    dsc_init(&line);
    // The list of str_concat ends at the first null pointer, so missing parts are replaced by
    // empty strings. If the line cannot be built, nothing is logged.
    if (cond_ok(str_concat(&line, a, b, c ? c : DSC(""), d ? d : DSC(""), nullptr))) {
        if (rc)
            app_log_with_reference(rc, level, &line);
        else
            log_write(level, &line);
    }
    str_free(&line);
}
