// Request signing for WOPI hosts: the exact bytes a proof is made over, the two proofs of
// one request, and the three public-key forms the discovery document publishes.
//
// A host checks "X-WOPI-Proof" (current key) and "X-WOPI-ProofOld" (previous key) against
// the keys it read from discovery, so the byte layout here is fixed by what hosts verify:
// the token's length and bytes, the upper-cased request address's length and bytes, the
// length 8 and the timestamp, every length and number big-endian. The keys themselves,
// their files and their lock are the platform's (behind sys_keys.h); this file only builds
// bytes and texts. Called by the WOPI operations (proof_sign) and the discovery document
// (proof_public_key, proof_public_key_of).
#pragma once

#include "common/buf.h"
#include "common/dsc.h"
#include "common/types.h"

struct proof_key_set; // common/sys_keys.h

constexpr u32 PROOF_BLOB_HEADER = 24;        // the RSA public blob's fixed fields
constexpr u32 PROOF_BLOB_MAX = 1024;         // longest public blob accepted
constexpr u32 PROOF_VALUE_HEADER = 20;       // the value blob's bytes before the modulus
constexpr u32 PROOF_VALUE_MODULUS_MAX = 512; // modulus bytes the value blob holds
constexpr u32 PROOF_VALUE_EXPONENT_MAX = 4;

// Appends the signed bytes of (token, request address, timestamp) to out. False when the
// address holds a byte of 0x80 or above, or the buffer failed.
bool proof_signed_bytes(const dsc *token, const dsc *url, u64 timestamp, buf *out);
// Both proofs of one request, standard Base64, into the dynamic strings proof and old.
// False when the keys are not loaded, the address is not ASCII or signing fails.
bool proof_sign(const dsc *token, const dsc *url, u64 timestamp, dsc *proof, dsc *old);
// The three forms of a public key from its RSA public blob ("RSA1", bit length, exponent
// length, modulus length, two more lengths, big-endian exponent and modulus): value (the
// legacy public key blob), modulus and exponent, each Base64 into a dynamic string.
bool proof_public_forms(const dsc *blob, dsc *value, dsc *modulus, dsc *exponent);
// The legacy public key blob (raw bytes, not Base64) of a big-endian modulus and
// exponent: 0x06 0x02 0 0, 0x0000A400, "RSA1", bit length, exponent (little endian),
// then the modulus reversed. Leading zero bytes are dropped first.
bool proof_value_blob(const dsc *modulus, const dsc *exponent, dsc *out);
// The forms of the loaded set's current key (old false) or old key (old true).
bool proof_public_key(bool old, dsc *value, dsc *modulus, dsc *exponent);
// The same for a set that is not loaded yet (discovery_reload builds before the swap).
bool proof_public_key_of(const proof_key_set *set, bool old, dsc *value, dsc *modulus,
                         dsc *exponent);
