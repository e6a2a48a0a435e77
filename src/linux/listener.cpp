// The HTTP listener's I/O loop: an event loop in the manner of a small reactor. One I/O
// thread (io_main) owns the listening sockets and every connection: it accepts, does the
// TLS handshake, reads, finds a request's head and body (with the parser of
// common/httpreq.h), checks the limits and timeouts, and queues the connection when a
// request is complete. A connection holds at most one request in flight; further
// pipelined bytes wait in its buffer, so answers leave in the order the requests came.
// The request threads (reqthreads.cpp) hand answered connections back through the done
// list and an eventfd; the I/O thread then sends the head and small body from the
// connection's output buffer, a large body from the request thread's memory, or a file
// from the descriptor the request thread opened (sendfile on plain connections).
//
// Ownership is by state: while a connection is queued or with a request thread, the I/O
// thread does not touch its buffers; it frees a connection only when it holds it.
//
// Timeouts: a request's head must arrive within 30 s of its first byte; a body must come
// at 4,096 bytes a second at least after a grace of 5 s, with pauses of at most 60 s (30 s
// while an over-long chunked body is drained), and whole within 60 s; an idle keep-alive
// connection is closed after 120 s, a request waits at most 60 s in the queue, and an
// answer must leave at 4,096 bytes a second at least. DOVREL_TEST_TIMEOUT_SCALE (a
// factor such as 0.01) scales them all for the tests. A Content-Length over what the
// router takes is not read at all: the router answers its 413 page and the connection
// ends.
//
// Connections are capped below the descriptor limit (RLIMIT_NOFILE at start, less a
// reserve for files, workers, outbound exchanges and the log): over the cap a new one is
// told 503 and closed. Every TLS call goes between tls_before and tls_error (tls.h).
//
// The start binds the socket, loads the TLS bindings and starts the I/O thread and the
// request threads; the stop ends the request threads first, lets the I/O thread send what
// they answered, then closes everything.
#include "linux/listener_int.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/cpu.h"
#include "common/str.h"
#include "common/text.h"

