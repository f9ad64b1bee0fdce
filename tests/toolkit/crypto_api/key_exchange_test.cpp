// Diffie-Hellman and EC Diffie-Hellman through the crypto context: key objects
// made with R_PKEY_*, key-exchange objects made by the crypto context. DH is
// checked against OpenSSL's derivation both ways over parameters OpenSSL made,
// and against peer values that must be refused; ECDH against every case of
// Wycheproof's ECDH files and against OpenSSL both ways.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <vector>

#include "../../support/chooser_filter.h"
#include "../../support/ec_oracle.h"
#include "../../support/spki_point.h"
#include "../../support/wycheproof.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/crypto/r_cr_int.h"
#include "toolkit/public_api/pkey_fixture.h"

namespace {

using pktest::bn_bytes;
using pktest::BnPtr;
using pktest::Bytes;
using pktest::evp_bn;
using pktest::EvpPtr;
using pktest::unhex;

// Named-curve ids of EC keys (R_PKEY_INFO_ID_NAMED_PARAMS).
constexpr int32_t kCurveP256 = 4122, kCurveP384 = 4124, kCurveP521 = 4125, kCurveK283 = 4134;

// OpenSSL's shared secret of its key and the peer's public value, padded to p.
Bytes ossl_dh_derive(EVP_PKEY* own, const Bytes& peer_pub) {
    // The peer key has to lie in the same group as own, so p, q and g are read back out of own and
    // just the public value comes from the caller.
    BnPtr p = evp_bn(own, OSSL_PKEY_PARAM_FFC_P), q = evp_bn(own, OSSL_PKEY_PARAM_FFC_Q),
          g = evp_bn(own, OSSL_PKEY_PARAM_FFC_G);
    BnPtr y(BN_bin2bn(peer_pub.data(), static_cast<int>(peer_pub.size()), nullptr));
    // The builder keeps pointers to the pushed BIGNUMs and converts them in
    // OSSL_PARAM_BLD_to_param, so p, q, g and y must stay alive until that call has returned.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    // DHX is OpenSSL's key type for domain parameters that carry q; own is of that type as well,
    // and the derivation needs both keys to match.
    EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_fromdata_init(fc);
    // When the import fails, peer stays null. The condition below then skips the derivation and
    // the caller gets an empty result, which cannot equal a real secret.
    EVP_PKEY_fromdata(fc, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    Bytes out;
    EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(own, nullptr);
    size_t n = 0;
    // Without padding OpenSSL strips leading zero octets from a DH secret. About one agreement in
    // 256 would then yield 255 octets or fewer over a 2048-bit p and differ from the 256 octets
    // the object under test returns. The last call of the condition asks for the length alone.
    if (peer && EVP_PKEY_derive_init(dc) == 1 && EVP_PKEY_CTX_set_dh_pad(dc, 1) == 1 &&
        EVP_PKEY_derive_set_peer(dc, peer) == 1 && EVP_PKEY_derive(dc, nullptr, &n) == 1) {
        out.resize(n);
        if (EVP_PKEY_derive(dc, out.data(), &n) != 1) out.clear();
    }
    EVP_PKEY_CTX_free(dc);
    EVP_PKEY_free(peer);
    return out;
}

// Fixture shared by the DH and ECDH tests. A test builds a key, passes it to exchange, optionally
// calls phase1 to get a public value, and then calls secret with the peer's value. Objects that a
// test creates directly are added to crs by hand.
class KeyExchange : public PkeyContext {
protected:
    // A DH key holding OpenSSL's domain parameters (and q).
    R_PKEY* dh_domain_key(EVP_PKEY* params) {
        // The key gets p, g and q but no private or public value, so the exchange object has to
        // draw its own pair in phase1 unless the test adds a private value.
        R_PKEY* k = new_key(R_PKEY_TYPE_DH);
        set_bytes(k, R_PKEY_INFO_ID_DH_PRIME_MOD, bn_bytes(evp_bn(params, OSSL_PKEY_PARAM_FFC_P).get()));
        set_bytes(k, R_PKEY_INFO_ID_DH_GENERATOR, bn_bytes(evp_bn(params, OSSL_PKEY_PARAM_FFC_G).get()));
        set_bytes(k, R_PKEY_INFO_ID_DH_FACTOR, bn_bytes(evp_bn(params, OSSL_PKEY_PARAM_FFC_Q).get()));
        return k;
    }
    // A failed init is recorded as a test failure but the object is still returned; null means
    // that the object could not be created. Callers therefore assert on null before they go on.
    R_CR* exchange(int alg, R_PKEY* key) {
        R_CR* cr = new_cr(R_CR_CLASS_KEY_EXCHANGE, alg);
        if (!cr) return nullptr;
        EXPECT_EQ(R_CR_key_exchange_init(cr, key), R_ERROR_NONE) << "algorithm " << alg;
        return cr;
    }
    // Asks for the length with a null buffer, then produces the public value and trims to the
    // length reported by the second call. The object keeps the matching private value for a later
    // secret, so a caller must use the public value of the latest phase1.
    static Bytes phase1(R_CR* cr) {
        unsigned int n = 0;
        EXPECT_EQ(r_ck_kx_compute(cr, nullptr, &n), R_ERROR_NONE);
        Bytes out(n);
        EXPECT_EQ(r_ck_kx_compute(cr, out.data(), &n), R_ERROR_NONE);
        out.resize(n);
        return out;
    }
    // Hands back the status instead of expecting success, so that tests of refused peers can
    // compare it. A peer may be turned down by the length query or by the computation, and either
    // status reaches the caller.
    static int secret(R_CR* cr, const Bytes& peer, Bytes* out) {
        unsigned int n = 0;
        int st = R_CR_key_exchange_secret(cr, peer.data(), static_cast<unsigned int>(peer.size()), nullptr, &n);
        if (st) return st;
        // Reached after a successful length query. If that query fails, out keeps what it held
        // before; if the computation fails, the resize below empties it.
        out->assign(n, 0);
        st = R_CR_key_exchange_secret(cr, peer.data(), static_cast<unsigned int>(peer.size()), out->data(), &n);
        out->resize(st ? 0 : n);
        return st;
    }

    // FIPS 186-4 domain parameters of OpenSSL (L = 2048, N = 256) and a key pair on them, made once.
    static EVP_PKEY* ossl_params() {
        // A function-local static, because generating 2048-bit parameters is slow. The tests share
        // this one key and do not free it, so nothing may change it.
        static EVP_PKEY* params = pktest::ossl_ffc_key("DHX", 2048, 256);
        return params;
    }
    void dh_agrees_with_openssl();
    static EvpPtr ossl_dh_key() {
        // Key generation from a context made on an existing key reuses the domain parameters of
        // that key, so pairs made here can agree with one another. If generation fails, k stays
        // null and the returned pointer is empty.
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ossl_params(), nullptr);
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &k);
        EVP_PKEY_CTX_free(c);
        return EvpPtr(k);
    }
};

