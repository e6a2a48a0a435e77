// Which LibreOffice an edit worker runs and how its load answer is judged (see editload.h).
// The texts are the session's last_error; the open of a document logs them and answers
// the `load` request with editload_why.
#include "common/editload.h"

#include <cstdio>

#include "common/str.h"

namespace {

constexpr const char KIND_TEXT[] =
    "The file is not what its name says: LibreOffice found another kind of document in it.";
constexpr const char READING_FAILED_TEXT[] = "The document could not be opened for reading.";

// A draw refusal is joined from four pieces: head, directory, the setting it came from, tail. Each
// head ends in a space and each tail opens with ". ", so editing one piece means rereading the
// joined text.
constexpr const char DRAW_SHEET_HEAD[] =
    "LibreOffice draws no workbook - every tile comes back black, a defect of LibreOffice "
    "25.8 and later on Windows (tdf#174143). The LibreOffice used was the one in ";
constexpr const char DRAW_SLIDE_HEAD[] =
    "LibreOffice draws no slide - the first slide came back black, as workbooks do with "
    "LibreOffice 25.8 and later on Windows (tdf#174143). The LibreOffice used was the one in ";
constexpr const char DRAW_FROM_WORKBOOK[] = " (WorkbookLibreOfficeProgramDir)";
constexpr const char DRAW_FROM_DEFAULT[] =
    " (LibreOfficeProgramDir; WorkbookLibreOfficeProgramDir is not set)";
constexpr const char DRAW_SHEET_TAIL[] =
    ". Workbooks are edited where WorkbookLibreOfficeProgramDir names a LibreOffice before "
    "25.8 that draws them, 25.2.7 (README, \"Workbooks on Windows\"), and the service was "
    "restarted after it was set";
constexpr const char DRAW_SLIDE_TAIL[] =
    ". Presentations are shown by the LibreOffice of WorkbookLibreOfficeProgramDir where "
    "that is set (README, \"Workbooks on Windows\")";

} // namespace

int editload_expected_kind(const dsc *ext, int reading_kind) {
    if (reading_kind != EDITLOAD_EDITING)
        return reading_kind;
    return wf_ext_kind(ext);
}

const dsc *editload_lo_dir(const dsc *lo_dir, const dsc *workbook_dir, const dsc *ext,
                           int reading_kind, bool *workbook) {
    // Only an editing session looks at the extension here; a reading view goes by reading_kind
    // alone, so its ext has no say in the directory.
    bool wants = reading_kind == EDITLOAD_EDITING
                     ? wf_ext_kind(ext) == WF_DOC_SHEET
                     : reading_kind == WF_DOC_SHEET || reading_kind == WF_DOC_PRESENTATION;
    // With no workbook directory set, even a workbook falls back to lo_dir, and *workbook then
    // reports false.
    bool use = wants && workbook_dir->length > 0;
    if (workbook)
        *workbook = use;
    // The result is one of the caller's own two pointers, so it is good only as long as that
    // setting is.
    return use ? workbook_dir : lo_dir;
}

// The checks run from kind to drawing to count, and the first that fails decides both verdict and
// text. On EDITLOAD_OK last_error is left as it was.
int editload_judge(const wf_load_ans *a, const dsc *ext, int reading_kind, const dsc *lo_dir,
                   const dsc *workbook_dir, dsc *last_error) {
    int expected = editload_expected_kind(ext, reading_kind);
    // A short answer carries no kind: it is taken as the kind promised.
    int kind = a->kind < 0 ? expected : a->kind;
    // The test for a negative expected kind is needed on its own: a short answer for an extension
    // that is not edited gives -1 on both sides, which would otherwise compare as equal.
    if (expected < 0 || kind != expected) {
        str_copy(last_error, DSC(KIND_TEXT));
        return EDITLOAD_KIND;
    }
    // Texts are not judged by drawing, and only an exact 0 refuses.
    if ((kind == WF_DOC_SHEET || kind == WF_DOC_PRESENTATION) && a->drawn == 0) {
        bool sheet = kind == WF_DOC_SHEET;
        bool from_workbook = workbook_dir->length > 0;
        str_concat(last_error, sheet ? DSC(DRAW_SHEET_HEAD) : DSC(DRAW_SLIDE_HEAD),
                   from_workbook ? workbook_dir : lo_dir,
                   from_workbook ? DSC(DRAW_FROM_WORKBOOK) : DSC(DRAW_FROM_DEFAULT),
                   sheet ? DSC(DRAW_SHEET_TAIL) : DSC(DRAW_SLIDE_TAIL), nullptr);
        return EDITLOAD_DRAW;
    }
    // A negative count means unknown and passes. Of the known counts, 0 and 257 are refused while
    // 1 and 256 pass; the cast keeps the comparison signed.
    if (kind == WF_DOC_SHEET && a->parts >= 0 &&
        (a->parts == 0 || a->parts > i64(EDITLOAD_SHEETS_MAX))) {
        // The fixed wording with a 19-digit count and a three-digit limit takes about 115
        // characters, so 160 holds it; recheck this when the wording grows.
        char text[160];
        std::snprintf(text, sizeof text,
                      "The workbook has %lld sheets; editing in the browser is available for "
                      "workbooks of up to %u sheets.",
                      (long long)a->parts, EDITLOAD_SHEETS_MAX);
        dsc t;
        dsc_cstr(&t, text);
        str_copy(last_error, &t);
        return EDITLOAD_SHEETS;
    }
    // Slides have no upper limit, and an unknown count passes here too.
    if (kind == WF_DOC_PRESENTATION && a->parts == 0) {
        str_copy(last_error, DSC(READING_FAILED_TEXT));
        return EDITLOAD_FAILED;
    }
    return EDITLOAD_OK;
}

// An empty result does not mean success: EDITLOAD_FAILED gives it as well as EDITLOAD_OK.
const dsc *editload_why(int verdict) {
    switch (verdict) {
    case EDITLOAD_KIND:
        return DSC("kind");
    case EDITLOAD_DRAW:
        return DSC("draw");
    case EDITLOAD_SHEETS:
        return DSC("sheets");
    default:
        return DSC("");
    }
}
