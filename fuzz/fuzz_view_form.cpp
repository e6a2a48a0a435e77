// Fuzz target of the view form's own checks, the ones made before any host is asked: the
// "Content-Type" value, what the path of a WOPISrc names (view_wopi_target, on the raw
// bytes and on the path url_parse gives) and "access_token_ttl" of the body. Each is
// checked against a reference written here from the rules, not from the code.
//
// The input is three parts split at the first two line feeds: the Content-Type value, the
// WOPISrc (an address or a bare path), and the form body.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/str.h"
#include "common/text.h"
#include "common/url.h"
#include "common/view.h"

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

bool ref_content_type(const std::string &v) {
    static const std::string form = "application/x-www-form-urlencoded";
    if (v.size() < form.size() || lower(v.substr(0, form.size())) != form)
        return false;
    return v.size() == form.size() || v[form.size()] == ';' || v[form.size()] == ' ';
}

// "%2e" (either case of the e) read as a dot; a segment of one or two dots.
bool ref_dot_segment(const std::string &seg) {
    std::string s;
    for (size_t i = 0; i < seg.size(); i++) {
        if (seg.compare(i, 3, "%2e") == 0 || seg.compare(i, 3, "%2E") == 0) {
            s += '.';
            i += 2;
        } else {
            s += seg[i];
        }
    }
    return s == "." || s == "..";
}

bool ref_encoded_separator(const std::string &seg) {
    std::string l = lower(seg);
    return l.find("%2f") != std::string::npos || l.find("%5c") != std::string::npos;
}

u32 ref_target(const std::string &path, bool folders) {
    std::vector<std::string> segs;
    std::string rest = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    size_t at = 0;
    for (;;) {
        size_t slash = rest.find('/', at);
        segs.push_back(
            rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    if (segs.size() > 256)
        return VIEW_TARGET_NONE;
    for (const std::string &s : segs)
        if (ref_dot_segment(s) || ref_encoded_separator(s))
            return VIEW_TARGET_NONE;
    for (size_t i = 0; i + 2 < segs.size(); i++) {
        if (lower(segs[i]).compare(0, 4, "wopi") != 0 || segs[i + 2].empty())
            continue;
        if (lower(segs[i + 1]) == "files")
            return VIEW_TARGET_FILE;
        if (folders && lower(segs[i + 1]) == "folders")
            return VIEW_TARGET_FOLDER;
    }
    return VIEW_TARGET_NONE;
}

void check_target(const dsc *path) {
    std::string p(path->pointer ? path->pointer : "", path->length);
    for (bool folders : {false, true}) {
        u32 got = view_wopi_target(path, folders);
        if (got != ref_target(p, folders))
            abort();
        if (!folders && got == VIEW_TARGET_FOLDER)
            abort();
    }
}

// The decimal value of 1..20 digits that fits in 64 bits.
bool ref_number(const std::string &t, u64 *v) {
    if (t.empty() || t.size() > 20)
        return false;
    unsigned __int128 x = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
        x = x * 10 + unsigned(c - '0');
    }
    if (x > ~u64(0))
        return false;
    *v = u64(x);
    return true;
}

void check_ttl(const dsc *body) {
    dsc text, shown;
    dsc_init(&text);
    dsc_init(&shown);
    u64 ttl = 7;
    bool ok = view_form_ttl(body, &text, &ttl);
    // The parameter as the query reader gives it (its own target checks that reader).
    int found = text_query_param(body, DSC("access_token_ttl"), &shown, true);
    std::string t(shown.pointer ? shown.pointer : "", shown.length);
    u64 want = 0;
    bool want_ok = found == 0 || (found == 1 && ref_number(t, &want));
    if (ok != want_ok || (ok && ttl != want))
        abort();
    str_free(&text);
    str_free(&shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 3 * 65535)
        return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t a = in.find('\n');
    size_t b = a == std::string::npos ? std::string::npos : in.find('\n', a + 1);
    std::string type = in.substr(0, a);
    std::string src =
        a == std::string::npos
            ? ""
            : in.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    std::string body = b == std::string::npos ? "" : in.substr(b + 1);
    if (type.size() > 65535 || src.size() > 65535 || body.size() > 65535)
        return 0;

    dsc d;
    dsc_make(&d, type.data(), type.size());
    if (view_form_content_type(&d) != ref_content_type(type))
        abort();

    dsc_make(&d, src.data(), src.size());
    check_target(&d);
    url u;
    url_init(&u);
    if (url_parse(&u, &d, nullptr))
        check_target(&u.path);
    url_free(&u);

    dsc_make(&d, body.data(), body.size());
    check_ttl(&d);
    return 0;
}
