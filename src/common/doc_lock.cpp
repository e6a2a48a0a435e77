// The locks and the saves of a document open for editing.
//
// While a document is edited the file belongs to this server: a cluster lock file (in
// ClusterLockDir, shared by the servers of a farm) keeps another server from editing it,
// and a WOPI lock with the document's lock id (lockid.h: the same id for the same file
// after a restart, so the server takes over its own locks) keeps other applications off
// at the host. The lock is refreshed from the polls and input of the pages every ten
// minutes (a failed refresh is tried again each minute); a host that dropped the lock
// gets it again when the file has not changed, and the editing ends when it has or when
// another application holds the lock. Saving writes the document through the worker
// ("out.<ext>" in its directory) and puts it to the host with the lock; it happens on the
// page's save, by itself a minute after a change, when the last editor leaves, and at
// the service's stop (the locks then stay for the next start).
//
// Everything here runs under the document's lock, with the host called while it is held
// and never the global lock, so a save never overlaps input or another save and a refresh
// never overlaps a save. Reading views take no locks and never save.
#include <cstdlib>
#include <cstring>

#include "common/cond.h"
#include "common/config.h"
#include "common/doc_int.h"
#include "common/lockid.h"
#include "common/str.h"
#include "common/sys.h"
#include "common/sys_edit.h"
#include "common/sys_files.h"
#include "common/url.h"
#include "common/wopi.h"

