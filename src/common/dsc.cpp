// Descriptor operations and the fatal report on a malformed descriptor.
//
// Every operation here checks its descriptor arguments on entry (DSC_CHECK/DSC64_CHECK): a
// malformed descriptor is a programming error, so it ends the process through dsc_bad
// with the location of the check rather than returning a status. The string operations
// (str.cpp) are the opposite: they return condition values. The report is assembled in
// a stack buffer and uses no zone memory, because it may run while a zone is damaged.
#include "common/dsc.h"

#include "common/cond.h"
#include "common/str.h"
#include "common/vm.h"
#include "common/sysrt.h"

#include <atomic>
#include <cstring>

namespace {

constexpr u32 REPORT_FRAMES = 48; // return addresses written
constexpr u32 REPORT_SKIP = 2;    // innermost frames left out: the capture and dsc_bad
constexpr u32 MODULE_PATH_MAX = 259;
constexpr u32 HEX_STEP = 32; // bytes per append of dsc_append_hex

// Both are atomics because checks on different threads can reach them at once: the sink may be
// replaced while a report runs, and only one thread can win the right to write the report.
std::atomic<dsc_sink_fn> report_sink{nullptr};
std::atomic<bool> report_written{false};

// Has static storage, so the pointer dsc_wide returns for unusable input stays good for the life
// of the process.
const char16_t empty_wide[1] = {0};

// An end address below its start means the addition overflowed; a length of 0 never wraps.
bool range_wraps(const char *p, u64 n) {
    return reinterpret_cast<u64>(p) + n < reinterpret_cast<u64>(p);
}

// Whether count bytes from offset lie inside length bytes (written so nothing can wrap).
inline bool range_inside(u64 length, u64 offset, u64 count) {
    // With length 10, offset 8 and count 3 the room left is 2, so the answer is false. Offset 10
    // with count 0 is still inside. The first test must come first, or length - offset would wrap.
    return offset <= length && count <= length - offset;
}

// Cuts offset and count down to the part of length bytes they name.
inline void range_clamp(u64 length, u64 *offset, u64 *count) {
    // The offset is cut first so that the subtraction below cannot wrap. For length 10, offset 8
    // and count 5 become 8 and 2, and offset 12 becomes 10 with count 0.
    if (*offset > length)
        *offset = length;
    if (*count > length - *offset)
        *count = length - *offset;
}

// A line of the fatal report, built in place.
struct report_line {
    // Text beyond 640 bytes is dropped by line_add, so an overlong line is cut rather than
    // overrunning the stack.
    char text[640];
    u32 used;
};

void line_add(report_line *l, const char *p, u64 n) {
    for (u64 i = 0; i < n && l->used < sizeof l->text; i++)
        l->text[l->used++] = p[i];
}
void line_add_cstr(report_line *l, const char *s) {
    line_add(l, s, strlen(s));
}
void line_add_dec(report_line *l, u64 v) {
    // The largest u64 has 20 decimal digits. They are filled in from the end, and the do loop
    // makes 0 come out as one digit.
    char d[20];
    u32 n = 0;
    do {
        d[sizeof d - 1 - n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    line_add(l, d + sizeof d - n, n);
}
void line_add_hex16(report_line *l, u64 v) {
    static const char digits[] = "0123456789abcdef";
    char h[18] = {'0', 'x'};
    // Shifts run from 60 down to 0, so all 16 digits are written with leading zeros and addresses
    // line up.
    for (int i = 0; i < 16; i++)
        h[2 + i] = digits[(v >> (60 - 4 * i)) & 15];
    line_add(l, h, sizeof h);
}

void line_emit(report_line *l) {
    // Loaded once, so the pointer tested is the pointer called even if another thread changes the
    // sink in between.
    dsc_sink_fn sink = report_sink.load();
    if (sink) {
        // The descriptor points into the caller's stack buffer: a sink must copy the line if it
        // wants it after returning.
        dsc d = dsc_static(l->text, static_cast<u16>(l->used));
        sink(&d);
    } else if (sysrt_has_stderr()) {
        line_add(l, "\r\n", 2);
        sysrt_write_stderr(l->text, l->used);
    }
    // Empties the buffer so that dsc_bad can build its next line in the same report_line.
    l->used = 0;
}

} // namespace

// --- 32-bit descriptors -------------------------------------------------------------------

void dsc_init(dsc *d) {
    *d = dsc{0, DSC_DTYPE_T, DSC_CLASS_D, nullptr};
}

// On either failure, a length above 65535 or a null pointer with a length, `out` still becomes a
// valid empty descriptor, so a caller that ignores the status does not hold a malformed one.
u32 dsc_make(dsc *out, const void *p, u64 length) {
    if (length > DSC_MAX_LENGTH || (p == nullptr && length != 0)) {
        *out = dsc_static(nullptr, 0);
        return STR_TOOLONG;
    }
    *out = dsc_static(static_cast<const char *>(p), static_cast<u16>(length));
    return SS_NORMAL;
}

void dsc_cstr(dsc *out, const char *s) {
    // strnlen stops at the limit, so the cast to u16 cannot lose bits; a null `s` gives a null
    // pointer with length 0, which dsc_valid accepts.
    u64 n = s ? strnlen(s, DSC_MAX_LENGTH) : 0;
    *out = dsc_static(s, static_cast<u16>(n));
}

// Only static and dynamic descriptors pass. The other storage classes of dsc.h are refused here,
// so they cannot be given to an operation that starts with DSC_CHECK.
bool dsc_valid(const dsc *d) {
    if (!d || d->dtype != DSC_DTYPE_T)
        return false;
    if (d->dclass == DSC_CLASS_S) {
        if (!d->pointer)
            return d->length == 0;
        return !range_wraps(d->pointer, d->length);
    }
    if (d->dclass == DSC_CLASS_D) {
        if (!d->pointer)
            return d->length == 0;
        // A dynamic descriptor has to match a block of the string zone, not merely look plausible,
        // so changing its pointer or length by hand makes the next check fatal.
        return vm_check_block(d->pointer, str_zone(), d->length) == SS_NORMAL;
    }
    return false;
}

// The result borrows the bytes of `s` and must not outlive them, even when `s` is dynamic. A valid
// null source has length 0, so the clamp leaves count 0 beside the null pointer.
void dsc_sub(dsc *out, const dsc *s, u64 offset, u64 count) {
    DSC_CHECK(s);
    range_clamp(s->length, &offset, &count);
    *out = dsc_static(s->pointer ? s->pointer + offset : nullptr, static_cast<u16>(count));
}

u32 dsc_last_index(const dsc *s, u8 byte) {
    DSC_CHECK(s);
    // The index runs one above the byte it tests, which leaves 0 free to mean "none": for '/' in
    // "a/b/c" the result is 4.
    for (u32 i = s->length; i > 0; i--) {
        if (static_cast<u8>(s->pointer[i - 1]) == byte)
            return i;
    }
    return 0;
}

u32 dsc_append_number(dsc *d, u64 value) {
    DSC_CHECK(d);
    char digits[20];
    u32 n = 0;
    do {
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    const dsc piece = dsc_static(digits + sizeof digits - n, static_cast<u16>(n));
    // The piece lies on this function's stack, which is enough because a dynamic `d` holds its own
    // block.
    return str_append(d, &piece);
}

u32 dsc_append_hex(dsc *d, const dsc *bytes) {
    DSC_CHECK(d);
    DSC_CHECK(bytes);
    static const char digits[] = "0123456789abcdef";
    // The source is re-read through its descriptor at every step: when it is `d` itself
    // the block moves, but its first `total` bytes stay the ones to convert.
    u32 status = SS_NORMAL;
    // Fixed before the loop: when `bytes` is `d`, its length grows with each append and a live
    // bound would never be reached.
    const u32 total = bytes->length;
    for (u32 at = 0; at < total; at += HEX_STEP) {
        char pair[2 * HEX_STEP];
        // A source of 70 bytes goes in steps of 32, 32 and 6. If an append fails, the pairs of the
        // earlier steps stay in `d`.
        u32 step = total - at < HEX_STEP ? total - at : HEX_STEP;
        const u8 *src = reinterpret_cast<const u8 *>(bytes->pointer) + at;
        for (u32 i = 0; i < step; i++) {
            // High half first: the byte 0xaf becomes "af".
            pair[2 * i] = digits[src[i] >> 4];
            pair[2 * i + 1] = digits[src[i] & 15];
        }
        const dsc piece = dsc_static(pair, static_cast<u16>(2 * step));
        status = str_append(d, &piece);
        if (!cond_ok(status))
            return status;
    }
    return status;
}

// Signs, spaces and empty text are refused, and leading zeros count towards the 20 characters.
// `out` is written only on success.
bool dsc_to_number(const dsc *s, u64 *out) {
    DSC_CHECK(s);
    if (s->length == 0 || s->length > 20)
        return false;
    u64 v = 0;
    for (u32 i = 0; i < s->length; i++) {
        char c = s->pointer[i];
        if (c < '0' || c > '9')
            return false;
        u64 digit = static_cast<u64>(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161 a final digit 5
        // passes, giving the largest u64, while for 6 the bound drops to 1844674407370955160 and
        // the number is refused.
        if (v > (~0ull - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// Clears the bytes but leaves length and pointer alone, so the descriptor stays valid and a
// dynamic one must still be freed.
void dsc_wipe(const dsc *s) {
    DSC_CHECK(s);
    if (s->length) {
        memset(s->pointer, 0, s->length);
        // Keep the stores: the bytes are usually released right after.
        __asm__ __volatile__("" : : "r"(s->pointer) : "memory");
    }
}

// Collects the differing bits of every pair and tests them once at the end, so the running time
// does not depend on where the first difference lies. The volatile reads keep the compiler from
// adding an early exit. A count of 0 is equal.
bool dsc_mem_equal_ct(const void *a, const void *b, u64 count) {
    const volatile u8 *x = static_cast<const volatile u8 *>(a);
    const volatile u8 *y = static_cast<const volatile u8 *>(b);
    u8 acc = 0;
    for (u64 i = 0; i < count; i++)
        acc |= static_cast<u8>(x[i] ^ y[i]);
    return acc == 0;
}

bool dsc_equal_ct(const dsc *a, const dsc *b) {
    DSC_CHECK(a);
    DSC_CHECK(b);
    // Different lengths return at once; constant time applies to the contents of equally long
    // inputs.
    if (a->length != b->length)
        return false;
    return dsc_mem_equal_ct(a->pointer, b->pointer, a->length);
}

// Writes all of `src` or nothing, and never changes the length of `dst`. Both may lie in the same
// block, hence memmove.
bool dsc_put(const dsc *dst, u64 offset, const dsc *src) {
    DSC_CHECK(dst);
    DSC_CHECK(src);
    if (!range_inside(dst->length, offset, src->length))
        return false;
    if (src->length)
        memmove(dst->pointer + offset, src->pointer, src->length);
    return true;
}

// Cuts to the capacity and adds no NUL; a result below s->length tells the caller that the text
// was cut.
u64 dsc_copy_out(void *out, u64 capacity, const dsc *s) {
    DSC_CHECK(s);
    u64 n = s->length < capacity ? s->length : capacity;
    if (n)
        memcpy(out, s->pointer, n);
    return n;
}

const char16_t *dsc_wide(const dsc *w) {
    DSC_CHECK(w);
    // A misaligned pointer cannot be read as UTF-16 units; it gets the empty string too.
    if (w->length < 2 || (w->length & 1) || (reinterpret_cast<u64>(w->pointer) & 1))
        return empty_wide;
    // The length counts bytes and must include the terminator: two UTF-16 units with their NUL
    // make 6 bytes, of which the last two must be zero. Without this test a reader would run past
    // the end.
    if (w->pointer[w->length - 1] != 0 || w->pointer[w->length - 2] != 0)
        return empty_wide;
    return reinterpret_cast<const char16_t *>(w->pointer);
}

// --- 64-bit descriptors -------------------------------------------------------------------

void dsc64_empty(dsc64 *d) {
    *d = dsc64{1, DSC_DTYPE_T, DSC_CLASS_S, -1, 0, nullptr};
}

u32 dsc64_make(dsc64 *out, const void *p, u64 length) {
    if (p == nullptr && length != 0) {
        dsc64_empty(out);
        return STR_TOOLONG;
    }
    *out = dsc64{1,  DSC_DTYPE_T, DSC_CLASS_S,
                 -1, length,      const_cast<char *>(static_cast<const char *>(p))};
    return SS_NORMAL;
}

// The two marker fields tell the forms apart: where a dsc64 has mbo, a dsc has its length, so a
// 32-bit descriptor passed by mistake is normally caught here.
bool dsc64_valid(const dsc64 *d) {
    if (!d || d->mbo != 1 || d->mbmo != -1 || d->dtype != DSC_DTYPE_T || d->dclass != DSC_CLASS_S)
        return false;
    if (!d->pointer)
        return d->length == 0;
    return !range_wraps(d->pointer, d->length);
}

void dsc64_of(dsc64 *out, const dsc *s) {
    DSC_CHECK(s);
    *out = dsc64{1, DSC_DTYPE_T, DSC_CLASS_S, -1, s->length, s->pointer};
}

void dsc64_sub(dsc64 *out, const dsc64 *s, u64 offset, u64 count) {
    DSC64_CHECK(s);
    range_clamp(s->length, &offset, &count);
    *out =
        dsc64{1, DSC_DTYPE_T, DSC_CLASS_S, -1, count, s->pointer ? s->pointer + offset : nullptr};
}

u32 dsc_of64(dsc *out, const dsc64 *s, u64 offset, u64 count) {
    DSC64_CHECK(s);
    // The limit applies to what is left after clamping: from 100000 bytes, offset 90000 with count
    // 70000 yields 10000 and succeeds, while offset 0 with the same count is too long.
    range_clamp(s->length, &offset, &count);
    if (count > DSC_MAX_LENGTH) {
        *out = dsc_static(nullptr, 0);
        return STR_TOOLONG;
    }
    *out = dsc_static(s->pointer ? s->pointer + offset : nullptr, static_cast<u16>(count));
    return SS_NORMAL;
}

i64 dsc64_find(const dsc64 *s, u64 start, const dsc *what) {
    DSC64_CHECK(s);
    DSC_CHECK(what);
    if (start > s->length)
        return -1;
    // An empty pattern matches where the search starts, including at the very end of the range.
    if (what->length == 0)
        return static_cast<i64>(start);
    const u64 n = what->length;
    // Must precede the computation of `last`, which would otherwise fall before `p`. With length
    // 10, start 8 and a 3-byte pattern, only 2 bytes remain.
    if (s->length - start < n)
        return -1;
    const char first = what->pointer[0];
    const char *p = s->pointer + start;
    const char *last = s->pointer + s->length - n; // the last place a match can begin
    while (p <= last) {
        // Searching for the first byte no further than `last` guarantees that the memcmp below
        // stays inside the range.
        const void *hit = memchr(p, first, static_cast<size_t>(last - p + 1));
        if (!hit)
            return -1;
        p = static_cast<const char *>(hit);
        if (memcmp(p, what->pointer, n) == 0)
            return p - s->pointer;
        // Moves on by one byte, not by the pattern's length, since matches can overlap a failed
        // try: "aab" in "aaab" fails at 0 and is found at 1.
        p++;
    }
    return -1;
}

bool dsc64_equal(const dsc64 *a, const dsc64 *b) {
    DSC64_CHECK(a);
    DSC64_CHECK(b);
    return a->length == b->length &&
           (a->length == 0 || memcmp(a->pointer, b->pointer, a->length) == 0);
}

// Unlike dsc_copy_out this copies exactly `count` bytes or none, so false means `out` is
// untouched.
bool dsc64_copy_out(void *out, u64 count, const dsc64 *s, u64 offset) {
    DSC64_CHECK(s);
    if (!range_inside(s->length, offset, count))
        return false;
    if (count)
        memcpy(out, s->pointer + offset, count);
    return true;
}

bool dsc64_put(const dsc64 *dst, u64 offset, const dsc64 *src) {
    DSC64_CHECK(dst);
    DSC64_CHECK(src);
    if (!range_inside(dst->length, offset, src->length))
        return false;
    if (src->length)
        memmove(dst->pointer + offset, src->pointer, src->length);
    return true;
}

u32 dsc64_alloc(dsc64 *d, u64 size, u32 zone) {
    DSC64_CHECK(d);
    // Refuses a descriptor that already has a pointer, since overwriting it would lose the only
    // reference to its block.
    if (d->pointer)
        return LIB_BADBLOADR;
    void *p = nullptr;
    u32 status = vm_get(size, &p, zone);
    if (!cond_ok(status)) {
        dsc64_empty(d);
        return status;
    }
    d->pointer = static_cast<char *>(p);
    // dsc64_free hands this length back to vm_free, so it must stay the allocated size until then;
    // keep a shorter range in a separate view.
    d->length = size;
    return SS_NORMAL;
}

u32 dsc64_free(dsc64 *d, u32 zone) {
    DSC64_CHECK(d);
    if (!d->pointer)
        return SS_NORMAL;
    u32 status = vm_free(d->length, d->pointer, zone);
    // Emptied whatever vm_free answered, so a second call finds no pointer and succeeds instead of
    // freeing twice.
    dsc64_empty(d);
    return status;
}

// --- fatal report -------------------------------------------------------------------------

void dsc_set_sink(dsc_sink_fn sink) {
    report_sink.store(sink);
}

void fail_fast() {
    sysrt_fail_fast();
}

// Kept out of line so that it has a frame and a return address of its own, which the search for
// the first frame to write relies on.
__attribute__((noinline)) void dsc_bad(const dsc *where, const void *bad, int form) {
    void *frames[REPORT_FRAMES + REPORT_SKIP + 2];
    const u32 depth = sysrt_stack(frames, REPORT_FRAMES + REPORT_SKIP + 2);
    // The innermost frames are the capture and this function; the first frame written is
    // the caller of dsc_bad, wherever it lies (an interposed capture adds frames).
    u32 skip = REPORT_SKIP;
    // Looks for the check's own return address among the first four captured frames; if it is not
    // there, the fixed skip stands.
    void *caller = __builtin_return_address(0);
    for (u32 i = 0; i < depth && i < REPORT_SKIP + 2; i++) {
        if (frames[i] == caller) {
            skip = i;
            break;
        }
    }
    const u32 end = depth - skip > REPORT_FRAMES ? skip + REPORT_FRAMES : depth;
    // Only the first report of a process is written; a bad descriptor met while writing
    // it (in a sink, say) goes straight to the end.
    if (report_written.exchange(true))
        fail_fast();

    report_line l;
    l.used = 0;
    line_add_cstr(&l, "%DSC-F-BADDSC, invalid descriptor at ");
    // Read directly, without DSC_CHECK, because a failed check here would call dsc_bad again and
    // cut the report short.
    if (where && where->pointer && where->length)
        line_add(&l, where->pointer, where->length);
    line_emit(&l);

    if (!bad) {
        line_add_cstr(&l, "-DSC-I-FIELDS, the descriptor pointer is NULL");
    } else if (form == 64) {
        const dsc64 *d = static_cast<const dsc64 *>(bad);
        line_add_cstr(&l, "-DSC-I-FIELDS, expected a 64-bit descriptor: mbo ");
        line_add_dec(&l, d->mbo);
        line_add_cstr(&l, ", mbmo ");
        // Going through u32 stops sign extension: the expected -1 prints as 0x00000000ffffffff.
        line_add_hex16(&l, static_cast<u32>(d->mbmo));
        line_add_cstr(&l, ", length ");
        line_add_dec(&l, d->length);
        line_add_cstr(&l, ", dtype ");
        line_add_dec(&l, d->dtype);
        line_add_cstr(&l, ", class ");
        line_add_dec(&l, d->dclass);
        line_add_cstr(&l, ", pointer ");
        line_add_hex16(&l, reinterpret_cast<u64>(d->pointer));
    } else {
        const dsc *d = static_cast<const dsc *>(bad);
        line_add_cstr(&l, "-DSC-I-FIELDS, expected a 32-bit descriptor: length ");
        line_add_dec(&l, d->length);
        line_add_cstr(&l, ", dtype ");
        line_add_dec(&l, d->dtype);
        line_add_cstr(&l, ", class ");
        line_add_dec(&l, d->dclass);
        line_add_cstr(&l, ", pointer ");
        line_add_hex16(&l, reinterpret_cast<u64>(d->pointer));
    }
    line_emit(&l);

    for (u32 i = skip; i < end; i++) {
        line_add_cstr(&l, "-DSC-I-FRAME, #");
        line_add_dec(&l, i - skip);
        line_add(&l, " ", 1);
        const u64 address = reinterpret_cast<u64>(frames[i]);
        const char *path = nullptr;
        u64 base = 0;
        if (sysrt_module(frames[i], &path, &base) && strlen(path) <= MODULE_PATH_MAX) {
            const char *name = path;
            for (const char *c = path; *c; c++) {
                // Accepts both separators and keeps only the file name after the last one.
                if (*c == '/' || *c == '\\')
                    name = c + 1;
            }
            for (const char *c = name; *c; c++) {
                // Bytes above 127 become '?', one for each byte, so the line stays ASCII.
                char ch = static_cast<u8>(*c) > 127 ? '?' : *c;
                line_add(&l, &ch, 1);
            }
            line_add(&l, "+", 1);
            // The offset from the module's base does not change with the load address: base
            // 0x400000 and address 0x401234 give 0x1234, which can be compared between runs.
            line_add_hex16(&l, address - base);
        } else {
            line_add_hex16(&l, address);
        }
        line_emit(&l);
    }
    fail_fast();
}
