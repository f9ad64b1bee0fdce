// The parameter handlers of RSA-PSS, RSAES-OAEP, PWRI-KEK and the X9.63 and
// single-step KDF digest: identifiers made by OpenSSL (RSA-PSS keys made by
// its library, OAEP and password recipients of messages made by its cms
// tool) decode to the parameters they carry and encode back to the same
// bytes; malformed and refused parameters give the status a caller can act on.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "r_alg_params.h"
#include "r_cr.h"
#include "r_error.h"
#include "source/common/crypto/r_alg_params_int.h"
#include "source/common/oid/r_oid_int.h"
#include "support/der_build.h"
#include "toolkit/pkey/pkey_test_util.h"
#include "toolkit/public_api/public_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using pubtest::hex;

using halvtest::cat;
using halvtest::tlv;

// The DER OBJECT IDENTIFIER element of a NID, from OpenSSL's table.
Bytes oid_of(int nid) {
    // OBJ_nid2obj returns an entry of OpenSSL's own table, so the object is not freed here; only
    // the buffer that i2d_ASN1_OBJECT allocates is.
    const ASN1_OBJECT* o = OBJ_nid2obj(nid);
    unsigned char* p = nullptr;
    const int n = i2d_ASN1_OBJECT(o, &p);
    // A failed encoding leaves p null and n at zero or below, so the clamp turns it into an empty
    // vector instead of a negative range.
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}
Bytes oid_text(const char* dotted) {
    // The flag 1 accepts dotted numbers only, never names. Unlike the table entry used in oid_of,
    // this object is newly allocated and has to be freed below.
    ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
    unsigned char* p = nullptr;
    const int n = i2d_ASN1_OBJECT(o, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    ASN1_OBJECT_free(o);
    return out;
}
// With params left empty the identifier holds the OID alone, which is not the same encoding as a
// NULL parameter: pass kNull to get the explicit 05 00. Several tables below rely on the two forms
// being distinct.
Bytes algid(const Bytes& oid, const Bytes& params = {}) { return tlv(0x30, cat({oid, params})); }
const Bytes kNull = {0x05, 0x00};

// The AlgorithmIdentifier around the first occurrence of an OID element in a
// DER message (its SEQUENCE header has a short length, as in all messages
// here).
Bytes algid_in(const Bytes& der, const Bytes& oid) {
    // The OID must be the first element of its SEQUENCE, so the two bytes before it are the tag
    // 0x30 and the length. The high bit of the length byte marks the long form, which is turned
    // down because the header would then be longer than two bytes.
    auto at = std::search(der.begin(), der.end(), oid.begin(), oid.end());
    if (at == der.end() || at - der.begin() < 2 || *(at - 2) != 0x30 || (*(at - 1) & 0x80)) return {};
    // The length counts from the OID itself, so the end is at plus that length while the start
    // steps back over the header. A length byte of 0x0b gives 2 + 11 = 13 bytes.
    return Bytes(at - 2, at + *(at - 1));
}

class SchemeParams : public PublicContext {
protected:
    // The class and the OID table have to belong together: the same bytes can settle on different
    // ids under another pair, as OaepIdentifiers shows. The count of bytes read is dropped here;
    // PssSettlesFromTheGenericId is the test that checks it.
    int decode(int cr_class, const R_OID_TABLE* table, const Bytes& der, int flags, R_ALG_PARAMS** out) {
        unsigned int used = 0;
        return r_cr_from_algid(cctx, nullptr, cr_class, table, nullptr, flags, der.data(),
                               static_cast<unsigned int>(der.size()), &used, out);
    }
    // Works in two calls: a null buffer asks for the length, then the second call writes and the
    // vector is trimmed to what was written. A failure gives an empty vector, which then shows up
    // as a mismatch in the caller's byte comparison.
    Bytes encode(R_ALG_PARAMS* ap) {
        unsigned int len = 0;
        if (R_ALG_PARAMS_encode(ap, 0, 0, nullptr, &len) != 0) return {};
        Bytes out(len);
        if (R_ALG_PARAMS_encode(ap, 0, len, out.data(), &len) != 0) return {};
        out.resize(len);
        return out;
    }
    // EXPECT is used because the ASSERT macros need a function that returns void. Starting from -1
    // keeps a failed query from passing on an uninitialised value.
    int info(R_ALG_PARAMS* ap, int id) {
        int v = -1;
        EXPECT_EQ(R_ALG_PARAMS_get_info(ap, id, &v), 0) << id;
        return v;
    }
    // Decodes, checks the settled id, re-encodes byte for byte; the object
    // is returned for more checks (the caller frees it).
    R_ALG_PARAMS* round_trip(int cr_class, const R_OID_TABLE* table, const Bytes& der, int alg) {
        // A failed decode is recorded and null is returned, so each caller must check the pointer
        // with ASSERT_NE before asking the object for more.
        R_ALG_PARAMS* ap = nullptr;
        EXPECT_EQ(decode(cr_class, table, der, 0, &ap), 0) << hex(der);
        if (!ap) return nullptr;
        EXPECT_EQ(info(ap, R_ALG_PARAMS_INFO_ALG_ID), alg);
        EXPECT_EQ(hex(encode(ap)), hex(der));
        return ap;
    }
    // Returns only the status and frees whatever was made, so the rows that expect success can run
    // through it as well. It does not re-encode, which lets a table accept input that would not
    // come back byte for byte.
    int refused(int cr_class, const R_OID_TABLE* table, const Bytes& der, int flags = 0) {
        R_ALG_PARAMS* ap = nullptr;
        const int st = decode(cr_class, table, der, flags, &ap);
        R_ALG_PARAMS_free(ap);
        return st;
    }
};

// ---------------------------------------------------------------- RSA-PSS

// The AlgorithmIdentifier of an RSA-PSS key OpenSSL makes with these
// restrictions (md null: an unrestricted key, without parameters).
Bytes ossl_pss_key_algid(const EVP_MD* md, int salt_len) {
    // Stays empty when any step fails; the callers test the size before they decode, so trouble in
    // key generation is not mistaken for a decoding error. The key never signs anything: it exists
    // only for the identifier in its public key.
    Bytes out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    EVP_PKEY* key = nullptr;
    // The order is fixed by OpenSSL: the restrictions can be set only after keygen_init and must
    // be in place before the key is generated. The digest and the MGF1 digest are set to the same
    // md, the only combination the PSS handler takes (see PssRefusals).
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) == 1 &&
        (!md ||
         (EVP_PKEY_CTX_set_rsa_pss_keygen_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md(ctx, md) == 1 &&
          EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(ctx, salt_len) == 1)) &&
        EVP_PKEY_keygen(ctx, &key) == 1) {
        X509_PUBKEY* pub = nullptr;
        if (X509_PUBKEY_set(&pub, key) == 1) {
            X509_ALGOR* a = nullptr;
            // The get0 call lends a pointer into pub, so the identifier has to be encoded before
            // pub is freed.
            X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &a, pub);
            unsigned char* p = nullptr;
            const int n = a ? i2d_X509_ALGOR(a, &p) : 0;
            out.assign(p, p + (n > 0 ? n : 0));
            OPENSSL_free(p);
        }
        X509_PUBKEY_free(pub);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// The salts are picked around what DER leaves out. Only the default of 20 is omitted, so salt 0
