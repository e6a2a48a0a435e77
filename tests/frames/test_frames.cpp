// The worker frame protocol (common/wframe): every message kind through its encoder, a real
// frame on a pipe and its decoder; malformed frames and payloads as a table; the input
// lines of the pages and their rules as tables; argument values and their JSON; the tile,
// client, rectangle, paste, extension, state-name and exit-text rules; and the service's
// timed read against real pipes whose peer never answers, closes, or drips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/buf.h"
#include "common/cond.h"
#include "common/str.h"
#include "common/sysrt.h"
#include "common/wframe.h"
#include "kit.h"

namespace {

// As the service does: a peer that goes away is an error code, not the end of the process.
const bool sigpipe_ignored = [] {
    // The lambda runs while the namespace's variables are initialised, before main starts a test.
    // From then on a write to a pipe without a reader fails with EPIPE, which the tests that close
    // the read end rely on.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Owns both ends of a pipe, with -1 marking an end that is already closed. Threads take it by
// reference, and a test joins its thread before the pair goes out of scope. A copy would close the
// same descriptor numbers a second time.
struct pipe_pair {
    int r = -1, w = -1;
    pipe_pair() {
        int fds[2];
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor cannot do.
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~pipe_pair() {
        close_r();
        close_w();
    }
    void close_r() {
        // The check and the reset to -1 let a test close an end early and still run the
        // destructor. Closing the old number again could hit a descriptor opened in the meantime.
        if (r >= 0)
            close(r);
        r = -1;
    }
    void close_w() {
        if (w >= 0)
            close(w);
        w = -1;
    }
};

// Owns the buffer that the encoders append to. They do not clear it first, so a second encoding
// into the same writer follows the bytes already there.
struct writer {
    buf b;
    writer() { buf_init(&b, 0, 0); }
    ~writer() { buf_free(&b); }
    const u8 *data() const { return reinterpret_cast<const u8 *>(b.content.pointer); }
    u64 size() const { return b.content.length; }
    std::string bytes() const { return kit_text(b.content); }
};

// The descriptor is made from the string's own pointer and nothing here frees it, so callers pass
// a named string that stays alive while the descriptor is in use. An empty string skips dsc64_make
// and keeps the state dsc64_empty gave it.
dsc64 v64(const std::string &s) {
    dsc64 d;
    dsc64_empty(&d);
    if (!s.empty())
        dsc64_make(&d, s.data(), s.size());
    return d;
}

std::string t64(const dsc64 &d) {
    return kit_text(d);
}

// Sends the payload as a frame through a real pipe and reads it back as the worker would
// (a thread writes, so payloads larger than the pipe's buffer pass too).
std::string through_pipe(u8 kind, const std::string &payload, u8 *got_kind) {
    pipe_pair p;
    int wr = -1;
    std::thread t([&] { wr = wf_frame_write(p.w, kind, payload.data(), payload.size()); });
    wf_frame f;
    int rr = wf_worker_read(p.r, 0, &f);
    // The join comes before wr is read, because the thread writes wr without any other
    // synchronisation. It also keeps the pipe alive until the write has returned.
    t.join();
    EXPECT_EQ(wr, WF_IO_OK);
    EXPECT_EQ(rr, WF_IO_OK);
    *got_kind = f.kind;
    // The payload is copied before wf_frame_free releases it. The count is passed explicitly
    // because payloads hold zero bytes.
    std::string out(reinterpret_cast<const char *>(f.payload), f.length);
    wf_frame_free(&f);
    return out;
}

// Builds a frame by hand: a 4-byte length with the highest byte first, the kind, then the payload.
// The length counts the kind byte, so a payload of 4 bytes needs 5. It is written as given and not
// derived from the payload, which lets a test announce more or less than it sends.
std::string frame_bytes(u32 length, u8 kind, const std::string &payload) {
    std::string s;
    s.push_back(char(length >> 24));
    s.push_back(char(length >> 16));
    s.push_back(char(length >> 8));
    s.push_back(char(length));
    s.push_back(char(kind));
    return s + payload;
}

} // namespace

// --- round trips -------------------------------------------------------------------------------

TEST(FrameMessages, RequestsRoundTripThroughAPipe) {
    u8 k = 0;
    {
        writer w;
        wf_view_req m{true};
        wf_enc_view(&w.b, &m);
        std::string got = through_pipe(WF_VIEW, w.bytes(), &k);
        // The target starts with the opposite value, so a decoder that left the field alone would
        // fail the check below.
        wf_view_req d{false};
        EXPECT_EQ(k, WF_VIEW);
        ASSERT_TRUE(wf_dec_view(got.data(), got.size(), &d));
        EXPECT_TRUE(d.reading);
        wf_view_req plain{false};
        writer w2;
        wf_enc_view(&w2.b, &plain);
        EXPECT_EQ(w2.size(), 0u); // an editing view's request is empty
    }
    {
        writer w;
        // The fields hold different values, so two swapped fields show up. The -5 and 1073741823
        // (2^30 - 1) exercise signed coordinates. Encoding is separate from the tile rules: -5
        // travels unchanged here, while wf_tile_ok refuses a negative x. Eight fields of 4 bytes
        // make the 32 bytes expected next.
        wf_tile_req m{7, 3, -5, 1073741823, 3840, 7680, 256, 512};
        wf_enc_tile(&w.b, &m);
        EXPECT_EQ(w.size(), 32u);
        std::string got = through_pipe(WF_TILE, w.bytes(), &k);
        wf_tile_req d{};
        ASSERT_TRUE(wf_dec_tile(got.data(), got.size(), &d));
        EXPECT_EQ(d.view, 7u);
        EXPECT_EQ(d.part, 3u);
        EXPECT_EQ(d.x, -5);
        EXPECT_EQ(d.y, 1073741823);
        EXPECT_EQ(d.tile_width, 3840);
        EXPECT_EQ(d.tile_height, 7680);
        EXPECT_EQ(d.canvas_width, 256u);
        EXPECT_EQ(d.canvas_height, 512u);
    }
    {
        writer w;
        // A state with all 32 bits set has to come back as the same unsigned number, not as -1 or
        // a shortened value.
        wf_events_req m{2, 150, 0xFFFFFFFFu};
        wf_enc_events(&w.b, &m);
        std::string got = through_pipe(WF_EVENTS, w.bytes(), &k);
        wf_events_req d{};
        ASSERT_TRUE(wf_dec_events(got.data(), got.size(), &d));
        EXPECT_EQ(d.view, 2u);
        EXPECT_EQ(d.settle_ms, 150u);
        EXPECT_EQ(d.state, 0xFFFFFFFFu);
    }
    {
        writer w;
        // The 13 bytes are a 4-byte view, a 1-byte type, and 4 bytes each for character and key.
        // 0x10FFFF is the last Unicode code point, and 5376 is 4096 + 1280, which is Shift+Return
        // in the line table further down.
        wf_key_req m{1, 1, 0x10FFFF, 5376};
        wf_enc_key(&w.b, &m);
        EXPECT_EQ(w.size(), 13u);
        std::string got = through_pipe(WF_KEY, w.bytes(), &k);
        wf_key_req d{};
        ASSERT_TRUE(wf_dec_key(got.data(), got.size(), &d));
        EXPECT_EQ(d.type, 1);
        EXPECT_EQ(d.character, 0x10FFFF);
        EXPECT_EQ(d.key, 5376);
    }
    {
        writer w;
        wf_mouse_req m{4, 2, 100, 200, 1, 0, 0x1000};
        wf_enc_mouse(&w.b, &m);
        std::string got = through_pipe(WF_MOUSE, w.bytes(), &k);
        wf_mouse_req d{};
        ASSERT_TRUE(wf_dec_mouse(got.data(), got.size(), &d));
        EXPECT_EQ(d.view, 4u);
        EXPECT_EQ(d.type, 2);
        EXPECT_EQ(d.x, 100);
        EXPECT_EQ(d.y, 200);
        EXPECT_EQ(d.clicks, 1);
        EXPECT_EQ(d.buttons, 0);
        EXPECT_EQ(d.modifiers, 0x1000);
    }
    {
        writer w;
        wf_textsel_req m{9, 2, 11, 12};
        wf_enc_textsel(&w.b, &m);
        std::string got = through_pipe(WF_TEXTSEL, w.bytes(), &k);
        wf_textsel_req d{};
        ASSERT_TRUE(wf_dec_textsel(got.data(), got.size(), &d));
        EXPECT_EQ(d.type, 2);
        EXPECT_EQ(d.x, 11);
        EXPECT_EQ(d.y, 12);
    }
    {
        std::string cmd = ".uno:Bold";
        writer w;
        wf_uno_req m{3, v64(cmd)};
        wf_enc_uno(&w.b, &m);
        std::string got = through_pipe(WF_UNO, w.bytes(), &k);
        wf_uno_req d{};
        ASSERT_TRUE(wf_dec_uno(got.data(), got.size(), &d));
        EXPECT_EQ(d.view, 3u);
        EXPECT_EQ(t64(d.command), cmd);
    }
    {
        std::string value = "0:Sheet \"one\"";
        writer w;
        // The quotes travel as plain bytes. Escaping belongs to wf_arg_build, which turns a value
        // into JSON, and not to the frame.
        wf_arg_req m{3, WF_ARG_SHEET, v64(value)};
        wf_enc_arg(&w.b, &m);
        std::string got = through_pipe(WF_ARG, w.bytes(), &k);
        wf_arg_req d{};
        ASSERT_TRUE(wf_dec_arg(got.data(), got.size(), &d));
        EXPECT_EQ(d.type, WF_ARG_SHEET);
        EXPECT_EQ(t64(d.value), value);
    }
    {
        // With the 5 bytes of length and kind, this text alone makes 65540 bytes, more than the
        // usual 65536-byte pipe buffer on Linux. A write from the reading thread would therefore
        // block, so through_pipe writes from a second thread.
        std::string text(65535, 'x'); // the longest string the service writes
        writer w;
        wf_paste_req m{5, v64(text)};
        wf_enc_paste(&w.b, &m);
        std::string got = through_pipe(WF_PASTE, w.bytes(), &k);
        wf_paste_req d{};
        ASSERT_TRUE(wf_dec_paste(got.data(), got.size(), &d));
        EXPECT_EQ(t64(d.text), text);
    }
    {
        writer w;
        wf_enc_view_id(&w.b, 42);
        std::string got = through_pipe(WF_CLOSEVIEW, w.bytes(), &k);
        u32 view = 0;
        ASSERT_TRUE(wf_dec_view_id(got.data(), got.size(), &view));
        EXPECT_EQ(view, 42u);
    }
    {
        writer w;
        wf_client_req m{1, 256, 3840, 0, 10, 20000, 30000};
        wf_enc_client(&w.b, &m);
        std::string got = through_pipe(WF_CLIENT, w.bytes(), &k);
        wf_client_req d{};
        ASSERT_TRUE(wf_dec_client(got.data(), got.size(), &d));
        EXPECT_EQ(d.tile_pixels, 256u);
        EXPECT_EQ(d.tile_twips, 3840u);
        EXPECT_EQ(d.y, 10);
        EXPECT_EQ(d.height, 30000);
    }
    {
        std::string path = "/var/lib/dovrel/jobs/abc/out.docx", ext = "docx";
        writer w;
        wf_save_req m{v64(path), v64(ext)};
        wf_enc_save(&w.b, &m);
        std::string got = through_pipe(WF_SAVE, w.bytes(), &k);
        wf_save_req d{};
        ASSERT_TRUE(wf_dec_save(got.data(), got.size(), &d));
        EXPECT_EQ(t64(d.path), path);
        EXPECT_EQ(t64(d.ext), ext);
    }
    // These kinds carry no payload, so their frame is a length of 1 and the kind byte. The reader
    // has to accept that and report a length of 0.
    for (u8 empty : {WF_LOAD, WF_PAGES, WF_LISTS, WF_QUIT}) {
        std::string got = through_pipe(empty, "", &k);
        EXPECT_EQ(k, empty);
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(wf_payload_valid(empty, got.data(), got.size()));
    }
}

TEST(FrameMessages, AnswersRoundTrip) {
    u8 k = 0;
    {
        std::string name = "Sheet1";
        writer w;
        // The drawn field is 0 on purpose: an answer that lacks it decodes as 1, so the two cases
        // below can be told apart.
        wf_load_ans m{12240, 15840, WF_DOC_SHEET, 3, v64(name), 0};
        wf_enc_load_ans(&w.b, &m);
        std::string got = through_pipe(WF_ANS_LOAD, w.bytes(), &k);
        wf_load_ans d{};
        ASSERT_TRUE(wf_dec_load_ans(got.data(), got.size(), &d));
        EXPECT_EQ(d.width, 12240u);
        EXPECT_EQ(d.height, 15840u);
        EXPECT_EQ(d.kind, WF_DOC_SHEET);
        EXPECT_EQ(d.parts, 3);
        EXPECT_EQ(t64(d.part_name), name);
        EXPECT_EQ(d.drawn, 0);
        // Only the size: kind and parts unknown, drawn taken as 1.
        std::string short_answer = w.bytes().substr(0, 8);
        // The first 8 bytes are width and height. The target still holds the sheet kind, 3 parts
        // and drawn 0 from the decode above, so the decoder has to write the defaults itself.
        ASSERT_TRUE(wf_dec_load_ans(short_answer.data(), short_answer.size(), &d));
        EXPECT_EQ(d.width, 12240u);
        EXPECT_EQ(d.kind, -1);
        EXPECT_EQ(d.parts, -1);
        EXPECT_EQ(d.drawn, 1);
    }
    {
        writer w;
        wf_enc_view_ans(&w.b, 63);
        u32 view = 0;
        std::string got = through_pipe(WF_ANS_VIEW, w.bytes(), &k);
        ASSERT_TRUE(wf_dec_view_ans(got.data(), got.size(), &view));
        EXPECT_EQ(view, 63u);
    }
    {
        // The largest tile: 4 MiB of pixels, far more than a pipe holds at once.
        std::vector<u8> px(1024u * 1024u * 4u);
        // Bytes differ along a row and between rows. A row is 1024 * 4 = 4096 bytes, so i / 4096
        // is the row number: row 0 starts with 0, and row 1 starts with 4096 * 7 + 1 = 28673,
        // which is 1 after the cut to a byte. Pixels moved by a row would not compare equal.
        for (size_t i = 0; i < px.size(); i++)
            px[i] = u8(i * 7 + i / 4096);
        writer w;
        wf_tile_ans m{1024, 1024, px.data()};
        wf_enc_tile_ans(&w.b, &m);
        std::string got = through_pipe(WF_ANS_TILE, w.bytes(), &k);
        wf_tile_ans d{};
        ASSERT_TRUE(wf_dec_tile_ans(got.data(), got.size(), &d));
        EXPECT_EQ(d.width, 1024u);
        EXPECT_EQ(d.height, 1024u);
        EXPECT_EQ(memcmp(d.pixels, px.data(), px.size()), 0);
    }
    {
        writer w;
        wf_enc_done_ans(&w.b, false);
        // False is encoded as an empty payload, so the same writer can take the encoding of true
        // next and hold just that one.
        EXPECT_EQ(w.size(), 0u);
        wf_enc_done_ans(&w.b, true);
        bool no_sheet = false;
        ASSERT_TRUE(wf_dec_done_ans(w.data(), w.size(), &no_sheet));
        EXPECT_TRUE(no_sheet);
        // no_sheet is still true from the previous decode, so an empty payload has to set it to
        // false and not merely leave it. A null pointer is accepted together with a length of 0.
        ASSERT_TRUE(wf_dec_done_ans(nullptr, 0, &no_sheet));
        EXPECT_FALSE(no_sheet);
    }
    {
        // The accented letter takes two bytes in UTF-8. Selected text must be valid UTF-8, and a
        // line feed is allowed in it.
        std::string text = "caf\xc3\xa9\n";
        dsc64 t = v64(text);
        writer w;
        wf_enc_seltext_ans(&w.b, &t);
        std::string got = through_pipe(WF_ANS_SELTEXT, w.bytes(), &k);
        dsc64 d;
        ASSERT_TRUE(wf_dec_seltext_ans(got.data(), got.size(), &d));
        EXPECT_EQ(t64(d), text);
    }
    {
        wf_box boxes[2] = {{0, 0, 12240, 15840}, {0, 16000, 12240, 15840}};
        writer w;
        wf_pages_ans m{2, boxes, nullptr};
        wf_enc_pages_ans(&w.b, &m);
        std::string got = through_pipe(WF_ANS_PAGES, w.bytes(), &k);
        wf_pages_ans d{};
        ASSERT_TRUE(wf_dec_pages_ans(got.data(), got.size(), &d));
        ASSERT_EQ(d.count, 2u);
        // Boxes of a decoded answer are read through wf_pages_box by index, counting from 0, so
        // index 1 is the second page at y 16000.
        EXPECT_EQ(wf_pages_box(&d, 1).y, 16000u);
        EXPECT_EQ(wf_pages_box(&d, 1).height, 15840u);
    }
    {
        // Static storage keeps these structures off the stack, but it also keeps their content
        // when the test is repeated in one process. That is why both lists of m are cleared before
        // they are filled.
        static wf_client_ans m, d;
        std::string labels[3] = {"A", "B", "AA"};
        m.columns = {};
        m.rows = {};
        m.columns.first = 0;
        m.columns.start = -3;
        m.columns.count = 3;
        // Each item holds a label and the position where its column ends: 64, 128 and 192. The
        // labels array has to live until the encoder has run, as the descriptors are made from its
        // strings.
        for (u32 i = 0; i < 3; i++)
            m.columns.items[i] = {v64(labels[i]), i32(64 * (i + 1))};
        m.rows.first = 9;
        m.rows.start = 0;
        m.rows.count = 1;
        std::string ten = "10";
        m.rows.items[0] = {v64(ten), 19};
        writer w;
        wf_enc_client_ans(&w.b, &m);
        std::string got = through_pipe(WF_ANS_CLIENT, w.bytes(), &k);
        ASSERT_TRUE(wf_dec_client_ans(got.data(), got.size(), &d));
        EXPECT_EQ(d.columns.count, 3u);
        EXPECT_EQ(d.columns.start, -3);
        EXPECT_EQ(t64(d.columns.items[2].label), "AA");
        EXPECT_EQ(d.columns.items[2].end, 192);
        EXPECT_EQ(d.rows.first, 9u);
        EXPECT_EQ(t64(d.rows.items[0].label), "10");
    }
    {
        // The frame treats each list as one string. The line feeds between names pass through
        // unchanged, and splitting is left to whoever uses the answer.
        std::string fonts = "Carlito\nDejaVu Sans", styles = "Default\nHeading 1";
        writer w;
        wf_lists_ans m{v64(fonts), v64(styles)};
        wf_enc_lists_ans(&w.b, &m);
        std::string got = through_pipe(WF_ANS_LISTS, w.bytes(), &k);
        wf_lists_ans d{};
        ASSERT_TRUE(wf_dec_lists_ans(got.data(), got.size(), &d));
        EXPECT_EQ(t64(d.fonts), fonts);
        EXPECT_EQ(t64(d.styles), styles);
    }
    {
        writer w;
        wf_save_ans m{1, WF_SAVE_WRITTEN, 1};
        wf_enc_save_ans(&w.b, &m);
        std::string got = through_pipe(WF_ANS_SAVE, w.bytes(), &k);
        wf_save_ans d{};
        ASSERT_TRUE(wf_dec_save_ans(got.data(), got.size(), &d));
        EXPECT_EQ(d.saved, 1);
        EXPECT_EQ(d.code, WF_SAVE_WRITTEN);
        EXPECT_EQ(d.switched, 1);
    }
    {
        writer w;
        wf_enc_error_ans(&w.b, DSC("no such view"));
        std::string got = through_pipe(WF_ANS_ERROR, w.bytes(), &k);
        dsc64 reason;
        ASSERT_TRUE(wf_dec_error_ans(got.data(), got.size(), &reason));
        EXPECT_EQ(t64(reason), "no such view");
    }
}

// One answer grows through three shapes: state unchanged, a text's state, a workbook's state. Each
// step keeps the fields set by the one before, so the blocks depend on their order, and the
// truncation loop at the end works on the fullest shape.
TEST(FrameMessages, EventsAnswerInAllItsShapes) {
    static wf_events_ans m, d;
    wf_rect areas[2] = {{0, 0, 1073741823, 1073741823}, {10, 20, 30, 40}};
    // The structure is static, so fields such as has_cell and state_changed would keep their
    // values from an earlier run without this reset.
    m = {};
    m.area_count = 2;
    m.areas = areas;
    m.doc_width = 12240;
    m.doc_height = 15840;
    m.state = 17;
    // Unchanged state: the answer ends after the flag.
    {
        writer w;
        wf_enc_events_ans(&w.b, &m);
        // An area count of 4 bytes, two rectangles of 16 bytes, 12 bytes for width, height and
        // state, and the changed flag make 49 bytes.
        EXPECT_EQ(w.size(), 4u + 32u + 12u + 1u);
        ASSERT_TRUE(wf_dec_events_ans(w.data(), w.size(), &d));
        EXPECT_EQ(d.area_count, 2u);
        EXPECT_EQ(wf_events_area(&d, 0).width, 1073741823);
        EXPECT_EQ(wf_events_area(&d, 1).height, 40);
        EXPECT_EQ(d.state, 17u);
        EXPECT_EQ(d.state_changed, 0);
    }
    // Changed state of a text: cursor, selection, command states, no cell facts.
    std::string bold = "true", font = "Carlito";
    // With this flag set, the cursor, selection, command states and cell facts follow it in the
    // payload.
    m.state_changed = 1;
    m.cursor_shown = 1;
    m.cursor = {100, 200, 10, 276};
    m.sel_count = 1;
    m.sel[0] = {1, 2, 3, 4};
    m.state_count = 2;
    // The first member is an index into the state names, where 0 is Bold and 6 is CharFontName, as
    // the table in CommandStateNames lists them.
    m.states[0] = {0, v64(bold)};
    m.states[1] = {6, v64(font)};
    {
        writer w;
        wf_enc_events_ans(&w.b, &m);
        // The decode goes into the same structure as before, so the values checked below must come
        // from this payload.
        ASSERT_TRUE(wf_dec_events_ans(w.data(), w.size(), &d));
        EXPECT_EQ(d.cursor.height, 276);
        EXPECT_EQ(d.sel_count, 1u);
        EXPECT_EQ(d.sel[0].x, 1);
        ASSERT_EQ(d.state_count, 2u);
        EXPECT_EQ(d.states[1].index, 6);
        EXPECT_EQ(t64(d.states[1].value), font);
        EXPECT_EQ(d.has_cell, 0);
    }
    // A workbook's facts with two sheets.
    std::string address = "B3", content = "=SUM(A1:A2)", s1 = "Sheet1", s2 = "Hidden one";
    m.has_cell = 1;
    m.cell_shown = 1;
    m.cell = {1280, 512, 1280, 256};
    m.address = v64(address);
    m.content = v64(content);
    m.content_cut = 0;
    m.sheet = 1;
    m.sheet_count = 2;
    // The second member is the hidden flag, so the workbook has one visible and one hidden sheet.
    m.sheets[0] = {v64(s1), 0};
    m.sheets[1] = {v64(s2), 1};
    writer w;
    wf_enc_events_ans(&w.b, &m);
    ASSERT_TRUE(wf_dec_events_ans(w.data(), w.size(), &d));
    EXPECT_EQ(t64(d.address), address);
    EXPECT_EQ(t64(d.content), content);
    EXPECT_EQ(d.sheet, 1u);
    ASSERT_EQ(d.sheet_count, 2u);
    EXPECT_EQ(t64(d.sheets[1].name), s2);
    EXPECT_EQ(d.sheets[1].hidden, 1);
    // Every cut of the full answer is refused, and so is one byte more.
    std::string all = w.bytes();
    // Lengths from 0 up to one byte short of the whole are tried, so a cut can fall inside a
    // number, inside a string or between two fields.
    for (size_t cut = 0; cut < all.size(); cut++) {
        if (cut == 4 + 32 + 12 + 1)
            continue; // not a cut: where an unchanged answer ends (the flag byte is 1 here)
        EXPECT_FALSE(wf_dec_events_ans(all.data(), cut, &d)) << "cut at " << cut;
    }
    // A decoder has to use up the payload exactly, because bytes after the last field are an error
    // as much as missing ones.
    std::string more = all + "x";
    EXPECT_FALSE(wf_dec_events_ans(more.data(), more.size(), &d));
}

// --- malformed frames ----------------------------------------------------------------------------

TEST(FrameMalformed, FramesFromBytes) {
    // Each row gives raw bytes and what wf_frame_take must report. Where the result is an error,
    // the kind is expected to be 0 and the payload length 0.
    struct row {
        const char *name;
        std::string bytes;
        int io;
        u8 kind;
        u64 payload;
    };
    // The length counts the kind byte. 0x04000002 is 67108866, which means a payload of 67108865
    // bytes, one above 64 MiB. That row holds no payload at all and still expects the size error,
    // not a closed stream, so the size must be judged from the length field before any payload is
    // looked for. The row with three zero bytes uses a counted string, since a plain literal would
    // end at its first zero.
    const row rows[] = {
        {"length 1: a kind and no payload", frame_bytes(1, 'G', ""), WF_IO_OK, 'G', 0},
        {"length 0", frame_bytes(0, 'G', ""), WF_IO_INVALID, 0, 0},
        {"length above the largest payload", frame_bytes(0x04000002u, 't', ""), WF_IO_TOO_LARGE, 0,
         0},
        {"length field cut", std::string("\0\0\0", 3), WF_IO_CLOSED, 0, 0},
        {"payload shorter than announced", frame_bytes(9, 'v', "abc"), WF_IO_CLOSED, 0, 0},
        {"exact", frame_bytes(5, 'v', std::string("\0\0\0\x07", 4)), WF_IO_OK, 'v', 4},
    };
    for (const row &r : rows) {
        u8 kind = 0;
        // The descriptor is left unset, so the function under test has to fill its length on the
        // error paths too.
        dsc64 payload;
        u64 used = 0;
        EXPECT_EQ(
            wf_frame_take(r.bytes.data(), r.bytes.size(), WF_MAX_PAYLOAD, &kind, &payload, &used),
            r.io)
            << r.name;
        EXPECT_EQ(kind, r.kind) << r.name;
        EXPECT_EQ(payload.length, r.payload) << r.name;
    }
}

TEST(FrameMalformed, PayloadsRefusedByKind) {
    // Writes each number as 4 bytes with the highest first, which is how the payloads store their
    // 32-bit fields. For example 3840 becomes 00 00 0F 00.
    auto u32s = [](std::initializer_list<u32> v) {
        std::string s;
        for (u32 x : v)
            for (int i = 3; i >= 0; i--)
                s.push_back(char(x >> (8 * i)));
        return s;
    };
    // One zero byte, used for 1-byte fields. It is built with a count because a std::string made
    // from a plain literal stops at the first zero byte.
    const std::string Z(1, '\0');
    struct row {
        const char *name;
        u8 kind;
        std::string payload;
        bool valid;
    };
    // Sizes follow from the announced fields. A tile answer of 1 by 2 needs 1 * 2 * 4 = 8 pixel
    // bytes and gets 7; one of 1 by 1 needs 4 and gets 5. A width of 1025 is refused although a
    // height of 0 would need no pixels. A header list is first, start and count, then its items,
    // so the four numbers after a label are its end and an empty second list. State index 0x23 is
    // 35, the first one past the table of names.
    const row rows[] = {
        {"unknown request kind", 'W', "", false},
        {"unknown answer kind", 'w', "", false},
        {"load request with a byte", WF_LOAD, "x", false},
        {"quit with a byte", WF_QUIT, "x", false},
        {"view request, reading", WF_VIEW, "\x01", true},
        {"view request of two bytes", WF_VIEW, "\x01\x01", false},
        {"close view, short field", WF_CLOSEVIEW, "\0\0\0", false},
        {"close view, trailing byte", WF_CLOSEVIEW, u32s({1}) + "x", false},
        {"tile request, one field short", WF_TILE, u32s({1, 0, 0, 0, 3840, 3840, 256}), false},
        {"tile request", WF_TILE, u32s({1, 0, 0, 0, 3840, 3840, 256, 256}), true},
        {"key request, trailing byte", WF_KEY, u32s({1}) + Z + u32s({65, 0}) + "z", false},
        {"command whose string runs past the end", WF_UNO, u32s({1, 10}) + ".uno:", false},
        {"command with bytes after the string", WF_UNO, u32s({1, 2}) + "ab" + "c", false},
        {"save with one string", WF_SAVE, u32s({4}) + "/tmp", false},
        {"view answer, short", WF_ANS_VIEW, "\0\0", false},
        {"load answer cut inside the name", WF_ANS_LOAD, u32s({1, 2}) + Z + u32s({1, 5}) + "Sh",
         false},
        {"load answer, drawn flag 2", WF_ANS_LOAD, u32s({1, 2}) + Z + u32s({1, 0}) + "\x02", false},
        {"tile answer with a pixel missing", WF_ANS_TILE, u32s({1, 2}) + std::string(7, '\0'),
         false},
        {"tile answer with a pixel too many", WF_ANS_TILE, u32s({1, 1}) + std::string(5, '\0'),
         false},
        {"tile answer wider than a canvas", WF_ANS_TILE, u32s({1025, 0}), false},
        {"done answer of 0", WF_ANS_DONE, std::string("\0", 1), false},
        {"done answer of two bytes", WF_ANS_DONE, "\x01\x01", false},
        {"selected text over 4 MiB", WF_ANS_SELTEXT, u32s({4194305}), false},
        {"selected text, invalid UTF-8", WF_ANS_SELTEXT, u32s({1}) + "\xff", false},
        {"pages over 10000", WF_ANS_PAGES, u32s({10001}), false},
        {"pages, one box short", WF_ANS_PAGES, u32s({1, 0, 0, 1}), false},
        {"header list over 1000", WF_ANS_CLIENT, u32s({0, 0, 1001}), false},
        {"header label of 9 characters", WF_ANS_CLIENT,
         u32s({0, 0, 1, 9}) + "ABCDEFGHI" + u32s({10, 0, 0, 0}), false},
        {"header label with a blank", WF_ANS_CLIENT,
         u32s({0, 0, 1, 2}) + "A " + u32s({10, 0, 0, 0}), false},
        {"header lists", WF_ANS_CLIENT, u32s({0, 0, 1, 2}) + "AB" + u32s({10, 0, 0, 0}), true},
        {"lists with one string", WF_ANS_LISTS, u32s({0}), false},
        {"save answer of two bytes", WF_ANS_SAVE, "\x01\x00", false},
        {"save answer, saved 2", WF_ANS_SAVE, std::string("\x02\x00\x00", 3), false},
        {"error answer, count too long", WF_ANS_ERROR, u32s({100}) + "no", false},
        {"events answer, more selections than allowed", WF_ANS_EVENTS,
         u32s({0, 1, 1, 1}) + "\x01\x01" + u32s({0, 0, 0, 0, 129}), false},
        {"events answer, state index 35", WF_ANS_EVENTS,
         u32s({0, 1, 1, 1}) + "\x01\x01" + u32s({0, 0, 0, 0, 0, 1}) + "\x23" + u32s({0}) + Z,
         false},
        {"events answer, unchanged with a trailing byte", WF_ANS_EVENTS,
         u32s({0, 1, 1, 1}) + std::string("\0x", 2), false},
        {"events answer, areas announced but absent", WF_ANS_EVENTS, u32s({1000, 1, 1, 1}) + Z,
         false},
    };
    // wf_payload_valid takes the kind along with the bytes, so requests and answers go through the
    // same call.
    for (const row &r : rows)
        EXPECT_EQ(wf_payload_valid(r.kind, r.payload.data(), r.payload.size()), r.valid) << r.name;
}

TEST(FrameMalformed, WorkerEndsItsLoopOnBadFrames) {
    struct row {
        const char *name;
        std::string bytes;
        int io;
    };
    const row rows[] = {
        {"length 0", frame_bytes(0, 'G', ""), WF_IO_INVALID},
        {"payload above 64 MiB", frame_bytes(0x04000002u, 'P', ""), WF_IO_TOO_LARGE},
        {"end of input", "", WF_IO_CLOSED},
        {"end of input inside the length", std::string("\0\0", 2), WF_IO_CLOSED},
        {"end of input inside the payload", frame_bytes(20, 'P', "abc"), WF_IO_CLOSED},
    };
    for (const row &r : rows) {
        pipe_pair p;
        // These rows are a few bytes long and fit in the pipe's buffer, so the write can happen on
        // this thread before anyone reads.
        ASSERT_EQ(write(p.w, r.bytes.data(), r.bytes.size()), ssize_t(r.bytes.size()));
        // Closing the write end gives the reader an end of input. With it open, the rows with
        // missing bytes would leave the reader waiting, as no more would come.
        p.close_w();
        wf_frame f;
        EXPECT_EQ(wf_worker_read(p.r, 0, &f), r.io) << r.name;
        // After a failed read the payload pointer is null, so the caller has nothing to release.
        EXPECT_EQ(f.payload, nullptr) << r.name;
    }
}

TEST(FrameMalformed, ServiceAcceptsExactly64MiB) {
    // An answer of exactly 64 MiB is read; one byte more fails without reading it.
    for (u64 n : {WF_MAX_PAYLOAD, WF_MAX_PAYLOAD + 1}) {
        pipe_pair p;
        std::string payload(n, 'p');
        // 64 MiB is far more than a pipe holds, so the write has to run beside the read.
        std::thread t([&] { wf_frame_write(p.w, WF_ANS_SELTEXT, payload.data(), payload.size()); });
        wf_frame f;
        // The deadline is a point on the monotonic clock in milliseconds, not a duration, so the
        // current time is added. The null argument is the place where ServiceStoppingEndsTheWait
        // passes its stop function.
        int r = wf_frame_read(p.r, sysrt_monotonic_ms() + 20000, WF_MAX_PAYLOAD, nullptr, 0, &f);
        if (n == WF_MAX_PAYLOAD) {
            EXPECT_EQ(r, WF_IO_OK);
            EXPECT_EQ(f.length, n);
            // The last byte is read back to show that the payload is filled to its end, not just
            // that the length is right.
            EXPECT_EQ(f.payload[n - 1], 'p');
        } else {
            EXPECT_EQ(r, WF_IO_TOO_LARGE);
            EXPECT_EQ(kit_text(wf_io_text(r)), "edit worker frame too large");
        }
        wf_frame_free(&f);
        // The order matters. In the oversized case the reader stops before taking the payload, so
        // the writer can still be blocked on a full pipe. Closing the read end makes its write
        // fail, and then the join returns; a join before the close would wait forever.
        p.close_r(); // the writer sees a broken pipe and stops
        t.join();
    }
    // A length of 0 is refused by the service with the same text.
    pipe_pair p;
    // The worker's reader reports WF_IO_INVALID for a length of 0. The service's reader is
    // expected to give WF_IO_TOO_LARGE for the same bytes, so the two sides can't share one table
    // of results.
    std::string zero = frame_bytes(0, 'a', "");
    ASSERT_EQ(write(p.w, zero.data(), zero.size()), ssize_t(zero.size()));
    wf_frame f;
    EXPECT_EQ(wf_frame_read(p.r, sysrt_monotonic_ms() + 5000, WF_MAX_PAYLOAD, nullptr, 0, &f),
              WF_IO_TOO_LARGE);
}

TEST(FrameMalformed, WritesThatCannotBeSent) {
    // Without the ignored signal, the first write below would end the whole test process instead
    // of returning a code.
    ASSERT_TRUE(sigpipe_ignored);
    pipe_pair p;
    p.close_r();
    EXPECT_EQ(wf_frame_write(p.w, WF_LOAD, nullptr, 0), WF_IO_WRITE_FAILED);
    EXPECT_EQ(kit_text(wf_io_text(WF_IO_WRITE_FAILED)), "edit worker write failed");
    // The read end is still closed, so the size error shows that the length is checked before
    // anything is written. The null pointer with a large length is possible for the same reason:
    // no payload byte may be read.
    EXPECT_EQ(wf_frame_write(p.w, WF_PASTE, nullptr, WF_MAX_SEND + 1), WF_IO_TOO_LARGE);
    buf failed;
    buf_init(&failed, 0, 0);
    // The flag is set by hand to stand for a buffer that could not grow. The write must report
    // that, not the broken pipe, so the buffer's state is checked before the pipe is used.
    failed.failed = true;
    EXPECT_EQ(wf_frame_write_buf(p.w, WF_PASTE, &failed), WF_IO_NO_MEMORY);
}

// --- deadlines over real pipes
// ----------------------------------------------------------------------

namespace {

// Atomic because one thread sets it while another polls it through test_stopping. The stop
// function takes no argument, so its state has to live outside the test.
std::atomic<bool> stop_flag{false};
bool test_stopping() {
    return stop_flag.load();
}

} // namespace

TEST(FrameDeadline, PeerThatNeverAnswers) {
    pipe_pair p;
    u64 start = sysrt_monotonic_ms();
    wf_frame f;
    // The write end stays open in this process, so no end of input can arrive and the deadline is
    // the one way out. Basing it on start makes the lower bound of 200 ms below exact: a reader
    // that gave up early would fail it.
    EXPECT_EQ(wf_frame_read(p.r, start + 200, WF_MAX_PAYLOAD, nullptr, 0, &f), WF_IO_TIMEOUT);
    u64 waited = sysrt_monotonic_ms() - start;
    EXPECT_GE(waited, 200u);
    EXPECT_LT(waited, 10000u); // it gives up rather than waiting forever
    EXPECT_EQ(kit_text(wf_io_text(WF_IO_TIMEOUT)), "edit worker did not answer in time");
}

TEST(FrameDeadline, PeerThatCloses) {
    // Closed before anything, and closed after half a frame.
    for (const std::string &sent : {std::string(), frame_bytes(9, 'v', "ab")}) {
        pipe_pair p;
        std::thread t([&] {
            if (!sent.empty()) {
                EXPECT_EQ(write(p.w, sent.data(), sent.size()), ssize_t(sent.size()));
            }
            // The pause gives the reader time to start waiting, so the close normally reaches it
            // during the wait and not before it.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            p.close_w();
        });
        wf_frame f;
        // The deadline is far away, so a reader that missed the close would return WF_IO_TIMEOUT
        // and fail here.
        EXPECT_EQ(wf_frame_read(p.r, sysrt_monotonic_ms() + 10000, WF_MAX_PAYLOAD, nullptr, 0, &f),
                  WF_IO_CLOSED);
        t.join();
    }
    EXPECT_EQ(kit_text(wf_io_text(WF_IO_CLOSED)), "edit worker closed or failed");
}

TEST(FrameDeadline, PeerThatDrips) {
    // The frame is 13 bytes: 4 of length, 1 of kind and 8 of payload.
    std::string frame = frame_bytes(9, WF_ANS_VIEW, "12345678");
    // One byte every 10 ms arrives within a deadline of 5 s; with 40 ms a byte, a deadline
    // of 150 ms passes halfway through the frame.
    struct row {
        int gap_ms;
        u64 deadline_ms;
        int io;
    };
    // At 10 ms a byte the frame needs roughly 130 ms of its 5 seconds. At 40 ms a byte it needs
    // about 520 ms, more than the 150 ms allowed. Each single gap of 40 ms is well below 150 ms,
    // so the second row passes only if the deadline covers the whole frame and does not start
    // again with each byte.
    for (const row &r : {row{10, 5000, WF_IO_OK}, row{40, 150, WF_IO_TIMEOUT}}) {
        pipe_pair p;
        std::atomic<bool> done{false};
        std::thread t([&] {
            for (char c : frame) {
                // Once the reader has given up, this flag ends the loop early, so the join need
                // not wait for the remaining bytes to be sent.
                if (done)
                    break;
                if (write(p.w, &c, 1) != 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(r.gap_ms));
            }
        });
        wf_frame f;
        int got = wf_frame_read(p.r, sysrt_monotonic_ms() + r.deadline_ms, WF_MAX_PAYLOAD, nullptr,
                                0, &f);
        done = true;
        t.join();
        EXPECT_EQ(got, r.io) << r.gap_ms;
        if (got == WF_IO_OK) {
            EXPECT_EQ(f.kind, WF_ANS_VIEW);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(f.payload), f.length), "12345678");
        }
        // The frame is freed after a timeout as well, so wf_frame_free must cope with what a
        // failed read leaves behind.
        wf_frame_free(&f);
    }
}

