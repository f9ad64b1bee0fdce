// Keys whose curve is given by explicit parameters (prime and binary fields)
// through the public route: ECDSA both ways with OpenSSL, ECDH secrets equal
// to OpenSSL's, key generation over an explicit curve, and explicit curves
// that are malformed, unusable or too weak refused when an object takes the
// key.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "ec_test_util.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_pkey.h"

namespace {

using namespace ectest;

// The OpenSSL key in SEC 1 form with its curve written out.
Bytes explicit_der(EVP_PKEY* k) {
    EXPECT_EQ(EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT), 1);
    unsigned char* p = nullptr;
    const int n = i2d_PrivateKey(k, &p);
    Bytes der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return der;
}

// The OpenSSL key of DER made here (any structure openssl reads).
EVP_PKEY* ossl_from_der(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
}

Bytes ossl_public(EVP_PKEY* k) {
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
    Bytes out(n);
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &n);
    return out;
}

class EcExplicit : public EcFixture {
protected:
    // An OpenSSL key pair on the named curve and the same key read here from
    // its explicit form (no named curve of its own).
    R_PKEY* explicit_key(const char* curve, EVP_PKEY** ossl) {
        EVP_PKEY* k = EVP_EC_gen(curve);
        if (!k) return nullptr;
        ossl_keys.push_back(k);
        *ossl = k;
        R_PKEY* key = key_from_der(explicit_der(k));
        int32_t named = 0;
        EXPECT_EQ(R_PKEY_get_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &named), R_ERROR_NOT_FOUND);
        return key;
    }

    R_CR* object(int cls, int alg) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, cls, alg, 0, &cr), R_ERROR_NONE);
        return keep(cr);
    }
};

// The curves whose explicit forms the tests use: prime fields of the fast and
// the generic records, binary fields with trinomial and pentanomial bases.
const char* const kExplicitCurves[] = {"P-256", "P-384", "secp256k1", "B-233", "K-283", "B-409", "K-571"};

TEST_F(EcExplicit, EcdsaWithOpensslBothWays) {
    const Bytes msg = bytes_of("explicit curve parameters");
    for (const char* name : kExplicitCurves) {
        SCOPED_TRACE(name);
        EVP_PKEY* ok = nullptr;
        R_PKEY* key = explicit_key(name, &ok);
        ASSERT_NE(key, nullptr);
        R_CR* sg = object(R_CR_CLASS_SIGNATURE, R_CR_ID_SHA256_ECDSA);
        R_CR* vf = object(R_CR_CLASS_SIGNATURE, R_CR_ID_SHA256_ECDSA);
        ASSERT_EQ(R_CR_sign_init(sg, key), R_ERROR_NONE);
        ASSERT_EQ(R_CR_verify_init(vf, key), R_ERROR_NONE);
        Bytes ours;
        ASSERT_EQ(sign(sg, msg, &ours), R_ERROR_NONE);
        EXPECT_TRUE(ossl_digest_verify(ok, EVP_sha256(), msg, ours));
        const Bytes theirs = ossl_digest_sign(ok, EVP_sha256(), msg);
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(verify(vf, msg, theirs), 0);
        EXPECT_EQ(verify(vf, msg, ours), 0);
        Bytes other = msg;
        other[0] ^= 1;
        EXPECT_EQ(verify(vf, other, theirs), R_ERROR_FAILED);
    }
}