// Each variant agrees with OpenSSL both ways: our public value and OpenSSL's
// private key give the secret we compute from OpenSSL's public value.
void KeyExchange::dh_agrees_with_openssl() {
    // ASSERT macros return from the enclosing function, which must therefore be void. A failure
    // here ends this helper and not the test that called it.
    ASSERT_NE(ossl_params(), nullptr);
    for (int alg : {R_CR_ID_KE_DH, R_CR_ID_KE_DH_SP800_56A, R_CR_ID_KE_DH_IEEE_P1363}) {
        SCOPED_TRACE(alg);
        EvpPtr peer = ossl_dh_key();
        ASSERT_TRUE(peer);
        // The key gets the domain parameters alone, so the private value used below is one the
        // object drew itself.
        R_CR* cr = exchange(alg, dh_domain_key(ossl_params()));
        ASSERT_NE(cr, nullptr);
        // Phase 1 has to come before the secret: it draws the private value that the secret is
        // computed with, and its output is what OpenSSL needs for the other direction.
        const Bytes ours = phase1(cr);
        ASSERT_FALSE(ours.empty());
        Bytes z;
        ASSERT_EQ(secret(cr, bn_bytes(evp_bn(peer.get(), OSSL_PKEY_PARAM_PUB_KEY).get()), &z), R_ERROR_NONE);
        // p has 2048 bits, so a secret padded to the length of p has 2048 / 8 = 256 octets,
        // whatever its leading octets are.
        EXPECT_EQ(z.size(), 256u);
        EXPECT_EQ(z, ossl_dh_derive(peer.get(), ours));
        // a second phase 1 draws a new pair
        EXPECT_NE(phase1(cr), ours);
    }
}

