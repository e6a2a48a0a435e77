// Condition values: the success bit, the fields, and the message lines.
#include "common/cond.h"
#include "common/str.h"

#include <gtest/gtest.h>

#include <string>

TEST(Cond, SuccessBitAndFields) {
    struct row {
        // Success is the lowest bit of the value, so the odd severities 1 and 3 are successes and
        // 0, 2 and 4 are not. STR_CLAMPED thus passes cond_ok although it reports something, while
        // a warning such as STR_TRUNCATED fails it.
        u32 value;
        bool ok;
        u32 facility, severity;
        char letter;
    } rows[] = {
        {SS_NORMAL, true, 0, 1, 'S'},
        {STR_INSVIRMEM, false, 36, 4, 'F'},
        {STR_CLAMPED, true, 36, 1, 'S'},
        {STR_TRUNCATED, false, 36, 0, 'W'},
        {LIB_NOTALLOC, false, 21, 0, 'W'},
        {LIB_BADTAGVAL, false, 21, 4, 'F'},
        {SS_BADPARAM, false, 0, 4, 'F'},
        {cond_make(21, 7, 3), true, 21, 3, 'I'},
        {cond_make(21, 7, 2), false, 21, 2, 'E'},
    };
    for (const row &r : rows) {
        EXPECT_EQ(cond_ok(r.value), r.ok) << std::hex << r.value;
        EXPECT_EQ(cond_facility(r.value), r.facility) << std::hex << r.value;
        EXPECT_EQ(cond_severity(r.value), r.severity) << std::hex << r.value;
        EXPECT_EQ(cond_letter(r.value), r.letter) << std::hex << r.value;
    }
    // The runtime's own message numbers have bit 15 set.
    EXPECT_EQ(cond_number(LIB_NOTALLOC) & 0x1000, 0x1000u);
    // Taking a value apart and putting it together again must give the same value.
    EXPECT_EQ(cond_make(36, cond_number(STR_TOOLONG), 4), STR_TOOLONG);
}

TEST(Cond, MessageLines) {
    dsc out;
    dsc_init(&out);
    EXPECT_EQ(cond_text(&out, STR_TOOLONG), SS_NORMAL);
    EXPECT_EQ(std::string(out.pointer, out.length),
              "%STR-F-TOOLONG, a string would exceed 65535 bytes");
    str_free(&out);
    EXPECT_EQ(cond_text(&out, LIB_NOTALLOC), SS_NORMAL);
    EXPECT_EQ(std::string(out.pointer, out.length), "%LIB-W-NOTALLOC, the block is not allocated");
    str_free(&out);
    // An unknown value is no error for cond_text: it still succeeds and writes a line with the
    // number in hex.
    EXPECT_EQ(cond_text(&out, 0x12345678), SS_NORMAL);
    EXPECT_EQ(std::string(out.pointer, out.length), "%NONAME-?-NOMSG, message number 0x12345678");
    str_free(&out);
    // With false the line starts with "-" instead of "%", the mark of a line that continues a
    // message.
    EXPECT_EQ(cond_line(&out, false, DSC("DSC"), 'I', DSC("FRAME"), DSC("#0 x")), SS_NORMAL);
    EXPECT_EQ(std::string(out.pointer, out.length), "-DSC-I-FRAME, #0 x");
    str_free(&out);
    // Here an unknown value gives a null pointer, so callers must check before they use the name.
    EXPECT_EQ(cond_ident(0x7), nullptr);
}
