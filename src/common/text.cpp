// Text encodings: Base64, HTML text, percent-encoding and query parameters, UTF-8 checks and
// clipping, script/JSON string literals, canonical dotted quads and client address lists.
//
// Every encoder here knows the exact length of what it adds before it writes a byte, so
// it builds the whole result in one exact-size string and stores it once (`assemble`),
// instead of growing the destination piece by piece; limits such as 65535 bytes are thus
// checked before anything is written, and a failure leaves `out` as it was. The escapers
// that stream into a buffer (buf_add_html) gather their output in a 96-byte stack block.
#include "common/text.h"

#include "common/cond.h"
#include "common/str.h"

#include <cstring>

namespace {

const char b64_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char b64_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char hex_upper[] = "0123456789ABCDEF";

// Builds a result of `length` bytes with fill(char *) and stores it into out; with
// `append` the result follows out's present bytes.
template <typename F> u32 assemble(dsc *out, bool append, u64 length, F fill) {
    u32 have = 0;
    char *old = nullptr;
    if (append) {
        u32 st = str_analyze(out, &have, &old);
        if (!cond_ok(st))
            return st;
    }
    if (u64(have) + length > DSC_MAX_LENGTH)
        return STR_TOOLONG;
    dsc work;
    dsc_init(&work);
    u32 st = str_get(static_cast<u16>(have + length), &work);
    if (!cond_ok(st))
        return st;
    if (have)
        memcpy(work.pointer, old, have);
    fill(work.pointer + have);
    if (out->dclass == DSC_CLASS_D) {
        // A dynamic destination takes the work block itself: it has exactly the result's
        // size, and the old block is released only now that the result is complete.
        st = str_free(out);
        if (cond_ok(st)) {
            *out = work;
            return SS_NORMAL;
        }
        str_free(&work);
        return st;
    }
    st = str_copy(out, &work);
    str_free(&work);
    return st;
}

bool pct_unreserved(u8 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Decodes percent escapes of in (and "+" as a blank with `form`); the decoded length, or
// -1 when an escape is malformed or decodes to 0. With `out` null it only measures.
i64 pct_decode_into(const char *p, u32 n, bool form, char *out) {
    u64 w = 0;
    for (u32 i = 0; i < n; i++) {
        u8 c = static_cast<u8>(p[i]);
        if (c == '%') {
            if (u64(i) + 2 >= n)
                return -1;
            int hi = text_hex_value(static_cast<u8>(p[i + 1]));
            int lo = text_hex_value(static_cast<u8>(p[i + 2]));
            if (hi < 0 || lo < 0)
                return -1;
            c = static_cast<u8>(hi * 16 + lo);
            if (c == 0)
                return -1;
            i += 2;
        } else if (c == '+' && form) {
            c = ' ';
        }
        if (out)
            out[w] = static_cast<char>(c);
        w++;
    }
    return static_cast<i64>(w);
}

// The length of the UTF-8 sequence at p[0..n) that passes the decoding rules, 0 when the
// lead byte or the sequence is rejected. ASCII bytes are sequences of 1.
u32 utf8_sequence(const u8 *p, u64 n) {
    const u8 c = p[0];
    if (c < 0x80)
        return 1;
    u32 len;
    u32 value;
    u32 minimum;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        value = c & 0x1F;
        minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        value = c & 0x0F;
        minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        value = c & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (u32 k = 1; k < len; k++) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (p[k] & 0x3F);
    }
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return 0;
    return len;
}

bool utf8_valid(const u8 *p, u64 n) {
    u64 i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        u32 len = utf8_sequence(p + i, n - i);
        if (!len)
            return false;
        i += len;
    }
    return true;
}

// Writes the safe form of n bytes (control bytes, bad sequences, C1 controls and the line
// and paragraph separators as "?"); the output has the same length.
void make_safe(const u8 *p, u64 n, char *out) {
    u64 i = 0;
    while (i < n) {
        const u8 c = p[i];
        if (c < 0x80) {
            out[i] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
            i++;
            continue;
        }
        u32 len = utf8_sequence(p + i, n - i);
        if (!len) {
            out[i] = '?';
            i++;
            continue;
        }
        const bool c1 = len == 2 && c == 0xC2 && p[i + 1] <= 0x9F;
        const bool separator =
            len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
        for (u32 k = 0; k < len; k++)
            out[i + k] = (c1 || separator) ? '?' : static_cast<char>(p[i + k]);
        i += len;
    }
}

