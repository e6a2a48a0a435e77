// The parts of the WOPI client that need no host: the request address, UTF-7 relative
// targets, the CheckFileInfo reader, the reference, the failure line; and the discovery
// document with its reload (built from a private configuration folder with real keys).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "common/buf.h"
#include "common/config.h"
#include "common/discovery.h"
#include "common/proof.h"
#include "common/str.h"
#include "common/vm.h"
#include "common/wopi.h"
#include "linux/proofkeys.h"
#include "kit.h"

namespace {

// Checks the pieces of a WOPI client by feeding them strings and comparing the text or fields they
// produce, without a working host. The first tests stand alone: each initialises its structures,
// makes its calls and frees them. The discovery tests share a fixture that writes a configuration
// file into a temporary folder, makes and loads proof keys there and publishes the configuration.
// Such a test calls start first, then rebuilds the discovery document, then searches a copy of it
// as plain text. Keys, configuration and document are process-wide state, so the fixture releases
// them after each test.
TEST(WopiAddress, QueryTokenAndEncoding) {
    struct row {
        const char *src, *suffix, *token, *want;
    } rows[] = {
        {"https://h.example/wopi/files/1", "", "abc",
         "https://h.example/wopi/files/1?access_token=abc"},
        {"https://h.example/wopi/files/1?x=1", "/contents", "abc",
         "https://h.example/wopi/files/1/contents?x=1&access_token=abc"},
        {"https://h.example:8443/w/f", "/children", "a+b/c=~-._ d",
         "https://h.example:8443/w/f/children?access_token=a%2Bb%2Fc%3D~-._%20d"},
    };
    // The suffix belongs to the path, so it goes in before an existing query: files/1?x=1 with
    // /contents becomes files/1/contents?x=1, and the token follows with & instead of ?. In the
    // token + / = and the blank are percent-encoded, while ~ - . _ stay as they are.
    for (const row &r : rows) {
        url src, out;
        url_init(&src);
        url_init(&out);
        dsc why, text;
        dsc_init(&why);
        dsc_init(&text);
        dsc s = kit_view(r.src), suffix = kit_view(r.suffix), token = kit_view(r.token);
        ASSERT_TRUE(url_parse(&src, &s, &why)) << r.src;
        ASSERT_TRUE(wopi_request_url(&src, &suffix, &token, &out, &text));
        EXPECT_EQ(kit_text(&text), r.want);
        url_free(&src);
        url_free(&out);
        str_free(&why);
        str_free(&text);
    }
}

TEST(WopiUtf7, RelativeTargets) {
    // Characters outside the direct set are written as UTF-16 in base64 between + and -.
    // Neighbours share one run: é and + are 00E9 002B, which gives AOkAKw. A plus alone is 002B,
    // so +ACs-, and not the short form +-. U+1F600 goes in as its surrogate pair D83D DE00, giving
    // 2D3eAA.
    struct row {
        std::string in;
        bool ok;
        std::string want;
    } rows[] = {
        {"Notes/Caf\xC3\xA9+", true, "Notes/Caf+AOkAKw-"},
        {"a+b", true, "a+ACs-b"},
        {"x~y", true, "x+AH4-y"},
        {"A b'(),-./:?", true, "A b'(),-./:?"},
        {"\xF0\x9F\x98\x80", true, "+2D3eAA-"},
        {"\xC3\xA9", true, "+AOk-"},
        {"", true, ""},
        {"\xC0\x80", false, ""},              // overlong
        {"\xE0\x80\xAF", false, ""},          // overlong
        {"\xED\xA0\x80", false, ""},          // a surrogate
        {"\xF4\x90\x80\x80", false, ""},      // past U+10FFFF
        {"caf\xC3", false, ""},               // cut off
        {std::string(30000, '~'), false, ""}, // too long once shifted
    };
    // The 30000 tildes fit as input, but at two bytes each they make 60000 bytes and so 80000
    // base64 characters, more than the 65535 a dynamic string can hold.
    for (const row &r : rows) {
        dsc in = kit_view(r.in), out;
        dsc_init(&out);
        EXPECT_EQ(wopi_utf7(&out, &in), r.ok) << r.in.substr(0, 20);
        // The output is compared only on success; what a refused input leaves in it is not part of
        // the check, but it is freed either way.
        if (r.ok) {
            EXPECT_EQ(kit_text(&out), r.want);
        }
        str_free(&out);
    }
}

TEST(WopiFileInfo, MembersTypesAndFailures) {
    // A Size that is a fraction, negative or a string gets the same message as broken syntax,
    // although the document is well-formed JSON. A BaseFileName of the wrong type instead counts
    // as missing. Duplicates are caught even when the first one had the wrong type, as the two
    // UserId members show, so the repeat check cannot depend on a value having been stored.
    struct row {
        std::string body;
        std::string why; // empty: valid
    } rows[] = {
        {"{\"BaseFileName\":\"a.docx\",\"Size\":12}", ""},
        {"{\"BaseFileName\":\"a.docx\",\"Size\":12.5}", "CheckFileInfo is not valid JSON"},
        {"{\"BaseFileName\":\"a.docx\",\"Size\":-1}", "CheckFileInfo is not valid JSON"},
        {"{\"BaseFileName\":\"a.docx\",\"Size\":\"12\"}", "CheckFileInfo is not valid JSON"},
        {"{\"BaseFileName\":\"a.docx\",\"Size\":1,\"Size\":1}",
         "CheckFileInfo has duplicate members"},
        {"{\"BaseFileName\":\"a\",\"BaseFileName\":\"b\",\"Size\":1}",
         "CheckFileInfo has duplicate members"},
        {"{\"BaseFileName\":\"a\",\"UserId\":1,\"UserId\":\"x\",\"Size\":1}",
         "CheckFileInfo has duplicate members"},
        {"{\"Size\":1}", "CheckFileInfo lacks BaseFileName or Size"},
        {"{\"BaseFileName\":5,\"Size\":1}", "CheckFileInfo lacks BaseFileName or Size"},
        {"{\"BaseFileName\":\"a\"}", "CheckFileInfo lacks BaseFileName or Size"},
        {"{\"BaseFileName\":\"a\",\"Size\":1", "CheckFileInfo is not valid JSON"},
        {"[]", "CheckFileInfo is not valid JSON"},
    };
    for (const row &r : rows) {
        FileInfo f;
        wopi_file_info_init(&f);
        dsc why;
        dsc_init(&why);
        dsc64 body;
        dsc64_make(&body, r.body.data(), r.body.size());
        bool ok = wopi_parse_file_info(&body, &f, &why);
        EXPECT_EQ(ok, r.why.empty()) << r.body;
        if (!ok) {
            EXPECT_EQ(kit_text(&why), r.why) << r.body;
        }
        wopi_file_info_free(&f);
        str_free(&why);
    }

    // One document with the known members mixed with an unknown one whose value is nested; that
    // one must be passed over without failing the parse. The size is 2^53 + 1, which a double
    // cannot hold: read through floating point it would come out as 9007199254740992.
    std::string body =
        "{\"BaseFileName\":\"r\xC3\xA9port.docx\",\"Size\":9007199254740993,\"Version\":\"v7\","
        "\"OwnerId\":\"o\",\"UserId\":\"u\",\"UserFriendlyName\":\"U F\",\"BreadcrumbBrandName\":"
        "\"B\",\"CloseUrl\":\"https://c\",\"HostEditUrl\":\"https://e\",\"UserCanWrite\":\"true\","
        "\"ReadOnly\":true,\"HidePrintOption\":true,\"DisablePrint\":false,"
        "\"HideExportOption\":false,\"ProtectInClient\":true,\"SupportsLocks\":true,"
        "\"SupportsUpdate\":true,\"SupportsGetLock\":false,\"WebEditingDisabled\":true,"
        "\"Unknown\":[1,{\"x\":2}]}";
    FileInfo f;
    wopi_file_info_init(&f);
    dsc why;
    dsc_init(&why);
    dsc64 d;
    dsc64_make(&d, body.data(), body.size());
    ASSERT_TRUE(wopi_parse_file_info(&d, &f, &why)) << kit_text(&why);
    EXPECT_EQ(kit_text(&f.base_file_name), "r\xC3\xA9port.docx");
    EXPECT_EQ(f.size, 9007199254740993ull);
    EXPECT_EQ(kit_text(&f.version), "v7");
    EXPECT_EQ(kit_text(&f.user_friendly_name), "U F");
    EXPECT_EQ(kit_text(&f.host_edit_url), "https://e");
    EXPECT_FALSE(f.user_can_write); // the string "true" is not the boolean
    EXPECT_TRUE(f.read_only);
    EXPECT_TRUE(f.print_disabled); // any of its members true
    // The only export member in the body, HideExportOption, is false.
    EXPECT_FALSE(f.export_disabled);
    EXPECT_TRUE(f.restricted);
    EXPECT_TRUE(f.supports_locks);
    EXPECT_TRUE(f.supports_update);
    EXPECT_FALSE(f.supports_get_lock);
    EXPECT_TRUE(f.web_editing_disabled);
    wopi_file_info_free(&f);
    str_free(&why);
}

TEST(WopiDiagnosticsLine, ReferenceAndFailureLine) {
    dsc ref;
    dsc_init(&ref);
    ASSERT_TRUE(wopi_reference(&ref));
    // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(kit_text(&ref), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                            "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << kit_text(&ref);
    dsc other;
    dsc_init(&other);
    wopi_reference(&other);
    // Two references in a row must differ, or failures could not be told apart by them.
    EXPECT_NE(kit_text(&ref), kit_text(&other));

    url src;
    url_init(&src);
    dsc why;
    dsc_init(&why);
    url_parse(&src, DSC("https://sp.example:444/wopi/files/1"), &why);
    WopiDiagnostics d;
    wopi_diagnostics_init(&d);
    str_copy(&d.correlation_id, &ref);
    WopiCall c;
    wopi_call_init(&c, &src, DSC("secret"), 0, &d);
    dsc line;
    dsc_init(&line);
    // Nothing has been sent, so the status is still what wopi_call_init left. The line then says
    // there was no answer and names only scheme, host and port; the path and the token stay out of
    // it.
    wopi_failure_text(&line, DSC("CheckFileInfo failed"), &c);
    EXPECT_EQ(kit_text(&line),
              "CheckFileInfo failed (no answer from https://sp.example:444) [ref " +
                  kit_text(&ref) + "]");

    // The fields an answer would fill are set by hand, so the full line can be checked without a
    // host.
    c.status = 409;
    str_copy(&c.error, DSC("unexpected status"));
    str_copy(&d.server_error, DSC("bad \x01 thing"));
    str_copy(&d.lock_failure_reason, DSC("locked"));
    str_copy(&d.machine_name, DSC("SP01"));
    // Longer than the line allows for one value: 80 characters are cut to 64 and followed by three
    // dots.
    std::string guid(80, 'g');
    dsc g = kit_view(guid);
    str_copy(&d.sp_request_guid, &g);
    // The same string is used again, and the exact comparison below shows that the new text
    // replaces the old one instead of following it. The control byte in the host's message comes
    // out as a question mark, so the host cannot put raw control characters into the line.
    wopi_failure_text(&line, DSC("Lock failed"), &c);
    EXPECT_EQ(kit_text(&line),
              "Lock failed: unexpected status (HTTP 409 from https://sp.example:444)"
              "; host says: bad ? thing; lock refused because: locked; answered by "
              "SP01; SharePoint correlation " +
                  std::string(64, 'g') + "... [ref " + kit_text(&ref) + "]")
        << kit_text(&line);
    str_free(&line);
    wopi_call_free(&c);
    wopi_diagnostics_free(&d);
    url_free(&src);
    str_free(&why);
    str_free(&ref);
    str_free(&other);
}

// The access token must not stay behind in released string memory: the operation's copies
// (the address it signs and sends, the parsed target, the bearer header) are wiped. Freed
// blocks of the string zone are handed out again by size, so the blocks of the size the
// target's query had are taken and searched.
TEST(WopiSecrets, TheTokenLeavesNoCopyInReleasedStrings) {
    // The token is 156 bytes of letters and one hyphen, which percent-encoding leaves alone, so
    // the same needle finds it in the encoded address and in the bearer header.
    std::string token = "TOKEN-";
    for (int i = 0; i < 150; i++)
        token += char('a' + (i * 7) % 26);
    // Forty letters from the inside of the token, so a copy whose start or end has been
    // overwritten is still found.
    std::string needle = token.substr(20, 40);
    url src;
    url_init(&src);
    ASSERT_TRUE(url_parse(&src, DSC("https://127.0.0.1:1/wopi/files/1"), nullptr));
    dsc tok = kit_view(token);
    WopiDiagnostics d;
    wopi_diagnostics_init(&d);
    WopiCall c;
    wopi_call_init(&c, &src, &tok, 0, &d);
    FileInfo f;
    wopi_file_info_init(&f);
    EXPECT_FALSE(wopi_check_file_info(&c, &f)); // no keys or no host: either way no answer
    // All structures that were given the token or the address are freed before the search, because
    // only released blocks are examined.
    wopi_file_info_free(&f);
    wopi_call_free(&c);
    wopi_diagnostics_free(&d);
    url_free(&src);

    // The lengths of the three copies: "access_token=" is 13 characters and "Bearer " is 7. The
    // whole address is the 32 characters of the source, a question mark and those 13, so 46. With
    // the 156-byte token that makes 169, 163 and 202. A change to the source address or to the
    // token's prefix must be followed here, or the wrong blocks are searched.
    const u64 sizes[] = {13 + token.size(), 7 + token.size(), 46 + token.size()};
    EXPECT_EQ(kit_released_strings_hold(needle, sizes, 3, 32), 0u)
        << "a released block of that many bytes holds the token";
}

// A configuration folder with keys, and the published configuration read from it.
class Discovery : public ::testing::Test {
  protected:
    std::string dir, conf;
    config cfg;
    // Set once cfg has been filled and published, so TearDown does not free a cfg that start never
    // got to.
    bool published = false;

