// Descriptors: how every text and byte range crosses a function boundary in Dovrel.
//
// A `dsc` is a u16 length, a data type (always DSC_DTYPE_T, text), a storage class and a
// pointer. Class 1 (static) descriptors point at bytes someone else owns; class 2 (dynamic)
// descriptors own an exact-size block of the string zone and are changed only through the
// str_* operations (str.h). A `dsc64` carries a u64 length for ranges above 65535 bytes
// (bodies, documents); it is always static. This file owns the layouts, their validity
// rules, the descriptor operations and the fatal report (`dsc_bad` -> `fail_fast`) that
// ends the process when a descriptor is malformed. Every module of both programs calls it.
//
// Writing descriptors:
//
//     static constexpr dsc k_name = dsc_lit("WOPISrc");   // a value, for tables/constants
//     str_copy(&out, DSC("text/html"));                  // a const dsc * to a static literal
//     dsc v;  dsc_make(&v, ptr, n);                       // a static view of any bytes
//     dsc s;  dsc_init(&s);  ...  str_free(&s);           // an owned dynamic string
//
// Checking arguments (fatal on a malformed descriptor, with this call site's location):
//
//     DSC_CHECK(s);     // s is a const dsc *; ends the process through dsc_bad when invalid
//     DSC64_CHECK(r);   // the same for a const dsc64 *
//
// The C++ keyword `class` cannot name a field, so the storage class is `dclass`.
#pragma once

#include "common/types.h"

// Data type and storage class codes.
constexpr u8 DSC_DTYPE_T = 14;  // text: the only type the system creates
constexpr u8 DSC_CLASS_Z = 0;   // unspecified: read like static
constexpr u8 DSC_CLASS_S = 1;   // static: the maker owns the bytes
constexpr u8 DSC_CLASS_D = 2;   // dynamic: an exact-size block of the string zone
constexpr u8 DSC_CLASS_A = 4;   // array: length is the array descriptor's u32 arsize
constexpr u8 DSC_CLASS_SD = 9;  // scaled decimal: read like static
constexpr u8 DSC_CLASS_VS = 11; // varying: pointer -> u16 current length, then the text

constexpr u32 DSC_MAX_LENGTH = 65535; // the largest length a 32-bit descriptor addresses

// The "32-bit descriptor".
struct dsc {
    u16 length;
    u8 dtype;
    u8 dclass;
    char *pointer;
};

// The "64-bit descriptor": mbo must be 1 and mbmo must be -1.
struct dsc64 {
    u16 mbo;
    u8 dtype;
    u8 dclass;
    i32 mbmo;
    u64 length;
    char *pointer;
};

// Class 4 (array) descriptor: only read by the string operations, never created.
struct dsc_array {
    u16 length; // element size
    u8 dtype;
    u8 dclass;
    char *pointer;
    u8 scale;
    u8 digits;
    u8 aflags;
    u8 dimct;
    u32 arsize; // total size in bytes: the length a reader takes
};

// A static descriptor for n bytes at p, usable in constant expressions.
constexpr dsc dsc_static(const char *p, u16 n) {
    return dsc{n, DSC_DTYPE_T, DSC_CLASS_S, const_cast<char *>(p)};
}

// A static descriptor for a string literal (without its NUL), checked at compile time.
template <size_t N> consteval dsc dsc_lit(const char (&s)[N]) {
    static_assert(N - 1 <= DSC_MAX_LENGTH, "literal too long for a descriptor");
    return dsc_static(s, static_cast<u16>(N - 1));
}

// DSC("text"): a const dsc * to a static descriptor of the literal in read-only data.
#define DSC(lit)                                                                                   \
    ([]() -> const dsc * {                                                                         \
        static constexpr dsc dsc_lit_ = dsc_lit(lit);                                              \
        return &dsc_lit_;                                                                          \
    }())

// Where the path of __FILE__ below the source root begins ("common/dsc.cpp").
constexpr size_t dsc_source_offset(const char *path) {
    size_t at = 0;
    for (size_t i = 0; path[i]; i++) {
        if (path[i] == '/' && path[i + 1] == 's' && path[i + 2] == 'r' && path[i + 3] == 'c' &&
            path[i + 4] == '/')
            at = i + 5;
    }
    return at;
}

