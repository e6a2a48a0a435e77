// The outbound HTTP exchanges the core makes: to a WOPI host, and for the Online Viewers
// to an address a user typed. One call is one exchange, within the address policy its
// caller hands over (the configuration's config_address_allowed) for every address the host
// name resolves to and the one actually connected to; no proxy, no redirects, no
// cookies, only http and https with TLS verified against the system's trust store. A 200
// answer's body goes to a buffer or to a new file, within the exchange's limit; a job
// file the exchange made is removed when it fails. Every exchange has a total deadline
// its caller passes, and the service's stop ends it between pieces.
//
// Implemented by the platform layer (src/linux/httpclient.cpp, on libcurl). Called by the
// WOPI operations (wopi.cpp) and the Online Viewers from any thread.
#pragma once

#include "common/buf.h"
#include "common/dsc.h"
#include "common/types.h"
#include "common/url.h"

constexpr u32 HTTP_HEADERS_MAX = 12;            // request headers of one exchange
constexpr u32 HTTP_WANTED_MAX = 6;              // response headers a caller may ask for
constexpr u32 HTTP_DEADLINE_DEFAULT_MS = 60000; // the whole exchange, when the caller gives 0

// The address policy: true when the service may connect to the address (family 4 or 6,
// its 4 or 16 bytes in network order). Without one, every address is refused.
typedef bool (*http_address_policy)(int family, const u8 *bytes);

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
    u32 deadline_ms; // the whole exchange, from the call; 0: HTTP_DEADLINE_DEFAULT_MS
    http_address_policy address_allowed; // null: no address is allowed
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

// True when an answer arrived (any status); false with x->error set otherwise.
bool http_exchange(HttpExchange *x);
// The policy check of a host name alone: it resolves, and every address passes.
bool host_resolves_allowed(const dsc *host, http_address_policy address_allowed, dsc *err);
