// Dynamic strings: results in every destination class, limits, aliasing and the string
// operations' own rules (positions, elements, case, translation).
#include "common/cond.h"
#include "common/str.h"
#include "common/vm.h"
#include "kit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the string operations through the status they return and the bytes they leave in the
// destination. The helper owns one dynamic descriptor: it starts out empty or filled, is handed to
// the operations by address and releases its block when it goes out of scope. Blocks are also
// looked up in the string zone, to show that their size equals the string length. Many cases use
// one string as both source and destination, or check that a refused call leaves the old value in
// place.
struct dyn {
    dsc d;
    dyn() { dsc_init(&d); }
    explicit dyn(const std::string &s) {
        dsc_init(&d);
        // The cast keeps the low 16 bits of the size, so callers must stay within 65535 bytes.
        EXPECT_EQ(str_copy_bytes(&d, static_cast<u16>(s.size()), s.data()), SS_NORMAL);
    }
    ~dyn() { str_free(&d); }
    std::string str() const { return kit_text(d); }
};

} // namespace

TEST(Str, DynamicBlocksHaveExactSize) {
    dyn a("hello");
    EXPECT_EQ(vm_check_block(a.d.pointer, str_zone(), 5), SS_NORMAL);
    EXPECT_EQ(str_append(&a.d, DSC(", world")), SS_NORMAL);
    EXPECT_EQ(a.str(), "hello, world");
    // The 5-byte block was replaced by one of exactly 5 + 7 = 12 bytes; there is no spare room and
    // no terminating NUL.
    EXPECT_EQ(vm_check_block(a.d.pointer, str_zone(), 12), SS_NORMAL);
    // Copy onto itself, and of an empty source.
    EXPECT_EQ(str_copy(&a.d, &a.d), SS_NORMAL);
    EXPECT_EQ(a.str(), "hello, world");
    // Source and destination are the same block, so the old bytes must stay readable until the
    // 24-byte result is built.
    EXPECT_EQ(str_append(&a.d, &a.d), SS_NORMAL);
    EXPECT_EQ(a.str(), "hello, worldhello, world");
    EXPECT_EQ(str_copy(&a.d, DSC("")), SS_NORMAL);
    // An empty dynamic string has no block at all: null pointer and length 0, with the class kept.
    EXPECT_EQ(a.d.pointer, nullptr);
    EXPECT_EQ(a.d.length, 0);
    EXPECT_EQ(a.d.dclass, DSC_CLASS_D);
    EXPECT_EQ(str_get(4, &a.d), SS_NORMAL);
    EXPECT_EQ(a.str(), "    ");
    EXPECT_EQ(str_get(0, &a.d), SS_NORMAL);
    EXPECT_EQ(a.d.pointer, nullptr);
    dsc st = kit_view("x");
    // Getting and freeing blocks is refused for a descriptor that is not dynamic.
    EXPECT_EQ(str_get(3, &st), STR_ILLSTRCLA);
    EXPECT_EQ(str_free(&st), STR_ILLSTRCLA);
    EXPECT_EQ(str_free(nullptr), STR_MISSINGARG);
    // A dynamic descriptor that does not match its block is refused, and the block stays.
    dyn held("abc");
    // This copy shares the pointer of held, and held stays the owner. Length 0 with a block
    // attached must be refused, not taken for an empty string.
    dsc wrong = held.d;
    wrong.length = 0;
    EXPECT_EQ(str_free(&wrong), LIB_BADBLOSIZ);
    EXPECT_EQ(vm_check_block(held.d.pointer, str_zone(), 3), SS_NORMAL);
    EXPECT_EQ(str_copy(nullptr, DSC("a")), STR_MISSINGARG);
}

