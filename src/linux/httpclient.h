// The outbound HTTP client on libcurl: one exchange at a time per call, within the
// address policy.
//
// Every request the service makes to a WOPI host or, for the Online Viewers, to an
// address a user typed, is one http_exchange. The client resolves the host itself and
// checks every resolved address against the address policy the caller hands over with
// the exchange (the core's config_address_allowed) before anything is sent; the checked
// addresses are pinned for libcurl (CURLOPT_RESOLVE) so it cannot resolve again, and its
// socket opener refuses any address the policy refuses, so the address actually
// connected to is checked too. No proxy, no redirects, no cookies, no netrc, no
// authentication of libcurl's own, only http and https,
// TLS 1.2 or newer verified against the system's trust store. Bodies of 200 answers go to
// a buffer or to a new file, 64 KiB at a time, within the exchange's limit; the service's
// stop (the stop event of common/sys.h) ends an exchange between pieces.
//
// Time: besides the idle limits (no upload progress, no answer bytes), every exchange has
// a total deadline that its caller passes (deadline_ms), counted from the call: the name
// lookup, the connection, the upload and the whole answer must fit in it, so a host that
// sends one byte now and then cannot hold the calling request thread for longer. A job
// file the exchange made is removed when the exchange fails for any reason, so a refused
// or broken download leaves nothing behind. DOVREL_TEST_TIMEOUT_SCALE (a factor such as
// 0.05, read at http_client_start) scales every limit for the tests.
//
// The reader of the answer's head lines (http_header_line) is a plain function over the
// bytes libcurl hands to the header callback: the host controls them, and the fuzz target
// drives the reader without libcurl.
//
// The exchange itself is declared by the core's common/sys_http.h. The service run calls
// http_client_start after loading the proof keys (a failure is exit 4) and
// http_client_stop after the request threads ended. The WOPI operations (wopi.cpp) and the
// Online Viewers call http_exchange from any thread.
#pragma once

#include "common/dsc.h"
#include "common/sys_http.h"
#include "common/types.h"

constexpr u32 HTTP_PIECE = 65536; // bytes streamed per piece
constexpr u32 HTTP_RESOLVE_TIMEOUT_SEC = 10;
constexpr u32 HTTP_CONNECT_TIMEOUT_SEC = 10;
constexpr u32 HTTP_SEND_TIMEOUT_SEC = 30;      // no upload progress for this long fails
constexpr u32 HTTP_RECEIVE_TIMEOUT_SEC = 60;   // no answer bytes for this long fails
constexpr u32 HTTP_HEADER_VALUE_MAX = 65535;   // bytes of a wanted header's value kept
constexpr u64 HTTP_UPLOAD_MAX = 4294967295ull; // an upload is below 4 GiB
constexpr const char *HTTP_USER_AGENT = "Dovrel/" DOVREL_VERSION;

// Initialises libcurl and opens the session. False with the reason in err.
bool http_client_start(dsc *err);
// Closes the session (no exchange may be running).
void http_client_stop();
// What one line of an answer's head is. libcurl hands the header callback each line with
// its line end ("HTTP/1.1 200 OK\r\n", "Name: value\r\n", "\r\n").
enum HttpLineKind : u8 {
    HTTP_LINE_STATUS, // starts with "HTTP/": a new answer (after a 1xx one, the final one)
    HTTP_LINE_END,    // the empty line that ends the head
    HTTP_LINE_FIELD,  // "name: value"
    HTTP_LINE_OTHER,  // anything else: ignored
};

struct HttpHeaderLine {
    HttpLineKind kind;
    u32 status; // STATUS: the three-digit code after the first space; 0 when there is none
    dsc name;   // FIELD: the bytes before the first colon (static view into the line)
    dsc value;  // FIELD: the rest without surrounding blanks, at most HTTP_HEADER_VALUE_MAX
};

// Reads one head line of n bytes at p. Never reads outside them; a FIELD line whose name
// is longer than a descriptor holds is OTHER (no wanted header has such a name).
void http_header_line(const char *p, u64 n, HttpHeaderLine *out);
