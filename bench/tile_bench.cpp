// Benchmark driver: a 256-pixel tile of a document through an edit worker (WF_TILE over the
// two pipes with wf_exchange, as the service asks for it) against the same paintTile
// called in-process by a small LibreOfficeKit program, same document, same tile, the two
// taken in turn in one run. Prints the median of each, their ratio, and the edit worker's
// resident memory once the document is loaded and painted; then a typed key until its
// changed area is known, through the worker (WF_KEY, then WF_EVENTS until one reports an
// area) against postKeyEvent in-process until the invalidation callback. Used by
// bench_tile.sh.
//
//     dovrel_bench_tile <LibreOffice program dir> <dovrelworker> <document> [rounds]
#define LOK_USE_UNSTABLE_API
#include <LibreOfficeKit/LibreOfficeKit.h>
#include <LibreOfficeKit/LibreOfficeKitInit.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cond.h"
#include "common/lo_profile.h"
#include "common/str.h"
#include "common/wframe.h"
#include "linux/editworker.h"

namespace {

constexpr int TILE_PX = 256;
constexpr int TILE_TWIPS = 3840;
constexpr int WARM_ROUNDS = 5;
constexpr int KEY_ROUNDS = 30;
constexpr double KEY_WAIT_MS = 2000; // the longest wait for a key's changed area
constexpr int CB_INVALIDATE_TILES = 0;

std::atomic<int> g_invalidations{0};

void on_callback(int type, const char *, void *) {
    if (type == CB_INVALIDATE_TILES)
        g_invalidations++;
}

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool copy_file(const std::string &from, const std::string &to) {
    FILE *in = std::fopen(from.c_str(), "rb");
    FILE *out = in ? std::fopen(to.c_str(), "wb") : nullptr;
    char chunk[65536];
    size_t n;
    bool ok = in && out;
    while (ok && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        ok = std::fwrite(chunk, 1, n, out) == n;
    if (in)
        std::fclose(in);
    if (out)
        ok = std::fclose(out) == 0 && ok;
    return ok;
}

// A job directory: profile written, the document copied in as in.<ext>.
bool make_job(const std::string &dir, const std::string &doc, std::string *profile,
              std::string *input) {
    std::string ext = doc.substr(doc.rfind('.') + 1);
    *profile = dir + "/profile";
    *input = dir + "/in." + ext;
    dsc p;
    dsc_make(&p, profile->data(), profile->size());
    return mkdir(dir.c_str(), 0700) == 0 && lo_profile_write(&p, DSC("")) && copy_file(doc, *input);
}

u64 rss_kib(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    char line[256];
    u64 kib = 0;
    while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::strtoull(line + 6, nullptr, 10);
    if (f)
        std::fclose(f);
    return kib;
}

int worker_exchange(edit_worker *w, u8 kind, const buf *req, wf_frame *f) {
    wf_pipes p = edit_worker_pipes(w);
    return wf_exchange(&p, kind, req, 60, nullptr, 0, f);
}

// One tile through the worker; true when the answer was a tile.
bool worker_tile(edit_worker *w, u32 view) {
    buf b;
    buf_init(&b, 0, 0);
    wf_tile_req t = {view, 0, 0, 0, TILE_TWIPS, TILE_TWIPS, TILE_PX, TILE_PX};
    wf_enc_tile(&b, &t);
    wf_frame f;
    bool ok = worker_exchange(w, WF_TILE, &b, &f) == WF_IO_OK && f.kind == WF_ANS_TILE;
    wf_frame_free(&f);
    buf_free(&b);
    return ok;
}

bool worker_key(edit_worker *w, u32 view, u8 type) {
    buf b;
    buf_init(&b, 0, 0);
    wf_key_req k = {view, type, 'a', 0};
    wf_enc_key(&b, &k);
    wf_frame f;
    bool ok = worker_exchange(w, WF_KEY, &b, &f) == WF_IO_OK && f.kind == WF_ANS_DONE;
    wf_frame_free(&f);
    buf_free(&b);
    return ok;
}

// The number of changed areas the view's events answer reports (-1: no answer).
int worker_areas(edit_worker *w, u32 view) {
    buf b;
    buf_init(&b, 0, 0);
    wf_events_req q = {view, 0, 0};
    wf_enc_events(&b, &q);
    wf_frame f;
    wf_events_ans *e = static_cast<wf_events_ans *>(std::calloc(1, sizeof(wf_events_ans)));
    int n = -1;
    if (e && worker_exchange(w, WF_EVENTS, &b, &f) == WF_IO_OK && f.kind == WF_ANS_EVENTS &&
        wf_dec_events_ans(f.payload, f.length, e))
        n = int(e->area_count);
    wf_frame_free(&f);
    buf_free(&b);
    std::free(e);
    return n;
}

void pause_ms(int ms) {
    usleep(useconds_t(ms) * 1000);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <lodir> <dovrelworker> <document> [rounds]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string lodir = argv[1], worker = argv[2], doc = argv[3];
    int rounds = argc > 4 ? std::atoi(argv[4]) : 200;
    if (rounds < 1 || rounds > 10000)
        rounds = 200;
    char tmpl[] = "/tmp/dovrel-bench-tile-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string base = tmpl, wprof, win, lprof, lin;
    if (!make_job(base + "/worker", doc, &wprof, &win) ||
        !make_job(base + "/inproc", doc, &lprof, &lin)) {
        std::fprintf(stderr, "cannot prepare %s\n", base.c_str());
        return 1;
    }

    // The edit worker, started as the service starts it, loaded and given a view.
    edit_worker_settings s;
    dsc_make(&s.worker_path, worker.data(), worker.size());
    s.memory_mb = 2048;
    s.memory_wait_ms = 0;
    dsc lo, prof, in, err;
    dsc_make(&lo, lodir.data(), lodir.size());
    dsc_make(&prof, wprof.data(), wprof.size());
    dsc_make(&in, win.data(), win.size());
    dsc_init(&err);
    edit_worker *w = edit_worker_start(&s, &lo, &prof, &in, &err);
    if (!w) {
        std::fprintf(stderr, "edit worker: %.*s\n", int(err.length), err.pointer);
        return 1;
    }
    buf empty;
    buf_init(&empty, 0, 0);
    wf_frame f;
    double t0 = now_ms();
    bool ok = worker_exchange(w, WF_LOAD, &empty, &f) == WF_IO_OK && f.kind == WF_ANS_LOAD;
    double load_ms = now_ms() - t0;
    wf_frame_free(&f);
    u32 view = 0;
    ok = ok && worker_exchange(w, WF_VIEW, &empty, &f) == WF_IO_OK && f.kind == WF_ANS_VIEW &&
         wf_dec_view_ans(f.payload, f.length, &view);
    wf_frame_free(&f);
    if (!ok) {
        std::fprintf(stderr, "the edit worker did not load the document\n");
        edit_worker_end(w);
        return 1;
    }

    // The same document in this process, by LibreOfficeKit directly.
    std::string url = "file://" + lprof;
    LibreOfficeKit *office = lok_init_2(lodir.c_str(), url.c_str());
    std::string doc_url = "file://" + lin;
    LibreOfficeKitDocument *d =
        office ? office->pClass->documentLoadWithOptions(office, doc_url.c_str(), "Batch=true")
               : nullptr;
    if (!d) {
        std::fprintf(stderr, "LibreOfficeKit did not load the document in-process\n");
        edit_worker_end(w);
        return 1;
    }
    d->pClass->initializeForRendering(d, "{}");
    std::vector<unsigned char> pixels(size_t(TILE_PX) * TILE_PX * 4);
    auto inproc_tile = [&] {
        d->pClass->paintTile(d, pixels.data(), TILE_PX, TILE_PX, 0, 0, TILE_TWIPS, TILE_TWIPS);
    };

    for (int i = 0; i < WARM_ROUNDS; i++) {
        worker_tile(w, view);
        inproc_tile();
    }
    u64 rss = rss_kib(edit_worker_pid(w));
    // The exchange's fixed cost: a request with a small answer (the page list).
    std::vector<double> small;
    for (int i = 0; i < rounds; i++) {
        double a = now_ms();
        bool answered = worker_exchange(w, WF_PAGES, &empty, &f) == WF_IO_OK;
        wf_frame_free(&f);
        if (!answered)
            break;
        small.push_back(now_ms() - a);
    }
    std::vector<double> piped, direct;
    for (int i = 0; i < rounds; i++) {
        double a = now_ms();
        if (!worker_tile(w, view)) {
            std::fprintf(stderr, "a tile through the worker failed\n");
            break;
        }
        double b = now_ms();
        inproc_tile();
        double c = now_ms();
        piped.push_back(b - a);
        direct.push_back(c - b);
    }
    // A key press until its changed area is known: through the worker, the key and then
    // events answers until one reports an area; in-process, postKeyEvent until the
    // invalidation callback arrives.
    d->pClass->registerCallback(d, on_callback, nullptr);
    std::vector<double> key_piped, key_direct;
    worker_areas(w, view); // what the tiles left
    for (int i = 0; i < KEY_ROUNDS; i++) {
        double a = now_ms();
        bool ok = worker_key(w, view, 0) && worker_key(w, view, 1);
        while (ok && now_ms() - a < KEY_WAIT_MS) {
            int n = worker_areas(w, view);
            ok = n >= 0;
            if (n > 0)
                break;
        }
        if (ok && now_ms() - a < KEY_WAIT_MS)
            key_piped.push_back(now_ms() - a);
        pause_ms(100);
        worker_areas(w, view);
        int before = g_invalidations.load();
        double b = now_ms();
        d->pClass->postKeyEvent(d, 0, 'a', 0);
        d->pClass->postKeyEvent(d, 1, 'a', 0);
        while (g_invalidations.load() == before && now_ms() - b < KEY_WAIT_MS)
            usleep(200);
        if (g_invalidations.load() != before)
            key_direct.push_back(now_ms() - b);
        pause_ms(100);
    }
    double mp = median(piped), md = median(direct);
    std::printf("document            %s\n", doc.c_str());
    std::printf("rounds              %zu (256 x 256 pixels, %d twips square, from the top left)\n",
                piped.size(), TILE_TWIPS);
    std::printf("worker load         %.1f ms (WF_LOAD answer)\n", load_ms);
    std::printf("tile, edit worker   median %.3f ms (wf_exchange over the pipes)\n", mp);
    std::printf("tile, in-process    median %.3f ms (paintTile)\n", md);
    std::printf("ratio               %.2f\n", md > 0 ? mp / md : 0.0);
    std::printf("small exchange      median %.3f ms (WF_PAGES, for the fixed cost)\n",
                median(small));
    double kp = median(key_piped), kd = median(key_direct);
    std::printf("key to area, worker median %.2f ms (%zu of %d keys; WF_KEY, then WF_EVENTS)\n", kp,
                key_piped.size(), KEY_ROUNDS);
    std::printf("key to area, in-proc median %.2f ms (%zu of %d keys; the invalidation callback)\n",
                kd, key_direct.size(), KEY_ROUNDS);
    std::printf("key ratio           %.2f\n", kd > 0 ? kp / kd : 0.0);
    std::printf("worker resident     %llu MiB (VmRSS after load, view and %d tiles)\n",
                (unsigned long long)(rss / 1024), WARM_ROUNDS);
    edit_worker_end(w);
    std::string rm = "rm -rf '" + base + "'";
    int ignored = std::system(rm.c_str());
    (void)ignored;
    std::fflush(stdout);
    // LibreOffice's own teardown is slow and not what is measured.
    _exit(0);
}
