// The text catalogs: the language choice, the writers (escaping, placeholders,
// templates, JSON) and the reading of .mo catalogs, which are built here byte by byte so
// that every refusal can be shown with a small damaged file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/buf.h"
#include "common/str.h"
#include "common/uitext.h"
#include "common/vm.h"
#include "kit.h"

namespace {

// Checks the text catalogs against small files written into a temporary folder. An entry list
// becomes .mo bytes through build_mo, put stores them under lang/<tag>, load hands the folder to
// catalog_load, and pick turns language header values into a slot number, which the text calls
// then take. The loaded catalogs are shared by the whole process, so whatever a test loads must be
// unloaded before the next one starts. Slot 0 is en-US, which the writer tests use without loading
// anything.
struct entry {
    std::string key; // msgctxt; empty for the header entry
    std::string english, translation;
};

// A gettext .mo file: header, original table, translation table, strings.
std::string build_mo(std::vector<entry> entries, bool big_endian = false) {
    std::vector<std::string> orig, trans;
    for (auto &e : entries) {
        // The context and the English text are joined by the byte 0x04, as gettext does for
        // msgctxt. The header entry must have the empty string as its original, so it gets no
        // separator.
        orig.push_back(e.key.empty() ? std::string() : e.key + '\x04' + e.english);
        trans.push_back(e.translation);
    }
    u32 n = (u32)entries.size();
    std::string out;
    // Writes one 32-bit number in the chosen byte order: 5 becomes 05 00 00 00, or 00 00 00 05
    // when big_endian is set. Only these numbers depend on the order, the strings are the same
    // either way.
    auto u32out = [&](u32 v) {
        for (int i = 0; i < 4; i++)
            out += (char)(big_endian ? (v >> (24 - 8 * i)) : (v >> (8 * i)));
    };
    // The header is seven numbers, 28 bytes, and each table row is a length and an offset, 8
    // bytes. With five entries the tables start at 28 and 68 and the strings at 108.
    u32 otab = 28, ttab = otab + 8 * n, strings = ttab + 8 * n;
    u32out(0x950412de);
    u32out(0);
    u32out(n);
    u32out(otab);
    u32out(ttab);
    // The file has no hash table: its size is 0, and the offset that follows just points to where
    // the strings begin.
    u32out(0);
    u32out(strings);
    std::string blob;
    // Offsets count from the start of the file, so each is taken before its string is appended to
    // blob. The rows keep the caller's order and are not sorted by key, and the tests expect such
    // files to load.
    std::vector<u32> ooff, toff;
    for (auto &s : orig)
        ooff.push_back(strings + (u32)blob.size()), blob += s + '\0';
    for (auto &s : trans)
        toff.push_back(strings + (u32)blob.size()), blob += s + '\0';
    // The lengths leave out the closing NUL, though the blob holds one after each string.
    for (u32 i = 0; i < n; i++)
        u32out((u32)orig[i].size()), u32out(ooff[i]);
    for (u32 i = 0; i < n; i++)
        u32out((u32)trans[i].size()), u32out(toff[i]);
    return out + blob;
}

// The positions matter to the damage test: it changes or removes the "catalog" entry by index 1
// and patches the table row of index 2. New entries belong at the end.
std::vector<entry> good_german() {
    return {{"", "", "Content-Type: text/plain; charset=UTF-8\n"},
            {"catalog", "4c86206d", "4c86206d"},
            {"page.not_found.title", "Not found", "Nicht gefunden"},
            {"bar.close", "Close", "Schließen"},
            {"page.ref.html", "Reference for the administrator: <code>{1}</code>",
             "Referenz für den Administrator: <code>{1}</code>"}};
}

struct CatalogTest : ::testing::Test {
    std::string dir;
    void SetUp() override {
        dir = kit_make_temp_dir("lang");
        mkdir((dir + "/lang").c_str(), 0700);
    }
    void TearDown() override {
        // Also runs after a test that has already unloaded, so a second unload in a row has to be
        // harmless.
        catalog_unload();
        kit_remove_tree(dir);
    }
    void put(const std::string &tag, const std::string &bytes) {
        mkdir((dir + "/lang/" + tag).c_str(), 0700);
        std::ofstream f(dir + "/lang/" + tag + "/dovrelui.mo", std::ios::binary);
        f << bytes;
    }
    // Returns the loader's report as text, which is how the tests see what was accepted, refused
    // or left out. The report belongs to the caller and is freed once copied.
    std::string load() {
        dsc report, d;
        dsc_init(&report);
        dsc_make(&d, dir.data(), dir.size());
        catalog_load(&report, &d);
        std::string r = kit_text(report);
        str_free(&report);
        return r;
    }
    // Each string stands for one header value, passed on in the order given.
    i32 pick(const std::vector<std::string> &values) {
        std::vector<dsc> v(values.size());
        for (size_t i = 0; i < values.size(); i++)
            dsc_make(&v[i], values[i].data(), values[i].size());
        return language_pick(v.data(), (u32)v.size());
    }
    std::string tag_of(i32 slot) { return kit_text(language_tag(slot)); }
};

TEST_F(CatalogTest, GoodCatalogReplacesItsTextsAndKeepsEnglishForTheRest) {
    put("de-DE", build_mo(good_german()));
    put("fr-FR", build_mo(good_german(), true)); // big-endian files are read too
    EXPECT_EQ(load(), "languages: en-US de-DE fr-FR");
    i32 de = pick({"de"});
    EXPECT_EQ(tag_of(de), "de-DE");
    EXPECT_EQ(kit_text(ui_text(de, UI_PAGE_NOT_FOUND_TITLE)), "Nicht gefunden");
    EXPECT_EQ(kit_text(ui_text(de, UI_PAGE_METHOD_TITLE)), "Method not allowed"); // not translated
    EXPECT_EQ(kit_text(ui_text(0, UI_PAGE_NOT_FOUND_TITLE)), "Not found");
    // UI_TEXT_COUNT is one past the last text, and such a number reads as an empty text.
    EXPECT_EQ(kit_text(ui_text(de, UI_TEXT_COUNT)), "");
    catalog_unload();
    EXPECT_EQ(kit_text(ui_text(de, UI_PAGE_NOT_FOUND_TITLE)),
              "Not found"); // unloaded slots read as English
    EXPECT_EQ(tag_of(de), "en-US");
}

TEST_F(CatalogTest, DamagedAndForeignCatalogsAreRefusedAndBadTextsLeftOut) {
    std::string good = build_mo(good_german());
    std::vector<entry> wrong_id = good_german();
    // The English side stays right and only the translation changes, so the refusal rests on the
    // translation.
    wrong_id[1].translation = "00000000";
    std::vector<entry> no_id = good_german();
    no_id.erase(no_id.begin() + 1);
    std::string past_end = good;
    past_end[12] = (char)0xF0; // original table beyond the file
    std::string string_out = good;
    // Row 2 of the original table starts at 28 + 16 = 44, with its offset in bytes 48 to 51. Byte
    // 51 is the highest one in little-endian order, so the offset becomes at least 0x7F000000.
    string_out[28 + 8 * 2 + 7] = (char)0x7F; // an offset beyond the file
    // Only the NUL of the last translation is cut off; its text is still complete, yet the file
    // must be refused.
    std::string no_nul = good.substr(0, good.size() - 1);
    std::string huge_count = good;
    // The count becomes 0x00FFFFFF, about 16.7 million rows, whose tables would need far more
    // bytes than the file has.
    huge_count[8] = (char)0xFF, huge_count[9] = (char)0xFF, huge_count[10] = (char)0xFF;
    put("ar-SA", "not a catalog at all");
    put("bg-BG", build_mo(wrong_id));
    put("ca-ES", build_mo(no_id));
    put("cs-CZ", past_end);
    put("da-DK", string_out);
    put("el-GR", no_nul);
    put("et-EE", huge_count);
    put("eu-ES", "");
    // Accepted, with texts left out: an unknown key, invalid UTF-8, a control byte.
    std::vector<entry> lossy = good_german();
    lossy.push_back({"no.such.key", "x", "y"});
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it.
    lossy.push_back({"bar.edit", "Edit in browser", "Bearbeiten \xC3"});
    lossy.push_back({"bar.print", "Print", "Druck\x07"});
    // 0x7F is a control byte above the space character, so a check for bytes below 0x20 alone
    // would let it through.
    lossy.push_back({"bar.save", "Save", "Speichern\x7F"});
    put("fi-FI", build_mo(lossy));
    EXPECT_EQ(load(), "languages: en-US fi-FI; refused (not of this catalog, or damaged): ar-SA "
                      "bg-BG ca-ES cs-CZ "
                      "da-DK el-GR et-EE eu-ES; texts left out: fi-FI:4");
    i32 fi = pick({"fi"});
    EXPECT_EQ(kit_text(ui_text(fi, UI_BAR_CLOSE)), "Schließen");
    EXPECT_EQ(kit_text(ui_text(fi, UI_BAR_EDIT)), "Edit in browser");
    EXPECT_EQ(kit_text(ui_text(fi, UI_BAR_PRINT)), "Print");
    EXPECT_EQ(pick({"bg"}), 0); // refused slots are never picked
}

TEST_F(CatalogTest, LanguageChoice) {
    // All tags get the same German texts, since only the choice of tag is checked here.
    for (const char *t :
         {"de-DE", "fr-FR", "es-ES", "es-MX", "pt-BR", "zh-TW", "he-IL", "nb-NO", "sr-Latn-RS"})
        put(t, build_mo(good_german()));
    load();
    struct {
        std::vector<std::string> header;
        std::string tag;
    } cases[] = {
        {{"de-CH, fr;q=0.9"}, "de-DE"},
        {{"fr-CH"}, "fr-FR"},
        {{"es-AR"}, "es-MX"}, // alias, though es-ES is there
        {{"es"}, "es-ES"},
        {{"zh-Hant-HK"}, "zh-TW"}, // cut at its last "-" until an alias matches
        {{"iw"}, "he-IL"},
        {{"nn"}, "nb-NO"},
        {{"sr-Latn"}, "sr-Latn-RS"},
        {{"PT"}, "pt-BR"},
        {{"ja-JP"}, "en-US"}, // not installed
        {{"*"}, "en-US"},
        {{"de;q=1.5, fr;q=0.5"}, "fr-FR"},
        {{"de;q=0.9999, fr;q=0.5"}, "fr-FR"},
        {{"de;q=abc, fr;q=0.001"}, "fr-FR"},
        {{"de;q=0, fr;q=0.000"}, "en-US"},
        {{"fr;q=0.8, de;q=0.8"}, "fr-FR"}, // equal weight: the first wins
        {{"fr;q=0.5", "de"}, "de-DE"},     // values are read in order
        {{"de ; level=1 ; Q=0.3, fr;q=0.4"}, "fr-FR"},
        {{"de;q =0.1, fr;q=0.4"}, "de-DE"}, // "q =" is no weight: 1000
        {{"d_e, fr"}, "fr-FR"},
        {{"abcdefghijabcdefghijabcdefghijabcdef, de"}, "de-DE"}, // 36 characters
        {{""}, "en-US"},
    };
    // The failure message reads the first header value, so a case needs at least one, even if it
    // is empty.
    for (auto &c : cases)
        EXPECT_EQ(tag_of(pick(c.header)), c.tag) << c.header[0];
    EXPECT_TRUE(language_rtl(pick({"he"})));
    EXPECT_FALSE(language_rtl(pick({"de"})));
}

struct out_buf {
    buf b;
    out_buf() { buf_init(&b, str_zone(), 0); }
    ~out_buf() { buf_free(&b); }
    std::string str() const { return kit_text(b.content); }
};

TEST(UiText, PlaceholdersAndEscaping) {
    dsc arg = *DSC("<5>");
    out_buf o;
    ui_text_html(&o.b, 0, UI_JS_AGO_MINUTES, &arg);
    EXPECT_EQ(o.str(), "&lt;5&gt; min ago");
    out_buf ref;
    dsc code = *DSC("a&b");
    ui_text_html(&ref.b, 0, UI_PAGE_REF_HTML,
                 &code); // an .html text keeps its markup, the argument is escaped
    EXPECT_EQ(ref.str(), "Reference for the administrator: <code>a&amp;b</code>");
    dsc plain;
    dsc_init(&plain);
    // The lowest bit of the result tells success. The argument goes in unescaped here, unlike in
    // the HTML writer.
    EXPECT_TRUE(ui_text_plain(&plain, 0, UI_BAR_READONLY, &arg) & 1);
    EXPECT_EQ(kit_text(plain), "Read-only: <5>");
    str_free(&plain);
}

TEST(UiText, TemplatesAndJson) {
    // An opening "{{" that meets another one before its "}}" stays as text, and reading goes on at
    // the inner one: "{{bar.close{{page.wait.title}}" gives "{{bar.closeOne moment". Unknown and
    // unterminated names also stay as they were written.
    std::string tmpl =
        "<b>{{bar.close}}</b>{{no.such.key}}{{bar.readonly|x<y}}{{bar.close{{page.wait.title}}{{" +
        std::string(97, 'k') + "}}{{unterminated";
    dsc64 t;
    dsc64_make(&t, tmpl.data(), tmpl.size());
    out_buf o;
    ui_fill_template(&o.b, 0, &t);
    EXPECT_EQ(o.str(), "<b>Close</b>{{no.such.key}}Read-only: x&lt;y{{bar.closeOne moment{{" +
                           std::string(97, 'k') + "}}{{unterminated");
    out_buf j;
    ui_texts_json(&j.b, 0, DSC("page.ref"));
    EXPECT_EQ(j.str(), "{\"page.ref.html\":\"Reference for the administrator: "
                       "\\u003ccode\\u003e{1}\\u003c/code\\u003e\"}");
    out_buf all;
    ui_texts_json(&all.b, 0, DSC("js."));
    EXPECT_NE(all.str().find("\"js.ago_minutes\":\"{1} min ago\""), std::string::npos);
    EXPECT_EQ(all.str().find("\"bar."), std::string::npos);
}

TEST(UiText, KeyNumbersForEveryEntry) {
    // The way from number to key and back must end at the same number, so two entries sharing a
    // key would fail here.
    for (u32 i = 0; i < UI_TEXT_COUNT; i++) {
        dsc k = ui_key(i);
        EXPECT_EQ(ui_key_number(&k), (i32)i) << kit_text(k);
    }
    // A mere beginning of a key, or a key with something after it, is not a match.
    EXPECT_EQ(ui_key_number(DSC("bar")), -1);
    EXPECT_EQ(ui_key_number(DSC("bar.close.")), -1);
    EXPECT_EQ(ui_key_number(DSC("")), -1);
}

} // namespace

