// The listener's private header, shared by its two halves and nothing else: the I/O loop
// (listener.cpp: accepting, reading, parsing, timeouts, sending, the start and the stop)
// and the request threads (reqthreads.cpp: the queues' consumers, the RequestContext, the
// answer's head). It holds the connection record, the queues, the request threads'
// records and the one listener state, and the few calls each half makes into the other.
//
// Ownership is by state: while a connection is C_QUEUED or C_WORKING, only the request
// thread that took it touches its buffers; the I/O thread owns it in every other state,
// and only the I/O thread frees it. A request thread gives a connection back through the
// done list (hand_back), never by changing its state to one the I/O thread acts on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/app.h"
#include "common/httpreq.h"
#include "linux/listener.h"
#include "linux/sysplat.h"
#include "linux/tls.h"

namespace listener_int {

constexpr u64 QUEUE_WAIT_MS = 60000; // longest wait of a request for a thread
constexpr u32 STOP_WAIT_MS = 2000;   // the stop's progress calls come this often
constexpr u32 PEER_MAX = 48;
constexpr u32 LANE_THREADS = 2; // request threads of the own addresses' lane

enum conn_state : u32 { C_HANDSHAKE, C_HEAD, C_BODY, C_QUEUED, C_WORKING, C_SENDING, C_CLOSING };

// A request thread waiting while the I/O thread sends from its memory.
struct waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

struct conn {
    int fd;
    SSL *ssl;
    bool refused;                  // over the connection cap: told 503 once TLS is up
    std::atomic<conn_state> state; // read by the I/O thread while a request thread has it
    conn *prev, *next;             // all connections
    conn *next_done;               // answered, waiting for the I/O thread
    conn *next_queue;
    std::atomic<bool> dead; // the peer went away while a thread had it
    bool in_epoll_out;      // waiting for the socket to take more
    // A plain read got less than it asked for, and no input event has come since: the
    // socket holds nothing now, so the next read waits for the event (epoll is edge
    // triggered, and every arrival after that read raises one).
    bool drained;
    // Input.
    char *in;
    u32 in_len, in_cap;
    u32 head_len; // bytes of the current request's head at in[0]
    httpreq_head head;
    u64 body_left; // content-length bytes still to come
    httpreq_chunks chunks;
    char *body; // LISTENER_BODY_MAX bytes, made on the first body
    u32 body_len;
    u64 body_dropped;
    u64 body_start; // monotonic ms when the head of a request with a body was read
    u64 body_got;   // body bytes (with chunk framing) taken since
    u64 deadline;   // monotonic ms; 0: none
    u64 queued_at;
    // Output.
    char *out;
    u64 out_len, out_cap, out_off;
    const char *ext; // a large body in a request thread's memory
    u64 ext_len, ext_off;
    int file_fd;
    u64 file_off, file_len;
    char *file_buf; // TLS: the chunk being written
    u32 file_buf_len, file_buf_off;
    waiter *wait;
    bool close_after;
    char peer[PEER_MAX];
    u32 peer_len;
};

// A queue of complete requests and the threads that take from it: the main one with
// `Threads` threads, and the lane of the service's own addresses.
struct rqueue {
    std::mutex m;
    std::condition_variable cv;
    conn *head = nullptr, *tail = nullptr;
    u32 len = 0;
    std::atomic<u32> queued{0}; // len, readable without the lock
    u32 waiting = 0;            // threads blocked on cv
    u32 spinning = 0;           // threads about to look again (under m)
    bool spins = false;         // its threads spin before they sleep (the main queue)
    bool closed = false;
};

struct worker {
    std::thread t;
    u32 number;
    rqueue *q;
    RequestContext rc;
    waiter w;
    std::atomic<bool> ended{false};
};

struct listener_state {
    listener_app app; // what the request threads call
    int ep = -1, wake = -1;
    int lfd[2] = {-1, -1};
    u32 nlfd = 0;
    u32 port = 0;
    bool https = false;
    tls_bindings tls; // the port's certificates, for SNI
    char host_ext[256] = "", host_int[256] = "";
    std::thread io;
    worker *workers = nullptr;
    u32 nworkers = 0;
    std::atomic<bool> io_stop{false};
    std::atomic<bool> io_sleeping{false}; // in epoll_wait: an answer must wake it
    std::atomic<u32> spinners{0};
    std::atomic<bool> done_pending{false};
    std::atomic<u32> in_flight{0}; // requests with the request threads
    std::atomic<bool> accepting{true};
    std::atomic<u32> files_sending{0}; // file answers still being sent (the stop waits)
    u32 conns = 0;                     // connections held (the I/O thread's count)
    u32 conn_cap = 0;                  // most connections served
    u32 cap_band = 0;                  // connections past it that are told 503
    u64 fd_limit = 0;                  // RLIMIT_NOFILE at start
    u64 cap_refusals = 0;              // refused since the last log line
    u64 cap_logged_at = 0;
    rqueue queue; // requests for the `Threads` threads
    rqueue lane;  // the own addresses' requests
    // Answers handed back.
    std::mutex dm;
    conn *done = nullptr;
    conn *all = nullptr;
    double scale = 1.0;
};

// The one listener, made by listener_start and freed by listener_stop.
extern listener_state *L;

// A time limit under DOVREL_TEST_TIMEOUT_SCALE, never below 1 ms.
inline u64 scaled(u64 ms) {
    double v = (double)ms * L->scale;
    return v < 1 ? 1 : (u64)v;
}

inline u64 now_ms() {
    return sys_monotonic_ms();
}

// --- the I/O loop's side (listener.cpp) --------------------------------------------------

// A status line and no body into the connection's output (the listener's own 400, 404,
// 431 and 503), leaving its state alone: a request thread hands it back as it is.
void conn_status_fill(conn *c, u32 status, bool close_after);

// --- the request threads' side (reqthreads.cpp) ------------------------------------------

// Makes the records of threads + LANE_THREADS request threads, the first `threads` on
// the main queue, and their RequestContexts; false with the reason in err (the records
// made so far are counted in L->nworkers).
bool reqthreads_init(u32 threads, dsc *err);
// Starts the threads of the records reqthreads_init made.
void reqthreads_run();
// Closes both queues (what waits there is handed back unanswered) and waits for every
// request thread to end, calling progress every STOP_WAIT_MS while one is busy. False,
// with the busy threads detached, when one did not end within limit_ms of start.
bool reqthreads_stop(void (*progress)(), u64 start, u32 limit_ms);
// Gives back the RequestContexts of the ended threads.
void reqthreads_release();
// Puts an answered (or dead) connection on the done list for the I/O thread.
void hand_back(conn *c);

} // namespace listener_int
