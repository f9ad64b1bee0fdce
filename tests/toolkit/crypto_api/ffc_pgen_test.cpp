// Domain-parameter generation (DSA and DH after FIPS 186-4, DSA after FIPS
// 186-2): parameters of every permitted (L, N) pass OpenSSL's full FIPS 186-4
// check (seed, counter and canonical generator) and our own, a spoiled seed
// fails both, and the size rules refuse what FIPS 186-4 does not permit.
// FIPS 186-2 parameters made by OpenSSL pass our check and ours pass
// OpenSSL's legacy check. A test after generation refuses parameters whose
// key pairs do not work. Parameter generation has no public entry of its own,
// so the object's operations are reached through its kind table.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "../../support/chooser_filter.h"
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "keyval_util.h"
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
constexpr int kDsaPgen186_2 = R_CR_ID_DSA_FIPS186_2_PARAMETER_GENERATION;
constexpr int kInfoTestAfter = R_CR_INFO_ID_TEST_AFTER_GENERATION;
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
        for (R_CR_CTX* c : more_ctxs) R_CR_CTX_free(c);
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
        auto fn = reinterpret_cast<Gen>(r_ck_kind_slot(r_ck_kind_of(r_ck_obj(cr)), R_CK_SLOT_PARAM_GENERATE));
        return fn ? fn(r_ck_obj(cr), key) : R_ERROR_NOT_AVAILABLE;
    }
    static int check(R_CR* cr, R_PKEY* key, int* result) {
        using Check = int (*)(R_KALG*, void*, int*);
        auto fn = reinterpret_cast<Check>(r_ck_kind_slot(r_ck_kind_of(r_ck_obj(cr)), R_CK_SLOT_PARAM_CHECK));
        return fn ? fn(r_ck_obj(cr), key, result) : R_ERROR_NOT_AVAILABLE;
    }
    // A DSA key holding the given domain values (an empty value is left out).
    R_PKEY* dsa_domain(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& seed, int counter) {
        R_PKEY* k = new_key(R_PKEY_TYPE_DSA);
        if (!k) return nullptr;
        const std::pair<int, const Bytes*> fields[] = {{R_PKEY_INFO_ID_DSA_PRIME, &p},
                                                       {R_PKEY_INFO_ID_DSA_SUBPRIME, &q},
                                                       {R_PKEY_INFO_ID_DSA_BASE, &g},
                                                       {R_PKEY_INFO_ID_DSA_SEED, &seed}};
        for (const auto& f : fields) {
            if (f.second->empty()) continue;
            R_ITEM item = {static_cast<unsigned int>(f.second->size()), const_cast<unsigned char*>(f.second->data())};
            EXPECT_EQ(R_PKEY_set_info(k, f.first, &item), R_ERROR_NONE);
        }
        if (counter >= 0) {
            EXPECT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_DSA_COUNTER, &counter), R_ERROR_NONE);
        }
        return k;
    }
    // The check of the parameter-generation object alg: 0 valid, 1 refused, or -status.
    int pgen_check(int alg, R_PKEY* key) {
        R_CR* cr = pgen(alg);
        if (!cr) return -1;
        int result = -1;
        const int st = check(cr, key, &result);
        return st ? -st : (result == 0 ? 0 : 1);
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
        return keyval_test::validate(cctx, alg, key, R_CR_KEYVAL_PQ | R_CR_KEYVAL_GENERATOR, 0);
    }

    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    std::vector<R_PKEY*> keys;
    std::vector<R_CR*> crs;
    std::vector<R_CR_CTX*> more_ctxs;
};

// OpenSSL's FIPS 186-4 check of (p, q, g) with seed, counter, index and digest.
// A negative index is left out (g is then only checked for its order); legacy
// asks for the FIPS 186-2 reproduction of p and q.
int ossl_param_check(const char* type, const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& seed, int counter,
                     int index, const char* digest, bool legacy = false) {
    BIGNUM* bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    BIGNUM* bq = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
    BIGNUM* bg = BN_bin2bn(g.data(), static_cast<int>(g.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, bp);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, bq);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, bg);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_FFC_SEED, seed.data(), seed.size());
    OSSL_PARAM_BLD_push_int(bld, OSSL_PKEY_PARAM_FFC_PCOUNTER, counter);
    if (index >= 0) OSSL_PARAM_BLD_push_int(bld, OSSL_PKEY_PARAM_FFC_GINDEX, index);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_FFC_DIGEST, digest, 0);
    if (legacy) OSSL_PARAM_BLD_push_int(bld, OSSL_PKEY_PARAM_FFC_VALIDATE_LEGACY, 1);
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

