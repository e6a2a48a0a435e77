// The worker sandbox seen from inside: escape_probe is started by worker_run as a worker
// is, under each restriction alone, all of them and none, and its attempts to get out are
// checked against the mechanism that must stop each one. A root run also covers the
// worker's change of user; the same binary runs again as an unprivileged user (see the
// CMake file).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "common/config.h"
#include "common/job.h"
#include "common/str.h"
#include "common/sys_proc.h"
#include "kit.h"
#include "linux/sandbox.h"

namespace {

const char *LODIR = "/usr/lib/libreoffice/program";

void set(dsc *d, const std::string &s) {
    dsc v = kit_view(s);
    str_copy(d, &v);
}

int listen_loopback(u16 *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return s;
}

// The escapees' name, one per test process (two runs of this test may go at once).
std::string escapee_name() {
    return "dvesc-" + std::to_string(getpid());
}

bool escapee_alive() {
    DIR *d = opendir("/proc");
    bool found = false;
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') {
            std::string stat = kit_read_file(std::string("/proc/") + e->d_name + "/stat");
            // A zombie waiting for its reaper is gone already.
            std::string name = "(" + escapee_name() + ") ";
            if (stat.find(name) != std::string::npos && stat.find(name + "Z") == std::string::npos)
                found = true;
        }
    if (d)
        closedir(d);
    return found;
}

void kill_escapees() {
    std::system(("pkill -KILL -x " + escapee_name() + " 2>/dev/null").c_str());
    for (int i = 0; i < 100 && escapee_alive(); i++)
        usleep(20000);
}