    void SetUp() override {
        dir = kit_make_temp_dir("disco");
        ASSERT_FALSE(dir.empty());
        conf = dir + "/dovrel.conf";
    }
    // The configuration is withdrawn before cfg is freed, so that nothing published still refers
    // to it. The folder goes last, since the key files lie in it.
    void TearDown() override {
        discovery_release();
        proof_keys_release();
        if (published) {
            config_publish(nullptr);
            config_free(&cfg);
        }
        kit_remove_tree(dir);
    }
    // Writes the file, makes and loads the keys, publishes the configuration.
    void start(const std::string &settings) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the calls below read it. The settings of the test come after the two
        // lines that every test shares.
        std::ofstream(conf) << "AllowedHosts = \"sp.example\"\nDataDir = \"" << dir << "\"\n"
                            << settings;
        dsc c = kit_view(conf), err;
        dsc_init(&err);
        // Ensure has to come before load, as the new folder holds no keys yet.
        ASSERT_TRUE(proof_keys_ensure(&c, &err)) << kit_text(&err);
        ASSERT_TRUE(proof_keys_load(&c, &err)) << kit_text(&err);
        config_defaults(&cfg);
        // Reads over the defaults, so the settings a test leaves out keep their default values.
        ASSERT_TRUE(config_read_file(&cfg, &c, &err)) << kit_text(&err);
        ASSERT_TRUE(config_validate(&cfg, &err)) << kit_text(&err);
        config_publish(&cfg);
        published = true;
        str_free(&err);
    }
    std::string document() {
        buf b;
        buf_init(&b, 0, 0);
        discovery_copy(&b);
        std::string s = kit_text(b.content);
        buf_free(&b);
        return s;
    }
    static size_t count(const std::string &hay, const std::string &needle) {
        size_t n = 0;
        // Steps on by one character, so overlapping matches count too: "aa" is found twice in
        // "aaa".
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            n++;
        return n;
    }
    // The actions of one application in the first zone.
    static size_t actions(const std::string &doc, const std::string &app) {
        // The closing quote is part of the search, so "Word" does not match "WordPdf". The first
        // hit lies in the first zone, and the search stops at that application's end tag.
        size_t at = doc.find("<app name=\"" + app + "\"");
        if (at == std::string::npos)
            return 0;
        size_t end = doc.find("</app>", at);
        return count(doc.substr(at, end - at), "<action ");
    }
};