// FIPS 186-2 parameters made by OpenSSL (1024/160, SHA-1).
struct Ossl186_2 {
    Bytes p, q, g, seed;
    int counter = -1;
};
Bytes bn_param(EVP_PKEY* k, const char* name) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return {};
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    BN_free(b);
    return out;
}
Ossl186_2 openssl_186_2() {
    Ossl186_2 out;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    char type[] = "fips186_2";
    unsigned int pbits = 1024, qbits = 160;
    const OSSL_PARAM settings[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
                                   OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_FFC_PBITS, &pbits),
                                   OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_FFC_QBITS, &qbits), OSSL_PARAM_END};
    if (EVP_PKEY_paramgen_init(c) == 1 && EVP_PKEY_CTX_set_params(c, settings) == 1 &&
        EVP_PKEY_paramgen(c, &params) == 1) {
        out.p = bn_param(params, OSSL_PKEY_PARAM_FFC_P);
        out.q = bn_param(params, OSSL_PKEY_PARAM_FFC_Q);
        out.g = bn_param(params, OSSL_PKEY_PARAM_FFC_G);
        unsigned char seed[64];
        size_t n = 0;
        if (EVP_PKEY_get_octet_string_param(params, OSSL_PKEY_PARAM_FFC_SEED, seed, sizeof seed, &n) == 1)
            out.seed.assign(seed, seed + n);
        EVP_PKEY_get_int_param(params, OSSL_PKEY_PARAM_FFC_PCOUNTER, &out.counter);
    }
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(c);
    return out;
}

// v + 1 as a number of the same length.
Bytes plus_one(Bytes v) {
    for (size_t i = v.size(); i-- > 0;)
        if (++v[i] != 0) break;
    return v;
}

// OpenSSL's FIPS 186-2 parameters pass the FIPS 186-2 check of the generation
// object and of the key validation; a changed seed octet, counter or q fails
// both, and the FIPS 186-4 validation does not take them.
TEST_F(FfcPgen, Fips186_2ParametersOfOpensslAreCheckedAsMade) {
    const Ossl186_2 o = openssl_186_2();
    ASSERT_EQ(o.p.size(), 128u);
    ASSERT_EQ(o.q.size(), 20u);
    ASSERT_EQ(o.seed.size(), 20u);
    ASSERT_GE(o.counter, 0);
    Bytes first = o.seed, last = o.seed;
    first[0] ^= 0x80;
    last[19] ^= 0x01;
    struct Case {
        const char* what;
        Bytes q, seed;
        int counter;
        bool valid;
    } cases[] = {
        {"as made", o.q, o.seed, o.counter, true},
        {"first seed octet changed", o.q, first, o.counter, false},
        {"last seed octet changed", o.q, last, o.counter, false},
        {"counter + 1", o.q, o.seed, o.counter + 1, false},
        {"counter 4096", o.q, o.seed, 4096, false},
        {"q + 2", plus_one(plus_one(o.q)), o.seed, o.counter, false},
        {"no seed", o.q, {}, o.counter, false},
    };
    if (o.counter > 0) {
        EXPECT_EQ(pgen_check(kDsaPgen186_2, dsa_domain(o.p, o.q, o.g, o.seed, o.counter - 1)), 1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        R_PKEY* key = dsa_domain(o.p, c.q, o.g, c.seed, c.counter);
        EXPECT_EQ(pgen_check(kDsaPgen186_2, key), c.valid ? 0 : 1);
        EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_2, key), c.valid ? 0 : R_CR_KEYVAL_PQ);
    }
    // FIPS 186-4 reproduces another way: the same values are refused there
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, dsa_domain(o.p, o.q, o.g, o.seed, o.counter)),
              R_CR_KEYVAL_PQ);
    EXPECT_EQ(pgen_check(kDsaPgen, dsa_domain(o.p, o.q, o.g, o.seed, o.counter)), 1);
    // a g of another order fails the generator check
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_2, dsa_domain(o.p, o.q, {2}, o.seed, o.counter)),
              R_CR_KEYVAL_GENERATOR);
}

