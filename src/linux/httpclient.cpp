// The outbound client (see httpclient.h): one libcurl easy handle per exchange, a share
// handle for the session (TLS sessions only: connections and name lookups are never
// shared, so one exchange's pinned addresses cannot serve another).
//
// The exchange's steps and texts run in a fixed order. libcurl drives the transfer
// through callbacks; each callback that refuses something records the exchange's own
// error text and aborts the transfer, and that recorded text wins over libcurl's
// generic result. libcurl's own failures are reported as " (curl error n: text)".
//
// The deadline is one absolute time of the monotonic clock, fixed when the exchange
// starts. The name lookup gets what is left of it (at most its own limit), the connection
// too, and libcurl gets the rest as its total timeout; the progress callback, which libcurl
// calls at least once a second, ends the exchange with the deadline's own text as soon as
// the time has passed, so the text says what happened rather than libcurl's generic one.
#include "linux/httpclient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <mutex>

#include <curl/curl.h>

#include "common/cond.h"
#include "common/str.h"
#include "linux/jobfs.h"
#include "linux/sysplat.h"

namespace {

constexpr u32 k_resolved_max = 16; // addresses pinned for one exchange
constexpr u32 k_header_line_max = 65535;
constexpr u32 k_status_digits = 3;
constexpr u32 k_path_max = 4096;
constexpr u32 k_status_ok = 200;

constexpr dsc k_not_allowed =
    dsc_lit("host resolves to an address that is not allowed (loopback, link-local ...)");

CURLSH *g_share = nullptr;
double g_scale = 1.0; // DOVREL_TEST_TIMEOUT_SCALE, read at the start

// A limit of the client in milliseconds, scaled for the tests (never below 1 ms).
u64 scaled_ms(u64 ms) {
    u64 v = static_cast<u64>(static_cast<double>(ms) * g_scale);
    return v ? v : 1;
}
std::mutex g_share_lock[CURL_LOCK_DATA_LAST];

void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *) {
    g_share_lock[data].lock();
}
void share_unlock(CURL *, curl_lock_data data, void *) {
    g_share_lock[data].unlock();
}

// What the callbacks of one exchange share.
struct transfer {
    HttpExchange *x;
    bool failed;    // a callback recorded the error and aborted
    bool skip_body; // the answer is not 200: its body is not read
    bool headers_done;
    bool refused_socket; // the socket opener refused an address
    bool sending;
    int upload_fd;
    u64 uploaded;
    int file_fd;
    u64 received;
    u64 last_progress_ms;
    curl_off_t last_up, last_down;
    u64 deadline_at; // monotonic ms when the exchange must have ended
    u64 budget_ms;   // the whole exchange's time, for the text
    bool file_made;  // begin_body created the job file
    bool in_head;    // a status line came and its head has not ended yet
    bool no_body;    // HEAD: the announced length is no body
    CURL *easy;
};

void set_error(transfer *t, const dsc *text) {
    if (t->failed)
        return;
    t->failed = true;
    str_copy(&t->x->error, text);
}

void set_error_sys(transfer *t, const dsc *text, int e) {
    if (t->failed)
        return;
    t->failed = true;
    sys_error_text(&t->x->error, text, e);
}

bool stopping() {
    return sys_stopping();
}

