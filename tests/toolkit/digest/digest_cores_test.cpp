// Digest cores and drivers against FIPS/RFC vectors and OpenSSL's EVP at the
// padding boundaries, every processor variant against the portable one.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <random>

#include "../../support/cpu_mask.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

struct Algo {
    const char* name;
    const EVP_MD* (*evp)();
    std::vector<const R_CK_DIGEST_IMPL* (*)()> records;
};

const std::vector<Algo>& algos() {
    static const std::vector<Algo> a = {
        {"md5", EVP_md5, {ri_impl_md5_k8_64}},
        {"sha1",
         EVP_sha1,
         {ri_impl_sha1_ck_64, ri_impl_sha1_786p_64, ri_impl_sha1_ssse3_os_64, ri_impl_sha1_avx_64, ri_impl_sha1_ymm_64,
          ri_impl_sha1_intel}},
        {"sha224", EVP_sha224, {ri_impl_sha224_k8_64_fast, ri_impl_sha224_rorx, ri_impl_sha224_intel}},
        {"sha256", EVP_sha256, {ri_impl_sha256_k8_64_fast, ri_impl_sha256_rorx, ri_impl_sha256_intel}},
        {"sha384", EVP_sha384, {ri_impl_sha384_k8_64_fast}},
        {"sha512", EVP_sha512, {ri_impl_sha512_k8_64_fast}},
        {"sha512-224", EVP_sha512_224, {ri_impl_sha512_224_k8_64_fast}},
        {"sha512-256", EVP_sha512_256, {ri_impl_sha512_256_k8_64_fast}},
        {"sha3-224", EVP_sha3_224, {ri_impl_sha3_224_c_fast}},
        {"sha3-256", EVP_sha3_256, {ri_impl_sha3_256_c_fast}},
        {"sha3-384", EVP_sha3_384, {ri_impl_sha3_384_c_fast}},
        {"sha3-512", EVP_sha3_512, {ri_impl_sha3_512_c_fast}},
    };
    return a;
}

