// Which LibreOffice an edit worker is given, and the judgement of the worker's answer to
// WF_LOAD: the kind LibreOffice found, whether a workbook or presentation was drawn at
// all, and its number of sheets or slides. Portable: the open of a document (the
// open-document table) calls these between edit_worker_start and its first view.
//
// A workbook being edited, and a reading view of a workbook or a presentation, run the
// LibreOffice of WorkbookLibreOfficeProgramDir when it is set: that is the one named for
// LibreOffice versions that paint workbooks black. Everything else runs
// LibreOfficeProgramDir's.
#pragma once

#include "common/dsc.h"
#include "common/types.h"
#include "common/wframe.h"

constexpr int EDITLOAD_EDITING = -1; // reading_kind of a session that edits
constexpr u32 EDITLOAD_SHEETS_MAX = 256;

// The verdicts, with the `why` of the load answer each gives (editload_why).
enum editload_verdict : int {
    EDITLOAD_OK = 0,
    EDITLOAD_KIND,   // "kind": another kind of document than promised
    EDITLOAD_DRAW,   // "draw": a workbook or presentation that came back black
    EDITLOAD_SHEETS, // "sheets": a workbook with no sheets or more than 256
    EDITLOAD_FAILED, // a presentation without slides: a plain refusal
};

// The directory to run: workbook_dir (when not empty) for an edited workbook extension and
// for reading views (reading_kind 0 text, 1 workbook, 2 presentation) of workbooks and
// presentations, else lo_dir. *workbook (may be null) says which was taken.
const dsc *editload_lo_dir(const dsc *lo_dir, const dsc *workbook_dir, const dsc *ext,
                           int reading_kind, bool *workbook);
// The kind the document must have: the extension's for editing, the view's for reading;
// -1 when the extension is not edited.
int editload_expected_kind(const dsc *ext, int reading_kind);
// Judges a decoded load answer. A short answer (kind -1) contradicts nothing: its parts
// are unknown and it counts as drawn. last_error (a dynamic string) receives the text of
// every verdict but EDITLOAD_OK; lo_dir and workbook_dir are the settings as they are.
int editload_judge(const wf_load_ans *a, const dsc *ext, int reading_kind, const dsc *lo_dir,
                   const dsc *workbook_dir, dsc *last_error);
// "kind", "draw", "sheets", or "" for the verdicts without a `why`.
const dsc *editload_why(int verdict);