// Family 4 or 6 and the bytes of a socket address; false for any other family.
bool sockaddr_bytes(const struct sockaddr *sa, int *family, const u8 **bytes) {
    if (sa->sa_family == AF_INET) {
        *family = 4;
        *bytes = reinterpret_cast<const u8 *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        *family = 6;
        *bytes =
            reinterpret_cast<const u8 *>(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
        return true;
    }
    return false;
}

// One asynchronous lookup, so its time can be limited.
struct lookup {
    char name[256];
    struct addrinfo hints;
    struct gaicb cb;
};

// getaddrinfo within limit_ms. A lookup that does not finish in time is cancelled; when
// the resolver cannot cancel it, its record is left to the resolver (a small block per
// such lookup), since it still writes into it.
int lookup_with_limit(const char *name, const struct addrinfo *hints, u64 limit_ms,
                      struct addrinfo **out) {
    *out = nullptr;
    auto *l = new (std::nothrow) lookup;
    if (!l)
        return EAI_MEMORY;
    memset(l, 0, sizeof *l);
    snprintf(l->name, sizeof l->name, "%s", name);
    l->hints = *hints;
    l->cb.ar_name = l->name;
    l->cb.ar_request = &l->hints;
    struct gaicb *list[1] = {&l->cb};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        delete l;
        return EAI_SYSTEM;
    }
    u64 deadline = sys_monotonic_ms() + limit_ms;
    int status;
    while ((status = gai_error(&l->cb)) == EAI_INPROGRESS) {
        u64 now = sys_monotonic_ms();
        if (now >= deadline)
            break;
        u64 left = deadline - now;
        struct timespec ts = {static_cast<time_t>(left / 1000),
                              static_cast<long>((left % 1000) * 1000000)};
        gai_suspend(list, 1, &ts);
    }
    if (status == EAI_INPROGRESS) {
        int cancel = gai_cancel(&l->cb);
        if (cancel == EAI_ALLDONE) {
            status = gai_error(&l->cb); // it finished meanwhile: take its answer
        } else {
            if (cancel == EAI_CANCELED)
                delete l;
            return EAI_AGAIN;
        }
    }
    *out = l->cb.ar_result;
    delete l;
    return status;
}

// The caller's policy; an exchange without one connects nowhere.
bool policy_allows(http_address_policy policy, int family, const u8 *bytes) {
    return policy != nullptr && policy(family, bytes);
}

// Resolves host within limit_ms; every address must pass the policy. With pin, the
// addresses become "host:port:a,b,..." for CURLOPT_RESOLVE.
bool resolve_checked(const dsc *host, int port, dsc *pin, u64 limit_ms, http_address_policy policy,
                     dsc *err) {
    char name[256];
    if (host->length == 0 || host->length >= sizeof name) {
        str_copy(err, DSC("host name does not resolve"));
        return false;
    }
    memcpy(name, host->pointer, host->length);
    name[host->length] = 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (lookup_with_limit(name, &hints, limit_ms, &list) != 0 || !list) {
        if (list)
            freeaddrinfo(list);
        str_copy(err, DSC("host name does not resolve"));
        return false;
    }
    bool ok = true;
    u32 count = 0;
    if (pin) {
        str_free(pin);
        dsc port_text;
        dsc_init(&port_text);
        dsc_append_number(&port_text, static_cast<u64>(port));
        str_concat(pin, host, DSC(":"), &port_text, DSC(":"), nullptr);
        str_free(&port_text);
    }
    for (struct addrinfo *a = list; a; a = a->ai_next) {
        int family;
        const u8 *bytes;
        if (!sockaddr_bytes(a->ai_addr, &family, &bytes) || !policy_allows(policy, family, bytes)) {
            ok = false;
            break;
        }
        if (!pin || count == k_resolved_max)
            continue;
        char text[INET6_ADDRSTRLEN + 2];
        char *at = text;
        if (family == 6)
            *at++ = '[';
        if (!inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes, at, INET6_ADDRSTRLEN)) {
            ok = false;
            break;
        }
        if (family == 6)
            strcat(text, "]");
        dsc t;
        dsc_cstr(&t, text);
        if (count)
            str_append(pin, DSC(","));
        str_append(pin, &t);
        count++;
    }
    freeaddrinfo(list);
    if (!ok)
        str_copy(err, &k_not_allowed);
    return ok;
}

