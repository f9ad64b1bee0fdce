// A released AES-CBC object is kept for the next new object of its algorithm
// with its state wiped in place: the kept block holds neither the key nor
// the IV of its last message, and the next object runs on the record the
// processor features choose at its binding, also when they changed since,
// with OpenSSL's results.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "cipher_harness.h"
#include "crypto_kernel/core/r_kalg.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_skey.h"
#include "r_state.h"

using namespace halvtest;

namespace {

class KeptCipherObject : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), R_ERROR_NONE);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &cctx), R_ERROR_NONE);
    }
    void TearDown() override {
        R_CR_CTX_free(cctx);
        R_LIB_CTX_delete(lib);
    }
    // Encrypts msg through obj (padded) and checks the result against
    // OpenSSL and the record the object is bound to against the selector's
    // present choice.
    void encrypt_and_check(R_CR* cr, const Bytes& key, const Bytes& iv, const Bytes& msg) {
        R_ITEM k_item{static_cast<unsigned int>(key.size()), const_cast<unsigned char*>(key.data())};
        R_SKEY* k = nullptr;
        ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &k_item, &k), R_ERROR_NONE);
        R_ITEM v{static_cast<unsigned int>(iv.size()), const_cast<unsigned char*>(iv.data())};
        ASSERT_EQ(R_CR_cipher_encrypt_init(cr, k, &v), R_ERROR_NONE);
        R_SKEY_free(k);
        Bytes out(msg.size() + 16);
        unsigned int n = static_cast<unsigned int>(out.size());
        ASSERT_EQ(R_CR_cipher_update(cr, msg.data(), static_cast<unsigned int>(msg.size()), out.data(), &n), 0);
        unsigned int m = static_cast<unsigned int>(out.size()) - n;
        ASSERT_EQ(R_CR_cipher_final(cr, out.data() + n, &m), 0);
        out.resize(n + m);
        EXPECT_EQ(tohex(out), tohex(evp_run(R_AES_MODE_CBC, key, iv, msg, true, true)));
        R_CK_CIPHER_CTX* ctx = nullptr;
        ASSERT_EQ(r_ck_cipher_get_info(reinterpret_cast<R_KALG*>(cr), 36104, &ctx), 0);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->impl, ri_aes_cbc_select());
    }
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
};

bool holds(const unsigned char* p, size_t n, const Bytes& b) {
    return std::search(p, p + n, b.begin(), b.end()) != p + n;
}

TEST_F(KeptCipherObject, WipedInPlaceAndBoundToThePresentRecord) {
    std::mt19937 rng(4242);
    auto fresh_bytes = [&] {
        // No zero byte, so that a wiped block never matches them.
        Bytes b = random_bytes(rng, 16);
        for (auto& c : b) c |= 1;
        return b;
    };
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC, 0, &cr), R_ERROR_NONE);
    const Bytes key = fresh_bytes(), iv = fresh_bytes();
    encrypt_and_check(cr, key, iv, random_bytes(rng, 45));
    R_CR* released = cr;
    R_CR_free(cr);

    // The next object is the released one, its block holding nothing of
    // the last message: neither the key (the first round key of its
    // schedule) nor the IV.
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC, 0, &cr), R_ERROR_NONE);
    EXPECT_EQ(cr, released) << "the released object is taken again";
    const auto* obj = reinterpret_cast<const R_KALG*>(cr);
    ASSERT_NE(obj->room, nullptr);
    const auto* room = static_cast<const unsigned char*>(obj->room);
    EXPECT_FALSE(holds(room, obj->room_size, key));
    EXPECT_FALSE(holds(room, obj->room_size, iv));
    {
        // The features change between its making and its binding: it binds
        // the portable record the selector chooses now.
        PortableOnly masked;
        encrypt_and_check(cr, fresh_bytes(), fresh_bytes(), random_bytes(rng, 45));
        R_CR_free(cr);
    }
    // And back on the processor's features.
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC, 0, &cr), R_ERROR_NONE);
    encrypt_and_check(cr, fresh_bytes(), fresh_bytes(), random_bytes(rng, 45));
    R_CR_free(cr);
}

}  // namespace
