// The configuration: reading the file with its line-numbered refusals, the defaults and
// derived paths, the validation in its order with its messages, the host lists with their
// match and frame-ancestor sources, the address policy and the document kinds, and the
// writer that keeps what it does not change.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cstring>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/cond.h"
#include "common/str.h"
#include "linux/syscfg.h"
#include "kit.h"

namespace {

// The settings of a valid configuration, as the lines' value texts.
std::map<std::string, std::string> base_settings() {
    // Each value is the text that follows "Name = " in the file, so a text setting carries its own
    // double quotes while a number such as "443" goes in bare. A test copies this map and
    // overwrites or adds entries, which keeps the required settings valid while one thing changes.
    return {
        {"ExternalUrl", "\"https://dovrel.example\""},
        {"AllowedHosts", "\"sp.example\""},
        {"LibreOfficeProgramDir", "\"/opt/lo/program/\""},
        {"DataDir", "\"/srv/dovrel//\""},
    };
}

// std::map hands out its keys sorted, so the lines come in alphabetical order and no name can
// occur twice. A test that needs a certain order, a repeated name or a malformed line writes its
// content by hand instead.
std::string render(const std::map<std::string, std::string> &m) {
    std::string out = "# test configuration\n";
    for (const auto &[k, v] : m)
        out += k + " = " + v + "\n";
    return out;
}

// Reads and validates a file; the error text, or "" when both steps pass.
struct loaded {
    // Owned by this struct: the constructor fills it before anything is read, and the destructor
    // frees it, also when an ASSERT leaves the test early.
    config c;
    std::string err;
    // Tells a refusal by the reader from one by the validation, since both put their text into
    // err.
    bool read_ok = false;
    // The defaults have to be in place before the read, because settings the file does not name
    // keep what is already in the record.
    loaded() { config_defaults(&c); }
    ~loaded() { config_free(&c); }
    void load(const std::string &path, bool validate = true) {
        dsc p = kit_view(path), e;
        dsc_init(&e);
        read_ok = config_read_file(&c, &p, &e);
        // Validation runs only on a record that was read in full, so err holds the message of the
        // first step that refused. The result of config_validate is not needed here: e starts
        // empty, and a text in it marks the refusal.
        if (read_ok && validate)
            config_validate(&c, &e);
        err = kit_text(e);
        str_free(&e);
    }
};

// One file gathers the accepted ways of writing a line: both line ends, indentation, blank lines,
// "=" with and without blanks around it, hexadecimal and zero-padded numbers, escapes, a name the
// program does not know, and an end of file right after the last value.
TEST(ConfigRead, AcceptedFormsAndDefaults) {
    kit_temp_dir t("config");
    std::string file = t.write("dovrel.conf",
                               "# comment\r\n"
                               "   # indented comment\n"
                               "\n"
                               "\t\n"
                               "ExternalUrl = \"https://dovrel.example\"\r\n"
                               "AllowedHosts=\"sp.example\"\n"
                               "Port = 0x1BB\n"
                               "  MaxSessions\t=\t00042  \n"
                               "FontAliases = \"say \\\"hi\\\" \\\\ there\"\n"
                               "SomethingNobodyReads = \"kept\"\n"
                               "LibreOfficeProgramDir = \"/opt/lo/program/\"\n"
                               "DataDir = \"/srv/dovrel//\"\n"
                               "LogDirectory = \"/var/log/dovrel/\"\n"
                               "ClusterLockDir = \"\""); // last line without a line end
    loaded l;
    l.load(file);
    ASSERT_EQ(l.err, "");
    const config &c = l.c;
    // 0x1BB is 1*256 + 11*16 + 11 = 443, so this value comes from the file's hexadecimal form.
    EXPECT_EQ(c.port, 443u);
    // Leading zeros do not make a number octal: 00042 is read as 42, where octal would give 34.
    EXPECT_EQ(c.max_sessions, 42u);
    EXPECT_EQ(kit_text(c.font_aliases), "say \"hi\" \\ there");
    // Defaults of what the file does not name.
    EXPECT_EQ(c.threads, 16u);
    EXPECT_EQ(c.max_file_size_mb, 100u);
    EXPECT_EQ(c.conversion_timeout_sec, 120u);
    EXPECT_EQ(c.logging_level, 3u);
    EXPECT_EQ(c.log_retention_days, 30u);
    EXPECT_EQ(c.session_idle_minutes, 30u);
    EXPECT_EQ(c.worker_memory_mb, 2048u);
    EXPECT_EQ(c.edit_worker_memory_mb, 2048u);
    EXPECT_EQ(c.reading_view_documents, 16u);
    EXPECT_EQ(c.edit_timeout_sec, 60u);
    EXPECT_TRUE(c.sandbox_low_integrity && c.sandbox_mitigations && c.sandbox_restricted_sids);
    EXPECT_FALSE(c.allow_http || c.allow_loopback_hosts || c.enable_editing || c.enable_broadcast ||
                 c.enable_onenote || c.online_viewers_allow_http);
    EXPECT_EQ(c.autosave_interval_sec, 60u);
    EXPECT_EQ(c.lock_refresh_interval_sec, 600u);
    // Derived paths.
    EXPECT_EQ(kit_text(c.libreoffice_program_dir), "/opt/lo/program");
    // Every trailing slash goes, not just one: the file says /srv/dovrel// here. The fonts folder
    // checked below is built from the shortened path, otherwise it would read /srv/dovrel//fonts.
    EXPECT_EQ(kit_text(c.data_dir), "/srv/dovrel");
    EXPECT_EQ(kit_text(c.log_directory), "/var/log/dovrel");
    EXPECT_EQ(kit_text(c.fonts_dir), "/srv/dovrel/fonts");
    EXPECT_EQ(kit_text(c.cluster_lock_dir), "");
    // Only the last part of the path is compared, so the test does not depend on the folder the
    // worker is expected in. A path without a slash would make substr throw, because rfind then
    // returns npos.
    std::string worker = kit_text(c.worker_path);
    EXPECT_EQ(worker.substr(worker.rfind('/')), "/dovrelworker");
    EXPECT_EQ(kit_text(c.config_file), file);
    EXPECT_EQ(kit_text(c.config_dir), t.path);
    // The effective InternalUrl is ExternalUrl.
    EXPECT_EQ(kit_text(c.internal.origin), "https://dovrel.example");
}

// With no DataDir in the file the built-in folder applies, and the log folder is derived from it
// by adding /logs. The order matters: the data folder must be settled before the log folder can
// follow it.
TEST(ConfigRead, DataDirDefaultsAndLogDirectoryFollowsIt) {
    kit_temp_dir t("config");
    loaded l;
    l.load(t.write("dovrel.conf", "ExternalUrl = \"https://d.example\"\nAllowedHosts = \"x\"\n"
                                  "LibreOfficeProgramDir = \"/opt/lo\"\n"));
    ASSERT_EQ(l.err, "");
    EXPECT_EQ(kit_text(l.c.data_dir), "/var/lib/dovrel");
    EXPECT_EQ(kit_text(l.c.log_directory), "/var/lib/dovrel/logs");
}

TEST(ConfigRead, LibreOfficeDirectoryDefault) {
    // Either library is enough to count as an installation, so the test is skipped only when both
    // are absent. The setting is present but empty in the file, which must lead to the same search
    // for a default as a setting with no value.
    struct stat st;
    if (stat("/usr/lib/libreoffice/program/libmergedlo.so", &st) != 0 &&
        stat("/usr/lib/libreoffice/program/libsofficeapp.so", &st) != 0)
        GTEST_SKIP() << "no LibreOffice in /usr/lib/libreoffice";
    kit_temp_dir t("config");
    loaded l;
    l.load(t.write("dovrel.conf", "ExternalUrl = \"https://d.example\"\nAllowedHosts = \"x\"\n"
                                  "LibreOfficeProgramDir = \"\"\n"));
    ASSERT_EQ(l.err, "");
    EXPECT_EQ(kit_text(l.c.libreoffice_program_dir), "/usr/lib/libreoffice/program");
}

TEST(ConfigRead, RefusedFilesNameTheLine) {
    const struct {
        const char *content;
        const char *why; // after "configuration file <path>, "
    } cases[] = {
        {"Port = 443\nPort = 8443\n", "line 2: Port is given twice (first on line 1)"},
        {"# c\nport = 1\n\nPORT = 2\n", "line 4: PORT is given twice (first on line 2)"},
        {"Port 443\n", "line 1: expected Name = \"text\" or Name = number"},
        {"= 443\n", "line 1: expected Name = \"text\" or Name = number"},
        {"Port =\n", "line 1: expected Name = \"text\" or Name = number"},
        {"Port = -1\n", "line 1: expected Name = \"text\" or Name = number"},
        {"Port = 'x'\n", "line 1: expected Name = \"text\" or Name = number"},
        {"\n\nExternalUrl = \"abc\n", "line 3: the text has no closing double quote"},
        {"FontAliases = \"a\\nb\"\n",
         "line 1: a backslash inside quotes must be followed by \" or \\"},
        {"Port = 4294967296\n", "line 1: number out of range (0..4294967295)"},
        {"Port = 0x100000000\n", "line 1: number out of range (0..4294967295)"},
        {"Port = 0x\n", "line 1: expected hexadecimal digits after 0x"},
        {"Port = 12 # comment\n", "line 1: unexpected text after the value"},
        {"ExternalUrl = \"a\" \"b\"\n", "line 1: unexpected text after the value"},
        {"Port = \"443\"\n", "line 1: Port must be a number, without quotes"},
        {"ExternalUrl = 5\n", "line 1: ExternalUrl must be a text in double quotes"},
        {"FontAliases = \"a\x01\"\n", "line 1: control character in the line"},
        {"FontAliases = \"\xff\"\n", "line 1: the line is not valid UTF-8"},
    };
    kit_temp_dir t("config");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        // Each pass replaces the same file and reads it into a new record, so nothing from the
        // entry before can influence the result.
        std::string file = t.write("dovrel.conf", c.content);
        loaded l;
        // Validation is switched off so that a file wrongly accepted leaves err empty, instead of
        // filling it with a complaint about the settings these short files lack.
        l.load(file, false);
        EXPECT_FALSE(l.read_ok);
        EXPECT_EQ(l.err, "configuration file " + file + ", " + c.why);
    }
}

