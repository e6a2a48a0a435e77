// Virtual memory zones: the zone table, FIRST_FIT and QUICK_FIT allocation, block checks,
// the full zone check of "VRT_VM_CHECK" and zone reset.
//
// Layout. A zone record lives in whole pages of its own. Its memory is a list of areas,
// each a run of whole pages (from the system, followed by a no-access guard page, or from
// the zone's get_page routine): an area header, then blocks back to back, then an end
// marker, a pseudo-block marked allocated. Every block starts with a size word (size, a
// multiple of 16, plus flag bits: allocated, previous block allocated, on a lookaside
// list), the zone id and the tag "BZMV". An allocated block then holds its requested size
// and a check value keyed with the zone's random seed; a free block holds its free-list
// links and repeats its size in its last 8 bytes, so the block after it can find it for
// merging. The caller's data starts `header` bytes into the block and is followed by a
// 16-byte trailer keyed like the check value, so a write past the end is found at the free.
//
// QUICK_FIT keeps freed small blocks on lookaside lists (one per block size) and hands them
// out again in constant time; they stay marked allocated, so they never merge. Everything
// else is first fit over one free list with splitting and merging.
//
// Finding the area of an address is a binary search over a sorted index of the zone's
// areas, with the last hit remembered: dynamic strings are confirmed this way on every
// descriptor check, so it is the hottest path of the zone.
//
// Keys. Every zone's seed, and the new seed of every reset, comes from a generator of the
// calling thread: SipHash-2-4 over a counter, keyed with 16 bytes from the kernel the first
// time the thread needs a seed (and again in the child of a fork, which would otherwise
// repeat its parent's seeds). A request zone reset after every answer thus costs no system
// call, and its seeds stay as unpredictable to a caller as the kernel's own bytes.
//
// Per-thread heaps. A VM_PER_THREAD zone (the string zone) is a record in the table that
// holds no blocks, and a list of heaps: records with the zone's id and settings, each with
// its lock, areas, lists, counters and seed. A thread gets from the heap it owns; a free or
// check looks for the heap whose areas hold the address, the caller's own first, taking one
// heap's lock at a time, so a block may go back from any thread and every check runs as in
// a shared zone. A thread's heaps are given up when it ends and taken over, blocks and
// all, by the next thread that needs one, so heaps do not pile up as threads come and go.
//
// Locks: one for the zone table, one per zone (per heap) held for the whole of a get, free,
// check or reset. Zones and heaps are never deleted, so a pointer to one stays valid.
#include "common/vm.h"

#include "common/cond.h"
#include "common/cpu.h"
#include "common/sysrt.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

// Under AddressSanitizer the zone tells it which bytes a caller may touch: a block's
// requested bytes while it is allocated, nothing else of an area. A write past a block or
// into a freed one is then reported where it happens, not only at the next free. The
// zone's own code reads headers and trailers, so it is not instrumented (VM_RAW).
#if defined(__SANITIZE_ADDRESS__)
#define VM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VM_ASAN 1
#endif
#endif
#ifdef VM_ASAN
#include <sanitizer/asan_interface.h>
#define VM_RAW __attribute__((no_sanitize("address")))
#define VM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VM_RAW
#define VM_POISON(p, n) ((void)(p), (void)(n))
#define VM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr u64 F_ALLOC = 1; // the block is allocated
constexpr u64 F_PREV = 2;  // the block before it is allocated, or there is none
constexpr u64 F_LIST = 4;  // the block is on a lookaside list
constexpr u64 F_MASK = 15;
constexpr u64 TRAILER = 16;
constexpr u64 END_MARKER = 16; // bytes of the end marker pseudo-block
constexpr u64 OFF_ZONE = 8;    // u32 zone id
constexpr u64 OFF_TAG = 12;    // u32 tag
constexpr u64 OFF_REQ = 16;    // allocated: requested size; free: next link
constexpr u64 OFF_CHECK = 24;  // allocated: check value;  free: previous link
constexpr u64 MAX_ALIGNMENT = 65536;

// Fixed multipliers of the check value and the trailer.
constexpr u64 K_ADDR = 0x9E3779B97F4A7C15ull;
constexpr u64 K_ZONE = 0xC2B2AE3D27D4EB4Full;
constexpr u64 K_REQ = 0x165667B19E3779F9ull;
constexpr u64 K_SIZE = 0xD6E8FEB86659FD93ull;
constexpr u64 K_TRAIL_ONE = 0x27D4EB2F165667C5ull;
constexpr u64 K_TRAIL_TWO = 0xA0761D6478BD642Full;

constexpr u64 fmix64(u64 k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

// Block words are read and written through these: unaligned-capable, alias-safe plain
// loads and stores (no memcpy call, which a sanitizer's interceptor would check against
// the poisoned bytes of a block).
typedef u64 __attribute__((may_alias, aligned(1))) u64_raw;
typedef u32 __attribute__((may_alias, aligned(1))) u32_raw;
typedef u8 *__attribute__((may_alias, aligned(1))) ptr_raw;

VM_RAW inline u64 ld64(const u8 *p) {
    return *reinterpret_cast<const u64_raw *>(p);
}
VM_RAW inline void st64(u8 *p, u64 v) {
    *reinterpret_cast<u64_raw *>(p) = v;
}
VM_RAW inline u32 ld32(const u8 *p) {
    return *reinterpret_cast<const u32_raw *>(p);
}
VM_RAW inline void st32(u8 *p, u32 v) {
    *reinterpret_cast<u32_raw *>(p) = v;
}
VM_RAW inline u8 *ldp(const u8 *p) {
    return *reinterpret_cast<const ptr_raw *>(p);
}
VM_RAW inline void stp(u8 *p, u8 *v) {
    *reinterpret_cast<ptr_raw *>(p) = v;
}

inline u64 rotl(u64 x, int b) {
    return (x << b) | (x >> (64 - b));
}

// SipHash-2-4 of one 8-byte word.
u64 siphash_word(u64 k0, u64 k1, u64 m) {
    u64 v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
    u64 v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13) ^ v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotl(v1, 17) ^ v2;
        v2 = rotl(v2, 32);
    };
    const u64 last = 8ull << 56; // the message length in the last block
    v3 ^= m;
    round();
    round();
    v0 ^= m;
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// The calling thread's source of zone seeds.
struct seed_source {
    u64 k0, k1, counter;
    u64 generation; // sysrt_fork_generation() when keyed
    bool keyed;
};
thread_local seed_source seeds;