TEST(Str, LimitOf65535Bytes) {
    // 65000 + 536 is 65536, one byte over the limit; cutting r to 535 below makes it fit exactly.
    std::string big(65000, 'a'), rest(536, 'b');
    dyn a(big);
    dsc r;
    dsc_make(&r, rest.data(), rest.size());
    EXPECT_EQ(str_append(&a.d, &r), STR_TOOLONG);
    EXPECT_EQ(a.str(), big); // unchanged
    r.length = 535;
    EXPECT_EQ(str_append(&a.d, &r), SS_NORMAL);
    EXPECT_EQ(a.d.length, 65535);

    dyn c;
    std::string piece(300, 'p');
    dsc p;
    dsc_make(&p, piece.data(), piece.size());
    // 219 pieces of 300 bytes pass the limit at the 219th.
    EXPECT_EQ(str_concat(&c.d, &a.d, &p, nullptr), STR_TOOLONG);
    // The null pointer ends the argument list, and leaving it out would make the call read past
    // its arguments.
    EXPECT_EQ(str_concat(&c.d, &p, &p, DSC("!"), nullptr), SS_NORMAL);
    EXPECT_EQ(c.str(), piece + piece + "!");
    // The destination is also the middle source, so its 601 old bytes must outlive the building of
    // the 603 new ones.
    EXPECT_EQ(str_concat(&c.d, DSC("<"), &c.d, DSC(">"), nullptr), SS_NORMAL);
    EXPECT_EQ(c.str(), "<" + piece + piece + "!>");
    EXPECT_EQ(str_concat(&c.d, nullptr), SS_NORMAL);
    EXPECT_EQ(c.d.length, 0);
}

TEST(Str, FixedAndVaryingDestinations) {
    char ten[10] = {};
    dsc fixed = dsc_static(ten, 10);
    EXPECT_EQ(str_copy(&fixed, DSC("123456789012")), STR_TRUNCATED);
    // Truncation counts as a failure even though the first 10 bytes were stored.
    EXPECT_FALSE(cond_ok(STR_TRUNCATED));
    EXPECT_EQ(std::string(ten, 10), "1234567890");
    EXPECT_EQ(str_copy(&fixed, DSC("abcd")), SS_NORMAL);
    // A fixed destination keeps its length, so the rest is filled with blanks and nothing of the
    // earlier text stays.
    EXPECT_EQ(std::string(ten, 10), "abcd      ");
    dsc broken{4, DSC_DTYPE_T, DSC_CLASS_S, nullptr};
    EXPECT_EQ(str_copy(&broken, DSC("x")), SS_ACCVIO);

    // Storage of a varying string: a 16-bit current length, then the text. The descriptor length
    // of 6 is the room for text and leaves out the two count bytes.
    struct {
        u16 cur;
        char text[6];
    } vs{};
    dsc varying{6, DSC_DTYPE_T, DSC_CLASS_VS, reinterpret_cast<char *>(&vs)};
    EXPECT_EQ(str_copy(&varying, DSC("abc")), SS_NORMAL);
    EXPECT_EQ(vs.cur, 3);
    EXPECT_EQ(std::string(vs.text, 3), "abc");
    EXPECT_EQ(str_copy(&varying, DSC("abcdefgh")), STR_TRUNCATED);
    EXPECT_EQ(vs.cur, 6);
    // Read back as a source: the stored current length counts.
    dyn out;
    EXPECT_EQ(str_copy(&out.d, &varying), SS_NORMAL);
    EXPECT_EQ(out.str(), "abcdef");

    char arr[] = "arraybytes";
    // For an array the size in the last field, 5, gives the source length, not the element length
    // of 1 in the first field.
    dsc_array a{1, DSC_DTYPE_T, DSC_CLASS_A, arr, 0, 0, 0, 1, 5};
    EXPECT_EQ(str_copy(&out.d, reinterpret_cast<dsc *>(&a)), SS_NORMAL);
    EXPECT_EQ(out.str(), "array");

    dsc bad{3, DSC_DTYPE_T, 7, arr};
    EXPECT_EQ(str_copy(&out.d, &bad), STR_ILLSTRCLA);
    EXPECT_EQ(str_copy(&bad, DSC("x")), STR_ILLSTRCLA);
    // A null source is reported as a bad class, while a null destination gives STR_MISSINGARG.
    EXPECT_EQ(str_copy(&out.d, nullptr), STR_ILLSTRCLA);
    EXPECT_EQ(str_copy_bytes(&out.d, 3, nullptr), STR_MISSINGARG);
}