// must be written and read as a real value and not as "absent". For SHA-1 the hash and mask fields
// are defaults too, which leaves the salt of 16 as the only field. The last row has a salt longer
// than its 32-byte digest.
TEST_F(SchemeParams, PssIdentifiersOfOpenSsl) {
    const struct {
        const EVP_MD* md;
        int salt;
        int alg;
    } cases[] = {
        {EVP_sha256(), 32, R_CR_ID_SHA256_RSA_PSS},         {EVP_sha384(), 48, R_CR_ID_SHA384_RSA_PSS},
        {EVP_sha512(), 20, R_CR_ID_SHA512_RSA_PSS},  // salt 20: the default, left out
        {EVP_sha224(), 0, R_CR_ID_SHA224_RSA_PSS},          {EVP_sha1(), 16, R_CR_ID_SHA1_RSA_PSS},
        {EVP_sha512_256(), 64, R_CR_ID_SHA512_256_RSA_PSS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(EVP_MD_get0_name(c.md));
        const Bytes der = ossl_pss_key_algid(c.md, c.salt);
        ASSERT_FALSE(der.empty());
        R_ALG_PARAMS* ap = round_trip(R_CR_CLASS_SIGNATURE, r_oid_table_signatures(), der, c.alg);
        ASSERT_NE(ap, nullptr);
        EXPECT_EQ(info(ap, R_CR_INFO_ID_RSA_SALT_LEN), c.salt);
        R_ALG_PARAMS_free(ap);
    }
    // An unrestricted key: no parameters, SHA-1 and salt 20, written back without any.
    const Bytes bare = ossl_pss_key_algid(nullptr, 0);
    // Thirteen bytes are the outer header (2), the OID header (2) and the nine content bytes of
    // the OID, so this size proves that no parameters follow.
    ASSERT_EQ(bare.size(), 13u);
    R_ALG_PARAMS* ap = round_trip(R_CR_CLASS_SIGNATURE, r_oid_table_signatures(), bare, R_CR_ID_SHA1_RSA_PSS);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(info(ap, R_CR_INFO_ID_RSA_SALT_LEN), 20);
    R_ALG_PARAMS_free(ap);
}

// Through the generic id: SHA-256 parameters settle 10107; the object made
// for the id alone writes the empty SEQUENCE a signature identifier needs.
TEST_F(SchemeParams, PssSettlesFromTheGenericId) {
    R_ALG_PARAMS* ap = nullptr;
    // The object is encoded before anything is decoded into it, because decoding changes its id.
    // Its empty SEQUENCE differs from the bare identifier of the previous test, which was read
    // without parameters and is written back without them.
    ASSERT_EQ(R_CR_new_from_impl(cctx, nullptr, R_CR_ID_RSA_PSS_BASE, R_CR_CLASS_SIGNATURE, &ap), 0);
    const Bytes pss_oid = oid_text("1.2.840.113549.1.1.10");
    EXPECT_EQ(hex(encode(ap)), hex(algid(pss_oid, {0x30, 0x00})));
    const Bytes der = ossl_pss_key_algid(EVP_sha256(), 32);
    unsigned int used = 0;
    // Decodes into the existing object, without a table or a class to pick from, so the id has to
    // settle from the parameters alone. The later encoding must show the decoded values and
    // nothing left over from the first state.
    ASSERT_EQ(R_ALG_PARAMS_decode(ap, 0, static_cast<unsigned int>(der.size()), der.data(), &used), 0);
    EXPECT_EQ(used, der.size());
    EXPECT_EQ(info(ap, R_ALG_PARAMS_INFO_ALG_ID), R_CR_ID_SHA256_RSA_PSS);
    EXPECT_EQ(info(ap, R_CR_INFO_ID_RSA_SALT_LEN), 32);
    EXPECT_EQ(hex(encode(ap)), hex(der));
    R_ALG_PARAMS_free(ap);
}

// The statuses separate two kinds of refusal: BAD_DATA for malformed or contradictory parameters,
// NOT_SUPPORTED for well-formed ones that name an unknown hash or another mask function.
TEST_F(SchemeParams, PssRefusals) {
    const Bytes pss = oid_text("1.2.840.113549.1.1.10");
    const Bytes mgf1 = oid_of(NID_mgf1);
    const Bytes sha256 = algid(oid_of(NID_sha256)), sha1 = algid(oid_of(NID_sha1));
    // Builds an identifier from context-tagged fields: 0xa0 hash, 0xa1 mask function, 0xa2 salt
    // length, 0xa3 trailer. A field left out takes its default, so a list with only a SHA-256 hash
    // means MGF1 with SHA-1 and is refused as a mismatch.
    auto params = [&](std::initializer_list<Bytes> fields) { return algid(pss, tlv(0x30, cat(fields))); };
    const Bytes hash = tlv(0xa0, sha256), mgf = tlv(0xa1, algid(mgf1, sha256));
    const Bytes unknown_oid = algid(oid_text("1.2.3.4"));
    // The salt rows walk the INTEGER encoding. 02 01 41 is 65; 02 05 00 80 00 00 00 is 2147483648,
    // one more than a signed 32-bit value holds, its leading zero keeping it positive; 02 01 ff is
    // -1; and 02 02 20 announces two bytes but brings one. The explicit trailer 1 is accepted
    // although DER would omit that default.
    const struct {
        const char* name;
        Bytes der;
        // Flags for the decode. With R_ALG_PARAMS_FLAG_FRESH_IV the salt length is bounded and 65
        // is refused; with 0 the same bytes are accepted, so the pair of rows pins the flag and
        // not the encoding.
        int flags;
        int status;
    } cases[] = {
        {"valid", params({hash, mgf, tlv(0xa2, {0x02, 0x01, 0x20})}), 0, 0},
        {"mgf1 digest differs", params({hash, tlv(0xa1, algid(mgf1, sha1))}), 0, R_ERROR_BAD_DATA},
        {"mgf1 default SHA-1 under SHA-256", params({hash}), 0, R_ERROR_BAD_DATA},
        {"trailer 2", params({hash, mgf, tlv(0xa3, {0x02, 0x01, 0x02})}), 0, R_ERROR_BAD_DATA},
        {"trailer 1 given", params({hash, mgf, tlv(0xa3, {0x02, 0x01, 0x01})}), 0, 0},
        {"unknown hash", params({tlv(0xa0, unknown_oid)}), 0, R_ERROR_NOT_SUPPORTED},
        {"mask function not MGF1", params({hash, tlv(0xa1, algid(oid_of(NID_pSpecified), sha256))}), 0,
         R_ERROR_NOT_SUPPORTED},
        {"salt 65 bounded", params({hash, mgf, tlv(0xa2, {0x02, 0x01, 0x41})}), R_ALG_PARAMS_FLAG_FRESH_IV,
         R_ERROR_BAD_DATA},
        {"salt 65 unbounded", params({hash, mgf, tlv(0xa2, {0x02, 0x01, 0x41})}), 0, 0},
        {"salt 2^31", params({hash, mgf, tlv(0xa2, {0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00})}), 0, R_ERROR_BAD_DATA},
        {"negative salt", params({hash, mgf, tlv(0xa2, {0x02, 0x01, 0xff})}), 0, R_ERROR_BAD_DATA},
        {"fields out of order", params({mgf, hash}), 0, R_ERROR_BAD_DATA},
        {"unknown field [4]", params({hash, mgf, tlv(0xa4, {0x05, 0x00})}), 0, R_ERROR_BAD_DATA},
        {"hash not an AlgorithmIdentifier", params({tlv(0xa0, oid_of(NID_sha256))}), 0, R_ERROR_BAD_DATA},
        {"parameters not a SEQUENCE", algid(pss, tlv(0x31, {})), 0, R_ERROR_BAD_DATA},
        {"salt element cut", params({hash, mgf, tlv(0xa2, {0x02, 0x02, 0x20})}), 0, R_ERROR_BAD_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused(R_CR_CLASS_SIGNATURE, r_oid_table_signatures(), c.der, c.flags), c.status);
    }
    // A length that runs past the end of the input.
    Bytes cut = params({hash, mgf});
    // Only the tail is dropped: the outer header still announces the full length, three bytes more
    // than the decoder is given.
    cut.resize(cut.size() - 3);
    EXPECT_EQ(refused(R_CR_CLASS_SIGNATURE, r_oid_table_signatures(), cut), R_ERROR_BAD_DATA);
}

// -------------------------------------------------------------- RSAES-OAEP

class OpenSslMessages : public SchemeParams {
protected:
    // Runs once for the whole suite, so the tests share one RSA key, one certificate and one data
    // file. The tool's result is kept in made_ for the tests to assert, since only those that need
    // the certificate depend on it.
    static void SetUpTestSuite() {
        dir_ = new pkeytest::TempDir();
        pkeytest::write_file(dir_->file("data"), "content encryption key travels here\n");
        made_ = pkeytest::openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + dir_->file("k.pem") + " -out " +
                                  dir_->file("c.pem") + " -subj /CN=oaep -days 2");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A CMS EnvelopedData made by the cms tool with these options, in DER.
    static Bytes cms(const std::string& opts) {
        // Each call writes to the same file name, and the old file is removed first so that a
        // stale message cannot be read as the new one. The bytes are returned as a copy, so an
        // earlier result stays valid after the next call.
        const std::string out = dir_->file("m.der");
        ::unlink(out.c_str());
        if (!pkeytest::openssl("cms -encrypt -binary -in " + dir_->file("data") + " -outform DER -out " + out + " " +
                               opts))
            return {};
        const std::string s = pkeytest::read_file(out);
        return Bytes(s.begin(), s.end());
    }
    static std::string cert() { return dir_->file("c.pem"); }
    // Owned by the suite and valid only between SetUpTestSuite and TearDownTestSuite. It is static
    // because cms() and cert() are static and the directory outlives each single test object.
    static pkeytest::TempDir* dir_;
    static bool made_;
};
pkeytest::TempDir* OpenSslMessages::dir_ = nullptr;
bool OpenSslMessages::made_ = false;

// The two classes name different sets of digest pairs. SHA-384 and SHA-512 have ids of their own
// as asymmetric ciphers but fall back to the generic id as key wraps, and mixed pairs are generic
// in both. Because a generic id does not tell the digests, they are queried separately below.
TEST_F(OpenSslMessages, OaepIdentifiers) {
    ASSERT_TRUE(made_);
    const Bytes oaep_oid = oid_of(NID_rsaesOaep);
    const struct {
        const char* md;
        const char* mgf;
        int md_id, mgf_id;
        int asym_alg;  // class 1
        int wrap_alg;  // class 11
    } cases[] = {
        {"sha256", "sha256", R_CR_ID_SHA256, R_CR_ID_SHA256, R_CR_ID_RSA_PKCS1_OAEP_SHA256,
         R_CR_ID_RSA_PKCS1_OAEP_SHA256},
        {"sha384", "sha384", R_CR_ID_SHA384, R_CR_ID_SHA384, R_CR_ID_RSA_PKCS1_OAEP_SHA384, R_CR_ID_RSA_PKCS1_OAEP},
        {"sha512", "sha512", R_CR_ID_SHA512, R_CR_ID_SHA512, R_CR_ID_RSA_PKCS1_OAEP_SHA512, R_CR_ID_RSA_PKCS1_OAEP},
        {"sha256", "sha1", R_CR_ID_SHA256, R_CR_ID_SHA1, R_CR_ID_RSA_PKCS1_OAEP, R_CR_ID_RSA_PKCS1_OAEP},
        {"sha1", "sha256", R_CR_ID_SHA1, R_CR_ID_SHA256, R_CR_ID_RSA_PKCS1_OAEP, R_CR_ID_RSA_PKCS1_OAEP},
        {"sha1", "sha1", R_CR_ID_SHA1, R_CR_ID_SHA1, R_CR_ID_RSA_PKCS1_OAEP_SHA1, R_CR_ID_RSA_PKCS1_OAEP_SHA1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.md) + "/" + c.mgf);
        // The cms tool applies -keyopt to the recipient named before it, so -recip has to come
        // first in this string.
        const Bytes msg = cms("-recip " + cert() + " -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:" + c.md +
                              " -keyopt rsa_mgf1_md:" + c.mgf);
        const Bytes der = algid_in(msg, oaep_oid);
        ASSERT_FALSE(der.empty());
        // The same bytes are decoded once for each class, each time with that class's own table,
        // and must re-encode identically under both ids.
        for (const auto& k :
             {std::make_pair(R_CR_CLASS_ASYM_CIPHER, c.asym_alg), std::make_pair(R_CR_CLASS_KEY_WRAP, c.wrap_alg)}) {
            const R_OID_TABLE* table =
                k.first == R_CR_CLASS_KEY_WRAP ? r_oid_table_key_transport() : r_oid_table_asym_enc();
            R_ALG_PARAMS* ap = round_trip(k.first, table, der, k.second);
            ASSERT_NE(ap, nullptr);
            EXPECT_EQ(info(ap, R_CR_INFO_ID_RSA_OAEP_DIGEST), c.md_id);
            EXPECT_EQ(info(ap, R_CR_INFO_ID_RSA_MGF1_DIGEST), c.mgf_id);
            R_ALG_PARAMS_free(ap);
        }
    }
}