namespace listener_int {

listener_state *L;

namespace {

constexpr u64 HEADER_WAIT_MS = 30000;
constexpr u64 ENTITY_BODY_MS = 60000; // longest pause between body bytes
constexpr u64 DRAIN_BODY_MS = 30000;  // the same while an over-long chunked body drains
constexpr u64 MIN_RECV_RATE = 4096;   // body bytes per second, on average
constexpr u64 RECV_GRACE_MS = 5000;   // on top of the time at the minimum rate
constexpr u64 BODY_TOTAL_MS = 60000;  // a whole body, however fast it comes
constexpr u64 IDLE_MS = 120000;
constexpr u64 MIN_SEND_RATE = 4096; // bytes per second
constexpr u64 SEND_GRACE_MS = 5000; // on top of the time at the minimum rate
constexpr u64 LINGER_MS = 2000;     // reading what a closed connection still sends
constexpr u32 IN_SLACK = 16 * 1024; // room to read behind a head
constexpr u32 OUT_FIRST = 16 * 1024;
constexpr u32 FILE_CHUNK = 64 * 1024; // TLS file sends go through this
constexpr u32 MAX_EVENTS = 256;
constexpr u64 ACCEPT_REPEAT_LOG = 1000; // a repeated accept error is logged this seldom
constexpr u64 ACCEPT_PAUSE_MS = 100;
constexpr u32 IO_SPIN = 2000;           // the I/O thread's look before it sleeps
constexpr u64 FD_RESERVE_MIN = 256;     // descriptors kept from connections, at least...
constexpr u64 FD_RESERVE_SHARE = 8;     // ...or this share of the limit (1/8), if more
constexpr u32 OVER_CAP_BAND = 64;       // connections past the cap still told 503
constexpr u64 CAP_FLOOR = 16;           // the cap even under a tiny descriptor limit
constexpr u64 CAP_REPEAT_LOG = 1000;    // a lasting cap is logged this seldom...
constexpr u64 CAP_LOG_QUIET_MS = 60000; // ...or after this long

bool port_in_use;

bool ieq(const char *a, u32 an, const char *b) {
    return text_ascii_ieq(a, an, b, std::strlen(b));
}

bool istarts(const char *a, u32 an, const char *b) {
    u32 bn = (u32)std::strlen(b);
    return an >= bn && ieq(a, bn, b);
}

} // namespace

// The listener's own answers (400, 404, 431, 503): a status line and no body. The fill
// alone is for a request thread, which hands the connection back in its own state.
void conn_status_fill(conn *c, u32 status, bool close_after) {
    dsc reason = L->app.reason(status);
    int n = std::snprintf(c->out, c->out_cap, "HTTP/1.1 %u %.*s\r\nContent-Length: 0\r\n%s\r\n",
                          status, (int)reason.length, reason.pointer,
                          close_after ? "Connection: close\r\n" : "");
    c->out_len = (u64)n;
    c->out_off = 0;
    c->close_after = close_after;
}

namespace {

void conn_free(conn *c) {
    L->conns--;
    if (c->prev)
        c->prev->next = c->next;
    else
        L->all = c->next;
    if (c->next)
        c->next->prev = c->prev;
    if (c->ssl)
        SSL_free(c->ssl);
    if (c->fd >= 0)
        close(c->fd);
    if (c->file_fd >= 0) {
        close(c->file_fd);
        L->files_sending--;
    }
    std::free(c->in);
    std::free(c->body);
    std::free(c->out);
    std::free(c->file_buf);
    if (c->wait) {
        std::lock_guard<std::mutex> g(c->wait->m);
        c->wait->done = true;
        c->wait->cv.notify_one();
    }
    delete c;
}

void conn_status_only(conn *c, u32 status, bool close_after) {
    conn_status_fill(c, status, close_after);
    c->state = C_SENDING;
    c->deadline = now_ms() + scaled(SEND_GRACE_MS);
}

// Reads what the socket has; false when the connection is gone.
int conn_read(conn *c, char *to, u32 room) {
    if (c->ssl) {
        tls_before();
        int r = SSL_read(c->ssl, to, (int)room);
        if (r > 0)
            return r;
        int e = tls_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return -1;
        return 0;
    }
    ssize_t r = recv(c->fd, to, room, 0);
    if (r > 0) {
        // A stream socket hands over all it holds up to `room`: less means it is empty.
        // (A short SSL_read says nothing of the socket: a record may follow.)
        c->drained = (u64)r < room;
        return (int)r;
    }
    if (r < 0 && errno == EAGAIN) {
        c->drained = true;
        return -1;
    }
    if (r < 0 && errno == EINTR)
        return -1;
    return 0;
}

int conn_write(conn *c, const char *p, u64 n) {
    if (n > (1u << 30))
        n = 1u << 30;
    if (c->ssl) {
        tls_before();
        int r = SSL_write(c->ssl, p, (int)n);
        if (r > 0)
            return r;
        int e = tls_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return -1;
        return 0;
    }
    ssize_t r = send(c->fd, p, n, MSG_NOSIGNAL);
    if (r >= 0)
        return (int)r;
    if (errno == EAGAIN || errno == EINTR)
        return -1;
    return 0;
}

bool served_path(const conn *c, const httpreq_span &path) {
    const char *p = c->in + c->head.target.at + path.at;
    // Any host for these prefixes; the rest only for ExternalUrl's and InternalUrl's hosts.
    if (istarts(p, path.n, "/hosting/") || istarts(p, path.n, "/dv/") || istarts(p, path.n, "/op/"))
        return true;
    const char *h = nullptr;
    u32 hn = 0;
    const char *t = c->in + c->head.target.at;
    u32 tn = c->head.target.n;
    if (tn > 0 && t[0] != '/') {
        const char *s = (const char *)std::memchr(t, '/', tn);
        if (s && s + 2 <= t + tn && s[1] == '/') {
            h = s + 2;
            const char *e = h;
            while (e < t + tn && *e != '/' && *e != '?')
                e++;
            hn = (u32)(e - h);
        }
    } else if (c->head.has_host) {
        h = c->in + c->head.host.at;
        hn = c->head.host.n;
    }
    if (!h)
        return false;
    // Cut the port: after "]" for an IPv6 literal, else after the last ":".
    if (hn > 0 && h[0] == '[') {
        const char *e = (const char *)std::memchr(h, ']', hn);
        if (!e)
            return false;
        h++;
        hn = (u32)(e - h);
    } else {
        for (u32 i = hn; i > 0; i--)
            if (h[i - 1] == ':') {
                hn = i - 1;
                break;
            }
    }
    return (L->host_ext[0] && ieq(h, hn, L->host_ext)) ||
           (L->host_int[0] && ieq(h, hn, L->host_int));
}

void queue_push(conn *c) {
    httpreq_span path, query;
    const char *t = c->in + c->head.target.at;
    httpreq_split_target(t, c->head.target.n, &path, &query);
    dsc p;
    dsc_make(&p, t + path.at, path.n);
    rqueue *q = L->app.own_address(c->head.method, &p) ? &L->lane : &L->queue;
    bool full, wake = false;
    {
        std::lock_guard<std::mutex> g(q->m);
        full = q->len >= LISTENER_QUEUE_MAX || q->closed;
        if (!full) {
            c->next_queue = nullptr;
            c->queued_at = now_ms();
            c->state = C_QUEUED;
            c->deadline = 0;
            if (q->tail)
                q->tail->next_queue = c;
            else
                q->head = c;
            q->tail = c;
            q->len++;
            q->queued.store(q->len);
            L->in_flight++;
            wake = q->waiting > 0 && q->spinning == 0;
        }
    }
    if (full)
        conn_status_only(c, 503, true);
    else if (wake)
        q->cv.notify_one();
}

// A body must keep coming: no pause longer than the pause limit, on average the minimum
// rate since its head (after the grace), and whole within the total limit. The earliest
// of the three is the connection's deadline, moved on as bytes arrive.
u64 body_deadline(const conn *c, u64 now) {
    u64 pause = now + scaled(c->body_dropped ? DRAIN_BODY_MS : ENTITY_BODY_MS);
    u64 rate = c->body_start + scaled(RECV_GRACE_MS + c->body_got * 1000 / MIN_RECV_RATE);
    u64 total = c->body_start + scaled(BODY_TOTAL_MS);
    u64 d = pause < rate ? pause : rate;
    return d < total ? d : total;
}

// The head of the request at in[0] is complete: check it and start on its body.
void conn_begin_request(conn *c, u32 head_len) {
    c->head_len = head_len;
    if (!httpreq_parse_head(c->in, head_len, &c->head)) {
        conn_status_only(c, 400, true);
        return;
    }
    httpreq_span path, query;
    httpreq_split_target(c->in + c->head.target.at, c->head.target.n, &path, &query);
    if (path.n > DSC_MAX_LENGTH || query.n > DSC_MAX_LENGTH) {
        // The router's path and query are descriptors: a longer one would reach it cut.
        conn_status_only(c, 400, true);
        return;
    }
    c->body_len = 0;
    c->body_dropped = 0;
    std::memset(&c->chunks, 0, sizeof c->chunks);
    c->body_left = c->head.chunked ? 0 : c->head.content_length;
    c->close_after = c->head.close;
    if (!served_path(c, path)) {
        // Not one of the served addresses: the body, if any, is not worth reading.
        conn_status_only(c, 404, c->head.close || c->head.chunked || c->body_left > 0);
        return;
    }
    if (c->body_left > LISTENER_BODY_MAX) {
        // More than any address takes: the router is told at once and answers its own
        // page ("too large", in the user's language). The body is never read, and the
        // connection ends after the answer, its linger bounded as always.
        c->body_dropped = c->body_left;
        c->body_left = 0;
        c->close_after = true;
        queue_push(c);
        return;
    }
    if (c->head.chunked || c->body_left > 0) {
        if (!c->body && !(c->body = (char *)std::malloc(LISTENER_BODY_MAX))) {
            conn_status_only(c, 503, true);
            return;
        }
        if (c->head.expect_continue && c->head.version_minor == 1) {
            static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            conn_write(c, cont, sizeof cont - 1); // best effort: the client sends anyway
        }
        c->state = C_BODY;
        c->body_start = now_ms();
        c->body_got = 0;
        c->deadline = body_deadline(c, c->body_start);
        return;
    }
    queue_push(c);
}

// Takes body bytes from in[head_len..in_len); queues the request when its body is done.
void conn_take_body(conn *c) {
    char *p = c->in + c->head_len;
    u32 n = c->in_len - c->head_len, used;
    bool done = false;
    if (c->head.chunked) {
        bool bad;
        used = httpreq_chunk_feed(&c->chunks, p, n, c->body, LISTENER_BODY_MAX, &c->body_len,
                                  &c->body_dropped, &done, &bad);
        if (bad) {
            conn_status_only(c, 400, true);
            return;
        }
    } else {
        u64 take = n < c->body_left ? n : c->body_left;
        u64 room = LISTENER_BODY_MAX - c->body_len;
        u64 keep = take < room ? take : room;
        if (keep)
            std::memcpy(c->body + c->body_len, p, keep);
        c->body_len += (u32)keep;
        c->body_dropped += take - keep;
        c->body_left -= take;
        used = (u32)take;
        done = c->body_left == 0;
    }
    // Drop the consumed body bytes, keeping the head in front and anything pipelined.
    std::memmove(p, p + used, n - used);
    c->in_len -= used;
    c->body_got += used;
    if (used > 0)
        c->deadline = body_deadline(c, now_ms());
    if (done)
        queue_push(c);
}

// Looks for the next request in what has been read.
void conn_next_request(conn *c) {
    if (c->state != C_HEAD)
        return;
    u32 end = httpreq_head_end(c->in, c->in_len);
    if (end == 0) {
        if (c->in_len > HTTPREQ_HEAD_MAX)
            conn_status_only(c, 431, true);
        else if (c->in_len > 0 && c->deadline == 0)
            c->deadline = now_ms() + scaled(HEADER_WAIT_MS);
        return;
    }
    if (end > HTTPREQ_HEAD_MAX) {
        conn_status_only(c, 431, true);
        return;
    }
    conn_begin_request(c, end);
    if (c->state == C_BODY)
        conn_take_body(c);
}

bool conn_grow_in(conn *c) {
    u32 want = c->in_cap * 2;
    if (want > HTTPREQ_HEAD_MAX + IN_SLACK)
        want = HTTPREQ_HEAD_MAX + IN_SLACK;
    if (want <= c->in_cap)
        return false;
    char *n = (char *)std::realloc(c->in, want);
    if (!n)
        return false;
    c->in = n;
    c->in_cap = want;
    return true;
}

// Reads while the connection is reading a request; false when it is to be closed.
bool conn_input(conn *c) {
    while (c->state == C_HEAD || c->state == C_BODY) {
        if (c->drained)
            break;
        if (c->in_len == c->in_cap && !conn_grow_in(c)) {
            if (c->state == C_HEAD)
                conn_status_only(c, 431, true);
            break;
        }
        int r = conn_read(c, c->in + c->in_len, c->in_cap - c->in_len);
        if (r == 0)
            return false;
        if (r < 0)
            break;
        bool first = c->in_len == 0;
        c->in_len += (u32)r;
        if (c->state == C_HEAD) {
            if (first)
                c->deadline = now_ms() + scaled(HEADER_WAIT_MS);
            conn_next_request(c);
        } else {
            conn_take_body(c);
        }
    }
    return true;
}

// Writes what the connection has to send; false when it is to be closed.
bool conn_output(conn *c) {
    while (c->state == C_SENDING) {
        if (c->out_off < c->out_len) {
            int r = conn_write(c, c->out + c->out_off, c->out_len - c->out_off);
            if (r == 0)
                return false;
            if (r < 0)
                return true;
            c->out_off += (u64)r;
            continue;
        }
        if (c->ext_off < c->ext_len) {
            int r = conn_write(c, c->ext + c->ext_off, c->ext_len - c->ext_off);
            if (r == 0)
                return false;
            if (r < 0)
                return true;
            c->ext_off += (u64)r;
            continue;
        }
        if (c->file_fd >= 0 && c->file_off < c->file_len) {
            if (!c->ssl) {
                off_t off = (off_t)c->file_off;
                ssize_t r = sendfile(c->fd, c->file_fd, &off, c->file_len - c->file_off);
                if (r < 0 && (errno == EAGAIN || errno == EINTR))
                    return true;
                if (r <= 0)
                    return false;
                c->file_off = (u64)off;
                continue;
            }
            if (c->file_buf_off == c->file_buf_len) {
                if (!c->file_buf && !(c->file_buf = (char *)std::malloc(FILE_CHUNK)))
                    return false;
                // Never past the length the head announced, even when the file grew.
                u64 want =
                    c->file_len - c->file_off < FILE_CHUNK ? c->file_len - c->file_off : FILE_CHUNK;
                ssize_t r = pread(c->file_fd, c->file_buf, want, (off_t)c->file_off);
                if (r <= 0)
                    return false;
                c->file_buf_len = (u32)r;
                c->file_buf_off = 0;
            }
            int r = conn_write(c, c->file_buf + c->file_buf_off, c->file_buf_len - c->file_buf_off);
            if (r == 0)
                return false;
            if (r < 0)
                return true;
            c->file_buf_off += (u32)r;
            if (c->file_buf_off == c->file_buf_len)
                c->file_off += c->file_buf_len;
            continue;
        }
        // Sent in full.
        if (c->file_fd >= 0) {
            close(c->file_fd);
            c->file_fd = -1;
            L->files_sending--;
        }
        c->ext = nullptr;
        c->ext_len = c->ext_off = 0;
        if (c->wait) {
            std::lock_guard<std::mutex> g(c->wait->m);
            c->wait->done = true;
            c->wait->cv.notify_one();
            c->wait = nullptr;
        }
        if (c->close_after) {
            // A lingering close: the client may still be sending (an over-long head, a
            // body not read); closing now would reset the connection and could destroy
            // the answer before the client reads it.
            if (c->ssl) {
                tls_before();
                SSL_shutdown(c->ssl);
                ERR_clear_error();
            }
            shutdown(c->fd, SHUT_WR);
            c->state = C_CLOSING;
            c->deadline =
                now_ms() + (scaled(LINGER_MS) < LINGER_MS ? scaled(LINGER_MS) : LINGER_MS);
            return true;
        }
        // The head and body of the answered request leave the buffer; what follows was
        // pipelined.
        std::memmove(c->in, c->in + c->head_len, c->in_len - c->head_len);
        c->in_len -= c->head_len;
        c->head_len = 0;
        c->out_len = c->out_off = 0;
        c->state = C_HEAD;
        c->deadline = now_ms() + scaled(c->in_len ? HEADER_WAIT_MS : IDLE_MS);
        conn_next_request(c);
    }
    return true;
}

void conn_drive(conn *c) {
    if (c->state == C_HANDSHAKE) {
        tls_before();
        int r = SSL_do_handshake(c->ssl);
        if (r != 1) {
            int e = tls_error(c->ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                conn_free(c);
            }
            return;
        }
        if (c->refused)
            conn_status_only(c, 503, true);
        else
            c->state = C_HEAD;
    }
    for (;;) {
        conn_state before = c->state;
        if (c->state == C_CLOSING) {
            char scrap[4096];
            int r;
            if (c->ssl)
                tls_before();
            while ((r = c->ssl ? SSL_read(c->ssl, scrap, sizeof scrap)
                               : (int)recv(c->fd, scrap, sizeof scrap, 0)) > 0) {
            }
            bool again = c->ssl ? (tls_error(c->ssl, r) == SSL_ERROR_WANT_READ)
                                : (r < 0 && (errno == EAGAIN || errno == EINTR));
            if (!again)
                conn_free(c);
            return;
        }
        if (!conn_input(c) || !conn_output(c)) {
            conn_free(c);
            return;
        }
        if (c->state == before || c->state == C_QUEUED)
            break;
    }
}

void format_peer(conn *c, const sockaddr_storage *ss) {
    if (ss->ss_family == AF_INET) {
        const sockaddr_in *a = (const sockaddr_in *)ss;
        inet_ntop(AF_INET, &a->sin_addr, c->peer, sizeof c->peer);
    } else if (ss->ss_family == AF_INET6) {
        const sockaddr_in6 *a = (const sockaddr_in6 *)ss;
        const u8 *b = a->sin6_addr.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            std::snprintf(c->peer, sizeof c->peer, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
        } else {
            u32 at = 0;
            for (u32 g = 0; g < 8; g++)
                at += (u32)std::snprintf(c->peer + at, sizeof c->peer - at,
                                         g ? ":%02x%02x" : "%02x%02x", b[2 * g], b[2 * g + 1]);
        }
    } else {
        std::strcpy(c->peer, "?");
    }
    c->peer_len = (u32)std::strlen(c->peer);
}

// Accept errors (out of descriptors, out of memory) never end the listener. A new error
// is logged at once, the same one again only every 1,000th time, and accepting pauses
// for 100 ms so a lasting shortage does not spin the loop.
int accept_last_error;
u64 accept_repeats;
u64 accept_paused_until;

void accept_failed(int lfd, int e) {
    if (e == accept_last_error) {
        if (++accept_repeats % ACCEPT_REPEAT_LOG == 0) {
            dsc out;
            dsc_init(&out);
            sys_error_text(&out,
                           DSC("accepting a connection failed, the listener goes on (the same "
                               "error again, 1000 times)"),
                           e);
            log_write(LOG_LEVEL_WARN, &out);
            str_free(&out);
        }
    } else {
        accept_last_error = e;
        accept_repeats = 0;
        dsc out;
        dsc_init(&out);
        sys_error_text(&out, DSC("accepting a connection failed, the listener goes on"), e);
        log_write(LOG_LEVEL_WARN, &out);
        str_free(&out);
    }
    epoll_event ev{};
    ev.data.ptr = lfd == L->lfd[0] ? (void *)&L->lfd[0] : (void *)&L->lfd[1];
    epoll_ctl(L->ep, EPOLL_CTL_MOD, lfd, &ev); // no events until the pause is over
    accept_paused_until = now_ms() + ACCEPT_PAUSE_MS;
}

void accept_resume() {
    if (!accept_paused_until || now_ms() < accept_paused_until)
        return;
    accept_paused_until = 0;
    for (u32 i = 0; i < L->nlfd; i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &L->lfd[i];
        epoll_ctl(L->ep, EPOLL_CTL_MOD, L->lfd[i], &ev);
    }
}

// Connections refused for the cap: the first is logged at once, then one line for every
// 1,000 more or after a quiet minute, whichever comes first, with the count since.
void cap_reached(u32 held) {
    u64 now = now_ms();
    L->cap_refusals++;
    if (L->cap_logged_at && L->cap_refusals < CAP_REPEAT_LOG &&
        now - L->cap_logged_at < CAP_LOG_QUIET_MS)
        return;
    char msg[300];
    std::snprintf(
        msg, sizeof msg,
        "new connections refused with 503: the listener holds %u connections and open files, its "
        "most below the descriptor limit of %llu (%llu refused since the last such line)",
        held, (unsigned long long)L->fd_limit, (unsigned long long)L->cap_refusals);
    dsc out;
    dsc_cstr(&out, msg);
    log_write(LOG_LEVEL_WARN, &out);
    L->cap_refusals = 0;
    L->cap_logged_at = now;
}

void io_accept(int lfd) {
    for (;;) {
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        int fd = accept4(lfd, (sockaddr *)&ss, &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED)
                accept_failed(lfd, e);
            return;
        }
        if (!L->accepting.load()) {
            close(fd);
            continue;
        }
        // Over the cap a connection is still told why, while the band past it lasts;
        // beyond that it is closed at once (a flood must not take the reserve).
        u32 held = L->conns + L->files_sending.load();
        bool over = held >= L->conn_cap;
        if (over)
            cap_reached(held);
        if (over && held >= L->conn_cap + L->cap_band) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conn *c = new (std::nothrow) conn();
        if (!c) {
            close(fd);
            continue;
        }
        L->conns++;
        c->fd = fd;
        c->file_fd = -1;
        c->in = (char *)std::malloc(LISTENER_HEAD_FIRST);
        c->out = (char *)std::malloc(OUT_FIRST);
        c->in_cap = LISTENER_HEAD_FIRST;
        c->out_cap = OUT_FIRST;
        c->next = L->all;
        if (L->all)
            L->all->prev = c;
        L->all = c;
        format_peer(c, &ss);
        c->state = C_HEAD;
        if (L->https) {
            c->ssl = SSL_new(L->tls.ctx);
            if (!c->ssl)
                ERR_clear_error();
            if (c->ssl) {
                SSL_set_fd(c->ssl, fd);
                SSL_set_accept_state(c->ssl);
                c->state = C_HANDSHAKE;
            }
        }
        c->deadline = now_ms() + scaled(c->state == C_HANDSHAKE ? HEADER_WAIT_MS : IDLE_MS);
        if (!c->in || !c->out || (L->https && !c->ssl)) {
            conn_free(c);
            continue;
        }
        if (over) {
            // The answer waits for the handshake on TLS; either way it is short-lived.
            c->refused = true;
            if (c->state == C_HANDSHAKE)
                c->deadline = now_ms() + scaled(SEND_GRACE_MS);
            else
                conn_status_only(c, 503, true);
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = c;
        epoll_ctl(L->ep, EPOLL_CTL_ADD, fd, &ev);
        conn_drive(c);
    }
}

// Answers handed back by the request threads.
void io_done() {
    u64 v;
    while (read(L->wake, &v, sizeof v) > 0) {
    }
    conn *list;
    {
        std::lock_guard<std::mutex> g(L->dm);
        list = L->done;
        L->done = nullptr;
        L->done_pending.store(false);
    }
    while (list) {
        conn *c = list;
        list = c->next_done;
        L->in_flight--;
        if (c->dead) {
            conn_free(c);
            continue;
        }
        c->state = C_SENDING;
        u64 total = c->out_len + c->ext_len + (c->file_fd >= 0 ? c->file_len : 0);
        c->deadline = now_ms() + scaled(SEND_GRACE_MS + total * 1000 / MIN_SEND_RATE);
        conn_drive(c);
    }
}

void io_timeouts() {
    u64 now = now_ms();
    for (conn *c = L->all, *next; c; c = next) {
        next = c->next;
        if (c->state == C_QUEUED || c->state == C_WORKING || c->deadline == 0 || c->deadline > now)
            continue;
        conn_free(c);
    }
}

void io_main() {
    epoll_event evs[MAX_EVENTS];
    u64 tick = scaled(1000);
    if (tick > 1000)
        tick = 1000;
    if (tick < 5)
        tick = 5;
    u64 next_tick = now_ms() + tick;
    while (!L->io_stop.load()) {
        // Answers come back within microseconds under load: look a little before sleeping.
        if (L->in_flight.load(std::memory_order_relaxed) > 0)
            for (u32 i = 0; i < IO_SPIN && !L->done_pending.load(std::memory_order_relaxed); i++)
                cpu_relax();
        L->io_sleeping.store(true);
        bool pending;
        {
            std::lock_guard<std::mutex> g(L->dm);
            pending = L->done != nullptr;
        }
        int n = epoll_wait(L->ep, evs, MAX_EVENTS, pending ? 0 : (int)tick);
        L->io_sleeping.store(false);
        // Answers are taken after the events: io_done may free a connection that is
        // still named further down in evs.
        for (int i = 0; i < n; i++) {
            void *p = evs[i].data.ptr;
            if (p == &L->lfd[0])
                io_accept(L->lfd[0]);
            else if (p == &L->lfd[1])
                io_accept(L->lfd[1]);
            else if (p == &L->wake)
                pending = true;
            else {
                conn *c = (conn *)p;
                if (evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                    c->drained = false; // kept while a thread has it: read once it is back
                if (c->state == C_QUEUED || c->state == C_WORKING) {
                    // A thread has it; notice a peer that went away.
                    if (evs[i].events & (EPOLLHUP | EPOLLERR))
                        c->dead = true;
                    continue;
                }
                conn_drive(c);
            }
        }
        if (pending)
            io_done();
        accept_resume();
        if (now_ms() >= next_tick) {
            io_timeouts();
            next_tick = now_ms() + tick;
        }
    }
}

void copy_host(char *out, u32 cap, const url *u) {
    u32 n = u->host.length < cap - 1 ? u->host.length : cap - 1;
    if (n)
        std::memcpy(out, u->host.pointer, n);
    out[n] = 0;
}

void state_free() {
    if (!L)
        return;
    for (conn *c = L->all; c;) {
        conn *next = c->next;
        conn_free(c);
        c = next;
    }
    for (u32 i = 0; i < L->nlfd; i++)
        close(L->lfd[i]);
    if (L->ep >= 0)
        close(L->ep);
    if (L->wake >= 0)
        close(L->wake);
    tls_release(&L->tls);
    delete[] L->workers;
    delete L;
    L = nullptr;
}

} // namespace

namespace {

// The cap on connections: the descriptor limit less a reserve for what else the service
// opens (answer files, workers' pipes, outbound exchanges, the log), less the band of
// connections past the cap that are still told 503.
void connection_cap() {
    rlimit rl{};
    u64 limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        limit = rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : (u64)rl.rlim_cur;
    u64 reserve =
        limit / FD_RESERVE_SHARE > FD_RESERVE_MIN ? limit / FD_RESERVE_SHARE : FD_RESERVE_MIN;
    u64 usable = limit > reserve ? limit - reserve : 0;
    u64 band = usable / 4 < OVER_CAP_BAND ? usable / 4 : OVER_CAP_BAND;
    u64 cap = usable - band;
    if (cap < CAP_FLOOR)
        cap = CAP_FLOOR;
    if (cap > 0xFFFFFFFFu - band)
        cap = 0xFFFFFFFFu - band;
    L->fd_limit = limit;
    L->conn_cap = (u32)cap;
    L->cap_band = (u32)band;
}

// Binds the listening socket: ListenAddress when it is set, else one dual-stack socket on
// every address, IPv4 alone where IPv6 is not there. *rc is bind's result.
void listen_socket(const config *c, int *out_fd, int *out_rc) {
    int one = 1, zero = 0, rc = -1;
    bool v4 = c->listen_kind == URL_HOST_IPV4;
    int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (v4) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            std::memcpy(&a.sin_addr, c->listen_bytes, 4);
            a.sin_port = htons((u16)c->port);
            rc = bind(fd, (sockaddr *)&a, sizeof a);
        } else {
            // One IPv6 address other than "::" is that address alone.
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            std::memcpy(&a.sin6_addr, c->listen_bytes, 16);
            bool any = IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr);
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, any ? &zero : &one, sizeof one);
            a.sin6_port = htons((u16)c->port);
            rc = bind(fd, (sockaddr *)&a, sizeof a);
        }
    }
    if (c->listen_kind == 0 && (fd < 0 || (rc < 0 && errno == EADDRNOTAVAIL))) {
        if (fd >= 0)
            close(fd);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons((u16)c->port);
            rc = bind(fd, (sockaddr *)&a, sizeof a);
        }
    }
    *out_fd = fd;
    *out_rc = rc;
}

} // namespace

} // namespace listener_int

