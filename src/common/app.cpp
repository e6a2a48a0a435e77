// The router: one route table tried in order, the handlers of the service's own addresses
// (health, heartbeat, discovery, static assets, the icon), and the rules every answer
// follows after its handler — the 500 "Internal error" rule, the common headers, the
// access-log line — plus the pages every module shares (error page, busy page, page head)
// and the preparation gate.
//
// Runs on every request thread at once; each thread has its own RequestContext and zone.
// Shared state here is small: the gate counters under their own lock, the busy counter
// (atomic), and the configuration record, which is read-only while requests run.
#include "common/app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/config.h"
#include "common/discovery.h"
#include "common/doc.h"
#include "common/lockid.h"
#include "common/session.h"
#include "common/str.h"
#include "common/text.h"
#include "common/uitext.h"
#include "common/view.h"
#include "common/vm.h"
#include "common/sys.h"
#include "common/sys_files.h"

// Read by route_heartbeat on any request thread, hence atomic. While it is true the heartbeat
// answers 503, but no other route here looks at it.
std::atomic<bool> app_selftest_failed{false};

namespace {

constexpr u64 LOG_SLOW_MS = 1000; // fast session calls under this are counted, not logged
constexpr u32 LOG_PATH_MAX = 200;
constexpr u32 LOG_SESSION_HEAD = 12; // bytes of a session path shown before "..."
constexpr u32 LOG_SESSION_TAIL = 24; // bytes of its tail shown after
// A request with more forwarded header values than this, or with more joined text than the next
// limit, is logged with "?" in place of the addresses.
constexpr u32 FORWARDED_VALUES_MAX = 8;
constexpr u32 FORWARDED_TEXT_MAX = 511;
// 6 + 43 = 49 is the 0-based position of the "/" that opens the tail. The SESSION match,
// route_session_resources and the access log all cut the path here, so they must agree on it.
constexpr u32 SESSION_TAIL_AT = 49; // "/dv/s/", 43 bytes of id, then the tail
constexpr u32 LANGUAGE_VALUES_MAX = 16;
// Ends with "/" because route_static cuts the version out of the path together with its closing
// slash, and the two are compared byte for byte.
constexpr const char *VERSION_SEGMENT = DOVREL_VERSION "/";
constexpr const char *STATIC_PREFIX = "/dv/static/";
// Must stay the length of STATIC_PREFIX: route_static uses it as the offset where the version
// begins.
constexpr u32 STATIC_PREFIX_LEN = 11;

u32 global_zone;
std::mutex gate_lock;
// gate_viewer_busy counts a part of gate_busy, not an extra amount: an Online Viewer preparation
// raises both. The limits of 1 hold only until app_start sets the real ones.
u32 gate_limit = 1, gate_viewer_limit = 1, gate_busy = 0, gate_viewer_busy = 0;
// Raised by app_busy_page, and read and zeroed by app_housekeeping for its one warning line.
std::atomic<u64> busy_answers{0};
const char *test_prefix = "";
app_handler test_handler; // tests only, see app_set_test_handler

dsc view(const void *p, u64 n) {
    dsc d;
    dsc_make(&d, p, n);
    return d;
}

dsc cview(const char *s) {
    return view(s, std::strlen(s));
}

// Page builders ignore the result on purpose: app_dispatch looks at body_buf.failed once after the
// handler and then replaces the whole answer.
bool add(RequestContext *rc, const char *s) {
    return buf_add_bytes(&rc->body_buf, s, std::strlen(s));
}

// The lengths are compared first, so memcmp never reads past a path that is shorter than the
// wanted text.
bool path_is(const RequestContext *rc, const char *p) {
    u64 n = std::strlen(p);
    return rc->path.length == n && std::memcmp(rc->path.pointer, p, n) == 0;
}

// Both sides go through the same upcasing, so a row may be written in any case and "/OP/View.aspx"
// still meets "/op/view.aspx".
bool path_is_any_case(const RequestContext *rc, const char *p) {
    u64 n = std::strlen(p);
    if (rc->path.length != n)
        return false;
    for (u64 i = 0; i < n; i++)
        if (str_upcase_byte((u8)rc->path.pointer[i]) != str_upcase_byte((u8)p[i]))
            return false;
    return true;
}

bool path_starts(const RequestContext *rc, const char *p, u64 n) {
    return rc->path.length >= n && std::memcmp(rc->path.pointer, p, n) == 0;
}

// Returns a pointer into the configuration record, or an empty text when there is no
// configuration, so callers need no null check.
const dsc *ancestors_wopi() {
    const config *c = config_get();
    return c ? &c->wopi_frame_ancestors : DSC("");
}

// --- handlers of the service's own addresses ---------------------------------------------

void plain_answer(RequestContext *rc, u32 status, const char *body) {
    dsc b = cview(body);
    app_text_answer(rc, status, DSC("text/plain; charset=utf-8"), &b);
}

// Answers 200 without looking at the stop flag or the self-test; the heartbeat is the address that
// reports those.
void route_health(RequestContext *rc) {
    plain_answer(rc, 200, "OK\n");
}

// The stop flag is tested first, so a stopping service with a failed self-test reports the stop.
void route_heartbeat(RequestContext *rc) {
    if (sys_stopping())
        plain_answer(rc, 503, "UNHEALTHY: the service is stopping\n");
    else if (app_selftest_failed.load())
        plain_answer(rc, 503, "UNHEALTHY: the self-test failed\n");
    else
        plain_answer(rc, 200, "OK");
}

// Sets its headers by hand instead of through app_text_answer, which would add "no-store". The
// text comes from the document that app_start had built by discovery_rebuild.
void route_discovery(RequestContext *rc) {
    rc->status = 200;
    app_set_content_type(rc, DSC("text/xml; charset=utf-8"));
    app_set_header(rc, DSC("Cache-Control"), DSC("no-cache"));
    discovery_copy(&rc->body_buf);
}

struct asset_type {
    const char *name;
    const char *content_type;
};

// The assets the static route serves, with their content types; any other name is 404.
const asset_type asset_types[] = {
    {"viewer.css", "text/css; charset=utf-8"},
    {"start.js", "text/javascript; charset=utf-8"},
    {"editor.js", "text/javascript; charset=utf-8"},
    {"editor.css", "text/css; charset=utf-8"},
    {"slides.js", "text/javascript; charset=utf-8"},
    {"karvon-logo.png", "image/png"},
    {"favicon.ico", "image/x-icon"},
};

// Takes the type from the fixed table first and only then looks for the data. A name must be in
// both: an asset that is linked in but has no row in asset_types is a 404, so a new asset needs a
// row there.
void serve_asset(RequestContext *rc, const dsc *name, const char *cache_control) {
    const char *type = nullptr;
    for (const asset_type &t : asset_types)
        if (name->length == std::strlen(t.name) &&
            std::memcmp(name->pointer, t.name, name->length) == 0)
            type = t.content_type;
    // The search for the data is skipped when the table has no type, so an unlisted name never
    // reaches app_asset_find.
    const app_asset *a = type ? app_asset_find(name) : nullptr;
    if (!a) {
        app_not_found(rc);
        return;
    }
    rc->status = 200;
    dsc ct = cview(type);
    app_set_content_type(rc, &ct);
    dsc cc = cview(cache_control);
    app_set_header(rc, DSC("Cache-Control"), &cc);
    buf_add_bytes(&rc->body_buf, a->data, a->size);
}

void route_static(RequestContext *rc) {
    // The name is after the last "/"; the version segment is what lies between the
    // prefix and that "/", inclusive. Every version is served; only a matching one may
    // be kept for a year.
    u32 last = dsc_last_index(&rc->path, '/'); // 1-based; at least the prefix's own "/"
    dsc name, version;
    // A 1-based position of the last "/" is also the 0-based start of what follows it. For
    // "/dv/static/1.2/viewer.css" last is 15, so the name starts at offset 15 and the version is
    // the 15 - 11 = 4 bytes "1.2/".
    dsc_sub(&name, &rc->path, last, rc->path.length);
    // For "/dv/static/viewer.css" last is 11 and the version has length 0. That is still served,
    // but as "no-cache", since it does not equal VERSION_SEGMENT.
    dsc_sub(&version, &rc->path, STATIC_PREFIX_LEN, last - STATIC_PREFIX_LEN);
    bool current = version.length == std::strlen(VERSION_SEGMENT) &&
                   std::memcmp(version.pointer, VERSION_SEGMENT, version.length) == 0;
    // The long lifetime is tied to the version in the address: after an upgrade the pages link to
    // a new address, so a browser does not go on using the old copy.
    serve_asset(rc, &name, current ? "public, max-age=31536000, immutable" : "no-cache");
}

void route_favicon(RequestContext *rc) {
    serve_asset(rc, DSC("favicon.ico"), "no-cache");
}

// --- routes whose handlers belong to other modules ---------------------------------------
// The view flow and the sessions are linked in; the Online Viewers' start page and viewer
// answer the 404 page until their module is.

void route_view_flow(RequestContext *rc, u32 mode) {
    view_post(rc, mode);
}
void route_view(RequestContext *rc) {
    route_view_flow(rc, VIEW_MODE_VIEW);
}
void route_edit(RequestContext *rc) {
    route_view_flow(rc, VIEW_MODE_EDIT);
}
void route_present(RequestContext *rc) {
    route_view_flow(rc, VIEW_MODE_PRESENT);
}
void route_attend(RequestContext *rc) {
    route_view_flow(rc, VIEW_MODE_ATTEND);
}
// With no configuration the feature counts as switched off, and the answer is a 404 page with its
// own text rather than the general one.
void route_onenote(RequestContext *rc) {
    const config *c = config_get();
    if (c && c->enable_onenote)
        route_view_flow(rc, VIEW_MODE_NOTEBOOK);
    else
        app_error_page(rc, 404, UI_ONENOTE_OFF_TITLE, UI_ONENOTE_OFF_TEXT, ancestors_wopi());
}

// The start page of the Online Viewers.
void route_start_page(RequestContext *rc) {
    app_not_found(rc);
}
// An Online Viewer: full page (embedded false) or embedded.
void route_viewer(RequestContext *rc, bool embedded) {
    (void)embedded;
    app_not_found(rc);
}
void route_viewer_full(RequestContext *rc) {
    route_viewer(rc, false);
}
void route_viewer_embed(RequestContext *rc) {
    route_viewer(rc, true);
}
// Declared ahead of its definition because route_prepared, just below, already needs it.
bool tail_is(const dsc *tail, const char *t);
// The prepared document of a session: page -1 for "/view.pdf" and "/view.html", else a
// notebook section page.
void route_prepared(RequestContext *rc, const dsc *session_id, const dsc *tail, int page) {
    view_prepared_document(rc, session_id, tail_is(tail, "/view.html") ? VIEW_PAGE_INDEX : page);
}
// Every other session resource: the session lookup, its admission and its tails.
void route_session(RequestContext *rc, const dsc *session_id, const dsc *tail) {
    doc_route(rc, session_id, tail);
}

// A tail "/s" + 1..4 digits + ".html": the section page number, else -1.
int section_page(const dsc *tail) {
    // 2 bytes of "/s", 1 to 4 digits and 5 bytes of ".html" give 8 to 11 bytes. The length test
    // also keeps both memcmp calls inside the tail. "/seltext" has 8 bytes too, but fails on its
    // ending.
    u32 n = tail->length;
    if (n < 8 || n > 11 || std::memcmp(tail->pointer, "/s", 2) != 0 ||
        std::memcmp(tail->pointer + n - 5, ".html", 5) != 0)
        return -1;
    // Four digits at most, so the number stays within 0 to 9999 and cannot overflow. Leading zeros
    // are accepted: "/s12.html" and "/s0012.html" both give 12.
    int page = 0;
    for (u32 i = 2; i < n - 5; i++) {
        char c = tail->pointer[i];
        if (c < '0' || c > '9')
            return -1;
        page = page * 10 + (c - '0');
    }
    return page;
}

bool tail_is(const dsc *tail, const char *t) {
    return tail->length == std::strlen(t) && std::memcmp(tail->pointer, t, tail->length) == 0;
}

void route_session_resources(RequestContext *rc) {
    dsc id, tail;
    // The SESSION match has already made sure that the path has at least 50 bytes and a "/" at
    // offset 49, so both cuts lie inside it. The 43 bytes of the id are not examined here; that is
    // left to the handlers that receive it.
    dsc_sub(&id, &rc->path, 6, 43);
    dsc_sub(&tail, &rc->path, SESSION_TAIL_AT, rc->path.length);
    // The page number decides who answers: prepared documents go to the view flow, everything else
    // to the session module. A POST to "/view.pdf" is in the second group, because
    // app_session_page accepts only GET and HEAD.
    int page = app_session_page(rc->method, &tail);
    if (page == APP_SESSION_OTHER)
        route_session(rc, &id, &tail);
    else
        route_prepared(rc, &id, &tail, page);
}

void route_not_found(RequestContext *rc) {
    app_not_found(rc);
}

// Reached only by methods other than GET, HEAD and POST, because the row before it in the table
// takes those. HTTP requires a 405 to carry the Allow header.
void route_not_allowed(RequestContext *rc) {
    app_set_header(rc, DSC("Allow"), DSC("GET, HEAD, POST"));
    app_error_page(rc, 405, UI_PAGE_METHOD_TITLE, UI_PAGE_METHOD_TEXT, ancestors_wopi());
}

// --- the route table ---------------------------------------------------------------------

enum route_match : u8 { EXACT, ANY_CASE, PREFIX, SESSION, ANYTHING };
// GET also stands for HEAD. OTHER is exactly what GET_OR_POST refuses, so the two closing rows of
// the table cover every method between them.
enum route_methods : u8 { GET, ANY, GET_OR_POST, OTHER };

// One row of the table. A request takes the row only when both its method and its path fit; a path
// that fits with the wrong method falls through to later rows.
struct route {
    const char *path;
    route_match match;
    route_methods methods;
    app_handler handler;
    bool logged_when_ok; // false: a 200 answer is not written to the access log
};

// The first fitting row wins, so order matters. A POST to "/hosting/health" passes its GET row and
// ends at the 404 row, while a PUT there ends at the 405 row. The two ANYTHING rows must stay
// last: a row behind them would never be reached, and app_route_index relies on them to end its
// loop.
const route routes[] = {
    {"/hosting/discovery", EXACT, GET, route_discovery, true},
    {"/hosting/health", EXACT, GET, route_health, false},
    {"/hosting/heartbeats.ashx", ANY_CASE, GET, route_heartbeat, false},
    {"/dv/view", EXACT, ANY, route_view, true},
    {"/dv/edit", EXACT, ANY, route_edit, true},
    {"/dv/present", EXACT, ANY, route_present, true},
    {"/dv/attend", EXACT, ANY, route_attend, true},
    {"/dv/onenote", EXACT, ANY, route_onenote, true},
    {"/", EXACT, GET, route_start_page, true},
    {"/op/generate.aspx", ANY_CASE, GET, route_start_page, true},
    {"/op/view.aspx", ANY_CASE, GET, route_viewer_full, true},
    {"/op/embed.aspx", ANY_CASE, GET, route_viewer_embed, true},
    {STATIC_PREFIX, PREFIX, GET, route_static, true},
    {"/favicon.ico", EXACT, GET, route_favicon, true},
    {"/dv/s/", SESSION, ANY, route_session_resources, true},
    {"", ANYTHING, GET_OR_POST, route_not_found, true},
    {"", ANYTHING, OTHER, route_not_allowed, true},
};

// Stands in for a table row when the test handler answers, so that the logging code in
// app_dispatch has a row to read. Its handler is null because app_dispatch calls test_handler
// itself.
const route test_route = {"", ANYTHING, ANY, nullptr, true};

// Checks the method before the path; both must fit.
bool route_matches(const route &r, const RequestContext *rc) {
    u32 m = rc->method;
    bool get = m == APP_METHOD_GET || m == APP_METHOD_HEAD;
    switch (r.methods) {
    case GET:
        if (!get)
            return false;
        break;
    case ANY:
        break;
    case GET_OR_POST:
        if (!get && m != APP_METHOD_POST)
            return false;
        break;
    case OTHER:
        if (get || m == APP_METHOD_POST)
            return false;
        break;
    }
    switch (r.match) {
    case EXACT:
        return path_is(rc, r.path);
    case ANY_CASE:
        return path_is_any_case(rc, r.path);
    case PREFIX:
        return path_starts(rc, r.path, std::strlen(r.path));
    case SESSION:
        // The length must be at least 50 before the byte at offset 49 may be read. A path such as
        // "/dv/s/abc", or one whose id is not 43 bytes long, does not fit and ends at the closing
        // rows.
        return path_starts(rc, "/dv/s/", 6) && rc->path.length >= SESSION_TAIL_AT + 1 &&
               rc->path.pointer[SESSION_TAIL_AT] == '/';
    case ANYTHING:
        return true;
    }
    return false;
}

} // namespace

