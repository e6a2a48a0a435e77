// Benchmark of request signing and of one WOPI round trip.
//
//   bench_proof prepare CONF OUT
//       Makes the proof keys of CONF's folder and writes the discovery document to OUT.
//   bench_proof sign CONF [SECONDS]
//       The two proofs of one request (signed bytes, one SHA-256, two RSA-2048 PKCS#1
//       signatures, Base64) per second with the keys of CONF's folder, side by side with
//       plain OpenSSL signing the same bytes twice with EVP_DigestSign.
//   bench_proof roundtrip CONF WOPISRC TOKEN [COUNT]
//       CheckFileInfo over TLS through the service's client (address policy, proofs, JSON
//       reader), side by side with a bare libcurl GET of the same address with the same
//       bearer header and certificate checks, each on a fresh connection.
// Prints one line per figure and the ratio (ours / plain).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/buf.h"
#include "common/config.h"
#include "common/discovery.h"
#include "common/proof.h"
#include "common/str.h"
#include "common/wopi.h"
#include "linux/httpclient.h"
#include "linux/proofkeys.h"

namespace {

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char *what, const dsc *err = nullptr) {
    fprintf(stderr, "bench_proof: %s%s%.*s\n", what, err ? ": " : "", err ? err->length : 0,
            err ? err->pointer : "");
    exit(1);
}

config g_config;

void load(const char *conf, bool keys) {
    dsc p, err;
    dsc_cstr(&p, conf);
    dsc_init(&err);
    config_defaults(&g_config);
    if (!config_read_file(&g_config, &p, &err) || !config_validate(&g_config, &err))
        die("configuration", &err);
    config_publish(&g_config);
    if (keys && !proof_keys_load(&p, &err))
        die("proof keys", &err);
}

EVP_PKEY *read_key(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        die("cannot open a key file");
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!k)
        die("cannot read a key file");
    return k;
}

int bench_sign(const char *conf, double seconds) {
    load(conf, true);
    const std::string token(180, 'T');
    const std::string address =
        "https://sp.example.com/_vti_bin/wopi.ashx/files/0123456789abcdef?access_token=" +
        std::string(180, 'T');
    dsc t, u, proof, old;
    dsc_make(&t, token.data(), token.size());
    dsc_make(&u, address.data(), address.size());
    dsc_init(&proof);
    dsc_init(&old);

    // Plain OpenSSL: the same bytes, signed twice with EVP_DigestSign.
    dsc path;
    dsc_init(&path);
    proof_keys_path(&g_config.config_file, 'A', &path);
    EVP_PKEY *a = read_key(std::string(path.pointer, path.length));
    proof_keys_path(&g_config.config_file, 'B', &path);
    EVP_PKEY *b = read_key(std::string(path.pointer, path.length));
    buf bytes;
    buf_init(&bytes, 0, 0);
    proof_signed_bytes(&t, &u, 637000000000000000ull, &bytes);
    unsigned char sig[512];

    // The two sides alternate in short slices, so a busy machine slows both alike.
    constexpr double k_slice = 0.2;
    u64 ours = 0, plain = 0;
    double ours_time = 0, plain_time = 0;
    while (ours_time + plain_time < 2 * seconds) {
        double start = now_s();
        while (now_s() - start < k_slice) {
            if (!proof_sign(&t, &u, 637000000000000000ull + ours, &proof, &old))
                die("proof_sign failed");
            ours++;
        }
        ours_time += now_s() - start;
        start = now_s();
        while (now_s() - start < k_slice) {
            for (EVP_PKEY *k : {a, b}) {
                EVP_MD_CTX *ctx = EVP_MD_CTX_new();
                size_t n = sizeof sig;
                if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k) != 1 ||
                    EVP_DigestSign(ctx, sig, &n,
                                   reinterpret_cast<const unsigned char *>(bytes.content.pointer),
                                   bytes.content.length) != 1)
                    die("EVP_DigestSign failed");
                EVP_MD_CTX_free(ctx);
            }
            plain++;
        }
        plain_time += now_s() - start;
    }
    double ours_rate = static_cast<double>(ours) / ours_time;
    double plain_rate = static_cast<double>(plain) / plain_time;
    printf("requests signed per second (two proofs each): dovrel %.1f, plain OpenSSL %.1f, "
           "ratio %.3f\n",
           ours_rate, plain_rate, ours_rate / plain_rate);
    printf("signatures per second: dovrel %.1f, plain OpenSSL %.1f\n", 2 * ours_rate,
           2 * plain_rate);
    buf_free(&bytes);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
    str_free(&proof);
    str_free(&old);
    str_free(&path);
    return 0;
}

