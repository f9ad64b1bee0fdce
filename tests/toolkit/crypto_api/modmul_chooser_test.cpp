// The modular-multiplication chooser the library context offers the
// public-key objects: the resource's record picks the word method of each
// modulus size, an object fetches it when made, and a context that hides it
// leaves the objects working with the generic method (DSA checked against
// OpenSSL both ways here; RSA, RSA key generation and DH in their own tests).
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../support/chooser_filter.h"
#include "crypto_kernel/bn/r_bn_int.h"
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/kind/r_ck_alg_helpers.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_pkey.h"
#include "toolkit/public_api/pkey_fixture.h"

namespace {

using pktest::Bytes;
using pktest::evp_bytes;
using pktest::EvpPtr;

class ModmulChooser : public PkeyContext {
protected:
    const R_RES_ITEM* chooser_item() {
        const R_RES_ITEM* item = nullptr;
        EXPECT_EQ(r_res_find_filtered(cctx, nullptr, R_RES_TYPE_ALG_IMPL, R_CK_RES_MODMUL_CHOOSER, R_CK_CAP_BY_ID,
                                      nullptr, 0, nullptr, &item),
                  R_ERROR_NONE);
        return item;
    }

    // Signs with our DSA object and verifies with OpenSSL, then verifies
    // OpenSSL's signature (and a tampered copy) with ours.
    void dsa_interop(EVP_PKEY* o) {
        auto key = [&](bool with_private) {
            R_PKEY* k = new_key(R_PKEY_TYPE_DSA);
            set_bytes(k, R_PKEY_INFO_ID_DSA_PRIME, evp_bytes(o, OSSL_PKEY_PARAM_FFC_P));
            set_bytes(k, R_PKEY_INFO_ID_DSA_SUBPRIME, evp_bytes(o, OSSL_PKEY_PARAM_FFC_Q));
            set_bytes(k, R_PKEY_INFO_ID_DSA_BASE, evp_bytes(o, OSSL_PKEY_PARAM_FFC_G));
            set_bytes(k, R_PKEY_INFO_ID_DSA_PUB_KEY, evp_bytes(o, OSSL_PKEY_PARAM_PUB_KEY));
            if (with_private) set_bytes(k, R_PKEY_INFO_ID_DSA_PRIV_KEY, evp_bytes(o, OSSL_PKEY_PARAM_PRIV_KEY));
            return k;
        };
        const Bytes msg = {'c', 'h', 'o', 'o', 's', 'e', 'r'};
        R_CR* s = new_cr(R_CR_CLASS_SIGNATURE, R_CR_ID_SHA256_DSA);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(R_CR_sign_init(s, key(true)), R_ERROR_NONE);
        unsigned int n = 0;
        ASSERT_EQ(R_CR_sign(s, msg.data(), static_cast<unsigned int>(msg.size()), nullptr, &n), R_ERROR_NONE);
        Bytes ours(n);
        ASSERT_EQ(R_CR_sign(s, msg.data(), static_cast<unsigned int>(msg.size()), ours.data(), &n), R_ERROR_NONE);
        ours.resize(n);
        EVP_MD_CTX* m = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(m, nullptr, EVP_sha256(), nullptr, o), 1);
        EXPECT_EQ(EVP_DigestVerify(m, ours.data(), ours.size(), msg.data(), msg.size()), 1);
        EVP_MD_CTX_free(m);

        m = EVP_MD_CTX_new();
        size_t len = 0;
        ASSERT_EQ(EVP_DigestSignInit(m, nullptr, EVP_sha256(), nullptr, o), 1);
        ASSERT_EQ(EVP_DigestSign(m, nullptr, &len, msg.data(), msg.size()), 1);
        Bytes theirs(len);
        ASSERT_EQ(EVP_DigestSign(m, theirs.data(), &len, msg.data(), msg.size()), 1);
        theirs.resize(len);
        EVP_MD_CTX_free(m);
        R_CR* v = new_cr(R_CR_CLASS_SIGNATURE, R_CR_ID_SHA256_DSA);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(R_CR_verify_init(v, key(false)), R_ERROR_NONE);
        for (bool tamper : {false, true}) {
            Bytes sig = theirs;
            if (tamper) sig[sig.size() / 2] ^= 0x01;
            int result = -1;
            ASSERT_EQ(R_CR_verify(v, msg.data(), static_cast<unsigned int>(msg.size()), sig.data(),
                                  static_cast<unsigned int>(sig.size()), &result),
                      R_ERROR_NONE);
            EXPECT_EQ(result == 0, !tamper);
        }
    }
};

