// The HTTPS bindings and the server-name choice (see tls.h). A binding's context is
// complete on its own (certificate, key, protocol floor, options), and every context of
// the port carries the same server-name callback with the port's list as its argument:
// whichever context a handshake started on, the name the client sends moves it to the
// first binding whose host matches, and an unknown name or none keeps the default.
//
// A thumbprint names files, so only hexadecimal ones are taken; a line that is not a
// binding of this port is skipped, a binding whose files do not load fails the whole load.
#include "linux/tls.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/str.h"
#include "common/text.h"
#include "linux/sysplat.h"

namespace {

int sni_pick(SSL *ssl, int *alert, void *arg) {
    (void)alert;
    const tls_bindings *b = (const tls_bindings *)arg;
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name || !b)
        return SSL_TLSEXT_ERR_OK;
    for (u32 i = 0; i < b->nbind; i++)
        if (listener_sni_match(name, (u32)std::strlen(name), b->bind[i].host)) {
            SSL_set_SSL_CTX(ssl, b->bind[i].ctx);
            break;
        }
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

bool listener_sni_match(const char *name, u32 n, const char *host) {
    return text_ascii_ieq(name, n, host, std::strlen(host));
}

SSL_CTX *tls_context(const char *dir, const char *thumb, tls_bindings *b, dsc *err) {
    char cert[4400], key[4400];
    std::snprintf(cert, sizeof cert, "%s/certs/%s.pem", dir, thumb);
    std::snprintf(key, sizeof key, "%s/certs/%s.key", dir, thumb);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        sys_fail_text(err, "cannot create the TLS context", 0);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        char msg[8600];
        unsigned long e = ERR_get_error();
        char why[256] = "";
        if (e)
            ERR_error_string_n(e, why, sizeof why);
        std::snprintf(msg, sizeof msg, "cannot load the certificate %s of the HTTPS binding: %s",
                      cert, why);
        ERR_clear_error();
        sys_fail_text(err, msg, 0);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_tlsext_servername_callback(ctx, sni_pick);
    SSL_CTX_set_tlsext_servername_arg(ctx, b);
    return ctx;
}

bool tls_load(const config *c, const char *host_ext, tls_bindings *b, dsc *err) {
    char dir[4096];
    u32 n = c->config_dir.length < sizeof dir - 1 ? c->config_dir.length : sizeof dir - 1;
    if (n)
        std::memcpy(dir, c->config_dir.pointer, n);
    dir[n] = 0;
    char path[4200];
    std::snprintf(path, sizeof path, "%s/bindings.conf", dir);
    FILE *f = std::fopen(path, "r");
    if (!f) {
        char msg[4300];
        std::snprintf(msg, sizeof msg, "cannot read the HTTPS bindings %s", path);
        sys_fail_text(err, msg, errno);
        return false;
    }
    char line[1024];
    u32 cap = 0;
    i32 best = -1, wildcard = -1;
    while (std::fgets(line, sizeof line, f)) {
        char *hash = std::strchr(line, '#');
        if (hash)
            *hash = 0;
        char host[256], thumb[256], owner[64] = "";
        unsigned port;
        int k = std::sscanf(line, "%255s %u %255s %63s", host, &port, thumb, owner);
        if (k < 3 || port != c->port)
            continue;
        bool safe = true; // the thumbprint names a file: hexadecimal only
        for (char *t = thumb; *t; t++)
            if (text_hex_value((u8)*t) < 0)
                safe = false;
        if (!safe)
            continue;
        if (b->nbind == cap) {
            cap = cap ? cap * 2 : 4;
            tls_binding *nb = (tls_binding *)std::realloc(b->bind, cap * sizeof *nb);
            if (!nb)
                break;
            b->bind = nb;
        }
        SSL_CTX *ctx = tls_context(dir, thumb, b, err);
        if (!ctx) {
            std::fclose(f);
            return false;
        }
        tls_binding *t = &b->bind[b->nbind];
        std::snprintf(t->host, sizeof t->host, "%s", host);
        t->ctx = ctx;
        if (listener_sni_match(host, (u32)std::strlen(host), host_ext))
            best = (i32)b->nbind;
        if (!std::strcmp(host, "*") || !std::strcmp(host, "0.0.0.0") || !std::strcmp(host, "::"))
            wildcard = (i32)b->nbind;
        b->nbind++;
    }
    std::fclose(f);
    if (b->nbind == 0) {
        char msg[4400];
        std::snprintf(msg, sizeof msg,
                      "no HTTPS binding for port %u in %s (run \"dovrelsvc install\")", c->port,
                      path);
        sys_fail_text(err, msg, 0);
        return false;
    }
    b->ctx = b->bind[best >= 0 ? best : (wildcard >= 0 ? wildcard : 0)].ctx;
    return true;
}

void tls_release(tls_bindings *b) {
    for (u32 i = 0; i < b->nbind; i++)
        SSL_CTX_free(b->bind[i].ctx);
    std::free(b->bind);
    b->bind = nullptr;
    b->nbind = 0;
    b->ctx = nullptr;
}
