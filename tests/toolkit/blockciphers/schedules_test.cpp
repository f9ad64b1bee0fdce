// Key schedules and implementation contexts of ARIA, SEED, Camellia and GOST
// 28147-89 below the public route: the ARIA decryption schedule and its
// three schedule states, the set-key statuses, and what is left in memory
// when contexts and operation objects are released.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/ciphers/r_ciphers.h"
#include "crypto_kernel/core/r_error_int.h"
#include "toolkit/blockciphers/blockciphers_util.h"

using namespace bctest;

namespace {

const Bytes kAriaKey = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kAriaPt = hex("00112233445566778899aabbccddeeff");
const Bytes kAriaCt = hex("d718fbd6ab644c739da95f3be6451778");

Bytes block_with(const void* schedule, const Bytes& in) {
    Bytes b = in;
    ri_aria_block(b.data(), schedule);
    return b;
}

TEST(AriaSchedule, InversionInPlaceMatchesACopyAndUndoesItself) {
    for (unsigned int len : {16u, 24u, 32u}) {
        std::mt19937 rng(len);
        const Bytes key = random_bytes(rng, len);
        R_ARIA_SCHEDULE e{}, d{}, in_place{};
        ASSERT_EQ(ri_aria_key_expand(&e, key.data(), len), 0);
        ri_aria_key_invert(&d, &e);
        in_place = e;
        ri_aria_key_invert(&in_place, &in_place);
        EXPECT_EQ(std::memcmp(&d, &in_place, sizeof d), 0) << len;
        ri_aria_key_invert(&in_place, &in_place);
        EXPECT_EQ(std::memcmp(&e, &in_place, sizeof e), 0) << len;
        const Bytes pt = random_bytes(rng, 16);
        EXPECT_EQ(tohex(block_with(&d, block_with(&e, pt))), tohex(pt)) << len;
    }
}

TEST(AriaSchedule, UnacceptedKeyLengthLeavesTheScheduleAlone) {
    R_ARIA_SCHEDULE s;
    std::memset(&s, 0xA5, sizeof s);
    const Bytes key(20, 1);
    EXPECT_EQ(ri_aria_key_expand(&s, key.data(), 20), R_CK_E_INTERNAL);
    const Bytes untouched(sizeof s, 0xA5);
    EXPECT_EQ(std::memcmp(&s, untouched.data(), sizeof s), 0);
}

class Contexts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(R_MEM_new_default(&mem), 0); }
    void TearDown() override {
        ri_cipher_ctx_free(ctx);
        R_MEM_delete(&mem);
    }
    R_MEM* mem = nullptr;
    R_CK_CIPHER_CTX* ctx = nullptr;
};

// Decryption only (the area moves to the second schedule), a change of
// direction without a key converting in place both ways, and keep-both with
// a block of its own.
TEST_F(Contexts, AriaCbcScheduleStates) {
    ASSERT_EQ(ri_cipher_ctx_new(&ctx, ri_impl_aria_cbc_c_fast(), mem), 0);
    ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, kAriaKey.data(), 16, 0, 0), 0);
    ASSERT_EQ(ctx->ks, nullptr);
    ASSERT_NE(ctx->ks2, nullptr);
    EXPECT_EQ(tohex(block_with(ctx->ks2, kAriaCt)), tohex(kAriaPt));
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, nullptr, 0, 1, 0), 0);
        ASSERT_NE(ctx->ks, nullptr);
        EXPECT_EQ(ctx->ks2, nullptr);
        EXPECT_EQ(tohex(block_with(ctx->ks, kAriaPt)), tohex(kAriaCt));
        ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, nullptr, 0, 0, 0), 0);
        ASSERT_NE(ctx->ks2, nullptr);
        EXPECT_EQ(tohex(block_with(ctx->ks2, kAriaCt)), tohex(kAriaPt));
    }
    // Keep-both: both schedules side by side; direction changes leave them.
    ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, kAriaKey.data(), 16, 0, R_CK_SK_BOTH), 0);
    ASSERT_NE(ctx->ks, nullptr);
    ASSERT_NE(ctx->ks2, nullptr);
    EXPECT_NE(ctx->ks, ctx->ks2);
    EXPECT_TRUE(ctx->ctx_flags & R_CK_CTX_F_KS2_APART);
    const void *enc = ctx->ks, *dec = ctx->ks2;
    ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, nullptr, 0, 1, 0), 0);
    ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(ctx->ks, enc);
    EXPECT_EQ(ctx->ks2, dec);
    EXPECT_EQ(tohex(block_with(ctx->ks, kAriaPt)), tohex(kAriaCt));
    EXPECT_EQ(tohex(block_with(ctx->ks2, kAriaCt)), tohex(kAriaPt));
    // A new key for encryption renews the separate decryption schedule too.
    const Bytes other(16, 0x42);
    ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, other.data(), 16, 1, 0), 0);
    EXPECT_EQ(tohex(block_with(ctx->ks2, block_with(ctx->ks, kAriaPt))), tohex(kAriaPt));
}

