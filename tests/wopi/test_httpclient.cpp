// The outbound client's own steps against a canned plain-HTTP peer on loopback (the
// configuration allows plain HTTP and loopback hosts here): the session check, uploads
// and their failures, bodies that are not read, the stop between pieces, the job file,
// the wanted headers; the exchange's deadline against a peer that drips its answer, the
// removal of the job file on every failure, and the reader of the answer's head lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/sys.h"
#include "common/config.h"
#include "common/str.h"
#include "linux/httpclient.h"
#include "kit.h"

namespace {

// Answers each connection with the canned reply and keeps the request it read.
class Peer {
  public:
    explicit Peer(std::string reply) : reply_(std::move(reply)) {
        fd_ = kit_listen_loopback(4, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return static_cast<int>(port_); }
    std::string request() {
        std::lock_guard<std::mutex> g(lock_);
        return request_;
    }

  private:
    void serve() {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string in;
            char b[65536];
            size_t want = std::string::npos;
            while (in.size() < want) {
                ssize_t n = recv(c, b, sizeof b, 0);
                if (n <= 0)
                    break;
                in.append(b, static_cast<size_t>(n));
                size_t end = in.find("\r\n\r\n");
                if (end != std::string::npos && want == std::string::npos) {
                    size_t cl = in.find("Content-Length: ");
                    size_t body = cl != std::string::npos && cl < end
                                      ? strtoul(in.c_str() + cl + 16, nullptr, 10)
                                      : 0;
                    want = end + 4 + body;
                }
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                request_ = in;
            }
            size_t done = 0;
            while (done < reply_.size()) {
                ssize_t n = send(c, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            close(c);
        }
    }
    std::string reply_;
    int fd_;
    u32 port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string request_;
};

// Reads the request, sends a first part at once and then the rest one byte every gap, as
// a slow host does that never stays silent long enough for the idle limits. Serves one
// connection.
class DripPeer {
  public:
    DripPeer(std::string at_once, std::string dripped, int gap_ms)
        : at_once_(std::move(at_once)), dripped_(std::move(dripped)), gap_ms_(gap_ms) {
        fd_ = kit_listen_loopback(1, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~DripPeer() {
        stop_.store(true);
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return static_cast<int>(port_); }

  private:
    void serve() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        std::string in;
        char b[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, b, sizeof b, 0);
            if (n <= 0)
                break;
            in.append(b, static_cast<size_t>(n));
        }
        bool ok = send(c, at_once_.data(), at_once_.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(at_once_.size());
        for (size_t i = 0; ok && i < dripped_.size() && !stop_.load(); i++) {
            ok = send(c, dripped_.data() + i, 1, MSG_NOSIGNAL) == 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
        }
        close(c);
    }
    std::string at_once_, dripped_;
    int gap_ms_;
    int fd_;
    u32 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

u64 elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - since)
                                .count());
}

class HttpClient : public ::testing::Test {
  protected:
    static std::string dir;
    static config cfg;

    static void SetUpTestSuite() {
        dir = kit_make_temp_dir("http");
        ASSERT_FALSE(dir.empty());
        std::string conf = dir + "/dovrel.conf";
        std::ofstream(conf) << "ExternalUrl = \"https://d.example\"\nAllowedHosts = \"x\"\n"
                               "AllowHttp = 1\nAllowLoopbackHosts = 1\nDataDir = \""
                            << dir << "\"\n";
        dsc c, err;
        dsc_cstr(&c, conf.c_str());
        dsc_init(&err);
        config_defaults(&cfg);
        ASSERT_TRUE(config_read_file(&cfg, &c, &err) && config_validate(&cfg, &err))
            << kit_text(&err);
        config_publish(&cfg);
        ASSERT_TRUE(http_client_start(&err)) << kit_text(&err);
        str_free(&err);
    }
    static void TearDownTestSuite() {
        http_client_stop();
        config_publish(nullptr);
        config_free(&cfg);
        kit_remove_tree(dir);
    }