namespace {

constexpr u64 REFRESH_MS = 600000; // WOPI hosts let a lock expire after 30 minutes
constexpr u64 RETRY_MS = 60000;    // a failed refresh is tried again after this
constexpr u64 AUTOSAVE_MS = 60000; // after the first unsaved change, and while it stays
constexpr u64 TEST_REFRESH_MIN_MS = 100;

// A WOPI call for the document with one session's token; rc may be null.
struct host_call {
    url src;
    WopiDiagnostics diag;
    WopiCall call;
    bool parsed;
};

void host_begin(host_call *h, RequestContext *rc, const dsc *wopi_src, const dsc *token) {
    url_init(&h->src);
    wopi_diagnostics_init(&h->diag);
    if (rc)
        str_copy(&h->diag.correlation_id, app_reference(rc));
    wopi_call_init(&h->call, &h->src, token, rc ? rc->zone : 0, &h->diag);
    h->parsed = url_parse(&h->src, wopi_src, nullptr);
    if (!h->parsed)
        str_copy(&h->call.error, DSC("the document's WOPI address does not parse"));
}

void host_end(host_call *h) {
    wopi_call_free(&h->call);
    wopi_diagnostics_free(&h->diag);
    url_free(&h->src);
}

// The host's failure line at a level (wopi_log_failure's line, which is at warning level).
void host_log(int level, const char *op, const host_call *h) {
    dsc line, o;
    dsc_init(&line);
    dsc_cstr(&o, op);
    wopi_failure_text(&line, &o, &h->call);
    log_write(level, &line);
    str_free(&line);
}

void set_text(dsc *out, const char *text) {
    dsc t;
    dsc_cstr(&t, text);
    str_copy(out, &t);
}

// A test seam: DOVREL_TEST_LOCK_REFRESH_MS (100 ms or more) for both intervals.
u64 test_interval() {
    static const u64 v = [] {
        const char *e = std::getenv("DOVREL_TEST_LOCK_REFRESH_MS");
        u64 n = e ? std::strtoull(e, nullptr, 10) : 0;
        return n >= TEST_REFRESH_MIN_MS ? n : 0;
    }();
    return v;
}

// The editing ends because of the host: every session gets the 410 with "host".
void end_by_host(doc_entry *d) {
    d->ended_by_host = true;
    d->failed = true;
    d->changes++;
}

// 409 when refreshing: the host dropped the lock (current empty) or another holds it.
void lock_lost(RequestContext *rc, session *s, doc_entry *d, const dsc *current) {
    u64 now = sys_monotonic_ms();
    if (current->length) {
        host_call h;
        host_begin(&h, rc, &d->wopi_src, &s->access_token);
        str_copy(&h.call.error,
                 DSC("editing ended: another application holds the document's lock on the host"));
        h.call.status = 409;
        host_log(LOG_LEVEL_ERROR, "WOPI lock", &h);
        host_end(&h);
        str_free(&d->lock_id); // nothing of ours to give back
        end_by_host(d);
        return;
    }
    host_call h;
    host_begin(&h, rc, &d->wopi_src, &s->access_token);
    dsc again;
    dsc_init(&again);
    bool answered = h.parsed && wopi_lock(&h.call, &d->lock_id, &again);
    if (answered && h.call.status == 200) {
        host_end(&h);
        host_begin(&h, rc, &d->wopi_src, &s->access_token);
        FileInfo info;
        wopi_file_info_init(&info);
        bool have = h.parsed && wopi_check_file_info(&h.call, &info);
        if (have && d->version.length && !str_differs(&info.version, &d->version)) {
            str_copy(&h.call.error, DSC("the host had dropped the lock of a document that is "
                                        "open for editing; taken again, the file is unchanged"));
            host_log(LOG_LEVEL_WARN, "WOPI lock", &h);
            d->next_refresh = now + doc_lock_refresh_ms();
        } else {
            dsc text;
            dsc_init(&text);
            str_concat(&text,
                       DSC("editing ended: the host had dropped the document's lock, and the file "
                           "changed before it could be taken again (version "),
                       d->version.length ? &d->version : DSC("none"), DSC(" -> "),
                       have && info.version.length ? &info.version : DSC("none"), DSC(")"),
                       nullptr);
            str_copy(&h.call.error, &text);
            str_free(&text);
            host_log(LOG_LEVEL_ERROR, "WOPI lock", &h);
            end_by_host(d);
        }
        wopi_file_info_free(&info);
    } else if (answered && h.call.status == 409 && str_differs(&again, &d->lock_id)) {
        str_copy(&h.call.error,
                 DSC("editing ended: another application holds the document's lock on the host"));
        host_log(LOG_LEVEL_ERROR, "WOPI lock", &h);
        str_free(&d->lock_id);
        end_by_host(d);
    } else {
        host_log(LOG_LEVEL_WARN, "WOPI lock", &h);
    }
    str_free(&again);
    host_end(&h);
}

const char *save_answer(int r) {
    switch (r) {
    case DOC_SAVE_OK:
        return "{\"ok\":true}";
    case DOC_SAVE_WRITE:
        return "{\"ok\":false,\"why\":\"write\"}";
    case DOC_SAVE_CONFLICT:
        return "{\"ok\":false,\"why\":\"conflict\"}";
    case DOC_SAVE_SIZE:
        return "{\"ok\":false,\"why\":\"size\"}";
    case DOC_SAVE_DENIED:
        return "{\"ok\":false,\"why\":\"denied\"}";
    default:
        return "{\"ok\":false,\"why\":\"host\"}";
    }
}

void save_failed(RequestContext *rc, const char *why) {
    dsc w;
    dsc_cstr(&w, why);
    doc_log(rc, LOG_LEVEL_WARN, DSC("save failed: "), &w);
}

} // namespace

u64 doc_lock_refresh_ms() {
    return test_interval() ? test_interval() : REFRESH_MS;
}

u64 doc_lock_retry_ms() {
    return test_interval() ? test_interval() : RETRY_MS;
}

