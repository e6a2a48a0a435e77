// Fuzz target of clipping: text_clip must agree with a reference that decodes code points
// one by one, and what it gives must be safe: valid UTF-8, no control characters, no C1
// controls, no line or paragraph separators, never longer than max plus "...". text_js
// must be the clipped text with backslashes before backslashes and quotes.
#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"

#include <cstdlib>
#include <string>

namespace {

// The length of a well-formed sequence at s[i] and its code point; 0 when not well formed.
size_t decode(const std::string &s, size_t i, unsigned *cp) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    unsigned v = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t k = 1; k < len; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if (d < 0x80 || d > 0xBF)
            return 0;
        v = v << 6 | (d & 0x3Fu);
    }
    static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[len] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF)
        return 0;
    *cp = v;
    return len;
}

std::string reference(const std::string &in, size_t max) {
    std::string kept = in;
    bool cut = in.size() > max;
    if (cut) {
        size_t at = max;
        int back = 0;
        while (back < 3 && at > 0 && (static_cast<unsigned char>(in[at]) & 0xC0) == 0x80) {
            at--;
            back++;
        }
        kept = in.substr(0, at);
    }
    std::string out;
    for (size_t i = 0; i < kept.size();) {
        unsigned cp = 0;
        size_t len = decode(kept, i, &cp);
        if (len == 0) {
            out += '?';
            i++;
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 ||
                   cp == 0x2029) {
            out += std::string(len, '?');
            i += len;
        } else {
            out += kept.substr(i, len);
            i += len;
        }
    }
    return cut ? out + "..." : out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    if (size < 2 || size > 4000)
        return 0;
    const size_t max = (static_cast<size_t>(data[0]) << 8 | data[1]) % 5000;
    const std::string in(reinterpret_cast<const char *>(data + 2), size - 2);
    dsc src, out;
    dsc_make(&src, in.data(), in.size());
    dsc_init(&out);
    if (text_clip(&out, &src, max) != SS_NORMAL)
        abort();
    const std::string got(out.pointer ? out.pointer : "", out.length);
    if (got != reference(in, max))
        abort();
    if (got.size() > max + 3)
        abort();
    if (!text_utf8_valid(&out))
        abort();
    for (size_t i = 0; i < got.size(); i++) {
        unsigned cp = 0;
        size_t len = decode(got, i, &cp);
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
            abort();
        i += len - 1;
    }
    dsc js;
    dsc_init(&js);
    if (text_js(&js, &src, max) != SS_NORMAL)
        abort();
    std::string want;
    for (char c : got) {
        if (c == '\\' || c == '"')
            want += '\\';
        want += c;
    }
    if (std::string(js.pointer ? js.pointer : "", js.length) != want)
        abort();
    str_free(&js);
    str_free(&out);
    return 0;
}
