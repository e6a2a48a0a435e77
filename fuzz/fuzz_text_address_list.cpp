// Fuzz target of client address lists: text_address_list must agree with a reference that
// parses each entry with std::string operations (split at "::", then at ":"), and what it
// writes must be the reduced, lower-cased entries with at most four kept.
#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Empty pieces are kept: "a,,b" gives three pieces and an empty string gives one empty piece. The
// callers rely on this to refuse doubled or trailing separators.
std::vector<std::string> split(const std::string &s, char c) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = s.find(c, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

// True for an empty string, so each caller tests for emptiness itself.
bool all_of(const std::string &s, const char *set) {
    return s.find_first_not_of(set) == std::string::npos;
}

bool quad(const std::string &s) {
    std::vector<std::string> parts = split(s, '.');
    if (parts.size() != 4)
        return false;
    for (const std::string &p : parts) {
        if (p.empty() || p.size() > 3 || !all_of(p, "0123456789"))
            return false;
        if (p.size() > 1 && p[0] == '0')
            return false;
        // At most three digits get this far, so stoi cannot throw.
        if (std::stoi(p) > 255)
            return false;
    }
    return true;
}

// Groups of one side of "::" (or of the whole address); -1 when malformed. A dotted quad
// may stand last, in place of two groups, when `last` says this side ends the address.
int groups(const std::string &side, bool last) {
    // Nothing on one side of "::" counts as no groups, which lets "::" and "::1" through.
    if (side.empty())
        return 0;
    std::vector<std::string> g = split(side, ':');
    int count = 0;
    for (size_t i = 0; i < g.size(); i++) {
        if (last && i + 1 == g.size() && g[i].find('.') != std::string::npos) {
            if (!quad(g[i]))
                return -1;
            count += 2;
            continue;
        }
        if (g[i].empty() || g[i].size() > 4 || !all_of(g[i], "0123456789abcdefABCDEF"))
            return -1;
        count++;
    }
    return count;
}

bool ipv6(const std::string &s) {
    // 45 is the longest form: six four-digit groups with their colons (30) and a 15-character
    // quad.
    if (s.size() < 2 || s.size() > 45)
        return false;
    size_t dc = s.find("::");
    if (dc == std::string::npos)
        return groups(s, true) == 8;
    // Searching from dc + 1, not dc + 2, also refuses ":::".
    if (s.find("::", dc + 1) != std::string::npos)
        return false;
    std::string left = s.substr(0, dc), right = s.substr(dc + 2);
    int l = groups(left, false), r = groups(right, true);
    return l >= 0 && r >= 0 && l + r <= 8;
}

bool port(const std::string &s) {
    return !s.empty() && s.size() <= 5 && all_of(s, "0123456789");
}

// Reduces one entry to its address: a port is checked, then dropped, so "[::1]:443" gives "::1".
// addr is set only on success.
bool entry(const std::string &e, std::string *addr) {
    if (!e.empty() && e[0] == '[') {
        size_t close = e.find(']');
        if (close == std::string::npos)
            return false;
        std::string inner = e.substr(1, close - 1), after = e.substr(close + 1);
        if (!ipv6(inner))
            return false;
        if (!after.empty() && (after[0] != ':' || !port(after.substr(1))))
            return false;
        *addr = inner;
        return true;
    }
    // The whole entry is tried before any port is split off, so "::1:80" is an address ending in
    // group 80. An IPv6 address takes a port only in brackets.
    if (quad(e) || ipv6(e)) {
        *addr = e;
        return true;
    }
    size_t colon = e.rfind(':');
    if (colon != std::string::npos && quad(e.substr(0, colon)) && port(e.substr(colon + 1))) {
        *addr = e.substr(0, colon);
        return true;
    }
    return false;
}

// One malformed entry refuses the whole header, and out is then left untouched.
bool reference(const std::string &header, std::string *out) {
    if (header.empty() || header.size() > 512)
        return false;
    std::vector<std::string> kept;
    for (std::string e : split(header, ',')) {
        size_t a = e.find_first_not_of(" \t");
        e = a == std::string::npos ? std::string() : e.substr(a, e.find_last_not_of(" \t") - a + 1);
        std::string addr;
        if (!entry(e, &addr))
            return false;
        std::transform(addr.begin(), addr.end(), addr.begin(),
                       [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
        kept.push_back(addr);
    }
    out->clear();
    // The last four entries are the ones kept: with six, first is 2 and the text is "..., "
    // followed by entries 2 to 5.
    size_t first = kept.size() > 4 ? kept.size() - 4 : 0;
    if (first)
        *out = "..., ";
    for (size_t i = first; i < kept.size(); i++) {
        if (i > first)
            *out += ", ";
        *out += kept[i];
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    // Above the reference's 512-byte limit, so that refusal for length is exercised too.
    if (size > 600)
        return 0;
    const std::string header(reinterpret_cast<const char *>(data), size);
    dsc h, out;
    dsc_make(&h, header.data(), header.size());
    dsc_init(&out);
    std::string want;
    const bool expect = reference(header, &want);
    const bool got = text_address_list(&out, &h);
    if (got != expect)
        abort();
    // The text is compared only when the header is accepted.
    if (got && std::string(out.pointer ? out.pointer : "", out.length) != want)
        abort();
    str_free(&out);
    return 0;
}