// Covers the two ways to a file: a path handed over by the caller and the path named in the
// environment.
TEST(ConfigRead, MissingFileAndEnvironmentChoice) {
    kit_temp_dir t("config");
    loaded missing;
    missing.load(t.path + "/none.conf", false);
    EXPECT_EQ(missing.err, "configuration file " + t.path +
                               "/none.conf missing (system error 2: No such file or directory)");

    // DOVREL_CONF names the file; its folder is the configuration folder.
    std::string file = t.write("other.conf", render(base_settings()));
    // The variable belongs to the whole process, so it is removed again below; left set, it would
    // steer later tests in this program to a file in a deleted folder.
    setenv("DOVREL_CONF", file.c_str(), 1);
    config c;
    // The helper struct is not used here because it passes a path itself, while this call has to
    // find the file through the environment. The record and the error text are therefore set up
    // and freed by hand.
    config_defaults(&c);
    dsc e;
    dsc_init(&e);
    EXPECT_TRUE(config_read_registry(&c, &e)) << kit_text(e);
    EXPECT_EQ(kit_text(c.config_file), file);
    EXPECT_EQ(kit_text(c.config_dir), t.path);
    EXPECT_EQ(kit_text(c.external_url), "https://dovrel.example");
    unsetenv("DOVREL_CONF");
    config_free(&c);
    str_free(&e);
}