template <size_t N> consteval dsc dsc_location(const char (&s)[N]) {
    return dsc_static(s + dsc_source_offset(s), static_cast<u16>(N - 1 - dsc_source_offset(s)));
}

#define DSC_STRINGIFY2(x) #x
#define DSC_STRINGIFY(x) DSC_STRINGIFY2(x)
// The static location text of a check: "common/dsc.cpp:123: name".
#define DSC_LOCATION(name)                                                                         \
    ([]() -> const dsc * {                                                                         \
        static constexpr dsc dsc_loc_ =                                                            \
            dsc_location(__FILE__ ":" DSC_STRINGIFY(__LINE__) ": " #name);                         \
        return &dsc_loc_;                                                                          \
    }())

#define DSC_CHECK(d)                                                                               \
    do {                                                                                           \
        if (!dsc_valid(d))                                                                         \
            dsc_bad(DSC_LOCATION(d), (d), 32);                                                     \
    } while (0)
#define DSC64_CHECK(d)                                                                             \
    do {                                                                                           \
        if (!dsc64_valid(d))                                                                       \
            dsc_bad(DSC_LOCATION(d), (d), 64);                                                     \
    } while (0)

// Receiver of fatal report lines (one line per call, without line end).
typedef void (*dsc_sink_fn)(const dsc *line);

// --- 32-bit descriptors -------------------------------------------------------------------

void dsc_init(dsc *d);                             // empty dynamic descriptor
u32 dsc_make(dsc *out, const void *p, u64 length); // static view; >65535 -> empty + STR_TOOLONG
bool dsc_valid(const dsc *d);
void dsc_sub(dsc *out, const dsc *s, u64 offset, u64 count); // clamped static sub-range
u32 dsc_last_index(const dsc *s, u8 byte);                   // 1-based, 0 if none
u32 dsc_append_number(dsc *d, u64 value);                    // decimal, onto a dynamic d
u32 dsc_append_hex(dsc *d, const dsc *bytes);                // lower-case hex pairs
bool dsc_to_number(const dsc *s, u64 *out);                  // 1..20 digits, fits in u64
void dsc_wipe(const dsc *s);                                 // zero the addressed bytes
bool dsc_equal_ct(const dsc *a, const dsc *b);               // constant-time equality
bool dsc_mem_equal_ct(const void *a, const void *b, u64 count);
bool dsc_put(const dsc *dst, u64 offset, const dsc *src); // copy into dst at offset
u64 dsc_copy_out(void *out, u64 capacity, const dsc *s);  // returns bytes copied
const char16_t *dsc_wide(const dsc *w); // NUL-terminated UTF-16 or a static empty one

// A static view of a NUL-terminated text (cut to 65535 bytes).
void dsc_cstr(dsc *out, const char *s);

// --- 64-bit descriptors -------------------------------------------------------------------

void dsc64_empty(dsc64 *d);
u32 dsc64_make(dsc64 *out, const void *p, u64 length); // null with length -> STR_TOOLONG
bool dsc64_valid(const dsc64 *d);
void dsc64_of(dsc64 *out, const dsc *s);                           // view of a 32-bit one
void dsc64_sub(dsc64 *out, const dsc64 *s, u64 offset, u64 count); // clamped
u32 dsc_of64(dsc *out, const dsc64 *s, u64 offset, u64 count);     // count>65535: TOOLONG
i64 dsc64_find(const dsc64 *s, u64 start, const dsc *what);        // 0-based or -1
bool dsc64_equal(const dsc64 *a, const dsc64 *b);
bool dsc64_copy_out(void *out, u64 count, const dsc64 *s, u64 offset);
bool dsc64_put(const dsc64 *dst, u64 offset, const dsc64 *src);
u32 dsc64_alloc(dsc64 *d, u64 size, u32 zone); // d must be empty; else LIB_BADBLOADR
u32 dsc64_free(dsc64 *d, u32 zone);            // empty d is success

// --- fatal report -------------------------------------------------------------------------

void dsc_set_sink(dsc_sink_fn sink); // nullptr: lines go to standard error with CR LF
// Writes the three-part "%DSC-F-BADDSC" report for `bad` (a dsc * when form is 32, a
// dsc64 * when 64) found at the check `where`, then ends the process.
[[noreturn]] void dsc_bad(const dsc *where, const void *bad, int form);
// Ends the process at once: no handler, destructor or exit routine runs (SIGILL).
[[noreturn]] void fail_fast();