// Parameters made here by FIPS 186-2 pass OpenSSL's legacy check with their
// seed and counter, g = h^((p-1)/q) mod p for the h kept in the key, and the
// same seed given again makes the same parameters.
TEST_F(FfcPgen, Fips186_2GenerationPassesOpensslsCheck) {
    R_CR* cr = pgen(kDsaPgen186_2);
    ASSERT_NE(cr, nullptr);
    int L = 0, N = 0, digest = 0;
    ASSERT_EQ(R_CR_get_info(cr, kInfoL, &L), R_ERROR_NONE);
    ASSERT_EQ(R_CR_get_info(cr, kInfoN, &N), R_ERROR_NONE);
    ASSERT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_PGEN_DIGEST, &digest), R_ERROR_NONE);
    EXPECT_EQ(L, 1024);
    EXPECT_EQ(N, 160);
    EXPECT_EQ(digest, R_CR_ID_SHA1);
    R_PKEY* key = new_key(R_PKEY_TYPE_DSA);
    ASSERT_EQ(generate(cr, key), R_ERROR_NONE);
    const Bytes p = get_bytes(key, R_PKEY_INFO_ID_DSA_PRIME), q = get_bytes(key, R_PKEY_INFO_ID_DSA_SUBPRIME),
                g = get_bytes(key, R_PKEY_INFO_ID_DSA_BASE), seed = get_bytes(key, R_PKEY_INFO_ID_DSA_SEED),
                h = get_bytes(key, R_PKEY_INFO_ID_DSA_H);
    const int32_t counter = get_int(key, R_PKEY_INFO_ID_DSA_COUNTER);
    ASSERT_EQ(p.size(), 128u);
    ASSERT_EQ(q.size(), 20u);
    ASSERT_EQ(seed.size(), 20u);
    EXPECT_TRUE(p[0] & 0x80);
    EXPECT_TRUE(q[0] & 0x80);
    EXPECT_GE(counter, 0);
    EXPECT_LT(counter, 4096);
    EXPECT_EQ(ossl_param_check("DSA", p, q, g, seed, counter, -1, "SHA1", true), 1);
    Bytes bad = seed;
    bad[7] ^= 0x10;
    EXPECT_NE(ossl_param_check("DSA", p, q, g, bad, counter, -1, "SHA1", true), 1);
    EXPECT_NE(ossl_param_check("DSA", p, q, g, seed, counter + 1, -1, "SHA1", true), 1);

    // g = h^((p-1)/q) mod p, and no smaller h gives g != 1
    BN_CTX* bctx = BN_CTX_new();
    BIGNUM *bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr),
           *bq = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr),
           *bh = BN_bin2bn(h.data(), static_cast<int>(h.size()), nullptr), *e = BN_new(), *r = BN_new();
    BN_sub(e, bp, BN_value_one());
    BN_div(e, nullptr, e, bq, bctx);
    BN_mod_exp(r, bh, e, bp, bctx);
    Bytes mine(static_cast<size_t>(BN_num_bytes(r)));
    BN_bn2bin(r, mine.data());
    EXPECT_EQ(mine, g);
    EXPECT_GE(BN_get_word(bh), 2u);
    for (BN_ULONG smaller = 2; smaller < BN_get_word(bh); ++smaller) {
        BIGNUM* s = BN_new();
        BN_set_word(s, smaller);
        BN_mod_exp(r, s, e, bp, bctx);
        EXPECT_TRUE(BN_is_one(r)) << "h = " << smaller;
        BN_free(s);
    }
    for (BIGNUM* b : {bp, bq, bh, e, r}) BN_free(b);
    BN_CTX_free(bctx);

    int result = -1;
    EXPECT_EQ(check(cr, key, &result), R_ERROR_NONE);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_2, key), 0);

    // the seed given again: the same q, p, counter and g
    R_ITEM item = {static_cast<unsigned int>(seed.size()), const_cast<unsigned char*>(seed.data())};
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_PGEN_SEED, &item), R_ERROR_NONE);
    R_PKEY* again = new_key(R_PKEY_TYPE_DSA);
    ASSERT_EQ(generate(cr, again), R_ERROR_NONE);
    EXPECT_EQ(get_bytes(again, R_PKEY_INFO_ID_DSA_PRIME), p);
    EXPECT_EQ(get_bytes(again, R_PKEY_INFO_ID_DSA_SUBPRIME), q);
    EXPECT_EQ(get_bytes(again, R_PKEY_INFO_ID_DSA_BASE), g);
    EXPECT_EQ(get_int(again, R_PKEY_INFO_ID_DSA_COUNTER), counter);
}