using namespace listener_int;

bool listener_port_in_use() {
    return port_in_use;
}
u32 listener_port() {
    return L ? L->port : 0;
}

bool listener_start(const config *c, const listener_app *app, dsc *err) {
    port_in_use = false;
    if (L) {
        sys_fail_text(err, "the listener is already running", 0);
        return false;
    }
    L = new listener_state();
    L->app = *app;
    const char *sc = std::getenv("DOVREL_TEST_TIMEOUT_SCALE");
    if (sc && *sc) {
        double v = std::atof(sc);
        if (v > 0 && v <= 1)
            L->scale = v;
    }
    L->https = c->external.https;
    copy_host(L->host_ext, sizeof L->host_ext, &c->external);
    copy_host(L->host_int, sizeof L->host_int, &c->internal);
    if (L->https && !tls_load(c, L->host_ext, &L->tls, err)) {
        state_free();
        return false;
    }
    L->ep = epoll_create1(EPOLL_CLOEXEC);
    L->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (L->ep < 0 || L->wake < 0) {
        sys_fail_text(err, "cannot create the listener's event queue", errno);
        state_free();
        return false;
    }
    connection_cap();
    int fd = -1, rc = -1;
    listen_socket(c, &fd, &rc);
    if (fd < 0 || rc < 0 || listen(fd, 1024) < 0) {
        int e = errno;
        port_in_use = e == EADDRINUSE;
        char msg[300], at[INET6_ADDRSTRLEN + 8] = "";
        if (c->listen_kind) {
            // The address the administrator named is part of what failed.
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(c->listen_kind == URL_HOST_IPV4 ? AF_INET : AF_INET6, c->listen_bytes, text,
                      sizeof text);
            std::snprintf(at, sizeof at, " of %s", text);
        }
        std::snprintf(msg, sizeof msg,
                      "cannot listen on port %u%s (run \"dovrelsvc install\" as root, or is "
                      "another program on it?)",
                      c->port, at);
        sys_fail_text(err, msg, e);
        if (fd >= 0)
            close(fd);
        state_free();
        return false;
    }
    sockaddr_storage bound;
    socklen_t bl = sizeof bound;
    getsockname(fd, (sockaddr *)&bound, &bl);
    L->port = ntohs(bound.ss_family == AF_INET6 ? ((sockaddr_in6 *)&bound)->sin6_port
                                                : ((sockaddr_in *)&bound)->sin_port);
    L->lfd[L->nlfd++] = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &L->lfd[0];
    epoll_ctl(L->ep, EPOLL_CTL_ADD, fd, &ev);
    ev.data.ptr = &L->wake;
    epoll_ctl(L->ep, EPOLL_CTL_ADD, L->wake, &ev);

    u32 threads = c->threads ? c->threads : 1;
    if (!reqthreads_init(threads, err)) {
        listener_stop(nullptr, 1000);
        return false;
    }
    L->io = std::thread(io_main);
    reqthreads_run();
    return true;
}

bool listener_stop(void (*progress)(), u32 limit_ms) {
    if (!L)
        return true;
    u64 start = now_ms();
    L->accepting.store(false);
    if (!reqthreads_stop(progress, start, limit_ms)) {
        L->io_stop.store(true);
        if (L->io.joinable())
            L->io.join();
        return false;
    }
    // Let the I/O thread send what the threads answered, files included (within the
    // limit), then close everything.
    u64 flush_until = now_ms() + 1000, told = now_ms();
    if (start + limit_ms > flush_until)
        flush_until = start + limit_ms;
    while (now_ms() < flush_until) {
        bool busy = false;
        {
            std::lock_guard<std::mutex> g(L->dm);
            busy = L->done != nullptr || L->files_sending.load() > 0;
        }
        if (!busy)
            break;
        if (progress && now_ms() - told >= STOP_WAIT_MS) {
            progress();
            told = now_ms();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    L->io_stop.store(true);
    if (L->io.joinable())
        L->io.join();
    reqthreads_release();
    state_free();
    return true;
}
