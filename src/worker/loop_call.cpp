// LibreOfficeKit operations of the worker, made through call records.
//
// On Linux LibreOfficeKit runs LibreOffice's main loop on a thread of its own and takes
// LibreOffice's lock (the SolarMutex) inside every entry point, so a call from the
// worker's thread is already serialised with the main loop. There is no hidden window to
// post to and nothing to marshal: loop_call runs the operation directly on the calling
// thread and loop_setup records that reason for the hang report, together with the
// main loop's thread, which LibreOfficeKit names "lo_startmain". Keeping every call
// behind loop_call still gives one place where the class sizes are checked and where a
// hang would be seen.
#include "worker/loop_call.h"

#include <cstddef>
#include <cstring>

#include "worker/hang.h"
#include "worker/report.h"

namespace {

constexpr const char *PLAIN_TEXT = "text/plain;charset=utf-8";

constexpr const char *MAIN_LOOP_THREAD = "lo_startmain";

const char *g_reason = "";
int g_loop_thread;

typedef LibreOfficeKitClass office_class;
typedef LibreOfficeKitDocumentClass doc_class;

#define OFFICE_HAS(rec, m) ((rec).office && LO_OFFERS((rec).office->pClass, office_class, m))
#define DOC_HAS(rec, m) ((rec).document && LO_OFFERS((rec).document->pClass, doc_class, m))

void set_view(loop_record &r) {
    if (DOC_HAS(r, setView))
        r.document->pClass->setView(r.document, r.view);
}

void free_text(loop_record &r, char *t) {
    if (t != nullptr && OFFICE_HAS(r, freeError))
        r.office->pClass->freeError(t);
}

// A part counts as hidden when its info has "visible" followed, after blanks, quotes and
// colons, by "0" or "f" (sheets report 0, slides "0"; false is accepted as well).
bool part_hidden(const char *info) {
    const char *p = std::strstr(info, "visible");
    if (p == nullptr)
        return false;
    p += 7;
    while (*p == ' ' || *p == '"' || *p == ':' || *p == '\t')
        p++;
    return *p == '0' || *p == 'f';
}

int run_parts(loop_record &r) {
    loop_parts *out = r.parts_info;
    if (out == nullptr || !DOC_HAS(r, getParts) || !DOC_HAS(r, getPartName))
        return 0;
    set_view(r);
    LibreOfficeKitDocument *d = r.document;
    out->current = d->pClass->getPart(d);
    int n = d->pClass->getParts(d);
    out->count = (n < 0 || n > LOOP_PARTS_MAX) ? 0 : n;
    bool info = DOC_HAS(r, getPartInfo);
    for (int i = 0; i < out->count; i++) {
        out->names[i][0] = 0;
        out->hidden[i] = false;
        if (char *name = d->pClass->getPartName(d, i)) {
            size_t len = report_utf8_cut(name, std::strlen(name), LOOP_PART_NAME_MAX);
            std::memcpy(out->names[i], name, len);
            out->names[i][len] = 0;
            free_text(r, name);
        }
        if (info) {
            if (char *text = d->pClass->getPartInfo(d, i)) {
                out->hidden[i] = part_hidden(text);
                free_text(r, text);
            }
        }
    }
    return 1;
}

} // namespace

void loop_setup() {
    g_reason = "LibreOfficeKit runs LibreOffice's main loop on its own thread and locks every "
               "call itself, so the calls are made directly";
    g_loop_thread = hang_find_thread(MAIN_LOOP_THREAD);
}

int loop_thread() {
    return g_loop_thread;
}

const char *loop_reason() {
    return g_reason;
}