// The pipe stays open and silent, and the deadline is 20 seconds off. The reader can return
// WF_IO_CLOSED here only by asking the stop function while it waits.
TEST(FrameDeadline, ServiceStoppingEndsTheWait) {
    pipe_pair p;
    // The flag outlives the test, so it is cleared before the thread starts and again at the end.
    // A value left at true would end the wait at once in a repeated run.
    stop_flag = false;
    std::thread t([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop_flag = true;
    });
    wf_frame f;
    EXPECT_EQ(
        wf_frame_read(p.r, sysrt_monotonic_ms() + 20000, WF_MAX_PAYLOAD, test_stopping, 0, &f),
        WF_IO_CLOSED);
    t.join();
    stop_flag = false;
}

TEST(FrameDeadline, ExchangeWithAnEchoingWorker) {
    // A stand-in worker: reads each request as the worker does, answers 'e' for a key and
    // 'v' for a view, leaves on WF_QUIT.
    pipe_pair to, from;
    // One thread plays the worker over two pipes, one for each direction. The loop ends on WF_QUIT
    // or when a read fails, and each other request gets exactly one answer, which keeps requests
    // and answers in step.
    std::thread worker([&] {
        for (;;) {
            wf_frame f;
            if (wf_worker_read(to.r, 0, &f) != WF_IO_OK)
                break;
            // The kind is saved because the frame is released before the answer is chosen.
            u8 kind = f.kind;
            wf_frame_free(&f);
            if (kind == WF_QUIT)
                break;
            writer w;
            if (kind == WF_VIEW)
                wf_enc_view_ans(&w.b, 5);
            else
                wf_enc_error_ans(&w.b, DSC("no such view"));
            wf_frame_write_buf(from.w, kind == WF_VIEW ? WF_ANS_VIEW : WF_ANS_ERROR, &w.b);
        }
    });
    // The service's side of the two pipes: it writes requests into one and reads answers from the
    // other.
    wf_pipes pipes{to.w, from.r};
    writer req;
    wf_frame a;
    // req is still empty, and an empty payload is a valid request for an editing view. wf_exchange
    // writes the frame and waits for the answer in one call.
    ASSERT_EQ(wf_exchange(&pipes, WF_VIEW, &req.b, 0, nullptr, 0, &a), WF_IO_OK);
    u32 view = 0;
    EXPECT_EQ(a.kind, WF_ANS_VIEW);
    EXPECT_TRUE(wf_dec_view_ans(a.payload, a.length, &view));
    EXPECT_EQ(view, 5u);
    wf_frame_free(&a);
    wf_key_req key{99, 0, 65, 0};
    wf_enc_key(&req.b, &key);
    ASSERT_EQ(wf_exchange(&pipes, WF_KEY, &req.b, 0, nullptr, 0, &a), WF_IO_OK);
    // wf_exchange returns WF_IO_OK because a whole frame came back. The caller has to look at the
    // kind to see that the worker refused.
    EXPECT_EQ(a.kind, WF_ANS_ERROR); // a refusal is an answer, not a failure
    wf_frame_free(&a);
    writer none;
    // WF_QUIT has no answer, so it is sent with a plain write; wf_exchange would wait for a reply
    // that does not come. The write also has to precede the join, since it is what ends the
    // worker's loop.
    EXPECT_EQ(wf_frame_write_buf(to.w, WF_QUIT, &none.b), WF_IO_OK);
    worker.join();
}

