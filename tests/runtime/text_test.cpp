// Text encodings: Base64, HTML, percent-encoding, query parameters, clipping, script
// literals, UTF-8 checks, dotted quads and client address lists.
#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"
#include "kit.h"

#include <cstring>
#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the text conversions over tables of input and expected output. A helper owns the dynamic
// destination and frees it at the end of its scope; inputs are views on strings that stay alive in
// the tables. Destinations often start with some text, which shows whether an operation appends to
// it, replaces it or leaves it alone on a refusal.
struct dyn {
    dsc d;
    dyn() { dsc_init(&d); }
    explicit dyn(const std::string &s) {
        dsc_init(&d);
        str_copy_bytes(&d, static_cast<u16>(s.size()), s.data());
    }
    ~dyn() { str_free(&d); }
    std::string str() const { return kit_text(d); }
};

// Gives a view on the bytes of s without copying them, so s must outlive the result and must not
// be changed in size. The length comes from the string, so NUL bytes inside it count.
dsc of(const std::string &s) {
    dsc d;
    EXPECT_EQ(dsc_make(&d, s.data(), s.size()), SS_NORMAL);
    return d;
}

} // namespace

TEST(Text, Base64BothAlphabets) {
    // The URL form swaps "+" and "/" for "-" and "_" and drops the "=" padding. The bytes fb ff bf
    // split into the 6-bit values 62, 63, 62, 63, which hits both characters that differ.
    struct row {
        std::string in, standard, url;
    } rows[] = {
        {"", "", ""},
        {"a", "YQ==", "YQ"},
        {"ab", "YWI=", "YWI"},
        {"abc", "YWJj", "YWJj"},
        {"abcd", "YWJjZA==", "YWJjZA"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {std::string("\0\0", 2), "AAA=", "AAA"},
    };
    for (const row &r : rows) {
        dsc in = of(r.in);
        // The prefix in a shows that the encoder appends to its destination.
        dyn a("x:"), b;
        EXPECT_EQ(text_base64(&a.d, &in, false), SS_NORMAL);
        EXPECT_EQ(a.str(), "x:" + r.standard);
        EXPECT_EQ(text_base64(&b.d, &in, true), SS_NORMAL);
        EXPECT_EQ(b.str(), r.url);
    }
}

TEST(Text, HtmlAndPercentEncoding) {
    dyn h("<p>");
    // Control characters other than tab, LF and CR turn into "?", while 0x7f and the bytes of a
    // UTF-8 sequence pass unchanged.
    EXPECT_EQ(text_html(&h.d, DSC("a&b<c>\"d'e\x01\x1f\t\n\r\x7f\xc3\xa9")), SS_NORMAL);
    EXPECT_EQ(h.str(), "<p>a&amp;b&lt;c&gt;&quot;d&#39;e??\t\n\r\x7f\xc3\xa9");
    // Every byte value, one at a time.
    for (int c = 0; c < 256; c++) {
        std::string want(1, static_cast<char>(c));
        switch (c) {
        case '&':
            want = "&amp;";
            break;
        case '<':
            want = "&lt;";
            break;
        case '>':
            want = "&gt;";
            break;
        case '"':
            want = "&quot;";
            break;
        case '\'':
            want = "&#39;";
            break;
        default:
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                want = "?";
        }
        const char one = static_cast<char>(c);
        dsc in = dsc_static(&one, 1);
        dyn out;
        EXPECT_EQ(text_html(&out.d, &in), SS_NORMAL);
        EXPECT_EQ(out.str(), want) << c;
        // The length function must agree with what text_html really writes, for escapes,
        // replacements and plain bytes alike.
        EXPECT_EQ(text_html_length(&one, 1), want.size()) << c;
    }
    // The escaped length is checked before anything is written.
    std::string amps(13107, '&');
    dyn big;
    EXPECT_EQ(text_html(&big.d, DSC("x")), SS_NORMAL);
    dsc a = of(amps);
    EXPECT_EQ(text_html(&big.d, &a), STR_TOOLONG);
    EXPECT_EQ(big.str(), "x");
    amps.pop_back();
    a = of(amps);
    EXPECT_EQ(text_html(&big.d, &a), SS_NORMAL);
    EXPECT_EQ(big.d.length, 1 + 13106 * 5);

    dyn p;
    // Letters, digits and "-._~" stay as they are; the other bytes become "%" and two upper-case
    // hex digits, the percent sign included.
    EXPECT_EQ(text_pct_encode(&p.d, DSC("Az09-._~ /?&=\xff%")), SS_NORMAL);
    EXPECT_EQ(p.str(), "Az09-._~%20%2F%3F%26%3D%FF%25");
}

TEST(Text, PercentDecoding) {
    // With form set, a literal "+" becomes a blank, but one that comes from %2b stays a plus, so
    // the two steps must not be run one after the other. A broken escape or %00 refuses the input
    // and leaves the destination as it was.
    struct row {
        const char *in;
        bool form;
        u32 status;
        std::string want;
    } rows[] = {
        {"%41%2b+", true, SS_NORMAL, "A+ "},
        {"%41%2B+", false, SS_NORMAL, "A++"},
        {"plain", false, SS_NORMAL, "plain"},
        {"%e2%82%ac", false, SS_NORMAL, "\xe2\x82\xac"},
        {"", false, SS_NORMAL, ""},
        {"%4", false, SS_BADPARAM, "unchanged"},
        {"%", false, SS_BADPARAM, "unchanged"},
        {"a%zz", false, SS_BADPARAM, "unchanged"},
        {"%00", false, SS_BADPARAM, "unchanged"},
        {"%0g", true, SS_BADPARAM, "unchanged"},
    };
    for (const row &r : rows) {
        dyn out("unchanged");
        dsc in;
        dsc_cstr(&in, r.in);
        EXPECT_EQ(text_pct_decode(&out.d, &in, r.form), r.status) << r.in;
        EXPECT_EQ(out.str(), r.want) << r.in;
    }
    dyn self("a%20b");
    EXPECT_EQ(text_pct_decode(&self.d, &self.d, false), SS_NORMAL);
    EXPECT_EQ(self.str(), "a b");
}

TEST(Text, QueryParameters) {
    // The result is 1 when found, 0 when absent and -1 when unusable. Names match without regard
    // to case. A repeated name is accepted if the decoded values agree, as with %41 and A, and
    // gives -1 if they differ. A bad escape in another parameter does no harm.
    struct row {
        const char *qs, *name;
        bool form;
        int result;
        const char *value;
    } rows[] = {
        {"a=1&A=1", "a", false, 1, "1"},
        {"a=1&a=2", "a", false, -1, ""},
        {"a", "a", false, 1, ""},
        {"b=2&&a=x%20y&", "a", false, 1, "x y"},
        {"a=x+y", "a", true, 1, "x y"},
        {"a=x+y", "a", false, 1, "x+y"},
        {"ab=1", "a", false, 0, ""},
        {"a=%4", "a", false, -1, ""},
        {"b=%4&a=1", "a", false, 1, "1"},
        {"a=%41&a=A", "a", false, 1, "A"},
        {"", "a", false, 0, ""},
        {"a=1=2", "a", false, 1, "1=2"},
        {"WOPISrc=https%3A%2F%2Fh%2Fw", "wopisrc", false, 1, "https://h/w"},
    };
    for (const row &r : rows) {
        dyn val("before");
        dsc qs, name;
        dsc_cstr(&qs, r.qs);
        dsc_cstr(&name, r.name);
        EXPECT_EQ(text_query_param(&qs, &name, &val.d, r.form), r.result) << r.qs;
        if (r.result == 1) {
            EXPECT_EQ(val.str(), r.value) << r.qs;
        } else {
            // The destination is written for result 1 and otherwise keeps its old value.
            EXPECT_EQ(val.str(), "before") << r.qs;
        }
    }
}

TEST(Text, ClipAndScriptLiterals) {
    struct row {
        std::string in;
        u64 max;
        std::string want;
    } rows[] = {
        {"hello", 10, "hello"},
        {"hello", 5, "hello"},
        {"hello", 3, "hel..."},
        {"ab\xc3\xa9", 3, "ab..."},        // max falls on the second byte of é
        {"ab\xe2\x82\xac", 4, "ab..."},    // inside a three-byte sequence
        {"a\xf0\x9f\x98\x80z", 4, "a..."}, // inside a four-byte sequence
        {"a\x01\x7f"
         "b",
         10, "a??b"},
        {"\xc2\x85x", 10, "??x"}, // C1 control
        {"\xe2\x80\xa8|\xe2\x80\xa9", 10, "???|???"},
        {"\xe2\x80\xaa", 10, "\xe2\x80\xaa"},
        {"\xc0\xaf", 10, "??"},           // overlong lead, then a lone continuation
        {"\xe0\x80\xaf", 10, "???"},      // overlong three-byte form
        {"\xed\xa0\x80", 10, "???"},      // a surrogate
        {"\xf4\x90\x80\x80", 10, "????"}, // beyond U+10FFFF
        {"\xe2\x82", 10, "??"},           // cut off at the end
        {"\xf5\x80", 10, "??"},
        {"x\xc3\xa9y", 10, "x\xc3\xa9y"},
        {"", 0, ""},
        {"abc", 0, "..."},
    };
    for (const row &r : rows) {
        dyn out("old");
        dsc in = of(r.in);
        EXPECT_EQ(text_clip(&out.d, &in, r.max), SS_NORMAL) << r.in;
        EXPECT_EQ(out.str(), r.want) << r.in << " max " << r.max;
    }
    dyn js("[\"");
    // The limit applies before escaping: the 16th input byte is the "e" of "there", although the
    // output up to it is longer. Unlike text_clip, this one appends, so the opening [" stays.
    EXPECT_EQ(text_js(&js.d, DSC("say \"hi\" \\ \x01 there"), 16), SS_NORMAL);
    EXPECT_EQ(js.str(), "[\"say \\\"hi\\\" \\\\ ? the...");
}

TEST(Text, Utf8Validity) {
    // This is about well-formed encoding alone: controls and U+2028, which text_clip replaces, are
    // valid here, as is U+FFFF. Several rows sit right at a boundary: f4 8f bf bf is U+10FFFF, the
    // last code point, and f4 90 80 80 is the next value.
    struct row {
        std::string s;
        bool valid;
    } rows[] = {
        {"", true},
        {"plain ascii \x01\x7f", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"\xc2\x85", true},
        {"\xe2\x80\xa8", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\x80", false},
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},
        {"\xed\xbf\xbf", false},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xf4\x90\x80\x80", false},
        {"\xf8\x88\x80\x80\x80", false},
        {"\xc3", false},
        {"\xc3\x28", false},
        {"\xef\xbf\xbf", true},
    };
    for (const row &r : rows) {
        dsc d = of(r.s);
        EXPECT_EQ(text_utf8_valid(&d), r.valid) << r.s;
        dsc64 w;
        // The 64-bit check gets the same bytes and has to give the same answer.
        dsc64_of(&w, &d);
        EXPECT_EQ(text_utf8_valid64(&w), r.valid) << r.s;
    }
}

TEST(Text, DottedQuads) {
    // Exactly four numbers from 0 to 255 with nothing around them. A lone "0" is fine, but a
    // leading zero is not, even in "00".
    struct row {
        const char *a;
        bool ok;
    } rows[] = {{"0.0.0.0", true},     {"255.255.255.255", true}, {"10.0.12.1", true},
                {"01.2.3.4", false},   {"1.2.3", false},          {"1.2.3.4.5", false},
                {"256.1.1.1", false},  {"1.2.3.4 ", false},       {" 1.2.3.4", false},
                {"1..3.4", false},     {"1.2.3.", false},         {"", false},
                {"1.2.3.0004", false}, {"1.2.3.00", false},       {"a.b.c.d", false}};
    for (const row &r : rows) {
        dsc d;
        dsc_cstr(&d, r.a);
        EXPECT_EQ(text_ipv4(&d), r.ok) << r.a;
    }
}

TEST(Text, ClientAddressLists) {
    // Accepted entries are rewritten: blanks, ports and brackets go, hex letters become lower
    // case, and ", " joins them. Of more than four addresses the last four are kept behind "...".
    // One bad entry refuses the whole list. Brackets need an IPv6 address inside, and a colon
    // after an IPv4 address needs a port of acceptable length.
    struct row {
        std::string header;
        bool ok;
        const char *want;
    } rows[] = {
        {"10.0.0.1", true, "10.0.0.1"},
        {" 10.0.0.1 ,\t10.0.0.2:8080", true, "10.0.0.1, 10.0.0.2"},
        {"1.1.1.1, 2.2.2.2, 3.3.3.3, 4.4.4.4, 5.5.5.5", true,
         "..., 2.2.2.2, 3.3.3.3, 4.4.4.4, 5.5.5.5"},
        {"1.1.1.1, 2.2.2.2, 3.3.3.3, 4.4.4.4", true, "1.1.1.1, 2.2.2.2, 3.3.3.3, 4.4.4.4"},
        {"2001:DB8::1", true, "2001:db8::1"},
        {"[2001:db8::A]:443, ::1", true, "2001:db8::a, ::1"},
        {"[::ffff:1.2.3.4]", true, "::ffff:1.2.3.4"},
        {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:1.2.3.4"},
        {"::", true, "::"},
        {"1.2.3.4, proxy.example", false, ""},
        {"1:2:3:4:5:6:7", false, ""},
        {"1:2:3:4:5:6:7:8:9", false, ""},
        {"1::2::3", false, ""},
        {"12345::1", false, ""},
        {":1:2:3:4:5:6:7", false, ""},
        {"1:2:3:4:5:6:7:", false, ""},
        {"1.2.3.4:", false, ""},
        {"1.2.3.4:123456", false, ""},
        {"01.2.3.4", false, ""},
        {"[1.2.3.4]", false, ""},
        {"[::1", false, ""},
        {"[::1]x", false, ""},
        {"1.2.3.4,", false, ""},
        {"", false, ""},
        {std::string(513, ' '), false, ""},
        {"::g", false, ""},
    };
    for (const row &r : rows) {
        dyn out("old");
        dsc h = of(r.header);
        EXPECT_EQ(text_address_list(&out.d, &h), r.ok) << r.header;
        // After a refusal the content of out is not checked, so the want column is a filler in
        // those rows.
        if (r.ok) {
            EXPECT_EQ(out.str(), r.want) << r.header;
        }
    }
}

TEST(Text, AsciiCaseInsensitiveEquality) {
    struct {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"HOST", "host", true},
        {"host", "hosts", false},
        {"", "", true},
        {"a", "", false},
        {"[", "{", false},               // 0x5B and 0x7B differ by 32 but are no letters
        {"@", "`", false},               // nor are 0x40 and 0x60
        {"\xc3\x84", "\xc3\xa4", false}, // only ASCII letters fold
    };
    for (auto &c : cases) {
        EXPECT_EQ(text_ascii_ieq(c.a, std::strlen(c.a), c.b, std::strlen(c.b)), c.equal)
            << c.a << " / " << c.b;
        // The same pair with the sides exchanged, so folding has to work for either argument and a
        // shorter string is met on both sides.
        EXPECT_EQ(text_ascii_ieq(c.b, std::strlen(c.b), c.a, std::strlen(c.a)), c.equal);
    }
}
