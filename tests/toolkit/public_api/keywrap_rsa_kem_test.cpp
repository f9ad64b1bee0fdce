// RSA-KEM-KWS key wrap objects through the public route, checked against an
// oracle made of OpenSSL primitives: raw RSA (no padding), the single-step
// KDF "SSKDF" with the digest, and AES key wrap with padding. The oracle
// opens what we wrap and wraps what we open; tampered ciphertexts are all
// refused with the one status and the target key keeps what it held.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "public_fixture.h"
#include "r_pkey.h"
#include "r_skey.h"
#include "rsa_oracle.h"

namespace {

using rsaoracle::Bytes;
using rsaoracle::unhex;
using Evp = rsaoracle::EvpKey;
using pubtest::hex;

// The parameters of one RSA-KEM-KWS algorithm for the oracle.
struct Kem {
    const char* name;
    int alg;
    int kdf, wrap;  // set by the caller when alg is the generic one
    const char* digest;
    const EVP_CIPHER* (*kwp)();
    size_t kek_len;
};

Bytes sskdf(const char* digest, const Bytes& z, const Bytes& other, size_t len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
    EVP_KDF_CTX* x = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    OSSL_PARAM params[4];
    size_t i = 0;
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(z.data()), z.size());
    if (!other.empty())
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(other.data()),
                                                        other.size());
    params[i] = OSSL_PARAM_construct_end();
    Bytes out(len);
    const int ok = EVP_KDF_derive(x, out.data(), out.size(), params);
    EVP_KDF_CTX_free(x);
    return ok == 1 ? out : Bytes();
}

// AES key wrap (with or without padding) of OpenSSL; iv empty: the default.
bool kwp(const EVP_CIPHER* c, bool encrypt, const Bytes& kek, const Bytes& in, Bytes* out, const Bytes& iv = {}) {
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(x, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int ok = EVP_CipherInit_ex(x, c, nullptr, kek.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    out->assign(in.size() + 16, 0);
    int n = 0, m = 0;
    ok = ok && EVP_CipherUpdate(x, out->data(), &n, in.data(), static_cast<int>(in.size())) > 0;
    ok = ok && EVP_CipherFinal_ex(x, out->data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(x);
    out->resize(ok ? static_cast<size_t>(n + m) : 0);
    return ok;
}

bool raw_rsa(EVP_PKEY* k, bool encrypt, const Bytes& in, Bytes* out) {
    EVP_PKEY_CTX* x = EVP_PKEY_CTX_new(k, nullptr);
    int ok = (encrypt ? EVP_PKEY_encrypt_init(x) : EVP_PKEY_decrypt_init(x)) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(x, RSA_NO_PADDING) == 1;
    out->assign(static_cast<size_t>(EVP_PKEY_get_size(k)), 0);
    size_t n = out->size();
    ok = ok && (encrypt ? EVP_PKEY_encrypt(x, out->data(), &n, in.data(), in.size())
                        : EVP_PKEY_decrypt(x, out->data(), &n, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(x);
    out->resize(ok ? n : 0);
    return ok;
}

const Kem kKems[] = {
    {"aes128 sha256", R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA256, 0, 0, "SHA256", EVP_aes_128_wrap_pad, 16},
    {"aes128 sha512/256", R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA512_256, 0, 0, "SHA512-256", EVP_aes_128_wrap_pad, 16},
    {"aes192 sha384", R_CR_ID_KW_RSA_KEM_KWS_AES192_KDF_SHA384, 0, 0, "SHA384", EVP_aes_192_wrap_pad, 24},
    {"aes256 sha512", R_CR_ID_KW_RSA_KEM_KWS_AES256_KDF_SHA512, 0, 0, "SHA512", EVP_aes_256_wrap_pad, 32},
    {"generic aes256 sha256", R_CR_ID_KW_RSA_KEM_KWS, R_CR_ID_KDF_SS_SHA256, R_CR_ID_KW_PAD_AES_256, "SHA256",
     EVP_aes_256_wrap_pad, 32},
    {"generic aes192 sha512", R_CR_ID_KW_RSA_KEM_KWS, R_CR_ID_KDF_SS_SHA512, R_CR_ID_KW_PAD_AES_192, "SHA512",
     EVP_aes_192_wrap_pad, 24},
};

class RsaKem : public PublicContext {
protected:
    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), R_ERROR_NONE);
    }
    void TearDown() override {
        for (R_SKEY* k : skeys) R_SKEY_free(k);
        for (R_PKEY* k : pkeys) R_PKEY_free(k);
        for (R_CR* c : objs) R_CR_free(c);
        R_PKEY_CTX_delete(&pctx);
        PublicContext::TearDown();
    }
    R_PKEY* key_from_der(const Bytes& der) {
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_RSA, static_cast<unsigned int>(der.size()),
                                        der.data(), &used, &k),
                  R_ERROR_NONE);
        if (k) pkeys.push_back(k);
        return k;
    }
    R_SKEY* skey(const Bytes& b) {
        R_ITEM it{static_cast<unsigned int>(b.size()), const_cast<unsigned char*>(b.data())};
        R_SKEY* k = nullptr;
        EXPECT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &it, &k), R_ERROR_NONE);
        skeys.push_back(k);
        return k;
    }
    static Bytes skey_bytes(R_SKEY* k) {
        R_ITEM got{0, nullptr};
        if (R_SKEY_get_info(k, R_SKEY_INFO_ID_BYTES, &got) != 0) return {};
        return Bytes(got.data, got.data + got.len);
    }
    // An object of the direction initialised with the key, then given the
    // caller's settings of the generic algorithm and the other information.
    int object(const Kem& c, bool wrap, R_PKEY* key, const Bytes& other, R_CR** out) {
        R_CR* cr = nullptr;
        int st = R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, c.alg, wrap ? R_CR_KW_FLAG_WRAP : R_CR_KW_FLAG_UNWRAP, &cr);
        if (st) return st;
        objs.push_back(cr);
        *out = cr;
        // the settings reach the object once it is initialised
        st = wrap ? R_CR_keywrap_init_wrap(cr, key, 0) : R_CR_keywrap_init_unwrap(cr, key, 0);
        if (st) return st;
        int32_t kdf = c.kdf, kw = c.wrap;
        if (c.kdf && (st = R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_KDF_ALG, &kdf)) != 0) return st;
        if (c.wrap && (st = R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_WRAP_ALG, &kw)) != 0) return st;
        R_ITEM o{static_cast<unsigned int>(other.size()), const_cast<unsigned char*>(other.data())};
        if (!other.empty() && (st = R_CR_set_info(cr, R_CR_INFO_ID_KDF_INFO, &o)) != 0) return st;
        return 0;
    }
    static int wrap_with(R_CR* cr, void* key, Bytes* out) {
        unsigned int n = 0;
        int st = R_CR_keywrap_wrap(cr, key, nullptr, &n);
        if (st) return st;
        out->assign(n, 0);
        st = R_CR_keywrap_wrap(cr, key, out->data(), &n);
        out->resize(st ? 0 : n);
        return st;
    }
    // Unwraps into a fresh secret key holding 0x55: its bytes afterwards.
    std::pair<int, std::string> unwrap_into(R_CR* cr, const Bytes& in) {
        R_SKEY* target = skey(Bytes{0x55});
        void* tp = target;
        const int st = R_CR_keywrap_unwrap(cr, in.data(), static_cast<unsigned int>(in.size()), &tp);
        return {st, hex(skey_bytes(target))};
    }

    R_PKEY_CTX* pctx = nullptr;
    std::vector<R_SKEY*> skeys;
    std::vector<R_PKEY*> pkeys;
    std::vector<R_CR*> objs;
};

