// DSA through the public route: every Wycheproof DSA file, signatures made
// here verified by OpenSSL and OpenSSL's verified here (keys made by
// OpenSSL), the raw r || s form, and signatures with r or s outside [1, q-1].
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../support/wycheproof.h"
#include "pkey_fixture.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_state.h"

namespace {

using pktest::Bytes;
using pktest::evp_bytes;
using pktest::EvpPtr;
using pktest::unhex;

// These identifiers take the whole message and hash it inside the object. They are constexpr
// because dsa_md_of uses them as case labels.
constexpr int kSha1Dsa = R_CR_ID_SHA1_DSA, kSha224Dsa = R_CR_ID_SHA224_DSA, kSha256Dsa = R_CR_ID_SHA256_DSA,
              kSha384Dsa = R_CR_ID_SHA384_DSA, kSha512Dsa = R_CR_ID_SHA512_DSA;
// Takes a ready digest instead of a message, so the raw test passes 32 bytes straight in.
constexpr int kRawDsa = R_CR_ID_DSA;
// Set through the address of an int: 0 switches to plain r || s. Objects that never set it read
// and write DER, which the end of the raw test relies on.
constexpr int kInfoDer = R_CR_INFO_ID_SIG_DER;

// An OpenSSL DSA key of (L, N).
EvpPtr ossl_dsa_key(int L, int N) { return EvpPtr(pktest::ossl_ffc_key("DSA", L, N)); }

// Each algorithm in the interop cases needs an entry here. OpenSSL takes a null digest as a
// request for the key's default one, so a gap could show up as a signature mismatch rather than as
// an init error.
const EVP_MD* dsa_md_of(int alg) {
    switch (alg) {
    case kSha1Dsa: return EVP_sha1();
    case kSha224Dsa: return EVP_sha224();
    case kSha256Dsa: return EVP_sha256();
    case kSha384Dsa: return EVP_sha384();
    case kSha512Dsa: return EVP_sha512();
    default: return nullptr;
    }
}

class Dsa : public PkeyContext {
protected:
    // An empty y or x is left unset rather than stored as a zero-length number, so the same helper
    // builds public-only, private-only and full keys.
    R_PKEY* dsa_key(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& y, const Bytes& x) {
        R_PKEY* k = new_key(R_PKEY_TYPE_DSA);
        if (!k) return nullptr;
        set_bytes(k, R_PKEY_INFO_ID_DSA_PRIME, p);
        set_bytes(k, R_PKEY_INFO_ID_DSA_SUBPRIME, q);
        set_bytes(k, R_PKEY_INFO_ID_DSA_BASE, g);
        if (!y.empty()) set_bytes(k, R_PKEY_INFO_ID_DSA_PUB_KEY, y);
        if (!x.empty()) set_bytes(k, R_PKEY_INFO_ID_DSA_PRIV_KEY, x);
        return k;
    }
    // Without the private part the key holds just p, q, g and y, which shows that verification
    // does not depend on x.
    R_PKEY* from_ossl(EVP_PKEY* o, bool with_private) {
        return dsa_key(evp_bytes(o, OSSL_PKEY_PARAM_FFC_P), evp_bytes(o, OSSL_PKEY_PARAM_FFC_Q),
                       evp_bytes(o, OSSL_PKEY_PARAM_FFC_G), evp_bytes(o, OSSL_PKEY_PARAM_PUB_KEY),
                       with_private ? evp_bytes(o, OSSL_PKEY_PARAM_PRIV_KEY) : Bytes());
    }
    // Null means that the object could not be created. A failed init is recorded as a test failure
    // but the object is still returned, so a case that expects init to fail must not come through
    // here.
    R_CR* signer(int alg, R_PKEY* key, bool sign) {
        R_CR* cr = new_cr(R_CR_CLASS_SIGNATURE, alg);
        if (!cr) return nullptr;
        EXPECT_EQ(sign ? R_CR_sign_init(cr, key) : R_CR_verify_init(cr, key), R_ERROR_NONE);
        return cr;
    }
    static Bytes sign(R_CR* cr, const Bytes& msg) {
        static const unsigned char kNone = 0;
        // data() of an empty vector may be null, so an empty message is passed as a valid pointer
        // with length 0.
        const unsigned char* m = msg.empty() ? &kNone : msg.data();
        unsigned int n = 0;
        // With no output buffer the call gives the room needed, which then serves as the capacity
        // for the second call. A DER signature may be shorter than that, so the buffer is cut to
        // the length really written.
        EXPECT_EQ(R_CR_sign(cr, m, static_cast<unsigned int>(msg.size()), nullptr, &n), R_ERROR_NONE);
        Bytes sig(n);
        EXPECT_EQ(R_CR_sign(cr, m, static_cast<unsigned int>(msg.size()), sig.data(), &n), R_ERROR_NONE);
        sig.resize(n);
        return sig;
    }
    // 0 when verified; otherwise the status, or 1 for a check that ran and failed.
    static int verify(R_CR* cr, const Bytes& msg, const Bytes& sig) {
        static const unsigned char kNone = 0;
        // Starting from -1, a call that returns 0 without writing a result counts as failed, not
        // as verified.
        int result = -1;
        const int st = R_CR_verify(cr, msg.empty() ? &kNone : msg.data(), static_cast<unsigned int>(msg.size()),
                                   sig.empty() ? &kNone : sig.data(), static_cast<unsigned int>(sig.size()), &result);
        return st ? st : (result == 0 ? 0 : 1);
    }
};

TEST_F(Dsa, WycheproofVectors) {
    static const std::map<std::string, int> kAlgOf = {{"SHA-1", kSha1Dsa},
                                                      {"SHA-224", kSha224Dsa},
                                                      {"SHA-256", kSha256Dsa},
                                                      {"SHA-384", kSha384Dsa},
                                                      {"SHA-512", kSha512Dsa}};
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(HALV_TESTDATA_DIR) + "/wycheproof")) {
        const std::string name = entry.path().filename().string();
        // Only a match at position 0 counts, so a name such as ecdsa_x.json is skipped although it
        // contains the prefix.
        if (name.rfind("dsa_", 0) != 0) continue;
        SCOPED_TRACE(name);
        ++files;
        rapidjson::Document doc = halvtest::loadWycheproof(name);
        ASSERT_FALSE(doc.HasParseError());
        int total = 0, valid = 0, invalid = 0;
        for (const auto& group : doc["testGroups"].GetArray()) {
            const auto& pk = group["publicKey"];
            const auto alg = kAlgOf.find(group["sha"].GetString());
            // This must stop the test before alg->second is read, since an unlisted hash leaves
            // the iterator at the end.
            ASSERT_NE(alg, kAlgOf.end()) << group["sha"].GetString();
            R_PKEY* key = dsa_key(unhex(pk["p"].GetString()), unhex(pk["q"].GetString()), unhex(pk["g"].GetString()),
                                  unhex(pk["y"].GetString()), Bytes());
            ASSERT_NE(key, nullptr);
            // One object serves the whole group, so it has to stay usable after each refused
            // signature.
            R_CR* cr = signer(alg->second, key, false);
            ASSERT_NE(cr, nullptr);
            for (const auto& t : group["tests"].GetArray()) {
                ++total;
                SCOPED_TRACE(t["tcId"].GetInt());
                const std::string result = t["result"].GetString();
                const int got = verify(cr, unhex(t["msg"].GetString()), unhex(t["sig"].GetString()));
                if (result == "valid") {
                    EXPECT_EQ(got, 0) << t["comment"].GetString();
                    ++valid;
                } else if (result == "invalid") {
                    // Malformed encodings may end in an error status and wrong values in a failed
                    // check; either counts as a refusal. Vectors with any other result label are
                    // run and counted in the total, but their outcome is not judged.
                    EXPECT_NE(got, 0) << t["comment"].GetString();
                    ++invalid;
                }
            }
        }
        // Matching the file's own count shows that no group or test was passed over.
        EXPECT_EQ(total, doc["numberOfTests"].GetInt());
        EXPECT_GT(valid, 0);
        EXPECT_GT(invalid, 0);
    }
    EXPECT_GT(files, 0);
}

