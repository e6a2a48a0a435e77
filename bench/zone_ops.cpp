// A fixed number of zone operations, for instruction counts under callgrind and system call
// counts under strace, where a timed benchmark's varying iteration count gets in the way:
//
//   dovrel_bench_zone_ops <case> <count>
//
//   quick    one free and one get of a 16-256-byte block in a QUICK_FIT zone (64 live)
//   malloc   the same with glibc free/malloc
//   string   a dynamic string copied and freed in the string zone
//   reset    a request zone (the defaults) given 20 blocks, then reset
//   threads  `count` string copies and frees on each of 16 threads at once
//
// Subtract a run with count 0 from one with a large count and divide by the count for the
// cost of one operation (bench/README.md).
#include "common/cond.h"
#include "common/dsc.h"
#include "common/str.h"
#include "common/vm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int LIVE = 64;
constexpr int SIZES = 4096;
constexpr int THREADS = 16;

u64 sizes[SIZES];

void make_sizes() {
    u64 x = 42;
    for (u64 &s : sizes) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        s = 16 + (x >> 33) % 241; // 16..256
    }
}

int run_quick(u64 count) {
    u32 z = 0;
    if (!cond_ok(vm_create_zone(&z, VM_QUICK_FIT, 16, 0, 128)))
        return 1;
    void *live[LIVE];
    u64 live_size[LIVE];
    for (int i = 0; i < LIVE; i++) {
        live_size[i] = sizes[i];
        vm_get(sizes[i], &live[i], z);
    }
    for (u64 k = 0; k < count; k++) {
        const int slot = static_cast<int>(k % LIVE);
        if (!cond_ok(vm_free(live_size[slot], live[slot], z)))
            return 1;
        live_size[slot] = sizes[k % SIZES];
        if (!cond_ok(vm_get(live_size[slot], &live[slot], z)))
            return 1;
    }
    return 0;
}

int run_malloc(u64 count) {
    void *live[LIVE];
    for (int i = 0; i < LIVE; i++)
        live[i] = malloc(sizes[i]);
    for (u64 k = 0; k < count; k++) {
        const int slot = static_cast<int>(k % LIVE);
        free(live[slot]);
        live[slot] = malloc(sizes[k % SIZES]);
        if (!live[slot])
            return 1;
    }
    for (int i = 0; i < LIVE; i++)
        free(live[i]);
    return 0;
}

int strings(u64 count) {
    dsc d;
    dsc_init(&d);
    const char text[] = "Content-Type: text/plain; charset=utf-8";
    for (u64 k = 0; k < count; k++) {
        const dsc src = dsc_static(text, static_cast<u16>(10 + k % 30));
        if (!cond_ok(str_copy(&d, &src)) || !cond_ok(str_free(&d)))
            return 1;
    }
    return 0;
}

int run_reset(u64 count) {
    u32 z = 0;
    if (!cond_ok(vm_create_zone(&z)))
        return 1;
    for (u64 k = 0; k < count; k++) {
        for (int i = 0; i < 20; i++) {
            void *p = nullptr;
            if (!cond_ok(vm_get(sizes[(k + i) % SIZES], &p, z)))
                return 1;
        }
        if (!cond_ok(vm_reset_zone(z)))
            return 1;
    }
    return 0;
}

int run_threads(u64 count) {
    std::vector<std::thread> t;
    int failed[THREADS] = {};
    for (int i = 0; i < THREADS; i++)
        t.emplace_back([i, count, &failed] { failed[i] = strings(count); });
    for (std::thread &x : t)
        x.join();
    for (int f : failed)
        if (f)
            return 1;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s quick|malloc|string|reset|threads <count>\n", argv[0]);
        return 2;
    }
    make_sizes();
    const u64 count = strtoull(argv[2], nullptr, 10);
    const char *c = argv[1];
    int rc = 2;
    if (!strcmp(c, "quick"))
        rc = run_quick(count);
    else if (!strcmp(c, "malloc"))
        rc = run_malloc(count);
    else if (!strcmp(c, "string"))
        rc = strings(count);
    else if (!strcmp(c, "reset"))
        rc = run_reset(count);
    else if (!strcmp(c, "threads"))
        rc = run_threads(count);
    if (rc == 1)
        fprintf(stderr, "a zone operation failed\n");
    return rc;
}
