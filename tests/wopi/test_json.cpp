// The JSON walker: what is valid, what each member delivers, the depth limit, escapes and
// surrogates, the integer range, and the array walk; and the writer pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/str.h"
#include "kit.h"

namespace {

// Runs the JSON reader over small documents held in strings and compares both its verdict and what
// it hands to a callback. The collectors get a vector through the context pointer and copy each
// delivered member into it, so the checks can run after the walk has ended. One helper walks the
// members of a top-level object, the other the objects inside one named array. The last test goes
// the other way and checks the text that the writer calls append to a string and to a buffer.
struct member {
    std::string key;
    int type;
    std::string text;
    long long number;
    bool is_integer;
};

bool collect(void *context, const dsc *key, const json_value *v) {
    auto *out = static_cast<std::vector<member> *>(context);
    out->push_back({kit_text(*key), v->type, kit_text(v->text), static_cast<long long>(v->number),
                    v->is_integer});
    return true;
}

// Tests that care only about the verdict leave out the vector; the members then land in scratch
// and are dropped.
bool walk(const std::string &doc, std::vector<member> *out = nullptr) {
    std::vector<member> scratch;
    dsc64 d;
    dsc64_make(&d, doc.data(), doc.size());
    return json_members(&d, collect, out ? out : &scratch);
}

// Needs levels of at least 2: nested(3) gives {"a":[[]]}, but nested(1) would give {"a":}, which
// is refused for its missing value and not for its depth.
std::string nested(int levels) {
    // A top-level object holding levels - 1 nested arrays: levels in all.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(JsonWalker, AcceptsAndRefusesDocuments) {
    struct row {
        std::string doc;
        bool valid;
    } rows[] = {
        {"\xEF\xBB\xBF{}", true},
        {" \t\r\n{ } \n", true},
        {"", false},
        {"[]", false},
        {"{}{}", false},
        {"{\"a\":1,}", false},
        {"{\"a\":01}", false},
        {"{\"a\":-}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":1e}", false},
        {"{\"a\":.5}", false},
        {"{\"a\":tru}", false},
        {"{\"a\":True}", false},
        {"{\"a\" 1}", false},
        {"{a:1}", false},
        {"{\"a\":[1,]}", false},
        {"{\"a\":[1 2]}", false},
        {"{\"a\":\"x\ny\"}", false},  // raw control byte in a string
        {"{\"a\":\"\\x\"}", false},   // unknown escape
        {"{\"a\":\"\\u12\"}", false}, // short \u
        {"{\"a\":\"\\u0000\"}", false},
        {"{\"a\":\"\\uDE00\"}", false}, // lone low surrogate
        {"{\"a\":\"\\uD83D\"}", false}, // high surrogate without its pair
        {"{\"a\":\"\\uD83Dx\"}", false},
        {"{\"a\":\"\\uD83D\\u0041\"}", false},
        {"{\"a\":\"\xC3\"}", false}, // invalid UTF-8 anywhere
        {"{\"a\":\"unterminated}", false},
        {"{\"a\":{\"b\":[true,false,null,\"s\",-0.5e+3]}}", true},
        {"{\"a\":1}\x0b", false}, // only the four blanks may follow
        {"\xEF\xBB{}", false},
        {nested(32), true},
        {nested(33), false},
    };
    for (const row &r : rows)
        EXPECT_EQ(walk(r.doc), r.valid) << r.doc;
}

TEST(JsonWalker, DeliversTypedValuesInOrder) {
    std::vector<member> m;
    ASSERT_TRUE(walk("{\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00z\",\"t\":true,"
                     "\"f\":false,\"n\":null,\"o\":{\"x\":1},\"r\":[1],\"k\":\"caf\xC3\xA9\"}",
                     &m));
    // Seven top-level members: the "x" inside "o" and the 1 inside "r" are parsed but not
    // delivered on their own.
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0].key, "s");
    EXPECT_EQ(m[0].type, JSON_STRING);
    EXPECT_EQ(m[0].text, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80z");
    EXPECT_EQ(m[1].type, JSON_TRUE);
    EXPECT_EQ(m[2].type, JSON_FALSE);
    EXPECT_EQ(m[3].type, JSON_NULL);
    EXPECT_EQ(m[4].type, JSON_OBJECT);
    EXPECT_EQ(m[4].text, "");
    EXPECT_EQ(m[5].type, JSON_ARRAY);
    EXPECT_EQ(m[6].text, "caf\xC3\xA9");
}

TEST(JsonWalker, NumbersAndTheIntegerRange) {
    // A number outside the signed 64-bit range, or one written with a fraction or exponent, does
    // not fail the walk. It arrives with is_integer false and number 0, so a caller has to look at
    // is_integer before using number. Even 1.0 and 1e2 count as non-integers, since the spelling
    // decides and not the value.
    struct row {
        const char *number;
        bool is_integer;
        long long value;
    } rows[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"9223372036854775807", true, 9223372036854775807LL},
        {"9223372036854775808", false, 0},
        {"-9223372036854775808", true, static_cast<long long>(-9223372036854775807LL - 1)},
        {"-9223372036854775809", false, 0},
        {"18446744073709551616", false, 0}, // overflows u64 while reading
        {"1.0", false, 0},
        {"1e2", false, 0},
        {"12.5", false, 0},
    };
    for (const row &r : rows) {
        std::vector<member> m;
        ASSERT_TRUE(walk(std::string("{\"n\":") + r.number + "}", &m)) << r.number;
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].type, JSON_NUMBER);
        EXPECT_EQ(m[0].is_integer, r.is_integer) << r.number;
        EXPECT_EQ(m[0].number, r.value) << r.number;
    }
}

