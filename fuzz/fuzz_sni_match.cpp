// Fuzz target of the TLS server-name match (listener_sni_match), the choice of the bound
// certificate by the name a client sends. The input is a binding's host (up to the first
// zero byte, at most 255 bytes as bindings.conf holds it) and then the client's name, any
// bytes. The match must agree with a reference that folds letters through its own table,
// be symmetric where both sides are C strings, and always take a host as its own name.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>

#include "linux/tls.h"

namespace {

constexpr size_t HOST_MAX = 255;

// Byte to its lower-case form, built from the two alphabets (every other byte stays).
struct fold_table {
    unsigned char to[256];
    fold_table() {
        for (int i = 0; i < 256; i++)
            to[i] = static_cast<unsigned char>(i);
        const char *upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", *lower = "abcdefghijklmnopqrstuvwxyz";
        for (int i = 0; upper[i]; i++)
            to[static_cast<unsigned char>(upper[i])] = static_cast<unsigned char>(lower[i]);
    }
};

bool reference(const std::string &name, const std::string &host) {
    static const fold_table fold;
    if (name.size() != host.size())
        return false;
    for (size_t i = 0; i < name.size(); i++)
        if (fold.to[static_cast<unsigned char>(name[i])] !=
            fold.to[static_cast<unsigned char>(host[i])])
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    const char *p = reinterpret_cast<const char *>(data);
    const char *zero = static_cast<const char *>(std::memchr(p, 0, size));
    if (!zero || static_cast<size_t>(zero - p) > HOST_MAX)
        return 0;
    std::string host(p, static_cast<size_t>(zero - p));
    std::string name(zero + 1, size - host.size() - 1);
    bool got = listener_sni_match(name.data(), static_cast<u32>(name.size()), host.c_str());
    assert(got == reference(name, host));
    assert(listener_sni_match(host.data(), static_cast<u32>(host.size()), host.c_str()));
    if (name.find('\0') == std::string::npos)
        assert(got == listener_sni_match(host.data(), static_cast<u32>(host.size()), name.c_str()));
    return 0;
}
