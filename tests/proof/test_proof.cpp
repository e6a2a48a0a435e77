// Proof keys and request signing: the signed byte layout against the published vectors
// (verified with OpenSSL from the published modulus and exponent, independently of the
// signing code), the public-key forms, and the key files with ProofKeyCurrent through
// ensure, rotate, load and remove.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "common/json.h"
#include "common/proof.h"
#include "common/str.h"
#include "linux/proofkeys.h"
#include "kit.h"

namespace {

std::string unbase64(const std::string &b64) {
    std::string out(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n < 0)
        return "";
    size_t pad = 0;
    while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=')
        pad++;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// An RSA public key from big-endian modulus and exponent bytes.
EVP_PKEY *public_key(const std::string &n, const std::string &e) {
    BIGNUM *bn = BN_bin2bn(reinterpret_cast<const unsigned char *>(n.data()),
                           static_cast<int>(n.size()), nullptr);
    BIGNUM *be = BN_bin2bn(reinterpret_cast<const unsigned char *>(e.data()),
                           static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return key;
}

// RSA PKCS#1 v1.5 / SHA-256 verification over the whole message.
bool verifies(EVP_PKEY *key, const std::string &message, const std::string &signature) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(
                  ctx, reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                  reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::string signed_bytes(const std::string &token, const std::string &address, u64 ts) {
    dsc t, u;
    dsc_make(&t, token.data(), token.size());
    dsc_make(&u, address.data(), address.size());
    buf b;
    buf_init(&b, 0, 0);
    bool ok = proof_signed_bytes(&t, &u, ts, &b);
    std::string r = ok ? std::string(b.content.pointer, b.content.length) : "<refused>";
    buf_free(&b);
    return r;
}

// A tiny reader of the vectors file, through the project's own JSON walker.
struct vector_case {
    std::string name, token, address, proof, proof_old;
    u64 timestamp = 0;
    bool valid = false;
};

struct vectors {
    std::string value, modulus, exponent, oldvalue, oldmodulus, oldexponent;
    std::vector<vector_case> cases;
};

std::string vectors_path() {
    if (const char *p = getenv("DOVREL_VECTORS"))
        return p;
    return std::string(DOVREL_SOURCE_DIR) + "/../shared/vectors/wopi-proof-keys.json";
}

// The file nests its cases; a small hand walk finds the strings we need.
std::string field(const std::string &obj, const std::string &name) {
    size_t at = obj.find("\"" + name + "\"");
    if (at == std::string::npos)
        return "";
    at = obj.find(':', at) + 1;
    while (obj[at] == ' ' || obj[at] == '\n')
        at++;
    if (obj[at] == '"') {
        size_t end = obj.find('"', at + 1);
        return obj.substr(at + 1, end - at - 1);
    }
    size_t end = obj.find_first_of(",}\n", at);
    return obj.substr(at, end - at);
}

bool load_vectors(vectors *v) {
    std::string all = kit_read_file(vectors_path());
    if (all.empty())
        return false;
    size_t d = all.find("\"discovery\"");
    std::string disco = all.substr(d, all.find('}', d) - d);
    v->value = field(disco, "value");
    v->modulus = field(disco, "modulus");
    v->exponent = field(disco, "exponent");
    v->oldvalue = field(disco, "oldvalue");
    v->oldmodulus = field(disco, "oldmodulus");
    v->oldexponent = field(disco, "oldexponent");
    size_t at = all.find("\"cases\"");
    while ((at = all.find('{', at)) != std::string::npos) {
        size_t end = all.find('}', at);
        std::string obj = all.substr(at, end - at);
        vector_case c;
        c.name = field(obj, "name");
        c.token = field(obj, "access_token");
        c.address = field(obj, "url");
        c.proof = field(obj, "proof");
        c.proof_old = field(obj, "proof_old");
        c.timestamp = strtoull(field(obj, "timestamp").c_str(), nullptr, 10);
        c.valid = field(obj, "valid") == "true";
        v->cases.push_back(c);
        at = end;
    }
    return !v->cases.empty();
}

TEST(ProofVectors, SignedBytesAreTheLayoutHostsVerify) {
    vectors v;
    if (!load_vectors(&v))
        GTEST_SKIP() << "vectors not found at " << vectors_path();
    EVP_PKEY *current = public_key(unbase64(v.modulus), unbase64(v.exponent));
    EVP_PKEY *old = public_key(unbase64(v.oldmodulus), unbase64(v.oldexponent));
    ASSERT_TRUE(current && old);
    int valid = 0, invalid = 0;
    for (const vector_case &c : v.cases) {
        std::string bytes = signed_bytes(c.token, c.address, c.timestamp);
        std::string proof = unbase64(c.proof), proof_old = unbase64(c.proof_old);
        // The host's rule: the proof with the current key, the old proof with the current
        // key, or the proof with the old key.
        bool accepted = verifies(current, bytes, proof) || verifies(current, bytes, proof_old) ||
                        verifies(old, bytes, proof);
        EXPECT_EQ(accepted, c.valid) << c.name;
        (c.valid ? valid : invalid)++;
    }
    EXPECT_GE(valid, 1);
    EXPECT_GE(invalid, 1);
    EVP_PKEY_free(current);
    EVP_PKEY_free(old);
}

TEST(ProofVectors, ValueBlobOfThePublishedKeys) {
    vectors v;
    if (!load_vectors(&v))
        GTEST_SKIP() << "vectors not found";
    struct {
        const std::string &modulus, &exponent, &value;
    } keys[] = {{v.modulus, v.exponent, v.value}, {v.oldmodulus, v.oldexponent, v.oldvalue}};
    for (auto &k : keys) {
        std::string m = unbase64(k.modulus), e = unbase64(k.exponent);
        dsc dm, de, raw;
        dsc_make(&dm, m.data(), m.size());
        dsc_make(&de, e.data(), e.size());
        dsc_init(&raw);
        ASSERT_TRUE(proof_value_blob(&dm, &de, &raw));
        {
            // The forms through the RSA public blob give the same texts.
            std::string blob = std::string("RSA1", 4);
            auto le = [&](u32 x) {
                for (int i = 0; i < 4; i++)
                    blob.push_back(static_cast<char>(x >> (8 * i)));
            };
            le(2048);
            le(static_cast<u32>(e.size()));
            le(static_cast<u32>(m.size()));
            le(0);
            le(0);
            blob += e + m;
            dsc db, value, modulus, exponent;
            dsc_make(&db, blob.data(), blob.size());
            dsc_init(&value);
            dsc_init(&modulus);
            dsc_init(&exponent);
            ASSERT_TRUE(proof_public_forms(&db, &value, &modulus, &exponent));
            EXPECT_EQ(kit_text(&value), k.value);
            EXPECT_EQ(kit_text(&modulus), k.modulus);
            EXPECT_EQ(kit_text(&exponent), k.exponent);
            str_free(&value);
            str_free(&modulus);
            str_free(&exponent);
        }
        EXPECT_EQ(kit_text(&raw), unbase64(k.value));
        str_free(&raw);
    }
}

TEST(ProofBytes, LayoutAndRefusals) {
    std::string b = signed_bytes("tok", "https://h/x?a=b", 0x0102030405060708ull);
    std::string want =
        std::string("\0\0\0\3tok\0\0\0\x0fHTTPS://H/X?A=B\0\0\0\x08", 4 + 3 + 4 + 15 + 4) +
        std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    EXPECT_EQ(b, want);
    // A non-ASCII byte in the address: no proof.
    EXPECT_EQ(signed_bytes("t", "https://h/caf\xC3\xA9", 1), "<refused>");
    dsc proof, old;
    dsc_init(&proof);
    dsc_init(&old);
    EXPECT_FALSE(proof_sign(DSC("t"), DSC("https://h/caf\xC3\xA9"), 1, &proof, &old));
}

TEST(ProofBytes, PublicBlobRefusals) {
    auto blob = [](u32 magic, u32 e_len, u32 m_len, size_t actual) {
        std::string b;
        auto le = [&](u32 x) {
            for (int i = 0; i < 4; i++)
                b.push_back(static_cast<char>(x >> (8 * i)));
        };
        le(magic);
        le(8 * m_len);
        le(e_len);
        le(m_len);
        le(0);
        le(0);
        b.resize(actual, '\x01');
        return b;
    };
    const u32 rsa1 = 0x31415352;
    struct row {
        std::string blob;
        bool ok;
    } rows[] = {
        {blob(rsa1, 3, 256, 24 + 3 + 256), true},
        {blob(rsa1, 3, 256, 23), false},                 // shorter than the header
        {blob(0x32415352, 3, 256, 24 + 3 + 256), false}, // "RSA2": a private blob
        {blob(rsa1, 3, 256, 24 + 3 + 255), false},       // shorter than its parts
        {blob(rsa1, 3, 998, 1025), false},               // longer than 1024 bytes
        {blob(rsa1, 5, 256, 24 + 5 + 256), false},       // exponent over 4 bytes
        {blob(rsa1, 3, 513, 24 + 3 + 513), false},       // modulus over 512 bytes
    };
    for (const row &r : rows) {
        dsc d, v, m, e;
        dsc_make(&d, r.blob.data(), r.blob.size());
        dsc_init(&v);
        dsc_init(&m);
        dsc_init(&e);
        EXPECT_EQ(proof_public_forms(&d, &v, &m, &e), r.ok) << r.blob.size();
        str_free(&v);
        str_free(&m);
        str_free(&e);
    }
}

// A private configuration folder with its file, removed afterwards.
class ProofKeyFiles : public ::testing::Test {
  protected:
    std::string dir, conf;
    dsc conf_d;

    void SetUp() override {
        dir = kit_make_temp_dir("proof");
        ASSERT_FALSE(dir.empty());
        conf = dir + "/dovrel.conf";
        kit_write_file(conf, "# kept\nExternalUrl = \"https://d.example\"\n");
        dsc_make(&conf_d, conf.data(), conf.size());
    }
    void TearDown() override {
        proof_keys_release();
        kit_remove_tree(dir);
    }
    std::string modulus(bool old) {
        dsc v, m, e;
        dsc_init(&v);
        dsc_init(&m);
        dsc_init(&e);
        std::string r = proof_public_key(old, &v, &m, &e) ? kit_text(&m) : "";
        str_free(&v);
        str_free(&m);
        str_free(&e);
        return r;
    }
    // Signs a request and checks both proofs against the exported public keys.
    void expect_signature_verifies() {
        std::string token = "tok+/en", address = "https://host.example/wopi/files/1?access_token=x";
        dsc t, u, proof, old;
        dsc_make(&t, token.data(), token.size());
        dsc_make(&u, address.data(), address.size());
        dsc_init(&proof);
        dsc_init(&old);
        ASSERT_TRUE(proof_sign(&t, &u, 637000000000000000ull, &proof, &old));
        std::string bytes = signed_bytes(token, address, 637000000000000000ull);
        for (bool which_old : {false, true}) {
            dsc v, m, e;
            dsc_init(&v);
            dsc_init(&m);
            dsc_init(&e);
            ASSERT_TRUE(proof_public_key(which_old, &v, &m, &e));
            EVP_PKEY *key = public_key(unbase64(kit_text(&m)), unbase64(kit_text(&e)));
            EXPECT_TRUE(verifies(key, bytes, unbase64(kit_text(which_old ? &old : &proof))));
            EXPECT_FALSE(verifies(key, bytes, unbase64(kit_text(which_old ? &proof : &old))));
            EVP_PKEY_free(key);
            str_free(&v);
            str_free(&m);
            str_free(&e);
        }
        str_free(&proof);
        str_free(&old);
    }
};

TEST_F(ProofKeyFiles, EnsureMakesBothKeysSafelyAndKeepsThem) {
    dsc err;
    dsc_init(&err);
    ASSERT_TRUE(proof_keys_ensure(&conf_d, &err)) << kit_text(&err);
    for (const char *name : {"/keys/proof-key-a.pem", "/keys/proof-key-b.pem"}) {
        struct stat st;
        ASSERT_EQ(stat((dir + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(kit_read_file(dir + name).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << name;
        EXPECT_NE(access((dir + name + ".new").c_str(), F_OK), 0) << "temporary file left";
    }
    std::string text = kit_read_file(conf);
    EXPECT_NE(text.find("# kept\n"), std::string::npos);
    EXPECT_NE(text.find("ProofKeyCurrent = \"A\""), std::string::npos) << text;

    // A second ensure keeps the keys and repairs a loosened mode.
    std::string a = kit_read_file(dir + "/keys/proof-key-a.pem");
    chmod((dir + "/keys/proof-key-a.pem").c_str(), 0644);
    ASSERT_TRUE(proof_keys_ensure(&conf_d, &err)) << kit_text(&err);
    EXPECT_EQ(kit_read_file(dir + "/keys/proof-key-a.pem"), a);
    struct stat st;
    stat((dir + "/keys/proof-key-a.pem").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_TRUE(proof_keys_load(&conf_d, &err)) << kit_text(&err);
    expect_signature_verifies();

    // The value blob of a fresh 2048-bit key with exponent 65537.
    dsc v, m, e;
    dsc_init(&v);
    dsc_init(&m);
    dsc_init(&e);
    ASSERT_TRUE(proof_public_key(false, &v, &m, &e));
    std::string blob = unbase64(kit_text(&v));
    ASSERT_EQ(blob.size(), 276u);
    EXPECT_EQ(blob.substr(0, 20), std::string("\x06\x02\x00\x00\x00\xA4\x00\x00RSA1\x00\x08\x00\x00"
                                              "\x01\x00\x01\x00",
                                              20));
    EXPECT_EQ(kit_text(&e), "AQAB");
    str_free(&v);
    str_free(&m);
    str_free(&e);
    str_free(&err);
}

TEST_F(ProofKeyFiles, CurrentLetterRule) {
    struct row {
        const char *line;
        char letter;
        bool found;
    } rows[] = {
        {"ProofKeyCurrent = \"B\"\n", 'B', true},  {"ProofKeyCurrent = \"b\"\n", 'A', true},
        {"ProofKeyCurrent = \"Bx\"\n", 'B', true}, {"ProofKeyCurrent = \"\"\n", 'A', true},
        {"ProofKeyCurrent = \"A\"\n", 'A', true},  {"proofkeycurrent = \"B\"\n", 'B', true},
        {"ProofKeyCurrent = 66\n", 'A', true},     {"", 'A', false},
    };
    for (const row &r : rows) {
        kit_write_file(conf, std::string("ExternalUrl = \"https://d.example\"\n") + r.line);
        bool found = !r.found;
        EXPECT_EQ(proof_keys_current_letter(&conf_d, &found), r.letter) << r.line;
        EXPECT_EQ(found, r.found) << r.line;
    }
}

TEST_F(ProofKeyFiles, RotationKeepsTheFormerCurrentKeyAsOld) {
    dsc err;
    dsc_init(&err);
    ASSERT_TRUE(proof_keys_ensure(&conf_d, &err));
    ASSERT_TRUE(proof_keys_load(&conf_d, &err));
    std::string first_current = modulus(false);

    ASSERT_TRUE(proof_keys_rotate(&conf_d, &err)) << kit_text(&err);
    EXPECT_NE(kit_read_file(conf).find("ProofKeyCurrent = \"B\""), std::string::npos);
    // Until the reload, the loaded set is unchanged.
    EXPECT_EQ(modulus(false), first_current);
    ASSERT_TRUE(proof_keys_load(&conf_d, &err));
    std::string made_by_first = modulus(false);
    EXPECT_NE(made_by_first, first_current);
    EXPECT_EQ(modulus(true), first_current);
    expect_signature_verifies();

    ASSERT_TRUE(proof_keys_rotate(&conf_d, &err));
    ASSERT_TRUE(proof_keys_load(&conf_d, &err));
    EXPECT_EQ(modulus(true), made_by_first);
    EXPECT_NE(modulus(false), first_current);
    EXPECT_NE(modulus(false), made_by_first);
    str_free(&err);
}

TEST_F(ProofKeyFiles, FailedLoadKeepsTheLoadedSet) {
    dsc err;
    dsc_init(&err);
    // Nothing there yet: the start's message, and nothing is loaded.
    EXPECT_FALSE(proof_keys_load(&conf_d, &err));
    EXPECT_EQ(
        kit_text(&err).rfind("cannot open a proof key (run \"dovrelsvc install\" as root)", 0), 0u)
        << kit_text(&err);
    EXPECT_FALSE(proof_keys_loaded());

    ASSERT_TRUE(proof_keys_ensure(&conf_d, &err));
    ASSERT_TRUE(proof_keys_load(&conf_d, &err));
    std::string current = modulus(false);
    // The old key goes bad (not a key at all): the reload fails, the set stays.
    kit_write_file(dir + "/keys/proof-key-b.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
    EXPECT_FALSE(proof_keys_load(&conf_d, &err));
    EXPECT_NE(kit_text(&err).find("not an RSA private key"), std::string::npos) << kit_text(&err);
    EXPECT_EQ(modulus(false), current);
    expect_signature_verifies();

    proof_keys_remove(&conf_d);
    EXPECT_NE(access((dir + "/keys/proof-key-a.pem").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/keys/proof-key-b.pem").c_str(), F_OK), 0);
    proof_keys_remove(&conf_d); // nothing there: no complaint
    str_free(&err);
}

} // namespace
