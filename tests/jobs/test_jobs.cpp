// Conversion jobs from the service's side: the profile and fonts a worker is given, the
// reports read back, the job directories, worker_run against stand-in workers (exit
// codes, signals, environment, process group, time-out, stop), the workers' memory
// budget (where the machine's figure comes from, admission, waiting, the busy outcome),
// and job_prepare and job_convert_test with the real dovrelworker and LibreOffice, zip
// bombs among them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/font.h"
#include "common/fonts.h"
#include "common/job.h"
#include "common/lo_profile.h"
#include "common/uitext.h"
#include "common/str.h"
#include "linux/spawn.h"
#include "linux/syslog.h"
#include "linux/sysplat.h"
#include "kit.h"

namespace {

const char *LODIR = "/usr/lib/libreoffice/program";
// Real font bytes for the tests that copy fonts. It also serves as raw material for a font under a
// new name, so both of its names, "DejaVu Sans" and "DejaVuSans", matter.
const char *SYSTEM_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Callers pass temporaries such as dir + "/data". The view t points into v, which is gone once the
// caller's statement ends, so d has to end up with bytes of its own; for the fields of cfg,
// config_free releases them.
void set(dsc *d, const std::string &v) {
    dsc t;
    dsc_make(&t, v.data(), v.size());
    str_copy(d, &t);
}

// Matches may overlap, because the search goes on one byte after the last hit: count("aaa", "aa")
// is 2. None of the texts counted here can overlap themselves, so for them it is the plain number
// of occurrences.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Watches, every 10 ms, the children of this process that run the program named comm:
// the most that ran at once and the highest sum of their data limits (RLIMIT_DATA, from
// /proc/<pid>/limits). A child is counted once it runs the program, zombies included.
struct WorkerWatch {
    std::string comm;
    // Atomic because the test's thread sets it while the sampling thread reads it.
    std::atomic<bool> done{false};
    // Plain fields, although the sampling thread writes them: the tests read both maxima after
    // stop(), and the join in there makes the last values visible.
    u32 most = 0;
    u64 most_bytes = 0;
    // Started in the constructor's body, when the other fields are already initialised; the thread
    // uses them from its first round.
    std::thread thread;

    // The kernel cuts a process name to 15 characters. Without the same cut here a longer program
    // name would match no child, and the watch would report zero workers.
    explicit WorkerWatch(const std::string &program) : comm(program.substr(0, 15)) {
        thread = std::thread([this] {
            while (!done) {
                sample();
                usleep(10000);
            }
        });
    }
    // A failed ASSERT leaves the test before its own call of stop(). Destroying a std::thread that
    // is still joinable would end the whole test program.
    ~WorkerWatch() { stop(); }
    // May be called twice, by the test and then by the destructor: after the first join the thread
    // is no longer joinable.
    void stop() {
        done = true;
        if (thread.joinable())
            thread.join();
    }
    // The two maxima are kept apart and may come from different samples: the moment with the most
    // workers need not be the one with the highest sum of limits.
    void sample() {
        u32 n = 0;
        u64 bytes = 0;
        for (pid_t pid : children(comm)) {
            n++;
            bytes += data_limit(pid);
        }
        most = std::max(most, n);
        most_bytes = std::max(most_bytes, bytes);
    }

    // The children of this process (any name when comm is empty).
    static std::vector<pid_t> children(const std::string &comm) {
        // Walks /proc and keeps the processes whose parent is this one. It is a snapshot taken
        // entry by entry, so a process may end between the listing and the reading of its stat
        // file.
        std::vector<pid_t> out;
        DIR *d = opendir("/proc");
        if (!d)
            return out;
        while (dirent *e = readdir(d)) {
            // Entries such as "self" or "meminfo" give 0 and are passed over.
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0)
                continue;
            // The text is "pid (name) state ppid ...". The name may itself hold blanks and
            // brackets, so it is taken from the first "(" to the last ")". In "812 (worker.sh) S
            // 640" these are at 4 and 14, and the parent's number starts four further on, at 18.
            std::string stat = kit_read_file("/proc/" + std::to_string(pid) + "/stat");
            size_t open = stat.find('('), close = stat.rfind(')');
            // Also catches a process that has just ended: its stat text is then empty, and neither
            // bracket is found.
            if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
                continue;
            pid_t ppid = std::atoi(stat.c_str() + close + 4);
            // A process started by one of the workers has that worker as its parent and is not
            // counted, so the figure is workers and not processes.
            if (ppid == getpid() &&
                (comm.empty() || stat.substr(open + 1, close - open - 1) == comm))
                out.push_back(pid);
        }
        closedir(d);
        return out;
    }
    // Reads the soft limit, in bytes. The file pads the limit's name to 25 characters and one
    // blank follows, so the soft value starts at column 26; stoull stops at the blank behind it.
    static u64 data_limit(pid_t pid) {
        std::istringstream lines(kit_read_file("/proc/" + std::to_string(pid) + "/limits"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Max data size", 0) == 0) {
                std::string soft = line.substr(26);
                // No limit counts as 2^63-1. One such worker is enough to break a test's upper
                // bound, and two of them still add up without wrapping, to 2^64-2.
                return soft.rfind("unlimited", 0) == 0 ? ~u64(0) >> 1 : std::stoull(soft);
            }
        // The file could not be read or has no such line, as when the process ended after it was
        // listed. The child still counts in the number of workers, but adds nothing to the sum.
        return 0;
    }
};

// A private directory and a configuration that points into it.
struct JobsTest : ::testing::Test {
    std::string dir;
    // Tests change fields between runs, and the next run() sees them. Threads that call run() at
    // the same time share this one object, so nothing may change it while they work.
    config cfg;

    void SetUp() override {
        dir = kit_make_temp_dir("jobs");
        ASSERT_FALSE(dir.empty());
        config_defaults(&cfg);
        set(&cfg.data_dir, dir + "/data");
        mkdir((dir + "/data").c_str(), 0700);
        // A worker started by a root service runs as another user; without its mount
        // namespace it reaches the job directory only through folders it may pass.
        chmod(dir.c_str(), 0711);
        // Mode 0711 lets another user pass through to a path it knows, but not list the folder.
        // The mode given to mkdir is subject to the umask, the one given to chmod is not.
        chmod((dir + "/data").c_str(), 0711);
        set(&cfg.libreoffice_program_dir, LODIR);
        // Without the variable the path stays empty. That is how PrepareTest knows there is no
        // real worker; the other tests set a path of their own before they run one.
        const char *worker = std::getenv("DOVREL_TEST_WORKER");
        set(&cfg.worker_path, worker ? worker : "");
        // Long enough not to end a run by accident. Tests about the time-out set a few seconds,
        // and the tests of the stop rely on 120 being far above the time they allow.
        cfg.conversion_timeout_sec = 120;
    }
    // The last line is a check as well: whatever the removal cannot delete fails the test instead
    // of piling up in the temporary directory.
    void TearDown() override {
        config_free(&cfg);
        kit_remove_tree(dir);
        ASSERT_FALSE(kit_exists(dir));
    }

    // A stand-in worker: a shell script with the given body.
    std::string fake_worker(const std::string &name, const std::string &body) {
        // Besides writing the script this points cfg at it, so the next run() starts it. Calling
        // it again with the same name replaces the script, which the loops over cases make use of.
        // The sandbox switches stay off for the rest of the test.
        std::string path = dir + "/" + name;
        kit_write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
        set(&cfg.worker_path, path);
        // A shell forks and lives in /tmp, which the mount namespace covers: stand-ins run
        // with the three restrictions off (the network and user namespaces stay).
        cfg.sandbox_restricted_sids = cfg.sandbox_mitigations = cfg.sandbox_low_integrity = 0;
        return path;
    }

