// The worker frame protocol (see wframe.h): the codec, the messages of both directions, the
// frame I/O over pipes, and the shared tables and rules of what crosses them.
//
// Everything here is portable but the four pipe and clock calls of sysrt.h, so the same
// object serves the service (timed reads, which give up at a deadline or when the service
// stops) and the worker (blocking reads of its standard input). The service's wait looks
// at the pipe at once and then waits in slices of 1 ms growing to 10 ms: poll returns as
// soon as data arrives, so a fast answer costs no sleep, and the slices only bound how
// late a stop or the deadline is noticed.
//
// Decoders are strict on purpose: both ends are ours, so a payload that is short, has
// bytes left over, names more entries than the limits allow or carries a flag other than
// 0 or 1 is a sign of damage and is refused rather than half read. Views in decoded
// messages point into the payload, never into copies.
#include "common/wframe.h"

#include "common/cond.h"
#include "common/str.h"
#include "common/sysrt.h"
#include "common/text.h"
#include "common/vm.h"

namespace {

// --- small helpers ---------------------------------------------------------------------------

dsc64 view64(const void *p, u64 n) {
    // An empty view stays exactly as dsc64_empty leaves it and does not point at p, so a
    // zero-length string may come with any pointer, null included. The bytes are borrowed: the
    // view is good only as long as the memory behind p.
    dsc64 d;
    dsc64_empty(&d);
    if (n)
        dsc64_make(&d, p, n);
    return d;
}

const u8 *bytes_of(const dsc64 *s) {
    return reinterpret_cast<const u8 *>(s->pointer);
}

bool is_digit(u8 c) {
    return c >= '0' && c <= '9';
}

bool is_letter(u8 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The lengths are compared first, so the loop never runs past the shorter text. The match is byte
// for byte and case counts: ".uno:bold" is not ".uno:Bold".
bool equal_bytes(const dsc64 *a, const dsc *b) {
    if (a->length != b->length)
        return false;
    for (u64 i = 0; i < a->length; i++)
        if (a->pointer[i] != b->pointer[i])
            return false;
    return true;
}

// Digits only, first not 0 unless the whole text is "0": the value, or -1.
i64 plain_number(const u8 *p, u64 n, u64 max_digits) {
    // The cap on digits comes before any arithmetic and is what keeps v from overflowing; the
    // callers here pass 8 and 3. An empty text is refused, so p[0] below can be read.
    if (n == 0 || n > max_digits)
        return -1;
    // Refusing leading zeros leaves one spelling for each number: "0" gives 0 and "12" gives 12,
    // but "012" and "00" give -1.
    if (p[0] == '0' && n > 1)
        return -1;
    i64 v = 0;
    for (u64 i = 0; i < n; i++) {
        if (!is_digit(p[i]))
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// Each byte is widened to u32 before the shift, because a plain u8 would be promoted to a signed
// int and a high bit shifted by 24 could land in its sign. The bytes 00 00 01 06 give 262.
u32 get_be32(const u8 *p) {
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}

void put_be32(u8 *p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// --- the kinds ---------------------------------------------------------------------------------

struct request_row {
    u8 kind;
    u8 answer;
    bool has_view;
};

// One row for each request the worker understands: its kind, the kind of its regular answer, and
// whether the payload starts with a view id. WF_VIEW has no id to send, since its answer is what
// delivers one. WF_QUIT has 0 because no answer kind belongs to it. A new request needs a row here
// and a case in wf_payload_valid.
constexpr request_row request_rows[] = {
    {WF_LOAD, WF_ANS_LOAD, false},
    {WF_VIEW, WF_ANS_VIEW, false},
    {WF_CLOSEVIEW, WF_ANS_DONE, true},
    {WF_TILE, WF_ANS_TILE, true},
    {WF_EVENTS, WF_ANS_EVENTS, true},
    {WF_KEY, WF_ANS_DONE, true},
    {WF_MOUSE, WF_ANS_DONE, true},
    {WF_TEXTSEL, WF_ANS_DONE, true},
    {WF_UNO, WF_ANS_DONE, true},
    {WF_ARG, WF_ANS_DONE, true},
    {WF_PASTE, WF_ANS_DONE, true},
    {WF_SELTEXT, WF_ANS_SELTEXT, true},
    {WF_PAGES, WF_ANS_PAGES, false},
    {WF_CLIENT, WF_ANS_CLIENT, true},
    {WF_LISTS, WF_ANS_LISTS, false},
    {WF_SAVE, WF_ANS_SAVE, false},
    {WF_QUIT, 0, false},
};

// The kinds wf_answer_known accepts. WF_ANS_ERROR is listed although no row of request_rows names
// it: it carries a reason text instead of the answer a request normally gets.
constexpr u8 answer_kinds[] = {WF_ANS_LOAD,  WF_ANS_VIEW,    WF_ANS_TILE,  WF_ANS_EVENTS,
                               WF_ANS_DONE,  WF_ANS_SELTEXT, WF_ANS_PAGES, WF_ANS_CLIENT,
                               WF_ANS_LISTS, WF_ANS_SAVE,    WF_ANS_ERROR};

const request_row *request_find(u8 kind) {
    for (const request_row &r : request_rows)
        if (r.kind == kind)
            return &r;
    return nullptr;
}

// --- I/O texts ---------------------------------------------------------------------------------

constexpr dsc io_texts[] = {
    dsc_lit(""),
    dsc_lit("edit worker frame too large"),
    dsc_lit("edit worker write failed"),
    dsc_lit("edit worker did not answer in time"),
    dsc_lit("edit worker closed or failed"),
    dsc_lit("out of memory"),
    dsc_lit("edit worker frame invalid"),
};

// --- pipe I/O ------------------------------------------------------------------------------------

constexpr u32 WAIT_STEP_MAX_MS = 10;

// A pipe may take fewer bytes than offered, so p and n move on by what was really written and the
// rest is offered again. Zero or a negative result ends the attempt, with part of the data
// possibly already in the pipe. With n = 0 nothing is written and the result is true, which is how
// a frame without payload passes.
bool write_all(int fd, const u8 *p, u64 n) {
    while (n) {
        u64 piece = n < WF_IO_PIECE ? n : WF_IO_PIECE;
        i64 put = sysrt_pipe_write(fd, p, piece);
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<u64>(put);
    }
    return true;
}

// Waits until fd holds data (or its writer is gone), the deadline passes or the service
// stops.
int wait_readable(int fd, u64 deadline_ms, bool (*stopping)()) {
    // The steps run 0, 1, 2 and so on up to 10 ms.
    u32 step = 0; // the first look does not wait
    for (;;) {
        // The pipe is looked at before the stop flag and the clock, so data that is already there
        // is still accepted when the deadline has just passed or the service is stopping.
        int r = sysrt_pipe_wait(fd, step);
        if (r > 0)
            return WF_IO_OK;
        if (r < 0)
            return WF_IO_CLOSED;
        // A stop is reported with the same code as a lost worker, so callers cannot tell the two
        // apart from the result. A null stopping means that only the pipe and the clock can end
        // the wait.
        if (stopping && stopping())
            return WF_IO_CLOSED;
        u64 now = sysrt_monotonic_ms();
        if (now >= deadline_ms)
            return WF_IO_TIMEOUT;
        step = step < WAIT_STEP_MAX_MS ? step + 1 : WAIT_STEP_MAX_MS;
        // The last slice is cut to the time left: with 4 ms to go and a step of 7, it waits 4.
        // Since now is below the deadline at this point, the subtraction cannot wrap and the slice
        // is at least 1 ms, so the loop does not spin.
        if (deadline_ms - now < step)
            step = static_cast<u32>(deadline_ms - now);
    }
}

// Reads exactly n bytes; with timed set, each piece waits first.
int read_exact(int fd, u8 *p, u64 n, bool timed, u64 deadline_ms, bool (*stopping)()) {
    // The deadline is a point in time and not a duration, so all pieces share it, and a sender
    // that trickles bytes cannot stretch the total wait. Waiting before each read matters because
    // a read on an empty pipe would block past the deadline.
    while (n) {
        if (timed) {
            int w = wait_readable(fd, deadline_ms, stopping);
            if (w != WF_IO_OK)
                return w;
        }
        u64 piece = n < WF_IO_PIECE ? n : WF_IO_PIECE;
        i64 got = sysrt_pipe_read(fd, p, piece);
        // Zero bytes means the writer has closed its end. If that happens before n bytes are in,
        // the partial data is of no use and the caller gets WF_IO_CLOSED.
        if (got <= 0)
            return WF_IO_CLOSED;
        p += got;
        n -= static_cast<u64>(got);
    }
    return WF_IO_OK;
}

// Reads one frame in three steps: a 4-byte big-endian length, the kind byte, then the payload into
// a block of the zone. The length counts the kind byte too, so a 5-byte payload is announced as 6.
// On WF_IO_OK the caller owns the payload and gives it back with wf_frame_free; on any other
// result there is nothing to free.
int read_frame(int fd, bool timed, u64 deadline_ms, u64 largest, bool (*stopping)(), u32 zone,
               wf_frame *out) {
    // Cleared before the first read, so that every early return leaves a frame wf_frame_free can
    // take.
    out->kind = 0;
    out->payload = nullptr;
    out->length = 0;
    out->zone = zone;
    u8 head[4];
    int r = read_exact(fd, head, 4, timed, deadline_ms, stopping);
    if (r != WF_IO_OK)
        return r;
    u32 length = get_be32(head);
    // A length of 0 would leave no room even for the kind byte. The two ends report it with
    // different codes: the timed reader as too large, the blocking one as invalid. It must also be
    // caught before the subtraction below, which would wrap.
    if (length == 0)
        return timed ? WF_IO_TOO_LARGE : WF_IO_INVALID;
    // The announced size is checked before memory is asked for, so a damaged length cannot cause a
    // huge allocation. The rest of the frame stays unread in the pipe, so the next read would not
    // start at a frame boundary.
    if (u64(length) - 1 > largest)
        return WF_IO_TOO_LARGE;
    // The kind is read on its own, so the allocated block holds the payload alone and starts at
    // its first byte.
    r = read_exact(fd, &out->kind, 1, timed, deadline_ms, stopping);
    if (r != WF_IO_OK)
        return r;
    u64 n = u64(length) - 1;
    // No block is allocated for an empty payload; payload stays null with length 0, and the
    // decoders accept that pair.
    if (n == 0)
        return WF_IO_OK;
    void *block = nullptr;
    if (!cond_ok(vm_get(n, &block, zone)) || !block)
        return WF_IO_NO_MEMORY;
    // Pointer and length are stored before the read, because wf_frame_free needs both when the
    // read fails halfway.
    out->payload = static_cast<u8 *>(block);
    out->length = n;
    r = read_exact(fd, out->payload, n, timed, deadline_ms, stopping);
    if (r != WF_IO_OK)
        wf_frame_free(out);
    return r;
}

// --- reading helpers for decoders ---------------------------------------------------------------

bool get_flag(frame_reader *r, u8 *out) {
    *out = wf_get_u8(r);
    // A read past the end gives 0, which looks like a good flag here. A true result therefore does
    // not prove the byte was there: callers must also look at r->failed or finish with
    // wf_reader_done.
    return *out <= 1;
}

void get_rect(frame_reader *r, wf_rect *out) {
    out->x = wf_get_i32(r);
    out->y = wf_get_i32(r);
    out->width = wf_get_i32(r);
    out->height = wf_get_i32(r);
}

// Four 32-bit fields, 16 bytes in all. wf_events_area relies on that size to find the i-th
// rectangle without reading those before it.
void put_rect(frame_writer *w, const wf_rect *m) {
    wf_put_i32(w, m->x);
    wf_put_i32(w, m->y);
    wf_put_i32(w, m->width);
    wf_put_i32(w, m->height);
}

// A string of at most max bytes (and at least min).
bool get_bounded(frame_reader *r, dsc64 *out, u64 min, u64 max) {
    *out = wf_get_string(r);
    // The failed flag is tested first because a failed read returns an empty view, which would
    // pass when min is 0.
    return !r->failed && out->length >= min && out->length <= max;
}

// Labels are plain ASCII letters and digits, at least one and at most WF_HEADER_LABEL_MAX, such as
// "AB" or "17". Anything else makes the whole header answer invalid.
bool label_ok(const dsc64 *s) {
    if (s->length < 1 || s->length > WF_HEADER_LABEL_MAX)
        return false;
    for (u64 i = 0; i < s->length; i++) {
        u8 c = bytes_of(s)[i];
        if (!is_digit(c) && !is_letter(c))
            return false;
    }
    return true;
}

bool get_header_list(frame_reader *r, wf_header_list *out) {
    out->first = wf_get_u32(r);
    out->start = wf_get_i32(r);
    out->count = wf_get_u32(r);
    // The count is held to the limit before the loop, since items is filled in place and a larger
    // number from the payload would write past its end.
    if (r->failed || out->count > WF_HEADERS_MAX)
        return false;
    for (u32 i = 0; i < out->count; i++) {
        out->items[i].label = wf_get_string(r);
        out->items[i].end = wf_get_i32(r);
        // Checked on each round so that a short payload stops the loop at the first missing item
        // instead of filling the rest with zeros.
        if (r->failed || !label_ok(&out->items[i].label))
            return false;
    }
    return true;
}

// The count goes out as it stands, so the caller must keep it within WF_HEADERS_MAX;
// get_header_list refuses a list with more. The field order has to stay the same in both
// functions.
void put_header_list(frame_writer *w, const wf_header_list *m) {
    wf_put_u32(w, m->first);
    wf_put_i32(w, m->start);
    wf_put_u32(w, m->count);
    for (u32 i = 0; i < m->count; i++) {
        wf_put_string64(w, &m->items[i].label);
        wf_put_i32(w, m->items[i].end);
    }
}

// --- command table -------------------------------------------------------------------------------

constexpr dsc uno_both[] = {
    dsc_lit(".uno:Bold"),
    dsc_lit(".uno:Italic"),
    dsc_lit(".uno:Underline"),
    dsc_lit(".uno:Undo"),
    dsc_lit(".uno:Redo"),
    dsc_lit(".uno:Strikeout"),
    dsc_lit(".uno:ResetAttributes"),
    dsc_lit(".uno:SelectAll"),
};
// Commands accepted for spreadsheets only, in addition to uno_both. These lists are what wf_uno_ok
// allows: a command in none of them is refused, so a new button needs its command added here
// first.
constexpr dsc uno_sheet[] = {
    dsc_lit(".uno:AlignLeft"),
    dsc_lit(".uno:AlignHorizontalCenter"),
    dsc_lit(".uno:AlignRight"),
    dsc_lit(".uno:AlignTop"),
    dsc_lit(".uno:AlignVCenter"),
    dsc_lit(".uno:AlignBottom"),
    dsc_lit(".uno:WrapText"),
    dsc_lit(".uno:ToggleMergeCells"),
    dsc_lit(".uno:NumberFormatStandard"),
    dsc_lit(".uno:NumberFormatCurrency"),
    dsc_lit(".uno:NumberFormatPercent"),
    dsc_lit(".uno:NumberFormatDate"),
    dsc_lit(".uno:NumberFormatIncDecimals"),
    dsc_lit(".uno:NumberFormatDecDecimals"),
    dsc_lit(".uno:InsertRowsBefore"),
    dsc_lit(".uno:InsertColumnsBefore"),
    dsc_lit(".uno:DeleteRows"),
    dsc_lit(".uno:DeleteColumns"),
    dsc_lit(".uno:AutoSum"),
    dsc_lit(".uno:SortAscending"),
    dsc_lit(".uno:SortDescending"),
    dsc_lit(".uno:SelectColumn"),
    dsc_lit(".uno:SelectRow"),
};
// Commands accepted for text documents only, in addition to uno_both.
constexpr dsc uno_text[] = {
    dsc_lit(".uno:SuperScript"),     dsc_lit(".uno:SubScript"),
    dsc_lit(".uno:LeftPara"),        dsc_lit(".uno:CenterPara"),
    dsc_lit(".uno:RightPara"),       dsc_lit(".uno:JustifyPara"),
    dsc_lit(".uno:DefaultBullet"),   dsc_lit(".uno:DefaultNumbering"),
    dsc_lit(".uno:IncrementIndent"), dsc_lit(".uno:DecrementIndent"),
    dsc_lit(".uno:InsertPagebreak"), dsc_lit(".uno:SelectWord"),
    dsc_lit(".uno:SelectSentence"),
};

// The array is taken by reference so that N is deduced from it; a list can grow without a count to
// keep in step. The search is linear and needs no sorted order.
template <size_t N> bool in_list(const dsc64 *cmd, const dsc (&list)[N]) {
    for (const dsc &d : list)
        if (equal_bytes(cmd, &d))
            return true;
    return false;
}

// These five repeat entries of the lists above: select all from uno_both, column and row from
// uno_sheet, word and sentence from uno_text. wf_select_cmd uses them to tell commands that only
// move the selection from those that change the document.
constexpr dsc SELECT_ALL = dsc_lit(".uno:SelectAll");
constexpr dsc SELECT_COLUMN = dsc_lit(".uno:SelectColumn");
constexpr dsc SELECT_ROW = dsc_lit(".uno:SelectRow");
constexpr dsc SELECT_WORD = dsc_lit(".uno:SelectWord");
constexpr dsc SELECT_SENTENCE = dsc_lit(".uno:SelectSentence");

// --- argument types
// -------------------------------------------------------------------------------

const wf_arg_type arg_types[] = {
    {WF_ARG_FONT, "WF_ARG_FONT", true, true, WF_RULE_TEXT100, dsc_lit(".uno:CharFontName"),
     dsc_lit("{\"CharFontName.FamilyName\":{\"type\":\"string\",\"value\":\""), WF_FORM_ESCAPED,
     dsc_lit("\"}}")},
    {WF_ARG_SIZE, "WF_ARG_SIZE", true, true, WF_RULE_SIZE, dsc_lit(".uno:FontHeight"),
     dsc_lit("{\"FontHeight.Height\":{\"type\":\"float\",\"value\":\""), WF_FORM_UNCHANGED,
     dsc_lit("\"}}")},
    {WF_ARG_COLOR, "WF_ARG_COLOR", true, true, WF_RULE_COLOR, dsc_lit(".uno:Color"),
     dsc_lit("{\"Color.Color\":{\"type\":\"long\",\"value\":"), WF_FORM_UNCHANGED, dsc_lit("}}")},
    {WF_ARG_HIGHLIGHT, "WF_ARG_HIGHLIGHT", true, false, WF_RULE_COLOR,
     dsc_lit(".uno:CharBackColor"),
     dsc_lit("{\"CharBackColor.Color\":{\"type\":\"long\",\"value\":"), WF_FORM_UNCHANGED,
     dsc_lit("}}")},
    {WF_ARG_STYLE, "WF_ARG_STYLE", true, false, WF_RULE_TEXT100, dsc_lit(".uno:StyleApply"),
     dsc_lit("{\"Style\":{\"type\":\"string\",\"value\":\""), WF_FORM_ESCAPED,
     dsc_lit("\"},\"FamilyName\":{\"type\":\"string\",\"value\":\"ParagraphStyles\"}}")},
    {WF_ARG_FILL, "WF_ARG_FILL", false, true, WF_RULE_COLOR, dsc_lit(".uno:BackgroundColor"),
     dsc_lit("{\"BackgroundColor.Color\":{\"type\":\"long\",\"value\":"), WF_FORM_UNCHANGED,
     dsc_lit("}}")},
    {WF_ARG_CELL, "WF_ARG_CELL", false, true, WF_RULE_TEXT8192, dsc_lit(".uno:EnterString"),
     dsc_lit("{\"StringName\":{\"type\":\"string\",\"value\":\""), WF_FORM_ESCAPED,
     dsc_lit("\"}}")},
    {WF_ARG_GOTO, "WF_ARG_GOTO", false, true, WF_RULE_RANGE, dsc_lit(".uno:GoToCell"),
     dsc_lit("{\"ToPoint\":{\"type\":\"string\",\"value\":\""), WF_FORM_ESCAPED, dsc_lit("\"}}")},
    {WF_ARG_SHEET, "WF_ARG_SHEET", false, true, WF_RULE_SHEETREF, dsc_lit(".uno:JumpToTable"),
     dsc_lit("{\"Nr\":{\"type\":\"unsigned short\",\"value\":"), WF_FORM_SHEET_PLUS1,
     dsc_lit("}}")},
    {WF_ARG_ADDSHEET, "WF_ARG_ADDSHEET", false, true, WF_RULE_SHEETREF, dsc_lit(".uno:Insert"),
     dsc_lit("{\"Name\":{\"type\":\"string\",\"value\":\"\"},\"Index\":{\"type\":\"long\","
             "\"value\":"),
     WF_FORM_SHEET_PLUS2, dsc_lit("}}")},
    {WF_ARG_RENAME, "WF_ARG_RENAME", false, true, WF_RULE_SHEETNAME, dsc_lit(".uno:RenameTable"),
     dsc_lit("{\"Name\":{\"type\":\"string\",\"value\":\""), WF_FORM_ESCAPED, dsc_lit("\"}}")},
    {WF_ARG_DELSHEET, "WF_ARG_DELSHEET", false, true, WF_RULE_SHEETREF, dsc_lit(".uno:Remove"),
     dsc_lit("{\"Index\":{\"type\":\"long\",\"value\":"), WF_FORM_SHEET_PLUS1, dsc_lit("}}")},
};

constexpr u32 TEXT_SHORT_MAX = 100;
constexpr u32 TEXT_CELL_MAX = 8192;
// 31 characters of at most 4 UTF-8 bytes each make 124 bytes, so the byte limit never refuses a
// name the character limit would allow.
constexpr u32 SHEET_NAME_BYTES_MAX = 124;
constexpr u32 SHEET_NAME_CHARS_MAX = 31;
// An exclusive limit: the largest colour is 0xFFFFFF, written 16777215 in decimal.
constexpr u32 COLOR_LIMIT = 0x1000000;
// Also exclusive, so sheet indexes run from 0 to 255.
constexpr u32 SHEET_INDEX_LIMIT = 256;

// The length is tested first, so wf_printable does not scan a text that is too long anyway.
// Lengths are in bytes, not characters.
bool printable_between(const dsc64 *s, u64 min, u64 max) {
    return s->length >= min && s->length <= max && wf_printable(s);
}

// Maps the rule named in a row of arg_types to its check. The switch has no default, and a rule
// without a case falls through to false, so a forgotten rule refuses values rather than letting
// them pass.
bool rule_ok(wf_value_rule rule, const dsc64 *v) {
    switch (rule) {
    case WF_RULE_TEXT100:
        return printable_between(v, 1, TEXT_SHORT_MAX);
    case WF_RULE_SIZE:
        return wf_size_ok(v);
    case WF_RULE_COLOR:
        return wf_color_ok(v);
    case WF_RULE_TEXT8192:
        return printable_between(v, 1, TEXT_CELL_MAX);
    case WF_RULE_RANGE:
        return wf_range_ok(v);
    case WF_RULE_SHEETREF:
        // Null outputs ask only for the check; wf_arg_build calls the same function again to get
        // the index.
        return wf_sheetref_ok(v, nullptr, nullptr);
    case WF_RULE_SHEETNAME:
        return wf_sheetname_ok(v);
    }
    return false;
}

// Presentations and unknown kinds get false whatever the row says, because only the text and sheet
// columns exist.
bool kind_allows(const wf_arg_type *t, int kind) {
    return (kind == WF_DOC_TEXT && t->text) || (kind == WF_DOC_SHEET && t->sheet);
}

// A cell reference at p[*at]: 1-3 letters, 1-7 digits, the first not 0.
bool cell_ref(const u8 *p, u64 n, u64 *at) {
    u64 i = *at, letters = 0, digits = 0;
    // Counting goes one past the limit on purpose. In "ABCD1" the loop stops with letters at 4 and
    // the reference is refused; stopping at 3 would hide the extra letter. The digit loop below
    // does the same with 8.
    while (i < n && is_letter(p[i]) && letters < 4) {
        i++;
        letters++;
    }
    // The end of the text is tested before p[i] is read. A reference with letters but no digits,
    // such as "AB", is caught here when the text ends, and by the digit count below when something
    // else follows.
    if (letters < 1 || letters > 3 || i >= n || p[i] == '0')
        return false;
    while (i < n && is_digit(p[i]) && digits < 8) {
        i++;
        digits++;
    }
    if (digits < 1 || digits > 7)
        return false;
    *at = i;
    // The position moves only on success, so the caller can go on right after the reference, for
    // example at the colon of "A1:B2".
    return true;
}

// --- editable extensions
// ---------------------------------------------------------------------------

constexpr wf_ext ext_table[] = {
    {dsc_lit("docx"), dsc_lit("MS Word 2007 XML"), WF_DOC_TEXT, true},
    {dsc_lit("docm"), dsc_lit("MS Word 2007 XML VBA"), WF_DOC_TEXT, true},
    {dsc_lit("odt"), dsc_lit("writer8"), WF_DOC_TEXT, true},
    {dsc_lit("xlsx"), dsc_lit("Calc MS Excel 2007 XML"), WF_DOC_SHEET, true},
    {dsc_lit("ods"), dsc_lit("calc8"), WF_DOC_SHEET, true},
    {dsc_lit("pptx"), dsc_lit("Impress MS PowerPoint 2007 XML"), WF_DOC_PRESENTATION, false},
    {dsc_lit("odp"), dsc_lit("impress8"), WF_DOC_PRESENTATION, false},
};

// --- command-state names
// ------------------------------------------------------------------------------

constexpr dsc state_names[WF_STATE_COUNT] = {
    dsc_lit("Bold"),
    dsc_lit("Italic"),
    dsc_lit("Underline"),
    dsc_lit("Strikeout"),
    dsc_lit("SuperScript"),
    dsc_lit("SubScript"),
    dsc_lit("CharFontName"),
    dsc_lit("FontHeight"),
    dsc_lit("Color"),
    dsc_lit("CharBackColor"),
    dsc_lit("LeftPara"),
    dsc_lit("CenterPara"),
    dsc_lit("RightPara"),
    dsc_lit("JustifyPara"),
    dsc_lit("DefaultBullet"),
    dsc_lit("DefaultNumbering"),
    dsc_lit("StyleApply"),
    dsc_lit("Undo"),
    dsc_lit("Redo"),
    dsc_lit("Cut"),
    dsc_lit("Copy"),
    dsc_lit("StatePageNumber"),
    dsc_lit("StateWordCount"),
    dsc_lit("ModifiedStatus"),
    dsc_lit("AlignLeft"),
    dsc_lit("AlignHorizontalCenter"),
    dsc_lit("AlignRight"),
    dsc_lit("WrapText"),
    dsc_lit("ToggleMergeCells"),
    dsc_lit("NumberFormatCurrency"),
    dsc_lit("NumberFormatPercent"),
    dsc_lit("NumberFormatDate"),
    dsc_lit("BackgroundColor"),
    dsc_lit("StateTableCell"),
    dsc_lit("RowColSelCount"),
};

// --- input lines
// ---------------------------------------------------------------------------------------

constexpr dsc why_form = dsc_lit("input line: not a line of a known type");
// These texts are handed out by address through the why parameter of wf_line_parse and wf_line_ok.
// They are constants, so the pointer stays valid and the caller has nothing to release.
constexpr dsc why_number = dsc_lit("input line: a number is missing or not an unsigned decimal");
constexpr dsc why_text = dsc_lit("input line: a parameter is missing or badly encoded");
constexpr dsc why_key = dsc_lit("input line: this key may not be sent");
constexpr dsc why_mouse = dsc_lit("input line: this mouse event may not be sent");
constexpr dsc why_textsel = dsc_lit("input line: this text selection may not be sent");
constexpr dsc why_uno = dsc_lit("input line: this command may not be sent");
constexpr dsc why_arg = dsc_lit("input line: this argument may not be sent");

// A line names its parameters by position, and the meaning depends on its type: for 'k' a, b and c
// are type, character and key, while for 'u' a is the command text. The index here is also the
// index into wf_line.number.
constexpr dsc param_names[6] = {dsc_lit("a"), dsc_lit("b"), dsc_lit("c"),
                                dsc_lit("d"), dsc_lit("e"), dsc_lit("f")};

// Parameter name of the query as a number: 1 and the value, 0 absent, -1 malformed.
int line_number(const dsc *line, const dsc *name, u32 *out) {
    // Only a result of 1 writes *out, so a missing parameter leaves the default the caller put
    // there.
    dsc v;
    dsc_init(&v);
    int r = text_query_param(line, name, &v, true);
    if (r == 1) {
        i64 n = -1;
        // Ten digits are enough for the largest u32 and cannot overflow an i64, so the range check
        // can wait until after the loop. An empty value such as "a=" keeps n at -1 and counts as
        // malformed.
        if (v.length >= 1 && v.length <= 10) {
            n = 0;
            for (u32 i = 0; i < v.length && n >= 0; i++) {
                u8 c = static_cast<u8>(v.pointer[i]);
                // A byte that is no digit sets n to -1, which also ends the loop. Unlike
                // plain_number this accepts leading zeros: "007" gives 7.
                n = is_digit(c) ? n * 10 + (c - '0') : -1;
            }
        }
        if (n < 0 || n > 0xFFFFFFFFll)
            r = -1;
        else
            *out = static_cast<u32>(n);
    }
    str_free(&v);
    return r;
}

} // namespace

// --- kinds and deadlines
// ---------------------------------------------------------------------------------

bool wf_request_known(u8 kind) {
    return request_find(kind) != nullptr;
}

// Tells whether a received kind is an answer at all. Whether it is the right one for the request
// is a separate question, to be settled with wf_answer_kind.
bool wf_answer_known(u8 kind) {
    for (u8 k : answer_kinds)
        if (k == kind)
            return true;
    return false;
}

// Returns 0 both for an unknown request and for WF_QUIT, so 0 means that no answer kind is
// expected.
u8 wf_answer_kind(u8 request) {
    const request_row *r = request_find(request);
    return r ? r->answer : 0;
}

bool wf_request_has_view(u8 kind) {
    const request_row *r = request_find(kind);
    return r && r->has_view;
}

// A setting of 0 means not configured and gives the default, not an immediate timeout. Larger
// values are cut to the maximum rather than refused.
u32 wf_edit_timeout(u32 edit_timeout_sec) {
    if (edit_timeout_sec == 0)
        return WF_EDIT_TIMEOUT_DEFAULT;
    return edit_timeout_sec > WF_EDIT_TIMEOUT_MAX ? WF_EDIT_TIMEOUT_MAX : edit_timeout_sec;
}

// A save has a fixed limit that the setting does not influence. A load gets three times the normal
// time: with a timeout of 20 seconds it may take 60.
u32 wf_deadline_sec(u8 kind, u32 edit_timeout_sec) {
    u32 t = wf_edit_timeout(edit_timeout_sec);
    if (kind == WF_SAVE)
        return WF_DEADLINE_LONG_SEC;
    return kind == WF_LOAD ? 3 * t : t;
}

// --- field codec
// ---------------------------------------------------------------------------------------

void wf_put_u8(frame_writer *w, u8 v) {
    buf_add_bytes(w, &v, 1);
}

void wf_put_u32(frame_writer *w, u32 v) {
    u8 b[4];
    put_be32(b, v);
    buf_add_bytes(w, b, 4);
}

// The bits travel unchanged, so -1 is sent as FF FF FF FF and wf_get_i32 turns it back.
void wf_put_i32(frame_writer *w, i32 v) {
    wf_put_u32(w, static_cast<u32>(v));
}

// A string is its length in 4 bytes followed by the bytes, with no terminator: "abc" goes out as
// 00 00 00 03 61 62 63. Being counted, it may hold zero bytes.
void wf_put_string(frame_writer *w, const dsc *s) {
    wf_put_u32(w, s->length);
    buf_add_bytes(w, s->pointer, s->length);
}

// The length field has 32 bits. A longer string marks the writer as failed instead of sending a
// cut length, which would shift every field after it. Encoders return nothing, so this flag is how
// the trouble reaches wf_frame_write_buf.
void wf_put_string64(frame_writer *w, const dsc64 *s) {
    if (s->length > 0xFFFFFFFFull) {
        w->failed = true;
        return;
    }
    wf_put_u32(w, static_cast<u32>(s->length));
    buf_add_bytes(w, s->pointer, s->length);
}

void wf_put_bytes(frame_writer *w, const void *p, u64 n) {
    buf_add_bytes(w, p, n);
}

// A null pointer counts as an empty payload whatever length says, so later reads fail instead of
// touching it.
void wf_reader_init(frame_reader *r, const void *p, u64 length) {
    r->p = static_cast<const u8 *>(p);
    r->length = p ? length : 0;
    r->at = 0;
    r->failed = false;
}

// All reads go through here, and this is the only bounds check. The position never passes the
// length, so the subtraction cannot wrap, while at + n could. A failure sticks: later reads fail
// too, even when they would fit, so a decoder can read all its fields and test once at the end.
const u8 *wf_get_bytes(frame_reader *r, u64 n) {
    if (r->failed || n > r->length - r->at) {
        r->failed = true;
        return nullptr;
    }
    const u8 *p = r->p + r->at;
    r->at += n;
    return p;
}

u8 wf_get_u8(frame_reader *r) {
    const u8 *p = wf_get_bytes(r, 1);
    return p ? p[0] : 0;
}

u32 wf_get_u32(frame_reader *r) {
    const u8 *p = wf_get_bytes(r, 4);
    return p ? get_be32(p) : 0;
}

i32 wf_get_i32(frame_reader *r) {
    return static_cast<i32>(wf_get_u32(r));
}

// If the length itself cannot be read it comes back as 0, but the reader is already failed, so the
// second read gives null and the result is an empty view. An empty string and a failed read look
// alike; only the reader's flag tells them apart.
dsc64 wf_get_string(frame_reader *r) {
    u32 n = wf_get_u32(r);
    const u8 *p = wf_get_bytes(r, n);
    return p ? view64(p, n) : view64(nullptr, 0);
}

// The closing test of a decoder: no read went past the end and no bytes are left over. It catches
// a payload that is too long as well as one that is too short.
bool wf_reader_done(const frame_reader *r) {
    return !r->failed && r->at == r->length;
}

bool wf_reader_ok(const frame_reader *r) {
    return !r->failed;
}

// --- frames and their I/O
// --------------------------------------------------------------------------------

const dsc *wf_io_text(int io) {
    // The WF_IO codes index io_texts directly, so the order of the texts must follow the codes. A
    // number outside the range gets the text for a closed or failed worker.
    if (io < 0 || io > WF_IO_INVALID)
        io = WF_IO_CLOSED;
    return &io_texts[io];
}

// The length is passed on because vm_free checks it against the block, so nobody may change it
// between reading and freeing. Clearing the pointer makes a second call harmless. Kind and zone
// are left as they are.
void wf_frame_free(wf_frame *f) {
    if (f->payload)
        vm_free(f->length, f->payload, f->zone);
    f->payload = nullptr;
    f->length = 0;
}

// Header and payload go out in separate writes. If the second fails, the reader has a header
// without its full payload and can no longer find the next frame, so after WF_IO_WRITE_FAILED the
// pipe should not carry more frames.
int wf_frame_write(int fd, u8 kind, const void *p, u64 n) {
    if (n > WF_MAX_SEND)
        return WF_IO_TOO_LARGE;
    u8 head[WF_HEADER_BYTES];
    // The length field includes the kind byte: a 2-byte payload is sent as 00 00 00 03, the kind
    // and the 2 bytes.
    put_be32(head, static_cast<u32>(n + 1));
    head[4] = kind;
    if (!write_all(fd, head, WF_HEADER_BYTES) || !write_all(fd, static_cast<const u8 *>(p), n))
        return WF_IO_WRITE_FAILED;
    return WF_IO_OK;
}

// A failed buffer may lack bytes in the middle, so it is turned away before anything is written
// and the pipe stays usable. Any encoder failure shows up as WF_IO_NO_MEMORY.
int wf_frame_write_buf(int fd, u8 kind, const buf *payload) {
    if (payload->failed)
        return WF_IO_NO_MEMORY;
    return wf_frame_write(fd, kind, payload->content.pointer, payload->content.length);
}

// The deadline is a reading of sysrt_monotonic_ms, not a number of milliseconds to wait, and
// covers the whole frame.
int wf_frame_read(int fd, u64 deadline_ms, u64 largest, bool (*stopping)(), u32 zone,
                  wf_frame *out) {
    return read_frame(fd, true, deadline_ms, largest, stopping, zone, out);
}

// Blocks until a frame or the end of the pipe arrives: with timed off, the deadline of 0 and the
// null stop function are not looked at.
int wf_worker_read(int fd, u32 zone, wf_frame *out) {
    return read_frame(fd, false, 0, WF_MAX_PAYLOAD, nullptr, zone, out);
}

// Takes one frame from memory instead of a pipe, without copying: the payload view points into
// data. The bytes 00 00 00 03, a kind and 2 more bytes give a payload of 2 and used = 7, which is
// where the next frame starts. The outputs are cleared first, so a refused frame leaves used at 0.
int wf_frame_take(const void *data, u64 n, u64 largest, u8 *kind, dsc64 *payload, u64 *used) {
    const u8 *p = static_cast<const u8 *>(data);
    *kind = 0;
    dsc64_empty(payload);
    *used = 0;
    if (n < 4)
        return WF_IO_CLOSED;
    u32 length = get_be32(p);
    if (length == 0)
        return WF_IO_INVALID;
    if (u64(length) - 1 > largest)
        return WF_IO_TOO_LARGE;
    // A frame that is not complete gets the same code as a pipe that ended early. Subtracting 4
    // from n cannot wrap after the check above, while adding to length in 32 bits could.
    if (n - 4 < length)
        return WF_IO_CLOSED;
    *kind = p[4];
    *payload = view64(p + WF_HEADER_BYTES, u64(length) - 1);
    *used = u64(length) + 4;
    return WF_IO_OK;
}

// One round trip: send the request, then wait for a single answer frame. The answer's kind is
// handed over as received and is not compared with wf_answer_kind. On success the caller frees the
// answer with wf_frame_free.
int wf_exchange(const wf_pipes *pipes, u8 kind, const buf *request, u32 edit_timeout_sec,
                bool (*stopping)(), u32 zone, wf_frame *answer) {
    // Set even before the write, so the caller may free the answer after any result, also when
    // nothing was read.
    answer->kind = 0;
    answer->payload = nullptr;
    answer->length = 0;
    answer->zone = zone;
    // The clock starts before the write, so time spent sending a large request comes off the time
    // left for the answer. The write itself is not cut short by the deadline.
    u64 deadline = sysrt_monotonic_ms() + u64(wf_deadline_sec(kind, edit_timeout_sec)) * 1000u;
    int r = wf_frame_write_buf(pipes->to_worker, kind, request);
    if (r != WF_IO_OK)
        return r;
    return wf_frame_read(pipes->from_worker, deadline, WF_MAX_PAYLOAD, stopping, zone, answer);
}

// --- messages, service -> worker
// -------------------------------------------------------------------------

void wf_enc_view(frame_writer *w, const wf_view_req *m) {
    // Only a reading view adds a byte; otherwise the payload stays empty.
    if (m->reading)
        wf_put_u8(w, 1);
}

bool wf_dec_view(const void *p, u64 n, wf_view_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    // The length is tested before the byte is read, so an empty payload simply means a view that
    // is not for reading.
    m->reading = n == 1 && (wf_get_u8(&r) & 1);
    return n <= 1;
}

void wf_enc_view_id(frame_writer *w, u32 view) {
    wf_put_u32(w, view);
}

// The payload must be exactly 4 bytes. The same decoder serves the requests that carry nothing but
// a view id, and the answer that delivers a new one.
bool wf_dec_view_id(const void *p, u64 n, u32 *view) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    *view = wf_get_u32(&r);
    return wf_reader_done(&r);
}

void wf_enc_tile(frame_writer *w, const wf_tile_req *m) {
    wf_put_u32(w, m->view);
    wf_put_u32(w, m->part);
    wf_put_i32(w, m->x);
    wf_put_i32(w, m->y);
    wf_put_i32(w, m->tile_width);
    wf_put_i32(w, m->tile_height);
    wf_put_u32(w, m->canvas_width);
    wf_put_u32(w, m->canvas_height);
}

// The pattern of the fixed-size decoders: read every field without looking, then let
// wf_reader_done decide. Here that demands exactly 32 bytes, eight fields of 4. After a false
// result the fields may hold zeros and must not be used. Only the shape is checked; the ranges are
// the business of wf_tile_ok.
bool wf_dec_tile(const void *p, u64 n, wf_tile_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->view = wf_get_u32(&r);
    m->part = wf_get_u32(&r);
    m->x = wf_get_i32(&r);
    m->y = wf_get_i32(&r);
    m->tile_width = wf_get_i32(&r);
    m->tile_height = wf_get_i32(&r);
    m->canvas_width = wf_get_u32(&r);
    m->canvas_height = wf_get_u32(&r);
    return wf_reader_done(&r);
}

void wf_enc_events(frame_writer *w, const wf_events_req *m) {
    wf_put_u32(w, m->view);
    wf_put_u32(w, m->settle_ms);
    wf_put_u32(w, m->state);
}

bool wf_dec_events(const void *p, u64 n, wf_events_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->view = wf_get_u32(&r);
    m->settle_ms = wf_get_u32(&r);
    m->state = wf_get_u32(&r);
    return wf_reader_done(&r);
}

void wf_enc_key(frame_writer *w, const wf_key_req *m) {
    wf_put_u32(w, m->view);
    wf_put_u8(w, m->type);
    wf_put_i32(w, m->character);
    wf_put_i32(w, m->key);
}

// Exactly 13 bytes: the one-byte type sits between 4-byte fields with no padding, since fields are
// written one by one and not as a struct. Values are not judged here but in wf_key_ok.
bool wf_dec_key(const void *p, u64 n, wf_key_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->view = wf_get_u32(&r);
    m->type = wf_get_u8(&r);
    m->character = wf_get_i32(&r);
    m->key = wf_get_i32(&r);
    return wf_reader_done(&r);
}

void wf_enc_mouse(frame_writer *w, const wf_mouse_req *m) {
    wf_put_u32(w, m->view);
    wf_put_u8(w, m->type);
    wf_put_i32(w, m->x);
    wf_put_i32(w, m->y);
    wf_put_i32(w, m->clicks);
    wf_put_i32(w, m->buttons);
    wf_put_i32(w, m->modifiers);
}

bool wf_dec_mouse(const void *p, u64 n, wf_mouse_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->view = wf_get_u32(&r);
    m->type = wf_get_u8(&r);
    m->x = wf_get_i32(&r);
    m->y = wf_get_i32(&r);
    m->clicks = wf_get_i32(&r);
    m->buttons = wf_get_i32(&r);
    m->modifiers = wf_get_i32(&r);
    return wf_reader_done(&r);
}

void wf_enc_textsel(frame_writer *w, const wf_textsel_req *m) {
    wf_put_u32(w, m->view);
    wf_put_u8(w, m->type);
    wf_put_i32(w, m->x);
    wf_put_i32(w, m->y);
}

bool wf_dec_textsel(const void *p, u64 n, wf_textsel_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->view = wf_get_u32(&r);
    m->type = wf_get_u8(&r);
    m->x = wf_get_i32(&r);
    m->y = wf_get_i32(&r);
    return wf_reader_done(&r);
}

void wf_enc_uno(frame_writer *w, const wf_uno_req *m) {
    wf_put_u32(w, m->view);
    wf_put_string64(w, &m->command);
}

// The command comes back as sent; whether it may run is decided by wf_uno_ok, not by the decoder.
bool wf_dec_uno(const void *p, u64 n, wf_uno_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->view = wf_get_u32(&r);
    m->command = wf_get_string(&r);
    return wf_reader_done(&r);
}

void wf_enc_arg(frame_writer *w, const wf_arg_req *m) {
    wf_put_u32(w, m->view);
    wf_put_u8(w, m->type);
    wf_put_string64(w, &m->value);
}

// Type and value are taken apart only. wf_arg_ok knows which types exist and what values each
// allows, and wf_arg_build calls it again before making a command.
bool wf_dec_arg(const void *p, u64 n, wf_arg_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->view = wf_get_u32(&r);
    m->type = wf_get_u8(&r);
    m->value = wf_get_string(&r);
    return wf_reader_done(&r);
}

void wf_enc_paste(frame_writer *w, const wf_paste_req *m) {
    wf_put_u32(w, m->view);
    wf_put_string64(w, &m->text);
}

bool wf_dec_paste(const void *p, u64 n, wf_paste_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->view = wf_get_u32(&r);
    m->text = wf_get_string(&r);
    return wf_reader_done(&r);
}

void wf_enc_client(frame_writer *w, const wf_client_req *m) {
    wf_put_u32(w, m->view);
    wf_put_u32(w, m->tile_pixels);
    wf_put_u32(w, m->tile_twips);
    wf_put_i32(w, m->x);
    wf_put_i32(w, m->y);
    wf_put_i32(w, m->width);
    wf_put_i32(w, m->height);
}

bool wf_dec_client(const void *p, u64 n, wf_client_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->view = wf_get_u32(&r);
    m->tile_pixels = wf_get_u32(&r);
    m->tile_twips = wf_get_u32(&r);
    m->x = wf_get_i32(&r);
    m->y = wf_get_i32(&r);
    m->width = wf_get_i32(&r);
    m->height = wf_get_i32(&r);
    return wf_reader_done(&r);
}

void wf_enc_save(frame_writer *w, const wf_save_req *m) {
    wf_put_string64(w, &m->path);
    wf_put_string64(w, &m->ext);
}

bool wf_dec_save(const void *p, u64 n, wf_save_req *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->path = wf_get_string(&r);
    m->ext = wf_get_string(&r);
    return wf_reader_done(&r);
}

// The pointer is ignored, so a null payload with length 0 is fine. A single stray byte makes the
// request invalid.
bool wf_dec_empty(const void *, u64 n) {
    return n == 0;
}

// --- messages, worker -> service
// -------------------------------------------------------------------------

void wf_enc_load_ans(frame_writer *w, const wf_load_ans *m) {
    wf_put_u32(w, m->width);
    wf_put_u32(w, m->height);
    wf_put_u8(w, static_cast<u8>(m->kind));
    wf_put_u32(w, static_cast<u32>(m->parts));
    wf_put_string64(w, &m->part_name);
    wf_put_u8(w, m->drawn);
}

// Two forms are accepted. One ends after width and height, 8 bytes in all, and leaves kind and
// parts at -1 for unknown; the other goes on with the remaining fields. The defaults must be set
// before the first test, because the short form returns there.
bool wf_dec_load_ans(const void *p, u64 n, wf_load_ans *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->width = wf_get_u32(&r);
    m->height = wf_get_u32(&r);
    m->kind = -1;
    m->parts = -1;
    m->part_name = view64(nullptr, 0);
    m->drawn = 1;
    if (wf_reader_done(&r))
        return true; // an answer that ends after the size
    m->kind = wf_get_u8(&r);
    m->parts = wf_get_u32(&r);
    m->part_name = wf_get_string(&r);
    // The flag is read into a variable first because wf_reader_done must look at the reader after
    // the last field has been taken.
    bool flag = get_flag(&r, &m->drawn);
    return flag && wf_reader_done(&r);
}

void wf_enc_view_ans(frame_writer *w, u32 view) {
    wf_put_u32(w, view);
}

bool wf_dec_view_ans(const void *p, u64 n, u32 *view) {
    return wf_dec_view_id(p, n, view);
}

void wf_enc_tile_ans(frame_writer *w, const wf_tile_ans *m) {
    wf_put_u32(w, m->width);
    wf_put_u32(w, m->height);
    // Four bytes for each pixel, so a tile of 256 by 256 carries 262144 bytes. The product is
    // formed in 64 bits, and the caller's buffer must hold that many.
    wf_put_bytes(w, m->pixels, u64(m->width) * m->height * 4);
}

bool wf_dec_tile_ans(const void *p, u64 n, wf_tile_ans *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->width = wf_get_u32(&r);
    m->height = wf_get_u32(&r);
    m->pixels = nullptr;
    // Both sides are limited before they are multiplied, which keeps the product small. The final
    // test then demands exactly width * height * 4 bytes, so a picture cannot be shorter than its
    // size claims.
    if (r.failed || m->width > WF_TILE_PIXELS_MAX || m->height > WF_TILE_PIXELS_MAX)
        return false;
    m->pixels = wf_get_bytes(&r, u64(m->width) * m->height * 4);
    return wf_reader_done(&r);
}

// Areas come in two forms: an array when the message is being built, or the undecoded bytes when
// it came from wf_dec_events_ans. Reading them one at a time spares the decoder a copy. The index
// is not checked, so i must be below area_count.
wf_rect wf_events_area(const wf_events_ans *m, u32 i) {
    if (m->areas)
        return m->areas[i];
    frame_reader r;
    wf_reader_init(&r, m->area_raw + u64(i) * 16, 16);
    wf_rect out;
    get_rect(&r, &out);
    return out;
}

// The message is nested: the cursor, selection and states follow only when state_changed is set,
// and the cell and sheets only when has_cell is set as well. Each flag is written before the early
// return, so the decoder knows where the message ends.
void wf_enc_events_ans(frame_writer *w, const wf_events_ans *m) {
    wf_put_u32(w, m->area_count);
    for (u32 i = 0; i < m->area_count; i++) {
        wf_rect a = wf_events_area(m, i);
        put_rect(w, &a);
    }
    wf_put_u32(w, m->doc_width);
    wf_put_u32(w, m->doc_height);
    wf_put_u32(w, m->state);
    wf_put_u8(w, m->state_changed ? 1 : 0);
    if (!m->state_changed)
        return;
    wf_put_u8(w, m->cursor_shown);
    put_rect(w, &m->cursor);
    // The count is cut to the limit before it is written, and the loop uses the cut value. Written
    // uncut it would disagree with the number of rectangles, and the decoder would refuse the
    // whole answer. The states and sheets below are handled the same way.
    u32 sel = m->sel_count < WF_SEL_MAX ? m->sel_count : WF_SEL_MAX;
    wf_put_u32(w, sel);
    for (u32 i = 0; i < sel; i++)
        put_rect(w, &m->sel[i]);
    u32 states = m->state_count < WF_STATE_COUNT ? m->state_count : WF_STATE_COUNT;
    wf_put_u32(w, states);
    for (u32 i = 0; i < states; i++) {
        wf_put_u8(w, m->states[i].index);
        wf_put_string64(w, &m->states[i].value);
    }
    wf_put_u8(w, m->has_cell ? 1 : 0);
    if (!m->has_cell)
        return;
    wf_put_u8(w, m->cell_shown);
    put_rect(w, &m->cell);
    wf_put_string64(w, &m->address);
    wf_put_string64(w, &m->content);
    wf_put_u8(w, m->content_cut);
    wf_put_u32(w, m->sheet);
    u32 sheets = m->sheet_count < WF_SHEETS_MAX ? m->sheet_count : WF_SHEETS_MAX;
    wf_put_u32(w, sheets);
    for (u32 i = 0; i < sheets; i++) {
        wf_put_string64(w, &m->sheets[i].name);
        wf_put_u8(w, m->sheets[i].hidden);
    }
}

bool wf_dec_events_ans(const void *p, u64 n, wf_events_ans *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    // A null array makes wf_events_area read from area_raw, so a pointer left in m from earlier
    // use is not followed.
    m->areas = nullptr;
    m->area_count = wf_get_u32(&r);
    // The multiplication is done in 64 bits: a damaged count such as 0xFFFFFFFF becomes a size far
    // beyond the payload and fails the read, where 32 bits would wrap to a small one.
    m->area_raw = wf_get_bytes(&r, u64(m->area_count) * 16);
    m->doc_width = wf_get_u32(&r);
    m->doc_height = wf_get_u32(&r);
    m->state = wf_get_u32(&r);
    // Zeroed before the early returns, because m may still hold an earlier answer. Without this,
    // an answer with no state would seem to have the old selection, states and sheets.
    m->sel_count = m->state_count = m->sheet_count = 0;
    m->has_cell = 0;
    if (!get_flag(&r, &m->state_changed) || r.failed)
        return false;
    if (!m->state_changed)
        return wf_reader_done(&r);
    if (!get_flag(&r, &m->cursor_shown))
        return false;
    get_rect(&r, &m->cursor);
    m->sel_count = wf_get_u32(&r);
    // sel, like states and sheets below, is an array inside the message, so each count is checked
    // before its loop writes to it.
    if (r.failed || m->sel_count > WF_SEL_MAX)
        return false;
    for (u32 i = 0; i < m->sel_count; i++)
        get_rect(&r, &m->sel[i]);
    m->state_count = wf_get_u32(&r);
    if (r.failed || m->state_count > WF_STATE_COUNT)
        return false;
    for (u32 i = 0; i < m->state_count; i++) {
        m->states[i].index = wf_get_u8(&r);
        // With the index below WF_STATE_COUNT, wf_state_name gives a name and not null for every
        // decoded state.
        if (m->states[i].index >= WF_STATE_COUNT ||
            !get_bounded(&r, &m->states[i].value, 0, WF_STATE_VALUE_MAX))
            return false;
    }
    if (!get_flag(&r, &m->has_cell) || r.failed)
        return false;
    if (!m->has_cell)
        return wf_reader_done(&r);
    if (!get_flag(&r, &m->cell_shown))
        return false;
    get_rect(&r, &m->cell);
    if (!get_bounded(&r, &m->address, 0, WF_ADDRESS_MAX) ||
        !get_bounded(&r, &m->content, 0, WF_CONTENT_MAX) || !get_flag(&r, &m->content_cut))
        return false;
    m->sheet = wf_get_u32(&r);
    m->sheet_count = wf_get_u32(&r);
    if (r.failed || m->sheet_count > WF_SHEETS_MAX)
        return false;
    for (u32 i = 0; i < m->sheet_count; i++) {
        if (!get_bounded(&r, &m->sheets[i].name, 0, WF_SHEET_NAME_MAX) ||
            !get_flag(&r, &m->sheets[i].hidden))
            return false;
    }
    return wf_reader_done(&r);
}

// The usual answer is an empty payload; one byte of value 1 says that no sheet was added.
void wf_enc_done_ans(frame_writer *w, bool no_sheet_added) {
    if (no_sheet_added)
        wf_put_u8(w, 1);
}

bool wf_dec_done_ans(const void *p, u64 n, bool *no_sheet_added) {
    *no_sheet_added = false;
    if (n == 0)
        return true;
    // The length is tested before the byte is read. A byte of 0 is refused although it would mean
    // the same as an empty payload, because the encoder never writes it.
    if (n != 1 || static_cast<const u8 *>(p)[0] != 1)
        return false;
    *no_sheet_added = true;
    return true;
}

void wf_enc_seltext_ans(frame_writer *w, const dsc64 *text) {
    wf_put_string64(w, text);
}

// The UTF-8 check comes last, as it scans the whole text and is wasted when the length or the end
// of the payload is already wrong. On false, text may still be set and must not be used.
bool wf_dec_seltext_ans(const void *p, u64 n, dsc64 *text) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    return get_bounded(&r, text, 0, WF_SELTEXT_MAX) && wf_reader_done(&r) &&
           text_utf8_valid64(text);
}

// Works like wf_events_area, with unsigned fields: from the array when there is one, else from the
// 16 bytes at position i. The caller keeps i below count.
wf_box wf_pages_box(const wf_pages_ans *m, u32 i) {
    if (m->boxes)
        return m->boxes[i];
    frame_reader r;
    wf_reader_init(&r, m->raw + u64(i) * 16, 16);
    wf_box b;
    b.x = wf_get_u32(&r);
    b.y = wf_get_u32(&r);
    b.width = wf_get_u32(&r);
    b.height = wf_get_u32(&r);
    return b;
}

void wf_enc_pages_ans(frame_writer *w, const wf_pages_ans *m) {
    // Pages past the limit are left out silently, so a very long document is reported with its
    // first WF_PAGES_MAX pages only.
    u32 count = m->count < WF_PAGES_MAX ? m->count : WF_PAGES_MAX;
    wf_put_u32(w, count);
    for (u32 i = 0; i < count; i++) {
        wf_box b = wf_pages_box(m, i);
        wf_put_u32(w, b.x);
        wf_put_u32(w, b.y);
        wf_put_u32(w, b.width);
        wf_put_u32(w, b.height);
    }
}

bool wf_dec_pages_ans(const void *p, u64 n, wf_pages_ans *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->boxes = nullptr;
    m->count = wf_get_u32(&r);
    if (r.failed || m->count > WF_PAGES_MAX)
        return false;
    // The boxes stay in the payload, so the frame must not be freed while wf_pages_box is still
    // used on m.
    m->raw = wf_get_bytes(&r, u64(m->count) * 16);
    return wf_reader_done(&r);
}

void wf_enc_client_ans(frame_writer *w, const wf_client_ans *m) {
    put_header_list(w, &m->columns);
    put_header_list(w, &m->rows);
}

// Columns come before rows on the wire. The chain stops at the first bad list, which leaves rows
// as they were, so nothing in m counts after a false result.
bool wf_dec_client_ans(const void *p, u64 n, wf_client_ans *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    return get_header_list(&r, &m->columns) && get_header_list(&r, &m->rows) && wf_reader_done(&r);
}

void wf_enc_lists_ans(frame_writer *w, const wf_lists_ans *m) {
    wf_put_string64(w, &m->fonts);
    wf_put_string64(w, &m->styles);
}

bool wf_dec_lists_ans(const void *p, u64 n, wf_lists_ans *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    m->fonts = wf_get_string(&r);
    m->styles = wf_get_string(&r);
    return wf_reader_done(&r);
}

void wf_enc_save_ans(frame_writer *w, const wf_save_ans *m) {
    wf_put_u8(w, m->saved);
    wf_put_u8(w, m->code);
    wf_put_u8(w, m->switched);
}

bool wf_dec_save_ans(const void *p, u64 n, wf_save_ans *m) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    bool ok = get_flag(&r, &m->saved);
    m->code = wf_get_u8(&r);
    // The read stands before "&& ok" so that it happens even when the first flag was bad;
    // otherwise the byte would stay unread.
    ok = get_flag(&r, &m->switched) && ok;
    return ok && wf_reader_done(&r);
}

void wf_enc_error_ans(frame_writer *w, const dsc *reason) {
    wf_put_string(w, reason);
}

bool wf_dec_error_ans(const void *p, u64 n, dsc64 *reason) {
    frame_reader r;
    wf_reader_init(&r, p, n);
    *reason = wf_get_string(&r);
    return wf_reader_done(&r);
}

// Decodes into a scratch message and keeps only the verdict, so it accepts exactly what the
// decoders accept. It judges the shape of a payload, not whether its values are allowed: a key
// message with a forbidden key still passes. Unknown kinds are false.
bool wf_payload_valid(u8 kind, const void *p, u64 n) {
    switch (kind) {
    case WF_LOAD:
    case WF_PAGES:
    case WF_LISTS:
    case WF_QUIT:
        return wf_dec_empty(p, n);
    case WF_VIEW: {
        wf_view_req m;
        return wf_dec_view(p, n, &m);
    }
    case WF_CLOSEVIEW:
    case WF_SELTEXT:
    case WF_ANS_VIEW: {
        u32 v;
        return wf_dec_view_id(p, n, &v);
    }
    case WF_TILE: {
        wf_tile_req m;
        return wf_dec_tile(p, n, &m);
    }
    case WF_EVENTS: {
        wf_events_req m;
        return wf_dec_events(p, n, &m);
    }
    case WF_KEY: {
        wf_key_req m;
        return wf_dec_key(p, n, &m);
    }
    case WF_MOUSE: {
        wf_mouse_req m;
        return wf_dec_mouse(p, n, &m);
    }
    case WF_TEXTSEL: {
        wf_textsel_req m;
        return wf_dec_textsel(p, n, &m);
    }
    case WF_UNO: {
        wf_uno_req m;
        return wf_dec_uno(p, n, &m);
    }
    case WF_ARG: {
        wf_arg_req m;
        return wf_dec_arg(p, n, &m);
    }
    case WF_PASTE: {
        wf_paste_req m;
        return wf_dec_paste(p, n, &m);
    }
    case WF_CLIENT: {
        wf_client_req m;
        return wf_dec_client(p, n, &m);
    }
    case WF_SAVE: {
        wf_save_req m;
        return wf_dec_save(p, n, &m);
    }
    case WF_ANS_LOAD: {
        wf_load_ans m;
        return wf_dec_load_ans(p, n, &m);
    }
    case WF_ANS_TILE: {
        wf_tile_ans m;
        return wf_dec_tile_ans(p, n, &m);
    }
    case WF_ANS_EVENTS: {
        static thread_local wf_events_ans m; // about 10 KB: kept off the stack
        return wf_dec_events_ans(p, n, &m);
    }
    case WF_ANS_DONE: {
        bool b;
        return wf_dec_done_ans(p, n, &b);
    }
    case WF_ANS_SELTEXT: {
        dsc64 t;
        return wf_dec_seltext_ans(p, n, &t);
    }
    case WF_ANS_PAGES: {
        wf_pages_ans m;
        return wf_dec_pages_ans(p, n, &m);
    }
    case WF_ANS_CLIENT: {
        static thread_local wf_client_ans m; // about 50 KB
        return wf_dec_client_ans(p, n, &m);
    }
    case WF_ANS_LISTS: {
        wf_lists_ans m;
        return wf_dec_lists_ans(p, n, &m);
    }
    case WF_ANS_SAVE: {
        wf_save_ans m;
        return wf_dec_save_ans(p, n, &m);
    }
    case WF_ANS_ERROR: {
        dsc64 t;
        return wf_dec_error_ans(p, n, &t);
    }
    default:
        return false;
    }
}

// --- input lines
// -----------------------------------------------------------------------------------------

void wf_line_init(wf_line *l) {
    l->type = 0;
    for (u32 &n : l->number)
        n = 0;
    dsc_init(&l->text);
}

// Clearing the type makes a freed line one that wf_line_ok refuses and wf_line_request turns into
// nothing.
void wf_line_free(wf_line *l) {
    str_free(&l->text);
    l->type = 0;
}

// Turns a query-style line such as "t=s&a=0&b=10&c=20" into its type, numbers and text. The line
// must have been through wf_line_init, since the old text is freed first. Only the form is checked
// here; whether the input is allowed is up to wf_line_ok. *why is written only on failure.
bool wf_line_parse(const dsc *line, wf_line *out, const dsc **why) {
    str_free(&out->text);
    for (u32 &n : out->number)
        n = 0;
    out->type = 0;
    dsc t;
    dsc_init(&t);
    int r = text_query_param(line, DSC("t"), &t, true);
    // A type must be exactly one byte, so "t=kk", an empty value and a missing t all become 0 and
    // end in the default case below.
    u8 type = (r == 1 && t.length == 1) ? static_cast<u8>(t.pointer[0]) : 0;
    str_free(&t);
    // How many numbered parameters each type has, and whether they must all be there.
    u32 numbers = 0;
    bool all_needed = false;
    switch (type) {
    case 'k':
        numbers = 3;
        break;
    case 'm':
        numbers = 6;
        break;
    case 's':
        numbers = 3;
        all_needed = true;
        break;
    case 'a':
        numbers = 1;
        all_needed = true;
        break;
    case 'u':
        numbers = 0;
        break;
    default:
        *why = &why_form;
        return false;
    }
    for (u32 i = 0; i < numbers; i++) {
        int got = line_number(line, &param_names[i], &out->number[i]);
        // For 'k' and 'm' a missing number counts as 0, so "t=k&a=0&c=1280" is a key with
        // character 0. For 's' and 'a' every number has to be given. A malformed number is an
        // error for all of them.
        if (got < 0 || (got == 0 && all_needed)) {
            *why = &why_number;
            return false;
        }
    }
    if (type == 'u' || type == 'a') {
        // An 'a' line already uses parameter a for the argument type, so its text is in b; a 'u'
        // line has no numbers and carries its command in a.
        const dsc *name = type == 'u' ? &param_names[0] : &param_names[1];
        int got = text_query_param(line, name, &out->text, true);
        if (got != 1) {
            str_free(&out->text);
            *why = &why_text;
            return false;
        }
    }
    // The type is set last, so a line that failed at any step keeps type 0 and cannot be taken for
    // a valid one.
    out->type = type;
    return true;
}

// Decides whether a parsed line may be sent for this kind of document. With reading set, mouse
// lines are refused, keys follow the narrower wf_read_key_ok, commands must be selection commands,
// and arguments are limited to going to a cell or a sheet. This must come before wf_line_request,
// which checks nothing.
bool wf_line_ok(const wf_line *l, int kind, bool reading, const dsc **why) {
    const u32 *n = l->number;
    dsc64 text;
    dsc64_of(&text, &l->text);
    switch (l->type) {
    case 'k':
        if (reading ? wf_read_key_ok(kind, n[0], n[1], n[2]) : wf_key_ok(kind, n[0], n[1], n[2]))
            return true;
        *why = &why_key;
        return false;
    case 'm':
        if (!reading && wf_mouse_ok(n[0], n[1], n[2], n[3], n[4], n[5]))
            return true;
        *why = &why_mouse;
        return false;
    case 's':
        // Text selections do not depend on reading: selecting changes nothing, so a text document
        // allows it either way.
        if (kind == WF_DOC_TEXT && wf_textsel_ok(n[0], n[1], n[2]))
            return true;
        *why = &why_textsel;
        return false;
    case 'u':
        if (wf_uno_ok(kind, &text) && (!reading || wf_select_cmd(&text, kind, false)))
            return true;
        *why = &why_uno;
        return false;
    case 'a':
        if (wf_arg_ok(kind, n[0], &text) &&
            (!reading || (kind == WF_DOC_SHEET && (n[0] == WF_ARG_GOTO || n[0] == WF_ARG_SHEET))))
            return true;
        *why = &why_arg;
        return false;
    default:
        *why = &why_form;
        return false;
    }
}

// Tells whether a line may alter the document. Mouse and selection lines fall into the default and
// count as harmless. For commands it errs toward yes: everything that is not a selection command
// counts as a change.
bool wf_line_changes(const wf_line *l, int kind) {
    dsc64 text;
    dsc64_of(&text, &l->text);
    switch (l->type) {
    case 'k':
        return wf_changes_key(kind, l->number[1], l->number[2]);
    case 'u':
        // all_kinds is set so that a selection command counts as harmless even when it belongs to
        // the other kind of document.
        return !wf_select_cmd(&text, kind, true);
    case 'a':
        return l->number[0] != WF_ARG_GOTO && l->number[0] != WF_ARG_SHEET;
    default:
        return false;
    }
}

// Encodes the line as a request for the given view and returns the request kind to send with it,
// or 0 with nothing written for an unknown type. The numbers are narrowed without a test: a type
// of 256 would become 0. That is why the line must have passed wf_line_ok first.
u8 wf_line_request(const wf_line *l, u32 view, frame_writer *w) {
    const u32 *n = l->number;
    dsc64 text;
    dsc64_of(&text, &l->text);
    switch (l->type) {
    case 'k': {
        wf_key_req m{view, static_cast<u8>(n[0]), static_cast<i32>(n[1]), static_cast<i32>(n[2])};
        wf_enc_key(w, &m);
        return WF_KEY;
    }
    case 'm': {
        wf_mouse_req m{view,
                       static_cast<u8>(n[0]),
                       static_cast<i32>(n[1]),
                       static_cast<i32>(n[2]),
                       static_cast<i32>(n[3]),
                       static_cast<i32>(n[4]),
                       static_cast<i32>(n[5])};
        wf_enc_mouse(w, &m);
        return WF_MOUSE;
    }
    case 's': {
        wf_textsel_req m{view, static_cast<u8>(n[0]), static_cast<i32>(n[1]),
                         static_cast<i32>(n[2])};
        wf_enc_textsel(w, &m);
        return WF_TEXTSEL;
    }
    case 'u': {
        wf_uno_req m{view, text};
        wf_enc_uno(w, &m);
        return WF_UNO;
    }
    case 'a': {
        wf_arg_req m{view, static_cast<u8>(n[0]), text};
        wf_enc_arg(w, &m);
        return WF_ARG;
    }
    default:
        return 0;
    }
}

// Decides which keys an editing view may send. The low 12 bits of key name the key and the bits
// above are modifiers. The character must be a Unicode code point outside the surrogates D800 to
// DFFF.
bool wf_key_ok(int kind, u32 type, u32 character, u32 key) {
    if (type > 1 || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF))
        return false;
    u32 base = key & 0xFFF;
    // The range 768 to 793 is 0x300 to 0x319. Comparing the whole key with WF_KEY_F2 also refuses
    // F2 with a modifier. This stands before the next test, which would let every unmodified
    // function key through.
    if (base >= 768 && base <= 793) // function keys
        return key == WF_KEY_F2 && kind == WF_DOC_SHEET;
    if (key < 4096)
        return true;
    // From here on the key has a modifier. Up to 0x3FFF only the bits 0x1000 and 0x2000 can be
    // set, and a character is not allowed with them.
    if (key <= 0x3FFF && character == 0) {
        // Masking with 0xFFD ignores bit 1, so it matches 0x500 and 0x502; no modifier but shift
        // may be added. Masking with 0xFF8 ignores the low three bits and matches the eight keys
        // 0x400 to 0x407, so 0x2403 is accepted and 0x2041 is not.
        bool shift_return_tab = (key & 0xFFD) == 0x500 && key == (base | WF_KEY_SHIFT);
        bool cursor = (key & 0xFF8) == 0x400;
        return shift_return_tab || cursor;
    }
    return false;
}

