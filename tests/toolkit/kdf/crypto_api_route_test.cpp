// Digests, MACs and KDFs reached the way the toolkit's callers reach them:
// operation objects created by algorithm id through the crypto context and
// the built-in resource list.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_skey.h"
#include "toolkit/crypto_api/crypto_api_util.h"
#include "toolkit/digest/digest_test_util.h"

using namespace digest_test;

namespace {

// Sets up the library state, a library context built from the crypto resource list and the default
// memory, then wraps both in a hand-filled crypto context. Each test passes that context to
// R_CR_new with a class and a numeric algorithm id, drives the operation through its steps and
// compares the bytes with OpenSSL's for the same input. Operations and keys are freed inside the
// tests, before TearDown deletes the library context they were made from.
class CryptoApiRoute : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &lib), 0);
        ASSERT_EQ(r_mem_get_default(&mem), 0);
        // The context takes the values of lib and mem, so it can be filled only after both calls
        // above have set them.
        cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};
    }
    void TearDown() override { R_LIB_CTX_delete(lib); }
    R_LIB_CTX* lib = nullptr;
    R_MEM* mem = nullptr;
    crapi_test::TestCctx cctx{};
};

TEST_F(CryptoApiRoute, DigestByAlgorithmId) {
    const Bytes msg = pattern(333, 1);
    struct Case {
        int alg;
        const EVP_MD* (*md)();
    } cases[] = {{4, EVP_md5}, {64, EVP_sha1}, {162, EVP_sha256}, {163, EVP_sha384}, {174, EVP_sha3_512}};
    for (const Case& c : cases) {
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(&cctx.base, R_CR_CLASS_DIGEST, c.alg, 0, &cr), 0) << c.alg;
        ASSERT_EQ(R_CR_digest_init(cr), 0);
        // The split at 100 falls inside a block: with 64-byte blocks, as in SHA-256, one block is
        // complete and 36 bytes wait for the next update.
        ASSERT_EQ(R_CR_digest_update(cr, msg.data(), 100), 0);
        ASSERT_EQ(R_CR_digest_update(cr, msg.data() + 100, 233), 0);
        unsigned char out[64], want[64];
        // len carries the buffer size in and the digest length out, so the hex comparison also
        // checks the length.
        unsigned int len = sizeof(out), n = 0;
        ASSERT_EQ(R_CR_digest_final(cr, out, &len), 0);
        EVP_Digest(msg.data(), msg.size(), want, &n, c.md(), nullptr);
        EXPECT_EQ(hex(out, len), hex(want, n)) << c.alg;
        R_CR_free(cr);
    }
}

TEST_F(CryptoApiRoute, HmacThroughTheDirectMacSteps) {
    const Bytes key = pattern(24, 2), msg = pattern(90, 3);
    // The item points at key's own bytes, and its length has to match the 24 bytes made above.
    R_ITEM ki = {24, const_cast<unsigned char*>(key.data())};
    R_SKEY* skey = nullptr;
    ASSERT_EQ(R_SKEY_new_ef(lib, mem, 0, &ki, &skey), 0);
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(&cctx.base, R_CR_CLASS_MAC, 246, 0, &cr), 0);
    ASSERT_EQ(r_ck_digest_direct_init(cr, skey), 0);
    ASSERT_EQ(r_ck_digest_direct_update(cr, msg.data(), 40), 0);
    ASSERT_EQ(r_ck_digest_direct_update(cr, msg.data() + 40, 50), 0);
    unsigned char out[32], want[32];
    unsigned int len = 32, n = 0;
    ASSERT_EQ(r_ck_digest_direct_final(cr, out, &len), 0);
    HMAC(EVP_sha256(), key.data(), 24, msg.data(), msg.size(), want, &n);
    EXPECT_EQ(hex(out, 32), hex(want, 32));
    uint32_t mac_len = 0;
    ASSERT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_MAC_LEN, &mac_len), 0);
    EXPECT_EQ(mac_len, 32u);
    R_CR_free(cr);
    R_SKEY_free(skey);
}

TEST_F(CryptoApiRoute, Pbkdf2ByAlgorithmId) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(&cctx.base, R_CR_CLASS_KDF, 60006, 0, &cr), 0);
    // The arrays end in a zero byte, which the lengths 8 and 4 leave out.
    unsigned char pw[] = "password", salt[] = "salt";
    R_ITEM pwi = {8, pw}, si = {4, salt};
    uint32_t count = 4096;
    ASSERT_EQ(R_CR_set_info(cr, R_CK_KDF_INFO_PASSWORD, &pwi), 0);
    ASSERT_EQ(R_CR_set_info(cr, R_CK_KDF_INFO_SALT, &si), 0);
    ASSERT_EQ(R_CR_set_info(cr, R_CK_KDF_INFO_ITER, &count), 0);
    // 40 bytes need two SHA-256 blocks, 32 + 8, so the second PBKDF2 block is checked too.
    unsigned char out[40], want[40];
    ASSERT_EQ(R_CR_kdf_generate(cr, 40, out), 0);
    PKCS5_PBKDF2_HMAC("password", 8, salt, 4, 4096, EVP_sha256(), 40, want);
    EXPECT_EQ(hex(out, 40), hex(want, 40));
    R_CR_free(cr);
}

}  // namespace
