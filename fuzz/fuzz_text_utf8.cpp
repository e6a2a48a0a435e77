// Fuzz target of the UTF-8 checks: text_utf8_valid and text_utf8_valid64 must agree with a
// reference written from the table of well-formed byte sequences (ranges of each byte
// position), not from decoding values.
#include "common/dsc.h"
#include "common/text.h"

#include <cstdlib>
#include <string>

namespace {

struct row {
    unsigned char lo[4], hi[4];
    int len;
};

// Well-formed UTF-8 byte sequences, one row per lead byte range.
const row table[] = {
    {{0x00}, {0x7F}, 1},
    {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
    {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
    {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
    {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
    {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
    {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
};

bool reference(const unsigned char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        bool matched = false;
        for (const row &r : table) {
            if (p[i] < r.lo[0] || p[i] > r.hi[0])
                continue;
            if (n - i < static_cast<size_t>(r.len))
                return false;
            for (int k = 1; k < r.len; k++)
                if (p[i + k] < r.lo[k] || p[i + k] > r.hi[k])
                    return false;
            i += r.len;
            matched = true;
            break;
        }
        if (!matched)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    const bool want = reference(data, size);
    dsc64 w;
    dsc64_make(&w, size ? data : nullptr, size);
    if (text_utf8_valid64(&w) != want)
        abort();
    if (size <= 65535) {
        dsc d;
        dsc_make(&d, size ? data : nullptr, size);
        if (text_utf8_valid(&d) != want)
            abort();
    }
    return 0;
}
