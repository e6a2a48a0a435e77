// Fuzz target of the worker frames and the pages' input lines (common/wframe).
//
// An input that begins with 'F' is a byte stream as the worker's standard input would
// carry it: it goes through a real pipe into wf_worker_read, frame by frame, and each frame
// is checked against wf_frame_take reading the same bytes from memory (the two readers
// must agree on every frame and on where the stream stops being frames). Every payload is
// given to the decoder of its kind; one that is accepted must come out of the encoder byte
// for byte as it went in, so a decoder that accepts what no encoder writes is found.
//
// Any other input is an input line: the low three bits of the first byte are the document
// kind (bits 0-1; 3 reads as "other") and a reading view (bit 2), the rest is the line. A
// line that passes its rules must become a request that the worker's decoder accepts,
// carrying the line's text unchanged; a reading view's line must never change the
// document; an argument line's JSON must be valid JSON whose top level is an object.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cassert>
#include <string>

#include "common/buf.h"
#include "common/json.h"
#include "common/str.h"
#include "common/wframe.h"

// A call that must succeed; it runs whether or not assertions are compiled in.
#define MUST(call)                                                                                 \
    do {                                                                                           \
        bool must_ok_ = (call);                                                                    \
        assert(must_ok_);                                                                          \
        (void)must_ok_;                                                                            \
    } while (0)