TEST(ConfigValidate, ChecksInOrderWithTheirMessages) {
    using settings = std::map<std::string, std::string>;
    // Builds h0 to h64, 65 entries, with the separators ";" plus tab after even numbers and ","
    // plus blank after odd ones, so the mixed separators are exercised along with the limit.
    std::string many;
    for (int i = 0; i < 65; i++)
        many += "h" + std::to_string(i) + (i % 2 ? ", " : ";\t");
    // Cutting before "h64" leaves h0 to h63 and the separator behind them. That is exactly 64
    // entries, the most a list accepts, and shows that a trailing separator does not count as
    // another entry.
    std::string sixty_four = many.substr(0, many.rfind("h64"));
    // Most entries change one setting and sit right at a limit, such as Threads 256 accepted and
    // 257 refused. The entry with MaxFileSizeMB 1025 and Threads 0 breaks two rules and pins the
    // order: the file size is checked first, and only its message is reported. Reordering the
    // checks in config_validate changes which text an administrator sees.
    const struct {
        settings changes;
        const char *err; // "" = valid
    } cases[] = {
        {{}, ""},
        {{{"ExternalUrl", "\"\""}}, "ExternalUrl is not set"},
        {{{"ExternalUrl", "\"https://dovrel.example/\""}}, ""},
        {{{"ExternalUrl", "\"https://dovrel.example/x\""}},
         "ExternalUrl must not have a path or query: https://dovrel.example/x"},
        {{{"ExternalUrl", "\"https://dovrel.example?a=1\""}},
         "ExternalUrl must not have a path or query: https://dovrel.example?a=1"},
        {{{"ExternalUrl", "\"http://dovrel.example\""}},
         "ExternalUrl must use https: http://dovrel.example"},
        {{{"ExternalUrl", "\"http://dovrel.example\""}, {"AllowHttp", "1"}}, ""},
        {{{"ExternalUrl", "\"https://do vrel\""}},
         "ExternalUrl is not a valid URL: URL contains space, control or non-ASCII characters"},
        {{{"ExternalUrl", "\"https://u@dovrel.example\""}},
         "ExternalUrl is not a valid URL: URL contains user information"},
        {{{"InternalUrl", "\"https://in.example/p\""}},
         "InternalUrl must not have a path or query: https://in.example/p"},
        {{{"InternalUrl", "\"http://in.example\""}},
         "InternalUrl must use https: http://in.example"},
        {{{"InternalUrl", "\"in.example\""}},
         "InternalUrl is not a valid URL: URL scheme is not http or https"},
        {{{"Port", "0"}}, "Port is out of range"},
        {{{"Port", "65536"}}, "Port is out of range"},
        {{{"MaxFileSizeMB", "0"}}, "MaxFileSizeMB must be 1..1024"},
        {{{"MaxFileSizeMB", "1025"}, {"Threads", "0"}}, "MaxFileSizeMB must be 1..1024"},
        {{{"ConversionTimeoutSec", "4"}}, "ConversionTimeoutSec must be 5..3600"},
        {{{"ConversionTimeoutSec", "3601"}}, "ConversionTimeoutSec must be 5..3600"},
        {{{"Threads", "0"}}, "Threads must be 1..256"},
        {{{"Threads", "257"}}, "Threads must be 1..256"},
        {{{"Threads", "256"}}, ""},
        {{{"MaxSessions", "100001"}}, "MaxSessions must be 1..100000"},
        {{{"SessionIdleMinutes", "1441"}}, "SessionIdleMinutes must be 1..1440"},
        {{{"WorkerMemoryMB", "255"}}, "WorkerMemoryMB must be at least 256"},
        {{{"EditWorkerMemoryMB", "255"}}, "EditWorkerMemoryMB must be at least 256"},
        {{{"ReadingViewDocuments", "257"}}, "ReadingViewDocuments must be 0..256"},
        {{{"ReadingViewDocuments", "0"}}, ""},
        {{{"DataDir", "\"/srv/a\\\"b\""}}, "paths must not contain quotes"},
        {{{"WorkbookLibreOfficeProgramDir", "\"/opt/\\\"lo\""}}, "paths must not contain quotes"},
        {{{"AllowedHosts", "\"\""}}, "AllowedHosts is empty"},
        {{{"AllowedHosts", "\" ,;\t\""}}, "AllowedHosts is empty"},
        {{{"AllowedHosts", "\"sp.intranet:8443\""}},
         "AllowedHosts: invalid entry: sp.intranet:8443"},
        {{{"AllowedHosts", "\"ok.example, sp/x\""}}, "AllowedHosts: invalid entry: sp/x"},
        {{{"AllowedHosts", "\"*.1.2.3\""}}, "AllowedHosts: invalid entry: *.1.2.3"},
        {{{"AllowedHosts", "\"" + many + "\""}}, "AllowedHosts: too many entries"},
        {{{"AllowedHosts", "\"" + sixty_four + "\""}}, ""},
        {{{"OnlineViewerHosts", "\"docs.example x:1\""}}, "OnlineViewerHosts: invalid entry: x:1"},
        {{{"OnlineViewerHosts", "\"" + many + "\""}}, "OnlineViewerHosts: too many entries"},
    };
    kit_temp_dir t("config");
    for (const auto &c : cases) {
        settings m = base_settings();
        // An entry replaces the base value of the same name or adds a new line; the base itself is
        // built afresh for each pass.
        for (const auto &[k, v] : c.changes)
            m[k] = v;
        std::string content = render(m);
        SCOPED_TRACE(content);
        loaded l;
        l.load(t.write("dovrel.conf", content));
        // The whole text is compared, so an expected "" also proves that neither reading nor
        // validating complained.
        EXPECT_EQ(l.err, c.err);
    }
}