TEST(Str, UnconfirmedDynamicStringsGiveTheZoneStatus) {
    char stack[8] = "abcdefg";
    dsc fake{7, DSC_DTYPE_T, DSC_CLASS_D, stack};
    dyn out;
    EXPECT_EQ(str_copy(&out.d, &fake), LIB_BADBLOADR);
    EXPECT_EQ(str_copy(&fake, DSC("x")), LIB_BADBLOADR);
    dyn a("abc");
    dsc wrong = a.d;
    wrong.length = 2;
    EXPECT_EQ(str_append(&wrong, DSC("x")), LIB_BADBLOSIZ);
    // These functions have no status to return, so an unconfirmed string yields a fixed answer: 0
    // here although the texts differ, and 1 from str_differs even for a string against itself. A 0
    // from str_compare is therefore no proof of equal bytes.
    EXPECT_EQ(str_compare(&fake, DSC("abc")), 0);
    EXPECT_EQ(str_differs(&fake, &fake), 1);
    EXPECT_EQ(str_position(&fake, DSC("a")), 0);
}

TEST(Str, LeftAndPositions) {
    dyn d;
    // The end position is one-based and inclusive. Past the end the whole string is copied with
    // STR_CLAMPED, which is a success, unlike STR_TRUNCATED; zero or less gives an empty string.
    struct row {
        i32 end;
        const char *want;
        u32 status;
    } rows[] = {{3, "abc", SS_NORMAL},
                {6, "abcdef", SS_NORMAL},
                {9, "abcdef", STR_CLAMPED},
                {0, "", SS_NORMAL},
                {-5, "", SS_NORMAL}};
    for (const row &r : rows) {
        EXPECT_EQ(str_left(&d.d, DSC("abcdef"), r.end), r.status) << r.end;
        EXPECT_EQ(d.str(), r.want) << r.end;
    }
    EXPECT_TRUE(cond_ok(STR_CLAMPED));

    // Positions count from 1 and 0 means "not found". A start below 1 is taken as 1, so -4 finds
    // "bc" at 2. An empty substring is found at the start position itself.
    struct pos {
        const char *s, *sub;
        i32 start, want;
    } p[] = {{"abcabc", "bc", 1, 2}, {"abcabc", "bc", 3, 5},  {"abcabc", "bc", -4, 2},
             {"abcabc", "x", 1, 0},  {"abcabc", "", 4, 4},    {"abcabc", "", -1, 1},
             {"ab", "abc", 1, 0},    {"abcabc", "abc", 5, 0}, {"", "", 1, 1}};
    for (const pos &r : p) {
        dsc s = kit_view(r.s), sub = kit_view(r.sub);
        EXPECT_EQ(str_position(&s, &sub, r.start), r.want) << r.s << "/" << r.sub;
    }
    // The earliest byte that belongs to the set wins, whatever its place in the set: "o" at 5
    // comes before the blank at 6.
    EXPECT_EQ(str_find_in_set(DSC("hello world"), DSC(" ow")), 5);
    EXPECT_EQ(str_find_in_set(DSC("hello"), DSC("xyz")), 0);
    EXPECT_EQ(str_find_not_in_set(DSC("  \tx"), DSC(" \t")), 4);
    EXPECT_EQ(str_find_not_in_set(DSC("aaa"), DSC("a")), 0);
    // The literal is split because "a" is a hex digit and would otherwise join the escape.
    EXPECT_EQ(str_find_in_set(DSC("\xff"
                                  "a"),
                              DSC("\xff")),
              1);
}

