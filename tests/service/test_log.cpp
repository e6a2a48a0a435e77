// The daily log: the exact line form, the level filter and the copy of warnings and
// errors to the system log, the cleaning of messages, an open that fails (and says why),
// rotation at the first write of a new local day, one whose new file cannot be opened,
// and pruning of old rotated files (with an injected clock), the fatal path, and the text
// of a system error.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cond.h"
#include "common/str.h"
#include "linux/syslog.h"
#include "linux/sysplat.h"
#include "kit.h"

namespace {

// Whole seconds since the Unix epoch. A test assigns it to move the log to another day without
// waiting.
i64 g_now = 0;
// The clock override has to return milliseconds, hence the factor of 1000.
i64 fake_clock() {
    return g_now * 1000;
}

struct event {
    int level;
    std::string text;
};
// Events in the order they were raised. SetUp empties it, and tests clear it again just before the
// part whose events they count.
std::vector<event> g_events;
// Stores the text as a std::string, so a recorded event does not depend on the descriptor after
// the hook returns.
void catch_event(int level, const dsc *text) {
    g_events.push_back({level, kit_text(*text)});
}

// Midday UTC of a calendar day, as the clock's seconds.
i64 day(int y, int m, int d) {
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so 2026-03-14 is stored as 126, 2, 14.
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    // timegm reads the fields as UTC whatever TZ says, where mktime would apply the local zone.
    return static_cast<i64>(timegm(&tm));
}

// Each test gets its own log folder, a UTC local time, the fake clock and the event hook.
class Log : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        // Rotation follows the local day, so the zone is pinned before the log opens; otherwise
        // the day could change at another hour than the UTC stamps show.
        setenv("TZ", "UTC", 1);
        tzset();
        dir = kit_make_temp_dir("log");
        g_now = day(2026, 3, 14) + 3600 + 62; // 13:01:02
        // Only the wall clock is replaced; the first argument is the monotonic clock. Clock and
        // hook are in place before the log opens, so the opening already sees the fixed date.
        sys_clock_override(nullptr, fake_clock);
        event_set_hook(catch_event);
        g_events.clear();
        log_configure(3, 30);
        open_log();
    }
    // Clock, hook and log settings belong to the process, not to the fixture, so they are put back
    // for the next test. The log is closed before its folder is removed.
    void TearDown() override {
        log_close();
        sys_clock_override(nullptr, nullptr);
        event_set_hook(nullptr);
        log_configure(3, 30);
        kit_remove_tree(dir);
    }
    // The data directory deliberately does not exist: a log folder that is given takes its place,
    // so opening must work without it.
    void open_log() {
        dsc data, logs;
        dsc_cstr(&data, "/nonexistent-data-dir");
        dsc_cstr(&logs, dir.c_str());
        log_open(&data, &logs);
    }
    // Reads the file from disk while the log is still open, so the tests also rely on each line
    // having reached the file when log_write returns.
    std::string current() { return kit_read_file(dir + "/dovrel.log"); }
};

