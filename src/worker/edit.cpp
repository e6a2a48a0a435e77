// The edit session's start and its frame loop.
//
// The start is the conversion's (library, hook, private fonts, office, document loaded with
// "Batch=true"), each step narrated into profile.err, plus what the engine needs before the
// first frame: a document class that offers the view operations, the "EDIT" zone for
// per-request memory, the first view's callback, the document facts, and for workbooks and
// presentations the black-tile test (a 32-pixel tile of the top-left corner that comes out
// all opaque black means LibreOffice cannot draw this kind here).
//
// The loop reads one request at a time from standard input (wf_worker_read, blocking),
// hands it to the engine (engine.cpp) and writes the one answer on standard output. A
// length of 0, a payload above 64 MiB, end of input, a failed read or a failed write ends
// the loop, and so does WF_QUIT; the worker then exits 0 and the service sees the pipe
// close. Everything a request allocated is released with its zone before the next read.
#include "worker/edit.h"

#include <cstring>

#include "common/vm.h"
#include "common/wjob.h"
#include "worker/engine_int.h"
#include "worker/lo.h"
#include "worker/report.h"

namespace {

constexpr const char *FIRST_VIEW_INIT = "{}";
constexpr size_t VIEW_CLASS_MIN = 239; // the document class must be larger: views, tiles
constexpr u32 DRAWN_PIXELS = 32;
constexpr int DRAWN_TWIPS = 480;
constexpr int FD_IN = 0;
constexpr int FD_OUT = 1;

struct urls {
    char profile[3 * REPORT_PATH_MAX + 16];
    char in[3 * REPORT_PATH_MAX + 16];
};

// 0 when the test tile is opaque black everywhere; a paint that fails counts as drawn.
u8 sheet_drawn(edit_engine &e) {
    static u8 px[DRAWN_PIXELS * DRAWN_PIXELS * 4];
    loop_record r = {};
    r.op = LOOP_PAINT;
    r.office = e.office;
    r.document = e.doc;
    r.view = e.first_view;
    r.part = e.kind == WF_DOC_PRESENTATION ? 0 : -1;
    r.buffer = px;
    r.buffer_size = sizeof px;
    r.a1 = r.a2 = int(DRAWN_PIXELS);
    r.a3 = r.a4 = 0;
    r.a5 = r.a6 = DRAWN_TWIPS;
    if (!loop_call(r))
        return 1;
    for (size_t i = 0; i < sizeof px; i += 4) {
        if (px[i] != 0 || px[i + 1] != 0 || px[i + 2] != 0 || px[i + 3] != 255)
            return 1;
    }
    return 0;
}

void engine_start(LibreOfficeKit *office, LibreOfficeKitDocument *doc, u32 zone) {
    edit_engine &e = g_engine;
    e.office = office;
    e.doc = doc;
    e.zone = zone;
    for (engine_slot &s : e.slots)
        s.view_id = -1;
    loop_record r = {};
    r.op = LOOP_EDIT_INIT;
    r.office = office;
    r.document = doc;
    r.text1 = FIRST_VIEW_INIT;
    r.callback = events_callback;
    r.state = events_data(ENGINE_NO_SLOT);
    r.part = -1;
    loop_call(r);
    e.first_view = r.view;
    {
        std::lock_guard<std::mutex> g(e.lock);
        e.doc_width = r.width;
        e.doc_height = r.height;
    }
    e.kind = r.doc_type;
    e.parts = r.parts < 0 ? 0 : r.parts;
    if (r.result1 != nullptr) {
        e.part0_len = u32(report_utf8_cut(r.result1, std::strlen(r.result1), ENGINE_PART_NAME_MAX));
        std::memcpy(e.part0_name, r.result1, e.part0_len);
        engine_free_text(r.result1);
    }
    e.drawn = 1;
    if (e.kind == WF_DOC_SHEET || e.kind == WF_DOC_PRESENTATION)
        e.drawn = sheet_drawn(e);
}

void serve(u32 zone) {
    buf out;
    buf_init(&out, zone, 0);
    for (;;) {
        wf_frame f = {};
        if (wf_worker_read(FD_IN, zone, &f) != WF_IO_OK)
            return;
        u8 answer = WF_ANS_ERROR;
        u8 *direct = nullptr;
        u64 direct_len = 0;
        bool go_on =
            engine_dispatch(f.kind, f.payload, f.length, &out, &answer, &direct, &direct_len);
        int io = WF_IO_OK;
        if (go_on && direct != nullptr)
            io = wf_frame_write(FD_OUT, answer, direct, direct_len);
        else if (go_on)
            io = wf_frame_write_buf(FD_OUT, answer, &out);
        wf_frame_free(&f);
        buf_free(&out);
        vm_free_sized(zone, direct);
        vm_reset_zone(zone);
        if (!go_on || io != WF_IO_OK)
            return;
    }
}

} // namespace

int edit_run(const char *lodir, const char *profile, const char *in) {
    static urls u;
    if (!lo_file_url(u.profile, sizeof u.profile, profile) || !lo_file_url(u.in, sizeof u.in, in))
        return WORKER_EXIT_ARGS;
    u32 zone = 0;
    u32 status = vm_create_zone(&zone, VM_FIRST_FIT, 0, 0, VM_DEFAULT_EXTEND, 0, VM_DEFAULT_QUANTUM,
                                VM_DEFAULT_ALIGNMENT, 0, DSC("EDIT"));
    if ((status & 1) == 0)
        return WORKER_EXIT_START;

    LibreOfficeKit *office = nullptr;
    LibreOfficeKitDocument *doc = nullptr;
    if (int code = lo_open(lodir, profile, u.profile, u.in, &office, &doc))
        return code;
    if (doc->pClass->nSize <= VIEW_CLASS_MIN) {
        lo_add_error(office, "LibreOfficeKit is older than the worker needs");
        return WORKER_EXIT_OLD;
    }

    report_step("serving its edit session", "edit session ended", false);
    engine_start(office, doc, zone);
    serve(zone);
    return WORKER_EXIT_OK;
}
