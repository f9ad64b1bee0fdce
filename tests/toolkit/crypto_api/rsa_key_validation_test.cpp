// Validation of RSA keys through the crypto context: OpenSSL's keys pass
// every check, and keys with one value spoiled (a modulus that is not the
// product of its primes, exponents that do not invert, a small or prime
// modulus, unbalanced primes, a small public exponent) fail exactly the
// check that covers it.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "keyval_util.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_pkey.h"
#include "r_rand.h"
#include "toolkit/public_api/pkey_fixture.h"

namespace {

using pktest::BnPtr;
using pktest::Bytes;
using pktest::evp_bn;

using pktest::bn_bytes;
BnPtr bn(const Bytes& b) { return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// The values of an RSA key, by role; an empty value is left out of the key.
struct RsaParts {
    Bytes n, e, d, p, q, dp, dq, qinv;
};

// A two-prime key over p and q with e = 65537, d = e^-1 mod lcm(p - 1, q - 1)
// and its CRT values, all computed by OpenSSL.
RsaParts rsa_of(const BIGNUM* p, const BIGNUM* q, BN_ULONG e_word = 65537) {
    BN_CTX* ctx = BN_CTX_new();
    BnPtr n(BN_new()), e(BN_new()), d(BN_new()), pm1(BN_dup(p)), qm1(BN_dup(q)), g(BN_new()), l(BN_new());
    BnPtr dp(BN_new()), dq(BN_new()), qinv(BN_new());
    BN_mul(n.get(), p, q, ctx);
    BN_set_word(e.get(), e_word);
    BN_sub_word(pm1.get(), 1);
    BN_sub_word(qm1.get(), 1);
    BN_gcd(g.get(), pm1.get(), qm1.get(), ctx);
    BN_mul(l.get(), pm1.get(), qm1.get(), ctx);
    BN_div(l.get(), nullptr, l.get(), g.get(), ctx);
    BN_mod_inverse(d.get(), e.get(), l.get(), ctx);
    BN_mod(dp.get(), d.get(), pm1.get(), ctx);
    BN_mod(dq.get(), d.get(), qm1.get(), ctx);
    BN_mod_inverse(qinv.get(), q, p, ctx);
    BN_CTX_free(ctx);
    return {bn_bytes(n.get()), bn_bytes(e.get()),  bn_bytes(d.get()),  bn_bytes(p),
            bn_bytes(q),       bn_bytes(dp.get()), bn_bytes(dq.get()), bn_bytes(qinv.get())};
}

// OpenSSL's key of the size, made once per size.
const RsaParts& openssl_key(int bits) {
    static std::vector<std::pair<int, RsaParts>> made;
    for (const auto& m : made)
        if (m.first == bits) return m.second;
    EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
    EXPECT_NE(k, nullptr);
    BnPtr p = evp_bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1), q = evp_bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2);
    EVP_PKEY_free(k);
    made.emplace_back(bits, rsa_of(p.get(), q.get()));
    return made.back().second;
}

// A prime of the bits from OpenSSL.
BnPtr prime(int bits) {
    BnPtr p(BN_new());
    BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr);
    return p;
}

// v + delta as bytes.
Bytes add_word(const Bytes& v, BN_ULONG delta) {
    BnPtr n = bn(v);
    BN_add_word(n.get(), delta);
    return bn_bytes(n.get());
}

class RsaKeyValidation : public PkeyContext {
protected:
    R_PKEY* key_of(const RsaParts& v) {
        R_PKEY* k = new_key(R_PKEY_TYPE_RSA);
        if (!k) return nullptr;
        const std::pair<int, const Bytes*> fields[] = {
            {R_PKEY_INFO_ID_RSA_MOD, &v.n},     {R_PKEY_INFO_ID_RSA_EXP, &v.e},     {R_PKEY_INFO_ID_RSA_PRIV, &v.d},
            {R_PKEY_INFO_ID_RSA_PRIME_1, &v.p}, {R_PKEY_INFO_ID_RSA_PRIME_2, &v.q}, {R_PKEY_INFO_ID_RSA_EXP_1, &v.dp},
            {R_PKEY_INFO_ID_RSA_EXP_2, &v.dq},  {R_PKEY_INFO_ID_RSA_COEFF, &v.qinv}};
        for (const auto& f : fields)
            if (!f.second->empty()) set_bytes(k, f.first, *f.second);
        return k;
    }
    long validate(int alg, const RsaParts& v, unsigned int request, int type = 0) {
        return keyval_test::validate(cctx, alg, key_of(v), request, type);
    }
};

