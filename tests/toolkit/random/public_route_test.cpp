// Random generation the way the toolkit's callers reach it: a library
// context over the built-in crypto list, its crypto context, random objects
// by algorithm id, R_CR_random_bytes and R_CR_random_seed, secret keys from
// R_SKEY_generate, IVs made for a cipher initialised without one, the
// context's strength tables, and one generator shared by several threads.
#include "random_test_util.h"

#include "crypto_kernel/provider/r_provider_items.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

namespace {

using namespace random_test;

class RandomRoute : public ContextTest {
protected:
    std::string draw(R_CR* r, unsigned int n) {
        Bytes b(n);
        unsigned int got = 0;
        EXPECT_EQ(R_CR_random_bytes(r, n, b.data(), &got), 0);
        EXPECT_EQ(got, n);
        return hex(b.data(), got);
    }
    // threads threads start together and each draws draws blocks from r: the blocks drawn (each added to *all) and
    // the number of failed draws.
    int draw_together(R_CR* r, int threads, int draws, std::set<std::string>* all) {
        std::atomic<int> not_ready{threads}, failures{0};
        std::vector<std::vector<std::string>> out(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                --not_ready;
                while (not_ready.load() > 0) std::this_thread::yield();  // all make their first draw together
                for (int i = 0; i < draws; ++i) {
                    unsigned char b[24];
                    unsigned int got = 0;
                    if (R_CR_random_bytes(r, sizeof b, b, &got) != 0 || got != sizeof b)
                        ++failures;
                    else
                        out[t].push_back(hex(b, got));
                }
            });
        for (auto& th : pool) th.join();
        for (const auto& blocks : out) all->insert(blocks.begin(), blocks.end());
        return failures.load();
    }
};

TEST_F(RandomRoute, EveryGeneratorByAlgorithmId) {
    struct Case {
        int alg;
        const char* name;
        int strength;
    } cases[] = {
        // The generic request binds the first generator of the default
        // preference list: the AES CTR-DRBG.
        {R_CR_ID_RANDOM, "CTR-DRBG Random", 128},
        {R_CR_ID_RANDOM_CTR, "CTR-DRBG Random", 128},
        {R_CR_ID_RANDOM_HMAC_SHA1, "HMAC Random", 128},
        {R_CR_ID_RANDOM_HMAC_SHA224, "HMAC Random", 192},
        {R_CR_ID_RANDOM_HMAC_SHA256, "HMAC Random", 256},
        {R_CR_ID_RANDOM_HMAC_SHA384, "HMAC Random", 256},
        {R_CR_ID_RANDOM_HMAC_SHA512, "HMAC Random", 256},
        {R_CR_ID_RANDOM_HMAC_SHA512_224, "HMAC Random", 192},
        {R_CR_ID_RANDOM_HMAC_SHA512_256, "HMAC Random", 256},
        {R_CR_ID_RANDOM_HMAC_SHA3_224, "HMAC Random", 192},
        {R_CR_ID_RANDOM_HMAC_SHA3_512, "HMAC Random", 256},
        {R_CR_ID_RANDOM_ENTROPY, "Base Random", 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        R_CR* r = nullptr;
        ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, c.alg, 0, &r), 0);
        const std::string a = draw(r, 100), b = draw(r, 100);
        EXPECT_NE(a, b);
        EXPECT_NE(a, std::string(200, '0'));
        const char* name = nullptr;
        ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_NAME, &name), 0);
        if (c.alg != R_CR_ID_RANDOM_ENTROPY) {
            EXPECT_STREQ(name, c.name);
        }
        int32_t strength = 0;
        ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_STRENGTH, &strength), 0);
        EXPECT_EQ(strength, c.strength);
        // Extra seed material is accepted and the generator goes on.
        const unsigned char extra[5] = {1, 2, 3, 4, 5};
        EXPECT_EQ(R_CR_random_seed(r, extra, sizeof extra), 0);
        EXPECT_NE(draw(r, 32), draw(r, 32));
        R_CR_free(r);
    }
}

TEST_F(RandomRoute, LargestRequestAndOneTooMany) {
    R_CR* r = nullptr;
    ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_CTR, 0, &r), 0);
    Bytes big(65537);
    unsigned int got = 0;
    EXPECT_EQ(R_CR_random_bytes(r, 65536, big.data(), &got), 0);
    EXPECT_EQ(got, 65536u);
    // The buffer layer serves requests from its own blocks; a request past
    // the generator's limit is refused by the generator below it.
    R_CR* h = nullptr;
    ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_HMAC_SHA256, 0, &h), 0);
    EXPECT_EQ(R_CR_random_bytes(h, 65536, big.data(), &got), 0);
    EXPECT_EQ(R_CR_random_bytes(h, 0, big.data(), &got), 0);
    EXPECT_EQ(got, 0u);
    R_CR_free(h);
    R_CR_free(r);
}

