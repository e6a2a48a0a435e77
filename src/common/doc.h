// The open-document table: every document held open by an edit worker, shared by the
// sessions that show it (the editor, the reading views), each with a LibreOffice view of
// its own, and the session addresses "/dv/s/<id>/<tail>" that use it.
//
// 256 entries under the global document lock; each entry has a lock of its own that
// serialises the exchanges with its worker and is held for the whole open. Locks are
// taken in the order: a session's edit_lock, the global lock, a document's lock. The
// global lock is never held during an exchange or a call to the host: pins keep an entry
// alive while a request works on it outside the global lock, and the entry is released
// when its last session and its last pin are gone (the worker is ended, the directory
// removed). A document whose worker fails or exits is failed: every later request of its
// sessions gets the 410 "edit_ended" answer.
//
// Requests that talk to the worker are admitted against two limits: at most c at once in
// the service (c from Threads: Threads - 2 from 5 threads up, 1 below 2, else
// Threads - 1) and at most c / 2 (c above 9) or 4 for one document; over either, 503
// with "Retry-After: 1".
#pragma once

#include "common/app.h"
#include "common/dsc.h"
#include "common/session.h"

constexpr u32 DOC_ENTRIES = 256;

struct doc_entry;

// The handler of a session address other than the prepared document's pages: looks the
// session up and answers the tail for the session's kind (404 for an unknown session, an
// unknown tail or a tail the session's kind does not have).
void doc_route(RequestContext *rc, const dsc *session_id, const dsc *tail);

// Ends the session's use of its document (close, destruction): closes its view, detaches
// it and releases the document when it was the last. While the service stops, views are
// not closed and the worker is just ended.
void doc_leave(session *s);

// Saves the open documents that have changes the host does not have, with their WOPI
// locks, within limit_ms in all (a document busy until then is not saved, and logged).
// The stop calls it before its stop event, so that the workers still answer; the locks
// are not given back, so that the next start takes them over.
void doc_table_save_unsaved(u32 limit_ms);
// Ends every document still open (the service stops, after the sessions are gone).
void doc_table_stop();

// For tests: entries in use now, and the admission limits for a number of threads.
u32 doc_open_count();
u32 doc_service_limit(u32 threads);
u32 doc_document_limit(u32 threads);