bool wf_read_key_ok(int kind, u32 type, u32 character, u32 key) {
    if (type > 1 || character != 0)
        return false;
    // In a sheet the keys 0x400 to 0x407 pass with any modifiers below WF_KEY_ALT. The second mask
    // drops the bits 0x1000 and 0x2, which leaves exactly 0x500, 0x502, 0x1500 and 0x1502.
    if (kind == WF_DOC_SHEET)
        return ((key & 0xFF8) == 0x400 && key < WF_KEY_ALT) || (key & ~0x1002u) == 0x500;
    // In a text the bit 0x1000 is required: 0x1400 to 0x1407 pass, and the same with 0x2000 added,
    // but a bare 0x400 does not.
    if (kind == WF_DOC_TEXT)
        return (key & ~0x2007u) == 0x1400;
    return false;
}

// A move may come without a button, so buttons = 0 is accepted for type 2 alone; the other types
// need button 1. No modifier but shift is allowed, and clicks run from 1 to 3.
bool wf_mouse_ok(u32 type, u32 x, u32 y, u32 clicks, u32 buttons, u32 modifiers) {
    return type <= 2 && (modifiers == 0 || modifiers == WF_KEY_SHIFT) && x <= WF_COORD_MAX &&
           y <= WF_COORD_MAX && clicks >= 1 && clicks <= 3 &&
           (buttons == 1 || (buttons == 0 && type == 2));
}