// Tells from method and path alone, without a RequestContext, whether the request would go to one
// of the five handlers named below. It therefore repeats the matching rules of route_matches, and
// a change to EXACT, PREFIX or ANY_CASE must be made in both places.
bool app_own_address(u32 method, const dsc *path) {
    if (method != APP_METHOD_GET && method != APP_METHOD_HEAD)
        return false;
    // A test handler comes before the table in app_dispatch, and may take its time.
    u64 tn = std::strlen(test_prefix);
    if (test_handler && path->length >= tn && std::memcmp(path->pointer, test_prefix, tn) == 0)
        return false;
    for (const route &r : routes) {
        // Rows are recognised by their handler, so moving a row or changing its path needs no
        // change here. A new light handler has to be added to this list.
        bool own = r.handler == route_discovery || r.handler == route_health ||
                   r.handler == route_heartbeat || r.handler == route_static ||
                   r.handler == route_favicon;
        if (!own)
            continue;
        u64 n = std::strlen(r.path);
        bool hit = false;
        if (r.match == EXACT)
            hit = path->length == n && std::memcmp(path->pointer, r.path, n) == 0;
        if (r.match == PREFIX)
            hit = path->length >= n && std::memcmp(path->pointer, r.path, n) == 0;
        // The loop ends at the first differing byte, because hit is part of its condition.
        if (r.match == ANY_CASE) {
            hit = path->length == n;
            for (u64 i = 0; hit && i < n; i++)
                hit = str_upcase_byte((u8)path->pointer[i]) == str_upcase_byte((u8)r.path[i]);
        }
        // No row before an own row takes any of its paths: app_dispatch picks this row too.
        if (hit)
            return true;
    }
    return false;
}

