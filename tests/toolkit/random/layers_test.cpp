// The kernel random objects underneath the algorithm objects: the fronts'
// statuses, the base, continuous-test and buffer layers, the one-time pad
// and test entropy, and the limits and repairs of the two DRBGs (request
// sizes, strengths, reseed counter, prediction resistance without entropy,
// over-long additional input, short entropy draws, repeated entropy).
#include "random_test_util.h"

#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/digest/r_ck_digest.h"

#include <gtest/gtest.h>

namespace {

using namespace random_test;

// A pad hands its bytes out in seeding order, so a test knows exactly what the layer above draws.
// Empty input leaves the pad unseeded.
RandomPtr padWith(const Bytes& b) {
    RandomPtr pad = newRandom(ri_otp_random_method());
    if (pad && !b.empty()) r_ck_random_seed(pad.get(), b.data(), static_cast<unsigned int>(b.size()));
    return pad;
}

// The continuous test is switched off so that the first output block is not swallowed; a test that
// wants it turns it on again. The generator draws from the caller's entropy object, so callers
// declare the pad first and it outlives the generator. A null entropy is allowed, for the case
// with no input at all.
RandomPtr ctrOver(R_CK_RANDOM* entropy, int strength) {
    RandomPtr g = newRandom(ri_ctr_drbg_method());
    r_ck_random_set_info(g.get(), R_CK_RND_T_CT, 0, nullptr);
    const void* impl = ri_aes_cipher_info(R_AES_MODE_ECB, 32)->select();
    r_ck_random_set_info(g.get(), R_CK_RND_FAM_CTR, R_CK_RND_I_CIPHER, const_cast<void*>(impl));
    r_ck_random_set_int(g.get(), R_CK_RND_FAM_CTR, R_CK_RND_I_MAX_STRENGTH, strength);
    r_ck_random_set_info(g.get(), R_CK_RND_FAM_ANY, R_CK_RND_I_ENTROPY, entropy);
    return g;
}

// Same arrangement as ctrOver, with a digest in place of the cipher. No strength is set here: the
// limit depends on the digest, and the test sets it itself.
RandomPtr hmacOver(R_CK_RANDOM* entropy, const R_CK_DIGEST_IMPL* d) {
    RandomPtr g = newRandom(ri_hmac_drbg_method());
    r_ck_random_set_info(g.get(), R_CK_RND_T_CT, 0, nullptr);
    r_ck_random_set_info(g.get(), R_CK_RND_FAM_HMAC, R_CK_RND_I_METHOD, const_cast<R_CK_DIGEST_IMPL*>(d));
    r_ck_random_set_info(g.get(), R_CK_RND_FAM_ANY, R_CK_RND_I_ENTROPY, entropy);
    return g;
}

// Counts upward from start, modulo 256, so that a byte's value tells its position: seq(20, 100) is
// 100 to 119.
Bytes seq(size_t n, unsigned char start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(start + i);
    return b;
}

TEST(RandomFronts, NullAndEmptyObjects) {
    unsigned char b[4];
    unsigned int n = 0;
    EXPECT_EQ(r_ck_random_generate(nullptr, b, &n, 4), R_CK_RND_E_NULL);
    // The extended call reports a null generator as missing, where the plain call above reports a
    // null argument.
    EXPECT_EQ(r_ck_random_generate_ex(nullptr, nullptr, 8, b, &n, 4), R_CK_RND_E_MISSING);
    EXPECT_EQ(r_ck_random_seed(nullptr, b, 4), R_CK_RND_E_NULL);
    RandomPtr base = newRandom(ri_base_random_method());
    ASSERT_TRUE(base);
    // A base object with nothing beneath it exists but cannot work, and seeding and drawing report
    // this with different statuses.
    EXPECT_EQ(r_ck_random_seed(base.get(), b, 4), R_CK_RND_E_NOT_INIT);
    EXPECT_EQ(r_ck_random_generate(base.get(), b, &n, 4), R_CK_RND_E_FAILED);
    EXPECT_EQ(r_ck_random_set_info(base.get(), R_CK_RND_FAM_BASE, 2, nullptr), R_CK_RND_E_NULL);
}

TEST(RandomLayers, StackOrderAndNames) {
    // The list runs from the bottom of the stack to the top and ends with a null: the last getter
    // named becomes the head, the first the end of the chain.
    static const R_CK_RANDOM_GETTER kStack[] = {ri_otp_random_method, ri_base_random2_method, ri_base_random_method,
                                                nullptr};
    R_CK_RANDOM* head = nullptr;
    ASSERT_EQ(r_ck_random_stack_build(defaultMem(), kStack, &head), 0);
    const char* name = nullptr;
    ASSERT_EQ(r_ck_random_get_info(head, R_CK_RND_T_NAME, 0, &name), 0);
    // The head is the base layer, yet the answer is the pad's name: the question travels down to
    // the generator at the bottom.
    EXPECT_STREQ(name, "One-Time-Pad Random");
    EXPECT_EQ(head->method, ri_base_random_method());
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->method, ri_base_random2_method());
    EXPECT_EQ(head->next->next->method, ri_otp_random_method());
    r_ck_random_chain_free(head);
}

