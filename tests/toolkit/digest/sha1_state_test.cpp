// The raw SHA-1 chaining value for the FIPS 186-2 generator: after one
// compressed block every SHA-1 record the processor runs gives the same 20
// octets. The block is the padded message "abc", so the chaining value is
// SHA-1("abc") of FIPS 180-4; other digests' states are refused.
#include <gtest/gtest.h>

#include "crypto_kernel/digest/r_ck_digest.h"
#include "digest_test_util.h"

namespace {

using namespace digest_test;

class Sha1State : public ::testing::Test, public MemHolder {
protected:
    int StateAfterBlock(const R_CK_DIGEST_IMPL* impl, Bytes* out) {
        // "abc" padded to one block: 0x80, zeros, bit length 24
        unsigned char block[64] = {'a', 'b', 'c', 0x80};
        block[63] = 24;
        R_CK_DIGEST_CTX* ctx = nullptr;
        EXPECT_EQ(0, r_ck_digest_ctx_new(&ctx, impl, mem));
        EXPECT_EQ(0, r_ck_digest_ctx_init(ctx));
        EXPECT_EQ(0, r_ck_digest_ctx_update(ctx, block, sizeof block));
        out->assign(20, 0);
        int rc = ri_fips186_sha1_state(ctx, out->data());
        r_ck_digest_ctx_free(ctx);
        return rc;
    }
};

TEST_F(Sha1State, EveryRecordGivesTheChainingValue) {
    const Bytes want = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                        0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    int ran = 0;
    for (auto rec : {ri_impl_sha1_ck_64, ri_impl_sha1_786p_64, ri_impl_sha1_ssse3_os_64, ri_impl_sha1_avx_64,
                     ri_impl_sha1_ymm_64, ri_impl_sha1_intel}) {
        const R_CK_DIGEST_IMPL* impl = rec();
        SCOPED_TRACE(impl->name);
        if (!r_ck_digest_method_usable(impl, nullptr, R_CK_DI_USABLE)) continue;
        Bytes out;
        ASSERT_EQ(0, StateAfterBlock(impl, &out));
        EXPECT_EQ(want, out);
        ran++;
    }
    EXPECT_GE(ran, 2) << "the portable records always run";
}

TEST_F(Sha1State, OtherDigestStatesAreRefused) {
    Bytes out;
    // MD5: a first field of 16 octets is not a SHA-1 state
    EXPECT_EQ(10021, StateAfterBlock(ri_impl_md5_k8_64(), &out));
    // SHA-256: 32 octets do not fit the 22-octet export
    EXPECT_EQ(10011, StateAfterBlock(ri_impl_sha256_k8_64_fast(), &out));
    EXPECT_EQ(R_CK_DKERR_NULL, ri_fips186_sha1_state(nullptr, out.data()));
}

}  // namespace
