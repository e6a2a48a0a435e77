// Memory zones: allocation algorithms, the checks that find damage, reset, limits and the
// abort of "VRT_VM_CHECK=full,abort" (in a child process).
#include "common/cond.h"
#include "common/vm.h"
#include "common/sysrt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

u32 make_zone(u32 algorithm = VM_FIRST_FIT, u32 argument = 0, u32 flags = 0,
              u32 extend = VM_DEFAULT_EXTEND, u32 page_limit = 0, u32 alignment = 16) {
    u32 id = 0;
    EXPECT_EQ(vm_create_zone(&id, algorithm, argument, flags, extend, 0, 16, alignment, page_limit),
              SS_NORMAL);
    return id;
}

// Creates a zone while "VRT_VM_CHECK" holds `check` (read at creation only).
u32 make_checked_zone(const char *check, u32 algorithm, u32 argument) {
    setenv("VRT_VM_CHECK", check, 1);
    u32 id = make_zone(algorithm, argument);
    unsetenv("VRT_VM_CHECK");
    return id;
}

// Deliberate damage and reads of freed bytes: past the sanitizer, which would report them
// itself (the zone tells it which bytes a caller may touch).
__attribute__((no_sanitize("address"))) void poke_xor(u8 *p, u8 x) {
    volatile u8 *v = p;
    const u8 old = *v;
    *v = static_cast<u8>(old ^ x);
}
__attribute__((no_sanitize("address"))) u8 peek(const u8 *p) {
    return *reinterpret_cast<const volatile u8 *>(p);
}

vm_zone_stats stats(u32 zone) {
    vm_zone_stats s{};
    EXPECT_EQ(vm_zone_info(zone, &s), SS_NORMAL);
    return s;
}

} // namespace

TEST(VmZone, CreationParametersAreValidated) {
    struct row {
        u32 algorithm, argument, flags, quantum, alignment;
        bool ok;
    } rows[] = {
        {VM_FIRST_FIT, 0, 0, 16, 16, true},
        {VM_QUICK_FIT, 1, 0, 16, 16, true},
        {VM_QUICK_FIT, 128, 0, 16, 16, true},
        {VM_QUICK_FIT, 0, 0, 16, 16, false},
        {VM_QUICK_FIT, 129, 0, 16, 16, false},
        {3, 0, 0, 16, 16, false},
        {VM_FIRST_FIT, 0, VM_GET_FILL0 | VM_GET_FILL1, 16, 16, false},
        {VM_FIRST_FIT, 0, VM_FREE_FILL0 | VM_FREE_FILL1, 16, 16, false},
        {VM_FIRST_FIT, 0, VM_GET_FILL0 | VM_FREE_FILL1, 16, 16, true},
        {VM_FIRST_FIT, 0, 0, 0, 16, false},
        {VM_FIRST_FIT, 0, 0, 16, 3, false},
        {VM_FIRST_FIT, 0, 0, 16, 0, false},
        {VM_FIRST_FIT, 0, 0, 16, 131072, false},
        {VM_FIRST_FIT, 0, 0, 16, 1, true},
        {VM_FIRST_FIT, 0, 0, 16, 65536, true},
    };
    for (const row &r : rows) {
        u32 id = 0;
        u32 st =
            vm_create_zone(&id, r.algorithm, r.argument, r.flags, 0, 0, r.quantum, r.alignment);
        EXPECT_EQ(st, r.ok ? SS_NORMAL : LIB_INVARG)
            << r.algorithm << " " << r.argument << " " << r.flags << " " << r.alignment;
    }
    u32 id = 0;
    EXPECT_EQ(vm_create_zone(nullptr), LIB_MISSINGARG);
    EXPECT_EQ(vm_create_zone(
                  &id, VM_FIRST_FIT, 0, 0, 16, 0, 16, 16, 0, nullptr,
                  [](u64, void **) { return SS_NORMAL; }, nullptr),
              LIB_INVARG);
}