TEST(FrameDeadline, ClassesOfRequests) {
    // With a second argument of 0 each class has its own time: 300 seconds for saving, 180 for
    // loading and 60 for a tile.
    EXPECT_EQ(wf_deadline_sec(WF_SAVE, 0), 300u);
    EXPECT_EQ(wf_deadline_sec(WF_LOAD, 0), 180u);
    EXPECT_EQ(wf_deadline_sec(WF_TILE, 0), 60u);
    // A second argument other than 0 replaces the class's time within bounds: 20 is raised to 60,
    // and 99999 is cut to 3600. Saving does not go below its 300 seconds, even with an argument of
    // 5.
    EXPECT_EQ(wf_deadline_sec(WF_LOAD, 20), 60u);
    EXPECT_EQ(wf_deadline_sec(WF_KEY, 99999), 3600u);
    EXPECT_EQ(wf_deadline_sec(WF_SAVE, 5), 300u);
    // Goes through all capital letters, so a request kind added to the protocol also has to be
    // added to the list here. No capital letter may count as an answer kind, which keeps the two
    // directions apart.
    for (u8 k = 'A'; k <= 'Z'; k++) {
        bool known = wf_request_known(k);
        EXPECT_EQ(known, std::string("LVCTYKMHUAPXGZNSQ").find(char(k)) != std::string::npos);
        EXPECT_FALSE(wf_answer_known(k));
        // WF_QUIT is left out because its answer kind is 0, which is not a known answer.
        if (known && k != WF_QUIT) {
            EXPECT_TRUE(wf_answer_known(wf_answer_kind(k))) << char(k);
        }
    }
    EXPECT_EQ(wf_answer_kind(WF_QUIT), 0);
    EXPECT_EQ(wf_answer_kind(WF_ARG), WF_ANS_DONE);
    EXPECT_TRUE(wf_request_has_view(WF_TILE));
    EXPECT_FALSE(wf_request_has_view(WF_SAVE));
    EXPECT_FALSE(wf_request_has_view(WF_VIEW));
}

