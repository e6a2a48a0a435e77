// Lock key, lock ids and the cluster lock (see lockid.h for the model).
//
// The key lives in one process-global block, written by lockid_key_load before the
// request threads exist and only read afterwards; the flag that says it is there is
// atomic so that a load in a test, or a reload, is never seen half done. The key never
// enters a log line, an error text or a dynamic string: it goes from the file or the
// random generator into the block, and every stack copy is wiped.
//
// A new key is written to "lock.key.new", made afresh (any old one is removed first, so
// the new file is created with mode 0600 and not opened over an old file's mode), and
// renamed over "lock.key": a reader never sees a partly written key, and a "lock.key"
// that is a symbolic link is replaced, not followed. A key that cannot be kept still
// serves this run; only its lock ids change at the next start.
//
// The cluster lock is the platform's lock file (sys_files.h); this file names it and
// turns the platform's results into the texts the open reports.
#include "common/lockid.h"

#include <atomic>

#include "common/cond.h"
#include "common/str.h"
#include "common/sys.h"
#include "common/sys_files.h"
#include "common/sys_keys.h"
#include "common/text.h"

namespace {

constexpr u32 HMAC_BYTES = 32;
constexpr dsc k_prefix = dsc_lit("dvs-");
constexpr dsc k_key_file = dsc_lit("lock.key");
constexpr dsc k_key_new = dsc_lit("lock.key.new");
constexpr dsc k_lock_suffix = dsc_lit(".lock");
constexpr dsc k_not_written =
    dsc_lit("lock.key could not be written: lock ids will not survive a restart of this server "
            "(documents open at a restart stay locked on their host for up to 30 minutes)");
constexpr dsc k_no_random = dsc_lit("no random numbers for the lock key: editing is not possible");
constexpr dsc k_cannot_open = dsc_lit("cannot open the cluster lock file: ");
constexpr dsc k_held = dsc_lit("the document is being edited on another server");

u8 g_key[LOCKID_KEY_BYTES];
std::atomic<bool> g_have_key{false};

void wipe(void *p, u64 n) {
    dsc d;
    dsc_make(&d, p, n);
    dsc_wipe(&d);
}

// out (dynamic) = dir + "/" + name, without a second "/" when dir ends with one.
bool join(dsc *out, const dsc *dir, const dsc *name) {
    bool slash = dir->length && dir->pointer[dir->length - 1] == '/';
    return cond_ok(str_concat(out, dir, slash ? DSC("") : DSC("/"), name, nullptr));
}

// Replaces data_dir/lock.key by the key; false when any step fails.
bool write_key(const dsc *data_dir, const u8 *key) {
    if (!data_dir->length)
        return false; // never "/lock.key"
    dsc path, fresh;
    dsc_init(&path);
    dsc_init(&fresh);
    bool ok = join(&path, data_dir, &k_key_file) && join(&fresh, data_dir, &k_key_new) &&
              jobfs_delete(&fresh) && jobfs_write(&fresh, key, LOCKID_KEY_BYTES, nullptr);
    if (ok && !jobfs_rename(&fresh, &path)) {
        ok = false;
        jobfs_delete(&fresh);
    }
    str_free(&path);
    str_free(&fresh);
    return ok;
}

} // namespace

void lockid_key_load(const dsc *data_dir) {
    DSC_CHECK(data_dir);
    g_have_key.store(false);
    // One byte more than a key: a longer file is not a key either.
    u8 bytes[LOCKID_KEY_BYTES + 1];
    i64 got = -1;
    dsc path;
    dsc_init(&path);
    if (data_dir->length && join(&path, data_dir, &k_key_file))
        got = jobfs_read(&path, bytes, sizeof bytes);
    str_free(&path);
    if (got == LOCKID_KEY_BYTES) {
        for (u32 i = 0; i < LOCKID_KEY_BYTES; i++)
            g_key[i] = bytes[i];
        wipe(bytes, sizeof bytes);
        g_have_key.store(true);
        return;
    }
    wipe(bytes, sizeof bytes);
    if (!sys_random(bytes, LOCKID_KEY_BYTES)) {
        wipe(bytes, sizeof bytes);
        log_write(LOG_LEVEL_ERROR, &k_no_random);
        return;
    }
    for (u32 i = 0; i < LOCKID_KEY_BYTES; i++)
        g_key[i] = bytes[i];
    g_have_key.store(true);
    bool kept = write_key(data_dir, bytes);
    wipe(bytes, sizeof bytes);
    if (!kept)
        log_write(LOG_LEVEL_WARN, &k_not_written);
}

