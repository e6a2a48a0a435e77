// The proof keys on Linux: two RSA 2048 key pairs kept as PKCS#8 PEM files
// "keys/proof-key-a.pem" and "keys/proof-key-b.pem" in the configuration folder (the
// folder of the configuration file), mode 0640, owner root and group dovrel when run as
// root and that group exists; and the configuration value ProofKeyCurrent ("A" or "B")
// that says which of them signs as current.
//
// This file owns the files, the value, the loaded key set and its lock. The install
// command calls proof_keys_ensure, the rotation command proof_keys_rotate, uninstall
// proof_keys_remove; the service run loads the set at start and on a reload request
// (proof_keys_load, or proof_keys_open + proof_keys_install when something built from
// the new keys must be ready before they are used, see discovery_reload) and releases it
// at stop. The core reaches the loaded set through common/sys_keys.h: proof.cpp signs
// and renders public keys through proof_keys_sign_digest and proof_keys_export.
//
// The loaded set is replaced as a whole under a readers/writer lock: signers share it,
// the swap takes it alone for the pointer exchange, and the previous set is freed after
// the lock is left.
#pragma once

#include "common/dsc.h"
#include "common/sys_keys.h"
#include "common/types.h"

constexpr u32 PROOF_KEY_BITS = 2048;
constexpr u32 PROOF_KEY_FILE_MODE = 0640;
constexpr u32 PROOF_KEY_DIR_MODE = 0750;

// For A, then B: creates the key file when missing, else sets its mode and owner again;
// then writes ProofKeyCurrent = "A" when the configuration file has no such value.
bool proof_keys_ensure(const dsc *config_file, dsc *err);
// Creates the key that is not current anew and then makes it current.
bool proof_keys_rotate(const dsc *config_file, dsc *err);
// Deletes both key files; failures are ignored.
void proof_keys_remove(const dsc *config_file);

// proof_keys_open and proof_keys_install together: the start and a plain reload.
bool proof_keys_load(const dsc *config_file, dsc *err);
// Frees the loaded set (service stop).
void proof_keys_release();
// True when a set is loaded.
bool proof_keys_loaded();

// The key file path of letter 'A' or 'B' for a configuration file (out: dynamic).
bool proof_keys_path(const dsc *config_file, char letter, dsc *out);
// The current letter the configuration file names ('A' unless its value starts with
// "B"); found tells whether the value is there at all.
char proof_keys_current_letter(const dsc *config_file, bool *found);