curl_socket_t open_socket(void *arg, curlsocktype, struct curl_sockaddr *address) {
    auto *t = static_cast<transfer *>(arg);
    int family;
    const u8 *bytes;
    if (!sockaddr_bytes(&address->addr, &family, &bytes) ||
        !policy_allows(t->x->address_allowed, family, bytes)) {
        t->refused_socket = true;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The connected address, read back once the answer starts.
bool connected_allowed(CURL *easy, http_address_policy policy) {
    char *ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip || !*ip)
        return false;
    u8 bytes[16];
    if (inet_pton(AF_INET, ip, bytes) == 1)
        return policy_allows(policy, 4, bytes);
    if (inet_pton(AF_INET6, ip, bytes) == 1)
        return policy_allows(policy, 6, bytes);
    return false;
}

bool name_is(const dsc *a, const dsc *name) {
    if (a->length != name->length)
        return false;
    for (u32 i = 0; i < a->length; i++) {
        char x = a->pointer[i], y = name->pointer[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// Opens the job file when a 200 answer's headers are complete. An answer that announces
// more than the limit is refused before any file is made.
void begin_body(transfer *t) {
    HttpExchange *x = t->x;
    curl_off_t announced = -1;
    if (!t->no_body &&
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<u64>(announced) > x->response_limit) {
        set_error(t, DSC("response larger than allowed"));
        return;
    }
    if (!x->file_target || t->file_fd >= 0)
        return;
    char path[k_path_max];
    if (x->file_target->length >= sizeof path) {
        set_error_sys(t, DSC("cannot create the job file"), ENAMETOOLONG);
        return;
    }
    memcpy(path, x->file_target->pointer, x->file_target->length);
    path[x->file_target->length] = 0;
    t->file_fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t->file_fd < 0)
        set_error_sys(t, DSC("cannot create the job file"), errno);
    else
        t->file_made = true;
}

size_t on_header(char *p, size_t size, size_t n, void *arg) {
    auto *t = static_cast<transfer *>(arg);
    HttpExchange *x = t->x;
    size_t len = size * n;
    t->last_progress_ms = sys_monotonic_ms(); // head bytes are answer bytes for the idle limit
    HttpHeaderLine line;
    http_header_line(p, len, &line);
    // A status line inside a head, or in the trailers after the final answer's body, is no
    // new answer.
    if (line.kind == HTTP_LINE_STATUS && !t->in_head && !t->headers_done) {
        if (!connected_allowed(t->easy, x->address_allowed)) {
            set_error(t, DSC("connected address not allowed"));
            return 0;
        }
        x->status = line.status;
        for (u32 i = 0; i < x->wanted_count; i++)
            str_free(&x->wanted_value[i]);
        t->headers_done = false;
        t->in_head = true;
        return len;
    }
    if (line.kind == HTTP_LINE_END) {
        t->in_head = false;
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        x->status = static_cast<u32>(code);
        if (code >= 200) {
            t->headers_done = true;
            t->skip_body = code != k_status_ok;
            if (!t->skip_body)
                begin_body(t);
            if (t->failed)
                return 0;
        }
        return len;
    }
    if (line.kind != HTTP_LINE_FIELD)
        return len;
    for (u32 i = 0; i < x->wanted_count; i++) {
        if (x->wanted_value[i].length || !name_is(&line.name, &x->wanted_name[i]))
            continue;
        str_copy(&x->wanted_value[i], &line.value);
        break;
    }
    return len;
}

size_t on_body(char *p, size_t size, size_t n, void *arg) {
    auto *t = static_cast<transfer *>(arg);
    HttpExchange *x = t->x;
    size_t len = size * n;
    if (t->skip_body || x->status != k_status_ok)
        return 0; // not read: the transfer ends here and the answer stands
    if (!t->headers_done) {
        t->headers_done = true;
        begin_body(t);
        if (t->failed)
            return 0;
    }
    if (stopping()) {
        set_error(t, DSC("the service is stopping"));
        return 0;
    }
    if (len > x->response_limit - t->received || t->received > x->response_limit) {
        set_error(t, DSC("response larger than allowed"));
        return 0;
    }
    if (t->file_fd >= 0) {
        size_t done = 0;
        while (done < len) {
            ssize_t w = write(t->file_fd, p + done, len - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                set_error_sys(t, DSC("writing the job file failed"), w < 0 ? errno : EIO);
                return 0;
            }
            done += static_cast<size_t>(w);
        }
    } else if (x->memory_target) {
        if (!buf_add_bytes(x->memory_target, p, len)) {
            set_error(t, DSC("out of memory"));
            return 0;
        }
    }
    t->received += len;
    t->last_progress_ms = sys_monotonic_ms();
    return len;
}

size_t on_upload(char *p, size_t size, size_t n, void *arg) {
    auto *t = static_cast<transfer *>(arg);
    HttpExchange *x = t->x;
    if (stopping()) {
        set_error(t, DSC("the service is stopping"));
        return CURL_READFUNC_ABORT;
    }
    u64 want = static_cast<u64>(size * n);
    if (want > HTTP_PIECE)
        want = HTTP_PIECE;
    u64 left = x->upload_length - t->uploaded;
    if (want > left)
        want = left;
    if (want == 0)
        return 0;
    ssize_t r;
    do {
        r = read(t->upload_fd, p, static_cast<size_t>(want));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
        if (r < 0)
            set_error_sys(t, DSC("cannot read the upload body"), errno);
        else
            set_error(t, DSC("cannot read the upload body"));
        return CURL_READFUNC_ABORT;
    }
    t->uploaded += static_cast<u64>(r);
    return static_cast<size_t>(r);
}

// The deadline's text: what the exchange was doing when its time ran out, and the time.
void set_deadline_error(transfer *t) {
    char line[128];
    const char *what = t->sending && !t->headers_done
                           ? "request to the remote host failed (upload not finished"
                       : t->headers_done ? "reading the response failed (not complete"
                                         : "request to the remote host failed (no answer";
    if (t->budget_ms % 1000 == 0)
        snprintf(line, sizeof line, "%s within %llu s)", what,
                 static_cast<unsigned long long>(t->budget_ms / 1000));
    else
        snprintf(line, sizeof line, "%s within %llu ms)", what,
                 static_cast<unsigned long long>(t->budget_ms));
    dsc d;
    dsc_cstr(&d, line);
    set_error(t, &d);
}

// The stop, the deadline and the idle limits while libcurl waits: no upload progress for
// the send limit, no answer bytes for the receive limit.
int on_progress(void *arg, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto *t = static_cast<transfer *>(arg);
    u64 now = sys_monotonic_ms();
    if (stopping()) {
        set_error(t, DSC("the service is stopping"));
        return 1;
    }
    if (now >= t->deadline_at) {
        set_deadline_error(t);
        return 1;
    }
    if (ulnow != t->last_up || dlnow != t->last_down) {
        t->last_up = ulnow;
        t->last_down = dlnow;
        t->last_progress_ms = now;
        return 0;
    }
    bool uploading = ultotal > 0 && ulnow < ultotal;
    u64 limit_ms =
        scaled_ms(1000ull * (uploading ? HTTP_SEND_TIMEOUT_SEC : HTTP_RECEIVE_TIMEOUT_SEC));
    if (now - t->last_progress_ms > limit_ms) {
        set_error(t, uploading ? DSC("request to the remote host failed (timed out sending)")
                               : DSC("request to the remote host failed (timed out waiting "
                                     "for the answer)"));
        return 1;
    }
    return 0;
}

// err = text + " (curl error n: detail)".
void curl_error_text(dsc *err, const char *text, CURLcode code, const char *detail) {
    char line[CURL_ERROR_SIZE + 128];
    snprintf(line, sizeof line, "%s (curl error %d: %s)", text, static_cast<int>(code),
             detail && *detail ? detail : curl_easy_strerror(code));
    dsc d;
    dsc_cstr(&d, line);
    str_copy(err, &d);
}

bool tls_trust_failure(CURLcode code) {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
           code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_INVALIDCERTSTATUS ||
           code == CURLE_SSL_PINNEDPUBKEYNOTMATCH || code == CURLE_SSL_CRL_BADFILE;
}

// Header lines and the address carry the caller's secrets (the bearer token, the token in
// the query): they are overwritten before their memory goes back.
void wipe(void *p, size_t n) {
    volatile char *v = static_cast<volatile char *>(p);
    for (size_t i = 0; i < n; i++)
        v[i] = 0;
}

struct wiped_on_return {
    char *p;
    size_t n;
    ~wiped_on_return() { wipe(p, strnlen(p, n)); }
};

void free_wiped(struct curl_slist *list) {
    for (struct curl_slist *l = list; l; l = l->next)
        if (l->data)
            wipe(l->data, strlen(l->data));
    curl_slist_free_all(list);
}

// A header line holds no control byte but the tab: a CR or LF would end the line and let
// the caller's data (a bearer token comes from the user's form) add headers or a whole
// second request; a NUL would cut the line short.
bool header_text_ok(const dsc *s) {
    for (u32 i = 0; i < s->length; i++) {
        u8 c = static_cast<u8>(s->pointer[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

bool cstr_of(char *out, u32 cap, const dsc *s) {
    if (s->length >= cap)
        return false;
    memcpy(out, s->pointer, s->length);
    out[s->length] = 0;
    return true;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

void http_header_line(const char *p, u64 n, HttpHeaderLine *out) {
    out->kind = HTTP_LINE_OTHER;
    out->status = 0;
    dsc_init(&out->name);
    dsc_init(&out->value);
    if (n >= 5 && memcmp(p, "HTTP/", 5) == 0) {
        // "HTTP/1.1 200 OK": the code is three digits after the first space, followed by
        // a space or the line's end; anything else leaves it 0.
        out->kind = HTTP_LINE_STATUS;
        const char *sp = static_cast<const char *>(memchr(p, ' ', n));
        if (!sp)
            return;
        const char *c = sp + 1, *end = p + n;
        u32 code = 0, digits = 0;
        while (c < end && *c >= '0' && *c <= '9' && digits <= k_status_digits) {
            code = code * 10 + static_cast<u32>(*c - '0');
            digits++;
            c++;
        }
        if (digits == k_status_digits && (c == end || blank(*c)))
            out->status = code;
        return;
    }
    if (n <= 2 && (n == 0 || p[0] == '\r' || p[0] == '\n')) {
        out->kind = HTTP_LINE_END;
        return;
    }
    const char *colon = static_cast<const char *>(memchr(p, ':', n));
    if (!colon)
        return;
    u64 name_len = static_cast<u64>(colon - p);
    if (name_len > DSC_MAX_LENGTH)
        return;
    const char *v = colon + 1, *end = p + n;
    while (v < end && blank(*v))
        v++;
    while (end > v && blank(end[-1]))
        end--;
    u64 vn = static_cast<u64>(end - v);
    if (vn > HTTP_HEADER_VALUE_MAX)
        vn = HTTP_HEADER_VALUE_MAX;
    out->kind = HTTP_LINE_FIELD;
    dsc_make(&out->name, p, name_len);
    dsc_make(&out->value, v, vn);
}

void http_exchange_init(HttpExchange *x) {
    memset(x, 0, sizeof *x);
    for (u32 i = 0; i < HTTP_WANTED_MAX; i++)
        dsc_init(&x->wanted_value[i]);
    dsc_init(&x->error);
}

void http_exchange_free(HttpExchange *x) {
    for (u32 i = 0; i < HTTP_WANTED_MAX; i++)
        str_free(&x->wanted_value[i]);
    str_free(&x->error);
}

bool http_exchange_header(HttpExchange *x, const dsc *name, const dsc *value) {
    if (x->header_count >= HTTP_HEADERS_MAX)
        return false;
    x->header_name[x->header_count] = *name;
    x->header_value[x->header_count] = *value;
    x->header_count++;
    return true;
}

bool http_exchange_want(HttpExchange *x, const dsc *name) {
    if (x->wanted_count >= HTTP_WANTED_MAX)
        return false;
    x->wanted_name[x->wanted_count++] = *name;
    return true;
}

bool http_client_start(dsc *err) {
    if (g_share)
        return true;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        str_copy(err, DSC("curl_global_init failed"));
        return false;
    }
    const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
    if (!v || !(v->features & CURL_VERSION_SSL)) {
        str_copy(err, DSC("libcurl has no TLS support"));
        curl_global_cleanup();
        return false;
    }
    CURLSH *share = curl_share_init();
    if (!share || curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        if (share)
            curl_share_cleanup(share);
        curl_global_cleanup();
        str_copy(err, DSC("curl_share_init failed"));
        return false;
    }
    g_share = share;
    const char *sc = getenv("DOVREL_TEST_TIMEOUT_SCALE");
    double factor = sc && *sc ? atof(sc) : 1.0;
    g_scale = factor > 0 && factor <= 1 ? factor : 1.0;
    return true;
}

void http_client_stop() {
    if (!g_share)
        return;
    curl_share_cleanup(g_share);
    g_share = nullptr;
    curl_global_cleanup();
}

bool host_resolves_allowed(const dsc *host, http_address_policy address_allowed, dsc *err) {
    DSC_CHECK(host);
    return resolve_checked(host, 0, nullptr, scaled_ms(1000ull * HTTP_RESOLVE_TIMEOUT_SEC),
                           address_allowed, err);
}

bool http_exchange(HttpExchange *x) {
    u64 started = sys_monotonic_ms();
    u64 budget = scaled_ms(x->deadline_ms ? x->deadline_ms : HTTP_DEADLINE_DEFAULT_MS);
    u64 deadline_at = started + budget;
    str_free(&x->error);
    x->status = 0;
    x->body_length = 0;
    for (u32 i = 0; i < x->wanted_count; i++)
        str_free(&x->wanted_value[i]);
    // 1-2: the session, the scheme.
    if (!g_share) {
        str_copy(&x->error, DSC("HTTP client not started"));
        return false;
    }
    const url *u = x->target;
    if (!u->https && !x->allow_http) {
        str_copy(&x->error, DSC("plain HTTP not allowed"));
        return false;
    }
    // 3: every resolved address must pass; the checked ones are pinned. The lookup's time
    // counts inside the deadline.
    dsc pin, address;
    dsc_init(&pin);
    dsc_init(&address);
    bool literal = u->host_kind != URL_HOST_NAME;
    u64 lookup_ms = scaled_ms(1000ull * HTTP_RESOLVE_TIMEOUT_SEC);
    if (lookup_ms > budget)
        lookup_ms = budget;
    if (!resolve_checked(&u->host, u->port, literal ? nullptr : &pin, lookup_ms, x->address_allowed,
                         &x->error)) {
        str_free(&pin);
        return false;
    }
    // 4: the address and the header block.
    for (u32 i = 0; i < x->header_count; i++) {
        if (!header_text_ok(&x->header_name[i]) || !header_text_ok(&x->header_value[i])) {
            str_free(&pin);
            str_copy(&x->error, DSC("request header contains a control character"));
            return false;
        }
    }
    bool built = cond_ok(url_text(&address, u));
    struct curl_slist *headers = nullptr, *resolve = nullptr;
    for (u32 i = 0; built && i < x->header_count; i++) {
        dsc line;
        dsc_init(&line);
        char text[k_header_line_max + 1];
        built = cond_ok(str_concat(&line, &x->header_name[i], DSC(": "), &x->header_value[i],
                                   nullptr)) &&
                cstr_of(text, sizeof text, &line);
        if (line.length)
            dsc_wipe(&line);
        str_free(&line);
        struct curl_slist *next = built ? curl_slist_append(headers, text) : nullptr;
        if (built)
            wipe(text, strlen(text));
        built = built && next;
        if (next)
            headers = next;
    }
    // libcurl's own additions that the exchange does not make: no "Expect: 100-continue"
    // wait, no form content type on uploads.
    for (const char *h : {"Expect:", "Content-Type:"}) {
        struct curl_slist *next = built ? curl_slist_append(headers, h) : nullptr;
        built = built && next;
        if (next)
            headers = next;
    }
    char url_z[k_header_line_max + 1], pin_z[1024];
    url_z[0] = 0;
    wiped_on_return url_guard{url_z, sizeof url_z};
    built = built && cstr_of(url_z, sizeof url_z, &address) &&
            (literal || cstr_of(pin_z, sizeof pin_z, &pin));
    if (built && !literal) {
        resolve = curl_slist_append(nullptr, pin_z);
        built = resolve != nullptr;
    }
    str_free(&pin);
    if (address.length)
        dsc_wipe(&address);
    str_free(&address);
    if (!built) {
        free_wiped(headers);
        curl_slist_free_all(resolve);
        str_copy(&x->error, DSC("request too large"));
        return false;
    }

    transfer t{};
    t.x = x;
    t.upload_fd = -1;
    t.file_fd = -1;
    t.last_progress_ms = sys_monotonic_ms();
    t.deadline_at = deadline_at;
    t.budget_ms = budget;
    // 8 (first half): the upload file.
    if (x->upload_file) {
        char path[k_path_max];
        if (x->upload_length > HTTP_UPLOAD_MAX || !cstr_of(path, sizeof path, x->upload_file)) {
            str_copy(&x->error, DSC("cannot open the upload body"));
        } else {
            // The body was written by a worker into its job directory, which it may still
            // change: only the regular file itself is sent, never what a link points to.
            t.upload_fd = jobfs_open_regular(path);
            if (t.upload_fd < 0)
                sys_error_text(&x->error, DSC("cannot open the upload body"), errno);
        }
        if (t.upload_fd < 0) {
            free_wiped(headers);
            curl_slist_free_all(resolve);
            return false;
        }
    }

    // 5-7: the handle and its rules.
    CURL *easy = curl_easy_init();
    if (!easy) {
        if (t.upload_fd >= 0)
            close(t.upload_fd);
        free_wiped(headers);
        curl_slist_free_all(resolve);
        str_copy(&x->error, DSC("curl_easy_init failed"));
        return false;
    }
    t.easy = easy;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = 0;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_SHARE, g_share);
    curl_easy_setopt(easy, CURLOPT_URL, url_z);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, HTTP_USER_AGENT);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // What is left of the deadline bounds the connection and, a second later than the
    // progress callback's own check, the whole transfer.
    u64 now = sys_monotonic_ms();
    u64 left = deadline_at > now ? deadline_at - now : 1;
    u64 connect_ms = scaled_ms(1000ull * HTTP_CONNECT_TIMEOUT_SEC);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(connect_ms < left ? connect_ms : left));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left + 1000));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(HTTP_PIECE));
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(HTTP_PIECE));
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    if (resolve)
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    // The method and the body.
    char method[32] = "GET";
    if (x->method && !cstr_of(method, sizeof method, x->method))
        method[0] = 0;
    bool post = strcmp(method, "POST") == 0;
    if (post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (x->upload_file) {
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_upload);
            curl_easy_setopt(easy, CURLOPT_READDATA, &t);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(x->upload_length));
        } else {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
    } else if (x->upload_file) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_upload);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x->upload_length));
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    } else if (strcmp(method, "HEAD") == 0) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        t.no_body = true;
    } else if (strcmp(method, "GET") != 0) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    }

    // 8-13: send, receive, check the connected address, status, headers and body.
    t.sending = x->upload_file != nullptr;
    CURLcode rc = method[0] ? curl_easy_perform(easy) : CURLE_BAD_FUNCTION_ARGUMENT;
    bool ok;
    if (t.failed) {
        ok = false; // a callback's own text stands
    } else if (rc != CURLE_OK && sys_monotonic_ms() >= deadline_at &&
               !(rc == CURLE_WRITE_ERROR && t.skip_body)) {
        set_deadline_error(&t);
        ok = false;
    } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.skip_body)) {
        ok = true;
        if (x->status == 0) {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            x->status = static_cast<u32>(code);
        }
        if (x->status == k_status_ok && !t.headers_done) {
            begin_body(&t); // an empty 200 body still makes its file
            ok = !t.failed;
        }
    } else if (t.refused_socket) {
        str_copy(&x->error, DSC("connected address not allowed"));
        ok = false;
    } else if (tls_trust_failure(rc)) {
        curl_error_text(&x->error, "TLS certificate of the remote host not trusted", rc, errbuf);
        ok = false;
    } else if (t.headers_done && x->status == k_status_ok) {
        curl_error_text(&x->error, "reading the response failed", rc, errbuf);
        ok = false;
    } else {
        curl_error_text(&x->error, "request to the remote host failed", rc, errbuf);
        ok = false;
    }
    if (ok)
        x->body_length = t.received;

    // 14: every handle closes; a job file of a failed exchange goes at once (a partial
    // download would otherwise hold its disk space as long as the session).
    curl_easy_cleanup(easy);
    free_wiped(headers);
    curl_slist_free_all(resolve);
    if (t.upload_fd >= 0)
        close(t.upload_fd);
    if (t.file_fd >= 0 && close(t.file_fd) != 0 && ok) {
        sys_error_text(&x->error, DSC("writing the job file failed"), errno);
        ok = false;
    }
    if (!ok && t.file_made) {
        char path[k_path_max];
        if (cstr_of(path, sizeof path, x->file_target))
            unlink(path);
    }
    return ok;
}
