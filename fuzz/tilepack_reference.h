// A decoder of packed tiles written from the format alone, sharing nothing with the coder
// in common/tilepack: the fuzz target and the tilepack tests rebuild tiles with it.
//
// A packed tile is the band count, then per band its 64-bit number (big-endian), a byte
// that says whether its code follows (1) or the page holds the band (0), and when it
// follows a 4-byte length and the band's run code. A run code is pieces of one byte c:
// 0-63 c+1 copies of the 4-byte pixel after it, 64-127 c-63 white pixels, 128-191 c-127
// pixels of 4 bytes, 192-255 c-191 grey pixels of one byte each.
#pragma once

#include <algorithm>
#include <vector>

#include "common/types.h"

namespace tileref {

typedef std::vector<u8> pixels;

inline u64 be(const u8 *p, u32 n) {
    u64 v = 0;
    for (u32 i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// Appends the pixels of one band's run code to out; false unless the pieces give exactly
// `count` pixels and end exactly where the code does.
inline bool decode_band(const u8 *c, u64 n, u64 count, pixels *out) {
    u64 at = 0, got = 0;
    while (at < n) {
        const u8 code = c[at++];
        u64 k;
        if (code <= 63) {
            k = code + 1u;
            if (n - at < 4 || got + k > count)
                return false;
            for (u64 i = 0; i < k; i++)
                out->insert(out->end(), c + at, c + at + 4);
            at += 4;
        } else if (code <= 127) {
            k = code - 63u;
            if (got + k > count)
                return false;
            out->insert(out->end(), 4 * k, 255);
        } else if (code <= 191) {
            k = code - 127u;
            if (n - at < 4 * k || got + k > count)
                return false;
            out->insert(out->end(), c + at, c + at + 4 * k);
            at += 4 * k;
        } else {
            k = code - 191u;
            if (n - at < k || got + k > count)
                return false;
            for (u64 i = 0; i < k; i++)
                out->insert(out->end(), {c[at + i], c[at + i], c[at + i], 255});
            at += k;
        }
        got += k;
    }
    return got == count;
}

struct tile {
    bool ok = false;
    std::vector<u64> numbers;
    std::vector<bool> sent;
    std::vector<pixels> codes; // each band's run code (empty when not sent)
    pixels px;                 // the whole tile, held bands taken from `have`
};

// Unpacks n bytes of a packed tile of width x height. A band marked as held must be one
// the page named with that number (z) and is taken from `have`, the pixels it holds.
inline tile unpack(const u8 *p, u64 n, u32 width, u32 height, const std::vector<u64> &z = {},
                   const pixels *have = nullptr) {
    tile t;
    const u32 expected = width && height ? (height + 31) / 32 : 0;
    if (n < 1 || p[0] != expected)
        return t;
    u64 at = 1;
    for (u32 b = 0; b < expected; b++) {
        const u32 rows = std::min<u32>(32, height - 32 * b);
        const u64 count = u64(width) * rows;
        if (n - at < 9)
            return t;
        const u64 number = be(p + at, 8);
        const u8 follows = p[at + 8];
        at += 9;
        t.numbers.push_back(number);
        t.sent.push_back(follows == 1);
        if (follows == 0) {
            if (b >= z.size() || z[b] != number || !have)
                return t;
            const u64 from = u64(32) * b * width * 4;
            t.px.insert(t.px.end(), have->begin() + from, have->begin() + from + 4 * count);
            t.codes.emplace_back();
            continue;
        }
        if (follows != 1 || n - at < 4)
            return t;
        const u64 length = be(p + at, 4);
        at += 4;
        if (n - at < length || !decode_band(p + at, length, count, &t.px))
            return t;
        t.codes.emplace_back(p + at, p + at + length);
        at += length;
    }
    t.ok = at == n;
    return t;
}

} // namespace tileref
