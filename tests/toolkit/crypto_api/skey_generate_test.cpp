// Fresh key bytes for an algorithm (resource (800, 3)): the length taken from
// the cipher or MAC object when none is given, the AES-XTS rules (even
// length, halves that differ), short draws, and that the drawn bytes are
// wiped before the temporary buffer goes back to the memory object.
#include "crypto_api_shared.h"
#include "crypto_api_util.h"

#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_skey.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using crapi_test::RecordingMem;
using crapi_test::TestCctx;

// The random kind (version 33): slot 6 seeds, slot 7 generates. Its modes:
// a counter, a constant byte, or a short draw.
enum class Draw { Counter, Constant, Short };
// Shared with rndBytes, which reads the mode on each draw; SetUp resets both variables so that
// every test starts in counter mode at byte 1.
Draw g_draw = Draw::Counter;
unsigned char g_next = 1;
int rndSeed(R_KALG*, const unsigned char*, unsigned int) { return 0; }
// A short draw still fills the whole buffer and returns 0, so only the reported length, 15 for a
// request of 16, gives it away. A request of zero reports zero, because len - 1 would wrap round.
// The counter is one byte wide and repeats after 256 values.
int rndBytes(R_KALG*, unsigned int len, int, unsigned char* out, unsigned int* out_len) {
    for (unsigned int i = 0; i < len; ++i) out[i] = g_draw == Draw::Constant ? 0x42 : g_next++;
    *out_len = g_draw == Draw::Short && len ? len - 1 : len;
    return 0;
}
using cryptoapitest::nopFree;
using cryptoapitest::nopNew;
const R_CK_KIND_TABLE kRandom = {R_CK_KIND_TABLE_RANDOM,
                                 R_CK_KIND_RANDOM,
                                 nopNew,
                                 nopFree,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 reinterpret_cast<int (*)(R_KALG*, const void*)>(reinterpret_cast<void (*)()>(rndSeed)),
                                 {reinterpret_cast<R_CK_OP>(rndBytes)}};
// Only creation and release are filled in: the tests need these algorithms for their key lengths
// and run no cipher or MAC operation.
const R_CK_KIND_TABLE kGenCipher = {1, R_CK_KIND_CIPHER, nopNew, nopFree, nullptr, nullptr, nullptr, nullptr, {}};
const R_CK_KIND_TABLE kGenMac = {1, R_CK_KIND_MAC, nopNew, nopFree, nullptr, nullptr, nullptr, nullptr, {}};

// The number is the key length in bytes that generation uses when the caller gives none: 32 here,
// two halves of 16, and 24 for the record below.
const R_SW_CIPHER_REC kXtsRec = {&kGenCipher, 32, nullptr};
const R_SW_CIPHER_REC kAesRec = {&kGenCipher, 24, nullptr};
// Answers the length query with 20, the size the test expects for algorithm 243, and leaves every
// other command to the default method.
int macItemMethod(const R_RES_ITEM* item, int cmd, void* out) {
    if (cmd == R_CK_ITEM_CMD_MAC_LEN) {
        *static_cast<int*>(out) = 20;
        return 0;
    }
    return r_res_item_method_default(item, cmd, out);
}
// The last field must suit the item's method: the cipher items point to a record that adds the key
// length to the table, while the random and MAC items point straight to their tables.
const R_RES_ITEM kGenItems[] = {
    {601, 100004, 0x80000000u, 0, &r_res_provider_software, r_res_item_method_default, nullptr, &kRandom},
    {601, 20007, 0x80000018u, 0, &r_res_provider_software, ri_cipher_item_method, nullptr, &kXtsRec},
    {601, 146, 0x80000018u, 0, &r_res_provider_software, ri_cipher_item_method, nullptr, &kAesRec},
    {601, 243, 0x80000084u, 0, &r_res_provider_software, macItemMethod, nullptr, &kGenMac},
};

