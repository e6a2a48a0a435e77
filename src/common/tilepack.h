// The packed tile: how a tile's pixels travel to an editor page that already holds most of
// them. Portable and pure (no state, no locks); the `tile` request calls tile_z_parse on
// the page's `z` and tile_pack on the worker's pixels.
//
// A tile is cut into bands of TILE_BAND_ROWS rows (the last may be shorter). Each band has
// a 64-bit number, a hash of its pixel bytes that is never 0. The page sends back the
// numbers it holds, position by position, and a band whose number it already has costs 9
// bytes: an unchanged 512x512 tile is 145 bytes, and a changed line of text resends only
// the bands it crosses. The layout, all numbers big-endian:
//
//     band count (1)  then per band: number (8), data follows (1: 0 or 1),
//                     and when 1: length (4) and that many bytes of run code
//
// The run code is a sequence of pieces, each led by a byte c: 0-63 is c + 1 copies of the
// 4-byte pixel that follows; 64-127 is c - 63 white pixels and nothing follows; 128-191 is
// c - 127 pixels of 4 bytes that follow; 192-255 is c - 191 grey pixels (g, g, g, 255) of
// one byte each. Paper is white and text anti-aliasing is grey, so the common tile codes
// to one byte per 64 pixels of paper and one byte per pixel of text; a photo costs about
// 4 bytes per pixel plus one per 64. The coder makes the choices the page's size depends
// on in one fixed way (tile_band_code), so the same band always gives the same bytes.
//
// Speed: this runs on every tile a page asks for, after every change, and most bands are
// then ones the page holds, so numbering is most of the work. The bands of a tile are
// numbered four at a time, side by side, and those the page lacks are coded while they are
// still in the cache; the coder writes its pieces into a block on the stack and hands the
// buffer whole blocks, so no pixel costs an allocation or a call into the buffer.
#pragma once

#include "common/buf.h"
#include "common/dsc.h"
#include "common/types.h"

constexpr u32 TILE_BAND_ROWS = 32;
constexpr u32 TILE_Z_MAX = 32;      // band numbers a page may name
constexpr u32 TILE_BANDS_MAX = 255; // the band count is one byte
constexpr u32 TILE_HEIGHT_MAX = TILE_BANDS_MAX * TILE_BAND_ROWS;

// The band numbers a page names in its `z` query value: returns how many (into out), or
// 0 when z breaks a rule (length a multiple of 16, not 0, below 528; only 0-9 a-f).
// out is left as it was when z breaks a rule.
u32 tile_z_parse(const dsc *z, u64 out[TILE_Z_MAX]);
// The 64-bit number of a band's pixel bytes (never 0). bytes may be null when length is 0.
u64 tile_band_number(const u8 *bytes, u64 length);
// Appends the run code of `count` RGBA pixels; false when the buffer failed.
bool tile_band_code(buf *out, const u8 *pixels, u64 count);
// Appends the packed tile of width x height RGBA pixels (rows top down), leaving out the
// bands whose number equals z[i] at the same position i (z may be null, z_count 0).
// A width or height of 0 packs the band count 0. False when the buffer failed; a height
// above TILE_HEIGHT_MAX (more bands than the count holds) or a band whose code would not
// fit its 4-byte length fails the buffer too.
bool tile_pack(buf *out, const u8 *pixels, u32 width, u32 height, const u64 *z, u32 z_count);