// Some settings are adjusted instead of refused, and err has to stay empty for them. LoggingLevel
// falls back to 3 from both 0 and 9, while LogRetentionDays is capped, 5000 becoming 3650, and
// keeps 0 as a valid value. EditTimeoutSec does both: 0 becomes 60 and 4000 becomes 3600.
TEST(ConfigValidate, CorrectedValues) {
    const struct {
        const char *name, *value;
        // A pointer to a member lets one loop check different fields of the record; it is applied
        // to the loaded record with .* below.
        u32 config::*field;
        u32 expect;
    } cases[] = {
        {"LoggingLevel", "9", &config::logging_level, 3},
        {"LoggingLevel", "0", &config::logging_level, 3},
        {"LoggingLevel", "5", &config::logging_level, 5},
        {"LogRetentionDays", "5000", &config::log_retention_days, 3650},
        {"LogRetentionDays", "0", &config::log_retention_days, 0},
        {"EditTimeoutSec", "0", &config::edit_timeout_sec, 60},
        {"EditTimeoutSec", "4000", &config::edit_timeout_sec, 3600},
        {"EditTimeoutSec", "5", &config::edit_timeout_sec, 5},
    };
    kit_temp_dir t("config");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        auto m = base_settings();
        m[c.name] = c.value;
        loaded l;
        l.load(t.write("dovrel.conf", render(m)));
        ASSERT_EQ(l.err, "");
        EXPECT_EQ(l.c.*(c.field), c.expect);
    }
}

