// Domain-parameter generation (DSA and DH after FIPS 186-4): parameters of
// every permitted (L, N) pass OpenSSL's full FIPS 186-4 check (seed, counter
// and canonical generator) and our own, a spoiled seed fails both, and the
// size rules refuse what FIPS 186-4 does not permit. Parameter generation has
// no public entry of its own, so the object's operations are reached through
// its kind table.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/crypto/r_cr_int.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kDsaPgen = R_CR_ID_DSA_PARAMETER_GENERATION, kDhPgen = R_CR_ID_DH_PARAMETER_GENERATION;
constexpr int kInfoL = R_CR_INFO_ID_PGEN_L, kInfoN = R_CR_INFO_ID_PGEN_N, kInfoIndex = R_CR_INFO_ID_PGEN_INDEX;

class FfcPgen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), R_ERROR_NONE);
        // both minimums at 80 bits, so that (1024, 160) may be made
        uint32_t strength = 80;
        ASSERT_EQ(r_lib_ctx_set_info(lib, R_LIB_CTX_INFO_STRENGTH, &strength), R_ERROR_NONE);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &cctx), R_ERROR_NONE);
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), R_ERROR_NONE);
    }
    void TearDown() override {
        for (R_PKEY* k : keys) R_PKEY_free(k);
        for (R_CR* c : crs) R_CR_free(c);
        R_PKEY_CTX_delete(&pctx);
        R_CR_CTX_free(cctx);
        R_LIB_CTX_delete(lib);
    }
    R_CR* pgen(int alg) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_PARAM_GEN, alg, 0, &cr), R_ERROR_NONE);
        if (!cr) return nullptr;
        crs.push_back(cr);
        EXPECT_EQ(r_ck_cr_desc_init(cr, nullptr), R_ERROR_NONE);
        return cr;
    }
    static int generate(R_CR* cr, R_PKEY* key) {
        using Gen = int (*)(R_KALG*, void*);
        auto fn = reinterpret_cast<Gen>(r_ck_kind_slot(r_ck_kind_of(r_ck_obj(cr)), 7));
        return fn ? fn(r_ck_obj(cr), key) : R_ERROR_NOT_AVAILABLE;
    }
    static int check(R_CR* cr, R_PKEY* key, int* result) {
        using Check = int (*)(R_KALG*, void*, int*);
        auto fn = reinterpret_cast<Check>(r_ck_kind_slot(r_ck_kind_of(r_ck_obj(cr)), 8));
        return fn ? fn(r_ck_obj(cr), key, result) : R_ERROR_NOT_AVAILABLE;
    }
    R_PKEY* new_key(int type) {
        R_PKEY* k = nullptr;
        EXPECT_EQ(R_PKEY_new_ef(pctx, nullptr, type, &k), R_ERROR_NONE);
        if (k) keys.push_back(k);
        return k;
    }
    static Bytes get_bytes(R_PKEY* k, int id) {
        R_ITEM v = {0, nullptr};
        EXPECT_EQ(R_PKEY_get_info(k, id, &v), R_ERROR_NONE) << "key information " << id;
        return v.data ? Bytes(v.data, v.data + v.len) : Bytes();
    }
    static int32_t get_int(R_PKEY* k, int id) {
        int32_t v = -1;
        EXPECT_EQ(R_PKEY_get_info(k, id, &v), R_ERROR_NONE) << "key information " << id;
        return v;
    }
    // The public-route key validation of the domain parameters (0: valid).
    long validate(int alg, R_PKEY* key) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_VALIDATE, alg, 0, &cr), R_ERROR_NONE);
        int st = r_ck_pkeyval_set_key(cr, key);
        unsigned int result = 0xdead;
        if (!st) st = r_ck_pkeyval_validate(cr, 0, R_CR_KEYVAL_PQ | R_CR_KEYVAL_GENERATOR, &result);
        R_CR_free(cr);
        return st ? -st : static_cast<long>(result);
    }

    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    std::vector<R_PKEY*> keys;
    std::vector<R_CR*> crs;
};

// OpenSSL's FIPS 186-4 check of (p, q, g) with seed, counter, index and digest.
int ossl_param_check(const char* type, const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& seed, int counter,
                     int index, const char* digest) {
    BIGNUM* bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    BIGNUM* bq = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
    BIGNUM* bg = BN_bin2bn(g.data(), static_cast<int>(g.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, bp);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, bq);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, bg);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_FFC_SEED, seed.data(), seed.size());
    OSSL_PARAM_BLD_push_int(bld, OSSL_PKEY_PARAM_FFC_PCOUNTER, counter);
    OSSL_PARAM_BLD_push_int(bld, OSSL_PKEY_PARAM_FFC_GINDEX, index);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_FFC_DIGEST, digest, 0);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pk = nullptr;
    int ok = -1;
    if (EVP_PKEY_fromdata_init(fc) == 1 && EVP_PKEY_fromdata(fc, &pk, EVP_PKEY_KEY_PARAMETERS, params) == 1) {
        EVP_PKEY_CTX* cc = EVP_PKEY_CTX_new(pk, nullptr);
        ok = EVP_PKEY_param_check(cc);
        EVP_PKEY_CTX_free(cc);
    }
    EVP_PKEY_free(pk);
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bp);
    BN_free(bq);
    BN_free(bg);
    return ok;
}

const char* digest_name(int id) {
    switch (id) {
    case R_CR_ID_SHA1: return "SHA1";
    case R_CR_ID_SHA224: return "SHA224";
    case R_CR_ID_SHA256: return "SHA256";
    case R_CR_ID_SHA384: return "SHA384";
    default: return "?";
    }
}

