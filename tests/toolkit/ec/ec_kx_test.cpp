// Key agreement: the Wycheproof ECDH files of P-256, P-384, P-521 and K-283
// (valid, invalid and acceptable cases as the files mark them), agreement
// with OpenSSL's ECDH in both directions, cofactor mode, peer-point
// validation, the operation and information items, and the drawing of
// random scalars.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/ec/ec_key.h"
#include "toolkit/bn/bn_test_util.h"

namespace {

using bntest::BnTest;
using bntest::TestRandom;
using bntest::Unhex;
using Bytes = std::vector<unsigned char>;

// The BIT STRING of a SubjectPublicKeyInfo whose algorithm is id-ecPublicKey
// on the named curve with OID bytes oid; empty when the key is of another
// shape (other curve, explicit parameters, bad DER).
struct Der {
    // Held by reference, so the buffer must outlive the reader; EcPublicPoint keeps both in one
    // call.
    const Bytes& b;
    // Next reads at pos but does not move it. The caller sets pos to a returned start to go into
    // an element, or to its end to step past it.
    size_t pos = 0;
    bool ok = true;
    // reads one TLV with the tag, returns [start, end) of its contents
    bool Next(unsigned char tag, size_t* start, size_t* end) {
        // A TLV needs at least its tag and one length octet. The assignment inside the return
        // records the failure and yields false at once.
        if (pos + 2 > b.size() || b[pos] != tag) return ok = false;
        size_t len = b[pos + 1], p = pos + 2;
        if (len & 0x80) {
            // Long form: the low seven bits count the length octets that follow. A count of 0 is
            // the indefinite form, which DER forbids, and more than two octets are refused, so
            // contents are at most 65535 octets.
            size_t n = len & 0x7f;
            if (n == 0 || n > 2 || p + n > b.size()) return ok = false;
            len = 0;
            for (size_t i = 0; i < n; i++) len = (len << 8) | b[p + i];
            // DER wants the shortest length: 81 7f is refused because 127 fits the short form, and
            // 82 00 ff because 255 fits one octet.
            if (len < 0x80 || (n == 2 && len < 0x100)) return ok = false;
            p += n;
        }
        // The contents must end inside the buffer. start and end are written only after this
        // check, so a failed read leaves them as they were.
        if (p + len > b.size()) return ok = false;
        *start = p;
        *end = p + len;
        return true;
    }
};

// Walks SEQUENCE { SEQUENCE { OID, OID }, BIT STRING } by moving pos by hand, and compares each
// end with that of the enclosing element so that extra octets at any level give an empty result.
Bytes EcPublicPoint(const Bytes& spki, const Bytes& curve_oid) {
    static const Bytes kEcPublicKey = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
    Der d{spki};
    size_t s, e, as, ae, os, oe, cs, ce, bs, be;
    // The outer sequence must fill the whole input; octets after it make the key unreadable.
    if (!d.Next(0x30, &s, &e) || e != spki.size()) return {};
    d.pos = s;
    if (!d.Next(0x30, &as, &ae)) return {};
    d.pos = as;
    if (!d.Next(0x06, &os, &oe) || Bytes(spki.begin() + os, spki.begin() + oe) != kEcPublicKey) return {};
    d.pos = oe;
    // ce must equal ae: the curve OID is the last thing in the algorithm sequence, so additional
    // parameters are refused.
    if (!d.Next(0x06, &cs, &ce) || ce != ae || Bytes(spki.begin() + cs, spki.begin() + ce) != curve_oid) return {};
    d.pos = ae;
    // The first content octet of a BIT STRING counts its unused bits and must be 0 here; at least
    // one octet of point must follow it.
    if (!d.Next(0x03, &bs, &be) || be != e || be - bs < 2 || spki[bs] != 0) return {};
    // Skips the unused-bits octet, so the result starts at the point's form octet. For an
    // uncompressed P-256 point, 66 content octets become 65.
    return Bytes(spki.begin() + bs + 1, spki.begin() + be);
}

class EcKxTest : public BnTest {
protected:
    // The base class goes first because the node is built with its mem. Control code 1 then
    // creates node.ctx, which every helper below works through.
    void SetUp() override {
        BnTest::SetUp();
        node = {nullptr, nullptr, mem, nullptr};
        ASSERT_EQ(0, ri_ec_kx_ctrl(&node, 1));
        ASSERT_NE(nullptr, node.ctx);
    }
    // Control code 2 releases the context and resets node.ctx to null. It runs before the base
    // teardown, since the context was made with mem. Tests that swap contexts midway must leave
    // one in place for this call.
    void TearDown() override {
        ri_ec_kx_ctrl(&node, 2);
        EXPECT_EQ(nullptr, node.ctx);
        BnTest::TearDown();
    }

