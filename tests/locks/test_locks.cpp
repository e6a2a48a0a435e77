// The names documents are locked under. Lock ids are checked against HMAC-SHA256 computed
// here with OpenSSL's HMAC() and EVP_EncodeBlock (and one id against Python's hmac,
// pasted), across a reload of the key file and with another key; the key file is made,
// replaced when it is not a key, and replaced rather than followed when it is a link; a
// data directory that cannot take it leaves a key for the run and the warning. The cluster
// lock file's name is checked against the hash computed here from its description, and
// the lock against a second open in this process, a child process, and a holder that
// exits without releasing.
//
// No test covers the random generator failing: sys_random has no fault hook.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/lockid.h"
#include "common/str.h"
#include "common/sys.h"
#include "linux/syslog.h"
#include "kit.h"

namespace {

const char k_warning[] =
    "lock.key could not be written: lock ids will not survive a restart of this server "
    "(documents open at a restart stay locked on their host for up to 30 minutes)";

const char *const k_addresses[] = {
    "https://127.0.0.1:9080/wopi/files/1",
    "https://127.0.0.1:9080/wopi/files/2",
    "http://127.0.0.1:9080/wopi/files/%C3%A9t%C3%A9.docx?a=1&b=2",
    "",
};

struct event {
    int level;
    std::string text;
};
std::vector<event> g_events;
void catch_event(int level, const dsc *text) {
    g_events.push_back({level, kit_text(*text)});
}

// "dvs-" + base64url without "=" of HMAC-SHA256(key, address), without Dovrel's code.
std::string expected_id(const std::string &key, const std::string &address) {
    unsigned char mac[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()),
         reinterpret_cast<const unsigned char *>(address.data()), address.size(), mac, &n);
    EXPECT_EQ(n, 32u);
    unsigned char b64[64];
    int len = EVP_EncodeBlock(b64, mac, 32);
    std::string s(reinterpret_cast<char *>(b64), size_t(len));
    for (char &c : s)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    return "dvs-" + s;
}

std::string make_id(const std::string &address) {
    dsc a = kit_view(address), out;
    dsc_init(&out);
    bool ok = lockid_make(&a, &out);
    std::string s = ok ? kit_text(out) : "(none)";
    str_free(&out);
    return s;
}

void load(const std::string &dir) {
    dsc d = kit_view(dir);
    lockid_key_load(&d);
}

u32 mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

struct Locks : ::testing::Test {
    kit_temp_dir tmp{"locks"};
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        g_events.clear();
        event_set_hook(catch_event);
    }
    void TearDown() override { event_set_hook(nullptr); }
    std::string key_file(const std::string &dir) const { return dir + "/lock.key"; }
};

TEST_F(Locks, IdsAreTheHmacOfTheAddressUnderTheKey) {
    std::string key;
    for (int i = 0; i < 32; i++)
        key.push_back(char(i));
    tmp.write("lock.key", key);
    load(tmp.path);
    ASSERT_TRUE(lockid_have_key());
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(kit_read_file(key_file(tmp.path)), key); // a key file is used as it is

    // The same id computed with Python's hmac and base64.urlsafe_b64encode.
    EXPECT_EQ(make_id(k_addresses[0]), "dvs-YgssTv7Zg_r5VWEuV6lYgd0MgKDpLi_TFfxMwnPvCzs");
    for (const char *a : k_addresses) {
        SCOPED_TRACE(a);
        std::string id = make_id(a);
        EXPECT_EQ(id, expected_id(key, a));
        ASSERT_EQ(id.size(), LOCKID_LENGTH);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_",
                                       4),
                  std::string::npos);
    }
    EXPECT_NE(make_id(k_addresses[0]), make_id(k_addresses[1]));
}