// Every algorithm with 2048- and 3072-bit keys, with and without other
// information: our wrap is opened by the oracle and by our unwrap, and the
// oracle's wrap of a random z is opened by our unwrap.
TEST_F(RsaKem, InteropWithOracleBothWays) {
    const Bytes cek = unhex("00112233445566778899aabbccddeeff1021324354657687");
    for (int bits : {2048, 3072}) {
        Evp k;
        k.k = EVP_RSA_gen(static_cast<unsigned int>(bits));
        ASSERT_NE(k.k, nullptr);
        R_PKEY* priv = key_from_der(rsaoracle::pkcs8_of(k.k));
        R_PKEY* pub = key_from_der(rsaoracle::spki_of(k.k));
        ASSERT_NE(priv, nullptr);
        ASSERT_NE(pub, nullptr);
        const size_t n = static_cast<size_t>(bits / 8);
        for (const Kem& c : kKems) {
            for (const Bytes& other : {Bytes(), Bytes{'r', 'e', 'c', 'i', 'p', 'i', 'e', 'n', 't'}}) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bits) + (other.empty() ? "" : " other"));
                R_CR* w = nullptr;
                ASSERT_EQ(object(c, true, pub, other, &w), R_ERROR_NONE);
                Bytes wrapped;
                ASSERT_EQ(wrap_with(w, skey(cek), &wrapped), R_ERROR_NONE);
                ASSERT_EQ(wrapped.size(), n + cek.size() + 8);
                Bytes again;
                ASSERT_EQ(wrap_with(w, skey(cek), &again), R_ERROR_NONE);
                EXPECT_NE(hex(again), hex(wrapped)) << "z is drawn afresh";

                // ours -> oracle
                Bytes z;
                ASSERT_TRUE(raw_rsa(k.k, false, Bytes(wrapped.begin(), wrapped.begin() + n), &z));
                ASSERT_EQ(z.size(), n);
                EXPECT_EQ(z[0], 0);
                const Bytes kek = sskdf(c.digest, z, other, c.kek_len);
                ASSERT_EQ(kek.size(), c.kek_len);
                Bytes plain;
                ASSERT_TRUE(kwp(c.kwp(), false, kek, Bytes(wrapped.begin() + n, wrapped.end()), &plain));
                EXPECT_EQ(hex(plain), hex(cek));

                // ours -> ours
                R_CR* u = nullptr;
                ASSERT_EQ(object(c, false, priv, other, &u), R_ERROR_NONE);
                EXPECT_EQ(unwrap_into(u, wrapped), std::make_pair(R_ERROR_NONE, hex(cek)));

                // oracle -> ours
                Bytes z2(n);
                ASSERT_EQ(RAND_bytes(z2.data() + 1, static_cast<int>(n - 1)), 1);
                z2[0] = 0;
                Bytes c0, c1;
                ASSERT_TRUE(raw_rsa(k.k, true, z2, &c0));
                ASSERT_TRUE(kwp(c.kwp(), true, sskdf(c.digest, z2, other, c.kek_len), cek, &c1));
                c0.insert(c0.end(), c1.begin(), c1.end());
                EXPECT_EQ(unwrap_into(u, c0), std::make_pair(R_ERROR_NONE, hex(cek)));
            }
        }
    }
}