    // A failed ASSERT here returns from Load only, not from the test that called it; the test goes
    // on with no curve loaded.
    void Load(const char* curve) { ASSERT_EQ(0, ri_ec_kx_set_info(&node, 60, 9, ri_ec_curve_find(curve))); }
    // Item (60, 5) takes the scalar as big-endian octets with a length. The status is returned
    // rather than asserted so that the caller decides what a failure means.
    int SetPrivate(const Bytes& d) {
        R_EC_CONST c = {d.data(), static_cast<unsigned int>(d.size())};
        return ri_ec_kx_set_info(&node, 60, 5, &c);
    }
    // Runs one agreement with the private scalar already in the node. On success out is cut to the
    // length the operation reported, on failure it is emptied. The default capacity of 200 is well
    // above the longest secret here, 72 octets for the 571-bit curve.
    int Compute(const Bytes& peer, Bytes* out, uint32_t flags = 0, uint32_t cap = 200) {
        // Filled with a nonzero pattern so that octets the operation reports but does not write
        // show up in a comparison instead of passing as zeros.
        out->assign(cap, 0xAA);
        uint32_t len = 0;
        R_EC_KX_COMPUTE req = {out->data(), cap, &len, peer.data(), static_cast<uint32_t>(peer.size()), flags, nullptr};
        int rc = ri_ec_kx_op(&node, &req, R_EC_KX_OP_COMPUTE);
        out->resize(rc == 0 ? len : 0);
        return rc;
    }
    int Generate(uint32_t flags = 0) {
        R_EC_KX_GENERATE req = {flags};
        return ri_ec_kx_op(&node, &req, R_EC_KX_OP_GENERATE);
    }
    // Two calls: with a null buffer the item only reports its size in o.len, and the same field
    // then serves as the capacity for the copy. EXPECT is used because ASSERT cannot appear in a
    // function that returns a value.
    Bytes Public() {
        R_EC_KX_OUT o = {nullptr, 0};
        EXPECT_EQ(0, ri_ec_kx_get_info(&node, 60, 4, &o));
        Bytes b(o.len);
        o.data = b.data();
        EXPECT_EQ(0, ri_ec_kx_get_info(&node, 60, 4, &o));
        return b;
    }

    // OpenSSL's shared x coordinate of d * Q (d from its key, Q from octets).
    Bytes OsslShared(int nid, const BIGNUM* d, const Bytes& q_octets) {
        EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
        EC_POINT *q = EC_POINT_new(g), *r = EC_POINT_new(g);
        EXPECT_EQ(1, EC_POINT_oct2point(g, q, q_octets.data(), q_octets.size(), bnctx));
        // The null third argument leaves out the generator term, so r is d * Q alone.
        EXPECT_EQ(1, EC_POINT_mul(g, r, nullptr, q, d, bnctx));
        BIGNUM* x = BN_new();
        EXPECT_EQ(1, EC_POINT_get_affine_coordinates(g, r, x, nullptr, bnctx));
        // The secret has the fixed length of a field element, degree rounded up to octets: 283
        // bits give 36. BN_bn2binpad keeps leading zeros, without which a small x would come out
        // shorter than the library's secret.
        Bytes out((EC_GROUP_get_degree(g) + 7) / 8);
        BN_bn2binpad(x, out.data(), static_cast<int>(out.size()));
        BN_free(x);
        EC_POINT_free(q);
        EC_POINT_free(r);
        EC_GROUP_free(g);
        return out;
    }
    Bytes OsslPublic(int nid, const BIGNUM* d) {
        EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
        EC_POINT* q = EC_POINT_new(g);
        EXPECT_EQ(1, EC_POINT_mul(g, q, d, nullptr, nullptr, bnctx));
        // The call with a null buffer returns the encoded size, which sizes out for the real
        // conversion on the next line. The form is 04, x, y.
        Bytes out(EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, bnctx));
        EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), bnctx);
        EC_POINT_free(q);
        EC_GROUP_free(g);
        return out;
    }

    R_EC_KX_NODE node;
};