int doc_lock(RequestContext *rc, session *s, doc_entry *d) {
    const config *c = config_get();
    if (!cond_ok(str_copy(&d->wopi_src, &s->wopi_src))) {
        set_text(&s->last_error, "out of memory");
        return DOC_LOCK_FAILED;
    }
    dsc err;
    dsc_init(&err);
    bool held = false;
    if (!cluster_lock_take(c ? &c->cluster_lock_dir : DSC(""), &s->wopi_src, &d->cluster, &err,
                           &held)) {
        str_copy(&s->last_error, &err);
        str_free(&err);
        return DOC_LOCK_FARM;
    }
    str_free(&err);
    if (!lockid_make(&s->wopi_src, &d->lock_id)) {
        set_text(&s->last_error, "no lock key: editing is not possible");
        return DOC_LOCK_FAILED;
    }
    host_call h;
    host_begin(&h, rc, &s->wopi_src, &s->access_token);
    dsc current;
    dsc_init(&current);
    bool answered = h.parsed && wopi_lock(&h.call, &d->lock_id, &current);
    int result;
    if (answered &&
        (h.call.status == 200 || (h.call.status == 409 && !str_differs(&current, &d->lock_id)))) {
        // Our own id (a restart with the same key) is ours to take over.
        result = DOC_LOCK_OK;
        d->next_refresh = sys_monotonic_ms() + doc_lock_refresh_ms();
    } else if (answered && h.call.status == 409) {
        result = current.length >= 4 && std::memcmp(current.pointer, "dvs-", 4) == 0
                     ? DOC_LOCK_HERE
                     : DOC_LOCK_LOCKED;
        set_text(&s->last_error, "The document is being edited by someone else.");
    } else {
        host_log(LOG_LEVEL_WARN, "WOPI lock", &h);
        set_text(&s->last_error, "The document library refused the edit lock.");
        result = DOC_LOCK_REFUSED;
    }
    if (result != DOC_LOCK_OK)
        str_free(&d->lock_id);
    str_free(&current);
    host_end(&h);
    return result;
}

void doc_refresh_lock(RequestContext *rc, session *s, doc_entry *d) {
    u64 now = sys_monotonic_ms();
    if (!d->lock_id.length || d->failed || now < d->next_refresh)
        return;
    d->next_refresh = now + doc_lock_retry_ms();
    host_call h;
    host_begin(&h, rc, &d->wopi_src, &s->access_token);
    dsc current;
    dsc_init(&current);
    bool answered = h.parsed && wopi_refresh_lock(&h.call, &d->lock_id, &current);
    if (answered && h.call.status == 200) {
        d->next_refresh = now + doc_lock_refresh_ms();
    } else if (answered && h.call.status == 409 && str_differs(&current, &d->lock_id)) {
        host_end(&h);
        lock_lost(rc, s, d, &current);
        str_free(&current);
        return;
    } else {
        host_log(LOG_LEVEL_WARN, "WOPI lock refresh failed", &h);
    }
    str_free(&current);
    host_end(&h);
}

