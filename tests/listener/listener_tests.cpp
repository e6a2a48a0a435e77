// The listener against real loopback sockets: framing (pipelining, chunked bodies, HEAD,
// absolute-form targets), limits (431, the body flag), the handing over of answers
// (large bodies, files, release callbacks), the served prefixes, TLS with SNI, the
// timeouts (scaled down through DOVREL_TEST_TIMEOUT_SCALE) and the stop.
#include <fcntl.h>
#include <sys/resource.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "svc_harness.h"

using namespace harness;

namespace {

std::atomic<int> releases{0};
void count_release(void *) { releases++; }

std::string file_path;  // the file the "/dv/test/file" answer sends

// The echo handler: what the router was given, plus a few answer shapes.
void echo(RequestContext *rc) {
    std::string path = dsc_text(rc->path), q = dsc_text(rc->query);
    if (path == "/dv/test/sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(q.c_str())));
    rc->status = 200;
    set_content_type(rc, DSC("text/plain"));
    if (path == "/dv/test/big") {
        std::string chunk(1024, 'b');
        dsc d;
        dsc_make(&d, chunk.data(), chunk.size());
        for (int i = 0; i < 3 * 1024; i++) buf_add(&rc->body_buf, &d);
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
                      " body=" + std::to_string(rc->body.length) + " large=" + std::to_string(rc->body_too_large) +
                      " peer=" + dsc_text(rc->peer);
    dsc v;
    if (rc->header_get(rc, DSC("x-one"), &v)) out += " x-one=" + dsc_text(v);
    for (u32 n = 0; rc->header_value_get(rc, DSC("X-Many"), n, &v); n++) out += " many" + std::to_string(n) + "=" + dsc_text(v);
    out += "\n" + std::string(rc->body.pointer ? rc->body.pointer : "", rc->body.length);
    buf_add_bytes(&rc->body_buf, out.data(), out.size());
}

struct ListenerTest : ::testing::Test {
    front f;
    void SetUp() override { ASSERT_TRUE(app_set_test_handler("/dv/test/", echo)) << "needs DOVREL_TEST_HOOKS"; }
    void TearDown() override { f.stop(); }
};

TEST_F(ListenerTest, PipelinedRequestsAreAnsweredInOrderWithHeadFramedByLength) {
    ASSERT_TRUE(f.start());
    int fd = connect_to(f.port);
    std::string all = get("/dv/test/a?x=1") + get("/hosting/health") + get("/dv/static/0.52.1/viewer.css", "", "HEAD") +
                      "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello" + get("/dv/test/c");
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
    response c = read_response(fd, carry);  // a HEAD body sent by mistake would show here
    EXPECT_EQ(c.status, 200);
    EXPECT_NE(c.body.find("path=/dv/test/c"), std::string::npos) << c.body;
    close(fd);
}

TEST_F(ListenerTest, HeadersOverTheLimitGet431AndTheServerGoesOn) {
    ASSERT_TRUE(f.start("", "http://localhost", 1));
    std::string big(300 * 1024, 'a');
    response r = ask(f.port, get("/dv/test/x", "X-Big: " + big + "\r\n"));
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.reason, "Request Header Fields Too Large");
    // Within the limit, the buffer grows for the request.
    std::string fits;
    for (int i = 0; i < 200; i++) fits += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    response ok = ask(f.port, get("/dv/test/x", fits + "X-One: aaaa\r\n"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("x-one=aaaa"), std::string::npos);
    // At the limit: a head of exactly 256 KiB (the empty line included) is served, one
    // byte more is not.
    for (u32 extra : {0u, 1u}) {
        std::string head = get("/dv/test/x", "X-One: b\r\nX-Pad: \r\n");
        std::string pad(LISTENER_HEAD_MAX + extra - head.size(), 'p');
        head.insert(head.find("X-Pad: ") + 7, pad);
        ASSERT_EQ(head.size(), LISTENER_HEAD_MAX + extra);
        response edge = ask(f.port, head);
        EXPECT_EQ(edge.status, extra ? 431 : 200) << head.size();
    }
    EXPECT_EQ(ask(f.port, get("/hosting/health")).status, 200);
}

TEST_F(ListenerTest, BodyLimitAndChunkedBodies) {
    ASSERT_TRUE(f.start());
    struct {
        std::string name, request, expect;
    } cases[] = {
        {"exactly the limit", "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x'),
         "body=65536 large=0"},
        {"one byte over", "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, 'x'),
         "body=0 large=1"},
        {"chunked with extension and trailer",
         "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         "body=11 large=0 peer=127.0.0.1\nhello world"},
        {"chunked over the limit",
         "POST /dv/test/b HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
             std::string(65536, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n",
         "body=0 large=1"},
    };
    for (auto &c : cases) {
        int fd = connect_to(f.port);
        ASSERT_TRUE(send_all(fd, c.request + get("/dv/test/after")));
        std::string carry;
        response r = read_response(fd, carry);
        EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.name << ": " << r.body.substr(0, 200);
        // The connection is still in step: the next request follows the body.
        response next = read_response(fd, carry);
        EXPECT_NE(next.body.find("path=/dv/test/after"), std::string::npos) << c.name;
        close(fd);
    }
}

TEST_F(ListenerTest, MalformedRequestsGet400AndTheConnectionEnds) {
    ASSERT_TRUE(f.start());
    const std::string bad[] = {
        "GET /dv/test/x\r\n\r\n",                                       // no version
        "GET /dv/test/x HTTP/1.1\r\n\r\n",                              // no Host
        "GET /dv/test/x HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",        // folded line
        "POST /dv/test/x HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "POST /dv/test/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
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
    response root = ask(f.port, "GET http://localhost:" + port + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
    EXPECT_EQ(prefixed.status, 404);  // reached the router: its page, with its headers
    EXPECT_TRUE(prefixed.has("x-content-type-options"));
    response mine = ask(f.port, "GET /elsewhere HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(f.port) + "\r\n\r\n");
    EXPECT_EQ(mine.status, 404);
    EXPECT_NE(mine.body.find("<h1>Not found</h1>"), std::string::npos);
}

TEST_F(ListenerTest, LargeAndFileAnswersArriveWholeAndReleaseOnce) {
    std::string dir = make_temp_dir();
    file_path = dir + "/payload.bin";
    std::string payload;
    for (int i = 0; i < 700000; i++) payload += (char)('a' + i % 26);
    {
        std::ofstream o(file_path, std::ios::binary);
        o << payload;
    }
    ASSERT_TRUE(f.start());
    int fd = connect_to(f.port);
    ASSERT_TRUE(send_all(fd, get("/dv/test/big") + get("/dv/test/big?release") + get("/dv/test/file") +
                                 get("/dv/test/file", "", "HEAD")));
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
        o << std::string(32u << 20, 'f');  // far more than the sockets hold
    }
    int stalled = connect_to(f.port);
    ASSERT_TRUE(send_all(stalled, get("/dv/test/file")));
    for (int i = 0; i < 100 && releases.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(releases.load(), 1);  // the file is open: the handler's reference is given back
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
    file_path = "/nonexistent/dovrel/file";
    ASSERT_TRUE(f.start());
    response r = ask(f.port, get("/dv/test/file"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.reason, "Internal Server Error");
    EXPECT_EQ(r.body, "");
}

TEST_F(ListenerTest, SlowHeadersAreDroppedWithoutHoldingOthers) {
    setenv("DOVREL_TEST_TIMEOUT_SCALE", "0.01", 1);  // 30 s header wait -> 300 ms
    ASSERT_TRUE(f.start("", "http://localhost", 1));
    int slow = connect_to(f.port);
    std::string req = get("/dv/test/slow");
    bool dropped = false;
    for (size_t i = 0; i < req.size() && !dropped; i++) {
        if (!send_all(slow, req.substr(i, 1))) dropped = true;
        // Others are served while the slow client trickles.
        if (i == 3) {
            EXPECT_EQ(ask(f.port, get("/hosting/health")).status, 200);
        }
        pollfd p{slow, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) dropped = closed_within(slow, 10);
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
    setenv("DOVREL_TEST_TIMEOUT_SCALE", "0.01", 1);  // 60 s in the queue -> 600 ms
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
    u32 port = free_port();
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
    EXPECT_FALSE(listener_start(&c, &err));
    EXPECT_TRUE(listener_port_in_use());
    EXPECT_NE(dsc_text(err).find("cannot listen on port " + std::to_string(port)), std::string::npos) << dsc_text(err);
    close(blocker);
    config_free(&c);
}

TEST_F(ListenerTest, RunningOutOfDescriptorsIsLoggedOnceAndOutlived) {
    ASSERT_TRUE(f.start());
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    int probe = dup(0);  // the lowest free descriptor: everything below is in use
    close(probe);
    rlimit tight = old;
    tight.rlim_cur = (rlim_t)probe + 4;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The client side takes descriptors too: with the limit shared, the listener runs
    // out while clients still connect (the kernel completes the handshakes).
    std::vector<int> held;
    for (int i = 0; i < 3; i++) held.push_back(connect_to(f.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : held)
        if (fd >= 0) close(fd);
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
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + cn + " -keyout '" + dir +
                      "/certs/" + thumb + ".key' -out '" + dir + "/certs/" + thumb + ".pem' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string tls_exchange(u32 port, const char *sni, const std::string &request, std::string *cn) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    int fd = connect_to(port);
    SSL_set_fd(ssl, fd);
    if (sni) SSL_set_tlsext_host_name(ssl, sni);
    std::string out;
    if (SSL_connect(ssl) == 1) {
        X509 *peer = SSL_get1_peer_certificate(ssl);
        char name[256] = "";
        if (peer) X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        X509_free(peer);
        *cn = name;
        SSL_write(ssl, request.data(), (int)request.size());
        char b[16384];
        int n;
        while ((n = SSL_read(ssl, b, sizeof b)) > 0) {
            out.append(b, (size_t)n);
            if (out.find("\r\n\r\n") != std::string::npos && out.find("OK\n") != std::string::npos) break;
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return out;
}

TEST_F(ListenerTest, TlsPicksTheBoundCertificateByServerNameAndSendsFilesByLength) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    // The front's folder is made by start(); the certificates must exist before, so the
    // test makes its own folder first and points the harness at it through extra lines.
    std::string dir = make_temp_dir();
    ASSERT_EQ(mkdir((dir + "/certs").c_str(), 0700), 0);
    ASSERT_TRUE(make_cert(dir, "aa11", "localhost"));
    ASSERT_TRUE(make_cert(dir, "bb22", "other.test"));
    u32 port = free_port();
    {
        std::ofstream b(dir + "/bindings.conf");
        b << "# host port thumbprint owner\n"
          << "localhost " << port << " aa11 dovrel\n"
          << "other.test " << port << " bb22 dovrel\n"
          << "third.test " << port << " ../escape dovrel\n";
    }
    {
        std::ofstream c(dir + "/dovrel.conf");
        c << "ExternalUrl = \"https://localhost:" << port << "\"\nAllowedHosts = \"wopi.example.org\"\nPort = " << port
          << "\nThreads = 2\nDataDir = \"" << dir << "/data\"\n";
    }
    config_defaults(&f.cfg);
    dsc err, path;
    dsc_init(&err);
    std::string p = dir + "/dovrel.conf";
    dsc_make(&path, p.data(), p.size());
    ASSERT_TRUE(config_read_file(&f.cfg, &path, &err) && config_validate(&f.cfg, &err)) << dsc_text(err);
    config_publish(&f.cfg);
    ASSERT_TRUE(listener_start(&f.cfg, &err)) << dsc_text(err);
    std::string cn;
    std::string r = tls_exchange(port, "other.test", get("/hosting/health"), &cn);
    EXPECT_EQ(cn, "other.test");
    EXPECT_NE(r.find("HTTP/1.1 200 OK"), std::string::npos) << r;
    EXPECT_NE(r.find("Strict-Transport-Security: max-age=31536000"), std::string::npos);
    r = tls_exchange(port, "LOCALHOST", get("/hosting/health"), &cn);
    EXPECT_EQ(cn, "localhost");
    r = tls_exchange(port, nullptr, get("/hosting/health"), &cn);
    EXPECT_EQ(cn, "localhost");  // no name: the binding of ExternalUrl's host
    // A file sent through TLS ends at the length its head announced even when the file
    // grows meanwhile: a longer tail would be read as the start of the next answer.
    file_path = dir + "/grows.bin";
    const size_t length = (16u << 20) + 100;  // more than the sockets hold, not whole chunks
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
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the sockets fill up
        {
            std::ofstream o(file_path, std::ios::binary | std::ios::app);
            o << std::string(1000, 'X');
        }
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char b[65536];
        int n;
        while ((n = SSL_read(ssl, b, sizeof b)) > 0) got.append(b, (size_t)n);
        size_t head = got.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_NE(got.find("Content-Length: " + std::to_string(length) + "\r\n"), std::string::npos);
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
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(ListenerTest, HttpsWithoutABindingRefusesTheStart) {
    std::string dir = make_temp_dir();
    config c;
    config_defaults(&c);
    dsc d;
    dsc_make(&d, dir.data(), dir.size());
    str_copy(&c.config_dir, &d);
    c.external.https = true;
    c.port = free_port();
    c.threads = 1;
    dsc err;
    dsc_init(&err);
    EXPECT_FALSE(listener_start(&c, &err));
    EXPECT_NE(dsc_text(err).find("bindings"), std::string::npos) << dsc_text(err);
    EXPECT_FALSE(listener_port_in_use());
    config_free(&c);
    rmdir(dir.c_str());
}

}  // namespace
