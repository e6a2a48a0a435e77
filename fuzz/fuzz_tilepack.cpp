// Fuzz target of the packed tile (common/tilepack).
//
// The first byte gives the tile's width (1 to 32 pixels), the second how the rest becomes
// pixels and which bands the page is said to hold. Bit 0 of the second byte clear: the
// rest is RGBA bytes as they come. Set: each byte is one pixel from a small palette
// (white, greys, two colours, transparent, or the previous pixel again), so that runs,
// grey literals and their edges come up far more often than in raw bytes. The height is
// what the pixels fill; bytes of an unfinished row are dropped.
//
// Each input is packed three times. Without numbers: the decoder below (written from the
// format, sharing nothing with the coder) must rebuild every pixel; every band's code must
// equal, byte for byte, that of a second coder here that follows the rules word by word
// with no shortcuts; and every band's number must be that of its bytes alone (the tile's
// bands are numbered several at a time). With every band's number: the answer is the
// count and 9 bytes a band. With some numbers spoilt (bits 1-7 of the second byte pick
// bands by position): just those bands come, and the page's old pixels fill in the rest.
// The whole input is also a `z` value, judged against the rules written out here.
#include <stdlib.h>
#include <string.h>

#include <cassert>
#include <string>
#include <vector>

#include "common/buf.h"
#include "common/tilepack.h"
#include "tilepack_reference.h"

// A call that must succeed; it runs whether or not assertions are compiled in.
#define MUST(call)                                                                                 \
    do {                                                                                           \
        bool must_ok_ = (call);                                                                    \
        assert(must_ok_);                                                                          \
        (void)must_ok_;                                                                            \
    } while (0)

