// UI text catalogs: the built-in English table (uitext_catalog.inc), the translated slots
// read from gettext .mo files as data, the language choice and the text writers.
//
// A slot's table is an array of (pointer, length) pairs; entries point either at the
// English literals or into the slot's own copy of its .mo file, which it keeps from
// catalog_load to catalog_unload. Nothing is written after the load, so request threads
// read without locks.
//
// The .mo file is untrusted input: its header, both string tables and every string's
// offset and length are checked against the file's size before anything is read, a
// file over 4 MiB is refused, and a text that is not valid UTF-8 or holds a control byte
// is left out (counted) so its number keeps the English text.
#include "common/uitext.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/str.h"
#include "common/text.h"

namespace {

// A text number is used throughout as a position in the English table, so a row must stand at the
// index its number names.
struct ui_entry {
    u32 number;
    const char *key;
    const char *text;
};

// The list is included with UITEXT defined to give one row per entry. A list shorter than
// UI_TEXT_COUNT would leave rows with a null key, which the sort in key_index would read.
const ui_entry english[UI_TEXT_COUNT] = {
#define UITEXT(num, name, key, text) {num, key, text},
#include "common/uitext_catalog.inc"
#undef UITEXT
};

// A language's position here is its slot number. Slot 0 is the fallback, language_rtl relies on
// positions 1 and 17, and match_range's last step takes the first fitting language in this order
// and needs a '-' in every tag.
const char *const tags[UI_LANGUAGE_COUNT] = {
    "en-US", "ar-SA", "bg-BG", "ca-ES", "cs-CZ", "da-DK", "de-DE", "el-GR", "en-GB",
    "es-ES", "es-MX", "et-EE", "eu-ES", "fi-FI", "fr-CA", "fr-FR", "gl-ES", "he-IL",
    "hr-HR", "hu-HU", "id-ID", "it-IT", "ja-JP", "ko-KR", "lt-LT", "lv-LV", "nb-NO",
    "nl-NL", "pl-PL", "pt-BR", "pt-PT", "ro-RO", "ru-RU", "sk-SK", "sl-SI", "sr-Latn-RS",
    "sv-SE", "th-TH", "tr-TR", "uk-UA", "vi-VN", "zh-CN", "zh-TW"};

struct ui_alias {
    const char *range;
    const char *tag;
};

// Consulted after the tags themselves. An alias whose target is not loaded is passed over and the
// range shortened: without en-GB, "en-AU" becomes "en", which leads to en-US.
const ui_alias aliases[] = {
    {"en", "en-US"},      {"en-AU", "en-GB"}, {"en-NZ", "en-GB"},   {"en-IE", "en-GB"},
    {"en-ZA", "en-GB"},   {"en-IN", "en-GB"}, {"fr", "fr-FR"},      {"es", "es-ES"},
    {"es-419", "es-MX"},  {"es-AR", "es-MX"}, {"es-BO", "es-MX"},   {"es-CL", "es-MX"},
    {"es-CO", "es-MX"},   {"es-CR", "es-MX"}, {"es-CU", "es-MX"},   {"es-DO", "es-MX"},
    {"es-EC", "es-MX"},   {"es-GT", "es-MX"}, {"es-HN", "es-MX"},   {"es-NI", "es-MX"},
    {"es-PA", "es-MX"},   {"es-PE", "es-MX"}, {"es-PR", "es-MX"},   {"es-PY", "es-MX"},
    {"es-SV", "es-MX"},   {"es-US", "es-MX"}, {"es-UY", "es-MX"},   {"es-VE", "es-MX"},
    {"pt", "pt-BR"},      {"zh", "zh-CN"},    {"zh-Hans", "zh-CN"}, {"zh-SG", "zh-CN"},
    {"zh-Hant", "zh-TW"}, {"zh-HK", "zh-TW"}, {"zh-MO", "zh-TW"},   {"no", "nb-NO"},
    {"nn", "nb-NO"},      {"nb", "nb-NO"},    {"sr", "sr-Latn-RS"}, {"sr-Latn", "sr-Latn-RS"},
    {"iw", "he-IL"},      {"in", "id-ID"}};

// The text a .mo file must carry under key number 0. A file that lacks it, or has other bytes
// there, is refused as a whole.
constexpr char CATALOG_ID[] = "4c86206d";
constexpr u64 MO_MAX_BYTES = 4u << 20; // larger files are refused unread
constexpr u32 MO_MAGIC = 0x950412deu;
// The limit covers the key, the "|" and the argument together.
constexpr u32 TEMPLATE_KEY_MAX = 96; // bytes between "{{" and "}}"
constexpr u32 RANGE_MAX = 35;
// Bounds the work on one header value. Empty items between commas count too, and items after the
// 64th are ignored.
constexpr u32 ITEMS_PER_VALUE = 64;
// A "q" after the seventh parameter is not seen, so such an item keeps the full weight.
constexpr u32 PARAMS_PER_ITEM = 7;

struct ui_span {
    const char *p;
    u32 n;
};

// One language. After slots_init every text entry is filled, so readers need no null check; `file`
// stays null while all entries point at English literals.
struct ui_slot {
    bool available;
    char *file; // the slot's .mo bytes; translated entries point into it
    ui_span text[UI_TEXT_COUNT];
};

ui_slot slots[UI_LANGUAGE_COUNT];
// Neither this flag nor the slots have a lock, so the first call of slots_init must be over before
// several threads use the catalogs.
bool slots_ready;

// Key numbers sorted by key bytes, for ui_key_number's bisection.
struct key_index {
    // Numbers are held in 16 bits, which bounds UI_TEXT_COUNT to 65536.
    u16 order[UI_TEXT_COUNT];
    key_index() {
        for (u32 i = 0; i < UI_TEXT_COUNT; i++)
            order[i] = (u16)i;
        // strcmp orders by unsigned bytes with a shorter key before its extensions. ui_key_number
        // compares the same way; a different order here would make its bisection miss keys.
        std::sort(order, order + UI_TEXT_COUNT,
                  [](u16 a, u16 b) { return std::strcmp(english[a].key, english[b].key) < 0; });
    }
};
// Built on the first call; the language guarantees that a local static is initialised once even
// when threads arrive together.
const key_index &keys() {
    static const key_index k;
    return k;
}

void slot_fill_english(ui_slot *s) {
    for (u32 i = 0; i < UI_TEXT_COUNT; i++)
        s->text[i] = {english[i].text, (u32)std::strlen(english[i].text)};
}

// Runs its body once; the entry points that touch slots call it first, so none depends on
// catalog_load having run.
void slots_init() {
    if (slots_ready)
        return;
    for (u32 i = 0; i < UI_LANGUAGE_COUNT; i++) {
        // English needs no file, so slot 0 is available from the start and catalog_load and
        // catalog_unload both begin at slot 1.
        slots[i].available = i == 0;
        slots[i].file = nullptr;
        slot_fill_english(&slots[i]);
    }
    slots_ready = true;
}

// Any slot number may be passed: one that is negative, too large or not loaded gives English. The
// text number is not checked here, so callers test it against UI_TEXT_COUNT first.
const ui_slot &slot_of(i32 slot) {
    slots_init();
    if (slot < 0 || slot >= (i32)UI_LANGUAGE_COUNT || !slots[slot].available)
        return slots[0];
    return slots[slot];
}

dsc make_dsc(const char *p, u64 n) {
    dsc d;
    dsc_make(&d, (void *)p, n);
    return d;
}

// An empty piece never reaches the buffer, so p may be null when n is 0; the result then tells
// whether an earlier write failed.
bool put(buf *b, const char *p, u64 n) {
    if (n == 0)
        return !b->failed;
    dsc64 d;
    dsc64_make(&d, (void *)p, n);
    return buf_add64(b, &d);
}

bool put_html(buf *b, const char *p, u64 n) {
    // buf_add_html takes at most one descriptor's worth; texts are far shorter.
    while (n > 0) {
        // Escaping works byte by byte, so a cut inside a UTF-8 sequence changes nothing in the
        // output. 130000 bytes go out as 60000, 60000 and 10000.
        u64 k = n > 60000 ? 60000 : n;
        dsc d = make_dsc(p, k);
        if (!buf_add_html(b, &d))
            return false;
        p += k;
        n -= k;
    }
    return !b->failed;
}

bool ascii_ieq(const char *a, u32 an, const char *b, u32 bn) {
    if (an != bn)
        return false;
    for (u32 i = 0; i < an; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z')
            x = (unsigned char)(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char)(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// The key's ending decides whether a text's own bytes are markup: text_html_into writes a ".html"
// text as it stands and escapes the others.
bool key_is_html(u32 number) {
    const char *k = english[number].key;
    u64 n = std::strlen(k);
    return n >= 5 && std::memcmp(k + n - 5, ".html", 5) == 0;
}

// Walks a text and hands literal runs and placeholders to the two callbacks.
template <typename Lit, typename Arg> void walk_text(ui_span t, Lit lit, Arg arg) {
    u32 start = 0;
    // Just "{1}" to "{9}" are placeholders; "{0}" and "{10}" stay literal. For "a {1} b" the
    // callbacks get "a ", then 1, then " b".
    for (u32 i = 0; i + 2 < t.n; i++) {
        if (t.p[i] == '{' && t.p[i + 1] >= '1' && t.p[i + 1] <= '9' && t.p[i + 2] == '}') {
            if (i > start)
                lit(t.p + start, i - start);
            arg((u32)(t.p[i + 1] - '0'));
            start = i + 3;
            // Together with the loop's own step this moves past the closing brace.
            i += 2;
        }
    }
    if (t.n > start)
        lit(t.p + start, t.n - start);
}

// A number out of range writes nothing and is no error. Results of the single writes are dropped,
// as a failure stays recorded in out->failed.
bool text_html_into(buf *out, i32 slot, u32 number, const dsc *const args[3]) {
    if (number >= UI_TEXT_COUNT)
        return !out->failed;
    bool raw = key_is_html(number);
    walk_text(
        slot_of(slot).text[number],
        [&](const char *p, u32 n) { raw ? put(out, p, n) : put_html(out, p, n); },
        [&](u32 k) {
            // Arguments are escaped even when the text itself is raw markup. A placeholder above
            // 3, or one whose argument is null, leaves nothing in the output.
            if (k <= 3 && args[k - 1]) {
                dsc a = *args[k - 1];
                buf_add_html(out, &a);
            }
        });
    return !out->failed;
}

// Items of one "Accept-Language" value: language range and weight in thousandths.
i32 parse_weight(const char *p, u32 n) {
    // "0" or "1", optionally "." and one to three digits.
    if (n == 0 || (p[0] != '0' && p[0] != '1'))
        return -1;
    // Whole part first, then each digit at a tenth of the scale before: "0.85" gives 0 + 800 + 50
    // = 850.
    i32 w = (p[0] - '0') * 1000;
    if (n == 1)
        return w;
    // Three to five bytes means one to three decimals, so "0." and "0.1234" are both refused.
    if (p[1] != '.' || n < 3 || n > 5)
        return -1;
    i32 scale = 100, frac = 0;
    for (u32 i = 2; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        frac += (p[i] - '0') * scale;
        scale /= 10;
    }
    w += frac;
    // "1.000" passes, while "1.001" comes to 1001 and is refused.
    return w > 1000 ? -1 : w;
}

// Narrows the caller's pointer and length in place; a range of blanks alone ends with length 0.
void trim(const char *&p, u32 &n) {
    while (n > 0 && (*p == ' ' || *p == '\t'))
        p++, n--;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t'))
        n--;
}

// Returns an available slot, or -1 when nothing fits. It reads `slots` directly, so the caller
// must have run slots_init. "*" means English.
i32 match_range(const char *p, u32 n) {
    if (n == 1 && p[0] == '*')
        return 0;
    if (n == 0 || n > RANGE_MAX)
        return -1;
    for (u32 i = 0; i < n; i++) {
        char c = p[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-'))
            return -1;
    }
    // Tries the range as a tag, then as an alias, then cuts its last subtag and starts again.
    // "zh-Hant-HK" fits neither, becomes "zh-Hant" and gives zh-TW; if that is not loaded, "zh"
    // gives zh-CN.
    for (;;) {
        for (u32 s = 0; s < UI_LANGUAGE_COUNT; s++)
            if (slots[s].available && ascii_ieq(p, n, tags[s], (u32)std::strlen(tags[s])))
                return (i32)s;
        for (const ui_alias &a : aliases) {
            if (!ascii_ieq(p, n, a.range, (u32)std::strlen(a.range)))
                continue;
            for (u32 s = 0; s < UI_LANGUAGE_COUNT; s++)
                if (std::strcmp(tags[s], a.tag) == 0 && slots[s].available)
                    return (i32)s;
        }
        u32 dash = 0;
        // Starting at 1 keeps a leading '-' from cutting the range to nothing; dash 0 then means
        // there is nothing left to cut.
        for (u32 i = 1; i < n; i++)
            if (p[i] == '-')
                dash = i;
        if (dash == 0)
            break;
        n = dash;
    }
    // Now just the primary subtag is left. "de-AT" arrives here as "de", has no alias, and matches
    // the first part of de-DE.
    for (u32 s = 0; s < UI_LANGUAGE_COUNT; s++) {
        if (!slots[s].available)
            continue;
        const char *t = tags[s];
        u32 primary = (u32)(std::strchr(t, '-') - t);
        if (ascii_ieq(p, n, t, primary))
            return (i32)s;
    }
    return -1;
}

// --- .mo reading -------------------------------------------------------------------------

struct mo_file {
    const u8 *p;
    u64 n;
    bool swap;
};

bool mo_u32(const mo_file &m, u64 at, u32 *v) {
    // Testing `at` first keeps the subtraction from wrapping. The value is copied out because a
    // file offset need not be aligned.
    if (at > m.n || m.n - at < 4)
        return false;
    u32 x;
    std::memcpy(&x, m.p + at, 4);
    if (m.swap)
        x = __builtin_bswap32(x);
    *v = x;
    return true;
}

// The string of table entry i: length and offset checked, NUL behind it required.
bool mo_string(const mo_file &m, u32 table, u32 i, const char **s, u32 *len) {
    u32 l, o;
    // An entry is 8 bytes, the length and then the offset. The sum is made in 64 bits so that a
    // large table offset or index cannot wrap.
    u64 at = (u64)table + (u64)i * 8;
    if (!mo_u32(m, at, &l) || !mo_u32(m, at + 4, &o))
        return false;
    // The extra byte is the closing NUL. In a 100-byte file, offset 90 allows length 9, with the
    // NUL at byte 99; length 10 is refused.
    if ((u64)o > m.n || m.n - o < (u64)l + 1 || m.p[(u64)o + l] != 0)
        return false;
    *s = (const char *)m.p + o;
    *len = l;
    return true;
}

// Line feeds and tabs count as control bytes too, so a translation that has one falls back to
// English.
bool text_clean(const char *p, u32 n) {
    for (u32 i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c < 32 || c == 127)
            return false;
    }
    dsc d = make_dsc(p, n);
    return n <= 65535 && text_utf8_valid(&d);
}

// catalog_load passes over an absent file in silence but names a refused one in its report. Any
// failure to open counts as absent.
enum mo_result { MO_ABSENT, MO_REFUSED, MO_OK };

// Reads the whole file (at most MO_MAX_BYTES) into a malloc'd block.
mo_result mo_read(const char *path, char **data, u64 *size) {
    std::FILE *f = std::fopen(path, "rb");
    if (!f)
        return MO_ABSENT;
    // One byte beyond the limit is asked for, so that a file of exactly 4 MiB passes and a longer
    // one shows itself by filling the extra byte.
    char *block = (char *)std::malloc(MO_MAX_BYTES + 1);
    u64 n = block ? std::fread(block, 1, MO_MAX_BYTES + 1, f) : 0;
    bool bad = !block || std::ferror(f) || n > MO_MAX_BYTES;
    std::fclose(f);
    if (bad) {
        std::free(block);
        return MO_REFUSED;
    }
    *data = block;
    *size = n;
    return MO_OK;
}

} // namespace

// Returns how many texts were left out, or -1 when the file is refused. On success the slot owns
// `data`, which must come from malloc as catalog_unload frees it; on -1 the caller still owns it.
// slot_number must be in range and the slot must hold no file yet, because s->file is simply
// replaced.
i32 catalog_apply_mo(i32 slot_number, char *data, u64 size) {
    slots_init();
    ui_slot *s = &slots[slot_number];
    mo_file m{(const u8 *)data, size, false};
    u32 magic, revision, count, orig, trans;
    if (!mo_u32(m, 0, &magic))
        return -1;
    if (magic != MO_MAGIC) {
        if (__builtin_bswap32(magic) != MO_MAGIC)
            return -1;
        m.swap = true;
    }
    // The upper half of the revision is the format's major number; 0 and 1 are accepted.
    if (!mo_u32(m, 4, &revision) || (revision >> 16) > 1 || !mo_u32(m, 8, &count) ||
        !mo_u32(m, 12, &orig) || !mo_u32(m, 16, &trans))
        return -1;
    // Both tables must lie inside the file, which also bounds the loop below by the file's size.
    // 64-bit sums keep a huge count or offset from wrapping.
    if ((u64)count * 8 > size || (u64)orig + (u64)count * 8 > size ||
        (u64)trans + (u64)count * 8 > size)
        return -1;
    // Texts are gathered here first, so a file refused halfway leaves the slot as it was.
    ui_span found[UI_TEXT_COUNT] = {};
    bool have_id = false;
    i32 left_out = 0;
    for (u32 i = 0; i < count; i++) {
        const char *key, *text;
        u32 key_len, text_len;
        if (!mo_string(m, orig, i, &key, &key_len) || !mo_string(m, trans, i, &text, &text_len))
            return -1;
        if (key_len == 0)
            continue; // the header entry with the file's metadata
        // gettext joins context and message with byte 4. The context is our key; an entry without
        // one is counted as left out.
        const char *eot = (const char *)std::memchr(key, 4, key_len);
        i32 number = -1;
        if (eot) {
            dsc k = make_dsc(key, (u64)(eot - key));
            number = ui_key_number(&k);
        }
        if (number < 0) {
            left_out++;
            continue;
        }
        // Tested before the identity, so an empty text under number 0 leaves have_id false and the
        // file is refused.
        if (text_len == 0)
            continue; // untranslated: keeps English, as gettext does
        if (number == 0) {
            if (text_len != sizeof CATALOG_ID - 1 || std::memcmp(text, CATALOG_ID, text_len) != 0)
                return -1;
            have_id = true;
            continue;
        }
        if (!text_clean(text, text_len)) {
            left_out++;
            continue;
        }
        // When a key occurs twice, the later usable text wins. The entry points into `data`, which
        // therefore has to live as long as the slot's texts.
        found[number] = {text, text_len};
    }
    if (!have_id)
        return -1;
    // English goes in first, so every number the file did not supply still has a text. Number 0 is
    // the identity and is not taken over.
    slot_fill_english(s);
    for (u32 i = 1; i < UI_TEXT_COUNT; i++)
        if (found[i].p)
            s->text[i] = found[i];
    s->file = data;
    s->available = true;
    return left_out;
}

// Fills the slots that are not yet available; a second call retries only those and leaves loaded
// ones alone. It writes slots without a lock, so it must not run beside readers.
void catalog_load(dsc *report, const dsc *dir) {
    slots_init();
    char base[4096] = ".";
    // An empty or overlong directory falls back to ".". The longest one accepted is 4031 bytes,
    // which with "/lang/", a tag and the file name still fits `path`.
    if (dir && dir->length > 0 && dir->length < sizeof base - 64) {
        std::memcpy(base, dir->pointer, dir->length);
        base[dir->length] = 0;
    }
    char refused[UI_LANGUAGE_COUNT][16], lost[UI_LANGUAGE_COUNT][32];
    u32 nrefused = 0, nlost = 0;
    for (u32 i = 1; i < UI_LANGUAGE_COUNT; i++) {
        if (slots[i].available)
            continue;
        char path[4200];
        std::snprintf(path, sizeof path, "%s/lang/%s/dovrelui.mo", base, tags[i]);
        char *data = nullptr;
        u64 size = 0;
        mo_result r = mo_read(path, &data, &size);
        if (r == MO_ABSENT)
            continue;
        i32 lo = r == MO_OK ? catalog_apply_mo((i32)i, data, size) : -1;
        if (lo < 0) {
            // `data` is null if reading failed, which free accepts, and otherwise is the block the
            // slot did not take over.
            std::free(data);
            std::snprintf(refused[nrefused++], sizeof refused[0], "%s", tags[i]);
        } else if (lo > 0) {
            std::snprintf(lost[nlost++], sizeof lost[0], "%s:%d", tags[i], lo);
        }
    }
    if (!report)
        return;
    char line[4096];
    // snprintf returns the length it wanted, even beyond the end, so `at` is right only while
    // `line` holds the longest report. With every language in each part it stays well below 4096
    // bytes; longer tags or more parts need this checked again.
    u32 at = (u32)std::snprintf(line, sizeof line, "languages: en-US");
    for (u32 i = 1; i < UI_LANGUAGE_COUNT; i++)
        if (slots[i].available)
            at += (u32)std::snprintf(line + at, sizeof line - at, " %s", tags[i]);
    if (nrefused) {
        at += (u32)std::snprintf(line + at, sizeof line - at,
                                 "; refused (not of this catalog, or damaged):");
        for (u32 i = 0; i < nrefused; i++)
            at += (u32)std::snprintf(line + at, sizeof line - at, " %s", refused[i]);
    }
    if (nlost) {
        at += (u32)std::snprintf(line + at, sizeof line - at, "; texts left out:");
        for (u32 i = 0; i < nlost; i++)
            at += (u32)std::snprintf(line + at, sizeof line - at, " %s", lost[i]);
    }
    dsc d = make_dsc(line, at);
    str_copy(report, &d);
}

// Descriptors that ui_text gave out for loaded slots point into the freed blocks, so none may be
// in use and no thread may be reading. Afterwards catalog_load can fill the slots again.
void catalog_unload() {
    slots_init();
    for (u32 i = 1; i < UI_LANGUAGE_COUNT; i++) {
        slots[i].available = false;
        std::free(slots[i].file);
        slots[i].file = nullptr;
        slot_fill_english(&slots[i]);
    }
}

// The heaviest match over all values wins, and the earlier one on a tie. With all three loaded,
// "da;q=0.5, de;q=0.9, sv;q=0.9" gives de-DE. If nothing matches, the result is English.
i32 language_pick(const dsc *values, u32 count) {
    slots_init();
    i32 best = -1, best_weight = 0;
    if (count > UI_PICK_VALUES)
        count = UI_PICK_VALUES;
    for (u32 v = 0; v < count; v++) {
        const char *p = (const char *)values[v].pointer;
        u32 n = values[v].length, items = 0, at = 0;
        // `at` may equal n, which yields one empty item for an empty value or after a last comma;
        // match_range turns it down.
        while (at <= n && items < ITEMS_PER_VALUE) {
            u32 end = at;
            while (end < n && p[end] != ',')
                end++;
            items++;
            // One item: range, then up to seven ";" parameters.
            const char *ip = p + at;
            u32 in = end - at, cut = 0;
            while (cut < in && ip[cut] != ';')
                cut++;
            const char *range = ip;
            u32 range_len = cut;
            trim(range, range_len);
            i32 weight = 1000;
            u32 pos = cut, params = 0;
            while (pos < in && params < PARAMS_PER_ITEM) {
                // pos stands on a ';', so the parameter's text starts one byte later.
                u32 pe = pos + 1;
                while (pe < in && ip[pe] != ';')
                    pe++;
                const char *pp = ip + pos + 1;
                u32 pn = pe - pos - 1;
                trim(pp, pn);
                if (pn >= 2 && (pp[0] == 'q' || pp[0] == 'Q') && pp[1] == '=') {
                    const char *wp = pp + 2;
                    u32 wn = pn - 2;
                    trim(wp, wn);
                    // The first "q" settles the weight. A malformed one gives -1, which drops the
                    // item just as a weight of 0 does.
                    weight = parse_weight(wp, wn);
                    break;
                }
                params++;
                pos = pe;
            }
            if (weight > 0) {
                i32 s = match_range(range, range_len);
                if (s >= 0 && (best < 0 || weight > best_weight)) {
                    best = s;
                    best_weight = weight;
                }
            }
            at = end + 1;
        }
    }
    return best < 0 ? 0 : best;
}

// Points at the static tag, so the result stays valid after catalog_unload. A slot that is not
// loaded gives "en-US", in step with the texts slot_of would choose.
dsc language_tag(i32 slot) {
    slots_init();
    const char *t = tags[0];
    if (slot >= 0 && slot < (i32)UI_LANGUAGE_COUNT && slots[slot].available)
        t = tags[slot];
    return make_dsc(t, std::strlen(t));
}

bool language_rtl(i32 slot) {
    dsc t = language_tag(slot);
    // Compares addresses, not bytes, as language_tag hands out the pointers of `tags`. Positions 1
    // and 17 are ar-SA and he-IL and must follow any reordering. A slot not loaded reads as
    // English, hence left to right.
    return t.pointer == (void *)tags[1] || t.pointer == (void *)tags[17];
}

bool language_available(i32 slot) {
    slots_init();
    return slot >= 0 && slot < (i32)UI_LANGUAGE_COUNT && slots[slot].available;
}

// Hands out the stored bytes without a copy: placeholders are still in them, nothing is escaped,
// and for a loaded slot they last until catalog_unload.
dsc ui_text(i32 slot, u32 number) {
    if (number >= UI_TEXT_COUNT)
        return make_dsc(nullptr, 0);
    ui_span t = slot_of(slot).text[number];
    return make_dsc(t.p, t.n);
}

bool ui_text_html(buf *out, i32 slot, u32 number, const dsc *a1, const dsc *a2, const dsc *a3) {
    const dsc *const args[3] = {a1, a2, a3};
    return text_html_into(out, slot, number, args);
}

u32 ui_text_plain(dsc *out, i32 slot, u32 number, const dsc *a1, const dsc *a2, const dsc *a3) {
    const dsc *const args[3] = {a1, a2, a3};
    dsc empty = make_dsc(nullptr, 0);
    // `out` is emptied before the arguments are read, so none of them may be `out` itself.
    u32 st = str_copy(out, &empty);
    if (number >= UI_TEXT_COUNT)
        return st;
    walk_text(
        slot_of(slot).text[number],
        [&](const char *p, u32 n) {
            dsc d = make_dsc(p, n);
            // An odd status means success. After the first failure nothing more is appended, and
            // that failing status is what the caller gets.
            if (st & 1)
                st = str_append(out, &d);
        },
        [&](u32 k) {
            if (k <= 3 && args[k - 1] && (st & 1))
                st = str_append(out, args[k - 1]);
        });
    return st;
}

// Replaces "{{key}}" and "{{key|argument}}" by the text of that key, with the argument, escaped,
// in place of {1}. Everything else is copied through in runs that begin at `start`.
bool ui_fill_template(buf *out, i32 slot, const dsc64 *tmpl) {
    const char *p = (const char *)tmpl->pointer;
    u64 n = tmpl->length, start = 0, i = 0;
    while (i + 1 < n) {
        if (p[i] != '{' || p[i + 1] != '{') {
            i++;
            continue;
        }
        // Find "}}" within the key limit.
        u64 k = i + 2, close = 0;
        bool found = false;
        // The search gives up past the key limit, so an unclosed "{{" does not cost a scan of the
        // whole template.
        for (; k + 1 < n && k - (i + 2) <= TEMPLATE_KEY_MAX; k++)
            if (p[k] == '}' && p[k + 1] == '}') {
                close = k;
                found = true;
                break;
            }
        i32 number = -1;
        const char *arg = nullptr;
        u32 arg_len = 0;
        if (found && close - (i + 2) <= TEMPLATE_KEY_MAX) {
            const char *inner = p + i + 2;
            u32 inner_len = (u32)(close - (i + 2)), bar = 0;
            while (bar < inner_len && inner[bar] != '|')
                bar++;
            dsc key = make_dsc(inner, bar);
            number = ui_key_number(&key);
            if (bar < inner_len) {
                arg = inner + bar + 1;
                arg_len = inner_len - bar - 1;
            }
        }
        if (number < 0) {
            // `start` stays put, so the braces go out with the next run. In "{{x {{known}}" the
            // first pair yields the unknown key "x {{known", and going on after it still finds
            // "{{known}}".
            i += 2; // copied unchanged; scanning goes on after the "{{"
            continue;
        }
        put(out, p + start, i - start);
        dsc a = make_dsc(arg, arg_len);
        ui_text_html(out, slot, (u32)number, arg ? &a : nullptr);
        i = close + 2;
        start = i;
    }
    put(out, p + start, n - start);
    return !out->failed;
}

bool ui_texts_json(buf *out, i32 slot, const dsc *prefix) {
    const ui_slot &s = slot_of(slot);
    bool first = true;
    put(out, "{", 1);
    for (u32 i = 1; i < UI_TEXT_COUNT; i++) {
        const char *k = english[i].key;
        u64 kn = std::strlen(k);
        // The length test keeps memcmp inside the key. An empty prefix selects every key.
        if (kn < prefix->length || std::memcmp(k, prefix->pointer, prefix->length) != 0)
            continue;
        if (!first)
            put(out, ",", 1);
        first = false;
        put(out, "\"", 1);
        put(out, k, kn); // keys are plain ASCII: dots, letters, digits, underscores
        put(out, "\":\"", 3);
        const char *t = s.text[i].p;
        for (u32 j = 0; j < s.text[i].n; j++) {
            unsigned char c = (unsigned char)t[j];
            char esc[8];
            const char *e = nullptr;
            switch (c) {
            case '"':
                e = "\\\"";
                break;
            case '\\':
                e = "\\\\";
                break;
            case '<':
                // With "<", ">" and "&" written as escapes the JSON can stand inside a script
                // element without a text ending it.
                e = "\\u003c";
                break;
            case '>':
                e = "\\u003e";
                break;
            case '&':
                e = "\\u0026";
                break;
            default:
                if (c < 0x20) {
                    // The longest result is six characters and a NUL, which fits esc. Bytes from
                    // 0x80 up are not escaped, as JSON may carry UTF-8 directly.
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    e = esc;
                }
            }
            if (e)
                put(out, e, std::strlen(e));
            else
                put(out, t + j, 1);
        }
        put(out, "\"", 1);
    }
    put(out, "}", 1);
    return !out->failed;
}

// Returns -1 for an unknown key. It needs no slots, so it works before any catalog is loaded.
i32 ui_key_number(const dsc *key) {
    const key_index &k = keys();
    const char *p = (const char *)key->pointer;
    u32 n = key->length;
    i32 lo = 0, hi = (i32)UI_TEXT_COUNT - 1;
    while (lo <= hi) {
        i32 mid = (lo + hi) / 2;
        const char *e = english[k.order[mid]].key;
        u32 en = (u32)std::strlen(e);
        // The key has no NUL behind it, so the common length is compared first and then the
        // shorter one sorts lower: "ab" comes before "abc".
        int c = std::memcmp(p, e, n < en ? n : en);
        if (c == 0)
            c = n < en ? -1 : (n > en ? 1 : 0);
        if (c == 0)
            return (i32)k.order[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

dsc ui_key(u32 number) {
    if (number >= UI_TEXT_COUNT)
        return make_dsc(nullptr, 0);
    return make_dsc(english[number].key, std::strlen(english[number].key));
}