    // One exchange against the peer; the record's out fields stay for the test to read.
    struct run {
        url u;
        HttpExchange x;
        buf body;
        run(int port, const char *path = "/a?b=c") {
            url_init(&u);
            http_exchange_init(&x);
            buf_init(&body, 0, 0);
            std::string text = "http://127.0.0.1:" + std::to_string(port) + path;
            dsc t, why;
            dsc_make(&t, text.data(), text.size());
            dsc_init(&why);
            url_parse(&u, &t, &why);
            str_free(&why);
            x.target = &u;
            x.allow_http = true;
            x.address_allowed = config_address_allowed;
            x.response_limit = 1 << 20;
            x.memory_target = &body;
        }
        ~run() {
            http_exchange_free(&x);
            buf_free(&body);
            url_free(&u);
        }
        std::string got() { return kit_text(body.content); }
    };
};

std::string HttpClient::dir;
config HttpClient::cfg;

TEST_F(HttpClient, RequestAnswerAndWantedHeaders) {
    Peer p("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nx-thing: first \r\nX-Thing: second\r\n"
           "Connection: close\r\n\r\nhello");
    run r(p.port());
    http_exchange_header(&r.x, DSC("X-One"), DSC("1"));
    http_exchange_header(&r.x, DSC("X-Two"), DSC("two words"));
    http_exchange_want(&r.x, DSC("X-THING"));
    http_exchange_want(&r.x, DSC("X-Absent"));
    ASSERT_TRUE(http_exchange(&r.x)) << kit_text(&r.x.error);
    EXPECT_EQ(r.x.status, 200u);
    EXPECT_EQ(r.x.body_length, 5u);
    EXPECT_EQ(r.got(), "hello");
    EXPECT_EQ(kit_text(&r.x.wanted_value[0]), "first");
    EXPECT_EQ(kit_text(&r.x.wanted_value[1]), "");
    std::string req = p.request();
    EXPECT_EQ(req.rfind("GET /a?b=c HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nUser-Agent: Dovrel/" DOVREL_VERSION "\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nX-One: 1\r\nX-Two: two words\r\n"), std::string::npos) << req;
}

// A header value is caller data (the bearer token comes from the user's form): a CR or LF
// in it must not end the line and add headers or a second request of its own.
TEST_F(HttpClient, HeaderValuesWithControlBytesAreRefused) {
    Peer p("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const struct {
        std::string value;
        bool sent;
    } cases[] = {
        {"Bearer t\r\nX-WOPI-Override: DELETE", false},
        {"Bearer t\r\n\r\nGET /second HTTP/1.1\r\nHost: h", false},
        {"Bearer t\nX-Injected: 1", false},
        {"Bearer t\rX", false},
        {std::string("Bearer t\0u", 10), false},
        {"Bearer t\x7f", false},
        {"Bearer t\tu", true}, // a tab is field content
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        run r(p.port());
        dsc v;
        dsc_make(&v, c.value.data(), c.value.size());
        http_exchange_header(&r.x, DSC("Authorization"), &v);
        EXPECT_EQ(http_exchange(&r.x), c.sent) << kit_text(&r.x.error);
        if (!c.sent) {
            EXPECT_EQ(kit_text(&r.x.error), "request header contains a control character");
        }
    }
    // The tab case, the last one, reached the peer with its value intact.
    std::string req = p.request();
    EXPECT_NE(req.find("\r\nAuthorization: Bearer t\tu\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("X-Injected"), std::string::npos);
}

TEST_F(HttpClient, BodiesNotReadAndLimits) {
    // A status other than 200: its (large) body is not read, the answer stands.
    Peer big("HTTP/1.1 404 Not Found\r\nContent-Length: 3000000\r\n\r\n" +
             std::string(3000000, 'x'));
    run r(big.port());
    r.x.response_limit = 10;
    ASSERT_TRUE(http_exchange(&r.x)) << kit_text(&r.x.error);
    EXPECT_EQ(r.x.status, 404u);
    EXPECT_EQ(r.x.body_length, 0u);
    EXPECT_EQ(r.got(), "");

    Peer ok("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789A");
    for (u64 limit : {11u, 10u}) {
        run q(ok.port());
        q.x.response_limit = limit;
        EXPECT_EQ(http_exchange(&q.x), limit == 11) << limit;
        if (limit == 10) {
            EXPECT_EQ(kit_text(&q.x.error), "response larger than allowed");
        }
    }
}

TEST_F(HttpClient, JobFileTargets) {
    Peer ok("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::string path = dir + "/job-empty";
    dsc file;
    dsc_cstr(&file, path.c_str());
    {
        run r(ok.port());
        r.x.memory_target = nullptr;
        r.x.file_target = &file;
        ASSERT_TRUE(http_exchange(&r.x)) << kit_text(&r.x.error);
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << "an empty 200 body still makes its file";
    }
    {
        run r(ok.port());
        r.x.memory_target = nullptr;
        r.x.file_target = &file;
        EXPECT_FALSE(http_exchange(&r.x));
        EXPECT_EQ(kit_text(&r.x.error).rfind("cannot create the job file (system error 17: ", 0),
                  0u)
            << kit_text(&r.x.error);
    }
}

// A host that keeps sending a byte now and then is never idle for the idle limits: the
// deadline ends the exchange wherever it stands, with a text that says so, and the job
// file of a download that was under way goes with it.
TEST_F(HttpClient, DeadlineEndsADrippingAnswer) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const std::string path = dir + "/job-dripped";
    dsc file;
    dsc_cstr(&file, path.c_str());
    const struct {
        const char *label;
        std::string at_once, dripped;
        const char *error;
    } cases[] = {
        {"head", "", head, "request to the remote host failed (no answer within 700 ms)"},
        {"body", head, std::string(100000, 'b'),
         "reading the response failed (not complete within 700 ms)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        DripPeer peer(c.at_once, c.dripped, 20);
        run r(peer.port());
        r.x.memory_target = nullptr;
        r.x.file_target = &file;
        r.x.deadline_ms = 700;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(http_exchange(&r.x));
        u64 took = elapsed_ms(t0);
        EXPECT_EQ(kit_text(&r.x.error), c.error);
        EXPECT_GE(took, 690u);
        EXPECT_LT(took, 5000u) << "the exchange outlived its deadline";
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the partial job file stayed";
    }
}

// A job file exists only after a download that succeeded: whatever ends one early takes
// the partial file with it.
TEST_F(HttpClient, FailedDownloadsLeaveNoJobFile) {
    const std::string path = dir + "/job-failed";
    dsc file;
    dsc_cstr(&file, path.c_str());
    const struct {
        const char *label;
        std::string reply;
        const char *error; // the start of the error text
    } cases[] = {
        // No length announced (the connection's end ends the body): found out while writing.
        {"over the limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'x'),
         "response larger than allowed"},
        // A length over the limit is refused before anything is written.
        {"announced over the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
         "response larger than allowed"},
        {"cut mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + std::string(1000, 'x'),
         "reading the response failed (curl error 18: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Peer p(c.reply);
        run r(p.port());
        r.x.memory_target = nullptr;
        r.x.file_target = &file;
        r.x.response_limit = 4096;
        EXPECT_FALSE(http_exchange(&r.x));
        EXPECT_EQ(kit_text(&r.x.error).rfind(c.error, 0), 0u) << kit_text(&r.x.error);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the partial job file stayed";
    }
    {
        // The service's stop in the middle of a body.
        DripPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", std::string(100000, 'b'),
                      10);
        run r(peer.port());
        r.x.memory_target = nullptr;
        r.x.file_target = &file;
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sys_stop_set(true);
        });
        bool ok = http_exchange(&r.x);
        stopper.join();
        sys_stop_set(false);
        EXPECT_FALSE(ok);
        EXPECT_EQ(kit_text(&r.x.error), "the service is stopping");
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the partial job file stayed";
    }
}

// The head lines as the host sends them: the reader never reads past the line, takes a
// status only as three digits, and trims the values.
TEST(HttpHeaderLine, Lines) {
    const std::string long_value = "V: " + std::string(70000, 'v') + "\r\n";
    const std::string long_name = std::string(70000, 'n') + ": v\r\n";
    const struct {
        std::string line;
        HttpLineKind kind;
        u32 status;
        std::string name, value;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", HTTP_LINE_STATUS, 200, "", ""},
        {"HTTP/1.1 404\r\n", HTTP_LINE_STATUS, 404, "", ""},
        {"HTTP/2 503 Busy\r\n", HTTP_LINE_STATUS, 503, "", ""},
        {"HTTP/1.1 4294967496 OK\r\n", HTTP_LINE_STATUS, 0, "", ""}, // would wrap to 200
        {"HTTP/1.1 2000 OK\r\n", HTTP_LINE_STATUS, 0, "", ""},
        {"HTTP/1.1 20 OK\r\n", HTTP_LINE_STATUS, 0, "", ""},
        {"HTTP/1.1 20x OK\r\n", HTTP_LINE_STATUS, 0, "", ""},
        {"HTTP/1.1\r\n", HTTP_LINE_STATUS, 0, "", ""},
        {"HTTP/", HTTP_LINE_STATUS, 0, "", ""},
        {"\r\n", HTTP_LINE_END, 0, "", ""},
        {"\n", HTTP_LINE_END, 0, "", ""},
        {"", HTTP_LINE_END, 0, "", ""},
        {"X-WOPI-Lock: abc\r\n", HTTP_LINE_FIELD, 0, "X-WOPI-Lock", "abc"},
        {"X-Thing: \t two words \t\r\n", HTTP_LINE_FIELD, 0, "X-Thing", "two words"},
        {"X-Empty:\r\n", HTTP_LINE_FIELD, 0, "X-Empty", ""},
        {"X-Colons: a:b: c\r\n", HTTP_LINE_FIELD, 0, "X-Colons", "a:b: c"},
        {": no name\r\n", HTTP_LINE_FIELD, 0, "", "no name"},
        {"no colon at all\r\n", HTTP_LINE_OTHER, 0, "", ""},
        {"x\n", HTTP_LINE_OTHER, 0, "", ""},
        {long_value, HTTP_LINE_FIELD, 0, "V", std::string(HTTP_HEADER_VALUE_MAX, 'v')},
        {long_name, HTTP_LINE_OTHER, 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        // The line alone in its own block, so a read past it is AddressSanitizer's to see.
        std::unique_ptr<char[]> bytes(new char[c.line.size() + 1]);
        memcpy(bytes.get(), c.line.data(), c.line.size());
        HttpHeaderLine l;
        http_header_line(bytes.get(), c.line.size(), &l);
        EXPECT_EQ(l.kind, c.kind);
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(kit_text(&l.name), c.name);
        EXPECT_EQ(kit_text(&l.value), c.value);
    }
}

// A field that reads like a status line inside a head is no new answer: the headers
// before it stay.
TEST_F(HttpClient, StatusLineInsideAHead) {
    Peer p("HTTP/1.1 200 OK\r\nX-Thing: kept\r\nHTTP/1.1 500: Later\r\nContent-Length: 2\r\n"
           "Connection: close\r\n\r\nok");
    run r(p.port());
    http_exchange_want(&r.x, DSC("X-Thing"));
    ASSERT_TRUE(http_exchange(&r.x)) << kit_text(&r.x.error);
    EXPECT_EQ(r.x.status, 200u);
    EXPECT_EQ(kit_text(&r.x.wanted_value[0]), "kept");
    EXPECT_EQ(r.got(), "ok");
}

TEST_F(HttpClient, UploadsAndTheirFailures) {
    Peer p("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::string path = dir + "/upload";
    std::string content(200000, 'u');
    std::ofstream(path, std::ios::binary) << content;
    dsc file, post;
    dsc_cstr(&file, path.c_str());
    dsc_cstr(&post, "POST");
    {
        run r(p.port());
        r.x.method = &post;
        r.x.upload_file = &file;
        r.x.upload_length = content.size();
        ASSERT_TRUE(http_exchange(&r.x)) << kit_text(&r.x.error);
        std::string req = p.request();
        EXPECT_EQ(req.rfind("POST /a?b=c HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), content);
        EXPECT_EQ(req.find("Expect:"), std::string::npos);
        EXPECT_EQ(req.find("Content-Type:"), std::string::npos);
    }
    {
        run r(p.port());
        r.x.method = &post;
        r.x.upload_file = &file;
        r.x.upload_length = content.size() + 10; // the file is shorter than said
        EXPECT_FALSE(http_exchange(&r.x));
        EXPECT_EQ(kit_text(&r.x.error), "cannot read the upload body");
    }
    {
        dsc missing;
        dsc_cstr(&missing, "/nonexistent/dovrel-upload");
        run r(p.port());
        r.x.method = &post;
        r.x.upload_file = &missing;
        r.x.upload_length = 1;
        EXPECT_FALSE(http_exchange(&r.x));
        EXPECT_EQ(kit_text(&r.x.error).rfind("cannot open the upload body (system error 2: ", 0),
                  0u);
    }
    {
        // A worker may put a link or a pipe where its result should be: neither is sent.
        std::string link = dir + "/upload-link", fifo = dir + "/upload-fifo";
        ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        for (const std::string &bad : {link, fifo}) {
            dsc b;
            dsc_cstr(&b, bad.c_str());
            run r(p.port());
            r.x.method = &post;
            r.x.upload_file = &b;
            r.x.upload_length = 1;
            EXPECT_FALSE(http_exchange(&r.x)) << bad;
            EXPECT_EQ(kit_text(&r.x.error).rfind("cannot open the upload body", 0), 0u)
                << kit_text(&r.x.error);
        }
    }
}

TEST_F(HttpClient, StopSessionAndScheme) {
    Peer p("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
    {
        sys_stop_set(true);
        run r(p.port());
        bool ok = http_exchange(&r.x);
        sys_stop_set(false);
        EXPECT_FALSE(ok);
        EXPECT_EQ(kit_text(&r.x.error), "the service is stopping");
        EXPECT_EQ(r.got(), "");
    }
    {
        run r(p.port());
        r.x.allow_http = false;
        EXPECT_FALSE(http_exchange(&r.x));
        EXPECT_EQ(kit_text(&r.x.error), "plain HTTP not allowed");
    }
    // The policy is the caller's, whatever the configuration allows; none refuses all.
    for (http_address_policy policy :
         {http_address_policy(nullptr), +[](int, const u8 *) { return false; }}) {
        run r(p.port());
        r.x.address_allowed = policy;
        EXPECT_FALSE(http_exchange(&r.x));
        EXPECT_EQ(kit_text(&r.x.error).rfind("host resolves to an address that is not allowed", 0),
                  0u)
            << kit_text(&r.x.error);
        dsc host = kit_view("localhost"), err;
        dsc_init(&err);
        EXPECT_FALSE(host_resolves_allowed(&host, policy, &err));
        EXPECT_TRUE(host_resolves_allowed(&host, config_address_allowed, &err)) << kit_text(&err);
        str_free(&err);
    }
    {
        http_client_stop();
        run r(p.port());
        EXPECT_FALSE(http_exchange(&r.x));
        EXPECT_EQ(kit_text(&r.x.error), "HTTP client not started");
        dsc err;
        dsc_init(&err);
        ASSERT_TRUE(http_client_start(&err));
        str_free(&err);
    }
    {
        // Nobody listens on the port any more: a failed request, with libcurl's reason.
        int port;
        {
            Peer gone("");
            port = gone.port();
        }
        run r(port);
        EXPECT_FALSE(http_exchange(&r.x));
        EXPECT_EQ(
            kit_text(&r.x.error).rfind("request to the remote host failed (curl error 7: ", 0), 0u)
            << kit_text(&r.x.error);
    }
}

} // namespace