TEST_F(FfcPgen, Fips186_2SizeRules) {
    R_CR* cr = pgen(kDsaPgen186_2);
    ASSERT_NE(cr, nullptr);
    struct Case {
        int id, value, status;
    } cases[] = {
        {kInfoL, 2048, R_ERROR_BAD_VALUE},    {kInfoL, 3072, R_ERROR_BAD_VALUE},    {kInfoL, 1024, R_ERROR_NONE},
        {kInfoN, 160, R_ERROR_NOT_SUPPORTED}, {kInfoN, 224, R_ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " = " + std::to_string(c.value));
        EXPECT_EQ(R_CR_set_info(cr, c.id, const_cast<int*>(&c.value)), c.status);
    }
    int L = 0;
    ASSERT_EQ(R_CR_get_info(cr, kInfoL, &L), R_ERROR_NONE);
    EXPECT_EQ(L, 1024);
}

// With the test after generation on, every generator refuses parameters
// whose key pairs do not work (a q that does not divide p - 1 gives a g of
// another order); without it they are handed out. Sound parameters pass.
TEST_F(FfcPgen, TestAfterGeneration) {
    const Ossl186_2 o = openssl_186_2(), other = openssl_186_2();
    ASSERT_FALSE(o.p.empty());
    ASSERT_FALSE(other.q.empty());
    ASSERT_NE(o.q, other.q);
    struct Case {
        const char* what;
        int alg, key_type;
        bool sound_q, test;
        int status;
    } cases[] = {
        {"DSA FIPS 186-4, sound, tested", kDsaPgen, R_PKEY_TYPE_DSA, true, true, R_ERROR_NONE},
        {"DSA FIPS 186-4, wrong q, tested", kDsaPgen, R_PKEY_TYPE_DSA, false, true, R_ERROR_FAILED},
        {"DSA FIPS 186-4, wrong q, not tested", kDsaPgen, R_PKEY_TYPE_DSA, false, false, R_ERROR_NONE},
        {"DSA FIPS 186-2, sound, tested", kDsaPgen186_2, R_PKEY_TYPE_DSA, true, true, R_ERROR_NONE},
        {"DSA FIPS 186-2, wrong q, tested", kDsaPgen186_2, R_PKEY_TYPE_DSA, false, true, R_ERROR_FAILED},
        {"DSA FIPS 186-2, wrong q, not tested", kDsaPgen186_2, R_PKEY_TYPE_DSA, false, false, R_ERROR_NONE},
        {"DH, sound, tested", kDhPgen, R_PKEY_TYPE_DH, true, true, R_ERROR_NONE},
        {"DH, wrong q, tested", kDhPgen, R_PKEY_TYPE_DH, false, true, R_ERROR_FAILED},
        {"DH, wrong q, not tested", kDhPgen, R_PKEY_TYPE_DH, false, false, R_ERROR_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        R_CR* cr = pgen(c.alg);
        ASSERT_NE(cr, nullptr);
        int flag = c.test ? 1 : 0, back = -1;
        ASSERT_EQ(R_CR_set_info(cr, kInfoTestAfter, &flag), R_ERROR_NONE);
        ASSERT_EQ(R_CR_get_info(cr, kInfoTestAfter, &back), R_ERROR_NONE);
        EXPECT_EQ(back, flag);
        // p and q given: only g is made
        const Bytes& q = c.sound_q ? o.q : other.q;
        R_ITEM ip = {static_cast<unsigned int>(o.p.size()), const_cast<unsigned char*>(o.p.data())};
        R_ITEM iq = {static_cast<unsigned int>(q.size()), const_cast<unsigned char*>(q.data())};
        ASSERT_EQ(R_CR_set_info(cr, 40401, &ip), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, 40402, &iq), R_ERROR_NONE);
        R_PKEY* key = new_key(c.key_type);
        EXPECT_EQ(generate(cr, key), c.status);
    }
    // the flag outlives init
    R_CR* cr = pgen(kDhPgen);
    ASSERT_NE(cr, nullptr);
    int on = 1, back = 0;
    ASSERT_EQ(R_CR_set_info(cr, kInfoTestAfter, &on), R_ERROR_NONE);
    ASSERT_EQ(r_ck_cr_desc_init(cr, nullptr), R_ERROR_NONE);
    ASSERT_EQ(R_CR_get_info(cr, kInfoTestAfter, &back), R_ERROR_NONE);
    EXPECT_EQ(back, 1);
}

