// Font texts of a conversion (see fontlist.h).
//
// LibreOffice's notice reads { "fontsmissing": [ "A", "B" ] }; the kept payload is the
// inside of the array, "A", "B". Names are compared by font_name_equal (ASCII case,
// blanks and hyphens do not count), so "Times New Roman" and "TimesNewRoman" are one
// font, and the aliases are read with font_alias_next, as the profile writer reads them.
#include "worker/fontlist.h"

#include <cstring>

#include "common/dsc.h"
#include "common/font.h"
#include "common/types.h"
#include "worker/report.h"

namespace {

// fontlist_payload appends these bytes and fontlist_missing recognises a shortened payload by
// comparing its end with them, so both must use the same mark.
constexpr const char *CUT_MARK = ", ...";
// The length without the terminating zero. It has to change together with the text of CUT_MARK,
// because both memcpy and memcmp rely on it.
constexpr size_t CUT_MARK_LEN = 5;
// Bounds the two per-container arrays in fontlist_names; a container nested deeper ends the walk
// there, and the names found so far are kept.
constexpr int JSON_DEPTH_MAX = 64;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

dsc span(const char *p, size_t n) {
    dsc d;
    dsc_make(&d, p, n);
    return d;
}

bool names_equal(const char *a, size_t an, const char *b, size_t bn) {
    dsc x = span(a, an), y = span(b, bn);
    return font_name_equal(&x, &y);
}

// True when the name is one of the lines.
bool in_lines(const char *lines, size_t len, const char *name, size_t n) {
    size_t i = 0;
    while (i < len) {
        size_t end = i;
        while (end < len && lines[end] != '\n')
            end++;
        // Empty lines are passed over, so an empty name never matches one. The last line needs no
        // newline behind it.
        if (end > i && names_equal(lines + i, end - i, name, n))
            return true;
        i = end + 1;
    }
    return false;
}

// True when an alias maps the name to a font LibreOffice has.
bool alias_known(const char *aliases, size_t alias_len, const char *name, size_t n, const char *lo,
                 size_t lo_len) {
    if (aliases == nullptr || alias_len == 0)
        return false;
    dsc list = span(aliases, alias_len), from, to;
    u32 position = 0, count = 0;
    while (font_alias_next(&list, &position, &count, &from, &to)) {
        // Both halves must hold for the same alias. A matching From whose To is not among the
        // lines does not end the search, so a later alias for the same name can still succeed.
        if (names_equal(reinterpret_cast<const char *>(from.pointer), from.length, name, n) &&
            in_lines(lo, lo_len, reinterpret_cast<const char *>(to.pointer), to.length))
            return true;
    }
    return false;
}

// Minimal JSON walk for fontlist_names: strings are decoded (escapes, \u with
// surrogates) into a small buffer; every other value is skipped structurally.
struct json_walk {
    const char *p;
    // Holds the last string read, whether it was a key or a value. It is larger than
    // FONTLIST_NAME_MAX, and the cut to that limit happens later, at a character boundary.
    char key[FONTLIST_NAME_MAX * 4 + 8];
    size_t key_len;
};

// Appends one code point as UTF-8, for example 0x20AC as the bytes E2 82 AC. A character that does
// not fit is dropped whole, so the buffer never receives part of its encoding.
void put_utf8(json_walk &w, u32 c) {
    char b[4];
    size_t n;
    if (c < 0x80) {
        b[0] = char(c);
        n = 1;
    } else if (c < 0x800) {
        b[0] = char(0xC0 | (c >> 6));
        b[1] = char(0x80 | (c & 63));
        n = 2;
    } else if (c < 0x10000) {
        b[0] = char(0xE0 | (c >> 12));
        b[1] = char(0x80 | ((c >> 6) & 63));
        b[2] = char(0x80 | (c & 63));
        n = 3;
    } else {
        b[0] = char(0xF0 | (c >> 18));
        b[1] = char(0x80 | ((c >> 12) & 63));
        b[2] = char(0x80 | ((c >> 6) & 63));
        b[3] = char(0x80 | (c & 63));
        n = 4;
    }
    if (w.key_len + n <= sizeof w.key) {
        std::memcpy(w.key + w.key_len, b, n);
        w.key_len += n;
    }
}

// Four hex digits as a number, "00e9" giving 233, or -1 at the first other character. The
// terminating zero counts as such a character, so a truncated escape is not read past its end.
int hex4(const char *p) {
    int v = 0;
    for (int i = 0; i < 4; i++) {
        char c = p[i];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// At the opening quote; leaves p after the closing quote. False on a broken string.
bool read_string(json_walk &w) {
    w.key_len = 0;
    w.p++;
    while (*w.p != '"') {
        char c = *w.p;
        if (c == 0)
            return false;
        if (c != '\\') {
            // Bytes beyond the buffer are dropped, but the walk goes on to the closing quote, so
            // an overlong string does not upset the structure that follows it.
            if (w.key_len < sizeof w.key)
                w.key[w.key_len++] = c;
            w.p++;
            continue;
        }
        // If the text ends right after the backslash, e is zero and the default case returns false
        // before p, now behind the terminator, is read again.
        char e = w.p[1];
        w.p += 2;
        switch (e) {
        case '"':
        case '\\':
        case '/':
            put_utf8(w, u32(e));
            break;
        case 'b':
            put_utf8(w, 8);
            break;
        case 'f':
            put_utf8(w, 12);
            break;
        case 'n':
            put_utf8(w, 10);
            break;
        case 'r':
            put_utf8(w, 13);
            break;
        case 't':
            put_utf8(w, 9);
            break;
        case 'u': {
            int v = hex4(w.p);
            if (v < 0)
                return false;
            w.p += 4;
            u32 c32 = u32(v);
            if (v >= 0xD800 && v < 0xDC00 && w.p[0] == '\\' && w.p[1] == 'u') {
                int lo = hex4(w.p + 2);
                if (lo >= 0xDC00 && lo < 0xE000) {
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600. Without a valid low half p stays where it is, and the next escape
                    // is decoded on its own.
                    c32 = 0x10000 + ((u32(v) - 0xD800) << 10) + (u32(lo) - 0xDC00);
                    w.p += 6;
                }
            }
            put_utf8(w, c32);
            break;
        }
        default:
            return false;
        }
    }
    w.p++;
    return true;
}

} // namespace

// Takes what lies between the first '[' and the last ']'; if there is no such pair, the whole
// notice is kept. The text in out gets no terminating zero, so callers must use the returned
// length.
size_t fontlist_payload(const char *notice, size_t len, char *out, size_t cap) {
    const char *begin = notice, *end = notice + len;
    const char *open = static_cast<const char *>(std::memchr(notice, '[', len));
    if (open != nullptr) {
        const char *close = end;
        while (close > open && close[-1] != ']')
            close--;
        if (close > open + 1 || (close > open && close[-1] == ']')) {
            begin = open + 1;
            end = close > open + 1 ? close - 1 : open + 1;
        }
    }
    while (begin < end && is_blank(*begin))
        begin++;
    while (end > begin && is_blank(end[-1]))
        end--;
    size_t n = size_t(end - begin);
    // The room for a cut payload is demanded even when this one is short; with less, nothing is
    // written and 0 is returned.
    if (cap < FONTLIST_PAYLOAD_MAX + CUT_MARK_LEN + 1)
        return 0;
    if (n <= FONTLIST_PAYLOAD_MAX) {
        std::memcpy(out, begin, n);
        return n;
    }
    // Cut behind the last entry that ends within the limit, else at a character boundary.
    size_t cut = 0;
    // The last match wins, and cut lands behind the quote, leaving out the comma. A quote at 990
    // with its comma at 991 gives cut = 991 and, with the mark, 996 bytes.
    for (size_t i = 0; i + 1 < FONTLIST_PAYLOAD_MAX; i++)
        if (begin[i] == '"' && begin[i + 1] == ',')
            cut = i + 1;
    if (cut == 0)
        cut = report_utf8_cut(begin, n, FONTLIST_PAYLOAD_MAX);
    std::memcpy(out, begin, cut);
    std::memcpy(out + cut, CUT_MARK, CUT_MARK_LEN);
    return cut + CUT_MARK_LEN;
}

// Walks the zero-terminated text once, without checking that it is valid JSON. In
// {"a":{"B":["8"]}} the key a is at depth 1, B at depth 2 is written, and "8" is an array element
// and is ignored.
size_t fontlist_names(const char *json, char *out, size_t cap) {
    json_walk w;
    w.p = json;
    // Per open container: object or array, and for objects whether a key comes next.
    bool object[JSON_DEPTH_MAX];
    bool want_key[JSON_DEPTH_MAX];
    int depth = 0;
    size_t len = 0;
    while (*w.p != 0) {
        char c = *w.p;
        if (c == '{' || c == '[') {
            if (depth == JSON_DEPTH_MAX)
                break;
            object[depth] = c == '{';
            want_key[depth] = c == '{';
            depth++;
            w.p++;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                break;
            depth--;
            w.p++;
        } else if (c == ',') {
            // Only in an object does a comma announce another key; in an array the next string is
            // still a value.
            if (depth > 0 && object[depth - 1])
                want_key[depth - 1] = true;
            w.p++;
        } else if (c == ':') {
            if (depth > 0)
                want_key[depth - 1] = false;
            w.p++;
        } else if (c == '"') {
            bool is_key = depth > 0 && object[depth - 1] && want_key[depth - 1];
            if (!read_string(w))
                break;
            if (is_key && depth == 2) {
                size_t n = report_utf8_cut(w.key, w.key_len, FONTLIST_NAME_MAX);
                if (n > 0) {
                    // Ends the whole walk, not just this name, so out holds complete lines only.
                    if (len + n + 1 > cap)
                        break;
                    std::memcpy(out + len, w.key, n);
                    out[len + n] = '\n';
                    len += n + 1;
                }
            }
        } else {
            w.p++;
        }
    }
    return len;
}

size_t fontlist_missing(const char *payload, size_t len, const char *lo_names, size_t lo_len,
                        const char *aliases, size_t alias_len, char *out, size_t cap) {
    bool cut = false;
    // The mark is taken off first so that the test for a closing quote below sees the end of the
    // last name.
    if (len >= CUT_MARK_LEN &&
        std::memcmp(payload + len - CUT_MARK_LEN, CUT_MARK, CUT_MARK_LEN) == 0) {
        len -= CUT_MARK_LEN;
        cut = true;
    }
    size_t n = 0;
    auto put = [&](const char *s, size_t k) {
        if (n + k > cap)
            return false;
        std::memcpy(out + n, s, k);
        n += k;
        return true;
    };
    if (len < 2 || payload[0] != '"' || payload[len - 1] != '"') {
        put(payload, len);
        if (cut)
            put(CUT_MARK, CUT_MARK_LEN);
        return n;
    }
    // The names listed so far, to skip a repeated one: offsets into out.
    const char *inner = payload + 1;
    // Without the outer quotes, names are separated by exactly quote, comma, blank, quote. For
    // "A", "B" the inner length is 6: A ends at 1, and B starts at 1 + 4 = 5.
    size_t inner_len = len - 2, i = 0;
    bool any = false;
    while (i <= inner_len) {
        size_t end = i;
        while (end < inner_len &&
               !(end + 4 <= inner_len && std::memcmp(inner + end, "\", \"", 4) == 0))
            end++;
        const char *name = inner + i;
        size_t name_len = end - i;
        const char *semi = static_cast<const char *>(std::memchr(name, ';', name_len));
        // Only the part before the first semicolon is compared and listed.
        if (semi != nullptr)
            name_len = size_t(semi - name);
        bool skip = name_len == 0;
        if (!skip && lo_names != nullptr) {
            skip = in_lines(lo_names, lo_len, name, name_len) ||
                   alias_known(aliases, alias_len, name, name_len, lo_names, lo_len);
        }
        if (!skip) {
            // Already listed? The listed names stand in out as "a", "b".
            size_t j = 0;
            // j stands on an opening quote each time. With "A", "B" in out, the first name ends at
            // k = 2 and j moves to 5, the quote that opens B.
            while (!skip && j < n) {
                size_t k = j + 1;
                while (k < n && out[k] != '"')
                    k++;
                skip = names_equal(out + j + 1, k - j - 1, name, name_len);
                j = k + 3; // past the quote, the comma and the blank
            }
        }
        if (!skip) {
            bool ok = (!any || put(", ", 2)) && put("\"", 1) && put(name, name_len) && put("\"", 1);
            if (!ok)
                break;
            any = true;
        }
        if (end >= inner_len)
            break;
        i = end + 4;
    }
    // The mark is carried over so the reader sees that the list was incomplete; if every name was
    // skipped, "..." stands alone without the leading comma.
    if (cut) {
        if (any)
            put(CUT_MARK, CUT_MARK_LEN);
        else
            put("...", 3);
    }
    return n;
}
