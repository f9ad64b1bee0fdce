// HKDF's extra operation, the extracted key (PRK), which callers reach only
// through the kind table's slot after init; OpenSSL's HKDF in extract-only
// mode is the oracle.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "source/common/crypto/r_cr_int.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ExtractFn = int (*)(R_KALG*, unsigned char*, unsigned int*);

// Checks the HKDF extract step alone for three digests. For each one the test creates a KDF
// operation by id, sets secret and salt, takes the extract function from the one-shot slot of the
// object's kind table and calls it directly. The result is compared with the reference value
// computed here, which comes back empty if OpenSSL refuses.
Bytes ossl_extract(const char* digest, const Bytes& ikm, const Bytes& salt, size_t len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                      OSSL_PARAM_construct_utf8_string("mode", const_cast<char*>("EXTRACT_ONLY"), 0),
                      OSSL_PARAM_construct_octet_string("key", const_cast<unsigned char*>(ikm.data()), ikm.size()),
                      OSSL_PARAM_construct_octet_string("salt", const_cast<unsigned char*>(salt.data()), salt.size()),
                      OSSL_PARAM_construct_end()};
    Bytes out(len);
    const int ok = EVP_KDF_derive(ctx, out.data(), len, p);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok == 1 ? out : Bytes{};
}

TEST(HkdfExtractedKey, MatchesOpenSslAndChecksTheBuffer) {
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    R_LIB_CTX* lib = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &lib), 0);
    R_CR_CTX* cctx = nullptr;
    ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &cctx), 0);
    const struct {
        int alg;
        const char* digest;
        unsigned int len;
    } cases[] = {{R_CR_ID_KDF_HKDF_HMAC_SHA1, "SHA1", 20},
                 {R_CR_ID_KDF_HKDF_HMAC_SHA256, "SHA256", 32},
                 {R_CR_ID_KDF_HKDF_HMAC_SHA512, "SHA512", 64}};
    const Bytes ikm = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    const Bytes salt = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KDF, c.alg, 0, &cr), 0);
        // The items point into ikm and salt, which are declared outside the loop and so outlive
        // every operation that uses them.
        R_ITEM k = {static_cast<unsigned int>(ikm.size()), const_cast<unsigned char*>(ikm.data())};
        R_ITEM s = {static_cast<unsigned int>(salt.size()), const_cast<unsigned char*>(salt.data())};
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_SECRET, &k), 0);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_SALT, &s), 0);
        const R_CK_KIND_TABLE* kind = r_ck_kind_of(r_ck_obj(cr));
        // The table version is checked before the slot is read.
        ASSERT_EQ(kind->version, static_cast<uint32_t>(R_CK_KIND_TABLE_V2));
        // The cast fixes the signature by hand, so ExtractFn must match the function stored in the
        // slot; the compiler can't check it.
        auto extract = reinterpret_cast<ExtractFn>(r_ck_kind_slot(kind, R_CK_SLOT_ONESHOT));
        ASSERT_NE(extract, nullptr);
        unsigned int len = 0;
        ASSERT_EQ(extract(r_ck_obj(cr), nullptr, &len), 0);
        EXPECT_EQ(len, c.len) << "without a buffer: the length";
        // One byte short of the key, 19 for SHA-1, must be refused, not filled with a truncated
        // key.
        Bytes small(c.len - 1);
        len = static_cast<unsigned int>(small.size());
        EXPECT_EQ(extract(r_ck_obj(cr), small.data(), &len), R_ERROR_BUFFER_TOO_SMALL);
        // 64 bytes hold the longest key here, that of SHA-512. The call sets len to the length
        // written, 20 for SHA-1, and the resize cuts prk to it, so the vector comparison covers
        // length as well as content.
        Bytes prk(64);
        len = static_cast<unsigned int>(prk.size());
        ASSERT_EQ(extract(r_ck_obj(cr), prk.data(), &len), 0);
        prk.resize(len);
        EXPECT_EQ(prk, ossl_extract(c.digest, ikm, salt, c.len));
        R_CR_free(cr);
    }
    // The crypto context was created from lib, so it goes first.
    R_CR_CTX_free(cctx);
    R_LIB_CTX_delete(lib);
}

}  // namespace
