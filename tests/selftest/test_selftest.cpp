// The self-test from the core's side, with the service's real worker_run and sandbox: a
// stand-in worker (standin.cpp) that fails under chosen restrictions gives the reports of
// the search for the restriction to blame, word for word, the deadline that cuts it short
// and the time limit of the tries; a round with its own platform gives selftest.txt,
// fonts.txt, the log lines, the network check's second try and the stop that writes
// nothing. Then the real thing: the four built-in documents converted by dovrelworker and
// LibreOffice into PDFs that carry their content, and a whole conversion test that passes
// with every restriction on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/fonts.h"
#include "common/job.h"
#include "common/lo_profile.h"
#include "common/selftest.h"
#include "common/str.h"
#include "common/sys.h"
#include "common/sys_proc.h"
#include "common/wjob.h"
#include "linux/syslog.h"
#include "kit.h"

namespace {

const char *LODIR = "/usr/lib/libreoffice/program";
const std::string VERSION = DOVREL_VERSION;

// t only describes v's bytes, with an explicit length. Callers pass temporaries such as env(...),
// whose storage ends with the statement, so the value has to go into d through str_copy and not by
// assigning t.
void set(dsc *d, const std::string &v) {
    dsc t;
    dsc_make(&t, v.data(), v.size());
    str_copy(d, &t);
}

// A std::string must not be built from a null pointer, so an unset variable becomes an empty
// string. SetUp relies on this to choose its fallback directory.
std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

// Times vary: " in 812 ms" reads " in # ms".
std::string no_times(const std::string &s) {
    // Only a whole number of milliseconds after " in " is replaced. Limits such as "120 s" stay as
    // they are, so expected texts can still compare them.
    return std::regex_replace(s, std::regex(" in [0-9]+ ms"), " in # ms");
}

// The command goes through the shell, so pipes and redirections work. Only standard output is
// returned. The exit status is dropped and a failed start gives an empty string, so callers must
// judge by the text.
std::string run_command(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// A data directory in /tmp, and the stand-in's instructions and probe file outside /tmp
// (the worker's mount namespace hides the service's /tmp), all reachable by the user a
// root service's worker runs as.
struct SelftestTest : ::testing::Test {
    std::string dir, data, scratch, lo, probe;
    config cfg;

    void SetUp() override {
        dir = kit_make_temp_dir("selftest");
        ASSERT_FALSE(dir.empty());
        data = dir + "/data";
        // Mode 0711 lets another user pass through the directory to a path it knows without being
        // able to list it, which is what a worker running as a different user needs.
        mkdir(data.c_str(), 0711);
        chmod(dir.c_str(), 0711);
        // Not in /tmp, which the worker's mount namespace covers (a build may be there).
        std::string base = env("DOVREL_TEST_SCRATCH");
        // The user id keeps runs by root and by an ordinary user apart. In one shared directory,
        // the second user could not create its scratch directory below the first one's.
        if (base.empty())
            base = "/var/tmp/dovrel-selftest-" + std::to_string(geteuid());
        // The result is ignored because base outlives the test: TearDown removes only scratch, so
        // on later runs this directory normally exists already.
        mkdir(base.c_str(), 0755);
        scratch = base + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                  "-" + std::to_string(getpid());
        scratch = std::regex_replace(scratch, std::regex("[^A-Za-z0-9_/.-]"), "_");
        // The sandbox lets a worker read LibreOffice's directory and the one above it.
        lo = scratch + "/lo/program";
        // The probe lies beside lo's parent, not in it. With lo at scratch/lo/program, the worker
        // may read program and scratch/lo, but not scratch itself. In either readable directory
        // the probe would open even under Landlock, and "fail=1" would never take effect.
        probe = scratch + "/probe.txt";
        mkdir(scratch.c_str(), 0755);
        mkdir((scratch + "/lo").c_str(), 0755);
        mkdir(lo.c_str(), 0755);
        kit_write_file(probe, "outside the job\n", 0644);
        config_defaults(&cfg);
        set(&cfg.data_dir, data);
        set(&cfg.worker_path, env("DOVREL_TEST_STANDIN"));
        set(&cfg.libreoffice_program_dir, lo);
        // This must be above the 60 s that the tries are capped at. With 60 or less, the first
        // conversion and the tries would report the same limit, and the test of the shorter limit
        // could not tell them apart.
        cfg.conversion_timeout_sec = 120;
        dsc none = kit_view("");
        // The log goes below data_dir, so this comes after that setting is filled. log() later
        // reads the same file back.
        ASSERT_TRUE(log_open(&cfg.data_dir, &none));
    }
    // The stop flag is global to the process and some tests leave it set, so it is cleared here;
    // otherwise the next test's runs in the same process would end as stopped. The log is closed
    // before its directory is removed.
    void TearDown() override {
        log_close();
        sys_stop_set(false);
        config_free(&cfg);
        kit_remove_tree(dir);
        kit_remove_tree(scratch);
    }

    void standin(const std::string &conf) {
        kit_write_file(lo + "/standin.conf", "probe=" + probe + "\n" + conf + "\n", 0644);
    }
    void switches(u32 on) {
        cfg.sandbox_restricted_sids = on & 1 ? 1 : 0;
        cfg.sandbox_mitigations = on & 2 ? 1 : 0;
        cfg.sandbox_low_integrity = on & 4 ? 1 : 0;
    }
    // Runs the conversion test without the network check or the files of a round, and returns its
    // report. It expects the run not to be stopped, so tests of a stop call selftest_run
    // themselves.
    std::string run(u64 deadline_ms = SELFTEST_DEADLINE_MS, bool *passed = nullptr) {
        selftest_outcome o;
        selftest_outcome_init(&o);
        bool p = selftest_run(&cfg, deadline_ms, &o);
        EXPECT_EQ(p, o.passed);
        EXPECT_FALSE(o.stopped);
        if (passed)
            *passed = p;
        // The text is taken into a std::string before the outcome that holds it is freed.
        std::string r = kit_text(o.report);
        selftest_outcome_free(&o);
        return r;
    }
    // Returns the whole log so far. To look at one round only, a test notes the size beforehand
    // and searches from there.
    std::string log() { return kit_read_file(data + "/logs/dovrel.log"); }
};

// The stand-in's failure as worker_run and the job's report word it.
const std::string R = "worker exit code 14: LibreOffice could not load the document; the worker "
                      "says: stand-in: not loaded";
// This opening fits only a failure of the first document. When a later one fails, the report first
// lists those that converted, so such cases spell out their own opening.
const std::string NOT_FIRST = "self-test FAILED: LibreOffice did not convert the test document: ";
// This part appears when the try with everything off converts and at least two restrictions were
// on. With just one on, that try already names the culprit and no search follows.
const std::string BISECT = ". It does convert it with all Sandbox... values set to 0. One "
                           "restriction at a time: ";

// --- the report ---------------------------------------------------------------------------------

TEST_F(SelftestTest, ReportNamesTheRestrictionToBlame) {
    struct Case {
        const char *what;
        u32 on;           // the restrictions the configuration has on
        const char *conf; // the stand-in's instructions
        std::string report;
    };
    // The expected reports follow from the masks. With all three on and "fail=4", the all-off try
    // converts, singles 1 and 2 convert and 4 fails. The only pair made of two passing singles is
    // 1 + 2; it converts, so it is the advice. With "fail=3" only single 4 passes, so there is no
    // pair to try. With "pairs=1" all singles pass and all three pairs fail, so the first single
    // is kept. "fail=8" fails even with nothing on, which clears the sandbox.
    const Case cases[] = {
        {"only under the namespaces", 7, "fail=4",
         NOT_FIRST + R + BISECT +
             "SandboxRestrictedSids - converts; SandboxMitigations - converts; "
             "SandboxLowIntegrity - fails the same way. Two at a time: SandboxRestrictedSids + "
             "SandboxMitigations - converts. So it runs with SandboxRestrictedSids + "
             "SandboxMitigations left on and SandboxLowIntegrity set to 0."},
        {"only under Landlock", 7, "fail=1",
         NOT_FIRST + R + BISECT +
             "SandboxRestrictedSids - fails the same way; SandboxMitigations - converts; "
             "SandboxLowIntegrity - converts. Two at a time: SandboxMitigations + "
             "SandboxLowIntegrity - converts. So it runs with SandboxMitigations + "
             "SandboxLowIntegrity left on and SandboxRestrictedSids set to 0."},
        {"under the filter or Landlock: one single passes, no pair is tried", 7, "fail=3",
         NOT_FIRST + R + BISECT +
             "SandboxRestrictedSids - fails the same way; SandboxMitigations - fails the same "
             "way; SandboxLowIntegrity - converts. So it runs with SandboxLowIntegrity left on "
             "and SandboxRestrictedSids + SandboxMitigations set to 0."},
        {"under any two: the first single that passed is the best", 7, "pairs=1",
         NOT_FIRST + R + BISECT +
             "SandboxRestrictedSids - converts; SandboxMitigations - converts; "
             "SandboxLowIntegrity - converts. Two at a time: SandboxRestrictedSids + "
             "SandboxMitigations - fails the same way; SandboxRestrictedSids + "
             "SandboxLowIntegrity - fails the same way; SandboxMitigations + SandboxLowIntegrity "
             "- fails the same way. So it runs with SandboxRestrictedSids left on and "
             "SandboxMitigations + SandboxLowIntegrity set to 0."},
        {"under every one", 7, "fail=7",
         NOT_FIRST + R + BISECT +
             "SandboxRestrictedSids - fails the same way; SandboxMitigations - fails the same "
             "way; SandboxLowIntegrity - fails the same way. So it runs only with all of them "
             "set to 0."},
        {"two on, the filter to blame: no pairs without all three", 6, "fail=2",
         NOT_FIRST + R + BISECT +
             "SandboxMitigations - fails the same way; SandboxLowIntegrity - converts. So it runs "
             "with SandboxLowIntegrity left on and SandboxMitigations set to 0."},
        {"the only one on", 2, "fail=2",
         NOT_FIRST + R +
             ". It does convert it with SandboxMitigations set to 0, so that restriction is what "
             "LibreOffice does not run under on this server."},
        {"always: not the sandbox", 7, "fail=8",
         NOT_FIRST + R +
             ". It fails with the sandbox restrictions switched off as well, so they are not the "
             "cause."},
        {"always, with nothing on", 0, "fail=8",
         NOT_FIRST + R + ". No sandbox restriction is switched on, so none is the cause."},
        {"the third document, always: the tries are of that document", 7, "fail=8\nonly=in.xlsx",
         "self-test FAILED: LibreOffice converted the test document in # ms and the test "
         "spreadsheet in # ms, but not the test Excel workbook: " +
             R +
             ". It fails with the sandbox restrictions switched off as well, so they are not "
             "the cause."},
        {"the last document, under the namespaces", 4, "fail=4\nonly=in.pptx",
         "self-test FAILED: LibreOffice converted the test document in # ms, the test "
         "spreadsheet in # ms and the test Excel workbook in # ms, but not the test PowerPoint "
         "presentation: " +
             R +
             ". It does convert it with SandboxLowIntegrity set to 0, so that restriction is what "
             "LibreOffice does not run under on this server."},
        {"all converted with everything on", 7, "fail=0",
         "self-test passed: inside the sandbox LibreOffice converted the test document in # ms, "
         "the test spreadsheet in # ms, the test Excel workbook in # ms and the test PowerPoint "
         "presentation in # ms"},
        {"all converted, the filter off", 5, "fail=2",
         "self-test passed: inside the sandbox LibreOffice converted the test document in # ms, "
         "the test spreadsheet in # ms, the test Excel workbook in # ms and the test PowerPoint "
         "presentation in # ms. Not tested, because set to 0: SandboxMitigations."},
        {"all converted, nothing on", 0, "fail=7",
         "self-test passed: inside the sandbox LibreOffice converted the test document in # ms, "
         "the test spreadsheet in # ms, the test Excel workbook in # ms and the test PowerPoint "
         "presentation in # ms. Not tested, because set to 0: SandboxRestrictedSids + "
         "SandboxMitigations + SandboxLowIntegrity."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        standin(c.conf);
        switches(c.on);
        bool passed = false;
        EXPECT_EQ(no_times(run(SELFTEST_DEADLINE_MS, &passed)), c.report);
        // rfind with position 0 tests for a prefix, so the expected verdict is read from the
        // expected report and needs no column of its own.
        EXPECT_EQ(passed, c.report.rfind("self-test passed: ", 0) == 0);
    }

    // A worker that cannot be started at all fails every try alike.
    set(&cfg.worker_path, scratch + "/no-such-worker");
    // The restrictions are on, yet no search is expected: the all-off try cannot start the worker
    // either, and that alone settles that the sandbox is not the cause.
    switches(7);
    std::string report = run();
    // Only the start of the reason is compared, and the complete report is printed on a mismatch.
    // The next check covers the end of the report exactly.
    EXPECT_EQ(report.rfind(NOT_FIRST + "cannot start the worker", 0), 0u) << report;
    EXPECT_EQ(report.substr(report.find(". It fails")),
              ". It fails with the sandbox restrictions switched off as well, so they are not the "
              "cause.");
}

// The tries run with at most 60 s of time limit, the first conversion with the configured
// 120 s; a try's different reason is quoted, cut at 300 bytes.
TEST_F(SelftestTest, TriesRunWithTheShorterLimitAndQuoteADifferentReason) {
    // With "cpu=1" the failure text contains the limit the worker ran under. The first conversion
    // then says 120 s and a try says 60 s, so the reasons differ and the report quotes the second
    // one instead of saying "fails the same way".
    standin("fail=4\ncpu=1");
    switches(5);
    // The text stops just before the number, so that the same constant serves for the 120 s and
    // the 60 s reason.
    const std::string first = "worker exit code 14: LibreOffice could not load the document; the "
                              "worker says: stand-in: not loaded, processor time limit ";
    EXPECT_EQ(run(), NOT_FIRST + first + "120 s" + BISECT +
                         "SandboxRestrictedSids - converts; SandboxLowIntegrity - fails: " + first +
                         "60 s. So it runs with SandboxRestrictedSids left on and "
                         "SandboxLowIntegrity set to 0.");

    // 400 extra bytes push the reason past the limit for quoting, so this run shows the cut.
    standin("fail=4\ncpu=1\npad=400");
    std::string report = run();
    std::string lead = "SandboxLowIntegrity - fails: " + first + "60 s";
    size_t at = report.find("SandboxLowIntegrity - fails: ");
    ASSERT_NE(at, std::string::npos) << report;
    // 29 is the length of "SandboxLowIntegrity - fails: ", 19 for the name and 10 for the rest.
    // The quoted reason runs from there up to the advice that follows it.
    std::string quoted = report.substr(at + 29, report.find(". So it runs", at) - at - 29);
    // The run of x only has to reach past the cut. substr shortens it to SELFTEST_TRY_REASON_MAX,
    // and the dots come on top of that length.
    EXPECT_EQ(quoted, (first + "60 sxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                               "xxxxxxxxxxxxxxxxx")
                              .substr(0, SELFTEST_TRY_REASON_MAX) +
                          "...");
}

// The deadline counts from the all-off try: with 1.5 s a conversion and 2 s of it, one
// single try starts in time and the rest are not tried.
TEST_F(SelftestTest, DeadlineEndsTheTries) {
    struct Case {
        const char *what;
        const char *conf;
        std::string tail;
    };
    // On the deadline's clock the all-off try runs from 0 to 1.5 s. The first single starts at 1.5
    // s, still inside the 2 s, and ends at about 3 s, so the next is not started. Had the first
    // conversion counted too, no single would have been tried. When the one single failed, no
    // combination is known to work, and the report ends without advice.
    const Case cases[] = {
        {"the one tried passed", "fail=4\nsleep=1500",
         "SandboxRestrictedSids - converts. The remaining combinations were not tried: the tries "
         "so far took too long. So it runs with SandboxRestrictedSids left on and "
         "SandboxMitigations + SandboxLowIntegrity set to 0."},
        {"the one tried failed", "fail=7\nsleep=1500",
         "SandboxRestrictedSids - fails the same way. The remaining combinations were not tried: "
         "the tries so far took too long."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        standin(c.conf);
        switches(7);
        EXPECT_EQ(run(2000), NOT_FIRST + R + BISECT + c.tail);
    }
}

// --- the round ----------------------------------------------------------------------------------

std::vector<int> g_checks;      // the network check's answers, in turn
std::atomic<int> g_check_calls; // how often it was asked
std::vector<u64> g_waits;       // what the round waited for
// The platform's functions carry no context, so their script and records are globals that outlast
// a test. Set this flag before every round, or a value from an earlier round decides what happens.
bool g_stop_in_wait = false;

// A fixed line keeps the expected file independent of the fonts installed on the machine that runs
// the tests.
void fake_system_line(dsc *out) {
    str_copy(out, DSC("fonts: 3 font files are installed for all users of this server; the "
                      "workers can use them"));
}
// A positive answer means the block works, 0 that it does not, and a negative one that it could
// not be determined. Calls beyond the script get 1, so the tests also compare the number of calls
// to notice a surplus one.
int fake_check(const config *, dsc *line) {
    int i = g_check_calls++;
    int r = i < int(g_checks.size()) ? g_checks[i] : 1;
    str_copy(line, r > 0    ? DSC("network block of the worker in effect: only loopback")
                   : r == 0 ? DSC("network block of the worker NOT in effect: it reached out")
                            : DSC("network block of the worker could not be verified: no probe"));
    return r;
}
// Returns at once and only records the time asked for, so a second try costs no real waiting. For
// a stop it both sets the global flag and returns true, so the two ways of learning of it agree.
bool fake_wait(u64 ms) {
    g_waits.push_back(ms);
    if (g_stop_in_wait)
        sys_stop_set(true);
    return g_stop_in_wait;
}
// 777 is the wait before the second network check. The round must hand exactly this value to
// fake_wait, which the tests find again in g_waits.
const selftest_platform k_fake = {fake_system_line, fake_check, fake_wait, 777,
                                  SELFTEST_DEADLINE_MS};

TEST_F(SelftestTest, RoundWritesTheFilesAndLogsByTheChecksVerdict) {
    standin("fonts=1");
    switches(7);
    set(&cfg.font_aliases, "Calibri=Carlito");
    const std::string head =
        "Dovrel " + VERSION + " (local)\r\n" +
        "fonts: 3 font files are installed for all users of this server; the workers can use "
        "them\r\n" +
        "fonts: no font files in " + data +
        "/fonts; a font file put there goes to every worker from the next document on\r\n" +
        "fonts: 1 font name is drawn with another font (FontAliases): \"Calibri\" with "
        "\"Carlito\"\r\n" +
        "fonts: LibreOffice has 3 fonts in a worker, and fontconfig offers the worker 2 font "
        "families; their names are in " +
        data + "/logs/fonts.txt\r\n" +
        "self-test passed: inside the sandbox LibreOffice converted the test document in # ms, "
        "the test spreadsheet in # ms, the test Excel workbook in # ms and the test PowerPoint "
        "presentation in # ms\r\n";
    struct Case {
        std::vector<int> checks;
        u32 waits;
        const char *network; // the line in the file and the log
        // Level names are five characters wide, so "INFO " and "WARN " carry a trailing space.
        // With the separating space added in the search below, an information line has two spaces
        // before its text.
        const char *level;   // of its log line
        const char *result;
    };
    // Only a negative first answer leads to a wait and a second question, and then the second
    // answer decides: -1 then 0 fails the round, -1 then 1 passes it. Two negative answers give a
    // warning but still pass, since nothing was shown to be broken.
    const Case cases[] = {
        {{1}, 0, "network block of the worker in effect: only loopback", "INFO ", "result: passed"},
        {{0},
         0,
         "network block of the worker NOT in effect: it reached out",
         "ERROR",
         "result: FAILED"},
        {{-1, 1},
         1,
         "network block of the worker in effect: only loopback",
         "INFO ",
         "result: passed"},
        {{-1, -1},
         1,
         "network block of the worker could not be verified: no probe",
         "WARN ",
         "result: passed"},
        {{-1, 0},
         1,
         "network block of the worker NOT in effect: it reached out",
         "ERROR",
         "result: FAILED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.network);
        g_checks = c.checks;
        g_check_calls = 0;
        g_waits.clear();
        g_stop_in_wait = false;
        // The log grows across the cases. Without this mark a line from an earlier case could
        // satisfy the searches below.
        size_t log_before = log().size();
        EXPECT_EQ(selftest_round(&cfg, &k_fake), std::string(c.result) == "result: passed");
        EXPECT_EQ(g_check_calls.load(), int(c.checks.size()));
        // Builds the expected list of waits: empty for 0, a single 777 for 1.
        EXPECT_EQ(g_waits, std::vector<u64>(c.waits, 777));
        EXPECT_EQ(no_times(kit_read_file(data + "/logs/selftest.txt")),
                  head + c.network + "\r\n" + c.result + "\r\n");
        EXPECT_FALSE(kit_exists(data + "/logs/selftest.tmp"));
        std::string lines = log().substr(log_before);
        EXPECT_NE(lines.find(std::string(c.level) + " " + c.network + "\r\n"), std::string::npos)
            << lines;
        EXPECT_NE(lines.find("INFO  self-test passed: "), std::string::npos) << lines;
        EXPECT_NE(lines.find("INFO  fonts: LibreOffice has 3 fonts in a worker"), std::string::npos)
            << lines;
    }
    EXPECT_EQ(kit_read_file(data + "/logs/fonts.txt"),
              "Dovrel " + VERSION +
                  " (local): the fonts in a worker of this server, as its last self-test found "
                  "them\r\n\r\n"
                  "LibreOffice has these 3, by the names documents ask for them:\r\n"
                  "Liberation Serif\r\nDejaVu Sans\r\nCarlito\r\n\r\n"
                  "fontconfig offers the worker's process these 2 font families:\r\n"
                  "DejaVu Sans\r\nLiberation Serif\r\n");
}

// A failed conversion fails the round whatever the network check says, and its report is
// an error line; a stop while the network check waits for its second try writes nothing.
TEST_F(SelftestTest, RoundFailsWithTheConversionAndAStopWritesNothing) {
    standin("fail=8");
    switches(0);
    g_checks = {1};
    g_check_calls = 0;
    g_stop_in_wait = false;
    EXPECT_FALSE(selftest_round(&cfg, &k_fake));
    std::string file = kit_read_file(data + "/logs/selftest.txt");
    EXPECT_NE(file.find("\r\n" + NOT_FIRST + R +
                        ". No sandbox restriction is switched on, so none is the cause.\r\n"
                        "network block of the worker in effect: only loopback\r\n"
                        "result: FAILED\r\n"),
              std::string::npos)
        << file;
    EXPECT_NE(log().find("ERROR " + NOT_FIRST), std::string::npos);
    EXPECT_FALSE(kit_exists(data + "/logs/fonts.txt")); // the stand-in named no font

    // The first round's file has to go, or its presence would hide whether the stopped round wrote
    // one.
    unlink((data + "/logs/selftest.txt").c_str());
    standin("fail=0");
    // An undetermined answer is what makes the round wait, and the stop comes in that wait. The
    // conversions pass this time, so only the stop can make the round return false.
    g_checks = {-1};
    g_check_calls = 0;
    g_stop_in_wait = true;
    EXPECT_FALSE(selftest_round(&cfg, &k_fake));
    EXPECT_EQ(g_check_calls.load(), 1);
    EXPECT_FALSE(kit_exists(data + "/logs/selftest.txt"));
}

// A stop between conversions ends the run with no report, and the round writes nothing.
TEST_F(SelftestTest, StopBetweenConversionsEndsTheRunWithoutAReport) {
    // Each conversion takes 0.7 s. The first, with all restrictions on, fails at about 0.7 s, and
    // the all-off try then runs until about 1.4 s. The stop at 1 s falls into that try, before the
    // search can reach a result.
    standin("sleep=700\nfail=4");
    switches(7);
    std::thread stopper([] {
        usleep(1000 * 1000); // during the second conversion
        sys_stop_set(true);
    });
    g_checks = {1};
    g_check_calls = 0;
    g_stop_in_wait = false;
    size_t log_before = log().size();
    EXPECT_FALSE(selftest_round(&cfg, &k_fake));
    stopper.join();
    // The stop ends the round before it gets to the network check, so the check is not asked even
    // once.
    EXPECT_EQ(g_check_calls.load(), 0);
    EXPECT_FALSE(kit_exists(data + "/logs/selftest.txt"));
    EXPECT_EQ(log().substr(log_before).find("self-test"), std::string::npos);

    // The stop flag is still set from above, so this run shows what the outcome itself holds after
    // a stop: not passed, marked as stopped, and with an empty report.
    selftest_outcome o;
    selftest_outcome_init(&o);
    EXPECT_FALSE(selftest_run(&cfg, SELFTEST_DEADLINE_MS, &o));
    EXPECT_TRUE(o.stopped);
    EXPECT_EQ(kit_text(o.report), "");
    selftest_outcome_free(&o);
}

// --- the font lines
// -------------------------------------------------------------------------------

// Every file fontconfig lists is counted once (a collection names it once per face), and
// an unreadable one is named.
TEST_F(SelftestTest, SystemFontsLineCountsFontconfigsFiles) {
    // sort -u merges the repeated lines of a collection, and grep -c prints the number of
    // non-empty lines left. The output is checked for being empty first because std::stoul throws
    // when it finds no digits; it ignores the newline after the number.
    std::string files = run_command("fc-list --format '%{file}\\n' | sort -u | grep -c .");
    ASSERT_FALSE(files.empty());
    dsc line;
    dsc_init(&line);
    fonts_system_line(&line);
    EXPECT_EQ(kit_text(line), "fonts: " + std::to_string(std::stoul(files)) +
                                  " font files are installed for all users of this server; the "
                                  "workers can use them");
    str_free(&line);
}

// --- the built-in documents, converted for real -----------------------------------------------

struct RealTest : SelftestTest {
    void SetUp() override {
        SelftestTest::SetUp();
        set(&cfg.worker_path, env("DOVREL_TEST_WORKER"));
        set(&cfg.libreoffice_program_dir, LODIR);
    }
};

// Each document becomes a PDF that carries what the document holds; the presentation's
// page is 16:9.
TEST_F(RealTest, DocumentsConvertWithTheirContent) {
    const char *expect[SELFTEST_DOCUMENTS][3] = {
        {"Dovrel",
         "Self-test document. If this page arrives as a PDF, LibreOffice runs inside the "
         "sandbox of this server.",
         ""},
        {"Dovrel", "Self-test spreadsheet", "42"},
        {"Dovrel", "Self-test workbook", "42"},
        {"Dovrel", "Self-test presentation", ""},
    };
    // Each document takes the steps of a job by hand: create the job directory, write the input
    // and the profile, then run the worker. expect is indexed by the document's number, so its
    // rows must keep the order of selftest_document.
    for (u32 i = 0; i < SELFTEST_DOCUMENTS; i++) {
        const char *name, *file;
        dsc64 bytes;
        ASSERT_TRUE(selftest_document(i, &name, &file, &bytes));
        SCOPED_TRACE(name);
        dsc job, in, profile, out, err;
        for (dsc *d : {&job, &in, &profile, &out, &err})
            dsc_init(d);
        ASSERT_TRUE(job_create(&cfg, &job));
        std::string j = kit_text(job);
        set(&in, j + "/" + file);
        set(&profile, j + "/profile");
        set(&out, j + "/out.pdf");
        kit_write_file(kit_text(in), kit_text(bytes));
        ASSERT_TRUE(lo_profile_write(&profile, &cfg.font_aliases));
        worker_settings ws;
        job_worker_settings(&cfg, &ws);
        ASSERT_EQ(worker_run(&ws, &profile, &in, &out, &err), WORKER_RUN_OK) << kit_text(err);
        // pdftotext breaks lines where the page does, so white space is collapsed before a
        // sentence that wraps can be found. Its error output is included, so a missing PDF shows
        // its reason in the failed check.
        std::string text = std::regex_replace(run_command("pdftotext " + j + "/out.pdf - 2>&1"),
                                              std::regex("\\s+"), " ");
        for (const char *want : expect[i])
            EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
        if (i == 3) {
            // 960 by 540 points is 16:9. The pattern accepts the width as plain 960 or with a
            // small fraction such as 960.009.
            std::string info = run_command("pdfinfo " + j + "/out.pdf");
            // LibreOffice keeps the size in hundredths of a millimetre: 960.009 points.
            EXPECT_TRUE(
                std::regex_search(info, std::regex("Page size: +960(\\.0[0-9]*)? x 540 pts")))
                << info;
        }
        if (i == 0) {
            // Arial, drawn with its metric twin.
            EXPECT_NE(run_command("pdffonts " + j + "/out.pdf").find("Liberation"),
                      std::string::npos);
        }
        for (dsc *d : {&job, &in, &profile, &out, &err})
            str_free(d);
    }
}

// The whole conversion test with every restriction on: it passes, and the first
// conversion's lists give fonts.txt and the fonts line.
TEST_F(RealTest, ConversionTestPassesInsideTheSandbox) {
    switches(7);
    selftest_outcome o;
    selftest_outcome_init(&o);
    EXPECT_TRUE(selftest_run(&cfg, SELFTEST_DEADLINE_MS, &o)) << kit_text(o.report);
    EXPECT_EQ(no_times(kit_text(o.report)),
              "self-test passed: inside the sandbox LibreOffice converted the test document in # "
              "ms, the test spreadsheet in # ms, the test Excel workbook in # ms and the test "
              "PowerPoint presentation in # ms");
    std::smatch m;
    std::string line = kit_text(o.fonts_line);
    // The match has to cover the whole line, and m refers into line, which must therefore stay
    // alive and unchanged while m is used.
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex("fonts: LibreOffice has ([0-9]+) fonts in a worker, "
                                            "and fontconfig offers the worker ([0-9]+) font "
                                            "families; their names are in (.*)")))
        << line;
    EXPECT_GT(std::stoul(m[1]), 10u);
    EXPECT_EQ(m[3].str(), data + "/logs/fonts.txt");
    std::string fonts = kit_read_file(m[3].str());
    // The number captured from the line is looked for in the file, so the two have to agree
    // whatever fonts this machine has.
    EXPECT_NE(fonts.find("LibreOffice has these " + m[1].str() +
                         ", by the names documents ask "
                         "for them:\r\n"),
              std::string::npos);
    // The line ends on both sides make this match the whole name; "DejaVu Sans Mono" alone would
    // not do.
    EXPECT_NE(fonts.find("\r\nDejaVu Sans\r\n"), std::string::npos);
    EXPECT_NE(fonts.find("fontconfig offers the worker's process these " + m[2].str() +
                         " font families:\r\n"),
              std::string::npos);
    selftest_outcome_free(&o);
}

} // namespace