TEST(VmZone, NamesAndFindOrCreate) {
    u32 id = make_zone();
    dsc name;
    ASSERT_EQ(vm_zone_name(id, &name), SS_NORMAL);
    EXPECT_EQ(std::string(name.pointer, name.length), "ZONE_" + std::to_string(id));

    u32 a = vm_find_or_create_zone(DSC("TEST$FIND_ME"), VM_QUICK_FIT, 8, 0);
    u32 b = vm_find_or_create_zone(DSC("TEST$FIND_ME"), VM_FIRST_FIT, 0, 0);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a, b);
    void *none = nullptr;
    EXPECT_EQ(vm_get(16, &none, 5000), LIB_BADZONE);
    // Id 0 is the default zone, created on first use.
    void *p = nullptr;
    ASSERT_EQ(vm_get(40, &p, 0), SS_NORMAL);
    EXPECT_EQ(vm_check_block(p, 0, 40), SS_NORMAL);
    EXPECT_EQ(vm_free(40, p, 0), SS_NORMAL);
    ASSERT_EQ(vm_zone_name(0, &name), SS_NORMAL);
    EXPECT_EQ(std::string(name.pointer, name.length), "DEFAULT_ZONE");
}

TEST(VmZone, SizesAndFreeErrors) {
    for (u32 alg : {VM_FIRST_FIT, VM_QUICK_FIT}) {
        u32 z = make_zone(alg, alg == VM_QUICK_FIT ? 32 : 0);
        void *p = nullptr;
        EXPECT_EQ(vm_get(0, &p, z), LIB_BADBLOSIZ);
        EXPECT_EQ(vm_get((1ull << 46) + 1, &p, z), LIB_BADBLOSIZ);
        EXPECT_EQ(vm_get(10, nullptr, z), LIB_MISSINGARG);
        ASSERT_EQ(vm_get(100, &p, z), SS_NORMAL);
        EXPECT_EQ(reinterpret_cast<u64>(p) % 16, 0u);
        EXPECT_EQ(vm_check_block(p, z, 100), SS_NORMAL);
        EXPECT_EQ(vm_check_block(p, z, 99), LIB_BADBLOSIZ);
        EXPECT_EQ(vm_check_block(static_cast<char *>(p) + 16, z, 100), LIB_BADBLOADR);
        EXPECT_EQ(vm_free(99, p, z), LIB_BADBLOSIZ);
        u32 other = make_zone();
        EXPECT_EQ(vm_free(100, p, other), LIB_BADBLOADR);
        int on_stack = 0;
        EXPECT_EQ(vm_free(0, &on_stack, z), LIB_BADBLOADR);
        EXPECT_EQ(vm_free(100, p, z), SS_NORMAL);
        EXPECT_EQ(vm_free(100, p, z), LIB_NOTALLOC); // freed twice
        EXPECT_EQ(vm_check_block(p, z, 100), LIB_NOTALLOC);
    }
}

TEST(VmZone, GetZeroFillsAndTakesAtLeastOneByte) {
    u32 z = make_zone(VM_QUICK_FIT, 16);
    // Dirty a block first so zero-filling is visible.
    void *p = nullptr;
    ASSERT_EQ(vm_get(64, &p, z), SS_NORMAL);
    memset(p, 0xAB, 64);
    ASSERT_EQ(vm_free(64, p, z), SS_NORMAL);
    u8 *q = static_cast<u8 *>(vm_get_z(z, 64));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(q[i], 0);
    EXPECT_EQ(vm_last_status(), SS_NORMAL);
    vm_free_z(z, q, 64);
    void *one = vm_get_z(z, 0);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(vm_check_block(one, z, 1), SS_NORMAL);
    vm_free_z(z, one, 0);
    vm_free_z(z, nullptr, 5);
    EXPECT_EQ(vm_get_z(z, 1ull << 47), nullptr);
    EXPECT_EQ(vm_last_status(), LIB_BADBLOSIZ);
}

