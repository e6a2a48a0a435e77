// Byte buffers: the limit and the sticky failure, the growth rule, appends from the
// buffer's own content, and HTML escaping straight into a buffer.
#include "common/buf.h"
#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"
#include "common/vm.h"
#include "kit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Creates the zone on the first call and returns the same one afterwards, so all tests here share
// it. Nothing deletes it, which is why each test frees its own buffers.
u32 zone() {
    static u32 id = [] {
        u32 z = 0;
        vm_create_zone(&z, VM_QUICK_FIT, 32);
        return z;
    }();
    return id;
}

std::string content(const buf &b) {
    return kit_text(b.content);
}

} // namespace

TEST(Buf, LimitAndStickyFailure) {
    buf b;
    buf_init(&b, zone(), 1000);
    std::string piece(100, 'x');
    dsc p;
    dsc_make(&p, piece.data(), piece.size());
    // Ten pieces of 100 bytes reach the limit of 1000 exactly, which is still allowed; the next
    // single byte is refused and leaves the content as it was.
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(buf_add(&b, &p));
    EXPECT_EQ(b.content.length, 1000u);
    EXPECT_FALSE(buf_add(&b, DSC("y")));
    EXPECT_TRUE(b.failed);
    // An empty append would fit, but after one failure each append fails. A caller can therefore
    // make many appends and check only the last result.
    EXPECT_FALSE(buf_add(&b, DSC("")));
    EXPECT_FALSE(buf_add_number(&b, 1));
    EXPECT_FALSE(buf_add_html(&b, DSC("")));
    EXPECT_EQ(b.content.length, 1000u);
    // Freeing clears the failure and the content but keeps limit and zone, so the buffer can be
    // used again without buf_init.
    buf_free(&b);
    EXPECT_FALSE(b.failed);
    EXPECT_EQ(b.limit, 1000u);
    EXPECT_EQ(b.zone, zone());
    EXPECT_EQ(b.content.pointer, nullptr);
    EXPECT_TRUE(buf_add(&b, DSC("again")));
    buf_free(&b);

    buf d;
    // A limit of 0 selects the default limit, not an empty buffer.
    buf_init(&d, zone(), 0);
    EXPECT_EQ(d.limit, BUF_DEFAULT_LIMIT);
    EXPECT_TRUE(dsc64_valid(&d.content));
}

TEST(Buf, GrowthDoublesUpToTheLimit) {
    // Capacity starts at 256 and doubles until the content fits, capped at the limit. In the first
    // row 10 + 246 fill 256 exactly, one more byte gives 512, and 557 bytes need 1024. With limit
    // 600, the step to 600 bytes would double to 1024 and is cut to 600.
    struct row {
        u64 limit;
        std::vector<u64> appends;
        std::vector<u64> capacities;
    } rows[] = {
        {0, {10, 246, 1, 300}, {256, 256, 512, 1024}},
        {0, {5000}, {8192}},
        {1000, {300, 300, 400}, {512, 1000, 1000}},
        {600, {100, 500}, {256, 600}},
    };
    for (const row &r : rows) {
        buf b;
        buf_init(&b, zone(), r.limit);
        std::string want;
        for (size_t i = 0; i < r.appends.size(); i++) {
            // Each step uses its own letter, so bytes lost or misplaced when the block grows show
            // up in the comparison.
            std::string piece(r.appends[i], static_cast<char>('a' + i));
            ASSERT_TRUE(buf_add_bytes(&b, piece.data(), piece.size()));
            want += piece;
            EXPECT_EQ(b.capacity, r.capacities[i]) << r.limit << " step " << i;
            EXPECT_EQ(vm_check_block(b.content.pointer, zone(), b.capacity), SS_NORMAL);
        }
        EXPECT_EQ(content(b), want);
        buf_free(&b);
    }
}

TEST(Buf, AppendFromItsOwnContent) {
    buf b;
    buf_init(&b, zone(), 0);
    ASSERT_TRUE(buf_add(&b, DSC("0123456789")));
    // Repeatedly append the whole content: every step moves the block.
    for (int i = 0; i < 8; i++) {
        // The descriptor is copied first because the append changes b.content. As the content
        // doubles from 10 to 2560 bytes, the block is outgrown while view still points into it, so
        // the source must be copied before the old block is released.
        dsc64 view = b.content;
        ASSERT_TRUE(buf_add64(&b, &view));
    }
    std::string want = "0123456789";
    for (int i = 0; i < 8; i++)
        want += want;
    EXPECT_EQ(content(b), want);
    dsc64 tail;
    // Offset 5 counts from zero, so three bytes from there are "567".
    dsc64_sub(&tail, &b.content, 5, 3);
    ASSERT_TRUE(buf_add64(&b, &tail));
    EXPECT_EQ(content(b).substr(want.size()), "567");
    buf_free(&b);
}

TEST(Buf, NumbersAndHtml) {
    buf b;
    buf_init(&b, zone(), 0);
    buf_add_number(&b, 0);
    buf_add(&b, DSC(" "));
    // The largest 64-bit value, with 20 digits.
    buf_add_number(&b, 18446744073709551615ull);
    EXPECT_EQ(content(b), "0 18446744073709551615");
    buf_free(&b);

    // Long enough to cross many 96-byte blocks, with escapes at the block edges.
    std::string in;
    // Both pieces are 5 bytes, so the pattern repeats every 35. As 35 and 96 share no factor, the
    // escapes fall on every position within a block over the 15000 bytes.
    for (int i = 0; i < 3000; i++)
        in += (i % 7 == 0) ? "<&\"'>" : "ab\x01\tc";
    dsc d;
    dsc_make(&d, in.data(), 65535 < in.size() ? 65535 : in.size());
    ASSERT_TRUE(buf_add_html(&b, &d));
    dsc s;
    dsc_init(&s);
    // The descriptor version serves as the reference: both ways of escaping must give the same
    // bytes.
    ASSERT_EQ(text_html(&s, &d), SS_NORMAL);
    EXPECT_EQ(content(b), std::string(s.pointer, s.length));
    str_free(&s);
    buf_free(&b);
}