// Ties a vector file to the library's curve name and to the OID contents, without tag and length,
// that its public keys must carry.
struct WycheproofFile {
    const char* file;
    const char* curve;
    Bytes oid;
};

// Each case's public key goes through EcPublicPoint first and only a readable point reaches the
// library. A key that either of them turns down counts as refused.
TEST_F(EcKxTest, WycheproofVectors) {
    const WycheproofFile files[] = {
        {"ecdh_secp256r1_test.json", "p256v1", {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}},
        {"ecdh_secp384r1_test.json", "p384v1", {0x2b, 0x81, 0x04, 0x00, 0x22}},
        {"ecdh_secp521r1_test.json", "p521v1", {0x2b, 0x81, 0x04, 0x00, 0x23}},
        {"ecdh_sect283k1_test.json", "kp283", {0x2b, 0x81, 0x04, 0x00, 0x10}},
    };
    for (const WycheproofFile& wf : files) {
        SCOPED_TRACE(wf.file);
        std::ifstream f(std::string(HALV_TESTDATA_DIR) + "/wycheproof/" + wf.file);
        // A missing file must fail the test; otherwise it would pass without having run a case.
        ASSERT_TRUE(f.good());
        std::stringstream ss;
        ss << f.rdbuf();
        rapidjson::Document doc;
        ASSERT_FALSE(doc.Parse(ss.str().c_str()).HasParseError());
        int valid = 0, refused = 0, total = 0;
        // a fresh context per file; one context serves all its cases, so a
        // refused key must leave it usable
        ri_ec_kx_ctrl(&node, 2);
        ASSERT_EQ(0, ri_ec_kx_ctrl(&node, 1));
        Load(wf.curve);
        const R_EC_CONST* h = r_ec_curve_get_cofactor(ri_ec_curve_find(wf.curve));
        // The constant is a string of big-endian octets, so its last octet is the whole value as
        // long as the cofactor is below 256: 1 for the prime curves, 4 for K-283.
        int32_t cofactor = h->data[h->len - 1];
        ASSERT_EQ(0, ri_ec_kx_set_info(&node, 60, 8, &cofactor));
        for (const auto& group : doc["testGroups"].GetArray()) {
            for (const auto& t : group["tests"].GetArray()) {
                total++;
                const int id = t["tcId"].GetInt();
                const std::string result = t["result"].GetString();
                SCOPED_TRACE(id);
                const Bytes point = EcPublicPoint(Unhex(t["public"].GetString()), wf.oid);
                Bytes out;
                // Stays nonzero when the point could not be read, so an unreadable key meets the
                // expectation for invalid cases and skips the comparison for acceptable ones.
                int rc = -1;
                if (!point.empty()) {
                    // The private scalar must be accepted even in invalid cases, so a refusal
                    // counted below comes from the peer key and not from this step.
                    ASSERT_EQ(0, SetPrivate(Unhex(t["private"].GetString())));
                    rc = Compute(point, &out);
                }
                if (result == "valid") {
                    // EcPublicPoint is strict; this keeps that strictness from hiding a valid case
                    // as a mere refusal.
                    ASSERT_FALSE(point.empty()) << "a valid case this reader cannot take";
                    EXPECT_EQ(0, rc);
                    EXPECT_EQ(Unhex(t["shared"].GetString()), out);
                    valid++;
                } else if (result == "invalid") {
                    EXPECT_NE(0, rc) << t["comment"].GetString();
                    refused++;
                } else if (rc == 0) {
                    // acceptable: when taken, the secret must still be right
                    EXPECT_EQ(Unhex(t["shared"].GetString()), out);
                }
            }
        }
        // The file states its own case count, so a group or case skipped by the loops is noticed.
        EXPECT_EQ(doc["numberOfTests"].GetInt(), total);
        // Both kinds must occur, or the file would have shown only one side of the behaviour.
        EXPECT_GT(valid, 0);
        EXPECT_GT(refused, 0);
    }
}