namespace {

std::string bytes(const buf &b) {
    return std::string(b.content.pointer ? b.content.pointer : "", b.content.length);
}

// Re-encodes an accepted payload; false when the kind's encoder cannot express it
// (a load answer that ends after the size, a view request byte other than 1).
bool reencode(u8 kind, const u8 *p, u64 n, buf *w) {
    switch (kind) {
    case WF_LOAD:
    case WF_PAGES:
    case WF_LISTS:
    case WF_QUIT:
        return true;
    case WF_VIEW: {
        wf_view_req m;
        if (!wf_dec_view(p, n, &m) || (n == 1 && p[0] != 1))
            return false;
        wf_enc_view(w, &m);
        return true;
    }
    case WF_CLOSEVIEW:
    case WF_SELTEXT:
    case WF_ANS_VIEW: {
        u32 v;
        MUST(wf_dec_view_id(p, n, &v));
        wf_enc_view_id(w, v);
        return true;
    }
    case WF_TILE: {
        wf_tile_req m;
        MUST(wf_dec_tile(p, n, &m));
        wf_enc_tile(w, &m);
        return true;
    }
    case WF_EVENTS: {
        wf_events_req m;
        MUST(wf_dec_events(p, n, &m));
        wf_enc_events(w, &m);
        return true;
    }
    case WF_KEY: {
        wf_key_req m;
        MUST(wf_dec_key(p, n, &m));
        wf_enc_key(w, &m);
        return true;
    }
    case WF_MOUSE: {
        wf_mouse_req m;
        MUST(wf_dec_mouse(p, n, &m));
        wf_enc_mouse(w, &m);
        return true;
    }
    case WF_TEXTSEL: {
        wf_textsel_req m;
        MUST(wf_dec_textsel(p, n, &m));
        wf_enc_textsel(w, &m);
        return true;
    }
    case WF_UNO: {
        wf_uno_req m;
        MUST(wf_dec_uno(p, n, &m));
        wf_enc_uno(w, &m);
        return true;
    }
    case WF_ARG: {
        wf_arg_req m;
        MUST(wf_dec_arg(p, n, &m));
        wf_enc_arg(w, &m);
        return true;
    }
    case WF_PASTE: {
        wf_paste_req m;
        MUST(wf_dec_paste(p, n, &m));
        wf_enc_paste(w, &m);
        return true;
    }
    case WF_CLIENT: {
        wf_client_req m;
        MUST(wf_dec_client(p, n, &m));
        wf_enc_client(w, &m);
        return true;
    }
    case WF_SAVE: {
        wf_save_req m;
        MUST(wf_dec_save(p, n, &m));
        wf_enc_save(w, &m);
        return true;
    }
    case WF_ANS_LOAD: {
        wf_load_ans m;
        MUST(wf_dec_load_ans(p, n, &m));
        if (n == 8)
            return false;
        wf_enc_load_ans(w, &m);
        return true;
    }
    case WF_ANS_TILE: {
        wf_tile_ans m;
        MUST(wf_dec_tile_ans(p, n, &m));
        wf_enc_tile_ans(w, &m);
        return true;
    }
    case WF_ANS_EVENTS: {
        static wf_events_ans m;
        MUST(wf_dec_events_ans(p, n, &m));
        wf_enc_events_ans(w, &m);
        return true;
    }
    case WF_ANS_DONE: {
        bool b;
        MUST(wf_dec_done_ans(p, n, &b));
        wf_enc_done_ans(w, b);
        return true;
    }
    case WF_ANS_SELTEXT: {
        dsc64 t;
        MUST(wf_dec_seltext_ans(p, n, &t));
        wf_enc_seltext_ans(w, &t);
        return true;
    }
    case WF_ANS_PAGES: {
        wf_pages_ans m;
        MUST(wf_dec_pages_ans(p, n, &m));
        wf_enc_pages_ans(w, &m);
        return true;
    }
    case WF_ANS_CLIENT: {
        static wf_client_ans m;
        MUST(wf_dec_client_ans(p, n, &m));
        wf_enc_client_ans(w, &m);
        return true;
    }
    case WF_ANS_LISTS: {
        wf_lists_ans m;
        MUST(wf_dec_lists_ans(p, n, &m));
        wf_enc_lists_ans(w, &m);
        return true;
    }
    case WF_ANS_SAVE: {
        wf_save_ans m;
        MUST(wf_dec_save_ans(p, n, &m));
        wf_enc_save_ans(w, &m);
        return true;
    }
    case WF_ANS_ERROR: {
        dsc64 t;
        MUST(wf_dec_error_ans(p, n, &t));
        wf_put_string64(w, &t);
        return true;
    }
    default:
        assert(false && "a payload of an unknown kind was accepted");
        return false;
    }
}

void check_payload(u8 kind, const u8 *p, u64 n) {
    if (!wf_payload_valid(kind, p, n))
        return;
    assert(wf_request_known(kind) || wf_answer_known(kind));
    buf w;
    buf_init(&w, 0, 0);
    if (reencode(kind, p, n, &w)) {
        assert(!w.failed);
        assert(w.content.length == n);
        assert(n == 0 || memcmp(w.content.pointer, p, n) == 0);
    }
    buf_free(&w);
}

void frames(const u8 *data, size_t size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    bool whole = write(fds[1], data, size) == ssize_t(size);
    close(fds[1]);
    if (!whole) {
        close(fds[0]);
        return;
    }
    u64 at = 0;
    for (;;) {
        u8 kind = 0;
        dsc64 view;
        u64 used = 0;
        int mem = wf_frame_take(data + at, size - at, WF_MAX_PAYLOAD, &kind, &view, &used);
        wf_frame f;
        int io = wf_worker_read(fds[0], 0, &f);
        // The pipe reader and the memory reader agree; a length of 0 and an oversized one
        // end both, and so does a stream that stops inside a frame.
        assert(io == mem);
        if (io != WF_IO_OK) {
            assert(f.payload == nullptr);
            break;
        }
        assert(f.kind == kind && f.length == view.length);
        assert(f.length == 0 || memcmp(f.payload, view.pointer, f.length) == 0);
        check_payload(f.kind, f.payload, f.length);
        wf_frame_free(&f);
        at += used;
    }
    close(fds[0]);
}

bool any_member(void *, const dsc *, const json_value *) {
    return true;
}

void line(u8 flags, const u8 *data, size_t size) {
    if (size > DSC_MAX_LENGTH)
        return;
    int kind = flags & 3;
    if (kind == 3)
        kind = WF_DOC_OTHER;
    bool reading = flags & 4;
    dsc text;
    dsc_make(&text, data, size);
    wf_line l;
    wf_line_init(&l);
    const dsc *why = nullptr;
    bool ok = wf_line_parse(&text, &l, &why) && wf_line_ok(&l, kind, reading, &why);
    assert(ok || why != nullptr);
    if (ok) {
        bool changes = wf_line_changes(&l, kind);
        assert(!(reading && changes));
        buf w;
        buf_init(&w, 0, 0);
        u8 rk = wf_line_request(&l, 11, &w);
        assert(!w.failed && wf_payload_valid(rk, w.content.pointer, w.content.length));
        if (rk == WF_UNO || rk == WF_ARG) {
            std::string b = bytes(w);
            std::string line_text(l.text.pointer ? l.text.pointer : "", l.text.length);
            assert(b.size() >= line_text.size() &&
                   b.compare(b.size() - line_text.size(), line_text.size(), line_text) == 0);
        }
        if (rk == WF_ARG) {
            dsc64 value;
            dsc64_of(&value, &l.text);
            dsc command, json;
            dsc_init(&json);
            MUST(wf_arg_build(kind, l.number[0], &value, &command, &json));
            dsc64 doc;
            dsc64_of(&doc, &json);
            MUST(json_members(&doc, any_member, nullptr));
            str_free(&json);
        }
        buf_free(&w);
    }
    wf_line_free(&l);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    static bool once = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    if (data[0] == 'F')
        frames(data + 1, size - 1);
    else
        line(data[0], data + 1, size - 1);
    return 0;
}