// A validated record, published for the checks that read the global one.
struct published {
    // Members are destroyed in reverse order, so the record is freed first and the folder goes
    // last.
    kit_temp_dir t{"config"};
    loaded l;
    explicit published(const std::map<std::string, std::string> &changes) {
        auto m = base_settings();
        for (const auto &[k, v] : changes)
            m[k] = v;
        l.load(t.write("dovrel.conf", render(m)));
        // Publishes even when loading failed, because a constructor cannot use ASSERT; each test
        // therefore checks l.err before relying on the published record. Only one such object
        // should exist at a time, since they share the global record.
        config_publish(&l.c);
    }
    // The destructor body runs before the members are destroyed, so the global record is withdrawn
    // while l still holds it. Without this the global would go on pointing at a freed
    // configuration.
    ~published() { config_publish(nullptr); }
};

bool allowed_url(const char *text) {
    url u;
    url_init(&u);
    dsc d;
    dsc_cstr(&d, text);
    // The host is judged only when the address parses, so a false result can also mean a malformed
    // address. Both ways lead to url_free below.
    bool ok = url_parse(&u, &d, nullptr) && config_host_allowed(&u);
    url_free(&u);
    return ok;
}

TEST(ConfigHosts, ListsMatchHostsAndBuildFrameAncestors) {
    // The lists mix the separators ";", "," and blank, and use the written forms "*.name", ".name"
    // and a bracketed IPv6 address in capitals. The checks that follow show the stored form: lower
    // case, without the leading "*." or "." and without brackets.
    published p({{"AllowedHosts", "\"*.intranet; sp.other , 10.1.2.3\""},
                 {"OnlineViewerHosts", "\".Docs.Example [FD00::1]\""}});
    ASSERT_EQ(p.l.err, "");
    const config &c = p.l.c;
    // Stops the test when the count differs, so the indexes below stay within the entries that
    // were filled.
    ASSERT_EQ(c.allowed.count, 3u);
    EXPECT_EQ(kit_text(c.allowed.host[0]), "intranet");
    EXPECT_EQ(c.allowed.kind[2], URL_HOST_IPV4);
    EXPECT_EQ(kit_text(c.viewer.host[0]), "docs.example");
    EXPECT_EQ(kit_text(c.viewer.host[1]), "fd00::1");
    EXPECT_EQ(c.viewer.kind[1], URL_HOST_IPV6);

    const struct {
        const char *address;
        bool allowed;
    } hosts[] = {
        {"https://sp.intranet/x", true}, {"https://a.b.intranet", true},
        {"https://intranet", true},      {"https://xintranet", false},
        {"https://SP.OTHER", true},      {"https://q.sp.other", true},
        {"https://10.1.2.3:8443", true}, {"https://x.10.1.2.3.example", false},
        {"https://10.1.2.4", false},     {"http://sp.intranet", false}, // no AllowHttp
        {"https://other", false},
    };
    for (const auto &h : hosts)
        EXPECT_EQ(allowed_url(h.address), h.allowed) << h.address;

    // This call takes the host in its stored form, so the IPv6 address comes without brackets,
    // together with its kind.
    EXPECT_TRUE(config_viewer_host_allowed(DSC("a.docs.example"), URL_HOST_NAME));
    EXPECT_TRUE(config_viewer_host_allowed(DSC("fd00::1"), URL_HOST_IPV6));
    // The two lists stay apart: a host allowed for documents is not thereby allowed for the
    // viewer.
    EXPECT_FALSE(config_viewer_host_allowed(DSC("sp.intranet"), URL_HOST_NAME));
    // An address never matches below an entry, even when its text would.
    EXPECT_FALSE(config_hosts_match(&c.allowed, DSC("5.10.1.2.3"), URL_HOST_IPV4));

    // A name yields two sources, itself and "*." in front of it, because the wildcard of a
    // frame-ancestors source does not cover the bare name. An address yields one. The sources keep
    // the order of the list.
    EXPECT_EQ(kit_text(c.wopi_frame_ancestors),
              "https://intranet https://*.intranet https://sp.other https://*.sp.other "
              "https://10.1.2.3");
    // The viewer's sources begin with those of AllowedHosts and add its own entries behind them;
    // the IPv6 address gets back the brackets it lost in storage.
    EXPECT_EQ(kit_text(c.viewer_frame_ancestors),
              "https://intranet https://*.intranet https://sp.other https://*.sp.other "
              "https://10.1.2.3 https://docs.example https://*.docs.example https://[fd00::1]");
}

