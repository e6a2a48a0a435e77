// The service's HTTP listener on Linux: one I/O thread with epoll owns every connection
// (plain or TLS through OpenSSL), reads and parses requests, keeps the timeouts, and puts
// each complete request into a queue of at most 1,000; `Threads` request threads take
// them, fill their RequestContext, call the application's dispatch and hand the answer
// back to the I/O thread, which sends it (files with sendfile on plain connections).
//
// The service run calls listener_start after app_start and listener_stop at its stop. The
// listener knows the application only through the table of calls it is given (the
// RequestContext is the record they share) and through the configuration. The request
// parser is portable code of its own (common/httpreq.h), TLS and the bindings are
// linux/tls.h; listener_int.h is the private header of the I/O loop (listener.cpp) and
// the request threads (reqthreads.cpp).
#pragma once

#include "common/config.h"
#include "common/dsc.h"
#include "common/httpreq.h"
#include "common/types.h"

constexpr u32 LISTENER_QUEUE_MAX = 1000;        // complete requests waiting for a thread
constexpr u32 LISTENER_HEAD_FIRST = 16 * 1024;  // a connection's first request buffer
constexpr u32 LISTENER_BODY_MAX = 65536;        // body bytes given to the router
constexpr u64 LISTENER_HANDOVER_MAX = 1u << 20; // answers up to this are handed over
// HTTPREQ_HEAD_MAX, the largest request head (more is 431), is the parser's.

struct RequestContext;

// What the listener calls in the application. Every entry must be set.
struct listener_app {
    // Once per request thread (numbered from 1): makes its record ready.
    bool (*request_init)(RequestContext *rc, u32 thread_number);
    // Before each request, then the listener fills the request half.
    void (*request_reset)(RequestContext *rc);
    // Answers the request into the response half.
    void (*dispatch)(RequestContext *rc);
    // After the answer was handed over or discarded.
    void (*request_done)(RequestContext *rc);
    // True when a GET or HEAD of path is one of the service's own addresses that answer
    // from memory: those get a queue and threads of their own.
    bool (*own_address)(u32 method, const dsc *path);
    // The reason phrase of a status code.
    dsc (*reason)(u32 status);
};

// Starts listening on the configuration's Port for its ExternalUrl scheme, with TLS from
// bindings.conf when that is https, and starts the request threads, which call app (the
// table is copied). False with the reason in err (a dynamic string).
bool listener_start(const config *c, const listener_app *app, dsc *err);
// True when the last failed start failed because the port is in use.
bool listener_port_in_use();
// The port actually bound (for tests that ask for port 0 through the configuration).
u32 listener_port();
// Stops receiving, lets the request threads finish their requests within limit_ms
// (calling progress about every 2 s while one is still busy), then closes every
// connection. False when a thread did not end in time.
bool listener_stop(void (*progress)(), u32 limit_ms);