TEST_F(Log, LineFormAndLevels) {
    // The level name is padded to five characters, which gives INFO two spaces before the text,
    // and the line ends in CRLF.
    log_write(LOG_LEVEL_INFO, DSC("hello"));
    EXPECT_EQ(current(), "2026-03-14T13:01:02Z INFO  hello\r\n");

    // The configured level widens step by step: 1 lets errors through, 2 adds warnings, 3
    // information, 4 debug and 5 trace.
    const struct {
        u32 logging_level;
        bool info, warn, error, debug, trace;
    } cases[] = {
        {1, false, false, true, false, false}, {2, false, true, true, false, false},
        {3, true, true, true, false, false},   {4, true, true, true, true, false},
        {5, true, true, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logging_level);
        // Each case starts with an empty file so that the whole content can be compared. The log
        // is closed first, because a file removed while open would go on taking writes under no
        // name.
        log_close();
        std::remove((dir + "/dovrel.log").c_str());
        open_log();
        g_events.clear();
        log_configure(c.logging_level, 30);
        log_write(LOG_LEVEL_INFO, DSC("i"));
        log_write(LOG_LEVEL_WARN, DSC("w"));
        log_write(LOG_LEVEL_ERROR, DSC("e"));
        log_write(LOG_LEVEL_DEBUG, DSC("d"));
        log_write(LOG_LEVEL_TRACE, DSC("t"));
        // 5 is valid as a configured level but not as a message level, so this line must be
        // missing in every case, even when the configured level is 5.
        log_write(5, DSC("never"));
        std::string expect;
        const char *stamp = "2026-03-14T13:01:02Z";
        if (c.info)
            expect += std::string(stamp) + " INFO  i\r\n";
        if (c.warn)
            expect += std::string(stamp) + " WARN  w\r\n";
        if (c.error)
            expect += std::string(stamp) + " ERROR e\r\n";
        if (c.debug)
            expect += std::string(stamp) + " DEBUG d\r\n";
        if (c.trace)
            expect += std::string(stamp) + " TRACE t\r\n";
        EXPECT_EQ(current(), expect);
        // Only warnings and errors that pass the filter reach the system log.
        std::vector<std::string> got;
        // Message levels have their own numbering: a warning is 1 and an error is 2, so the
        // expected entries read "1w" and "2e".
        for (const event &e : g_events)
            got.push_back(std::to_string(e.level) + e.text);
        std::vector<std::string> want;
        if (c.warn)
            want.push_back("1w");
        if (c.error)
            want.push_back("2e");
        EXPECT_EQ(got, want);
        EXPECT_EQ(log_enabled(LOG_LEVEL_DEBUG), c.debug);
    }
}

