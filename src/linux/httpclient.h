// The outbound HTTP client on libcurl: one exchange at a time per call, within the
// address policy.
//
// Every request the service makes to a WOPI host or, for the Online Viewers, to an
// address a user typed, is one http_exchange. The client resolves the host itself and
// checks every resolved address against the address policy (address_allowed, in the
// configuration) before anything is sent; the checked addresses are pinned for libcurl
// (CURLOPT_RESOLVE) so it cannot resolve again, and its socket opener refuses any address
// the policy refuses, so the address actually connected to is checked too. No proxy, no
// redirects, no cookies, no netrc, no authentication of libcurl's own, only http and https,
// TLS 1.2 or newer verified against the system's trust store. Bodies of 200 answers go to
// a buffer or to a new file, 64 KiB at a time, within the exchange's limit; the service's
// stop (app_stopping) ends an exchange between pieces.
//
// The service run calls http_client_start after loading the proof keys (a failure is exit
// 4) and http_client_stop after the request threads ended. The WOPI operations (wopi.cpp)
// and the Online Viewers call http_exchange from any thread.
#pragma once

#include "common/buf.h"
#include "common/dsc.h"
#include "common/types.h"
#include "common/url.h"

constexpr u32 HTTP_HEADERS_MAX = 12; // request headers of one exchange
constexpr u32 HTTP_WANTED_MAX = 6;   // response headers a caller may ask for
constexpr u32 HTTP_PIECE = 65536;    // bytes streamed per piece
constexpr u32 HTTP_RESOLVE_TIMEOUT_SEC = 10;
constexpr u32 HTTP_CONNECT_TIMEOUT_SEC = 10;
constexpr u32 HTTP_SEND_TIMEOUT_SEC = 30;      // no upload progress for this long fails
constexpr u32 HTTP_RECEIVE_TIMEOUT_SEC = 60;   // no answer bytes for this long fails
constexpr u64 HTTP_UPLOAD_MAX = 4294967295ull; // an upload is below 4 GiB
constexpr const char *HTTP_USER_AGENT = "Dovrel/0.52.1";

// One exchange. The caller fills the "in" fields (descriptors it owns and keeps alive
// for the call); http_exchange fills the "out" fields. Initialise with
// http_exchange_init and release the out strings with http_exchange_free.
struct HttpExchange {
    // in
    const url *target;
    u32 header_count;
    dsc header_name[HTTP_HEADERS_MAX];
    dsc header_value[HTTP_HEADERS_MAX];
    u64 response_limit;
    buf *memory_target;     // receives a 200 answer's body, or null
    const dsc *file_target; // a path that must not exist yet, or null
    bool allow_http;
    const dsc *method;      // null: "GET"
    const dsc *upload_file; // null: no body
    u64 upload_length;
    u32 wanted_count;
    dsc wanted_name[HTTP_WANTED_MAX];
    // out
    dsc wanted_value[HTTP_WANTED_MAX]; // dynamic; empty when absent
    u32 status;
    u64 body_length;
    dsc error; // dynamic
};

void http_exchange_init(HttpExchange *x);
void http_exchange_free(HttpExchange *x);
// Adds a request header (static views; the caller keeps the bytes). False past 12.
bool http_exchange_header(HttpExchange *x, const dsc *name, const dsc *value);
// Asks for a response header. False past 6.
bool http_exchange_want(HttpExchange *x, const dsc *name);

// Initialises libcurl and opens the session. False with the reason in err.
bool http_client_start(dsc *err);
// Closes the session (no exchange may be running).
void http_client_stop();
// True when an answer arrived (any status); false with x->error set otherwise.
bool http_exchange(HttpExchange *x);
// The policy check of a host name alone: it resolves, and every address passes.
bool host_resolves_allowed(const dsc *host, dsc *err);