constexpr unsigned int kWhole = R_CR_KEYVAL_PUBLIC | R_CR_KEYVAL_PRIVATE | R_CR_KEYVAL_PAIR;

TEST_F(RsaKeyValidation, SoundKeysPassAndSpoiledValuesFailTheirCheck) {
    const RsaParts good = openssl_key(2048);
    const RsaParts other = rsa_of(prime(1024).get(), prime(1024).get());
    RsaParts wrong_n = good, wrong_d = good, no_crt = good, wrong_dp = good, wrong_qinv = good, one_prime = good;
    RsaParts no_primes = good, e3 = good, public_only = {good.n, good.e, {}, {}, {}, {}, {}, {}};
    wrong_n.n = other.n;
    wrong_d.d = add_word(good.d, 2);
    no_crt.dp = no_crt.dq = no_crt.qinv = {};
    wrong_dp.dp = add_word(good.dp, 2);
    wrong_qinv.qinv = add_word(good.qinv, 1);
    one_prime.q = {};
    no_primes.p = no_primes.q = no_primes.dp = no_primes.dq = no_primes.qinv = {};
    e3.e = {3};
    // a modulus with the small factor 743, of even length
    BnPtr big = prime(2038);
    BnPtr small_n(BN_dup(big.get()));
    BN_mul_word(small_n.get(), 743);
    ASSERT_EQ(BN_num_bits(small_n.get()) % 2, 0);
    const RsaParts small_factor = {bn_bytes(small_n.get()), good.e, {}, {}, {}, {}, {}, {}};
    // a prime modulus
    const RsaParts prime_n = {bn_bytes(prime(2048).get()), good.e, {}, {}, {}, {}, {}, {}};
    // unbalanced primes of 512 and 1536 bits: every other value consistent
    RsaParts unbalanced;
    do {
        unbalanced = rsa_of(prime(512).get(), prime(1536).get());
    } while (BN_num_bits(bn(unbalanced.n).get()) != 2048);
    // primes too close together: q the next prime after p
    BnPtr p = prime(1024), q(BN_dup(p.get()));
    do {
        BN_add_word(q.get(), 2);
    } while (BN_check_prime(q.get(), nullptr, nullptr) != 1);
    const RsaParts close = rsa_of(p.get(), q.get());

    struct Case {
        const char* what;
        const RsaParts* key;
        unsigned int request;
        long want;
    } cases[] = {
        {"sound key, every check", &good, R_CR_KEYVAL_ALL | kWhole, 0},
        {"public key alone", &public_only, R_CR_KEYVAL_PUBLIC, 0},
        {"primes recovered from n, e and d", &no_primes, kWhole, 0},
        {"no CRT values", &no_crt, kWhole, 0},
        {"modulus that is not p q", &wrong_n, kWhole, R_CR_KEYVAL_PAIR},
        {"exponents that do not invert", &wrong_d, kWhole, R_CR_KEYVAL_PAIR},
        {"exponents that do not invert, primes recovered", nullptr, kWhole, R_CR_KEYVAL_PAIR},
        {"d mod (p - 1) that does not invert e", &wrong_dp, kWhole, R_CR_KEYVAL_PAIR},
        {"q^-1 mod p wrong", &wrong_qinv, kWhole, R_CR_KEYVAL_PAIR},
        {"one prime without the other", &one_prime, kWhole, R_CR_KEYVAL_PAIR},
        {"modulus with a small factor", &small_factor, R_CR_KEYVAL_PUBLIC, R_CR_KEYVAL_PUBLIC},
        {"prime modulus", &prime_n, R_CR_KEYVAL_PUBLIC, R_CR_KEYVAL_PUBLIC},
        {"a small prime against a large one", &unbalanced, kWhole, R_CR_KEYVAL_PAIR},
        {"primes too close together", &close, kWhole, R_CR_KEYVAL_PAIR},
        {"public exponent 3", &e3, kWhole, R_CR_KEYVAL_PUBLIC},
        {"public exponent 3, private check only", &e3, R_CR_KEYVAL_PRIVATE, R_CR_KEYVAL_PRIVATE},
        {"no private exponent to check", &public_only, R_CR_KEYVAL_PRIVATE, -R_ERROR_BAD_DATA},
        {"pair alone is no value check", &good, R_CR_KEYVAL_PAIR, -R_ERROR_BAD_DATA},
    };
    RsaParts wrong_d_no_primes = no_primes;
    wrong_d_no_primes.d = add_word(good.d, 2);
    for (int alg : {R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, R_CR_ID_KEY_VALIDATE_GENERIC, R_CR_ID_KEY_VALIDATE}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(alg) + ": " + c.what);
            EXPECT_EQ(validate(alg, c.key ? *c.key : wrong_d_no_primes, c.request), c.want);
        }
    }
    // OpenSSL agrees on the keys it can hold: the sound one passes its
    // pair-wise check, the one with exponents that do not invert fails it
    for (const RsaParts* k : {&good, static_cast<const RsaParts*>(&wrong_d)}) {
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        const std::pair<const char*, const Bytes*> parts[] = {
            {OSSL_PKEY_PARAM_RSA_N, &k->n},          {OSSL_PKEY_PARAM_RSA_E, &k->e},
            {OSSL_PKEY_PARAM_RSA_D, &k->d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &k->p},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, &k->q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &k->dp},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, &k->dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &k->qinv}};
        std::vector<BnPtr> held;
        for (const auto& part : parts) {
            held.push_back(bn(*part.second));
            OSSL_PARAM_BLD_push_BN(bld, part.first, held.back().get());
        }
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* pk = nullptr;
        ASSERT_EQ(EVP_PKEY_fromdata_init(fc), 1);
        ASSERT_EQ(EVP_PKEY_fromdata(fc, &pk, EVP_PKEY_KEYPAIR, params), 1);
        EVP_PKEY_CTX* cc = EVP_PKEY_CTX_new(pk, nullptr);
        EXPECT_EQ(EVP_PKEY_pairwise_check(cc), k == &good ? 1 : 0);
        EVP_PKEY_CTX_free(cc);
        EVP_PKEY_free(pk);
        EVP_PKEY_CTX_free(fc);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
    }
}