// Unlike PSS, OAEP lets the two digests differ, so no row here refuses a mismatch. MD5 for both
// gives BAD_VALUE: the digest is recognised, but the equal pair has no id. An unknown OID gives
// NOT_SUPPORTED instead.
TEST_F(SchemeParams, OaepRefusals) {
    const Bytes oaep = oid_of(NID_rsaesOaep), mgf1 = oid_of(NID_mgf1);
    const Bytes sha256 = algid(oid_of(NID_sha256));
    auto params = [&](std::initializer_list<Bytes> fields) { return algid(oaep, tlv(0x30, cat(fields))); };
    const Bytes hash = tlv(0xa0, sha256), mgf = tlv(0xa1, algid(mgf1, sha256));
    // A one-byte label, 04 01 6c inside pSpecified. The field is well formed, so its refusal is
    // about support and the status is NOT_SUPPORTED, not BAD_DATA.
    const Bytes label = tlv(0xa2, algid(oid_of(NID_pSpecified), tlv(0x04, {'l'})));
    const struct {
        const char* name;
        Bytes der;
        int status;
    } cases[] = {
        {"valid", params({hash, mgf}), 0},
        {"a label source", params({hash, mgf, label}), R_ERROR_NOT_SUPPORTED},
        {"unknown hash", params({tlv(0xa0, algid(oid_text("1.2.3.4")))}), R_ERROR_NOT_SUPPORTED},
        {"unknown MGF1 digest", params({tlv(0xa1, algid(mgf1, algid(oid_text("1.2.3.4"))))}), R_ERROR_NOT_SUPPORTED},
        {"mask function not MGF1", params({tlv(0xa1, algid(oid_text("1.2.3.4"), sha256))}), R_ERROR_NOT_SUPPORTED},
        {"equal digests outside the table",
         params({tlv(0xa0, algid(oid_of(NID_md5))), tlv(0xa1, algid(mgf1, algid(oid_of(NID_md5))))}),
         R_ERROR_BAD_VALUE},
        {"hash with parameters other than NULL", params({tlv(0xa0, algid(oid_of(NID_sha256), {0x02, 0x01, 0x00}))}),
         R_ERROR_BAD_DATA},
        {"extra element", params({hash, mgf, tlv(0x04, {})}), R_ERROR_BAD_DATA},
        {"parameters not a SEQUENCE", algid(oaep, {0x04, 0x00}), R_ERROR_BAD_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused(R_CR_CLASS_ASYM_CIPHER, r_oid_table_asym_enc(), c.der), c.status);
    }
}

