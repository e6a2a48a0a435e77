// Allocation failure walked through a whole request, the way SQLite's fault simulator
// walks its statements: the form POST of /dv/view (and of /dv/edit, whose page is the
// editor's) is sent again and again, and the n-th allocation from the zones fails on the
// n-th try (n = 1, 2, ...), until a try goes through without meeting the fault. Every answer on the
// way must be the right page or the 500 page, no session may stay behind from a failed try, and the
// access token must not be left in released string memory.
//
// The service side is the real front (configuration, application, listener, outbound
// client) in this process, so the simulation reaches every zone a request touches; the
// host is the real test WOPI host, a separate Python process on loopback that checks the
// requests' proofs.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include "../listener/svc_harness.h"
#include "common/session.h"
#include "common/vm.h"
#include "linux/httpclient.h"

using namespace harness;

namespace {

// The test WOPI host serving one folder, told the service's address for its proofs.
struct test_host {
    pid_t pid = -1;
    u32 port = 0;
    std::string docs;

    bool start(const std::string &dir, u32 dovrel_port) {
        docs = dir + "/docs";
        std::string port_file = dir + "/host.port";
        if (std::system(("mkdir -p '" + docs + "'").c_str()) != 0)
            return false;
        std::string svc = "http://127.0.0.1:" + std::to_string(dovrel_port);
        pid = fork();
        if (pid == 0) {
            execlp("python3", "python3", DOVREL_WOPIHOST, "--root", docs.c_str(), "--port", "0",
                   "--port-file", port_file.c_str(), "--dovrel", svc.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 300 && port == 0; i++) {
            std::ifstream f(port_file);
            if (!(f >> port))
                port = 0;
            if (port == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return port != 0;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // A JSON member's string value from a small answer of the host's controls.
    static std::string member(const std::string &json, const std::string &name) {
        size_t at = json.find("\"" + name + "\"");
        if (at == std::string::npos)
            return "";
        at = json.find(':', at);
        size_t q = json.find_first_not_of(" ", at + 1);
        if (json[q] != '"') {
            size_t end = json.find_first_of(",}", q);
            return json.substr(q, end - q);
        }
        size_t end = json.find('"', q + 1);
        return json.substr(q + 1, end - q - 1);
    }
    std::string control(const std::string &method, const std::string &name,
                        const std::string &body = "") {
        std::string req =
            method + " /_test/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\n" +
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        return ask(port, req).body;
    }
};

std::string form_escape(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += (char)c;
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct AllocWalk : ::testing::Test {
    front f;
    test_host host;
    void TearDown() override {
        vm_fault_after(0);
        host.stop();
        http_client_stop();
        f.stop();
    }
};

// Walks the form POST of action for a document named file, with these settings beside
// the hosts'; a page that came through must hold mark.
void walk(AllocWalk *t, const std::string &settings, const std::string &file,
          const std::string &action, const std::string &mark) {
    front &f = t->f;
    test_host &host = t->host;
    ASSERT_TRUE(f.start("AllowedHosts = \"127.0.0.1\"\nAllowLoopbackHosts = 1\n" + settings,
                        "http://127.0.0.1", 2));
    dsc err;
    dsc_init(&err);
    ASSERT_TRUE(http_client_start(&err)) << kit_text(err);
    ASSERT_TRUE(host.start(f.dir, f.port));
    {
        std::ofstream doc(host.docs + "/" + file);
        doc << "%PDF-1.4\n% a document the walk never converts\n";
    }
    std::string files = host.control("GET", "files");
    std::string src = test_host::member(files.substr(files.find("\"" + file + "\"")), "wopi_src");
    ASSERT_NE(src.find("/wopi/files/"), std::string::npos) << files;
    std::string tok =
        host.control("POST", "token", "{\"file\": \"" + file + "\", \"ttl_ms\": 3600000}");
    std::string token = test_host::member(tok, "access_token");
    std::string ttl = test_host::member(tok, "access_token_ttl");
    ASSERT_GT(token.size(), 16u) << tok;

    std::string body = "access_token=" + form_escape(token) + "&access_token_ttl=" + ttl;
    std::string post = "POST /dv/" + action + "?WOPISrc=" + form_escape(src) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

    u32 pages = 0, failures = 0, sessions = session_count();
    bool through = false;
    for (u64 n = 1; n <= 5000 && !through; n++) {
        vm_fault_after(n);
        int fd = connect_to(f.port);
        ASSERT_GE(fd, 0);
        std::string carry;
        bool sent = send_all(fd, post);
        response r = sent ? read_response(fd, carry, false, 20000) : response{};
        close(fd);
        u64 hits = vm_fault_hits();
        vm_fault_after(0);
        through = hits == 0;
        if (std::getenv("WALK_TRACE")) {
            size_t h1 = r.body.find("<h1>");
            std::printf("n=%llu hits=%llu status=%d %s sessions=%u\n", (unsigned long long)n,
                        (unsigned long long)hits, r.status,
                        h1 == std::string::npos ? "" : r.body.substr(h1, 60).c_str(),
                        session_count());
        }
        if (r.status == 200) {
            EXPECT_NE(r.body.find(mark), std::string::npos) << "n=" << n << ": " << r.body;
            pages++;
            sessions++;
        } else {
            // The router's own page for a failure it could not answer otherwise, or the
            // listener's status-only refusals when the fault met it before the router.
            EXPECT_TRUE(r.status == 500 || r.status == 503) << "n=" << n << " status " << r.status;
            if (r.status == 500) {
                EXPECT_NE(r.body.find("Internal error"), std::string::npos) << r.body;
            }
            failures++;
        }
        EXPECT_FALSE(through && r.status != 200) << "n=" << n << ": no fault, yet " << r.status;
        // A failed try leaves no session; a page made despite a fault keeps exactly one.
        EXPECT_EQ(session_count(), sessions) << "n=" << n << " status " << r.status;
    }
    EXPECT_TRUE(through) << "the walk did not reach a try without a fault";
    EXPECT_GT(failures, 10u) << "the walk met too few allocations to mean anything";
    std::printf("walk: %u tries, %u answered with the page, %u refused\n", pages + failures, pages,
                failures);

    // Freed blocks of the string zone are handed out again by size: take the sizes a copy
    // of the token (alone, in a form, a query or a header) can have and search them.
    std::vector<u64> sizes;
    for (u64 size = token.size(); size < token.size() + 160; size++)
        sizes.push_back(size);
    EXPECT_EQ(kit_released_strings_hold(token.substr(4, 24), sizes.data(), (u32)sizes.size()), 0u)
        << "a released block of that many bytes holds the token";
    str_free(&err);
}

TEST_F(AllocWalk, TheViewFormSurvivesEveryFailedAllocation) {
    walk(this, "", "walk.pdf", "view", "<iframe");
}

// The editor's page: its templates, texts and policy are built in the same zones.
TEST_F(AllocWalk, TheEditFormSurvivesEveryFailedAllocation) {
    walk(this, "EnableEditing = 1\n", "walk.docx", "edit", "<body class=\"frame edit\"");
}

} // namespace