// A generation call goes from the key through the library context, which finds the algorithm's
// item and length, to rnd, whose bytes come from rndBytes. The key and cctx share the recording
// memory object, so the tests can search the blocks handed back to it for leftover key bytes.
class SkeyGenerate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        list = {r_cr_class_item(2), r_cr_class_item(4), r_cr_class_item(7)};
        for (const auto& it : kGenItems) list.push_back(&it);
        list.push_back(&r_skey_item);
        list.push_back(&r_skey_gen_item);
        // The null entry ends the list. Add new items before it, and before list.data() is taken
        // below, since a later push could move the array.
        list.push_back(nullptr);
        ASSERT_EQ(R_LIB_CTX_new(list.data(), 0, &lib), 0);
        rec.mem.method = &crapi_test::kRecMethod;
        cctx = {{&crapi_test::kCctxMethod}, lib, &rec.mem, 1, 0, 0, 0};
        ASSERT_EQ(R_CR_new(&cctx.base, R_CR_CLASS_RANDOM, 100004, 0, &rnd), 0);
        ASSERT_EQ(R_SKEY_new_ef(lib, &rec.mem, 1, nullptr, &key), 0);
        g_draw = Draw::Counter;
        g_next = 1;
    }
    // The key and the generator must be released before the reference count and the live blocks
    // are checked, or their own holdings would show up as leaks.
    void TearDown() override {
        R_SKEY_free(key);
        R_CR_free(rnd);
        EXPECT_EQ(cctx.refs, 1) << "the generator gives back its context reference";
        R_LIB_CTX_delete(lib);
        EXPECT_TRUE(rec.live.empty());
    }
    // Returns a copy, so a test can still compare or search for the old bytes after the key has
    // been replaced; a failed read gives an empty vector.
    std::vector<unsigned char> bytes() {
        R_ITEM got = {0, nullptr};
        if (R_SKEY_get_info(key, R_SKEY_INFO_ID_BYTES, &got) != 0) return {};
        return std::vector<unsigned char>(got.data, got.data + got.len);
    }
    std::vector<const R_RES_ITEM*> list;
    R_LIB_CTX* lib = nullptr;
    RecordingMem rec{};
    TestCctx cctx{};
    R_CR* rnd = nullptr;
    R_SKEY* key = nullptr;
};

TEST_F(SkeyGenerate, LengthFromTheAlgorithmAndTheDrawIsWiped) {
    ASSERT_EQ(R_SKEY_generate(lib, key, rnd, 146, 0), 0) << "AES-192: the cipher's key length";
    auto k = bytes();
    ASSERT_EQ(k.size(), 24u);
    // The counter starts at 1, so a 24-byte draw is exactly 1 to 24; checking both ends shows that
    // the bytes come from rnd in order.
    EXPECT_EQ(k[0], 1);
    EXPECT_EQ(k[23], 24);
    EXPECT_FALSE(crapi_test::freedContains(rec, k.data(), k.size())) << "the draw buffer was wiped";

    ASSERT_EQ(R_SKEY_generate(lib, key, rnd, 243, 0), 0) << "HMAC-SHA1: the MAC's key length";
    EXPECT_EQ(bytes().size(), 20u);
    // k still holds the first key here, so this searches for the buffer that the second generation
    // replaced.
    EXPECT_FALSE(crapi_test::freedContains(rec, k.data(), k.size())) << "the replaced key was wiped";
    ASSERT_EQ(R_SKEY_generate(lib, key, rnd, 146, 5), 0) << "a given length wins";
    EXPECT_EQ(bytes().size(), 5u);
}

TEST_F(SkeyGenerate, XtsNeedsAnEvenLengthAndDifferentHalves) {
    EXPECT_EQ(R_SKEY_generate(lib, key, rnd, 20007, 33), R_ERROR_BAD_VALUE);
    ASSERT_EQ(R_SKEY_generate(lib, key, rnd, 20007, 0), 0);
    const auto k = bytes();
    ASSERT_EQ(k.size(), 32u);
    // Counter bytes can't repeat within 32 draws, so the halves differ at the first attempt.
    EXPECT_NE(std::vector<unsigned char>(k.begin(), k.begin() + 16),
              std::vector<unsigned char>(k.begin() + 16, k.end()));

    g_draw = Draw::Constant;
    // Every draw is 0x42 throughout, so drawing again can't make the halves differ and generation
    // has to give up.
    EXPECT_EQ(R_SKEY_generate(lib, key, rnd, 20007, 32), R_ERROR_FAILED) << "equal halves twice";
    EXPECT_EQ(bytes(), k) << "the key keeps its bytes";
    g_draw = Draw::Short;
    EXPECT_EQ(R_SKEY_generate(lib, key, rnd, 146, 16), R_ERROR_FAILED) << "a short draw";
    // Algorithm 0 with length 0 leaves no source for a length. The mode is still the short draw,
    // yet the error is about the length and not the draw.
    EXPECT_EQ(R_SKEY_generate(lib, key, rnd, 0, 0), R_ERROR_BAD_LENGTH) << "nothing to generate";
}

}  // namespace