// Tampered ciphertexts: a changed RSA block, a changed wrapped part, a
// truncated one, a block not below the modulus, the other information of
// another party. All give R_ERROR_BAD_DATA and leave the target as it was;
// nothing after the RSA block is a length error.
TEST_F(RsaKem, TamperedRefusedWithOneStatus) {
    rsaoracle::KeyPair k;
    ASSERT_EQ(rsaoracle::make_key_pair(pctx, 2048, &k), R_ERROR_NONE);
    R_PKEY *pub = k.pub, *priv = k.priv;
    const Kem& c = kKems[0];
    const Bytes cek(16, 0xa7);
    R_CR* w = nullptr;
    ASSERT_EQ(object(c, true, pub, {}, &w), R_ERROR_NONE);
    Bytes good;
    ASSERT_EQ(wrap_with(w, skey(cek), &good), R_ERROR_NONE);
    ASSERT_EQ(good.size(), 256u + 24u);
    R_CR* u = nullptr;
    ASSERT_EQ(object(c, false, priv, {}, &u), R_ERROR_NONE);
    ASSERT_EQ(unwrap_into(u, good), std::make_pair(R_ERROR_NONE, hex(cek)));

    struct Case {
        const char* name;
        Bytes ct;
    };
    std::vector<Case> cases;
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    cases.push_back({"C first byte", flipped(0)});
    cases.push_back({"C middle", flipped(128)});
    cases.push_back({"C last byte", flipped(255)});
    cases.push_back({"wrapped first byte", flipped(256)});
    cases.push_back({"wrapped last byte", flipped(good.size() - 1)});
    cases.push_back({"truncated by a block", Bytes(good.begin(), good.end() - 8)});
    cases.push_back({"truncated by a byte", Bytes(good.begin(), good.end() - 1)});
    cases.push_back({"one block after C", Bytes(good.begin(), good.begin() + 264)});
    Bytes extended = good;
    extended.insert(extended.end(), 8, 0);
    cases.push_back({"extended by a block", extended});
    Bytes high = good;
    std::fill(high.begin(), high.begin() + 256, 0xff);
    cases.push_back({"C above the modulus", high});
    // C equal to the modulus
    Bytes mod = good;
    {
        BIGNUM* nbn = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(k.k, "n", &nbn), 1);
        ASSERT_EQ(BN_bn2binpad(nbn, mod.data(), 256), 256);
        BN_free(nbn);
    }
    cases.push_back({"C equal to the modulus", mod});
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(unwrap_into(u, t.ct), std::make_pair(R_ERROR_BAD_DATA, std::string("55")));
    }
    // other information that differs from the wrapper's
    R_CR* u2 = nullptr;
    ASSERT_EQ(object(c, false, priv, Bytes{'x'}, &u2), R_ERROR_NONE);
    EXPECT_EQ(unwrap_into(u2, good), std::make_pair(R_ERROR_BAD_DATA, std::string("55")));
    // exactly the RSA block, or less: a length error
    for (size_t len : {256u, 100u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(unwrap_into(u, Bytes(good.begin(), good.begin() + len)),
                  std::make_pair(R_ERROR_BAD_LENGTH, std::string("55")));
    }
}

