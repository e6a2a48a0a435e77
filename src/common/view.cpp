// The document view flow (see view.h).
//
// view_post is one function that walks the checks of the POST in their order; the first
// that fails answers its page and nothing is created. Only after the request has passed
// every check that needs no host does it get its diagnostic reference, which then goes
// to the host as the correlation id, onto the session (for the failure page of a later
// preparation) and into every log line of the flow, so an administrator can match the
// page a user saw, the service's log and the host's own log.
//
// The decision and the filling of the session are kept apart from the page that is
// answered: view_pick_page is the one place that maps the decision to a page. The
// editor's page and the reading views of texts and workbooks are built by editpage.cpp;
// the meeting page and a presentation's reading view (the slides page) come with their
// own module, and until it is linked in that function answers the PDF view page for them.
//
// The document is prepared by the conversion job (job.cpp), which gets plain inputs (the
// configuration, the extension, the fetch step) and gives back a result; prepare_session
// is the one place that copies the result into the session. The fetch step, which knows
// the session's WOPISrc and token, stays here.
//
// view_prepared_document holds the session (a reference taken by session_find) from the
// lookup until the listener has opened the PDF in the job directory for sending: the
// release callback of the answer drops it, so a sweep that removes the session meanwhile
// only dooms it, and once the file is open its descriptor keeps it readable to the last
// byte even when the job directory goes.
#include "common/view.h"

#include <cstring>
#include <mutex>

#include "common/buf.h"
#include "common/cond.h"
#include "common/config.h"
#include "common/editpage.h"
#include "common/job.h"
#include "common/str.h"
#include "common/text.h"
#include "common/uitext.h"
#include "common/url.h"
#include "common/wopi.h"
#include "common/sys.h"

