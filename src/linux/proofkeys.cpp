// The proof key files, the ProofKeyCurrent value and the loaded key set (see proofkeys.h).
//
// A key file is written so that no reader ever sees a key that is half written or, for a
// moment, readable by others: the temporary file is created with O_EXCL and its final
// mode (and its owner set) before the first key byte goes in, then it is synced and
// renamed over the old file, and the folder is synced. The PEM text is built in an
// OpenSSL memory BIO that is wiped before it is freed.
//
// Signing takes the set's lock shared, so request threads sign in parallel (an EVP_PKEY
// is safe for concurrent signing); the swap takes it exclusively only to exchange the
// pointer. OpenSSL's own failures are reported as " (OpenSSL: " and its reason ")".
#include "linux/proofkeys.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <shared_mutex>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/cond.h"
#include "common/str.h"
#include "linux/syscfg.h"
#include "linux/sysplat.h"

struct proof_key_set {
    EVP_PKEY *key[2]; // PROOF_KEY_CURRENT, PROOF_KEY_OLD
    EVP_MD *sha256;
};

namespace {

constexpr u32 k_path_max = 4096;
constexpr u64 k_unix_epoch_ticks = 621355968000000000ull; // 1970-01-01 in ticks
constexpr u64 k_ticks_per_second = 10000000ull;
constexpr u32 k_blob_header = 24;        // six u32 fields
constexpr u32 k_blob_magic = 0x31415352; // "RSA1" little endian
constexpr u32 k_read_max = 65536;        // a key file is a few kilobytes

constexpr dsc k_value_name = dsc_lit("ProofKeyCurrent");
constexpr dsc k_cannot_open_key =
    dsc_lit("cannot open a proof key (run \"dovrelsvc install\" as root)");

std::shared_mutex g_lock;
proof_key_set *g_loaded = nullptr;

// A NUL-terminated copy of a descriptor; false when it does not fit.
bool to_cpath(char *out, const dsc *s) {
    if (s->length >= k_path_max)
        return false;
    memcpy(out, s->pointer, s->length);
    out[s->length] = 0;
    return true;
}

// err = what + " (system error n: ...)".
bool fail_sys(dsc *err, const dsc *what, int e) {
    if (err)
        sys_error_text(err, what, e);
    return false;
}

// err = what + " (OpenSSL: reason)" with the first queued OpenSSL error.
bool fail_ssl(dsc *err, const dsc *what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!err)
        return false;
    str_copy(err, what);
    if (code) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        dsc t;
        dsc_cstr(&t, text);
        str_concat(err, err, DSC(" (OpenSSL: "), &t, DSC(")"), nullptr);
    }
    return false;
}

bool fail_text(dsc *err, const dsc *what) {
    if (err)
        str_copy(err, what);
    return false;
}

// The configuration folder: the file's directory ("." when the name has no "/").
bool config_dir(const dsc *config_file, dsc *out) {
    u32 slash = dsc_last_index(config_file, '/');
    if (slash == 0)
        return cond_ok(str_copy(out, DSC(".")));
    if (slash == 1)
        return cond_ok(str_copy(out, DSC("/")));
    dsc d;
    dsc_sub(&d, config_file, 0, slash - 1);
    return cond_ok(str_copy(out, &d));
}

bool keys_dir(const dsc *config_file, dsc *out) {
    return config_dir(config_file, out) && cond_ok(str_append(out, DSC("/keys")));
}

// Owner root and group dovrel when running as root and the group exists.
bool set_owner(int fd) {
    if (geteuid() != 0)
        return true;
    struct group *g = getgrnam("dovrel");
    if (!g)
        return true;
    return fchown(fd, 0, g->gr_gid) == 0;
}

