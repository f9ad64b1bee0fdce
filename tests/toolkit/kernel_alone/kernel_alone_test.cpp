// The crypto kernel links alone: this program links the kernel library and
// nothing of the toolkit's shared layers (a call up into them would leave an
// undefined symbol and fail the build), then runs a few kernel paths: the
// process state, a library context over the software provider's registry,
// and an XTS-AES data unit against the IEEE 1619-2007 vector 1.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto_kernel/aes/r_aes_xts.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_lib_ctx.h"

namespace {

TEST(KernelAlone, LibraryContextOverTheRegistry) {
    ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
    unsigned int n = 0;
    R_RES_LIST* list = r_sw_res_items(&n);
    ASSERT_GT(n, 0u);
    R_LIB_CTX* lib = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(list, 0, &lib), R_ERROR_NONE);
    const R_RES_ITEM* item = nullptr;
    EXPECT_EQ(R_LIB_CTX_get_resource(lib, R_RES_TYPE_ALG_IMPL, 20009, 0, nullptr, &item), R_ERROR_NONE);
    EXPECT_NE(item, nullptr);
    R_LIB_CTX_delete(lib);
}

TEST(KernelAlone, XtsDataUnit) {
    ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
    R_MEM* mem = nullptr;
    ASSERT_EQ(r_mem_get_default(&mem), 0);
    R_CK_CIPHER_CTX* ctx = nullptr;
    const R_CK_CIPHER_IMPL* impl = ri_xts_select();
    ASSERT_EQ(ri_cipher_ctx_new(&ctx, impl, mem), 0);
    const unsigned char key[32] = {0}, tweak[16] = {0}, pt[32] = {0};
    ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, key, sizeof key, 1, 0), 0);
    ASSERT_EQ(impl->set_iv(ctx, ctx->state, tweak, sizeof tweak), 0);
    unsigned char ct[32];
    ASSERT_EQ(ri_cipher_ctx_process(ctx, ct, pt, sizeof pt), 0);
    static const unsigned char want[32] = {0x91, 0x7c, 0xf6, 0x9e, 0xbd, 0x68, 0xb2, 0xec, 0x9b, 0x9f, 0xe9,
                                           0xa3, 0xea, 0xdd, 0xa6, 0x92, 0xcd, 0x43, 0xd2, 0xf5, 0x95, 0x98,
                                           0xed, 0x85, 0x8c, 0x02, 0xc2, 0x65, 0x2f, 0xbf, 0x92, 0x2e};
    EXPECT_EQ(std::memcmp(ct, want, sizeof want), 0);
    ri_cipher_ctx_free(ctx);
}

}  // namespace
