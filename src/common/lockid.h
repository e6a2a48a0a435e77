// The names a document is locked under: its WOPI lock id at the host, derived from this
// server's lock key, and its cluster lock file, which keeps two servers of a farm from
// editing it at once.
//
// The lock key is 32 random bytes kept in DataDir/lock.key, so that after a restart the
// service asks the host for the same lock id and takes its own locks over. It is loaded
// once at the application's start when editing is on (app_start) and only read from then
// on. A lock id is "dvs-" and the base64url form, without "=", of HMAC-SHA256 of the
// document's WOPI source address under the key. The cluster lock file is named by a
// 64-bit hash of the same address, which every server of a farm computes alike.
//
// Called by the open-document table (doc_lock.cpp) when a document is opened for editing
// and released.
#pragma once

#include "common/dsc.h"
#include "common/types.h"

constexpr u32 LOCKID_KEY_BYTES = 32;
constexpr u32 LOCKID_LENGTH = 47; // "dvs-" + 43
constexpr u64 LOCKID_HASH_START = 0x14650FB0739D0383ull;
constexpr u64 LOCKID_HASH_PRIME = 0x100000001B3ull;
constexpr u32 LOCKID_CLUSTER_NAME_LENGTH = 21; // 16 hexadecimal digits + ".lock"

// Reads DataDir/lock.key, or makes and writes a new one (mode 0600), logging the
// warning / error lines with their exact texts. Called once at start with editing on.
void lockid_key_load(const dsc *data_dir);
// Whether a key is there (without one every edit open fails).
bool lockid_have_key();
// The lock id of a WOPI source address into the dynamic string out; false without a key.
bool lockid_make(const dsc *wopi_src, dsc *out);

// The 64-bit hash naming the cluster lock file, and the file's name ("<16 hex>.lock") into
// the dynamic string out.
u64 lockid_cluster_hash(const dsc *wopi_src);
bool lockid_cluster_name(const dsc *wopi_src, dsc *out);

struct cluster_lock;
// Without ClusterLockDir (dir empty): true with *out null. Otherwise true with the record,
// or false with err (dynamic) "cannot open the cluster lock file: " + the file + the
// system error, or "the document is being edited on another server" (and *held set).
bool cluster_lock_take(const dsc *cluster_dir, const dsc *wopi_src, cluster_lock **out, dsc *err,
                       bool *held);
// Unlocks the byte and closes the file (the file stays); null is ignored.
void cluster_lock_release(cluster_lock *l);