bool wf_textsel_ok(u32 type, u32 x, u32 y) {
    return type <= 2 && x <= WF_COORD_MAX && y <= WF_COORD_MAX;
}

// Any key with a character counts as a change. Without one, the keys 0x400 to 0x407 and 0x501 are
// harmless whatever their modifiers. In a sheet F2, 0x500 and 0x502 are harmless too, while in a
// text 0x500 and 0x502 count as changes.
bool wf_changes_key(int kind, u32 character, u32 key) {
    if (character != 0)
        return true;
    if ((key & 0xFF8) == 0x400 || (key & 0xFFF) == 0x501)
        return false;
    if (kind == WF_DOC_SHEET && (key == WF_KEY_F2 || (key & 0xFFD) == 0x500))
        return false;
    return true;
}

// --- commands
// ---------------------------------------------------------------------------------------------

bool wf_uno_ok(int kind, const dsc64 *command) {
    // Stated first because the choice at the end treats everything that is not a sheet as text;
    // without this a presentation would get the text commands.
    if (kind != WF_DOC_TEXT && kind != WF_DOC_SHEET)
        return false;
    if (in_list(command, uno_both))
        return true;
    return kind == WF_DOC_SHEET ? in_list(command, uno_sheet) : in_list(command, uno_text);
}

