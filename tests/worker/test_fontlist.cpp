// The worker's font texts and file URLs: the kept missing-fonts payload, LibreOffice's
// font names from its JSON answer, the profile.fonts list with its skipping rules, and
// the byte-wise file URL encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/font.h"
#include "worker/fontlist.h"
#include "worker/lo.h"

namespace {

std::string payload(const std::string &notice) {
    char out[FONTLIST_PAYLOAD_MAX + 16];
    size_t n = fontlist_payload(notice.data(), notice.size(), out, sizeof out);
    return std::string(out, n);
}

std::string names(const std::string &json) {
    char out[FONTLIST_TEXT_MAX];
    size_t n = fontlist_names(json.c_str(), out, sizeof out);
    return std::string(out, n);
}

std::string missing(const std::string &kept, const char *lo, const std::string &aliases = "") {
    char out[4096];
    size_t n = fontlist_missing(kept.data(), kept.size(), lo, lo ? std::strlen(lo) : 0,
                                aliases.data(), aliases.size(), out, sizeof out);
    return std::string(out, n);
}

TEST(WorkerFonts, PayloadKeepsTheArrayAndCutsLongListsAtAnEntry) {
    EXPECT_EQ(payload("{ \"fontsmissing\": [ \"Georgia\", \"Times\" ] }"),
              "\"Georgia\", \"Times\"");
    EXPECT_EQ(payload("{ \"fontsmissing\": [ ] }"), "");

    std::string list;
    for (int i = 0; list.size() < 1500; i++)
        list += (i ? ", " : "") + ("\"Font number " + std::to_string(i) + "\"");
    std::string kept = payload("{ \"fontsmissing\": [ " + list + " ] }");
    ASSERT_GT(kept.size(), 5u);
    EXPECT_LE(kept.size(), FONTLIST_PAYLOAD_MAX + 5);
    EXPECT_EQ(kept.substr(kept.size() - 6), "\", ..."); // an entry ends right before the mark

    // One name longer than the limit: cut at a character boundary, never inside one.
    std::string wide = "[\"" + std::string(998, 'x') + "\u00e9\"]";
    kept = payload(wide);
    EXPECT_EQ(kept.substr(kept.size() - 5), ", ...");
    EXPECT_EQ(kept.size(), 999u + 5u); // the two-byte letter at byte 1000 does not fit
}

TEST(WorkerFonts, NamesAreTheKeysOfTheSecondLevel) {
    std::string json =
        "{\"commandName\":\".uno:CharFontName\",\"commandValues\":{\"Caladea\":[\"6\",\"7\"],"
        "\"DejaVu Sans\":[],\"Caf\\u00e9 \\\"Q\\\"\":{\"deeper\":1},\"x\":\"not a key\"}}";
    EXPECT_EQ(names(json), "Caladea\nDejaVu Sans\nCaf\u00e9 \"Q\"\nx\n");
    EXPECT_EQ(names("[\"a\",{\"b\":{\"c\":1}}]"), "b\n"); // level 2 through an array
    EXPECT_EQ(names("not json"), "");
}

TEST(WorkerFonts, MissingListSkipsKnownAliasedAndRepeatedNames) {
    const char *lo = "Liberation Serif\nCarlito\nDejaVu Sans\n";
    struct {
        std::string kept, aliases, want;
        bool with_lo;
    } cases[] = {
        {"\"Georgia\", \"Times\"", "", "\"Georgia\", \"Times\"", true},
        // Known to LibreOffice under another spelling: blanks, case and hyphens do not count.
        {"\"liberationserif\", \"Georgia\"", "", "\"Georgia\"", true},
        {"\"Dejavu-Sans\"", "", "", true},
        // A family list names its first family; repeats are listed once.
        {"\"Georgia;serif\", \"GEORGIA\", \"Times\"", "", "\"Georgia\", \"Times\"", true},
        // An alias to a font LibreOffice has; one to a font it lacks does not help.
        {"\"Calibri\", \"Cambria\"", "Calibri=Carlito;Cambria=Nowhere", "\"Cambria\"", true},
        // Without LibreOffice's list nothing is skipped for being known or aliased.
        {"\"Carlito\", \"Calibri\"", "Calibri=Carlito", "\"Carlito\", \"Calibri\"", false},
        // The cut mark survives; with nothing left only the dots stay.
        {"\"Georgia\", \"Times\", ...", "", "\"Georgia\", \"Times\", ...", true},
        {"\"Carlito\", ...", "", "...", true},
        // Not a list of quoted names: written as it came.
        {"Georgia", "", "Georgia", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(missing(c.kept, c.with_lo ? lo : nullptr, c.aliases), c.want) << c.kept;
}

TEST(WorkerFonts, NameComparisonNeedsARealCharacter) {
    struct {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"Times New Roman", "timesnewroman", true},
        {"Times-New Roman", "TIMES NEW-ROMAN", true},
        {"Times", "Times New", false},
        {" - ", "-", false}, // nothing but ignorable characters
        {"", "", false},
        {"Caf\xc3\xa9", "CAF\xc3\xa9", true}, // only ASCII letters are folded
        {"Caf\xc3\xa9", "Caf\xc3\x89", false},
    };
    for (const auto &c : cases) {
        dsc a, b;
        dsc_cstr(&a, c.a);
        dsc_cstr(&b, c.b);
        EXPECT_EQ(font_name_equal(&a, &b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(WorkerFonts, FileUrlsEncodeEveryOtherByte) {
    struct {
        const char *path, *url;
    } cases[] = {
        {"/tmp/job 1/in.docx", "file:///tmp/job%201/in.docx"},
        {"/tmp/Gr\xc3\xbc\xc3\x9f e/x~_-.odt", "file:///tmp/Gr%C3%BC%C3%9F%20e/x~_-.odt"},
        {"C:\\x y\\z.docx", "file:///C:/x%20y/z.docx"},
        {"/a#b?c%d", "file:///a%23b%3Fc%25d"},
    };
    for (const auto &c : cases) {
        char out[256];
        ASSERT_TRUE(lo_file_url(out, sizeof out, c.path));
        EXPECT_STREQ(out, c.url);
    }
    char small[12];
    EXPECT_FALSE(lo_file_url(small, sizeof small, "/tmp/long/path"));
}

} // namespace