int doc_save(RequestContext *rc, const dsc *token, doc_entry *d) {
    d->unsaved = false;
    dsc out;
    dsc_init(&out);
    str_concat(&out, &d->work_dir, DSC("/out."), &d->extension, nullptr);
    // The worker sees its job directory elsewhere (its sandbox's mounts): it is told the
    // file's name, which it takes in its current directory, the job directory.
    dsc name;
    dsc_sub(&name, &out, d->work_dir.length + 1, out.length - d->work_dir.length - 1);
    int result = DOC_SAVE_WRITE;
    buf req;
    buf_init(&req, rc ? rc->zone : 0, 0);
    wf_save_req m;
    dsc64_of(&m.path, &name);
    dsc64_of(&m.ext, &d->extension);
    wf_enc_save(&req, &m);
    wf_frame ans;
    bool answered = doc_exchange(rc, d, WF_SAVE, &req, &ans);
    buf_free(&req);
    wf_save_ans sa = {};
    bool decoded =
        answered && ans.kind == WF_ANS_SAVE && wf_dec_save_ans(ans.payload, ans.length, &sa);
    wf_frame_free(&ans);
    if (decoded && sa.switched && !d->no_ask_logged) {
        d->no_ask_logged = true;
        doc_log(rc, LOG_LEVEL_INFO,
                DSC("LibreOffice did not say in 10 s that a save was done; the editor saved "
                    "again and saves without asking from now on: "),
                &d->file_name);
    }
    u64 length = 0;
    if (!decoded || !sa.saved) {
        save_failed(rc, !answered                      ? "the editor did not answer"
                        : !decoded                     ? "the editor could not write the document"
                        : sa.code == WF_SAVE_LO_FAILED ? "LibreOffice could not write the "
                                                         "document in its format"
                        : sa.code == WF_SAVE_NOT_ASKED ? "the editor could not ask LibreOffice "
                                                         "to write the document"
                                                       : "the editor could not write the document");
    } else if (!jobfs_size(&out, &length) || length == 0) {
        save_failed(rc, "the editor wrote no file, or an empty one");
    } else {
        host_call h;
        host_begin(&h, rc, &d->wopi_src, token);
        dsc current;
        dsc_init(&current);
        bool put = h.parsed && wopi_put_file(&h.call, &d->lock_id, &out, length, &current);
        u32 st = put ? h.call.status : 0;
        if (st == 200) {
            result = DOC_SAVE_OK;
            d->last_save = sys_monotonic_ms();
            host_end(&h);
            host_begin(&h, rc, &d->wopi_src, token);
            FileInfo info;
            wopi_file_info_init(&info);
            if (h.parsed && wopi_check_file_info(&h.call, &info))
                str_copy(&d->version, &info.version);
            else
                host_log(LOG_LEVEL_WARN, "CheckFileInfo after a save failed", &h);
            wopi_file_info_free(&info);
        } else {
            host_log(LOG_LEVEL_WARN, "PutFile failed", &h);
            result = st == 409                             ? DOC_SAVE_CONFLICT
                     : st == 413                           ? DOC_SAVE_SIZE
                     : st == 401 || st == 403 || st == 404 ? DOC_SAVE_DENIED
                                                           : DOC_SAVE_HOST;
        }
        str_free(&current);
        host_end(&h);
    }
    if (result != DOC_SAVE_OK)
        d->unsaved = true;
    str_free(&out);
    return result;
}

void doc_autosave(RequestContext *rc, session *s, doc_entry *d) {
    u64 now = sys_monotonic_ms();
    if (!d->unsaved || d->failed || !d->lock_id.length || now < d->autosave_at)
        return;
    d->autosave_at = now + AUTOSAVE_MS;
    doc_save(rc, &s->access_token, d);
}

void doc_req_changed(doc_entry *d, session *s) {
    if (d->reading || !s->editor)
        return;
    if (!d->unsaved)
        d->autosave_at = sys_monotonic_ms() + AUTOSAVE_MS;
    d->unsaved = true;
    if (str_differs(&d->save_token, &s->access_token)) {
        dsc_wipe(&d->save_token);
        str_copy(&d->save_token, &s->access_token);
    }
}

void doc_unlock(const dsc *token, doc_entry *d) {
    if (d->lock_id.length && token && !sys_stopping()) {
        host_call h;
        host_begin(&h, nullptr, &d->wopi_src, token);
        dsc current;
        dsc_init(&current);
        bool answered = h.parsed && wopi_unlock(&h.call, &d->lock_id, &current);
        if (!answered || h.call.status != 200)
            host_log(LOG_LEVEL_WARN, "WOPI unlock failed", &h);
        str_free(&current);
        host_end(&h);
    }
    str_free(&d->lock_id);
    cluster_lock_release(d->cluster);
    d->cluster = nullptr;
}

void doc_lock_clear(doc_entry *d) {
    cluster_lock_release(d->cluster);
    d->cluster = nullptr;
    dsc_wipe(&d->save_token);
    for (dsc *x : {&d->lock_id, &d->wopi_src, &d->save_token})
        str_free(x);
    d->next_refresh = d->autosave_at = d->last_save = 0;
    d->unsaved = d->no_ask_logged = d->whole_logged = d->lo_modified = false;
    d->changes = 0;
}

void doc_req_save(RequestContext *rc, session *s, doc_entry *d) {
    int r = doc_save(rc, &s->access_token, d);
    if (d->failed) {
        // The worker failed during the save: the editing has ended.
        doc_edit_ended(rc, d, s);
        return;
    }
    dsc body;
    dsc_cstr(&body, save_answer(r));
    doc_json(rc, 200, &body);
}