Bytes evp_md_digest(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

class DigestCores : public ::testing::Test, public MemHolder {};

TEST_F(DigestCores, KnownAnswerVectors) {
    const std::string abc = "abc";
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string four =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
        "rsmnopqrstnopqrstu";
    // The long message of the published SHA-384/512 examples: thousands of
    // blocks, which take the processor path where there is one.
    const std::string million_a(1000000, 'a');
    struct Case {
        const R_CK_DIGEST_IMPL* (*rec)();
        std::string msg;
        std::string expect;
    } cases[] = {
        {ri_impl_md5_k8_64, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {ri_impl_md5_k8_64, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {ri_impl_sha1_ck_64, abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {ri_impl_sha1_ck_64, two, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {ri_impl_sha1_ck_64, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {ri_impl_sha224_k8_64_fast, abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {ri_impl_sha256_k8_64_fast, abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {ri_impl_sha256_k8_64_fast, two, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {ri_impl_sha384_k8_64_fast, abc,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {ri_impl_sha512_k8_64_fast, four,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2"
         "654"
         "5e96e55b874be909"},
        {ri_impl_sha384_k8_64_fast, million_a,
         "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
        {ri_impl_sha512_k8_64_fast, million_a,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49"
         "aa2e4eadb217ad8cc09b"},
        {ri_impl_sha512_224_k8_64_fast, abc, "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
        {ri_impl_sha512_256_k8_64_fast, abc, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
        {ri_impl_sha3_224_c_fast, abc, "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
        {ri_impl_sha3_256_c_fast, abc, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {ri_impl_sha3_256_c_fast, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {ri_impl_sha3_512_c_fast, abc,
         "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d"
         "5a5"
         "6592f8274eec53f0"},
    };
    for (const Case& c : cases) {
        const R_CK_DIGEST_IMPL* impl = c.rec();
        Bytes msg(c.msg.begin(), c.msg.end());
        EXPECT_EQ(c.expect, hex(run_digest(impl, mem, msg)))
            << impl->name << " \"" << c.msg.substr(0, 64) << "\" (" << c.msg.size() << " bytes)";
    }
}

// Every usable record of every algorithm against EVP at the lengths around
// the padding boundaries of its block (and a long multi-block message).
TEST_F(DigestCores, BoundaryLengthsAgainstOpenSsl) {
    for (const Algo& a : algos()) {
        const R_CK_DIGEST_IMPL* first = a.records[0]();
        const size_t B = first->block_len;
        std::vector<size_t> lengths = {0, 1, 3};
        if (B == 64 || B == 128) {
            const size_t lim = B - 8 - (B == 128 ? 8 : 0);
            for (size_t d : {lim - 1, lim, B - 1, B, B + 1, 2 * B - 1, 2 * B + lim}) lengths.push_back(d);
        } else {
            for (size_t d : {B - 2, B - 1, B, B + 1, 2 * B, 3 * B + 5}) lengths.push_back(d);
        }
        lengths.push_back(1000);
        lengths.push_back(16384 + 7);
        for (auto rec : a.records) {
            const R_CK_DIGEST_IMPL* impl = rec();
            if (!usable(impl)) continue;
            for (size_t n : lengths) {
                const Bytes msg = pattern(n, (unsigned)n);
                EXPECT_EQ(hex(evp_md_digest(a.evp(), msg)), hex(run_digest(impl, mem, msg)))
                    << impl->name << " length " << n;
            }
        }
    }
}

TEST_F(DigestCores, SplitUpdatesMatchOnePiece) {
    const Bytes msg = pattern(700, 9);
    for (const Algo& a : algos())
        for (auto rec : a.records) {
            const R_CK_DIGEST_IMPL* impl = rec();
            if (!usable(impl)) continue;
            const Bytes whole = run_digest(impl, mem, msg);
            for (size_t piece : {1, 63, 64, 65, 127})
                EXPECT_EQ(hex(whole), hex(run_digest(impl, mem, msg, piece))) << impl->name << " piece " << piece;
        }
}

// The variants' block routines called directly on one, two, three and many
// blocks give the portable result (the AVX2 form pairs blocks).
TEST_F(DigestCores, Sha1VariantsDirectBlockCounts) {
    for (auto rec : {ri_impl_sha1_786p_64, ri_impl_sha1_ssse3_os_64, ri_impl_sha1_avx_64, ri_impl_sha1_ymm_64}) {
        const R_CK_DIGEST_IMPL* impl = rec();
        if (!usable(impl)) continue;
        for (size_t blocks : {1, 2, 3, 4, 7}) {
            const Bytes data = pattern(64 * blocks, (unsigned)blocks);
            alignas(32) unsigned char ref[704 + 32] = {0};
            alignas(32) unsigned char st[704 + 40] = {0};
            unsigned char* odd = st + 4;  // not a multiple of 32
            ri_sha1_init(ref, 0, nullptr);
            ri_sha1_ck_64_block(ref, data.data(), data.size(), nullptr);
            ri_sha1_init(odd, 0, nullptr);
            impl->core->block(odd, data.data(), data.size(), impl->core);
            EXPECT_EQ(0, memcmp(ref, odd, 20)) << impl->name << " blocks " << blocks;
        }
    }
}

TEST_F(DigestCores, Sha3BlockBelowRateAbsorbsNothing) {
    alignas(8) unsigned char st[208];
    ri_sha3_256_init(st, 0, nullptr);
    const Bytes data = pattern(136);
    EXPECT_EQ(0, ri_sha3_block(st, data.data(), 135, nullptr));
    EXPECT_EQ(136, ri_sha3_block(st, data.data(), 136, nullptr));
    unsigned char big[300];
    memset(big, 1, sizeof(big));
    EXPECT_EQ(272, ri_sha3_block(st, big, 300, nullptr));
}

TEST_F(DigestCores, Sha512_224WritesExactly28Bytes) {
    R_CK_DIGEST_CTX* ctx = nullptr;
    ASSERT_EQ(0, r_ck_digest_ctx_new(&ctx, ri_impl_sha512_224_k8_64_fast(), mem));
    unsigned char out[40];
    memset(out, 0xEE, sizeof(out));
    r_ck_digest_ctx_init(ctx);
    r_ck_digest_ctx_update(ctx, (const unsigned char*)"abc", 3);
    ASSERT_EQ(0, r_ck_digest_ctx_final(ctx, out));
    EXPECT_EQ("4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa", hex(out, 28));
    for (int i = 28; i < 40; i++) EXPECT_EQ(0xEE, out[i]);
    r_ck_digest_ctx_free(ctx);
}

// A running state saved under one record of an algorithm finishes under any
// other record of it, including the SHA-extension layouts.
TEST_F(DigestCores, StateMovesBetweenRecordsOfOneAlgorithm) {
    const Bytes msg = pattern(300, 21);
    for (const Algo& a : algos())
        for (auto from : a.records)
            for (auto to : a.records) {
                const R_CK_DIGEST_IMPL *f = from(), *t = to();
                if (!usable(f) || !usable(t)) continue;
                R_CK_DIGEST_CTX *src = nullptr, *dst = nullptr;
                ASSERT_EQ(0, r_ck_digest_ctx_new(&src, f, mem));
                ASSERT_EQ(0, r_ck_digest_ctx_new(&dst, t, mem));
                r_ck_digest_ctx_init(src);
                r_ck_digest_ctx_update(src, msg.data(), 100);
                uint32_t len = 0;
                ASSERT_EQ(0, r_ck_digest_ctx_get_state(src, nullptr, &len, 0));
                Bytes blob(len);
                ASSERT_EQ(0, r_ck_digest_ctx_get_state(src, blob.data(), &len, len));
                ASSERT_EQ(0, r_ck_digest_ctx_set_state(dst, blob.data(), nullptr, len)) << f->name << " -> " << t->name;
                r_ck_digest_ctx_update(dst, msg.data() + 100, 200);
                Bytes out(t->digest_len);
                ASSERT_EQ(0, r_ck_digest_ctx_final(dst, out.data()));
                EXPECT_EQ(hex(out), hex(evp_md_digest(a.evp(), msg))) << f->name << " -> " << t->name;
                r_ck_digest_ctx_free(src);
                r_ck_digest_ctx_free(dst);
            }
}

TEST_F(DigestCores, ConstructSizesAndShortOutput) {
    const R_CK_DIGEST_IMPL* impl = ri_impl_sha256_k8_64_fast();
    int info_size = 0;
    ASSERT_EQ(0, r_ck_digest_method_get_info(impl, nullptr, R_CK_DI_CTX_SIZE, &info_size, nullptr));
    uint32_t need = 0;
    ASSERT_EQ(0, r_ck_digest_ctx_construct(nullptr, impl, nullptr, &need, mem));
    EXPECT_EQ(need, (uint32_t)info_size + 8);
    alignas(8) unsigned char block[512];
    R_CK_DIGEST_CTX* ctx = nullptr;
    uint32_t size = (uint32_t)info_size;
    EXPECT_EQ(R_CK_DKERR_BAD_LEN, r_ck_digest_ctx_construct(&ctx, impl, block, &size, mem));
    size = need;
    ASSERT_EQ(0, r_ck_digest_ctx_construct(&ctx, impl, block, &size, mem));
    r_ck_digest_ctx_init(ctx);
    r_ck_digest_ctx_update(ctx, (const unsigned char*)"abc", 3);
    // Final with an area one byte short refuses and keeps the message.
    unsigned char out[32];
    EXPECT_EQ(R_CK_DKERR_BUF_SMALL, impl->driver->final(ctx, out, 31, impl->driver));
    ASSERT_EQ(0, r_ck_digest_ctx_final(ctx, out));
    EXPECT_EQ(hex(out, 32), hex(evp_md_digest(EVP_sha256(), Bytes{'a', 'b', 'c'})));
    // A context not made by new has no state transport.
    uint32_t len = 0;
    EXPECT_EQ(R_CK_DKERR_NOT_KEYED, r_ck_digest_ctx_get_state(ctx, nullptr, &len, 0));
    r_ck_digest_ctx_free(ctx);
}

// With every processor feature masked the selectors fall back to the
// portable records, and the digests do not change.
TEST_F(DigestCores, PortableOnlySelection) {
    const Bytes msg = pattern(500, 31);
    const Bytes sha1 = run_digest(r_ck_sha1_impl_select(), mem, msg);
    const Bytes sha256 = run_digest(ri_digest_select_sha256(), mem, msg);
    const Bytes sha224 = run_digest(ri_digest_select_sha224(), mem, msg);
    uint32_t all[R_CPU_FEATURE_WORDS];
    for (uint32_t& w : all) w = 0xffffffffu;
    r_cpu_features_mask_set(all, R_CPU_FEATURE_WORDS);
    const R_CK_DIGEST_IMPL* p1 = r_ck_sha1_impl_select();
    EXPECT_TRUE(p1 == ri_impl_sha1_ck_64() || p1 == ri_impl_sha1_786p_64()) << p1->name;
    EXPECT_EQ(ri_digest_select_sha256(), ri_impl_sha256_k8_64_fast());
    EXPECT_EQ(ri_digest_select_sha224(), ri_impl_sha224_k8_64_fast());
    int count = 0;
    ri_digest_list_sha256(&count);
    EXPECT_EQ(count, 1) << "the SHA-extension record is listed only when usable";
    EXPECT_EQ(hex(run_digest(p1, mem, msg)), hex(sha1));
    EXPECT_EQ(hex(run_digest(ri_digest_select_sha256(), mem, msg)), hex(sha256));
    EXPECT_EQ(hex(run_digest(ri_digest_select_sha224(), mem, msg)), hex(sha224));
    r_cpu_features_mask_clear();
}

// The SHA-224/256 selectors keep their choice until the features change:
// masking only the SHA extensions after a first choice moves them off the
// SHA-extension records at once, clearing the mask brings the first choice
// back, and the digests never change.
TEST_F(DigestCores, SelectionFollowsEveryMaskChange) {
    const Bytes msg = pattern(300, 17);
    const R_CK_DIGEST_IMPL* first256 = ri_digest_select_sha256();
    const R_CK_DIGEST_IMPL* first224 = ri_digest_select_sha224();
    const std::string want256 = hex(run_digest(first256, mem, msg));
    const std::string want224 = hex(run_digest(first224, mem, msg));
    uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
    mask[R_CPU_FEATURE_SHA / 32] = 1u << (R_CPU_FEATURE_SHA % 32);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
        const R_CK_DIGEST_IMPL* masked256 = ri_digest_select_sha256();
        const R_CK_DIGEST_IMPL* masked224 = ri_digest_select_sha224();
        EXPECT_NE(std::string(masked256->name), "sha256 intel");
        EXPECT_NE(std::string(masked224->name), "sha224 intel");
        EXPECT_EQ(hex(run_digest(masked256, mem, msg)), want256);
        EXPECT_EQ(hex(run_digest(masked224, mem, msg)), want224);
        r_cpu_features_mask_clear();
        EXPECT_EQ(ri_digest_select_sha256(), first256);
        EXPECT_EQ(ri_digest_select_sha224(), first224);
    }
}

// The records whose block routine picks a processor path inside itself
// (SHA-384/512: AVX-512 or AVX2 schedule and BMI2 rounds; SHA-3: BMI
// permutation), and
// MD5, whose one form must give the same result either way.
struct PathCase {
    const R_CK_DIGEST_IMPL* (*rec)();
    const EVP_MD* (*evp)();
};
const PathCase path_cases[] = {
    {ri_impl_sha384_k8_64_fast, EVP_sha384},
    {ri_impl_sha512_k8_64_fast, EVP_sha512},
    {ri_impl_sha512_224_k8_64_fast, EVP_sha512_224},
    {ri_impl_sha512_256_k8_64_fast, EVP_sha512_256},
    {ri_impl_sha3_224_c_fast, EVP_sha3_224},
    {ri_impl_sha3_256_c_fast, EVP_sha3_256},
    {ri_impl_sha3_384_c_fast, EVP_sha3_384},
    {ri_impl_sha3_512_c_fast, EVP_sha3_512},
    {ri_impl_md5_k8_64, EVP_md5},
};

// SHA-384/512 (AVX-512 or AVX2 schedule of block groups, BMI2 rounds) and SHA-3 (BMI
// permutation) pick their processor path inside the one record; with the
// features masked they run the portable code. Both agree with OpenSSL for
// odd and even block counts and for inputs split across updates.
TEST_F(DigestCores, ProcessorPathsMatchPortableWithFeaturesMasked) {
    const size_t lengths[] = {0, 1, 111, 128, 129, 256, 300, 384, 512, 640, 1000, 5 * 144 + 3, 16384 + 7};
    uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
    for (uint32_t bit : {R_CPU_FEATURE_AVX2, R_CPU_FEATURE_BMI1, R_CPU_FEATURE_BMI2})
        mask[bit / 32] |= 1u << (bit % 32);
    for (const PathCase& c : path_cases) {
        const R_CK_DIGEST_IMPL* impl = c.rec();
        for (size_t n : lengths) {
            const Bytes msg = pattern(n, (unsigned)n + 3);
            const std::string expect = hex(evp_md_digest(c.evp(), msg));
            EXPECT_EQ(expect, hex(run_digest(impl, mem, msg))) << impl->name << " length " << n;
            EXPECT_EQ(expect, hex(run_digest(impl, mem, msg, 200))) << impl->name << " split, length " << n;
            r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
            EXPECT_EQ(0, r_cpu_feature_test(R_CPU_FEATURE_BMI2));
            EXPECT_EQ(expect, hex(run_digest(impl, mem, msg))) << impl->name << " portable, length " << n;
            EXPECT_EQ(expect, hex(run_digest(impl, mem, msg, 200))) << impl->name << " portable split, length " << n;
            r_cpu_features_mask_clear();
        }
    }
}

// Digest of data fed in the pieces that the cut points give.
Bytes run_pieces(const R_CK_DIGEST_IMPL* impl, R_MEM* mem, const Bytes& data, const std::vector<size_t>& cuts) {
    R_CK_DIGEST_CTX* ctx = nullptr;
    if (r_ck_digest_ctx_new(&ctx, impl, mem) != 0) return {};
    r_ck_digest_ctx_init(ctx);
    size_t from = 0;
    for (size_t cut : cuts) {
        r_ck_digest_ctx_update(ctx, data.data() + from, (unsigned)(cut - from));
        from = cut;
    }
    r_ck_digest_ctx_update(ctx, data.data() + from, (unsigned)(data.size() - from));
    Bytes out(impl->digest_len);
    if (r_ck_digest_ctx_final(ctx, out.data()) != 0) out.clear();
    r_ck_digest_ctx_free(ctx);
    return out;
}

// The processor paths (SHA-384/512: schedule of the next block group
// between BMI2 rounds; SHA-3: BMI permutation; MD5) against the portable
// code with those features masked and against OpenSSL, on random lengths
// from empty to several blocks fed in random pieces (odd sizes, empty pieces,
// pieces ending inside a block).
TEST_F(DigestCores, ProcessorPathsMatchPortableOnRandomLengthsAndSplits) {
    std::mt19937 rng(20261213);
    for (const PathCase& c : path_cases) {
        const R_CK_DIGEST_IMPL* impl = c.rec();
        const size_t B = impl->block_len;
        for (int iter = 0; iter < 40; iter++) {
            const size_t n = rng() % (7 * B + 1);
            const Bytes msg = pattern(n, rng());
            std::vector<size_t> cuts;
            const size_t pieces = rng() % 4;
            for (size_t i = 0; i < pieces; i++) cuts.push_back(n == 0 ? 0 : rng() % (n + 1));
            std::sort(cuts.begin(), cuts.end());
            const std::string expect = hex(evp_md_digest(c.evp(), msg));
            EXPECT_EQ(expect, hex(run_pieces(impl, mem, msg, cuts))) << impl->name << " length " << n;
            halvtest::CpuFeatureMask portable({R_CPU_FEATURE_AVX2, R_CPU_FEATURE_BMI1, R_CPU_FEATURE_BMI2});
            ASSERT_EQ(0, r_cpu_feature_test(R_CPU_FEATURE_AVX2));
            EXPECT_EQ(expect, hex(run_pieces(impl, mem, msg, cuts))) << impl->name << " portable, length " << n;
        }
    }
}

// The SHA-512 block routine called directly on 1 to 9 blocks (whole groups
// of four and of two, and every shorter last group) at an odd address gives
// the portable result, on the AVX-512 path (where the processor has it) and
// on the AVX2 path.
TEST_F(DigestCores, Sha512BlockCountsMatchPortable) {
    const std::vector<int> avx2_steps = {R_CPU_FEATURE_AVX512F}, portable = {R_CPU_FEATURE_AVX2};
    for (size_t blocks = 1; blocks <= 9; blocks++) {
        const Bytes buf = pattern(128 * blocks + 1, (unsigned)blocks + 100);
        const unsigned char* data = buf.data() + 1;
        alignas(8) unsigned char fast[72], avx2[72], slow[72];
        ri_sha512_init(fast, 0, nullptr);
        ri_sha512_init(avx2, 0, nullptr);
        ri_sha512_init(slow, 0, nullptr);
        // Run on from the state reached by the blocks with one more: the
        // chaining words carry over.
        for (size_t len : {128 * blocks, size_t(128)}) {
            ri_sha512_k8_64_block(fast, data, len, nullptr);
            {
                halvtest::CpuFeatureMask masked(avx2_steps);
                ri_sha512_k8_64_block(avx2, data, len, nullptr);
            }
            {
                halvtest::CpuFeatureMask masked(portable);
                ri_sha512_k8_64_block(slow, data, len, nullptr);
            }
            EXPECT_EQ(hex(slow, 64), hex(fast, 64)) << blocks << " blocks, then " << len << " bytes";
            EXPECT_EQ(hex(slow, 64), hex(avx2, 64)) << blocks << " blocks, then " << len << " bytes, AVX2 path";
        }
    }
}

// The SHA-384/512 family (the first four path cases) shares one block
// routine; its processor paths need AVX2, BMI1 and BMI2 together, so masking
// any one of them alone must give the portable rounds, and the AVX-512 path
// needs AVX-512F and AVX-512BW, so masking either gives the AVX2 path. Each
// case is checked against OpenSSL.
const std::vector<PathCase> sha512_members(path_cases, path_cases + 4);
const halvtest::FeatureCase sha512_feature_cases[] = {
    {"all features", {}},
    {"AVX-512F masked", {R_CPU_FEATURE_AVX512F}},
    {"AVX-512BW masked", {R_CPU_FEATURE_AVX512BW}},
    {"AVX2 masked", {R_CPU_FEATURE_AVX2}},
    {"BMI1 masked", {R_CPU_FEATURE_BMI1}},
    {"BMI2 masked", {R_CPU_FEATURE_BMI2}},
};

// Every length from empty to 300 bytes, in one update and in 17-byte pieces.
TEST_F(DigestCores, Sha512FamilyEveryShortLengthUnderEachFeatureMask) {
    for (const PathCase& m : sha512_members) {
        const R_CK_DIGEST_IMPL* impl = m.rec();
        ASSERT_EQ(128, int(impl->block_len)) << impl->name << " is not of the SHA-512 family";
        for (size_t n = 0; n <= 300; n++) {
            const Bytes msg = pattern(n, (unsigned)n + 7);
            const std::string expect = hex(evp_md_digest(m.evp(), msg));
            for (const halvtest::FeatureCase& fc : sha512_feature_cases) {
                halvtest::CpuFeatureMask masked(fc.masked);
                for (int bit : fc.masked) ASSERT_EQ(0, r_cpu_feature_test(bit)) << fc.name;
                EXPECT_EQ(expect, hex(run_digest(impl, mem, msg))) << impl->name << ", " << fc.name << ", length " << n;
                EXPECT_EQ(expect, hex(run_digest(impl, mem, msg, 17)))
                    << impl->name << ", " << fc.name << ", 17-byte pieces, length " << n;
            }
        }
    }
}

// Random lengths up to 64 KiB (many block pairs, odd tails) fed in random
// pieces, under each feature mask.
TEST_F(DigestCores, Sha512FamilyRandomLongInputsAndSplitsUnderEachFeatureMask) {
    std::mt19937 rng(20261213u ^ 512u);
    for (const PathCase& m : sha512_members) {
        const R_CK_DIGEST_IMPL* impl = m.rec();
        ASSERT_EQ(128, int(impl->block_len)) << impl->name << " is not of the SHA-512 family";
        for (int iter = 0; iter < 8; iter++) {
            const size_t n = iter == 0 ? 65536 : rng() % (65536 + 1);
            const Bytes msg = pattern(n, rng());
            std::vector<size_t> cuts;
            const size_t pieces = rng() % 6;
            for (size_t i = 0; i < pieces; i++) cuts.push_back(rng() % (n + 1));
            std::sort(cuts.begin(), cuts.end());
            const std::string expect = hex(evp_md_digest(m.evp(), msg));
            for (const halvtest::FeatureCase& fc : sha512_feature_cases) {
                halvtest::CpuFeatureMask masked(fc.masked);
                for (int bit : fc.masked) ASSERT_EQ(0, r_cpu_feature_test(bit)) << fc.name;
                EXPECT_EQ(expect, hex(run_pieces(impl, mem, msg, cuts)))
                    << impl->name << ", " << fc.name << ", length " << n << " in " << cuts.size() + 1 << " pieces";
            }
        }
    }
}

// The block routine called directly on 10 to 40 blocks and on 512 (many
// groups, the next group's schedule built inside the rounds, every shorter
// last group) at each alignment, from the SHA-384 and SHA-512 starting
// states, against the portable rounds, on the AVX-512 path (where the
// processor has it) and on the AVX2 path.
TEST_F(DigestCores, Sha512BlockRoutineOnManyPairsMatchesPortable) {
    using Init = int (*)(void*, int, const R_CK_DIGEST_CORE*);
    const Init inits[] = {ri_sha384_init, ri_sha512_init};
    std::vector<size_t> counts;
    for (size_t b = 10; b <= 40; b++) counts.push_back(b);
    counts.push_back(512);
    for (Init init : inits) {
        for (size_t blocks : counts) {
            const size_t shift = blocks % 8;
            const Bytes buf = pattern(128 * blocks + shift, (unsigned)blocks + 300);
            const unsigned char* data = buf.data() + shift;
            alignas(8) unsigned char fast[72], avx2[72], slow[72], start[72];
            init(fast, 0, nullptr);
            init(avx2, 0, nullptr);
            init(slow, 0, nullptr);
            init(start, 0, nullptr);
            ri_sha512_k8_64_block(fast, data, 128 * blocks, nullptr);
            {
                halvtest::CpuFeatureMask avx2_steps({R_CPU_FEATURE_AVX512F});
                ri_sha512_k8_64_block(avx2, data, 128 * blocks, nullptr);
            }
            {
                halvtest::CpuFeatureMask portable({R_CPU_FEATURE_AVX2});
                ri_sha512_k8_64_block(slow, data, 128 * blocks, nullptr);
            }
            ASSERT_EQ(hex(slow, 64), hex(fast, 64)) << blocks << " blocks at offset " << shift;
            ASSERT_EQ(hex(slow, 64), hex(avx2, 64)) << blocks << " blocks at offset " << shift << ", AVX2 path";
            EXPECT_NE(hex(start, 64), hex(fast, 64)) << blocks << " blocks left the chaining words as they were";
        }
    }
}

// The sponge marks itself finished after final and starts the next message
// at the next non-empty update; an empty update changes nothing.
TEST_F(DigestCores, SpongeRestartsAtTheNextNonEmptyUpdate) {
    const R_CK_DIGEST_IMPL* impl = ri_impl_sha3_256_c_fast();
    R_CK_DIGEST_CTX* ctx = nullptr;
    ASSERT_EQ(0, r_ck_digest_ctx_new(&ctx, impl, mem));
    const Bytes first = pattern(135, 41), second = pattern(136, 42);
    unsigned char out[32];
    r_ck_digest_ctx_init(ctx);
    r_ck_digest_ctx_update(ctx, first.data(), (unsigned)first.size());
    ASSERT_EQ(0, r_ck_digest_ctx_final(ctx, out));
    EXPECT_EQ(hex(out, 32), hex(evp_md_digest(EVP_sha3_256(), first)));
    const auto* drv = static_cast<const R_CK_KECCAK_DRV_STATE*>(ctx->drv_state);
    EXPECT_EQ(drv->finished, 1u);
    ASSERT_EQ(0, r_ck_digest_ctx_update(ctx, second.data(), 0));
    EXPECT_EQ(drv->finished, 1u) << "an empty update leaves the finished state";
    r_ck_digest_ctx_update(ctx, second.data(), (unsigned)second.size());
    ASSERT_EQ(0, r_ck_digest_ctx_final(ctx, out));
    EXPECT_EQ(hex(out, 32), hex(evp_md_digest(EVP_sha3_256(), second)));
    r_ck_digest_ctx_free(ctx);
}

}  // namespace
