// The handshake's DH and ECDH helpers against OpenSSL: both sides derive the
// same premaster, the peer's DH value is bounded to 1 < Y < p - 1, and groups
// below 2048 bits and curves below 224 bits are refused.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <algorithm>

#include "r_pkey.h"
#include "record_peer.h"

namespace rec_test {
namespace {

// Runs the library's DH and ECDH helpers and OpenSSL in one process and compares what they derive.
// An agreement test builds a parameter object, has ssl_dh_new or ssl_ec_new make a key from it,
// generates the key pair, then swaps public values: OpenSSL's goes into the premaster helper, ours
// into ossl_derive. The refusal tests push undersized groups through the same calls and check the
// return values and the reason code. The fixture supplies the context and connection that the
// helpers need. These constants are the curve ids that ec_params passes on.
constexpr int32_t kP192 = 4116, kP224 = 4123, kP256 = 4122, kP384 = 4124;

// Returns the number big-endian in its shortest form, since BN_num_bytes does not count leading
// zeros. A public value with a zero top byte therefore comes out shorter than p.
Bytes bn_param(EVP_PKEY* k, const char* name) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k, name, &b);
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    BN_free(b);
    return out;
}

// Generates a fresh key in the named group; the caller frees it. The result stays null when key
// generation fails, which the P-192 test uses to detect a missing curve.
EVP_PKEY* ossl_group_key(const char* alg, const char* group) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    EVP_PKEY* k = nullptr;
    // A length of 0 makes OpenSSL measure the string itself.
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
                      OSSL_PARAM_construct_end()};
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_CTX_set_params(c, p);
    EVP_PKEY_keygen(c, &k);
    EVP_PKEY_CTX_free(c);
    return k;
}

// OpenSSL's secret of its key with a peer public value (DH: padded to p).
Bytes ossl_derive(EVP_PKEY* own, const char* alg, const char* group, const char* pub_name, const Bytes& pub) {
    // An empty result means that the import or a derive step failed, so callers check for it
    // before comparing.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    BIGNUM* y = nullptr;
    if (std::strcmp(alg, "DH") == 0) {
        // A DH public value is imported as an integer, an EC one as an encoded point. The builder
        // only refers to y until OSSL_PARAM_BLD_to_param runs, so y is freed at the end.
        y = BN_bin2bn(pub.data(), static_cast<int>(pub.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, pub_name, y);
    } else {
        OSSL_PARAM_BLD_push_octet_string(bld, pub_name, pub.data(), pub.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_fromdata_init(fc);
    EVP_PKEY_fromdata(fc, &peer, EVP_PKEY_PUBLIC_KEY, params);
    Bytes out;
    EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(own, nullptr);
    size_t n = 0;
    // The chain stops at the first failure and leaves the result empty. Padding is set for DH
    // only, and the last call, with a null buffer, just asks for the secret's size.
    if (peer != nullptr && EVP_PKEY_derive_init(dc) == 1 &&
        (std::strcmp(alg, "DH") != 0 || EVP_PKEY_CTX_set_dh_pad(dc, 1) == 1) &&
        EVP_PKEY_derive_set_peer(dc, peer) == 1 && EVP_PKEY_derive(dc, nullptr, &n) == 1) {
        out.resize(n);
        if (EVP_PKEY_derive(dc, out.data(), &n) != 1) out.clear();
    }
    EVP_PKEY_CTX_free(dc);
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(y);
    return out;
}

// Gives each test its own TLS 1.2 server context and connection. The parameter helpers create
// their keys from this context, so the tests free those keys before TearDown releases it.
class KeyExchangeHelpers : public RecordFixture {
protected:
    void SetUp() override {
        RecordFixture::SetUp();
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        ASSERT_NE(ctx, nullptr);
        s = R_SSL_new(ctx);
    }
    // Releases in reverse order of creation: the connection, its context, then the base fixture.
    void TearDown() override {
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
        RecordFixture::TearDown();
    }
    // Returns an object holding only p and g, which the caller frees. The checks are EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    R_PKEY* dh_params(const Bytes& p, const Bytes& g) {
        R_PKEY* k = nullptr;
        EXPECT_EQ(R_PKEY_new_ef(ctx->pkey_ctx, nullptr, R_PKEY_TYPE_DH, &k), 0);
        R_ITEM pi = {static_cast<unsigned int>(p.size()), const_cast<unsigned char*>(p.data())};
        R_ITEM gi = {static_cast<unsigned int>(g.size()), const_cast<unsigned char*>(g.data())};
        EXPECT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_DH_PRIME_MOD, &pi), 0);
        EXPECT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_DH_GENERATOR, &gi), 0);
        return k;
    }
    R_PKEY* ec_params(int32_t curve) {
        R_PKEY* k = nullptr;
        EXPECT_EQ(R_PKEY_new_ef(ctx->pkey_ctx, nullptr, R_PKEY_TYPE_ECC, &k), 0);
        EXPECT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &curve), 0);
        return k;
    }
    // Copies the value out of the key. A failed query and a missing value both give an empty
    // vector, which the callers' size or content checks catch.
    static Bytes item(R_PKEY* k, int id) {
        R_ITEM it = {0, nullptr};
        if (R_PKEY_get_info(k, id, &it) != 0 || it.data == nullptr) return {};
        return Bytes(it.data, it.data + it.len);
    }
    R_SSL_CTX* ctx = nullptr;
    R_SSL* s = nullptr;
};

