// The address parser: what it accepts and how it splits it, and the fixed reason of every
// refusal (the first offence decides).
#include <gtest/gtest.h>

#include <string>

#include "common/cond.h"
#include "common/str.h"
#include "common/url.h"
#include "kit.h"

namespace {

// Outcome of one parse. The reason is held as a std::string of its own, so it can still be read
// once the descriptor it came from has been freed.
struct parsed {
    bool ok;
    std::string why;
};

// Runs url_parse on the text and hands back its verdict and reason. The record belongs to the
// caller, who must have called url_init on it. It is left as the parse filled it, so the tests
// read the split parts from there.
parsed parse(url *u, const std::string &text) {
    dsc in, why;
    dsc_make(&in, text.data(), text.size());
    dsc_init(&why);
    bool ok = url_parse(u, &in, &why);
    // The reason is taken out before str_free releases it. Swapping the two steps would lose the
    // text.
    parsed r{ok, kit_text(why)};
    str_free(&why);
    return r;
}

struct accepted_case {
    const char *text;
    bool https;
    const char *host;
    int kind;
    // The port in effect: 443 for https or 80 for http when the address names none. Leading zeros
    // do not count, so ":00065535" is 65535.
    int port;
    bool port_given;
    const char *path;
    const char *query;
    const char *origin;
};

TEST(Url, AcceptedAddressesAreSplitAndNormalised) {
    const accepted_case cases[] = {
        {"HTTPS://Example.COM:443/a?b", true, "example.com", URL_HOST_NAME, 443, true, "/a", "b",
         "https://example.com"},
        {"http://h:8080", false, "h", URL_HOST_NAME, 8080, true, "/", "", "http://h:8080"},
        {"http://[::1]:81", false, "::1", URL_HOST_IPV6, 81, true, "/", "", "http://[::1]:81"},
        {"https://[FD00::A]/x", true, "fd00::a", URL_HOST_IPV6, 443, false, "/x", "",
         "https://[fd00::a]"},
        {"http://h:80/", false, "h", URL_HOST_NAME, 80, true, "/", "", "http://h"},
        {"https://10.1.2.3/p/q?x=1&y=2", true, "10.1.2.3", URL_HOST_IPV4, 443, false, "/p/q",
         "x=1&y=2", "https://10.1.2.3"},
        {"http://0.0.0.0", false, "0.0.0.0", URL_HOST_IPV4, 80, false, "/", "", "http://0.0.0.0"},
        {"http://h?q", false, "h", URL_HOST_NAME, 80, false, "/", "q", "http://h"},
        {"http://sp_1.my-host.example", false, "sp_1.my-host.example", URL_HOST_NAME, 80, false,
         "/", "", "http://sp_1.my-host.example"},
        {"http://3com.example", false, "3com.example", URL_HOST_NAME, 80, false, "/", "",
         "http://3com.example"},
        {"http://h:00065535", false, "h", URL_HOST_NAME, 65535, true, "/", "", "http://h:65535"},
    };
    // One record serves all rows, so a part left over from the previous row would show. The first
    // row leaves the query "b", and the second expects an empty one.
    url u;
    url_init(&u);
    for (const accepted_case &c : cases) {
        SCOPED_TRACE(c.text);
        parsed r = parse(&u, c.text);
        ASSERT_TRUE(r.ok) << r.why;
        EXPECT_EQ(u.https, c.https);
        EXPECT_EQ(kit_text(u.host), c.host);
        EXPECT_EQ(u.host_kind, c.kind);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.port_given, c.port_given);
        EXPECT_EQ(kit_text(u.path), c.path);
        EXPECT_EQ(kit_text(u.query), c.query);
        EXPECT_EQ(kit_text(u.origin), c.origin);
    }
    url_free(&u);
}

