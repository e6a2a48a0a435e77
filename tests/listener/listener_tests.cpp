// The listener against real loopback sockets: framing (pipelining, chunked bodies, HEAD,
// absolute-form targets), limits (431, the body flag), the handing over of answers
// (large bodies, files, release callbacks), the served prefixes, TLS with SNI, the
// timeouts (scaled down through DOVREL_TEST_TIMEOUT_SCALE) and the stop.
#include <fcntl.h>
#include <sys/resource.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "linux/httpclient.h"
#include "svc_harness.h"

using namespace harness;

namespace {

std::atomic<int> releases{0};
void count_release(void *) {
    releases++;
}

std::string file_path; // the file the "/dv/test/file" answer sends

// The echo handler: what the router was given, plus a few answer shapes.
void echo(RequestContext *rc) {
    std::string path = kit_text(rc->path), q = kit_text(rc->query);
    if (path == "/dv/test/sleep")
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(q.c_str())));
    rc->status = 200;
    app_set_content_type(rc, DSC("text/plain"));
    if (path == "/dv/test/big") {
        std::string chunk(1024, 'b');
        dsc d;
        dsc_make(&d, chunk.data(), chunk.size());
        for (int i = 0; i < 3 * 1024; i++)
            buf_add(&rc->body_buf, &d);
        if (q == "release") {
            rc->release = count_release;
        }
        return;
    }
    if (path == "/dv/test/file") {
        dsc p;
        dsc_make(&p, file_path.data(), file_path.size());
        str_copy(&rc->body_file, &p);
        rc->release = count_release;
        return;
    }
    std::string out = "method=" + std::to_string(rc->method) + " path=" + path + " query=" + q +
                      " body=" + std::to_string(rc->body.length) +
                      " large=" + std::to_string(rc->body_too_large) +
                      " peer=" + kit_text(rc->peer);
    dsc v;
    if (rc->header_get(rc, DSC("x-one"), &v))
        out += " x-one=" + kit_text(v);
    for (u32 n = 0; rc->header_value_get(rc, DSC("X-Many"), n, &v); n++)
        out += " many" + std::to_string(n) + "=" + kit_text(v);
    out += "\n" + kit_text(rc->body);
    buf_add_bytes(&rc->body_buf, out.data(), out.size());
}

struct ListenerTest : ::testing::Test {
    front f;
    void SetUp() override {
        ASSERT_TRUE(app_set_test_handler("/dv/test/", echo)) << "needs DOVREL_TEST_HOOKS";
    }
    void TearDown() override { f.stop(); }
};

TEST_F(ListenerTest, PipelinedRequestsAreAnsweredInOrderWithHeadFramedByLength) {
    ASSERT_TRUE(f.start());
    int fd = connect_to(f.port);
    std::string all =
        get("/dv/test/a?x=1") + get("/hosting/health") +
        get("/dv/static/" DOVREL_VERSION "/viewer.css", "", "HEAD") +
        "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello" +
        get("/dv/test/c");
    ASSERT_TRUE(send_all(fd, all));
    std::string carry;
    response a = read_response(fd, carry);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("path=/dv/test/a query=x=1"), std::string::npos) << a.body;
    response h = read_response(fd, carry);
    EXPECT_EQ(h.body, "OK\n");
    response css = read_response(fd, carry, true);
    EXPECT_EQ(css.status, 200);
    dsc name = *DSC("viewer.css");
    const app_asset *asset = app_asset_find(&name);
    if (asset) {
        EXPECT_EQ(css.header("content-length"), std::to_string(asset->size));
    }
    response b = read_response(fd, carry);
    EXPECT_NE(b.body.find("method=3 path=/dv/test/b"), std::string::npos) << b.body;
    EXPECT_NE(b.body.find("\nhello"), std::string::npos);
    response c = read_response(fd, carry); // a HEAD body sent by mistake would show here
    EXPECT_EQ(c.status, 200);
    EXPECT_NE(c.body.find("path=/dv/test/c"), std::string::npos) << c.body;
    close(fd);
}

// Bytes that come in pieces, after a pause: while the connection's request is with a
// thread, between the pieces of a head or a body, and on an idle keep-alive connection.
// A read path that took a short read for the end of the input, or lost what arrived
// while the connection was away, would leave one of these unanswered.
TEST_F(ListenerTest, BytesArrivingLaterAreReadWheneverTheyCome) {
    ASSERT_TRUE(f.start());
    const std::string post =
        "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\n";
    struct piece {
        std::string bytes;
        int pause_ms; // before the piece is sent
    };
    struct flow {
        const char *name;
        std::vector<piece> pieces;
        std::vector<std::string> answers; // a part of each body, in order
    };
    const std::vector<flow> flows = {
        {"next request while the first is with a thread",
         {{get("/dv/test/sleep?200"), 0}, {get("/dv/test/second"), 50}},
         {"path=/dv/test/sleep", "path=/dv/test/second"}},
        {"half of the next head while the first is with a thread",
         {{get("/dv/test/sleep?200") + "GET /dv/test/th", 0},
          {"ird HTTP/1.1\r\nHost: x\r\n\r\n", 400}},
         {"path=/dv/test/sleep", "path=/dv/test/third"}},
        {"a head in three pieces",
         {{"GET /dv/te", 0}, {"st/split HTTP/1.1\r\nHo", 50}, {"st: localhost\r\n\r\n", 50}},
         {"path=/dv/test/split"}},
        {"a body in pieces", {{post + "hel", 0}, {"lo wo", 50}, {"rld", 50}}, {"\nhello world"}},
        {"an idle keep-alive connection",
         {{get("/dv/test/one"), 0}, {get("/dv/test/two"), 300}},
         {"path=/dv/test/one", "path=/dv/test/two"}},
    };
    for (const flow &fl : flows) {
        int fd = connect_to(f.port);
        ASSERT_GE(fd, 0);
        std::thread sender([&] {
            for (const piece &p : fl.pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
                send_all(fd, p.bytes);
            }
        });
        std::string carry;
        for (const std::string &want : fl.answers) {
            response r = read_response(fd, carry, false, 5000);
            EXPECT_EQ(r.status, 200) << fl.name;
            EXPECT_NE(r.body.find(want), std::string::npos) << fl.name << ": " << r.body;
        }
        sender.join();
        close(fd);
    }
}