TEST(VmZone, FillFlags) {
    u32 z = make_zone(VM_FIRST_FIT, 0, VM_GET_FILL1 | VM_FREE_FILL0);
    u8 *p = nullptr;
    ASSERT_EQ(vm_get(48, reinterpret_cast<void **>(&p), z), SS_NORMAL);
    for (int i = 0; i < 48; i++)
        ASSERT_EQ(p[i], 0xFF);
    memset(p, 0x11, 48);
    ASSERT_EQ(vm_free(48, p, z), SS_NORMAL);
    for (int i = 0; i < 48; i++)
        ASSERT_EQ(peek(p + i), 0); // the area stays mapped after the free
}

TEST(VmZone, PageLimitRefusesASecondArea) {
    u32 z = make_zone(VM_FIRST_FIT, 0, 0, 16, 16);
    std::vector<void *> got;
    u32 st = SS_NORMAL;
    for (int i = 0; i < 1000 && st == SS_NORMAL; i++) {
        void *p = nullptr;
        st = vm_get(1000, &p, z);
        if (st == SS_NORMAL)
            got.push_back(p);
    }
    EXPECT_EQ(st, LIB_PAGELIMIT);
    EXPECT_GE(got.size(), 5u); // the first 8192-byte area was used
    EXPECT_EQ(stats(z).areas, 1u);
    void *big = nullptr;
    EXPECT_EQ(vm_get(20000, &big, make_zone(VM_FIRST_FIT, 0, 0, 16, 16)), LIB_PAGELIMIT);
}

TEST(VmZone, NoExtendKeepsOneArea) {
    u32 z = make_zone(VM_FIRST_FIT, 0, VM_NO_EXTEND);
    u32 st = SS_NORMAL;
    for (int i = 0; i < 100 && st == SS_NORMAL; i++) {
        void *p = nullptr;
        st = vm_get(1000, &p, z);
    }
    EXPECT_EQ(st, LIB_INSVIRMEM);
    EXPECT_EQ(stats(z).areas, 1u);
}

TEST(VmZone, FirstFitMergesNeighbours) {
    u32 z = make_zone(VM_FIRST_FIT, 0, 0, 64);
    void *a, *b, *c, *d;
    ASSERT_EQ(vm_get(1000, &a, z), SS_NORMAL);
    ASSERT_EQ(vm_get(1000, &b, z), SS_NORMAL);
    ASSERT_EQ(vm_get(1000, &c, z), SS_NORMAL);
    ASSERT_EQ(vm_get(1000, &d, z), SS_NORMAL); // keeps c from merging with the tail
    // Free the outer ones first, then the middle: it must merge both ways.
    ASSERT_EQ(vm_free(1000, a, z), SS_NORMAL);
    ASSERT_EQ(vm_free(1000, c, z), SS_NORMAL);
    ASSERT_EQ(vm_free(1000, b, z), SS_NORMAL);
    void *big = nullptr;
    ASSERT_EQ(vm_get(3000, &big, z), SS_NORMAL);
    EXPECT_EQ(big, a);
    EXPECT_EQ(stats(z).areas, 1u);
    EXPECT_EQ(vm_free(0, big, z), SS_NORMAL);
    EXPECT_EQ(vm_free(0, d, z), SS_NORMAL);
    EXPECT_EQ(stats(z).blocks_in_use, 0u);
}

