// Byte buffers: one block of the buffer's zone that doubles as it grows, up to a limit, and
// a failure flag that sticks. Pages, JSON answers, bodies and files are assembled here and
// tested once at the end (b.failed). The buffer owns its block; content is a view of it.
#include "common/buf.h"

#include "common/cond.h"
#include "common/text.h"
#include "common/vm.h"

#include <cstring>

namespace {

bool grow_and_add(buf *b, const char *p, u64 n) {
    if (b->failed)
        return false;
    const u64 used = b->content.length;
    if (b->limit - used < n) {
        b->failed = true;
        return false;
    }
    if (n == 0)
        return true;
    if (used + n <= b->capacity) {
        memmove(b->content.pointer + used, p, n);
        b->content.length = used + n;
        return true;
    }
    u64 cap = b->capacity ? b->capacity : BUF_FIRST_CAPACITY;
    while (cap < used + n && cap <= b->limit / 2)
        cap *= 2;
    if (cap < used + n)
        cap = b->limit;
    // A source inside the buffer's own content moves with the block.
    const char *old = b->content.pointer;
    const bool inside = old && p >= old && p < old + used;
    const u64 offset = inside ? static_cast<u64>(p - old) : 0;
    void *block = nullptr;
    if (!cond_ok(vm_get(cap, &block, b->zone))) {
        b->failed = true;
        return false;
    }
    char *fresh = static_cast<char *>(block);
    if (used)
        memcpy(fresh, old, used);
    memcpy(fresh + used, inside ? fresh + offset : p, n);
    if (old)
        vm_free(b->capacity, b->content.pointer, b->zone);
    b->content.pointer = fresh;
    b->content.length = used + n;
    b->capacity = cap;
    return true;
}

} // namespace

void buf_init(buf *b, u32 zone, u64 limit) {
    dsc64_empty(&b->content);
    b->capacity = 0;
    b->limit = limit ? limit : BUF_DEFAULT_LIMIT;
    b->zone = zone;
    b->failed = false;
}

void buf_free(buf *b) {
    if (b->content.pointer)
        vm_free(b->capacity, b->content.pointer, b->zone);
    dsc64_empty(&b->content);
    b->capacity = 0;
    b->failed = false;
}

bool buf_add(buf *b, const dsc *s) {
    DSC_CHECK(s);
    return grow_and_add(b, s->pointer, s->length);
}

bool buf_add64(buf *b, const dsc64 *s) {
    DSC64_CHECK(s);
    return grow_and_add(b, s->pointer, s->length);
}

bool buf_add_bytes(buf *b, const void *p, u64 n) {
    if (!p && n)
        return false;
    return grow_and_add(b, static_cast<const char *>(p), n);
}

bool buf_add_number(buf *b, u64 value) {
    char digits[20];
    u32 n = 0;
    do {
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    return grow_and_add(b, digits + sizeof digits - n, n);
}

bool buf_add_html(buf *b, const dsc *s) {
    DSC_CHECK(s);
    if (b->failed)
        return false;
    // Escaped output goes out in blocks of TEXT_BLOCK bytes: one append per block.
    char block[TEXT_BLOCK];
    u32 used = 0;
    for (u32 i = 0; i < s->length; i++) {
        u32 n = 1;
        const char *rep = text_html_entity(static_cast<u8>(s->pointer[i]), &n);
        if (used + n > sizeof block) {
            if (!grow_and_add(b, block, used))
                return false;
            used = 0;
        }
        if (rep)
            memcpy(block + used, rep, n);
        else
            block[used] = s->pointer[i];
        used += n;
    }
    return grow_and_add(b, block, used);
}