TEST(ConfigHosts, HttpSourcesFollowTheirSwitches) {
    {
        // The viewer's switch adds an http source for the viewer's entries alone, with ":*" for
        // any port. The sources of AllowedHosts stay https in both texts, and an http address on
        // such a host is still refused. The surrounding braces matter: this record is withdrawn
        // before the next block publishes its own.
        published p({{"AllowedHosts", "\"sp.example\""},
                     {"OnlineViewerHosts", "\"[::2]\""},
                     {"OnlineViewersAllowHttp", "1"}});
        ASSERT_EQ(p.l.err, "");
        EXPECT_EQ(kit_text(p.l.c.wopi_frame_ancestors), "https://sp.example https://*.sp.example");
        EXPECT_EQ(kit_text(p.l.c.viewer_frame_ancestors),
                  "https://sp.example https://*.sp.example https://[::2] http://[::2]:*");
        EXPECT_FALSE(allowed_url("http://sp.example"));
    }
    {
        // AllowHttp works on the other list: each of its hosts gains http sources, and an http
        // ExternalUrl passes validation. With no viewer hosts configured, both texts come out
        // equal.
        published p({{"AllowedHosts", "\"sp.example 10.0.0.1\""},
                     {"AllowHttp", "1"},
                     {"ExternalUrl", "\"http://dovrel.example:8080\""}});
        ASSERT_EQ(p.l.err, "");
        EXPECT_EQ(kit_text(p.l.c.wopi_frame_ancestors),
                  "https://sp.example https://*.sp.example http://sp.example:* https://10.0.0.1 "
                  "http://10.0.0.1:*");
        EXPECT_EQ(kit_text(p.l.c.viewer_frame_ancestors), kit_text(p.l.c.wopi_frame_ancestors));
        EXPECT_EQ(p.l.c.viewer.count, 0u);
        EXPECT_FALSE(config_viewer_host_allowed(DSC("sp.example"), URL_HOST_NAME)); // list empty
        EXPECT_TRUE(allowed_url("http://sp.example"));
        EXPECT_EQ(kit_text(p.l.c.external.origin), "http://dovrel.example:8080");
    }
}