TEST(VmZone, QuickFitReusesLookasideBlocks) {
    u32 z = make_zone(VM_QUICK_FIT, 16);
    void *a, *b;
    ASSERT_EQ(vm_get(24, &a, z), SS_NORMAL);
    ASSERT_EQ(vm_free(24, a, z), SS_NORMAL);
    EXPECT_EQ(vm_check_block(a, z, 24), LIB_NOTALLOC);
    EXPECT_EQ(vm_free(24, a, z), LIB_NOTALLOC);
    // 17..32 bytes round to the same quantum: the same block comes back.
    ASSERT_EQ(vm_get(30, &b, z), SS_NORMAL);
    EXPECT_EQ(a, b);
    EXPECT_EQ(vm_check_block(b, z, 30), SS_NORMAL);
    // A size beyond the lists is served by first fit.
    void *large;
    ASSERT_EQ(vm_get(4000, &large, z), SS_NORMAL);
    ASSERT_EQ(vm_free(4000, large, z), SS_NORMAL);
    ASSERT_EQ(vm_free(30, b, z), SS_NORMAL);
    EXPECT_EQ(stats(z).blocks_in_use, 0u);
}

TEST(VmZone, AlignmentIsHonoured) {
    for (u32 align : {32u, 256u, 4096u, 65536u}) {
        u32 z = make_zone(VM_FIRST_FIT, 0, 0, 16, 0, align);
        std::vector<void *> v;
        for (int i = 0; i < 5; i++) {
            void *p = nullptr;
            ASSERT_EQ(vm_get(static_cast<u64>(1 + i * 100), &p, z), SS_NORMAL);
            EXPECT_EQ(reinterpret_cast<u64>(p) % align, 0u) << align;
            memset(p, 1, static_cast<size_t>(1 + i * 100));
            v.push_back(p);
        }
        for (size_t i = 0; i < v.size(); i++)
            EXPECT_EQ(vm_free(1 + i * 100, v[i], z), SS_NORMAL);
    }
}

TEST(VmZone, DamageIsFoundAtTheFree) {
    u32 z = make_zone(VM_QUICK_FIT, 16);
    // One byte past the requested size: the trailer.
    u8 *p = nullptr;
    ASSERT_EQ(vm_get(20, reinterpret_cast<void **>(&p), z), SS_NORMAL);
    poke_xor(p + 20, 1);
    EXPECT_EQ(vm_free(20, p, z), LIB_BADTAGVAL);
    vm_zone_stats s = stats(z);
    EXPECT_EQ(s.damaged, 1u);
    EXPECT_EQ(s.last_damaged, p);
    // The check value in the header (a write before the data).
    u8 *q = nullptr;
    ASSERT_EQ(vm_get(20, reinterpret_cast<void **>(&q), z), SS_NORMAL);
    poke_xor(q - 8, 0x40);
    EXPECT_EQ(vm_check_block(q, z, 20), LIB_BADTAGVAL);
    EXPECT_EQ(vm_free(20, q, z), LIB_BADTAGVAL);
    EXPECT_EQ(stats(z).damaged, 3u);
    // A run over the next block's header is found when its neighbour is freed.
    u8 *a = nullptr, *b = nullptr;
    ASSERT_EQ(vm_get(100, reinterpret_cast<void **>(&a), z), SS_NORMAL);
    ASSERT_EQ(vm_get(2000, reinterpret_cast<void **>(&b), z), SS_NORMAL);
    u8 *c = nullptr;
    ASSERT_EQ(vm_get(2000, reinterpret_cast<void **>(&c), z), SS_NORMAL);
    ASSERT_EQ(c, b + 2048); // c's block follows b's
    u8 *cheader = c - 8;    // the check value of c
    poke_xor(cheader, 0x10);
    EXPECT_EQ(vm_free(2000, b, z), LIB_BADTAGVAL);
}

TEST(VmZone, FullCheckFindsDamageAtTheNextGet) {
    u32 z = make_checked_zone("x,full", VM_FIRST_FIT, 0);
    u8 *p = nullptr;
    void *q = nullptr;
    ASSERT_EQ(vm_get(10, reinterpret_cast<void **>(&p), z), SS_NORMAL);
    ASSERT_EQ(vm_get(10, &q, z), SS_NORMAL);
    poke_xor(p + 10, 0xA5); // past the end, into the trailer
    poke_xor(p + 11, 0x5A);
    EXPECT_EQ(vm_get(10, &q, z), LIB_BADTAGVAL);
    // A broken size word is a structural failure of the zone.
    u32 y = make_checked_zone("full", VM_QUICK_FIT, 4);
    u8 *r = nullptr;
    ASSERT_EQ(vm_get(10, reinterpret_cast<void **>(&r), y), SS_NORMAL);
    poke_xor(r - 32, 0x30);
    EXPECT_EQ(vm_get(10, &q, y), LIB_BADZONE);
}