// Select all holds for every kind. Column and row belong to sheets, word and sentence to all other
// kinds. With all_kinds set the kind is ignored and any of the five gives true.
bool wf_select_cmd(const dsc64 *command, int kind, bool all_kinds) {
    if (equal_bytes(command, &SELECT_ALL))
        return true;
    bool sheet = all_kinds || kind == WF_DOC_SHEET;
    bool other = all_kinds || kind != WF_DOC_SHEET;
    if (equal_bytes(command, &SELECT_COLUMN) || equal_bytes(command, &SELECT_ROW))
        return sheet;
    if (equal_bytes(command, &SELECT_WORD) || equal_bytes(command, &SELECT_SENTENCE))
        return other;
    return false;
}

// --- argument types
// ------------------------------------------------------------------------------------------

const wf_arg_type *wf_arg_find(u32 type) {
    for (const wf_arg_type &t : arg_types)
        if (t.type == type)
            return &t;
    return nullptr;
}

// The order matters: the row must exist before its fields are used. Type, document kind and value
// all have to fit, so a fill colour is refused for a text document even when the colour is good.
bool wf_arg_ok(int kind, u32 type, const dsc64 *value) {
    const wf_arg_type *t = wf_arg_find(type);
    return t && kind_allows(t, kind) && rule_ok(t->rule, value);
}