TEST_F(KeyExchange, DhAgreesWithOpenSslBothWays) { dh_agrees_with_openssl(); }

// A context that offers no modular-multiplication chooser still agrees.
TEST_F(KeyExchange, DhAgreesWithOpenSslWithoutTheChooserResource) {
    // The chooser is hidden before the helper creates its first key-exchange object, so that all
    // objects of this run are made from the reduced context.
    halvtest::hide_chooser(cctx);
    dh_agrees_with_openssl();
}

// A key that carries OpenSSL's private value computes OpenSSL's own secret.
TEST_F(KeyExchange, DhWithAGivenPrivateValue) {
    // Both pairs come from the same parameters, so with private values a and b either side must
    // arrive at g^(ab) mod p.
    EvpPtr a = ossl_dh_key(), b = ossl_dh_key();
    R_PKEY* k = dh_domain_key(a.get());
    set_bytes(k, R_PKEY_INFO_ID_DH_PRIV_KEY, bn_bytes(evp_bn(a.get(), OSSL_PKEY_PARAM_PRIV_KEY).get()));
    R_CR* cr = exchange(R_CR_ID_KE_DH, k);
    ASSERT_NE(cr, nullptr);
    const Bytes b_pub = bn_bytes(evp_bn(b.get(), OSSL_PKEY_PARAM_PUB_KEY).get());
    Bytes z;
    // No phase 1 runs here: the private value set in the key is enough to compute a secret.
    ASSERT_EQ(secret(cr, b_pub, &z), R_ERROR_NONE);
    EXPECT_EQ(z, ossl_dh_derive(b.get(), bn_bytes(evp_bn(a.get(), OSSL_PKEY_PARAM_PUB_KEY).get())));
    // leading zero octets before a value of the length of p are accepted
    Bytes padded(3, 0);
    // For a public value of 256 octets this makes 259. Length alone does not decide: the refusal
    // test below sends 257 octets of 0xff and gets bad data, while zeros in front leave the number
    // unchanged.
    padded.insert(padded.end(), b_pub.begin(), b_pub.end());
    Bytes z2;
    ASSERT_EQ(secret(cr, padded, &z2), R_ERROR_NONE);
    EXPECT_EQ(z2, z);
}

// Peer values that confine the secret or lie outside the subgroup are refused
// by every variant.
TEST_F(KeyExchange, DhRefusesPeerValuesOutsideTheSubgroup) {
    EVP_PKEY* params = ossl_params();
    ASSERT_NE(params, nullptr);
    BnPtr p = evp_bn(params, OSSL_PKEY_PARAM_FFC_P), q = evp_bn(params, OSSL_PKEY_PARAM_FFC_Q);
    BnPtr pm1(BN_dup(p.get())), pp1(BN_dup(p.get()));
    // p - 1 is -1 mod p and has order 2, so a secret made from it could be just 1 or p - 1. p + 1
    // is the same residue as 1 but lies above the range of peer values.
    BN_sub_word(pm1.get(), 1);
    BN_add_word(pp1.get(), 1);
    // an element whose order is not q: h with h^q != 1
    BN_CTX* bc = BN_CTX_new();
    BnPtr h(BN_new()), t(BN_new());
    // The subgroup of order q is exactly the set of h with h^q = 1 mod p. The search starts at 2
    // and stops at the first h that fails this. Such an h is in range, so a range check alone
    // would let it through.
    for (BN_set_word(h.get(), 2);; BN_add_word(h.get(), 1)) {
        BN_mod_exp(t.get(), h.get(), q.get(), p.get(), bc);
        if (!BN_is_one(t.get())) break;
    }
    BN_CTX_free(bc);
    const Bytes zero = {0}, one = {1};
    // The expected status tells two kinds of refusal apart: a number of acceptable length with a
    // bad value gives R_ERROR_FAILED, while an input that is empty or too long for p gives
    // R_ERROR_BAD_DATA.
    struct Case {
        const char* what;
        Bytes value;
        int status;
    } cases[] = {
        {"zero", zero, R_ERROR_FAILED},
        {"one", one, R_ERROR_FAILED},
        {"p - 1", bn_bytes(pm1.get()), R_ERROR_FAILED},
        {"p", bn_bytes(p.get()), R_ERROR_FAILED},
        {"p + 1", bn_bytes(pp1.get()), R_ERROR_FAILED},
        {"outside the subgroup", bn_bytes(h.get()), R_ERROR_FAILED},
        {"longer than p", Bytes(257, 0xff), R_ERROR_BAD_DATA},
        {"empty", Bytes(), R_ERROR_BAD_DATA},
    };
    for (int alg : {R_CR_ID_KE_DH, R_CR_ID_KE_DH_SP800_56A, R_CR_ID_KE_DH_IEEE_P1363}) {
        R_CR* cr = exchange(alg, dh_domain_key(params));
        ASSERT_NE(cr, nullptr);
        // The object gets its private value first, so that a refusal below comes from the peer
        // value and not from a missing phase 1.
        phase1(cr);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " / algorithm " + std::to_string(alg));
            Bytes out(256);
            // The length is both input and output, so it is set anew for each case. A full
            // 256-octet buffer rules out a refusal for lack of room.
            unsigned int n = 256;
            // data() of an empty vector may be null. Pointing at a real octet makes the empty case
            // test a length of zero and not a null pointer.
            static const unsigned char kNone = 0;
            EXPECT_EQ(R_CR_key_exchange_secret(cr, c.value.empty() ? &kNone : c.value.data(),
                                               static_cast<unsigned int>(c.value.size()), out.data(), &n),
                      c.status);
        }
    }
}