namespace {

// --- after the handler -------------------------------------------------------------------

// What a replaced answer and a finished request both give up: the handler's body through
// its release callback (called once) and the headers set so far.
void release_answer(RequestContext *rc) {
    if (rc->release) {
        // The callback is cleared before it is called, so when app_request_done comes after
        // drop_answer the body is not released a second time.
        app_release_fn f = rc->release;
        rc->release = nullptr;
        f(rc->release_arg);
    }
    // Only the first header_count pairs hold copies; app_set_header keeps this true by freeing a
    // half-made pair itself.
    for (u32 i = 0; i < rc->header_count; i++) {
        str_free(&rc->header_name[i]);
        str_free(&rc->header_value[i]);
    }
    rc->header_count = 0;
}

// Throws away whatever the handler built and puts the plain 500 in its place. The dropped callback
// runs here and not in app_request_done, so it tells a handler that its answer will not be sent,
// before the release callback gives up the body.
void drop_answer(RequestContext *rc) {
    if (rc->dropped) {
        app_release_fn f = rc->dropped;
        rc->dropped = nullptr;
        f(rc->dropped_arg);
    }
    release_answer(rc);
    str_free(&rc->body_file);
    str_free(&rc->content_type);
    buf_free(&rc->body_buf);
    // Cleared before the replacement headers are set, so that a failure while building the 500
    // itself shows up as a new error.
    rc->error = 0;
    rc->status = 500;
    app_set_content_type(rc, DSC("text/plain; charset=utf-8"));
    app_set_header(rc, DSC("Cache-Control"), DSC("no-store"));
    buf_add_bytes(&rc->body_buf, "Internal error\n", 15);
}

// Replaces everything outside 0x21 to 0x7E, space included, so text from the request can neither
// break the line nor look like another field: "/a b" becomes "/a?b". It writes exactly n bytes and
// checks no room, so callers must limit n.
void put_clean(char *out, u32 *at, const char *p, u32 n) {
    for (u32 i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        out[(*at)++] = (c >= 0x21 && c <= 0x7E) ? (char)c : '?';
    }
}

// The client of the log line: the forwarded addresses (reduced) and " via " the peer.
void log_client(RequestContext *rc, char *out, u32 *at, u32 cap) {
    dsc value;
    // Without a forwarded header the log shows the peer alone, cut to 64 bytes.
    if (!rc->header_get || !rc->header_get(rc, DSC("X-Forwarded-For"), &value)) {
        put_clean(out, at, rc->peer.pointer, rc->peer.length < 64 ? rc->peer.length : 64);
        return;
    }
    char joined[FORWARDED_TEXT_MAX + 1];
    u32 jn = 0;
    bool ok = true;
    // A request may carry the header several times; the values are joined with commas into one
    // list, in the order in which they came.
    for (u32 n = 0; ok; n++) {
        if (!rc->header_value_get(rc, DSC("X-Forwarded-For"), n, &value))
            break;
        // The comma counts too: with 500 bytes joined, a further value of 10 bytes just fits (511)
        // and one of 11 does not. On either limit the whole list is given up, not shortened.
        if (n >= FORWARDED_VALUES_MAX || jn + (n ? 1 : 0) + value.length > FORWARDED_TEXT_MAX) {
            ok = false;
            break;
        }
        if (n)
            joined[jn++] = ',';
        std::memcpy(joined + jn, value.pointer, value.length);
        jn += value.length;
    }
    dsc list;
    dsc_init(&list);
    dsc header = view(joined, jn);
    if (ok)
        ok = text_address_list(&list, &header);
    // Keeps 100 bytes of cap free for what follows, which needs at most 5 for " via " and 64 for
    // the peer. With cap 700 the list may have up to 599 bytes.
    if (ok && list.length < cap - 100) {
        std::memcpy(out + *at, list.pointer, list.length);
        *at += list.length;
    } else {
        out[(*at)++] = '?';
    }
    str_free(&list);
    std::memcpy(out + *at, " via ", 5);
    *at += 5;
    put_clean(out, at, rc->peer.pointer, rc->peer.length < 64 ? rc->peer.length : 64);
}

void access_log(RequestContext *rc, u64 elapsed) {
    // Large enough for the longest parts together: under 700 bytes of client, 200 of path, and the
    // method, status, time and a 36-character reference. This matters because snprintf returns the
    // length it wanted, and that is added to at without a check.
    char line[1200];
    u32 at = 0;
    log_client(rc, line, &at, 700);
    static const char *const methods[] = {"OTHER", "GET", "HEAD", "POST", "OTHER"};
    // Method numbers above 4 are shown as "OTHER", which keeps the index inside the array.
    at += (u32)std::snprintf(line + at, sizeof line - at, " %s ",
                             methods[rc->method <= 4 ? rc->method : 0]);
    const char *p = rc->path.pointer;
    u32 n = rc->path.length;
    // Keeps the full session id out of the log: the first 12 bytes are "/dv/s/" and 6 bytes of the
    // id, then "..." and up to 24 bytes of the tail, as in "/dv/s/abcdef.../state".
    if (n > LOG_SESSION_HEAD && path_starts(rc, "/dv/s/", 6)) {
        put_clean(line, &at, p, LOG_SESSION_HEAD);
        std::memcpy(line + at, "...", 3);
        at += 3;
        if (n > SESSION_TAIL_AT) {
            u32 t = n - SESSION_TAIL_AT;
            put_clean(line, &at, p + SESSION_TAIL_AT, t < LOG_SESSION_TAIL ? t : LOG_SESSION_TAIL);
        }
    } else {
        put_clean(line, &at, p, n < LOG_PATH_MAX ? n : LOG_PATH_MAX);
    }
    at += (u32)std::snprintf(line + at, sizeof line - at, " %u %llu ms", rc->status,
                             (unsigned long long)elapsed);
    // Present only when something during the request asked for a reference, so that the line can
    // be matched with the error page and the other log lines.
    if (rc->reference.length > 0)
        at += (u32)std::snprintf(line + at, sizeof line - at, " [ref %.*s]",
                                 (int)rc->reference.length, rc->reference.pointer);
    dsc d = view(line, at);
    log_write(LOG_LEVEL_INFO, &d);
}

// A fast successful session call of these tails is counted by the session, not logged.
bool counted_session_call(const RequestContext *rc, u64 elapsed) {
    // Slow calls and all answers other than 200 still get their line; only the routine traffic of
    // an open session is left out.
    if (rc->status != 200 || elapsed >= LOG_SLOW_MS || !path_starts(rc, "/dv/s/", 6) ||
        rc->path.length <= SESSION_TAIL_AT)
        return false;
    dsc tail;
    dsc_sub(&tail, &rc->path, SESSION_TAIL_AT, rc->path.length);
    static const char *const tails[] = {"/events", "/client", "/state",
                                        "/tile",   "/input",  "/seltext"};
    for (const char *t : tails)
        if (tail_is(&tail, t))
            return true;
    return false;
}

// The listener writes header names and values as they stand: a line break or NUL from
// anything a handler passes on (a host's file name, a configured address) would end the
// header early and start one of the sender's choosing, so such an answer is not built.
bool header_text_ok(const dsc *d, bool name) {
    // A name follows stricter rules than a value: it may not be empty or hold spaces, control
    // characters, colons or bytes from 0x7F up. A value may hold any of these except CR, LF and
    // NUL.
    if (name && d->length == 0)
        return false;
    for (u32 i = 0; i < d->length; i++) {
        unsigned char c = (unsigned char)d->pointer[i];
        if (c == '\r' || c == '\n' || c == 0)
            return false;
        if (name && (c <= 0x20 || c == ':' || c >= 0x7F))
            return false;
    }
    return true;
}

} // namespace