TEST_F(ListenerTest, HeadersOverTheLimitGet431AndTheServerGoesOn) {
    ASSERT_TRUE(f.start("", "http://localhost", 1));
    std::string big(300 * 1024, 'a');
    response r = ask(f.port, get("/dv/test/x", "X-Big: " + big + "\r\n"));
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.reason, "Request Header Fields Too Large");
    // Within the limit, the buffer grows for the request.
    std::string fits;
    for (int i = 0; i < 200; i++)
        fits += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    response ok = ask(f.port, get("/dv/test/x", fits + "X-One: aaaa\r\n"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("x-one=aaaa"), std::string::npos);
    // At the limit: a head of exactly 256 KiB (the empty line included) is served, one
    // byte more is not.
    for (u32 extra : {0u, 1u}) {
        std::string head = get("/dv/test/x", "X-One: b\r\nX-Pad: \r\n");
        std::string pad(HTTPREQ_HEAD_MAX + extra - head.size(), 'p');
        head.insert(head.find("X-Pad: ") + 7, pad);
        ASSERT_EQ(head.size(), HTTPREQ_HEAD_MAX + extra);
        response edge = ask(f.port, head);
        EXPECT_EQ(edge.status, extra ? 431 : 200) << head.size();
    }
    EXPECT_EQ(ask(f.port, get("/hosting/health")).status, 200);
}