// How many bytes of in text_clip keeps (before any "...").
u64 clip_keep(const u8 *p, u64 n, u64 max, bool *cut) {
    *cut = n > max;
    if (!*cut)
        return n;
    u64 at = max;
    for (int back = 0; back < 3 && at > 0 && (p[at] & 0xC0) == 0x80; back++)
        at--;
    return at;
}

bool is_digit(u8 c) {
    return c >= '0' && c <= '9';
}
bool is_hex(u8 c) {
    return text_hex_value(c) >= 0;
}

bool ipv4_canonical(const char *p, u32 n) {
    u32 parts = 0;
    u32 i = 0;
    while (true) {
        u32 start = i;
        u32 value = 0;
        while (i < n && is_digit(static_cast<u8>(p[i])) && i - start < 4) {
            value = value * 10 + static_cast<u32>(p[i] - '0');
            i++;
        }
        const u32 digits = i - start;
        if (digits < 1 || digits > 3 || value > 255 || (digits > 1 && p[start] == '0'))
            return false;
        parts++;
        if (i == n)
            return parts == 4;
        if (p[i] != '.' || parts == 4)
            return false;
        i++;
    }
}

// Whether p[0..n) is an IPv6 address of the form text_address_list accepts.
bool ipv6_address(const char *p, u32 n) {
    if (n < 2 || n > 45)
        return false;
    u32 groups = 0;
    bool compressed = false;
    u32 i = 0;
    if (p[0] == ':') {
        if (p[1] != ':')
            return false;
        compressed = true;
        i = 2;
        if (i == n)
            return true;
    }
    while (i < n) {
        u32 start = i;
        while (i < n && is_hex(static_cast<u8>(p[i])) && i - start < 5)
            i++;
        if (i < n && p[i] == '.') {
            // A dotted quad in place of the last two groups.
            if (!ipv4_canonical(p + start, n - start))
                return false;
            groups += 2;
            i = n;
            break;
        }
        const u32 digits = i - start;
        if (digits < 1 || digits > 4)
            return false;
        groups++;
        if (i == n)
            break;
        if (p[i] != ':')
            return false;
        i++;
        if (i < n && p[i] == ':') {
            if (compressed)
                return false;
            compressed = true;
            i++;
            if (i == n)
                break;
        } else if (i == n) {
            return false; // a single trailing colon
        }
    }
    if (groups > 8)
        return false;
    return compressed || groups == 8;
}

bool port_digits(const char *p, u32 n) {
    if (n < 1 || n > 5)
        return false;
    for (u32 i = 0; i < n; i++) {
        if (!is_digit(static_cast<u8>(p[i])))
            return false;
    }
    return true;
}

// Reduces one trimmed entry of a forwarding header to its address; false when invalid.
bool address_entry(const char *p, u32 n, const char **a, u32 *an) {
    if (n == 0)
        return false;
    if (p[0] == '[') {
        u32 close = 1;
        while (close < n && p[close] != ']')
            close++;
        if (close == n || !ipv6_address(p + 1, close - 1))
            return false;
        if (close + 1 != n && (p[close + 1] != ':' || !port_digits(p + close + 2, n - close - 2)))
            return false;
        *a = p + 1;
        *an = close - 1;
        return true;
    }
    if (ipv4_canonical(p, n) || ipv6_address(p, n)) {
        *a = p;
        *an = n;
        return true;
    }
    u32 colon = n;
    while (colon > 0 && p[colon - 1] != ':')
        colon--;
    if (colon > 1 && ipv4_canonical(p, colon - 1) && port_digits(p + colon, n - colon)) {
        *a = p;
        *an = colon - 1;
        return true;
    }
    return false;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

const char *text_html_entity(u8 c, u32 *length) {
    switch (c) {
    case '&':
        *length = 5;
        return "&amp;";
    case '<':
        *length = 4;
        return "&lt;";
    case '>':
        *length = 4;
        return "&gt;";
    case '"':
        *length = 6;
        return "&quot;";
    case '\'':
        *length = 5;
        return "&#39;";
    default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            *length = 1;
            return "?";
        }
        *length = 1;
        return nullptr;
    }
}

namespace {

// The escaped length of every byte value, fixed at compile time (no start-up order to
// depend on); it must agree with text_html_entity, which the tests check.
constexpr u8 html_length_of(u32 c) {
    switch (c) {
    case '&':
    case '\'':
        return 5;
    case '<':
    case '>':
        return 4;
    case '"':
        return 6;
    default:
        return 1;
    }
}
struct html_lengths {
    u8 len[256];
    char single[256]; // what a byte of length 1 becomes: itself, or "?" for a control
};
constexpr html_lengths make_html_lengths() {
    html_lengths t{};
    for (u32 c = 0; c < 256; c++) {
        t.len[c] = html_length_of(c);
        const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
        t.single[c] = control ? '?' : static_cast<char>(c);
    }
    return t;
}
constexpr html_lengths html_len = make_html_lengths();

} // namespace

