// Edit workers: edit_worker_start's child (its fds, exact environment, directory, limits,
// memory held in the workers' budget), the failures of the start, the choice of
// LibreOffice and the load judgement as tables, and real dovrelworker processes with
// LibreOffice driven through wf_exchange: a document of each kind loaded, viewed and
// painted; a worker killed mid-session, one that never answers, one above its memory
// limit, and the service's stop. Every case checks that edit_worker_end leaves no process
// (/proc) and no directory behind. Stand-in workers are small scripts in the test's folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cond.h"
#include "common/editload.h"
#include "common/lo_profile.h"
#include "common/str.h"
#include "common/wframe.h"
#include "kit.h"
#include "linux/editworker.h"
#include "linux/spawn.h"

namespace {

// Compared literally: the expected PATH and argument list contain it, and RealWorker's tests are
// skipped unless libmergedlo.so lies in it.
const std::string LODIR = "/usr/lib/libreoffice/program";

// A variable set to an empty string counts as unset, so both cases give the fallback.
std::string env_or(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

// DOVREL_CORPUS wins over DOVREL_CORPUS_DEFAULT. A file that is not there gives "", which the
// tests turn into a skip rather than a failure.
std::string corpus_file(const std::string &name) {
    std::string dir = env_or("DOVREL_CORPUS", env_or("DOVREL_CORPUS_DEFAULT", ""));
    std::string p = dir + "/office/" + name;
    return kit_exists(p) ? p : "";
}

// A child that has died but was not waited for still has its /proc entry, so false here means that
// it was reaped too, not only killed.
bool process_exists(pid_t pid) {
    return pid > 0 && kit_exists("/proc/" + std::to_string(pid));
}

// One document's job directory, as the open of a document lays it out.
struct job_dir {
    std::string dir, profile, input;
    job_dir(const kit_temp_dir &base, const std::string &name, const std::string &ext) {
        dir = base.path + "/" + name;
        mkdir(dir.c_str(), 0700);
        profile = dir + "/profile";
        input = dir + "/in." + ext;
    }
};

// A refused start leaves w null with the reason in err. busy tells a lack of memory, which may
// pass, from the other failures.
struct started {
    edit_worker *w = nullptr;
    std::string err;
    bool busy = false;
};

started start(const std::string &worker, const job_dir &j, u32 memory_mb = 2048,
              const std::string &lodir = LODIR) {
    edit_worker_settings s;
    s.worker_path = kit_view(worker);
    s.memory_mb = memory_mb;
    // No waiting for memory: a start that does not fit the budget comes back at once with busy
    // set, which the budget test relies on.
    s.memory_wait_ms = 0;
    // Stand-ins are scripts in /tmp, which the mount namespace covers, and their
    // interpreters fork: they run with the three restrictions off, the real worker with all.
    if (worker != env_or("DOVREL_TEST_WORKER", ""))
        s.sandbox = 0;
    dsc lo = kit_view(lodir), prof = kit_view(j.profile), in = kit_view(j.input);
    dsc err;
    dsc_init(&err);
    started r;
    r.w = edit_worker_start(&s, &lo, &prof, &in, &err, &r.busy);
    r.err = kit_text(err);
    str_free(&err);
    return r;
}

// Ends the worker and checks that neither its process nor its directory stays.
void end_and_check(edit_worker *w, const std::string &dir) {
    // Taken first, because w is not to be used once edit_worker_end has returned.
    pid_t pid = edit_worker_pid(w);
    edit_worker_end(w);
    EXPECT_FALSE(process_exists(pid)) << pid;
    EXPECT_FALSE(kit_exists(dir)) << dir;
}

// One exchange; the answer's kind and payload, or the failure's text.
struct answer {
    // The WF_IO_ result of the exchange. Tests that expect a failure look at this field alone;
    // kind and payload matter when it is WF_IO_OK.
    int io;
    u8 kind;
    std::string payload;
};

// Sends one request and waits for its answer. The payload is copied into a string, so the frame
// can be freed here and callers have nothing to release.
answer ask(edit_worker *w, u8 kind, const buf *request, u32 timeout_sec = 60) {
    wf_pipes p = edit_worker_pipes(w);
    wf_frame f;
    answer a;
    a.io = wf_exchange(&p, kind, request, timeout_sec, nullptr, 0, &f);
    a.kind = f.kind;
    // The empty literal stands in for a null payload, so assign gets a real pointer even when the
    // length is 0.
    a.payload.assign(reinterpret_cast<const char *>(f.payload ? f.payload : (const u8 *)""),
                     f.length);
    wf_frame_free(&f);
    return a;
}

// For requests without a body, such as WF_LOAD and WF_PAGES: they still pass a buffer, only an
// empty one.
answer ask_empty(edit_worker *w, u8 kind, u32 timeout_sec = 60) {
    buf b;
    buf_init(&b, 0, 0);
    answer a = ask(w, kind, &b, timeout_sec);
    buf_free(&b);
    return a;
}

// Empty as long as the worker lives; after its death, a sentence that starts with "worker ".
std::string exit_text(const edit_worker *w) {
    dsc t;
    dsc_init(&t);
    edit_worker_exit_text(w, &t);
    std::string s = kit_text(t);
    str_free(&t);
    return s;
}

// Waits (bounded) until the worker is no longer alive.
bool wait_dead(const edit_worker *w, int ms = 10000) {
    // Polls every 20 ms, so the default of 10000 ms gives 500 looks. A value below 20 gives none
    // and returns false at once.
    for (int i = 0; i < ms / 20; i++) {
        if (!edit_worker_alive(w))
            return true;
        usleep(20000);
    }
    return false;
}

// Only useful while the process lives. environ and cmdline hold entries that each end in a NUL
// byte, so callers compare with NULs inside the string.
std::string read_proc(pid_t pid, const char *what) {
    return kit_read_file("/proc/" + std::to_string(pid) + "/" + what);
}

std::string fd_target(pid_t pid, int fd) {
    char target[256];
    std::string p = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink writes no ending NUL, so the text is cut by the returned length. A descriptor that
    // is not open gives "". A pipe reads as "pipe:" and its inode number, so two different pipes
    // give different texts.
    ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : "";
}

// googletest builds a new fixture for each test, so every test has its own base folder and job
// names need to differ only within one test.
class EditWorker : public ::testing::Test {
  protected:
    kit_temp_dir base{"editworker"};
    std::string worker = env_or("DOVREL_TEST_WORKER", "");

    void SetUp() override {
        // Writing a request to a dead worker would otherwise raise SIGPIPE and end the whole test
        // program. Ignored, the write just fails and the exchange can report it, as the killed
        // worker's test needs.
        signal(SIGPIPE, SIG_IGN);
        // A root service's worker runs as another user, which must pass the folders above
        // the job directory when it has no mount namespace of its own.
        chmod(base.path.c_str(), 0711);
    }

    // A stand-in worker: a script that reads its input and never answers.
    std::string silent_worker() {
        // read() without a size returns only at the end of input, so the script stays alive, and
        // swallows any request, until its stdin is closed or it is killed.
        std::string p = base.write("silent.py", "#!/usr/bin/python3\nimport sys\n"
                                                "sys.stdin.buffer.read()\n");
        // The script is started by its own path through the #! line, so it needs the execute bit.
        chmod(p.c_str(), 0755);
        return p;
    }

    // A job directory with the document copied in and the profile written.
    job_dir document(const std::string &name, const std::string &source) {
        // The text after the last dot: "tika-testWORD.docx" gives "docx" and the input "in.docx".
        // The source therefore needs an extension.
        std::string ext = source.substr(source.rfind('.') + 1);
        job_dir j(base, name, ext);
        kit_write_file(j.input, kit_read_file(source));
        dsc prof = kit_view(j.profile);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in
        // a function that returns one.
        EXPECT_TRUE(lo_profile_write(&prof, DSC("")));
        return j;
    }
};

TEST_F(EditWorker, ChildHasPipesNullStderrExactEnvironmentAndLimits) {
    job_dir j(base, "env", "docx");
    u64 before = spawn_memory_in_use();
    started s = start(silent_worker(), j, 300);
    ASSERT_NE(s.w, nullptr) << s.err;
    pid_t pid = edit_worker_pid(s.w);
    // The whole limit is held from the start, whatever the worker really uses: 300 * 1048576 =
    // 314572800 bytes more than before.
    EXPECT_EQ(spawn_memory_in_use(), before + 300ull * 1048576) << "held in the budget";
    EXPECT_EQ(edit_worker_count(), 1u);

    std::string env = read_proc(pid, "environ");
    std::string tmp = j.dir + "/tmp";
    // Compared as a whole, so a variable inherited from the test's own environment, or another
    // order, fails the case. std::string(1, 0) is the NUL that ends each entry; written inside a
    // literal it would cut the string short.
    std::string want = "PATH=" + LODIR + ":/usr/local/bin:/usr/bin:/bin" + std::string(1, 0) +
                       "TMPDIR=" + tmp + std::string(1, 0) + "TEMP=" + tmp + std::string(1, 0) +
                       "TMP=" + tmp + std::string(1, 0) + "HOME=" + tmp + std::string(1, 0);
    EXPECT_EQ(env, want);
    std::string cmd = read_proc(pid, "cmdline");
    // Searched for, not compared whole, because the #! line puts the interpreter and the script's
    // path in front of the arguments. The NULs on both sides make sure that whole arguments match.
    EXPECT_NE(cmd.find(std::string(1, 0) + LODIR + std::string(1, 0) + j.profile +
                       std::string(1, 0) + "edit" + std::string(1, 0) + j.input),
              std::string::npos);
    EXPECT_TRUE(kit_exists(tmp));
    EXPECT_EQ(fd_target(pid, 2), "/dev/null");
    EXPECT_EQ(fd_target(pid, 0).rfind("pipe:", 0), 0u) << fd_target(pid, 0);
    EXPECT_EQ(fd_target(pid, 1).rfind("pipe:", 0), 0u) << fd_target(pid, 1);
    EXPECT_NE(fd_target(pid, 0), fd_target(pid, 1));
    char cwd[512];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    EXPECT_EQ(std::string(cwd, n > 0 ? size_t(n) : 0), j.dir);

    std::string limits = read_proc(pid, "limits");
    // Cuts one row out of the limits table, from its name to the end of the line. An unknown name
    // gives "", so the expectation fails instead of reading past the end.
    auto line = [&](const char *name) {
        size_t at = limits.find(name);
        return at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
    };
    EXPECT_NE(line("Max cpu time").find("unlimited"), std::string::npos) << line("Max cpu time");
    // The kernel lists this limit in bytes, so 300 MiB must show as 314572800.
    EXPECT_NE(line("Max data size").find(std::to_string(300ull * 1048576)), std::string::npos)
        << line("Max data size");
    std::string stat = read_proc(pid, "stat");
    // Field 5 of stat is the process group: the worker leads its own.
    std::string after = stat.substr(stat.rfind(')') + 2);
    int pgrp = 0;
    sscanf(after.c_str(), "%*c %*d %d", &pgrp);
    EXPECT_EQ(pgrp, pid);
    EXPECT_TRUE(edit_worker_alive(s.w));
    EXPECT_EQ(exit_text(s.w), "");

    end_and_check(s.w, j.dir);
    EXPECT_EQ(spawn_memory_in_use(), before);
    EXPECT_EQ(edit_worker_count(), 0u);
}

TEST_F(EditWorker, StartFailuresAreRefusedWithTheirTexts) {
    // A profile named without a folder leaves no job directory to work in. A colon in the
    // LibreOffice directory would split into two entries in the child's PATH. System error 2 is
    // ENOENT, the missing program.
    struct row {
        const char *what;
        // An empty profile keeps the job's own path.
        std::string worker, lodir, profile;
        const char *text;
    } rows[] = {
        {"profile without a parent", silent_worker(), LODIR, "profile",
         "cannot set up the edit worker"},
        {"colon in the LibreOffice directory", silent_worker(), "/opt/lo:x/program",
         base.path + "/c/profile", "cannot set up the edit worker"},
        {"no worker program", base.path + "/missing", LODIR, "",
         "cannot start the edit worker (system error 2"},
    };
    for (const row &r : rows) {
        // Every row uses the same name; a folder left by the row before does no harm, as job_dir
        // ignores mkdir's result.
        job_dir j(base, "fail", "docx");
        if (!r.profile.empty())
            j.profile = r.profile;
        started s = start(r.worker, j, 256, r.lodir);
        EXPECT_EQ(s.w, nullptr) << r.what;
        // rfind with position 0 can match only at the very start, so this means "begins with"; the
        // rest of the message is free.
        EXPECT_EQ(s.err.rfind(r.text, 0), 0u) << r.what << ": " << s.err;
        EXPECT_FALSE(s.busy) << r.what;
        // w is null after a refused start, so this also checks that ending a null worker is
        // accepted.
        edit_worker_end(s.w);
    }
    EXPECT_EQ(edit_worker_count(), 0u);
    // A start that fails must give back whatever it took from the budget. Zero is expected
    // outright, so no other test may leave a worker behind.
    EXPECT_EQ(spawn_memory_in_use(), 0u);
}

TEST_F(EditWorker, EditWorkersHoldTheirMemoryInTheWorkersBudget) {
    // A budget of 512 MiB (1024 less the service's reserve): one worker of 400 MiB fits,
    // a second does not while the first lives, and fits again once it has been ended.
    setenv("DOVREL_TEST_MEMORY_MB", "1024", 1);
    spawn_memory_learn();
    job_dir a(base, "budget1", "docx"), b(base, "budget2", "docx");
    started s1 = start(silent_worker(), a, 400);
    ASSERT_NE(s1.w, nullptr) << s1.err;
    started s2 = start(silent_worker(), b, 400);
    EXPECT_EQ(s2.w, nullptr);
    // 400 + 400 = 800 MiB is above the 512 of the budget, and busy marks this as a shortage rather
    // than a broken start.
    EXPECT_TRUE(s2.busy);
    EXPECT_EQ(s2.err.rfind("no memory for another edit worker", 0), 0u) << s2.err;
    end_and_check(s1.w, a.dir);
    s2 = start(silent_worker(), b, 400);
    ASSERT_NE(s2.w, nullptr) << s2.err;
    end_and_check(s2.w, b.dir);
    // The budget is shared by the whole process, so it is learned again without the variable for
    // the tests that follow.
    unsetenv("DOVREL_TEST_MEMORY_MB");
    spawn_memory_learn();
}

TEST_F(EditWorker, HangingWorkerTimesOutAndEnds) {
    job_dir j(base, "hang", "docx");
    started s = start(silent_worker(), j);
    ASSERT_NE(s.w, nullptr) << s.err;
    answer a = ask_empty(s.w, WF_PAGES, 1);
    EXPECT_EQ(a.io, WF_IO_TIMEOUT);
    EXPECT_EQ(kit_text(wf_io_text(a.io)), "edit worker did not answer in time");
    // A timeout only gives up on the answer. The worker lives on until the caller ends it.
    EXPECT_TRUE(edit_worker_alive(s.w));
    end_and_check(s.w, j.dir);
}

TEST_F(EditWorker, StopEndsEveryEditWorker) {
    job_dir a(base, "stop1", "docx"), b(base, "stop2", "xlsx");
    started s1 = start(silent_worker(), a), s2 = start(silent_worker(), b);
    ASSERT_NE(s1.w, nullptr) << s1.err;
    ASSERT_NE(s2.w, nullptr) << s2.err;
    // Kills the running workers and refuses new ones until spawn_stop_clear. The handles stay with
    // their owners, who must still end them to free directories and budget, as happens at the end
    // of this test.
    spawn_stop();
    EXPECT_TRUE(wait_dead(s1.w));
    EXPECT_TRUE(wait_dead(s2.w));
    EXPECT_EQ(exit_text(s1.w).rfind("worker ended by signal 9", 0), 0u) << exit_text(s1.w);
    job_dir c(base, "stop3", "docx");
    started s3 = start(silent_worker(), c);
    EXPECT_EQ(s3.w, nullptr);
    EXPECT_EQ(s3.err, "the service is stopping");
    // The stop is state of the whole process; left set, it would refuse the starts of later tests.
    spawn_stop_clear();
    end_and_check(s1.w, a.dir);
    end_and_check(s2.w, b.dir);
    EXPECT_EQ(edit_worker_count(), 0u);
}

TEST(EditLoad, WhichLibreOffice) {
    dsc lo = kit_view("/lo"), wb = kit_view("/wb"), none = kit_view("");
    struct row {
        const char *ext;
        // EDITLOAD_EDITING for an editing session, otherwise the WF_DOC_ kind that is opened for
        // reading.
        int reading;
        bool workbook;
    } rows[] = {
        {"xlsx", EDITLOAD_EDITING, true},    {"ods", EDITLOAD_EDITING, true},
        {"docx", EDITLOAD_EDITING, false},   {"odt", EDITLOAD_EDITING, false},
        {"pptx", WF_DOC_PRESENTATION, true}, {"xlsx", WF_DOC_SHEET, true},
        {"docx", WF_DOC_TEXT, false},
    };
    for (const row &r : rows) {
        dsc ext = kit_view(r.ext);
        // Has no start value, so editload_lo_dir must set it whichever directory it picks.
        bool used;
        EXPECT_EQ(kit_text(editload_lo_dir(&lo, &wb, &ext, r.reading, &used)),
                  r.workbook ? "/wb" : "/lo")
            << r.ext << " " << r.reading;
        EXPECT_EQ(used, r.workbook);
        // Without a workbook directory every kind falls back to the general one, and used must say
        // so.
        EXPECT_EQ(kit_text(editload_lo_dir(&lo, &none, &ext, r.reading, &used)), "/lo");
        EXPECT_FALSE(used);
    }
}

TEST(EditLoad, Judgement) {
    dsc lo = kit_view("/lo"), wb = kit_view("/wb"), none = kit_view("");
    struct row {
        const char *ext;
        // kind is what the load answer reports. The rows use 0 for text, 1 for a workbook and 2
        // for a presentation; -1 in kind and parts means that the answer did not carry them, and
        // that is let through.
        int reading, kind;
        i64 parts;
        u8 drawn;
        bool workbook_set;
        int verdict;
        const char *why, *text; // the start of last_error
    } rows[] = {
        {"docx", EDITLOAD_EDITING, 0, 0, 1, false, EDITLOAD_OK, "", ""},
        {"docx", EDITLOAD_EDITING, 1, 1, 1, false, EDITLOAD_KIND, "kind",
         "The file is not what its name says: LibreOffice found another kind"},
        {"docx", EDITLOAD_EDITING, -1, -1, 1, false, EDITLOAD_OK, "", ""}, // a short answer
        {"xlsx", EDITLOAD_EDITING, 1, 3, 1, false, EDITLOAD_OK, "", ""},
        {"xlsx", EDITLOAD_EDITING, 1, 3, 0, true, EDITLOAD_DRAW, "draw",
         "LibreOffice draws no workbook - every tile comes back black"},
        {"xlsx", EDITLOAD_EDITING, 1, 256, 1, false, EDITLOAD_OK, "", ""},
        {"xlsx", EDITLOAD_EDITING, 1, 257, 1, false, EDITLOAD_SHEETS, "sheets",
         "The workbook has 257 sheets; editing in the browser is available for workbooks of "
         "up to 256 sheets."},
        {"ods", EDITLOAD_EDITING, 1, 0, 1, false, EDITLOAD_SHEETS, "sheets",
         "The workbook has 0 sheets"},
        {"pptx", EDITLOAD_EDITING, 2, 3, 1, false, EDITLOAD_KIND, "kind", "The file is not"},
        {"pptx", WF_DOC_PRESENTATION, 2, 3, 0, false, EDITLOAD_DRAW, "draw",
         "LibreOffice draws no slide - the first slide came back black"},
        {"pptx", WF_DOC_PRESENTATION, 2, 0, 1, false, EDITLOAD_FAILED, "",
         "The document could not be opened for reading."},
        {"docx", WF_DOC_TEXT, 0, 0, 0, false, EDITLOAD_OK, "", ""}, // text is never black
    };
    for (const row &r : rows) {
        wf_load_ans a = {};
        a.width = a.height = 100;
        a.kind = r.kind;
        a.parts = r.parts;
        a.drawn = r.drawn;
        dsc ext = kit_view(r.ext), err;
        dsc_init(&err);
        int v = editload_judge(&a, &ext, r.reading, &lo, r.workbook_set ? &wb : &none, &err);
        EXPECT_EQ(v, r.verdict) << r.ext << " kind " << r.kind << " parts " << r.parts;
        // editload_why gives "" for EDITLOAD_FAILED as well as for EDITLOAD_OK, so it cannot
        // replace the check of the verdict above.
        EXPECT_EQ(kit_text(editload_why(v)), r.why);
        EXPECT_EQ(kit_text(err).rfind(r.text, 0), 0u) << kit_text(err);
        str_free(&err);
    }
    // The black texts name the directory that was used and the setting it came from.
    wf_load_ans a = {100, 100, 1, 2, {}, 0};
    dsc ext = kit_view("xlsx"), err;
    dsc_init(&err);
    editload_judge(&a, &ext, EDITLOAD_EDITING, &lo, &wb, &err);
    EXPECT_NE(kit_text(err).find("one in /wb (WorkbookLibreOfficeProgramDir). Workbooks are "),
              std::string::npos);
    // The same undrawn workbook with no directory of its own: the text must now name the general
    // directory and say that the workbook setting is missing.
    editload_judge(&a, &ext, EDITLOAD_EDITING, &lo, &none, &err);
    EXPECT_NE(kit_text(err).find(
                  "one in /lo (LibreOfficeProgramDir; WorkbookLibreOfficeProgramDir is not set)"),
              std::string::npos);
    str_free(&err);
}

// --- the real worker ----------------------------------------------------------------------

class RealWorker : public EditWorker {
  protected:
    void SetUp() override {
        // The override replaces the base's SetUp, so SIGPIPE and the folder's mode are handled
        // only through this call.
        EditWorker::SetUp();
        if (worker.empty() || !kit_exists(LODIR + "/libmergedlo.so"))
            GTEST_SKIP() << "no worker or LibreOffice";
    }

    // Sends WF_LOAD and decodes the answer; the undecoded one goes out through raw. Tests load
    // before they open a view.
    wf_load_ans load(edit_worker *w, answer *raw) {
        *raw = ask_empty(w, WF_LOAD);
        wf_load_ans l = {};
        EXPECT_EQ(raw->io, WF_IO_OK) << kit_text(wf_io_text(raw->io));
        EXPECT_EQ(raw->kind, WF_ANS_LOAD);
        EXPECT_TRUE(wf_dec_load_ans(raw->payload.data(), raw->payload.size(), &l));
        return l;
    }

    // Opens one more view of the loaded document and returns its id, which tile and selection
    // requests have to name.
    u32 view(edit_worker *w) {
        buf b;
        buf_init(&b, 0, 0);
        wf_view_req v = {false};
        wf_enc_view(&b, &v);
        answer a = ask(w, WF_VIEW, &b);
        buf_free(&b);
        u32 id = ~0u;
        EXPECT_EQ(a.kind, WF_ANS_VIEW);
        EXPECT_TRUE(wf_dec_view_ans(a.payload.data(), a.payload.size(), &id));
        return id;
    }

    // The number of distinct pixels of a 256-pixel tile of the document's top left.
    size_t tile_colours(edit_worker *w, u32 id) {
        buf b;
        buf_init(&b, 0, 0);
        // A square of 3840 document units is painted on 256 pixels, which makes 15 units a pixel.
        wf_tile_req t = {id, 0, 0, 0, 3840, 3840, 256, 256};
        wf_enc_tile(&b, &t);
        answer a = ask(w, WF_TILE, &b);
        buf_free(&b);
        EXPECT_EQ(a.kind, WF_ANS_TILE) << a.payload;
        wf_tile_ans ta = {};
        // An answer that cannot be decoded counts as no colours, which fails the callers' check
        // for more than one.
        if (!wf_dec_tile_ans(a.payload.data(), a.payload.size(), &ta))
            return 0;
        std::string seen;
        size_t distinct = 0;
        // Stops at 16 different pixels. Callers only ask for more than one, and the list that each
        // pixel is compared with stays at 64 bytes or less.
        for (u32 i = 0; i < ta.width * ta.height && distinct < 16; i++) {
            std::string px(reinterpret_cast<const char *>(ta.pixels + 4 * i), 4);
            if (seen.find(px) == std::string::npos || seen.size() % 4 != 0) {
                bool found = false;
                for (size_t k = 0; k < seen.size(); k += 4)
                    found = found || seen.compare(k, 4, px) == 0;
                if (!found) {
                    seen += px;
                    distinct++;
                }
            }
        }
        return distinct;
    }
};

TEST_F(RealWorker, DocumentsOfEachKindLoadViewAndPaint) {
    struct row {
        const char *file;
        int kind;
    } rows[] = {{"tika-testWORD.docx", WF_DOC_TEXT}, {"tika-testEXCEL.xlsx", WF_DOC_SHEET}};
    for (const row &r : rows) {
        std::string src = corpus_file(r.file);
        // GTEST_SKIP leaves the whole test, not just this row.
        if (src.empty())
            GTEST_SKIP() << "no corpus";
        job_dir j = document(r.kind == WF_DOC_TEXT ? "docx" : "xlsx", src);
        started s = start(worker, j);
        ASSERT_NE(s.w, nullptr) << s.err;
        answer raw;
        wf_load_ans l = load(s.w, &raw);
        EXPECT_EQ(l.kind, r.kind) << r.file;
        EXPECT_GT(l.width, 0u);
        std::string ext = r.kind == WF_DOC_TEXT ? "docx" : "xlsx";
        dsc e = kit_view(ext), lo = kit_view(LODIR), err;
        dsc_init(&err);
        // A real load answer goes through the same judgement as the table's made-up ones, so the
        // two have to agree on what a good document looks like.
        EXPECT_EQ(editload_judge(&l, &e, EDITLOAD_EDITING, &lo, DSC(""), &err), EDITLOAD_OK)
            << kit_text(err);
        str_free(&err);
        u32 v1 = view(s.w), v2 = view(s.w);
        // Two views of one document must have ids of their own, and both must paint.
        EXPECT_NE(v1, v2);
        // A tile filled with one colour, black or white, has a single distinct pixel, so more than
        // one shows that content was drawn.
        EXPECT_GT(tile_colours(s.w, v1), 1u) << r.file << ": a blank tile";
        EXPECT_GT(tile_colours(s.w, v2), 1u) << r.file << ": a blank tile";
        EXPECT_TRUE(edit_worker_alive(s.w));
        end_and_check(s.w, j.dir);
    }
}

TEST_F(RealWorker, KilledMidSessionIsReportedAndEnds) {
    std::string src = corpus_file("tika-testWORD.docx");
    if (src.empty())
        GTEST_SKIP() << "no corpus";
    job_dir j = document("killed", src);
    started s = start(worker, j);
    ASSERT_NE(s.w, nullptr) << s.err;
    answer raw;
    load(s.w, &raw);
    u32 v = view(s.w);
    // Sent straight to the process, behind the back of the edit worker code, which has to notice
    // the death by itself.
    kill(edit_worker_pid(s.w), SIGKILL);
    EXPECT_TRUE(wait_dead(s.w));
    // The text offers both causes because signal 9 does not tell who sent it.
    EXPECT_EQ(exit_text(s.w), "worker ended by signal 9: it was ended: a memory limit, or the "
                              "service");
    buf b;
    buf_init(&b, 0, 0);
    wf_enc_view_id(&b, v);
    answer a = ask(s.w, WF_SELTEXT, &b);
    buf_free(&b);
    // Both results are right: the request may fail to be written, or the answer's pipe may be
    // found closed.
    EXPECT_TRUE(a.io == WF_IO_CLOSED || a.io == WF_IO_WRITE_FAILED) << a.io;
    end_and_check(s.w, j.dir);
}

TEST_F(RealWorker, AboveItsMemoryLimitFails) {
    std::string src = corpus_file("tika-testWORD.docx");
    if (src.empty())
        GTEST_SKIP() << "no corpus";
    job_dir j = document("memory", src);
    // LibreOffice needs far more than this to load itself and the document.
    started s = start(worker, j, 64);
    // The start itself succeeds under 64 MiB; the limit is met only later, while LibreOffice
    // loads.
    ASSERT_NE(s.w, nullptr) << s.err;
    answer a = ask_empty(s.w, WF_LOAD);
    EXPECT_EQ(a.io, WF_IO_CLOSED) << a.io;
    EXPECT_TRUE(wait_dead(s.w));
    std::string text = exit_text(s.w);
    // How the worker dies when memory runs out is left open, so only the first word is checked and
    // the full text is printed for the log.
    EXPECT_EQ(text.rfind("worker ", 0), 0u) << text;
    std::printf("a worker limited to 64 MiB: %s\n", text.c_str());
    end_and_check(s.w, j.dir);
}

} // namespace