TEST_F(KeyExchangeHelpers, DhAgreesWithOpenSslAndBoundsThePeerValue) {
    EVP_PKEY* peer = ossl_group_key("DH", "ffdhe2048");
    ASSERT_NE(peer, nullptr);
    // Both numbers come from OpenSSL's key, so the two sides work in the same group. Its 2048-bit
    // p is the smallest size the helpers accept.
    const Bytes p = bn_param(peer, OSSL_PKEY_PARAM_FFC_P), g = bn_param(peer, OSSL_PKEY_PARAM_FFC_G);
    R_PKEY* params = dh_params(p, g);
    R_PKEY* key = ssl_dh_new(params, ctx->pkey_ctx);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(item(key, R_PKEY_INFO_ID_DH_PRIME_MOD), p);
    // The key needs its own private value before it can compute a premaster, so this comes before
    // the ssl_dh_premaster calls.
    ASSERT_EQ(ssl_dh_key_pair(key, ctx->cr_ctx, s, nullptr), 1);
    Bytes ours = item(key, R_PKEY_INFO_ID_DH_PUB_KEY);
    ASSERT_FALSE(ours.empty());
    Bytes theirs = bn_param(peer, OSSL_PKEY_PARAM_PUB_KEY);
    unsigned char secret[512];
    unsigned int n = 0;
    ASSERT_EQ(ssl_dh_premaster(key, s, nullptr, secret, &n, sizeof secret, theirs.data(),
                               static_cast<unsigned int>(theirs.size())),
              1);
    Bytes want = ossl_derive(peer, "DH", "ffdhe2048", OSSL_PKEY_PARAM_PUB_KEY, ours);
    ASSERT_FALSE(want.empty());
    // A TLS DH premaster drops the shared value's leading zero bytes (about one agreement in 256 has one); the
    // oracle's derive for a named group keeps the full length.
    const auto first = std::find_if(want.begin(), want.end(), [](unsigned char b) { return b != 0; });
    // For example, a 256-byte secret that starts 00 3f is compared as 255 bytes starting 3f.
    want.erase(want.begin(), first);
    EXPECT_EQ(Bytes(secret, secret + n), want);

    Bytes pm1 = p, pm2 = p, longer = p;
    // p ends in the byte ff, so subtracting 1 or 2 from the last byte needs no borrow.
    pm1.back() -= 1;
    pm2.back() -= 2;
    // A leading 1 makes 257 bytes with the value 2^2048 + p, which is above p as a number as well
    // as in length.
    longer.insert(longer.begin(), 1);
    // This and the padded 1 show that the bounds apply to the number and not to its length: both
    // fill p.size() bytes, yet 2 is accepted and 1 is refused.
    Bytes zero_padded_two(p.size(), 0);
    zero_padded_two.back() = 2;
    struct Case {
        const char* what;
        Bytes y;
        bool ok;
    } cases[] = {{"0", {0}, false},
                 {"1", {1}, false},
                 {"padded 1", Bytes(p.size() - 1, 0), false},
                 {"p - 1", pm1, false},
                 {"p", p, false},
                 {"longer than p", longer, false},
                 {"2", {2}, true},
                 {"p - 2", pm2, true},
                 {"short", Bytes(100, 0x5a), true},
                 {"padded 2", zero_padded_two, true}};
    // Completes the "padded 1" entry: p.size() - 1 zero bytes followed by 1. The index ties this
    // line to the order of the table.
    cases[2].y.push_back(1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(ssl_dh_premaster(key, s, nullptr, secret, &n, sizeof secret, k.y.data(),
                                   static_cast<unsigned int>(k.y.size())),
                  k.ok ? 1 : 0);
    }
    R_PKEY_free(key);
    R_PKEY_free(params);
    EVP_PKEY_free(peer);
}