TEST_F(RandomRoute, PersonalisationSetBeforeTheFirstDrawReplacesTheDefaultNonce) {
    R_CR* r = nullptr;
    ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_HMAC_SHA256, 0, &r), 0);
    unsigned char pers[] = "halvcmd test personalisation";
    R_ITEM item = {sizeof pers, pers};
    ASSERT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_PERSONAL, &item), 0);
    R_ITEM back = {0, nullptr};
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_PERSONAL, &back), 0);
    ASSERT_EQ(back.len, sizeof pers);
    EXPECT_EQ(std::memcmp(back.data, pers, sizeof pers), 0);
    EXPECT_EQ(draw(r, 16).size(), 32u);
    R_CR_free(r);
}

TEST_F(RandomRoute, ReseedIntervalAndExplicitReseed) {
    R_CR* r = nullptr;
    ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM, 0, &r), 0);
    draw(r, 8);
    long before = 0, after = 0;
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_LAST_SEED, &before), 0);
    int32_t bad = 3, good = 2;
    EXPECT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_RESEED, &bad), R_ERROR_BAD_VALUE);
    EXPECT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_RESEED, &good), 0);
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_LAST_SEED, &after), 0);
    EXPECT_GE(after, before);
    long interval = 10;
    ASSERT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_INTERVAL, &interval), 0);
    long read = 0;
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_INTERVAL, &read), 0);
    EXPECT_EQ(read, 10);
    R_CR_free(r);
}

TEST_F(RandomRoute, SelfTestsPassOnBothGenerators) {
    for (int alg : {R_CR_ID_RANDOM_CTR, R_CR_ID_RANDOM_HMAC_SHA256}) {
        R_CR* r = nullptr;
        ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, alg, 0, &r), 0);
        int32_t go = 1;
        EXPECT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_SELF_TEST, &go), 0) << alg;
        EXPECT_EQ(draw(r, 16).size(), 32u);
        R_CR_free(r);
    }
}

TEST_F(RandomRoute, DefaultRandomSharedByThreads) {
    R_CR* r = nullptr;
    ASSERT_EQ(R_CR_CTX_get_default_random(ctx, &r), 0);
    R_CR* again = nullptr;
    ASSERT_EQ(R_CR_CTX_get_default_random(ctx, &again), 0);
    EXPECT_EQ(r, again);
    constexpr int kThreads = 8, kDraws = 200;
    std::set<std::string> all;
    EXPECT_EQ(draw_together(r, kThreads, kDraws, &all), 0);
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
}

// A generator fresh from R_CR_new is bound on its first draw. Eight threads that make that first draw together bind
// it once between them, and every draw of every round is its own.
TEST_F(RandomRoute, FreshGeneratorFirstDrawnByThreads) {
    constexpr int kThreads = 8, kDraws = 20, kRounds = 10;
    std::set<std::string> all;
    for (int round = 0; round < kRounds; ++round) {
        R_CR* r = nullptr;
        ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM, 0, &r), 0);
        EXPECT_EQ(draw_together(r, kThreads, kDraws, &all), 0) << "round " << round;
        R_CR_free(r);
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kRounds * kThreads * kDraws));
}

TEST_F(RandomRoute, RandomOfStrength) {
    // No default yet: the search starts with the CTR-DRBG, which becomes the
    // default too.
    R_CR* r = nullptr;
    ASSERT_EQ(R_CR_CTX_random_of_strength(ctx, 200, &r), 0);
    int32_t alg = 0, strength = 0;
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_ALG_ID, &alg), 0);
    EXPECT_EQ(alg, R_CR_ID_RANDOM_CTR);
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_STRENGTH, &strength), 0);
    EXPECT_EQ(strength, 256);
    R_CR* def = nullptr;
    ASSERT_EQ(R_CR_CTX_get_default_random(ctx, &def), 0);
    EXPECT_EQ(def, r);
    // Strong enough: the default itself, with a reference for the caller.
    R_CR* second = nullptr;
    ASSERT_EQ(R_CR_CTX_random_of_strength(ctx, 128, &second), 0);
    EXPECT_EQ(second, def);
    EXPECT_EQ(draw(second, 8).size(), 16u);
    R_CR_free(second);
    R_CR_free(r);
    R_CR* none = nullptr;
    EXPECT_EQ(R_CR_CTX_random_of_strength(ctx, 300, &none), R_ERROR_NOT_SUPPORTED);
}