TEST(JsonWalker, LongStringsAndStoppingCallbacks) {
    // 65535 decoded bytes fit a dynamic string; one more does not.
    EXPECT_TRUE(walk("{\"a\":\"" + std::string(65535, 'x') + "\"}"));
    EXPECT_FALSE(walk("{\"a\":\"" + std::string(65536, 'x') + "\"}"));
    // Escapes shrink: 30000 six-byte escapes decode to 60000 bytes.
    std::string esc;
    // The escapes take 180000 bytes in the document, far over 65535, so this passes only if the
    // limit applies to the decoded text.
    for (int i = 0; i < 30000; i++)
        esc += "\\u00e9";
    EXPECT_TRUE(walk("{\"a\":\"" + esc + "\"}"));
    // A callback that returns false fails the walk at once.
    dsc64 d;
    std::string doc = "{\"a\":1,\"b\":2}";
    dsc64_make(&d, doc.data(), doc.size());
    int calls = 0;
    // The callback counts through the context and returns true only from the sixth call on, so the
    // first call returns 1 > 5, false, and "b" is not delivered.
    EXPECT_FALSE(json_members(
        &d, [](void *c, const dsc *, const json_value *) { return ++*static_cast<int *>(c) > 5; },
        &calls));
    EXPECT_EQ(calls, 1);
}

struct element_member {
    unsigned index;
    std::string key;
    std::string text;
};

bool collect_element(void *context, u32 index, const dsc *key, const json_value *v) {
    auto *out = static_cast<std::vector<element_member> *>(context);
    out->push_back({index, std::string(key->pointer, key->length), kit_text(v->text)});
    return true;
}

bool walk_array(const std::string &doc, std::vector<element_member> *out) {
    dsc64 d;
    dsc64_make(&d, doc.data(), doc.size());
    return json_array_members(&d, DSC("k"), collect_element, out);
}

TEST(JsonWalker, ArrayMembers) {
    std::vector<element_member> m;
    // The 2 is skipped but still takes an index, so the object after it has index 2. "K" is
    // another name than "k", and its object is not delivered.
    ASSERT_TRUE(walk_array("{\"k\":[{\"x\":1},2,{\"y\":\"z\"}],\"K\":[{\"q\":1}]}", &m));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].index, 0u);
    EXPECT_EQ(m[0].key, "x");
    EXPECT_EQ(m[1].index, 2u);
    EXPECT_EQ(m[1].key, "y");
    EXPECT_EQ(m[1].text, "z");

    // A missing "k" or one that is no array is valid and gives no calls, while a second "k" is
    // refused. In the row that breaks off later, one element has already been delivered, so a
    // caller must not rely on what it collected until the walk returns true.
    struct row {
        std::string doc;
        bool valid;
        size_t calls;
    } rows[] = {
        {"{\"k\":1,\"k\":[]}", false, 0},
        {"{\"k\":\"not an array\"}", true, 0},
        {"{\"other\":[{\"x\":1}]}", true, 0},
        {"{\"k\":[{\"x\":1}],\"z\":[}", false, 1}, // invalid later: the walk fails
        {"{\"k\":[[{\"x\":1}]]}", true, 0},        // only direct object elements
    };
    for (const row &r : rows) {
        std::vector<element_member> got;
        EXPECT_EQ(walk_array(r.doc, &got), r.valid) << r.doc;
        EXPECT_EQ(got.size(), r.calls) << r.doc;
    }
}

TEST(JsonWriter, StringsAreSafeLiterals) {
    dsc out;
    dsc_init(&out);
    // The quote and the backslash are escaped. The control byte and the three bytes of U+2028 each
    // become one question mark, four in all.
    std::string in = "a\"b\\c\x01"
                     "\xE2\x80\xA8";
    dsc d;
    dsc_make(&d, in.data(), in.size());
    // Only bit 0 of the result is compared, as the sign of success.
    ASSERT_EQ(json_append_string(&out, &d, 64) & 1, 1u);
    ASSERT_EQ(json_append_bool(&out, true) & 1, 1u);
    // The literal and the true stand side by side: the writer calls add no comma or colon, so the
    // caller has to.
    EXPECT_EQ(std::string(out.pointer, out.length), "\"a\\\"b\\\\c????\"true");
    str_free(&out);

    buf b;
    buf_init(&b, 0, 0);
    EXPECT_TRUE(json_buf_string(&b, DSC("x"), 8));
    EXPECT_TRUE(json_buf_bool(&b, false));
    EXPECT_EQ(std::string(b.content.pointer, b.content.length), "\"x\"false");
    buf_free(&b);
}

} // namespace