TEST(ConfigPolicy, ResolvedAddresses) {
    // The two flags are the expected answers with AllowLoopbackHosts at 0 and at 1. Rows where
    // they differ are loopback addresses, and the switch must not change any other row.
    struct v4 {
        u8 b[4];
        bool plain, loopback_on;
    };
    const v4 four[] = {
        {{169, 254, 1, 1}, false, false}, {{0, 1, 2, 3}, false, false},
        {{224, 0, 0, 1}, false, false},   {{255, 255, 255, 255}, false, false},
        {{10, 0, 0, 1}, true, true},      {{192, 168, 1, 1}, true, true},
        {{169, 253, 1, 1}, true, true},   {{127, 0, 0, 1}, false, true},
        {{127, 9, 9, 9}, false, true},    {{223, 255, 255, 255}, true, true},
    };
    struct v6 {
        const char *text;
        bool plain, loopback_on;
    };
    const v6 six[] = {
        {"fe80::1", false, false},
        {"febf::1", false, false},
        {"fec0::1", true, true},
        {"ff02::1", false, false},
        {"::", false, false},
        {"::1", false, true},
        {"::ffff:127.0.0.1", false, true},
        {"::ffff:10.0.0.1", true, true},
        {"::ffff:169.254.0.1", false, false},
        {"64:ff9b::7f00:1", false, true},
        {"64:ff9b::a00:1", true, true},
        {"2002:7f00:1::", false, true},
        {"2002:a9fe:101::", false, false},
        {"2002:a00:1::", true, true},
        {"::2", false, false},
        {"::1:0:0:1", true, true},
        {"2001:db8::1", true, true},
        {"fd00::1", true, true},
    };
    for (bool loopback : {false, true}) {
        // The check reads the published record, so each setting of the switch needs its own; it is
        // withdrawn at the end of the pass, before the next one is published.
        published p(
            std::map<std::string, std::string>{{"AllowLoopbackHosts", loopback ? "1" : "0"}});
        ASSERT_EQ(p.l.err, "");
        for (const v4 &a : four)
            EXPECT_EQ(config_address_allowed(4, a.b), loopback ? a.loopback_on : a.plain)
                << int(a.b[0]) << "." << int(a.b[1]) << " loopback " << loopback;
        for (const v6 &a : six) {
            u8 b[16];
            // Guards the table itself: a mistyped address would leave b unset and make the
            // comparison meaningless.
            ASSERT_EQ(inet_pton(AF_INET6, a.text, b), 1) << a.text;
            EXPECT_EQ(config_address_allowed(6, b), loopback ? a.loopback_on : a.plain)
                << a.text << " loopback " << loopback;
        }
    }
}

TEST(ConfigPolicy, DocumentKinds) {
    // The kind follows the part after the last dot, in any case, and ext receives it in lower
    // case. Kind 0 means the name is not supported, and ext is then empty: no dot, nothing after
    // the dot, or an unknown ending such as xlsxx. A name made of the extension alone, like .rtf,
    // still counts.
    const struct {
        const char *name;
        int kind;
        const char *ext;
    } cases[] = {
        {"Report.DOCX", 1, "docx"}, {"scan.PDF", 4, "pdf"},     {"a.xlsxx", 0, ""},
        {"noextension", 0, ""},     {"budget.xlsb", 2, "xlsb"}, {"deck.PpSm", 3, "ppsm"},
        {"a.b.odt", 1, "odt"},      {"trailing.", 0, ""},       {"notes.one", 0, ""},
        {".rtf", 1, "rtf"},
    };
    for (const auto &c : cases) {
        // ext is neither initialised nor freed here, so config_document_kind has to set it for
        // unsupported names too, and must not hand over memory the caller would own.
        dsc name, ext;
        dsc_cstr(&name, c.name);
        EXPECT_EQ(config_document_kind(&name, &ext), c.kind) << c.name;
        EXPECT_EQ(kit_text(ext), c.ext) << c.name;
    }
    // The table's order is the discovery document's order.
    ASSERT_EQ(document_extension_count, 24u);
    EXPECT_STREQ(document_extensions[0].ext, "doc");
    EXPECT_STREQ(document_extensions[23].ext, "pdf");
}