// --- the listener's side -----------------------------------------------------------------

bool app_request_init(RequestContext *rc, u32 thread_number) {
    // Zeroes the whole context first; the descriptors and the buffer are then set up one by one
    // below. Called once for a thread's context, while app_request_reset prepares it for each
    // request.
    std::memset((void *)rc, 0, sizeof *rc);
    char name[16];
    // "RQ_" and at most 10 digits fill 13 of the 16 bytes, so the name is never cut.
    int n = std::snprintf(name, sizeof name, "RQ_%u", thread_number);
    dsc zn = view(name, (u64)n);
    rc->thread_number = thread_number;
    // A status with its low bit set means success; the str_copy calls in this file are tested in
    // the same way.
    if (!(vm_create_zone(&rc->zone, VM_FIRST_FIT, 0, 0, VM_DEFAULT_EXTEND * 4, 0,
                         VM_DEFAULT_QUANTUM, VM_DEFAULT_ALIGNMENT, 0, &zn) &
          1))
        return false;
    dsc_init(&rc->content_type);
    dsc_init(&rc->body_file);
    dsc_init(&rc->reference);
    for (u32 i = 0; i < APP_MAX_HEADERS; i++) {
        dsc_init(&rc->header_name[i]);
        dsc_init(&rc->header_value[i]);
    }
    // Runs one past APP_POOL_STRINGS on purpose: the last entry is the spare that app_pool_string
    // hands out when the pool is used up.
    for (u32 i = 0; i <= APP_POOL_STRINGS; i++)
        dsc_init(&rc->pool[i]);
    buf_init(&rc->body_buf, str_zone(), APP_ANSWER_LIMIT);
    app_request_reset(rc);
    return true;
}