    // A job directory with a profile path; returns the result of worker_run.
    int run(std::string *reason, std::string *job_out = nullptr) {
        // Starts the configured worker in a new job directory and gives back the outcome and its
        // reason. The input file is named but not created, and no out.pdf is asked for: at this
        // level the worker's end decides, not what it wrote.
        dsc job, profile, in, out, err;
        for (dsc *d : {&job, &profile, &in, &out, &err})
            dsc_init(d);
        // EXPECT rather than ASSERT, since an ASSERT can only be used in a function that returns
        // void.
        EXPECT_TRUE(job_create(&cfg, &job));
        set(&profile, kit_text(job) + "/profile");
        set(&in, kit_text(job) + "/in.docx");
        set(&out, kit_text(job) + "/out.pdf");
        worker_settings ws;
        // Built anew for each run, so a change to cfg made just before the call takes effect.
        job_worker_settings(&cfg, &ws);
        int r = worker_run(&ws, &profile, &in, &out, &err);
        *reason = kit_text(err);
        if (job_out)
            *job_out = kit_text(job);
        for (dsc *d : {&job, &profile, &in, &out, &err})
            str_free(d);
        return r;
    }
};

// --- the profile ------------------------------------------------------------------------

// The items LibreOffice's own meaning of each value makes safe: embedded objects (charts)
// run, macros stay off, no trusted location exists and neither Writer nor Calc updates a
// link (Writer's 0 and Calc's 1 are "never"; Writer's 2 would be "always").
TEST_F(JobsTest, ProfileHoldsTheSettingsAndTheSubstitutions) {
    dsc text;
    dsc_init(&text);
    // An empty alias list gives the fixed part alone. The second half of the test adds
    // substitutions to it, and the end of the test expects the same text in the written file.
    dsc none = kit_view("");
    ASSERT_TRUE(lo_profile_text(&text, &none));
    std::string plain = kit_text(text);
    EXPECT_EQ(count(plain, "<item "), 17u);
    EXPECT_EQ(count(plain, "\n"), 20u); // declaration, start tag, 17 items, end tag
    // Builds the whole line of an item, so a setting counts as found only with this path, name,
    // operation and value together. A right name with another value is a miss.
    auto item = [](const std::string &path, const std::string &name, const std::string &v) {
        return "<item oor:path=\"" + path + "\"><prop oor:name=\"" + name +
               "\" oor:op=\"fuse\"><value>" + v + "</value></prop></item>\n";
    };
    const std::string scripting = "/org.openoffice.Office.Common/Security/Scripting";
    const struct {
        std::string path, name, value;
    } settings[] = {
        {scripting, "MacroSecurityLevel", "3"},
        {scripting, "DisableMacrosExecution", "true"},
        {scripting, "DisableActiveContent", "false"},
        {scripting, "BlockUntrustedRefererLinks", "true"},
        {scripting, "SecureURL", ""},
        {"/org.openoffice.Office.Writer/Content/Update", "Link", "0"},
        {"/org.openoffice.Office.Calc/Content/Update", "Link", "1"},
        {"/org.openoffice.Office.Common/Misc", "UseLocking", "false"},
    };
    // Each setting has to stand after the one before it. Starting at 0 works because the XML
    // declaration and the start tag come before the first item.
    size_t at = 0;
    for (const auto &c : settings) {
        size_t found = plain.find(item(c.path, c.name, c.value));
        EXPECT_NE(found, std::string::npos) << c.name;
        // A missing setting must not move the mark: npos is the largest value there is, and every
        // later setting would be reported as out of order too.
        if (found != std::string::npos) {
            EXPECT_GT(found, at) << c.name << " out of order";
            at = found;
        }
    }
    // The end tag with its line break is 13 bytes, so nothing may follow it.
    EXPECT_EQ(plain.rfind("</oor:items>\n"), plain.size() - 13);
    // The substitutions get what the fixed part leaves of the file's limit.
    EXPECT_EQ(plain.size() + LO_PROFILE_SUBSTITUTIONS_MAX, LO_PROFILE_MAX);

    // Six kinds of entry in one list: plain, with blanks around the names, empty, without a first
    // name, without a second name, and with characters that XML reserves. Three of them are
    // usable: Calibri, Cambria and A&B.
    dsc aliases = kit_view("Calibri=Carlito; Cambria = Caladea ;;=x;y=;A&B=<Sans>");
    ASSERT_TRUE(lo_profile_text(&text, &aliases));
    std::string subs = kit_text(text);
    // The switch that turns substitution on is written once for the whole table, not once per
    // font.
    EXPECT_EQ(count(subs, "oor:name=\"Replacement\""), 1u);
    EXPECT_NE(
        subs.find("<node oor:name=\"_0\" oor:op=\"replace\"><prop oor:name=\"ReplaceFont\" "
                  "oor:op=\"fuse\"><value>Calibri</value></prop><prop oor:name=\"SubstituteFont\" "
                  "oor:op=\"fuse\"><value>Carlito</value></prop><prop oor:name=\"Always\" "
                  "oor:op=\"fuse\"><value>true</value></prop><prop oor:name=\"OnScreenOnly\" "
                  "oor:op=\"fuse\"><value>false</value></prop></node>"),
        std::string::npos);
    EXPECT_NE(subs.find("<value>Cambria</value></prop><prop oor:name=\"SubstituteFont\" "
                        "oor:op=\"fuse\"><value>Caladea<"),
              std::string::npos);
    // Names come from the configuration as free text. Unescaped, the "&" and "<" would make the
    // file invalid XML, and the other settings would be lost with it.
    EXPECT_NE(subs.find("<value>A&amp;B</value></prop><prop oor:name=\"SubstituteFont\" "
                        "oor:op=\"fuse\"><value>&lt;Sans&gt;<"),
              std::string::npos);
    // Nodes are numbered by usable entries. A&B follows three unusable ones and still is the third
    // node, "_2"; a number for each entry read would give it a higher one.
    EXPECT_NE(subs.find("\"_2\""), std::string::npos);
    EXPECT_EQ(subs.find("\"_3\""), std::string::npos);
    str_free(&text);

    std::string profile = dir + "/p/profile";
    // Only the parent directory is made here: lo_profile_write has to create profile and
    // profile/user itself.
    mkdir((dir + "/p").c_str(), 0700);
    dsc p = kit_view(profile);
    ASSERT_TRUE(lo_profile_write(&p, &none));
    EXPECT_EQ(kit_read_file(profile + "/user/registrymodifications.xcu"), plain);
}

TEST(JobsAliases, UsableEntriesOnly) {
    // One byte more than a name may have. The third list pairs it with a name of exactly 100 bytes
    // that is accepted, so both sides of the limit are tested.
    std::string long_name(101, 'n');
    struct {
        std::string list;
        std::vector<std::string> want; // "From>To"
    } cases[] = {
        {"Calibri=Carlito; Cambria = Caladea ;;=x;y=", {"Calibri>Carlito", "Cambria>Caladea"}},
        {"\tA = B=C \t;noequals;D=E", {"A>B=C", "D>E"}},
        {"A\x01=B;" + long_name + "=x;x=" + std::string(100, 'm') + ";\xff=y;\xc3\xa9=\x7f",
         {"x>" + std::string(100, 'm')}},
    };
    // The entry is split at its first "=", so "A = B=C" gives "A" and "B=C", with blanks and tabs
    // trimmed from both. The third list loses its entries to a control character, to a name of 101
    // bytes, to a byte that is not UTF-8 and to a DEL in the second name.
    for (const auto &c : cases) {
        dsc list = kit_view(c.list), from, to;
        // The caller holds the iterator's state: the position in the list and the number of
        // entries taken so far. Both have to start at 0 for each list.
        u32 position = 0, n = 0;
        std::vector<std::string> got;
        while (font_alias_next(&list, &position, &n, &from, &to))
            got.push_back(kit_text(from) + ">" + kit_text(to));
        EXPECT_EQ(got, c.want) << c.list;
    }
    // 40 usable entries, more than the maximum, so the loop below has to end by the limit and not
    // by the end of the list.
    std::string many;
    for (int i = 0; i < 40; i++)
        many += "F" + std::to_string(i) + "=T;";
    dsc list = kit_view(many), from, to;
    u32 position = 0, n = 0;
    // The body is empty on purpose: what matters is the count that the last successful call leaves
    // in n.
    while (font_alias_next(&list, &position, &n, &from, &to)) {
    }
    EXPECT_EQ(n, FONT_ALIASES_MAX);
}

// --- fonts --------------------------------------------------------------------------------

TEST_F(JobsTest, FontFilesAreTakenByTheirBytesNotTheirNames) {
    std::string fonts = dir + "/fonts";
    mkdir(fonts.c_str(), 0700);
    std::string font = kit_read_file(SYSTEM_FONT);
    ASSERT_GT(font.size(), 1000u);
    kit_write_file(fonts + "/a.ttf", font);
    // The first four bytes are a font signature and the rest is zeros. The scan looks no deeper,
    // so these 104 bytes pass as a font.
    kit_write_file(fonts + "/b.otf", std::string("OTTO") + std::string(100, '\0'));
    // Taken although it has no extension at all: the signature of a font collection is enough.
    kit_write_file(fonts + "/noname", std::string("ttcf") + std::string(100, '\0'));
    kit_write_file(fonts + "/x.ttf", "this is text, not a font at all");
    // Neither named like a font nor one by content, so it is passed over in silence and does not
    // count as refused.
    kit_write_file(fonts + "/readme.txt", "not named like a font");
    // Shorter than the four bytes of a signature; the check has to cope with a file that ends
    // early.
    kit_write_file(fonts + "/tiny.ttf", "OTT");
    // The link points at a font that is itself accepted, so what gets it refused is that it is a
    // link.
    ASSERT_EQ(symlink((fonts + "/a.ttf").c_str(), (fonts + "/link.ttf").c_str()), 0);
    // A directory with a font's name: it is not entered, so the good font inside is not counted,
    // and it is not among the refused either.
    mkdir((fonts + "/sub.ttf").c_str(), 0700);
    kit_write_file(fonts + "/sub.ttf/c.ttf", font);

    dsc from = kit_view(fonts);
    fonts_scan_result r;
    // Without a destination the scan only counts. The same call with one, further down, also
    // copies, and has to arrive at the same number.
    fonts_scan(&from, nullptr, FONTS_FILES_MAX, FONTS_BYTES_MAX, &r);
    EXPECT_EQ(r.files, 3u);
    EXPECT_EQ(r.bytes, font.size() + 104 + 104);
    EXPECT_FALSE(r.left_out);
    EXPECT_EQ(r.refused, 3u); // x.ttf, tiny.ttf and the link

    // Three files qualify and two are allowed. left_out is what tells a full directory from one
    // that was cut off.
    fonts_scan(&from, nullptr, 2, FONTS_BYTES_MAX, &r);
    EXPECT_EQ(r.files, 2u);
    EXPECT_TRUE(r.left_out);
    // The byte limit skips the file that does not fit and goes on: the two small ones need 208 of
    // the 300 bytes, whatever order the directory lists them in.
    fonts_scan(&from, nullptr, FONTS_FILES_MAX, 300, &r);
    EXPECT_EQ(r.files, 2u); // the big one does not fit, the two small ones do
    EXPECT_TRUE(r.left_out);

    std::string to = dir + "/copied";
    mkdir(to.c_str(), 0700);
    dsc dest = kit_view(to);
    fonts_scan(&from, &dest, FONTS_FILES_MAX, FONTS_BYTES_MAX, &r);
    EXPECT_EQ(r.files, 3u);
    EXPECT_EQ(kit_read_file(to + "/a.ttf"), font);
    for (const char *absent : {"/x.ttf", "/link.ttf", "/sub.ttf", "/readme.txt"})
        EXPECT_FALSE(kit_exists(to + absent)) << absent;
}

TEST_F(JobsTest, AWorkerIsGivenTheFontsDirectoryAndTheAliases) {
    std::string prof = dir + "/job/profile";
    mkdir((dir + "/job").c_str(), 0700);
    dsc p = kit_view(prof);
    set(&cfg.fonts_dir, dir + "/fonts");
    mkdir((dir + "/fonts").c_str(), 0700);
    kit_write_file(dir + "/fonts/readme.txt", "no fonts here");
    // With no font files and no aliases nothing may be created beside or below the profile, not
    // even an empty directory.
    fonts_give(&cfg, &p);
    EXPECT_FALSE(kit_exists(prof + "/user/fonts"));
    EXPECT_FALSE(kit_exists(prof + ".alias"));

    kit_write_file(dir + "/fonts/a.ttf", kit_read_file(SYSTEM_FONT));
    set(&cfg.font_aliases, "Calibri=Carlito;;junk");
    // The second call works on the same path as the first and has to make the missing directories
    // down to user/fonts.
    fonts_give(&cfg, &p);
    EXPECT_EQ(kit_read_file(prof + "/user/fonts/a.ttf"), kit_read_file(SYSTEM_FONT));
    // The alias list is handed over as it stands, empty and unusable entries included. Whoever
    // reads the file has to pick out the usable ones.
    EXPECT_EQ(kit_read_file(prof + ".alias"), "Calibri=Carlito;;junk");

    // Without FontsDir the fonts come from DataDir/fonts.
    set(&cfg.fonts_dir, "");
    dsc where;
    dsc_init(&where);
    fonts_dir(&cfg, &where);
    EXPECT_EQ(kit_text(where), dir + "/data/fonts");
    str_free(&where);
}

TEST_F(JobsTest, SelfTestFontLinesSayWhatWorkersGet) {
    // Blank entries are not counted as left out: the first list has "=x" and "y=", which makes 2,
    // and "=x; ;" makes 1. The last two cases also cover the singular and a list with nothing
    // usable in it.
    struct {
        std::string aliases, line;
    } aliases[] = {
        {"Calibri=Carlito; Cambria = Caladea ;;=x;y=",
         "fonts: 2 font names are drawn with other fonts (FontAliases): \"Calibri\" with "
         "\"Carlito\", \"Cambria\" with \"Caladea\"; 2 of its entries left out: an entry is "
         "From=To, "
         "both names text of at most 100 bytes, and the first 32 count"},
        {"A=B", "fonts: 1 font name is drawn with another font (FontAliases): \"A\" with \"B\""},
        {"=x; ;",
         "fonts: FontAliases names no font to draw with another; 1 of its entries left out: "
         "an entry is From=To, both names text of at most 100 bytes, and the first 32 count"},
    };
    dsc line;
    dsc_init(&line);
    // With no aliases configured there is nothing to say, and false tells the caller to print no
    // line.
    EXPECT_FALSE(fonts_alias_line(&cfg, &line));
    for (const auto &c : aliases) {
        set(&cfg.font_aliases, c.aliases);
        ASSERT_TRUE(fonts_alias_line(&cfg, &line));
        EXPECT_EQ(kit_text(line), c.line);
    }

    // DataDir/fonts is made when FontsDir is not set.
    std::string fonts = dir + "/data/fonts";
    // The call itself has to create the directory: the next step writes a file into it without
    // making it first.
    fonts_dir_line(&cfg, &line);
    EXPECT_EQ(kit_text(line),
              "fonts: no font files in " + fonts +
                  "; a font file put there goes to every worker from the next document on");
    kit_write_file(fonts + "/x.ttf", "text");
    fonts_dir_line(&cfg, &line);
    EXPECT_EQ(kit_text(line),
              "fonts: no font files in " + fonts +
                  "; 1 file there is named like a font and not taken: not to be read by the "
                  "service, a link, or no font file. Copy font files into the directory; do "
                  "not move or link them");
    std::string small = std::string("OTTO") + std::string(1021, '\0'); // 1025 bytes: 2 KB
    kit_write_file(fonts + "/a.otf", small);
    // Removed so that the next line speaks of the good font alone; otherwise it would have a
    // refused file to mention as well.
    unlink((fonts + "/x.ttf").c_str());
    fonts_dir_line(&cfg, &line);
    EXPECT_EQ(kit_text(line), "fonts: 1 font file from " + fonts + " goes to every worker (2 KB)");
    // With a.otf from before this is one file above the maximum, the smallest number for which
    // something is left out.
    for (u32 i = 0; i < FONTS_FILES_MAX; i++)
        kit_write_file(fonts + "/f" + std::to_string(i) + ".otf", "OTTO" + std::string(12, '\0'));
    fonts_dir_line(&cfg, &line);
    EXPECT_NE(kit_text(line).find(" font files from " + fonts + " go to every worker ("),
              std::string::npos);
    EXPECT_NE(kit_text(line).find(
                  " KB); there are more, and they are left out: a worker is given at most "
                  "256 files and 64 MB"),
              std::string::npos)
        << kit_text(line);
    str_free(&line);
}

// --- reports ------------------------------------------------------------------------------

TEST_F(JobsTest, WorkerReportsAreCutToValidText) {
    std::string prof = dir + "/profile";
    // The reports lie beside the profile, under its path with a suffix added. The profile
    // directory itself does not have to exist for them to be read.
    dsc p = kit_view(prof);
    // The limit is 4500 bytes. In the second case it falls between the two bytes of one character,
    // so that character goes as a whole and 4499 bytes stay. A byte that is no valid text becomes
    // "?", and an empty report adds nothing, not even the lead.
    struct {
        std::string content;
        std::string want; // what follows the lead
        bool present;
    } cases[] = {
        {std::string(5000, 'a'), std::string(4500, 'a'), true},
        {std::string(4499, 'a') + "\xc3\xa9tail", std::string(4499, 'a'), true},
        {"bad \xff byte", "bad ? byte", true},
        {"", "", false},
    };
    for (const auto &c : cases) {
        kit_write_file(prof + ".err", c.content);
        dsc detail;
        dsc_init(&detail);
        set(&detail, "start");
        // The report is added to what detail already holds; the caller's "start" has to survive.
        job_worker_report(&p, DSC(".err"), DSC("; the worker says: "), JOB_REPORT_ERR_MAX, &detail);
        EXPECT_EQ(kit_text(detail), c.present ? "start; the worker says: " + c.want : "start");
        str_free(&detail);
    }
    unlink((prof + ".err").c_str());
    dsc detail;
    dsc_init(&detail);
    // A report that does not exist is treated like an empty one: detail stays as it was.
    job_worker_report(&p, DSC(".err"), DSC("; x: "), JOB_REPORT_ERR_MAX, &detail);
    EXPECT_EQ(detail.length, 0u);

    kit_write_file(prof + ".err", "e");
    kit_write_file(prof + ".fonts", "f");
    kit_write_file(prof + ".alias", "a");
    kit_write_file(prof + ".fontlist", "l");
    // The three files about a single conversion go. The font list has another reader,
    // job_read_list, and has to be there after the reports are forgotten.
    job_forget_reports(&p);
    EXPECT_FALSE(kit_exists(prof + ".err") || kit_exists(prof + ".fonts") ||
                 kit_exists(prof + ".alias"));
    EXPECT_TRUE(kit_exists(prof + ".fontlist"));
}

TEST_F(JobsTest, LineListsDropEmptyAndCutLines) {
    std::string prof = dir + "/profile";
    dsc p = kit_view(prof), out;
    dsc_init(&out);
    // Five lines, one of them empty and the last without a line break: four names come out.
    kit_write_file(prof + ".fontlist", "Caladea\n\nCarlito\n" + std::string(300, 'L') + "\nlast");
    EXPECT_EQ(job_read_list(&p, DSC(".fontlist"), &out), 4u);
    std::string got = kit_text(out);
    EXPECT_EQ(got.substr(0, 18), "Caladea\r\nCarlito\r\n");
    EXPECT_EQ(got.substr(got.size() - 6), "last\r\n");
    // With the long line whole, the text would be 18 + 302 + 6 = 326 bytes, exactly the right-hand
    // side. Anything below that means it was shortened.
    EXPECT_LT(got.size(), 18 + 300 + 8u); // the long line was clipped

    // Longer than the read limit: the cut last line is dropped, the output stays in bounds.
    std::string big;
    // The number in each name is the length of the text before it, so the names differ and their
    // start is known: "Family 0" and its line break take 9 bytes, so the next is "Family 9".
    while (big.size() < 40000)
        big += "Family " + std::to_string(big.size()) + "\n";
    kit_write_file(prof + ".gdilist", big);
    u32 n = job_read_list(&p, DSC(".gdilist"), &out);
    EXPECT_GT(n, 1000u);
    // Each line gains a byte on the way out, as "\n" becomes "\r\n". The output therefore needs a
    // limit of its own beside the one on reading.
    EXPECT_LE(out.length, JOB_LIST_OUT_MAX);
    std::string text = kit_text(out);
    // The text ends with a complete line. Half a name would look like a font that does not exist.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(text.find("Family 0\r\nFamily 9\r\n"), 0u);
    str_free(&out);
}

// --- job directories ----------------------------------------------------------------------

TEST_F(JobsTest, JobDirectoriesAreRandomAndTheResetFollowsNoLink) {
    dsc a, b, err;
    for (dsc *d : {&a, &b, &err})
        dsc_init(d);
    ASSERT_TRUE(job_create(&cfg, &a));
    ASSERT_TRUE(job_create(&cfg, &b));
    std::string prefix = dir + "/data/jobs/";
    for (const dsc *d : {&a, &b}) {
        // 24 hexadecimal digits, up to 96 bits: a name that can be neither guessed nor met twice
        // by chance.
        std::string name = kit_text(*d).substr(prefix.size());
        EXPECT_EQ(kit_text(*d).substr(0, prefix.size()), prefix);
        EXPECT_EQ(name.size(), 24u);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(kit_text(a), kit_text(b));

    // A directory outside the jobs, linked from inside one. A removal that went through the link
    // would take the file in it along.
    std::string outside = dir + "/outside";
    mkdir(outside.c_str(), 0700);
    kit_write_file(outside + "/keep", "mine");
    kit_write_file(kit_text(a) + "/in.docx", "doc");
    ASSERT_EQ(symlink(outside.c_str(), (kit_text(a) + "/link").c_str()), 0);
    // The link itself is deleted and its target is not touched. The jobs directory stays, while
    // what it held is gone.
    ASSERT_TRUE(job_reset_all(&cfg, &err)) << kit_text(err);
    EXPECT_TRUE(kit_exists(prefix));
    EXPECT_FALSE(kit_exists(kit_text(a)));
    EXPECT_EQ(kit_read_file(outside + "/keep"), "mine");
    for (dsc *d : {&a, &b, &err})
        str_free(d);
}

// --- worker_run with stand-in workers -----------------------------------------------------

TEST_F(JobsTest, ExitCodesAndSignalsAreWorded) {
    struct {
        std::string body;
        int result;
        std::string reason;
    } cases[] = {
        {"exit 0", WORKER_RUN_OK, ""},
        {"exit 14", WORKER_RUN_FAILED,
         "worker exit code 14: LibreOffice could not load the document"},
        {"exit 42", WORKER_RUN_FAILED, "worker exit code 42"},
        {"kill -SEGV $$", WORKER_RUN_FAILED, "worker ended by signal 11: it crashed"},
        {"kill -ABRT $$", WORKER_RUN_FAILED,
         "worker ended by signal 6: LibreOffice gave up (abort), often for lack of memory"},
        {"kill -KILL $$", WORKER_RUN_FAILED,
         "worker ended by signal 9: it was ended: a memory limit, or the service"},
        {"kill -SYS $$", WORKER_RUN_FAILED,
         "worker ended by signal 31: it made a system call its sandbox refuses "
         "(SandboxMitigations)"},
        {"kill -XCPU $$", WORKER_RUN_FAILED,
         "worker ended by signal 24: a limit of its job object was reached, usually CPU time "
         "(ConversionTimeoutSec)"},
        {"kill -USR1 $$", WORKER_RUN_FAILED, "worker ended by signal 10"},
    };
    for (const auto &c : cases) {
        fake_worker("worker.sh", c.body);
        std::string reason;
        EXPECT_EQ(run(&reason), c.result) << c.body;
        // For a successful run the reason is compared with itself, so its text is left open; for a
        // failure the wording has to match in full.
        EXPECT_EQ(reason, c.result == WORKER_RUN_OK ? reason : c.reason) << c.body;
    }
}

TEST_F(JobsTest, TheWorkerGetsOnlyWhatItNeeds) {
    // The stand-in records its environment, arguments, open descriptors, process group
    // and limits into its job directory.
    fake_worker("worker.sh", "env > env.txt\n"
                             "printf '%s\\n' \"$0\" \"$@\" > args.txt\n"
                             "ls /proc/self/fd > fds.txt\n"
                             "cut -d' ' -f5 /proc/$$/stat > pgid.txt; echo $$ > pid.txt\n"
                             "ulimit -t > cpu.txt; ulimit -d > data.txt; pwd > cwd.txt");
    // Odd values on purpose, so that the limits read back below can have come only from this
    // configuration.
    cfg.conversion_timeout_sec = 77;
    cfg.worker_memory_mb = 300;
    std::string reason, job;
    ASSERT_EQ(run(&reason, &job), WORKER_RUN_OK) << reason;

    std::string tmp = job + "/tmp";
    std::string env = kit_read_file(job + "/env.txt");
    std::vector<std::string> names;
    std::istringstream lines(env);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(0, line.find('=')));
    std::sort(names.begin(), names.end());
    // The shell adds PWD itself; everything else must come from the service's list.
    names.erase(std::remove(names.begin(), names.end(), "PWD"), names.end());
    // An exact comparison: a variable of the service that leaked through would appear as an extra
    // name and fail the test.
    EXPECT_EQ(names, (std::vector<std::string>{"HOME", "PATH", "TEMP", "TMP", "TMPDIR"}));
    EXPECT_NE(env.find("PATH=" + std::string(LODIR) + ":"), std::string::npos);
    // The line break belongs to the search: it makes sure the value ends there and is not merely
    // the start of a longer path.
    for (const char *v : {"TMPDIR=", "TEMP=", "TMP=", "HOME="})
        EXPECT_NE(env.find(v + tmp + "\n"), std::string::npos) << v;

    // One argument per line: the script's own path, the LibreOffice directory, the profile, the
    // input and the output.
    EXPECT_EQ(kit_read_file(job + "/args.txt"), kit_text(cfg.worker_path) + "\n" + LODIR + "\n" +
                                                    job + "/profile\n" + job + "/in.docx\n" + job +
                                                    "/out.pdf\n");
    // ls itself opens one directory descriptor beyond 0-2.
    std::string fds = kit_read_file(job + "/fds.txt");
    // Descriptors 0, 1 and 2 have to be open. With the one ls adds, four lines are the most; a
    // fifth would be a file or socket of the service passed on to the worker.
    EXPECT_EQ(fds.substr(0, 6), "0\n1\n2\n");
    EXPECT_LE(count(fds, "\n"), 4u) << fds;
    // The worker leads a process group of its own. A signal to that group reaches what the worker
    // started and does not hit the service.
    EXPECT_EQ(kit_read_file(job + "/pgid.txt"), kit_read_file(job + "/pid.txt"));
    EXPECT_EQ(kit_read_file(job + "/cpu.txt"), "77\n");
    // ulimit -d speaks in units of 1024 bytes, so 300 MiB is reported as 307200.
    EXPECT_EQ(kit_read_file(job + "/data.txt"), std::to_string(300 * 1024) + "\n");
    EXPECT_EQ(kit_read_file(job + "/cwd.txt"), job + "\n");
}

TEST_F(JobsTest, AHangingWorkerIsKilledWithEverythingItStarted) {
    // The grandchild leaves the worker's process (not its group) and would outlive it.
    fake_worker("worker.sh", "sleep 300 & echo $! > child.txt\nsleep 300");
    cfg.conversion_timeout_sec = 5;
    std::string reason, job;
    u64 start = sys_monotonic_ms();
    EXPECT_EQ(run(&reason, &job), WORKER_RUN_TIMEOUT);
    EXPECT_EQ(reason, "timeout");
    // A little less than the 5 seconds set, to leave room for the rounding of the timers. It
    // proves that the worker was not ended early.
    EXPECT_GE(sys_monotonic_ms() - start, 4900u);
    pid_t child = std::atoi(kit_read_file(job + "/child.txt").c_str());
    // Without this a missing child.txt would give 0, no such process would be found, and the test
    // would pass without having looked at anything.
    ASSERT_GT(child, 0);
    // Gone, or at most a zombie waiting for the machine's init to collect it.
    for (int i = 0; i < 50 && kit_exists("/proc/" + std::to_string(child)); i++) {
        std::string stat = kit_read_file("/proc/" + std::to_string(child) + "/stat");
        if (stat.empty() || stat.find(") Z ") != std::string::npos)
            break;
        usleep(100000);
    }
    // Read again, because the loop can end in three ways: process gone, zombie seen, or five
    // seconds over. Only a fresh look tells them apart.
    std::string stat = kit_read_file("/proc/" + std::to_string(child) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;

    // A worker that ends leaves nothing running either.
    fake_worker("worker.sh", "sleep 300 & echo $! > child.txt\nexit 0");
    // The worker itself ends at once and with success, so no time-out is involved. The background
    // sleep has to be ended by the clean-up after an ordinary exit.
    ASSERT_EQ(run(&reason, &job), WORKER_RUN_OK);
    child = std::atoi(kit_read_file(job + "/child.txt").c_str());
    usleep(200000);
    stat = kit_read_file("/proc/" + std::to_string(child) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(JobsTest, TheStopEndsAWaitingWorker) {
    fake_worker("worker.sh", "sleep 300");
    // Half a second lets the worker start first, so the stop meets a service that is waiting for a
    // running process.
    std::thread stopper([] {
        usleep(500000);
        spawn_stop();
    });
    std::string reason;
    u64 start = sys_monotonic_ms();
    EXPECT_EQ(run(&reason), WORKER_RUN_FAILED);
    EXPECT_EQ(reason, "the service is stopping");
    // Far below the configured 120 seconds, so it was the stop and not the time-out that ended the
    // wait.
    EXPECT_LT(sys_monotonic_ms() - start, 10000u);
    stopper.join();
    EXPECT_EQ(run(&reason), WORKER_RUN_FAILED); // a stop holds for later workers too
    // The stop is state of the whole process. Left set, it would make the workers of later tests
    // in the same program fail at once.
    spawn_stop_clear();
}

TEST_F(JobsTest, WorkersThatCannotStart) {
    set(&cfg.worker_path, dir + "/no-such-worker");
    std::string reason;
    EXPECT_EQ(run(&reason), WORKER_RUN_NOT_STARTED);
    // System error 2 is "no such file or directory". The failed start has an outcome of its own,
    // so it is not taken for a worker that ran and then failed.
    EXPECT_EQ(reason.find("cannot start the worker (system error 2"), 0u) << reason;

    fake_worker("worker.sh", "exit 0");
    dsc profile = kit_view("ab"), in = kit_view("/x/in.docx"), out = kit_view("/x/out.pdf"), err;
    dsc_init(&err);
    worker_settings ws;
    job_worker_settings(&cfg, &ws);
    EXPECT_EQ(worker_run(&ws, &profile, &in, &out, &err), WORKER_RUN_NOT_STARTED);
    EXPECT_EQ(kit_text(err), "bad profile path");
    str_free(&err);
}

TEST_F(JobsTest, AFatalDescriptorReportReachesTheService) {
    // The path of a program that dies on a bad descriptor. fake_worker is not used here, so the
    // sandbox settings keep their defaults and the report has to get out in spite of them.
    const char *probe = std::getenv("DOVREL_TEST_PROBE");
    if (!probe)
        GTEST_SKIP() << "no fatal probe";
    set(&cfg.worker_path, probe);
    std::string reason, job;
    EXPECT_EQ(run(&reason, &job), WORKER_RUN_FAILED);
    EXPECT_EQ(reason, "worker ended by signal 4: it crashed (stack buffer overrun or fail-fast)");
    std::string prof = job + "/profile";
    dsc p = kit_view(prof), detail;
    dsc_init(&detail);
    job_worker_report(&p, DSC(".err"), DSC("; the worker says: "), JOB_REPORT_ERR_MAX, &detail);
    // Only the start is compared: what follows "at " differs from one build or run to the next.
    EXPECT_EQ(kit_text(detail).find("; the worker says: %DSC-F-BADDSC, invalid descriptor at "), 0u)
        << kit_text(detail);
    str_free(&detail);
}

// --- the workers' memory -----------------------------------------------------------------

// Where the machine's figure comes from, read from fake /proc and /sys trees: the lowest
// cgroup limit on the way up from the service's cgroup, when it is below MemTotal.
TEST(JobsMemory, TheMachinesFigureIsTheLowestCgroupLimitOrMemTotal) {
    constexpr u64 GIB = 1ull << 30;
    // 8388608 kB is 8 GiB, the figure expected wherever no cgroup sets a lower one.
    const std::string meminfo = "MemTotal:        8388608 kB\nMemFree:         1024 kB\n";
    // Lines that start with "0::" belong to cgroup v2, the others name a v1 controller. When a
    // parent's limit is the lowest, its value counts, but the source still names the service's own
    // cgroup. Text after the digits ("12ab") makes a limit void, and a MemTotal beyond 64 bits
    // counts as unknown.
    struct {
        const char *name;
        std::string cgroup;                                     // /proc/self/cgroup
        std::vector<std::pair<std::string, std::string>> files; // below the root
        std::string meminfo;
        // 0 together with an empty source means that no figure could be found.
        u64 bytes;
        std::string source;
    } cases[] = {
        {"v2: the service's own limit",
         "0::/system.slice/dovrel.service\n",
         {{"sys/fs/cgroup/system.slice/dovrel.service/memory.max", "4294967296\n"},
          {"sys/fs/cgroup/system.slice/memory.max", "max\n"}},
         meminfo,
         4 * GIB,
         "memory.max of cgroup /system.slice/dovrel.service"},
        {"v2: a parent's lower limit holds",
         "0::/system.slice/dovrel.service\n",
         {{"sys/fs/cgroup/system.slice/dovrel.service/memory.max", "max\n"},
          {"sys/fs/cgroup/system.slice/memory.max", "2147483648\n"}},
         meminfo,
         2 * GIB,
         "memory.max of cgroup /system.slice/dovrel.service"},
        {"v2: a limit above MemTotal is no limit",
         "0::/a\n",
         {{"sys/fs/cgroup/a/memory.max", "17179869184\n"}},
         meminfo,
         8 * GIB,
         "MemTotal"},
        {"v2: no limit anywhere",
         "0::/a/b\n",
         {{"sys/fs/cgroup/a/b/memory.max", "max\n"}, {"sys/fs/cgroup/a/memory.max", "max\n"}},
         meminfo,
         8 * GIB,
         "MemTotal"},
        {"v2 beside v1 (hybrid)",
         "4:memory:/\n0::/user.slice\n",
         {{"sys/fs/cgroup/unified/user.slice/memory.max", "1073741824\n"}},
         meminfo,
         GIB,
         "memory.max of cgroup /user.slice"},
        {"v1: the memory controller's limit",
         "5:cpu,memory:/docker/abc\n0::/\n",
         {{"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "3221225472\n"}},
         meminfo,
         3 * GIB,
         "memory.limit_in_bytes of cgroup /docker/abc"},
        {"v1 in a container: its own cgroup is the mount",
         "5:memory:/docker/abc\n",
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"}},
         meminfo,
         2 * GIB,
         "memory.limit_in_bytes of cgroup /docker/abc"},
        {"v1: its huge 'unlimited'",
         "5:memory:/\n",
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         meminfo,
         8 * GIB,
         "MemTotal"},
        {"a limit that is not a number is none",
         "0::/a\n",
         {{"sys/fs/cgroup/a/memory.max", "12ab\n"}},
         meminfo,
         8 * GIB,
         "MemTotal"},
        {"only a cgroup limit",
         "0::/a\n",
         {{"sys/fs/cgroup/a/memory.max", "1073741824"}},
         "",
         GIB,
         "memory.max of cgroup /a"},
        {"nothing to read", "", {}, "", 0, ""},
        {"a MemTotal that does not fit", "", {}, "MemTotal: 99999999999999999999 kB\n", 0, ""},
    };
    for (const auto &c : cases) {
        // A fresh root for each case, so a limit file of one case cannot show up in the next.
        std::string root = kit_make_temp_dir("mem");
        ASSERT_FALSE(root.empty());
        // A copy, because the two /proc files are added to the list only where the case has
        // content for them; an empty string stands for a file that does not exist.
        std::vector<std::pair<std::string, std::string>> files = c.files;
        if (!c.cgroup.empty())
            files.push_back({"proc/self/cgroup", c.cgroup});
        if (!c.meminfo.empty())
            files.push_back({"proc/meminfo", c.meminfo});
        for (const auto &f : files) {
            std::string path = root + "/" + f.first;
            ASSERT_EQ(std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()),
                      0);
            kit_write_file(path, f.second);
        }
        dsc source;
        dsc_init(&source);
        EXPECT_EQ(spawn_memory_of_machine(root.c_str(), &source), c.bytes) << c.name;
        EXPECT_EQ(kit_text(source), c.source) << c.name;
        str_free(&source);
        kit_remove_tree(root);
        ASSERT_FALSE(kit_exists(root));
    }
    // This machine has a figure.
    EXPECT_GT(spawn_memory_of_machine("", nullptr), 64ull << 20);
}

// A budget made small through DOVREL_TEST_MEMORY_MB, given back to the machine after.
struct MemoryTest : JobsTest {
    // The budget is held for the whole process, so it has to be learned again once the variable is
    // gone. Otherwise later tests would run with this test's small figure.
    void TearDown() override {
        unsetenv("DOVREL_TEST_MEMORY_MB");
        spawn_memory_learn();
        JobsTest::TearDown();
    }
    // Setting the variable is not enough: the budget changes when spawn_memory_learn reads it.
    // Call this while no workers run.
    void machine(u64 mb) {
        setenv("DOVREL_TEST_MEMORY_MB", std::to_string(mb).c_str(), 1);
        spawn_memory_learn();
    }
};

// Stand-in workers started at once: no more run than the budget holds, the others wait
// their turn, and one whose wait runs out is busy.
TEST_F(MemoryTest, WorkersRunOnlyAsManyAsTheBudgetHolds) {
    // First case: five runs of 1 s, two at a time, are over after about 3 s, within the 5 s of
    // waiting. Second: the runs take 3 s one after another, so the third would have to wait about
    // 6 s and gives up after 5. Third: a limit of 2048 MiB never fits into 256, so such a worker
    // is let in when no other runs.
    struct {
        const char *name;
        u64 machine_mb;
        u32 worker_mb;
        u32 workers;
        const char *seconds; // each worker's run
        u32 most;            // that run at once
        u32 busy;            // of them turned away
    } cases[] = {
        {"two fit at once; the rest wait their turn", SPAWN_MEMORY_RESERVE_MB + 512, 256, 5, "1", 2,
         0},
        {"one fits; the last one's wait runs out", SPAWN_MEMORY_RESERVE_MB + 256, 256, 3, "3", 1,
         1},
        {"one worker's limit is above the budget: one at a time", SPAWN_MEMORY_RESERVE_MB + 256,
         2048, 3, "1", 1, 0},
    };
    for (const auto &c : cases) {
        machine(c.machine_mb);
        EXPECT_EQ(spawn_memory_budget(), (c.machine_mb - SPAWN_MEMORY_RESERVE_MB) << 20);
        fake_worker("worker.sh", std::string("sleep ") + c.seconds);
        cfg.worker_memory_mb = c.worker_mb;
        cfg.conversion_timeout_sec = 5; // also the longest wait for memory
        WorkerWatch watch("worker.sh");
        // Sized before the threads start. Each thread writes its own element, so no lock is
        // needed, and no vector may grow while they run.
        std::vector<int> results(c.workers);
        std::vector<std::string> reasons(c.workers);
        std::vector<std::thread> threads;
        for (u32 i = 0; i < c.workers; i++) {
            // i is captured by value: the loop has moved on by the time the thread reads it.
            threads.emplace_back([&, i] { results[i] = run(&reasons[i]); });
            usleep(50000); // in this order
        }
        for (auto &th : threads)
            th.join();
        // Ends the sampling before the figures are read below.
        watch.stop();
        EXPECT_EQ(watch.most, c.most) << c.name;
        // The second value is for the case where a single worker's limit is above the budget: 2048
        // MiB running against a budget of 256 is allowed, two of them would not be.
        EXPECT_LE(watch.most_bytes, std::max(spawn_memory_budget(), u64(c.worker_mb) << 20))
            << c.name;
        u32 busy = 0;
        for (u32 i = 0; i < c.workers; i++) {
            if (results[i] == WORKER_RUN_BUSY) {
                busy++;
                EXPECT_EQ(reasons[i], "no memory for another worker (the running workers' limits "
                                      "fill the memory the machine has for them)");
                EXPECT_EQ(i, c.workers - 1) << c.name << ": the last to come is turned away";
            } else {
                EXPECT_EQ(results[i], WORKER_RUN_OK) << c.name << ": " << reasons[i];
            }
        }
        EXPECT_EQ(busy, c.busy) << c.name;
        // Each run has to give back its share, the one turned away included. A remainder would
        // make the budget smaller for the next case.
        EXPECT_EQ(spawn_memory_in_use(), 0u) << c.name;
        // Zombies would be listed here too, so the workers have been waited for and not merely
        // ended.
        EXPECT_TRUE(WorkerWatch::children("").empty()) << c.name;
    }
}

TEST_F(MemoryTest, TheStopEndsAWaitForMemory) {
    machine(SPAWN_MEMORY_RESERVE_MB + 256);
    cfg.worker_memory_mb = 256;
    fake_worker("worker.sh", "sleep 300");
    std::string first_reason, second_reason;
    int first = -1, second = -1;
    std::thread a([&] { first = run(&first_reason); });
    // Waits until the first worker holds the whole budget, for at most 2 seconds. If the second
    // started earlier it might be the one that runs, and nobody would be waiting for memory.
    for (int i = 0; i < 200 && spawn_memory_in_use() == 0; i++)
        usleep(10000);
    std::thread b([&] { second = run(&second_reason); }); // waits behind the first
    // Time for the second to reach its wait; nothing observable tells when it has got there.
    usleep(300000);
    u64 start = sys_monotonic_ms();
    // One stop has to reach both kinds of waiting: for a running process, and for memory before a
    // process exists.
    spawn_stop();
    a.join();
    b.join();
    EXPECT_LT(sys_monotonic_ms() - start, 5000u);
    EXPECT_EQ(first, WORKER_RUN_FAILED);
    EXPECT_EQ(second, WORKER_RUN_FAILED);
    EXPECT_EQ(first_reason, "the service is stopping");
    EXPECT_EQ(second_reason, "the service is stopping");
    spawn_stop_clear();
    EXPECT_EQ(spawn_memory_in_use(), 0u);
    fake_worker("worker.sh", "exit 0");
    std::string reason;
    // After the stop is cleared a worker starts as usual, so neither the stop nor the abandoned
    // wait has left anything behind.
    EXPECT_EQ(run(&reason), WORKER_RUN_OK) << reason;
}

// --- with the real worker and LibreOffice -------------------------------------------------

struct PrepareTest : JobsTest {
    // Used again by each prepare() within a test. Whatever a test needs from an earlier result,
    // such as the job directory, it has to copy before the next call.
    job_result res;
    std::string corpus;

    void SetUp() override {
        // Done before anything can skip the test: TearDown also runs after a skip and frees the
        // result.
        job_result_init(&res);
        JobsTest::SetUp();
        if (cfg.worker_path.length == 0 || access(LODIR, F_OK) != 0)
            GTEST_SKIP() << "no worker or no LibreOffice";
        const char *c = std::getenv("DOVREL_CORPUS");
        // The first variable wins over the default. With neither set the path becomes "/office",
        // and the test that needs the corpus skips because its document is not there.
        corpus =
            c ? c
              : (std::getenv("DOVREL_CORPUS_DEFAULT") ? std::getenv("DOVREL_CORPUS_DEFAULT") : "");
        corpus += "/office";
        // What is published is the address of cfg, so a test that changes a field later changes
        // the published configuration as well.
        config_publish(&cfg);
        log_open(&cfg.data_dir, DSC(""));
    }
    void TearDown() override {
        job_result_free(&res);
        log_close();
        // Withdrawn before JobsTest::TearDown frees cfg, so the published pointer does not outlive
        // what it points to. The log is closed first because its file lies in the directory
        // removed there.
        config_publish(nullptr);
        JobsTest::TearDown();
    }

    // One preparation of the file at source as a document "name.<ext>" into r.
    static void prepare_into(const config *cfg, job_result *r, const std::string &source,
                             const std::string &ext, const std::string &name, bool pdf) {
        // The descriptors only point into the caller's strings, which live until job_prepare
        // returns. The function uses nothing of the fixture, so several threads can run it at
        // once, each with a result of its own.
        dsc e = kit_view(ext), n = kit_view(name), src = kit_view(source);
        job_request req = {cfg, &e, &n, pdf, job_fetch_local, &src};
        job_prepare(&req, r);
    }
    void prepare(const std::string &source, const std::string &ext, u32 kind) {
        prepare_into(&cfg, &res, source, ext, "name." + ext, kind == DOCUMENT_KIND_PDF);
        EXPECT_FALSE(res.busy);
        // A result says one thing: success with no text, or a failure with its text.
        EXPECT_EQ(res.ok, res.text == 0) << res.text;
        EXPECT_EQ(res.ok, res.detail.length == 0) << kit_text(res.detail);
    }
    // Language 0 gives the English text, the one the tests compare with.
    std::string failure_text() {
        dsc t = ui_text(0, res.text);
        return kit_text(t);
    }

    std::string log() { return kit_read_file(dir + "/data/logs/dovrel.log"); }
};

TEST_F(PrepareTest, DocumentsArePreparedOrRefusedWithTheirText) {
    std::string docx = corpus + "/tika-testWORD.docx";
    if (!kit_exists(docx))
        GTEST_SKIP() << "the corpus is not there";

    prepare(docx, "docx", DOCUMENT_KIND_TEXT);
    ASSERT_TRUE(res.ok) << kit_text(res.detail) << log();
    // Copied now, since the next prepare() puts another directory into res.
    std::string job = kit_text(res.dir);
    EXPECT_EQ(kit_read_file(job + "/out.pdf").substr(0, 5), "%PDF-");
    // On success the input, the profile and the reports are gone and the PDF is what remains in
    // the job directory.
    EXPECT_FALSE(kit_exists(job + "/in.docx"));
    EXPECT_FALSE(kit_exists(job + "/profile"));
    EXPECT_FALSE(kit_exists(job + "/profile.err"));
    EXPECT_NE(log().find("document ready: docx, 13436 bytes, download "), std::string::npos)
        << log();
    EXPECT_NE(log().find(" ms, conversion "), std::string::npos);

    std::string rtf = dir + "/doc.rtf";
    kit_write_file(rtf, "{\\rtf1\\ansi Hello from RTF\\par}");
    // The content is good RTF and would convert, as the same file under its own extension shows
    // below. It is the contradiction to "docx" that gets it refused.
    prepare(rtf, "docx", DOCUMENT_KIND_TEXT);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.text, UI_DOC_MAGIC);
    EXPECT_EQ(failure_text(), "The file content does not match its type.");
    EXPECT_EQ(kit_text(res.detail), "content does not match the file extension: name.docx");
    // Even a refused document has its job directory handed to the caller, but the document itself
    // is no longer in it.
    EXPECT_TRUE(kit_exists(kit_text(res.dir)));
    EXPECT_FALSE(kit_exists(kit_text(res.dir) + "/in.docx"));
    EXPECT_NE(log().find("content does not match the file extension: name.docx"),
              std::string::npos);
    prepare(rtf, "rtf", DOCUMENT_KIND_TEXT);
    EXPECT_TRUE(res.ok) << kit_text(res.detail);

    prepare(rtf, "pdf", DOCUMENT_KIND_PDF);
    EXPECT_EQ(res.text, UI_DOC_NOTPDF);
    prepare(corpus + "/tika-testPDF.pdf", "pdf", DOCUMENT_KIND_PDF);
    EXPECT_TRUE(res.ok);
    // A PDF is not converted: what was fetched is served byte for byte.
    EXPECT_EQ(kit_read_file(kit_text(res.dir) + "/out.pdf"),
              kit_read_file(corpus + "/tika-testPDF.pdf"));

    // A fetch that fails: its own text, and the job directory is handed over all the same.
    prepare(dir + "/no-such-file.docx", "docx", DOCUMENT_KIND_TEXT);
    EXPECT_EQ(res.text, UI_DOC_PREPARE);
    EXPECT_EQ(failure_text(), "The document could not be prepared.");
    // The directory exists before the fetch begins, so the caller gets it for clean-up after a
    // failed fetch too.
    EXPECT_TRUE(kit_exists(kit_text(res.dir)));

    // The document is a proper ODT that LibreOffice cannot open without its password. It passes
    // the check of the content and fails in the worker.
    prepare(corpus + "/tika-testODTEncrypted.odt", "odt", DOCUMENT_KIND_TEXT);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.text, UI_DOC_FAILED);
    std::string line = log();
    // The reason with the worker's report, then the time.
    size_t at =
        line.find("conversion failed: worker exit code 14: LibreOffice could not load the document"
                  "; the worker says: document not loaded: ");
    ASSERT_NE(at, std::string::npos) << line;
    // Searched from the reason onwards, so a time in an earlier log line cannot satisfy it.
    EXPECT_NE(line.find("} after ", at), std::string::npos);
    // The result's detail is the logged reason.
    EXPECT_EQ(kit_text(res.detail).find("worker exit code 14: "), 0u) << kit_text(res.detail);
    EXPECT_NE(line.find(kit_text(res.detail)), std::string::npos);
}

TEST_F(PrepareTest, MissingFontsGoIntoTheLineAndTheTimeOutIntoItsText) {
    // Two paragraphs in two fonts: "Qwzx Nowhere" exists nowhere, "Dovrel Test" exists only in
    // FontsDir. The first has to be reported and the second must not be.
    std::string fodt = dir + "/fonts.fodt";
    kit_write_file(
        fodt, "<?xml version=\"1.0\"?><office:document "
              "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
              "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
              "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
              "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
              "office:version=\"1.3\" "
              "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:font-face-decls>"
              "<style:font-face style:name=\"Qwzx Nowhere\" svg:font-family=\"'Qwzx Nowhere'\"/>"
              "<style:font-face style:name=\"Dovrel Test\" svg:font-family=\"'Dovrel Test'\"/>"
              "</office:font-face-decls><office:automatic-styles><style:style style:name=\"P1\" "
              "style:family=\"paragraph\"><style:text-properties style:font-name=\"Qwzx Nowhere\"/>"
              "</style:style><style:style style:name=\"P2\" style:family=\"paragraph\">"
              "<style:text-properties style:font-name=\"Dovrel Test\"/></style:style>"
              "</office:automatic-styles><office:body><office:text><text:p "
              "text:style-name=\"P1\">x</text:p><text:p text:style-name=\"P2\">In the font of "
              "FontsDir</text:p></office:text></office:body></office:document>");
    // A font no machine has: DejaVu Sans renamed to "Dovrel Test", put into FontsDir.
    std::string font = kit_read_file(SYSTEM_FONT);
    // Replaces a name inside the font's bytes. Both names must have the same length: the loop
    // indexes them together, and a change of size would move the font's tables away from their
    // recorded offsets.
    auto rename = [&](const std::string &from, const std::string &to) {
        // A font can hold its names in one-byte text and in big-endian UTF-16. The wide round
        // therefore puts a zero byte before each letter, and both forms are replaced.
        for (bool wide : {false, true}) {
            std::string a, b;
            for (size_t i = 0; i < from.size(); i++) {
                if (wide)
                    a += '\0', b += '\0';
                a += from[i];
                b += to[i];
            }
            for (size_t at = font.find(a); at != std::string::npos; at = font.find(a, at + 1))
                font.replace(at, a.size(), b);
        }
    };
    rename("DejaVu Sans", "Dovrel Test");
    // The name without a blank is the PostScript name, the one that pdffonts shows for the
    // finished PDF.
    rename("DejaVuSans", "DovrelTest");
    mkdir((dir + "/fonts").c_str(), 0700);
    kit_write_file(dir + "/fonts/dovrel-test.ttf", font);
    set(&cfg.fonts_dir, dir + "/fonts");
    // Zipped as an ODF package: the same XML as the package's content.xml.
    kit_write_file(
        dir + "/zipped.py",
        "import sys, zipfile\n"
        "d = open(sys.argv[1]).read().replace('office:document ', 'office:document-content ')\n"
        "d = d.replace('</office:document>', '</office:document-content>')\n"
        "z = zipfile.ZipFile(sys.argv[2], 'w')\n"
        "z.writestr('mimetype', 'application/vnd.oasis.opendocument.text')\n"
        "z.writestr('META-INF/manifest.xml', '<?xml version=\"1.0\"?><manifest:manifest "
        "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
        "manifest:version=\"1.3\">"
        "<manifest:file-entry manifest:full-path=\"/\" "
        "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/><manifest:file-entry "
        "manifest:full-path=\"content.xml\" "
        "manifest:media-type=\"text/xml\"/></manifest:manifest>')\n"
        "z.writestr('content.xml', d)\n"
        "z.close()\n");
    std::string odt = dir + "/fonts.odt";
    ASSERT_EQ(std::system(("python3 " + dir + "/zipped.py " + fodt + " " + odt).c_str()), 0);
    prepare(odt, "odt", DOCUMENT_KIND_TEXT);
    ASSERT_TRUE(res.ok) << log();
    // Only the font nobody has: the one of FontsDir was found.
    std::string text = log();
    size_t at = text.find("; fonts LibreOffice did not find: \"Qwzx Nowhere\"");
    ASSERT_NE(at, std::string::npos) << text;
    // The text searched for is 48 bytes long, so this is the character right behind it. A line end
    // there means that no second font is listed.
    EXPECT_TRUE(text[at + 48] == '\r' || text[at + 48] == '\n') << text;
    std::string fonts = dir + "/pdffonts.txt";
    ASSERT_EQ(std::system(("pdffonts " + kit_text(res.dir) + "/out.pdf > " + fonts).c_str()), 0);
    // The "+" ends the tag that marks an embedded subset, so the font's glyphs are in the PDF and
    // it was not replaced by another font.
    EXPECT_NE(kit_read_file(fonts).find("+DovrelTest "), std::string::npos) << kit_read_file(fonts);

    std::string hang = dir + "/hang.sh";
    kit_write_file(hang, "#!/bin/sh\nsleep 300\n", 0755);
    set(&cfg.worker_path, hang);
    cfg.sandbox_restricted_sids = cfg.sandbox_mitigations = cfg.sandbox_low_integrity = 0;
    cfg.conversion_timeout_sec = 5;
    prepare(odt, "odt", DOCUMENT_KIND_TEXT);
    EXPECT_EQ(res.text, UI_DOC_TIMEOUT);
    EXPECT_EQ(failure_text(), "The document took too long to prepare.");
    EXPECT_NE(log().find("conversion timed out: name.odt after "), std::string::npos) << log();
}

TEST_F(PrepareTest, SelfTestConversionWithFontLists) {
    std::string rtf = "{\\rtf1\\ansi Self-test\\par}";
    dsc64 bytes;
    dsc64_make(&bytes, rtf.data(), rtf.size());
    dsc reason, fontlist, families;
    for (dsc *d : {&reason, &fontlist, &families})
        dsc_init(d);
    u32 nf = 0, ng = 0;
    // With the flag set the worker also returns its font lists. The call without lists further
    // down passes null for each of their outputs.
    EXPECT_TRUE(job_convert_test(&cfg, DSC("selftest.rtf"), &bytes, true, &reason, &fontlist, &nf,
                                 &families, &ng))
        << kit_text(reason);
    EXPECT_GT(nf, 0u);
    EXPECT_NE(kit_text(families).find("DejaVu Sans\r\n"), std::string::npos);
    // The returned number and the text have to agree: one line break for each family.
    EXPECT_EQ(ng, count(kit_text(families), "\r\n"));
    // Nothing of the job remains.
    std::string jobs = dir + "/data/jobs";
    // Unlike job_prepare, which hands its directory to the caller, the self-test cleans up after
    // itself. ls -A shows hidden entries too, so the check covers those.
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + jobs + ")\"").c_str()), 0);