// Permitted sizes for the check types (FIPS 186-4 validation only), the
// check types that take RSA keys, and a key of more than two primes.
TEST_F(RsaKeyValidation, SizesCheckTypesAndIncompleteKeys) {
    const RsaParts k2048 = openssl_key(2048), k1536 = openssl_key(1536), k1024 = openssl_key(1024);
    struct Case {
        const char* what;
        const RsaParts* key;
        int alg, type;
        long want;
    } cases[] = {
        {"2048 bits for any key", &k2048, R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, 0, 0},
        {"1024 bits for any key", &k1024, R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, 1, 0},
        {"1536 bits for any key", &k1536, R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, 2, R_CR_KEYVAL_SIZES},
        {"2048 bits for the larger types", &k2048, R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, 7, 0},
        {"1024 bits for the larger types", &k1024, R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, 6, R_CR_KEYVAL_SIZES},
        {"no size rule in the generic validation", &k1536, R_CR_ID_KEY_VALIDATE_GENERIC, 0, 0},
        {"key agreement takes no RSA key", &k2048, R_CR_ID_KEY_VALIDATE_SP80056_FIPS186_4, 9, -R_ERROR_NOT_SUPPORTED},
        {"unknown check type", &k2048, R_CR_ID_KEY_VALIDATE_GENERIC, 10, -R_ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validate(c.alg, *c.key, R_CR_KEYVAL_SIZES | R_CR_KEYVAL_PUBLIC, c.type), c.want);
    }
    // a key of three primes binds but cannot be validated
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* multi = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(gen), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(gen, 2048), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(gen, 3), 1);
    ASSERT_EQ(EVP_PKEY_keygen(gen, &multi), 1);
    EVP_PKEY_CTX_free(gen);
    const RsaParts two = {pktest::evp_bytes(multi, OSSL_PKEY_PARAM_RSA_N),
                          pktest::evp_bytes(multi, OSSL_PKEY_PARAM_RSA_E),
                          pktest::evp_bytes(multi, OSSL_PKEY_PARAM_RSA_D),
                          pktest::evp_bytes(multi, OSSL_PKEY_PARAM_RSA_FACTOR1),
                          pktest::evp_bytes(multi, OSSL_PKEY_PARAM_RSA_FACTOR2),
                          {},
                          {},
                          {}};
    constexpr int kThirdPrime = 25;  // the key information of the first prime after p and q
    R_PKEY* three = key_of(two);
    set_bytes(three, kThirdPrime, pktest::evp_bytes(multi, OSSL_PKEY_PARAM_RSA_FACTOR3));
    EVP_PKEY_free(multi);
    int32_t primes = 0;
    ASSERT_EQ(R_PKEY_get_info(three, R_PKEY_INFO_ID_NUM_PRIMES, &primes), R_ERROR_NONE);
    ASSERT_EQ(primes, 3);
    EXPECT_EQ(keyval_test::validate(cctx, R_CR_ID_KEY_VALIDATE_GENERIC, three, R_CR_KEYVAL_PUBLIC, 0),
              -R_ERROR_INVALID_STATE);
    // a key without its modulus binds, incomplete; one without its public
    // exponent is no key that RSA validation serves
    const RsaParts no_n = {{}, k2048.e, k2048.d, {}, {}, {}, {}, {}};
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_GENERIC, no_n, R_CR_KEYVAL_PRIVATE), -R_ERROR_INVALID_STATE);
    // the object records why such a key cannot be validated: reason 2003 for more primes than two, 2101 for a
    // missing value, both under function 2101; a sound key records nothing
    R_PKEY* missing_n = key_of(no_n);
    const struct {
        const char* what;
        R_PKEY* key;
        std::vector<uint32_t> want;
    } recorded[] = {
        {"three primes", three, {R_ERR_PACK(0, 2101, 2003)}},
        {"no modulus", missing_n, {R_ERR_PACK(0, 2101, 2101)}},
        {"two primes", key_of(k2048), {}},
    };
    for (const auto& r : recorded) {
        SCOPED_TRACE(r.what);
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_VALIDATE, R_CR_ID_KEY_VALIDATE_GENERIC, 0, &cr), R_ERROR_NONE);
        EXPECT_EQ(r_ck_pkeyval_set_key(cr, r.key), R_ERROR_NONE);
        R_STATUS_LIST* list = nullptr;
        std::vector<uint32_t> got;
        if (R_CR_get_info(cr, R_CR_INFO_ID_STATUS_LIST, &list) == R_ERROR_NONE && list != nullptr) {
            while (R_STATUS* st = r_status_list_next(list, R_STATUS_LIST_NEXT_ADVANCE)) {
                uint32_t code = 0;
                r_status_get_code(st, &code);
                got.push_back(code & 0xffffffu);  // function and reason
            }
        }
        EXPECT_EQ(got, r.want);
        R_CR_free(cr);
    }
    const RsaParts no_e = {k2048.n, {}, k2048.d, {}, {}, {}, {}, {}};
    EXPECT_EQ(validate(R_CR_ID_KEY_VALIDATE_GENERIC, no_e, R_CR_KEYVAL_PRIVATE), -R_ERROR_NOT_FOUND);
}

