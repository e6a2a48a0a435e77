// HMAC-SHA256 for the core (common/sys_keys.h), from libcrypto: the keyed hash that turns
// the lock key and a document's address into its WOPI lock id (common/lockid.cpp).
//
// One call, EVP_Q_mac, fetches the HMAC and the digest each time. Lock ids are made once
// per opened document, so the fetch costs nothing that matters, and no state is kept
// between calls: nothing to lock, and nothing outside the call holds the key.
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/sys_keys.h"

bool sys_hmac_sha256(const dsc64 *key, const dsc64 *data, u8 out[32]) {
    DSC64_CHECK(key);
    DSC64_CHECK(data);
    static const u8 k_empty = 0;
    const void *k = key->length ? static_cast<const void *>(key->pointer) : &k_empty;
    const u8 *d = data->length ? reinterpret_cast<const u8 *>(data->pointer) : &k_empty;
    size_t n = 0;
    bool ok = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key->length, d,
                        data->length, out, 32, &n) != nullptr &&
              n == 32;
    if (!ok)
        ERR_clear_error();
    return ok;
}