TEST(VmZone, ResetForgetsEveryBlock) {
    u32 z = make_zone(VM_QUICK_FIT, 32);
    std::vector<void *> v;
    for (int i = 0; i < 2000; i++) {
        void *p = nullptr;
        ASSERT_EQ(vm_get(static_cast<u64>(16 + i % 300), &p, z), SS_NORMAL);
        v.push_back(p);
    }
    for (size_t i = 0; i < v.size(); i += 3)
        ASSERT_EQ(vm_free(0, v[i], z), SS_NORMAL);
    EXPECT_GT(stats(z).areas, 1u);
    ASSERT_EQ(vm_reset_zone(z), SS_NORMAL);
    vm_zone_stats s = stats(z);
    EXPECT_EQ(s.bytes_mapped, 0u);
    EXPECT_EQ(s.blocks_in_use, 0u);
    EXPECT_EQ(s.areas, 0u);
    for (void *p : v)
        ASSERT_EQ(vm_check_block(p, z, 16), LIB_BADBLOADR);
    // The zone is usable again, with fresh lookaside lists; its areas may come back at the
    // same addresses, but no earlier block passes for a live one.
    std::vector<void *> again;
    for (int i = 0; i < 200; i++) {
        void *p = nullptr;
        ASSERT_EQ(vm_get(static_cast<u64>(5000 + i), &p, z), SS_NORMAL);
        again.push_back(p);
    }
    for (size_t i = 0; i < v.size(); i++)
        ASSERT_NE(vm_check_block(v[i], z, 16 + i % 300), SS_NORMAL) << i;
    for (size_t i = 0; i < again.size(); i++)
        ASSERT_EQ(vm_free(5000 + i, again[i], z), SS_NORMAL);
    EXPECT_EQ(vm_reset_zone(9999), LIB_BADZONE);
}

TEST(VmZone, InitialAreaComesBackAfterReset) {
    u32 z = 0;
    ASSERT_EQ(vm_create_zone(&z, VM_FIRST_FIT, 0, 0, 16, 32), SS_NORMAL);
    EXPECT_EQ(stats(z).areas, 1u);
    void *p = nullptr;
    ASSERT_EQ(vm_get(100, &p, z), SS_NORMAL);
    ASSERT_EQ(vm_reset_zone(z), SS_NORMAL);
    EXPECT_EQ(stats(z).areas, 1u);
    EXPECT_EQ(stats(z).blocks_in_use, 0u);
}

namespace {
std::vector<std::pair<void *, u64>> supplied;
u32 test_get_page(u64 bytes, void **base) {
    *base = aligned_alloc(4096, bytes);
    supplied.push_back({*base, bytes});
    return *base ? SS_NORMAL : LIB_INSVIRMEM;
}
u32 test_free_page(u64 bytes, void *base) {
    for (auto it = supplied.begin(); it != supplied.end(); ++it) {
        if (it->first == base && it->second == bytes) {
            supplied.erase(it);
            free(base);
            return SS_NORMAL;
        }
    }
    ADD_FAILURE() << "free_page of an area it did not supply";
    return LIB_BADBLOADR;
}
} // namespace

TEST(VmZone, PageRoutinesSupplyAndTakeBackAreas) {
    u32 z = 0;
    ASSERT_EQ(vm_create_zone(&z, VM_FIRST_FIT, 0, 0, 16, 0, 16, 16, 0, nullptr, test_get_page,
                             test_free_page),
              SS_NORMAL);
    void *p = nullptr;
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(vm_get(1000, &p, z), SS_NORMAL);
    EXPECT_GE(supplied.size(), 2u);
    ASSERT_EQ(vm_reset_zone(z), SS_NORMAL);
    EXPECT_TRUE(supplied.empty());
}