TEST_F(Discovery, AllOffCountsAndShape) {
    start("ExternalUrl = \"https://dovrel.example\"\n");
    ASSERT_TRUE(discovery_rebuild());
    std::string doc = document();
    // A search from the back that may only start at position 0 tests whether the document begins
    // with this text. The brackets and ampersands of the address appear as entities because they
    // stand inside an XML attribute.
    EXPECT_EQ(
        doc.rfind(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<wopi-discovery>\n"
            "  <net-zone name=\"internal-https\">\n"
            "    <app name=\"Word\" favIconUrl=\"https://dovrel.example/dv/static/" DOVREL_VERSION
            "/favicon.ico\">\n"
            "      <action name=\"view\" ext=\"doc\" default=\"true\" urlsrc=\""
            "https://dovrel.example/dv/view?&lt;ui=UI_LLCC&amp;&gt;&lt;rs=DC_LLCC"
            "&amp;&gt;\"/>\n",
            0),
        0u)
        << doc.substr(0, 400);
    EXPECT_EQ(actions(doc, "Word"), 32u);
    EXPECT_EQ(actions(doc, "Excel"), 20u);
    EXPECT_EQ(actions(doc, "PowerPoint"), 40u);
    EXPECT_EQ(actions(doc, "WordPdf"), 4u);
    EXPECT_EQ(count(doc, "<app name=\"Word\""), 2u);
    EXPECT_EQ(count(doc, "<net-zone name=\"external-https\">"), 1u);
    EXPECT_EQ(count(doc, "OneNote"), 0u);
    EXPECT_EQ(count(doc, "name=\"edit\""), 0u);
    // 96 embedding addresses over two zones, so 48 in a zone: half of the 32 + 20 + 40 + 4 = 96
    // actions counted above.
    EXPECT_EQ(count(doc, "/dv/view?embed=1&amp;&lt;ui"), 2u * 2 * 24);
    // Internal empty: both zones carry the same addresses.
    size_t zone2 = doc.find("<net-zone name=\"external-https\">");
    EXPECT_EQ(count(doc.substr(0, zone2), "https://dovrel.example/"),
              count(doc.substr(zone2), "https://dovrel.example/"));
    // The proof keys, old first; then the end.
    EXPECT_NE(doc.find("  <proof-key oldvalue=\"BgIAAACkAABSU0ExAAgAAAEAAQ"), std::string::npos);
    EXPECT_EQ(doc.substr(doc.size() - 18), "</wopi-discovery>\n");
}

