// Font names, aliases and font-file recognition (see font.h).
//
// The comparison of names is deliberately loose: documents write "Times New Roman",
// LibreOffice may report "TimesNewRoman", and administrators type "times new roman" into
// FontAliases. Only ASCII letters are folded; other bytes compare as they are.
#include "common/font.h"

#include "common/text.h"

namespace {

bool ignorable(u8 c) {
    return c == ' ' || c == '-';
}

// Adding 32 turns 'A' (65) into 'a' (97); bytes of multi-byte UTF-8 characters lie outside the
// range and stay whole.
u8 fold(u8 c) {
    return (c >= 'A' && c <= 'Z') ? u8(c + 32) : c;
}

bool blank(u8 c) {
    return c == ' ' || c == '\t';
}

// A usable alias name: 1..100 bytes of valid UTF-8 without control bytes or DEL.
bool usable_name(const u8 *p, u32 n) {
    // The length limit also comes before the cast to u16 below, so the cast cannot cut a long name
    // short.
    if (n == 0 || n > FONT_ALIAS_NAME_MAX)
        return false;
    for (u32 i = 0; i < n; i++) {
        if (p[i] < 0x20 || p[i] == 0x7F)
            return false;
    }
    dsc d = dsc_static(reinterpret_cast<const char *>(p), static_cast<u16>(n));
    return text_utf8_valid(&d);
}

// Both parameters are references: the caller's slice shrinks and no byte is written. An all-blank
// slice ends with n at 0, which usable_name refuses.
void trim(const u8 *&p, u32 &n) {
    while (n > 0 && blank(p[0])) {
        p++;
        n--;
    }
    while (n > 0 && blank(p[n - 1]))
        n--;
}

} // namespace

bool font_name_equal(const dsc *a, const dsc *b) {
    DSC_CHECK(a);
    DSC_CHECK(b);
    const u8 *x = reinterpret_cast<const u8 *>(a->pointer);
    const u8 *y = reinterpret_cast<const u8 *>(b->pointer);
    u32 i = 0, j = 0, compared = 0;
    for (;;) {
        while (i < a->length && ignorable(x[i]))
            i++;
        while (j < b->length && ignorable(y[j]))
            j++;
        // Both sides have skipped their spaces and hyphens by now, so trailing ones never make two
        // names differ.
        if (i == a->length || j == b->length)
            break;
        if (fold(x[i]) != fold(y[j]))
            return false;
        i++;
        j++;
        compared++;
    }
    // "Arial" against "Arial Black" stops with j at the 'B' and fails. The compared count keeps
    // two names without a real character, such as "" and "-", from being equal.
    return i == a->length && j == b->length && compared > 0;
}

// The caller keeps position and count between calls, both starting at 0; from and to are set only
// when the result is true.
bool font_alias_next(const dsc *list, u32 *position, u32 *count, dsc *from, dsc *to) {
    DSC_CHECK(list);
    const u8 *p = reinterpret_cast<const u8 *>(list->pointer);
    u32 n = list->length;
    while (*count < FONT_ALIASES_MAX && *position < n) {
        // *position moves past the entry before it is judged, so a skipped entry is not read
        // again. In "a=b;c=d" the first entry is 0 to 3 and the position becomes 4.
        u32 start = *position, end = start;
        while (end < n && p[end] != ';')
            end++;
        *position = end < n ? end + 1 : n;
        // The first '=' splits the entry; a later one stays in the second name.
        u32 eq = start;
        while (eq < end && p[eq] != '=')
            eq++;
        if (eq == end)
            continue;
        const u8 *f = p + start, *t = p + eq + 1;
        u32 fn = eq - start, tn = end - eq - 1;
        trim(f, fn);
        trim(t, tn);
        if (!usable_name(f, fn) || !usable_name(t, tn))
            continue;
        dsc_make(from, f, fn);
        dsc_make(to, t, tn);
        (*count)++;
        return true;
    }
    return false;
}

// The length test must come first, and FONT_MAGIC_MIN must stay at least 4, because four bytes are
// read below.
bool font_file_magic(const u8 *b, u32 n) {
    if (n < FONT_MAGIC_MIN)
        return false;
    auto is = [&](const char *m) {
        return b[0] == u8(m[0]) && b[1] == u8(m[1]) && b[2] == u8(m[2]) && b[3] == u8(m[3]);
    };
    return (b[0] == 0 && b[1] == 1 && b[2] == 0 && b[3] == 0) || is("OTTO") || is("ttcf") ||
           is("true") || is("typ1");
}

bool font_named_like(const dsc *name) {
    DSC_CHECK(name);
    // Five bytes are the extension plus one character before it: ".ttf" is refused, "a.ttf"
    // passes.
    if (name->length < 5)
        return false;
    const char *e = name->pointer + name->length - 4;
    if (e[0] != '.')
        return false;
    char x = char(fold(u8(e[1]))), y = char(fold(u8(e[2]))), z = char(fold(u8(e[3])));
    return (x == 't' && y == 't' && z == 'f') || (x == 'o' && y == 't' && z == 'f') ||
           (x == 't' && y == 't' && z == 'c');
}
