// The runtime against what a user would use instead, side by side in one run:
//   - QUICK_FIT zone gets and frees of 16-256-byte blocks against glibc malloc/free;
//   - freeing a request's 10,000 strings one by one against one vm_reset_zone;
//   - buf_add of many small pieces against std::string::append;
//   - text_html against a naive escaper that appends per character.
// Each pair does the same work on the same data; compare the pair's times (bench/README.md).
#include "common/buf.h"
#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"
#include "common/vm.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int LIVE = 64; // blocks kept alive while cycling gets and frees
constexpr int REQUEST_STRINGS = 10000;

std::vector<u64> small_sizes() {
    std::mt19937 rng(42);
    std::vector<u64> v(4096);
    for (u64 &s : v)
        s = 16 + rng() % 241; // 16..256
    return v;
}

u32 quick_fit_zone() {
    static u32 id = [] {
        u32 z = 0;
        vm_create_zone(&z, VM_QUICK_FIT, 16, 0, 128);
        return z;
    }();
    return id;
}

void small_blocks_zone(benchmark::State &state) {
    const std::vector<u64> sizes = small_sizes();
    const u32 z = quick_fit_zone();
    void *live[LIVE];
    u64 live_size[LIVE];
    for (int i = 0; i < LIVE; i++) {
        live_size[i] = sizes[i];
        vm_get(sizes[i], &live[i], z);
    }
    size_t k = 0;
    for (auto _ : state) {
        const int slot = static_cast<int>(k % LIVE);
        vm_free(live_size[slot], live[slot], z);
        const u64 n = sizes[k % sizes.size()];
        vm_get(n, &live[slot], z);
        live_size[slot] = n;
        benchmark::DoNotOptimize(live[slot]);
        k++;
    }
    for (int i = 0; i < LIVE; i++)
        vm_free(live_size[i], live[i], z);
    state.SetItemsProcessed(state.iterations());
}

void small_blocks_malloc(benchmark::State &state) {
    const std::vector<u64> sizes = small_sizes();
    void *live[LIVE];
    for (int i = 0; i < LIVE; i++)
        live[i] = malloc(sizes[i]);
    size_t k = 0;
    for (auto _ : state) {
        const int slot = static_cast<int>(k % LIVE);
        free(live[slot]);
        live[slot] = malloc(sizes[k % sizes.size()]);
        benchmark::DoNotOptimize(live[slot]);
        k++;
    }
    for (int i = 0; i < LIVE; i++)
        free(live[i]);
    state.SetItemsProcessed(state.iterations());
}

// A request zone as the listener makes one: the defaults.
u32 request_zone() {
    static u32 id = [] {
        u32 z = 0;
        vm_create_zone(&z);
        return z;
    }();
    return id;
}

void fill_request(u32 z, std::vector<void *> &blocks, std::vector<u64> &sizes) {
    std::mt19937 rng(7);
    for (int i = 0; i < REQUEST_STRINGS; i++) {
        sizes[i] = 8 + rng() % 120;
        vm_get(sizes[i], &blocks[i], z);
    }
}

// Only the teardown is timed: freeing every string, or one reset.
void request_free_each(benchmark::State &state) {
    const u32 z = request_zone();
    std::vector<void *> blocks(REQUEST_STRINGS);
    std::vector<u64> sizes(REQUEST_STRINGS);
    for (auto _ : state) {
        state.PauseTiming();
        fill_request(z, blocks, sizes);
        state.ResumeTiming();
        for (int i = 0; i < REQUEST_STRINGS; i++)
            vm_free(sizes[i], blocks[i], z);
    }
    vm_reset_zone(z);
}

void request_reset(benchmark::State &state) {
    const u32 z = request_zone();
    std::vector<void *> blocks(REQUEST_STRINGS);
    std::vector<u64> sizes(REQUEST_STRINGS);
    for (auto _ : state) {
        state.PauseTiming();
        fill_request(z, blocks, sizes);
        state.ResumeTiming();
        vm_reset_zone(z);
    }
}