// Only sets defaults and frees nothing. On a used context app_request_done must have run first, or
// the headers and callbacks still held would be forgotten.
void app_request_reset(RequestContext *rc) {
    rc->method = APP_METHOD_OTHER;
    rc->path = view("/", 1);
    rc->query = view(nullptr, 0);
    dsc64_empty(&rc->body);
    rc->body_too_large = 0;
    rc->peer = view("?", 1);
    // A handler that never sets a status therefore answers 500, not 200.
    rc->status = 500;
    rc->header_count = 0;
    rc->release = nullptr;
    rc->release_arg = nullptr;
    rc->dropped = nullptr;
    rc->dropped_arg = nullptr;
    rc->pool_count = 0;
    rc->error = 0;
    rc->start_ms = sys_monotonic_ms();
    // -1 means not chosen yet; app_language fills it in on first use.
    rc->language = -1;
    rc->language_used = false;
}

void app_request_done(RequestContext *rc) {
    // Comes first, while the pool strings and the thread's zone still exist, since the release
    // callback may need memory held there.
    release_answer(rc);
    for (u32 i = 0; i <= APP_POOL_STRINGS; i++)
        if (rc->pool[i].length)
            str_free(&rc->pool[i]);
    rc->pool_count = 0;
    str_free(&rc->content_type);
    str_free(&rc->body_file);
    str_free(&rc->reference);
    buf_free(&rc->body_buf);
    // Frees in one step everything the request took from the zone, such as the results of
    // app_string. It must come last, and nothing from the zone may be kept beyond the request.
    vm_reset_zone(rc->zone);
}

// A status without a case gets the words for 500, so a handler that starts to use a new code needs
// a case here: 409 would now read "Internal Server Error".
dsc app_reason(u32 status) {
    switch (status) {
    case 200:
        return *DSC("OK");
    case 400:
        return *DSC("Bad Request");
    case 401:
        return *DSC("Unauthorized");
    case 403:
        return *DSC("Forbidden");
    case 404:
        return *DSC("Not Found");
    case 405:
        return *DSC("Method Not Allowed");
    case 410:
        return *DSC("Gone");
    case 413:
        return *DSC("Payload Too Large");
    case 415:
        return *DSC("Unsupported Media Type");
    case 431:
        return *DSC("Request Header Fields Too Large");
    case 502:
        return *DSC("Bad Gateway");
    case 503:
        return *DSC("Service Unavailable");
    default:
        return *DSC("Internal Server Error");
    }
}

u32 app_route_index(const RequestContext *rc) {
    u32 i = 0;
    while (!route_matches(routes[i], rc))
        i++; // the last two routes take every method between them
    return i;
}

// Gives a page number of 0 to 9999, one of the two VIEW_PAGE values, or APP_SESSION_OTHER for
// everything that is not a prepared document.
int app_session_page(u32 method, const dsc *tail) {
    if (method != APP_METHOD_GET && method != APP_METHOD_HEAD)
        return APP_SESSION_OTHER;
    if (tail_is(tail, "/view.pdf"))
        return VIEW_PAGE_PDF;
    if (tail_is(tail, "/view.html"))
        return VIEW_PAGE_INDEX;
    int page = section_page(tail);
    return page >= 0 ? page : APP_SESSION_OTHER;
}