// The random generator that the checks draw from is the caller's when one
// is set: a generator holding a few bytes only runs dry when the primes are
// recovered from n, e and d, where the context's own generator serves; an
// object that is no generator is refused.
TEST_F(RsaKeyValidation, TheCallersRandomGenerator) {
    constexpr int kTestGenerator = 100009;  // draws out the bytes it was seeded with
    R_CR* dry = new_cr(R_CR_CLASS_RANDOM, kTestGenerator);
    ASSERT_NE(dry, nullptr);
    int32_t off = 0;
    ASSERT_EQ(R_CR_set_info(dry, R_CR_INFO_ID_RANDOM_CONT_TEST, &off), R_ERROR_NONE);
    const Bytes few(16, 0x5a);
    ASSERT_EQ(R_CR_random_seed(dry, few.data(), static_cast<unsigned int>(few.size())), R_ERROR_NONE);
    R_CR* digest = new_cr(R_CR_CLASS_DIGEST, R_CR_ID_SHA256);
    ASSERT_NE(digest, nullptr);

    const RsaParts& k = openssl_key(2048);
    const RsaParts no_primes = {k.n, k.e, k.d, {}, {}, {}, {}, {}};
    R_CR* cr = new_cr(R_CR_CLASS_KEY_VALIDATE, R_CR_ID_KEY_VALIDATE_GENERIC);
    ASSERT_NE(cr, nullptr);
    ASSERT_EQ(r_ck_pkeyval_set_key(cr, key_of(no_primes)), R_ERROR_NONE);
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_RANDOM, digest), R_ERROR_NOT_SUPPORTED);
    unsigned int result = 0xdead;
    EXPECT_EQ(r_ck_pkeyval_validate(cr, 0, kWhole, &result), R_ERROR_NONE);
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_RANDOM, dry), R_ERROR_NONE);
    EXPECT_NE(r_ck_pkeyval_validate(cr, 0, kWhole, &result), R_ERROR_NONE);
}

}  // namespace