TEST(VmZone, SizedBlocksRememberTheirSize) {
    u32 z = make_zone(VM_QUICK_FIT, 8);
    char *p = static_cast<char *>(vm_get_sized(z, 300));
    ASSERT_NE(p, nullptr);
    memset(p, 7, 300);
    vm_free_sized(z, p);
    EXPECT_EQ(stats(z).blocks_in_use, 0u);
    vm_free_sized(z, nullptr);
    EXPECT_EQ(vm_get_sized(z, VM_SIZED_MAX), nullptr);
}

// The fault simulation fails exactly the n-th get (or every get from the n-th on), in one
// zone or in all, leaves the zone usable, and ends with n = 0.
TEST(VmZone, FaultSimulationFailsTheNthGet) {
    u32 a = make_zone(), b = make_zone(VM_QUICK_FIT, 8);
    struct {
        u64 n;
        bool persistent;
        u32 zone;         // 0: every zone
        const char *want; // per get, alternating zones a, b: '.' succeeds, 'x' fails
    } cases[] = {
        {1, false, 0, "x......."}, {3, false, 0, "..x....."}, {3, true, 0, "..xxxxxx"},
        {2, false, 1, "..x....."}, // zone a's second get is the third get in all
        {1, true, 2, ".x.x.x.x"},
    };
    for (auto &c : cases) {
        vm_fault_after(c.n, c.persistent, c.zone ? (c.zone == 1 ? a : b) : 0);
        std::string got;
        void *kept[8] = {};
        for (int i = 0; i < 8; i++) {
            u32 st = vm_get(24, &kept[i], i % 2 ? b : a);
            got += cond_ok(st) ? '.' : 'x';
            if (!cond_ok(st)) {
                EXPECT_EQ(st, LIB_INSVIRMEM);
                kept[i] = nullptr;
            }
        }
        u64 hits = vm_fault_hits();
        vm_fault_after(0);
        EXPECT_EQ(got, c.want) << c.n << (c.persistent ? " persistent" : "") << " zone " << c.zone;
        EXPECT_EQ(hits, (u64)std::count(got.begin(), got.end(), 'x'));
        for (int i = 0; i < 8; i++) {
            if (kept[i]) {
                EXPECT_EQ(vm_free(24, kept[i], i % 2 ? b : a), SS_NORMAL);
            }
        }
    }
    void *p = nullptr;
    EXPECT_EQ(vm_get(24, &p, a), SS_NORMAL); // off again
    EXPECT_EQ(vm_free(24, p, a), SS_NORMAL);
    EXPECT_EQ(stats(a).blocks_in_use, 0u);
    EXPECT_EQ(stats(b).blocks_in_use, 0u);
}

// Random gets and frees in both algorithms against a shadow copy of every block's bytes,
// with the full check walking the zone at every step.
TEST(VmZone, RandomTrafficKeepsTheZoneConsistent) {
    for (u32 alg : {VM_FIRST_FIT, VM_QUICK_FIT}) {
        u32 z = make_checked_zone("full", alg, alg == VM_QUICK_FIT ? 24 : 0);
        std::mt19937 rng(alg * 7919u);
        std::map<u8 *, std::pair<u64, u8>> live;
        for (int step = 0; step < 3000; step++) {
            if (live.empty() || rng() % 100 < 55) {
                u64 n = rng() % 4 == 0 ? 1 + rng() % 6000 : 1 + rng() % 400;
                u8 *p = nullptr;
                ASSERT_EQ(vm_get(n, reinterpret_cast<void **>(&p), z), SS_NORMAL) << step;
                u8 fill = static_cast<u8>(rng());
                memset(p, fill, n);
                ASSERT_TRUE(live.emplace(p, std::make_pair(n, fill)).second);
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                for (u64 i = 0; i < it->second.first; i++)
                    ASSERT_EQ(it->first[i], it->second.second);
                ASSERT_EQ(vm_free(it->second.first, it->first, z), SS_NORMAL) << step;
                live.erase(it);
            }
        }
        vm_zone_stats s = stats(z);
        EXPECT_EQ(s.blocks_in_use, live.size());
        EXPECT_EQ(s.damaged, 0u);
    }
}

