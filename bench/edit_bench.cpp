// Benchmark helper: the in-process side of bench_edit.sh. A small LibreOfficeKit program
// that holds one document open in this process and does, when told on its standard
// input, what the editor's round does through the service: a key typed (postKeyEvent,
// pressed and released), the wait for LibreOffice's invalidation callback, and the
// changed tile painted (paintTile, the tile the service is asked for); or a save of the
// document (the document's saveAs). bench_edit.py starts it beside dovrelsvc and asks it
// in turn with the service, round for round, so both sides see the same load of the
// machine.
//
//     dovrel_bench_edit <LibreOffice program dir> <document>
//
// Prints "ready <load ms> <width> <height>" (twips) once the document is loaded, then
// answers one line per command:
//
//     key x y tw th cw ch  ->  key <ms to the callback> <ms to the painted tile> <payload>
//                              (payload: the first invalidation's text; -1 -1 when no
//                              callback came in KEY_WAIT_MS)
//     save <path> <ext>    ->  save <ms> <1 when saved, else 0>
//     quit
//
// At most ROUNDS_MAX commands are taken; end of input ends it too.
#define LOK_USE_UNSTABLE_API
#include <LibreOfficeKit/LibreOfficeKit.h>
#include <LibreOfficeKit/LibreOfficeKitInit.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/lo_profile.h"

namespace {

constexpr int CB_INVALIDATE_TILES = 0;
constexpr int KEY_WAIT_MS = 2000; // the longest wait for a key's invalidation
constexpr int ROUNDS_MAX = 20000;
constexpr int PIXELS_MAX = 1024; // a canvas side, as the service allows
constexpr size_t PAYLOAD_MAX = 200;

std::mutex g_lock;
std::condition_variable g_seen;
unsigned g_invalidations = 0;
char g_first[PAYLOAD_MAX + 1]; // the first invalidation after the mark
unsigned g_mark = 0;

void on_callback(int type, const char *payload, void *) {
    if (type != CB_INVALIDATE_TILES)
        return;
    std::lock_guard<std::mutex> g(g_lock);
    if (g_invalidations == g_mark) {
        std::snprintf(g_first, sizeof g_first, "%s", payload ? payload : "");
        for (char *p = g_first; *p; p++)
            if (*p == ' ')
                *p = '_';
    }
    g_invalidations++;
    g_seen.notify_all();
}

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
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

// One key round: pressed and released, the first invalidation, then the tile painted.
void key_round(LibreOfficeKitDocument *d, std::vector<unsigned char> *px, int x, int y, int tw,
               int th, int cw, int ch) {
    unsigned before;
    {
        std::lock_guard<std::mutex> g(g_lock);
        before = g_mark = g_invalidations;
        g_first[0] = 0;
    }
    double a = now_ms();
    d->pClass->postKeyEvent(d, 0, 'a', 0);
    d->pClass->postKeyEvent(d, 1, 'a', 0);
    bool seen;
    std::string first;
    {
        std::unique_lock<std::mutex> g(g_lock);
        seen = g_seen.wait_for(g, std::chrono::milliseconds(KEY_WAIT_MS),
                               [&] { return g_invalidations != before; });
        first = g_first;
    }
    double b = now_ms();
    if (!seen) {
        std::printf("key -1 -1 timeout\n");
        return;
    }
    d->pClass->paintTile(d, px->data(), cw, ch, x, y, tw, th);
    double c = now_ms();
    std::printf("key %.3f %.3f %s\n", b - a, c - a, first.empty() ? "-" : first.c_str());
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <lodir> <document>\n", argv[0]);
        return 2;
    }
    std::string lodir = argv[1], doc = argv[2];
    char tmpl[] = "/tmp/dovrel-bench-edit-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string base = tmpl, profile = base + "/profile";
    std::string input = base + "/in." + doc.substr(doc.rfind('.') + 1);
    dsc p;
    dsc_make(&p, profile.data(), profile.size());
    if (!lo_profile_write(&p, DSC("")) || !copy_file(doc, input)) {
        std::fprintf(stderr, "cannot prepare %s\n", base.c_str());
        return 1;
    }
    std::string url = "file://" + profile;
    double t0 = now_ms();
    LibreOfficeKit *office = lok_init_2(lodir.c_str(), url.c_str());
    std::string doc_url = "file://" + input;
    LibreOfficeKitDocument *d =
        office ? office->pClass->documentLoadWithOptions(office, doc_url.c_str(), "Batch=true")
               : nullptr;
    if (!d) {
        std::fprintf(stderr, "LibreOfficeKit did not load the document in-process\n");
        return 1;
    }
    d->pClass->initializeForRendering(d, "{}");
    d->pClass->registerCallback(d, on_callback, nullptr);
    long w = 0, h = 0;
    d->pClass->getDocumentSize(d, &w, &h);
    std::printf("ready %.1f %ld %ld\n", now_ms() - t0, w, h);
    std::fflush(stdout);

    std::vector<unsigned char> px(size_t(PIXELS_MAX) * PIXELS_MAX * 4);
    char line[4096];
    for (int n = 0; n < ROUNDS_MAX && std::fgets(line, sizeof line, stdin); n++) {
        int x, y, tw, th, cw, ch;
        char path[2048], ext[16];
        if (std::sscanf(line, "key %d %d %d %d %d %d", &x, &y, &tw, &th, &cw, &ch) == 6 &&
            cw >= 1 && ch >= 1 && cw <= PIXELS_MAX && ch <= PIXELS_MAX) {
            key_round(d, &px, x, y, tw, th, cw, ch);
        } else if (std::sscanf(line, "save %2047s %15s", path, ext) == 2) {
            std::string to = std::string("file://") + path;
            double a = now_ms();
            int ok = d->pClass->saveAs(d, to.c_str(), ext, nullptr);
            std::printf("save %.3f %d\n", now_ms() - a, ok ? 1 : 0);
        } else if (std::strncmp(line, "quit", 4) == 0) {
            break;
        } else {
            std::printf("what %s", line);
        }
        std::fflush(stdout);
    }
    std::fflush(stdout);
    std::string rm = "rm -rf '" + base + "'";
    int ignored = std::system(rm.c_str());
    (void)ignored;
    // LibreOffice's own teardown is slow and not what is measured.
    _exit(0);
}
