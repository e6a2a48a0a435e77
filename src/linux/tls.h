// TLS for the service's HTTPS port through OpenSSL: the server contexts of the port's
// bindings (bindings.conf in the configuration folder names a certificate by host, port
// and thumbprint; the certificate and its key are certs/<thumbprint>.pem and .key), the
// choice among them by the name a client sends (SNI), and the hygiene every TLS call
// follows.
//
// The listener loads the bindings of its port at its start and frees them at its stop;
// its I/O thread wraps every SSL call in tls_before and tls_error. The certificate
// commands of the service load a binding's context the same way to check it.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/config.h"
#include "common/dsc.h"
#include "common/types.h"

struct tls_binding {
    char host[256];
    SSL_CTX *ctx;
};

// The bindings of one port. The contexts refer to this record (the server-name callback
// picks from it), so it must stay where it is while they are in use.
struct tls_bindings {
    SSL_CTX *ctx = nullptr;      // the default certificate
    tls_binding *bind = nullptr; // every binding of the port, for SNI
    u32 nbind = 0;
};

// Reads bindings.conf (lines "host port thumbprint owner"; "#" starts a comment) and
// makes a context for every binding of the configuration's port. The default is the
// binding of host_ext (the ExternalUrl's host), else a wildcard one ("*", "0.0.0.0",
// "::"), else the first. False with the reason in err (a dynamic string); what was made
// stays in b for tls_release.
bool tls_load(const config *c, const char *host_ext, tls_bindings *b, dsc *err);
// Frees the contexts and the list.
void tls_release(tls_bindings *b);
// A server context (TLS 1.2 at least, no renegotiation) with the certificate chain and
// key of that thumbprint from dir/certs, its server-name callback choosing among b's
// bindings. Null with the reason in err.
SSL_CTX *tls_context(const char *dir, const char *thumb, tls_bindings *b, dsc *err);

// The server-name match of TLS: true when the name a client sent (n bytes, as the
// handshake gives it) names the host of a binding (a C string from bindings.conf): the
// same bytes, ASCII letters in any case. The handshake's callback picks the first binding
// that matches; the fuzz target calls it without any TLS state.
bool listener_sni_match(const char *name, u32 n, const char *host);

// OpenSSL's error queue is per thread and read by SSL_get_error, so every TLS call goes
// between these two: the queue is empty before the call, and what a failing call left
// there is read (for SSL_get_error) and dropped right after it. One connection's error
// then never decides another's fate.
inline void tls_before() {
    ERR_clear_error();
}
inline int tls_error(SSL *ssl, int r) {
    int e = SSL_get_error(ssl, r);
    ERR_clear_error();
    return e;
}
