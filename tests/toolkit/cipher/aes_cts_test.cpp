// The ciphertext-stealing cipher objects through the public crypto API:
// AES-CBC with stealing against OpenSSL's AES-CBC-CTS in its CS3 form (the
// last two blocks always swapped) over every length from one block up, in
// one call and split into updates, and inputs shorter than a block refused.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <random>
#include <string>

#include "cipher_harness.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"
#include "support/legacy_crypto.h"

using namespace halvtest;

namespace {

bool ossl_cts(bool enc, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes* out) {
    const char* name = key.size() == 16 ? "AES-128-CBC-CTS" : key.size() == 24 ? "AES-192-CBC-CTS" : "AES-256-CBC-CTS";
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!c) return false;
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    char mode[] = "CS3";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
                                 OSSL_PARAM_construct_end()};
    out->assign(in.size(), 0);
    int n = 0;
    const bool ok = EVP_CipherInit_ex2(x, c, key.data(), iv.data(), enc, params) == 1 &&
                    EVP_CipherUpdate(x, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                    static_cast<size_t>(n) == in.size();
    EVP_CIPHER_CTX_free(x);
    EVP_CIPHER_free(c);
    return ok;
}

class Cts : public legacytest::CryptoCtx {
protected:
    // Runs one message through a fresh object, split at cut (0: one-shot).
    int run(int32_t alg, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in, size_t cut, Bytes* out) {
        R_CR* cr = nullptr;
        R_SKEY* k = nullptr;
        int s = R_CR_new(&cctx.base, R_CR_CLASS_CIPHER, alg, 0, &cr);
        R_ITEM kb{static_cast<unsigned int>(key.size()), const_cast<unsigned char*>(key.data())};
        R_ITEM vb{static_cast<unsigned int>(iv.size()), const_cast<unsigned char*>(iv.data())};
        if (s == 0) s = R_SKEY_new_ef(lib, nullptr, 1, &kb, &k);
        if (s == 0) s = enc ? R_CR_cipher_encrypt_init(cr, k, &vb) : R_CR_cipher_decrypt_init(cr, k, &vb);
        out->assign(in.size() + 64, 0);
        unsigned int total = 0;
        if (s == 0 && cut == 0) {
            unsigned int ol = static_cast<unsigned int>(out->size());
            s = R_CR_cipher(cr, in.data(), static_cast<unsigned int>(in.size()), out->data(), &ol);
            total = ol;
        } else if (s == 0) {
            unsigned int a = static_cast<unsigned int>(out->size());
            s = R_CR_cipher_update(cr, in.data(), static_cast<unsigned int>(cut), out->data(), &a);
            unsigned int b = static_cast<unsigned int>(out->size()) - a;
            if (s == 0)
                s = R_CR_cipher_update(cr, in.data() + cut, static_cast<unsigned int>(in.size() - cut), out->data() + a,
                                       &b);
            unsigned int c = static_cast<unsigned int>(out->size()) - a - b;
            if (s == 0) s = R_CR_cipher_final(cr, out->data() + a + b, &c);
            total = a + b + c;
        }
        out->resize(s == 0 ? total : 0);
        R_CR_free(cr);
        R_SKEY_free(k);
        return s;
    }
};

TEST_F(Cts, AesAgainstOpenSslCs3) {
    std::mt19937 rng(3962);
    const int32_t ids[] = {R_CR_ID_AES_128_CTS, R_CR_ID_AES_192_CTS, R_CR_ID_AES_256_CTS};
    for (size_t ki = 0; ki < 3; ki++) {
        for (size_t len = 16; len <= 80; len++) {
            const Bytes key = random_bytes(rng, 16 + 8 * ki), iv = random_bytes(rng, 16);
            const Bytes pt = random_bytes(rng, len);
            Bytes want;
            ASSERT_TRUE(ossl_cts(true, key, iv, pt, &want)) << len;
            for (size_t cut : {size_t{0}, size_t{1}, len / 2, len - 1}) {
                Bytes ct, back;
                ASSERT_EQ(run(ids[ki], true, key, iv, pt, cut, &ct), 0) << len << " cut " << cut;
                EXPECT_EQ(tohex(ct), tohex(want)) << len << " cut " << cut;
                ASSERT_EQ(run(ids[ki], false, key, iv, want, cut, &back), 0) << len << " cut " << cut;
                EXPECT_EQ(tohex(back), tohex(pt)) << len << " cut " << cut;
            }
        }
    }
}

TEST_F(Cts, ShorterThanABlockIsRefused) {
    const Bytes key(16, 7), iv(16, 9);
    for (size_t len : {size_t{1}, size_t{15}}) {
        Bytes out;
        EXPECT_NE(run(R_CR_ID_AES_128_CTS, true, key, iv, Bytes(len, 1), 0, &out), 0) << len;
        EXPECT_NE(run(R_CR_ID_AES_128_CTS, false, key, iv, Bytes(len, 1), 0, &out), 0) << len;
    }
}

// RC5 with stealing over lengths from one 8-byte block up: a whole number
// of blocks encrypts as RC5-CBC with the last two
// blocks swapped (RC5-CBC, 118, over the same bytes); every length round-trips at its own size.
TEST_F(Cts, Rc5StealsLikeCbcWithTheLastBlocksSwapped) {
    std::mt19937 rng(5);
    for (size_t len = 8; len <= 40; len++) {
        const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 8), pt = random_bytes(rng, len);
        Bytes ct, back;
        ASSERT_EQ(run(R_CR_ID_RC5_CTS, true, key, iv, pt, 0, &ct), 0) << len;
        ASSERT_EQ(ct.size(), len);
        if (len % 8 == 0 && len >= 16) {
            Bytes cbc;
            ASSERT_EQ(run(118, true, key, iv, pt, 0, &cbc), 0) << len;
            // Its default padding adds one block after the len bytes.
            ASSERT_EQ(cbc.size(), len + 8);
            cbc.resize(len);
            std::swap_ranges(cbc.end() - 16, cbc.end() - 8, cbc.end() - 8);
            EXPECT_EQ(tohex(ct), tohex(cbc)) << len;
        }
        ASSERT_EQ(run(R_CR_ID_RC5_CTS, false, key, iv, ct, len / 2, &back), 0) << len;
        EXPECT_EQ(tohex(back), tohex(pt)) << len;
    }
}

}  // namespace