// For each curve the library draws one pair and OpenSSL the other, and each side multiplies its
// own scalar by the other's point. Equal secrets need a matching public key and a correct
// multiplication on both sides.
TEST_F(EcKxTest, AgreesWithOpenSslOnEveryCurveShape) {
    // The fixed seed makes the library's keys repeatable; OpenSSL's scalar comes from its own
    // generator and differs from run to run.
    TestRandom rnd(99);
    const struct {
        const char* name;
        int nid;
    } curves[] = {{"p256v1", NID_X9_62_prime256v1}, {"p521v1", NID_secp521r1}, {"p256k1", NID_secp256k1},
                  {"p160r1", NID_secp160r1},        {"bp163", NID_sect163r2},  {"kp283", NID_sect283k1},
                  {"bp571", NID_sect571r1},         {"kp239v1", NID_sect239k1}};
    for (const auto& c : curves) {
        SCOPED_TRACE(c.name);
        // A new context drops the previous curve and its key pair, so Generate below really draws
        // one for this curve.
        ri_ec_kx_ctrl(&node, 2);
        ASSERT_EQ(0, ri_ec_kx_ctrl(&node, 1));
        Load(c.name);
        ASSERT_EQ(0, ri_ec_kx_set_info(&node, 1, 2, &rnd));
        ASSERT_EQ(0, Generate());
        const Bytes ours = Public();
        // OpenSSL's key
        EC_GROUP* g = EC_GROUP_new_by_curve_name(c.nid);
        BIGNUM* d = BN_new();
        ASSERT_EQ(1, BN_rand_range(d, EC_GROUP_get0_order(g)));
        const Bytes theirs = OsslPublic(c.nid, d);
        Bytes secret;
        ASSERT_EQ(0, Compute(theirs, &secret));
        EXPECT_EQ(OsslShared(c.nid, d, ours), secret);
        int32_t len = 0;
        ASSERT_EQ(0, ri_ec_kx_get_info(&node, 1, 1, &len));
        EXPECT_EQ(static_cast<size_t>(len), secret.size());
        // The length follows the field, not the group order: secp160r1 has a 161-bit order, yet
        // its secret is 20 octets.
        EXPECT_EQ(static_cast<size_t>((EC_GROUP_get_degree(g) + 7) / 8), secret.size());
        // One form octet and two coordinates: 2 * 66 + 1 = 133 for P-521.
        EXPECT_EQ(static_cast<size_t>(2 * len + 1), ours.size());
        BN_free(d);
        EC_GROUP_free(g);
    }
}

TEST_F(EcKxTest, CofactorModeFoldsTheCofactorIntoTheScalar) {
    Load("kp233");
    const Bytes d = Unhex("1c3a4f27d2b1ab0e2d9a8e7c1f55a3de4b22f0b6a8d3c5e9f1a7b3c5d7e9");
    ASSERT_EQ(0, SetPrivate(d));
    BIGNUM* od = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sect233k1);
    BIGNUM* m = BN_new();
    BN_set_word(m, 12345);
    // The peer is a multiple of the generator, so scalars that are equal modulo the order give the
    // same secret. That is what allows 4d to be reduced below before OpenSSL uses it.
    const Bytes peer = OsslPublic(NID_sect233k1, m);
    BIGNUM* d4 = BN_dup(od);
    BN_mul_word(d4, 4);
    BN_mod(d4, d4, EC_GROUP_get0_order(g), bnctx);
    Bytes plain, folded;
    // without a cofactor set the flag changes nothing
    ASSERT_EQ(0, Compute(peer, &plain, 0));
    EXPECT_EQ(OsslShared(NID_sect233k1, od, peer), plain);
    ASSERT_EQ(0, Compute(peer, &folded, R_EC_KX_COFACTOR));
    EXPECT_EQ(plain, folded);
    int32_t four = 4;
    // Item (60, 8) supplies the cofactor; from here on the flag has something to fold in, and the
    // expected secret changes from d * Q to 4d * Q.
    ASSERT_EQ(0, ri_ec_kx_set_info(&node, 60, 8, &four));
    ASSERT_EQ(0, Compute(peer, &folded, R_EC_KX_COFACTOR));
    EXPECT_EQ(OsslShared(NID_sect233k1, d4, peer), folded);
    // Guards against both comparisons passing because the flag had no effect.
    EXPECT_NE(plain, folded);
    // cofactor mode stays on
    ASSERT_EQ(0, Compute(peer, &folded, 0));
    EXPECT_EQ(OsslShared(NID_sect233k1, d4, peer), folded);
    BN_free(m);
    BN_free(d4);
    BN_free(od);
    EC_GROUP_free(g);
}