void app_dispatch(RequestContext *rc) {
    const route *hit = nullptr;
    // Remembered before the handler runs, so that the comparison afterwards shows whether memory
    // ran out during this request and not during an earlier one on the same thread.
    const u64 no_memory = vm_thread_no_memory();
    if (test_handler && path_starts(rc, test_prefix, std::strlen(test_prefix))) {
        hit = &test_route;
        test_handler(rc);
    } else {
        hit = &routes[app_route_index(rc)];
        hit->handler(rc);
    }

    // A refusal made while memory ran out may blame the request, the host or the load for
    // what was only a failed allocation (a parameter that could not be copied looks
    // missing): it is the 500 instead.
    if (rc->status >= 400 && vm_thread_no_memory() != no_memory)
        rc->error = 1;
    if (rc->error || rc->body_buf.failed)
        drop_answer(rc);
    // Added after a possible drop_answer, so that the 500 carries the common headers too.
    app_set_header(rc, DSC("X-Content-Type-Options"), DSC("nosniff"));
    app_set_header(rc, DSC("Referrer-Policy"), DSC("no-referrer"));
    const config *c = config_get();
    if (c && c->external.https)
        app_set_header(rc, DSC("Strict-Transport-Security"), DSC("max-age=31536000"));
    // The answer depended on Accept-Language, and a cache must not give it to a reader with
    // another language.
    if (rc->language_used)
        app_set_header(rc, DSC("Vary"), DSC("Accept-Language"));
    // The common headers may not fit behind a handler's sixteen: then the answer is the
    // 500 after all, with room for them.
    if (rc->error) {
        drop_answer(rc);
        app_set_header(rc, DSC("X-Content-Type-Options"), DSC("nosniff"));
        app_set_header(rc, DSC("Referrer-Policy"), DSC("no-referrer"));
        if (c && c->external.https)
            app_set_header(rc, DSC("Strict-Transport-Security"), DSC("max-age=31536000"));
    }

    // Counts from app_request_reset to the finished answer; sending it to the client is not
    // included.
    u64 elapsed = sys_monotonic_ms() - rc->start_ms;
    // Regular probes of health and heartbeat stay out of the log while they succeed; a 503 from
    // the heartbeat is still written.
    if (rc->status == 200 && !hit->logged_when_ok)
        return;
    if (counted_session_call(rc, elapsed))
        return;
    access_log(rc, elapsed);
}

// --- for handlers ------------------------------------------------------------------------

void app_set_header(RequestContext *rc, const dsc *name, const dsc *value) {
    // A failure is not returned to the caller but kept in rc->error, which makes app_dispatch
    // replace the whole answer. An existing header of the same name is not replaced: setting a
    // name twice sends it twice.
    if (rc->header_count >= APP_MAX_HEADERS || !header_text_ok(name, true) ||
        !header_text_ok(value, false)) {
        rc->error = 1;
        return;
    }
    // The count is raised only after both copies succeeded, so release_answer never meets half a
    // pair.
    u32 i = rc->header_count;
    if (!(str_copy(&rc->header_name[i], name) & 1) ||
        !(str_copy(&rc->header_value[i], value) & 1)) {
        str_free(&rc->header_name[i]);
        str_free(&rc->header_value[i]);
        rc->error = 1;
        return;
    }
    rc->header_count++;
}

void app_set_content_type(RequestContext *rc, const dsc *content_type) {
    if (!header_text_ok(content_type, false) || !(str_copy(&rc->content_type, content_type) & 1))
        rc->error = 1;
}

// Adds to the body buffer and does not empty it, so it is meant for answers whose body is still
// empty.
void app_text_answer(RequestContext *rc, u32 status, const dsc *content_type, const dsc *body) {
    rc->status = status;
    app_set_content_type(rc, content_type);
    app_set_header(rc, DSC("Cache-Control"), DSC("no-store"));
    buf_add(&rc->body_buf, body);
}

// Leaves the body element open: the caller writes the content and the closing tags.
void app_page_head(RequestContext *rc, i32 language, const dsc *title, const dsc *body_class,
                   bool start_script) {
    app_page_head_only(rc, language, title, start_script, nullptr);
    add(rc, "<body class=\"");
    buf_add_html(&rc->body_buf, body_class);
    add(rc, "\">\n");
}

void app_page_head_only(RequestContext *rc, i32 language, const dsc *title, bool start_script,
                        const char *style_sheet) {
    buf *b = &rc->body_buf;
    add(rc, "<!DOCTYPE html>\n<html lang=\"");
    dsc tag = language_tag(language);
    buf_add(b, &tag);
    // The text closes the lang attribute and leaves the quote of dir open; the text added next
    // begins with the quote that closes whichever of the two is open.
    if (language_rtl(language))
        add(rc, "\" dir=\"rtl");
    add(rc,
        "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\"><title>");
    buf_add_html(b, title);
    // The links carry the program version, which is the form of address that route_static lets
    // browsers keep for a year.
    add(rc, "</title><link rel=\"icon\" href=\"/dv/static/" DOVREL_VERSION
            "/favicon.ico\" type=\"image/x-icon\"><link rel=\"stylesheet\" "
            "href=\"/dv/static/" DOVREL_VERSION "/viewer.css\">");
    // Linked after viewer.css, so where rules are equal in weight the page's own sheet wins. The
    // name goes in unescaped and must be one that asset_types lists.
    if (style_sheet) {
        add(rc, "<link rel=\"stylesheet\" href=\"/dv/static/" DOVREL_VERSION "/");
        add(rc, style_sheet);
        add(rc, "\">");
    }
    if (start_script)
        add(rc, "<script src=\"/dv/static/" DOVREL_VERSION "/start.js\" defer></script>");
    add(rc, "</head>\n");
}

