// The document view flow: from a host's form POST to a session and its frame page, and
// from the frame's inner request to the prepared PDF.
//
// view_post is the handler of the five action addresses ("/dv/view", "/dv/edit",
// "/dv/present", "/dv/attend", "/dv/onenote"): it walks the checks of the POST in their
// fixed order, asks the host (CheckFileInfo, or CheckFolderInfo for a notebook folder),
// decides what the request gets (edit, reading view, presentation, PDF view), fills a new
// session and answers the page. view_prepared_document answers "/dv/s/<id>/view.pdf": it
// prepares the session's document once (a conversion job, inside the preparation gate,
// whose result it copies into the session) and sends the PDF from the job directory, or
// the failure page.
//
// The router (app.cpp) calls view_post and view_prepared_document; view.cpp calls the
// conversion job (job.cpp), never the other way round.
#pragma once

#include "common/app.h"
#include "common/dsc.h"
#include "common/session.h"
#include "common/types.h"

// Modes, set by the action address.
constexpr u32 VIEW_MODE_VIEW = 0;
constexpr u32 VIEW_MODE_EDIT = 1;
constexpr u32 VIEW_MODE_PRESENT = 2;
constexpr u32 VIEW_MODE_ATTEND = 3;
constexpr u32 VIEW_MODE_NOTEBOOK = 4;

// Notebook flags of a session.
constexpr u32 VIEW_NOTEBOOK_NONE = 0;
constexpr u32 VIEW_NOTEBOOK_SECTION = 1; // a section file
constexpr u32 VIEW_NOTEBOOK_FOLDER = 2;  // a notebook folder

constexpr int VIEW_PAGE_PDF = -1;
constexpr int VIEW_PAGE_INDEX = -2;

constexpr u32 VIEW_FORM_BODY_MAX = 65535; // a longer form body is refused with 413
constexpr u64 VIEW_TOKEN_LIFETIME_MAX_MS = 24ull * 3600 * 1000;

// What the path of a WOPISrc names (view_wopi_target).
constexpr u32 VIEW_TARGET_NONE = 0;
constexpr u32 VIEW_TARGET_FILE = 1;   // ".../wopi*/files/<id>"
constexpr u32 VIEW_TARGET_FOLDER = 2; // ".../wopi*/folders/<id>", notebook mode only

// The checks of the form that need no host, as view_post makes them. The "Content-Type"
// value is the form type, alone or followed by ";" or a space.
bool view_form_content_type(const dsc *value);
// What the raw path of a parsed WOPISrc names: a dot segment (also as "%2e") or an
// encoded "/" or "\" anywhere, or more than 256 segments, make it VIEW_TARGET_NONE.
u32 view_wopi_target(const dsc *path, bool folders_too);
// "access_token_ttl" of the form body into ttl (0 when absent) and text (a dynamic
// string); false when it is malformed or not a number.
bool view_form_ttl(const dsc *body, dsc *text, u64 *ttl);

// The handler of the five action addresses; any method reaches it (mode VIEW_MODE_*).
void view_post(RequestContext *rc, u32 mode);
// Downloads the session's document from its host into in_path (GetFile within the file
// transfers' budget for MaxFileSizeMB); the open of a document for editing calls it.
bool view_fetch_file(RequestContext *rc, session *s, const dsc *in_path);
// The PDF view page of a session (status 200).
void view_frame_page(RequestContext *rc, session *s);
// The header bar of the frame pages, in two halves around what a page puts between them:
// the logo and the file name (and for a reading page the host's brand and the read-only
// note); then the "Edit in browser" link (edit_link, where the host offers it), the Close
// link and the bar's end.
void view_bar_start(RequestContext *rc, const session *s, i32 lang, bool reading);
void view_bar_end(RequestContext *rc, const session *s, i32 lang, bool edit_link);
// The answer of "/view.pdf" (page VIEW_PAGE_PDF), of a notebook's "/view.html"
// (VIEW_PAGE_INDEX) and of its section pages (page 0..9999) for the session whose id is
// session_id: prepares the document once and sends it, or the failure page.
void view_prepared_document(RequestContext *rc, const dsc *session_id, int page);