TEST(Str, CompareAndCase) {
    // The shorter string is compared as if padded with blanks: "abc" equals "abc  ", and "ab" is
    // greater than "ab\x01" because a blank is 0x20. str_differs does not pad. Bytes compare
    // unsigned, so 0x80 is above 0x7f.
    struct row {
        const char *a, *b;
        int cmp, blind, differs;
    } rows[] = {
        {"abc", "abc", 0, 0, 0}, {"abc", "abc  ", 0, 0, 1},   {"abc", "abd", -1, -1, 1},
        {"abc", "ABC", 1, 0, 1}, {"ab", "ab\x01", 1, 1, 1},   {"\xe9", "\xc9", 1, 0, 1},
        {"", "", 0, 0, 0},       {"a\x80", "a\x7f", 1, 1, 1},
    };
    for (const row &r : rows) {
        dsc a = kit_view(r.a), b = kit_view(r.b);
        EXPECT_EQ(str_compare(&a, &b), r.cmp) << r.a << "|" << r.b;
        EXPECT_EQ(str_compare(&b, &a), -r.cmp) << r.a << "|" << r.b;
        EXPECT_EQ(str_compare_blind(&a, &b), r.blind) << r.a << "|" << r.b;
        EXPECT_EQ(str_differs(&a, &b), r.differs) << r.a << "|" << r.b;
    }
    // The DEC Multinational rule: which bytes move 0x20 down.
    for (int c = 0; c < 256; c++) {
        bool moves =
            (c >= 0x61 && c <= 0x7A) || (c >= 0xE0 && c <= 0xEF) || (c >= 0xF1 && c <= 0xFD);
        EXPECT_EQ(str_upcase_byte(static_cast<u8>(c)), moves ? c - 0x20 : c) << c;
    }
    dyn u;
    EXPECT_EQ(str_upcase(&u.d, DSC("Mixed case \xf0\xf1\xfe")), SS_NORMAL);
    EXPECT_EQ(u.str(), "MIXED CASE \xf0\xd1\xfe");
}

TEST(Str, TrimElementTranslate) {
    dyn t;
    u16 len = 99;
    // Blanks and tabs are removed at the end only; the leading ones survive in the "  lead" case.
    EXPECT_EQ(str_trim(&t.d, DSC("value \t \t"), &len), SS_NORMAL);
    EXPECT_EQ(t.str(), "value");
    EXPECT_EQ(len, 5);
    EXPECT_EQ(str_trim(&t.d, DSC(" \t "), &len), SS_NORMAL);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(str_trim(&t.d, DSC("  lead"), nullptr), SS_NORMAL);
    EXPECT_EQ(t.str(), "  lead");

    // Elements count from 0, and two delimiters in a row enclose an empty one.
    const char *want[] = {"a", "b", "", "c"};
    for (int n = 0; n < 4; n++) {
        dyn e;
        EXPECT_EQ(str_element(&e.d, n, DSC(","), DSC("a,b,,c")), SS_NORMAL);
        EXPECT_EQ(e.str(), want[n]);
    }
    // The four refused calls that follow must leave this value alone. The delimiter has to be
    // exactly one character.
    dyn e("keep");
    EXPECT_EQ(str_element(&e.d, 4, DSC(","), DSC("a,b,,c")), STR_NOELEM);
    EXPECT_EQ(str_element(&e.d, -1, DSC(","), DSC("a,b,,c")), STR_NOELEM);
    EXPECT_EQ(str_element(&e.d, 0, DSC(",;"), DSC("a,b")), STR_INVDELIM);
    EXPECT_EQ(str_element(&e.d, 0, DSC(""), DSC("a,b")), STR_INVDELIM);
    EXPECT_EQ(e.str(), "keep");
    // Even an empty source has element 0, and a trailing delimiter opens one more empty element.
    EXPECT_EQ(str_element(&e.d, 0, DSC(","), DSC("")), SS_NORMAL);
    EXPECT_EQ(e.str(), "");
    EXPECT_EQ(str_element(&e.d, 1, DSC(","), DSC("x,")), SS_NORMAL);
    EXPECT_EQ(e.str(), "");

    dyn tr("a-b_c.d");
    // The replacements come before the characters to match: "-" becomes "+" and "_" becomes "/".
    // Source and destination are the same string.
    EXPECT_EQ(str_translate(&tr.d, &tr.d, DSC("+/"), DSC("-_.")), SS_NORMAL);
    EXPECT_EQ(tr.str(), "a+b/c d"); // "." has no partner in tran: a blank
    EXPECT_EQ(str_translate(&tr.d, DSC("aaa"), DSC("xy"), DSC("aa")), SS_NORMAL);
    EXPECT_EQ(tr.str(), "xxx"); // the first index in match wins
}
