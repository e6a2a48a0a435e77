// The hang watchdog in a test process: the naming of frames (an exported function of libc,
// an address in the program, an address in no module, no frames, the brief naming and
// where the full naming turns brief), and the reports on a step that hangs, with threads
// waiting in one place, one waiting elsewhere and one that blocks the sampling signal, and
// a report that comes after the failure entries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "worker/hang.h"
#include "worker/report.h"

namespace {

std::string named(const std::vector<void *> &frames, bool full) {
    static char bytes[16384];
    hang_text t = {bytes, sizeof bytes, 0};
    hang_name_frames(t, frames.data(), int(frames.size()), full);
    return std::string(bytes, t.len);
}

void *libc_symbol(const char *name) {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc ? dlsym(libc, name) : nullptr;
}

void *plus(void *p, uintptr_t n) {
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) + n);
}

// A function of the program itself, which exports nothing.
__attribute__((noinline)) int local_function(int x) {
    return x * 3 + 1;
}

TEST(HangNaming, Frames) {
    void *getpid_at = libc_symbol("getpid");
    void *fnmatch_at = libc_symbol("fnmatch");
    ASSERT_NE(getpid_at, nullptr);
    ASSERT_NE(fnmatch_at, nullptr);
    void *own = reinterpret_cast<void *>(&local_function);
    void *nowhere = reinterpret_cast<void *>(uintptr_t(0x10));
    struct {
        std::vector<void *> frames;
        bool full;
        std::string want; // a regular expression for the whole text
    } cases[] = {
        {{}, true, R"(\(not readable\))"},
        {{}, false, R"(\(not readable\))"},
        // An outer frame is a return address: its offset is its own, not the byte before.
        {{plus(getpid_at, 4)}, true, R"(libc!\w*getpid\+0x4)"},
        {{fnmatch_at, plus(fnmatch_at, 0x21)},
         true,
         R"(libc!\w*fnmatch\+0x0 < libc!\w*fnmatch\+0x21)"},
        {{plus(own, 2)}, true, R"(dovrelworker\+0x[0-9a-f]+)"},
        {{nowhere}, true, R"(\?\+0x10)"},
        {{nowhere, plus(getpid_at, 1), plus(getpid_at, 2), plus(own, 1), plus(getpid_at, 3)},
         false,
         R"(\? < libc < dovrelworker < libc)"},
    };
    for (const auto &c : cases) {
        std::string got = named(c.frames, c.full);
        EXPECT_TRUE(std::regex_match(got, std::regex(c.want))) << got << " ~ " << c.want;
    }

    // Brief naming stops after eight modules.
    std::vector<void *> alternating;
    for (int i = 0; i < 10; i++)
        alternating.push_back(i % 2 ? plus(getpid_at, 1) : plus(own, 1));
    EXPECT_EQ(named(alternating, false), "dovrelworker < libc < dovrelworker < libc < "
                                         "dovrelworker < libc < dovrelworker < libc < ...");

    // Full naming: 22 frames in full, the rest by module; never more than 32 frames.
    std::vector<void *> deep(40, plus(getpid_at, 1));
    deep[30] = plus(own, 1);
    std::string got = named(deep, true);
    size_t full_frames = 0;
    for (size_t at = got.find("getpid+0x1"); at != std::string::npos;
         at = got.find("getpid+0x1", at + 1))
        full_frames++;
    EXPECT_EQ(full_frames, 22u) << got;
    const std::string tail = " < libc < dovrelworker < libc";
    EXPECT_TRUE(got.size() > tail.size() && got.substr(got.size() - tail.size()) == tail) << got;
}

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::mutex g_lock;
std::condition_variable g_wake;
bool g_go;

// Waits where every waiter waits: one place of the stack for all of them.
__attribute__((noinline)) void wait_here() {
    std::unique_lock<std::mutex> lock(g_lock);
    g_wake.wait(lock, [] { return g_go; });
}

TEST(HangReports, HangingStepGetsTwoReports) {
    char dir[] = "/tmp/dovrel-hang-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    struct removed {
        const char *dir;
        ~removed() { std::system((std::string("rm -rf ") + dir).c_str()); }
    } cleanup{dir};
    std::string profile = std::string(dir) + "/profile";
    setenv("DOVREL_TEST_WORKER_HANG_SECONDS", "1,2", 1);
    report_init(profile.c_str());
    report_step("getting ready", "ready", true);
    hang_start();

    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back(wait_here);
    // A thread that blocks the sampling signal (every signal) cannot be read.
    waiters.emplace_back([] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        wait_here();
    });
    // The watcher waits elsewhere (a sleep on a thread of its own making, without the
    // C++ library's frames) and wakes everyone once both reports are in.
    std::string err_path = profile + ".err";
    static std::string during;
    static std::string watched;
    watched = err_path;
    pthread_t watcher;
    auto watch = [](void *) -> void * {
        const std::string &err_path = watched;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::string now = read_all(err_path);
            size_t first = now.find("windows: not looked at");
            if (first != std::string::npos &&
                now.find("windows: not looked at", first + 1) != std::string::npos) {
                during = now;
                break;
            }
        }
        std::lock_guard<std::mutex> g(g_lock);
        g_go = true;
        g_wake.notify_all();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&watcher, nullptr, watch, nullptr), 0);
    report_step("waiting", "waited", true);
    wait_here();
    pthread_join(watcher, nullptr);
    for (auto &t : waiters)
        t.join();

    const std::string windows = "windows: not looked at (the worker has no window system)";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        during, m,
        std::regex("waiting, begun \\d+ ms after its start; before that: ready in \\d+ ms; "
                   "after 1 s in this step: worker's thread in (.+?); LibreOffice's main loop: "
                   "thread not found; 3 other threads in ([^;]+); 1 in ([^;]+); 1 other threads "
                   "could not be opened; " +
                   std::regex_replace(windows, std::regex("[()]"), "\\$&") +
                   "; after 2 s in this step: both threads where they were; 3 other threads in "
                   "([^;]+); 1 in ([^;]+); 1 other threads could not be opened; " +
                   std::regex_replace(windows, std::regex("[()]"), "\\$&"))))
        << during;
    // The worker's thread waits in libc's condition wait, called from the program.
    std::string worker = m[1];
    EXPECT_NE(worker.find("libc!pthread_cond_wait"), std::string::npos) << worker;
    EXPECT_NE(worker.find("dovrelworker"), std::string::npos) << worker;
    EXPECT_EQ(worker.find("on_sample_signal"), std::string::npos) << worker;
    EXPECT_EQ(m[2], m[4]);
    EXPECT_EQ(m[3], m[5]);
    EXPECT_NE(m[2], m[3]);
    EXPECT_EQ(m[2].str().rfind("libc < ", 0), 0u) << m[2];

    // A new step forgets the reports of the one before.
    report_step("after the wait", "done", false);
    EXPECT_TRUE(std::regex_match(read_all(err_path),
                                 std::regex("after the wait, begun \\d+ ms after its start; "
                                            "before that: ready in \\d+ ms, waited in \\d+ ms")))
        << read_all(err_path);
    // Once the failure entries replaced the narration, a late report leaves them alone.
    report_step("writing", "written", true);
    report_add("export failed", nullptr, 0);
    report_finish();
    EXPECT_FALSE(report_hang_stacks(report_look().step_no, 30, "x", 1, "", 0));
    EXPECT_FALSE(report_hang_part(report_look().step_no, "windows"));
    EXPECT_EQ(read_all(err_path), "export failed");
}

} // namespace