TEST_F(ListenerTest, BodyLimitAndChunkedBodies) {
    ASSERT_TRUE(f.start());
    struct {
        std::string name, request, expect;
        bool in_step; // the connection goes on with the next request
    } cases[] = {
        {"exactly the limit",
         "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65536\r\n\r\n" +
             std::string(65536, 'x'),
         "body=65536 large=0", true},
        // Over the limit by length: the router hears of it before a byte of the body is
        // read, and the connection ends after the answer.
        {"one byte over",
         "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65537\r\n\r\n" +
             std::string(65537, 'x'),
         "body=0 large=1", false},
        {"far over, never sent",
         "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
         "999999999999999999\r\n\r\n",
         "body=0 large=1", false},
        {"chunked with extension and trailer",
         "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         "body=11 large=0 peer=127.0.0.1\nhello world", true},
        {"chunked over the limit",
         "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
         "chunked\r\n\r\n10000\r\n" +
             std::string(65536, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n",
         "body=0 large=1", true},
    };
    for (auto &c : cases) {
        int fd = connect_to(f.port);
        ASSERT_TRUE(send_all(fd, c.request + get("/dv/test/after")));
        std::string carry;
        response r = read_response(fd, carry);
        EXPECT_NE(r.body.find(c.expect), std::string::npos)
            << c.name << ": " << r.body.substr(0, 200);
        if (c.in_step) {
            // The connection is still in step: the next request follows the body.
            response next = read_response(fd, carry);
            EXPECT_NE(next.body.find("path=/dv/test/after"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(r.header("connection"), "close") << c.name;
            EXPECT_TRUE(closed_within(fd, 3000)) << c.name;
        }
        close(fd);
    }
}

TEST_F(ListenerTest, MalformedRequestsGet400AndTheConnectionEnds) {
    ASSERT_TRUE(f.start());
    const std::string bad[] = {
        "GET /dv/test/x\r\n\r\n",                                // no version
        "GET /dv/test/x HTTP/1.1\r\n\r\n",                       // no Host
        "GET /dv/test/x HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", // folded line
        "POST /dv/test/x HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "POST /dv/test/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
        "3\r\n\r\n",
        "POST /dv/test/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST /dv/test/x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        // A query longer than the router's descriptors would reach it cut, its end lost.
        get("/dv/test/x?" + std::string(70000, 'q') + "&end=1"),
    };
    for (const std::string &req : bad) {
        int fd = connect_to(f.port);
        ASSERT_TRUE(send_all(fd, req));
        std::string carry;
        response r = read_response(fd, carry);
        EXPECT_EQ(r.status, 400) << req.substr(0, 100);
        EXPECT_TRUE(closed_within(fd, 2000)) << req.substr(0, 100);
        close(fd);
    }
}

TEST_F(ListenerTest, TargetsReachTheRouterAsPathAndQuery) {
    ASSERT_TRUE(f.start());
    std::string port = std::to_string(f.port);
    struct {
        std::string target, expect;
    } cases[] = {
        {"http://localhost:" + port + "/dv/test/p?a=b?c", "path=/dv/test/p query=a=b?c"},
        {"/dv/test/%41?", "path=/dv/test/%41 query= "},
    };
    for (auto &c : cases) {
        response r = ask(f.port, "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.target << " -> " << r.body;
    }
    // An absolute form without a path reaches the router as "/" (its start page row).
    app_set_test_handler("/", echo);
    response root =
        ask(f.port, "GET http://localhost:" + port + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(root.body.find("path=/ query="), std::string::npos) << root.body;
}

TEST_F(ListenerTest, RepeatedHeadersAreCountedInOrder) {
    ASSERT_TRUE(f.start());
    response r = ask(f.port, get("/dv/test/h", "X-Many: 1\r\nx-many:  2 \r\nX-MANY: 3\r\n"));
    EXPECT_NE(r.body.find("many0=1 many1=2 many2=3"), std::string::npos) << r.body;
}

TEST_F(ListenerTest, OnlyTheServedPrefixesAndRootHostsReachTheRouter) {
    ASSERT_TRUE(f.start());
    // Another host: the prefixes are served, anything else gets the listener's bare 404.
    response other = ask(f.port, "GET /elsewhere HTTP/1.1\r\nHost: other.example\r\n\r\n");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, "");
    EXPECT_FALSE(other.has("x-content-type-options"));
    response prefixed = ask(f.port, "GET /HOSTING/health HTTP/1.1\r\nHost: other.example\r\n\r\n");
    EXPECT_EQ(prefixed.status, 404); // reached the router: its page, with its headers
    EXPECT_TRUE(prefixed.has("x-content-type-options"));
    response mine =
        ask(f.port,
            "GET /elsewhere HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(f.port) + "\r\n\r\n");
    EXPECT_EQ(mine.status, 404);
    EXPECT_NE(mine.body.find("<h1>Not found</h1>"), std::string::npos);
}

TEST_F(ListenerTest, LargeAndFileAnswersArriveWholeAndReleaseOnce) {
    std::string dir = kit_make_temp_dir("test");
    file_path = dir + "/payload.bin";
    std::string payload;
    for (int i = 0; i < 700000; i++)
        payload += (char)('a' + i % 26);
    {
        std::ofstream o(file_path, std::ios::binary);
        o << payload;
    }
    ASSERT_TRUE(f.start());
    int fd = connect_to(f.port);
    ASSERT_TRUE(send_all(fd, get("/dv/test/big") + get("/dv/test/big?release") +
                                 get("/dv/test/file") + get("/dv/test/file", "", "HEAD")));
    std::string carry;
    response big = read_response(fd, carry);
    EXPECT_EQ(big.body.size(), 3u << 20);
    response big2 = read_response(fd, carry);
    EXPECT_EQ(big2.body.size(), 3u << 20);
    response file = read_response(fd, carry);
    EXPECT_EQ(file.body, payload);
    response head = read_response(fd, carry, true);
    EXPECT_EQ(head.header("content-length"), std::to_string(payload.size()));
    close(fd);
    f.stop();
    EXPECT_EQ(releases.load(), 3);
    unlink(file_path.c_str());
    rmdir(dir.c_str());
}

TEST_F(ListenerTest, AFileAnswerToAClientThatDoesNotReadHoldsNoThread) {
    releases = 0;
    ASSERT_TRUE(f.start("", "http://localhost", 1));
    file_path = f.dir + "/large.bin";
    {
        std::ofstream o(file_path, std::ios::binary);
        o << std::string(32u << 20, 'f'); // far more than the sockets hold
    }
    int stalled = connect_to(f.port);
    ASSERT_TRUE(send_all(stalled, get("/dv/test/file")));
    for (int i = 0; i < 100 && releases.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(releases.load(), 1); // the file is open: the handler's reference is given back
    // The only request thread is free while the file goes out at the client's pace.
    int other = connect_to(f.port);
    std::string carry;
    ASSERT_TRUE(send_all(other, get("/hosting/health")));
    EXPECT_EQ(read_response(other, carry, false, 3000).status, 200);
    close(other);
    // The stalled answer still arrives whole when its client reads.
    response r = read_response(stalled, carry = "", false, 10000);
    EXPECT_EQ(r.body.size(), 32u << 20);
    close(stalled);
    EXPECT_EQ(releases.load(), 1);
}

TEST_F(ListenerTest, MissingBodyFileBecomes500) {
    // Missing, a link (even to a good file) or a pipe in place of the answer's file.
    std::string dir = kit_make_temp_dir("test");
    std::string good = dir + "/good.bin", link = dir + "/link.bin", fifo = dir + "/fifo.bin";
    kit_write_file(good, "payload");
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(f.start());
    for (const std::string &bad : {std::string("/nonexistent/dovrel/file"), link, fifo}) {
        file_path = bad;
        response r = ask(f.port, get("/dv/test/file"));
        EXPECT_EQ(r.status, 500) << bad;
        EXPECT_EQ(r.reason, "Internal Server Error");
        EXPECT_EQ(r.body, "");
    }
    kit_remove_tree(dir);
}

TEST_F(ListenerTest, SlowHeadersAreDroppedWithoutHoldingOthers) {
    setenv("DOVREL_TEST_TIMEOUT_SCALE", "0.01", 1); // 30 s header wait -> 300 ms
    ASSERT_TRUE(f.start("", "http://localhost", 1));
    int slow = connect_to(f.port);
    std::string req = get("/dv/test/slow");
    bool dropped = false;
    for (size_t i = 0; i < req.size() && !dropped; i++) {
        if (!send_all(slow, req.substr(i, 1)))
            dropped = true;
        // Others are served while the slow client trickles.
        if (i == 3) {
            EXPECT_EQ(ask(f.port, get("/hosting/health")).status, 200);
        }
        pollfd p{slow, POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            dropped = closed_within(slow, 10);
    }
    EXPECT_TRUE(dropped || closed_within(slow, 2000));
    close(slow);
    // A keep-alive connection left idle is closed too (120 s -> 1.2 s).
    int idle = connect_to(f.port);
    std::string carry;
    send_all(idle, get("/hosting/health"));
    EXPECT_EQ(read_response(idle, carry).status, 200);
    EXPECT_TRUE(closed_within(idle, 5000));
    close(idle);
}

TEST_F(ListenerTest, RequestsWaitingTooLongInTheQueueGet503) {
    setenv("DOVREL_TEST_TIMEOUT_SCALE", "0.01", 1); // 60 s in the queue -> 600 ms
    ASSERT_TRUE(f.start("", "http://localhost", 1));
    int busy = connect_to(f.port);
    send_all(busy, get("/dv/test/sleep?1500"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    response late = ask(f.port, get("/dv/test/late"));
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.reason, "Service Unavailable");
    std::string carry;
    EXPECT_EQ(read_response(busy, carry).status, 200);
    close(busy);
}

TEST_F(ListenerTest, StopLetsTheRunningRequestFinishAndRefusesNewOnes) {
    ASSERT_TRUE(f.start());
    int fd = connect_to(f.port);
    send_all(fd, get("/dv/test/sleep?400"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread stopper([&] { f.stop(); });
    std::string carry;
    response r = read_response(fd, carry);
    stopper.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"), "close");
    close(fd);
    EXPECT_EQ(connect_to(f.port), -1);
}

TEST_F(ListenerTest, PortInUseFailsTheStartWithItsMessage) {
    u32 port = kit_free_port();
    int blocker = socket(AF_INET6, SOCK_STREAM, 0);
    int zero = 0;
    setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((u16)port);
    ASSERT_EQ(bind(blocker, (sockaddr *)&a, sizeof a), 0);
    listen(blocker, 1);
    config c;
    config_defaults(&c);
    c.port = port;
    c.threads = 1;
    dsc err;
    dsc_init(&err);
    EXPECT_FALSE(listener_start(&c, &app_calls, &err));
    EXPECT_TRUE(listener_port_in_use());
    EXPECT_NE(kit_text(err).find("cannot listen on port " + std::to_string(port)),
              std::string::npos)
        << kit_text(err);
    close(blocker);
    config_free(&c);
}

TEST_F(ListenerTest, RunningOutOfDescriptorsIsLoggedOnceAndOutlived) {
    ASSERT_TRUE(f.start());
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    int probe = dup(0); // the lowest free descriptor: everything below is in use
    close(probe);
    rlimit tight = old;
    tight.rlim_cur = (rlim_t)probe + 4;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The client side takes descriptors too: with the limit shared, the listener runs
    // out while clients still connect (the kernel completes the handshakes).
    std::vector<int> held;
    for (int i = 0; i < 3; i++)
        held.push_back(connect_to(f.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : held)
        if (fd >= 0)
            close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ask(f.port, get("/hosting/health")).status, 200);
    std::string log = f.log_text();
    size_t first = log.find("accepting a connection failed, the listener goes on (system error");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("accepting a connection failed", first + 1), std::string::npos) << log;
}

// --- TLS ---------------------------------------------------------------------------------

bool make_cert(const std::string &dir, const std::string &thumb, const std::string &cn) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + cn +
                      " -keyout '" + dir + "/certs/" + thumb + ".key' -out '" + dir + "/certs/" +
                      thumb + ".pem' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string tls_exchange(u32 port, const char *sni, const std::string &request, std::string *cn) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    int fd = connect_to(port);
    SSL_set_fd(ssl, fd);
    if (sni)
        SSL_set_tlsext_host_name(ssl, sni);
    std::string out;
    if (SSL_connect(ssl) == 1) {
        X509 *peer = SSL_get1_peer_certificate(ssl);
        char name[256] = "";
        if (peer)
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name,
                                      sizeof name);
        X509_free(peer);
        *cn = name;
        SSL_write(ssl, request.data(), (int)request.size());
        char b[16384];
        int n;
        while ((n = SSL_read(ssl, b, sizeof b)) > 0) {
            out.append(b, (size_t)n);
            if (out.find("\r\n\r\n") != std::string::npos && out.find("OK\n") != std::string::npos)
                break;
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return out;
}

TEST_F(ListenerTest, TlsPicksTheBoundCertificateByServerNameAndSendsFilesByLength) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no openssl command";
    // The front's folder is made by start(); the certificates must exist before, so the
    // test makes its own folder first and points the harness at it through extra lines.
    std::string dir = kit_make_temp_dir("test");
    ASSERT_EQ(mkdir((dir + "/certs").c_str(), 0700), 0);
    ASSERT_TRUE(make_cert(dir, "aa11", "localhost"));
    ASSERT_TRUE(make_cert(dir, "bb22", "other.test"));
    u32 port = kit_free_port();
    {
        std::ofstream b(dir + "/bindings.conf");
        b << "# host port thumbprint owner\n"
          << "localhost " << port << " aa11 dovrel\n"
          << "other.test " << port << " bb22 dovrel\n"
          << "third.test " << port << " ../escape dovrel\n";
    }
    {
        std::ofstream c(dir + "/dovrel.conf");
        c << "ExternalUrl = \"https://localhost:" << port
          << "\"\nAllowedHosts = \"wopi.example.org\"\nPort = " << port
          << "\nThreads = 2\nDataDir = \"" << dir << "/data\"\n";
    }
    config_defaults(&f.cfg);
    dsc err, path;
    dsc_init(&err);
    std::string p = dir + "/dovrel.conf";
    dsc_make(&path, p.data(), p.size());
    ASSERT_TRUE(config_read_file(&f.cfg, &path, &err) && config_validate(&f.cfg, &err))
        << kit_text(err);
    config_publish(&f.cfg);
    ASSERT_TRUE(listener_start(&f.cfg, &app_calls, &err)) << kit_text(err);
    std::string cn;
    std::string r = tls_exchange(port, "other.test", get("/hosting/health"), &cn);
    EXPECT_EQ(cn, "other.test");
    EXPECT_NE(r.find("HTTP/1.1 200 OK"), std::string::npos) << r;
    EXPECT_NE(r.find("Strict-Transport-Security: max-age=31536000"), std::string::npos);
    r = tls_exchange(port, "LOCALHOST", get("/hosting/health"), &cn);
    EXPECT_EQ(cn, "localhost");
    r = tls_exchange(port, nullptr, get("/hosting/health"), &cn);
    EXPECT_EQ(cn, "localhost"); // no name: the binding of ExternalUrl's host
    // A file sent through TLS ends at the length its head announced even when the file
    // grows meanwhile: a longer tail would be read as the start of the next answer.
    file_path = dir + "/grows.bin";
    const size_t length = (16u << 20) + 100; // more than the sockets hold, not whole chunks
    {
        std::ofstream o(file_path, std::ios::binary);
        o << std::string(length, 'g');
    }
    {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL *ssl = SSL_new(ctx);
        int fd = connect_to(port);
        SSL_set_fd(ssl, fd);
        ASSERT_EQ(SSL_connect(ssl), 1);
        std::string req = get("/dv/test/file");
        SSL_write(ssl, req.data(), (int)req.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the sockets fill up
        {
            std::ofstream o(file_path, std::ios::binary | std::ios::app);
            o << std::string(1000, 'X');
        }
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char b[65536];
        int n;
        while ((n = SSL_read(ssl, b, sizeof b)) > 0)
            got.append(b, (size_t)n);
        size_t head = got.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_NE(got.find("Content-Length: " + std::to_string(length) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(got.size() - head - 4, length);
        EXPECT_EQ(got.find('X', head), std::string::npos);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    }
    // Plain HTTP on the TLS port gets nowhere.
    response plain = ask(port, get("/hosting/health"));
    EXPECT_FALSE(plain.ok);
    listener_stop(nullptr, 5000);
    config_publish(nullptr);
    config_free(&f.cfg);
    kit_remove_tree(dir);
}

TEST_F(ListenerTest, HttpsWithoutABindingRefusesTheStart) {
    std::string dir = kit_make_temp_dir("test");
    config c;
    config_defaults(&c);
    dsc d;
    dsc_make(&d, dir.data(), dir.size());
    str_copy(&c.config_dir, &d);
    c.external.https = true;
    c.port = kit_free_port();
    c.threads = 1;
    dsc err;
    dsc_init(&err);
    EXPECT_FALSE(listener_start(&c, &app_calls, &err));
    EXPECT_NE(kit_text(err).find("bindings"), std::string::npos) << kit_text(err);
    EXPECT_FALSE(listener_port_in_use());
    config_free(&c);
    rmdir(dir.c_str());
}

// --- limits against hostile clients -----------------------------------------------------

// True when the peer ends the connection (or refuses more bytes) while piece is sent every
// every_ms for at most limit_ms; *answered when an answer came instead.
bool cut_while_sending(int fd, const std::string &piece, int every_ms, int limit_ms,
                       bool *answered) {
    *answered = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (!send_all(fd, piece))
            return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, every_ms) > 0) {
            char b[256];
            ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0)
                *answered = true;
            if (n <= 0)
                return n == 0 || errno != EAGAIN;
        }
    }
    return false;
}

TEST_F(ListenerTest, TrickledAndEndlessBodiesAreCutWhileOthersAreServed) {
    // Scaled by 0.01: a body must come at 409,600 bytes a second after 50 ms, and whole
    // within 600 ms; before, every byte restarted a 600 ms pause limit, for ever.
    setenv("DOVREL_TEST_TIMEOUT_SCALE", "0.01", 1);
    ASSERT_TRUE(f.start("", "http://localhost", 1));
    const std::string post = "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\n";
    struct {
        const char *name;
        std::string head, piece;
        int every_ms;
    } cases[] = {
        {"a byte at a time", post + "Content-Length: 60000\r\n\r\n", "x", 20},
        {"chunked, a byte at a time", post + "Transfer-Encoding: chunked\r\n\r\n", "1\r\nc\r\n",
         20},
        {"chunked, fast and endless", post + "Transfer-Encoding: chunked\r\n\r\n",
         "4000\r\n" + std::string(0x4000, 'c') + "\r\n", 2},
    };
    for (auto &c : cases) {
        int fd = connect_to(f.port);
        ASSERT_TRUE(send_all(fd, c.head));
        auto t0 = std::chrono::steady_clock::now();
        bool answered;
        EXPECT_TRUE(cut_while_sending(fd, c.piece, c.every_ms, 5000, &answered)) << c.name;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        EXPECT_LT(ms, 3000) << c.name;
        EXPECT_FALSE(answered) << c.name; // the router never saw the request
        close(fd);
        EXPECT_EQ(ask(f.port, get("/hosting/health")).status, 200) << c.name;
    }
    // A length no address takes is answered at once by the router, in the user's language,
    // and the linger after the answer ends although the body never does.
    int fd = connect_to(f.port);
    ASSERT_TRUE(send_all(fd, "POST /dv/view HTTP/1.1\r\nHost: localhost\r\nAccept-Language: de\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 999999999999999999\r\n\r\naccess_token="));
    std::string carry;
    response r = read_response(fd, carry, false, 3000);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_NE(r.body.find("lang=\"de"), std::string::npos) << r.body.substr(0, 300);
    bool answered;
    EXPECT_TRUE(cut_while_sending(fd, std::string(4096, 'a'), 1, 5000, &answered));
    close(fd);
}

TEST_F(ListenerTest, ConnectionsOverTheCapGet503AndALogLine) {
    // A descriptor limit just above the reserve leaves room for a few dozen connections
    // (the test's own ends of them count against the same limit).
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = 256 + 40;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    bool started = f.start();
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(started);
    std::vector<int> held;
    response refused;
    int refused_fd = -1;
    for (int i = 0; i < 100 && refused_fd < 0; i++) {
        int fd = connect_to(f.port);
        ASSERT_GE(fd, 0);
        std::string carry;
        ASSERT_TRUE(send_all(fd, get("/hosting/health")));
        response r = read_response(fd, carry, false, 3000);
        ASSERT_TRUE(r.ok) << i;
        if (r.status == 503) {
            refused = r;
            refused_fd = fd;
        } else {
            EXPECT_EQ(r.status, 200);
            held.push_back(fd); // kept open: each holds its place
        }
    }
    ASSERT_GE(refused_fd, 0) << "no cap below the descriptor limit";
    EXPECT_GE(held.size(), 16u);
    EXPECT_LE(held.size(), 40u);
    EXPECT_EQ(refused.reason, "Service Unavailable");
    EXPECT_EQ(refused.header("content-length"), "0");
    EXPECT_EQ(refused.header("connection"), "close");
    EXPECT_TRUE(closed_within(refused_fd, 3000));
    close(refused_fd);
    for (int i = 0; i < 20; i++) { // more of the same: no more log lines
        int fd = connect_to(f.port);
        std::string carry;
        send_all(fd, get("/hosting/health"));
        EXPECT_EQ(read_response(fd, carry, false, 3000).status, 503);
        close(fd);
    }
    // Once a held connection ends there is room again.
    close(held.back());
    held.pop_back();
    response again;
    for (int i = 0; i < 50 && again.status != 200; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        again = ask(f.port, get("/hosting/health"));
    }
    EXPECT_EQ(again.status, 200);
    for (int fd : held)
        close(fd);
    std::string log = f.log_text();
    size_t line = log.find("new connections refused with 503");
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("new connections refused with 503", line + 1), std::string::npos)
        << log; // rate-limited
}

// The configuration's checks of ListenAddress, with what a good value becomes.
TEST(ListenAddress, LiteralsAreTakenAndAnythingElseIsRefusedWithItsText) {
    std::string dir = kit_make_temp_dir("test");
    auto check = [&](const std::string &value, config *c) {
        {
            std::ofstream o(dir + "/dovrel.conf");
            o << "ExternalUrl = \"http://localhost:1\"\nAllowedHosts = \"a.example\"\nAllowHttp = "
                 "1\n"
              << "DataDir = \"" << dir << "\"\nListenAddress = \"" << value << "\"\n";
        }
        config_defaults(c);
        dsc err, path;
        dsc_init(&err);
        std::string p = dir + "/dovrel.conf";
        dsc_make(&path, p.data(), p.size());
        bool ok = config_read_file(c, &path, &err) && config_validate(c, &err);
        std::string text = ok ? "" : kit_text(err);
        str_free(&err);
        return text;
    };
    struct {
        const char *value;
        int kind;
        const char *hex; // the bytes
    } good[] = {
        {"", 0, "00000000000000000000000000000000"},
        {"127.0.0.1", URL_HOST_IPV4, "7f000001"},
        {"0.0.0.0", URL_HOST_IPV4, "00000000"},
        {"::1", URL_HOST_IPV6, "00000000000000000000000000000001"},
        {"[::1]", URL_HOST_IPV6, "00000000000000000000000000000001"},
        {"::", URL_HOST_IPV6, "00000000000000000000000000000000"},
        {"FE80::a:1", URL_HOST_IPV6, "fe8000000000000000000000000a0001"},
        {"1:2:3:4:5:6:7:8", URL_HOST_IPV6, "00010002000300040005000600070008"},
        {"1::", URL_HOST_IPV6, "00010000000000000000000000000000"},
        {"::ffff:192.0.2.1", URL_HOST_IPV6, "00000000000000000000ffffc0000201"},
        {"2001:db8::7:8", URL_HOST_IPV6, "20010db8000000000000000000070008"},
    };
    for (auto &g : good) {
        config c;
        EXPECT_EQ(check(g.value, &c), "") << g.value;
        EXPECT_EQ(c.listen_kind, g.kind) << g.value;
        std::string hex;
        char b[3];
        for (u32 i = 0; i < (g.kind == URL_HOST_IPV4 ? 4u : 16u); i++) {
            std::snprintf(b, sizeof b, "%02x", c.listen_bytes[i]);
            hex += b;
        }
        EXPECT_EQ(hex, g.hex) << g.value;
        config_free(&c);
    }
    const char *bad[] = {"localhost",     "127.0.0.1:9443",    "1.2.3",
                         "1.2.3.4.",      "01.2.3.4",          "256.1.1.1",
                         " 127.0.0.1",    "1::2::3",           ":::",
                         ":1::",          "1:2:3:4:5:6:7:8:9", "1::2:3:4:5:6:7:8",
                         "1:2:3:4:5:6:7", "fe80::1%eth0",      "::1/128",
                         "[::1",          "[127.0.0.1]",       "12345::",
                         "::1.2.3",       "http://127.0.0.1",  "*"};
    for (const char *v : bad) {
        config c;
        EXPECT_EQ(
            check(v, &c),
            std::string(
                "ListenAddress must be one IPv4 or IPv6 address, or empty for every address: ") +
                v);
        config_free(&c);
    }
    kit_remove_tree(dir);
}

TEST_F(ListenerTest, ListenAddressBindsThatAddressAlone) {
    ASSERT_TRUE(f.start()); // the harness listens on 127.0.0.1
    // The port is free on every other address.
    int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    a.sin_port = htons((u16)f.port);
    EXPECT_EQ(bind(other, (sockaddr *)&a, sizeof a), 0) << std::strerror(errno);
    close(other);
    int v6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons((u16)f.port);
    if (v6 >= 0 && bind(v6, (sockaddr *)&b, sizeof b) != 0 && errno != EADDRNOTAVAIL) {
        ADD_FAILURE() << "[::1] is taken: " << std::strerror(errno);
    }
    if (v6 >= 0)
        close(v6);
    EXPECT_EQ(ask(f.port, get("/hosting/health")).status, 200);
}

TEST_F(ListenerTest, AnIpv6ListenAddressIsThatAddressOnly) {
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    bool have = probe >= 0 && bind(probe, (sockaddr *)&b, sizeof b) == 0;
    if (probe >= 0)
        close(probe);
    if (!have)
        GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_TRUE(f.start("ListenAddress = \"::1\"\n"));
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    b.sin6_port = htons((u16)f.port);
    ASSERT_EQ(connect(fd, (sockaddr *)&b, sizeof b), 0) << std::strerror(errno);
    std::string carry;
    ASSERT_TRUE(send_all(fd, get("/hosting/health")));
    EXPECT_EQ(read_response(fd, carry).status, 200);
    close(fd);
    EXPECT_EQ(connect_to(f.port), -1); // not on 127.0.0.1: the socket is IPv6 alone
}

TEST_F(ListenerTest, OwnAddressesAreAnsweredWhileEveryThreadWaitsOnAHost) {
    // A WOPI host that never answers: its socket listens and never accepts, and the
    // kernel completes the connections for it.
    u32 silent_port = 0;
    int host = kit_listen_loopback(16, &silent_port);
    ASSERT_GE(host, 0);
    std::string hport = std::to_string(silent_port);
    ASSERT_TRUE(
        f.start("AllowedHosts = \"127.0.0.1\"\nAllowLoopbackHosts = 1\n", "http://localhost", 1));
    dsc err;
    dsc_init(&err);
    ASSERT_TRUE(http_client_start(&err)) << kit_text(err);
    // The one request thread takes a form whose WOPI host is the silent one.
    std::string form = "access_token=abc&access_token_ttl=0";
    int busy = connect_to(f.port);
    ASSERT_TRUE(
        send_all(busy, "POST /dv/view?WOPISrc=http%3A%2F%2F127.0.0.1%3A" + hport +
                           "%2Fwopi%2Ffiles%2Fdoc1 HTTP/1.1\r\nHost: localhost\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(form.size()) + "\r\n\r\n" + form));
    pollfd hp{host, POLLIN, 0};
    if (poll(&hp, 1, 10000) != 1) {
        std::string carry;
        response r = read_response(busy, carry, false, 100);
        FAIL() << "the view flow never called the host: " << r.status << " " << r.body
               << f.log_text();
    }
    // A request for the request threads waits behind it...
    int queued = connect_to(f.port);
    ASSERT_TRUE(send_all(queued, get("/hosting/nothing")));
    pollfd qp{queued, POLLIN, 0};
    EXPECT_EQ(poll(&qp, 1, 300), 0);
    // ...while the service's own addresses are answered at once.
    struct {
        std::string path;
        int status; // 0: any answer
    } own[] = {
        {"/hosting/health", 200},
        {"/hosting/heartbeats.ashx", 200},
        {"/dv/static/" DOVREL_VERSION "/viewer.css", 200},
        {"/hosting/discovery", 0},
    };
    for (auto &o : own)
        for (const char *method : {"GET", "HEAD"}) {
            int fd = connect_to(f.port);
            std::string carry;
            ASSERT_TRUE(send_all(fd, get(o.path, "", method)));
            response r = read_response(fd, carry, std::string(method) == "HEAD", 2000);
            EXPECT_TRUE(r.ok) << method << " " << o.path;
            if (o.status) {
                EXPECT_EQ(r.status, o.status) << method << " " << o.path;
            }
            close(fd);
        }
    // The host goes away: the form gets its answer and the thread takes the next request.
    close(host);
    std::string carry;
    EXPECT_TRUE(read_response(busy, carry, false, 30000).ok);
    close(busy);
    carry.clear();
    EXPECT_EQ(read_response(queued, carry, false, 10000).status, 404);
    close(queued);
    f.stop();
    http_client_stop();
}

// --- TLS under misbehaving clients -------------------------------------------------------

// Starts the listener over TLS on a free port of 127.0.0.1 with a certificate for
// localhost; false (with a failure) when that cannot be done.
bool start_tls(front &f, u32 threads) {
    f.dir = kit_make_temp_dir("test");
    f.port = kit_free_port();
    if (mkdir((f.dir + "/certs").c_str(), 0700) != 0 || !make_cert(f.dir, "cc33", "localhost"))
        return false;
    {
        std::ofstream b(f.dir + "/bindings.conf");
        b << "localhost " << f.port << " cc33 dovrel\n";
        std::ofstream c(f.dir + "/dovrel.conf");
        c << "ExternalUrl = \"https://localhost:" << f.port
          << "\"\nAllowedHosts = \"wopi.example.org\"\nPort = " << f.port
          << "\nListenAddress = \"127.0.0.1\"\nThreads = " << threads << "\nDataDir = \"" << f.dir
          << "/data\"\n";
    }
    config_defaults(&f.cfg);
    dsc err, path;
    dsc_init(&err);
    std::string p = f.dir + "/dovrel.conf";
    dsc_make(&path, p.data(), p.size());
    bool ok = config_read_file(&f.cfg, &path, &err) && config_validate(&f.cfg, &err);
    if (ok)
        config_publish(&f.cfg);
    ok = ok && listener_start(&f.cfg, &app_calls, &err);
    if (!ok)
        ADD_FAILURE() << kit_text(err);
    str_free(&err);
    return ok;
}

// Reads one answer from a TLS connection: its status and the length of its body (read
// whole by Content-Length), or status 0.
int tls_read_answer(SSL *ssl, std::string &carry, size_t *body) {
    char b[65536];
    size_t end;
    while ((end = carry.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, b, sizeof b);
        if (n <= 0)
            return 0;
        carry.append(b, (size_t)n);
    }
    int status = std::atoi(carry.c_str() + 9);
    size_t at = carry.find("Content-Length: ");
    size_t len = at < end ? (size_t)std::atoll(carry.c_str() + at + 16) : 0;
    carry.erase(0, end + 4);
    while (carry.size() < len) {
        int n = SSL_read(ssl, b, sizeof b);
        if (n <= 0)
            return 0;
        carry.append(b, (size_t)n);
    }
    carry.erase(0, len);
    *body = len;
    return status;
}

TEST_F(ListenerTest, TlsClientsThatMisbehaveDropNoOtherConnection) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no openssl command";
    signal(SIGPIPE, SIG_IGN); // the clients write to connections that end, as the service does
    ASSERT_TRUE(start_tls(f, 4));
    file_path = f.dir + "/large.bin";
    const size_t file_len = 4u << 20;
    {
        std::ofstream o(file_path, std::ios::binary);
        o << std::string(file_len, 'f');
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    std::atomic<bool> good_done{false};
    std::atomic<int> good_ok{0}, bad_runs{0};
    std::vector<std::string> failures(8);
    // Good clients: a file answer and an in-memory one of a few MB, each after a wait on
    // the kept-alive connection, then a small one.
    auto good = [&](int id) {
        int fd = connect_to(f.port);
        timeval tv{15, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        std::string carry;
        bool ok = SSL_connect(ssl) == 1;
        if (!ok)
            failures[id] = "handshake";
        struct {
            const char *path;
            size_t length;
        } asks[] = {
            {"/dv/test/file", file_len}, {"/dv/test/big", 3u << 20}, {"/hosting/health", 3}};
        for (auto &q : asks) {
            if (!ok)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::string req = get(q.path);
            size_t body = 0;
            ok = SSL_write(ssl, req.data(), (int)req.size()) == (int)req.size() &&
                 tls_read_answer(ssl, carry, &body) == 200 && body == q.length;
            if (!ok)
                failures[id] = std::string("dropped at ") + q.path;
        }
        if (ok)
            good_ok++;
        SSL_free(ssl);
        close(fd);
    };
    // Misbehaving clients, each way in turn: a close without close_notify (idle, and in
    // the middle of an answer), ten bytes that are not TLS, half a ClientHello.
    auto bad = [&](int id) {
        for (int round = 0; round < 200 && !good_done.load(); round++) {
            int fd = connect_to(f.port);
            if (fd < 0)
                continue;
            int kind = (round + id) % 4;
            if (kind == 0 || kind == 1) {
                SSL *ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                if (SSL_connect(ssl) == 1 && kind == 1) {
                    std::string req = get("/dv/test/big");
                    char b[16384];
                    SSL_write(ssl, req.data(), (int)req.size());
                    SSL_read(ssl, b, sizeof b);
                }
                close(fd); // the TCP connection ends; no close_notify was sent
                SSL_free(ssl);
            } else if (kind == 2) {
                send_all(fd, "GET / HTTP");
                closed_within(fd, 2000);
                close(fd);
            } else {
                // The ClientHello of a memory-BIO client, cut in half.
                SSL *ssl = SSL_new(ctx);
                BIO *rb = BIO_new(BIO_s_mem()), *wb = BIO_new(BIO_s_mem());
                SSL_set_bio(ssl, rb, wb);
                SSL_connect(ssl);
                char *hello;
                long n = BIO_get_mem_data(wb, &hello);
                send_all(fd, std::string(hello, (size_t)(n / 2)));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                close(fd);
                SSL_free(ssl);
            }
            bad_runs++;
        }
    };
    std::vector<std::thread> bads, goods;
    for (int i = 0; i < 4; i++)
        bads.emplace_back(bad, i);
    for (int i = 0; i < 8; i++)
        goods.emplace_back(good, i);
    for (auto &t : goods)
        t.join();
    good_done = true;
    for (auto &t : bads)
        t.join();
    SSL_CTX_free(ctx);
    for (auto &w : failures)
        EXPECT_EQ(w, "");
    EXPECT_EQ(good_ok.load(), 8);
    EXPECT_GE(bad_runs.load(), 8);
    listener_stop(nullptr, 5000);
    config_publish(nullptr);
    config_free(&f.cfg);
    kit_remove_tree(f.dir);
}

} // namespace
