// Condition values: the one table of the runtime's values with their identifiers and
// texts, and the "%FAC-L-IDENT, text" message lines built from them. Logs and reason
// texts call cond_text; the fatal report of dsc.cpp writes its own lines in the same form.
#include "common/cond.h"

#include "common/str.h"

namespace {

// Idents and texts are held by value in static rows, so a pointer into a row, as cond_ident
// returns, stays valid for the whole run.
struct cond_entry {
    u32 value;
    dsc ident;
    dsc text;
};

// INSVIRMEM and MISSINGARG each stand here twice, once for LIB and once for STR. The ident alone
// is therefore ambiguous, and only the facility in the message line tells them apart. Values must
// stay unique, because find stops at the first match.
constexpr cond_entry entries[] = {
    {SS_NORMAL, dsc_lit("NORMAL"), dsc_lit("the operation succeeded")},
    {SS_ACCVIO, dsc_lit("ACCVIO"), dsc_lit("a non-empty range has a null pointer")},
    {SS_BADPARAM, dsc_lit("BADPARAM"), dsc_lit("a bad parameter")},
    {STR_CLAMPED, dsc_lit("CLAMPED"), dsc_lit("a start or end position was clamped")},
    {STR_TRUNCATED, dsc_lit("TRUNCATED"), dsc_lit("the result was truncated to the destination")},
    {STR_INVDELIM, dsc_lit("INVDELIM"), dsc_lit("an element delimiter is not one character")},
    {STR_NOELEM, dsc_lit("NOELEM"), dsc_lit("no such element")},
    {STR_ILLSTRCLA, dsc_lit("ILLSTRCLA"), dsc_lit("unsupported descriptor class")},
    {STR_MISSINGARG, dsc_lit("MISSINGARG"), dsc_lit("a required argument is missing")},
    {STR_INSVIRMEM, dsc_lit("INSVIRMEM"), dsc_lit("not enough memory")},
    {STR_TOOLONG, dsc_lit("TOOLONG"), dsc_lit("a string would exceed 65535 bytes")},
    {LIB_INSVIRMEM, dsc_lit("INSVIRMEM"), dsc_lit("not enough memory")},
    {LIB_BADDSC64, dsc_lit("BADDSC64"),
     dsc_lit("a byte move received a malformed 64-bit descriptor")},
    {LIB_INVARG, dsc_lit("INVARG"), dsc_lit("invalid zone creation parameters")},
    {LIB_BADBLOADR, dsc_lit("BADBLOADR"), dsc_lit("not a block of the zone")},
    {LIB_BADBLOSIZ, dsc_lit("BADBLOSIZ"), dsc_lit("invalid block size")},
    {LIB_MISSINGARG, dsc_lit("MISSINGARG"), dsc_lit("a required argument is missing")},
    {LIB_BADTAGVAL, dsc_lit("BADTAGVAL"), dsc_lit("a damaged block")},
    {LIB_PAGELIMIT, dsc_lit("PAGELIMIT"), dsc_lit("the zone's page limit is reached")},
    {LIB_BADZONE, dsc_lit("BADZONE"), dsc_lit("no such zone, or the zone's structure is damaged")},
    {LIB_NOTALLOC, dsc_lit("NOTALLOC"), dsc_lit("the block is not allocated")},
};

// A linear scan that matches the whole 32-bit value, severity bits included. Null means the value
// is not in the table, and both callers test for it.
const cond_entry *find(u32 status) {
    for (const cond_entry &e : entries) {
        if (e.value == status)
            return &e;
    }
    return nullptr;
}

constexpr dsc fac_system = dsc_lit("SYSTEM");
constexpr dsc fac_lib = dsc_lit("LIB");
constexpr dsc fac_str = dsc_lit("STR");
constexpr dsc fac_none = dsc_lit("NONAME");

} // namespace

// The position in the string is the severity: 0x00248074 & 7 is 4, which gives 'F'. The three bits
// can also hold 5 to 7, and those get '?' instead of reading the terminator or beyond.
char cond_letter(u32 status) {
    static const char letters[] = "WSEIF";
    const u32 s = cond_severity(status);
    return s < 5 ? letters[s] : '?';
}

// The name comes from the facility bits alone, so it works for values the table lacks: 0x00158264
// >> 16 is 0x15, that is 21, hence "LIB".
const dsc *cond_facility_name(u32 status) {
    switch (cond_facility(status)) {
    case COND_FAC_SYSTEM:
        return &fac_system;
    case COND_FAC_LIB:
        return &fac_lib;
    case COND_FAC_STR:
        return &fac_str;
    default:
        return &fac_none;
    }
}

const dsc *cond_ident(u32 status) {
    const cond_entry *e = find(status);
    return e ? &e->ident : nullptr;
}

// `out` is both the destination and the first source, which makes the concatenation an append. The
// separators are views of locals, valid only during this call. The closing null ends the argument
// list and must stay last.
u32 cond_line(dsc *out, bool first, const dsc *facility, char letter, const dsc *ident,
              const dsc *text) {
    const char sep[3] = {'-', letter, '-'};
    const dsc lead = dsc_static(first ? "%" : "-", 1);
    const dsc mid = dsc_static(sep, 3);
    return str_concat(out, out, &lead, facility, &mid, ident, DSC(", "), text, nullptr);
}

u32 cond_text(dsc *out, u32 status) {
    const cond_entry *e = find(status);
    if (e)
        return cond_line(out, true, cond_facility_name(status), cond_letter(status), &e->ident,
                         &e->text);
    static const char digits[] = "0123456789abcdef";
    char hex[8];
    // Highest digit first: the shift runs from 28 down to 0, so leading zeros are kept and the
    // number always has eight digits.
    for (int i = 0; i < 8; i++)
        hex[i] = digits[(status >> (28 - 4 * i)) & 15];
    const dsc h = dsc_static(hex, 8);
    return str_concat(out, out, DSC("%NONAME-?-NOMSG, message number 0x"), &h, nullptr);
}