TEST(RandomLayers, ContinuousTestCatchesARepeatedBlock) {
    // The pad becomes three 20-byte blocks: 1 to 20, then 100 to 119 twice. Only the third equals
    // its predecessor.
    Bytes pad = seq(20, 1);
    const Bytes b = seq(20, 100);
    pad.insert(pad.end(), b.begin(), b.end());
    pad.insert(pad.end(), b.begin(), b.end());
    RandomPtr otp = padWith(pad);
    RandomPtr ct = newRandom(ri_base_random2_method());
    ct->next = otp.get();
    // The block size must match the pad's 20-byte pattern, or the comparison would not line up
    // with the repeated block.
    ASSERT_EQ(r_ck_random_set_info(ct.get(), R_CK_RND_T_BLOCK, 20, nullptr), 0);
    unsigned char out[20];
    unsigned int n = 0;
    // The first block only becomes the predecessor; the second is handed out.
    ASSERT_EQ(r_ck_random_generate(ct.get(), out, &n, 20), 0);
    EXPECT_EQ(hex(out, 20), hex(b.data(), 20));
    // This draw reads the third block, equal to the one just handed out.
    EXPECT_EQ(r_ck_random_generate(ct.get(), out, &n, 20), R_CK_RND_E_FAILED);
    int32_t failed = 0;
    ASSERT_EQ(r_ck_random_get_info(ct.get(), R_CK_RND_FAM_CT, 1, &failed), 0);
    EXPECT_EQ(failed, 1);
    // The failure is remembered: after the flag reads 1, even a one-byte request is refused until
    // a caller writes zero to it.
    EXPECT_EQ(r_ck_random_generate(ct.get(), out, &n, 1), R_CK_RND_E_FAILED);
    int32_t clear = 0;
    ASSERT_EQ(r_ck_random_set_info(ct.get(), R_CK_RND_FAM_CT, 1, &clear), 0);
    ASSERT_EQ(r_ck_random_get_info(ct.get(), R_CK_RND_FAM_CT, 1, &failed), 0);
    EXPECT_EQ(failed, 0);
    // The pad belongs to its own RandomPtr, so the link is cut before the two objects are
    // destroyed.
    ct->next = nullptr;
}

