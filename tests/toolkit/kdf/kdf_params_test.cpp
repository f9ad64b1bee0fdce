// The PBKDF2 and scrypt parameter handlers through the public headers:
// algorithm identifiers made by OpenSSL decode and encode back to the same
// bytes, the limits on decoded values hold, refused values are not kept, and
// storing into an operation object makes or keeps the salt as asked.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "r_alg_params.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_oid.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/crypto/r_alg_params_int.h"
#include "source/common/oid/r_oid_int.h"
#include "support/der_build.h"
#include "toolkit/public_api/public_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kSalt = R_CR_INFO_ID_KDF_SALT, kIter = R_CR_INFO_ID_KDF_ITERATIONS, kKeyLen = R_CR_INFO_ID_KDF_OUT_LEN;
// Info ids under which the scrypt tests read and set N, r and p. They are written as plain numbers
// here, so they must stay equal to the ids the parameter handler answers to.
constexpr int kN = 45006, kR = 45009, kP = 45010;

// With a null output pointer i2d allocates the buffer itself, so it is released here after the
// copy. A failed encoding gives zero or a negative length and ends as an empty vector, which the
// callers treat as failure. The identifier stays with the caller.
Bytes der_of(X509_ALGOR* a) {
    unsigned char* p = nullptr;
    const int n = i2d_X509_ALGOR(a, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

// OpenSSL's PBKDF2 AlgorithmIdentifier.
Bytes ossl_pbkdf2(int iter, const Bytes& salt, int prf_nid, int key_len) {
    // A key_len of 0 leaves the optional key length out of the encoding, and HMAC-SHA1, being the
    // default PRF, is left out as well. The cast only satisfies the signature, since OpenSSL
    // copies the salt.
    X509_ALGOR* a = PKCS5_pbkdf2_set(iter, const_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                     prf_nid, key_len);
    // If OpenSSL refuses the values, the result is empty and the test stops at its check for that.
    Bytes d = a ? der_of(a) : Bytes{};
    X509_ALGOR_free(a);
    return d;
}

// The scrypt AlgorithmIdentifier inside OpenSSL's PBES2 identifier.
Bytes ossl_scrypt(const Bytes& salt, uint64_t N, uint64_t r, uint64_t p) {
    // OpenSSL offers the scrypt identifier only as part of a PBES2 one, so a whole PBES2
    // identifier is made first. The cipher and its IV do not matter, because only the key
    // derivation part is taken out.
    X509_ALGOR* a =
        PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), salt.data(), static_cast<int>(salt.size()), nullptr, N, r, p);
    Bytes out;
    if (a) {
        const ASN1_OBJECT* obj = nullptr;
        int ptype = 0;
        const void* pval = nullptr;
        // The pointers handed back here still belong to the identifier, so it may be freed only
        // after the sequence has been parsed.
        X509_ALGOR_get0(&obj, &ptype, &pval, a);
        const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
        const unsigned char* q = ASN1_STRING_get0_data(seq);
        // This parse makes a separate object with its own memory, so it needs its own free, and
        // its keyfunc has to be encoded before that.
        PBE2PARAM* pbe2 = d2i_PBE2PARAM(nullptr, &q, ASN1_STRING_length(seq));
        if (pbe2) out = der_of(pbe2->keyfunc);
        PBE2PARAM_free(pbe2);
    }
    X509_ALGOR_free(a);
    return out;
}

using halvtest::cat;
using halvtest::tlv;
using halvtest::uint_content;
// scrypt OID 1.3.6.1.4.1.11591.4.11 and PBKDF2 OID 1.2.840.113549.1.5.12.
const Bytes kScryptOid = {0x06, 0x09, 0x2b, 0x06, 0x01, 0x04, 0x01, 0xda, 0x47, 0x04, 0x0b};
const Bytes kPbkdf2Oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0c};

// Builds the DER by hand, without range checks, so that DecodedLimits can feed in values OpenSSL
// would refuse to encode. The optional key length is left out.
Bytes scrypt_algid(const Bytes& salt, uint64_t N, uint64_t r, uint64_t p) {
    return tlv(0x30, cat({kScryptOid, tlv(0x30, cat({tlv(0x04, salt), tlv(0x02, uint_content(N)),
                                                     tlv(0x02, uint_content(r)), tlv(0x02, uint_content(p))}))}));
}
// Holds only the salt and the count. With no PRF given, the standard's default of HMAC-SHA1
// applies.
Bytes pbkdf2_algid(const Bytes& salt, uint64_t iter) {
    return tlv(0x30, cat({kPbkdf2Oid, tlv(0x30, cat({tlv(0x04, salt), tlv(0x02, uint_content(iter))}))}));
}