bool sync_dir(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Makes the keys folder (0750, owner as the files) when it is missing.
bool make_keys_dir(const dsc *config_file, dsc *err) {
    dsc dir;
    dsc_init(&dir);
    char p[k_path_max];
    bool ok = keys_dir(config_file, &dir) && to_cpath(p, &dir);
    str_free(&dir);
    if (!ok)
        return fail_text(err, DSC("cannot create a proof key: path too long"));
    if (mkdir(p, PROOF_KEY_DIR_MODE) != 0 && errno != EEXIST)
        return fail_sys(err, DSC("cannot create a proof key"), errno);
    int fd = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail_sys(err, DSC("cannot create a proof key"), errno);
    bool owned = set_owner(fd) && fchmod(fd, PROOF_KEY_DIR_MODE) == 0;
    int e = errno;
    close(fd);
    if (!owned)
        return fail_sys(err, DSC("cannot set the key ACL"), e);
    return true;
}

// Writes a new RSA key to the file of letter, replacing any file of that name.
bool create_key(const dsc *config_file, char letter, dsc *err) {
    if (!make_keys_dir(config_file, err))
        return false;
    dsc path;
    dsc_init(&path);
    char final_path[k_path_max], temp_path[k_path_max + 16];
    bool named = proof_keys_path(config_file, letter, &path) && to_cpath(final_path, &path);
    str_free(&path);
    if (!named)
        return fail_text(err, DSC("cannot create a proof key: path too long"));

    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(PROOF_KEY_BITS));
    if (!key)
        return fail_ssl(err, DSC("cannot create a proof key"));
    BIO *mem = BIO_new(BIO_s_mem());
    if (!mem || !PEM_write_bio_PrivateKey(mem, key, nullptr, nullptr, 0, nullptr, nullptr)) {
        BIO_free(mem);
        EVP_PKEY_free(key);
        return fail_ssl(err, DSC("cannot finalise a proof key"));
    }
    EVP_PKEY_free(key);
    char *pem = nullptr;
    long pem_len = BIO_get_mem_data(mem, &pem);

    snprintf(temp_path, sizeof temp_path, "%s.new", final_path);
    unlink(temp_path); // a leftover of an interrupted write
    bool ok = false;
    int e = 0;
    const dsc *what = DSC("cannot create a proof key");
    // The mode is given at creation and set again (the umask may have taken bits), and the
    // owner set, before any byte of the key is written.
    int fd =
        open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, PROOF_KEY_FILE_MODE);
    if (fd < 0) {
        e = errno;
    } else if (fchmod(fd, PROOF_KEY_FILE_MODE) != 0 || !set_owner(fd)) {
        e = errno;
        what = DSC("cannot set the key ACL");
    } else {
        what = DSC("cannot finalise a proof key");
        long done = 0;
        while (done < pem_len) {
            ssize_t n = write(fd, pem + done, static_cast<size_t>(pem_len - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                e = n < 0 ? errno : EIO;
                break;
            }
            done += n;
        }
        if (done == pem_len) {
            if (fsync(fd) != 0)
                e = errno;
            else
                ok = true;
        }
    }
    if (fd >= 0 && close(fd) != 0 && ok) {
        e = errno;
        ok = false;
    }
    if (pem && pem_len > 0)
        OPENSSL_cleanse(pem, static_cast<size_t>(pem_len));
    BIO_free(mem);
    if (ok && rename(temp_path, final_path) != 0) {
        e = errno;
        ok = false;
    }
    if (!ok) {
        unlink(temp_path); // the half-made key goes
        return fail_sys(err, what, e);
    }
    char dir[k_path_max];
    snprintf(dir, sizeof dir, "%s", final_path);
    char *slash = strrchr(dir, '/');
    if (slash)
        *slash = 0;
    sync_dir(slash ? dir : ".");
    return true;
}

// Sets the mode and owner of an existing key file again.
bool reset_access(const char *path, dsc *err) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail_sys(err, DSC("cannot set the key ACL"), errno);
    bool ok = fchmod(fd, PROOF_KEY_FILE_MODE) == 0 && set_owner(fd);
    int e = errno;
    close(fd);
    return ok ? true : fail_sys(err, DSC("cannot set the key ACL"), e);
}

// Writes ProofKeyCurrent = letter into the configuration file (created when missing).
bool write_current(const dsc *config_file, char letter, dsc *err) {
    syscfg_doc d;
    syscfg_init(&d);
    dsc why;
    dsc_init(&why);
    bool missing = false;
    bool ok = syscfg_load(&d, config_file, &why, &missing);
    if (!ok && missing) {
        syscfg_free(&d);
        syscfg_init(&d);
        ok = true;
    }
    char v[1] = {letter};
    dsc value;
    dsc_make(&value, v, 1);
    if (ok)
        ok = syscfg_set_text(&d, &k_value_name, &value) && syscfg_save(&d, config_file, &why);
    if (!ok && err)
        str_concat(err, DSC("cannot write ProofKeyCurrent: "), &why, nullptr);
    str_free(&why);
    syscfg_free(&d);
    return ok;
}