TEST_F(FfcPgen, DsaParametersOfEveryPermittedSizePassBothChecks) {
    struct Case {
        int L, N;
    } cases[] = {{1024, 160}, {2048, 224}, {2048, 256}, {3072, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.L) + "/" + std::to_string(c.N));
        R_CR* cr = pgen(kDsaPgen);
        ASSERT_NE(cr, nullptr);
        ASSERT_EQ(R_CR_set_info(cr, kInfoL, const_cast<int*>(&c.L)), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, kInfoN, const_cast<int*>(&c.N)), R_ERROR_NONE);
        R_PKEY* key = new_key(R_PKEY_TYPE_DSA);
        ASSERT_EQ(generate(cr, key), R_ERROR_NONE);
        const Bytes p = get_bytes(key, R_PKEY_INFO_ID_DSA_PRIME), q = get_bytes(key, R_PKEY_INFO_ID_DSA_SUBPRIME),
                    g = get_bytes(key, R_PKEY_INFO_ID_DSA_BASE), seed = get_bytes(key, R_PKEY_INFO_ID_DSA_SEED);
        EXPECT_EQ(p.size() * 8, static_cast<size_t>(c.L));
        EXPECT_EQ(q.size() * 8, static_cast<size_t>(c.N));
        EXPECT_TRUE(p[0] & 0x80);
        EXPECT_TRUE(q[0] & 0x80);
        const int32_t counter = get_int(key, R_PKEY_INFO_ID_DSA_COUNTER);
        const int32_t index = get_int(key, R_PKEY_INFO_ID_DSA_G_INDEX);
        const int32_t digest = get_int(key, R_PKEY_INFO_ID_DSA_DIGEST);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(ossl_param_check("DSA", p, q, g, seed, counter, index, digest_name(digest)), 1);
        int result = -1;
        EXPECT_EQ(check(cr, key, &result), R_ERROR_NONE);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, key), 0);
        EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_GENERIC, key), 0);

        // one spoiled seed octet: p and q are no longer reproduced
        Bytes bad = seed;
        bad[bad.size() / 2] ^= 0x01;
        R_ITEM item = {static_cast<unsigned int>(bad.size()), bad.data()};
        ASSERT_EQ(R_PKEY_set_info(key, R_PKEY_INFO_ID_DSA_SEED, &item), R_ERROR_NONE);
        EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, key), R_CR_KEYVAL_PQ);
        EXPECT_EQ(check(cr, key, &result), R_ERROR_NONE);
        EXPECT_NE(result, 0);
        EXPECT_NE(ossl_param_check("DSA", p, q, g, bad, counter, index, digest_name(digest)), 1);
    }
}

TEST_F(FfcPgen, DhParametersAndAGivenIndex) {
    R_CR* cr = pgen(kDhPgen);
    ASSERT_NE(cr, nullptr);
    const int N = 256, index = 7;
    ASSERT_EQ(R_CR_set_info(cr, kInfoN, const_cast<int*>(&N)), R_ERROR_NONE);
    int L = 0;
    ASSERT_EQ(R_CR_get_info(cr, kInfoL, &L), R_ERROR_NONE);
    EXPECT_EQ(L, 3072) << "N = 256 alone implies L = 3072";
    L = 2048;
    ASSERT_EQ(R_CR_set_info(cr, kInfoL, &L), R_ERROR_NONE);
    int n_now = 0;
    ASSERT_EQ(R_CR_get_info(cr, kInfoN, &n_now), R_ERROR_NONE);
    EXPECT_EQ(n_now, 256) << "an explicit N stays";
    ASSERT_EQ(R_CR_set_info(cr, kInfoIndex, const_cast<int*>(&index)), R_ERROR_NONE);
    R_PKEY* key = new_key(R_PKEY_TYPE_DH);
    ASSERT_EQ(generate(cr, key), R_ERROR_NONE);
    EXPECT_EQ(get_int(key, 11), index);
    EXPECT_EQ(
        ossl_param_check("DHX", get_bytes(key, R_PKEY_INFO_ID_DH_PRIME_MOD), get_bytes(key, R_PKEY_INFO_ID_DH_FACTOR),
                         get_bytes(key, R_PKEY_INFO_ID_DH_GENERATOR), get_bytes(key, R_PKEY_INFO_ID_DH_SEED),
                         get_int(key, R_PKEY_INFO_ID_DH_COUNTER), index, "SHA256"),
        1);
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, key), 0);
    // the parameters serve a key exchange at once
    R_CR* kx = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_EXCHANGE, R_CR_ID_KE_DH_SP800_56A, 0, &kx), R_ERROR_NONE);
    crs.push_back(kx);
    ASSERT_EQ(R_CR_key_exchange_init(kx, key), R_ERROR_NONE);
    unsigned int n = 0;
    EXPECT_EQ(r_ck_kx_compute(kx, nullptr, &n), R_ERROR_NONE);
    EXPECT_EQ(n, 256u);
}

TEST_F(FfcPgen, SizeRules) {
    R_CR* cr = pgen(kDsaPgen);
    ASSERT_NE(cr, nullptr);
    struct Case {
        int id, value, status;
    } cases[] = {
        {kInfoL, 1536, R_ERROR_BAD_VALUE},
        {kInfoN, 192, R_ERROR_BAD_VALUE},
        {kInfoL, 3072, R_ERROR_NONE},
        {kInfoIndex, 256, R_ERROR_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " = " + std::to_string(c.value));
        EXPECT_EQ(R_CR_set_info(cr, c.id, const_cast<int*>(&c.value)), c.status);
    }
}

}  // namespace
