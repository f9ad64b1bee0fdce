// The OAEP encoder's fixed seed and the PSS signer's fixed salt, set on the
// chain modules as items: with them the encodings are reproducible, and
// they must equal OpenSSL's EME-OAEP and EMSA-PSS encodings made with the
// same seed or salt (fed to OpenSSL as its random bytes). A fixed seed
// shorter than the digest, or a fixed salt whose length disagrees with the
// salt length set besides it, is refused.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/rsa/r_ck_rsa.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_state.h"
#include "toolkit/public_api/pkey_fixture.h"

// The oracle uses OpenSSL calls it marks deprecated; the warning is silenced
// here rather than by a macro, which would reach the files compiled after
// this one and miss headers read before it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using Bytes = std::vector<unsigned char>;

// OpenSSL's random bytes replaced by a fixed string (repeated as needed),
// for as long as the guard lives.
Bytes g_fixed;
int fixed_bytes(unsigned char* buf, int num) {
    for (int i = 0; i < num; ++i) buf[i] = g_fixed.empty() ? 0 : g_fixed[static_cast<size_t>(i) % g_fixed.size()];
    return 1;
}
int fixed_status() { return 1; }
struct FixedRandom {
    RAND_METHOD meth{};
    explicit FixedRandom(const Bytes& b) {
        g_fixed = b;
        meth.bytes = fixed_bytes;
        meth.pseudorand = fixed_bytes;
        meth.status = fixed_status;
        RAND_set_rand_method(&meth);
    }
    ~FixedRandom() {
        RAND_set_rand_method(nullptr);
        g_fixed.clear();
    }
    FixedRandom(const FixedRandom&) = delete;
    FixedRandom& operator=(const FixedRandom&) = delete;
};

using pktest::bn_bytes;

Bytes fixed_pattern(size_t n, unsigned char start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(start + 7 * i);
    return b;
}

const EVP_MD* md_of(int id) {
    switch (id) {
    case R_CR_ID_SHA1: return EVP_sha1();
    case R_CR_ID_SHA256: return EVP_sha256();
    case R_CR_ID_SHA384: return EVP_sha384();
    default: return nullptr;
    }
}

// A chain of RSA modules holding an OpenSSL key's components.
struct EncodingChain {
    R_CK_PROVIDER* head = nullptr;
    ~EncodingChain() { r_ck_impl_chain_free(head); }
    int build(const R_CK_METHOD_GETTER* getters, const RSA* rsa, bool priv) {
        R_MEM* mem = nullptr;
        int st = r_mem_get_default(&mem);
        if (!st) st = r_ck_impl_chain_build(&head, getters, mem);
        struct Part {
            int id;
            const BIGNUM* v;
        };
        std::vector<Part> parts = {{RI_RSA_MOD, RSA_get0_n(rsa)}, {RI_RSA_PUB_EXP, RSA_get0_e(rsa)}};
        if (priv) {
            parts.push_back({RI_RSA_PRIV_EXP, RSA_get0_d(rsa)});
            parts.push_back({RI_RSA_PRIME_P, RSA_get0_p(rsa)});
            parts.push_back({RI_RSA_PRIME_Q, RSA_get0_q(rsa)});
            parts.push_back({RI_RSA_EXP_P, RSA_get0_dmp1(rsa)});
            parts.push_back({RI_RSA_EXP_Q, RSA_get0_dmq1(rsa)});
            parts.push_back({RI_RSA_COEFF, RSA_get0_iqmp(rsa)});
        }
        for (const Part& p : parts) {
            if (st) break;
            Bytes b = bn_bytes(p.v);
            R_ITEM item = {static_cast<unsigned int>(b.size()), b.data()};
            st = r_ck_method_call(head, RI_RSA_ITEM_KEY, p.id, &item);
        }
        return st;
    }
    int set_int(int id, int sub, int32_t v) { return r_ck_method_call(head, id, sub, &v); }
    int set_bytes(int id, int sub, Bytes b) {
        R_ITEM item = {static_cast<unsigned int>(b.size()), b.data()};
        return r_ck_method_call(head, id, sub, &item);
    }
    int run(int code, const Bytes& in, Bytes* out, unsigned int k) {
        out->assign(k, 0);
        unsigned int n = 0;
        const int st =
            r_ck_info_chain_run(head, code, out->data(), &n, k, in.data(), static_cast<unsigned int>(in.size()), 0);
        if (!st) out->resize(n);
        return st;
    }
};

class RsaFixedEncoding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        for (int bits : {2048, 1025}) {
            EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
            ASSERT_NE(k, nullptr);
            keys().push_back(k);
        }
    }
    static void TearDownTestSuite() {
        for (EVP_PKEY* k : keys()) EVP_PKEY_free(k);
        keys().clear();
    }
    static std::vector<EVP_PKEY*>& keys() {
        static std::vector<EVP_PKEY*> v;
        return v;
    }
    static const RSA* rsa(size_t i) { return EVP_PKEY_get0_RSA(keys()[i]); }
    static unsigned int k_of(const RSA* r) { return static_cast<unsigned int>(RSA_size(r)); }
};