size_t sink(char *, size_t size, size_t n, void *arg) {
    *static_cast<size_t *>(arg) += size * n;
    return size * n;
}

int bench_roundtrip(const char *conf, const char *src_text, const char *token_text, int count) {
    load(conf, true);
    dsc err;
    dsc_init(&err);
    if (!http_client_start(&err))
        die("HTTP client", &err);
    url src;
    url_init(&src);
    dsc s, token;
    dsc_cstr(&s, src_text);
    dsc_cstr(&token, token_text);
    if (!url_parse(&src, &s, &err))
        die("WOPISrc", &err);

    double best_ours = 1e9, total_ours = 0;
    for (int i = 0; i < count; i++) {
        WopiDiagnostics d;
        wopi_diagnostics_init(&d);
        WopiCall c;
        wopi_call_init(&c, &src, &token, 0, &d);
        FileInfo f;
        wopi_file_info_init(&f);
        double t0 = now_s();
        bool ok = wopi_check_file_info(&c, &f);
        double dt = now_s() - t0;
        if (!ok)
            die("CheckFileInfo failed", &c.error);
        total_ours += dt;
        if (dt < best_ours)
            best_ours = dt;
        wopi_file_info_free(&f);
        wopi_call_free(&c);
        wopi_diagnostics_free(&d);
    }

    // A bare libcurl GET of the same address, fresh connection each time.
    url target;
    url_init(&target);
    dsc address;
    dsc_init(&address);
    if (!wopi_request_url(&src, DSC(""), &token, &target, &address))
        die("request URL");
    std::string a(address.pointer, address.length);
    std::string bearer = std::string("Authorization: Bearer ") + token_text;
    double best_plain = 1e9, total_plain = 0;
    for (int i = 0; i < count; i++) {
        CURL *e = curl_easy_init();
        struct curl_slist *h = curl_slist_append(nullptr, bearer.c_str());
        size_t got = 0;
        curl_easy_setopt(e, CURLOPT_URL, a.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        double t0 = now_s();
        CURLcode rc = curl_easy_perform(e);
        double dt = now_s() - t0;
        curl_slist_free_all(h);
        long code = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        if (rc != CURLE_OK || code != 200)
            die("plain libcurl GET failed");
        curl_easy_cleanup(e);
        total_plain += dt;
        if (dt < best_plain)
            best_plain = dt;
    }
    printf("CheckFileInfo round trip over TLS (%d each): dovrel mean %.2f ms best %.2f ms; "
           "bare libcurl GET mean %.2f ms best %.2f ms; ratio of means %.3f\n",
           count, 1000 * total_ours / count, 1000 * best_ours, 1000 * total_plain / count,
           1000 * best_plain, total_ours / total_plain);
    str_free(&address);
    url_free(&target);
    url_free(&src);
    str_free(&err);
    http_client_stop();
    return 0;
}

// The keys and the discovery document the bench's host reads.
int prepare(const char *conf, const char *out) {
    dsc p, err;
    dsc_cstr(&p, conf);
    dsc_init(&err);
    if (!proof_keys_ensure(&p, &err))
        die("proof keys", &err);
    load(conf, true);
    if (!discovery_rebuild())
        die("discovery");
    buf b;
    buf_init(&b, 0, 0);
    discovery_copy(&b);
    FILE *f = fopen(out, "wb");
    if (!f || fwrite(b.content.pointer, 1, b.content.length, f) != b.content.length)
        die("cannot write the discovery document");
    fclose(f);
    buf_free(&b);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && !strcmp(argv[1], "prepare"))
        return prepare(argv[2], argv[3]);
    if (argc >= 3 && !strcmp(argv[1], "sign"))
        return bench_sign(argv[2], argc >= 4 ? atof(argv[3]) : 3.0);
    if (argc >= 5 && !strcmp(argv[1], "roundtrip"))
        return bench_roundtrip(argv[2], argv[3], argv[4], argc >= 6 ? atoi(argv[5]) : 50);
    fprintf(stderr, "usage: bench_proof sign CONF [SECONDS] | roundtrip CONF WOPISRC TOKEN "
                    "[COUNT]\n");
    return 2;
}
