// Fuzz target of the translation catalogs: any bytes offered as a lang/<tag>/dovrelui.mo
// go through catalog_apply_mo, which must agree with a reference reader written here from
// the file's layout (refused, or the number of texts left out and the text of every
// number), and whatever a slot then holds must be valid UTF-8 without control bytes. The
// slot is unloaded after every input, so each one starts from English.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/uitext.h"
#include "utf8_reference.h"

namespace {

constexpr int k_slot = 1;
constexpr u32 k_magic = 0x950412deu;

struct reader {
    const unsigned char *p;
    size_t n;
    bool swap;
    bool word(size_t at, unsigned *v) const {
        if (at + 4 > n || at + 4 < at)
            return false;
        unsigned x = p[at] | p[at + 1] << 8 | p[at + 2] << 16 | unsigned(p[at + 3]) << 24;
        *v = swap ? __builtin_bswap32(x) : x;
        return true;
    }
    // Entry i of the table at table: its string, NUL after it required.
    bool string(unsigned table, unsigned i, std::string *out) const {
        unsigned len, off;
        size_t at = size_t(table) + size_t(i) * 8;
        if (!word(at, &len) || !word(at + 4, &off))
            return false;
        if (size_t(off) + len + 1 > n || p[size_t(off) + len] != 0)
            return false;
        out->assign(reinterpret_cast<const char *>(p) + off, len);
        return true;
    }
};

int number_of(const std::string &key) {
    for (u32 i = 0; i < UI_TEXT_COUNT; i++) {
        dsc k = ui_key(i);
        if (key.size() == k.length && memcmp(key.data(), k.pointer, k.length) == 0)
            return int(i);
    }
    return -1;
}

bool clean(const std::string &t) {
    for (char ch : t) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 32 || c == 127)
            return false;
    }
    return t.size() <= 65535 && utf8_reference_valid(t.data(), t.size());
}

// -1 when refused, else the texts left out; texts[n] is the translation of n or empty.
int reference(const unsigned char *p, size_t n, std::string *texts) {
    reader r{p, n, false};
    unsigned magic, revision, count, orig, trans;
    if (!r.word(0, &magic))
        return -1;
    if (magic != k_magic) {
        if (__builtin_bswap32(magic) != k_magic)
            return -1;
        r.swap = true;
    }
    if (!r.word(4, &revision) || (revision >> 16) > 1 || !r.word(8, &count) || !r.word(12, &orig) ||
        !r.word(16, &trans))
        return -1;
    unsigned long long table = 8ull * count;
    if (table > n || orig + table > n || trans + table > n)
        return -1;
    bool id = false;
    int left_out = 0;
    for (unsigned i = 0; i < count; i++) {
        std::string key, text;
        if (!r.string(orig, i, &key) || !r.string(trans, i, &text))
            return -1;
        if (key.empty())
            continue;
        size_t eot = key.find('\x04');
        int number = eot == std::string::npos ? -1 : number_of(key.substr(0, eot));
        if (number < 0) {
            left_out++;
        } else if (text.empty()) {
        } else if (number == 0) {
            if (text != "4c86206d")
                return -1;
            id = true;
        } else if (!clean(text)) {
            left_out++;
        } else {
            texts[number] = text;
        }
    }
    return id ? left_out : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (4u << 20))
        return 0;
    static std::string english[UI_TEXT_COUNT];
    static bool have_english = false;
    if (!have_english) {
        for (u32 i = 0; i < UI_TEXT_COUNT; i++) {
            dsc t = ui_text(0, i);
            english[i].assign(t.pointer, t.length);
        }
        have_english = true;
    }
    std::string want[UI_TEXT_COUNT];
    int want_result = reference(data, size, want);

    // The slot keeps the block it accepts: a malloc'd copy, as catalog_load gives it.
    char *block = static_cast<char *>(malloc(size ? size : 1));
    if (size)
        memcpy(block, data, size);
    i32 got = catalog_apply_mo(k_slot, block, size);
    if (got != want_result)
        abort();
    if (got < 0) {
        free(block);
        if (language_available(k_slot))
            abort();
        return 0;
    }
    if (!language_available(k_slot))
        abort();
    for (u32 i = 1; i < UI_TEXT_COUNT; i++) {
        dsc t = ui_text(k_slot, i);
        std::string s(t.pointer, t.length);
        if (s != (want[i].empty() ? english[i] : want[i]))
            abort();
        if (!clean(s))
            abort();
    }
    catalog_unload();
    return 0;
}
