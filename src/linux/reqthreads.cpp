// The request threads of the listener (see listener_int.h). Each takes a complete request
// from its queue, fills its RequestContext from the connection (method, path and query
// split from the target, the body, the peer, and header lookups that search the head as
// it was received), calls the application's dispatch, writes the answer's head and a
// small body into the connection's own output buffer and hands the connection back to
// the I/O thread through the done list and, when it sleeps, an eventfd.
//
// There are two queues. The main one has `Threads` threads; the service's own addresses
// (health, heartbeat, discovery, static assets: GET and HEAD only, as the application
// names them) have a lane with two threads of their own, so they are answered while every
// main thread waits on a slow host.
//
// A large in-memory answer is sent by the I/O thread while its request thread waits, as
// the memory is the thread's until the release; a file is sent from a descriptor the
// request thread opened, so the thread goes on at once and the release callback, which
// gives back what kept the file, comes once it is open. Under load the next request is
// usually queued within microseconds, so a few threads spin briefly before they sleep.
#include "linux/jobfs.h"
#include "linux/listener_int.h"

#include "common/str.h"
#include "common/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/cpu.h"

namespace listener_int {

namespace {

constexpr u32 WORKER_SPIN = 2000;  // pause instructions before a request thread sleeps
constexpr u32 WORKER_SPINNERS = 2; // request threads that spin at a time

struct request_view {
    const char *head;
    u32 head_len;
};

bool ieq_name(const char *a, u32 an, const dsc *name) {
    return text_ascii_ieq(a, an, name->pointer, name->length);
}

bool header_nth(const RequestContext *rc, const dsc *name, u32 want, dsc *value) {
    const request_view *r = (const request_view *)rc->raw;
    const char *p = r->head, *end = r->head + r->head_len;
    const char *line = (const char *)std::memchr(p, '\n', r->head_len);
    u32 seen = 0;
    while (line && line + 1 < end) {
        const char *s = line + 1;
        const char *e = (const char *)std::memchr(s, '\n', (size_t)(end - s));
        if (!e)
            break;
        const char *colon = (const char *)std::memchr(s, ':', (size_t)(e - s));
        if (colon && ieq_name(s, (u32)(colon - s), name)) {
            if (seen++ == want) {
                const char *vs = colon + 1, *ve = e;
                if (ve > vs && ve[-1] == '\r')
                    ve--;
                while (vs < ve && (*vs == ' ' || *vs == '\t'))
                    vs++;
                while (ve > vs && (ve[-1] == ' ' || ve[-1] == '\t'))
                    ve--;
                return (dsc_make(value, vs, (u64)(ve - vs)) & 1) != 0;
            }
        }
        line = e;
    }
    return false;
}

bool header_first(const RequestContext *rc, const dsc *name, dsc *value) {
    return header_nth(rc, name, 0, value);
}

bool out_reserve(conn *c, u64 need) {
    if (need <= c->out_cap)
        return true;
    u64 cap = c->out_cap;
    while (cap < need)
        cap *= 2;
    char *n = (char *)std::realloc(c->out, cap);
    if (!n)
        return false;
    c->out = n;
    c->out_cap = cap;
    return true;
}

bool out_add(conn *c, const char *p, u64 n) {
    if (!out_reserve(c, c->out_len + n))
        return false;
    if (n)
        std::memcpy(c->out + c->out_len, p, n);
    c->out_len += n;
    return true;
}

bool out_dsc(conn *c, const dsc *d) {
    return out_add(c, d->pointer, d->length);
}

// Writes the answer's head (and a body that is handed over) into the connection; true
// when the thread must wait for the I/O thread to send it.
bool build_answer(worker *w, conn *c) {
    RequestContext *rc = &w->rc;
    bool head_only = c->head.method == APP_METHOD_HEAD;
    u64 length = rc->body_buf.content.length;
    int file = -1;
    if (rc->body_file.length > 0) {
        char path[4096];
        u32 n = rc->body_file.length < sizeof path - 1 ? rc->body_file.length : sizeof path - 1;
        std::memcpy(path, rc->body_file.pointer, n);
        path[n] = 0;
        struct stat st;
        // Answer files lie in job directories that workers write: a link or anything but a
        // regular file put there in place of the result is never followed or read.
        file = jobfs_open_regular(path);
        if (file < 0 || fstat(file, &st) != 0) {
            if (file >= 0)
                close(file);
            file = -1;
            rc->status = 500;
            length = 0;
            buf_free(&rc->body_buf);
        } else {
            length = (u64)st.st_size;
        }
    }
    c->out_len = c->out_off = 0;
    dsc reason = L->app.reason(rc->status);
    char line[128];
    int n = std::snprintf(line, sizeof line, "HTTP/1.1 %u %.*s\r\n", rc->status, (int)reason.length,
                          reason.pointer);
    // Every piece must land: a head with a header left out (out of memory) is not sent.
    bool ok = out_add(c, line, (u64)n);
    if (rc->content_type.length) {
        ok &= out_add(c, "Content-Type: ", 14);
        ok &= out_dsc(c, &rc->content_type);
        ok &= out_add(c, "\r\n", 2);
    }
    n = std::snprintf(line, sizeof line, "Content-Length: %llu\r\n", (unsigned long long)length);
    ok &= out_add(c, line, (u64)n);
    for (u32 i = 0; i < rc->header_count; i++) {
        ok &= out_dsc(c, &rc->header_name[i]);
        ok &= out_add(c, ": ", 2);
        ok &= out_dsc(c, &rc->header_value[i]);
        ok &= out_add(c, "\r\n", 2);
    }
    if (c->close_after || !L->accepting.load()) {
        c->close_after = true;
        ok &= out_add(c, "Connection: close\r\n", 19);
    }
    ok &= out_add(c, "\r\n", 2);
    c->ext = nullptr;
    c->ext_len = c->ext_off = 0;
    c->file_fd = -1;
    if (!ok) {
        // Not even the head could be stored: the connection ends without an answer.
        if (file >= 0)
            close(file);
        c->out_len = 0;
        c->close_after = true;
        return false;
    }
    // The thread waits only while the I/O thread reads its memory (a large body). A file
    // is read through its open descriptor, which keeps it even when the handler's
    // reference goes with the release callback: waiting for a client that reads slowly,
    // or not at all, would hold the thread for as long as the minimum send rate allows.
    if (head_only) {
        if (file >= 0)
            close(file);
        return false;
    }
    if (file >= 0) {
        c->file_fd = file;
        c->file_off = 0;
        c->file_len = length;
        c->file_buf_len = c->file_buf_off = 0;
        L->files_sending++;
        return false;
    }
    if (length <= LISTENER_HANDOVER_MAX && out_add(c, rc->body_buf.content.pointer, length))
        return false;
    c->ext = rc->body_buf.content.pointer;
    c->ext_len = length;
    return true;
}

void worker_main(worker *w) {
    rqueue *q = w->q;
    for (;;) {
        conn *c;
        // A short spin before sleeping: under load the next request is usually there
        // within microseconds, and a sleep and wake-up costs more than that.
        // At most a few threads spin; a thread that spins is counted so the I/O thread
        // need not wake a sleeping one for the next request. The lane's threads, idle
        // most of the time, just sleep.
        bool spin = false;
        if (q->spins) {
            spin = L->spinners.fetch_add(1) < WORKER_SPINNERS;
            if (spin) {
                {
                    std::lock_guard<std::mutex> g(q->m);
                    q->spinning++;
                }
                for (u32 i = 0; i < WORKER_SPIN && q->queued.load(std::memory_order_relaxed) == 0;
                     i++)
                    cpu_relax();
            }
            L->spinners.fetch_sub(1);
        }
        bool more;
        {
            std::unique_lock<std::mutex> g(q->m);
            if (spin)
                q->spinning--;
            q->waiting++;
            q->cv.wait(g, [q] { return q->head != nullptr || q->closed; });
            q->waiting--;
            if (!q->head) {
                w->ended.store(true);
                return;
            }
            c = q->head;
            q->head = c->next_queue;
            if (!q->head)
                q->tail = nullptr;
            q->len--;
            q->queued.store(q->len);
            c->state = C_WORKING;
            // Requests pushed while this thread spun woke nobody (queue_push counts on
            // the spinner): pass the next one on to a sleeping thread.
            more = q->head != nullptr && q->waiting > 0;
        }
        if (more)
            q->cv.notify_one();
        if (c->dead) {
            hand_back(c);
            continue;
        }
        if (now_ms() - c->queued_at > scaled(QUEUE_WAIT_MS)) {
            // Waited too long for a thread: the client is told to come back. The state
            // stays C_WORKING until the I/O thread takes the answer: C_SENDING here, even
            // for a moment, would let it send and free the connection under this thread.
            conn_status_fill(c, 503, true);
            hand_back(c);
            continue;
        }
        RequestContext *rc = &w->rc;
        L->app.request_reset(rc);
        request_view view{c->in, c->head_len};
        httpreq_span path, query;
        const char *t = c->in + c->head.target.at;
        httpreq_split_target(t, c->head.target.n, &path, &query);
        rc->method = c->head.method;
        if (path.n == 0)
            dsc_make(&rc->path, "/", 1);
        else
            dsc_make(&rc->path, t + path.at, path.n > DSC_MAX_LENGTH ? DSC_MAX_LENGTH : path.n);
        dsc_make(&rc->query, t + query.at, query.n > DSC_MAX_LENGTH ? DSC_MAX_LENGTH : query.n);
        bool too_large = c->body_dropped > 0;
        rc->body_too_large = too_large ? 1 : 0;
        dsc64_make(&rc->body, c->body, too_large ? 0 : c->body_len);
        dsc_make(&rc->peer, c->peer, c->peer_len);
        rc->raw = &view;
        rc->header_get = header_first;
        rc->header_value_get = header_nth;
        L->app.dispatch(rc);
        bool wait = build_answer(w, c);
        if (wait) {
            std::lock_guard<std::mutex> g(w->w.m);
            w->w.done = false;
            c->wait = &w->w;
        }
        hand_back(c);
        if (wait) {
            std::unique_lock<std::mutex> g(w->w.m);
            w->w.cv.wait(g, [w] { return w->w.done; });
        }
        L->app.request_done(rc);
    }
}

// No more requests are taken; those no thread has taken yet are not answered.
void queue_close(rqueue *q) {
    {
        std::lock_guard<std::mutex> g(q->m);
        q->closed = true;
        for (conn *c = q->head; c; c = c->next_queue)
            c->dead = true;
        conn *c = q->head;
        q->head = q->tail = nullptr;
        q->len = 0;
        q->queued.store(0);
        while (c) {
            conn *n = c->next_queue;
            hand_back(c);
            c = n;
        }
    }
    q->cv.notify_all();
}

} // namespace

void hand_back(conn *c) {
    {
        std::lock_guard<std::mutex> g(L->dm);
        c->next_done = L->done;
        L->done = c;
        L->done_pending.store(true);
    }
    // The I/O thread looks at the done list before it sleeps; only a sleeping one needs
    // the eventfd (each wake-up is a context switch per request otherwise).
    if (L->io_sleeping.load()) {
        u64 one = 1;
        ssize_t r = write(L->wake, &one, sizeof one);
        (void)r;
    }
}

bool reqthreads_init(u32 threads, dsc *err) {
    L->nworkers = threads + LANE_THREADS;
    L->queue.spins = true;
    L->workers = new (std::nothrow) worker[L->nworkers];
    if (!L->workers) {
        L->nworkers = 0;
        str_copy(err, DSC("cannot make the request threads: out of memory"));
        return false;
    }
    for (u32 i = 0; i < L->nworkers; i++) {
        L->workers[i].number = i + 1;
        L->workers[i].q = i < threads ? &L->queue : &L->lane;
        if (!L->app.request_init(&L->workers[i].rc, i + 1)) {
            str_copy(err, DSC("cannot create the memory zone of a request thread"));
            L->nworkers = i;
            return false;
        }
    }
    return true;
}

void reqthreads_run() {
    for (u32 i = 0; i < L->nworkers; i++)
        L->workers[i].t = std::thread(worker_main, &L->workers[i]);
}

bool reqthreads_stop(void (*progress)(), u64 start, u32 limit_ms) {
    queue_close(&L->queue);
    queue_close(&L->lane);
    bool ok = true;
    for (u32 i = 0; i < L->nworkers; i++) {
        worker *w = &L->workers[i];
        if (!w->t.joinable())
            continue;
        // std::thread has no timed join: the thread says it ended through its flag.
        for (;;) {
            u64 waited = 0;
            while (waited < STOP_WAIT_MS && !w->ended.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                waited += 5;
            }
            if (w->ended.load()) {
                w->t.join();
                break;
            }
            if (now_ms() - start >= limit_ms) {
                ok = false;
                break;
            }
            if (progress)
                progress();
        }
        if (!ok)
            break;
    }
    if (!ok) {
        // Threads still busy keep the state alive; the process is about to end.
        for (u32 i = 0; i < L->nworkers; i++)
            if (L->workers[i].t.joinable())
                L->workers[i].t.detach();
    }
    return ok;
}

void reqthreads_release() {
    for (u32 i = 0; i < L->nworkers; i++)
        L->app.request_done(&L->workers[i].rc);
}

} // namespace listener_int
