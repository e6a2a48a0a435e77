// The page a WOPI host frames for editing a text or a workbook, and for reading one: the
// editor and the reading view of the browser editor, both driven by web/editor.js.
//
// edit_frame_page writes the whole answer: the headers (a Content-Security-Policy that
// allows the page's own scripts, styles and requests and nothing inline), the head with
// both style sheets, the body whose class and data attributes tell the script its mode,
// the header bar, one of four templates (web/edit-text.html, web/edit-sheet.html,
// web/read-text.html, web/read-sheet.html) with its "{{ed.*}}" keys filled in the page's
// language, the script's own texts ("js.*") as a JSON element, and the deferred script.
//
// The view flow (view.cpp, view_pick_page) calls it for edit sessions and for the reading
// views of texts and workbooks; a presentation's reading view is not this page.
#pragma once

#include "common/app.h"
#include "common/session.h"

// The Content-Security-Policy of the page before its frame ancestors.
constexpr const char *EDITPAGE_POLICY =
    "default-src 'none'; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "img-src 'self' blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'self' ";

// The editor's page of an edit session, or the reading view of a reading session of a
// text or workbook (status 200; a missing template makes the answer the 500).
void edit_frame_page(RequestContext *rc, session *s);
