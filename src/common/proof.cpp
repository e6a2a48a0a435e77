// The signed bytes, the proofs and the public-key forms (see proof.h).
//
// The signed bytes hold the access token, so the buffer that carries them is wiped before
// it is freed. The digest is taken once and signed by both keys.
#include "common/proof.h"

#include "common/cond.h"
#include "common/str.h"
#include "common/text.h"
#include "common/sys_keys.h"

namespace {

// Serves twice, as the length field written before the timestamp and as the number of timestamp
// bytes that follow it.
constexpr u32 k_timestamp_length = 8;
constexpr u32 k_blob_magic = 0x31415352; // "RSA1" read little endian
constexpr u8 k_public_key_blob = 0x06;
constexpr u8 k_blob_version = 0x02;
constexpr u32 k_calg_rsa_keyx = 0x0000A400;

// Shifting puts the most significant byte first whatever the machine's own order, so a length of
// 300 (0x0000012C) goes out as 00 00 01 2C.
bool add_u32be(buf *b, u32 v) {
    u8 p[4] = {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
               static_cast<u8>(v)};
    return buf_add_bytes(b, p, 4);
}

// Each byte is widened to u32 before its shift: a plain u8 would be promoted to signed int, and a
// top byte of 0x80 or more would not fit there.
u32 get_u32le(const u8 *p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void put_u32le(u8 *p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

// out becomes the standard Base64 of bytes.
bool base64_of(dsc *out, const dsc *bytes) {
    str_free(out);
    return cond_ok(text_base64(out, bytes, false));
}

// Goes over the whole capacity and not just the used length. The volatile writes keep the compiler
// from dropping them as dead stores before the free that follows.
void wipe_buf(buf *b) {
    if (b->content.pointer && b->capacity)
        for (u64 i = 0; i < b->capacity; i++)
            reinterpret_cast<volatile char *>(b->content.pointer)[i] = 0;
}

} // namespace

bool proof_signed_bytes(const dsc *token, const dsc *url, u64 timestamp, buf *out) {
    DSC_CHECK(token);
    DSC_CHECK(url);
    // Checked before the first append, so a refused address leaves out as it was.
    for (u32 i = 0; i < url->length; i++)
        if (static_cast<u8>(url->pointer[i]) >= 0x80)
            return false;
    add_u32be(out, token->length);
    buf_add(out, token);
    add_u32be(out, url->length);
    // The address in ASCII upper case, in pieces through a small stack block.
    char block[256];
    u32 used = 0;
    for (u32 i = 0; i < url->length; i++) {
        char c = url->pointer[i];
        block[used++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        // The block is flushed when it is full: an address of 300 bytes goes out as 256 here and
        // 44 after the loop. With a length that is a multiple of 256 the last piece is empty.
        if (used == sizeof block) {
            buf_add_bytes(out, block, used);
            used = 0;
        }
    }
    buf_add_bytes(out, block, used);
    add_u32be(out, k_timestamp_length);
    u8 ts[k_timestamp_length];
    // The first byte comes from a shift by 56 and the last from a shift by 0, which gives
    // big-endian order.
    for (u32 i = 0; i < k_timestamp_length; i++)
        ts[i] = static_cast<u8>(timestamp >> (8 * (k_timestamp_length - 1 - i)));
    buf_add_bytes(out, ts, k_timestamp_length);
    // The appends above are not checked one by one; the buffer's failed flag answers for them
    // together.
    return !out->failed;
}

bool proof_sign(const dsc *token, const dsc *url, u64 timestamp, dsc *proof, dsc *old) {
    buf b;
    buf_init(&b, 0, 0);
    u8 digest[PROOF_DIGEST_BYTES];
    bool ok =
        proof_signed_bytes(token, url, timestamp, &b) && proof_keys_digest(&b.content, digest);
    // Runs on failure as well, since a buffer that was only partly built may already hold the
    // token.
    wipe_buf(&b);
    buf_free(&b);
    dsc raw_current, raw_old;
    dsc_init(&raw_current);
    dsc_init(&raw_old);
    // The && chain stops at the first failure, so proof may already be filled when the result is
    // false. Callers must go by the result and not by the strings.
    ok = ok && proof_keys_sign_digest(digest, &raw_current, &raw_old) &&
         raw_current.length <= PROOF_BLOB_MAX && raw_old.length <= PROOF_BLOB_MAX &&
         base64_of(proof, &raw_current) && base64_of(old, &raw_old);
    str_free(&raw_current);
    str_free(&raw_old);
    return ok;
}

bool proof_value_blob(const dsc *modulus, const dsc *exponent, dsc *out) {
    DSC_CHECK(modulus);
    DSC_CHECK(exponent);
    const u8 *m = reinterpret_cast<const u8 *>(modulus->pointer);
    const u8 *e = reinterpret_cast<const u8 *>(exponent->pointer);
    u32 m_len = modulus->length, e_len = exponent->length;
    while (m_len && *m == 0) {
        m++;
        m_len--;
    }
    while (e_len && *e == 0) {
        e++;
        e_len--;
    }
    if (m_len < 1 || m_len > PROOF_VALUE_MODULUS_MAX || e_len > PROOF_VALUE_EXPONENT_MAX)
        return false;
    u8 blob[PROOF_VALUE_HEADER + PROOF_VALUE_MODULUS_MAX];
    blob[0] = k_public_key_blob;
    blob[1] = k_blob_version;
    blob[2] = 0;
    blob[3] = 0;
    put_u32le(blob + 4, k_calg_rsa_keyx);
    put_u32le(blob + 8, k_blob_magic);
    // The bit length counts whole bytes after the leading zeros are gone: 257 bytes that start
    // with one zero become 256, so 2048.
    put_u32le(blob + 12, 8 * m_len);
    u32 exp = 0;
    // Folds the big-endian bytes into one number: 01 00 01 gives 65537. The limit of 4 bytes
    // checked above keeps it within u32.
    for (u32 i = 0; i < e_len; i++)
        exp = exp << 8 | e[i];
    put_u32le(blob + 16, exp);
    for (u32 i = 0; i < m_len; i++)
        blob[PROOF_VALUE_HEADER + i] = m[m_len - 1 - i];
    str_free(out);
    // The length is at most 20 + 512 = 532, so the cast to u16 loses nothing.
    return cond_ok(str_copy_bytes(out, static_cast<u16>(PROOF_VALUE_HEADER + m_len), blob));
}

bool proof_public_forms(const dsc *blob, dsc *value, dsc *modulus, dsc *exponent) {
    DSC_CHECK(blob);
    const u8 *p = reinterpret_cast<const u8 *>(blob->pointer);
    if (blob->length < PROOF_BLOB_HEADER || blob->length > PROOF_BLOB_MAX ||
        get_u32le(p) != k_blob_magic)
        return false;
    // Held as u64 so that the sum below cannot wrap: two lengths near 4 GB would otherwise add up
    // to a small number and pass the check.
    u64 e_len = get_u32le(p + 8), m_len = get_u32le(p + 12);
    if (PROOF_BLOB_HEADER + e_len + m_len > blob->length)
        return false;
    dsc e, m, raw;
    dsc_sub(&e, blob, PROOF_BLOB_HEADER, e_len);
    dsc_sub(&m, blob, PROOF_BLOB_HEADER + e_len, m_len);
    dsc_init(&raw);
    // Only the value form drops leading zeros; modulus and exponent are encoded as they stand in
    // the blob.
    bool ok = proof_value_blob(&m, &e, &raw) && base64_of(value, &raw) && base64_of(modulus, &m) &&
              base64_of(exponent, &e);
    str_free(&raw);
    return ok;
}

bool proof_public_key_of(const proof_key_set *set, bool old, dsc *value, dsc *modulus,
                         dsc *exponent) {
    dsc blob;
    dsc_init(&blob);
    bool ok = proof_keys_export(set, old ? PROOF_KEY_OLD : PROOF_KEY_CURRENT, &blob) &&
              proof_public_forms(&blob, value, modulus, exponent);
    str_free(&blob);
    return ok;
}

// The null set stands for the loaded one and is passed on as it is to proof_keys_export.
bool proof_public_key(bool old, dsc *value, dsc *modulus, dsc *exponent) {
    return proof_public_key_of(nullptr, old, value, modulus, exponent);
}