TEST_F(EcExplicit, EcdhSecretsEqualOpenssls) {
    for (const char* name : kExplicitCurves) {
        SCOPED_TRACE(name);
        EVP_PKEY *mine = nullptr, *peer = nullptr;
        R_PKEY* key = explicit_key(name, &mine);
        ASSERT_NE(key, nullptr);
        peer = EVP_EC_gen(name);
        ASSERT_NE(peer, nullptr);
        ossl_keys.push_back(peer);
        EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(mine, nullptr);
        ASSERT_EQ(EVP_PKEY_derive_init(dc), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(dc, peer), 1);
        size_t sl = 0;
        ASSERT_EQ(EVP_PKEY_derive(dc, nullptr, &sl), 1);
        Bytes want(sl);
        ASSERT_EQ(EVP_PKEY_derive(dc, want.data(), &sl), 1);
        EVP_PKEY_CTX_free(dc);

        R_CR* kx = object(R_CR_CLASS_KEY_EXCHANGE, R_CR_ID_KE_ECDH);
        ASSERT_EQ(R_CR_key_exchange_init(kx, key), R_ERROR_NONE);
        const Bytes q = ossl_public(peer);
        Bytes got(want.size() + 8);
        unsigned int n = static_cast<unsigned int>(got.size());
        ASSERT_EQ(R_CR_key_exchange_secret(kx, q.data(), static_cast<unsigned int>(q.size()), got.data(), &n),
                  R_ERROR_NONE);
        got.resize(n);
        EXPECT_EQ(got, want);
        // a point off the explicit curve never meets the private scalar
        Bytes off = q;
        off.back() ^= 1;
        n = static_cast<unsigned int>(got.size());
        EXPECT_NE(R_CR_key_exchange_secret(kx, off.data(), static_cast<unsigned int>(off.size()), got.data(), &n),
                  R_ERROR_NONE);
    }
}

// A key of an explicit curve hands its curve to generated keys, which
// OpenSSL accepts as pairs of that curve; the pair-wise test passes.
TEST_F(EcExplicit, GeneratedKeysKeepTheExplicitCurve) {
    for (const char* name : {"P-256", "K-283", "B-409"}) {
        SCOPED_TRACE(name);
        EVP_PKEY* ok = nullptr;
        R_PKEY* curve = explicit_key(name, &ok);
        ASSERT_NE(curve, nullptr);
        R_CR* cr = object(R_CR_CLASS_KEY_GEN, R_CR_ID_EC_KEY_GENERATION);
        ASSERT_EQ(R_CR_generate_key_init(cr), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_EC_CURVE_KEY, curve), R_ERROR_NONE);
        int32_t on = 1;
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_PAIRWISE_TEST, &on), R_ERROR_NONE);
        R_PKEY* k = nullptr;
        ASSERT_EQ(R_CR_generate_key(cr, &k), R_ERROR_NONE);
        keep(k);
        int32_t named = 0, field = -1, bits = 0, want_bits = 0;
        EXPECT_EQ(R_PKEY_get_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &named), R_ERROR_NOT_FOUND);
        ASSERT_EQ(R_PKEY_get_info(k, R_PKEY_INFO_ID_EC_FIELD_TYPE, &field), R_ERROR_NONE);
        ASSERT_EQ(R_PKEY_get_info(curve, R_PKEY_INFO_ID_EC_FIELD_TYPE, &named), R_ERROR_NONE);
        EXPECT_EQ(field, named);
        ASSERT_EQ(R_PKEY_get_info(k, R_PKEY_INFO_ID_SIZE, &bits), R_ERROR_NONE);
        ASSERT_EQ(R_PKEY_get_info(curve, R_PKEY_INFO_ID_SIZE, &want_bits), R_ERROR_NONE);
        EXPECT_EQ(bits, want_bits);
        for (int id : {R_PKEY_INFO_ID_EC_FIELD_INFO, R_PKEY_INFO_ID_EC_COEFF_A, R_PKEY_INFO_ID_EC_COEFF_B,
                       R_PKEY_INFO_ID_EC_BASE, R_PKEY_INFO_ID_EC_ORDER, R_PKEY_INFO_ID_EC_COFACTOR})
            EXPECT_EQ(item_bytes(k, id), item_bytes(curve, id)) << id;
        EXPECT_NE(item_bytes(k, R_PKEY_INFO_ID_EC_PRIVATE), item_bytes(curve, R_PKEY_INFO_ID_EC_PRIVATE));

        // openssl reads the written key with its explicit curve and finds a
        // consistent pair whose curve is the named one's
        unsigned int len = 0;
        ASSERT_EQ(R_PKEY_to_binary(k, R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE, 0, nullptr, &len), 0);
        Bytes der(len);
        ASSERT_EQ(R_PKEY_to_binary(k, R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE, len, der.data(), &len), 0);
        der.resize(len);
        EVP_PKEY* back = ossl_from_der(der);
        ASSERT_NE(back, nullptr);
        ossl_keys.push_back(back);
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(back, nullptr);
        EXPECT_EQ(EVP_PKEY_check(pc), 1);
        EVP_PKEY_CTX_free(pc);
        EXPECT_EQ(EVP_PKEY_parameters_eq(back, ok), 1);
    }
}