namespace {

typedef std::vector<u8> bytes;

using tileref::be;
typedef tileref::tile unpacked;

unpacked unpack(const buf &b, u32 w, u32 h, const std::vector<u64> &z, const bytes *have) {
    return tileref::unpack(reinterpret_cast<const u8 *>(b.content.pointer), b.content.length, w, h,
                           z, have);
}

// --- the coder, word by word --------------------------------------------------------------

bool is_white(const u8 *p) {
    return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
}
bool is_grey(const u8 *p) {
    return p[3] == 255 && p[0] == p[1] && p[1] == p[2];
}

// Equal pixels starting at i, at most 64.
u64 equal_run(const u8 *px, u64 count, u64 i) {
    u64 r = 1;
    while (r < 64 && i + r < count && memcmp(px + 4 * i, px + 4 * (i + r), 4) == 0)
        r++;
    return r;
}

// Begins a run worth a piece of its own: 2 or more equal pixels that are not grey, 3 or
// more equal white pixels, 6 or more equal grey pixels.
bool worth_own_piece(const u8 *px, u64 count, u64 i) {
    const u64 r = equal_run(px, count, i);
    const u8 *p = px + 4 * i;
    return (!is_grey(p) && r >= 2) || (is_white(p) && r >= 3) || (is_grey(p) && r >= 6);
}

bytes code_by_rules(const u8 *px, u64 count) {
    bytes out;
    u64 i = 0;
    while (i < count) {
        const u8 *p = px + 4 * i;
        const u64 r = equal_run(px, count, i);
        if (r >= 3 && is_white(p)) {
            out.push_back(static_cast<u8>(63 + r));
            i += r;
        } else if ((is_grey(p) && r >= 6) || (!is_grey(p) && r >= 2)) {
            out.push_back(static_cast<u8>(r - 1));
            out.insert(out.end(), p, p + 4);
            i += r;
        } else {
            const bool grey = is_grey(p);
            u64 n = 1;
            while (i + n < count && n < 64 && is_grey(px + 4 * (i + n)) == grey &&
                   !worth_own_piece(px, count, i + n))
                n++;
            out.push_back(static_cast<u8>((grey ? 191 : 127) + n));
            for (u64 k = 0; k < n; k++) {
                const u8 *q = px + 4 * (i + k);
                if (grey)
                    out.push_back(q[0]);
                else
                    out.insert(out.end(), q, q + 4);
            }
            i += n;
        }
    }
    return out;
}

// --- the page's z -------------------------------------------------------------------------

void z_value(const u8 *data, size_t size) {
    const size_t n = size < 65535 ? size : 65535;
    bool valid = n > 0 && n % 16 == 0 && n < 528;
    for (size_t i = 0; valid && i < n; i++)
        valid = (data[i] >= '0' && data[i] <= '9') || (data[i] >= 'a' && data[i] <= 'f');
    dsc z;
    dsc_make(&z, data, n);
    u64 out[TILE_Z_MAX];
    const u32 count = tile_z_parse(&z, out);
    assert(count == (valid ? n / 16 : 0));
    for (u32 k = 0; k < count; k++) {
        char hex[17];
        for (u32 d = 0; d < 16; d++)
            hex[d] = "0123456789abcdef"[(out[k] >> (60 - 4 * d)) & 15];
        assert(memcmp(hex, data + 16 * k, 16) == 0);
    }
}

bytes pixels_of(u8 mode, const u8 *data, size_t size) {
    bytes px;
    if (!(mode & 1)) {
        px.assign(data, data + size - size % 4);
        return px;
    }
    static const u8 palette[][4] = {
        {200, 30, 40, 255}, {10, 20, 30, 255}, {0, 0, 0, 0}, {9, 9, 9, 254}};
    for (size_t i = 0; i < size; i++) {
        const u8 v = data[i];
        if (v < 96)
            px.insert(px.end(), {255, 255, 255, 255});
        else if (v < 160)
            px.insert(px.end(), {static_cast<u8>(v * 4), static_cast<u8>(v * 4),
                                 static_cast<u8>(v * 4), 255});
        else if (v < 224 || px.empty())
            px.insert(px.end(), palette[v % 4], palette[v % 4] + 4);
        else
            px.insert(px.end(), px.end() - 4, px.end());
    }
    return px;
}

void pack(buf *b, const bytes &px, u32 w, u32 h, const std::vector<u64> &z) {
    buf_free(b);
    MUST(tile_pack(b, px.data(), w, h, z.empty() ? nullptr : z.data(), static_cast<u32>(z.size())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
    z_value(data, size);
    if (size < 2)
        return 0;
    const u32 w = 1 + (data[0] & 31);
    const u8 mode = data[1];
    bytes px = pixels_of(mode, data + 2, size - 2);
    const u32 h = static_cast<u32>(px.size() / 4 / w);
    px.resize(u64(w) * h * 4);
    const u32 bands = (h + 31) / 32;

    buf b;
    buf_init(&b, 0, 0);
    pack(&b, px, w, h, {});
    const unpacked all = unpack(b, w, h, {}, nullptr);
    assert(all.ok && all.px == px);
    for (u32 k = 0; k < bands; k++) {
        const u64 from = u64(32) * k * w * 4;
        const u64 count = u64(w) * (h - 32 * k < 32 ? h - 32 * k : 32);
        assert(all.sent[k] && all.numbers[k] != 0);
        assert(all.numbers[k] == tile_band_number(px.data() + from, 4 * count));
        assert(all.codes[k] == code_by_rules(px.data() + from, count));
    }

    pack(&b, px, w, h, all.numbers);
    assert(b.content.length == 1 + 9 * bands);
    const unpacked held = unpack(b, w, h, all.numbers, &px);
    assert(held.ok && held.px == px);

    std::vector<u64> spoilt = all.numbers;
    for (u32 k = 0; k < bands; k++)
        if ((mode >> (1 + k % 7)) & 1)
            spoilt[k] ^= 1ull << (k % 64);
    pack(&b, px, w, h, spoilt);
    const unpacked some = unpack(b, w, h, spoilt, &px);
    assert(some.ok && some.px == px);
    for (u32 k = 0; k < bands; k++)
        assert(some.sent[k] == (spoilt[k] != all.numbers[k]));
    buf_free(&b);
    return 0;
}