// Two kinds of refusal are told apart: R_EC_ERR_ENCODING for octets of the wrong form or length,
// and R_EC_ERR_INVALID_POINT for a well-formed encoding whose coordinates are not acceptable.
TEST_F(EcKxTest, PeerPointsThatAreRefused) {
    Load("p256v1");
    ASSERT_EQ(0, SetPrivate(Unhex("0612465c89a023ab17855b0a6bcebfd3febb53aef84138647b5352e02c10c346")));
    const R_EC_CONST* gen = r_ec_curve_get_generator(ri_ec_curve_find("p256v1"));
    const Bytes G(gen->data, gen->data + gen->len);
    Bytes off_curve = G;
    // Changes the lowest bit of y. For a given x only y and p - y satisfy the curve equation, so
    // the point leaves the curve while its encoding stays well formed.
    off_curve.back() ^= 1;
    Bytes compressed(G.begin(), G.begin() + 33);
    // 02 or 03 by the parity of y: a correct compressed form of G, so it is refused for its form
    // and not for the point it names.
    compressed[0] = 0x02 | (G.back() & 1);
    Bytes x_is_p = G;  // x = p: outside the field
    const Bytes p = Unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    // p is congruent to 0 but is not a reduced coordinate; the values allowed are 0 to p - 1.
    std::copy(p.begin(), p.end(), x_is_p.begin() + 1);
    // Has the full 65 octets and form octet 04, so it passes as an encoding and must fail the
    // curve equation: b is not 0.
    Bytes zero_point(65, 0);
    zero_point[0] = 4;
    const struct {
        const char* what;
        Bytes peer;
        int want;
    } cases[] = {
        {"not on the curve", off_curve, R_EC_ERR_INVALID_POINT},
        {"compressed", compressed, R_EC_ERR_ENCODING},
        {"x outside the field", x_is_p, R_EC_ERR_INVALID_POINT},
        {"(0, 0)", zero_point, R_EC_ERR_INVALID_POINT},
        {"infinity octet", Bytes{0x00}, R_EC_ERR_ENCODING},
        {"short", Bytes(G.begin(), G.end() - 1), R_EC_ERR_ENCODING},
        {"empty", Bytes{}, R_EC_ERR_ENCODING},
    };
    Bytes out;
    for (const auto& c : cases) {
        EXPECT_EQ(c.want, Compute(c.peer, &out)) << c.what;
        // the context stays usable
        EXPECT_EQ(0, Compute(G, &out)) << c.what;
    }
    // a secret that does not fit the caller's buffer
    EXPECT_EQ(R_EC_ERR_BUFFER, Compute(G, &out, 0, 31));
    // 32 octets is exactly the P-256 secret, so together with the refusal at 31 this pins the
    // capacity check to the octet.
    EXPECT_EQ(0, Compute(G, &out, 0, 32));
}

TEST_F(EcKxTest, SmallOrderPointIsRefusedOnCofactorCurve) {
    // K-283 has cofactor 4: the point (0, sqrt(b)) = (0, 1) has order 2.
    Load("kp283");
    // With the scalar 1 the product is the peer point itself, which is finite. The first refusal
    // below therefore cannot come from a result at infinity; the point's order has to be looked
    // at.
    ASSERT_EQ(0, SetPrivate(Unhex("01")));
    // 36 octets hold a 283-bit coordinate, so the buffer is 04, x = 0 and y, whose last octet
    // becomes 1.
    Bytes two_torsion(2 * 36 + 1, 0);
    two_torsion[0] = 4;
    two_torsion.back() = 1;
    Bytes out;
    // refused from the curve's own cofactor, before any cofactor is set
    EXPECT_EQ(R_EC_ERR_INVALID_POINT, Compute(two_torsion, &out));
    int32_t four = 4;
    ASSERT_EQ(0, ri_ec_kx_set_info(&node, 60, 8, &four));
    EXPECT_EQ(R_EC_ERR_INVALID_POINT, Compute(two_torsion, &out));
    EXPECT_EQ(R_EC_ERR_INVALID_POINT, Compute(two_torsion, &out, R_EC_KX_COFACTOR));
}

