// Key matching through the public route (r_pkey_compare): EC keys match by
// their public points, a private key without its point gets the point of its
// scalar, and OpenSSL's keys and points are the reference.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "ec_test_util.h"
#include "r_error.h"
#include "r_pkey.h"

namespace {

using namespace ectest;

class KeyMatch : public EcFixture {
protected:
    // The DER of an OpenSSL key: its private key (with or without the public
    // point) or its subject public key info.
    enum class Form { kPrivate, kPrivateNoPoint, kPublic };
    static Bytes der_of(EVP_PKEY* k, Form form) {
        EVP_PKEY* src = k;
        if (form == Form::kPrivateNoPoint) {
            src = EVP_PKEY_dup(k);
            if (!src || EVP_PKEY_set_int_param(src, OSSL_PKEY_PARAM_EC_INCLUDE_PUBLIC, 0) != 1) {
                EVP_PKEY_free(src);
                return {};
            }
        }
        unsigned char* p = nullptr;
        const int n = form == Form::kPublic ? i2d_PUBKEY(src, &p) : i2d_PrivateKey(src, &p);
        const Bytes der(p, p + (n > 0 ? n : 0));
        OPENSSL_free(p);
        if (src != k) EVP_PKEY_free(src);
        return der;
    }

    // The public point OpenSSL holds for the key, in the form it prints it.
    static Bytes ossl_point(EVP_PKEY* k) {
        size_t n = 0;
        if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n) != 1) return {};
        Bytes q(n);
        if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size(), &n) != 1) return {};
        q.resize(n);
        return q;
    }

    // An EC key holding only a named curve and the given public point.
    R_PKEY* point_key(int curve, const Bytes& q) {
        R_PKEY* k = nullptr;
        EXPECT_EQ(R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_ECC, &k), R_ERROR_NONE);
        if (!k) return nullptr;
        keep(k);
        const int32_t c = curve;
        EXPECT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &c), R_ERROR_NONE);
        R_ITEM v = {static_cast<unsigned int>(q.size()), const_cast<unsigned char*>(q.data())};
        EXPECT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_EC_PUBLIC, &v), R_ERROR_NONE);
        return k;
    }

    // An OpenSSL EC key read here in one form; for the private form without
    // the point the key must indeed lack it.
    R_PKEY* read_form(EVP_PKEY* k, Form form) {
        const Bytes der = der_of(k, form);
        EXPECT_FALSE(der.empty());
        if (der.empty()) return nullptr;
        R_PKEY* key = key_from_der(der);
        if (key && form == Form::kPrivateNoPoint) {
            EXPECT_TRUE(item_bytes(key, R_PKEY_INFO_ID_EC_PUBLIC).empty()) << "the key was read with its point";
            EXPECT_FALSE(item_bytes(key, R_PKEY_INFO_ID_EC_PRIVATE).empty());
        }
        return key;
    }

    R_PKEY* rsa_key() {
        EVP_PKEY* k = EVP_RSA_gen(1024);
        if (!k) return nullptr;
        ossl_keys.push_back(k);
        return key_from_der(der_of(k, Form::kPublic), R_PKEY_TYPE_RSA);
    }

    // Runs the match; the result, or -1 when the call failed (*status the
    // call's status either way).
    static int match(R_PKEY* a, R_PKEY* b, int* status) {
        int out = -1;
        *status = r_pkey_compare(a, b, &out);
        return *status == R_ERROR_NONE ? out : -1;
    }
};

// Private keys (with and without their point) and public keys of OpenSSL
// on each curve against keys of the same pair, of another pair and of
// another curve.
TEST_F(KeyMatch, EcKeysMatchByPublicPoint) {
    for (const CurveInfo& c : kCurves) {
        SCOPED_TRACE(c.name);
        EVP_PKEY* mine = nullptr;
        EVP_PKEY* theirs = nullptr;
        EVP_PKEY* wider = nullptr;
        ASSERT_NE(openssl_key(c.name, &mine), nullptr);
        ASSERT_NE(openssl_key(c.name, &theirs), nullptr);
        ASSERT_NE(openssl_key(c.id == kCurveP384 ? "P-256" : "P-384", &wider), nullptr);
        R_PKEY* bare = read_form(mine, Form::kPrivateNoPoint);
        R_PKEY* full = read_form(mine, Form::kPrivate);
        R_PKEY* pub = read_form(mine, Form::kPublic);
        R_PKEY* pub_again = read_form(mine, Form::kPublic);
        R_PKEY* other_pub = read_form(theirs, Form::kPublic);
        R_PKEY* other_bare = read_form(theirs, Form::kPrivateNoPoint);
        R_PKEY* far_pub = read_form(wider, Form::kPublic);
        R_PKEY* far_bare = read_form(wider, Form::kPrivateNoPoint);
        ASSERT_TRUE(bare && full && pub && pub_again && other_pub && other_bare && far_pub && far_bare);

        struct Case {
            const char* what;
            R_PKEY* key;
            R_PKEY* other;
            int status;
            int want;  // the match when the status is 0
        };
        const Case cases[] = {
            {"private without point vs its public key", bare, pub, R_ERROR_NONE, 1},
            {"private with point vs its public key", full, pub, R_ERROR_NONE, 1},
            {"public vs private with point", pub, full, R_ERROR_NONE, 1},
            {"public vs the same public key read again", pub, pub_again, R_ERROR_NONE, 1},
            {"private without point vs another pair's public key", bare, other_pub, R_ERROR_NONE, 0},
            {"public vs another pair's public key", pub, other_pub, R_ERROR_NONE, 0},
            {"private without point of another pair vs this public key", other_bare, pub, R_ERROR_NONE, 0},
            {"private without point vs a key on another curve", bare, far_pub, R_ERROR_NONE, 0},
            {"private without point on another curve vs this public key", far_bare, pub, R_ERROR_NONE, 0},
            {"public vs public on another curve", pub, far_pub, R_ERROR_NONE, 0},
            {"other key without a point", pub, bare, R_ERROR_BAD_DATA, -1},
            {"both without a point", bare, other_bare, R_ERROR_BAD_DATA, -1},
        };
        for (const Case& t : cases) {
            SCOPED_TRACE(t.what);
            int st = -1;
            const int got = match(t.key, t.other, &st);
            EXPECT_EQ(st, t.status);
            EXPECT_EQ(got, t.want);
        }
        // the keys are left as they were: the point is made, not stored
        EXPECT_TRUE(item_bytes(bare, R_PKEY_INFO_ID_EC_PUBLIC).empty());
    }
}