// --- input lines
// --------------------------------------------------------------------------------------

TEST(FrameLines, LinesByKindAndView) {
    constexpr int T = WF_DOC_TEXT, S = WF_DOC_SHEET, P = WF_DOC_PRESENTATION;
    // The line is read for a document kind and for a reading or an editing view. The last field
    // counts just for accepted lines, as refused ones are not asked whether they change the
    // document.
    struct row {
        const char *line;
        int kind;
        bool reading;
        bool ok;
        bool changes; // when ok
    };
    // A key code is a base key plus modifier bits: 4096 for Shift, 8192 for Ctrl and 16384 for
    // Alt. So 5376 is 4096 + 1280, Shift+Return; 13312 is 8192 + 4096 + 1024, Ctrl+Shift+Down; and
    // 17408 is Alt+Down. The same line can differ by document: Return changes a text but not a
    // workbook, and Down is allowed to a reader of a workbook but not of a text. Limits are tried
    // at the first bad value: 55296 is 0xD800, 1114112 is 0x110000, 1073741824 is 2^30 and
    // 4294967296 is 2^32.
    const row rows[] = {
        // keys
        {"t=k&a=0&b=97&c=0", T, false, true, true},
        {"t=k&b=97", T, false, true, true}, // missing numbers count as 0
        {"t=k&a=2&b=97", T, false, false, false},
        {"t=k&a=0&b=55296", T, false, false, false},   // a surrogate
        {"t=k&a=0&b=1114112", T, false, false, false}, // above U+10FFFF
        {"t=k&a=0&b=0&c=769", S, false, true, false},  // F2 in a workbook
        {"t=k&a=0&b=0&c=769", T, false, false, false},
        {"t=k&a=0&b=0&c=770", S, false, false, false},  // F3
        {"t=k&a=0&b=0&c=8705", T, false, false, false}, // Ctrl+B as a key
        {"t=k&a=0&b=0&c=8705", S, false, false, false},
        {"t=k&a=0&b=0&c=5376", S, false, true, false}, // Shift+Return
        {"t=k&a=0&b=0&c=5376", T, false, true, true},
        {"t=k&a=0&b=0&c=9472", T, false, false, false},  // Ctrl+Return
        {"t=k&a=0&b=0&c=1280", S, false, true, false},   // Return in a workbook
        {"t=k&a=0&b=0&c=1281", T, false, true, false},   // Escape
        {"t=k&a=0&b=0&c=1283", T, false, true, true},    // Backspace
        {"t=k&a=0&b=0&c=9216", T, false, true, false},   // Ctrl+Down
        {"t=k&a=0&b=65&c=4096", T, false, false, false}, // a character with Shift
        {"t=k&a=0&b=0&c=16384", T, false, false, false}, // Alt
        // reading views
        {"t=k&a=0&b=0&c=5120", T, true, true, false},  // Shift+Down
        {"t=k&a=0&b=0&c=13312", T, true, true, false}, // Ctrl+Shift+Down
        {"t=k&a=0&b=0&c=1024", T, true, false, false}, // Down without Shift
        {"t=k&a=0&b=97&c=0", T, true, false, false},
        {"t=k&a=0&b=0&c=1024", S, true, true, false},
        {"t=k&a=0&b=0&c=5378", S, true, true, false}, // Shift+Tab
        {"t=k&a=0&b=0&c=17408", S, true, false, false},
        {"t=k&a=0&b=0&c=1024", P, true, false, false},
        {"t=m&a=0&b=100&c=100&d=1&e=1", T, true, false, false},
        {"t=s&a=0&b=100&c=100", T, true, true, false},
        {"t=u&a=.uno:SelectWord", T, true, true, false},
        {"t=u&a=.uno:Bold", T, true, false, false},
        {"t=u&a=.uno:SelectColumn", S, true, true, false},
        {"t=u&a=.uno:SelectWord", S, true, false, false},
        {"t=a&a=8&b=A1", S, true, true, false},
        {"t=a&a=9&b=0%3ASheet1", S, true, true, false},
        {"t=a&a=7&b=x", S, true, false, false},
        // mouse
        {"t=m&a=0&b=100&c=200&d=1&e=1", T, false, true, false},
        {"t=m&a=2&b=100&c=200&d=1&e=0", T, false, true, false},
        {"t=m&a=0&b=100&c=200&d=1&e=0", T, false, false, false}, // no button on a press
        {"t=m&a=0&b=100&c=200&d=4&e=1", T, false, false, false},
        {"t=m&a=0&b=100&c=200&d=1&e=1&f=4096", T, false, true, false},
        {"t=m&a=0&b=100&c=200&d=1&e=1&f=8192", T, false, false, false},
        {"t=m&a=0&b=1073741824&c=200&d=1&e=1", T, false, false, false},
        {"t=m&a=3&b=1&c=1&d=1&e=1", T, false, false, false},
        // text selection: text documents only, all parameters needed
        {"t=s&a=2&b=0&c=0", T, false, true, false},
        {"t=s&a=2&b=0&c=0", S, false, false, false},
        {"t=s&a=1&b=5", T, false, false, false},
        {"t=s&a=3&b=0&c=0", T, false, false, false},
        // commands
        {"t=u&a=.uno:Bold", T, false, true, true},
        {"t=u&a=.uno:bold", T, false, false, false},
        {"t=u&a=.uno:Bold", P, false, false, false},
        {"t=u&a=.uno:AutoSum", S, false, true, true},
        {"t=u&a=.uno:AutoSum", T, false, false, false},
        {"t=u&a=.uno:SelectAll", S, false, true, false},
        {"t=u&a=.uno:InsertPagebreak", T, false, true, true},
        {"t=u", T, false, false, false},
        // arguments
        {"t=a&a=3&b=-1", T, false, true, true},
        {"t=a&a=6&b=255", T, false, false, false},
        {"t=a&a=13&b=1", S, false, false, false},
        {"t=a&a=0&b=1", S, false, false, false},
        {"t=a&b=1", S, false, false, false},
        {"t=a&a=1", S, false, false, false},
        {"t=a&a=8&b=B2%3AC9", S, false, true, false},
        // forms
        {"t=x&a=1", T, false, false, false},
        {"a=1&b=2", T, false, false, false},
        {"t=kk&a=0", T, false, false, false},
        {"t=k&a=-1", T, false, false, false},
        {"t=k&a=4294967296", T, false, false, false},
        {"t=k&a=1x", T, false, false, false},
        {"t=k&a=%zz", T, false, false, false},
    };
    for (const row &r : rows) {
        wf_line l;
        wf_line_init(&l);
        dsc line = kit_view(r.line);
        const dsc *why = nullptr;
        // Parsing comes first, and the rules run just on a line that parsed. Either step can
        // refuse and set the reason, so a row marked false does not say which of them did it.
        bool ok = wf_line_parse(&line, &l, &why) && wf_line_ok(&l, r.kind, r.reading, &why);
        EXPECT_EQ(ok, r.ok) << r.line << " kind " << r.kind << " reading " << r.reading;
        if (!ok) {
            // A refusal without a reason would leave the caller with nothing to report, so both
            // steps must set one.
            EXPECT_NE(why, nullptr) << r.line;
        } else {
            EXPECT_EQ(wf_line_changes(&l, r.kind), r.changes) << r.line;
            writer w;
            // The view number is not part of the line; the caller supplies it. Whatever the rules
            // accept must become a payload that the decoder side accepts too, which ties the two
            // sets of rules together.
            u8 kind = wf_line_request(&l, 7, &w.b);
            EXPECT_TRUE(wf_payload_valid(kind, w.data(), w.size())) << r.line;
            u32 view = 0;
            // The payloads built from lines begin with the view as a 32-bit number, so one read at
            // the start is enough for all the kinds in the table.
            frame_reader fr;
            wf_reader_init(&fr, w.data(), w.size());
            view = wf_get_u32(&fr);
            EXPECT_EQ(view, 7u);
        }
        // Refused lines are released too, since wf_line_init ran for each row.
        wf_line_free(&l);
    }
}