// SP 800-56A needs q to draw a private value; plain DH draws without it.
TEST_F(KeyExchange, DhWithoutSubgroupOrder) {
    EVP_PKEY* params = ossl_params();
    R_PKEY* k = new_key(R_PKEY_TYPE_DH);
    set_bytes(k, R_PKEY_INFO_ID_DH_PRIME_MOD, bn_bytes(evp_bn(params, OSSL_PKEY_PARAM_FFC_P).get()));
    set_bytes(k, R_PKEY_INFO_ID_DH_GENERATOR, bn_bytes(evp_bn(params, OSSL_PKEY_PARAM_FFC_G).get()));
    // Initialisation accepts the key although q is missing; the lack shows up when phase 1 has to
    // draw the private value, for which SP 800-56A needs the range given by q.
    R_CR* sp = exchange(R_CR_ID_KE_DH_SP800_56A, k);
    ASSERT_NE(sp, nullptr);
    Bytes out(256);
    unsigned int n = 256;
    EXPECT_EQ(r_ck_kx_compute(sp, out.data(), &n), R_ERROR_NOT_FOUND);
    // The same key object serves plain DH, which shows that p and g are sound and that the missing
    // q alone stopped the other variant.
    R_CR* plain = exchange(R_CR_ID_KE_DH, k);
    ASSERT_NE(plain, nullptr);
    EvpPtr peer = ossl_dh_key();
    const Bytes ours = phase1(plain);
    Bytes z;
    ASSERT_EQ(secret(plain, bn_bytes(evp_bn(peer.get(), OSSL_PKEY_PARAM_PUB_KEY).get()), &z), R_ERROR_NONE);
    EXPECT_EQ(z, ossl_dh_derive(peer.get(), ours));
}

// The calls also show the order of the checks: a null length pointer is reported on an object that
// was never initialised, and so is a wrong object class, so both are found before the missing
// init.
TEST_F(KeyExchange, ObjectStateErrors) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_EXCHANGE, R_CR_ID_KE_DH, 0, &cr), R_ERROR_NONE);
    crs.push_back(cr);
    unsigned int n = 0;
    EXPECT_EQ(r_ck_kx_compute(cr, nullptr, &n), R_ERROR_INIT_NOT_CALLED);
    EXPECT_EQ(r_ck_kx_compute(cr, nullptr, nullptr), R_ERROR_NULL_ARG);
    R_CR* digest = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &digest), R_ERROR_NONE);
    crs.push_back(digest);
    EXPECT_EQ(r_ck_kx_compute(digest, nullptr, &n), R_ERROR_BAD_TYPE);
    R_CR* dh = exchange(R_CR_ID_KE_DH, dh_domain_key(ossl_params()));
    ASSERT_NE(dh, nullptr);
    // The public value needs 256 octets and 10 are offered. The call must report this instead of
    // writing a shortened value.
    Bytes small(10);
    n = static_cast<unsigned int>(small.size());
    EXPECT_EQ(r_ck_kx_compute(dh, small.data(), &n), R_ERROR_BUFFER_TOO_SMALL);
}

