// Dynamic strings in "STR$STRING_ZONE": reading descriptors of every class, storing a
// result into a destination of class 1, 2 or 11, and the string operations on top.
//
// Every operation knows its result's length before writing it, so one routine (emit)
// stores every result: into a dynamic destination it fills a new block of exactly that
// length and frees the old one only afterwards, so a source may be the destination; into
// a fixed destination, or over a dynamic block of the same length, it goes through a
// private work area first (on the stack when small, else a block of the string zone).
// Nothing here ends the process: failures are condition values.
#include "common/str.h"

#include "common/cond.h"
#include "common/vm.h"

#include <cstdarg>
#include <cstring>

namespace {

constexpr u32 STACK_WORK = 256; // results up to this size are assembled on the stack
constexpr u8 BLANK = 0x20;

// The status of an operation that found no memory.
u32 no_memory() {
    u32 s = vm_last_status();
    if (cond_ok(s) || s == LIB_INSVIRMEM || s == LIB_PAGELIMIT)
        return STR_INSVIRMEM;
    return s;
}

// A private work area for one result.
struct work_area {
    char stack[STACK_WORK];
    char *p = nullptr;
    u64 zone_bytes = 0;

    bool reserve(u64 n) {
        if (n <= STACK_WORK) {
            p = stack;
            return true;
        }
        void *b = nullptr;
        if (!cond_ok(vm_get(n, &b, str_zone())))
            return false;
        p = static_cast<char *>(b);
        zone_bytes = n;
        return true;
    }
    ~work_area() {
        if (zone_bytes)
            vm_free(zone_bytes, p, str_zone());
    }
};

// Stores a result of `len` bytes, produced by fill(out), into dst. `ok` is the
// operation's success value.
template <typename F> u32 emit(dsc *dst, u64 len, u32 ok, F fill) {
    if (!dst)
        return STR_MISSINGARG;
    switch (dst->dclass) {
    case DSC_CLASS_Z:
    case DSC_CLASS_S:
    case DSC_CLASS_SD: {
        if (dst->length && !dst->pointer)
            return SS_ACCVIO;
        work_area w;
        if (!w.reserve(len))
            return no_memory();
        fill(w.p);
        u64 n = len < dst->length ? len : dst->length;
        if (n)
            memcpy(dst->pointer, w.p, n);
        if (dst->length > n)
            memset(dst->pointer + n, BLANK, dst->length - n);
        return len > dst->length ? STR_TRUNCATED : ok;
    }
    case DSC_CLASS_D: {
        if (len > DSC_MAX_LENGTH)
            return STR_TOOLONG;
        const u32 zone = str_zone();
        if (dst->pointer) {
            u32 st = vm_check_block(dst->pointer, zone, dst->length);
            if (st != SS_NORMAL)
                return st;
        } else if (dst->length) {
            return SS_ACCVIO;
        }
        if (len == dst->length) {
            if (len) {
                work_area w;
                if (!w.reserve(len))
                    return no_memory();
                fill(w.p);
                memcpy(dst->pointer, w.p, len);
            }
            return ok;
        }
        void *block = nullptr;
        if (len) {
            if (!cond_ok(vm_get(len, &block, zone)))
                return no_memory();
            fill(static_cast<char *>(block));
        }
        if (dst->pointer)
            vm_free(dst->length, dst->pointer, zone);
        dst->pointer = static_cast<char *>(block);
        dst->length = static_cast<u16>(len);
        return ok;
    }
    case DSC_CLASS_VS: {
        const u64 max = dst->length;
        if (!dst->pointer)
            return max ? SS_ACCVIO : (len ? STR_TRUNCATED : ok);
        work_area w;
        if (!w.reserve(len))
            return no_memory();
        fill(w.p);
        u16 n = static_cast<u16>(len < max ? len : max);
        memcpy(dst->pointer + 2, w.p, n);
        memcpy(dst->pointer, &n, 2);
        return len > max ? STR_TRUNCATED : ok;
    }
    default:
        return STR_ILLSTRCLA;
    }
}

struct text {
    const char *p;
    u32 n;
};

// Reads a source; the status is returned through `st`.
bool read(const dsc *d, text *t, u32 *st) {
    char *p = nullptr;
    u32 n = 0;
    *st = str_analyze(d, &n, &p);
    if (!cond_ok(*st))
        return false;
    t->p = p;
    t->n = n;
    return true;
}

int compare(const dsc *a, const dsc *b, bool blind) {
    text x, y;
    u32 st;
    if (!read(a, &x, &st) || !read(b, &y, &st))
        return 0;
    const u32 n = x.n > y.n ? x.n : y.n;
    for (u32 i = 0; i < n; i++) {
        u8 c = i < x.n ? static_cast<u8>(x.p[i]) : BLANK;
        u8 d = i < y.n ? static_cast<u8>(y.p[i]) : BLANK;
        if (blind) {
            c = str_upcase_byte(c);
            d = str_upcase_byte(d);
        }
        if (c != d)
            return c < d ? -1 : 1;
    }
    return 0;
}

// The set membership of every byte value.
struct byte_set {
    u64 bits[4] = {0, 0, 0, 0};
    void add(u8 c) { bits[c >> 6] |= 1ull << (c & 63); }
    bool has(u8 c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
};

i32 find_set(const dsc *src, const dsc *set, bool in) {
    text s, t;
    u32 st;
    if (!read(src, &s, &st) || !read(set, &t, &st))
        return 0;
    byte_set bs;
    for (u32 i = 0; i < t.n; i++)
        bs.add(static_cast<u8>(t.p[i]));
    for (u32 i = 0; i < s.n; i++) {
        if (bs.has(static_cast<u8>(s.p[i])) == in)
            return static_cast<i32>(i + 1);
    }
    return 0;
}

} // namespace

u32 str_zone() {
    // One-time initialisation: a function-local static is created exactly once even when
    // several threads make their first string at the same moment.
    // A heap per thread: every request makes and drops strings, and one shared heap would
    // have the request threads queue for its lock.
    static const u32 id =
        vm_find_or_create_zone(DSC("STR$STRING_ZONE"), VM_QUICK_FIT, 64, 64, VM_PER_THREAD);
    return id;
}

u8 str_upcase_byte(u8 c) {
    if ((c >= 0x61 && c <= 0x7A) || (c >= 0xE0 && c <= 0xEF) || (c >= 0xF1 && c <= 0xFD))
        return static_cast<u8>(c - 0x20);
    return c;
}

u32 str_analyze(const dsc *d, u32 *length, char **pointer) {
    if (!d)
        return STR_ILLSTRCLA;
    switch (d->dclass) {
    case DSC_CLASS_Z:
    case DSC_CLASS_S:
    case DSC_CLASS_SD:
        *pointer = d->pointer;
        *length = d->pointer ? d->length : 0;
        return SS_NORMAL;
    case DSC_CLASS_D:
        if (d->pointer) {
            u32 st = vm_check_block(d->pointer, str_zone(), d->length);
            if (st != SS_NORMAL)
                return st;
        }
        *pointer = d->pointer;
        *length = d->pointer ? d->length : 0;
        return SS_NORMAL;
    case DSC_CLASS_A: {
        const dsc_array *a = reinterpret_cast<const dsc_array *>(d);
        *pointer = a->pointer;
        *length = a->pointer ? a->arsize : 0;
        return SS_NORMAL;
    }
    case DSC_CLASS_VS: {
        if (!d->pointer) {
            *pointer = nullptr;
            *length = 0;
            return SS_NORMAL;
        }
        u16 cur;
        memcpy(&cur, d->pointer, 2);
        *pointer = d->pointer + 2;
        *length = cur < d->length ? cur : d->length;
        return SS_NORMAL;
    }
    default:
        return STR_ILLSTRCLA;
    }
}

u32 str_get(u16 n, dsc *dst) {
    if (!dst)
        return STR_MISSINGARG;
    if (dst->dclass != DSC_CLASS_D)
        return STR_ILLSTRCLA;
    return emit(dst, n, SS_NORMAL, [&](char *out) { memset(out, BLANK, n); });
}

u32 str_free(dsc *dst) {
    if (!dst)
        return STR_MISSINGARG;
    if (dst->dclass != DSC_CLASS_D)
        return STR_ILLSTRCLA;
    if (dst->pointer) {
        // Confirm the exact size first: a free with size 0 would not check it.
        u32 st = vm_check_block(dst->pointer, str_zone(), dst->length);
        if (st == SS_NORMAL)
            st = vm_free(dst->length, dst->pointer, str_zone());
        if (!cond_ok(st))
            return st;
    }
    dsc_init(dst);
    return SS_NORMAL;
}

u32 str_copy(dsc *dst, const dsc *src) {
    text s;
    u32 st;
    if (!read(src, &s, &st))
        return st;
    return emit(dst, s.n, SS_NORMAL, [&](char *out) {
        if (s.n)
            memcpy(out, s.p, s.n);
    });
}

u32 str_copy_bytes(dsc *dst, u16 length, const void *p) {
    if (!p && length)
        return STR_MISSINGARG;
    return emit(dst, length, SS_NORMAL, [&](char *out) {
        if (length)
            memcpy(out, p, length);
    });
}

u32 str_append(dsc *dst, const dsc *src) {
    text d, s;
    u32 st;
    if (!dst)
        return STR_MISSINGARG;
    if (!read(dst, &d, &st) || !read(src, &s, &st))
        return st;
    const u64 total = u64(d.n) + s.n;
    if (total > DSC_MAX_LENGTH)
        return STR_TOOLONG;
    return emit(dst, total, SS_NORMAL, [&](char *out) {
        if (d.n)
            memcpy(out, d.p, d.n);
        if (s.n)
            memcpy(out + d.n, s.p, s.n);
    });
}

u32 str_concat(dsc *dst, ...) {
    va_list ap;
    va_start(ap, dst);
    u64 total = 0;
    u32 st = SS_NORMAL;
    for (;;) {
        const dsc *piece = va_arg(ap, const dsc *);
        if (!piece)
            break;
        text t;
        if (!read(piece, &t, &st)) {
            va_end(ap);
            return st;
        }
        if (total + t.n > DSC_MAX_LENGTH) {
            va_end(ap);
            return STR_TOOLONG;
        }
        total += t.n;
    }
    va_end(ap);
    va_start(ap, dst);
    st = emit(dst, total, SS_NORMAL, [&](char *out) {
        for (;;) {
            const dsc *piece = va_arg(ap, const dsc *);
            if (!piece)
                break;
            text t{nullptr, 0};
            u32 ignored;
            read(piece, &t, &ignored);
            if (t.n)
                memcpy(out, t.p, t.n);
            out += t.n;
        }
    });
    va_end(ap);
    return st;
}

u32 str_left(dsc *dst, const dsc *src, i32 end) {
    text s;
    u32 st;
    if (!read(src, &s, &st))
        return st;
    const u32 ok = end > i64(s.n) ? STR_CLAMPED : SS_NORMAL;
    const u32 n = end < 1 ? 0 : (u32(end) < s.n ? u32(end) : s.n);
    return emit(dst, n, ok, [&](char *out) {
        if (n)
            memcpy(out, s.p, n);
    });
}

i32 str_position(const dsc *src, const dsc *sub, i32 start) {
    text s, t;
    u32 st;
    if (!read(src, &s, &st) || !read(sub, &t, &st))
        return 0;
    if (start < 1)
        start = 1;
    if (t.n == 0)
        return start;
    for (u64 i = u64(start) - 1; i + t.n <= s.n; i++) {
        if (memcmp(s.p + i, t.p, t.n) == 0)
            return static_cast<i32>(i + 1);
    }
    return 0;
}

i32 str_find_in_set(const dsc *src, const dsc *set) {
    return find_set(src, set, true);
}
i32 str_find_not_in_set(const dsc *src, const dsc *set) {
    return find_set(src, set, false);
}

u32 str_upcase(dsc *dst, const dsc *src) {
    text s;
    u32 st;
    if (!read(src, &s, &st))
        return st;
    return emit(dst, s.n, SS_NORMAL, [&](char *out) {
        for (u32 i = 0; i < s.n; i++)
            out[i] = static_cast<char>(str_upcase_byte(static_cast<u8>(s.p[i])));
    });
}

u32 str_trim(dsc *dst, const dsc *src, u16 *length) {
    text s;
    u32 st;
    if (!read(src, &s, &st))
        return st;
    u32 n = s.n;
    while (n > 0 && (s.p[n - 1] == ' ' || s.p[n - 1] == '\t'))
        n--;
    st = emit(dst, n, SS_NORMAL, [&](char *out) {
        if (n)
            memcpy(out, s.p, n);
    });
    if (length && cond_ok(st))
        *length = static_cast<u16>(n);
    return st;
}

int str_compare(const dsc *a, const dsc *b) {
    return compare(a, b, false);
}
int str_compare_blind(const dsc *a, const dsc *b) {
    return compare(a, b, true);
}

int str_differs(const dsc *a, const dsc *b) {
    text x, y;
    u32 st;
    if (!read(a, &x, &st) || !read(b, &y, &st))
        return 1;
    return x.n == y.n && (x.n == 0 || memcmp(x.p, y.p, x.n) == 0) ? 0 : 1;
}

u32 str_element(dsc *dst, i32 n, const dsc *delim, const dsc *src) {
    text d, s;
    u32 st;
    if (!read(delim, &d, &st) || !read(src, &s, &st))
        return st;
    if (d.n != 1)
        return STR_INVDELIM;
    if (n < 0)
        return STR_NOELEM;
    i32 field = 0;
    u32 begin = 0;
    for (u32 i = 0; i <= s.n; i++) {
        if (i < s.n && s.p[i] != d.p[0])
            continue;
        if (field == n) {
            const u32 len = i - begin;
            const char *from = s.p + begin;
            return emit(dst, len, SS_NORMAL, [&](char *out) {
                if (len)
                    memcpy(out, from, len);
            });
        }
        field++;
        begin = i + 1;
    }
    return STR_NOELEM;
}

u32 str_translate(dsc *dst, const dsc *src, const dsc *tran, const dsc *match) {
    text s, t, m;
    u32 st;
    if (!read(src, &s, &st) || !read(tran, &t, &st) || !read(match, &m, &st))
        return st;
    // For each byte value, what it becomes: the first index in `match` wins.
    char map[256];
    bool set[256] = {};
    for (u32 c = 0; c < 256; c++)
        map[c] = static_cast<char>(c);
    for (u32 k = 0; k < m.n; k++) {
        const u8 c = static_cast<u8>(m.p[k]);
        if (set[c])
            continue;
        set[c] = true;
        map[c] = k < t.n ? t.p[k] : static_cast<char>(BLANK);
    }
    return emit(dst, s.n, SS_NORMAL, [&](char *out) {
        for (u32 i = 0; i < s.n; i++)
            out[i] = map[static_cast<u8>(s.p[i])];
    });
}