// Makes the command name and its JSON argument by putting the value between the fixed texts of its
// table row. The value is checked here again, so callers may pass anything. A false result means
// either a refused value or that json could not be stored.
bool wf_arg_build(int kind, u32 type, const dsc64 *value, dsc *command, dsc *json) {
    if (!wf_arg_ok(kind, type, value))
        return false;
    const wf_arg_type *t = wf_arg_find(type);
    *command = t->command;
    // The longest value is a cell text of 8192 bytes, every one escaped.
    char tmp[2 * TEXT_CELL_MAX + 256];
    u64 n = 0;
    auto add = [&](const void *p, u64 len) {
        for (u64 i = 0; i < len; i++)
            tmp[n++] = static_cast<const char *>(p)[i];
    };
    add(t->before.pointer, t->before.length);
    switch (t->form) {
    case WF_FORM_ESCAPED:
        for (u64 i = 0; i < value->length; i++) {
            char c = value->pointer[i];
            // Only the backslash and the quote need escaping, because the rules of all escaped
            // types refuse control characters. The text a"b becomes a\"b.
            if (c == '\\' || c == '"')
                tmp[n++] = '\\';
            tmp[n++] = c;
        }
        break;
    case WF_FORM_UNCHANGED:
        add(value->pointer, value->length);
        break;
    case WF_FORM_SHEET_PLUS1:
    case WF_FORM_SHEET_PLUS2: {
        u32 index = 0;
        // The result can be ignored: wf_arg_ok has already accepted this value under the same
        // rule, so index is set.
        wf_sheetref_ok(value, &index, nullptr);
        // The value counts sheets from 0. For "2:Sheet3" the first form writes 3 and the second 4.
        index += t->form == WF_FORM_SHEET_PLUS1 ? 1 : 2;
        char digits[12];
        u32 d = 0;
        // Digits come out lowest first and are then copied in reverse. The do loop runs at least
        // once, so 0 would still give a digit.
        do {
            digits[d++] = static_cast<char>('0' + index % 10);
            index /= 10;
        } while (index);
        while (d)
            tmp[n++] = digits[--d];
        break;
    }
    }
    add(t->after.pointer, t->after.length);
    // The cast to u16 loses nothing: the buffer holds at most 2 * 8192 + 256 = 16640 bytes.
    return cond_ok(str_copy_bytes(json, static_cast<u16>(n), tmp));
}