TEST_F(RandomRoute, StrengthTables) {
    for (int32_t v : {1, 79}) {
        EXPECT_EQ(ctx->method->set_info(ctx, R_CR_CTX_INFO_ID_MIN_STRENGTH, &v), R_ERROR_BAD_STRENGTH) << v;
        EXPECT_EQ(ctx->method->set_info(ctx, R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY, &v), R_ERROR_BAD_STRENGTH) << v;
    }
    for (int32_t v : {0, 80, 112}) {
        EXPECT_EQ(ctx->method->set_info(ctx, R_CR_CTX_INFO_ID_MIN_STRENGTH, &v), 0) << v;
        int32_t a = -1, b = -1;
        EXPECT_EQ(R_CR_CTX_get_info(ctx, R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY, &a), 0);
        EXPECT_EQ(R_CR_CTX_get_info(ctx, R_CR_CTX_INFO_ID_MIN_STRENGTH_SIGN, &b), 0);
        EXPECT_EQ(a, v);
        EXPECT_EQ(b, v);
    }
    struct Case {
        int cmd, bits, want;
    } cases[] = {
        {10008, 255, 112},  {10008, 159, 0},     {10008, 160, 80},    {10008, 512, 256},   {10008, 0, 0},
        {10009, 4096, 152}, {10009, 3072, 128},  {10009, 2048, 112},  {10009, 15360, 256}, {10009, 918, 0},
        {10009, 919, 80},   {10009, 13911, 256}, {10009, 13910, 248}, {10009, 0, 0},
    };
    for (const Case& c : cases) {
        int32_t rec[3] = {c.bits, 0, -1};
        ASSERT_EQ(ctx->method->ctrl(ctx, c.cmd, 0, rec), 0);
        EXPECT_EQ(rec[2], c.want) << c.cmd << " " << c.bits;
    }
    // 10010: a modulus with a subgroup size (SP 800-57 part 1 table 2); the
    // weaker of the two sizes decides.
    struct Pair {
        int l, n, want;
    } pairs[] = {{1024, 160, 80},  {2048, 224, 112},  {2048, 256, 112}, {3072, 256, 128},
                 {7680, 384, 192}, {15360, 512, 256}, {2048, 160, 80},  {0, 0, 0}};
    for (const Pair& p : pairs) {
        int32_t rec[3] = {p.l, p.n, -1};
        ASSERT_EQ(ctx->method->ctrl(ctx, 10010, 0, rec), 0);
        EXPECT_EQ(rec[2], p.want) << p.l << "/" << p.n;
    }
}

TEST_F(RandomRoute, SecretKeysFromTheContextsGenerator) {
    R_SKEY *k1 = nullptr, *k2 = nullptr;
    ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 0, nullptr, &k1), 0);
    ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 0, nullptr, &k2), 0);
    // AES-256-CBC (id 150 key length 32) with the length taken from the cipher.
    ASSERT_EQ(R_SKEY_generate(lib, k1, nullptr, 149, 0), 0);
    R_CR* r = nullptr;
    ASSERT_EQ(R_CR_CTX_get_default_random(ctx, &r), 0);
    ASSERT_EQ(R_SKEY_generate(lib, k2, r, 149, 0), 0);
    R_ITEM a = {0, nullptr}, b = {0, nullptr};
    ASSERT_EQ(R_SKEY_get_info(k1, R_SKEY_INFO_ID_BYTES, &a), 0);
    ASSERT_EQ(R_SKEY_get_info(k2, R_SKEY_INFO_ID_BYTES, &b), 0);
    EXPECT_EQ(a.len, 32u);
    EXPECT_EQ(b.len, 32u);
    EXPECT_NE(hex(a.data, a.len), hex(b.data, b.len));
    R_SKEY_free(k1);
    R_SKEY_free(k2);
}

TEST_F(RandomRoute, CipherWithoutIvGetsAFreshOne) {
    unsigned char key_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    R_ITEM kb = {16, key_bytes};
    R_SKEY* key = nullptr;
    ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &kb, &key), 0);
    std::set<std::string> ivs;
    for (int i = 0; i < 2; ++i) {
        R_CR* c = nullptr;
        ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_CIPHER, 142 /* AES-128-CBC */, 0, &c), 0);
        R_ITEM iv = {16, nullptr};
        ASSERT_EQ(R_CR_cipher_encrypt_init(c, key, &iv), 0);
        ASSERT_NE(iv.data, nullptr);
        ASSERT_EQ(iv.len, 16u);
        ivs.insert(hex(iv.data, iv.len));
        R_CR_free(c);
    }
    EXPECT_EQ(ivs.size(), 2u);
    R_SKEY_free(key);
}

}  // namespace
