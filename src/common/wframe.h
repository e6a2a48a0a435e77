// The frames between the service and an edit worker, and the rules both programs apply to
// what crosses them. Compiled into dovrelsvc and dovrelworker alike, so the service checks
// a request with exactly the code the worker runs again on receipt.
//
// A frame is a big-endian u32 length (1 + payload bytes), one kind letter (requests upper
// case, answers lower case) and the payload: the fields of its kind in order, written with
// the wf_put_* functions into a byte buffer and read back with a frame_reader whose
// failure flag sticks, so a decoder reads every field and tests once at the end. Every
// decoder also insists that nothing is left over, except the load answer, which may end
// after the document size. Decoded strings and pixel rows are views into the payload:
// they live as long as the frame.
//
// The exchange is strictly one request, one answer, under the lock of the document the
// worker serves (the caller's business). The service writes with wf_frame_write and reads
// with wf_frame_read, which waits for each piece until a deadline and gives up when the
// service stops; the worker reads its standard input with wf_worker_read (blocking) and
// answers with the same wf_frame_write. The system calls behind them are the runtime's
// (sysrt.h): reads and writes in pieces of at most 1 GiB, and a wait for a readable pipe.
//
// Beside the frames this unit owns the tables the pages and the worker share: the input
// lines the browser posts and their rules, the command table, the argument types with
// their value rules and JSON templates, the editable extensions, the command-state names,
// the tab-separated-text-to-table wrapper for pasting into workbooks, rectangle lists as
// LibreOffice writes them. The words for how a worker ended are worker_exit.h's, the
// one table of them on this platform (exit codes, and the signals a crash becomes).
#pragma once

#include "common/buf.h"
#include "common/dsc.h"
#include "common/types.h"

// --- limits -------------------------------------------------------------------------------

constexpr u64 WF_MAX_PAYLOAD = 67108864;   // 64 MiB: the largest payload either side takes
constexpr u64 WF_MAX_SEND = 0xFFFFFFFEull; // the largest payload a length field can carry
constexpr u64 WF_IO_PIECE = 1073741824;    // 1 GiB: the most one read or write call moves
constexpr u32 WF_HEADER_BYTES = 5;         // length and kind
constexpr u32 WF_COORD_MAX = 1073741823;   // the largest coordinate in twips
constexpr u32 WF_SELTEXT_MAX = 4194304;    // bytes of selected text in an 'x' answer
constexpr u32 WF_PAGES_MAX = 10000;        // page rectangles in a 'g' answer
constexpr u32 WF_SEL_MAX = 128;            // selection rectangles in an events answer
constexpr u32 WF_STATE_VALUE_MAX = 120;    // bytes of a command state's value
constexpr u32 WF_ADDRESS_MAX = 64;         // bytes of a cell address
constexpr u32 WF_CONTENT_MAX = 8192;       // bytes of a cell's formula text
constexpr u32 WF_SHEETS_MAX = 256;         // sheets listed in an events answer
constexpr u32 WF_SHEET_NAME_MAX = 100;     // bytes of a listed sheet name
constexpr u32 WF_HEADERS_MAX = 1000;       // headers in one list of an 'h' answer
constexpr u32 WF_HEADER_LABEL_MAX = 8;     // ASCII letters or digits of a header label
constexpr u32 WF_TILE_PIXELS_MAX = 1024;   // canvas width and height of a tile
constexpr u32 WF_PART_MAX = 4095;          // the service's largest part of a tile request

// --- document kinds (LibreOffice's own numbers) ----------------------------------------------

constexpr int WF_DOC_TEXT = 0;
constexpr int WF_DOC_SHEET = 1; // a workbook
constexpr int WF_DOC_PRESENTATION = 2;
constexpr int WF_DOC_DRAWING = 3; // reported by LibreOffice, accepted by no session
constexpr int WF_DOC_OTHER = 4;