int loop_call(loop_record &r) {
    LibreOfficeKitDocument *d = r.document;
    switch (r.op) {
    case LOOP_LOAD:
        if (!OFFICE_HAS(r, documentLoadWithOptions))
            return 0;
        // Test seam: the office's callback blocks the load for good.
        if (hang_test_load() && OFFICE_HAS(r, registerCallback))
            r.office->pClass->registerCallback(r.office, hang_test_callback, nullptr);
        r.document = r.office->pClass->documentLoadWithOptions(r.office, r.text1, r.text2);
        return r.document != nullptr;
    case LOOP_SAVE_AS:
        if (!DOC_HAS(r, saveAs))
            return 0;
        return d->pClass->saveAs(d, r.text1, r.text2, nullptr);
    case LOOP_ERROR:
        r.result1 = r.result2 = nullptr;
        if (OFFICE_HAS(r, getError))
            r.result1 = r.office->pClass->getError(r.office);
        if (OFFICE_HAS(r, getVersionInfo))
            r.result2 = r.office->pClass->getVersionInfo(r.office);
        return 1;
    case LOOP_EDIT_INIT:
        if (!DOC_HAS(r, getView))
            return 0;
        d->pClass->initializeForRendering(d, r.text1);
        d->pClass->registerCallback(d, r.callback, r.state);
        r.view = d->pClass->getView(d);
        {
            long w = 0, h = 0;
            d->pClass->getDocumentSize(d, &w, &h);
            r.width = int(w);
            r.height = int(h);
        }
        r.doc_type = d->pClass->getDocumentType(d);
        r.parts = d->pClass->getParts(d);
        r.result1 = r.parts > 0 ? d->pClass->getPartName(d, 0) : nullptr;
        return 1;
    case LOOP_VIEW_CREATE:
        if (!DOC_HAS(r, createView))
            return 0;
        r.view = d->pClass->createView(d);
        if (r.view < 0)
            return 0;
        if (r.state_reset != nullptr)
            r.state_reset(r.state);
        d->pClass->initializeForRendering(d, r.text1);
        d->pClass->registerCallback(d, r.callback, r.state);
        return 1;
    case LOOP_VIEW_DESTROY:
        // Unregistering the view's callback first keeps LibreOffice's thread from
        // delivering into a view that is going away (destroyView crashed otherwise).
        // Afterwards the view in a1 (the first one) is made current: LibreOffice leaves
        // none that is safe, and a call that does not set its own view (the document's
        // size) ended the process with "Unspecified Application Error".
        if (!DOC_HAS(r, destroyView))
            return 0;
        set_view(r);
        d->pClass->registerCallback(d, nullptr, nullptr);
        d->pClass->destroyView(d, r.view);
        if (DOC_HAS(r, setView))
            d->pClass->setView(d, r.a1);
        return 1;
    case LOOP_PAINT: {
        if (!DOC_HAS(r, paintPartTile) || r.a1 <= 0 || r.a2 <= 0 || r.buffer == nullptr)
            return 0;
        if (r.buffer_size / 4 / size_t(r.a1) < size_t(r.a2))
            return 0;
        set_view(r);
        if (r.part >= 0)
            d->pClass->paintPartTile(d, r.buffer, r.part, 0, r.a1, r.a2, r.a3, r.a4, r.a5, r.a6);
        else
            d->pClass->paintTile(d, r.buffer, r.a1, r.a2, r.a3, r.a4, r.a5, r.a6);
        return 1;
    }
    case LOOP_KEY:
        if (!DOC_HAS(r, postKeyEvent))
            return 0;
        set_view(r);
        d->pClass->postKeyEvent(d, r.a1, r.a2, r.a3);
        return 1;
    case LOOP_MOUSE:
        if (!DOC_HAS(r, postMouseEvent))
            return 0;
        set_view(r);
        d->pClass->postMouseEvent(d, r.a1, r.a2, r.a3, r.a4, r.a5, r.a6);
        return 1;
    case LOOP_CALLBACK:
        if (!DOC_HAS(r, registerCallback))
            return 0;
        d->pClass->registerCallback(d, r.callback, r.state);
        return 1;
    case LOOP_COMMAND_VALUES:
        if (!DOC_HAS(r, getCommandValues))
            return 0;
        r.result1 = d->pClass->getCommandValues(d, r.text1);
        return r.result1 != nullptr;
    case LOOP_UNO:
        if (!DOC_HAS(r, postUnoCommand))
            return 0;
        set_view(r);
        d->pClass->postUnoCommand(d, r.text1, r.text2, r.a1 != 0);
        return 1;
    case LOOP_SELECTION:
        if (!DOC_HAS(r, getTextSelection))
            return 0;
        set_view(r);
        r.result1 = d->pClass->getTextSelection(d, PLAIN_TEXT, nullptr);
        return r.result1 != nullptr;
    case LOOP_PASTE:
        if (!DOC_HAS(r, paste) || r.buffer == nullptr || r.a1 < 0 || size_t(r.a1) > r.buffer_size)
            return 0;
        set_view(r);
        return d->pClass->paste(d, r.text2 ? r.text2 : PLAIN_TEXT,
                                reinterpret_cast<const char *>(r.buffer), size_t(r.a1));
    case LOOP_PARTS:
        return run_parts(r);
    case LOOP_CLIENT:
        if (!DOC_HAS(r, setClientVisibleArea))
            return 0;
        set_view(r);
        if (r.a1 != 0)
            d->pClass->setClientZoom(d, r.a1, r.a1, r.a2, r.a2);
        d->pClass->setClientVisibleArea(d, r.a3, r.a4, r.a5, r.a6);
        return 1;
    case LOOP_RECTANGLES:
        if (!DOC_HAS(r, getPartPageRectangles))
            return 0;
        r.result1 = d->pClass->getPartPageRectangles(d);
        return r.result1 != nullptr;
    case LOOP_SET_SELECTION:
        if (!DOC_HAS(r, setTextSelection))
            return 0;
        set_view(r);
        d->pClass->setTextSelection(d, r.a1, r.a2, r.a3);
        return 1;
    case LOOP_SIZE: {
        if (!DOC_HAS(r, getDocumentSize))
            return 0;
        if (r.view >= 0)
            set_view(r);
        long w = 0, h = 0;
        d->pClass->getDocumentSize(d, &w, &h);
        r.width = int(w);
        r.height = int(h);
        return 1;
    }
    case LOOP_FREE:
        if (!OFFICE_HAS(r, freeError) || r.text1 == nullptr)
            return 0;
        r.office->pClass->freeError(const_cast<char *>(r.text1));
        return 1;
    default:
        return 0;
    }
}
