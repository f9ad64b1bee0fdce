// Searches with a secret key: the crypto context keeps the implementation a
// keyed search found for the next object of the same algorithm and key
// class, only while the search's answer cannot depend on anything else of
// the key, and forgets it when the resources or the filters change.
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_skey.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// SP 800-38A F.2.1, CBC-AES128.Encrypt, first block.
constexpr unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr unsigned char kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr unsigned char kPlain[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                      0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
constexpr unsigned char kSearchCiphertext[16] = {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46,
                                                 0xce, 0xe9, 0x8e, 0x9b, 0x12, 0xe9, 0x19, 0x7d};
// What the items' data matches tell of a key that gives its bytes.
constexpr uint32_t kGivesBytes = 3;

// Counts the searches made with request data (filter data: an int).
int count_keyed(const R_RES_FILTER*, const R_RES_REQUEST* request, void* data, const void*, R_RES_CAND_LIST*) {
    if (request && request->data) ++*static_cast<int*>(data);
    return 0;
}

class KeyedSearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &ctx), 0);
        R_ITEM k = {sizeof kKey, const_cast<unsigned char*>(kKey)};
        ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 1, &k, &key), 0);
        ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 1, nullptr, &no_bytes), 0);
    }
    void TearDown() override {
        R_SKEY_free(key);
        R_SKEY_free(no_bytes);
        R_CR_CTX_free(ctx);
        R_LIB_CTX_delete(lib);
    }

    // Encrypts the first block of the vector with a new object: the status
    // of the init, and the block checked when it worked.
    int encrypt_once(R_SKEY* k) {
        R_CR* cr = nullptr;
        int st = R_CR_new(ctx, R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC, 0, &cr);
        if (st) return st;
        R_ITEM iv = {sizeof kIv, const_cast<unsigned char*>(kIv)};
        st = R_CR_cipher_encrypt_init(cr, k, &iv);
        if (st == 0) {
            unsigned char out[32] = {};
            unsigned int n = sizeof out;
            EXPECT_EQ(R_CR_cipher_update(cr, kPlain, sizeof kPlain, out, &n), 0);
            EXPECT_EQ(n, sizeof kSearchCiphertext);
            EXPECT_EQ(0, std::memcmp(out, kSearchCiphertext, sizeof kSearchCiphertext));
        }
        R_CR_free(cr);
        return st;
    }

    // The answer the context keeps for an encrypting AES-128-CBC object.
    const R_RES_ITEM* kept(uint32_t key_class) {
        const R_RES_ITEM* item = nullptr;
        return r_kalg_keyed_lookup(ctx, R_CK_KIND_CIPHER, R_CR_ID_AES_128_CBC, R_CR_DIR_ENCRYPT, key_class, &item)
                   ? item
                   : nullptr;
    }

    int data_within(int32_t alg) {
        const R_RES_DATA_MATCH set[] = {ri_cipher_item_match, ri_mac_res_match};
        R_KALG_DATA_WITHIN_ARG q = {R_RES_TYPE_ALG_IMPL, alg, set, 2, -1};
        EXPECT_EQ(ctx->method->ctrl(ctx, R_CR_CTX_CTRL_DATA_WITHIN, 0, &q), 0);
        return q.answer;
    }

    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* ctx = nullptr;
    R_SKEY* key = nullptr;
    R_SKEY* no_bytes = nullptr;
};

// The first keyed search is kept for keys of its class and answers the next
// object; a key of another class is searched for and refused as before.
TEST_F(KeyedSearch, KeptForTheKeyClassItWasFoundWith) {
    EXPECT_EQ(kept(kGivesBytes), nullptr);
    ASSERT_EQ(encrypt_once(key), 0);
    const R_RES_ITEM* item = kept(kGivesBytes);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->subtype, R_CR_ID_AES_128_CBC);
    for (uint32_t other : {0u, 1u}) EXPECT_EQ(kept(other), nullptr);

    ASSERT_EQ(encrypt_once(key), 0);
    EXPECT_EQ(kept(kGivesBytes), item);
    // A key without bytes passes no implementation's match.
    for (int round = 0; round < 2; ++round) EXPECT_NE(encrypt_once(no_bytes), 0);
    EXPECT_EQ(encrypt_once(key), 0);
}

// Which searches may keep answers: secret-key ciphers and MACs, whose items
// ask only whether the key gives its bytes, but not the key agreement items
// that read the key itself.
TEST_F(KeyedSearch, OnlySearchesThatReadTheKeyThroughItsClass) {
    EXPECT_EQ(data_within(R_CR_ID_AES_128_CBC), 1);
    EXPECT_EQ(data_within(R_CR_ID_AES_128_GCM), 1);
    EXPECT_EQ(data_within(R_CR_ID_HMAC_SHA256), 1);
    EXPECT_EQ(data_within(10201), 0) << "ECDH items read the key";
    EXPECT_EQ(data_within(4242), 0) << "nothing to search";
}

// New resources forget what was kept; a filter of the context forgets it
// too and, as it may read the key, sees every keyed search while it is there.
TEST_F(KeyedSearch, ForgottenWhenResourcesOrFiltersChange) {
    ASSERT_EQ(encrypt_once(key), 0);
    ASSERT_NE(kept(kGivesBytes), nullptr);
    ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
    EXPECT_EQ(kept(kGivesBytes), nullptr);
    ASSERT_EQ(encrypt_once(key), 0);
    ASSERT_NE(kept(kGivesBytes), nullptr);

    // A filter of the context that sees every keyed search.
    int seen = 0;
    const R_RES_FILTER counting = {1, "keyed searches", count_keyed, nullptr};
    R_RES_FILTER_PAIR pair = {&counting, &seen};
    ASSERT_EQ(ctx->method->ctrl(ctx, R_CR_CTX_CTRL_ADD_FILTER, 0, &pair), R_ERROR_NONE);
    EXPECT_EQ(kept(kGivesBytes), nullptr);
    EXPECT_EQ(data_within(R_CR_ID_AES_128_CBC), 0);
    for (int round = 0; round < 3; ++round) ASSERT_EQ(encrypt_once(key), 0);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(kept(kGivesBytes), nullptr);
}

}  // namespace