TEST(FrameLines, LineBecomesItsFrame) {
    wf_line l;
    wf_line_init(&l);
    // Values are decoded like form data: %C3%A9 becomes the two bytes of an accented letter, the
    // plus sign a blank, and %22 a double quote.
    dsc line = kit_view("t=a&a=7&b=h%C3%A9llo+%22x%22");
    const dsc *why = nullptr;
    ASSERT_TRUE(wf_line_parse(&line, &l, &why));
    ASSERT_TRUE(wf_line_ok(&l, WF_DOC_SHEET, false, &why));
    writer w;
    // The returned kind has to go into the frame with the payload, because the payload itself does
    // not say which request it is.
    ASSERT_EQ(wf_line_request(&l, 3, &w.b), WF_ARG);
    wf_arg_req m{};
    ASSERT_TRUE(wf_dec_arg(w.data(), w.size(), &m));
    EXPECT_EQ(m.view, 3u);
    EXPECT_EQ(m.type, WF_ARG_CELL);
    EXPECT_EQ(t64(m.value), "h\xc3\xa9llo \"x\"");
    wf_line_free(&l);
}

// --- argument values and their JSON
// ---------------------------------------------------------------------

TEST(FrameArguments, ValueRules) {
    constexpr int T = WF_DOC_TEXT, S = WF_DOC_SHEET;
    // 31 and 32 copies of a character that takes 3 bytes, 93 and 96 bytes long. They show that the
    // limit of a sheet name counts characters: 93 bytes pass, while one character more is refused.
    std::string kanji31, kanji32;
    for (int i = 0; i < 31; i++)
        kanji31 += "\xe6\xbc\xa2";
    kanji32 = kanji31 + "\xe6\xbc\xa2";
    struct row {
        u32 type;
        int kind;
        std::string value;
        bool ok;
    };
    // Most limits appear as a pair, the last value accepted and the first refused: 100 and 101
    // bytes for a font, 999 and 1000 for a size, 16777215 (0xFFFFFF) and 16777216 for a colour,
    // 8192 and 8193 bytes for a cell, 255 and 256 for a sheet index. Numbers have one spelling, so
    // 012 and 01 are refused. A colon is allowed in the name after an index, because the first
    // colon already ended the index, but not in a new name. Quotes are refused at either end of a
    // name, not inside it.
    const row rows[] = {
        {WF_ARG_FONT, T, "DejaVu Sans", true},
        {WF_ARG_FONT, S, "Carlito", true},
        {WF_ARG_FONT, WF_DOC_PRESENTATION, "Carlito", false},
        {WF_ARG_FONT, T, "", false},
        {WF_ARG_FONT, T, std::string(100, 'a'), true},
        {WF_ARG_FONT, T, std::string(101, 'a'), false},
        {WF_ARG_FONT, T, "tab\there", false},
        {WF_ARG_FONT, T, "del\x7f", false},
        {WF_ARG_FONT, T, "\xc0\xaf", false},     // overlong
        {WF_ARG_FONT, T, "\xed\xa0\x80", false}, // a surrogate
        {WF_ARG_SIZE, T, "12", true},
        {WF_ARG_SIZE, T, "10.5", true},
        {WF_ARG_SIZE, T, "999", true},
        {WF_ARG_SIZE, T, "1000", false},
        {WF_ARG_SIZE, T, "012", false},
        {WF_ARG_SIZE, T, "0", false},
        {WF_ARG_SIZE, T, "10.", false},
        {WF_ARG_SIZE, T, "10.55", false},
        {WF_ARG_SIZE, T, ".5", false},
        {WF_ARG_COLOR, T, "-1", true},
        {WF_ARG_COLOR, T, "0", true},
        {WF_ARG_COLOR, T, "16777215", true},
        {WF_ARG_COLOR, T, "16777216", false},
        {WF_ARG_COLOR, T, "01", false},
        {WF_ARG_COLOR, T, "-2", false},
        {WF_ARG_COLOR, T, "", false},
        {WF_ARG_HIGHLIGHT, T, "255", true},
        {WF_ARG_HIGHLIGHT, S, "255", false},
        {WF_ARG_STYLE, T, "Heading 1", true},
        {WF_ARG_STYLE, S, "Heading 1", false},
        {WF_ARG_FILL, S, "65280", true},
        {WF_ARG_FILL, T, "65280", false},
        {WF_ARG_CELL, S, std::string(8192, 'x'), true},
        {WF_ARG_CELL, S, std::string(8193, 'x'), false},
        {WF_ARG_CELL, S, "line\nbreak", false},
        {WF_ARG_GOTO, S, "A1", true},
        {WF_ARG_GOTO, S, "XFD1048576", true},
        {WF_ARG_GOTO, S, "ABCD1", false},
        {WF_ARG_GOTO, S, "A0", false},
        {WF_ARG_GOTO, S, "A01", false},
        {WF_ARG_GOTO, S, "A12345678", false},
        {WF_ARG_GOTO, S, "A1:B2", true},
        {WF_ARG_GOTO, S, "A1:B2:C3", false},
        {WF_ARG_GOTO, S, "A1:", false},
        {WF_ARG_GOTO, S, "A1 ", false},
        {WF_ARG_GOTO, S, "1A", false},
        {WF_ARG_SHEET, S, "0:Sheet1", true},
        {WF_ARG_SHEET, S, "255:Sheet1", true},
        {WF_ARG_SHEET, S, "256:Sheet1", false},
        {WF_ARG_SHEET, S, "01:Sheet1", false},
        {WF_ARG_SHEET, S, "1:", false},
        {WF_ARG_SHEET, S, "Sheet1", false},
        {WF_ARG_SHEET, S, ":Sheet1", false},
        {WF_ARG_SHEET, S, "1:a:b", true}, // the name may hold a colon here
        {WF_ARG_ADDSHEET, S, "2:New", true},
        {WF_ARG_DELSHEET, S, "2:Old", true},
        {WF_ARG_RENAME, S, "Budget 2026", true},
        {WF_ARG_RENAME, S, "a:b", false},
        {WF_ARG_RENAME, S, kanji31, true}, // 31 characters of 3 bytes (93 bytes)
        {WF_ARG_RENAME, S, kanji32, false},
        {WF_ARG_RENAME, S, "'quoted", false},
        {WF_ARG_RENAME, S, "quoted'", false},
        {WF_ARG_RENAME, S, "in'side", true},
        {WF_ARG_RENAME, S, "a[1]", false},
        {WF_ARG_RENAME, S, "a*b", false},
        {WF_ARG_RENAME, S, "a/b", false},
        {WF_ARG_RENAME, S, "a?b", false},
        {WF_ARG_RENAME, S, "a\\b", false},
        {WF_ARG_RENAME, T, "Fine", false},
        {0, S, "1", false},
        {13, S, "1", false},
    };
    for (const row &r : rows) {
        dsc64 v = v64(r.value);
        // The value is cut to 40 bytes in the message, as some rows hold thousands of characters.
        EXPECT_EQ(wf_arg_ok(r.kind, r.type, &v), r.ok)
            << "type " << r.type << " kind " << r.kind << " value " << r.value.substr(0, 40);
    }
}