// DH key generation with its pair-wise test (both information ids): a pair
// over a g of the wrong order is refused with R_ERROR_FAILED, and handed out
// without the test; sound pairs pass.
TEST_F(FfcPgen, DhKeyGenerationPairwiseTest) {
    const Ossl186_2 o = openssl_186_2(), other = openssl_186_2();
    ASSERT_FALSE(o.p.empty());
    struct Case {
        const char* what;
        int id, flag;
        bool sound;
        int status;
    } cases[] = {
        {"sound, 40005", kInfoTestAfter, 1, true, R_ERROR_NONE},
        {"sound, 40006", R_CR_INFO_ID_PAIRWISE_TEST, 1, true, R_ERROR_NONE},
        {"wrong order, 40005", kInfoTestAfter, 1, false, R_ERROR_FAILED},
        {"wrong order, 40006", R_CR_INFO_ID_PAIRWISE_TEST, 1, false, R_ERROR_FAILED},
        {"wrong order, off", kInfoTestAfter, 0, false, R_ERROR_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_GEN, R_CR_ID_DH_KEY_GENERATION, 0, &cr), R_ERROR_NONE);
        crs.push_back(cr);
        ASSERT_EQ(R_CR_generate_key_init(cr), R_ERROR_NONE);
        int flag = c.flag, back = -1;
        ASSERT_EQ(R_CR_set_info(cr, c.id, &flag), R_ERROR_NONE);
        ASSERT_EQ(R_CR_get_info(cr, kInfoTestAfter, &back), R_ERROR_NONE);
        EXPECT_EQ(back, flag);
        // the wrong order: 2 generates a group larger than the q given
        const Bytes two = {2};
        const Bytes& g = c.sound ? o.g : two;
        const Bytes& q = c.sound ? o.q : other.q;
        R_ITEM ip = {static_cast<unsigned int>(o.p.size()), const_cast<unsigned char*>(o.p.data())};
        R_ITEM iq = {static_cast<unsigned int>(q.size()), const_cast<unsigned char*>(q.data())};
        R_ITEM ig = {static_cast<unsigned int>(g.size()), const_cast<unsigned char*>(g.data())};
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_DH_PRIME, &ip), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_DH_SUBPRIME, &iq), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_DH_GENERATOR, &ig), R_ERROR_NONE);
        R_PKEY* key = new_key(R_PKEY_TYPE_DH);
        EXPECT_EQ(R_CR_generate_key(cr, &key), c.status);
    }
}