// Signatures made here verify in OpenSSL and OpenSSL's verify here, for the
// FIPS 186-4 sizes and each digest.
TEST_F(Dsa, InteropWithOpenSslBothWays) {
    // The last case pairs a 384-bit digest with a 256-bit q, so both libraries must cut the digest
    // to its leftmost 256 bits to agree.
    struct Case {
        int L, N, alg;
    } cases[] = {{1024, 160, kSha1Dsa}, {2048, 224, kSha224Dsa}, {2048, 256, kSha256Dsa}, {3072, 256, kSha384Dsa}};
    const Bytes msg = {'T', 'h', 'e', ' ', 'q', 'u', 'i', 'c', 'k', ' ', 'b', 'r', 'o', 'w', 'n', ' ', 'f', 'o', 'x'};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.L) + "/" + std::to_string(c.N));
        EvpPtr o = ossl_dsa_key(c.L, c.N);
        ASSERT_TRUE(o);
        if (c.N == 160) {
            // 80 bits of strength: below the crypto context's minimum for signing, still verified
            R_CR* weak = nullptr;
            // Created directly because signer expects init to succeed; the object is then added to
            // the fixture's list by hand.
            ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_SIGNATURE, c.alg, 0, &weak), R_ERROR_NONE);
            crs.push_back(weak);
            EXPECT_EQ(R_CR_sign_init(weak, from_ossl(o.get(), true)), R_ERROR_BAD_STRENGTH);
        } else {
            R_CR* s = signer(c.alg, from_ossl(o.get(), true), true);
            ASSERT_NE(s, nullptr);
            const Bytes ours = sign(s, msg);
            ASSERT_FALSE(ours.empty());
            EVP_MD_CTX* m = EVP_MD_CTX_new();
            ASSERT_EQ(EVP_DigestVerifyInit(m, nullptr, dsa_md_of(c.alg), nullptr, o.get()), 1);
            EXPECT_EQ(EVP_DigestVerify(m, ours.data(), ours.size(), msg.data(), msg.size()), 1);
            EVP_MD_CTX_free(m);
            // a second signature of the same message differs (a fresh nonce)
            EXPECT_NE(sign(s, msg), ours);
            R_CR* v = signer(c.alg, from_ossl(o.get(), false), false);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(verify(v, msg, ours), 0);
        }

        // This half runs for every size, including 1024/160, where signing here was refused.
        EVP_MD_CTX* m = EVP_MD_CTX_new();
        size_t n = 0;
        ASSERT_EQ(EVP_DigestSignInit(m, nullptr, dsa_md_of(c.alg), nullptr, o.get()), 1);
        ASSERT_EQ(EVP_DigestSign(m, nullptr, &n, msg.data(), msg.size()), 1);
        Bytes theirs(n);
        ASSERT_EQ(EVP_DigestSign(m, theirs.data(), &n, msg.data(), msg.size()), 1);
        // The first call gave a maximum length; bytes left beyond the real one would become part
        // of the signature.
        theirs.resize(n);
        EVP_MD_CTX_free(m);
        R_CR* v = signer(c.alg, from_ossl(o.get(), false), false);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(verify(v, msg, theirs), 0);
        Bytes other = msg;
        other.back() ^= 1;
        // Exactly 1 is wanted: the signature is well formed, so the check must run and fail rather
        // than return an error.
        EXPECT_EQ(verify(v, other, theirs), 1);
    }
}