TEST(FrameArguments, CommandsAndJson) {
    struct row {
        u32 type;
        int kind;
        const char *value;
        const char *command;
        const char *json;
    };
    // Sheet indexes arrive counted from 0 and leave counted from 1: 0 becomes 1 for JumpToTable,
    // and 9 becomes 10 for Remove. Insert gets the index plus two, so 254 becomes 256. Colours are
    // written as bare numbers, but a size is a quoted string even though its type is float. Quotes
    // and backslashes in a value gain a backslash.
    const row rows[] = {
        {WF_ARG_FONT, WF_DOC_TEXT, "Deja\"Vu\\", ".uno:CharFontName",
         R"({"CharFontName.FamilyName":{"type":"string","value":"Deja\"Vu\\"}})"},
        {WF_ARG_SIZE, WF_DOC_TEXT, "10.5", ".uno:FontHeight",
         R"({"FontHeight.Height":{"type":"float","value":"10.5"}})"},
        {WF_ARG_COLOR, WF_DOC_SHEET, "-1", ".uno:Color",
         R"({"Color.Color":{"type":"long","value":-1}})"},
        {WF_ARG_HIGHLIGHT, WF_DOC_TEXT, "16776960", ".uno:CharBackColor",
         R"({"CharBackColor.Color":{"type":"long","value":16776960}})"},
        {WF_ARG_STYLE, WF_DOC_TEXT, "Heading 1", ".uno:StyleApply",
         R"({"Style":{"type":"string","value":"Heading 1"},"FamilyName":{"type":"string","value":"ParagraphStyles"}})"},
        {WF_ARG_FILL, WF_DOC_SHEET, "0", ".uno:BackgroundColor",
         R"({"BackgroundColor.Color":{"type":"long","value":0}})"},
        {WF_ARG_CELL, WF_DOC_SHEET, "=A1&\"x\"", ".uno:EnterString",
         R"({"StringName":{"type":"string","value":"=A1&\"x\""}})"},
        {WF_ARG_GOTO, WF_DOC_SHEET, "B2:C3", ".uno:GoToCell",
         R"({"ToPoint":{"type":"string","value":"B2:C3"}})"},
        {WF_ARG_SHEET, WF_DOC_SHEET, "0:Sheet1", ".uno:JumpToTable",
         R"({"Nr":{"type":"unsigned short","value":1}})"},
        {WF_ARG_ADDSHEET, WF_DOC_SHEET, "254:Sheet1", ".uno:Insert",
         R"({"Name":{"type":"string","value":""},"Index":{"type":"long","value":256}})"},
        {WF_ARG_RENAME, WF_DOC_SHEET, "Q\"1\"", ".uno:RenameTable",
         R"({"Name":{"type":"string","value":"Q\"1\""}})"},
        {WF_ARG_DELSHEET, WF_DOC_SHEET, "9:Old", ".uno:Remove",
         R"({"Index":{"type":"long","value":10}})"},
    };
    for (const row &r : rows) {
        std::string value = r.value;
        dsc64 v = v64(value);
        dsc command, json;
        // The JSON string is initialised before the call that fills it and freed after each row.
        // The command is not freed.
        dsc_init(&json);
        ASSERT_TRUE(wf_arg_build(r.kind, r.type, &v, &command, &json)) << r.type;
        EXPECT_EQ(kit_text(command), r.command);
        EXPECT_EQ(kit_text(json), r.json);
        str_free(&json);
        // The table entry found by type must name the same command as the builder returned, so the
        // two can't drift apart.
        const wf_arg_type *t = wf_arg_find(r.type);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(kit_text(t->command), r.command);
    }
    // The longest cell text, every byte escaped, still fits.
    std::string quotes(8192, '"');
    dsc64 v = v64(quotes);
    dsc command, json;
    dsc_init(&json);
    ASSERT_TRUE(wf_arg_build(WF_DOC_SHEET, WF_ARG_CELL, &v, &command, &json));
    const wf_arg_type *cell = wf_arg_find(WF_ARG_CELL);
    EXPECT_EQ(json.length, 16384u + cell->before.length + cell->after.length);
    str_free(&json);
    // The leading zero breaks the rule for colours, so the builder refuses the value. It applies
    // the value rules itself and does not rely on an earlier wf_arg_ok.
    std::string bad = "01";
    v = v64(bad);
    EXPECT_FALSE(wf_arg_build(WF_DOC_TEXT, WF_ARG_COLOR, &v, &command, &json));
}