TEST_F(Discovery, EnabledActionsZonesAndPorts) {
    start("ExternalUrl = \"https://dovrel.example:8443\"\n"
          "InternalUrl = \"http://dovrel.lan\"\nAllowHttp = 1\n"
          "EnableEditing = 1\nEnableBroadcast = 1\nEnableOneNote = 1\n");
    ASSERT_TRUE(discovery_rebuild());
    std::string doc = document();
    EXPECT_NE(doc.find("<net-zone name=\"internal-http\">"), std::string::npos);
    EXPECT_NE(doc.find("<net-zone name=\"external-https\">"), std::string::npos);
    size_t zone2 = doc.find("external-https");
    std::string external = doc.substr(zone2);
    // Every external address carries the port.
    EXPECT_EQ(count(external, "https://dovrel.example/"), 0u);
    EXPECT_EQ(count(external, "urlsrc=\"https://dovrel.example:8443/"),
              count(external, "urlsrc=\""));
    EXPECT_EQ(count(doc.substr(0, zone2), "http://dovrel.lan/dv/"),
              count(doc.substr(0, zone2), "urlsrc=\"") + 5); // + the five favicons
    // Editing: exactly the five formats, per zone.
    for (const char *ext : {"docx", "docm", "odt", "xlsx", "ods"})
        EXPECT_EQ(count(doc, std::string("<action name=\"edit\" ext=\"") + ext +
                                 "\" requires=\"locks,update\" urlsrc="),
                  2u)
            << ext;
    // The five formats in two zones, and the notebook's "one" and "onetoc2" targets.
    EXPECT_EQ(count(doc, "<action name=\"edit\" ext="), 10u + 4u);
    EXPECT_EQ(count(doc, "<action name=\"edit\" ext=\"doc\""), 0u);
    EXPECT_EQ(count(doc, "<action name=\"edit\" ext=\"pptx\""), 0u);
    EXPECT_EQ(count(doc, "<action name=\"edit\" ext=\"pdf\""), 0u);
    // Broadcast: present and attend on the ten presentation formats, per zone.
    EXPECT_EQ(count(doc, "<action name=\"present\""), 20u);
    EXPECT_EQ(count(doc, "<action name=\"attend\""), 20u);
    // Once only, because the internal zone has another scheme and host.
    EXPECT_EQ(count(doc, "<action name=\"present\" ext=\"pptx\" urlsrc=\"https://dovrel.example:"
                         "8443/dv/present?&lt;ui=UI_LLCC&amp;&gt;&lt;rs=DC_LLCC&amp;&gt;\"/>"),
              1u);
    // The 40 actions from before, plus present and attend on ten formats each.
    EXPECT_EQ(actions(doc, "PowerPoint"), 60u);
    // OneNote: four actions on three targets.
    EXPECT_EQ(actions(doc, "OneNote"), 12u);
    EXPECT_NE(doc.find("      <action name=\"view\" progid=\"OneNote.Notebook\" requires=\"cobalt,"
                       "containers\" urlsrc=\"http://dovrel.lan/dv/onenote?edit=0&amp;&lt;ui="
                       "UI_LLCC&amp;&gt;&lt;rs=DC_LLCC&amp;&gt;\"/>\n"),
              std::string::npos);
    EXPECT_NE(doc.find("<action name=\"edit\" ext=\"onetoc2\" useParent=\"true\" default=\"true\" "
                       "requires=\"cobalt,containers,update\" urlsrc="),
              std::string::npos);
    EXPECT_NE(doc.find("/dv/onenote?embed=1&amp;edit=0&amp;&lt;ui"), std::string::npos);
}