// --- frame kinds -----------------------------------------------------------------------------

// Requests, service -> worker.
constexpr u8 WF_LOAD = 'L';
constexpr u8 WF_VIEW = 'V';
constexpr u8 WF_CLOSEVIEW = 'C';
constexpr u8 WF_TILE = 'T';
constexpr u8 WF_EVENTS = 'Y';
constexpr u8 WF_KEY = 'K';
constexpr u8 WF_MOUSE = 'M';
constexpr u8 WF_TEXTSEL = 'H';
constexpr u8 WF_UNO = 'U';
constexpr u8 WF_ARG = 'A';
constexpr u8 WF_PASTE = 'P';
constexpr u8 WF_SELTEXT = 'X';
constexpr u8 WF_PAGES = 'G';
constexpr u8 WF_CLIENT = 'Z';
constexpr u8 WF_LISTS = 'N';
constexpr u8 WF_SAVE = 'S';
constexpr u8 WF_QUIT = 'Q';

// Answers, worker -> service.
constexpr u8 WF_ANS_LOAD = 'l';
constexpr u8 WF_ANS_VIEW = 'v';
constexpr u8 WF_ANS_TILE = 't';
constexpr u8 WF_ANS_EVENTS = 'y';
constexpr u8 WF_ANS_DONE = 'a'; // key, mouse, text selection, command, argument, paste, close
constexpr u8 WF_ANS_SELTEXT = 'x';
constexpr u8 WF_ANS_PAGES = 'g';
constexpr u8 WF_ANS_CLIENT = 'h';
constexpr u8 WF_ANS_LISTS = 'n';
constexpr u8 WF_ANS_SAVE = 's';
constexpr u8 WF_ANS_ERROR = 'e'; // a refusal: string reason

// True for the seventeen request letters.
bool wf_request_known(u8 kind);
// True for the eleven answer letters.
bool wf_answer_known(u8 kind);
// The answer a request expects when it succeeds; 0 for WF_QUIT and unknown kinds.
u8 wf_answer_kind(u8 request);
// Whether a request's payload begins with a view id (all but L, G, N, S, Q and V).
bool wf_request_has_view(u8 kind);

// --- deadlines -------------------------------------------------------------------------------

constexpr u32 WF_DEADLINE_LONG_SEC = 300;   // WF_SAVE
constexpr u32 WF_EDIT_TIMEOUT_DEFAULT = 60; // EditTimeoutSec 0
constexpr u32 WF_EDIT_TIMEOUT_MAX = 3600;

// T from EditTimeoutSec: 60 when 0, never more than 3600.
u32 wf_edit_timeout(u32 edit_timeout_sec);
// Seconds an answer to a request of this kind may take: 300 for WF_SAVE, 3 T for WF_LOAD,
// T for every other kind.
u32 wf_deadline_sec(u8 kind, u32 edit_timeout_sec);

// --- field codec -----------------------------------------------------------------------------

// The writer is the byte buffer itself: its failure flag sticks like the reader's.
using frame_writer = buf;

void wf_put_u8(frame_writer *w, u8 v);
void wf_put_u32(frame_writer *w, u32 v);
void wf_put_i32(frame_writer *w, i32 v);
void wf_put_string(frame_writer *w, const dsc *s);     // u32 count, then the bytes
void wf_put_string64(frame_writer *w, const dsc64 *s); // the worker's longer strings
void wf_put_bytes(frame_writer *w, const void *p, u64 n);

struct frame_reader {
    const u8 *p;
    u64 length;
    u64 at;
    bool failed; // sticky: set by the first read past the end
};

void wf_reader_init(frame_reader *r, const void *p, u64 length);
u8 wf_get_u8(frame_reader *r);
u32 wf_get_u32(frame_reader *r);
i32 wf_get_i32(frame_reader *r);
// A view of the string's bytes (empty on failure).
dsc64 wf_get_string(frame_reader *r);
// A view of n raw bytes, or null on failure.
const u8 *wf_get_bytes(frame_reader *r, u64 n);
// Every field was read and nothing is left over.
bool wf_reader_done(const frame_reader *r);
// Every field was read (bytes may be left).
bool wf_reader_ok(const frame_reader *r);