// The generic algorithm needs its KDF, key wrap algorithm and KEK length;
// a KEK length set before the key wrap algorithm is kept, one set after it
// replaces the algorithm's key size, and a KEK length the algorithm cannot
// take is refused.
TEST_F(RsaKem, GenericSettings) {
    rsaoracle::KeyPair k;
    ASSERT_EQ(rsaoracle::make_key_pair(pctx, 2048, &k), R_ERROR_NONE);
    R_PKEY *pub = k.pub, *priv = k.priv;
    const Bytes cek(32, 0x3c);
    int32_t kdf = R_CR_ID_KDF_SS_SHA256, kw128 = R_CR_ID_KW_PAD_AES_128, kw256 = R_CR_ID_KW_PAD_AES_256;
    uint32_t len16 = 16, len32 = 32;
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_RSA_KEM_KWS, R_CR_KW_FLAG_WRAP, &cr), R_ERROR_NONE);
    objs.push_back(cr);
    ASSERT_EQ(R_CR_keywrap_init_wrap(cr, pub, 0), R_ERROR_NONE);
    Bytes out;
    EXPECT_EQ(wrap_with(cr, skey(cek), &out), R_ERROR_INVALID_STATE);
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_KDF_ALG, &kdf), R_ERROR_NONE);
    EXPECT_EQ(wrap_with(cr, skey(cek), &out), R_ERROR_INVALID_STATE);
    // a KEK length set first is kept: 32 bytes do not suit AES-128
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KEY_LEN, &len32), R_ERROR_NONE);
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_WRAP_ALG, &kw128), R_ERROR_NONE);
    EXPECT_EQ(wrap_with(cr, skey(cek), &out), R_ERROR_BAD_LENGTH);
    // set after, it replaces the key size
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KEY_LEN, &len16), R_ERROR_NONE);
    ASSERT_EQ(wrap_with(cr, skey(cek), &out), R_ERROR_NONE);
    EXPECT_EQ(out.size(), 256u + 40u);
    // the oracle opens it with AES-128 and a 16-byte KEK
    Bytes z, plain;
    ASSERT_TRUE(raw_rsa(k.k, false, Bytes(out.begin(), out.begin() + 256), &z));
    ASSERT_TRUE(
        kwp(EVP_aes_128_wrap_pad(), false, sskdf("SHA256", z, {}, 16), Bytes(out.begin() + 256, out.end()), &plain));
    EXPECT_EQ(hex(plain), hex(cek));
    // a key wrap algorithm on a fresh object brings its key size
    const Kem generic = {"g", R_CR_ID_KW_RSA_KEM_KWS, kdf, kw256, "SHA256", EVP_aes_256_wrap_pad, 32};
    R_CR* u = nullptr;
    ASSERT_EQ(object(generic, false, priv, {}, &u), R_ERROR_NONE);
    EXPECT_EQ(unwrap_into(u, out).first, R_ERROR_BAD_DATA);
    // unknown KDF and key wrap algorithms are refused
    int32_t sha256 = R_CR_ID_SHA256;
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_KDF_ALG, &sha256), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_WRAP_ALG, &sha256), R_ERROR_NOT_SUPPORTED);
}