// Setting a digest settles the id; a pair the class cannot name is not kept.
TEST_F(SchemeParams, OaepSetSettles) {
    R_ALG_PARAMS* ap = nullptr;
    ASSERT_EQ(R_CR_new_from_impl(cctx, nullptr, R_CR_ID_RSA_PKCS1_OAEP, R_CR_CLASS_ASYM_CIPHER, &ap), 0);
    // With only the OAEP digest changed the pair is SHA-384 with SHA-1, which has no id of its
    // own, so the object stays generic until the MGF1 digest follows.
    int32_t d = R_CR_ID_SHA384;
    ASSERT_EQ(R_ALG_PARAMS_set_info(ap, R_CR_INFO_ID_RSA_OAEP_DIGEST, 0, &d), 0);
    EXPECT_EQ(info(ap, R_ALG_PARAMS_INFO_ALG_ID), R_CR_ID_RSA_PKCS1_OAEP);  // MGF1 still SHA-1
    ASSERT_EQ(R_ALG_PARAMS_set_info(ap, R_CR_INFO_ID_RSA_MGF1_DIGEST, 0, &d), 0);
    EXPECT_EQ(info(ap, R_ALG_PARAMS_INFO_ALG_ID), R_CR_ID_RSA_PKCS1_OAEP_SHA384);
    // A valid id of the wrong kind, a cipher. The set must fail without touching the stored
    // digest, which the query after it confirms.
    int32_t not_digest = R_CR_ID_AES_128_CBC;
    EXPECT_EQ(R_ALG_PARAMS_set_info(ap, R_CR_INFO_ID_RSA_OAEP_DIGEST, 0, &not_digest), R_ERROR_BAD_VALUE);
    EXPECT_EQ(info(ap, R_CR_INFO_ID_RSA_OAEP_DIGEST), R_CR_ID_SHA384);
    R_ALG_PARAMS_free(ap);
}