struct SlotCase {
    const char* what;
    const R_CK_CIPHER_IMPL* (*record)(void);
    unsigned int len;
    int status;
};

// The records' own set-key slots: no key before any keying, and key lengths
// the cipher does not take.
TEST_F(Contexts, SetKeySlotStatuses) {
    const SlotCase cases[] = {
        {"seed without key", ri_impl_seed_ecb_c_fast, 0, R_CK_E_NOT_KEYED},
        {"seed 24", ri_impl_seed_ecb_c_fast, 24, R_CK_E_BAD_LEN},
        {"gost 16", ri_impl_gost_ecb_c_fast, 16, R_CK_E_BAD_LEN},
        {"gost without key", ri_impl_gost_cbc_c_fast, 0, R_CK_E_NOT_KEYED},
        {"camellia 20", ri_impl_cam_cbc_x86_64, 20, R_CK_E_BAD_LEN},
        {"aria 20", ri_impl_aria_ecb_c_fast, 20, R_CK_E_BAD_LEN},
        {"aria ctr without key", ri_impl_aria_ctr_c_fast, 0, R_CK_E_NOT_KEYED},
        {"aria cbc without key", ri_impl_aria_cbc_c_fast, 0, R_CK_E_NOT_KEYED},
    };
    const Bytes key(32, 9);
    for (const SlotCase& c : cases) {
        ASSERT_EQ(ri_cipher_ctx_new(&ctx, c.record(), mem), 0) << c.what;
        EXPECT_EQ(c.record()->set_key(ctx, c.len ? key.data() : nullptr, c.len, 1, 0), c.status) << c.what;
    }
    // SEED, Camellia and GOST decrypt with the encryption schedule.
    for (auto rec : {ri_impl_seed_cbc_c_fast, ri_impl_cam_ecb_x86_64, ri_impl_gost_cfb64_c_fast}) {
        ASSERT_EQ(ri_cipher_ctx_new(&ctx, rec(), mem), 0);
        ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, key.data(), rec()->min_key_len, 0, 0), 0);
        EXPECT_EQ(ctx->ks2, ctx->ks) << rec()->name;
    }
}