u64 text_html_length(const char *p, u64 n) {
    u64 total = 0;
    for (u64 i = 0; i < n; i++)
        total += html_len.len[static_cast<u8>(p[i])];
    return total;
}

u32 text_base64(dsc *out, const dsc *bytes, bool url) {
    DSC_CHECK(out);
    DSC_CHECK(bytes);
    const char *alphabet = url ? b64_url : b64_std;
    const u64 n = bytes->length;
    const u64 length = url ? (n / 3) * 4 + (n % 3 ? n % 3 + 1 : 0) : ((n + 2) / 3) * 4;
    const u8 *in = reinterpret_cast<const u8 *>(bytes->pointer);
    return assemble(out, true, length, [&](char *w) {
        u64 i = 0;
        for (; i + 3 <= n; i += 3) {
            const u32 v = (u32(in[i]) << 16) | (u32(in[i + 1]) << 8) | in[i + 2];
            *w++ = alphabet[v >> 18];
            *w++ = alphabet[(v >> 12) & 63];
            *w++ = alphabet[(v >> 6) & 63];
            *w++ = alphabet[v & 63];
        }
        if (n - i == 1) {
            const u32 v = u32(in[i]) << 16;
            *w++ = alphabet[v >> 18];
            *w++ = alphabet[(v >> 12) & 63];
            if (!url) {
                *w++ = '=';
                *w++ = '=';
            }
        } else if (n - i == 2) {
            const u32 v = (u32(in[i]) << 16) | (u32(in[i + 1]) << 8);
            *w++ = alphabet[v >> 18];
            *w++ = alphabet[(v >> 12) & 63];
            *w++ = alphabet[(v >> 6) & 63];
            if (!url)
                *w++ = '=';
        }
    });
}

u32 text_html(dsc *out, const dsc *in) {
    DSC_CHECK(out);
    DSC_CHECK(in);
    const u64 length = text_html_length(in->pointer, in->length);
    return assemble(out, true, length, [&](char *w) {
        const u8 *p = reinterpret_cast<const u8 *>(in->pointer);
        for (u32 i = 0; i < in->length; i++) {
            const u8 c = p[i];
            const u32 n = html_len.len[c];
            if (n == 1) {
                *w++ = html_len.single[c];
                continue;
            }
            u32 ignored;
            const char *rep = text_html_entity(c, &ignored);
            for (u32 k = 0; k < n; k++)
                w[k] = rep[k];
            w += n;
        }
    });
}

u32 text_pct_encode(dsc *out, const dsc *in) {
    DSC_CHECK(out);
    DSC_CHECK(in);
    u64 length = 0;
    for (u32 i = 0; i < in->length; i++)
        length += pct_unreserved(static_cast<u8>(in->pointer[i])) ? 1 : 3;
    return assemble(out, true, length, [&](char *w) {
        for (u32 i = 0; i < in->length; i++) {
            const u8 c = static_cast<u8>(in->pointer[i]);
            if (pct_unreserved(c)) {
                *w++ = static_cast<char>(c);
            } else {
                *w++ = '%';
                *w++ = hex_upper[c >> 4];
                *w++ = hex_upper[c & 15];
            }
        }
    });
}

u32 text_pct_decode(dsc *out, const dsc *in, bool form) {
    DSC_CHECK(out);
    DSC_CHECK(in);
    const i64 length = pct_decode_into(in->pointer, in->length, form, nullptr);
    if (length < 0)
        return SS_BADPARAM;
    return assemble(out, false, static_cast<u64>(length),
                    [&](char *w) { pct_decode_into(in->pointer, in->length, form, w); });
}

int text_query_param(const dsc *qs, const dsc *name, dsc *val, bool form) {
    DSC_CHECK(qs);
    DSC_CHECK(name);
    DSC_CHECK(val);
    const char *p = qs->pointer;
    const u32 n = qs->length;
    dsc found;
    dsc_init(&found);
    dsc next;
    dsc_init(&next);
    bool matched = false;
    int result = 0;
    u32 i = 0;
    while (i <= n && result == 0) {
        u32 end = i;
        while (end < n && p[end] != '&')
            end++;
        if (end > i) {
            u32 eq = i;
            while (eq < end && p[eq] != '=')
                eq++;
            const dsc piece_name = dsc_static(p + i, static_cast<u16>(eq - i));
            if (piece_name.length == name->length && str_compare_blind(&piece_name, name) == 0) {
                const u32 vstart = eq < end ? eq + 1 : end;
                const dsc raw = dsc_static(p + vstart, static_cast<u16>(end - vstart));
                dsc *target = matched ? &next : &found;
                if (!cond_ok(text_pct_decode(target, &raw, form)))
                    result = -1;
                else if (matched && str_differs(&found, &next))
                    result = -1;
                matched = true;
            }
        }
        i = end + 1;
    }
    if (result == 0 && matched)
        result = cond_ok(str_copy(val, &found)) ? 1 : -1;
    // The value may be a secret (an access token arrives as a form value): the copies
    // made here are zeroed before their blocks go back to the zone.
    dsc_wipe(&found);
    dsc_wipe(&next);
    str_free(&found);
    str_free(&next);
    return result;
}

