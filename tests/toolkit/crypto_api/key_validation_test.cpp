// Validation of DSA and DH keys through the crypto context: OpenSSL's keys pass
// every check, and keys with one value spoiled fail exactly the check that
// covers it.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <vector>

#include "keyval_util.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/crypto/r_cr_int.h"
#include "toolkit/public_api/pkey_fixture.h"

namespace {

using pktest::BnPtr;
using pktest::Bytes;
using pktest::evp_bn;
using pktest::EvpPtr;

Bytes bytes(const BIGNUM* n) { return pktest::bn_bytes(n); }

// One OpenSSL key per algorithm, made once: DSA (2048, 256) and DHX (2048, 256).
EVP_PKEY* ossl_key(const char* alg) { return pktest::ossl_ffc_key(alg, 2048, 256); }
EVP_PKEY* dsa_key() {
    static EVP_PKEY* k = ossl_key("DSA");
    return k;
}
EVP_PKEY* dh_key() {
    static EVP_PKEY* k = ossl_key("DHX");
    return k;
}

// The key values by role, and the key information ids of each type.
struct Values {
    // An empty member means that the key does not hold this value, since key_of leaves it out. A
    // value of zero must therefore be written as one zero octet, {0}.
    Bytes p, q, g, y, x;
};
// The tables below fill this by position, so the order type, p, q, g, y, x has to be kept; a
// swapped pair would set a value under the wrong id without any compile error.
struct Ids {
    int type, p, q, g, y, x;
};
const Ids kDsaIds = {R_PKEY_TYPE_DSA,         R_PKEY_INFO_ID_DSA_PRIME,   R_PKEY_INFO_ID_DSA_SUBPRIME,
                     R_PKEY_INFO_ID_DSA_BASE, R_PKEY_INFO_ID_DSA_PUB_KEY, R_PKEY_INFO_ID_DSA_PRIV_KEY};
const Ids kDhIds = {R_PKEY_TYPE_DH,
                    R_PKEY_INFO_ID_DH_PRIME_MOD,
                    R_PKEY_INFO_ID_DH_FACTOR,
                    R_PKEY_INFO_ID_DH_GENERATOR,
                    R_PKEY_INFO_ID_DH_PUB_KEY,
                    R_PKEY_INFO_ID_DH_PRIV_KEY};

// Reads all five values, so it needs a full key pair. The initialiser follows the member order of
// Values.
Values values_of(EVP_PKEY* k) {
    return {bytes(evp_bn(k, OSSL_PKEY_PARAM_FFC_P).get()), bytes(evp_bn(k, OSSL_PKEY_PARAM_FFC_Q).get()),
            bytes(evp_bn(k, OSSL_PKEY_PARAM_FFC_G).get()), bytes(evp_bn(k, OSSL_PKEY_PARAM_PUB_KEY).get()),
            bytes(evp_bn(k, OSSL_PKEY_PARAM_PRIV_KEY).get())};
}

// v + delta (delta may be negative) as bytes.
Bytes add(const Bytes& v, long delta) {
    BnPtr n(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
    // OpenSSL's word functions take an unsigned word, so the sign of delta selects between adding
    // and subtracting.
    if (delta >= 0)
        BN_add_word(n.get(), static_cast<BN_ULONG>(delta));
    else
        BN_sub_word(n.get(), static_cast<BN_ULONG>(-delta));
    Bytes out = bytes(n.get());
    // Zero may come back as no octets at all, which key_of would treat as a value not given. For
    // example, {1} with delta -1 gives {0} and stays a value that is present.
    return out.empty() ? Bytes{0} : out;
}

// Each check builds a key from a Values set with key_of and runs it through validate, so a case
// can spoil or drop one value without touching OpenSSL's shared keys.
class KeyValidation : public PkeyContext {
protected:
    R_PKEY* key_of(const Ids& ids, const Values& v) {
        R_PKEY* k = new_key(ids.type);
        if (!k) return nullptr;
        const std::pair<int, const Bytes*> fields[] = {
            {ids.p, &v.p}, {ids.q, &v.q}, {ids.g, &v.g}, {ids.y, &v.y}, {ids.x, &v.x}};
        for (const auto& f : fields) {
            // Leaving out the empty members is how the tests make keys that hold domain parameters
            // alone, or a public value without the private one.
            if (f.second->empty()) continue;
            R_ITEM item = {static_cast<unsigned int>(f.second->size()), const_cast<unsigned char*>(f.second->data())};
            EXPECT_EQ(R_PKEY_set_info(k, f.first, &item), R_ERROR_NONE);
        }
        return k;
    }
    // The result mask of the checks (or the status when the run failed, as a negative number).
    long validate(int alg, R_PKEY* key, unsigned int request, int type) {
        // One number carries both outcomes: 0 means that all requested checks passed, a positive
        // number is the mask of failed checks, and -R_ERROR_BAD_DATA means that the run itself
        // ended with that status.
        return keyval_test::validate(cctx, alg, key, request, type);
    }
};

TEST_F(KeyValidation, SoundKeysPassAndSpoiledValuesFailTheirCheck) {
    // The type member is passed on as the check type of the run: 0 for the DSA key and 9 for the
    // DH key, which is a key-agreement key.
    struct Kind {
        const char* name;
        EVP_PKEY* key;
        const Ids* ids;
        int type;
    } kinds[] = {{"DSA", dsa_key(), &kDsaIds, 0}, {"DH", dh_key(), &kDhIds, 9}};
    for (const Kind& k : kinds) {
        ASSERT_NE(k.key, nullptr);
        const Values good = values_of(k.key);
        // The values of the other kind supply a q that is a sound prime of the same size but
        // belongs to another p, so the case built on it fails for the relation between p and q
        // alone.
        const Values other = values_of(k.key == dsa_key() ? dh_key() : dsa_key());
        // want holds the bits of the checks that must fail. A private value has to lie in 1 to q -
        // 1, so 0 and q are its nearest neighbours outside. With x + 1 in place of x the public
        // value is still good, so of the two requested checks just the pair check may fail.
        struct Case {
            const char* what;
            Values v;
            unsigned int request;
            long want;
        } cases[] = {
            {"sound key", good, R_CR_KEYVAL_ALL, 0},
            {"public value 1", {good.p, good.q, good.g, {1}, {}}, R_CR_KEYVAL_PUBLIC, R_CR_KEYVAL_PUBLIC},
            {"public value p - 1",
             {good.p, good.q, good.g, add(good.p, -1), {}},
             R_CR_KEYVAL_PUBLIC,
             R_CR_KEYVAL_PUBLIC},
            {"public value outside the subgroup",
             {good.p, good.q, good.g, {2}, {}},
             R_CR_KEYVAL_PUBLIC,
             R_CR_KEYVAL_PUBLIC},
            {"private value 0", {good.p, good.q, good.g, {}, {0}}, R_CR_KEYVAL_PRIVATE, R_CR_KEYVAL_PRIVATE},
            {"private value q", {good.p, good.q, good.g, {}, good.q}, R_CR_KEYVAL_PRIVATE, R_CR_KEYVAL_PRIVATE},
            {"pair of another private value",
             {good.p, good.q, good.g, good.y, add(good.x, 1)},
             R_CR_KEYVAL_PAIR | R_CR_KEYVAL_PUBLIC,
             R_CR_KEYVAL_PAIR},
            {"generator 1", {good.p, good.q, {1}, {}, {}}, R_CR_KEYVAL_GENERATOR, R_CR_KEYVAL_GENERATOR},
            {"generator p - 1 (order 2)",
             {good.p, good.q, add(good.p, -1), {}, {}},
             R_CR_KEYVAL_GENERATOR,
             R_CR_KEYVAL_GENERATOR},
            // a generator check runs even when p and q would fail
            {"generator alone over a composite p",
             {add(good.p, 2), good.q, good.g, {}, {}},
             R_CR_KEYVAL_GENERATOR,
             R_CR_KEYVAL_GENERATOR},
            {"composite p", {add(good.p, 2), good.q, good.g, {}, {}}, R_CR_KEYVAL_PQ, R_CR_KEYVAL_PQ},
            {"q not dividing p - 1", {good.p, other.q, good.g, {}, {}}, R_CR_KEYVAL_PQ, R_CR_KEYVAL_PQ},
            {"no public value to check", {good.p, good.q, good.g, {}, {}}, R_CR_KEYVAL_PUBLIC, -R_ERROR_BAD_DATA},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.what);
            // A new key is built for every case, so no value set for one case can be left over in
            // the next.
            EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_GENERIC, key_of(*k.ids, c.v), c.request, k.type), c.want);
        }
        // the FIPS 186-4 validation needs the seed and counter to reproduce p and q
        EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, key_of(*k.ids, good), R_CR_KEYVAL_PQ, k.type),
                  R_CR_KEYVAL_PQ);
        // the default validation picks one that takes the key
        EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE, key_of(*k.ids, good), R_CR_KEYVAL_PUBLIC | R_CR_KEYVAL_PAIR, k.type),
                  0);
    }
}