// The whole life of a request's strings: allocating them and getting rid of them. A reset
// returns the areas to the system, so the next request maps and touches fresh pages; this
// pair shows what that costs against keeping the areas and freeing block by block.
void request_cycle_free_each(benchmark::State &state) {
    const u32 z = request_zone();
    std::vector<void *> blocks(REQUEST_STRINGS);
    std::vector<u64> sizes(REQUEST_STRINGS);
    for (auto _ : state) {
        fill_request(z, blocks, sizes);
        for (int i = 0; i < REQUEST_STRINGS; i++)
            vm_free(sizes[i], blocks[i], z);
    }
    vm_reset_zone(z);
}

void request_cycle_reset(benchmark::State &state) {
    const u32 z = request_zone();
    std::vector<void *> blocks(REQUEST_STRINGS);
    std::vector<u64> sizes(REQUEST_STRINGS);
    for (auto _ : state) {
        fill_request(z, blocks, sizes);
        vm_reset_zone(z);
    }
}

std::vector<std::string> pieces() {
    std::mt19937 rng(3);
    std::vector<std::string> v(20000);
    for (std::string &s : v)
        s.assign(1 + rng() % 40, static_cast<char>('a' + rng() % 26));
    return v;
}

void pieces_buf(benchmark::State &state) {
    const std::vector<std::string> in = pieces();
    std::vector<dsc> d(in.size());
    for (size_t i = 0; i < in.size(); i++)
        dsc_make(&d[i], in[i].data(), in[i].size());
    const u32 z = quick_fit_zone();
    u64 bytes = 0;
    for (auto _ : state) {
        buf b;
        buf_init(&b, z, 0);
        for (const dsc &p : d)
            buf_add(&b, &p);
        bytes += b.content.length;
        benchmark::DoNotOptimize(b.content.pointer);
        buf_free(&b);
    }
    state.SetBytesProcessed(static_cast<i64>(bytes));
}

void pieces_std_string(benchmark::State &state) {
    const std::vector<std::string> in = pieces();
    u64 bytes = 0;
    for (auto _ : state) {
        std::string s;
        for (const std::string &p : in)
            s.append(p.data(), p.size());
        bytes += s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<i64>(bytes));
}

std::string page_text() {
    // Text as it reaches a page: mostly letters, some markup-like characters and quotes.
    std::string s;
    const char *words[] = {"Quarterly ", "report ",  "<draft> ", "R&D ",
                           "\"final\" ", "O'Brien ", "totals\n", "2026 "};
    std::mt19937 rng(11);
    while (s.size() < 12000)
        s += words[rng() % 8];
    return s;
}

void html_text_html(benchmark::State &state) {
    const std::string in = page_text();
    dsc d;
    dsc_make(&d, in.data(), in.size());
    for (auto _ : state) {
        dsc out;
        dsc_init(&out);
        text_html(&out, &d);
        benchmark::DoNotOptimize(out.pointer);
        str_free(&out);
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * in.size()));
}

void html_naive(benchmark::State &state) {
    const std::string in = page_text();
    for (auto _ : state) {
        std::string out;
        for (char c : in) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    out += '?';
                else
                    out += c;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * in.size()));
}

} // namespace

BENCHMARK(small_blocks_zone);
BENCHMARK(small_blocks_malloc);
BENCHMARK(request_free_each)->Unit(benchmark::kMicrosecond);
BENCHMARK(request_reset)->Unit(benchmark::kMicrosecond);
BENCHMARK(request_cycle_free_each)->Unit(benchmark::kMicrosecond);
BENCHMARK(request_cycle_reset)->Unit(benchmark::kMicrosecond);
BENCHMARK(pieces_buf)->Unit(benchmark::kMicrosecond);
BENCHMARK(pieces_std_string)->Unit(benchmark::kMicrosecond);
BENCHMARK(html_text_html)->Unit(benchmark::kMicrosecond);
BENCHMARK(html_naive)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