TEST_F(Discovery, ReloadSwapsKeysAndDocumentTogetherOrNeither) {
    start("ExternalUrl = \"https://dovrel.example\"\n");
    ASSERT_TRUE(discovery_rebuild());
    std::string before = document();
    dsc c = kit_view(conf), err;
    dsc_init(&err);

    // A rotation, then the reload: the new document's old key is the former current one.
    size_t v = before.find(" value=\"");
    // The leading blank in the search keeps it from matching oldvalue=". It is 8 characters long,
    // so the key text starts at v + 8 and runs to the next quote.
    std::string current_value = before.substr(v + 8, before.find('"', v + 8) - v - 8);
    ASSERT_TRUE(proof_keys_rotate(&c, &err));
    ASSERT_TRUE(discovery_reload());
    std::string after = document();
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("oldvalue=\"" + current_value + "\""), std::string::npos);

    // A reload that cannot open a key keeps both the keys and the document.
    unlink((dir + "/keys/proof-key-a.pem").c_str());
    EXPECT_FALSE(discovery_reload());
    // Not even the part of the reload that could still succeed may show: the document is the same
    // text as before the call.
    EXPECT_EQ(document(), after);
    dsc proof, old;
    dsc_init(&proof);
    dsc_init(&old);
    // The key file is gone, so signing can succeed only with keys still held in memory from the
    // last good load.
    EXPECT_TRUE(proof_sign(DSC("t"), DSC("https://sp.example/x"), 1, &proof, &old));
    str_free(&proof);
    str_free(&old);
    str_free(&err);
}

} // namespace