// ------------------------------------------------------------- PWRI-KEK

TEST_F(OpenSslMessages, PwriIdentifiers) {
    // Password recipients need no certificate, so made_ is not asserted here. The tool protects
    // the content key with the cipher chosen for the content, which is why the option alone fixes
    // the expected id.
    const Bytes pwri = oid_text("1.2.840.113549.1.9.16.3.9");
    const struct {
        const char* opt;
        int cipher;
    } cases[] = {{"-aes128", R_CR_ID_AES_128_CBC}, {"-aes192", R_CR_ID_AES_192_CBC}, {"-aes256", R_CR_ID_AES_256_CBC}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opt);
        const Bytes msg = cms(std::string(c.opt) + " -pwri_password pass.word");
        const Bytes der = algid_in(msg, pwri);
        ASSERT_FALSE(der.empty());
        R_ALG_PARAMS* ap = round_trip(R_CR_CLASS_KEY_WRAP, r_oid_table_key_transport(), der, R_CR_ID_KW_PWRI_KEK);
        ASSERT_NE(ap, nullptr);
        EXPECT_EQ(info(ap, R_CR_INFO_ID_KW_CIPHER), c.cipher);
        // The item is filled with a pointer and a length; the test does not free the data and
        // reads it while ap still exists.
        R_ITEM iv = {0, nullptr};
        ASSERT_EQ(R_ALG_PARAMS_get_info(ap, R_CR_INFO_ID_KW_IV, &iv), 0);
        EXPECT_EQ(iv.len, 16u);
        // The IV is the last 16 bytes of the identifier.
        EXPECT_EQ(hex(Bytes(iv.data, iv.data + iv.len)), hex(Bytes(der.end() - 16, der.end())));
        R_ALG_PARAMS_free(ap);
    }
}