// The parameter-generation, key-generation and key-validation objects take
// the word method of each modulus from the library context's chooser (with a
// recording chooser, the powers mod p of 2048 bits get the method of its
// size), and a context that hides the chooser generates, checks and
// validates alike: OpenSSL checks the parameters, y = g^x mod p is recomputed
// with OpenSSL, and a spoiled public value still fails its check.
TEST_F(FfcPgen, ObjectsTakeTheirMethodsFromTheChooserAndGoOnWithout) {
    R_CR_CTX* hidden = nullptr;
    ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &hidden), R_ERROR_NONE);
    more_ctxs.push_back(hidden);
    halvtest::hide_chooser(hidden);
    halvtest::count_chooser(cctx);
    R_CR_CTX* const counted = cctx;
    halvtest::ChooserLog& log = halvtest::chooser_log();
    // the choices made for a modulus of bits, each of which must be method
    auto choices = [&log](int bits, const char* method) {
        int n = 0;
        for (size_t i = 0; i < log.bits.size(); ++i) {
            if (log.bits[i] != bits) continue;
            ++n;
            EXPECT_EQ(log.names[i], method) << bits;
        }
        return n;
    };
    for (bool with_chooser : {true, false}) {
        SCOPED_TRACE(with_chooser ? "with the chooser" : "without the chooser");
        cctx = with_chooser ? counted : hidden;

        // parameters, tried at once with a key pair over them
        log.clear();
        R_CR* cr = pgen(kDsaPgen);
        ASSERT_NE(cr, nullptr);
        int L = 2048, N = 224, on = 1;
        ASSERT_EQ(R_CR_set_info(cr, kInfoL, &L), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, kInfoN, &N), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, kInfoTestAfter, &on), R_ERROR_NONE);
        R_PKEY* domain = new_key(R_PKEY_TYPE_DSA);
        ASSERT_EQ(generate(cr, domain), R_ERROR_NONE);
        const Bytes p = get_bytes(domain, R_PKEY_INFO_ID_DSA_PRIME), q = get_bytes(domain, R_PKEY_INFO_ID_DSA_SUBPRIME),
                    g = get_bytes(domain, R_PKEY_INFO_ID_DSA_BASE);
        EXPECT_EQ(ossl_param_check("DSA", p, q, g, get_bytes(domain, R_PKEY_INFO_ID_DSA_SEED),
                                   get_int(domain, R_PKEY_INFO_ID_DSA_COUNTER),
                                   get_int(domain, R_PKEY_INFO_ID_DSA_G_INDEX), "SHA224"),
                  1);
        if (with_chooser) {
            EXPECT_GT(choices(2048, "word 16r32"), 0) << "generation";
        }

        // the object's own check reproduces them
        log.clear();
        int result = -1;
        EXPECT_EQ(check(cr, domain, &result), R_ERROR_NONE);
        EXPECT_EQ(result, 0);
        if (with_chooser) {
            EXPECT_GT(choices(2048, "word 16r32"), 0) << "check";
        }

        // a key pair over them
        log.clear();
        R_CR* kg = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_GEN, R_CR_ID_DSA_KEY_GENERATION, 0, &kg), R_ERROR_NONE);
        crs.push_back(kg);
        ASSERT_EQ(R_CR_generate_key_init(kg), R_ERROR_NONE);
        // the word method the object names: none before p, then the one its powers run on
        auto method_name = [kg](int32_t index) {
            R_CR_RSA_METHOD_NAME name = {index, nullptr};
            EXPECT_EQ(R_CR_get_info(kg, R_CR_INFO_ID_KEYGEN_METHOD_NAME, &name), R_ERROR_NONE);
            return std::string(name.name ? name.name : "(none)");
        };
        EXPECT_EQ(method_name(0), "undef");
        ASSERT_EQ(R_CR_set_info(kg, R_CR_INFO_ID_DSA_DOMAIN_KEY, domain), R_ERROR_NONE);
        R_PKEY* pair = new_key(R_PKEY_TYPE_DSA);
        ASSERT_EQ(R_CR_generate_key(kg, &pair), R_ERROR_NONE);
        if (with_chooser) {
            EXPECT_EQ(choices(2048, "word 16r32"), 1) << "key generation";
        }
        EXPECT_EQ(method_name(0), with_chooser ? "word 16r32" : "Word");
        EXPECT_EQ(method_name(1), "NA");
        const Bytes x = get_bytes(pair, R_PKEY_INFO_ID_DSA_PRIV_KEY), y = get_bytes(pair, R_PKEY_INFO_ID_DSA_PUB_KEY);
        BN_CTX* bc = BN_CTX_new();
        BIGNUM *bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr),
               *bg = BN_bin2bn(g.data(), static_cast<int>(g.size()), nullptr),
               *bx = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr),
               *by = BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr), *t = BN_new();
        ASSERT_EQ(BN_mod_exp(t, bg, bx, bp, bc), 1);
        EXPECT_EQ(BN_cmp(t, by), 0) << "y = g^x mod p";
        for (BIGNUM* b : {bp, bg, bx, by, t}) BN_free(b);
        BN_CTX_free(bc);

        // the whole pair validated; a spoiled public value fails its check
        log.clear();
        EXPECT_EQ(keyval_test::validate(cctx, R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, pair,
                                        R_CR_KEYVAL_PUBLIC | R_CR_KEYVAL_PRIVATE | R_CR_KEYVAL_PAIR, 0),
                  0);
        if (with_chooser) {
            EXPECT_GT(choices(2048, "word 16r32"), 0) << "validation";
        }
        Bytes spoiled = y;
        spoiled.back() ^= 0x02;
        R_ITEM item = {static_cast<unsigned int>(spoiled.size()), spoiled.data()};
        ASSERT_EQ(R_PKEY_set_info(pair, R_PKEY_INFO_ID_DSA_PUB_KEY, &item), R_ERROR_NONE);
        EXPECT_EQ(keyval_test::validate(cctx, R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, pair,
                                        R_CR_KEYVAL_PUBLIC | R_CR_KEYVAL_PRIVATE | R_CR_KEYVAL_PAIR, 0),
                  R_CR_KEYVAL_PUBLIC);
    }
    cctx = counted;
}

}  // namespace