TEST_F(Log, MessagesAreCleanedToOneLineOfUtf8) {
    // Overlong forms, surrogates, values above U+10FFFF and cut sequences are all replaced byte by
    // byte. A lead byte followed by ASCII loses only itself, and the "A" stays. That literal is
    // split in two because a hex escape would otherwise take the A as another digit.
    const struct {
        std::string in, out;
    } cases[] = {
        {"a\nb\r\tc", "a?b??c"},
        {"del\x7f", "del?"},
        {"C1 \xc2\x85 end", "C1 ?? end"},
        {"sep \xe2\x80\xa8 \xe2\x80\xa9", "sep ??? ???"},
        {"bad \xff\xfe", "bad ??"},
        {"overlong \xc0\xaf", "overlong ??"},
        {"overlong3 \xe0\x80\xaf", "overlong3 ???"},
        {"surrogate \xed\xa0\x80", "surrogate ???"},
        {"too big \xf4\x90\x80\x80", "too big ????"},
        {"cut \xe2\x82", "cut ??"},
        {"lead then ascii \xc3"
         "A",
         "lead then ascii ?A"},
        {"fine \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "fine \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    };
    for (const auto &c : cases) {
        log_close();
        std::remove((dir + "/dovrel.log").c_str());
        open_log();
        dsc d;
        dsc_make(&d, c.in.data(), c.in.size());
        log_write(LOG_LEVEL_INFO, &d);
        EXPECT_EQ(current(), "2026-03-14T13:01:02Z INFO  " + c.out + "\r\n") << c.in;
    }
}

TEST_F(Log, LongMessagesAreCutAtACharacterBoundary) {
    // 8,191 bytes, then a two-byte character across the 8,192 mark, then more.
    std::string msg(8191, 'a');
    msg += "\xc3\xa9";
    // 8,191 + 2 bytes are already there, so 1,807 more make 10,000.
    msg += std::string(10000 - msg.size(), 'b');
    dsc d;
    dsc_make(&d, msg.data(), msg.size());
    log_write(LOG_LEVEL_WARN, &d);
    std::string line = current();
    // Cutting at 8,192 would leave half of the two-byte character, so the cut moves back to 8,191.
    // The dots come on top of the limit.
    EXPECT_EQ(line, "2026-03-14T13:01:02Z WARN  " + std::string(8191, 'a') + "...\r\n");
    ASSERT_EQ(g_events.size(), 1u);
    // The system log gets the same shortened text, without stamp, level name or line end.
    EXPECT_EQ(g_events[0].text, std::string(8191, 'a') + "...");

    // A character that ends exactly at the mark stays whole.
    log_close();
    std::remove((dir + "/dovrel.log").c_str());
    open_log();
    // 8,190 + 2 bytes reach 8,192 exactly, so the cut falls after the character and only the 50
    // bytes behind it are dropped.
    std::string exact(8190, 'a');
    exact += "\xc3\xa9" + std::string(50, 'c');
    dsc_make(&d, exact.data(), exact.size());
    log_write(LOG_LEVEL_INFO, &d);
    EXPECT_EQ(current(),
              "2026-03-14T13:01:02Z INFO  " + std::string(8190, 'a') + "\xc3\xa9...\r\n");

    // Exactly 8,192 bytes are not cut.
    log_close();
    std::remove((dir + "/dovrel.log").c_str());
    open_log();
    std::string full(8192, 'z');
    dsc_make(&d, full.data(), full.size());
    log_write(LOG_LEVEL_INFO, &d);
    EXPECT_EQ(current(), "2026-03-14T13:01:02Z INFO  " + full + "\r\n");
}

TEST_F(Log, RotationAtTheFirstWriteOfANewDayThenPruning) {
    log_write(LOG_LEVEL_INFO, DSC("on the 14th"));
    // Rotated files from earlier days: 31 days before the 15th goes, 30 days stays; other
    // names and directories are never touched.
    for (const char *name : {"20260212-dovrel.log", "20260213-dovrel.log", "notes-dovrel.log",
                             "2026021-dovrel.log", "20260101-other.txt"})
        std::ofstream(dir + "/" + name) << "x";
    // A directory whose name fits the pattern and whose date is long past: pruning must look at
    // the type as well as the name.
    mkdir((dir + "/20200101-dovrel.log").c_str(), 0700);

    // day() gives noon, so twelve hours less is midnight.
    g_now = day(2026, 3, 15) - 12 * 3600 + 5; // 00:00:05 on the 15th
    // This one write notices the new day, renames the old file, opens a new one and prunes. With
    // 30 days kept, the cut-off is 13 February.
    log_write(LOG_LEVEL_INFO, DSC("after midnight"));
    EXPECT_EQ(kit_read_file(dir + "/20260314-dovrel.log"),
              "2026-03-14T13:01:02Z INFO  on the 14th\r\n");
    EXPECT_EQ(current(), "2026-03-15T00:00:05Z INFO  after midnight\r\n");
    EXPECT_FALSE(kit_exists(dir + "/20260212-dovrel.log"));
    EXPECT_TRUE(kit_exists(dir + "/20260213-dovrel.log"));
    EXPECT_TRUE(kit_exists(dir + "/notes-dovrel.log"));
    EXPECT_TRUE(kit_exists(dir + "/2026021-dovrel.log"));
    EXPECT_TRUE(kit_exists(dir + "/20260101-other.txt"));
    EXPECT_TRUE(kit_exists(dir + "/20200101-dovrel.log"));

    // The same day again: no rotation. A later day replaces a rotated file of that name.
    log_write(LOG_LEVEL_INFO, DSC("still the 15th"));
    std::ofstream(dir + "/20260315-dovrel.log") << "stale";
    // Two days on, the old file is still named for the 15th, the day of its lines, and not for the
    // day before the rotation.
    g_now = day(2026, 3, 17);
    log_write(LOG_LEVEL_INFO, DSC("the 17th"));
    EXPECT_EQ(kit_read_file(dir + "/20260315-dovrel.log"),
              "2026-03-15T00:00:05Z INFO  after midnight\r\n"
              "2026-03-15T00:00:05Z INFO  still the 15th\r\n");
    EXPECT_EQ(current(), "2026-03-17T12:00:00Z INFO  the 17th\r\n");
}

TEST_F(Log, PruneHonoursRetention) {
    for (const char *name : {"20260101-dovrel.log", "20260312-dovrel.log"})
        std::ofstream(dir + "/" + name) << "x";
    log_configure(0, 0); // 0 keeps them for ever; the level falls back to 3
    log_prune();
    EXPECT_TRUE(kit_exists(dir + "/20260101-dovrel.log"));
    EXPECT_TRUE(log_enabled(LOG_LEVEL_INFO));
    log_configure(3, 2);
    log_prune(); // the cut-off is the 12th: the 12th stays
    EXPECT_FALSE(kit_exists(dir + "/20260101-dovrel.log"));
    EXPECT_TRUE(kit_exists(dir + "/20260312-dovrel.log"));
    // One day kept puts the cut-off at the 13th, so the file of the 12th now goes.
    log_configure(3, 1);
    log_prune();
    EXPECT_FALSE(kit_exists(dir + "/20260312-dovrel.log"));
}

TEST_F(Log, ClosedLogAndFatalPath) {
    log_close();
    // With no file open, information has nowhere to go, while an error still reaches the system
    // log.
    log_write(LOG_LEVEL_INFO, DSC("lost"));
    log_write(LOG_LEVEL_ERROR, DSC("to the system log only"));
    EXPECT_EQ(current(), "");
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].text, "to the system log only");

    open_log();
    g_events.clear();
    // The one event expected below counts on no earlier fatal line in the same process.
    log_fatal(DSC("%DSC-F-BADDSC, invalid descriptor at common/x.cpp:1: d"));
    log_fatal(DSC("-DSC-I-FIELDS, the descriptor pointer is NULL"));
    EXPECT_EQ(
        current(),
        "2026-03-14T13:01:02Z ERROR %DSC-F-BADDSC, invalid descriptor at common/x.cpp:1: d\r\n"
        "2026-03-14T13:01:02Z ERROR -DSC-I-FIELDS, the descriptor pointer is NULL\r\n");
    // Only the first fatal line of the process reaches the system log.
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].level, LOG_LEVEL_ERROR);
    EXPECT_EQ(g_events[0].text, "%DSC-F-BADDSC, invalid descriptor at common/x.cpp:1: d");

    // The fatal path never rotates, even on a new day.
    g_now = day(2026, 3, 16);
    log_fatal(DSC("later"));
    EXPECT_FALSE(kit_exists(dir + "/20260314-dovrel.log"));
}

