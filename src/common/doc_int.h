// Inside the open-document table: the entry record and the calls its files share.
//
// doc.cpp owns the table (open, join, leave, release, admission and the routes),
// doc_req.cpp answers the requests a page makes below its session (tiles, the poll,
// input, paste, selected text, lists, pages), doc_sheet.cpp a workbook's headers
// (client), doc_lock.cpp holds the document's WOPI lock
// and cluster lock and saves it to the host. Every call here runs with the entry's lock
// held unless it says otherwise; none takes the global lock.
#pragma once

#include <atomic>
#include <mutex>

#include "common/app.h"
#include "common/dsc.h"
#include "common/session.h"
#include "common/wframe.h"

struct cluster_lock;
struct edit_worker;

struct doc_entry {
    // Serialises the exchanges with the worker; held for the whole open. Timed, so that
    // the saves at a stop wait for a running request only so long.
    std::timed_mutex lock;
    // Under the global lock.
    bool in_use;
    std::atomic<bool> ended; // not joined again (also set under the entry's lock alone)
    bool closing;            // its release is under way
    u32 sessions;            // joined or opening
    u32 pins;                // requests working on it outside the global lock
    u32 active;              // admitted requests running now
    dsc key;
    // Under the entry's lock.
    bool open;
    bool failed;
    bool ended_by_host;
    bool reading, shared_view, sheet_reading;
    bool had_worker; // a worker was started: ending it removes the directory
    u32 shared_view_id;
    edit_worker *worker;
    dsc work_dir;
    dsc extension;
    dsc file_name; // for log lines
    dsc version;   // the file's version at open, refreshed after each save
    u32 width, height;
    int kind;
    i64 parts;
    dsc first_sheet;
    u64 changes;
    u64 last_save; // monotonic milliseconds of the last save that reached the host; 0 never
    // Locks and saving (doc_lock.cpp).
    cluster_lock *cluster;
    dsc lock_id;        // empty while the document holds no WOPI lock
    dsc wopi_src;       // the file's address at its host
    dsc save_token;     // the access token of the editor that changed it last (wiped)
    u64 next_refresh;   // monotonic milliseconds
    bool unsaved;       // changes the host does not have
    u64 autosave_at;    // monotonic milliseconds
    bool no_ask_logged; // the worker's switch to saving without asking was logged
    bool whole_logged;  // the "no changed area" line was written
    bool lo_modified;   // LibreOffice's modified state as last reported
};

// --- doc.cpp --------------------------------------------------------------------------------

// One exchange with the document's worker; a failed exchange fails the document. True
// with the answer otherwise, whatever its kind. rc may be null (the answer is then a block
// of the global zone).
bool doc_exchange(RequestContext *rc, doc_entry *d, u8 kind, const buf *req, wf_frame *ans);
// Looks whether the worker still runs; fails the document when it has exited.
void doc_check_alive(RequestContext *rc, doc_entry *d);
// The 410 of an ended document (ends it for everyone first).
void doc_edit_ended(RequestContext *rc, doc_entry *d, const session *s);
// A JSON answer with "Cache-Control" "no-store".
void doc_json(RequestContext *rc, u32 status, const dsc *body);
void doc_json_buf(RequestContext *rc, u32 status, const buf *body);
// 400 for a request out of form.
void doc_bad_request(RequestContext *rc);
// The worker refused or answered out of form (500), or the document failed on the way
// (410).
void doc_worker_refused(RequestContext *rc, session *s, doc_entry *d);
// True when the request was answered within a second (it then counts in the session's
// statistics).
bool doc_fast(const RequestContext *rc);
// A line at level: the texts one after the other, with the request's reference when rc
// is not null.
void doc_log(RequestContext *rc, int level, const dsc *a, const dsc *b, const dsc *c = nullptr,
             const dsc *d = nullptr);

// --- doc_req.cpp ------------------------------------------------------------------------------

// The admitted requests of a joined session; each answers rc.
void doc_req_tile(RequestContext *rc, session *s, doc_entry *d);
void doc_req_events(RequestContext *rc, session *s, doc_entry *d);
void doc_req_input(RequestContext *rc, session *s, doc_entry *d);
void doc_req_paste(RequestContext *rc, session *s, doc_entry *d);
void doc_req_seltext(RequestContext *rc, session *s, doc_entry *d);
void doc_req_lists(RequestContext *rc, session *s, doc_entry *d);
void doc_req_pages(RequestContext *rc, session *s, doc_entry *d);
// The document has changed by a request of s: unsaved, the autosave time set when it was
// not, and the editor's token kept for saving.
void doc_req_changed(doc_entry *d, session *s);

// --- doc_sheet.cpp ----------------------------------------------------------------------------

// The column and row headers of a workbook's view (POST client); 404 for other kinds.
void doc_req_client(RequestContext *rc, session *s, doc_entry *d);

// --- doc_lock.cpp -----------------------------------------------------------------------------

// Outcomes of taking the locks at open.
enum doc_lock_result : int {
    DOC_LOCK_OK,
    DOC_LOCK_FARM,    // another server holds the cluster lock
    DOC_LOCK_LOCKED,  // another application holds the host's lock
    DOC_LOCK_HERE,    // a lock of this kind of server, not this document's
    DOC_LOCK_REFUSED, // the host refused or did not answer
    DOC_LOCK_FAILED,  // no lock key, or no memory
};
// Page codes of a save.
enum doc_save_result : int {
    DOC_SAVE_OK,
    DOC_SAVE_WRITE,
    DOC_SAVE_CONFLICT,
    DOC_SAVE_SIZE,
    DOC_SAVE_DENIED,
    DOC_SAVE_HOST,
};
// Takes the cluster lock and then the WOPI lock for an editing session's open; the
// session's last_error says why when it fails.
int doc_lock(RequestContext *rc, session *s, doc_entry *d);
// Refreshes the WOPI lock when it is due (after polls, input and paste); may end the
// editing because of the host.
void doc_refresh_lock(RequestContext *rc, session *s, doc_entry *d);
// Writes the document and puts it to the host with the lock; rc null for the save at the
// last leave and at a stop (token: the access token to use).
int doc_save(RequestContext *rc, const dsc *token, doc_entry *d);
// The autosave of a poll, when it is due.
void doc_autosave(RequestContext *rc, session *s, doc_entry *d);
// Gives the WOPI lock back (not while the service stops) and releases the cluster lock.
// token may be null: then only the cluster lock goes.
void doc_unlock(const dsc *token, doc_entry *d);
// The POST save of an editor.
void doc_req_save(RequestContext *rc, session *s, doc_entry *d);
// The entry's lock and saving fields back to their empty state (the token wiped).
void doc_lock_clear(doc_entry *d);
// The refresh and retry intervals (DOVREL_TEST_LOCK_REFRESH_MS shortens both for tests).
u64 doc_lock_refresh_ms();
u64 doc_lock_retry_ms();