constexpr R_CK_METHOD_GETTER kOaepEncrypt[] = {ri_rsa_oaep_encode_method, ri_rsa_pub_method, nullptr};
constexpr R_CK_METHOD_GETTER kPssSign[] = {ri_rsa_pss_sign_method, ri_rsa_priv_method, nullptr};

// OAEP with a fixed seed equals OpenSSL's encoding with that seed, encrypted
// with the same public key; repeated runs give the same ciphertext.
TEST_F(RsaFixedEncoding, OaepWithAFixedSeedEqualsOpenSsl) {
    struct Case {
        size_t key;
        int hash, mgf;
        size_t msg_len, label_len, seed_extra;
    };
    const Case cases[] = {
        {0, R_CR_ID_SHA256, R_CR_ID_SHA256, 32, 0, 0}, {0, R_CR_ID_SHA1, R_CR_ID_SHA1, 0, 5, 0},
        {0, R_CR_ID_SHA256, R_CR_ID_SHA1, 190, 0, 3},  {1, R_CR_ID_SHA384, R_CR_ID_SHA384, 17, 9, 0},
        {1, R_CR_ID_SHA1, R_CR_ID_SHA256, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " hash " << c.hash << " mgf " << c.mgf << " msg "
                                        << c.msg_len);
        const RSA* r = rsa(c.key);
        const unsigned int k = k_of(r);
        const auto hl = static_cast<size_t>(EVP_MD_get_size(md_of(c.hash)));
        const Bytes seed = fixed_pattern(hl + c.seed_extra, 0x31), msg = fixed_pattern(c.msg_len, 0x5A),
                    label = fixed_pattern(c.label_len, 0x11);
        EncodingChain ch;
        ASSERT_EQ(ch.build(kOaepEncrypt, r, false), 0);
        ASSERT_EQ(ch.set_int(RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_HASH, c.hash), 0);
        ASSERT_EQ(ch.set_int(RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_MGF1, c.mgf), 0);
        ASSERT_EQ(ch.set_bytes(RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_LABEL, label), 0);
        ASSERT_EQ(ch.set_bytes(RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_SEED, seed), 0);
        Bytes ours, again;
        ASSERT_EQ(ch.run(RI_RSA_OP_PUB_ENCRYPT, msg, &ours, k), 0);
        ASSERT_EQ(ch.run(RI_RSA_OP_PUB_ENCRYPT, msg, &again, k), 0);
        EXPECT_EQ(ours, again);

        // OpenSSL: the seed is its first random bytes (of the digest length)
        Bytes em(k), want(k);
        {
            FixedRandom fixed(Bytes(seed.begin(), seed.begin() + static_cast<long>(hl)));
            ASSERT_EQ(RSA_padding_add_PKCS1_OAEP_mgf1(em.data(), static_cast<int>(k), msg.data(),
                                                      static_cast<int>(msg.size()), label.data(),
                                                      static_cast<int>(label.size()), md_of(c.hash), md_of(c.mgf)),
                      1);
        }
        ASSERT_EQ(RSA_public_encrypt(static_cast<int>(k), em.data(), want.data(), const_cast<RSA*>(r), RSA_NO_PADDING),
                  static_cast<int>(k));
        EXPECT_EQ(ours, want);
    }
}

// A seed shorter than the digest is refused; clearing the seed returns to
// random seeds (two encryptions differ).
TEST_F(RsaFixedEncoding, OaepRefusesAShortSeedAndClearsIt) {
    const RSA* r = rsa(0);
    const unsigned int k = k_of(r);
    EncodingChain ch;
    ASSERT_EQ(ch.build(kOaepEncrypt, r, false), 0);
    ASSERT_EQ(ch.set_int(RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_BOTH, R_CR_ID_SHA256), 0);
    Bytes out;
    for (size_t len : {1u, 20u, 31u}) {
        ASSERT_EQ(ch.set_bytes(RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_SEED, fixed_pattern(len, 1)), 0);
        EXPECT_EQ(ch.run(RI_RSA_OP_PUB_ENCRYPT, fixed_pattern(10, 2), &out, k), R_ERROR_BAD_LENGTH) << len;
    }
    // cleared: with no random generator attached the encoder has no seed
    ASSERT_EQ(r_ck_method_call(ch.head, RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_SEED, nullptr), 0);
    EXPECT_EQ(ch.run(RI_RSA_OP_PUB_ENCRYPT, fixed_pattern(10, 2), &out, k), R_ERROR_INTERNAL_ERROR);
}