TEST_F(EcKxTest, GenerationStatesAndInformationItems) {
    TestRandom rnd(5);
    Bytes out;
    // nothing loaded: no order and generator
    EXPECT_EQ(R_EC_ERR_NO_CONSTANTS, Generate());
    // A lone form octet is also a bad encoding, but the missing curve constants are reported
    // first.
    EXPECT_EQ(R_EC_ERR_NO_CONSTANTS, Compute(Bytes{4}, &out));
    Load("p256v1");
    EXPECT_EQ(R_BN_ERR_NO_RANDOM, Generate());
    ASSERT_EQ(0, ri_ec_kx_set_info(&node, 1, 2, &rnd));
    ASSERT_EQ(0, Generate());
    const Bytes first = Public();
    // Form octet 04 and two 32-octet coordinates.
    ASSERT_EQ(65u, first.size());
    EXPECT_EQ(4, first[0]);
    // a second request keeps the pair; bit 0x2 makes a new one
    ASSERT_EQ(0, Generate());
    EXPECT_EQ(first, Public());
    ASSERT_EQ(0, Generate(R_EC_KX_FORGET));
    const Bytes second = Public();
    EXPECT_NE(first, second);
    // (62, 255) forgets the pair as well
    ASSERT_EQ(0, ri_ec_kx_set_info(&node, 62, 255, nullptr));
    ASSERT_EQ(0, Generate());
    EXPECT_NE(second, Public());
    // the private scalar matches the public key (OpenSSL computes d * G)
    unsigned char dbuf[32];
    // len is the capacity going in and the number of octets written coming out; the conversion to
    // BIGNUM below relies on the latter.
    R_EC_KX_OUT o = {dbuf, sizeof dbuf};
    ASSERT_EQ(0, ri_ec_kx_get_info(&node, 60, 5, &o));
    BIGNUM* d = BN_bin2bn(dbuf, static_cast<int>(o.len), nullptr);
    EXPECT_EQ(OsslPublic(NID_X9_62_prime256v1, d), Public());
    R_EC_KX_OUT tiny = {dbuf, 1};
    EXPECT_EQ(R_EC_ERR_BUFFER, ri_ec_kx_get_info(&node, 60, 5, &tiny));
    // a public-key copy never writes past the caller's capacity
    unsigned char pbuf[64];
    // One octet less than the 65 the key needs. After the refusal len still holds the capacity,
    // not the size required.
    R_EC_KX_OUT small = {pbuf, sizeof pbuf};
    EXPECT_EQ(R_EC_ERR_BUFFER, ri_ec_kx_get_info(&node, 60, 4, &small));
    EXPECT_EQ(sizeof pbuf, small.len);
    BN_free(d);
    // setting a private scalar clears the public bit: generation draws anew
    const Bytes before = Public();
    ASSERT_EQ(0, SetPrivate(Unhex("05")));
    ASSERT_EQ(0, Generate());
    EXPECT_NE(before, Public());
    // names, lengths, unknown items, unknown operations
    R_EC_KX_OUT name = {nullptr, 0};
    // For the name items the call itself sets data to point at the text, so unlike the key items
    // they need no buffer. len counts the characters without a terminator.
    ASSERT_EQ(0, ri_ec_kx_get_info(&node, 60, 14, &name));
    EXPECT_EQ("p256v1", std::string(reinterpret_cast<char*>(name.data), name.len));
    ASSERT_EQ(0, ri_ec_kx_get_info(&node, 2, 2, &name));
    EXPECT_EQ("NIST_P256 ASM x64", std::string(reinterpret_cast<char*>(name.data), name.len));
    int32_t len = 0;
    ASSERT_EQ(0, ri_ec_kx_get_info(&node, 1, 7, &len));
    EXPECT_EQ(32, len);
    EXPECT_EQ(R_EC_ERR_NOT_AVAILABLE, ri_ec_kx_get_info(&node, 60, 99, &len));
    R_EC_KX_GENERATE req = {0};
    EXPECT_EQ(R_EC_ERR_UNUSABLE, ri_ec_kx_op(&node, &req, 0x40 | 0x4000));
    EXPECT_EQ(R_EC_ERR_UNUSABLE, ri_ec_kx_op(&node, &req, 0x100));
    const R_EC_KX_TABLE* t = ri_ec_kx_impl_table();
    // The table must lead to the very functions tested here, so that callers going through it get
    // the same behaviour. The casts give gtest plain pointers to compare and print.
    EXPECT_EQ(reinterpret_cast<void*>(ri_ec_kx_op), reinterpret_cast<void*>(t->op));
    EXPECT_EQ(reinterpret_cast<void*>(ri_ec_kx_get_info), reinterpret_cast<void*>(t->get_info));
}

