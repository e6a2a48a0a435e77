// The discovery document: the XML text WOPI hosts read at "/hosting/discovery" to learn
// which file types this server opens, with which actions, at which addresses, and with
// which public keys they verify its requests.
//
// Built at application start (discovery_rebuild, from the published configuration and
// the loaded proof keys) and again when the proof keys are reloaded (discovery_reload,
// the SIGHUP path); never otherwise. The published copy is a buffer of its own zone
// "WOPI$DISCOVERY" guarded by the discovery lock: a rebuild makes the text in a scratch
// buffer and swaps it in under the lock; the router's handler copies it out under the
// same lock (discovery_copy). This file owns the published buffer and its lock.
#pragma once

#include "common/buf.h"
#include "common/config.h"
#include "common/types.h"

struct proof_key_set;

constexpr u64 DISCOVERY_MAX = 4ull << 20; // bytes of the document

// Writes the document for configuration c and key set keys (null: the loaded set) into
// out. False when a public key cannot be exported or rendered, or out failed (also past
// DISCOVERY_MAX when out has that limit).
bool discovery_build(const config *c, const proof_key_set *keys, buf *out);
// Builds from the published configuration and the loaded keys, and publishes the result.
bool discovery_rebuild();
// Appends the published document to a response body under the lock.
void discovery_copy(buf *target);
// The reload request: opens the proof keys anew and builds the document from them; only
// when both succeed are the keys swapped in and the document published, so a failure
// leaves the previous keys and document in use. Logs "proof keys reloaded" (INFO, also
// to the system log) or "proof key reload failed: " and the reason (ERROR).
bool discovery_reload();
// Frees the published document (application stop, before the global zone is reset).
void discovery_release();