TEST(VmZone, ThreadsShareAZone) {
    u32 z = make_zone(VM_QUICK_FIT, 32);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([z, t] {
            std::vector<void *> mine;
            for (int i = 0; i < 20000; i++) {
                void *p = nullptr;
                if (vm_get(static_cast<u64>(16 + (i * 7 + t) % 240), &p, z) != SS_NORMAL)
                    abort();
                mine.push_back(p);
                if (mine.size() > 50) {
                    if (vm_free(0, mine.front(), z) != SS_NORMAL)
                        abort();
                    mine.erase(mine.begin());
                }
            }
            for (void *p : mine)
                vm_free(0, p, z);
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(stats(z).blocks_in_use, 0u);
}

// A zone with a heap per thread is still one zone: a block got on one thread is checked
// and freed on another (while both are busy in their own heaps), with every refusal and
// every damage report of a shared heap; ended threads' heaps are taken over with their
// blocks; a reset and the counters cover every heap.
TEST(VmZone, PerThreadHeapsActAsOneZone) {
    const u32 z = make_zone(VM_QUICK_FIT, 16, VM_PER_THREAD);
    constexpr int T = 4, N = 400;
    std::vector<std::vector<std::pair<void *, u64>>> got(T);
    std::atomic<int> ready{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < T; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < N; i++) {
                const u64 n = static_cast<u64>(16 + (i * 37 + t) % 600); // lists and first fit
                void *p = nullptr;
                if (vm_get(n, &p, z) != SS_NORMAL)
                    failures++;
                got[t].push_back({p, n});
            }
            ready++;
            while (ready.load() < T)
                std::this_thread::yield();
            // The next thread's blocks, while that thread frees its neighbour's.
            for (auto [p, n] : got[(t + 1) % T]) {
                void *mine = nullptr;
                if (vm_check_block(p, z, n) != SS_NORMAL ||
                    vm_check_block(p, z, n + 1) != LIB_BADBLOSIZ ||
                    vm_get(n, &mine, z) != SS_NORMAL || vm_free(n, p, z) != SS_NORMAL ||
                    vm_free(n, mine, z) != SS_NORMAL)
                    failures++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    vm_zone_stats s = stats(z);
    EXPECT_EQ(s.blocks_in_use, 0u);
    EXPECT_EQ(s.damaged, 0u);
    EXPECT_EQ(s.gets, u64(2 * T * N));
    const u32 areas = s.areas;
    EXPECT_GE(areas, u32(T));

    // Refusals, from a thread that did not get the block.
    void *small = nullptr;
    std::thread([&] { ASSERT_EQ(vm_get(24, &small, z), SS_NORMAL); }).join();
    ASSERT_EQ(vm_free(24, small, z), SS_NORMAL);
    EXPECT_EQ(vm_free(24, small, z), LIB_NOTALLOC);
    alignas(16) u8 local[64];
    EXPECT_EQ(vm_free(0, local + 32, z), LIB_BADBLOADR);
    EXPECT_EQ(vm_check_block(local + 32, z, 8), LIB_BADBLOADR);
    EXPECT_EQ(vm_free(0, nullptr, z), LIB_MISSINGARG);

    // Damage to a block of an ended thread's heap is found at the free here.
    u8 *hurt = nullptr;
    std::thread([&] {
        ASSERT_EQ(vm_get(40, reinterpret_cast<void **>(&hurt), z), SS_NORMAL);
    }).join();
    poke_xor(hurt + 40, 0x22);
    EXPECT_EQ(vm_free(40, hurt, z), LIB_BADTAGVAL);
    EXPECT_EQ(stats(z).damaged, 1u);
    EXPECT_EQ(stats(z).last_damaged, hurt);

    // Threads that come one after another take over ended heaps instead of adding their own.
    std::vector<void *> kept(20);
    for (void *&p : kept)
        std::thread([&] { ASSERT_EQ(vm_get(32, &p, z), SS_NORMAL); }).join();
    EXPECT_EQ(stats(z).areas, areas);
    for (void *p : kept)
        EXPECT_EQ(vm_check_block(p, z, 32), SS_NORMAL);

    // A reset forgets the blocks of every heap.
    void *other = nullptr;
    std::thread([&] { ASSERT_EQ(vm_get(32, &other, z), SS_NORMAL); }).join();
    ASSERT_EQ(vm_reset_zone(z), SS_NORMAL);
    EXPECT_EQ(vm_check_block(other, z, 32), LIB_BADBLOADR);
    for (void *p : kept)
        EXPECT_NE(vm_check_block(p, z, 32), SS_NORMAL);
    s = stats(z);
    EXPECT_EQ(s.blocks_in_use, 0u);
    EXPECT_EQ(s.bytes_mapped, 0u);
}

// Under the full check a get walks every thread's heap, not only the caller's.
TEST(VmZone, FullCheckOfAPerThreadZoneWalksEveryHeap) {
    setenv("VRT_VM_CHECK", "full", 1);
    const u32 z = make_zone(VM_FIRST_FIT, 0, VM_PER_THREAD);
    unsetenv("VRT_VM_CHECK");
    u8 *p = nullptr;
    std::thread([&] { ASSERT_EQ(vm_get(10, reinterpret_cast<void **>(&p), z), SS_NORMAL); }).join();
    void *q = nullptr;
    ASSERT_EQ(vm_get(10, &q, z), SS_NORMAL);
    poke_xor(p + 10, 0xA5);
    EXPECT_EQ(vm_get(10, &q, z), LIB_BADTAGVAL);
    EXPECT_EQ(vm_free(10, q, z), LIB_BADTAGVAL);
}

TEST(VmZoneDeath, DamagedTrailerAbortsUnderFullAbort) {
    EXPECT_EXIT(
        {
            u32 z = make_checked_zone("full,abort", VM_QUICK_FIT, 16);
            u8 *p = nullptr;
            vm_get(20, reinterpret_cast<void **>(&p), z);
            poke_xor(p + 20, 0xFF);
            vm_free(20, p, z);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "%VRT-F-BADTAGVAL, zone \"ZONE_[0-9]+\": trailer of block 0x[0-9a-f]+ damaged");
}

TEST(VmZoneDeath, AreasEndInAGuardPage) {
    EXPECT_EXIT(
        {
            signal(SIGSEGV, SIG_DFL); // not the sanitizer's report: the plain fault
            u64 page = sysrt_page_size();
            volatile u8 *p = static_cast<u8 *>(sysrt_map(page));
            p[page - 1] = 1;
            p[page] = 1;
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

#if defined(__SANITIZE_ADDRESS__)
#define DOVREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DOVREL_TEST_ASAN 1
#endif
#endif
#ifdef DOVREL_TEST_ASAN
TEST(VmZoneDeath, SanitizerSeesAWritePastABlock) {
    u32 z = make_zone(VM_QUICK_FIT, 8);
    u8 *p = nullptr;
    ASSERT_EQ(vm_get(24, reinterpret_cast<void **>(&p), z), SS_NORMAL);
    volatile u8 *v = p;
    v[23] = 1; // the last byte is the caller's
    EXPECT_DEATH(v[24] = 1, "use-after-poison");
    ASSERT_EQ(vm_free(24, p, z), SS_NORMAL);
    EXPECT_DEATH(v[0] = 1, "use-after-poison");
}
#endif