u32 text_clip(dsc *out, const dsc *in, u64 max) {
    DSC_CHECK(out);
    DSC_CHECK(in);
    const u8 *p = reinterpret_cast<const u8 *>(in->pointer);
    bool cut = false;
    const u64 keep = clip_keep(p, in->length, max, &cut);
    return assemble(out, false, keep + (cut ? 3 : 0), [&](char *w) {
        make_safe(p, keep, w);
        if (cut)
            memcpy(w + keep, "...", 3);
    });
}

u32 text_js(dsc *out, const dsc *in, u64 max) {
    DSC_CHECK(out);
    DSC_CHECK(in);
    dsc clipped;
    dsc_init(&clipped);
    u32 st = text_clip(&clipped, in, max);
    if (!cond_ok(st))
        return st;
    u64 length = clipped.length;
    for (u32 i = 0; i < clipped.length; i++) {
        if (clipped.pointer[i] == '\\' || clipped.pointer[i] == '"')
            length++;
    }
    st = assemble(out, true, length, [&](char *w) {
        for (u32 i = 0; i < clipped.length; i++) {
            const char c = clipped.pointer[i];
            if (c == '\\' || c == '"')
                *w++ = '\\';
            *w++ = c;
        }
    });
    str_free(&clipped);
    return st;
}

bool text_utf8_valid(const dsc *s) {
    DSC_CHECK(s);
    return utf8_valid(reinterpret_cast<const u8 *>(s->pointer), s->length);
}

bool text_utf8_valid64(const dsc64 *s) {
    DSC64_CHECK(s);
    return utf8_valid(reinterpret_cast<const u8 *>(s->pointer), s->length);
}

bool text_ipv4(const dsc *a) {
    DSC_CHECK(a);
    return ipv4_canonical(a->pointer, a->length);
}

bool text_address_list(dsc *out, const dsc *header) {
    DSC_CHECK(out);
    DSC_CHECK(header);
    const u32 n = header->length;
    if (n < 1 || n > TEXT_ADDRESS_HEADER_MAX)
        return false;
    const char *p = header->pointer;
    // At most 257 entries fit in 512 bytes; keep where each reduced address lies.
    struct entry {
        const char *p;
        u32 n;
    };
    entry entries[TEXT_ADDRESS_HEADER_MAX / 2 + 1];
    u32 count = 0;
    u32 i = 0;
    while (i <= n) {
        u32 end = i;
        while (end < n && p[end] != ',')
            end++;
        u32 a = i, b = end;
        while (a < b && blank(p[a]))
            a++;
        while (b > a && blank(p[b - 1]))
            b--;
        entry e;
        if (!address_entry(p + a, b - a, &e.p, &e.n))
            return false;
        entries[count++] = e;
        i = end + 1;
    }
    const u32 first = count > TEXT_ADDRESS_KEEP ? count - TEXT_ADDRESS_KEEP : 0;
    u64 length = first ? 5 : 0;
    for (u32 k = first; k < count; k++)
        length += entries[k].n + (k > first ? 2 : 0);
    u32 st = assemble(out, false, length, [&](char *w) {
        if (first) {
            memcpy(w, "..., ", 5);
            w += 5;
        }
        for (u32 k = first; k < count; k++) {
            if (k > first) {
                memcpy(w, ", ", 2);
                w += 2;
            }
            for (u32 j = 0; j < entries[k].n; j++) {
                char c = entries[k].p[j];
                *w++ = (c >= 'A' && c <= 'F') ? static_cast<char>(c + 32) : c;
            }
        }
    });
    return cond_ok(st);
}

bool text_ascii_ieq(const char *a, u64 an, const char *b, u64 bn) {
    if (an != bn)
        return false;
    for (u64 i = 0; i < an; i++) {
        u8 x = static_cast<u8>(a[i]), y = static_cast<u8>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<u8>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<u8>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

int text_hex_value(u8 c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