// --- tiles, client areas and rectangle lists
// --------------------------------------------------------------

TEST(FrameRules, TilesAndClientAreas) {
    // The arguments are x, y, the tile's width and height in twips, then the canvas in pixels. The
    // scale is twips divided by pixels: 7680 / 512 is 15, while 900 / 512 is about 1.76 and falls
    // below the minimum.
    EXPECT_TRUE(wf_tile_ok(0, 0, 7680, 7680, 512, 512));
    EXPECT_FALSE(wf_tile_ok(0, 0, 900, 900, 512, 512)); // below 1.875 twips a pixel
    EXPECT_TRUE(wf_tile_ok(0, 0, 960, 960, 512, 512));  // exactly 1.875
    EXPECT_TRUE(wf_tile_ok(1073741823, 1073741823, 1500, 1500, 1, 1));
    EXPECT_FALSE(wf_tile_ok(1073741824, 0, 1500, 1500, 1, 1));
    EXPECT_FALSE(wf_tile_ok(-1, 0, 1500, 1500, 1, 1));
    EXPECT_FALSE(wf_tile_ok(0, 0, 1501, 1500, 1, 1)); // above 1500 twips a pixel
    // 1536000 / 1024 is exactly 1500 twips a pixel, so the largest canvas is accepted together
    // with the largest scale.
    EXPECT_TRUE(wf_tile_ok(0, 0, 1536000, 1536000, 1024, 1024));
    EXPECT_FALSE(wf_tile_ok(0, 0, 3840, 3840, 1025, 256));
    EXPECT_FALSE(wf_tile_ok(0, 0, 3840, 3840, 0, 256));
    EXPECT_TRUE(wf_client_ok(256, 3840, 0, 0, 10000, 10000));
    EXPECT_FALSE(wf_client_ok(0, 3840, 0, 0, 10000, 10000));
    // 479 / 256 is about 1.871, just under the 1.875 that tiles need as well; 480 would be the
    // first to reach it.
    EXPECT_FALSE(wf_client_ok(256, 479, 0, 0, 10000, 10000));
    EXPECT_FALSE(wf_client_ok(256, 3840, 0, 0, 0, 10000));
    // 1073741822 + 1 is 2^30 - 1, the last right edge allowed. The next line moves x by one and
    // reaches 2^30.
    EXPECT_TRUE(wf_client_ok(256, 3840, 1073741822, 0, 1, 10000));
    EXPECT_FALSE(wf_client_ok(256, 3840, 1073741823, 0, 1, 10000)); // x + w reaches 2^30
}