u64 fresh_seed(const void *salt) {
    seed_source &s = seeds;
    const u64 gen = sysrt_fork_generation();
    if (!s.keyed || s.generation != gen) {
        u64 k[2];
        if (!sysrt_random(k, sizeof k)) {
            // No kernel bytes: the clock and addresses, far weaker, but never a fixed key.
            k[0] = fmix64(sysrt_time_ns() ^ reinterpret_cast<u64>(&s));
            k[1] = fmix64(k[0] ^ reinterpret_cast<u64>(salt) ^ sysrt_thread_id());
        }
        s.k0 = k[0];
        s.k1 = k[1];
        s.counter = 0;
        s.generation = gen;
        s.keyed = true;
    }
    return siphash_word(s.k0, s.k1, s.counter++);
}

inline u64 round_up(u64 v, u64 a) {
    return (v + a - 1) & ~(a - 1);
}

// The zone lock: one atomic exchange to take it and a plain store to give it back, so the
// uncontended path (a zone used by one request thread) costs a single atomic operation.
// A waiter spins briefly, then yields its time slice: the lock is only ever held for the
// few dozen instructions of a get, free or check, or for a reset.
struct zone_lock {
    std::atomic<bool> held{false};
    void lock() {
        while (held.exchange(true, std::memory_order_acquire)) {
            for (int spin = 0; held.load(std::memory_order_relaxed); spin++) {
                if (spin < SPIN_BEFORE_YIELD)
                    cpu_relax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { held.store(false, std::memory_order_release); }
    static constexpr int SPIN_BEFORE_YIELD = 128;
};

struct vm_area {
    vm_area *next; // newer to older
    u8 *base;
    u64 size;     // committed bytes
    u64 reserved; // mapped bytes including the guard page (0 when from get_page)
    u8 *first;    // first block
    u8 *end;      // end marker
    bool from_get_page;
};

struct vm_list {
    u64 size; // the block size this list takes (0: none yet)
    u8 *first;
    u64 count;
};

struct vm_spare {
    u8 *base;
    u64 size;      // committed bytes (the guard page follows)
    bool resident; // its pages were kept
};

struct vm_zone {
    zone_lock lock;
    u32 id;
    u32 name_len;
    char name[VM_NAME_MAX + 1];
    u32 algorithm, argument, flags, extend, initial, quantum, alignment, page_limit;
    u32 quantum_shift; // log2 of the quantum when it is a power of two, else 0
    vm_get_page_fn get_page;
    vm_free_page_fn free_page;
    u64 header;
    u64 min_block;
    u64 seed;
    u64 key; // seed ^ id * K_ZONE: the zone's own part of every check value (set_seed)
    // Block sizes list_lo .. list_lo + list_span go to the lookaside lists (none: list_lo
    // is the largest u64 and list_span 0).
    u64 list_lo, list_span;
    bool check_full;
    bool check_abort;
    u64 record_bytes;

    vm_area *areas;
    vm_area **index; // sorted by base
    u32 index_count;
    u32 index_cap;
    vm_area *last_hit;

    vm_spare *spares; // areas released by a reset, kept mapped for the next ones
    u32 spare_count;
    u32 spare_cap;

    u8 *free_head;
    vm_list lists[VM_QUICK_FIT_LISTS_MAX + 1]; // 1-based

    u64 bytes_mapped, bytes_in_use, blocks_in_use, gets, frees, free_blocks, damaged;
    const void *last_damaged;

    // VM_PER_THREAD: the record in the table holds no blocks itself; its threads' heaps
    // (records like this one, with the zone's id and settings and a seed of their own)
    // hang from `heaps`, newest first, and are never removed.
    std::atomic<vm_zone *> heaps;
    vm_zone *next_heap;
    std::atomic<bool> owned; // a heap: a live thread uses it as its own
};

std::mutex table_lock;
std::atomic<vm_zone *> table[VM_ZONE_MAX + 1];
thread_local u32 last_status = SS_NORMAL;

// --- block words ------------------------------------------------------------------------

VM_RAW inline u64 blk_size(const u8 *b) {
    return ld64(b) & ~F_MASK;
}
VM_RAW inline u64 blk_flags(const u8 *b) {
    return ld64(b) & F_MASK;
}
VM_RAW inline void blk_set_word(u8 *b, u64 size, u64 flags) {
    st64(b, size | flags);
}

VM_RAW inline __attribute__((always_inline)) u64 check_value(const vm_zone *z, const u8 *b, u64 req,
                                                             u64 size) {
    const u64 a = reinterpret_cast<u64>(b);
    return fmix64(z->key ^ (a * K_ADDR) ^ (req * K_REQ) ^ ((size | F_ALLOC) * K_SIZE));
}

void set_seed(vm_zone *z, u64 seed) {
    z->seed = seed;
    z->key = seed ^ (u64(z->id) * K_ZONE);
}

// The trailer's words are derived from the block's check value, each by one multiplication
// with the seed mixed in: they only have to be unpredictable without the seed (which the
// check value does not give away any less than a finaliser of their own would), and a
// finaliser per word would double the cost of every get and free, whose free also checks
// the neighbour's seal.
VM_RAW inline __attribute__((always_inline)) void trailer_value(const vm_zone *z, u64 check,
                                                                u64 out[2]) {
    out[0] = (check ^ z->seed) * K_TRAIL_ONE;
    out[1] = (out[0] ^ z->seed) * K_TRAIL_TWO;
}

static_assert(OFF_TAG == OFF_ZONE + 4 && std::endian::native == std::endian::little,
              "the zone id and tag are stored as one word");

// Everything is computed before the first store: block words may alias the zone record,
// so each store would otherwise make the compiler read the zone's fields again.
VM_RAW inline __attribute__((always_inline)) void seal_block(const vm_zone *z, u8 *b, u64 req) {
    const u64 size = blk_size(b);
    const u64 check = check_value(z, b, req, size);
    u64 t[2];
    trailer_value(z, check, t);
    u8 *at = b + z->header + req;
    const u64 id_tag = u64(z->id) | (u64(VM_TAG) << 32);
    st64(b + OFF_ZONE, id_tag);
    st64(b + OFF_REQ, req);
    st64(b + OFF_CHECK, check);
    st64(at, t[0]);
    st64(at + 8, t[1]);
}

// --- areas --------------------------------------------------------------------------------

VM_RAW vm_area *area_of(vm_zone *z, const u8 *b) {
    vm_area *h = z->last_hit;
    if (h && b >= h->first && b < h->end)
        return h;
    u32 lo = 0, hi = z->index_count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        vm_area *a = z->index[mid];
        if (b < a->base)
            hi = mid;
        else if (b >= a->base + a->size)
            lo = mid + 1;
        else {
            if (b < a->first || b >= a->end)
                return nullptr;
            z->last_hit = a;
            return a;
        }
    }
    return nullptr;
}

VM_RAW bool index_insert(vm_zone *z, vm_area *a) {
    if (z->index_count == z->index_cap) {
        u32 cap = z->index_cap ? z->index_cap * 2 : 512;
        u64 bytes = round_up(u64(cap) * sizeof(vm_area *), sysrt_page_size());
        vm_area **n = static_cast<vm_area **>(sysrt_map(bytes));
        if (!n)
            return false;
        if (z->index) {
            memcpy(n, z->index, u64(z->index_count) * sizeof(vm_area *));
            sysrt_unmap(z->index,
                        round_up(u64(z->index_cap) * sizeof(vm_area *), sysrt_page_size()));
        }
        z->index = n;
        z->index_cap = static_cast<u32>(bytes / sizeof(vm_area *));
    }
    u32 i = z->index_count;
    while (i > 0 && z->index[i - 1]->base > a->base) {
        z->index[i] = z->index[i - 1];
        i--;
    }
    z->index[i] = a;
    z->index_count++;
    return true;
}

VM_RAW void free_push(vm_zone *z, u8 *b) {
    stp(b + OFF_REQ, z->free_head);
    stp(b + OFF_CHECK, nullptr);
    if (z->free_head)
        stp(z->free_head + OFF_CHECK, b);
    z->free_head = b;
    z->free_blocks++;
}

VM_RAW void free_unlink(vm_zone *z, u8 *b) {
    u8 *next = ldp(b + OFF_REQ);
    u8 *prev = ldp(b + OFF_CHECK);
    if (prev)
        stp(prev + OFF_REQ, next);
    else
        z->free_head = next;
    if (next)
        stp(next + OFF_CHECK, prev);
    z->free_blocks--;
}

// Writes a free block of `size` bytes at b (flags: F_PREV or 0) with its trailing size.
VM_RAW void make_free(vm_zone *z, u8 *b, u64 size, u64 flags) {
    blk_set_word(b, size, flags & F_PREV);
    st32(b + OFF_ZONE, z->id);
    st32(b + OFF_TAG, VM_TAG);
    st64(b + size - 8, size);
}

constexpr u64 AREA_HEAD = (sizeof(vm_area) + 15) & ~u64(15);
constexpr u32 SPARE_MAX = 4096;                  // released areas a zone keeps mapped
constexpr u64 SPARE_BYTES_MAX = 64ull << 20;     // and their bytes at most
constexpr u64 SPARE_RESIDENT_BYTES = 2ull << 20; // of which keep their pages

// A released area of exactly `bytes` (one that kept its pages first), or null. Taking
// one saves the map and protect calls, the kernel's bookkeeping of a new mapping and,
// when it kept its pages, the faults of touching them again.
VM_RAW u8 *spare_take(vm_zone *z, u64 bytes) {
    u32 found = z->spare_count;
    for (u32 i = z->spare_count; i > 0; i--) {
        if (z->spares[i - 1].size != bytes)
            continue;
        found = i - 1;
        if (z->spares[found].resident)
            break;
    }
    if (found == z->spare_count)
        return nullptr;
    u8 *base = z->spares[found].base;
    z->spares[found] = z->spares[--z->spare_count];
    return base;
}

VM_RAW bool spare_room(vm_zone *z, u64 bytes, u64 *kept_bytes) {
    if (z->spare_count == SPARE_MAX || *kept_bytes + bytes > SPARE_BYTES_MAX)
        return false;
    if (z->spare_count == z->spare_cap) {
        u32 cap = z->spare_cap ? z->spare_cap * 2 : 256;
        u64 mapped = round_up(u64(cap) * sizeof(vm_spare), sysrt_page_size());
        vm_spare *n = static_cast<vm_spare *>(sysrt_map(mapped));
        if (!n)
            return false;
        if (z->spares) {
            memcpy(n, z->spares, u64(z->spare_count) * sizeof(vm_spare));
            sysrt_unmap(z->spares,
                        round_up(u64(z->spare_cap) * sizeof(vm_spare), sysrt_page_size()));
        }
        z->spares = n;
        z->spare_cap = static_cast<u32>(mapped / sizeof(vm_spare));
    }
    *kept_bytes += bytes;
    return true;
}

// Bytes of an area beyond its blocks: its header, the end marker and alignment slack.
u64 area_overhead(const vm_zone *z) {
    return AREA_HEAD + END_MARKER + 2 * u64(z->alignment);
}

// Maps a new area of `want` bytes (header, blocks and end marker) rounded up to pages.
VM_RAW u32 area_create(vm_zone *z, u64 want) {
    const u64 page = sysrt_page_size();
    const u64 head = AREA_HEAD;
    u64 bytes = round_up(want, page);
    if (z->page_limit && z->bytes_mapped + bytes > u64(z->page_limit) * VM_PAGELET)
        return LIB_PAGELIMIT;
    u8 *base = nullptr;
    bool from_get_page = false;
    if (z->get_page) {
        void *p = nullptr;
        u32 st = z->get_page(bytes, &p);
        if (!cond_ok(st) || !p)
            return LIB_INSVIRMEM;
        base = static_cast<u8 *>(p);
        from_get_page = true;
    } else {
        base = spare_take(z, bytes);
        if (!base)
            base = static_cast<u8 *>(sysrt_map(bytes));
        if (!base)
            return LIB_INSVIRMEM;
    }
    vm_area *a = reinterpret_cast<vm_area *>(base);
    a->base = base;
    a->size = bytes;
    a->reserved = from_get_page ? 0 : bytes + page;
    a->from_get_page = from_get_page;
    u8 *first = reinterpret_cast<u8 *>(round_up(reinterpret_cast<u64>(base) + head, z->alignment));
    u8 *end = reinterpret_cast<u8 *>((reinterpret_cast<u64>(base) + bytes - END_MARKER) &
                                     ~u64(z->alignment - 1));
    a->first = first;
    a->end = end;
    if (!index_insert(z, a)) {
        if (from_get_page)
            z->free_page(bytes, base);
        else
            sysrt_unmap(base, bytes);
        return LIB_INSVIRMEM;
    }
    a->next = z->areas;
    z->areas = a;
    // The end marker: allocated, so nothing merges past the area; the block before it is
    // the area's one free block.
    blk_set_word(end, 0, F_ALLOC);
    st32(end + OFF_ZONE, z->id);
    st32(end + OFF_TAG, VM_TAG);
    make_free(z, first, static_cast<u64>(end - first), F_PREV);
    free_push(z, first);
    VM_POISON(first, static_cast<u64>(base + bytes - first));
    z->bytes_mapped += bytes;
    return SS_NORMAL;
}

// The first area of a zone created with `initial` pagelets.
u64 initial_bytes(const vm_zone *z) {
    i64 want = i64(z->initial) * VM_PAGELET - 4 * i64(z->header);
    u64 usable = want > i64(z->header) ? u64(want) : z->header;
    return usable + area_overhead(z);
}

VM_RAW void area_release_all(vm_zone *z) {
    // Areas go back to where they came from. Those of the system are kept mapped as spares
    // for the next areas, so that a request zone reset after every answer does not churn
    // the kernel's mappings: the first SPARE_RESIDENT_BYTES keep their pages (a typical
    // request then costs no system call at all), the rest up to SPARE_BYTES_MAX give their
    // pages back and keep only the address range, and anything beyond is unmapped.
    u64 kept = 0, resident = 0;
    for (u32 k = 0; k < z->spare_count; k++) {
        kept += z->spares[k].size;
        if (z->spares[k].resident)
            resident += z->spares[k].size;
    }
    for (u32 i = 0; i < z->index_count; i++) {
        // The area header lives in the area: read it before the pages go.
        vm_area *a = z->index[i];
        u8 *base = a->base;
        const u64 size = a->size;
        VM_UNPOISON(base, size); // the memory may serve others next
        if (a->from_get_page) {
            z->free_page(size, base);
            continue;
        }
        if (resident + size <= SPARE_RESIDENT_BYTES && spare_room(z, size, &kept)) {
            resident += size;
            z->spares[z->spare_count++] = vm_spare{base, size, true};
        } else if (spare_room(z, size, &kept) && sysrt_discard(base, size)) {
            z->spares[z->spare_count++] = vm_spare{base, size, false};
        } else {
            sysrt_unmap(base, size);
        }
    }
    z->index_count = 0;
    z->areas = nullptr;
    z->last_hit = nullptr;
    z->free_head = nullptr;
    z->free_blocks = 0;
    for (u32 k = 0; k <= VM_QUICK_FIT_LISTS_MAX; k++)
        z->lists[k] = vm_list{0, nullptr, 0};
    // Resident spares still hold the old headers: a new seed makes their check values
    // worthless, so a stale address can never pass for a live block.
    set_seed(z, fresh_seed(z));
}

// --- damage -------------------------------------------------------------------------------

VM_RAW u32 damaged(vm_zone *z, const u8 *b, bool trailer) {
    const u8 *data = b + z->header;
    z->damaged++;
    z->last_damaged = data;
    if (z->check_abort) {
        fprintf(stderr, "%%VRT-F-BADTAGVAL, zone \"%s\": %s of block %p damaged\n", z->name,
                trailer ? "trailer" : "header", static_cast<const void *>(data));
        fflush(stderr);
        abort();
    }
    return LIB_BADTAGVAL;
}

// Whether an allocated block's check value and trailer hold; 0 when they do, 1 for the
// header, 2 for the trailer.
VM_RAW inline __attribute__((always_inline)) int seal_broken(const vm_zone *z, const u8 *b) {
    const u64 size = blk_size(b);
    const u64 req = ld64(b + OFF_REQ);
    if (req == 0 || z->header + req + TRAILER > size)
        return 1;
    const u64 check = ld64(b + OFF_CHECK);
    if (check != check_value(z, b, req, size))
        return 1;
    u64 t[2];
    trailer_value(z, check, t);
    const u8 *at = b + z->header + req;
    if (ld64(at) != t[0] || ld64(at + 8) != t[1])
        return 2;
    return 0;
}

// Locates the block of a data address: its area and its start, with the tag and zone id
// checked. Returns LIB_BADBLOADR when the address is not a block of the zone.
VM_RAW u32 locate(vm_zone *z, const void *address, u8 **block) {
    const u64 addr = reinterpret_cast<u64>(address);
    if (addr < z->header || (addr & (z->alignment - 1)) != 0)
        return LIB_BADBLOADR;
    u8 *b = reinterpret_cast<u8 *>(addr - z->header);
    vm_area *a = area_of(z, b);
    if (!a || b + 32 > a->end)
        return LIB_BADBLOADR;
    if (ld32(b + OFF_TAG) != VM_TAG || ld32(b + OFF_ZONE) != z->id)
        return LIB_BADBLOADR;
    const u64 size = blk_size(b);
    if (size < z->min_block || b + size > a->end)
        return LIB_BADBLOADR;
    *block = b;
    return SS_NORMAL;
}

// The block an address from vm_get stands for, when it is handed out now (in use, not
// parked on a size list) and its seal is whole: what vm_free and vm_check_block both demand
// before they trust the block's words.
VM_RAW inline __attribute__((always_inline)) u32 live_block(vm_zone *z, const void *address,
                                                            u8 **block) {
    u32 st = locate(z, address, block);
    if (!cond_ok(st))
        return st;
    const u64 fl = blk_flags(*block);
    if (!(fl & F_ALLOC) || (fl & F_LIST))
        return LIB_NOTALLOC;
    if (int br = seal_broken(z, *block))
        return damaged(z, *block, br == 2);
    return SS_NORMAL;
}

// --- full check ---------------------------------------------------------------------------

VM_RAW u32 check_zone(vm_zone *z) {
    u64 blocks = 0, bytes = 0, free_count = 0;
    u8 *bad = nullptr;
    const u8 *where = nullptr; // the block where the structure broke
    bool bad_trailer = false;
    for (vm_area *a = z->areas; a; a = a->next) {
        u8 *b = a->first;
        bool prev_alloc = true;
        while (b < a->end) {
            where = b;
            const u64 size = blk_size(b), fl = blk_flags(b);
            if (ld32(b + OFF_TAG) != VM_TAG || ld32(b + OFF_ZONE) != z->id || size < z->min_block ||
                (size & (z->alignment - 1)) != 0 || b + size > a->end ||
                ((fl & F_PREV) != 0) != prev_alloc)
                goto structure;
            if (fl & F_ALLOC) {
                if (!(fl & F_LIST)) {
                    int br = seal_broken(z, b);
                    if (br && !bad) {
                        bad = b;
                        bad_trailer = br == 2;
                    }
                    blocks++;
                    bytes += ld64(b + OFF_REQ);
                }
            } else {
                if (ld64(b + size - 8) != size)
                    goto structure;
                free_count++;
            }
            prev_alloc = (fl & F_ALLOC) != 0;
            b += size;
        }
        where = b;
        if (b != a->end || ld32(b + OFF_TAG) != VM_TAG || !(blk_flags(b) & F_ALLOC) ||
            ((blk_flags(b) & F_PREV) != 0) != prev_alloc)
            goto structure;
    }
    {
        u64 listed = 0;
        for (u8 *f = z->free_head; f; f = ldp(f + OFF_REQ)) {
            where = f;
            vm_area *a = area_of(z, f);
            if (!a || ld32(f + OFF_TAG) != VM_TAG || (blk_flags(f) & F_ALLOC))
                goto structure;
            if (++listed > free_count)
                goto structure;
        }
        if (listed != free_count)
            goto structure;
        for (u32 i = 1; i <= z->argument && z->algorithm == VM_QUICK_FIT; i++) {
            u64 n = 0;
            for (u8 *f = z->lists[i].first; f; f = ldp(f + OFF_REQ)) {
                where = f;
                vm_area *a = area_of(z, f);
                if (!a || ld32(f + OFF_TAG) != VM_TAG ||
                    (blk_flags(f) & (F_ALLOC | F_LIST)) != (F_ALLOC | F_LIST) ||
                    blk_size(f) < z->lists[i].size)
                    goto structure;
                if (++n > z->lists[i].count)
                    goto structure;
            }
            if (n != z->lists[i].count)
                goto structure;
        }
    }
    where = nullptr;
    if (blocks != z->blocks_in_use || bytes != z->bytes_in_use)
        goto structure;
    if (bad)
        return damaged(z, bad, bad_trailer);
    return SS_NORMAL;

structure:
    z->damaged++;
    z->last_damaged = where ? where + z->header : nullptr;
    if (z->check_abort) {
        fprintf(stderr, "%%VRT-F-BADTAGVAL, zone \"%s\": %s of block %p damaged\n", z->name,
                "header", z->last_damaged);
        fflush(stderr);
        abort();
    }
    return LIB_BADZONE;
}

// --- creation -----------------------------------------------------------------------------

vm_zone *zone_ptr(u32 id);
void set_lists(vm_zone *z);

bool name_is(const vm_zone *z, const dsc *name) {
    return z->name_len == name->length && memcmp(z->name, name->pointer, name->length) == 0;
}

VM_RAW u32 create_locked(u32 *id, u32 algorithm, u32 argument, u32 flags, u32 extend, u32 initial,
                         u32 quantum, u32 alignment, u32 page_limit, const dsc *name,
                         vm_get_page_fn get_page, vm_free_page_fn free_page) {
    if (!id)
        return LIB_MISSINGARG;
    if (algorithm != VM_FIRST_FIT && algorithm != VM_QUICK_FIT)
        return LIB_INVARG;
    if (algorithm == VM_QUICK_FIT && (argument < 1 || argument > VM_QUICK_FIT_LISTS_MAX))
        return LIB_INVARG;
    if ((flags & VM_GET_FILL0) && (flags & VM_GET_FILL1))
        return LIB_INVARG;
    if ((flags & VM_FREE_FILL0) && (flags & VM_FREE_FILL1))
        return LIB_INVARG;
    if (alignment == 0 || alignment > MAX_ALIGNMENT || (alignment & (alignment - 1)) != 0)
        return LIB_INVARG;
    if (quantum == 0 || quantum > (1u << 20))
        return LIB_INVARG;
    if ((get_page == nullptr) != (free_page == nullptr))
        return LIB_INVARG;
    if (name && name->length > VM_NAME_MAX)
        return LIB_INVARG;
    if (alignment < 16)
        alignment = 16;
    if (extend == 0)
        extend = VM_DEFAULT_EXTEND;
    quantum = static_cast<u32>(round_up(quantum, 16));

    u32 slot = 0;
    for (u32 i = 1; i <= VM_ZONE_MAX; i++) {
        if (!table[i].load(std::memory_order_relaxed)) {
            slot = i;
            break;
        }
    }
    if (!slot)
        return LIB_INSVIRMEM;
    const u64 rec_bytes = round_up(sizeof(vm_zone), sysrt_page_size());
    void *mem = sysrt_map(rec_bytes);
    if (!mem)
        return LIB_INSVIRMEM;
    vm_zone *z = new (mem) vm_zone();
    z->record_bytes = rec_bytes;
    z->id = slot;
    if (name && name->length > 0) {
        memcpy(z->name, name->pointer, name->length);
        z->name_len = name->length;
    } else {
        z->name_len = static_cast<u32>(snprintf(z->name, sizeof z->name, "ZONE_%u", slot));
    }
    z->name[z->name_len] = 0;
    z->algorithm = algorithm;
    z->argument = algorithm == VM_QUICK_FIT ? argument : 0;
    z->flags = flags;
    z->extend = extend;
    z->initial = initial;
    z->quantum = quantum;
    if ((quantum & (quantum - 1)) == 0)
        z->quantum_shift = static_cast<u32>(__builtin_ctz(quantum));
    z->alignment = alignment;
    z->page_limit = page_limit;
    z->get_page = get_page;
    z->free_page = free_page;
    z->header = alignment > 32 ? alignment : 32;
    const u64 a = alignment;
    u64 m1 = (a + z->header + 15) & ~(a - 1);
    u64 m2 = (a + 39) & ~(a - 1);
    z->min_block = m1 > m2 ? m1 : m2;
    set_lists(z);
    set_seed(z, fresh_seed(z));
    const char *check = sysrt_getenv("VRT_VM_CHECK");
    z->check_full = check && strstr(check, "full");
    z->check_abort = check && strstr(check, "abort");
    if (initial) {
        u32 st = area_create(z, initial_bytes(z));
        if (!cond_ok(st)) {
            z->~vm_zone();
            sysrt_unmap(mem, rec_bytes);
            return st;
        }
    }
    table[slot].store(z, std::memory_order_release);
    *id = slot;
    return SS_NORMAL;
}

// --- per-thread heaps -----------------------------------------------------------------------

// A new heap of a VM_PER_THREAD zone, owned by the calling thread; null without memory.
VM_RAW vm_zone *heap_create(vm_zone *root) {
    void *mem = sysrt_map(root->record_bytes);
    if (!mem)
        return nullptr;
    vm_zone *h = new (mem) vm_zone();
    h->record_bytes = root->record_bytes;
    h->id = root->id;
    h->name_len = root->name_len;
    memcpy(h->name, root->name, sizeof h->name);
    h->algorithm = root->algorithm;
    h->argument = root->argument;
    h->flags = root->flags;
    h->extend = root->extend;
    h->initial = root->initial;
    h->quantum = root->quantum;
    h->quantum_shift = root->quantum_shift;
    h->alignment = root->alignment;
    h->page_limit = root->page_limit;
    h->get_page = root->get_page;
    h->free_page = root->free_page;
    h->header = root->header;
    h->min_block = root->min_block;
    h->list_lo = root->list_lo;
    h->list_span = root->list_span;
    h->check_full = root->check_full;
    h->check_abort = root->check_abort;
    set_seed(h, fresh_seed(h));
    h->owned.store(true, std::memory_order_relaxed);
    if (h->initial && !cond_ok(area_create(h, initial_bytes(h)))) {
        h->~vm_zone();
        sysrt_unmap(mem, root->record_bytes);
        return nullptr;
    }
    vm_zone *head = root->heaps.load(std::memory_order_relaxed);
    do
        h->next_heap = head;
    while (!root->heaps.compare_exchange_weak(head, h, std::memory_order_release,
                                              std::memory_order_relaxed));
    return h;
}

// The heaps a thread calls its own, one per VM_PER_THREAD zone it used. When the thread
// ends they are given up, and the next thread that needs one takes it over with whatever
// blocks still live in it.
// The table is plain thread-local data, read without a call; the object that gives the
// heaps up at the thread's end is touched only when a heap is taken.
constexpr u32 HEAP_SLOTS = 16;
struct thread_heaps {
    u32 count;
    u32 id[HEAP_SLOTS];
    vm_zone *heap[HEAP_SLOTS];
};
thread_local thread_heaps my_heaps;

struct heaps_release {
    ~heaps_release() {
        thread_heaps &t = my_heaps;
        for (u32 i = 0; i < t.count; i++)
            t.heap[i]->owned.store(false, std::memory_order_release);
        t.count = 0;
    }
};
thread_local heaps_release my_heaps_release;

inline vm_zone *heap_mine(const vm_zone *root) {
    const thread_heaps &t = my_heaps;
    for (u32 i = 0; i < t.count; i++)
        if (t.id[i] == root->id)
            return t.heap[i];
    return nullptr;
}

// The calling thread's heap of a VM_PER_THREAD zone: its own, one given up by a thread
// that ended, or a new one. A thread with more such zones than slots shares the newest
// heap of the zone, which only costs it the lock's contention. Null without memory.
VM_RAW vm_zone *heap_for_thread(vm_zone *root) {
    if (vm_zone *h = heap_mine(root))
        return h;
    thread_heaps &t = my_heaps;
    vm_zone *h = nullptr;
    if (t.count == HEAP_SLOTS) {
        h = root->heaps.load(std::memory_order_acquire);
        return h ? h : heap_create(root);
    }
    for (vm_zone *c = root->heaps.load(std::memory_order_acquire); c && !h; c = c->next_heap) {
        bool was = false;
        if (c->owned.compare_exchange_strong(was, true, std::memory_order_acquire))
            h = c;
    }
    if (!h)
        h = heap_create(root);
    if (h) {
        (void)&my_heaps_release; // registers the release at the thread's end
        t.id[t.count] = root->id;
        t.heap[t.count++] = h;
    }
    return h;
}

// The heap of a VM_PER_THREAD zone whose areas hold the block of `address`, returned with
// its lock held: the calling thread's own heap is looked at first, as most blocks go back
// to the thread that got them. When no heap holds it, the zone's own record, which holds
// no blocks, so that the caller's checks refuse the address as they would in any zone.
VM_RAW vm_zone *heap_holding(vm_zone *root, const void *address) {
    const u64 addr = reinterpret_cast<u64>(address);
    const u8 *b =
        addr >= root->header ? reinterpret_cast<const u8 *>(addr - root->header) : nullptr;
    vm_zone *mine = heap_mine(root);
    if (b) {
        if (mine) {
            mine->lock.lock();
            if (area_of(mine, b))
                return mine;
            mine->lock.unlock();
        }
        for (vm_zone *h = root->heaps.load(std::memory_order_acquire); h; h = h->next_heap) {
            if (h == mine)
                continue;
            h->lock.lock();
            if (area_of(h, b))
                return h;
            h->lock.unlock();
        }
    }
    root->lock.lock();
    return root;
}

// The full check of a VM_PER_THREAD zone: each heap in turn, one lock at a time.
VM_RAW u32 check_heaps(vm_zone *root) {
    for (vm_zone *h = root->heaps.load(std::memory_order_acquire); h; h = h->next_heap) {
        std::lock_guard<zone_lock> g(h->lock);
        u32 st = check_zone(h);
        if (!cond_ok(st))
            return st;
    }
    return SS_NORMAL;
}

VM_RAW vm_zone *default_zone() {
    static vm_zone *z = [] {
        u32 id = 0;
        const dsc name = dsc_lit("DEFAULT_ZONE");
        std::lock_guard<std::mutex> g(table_lock);
        u32 st = create_locked(&id, VM_QUICK_FIT, 32, 0, 128, 0, VM_DEFAULT_QUANTUM,
                               VM_DEFAULT_ALIGNMENT, 0, &name, nullptr, nullptr);
        return cond_ok(st) ? table[id].load() : nullptr;
    }();
    return z;
}

VM_RAW vm_zone *zone_ptr(u32 id) {
    if (id == 0)
        return default_zone();
    if (id > VM_ZONE_MAX)
        return nullptr;
    return table[id].load(std::memory_order_acquire);
}

// --- get and free -------------------------------------------------------------------------

u64 block_size_for(const vm_zone *z, u64 n) {
    if (z->algorithm == VM_QUICK_FIT) {
        // The quantum is a multiple of 16, not always a power of two.
        n = z->quantum_shift ? round_up(n, z->quantum)
                             : (n + z->quantum - 1) / z->quantum * z->quantum;
    }
    u64 size = (n + z->header + z->alignment + 15) & ~u64(z->alignment - 1);
    return size < z->min_block ? z->min_block : size;
}

// The lookaside list a block size maps to, 0 for none: list i takes the sizes whose span
// past the header and trailer is i quanta and less than one more.
inline u32 list_of(const vm_zone *z, u64 size) {
    if (size - z->list_lo > z->list_span)
        return 0;
    const u64 span = size - z->header - TRAILER;
    return static_cast<u32>(z->quantum_shift ? span >> z->quantum_shift : span / z->quantum);
}

void set_lists(vm_zone *z) {
    z->list_lo = ~0ull;
    z->list_span = 0;
    if (z->algorithm == VM_QUICK_FIT) {
        z->list_lo = z->header + TRAILER + z->quantum;
        z->list_span = u64(z->quantum) * z->argument - 1;
    }
}

VM_RAW inline __attribute__((always_inline)) void finish_get(vm_zone *z, u8 *b, u64 n,
                                                             void **address) {
    seal_block(z, b, n);
    z->blocks_in_use++;
    z->bytes_in_use += n;
    z->gets++;
    u8 *data = b + z->header;
    VM_UNPOISON(data, n);
    if (z->flags & (VM_GET_FILL0 | VM_GET_FILL1))
        memset(data, z->flags & VM_GET_FILL0 ? 0 : 0xFF, n);
    *address = data;
}

VM_RAW u32 get_locked(vm_zone *z, u64 n, void **address) {
    if (z->check_full) {
        u32 st = check_zone(z);
        if (!cond_ok(st))
            return st;
    }
    const u64 size = block_size_for(z, n);
    if (u32 li = list_of(z, size)) {
        vm_list &l = z->lists[li];
        if (l.size == 0)
            l.size = size;
        if (l.size == size && l.first) {
            u8 *b = l.first;
            vm_area *a = area_of(z, b);
            if (!a || ld32(b + OFF_TAG) != VM_TAG || ld32(b + OFF_ZONE) != z->id ||
                (blk_flags(b) & (F_ALLOC | F_LIST)) != (F_ALLOC | F_LIST) || blk_size(b) != size) {
                // The list is not to be trusted past this block: drop it.
                l.first = nullptr;
                l.count = 0;
                return damaged(z, b, false);
            }
            l.first = ldp(b + OFF_REQ);
            l.count--;
            st64(b, ld64(b) & ~F_LIST);
            finish_get(z, b, n, address);
            return SS_NORMAL;
        }
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        for (u8 *b = z->free_head; b; b = ldp(b + OFF_REQ)) {
            const u64 have = blk_size(b);
            if (have < size)
                continue;
            free_unlink(z, b);
            const u64 prev = blk_flags(b) & F_PREV;
            if (have - size >= z->min_block) {
                u8 *rest = b + size;
                make_free(z, rest, have - size, F_PREV);
                free_push(z, rest);
                blk_set_word(b, size, F_ALLOC | prev);
            } else {
                blk_set_word(b, have, F_ALLOC | prev);
                u8 *next = b + have;
                st64(next, ld64(next) | F_PREV);
            }
            finish_get(z, b, n, address);
            return SS_NORMAL;
        }
        if (attempt == 1)
            break;
        if ((z->flags & VM_NO_EXTEND) && z->areas)
            return LIB_INSVIRMEM;
        u64 want = size + z->header + area_overhead(z);
        u64 ext = u64(z->extend) * VM_PAGELET;
        u32 st = area_create(z, want > ext ? want : ext);
        if (!cond_ok(st))
            return st;
    }
    return LIB_INSVIRMEM;
}

VM_RAW u32 free_locked(vm_zone *z, u64 n, void *address) {
    if (z->check_full) {
        u32 st = check_zone(z);
        if (!cond_ok(st))
            return st;
    }
    u8 *b = nullptr;
    u32 st = live_block(z, address, &b);
    if (!cond_ok(st))
        return st;
    const u64 fl = blk_flags(b);
    const u64 size = blk_size(b);
    u8 *next = b + size;
    const u64 nfl = blk_flags(next);
    if (ld32(next + OFF_TAG) != VM_TAG)
        return damaged(z, next, false);
    if ((nfl & F_ALLOC) && !(nfl & F_LIST) && blk_size(next) != 0) {
        if (int br = seal_broken(z, next))
            return damaged(z, next, br == 2);
    }
    if (!(fl & F_PREV)) {
        const u64 psize = ld64(b - 8);
        vm_area *a = area_of(z, b);
        u8 *prev = b - psize;
        if (psize < z->min_block || psize > u64(b - a->first) || ld32(prev + OFF_TAG) != VM_TAG ||
            blk_size(prev) != psize || (blk_flags(prev) & F_ALLOC))
            return damaged(z, b, false);
    }
    const u64 req = ld64(b + OFF_REQ);
    if (n != 0 && n != req)
        return LIB_BADBLOSIZ;

    const u32 li = list_of(z, size); // before the stores below, which may alias the zone
    u8 *data = b + z->header;
    if (z->flags & (VM_FREE_FILL0 | VM_FREE_FILL1))
        memset(data, z->flags & VM_FREE_FILL0 ? 0 : 0xFF, req);
    VM_POISON(data, req);
    st64(b + OFF_REQ, 0);
    st64(b + OFF_CHECK, 0);
    z->blocks_in_use--;
    z->bytes_in_use -= req;
    z->frees++;

    if (li) {
        vm_list &l = z->lists[li];
        if (l.size == 0)
            l.size = size;
        if (l.size == size) {
            st64(b, ld64(b) | F_LIST);
            stp(b + OFF_REQ, l.first);
            l.first = b;
            l.count++;
            return SS_NORMAL;
        }
    }
    u8 *start = b;
    u64 merged = size;
    u64 flags = fl & F_PREV;
    if (!(nfl & F_ALLOC)) {
        free_unlink(z, next);
        merged += blk_size(next);
    }
    if (!(fl & F_PREV)) {
        const u64 psize = ld64(b - 8);
        u8 *prev = b - psize;
        free_unlink(z, prev);
        start = prev;
        merged += psize;
        flags = blk_flags(prev) & F_PREV;
    }
    make_free(z, start, merged, flags);
    u8 *after = start + merged;
    st64(after, ld64(after) & ~F_PREV);
    free_push(z, start);
    return SS_NORMAL;
}

} // namespace

// --- interface ----------------------------------------------------------------------------

VM_RAW u32 vm_create_zone(u32 *id, u32 algorithm, u32 argument, u32 flags, u32 extend, u32 initial,
                          u32 quantum, u32 alignment, u32 page_limit, const dsc *name,
                          vm_get_page_fn get_page, vm_free_page_fn free_page) {
    if (name)
        DSC_CHECK(name);
    std::lock_guard<std::mutex> g(table_lock);
    return create_locked(id, algorithm, argument, flags, extend, initial, quantum, alignment,
                         page_limit, name, get_page, free_page);
}

VM_RAW u32 vm_find_or_create_zone(const dsc *name, u32 algorithm, u32 argument, u32 extend,
                                  u32 flags) {
    DSC_CHECK(name);
    std::lock_guard<std::mutex> g(table_lock);
    for (u32 i = 1; i <= VM_ZONE_MAX; i++) {
        vm_zone *z = table[i].load(std::memory_order_relaxed);
        if (z && name_is(z, name))
            return i;
    }
    u32 id = 0;
    u32 st = create_locked(&id, algorithm, argument, flags, extend, 0, VM_DEFAULT_QUANTUM,
                           VM_DEFAULT_ALIGNMENT, 0, name, nullptr, nullptr);
    return cond_ok(st) ? id : 0;
}

namespace {

// The fault simulation's state: one relaxed load on every get while it is off.
std::atomic<bool> fault_on{false};
std::atomic<u64> fault_calls{0};
std::atomic<u64> fault_hit_count{0};
u64 fault_at = 0;
bool fault_persistent = false;
u32 fault_zone = 0;

bool fault_now(u32 zone) {
    if (fault_zone && zone != fault_zone)
        return false;
    u64 call = fault_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (call != fault_at && !(fault_persistent && call > fault_at))
        return false;
    fault_hit_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace

void vm_fault_after(u64 n, bool persistent, u32 zone) {
    fault_on.store(false);
    fault_at = n;
    fault_persistent = persistent;
    fault_zone = zone;
    fault_calls.store(0);
    fault_hit_count.store(0);
    fault_on.store(n != 0);
}

u64 vm_fault_hits() {
    return fault_hit_count.load();
}

namespace {
thread_local u64 no_memory_count = 0;
}

u64 vm_thread_no_memory() {
    return no_memory_count;
}

VM_RAW u32 vm_get(u64 size, void **address, u32 zone) {
    u32 st;
    vm_zone *z = zone_ptr(zone);
    if (!address)
        st = LIB_MISSINGARG;
    else if (!z)
        st = LIB_BADZONE;
    else if (size == 0 || size > VM_SIZE_MAX)
        st = LIB_BADBLOSIZ;
    else if (fault_on.load(std::memory_order_relaxed) && fault_now(zone))
        st = LIB_INSVIRMEM;
    else if (!(z->flags & VM_PER_THREAD)) {
        std::lock_guard<zone_lock> g(z->lock);
        st = get_locked(z, size, address);
    } else if (z->check_full && !cond_ok(st = check_heaps(z))) {
    } else if (vm_zone *h = heap_for_thread(z)) {
        std::lock_guard<zone_lock> g(h->lock);
        st = get_locked(h, size, address);
    } else {
        st = LIB_INSVIRMEM;
    }
    if (st == LIB_INSVIRMEM)
        no_memory_count++;
    last_status = st;
    return st;
}

VM_RAW u32 vm_free(u64 size, void *address, u32 zone) {
    vm_zone *z = zone_ptr(zone);
    if (!address)
        return LIB_MISSINGARG;
    if (!z)
        return LIB_BADZONE;
    if (z->flags & VM_PER_THREAD) {
        if (z->check_full) {
            u32 st = check_heaps(z);
            if (!cond_ok(st))
                return st;
        }
        z = heap_holding(z, address);
    } else {
        z->lock.lock();
    }
    u32 st = free_locked(z, size, address);
    z->lock.unlock();
    return st;
}

VM_RAW u32 vm_check_block(const void *address, u32 zone, u64 size) {
    vm_zone *z = zone_ptr(zone);
    if (!address)
        return LIB_MISSINGARG;
    if (!z)
        return LIB_BADZONE;
    if (z->flags & VM_PER_THREAD)
        z = heap_holding(z, address);
    else
        z->lock.lock();
    u8 *b = nullptr;
    u32 st = live_block(z, address, &b);
    if (cond_ok(st) && ld64(b + OFF_REQ) != size)
        st = LIB_BADBLOSIZ;
    z->lock.unlock();
    return st;
}

namespace {

VM_RAW u32 reset_one(vm_zone *z) {
    std::lock_guard<zone_lock> g(z->lock);
    area_release_all(z);
    z->bytes_mapped = 0;
    z->bytes_in_use = 0;
    z->blocks_in_use = 0;
    if (z->initial)
        return area_create(z, initial_bytes(z));
    return SS_NORMAL;
}

} // namespace

VM_RAW u32 vm_reset_zone(u32 zone) {
    vm_zone *z = zone_ptr(zone);
    if (!z)
        return LIB_BADZONE;
    if (!(z->flags & VM_PER_THREAD))
        return reset_one(z);
    u32 st = SS_NORMAL;
    for (vm_zone *h = z->heaps.load(std::memory_order_acquire); h; h = h->next_heap) {
        u32 one = reset_one(h);
        if (!cond_ok(one))
            st = one;
    }
    return st;
}

VM_RAW void *vm_get_z(u32 zone, u64 size) {
    void *p = nullptr;
    if (!cond_ok(vm_get(size ? size : 1, &p, zone)))
        return nullptr;
    memset(p, 0, size ? size : 1);
    return p;
}

VM_RAW void vm_free_z(u32 zone, void *address, u64 size) {
    if (address)
        vm_free(size ? size : 1, address, zone);
}

u32 vm_last_status() {
    return last_status;
}

namespace {
constexpr u64 SIZED_PREFIX = 16;
}

VM_RAW void *vm_get_sized(u32 zone, u64 n) {
    if (n >= VM_SIZED_MAX)
        return nullptr;
    void *p = nullptr;
    if (!cond_ok(vm_get(n + SIZED_PREFIX, &p, zone)))
        return nullptr;
    u8 *b = static_cast<u8 *>(p);
    st64(b, n);
    st64(b + 8, 0);
    return b + SIZED_PREFIX;
}

VM_RAW void vm_free_sized(u32 zone, void *p) {
    if (!p)
        return;
    u8 *b = static_cast<u8 *>(p) - SIZED_PREFIX;
    vm_free(ld64(b) + SIZED_PREFIX, b, zone);
}

VM_RAW u32 vm_zone_info(u32 zone, vm_zone_stats *out) {
    vm_zone *z = zone_ptr(zone);
    if (!out)
        return LIB_MISSINGARG;
    if (!z)
        return LIB_BADZONE;
    *out = vm_zone_stats{};
    // A VM_PER_THREAD zone's counters are its heaps' together (its own record stays empty).
    vm_zone *h = z->flags & VM_PER_THREAD ? z->heaps.load(std::memory_order_acquire) : z;
    for (; h; h = h == z ? nullptr : h->next_heap) {
        std::lock_guard<zone_lock> g(h->lock);
        out->bytes_mapped += h->bytes_mapped;
        out->bytes_in_use += h->bytes_in_use;
        out->blocks_in_use += h->blocks_in_use;
        out->gets += h->gets;
        out->frees += h->frees;
        out->damaged += h->damaged;
        if (h->last_damaged)
            out->last_damaged = h->last_damaged;
        out->areas += h->index_count;
    }
    return SS_NORMAL;
}

VM_RAW u32 vm_zone_name(u32 zone, dsc *out) {
    vm_zone *z = zone_ptr(zone);
    if (!out)
        return LIB_MISSINGARG;
    if (!z)
        return LIB_BADZONE;
    *out = dsc_static(z->name, static_cast<u16>(z->name_len));
    return SS_NORMAL;
}