void app_page_headers(RequestContext *rc, const dsc *frame_ancestors) {
    // The allowed ancestors are appended to the end of the policy, so frame-ancestors has to stay
    // its last directive. With null only 'self' remains. No script source is named, so scripts
    // fall under default-src 'none'; the two page builders here that use these headers pass
    // start_script as false.
    dsc *v = app_pool_string(rc);
    str_concat(v,
               DSC("default-src 'none'; style-src 'self'; img-src 'self'; frame-src 'self'; "
                   "base-uri 'none'; form-action 'none'; frame-ancestors 'self' "),
               frame_ancestors ? frame_ancestors : DSC(""), nullptr);
    app_set_header(rc, DSC("Content-Security-Policy"), v);
    app_set_header(rc, DSC("Cache-Control"), DSC("no-store"));
    app_set_content_type(rc, DSC("text/html; charset=utf-8"));
}

void app_error_page(RequestContext *rc, u32 status, ui_text_id title_text, ui_text_id message_text,
                    const dsc *frame_ancestors, const dsc *arg) {
    // Sets status, headers and body, so a handler can simply return afterwards. The title and the
    // reference are put in as escaped or formatted text, and arg goes into the message text.
    rc->status = status;
    app_page_headers(rc, frame_ancestors);
    i32 lang = app_language(rc);
    dsc title = ui_text(lang, title_text);
    app_page_head(rc, lang, &title, DSC("msg"), false);
    add(rc, "<main><h1>");
    buf_add_html(&rc->body_buf, &title);
    add(rc, "</h1><p>");
    ui_text_html(&rc->body_buf, lang, message_text, arg);
    add(rc, "</p>");
    // Shown only if app_reference was called earlier in the request; a handler that wants the
    // reference on the page must ask for it first.
    if (rc->reference.length > 0) {
        add(rc, "<p class=\"ref\">");
        ui_text_html(&rc->body_buf, lang, UI_PAGE_REF_HTML, &rc->reference);
        add(rc, "</p>");
    }
    add(rc, "</main>\n</body></html>\n");
}

void app_busy_page(RequestContext *rc, const dsc *frame_ancestors) {
    busy_answers.fetch_add(1);
    // A 200 with a Refresh header makes the browser repeat the request by itself after 5 seconds,
    // by which time a place at the gate may be free.
    rc->status = 200;
    app_page_headers(rc, frame_ancestors);
    app_set_header(rc, DSC("Refresh"), DSC("5"));
    i32 lang = app_language(rc);
    dsc title = ui_text(lang, UI_PAGE_WAIT_TITLE);
    app_page_head(rc, lang, &title, DSC("msg"), false);
    add(rc, "<main><h1>");
    buf_add_html(&rc->body_buf, &title);
    add(rc, "</h1><p>");
    dsc text = ui_text(lang, UI_PAGE_WAIT_TEXT);
    buf_add_html(&rc->body_buf, &text);
    add(rc, "</p></main>\n</body></html>\n");
}

i32 app_language(RequestContext *rc) {
    // Set even when the language is already known, because app_dispatch derives the Vary header
    // from it.
    rc->language_used = true;
    if (rc->language >= 0)
        return rc->language;
    dsc values[LANGUAGE_VALUES_MAX];
    u32 n = 0;
    // Collects up to 16 separate Accept-Language headers. Without a getter or a header n stays 0,
    // and language_pick decides from an empty list.
    while (n < LANGUAGE_VALUES_MAX && rc->header_value_get &&
           rc->header_value_get(rc, DSC("Accept-Language"), n, &values[n]))
        n++;
    rc->language = language_pick(values, n);
    return rc->language;
}

const dsc *app_reference(RequestContext *rc) {
    // Made on first use and then kept, so the page, the log lines and the access log of one
    // request show the same reference.
    if (rc->reference.length > 0)
        return &rc->reference;
    u8 r[16];
    if (!sys_random(r, sizeof r)) {
        // Without the kernel's generator the reference only has to tell requests apart.
        u64 t = sys_monotonic_ms() ^ ((u64)(uintptr_t)rc << 16);
        for (u32 i = 0; i < 16; i++)
            r[i] = (u8)(t >> ((i % 8) * 8)) ^ (u8)(i * 37);
    }
    // These two lines fix the marker bits of a random UUID: a byte 0xA7 becomes 0x47 here, and
    // 0xF3 becomes 0xB3 on the next line.
    r[6] = (u8)((r[6] & 0x0F) | 0x40); // version 4
    r[8] = (u8)((r[8] & 0x3F) | 0x80); // variant 1
    // 32 hex digits and 4 dashes make 36 characters. No closing NUL is written, since the length
    // is passed along.
    char text[37];
    static const char hex[] = "0123456789abcdef";
    u32 at = 0;
    for (u32 i = 0; i < 16; i++) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[at++] = '-';
        text[at++] = hex[r[i] >> 4];
        text[at++] = hex[r[i] & 15];
    }
    dsc d = view(text, at);
    if (!(str_copy(&rc->reference, &d) & 1))
        rc->error = 1;
    return &rc->reference;
}

// Creates the reference if the request has none yet, so a later error page and the access-log line
// will show it as well.
void app_log_with_reference(RequestContext *rc, int level, const dsc *text) {
    log_concat(level, text, DSC(" [ref "), app_reference(rc), DSC("]"), nullptr);
}

dsc *app_pool_string(RequestContext *rc) {
    // Never returns null, so callers can write to the result without a check. When the pool is
    // used up they share the spare, which is emptied each time, and rc->error makes sure that the
    // answer becomes the 500.
    if (rc->pool_count >= APP_POOL_STRINGS) {
        rc->error = 1;
        dsc *spare = &rc->pool[APP_POOL_STRINGS];
        str_free(spare);
        return spare;
    }
    return &rc->pool[rc->pool_count++];
}

dsc app_string(RequestContext *rc, const void *p, u64 n) {
    // An empty text is a valid result and not an error, and takes no memory.
    if (n == 0)
        return view(nullptr, 0);
    // The copy lives in the thread's zone until app_request_done resets it and is never freed
    // singly. A text that is too long is treated like failed memory: an empty result with
    // rc->error set.
    void *block = n <= DSC_MAX_LENGTH ? vm_get_z(rc->zone, n) : nullptr;
    if (!block) {
        rc->error = 1;
        return view(nullptr, 0);
    }
    std::memcpy(block, p, n);
    return view(block, n);
}

void app_not_found(RequestContext *rc) {
    app_error_page(rc, 404, UI_PAGE_NOT_FOUND_TITLE, UI_PAGE_NOTHING_TEXT, ancestors_wopi());
}