TEST(Url, RefusalsCarryTheirFixedReason) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // Three labels of 63, three dots and 61 more bytes make 189 + 3 + 61 = 253. One more "b" makes
    // 254 while the last label is only 62 long, so that refusal comes from the total length and
    // not from a label.
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const struct {
        std::string text;
        const char *why; // null: accepted
    } cases[] = {
        {"http://h /", "URL contains space, control or non-ASCII characters"},
        {"http://h\t", "URL contains space, control or non-ASCII characters"},
        {"http://h\xc3\xa9", "URL contains space, control or non-ASCII characters"},
        {"http://h\\x", "URL contains a backslash"},
        {"ftp://a b", "URL contains space, control or non-ASCII characters"}, // first offence
        {"ftp://h", "URL scheme is not http or https"},
        {"https:/h", "URL scheme is not http or https"},
        {"http://u@h", "URL contains user information"},
        {"http://u:p@h/", "URL contains user information"},
        {"http://", "URL has no host"},
        {"http://?x", "URL has no host"},
        {"http://[::1", "unterminated IPv6 literal"},
        {"http://[::1/]", "unterminated IPv6 literal"},
        {"http://[::1]x", "junk after IPv6 literal"},
        {"http://[fe80::1%25eth0]", "invalid IPv6 literal"},
        {"http://[1:2]", "invalid IPv6 literal"},
        {"http://[]", "invalid IPv6 literal"},
        {"http://[::g]", "invalid IPv6 literal"},
        {"http://1.2.3", "numeric host is not a canonical dotted quad"},
        {"http://127.000.0.1", "numeric host is not a canonical dotted quad"},
        {"http://010.0.0.1", "numeric host is not a canonical dotted quad"},
        {"http://256.0.0.1", "numeric host is not a canonical dotted quad"},
        {"http://1..2", "numeric host is not a canonical dotted quad"},
        {"http://1.2.3.4.", "numeric host is not a canonical dotted quad"},
        {"http://3com", "numeric host is not a canonical dotted quad"},
        {"http://x.0x7f", "numeric host is not a canonical dotted quad"},
        {"http://a..b", "invalid host name"},
        {"http://a.b.", "invalid host name"},
        {"http://.a", "invalid host name"},
        {"http://a!b", "invalid host name"},
        {"http://:80", "invalid host name"},
        {"http://" + label64 + ".x", "invalid host name"},
        {"http://" + label63 + ".x", nullptr},
        {"http://" + name253, nullptr},
        {"http://" + name253 + "b", "invalid host name"},
        {"http://h:0", "invalid port"},
        {"http://h:65536", "invalid port"},
        {"http://h:", "invalid port"},
        {"http://h:8a", "invalid port"},
        {"http://h:-1", "invalid port"},
        {"http://h:123456789012345678901", "invalid port"},
        {"http://[::1]:", "invalid port"},
        {"http://h#f", "URL has a fragment"},
        {"http://h/p?q#f", "URL has a fragment"},
        {"http://h/p#", "URL has a fragment"},
    };
    url u;
    url_init(&u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        parsed r = parse(&u, c.text);
        if (c.why) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.why, c.why);
        } else {
            EXPECT_TRUE(r.ok) << r.why;
        }
    }
    url_free(&u);
}

TEST(Url, RecordIsReusableAndWhyIsOptional) {
    url u;
    url_init(&u);
    dsc bad;
    dsc_cstr(&bad, "http://h:0");
    EXPECT_FALSE(url_parse(&u, &bad, nullptr)); // no reason wanted
    // Fills the path, query and https flag with values that differ from those expected after the
    // next parse. It also shows that the refusal before it left the record usable.
    ASSERT_TRUE(parse(&u, "https://a.example/x?y").ok);
    ASSERT_TRUE(parse(&u, "http://b").ok); // a second parse replaces every part
    EXPECT_EQ(kit_text(u.host), "b");
    EXPECT_EQ(kit_text(u.path), "/");
    EXPECT_EQ(kit_text(u.query), "");
    EXPECT_FALSE(u.https);
    url_free(&u);
    // Read after url_free on purpose: the freed record must hold empty descriptors, not stale
    // pointers.
    EXPECT_EQ(u.host.length, 0);
    EXPECT_EQ(u.origin.pointer, nullptr);
}

TEST(Url, TextIsOriginPathAndQuery) {
    url u;
    url_init(&u);
    // Initialised once and reused by every row. Each comparison is with the complete text, so
    // url_text has to replace the earlier content, not append to it.
    dsc out;
    dsc_init(&out);
    const struct {
        const char *in, *text;
    } cases[] = {
        {"HTTPS://H.example:443/a/b?c=d", "https://h.example/a/b?c=d"},
        {"http://h:8080", "http://h:8080/"},
        {"http://[::1]:81/x?", "http://[::1]:81/x"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(parse(&u, c.in).ok);
        ASSERT_TRUE(cond_ok(url_text(&out, &u)));
        EXPECT_EQ(kit_text(out), c.text);
    }
    str_free(&out);
    url_free(&u);
}

} // namespace