// Refuses the ASCII control characters, tab and line breaks included, and DEL; bytes from 128 up
// are left to the UTF-8 check. An empty text passes the loop, so callers that need content check
// the length themselves.
bool wf_printable(const dsc64 *s) {
    for (u64 i = 0; i < s->length; i++) {
        u8 c = bytes_of(s)[i];
        if (c < 32 || c == 127)
            return false;
    }
    return text_utf8_valid64(s);
}

// "-1" is accepted as a special value beside the colours 0 to 16777215. It has to be tested apart,
// since plain_number takes no sign. Eight digits are the most the largest colour needs, so
// "16777216" gets as far as the limit and fails there.
bool wf_color_ok(const dsc64 *s) {
    const u8 *p = bytes_of(s);
    if (s->length == 2 && p[0] == '-' && p[1] == '1')
        return true;
    i64 v = plain_number(p, s->length, 8);
    return v >= 0 && v < COLOR_LIMIT;
}

bool wf_size_ok(const dsc64 *s) {
    const u8 *p = bytes_of(s);
    u64 n = s->length, whole = 0;
    while (whole < n && is_digit(p[whole]))
        whole++;
    // One to three digits, the first not 0, so "0.5" and "1000" are refused. The count is tested
    // before p[0], which keeps an empty text from being read.
    if (whole < 1 || whole > 3 || p[0] == '0')
        return false;
    if (whole == n)
        return true;
    // After the whole part only a point and one digit may follow. For "10.5" whole is 2 and the
    // length 4, which fits; "10." and "10.25" do not.
    return n == whole + 2 && p[whole] == '.' && is_digit(p[whole + 1]);
}