// One curve under the names each side uses: curve goes into the R_PKEY, nid selects it in OpenSSL,
// and oid is handed to spkiEcPoint with the encoded public keys of the file.
struct EcFile {
    const char* file;
    int32_t curve;
    int nid;
    Bytes oid;
};

// The three prime curves have cofactor 1, so plain and cofactor ECDH give the same secret on them.
// K-283 has cofactor 4 and is the entry on which the two variants can differ.
const EcFile kEcFiles[] = {
    {"ecdh_secp256r1_test.json", kCurveP256, NID_X9_62_prime256v1, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}},
    {"ecdh_secp384r1_test.json", kCurveP384, NID_secp384r1, {0x2b, 0x81, 0x04, 0x00, 0x22}},
    {"ecdh_secp521r1_test.json", kCurveP521, NID_secp521r1, {0x2b, 0x81, 0x04, 0x00, 0x23}},
    {"ecdh_sect283k1_test.json", kCurveK283, NID_sect283k1, {0x2b, 0x81, 0x04, 0x00, 0x10}},
};

// Every case of the files: valid ones give the listed secret, invalid ones
// are refused, acceptable ones are either refused or give the listed secret.
TEST_F(KeyExchange, EcdhWycheproofVectors) {
    for (const EcFile& wf : kEcFiles) {
        SCOPED_TRACE(wf.file);
        rapidjson::Document doc = halvtest::loadWycheproof(wf.file);
        ASSERT_FALSE(doc.HasParseError());
        int total = 0, valid = 0, refused = 0;
        for (const auto& group : doc["testGroups"].GetArray()) {
            for (const auto& t : group["tests"].GetArray()) {
                ++total;
                SCOPED_TRACE(t["tcId"].GetInt());
                const std::string result = t["result"].GetString();
                // An empty point means that no point for this curve could be taken from the
                // encoded key. That is fine for an invalid or acceptable case, but a valid case
                // asserts against it below.
                const Bytes point = halvtest::spkiEcPoint(unhex(t["public"].GetString()), wf.oid);
                Bytes z;
                // The start value is no success status, so a case whose point could not be read
                // counts as refused without any exchange object being made.
                int st = -1;
                if (!point.empty()) {
                    R_PKEY* k = new_key(R_PKEY_TYPE_ECC);
                    ASSERT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &wf.curve), R_ERROR_NONE);
                    set_bytes(k, R_PKEY_INFO_ID_EC_PRIVATE, unhex(t["private"].GetString()));
                    R_CR* cr = exchange(R_CR_ID_KE_ECDH, k);
                    ASSERT_NE(cr, nullptr);
                    st = secret(cr, point, &z);
                    // A file holds many cases, so the object and key are released at once. Each
                    // was the last one added to its list, so pop_back removes exactly the entry
                    // just freed and the fixture does not free it again.
                    R_CR_free(cr);
                    crs.pop_back();
                    R_PKEY_free(k);
                    keys.pop_back();
                }
                if (result == "valid") {
                    ASSERT_FALSE(point.empty()) << "a valid case this reader cannot take";
                    EXPECT_EQ(st, R_ERROR_NONE);
                    EXPECT_EQ(z, unhex(t["shared"].GetString()));
                    ++valid;
                } else if (result == "invalid") {
                    EXPECT_NE(st, R_ERROR_NONE) << t["comment"].GetString();
                    ++refused;
                } else if (st == R_ERROR_NONE) {
                    EXPECT_EQ(z, unhex(t["shared"].GetString()));
                }
            }
        }
        // Comparing with the count stated in the file proves that no group or case was skipped.
        // The two checks after it keep the loop from passing without having tried both valid and
        // invalid cases.
        EXPECT_EQ(total, doc["numberOfTests"].GetInt());
        EXPECT_GT(valid, 0);
        EXPECT_GT(refused, 0);
    }
}