TEST_F(Log, OpenThatFailsSaysWhyAndLeavesTheLogClosed) {
    // A plain file used as a directory in a path gives error 20. A missing parent gives error 2,
    // since only the last directory of the path is created.
    std::ofstream(dir + "/plain") << "x";
    const struct {
        std::string data, logs, error;
    } cases[] = {
        {dir + "/plain", "",
         "cannot create the log directory " + dir +
             "/plain/logs (system error 20: Not a directory)"},
        {"/unused", dir + "/plain/logs",
         "cannot create the log directory " + dir +
             "/plain/logs (system error 20: Not a directory)"},
        {"/unused", dir + "/missing/logs",
         "cannot create the log directory " + dir +
             "/missing/logs (system error 2: No such file or directory)"},
        {"/unused", "/" + std::string(5000, 'x'),
         "cannot create the log directory (path too long) (system error 36: File name too "
         "long)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        dsc data, logs, err, path;
        dsc_cstr(&data, c.data.c_str());
        dsc_cstr(&logs, c.logs.c_str());
        dsc_init(&err);
        dsc_init(&path);
        EXPECT_FALSE(log_open(&data, &logs, &err));
        EXPECT_EQ(kit_text(err), c.error);
        // SetUp left a log open, so the empty path shows that a failed open does not keep the
        // earlier file in use.
        log_current_path(&path);
        EXPECT_EQ(kit_text(path), "");
        str_free(&err);
        str_free(&path);
    }
    // With the data directory's default "logs": made, written in, and left clean.
    dsc data, none, err;
    dsc_cstr(&data, dir.c_str());
    dsc_cstr(&none, "");
    dsc_init(&err);
    ASSERT_TRUE(log_open(&data, &none, &err)) << kit_text(err);
    log_write(LOG_LEVEL_INFO, DSC("in logs"));
    EXPECT_EQ(kit_read_file(dir + "/logs/dovrel.log"), "2026-03-14T13:01:02Z INFO  in logs\r\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/logs").c_str(), &st), 0);
    // The mask also covers the set-id and sticky bits; the folder must be open to its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    str_free(&err);
}

TEST_F(Log, RotationThatCannotOpenTheNewFileIsToldOnce) {
    log_write(LOG_LEVEL_INFO, DSC("on the 14th"));
    kit_remove_tree(dir); // the directory goes while the log is open
    g_events.clear();
    g_now = day(2026, 3, 15);
    // The rotation fails here. The line itself is lost, but the failure is reported as an error
    // event.
    log_write(LOG_LEVEL_INFO, DSC("lost"));
    // A second write must not report the failure again, so exactly two events are expected.
    log_write(LOG_LEVEL_WARN, DSC("kept in the system log"));
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].level, LOG_LEVEL_ERROR);
    EXPECT_EQ(g_events[0].text, "the log file " + dir +
                                    "/dovrel.log cannot be opened after its daily rotation "
                                    "(system error 2: No such file or directory); only warnings "
                                    "and errors are kept from now on, in the system log");
    EXPECT_EQ(g_events[1].text, "kept in the system log");
    mkdir(dir.c_str(), 0700); // for TearDown
}