// The parameters are themselves an AlgorithmIdentifier, the cipher with its IV in an OCTET STRING,
// so most rows damage that inner level. The IV must be present, not empty, correctly tagged and
// the last element.
TEST_F(SchemeParams, PwriRefusals) {
    const Bytes pwri = oid_text("1.2.840.113549.1.9.16.3.9");
    const Bytes aes = oid_of(NID_aes_128_cbc);
    const Bytes iv(16, 0x5a);
    const struct {
        const char* name;
        Bytes der;
        int status;
    } cases[] = {
        {"valid", algid(pwri, algid(aes, tlv(0x04, iv))), 0},
        {"no IV", algid(pwri, algid(aes)), R_ERROR_BAD_DATA},
        {"IV not an OCTET STRING", algid(pwri, algid(aes, tlv(0x03, iv))), R_ERROR_BAD_DATA},
        {"empty IV", algid(pwri, algid(aes, tlv(0x04, {}))), R_ERROR_BAD_DATA},
        {"unknown cipher", algid(pwri, algid(oid_text("1.2.3.4"), tlv(0x04, iv))), R_ERROR_NOT_SUPPORTED},
        {"NULL parameters", algid(pwri, kNull), R_ERROR_BAD_DATA},
        {"no parameters", algid(pwri), R_ERROR_BAD_DATA},
        {"something after the IV", algid(pwri, algid(aes, cat({tlv(0x04, iv), kNull}))), R_ERROR_BAD_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused(R_CR_CLASS_KEY_WRAP, r_oid_table_key_transport(), c.der), c.status);
    }
    // Without an IV there is nothing to write: the status names it.
    R_ALG_PARAMS* ap = nullptr;
    ASSERT_EQ(R_CR_new_from_impl(cctx, nullptr, R_CR_ID_KW_PWRI_KEK, R_CR_CLASS_KEY_WRAP, &ap), 0);
    // Even the request for the length alone fails while the IV is not set, so a caller learns of
    // it before allocating a buffer.
    unsigned int len = 0;
    EXPECT_EQ(R_ALG_PARAMS_encode(ap, 0, 0, nullptr, &len), R_ERROR_NOT_FOUND);
    R_ALG_PARAMS_free(ap);
}

