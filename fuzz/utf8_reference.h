// A plain UTF-8 check for the fuzz targets that look at what a parser gives back: decodes
// code points one by one (shortest form, no surrogates, nothing above U+10FFFF) without
// the runtime's own check, so a target that uses it never tests text.cpp against itself.
// Header only; every fuzz target is its own executable.
#pragma once

#include <cstddef>

namespace {

inline bool utf8_reference_valid(const char *p, size_t n) {
    static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < n;) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        size_t len = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
        if (len == 0 || len > n - i)
            return false;
        unsigned v = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; k < len; k++) {
            unsigned char d = static_cast<unsigned char>(p[i + k]);
            if (d < 0x80 || d > 0xBF)
                return false;
            v = v << 6 | (d & 0x3Fu);
        }
        if (v < least[len] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

} // namespace
