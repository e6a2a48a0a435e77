// Byte buffers: growing output (pages, JSON answers, bodies, files) beyond the 65535 bytes
// of a dynamic string.
//
// A buffer owns one block of its zone and doubles it as it grows, up to its limit (256 MiB
// when initialised with 0). The first failing append (limit reached, no memory) sets
// `failed`, and every later append returns false without touching the buffer, so a caller
// assembles a whole page or body and tests the outcome once at the end. `content` may be
// handed out as a view; the next append invalidates it (the block may move).
//
//     buf b; buf_init(&b, zone, 0);
//     buf_add(&b, DSC("<p>")); buf_add_html(&b, &name); buf_add(&b, DSC("</p>"));
//     if (b.failed) ... "out of memory";
//     buf_free(&b);
#pragma once

#include "common/dsc.h"

constexpr u64 BUF_DEFAULT_LIMIT = 268435456; // 256 MiB
constexpr u64 BUF_FIRST_CAPACITY = 256;

struct buf {
    dsc64 content; // length = bytes written, pointer = the block (null while empty)
    u64 capacity;
    u64 limit;
    u32 zone;
    bool failed;
};

void buf_init(buf *b, u32 zone, u64 limit);
void buf_free(buf *b); // keeps limit and zone; clears failed
bool buf_add(buf *b, const dsc *s);
bool buf_add64(buf *b, const dsc64 *s); // s may lie inside b's own content
bool buf_add_bytes(buf *b, const void *p, u64 n);
bool buf_add_number(buf *b, u64 value);
bool buf_add_html(buf *b, const dsc *s); // escaped as text_html does
