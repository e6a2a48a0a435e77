// Fuzz target of the address parser: any bytes either parse into a record whose parts
// obey the parser's promises, or are refused with a non-empty reason.
#include <stdlib.h>
#include <string.h>

#include "common/cond.h"
#include "common/str.h"
#include "common/url.h"

namespace {

bool printable(const dsc &d) {
    for (u32 i = 0; i < d.length; i++)
        if (d.pointer[i] < 0x21 || d.pointer[i] > 0x7E)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > DSC_MAX_LENGTH)
        return 0;
    dsc in, why, text;
    dsc_make(&in, data, size);
    dsc_init(&why);
    dsc_init(&text);
    url u;
    url_init(&u);
    if (url_parse(&u, &in, &why)) {
        if (u.port < 1 || u.port > 65535 || u.path.length == 0 || u.path.pointer[0] != '/' ||
            u.host.length == 0 || !printable(u.host) || !printable(u.origin))
            abort();
        for (u32 i = 0; i < u.host.length; i++)
            if (u.host.pointer[i] >= 'A' && u.host.pointer[i] <= 'Z')
                abort();
        // The text of a parsed address parses again to the same parts.
        if (!cond_ok(url_text(&text, &u)))
            abort();
        url again;
        url_init(&again);
        if (!url_parse(&again, &text, nullptr) || str_differs(&again.host, &u.host) ||
            str_differs(&again.path, &u.path) || str_differs(&again.query, &u.query) ||
            str_differs(&again.origin, &u.origin) || again.port != u.port)
            abort();
        url_free(&again);
    } else if (why.length == 0) {
        abort();
    }
    url_free(&u);
    str_free(&why);
    str_free(&text);
    return 0;
}
