// The service's HTTP listener on Linux: one I/O thread with epoll owns every connection
// (plain or TLS through OpenSSL), reads and parses requests, keeps the timeouts, and puts
// each complete request into a queue of at most 1,000; `Threads` request threads take
// them, fill their RequestContext, call dispatch and hand the answer back to the I/O
// thread, which sends it (files with sendfile on plain connections).
//
// The service run calls listener_start after app_start and listener_stop at its stop.
// The request parser (listener_parse_head, listener_chunk_feed, listener_split_target) and
// the server-name match are exposed for the fuzz targets and the tests; nothing else
// outside calls them.
#pragma once

#include "common/config.h"
#include "common/dsc.h"
#include "common/types.h"

constexpr u32 LISTENER_QUEUE_MAX = 1000;          // complete requests waiting for a thread
constexpr u32 LISTENER_HEAD_FIRST = 16 * 1024;    // a connection's first request buffer
constexpr u32 LISTENER_HEAD_MAX = 256 * 1024;     // largest request head; more is 431
constexpr u32 LISTENER_BODY_MAX = 65536;          // body bytes given to the router
constexpr u64 LISTENER_HANDOVER_MAX = 1u << 20;   // answers up to this are handed over

// Starts listening on the configuration's Port for its ExternalUrl scheme, with TLS from
// bindings.conf when that is https, and starts the request threads. False with the
// reason in err (a dynamic string).
bool listener_start(const config *c, dsc *err);
// True when the last failed start failed because the port is in use.
bool listener_port_in_use();
// The port actually bound (for tests that ask for port 0 through the configuration).
u32 listener_port();
// Stops receiving, lets the request threads finish their requests within limit_ms
// (calling progress about every 2 s while one is still busy), then closes every
// connection. False when a thread did not end in time.
bool listener_stop(void (*progress)(), u32 limit_ms);

// The server-name match of TLS: true when the name a client sent (n bytes, as the
// handshake gives it) names the host of a binding (a C string from bindings.conf): the
// same bytes, ASCII letters in any case. The handshake's callback picks the first binding
// that matches; the fuzz target calls it without any TLS state.
bool listener_sni_match(const char *name, u32 n, const char *host);

// --- the request parser ----------------------------------------------------------------

struct listener_span {
    u32 at;
    u32 n;
};

// What the head of one request says.
struct listener_head {
    u32 method;              // APP_METHOD_*
    listener_span target;    // the request target as sent
    u32 version_minor;       // HTTP/1.x
    bool has_length;
    u64 content_length;
    bool chunked;
    bool close;              // "Connection: close", or HTTP/1.0 without keep-alive
    bool expect_continue;
    bool has_host;
    listener_span host;      // the Host header's value
};

// Parses a complete head (request line, header lines, the empty line) of n bytes. False
// when it is malformed (the listener answers 400 and closes).
bool listener_parse_head(const char *p, u32 n, listener_head *h);
// The offset just behind the head's empty line in p[0..n), or 0 when it has not arrived.
u32 listener_head_end(const char *p, u32 n);

// The state of a chunked body being decoded.
struct listener_chunks {
    u32 state;
    u64 left;       // bytes of the current chunk still to come
    u32 digits;     // hexadecimal digits of the size read so far
    u32 line;       // bytes of the current trailer line
};
// Decodes p[0..n): body bytes go to out (at most out_cap, *out_len counts what was kept,
// *dropped what did not fit). Returns the bytes consumed; *done when the body ended,
// *bad when it is malformed.
u32 listener_chunk_feed(listener_chunks *c, const char *p, u32 n, char *out, u32 out_cap,
                        u32 *out_len, u64 *dropped, bool *done, bool *bad);
// Splits a request target into path and query as the router gets them: an absolute
// form is cut to the part from its third "/" (or "/"), an empty one is "/".
void listener_split_target(const char *p, u32 n, listener_span *path, listener_span *query);
