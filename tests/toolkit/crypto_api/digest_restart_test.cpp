// A digest object begins the next message once it has written a digest:
// messages digested one after the other on one object, with no new init
// between them, match OpenSSL's digests of each message, for every family
// of block driver.
#include "crypto_kernel/core/r_state_int.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_res.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> oracle(const EVP_MD* md, const std::string& m) {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr), 1);
    out.resize(n);
    return out;
}

TEST(DigestRestart, MessagesOneAfterAnotherOnOneObject) {
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* ctx = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
    ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
    ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &ctx), 0);
    const struct {
        int alg;
        const EVP_MD* md;
    } algs[] = {
        {R_CR_ID_MD5, EVP_md5()},       {R_CR_ID_SHA1, EVP_sha1()},         {R_CR_ID_SHA256, EVP_sha256()},
        {R_CR_ID_SHA512, EVP_sha512()}, {R_CR_ID_SHA3_256, EVP_sha3_256()},
    };
    // Lengths around the block and padding boundaries of 64- and 128-byte blocks.
    const std::string messages[] = {
        "abc", std::string(55, 'a'), std::string(64, 'b'), std::string(111, 'c'), std::string(200, 'd'), ""};
    for (const auto& a : algs) {
        SCOPED_TRACE(a.alg);
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_DIGEST, a.alg, 0, &cr), 0);
        ASSERT_EQ(R_CR_digest_init(cr), 0);
        for (const std::string& m : messages) {
            SCOPED_TRACE(m.size());
            unsigned char out[64] = {};
            unsigned int n = sizeof out;
            ASSERT_EQ(R_CR_digest_update(cr, reinterpret_cast<const unsigned char*>(m.data()), m.size()), 0);
            ASSERT_EQ(R_CR_digest_final(cr, out, &n), 0);
            EXPECT_EQ(std::vector<unsigned char>(out, out + n), oracle(a.md, m));
        }
        R_CR_free(cr);
    }
    R_CR_CTX_free(ctx);
    R_LIB_CTX_delete(lib);
}

}  // namespace