TEST_F(KeyExchangeHelpers, SmallDhGroupsAreRefused) {
    EVP_PKEY* peer = ossl_group_key("DH", "ffdhe2048");
    Bytes p = bn_param(peer, OSSL_PKEY_PARAM_FFC_P);
    // A 1024-bit modulus: refused before any arithmetic, as parameters and as a key.
    Bytes small(p.begin(), p.begin() + 128);
    // The first 128 bytes of p have the top bit set, so the modulus is exactly 1024 bits long. It
    // need not be prime, because its length alone gets it refused.
    R_PKEY* params = dh_params(small, {2});
    R_SSL_ERR_clear();
    EXPECT_EQ(ssl_dh_new(params, ctx->pkey_ctx), nullptr);
    EXPECT_EQ(last_reason(), R_SSL_R_BAD_DH_P_LENGTH);
    // The parameter object is passed directly as the key, because ssl_dh_new returned none. Each
    // later helper has to refuse it as well.
    EXPECT_EQ(ssl_dh_key_pair(params, ctx->cr_ctx, s, nullptr), 0);
    unsigned char secret[256];
    unsigned int n = 0;
    // The value is 0x0102 = 258, well inside 1 < Y < p - 1, so the peer value gives no cause for
    // refusal.
    const unsigned char y[2] = {1, 2};
    EXPECT_EQ(ssl_dh_premaster(params, s, nullptr, secret, &n, sizeof secret, y, 2), 0);
    R_PKEY_free(params);
    EVP_PKEY_free(peer);
}

TEST_F(KeyExchangeHelpers, EcdhAgreesWithOpenSslOnAcceptedCurves) {
    struct Case {
        int32_t curve;
        const char* name;
        // Size of an uncompressed point: one tag byte plus two coordinates. P-224 has 28-byte
        // coordinates, so 1 + 2 * 28 = 57.
        size_t point;
    } cases[] = {{kP224, "P-224", 57}, {kP256, "P-256", 65}, {kP384, "P-384", 97}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        R_PKEY* params = ec_params(k.curve);
        R_PKEY* key = ssl_ec_new(params, ctx->pkey_ctx);
        ASSERT_NE(key, nullptr);
        // ssl_ecdh_key_pair fills this in and ssl_ecdh_premaster takes it back. The test frees it
        // after the last premaster call.
        R_CR* kx = nullptr;
        ASSERT_EQ(ssl_ecdh_key_pair(key, ctx->cr_ctx, s, &kx), 1);
        ASSERT_NE(kx, nullptr);
        Bytes ours = item(key, R_PKEY_INFO_ID_EC_PUBLIC);
        ASSERT_EQ(ours.size(), k.point);
        // 4 is the tag of an uncompressed point.
        EXPECT_EQ(ours[0], 4);
        EVP_PKEY* peer = ossl_group_key("EC", k.name);
        Bytes theirs(200);
        size_t tn = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, theirs.data(),
                                                  theirs.size(), &tn),
                  1);
        theirs.resize(tn);
        unsigned char secret[128];
        unsigned int n = 0;
        ASSERT_EQ(ssl_ecdh_premaster(key, s, kx, secret, &n, sizeof secret, theirs.data(),
                                     static_cast<unsigned int>(theirs.size())),
                  1);
        Bytes want = ossl_derive(peer, "EC", k.name, OSSL_PKEY_PARAM_PUB_KEY, ours);
        ASSERT_FALSE(want.empty());
        // Unlike the DH test, nothing is stripped here: a TLS ECDH premaster keeps its leading
        // zeros and has the full field length.
        EXPECT_EQ(Bytes(secret, secret + n), want);
        // A point off the curve is refused.
        theirs[theirs.size() / 2] ^= 1;
        EXPECT_EQ(ssl_ecdh_premaster(key, s, kx, secret, &n, sizeof secret, theirs.data(),
                                     static_cast<unsigned int>(theirs.size())),
                  0);
        R_CR_free(kx);
        EVP_PKEY_free(peer);
        R_PKEY_free(key);
        R_PKEY_free(params);
    }
}

TEST_F(KeyExchangeHelpers, CurvesBelow224BitsAreRefused) {
    R_PKEY* params = ec_params(kP192);
    R_PKEY* key = ssl_ec_new(params, ctx->pkey_ctx);
    // Making the key from the parameters succeeds even for this curve; the refusal comes from
    // ssl_ecdh_key_pair.
    ASSERT_NE(key, nullptr);
    R_SSL_ERR_clear();
    R_CR* kx = nullptr;
    EXPECT_EQ(ssl_ecdh_key_pair(key, ctx->cr_ctx, s, &kx), 0);
    // A refused call leaves the output null, so there is nothing to free.
    EXPECT_EQ(kx, nullptr);
    EXPECT_EQ(last_reason(), R_SSL_R_UNABLE_TO_FIND_ECDH_PARAMETERS);
    EVP_PKEY* peer = ossl_group_key("EC", "P-192");
    // An OpenSSL setup without P-192 yields no peer key, and the premaster check is then skipped.
    if (peer != nullptr) {
        Bytes theirs(100);
        size_t tn = 0;
        EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, theirs.data(), theirs.size(), &tn);
        theirs.resize(tn);
        unsigned char secret[64];
        unsigned int n = 0;
        EXPECT_EQ(ssl_ecdh_premaster(key, s, nullptr, secret, &n, sizeof secret, theirs.data(),
                                     static_cast<unsigned int>(theirs.size())),
                  0);
        EVP_PKEY_free(peer);
    }
    R_PKEY_free(key);
    R_PKEY_free(params);
}

}  // namespace
}  // namespace rec_test