TEST_F(Locks, KeySurvivesARestartAndAnotherKeyGivesOtherIds) {
    std::string a = tmp.path + "/a", b = tmp.path + "/b";
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    load(a);
    ASSERT_TRUE(lockid_have_key());
    std::string key = kit_read_file(key_file(a));
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(mode_of(key_file(a)), u32(S_IFREG | 0600));
    EXPECT_FALSE(kit_exists(a + "/lock.key.new"));
    std::string first = make_id(k_addresses[0]);
    EXPECT_EQ(first, expected_id(key, k_addresses[0]));

    load(a); // the restart
    EXPECT_EQ(kit_read_file(key_file(a)), key);
    EXPECT_EQ(make_id(k_addresses[0]), first);

    load(b);
    std::string other = make_id(k_addresses[0]);
    EXPECT_NE(other, first);
    EXPECT_EQ(other, expected_id(kit_read_file(key_file(b)), k_addresses[0]));
    load(a);
    EXPECT_EQ(make_id(k_addresses[0]), first);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(Locks, FilesThatAreNoKeyAreReplaced) {
    std::string elsewhere = tmp.write("elsewhere", std::string(32, 'k'));
    const struct {
        const char *name;
        std::string content; // "" with link: a symbolic link to elsewhere
        bool link;
    } cases[] = {
        {"empty", "", false},
        {"31 bytes", std::string(31, 'x'), false},
        {"33 bytes", std::string(33, 'x'), false},
        {"a link to a 32-byte file", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = tmp.path + "/" + c.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        if (c.link)
            ASSERT_EQ(symlink(elsewhere.c_str(), key_file(dir).c_str()), 0);
        else
            kit_write_file(key_file(dir), c.content, 0644);
        load(dir);
        ASSERT_TRUE(lockid_have_key());
        std::string key = kit_read_file(key_file(dir));
        ASSERT_EQ(key.size(), 32u);
        EXPECT_NE(key, std::string(32, 'x'));
        EXPECT_NE(key, std::string(32, 'k'));
        EXPECT_EQ(mode_of(key_file(dir)), u32(S_IFREG | 0600)); // a new file, not the old mode
        EXPECT_EQ(make_id(k_addresses[0]), expected_id(key, k_addresses[0]));
    }
    EXPECT_EQ(kit_read_file(elsewhere), std::string(32, 'k')); // the link was not followed
    EXPECT_TRUE(g_events.empty());
}

TEST_F(Locks, ADataDirectoryThatCannotTakeTheKeyKeepsOneForTheRun) {
    std::string dir_as_key = tmp.path + "/dir";
    ASSERT_EQ(mkdir(dir_as_key.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(key_file(dir_as_key).c_str(), 0700), 0);
    const struct {
        const char *name;
        std::string dir;
    } cases[] = {
        {"missing data directory", tmp.path + "/missing"},
        {"lock.key is a directory", dir_as_key},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_events.clear();
        load(c.dir);
        ASSERT_TRUE(lockid_have_key());
        std::string run = make_id(k_addresses[0]);
        EXPECT_EQ(run.size(), LOCKID_LENGTH);
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_EQ(g_events[0].level, LOG_LEVEL_WARN);
        EXPECT_EQ(g_events[0].text, k_warning);
        EXPECT_FALSE(kit_exists(c.dir + "/lock.key.new"));
        load(c.dir); // the next start has another key
        EXPECT_NE(make_id(k_addresses[0]), run);
    }
}

// --- the cluster lock file ------------------------------------------------------------------

// The hash as described: from 0x14650FB0739D0383, h = (h xor byte) * 0x100000001B3.
u64 described_hash(const std::string &s) {
    u64 h = 0x14650FB0739D0383ull;
    for (unsigned char b : s) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    return h;
}

std::string cluster_name(const std::string &address) {
    dsc a = kit_view(address), out;
    dsc_init(&out);
    EXPECT_TRUE(lockid_cluster_name(&a, &out));
    std::string s = kit_text(out);
    str_free(&out);
    return s;
}

TEST(ClusterName, SixteenHexDigitsOfTheHashOfTheAddress) {
    const struct {
        std::string address;
        const char *name; // from Python, or null
    } cases[] = {
        {"", "14650fb0739d0383.lock"},
        {"a", "44bd8ad473cd9906.lock"},
        {"https://127.0.0.1:9080/wopi/files/1", "fe5af8f595d10edc.lock"},
        {"\xff\x80", "9a50c900c533a95c.lock"},
        {k_addresses[2], "ac67c93eba4c8455.lock"},
        {"https://127.0.0.1:9080/wopi/files/2", nullptr},
        {std::string(4000, 'z'), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address.substr(0, 60));
        dsc a = kit_view(c.address);
        u64 h = described_hash(c.address);
        EXPECT_EQ(lockid_cluster_hash(&a), h);
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
        std::string name = cluster_name(c.address);
        EXPECT_EQ(name, std::string(hex) + ".lock");
        if (c.name) {
            EXPECT_EQ(name, c.name);
        }
    }
}

struct take_result {
    bool ok;
    bool held;
    std::string err;
    cluster_lock *lock;
};

take_result take(const std::string &dir, const std::string &address) {
    dsc d = kit_view(dir), a = kit_view(address), err;
    dsc_init(&err);
    take_result r{};
    r.held = true; // must be set either way
    r.lock = reinterpret_cast<cluster_lock *>(1);
    r.ok = cluster_lock_take(&d, &a, &r.lock, &err, &r.held);
    r.err = kit_text(err);
    str_free(&err);
    return r;
}

// In a child process: 0 when a take is refused as held, 1 when it is taken, 2 otherwise.
int take_in_child(const std::string &dir, const std::string &address) {
    pid_t pid = fork();
    if (pid == 0) {
        take_result r = take(dir, address);
        _exit(r.ok                                                                  ? 1
              : r.held && r.err == "the document is being edited on another server" ? 0
                                                                                    : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ClusterLock, WithoutADirectoryAlwaysTaken) {
    take_result r = take("", k_addresses[0]);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.held);
    EXPECT_EQ(r.lock, nullptr);
    EXPECT_EQ(r.err, "");
    cluster_lock_release(nullptr);
}

TEST(ClusterLock, OneHolderAcrossOpenFilesAndProcesses) {
    kit_temp_dir tmp("locks");
    const std::string doc = k_addresses[0];
    const std::string file = tmp.path + "/" + cluster_name(doc);

    take_result first = take(tmp.path, doc);
    ASSERT_TRUE(first.ok) << first.err;
    ASSERT_NE(first.lock, nullptr);
    EXPECT_FALSE(first.held);
    EXPECT_TRUE(kit_exists(file));
    EXPECT_EQ(mode_of(file) & 0777, 0660u);

    // Another open file of this process is refused as another server would be.
    take_result second = take(tmp.path + "/", doc);
    EXPECT_FALSE(second.ok);
    EXPECT_TRUE(second.held);
    EXPECT_EQ(second.lock, nullptr);
    EXPECT_EQ(second.err, "the document is being edited on another server");
    // Another document is not held.
    take_result other = take(tmp.path, k_addresses[1]);
    ASSERT_TRUE(other.ok) << other.err;
    cluster_lock_release(other.lock);

    EXPECT_EQ(take_in_child(tmp.path, doc), 0);
    cluster_lock_release(first.lock);
    EXPECT_TRUE(kit_exists(file)); // the file stays
    EXPECT_EQ(take_in_child(tmp.path, doc), 1);

    // A holder that exits without releasing: the kernel drops the lock with its files.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        take_result r = take(tmp.path, doc);
        char c = r.ok ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    take_result during = take(tmp.path, doc);
    EXPECT_FALSE(during.ok);
    EXPECT_TRUE(during.held);
    (void)!write(go[1], "x", 1);
    int status = 0;
    waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
    take_result after = take(tmp.path, doc);
    ASSERT_TRUE(after.ok) << after.err;
    cluster_lock_release(after.lock);
}

// A program that the holder started (as the service starts its workers) gets no copy of
// the lock file: when the holder ends without releasing, the lock goes although the
// program still runs.
TEST(ClusterLock, AProgramTheHolderStartedDoesNotKeepIt) {
    kit_temp_dir tmp("locks");
    const std::string doc = k_addresses[0];
    int ready[2], input[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(input), 0);
    pid_t holder = fork();
    if (holder == 0) {
        take_result r = take(tmp.path, doc);
        int execd[2];
        if (!r.ok || pipe2(execd, O_CLOEXEC) != 0)
            _exit(1);
        if (fork() == 0) {
            dup2(input[0], 0);
            close(input[0]);
            close(input[1]);
            execl("/bin/cat", "cat", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(execd[1]);
        char c;
        if (read(execd[0], &c, 1) != 0) // end of file once cat runs
            _exit(1);
        (void)!write(ready[1], "y", 1);
        _exit(0); // without releasing
    }
    close(ready[1]);
    close(input[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    take_result after = take(tmp.path, doc);
    EXPECT_TRUE(after.ok) << after.err;
    cluster_lock_release(after.lock);
    close(input[1]); // cat ends
}

TEST(ClusterLock, ADirectoryThatIsNotThereCannotOpen) {
    kit_temp_dir tmp("locks");
    const std::string dir = tmp.path + "/missing";
    take_result r = take(dir, k_addresses[0]);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.held);
    EXPECT_EQ(r.lock, nullptr);
    EXPECT_EQ(r.err, "cannot open the cluster lock file: " + dir + "/" +
                         cluster_name(k_addresses[0]) +
                         " (system error 2: No such file or directory)");
}

} // namespace