// Explicit curves that are malformed, that the field records cannot serve
// or that are too weak are refused when a signature object takes the key.
TEST_F(EcExplicit, UnusableCurvesAreRefused) {
    EVP_PKEY* ok = nullptr;
    R_PKEY* base = explicit_key("P-256", &ok);
    ASSERT_NE(base, nullptr);
    const Bytes der = explicit_der(ok);
    const Bytes gen = item_bytes(base, R_PKEY_INFO_ID_EC_BASE), order = item_bytes(base, R_PKEY_INFO_ID_EC_ORDER);
    ASSERT_EQ(gen.size(), 65u);
    Bytes off_curve = gen;
    off_curve[64] ^= 1;
    Bytes wrong_order = order;
    wrong_order[order.size() - 1] ^= 2;
    Bytes wide_prime(80, 0xff);  // an odd 640-bit field: beyond the generic records
    const Bytes one = {1};
    const int32_t onb = R_PKEY_EC_FIELD_ONB;
    const struct {
        const char* what;
        int id;
        Bytes value;
        bool number;
        int want;
    } cases[] = {
        {"a generator off the curve", R_PKEY_INFO_ID_EC_BASE, off_curve, false, R_ERROR_BAD_DATA},
        {"an order the generator does not have", R_PKEY_INFO_ID_EC_ORDER, wrong_order, false, R_ERROR_BAD_DATA},
        {"an order of one", R_PKEY_INFO_ID_EC_ORDER, one, false, R_ERROR_BAD_DATA},
        {"a field too wide for the records", R_PKEY_INFO_ID_EC_FIELD_INFO, wide_prime, false, R_ERROR_BAD_DATA},
        {"a normal-basis field", R_PKEY_INFO_ID_EC_FIELD_TYPE, {}, true, R_ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        R_PKEY* k = key_from_der(der);
        ASSERT_NE(k, nullptr);
        if (c.number) {
            ASSERT_EQ(R_PKEY_set_info(k, c.id, &onb), R_ERROR_NONE);
        } else {
            const R_ITEM v = {static_cast<unsigned int>(c.value.size()), const_cast<unsigned char*>(c.value.data())};
            ASSERT_EQ(R_PKEY_set_info(k, c.id, &v), R_ERROR_NONE);
        }
        R_CR* sg = object(R_CR_CLASS_SIGNATURE, R_CR_ID_ECDSA);
        EXPECT_EQ(R_CR_sign_init(sg, k), c.want);
        R_CR* kx = object(R_CR_CLASS_KEY_EXCHANGE, R_CR_ID_KE_ECDH);
        EXPECT_EQ(R_CR_key_exchange_init(kx, k), c.want);
    }
    // the untouched key still serves both
    R_CR* sg = object(R_CR_CLASS_SIGNATURE, R_CR_ID_ECDSA);
    EXPECT_EQ(R_CR_sign_init(sg, key_from_der(der)), R_ERROR_NONE);
    // a binary curve below the context's minimum strength
    EVP_PKEY* weak = nullptr;
    R_PKEY* k163 = explicit_key("B-163", &weak);
    ASSERT_NE(k163, nullptr);
    R_CR* sw = object(R_CR_CLASS_SIGNATURE, R_CR_ID_ECDSA);
    EXPECT_EQ(R_CR_sign_init(sw, k163), R_ERROR_BAD_STRENGTH);
}

}  // namespace