namespace {

// The catalogs the build compiled from lang/*.po, read as the service reads them.
TEST(BuiltCatalogs, EveryCompiledCatalogIsAcceptedWhole) {
    std::string bin = DOVREL_BIN_DIR;
    std::string lang = bin + "/lang";
    struct stat st;
    if (stat(lang.c_str(), &st) != 0)
        GTEST_SKIP() << "no compiled catalogs in " << lang;
    dsc report, d;
    dsc_init(&report);
    // The loader gets the parent folder and looks in its "lang" folder itself, as in the fixture
    // above.
    dsc_make(&d, bin.data(), bin.size());
    catalog_load(&report, &d);
    std::string r = kit_text(report);
    str_free(&report);
    EXPECT_EQ(r.find("refused"), std::string::npos) << r;
    EXPECT_EQ(r.find("texts left out"), std::string::npos) << r;
    // A catalog that came through is used: its "Not found" is not the English one, or the
    // translator kept it on purpose.
    dsc de = *DSC("de-DE");
    i32 slot = language_pick(&de, 1);
    // Without a German catalog the choice falls back to another slot, and the comparison would
    // then say nothing about the translation.
    if (kit_text(language_tag(slot)) == "de-DE") {
        EXPECT_NE(kit_text(ui_text(slot, UI_PAGE_NOT_FOUND_TITLE)), "Not found");
    }
    // No fixture cleans up after this test, so it unloads the catalogs itself; the skip above
    // returns before anything is loaded.
    catalog_unload();
}

} // namespace