TEST(FrameRules, RectangleLists) {
    struct row {
        const char *text;
        std::vector<wf_rect> rects;
    };
    // Numbers may be separated by commas or blanks. A negative x becomes 0 and the width stays as
    // it was. Values above 2^30 - 1, even ones too big for 32 bits, become 1073741823. A group
    // with fewer than four numbers ends the list, and the rectangles before it are kept.
    const row rows[] = {
        {"1, 2, 3, 4", {{1, 2, 3, 4}}},
        {"1, 2, 3, 4; 5, 6, 7, 8", {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"1,2,3,4;5 6 7 8", {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"-5, 2, 3, 4", {{0, 2, 3, 4}}},
        {"1, 2, 99999999999, 4", {{1, 2, 1073741823, 4}}},
        {"1, 2, 1073741824, 4", {{1, 2, 1073741823, 4}}},
        {"1, 2, 0, 4; 5, 6, 7, 8", {{5, 6, 7, 8}}}, // empty rectangle skipped
        {"1, 2, 3, 4, 0, 1", {{1, 2, 3, 4}}},       // a trailing part number ends the list
        {"1, 2, 3", {}},
        {"EMPTY", {}},
        {"", {}},
        {"1, 2, 3, 4; x", {{1, 2, 3, 4}}},
        {"12", {}},
    };
    for (const row &r : rows) {
        std::string text = r.text;
        dsc64 t = v64(text);
        wf_rect out[8];
        u32 n = wf_rects_parse(&t, out, 8);
        // This has to be fatal: the loop below uses n to index the expected list, which would be
        // read past its end if more rectangles came back.
        ASSERT_EQ(n, r.rects.size()) << r.text;
        for (u32 i = 0; i < n; i++) {
            EXPECT_EQ(out[i].x, r.rects[i].x) << r.text;
            EXPECT_EQ(out[i].y, r.rects[i].y) << r.text;
            EXPECT_EQ(out[i].width, r.rects[i].width) << r.text;
            EXPECT_EQ(out[i].height, r.rects[i].height) << r.text;
        }
    }
    std::string many = "1,1,1,1;1,1,1,1;1,1,1,1";
    dsc64 t = v64(many);
    // There is room for two of the three rectangles. The function returns the number it stored,
    // not the number it found, so the result can be used as an index limit.
    wf_rect out[2];
    EXPECT_EQ(wf_rects_parse(&t, out, 2), 2u);
}

// --- pasting and the table wrapper
// ------------------------------------------------------------------------

TEST(FrameRules, PastedText) {
    struct row {
        std::string text;
        bool ok, table;
    };
    // A tab or a line feed makes the text a table. Other control characters are refused, among
    // them the carriage return, 0x7F and the two-byte U+0085. The row with a zero byte is built
    // with a count, as a plain literal would end at that byte.
    const row rows[] = {
        {"hello", true, false},     {"a\tb", true, true},
        {"a\nb", true, true},       {"", false, false},
        {"a\rb", false, false},     {std::string("a\0b", 3), false, false},
        {"\xc2\x85", false, false}, {"caf\xc3\xa9", true, false},
        {"\xff", false, false},     {"a\x7f", false, false},
    };
    for (const row &r : rows) {
        dsc64 t = v64(r.text);
        EXPECT_EQ(wf_paste_ok(&t), r.ok) << r.text;
        // The table question is asked just for accepted text, as the table column of a refused row
        // has no meaning.
        if (r.ok) {
            EXPECT_EQ(wf_paste_is_table(&t), r.table) << r.text;
        }
    }
    // Line feeds split rows and tabs split cells. The last line feed ends the second row and does
    // not open an empty third one, and rows may have different numbers of cells.
    std::string text = "a\tb\nc\n";
    dsc64 t = v64(text);
    writer w;
    ASSERT_TRUE(wf_html_table(&t, &w.b));
    EXPECT_EQ(w.bytes(), "<html><head><meta http-equiv=\"content-type\" content=\"text/html; "
                         "charset=utf-8\"></head><body><table><tr><td>a</td><td>b</td></tr><tr>"
                         "<td>c</td></tr></table></body></html>");
    // These four characters have a meaning in HTML, so they must be replaced before they go into a
    // cell, or pasted text could turn into markup.
    std::string marks = "<&>\"";
    t = v64(marks);
    writer w2;
    ASSERT_TRUE(wf_html_table(&t, &w2.b));
    EXPECT_NE(w2.bytes().find("<td>&lt;&amp;&gt;&quot;</td>"), std::string::npos);
}

// --- tables of names
// ----------------------------------------------------------------------------------------

TEST(FrameTables, EditableExtensions) {
    // A null filter means the extension is not in the table. An extension can have a filter
    // without being editable, so the filter, the edited flag and the kind are compared separately;
    // a kind of -1 goes with extensions that are not edited.
    struct row {
        const char *ext;
        const char *filter; // null: not in the table
        bool edited;
        int kind;
    };
    // The case of the extension does not matter, as DOCM and Odt show, but the match is otherwise
    // exact: a trailing blank makes it unknown.
    const row rows[] = {
        {"docx", "MS Word 2007 XML", true, 0},
        {"DOCM", "MS Word 2007 XML VBA", true, 0},
        {"Odt", "writer8", true, 0},
        {"xlsx", "Calc MS Excel 2007 XML", true, 1},
        {"ods", "calc8", true, 1},
        {"pptx", "Impress MS PowerPoint 2007 XML", false, -1},
        {"odp", "impress8", false, -1},
        {"pdf", nullptr, false, -1},
        {"doc", nullptr, false, -1},
        {"docx ", nullptr, false, -1},
        {"", nullptr, false, -1},
    };
    for (const row &r : rows) {
        dsc e = kit_view(r.ext);
        const dsc *f = wf_ext_filter(&e);
        // The two cases are split because a std::string can't be compared with a null pointer. In
        // the first one a missing filter shows up as "(none)" and does not dereference null.
        if (r.filter)
            EXPECT_EQ(f ? kit_text(f) : "(none)", r.filter) << r.ext;
        else
            EXPECT_EQ(f, nullptr) << r.ext;
        EXPECT_EQ(wf_ext_edited(&e), r.edited) << r.ext;
        EXPECT_EQ(wf_ext_kind(&e), r.kind) << r.ext;
    }
}

TEST(FrameTables, CommandStateNames) {
    // The position in this list is the index that an events answer carries in one byte. The order
    // is thus part of the protocol, and a name put in the middle would change the meaning of all
    // the ones after it.
    const char *names[] = {"Bold",
                           "Italic",
                           "Underline",
                           "Strikeout",
                           "SuperScript",
                           "SubScript",
                           "CharFontName",
                           "FontHeight",
                           "Color",
                           "CharBackColor",
                           "LeftPara",
                           "CenterPara",
                           "RightPara",
                           "JustifyPara",
                           "DefaultBullet",
                           "DefaultNumbering",
                           "StyleApply",
                           "Undo",
                           "Redo",
                           "Cut",
                           "Copy",
                           "StatePageNumber",
                           "StateWordCount",
                           "ModifiedStatus",
                           "AlignLeft",
                           "AlignHorizontalCenter",
                           "AlignRight",
                           "WrapText",
                           "ToggleMergeCells",
                           "NumberFormatCurrency",
                           "NumberFormatPercent",
                           "NumberFormatDate",
                           "BackgroundColor",
                           "StateTableCell",
                           "RowColSelCount"};
    // The sizes must agree before the loop runs, because it indexes the list up to WF_STATE_COUNT.
    ASSERT_EQ(std::size(names), size_t(WF_STATE_COUNT));
    for (u32 i = 0; i < WF_STATE_COUNT; i++) {
        ASSERT_NE(wf_state_name(i), nullptr);
        EXPECT_EQ(kit_text(wf_state_name(i)), names[i]);
        std::string n = names[i];
        dsc64 d = v64(n);
        // The lookup by name has to be the exact inverse of the lookup by index, since one side
        // writes the index and the other turns it back into a name.
        EXPECT_EQ(wf_state_index(&d), int(i));
    }
    // 35 is the first index past the table and gives null. An unknown name gives -1, and the
    // lookup is case-sensitive, so "bold" is unknown.
    EXPECT_EQ(wf_state_name(35), nullptr);
    std::string lower = "bold";
    dsc64 d = v64(lower);
    EXPECT_EQ(wf_state_index(&d), -1);
}

TEST(FrameTables, CommandTable) {
    constexpr int T = WF_DOC_TEXT, S = WF_DOC_SHEET, P = WF_DOC_PRESENTATION;
    struct row {
        const char *cmd;
        bool text, sheet;
    };
    // Each command is tried against a text, a workbook and a presentation. The table holds
    // commands for both kinds, for one of them and for neither; none of them is allowed in a
    // presentation. The blank after Bold shows that the whole string has to match.
    const row rows[] = {
        {".uno:Bold", true, true},
        {".uno:ResetAttributes", true, true},
        {".uno:WrapText", false, true},
        {".uno:SelectRow", false, true},
        {".uno:NumberFormatDecDecimals", false, true},
        {".uno:DefaultNumbering", true, false},
        {".uno:SelectSentence", true, false},
        {".uno:Save", false, false},
        {".uno:Bold ", false, false},
        {"", false, false},
    };
    for (const row &r : rows) {
        std::string c = r.cmd;
        dsc64 d = v64(c);
        EXPECT_EQ(wf_uno_ok(T, &d), r.text) << r.cmd;
        EXPECT_EQ(wf_uno_ok(S, &d), r.sheet) << r.cmd;
        EXPECT_FALSE(wf_uno_ok(P, &d)) << r.cmd;
    }
    // The cases for wf_select_cmd. When all is true the document kind no longer matters:
    // SelectColumn is refused for a text without it and accepted with it. It does not widen the
    // set of commands, so Bold stays refused.
    struct sel {
        const char *cmd;
        int kind;
        bool all, is;
    };
    const sel sels[] = {
        {".uno:SelectAll", P, false, true},     {".uno:SelectColumn", S, false, true},
        {".uno:SelectColumn", T, false, false}, {".uno:SelectColumn", T, true, true},
        {".uno:SelectWord", S, false, false},   {".uno:SelectWord", P, false, true},
        {".uno:SelectWord", S, true, true},     {".uno:Bold", T, true, false},
    };
    for (const sel &s : sels) {
        std::string c = s.cmd;
        dsc64 d = v64(c);
        EXPECT_EQ(wf_select_cmd(&d, s.kind, s.all), s.is) << s.cmd << " " << s.kind;
    }
}
