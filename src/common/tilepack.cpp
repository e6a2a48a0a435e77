// The packed tile: band numbers, the run code of a band and the packing of a whole tile
// (see tilepack.h for the layout and who calls it).
//
// The coder looks at a pixel as a 32-bit value taken from its four bytes in memory order,
// so that "equal" and "white" are one compare whatever the machine's byte order; only the
// grey test looks at the bytes one by one. Runs are measured only as far as a decision
// needs: a literal asks at each pixel whether a run worth its own piece begins there,
// which takes one compare with the next pixel for almost every pixel of text or photo, and
// the length of a run is counted once, when its piece is written; 64 pixels of paper are
// recognised with one AND over their words.
//
// A band's number is a chain of multiplications, each waiting for the one before: alone it
// runs at about a sixth of what the processor could do. tile_pack numbers four whole bands
// side by side in one loop (NUMBER_LANES), about four times as fast as one after the other
// (measured on 512x512 tiles; eight lanes were no faster), then sends or codes those four.
//
// Pieces go into a stack block (TILEPACK_BLOCK bytes) that is appended to the buffer when
// the next piece might not fit; a piece is at most 1 + 64 x 4 bytes. The band's length
// field is written as 0 first and filled in once its code is in the buffer (by offset, as
// the buffer's block may move while it grows).
#include "common/tilepack.h"

#include <bit>
#include <cstring>

