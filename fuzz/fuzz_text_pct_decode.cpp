// Fuzz target of percent-decoding: text_pct_decode must agree with a plain reference
// decoder on every input (status and bytes, with and without the form flag), leave its
// destination alone on a refusal, and undo text_pct_encode.
#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"
#include "pct_reference.h"

#include <cstdlib>
#include <string>

namespace {

void check(const std::string &in, bool form) {
    dsc src;
    dsc_make(&src, in.data(), in.size());
    dsc out;
    dsc_init(&out);
    str_copy(&out, DSC("sentinel"));
    std::string want;
    const bool ok = pct_reference_decode(in, form, &want);
    const u32 st = text_pct_decode(&out, &src, form);
    const std::string got(out.pointer ? out.pointer : "", out.length);
    if (ok != (st == SS_NORMAL))
        abort();
    if (!ok && (st != SS_BADPARAM || got != "sentinel"))
        abort();
    if (ok && got != want)
        abort();
    str_free(&out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    if (size > 20000)
        return 0;
    const std::string in(reinterpret_cast<const char *>(data), size);
    check(in, false);
    check(in, true);
    // Encoding then decoding gives the bytes back, unless they hold a 0 (never decoded).
    if (in.find('\0') == std::string::npos) {
        dsc src, enc, dec;
        dsc_make(&src, in.data(), in.size());
        dsc_init(&enc);
        dsc_init(&dec);
        if (text_pct_encode(&enc, &src) == SS_NORMAL) {
            if (text_pct_decode(&dec, &enc, false) != SS_NORMAL)
                abort();
            if (std::string(dec.pointer ? dec.pointer : "", dec.length) != in)
                abort();
        } else if (in.size() * 3 <= 65535) {
            abort();
        }
        str_free(&enc);
        str_free(&dec);
    }
    return 0;
}