// What a run asks for is first narrowed to the checks the key can answer:
// the pair only when both values are there, a request naming no value check
// or one of a value the key lacks is bad data, and a strength the context
// accepts lets the value checks go on. Before a key is set nothing runs.
TEST_F(KeyValidation, RequestsAreNarrowedToTheKeysValues) {
    constexpr int kAgreementCheck = 9;  // the check type of key-agreement keys
    struct Kind {
        const char* name;
        EVP_PKEY* key;
        const Ids* ids;
        int type;
    } kinds[] = {{"DSA", dsa_key(), &kDsaIds, 0}, {"DH", dh_key(), &kDhIds, kAgreementCheck}};
    for (const Kind& k : kinds) {
        const Values good = values_of(k.key);
        // The same key without its private value, to see which requests still make sense for the
        // holder of a public key.
        const Values public_only = {good.p, good.q, good.g, good.y, {}};
        // v is a pointer so that the cases can share the value sets. A null v stands for wrong_x,
        // which is defined after the table and put in where the case is run.
        struct Case {
            const char* what;
            const Values* v;
            unsigned int request;
            long expected;
        } cases[] = {
            {"strength alone is no value check", &good, R_CR_KEYVAL_STRENGTH, -R_ERROR_BAD_DATA},
            {"no curve check for these keys", &good, R_CR_KEYVAL_CURVE, -R_ERROR_BAD_DATA},
            {"pair without the private value is left out", &public_only, R_CR_KEYVAL_PUBLIC | R_CR_KEYVAL_PAIR, 0},
            {"pair alone without the private value", &public_only, R_CR_KEYVAL_PAIR, -R_ERROR_BAD_DATA},
            {"private value asked, none held", &public_only, R_CR_KEYVAL_PRIVATE, -R_ERROR_BAD_DATA},
            {"strength reached, values checked", &good,
             R_CR_KEYVAL_STRENGTH | R_CR_KEYVAL_PUBLIC | R_CR_KEYVAL_PRIVATE | R_CR_KEYVAL_PAIR, 0},
            {"strength reached, a wrong private value", nullptr,
             R_CR_KEYVAL_STRENGTH | R_CR_KEYVAL_PAIR | R_CR_KEYVAL_PUBLIC, R_CR_KEYVAL_PAIR},
        };
        // With x + 1 the matching public value would be y * g mod p and not y. Both values are
        // sound on their own, so the pair check alone can notice.
        const Values wrong_x = {good.p, good.q, good.g, good.y, add(good.x, 1)};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.what);
            EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_GENERIC, key_of(*k.ids, c.v ? *c.v : wrong_x), c.request, k.type),
                      c.expected);
        }
    }
    // an object given no key runs no check
    R_CR* cr = nullptr;
    // Created directly and not through validate, because the point is to call the check on an
    // object that was never given a key.
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_VALIDATE, R_CR_ID_KEY_VALIDATE_GENERIC, 0, &cr), R_ERROR_NONE);
    unsigned int result = 0xdead;
    EXPECT_EQ(r_ck_pkeyval_validate(cr, 0, R_CR_KEYVAL_PUBLIC, &result), R_ERROR_INIT_NOT_CALLED);
    // This object was not added to any list of the fixture, so the test frees it itself.
    R_CR_free(cr);
}