// --- frames and their I/O ---------------------------------------------------------------------

// The outcome of a frame operation; wf_io_text gives the reason text of each failure.
enum wf_io : int {
    WF_IO_OK = 0,
    WF_IO_TOO_LARGE,    // "edit worker frame too large"
    WF_IO_WRITE_FAILED, // "edit worker write failed"
    WF_IO_TIMEOUT,      // "edit worker did not answer in time"
    WF_IO_CLOSED,       // "edit worker closed or failed"
    WF_IO_NO_MEMORY,    // "out of memory"
    WF_IO_INVALID,      // a length of 0: "edit worker frame invalid"
};
const dsc *wf_io_text(int io);

// A frame read from a pipe: its payload is a block of `zone` (null when empty).
struct wf_frame {
    u8 kind;
    u8 *payload;
    u64 length; // payload bytes
    u32 zone;
};
void wf_frame_free(wf_frame *f);

// Writes the header and the payload (n bytes at p) to fd, in pieces of at most 1 GiB.
// WF_IO_TOO_LARGE above WF_MAX_SEND; WF_IO_WRITE_FAILED when the pipe refuses.
int wf_frame_write(int fd, u8 kind, const void *p, u64 n);
// The same for a payload assembled in a buffer (a failed buffer is WF_IO_NO_MEMORY).
int wf_frame_write_buf(int fd, u8 kind, const buf *payload);

// The service's read: the length (0, or a payload above `largest`: WF_IO_TOO_LARGE), the
// kind, then the payload into a block of `zone`. Before each piece it waits until the pipe
// holds data, at most until deadline_ms of the runtime's monotonic clock
// (sysrt_monotonic_ms): WF_IO_TIMEOUT after it; WF_IO_CLOSED for end of file, a broken or
// unreadable pipe, or `stopping` (may be null) answering true during the wait.
int wf_frame_read(int fd, u64 deadline_ms, u64 largest, bool (*stopping)(), u32 zone,
                  wf_frame *out);

// The worker's read of its standard input, blocking: WF_IO_INVALID for a length of 0,
// WF_IO_TOO_LARGE above 64 MiB, WF_IO_CLOSED at end of input or on a read error,
// WF_IO_NO_MEMORY. Every failure ends the worker's session loop.
int wf_worker_read(int fd, u32 zone, wf_frame *out);

// One frame from bytes in memory (the fuzz target's and the tests' way in): the kind and a
// view of the payload, and the bytes the frame took. WF_IO_CLOSED when the bytes end
// before the frame does.
int wf_frame_take(const void *data, u64 n, u64 largest, u8 *kind, dsc64 *payload, u64 *used);

// The two pipes of one worker, as the service holds them.
struct wf_pipes {
    int to_worker;   // the worker's standard input
    int from_worker; // its standard output
};

// One exchange: sends the request, reads the answer within the deadline of its class
// (wf_deadline_sec from EditTimeoutSec) and returns the answer, whatever its kind (the
// caller checks that it is the one expected; 'e' is a refusal, not a failure). Any
// failure is a failure of the worker.
int wf_exchange(const wf_pipes *pipes, u8 kind, const buf *request, u32 edit_timeout_sec,
                bool (*stopping)(), u32 zone, wf_frame *answer);

// --- messages, service -> worker ----------------------------------------------------------------
//
// wf_enc_* append a payload to a writer; wf_dec_* read a payload (p, n) and return true
// only when every field was there and nothing is left over.