    set(&cfg.libreoffice_program_dir, dir + "/nowhere");
    EXPECT_FALSE(job_convert_test(&cfg, DSC("selftest.rtf"), &bytes, false, &reason, nullptr,
                                  nullptr, nullptr, nullptr));
    EXPECT_EQ(kit_text(reason).find(
                  "worker exit code 11: LibreOffice could not be loaded from "
                  "LibreOfficeProgramDir; the worker says: LibreOffice library not loaded: "),
              0u)
        << kit_text(reason);
    for (dsc *d : {&reason, &fontlist, &families})
        str_free(d);
}

// The worker handles hostile documents, so what it leaves in its directory is not trusted:
// an out.pdf or report that is a link or a FIFO is neither served nor read (a FIFO would
// block the request thread for good once the worker is gone). Its temp directory goes
// when it ends.
TEST_F(PrepareTest, WhatTheWorkerLeavesIsReadOnlyAsRegularFiles) {
    std::string docx = dir + "/doc.docx";
    kit_write_file(docx, std::string("PK\x03\x04", 4) + std::string(60, 'z'));
    std::string elsewhere = dir + "/other.pdf";
    // It starts like a real PDF, so a check of the content alone would accept it through the link.
    kit_write_file(elsewhere, "%PDF-1.4 someone else's document");
    // The bodies use relative names because a worker starts in its job directory. In the last case
    // the PDF is good and just the font report is unusable: the document has to be delivered all
    // the same, and the report is left out.
    struct {
        const char *name;
        std::string body;
        std::string fifo; // the FIFO to release if the service blocks on it
    } cases[] = {
        {"out.pdf links elsewhere",
         "echo left > \"$TMPDIR/lo-temp\"; ln -s " + elsewhere + " out.pdf; exit 0", ""},
        {"out.pdf is a FIFO", "mkfifo out.pdf; exit 0", "out.pdf"},
        {"profile.err is a FIFO", "mkfifo profile.err; exit 3", "profile.err"},
        {"profile.fonts is a FIFO", "printf '%%PDF-1.4' > out.pdf; mkfifo profile.fonts; exit 0",
         "profile.fonts"},
    };
    for (const auto &c : cases) {
        fake_worker("worker.sh", c.body);
        // Runs on another thread, so that a blocked open shows up as a failed check after 10
        // seconds and does not hang the whole test program.
        auto done =
            std::async(std::launch::async, [&] { prepare(docx, "docx", DOCUMENT_KIND_TEXT); });
        bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(finished) << c.name << ": the preparation blocked";
        if (!finished && !c.fifo.empty()) {
            // Let the blocked open return so that the test can end.
            int fd = open((kit_text(res.dir) + "/" + c.fifo).c_str(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK the open cannot block here: it succeeds if a reader is waiting at
            // the FIFO and fails at once if there is none.
            if (fd >= 0)
                close(fd);
        }
        // The results below are written by the other thread and may be read once it has finished.
        done.wait();
        EXPECT_FALSE(res.busy) << c.name;
        EXPECT_FALSE(kit_exists(kit_text(res.dir) + "/tmp")) << c.name << ": the temp files stay";
        if (c.name == std::string("profile.fonts is a FIFO"))
            EXPECT_TRUE(res.ok) << c.name << ": " << log();
        else
            EXPECT_FALSE(res.ok) << c.name;
    }
}

// Zip bombs converted at once with a budget for two workers: the workers' limits never sum
// above it, the others wait (or are turned away, and then nothing of their try is left),
// every preparation ends, and no worker is left running.
TEST_F(PrepareTest, ZipBombsAtOnceStayWithinTheWorkersBudget) {
    // word/document.xml is 200 MB of paragraphs, deflated to about 600 KB.
    kit_write_file(
        dir + "/bomb.py",
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=9)\n"
        "z.writestr('[Content_Types].xml', '<?xml version=\"1.0\"?><Types xmlns=\""
        "http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
        "Extension=\"rels\" ContentType=\"application/"
        "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>')\n"
        "z.writestr('_rels/.rels', '<?xml version=\"1.0\"?><Relationships xmlns=\""
        "http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>')\n"
        "p = ('<w:p><w:r><w:t>' + 'bomb ' * 200 + '</w:t></w:r></w:p>').encode()\n"
        "chunk = p * (1048576 // len(p) + 1)\n"
        "with z.open('word/document.xml', 'w', force_zip64=True) as f:\n"
        "    f.write(b'<?xml version=\"1.0\"?><w:document xmlns:w=\""
        "http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>')\n"
        "    for i in range(int(sys.argv[2])):\n"
        "        f.write(chunk)\n"
        "    f.write(b'</w:body></w:document>')\n"
        "z.close()\n");
    std::string bomb = dir + "/bomb.docx";
    // The argument is the number of chunks. One paragraph is 1033 bytes and a chunk holds 1016 of
    // them, 1049528 bytes, so 200 chunks are about 210 million bytes of XML.
    ASSERT_EQ(std::system(("python3 " + dir + "/bomb.py " + bomb + " 200").c_str()), 0);
    // Confirms that the file really is small to send and large to open; otherwise the rest would
    // test ordinary documents.
    ASSERT_LT(kit_read_file(bomb).size(), 1000000u);

    // After the reserve is taken off 512 MiB remain, room for two workers of 256.
    setenv("DOVREL_TEST_MEMORY_MB", std::to_string(SPAWN_MEMORY_RESERVE_MB + 512).c_str(), 1);
    spawn_memory_learn();
    cfg.worker_memory_mb = 256;
    cfg.conversion_timeout_sec = 10; // also the longest wait for memory
    constexpr u32 BOMBS = 6;
    std::vector<job_result> results(BOMBS);
    for (job_result &r : results)
        job_result_init(&r);
    WorkerWatch watch("dovrelworker");
    // Declared after the results, the document's path and the watch, so it is destroyed before
    // them. The destructor of a future from std::async waits for its task, so even when an ASSERT
    // leaves early no task writes into results that are gone.
    std::vector<std::future<void>> runs;
    u64 start = sys_monotonic_ms();
    for (u32 i = 0; i < BOMBS; i++)
        runs.push_back(std::async(std::launch::async, [this, i, &results, &bomb] {
            prepare_into(&cfg, &results[i], bomb, "docx", "bomb" + std::to_string(i) + ".docx",
                         false);
        }));
    u32 turned_away = 0;
    for (u32 i = 0; i < BOMBS; i++) {
        // Waiting for memory and converting are each limited to 10 seconds, so 60 leaves ample
        // room; passing it means a preparation hangs.
        ASSERT_EQ(runs[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const job_result &r = results[i];
        if (!r.busy) {
            // A bomb cannot become a PDF within 256 MiB; it fails with a text of its own.
            EXPECT_FALSE(r.ok) << i;
            EXPECT_NE(r.text, 0u);
        } else {
            // A document turned away is no failed document: it has no text for the user and no job
            // directory, only a detail that says why.
            turned_away++;
            EXPECT_EQ(r.text, 0u);
            EXPECT_EQ(kit_text(r.dir), "");
            EXPECT_NE(kit_text(r.detail), "");
        }
    }
    u64 took = sys_monotonic_ms() - start;
    watch.stop();
    // Shows that the watch found the real worker under this name. With no worker seen, the two
    // upper bounds below would hold without meaning anything.
    EXPECT_GE(watch.most, 1u);
    EXPECT_LE(watch.most, 2u);
    EXPECT_LE(watch.most_bytes, 512ull << 20);
    EXPECT_EQ(spawn_memory_in_use(), 0u);
    EXPECT_TRUE(WorkerWatch::children("").empty());
    std::string text = log();
    EXPECT_NE(text.find("memory for conversion workers: 512 MiB (" +
                        std::to_string(SPAWN_MEMORY_RESERVE_MB + 512) +
                        " MiB from DOVREL_TEST_MEMORY_MB, less " +
                        std::to_string(SPAWN_MEMORY_RESERVE_MB) + " MiB for the service)"),
              std::string::npos)
        << text;
    // Six bombs, two at a time: some waited, and that is said once, not six times.
    EXPECT_EQ(count(text, "a conversion waits for memory: it needs 256 MiB (WorkerMemoryMB), "
                          "the running workers' limits take 512 of 512 MiB"),
              1u)
        << text;
    // Whether one is turned away depends on how fast the machine lets the bombs fail, so the log
    // line is expected only if it happened.
    if (turned_away > 0) {
        EXPECT_NE(text.find("a conversion was turned away for lack of memory"), std::string::npos);
    }
    std::cout << "bombs: " << BOMBS << " in " << took << " ms, at most " << watch.most
              << " workers (" << (watch.most_bytes >> 20) << " MiB of limits) at once, "
              << turned_away << " turned away\n";

    for (job_result &r : results)
        job_result_free(&r);
    // MemoryTest does this in its TearDown, but this fixture does not, so the test gives the
    // machine's budget back itself.
    unsetenv("DOVREL_TEST_MEMORY_MB");
    spawn_memory_learn();
}

} // namespace