namespace {

constexpr i32 ENGLISH = 0; // the catalog slot of the built-in English texts
// The time the POST gives CheckFileInfo or CheckFolderInfo; the download gets the file
// transfers' budget for MaxFileSizeMB. Both bound how long a slow host holds the thread.
constexpr u32 VIEW_HOST_BUDGET_MS = WOPI_METADATA_BUDGET_MS;
constexpr u64 MIB = 1ull << 20;
constexpr u32 FORM_TYPE_LENGTH = 33; // "application/x-www-form-urlencoded"

constexpr dsc FORM_TYPE = dsc_lit("application/x-www-form-urlencoded");
constexpr dsc WRONG_PATH =
    dsc_lit("WOPISrc is not the address of a WOPI file (.../wopi*/files/<id>)");

// The extensions the browser editor edits.
constexpr const char *EDITED_EXTENSIONS[] = {"docx", "docm", "odt", "xlsx", "ods"};

// Where the decision sends the request; view_pick_page answers it.
enum view_page : u8 { PAGE_EDITOR, PAGE_READING, PAGE_BROADCAST, PAGE_PDF };

// What the path of WOPISrc names.
enum wopi_target : u8 { TARGET_NONE, TARGET_FILE, TARGET_FOLDER };

bool add(RequestContext *rc, const char *s) {
    return buf_add_bytes(&rc->body_buf, s, std::strlen(s));
}

// A string operation of the answer failed: the router turns the answer into the 500.
void check(RequestContext *rc, u32 status) {
    if (!cond_ok(status))
        rc->error = 1;
}

const dsc *ancestors_of(const session *s) {
    return s && s->online_viewer ? app_viewer_ancestors() : app_wopi_ancestors();
}

void refuse(RequestContext *rc, u32 status, ui_text_id title, ui_text_id message) {
    app_error_page(rc, status, title, message, app_wopi_ancestors());
}

// A token goes to the host in a header: one with a control byte is malformed.
bool token_usable(const dsc *token) {
    for (u32 i = 0; i < token->length; i++) {
        u8 c = u8(token->pointer[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

bool form_content_type(RequestContext *rc) {
    dsc v;
    return rc->header_get && rc->header_get(rc, DSC("Content-Type"), &v) &&
           view_form_content_type(&v);
}

bool equal_blind(const dsc *a, const char *b) {
    dsc t;
    dsc_cstr(&t, b);
    return a->length == t.length && str_compare_blind(a, &t) == 0;
}

bool starts_blind(const dsc *a, const char *b) {
    dsc t, head;
    dsc_cstr(&t, b);
    if (a->length < t.length)
        return false;
    dsc_sub(&head, a, 0, t.length);
    return str_compare_blind(&head, &t) == 0;
}

// A segment that reads "." or ".." once "%2e" is taken for a dot.
bool dot_segment(const dsc *seg) {
    u32 dots = 0;
    for (u32 i = 0; i < seg->length;) {
        if (seg->pointer[i] == '.') {
            i++;
        } else if (i + 2 < seg->length && seg->pointer[i] == '%' && seg->pointer[i + 1] == '2' &&
                   (seg->pointer[i + 2] == 'e' || seg->pointer[i + 2] == 'E')) {
            i += 3;
        } else {
            return false;
        }
        dots++;
    }
    return dots == 1 || dots == 2;
}

// An encoded "/" or "\" inside a segment would change what the host takes for the path.
bool encoded_separator(const dsc *seg) {
    for (u32 i = 0; i + 2 < seg->length; i++) {
        if (seg->pointer[i] != '%')
            continue;
        char a = seg->pointer[i + 1], b = seg->pointer[i + 2];
        if ((a == '2' && (b == 'f' || b == 'F')) || (a == '5' && (b == 'c' || b == 'C')))
            return true;
    }
    return false;
}

constexpr u32 SEGMENTS_MAX = 256;

// What the path names: ".../wopi*/files/<id>", or in notebook mode also
// ".../wopi*/folders/<id>"; a path with a dot segment or an encoded separator is no use.
wopi_target path_target(const dsc *path, bool folders_too) {
    dsc segs[SEGMENTS_MAX];
    u32 n = 0;
    u32 start = (path->length > 0 && path->pointer[0] == '/') ? 1 : 0;
    for (u32 i = start; i <= path->length; i++) {
        if (i == path->length || path->pointer[i] == '/') {
            if (n == SEGMENTS_MAX)
                return TARGET_NONE;
            dsc_sub(&segs[n++], path, start, i - start);
            start = i + 1;
        }
    }
    for (u32 i = 0; i < n; i++)
        if (dot_segment(&segs[i]) || encoded_separator(&segs[i]))
            return TARGET_NONE;
    for (u32 i = 0; i + 2 < n; i++) {
        if (!starts_blind(&segs[i], "wopi") || segs[i + 2].length == 0)
            continue;
        if (equal_blind(&segs[i + 1], "files"))
            return TARGET_FILE;
        if (folders_too && equal_blind(&segs[i + 1], "folders"))
            return TARGET_FOLDER;
    }
    return TARGET_NONE;
}

bool edited_extension(const dsc *ext) {
    for (const char *e : EDITED_EXTENSIONS)
        if (equal_blind(ext, e))
            return true;
    return false;
}

// The reasons why editing is not allowed, joined by "; ", in the slot's language.
u32 edit_reasons(dsc *out, i32 lang, const config *c, bool edited, const FileInfo *f) {
    struct reason {
        bool applies;
        ui_text_id text;
    };
    const reason reasons[] = {
        {!c->enable_editing, UI_BAR_NOEDIT_OFF},      {!edited, UI_BAR_NOEDIT_TYPE},
        {!f->user_can_write, UI_BAR_NOEDIT_WRITE},    {f->read_only, UI_BAR_NOEDIT_READONLY},
        {f->web_editing_disabled, UI_BAR_NOEDIT_WEB}, {!f->supports_locks, UI_BAR_NOEDIT_LOCKS},
        {!f->supports_update, UI_BAR_NOEDIT_UPDATE},
    };
    u32 st = str_copy(out, DSC(""));
    bool first = true;
    for (const reason &r : reasons) {
        if (!r.applies)
            continue;
        dsc t = ui_text(lang, r.text);
        st = first ? str_append(out, &t) : str_concat(out, out, DSC("; "), &t, nullptr);
        first = false;
    }
    return st;
}

// The English reasons followed by the host's flags, for the log.
u32 edit_reasons_logged(dsc *out, const config *c, bool edited, const FileInfo *f) {
    edit_reasons(out, ENGLISH, c, edited, f);
    struct flag {
        const char *name;
        bool value;
    };
    const flag flags[] = {
        {" (UserCanWrite=", f->user_can_write},
        {" ReadOnly=", f->read_only},
        {" WebEditingDisabled=", f->web_editing_disabled},
        {" SupportsLocks=", f->supports_locks},
        {" SupportsUpdate=", f->supports_update},
    };
    u32 st = SS_NORMAL;
    for (const flag &x : flags) {
        dsc name;
        dsc_cstr(&name, x.name);
        st = str_concat(out, out, &name, x.value ? DSC("1") : DSC("0"), nullptr);
    }
    return cond_ok(st) ? str_append(out, DSC(")")) : st;
}

// A host-given address is kept only when it parses and names an allowed host.
bool allowed_address(const dsc *text) {
    if (text->length == 0)
        return false;
    url u;
    url_init(&u);
    bool ok = url_parse(&u, text, nullptr) && config_host_allowed(&u);
    url_free(&u);
    return ok;
}

void log_line(RequestContext *rc, int level, const dsc *a, const dsc *b) {
    dsc line;
    dsc_init(&line);
    if (cond_ok(str_concat(&line, a, b, nullptr)))
        app_log_with_reference(rc, level, &line);
    str_free(&line);
}

// The one place where the decision becomes a page.
void view_pick_page(RequestContext *rc, session *s, view_page page) {
    switch (page) {
    case PAGE_EDITOR:
        edit_frame_page(rc, s);
        return;
    case PAGE_READING:
        if (!s->reading_slides) {
            edit_frame_page(rc, s);
            return;
        }
        // A presentation's reading view is the slides page; until it comes, the PDF view.
        view_frame_page(rc, s);
        return;
    case PAGE_BROADCAST:
        // The meeting's page (broadcast_frame_page) comes with presentations.
    case PAGE_PDF:
        view_frame_page(rc, s);
        return;
    }
}

// What CheckFileInfo or CheckFolderInfo failing means for the user.
void host_refusal(RequestContext *rc, const WopiCall *call, bool folder) {
    u32 st = call->status;
    if (st == 401 || st == 403) {
        refuse(rc, 403, UI_WOPI_DENIED_TITLE, UI_WOPI_DENIED_TEXT);
    } else if (st == 404) {
        refuse(rc, 404, UI_PAGE_NOT_FOUND_TITLE, UI_WOPI_GONE_TEXT);
    } else if (st == 0 || folder) {
        refuse(rc, 502, UI_WOPI_UNAVAILABLE_TITLE, UI_WOPI_UNAVAILABLE_TEXT);
    } else if (st == 200) {
        refuse(rc, 502, UI_WOPI_HOST_ERROR_TITLE, UI_WOPI_HOST_ANSWER_TEXT);
    } else {
        dsc n;
        dsc_init(&n);
        dsc_append_number(&n, st);
        app_error_page(rc, 502, UI_WOPI_HOST_ERROR_TITLE, UI_WOPI_HOST_STATUS_TEXT,
                       app_wopi_ancestors(), &n);
        str_free(&n);
    }
}

// Everything view_post owns while it runs; released in one place.
struct post_state {
    dsc src_text;
    dsc token; // wiped before it is freed
    dsc ttl_text;
    dsc embed;
    dsc edit_param;
    dsc folder_name;
    dsc why;
    dsc note;
    dsc line;
    url src;
    WopiDiagnostics diag;
    WopiCall call;
    FileInfo info;
};

void post_init(post_state *p) {
    for (dsc *d : {&p->src_text, &p->token, &p->ttl_text, &p->embed, &p->edit_param,
                   &p->folder_name, &p->why, &p->note, &p->line})
        dsc_init(d);
    url_init(&p->src);
    wopi_diagnostics_init(&p->diag);
    wopi_call_init(&p->call, &p->src, &p->token, 0, &p->diag);
    wopi_file_info_init(&p->info);
}

void post_free(post_state *p) {
    dsc_wipe(&p->token);
    for (dsc *d : {&p->src_text, &p->token, &p->ttl_text, &p->embed, &p->edit_param,
                   &p->folder_name, &p->why, &p->note, &p->line})
        str_free(d);
    url_free(&p->src);
    wopi_call_free(&p->call);
    wopi_diagnostics_free(&p->diag);
    wopi_file_info_free(&p->info);
}

// The steps after the checks of the POST: ask the host, decide, make the session and
// answer (a refusal or the page).
void post_after_checks(RequestContext *rc, u32 mode, post_state *p, wopi_target target, i64 ttl_ms,
                       bool embedded) {
    const config *c = config_get();
    const dsc *ref = app_reference(rc);
    str_copy(&p->diag.correlation_id, ref);
    p->call.zone = rc->zone;
    p->call.deadline_ms = VIEW_HOST_BUDGET_MS;

    // Asking the host.
    bool folder = target == TARGET_FOLDER;
    FileInfo *f = &p->info;
    if (folder) {
        if (!wopi_check_folder_info(&p->call, &p->folder_name)) {
            wopi_log_failure(DSC("CheckFolderInfo failed"), &p->call);
            host_refusal(rc, &p->call, true);
            return;
        }
    } else if (!wopi_check_file_info(&p->call, f)) {
        wopi_log_failure(DSC("CheckFileInfo failed"), &p->call);
        host_refusal(rc, &p->call, false);
        return;
    }

    // The document's kind.
    u32 kind;
    u32 notebook = VIEW_NOTEBOOK_NONE;
    dsc ext;
    const dsc *name = folder ? &p->folder_name : &f->base_file_name;
    if (folder) {
        kind = DOCUMENT_KIND_ONENOTE;
        notebook = VIEW_NOTEBOOK_FOLDER;
        ext = *DSC("one");
    } else if (mode == VIEW_MODE_NOTEBOOK) {
        dsc tail;
        dsc_sub(&tail, name, name->length >= 4 ? name->length - 4 : 0, 4);
        if (name->length < 4 || !equal_blind(&tail, ".one")) {
            refuse(rc, 415, UI_WOPI_TYPE_TITLE, UI_WOPI_TYPE_TEXT);
            return;
        }
        kind = DOCUMENT_KIND_ONENOTE;
        notebook = VIEW_NOTEBOOK_SECTION;
        ext = *DSC("one");
    } else {
        kind = (u32)config_document_kind(name, &ext);
        if (kind == DOCUMENT_KIND_NONE) {
            refuse(rc, 415, UI_WOPI_TYPE_TITLE, UI_WOPI_TYPE_TEXT);
            return;
        }
    }

    // Editing allowed: what this server can do and what the host lets the user do.
    bool edited = !folder && edited_extension(&ext);
    bool may_edit = !folder && c->enable_editing && edited && f->user_can_write && !f->read_only &&
                    !f->web_editing_disabled && f->supports_locks && f->supports_update;
    i32 lang = app_language(rc);

    // The decision.
    bool edit_session = mode == VIEW_MODE_EDIT && may_edit;
    u32 role = SESSION_ROLE_NONE;
    if (mode == VIEW_MODE_EDIT && !may_edit) {
        if (!embedded)
            check(rc, edit_reasons(&p->note, lang, c, edited, f));
        edit_reasons_logged(&p->line, c, edited, f);
        log_line(rc, LOG_LEVEL_WARN, DSC("edit asked for, view served: "), &p->line);
    } else if ((mode == VIEW_MODE_PRESENT || mode == VIEW_MODE_ATTEND) &&
               kind == DOCUMENT_KIND_PRESENTATION && c->enable_broadcast) {
        role = mode == VIEW_MODE_PRESENT ? SESSION_ROLE_PRESENTER : SESSION_ROLE_ATTENDEE;
    }
    if (!edit_session && !folder && (f->print_disabled || f->export_disabled || f->restricted)) {
        refuse(rc, 403, UI_WOPI_RESTRICTED_TITLE, UI_WOPI_RESTRICTED_TEXT);
        return;
    }
    u64 size = folder ? 0 : f->size;
    if (size > (u64)c->max_file_size_mb * MIB) {
        refuse(rc, 413, UI_WOPI_TOO_BIG_TITLE, UI_WOPI_TOO_BIG_TEXT);
        return;
    }
    session *s = session_new(false);
    if (!s) {
        refuse(rc, 503, UI_PAGE_BUSY_TITLE, UI_PAGE_BUSY_TEXT);
        return;
    }

    // Filling the session.
    u32 st = SS_NORMAL;
    auto keep = [&st](dsc *to, const dsc *from) {
        u32 r = str_copy(to, from);
        if (!cond_ok(r))
            st = r;
    };
    keep(&s->wopi_src, &p->src_text);
    keep(&s->access_token, &p->token);
    keep(&s->file_name, name);
    keep(&s->extension, &ext);
    if (!folder) {
        keep(&s->version, &f->version);
        keep(&s->brand, &f->breadcrumb_brand_name);
    }
    keep(&s->reference, ref);
    s->kind = kind;
    s->notebook = notebook;
    s->editor = edit_session;
    s->role = role;
    s->size = size;
    s->embedded = embedded;
    s->language = (u32)lang;
    if (kind == DOCUMENT_KIND_ONENOTE && !embedded) {
        int has = text_query_param(&rc->query, DSC("edit"), &p->edit_param, false);
        if (has != 1 || str_differs(&p->edit_param, DSC("0")) != 0) {
            dsc t = ui_text(lang, UI_BAR_NOEDIT_ONENOTE);
            keep(&s->note, &t);
        }
    } else if (p->note.length) {
        keep(&s->note, &p->note);
    }
    if (ttl_ms > 0) {
        i64 cap = sys_time_now() * 1000 + (i64)VIEW_TOKEN_LIFETIME_MAX_MS;
        s->expires = ttl_ms < cap ? ttl_ms : cap;
    }
    if (!folder && allowed_address(&f->close_url))
        keep(&s->close_url, &f->close_url);
    if (mode == VIEW_MODE_VIEW && may_edit && !embedded && allowed_address(&f->host_edit_url))
        keep(&s->edit_url, &f->host_edit_url);
    if (mode == VIEW_MODE_VIEW && c->enable_editing && edited && !embedded &&
        s->edit_url.length == 0) {
        if (!may_edit)
            edit_reasons_logged(&p->line, c, edited, f);
        else
            str_copy(&p->line,
                     f->host_edit_url.length
                         ? DSC("the document library's edit page is no address of an allowed host")
                         : DSC("the document library named no edit page (no HostEditUrl)"));
        log_line(rc, LOG_LEVEL_INFO, DSC("view without \"Edit in browser\": "), &p->line);
    }
    if (!cond_ok(st)) {
        // The answer becomes the 500; the half-filled session must not stay behind.
        rc->error = 1;
        session_remove(s);
        session_release(s);
        return;
    }

    // Picking the page.
    view_page page = PAGE_PDF;
    if (edit_session) {
        page = PAGE_EDITOR;
    } else if (kind != DOCUMENT_KIND_PDF && kind != DOCUMENT_KIND_ONENOTE &&
               c->reading_view_documents != 0 && !embedded) {
        bool slides = kind == DOCUMENT_KIND_PRESENTATION;
        if (role != SESSION_ROLE_NONE ? slides : true) {
            s->reading = true;
            s->reading_slides = slides;
            s->reading_sheet = kind == DOCUMENT_KIND_WORKBOOK;
        }
        if (s->reading)
            page = role != SESSION_ROLE_NONE ? PAGE_BROADCAST : PAGE_READING;
    }
    if (!s->reading && role != SESSION_ROLE_NONE)
        page = PAGE_BROADCAST;
    view_pick_page(rc, s, page);
    if (rc->release) {
        if (rc->error || rc->body_buf.failed)
            session_remove(s);
        session_release(s);
        return;
    }
    // The router may still turn the page into the 500 (its own headers may not fit): then
    // nobody will ever use this session, and it goes at once.
    rc->dropped = [](void *arg) { session_remove(static_cast<session *>(arg)); };
    rc->dropped_arg = s;
    rc->release = [](void *arg) { session_release(static_cast<session *>(arg)); };
    rc->release_arg = s;
}

// The name of the PDF: the file name without its extension (a leading "." is no
// extension's start).
dsc name_stem(const dsc *file_name) {
    u32 dot = dsc_last_index(file_name, '.');
    dsc stem;
    dsc_sub(&stem, file_name, 0, dot > 1 ? dot - 1 : file_name->length);
    return stem;
}

u32 content_disposition(dsc *out, const dsc *file_name) {
    dsc stem = name_stem(file_name);
    dsc plain, encoded;
    dsc_init(&plain);
    dsc_init(&encoded);
    u32 st = str_copy(&plain, &stem);
    for (u32 i = 0; cond_ok(st) && i < plain.length; i++) {
        u8 b = (u8)plain.pointer[i];
        if (b < 32 || b > 126 || b == '"' || b == '%' || b == '\\')
            plain.pointer[i] = '_';
    }
    if (cond_ok(st))
        st = text_pct_encode(&encoded, &stem);
    if (cond_ok(st))
        st = str_concat(out, DSC("inline; filename=\""), &plain, DSC(".pdf\"; filename*=UTF-8''"),
                        &encoded, DSC(".pdf"), nullptr);
    str_free(&plain);
    str_free(&encoded);
    return st;
}

void release_session(void *arg) {
    session_release(static_cast<session *>(arg));
}

// The failure of a preparation: the text as title and only paragraph, with the reference
// of the request that prepared it.
void failure_page(RequestContext *rc, const session *s, const dsc *text, const dsc *ref) {
    rc->status = 200;
    app_page_headers(rc, ancestors_of(s));
    i32 lang = app_language(rc);
    app_page_head(rc, lang, text, DSC("msg"), false);
    add(rc, "<main><p>");
    buf_add_html(&rc->body_buf, text);
    add(rc, "</p>");
    if (ref->length > 0) {
        add(rc, "<p class=\"ref\">");
        ui_text_html(&rc->body_buf, lang, UI_PAGE_REF_HTML, ref);
        add(rc, "</p>");
    }
    add(rc, "</main>\n</body></html>\n");
}

// What the download step of a session's preparation needs: the session (its WOPISrc and
// token, or its Online Viewer address) and the preparing request (its reference is the
// correlation id, its zone the exchange's).
struct view_fetch {
    RequestContext *rc;
    session *s;
};

// The conversion job's fetch step (job_fetch_fn): the session's document into in_path.
bool fetch_document(const dsc *in_path, void *ctx, u32 *text) {
    view_fetch *f = static_cast<view_fetch *>(ctx);
    RequestContext *rc = f->rc;
    session *s = f->s;
    const config *c = config_get();
    if (s->online_viewer) {
        // Documents opened by their address are downloaded by the Online Viewers' module
        // (an http GET or a share read); only that module makes such sessions, and until
        // it is linked in none exists.
        app_log_with_reference(
            rc, LOG_LEVEL_WARN,
            DSC("Online Viewer: download failed: this build has no Online Viewers"));
        *text = UI_DOC_FETCH_FAILED;
        return false;
    }
    url src;
    url_init(&src);
    WopiDiagnostics diag;
    wopi_diagnostics_init(&diag);
    str_copy(&diag.correlation_id, app_reference(rc));
    WopiCall call;
    wopi_call_init(&call, &src, &s->access_token, rc->zone, &diag);
    u64 max_bytes = (u64)c->max_file_size_mb * MIB;
    call.deadline_ms = wopi_file_budget_ms(max_bytes);
    bool ok = url_parse(&src, &s->wopi_src, nullptr);
    u64 length = 0;
    if (ok)
        ok = wopi_get_file(&call, in_path, max_bytes, &length);
    if (!ok) {
        wopi_log_failure(DSC("GetFile failed"), &call);
        *text = UI_DOC_FETCH_LIBRARY;
    }
    wopi_call_free(&call);
    wopi_diagnostics_free(&diag);
    url_free(&src);
    return ok;
}

} // namespace

bool view_fetch_file(RequestContext *rc, session *s, const dsc *in_path) {
    view_fetch f = {rc, s};
    u32 text = 0;
    return fetch_document(in_path, &f, &text);
}

namespace {

// Prepares the session's document under its prep_lock (the caller holds it) and copies
// the job's result into the session: prepared, prep_ok, the failure text in the
// session's language and the job directory. False when the worker found no memory in
// time: then the session is left as it was, unprepared, and a later request prepares it.
bool prepare_session(RequestContext *rc, session *s) {
    view_fetch f = {rc, s};
    job_request req;
    req.cfg = config_get();
    req.extension = &s->extension;
    req.file_name = &s->file_name;
    req.pdf = s->kind == DOCUMENT_KIND_PDF;
    req.fetch = fetch_document;
    req.fetch_ctx = &f;
    job_result r;
    job_result_init(&r);
    job_prepare(&req, &r);
    if (!r.busy) {
        s->prepared = true;
        s->prep_ok = r.ok;
        s->prep_text = r.text;
        dsc t = r.ok ? *DSC("") : ui_text((i32)s->language, r.text);
        str_copy(&s->last_error, &t);
        str_copy(&s->job_dir, &r.dir);
    }
    bool done = !r.busy;
    job_result_free(&r);
    return done;
}

} // namespace

bool view_form_content_type(const dsc *v) {
    if (v->length < FORM_TYPE_LENGTH)
        return false;
    dsc head;
    dsc_sub(&head, v, 0, FORM_TYPE_LENGTH);
    if (str_compare_blind(&head, &FORM_TYPE) != 0)
        return false;
    return v->length == FORM_TYPE_LENGTH || v->pointer[FORM_TYPE_LENGTH] == ';' ||
           v->pointer[FORM_TYPE_LENGTH] == ' ';
}

u32 view_wopi_target(const dsc *path, bool folders_too) {
    static_assert(TARGET_NONE == VIEW_TARGET_NONE && TARGET_FILE == VIEW_TARGET_FILE &&
                  TARGET_FOLDER == VIEW_TARGET_FOLDER);
    return path_target(path, folders_too);
}

bool view_form_ttl(const dsc *body, dsc *text, u64 *ttl) {
    *ttl = 0;
    int found = text_query_param(body, DSC("access_token_ttl"), text, true);
    return found >= 0 && (found == 0 || dsc_to_number(text, ttl));
}

void view_post(RequestContext *rc, u32 mode) {
    if (rc->method != APP_METHOD_POST) {
        app_set_header(rc, DSC("Allow"), DSC("POST"));
        refuse(rc, 405, UI_PAGE_METHOD_TITLE, UI_WOPI_POST_TEXT);
        return;
    }
    if (rc->body_too_large || rc->body.length > VIEW_FORM_BODY_MAX) {
        refuse(rc, 413, UI_WOPI_LARGE_TITLE, UI_WOPI_LARGE_TEXT);
        return;
    }
    if (!form_content_type(rc)) {
        refuse(rc, 415, UI_WOPI_FORM_TITLE, UI_WOPI_FORM_TEXT);
        return;
    }

    post_state p;
    post_init(&p);
    int found = text_query_param(&rc->query, DSC("WOPISrc"), &p.src_text, false);
    dsc body;
    dsc_of64(&body, &rc->body, 0, rc->body.length);
    u64 ttl = 0;
    if (found < 0) {
        refuse(rc, 400, UI_PAGE_BAD_REQUEST_TITLE, UI_WOPI_SRC_BAD);
    } else if (found == 0) {
        refuse(rc, 400, UI_PAGE_BAD_REQUEST_TITLE, UI_WOPI_SRC_MISSING);
    } else if (text_query_param(&body, DSC("access_token"), &p.token, true) != 1 ||
               p.token.length == 0 || !token_usable(&p.token)) {
        refuse(rc, 400, UI_PAGE_BAD_REQUEST_TITLE, UI_WOPI_TOKEN_MISSING);
    } else if (!view_form_ttl(&body, &p.ttl_text, &ttl)) {
        refuse(rc, 400, UI_PAGE_BAD_REQUEST_TITLE, UI_WOPI_TTL_BAD);
    } else if (ttl != 0 && (ttl > (u64)INT64_MAX ? false : (i64)ttl <= sys_time_now() * 1000)) {
        refuse(rc, 401, UI_WOPI_EXPIRED_TITLE, UI_WOPI_EXPIRED_TEXT);
    } else {
        bool embedded = text_query_param(&rc->query, DSC("embed"), &p.embed, false) == 1 &&
                        str_differs(&p.embed, DSC("1")) == 0;
        wopi_target target = TARGET_NONE;
        if (!url_parse(&p.src, &p.src_text, &p.why)) {
            log_line(rc, LOG_LEVEL_WARN, DSC("rejected WOPISrc: "), &p.why);
            refuse(rc, 400, UI_PAGE_BAD_REQUEST_TITLE, UI_WOPI_SRC_INVALID);
        } else if (!config_host_allowed(&p.src)) {
            log_line(rc, LOG_LEVEL_WARN, DSC("WOPI host not in AllowedHosts: "), &p.src.origin);
            refuse(rc, 403, UI_WOPI_HOST_TITLE, UI_WOPI_HOST_TEXT);
        } else if ((target = path_target(&p.src.path, mode == VIEW_MODE_NOTEBOOK)) == TARGET_NONE) {
            log_line(rc, LOG_LEVEL_WARN, DSC("rejected WOPISrc: "), &WRONG_PATH);
            refuse(rc, 400, UI_PAGE_BAD_REQUEST_TITLE, UI_WOPI_SRC_INVALID);
        } else {
            i64 ttl_ms = ttl > (u64)INT64_MAX ? INT64_MAX : (i64)ttl;
            post_after_checks(rc, mode, &p, target, ttl_ms, embedded);
        }
    }
    post_free(&p);
}

void view_bar_start(RequestContext *rc, const session *s, i32 lang, bool reading) {
    buf *b = &rc->body_buf;
    add(rc, "<header><img class=\"logo\" src=\"/dv/static/" DOVREL_VERSION
            "/karvon-logo.png\" width=\"101\" height=\"96\" alt=\"Karvon\" title=\"Dovrel\"><span "
            "class=\"doc\">");
    buf_add_html(b, &s->file_name);
    add(rc, "</span>");
    if (!reading)
        return;
    if (s->brand.length) {
        add(rc, "<span class=\"brand\">");
        buf_add_html(b, &s->brand);
        add(rc, "</span>");
    }
    if (s->note.length) {
        add(rc, "<span class=\"note\">");
        ui_text_html(b, lang, UI_BAR_READONLY, &s->note);
        add(rc, "</span>");
    }
}

void view_bar_end(RequestContext *rc, const session *s, i32 lang, bool edit_link) {
    buf *b = &rc->body_buf;
    if (edit_link && s->edit_url.length) {
        add(rc, "<a class=\"edit\" href=\"");
        buf_add_html(b, &s->edit_url);
        add(rc, "\" target=\"_top\" rel=\"noopener noreferrer\" title=\"");
        ui_text_html(b, lang, UI_BAR_EDIT_TIP);
        add(rc, "\">");
        ui_text_html(b, lang, UI_BAR_EDIT);
        add(rc, "</a>");
    }
    if (s->close_url.length) {
        add(rc, "<a class=\"close\" href=\"");
        buf_add_html(b, &s->close_url);
        add(rc, "\" target=\"_top\" rel=\"noopener noreferrer\">");
        ui_text_html(b, lang, UI_BAR_CLOSE);
        add(rc, "</a>");
    }
    add(rc, "</header>\n");
}

void view_frame_page(RequestContext *rc, session *s) {
    rc->status = 200;
    app_page_headers(rc, ancestors_of(s));
    i32 lang = app_language(rc);
    buf *b = &rc->body_buf;
    app_page_head(rc, lang, &s->file_name, s->embedded ? DSC("frame embed") : DSC("frame"), false);
    if (!s->embedded) {
        view_bar_start(rc, s, lang, true);
        view_bar_end(rc, s, lang, true);
    }
    add(rc, "<main><p class=\"wait\">");
    ui_text_html(b, lang, UI_BAR_PREPARING);
    add(rc, "</p><iframe src=\"/dv/s/");
    buf_add_bytes(b, s->id, SESSION_ID_LENGTH);
    add(rc, s->kind == DOCUMENT_KIND_ONENOTE ? "/view.html\" title=\"" : "/view.pdf\" title=\"");
    buf_add_html(b, &s->file_name);
    add(rc, "\"></iframe></main>\n</body></html>\n");
}

void view_prepared_document(RequestContext *rc, const dsc *session_id, int page) {
    session *s = session_find(session_id);
    if (!s) {
        app_not_found(rc);
        return;
    }
    if (page != VIEW_PAGE_PDF || s->kind == DOCUMENT_KIND_ONENOTE) {
        // A notebook's pages are rendered by the notebook view, which comes with its own
        // module; a notebook has no PDF.
        app_error_page(rc, 404, UI_PAGE_NOT_FOUND_TITLE, UI_PAGE_NOTHING_TEXT, ancestors_of(s));
        session_release(s);
        return;
    }
    bool ok;
    dsc *pdf = app_pool_string(rc);
    dsc *text = app_pool_string(rc);
    dsc *ref = app_pool_string(rc);
    {
        std::unique_lock<std::mutex> guard(s->prep_lock);
        if (!s->prepared) {
            if (!app_prepare_enter(rc, s->online_viewer)) {
                // The busy page is answered; a later try prepares.
                guard.unlock();
                session_release(s);
                return;
            }
            check(rc, str_copy(&s->reference, app_reference(rc)));
            bool done = prepare_session(rc, s);
            app_prepare_leave(s->online_viewer);
            if (!done) {
                // No memory for its worker came free in time: busy, like the gate.
                guard.unlock();
                app_busy_page(rc, ancestors_of(s));
                session_release(s);
                return;
            }
        }
        ok = s->prep_ok;
        if (ok) {
            check(rc, str_concat(pdf, &s->job_dir, DSC("/out.pdf"), nullptr));
        } else {
            dsc fallback = ui_text((i32)s->language, UI_DOC_PREPARE);
            check(rc, str_copy(text, s->last_error.length ? &s->last_error : &fallback));
            check(rc, str_copy(ref, &s->reference));
        }
    }
    if (!ok) {
        failure_page(rc, s, text, ref);
        session_release(s);
        return;
    }
    rc->status = 200;
    app_set_content_type(rc, DSC("application/pdf"));
    check(rc, str_copy(&rc->body_file, pdf));
    dsc *disposition = app_pool_string(rc);
    check(rc, content_disposition(disposition, &s->file_name));
    app_set_header(rc, DSC("Content-Disposition"), disposition);
    dsc *csp = app_pool_string(rc);
    check(rc, str_concat(csp, DSC("frame-ancestors 'self' "), ancestors_of(s), nullptr));
    app_set_header(rc, DSC("Content-Security-Policy"), csp);
    app_set_header(rc, DSC("Cache-Control"), DSC("no-store"));
    // The session stays held until the listener has opened the file for sending.
    rc->release = release_session;
    rc->release_arg = s;
}
