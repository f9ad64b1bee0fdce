// Switching an enveloped object's cipher to RC2 or RC5 by setting their
// effective key bits or rounds: refused, and said so on the error queue,
// under a FIPS 140 filter where neither cipher is approved; allowed and
// traced on the same library context without the filter.
#include <gtest/gtest.h>

#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "r_cms.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "source/common/cms/r_cms_env_int.h"

namespace {

// Builds a library context with a FIPS 140 child and runs both cipher cases in each. SetUp makes
// the parent first, because the child is created from it and then switched to FIPS mode; TearDown
// deletes them in the opposite order. Each pass creates a fresh enveloped content, sets one value,
// then checks the status, the selected cipher, the value read back and the queued code.
class CmsEnvFipsSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        ASSERT_EQ(r_lib_ctx_call_new_child(lib, nullptr, &fips), 0);
        int32_t mode = R_MODE_FIPS140;
        ASSERT_EQ(r_lib_ctx_call_set_info(fips, R_LIB_CTX_INFO_MODE, &mode), 0);
    }
    void TearDown() override {
        R_LIB_CTX_delete(fips);
        R_LIB_CTX_delete(lib);
    }
    R_LIB_CTX* lib = nullptr;
    R_LIB_CTX* fips = nullptr;
};

struct Case {
    int id, value, cipher;
};
const Case kCases[] = {
    {R_CMS_ENV_INFO_RC2_BITS, 128, R_CR_ID_RC2_CBC},
    {R_CMS_ENV_INFO_RC5_ROUNDS, 16, R_CR_ID_RC5_CBC},
};

TEST_F(CmsEnvFipsSwitch, RefusedUnderFipsTracedWithout) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.id);
        for (R_LIB_CTX* l : {fips, lib}) {
            const bool filtered = l == fips;
            R_CMS_CTX* ctx = nullptr;
            ASSERT_EQ(R_CMS_CTX_new(l, nullptr, &ctx), 0);
            R_CMS_CONTENT* env = nullptr;
            ASSERT_EQ(R_CMS_CONTENT_new(ctx, R_CMS_CONTENT_ENVELOPED, &env), 0);
            // Empties the queue so that the code peeked below cannot come from creating the
            // objects or from an earlier pass.
            R_SSL_ERR_clear();
            const int st = R_CMS_CONTENT_set_info(env, c.id, 0, &c.value);
            int cipher = 0, v = 0;
            EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_CIPHER, &cipher), 0);
            // Taken before the value is read back, so that the refused read in the filtered case
            // cannot affect it.
            const uint32_t code = R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr);
            if (filtered) {
                EXPECT_NE(st, 0);
                EXPECT_EQ(cipher, R_CR_ID_AES_128_CBC);
                EXPECT_EQ(R_CMS_CONTENT_get_info(env, c.id, &v), R_ERROR_NOT_SUPPORTED);
                EXPECT_EQ(code, R_ERR_PACK(R_ERR_LIB_CMS, R_CMS_F_ENV_SET_INFO, R_CMS_R_CIPHER_REFUSED));
            } else {
                EXPECT_EQ(st, 0);
                EXPECT_EQ(cipher, c.cipher);
                EXPECT_EQ(R_CMS_CONTENT_get_info(env, c.id, &v), 0);
                EXPECT_EQ(v, c.value);
                // A successful switch queues a code too, so a queued entry alone does not mean
                // failure; the status tells the two apart.
                EXPECT_EQ(code, R_ERR_PACK(R_ERR_LIB_CMS, R_CMS_F_ENV_SET_INFO, R_CMS_R_CIPHER_SWITCHED));
            }
            R_CMS_CONTENT_free(env);
            R_CMS_CTX_free(ctx);
        }
    }
}

}  // namespace