// Reads one key file as an RSA private key of at least 2048 bits.
EVP_PKEY *read_key(const dsc *config_file, char letter, dsc *err) {
    dsc path;
    dsc_init(&path);
    char p[k_path_max];
    bool named = proof_keys_path(config_file, letter, &path) && to_cpath(p, &path);
    str_free(&path);
    if (!named) {
        fail_text(err, &k_cannot_open_key);
        return nullptr;
    }
    int fd = open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_sys(err, &k_cannot_open_key, errno);
        return nullptr;
    }
    static thread_local char text[k_read_max];
    u64 len = 0;
    for (;;) {
        ssize_t n = read(fd, text + len, k_read_max - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<u64>(n);
        if (len == k_read_max)
            break;
    }
    close(fd);
    EVP_PKEY *key = nullptr;
    BIO *mem = BIO_new_mem_buf(text, static_cast<int>(len));
    if (mem)
        key = PEM_read_bio_PrivateKey(mem, nullptr, nullptr, nullptr);
    BIO_free(mem);
    OPENSSL_cleanse(text, len);
    if (!key || !EVP_PKEY_is_a(key, "RSA") ||
        EVP_PKEY_get_bits(key) < static_cast<int>(PROOF_KEY_BITS) ||
        EVP_PKEY_get_size(key) > static_cast<int>(PROOF_SIGNATURE_MAX)) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        if (err)
            str_concat(err, &k_cannot_open_key, DSC(" (not an RSA private key of 2048 bits)"),
                       nullptr);
        return nullptr;
    }
    return key;
}

bool sign_one(EVP_PKEY *key, const EVP_MD *md, const u8 *digest, dsc *out) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    u8 sig[PROOF_SIGNATURE_MAX];
    size_t sig_len = sizeof sig;
    bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md(ctx, md) > 0 &&
              EVP_PKEY_sign(ctx, nullptr, &sig_len, digest, PROOF_DIGEST_BYTES) > 0 &&
              sig_len <= sizeof sig &&
              EVP_PKEY_sign(ctx, sig, &sig_len, digest, PROOF_DIGEST_BYTES) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return false;
    }
    return cond_ok(str_copy_bytes(out, static_cast<u16>(sig_len), sig));
}

void put_u32le(u8 *p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

bool export_key(EVP_PKEY *key, dsc *out) {
    BIGNUM *n = nullptr, *e = nullptr;
    bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    u8 blob[k_blob_header + 2 * PROOF_SIGNATURE_MAX];
    u32 n_len = ok ? static_cast<u32>(BN_num_bytes(n)) : 0;
    u32 e_len = ok ? static_cast<u32>(BN_num_bytes(e)) : 0;
    ok = ok && n_len <= PROOF_SIGNATURE_MAX && e_len <= PROOF_SIGNATURE_MAX;
    if (ok) {
        put_u32le(blob, k_blob_magic);
        put_u32le(blob + 4, static_cast<u32>(BN_num_bits(n)));
        put_u32le(blob + 8, e_len);
        put_u32le(blob + 12, n_len);
        put_u32le(blob + 16, 0);
        put_u32le(blob + 20, 0);
        BN_bn2bin(e, blob + k_blob_header);
        BN_bn2bin(n, blob + k_blob_header + e_len);
        ok = cond_ok(str_copy_bytes(out, static_cast<u16>(k_blob_header + e_len + n_len), blob));
    }
    BN_free(n);
    BN_free(e);
    ERR_clear_error();
    return ok;
}

} // namespace

bool proof_keys_path(const dsc *config_file, char letter, dsc *out) {
    DSC_CHECK(config_file);
    if (!keys_dir(config_file, out))
        return false;
    return cond_ok(
        str_append(out, letter == 'B' ? DSC("/proof-key-b.pem") : DSC("/proof-key-a.pem")));
}

char proof_keys_current_letter(const dsc *config_file, bool *found) {
    DSC_CHECK(config_file);
    syscfg_doc d;
    syscfg_init(&d);
    dsc why;
    dsc_init(&why);
    bool missing = false;
    char letter = 'A';
    if (found)
        *found = false;
    if (syscfg_load(&d, config_file, &why, &missing)) {
        const syscfg_line *l = syscfg_find(&d, &k_value_name);
        if (l) {
            if (found)
                *found = true;
            // Only an exact upper-case "B" first selects B; "b", "A", "" and numbers mean A.
            if (l->is_text && l->text.length > 0 && l->text.pointer[0] == 'B')
                letter = 'B';
        }
    }
    str_free(&why);
    syscfg_free(&d);
    return letter;
}