TEST_F(Log, ConcatAndEventLevels) {
    dsc a;
    dsc_cstr(&a, "configuration error");
    // The null pointer ends the variable argument list; without it the call would read past the
    // last part.
    log_concat(LOG_LEVEL_ERROR, &a, DSC(": "), DSC("Threads must be 1..256"), nullptr);
    EXPECT_EQ(current(),
              "2026-03-14T13:01:02Z ERROR configuration error: Threads must be 1..256\r\n");
    g_events.clear();
    // Reporting directly lets information through, which log_write keeps out of the system log;
    // debug is still ignored.
    event_report(LOG_LEVEL_INFO, DSC("Dovrel stopping"));
    event_report(LOG_LEVEL_DEBUG, DSC("ignored"));
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].level, LOG_LEVEL_INFO);
}

TEST(SysErrorText, Form) {
    dsc out;
    dsc_init(&out);
    ASSERT_TRUE(cond_ok(sys_error_text(&out, DSC("cannot open x"), 2)));
    EXPECT_EQ(kit_text(out), "cannot open x (system error 2: No such file or directory)");
    // The destination may be the text itself.
    ASSERT_TRUE(cond_ok(sys_error_text(&out, &out, 13)));
    EXPECT_EQ(kit_text(out),
              "cannot open x (system error 2: No such file or directory) (system error "
              "13: Permission denied)");
    str_free(&out);
}

TEST(SysRandom, FillsAndDiffers) {
    u8 a[32] = {}, b[32] = {};
    ASSERT_TRUE(sys_random(a, sizeof a));
    // Both buffers start as zeros, so a call that reports success without filling them would make
    // them equal and fail the comparison.
    ASSERT_TRUE(sys_random(b, sizeof b));
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), 32),
              std::string(reinterpret_cast<char *>(b), 32));
}

} // namespace

namespace {

TEST(SysFiles, RemoveTreeDoesNotFollowLinks) {
    std::string top = kit_make_temp_dir("files");
    std::string outside = top + "/outside", tree = top + "/tree";
    mkdir(outside.c_str(), 0700);
    std::ofstream(outside + "/keep") << "x";
    const std::string sub = tree + "/a", plain_path = top + "/plain";
    dsc d;
    dsc_cstr(&d, sub.c_str());
    dsc err;
    dsc_init(&err);
    dsc t;
    dsc_cstr(&t, tree.c_str());
    ASSERT_TRUE(sys_make_dir(&t, 0700, &err)) << kit_text(err);
    ASSERT_TRUE(sys_make_dir(&t, 0700, &err)) << "an existing directory is success";
    ASSERT_TRUE(sys_make_dir(&d, 0700, &err)) << kit_text(err);
    std::ofstream(tree + "/a/file") << "x";
    // One link to a directory and one to a file, both leading outside the tree: removal must
    // delete the links and leave their targets.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/filelink").c_str()), 0);
    EXPECT_TRUE(sys_is_dir(&t));
    EXPECT_FALSE(sys_is_file(&t));

    ASSERT_TRUE(sys_remove_tree(&t, &err)) << kit_text(err);
    EXPECT_FALSE(kit_exists(tree));
    EXPECT_TRUE(kit_exists(outside + "/keep"));
    EXPECT_TRUE(sys_remove_tree(&t, &err)) << "a missing path is success";

    // A file where a directory is asked for is a failure with the system's reason.
    std::ofstream(top + "/plain") << "x";
    dsc plain;
    dsc_cstr(&plain, plain_path.c_str());
    // Error 17 alone does not decide the result: an existing directory passed above, an existing
    // file fails here.
    EXPECT_FALSE(sys_make_dir(&plain, 0700, &err));
    EXPECT_EQ(kit_text(err),
              "cannot create the directory " + top + "/plain (system error 17: File exists)");
    str_free(&err);
    kit_remove_tree(top);
}

} // namespace