// ------------------------------------------------- X9.63 and single-step KDF

TEST_F(SchemeParams, KdfDigestIdentifiers) {
    const Bytes x963 = oid_text("1.3.132.1.17.0"), kdf3 = oid_text("1.3.132.1.17.1");
    const struct {
        const char* name;
        const Bytes& family;
        int nid;
        int alg;
    } cases[] = {
        {"X9.63 SHA-1", x963, NID_sha1, R_CR_ID_KDF_X963_SHA1},
        {"X9.63 SHA-256", x963, NID_sha256, R_CR_ID_KDF_X963_SHA256},
        {"X9.63 SHA-512", x963, NID_sha512, R_CR_ID_KDF_X963_SHA512},
        {"X9.63 SHA-512/256", x963, NID_sha512_256, R_CR_ID_KDF_X963_SHA512_256},
        {"single-step SHA-224", kdf3, NID_sha224, R_CR_ID_KDF_SS_SHA224},
        {"single-step SHA-384", kdf3, NID_sha384, R_CR_ID_KDF_SS_SHA384},
        {"single-step SHA-1 (no specific id)", kdf3, NID_sha1, R_CR_ID_KDF_SS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The explicit NULL is the form the encoder writes, so only this one can make the
        // byte-for-byte trip. The variant without it is decoded further down and compared by id
        // alone.
        const Bytes der = algid(c.family, algid(oid_of(c.nid), kNull));
        R_ALG_PARAMS* ap = round_trip(R_CR_CLASS_KDF, r_oid_table_kdfs(), der, c.alg);
        ASSERT_NE(ap, nullptr);
        R_ALG_PARAMS_free(ap);
        // The digest without parameters reads the same.
        ap = nullptr;
        ASSERT_EQ(decode(R_CR_CLASS_KDF, r_oid_table_kdfs(), algid(c.family, algid(oid_of(c.nid))), 0, &ap), 0);
        EXPECT_EQ(info(ap, R_ALG_PARAMS_INFO_ALG_ID), c.alg);
        R_ALG_PARAMS_free(ap);
    }
    // These statuses differ from those of the other schemes: absent parameters give FAILED and an
    // unknown digest NOT_FOUND, where PWRI-KEK gives BAD_DATA and NOT_SUPPORTED for the like. Code
    // shared between the handlers has to keep that difference.
    const struct {
        const char* name;
        Bytes der;
        int status;
    } refusals[] = {
        {"no parameters", algid(x963), R_ERROR_FAILED},
        {"unknown digest", algid(x963, algid(oid_text("1.2.3.4"))), R_ERROR_NOT_FOUND},
        {"digest not an AlgorithmIdentifier", algid(x963, oid_of(NID_sha256)), R_ERROR_BAD_DATA},
        {"digest with other parameters", algid(x963, algid(oid_of(NID_sha256), tlv(0x04, {}))), R_ERROR_BAD_DATA},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused(R_CR_CLASS_KDF, r_oid_table_kdfs(), c.der), c.status);
    }
}

// ------------------------------------------------------------ RSA-KEM-KWS

// GenericHybridParameters of RFC 5990: kem {id-kem-rsa, {kdf, keyLength}}, dem.
Bytes rsa_kem_algid(const Bytes& kdf, int key_len, const Bytes& dem) {
    const Bytes kem_rsa = oid_text("1.0.18033.2.2.4");
    // The length is written as a single content byte, so it has to stay below 128 to remain a
    // positive INTEGER; the callers pass 16, 24 and 32.
    const Bytes key_len_der = tlv(0x02, {static_cast<unsigned char>(key_len)});
    return algid(oid_text("1.2.840.113549.1.9.16.3.14"),
                 tlv(0x30, cat({algid(kem_rsa, tlv(0x30, cat({kdf, key_len_der}))), dem})));
}