// A replaced GOST table belongs to the context: released zero-filled with
// it; a context on the default table frees nothing more than itself.
TEST(GostTable, OwnedTableIsWipedAndFreedWithTheContext) {
    for (bool replace : {false, true}) {
        crapi_test::RecordingMem rm{{nullptr, &crapi_test::kRecMethod, nullptr, 0}, {}, {}};
        R_CK_CIPHER_CTX* ctx = nullptr;
        ASSERT_EQ(ri_cipher_ctx_new(&ctx, ri_impl_gost_ecb_c_fast(), &rm.mem), 0);
        unsigned char boxes[128];
        for (int i = 0; i < 128; ++i) boxes[i] = static_cast<unsigned char>((i * 7 + 3) & 15);
        if (replace) {
            void* table = boxes;
            ASSERT_EQ(ri_cipher_ctx_ctrl(ctx, R_GOST_II_SBOX, nullptr, &table, nullptr), 0);
        }
        const Bytes key = hex("8badf00d8badf00d8badf00d8badf00d8badf00d8badf00d8badf00d8badf00d");
        ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, key.data(), 32, 1, R_CK_SK_COPY_KEY), 0);
        const auto* s = static_cast<const R_GOST_SCHEDULE*>(ctx->ks);
        EXPECT_EQ(s->table == ri_gost_default_table(), !replace);
        ri_cipher_ctx_free(ctx);
        EXPECT_TRUE(rm.live.empty());
        // The context (its key copy kept inside it) and, when replaced, the
        // 512-byte table.
        ASSERT_EQ(rm.freed.size(), replace ? 2u : 1u);
        EXPECT_FALSE(crapi_test::freedContains(rm, key.data(), 8)) << "key material left behind";
        if (replace) {
            bool table_seen = false;
            for (const auto& f : rm.freed)
                if (f.bytes.size() == 512) {
                    table_seen = true;
                    EXPECT_EQ(f.bytes, Bytes(512, 0));
                }
            EXPECT_TRUE(table_seen);
        }
    }
}

// Released operation objects leave neither the key nor a schedule derived
// from it in the memory they give back.
TEST_F(CrApi, ReleasedObjectsLeaveNoKeyMaterial) {
    struct Case {
        int32_t alg;
        size_t len;
        bool decrypt;
    };
    const Case cases[] = {{302, 32, true},  {297, 24, false}, {295, 16, false},  {262, 16, true},
                          {270, 32, false}, {282, 16, true},  {44101, 32, true}, {44104, 32, false}};
    std::mt19937 rng(31);
    for (const Case& c : cases) {
        crapi_test::RecordingMem rm{{nullptr, &crapi_test::kRecMethod, nullptr, 0}, {}, {}};
        const Bytes key = random_bytes(rng, c.len), iv = random_bytes(rng, 16);
        const Bytes ivx(iv.begin(), iv.begin() + (c.alg > 44000 ? 8 : 16));
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new_ef(&cctx.base, &rm.mem, R_CR_CLASS_CIPHER, c.alg, 0, &cr), 0) << c.alg;
        R_SKEY* k = nullptr;
        R_ITEM kb{static_cast<unsigned int>(key.size()), const_cast<unsigned char*>(key.data())};
        ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 1, &kb, &k), 0);
        R_ITEM v{static_cast<unsigned int>(ivx.size()), const_cast<unsigned char*>(ivx.data())};
        ASSERT_EQ(c.decrypt ? R_CR_cipher_decrypt_init(cr, k, &v) : R_CR_cipher_encrypt_init(cr, k, &v), 0) << c.alg;
        Bytes out(64);
        unsigned int n = 64;
        ASSERT_EQ(R_CR_cipher_update(cr, key.data(), 16, out.data(), &n), 0) << c.alg;
        R_CR_free(cr);
        R_SKEY_free(k);
        EXPECT_TRUE(rm.live.empty()) << c.alg;
        EXPECT_FALSE(crapi_test::freedContains(rm, key.data(), 8)) << c.alg << ": key bytes left";
        // Camellia's schedule starts with the key's own words in host order.
        if (c.alg == 262 || c.alg == 270) {
            unsigned char words[8];
            for (int i = 0; i < 8; ++i) words[i] = key[(i / 4) * 4 + 3 - i % 4];
            EXPECT_FALSE(crapi_test::freedContains(rm, words, 8)) << c.alg << ": schedule left";
        }
    }
}

}  // namespace
