// The EC chain modules as the ECDH object strings them: blinding module,
// point check, agreement module. Peer points are refused by the point check
// before the blinding module draws anything (no scalar multiplication has
// started); a point check without a curve and a blinding draw without a
// random object fail with their statuses; blinded products equal OpenSSL's.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/ec_oracle.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_chain.h"
#include "r_error.h"
#include "toolkit/bn/bn_test_util.h"

namespace {

using bntest::BnTest;
using bntest::TestRandom;
using bntest::Unhex;
using Bytes = std::vector<unsigned char>;

const R_CK_METHOD_GETTER kEcdhChain[] = {ri_ec_blind_method, ri_ec_point_check_method, ri_ec_kx_method, nullptr};

class EcChainTest : public BnTest {
protected:
    void SetUp() override {
        BnTest::SetUp();
        ASSERT_EQ(0, r_ck_impl_chain_build(&chain, kEcdhChain, mem));
        ASSERT_NE(nullptr, chain);
    }
    void TearDown() override {
        r_ck_impl_chain_free(chain);
        BnTest::TearDown();
    }
    int Set(int id, int sub, const void* v) { return r_ck_method_call(chain, id, sub, v); }
    void Load(const char* curve) { ASSERT_EQ(0, Set(60, 9, ri_ec_curve_find(curve))); }
    void SetPrivate(const Bytes& d) {
        R_EC_CONST c = {d.data(), static_cast<unsigned int>(d.size())};
        ASSERT_EQ(0, Set(60, 5, &c));
    }
    // The toolkit status of an agreement with peer.
    int Agree(const Bytes& peer, Bytes* out, int cofactor = 0) {
        out->assign(80, 0);
        unsigned int len = 0;
        const int rc = r_ck_info_chain_agree(chain, out->data(), &len, static_cast<unsigned int>(out->size()),
                                             peer.data(), static_cast<unsigned int>(peer.size()), cofactor);
        out->resize(rc == 0 ? len : 0);
        return r_mem_error_to_status(rc);
    }
    int32_t BlindFlag() {
        int32_t v = -1;
        EXPECT_EQ(0, r_ck_info_chain_query(chain, R_EC_CHANNEL_BLIND, R_EC_ITEM_BLIND_FLAG, &v));
        return v;
    }
    R_CK_PROVIDER* chain = nullptr;
};

// Every refused peer point: the status is the point check's and the random
// object was never asked for a blinding value, so no multiplication with the
// private scalar began.
TEST_F(EcChainTest, PeerPointsAreRefusedBeforeAnyMultiplication) {
    const Bytes d = Unhex("0612465c89a023ab17855b0a6bcebfd3febb53aef84138647b5352e02c10c346");
    const Bytes g256 = halvtest::osslEcPoint(NID_X9_62_prime256v1, 1);
    Bytes off_curve = g256;
    off_curve.back() ^= 1;
    Bytes compressed(g256.begin(), g256.begin() + 33);
    compressed[0] = 0x02 | (g256.back() & 1);
    Bytes hybrid = g256;
    hybrid[0] = 0x06 | (g256.back() & 1);
    // K-283: b = 1, so (0, 1) is a point of order 2 outside the prime subgroup
    Bytes two_torsion(2 * 36 + 1, 0);
    two_torsion[0] = 4;
    two_torsion.back() = 1;
    const struct {
        const char* what;
        const char* curve;
        Bytes peer;
        int want;
    } cases[] = {
        {"not on the curve", "p256v1", off_curve, R_ERROR_FAILED},
        {"compressed", "p256v1", compressed, R_ERROR_BAD_DATA},
        {"hybrid", "p256v1", hybrid, R_ERROR_BAD_DATA},
        {"infinity", "p256v1", Bytes{0x00}, R_ERROR_BAD_DATA},
        {"short", "p256v1", Bytes(g256.begin(), g256.end() - 1), R_ERROR_BAD_DATA},
        {"small subgroup", "kp283", two_torsion, R_ERROR_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r_ck_impl_chain_free(chain);
        ASSERT_EQ(0, r_ck_impl_chain_build(&chain, kEcdhChain, mem));
        Load(c.curve);
        SetPrivate(d);
        TestRandom rnd(7);
        ASSERT_EQ(0, Set(1, 2, &rnd));
        Bytes out;
        EXPECT_EQ(c.want, Agree(c.peer, &out));
        EXPECT_EQ(0u, rnd.requests);
        // a point of the subgroup goes through, blinded
        const Bytes good =
            halvtest::osslEcPoint(std::string(c.curve) == "kp283" ? NID_sect283k1 : NID_X9_62_prime256v1, 12345);
        ASSERT_EQ(R_ERROR_NONE, Agree(good, &out));
        EXPECT_GT(rnd.requests, 0u);
        EXPECT_EQ(3, BlindFlag());
        EXPECT_EQ(
            halvtest::osslEcSharedX(std::string(c.curve) == "kp283" ? NID_sect283k1 : NID_X9_62_prime256v1, d, good),
            out);
    }
}

// A point check that holds no curve refuses with "bad value"; an agreement
// module behind it would have no curve either.
TEST_F(EcChainTest, PointCheckWithoutCurveData) {
    const R_CK_METHOD_GETTER alone[] = {ri_ec_point_check_method, ri_ec_kx_method, nullptr};
    r_ck_impl_chain_free(chain);
    ASSERT_EQ(0, r_ck_impl_chain_build(&chain, alone, mem));
    Bytes out;
    EXPECT_EQ(R_ERROR_BAD_VALUE, Agree(halvtest::osslEcPoint(NID_X9_62_prime256v1, 5), &out));
}

// Blinding needs a random object for its value: without one the agreement
// fails with an internal error and writes no secret; switched off, the same
// chain agrees without drawing.
TEST_F(EcChainTest, BlindingWithoutRandomObject) {
    Load("p256v1");
    const Bytes d = Unhex("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534");
    SetPrivate(d);
    const Bytes peer = halvtest::osslEcPoint(NID_X9_62_prime256v1, 77);
    Bytes out;
    EXPECT_EQ(R_ERROR_INTERNAL_ERROR, Agree(peer, &out));
    EXPECT_TRUE(out.empty());
    const int32_t off = 0;
    ASSERT_EQ(0, Set(R_EC_CHANNEL_BLIND, R_EC_ITEM_BLIND_FLAG, &off));
    ASSERT_EQ(R_ERROR_NONE, Agree(peer, &out));
    EXPECT_EQ(halvtest::osslEcSharedX(NID_X9_62_prime256v1, d, peer), out);
    EXPECT_EQ(0, BlindFlag());
}

// Blinded agreements and key pairs over many uses (the pairs are doubled
// after each) keep giving OpenSSL's results, on a prime and a binary curve,
// the private scalar comes back unchanged from its blinded products;
// a blinding value set from outside is used and then doubled mod n.
TEST_F(EcChainTest, BlindedResultsStayCorrectAcrossUses) {
    const struct {
        const char* name;
        int nid;
        const char* d;
    } curves[] = {
        {"p256v1", NID_X9_62_prime256v1, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"},
        {"p384v1", NID_secp384r1,
         "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5"},
        {"kp283", NID_sect283k1, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324"},
    };
    for (const auto& c : curves) {
        SCOPED_TRACE(c.name);
        r_ck_impl_chain_free(chain);
        ASSERT_EQ(0, r_ck_impl_chain_build(&chain, kEcdhChain, mem));
        Load(c.name);
        TestRandom rnd(11);
        ASSERT_EQ(0, Set(1, 2, &rnd));
        const Bytes d = Unhex(c.d);
        SetPrivate(d);
        for (unsigned long m = 2; m < 7; ++m) {
            const Bytes peer = halvtest::osslEcPoint(c.nid, m * 1000003);
            Bytes out;
            ASSERT_EQ(R_ERROR_NONE, Agree(peer, &out));
            EXPECT_EQ(halvtest::osslEcSharedX(c.nid, d, peer), out);
        }
        // the private scalar is the caller's again after the blinded products
        Bytes held(80);
        R_EC_KX_OUT kept = {held.data(), static_cast<uint32_t>(held.size())};
        ASSERT_EQ(0, r_ck_info_chain_query(chain, 60, 5, &kept));
        held.resize(kept.len);
        EXPECT_EQ(d, held);
        // fresh key pairs: each public point agrees with OpenSSL's view
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(0, r_ck_call_with_value(chain, R_EC_KX_FORGET));
            R_EC_KX_OUT pub = {nullptr, 0};
            ASSERT_EQ(0, r_ck_info_chain_query(chain, 60, 4, &pub));
            Bytes q(pub.len);
            pub.data = q.data();
            ASSERT_EQ(0, r_ck_info_chain_query(chain, 60, 4, &pub));
            R_EC_KX_OUT priv = {nullptr, 0};
            Bytes k(80);
            priv = {k.data(), static_cast<uint32_t>(k.size())};
            ASSERT_EQ(0, r_ck_info_chain_query(chain, 60, 5, &priv));
            k.resize(priv.len);
            // d' * G from OpenSSL equals the generated public point
            EC_GROUP* g = EC_GROUP_new_by_curve_name(c.nid);
            EC_POINT* p = EC_POINT_new(g);
            BIGNUM* bk = BN_bin2bn(k.data(), static_cast<int>(k.size()), nullptr);
            ASSERT_EQ(1, EC_POINT_mul(g, p, bk, nullptr, nullptr, bnctx));
            Bytes want(EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, bnctx));
            EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, want.data(), want.size(), bnctx);
            EXPECT_EQ(want, q);
            BN_free(bk);
            EC_POINT_free(p);
            EC_GROUP_free(g);
            // on P-256 the first key pair blinds its scalar with a multiple of
            // the order and holds no pair value; the next ones draw and use one
            if (std::string(c.name) == "p256v1") {
                Bytes pair_value(40);
                R_EC_KX_OUT bv = {pair_value.data(), static_cast<uint32_t>(pair_value.size())};
                ASSERT_EQ(0, r_ck_info_chain_query(chain, R_EC_CHANNEL_BLIND, R_EC_ITEM_BLIND_VALUE, &bv));
                pair_value.resize(bv.len);
                const bool some =
                    std::any_of(pair_value.begin(), pair_value.end(), [](unsigned char x) { return x != 0; });
                EXPECT_EQ(i > 0, some) << "key pair " << i;
            }
        }
    }
    // a value set from outside serves the next fixed-base product, then doubles
    r_ck_impl_chain_free(chain);
    ASSERT_EQ(0, r_ck_impl_chain_build(&chain, kEcdhChain, mem));
    Load("p256v1");
    TestRandom rnd(3);
    ASSERT_EQ(0, Set(1, 2, &rnd));
    const Bytes b = Unhex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    R_EC_CONST bc = {b.data(), static_cast<unsigned int>(b.size())};
    ASSERT_EQ(0, Set(R_EC_CHANNEL_BLIND, R_EC_ITEM_BLIND_VALUE, &bc));
    ASSERT_EQ(0, r_ck_call_with_value(chain, R_EC_KX_FORGET));
    Bytes now(40);
    R_EC_KX_OUT o = {now.data(), static_cast<uint32_t>(now.size())};
    ASSERT_EQ(0, r_ck_info_chain_query(chain, R_EC_CHANNEL_BLIND, R_EC_ITEM_BLIND_VALUE, &o));
    now.resize(o.len);
    BIGNUM* twice = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    BN_lshift1(twice, twice);
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BN_mod(twice, twice, EC_GROUP_get0_order(g), bnctx);
    Bytes want(BN_num_bytes(twice));
    BN_bn2bin(twice, want.data());
    EXPECT_EQ(want, now);
    BN_free(twice);
    EC_GROUP_free(g);
}

}  // namespace