// The record the resource fills picks the fixed-size method of a modulus's
// word count (sizes in bits with flag 2, else in 64-bit words) and the
// generic one for counts without their own; other commands are refused.
TEST_F(ModmulChooser, ResourceRecordPicksTheMethodOfEachSize) {
    const R_RES_ITEM* item = chooser_item();
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->method, nullptr);
    R_CK_CHOOSER rec{};
    ASSERT_EQ(item->method(item, R_CK_ITEM_CMD_CHOOSER, &rec), R_ERROR_NONE);
    ASSERT_NE(rec.source.chooser, nullptr);
    struct Case {
        int size, flags;
        const char* name;
    };
    const Case cases[] = {{1024, 2, "word c16"},   {2048, 2, "word 16r32"}, {3072, 2, "word 6r48"},
                          {4096, 2, "word 16r64"}, {1280, 2, "Word"},       {1985, 2, "word 16r32"},
                          {1984, 2, "Word"},       {32, 0, "word 16r32"},   {5, 0, "Word"},
                          {1, 0, "Word"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.flags ? " bits" : " words"));
        const R_BN_MODMUL_METHOD* m = nullptr;
        ASSERT_EQ(rec.source.chooser(&rec.source, &m, c.size, c.flags, nullptr), 0);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, c.name);
    }
    // the implementation is the source whose chooser the records take
    const void* impl = nullptr;
    ASSERT_EQ(R_RES_ITEM_get_impl(item, &impl), R_ERROR_NONE);
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(static_cast<const R_BN_SOURCE*>(impl)->chooser, rec.source.chooser);
    for (int cmd : {R_CK_ITEM_CMD_IMPL_REC, R_CK_ITEM_CMD_METHOD, R_CK_ITEM_CMD_KEY_LEN}) {
        R_CK_CHOOSER other{};
        EXPECT_EQ(item->method(item, cmd, &other), R_ERROR_NOT_SUPPORTED) << cmd;
        EXPECT_EQ(other.source.chooser, nullptr) << cmd;
    }
    EXPECT_EQ(item->method(item, R_CK_ITEM_CMD_CHOOSER, nullptr), R_ERROR_NULL_ARG);
}

// An object gets an allocated record from a context that offers the
// chooser, and nothing (with success) from one that hides it.
TEST_F(ModmulChooser, ObjectFetchesTheRecordOrGoesOnWithout) {
    R_CR* cr = new_cr(R_CR_CLASS_DIGEST, R_CR_ID_SHA256);
    ASSERT_NE(cr, nullptr);
    R_CK_CHOOSER* rec = nullptr;
    ASSERT_EQ(r_ck_alg_rand_source_new(r_ck_obj(cr), &rec), R_ERROR_NONE);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->flags & R_CK_CHOOSER_HEAP, R_CK_CHOOSER_HEAP);
    EXPECT_NE(rec->source.chooser, nullptr);
    r_ck_alg_rand_source_free(rec);

    halvtest::hide_chooser(cctx);
    R_CR* hidden = new_cr(R_CR_CLASS_DIGEST, R_CR_ID_SHA256);
    ASSERT_NE(hidden, nullptr);
    R_CK_CHOOSER stale{};
    rec = &stale;  // overwritten with null
    ASSERT_EQ(r_ck_alg_rand_source_new(r_ck_obj(hidden), &rec), R_ERROR_NONE);
    EXPECT_EQ(rec, nullptr);
    r_ck_alg_rand_source_free(nullptr);
    EXPECT_EQ(r_ck_alg_rand_source_new(nullptr, &rec), R_ERROR_NULL_ARG);
}

// DSA objects of a context without the chooser sign what OpenSSL verifies
// and verify what OpenSSL signs.
TEST_F(ModmulChooser, DsaWithoutTheChooserResourceInteroperates) {
    halvtest::hide_chooser(cctx);
    EvpPtr o(pktest::ossl_ffc_key("DSA", 2048, 256));
    ASSERT_TRUE(o);
    dsa_interop(o.get());
}

// With the chooser, the DSA objects take the word method of p from it (the
// signer and the verifier once each, whatever they sign or verify), and
// still interoperate with OpenSSL at every size.
TEST_F(ModmulChooser, DsaTakesTheMethodOfPFromTheChooser) {
    struct Case {
        int L, N;
        const char* method;
    };
    const Case cases[] = {{2048, 224, "word 16r32"}, {2048, 256, "word 16r32"}, {3072, 256, "word 6r48"}};
    halvtest::count_chooser(cctx);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.L) + "/" + std::to_string(c.N));
        EvpPtr o(pktest::ossl_ffc_key("DSA", c.L, c.N));
        ASSERT_TRUE(o);
        halvtest::chooser_log().clear();
        dsa_interop(o.get());
        const halvtest::ChooserLog& log = halvtest::chooser_log();
        // p for the signer and for the verifier; the powers mod q take their own
        const int p_choices = static_cast<int>(std::count(log.bits.begin(), log.bits.end(), c.L));
        EXPECT_EQ(p_choices, 2);
        for (size_t i = 0; i < log.bits.size(); ++i)
            if (log.bits[i] == c.L) {
                EXPECT_EQ(log.names[i], c.method);
            }
    }
}

}  // namespace