struct wf_view_req {
    bool reading; // bit 0 of the optional byte
};
struct wf_tile_req {
    u32 view, part;
    i32 x, y, tile_width, tile_height; // twips
    u32 canvas_width, canvas_height;   // pixels
};
struct wf_events_req {
    u32 view;
    u32 settle_ms;
    u32 state; // the page's view-state number
};
struct wf_key_req {
    u32 view;
    u8 type; // 0 pressed, 1 released
    i32 character, key;
};
struct wf_mouse_req {
    u32 view;
    u8 type; // 0 down, 1 up, 2 move
    i32 x, y, clicks, buttons, modifiers;
};
struct wf_textsel_req {
    u32 view;
    u8 type; // 0 start, 1 end, 2 reset
    i32 x, y;
};
struct wf_uno_req {
    u32 view;
    dsc64 command;
};
struct wf_arg_req {
    u32 view;
    u8 type; // WF_ARG_*
    dsc64 value;
};
struct wf_paste_req {
    u32 view;
    dsc64 text;
};
struct wf_client_req {
    u32 view, tile_pixels, tile_twips;
    i32 x, y, width, height; // twips
};
struct wf_save_req {
    dsc64 path, ext;
};

void wf_enc_view(frame_writer *w, const wf_view_req *m);
bool wf_dec_view(const void *p, u64 n, wf_view_req *m);
// WF_CLOSEVIEW and WF_SELTEXT carry only the view.
void wf_enc_view_id(frame_writer *w, u32 view);
bool wf_dec_view_id(const void *p, u64 n, u32 *view);
void wf_enc_tile(frame_writer *w, const wf_tile_req *m);
bool wf_dec_tile(const void *p, u64 n, wf_tile_req *m);
void wf_enc_events(frame_writer *w, const wf_events_req *m);
bool wf_dec_events(const void *p, u64 n, wf_events_req *m);
void wf_enc_key(frame_writer *w, const wf_key_req *m);
bool wf_dec_key(const void *p, u64 n, wf_key_req *m);
void wf_enc_mouse(frame_writer *w, const wf_mouse_req *m);
bool wf_dec_mouse(const void *p, u64 n, wf_mouse_req *m);
void wf_enc_textsel(frame_writer *w, const wf_textsel_req *m);
bool wf_dec_textsel(const void *p, u64 n, wf_textsel_req *m);
void wf_enc_uno(frame_writer *w, const wf_uno_req *m);
bool wf_dec_uno(const void *p, u64 n, wf_uno_req *m);
void wf_enc_arg(frame_writer *w, const wf_arg_req *m);
bool wf_dec_arg(const void *p, u64 n, wf_arg_req *m);
void wf_enc_paste(frame_writer *w, const wf_paste_req *m);
bool wf_dec_paste(const void *p, u64 n, wf_paste_req *m);
void wf_enc_client(frame_writer *w, const wf_client_req *m);
bool wf_dec_client(const void *p, u64 n, wf_client_req *m);
void wf_enc_save(frame_writer *w, const wf_save_req *m);
bool wf_dec_save(const void *p, u64 n, wf_save_req *m);
// WF_LOAD, WF_PAGES, WF_LISTS and WF_QUIT are empty.
bool wf_dec_empty(const void *p, u64 n);

// --- messages, worker -> service ----------------------------------------------------------------

struct wf_rect {
    i32 x, y, width, height;
};
struct wf_box { // the unsigned rectangles of a page list
    u32 x, y, width, height;
};