// Helpers for a round trip: decode makes a parameter object from DER, num reads an integer from it
// and encode turns it back into bytes. An object handed out by decode belongs to the test, which
// frees it.
class KdfParams : public PublicContext {
protected:
    // The flags go straight to the decoder. DecodedLimits uses them to compare the normal limits
    // with those under R_ALG_PARAMS_FLAG_FRESH_SALT.
    int decode(const Bytes& der, int flags, R_ALG_PARAMS** out) {
        unsigned int used = 0;
        return r_cr_from_algid(cctx, nullptr, R_CR_CLASS_KDF, r_oid_table_kdfs(), nullptr, flags, der.data(),
                               static_cast<unsigned int>(der.size()), &used, out);
    }
    // The first call has no buffer and only asks for the length; the second fills the buffer,
    // which is then cut to the length reported. A failure gives an empty result, which cannot
    // equal the identifier it is compared with.
    Bytes encode(R_ALG_PARAMS* ap) {
        unsigned int len = 0;
        if (R_ALG_PARAMS_encode(ap, 0, 0, nullptr, &len) != 0) return {};
        Bytes out(len);
        if (R_ALG_PARAMS_encode(ap, 0, len, out.data(), &len) != 0) return {};
        out.resize(len);
        return out;
    }
    // Starts from -1, a value no test here expects, so a failed read also shows up in the caller's
    // comparison. The id is printed to tell which read failed.
    int num(R_ALG_PARAMS* ap, int id) {
        int v = -1;
        EXPECT_EQ(R_ALG_PARAMS_get_info(ap, id, &v), 0) << id;
        return v;
    }
};

TEST_F(KdfParams, Pbkdf2IdentifiersOfOpenSsl) {
    const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // A key_len of 0 stands for an absent field, which must read back as 0 and stay absent when
    // encoded again. The SHA-1 case does the same for an absent PRF.
    const struct {
        int prf_nid;
        int key_len;
        int alg;
    } cases[] = {{NID_hmacWithSHA1, 0, R_CR_ID_PBKDF2_HMAC_SHA1},
                 {NID_hmacWithSHA256, 32, R_CR_ID_PBKDF2_HMAC_SHA256},
                 {NID_hmacWithSHA384, 0, R_CR_ID_PBKDF2_HMAC_SHA384},
                 {NID_hmacWithSHA512, 64, R_CR_ID_PBKDF2_HMAC_SHA512},
                 {NID_hmacWithSHA224, 0, R_CR_ID_PBKDF2_HMAC_SHA224}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prf_nid);
        const Bytes der = ossl_pbkdf2(2048, salt, c.prf_nid, c.key_len);
        ASSERT_FALSE(der.empty());
        R_ALG_PARAMS* ap = nullptr;
        ASSERT_EQ(decode(der, 0, &ap), 0);
        int alg = 0;
        ASSERT_EQ(R_ALG_PARAMS_get_info(ap, R_ALG_PARAMS_INFO_ALG_ID, &alg), 0);
        EXPECT_EQ(alg, c.alg) << "the PRF settles the algorithm";
        EXPECT_EQ(num(ap, kIter), 2048);
        EXPECT_EQ(num(ap, kKeyLen), c.key_len);
        R_ITEM s = {0, nullptr};
        ASSERT_EQ(R_ALG_PARAMS_get_info(ap, kSalt, &s), 0);
        EXPECT_EQ(Bytes(s.data, s.data + s.len), salt);
        EXPECT_EQ(pubtest::hex(encode(ap)), pubtest::hex(der));
        R_ALG_PARAMS_free(ap);
    }
}

TEST_F(KdfParams, ScryptIdentifiersOfOpenSsl) {
    const Bytes salt = {9, 8, 7, 6, 5, 4, 3, 2};
    // N of 2 is the smallest valid cost. scrypt needs N below 2^(16r), so with r of 1 it must stay
    // under 65536; that is why the 2^16 case has r of 2.
    const struct { uint64_t N, r, p; } cases[] = {{1024, 8, 1}, {16384, 8, 1}, {2, 1, 1}, {1 << 16, 2, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.N);
        const Bytes der = ossl_scrypt(salt, c.N, c.r, c.p);
        ASSERT_FALSE(der.empty());
        // Agreement with OpenSSL's bytes shows that scrypt_algid builds the right structure, which
        // DecodedLimits depends on for its refused values.
        EXPECT_EQ(pubtest::hex(der), pubtest::hex(scrypt_algid(salt, c.N, c.r, c.p)))
            << "the identifier as this test builds it";
        R_ALG_PARAMS* ap = nullptr;
        ASSERT_EQ(decode(der, 0, &ap), 0);
        EXPECT_EQ(num(ap, kN), static_cast<int>(c.N));
        EXPECT_EQ(num(ap, kR), static_cast<int>(c.r));
        EXPECT_EQ(num(ap, kP), static_cast<int>(c.p));
        EXPECT_EQ(pubtest::hex(encode(ap)), pubtest::hex(der));
        R_ALG_PARAMS_free(ap);
    }
}

