// Dynamic strings: the operations that build text into descriptors.
//
// A dynamic string is a class 2 `dsc` whose bytes are a block of exactly `length` bytes in
// the zone "STR$STRING_ZONE" (QUICK_FIT, created on first use). Every operation writes its
// result into a destination descriptor the caller passes (class 1, 2 or 11), assembling it
// first in a private work block, so a source may also be the destination. Operations never
// end the process: they return condition values (cond.h) and callers treat any value with
// the low bit clear as the failure of their own step ("out of memory" as a rule).
//
//     dsc s; dsc_init(&s);
//     if (!cond_ok(str_concat(&s, DSC("a="), &value, nullptr))) ...
//     str_free(&s);
#pragma once

#include "common/dsc.h"

// The zone of dynamic strings (created under a one-time initialisation on first call).
u32 str_zone();

// How a descriptor of any readable class is read: its bytes and their count. Fails with
// STR_ILLSTRCLA for an unsupported class or a null descriptor, or with the string zone's
// status when a dynamic descriptor is not one of its blocks.
u32 str_analyze(const dsc *d, u32 *length, char **pointer);

u32 str_get(u16 n, dsc *dst); // n blanks; dst must be dynamic
u32 str_free(dsc *dst);       // dst must be dynamic; empty afterwards
u32 str_copy(dsc *dst, const dsc *src);
u32 str_copy_bytes(dsc *dst, u16 length, const void *p);
u32 str_append(dsc *dst, const dsc *src);
// The sources in order; the list ends with a null pointer.
u32 str_concat(dsc *dst, ...) __attribute__((sentinel));
u32 str_left(dsc *dst, const dsc *src, i32 end);                 // bytes 1..end (1-based)
i32 str_position(const dsc *src, const dsc *sub, i32 start = 1); // 1-based, 0 if none
i32 str_find_in_set(const dsc *src, const dsc *set);
i32 str_find_not_in_set(const dsc *src, const dsc *set);
u32 str_upcase(dsc *dst, const dsc *src);
u32 str_trim(dsc *dst, const dsc *src, u16 *length = nullptr);      // no trailing blanks/tabs
int str_compare(const dsc *a, const dsc *b);                        // -1, 0, 1; blank-padded
int str_compare_blind(const dsc *a, const dsc *b);                  // the same, case-blind
int str_differs(const dsc *a, const dsc *b);                        // 0 when equal, else 1
u32 str_element(dsc *dst, i32 n, const dsc *delim, const dsc *src); // n-th field, 0-based
u32 str_translate(dsc *dst, const dsc *src, const dsc *tran, const dsc *match);

// The upper-case form of one byte (DEC Multinational rule) used by str_upcase.
u8 str_upcase_byte(u8 c);