// The caller's KDF object (51003) and key wrap object (51004) with a KEK
// length (30002), set before or after init: every single-step KDF digest
// with AES key wrap and AES key wrap with padding of each size, the KDF's
// digest and the key wrap object's IV carried into the operation. The
// oracle opens what we wrap and wraps what we open.
TEST_F(RsaKem, CallerObjectsInteropBothWays) {
    struct Combo {
        const char* name;
        int kdf;
        int32_t kdf_digest;  // set on the caller's KDF object when not 0
        const char* digest;
        int kw;
        const EVP_CIPHER* (*evp)();
        uint32_t kek_len;
        const char* iv;  // set on the caller's key wrap object when not empty
        bool before_init;
    };
    const Combo kCombos[] = {
        {"aes128 kw sha256", R_CR_ID_KDF_SS_SHA256, 0, "SHA256", R_CR_ID_AES_128_KW, EVP_aes_128_wrap, 16, "", true},
        {"aes192 kw sha384", R_CR_ID_KDF_SS_SHA384, 0, "SHA384", R_CR_ID_AES_192_KW, EVP_aes_192_wrap, 24, "", false},
        {"aes256 kw sha512", R_CR_ID_KDF_SS_SHA512, 0, "SHA512", R_CR_ID_AES_256_KW, EVP_aes_256_wrap, 32, "", true},
        {"aes128 kw iv sha224", R_CR_ID_KDF_SS_SHA224, 0, "SHA224", R_CR_ID_AES_128_KW, EVP_aes_128_wrap, 16,
         "0123456789abcdef", true},
        {"aes128 kwp sha512/224", R_CR_ID_KDF_SS_SHA512_224, 0, "SHA512-224", R_CR_ID_KW_PAD_AES_128,
         EVP_aes_128_wrap_pad, 16, "", false},
        {"aes192 kwp generic sha384", R_CR_ID_KDF_SS, R_CR_ID_SHA384, "SHA384", R_CR_ID_KW_PAD_AES_192,
         EVP_aes_192_wrap_pad, 24, "", true},
        {"aes256 kwp sha512/256", R_CR_ID_KDF_SS_SHA512_256, 0, "SHA512-256", R_CR_ID_KW_PAD_AES_256,
         EVP_aes_256_wrap_pad, 32, "", true},
    };
    rsaoracle::KeyPair k;
    ASSERT_EQ(rsaoracle::make_key_pair(pctx, 2048, &k), R_ERROR_NONE);
    R_PKEY *pub = k.pub, *priv = k.priv;
    const Bytes cek = unhex("00112233445566778899aabbccddeeff0001020304050607");
    const Bytes other{'p', 'a', 'r', 't', 'y'};
    const size_t n = 256;
    for (const Combo& c : kCombos) {
        SCOPED_TRACE(c.name);
        const Bytes iv = unhex(c.iv);
        // the caller's objects, configured as the caller likes
        auto caller_objects = [&](R_CR** kdf, R_CR** kw) {
            ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KDF, c.kdf, 0, kdf), R_ERROR_NONE);
            objs.push_back(*kdf);
            if (c.kdf_digest) {
                int32_t d = c.kdf_digest;
                ASSERT_EQ(R_CR_set_info(*kdf, R_CR_INFO_ID_KDF_DIGEST, &d), R_ERROR_NONE);
            }
            ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, c.kw, 0, kw), R_ERROR_NONE);
            objs.push_back(*kw);
            if (!iv.empty()) {
                R_ITEM it{static_cast<unsigned int>(iv.size()), const_cast<unsigned char*>(iv.data())};
                ASSERT_EQ(R_CR_set_info(*kw, R_CR_INFO_ID_KW_IV, &it), R_ERROR_NONE);
            }
        };
        auto kem = [&](bool wrap, R_PKEY* key) -> R_CR* {
            R_CR *kdf = nullptr, *kw = nullptr;
            caller_objects(&kdf, &kw);
            R_CR* cr = nullptr;
            EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_RSA_KEM_KWS,
                               wrap ? R_CR_KW_FLAG_WRAP : R_CR_KW_FLAG_UNWRAP, &cr),
                      R_ERROR_NONE);
            if (!cr) return nullptr;
            objs.push_back(cr);
            auto init = [&] {
                EXPECT_EQ(wrap ? R_CR_keywrap_init_wrap(cr, key, 0) : R_CR_keywrap_init_unwrap(cr, key, 0),
                          R_ERROR_NONE);
            };
            if (!c.before_init) init();
            uint32_t len = c.kek_len;
            R_ITEM o{static_cast<unsigned int>(other.size()), const_cast<unsigned char*>(other.data())};
            EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_KDF_OBJ, kdf), R_ERROR_NONE);
            EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_WRAP_OBJ, kw), R_ERROR_NONE);
            EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KEY_LEN, &len), R_ERROR_NONE);
            EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_INFO, &o), R_ERROR_NONE);
            if (c.before_init) init();
            return cr;
        };
        R_CR* w = kem(true, pub);
        ASSERT_NE(w, nullptr);
        Bytes wrapped;
        ASSERT_EQ(wrap_with(w, skey(cek), &wrapped), R_ERROR_NONE);
        ASSERT_EQ(wrapped.size(), n + cek.size() + 8);

        // ours -> oracle
        Bytes z, plain;
        ASSERT_TRUE(raw_rsa(k.k, false, Bytes(wrapped.begin(), wrapped.begin() + n), &z));
        const Bytes kek = sskdf(c.digest, z, other, c.kek_len);
        ASSERT_TRUE(kwp(c.evp(), false, kek, Bytes(wrapped.begin() + n, wrapped.end()), &plain, iv));
        EXPECT_EQ(hex(plain), hex(cek));

        // ours -> ours
        R_CR* u = kem(false, priv);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(unwrap_into(u, wrapped), std::make_pair(R_ERROR_NONE, hex(cek)));

        // oracle -> ours
        Bytes z2(n), c1;
        ASSERT_EQ(RAND_bytes(z2.data() + 1, static_cast<int>(n - 1)), 1);
        z2[0] = 0;
        Bytes c0;
        ASSERT_TRUE(raw_rsa(k.k, true, z2, &c0));
        ASSERT_TRUE(kwp(c.evp(), true, sskdf(c.digest, z2, other, c.kek_len), cek, &c1, iv));
        c0.insert(c0.end(), c1.begin(), c1.end());
        EXPECT_EQ(unwrap_into(u, c0), std::make_pair(R_ERROR_NONE, hex(cek)));
    }
}

// The KEM holds its own references: the caller may free its objects after
// setting them, and what the caller keeps is never given z or the KEK.
TEST_F(RsaKem, CallerObjectsSharedNotTouched) {
    rsaoracle::KeyPair k;
    ASSERT_EQ(rsaoracle::make_key_pair(pctx, 2048, &k), R_ERROR_NONE);
    R_PKEY *pub = k.pub, *priv = k.priv;
    R_CR *kdf = nullptr, *kw = nullptr, *w = nullptr, *u = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KDF, R_CR_ID_KDF_SS_SHA256, 0, &kdf), R_ERROR_NONE);
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_PAD_AES_128, 0, &kw), R_ERROR_NONE);
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_RSA_KEM_KWS, R_CR_KW_FLAG_WRAP, &w), R_ERROR_NONE);
    objs.push_back(w);
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_RSA_KEM_KWS, R_CR_KW_FLAG_UNWRAP, &u), R_ERROR_NONE);
    objs.push_back(u);
    uint32_t len = 16;
    for (R_CR* cr : {w, u}) {
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_KDF_OBJ, kdf), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_WRAP_OBJ, kw), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KEY_LEN, &len), R_ERROR_NONE);
    }
    ASSERT_EQ(R_CR_keywrap_init_wrap(w, pub, 0), R_ERROR_NONE);
    ASSERT_EQ(R_CR_keywrap_init_unwrap(u, priv, 0), R_ERROR_NONE);
    const Bytes cek(20, 0x6b);
    Bytes wrapped;
    ASSERT_EQ(wrap_with(w, skey(cek), &wrapped), R_ERROR_NONE);
    // the caller's KDF object holds no secret and its key wrap object no key
    R_ITEM secret{1, nullptr};
    ASSERT_EQ(R_CR_get_info(kdf, R_CR_INFO_ID_KDF_SECRET, &secret), R_ERROR_NONE);
    EXPECT_EQ(secret.len, 0u);
    unsigned int n = 0;
    EXPECT_NE(R_CR_keywrap_wrap(kw, skey(cek), nullptr, &n), R_ERROR_NONE)
        << "the caller's key wrap object is not initialised by the KEM";
    R_CR_free(kdf);
    R_CR_free(kw);
    EXPECT_EQ(unwrap_into(u, wrapped), std::make_pair(R_ERROR_NONE, hex(cek)));
    Bytes again;
    EXPECT_EQ(wrap_with(w, skey(cek), &again), R_ERROR_NONE);
    EXPECT_EQ(unwrap_into(u, again), std::make_pair(R_ERROR_NONE, hex(cek)));
}