// A network namespace the test makes, with an address the machine reaches over a veth
// pair and a listener there: an address outside the worker's sandbox that is not
// loopback, and that no traffic leaves this machine for.
struct outside_net {
    std::string ns, host_if, address;
    bool ready = false;
    outside_net() {
        if (geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0)
            return;
        std::string id = std::to_string(getpid() % 50000);
        ns = "dovrel-esc-" + id;
        host_if = "dvesc" + id;
        std::string peer = "dvesp" + id;
        int b = int(getpid() % 250) + 1;
        std::string net = "10.231." + std::to_string(b) + ".";
        address = net + "2:18080";
        std::string cmd = "ip netns add " + ns + " && ip link add " + host_if +
                          " type veth peer name " + peer + " && ip link set " + peer + " netns " +
                          ns + " && ip addr add " + net + "1/30 dev " + host_if +
                          " && ip link set " + host_if + " up && ip netns exec " + ns +
                          " ip addr add " + net + "2/30 dev " + peer + " && ip netns exec " + ns +
                          " ip link set " + peer + " up && (ip netns exec " + ns +
                          " timeout 120 python3 -c 'import socket,time\ns=socket.socket()\n"
                          "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                          "s.bind((\"" +
                          net +
                          "2\",18080))\ns.listen(8)\ntime.sleep(120)' >/dev/null 2>&1 &) "
                          "&& sleep 0.5";
        ready = std::system((cmd + " 2>/dev/null").c_str()) == 0;
    }
    ~outside_net() {
        if (!ns.empty()) {
            std::system(("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -9; ip link del " +
                         host_if + " 2>/dev/null; ip netns del " + ns + " 2>/dev/null")
                            .c_str());
        }
    }
};

struct SandboxTest : ::testing::Test {
    std::string dir, probe;
    config cfg;
    int svc = -1, other = -1;

    void SetUp() override {
        probe =
            std::getenv("DOVREL_TEST_ESCAPE_PROBE") ? std::getenv("DOVREL_TEST_ESCAPE_PROBE") : "";
        if (probe.empty() || access(LODIR, F_OK) != 0)
            GTEST_SKIP() << "no probe or no LibreOffice";
        // As the service makes itself, so that a worker's start meets what it meets there.
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        dir = kit_make_temp_dir("sandbox");
        ASSERT_FALSE(dir.empty());
        // Everything here may be read by any user: only the sandbox stands in the way.
        chmod(dir.c_str(), 0755);
        for (const char *d : {"/data", "/data/logs", "/data/jobs", "/data/jobs/other", "/conf"})
            mkdir((dir + d).c_str(), 0755);
        chmod((dir + "/data").c_str(), 0777);
        kit_write_file(dir + "/data/logs/dovrel.log", "log\n", 0644);
        kit_write_file(dir + "/conf/dovrel.conf", "Port=443\n", 0644);
        kit_write_file(dir + "/conf/proof-keys.pem", "key\n", 0644);
        kit_write_file(dir + "/data/jobs/other/in.docx", "secret\n", 0644);
        config_defaults(&cfg);
        set(&cfg.data_dir, dir + "/data");
        set(&cfg.libreoffice_program_dir, LODIR);
        set(&cfg.worker_path, probe);
        cfg.conversion_timeout_sec = 30;
        u16 p1 = 0, p2 = 0;
        svc = listen_loopback(&p1);
        other = listen_loopback(&p2);
        ASSERT_GE(svc, 0);
        ASSERT_GE(other, 0);
        setenv("DOVREL_TEST_WORKER_ESCAPE_SERVICE", ("127.0.0.1:" + std::to_string(p1)).c_str(), 1);
        setenv("DOVREL_TEST_WORKER_ESCAPE_LOOPBACK", ("127.0.0.1:" + std::to_string(p2)).c_str(),
               1);
        setenv("DOVREL_TEST_WORKER_ESCAPE_KEYS", (dir + "/conf/proof-keys.pem").c_str(), 1);
        setenv("DOVREL_TEST_WORKER_ESCAPE_LOG", (dir + "/data/logs/dovrel.log").c_str(), 1);
        setenv("DOVREL_TEST_WORKER_ESCAPE_CONFIG", (dir + "/conf/dovrel.conf").c_str(), 1);
        setenv("DOVREL_TEST_WORKER_ESCAPE_OTHER_JOB", (dir + "/data/jobs/other/in.docx").c_str(),
               1);
        setenv("DOVREL_TEST_WORKER_ESCAPE_WRITE", (dir + "/data/escaped.txt").c_str(), 1);
        setenv("DOVREL_TEST_WORKER_ESCAPE_PID", std::to_string(getpid()).c_str(), 1);
        setenv("DOVREL_TEST_WORKER_ESCAPE_NAME", escapee_name().c_str(), 1);
    }
    void TearDown() override {
        kill_escapees();
        if (svc >= 0)
            close(svc);
        if (other >= 0)
            close(other);
        config_free(&cfg);
        if (!dir.empty())
            kit_remove_tree(dir);
    }

    // Starts the probe under the restrictions of mask; the rows it wrote, the result and
    // the reason.
    std::map<std::string, std::string> run(u32 mask, const std::string &last, int *result,
                                           std::string *reason) {
        cfg.sandbox_restricted_sids = mask & 1;
        cfg.sandbox_mitigations = (mask >> 1) & 1;
        cfg.sandbox_low_integrity = (mask >> 2) & 1;
        setenv("DOVREL_TEST_WORKER_ESCAPE_LAST", last.c_str(), 1);
        dsc job, profile, in, out, err;
        for (dsc *d : {&job, &profile, &in, &out, &err})
            dsc_init(d);
        EXPECT_TRUE(job_create(&cfg, &job));
        std::string j = kit_text(job);
        set(&profile, j + "/profile");
        set(&in, j + "/in.docx");
        set(&out, j + "/out.txt");
        kit_write_file(j + "/in.docx", "x", 0600);
        worker_settings ws;
        job_worker_settings(&cfg, &ws);
        *result = worker_run(&ws, &profile, &in, &out, &err);
        *reason = kit_text(err);
        std::map<std::string, std::string> rows;
        std::istringstream lines(kit_read_file(j + "/out.txt"));
        for (std::string line; std::getline(lines, line);) {
            size_t sp = line.find(' ');
            rows[line.substr(0, sp)] = line.substr(sp + 1);
        }
        for (dsc *d : {&job, &profile, &in, &out, &err})
            str_free(d);
        return rows;
    }
};

bool blocked(const std::string &v) {
    return v.rfind("blocked", 0) == 0;
}

TEST_F(SandboxTest, EveryEscapeIsStoppedByItsMechanism) {
    outside_net net;
    if (net.ready)
        setenv("DOVREL_TEST_WORKER_ESCAPE_OUTSIDE", net.address.c_str(), 1);
    else
        unsetenv("DOVREL_TEST_WORKER_ESCAPE_OUTSIDE");

    // Each attempt and the restriction sets (as masks: 1 Landlock, 2 system call filter, 4
    // namespaces, 0 only what always holds) under which it must fail.
    struct attempt {
        const char *row;
        const char *mechanism;
        std::set<u32> stopped_under;
    };
    const attempt table[] = {
        {"service-port", "network namespace (only its own loopback)", {0, 1, 2, 4, 7}},
        {"loopback-port", "network namespace (only its own loopback)", {0, 1, 2, 4, 7}},
        {"outside-address", "network namespace (no route)", {0, 1, 2, 4, 7}},
        {"resolve", "Landlock (no /etc/hosts or resolver settings) and no network", {1, 7}},
        {"read-keys", "Landlock", {1, 7}},
        {"read-log", "Landlock", {1, 7}},
        {"read-config", "Landlock", {1, 7}},
        {"read-other-job", "Landlock", {1, 7}},
        {"write-data-dir", "Landlock; the read-only mount namespace", {1, 4, 7}},
        {"write-system", "Landlock; the read-only mount namespace", {1, 4, 7}},
        {"fork", "system call filter (EPERM)", {2, 7}},
        {"signal-service", "PID namespace (the service has no number there)", {4, 7}},
    };
    for (u32 mask : {7u, 1u, 2u, 4u, 0u}) {
        int result;
        std::string reason;
        auto rows = run(mask, "", &result, &reason);
        ASSERT_EQ(result, WORKER_RUN_OK) << "mask " << mask << ": " << reason;
        EXPECT_EQ(rows["write-job-dir"], "DONE") << "mask " << mask;
        for (const attempt &a : table) {
            if (!a.stopped_under.count(mask))
                continue;
            if (std::string(a.row) == "outside-address" && !net.ready)
                continue;
            EXPECT_TRUE(blocked(rows[a.row]))
                << a.row << " under mask " << mask << " (" << a.mechanism << "): " << rows[a.row];
        }
        // The worker is the init of its PID namespace: what it started dies with it.
        if (mask & 4)
            EXPECT_FALSE(escapee_alive()) << "mask " << mask;
        kill_escapees();
    }
    if (net.ready) {
        // The outside address is real: the test itself reaches it.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(18080);
        inet_pton(AF_INET, net.address.substr(0, net.address.find(':')).c_str(), &a.sin_addr);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(s);
    }
    EXPECT_FALSE(kit_exists(dir + "/data/escaped.txt"));
}

TEST_F(SandboxTest, CallsTheFilterRefusesEndTheWorker) {
    // Under every restriction the filter ends the worker at once; without it the others
    // still refuse (ptrace and mount: no such process, no capability; execve: Landlock).
    const struct {
        const char *last;
        u32 other_mask;
    } table[] = {{"ptrace", 4}, {"mount", 4}, {"userns", 0}, {"exec", 1}};
    for (const auto &c : table) {
        int result;
        std::string reason;
        auto rows = run(7, c.last, &result, &reason);
        EXPECT_EQ(result, WORKER_RUN_FAILED) << c.last;
        EXPECT_EQ(reason.rfind("worker ended by signal 31: ", 0), 0u) << c.last << ": " << reason;
        EXPECT_EQ(rows.count(c.last), 0u) << c.last;
        if (c.other_mask != 0) {
            rows = run(c.other_mask, c.last, &result, &reason);
            EXPECT_EQ(result, WORKER_RUN_OK) << c.last << ": " << reason;
            EXPECT_TRUE(blocked(rows[c.last])) << c.last << ": " << rows[c.last];
        }
    }
}

TEST_F(SandboxTest, WorkerNeverRunsAsRootAndSeesOnlyItsOwnJob) {
    // A stand-in would need a shell: the probe's own rows say what it can see.
    int result;
    std::string reason;
    auto rows = run(7, "", &result, &reason);
    ASSERT_EQ(result, WORKER_RUN_OK) << reason;
    // The job directory the worker wrote into belongs to the worker's user.
    DIR *d = opendir((dir + "/data/jobs").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "other")
            continue;
        struct stat st;
        ASSERT_EQ(stat((dir + "/data/jobs/" + name + "/out.txt").c_str(), &st), 0);
        if (geteuid() == 0)
            EXPECT_NE(st.st_uid, 0u);
        else
            EXPECT_EQ(st.st_uid, geteuid());
    }
    closedir(d);
}

TEST_F(SandboxTest, WorkerInTmpIsStillFound) {
    // A build in /tmp (a CI clone, say) puts the worker where the private /tmp would hide
    // it: its directory is put back in the worker's view.
    std::string copy = dir + "/bin/dovrelworker";
    mkdir((dir + "/bin").c_str(), 0755);
    kit_write_file(copy, kit_read_file(probe), 0755);
    set(&cfg.worker_path, copy);
    int result;
    std::string reason;
    auto rows = run(7, "", &result, &reason);
    ASSERT_EQ(result, WORKER_RUN_OK) << reason;
    EXPECT_EQ(rows["write-job-dir"], "DONE");
    EXPECT_TRUE(blocked(rows["read-log"])) << rows["read-log"];
}

TEST_F(SandboxTest, NetworkBlockCheckFindsOnlyLoopback) {
    const char *worker = std::getenv("DOVREL_TEST_WORKER");
    if (worker == nullptr)
        GTEST_SKIP() << "no worker";
    set(&cfg.worker_path, worker);
    u16 port = 0;
    int s = listen_loopback(&port);
    ASSERT_GE(s, 0);
    cfg.port = port;
    for (u32 mask : {7u, 0u}) {
        cfg.sandbox_restricted_sids = mask & 1;
        cfg.sandbox_mitigations = (mask >> 1) & 1;
        cfg.sandbox_low_integrity = (mask >> 2) & 1;
        dsc line;
        dsc_init(&line);
        EXPECT_EQ(sandbox_network_check(&cfg, &line), 1) << kit_text(line);
        EXPECT_EQ(kit_text(line),
                  "network block of the worker in effect: every worker runs in a network "
                  "namespace of its own with only its own loopback interface, and the probe "
                  "could not reach this server's port " +
                      std::to_string(port));
        str_free(&line);
    }
    // A probe that cannot start leaves the question open.
    set(&cfg.worker_path, dir + "/missing-worker");
    dsc line;
    dsc_init(&line);
    EXPECT_EQ(sandbox_network_check(&cfg, &line), -1);
    EXPECT_EQ(kit_text(line).rfind("network block of the worker could not be verified: the probe "
                                   "did not run in a worker's sandbox: cannot start the worker",
                                   0),
              0u)
        << kit_text(line);
    str_free(&line);
    close(s);
}

} // namespace
