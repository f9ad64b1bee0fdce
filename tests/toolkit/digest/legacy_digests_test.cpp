// MD2 and MD4 through the public crypto API: the RFC 1319 and RFC 1320
// test suites, and MD4 against OpenSSL's legacy provider at random lengths
// and splits (short inputs included, so that the sanitizers see any read
// beyond the caller's bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto_kernel/digest/r_ck_digest_legacy.h"
#include "support/legacy_crypto.h"

using namespace legacytest;

namespace {

constexpr int32_t kMd2 = 3;
constexpr int32_t kMd4 = 9;

class LegacyDigests : public CryptoCtx {};

const char* const kMessages[] = {
    "",
    "a",
    "abc",
    "message digest",
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
};
const char* const kMd2Digests[] = {
    "8350e5a3e24c153df2275c9f80692773", "32ec01ec4a6dac72c0ab96fb34c0b5d1", "da853b0d3f88d99b30283a69e6ded6bb",
    "ab4f496bfb2a530b219ff33031fe06b0", "4e8ddff3650292ab5a4108c3aa47940b", "da33def2a42df13975352846c30338cd",
    "d5976f79d83d3a0dc9806c3c66f3efd8",
};
const char* const kMd4Digests[] = {
    "31d6cfe0d16ae931b73c59d7e0c089c0", "bde52cb31de33e46245e05fbdbd6fb24", "a448017aaf21d8525fc10ae87aa6729d",
    "d9130a8164549fe818874806e1c7014b", "d79e1c308aa5bbcdeea8ed63df412da9", "043f8582f241db351ce627e153e7f0e4",
    "e33b4ddc9c38f2199c3e7b164fcc0536",
};

TEST_F(LegacyDigests, RfcTestSuites) {
    for (size_t i = 0; i < sizeof kMessages / sizeof kMessages[0]; ++i) {
        const std::string m = kMessages[i];
        const Bytes msg(m.begin(), m.end());
        EXPECT_EQ(tohex(digest(kMd2, msg)), kMd2Digests[i]) << m;
        EXPECT_EQ(tohex(digest(kMd4, msg)), kMd4Digests[i]) << m;
        EXPECT_EQ(tohex(digest(kMd2, msg, {1, 15, 2})), kMd2Digests[i]) << m << " in pieces";
        EXPECT_EQ(tohex(digest(kMd4, msg, {3, 61, 1})), kMd4Digests[i]) << m << " in pieces";
    }
}

TEST_F(LegacyDigests, Md4AgainstOpenSsl) {
    std::mt19937 rng(41);
    for (int iter = 0; iter < 200; ++iter) {
        const size_t len = iter < 70 ? static_cast<size_t>(iter) : rng() % 3000;
        // Exactly the message's bytes, so that a read past them is seen.
        auto buf = std::make_unique<unsigned char[]>(len ? len : 1);
        for (size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(rng());
        const Bytes msg(buf.get(), buf.get() + len);
        const Bytes want = evp_digest("MD4", msg);
        ASSERT_EQ(tohex(digest(kMd4, msg, random_splits(rng, len))), tohex(want)) << len;
    }
}

TEST_F(LegacyDigests, ReportLengths) {
    for (int32_t alg : {kMd2, kMd4}) {
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(&cctx.base, R_CR_CLASS_DIGEST, alg, 0, &cr), 0);
        ASSERT_EQ(R_CR_digest_init(cr), 0);
        unsigned int n = 0;
        EXPECT_EQ(R_CR_digest_final(cr, nullptr, &n), 0);
        EXPECT_EQ(n, 16u);
        R_CR_free(cr);
    }
}

// The MD4 core takes whole blocks only: a shorter length processes nothing
// and reads nothing (the buffer is exactly as long as the length given).
TEST(LegacyDigestCores, Md4CoreReadsOnlyWholeBlocks) {
    uint32_t state[4], before[4];
    ri_md5_init(state, 0, nullptr);
    std::memcpy(before, state, sizeof state);
    for (size_t len : {1u, 10u, 63u}) {
        auto buf = std::make_unique<unsigned char[]>(len);
        std::memset(buf.get(), 0x61, len);
        ASSERT_EQ(ri_md4_c_fast_block(state, buf.get(), len, nullptr), 0);
        EXPECT_EQ(std::memcmp(state, before, sizeof state), 0) << len;
    }
    auto buf = std::make_unique<unsigned char[]>(100);
    std::memset(buf.get(), 0x61, 100);
    ASSERT_EQ(ri_md4_c_fast_block(state, buf.get(), 100, nullptr), 0);
    EXPECT_NE(std::memcmp(state, before, sizeof state), 0) << "one block of the hundred bytes";
    unsigned char md2[128] = {0};
    ASSERT_EQ(ri_md2_c_small_block(md2, buf.get(), 15, nullptr), 0);
    EXPECT_EQ(std::count(md2, md2 + sizeof md2, 0), 128) << "MD2 likewise";
}

}  // namespace