// Element lengths are the field's bits rounded up to octets: 163 bits give 21, 521 give 66 and 571
// give 72.
TEST_F(EcKxTest, ElementLengthsOfBinaryAndPrimeCurves) {
    const struct {
        const char* name;
        int len;
    } cases[] = {{"bp163", 21}, {"kp283", 36}, {"bp571", 72}, {"p521v1", 66}, {"p160r1", 20}, {"p224v1", 28}};
    for (const auto& c : cases) {
        ri_ec_kx_ctrl(&node, 2);
        ASSERT_EQ(0, ri_ec_kx_ctrl(&node, 1));
        Load(c.name);
        int32_t len = 0;
        ASSERT_EQ(0, ri_ec_kx_get_info(&node, 2, 1, &len));
        EXPECT_EQ(c.len, len) << c.name;
    }
}

// These tests call the key functions directly on their own structures, without a node; the empty
// class gives them their own suite name.
class EcKeyTest : public BnTest {};

TEST_F(EcKeyTest, RandomScalarIsDrawnMaskedAndBelowTheOrder) {
    R_EC_KEY key;
    ASSERT_EQ(0, r_ec_key_init(&key, mem));
    ASSERT_EQ(0, r_ec_key_set_curve(nullptr, nullptr, &key, ri_ec_curve_find("bp163")));
    // the order of B-163 has 163 bits: 21 octets, top 5 bits cleared. A
    // script of 0xFF octets is never below n, then all-0x01 octets are.
    TestRandom rnd;
    // 21 octets are 168 bits, so clearing the top 5 leaves 163. The first script then reads 2^163
    // - 1, which is above n, and must be thrown away. The second starts with 01, which the mask
    // leaves unchanged, so k equals the script octet for octet.
    rnd.script.assign(21, 0xFF);
    rnd.script.insert(rnd.script.end(), 21, 0x01);
    key.random = &rnd;
    R_BN* k = New();
    R_EC_POINT R;
    r_ec_point_init(&R, mem);
    R_BN* inv = New();
    // k is both input and output: zero asks for a draw, any other value is taken as given. The
    // inverse is optional and R receives k * G.
    ASSERT_EQ(0, r_ec_key_random_scalar(inv, k, &R, 0, &key));
    EXPECT_EQ(21u, rnd.last_len);
    EXPECT_EQ(2u, rnd.requests) << "the first draw is not below n and is discarded";
    EXPECT_EQ("010101010101010101010101010101010101010101", Hex(k));
    // the inverse really is k^-1 mod n
    BIGNUM *ok = ToOssl(k), *oi = ToOssl(inv), *on = ToOssl(&key.order), *prod = BN_new();
    // Checks the inverse by its definition, k * inv mod n = 1, so no second inversion is needed.
    ASSERT_EQ(1, BN_mod_mul(prod, ok, oi, on, bnctx));
    EXPECT_TRUE(BN_is_one(prod));
    // R = k * G against OpenSSL
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sect163r2);
    EC_POINT* want = EC_POINT_new(g);
    ASSERT_EQ(1, EC_POINT_mul(g, want, ok, nullptr, nullptr, bnctx));
    BIGNUM* x = BN_new();
    ASSERT_EQ(1, EC_POINT_get_affine_coordinates(g, want, x, nullptr, bnctx));
    EXPECT_EQ(OsslHex(x), Hex(&R.x));
    // a given scalar skips the source; a multiple of n or more is refused
    rnd.fail_status = 77;
    ASSERT_EQ(0, r_ec_key_random_scalar(nullptr, k, &R, 0, &key));
    R_BN* n = New();
    ASSERT_EQ(0, r_bn_copy(n, &key.order, &ctx));
    // n is not zero, so it counts as a given scalar, and it is refused by range with the library's
    // own code rather than the source's 77.
    EXPECT_EQ(R_EC_ERR_BAD_VALUE, r_ec_key_random_scalar(nullptr, n, &R, 0, &key));
    R_BN* zero = New();
    EXPECT_EQ(77, r_ec_key_random_scalar(nullptr, zero, &R, 0, &key)) << "a source failure is returned";
    key.random = nullptr;
    // Set back to zero after the failed draw, because only a zero scalar makes the function look
    // for a source.
    ASSERT_EQ(0, r_bn_set_word(zero, 0, &ctx));
    EXPECT_EQ(R_BN_ERR_NO_RANDOM, r_ec_key_random_scalar(nullptr, zero, &R, 0, &key));
    for (BIGNUM* b : {ok, oi, on, prod, x}) BN_free(b);
    EC_POINT_free(want);
    EC_GROUP_free(g);
    r_ec_point_free(&R, 0);
    r_ec_key_clear(&key);
}

}  // namespace