bool lockid_have_key() {
    return g_have_key.load();
}

bool lockid_make(const dsc *wopi_src, dsc *out) {
    DSC_CHECK(wopi_src);
    DSC_CHECK(out);
    if (!g_have_key.load())
        return false;
    dsc64 key, data;
    dsc64_make(&key, g_key, LOCKID_KEY_BYTES);
    dsc64_of(&data, wopi_src);
    u8 mac[HMAC_BYTES];
    if (!sys_hmac_sha256(&key, &data, mac))
        return false;
    dsc raw = dsc_static(reinterpret_cast<const char *>(mac), HMAC_BYTES);
    return cond_ok(str_copy(out, &k_prefix)) && cond_ok(text_base64(out, &raw, true)) &&
           out->length == LOCKID_LENGTH;
}

u64 lockid_cluster_hash(const dsc *wopi_src) {
    DSC_CHECK(wopi_src);
    u64 h = LOCKID_HASH_START;
    for (u32 i = 0; i < wopi_src->length; i++) {
        h ^= static_cast<u8>(wopi_src->pointer[i]);
        h *= LOCKID_HASH_PRIME;
    }
    return h;
}

bool lockid_cluster_name(const dsc *wopi_src, dsc *out) {
    DSC_CHECK(out);
    static constexpr char k_hex[] = "0123456789abcdef";
    u64 h = lockid_cluster_hash(wopi_src);
    char name[LOCKID_CLUSTER_NAME_LENGTH];
    for (int i = 15; i >= 0; i--) {
        name[i] = k_hex[h & 15];
        h >>= 4;
    }
    for (u32 i = 0; i < k_lock_suffix.length; i++)
        name[16 + i] = k_lock_suffix.pointer[i];
    return cond_ok(str_copy_bytes(out, LOCKID_CLUSTER_NAME_LENGTH, name));
}

bool cluster_lock_take(const dsc *cluster_dir, const dsc *wopi_src, cluster_lock **out, dsc *err,
                       bool *held) {
    DSC_CHECK(cluster_dir);
    DSC_CHECK(wopi_src);
    *out = nullptr;
    if (held)
        *held = false;
    if (!cluster_dir->length)
        return true;
    dsc name, path;
    dsc_init(&name);
    dsc_init(&path);
    int r = SYS_LOCK_NO_OPEN, e = 0;
    bool named = lockid_cluster_name(wopi_src, &name) && join(&path, cluster_dir, &name);
    if (named)
        r = sys_lock_file_take(&path, out, &e);
    if (r == SYS_LOCK_HELD) {
        if (held)
            *held = true;
        if (err)
            str_copy(err, &k_held);
    } else if (r != SYS_LOCK_TAKEN && err) {
        dsc head;
        dsc_init(&head);
        if (!named)
            str_concat(err, &k_cannot_open, DSC("out of memory"), nullptr);
        else if (cond_ok(str_concat(&head, &k_cannot_open, &path, nullptr)))
            sys_error_text(err, &head, e);
        else
            str_copy(err, &k_cannot_open);
        str_free(&head);
    }
    str_free(&name);
    str_free(&path);
    return r == SYS_LOCK_TAKEN;
}

void cluster_lock_release(cluster_lock *l) {
    sys_lock_file_release(l);
}
