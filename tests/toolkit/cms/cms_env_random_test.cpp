// The content-encryption key generator of the enveloped objects: it asks the
// crypto context's generator again until every byte is there, and a
// generator that stops giving bytes ends in an error instead of a short key.
#include <gtest/gtest.h>

#include <vector>

#include "crypto_kernel/core/r_kalg.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/cms/r_cms_env_int.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr int kOneTimePad = 100009;  // hands out the bytes it was seeded with, then nothing

class CmsEnvRandom : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        ASSERT_EQ(r_cms_ctx_new(lib, nullptr, 0, &ctx), 0);
        ASSERT_EQ(r_cms_ctx_get_info(ctx, R_CMS_CTX_INFO_CR_CTX, &cr), 0);
    }
    void TearDown() override {
        EXPECT_EQ(r_cms_ctx_free(ctx), 0);
        R_CR_free(pad);
        R_LIB_CTX_delete(lib);
    }
    // The context's generator becomes a one-time pad of the given bytes.
    void use_pad(const Bytes& bytes) {
        ASSERT_EQ(R_CR_new(cr, R_CR_CLASS_RANDOM, kOneTimePad, 0, &pad), 0);
        int32_t off = 0;
        ASSERT_EQ(R_CR_set_info(pad, R_CR_INFO_ID_RANDOM_CONT_TEST, &off), 0);
        ASSERT_EQ(R_CR_random_seed(pad, bytes.data(), static_cast<unsigned int>(bytes.size())), 0);
        ASSERT_EQ(cr->method->set_info(cr, R_CR_CTX_INFO_ID_DEFAULT_RANDOM, pad), 0);
    }
    R_LIB_CTX* lib = nullptr;
    R_CMS_CTX* ctx = nullptr;
    R_CR_CTX* cr = nullptr;
    R_CR* pad = nullptr;
};

TEST_F(CmsEnvRandom, FillsEveryByteOrFails) {
    Bytes seed(40);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0xa0 + i);
    use_pad(seed);
    Bytes key(32, 0);
    ASSERT_EQ(r_cms::env_random(ctx, key.data(), key.size()), 0);
    EXPECT_EQ(key, Bytes(seed.begin(), seed.begin() + 32));
    // eight bytes are left: a 16-byte request cannot be met and leaves nothing behind
    Bytes more(16, 0x77);
    EXPECT_NE(r_cms::env_random(ctx, more.data(), more.size()), 0);
    EXPECT_EQ(more, Bytes(16, 0));
}

}  // namespace
