// Fuzz target of the router: any method, path, query, headers and body go through the
// route table (app_route_index), the session addresses' tails (app_session_page) and the
// whole of app_dispatch with the real handlers. The route and the session page must agree with
// references written here from the address rules; every answer must be one of the
// statuses its route can give, with at most 16 headers, none holding a line break, the
// common headers present, and a text answer valid UTF-8. No configuration is published,
// so the view flow stops at the host check: nothing here reaches a host.
//
// The input: one byte for the method, the target up to a line feed, header lines
// ("Name: value") up to an empty line, then the body.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "common/app.h"
#include "common/str.h"
#include "common/view.h"
#include "linux/syslog.h"
#include "linux/sysplat.h"
#include "utf8_reference.h"

namespace {

// The indexes of the route table, by what the route serves.
enum : u32 {
    R_DISCOVERY = 0,
    R_HEALTH = 1,
    R_HEARTBEAT = 2,
    R_VIEW = 3, // 3..7: view, edit, present, attend, onenote
    R_ONENOTE = 7,
    R_START = 8,
    R_GENERATE = 9,
    R_VIEWER = 10,
    R_EMBED = 11,
    R_STATIC = 12,
    R_FAVICON = 13,
    R_SESSION = 14,
    R_NOT_FOUND = 15,
    R_NOT_ALLOWED = 16,
};

struct request {
    u32 method;
    std::string path, query, body;
    std::vector<std::pair<std::string, std::string>> headers;
};

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

u32 ref_route(u32 method, const std::string &p) {
    bool get = method == APP_METHOD_GET || method == APP_METHOD_HEAD;
    static const std::pair<const char *, u32> exact_get[] = {{"/hosting/discovery", R_DISCOVERY},
                                                             {"/hosting/health", R_HEALTH},
                                                             {"/", R_START},
                                                             {"/favicon.ico", R_FAVICON}};
    static const std::pair<const char *, u32> any_case_get[] = {
        {"/hosting/heartbeats.ashx", R_HEARTBEAT},
        {"/op/generate.aspx", R_GENERATE},
        {"/op/view.aspx", R_VIEWER},
        {"/op/embed.aspx", R_EMBED}};
    static const char *const actions[] = {"/dv/view", "/dv/edit", "/dv/present", "/dv/attend",
                                          "/dv/onenote"};
    if (get) {
        for (auto &e : exact_get)
            if (p == e.first)
                return e.second;
        for (auto &e : any_case_get)
            if (lower(p) == e.first)
                return e.second;
    }
    for (u32 i = 0; i < 5; i++)
        if (p == actions[i])
            return R_VIEW + i;
    if (get && p.rfind("/dv/static/", 0) == 0)
        return R_STATIC;
    // "/dv/s/", 43 bytes of session id, then the tail from its "/".
    if (p.rfind("/dv/s/", 0) == 0 && p.size() >= 50 && p[49] == '/')
        return R_SESSION;
    return get || method == APP_METHOD_POST ? R_NOT_FOUND : R_NOT_ALLOWED;
}

int ref_session_page(u32 method, const std::string &tail) {
    if (method != APP_METHOD_GET && method != APP_METHOD_HEAD)
        return APP_SESSION_OTHER;
    if (tail == "/view.pdf")
        return VIEW_PAGE_PDF;
    if (tail == "/view.html")
        return VIEW_PAGE_INDEX;
    size_t digits = tail.size() >= 7 ? tail.size() - 7 : 0;
    if (tail.rfind("/s", 0) != 0 || digits < 1 || digits > 4 ||
        tail.compare(tail.size() - 5, 5, ".html") != 0)
        return APP_SESSION_OTHER;
    std::string d = tail.substr(2, digits);
    if (d.find_first_not_of("0123456789") != std::string::npos)
        return APP_SESSION_OTHER;
    return std::stoi(d);
}

const request *g_request;

bool header_value(const RequestContext *, const dsc *name, u32 n, dsc *value) {
    std::string want = lower(std::string(name->pointer, name->length));
    for (auto &h : g_request->headers)
        if (lower(h.first) == want && n-- == 0) {
            dsc_make(value, h.second.data(), h.second.size());
            return true;
        }
    return false;
}

bool header_first(const RequestContext *rc, const dsc *name, dsc *value) {
    return header_value(rc, name, 0, value);
}

bool parse_input(const uint8_t *data, size_t size, request *r) {
    if (size == 0)
        return false;
    static const u32 methods[] = {APP_METHOD_GET, APP_METHOD_HEAD, APP_METHOD_POST,
                                  APP_METHOD_OTHER};
    r->method = methods[data[0] % 4];
    std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    size_t eol = in.find('\n');
    std::string target = in.substr(0, eol);
    size_t q = target.find('?');
    r->path = target.substr(0, q);
    r->query = q == std::string::npos ? "" : target.substr(q + 1);
    size_t at = eol == std::string::npos ? in.size() : eol + 1;
    while (at < in.size()) {
        size_t end = in.find('\n', at);
        if (end == std::string::npos)
            end = in.size();
        std::string line = in.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t v = line.find_first_not_of(' ', colon + 1);
        r->headers.emplace_back(line.substr(0, colon),
                                v == std::string::npos ? "" : line.substr(v));
    }
    r->body = at < in.size() ? in.substr(at) : "";
    // The listener never hands over a path that does not start with "/" and is longer
    // than a descriptor.
    return !r->path.empty() && r->path[0] == '/' && r->path.size() <= 65535 &&
           r->query.size() <= 65535 && r->headers.size() <= 64;
}

bool header_ok(const dsc &d) {
    for (u32 i = 0; i < d.length; i++)
        if (d.pointer[i] == '\r' || d.pointer[i] == '\n' || d.pointer[i] == 0)
            return false;
    return true;
}

// The statuses each route can answer without a configuration or a session.
bool status_fits(u32 route, const request &r, u32 status) {
    switch (route) {
    case R_HEALTH:
    case R_HEARTBEAT:
        return status == 200;
    case R_ONENOTE:
        return status == 404;
    case R_STATIC:
        return status == 200 || status == 404;
    case R_SESSION:
    case R_NOT_FOUND:
    case R_START:
    case R_GENERATE:
    case R_VIEWER:
    case R_EMBED:
        return status == 404;
    case R_NOT_ALLOWED:
        return status == 405;
    case R_DISCOVERY:
    case R_FAVICON:
        return status == 200 || status == 404;
    default: // the view flow's actions
        if (r.method != APP_METHOD_POST)
            return status == 405;
        return status == 400 || status == 401 || status == 403 || status == 413 || status == 415;
    }
}

void log_hook(int, const dsc *text) {
    if (!utf8_reference_valid(text->pointer, text->length))
        abort();
    for (u32 i = 0; i < text->length; i++)
        if (static_cast<u8>(text->pointer[i]) < 0x20)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static RequestContext *rc = nullptr;
    if (!rc) {
        event_set_hook(log_hook);
        rc = new RequestContext;
        if (!app_request_init(rc, 1))
            abort();
    }
    if (size > 4 * 65536)
        return 0;
    request r;
    if (!parse_input(data, size, &r))
        return 0;
    g_request = &r;

    app_request_reset(rc);
    rc->method = r.method;
    dsc_make(&rc->path, r.path.data(), r.path.size());
    dsc_make(&rc->query, r.query.data(), r.query.size());
    if (r.body.size() <= APP_BODY_MAX)
        dsc64_make(&rc->body, r.body.empty() ? nullptr : r.body.data(), r.body.size());
    else
        rc->body_too_large = 1;
    rc->header_get = header_first;
    rc->header_value_get = header_value;

    u32 route = app_route_index(rc);
    if (route != ref_route(r.method, r.path))
        abort();
    if (route == R_SESSION) {
        std::string tail = r.path.substr(49);
        dsc t;
        dsc_make(&t, tail.data(), tail.size());
        if (app_session_page(r.method, &t) != ref_session_page(r.method, tail))
            abort();
    }

    app_dispatch(rc);
    if (!status_fits(route, r, rc->status))
        abort();
    if (rc->header_count > APP_MAX_HEADERS || rc->body_buf.failed || rc->error)
        abort();
    bool nosniff = false;
    for (u32 i = 0; i < rc->header_count; i++) {
        if (!header_ok(rc->header_name[i]) || !header_ok(rc->header_value[i]))
            abort();
        if (str_differs(&rc->header_name[i], DSC("X-Content-Type-Options")) == 0)
            nosniff = true;
    }
    if (!nosniff || !header_ok(rc->content_type))
        abort();
    // Pages and plain answers are UTF-8 whatever the request held.
    const dsc &ct = rc->content_type;
    if (ct.length >= 5 && memcmp(ct.pointer, "text/", 5) == 0 &&
        !utf8_reference_valid(rc->body_buf.content.pointer, rc->body_buf.content.length))
        abort();
    app_request_done(rc);
    g_request = nullptr;
    return 0;
}
