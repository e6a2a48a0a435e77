// The proof keys as the core sees them: a set of two RSA keys (current and old) the
// platform keeps, loads and swaps, the signatures of a SHA-256 digest by both, their
// public halves, and the timestamp a proof carries. Where the keys are kept, their files'
// rights and the commands that make, rotate and remove them are the platform's
// (src/linux/proofkeys.cpp). Beside them, the keyed hash the lock ids are made with
// (HMAC-SHA256, src/linux/syshmac.cpp).
//
// Called by proof.cpp (signing, public keys), wopi.cpp (the timestamp), discovery.cpp
// (a reload opens a new set, builds from it, then installs it) and lockid.cpp (the HMAC).
#pragma once

#include "common/dsc.h"
#include "common/types.h"

constexpr int PROOF_KEY_CURRENT = 0;
constexpr int PROOF_KEY_OLD = 1;
constexpr u32 PROOF_SIGNATURE_MAX = 1024; // bytes of one signature
constexpr u32 PROOF_DIGEST_BYTES = 32;    // SHA-256

// An opened pair of keys (current and old) with the digest they sign.
struct proof_key_set;

// Reads ProofKeyCurrent and opens the current and then the old key into a new set.
bool proof_keys_open(const dsc *config_file, proof_key_set **out, dsc *err);
// Makes set the loaded one (swapped in under the lock); the previous set is freed after.
void proof_keys_install(proof_key_set *set);
void proof_keys_free(proof_key_set *set); // null is ignored

// Signs a SHA-256 digest with the loaded set's current and old key (RSA PKCS#1 v1.5):
// the raw signatures become the dynamic strings current and old. False when no set is
// loaded or signing fails.
bool proof_keys_sign_digest(const u8 digest[PROOF_DIGEST_BYTES], dsc *current, dsc *old);
// The SHA-256 digest of bytes.
bool proof_keys_digest(const dsc64 *bytes, u8 digest[PROOF_DIGEST_BYTES]);
// The public half of one key of set (null: the loaded set) as the RSA public blob:
// "RSA1", bit length, exponent length, modulus length, two zero lengths (all u32 little
// endian), then the big-endian exponent and modulus. out is a dynamic string.
bool proof_keys_export(const proof_key_set *set, int which, dsc *out);

// The current UTC time in ticks: 100-nanosecond intervals since 0001-01-01.
u64 proof_keys_timestamp();

// HMAC-SHA256 of data under key into out; false when the library fails.
bool sys_hmac_sha256(const dsc64 *key, const dsc64 *data, u8 out[32]);