TEST_F(KdfParams, DecodedLimits) {
    const Bytes salt8(8, 0x55), salt65(65, 0x55);
    // The two flags hold the result without and with R_ALG_PARAMS_FLAG_FRESH_SALT; they differ
    // only for the 65-byte salts. The sizes follow from 128 * r * N: N 2 with r 2^24 gives 2^32,
    // one more than 32 bits can hold, and N 2^22 with r 4 gives 2 GiB. In the last case 128 * r *
    // p is 2^32 - 128, just below that edge.
    const struct {
        const char* what;
        Bytes der;
        bool ok;
        bool ok_unbounded;
    } cases[] = {
        {"pbkdf2 plain", pbkdf2_algid(salt8, 1000), true, true},
        {"pbkdf2 65-byte salt", pbkdf2_algid(salt65, 1000), false, true},
        {"pbkdf2 16777215 iterations", pbkdf2_algid(salt8, 16777215), true, true},
        // The iteration limit holds even when the other limits are lifted.
        {"pbkdf2 16777216 iterations", pbkdf2_algid(salt8, 16777216), false, false},
        {"pbkdf2 no iterations", pbkdf2_algid(salt8, 0), false, false},
        {"scrypt N 1024 r 8", scrypt_algid(salt8, 1024, 8, 1), true, true},
        {"scrypt N not a power of two", scrypt_algid(salt8, 1000, 8, 1), false, false},
        {"scrypt N 1", scrypt_algid(salt8, 1, 8, 1), false, false},
        {"scrypt N 2 r 16777216", scrypt_algid(salt8, 2, 16777216, 1), false, false},
        {"scrypt r 0", scrypt_algid(salt8, 1024, 0, 1), false, false},
        {"scrypt p 0", scrypt_algid(salt8, 1024, 8, 0), false, false},
        {"scrypt 65-byte salt", scrypt_algid(salt65, 1024, 8, 1), false, true},
        // N r = 2^23 passes the RFC bound but asks for 1 GiB of V and more.
        {"scrypt N 2^20 r 8", scrypt_algid(salt8, 1 << 20, 8, 1), false, false},
        {"scrypt N 2^22 r 4", scrypt_algid(salt8, 1 << 22, 4, 1), false, false},
        {"scrypt r p at the bound", scrypt_algid(salt8, 2, 1, 33554431), false, false},
    };
    for (const auto& c : cases) {
        for (int flags : {0, R_ALG_PARAMS_FLAG_FRESH_SALT}) {
            SCOPED_TRACE(std::string(c.what) + (flags ? " unbounded" : ""));
            // Reset for each run, so the free below never sees a pointer from the run before.
            R_ALG_PARAMS* ap = nullptr;
            const int st = decode(c.der, flags, &ap);
            EXPECT_EQ(st, (flags ? c.ok_unbounded : c.ok) ? 0 : R_ERROR_BAD_DATA);
            R_ALG_PARAMS_free(ap);
        }
    }
}