// Accepts one cell or two joined by a colon. In "A1:B20" the first reference ends at 2, the colon
// is skipped, and the second must end exactly at 6. The order of the two corners is not checked.
bool wf_range_ok(const dsc64 *s) {
    const u8 *p = bytes_of(s);
    u64 n = s->length, at = 0;
    if (!cell_ref(p, n, &at))
        return false;
    if (at == n)
        return true;
    if (p[at] != ':')
        return false;
    at++;
    return cell_ref(p, n, &at) && at == n;
}

// A sheet is given as its index, a colon and its name, such as "2:Sheet3". The split is at the
// first colon, so a name may contain more of them. Both outputs are optional and are written only
// when everything is valid; name is a view into s.
bool wf_sheetref_ok(const dsc64 *s, u32 *index, dsc64 *name) {
    const u8 *p = bytes_of(s);
    u64 n = s->length, colon = 0;
    while (colon < n && p[colon] != ':')
        colon++;
    if (colon == n)
        return false;
    i64 v = plain_number(p, colon, 3);
    if (v < 0 || v >= SHEET_INDEX_LIMIT)
        return false;
    dsc64 rest;
    dsc64_sub(&rest, s, colon + 1, n - colon - 1);
    if (!printable_between(&rest, 1, WF_SHEET_NAME_MAX))
        return false;
    if (index)
        *index = static_cast<u32>(v);
    if (name)
        *name = rest;
    return true;
}