// The raw signature object: r || s without DER, r and s outside [1, q - 1]
// refused, odd lengths not verified.
TEST_F(Dsa, RawSignatureAndRanges) {
    EvpPtr o = ossl_dsa_key(2048, 256);
    ASSERT_TRUE(o);
    const Bytes q = evp_bytes(o.get(), OSSL_PKEY_PARAM_FFC_Q);
    const Bytes digest(32, 0x5a);
    R_CR* s = signer(kRawDsa, from_ossl(o.get(), true), true);
    ASSERT_NE(s, nullptr);
    int off = 0;
    ASSERT_EQ(R_CR_set_info(s, kInfoDer, &off), R_ERROR_NONE);
    const Bytes raw = sign(s, digest);
    // Both numbers are padded to the 32 bytes of q, which is what allows the split at byte 32
    // below.
    ASSERT_EQ(raw.size(), 64u);
    // digests of value 0 and 1 are refused
    for (unsigned char last : {0, 1}) {
        Bytes d(32, 0);
        d.back() = last;
        Bytes out(64);
        unsigned int n = 64;
        // Called directly because the sign helper expects success.
        EXPECT_EQ(R_CR_sign(s, d.data(), 32, out.data(), &n), R_ERROR_BAD_VALUE) << int(last);
    }
    R_CR* v = signer(kRawDsa, from_ossl(o.get(), false), false);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(R_CR_set_info(v, kInfoDer, &off), R_ERROR_NONE);
    EXPECT_EQ(verify(v, digest, raw), 0);
    const Bytes r(raw.begin(), raw.begin() + 32), sv(raw.begin() + 32, raw.end());
    const Bytes zero(32, 0);
    Bytes s_flipped = sv;
    // Flipping the low bit leaves [1, q - 1] only if s is 1 or q - 1, so in practice this tests a
    // wrong value, not a range error.
    s_flipped.back() ^= 1;
    auto cat = [](const Bytes& a, const Bytes& b) {
        Bytes out = a;
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    struct Case {
        const char* what;
        Bytes sig;
        int want;
    } cases[] = {
        {"r = 0", cat(zero, sv), R_ERROR_BAD_VALUE},
        {"s = 0", cat(r, zero), R_ERROR_BAD_VALUE},
        {"r = q", cat(q, sv), R_ERROR_BAD_VALUE},
        {"s = q", cat(r, q), R_ERROR_BAD_VALUE},
        {"odd length", Bytes(raw.begin(), raw.end() - 1), 1},
        {"s changed", cat(r, s_flipped), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify(v, digest, c.sig), c.want);
    }
    // with DER on, a DER signature of r = q is refused the same way
    R_CR* vd = signer(kRawDsa, from_ossl(o.get(), false), false);
    ASSERT_NE(vd, nullptr);
    // The second byte is a placeholder for the length. The first integer takes 33 bytes because a
    // 256-bit q has its top bit set and needs a leading zero to stay positive.
    Bytes der = {0x30, 0x00, 0x02, 0x21, 0x00};
    std::copy(q.begin(), q.end(), std::back_inserter(der));
    der.push_back(0x02);
    // s follows the same rule: 33 bytes with a leading zero if its top bit is set, otherwise 32.
    der.push_back(static_cast<unsigned char>(sv[0] & 0x80 ? 33 : 32));
    if (sv[0] & 0x80) der.push_back(0);
    der.insert(der.end(), sv.begin(), sv.end());
    // With a 32-byte s the total is 2 + 35 + 34 = 71, giving 69 here; with 33 it is 70. Both are
    // below 128, so one length byte is enough.
    der[1] = static_cast<unsigned char>(der.size() - 2);
    EXPECT_NE(verify(vd, digest, der), 0);
    // the size query of the DER form bounds the signature
    R_CR* sd = signer(kRawDsa, from_ossl(o.get(), true), true);
    ASSERT_NE(sd, nullptr);
    unsigned int room = 0;
    ASSERT_EQ(R_CR_sign(sd, digest.data(), 32, nullptr, &room), R_ERROR_NONE);
    const Bytes d = sign(sd, digest);
    EXPECT_LE(d.size(), room);
    EXPECT_EQ(d[0], 0x30);
    // The object that has just refused a signature must still accept a good one.
    EXPECT_EQ(verify(vd, digest, d), 0);
}

}  // namespace
