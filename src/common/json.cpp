// The strict JSON walker and the writer pieces (see json.h).
//
// One recursive-descent pass over the bytes. Values the caller does not want (nested
// objects and arrays, everything outside the member asked for) are validated with a null
// target and never decoded, so a large answer costs one scan and no allocation beyond
// the delivered key and string texts. Decoded strings are assembled in a per-thread
// scratch block of 65535 bytes, the largest a dynamic string holds, and copied once.
#include "common/json.h"

#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"

namespace {

constexpr u64 k_scratch = DSC_MAX_LENGTH;
thread_local char t_scratch[k_scratch];

struct reader {
    const u8 *p;
    u64 n;
    u64 i;
};

void skip_ws(reader *r) {
    while (r->i < r->n) {
        u8 c = r->p[r->i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        r->i++;
    }
}

bool peek(reader *r, u8 c) {
    return r->i < r->n && r->p[r->i] == c;
}

// Reads the four hex digits after "\u"; r->i is at the "u".
bool read_u4(reader *r, u32 *out) {
    if (r->n - r->i < 5)
        return false;
    u32 v = 0;
    for (u64 k = 1; k <= 4; k++) {
        int h = text_hex_value(r->p[r->i + k]);
        if (h < 0)
            return false;
        v = v * 16 + static_cast<u32>(h);
    }
    r->i += 5;
    *out = v;
    return true;
}

// Appends a code point as UTF-8 to the scratch block.
bool put_code_point(u64 *len, u32 cp) {
    u8 b[4];
    u64 k;
    if (cp < 0x80) {
        b[0] = static_cast<u8>(cp);
        k = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<u8>(0xC0 | (cp >> 6));
        b[1] = static_cast<u8>(0x80 | (cp & 0x3F));
        k = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<u8>(0xE0 | (cp >> 12));
        b[1] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<u8>(0x80 | (cp & 0x3F));
        k = 3;
    } else {
        b[0] = static_cast<u8>(0xF0 | (cp >> 18));
        b[1] = static_cast<u8>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<u8>(0x80 | (cp & 0x3F));
        k = 4;
    }
    if (k_scratch - *len < k)
        return false;
    for (u64 j = 0; j < k; j++)
        t_scratch[(*len)++] = static_cast<char>(b[j]);
    return true;
}

// The code point of a one-letter escape ("\n" and the like); 0 when e is not one.
u32 short_escape(u8 e) {
    switch (e) {
    case '"':
    case '\\':
    case '/':
        return e;
    case 'b':
        return 0x08;
    case 'f':
        return 0x0C;
    case 'n':
        return 0x0A;
    case 'r':
        return 0x0D;
    case 't':
        return 0x09;
    default:
        return 0;
    }
}

// A string at r->i (the opening quote). With out, the decoded text becomes out (dynamic).
bool read_string(reader *r, dsc *out) {
    if (!peek(r, '"'))
        return false;
    r->i++;
    u64 len = 0;
    for (;;) {
        // A run of plain bytes is copied as it stands (UTF-8 was checked before parsing).
        u64 start = r->i;
        while (r->i < r->n) {
            u8 c = r->p[r->i];
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            r->i++;
        }
        u64 run = r->i - start;
        if (out && run) {
            if (k_scratch - len < run)
                return false;
            for (u64 j = 0; j < run; j++)
                t_scratch[len + j] = static_cast<char>(r->p[start + j]);
            len += run;
        }
        if (r->i >= r->n)
            return false;
        u8 c = r->p[r->i];
        if (c == '"') {
            r->i++;
            break;
        }
        if (c < 0x20)
            return false;
        // An escape.
        if (r->n - r->i < 2)
            return false;
        r->i++;
        u8 e = r->p[r->i];
        u32 cp = short_escape(e);
        if (cp) {
            r->i++;
        } else if (e == 'u') {
            if (!read_u4(r, &cp))
                return false;
            if (cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF))
                return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // The low half must follow at once as a second escape.
                if (r->n - r->i < 2 || r->p[r->i] != '\\' || r->p[r->i + 1] != 'u')
                    return false;
                r->i++;
                u32 low;
                if (!read_u4(r, &low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
            }
        } else {
            return false;
        }
        if (out && !put_code_point(&len, cp))
            return false;
    }
    if (out) {
        str_free(out);
        if (!cond_ok(str_copy_bytes(out, static_cast<u16>(len), t_scratch)))
            return false;
    }
    return true;
}

bool read_number(reader *r, json_value *out) {
    bool negative = false;
    if (peek(r, '-')) {
        negative = true;
        r->i++;
    }
    if (r->i >= r->n)
        return false;
    u64 magnitude = 0;
    bool fits = true;
    u8 c = r->p[r->i];
    if (c == '0') {
        r->i++; // a leading zero ends the integer part; a digit after it fails later
    } else if (c >= '1' && c <= '9') {
        while (r->i < r->n && r->p[r->i] >= '0' && r->p[r->i] <= '9') {
            u64 d = r->p[r->i] - '0';
            if (magnitude > (UINT64_MAX - d) / 10)
                fits = false;
            else
                magnitude = magnitude * 10 + d;
            r->i++;
        }
    } else {
        return false;
    }
    bool plain = true;
    if (peek(r, '.')) {
        plain = false;
        r->i++;
        u64 start = r->i;
        while (r->i < r->n && r->p[r->i] >= '0' && r->p[r->i] <= '9')
            r->i++;
        if (r->i == start)
            return false;
    }
    if (peek(r, 'e') || peek(r, 'E')) {
        plain = false;
        r->i++;
        if (peek(r, '+') || peek(r, '-'))
            r->i++;
        u64 start = r->i;
        while (r->i < r->n && r->p[r->i] >= '0' && r->p[r->i] <= '9')
            r->i++;
        if (r->i == start)
            return false;
    }
    if (out) {
        constexpr u64 k_i64_max = 9223372036854775807ull;
        out->type = JSON_NUMBER;
        out->number = 0;
        out->is_integer = false;
        if (plain && fits) {
            if (!negative && magnitude <= k_i64_max) {
                out->number = static_cast<i64>(magnitude);
                out->is_integer = true;
            } else if (negative && magnitude <= k_i64_max + 1) {
                out->number = static_cast<i64>(0 - magnitude);
                out->is_integer = true;
            }
        }
    }
    return true;
}

bool read_literal(reader *r, const char *word, u64 n) {
    if (r->n - r->i < n)
        return false;
    for (u64 k = 0; k < n; k++)
        if (r->p[r->i + k] != static_cast<u8>(word[k]))
            return false;
    r->i += n;
    return true;
}

bool skip_value(reader *r, int level);

// An object or array to be validated only. level is the level it would have.
bool skip_container(reader *r, int level) {
    if (level > JSON_DEPTH_MAX)
        return false;
    bool object = r->p[r->i] == '{';
    u8 close = object ? '}' : ']';
    r->i++;
    skip_ws(r);
    if (peek(r, close)) {
        r->i++;
        return true;
    }
    for (;;) {
        if (object) {
            if (!read_string(r, nullptr))
                return false;
            skip_ws(r);
            if (!peek(r, ':'))
                return false;
            r->i++;
            skip_ws(r);
        }
        if (!skip_value(r, level + 1))
            return false;
        skip_ws(r);
        if (peek(r, ',')) {
            r->i++;
            skip_ws(r);
            continue;
        }
        if (peek(r, close)) {
            r->i++;
            return true;
        }
        return false;
    }
}

// A value at r->i. level is the level an object or array here would have. With out, the
// value is delivered (strings decoded, numbers read, containers only typed).
bool read_value(reader *r, int level, json_value *out) {
    if (r->i >= r->n)
        return false;
    u8 c = r->p[r->i];
    switch (c) {
    case '{':
    case '[':
        if (out)
            out->type = c == '{' ? JSON_OBJECT : JSON_ARRAY;
        return skip_container(r, level);
    case '"':
        if (out)
            out->type = JSON_STRING;
        return read_string(r, out ? &out->text : nullptr);
    case 't':
        if (out)
            out->type = JSON_TRUE;
        return read_literal(r, "true", 4);
    case 'f':
        if (out)
            out->type = JSON_FALSE;
        return read_literal(r, "false", 5);
    case 'n':
        if (out)
            out->type = JSON_NULL;
        return read_literal(r, "null", 4);
    default:
        return read_number(r, out);
    }
}

bool skip_value(reader *r, int level) {
    return read_value(r, level, nullptr);
}

// Resets a delivered value, releasing its text.
void value_clear(json_value *v) {
    str_free(&v->text);
    v->type = JSON_NULL;
    v->number = 0;
    v->is_integer = false;
}

// Handler of one member of an object being walked: reads the value at r->i itself.
typedef bool (*member_handler)(void *state, reader *r, int level, const dsc *key);

// Walks an object at r->i, giving each member (its key decoded) to the handler.
bool walk_object(reader *r, int level, member_handler handler, void *state) {
    if (level > JSON_DEPTH_MAX || !peek(r, '{'))
        return false;
    r->i++;
    skip_ws(r);
    if (peek(r, '}')) {
        r->i++;
        return true;
    }
    dsc key;
    dsc_init(&key);
    bool ok = false;
    for (;;) {
        if (!read_string(r, &key))
            break;
        skip_ws(r);
        if (!peek(r, ':'))
            break;
        r->i++;
        skip_ws(r);
        if (!handler(state, r, level + 1, &key))
            break;
        str_free(&key);
        skip_ws(r);
        if (peek(r, ',')) {
            r->i++;
            skip_ws(r);
            continue;
        }
        if (peek(r, '}')) {
            r->i++;
            ok = true;
        }
        break;
    }
    str_free(&key);
    return ok;
}

// The document's frame: BOM, UTF-8, the top-level object, nothing but blanks after it.
bool walk_document(const dsc64 *doc, member_handler handler, void *state) {
    DSC64_CHECK(doc);
    reader r{reinterpret_cast<const u8 *>(doc->pointer), doc->length, 0};
    if (r.n >= 3 && r.p[0] == 0xEF && r.p[1] == 0xBB && r.p[2] == 0xBF)
        r.i = 3;
    dsc64 rest;
    dsc64_sub(&rest, doc, r.i, r.n - r.i);
    if (!text_utf8_valid64(&rest))
        return false;
    skip_ws(&r);
    if (!walk_object(&r, 1, handler, state))
        return false;
    skip_ws(&r);
    return r.i == r.n;
}

struct members_state {
    json_member_fn fn;
    void *context;
};

bool members_handler(void *state, reader *r, int level, const dsc *key) {
    auto *s = static_cast<members_state *>(state);
    json_value v{JSON_NULL, {}, 0, false};
    dsc_init(&v.text);
    bool ok = read_value(r, level, &v) && s->fn(s->context, key, &v);
    value_clear(&v);
    return ok;
}

struct array_state {
    const dsc *key;
    json_element_fn fn;
    void *context;
    u32 index; // of the element being walked
    bool seen; // the key occurred
};

bool element_member_handler(void *state, reader *r, int level, const dsc *key) {
    auto *s = static_cast<array_state *>(state);
    json_value v{JSON_NULL, {}, 0, false};
    dsc_init(&v.text);
    bool ok = read_value(r, level, &v) && s->fn(s->context, s->index, key, &v);
    value_clear(&v);
    return ok;
}

// The array value of the named member: each object element is walked member by member.
bool walk_array(reader *r, int level, array_state *s) {
    if (level > JSON_DEPTH_MAX)
        return false;
    r->i++;
    skip_ws(r);
    if (peek(r, ']')) {
        r->i++;
        return true;
    }
    for (s->index = 0;; s->index++) {
        if (peek(r, '{')) {
            if (!walk_object(r, level + 1, element_member_handler, s))
                return false;
        } else if (!skip_value(r, level + 1)) {
            return false;
        }
        skip_ws(r);
        if (peek(r, ',')) {
            r->i++;
            skip_ws(r);
            continue;
        }
        if (peek(r, ']')) {
            r->i++;
            return true;
        }
        return false;
    }
}

bool array_top_handler(void *state, reader *r, int level, const dsc *key) {
    auto *s = static_cast<array_state *>(state);
    bool same = key->length == s->key->length;
    for (u32 k = 0; same && k < key->length; k++)
        same = key->pointer[k] == s->key->pointer[k];
    if (!same)
        return skip_value(r, level);
    if (s->seen)
        return false;
    s->seen = true;
    if (peek(r, '['))
        return walk_array(r, level, s);
    return skip_value(r, level);
}

} // namespace

bool json_members(const dsc64 *doc, json_member_fn fn, void *context) {
    members_state s{fn, context};
    return walk_document(doc, members_handler, &s);
}

bool json_array_members(const dsc64 *doc, const dsc *key, json_element_fn fn, void *context) {
    DSC_CHECK(key);
    array_state s{key, fn, context, 0, false};
    return walk_document(doc, array_top_handler, &s);
}

u32 json_append_string(dsc *out, const dsc *text, u64 max) {
    u32 st = str_append(out, DSC("\""));
    if (cond_ok(st))
        st = text_js(out, text, max);
    if (cond_ok(st))
        st = str_append(out, DSC("\""));
    return st;
}

u32 json_append_bool(dsc *out, bool value) {
    return str_append(out, value ? DSC("true") : DSC("false"));
}

bool json_buf_string(buf *b, const dsc *text, u64 max) {
    dsc s;
    dsc_init(&s);
    bool ok = cond_ok(json_append_string(&s, text, max)) && buf_add(b, &s);
    if (!ok)
        b->failed = true;
    str_free(&s);
    return ok;
}

bool json_buf_bool(buf *b, bool value) {
    return buf_add(b, value ? DSC("true") : DSC("false"));
}