// A specific id needs the single-step KDF and one of the named pairs of digest and AES size.
// SHA-256 with AES-256 is no such pair, and X9.63 with SHA-256 and AES-128 differs from the first
// row only in the KDF family; both become the generic id but keep their key length and bytes.
TEST_F(SchemeParams, RsaKemIdentifiers) {
    const Bytes kdf3 = oid_text("1.3.132.1.17.1"), x963 = oid_text("1.3.132.1.17.0");
    auto kdf = [&](const Bytes& family, int nid) { return algid(family, algid(oid_of(nid), kNull)); };
    const Bytes pad128 = algid(oid_of(NID_id_aes128_wrap_pad)), pad192 = algid(oid_of(NID_id_aes192_wrap_pad)),
                pad256 = algid(oid_of(NID_id_aes256_wrap_pad));
    const struct {
        const char* name;
        Bytes der;
        int alg;
        int key_len;
    } cases[] = {
        {"SHA-256 AES-128", rsa_kem_algid(kdf(kdf3, NID_sha256), 16, pad128), R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA256,
         16},
        {"SHA-512/256 AES-128", rsa_kem_algid(kdf(kdf3, NID_sha512_256), 16, pad128),
         R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA512_256, 16},
        {"SHA-384 AES-192", rsa_kem_algid(kdf(kdf3, NID_sha384), 24, pad192), R_CR_ID_KW_RSA_KEM_KWS_AES192_KDF_SHA384,
         24},
        {"SHA-512 AES-256", rsa_kem_algid(kdf(kdf3, NID_sha512), 32, pad256), R_CR_ID_KW_RSA_KEM_KWS_AES256_KDF_SHA512,
         32},
        {"a pair without its own id", rsa_kem_algid(kdf(kdf3, NID_sha256), 32, pad256), R_CR_ID_KW_RSA_KEM_KWS, 32},
        {"X9.63 KDF", rsa_kem_algid(kdf(x963, NID_sha256), 16, pad128), R_CR_ID_KW_RSA_KEM_KWS, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        R_ALG_PARAMS* ap = round_trip(R_CR_CLASS_KEY_WRAP, r_oid_table_key_transport(), c.der, c.alg);
        ASSERT_NE(ap, nullptr);
        EXPECT_EQ(info(ap, R_CR_INFO_ID_KEY_LEN), c.key_len);
        // The KDF inside the parameters is an object of its own, of class KDF. The test frees only
        // ap and treats sub as belonging to it.
        R_ALG_PARAMS* sub = nullptr;
        ASSERT_EQ(R_ALG_PARAMS_get_info(ap, R_ALG_PARAMS_INFO_KEM_KDF, &sub), 0);
        EXPECT_EQ(info(sub, R_ALG_PARAMS_INFO_CLASS), R_CR_CLASS_KDF);
        R_ALG_PARAMS_free(ap);
    }
    // An object made for a specific id writes the identifier that names it.
    R_ALG_PARAMS* ap = nullptr;
    ASSERT_EQ(R_CR_new_from_impl(cctx, nullptr, R_CR_ID_KW_RSA_KEM_KWS_AES192_KDF_SHA384, R_CR_CLASS_KEY_WRAP, &ap), 0);
    // Index 2 is the SHA-384 AES-192 row and must match the id used just above, so reordering the
    // table breaks this check.
    EXPECT_EQ(hex(encode(ap)), hex(cases[2].der));
    R_ALG_PARAMS_free(ap);
}

TEST_F(SchemeParams, RsaKemRefusals) {
    const Bytes kdf3 = oid_text("1.3.132.1.17.1");
    const Bytes kdf = algid(kdf3, algid(oid_of(NID_sha256), kNull)), dem = algid(oid_of(NID_id_aes128_wrap_pad));
    const Bytes kws = oid_text("1.2.840.113549.1.9.16.3.14");
    const Bytes key16 = tlv(0x02, {16});
    // Takes the KEM OID, its parameters and the DEM separately, so a row can spoil one of them and
    // leave the rest valid. An empty DEM adds no bytes at all, which is how the "no DEM" row is
    // made.
    auto hybrid = [&](const Bytes& kem_oid, const Bytes& rsa_params, const Bytes& d) {
        return algid(kws, tlv(0x30, cat({algid(kem_oid, rsa_params), d})));
    };
    const Bytes kem_rsa = oid_text("1.0.18033.2.2.4");
    // The key length is tried on both sides of its range: 02 01 00 is 0, and 02 02 01 00 is 256,
    // the first value that does not fit in one byte. Both are BAD_DATA, while a different KEM is
    // NOT_SUPPORTED.
    const struct {
        const char* name;
        Bytes der;
        int status;
    } cases[] = {
        {"valid", hybrid(kem_rsa, tlv(0x30, cat({kdf, key16})), dem), 0},
        {"no parameters", algid(kws), R_ERROR_BAD_DATA},
        {"another KEM", hybrid(oid_text("1.2.3.4"), tlv(0x30, cat({kdf, key16})), dem), R_ERROR_NOT_SUPPORTED},
        {"key length 0", hybrid(kem_rsa, tlv(0x30, cat({kdf, tlv(0x02, {0})})), dem), R_ERROR_BAD_DATA},
        {"key length 256", hybrid(kem_rsa, tlv(0x30, cat({kdf, tlv(0x02, {0x01, 0x00})})), dem), R_ERROR_BAD_DATA},
        {"no key length", hybrid(kem_rsa, tlv(0x30, kdf), dem), R_ERROR_BAD_DATA},
        {"no DEM", hybrid(kem_rsa, tlv(0x30, cat({kdf, key16})), {}), R_ERROR_BAD_DATA},
        {"something after the DEM", hybrid(kem_rsa, tlv(0x30, cat({kdf, key16})), cat({dem, kNull})), R_ERROR_BAD_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused(R_CR_CLASS_KEY_WRAP, r_oid_table_key_transport(), c.der), c.status);
    }
}

}  // namespace