TEST_F(KeyValidation, PermittedSizesAndStrength) {
    const Values good = values_of(dsa_key());
    // The 2048/256 key passes the size check, which is the counterpart to the refused 2048/160
    // pair at the end of this test.
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, key_of(kDsaIds, good),
                       R_CR_KEYVAL_SIZES | R_CR_KEYVAL_PUBLIC, 0),
              0);
    // a DSA key of 1024/160 is of a permitted size, but too weak for the context's signing minimum
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    // Starts as null and receives the generated domain parameters. They are read through the raw
    // pointer below, while small owns them until the test ends.
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(c);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(c, 1024);
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(c, 160);
    EVP_PKEY_paramgen(c, &params);
    EVP_PKEY_CTX_free(c);
    EvpPtr small(params);
    // Parameter generation yields p, q and g but no key pair, so y and x stay empty and the
    // requests below avoid the public, private and pair checks.
    const Values v = {bytes(evp_bn(params, OSSL_PKEY_PARAM_FFC_P).get()),
                      bytes(evp_bn(params, OSSL_PKEY_PARAM_FFC_Q).get()),
                      bytes(evp_bn(params, OSSL_PKEY_PARAM_FFC_G).get()),
                      {},
                      {}};
    // Run first without the strength check, to show that p, q and g are sound. The strength bit in
    // the next result is then due to the size of the key and not to a bad value.
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_GENERIC, key_of(kDsaIds, v), R_CR_KEYVAL_PQ | R_CR_KEYVAL_GENERATOR, 0), 0);
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_GENERIC, key_of(kDsaIds, v), R_CR_KEYVAL_STRENGTH | R_CR_KEYVAL_PQ, 0),
              R_CR_KEYVAL_STRENGTH);
    // (2048, 160) is no permitted pair
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, key_of(kDsaIds, {good.p, v.q, good.g, {}, {}}),
                       R_CR_KEYVAL_SIZES | R_CR_KEYVAL_GENERATOR, 0),
              R_CR_KEYVAL_SIZES);
}

}  // namespace

