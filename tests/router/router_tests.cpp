// The router through the real front (configuration, application start, listener,
// loopback sockets): the route table in its order, the static assets and their caching,
// the rules after the handler (the 16-header limit, the pool, the 500 answer, the common
// headers), the error and busy pages, and the access-log line with its exceptions.
#include <chrono>
#include <thread>

#include "../listener/svc_harness.h"
#include "common/sys.h"
#include "common/uitext.h"
#include "common/view.h"

using namespace harness;

namespace {

// Each test gets its own front, and TearDown stops it even when an ASSERT has ended the test
// early. The front is not started here because the tests need different start arguments, so each
// one calls f.start() before it uses f.port.
struct RouterTest : ::testing::Test {
    front f;
    void TearDown() override { f.stop(); }
};

TEST_F(RouterTest, RouteTableInItsOrder) {
    ASSERT_TRUE(f.start());
    // The table pins methods against addresses: PUT and DELETE get 405 wherever they point, while
    // a POST to a GET-only address gets 404. Health matches by exact case, the heartbeat address
    // in any case. The session rows work on byte positions: "/dv/s/" is 6 bytes and the id 43, so
    // offset 49 must hold a slash, and both a path that ends there and one with "x" there are 404.
    struct {
        std::string method, path;
        int status;
        std::string body_has; // "" = not checked
    } cases[] = {
        {"GET", "/hosting/health", 200, "OK\n"},
        {"HEAD", "/hosting/health", 200, ""},
        {"POST", "/hosting/health", 404, "<h1>Not found</h1>"},
        {"GET", "/hosting/Health", 404, "There is nothing at this address."},
        {"GET", "/HOSTING/HEARTBEATS.ASHX", 200, "OK"},
        {"POST", "/hosting/discovery", 404, ""},
        {"PUT", "/hosting/discovery", 405,
         "<h1>Method not allowed</h1><p>This method is not supported.</p>"},
        {"DELETE", "/", 405, ""},
        {"GET", "/dv/onenote", 404, "<h1>OneNote"},
        {"GET", "/dv/static/" DOVREL_VERSION "/nothing.css", 404, ""},
        {"GET", "/dv/static/" DOVREL_VERSION "/", 404, ""},
        {"GET", "/dv/s/" + std::string(43, 'a'), 404, ""},            // 49 bytes
        {"GET", "/dv/s/" + std::string(43, 'a') + "x/tile", 404, ""}, // byte 49 not "/"
        {"POST", "/somewhere/else", 404, ""},
    };
    for (auto &c : cases) {
        // The last argument tells ask that this is a HEAD request, whose answer has headers but no
        // body to read.
        response r = ask(f.port, get(c.path, "", c.method), c.method == "HEAD");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (!c.body_has.empty()) {
            EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.path << ": " << r.body;
        }
        // These headers are expected on each row, errors included, because they are added after
        // the handler and not by it.
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.path;
        EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << c.path;
        EXPECT_FALSE(r.has("strict-transport-security")) << "ExternalUrl is http";
        // HTTP requires a 405 to name the methods that are allowed.
        if (c.status == 405) {
            EXPECT_EQ(r.header("allow"), "GET, HEAD, POST");
        }
    }
    // The heartbeat turns unhealthy while the service stops.
    sys_stop_set(true);
    response hb = ask(f.port, get("/hosting/heartbeats.ashx"));
    EXPECT_EQ(hb.status, 503);
    EXPECT_EQ(hb.body, "UNHEALTHY: the service is stopping\n");
    // The stop flag is set through a plain function and does not belong to the fixture's front, so
    // the test puts it back itself. The checks above are EXPECT, not ASSERT, so this line is
    // reached even when they fail.
    sys_stop_set(false);
}

// What a session address's tail asks for: "/s" needs at least one digit before ".html".
TEST(RouterSessionTail, PagesByTail) {
    // The result is either a sheet number or one of the special values. Leading zeros are
    // accepted, so "/s0012.html" gives 12; 9999 is still a page and 10000 is not. HEAD counts like
    // GET, and with another method even a valid tail gives APP_SESSION_OTHER.
    struct {
        u32 method;
        const char *tail;
        int page;
    } cases[] = {
        {APP_METHOD_GET, "/view.pdf", VIEW_PAGE_PDF},
        {APP_METHOD_HEAD, "/view.html", VIEW_PAGE_INDEX},
        {APP_METHOD_GET, "/s0.html", 0},
        {APP_METHOD_GET, "/s0012.html", 12},
        {APP_METHOD_GET, "/s9999.html", 9999},
        {APP_METHOD_GET, "/s.html", APP_SESSION_OTHER},
        {APP_METHOD_GET, "/s10000.html", APP_SESSION_OTHER},
        {APP_METHOD_GET, "/s1a.html", APP_SESSION_OTHER},
        {APP_METHOD_GET, "/view.PDF", APP_SESSION_OTHER},
        {APP_METHOD_POST, "/view.pdf", APP_SESSION_OTHER},
        {APP_METHOD_OTHER, "/s1.html", APP_SESSION_OTHER},
        {APP_METHOD_GET, "/tile", APP_SESSION_OTHER},
    };
    for (auto &c : cases) {
        dsc t;
        dsc_cstr(&t, c.tail);
        EXPECT_EQ(app_session_page(c.method, &t), c.page) << c.tail;
    }
}

TEST_F(RouterTest, DiscoveryIsServedWhenItsModuleIsThere) {
    ASSERT_TRUE(f.start());
    response r = ask(f.port, get("/hosting/discovery"));
    EXPECT_EQ(r.status, 200);
    // Clients parse this answer as XML, so the type and charset are pinned; no-cache makes them
    // ask again before they reuse a stored copy.
    EXPECT_EQ(r.header("content-type"), "text/xml; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_NE(r.body.find("wopi-discovery"), std::string::npos);
}

TEST_F(RouterTest, StaticAssetsAreCachedOnlyUnderTheCurrentVersion) {
    ASSERT_TRUE(f.start());
    for (u32 i = 0; i < app_asset_count; i++) {
        std::string name = app_assets[i].name;
        // The loop walks the built-in table rather than a fixed list, so a new asset is covered
        // without a change here.
        response cur = ask(f.port, get("/dv/static/" DOVREL_VERSION "/" + name));
        if (cur.status == 404)
            continue; // a file in web/ that is not a served asset
        EXPECT_EQ(cur.status, 200) << name;
        EXPECT_EQ(cur.body.size(), app_assets[i].size) << name;
        // A year (365 * 86400 = 31536000 seconds) and immutable are right only because the version
        // is part of the address: a new version means a new address.
        EXPECT_EQ(cur.header("cache-control"), "public, max-age=31536000, immutable") << name;
        // Another version or extra path segments still lead to the file, but it must be
        // revalidated, or a browser could keep the current content under a foreign version for a
        // year. The header also tells a served file from the error page, which sends no-store.
        response old = ask(f.port, get("/dv/static/0.51.0/" + name));
        EXPECT_EQ(old.header("cache-control"), "no-cache") << name;
        response deep = ask(f.port, get("/dv/static/a/b/" + name));
        EXPECT_EQ(deep.header("cache-control"), "no-cache") << name;
        // HEAD must announce the size of the full file although no body follows.
        response head = ask(f.port, get("/dv/static/" DOVREL_VERSION "/" + name, "", "HEAD"), true);
        EXPECT_EQ(head.header("content-length"), std::to_string(app_assets[i].size));
    }
    dsc css = *DSC("viewer.css");
    // The type is checked only when the asset is built in, so a build without the file passes.
    if (app_asset_find(&css)) {
        response r = ask(f.port, get("/dv/static/" DOVREL_VERSION "/viewer.css"));
        EXPECT_EQ(r.header("content-type"), "text/css; charset=utf-8");
    }
    dsc ico = *DSC("favicon.ico");
    if (app_asset_find(&ico)) {
        // Browsers ask for the icon at the root, where no version is in the address, hence
        // no-cache instead of the long lifetime.
        response r = ask(f.port, get("/favicon.ico"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "image/x-icon");
        EXPECT_EQ(r.header("cache-control"), "no-cache");
    }
}

TEST_F(RouterTest, ErrorPageCarriesItsPolicyAndLanguage) {
    ASSERT_TRUE(f.start());
    // xx-YY is a language without texts, so the page must fall back to en-US. The page depends on
    // this request header, which is why Vary has to name it.
    response r = ask(f.port, get("/missing", "Accept-Language: xx-YY\r\n"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("vary"), "Accept-Language");
    std::string csp = r.header("content-security-policy");
    // Finding the text at position 0 makes this a prefix check: the policy must begin exactly so,
    // and the allowed embedding hosts follow after 'self'.
    EXPECT_EQ(csp.find("default-src 'none'; style-src 'self'; img-src 'self'; frame-src 'self'; "
                       "base-uri 'none'; "
                       "form-action 'none'; frame-ancestors 'self' "),
              0u)
        << csp;
    // The prefix above does not contain this host, so a match can only come from the part behind
    // it.
    EXPECT_NE(csp.find("wopi.example.org"), std::string::npos) << csp;
    EXPECT_EQ(r.body.find("<!DOCTYPE html>\n<html lang=\"en-US\"><head><meta charset=\"utf-8\">"),
              0u)
        << r.body;
    // The rest of the page is compared as one piece, so any extra markup fails here. The
    // stylesheet link carries the current version and so gets the long-lived copy.
    EXPECT_NE(r.body.find("<link rel=\"stylesheet\" href=\"/dv/static/" DOVREL_VERSION
                          "/viewer.css\"></head>\n<body class=\"msg\">\n"
                          "<main><h1>Not found</h1><p>There is nothing at this "
                          "address.</p></main>\n</body></html>\n"),
              std::string::npos)
        << r.body;
}

// Handlers that break the rules, through the test hook.
void many_headers(RequestContext *rc) {
    rc->status = 200;
    std::string q = kit_text(rc->query);
    // The query is the number of headers to set; atoi gives 0 for an empty one.
    int n = std::atoi(q.c_str());
    for (int i = 0; i < n; i++)
        app_set_header(rc, DSC("X-H"), DSC("v"));
    // The body is begun on purpose: the 500 must replace it, not be appended to it.
    buf_add_bytes(&rc->body_buf, "half-built", 10);
}

void pool_user(RequestContext *rc) {
    // The handler claims success first, so the 500 seen by the client can only come from the check
    // after it. The 193 strings are more than the request's pool hands out.
    rc->status = 200;
    for (int i = 0; i < 193; i++)
        str_copy(app_pool_string(rc), DSC("x"));
}

// Header texts that would end a header line early, by query: a value, a name, the type.
void injecting(RequestContext *rc) {
    // Each query puts the bad text in a different place, because a header value, a header name and
    // the content type enter the answer by separate ways and each needs the check.
    std::string q = kit_text(rc->query);
    rc->status = 200;
    dsc v;
    if (q == "value") {
        dsc_make(&v, "a\r\nSet-Cookie: s=1", 19);
        app_set_header(rc, DSC("X-Name"), &v);
    } else if (q == "name") {
        dsc_make(&v, "Set-Cookie: s=1\r\nX", 20);
        app_set_header(rc, &v, DSC("v"));
    } else if (q == "type") {
        dsc_make(&v, "text/plain\nSet-Cookie: s=1", 27);
        app_set_content_type(rc, &v);
    } else if (q == "nul") {
        // The length is given by hand, since a length taken from the C string would stop at the
        // NUL and lose the case.
        dsc_make(&v, "a\0b", 3);
        app_set_header(rc, DSC("X-Name"), &v);
    }
    buf_add_bytes(&rc->body_buf, "half-built", 10);
}

void with_reference(RequestContext *rc) {
    // The reference taken here is what the access log later shows as "[ref ...]" at the end of
    // this request's line.
    app_reference(rc);
    app_error_page(rc, 403, UI_PAGE_BAD_REQUEST_TITLE, UI_PAGE_NOTHING_TEXT, app_wopi_ancestors());
}

TEST_F(RouterTest, BrokenAnswersBecomeInternalError) {
    ASSERT_TRUE(f.start());
    // ASSERT, because without the hook the requests below would never reach the handlers and would
    // test nothing.
    ASSERT_TRUE(app_set_test_handler("/dv/test/", many_headers)) << "needs DOVREL_TEST_HOOKS";
    // Sixteen fit, the common two more do not: the answer is thrown away all the same.
    struct {
        int headers;
        // With the two common headers, 14 make 16 and just fit, while 15 make 17 and fail only
        // after the handler has returned. With 17 the handler itself already goes over the limit.
        int status;
    } cases[] = {{12, 200}, {14, 200}, {15, 500}, {17, 500}};
    for (auto &c : cases) {
        response r = ask(f.port, get("/dv/test/h?" + std::to_string(c.headers)));
        EXPECT_EQ(r.status, c.status) << c.headers;
        if (c.status == 500) {
            // Comparing the whole body shows that "half-built" is gone; the missing x-h below
            // shows the same for the handler's headers.
            EXPECT_EQ(r.body, "Internal error\n");
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("cache-control"), "no-store");
            EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
            EXPECT_FALSE(r.has("x-h"));
        }
    }
    // Setting a handler for the same prefix replaces the one before it.
    app_set_test_handler("/dv/test/", pool_user);
    EXPECT_EQ(ask(f.port, get("/dv/test/pool")).status, 500);
    // A header text with a line break or NUL is never written out: the answer is the 500.
    app_set_test_handler("/dv/test/", injecting);
    for (const char *q : {"value", "name", "type", "nul"}) {
        response r = ask(f.port, get(std::string("/dv/test/i?") + q));
        EXPECT_EQ(r.status, 500) << q;
        EXPECT_EQ(r.body, "Internal error\n") << q;
        // A line break that got through would make the rest of the text a header of its own, which
        // ask would then report as set-cookie.
        EXPECT_FALSE(r.has("set-cookie")) << q;
    }
}

TEST_F(RouterTest, AccessLogLineAndItsExceptions) {
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(app_set_test_handler("/dv/s/", [](RequestContext *rc) {
        // The query is a delay in milliseconds, so one handler serves both the fast and the slow
        // request.
        std::string q = kit_text(rc->query);
        if (!q.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(q.c_str())));
        app_text_answer(rc, 200, DSC("text/plain"), DSC("t"));
    }));
    // 43 bytes is the length of a session id; the log may show only its first six characters,
    // followed by "...".
    std::string id(43, 'Q');
    ask(f.port, get("/hosting/health"));
    ask(f.port, get("/hosting/heartbeats.ashx"));
    ask(f.port, get("/dv/s/" + id + "/tile"));      // fast: counted, not logged
    ask(f.port, get("/dv/s/" + id + "/tile?1000")); // slow: logged
    ask(f.port, get("/dv/s/" + id + "/view.pdf"));  // not a counted tail
    // One request covers several rules: the byte 0x80 in the path must be logged as "?", and the
    // forwarded addresses come in two header lines, with and without spaces, with ports and as
    // IPv6.
    ask(f.port, get("/no\x80thing", "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\nX-Forwarded-For: "
                                    "10.0.0.3,10.0.0.4, [2001:db8::1]:443, 10.0.0.6:8080\r\n"));
    // A host name is not an address, so the log shows "?" in its place.
    ask(f.port, get("/named", "X-Forwarded-For: proxy.example.org\r\n"));
    app_set_test_handler("/dv/test/", with_reference);
    ask(f.port, get("/dv/test/ref"));
    std::string log;
    // The log line may appear after the client has its answer, so the test polls for the last
    // request, for about one second (50 * 20 ms) at most.
    for (int i = 0; i < 50 && log.find("/dv/test/ref") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = f.log_text();
    }
    EXPECT_EQ(log.find("/hosting/health"), std::string::npos) << log;
    EXPECT_EQ(log.find("heartbeats"), std::string::npos) << log;
    // The final "1" is the first digit of the duration, for example 1003 ms, as the handler slept
    // for at least 1000 ms.
    EXPECT_NE(log.find("127.0.0.1 GET /dv/s/QQQQQQ.../tile 200 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("/tile 200 0 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1 GET /dv/s/QQQQQQ.../view.pdf 200 "), std::string::npos) << log;
    // Six forwarded addresses over two header lines: "..., " and the last four (written as
    // the runtime's address list normalises them), then the peer.
    size_t fwd = log.find("INFO  ..., 10.0.0.3, 10.0.0.4, ");
    EXPECT_NE(fwd, std::string::npos) << log;
    // The search starts at fwd, behind the forwarded addresses. The last two addresses are not
    // compared, since their spelling is left to the runtime.
    EXPECT_NE(log.find(" via 127.0.0.1 GET /no?thing 404 ", fwd), std::string::npos) << log;
    EXPECT_NE(log.find("? via 127.0.0.1 GET /named 404 "), std::string::npos) << log;
    size_t ref = log.find("GET /dv/test/ref 403 ");
    // ASSERT, because substr(ref) in the message below would throw if ref were npos.
    ASSERT_NE(ref, std::string::npos) << log;
    size_t tag = log.find(" ms [ref ", ref);
    EXPECT_NE(tag, std::string::npos) << log.substr(ref);
}

TEST_F(RouterTest, PreparationGateSendsTheBusyPage) {
    // Four threads: C = 3, of which one for the Online Viewers.
    ASSERT_TRUE(f.start("", "http://localhost", 4));
    ASSERT_TRUE(app_set_test_handler("/dv/test/", [](RequestContext *rc) {
        bool viewer = kit_text(rc->query) == "viewer";
        // On false the busy page is already the answer, so the handler must return without writing
        // another one.
        if (!app_prepare_enter(rc, viewer))
            return; // busy page answered
        app_text_answer(rc, 200, DSC("text/plain"), DSC("prepared"));
        // The slot is kept on purpose, as a conversion still running would.
    }));
    // The first viewer takes the only viewer slot, so the second is turned away although two of
    // the three slots are still free.
    EXPECT_EQ(ask(f.port, get("/dv/test/p?viewer")).body, "prepared");
    response busy = ask(f.port, get("/dv/test/p?viewer"));
    EXPECT_EQ(busy.status, 200);
    // The busy page is a 200 with Refresh, so the browser shows it and asks again by itself after
    // five seconds.
    EXPECT_EQ(busy.header("refresh"), "5");
    EXPECT_NE(busy.body.find("<main><h1>One moment</h1><p>The server is preparing other documents"),
              std::string::npos)
        << busy.body;
    // These two fill the remaining slots, 1 + 2 = 3, and the request after them finds none.
    EXPECT_EQ(ask(f.port, get("/dv/test/p")).body, "prepared");
    EXPECT_EQ(ask(f.port, get("/dv/test/p")).body, "prepared");
    EXPECT_EQ(ask(f.port, get("/dv/test/p")).header("refresh"), "5");
    // Called directly so that the test need not wait for the periodic run. The count is 2: one
    // viewer and one ordinary request were turned away.
    app_housekeeping();
    std::string log = f.log_text();
    EXPECT_NE(log.find("requests asked to come back because the server was busy preparing "
                       "documents, in the last "
                       "minute: 2 (documents"),
              std::string::npos)
        << log;
    // Gives back the three slots that the handlers kept. The flag must match the one used on
    // entry, so one is returned as a viewer slot and two as ordinary ones.
    for (int i = 0; i < 3; i++)
        app_prepare_leave(i == 0);
}

} // namespace