struct wf_load_ans {
    u32 width, height; // twips
    int kind;          // -1 when the answer ended after the size
    i64 parts;         // -1 likewise
    dsc64 part_name;   // of part 0; empty likewise
    u8 drawn;          // 1 likewise
};
struct wf_tile_ans {
    u32 width, height;
    const u8 *pixels; // width * height * 4 bytes of RGBA, straight alpha, rows top down
};
struct wf_state {
    u8 index; // into the command-state names
    dsc64 value;
};
struct wf_sheet {
    dsc64 name;
    u8 hidden;
};
// The events answer. For encoding, `areas` points at area_count rectangles; a decoded
// answer leaves `areas` null and points `area_raw` at the rectangles in the payload, read
// with wf_events_area (which also serves an encoder's own array).
struct wf_events_ans {
    u32 area_count;
    const wf_rect *areas;
    const u8 *area_raw;
    u32 doc_width, doc_height;
    u32 state;
    u8 state_changed; // 0: the answer ends here
    u8 cursor_shown;
    wf_rect cursor;
    u32 sel_count;
    wf_rect sel[WF_SEL_MAX];
    u32 state_count;
    wf_state states[35];
    u8 has_cell; // spreadsheet facts follow
    u8 cell_shown;
    wf_rect cell;
    dsc64 address;
    dsc64 content;
    u8 content_cut;
    u32 sheet;
    u32 sheet_count;
    wf_sheet sheets[WF_SHEETS_MAX];
};
// A page list ('g'): decoded, `raw` points at count boxes in the payload.
struct wf_pages_ans {
    u32 count;
    const wf_box *boxes;
    const u8 *raw;
};
struct wf_header {
    dsc64 label; // 1-8 ASCII letters or digits
    i32 end;     // pixels
};
struct wf_header_list {
    u32 first;
    i32 start;
    u32 count;
    wf_header items[WF_HEADERS_MAX];
};
struct wf_client_ans {
    wf_header_list columns;
    wf_header_list rows;
};
struct wf_lists_ans {
    dsc64 fonts, styles; // names separated by "\n"
};
// Save codes (the code byte of 's').
constexpr u8 WF_SAVE_WRITTEN = 0;
constexpr u8 WF_SAVE_LO_FAILED = 1; // LibreOffice reported that it could not write
constexpr u8 WF_SAVE_NOT_ASKED = 3; // the worker could not ask LibreOffice to write
struct wf_save_ans {
    u8 saved;
    u8 code;
    u8 switched; // the worker switched to saving without asking during this save
};

void wf_enc_load_ans(frame_writer *w, const wf_load_ans *m);
bool wf_dec_load_ans(const void *p, u64 n, wf_load_ans *m);
void wf_enc_view_ans(frame_writer *w, u32 view);
bool wf_dec_view_ans(const void *p, u64 n, u32 *view);
void wf_enc_tile_ans(frame_writer *w, const wf_tile_ans *m);
bool wf_dec_tile_ans(const void *p, u64 n, wf_tile_ans *m);
void wf_enc_events_ans(frame_writer *w, const wf_events_ans *m);
bool wf_dec_events_ans(const void *p, u64 n, wf_events_ans *m);
wf_rect wf_events_area(const wf_events_ans *m, u32 i);
// 'a': empty, or one byte 1 when an added sheet was not added.
void wf_enc_done_ans(frame_writer *w, bool no_sheet_added);
bool wf_dec_done_ans(const void *p, u64 n, bool *no_sheet_added);
void wf_enc_seltext_ans(frame_writer *w, const dsc64 *text);
bool wf_dec_seltext_ans(const void *p, u64 n, dsc64 *text);
void wf_enc_pages_ans(frame_writer *w, const wf_pages_ans *m);
bool wf_dec_pages_ans(const void *p, u64 n, wf_pages_ans *m);
wf_box wf_pages_box(const wf_pages_ans *m, u32 i);
void wf_enc_client_ans(frame_writer *w, const wf_client_ans *m);
bool wf_dec_client_ans(const void *p, u64 n, wf_client_ans *m);
void wf_enc_lists_ans(frame_writer *w, const wf_lists_ans *m);
bool wf_dec_lists_ans(const void *p, u64 n, wf_lists_ans *m);
void wf_enc_save_ans(frame_writer *w, const wf_save_ans *m);
bool wf_dec_save_ans(const void *p, u64 n, wf_save_ans *m);
void wf_enc_error_ans(frame_writer *w, const dsc *reason);
bool wf_dec_error_ans(const void *p, u64 n, dsc64 *reason);

