// The strict address parser (see url.h). One pass over the text, in the order of the
// checks, so the first offence decides the reason: the byte scan, the scheme, the
// authority (user information, host, port), then path, query and fragment. The host is
// classified as an IPv6 literal, a canonical dotted quad or a host name; anything that
// looks numeric but is not a canonical quad is refused, because resolvers read forms
// like 127.1 or 0x7f.1 as addresses and the address checks would then be bypassed.
#include "common/url.h"

#include "common/cond.h"
#include "common/str.h"

namespace {

constexpr dsc k_why_chars = dsc_lit("URL contains space, control or non-ASCII characters");
constexpr dsc k_why_backslash = dsc_lit("URL contains a backslash");
constexpr dsc k_why_scheme = dsc_lit("URL scheme is not http or https");
constexpr dsc k_why_userinfo = dsc_lit("URL contains user information");
constexpr dsc k_why_nohost = dsc_lit("URL has no host");
constexpr dsc k_why_v6_open = dsc_lit("unterminated IPv6 literal");
constexpr dsc k_why_v6_junk = dsc_lit("junk after IPv6 literal");
constexpr dsc k_why_memory = dsc_lit("out of memory");
constexpr dsc k_why_v6 = dsc_lit("invalid IPv6 literal");
constexpr dsc k_why_numeric = dsc_lit("numeric host is not a canonical dotted quad");
constexpr dsc k_why_name = dsc_lit("invalid host name");
constexpr dsc k_why_port = dsc_lit("invalid port");
constexpr dsc k_why_fragment = dsc_lit("URL has a fragment");

// The shortest literal is "::"; the longest is six groups of four hex digits followed by a dotted
// quad, 6 * 5 + 15 = 45 characters.
constexpr u32 k_v6_min = 2, k_v6_max = 45;
// The DNS limits for a whole name and for one label between dots.
constexpr u32 k_name_max = 253, k_label_max = 63;
// The largest u64 has 20 digits, so longer digit strings are refused before any conversion.
constexpr u32 k_port_digits_max = 20;
constexpr u64 k_port_max = 65535;

// Returns false so that a check can end with "return fail(...)". The status of the copy is
// dropped: the parse has failed whether or not the reason could be stored.
bool fail(dsc *why, const dsc *reason) {
    if (why)
        str_copy(why, reason);
    return false;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Case-blind prefix test of an ASCII literal.
bool starts_blind(const char *p, u32 n, const char *lit, u32 lit_n) {
    // Keeps the reads of p inside its n bytes. The literal itself must be lower case, because the
    // loop folds p alone.
    if (n < lit_n)
        return false;
    for (u32 i = 0; i < lit_n; i++)
        if (lower(p[i]) != lit[i])
            return false;
    return true;
}

// Tests length, alphabet and colon count. It expects text already in lower case, since "A" to "F"
// would be refused; a zone suffix fails on its "%".
bool ipv6_ok(const char *h, u32 n) {
    if (n < k_v6_min || n > k_v6_max)
        return false;
    u32 colons = 0;
    for (u32 i = 0; i < n; i++) {
        char c = h[i];
        if (c == ':')
            colons++;
        else if (!(c == '.' || is_digit(c) || (c >= 'a' && c <= 'f')))
            return false;
    }
    return colons >= 2;
}

// 0: host name (still to be checked), 4: canonical dotted quad, -1: refused as numeric.
int numeric_kind(const char *h, u32 n) {
    bool digits_dots = n > 0;
    for (u32 i = 0; i < n && digits_dots; i++)
        digits_dots = is_digit(h[i]) || h[i] == '.';
    if (digits_dots) {
        u32 parts = 0, i = 0;
        // Running up to i == n gives a trailing dot its own empty part, so "1.2.3.4." is refused
        // through len == 0.
        while (i <= n) {
            u32 start = i;
            u32 value = 0;
            while (i < n && h[i] != '.') {
                // Stops adding after four digits so that a long run cannot overflow value; such a
                // part is refused by its length anyway.
                if (i - start < 4)
                    value = value * 10 + static_cast<u32>(h[i] - '0');
                i++;
            }
            u32 len = i - start;
            // A leading zero is refused because some resolvers read it as octal: "010" could mean
            // 8 or 10. A single "0" is fine.
            if (len == 0 || len > 3 || value > 255 || (len > 1 && h[start] == '0'))
                return -1;
            parts++;
            i++; // past the dot, or past the end
        }
        // "127.1" gets here with two parts and is refused; "2130706433" already failed above on
        // its length.
        return parts == 4 ? URL_HOST_IPV4 : -1;
    }
    // The last label (the whole host when it has no dot) starting with a digit.
    u32 last = n;
    // For "0x7f.1" this stops at the "1" and for "0x7f000001" at the leading "0", so both are
    // refused. "1a.example" passes, as its last label starts with a letter.
    while (last > 0 && h[last - 1] != '.')
        last--;
    if (last < n && is_digit(h[last]))
        return -1;
    return URL_HOST_NAME;
}

bool host_name_ok(const char *h, u32 n) {
    if (n < 1 || n > k_name_max)
        return false;
    u32 label = 0;
    for (u32 i = 0; i < n; i++) {
        char c = h[i];
        if (c == '.') {
            // A leading dot or two dots in a row.
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_'))
            return false;
        if (++label > k_label_max)
            return false;
    }
    // Zero here means the name ended in a dot, as "example.com." does.
    return label > 0;
}

} // namespace

void url_init(url *u) {
    u->https = false;
    dsc_init(&u->host);
    u->host_kind = URL_HOST_NAME;
    u->port = 0;
    u->port_given = false;
    dsc_init(&u->path);
    dsc_init(&u->query);
    dsc_init(&u->origin);
}

// Needs a record that went through url_init, because it frees whatever the four strings hold.
void url_free(url *u) {
    str_free(&u->host);
    str_free(&u->path);
    str_free(&u->query);
    str_free(&u->origin);
    url_init(u);
}

bool url_parse(url *u, const dsc *s, dsc *why) {
    DSC_CHECK(s);
    if (why)
        DSC_CHECK(why);
    // Drops an earlier result first, so s must not be one of u's own strings.
    url_free(u);

    const char *p = s->pointer;
    const u32 n = s->length;

    // 1. Bytes: printable ASCII only, and no backslash (browsers read it as "/").
    for (u32 i = 0; i < n; i++) {
        u8 c = static_cast<u8>(p[i]);
        if (c < 0x21 || c > 0x7E)
            return fail(why, &k_why_chars);
        if (c == '\\')
            return fail(why, &k_why_backslash);
    }

    // 2. Scheme.
    u32 at;
    if (starts_blind(p, n, "https://", 8)) {
        u->https = true;
        at = 8;
    } else if (starts_blind(p, n, "http://", 7)) {
        u->https = false;
        at = 7;
    } else {
        return fail(why, &k_why_scheme);
    }

    // 3. Authority.
    const u32 auth = at;
    u32 auth_end = auth;
    while (auth_end < n && p[auth_end] != '/' && p[auth_end] != '?' && p[auth_end] != '#')
        auth_end++;
    for (u32 i = auth; i < auth_end; i++)
        if (p[i] == '@')
            return fail(why, &k_why_userinfo);
    if (auth_end == auth)
        return fail(why, &k_why_nohost);

    // 4. Host.
    u32 host_at, host_n, rest;
    if (p[auth] == '[') {
        u32 close = auth + 1;
        while (close < auth_end && p[close] != ']')
            close++;
        if (close >= auth_end)
            return fail(why, &k_why_v6_open);
        if (close + 1 < auth_end && p[close + 1] != ':')
            return fail(why, &k_why_v6_junk);
        // For "[::1]:8080" the host is "::1" and rest stands on the colon. "[]" gives length 0,
        // which ipv6_ok refuses.
        host_at = auth + 1;
        host_n = close - host_at;
        rest = close + 1;
        u->host_kind = URL_HOST_IPV6;
    } else {
        // The first colon ends the host, so "a:80:90" leaves "80:90" as port text and fails there.
        u32 colon = auth;
        while (colon < auth_end && p[colon] != ':')
            colon++;
        host_at = auth;
        host_n = colon - auth;
        rest = colon;
    }

    // 5. Lower case.
    if (!cond_ok(str_copy_bytes(&u->host, static_cast<u16>(host_n), p + host_at)))
        return fail(why, &k_why_memory);
    // Folds u's own copy; the checks below accept lower case letters alone.
    char *h = u->host.pointer;
    for (u32 i = 0; i < host_n; i++)
        h[i] = lower(h[i]);

    // 6. Host forms.
    if (u->host_kind == URL_HOST_IPV6) {
        if (!ipv6_ok(h, host_n))
            return fail(why, &k_why_v6);
    } else {
        // Must come before host_name_ok, whose alphabet would let "127.1" through as a name.
        int kind = numeric_kind(h, host_n);
        if (kind < 0)
            return fail(why, &k_why_numeric);
        if (kind == URL_HOST_NAME && !host_name_ok(h, host_n))
            return fail(why, &k_why_name);
        u->host_kind = kind;
    }

    // 7. Port.
    if (rest < auth_end) { // p[rest] is ':'
        dsc digits;
        dsc_make(&digits, p + rest + 1, auth_end - rest - 1);
        u64 value = 0;
        // A colon with nothing after it is refused, not taken as the default port.
        bool all_digits = digits.length >= 1 && digits.length <= k_port_digits_max;
        for (u32 i = 0; all_digits && i < digits.length; i++)
            all_digits = is_digit(digits.pointer[i]);
        if (!all_digits || !dsc_to_number(&digits, &value) || value < 1 || value > k_port_max)
            return fail(why, &k_why_port);
        // The narrowing is exact, as value has just been limited to 1..65535.
        u->port = static_cast<int>(value);
        u->port_given = true;
    } else {
        u->port = u->https ? 443 : 80;
    }

    // 8. Path.
    u32 i = auth_end;
    if (i < n && p[i] == '/') {
        u32 start = i;
        while (i < n && p[i] != '?' && p[i] != '#')
            i++;
        if (!cond_ok(str_copy_bytes(&u->path, static_cast<u16>(i - start), p + start)))
            return fail(why, &k_why_memory);
    } else if (!cond_ok(str_copy(&u->path, DSC("/")))) {
        return fail(why, &k_why_memory);
    }

    // 9. Query.
    if (i < n && p[i] == '?') {
        u32 start = ++i;
        // A further "?" belongs to the query. Whatever remains after this loop starts with "#", so
        // even an empty fragment is refused.
        while (i < n && p[i] != '#')
            i++;
        if (!cond_ok(str_copy_bytes(&u->query, static_cast<u16>(i - start), p + start)))
            return fail(why, &k_why_memory);
    }

    // 10. Fragment.
    if (i < n)
        return fail(why, &k_why_fragment);

    // 11. Origin.
    u32 st = str_copy(&u->origin, u->https ? DSC("https://") : DSC("http://"));
    if (cond_ok(st))
        st = u->host_kind == URL_HOST_IPV6
                 ? str_concat(&u->origin, &u->origin, DSC("["), &u->host, DSC("]"), nullptr)
                 : str_append(&u->origin, &u->host);
    if (cond_ok(st) && u->port_given && u->port != (u->https ? 443 : 80)) {
        st = str_append(&u->origin, DSC(":"));
        if (cond_ok(st))
            st = dsc_append_number(&u->origin, static_cast<u64>(u->port));
    }
    if (!cond_ok(st))
        return fail(why, &k_why_memory);
    return true;
}

u32 url_text(dsc *out, const url *u) {
    DSC_CHECK(out);
    if (u->query.length == 0)
        return str_concat(out, &u->origin, &u->path, nullptr);
    return str_concat(out, &u->origin, &u->path, DSC("?"), &u->query, nullptr);
}