// Every setting the RSA-KEM-KWS object takes may be made before init: the
// KDF and key wrap algorithm ids, the KEK length, the other information and
// the random object. With a one-time pad as the random object, z is the pad
// and the whole output is the oracle's.
TEST_F(RsaKem, SettingsBeforeInit) {
    rsaoracle::KeyPair k;
    ASSERT_EQ(rsaoracle::make_key_pair(pctx, 2048, &k), R_ERROR_NONE);
    R_PKEY *pub = k.pub, *priv = k.priv;
    const size_t n = 256;
    // one z for the length query, one for the wrap
    Bytes pad(2 * (n - 1));
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<unsigned char>(i * 7 + 1);
    R_CR* rnd = nullptr;
    ASSERT_EQ(rsaoracle::one_time_pad(cctx, pad, &rnd), R_ERROR_NONE);
    objs.push_back(rnd);

    const Bytes other{'o', 't', 'h', 'e', 'r'};
    auto configured = [&](uint32_t flag) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_RSA_KEM_KWS, flag, &cr), R_ERROR_NONE);
        objs.push_back(cr);
        int32_t kdf = R_CR_ID_KDF_SS_SHA384, kw = R_CR_ID_AES_192_KW;
        R_ITEM o{static_cast<unsigned int>(other.size()), const_cast<unsigned char*>(other.data())};
        EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_KDF_ALG, &kdf), R_ERROR_NONE);
        EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_WRAP_ALG, &kw), R_ERROR_NONE);
        EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_INFO, &o), R_ERROR_NONE);
        return cr;
    };
    R_CR* w = configured(R_CR_KW_FLAG_WRAP);
    ASSERT_EQ(R_CR_set_info(w, R_CR_INFO_ID_RANDOM, rnd), R_ERROR_NONE);
    ASSERT_EQ(R_CR_keywrap_init_wrap(w, pub, 0), R_ERROR_NONE);
    const Bytes cek = unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    Bytes wrapped;
    ASSERT_EQ(wrap_with(w, skey(cek), &wrapped), R_ERROR_NONE);

    // z is the second half of the pad: the length query drew the first
    Bytes z{0};
    z.insert(z.end(), pad.begin() + static_cast<long>(n - 1), pad.end());
    Bytes c0, c1;
    ASSERT_TRUE(raw_rsa(k.k, true, z, &c0));
    ASSERT_TRUE(kwp(EVP_aes_192_wrap(), true, sskdf("SHA384", z, other, 24), cek, &c1));
    c0.insert(c0.end(), c1.begin(), c1.end());
    EXPECT_EQ(hex(wrapped), hex(c0));

    R_CR* u = configured(R_CR_KW_FLAG_UNWRAP);
    ASSERT_EQ(R_CR_keywrap_init_unwrap(u, priv, 0), R_ERROR_NONE);
    EXPECT_EQ(unwrap_into(u, wrapped), std::make_pair(R_ERROR_NONE, hex(cek)));
    // settings survive a second init with the same key
    ASSERT_EQ(R_CR_keywrap_init_unwrap(u, priv, 0), R_ERROR_NONE);
    EXPECT_EQ(unwrap_into(u, wrapped), std::make_pair(R_ERROR_NONE, hex(cek)));
}