// Checks a whole frame's payload by its kind with the decoder of that kind (the fuzz
// target's single door, and the service's check of an answer it did not decode itself).
bool wf_payload_valid(u8 kind, const void *p, u64 n);

// --- input lines of the pages -------------------------------------------------------------------

// One line the browser posted (application/x-www-form-urlencoded), parsed.
struct wf_line {
    u8 type;       // 'k' key, 'm' mouse, 'u' command, 'a' argument, 's' text selection
    u32 number[6]; // a..f as numbers (k: a b c; m: a..f; s: a b c; a: a)
    dsc text;      // the command (u) or the value (a): a dynamic string, wf_line_free
};
void wf_line_init(wf_line *l);
void wf_line_free(wf_line *l);
// Parses a line: t selects the type; numbers are unsigned decimals below 2^32 (missing
// ones count as 0 in key and mouse lines; s, u and a need all of theirs). False, with a
// fixed reason, for a line of no known form.
bool wf_line_parse(const dsc *line, wf_line *out, const dsc **why);
// Applies the rules of the line's type for a document kind and a session that may or may
// not only read. False, with a fixed reason, when the line must not be sent.
bool wf_line_ok(const wf_line *l, int kind, bool reading, const dsc **why);
// Whether sending the line changes the document (makes it unsaved).
bool wf_line_changes(const wf_line *l, int kind);
// The request of a checked line: its kind (WF_KEY, WF_MOUSE, WF_UNO, WF_ARG, WF_TEXTSEL)
// and its payload for the view.
u8 wf_line_request(const wf_line *l, u32 view, frame_writer *w);

// Modifier bits of LibreOffice's key codes.
constexpr u32 WF_KEY_SHIFT = 0x1000;
constexpr u32 WF_KEY_CTRL = 0x2000;
constexpr u32 WF_KEY_ALT = 0x4000;
constexpr u32 WF_KEY_F2 = 769;

bool wf_key_ok(int kind, u32 type, u32 character, u32 key);
bool wf_read_key_ok(int kind, u32 type, u32 character, u32 key);
bool wf_mouse_ok(u32 type, u32 x, u32 y, u32 clicks, u32 buttons, u32 modifiers);
bool wf_textsel_ok(u32 type, u32 x, u32 y);
bool wf_changes_key(int kind, u32 character, u32 key);

// --- commands -----------------------------------------------------------------------------------

// A command without a value that a page may send for the kind (byte for byte).
bool wf_uno_ok(int kind, const dsc64 *command);
// A selection command for the kind, or for every kind when all_kinds is set.
bool wf_select_cmd(const dsc64 *command, int kind, bool all_kinds);

// --- argument types ------------------------------------------------------------------------------

constexpr u32 WF_ARG_FONT = 1;
constexpr u32 WF_ARG_SIZE = 2;
constexpr u32 WF_ARG_COLOR = 3;
constexpr u32 WF_ARG_HIGHLIGHT = 4;
constexpr u32 WF_ARG_STYLE = 5;
constexpr u32 WF_ARG_FILL = 6;
constexpr u32 WF_ARG_CELL = 7;
constexpr u32 WF_ARG_GOTO = 8;
constexpr u32 WF_ARG_SHEET = 9;
constexpr u32 WF_ARG_ADDSHEET = 10;
constexpr u32 WF_ARG_RENAME = 11;
constexpr u32 WF_ARG_DELSHEET = 12;

