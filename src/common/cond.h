// Condition values: the 32-bit statuses the runtime (descriptors, strings, zones, buffers,
// text encodings) returns, and the "%FAC-L-IDENT, text" form of fatal message lines.
//
// Layout: bits 0-2 severity (0 warning, 1 success, 2 error, 3 informational, 4 severe),
// bits 3-15 message number, bits 16-27 facility (0 system, 21 the library: zones and byte
// moves, 36 strings), bits 28-31 zero. A value is a success when it is odd; callers test
// only that bit (cond_ok) unless they look for one particular value. Code above the
// runtime does not make condition values of its own: it turns them into reason texts.
#pragma once

#include "common/dsc.h"

constexpr u32 COND_SEV_WARNING = 0;
constexpr u32 COND_SEV_SUCCESS = 1;
constexpr u32 COND_SEV_ERROR = 2;
constexpr u32 COND_SEV_INFO = 3;
constexpr u32 COND_SEV_SEVERE = 4;

constexpr u32 COND_FAC_SYSTEM = 0;
constexpr u32 COND_FAC_LIB = 21;
constexpr u32 COND_FAC_STR = 36;

// Every value the runtime returns.
constexpr u32 SS_NORMAL = 0x00000001;      // the operation succeeded
constexpr u32 SS_ACCVIO = 0x0000000C;      // a non-empty range has a null pointer
constexpr u32 SS_BADPARAM = 0x00000014;    // a bad parameter (percent-decoding)
constexpr u32 STR_CLAMPED = 0x00248409;    // success: a start or end position was clamped
constexpr u32 STR_TRUNCATED = 0x00248200;  // warning: result truncated to the destination
constexpr u32 STR_INVDELIM = 0x00248210;   // warning: element delimiter not one character
constexpr u32 STR_NOELEM = 0x00248218;     // warning: no such element
constexpr u32 STR_ILLSTRCLA = 0x00248054;  // unsupported descriptor class
constexpr u32 STR_MISSINGARG = 0x00248064; // a required argument is missing
constexpr u32 STR_INSVIRMEM = 0x0024806C;  // not enough memory
constexpr u32 STR_TOOLONG = 0x00248074;    // a string would exceed 65535 bytes
constexpr u32 LIB_INSVIRMEM = 0x00158214;  // not enough memory (table full, no area)
constexpr u32 LIB_BADDSC64 = 0x00158224;   // a byte move received a malformed dsc64
constexpr u32 LIB_INVARG = 0x00158234;     // invalid zone creation parameters
constexpr u32 LIB_BADBLOADR = 0x00158264;  // not a block of the zone (or buffer not empty)
constexpr u32 LIB_BADBLOSIZ = 0x0015826C;  // invalid block size
constexpr u32 LIB_MISSINGARG = 0x0015835C; // a required argument is missing
constexpr u32 LIB_BADTAGVAL = 0x001583B4;  // a damaged block
constexpr u32 LIB_PAGELIMIT = 0x001583C4;  // the zone's page limit is reached
constexpr u32 LIB_BADZONE = 0x001583D4;    // no such zone, or its structure is damaged
constexpr u32 LIB_NOTALLOC = 0x00159038;   // warning: the block is not allocated

constexpr bool cond_ok(u32 status) {
    return (status & 1) != 0;
}
constexpr u32 cond_severity(u32 status) {
    return status & 7;
}
constexpr u32 cond_number(u32 status) {
    return (status >> 3) & 0x1FFF;
}
constexpr u32 cond_facility(u32 status) {
    return (status >> 16) & 0xFFF;
}
constexpr u32 cond_make(u32 facility, u32 number, u32 severity) {
    return (facility << 16) | (number << 3) | severity;
}

// The severity letter of a message line: W, S, E, I, F ('?' beyond).
char cond_letter(u32 status);
// The facility name of a value: "SYSTEM", "LIB", "STR", or "NONAME" for any other.
const dsc *cond_facility_name(u32 status);
// The identifier of a known value ("TOOLONG", "BADBLOADR", ...), or null when unknown.
const dsc *cond_ident(u32 status);

// Appends one message line to the dynamic `out`: "%" (first line) or "-" (further lines),
// FACILITY, "-", letter, "-", IDENT, ", " and text.
u32 cond_line(dsc *out, bool first, const dsc *facility, char letter, const dsc *ident,
              const dsc *text);

// Appends the line of a runtime status to the dynamic `out`, for logs and reasons:
// "%STR-F-TOOLONG, a string would exceed 65535 bytes"; an unknown value is written as
// "%NONAME-?-NOMSG, message number 0x" and eight hex digits.
u32 cond_text(dsc *out, u32 status);