namespace {

// Key pairs generated over OpenSSL's domain parameters: they pass every check
// of the validation, OpenSSL's own key check, and two runs give two pairs.
TEST_F(KeyValidation, GeneratedKeyPairs) {
    // domain_info names the info id under which the generator takes its domain key, check_type
    // goes to the validation, and ossl is the key type for the import into OpenSSL. The DH key
    // appears twice because two generators work on the same parameters.
    struct Kind {
        const char* name;
        EVP_PKEY* key;
        const Ids* ids;
        int alg, domain_info, check_type;
        const char* ossl;
    } kinds[] = {{"DSA", dsa_key(), &kDsaIds, R_CR_ID_DSA_KEY_GENERATION, R_CR_INFO_ID_DSA_DOMAIN_KEY, 0, "DSA"},
                 {"DH", dh_key(), &kDhIds, R_CR_ID_DH_KEY_GENERATION, R_CR_INFO_ID_DH_DOMAIN_KEY, 9, "DHX"},
                 {"DH SP 800-56A", dh_key(), &kDhIds, R_CR_ID_DH_SP800_56A_KEY_GENERATION, R_CR_INFO_ID_DH_DOMAIN_KEY,
                  9, "DHX"}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const Values good = values_of(k.key);
        // Holds p, q and g alone, so the generator cannot simply hand back the pair that OpenSSL
        // made.
        R_PKEY* domain = key_of(*k.ids, {good.p, good.q, good.g, {}, {}});
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_GEN, k.alg, 0, &cr), R_ERROR_NONE);
        // The order matters: the object is initialised first, then given the domain key, and may
        // then generate several pairs from it.
        ASSERT_EQ(R_CR_generate_key_init(cr), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, k.domain_info, domain), R_ERROR_NONE);
        Bytes ys[2];
        for (Bytes& y : ys) {
            // An empty key of the right type, as all five members are empty. What the checks below
            // find in it was put there by the generation.
            R_PKEY* pair = key_of(*k.ids, {});
            ASSERT_EQ(R_CR_generate_key(cr, &pair), R_ERROR_NONE);
            // All checks are requested, those of p, q and the generator included, although the
            // test set none of these values in the pair.
            EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_GENERIC, pair, R_CR_KEYVAL_ALL, k.check_type), 0);
            R_ITEM v = {0, nullptr};
            ASSERT_EQ(R_PKEY_get_info(pair, k.ids->y, &v), R_ERROR_NONE);
            // Copied out because the public value of the first run is compared with that of the
            // second after both keys have gone out of scope.
            y.assign(v.data, v.data + v.len);
            R_ITEM xv = {0, nullptr};
            ASSERT_EQ(R_PKEY_get_info(pair, k.ids->x, &xv), R_ERROR_NONE);
            // OpenSSL's pair-wise and range checks of the same key
            BIGNUM* bn[5] = {BN_bin2bn(good.p.data(), static_cast<int>(good.p.size()), nullptr),
                             BN_bin2bn(good.q.data(), static_cast<int>(good.q.size()), nullptr),
                             BN_bin2bn(good.g.data(), static_cast<int>(good.g.size()), nullptr),
                             BN_bin2bn(v.data, static_cast<int>(v.len), nullptr),
                             BN_bin2bn(xv.data, static_cast<int>(xv.len), nullptr)};
            // p, q and g are taken from OpenSSL's original key and not from the generated one, so
            // a pair made over other parameters would fail the checks below. The BIGNUMs must live
            // until OSSL_PARAM_BLD_to_param has run.
            OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, bn[0]);
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, bn[1]);
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, bn[2]);
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, bn[3]);
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn[4]);
            OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
            EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, k.ossl, nullptr);
            EVP_PKEY* pk = nullptr;
            ASSERT_EQ(EVP_PKEY_fromdata_init(fc), 1);
            ASSERT_EQ(EVP_PKEY_fromdata(fc, &pk, EVP_PKEY_KEYPAIR, params), 1);
            EVP_PKEY_CTX* cc = EVP_PKEY_CTX_new(pk, nullptr);
            // The pairwise check recomputes g^x and compares it with y; the public check looks at
            // y by itself. Together they give a second opinion that does not depend on the
            // validation code used above.
            EXPECT_EQ(EVP_PKEY_pairwise_check(cc), 1);
            EXPECT_EQ(EVP_PKEY_public_check(cc), 1);
            EVP_PKEY_CTX_free(cc);
            EVP_PKEY_free(pk);
            EVP_PKEY_CTX_free(fc);
            OSSL_PARAM_free(params);
            OSSL_PARAM_BLD_free(bld);
            // The array includes the private value, so the numbers are wiped as they are freed.
            for (BIGNUM* b : bn) BN_clear_free(b);
        }
        // Equal public values would mean that the second run reused the private value of the first
        // instead of drawing a new one.
        EXPECT_NE(ys[0], ys[1]);
        R_CR_free(cr);
    }
}

}  // namespace