bool wf_sheetname_ok(const dsc64 *s) {
    if (!printable_between(s, 1, SHEET_NAME_BYTES_MAX))
        return false;
    const u8 *p = bytes_of(s);
    // An apostrophe may stand inside a name but not at either end. The length check above
    // guarantees at least one byte for both reads.
    if (p[0] == '\'' || p[s->length - 1] == '\'')
        return false;
    u32 chars = 0;
    for (u64 i = 0; i < s->length; i++) {
        u8 c = p[i];
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting all the others counts
        // characters. This holds because printable_between has already made sure the text is valid
        // UTF-8.
        if ((c & 0xC0) != 0x80)
            chars++;
        if (c == '*' || c == '/' || c == ':' || c == '?' || c == '[' || c == '\\' || c == ']')
            return false;
    }
    return chars <= SHEET_NAME_CHARS_MAX;
}

// --- tiles and header areas
// -------------------------------------------------------------------------------

bool wf_tile_ok(i64 x, i64 y, i64 tile_width, i64 tile_height, i64 canvas_width,
                i64 canvas_height) {
    // Beside the limits on size and position, each axis must cover between 15/8 and 1500 document
    // units per pixel. Multiplying by 8 keeps the test in whole numbers: for a canvas 256 wide,
    // tile_width may run from 480 to 384000. The lower bound also rules out zero and negative tile
    // sizes.
    return canvas_width >= 1 && canvas_width <= WF_TILE_PIXELS_MAX && canvas_height >= 1 &&
           canvas_height <= WF_TILE_PIXELS_MAX && x >= 0 && x <= WF_COORD_MAX && y >= 0 &&
           y <= WF_COORD_MAX && tile_width <= 1500 * canvas_width &&
           tile_height <= 1500 * canvas_height && 8 * tile_width >= 15 * canvas_width &&
           8 * tile_height >= 15 * canvas_height;
}

bool wf_client_ok(i64 tile_pixels, i64 tile_twips, i64 x, i64 y, i64 width, i64 height) {
    // Taking 64-bit values lets the sums below be formed without overflow: each part is checked on
    // its own first, then the far edge, so x = WF_COORD_MAX with width 1 is refused.
    auto coord = [](i64 v) { return v >= 0 && v <= WF_COORD_MAX; };
    return tile_pixels >= 1 && tile_pixels <= WF_TILE_PIXELS_MAX &&
           tile_twips <= 1500 * tile_pixels && 8 * tile_twips >= 15 * tile_pixels && coord(x) &&
           coord(y) && coord(width) && coord(height) && width != 0 && height != 0 &&
           x + width <= WF_COORD_MAX && y + height <= WF_COORD_MAX;
}

// --- rectangle lists
// ----------------------------------------------------------------------------------------

u32 wf_rects_parse(const dsc64 *text, wf_rect *out, u32 max) {
    // Reads a list such as "0, 0, 100, 20; 5, 30, 80, 20" and returns how many rectangles were
    // stored. Damaged text is no error: parsing stops at the first thing that does not fit, and
    // the complete rectangles before it are kept.
    const u8 *p = bytes_of(text);
    u64 n = text->length, at = 0;
    u32 count = 0;
    auto blanks = [&]() {
        while (at < n && p[at] == ' ')
            at++;
    };
    // One number: a sign, digits; false when there is none.
    auto number = [&](i32 *v) {
        bool negative = at < n && p[at] == '-';
        if (negative)
            at++;
        u64 start = at;
        i64 value = 0;
        while (at < n && is_digit(p[at])) {
            // Once over the limit the value stops growing, so a long run of digits cannot overflow
            // it, yet all the digits are consumed and the next field starts in the right place.
            if (value <= WF_COORD_MAX)
                value = value * 10 + (p[at] - '0');
            at++;
        }
        if (at == start)
            return false;
        // Large numbers are clamped rather than refused. More than ten digits clamp as well, even
        // when they are leading zeros.
        if (at - start > 10 || value > WF_COORD_MAX)
            value = WF_COORD_MAX;
        *v = negative ? 0 : static_cast<i32>(value);
        return true;
    };
    while (count < max) {
        i32 v[4];
        blanks();
        for (u32 i = 0; i < 4; i++) {
            if (i > 0) {
                u64 before = at;
                blanks();
                if (at < n && p[at] == ',')
                    at++;
                blanks();
                // Two numbers need at least a blank or a comma between them; "10 20" and "10,20"
                // both work. If nothing was skipped the list ends here.
                if (at == before)
                    return count;
            }
            if (!number(&v[i]))
                return count;
        }
        // A rectangle without width or height is dropped and does not count toward max. Negative
        // numbers were turned into 0, so a negative width drops the rectangle too, while a
        // negative x only moves it to the edge.
        if (v[2] != 0 && v[3] != 0)
            out[count++] = wf_rect{v[0], v[1], v[2], v[3]};
        blanks();
        if (at >= n || p[at] != ';')
            return count;
        at++;
    }
    return count;
}

// --- pasting
// ------------------------------------------------------------------------------------------------

bool wf_paste_ok(const dsc64 *text) {
    // Validity comes first because the scan below looks for byte pairs and relies on well-formed
    // UTF-8.
    if (text->length < 1 || !text_utf8_valid64(text))
        return false;
    const u8 *p = bytes_of(text);
    for (u64 i = 0; i < text->length; i++) {
        u8 c = p[i];
        // Tab and line feed are the only control characters allowed, so a carriage return makes
        // the whole text unacceptable.
        if ((c < 32 && c != 9 && c != 10) || c == 127)
            return false;
        if (c == 0xC2 && i + 1 < text->length && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F)
            return false; // U+0080..U+009F
    }
    return true;
}

// A tab separates cells and a line feed rows, so either one means more than one cell. This also
// holds for a single word with a line feed at its end.
bool wf_paste_is_table(const dsc64 *text) {
    for (u64 i = 0; i < text->length; i++)
        if (text->pointer[i] == '\t' || text->pointer[i] == '\n')
            return true;
    return false;
}

bool wf_html_table(const dsc64 *text, buf *out) {
    u64 n = text->length;
    // One line feed at the end closes the last row and does not start another; without this
    // "a\tb\n" would give an empty second row. Only one is dropped, so a further blank line stays
    // a row.
    if (n && text->pointer[n - 1] == '\n')
        n--;
    buf_add(out, DSC("<html><head><meta http-equiv=\"content-type\" content=\"text/html; "
                     "charset=utf-8\"></head><body><table><tr><td>"));
    u64 run = 0; // bytes that go out as they are, since the last replaced one
    for (u64 i = 0; i < n; i++) {
        const char *rep = nullptr;
        switch (text->pointer[i]) {
        case '\t':
            rep = "</td><td>";
            break;
        case '\n':
            rep = "</td></tr><tr><td>";
            break;
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '"':
            rep = "&quot;";
            break;
        default:
            run++;
            continue;
        }
        // The plain bytes before the replaced one go out in one piece. For "ab<" the run is 2 when
        // i is 2, so the copy starts at 0. The run must be reset afterwards, or those bytes would
        // be sent twice.
        buf_add_bytes(out, text->pointer + i - run, run);
        run = 0;
        dsc r;
        dsc_cstr(&r, rep);
        buf_add(out, &r);
    }
    // What follows the last replaced byte is still waiting. It is measured from the shortened n,
    // so the dropped line feed does not come back.
    buf_add_bytes(out, text->pointer + n - run, run);
    buf_add(out, DSC("</td></tr></table></body></html>"));
    // Earlier appends are not checked one by one; the buffer's failed flag covers them all. On
    // false the content may have gaps and must not be used.
    return !out->failed;
}

// --- editable extensions
// ------------------------------------------------------------------------------------

const wf_ext *wf_ext_find(const dsc *ext) {
    for (const wf_ext &e : ext_table)
        if (text_ascii_ieq(e.ext.pointer, e.ext.length, ext->pointer, ext->length))
            return &e;
    return nullptr;
}

// Gives the filter for presentations too, since it does not look at the edited flag. Null means
// the extension is not in the table.
const dsc *wf_ext_filter(const dsc *ext) {
    const wf_ext *e = wf_ext_find(ext);
    return e ? &e->filter : nullptr;
}

bool wf_ext_edited(const dsc *ext) {
    const wf_ext *e = wf_ext_find(ext);
    return e && e->edited;
}

// Presentations give -1 although their rows carry a kind, because only edited formats count here.
// A result of 0 or more can therefore go straight to the checks that take a kind.
int wf_ext_kind(const dsc *ext) {
    const wf_ext *e = wf_ext_find(ext);
    return e && e->edited ? e->kind : -1;
}

// --- command-state names
// ------------------------------------------------------------------------------------

const dsc *wf_state_name(u32 index) {
    return index < WF_STATE_COUNT ? &state_names[index] : nullptr;
}

// The reverse of wf_state_name. The position in state_names is the index that events answers carry
// in one byte, so both ends must have the same order; moving a name changes the meaning of the
// messages.
int wf_state_index(const dsc64 *name) {
    for (u32 i = 0; i < WF_STATE_COUNT; i++)
        if (equal_bytes(name, &state_names[i]))
            return static_cast<int>(i);
    return -1;
}