namespace {

constexpr u64 NUMBER_SEED = 0x9E3779B97F4A7C15ull;
constexpr u64 NUMBER_PRIME = 0x100000001B3ull;
constexpr u64 NUMBER_MIX1 = 0xFF51AFD7ED558CCDull;
constexpr u64 NUMBER_MIX2 = 0xC4CEB9FE1A85EC53ull;

constexpr u32 Z_DIGITS = 16;                        // hexadecimal digits of one number
constexpr u32 Z_LENGTH_MAX = Z_DIGITS * TILE_Z_MAX; // 512
constexpr u32 RUN_MAX = 64;                         // pixels of one piece
constexpr u32 PIECE_MAX = 1 + RUN_MAX * 4;          // bytes of the largest piece
constexpr u32 TILEPACK_BLOCK = 8192;                // the coder's stack block
constexpr u32 BAND_HEAD = 8 + 1 + 4;                // number, data follows, length
constexpr u32 NUMBER_LANES = 4;                     // bands numbered side by side
constexpr u32 WHITE = 0xFFFFFFFFu;                  // (255, 255, 255, 255) in any order

// Piece codes: the first value of each range.
constexpr u8 CODE_RUN = 0;      // + count - 1, then one pixel
constexpr u8 CODE_WHITE = 63;   // + count
constexpr u8 CODE_PIXELS = 127; // + count, then count pixels
constexpr u8 CODE_GREYS = 191;  // + count, then count colour bytes

// Shortest runs that get a piece of their own rather than a place in a literal.
constexpr u32 WORTH_WHITE = 3;
constexpr u32 WORTH_GREY = 6;
constexpr u32 WORTH_COLOUR = 2;

inline u32 px(const u8 *p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

inline bool grey(const u8 *p) {
    return p[3] == 255 && p[0] == p[1] && p[1] == p[2];
}

inline u64 word_le(const u8 *p) {
    u64 w;
    memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    return w;
}

// 64 white pixels from p on: one AND over the words, which the compiler turns into a few
// vector operations, for the paper that most of a tile is.
inline bool white_64(const u8 *p) {
    u64 all = ~0ull;
    for (u32 k = 0; k < RUN_MAX / 2; k++) {
        u64 w;
        memcpy(&w, p + 8 * k, 8);
        all &= w;
    }
    return all == ~0ull;
}

// Equal pixels from p on, at most `cap` (cap >= 1).
inline u32 run_length(const u8 *p, u32 cap) {
    const u32 v = px(p);
    if (v == WHITE && cap == RUN_MAX && white_64(p))
        return RUN_MAX;
    u32 r = 1;
    while (r < cap && px(p + 4 * r) == v)
        r++;
    return r;
}

// The shortest run at p that is worth its own piece, for a pixel of value v.
inline u32 worth(u32 v, bool is_grey) {
    if (!is_grey)
        return WORTH_COLOUR;
    return v == WHITE ? WORTH_WHITE : WORTH_GREY;
}

// The coder's output block.
struct block {
    buf *out;
    u32 used;
    u8 bytes[TILEPACK_BLOCK];
};

inline bool block_room(block *b) {
    if (b->used + PIECE_MAX <= TILEPACK_BLOCK)
        return true;
    const bool ok = buf_add_bytes(b->out, b->bytes, b->used);
    b->used = 0;
    return ok;
}

int hex_digit(u8 c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void put_be(u8 *p, u64 v, u32 n) {
    for (u32 i = 0; i < n; i++)
        p[i] = static_cast<u8>(v >> (8 * (n - 1 - i)));
}

// The numbers of `lanes` byte ranges of one length, side by side: each number is a chain
// of multiplications that must wait for the one before, so one range alone leaves the
// processor idle most of the time, and several chains at once fill that time.
template <u32 lanes> void numbers(const u8 *const *bytes, u64 length, u64 *out) {
    u64 h[lanes];
    for (u32 j = 0; j < lanes; j++)
        h[j] = length ^ NUMBER_SEED;
    u64 i = 0;
    for (; length - i >= 8; i += 8) {
        for (u32 j = 0; j < lanes; j++) {
            h[j] ^= word_le(bytes[j] + i);
            h[j] *= NUMBER_PRIME;
            h[j] ^= h[j] >> 32;
        }
    }
    for (u32 j = 0; j < lanes; j++) {
        u64 v = h[j];
        for (u64 t = i; t < length; t++)
            v = (v ^ bytes[j][t]) * NUMBER_PRIME;
        v ^= v >> 33;
        v *= NUMBER_MIX1;
        v ^= v >> 33;
        v *= NUMBER_MIX2;
        v ^= v >> 33;
        out[j] = v ? v : 1;
    }
}

} // namespace

u32 tile_z_parse(const dsc *z, u64 out[TILE_Z_MAX]) {
    DSC_CHECK(z);
    const u32 n = z->length;
    if (n == 0 || n % Z_DIGITS != 0 || n > Z_LENGTH_MAX)
        return 0;
    const u8 *s = reinterpret_cast<const u8 *>(z->pointer);
    for (u32 i = 0; i < n; i++) {
        if (hex_digit(s[i]) < 0)
            return 0;
    }
    const u32 count = n / Z_DIGITS;
    for (u32 k = 0; k < count; k++) {
        u64 v = 0;
        for (u32 i = 0; i < Z_DIGITS; i++)
            v = (v << 4) | static_cast<u64>(hex_digit(s[k * Z_DIGITS + i]));
        out[k] = v;
    }
    return count;
}

u64 tile_band_number(const u8 *bytes, u64 length) {
    u64 number;
    numbers<1>(&bytes, length, &number);
    return number;
}

bool tile_band_code(buf *out, const u8 *pixels, u64 count) {
    if (out->failed)
        return false;
    block b;
    b.out = out;
    b.used = 0;
    u64 i = 0;
    while (i < count) {
        if (!block_room(&b))
            return false;
        u8 *w = b.bytes + b.used;
        const u8 *p = pixels + 4 * i;
        const u64 left = count - i;
        const u32 cap = left < RUN_MAX ? static_cast<u32>(left) : RUN_MAX;
        const u32 v = px(p);
        const bool is_grey = grey(p);
        const u32 r = run_length(p, cap);
        if (r >= worth(v, is_grey)) {
            if (v == WHITE) {
                w[0] = static_cast<u8>(CODE_WHITE + r);
                b.used += 1;
            } else {
                w[0] = static_cast<u8>(CODE_RUN + r - 1);
                memcpy(w + 1, p, 4);
                b.used += 5;
            }
            i += r;
            continue;
        }
        // A literal of pixels that are all grey or all not, up to the next pixel that
        // begins a run worth its own piece. The first pixel is taken: its own run is short.
        u32 n = 1;
        if (is_grey) {
            while (n < cap) {
                const u8 *q = p + 4 * n;
                if (!grey(q))
                    break;
                const u32 qv = px(q);
                if (n + 1 < left && px(q + 4) == qv) {
                    const u32 need = qv == WHITE ? WORTH_WHITE : WORTH_GREY;
                    const u64 q_left = left - n;
                    if (q_left >= need && run_length(q, need) >= need)
                        break;
                }
                n++;
            }
            w[0] = static_cast<u8>(CODE_GREYS + n);
            for (u32 k = 0; k < n; k++)
                w[1 + k] = p[4 * k];
            b.used += 1 + n;
        } else {
            while (n < cap) {
                const u8 *q = p + 4 * n;
                if (grey(q) || (n + 1 < left && px(q + 4) == px(q)))
                    break;
                n++;
            }
            w[0] = static_cast<u8>(CODE_PIXELS + n);
            memcpy(w + 1, p, 4 * n);
            b.used += 1 + 4 * n;
        }
        i += n;
    }
    return buf_add_bytes(out, b.bytes, b.used);
}

bool tile_pack(buf *out, const u8 *pixels, u32 width, u32 height, const u64 *z, u32 z_count) {
    if (out->failed)
        return false;
    if (height > TILE_HEIGHT_MAX) {
        out->failed = true;
        return false;
    }
    if (!z)
        z_count = 0;
    const u32 bands = width && height ? (height + TILE_BAND_ROWS - 1) / TILE_BAND_ROWS : 0;
    const u8 band_count = static_cast<u8>(bands);
    if (!buf_add_bytes(out, &band_count, 1))
        return false;
    const u64 row_bytes = 4ull * width;
    const u64 full_length = TILE_BAND_ROWS * row_bytes;
    for (u32 first = 0; first < bands; first += NUMBER_LANES) {
        // The numbers of a group of whole bands at once; a group with the short last band
        // in it, one band at a time.
        const u32 in_group = bands - first < NUMBER_LANES ? bands - first : NUMBER_LANES;
        const u8 *band[NUMBER_LANES];
        u64 length[NUMBER_LANES], number[NUMBER_LANES];
        for (u32 j = 0; j < in_group; j++) {
            const u32 top = (first + j) * TILE_BAND_ROWS;
            const u32 rows = height - top < TILE_BAND_ROWS ? height - top : TILE_BAND_ROWS;
            band[j] = pixels + top * row_bytes;
            length[j] = rows * row_bytes;
        }
        if (in_group == NUMBER_LANES && length[NUMBER_LANES - 1] == full_length) {
            numbers<NUMBER_LANES>(band, full_length, number);
        } else {
            for (u32 j = 0; j < in_group; j++)
                numbers<1>(&band[j], length[j], &number[j]);
        }
        for (u32 j = 0; j < in_group; j++) {
            const u32 k = first + j;
            const bool held = k < z_count && z[k] == number[j];
            u8 head[BAND_HEAD];
            put_be(head, number[j], 8);
            head[8] = held ? 0 : 1;
            put_be(head + 9, 0, 4);
            if (held) {
                if (!buf_add_bytes(out, head, 9))
                    return false;
                continue;
            }
            if (!buf_add_bytes(out, head, BAND_HEAD))
                return false;
            const u64 at = out->content.length - 4;
            if (!tile_band_code(out, band[j], length[j] / 4))
                return false;
            const u64 coded = out->content.length - at - 4;
            if (coded > 0xFFFFFFFFull) {
                out->failed = true;
                return false;
            }
            put_be(reinterpret_cast<u8 *>(out->content.pointer) + at, coded, 4);
        }
    }
    return true;
}