// Our ephemeral point and OpenSSL's key agree in both directions, with the
// plain and the cofactor variant.
TEST_F(KeyExchange, EcdhAgreesWithOpenSslBothWays) {
    for (const EcFile& wf : kEcFiles) {
        for (int alg : {R_CR_ID_KE_ECDH, R_CR_ID_KE_ECDHC}) {
            SCOPED_TRACE(std::string(wf.file) + " / " + std::to_string(alg));
            EVP_PKEY* peer = EVP_EC_gen(OBJ_nid2sn(wf.nid));
            ASSERT_NE(peer, nullptr);
            // Takes ownership right away, so that an ASSERT that leaves the test early still frees
            // the key; the raw pointer stays in use for the calls below.
            EvpPtr peer_owner(peer);
            R_PKEY* k = new_key(R_PKEY_TYPE_ECC);
            ASSERT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &wf.curve), R_ERROR_NONE);
            R_CR* cr = exchange(alg, k);
            ASSERT_NE(cr, nullptr);
            const Bytes ours = phase1(cr);
            ASSERT_FALSE(ours.empty());
            // 0x04 marks an uncompressed point, x followed by y. OpenSSL imports it in this form
            // below.
            EXPECT_EQ(ours[0], 0x04);
            size_t plen = 0;
            // The first call just reports the length of the encoded point; the second one fills
            // the buffer.
            EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &plen);
            Bytes peer_pub(plen);
            EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_PUB_KEY, peer_pub.data(), plen, &plen);
            Bytes z;
            ASSERT_EQ(secret(cr, peer_pub, &z), R_ERROR_NONE);
            // OpenSSL's side: its private key and our point
            EVP_PKEY* ourkey = nullptr;
            {
                OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
                OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(wf.nid), 0);
                OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, ours.data(), ours.size());
                OSSL_PARAM* ps = OSSL_PARAM_BLD_to_param(bld);
                EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
                EVP_PKEY_fromdata_init(fc);
                EVP_PKEY_fromdata(fc, &ourkey, EVP_PKEY_PUBLIC_KEY, ps);
                EVP_PKEY_CTX_free(fc);
                OSSL_PARAM_free(ps);
                OSSL_PARAM_BLD_free(bld);
            }
            ASSERT_NE(ourkey, nullptr);
            EvpPtr ourkey_owner(ourkey);
            EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(peer, nullptr);
            size_t n = 0;
            ASSERT_EQ(EVP_PKEY_derive_init(dc), 1);
            // In cofactor mode the shared point is h * d * Q instead of d * Q. On K-283, with h =
            // 4, the mode must match the variant under test or the two secrets would differ.
            ASSERT_EQ(EVP_PKEY_CTX_set_ecdh_cofactor_mode(dc, alg == R_CR_ID_KE_ECDHC ? 1 : 0), 1);
            ASSERT_EQ(EVP_PKEY_derive_set_peer(dc, ourkey), 1);
            ASSERT_EQ(EVP_PKEY_derive(dc, nullptr, &n), 1);
            Bytes expect(n);
            ASSERT_EQ(EVP_PKEY_derive(dc, expect.data(), &n), 1);
            EVP_PKEY_CTX_free(dc);
            EXPECT_EQ(z, expect);
        }
    }
}

