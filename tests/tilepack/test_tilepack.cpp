// The packed tile (common/tilepack): tiles of every sort packed and rebuilt by a decoder
// written here from the format alone (it shares nothing with the coder), the coder's
// choices as a table of pixel rows and their exact bytes, the band layout at its edges,
// the rules of the page's `z` value, band numbers against values computed outside the
// program, and a tile whose middle changed sending only the bands that changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/buf.h"
#include "common/tilepack.h"
#include "kit.h"
#include "../../fuzz/tilepack_reference.h"

namespace {

typedef std::vector<u8> pixels;

// The reference decoder (shared with the fuzz target).
using tileref::be;
typedef tileref::tile ref_tile;

ref_tile ref_unpack(const std::string &packed, u32 width, u32 height,
                    const std::vector<u64> &z = {}, const pixels *have = nullptr) {
    return tileref::unpack(reinterpret_cast<const u8 *>(packed.data()), packed.size(), width,
                           height, z, have);
}

// --- helpers ------------------------------------------------------------------------------

std::string pack(const pixels &px, u32 w, u32 h, const std::vector<u64> &z = {}) {
    buf b;
    buf_init(&b, 0, 0);
    EXPECT_TRUE(
        tile_pack(&b, px.data(), w, h, z.empty() ? nullptr : z.data(), static_cast<u32>(z.size())));
    EXPECT_FALSE(b.failed);
    std::string s = kit_text(b.content);
    buf_free(&b);
    return s;
}

std::vector<u8> code(const pixels &px) {
    buf b;
    buf_init(&b, 0, 0);
    EXPECT_TRUE(tile_band_code(&b, px.data(), px.size() / 4));
    std::string s = kit_text(b.content);
    buf_free(&b);
    return std::vector<u8>(s.begin(), s.end());
}

struct rgba {
    u8 r, g, b, a;
};
constexpr rgba W{255, 255, 255, 255};
constexpr rgba C1{200, 30, 40, 255};
constexpr rgba C2{10, 20, 30, 255};
rgba G(u8 g) {
    return rgba{g, g, g, 255};
}

// A row of pixels from (pixel, repeat) pairs.
pixels row(std::initializer_list<std::pair<rgba, u32>> parts) {
    pixels px;
    for (auto &[c, n] : parts)
        for (u32 i = 0; i < n; i++)
            px.insert(px.end(), {c.r, c.g, c.b, c.a});
    return px;
}

std::vector<u8> bytes_of(rgba c) {
    return {c.r, c.g, c.b, c.a};
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> v;
    for (auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// --- tiles of each sort -------------------------------------------------------------------

pixels tile_random(u32 w, u32 h, std::mt19937 &rng) {
    pixels px(u64(w) * h * 4);
    for (auto &b : px)
        b = static_cast<u8>(rng());
    return px;
}

pixels tile_white(u32 w, u32 h, std::mt19937 &) {
    return pixels(u64(w) * h * 4, 255);
}

// Grey levels in runs of 1 to 9, white among them.
pixels tile_grey(u32 w, u32 h, std::mt19937 &rng) {
    pixels px;
    const u64 total = u64(w) * h;
    while (px.size() / 4 < total) {
        const u8 g = rng() % 4 == 0 ? 255 : static_cast<u8>(rng());
        const u64 run = std::min<u64>(1 + rng() % 9, total - px.size() / 4);
        for (u64 i = 0; i < run; i++)
            px.insert(px.end(), {g, g, g, 255});
    }
    return px;
}

// Paper: white, lines of grey anti-aliased text, a coloured box, a link's colour, and a
// transparent corner.
pixels tile_mixed(u32 w, u32 h, std::mt19937 &rng) {
    pixels px(u64(w) * h * 4, 255);
    auto set = [&](u32 x, u32 y, rgba c) {
        u8 *p = &px[(u64(y) * w + x) * 4];
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    };
    for (u32 y = 0; y < h; y++) {
        const bool text = y % 20 >= 4 && y % 20 < 15;
        for (u32 x = 0; x < w; x++) {
            if (text && x % 9 < 6 && rng() % 3 == 0)
                set(x, y, G(static_cast<u8>(rng() % 256)));
            if (text && x > w / 2 && x < w / 2 + 30 && rng() % 2)
                set(x, y, rgba{5, 60, static_cast<u8>(150 + rng() % 100), 255});
            if (x >= w / 4 && x < w / 3 && y >= h / 3 && y < h / 2)
                set(x, y, C1);
            if (x + y < 12)
                set(x, y, rgba{0, 0, 0, 0});
        }
    }
    return px;
}

// Smooth colour with noise, so that neighbours are sometimes equal and rarely grey.
pixels tile_photo(u32 w, u32 h, std::mt19937 &rng) {
    pixels px;
    px.reserve(u64(w) * h * 4);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            const int n = static_cast<int>(rng() % 5) - 2;
            auto c = [&](int v) { return static_cast<u8>(std::clamp(v + n, 0, 255)); };
            px.insert(px.end(), {c(x * 200 / std::max(w, 1u) + 20), c(y * 150 / std::max(h, 1u)),
                                 c(((x / 4 + y / 4) * 3) % 200), 255});
        }
    return px;
}

struct tile_case {
    const char *name;
    pixels (*make)(u32, u32, std::mt19937 &);
};

const tile_case tile_cases[] = {
    {"random", tile_random}, {"white", tile_white}, {"grey", tile_grey},
    {"mixed", tile_mixed},   {"photo", tile_photo},
};

struct size_case {
    u32 w, h;
};
const size_case size_cases[] = {{512, 512}, {512, 40}, {1, 1}, {7, 33}, {300, 97}, {1024, 31}};

} // namespace

// Every sort and size comes back pixel for pixel with every band sent, each band's number
// is the number of its own rows, and asking again with those numbers sends no pixels.
TEST(PackedTile, RoundTripsExactPixels) {
    std::mt19937 rng(12);
    for (const auto &tc : tile_cases) {
        for (const auto &sc : size_cases) {
            SCOPED_TRACE(std::string(tc.name) + " " + std::to_string(sc.w) + "x" +
                         std::to_string(sc.h));
            const pixels px = tc.make(sc.w, sc.h, rng);
            const std::string packed = pack(px, sc.w, sc.h);
            const ref_tile t = ref_unpack(packed, sc.w, sc.h);
            ASSERT_TRUE(t.ok);
            EXPECT_TRUE(t.px == px);
            const u32 bands = (sc.h + 31) / 32;
            ASSERT_EQ(t.numbers.size(), bands);
            for (u32 b = 0; b < bands; b++) {
                EXPECT_TRUE(t.sent[b]);
                const u64 from = u64(32) * b * sc.w * 4;
                const u64 len = u64(std::min<u32>(32, sc.h - 32 * b)) * sc.w * 4;
                EXPECT_EQ(t.numbers[b], tile_band_number(px.data() + from, len));
                EXPECT_NE(t.numbers[b], 0u);
            }
            const std::string again = pack(px, sc.w, sc.h, t.numbers);
            EXPECT_EQ(again.size(), 1 + 9 * bands);
            const ref_tile t2 = ref_unpack(again, sc.w, sc.h, t.numbers, &px);
            ASSERT_TRUE(t2.ok);
            EXPECT_TRUE(t2.px == px);
        }
    }
}

// What each sort costs: paper one byte per 64 pixels, greys at most one byte per pixel,
// noise its four bytes and one per 64, a page of text well under a byte per pixel.
TEST(PackedTile, CodedSizesBySort) {
    std::mt19937 rng(5);
    const u64 pixels_512 = 512 * 512;
    auto coded = [&](const pixels &px) {
        const ref_tile t = ref_unpack(pack(px, 512, 512), 512, 512);
        EXPECT_TRUE(t.ok);
        u64 sum = 0;
        for (const auto &code_bytes : t.codes)
            sum += code_bytes.size();
        return sum;
    };
    EXPECT_EQ(coded(tile_white(512, 512, rng)), pixels_512 / 64);
    EXPECT_LE(coded(tile_grey(512, 512, rng)), pixels_512);
    EXPECT_LE(coded(tile_random(512, 512, rng)), pixels_512 * 4 + pixels_512 / 64);
    EXPECT_LE(coded(tile_mixed(512, 512, rng)), pixels_512 / 2);
}

// The coder's choices: runs, white, grey literals, colour literals, and where a literal
// stops.
TEST(PackedTile, RunCodeChoices) {
    pixels distinct65;
    std::vector<u8> distinct_first64, distinct_last;
    for (u32 i = 0; i < 65; i++) {
        const std::vector<u8> c = {static_cast<u8>(i), 1, 2, 255};
        distinct65.insert(distinct65.end(), c.begin(), c.end());
        std::vector<u8> &to = i < 64 ? distinct_first64 : distinct_last;
        to.insert(to.end(), c.begin(), c.end());
    }
    pixels greys65;
    std::vector<u8> greys_first64;
    for (u32 i = 0; i < 65; i++) {
        const u8 g = static_cast<u8>(i % 2 ? 10 : 20);
        greys65.insert(greys65.end(), {g, g, g, 255});
        if (i < 64)
            greys_first64.push_back(g);
    }
    struct {
        const char *name;
        pixels px;
        std::vector<u8> want;
    } cases[] = {
        {"nothing", {}, {}},
        {"two equal colour pixels are a run", row({{C1, 2}}), cat({{1}, bytes_of(C1)})},
        {"one colour pixel is a literal", row({{C1, 1}}), cat({{128}, bytes_of(C1)})},
        {"two equal greys go into a literal", row({{G(128), 2}}), {193, 128, 128}},
        {"three whites are a white piece", row({{W, 3}}), {66}},
        {"two whites are greys", row({{W, 2}}), {193, 255, 255}},
        {"64 whites", row({{W, 64}}), {127}},
        {"65 whites", row({{W, 65}}), {127, 192, 255}},
        {"66 whites", row({{W, 66}}), {127, 193, 255, 255}},
        {"five equal greys are a literal", row({{G(5), 5}}), {196, 5, 5, 5, 5, 5}},
        {"six equal greys are a run", row({{G(5), 6}}), {5, 5, 5, 5, 255}},
        {"a grey literal stops before six equal greys",
         row({{G(1), 1}, {G(2), 6}}),
         {192, 1, 5, 2, 2, 2, 255}},
        {"a grey literal runs through five equal greys",
         row({{G(1), 1}, {G(2), 5}, {G(3), 1}}),
         {198, 1, 2, 2, 2, 2, 2, 3}},
        {"a grey literal stops before three whites", row({{G(1), 1}, {W, 3}}), {192, 1, 66}},
        {"a grey literal takes two whites",
         row({{G(1), 1}, {W, 2}, {G(2), 1}}),
         {195, 1, 255, 255, 2}},
        {"a grey literal stops at colour", row({{G(1), 1}, {C1, 1}}),
         cat({{192, 1, 128}, bytes_of(C1)})},
        {"a colour literal stops before a colour pair", row({{C1, 1}, {C2, 2}}),
         cat({{128}, bytes_of(C1), {1}, bytes_of(C2)})},
        {"a colour literal stops at grey", row({{C1, 1}, {W, 1}}),
         cat({{128}, bytes_of(C1), {192, 255}})},
        {"a colour literal takes unequal colours", row({{C1, 1}, {C2, 1}, {C1, 1}}),
         cat({{130}, bytes_of(C1), bytes_of(C2), bytes_of(C1)})},
        {"grey needs full alpha", row({{rgba{9, 9, 9, 254}, 1}}), {128, 9, 9, 9, 254}},
        {"transparent black is colour", row({{rgba{0, 0, 0, 0}, 3}}), {2, 0, 0, 0, 0}},
        {"a colour run is at most 64", row({{C1, 70}}),
         cat({{63}, bytes_of(C1), {5}, bytes_of(C1)})},
        {"a colour run leaves one over", row({{C1, 65}}),
         cat({{63}, bytes_of(C1), {128}, bytes_of(C1)})},
        {"a grey run is at most 64, five over go into a literal",
         row({{G(7), 69}}),
         {63, 7, 7, 7, 255, 196, 7, 7, 7, 7, 7}},
        {"a colour literal is at most 64", distinct65,
         cat({{191}, distinct_first64, {128}, distinct_last})},
        {"a grey literal is at most 64", greys65, cat({{255}, greys_first64, {192, 20}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code(c.px), c.want);
        pixels back;
        ASSERT_TRUE(tileref::decode_band(c.want.data(), c.want.size(), c.px.size() / 4, &back));
        EXPECT_TRUE(back == c.px);
    }
}

// The band layout at its edges: the short last band, the white band, a tile the page holds
// entirely, an empty tile, a tile too tall for the one-byte count, and a failing buffer.
TEST(PackedTile, BandLayoutEdges) {
    std::mt19937 rng(3);
    {
        const pixels px = tile_photo(512, 40, rng);
        const std::string packed = pack(px, 512, 40);
        const ref_tile t = ref_unpack(packed, 512, 40);
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(t.numbers.size(), 2u);
        EXPECT_EQ(t.numbers[1], tile_band_number(px.data() + 512 * 32 * 4, 512 * 8 * 4));
        EXPECT_TRUE(t.px == px);
    }
    {
        const pixels px = tile_white(512, 32, rng);
        const std::string packed = pack(px, 512, 32);
        ASSERT_EQ(packed.size(), 1 + 13 + 256u);
        EXPECT_EQ(packed[0], 1);
        EXPECT_EQ(be(reinterpret_cast<const u8 *>(packed.data()) + 10, 4), 256u);
        EXPECT_EQ(packed.substr(14), std::string(256, '\x7f'));
    }
    {
        const pixels px = tile_mixed(512, 512, rng);
        const ref_tile t = ref_unpack(pack(px, 512, 512), 512, 512);
        ASSERT_TRUE(t.ok);
        std::string z;
        for (u64 n : t.numbers) {
            char hex[17];
            snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(n));
            z += hex;
        }
        ASSERT_EQ(z.size(), 256u);
        u64 named[TILE_Z_MAX];
        const dsc zd = kit_view(z);
        const u32 count = tile_z_parse(&zd, named);
        ASSERT_EQ(count, 16u);
        std::string packed = pack(px, 512, 512, std::vector<u64>(named, named + count));
        EXPECT_EQ(packed.size(), 145u);
        // One upper-case digit names nothing: every band comes with its pixels.
        for (char &c : z)
            if (c >= 'a' && c <= 'f') {
                c = static_cast<char>(c - 'a' + 'A');
                break;
            }
        const dsc upper = kit_view(z);
        EXPECT_EQ(tile_z_parse(&upper, named), 0u);
        const ref_tile all = ref_unpack(pack(px, 512, 512, {}), 512, 512);
        ASSERT_TRUE(all.ok);
        for (bool s : all.sent)
            EXPECT_TRUE(s);
    }
    {
        const pixels px = tile_white(4, 4, rng);
        EXPECT_EQ(pack(px, 0, 4), std::string(1, '\0'));
        EXPECT_EQ(pack(px, 4, 0), std::string(1, '\0'));
        EXPECT_EQ(pack({}, 0, 0), std::string(1, '\0'));
    }
    {
        const pixels px(4 * (TILE_HEIGHT_MAX + 1), 255);
        const std::string tallest = pack(px, 1, TILE_HEIGHT_MAX);
        EXPECT_EQ(static_cast<u8>(tallest[0]), 255);
        EXPECT_TRUE(ref_unpack(tallest, 1, TILE_HEIGHT_MAX).ok);
        buf b;
        buf_init(&b, 0, 0);
        EXPECT_FALSE(tile_pack(&b, px.data(), 1, TILE_HEIGHT_MAX + 1, nullptr, 0));
        EXPECT_TRUE(b.failed);
        buf_free(&b);
    }
    {
        // A buffer whose limit is reached part way: false, and it stays failed.
        const pixels px = tile_random(64, 64, rng);
        buf b;
        buf_init(&b, 0, 5000);
        EXPECT_FALSE(tile_pack(&b, px.data(), 64, 64, nullptr, 0));
        EXPECT_TRUE(b.failed);
        EXPECT_FALSE(tile_band_code(&b, px.data(), 1));
        buf_free(&b);
    }
}

// The page's `z`: lower-case hexadecimal, whole numbers of 16 digits, 1 to 32 of them.
TEST(PackedTile, ZValueRules) {
    const std::string n1 = "0123456789abcdef", n2 = "fedcba9876543210";
    std::string most;
    for (u32 i = 0; i < 32; i++)
        most += n1;
    struct {
        std::string z;
        u32 count;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {n1, 1},
        {n1 + n2, 2},
        {n1 + "0", 0},
        {n1.substr(0, 15), 0},
        {most, 32},
        {most + n1, 0},
        {most.substr(0, 511), 0},
        {"0123456789ABCDEF", 0},
        {"0123456789abcdeg", 0},
        {"0x23456789abcdef", 0},
        {"-123456789abcdef", 0},
        {" 123456789abcdef", 0},
        {std::string("0123456789abcde\0", 16), 0},
        {"000000000000000000000000000000000", 0},
        {"00000000000000000000000000000000", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("z=" + c.z);
        u64 out[TILE_Z_MAX] = {};
        const dsc z = kit_view(c.z);
        EXPECT_EQ(tile_z_parse(&z, out), c.count);
    }
    u64 out[TILE_Z_MAX] = {7, 7, 7};
    const std::string two = n1 + n2;
    const dsc z = kit_view(two);
    ASSERT_EQ(tile_z_parse(&z, out), 2u);
    EXPECT_EQ(out[0], 0x0123456789abcdefull);
    EXPECT_EQ(out[1], 0xfedcba9876543210ull);
    EXPECT_EQ(out[2], 7u);
    const dsc m = kit_view(most);
    ASSERT_EQ(tile_z_parse(&m, out), 32u);
    EXPECT_EQ(out[31], 0x0123456789abcdefull);
}

// Band numbers of a few byte strings, the expected values computed with a dozen lines of
// Python from the definition (the whole words, the bytes left over, the final mix).
TEST(PackedTile, BandNumbers) {
    std::string seq16, seq100;
    for (u32 i = 0; i < 16; i++)
        seq16 += static_cast<char>(i);
    for (u32 i = 0; i < 100; i++)
        seq100 += static_cast<char>((i * 7) % 256);
    struct {
        std::string bytes;
        u64 number;
    } cases[] = {
        {"", 0x9ca066f1a4ab2eeaull},
        {"a", 0xc7dfafce5338ca47ull},
        {"abcdefg", 0xc0532ae77473a9adull},
        {"abcdefgh", 0xa3d0f1717b203c07ull},
        {"abcdefghi", 0x4b88cc46ea6097a1ull},
        {seq16, 0x4c853a30890deca9ull},
        {seq100, 0x1b36a008007caf88ull},
        {std::string(8, '\0'), 0xb6d53b106975372aull},
        {std::string(512 * 32 * 4, '\xff'), 0x51751f71bad4d56eull},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(tile_band_number(reinterpret_cast<const u8 *>(c.bytes.data()), c.bytes.size()),
                  c.number);
    }
    EXPECT_EQ(tile_band_number(nullptr, 0), 0x9ca066f1a4ab2eeaull);
}

// A change in the middle of a tile: only the bands it touches travel again, a band named at
// another position travels, and a page that names fewer bands gets the rest.
TEST(PackedTile, ChangedMiddleOnlyResent) {
    std::mt19937 rng(9);
    const u32 w = 512, h = 512;
    const pixels before = tile_mixed(w, h, rng);
    const ref_tile first = ref_unpack(pack(before, w, h), w, h);
    ASSERT_TRUE(first.ok);

    // A line of text typed across rows 250-270: bands 7 and 8.
    pixels after = before;
    for (u32 y = 250; y < 270; y++)
        for (u32 x = 100; x < 300; x += 3) {
            u8 *p = &after[(u64(y) * w + x) * 4];
            p[0] = p[1] = p[2] = static_cast<u8>(40 + x % 100);
            p[3] = 255;
        }
    const std::string packed = pack(after, w, h, first.numbers);
    const ref_tile t = ref_unpack(packed, w, h, first.numbers, &before);
    ASSERT_TRUE(t.ok);
    EXPECT_TRUE(t.px == after);
    for (u32 b = 0; b < 16; b++)
        EXPECT_EQ(t.sent[b], b == 7 || b == 8) << b;
    EXPECT_LT(packed.size(), 145 + 2 * 4 + 2 * (16 * 512 + 20 * 200));

    // The page's numbers shifted by one band, and only the first 10 named.
    std::vector<u64> shifted(first.numbers.begin() + 1, first.numbers.end());
    shifted.push_back(first.numbers[0]);
    std::vector<u64> ten(first.numbers.begin(), first.numbers.begin() + 10);
    const ref_tile s = ref_unpack(pack(before, w, h, shifted), w, h, shifted, &before);
    const ref_tile f = ref_unpack(pack(before, w, h, ten), w, h, ten, &before);
    ASSERT_TRUE(s.ok && f.ok);
    for (u32 b = 0; b < 16; b++) {
        // Rows of plain paper are the same band at any position.
        EXPECT_EQ(s.sent[b], shifted[b] != first.numbers[b]) << b;
        EXPECT_EQ(f.sent[b], b >= 10) << b;
    }
    EXPECT_TRUE(s.px == before && f.px == before);
}
