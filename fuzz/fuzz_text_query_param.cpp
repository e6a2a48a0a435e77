// Fuzz target of query parameters: text_query_param must agree with a reference that
// splits the query with std::string. Input: a flag byte, the parameter name up to the first
// newline, then the query string.
#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"
#include "pct_reference.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Case-blind as the strings' upper-casing rule has it (Latin-1 letters too).
unsigned char up(unsigned char c) {
    // 0xE9 becomes 0xC9, while 0xF0, 0xFE and 0xFF stay as they are and so match only themselves.
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xEF) || (c >= 0xF1 && c <= 0xFD))
        return static_cast<unsigned char>(c - 32);
    return c;
}

bool same_blind(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (up(static_cast<unsigned char>(a[i])) != up(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Returns 1 when the parameter is found, 0 when it is absent and -1 when the query is refused. The
// value in val counts only with 1: a refusal at a later piece leaves the earlier value there.
int reference(const std::string &qs, const std::string &name, bool form, std::string *val) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t amp = qs.find('&', start);
        pieces.push_back(
            qs.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    bool found = false;
    for (const std::string &p : pieces) {
        // An empty name is possible input, and without this skip the gap in "x=1&&y=2" would match
        // it; "=v" still does.
        if (p.empty())
            continue;
        size_t eq = p.find('=');
        // With no "=" the whole piece is the name and its value is empty. The name is compared
        // undecoded, so "%61=1" does not match "a".
        std::string n = p.substr(0, eq);
        if (!same_blind(n, name))
            continue;
        std::string v;
        const std::string raw = eq == std::string::npos ? std::string() : p.substr(eq + 1);
        // Only matching pieces are decoded, so a bad escape under another name does not refuse the
        // query.
        if (!pct_reference_decode(raw, form, &v))
            return -1;
        // Repeats are compared after decoding: "a=1&A=%31" gives 1, "a=1&a=2" gives -1.
        if (found && v != *val)
            return -1;
        *val = v;
        found = true;
    }
    return found ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    if (size < 1 || size > 8000)
        return 0;
    const bool form = data[0] & 1;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t nl = rest.find('\n');
    std::string name = nl == std::string::npos ? std::string("a") : rest.substr(0, nl);
    std::string qs = nl == std::string::npos ? rest : rest.substr(nl + 1);
    if (name.size() > 65535 || qs.size() > 65535)
        return 0;

    dsc q, n, val;
    dsc_make(&q, qs.data(), qs.size());
    dsc_make(&n, name.data(), name.size());
    dsc_init(&val);
    // A marker value, so that the last check can tell whether a result other than 1 left val
    // alone.
    str_copy(&val, DSC("untouched"));
    std::string want;
    const int expect = reference(qs, name, form, &want);
    const int got = text_query_param(&q, &n, &val, form);
    const std::string value(val.pointer ? val.pointer : "", val.length);
    if (got != expect)
        abort();
    if (got == 1 && value != want)
        abort();
    if (got != 1 && value != "untouched")
        abort();
    str_free(&val);
    return 0;
}