// Peer points the point check refuses, each with its status, on P-256 and on
// K-283 (cofactor 4, a point of order 2): the object then still agrees with a
// good peer as OpenSSL computes it.
TEST_F(KeyExchange, EcdhRefusesBadPeerPointsWithTheirStatus) {
    const Bytes g256 = halvtest::osslEcPoint(NID_X9_62_prime256v1, 1);
    Bytes off_curve = g256;
    // Flipping the lowest bit changes y by one. For a given x the curve has just y and p - y, so
    // the altered pair no longer satisfies the equation, while length and leading octet stay
    // correct.
    off_curve.back() ^= 1;
    // The leading octet and the 32 octets of x, with the leading octet set to 2 for an even y and
    // 3 for an odd one. The point itself is good, so the refusal is about the compressed form.
    Bytes compressed(g256.begin(), g256.begin() + 33);
    compressed[0] = 0x02 | (g256.back() & 1);
    // K-283: b = 1, so (0, 1) lies on the curve with order 2
    Bytes two_torsion(2 * 36 + 1, 0);
    two_torsion[0] = 0x04;
    two_torsion.back() = 1;
    // Encodings that are not a full uncompressed point give bad data; a well-formed point that
    // fails the curve or subgroup check gives R_ERROR_FAILED.
    const struct {
        const char* what;
        int32_t curve;
        int nid;
        Bytes peer;
        int want;
    } cases[] = {
        {"not on the curve", kCurveP256, NID_X9_62_prime256v1, off_curve, R_ERROR_FAILED},
        {"compressed", kCurveP256, NID_X9_62_prime256v1, compressed, R_ERROR_BAD_DATA},
        {"infinity", kCurveP256, NID_X9_62_prime256v1, Bytes{0x00}, R_ERROR_BAD_DATA},
        {"one octet short", kCurveP256, NID_X9_62_prime256v1, Bytes(g256.begin(), g256.end() - 1), R_ERROR_BAD_DATA},
        {"small subgroup", kCurveK283, NID_sect283k1, two_torsion, R_ERROR_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        R_PKEY* k = new_key(R_PKEY_TYPE_ECC);
        ASSERT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &c.curve), R_ERROR_NONE);
        // The private value must be below the group order. The order of K-283 has 281 bits, so 35
        // octets (280 bits) always fit; for P-256, 32 octets starting with 0x3c are below an order
        // that starts with 0xff.
        const Bytes d(c.nid == NID_sect283k1 ? 35 : 32, 0x3c);
        set_bytes(k, R_PKEY_INFO_ID_EC_PRIVATE, d);
        R_CR* cr = exchange(R_CR_ID_KE_ECDH, k);
        ASSERT_NE(cr, nullptr);
        Bytes z;
        EXPECT_EQ(secret(cr, c.peer, &z), c.want);
        // The good peer goes to the same object straight after the refused one, so anything left
        // over from the refusal would show up as a wrong secret.
        const Bytes good = halvtest::osslEcPoint(c.nid, 987654321);
        ASSERT_EQ(secret(cr, good, &z), R_ERROR_NONE);
        EXPECT_EQ(z, halvtest::osslEcSharedX(c.nid, d, good));
    }
}

// Blinding is on by default and reported as used after an agreement (2 x
// used + on); switched off through the object it is neither; the secrets are
// OpenSSL's either way, over several agreements of one object.
TEST_F(KeyExchange, EcdhBlindingSwitchAndReport) {
    for (const EcFile& wf : kEcFiles) {
        SCOPED_TRACE(wf.file);
        R_PKEY* k = new_key(R_PKEY_TYPE_ECC);
        ASSERT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_NAMED_PARAMS, &wf.curve), R_ERROR_NONE);
        // Lengths chosen to stay below each order: 65 octets where P-521 has 66, 35 for K-283, and
        // 30 for P-256 and P-384. They also show that a private value shorter than the order is
        // accepted.
        const Bytes d(wf.nid == NID_secp521r1 ? 65 : wf.nid == NID_sect283k1 ? 35 : 30, 0x5b);
        set_bytes(k, R_PKEY_INFO_ID_EC_PRIVATE, d);
        R_CR* cr = exchange(R_CR_ID_KE_ECDH, k);
        ASSERT_NE(cr, nullptr);
        // Going on, off and on again with one object shows that the switch works in both
        // directions between agreements, and that no earlier report sticks.
        for (int32_t on : {1, 0, 1}) {
            SCOPED_TRACE(on);
            ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_EC_BLINDING, &on), R_ERROR_NONE);
            for (unsigned long m : {3ul, 1000003ul, 77777777ul}) {
                const Bytes peer = halvtest::osslEcPoint(wf.nid, m);
                Bytes z;
                ASSERT_EQ(secret(cr, peer, &z), R_ERROR_NONE);
                EXPECT_EQ(z, halvtest::osslEcSharedX(wf.nid, d, peer));
                int32_t report = -1;
                ASSERT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_EC_BLINDING, &report), R_ERROR_NONE);
                // On gives 2 x 1 + 1 = 3, off gives 0. The report is read after the agreement
                // because the used part depends on one having run; it starts at -1, so a call that
                // writes nothing is noticed.
                EXPECT_EQ(report, on ? 3 : 0);
            }
        }
    }
}

}  // namespace
