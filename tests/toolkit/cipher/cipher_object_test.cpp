// The cipher object over every AES record: SP 800-38A vectors, random
// differential tests against OpenSSL for every mode, key size and split of
// the input, buffering and padding edge cases, IV handling and faults.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

#include "cipher_harness.h"
#include "support/wycheproof.h"

using namespace halvtest;

namespace {

// One row of the record table. The getter is kept beside the mode so that a test can build a raw
// context as well as a full object.
struct RecordCase {
    const char* name;
    int mode;
    const R_CK_CIPHER_IMPL* (*getter)(void);
    bool needs_aesni;
};

// Turns a record's getter into a function of the key length, so that one record can be tested with
// 16, 24 and 32 byte keys.
template <const R_CK_CIPHER_IMPL* (*G)(void)>
const R_CK_CIPHER_INFO* info_for(size_t key_len) {
    return fixed_info<G>(static_cast<int32_t>(key_len));
}

struct RecordEntry {
    RecordCase rc;
    const R_CK_CIPHER_INFO* (*info)(size_t);
};

// The getter is used twice, as a value and as a template argument; writing it once keeps the two
// from drifting apart.
#define REC(n, m, g, ni) \
    { {n, m, g, ni}, info_for<g> }
// The names are more than labels: they become the test names, and StateExportImportAcrossFamilies
// finds the portable record of a mode by looking for "_k8", so every mode listed needs one such
// entry.
const RecordEntry kRecords[] = {
    REC("ecb_ni_len", R_AES_MODE_ECB, ri_impl_aes_ecb_x86_intel_len, true),
    REC("ecb_ni", R_AES_MODE_ECB, ri_impl_aes_ecb_x86_intel, true),
    REC("ecb_k8", R_AES_MODE_ECB, ri_impl_aes_ecb_k8_64_len, false),
    REC("ecb_core2", R_AES_MODE_ECB, ri_impl_aes_ecb_core2_64, false),
    REC("cbc_ni", R_AES_MODE_CBC, ri_impl_aes_cbc_x86_intel_len, true),
    REC("cbc_k8", R_AES_MODE_CBC, ri_impl_aes_cbc_k8_64_len, false),
    REC("cbc_core2", R_AES_MODE_CBC, ri_impl_aes_cbc_core2_64_len, false),
    REC("cfb_ni", R_AES_MODE_CFB, ri_impl_aes_cfb128_x86_intel, true),
    REC("cfb_k8", R_AES_MODE_CFB, ri_impl_aes_cfb128_k8_64, false),
    REC("cfb_core2", R_AES_MODE_CFB, ri_impl_aes_cfb128_core2_64, false),
    REC("ofb_ni", R_AES_MODE_OFB, ri_impl_aes_ofb128_x86_intel, true),
    REC("ofb_k8", R_AES_MODE_OFB, ri_impl_aes_ofb128_k8_64, false),
    REC("ofb_core2", R_AES_MODE_OFB, ri_impl_aes_ofb128_core2_64, false),
    REC("ctr_ni", R_AES_MODE_CTR, ri_impl_aes_ctr_x86_intel_len, true),
    REC("ctr_k8", R_AES_MODE_CTR, ri_impl_aes_ctr_k8_64_3len, false),
    REC("ctr_core2", R_AES_MODE_CTR, ri_impl_aes_ctr_core2_64_3len, false),
    REC("cfb64_ni", R_AES_MODE_CFB64, ri_impl_aes_cfb64_128_x86_intel, true),
    REC("cfb64_k8", R_AES_MODE_CFB64, ri_impl_aes_cfb64_128_k8_64, false),
    REC("cfb64_core2", R_AES_MODE_CFB64, ri_impl_aes_cfb64_128_core2_64, false),
};
#undef REC

class RecordTest : public ::testing::TestWithParam<RecordEntry> {
protected:
    // A skip raised in SetUp keeps the test body from running, so AES-NI code is never entered on
    // a processor that lacks it.
    void SetUp() override {
        if (GetParam().rc.needs_aesni && !have_aesni()) GTEST_SKIP() << "no AES-NI on this processor";
    }
    // Relies on ECB and CBC having the lowest mode numbers; a block mode numbered above CBC would
    // be treated as a stream mode here.
    bool block_mode() const { return GetParam().rc.mode <= R_AES_MODE_CBC; }
};

struct Sp80038a {
    int mode;
    const char* key;
    const char* iv;
    const char* ct;
};
// Four blocks, shared by all the vectors below.
const char* kSpPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kK128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kK192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* kK256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kIv = "000102030405060708090a0b0c0d0e0f";
// The last byte is ff, so the very first counter step has to carry: a block ending fd fe ff is
// followed by one ending fd ff 00.
const char* kCtr = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// SP 800-38A Appendix F.1, F.2, F.3.13-F.3.18, F.4, F.5.
const Sp80038a kSp[] = {
    {R_AES_MODE_ECB, kK128, "",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {R_AES_MODE_ECB, kK192, "",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {R_AES_MODE_ECB, kK256, "",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {R_AES_MODE_CBC, kK128, kIv,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {R_AES_MODE_CBC, kK192, kIv,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {R_AES_MODE_CBC, kK256, kIv,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {R_AES_MODE_CFB, kK128, kIv,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {R_AES_MODE_CFB, kK192, kIv,
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {R_AES_MODE_CFB, kK256, kIv,
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
    {R_AES_MODE_OFB, kK128, kIv,
     "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
    {R_AES_MODE_OFB, kK192, kIv,
     "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401"
     "8d9a9aeac0f6596f559c6d4daf59a5f26d9f200857ca6c3e9cac524bd9acc92a"},
    {R_AES_MODE_OFB, kK256, kIv,
     "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
     "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
    {R_AES_MODE_CTR, kK128, kCtr,
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {R_AES_MODE_CTR, kK192, kCtr,
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {R_AES_MODE_CTR, kK256, kCtr,
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

TEST_P(RecordTest, Sp80038aVectorsWholeAndSplit) {
    const RecordEntry& re = GetParam();
    int found = 0;
    for (const auto& v : kSp) {
        // Each record is run against the vectors of its own mode, and found counts them for the
        // check after the loop.
        if (v.mode != re.rc.mode) continue;
        ++found;
        const Bytes key = hex(v.key), iv = hex(v.iv), pt = hex(kSpPlain), ct = hex(v.ct);
        for (const std::vector<size_t>& splits : {std::vector<size_t>{}, {1, 15, 17, 3}, {16, 16}, {7}}) {
            // Block modes keep the unsplit run and {16, 16}; the lists starting with 1 and 7 are
            // left to the stream modes, where they stop and resume in the middle of a block.
            if (block_mode() && !splits.empty() && splits[0] % 16) continue;
            CipherObj enc(re.info(key.size()));
            ASSERT_EQ(enc.status(), 0);
            ASSERT_EQ(enc.set_int(41020, 0), 0);
            // ECB vectors carry an empty IV string, which is passed on as no IV at all rather than
            // as one of length zero.
            ASSERT_EQ(enc.init(&key, iv.empty() ? nullptr : &iv, 1), 0);
            Bytes out;
            ASSERT_EQ(enc.run(pt, splits, &out), 0);
            EXPECT_EQ(tohex(out), tohex(ct)) << re.rc.name;
            CipherObj dec(re.info(key.size()));
            ASSERT_EQ(dec.set_int(41020, 0), 0);
            ASSERT_EQ(dec.init(&key, iv.empty() ? nullptr : &iv, 0), 0);
            ASSERT_EQ(dec.run(ct, splits, &out), 0);
            EXPECT_EQ(tohex(out), kSpPlain) << re.rc.name;
        }
    }
    // Without this count a mode that matched no vector would pass without testing anything. Three
    // are expected, one for each key size; the table has none for CFB64, which is covered by the
    // random test instead.
    if (re.rc.mode != R_AES_MODE_CFB64) {
        EXPECT_EQ(found, 3);
    }
}

TEST_P(RecordTest, RandomDifferentialAgainstReference) {
    const RecordEntry& re = GetParam();
    // All records of one mode draw the same sequence, so a failure in one family can be compared
    // directly with the others.
    std::mt19937 rng(1234 + re.rc.mode);
    for (size_t kl : {16u, 24u, 32u}) {
        for (int iter = 0; iter < 25; ++iter) {
            // Even rounds pad the block modes and may have any length. Odd rounds cut the message
            // to whole blocks, for example 299 to 288, because without padding a leftover could
            // not be finished.
            const bool pad = block_mode() && (iter % 2 == 0);
            size_t len = rng() % 300;
            if (block_mode() && !pad) len -= len % 16;
            const Bytes key = random_bytes(rng, kl), iv = random_bytes(rng, 16), pt = random_bytes(rng, len);
            std::vector<size_t> splits;
            for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) {
                size_t s = rng() % 70;
                // Unpadded rounds also split on block boundaries, so 69 becomes 64 and small
                // values become empty updates. Padded rounds keep odd sizes and thereby exercise
                // the partial-block buffer.
                if (block_mode() && !pad) s -= s % 16;
                splits.push_back(s);
            }
            const Bytes want = reference(re.rc.mode, key, iv, pt, true, pad);
            CipherObj enc(re.info(kl));
            ASSERT_EQ(enc.set_int(41020, pad ? 1 : 0), 0);
            ASSERT_EQ(enc.init(&key, re.rc.mode == R_AES_MODE_ECB ? nullptr : &iv, 1), 0);
            Bytes ct;
            ASSERT_EQ(enc.run(pt, splits, &ct), 0) << re.rc.name << " len " << len;
            ASSERT_EQ(tohex(ct), tohex(want)) << re.rc.name << " key " << kl << " len " << len;
            CipherObj dec(re.info(kl));
            ASSERT_EQ(dec.set_int(41020, pad ? 1 : 0), 0);
            ASSERT_EQ(dec.init(&key, re.rc.mode == R_AES_MODE_ECB ? nullptr : &iv, 0), 0);
            Bytes back;
            ASSERT_EQ(dec.run(ct, splits, &back), 0);
            // The ciphertext already equals the reference, so this comparison tests decryption by
            // itself, using the same pieces as encryption.
            ASSERT_EQ(back, pt) << re.rc.name;
        }
    }
}

TEST_P(RecordTest, InPlaceEqualsSeparateBuffers) {
    const RecordEntry& re = GetParam();
    std::mt19937 rng(99);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
    // Ten blocks, enough for a loop that handles several blocks at a time to be entered. Overlap
    // mistakes show up there, when output is stored before later input has been loaded.
    const Bytes pt = random_bytes(rng, 160);
    CipherObj a(re.info(16)), b(re.info(16));
    a.set_int(41020, 0);
    b.set_int(41020, 0);
    const Bytes* ivp = re.rc.mode == R_AES_MODE_ECB ? nullptr : &iv;
    ASSERT_EQ(a.init(&key, ivp, 1), 0);
    ASSERT_EQ(b.init(&key, ivp, 1), 0);
    Bytes sep(pt.size()), inplace = pt;
    // Each length goes in as the capacity and comes back as the count written. Padding is off, so
    // the full 160 bytes are due from a single update.
    unsigned int n1 = 160, n2 = 160;
    ASSERT_EQ(a.update(pt.data(), 160, sep.data(), &n1), 0);
    ASSERT_EQ(b.update(inplace.data(), 160, inplace.data(), &n2), 0);
    EXPECT_EQ(n1, 160u);
    EXPECT_EQ(sep, inplace);
}

TEST_P(RecordTest, StateExportImportAcrossFamilies) {
    // A state exported from this record continues in the portable record of
    // the same mode (and back), whatever family produced it.
    const RecordEntry& re = GetParam();
    const RecordEntry* portable = nullptr;
    // Matches exactly one entry for each mode. When the tested record is itself the portable one,
    // the test becomes a plain export and import within one family.
    for (const auto& r : kRecords)
        if (r.rc.mode == re.rc.mode && std::string(r.rc.name).find("_k8") != std::string::npos) portable = &r;
    ASSERT_NE(portable, nullptr);
    std::mt19937 rng(5);
    const Bytes key = random_bytes(rng, 24), iv = random_bytes(rng, 16), pt = random_bytes(rng, 96);
    // The uninterrupted run, which gives the bytes that the two joined halves have to reproduce.
    CipherObj whole(re.info(24));
    whole.set_int(41020, 0);
    ASSERT_EQ(whole.init(&key, re.rc.mode == R_AES_MODE_ECB ? nullptr : &iv, 1), 0);
    Bytes want(96);
    unsigned int n = 96;
    ASSERT_EQ(whole.update(pt.data(), 96, want.data(), &n), 0);

    CipherObj first(re.info(24));
    first.set_int(41020, 0);
    ASSERT_EQ(first.init(&key, re.rc.mode == R_AES_MODE_ECB ? nullptr : &iv, 1), 0);
    Bytes got(96);
    // Block modes stop after three whole blocks. Stream modes stop at 37, which is 5 bytes past a
    // boundary for 16-byte and for 8-byte segments alike, so the exported state must carry the
    // position as well as the IV.
    const unsigned int split = block_mode() ? 48 : 37;
    n = split;
    ASSERT_EQ(first.update(pt.data(), split, got.data(), &n), 0);
    // Borrowed from the object, which still owns it; the test must not free it.
    R_CK_CIPHER_CTX* ctx = first.state()->ctx;
    uint32_t need = 0;
    // A null buffer asks for the size alone.
    ASSERT_EQ(ri_cipher_ctx_get_state(ctx, nullptr, &need, 0), 0);
    Bytes blob(need);
    uint32_t short_len = 0;
    // One byte too few has to be refused with an error, not answered with a truncated state.
    EXPECT_EQ(ri_cipher_ctx_get_state(ctx, blob.data(), &short_len, need - 1), R_CK_E_BUF_SMALL);
    uint32_t got_len = 0;
    ASSERT_EQ(ri_cipher_ctx_get_state(ctx, blob.data(), &got_len, need), 0);
    ASSERT_EQ(got_len, need);

    R_MEM* mem = nullptr;
    R_MEM_new_default(&mem);
    R_CK_CIPHER_CTX* other = nullptr;
    ASSERT_EQ(ri_cipher_ctx_new(&other, portable->rc.getter(), mem), 0);
    uint32_t used = 0;
    // The new context has been given neither key, IV nor direction, so everything needed to go on
    // encrypting has to come out of the blob. An exported state must therefore be handled like the
    // key itself.
    ASSERT_EQ(ri_cipher_ctx_set_state(other, blob.data(), &used, need), 0);
    EXPECT_EQ(used, need);
    // The portable record writes the remaining 48 or 59 bytes directly behind the first part, so
    // one comparison covers both halves and the seam.
    ASSERT_EQ(ri_cipher_ctx_process(other, got.data() + split, pt.data() + split, 96 - split), 0);
    EXPECT_EQ(got, want);
    ri_cipher_ctx_free(other);
    R_MEM_delete(&mem);
}

INSTANTIATE_TEST_SUITE_P(AesRecords, RecordTest, ::testing::ValuesIn(kRecords),
                         [](const ::testing::TestParamInfo<RecordEntry>& i) { return std::string(i.param.rc.name); });

// ---------------------------------------------------------------------------
// The object as selected for this processor, and with features masked.

TEST(CipherSelection, SelectorsPreferAesNiAndFallBackWhenMasked) {
    if (have_aesni()) {
        EXPECT_STREQ(ri_aes_ctr_select()->name, "aes-ctr x86 intel len");
        EXPECT_STREQ(ri_aes_cbc_select()->name, "aes-cbc x86 intel len");
        // Starts at -1 so that the expected 0 proves the function wrote it.
        int all = -1;
        const R_CK_CIPHER_IMPL* const* l = ri_list_aes_cbc(&all);
        // The list is in order of preference and ends with a null entry; the first entry is what
        // the selector is expected to return.
        ASSERT_NE(l[0], nullptr);
        EXPECT_STREQ(l[0]->name, "aes-cbc x86 intel len");
        EXPECT_STREQ(l[1]->name, "aes-cbc k8 64 len");
        EXPECT_STREQ(l[2]->name, "aes-cbc core2 64 len");
        EXPECT_EQ(l[3], nullptr);
        EXPECT_EQ(all, 0) << "the VIA record is never usable here";
    }
    {
        // Lives until the closing brace of this block. The check after the block, that AES-NI is
        // selected again, depends on its destructor having run.
        PortableOnly masked;
        // The preferred portable record depends on the processor family for CTR and ECB, so the
        // expected name is worked out from the same feature word. The CBC list is expected in one
        // order for every family.
        const uint32_t fam = r_cpu_features_get(nullptr, 0, 0);
        const bool core2 = fam == 4106 || (fam >= 4108 && fam <= 4111);
        EXPECT_STREQ(ri_aes_ctr_select()->name, core2 ? "aes-ctr core2 64 3len" : "aes-ctr k8 64 3len");
        EXPECT_STREQ(ri_aes_ecb_select()->name, core2 ? "aes-ecb core2 64" : "aes-ecb k8 64 len");
        int all = -1;
        const R_CK_CIPHER_IMPL* const* l = ri_list_aes_cbc(&all);
        EXPECT_STREQ(l[0]->name, "aes-cbc k8 64 len");
        EXPECT_STREQ(l[1]->name, "aes-cbc core2 64 len");
        EXPECT_EQ(l[2], nullptr);
        EXPECT_EQ(all, 0);
        // A builder called without the flag output writes nothing there.
        EXPECT_NE(ri_list_aes_ctr(nullptr)[0], nullptr);
    }
    // An empty requirement names no capability, so it is met on any processor.
    EXPECT_EQ(r_ck_cpu_capability_mask(0), 1);
    if (have_aesni()) {
        EXPECT_STREQ(ri_aes_ctr_select()->name, "aes-ctr x86 intel len") << "mask removed";
    }
}

// A requirement is met only when every capability it names is present: a
// masked capability fails exactly the requirements that name it, and a bit
// outside the capability table is never met.
TEST(CipherSelection, CapabilityMaskTestsEveryRequiredCapability) {
    // Bit positions in a record's requirement word. They are a numbering of their own, separate
    // from the R_CPU_FEATURE_ indices used to build the mask below.
    const uint32_t sse2 = 1u << 16, aes = 1u << 10, pclmul = 1u << 11, avx2 = 1u << 7;
    const bool have_aes = r_cpu_feature_test(R_CPU_FEATURE_AES) && r_cpu_feature_test(R_CPU_FEATURE_SSE2);
    EXPECT_EQ(r_ck_cpu_capability_mask(sse2 | aes), have_aes ? 1 : 0);
    EXPECT_EQ(r_ck_cpu_capability_mask(1u << 22), 0);
    // The unknown bit alone decides the result: it fails the requirement even where SSE2 is
    // present.
    EXPECT_EQ(r_ck_cpu_capability_mask(sse2 | (1u << 31)), 0);
    uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
    // A feature index is split into word and bit, so an index of 40 would be bit 8 of word 1. A
    // set bit hides the feature.
    mask[R_CPU_FEATURE_AES / 32] |= 1u << (R_CPU_FEATURE_AES % 32);
    r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
    // The expected values are computed while the mask is in force. Requirements naming AES must
    // give 0, and the others follow what the processor really has.
    const struct {
        uint32_t requirement;
        int expect;
    } cases[] = {
        {aes, 0},
        {sse2 | aes, 0},
        {sse2 | aes | pclmul | avx2, 0},
        {sse2, r_cpu_feature_test(R_CPU_FEATURE_SSE2)},
        {pclmul, r_cpu_feature_test(R_CPU_FEATURE_PCLMULQDQ)},
        {sse2 | pclmul, r_cpu_feature_test(R_CPU_FEATURE_SSE2) && r_cpu_feature_test(R_CPU_FEATURE_PCLMULQDQ)},
    };
    // EXPECT, not ASSERT, so that a mismatch does not leave the test before the mask is cleared.
    for (const auto& c : cases)
        EXPECT_EQ(r_ck_cpu_capability_mask(c.requirement), c.expect) << std::hex << c.requirement;
    // The mask is process-wide; left in place, it would change which records the later tests
    // select.
    r_cpu_features_mask_clear();
}

TEST(CipherSelection, RecordInformationItems) {
    const R_CK_CIPHER_IMPL* r = ri_impl_aes_cbc_k8_64_len();
    int32_t v = 0;
    void* p = nullptr;
    // Numeric items come back through the integer and the name through the pointer, so the output
    // an item does not use may be null.
    EXPECT_EQ(r_ck_impl_get_info(r, nullptr, 1, &v, nullptr), 0);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(r_ck_impl_get_info(r, nullptr, 6, &v, nullptr), 0);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(r_ck_impl_get_info(r, nullptr, 7, &v, nullptr), 0);
    EXPECT_EQ(v, 264 + 34);
    EXPECT_EQ(r_ck_impl_get_info(r, nullptr, 15, nullptr, &p), 0);
    EXPECT_STREQ(static_cast<const char*>(p), "aes-cbc k8 64 len");
    // An item this record cannot answer and a missing record give different errors, even with both
    // outputs supplied.
    EXPECT_EQ(r_ck_impl_get_info(r, nullptr, 5, &v, &p), R_CK_E_NO_ITEM);
    EXPECT_EQ(r_ck_impl_get_info(nullptr, nullptr, 1, &v, &p), R_CK_E_NULL);
    EXPECT_EQ(r_impl_get_field(ri_impl_aes_cbc_x86_intel_len()), 0x20201u);
    // The requirement words use the bit numbers of the previous test: 0x90402 includes bits 10 and
    // 16, AES and SSE2, while 0x10203 has bit 16 but not bit 10.
    EXPECT_EQ(ri_impl_aes_ctr_x86_intel_len()->cpu_req, 0x90402u);
    EXPECT_EQ(ri_impl_aes_ctr_core2_64_3len()->cpu_req, 0x10203u);
}

// Every mode through the object the selector picks, with the processor's
// features and then portable only, against OpenSSL.
TEST(CipherSelection, SelectedAndPortableObjectsMatchOpenSsl) {
    std::mt19937 rng(77);
    for (int pass = 0; pass < 2; ++pass) {
        // The mask exists in the second pass alone and is released at the end of it. It has to be
        // in place before the objects are created, so that it affects which record they pick.
        std::unique_ptr<PortableOnly> masked;
        if (pass == 1) masked = std::make_unique<PortableOnly>();
        for (int mode : {R_AES_MODE_ECB, R_AES_MODE_CBC, R_AES_MODE_CFB, R_AES_MODE_OFB, R_AES_MODE_CTR}) {
            for (size_t kl : {16u, 24u, 32u}) {
                const Bytes key = random_bytes(rng, kl), iv = random_bytes(rng, 16);
                // The object is never told about padding here; this relies on ECB and CBC padding
                // by default, and the reference has to be told to do the same.
                const bool pad = mode <= R_AES_MODE_CBC;
                const Bytes pt = random_bytes(rng, 1000 + rng() % 100);
                CipherObj enc(ri_aes_cipher_info(mode, static_cast<unsigned int>(kl)));
                const char* name = nullptr;
                ASSERT_EQ(r_ck_cipher_get_info(enc.obj(), 30027, &name), 0);
                if (pass == 1) {
                    // Shows that the second pass really ran on portable code; without it the pass
                    // could repeat the first unnoticed.
                    EXPECT_EQ(std::string(name).find("intel"), std::string::npos) << name;
                }
                ASSERT_EQ(enc.init(&key, mode == R_AES_MODE_ECB ? nullptr : &iv, 1), 0);
                Bytes ct;
                // The pieces end at 100, 103 and 603, none of them a multiple of 16, so block
                // modes have to join partial blocks across updates.
                ASSERT_EQ(enc.run(pt, {100, 3, 500}, &ct), 0);
                EXPECT_EQ(ct, evp_run(mode, key, mode == R_AES_MODE_ECB ? Bytes{} : iv, pt, true, pad)) << name;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Buffering, padding and IV handling of the object.

class AesCbcObject : public ::testing::Test {
protected:
    // Not const, because an R_ITEM takes a plain pointer to the IV bytes in the stored-IV test.
    Bytes key = hex(kK128);
    Bytes iv = hex(kIv);
};

TEST_F(AesCbcObject, PkcsPaddingUpdatesAndHeldOutput) {
    // 17 bytes: one full block and a single byte, so the padded ciphertext is 32 bytes long.
    const Bytes pt = hex("000102030405060708090a0b0c0d0e0f10");
    const Bytes want = evp_run(R_AES_MODE_CBC, key, iv, pt, true, true);
    {
        CipherObj c(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
        ASSERT_EQ(c.init(&key, &iv, 1), 0);
        Bytes out(64);
        // Must be set again before every call: it passes the capacity in and is overwritten with
        // the count written.
        unsigned int n = 32;
        ASSERT_EQ(c.update(pt.data(), 5, out.data(), &n), 0);
        EXPECT_EQ(n, 0u);
        n = 32;
        // 5 held bytes and 11 new ones complete a block. When encrypting it is released at once,
        // as padding can only follow it.
        ASSERT_EQ(c.update(pt.data() + 5, 11, out.data(), &n), 0);
        EXPECT_EQ(n, 16u);
        unsigned int m = 32;
        ASSERT_EQ(c.update(pt.data() + 16, 1, out.data() + 16, &m), 0);
        EXPECT_EQ(m, 0u);
        // Final with a null output asks for the length: held + buffer size.
        unsigned int need = 0;
        ASSERT_EQ(c.final(nullptr, &need), 0);
        EXPECT_EQ(need, 16u);
        // The length query did not end the message, so the real final can still follow. It fills
        // the one held byte up with 15 pad bytes.
        m = 32;
        ASSERT_EQ(c.final(out.data() + 16, &m), 0);
        EXPECT_EQ(m, 16u);
        out.resize(32);
        EXPECT_EQ(out, want);
    }
    {
        // A capacity of exactly 11 hands out 11 bytes; the next call returns
        // the other 5 first.
        CipherObj c(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
        ASSERT_EQ(c.init(&key, &iv, 1), 0);
        Bytes out;
        unsigned char buf[64];
        unsigned int n = 32;
        ASSERT_EQ(c.update(pt.data(), 5, buf, &n), 0);
        // The capacity equals the input length, so the call is accepted although the completed
        // block has 16 bytes; the object has to keep the 5 that do not fit.
        n = 11;
        ASSERT_EQ(c.update(pt.data() + 5, 11, buf, &n), 0);
        EXPECT_EQ(n, 11u);
        out.insert(out.end(), buf, buf + n);
        n = 32;
        ASSERT_EQ(c.update(pt.data() + 16, 1, buf, &n), 0);
        EXPECT_EQ(n, 5u);
        out.insert(out.end(), buf, buf + n);
        n = 32;
        // The block made here comes from the 17th byte and its padding; the pieces 11, 5 and 16
        // add up to the expected 32.
        ASSERT_EQ(c.final(buf, &n), 0);
        out.insert(out.end(), buf, buf + n);
        EXPECT_EQ(out, want);
    }
    {
        // Decrypting the 32 bytes in one update keeps the last block back.
        CipherObj c(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
        ASSERT_EQ(c.init(&key, &iv, 0), 0);
        unsigned char buf[64];
        unsigned int n = 32;
        // The object cannot know whether more input follows, so the second block stays inside
        // until final can check its padding.
        ASSERT_EQ(c.update(want.data(), 32, buf, &n), 0);
        EXPECT_EQ(n, 16u);
        unsigned int m = 32;
        ASSERT_EQ(c.final(buf + 16, &m), 0);
        // The last block holds one message byte and 15 pad bytes.
        EXPECT_EQ(m, 1u);
        EXPECT_EQ(Bytes(buf, buf + 17), pt);
    }
}

TEST_F(AesCbcObject, CapacityBelowInputFailsBeforeProcessing) {
    CipherObj c(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
    ASSERT_EQ(c.init(&key, &iv, 1), 0);
    const Bytes pt(48, 1);
    unsigned char buf[64];
    // One byte less than the input, which is enough for the call to be refused.
    unsigned int n = 47;
    EXPECT_EQ(c.update(pt.data(), 48, buf, &n), R_ERROR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(c.reported(R_CR_ALG_ERR_CIPHER_INPUT_EXCEEDS_OUTPUT_BUFFER));
    // Nothing was consumed: the full message still encrypts correctly.
    Bytes out;
    // Continues without a new init, so the rejected call must have left the chain and the buffer
    // untouched.
    ASSERT_EQ(c.run(pt, {}, &out), 0);
    EXPECT_EQ(out, evp_run(R_AES_MODE_CBC, key, iv, pt, true, true));
}

TEST_F(AesCbcObject, EcbWithoutPaddingRejectsPartialFinal) {
    CipherObj c(ri_aes_cipher_info(R_AES_MODE_ECB, 16));
    ASSERT_EQ(c.set_int(41020, 0), 0);
    ASSERT_EQ(c.init(&key, nullptr, 1), 0);
    const Bytes pt(20, 7);
    unsigned char buf[64];
    unsigned int n = 64;
    ASSERT_EQ(c.update(pt.data(), 20, buf, &n), 0);
    EXPECT_EQ(n, 16u);
    // A value no answer would give, so that a missing write is noticed.
    unsigned int need = 99;
    ASSERT_EQ(c.final(nullptr, &need), 0);
    // Without padding the query just reports the 4 held bytes. It does not foretell success: the
    // real final below refuses them because they are no whole block.
    EXPECT_EQ(need, 4u);
    n = 64;
    EXPECT_EQ(c.final(buf, &n), R_ERROR_BAD_LENGTH);
    EXPECT_TRUE(c.reported(R_CR_ALG_ERR_CIPHER_BAD_SIZE));
}

TEST_F(AesCbcObject, FinalWithoutOutputEndsAMessageWithNothingLeft) {
    // A stream mode holds nothing back: final without an output buffer ends
    // the message (a new init is needed), writing length 0.
    CipherObj c(ri_aes_cipher_info(R_AES_MODE_CTR, 16));
    ASSERT_EQ(c.init(&key, &iv, 1), 0);
    unsigned char buf[32];
    unsigned int n = 32;
    // The buffer's contents do not matter in this test, which looks at lengths and status codes.
    ASSERT_EQ(c.update(buf, 20, buf, &n), 0);
    EXPECT_EQ(n, 20u);
    unsigned int need = 99;
    ASSERT_EQ(c.final(nullptr, &need), 0);
    EXPECT_EQ(need, 0u);
    n = 32;
    // The query above found nothing to deliver and therefore ended the message. Code that asks for
    // the length first has to expect this for stream modes.
    EXPECT_EQ(c.update(buf, 4, buf, &n), R_ERROR_INIT_NOT_CALLED);
    // A block mode with a padding scheme still only reports its need.
    CipherObj p(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
    ASSERT_EQ(p.init(&key, &iv, 1), 0);
    n = 32;
    ASSERT_EQ(p.update(buf, 5, buf, &n), 0);
    need = 0;
    ASSERT_EQ(p.final(nullptr, &need), 0);
    EXPECT_EQ(need, 16u);
    n = 32;
    // Accepted because the query found a block still to be written and left the message open,
    // unlike in the CTR case above.
    ASSERT_EQ(p.update(buf, 3, buf, &n), 0) << "still running";
}

TEST_F(AesCbcObject, IvWaitingStoredIvUsedOnceAndKeyLengthChecks) {
    CipherObj c(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
    // Init without an IV succeeds, but the object then waits for one and refuses data until it is
    // supplied.
    ASSERT_EQ(c.init(&key, nullptr, 1), 0);
    unsigned char buf[64];
    unsigned int n = 64;
    EXPECT_EQ(c.update(buf, 16, buf, &n), R_ERROR_INIT_NOT_CALLED);
    EXPECT_TRUE(c.reported(R_CR_ALG_ERR_INIT_NOT_CALLED));

    R_ITEM stored{16, iv.data()};
    ASSERT_EQ(r_ck_cipher_set_info(c.obj(), 41023, &stored), 0);
    // This init takes up the stored IV, so the same call as before now leaves the object ready for
    // data.
    ASSERT_EQ(c.init(&key, nullptr, 1), 0);
    const Bytes pt(16, 3);
    Bytes out;
    ASSERT_EQ(c.run(pt, {}, &out), 0);
    EXPECT_EQ(out, evp_run(R_AES_MODE_CBC, key, iv, pt, true, true));
    c.clear_reports();
    // The stored IV was spent by the previous init. Refusing to use it twice keeps two messages
    // from being encrypted under the same key and IV by accident.
    EXPECT_EQ(c.init(&key, nullptr, 1), R_ERROR_BAD_DATA);
    EXPECT_TRUE(c.reported(R_CR_ALG_ERR_CIPHER_IV_INFO_ALREADY_USED));
    // Storing it once more makes it available for one further init, even when the bytes are the
    // same.
    ASSERT_EQ(r_ck_cipher_set_info(c.obj(), 41023, &stored), 0);
    EXPECT_EQ(c.init(&key, nullptr, 1), 0);

    // A short IV and a wrong demanded key length are refused.
    const Bytes short_iv(15, 0);
    EXPECT_EQ(c.init(&key, &short_iv, 1), R_ERROR_BAD_LENGTH);
    c.clear_reports();
    // The object was made for 16-byte keys, so asking for 24 fails, as does passing a 24-byte key.
    // The length read back afterwards is still 16.
    EXPECT_EQ(c.set_int(30002, 24), R_ERROR_BAD_LENGTH);
    EXPECT_TRUE(c.reported(R_CR_ALG_ERR_CIPHER_NO_KEY));
    const Bytes key24(24, 1);
    EXPECT_EQ(c.init(&key24, &iv, 1), R_ERROR_BAD_LENGTH);
    int32_t v = 0;
    ASSERT_EQ(c.get_int(30002, &v), 0);
    EXPECT_EQ(v, 16);
    ASSERT_EQ(c.get_int(41005, &v), 0);
    EXPECT_EQ(v, 16);
    ASSERT_EQ(c.get_int(41009, &v), 0);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(c.get_int(12345, &v), R_ERROR_NOT_SUPPORTED);
}

TEST_F(AesCbcObject, InformationItems) {
    CipherObj c(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
    int32_t v = -1;
    ASSERT_EQ(c.get_int(41002, &v), 0);
    EXPECT_EQ(v, 1) << "PKCS #5 padding by default";
    // Written through one item and read through the other: 41002 and 41020 reach the same padding
    // setting.
    ASSERT_EQ(c.set_int(41002, 0), 0);
    ASSERT_EQ(c.get_int(41020, &v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(c.set_int(41019, 1), 0);
    ASSERT_EQ(c.get_int(41019, &v), 0);
    EXPECT_EQ(v, 1);
    const R_CK_CIPHER_IMPL* now = nullptr;
    ASSERT_EQ(r_ck_cipher_get_info(c.obj(), 36108, &now), 0);
    // The object reports the very record the selector returns, so the pointers can be compared.
    EXPECT_EQ(now, ri_aes_cbc_select());
    const char* name = nullptr;
    ASSERT_EQ(r_ck_cipher_get_info(c.obj(), 30027, &name), 0);
    EXPECT_STREQ(name, now->name);

    // 41026: the current IV follows the chain; setting it restarts the chain.
    ASSERT_EQ(c.init(&key, &iv, 1), 0);
    R_ITEM cur{0, nullptr};
    ASSERT_EQ(r_ck_cipher_get_info(c.obj(), 41026, &cur), 0);
    ASSERT_EQ(cur.len, 16u);
    // Before any data the current IV is the one given to init.
    EXPECT_EQ(Bytes(cur.data, cur.data + 16), iv);
    const Bytes pt(32, 0x61);
    unsigned char out[32];
    unsigned int n = 16;
    ASSERT_EQ(c.update(pt.data(), 16, out, &n), 0);
    ASSERT_EQ(r_ck_cipher_get_info(c.obj(), 41026, &cur), 0);
    // In CBC the last ciphertext block is the IV of the next one, so after one block the item has
    // to equal the output just written.
    EXPECT_EQ(Bytes(cur.data, cur.data + 16), Bytes(out, out + 16));
    const Bytes iv2(16, 0x0f);
    R_ITEM set{16, const_cast<unsigned char*>(iv2.data())};
    ASSERT_EQ(r_ck_cipher_set_info(c.obj(), 41026, &set), 0);
    n = 16;
    ASSERT_EQ(c.update(pt.data() + 16, 16, out + 16, &n), 0);
    // The second block was chained to iv2 instead of the first ciphertext block, so it equals the
    // first block of a fresh message under iv2.
    EXPECT_EQ(Bytes(out + 16, out + 32), evp_run(R_AES_MODE_CBC, key, iv2, Bytes(16, 0x61), true, false));

    // 41003 off with padding off: whole blocks only, straight through.
    CipherObj raw(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
    ASSERT_EQ(raw.set_int(41020, 0), 0);
    // Turns off the buffering of partial blocks, which is why the 20-byte update below is refused
    // instead of being answered with 16 bytes and 4 held back.
    ASSERT_EQ(raw.set_int(41003, 0), 0);
    ASSERT_EQ(raw.get_int(41003, &v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(raw.init(&key, &iv, 1), 0);
    n = 32;
    EXPECT_EQ(raw.update(pt.data(), 20, out, &n), R_ERROR_BAD_DATA);
    EXPECT_TRUE(raw.reported(R_CR_ALG_ERR_CIPHER_BAD_SIZE));
    n = 32;
    // Follows the refused call without a new init, so the result also proves that none of its 20
    // bytes entered the chain.
    ASSERT_EQ(raw.update(pt.data(), 32, out, &n), 0);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(Bytes(out, out + 32), evp_run(R_AES_MODE_CBC, key, iv, pt, true, false));

    // 41023 / 41024 store copies; a null value removes them.
    const Bytes fixed(4, 0x77);
    R_ITEM fi{4, const_cast<unsigned char*>(fixed.data())};
    ASSERT_EQ(r_ck_cipher_set_info(c.obj(), 41024, &fi), 0);
    R_ITEM got{0, nullptr};
    ASSERT_EQ(r_ck_cipher_get_info(c.obj(), 41024, &got), 0);
    EXPECT_EQ(Bytes(got.data, got.data + got.len), fixed);
    // A different address shows that the object made its own copy, so the caller's buffer need not
    // outlive the call.
    EXPECT_NE(got.data, fixed.data());
    ASSERT_EQ(r_ck_cipher_set_info(c.obj(), 41024, nullptr), 0);
    // After removal the query still succeeds and reports an empty item, so callers should look at
    // the length.
    ASSERT_EQ(r_ck_cipher_get_info(c.obj(), 41024, &got), 0);
    EXPECT_EQ(got.len, 0u);
    // 41018 needs bytes; unknown items are refused with reason 1005.
    EXPECT_EQ(r_ck_cipher_set_info(c.obj(), 41018, nullptr), R_ERROR_NULL_ARG);
    c.clear_reports();
    EXPECT_EQ(c.set_int(54321, 1), R_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(c.reported(R_CR_ALG_ERR_UNKNOWN_IDENTIFIER_ERROR));
}

TEST_F(AesCbcObject, ReinitWithoutKeyReusesKeyAndDirection) {
    // Encrypt, then re-initialise for decryption without key material.
    CipherObj c(ri_aes_cipher_info(R_AES_MODE_CBC, 32));
    const Bytes k = hex(kK256);
    const Bytes pt = hex(kSpPlain);
    ASSERT_EQ(c.set_int(41020, 0), 0);
    ASSERT_EQ(c.init(&k, &iv, 1), 0);
    Bytes ct;
    ASSERT_EQ(c.run(pt, {}, &ct), 0);
    // No key is given and the direction is reversed. AES decryption uses a different schedule from
    // encryption, so the object has to produce it from what it kept of the first init.
    ASSERT_EQ(c.init(nullptr, &iv, 0), 0);
    Bytes back;
    ASSERT_EQ(c.run(ct, {16}, &back), 0);
    EXPECT_EQ(back, pt);
    // No key ever set: refused.
    CipherObj fresh(ri_aes_cipher_info(R_AES_MODE_CBC, 32));
    // Reuse needs an earlier key; a new object has none to fall back on.
    EXPECT_EQ(fresh.init(nullptr, &iv, 1), R_ERROR_NULL_ARG);
    EXPECT_TRUE(fresh.reported(R_CR_ALG_ERR_CIPHER_NO_KEY));
}

TEST_F(AesCbcObject, PaddingModesWhileRunningAndOnStreamModes) {
    CipherObj c(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
    ASSERT_EQ(c.init(&key, &iv, 1), 0);
    unsigned char buf[64];
    unsigned int n = 64;
    // Five held bytes put the object in mid-message. Changing the scheme now would alter the
    // treatment of data already accepted, so both attempts below are refused.
    ASSERT_EQ(c.update(buf, 5, buf, &n), 0);
    EXPECT_EQ(c.set_int(41020, 0), R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED);
    EXPECT_TRUE(c.reported(R_CR_ALG_ERR_CIPHER_CURRENTLY_IN_USE));
    EXPECT_EQ(c.set_int(41020, 3), R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED);

    CipherObj s(ri_aes_cipher_info(R_AES_MODE_CTR, 16));
    // A stream mode accepts the request but does not adopt it: the call returns 0 and the padding
    // mode still reads 0.
    EXPECT_EQ(s.set_int(41020, 1), 0);
    int32_t mode = -1;
    ASSERT_EQ(s.get_int(41020, &mode), 0);
    EXPECT_EQ(mode, 0);
    CipherObj u(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
    // An unknown scheme gives another error and reason than a change at the wrong time.
    EXPECT_EQ(u.set_int(41020, 7), R_ERROR_BAD_TYPE);
    EXPECT_TRUE(u.reported(R_CR_ALG_ERR_CIPHER_UNKNOWN_PADDING_MODE));
}

TEST_F(AesCbcObject, PkcsUnpadRejectsBadPadding) {
    // Ciphertexts of last blocks ending 00, 11 and (x, 03, 03).
    struct {
        // A pad count of 00 is impossible, 11 is 17 and so longer than a block, and 03 demands
        // three bytes of 03 where the third from the end is 01.
        const char* last;
    } cases[] = {{"000102030405060708090a0b0c0d0e00"},
                 {"000102030405060708090a0b0c0d0e11"},
                 {"000102030405060708090a0b0c010303"}};
    for (const auto& cs : cases) {
        // Encrypted with padding off, so the chosen last bytes arrive unchanged where the
        // decrypting object looks for its padding.
        const Bytes ct = evp_run(R_AES_MODE_CBC, key, iv, hex(cs.last), true, false);
        CipherObj c(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
        ASSERT_EQ(c.init(&key, &iv, 0), 0);
        Bytes out;
        EXPECT_EQ(c.run(ct, {}, &out), R_ERROR_BAD_DATA) << cs.last;
    }
    // An empty message decrypts to a padding failure on the missing block.
    CipherObj c(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
    ASSERT_EQ(c.init(&key, &iv, 0), 0);
    Bytes out;
    EXPECT_NE(c.run({}, {}, &out), 0);
}

// CBC ciphertext stealing (the last two blocks always swapped).
Bytes cts_reference(const Bytes& key, const Bytes& iv, const Bytes& pt) {
    // A single whole block has no neighbour to borrow from, so it is plain CBC.
    if (pt.size() <= 16) return evp_run(R_AES_MODE_CBC, key, iv, pt, true, false);
    Bytes padded = pt;
    padded.resize((pt.size() + 15) / 16 * 16, 0);
    Bytes c = evp_run(R_AES_MODE_CBC, key, iv, padded, true, false);
    // m is the number of message bytes in the last block. For 33 bytes the padded length n is 48
    // and m is 1; for 32 bytes n is 32 and m is 16, a full swap.
    const size_t n = c.size(), m = pt.size() - (n - 16);
    // For 33 bytes this gives block 1, then all of block 3, then the first byte of block 2: 16 +
    // 16 + 1 = 33, the length of the message.
    Bytes out(c.begin(), c.end() - 32);
    out.insert(out.end(), c.end() - 16, c.end());
    out.insert(out.end(), c.end() - 32, c.end() - 32 + m);
    return out;
}

TEST_F(AesCbcObject, CiphertextStealingSwapsLastBlocks) {
    std::mt19937 rng(8);
    // Covers one exact block, one byte either side of a block boundary, whole multiples where the
    // swap still applies, and a longer message with a 4-byte tail.
    for (size_t len : {16u, 17u, 31u, 32u, 33u, 48u, 100u}) {
        const Bytes pt = random_bytes(rng, len);
        CipherObj e(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
        ASSERT_EQ(e.set_int(41020, R_CK_PAD_CTS), 0);
        ASSERT_EQ(e.init(&key, &iv, 1), 0);
        Bytes ct;
        // The first piece is shorter than a block, so the object has to hold back enough input to
        // know which two blocks are the last.
        ASSERT_EQ(e.run(pt, {5, 16}, &ct), 0) << len;
        EXPECT_EQ(tohex(ct), tohex(cts_reference(key, iv, pt))) << len;
        CipherObj d(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
        ASSERT_EQ(d.set_int(41020, R_CK_PAD_CTS), 0);
        ASSERT_EQ(d.init(&key, &iv, 0), 0);
        Bytes back;
        // The swapped blocks have to be found again from 7 bytes followed by the rest, because the
        // end of the message is not known until final.
        ASSERT_EQ(d.run(ct, {7}, &back), 0);
        EXPECT_EQ(back, pt) << len;
    }
    CipherObj e(ri_aes_cipher_info(R_AES_MODE_CBC, 16));
    ASSERT_EQ(e.set_int(41020, R_CK_PAD_CTS), 0);
    ASSERT_EQ(e.init(&key, &iv, 1), 0);
    Bytes ct;
    // Stealing needs at least one complete block; 15 bytes are less than that.
    EXPECT_EQ(e.run(Bytes(15, 1), {}, &ct), R_ERROR_BAD_LENGTH);
}

TEST_F(AesCbcObject, Iso10126NeedsRandomAndRefusesEcb) {
    // The padding routines directly: ECB is refused, a missing generator too.
    R_MEM* mem = nullptr;
    R_MEM_new_default(&mem);
    R_CK_CIPHER_CTX* ctx = nullptr;
    ASSERT_EQ(ri_cipher_ctx_new(&ctx, ri_impl_aes_ecb_k8_64_len(), mem), 0);
    ASSERT_EQ(ri_cipher_ctx_keyed_op(ctx, key.data(), 16, 1, 0), 0);
    unsigned char out[32];
    unsigned int n = 0;
    // The random source is missing here too, yet the mode error is reported, so the mode is
    // checked first.
    EXPECT_EQ(ri_padding_pad(ri_impl_iso10126(), ctx, nullptr, out, &n, 32, out, 3, 0), R_CK_E_BAD_MODE);
    ASSERT_EQ(ri_cipher_ctx_new(&ctx, ri_impl_aes_cbc_k8_64_len(), mem), 0);
    ASSERT_EQ(ri_cipher_ctx_keyed_op(ctx, key.data(), 16, 1, 0), 0);
    // CBC passes the mode check, and now the missing source is what stops the call.
    EXPECT_EQ(ri_padding_pad(ri_impl_iso10126(), ctx, nullptr, out, &n, 32, out, 3, 0), R_CK_E_NULL);
    // With a generator the last byte counts the pad and the filler is random.
    R_CK_RANDOM_SOURCE src{[](void*, unsigned char* b, unsigned int* got, unsigned int len) {
                               // A constant filler instead of random bytes makes the padded block
                               // predictable, so it can be compared with OpenSSL.
                               std::memset(b, 0x5A, len);
                               *got = len;
                               return 0;
                           },
                           nullptr};
    // Key and IV are set again so that the chain starts from iv, as it does in the reference.
    ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, key.data(), 16, 1, 0), 0);
    r_impl_call_sixth_op(ctx, nullptr, iv.data(), 16, 0);
    const Bytes msg = hex("a1a2a3");
    ASSERT_EQ(ri_padding_pad(ri_impl_iso10126(), ctx, &src, out, &n, 32, msg.data(), 3, 0), 0);
    EXPECT_EQ(n, 16u);
    Bytes expect_plain = msg;
    // Growing to 15 adds 12 filler bytes behind the 3 message bytes. The count 13 then includes
    // itself: 3 + 12 + 1 = 16.
    expect_plain.resize(15, 0x5A);
    expect_plain.push_back(13);
    EXPECT_EQ(Bytes(out, out + 16), evp_run(R_AES_MODE_CBC, key, iv, expect_plain, true, false));
    n = 7;
    // Unpadding is given no input at all, which is refused because there is no final block to read
    // a count from.
    EXPECT_EQ(ri_padding_unpad(ri_impl_iso10126(), ctx, out, &n, 32, out, 0, 0), R_CK_E_BUF_SMALL);
    int32_t q = 0;
    EXPECT_EQ(ri_padding_get_info(ri_impl_pkcs5(), 2, &q), 0);
    EXPECT_EQ(q, 0x00030004);
    EXPECT_EQ(ri_padding_get_info(ri_impl_cts(), 4, &q), 0);
    EXPECT_EQ(q, 0);
    // An unknown query number is an error of its own, not an answer of 0 as for query 4.
    EXPECT_EQ(ri_padding_get_info(ri_impl_cts(), 9, &q), R_CK_E_UNKNOWN_Q);
    ri_cipher_ctx_free(ctx);
    R_MEM_delete(&mem);
}

}  // namespace