// Settings refused: objects of the wrong kind, ids the algorithm does not
// take (before init at once, after init by the bound algorithm), and
// operations missing a KDF, a key wrap object or a KEK length.
TEST_F(RsaKem, BadSettings) {
    rsaoracle::KeyPair k;
    ASSERT_EQ(rsaoracle::make_key_pair(pctx, 2048, &k), R_ERROR_NONE);
    R_PKEY *pub = k.pub, *priv = k.priv;
    R_CR *digest = nullptr, *kdf = nullptr, *aes = nullptr, *kem = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &digest), R_ERROR_NONE);
    objs.push_back(digest);
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KDF, R_CR_ID_KDF_SS_SHA256, 0, &kdf), R_ERROR_NONE);
    objs.push_back(kdf);
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_AES_128_KW, 0, &aes), R_ERROR_NONE);
    objs.push_back(aes);
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA256, R_CR_KW_FLAG_WRAP, &kem),
              R_ERROR_NONE);
    objs.push_back(kem);
    int32_t sha256 = R_CR_ID_SHA256, kw_alg = R_CR_ID_KW_PAD_AES_128, kem_alg = R_CR_ID_KW_RSA_KEM_KWS, fmt = 0;
    uint32_t len16 = 16;
    Bytes iv(8, 0xa6);
    R_ITEM iv_item{8, iv.data()};

    struct Case {
        const char* name;
        int alg;  // of the object the setting is made on
        int id;
        void* value;
        int before;  // status before init
        int after;   // status after init
    };
    const Case cases[] = {
        {"KDF object of the digest class", R_CR_ID_KW_RSA_KEM_KWS, R_CR_INFO_ID_KW_KEM_KDF_OBJ, digest,
         R_ERROR_BAD_TYPE, R_ERROR_BAD_TYPE},
        {"KDF object of the key wrap class", R_CR_ID_KW_RSA_KEM_KWS, R_CR_INFO_ID_KW_KEM_KDF_OBJ, aes, R_ERROR_BAD_TYPE,
         R_ERROR_BAD_TYPE},
        {"key wrap object of the KDF class", R_CR_ID_KW_RSA_KEM_KWS, R_CR_INFO_ID_KW_KEM_WRAP_OBJ, kdf,
         R_ERROR_BAD_TYPE, R_ERROR_BAD_TYPE},
        {"key wrap object of an RSA algorithm", R_CR_ID_KW_RSA_KEM_KWS, R_CR_INFO_ID_KW_KEM_WRAP_OBJ, kem, R_ERROR_NONE,
         R_ERROR_BAD_TYPE},
        {"key wrap algorithm of an RSA algorithm", R_CR_ID_KW_RSA_KEM_KWS, R_CR_INFO_ID_KW_KEM_WRAP_ALG, &kem_alg,
         R_ERROR_NONE, R_ERROR_NOT_SUPPORTED},
        {"KDF algorithm id of a digest", R_CR_ID_KW_RSA_KEM_KWS, R_CR_INFO_ID_KW_KEM_KDF_ALG, &sha256, R_ERROR_NONE,
         R_ERROR_NOT_SUPPORTED},
        {"random object of the digest class", R_CR_ID_KW_RSA_KEM_KWS, R_CR_INFO_ID_RANDOM, digest, R_ERROR_BAD_TYPE,
         R_ERROR_BAD_TYPE},
        {"IV on RSA-KEM-KWS", R_CR_ID_KW_RSA_KEM_KWS, R_CR_INFO_ID_KW_IV, &iv_item, R_ERROR_BAD_TYPE,
         R_ERROR_NOT_SUPPORTED},
        {"KDF input on RSA-KEM-KWS", R_CR_ID_KW_RSA_KEM_KWS, R_CR_INFO_ID_KDF_SECRET, &iv_item, R_ERROR_BAD_TYPE,
         R_ERROR_NOT_SUPPORTED},
        {"KEK length on AES key wrap", R_CR_ID_AES_128_KW, R_CR_INFO_ID_KEY_LEN, &len16, R_ERROR_BAD_TYPE,
         R_ERROR_NOT_SUPPORTED},
        {"KEM KDF on AES key wrap", R_CR_ID_AES_128_KW, R_CR_INFO_ID_KW_KEM_KDF_ALG, &sha256, R_ERROR_BAD_TYPE,
         R_ERROR_NOT_SUPPORTED},
        {"key wrap object on AES key wrap", R_CR_ID_AES_128_KW, R_CR_INFO_ID_KW_KEM_WRAP_OBJ, aes, R_ERROR_BAD_TYPE,
         R_ERROR_NOT_SUPPORTED},
        {"PWRI cipher on PKCS #1", R_CR_ID_RSA_PKCS1, R_CR_INFO_ID_KW_CIPHER, &kw_alg, R_ERROR_BAD_TYPE,
         R_ERROR_NOT_SUPPORTED},
        {"format on RSA-KEM-KWS", R_CR_ID_KW_RSA_KEM_KWS, R_CR_INFO_ID_KW_FORMAT, &fmt, R_ERROR_NONE, R_ERROR_NONE},
    };
    const Bytes kek(16, 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool rsa = c.alg != R_CR_ID_AES_128_KW;
        R_CR* before = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, c.alg, R_CR_KW_FLAG_WRAP, &before), R_ERROR_NONE);
        objs.push_back(before);
        EXPECT_EQ(R_CR_set_info(before, c.id, c.value), c.before);
        R_CR* after = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, c.alg, R_CR_KW_FLAG_WRAP, &after), R_ERROR_NONE);
        objs.push_back(after);
        ASSERT_EQ(rsa ? R_CR_keywrap_init_wrap(after, pub, 0) : R_CR_keywrap_init_wrap(after, skey(kek), 0),
                  R_ERROR_NONE);
        EXPECT_EQ(R_CR_set_info(after, c.id, c.value), c.after);
    }
    // an id accepted before init that the algorithm refuses fails the init
    R_CR* late = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_RSA_KEM_KWS, R_CR_KW_FLAG_WRAP, &late), R_ERROR_NONE);
    objs.push_back(late);
    ASSERT_EQ(R_CR_set_info(late, R_CR_INFO_ID_KW_KEM_KDF_ALG, &sha256), R_ERROR_NONE);
    EXPECT_EQ(R_CR_keywrap_init_wrap(late, pub, 0), R_ERROR_NOT_SUPPORTED);

    // operations without a KDF, a key wrap object or a KEK length
    struct Missing {
        const char* name;
        bool kdf, kw, len;
        int status;
    };
    const Missing missing[] = {
        {"no KDF", false, true, true, R_ERROR_INVALID_STATE},
        {"no key wrap object", true, false, true, R_ERROR_INVALID_STATE},
        {"no KEK length", true, true, false, R_ERROR_INVALID_STATE},
        {"all three", true, true, true, R_ERROR_NONE},
    };
    R_CR* kwp_obj = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, kw_alg, 0, &kwp_obj), R_ERROR_NONE);
    objs.push_back(kwp_obj);
    for (const Missing& m : missing) {
        SCOPED_TRACE(m.name);
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_RSA_KEM_KWS, R_CR_KW_FLAG_WRAP, &cr), R_ERROR_NONE);
        objs.push_back(cr);
        if (m.kdf) {
            ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_KDF_OBJ, kdf), R_ERROR_NONE);
        }
        if (m.kw) {
            ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_KEM_WRAP_OBJ, kwp_obj), R_ERROR_NONE);
        }
        if (m.len) {
            ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KEY_LEN, &len16), R_ERROR_NONE);
        }
        ASSERT_EQ(R_CR_keywrap_init_wrap(cr, pub, 0), R_ERROR_NONE);
        Bytes out;
        EXPECT_EQ(wrap_with(cr, skey(Bytes(16, 0x42)), &out), m.status);
    }

    // a KEK length the caller's key wrap object cannot take
    R_CR* wrong_len = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_RSA_KEM_KWS, R_CR_KW_FLAG_WRAP, &wrong_len), R_ERROR_NONE);
    objs.push_back(wrong_len);
    uint32_t len24 = 24;
    ASSERT_EQ(R_CR_set_info(wrong_len, R_CR_INFO_ID_KW_KEM_KDF_OBJ, kdf), R_ERROR_NONE);
    ASSERT_EQ(R_CR_set_info(wrong_len, R_CR_INFO_ID_KW_KEM_WRAP_OBJ, aes), R_ERROR_NONE);
    ASSERT_EQ(R_CR_set_info(wrong_len, R_CR_INFO_ID_KEY_LEN, &len24), R_ERROR_NONE);
    ASSERT_EQ(R_CR_keywrap_init_wrap(wrong_len, pub, 0), R_ERROR_NONE);
    Bytes out;
    EXPECT_EQ(wrap_with(wrong_len, skey(Bytes(16, 0x42)), &out), R_ERROR_BAD_LENGTH);
    // AES key wrap without padding takes whole 8-byte blocks only
    ASSERT_EQ(R_CR_set_info(wrong_len, R_CR_INFO_ID_KEY_LEN, &len16), R_ERROR_NONE);
    EXPECT_EQ(wrap_with(wrong_len, skey(Bytes(20, 0x42)), &out), R_ERROR_BAD_LENGTH);
    ASSERT_EQ(wrap_with(wrong_len, skey(Bytes(24, 0x42)), &out), R_ERROR_NONE);
    EXPECT_EQ(out.size(), 256u + 32u);

    // an output shorter than the result is a length error, both ways
    R_CR* u = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_RSA_KEM_KWS, R_CR_KW_FLAG_UNWRAP, &u), R_ERROR_NONE);
    objs.push_back(u);
    ASSERT_EQ(R_CR_set_info(u, R_CR_INFO_ID_KW_KEM_KDF_OBJ, kdf), R_ERROR_NONE);
    ASSERT_EQ(R_CR_set_info(u, R_CR_INFO_ID_KW_KEM_WRAP_OBJ, aes), R_ERROR_NONE);
    ASSERT_EQ(R_CR_set_info(u, R_CR_INFO_ID_KEY_LEN, &len16), R_ERROR_NONE);
    ASSERT_EQ(R_CR_keywrap_init_unwrap(u, priv, 0), R_ERROR_NONE);
    EXPECT_EQ(unwrap_into(u, out), std::make_pair(R_ERROR_NONE, hex(Bytes(24, 0x42))));
    unsigned int room = static_cast<unsigned int>(out.size() - 1);
    Bytes small(room);
    EXPECT_EQ(R_CR_keywrap_wrap(wrong_len, skey(Bytes(24, 0x42)), small.data(), &room), R_ERROR_BAD_LENGTH);
}

}  // namespace