// Value rules of an argument type.
enum wf_value_rule : u8 {
    WF_RULE_TEXT100,  // printable text, 1-100 bytes
    WF_RULE_SIZE,     // font size
    WF_RULE_COLOR,    // colour number
    WF_RULE_TEXT8192, // printable text, 1-8192 bytes
    WF_RULE_RANGE,    // cell reference or range
    WF_RULE_SHEETREF, // sheet reference "index:name"
    WF_RULE_SHEETNAME,
};
// How a value enters its JSON template.
enum wf_value_form : u8 {
    WF_FORM_ESCAPED,     // JSON-escaped
    WF_FORM_UNCHANGED,   // as it stands
    WF_FORM_SHEET_PLUS1, // the sheet reference's index + 1
    WF_FORM_SHEET_PLUS2, // the sheet reference's index + 2
};
struct wf_arg_type {
    u32 type;
    const char *name;
    bool text, sheet; // the kinds that may send it
    wf_value_rule rule;
    dsc command;
    dsc before;
    wf_value_form form;
    dsc after;
};
// The row of an argument type, or null outside 1-12.
const wf_arg_type *wf_arg_find(u32 type);
// The type exists, the kind allows it, and the value passes its rule.
bool wf_arg_ok(int kind, u32 type, const dsc64 *value);
// Tests with wf_arg_ok, then gives the command (a static view) and its JSON arguments
// (json becomes them, a dynamic string). False when refused or out of memory.
bool wf_arg_build(int kind, u32 type, const dsc64 *value, dsc *command, dsc *json);

// The value rules on their own.
bool wf_printable(const dsc64 *s);
bool wf_color_ok(const dsc64 *s);
bool wf_size_ok(const dsc64 *s);
bool wf_range_ok(const dsc64 *s);
// A sheet reference: index (out, may be null) and name view (may be null).
bool wf_sheetref_ok(const dsc64 *s, u32 *index, dsc64 *name);
bool wf_sheetname_ok(const dsc64 *s);

// --- tiles and header areas ----------------------------------------------------------------------

bool wf_tile_ok(i64 x, i64 y, i64 tile_width, i64 tile_height, i64 canvas_width, i64 canvas_height);
bool wf_client_ok(i64 tile_pixels, i64 tile_twips, i64 x, i64 y, i64 width, i64 height);

// --- rectangle lists ----------------------------------------------------------------------------

// LibreOffice's "x, y, w, h; x, y, w, h" texts: up to max rectangles into out, returns how
// many. Negative numbers read as 0, numbers above WF_COORD_MAX (or of more than 10 digits)
// as WF_COORD_MAX; rectangles of width or height 0 are skipped; the list ends where the
// text leaves the form.
u32 wf_rects_parse(const dsc64 *text, wf_rect *out, u32 max);

// --- pasting ------------------------------------------------------------------------------------

// 1 byte or more, valid UTF-8, no control characters but tab and line feed.
bool wf_paste_ok(const dsc64 *text);
// Holds a tab or a line feed: pasted into a workbook as a table.
bool wf_paste_is_table(const dsc64 *text);
// Appends the text as an HTML table (tabs between cells, line feeds between rows; one
// trailing line feed dropped). False when the buffer failed.
bool wf_html_table(const dsc64 *text, buf *out);

// --- editable extensions
// ---------------------------------------------------------------------------

struct wf_ext {
    dsc ext;     // lower case, without the dot
    dsc filter;  // the filter saving uses
    int kind;    // the kind LibreOffice must report
    bool edited; // edited in the browser
};
// The row of an extension (compared without regard to case), or null.
const wf_ext *wf_ext_find(const dsc *ext);
// The filter name, or null when the extension is not in the table.
const dsc *wf_ext_filter(const dsc *ext);
bool wf_ext_edited(const dsc *ext);
// The kind expected for an edited extension; -1 for pptx, odp and unknown ones.
int wf_ext_kind(const dsc *ext);

// --- command-state names
// ---------------------------------------------------------------------------

constexpr u32 WF_STATE_COUNT = 35;
// The name of an index (null above 34).
const dsc *wf_state_name(u32 index);
// The index of a name (exact comparison), or -1.
int wf_state_index(const dsc64 *name);
