// The plain percent-decoder that the fuzz targets of text_pct_decode and text_query_param
// check the runtime against: written the obvious way with std::string, one per program
// (header only; every fuzz target is its own executable).
#pragma once

#include <string>

namespace {

inline int pct_reference_hexdigit(char c) {
    if ('0' <= c && c <= '9')
        return c - '0';
    if ('a' <= c && c <= 'f')
        return c - 'a' + 10;
    if ('A' <= c && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// False for a "%" without two hex digits after it or an escape of 0. With form, "+" is a
// space.
inline bool pct_reference_decode(const std::string &in, bool form, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '%') {
            if (in.size() - i < 3)
                return false;
            int a = pct_reference_hexdigit(in[i + 1]), b = pct_reference_hexdigit(in[i + 2]);
            if (a < 0 || b < 0 || a * 16 + b == 0)
                return false;
            out->push_back(static_cast<char>(a * 16 + b));
            i += 2;
        } else {
            out->push_back(form && in[i] == '+' ? ' ' : in[i]);
        }
    }
    return true;
}

} // namespace
