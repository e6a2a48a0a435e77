// The HTTP/1.x request parser: where a request's head ends, what the head says (method,
// target, version, the framing headers, Host), how a target splits into path and query,
// and the decoding of a chunked body as it arrives in pieces. Plain functions over byte
// ranges with no state of their own and no system calls, so the fuzz target drives them
// exactly as the listener does.
//
// The listener (src/linux/listener.cpp) calls them from its I/O thread as bytes come in,
// and its request threads split the target again when they fill the RequestContext. Spans
// are offsets into the bytes given, never pointers, so a caller may move its buffer.
#pragma once

#include "common/types.h"

constexpr u32 HTTPREQ_HEAD_MAX = 256 * 1024; // largest request head; more is 431

struct httpreq_span {
    u32 at;
    u32 n;
};

// What the head of one request says.
struct httpreq_head {
    u32 method;          // APP_METHOD_*
    httpreq_span target; // the request target as sent
    u32 version_minor;   // HTTP/1.x
    bool has_length;
    u64 content_length;
    bool chunked;
    bool close; // "Connection: close", or HTTP/1.0 without keep-alive
    bool expect_continue;
    bool has_host;
    httpreq_span host; // the Host header's value
};

// Parses a complete head (request line, header lines, the empty line) of n bytes. False
// when it is malformed (the listener answers 400 and closes).
bool httpreq_parse_head(const char *p, u32 n, httpreq_head *h);
// The offset just behind the head's empty line in p[0..n), or 0 when it has not arrived.
u32 httpreq_head_end(const char *p, u32 n);

// The state of a chunked body being decoded.
struct httpreq_chunks {
    u32 state;
    u64 left;   // bytes of the current chunk still to come
    u32 digits; // hexadecimal digits of the size read so far
    u32 line;   // bytes of the current trailer line
};
// Decodes p[0..n): body bytes go to out (at most out_cap, *out_len counts what was kept,
// *dropped what did not fit). Returns the bytes consumed; *done when the body ended,
// *bad when it is malformed. A trailer line longer than a whole head is malformed.
u32 httpreq_chunk_feed(httpreq_chunks *c, const char *p, u32 n, char *out, u32 out_cap,
                       u32 *out_len, u64 *dropped, bool *done, bool *bad);
// Splits a request target into path and query as the router gets them: an absolute
// form is cut to the part from its third "/" (or "/"), an empty one is "/".
void httpreq_split_target(const char *p, u32 n, httpreq_span *path, httpreq_span *query);