bool proof_keys_ensure(const dsc *config_file, dsc *err) {
    DSC_CHECK(config_file);
    for (char letter : {'A', 'B'}) {
        dsc path;
        dsc_init(&path);
        char p[k_path_max];
        bool named = proof_keys_path(config_file, letter, &path) && to_cpath(p, &path);
        str_free(&path);
        if (!named)
            return fail_text(err, DSC("cannot create a proof key: path too long"));
        struct stat st;
        if (lstat(p, &st) == 0) {
            if (!make_keys_dir(config_file, err) || !reset_access(p, err))
                return false;
        } else if (!create_key(config_file, letter, err)) {
            return false;
        }
    }
    bool found = false;
    proof_keys_current_letter(config_file, &found);
    if (!found)
        return write_current(config_file, 'A', err);
    return true;
}

bool proof_keys_rotate(const dsc *config_file, dsc *err) {
    DSC_CHECK(config_file);
    char other = proof_keys_current_letter(config_file, nullptr) == 'B' ? 'A' : 'B';
    return create_key(config_file, other, err) && write_current(config_file, other, err);
}

void proof_keys_remove(const dsc *config_file) {
    DSC_CHECK(config_file);
    for (char letter : {'A', 'B'}) {
        dsc path;
        dsc_init(&path);
        char p[k_path_max];
        if (proof_keys_path(config_file, letter, &path) && to_cpath(p, &path))
            unlink(p);
        str_free(&path);
    }
}

bool proof_keys_open(const dsc *config_file, proof_key_set **out, dsc *err) {
    DSC_CHECK(config_file);
    *out = nullptr;
    char current = proof_keys_current_letter(config_file, nullptr);
    char old = current == 'B' ? 'A' : 'B';
    auto *set = new (std::nothrow) proof_key_set{{nullptr, nullptr}, nullptr};
    if (!set)
        return fail_text(err, DSC("out of memory"));
    set->key[PROOF_KEY_CURRENT] = read_key(config_file, current, err);
    if (set->key[PROOF_KEY_CURRENT])
        set->key[PROOF_KEY_OLD] = read_key(config_file, old, err);
    if (!set->key[PROOF_KEY_OLD]) {
        proof_keys_free(set);
        return false;
    }
    set->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!set->sha256) {
        proof_keys_free(set);
        ERR_clear_error();
        return fail_text(err, DSC("SHA-256 not available"));
    }
    *out = set;
    return true;
}

void proof_keys_free(proof_key_set *set) {
    if (!set)
        return;
    EVP_PKEY_free(set->key[0]);
    EVP_PKEY_free(set->key[1]);
    EVP_MD_free(set->sha256);
    delete set;
}

void proof_keys_install(proof_key_set *set) {
    proof_key_set *previous;
    {
        std::unique_lock<std::shared_mutex> g(g_lock);
        previous = g_loaded;
        g_loaded = set;
    }
    proof_keys_free(previous);
}

bool proof_keys_load(const dsc *config_file, dsc *err) {
    proof_key_set *set;
    if (!proof_keys_open(config_file, &set, err))
        return false;
    proof_keys_install(set);
    return true;
}

void proof_keys_release() {
    proof_keys_install(nullptr);
}

bool proof_keys_loaded() {
    std::shared_lock<std::shared_mutex> g(g_lock);
    return g_loaded != nullptr;
}

bool proof_keys_digest(const dsc64 *bytes, u8 digest[PROOF_DIGEST_BYTES]) {
    DSC64_CHECK(bytes);
    unsigned int n = 0;
    bool ok = EVP_Digest(bytes->pointer, bytes->length, digest, &n, EVP_sha256(), nullptr) &&
              n == PROOF_DIGEST_BYTES;
    if (!ok)
        ERR_clear_error();
    return ok;
}

bool proof_keys_sign_digest(const u8 digest[PROOF_DIGEST_BYTES], dsc *current, dsc *old) {
    std::shared_lock<std::shared_mutex> g(g_lock);
    if (!g_loaded)
        return false;
    return sign_one(g_loaded->key[PROOF_KEY_CURRENT], g_loaded->sha256, digest, current) &&
           sign_one(g_loaded->key[PROOF_KEY_OLD], g_loaded->sha256, digest, old);
}

bool proof_keys_export(const proof_key_set *set, int which, dsc *out) {
    int k = which == PROOF_KEY_OLD ? PROOF_KEY_OLD : PROOF_KEY_CURRENT;
    if (set)
        return export_key(set->key[k], out);
    std::shared_lock<std::shared_mutex> g(g_lock);
    if (!g_loaded)
        return false;
    return export_key(g_loaded->key[k], out);
}

u64 proof_keys_timestamp() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return k_unix_epoch_ticks + static_cast<u64>(ts.tv_sec) * k_ticks_per_second +
           static_cast<u64>(ts.tv_nsec) / 100;
}
