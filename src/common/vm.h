// Virtual memory zones: every dynamic allocation of both programs comes from a numbered zone.
//
// A zone is a heap of its own (or, with VM_PER_THREAD, one heap per thread under one id):
// its own lock, its own areas (whole pages from the system, each followed by a no-access
// guard page), an algorithm (FIRST_FIT, or QUICK_FIT with lookaside lists for small
// sizes) and integrity checks. Every block carries a header with a keyed check value and
// a 16-byte trailer, so an overwrite is found when the block is freed; with "VRT_VM_CHECK"
// containing "full" every get and free walks the whole zone first, and with "abort" a
// damaged block prints "%VRT-F-BADTAGVAL" and aborts. A request thread's zone is reset in
// one step after each answer (vm_reset_zone).
//
// Zone ids are 1..1024; id 0 in a call names "DEFAULT_ZONE" (created on first use). The
// string zone "STR$STRING_ZONE" (VM_PER_THREAD) belongs to str.cpp (str_zone()).
#pragma once

#include "common/dsc.h"

constexpr u32 VM_ZONE_MAX = 1024;        // slots of the zone table
constexpr u32 VM_PAGELET = 512;          // unit of extend, initial and page_limit
constexpr u32 VM_TAG = 0x564D5A42;       // block tag, the bytes "BZMV"
constexpr u32 VM_NAME_MAX = 64;          // bytes of a zone name
constexpr u64 VM_SIZE_MAX = 1ull << 46;  // largest request
constexpr u64 VM_SIZED_MAX = 0x7FFFFFE1; // vm_get_sized needs n below this

// Algorithms.
constexpr u32 VM_FIRST_FIT = 1;
constexpr u32 VM_QUICK_FIT = 2;
constexpr u32 VM_QUICK_FIT_LISTS_MAX = 128;

// Creation flags (bit n = 1 << n).
constexpr u32 VM_GET_FILL0 = 1u << 1;  // fill new blocks with 0
constexpr u32 VM_GET_FILL1 = 1u << 2;  // fill new blocks with 0xFF
constexpr u32 VM_FREE_FILL0 = 1u << 3; // fill freed blocks with 0
constexpr u32 VM_FREE_FILL1 = 1u << 4; // fill freed blocks with 0xFF
constexpr u32 VM_NO_EXTEND = 1u << 6;  // never add an area once one exists
// Each thread gets and frees in a heap of its own under the zone's one id, so threads do
// not wait for each other; a block may still be checked and freed by any thread. The
// page limit and NO_EXTEND hold per heap; a reset empties every heap.
constexpr u32 VM_PER_THREAD = 1u << 7;

// Creation defaults.
constexpr u32 VM_DEFAULT_EXTEND = 16; // pagelets: 8192 bytes
constexpr u32 VM_DEFAULT_QUANTUM = 16;
constexpr u32 VM_DEFAULT_ALIGNMENT = 16;

// Routines that supply and take back areas instead of the system (given together).
// get_page: map `bytes` (whole pages) and store the base; returns a status.
typedef u32 (*vm_get_page_fn)(u64 bytes, void **base);
typedef u32 (*vm_free_page_fn)(u64 bytes, void *base);

// Counters of a zone, for tests, benchmarks and diagnostics.
struct vm_zone_stats {
    u64 bytes_mapped;
    u64 bytes_in_use;
    u64 blocks_in_use;
    u64 gets;
    u64 frees;
    u64 damaged;
    const void *last_damaged; // data address of the last damaged block found
    u32 areas;
};

u32 vm_create_zone(u32 *id, u32 algorithm = VM_FIRST_FIT, u32 argument = 0, u32 flags = 0,
                   u32 extend = VM_DEFAULT_EXTEND, u32 initial = 0,
                   u32 quantum = VM_DEFAULT_QUANTUM, u32 alignment = VM_DEFAULT_ALIGNMENT,
                   u32 page_limit = 0, const dsc *name = nullptr, vm_get_page_fn get_page = nullptr,
                   vm_free_page_fn free_page = nullptr);
// The zone with exactly this name, created when there is none; 0 when creation fails.
u32 vm_find_or_create_zone(const dsc *name, u32 algorithm, u32 argument, u32 extend, u32 flags = 0);

u32 vm_get(u64 size, void **address, u32 zone);
u32 vm_free(u64 size, void *address, u32 zone); // size 0: not checked
u32 vm_check_block(const void *address, u32 zone, u64 size);
u32 vm_reset_zone(u32 zone);

// At least one byte, zero-filled; the status is kept as the thread's last allocation status.
void *vm_get_z(u32 zone, u64 size);
void vm_free_z(u32 zone, void *address, u64 size); // null is ignored
u32 vm_last_status();                              // this thread's last allocation status

// Blocks that remember their own size in a 16-byte prefix (n below VM_SIZED_MAX).
void *vm_get_sized(u32 zone, u64 n);
void vm_free_sized(u32 zone, void *p); // null is ignored

// Fault simulation, for tests: counting from this call, the n-th vm_get (in any zone, or in
// `zone` alone when it is not 0) fails with LIB_INSVIRMEM as if the zone had no memory
// left, and with `persistent` every later one too; n = 0 ends the simulation.
// vm_fault_hits tells how many failures were made since the last vm_fault_after.
void vm_fault_after(u64 n, bool persistent = false, u32 zone = 0);
u64 vm_fault_hits();

// How many gets of the calling thread were refused for want of memory, since it started:
// the router compares it before and after a handler.
u64 vm_thread_no_memory();

u32 vm_zone_info(u32 zone, vm_zone_stats *out);
// The zone's name as a static view of the zone record (valid for the process's life).
u32 vm_zone_name(u32 zone, dsc *out);
