// Fuzz target for the HTTP request parser (common/httpreq.h): the end of a head, the head
// itself, the split of its target, and a chunked body decoded from what follows, fed in two
// pieces so the decoder's state crosses a read boundary as it does on a socket.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "common/app.h"
#include "common/httpreq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20))
        return 0;
    const char *p = (const char *)data;
    u32 n = (u32)size;
    u32 end = httpreq_head_end(p, n);
    assert(end <= n);
    if (end == 0)
        return 0;
    httpreq_head h;
    if (!httpreq_parse_head(p, end, &h))
        return 0;
    assert(h.target.at + h.target.n <= end);
    assert(h.method >= APP_METHOD_GET && h.method <= APP_METHOD_OTHER);
    assert(!(h.chunked && h.has_length));
    if (h.has_host)
        assert(h.host.at + h.host.n <= end);
    httpreq_span path, query;
    httpreq_split_target(p + h.target.at, h.target.n, &path, &query);
    assert(path.at + path.n <= h.target.n && query.at + query.n <= h.target.n);
    if (!h.chunked)
        return 0;
    static char body[APP_BODY_MAX];
    httpreq_chunks c{};
    u32 kept = 0, at = end;
    u64 dropped = 0;
    bool done = false, bad = false;
    u32 half = at + (n - at) / 2;
    for (u32 stop : {half, n}) {
        if (done || bad)
            break;
        u32 used = httpreq_chunk_feed(&c, p + at, stop - at, body, sizeof body, &kept, &dropped,
                                      &done, &bad);
        assert(used <= stop - at);
        assert(kept <= sizeof body);
        at += used;
        if (!done && !bad)
            assert(at == stop);
    }
    return 0;
}