TEST_F(KdfParams, RefusedValuesAreNotKept) {
    R_ALG_PARAMS* ap = nullptr;
    ASSERT_EQ(R_CR_new_from_impl(cctx, nullptr, R_CR_ID_PBKDF2_HMAC_SHA256, R_CR_CLASS_KDF, &ap), 0);
    EXPECT_EQ(num(ap, kIter), 100000);
    // Zero and a negative count are refused and the default must still be readable afterwards. The
    // accepted 5 then shows that the setter does store valid values.
    int zero = 0, neg = -5, five = 5;
    EXPECT_EQ(R_ALG_PARAMS_set_info(ap, kIter, 0, &zero), R_ERROR_BAD_DATA);
    EXPECT_EQ(R_ALG_PARAMS_set_info(ap, kIter, 0, &neg), R_ERROR_BAD_DATA);
    EXPECT_EQ(num(ap, kIter), 100000);
    EXPECT_EQ(R_ALG_PARAMS_set_info(ap, kIter, 0, &five), 0);
    EXPECT_EQ(num(ap, kIter), 5);
    // Neither bytes nor a length, so it is refused. An item with a length but no bytes is
    // accepted, as StoringMakesOrKeepsTheSalt shows.
    R_ITEM empty = {0, nullptr};
    EXPECT_EQ(R_ALG_PARAMS_set_info(ap, kSalt, 0, &empty), R_ERROR_BAD_DATA);
    R_ALG_PARAMS_free(ap);

    // 307 is the scrypt algorithm, so this object answers to N, r and p instead of an iteration
    // count.
    ASSERT_EQ(R_CR_new_from_impl(cctx, nullptr, 307, R_CR_CLASS_KDF, &ap), 0);
    EXPECT_EQ(num(ap, kN), 16384);
    // 0 and 1 are below the smallest cost of 2, 3 and 1000 are not powers of two, and -2 is
    // negative.
    for (int bad : {0, 1, 3, 1000, -2}) EXPECT_EQ(R_ALG_PARAMS_set_info(ap, kN, 0, &bad), R_ERROR_BAD_DATA) << bad;
    EXPECT_EQ(num(ap, kN), 16384);
    EXPECT_EQ(R_ALG_PARAMS_set_info(ap, kR, 0, &zero), R_ERROR_BAD_DATA);
    EXPECT_EQ(R_ALG_PARAMS_set_info(ap, kP, 0, &zero), R_ERROR_BAD_DATA);
    EXPECT_EQ(num(ap, kR), 32);
    EXPECT_EQ(num(ap, kP), 1);
    R_ALG_PARAMS_free(ap);
}

TEST_F(KdfParams, StoringMakesOrKeepsTheSalt) {
    R_ALG_PARAMS* ap = nullptr;
    ASSERT_EQ(R_CR_new_from_impl(cctx, nullptr, R_CR_ID_PBKDF2_HMAC_SHA256, R_CR_CLASS_KDF, &ap), 0);
    R_CR* op = nullptr;
    // The parameter object and the operation object are separate: storing carries the salt and
    // count from ap into op, and the checks below read them from op.
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KDF, R_CR_ID_PBKDF2_HMAC_SHA256, 0, &op), 0);
    // Without a salt and without the flag: 10008.
    EXPECT_EQ(R_ALG_PARAMS_ctrl(ap, R_ALG_PARAMS_CTRL_STORE, 0, op), R_ERROR_NOT_FOUND);
    // Copies the salt out of op, so that the first one can still be compared after a later store
    // has replaced it. It uses EXPECT because an ASSERT cannot be used in a function that returns
    // a value.
    auto op_salt = [&]() {
        R_ITEM s = {0, nullptr};
        EXPECT_EQ(R_CR_get_info(op, kSalt, &s), 0);
        return Bytes(s.data, s.data + s.len);
    };
    ASSERT_EQ(R_ALG_PARAMS_ctrl(ap, R_ALG_PARAMS_CTRL_STORE, R_ALG_PARAMS_FLAG_FRESH_SALT, op), 0);
    const Bytes first = op_salt();
    EXPECT_EQ(first.size(), 8u);
    // The salt made by the first store must not have been kept in ap as if the caller had set it,
    // or this store would repeat it.
    ASSERT_EQ(R_ALG_PARAMS_ctrl(ap, R_ALG_PARAMS_CTRL_STORE, R_ALG_PARAMS_FLAG_FRESH_SALT, op), 0);
    const Bytes second = op_salt();
    EXPECT_EQ(second.size(), 8u);
    EXPECT_NE(second, first) << "each store with the flag makes a new salt";
    const Bytes mine(12, 0x3c);
    R_ITEM m = {12, const_cast<unsigned char*>(mine.data())};
    // From here ap holds a salt with bytes, so the same flag no longer leads to a random one.
    ASSERT_EQ(R_ALG_PARAMS_set_info(ap, kSalt, 0, &m), 0);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(ap, R_ALG_PARAMS_CTRL_STORE, R_ALG_PARAMS_FLAG_FRESH_SALT, op), 0);
    EXPECT_EQ(op_salt(), mine) << "the caller's salt is used";
    uint32_t iter = 0;
    ASSERT_EQ(R_CR_get_info(op, kIter, &iter), 0);
    EXPECT_EQ(iter, 100000u);
    // A salt given by length becomes random bytes of that length.
    R_ITEM len_only = {20, nullptr};
    // Replaces the 12-byte salt set before. The null data pointer with a nonzero length is what
    // marks it as a length only.
    ASSERT_EQ(R_ALG_PARAMS_set_info(ap, kSalt, 0, &len_only), 0);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(ap, R_ALG_PARAMS_CTRL_STORE, R_ALG_PARAMS_FLAG_FRESH_SALT, op), 0);
    EXPECT_EQ(op_salt().size(), 20u);
    R_CR_free(op);
    R_ALG_PARAMS_free(ap);
}

}  // namespace