TEST(RandomLayers, BufferDrawsWholeBlocks) {
    RandomPtr otp = padWith(seq(64, 0));
    r_ck_random_set_info(otp.get(), R_CK_RND_T_BLOCK, 16, nullptr);
    RandomPtr buf = newRandom(ri_random_buffer_method());
    buf->next = otp.get();
    unsigned char out[20];
    unsigned int n = 0;
    ASSERT_EQ(r_ck_random_generate(buf.get(), out, &n, 1), 0);
    int32_t total = 0;
    // Item 6 of the pad counts the bytes it has handed out. A one-byte request costs a whole block
    // of 16.
    ASSERT_EQ(r_ck_random_get_info(otp.get(), R_CK_RND_FAM_OTP, 6, &total), 0);
    EXPECT_EQ(total, 16);
    EXPECT_EQ(out[0], 0);
    ASSERT_EQ(r_ck_random_generate(buf.get(), out, &n, 15), 0);
    // The 15 bytes left in the buffer are 1 to 15, so the pad's total stays at 16.
    EXPECT_EQ(out[14], 15);
    ASSERT_EQ(r_ck_random_get_info(otp.get(), R_CK_RND_FAM_OTP, 6, &total), 0);
    EXPECT_EQ(total, 16);
    // Bypass: straight from the generator below.
    ASSERT_EQ(r_ck_random_ctrl(buf.get(), 0, 1, nullptr), 0);
    ASSERT_EQ(r_ck_random_generate(buf.get(), out, &n, 3), 0);
    // 16 is the first byte the pad has not yet given out, so going round the buffer neither skips
    // nor repeats any.
    EXPECT_EQ(out[0], 16);
    buf->next = nullptr;
}

TEST(RandomLayers, OneTimePadAndTestEntropy) {
    RandomPtr otp = padWith(seq(5, 1));
    unsigned char out[8] = {0};
    unsigned int n = 0;
    // A pad with fewer bytes than asked for succeeds and reports the short count; only an empty
    // pad fails. Callers must therefore check n as well as the status.
    ASSERT_EQ(r_ck_random_generate(otp.get(), out, &n, 8), 0);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(r_ck_random_generate(otp.get(), out, &n, 8), R_CK_RND_E_FAILED);
    // Outside pad mode the seed goes to the outside generator: none here.
    ASSERT_EQ(r_ck_random_set_info(otp.get(), R_CK_RND_FAM_OTP, 3, nullptr), 0);
    EXPECT_EQ(r_ck_random_seed(otp.get(), out, 1), R_CK_RND_E_NULL);

    RandomPtr te = newRandom(ri_test_entropy_method());
    const Bytes three = {7, 8, 9};
    ASSERT_EQ(r_ck_random_seed(te.get(), three.data(), 3), 0);
    ASSERT_EQ(r_ck_random_generate_ex(te.get(), nullptr, 40, out, &n, 5), 0);
    EXPECT_EQ(n, 5u);
    // The three seeded bytes come first; the fourth, 0x28, equals the 40 passed in the call, and a
    // zero follows.
    EXPECT_EQ(hex(out, 5), "0708092800");
}

// The cipher record is the 32-byte AES one throughout, so the key length read back can only come
// from the strength: 128 bits give 16 bytes.
TEST(CtrDrbg, KeyLengthFollowsStrength) {
    for (auto [strength, keylen] : {std::pair{128, 16u}, {192, 24u}, {256, 32u}}) {
        RandomPtr pad = padWith(seq(48, 3));
        RandomPtr g = ctrOver(pad.get(), strength);
        ASSERT_EQ(r_ck_random_ctrl(g.get(), R_CK_RND_CTRL_INSTANTIATE, 0, nullptr), 0) << strength;
        R_ITEM key = {0, nullptr};
        ASSERT_EQ(r_ck_random_get_info(g.get(), R_CK_RND_FAM_CTR, R_CK_RND_I_KEY, &key), 0);
        EXPECT_EQ(key.len, keylen);
    }
}