// The point made from a private key alone is OpenSSL's point for that key,
// byte for byte: the same bytes match, a changed byte or another encoding
// of the point (compressed, other length) does not.
TEST_F(KeyMatch, PointMadeFromScalarIsOpenSslPoint) {
    for (const CurveInfo& c : kCurves) {
        SCOPED_TRACE(c.name);
        EVP_PKEY* ossl = nullptr;
        ASSERT_NE(openssl_key(c.name, &ossl), nullptr);
        R_PKEY* bare = read_form(ossl, Form::kPrivateNoPoint);
        ASSERT_NE(bare, nullptr);
        const Bytes q = ossl_point(ossl);
        ASSERT_FALSE(q.empty());
        ASSERT_EQ(q, public_of(c.nid, item_bytes(bare, R_PKEY_INFO_ID_EC_PRIVATE)));

        Bytes last_changed = q, x_changed = q;
        last_changed.back() ^= 0x01;
        x_changed[1] ^= 0x80;
        Bytes compressed(q.begin(), q.begin() + 1 + (q.size() - 1) / 2);
        compressed[0] = static_cast<unsigned char>(0x02 | (q.back() & 1));
        const Bytes cut(q.begin(), q.end() - 1);
        struct Case {
            const char* what;
            const Bytes* point;
            int want;
        };
        const Case cases[] = {
            {"OpenSSL's point", &q, 1},   {"last byte changed", &last_changed, 0},
            {"x changed", &x_changed, 0}, {"compressed form", &compressed, 0},
            {"one byte short", &cut, 0},
        };
        for (const Case& t : cases) {
            SCOPED_TRACE(t.what);
            R_PKEY* other = point_key(c.id, *t.point);
            ASSERT_NE(other, nullptr);
            int st = -1;
            EXPECT_EQ(match(bare, other, &st), t.want);
            EXPECT_EQ(st, R_ERROR_NONE);
        }
    }
}

// Types without a match, keys of different types, null arguments and a key
// with neither a point nor a private value.
TEST_F(KeyMatch, RefusedPairs) {
    EVP_PKEY* ossl = nullptr;
    ASSERT_NE(openssl_key("P-256", &ossl), nullptr);
    R_PKEY* ec = read_form(ossl, Form::kPublic);
    R_PKEY* rsa1 = rsa_key();
    R_PKEY* rsa2 = rsa_key();
    ASSERT_TRUE(ec && rsa1 && rsa2);
    R_PKEY* curve_only = nullptr;
    ASSERT_EQ(R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_ECC, &curve_only), R_ERROR_NONE);
    keep(curve_only);
    const int32_t p256 = kCurveP256;
    ASSERT_EQ(R_PKEY_set_info(curve_only, R_PKEY_INFO_ID_NAMED_PARAMS, &p256), R_ERROR_NONE);

    struct Case {
        const char* what;
        R_PKEY* key;
        R_PKEY* other;
        int status;
    };
    const Case cases[] = {
        {"RSA keys", rsa1, rsa2, R_ERROR_NOT_SUPPORTED},
        {"the same RSA key", rsa1, rsa1, R_ERROR_NOT_SUPPORTED},
        {"EC vs RSA", ec, rsa1, R_ERROR_BAD_DATA},
        {"RSA vs EC", rsa1, ec, R_ERROR_BAD_DATA},
        {"null key", nullptr, ec, R_ERROR_NULL_ARG},
        {"null other key", ec, nullptr, R_ERROR_NULL_ARG},
        {"key with neither point nor private value", curve_only, ec, R_ERROR_BAD_DATA},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        int out = -1;
        EXPECT_EQ(r_pkey_compare(t.key, t.other, &out), t.status);
    }
    EXPECT_EQ(r_pkey_compare(ec, ec, nullptr), R_ERROR_NULL_ARG);
    int out = -1;
    ASSERT_EQ(r_pkey_compare(ec, ec, &out), R_ERROR_NONE);
    EXPECT_EQ(out, 1);
}

}  // namespace