u32 app_gate_limit(u32 threads) {
    // Leaves two threads free from 5 up and one from 2 to 4, so that preparations cannot take all
    // of them: 16 gives 14, 5 gives 3, 4 gives 3, 2 gives 1. The result is never 0, which would
    // shut the gate for good.
    return threads >= 5 ? threads - 2 : threads < 2 ? 1 : threads - 1;
}

const dsc *app_wopi_ancestors() {
    return ancestors_wopi();
}

const dsc *app_viewer_ancestors() {
    const config *c = config_get();
    return c ? &c->viewer_frame_ancestors : DSC("");
}

// On true the caller holds a place and must give it back through app_prepare_leave with the same
// online_viewer value. On false the busy page is already in rc and the caller only has to return.
bool app_prepare_enter(RequestContext *rc, bool online_viewer) {
    {
        // The block ends before the page is built, so other threads do not wait at the lock
        // meanwhile.
        std::lock_guard<std::mutex> g(gate_lock);
        // Online Viewers must pass both limits, the others only the first; some places thus stay
        // open to other documents even when many viewers arrive, provided the limit is above 1.
        if (gate_busy < gate_limit && (!online_viewer || gate_viewer_busy < gate_viewer_limit)) {
            gate_busy++;
            if (online_viewer)
                gate_viewer_busy++;
            return true;
        }
    }
    app_busy_page(rc, online_viewer ? app_viewer_ancestors() : app_wopi_ancestors());
    return false;
}

void app_prepare_leave(bool online_viewer) {
    std::lock_guard<std::mutex> g(gate_lock);
    // The counters stop at 0; being unsigned, they would otherwise wrap to a huge value and keep
    // the gate shut.
    if (gate_busy)
        gate_busy--;
    if (online_viewer && gate_viewer_busy)
        gate_viewer_busy--;
}

// Works only with the environment variable set. The prefix is kept as a pointer and not copied, so
// it must outlive its use, and it must be a real string even when handler is null to switch the
// hook off, because app_own_address measures it.
bool app_set_test_handler(const char *prefix, app_handler handler) {
    if (!std::getenv("DOVREL_TEST_HOOKS"))
        return false;
    test_handler = nullptr;
    test_prefix = prefix;
    test_handler = handler;
    return true;
}

const app_asset *app_asset_find(const dsc *name) {
    for (u32 i = 0; i < app_asset_count; i++)
        if (std::strlen(app_assets[i].name) == name->length &&
            std::memcmp(app_assets[i].name, name->pointer, name->length) == 0)
            return &app_assets[i];
    return nullptr;
}

// --- the service run ---------------------------------------------------------------------

bool app_start(dsc *err) {
    const config *c = config_get();
    if (c)
        config_log_warnings(c);
    if (!(vm_create_zone(&global_zone, VM_FIRST_FIT, 0, 0, VM_DEFAULT_EXTEND, 0, VM_DEFAULT_QUANTUM,
                         VM_DEFAULT_ALIGNMENT, 0, DSC("WOPI$GLOBAL")) &
          1)) {
        str_copy(err, DSC("cannot create the global memory zone"));
        return false;
    }
    dsc dir, report;
    dsc_init(&dir);
    dsc_init(&report);
    sys_program_dir(&dir);
    catalog_load(&report, &dir);
    // Logged in every case; the result of loading the texts does not stop the start.
    log_write(LOG_LEVEL_INFO, &report);
    str_free(&report);
    str_free(&dir);
    // The lock key, when documents may be edited (without it every edit open fails).
    if (c && c->enable_editing)
        lockid_key_load(&c->data_dir);
    // Without a configuration the start goes on with built-in values: 1000 sessions, 30 idle
    // minutes and, further down, 16 threads.
    if (!session_table_start(c ? c->max_sessions : 1000, c ? c->session_idle_minutes : 30, err))
        return false;

    u32 limit = app_gate_limit(c ? c->threads : 16);
    {
        std::lock_guard<std::mutex> g(gate_lock);
        gate_limit = limit;
        // Half of the places, rounded down: 14 gives 7 and 3 gives 1. A limit of 1 is handled
        // apart, since half of it would be 0 and no Online Viewer could ever be prepared.
        gate_viewer_limit = limit == 1 ? 1 : limit / 2;
        gate_busy = gate_viewer_busy = 0;
    }
    if (!discovery_rebuild()) {
        str_copy(err, DSC("cannot build the discovery document (proof keys unavailable?)"));
        return false;
    }
    // Comes last, so a stop flag still set from an earlier run keeps the heartbeat at 503 until
    // every step above has succeeded.
    sys_stop_set(false);
    return true;
}

void app_housekeeping() {
    // Reads and zeroes in one step, so a busy answer given at the same moment is counted either
    // now or next time. The log texts speak of the last minute, so this function has to be called
    // once a minute.
    u64 busy = busy_answers.exchange(0);
    if (busy > 0) {
        char line[300];
        int n = std::snprintf(
            line, sizeof line,
            "requests asked to come back because the server was busy preparing documents, in "
            "the last minute: %llu (documents are prepared by at most Threads - 2 requests at a "
            "time, half of them for the Online Viewers)",
            (unsigned long long)busy);
        dsc d = view(line, (u64)n);
        log_write(LOG_LEVEL_WARN, &d);
    }
    // Runs on every call, whether or not there was anything to warn about.
    session_sweep();
    u32 replaced = session_replaced_take();
    if (replaced > 0) {
        char line[200];
        int n =
            std::snprintf(line, sizeof line,
                          "Online Viewer sessions replaced by newer ones in the last minute: %u "
                          "(their share of MaxSessions was full)",
                          replaced);
        dsc d = view(line, (u64)n);
        log_write(LOG_LEVEL_WARN, &d);
    }
}

// Has to run before app_stop, which ends the document table. APP_STOP_SAVE_MS is handed over as
// the time for the saving.
void app_stop_save() {
    doc_table_save_unsaved(APP_STOP_SAVE_MS);
}

void app_stop() {
    // Takes down what app_start and the requests set up, sessions before documents. No request may
    // be running any more, since handlers use all of these.
    discovery_release();
    session_table_stop();
    doc_table_stop();
    catalog_unload();
    if (global_zone) {
        vm_reset_zone(global_zone);
    }
}