TEST(CtrDrbg, LimitsAndRepairs) {
    // At strength 256 a seed is 48 bytes, a 32-byte key and a 16-byte counter block, so this pad
    // holds four. Instantiation takes the first.
    RandomPtr pad = padWith(seq(48 * 4, 1));
    RandomPtr g = ctrOver(pad.get(), 256);
    ASSERT_EQ(r_ck_random_ctrl(g.get(), R_CK_RND_CTRL_INSTANTIATE, 0, nullptr), 0);
    Bytes out(65537);
    unsigned int n = 0;
    EXPECT_EQ(r_ck_random_generate(g.get(), out.data(), &n, 65536), 0);
    EXPECT_EQ(r_ck_random_generate(g.get(), out.data(), &n, 65537), R_CK_RND_E_BAD_LENGTH);
    EXPECT_EQ(r_ck_random_set_int(g.get(), R_CK_RND_FAM_CTR, R_CK_RND_I_MAX_STRENGTH, 257), R_CK_RND_E_FAILED);
    // Additional input longer than the seed length is refused.
    const Bytes long_addin = seq(49, 0);
    R_ITEM it = {49, const_cast<unsigned char*>(long_addin.data())};
    // Setting the over-long item succeeds; the length is checked when it is used. It stays set
    // until cleared below, and would otherwise make the later draws fail too.
    ASSERT_EQ(r_ck_random_set_info(g.get(), R_CK_RND_FAM_CTR, R_CK_RND_I_ADDIN, &it), 0);
    EXPECT_EQ(r_ck_random_generate(g.get(), out.data(), &n, 16), R_CK_RND_E_BAD_LENGTH);
    EXPECT_EQ(r_ck_random_seed(g.get(), long_addin.data(), 49), R_CK_RND_E_BAD_LENGTH);
    ASSERT_EQ(r_ck_random_set_info(g.get(), R_CK_RND_FAM_CTR, R_CK_RND_I_ADDIN, nullptr), 0);
    // The reseed counter past 2^48 forces a reseed; a pad with too little
    // left for a whole seed makes it fail instead of seeding short.
    int32_t counter[2] = {0, 0x10000};
    ASSERT_EQ(r_ck_random_set_info(g.get(), R_CK_RND_FAM_ANY, R_CK_RND_I_COUNTER, counter), 0);
    ASSERT_EQ(r_ck_random_generate(g.get(), out.data(), &n, 16), 0); /* the pad still has 3 seeds */
    // The pad would return its 20 bytes as a successful short draw, so the generator has to
    // compare the count with the 48 it needs.
    RandomPtr shortpad = padWith(seq(20, 1));
    RandomPtr s = ctrOver(shortpad.get(), 256);
    EXPECT_EQ(r_ck_random_ctrl(s.get(), R_CK_RND_CTRL_INSTANTIATE, 0, nullptr), R_CK_RND_E_NO_ENTROPY);
    // Prediction resistance without an entropy input.
    RandomPtr none = ctrOver(nullptr, 256);
    // Instantiation would itself need entropy, so the state is set by hand. The draw then gets as
    // far as prediction resistance, which demands fresh entropy.
    r_ck_random_set_int(none.get(), R_CK_RND_FAM_ANY, R_CK_RND_I_INSTANTIATED, 1);
    r_ck_random_set_info(none.get(), R_CK_RND_T_PRED_RES, 1, nullptr);
    EXPECT_EQ(r_ck_random_generate(none.get(), out.data(), &n, 16), R_CK_RND_E_MISSING);
    // Uninstantiation wipes and leaves the generator in the error state.
    int32_t done = 0;
    ASSERT_EQ(r_ck_random_ctrl(g.get(), R_CK_RND_CTRL_UNINSTANTIATE, 0, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(r_ck_random_generate(g.get(), out.data(), &n, 16), R_CK_RND_E_FAILED);
}

TEST(CtrDrbg, FirstBlockNeverAppearsWithTheContinuousTest) {
    // Same entropy, one generator with the test on and one without: the
    // tested one's output is the other's shifted by one block.
    RandomPtr p1 = padWith(seq(48, 9)), p2 = padWith(seq(48, 9));
    RandomPtr on = ctrOver(p1.get(), 256), off = ctrOver(p2.get(), 256);
    ASSERT_EQ(r_ck_random_set_info(on.get(), R_CK_RND_T_CT, 1, nullptr), 0);
    unsigned char a[16], b[32];
    unsigned int n = 0;
    ASSERT_EQ(r_ck_random_generate(on.get(), a, &n, 16), 0);
    ASSERT_EQ(r_ck_random_generate(off.get(), b, &n, 32), 0);
    EXPECT_EQ(hex(a, 16), hex(b + 16, 16));
}

TEST(HmacDrbg, StrengthLimitsAndRepeatedEntropy) {
    // 16 bytes are 128 bits, the highest strength accepted with SHA-1 below.
    RandomPtr pad = padWith(Bytes(16, 0x5a));
    RandomPtr g = hmacOver(pad.get(), r_ck_sha1_impl_select());
    EXPECT_EQ(r_ck_random_set_int(g.get(), R_CK_RND_FAM_HMAC, R_CK_RND_I_MAX_STRENGTH, 129), R_CK_RND_E_FAILED);
    EXPECT_EQ(r_ck_random_set_int(g.get(), R_CK_RND_FAM_HMAC, R_CK_RND_I_MAX_STRENGTH, 128), 0);
    // With an explicitly empty nonce, instantiation manages on the pad's 16 bytes alone.
    R_ITEM empty = {0, nullptr};
    ASSERT_EQ(r_ck_random_set_info(g.get(), R_CK_RND_FAM_HMAC, R_CK_RND_I_NONCE, &empty), 0);
    ASSERT_EQ(r_ck_random_ctrl(g.get(), R_CK_RND_CTRL_INSTANTIATE, 0, nullptr), 0);
    // The same 16 bytes again: an entropy source that repeats itself.
    const Bytes again(16, 0x5a);
    r_ck_random_seed(pad.get(), again.data(), 16);
    // A null seed of length zero means reseeding from the entropy input, which now repeats the
    // bytes used at instantiation.
    EXPECT_EQ(r_ck_random_seed(g.get(), nullptr, 0), R_CK_RND_E_FAILED);
    RandomPtr g256 = hmacOver(pad.get(), ri_digest_select_sha256());
    EXPECT_EQ(r_ck_random_set_int(g256.get(), R_CK_RND_FAM_HMAC, R_CK_RND_I_MAX_STRENGTH, 256), 0);
    Bytes out(65537);
    unsigned int n = 0;
    // Marking the generator instantiated skips seeding, so the two draws below test the request
    // limit alone.
    r_ck_random_set_int(g256.get(), R_CK_RND_FAM_ANY, R_CK_RND_I_INSTANTIATED, 1);
    EXPECT_EQ(r_ck_random_generate(g256.get(), out.data(), &n, 65536), 0);
    // The limit is the same as the CTR generator's, but the status differs: that one reports a bad
    // length.
    EXPECT_EQ(r_ck_random_generate(g256.get(), out.data(), &n, 65537), R_CK_RND_E_FAILED);
}

TEST(DrbgSelfTest, RunsBeforeSeedingWhenAsked) {
    RandomPtr pad = padWith(seq(96, 1));
    RandomPtr g = ctrOver(pad.get(), 256);
    ASSERT_EQ(r_ck_random_set_info(g.get(), R_CK_RND_T_SELF_TEST, 1, nullptr), 0);
    EXPECT_EQ(r_ck_random_seed(g.get(), nullptr, 0), 0);
    EXPECT_EQ(ri_ctr_drbg_self_test(g.get(), 3), 0);
    RandomPtr h = hmacOver(pad.get(), ri_digest_select_sha256());
    // This generator was never instantiated or seeded, so its self-test must pass on a fresh
    // object; the CTR one above runs on a seeded generator.
    EXPECT_EQ(ri_hmac_drbg_self_test(h.get(), 0), 0);
}

}  // namespace
