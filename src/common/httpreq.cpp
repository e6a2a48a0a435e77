// The HTTP/1.x request parser (see httpreq.h). The head is checked strictly, in one pass:
// a request line of token, target and "HTTP/1.0" or "HTTP/1.1"; header lines of a token,
// a colon and a value without control bytes (a folded line is malformed); and of the
// headers only those that frame the request are read: Content-Length (digits, repeated
// only with the same value), Transfer-Encoding (only "chunked", never together with a
// length, which is how requests are smuggled), Connection, Expect and one Host, required
// in HTTP/1.1. The rest are found again by the request threads when a handler asks.
//
// The chunked decoder is a byte-at-a-time state machine, so a size line, a chunk's end
// or a trailer may be cut anywhere by a read; chunk extensions and trailers are read and
// ignored.
#include "common/httpreq.h"

#include <cstring>

#include "common/app.h"
#include "common/text.h"

namespace {

bool ieq(const char *a, u32 an, const char *b) {
    return text_ascii_ieq(a, an, b, std::strlen(b));
}

} // namespace

u32 httpreq_head_end(const char *p, u32 n) {
    for (u32 i = 0; i + 1 < n; i++) {
        if (p[i] != '\n')
            continue;
        if (p[i + 1] == '\n')
            return i + 2;
        if (p[i + 1] == '\r' && i + 2 < n && p[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

namespace {

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool list_has(const char *v, u32 n, const char *token) {
    // A comma-separated header value holds the token (any case).
    u32 i = 0;
    while (i < n) {
        while (i < n && (v[i] == ' ' || v[i] == '\t' || v[i] == ','))
            i++;
        u32 s = i;
        while (i < n && v[i] != ',')
            i++;
        u32 e = i;
        while (e > s && (v[e - 1] == ' ' || v[e - 1] == '\t'))
            e--;
        if (ieq(v + s, e - s, token))
            return true;
    }
    return false;
}

} // namespace

bool httpreq_parse_head(const char *p, u32 n, httpreq_head *h) {
    std::memset(h, 0, sizeof *h);
    u32 i = 0;
    // Request line: method SP target SP HTTP/1.x
    u32 ms = i;
    while (i < n && is_tchar(p[i]))
        i++;
    u32 mn = i - ms;
    if (mn == 0 || i >= n || p[i] != ' ')
        return false;
    if (mn == 3 && std::memcmp(p + ms, "GET", 3) == 0)
        h->method = APP_METHOD_GET;
    else if (mn == 4 && std::memcmp(p + ms, "HEAD", 4) == 0)
        h->method = APP_METHOD_HEAD;
    else if (mn == 4 && std::memcmp(p + ms, "POST", 4) == 0)
        h->method = APP_METHOD_POST;
    else
        h->method = APP_METHOD_OTHER;
    i++;
    u32 ts = i;
    while (i < n && p[i] != ' ' && p[i] != '\r' && p[i] != '\n') {
        unsigned char c = (unsigned char)p[i];
        if (c < 0x21 || c == 0x7F)
            return false;
        i++;
    }
    h->target = {ts, i - ts};
    if (h->target.n == 0 || i + 9 > n || p[i] != ' ' || std::memcmp(p + i + 1, "HTTP/1.", 7) != 0)
        return false;
    char minor = p[i + 8];
    if (minor != '0' && minor != '1')
        return false;
    h->version_minor = (u32)(minor - '0');
    i += 9;
    if (i < n && p[i] == '\r')
        i++;
    if (i >= n || p[i] != '\n')
        return false;
    i++;
    bool keep_alive = false, close = false, te = false;
    // Header lines up to the empty line.
    for (;;) {
        if (i >= n)
            return false;
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') {
            i += 2;
            break;
        }
        if (p[i] == '\n') {
            i++;
            break;
        }
        u32 ns = i;
        while (i < n && is_tchar(p[i]))
            i++;
        u32 nn = i - ns;
        if (nn == 0 || i >= n || p[i] != ':')
            return false; // also folded lines
        i++;
        u32 vs = i;
        while (i < n && p[i] != '\n') {
            unsigned char c = (unsigned char)p[i];
            if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F)
                return false;
            if (c == '\r' && (i + 1 >= n || p[i + 1] != '\n'))
                return false;
            i++;
        }
        if (i >= n)
            return false;
        u32 ve = i;
        i++;
        if (ve > vs && p[ve - 1] == '\r')
            ve--;
        while (vs < ve && (p[vs] == ' ' || p[vs] == '\t'))
            vs++;
        while (ve > vs && (p[ve - 1] == ' ' || p[ve - 1] == '\t'))
            ve--;
        const char *name = p + ns, *v = p + vs;
        u32 vn = ve - vs;
        if (ieq(name, nn, "content-length")) {
            u64 len = 0;
            if (vn == 0 || vn > 18)
                return false;
            for (u32 k = 0; k < vn; k++) {
                if (v[k] < '0' || v[k] > '9')
                    return false;
                len = len * 10 + (u64)(v[k] - '0');
            }
            if (h->has_length && h->content_length != len)
                return false;
            h->has_length = true;
            h->content_length = len;
        } else if (ieq(name, nn, "transfer-encoding")) {
            // Only "chunked" is understood, and it must come last.
            if (te || !ieq(v, vn, "chunked"))
                return false;
            te = true;
        } else if (ieq(name, nn, "connection")) {
            if (list_has(v, vn, "close"))
                close = true;
            if (list_has(v, vn, "keep-alive"))
                keep_alive = true;
        } else if (ieq(name, nn, "expect")) {
            if (ieq(v, vn, "100-continue"))
                h->expect_continue = true;
        } else if (ieq(name, nn, "host")) {
            if (h->has_host)
                return false;
            h->has_host = true;
            h->host = {vs, vn};
        }
    }
    if (i != n)
        return false;
    if (te && h->has_length)
        return false; // a smuggling attempt or a broken client
    h->chunked = te;
    if (h->version_minor == 1 && !h->has_host)
        return false;
    h->close = close || (h->version_minor == 0 && !keep_alive);
    return true;
}

namespace {
enum chunk_state : u32 {
    CH_SIZE,
    CH_EXT,
    CH_SIZE_LF,
    CH_DATA,
    CH_DATA_CR,
    CH_DATA_LF,
    CH_TRAILER,
    CH_TRAILER_LF,
    CH_DONE
};
} // namespace

u32 httpreq_chunk_feed(httpreq_chunks *c, const char *p, u32 n, char *out, u32 out_cap,
                       u32 *out_len, u64 *dropped, bool *done, bool *bad) {
    *done = false;
    *bad = false;
    u32 i = 0;
    while (i < n) {
        char ch = p[i];
        switch (c->state) {
        case CH_SIZE: {
            int v = text_hex_value(static_cast<u8>(ch));
            if (v >= 0) {
                if (c->digits >= 15) {
                    *bad = true;
                    return i;
                }
                c->left = c->left * 16 + (u64)v;
                c->digits++;
                i++;
            } else if (c->digits == 0) {
                *bad = true;
                return i;
            } else if (ch == ';' || ch == ' ' || ch == '\t') {
                c->state = CH_EXT;
                i++;
            } else if (ch == '\r') {
                c->state = CH_SIZE_LF;
                i++;
            } else if (ch == '\n') {
                c->state = c->left ? CH_DATA : CH_TRAILER;
                c->line = 0;
                i++;
            } else {
                *bad = true;
                return i;
            }
            break;
        }
        case CH_EXT:
            if (ch == '\r')
                c->state = CH_SIZE_LF;
            else if (ch == '\n') {
                c->state = c->left ? CH_DATA : CH_TRAILER;
                c->line = 0;
            } else if ((unsigned char)ch < 0x20 && ch != '\t') {
                *bad = true;
                return i;
            }
            i++;
            break;
        case CH_SIZE_LF:
            if (ch != '\n') {
                *bad = true;
                return i;
            }
            c->state = c->left ? CH_DATA : CH_TRAILER;
            c->line = 0;
            i++;
            break;
        case CH_DATA: {
            u64 take = n - i;
            if (take > c->left)
                take = c->left;
            u64 room = out_cap - *out_len;
            u64 keep = take < room ? take : room;
            if (keep)
                std::memcpy(out + *out_len, p + i, keep);
            *out_len += (u32)keep;
            *dropped += take - keep;
            c->left -= take;
            i += (u32)take;
            if (c->left == 0)
                c->state = CH_DATA_CR;
            break;
        }
        case CH_DATA_CR:
            if (ch == '\r') {
                c->state = CH_DATA_LF;
                i++;
            } else if (ch == '\n') {
                c->state = CH_SIZE;
                c->digits = 0;
                i++;
            } else {
                *bad = true;
                return i;
            }
            break;
        case CH_DATA_LF:
            if (ch != '\n') {
                *bad = true;
                return i;
            }
            c->state = CH_SIZE;
            c->digits = 0;
            i++;
            break;
        case CH_TRAILER:
            // Trailer lines are read and ignored; an empty line ends the body.
            if (ch == '\r') {
                c->state = CH_TRAILER_LF;
                i++;
                break;
            }
            if (ch == '\n') {
                if (c->line == 0) {
                    c->state = CH_DONE;
                    *done = true;
                    return i + 1;
                }
                c->line = 0;
                i++;
                break;
            }
            if ((unsigned char)ch < 0x20 && ch != '\t') {
                *bad = true;
                return i;
            }
            if (++c->line > HTTPREQ_HEAD_MAX) {
                *bad = true;
                return i;
            }
            i++;
            break;
        case CH_TRAILER_LF:
            if (ch != '\n') {
                *bad = true;
                return i;
            }
            i++;
            if (c->line == 0) {
                c->state = CH_DONE;
                *done = true;
                return i;
            }
            c->line = 0;
            c->state = CH_TRAILER;
            break;
        default:
            *done = true;
            return i;
        }
    }
    return i;
}

void httpreq_split_target(const char *p, u32 n, httpreq_span *path, httpreq_span *query) {
    u32 q = 0;
    while (q < n && p[q] != '?')
        q++;
    u32 ps = 0, pn = q;
    // An absolute form ("http://host:port/path"): the path begins at the third "/".
    if (n > 0 && p[0] != '/') {
        u32 slashes = 0, k = 0;
        for (; k < q; k++)
            if (p[k] == '/' && ++slashes == 3)
                break;
        if (slashes == 3) {
            ps = k;
            pn = q - k;
        } else {
            ps = 0;
            pn = 0;
        }
    }
    *path = {ps, pn};
    *query = q < n ? httpreq_span{q + 1, n - q - 1} : httpreq_span{n, 0};
}