TEST(ConfigWriter, KeepsCommentsAndUnknownValues) {
    kit_temp_dir t("config");
    // The uneven blanks, the indented comment and the lower-case hexadecimal number are there on
    // purpose: a writer that rebuilt lines from their parsed values would lose them.
    const std::string original = "# Dovrel\n"
                                 "\n"
                                 "ExternalUrl = \"https://old.example\"\n"
                                 "  # about the port\n"
                                 "Port =   0x1bb\n"
                                 "Mystery = \"keep \\\"me\\\"\"\n"
                                 "Gone = 7\n";
    std::string file = t.write("dovrel.conf", original);
    syscfg_doc d;
    syscfg_init(&d);
    dsc path = kit_view(file), err;
    dsc_init(&err);
    // Starts as true so that the check after the load proves the call cleared it.
    bool missing = true;
    ASSERT_TRUE(syscfg_load(&d, &path, &err, &missing)) << kit_text(err);
    EXPECT_FALSE(missing);

    // Saving unchanged gives the same bytes.
    ASSERT_TRUE(syscfg_save(&d, &path, &err)) << kit_text(err);
    EXPECT_EQ(kit_read_file(file), original);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. 0640 lets the owner write and the group read, and gives
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The name matches regardless of case: the existing line keeps its place and its spelling
    // "ExternalUrl", and only the value changes. In the file the quote and the backslash of the
    // new value appear escaped. The two names set next are new and go to the end in the order they
    // were set.
    ASSERT_TRUE(syscfg_set_text(&d, DSC("externalurl"), DSC("https://new.example/\"q\\")));
    ASSERT_TRUE(syscfg_set_number(&d, DSC("ProofKeyCurrentNumber"), 2));
    ASSERT_TRUE(syscfg_set_text(&d, DSC("ProofKeyCurrent"), DSC("B")));
    ASSERT_TRUE(syscfg_remove(&d, DSC("Gone")));
    ASSERT_TRUE(syscfg_save(&d, &path, &err)) << kit_text(err);
    syscfg_free(&d);
    EXPECT_EQ(kit_read_file(file), "# Dovrel\n"
                                   "\n"
                                   "ExternalUrl = \"https://new.example/\\\"q\\\\\"\n"
                                   "  # about the port\n"
                                   "Port =   0x1bb\n"
                                   "Mystery = \"keep \\\"me\\\"\"\n"
                                   "ProofKeyCurrentNumber = 2\n"
                                   "ProofKeyCurrent = \"B\"\n");

    // What was written reads back as what was set.
    ASSERT_TRUE(syscfg_load(&d, &path, &err, &missing)) << kit_text(err);
    // Looked up in yet another spelling; the returned text is the unescaped one that was passed to
    // syscfg_set_text.
    const syscfg_line *l = syscfg_find(&d, DSC("EXTERNALURL"));
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->is_text);
    EXPECT_EQ(kit_text(l->text), "https://new.example/\"q\\");
    l = syscfg_find(&d, DSC("ProofKeyCurrentNumber"));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->number, 2u);
    EXPECT_EQ(syscfg_find(&d, DSC("Gone")), nullptr);
    syscfg_free(&d);

    // No temporary file is left beside it.
    std::string listing;
    // The -A option also lists names that begin with a dot, so a hidden temporary file left by the
    // save would show up here.
    FILE *ls = popen(("ls -A '" + t.path + "'").c_str(), "r");
    char line[256];
    while (fgets(line, sizeof line, ls))
        listing += line;
    pclose(ls);
    EXPECT_EQ(listing, "dovrel.conf\n");

    // A missing file says so; saving into a folder that does not exist fails with why.
    const std::string nowhere_path = t.path + "/none/dovrel.conf";
    dsc nowhere = kit_view(nowhere_path);
    EXPECT_FALSE(syscfg_load(&d, &nowhere, &err, &missing));
    // The successful load before this left the flag false, so true can only come from this call.
    EXPECT_TRUE(missing);
    EXPECT_EQ(kit_text(err), "missing (system error 2: No such file or directory)");
    EXPECT_FALSE(syscfg_save(&d, &nowhere, &err));
    EXPECT_NE(kit_text(err).find("(system error 2: "), std::string::npos) << kit_text(err);

    // A path too long for the system's buffers is refused, not cut: cut at the buffer's
    // end these would name the configuration file beside them ("././dovrel.conf").
    for (u32 cut : {4095u, 4064u}) {
        std::string longer = t.path + "/";
        // Each "./" leaves the meaning of the path unchanged and adds two bytes. The loop stops at
        // 11 or 12 bytes before the cut, and the resize adds one more slash when it is 12. For
        // 4095 the name thus begins at byte 4084, and the full path has 4084 + 31 = 4115 bytes.
        while (longer.size() + std::strlen("dovrel.conf") + 2 <= cut)
            longer += "./";
        longer.resize(cut - std::strlen("dovrel.conf"), '/');
        longer += "dovrel.conf-of-another-instance";
        dsc lp = kit_view(longer);
        EXPECT_FALSE(syscfg_load(&d, &lp, &err, &missing)) << cut;
        // The path built for 4064 has 4053 + 31 = 4084 bytes, which is within Linux's limit of
        // 4096, so loading it may fail for a different reason and only the failure is checked.
        // Saving has to refuse both lengths as too long.
        if (cut == 4095) {
            EXPECT_NE(kit_text(err).find("File name too long"), std::string::npos) << kit_text(err);
        }
        // A second document, loaded from the good path, has content that can be saved, so a
        // failing save can only be due to the long path.
        syscfg_doc other;
        syscfg_init(&other);
        ASSERT_TRUE(syscfg_load(&other, &path, &err, &missing)) << kit_text(err);
        EXPECT_FALSE(syscfg_save(&other, &lp, &err)) << cut;
        EXPECT_NE(kit_text(err).find("File name too long"), std::string::npos) << kit_text(err);
        syscfg_free(&other);
    }
    str_free(&err);
}

} // namespace