namespace {

TEST_F(EcKeyTest, KeyGenerationContextDrawsAKeyPair) {
    R_EC_KEYGEN_CTX* kg = nullptr;
    ASSERT_EQ(0, r_ec_key_obj_new(&kg, mem));
    ASSERT_EQ(0, r_ec_key_set_curve(nullptr, nullptr, &kg->key, ri_ec_curve_find("p384v1")));
    // Without a random source the call fails, yet the context stays usable: the same one generates
    // a key below once the source is set.
    EXPECT_EQ(R_BN_ERR_NO_RANDOM, r_ec_key_generate_private(kg));
    TestRandom rnd(3);
    kg->key.random = &rnd;
    ASSERT_EQ(0, r_ec_key_generate_private(kg));
    // The order of P-384 has 384 bits, so one request asks for 48 octets.
    EXPECT_EQ(48u, rnd.last_len);
    // the public point is d * G (OpenSSL)
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp384r1);
    EC_POINT* want = EC_POINT_new(g);
    BIGNUM *d = ToOssl(&kg->private_scalar), *x = BN_new();
    ASSERT_EQ(1, EC_POINT_mul(g, want, d, nullptr, nullptr, bnctx));
    ASSERT_EQ(1, EC_POINT_get_affine_coordinates(g, want, x, nullptr, bnctx));
    EXPECT_EQ(OsslHex(x), Hex(&kg->public_point.x));
    BN_free(d);
    BN_free(x);
    EC_POINT_free(want);
    EC_GROUP_free(g);
    r_ec_key_obj_free(kg);
    // Freeing a null context must be harmless.
    r_ec_key_obj_free(nullptr);
}

// A need for the public part looks at the state alone. A need for the private part also wants a
// way to get the per-signature scalar: a random source or a nonzero preset. A missing part is
// reported even when a source is there.
TEST_F(EcKeyTest, SignatureContextChecksItsParts) {
    R_EC_KEYPAIR* kp = nullptr;
    ASSERT_EQ(0, r_ec_keypair_new(&kp, mem));
    EXPECT_EQ(1u, kp->options);
    TestRandom rnd;
    const struct {
        uint32_t state;
        bool random;
        const char* preset;
        int needed;
        int want;
    } cases[] = {
        {R_EC_STATE_PUBLIC, false, "0", R_EC_NEED_PUBLIC, 0},
        {R_EC_STATE_PRIVATE, false, "0", R_EC_NEED_PUBLIC, R_EC_ERR_MISSING_PART},
        {R_EC_STATE_PRIVATE, false, "0", R_EC_NEED_PRIVATE, R_BN_ERR_NO_RANDOM},
        {R_EC_STATE_PRIVATE, true, "0", R_EC_NEED_PRIVATE, 0},
        {R_EC_STATE_PRIVATE, false, "1234", R_EC_NEED_PRIVATE, 0},
        {R_EC_STATE_PUBLIC, true, "0", R_EC_NEED_PRIVATE, R_EC_ERR_MISSING_PART},
        {0, true, "0", R_EC_NEED_PUBLIC, R_EC_ERR_MISSING_PART},
    };
    for (const auto& c : cases) {
        // One key pair serves all rows, so state, source and preset are each set anew for every
        // row; a value left from the row before would change the result.
        kp->state = c.state;
        kp->key.random = c.random ? &rnd : nullptr;
        // A preset of 0 stands for no preset, which is why the third row fails for want of a
        // source while the fifth, with 1234, passes without one.
        SetHex(&kp->preset_scalar, c.preset);
        EXPECT_EQ(c.want, r_ec_key_check_parts(kp, c.needed)) << c.state << " " << c.random << " " << c.preset;
    }
    r_ec_keypair_free(kp);
}

}  // namespace