// PSS with a fixed salt: the signature opened with the public key is
// OpenSSL's EMSA-PSS encoding with that salt, and OpenSSL verifies it with
// the salt's length.
TEST_F(RsaFixedEncoding, PssWithAFixedSaltEqualsOpenSsl) {
    struct Case {
        size_t key;
        int hash, mgf;
        size_t salt_len;
    };
    const Case cases[] = {
        {0, R_CR_ID_SHA256, 0, 32}, {0, R_CR_ID_SHA256, 0, 20},
        {0, R_CR_ID_SHA1, 0, 1},    {0, R_CR_ID_SHA256, R_CR_ID_SHA1, 64},
        {1, R_CR_ID_SHA384, 0, 48}, {1, R_CR_ID_SHA256, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " hash " << c.hash << " salt " << c.salt_len);
        const RSA* r = rsa(c.key);
        const unsigned int k = k_of(r);
        const EVP_MD* md = md_of(c.hash);
        const Bytes salt = fixed_pattern(c.salt_len, 0x77);
        Bytes mhash(static_cast<size_t>(EVP_MD_get_size(md)));
        const Bytes text = fixed_pattern(100, 3);
        ASSERT_EQ(EVP_Digest(text.data(), text.size(), mhash.data(), nullptr, md, nullptr), 1);

        EncodingChain ch;
        ASSERT_EQ(ch.build(kPssSign, r, true), 0);
        ASSERT_EQ(ch.set_int(RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_HASH, c.hash), 0);
        ASSERT_EQ(ch.set_int(RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_MGF1, c.mgf), 0);
        ASSERT_EQ(ch.set_bytes(RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_SALT, salt), 0);
        Bytes sig, again;
        ASSERT_EQ(ch.run(RI_RSA_OP_PRIV_ENCRYPT, mhash, &sig, k), 0);
        ASSERT_EQ(ch.run(RI_RSA_OP_PRIV_ENCRYPT, mhash, &again, k), 0);
        EXPECT_EQ(sig, again);
        ASSERT_EQ(sig.size(), k);

        Bytes opened(k), want(k);
        ASSERT_EQ(
            RSA_public_decrypt(static_cast<int>(k), sig.data(), opened.data(), const_cast<RSA*>(r), RSA_NO_PADDING),
            static_cast<int>(k));
        {
            FixedRandom fixed(salt);
            const EVP_MD* mgf = c.mgf ? md_of(c.mgf) : md;
            ASSERT_EQ(RSA_padding_add_PKCS1_PSS_mgf1(const_cast<RSA*>(r), want.data(), mhash.data(), md, mgf,
                                                     static_cast<int>(c.salt_len)),
                      1);
        }
        EXPECT_EQ(opened, want);
        EXPECT_EQ(RSA_verify_PKCS1_PSS_mgf1(const_cast<RSA*>(r), mhash.data(), md, c.mgf ? md_of(c.mgf) : md,
                                            opened.data(), static_cast<int>(c.salt_len)),
                  1);
    }
}

// A fixed salt whose length differs from a salt length set besides it is
// refused; an item without data sets only the salt length (refused when it
// does not fit the modulus).
TEST_F(RsaFixedEncoding, PssSaltLengthsThatDisagreeAreRefused) {
    const RSA* r = rsa(0);
    const unsigned int k = k_of(r);
    Bytes mhash(32, 0xAB), sig;
    EncodingChain ch;
    ASSERT_EQ(ch.build(kPssSign, r, true), 0);
    ASSERT_EQ(ch.set_int(RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_HASH, R_CR_ID_SHA256), 0);
    ASSERT_EQ(ch.set_bytes(RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_SALT, fixed_pattern(32, 9)), 0);
    for (int32_t len : {0, 31, 33}) {
        ASSERT_EQ(ch.set_int(RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_SALT_LEN, len), 0);
        EXPECT_EQ(ch.run(RI_RSA_OP_PRIV_ENCRYPT, mhash, &sig, k), R_ERROR_BAD_LENGTH) << len;
    }
    ASSERT_EQ(ch.set_int(RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_SALT_LEN, 32), 0);
    EXPECT_EQ(ch.run(RI_RSA_OP_PRIV_ENCRYPT, mhash, &sig, k), 0);

    // a salt too long for the modulus: emLen < hLen + sLen + 2
    ASSERT_EQ(ch.set_bytes(RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_SALT, fixed_pattern(k - 32 - 1, 9)), 0);
    EXPECT_EQ(ch.run(RI_RSA_OP_PRIV_ENCRYPT, mhash, &sig, k), R_ERROR_BAD_LENGTH);
    ASSERT_EQ(ch.set_bytes(RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_SALT, fixed_pattern(k - 32 - 2, 9)), 0);
    EXPECT_EQ(ch.run(RI_RSA_OP_PRIV_ENCRYPT, mhash, &sig, k), 0);

    // without data: the salt length only, and the salt then comes from the
    // random generator, which this chain lacks
    R_ITEM only_len = {20, nullptr};
    ASSERT_EQ(r_ck_method_call(ch.head, RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_SALT, &only_len), 0);
    EXPECT_EQ(ch.run(RI_RSA_OP_PRIV_ENCRYPT, mhash, &sig, k), R_ERROR_INTERNAL_ERROR);
}

}  // namespace

#pragma GCC diagnostic pop
