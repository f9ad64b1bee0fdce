// The "via ace" AES records, selected by forcing the PadLock ACE2
// capability (and masking AES-NI) through the processor-feature seam, run
// over the software model of the XCRYPT instructions: SP 800-38A vectors,
// OpenSSL at random lengths, splits and buffer alignments, the table-driven
// records for the CFB64 variant, and the model's own operand rules.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cipher_harness.h"
#include "crypto_kernel/aes/r_aes_ace.h"
#include "crypto_kernel/core/r_cpu.h"
#include "r_error.h"
#include "r_mem.h"
#include "support/legacy_crypto.h"

using halvtest::Bytes;
using halvtest::evp_run;
using halvtest::hex;
using halvtest::random_bytes;
using halvtest::tohex;

namespace {

// Splits a feature number into a word index and a bit within that 32-bit word. A feature numbered
// 37 would be bit 5 of word 1.
constexpr uint32_t kAce2Word = R_CPU_FEATURE_PADLOCK_ACE2 / 32;
constexpr uint32_t kAce2Bit = 1u << (R_CPU_FEATURE_PADLOCK_ACE2 % 32);

// One row per cipher mode, used both to pick the algorithm and to check which implementation was
// chosen for it.
struct Mode {
    const char* name;
    int mode;  // R_AES_MODE_*, or -1 for CFB64
    // Ids for 16, 24 and 32-byte keys, in the order id_of relies on.
    int32_t ids[3];
    const char* record;
};
// The vector, counter and direction tests pick rows by position (0 ecb, 1 cbc, 2 ofb, 3 cfb128, 4
// ctr), so new rows belong at the end.
const Mode kModes[] = {
    {"ecb", R_AES_MODE_ECB, {141, 145, 149}, "aes-ecb via ace"},
    {"cbc", R_AES_MODE_CBC, {142, 146, 150}, "aes-cbc via ace"},
    {"ofb", R_AES_MODE_OFB, {143, 147, 151}, "aes-ofb128 via ace"},
    {"cfb128", R_AES_MODE_CFB, {144, 148, 152}, "aes-cfb128 via ace"},
    {"ctr", R_AES_MODE_CTR, {198, 199, 200}, "aes-ctr via ace"},
    {"cfb64", -1, {20013, 20014, 20015}, "aes-cfb64-128 via ace"},
};
// Any length other than 16 or 24 takes the last id, so callers must pass a real AES key size.
int32_t id_of(const Mode& m, size_t key_len) { return m.ids[key_len == 16 ? 0 : key_len == 24 ? 1 : 2]; }

// A processor with the PadLock engine and without AES-NI, for the
// lifetime of the object.
class ForcedAce {
public:
    ForcedAce() {
        // Bits set in the mask are features to hide. AES-NI has to be hidden or its records could
        // be chosen in place of the ACE ones.
        uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
        mask[R_CPU_FEATURE_AES / 32] = 1u << (R_CPU_FEATURE_AES % 32);
        r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
        uint32_t words[R_CPU_FEATURE_WORDS] = {0};
        const uint32_t family = r_cpu_features_get(words, R_CPU_FEATURE_WORDS, 0);
        // ORs the bit into the words just read, so the processor's other features and its family
        // stay as they were.
        words[kAce2Word] |= kAce2Bit;
        r_cpu_features_set(family, words, R_CPU_FEATURE_WORDS);
    }
    ~ForcedAce() {
        r_cpu_features_mask_clear();
        // Clearing the mask also lifts the one a portable run had in place, so that run's masking
        // is put back for the tests that follow.
        if (halvtest::portable_run()) halvtest::mask_accelerators();
    }
    // Runs f with the processor's own features (AES-NI back), then forces
    // the engine again.
    template <class F>
    static void with_aesni(F f) {
        // The forced words are saved before the mask is dropped and written back after f, mask
        // first, so the caller finds the same forced state again. It is meant for use while a
        // ForcedAce object is alive.
        uint32_t words[R_CPU_FEATURE_WORDS] = {0};
        const uint32_t family = r_cpu_features_get(words, R_CPU_FEATURE_WORDS, 0);
        r_cpu_features_mask_clear();
        f();
        uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
        mask[R_CPU_FEATURE_AES / 32] = 1u << (R_CPU_FEATURE_AES % 32);
        r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
        r_cpu_features_set(family, words, R_CPU_FEATURE_WORDS);
    }
};

// Fixture that runs each test on a forced ACE processor and fails it if the instruction model
// counted a broken operand rule, even when all the output bytes were right.
class AceRecords : public legacytest::CryptoCtx {
protected:
    void SetUp() override {
        // The base context is set up before the features are forced. The fault count is cleared
        // last, so what TearDown reads belongs to this test alone.
        CryptoCtx::SetUp();
        forced_ = std::make_unique<ForcedAce>();
        ri_ace_model_reset_faults();
    }
    void TearDown() override {
        EXPECT_EQ(ri_ace_model_faults(), 0u) << "the records kept the engine's operand rules";
        // The real features return before the base class tears down, the reverse of the order in
        // SetUp.
        forced_.reset();
        CryptoCtx::TearDown();
    }

    // Runs a message through a new object whose input and output sit at the
    // given offsets from 16-byte boundaries.
    Bytes crypt(const Mode& m, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc,
                const std::vector<size_t>& splits, size_t in_off, size_t out_off, std::string* record = nullptr) {
        Cipher c(this, id_of(m, key.size()));
        EXPECT_EQ(c.status(), 0);
        const bool block = m.mode == R_AES_MODE_ECB || m.mode == R_AES_MODE_CBC;
        // ECB has no IV, so it gets a null one and the iv argument of crypt is ignored for that
        // mode.
        EXPECT_EQ(c.init(key, m.mode == R_AES_MODE_ECB ? nullptr : &iv, enc, block ? 0 : -1), 0) << m.name;
        if (record) *record = c.impl_name();
        // The arrays start on 16-byte boundaries, so the offsets alone decide the alignment the
        // cipher sees. The extra 64 bytes leave room for offsets up to 15. They are static and
        // reused by each call, which is why the result is returned as a copy.
        alignas(16) static unsigned char src[8192 + 64], dst[8192 + 64];
        EXPECT_LE(in.size(), 8192u);
        // An empty vector may have a null data pointer, which must not be passed to memcpy.
        if (!in.empty()) std::memcpy(src + in_off, in.data(), in.size());
        size_t pos = 0, o = 0;
        auto feed = [&](size_t n) {
            // Goes in as the room left and comes back as the bytes written. With out_off 3 and 16
            // bytes already out, the room is 8256 - 3 - 16 = 8237.
            unsigned int ol = static_cast<unsigned int>(sizeof dst - out_off - o);
            EXPECT_EQ(
                R_CR_cipher_update(c.cr(), src + in_off + pos, static_cast<unsigned int>(n), dst + out_off + o, &ol),
                0);
            // Input and output positions advance separately, because an update may write a
            // different number of bytes than it was given.
            pos += n;
            o += ol;
        };
        for (size_t n : splits) {
            // The first split that would run past the end stops the list, and the rest goes in as
            // one last piece. With 48 bytes and splits 5 and 16 the pieces are 5, 16 and 27.
            if (pos + n > in.size()) break;
            feed(n);
        }
        // This may be a zero-length update, for an empty message or when the splits use up the
        // input exactly.
        feed(in.size() - pos);
        unsigned int ol = static_cast<unsigned int>(sizeof dst - out_off - o);
        EXPECT_EQ(R_CR_cipher_final(c.cr(), dst + out_off + o, &ol), 0);
        o += ol;
        return Bytes(dst + out_off, dst + out_off + o);
    }

    // Held by pointer so that forcing can begin after the base SetUp and end before the base
    // TearDown, which a plain member could not do.
    std::unique_ptr<ForcedAce> forced_;
};

// CFB with 64-bit segments over AES, for the reference.
Bytes cfb64_reference(const Bytes& key, const Bytes& iv, const Bytes& in, bool enc) {
    // reg is the 16-byte shift register and starts as the IV.
    Bytes reg = iv, out(in.size());
    for (size_t pos = 0; pos < in.size(); pos += 8) {
        // CFB runs the block cipher forwards in both directions, so this call encrypts even when
        // the message is being decrypted. Only the first 8 bytes of the result are used as
        // keystream.
        const Bytes o = evp_run(R_AES_MODE_ECB, key, {}, reg, true, false);
        // The last segment may be short: 20 bytes are handled as 8, 8 and 4.
        const size_t n = std::min<size_t>(8, in.size() - pos);
        Bytes c(8);
        for (size_t i = 0; i < n; ++i) {
            out[pos + i] = static_cast<unsigned char>(in[pos + i] ^ o[i]);
            // The register takes in ciphertext, which is the output when encrypting and the input
            // when decrypting. Mixing these up would still give a correct first segment and wrong
            // ones after it.
            c[i] = enc ? out[pos + i] : in[pos + i];
        }
        // Drops the oldest 8 bytes and appends the new 8, so the register stays 16 bytes long.
        reg.erase(reg.begin(), reg.begin() + 8);
        reg.insert(reg.end(), c.begin(), c.end());
    }
    return out;
}

TEST_F(AceRecords, Sp800_38aVectors) {
    const Bytes pt = hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b"
        "17ad2b417be66c3710");
    const Bytes k128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes k192 = hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
    const Bytes k256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes ctr = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    // Holds references, not copies, so the keys and IVs it names must be variables that outlive
    // the table, as the locals above do.
    struct Vector {
        const Mode& mode;
        const Bytes& key;
        const Bytes& iv;
        const char* ct;
    };
    const Vector vectors[] = {
        {kModes[0], k128, iv,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8a"
         "d"
         "3f8223207104725dd4"},
        {kModes[0], k256, iv,
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f"
         "3"
         "ff067d8d8f9e24ecc7"},
        {kModes[1], k128, iv,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fa"
         "c"
         "09120eca307586e1a7"},
        {kModes[1], k192, iv,
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598"
         "881"
         "d920a9e64f5615cd"},
        {kModes[1], k256, iv,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be"
         "9"
         "fcda6c19078c6a9d1b"},
        {kModes[2], k128, iv,
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed8259740051e9c5fecf64344f7a82260edcc304c6528f659c"
         "7"
         "7866a510d9c1d6ae5e"},
        {kModes[3], k128, iv,
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1"
         "c"
         "0eeac4c66f9ff7f2e6"},
        {kModes[4], k128, ctr,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe0"
         "3"
         "d1792170a0f3009cee"},
    };
    for (const Vector& v : vectors) {
        std::string record;
        EXPECT_EQ(tohex(crypt(v.mode, v.key, v.iv, pt, true, {}, 0, 0, &record)), v.ct) << v.mode.name;
        // Without this check the vectors could pass on another implementation and say nothing
        // about the ACE one.
        EXPECT_EQ(record, v.mode.record);
        EXPECT_EQ(tohex(crypt(v.mode, v.key, v.iv, hex(v.ct), false, {}, 0, 0)), tohex(pt)) << v.mode.name;
    }
}

// Every mode and key size against OpenSSL (CFB64 against its definition over
// OpenSSL's block cipher), with inputs and outputs off their 16-byte
// boundaries and split across updates.
TEST_F(AceRecords, AgreeWithOpenSslAtAnyAlignment) {
    // A fixed seed makes each run use the same data, so a failure can be repeated from the traced
    // mode, key size and iteration.
    std::mt19937 rng(114);
    for (const Mode& m : kModes) {
        const bool block = m.mode == R_AES_MODE_ECB || m.mode == R_AES_MODE_CBC;
        for (size_t kl : {16u, 24u, 32u}) {
            for (int iter = 0; iter < 8; ++iter) {
                SCOPED_TRACE(std::string(m.name) + " key " + std::to_string(kl) + " iter " + std::to_string(iter));
                // The first iteration has a fixed length: 100 bytes, or 96 after rounding for ECB
                // and CBC. A random length below 16 rounds down to 0 there, so empty messages can
                // occur too.
                size_t len = iter == 0 ? 100 : rng() % 600 + 1;
                if (block) len -= len % 16;
                const Bytes key = random_bytes(rng, kl), iv = random_bytes(rng, 16), pt = random_bytes(rng, len);
                std::vector<size_t> splits;
                // Up to four splits. ECB and CBC get whole blocks from 0 to 112 bytes, the other
                // modes any length from 0 to 69, so a call can end in the middle of a block.
                for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i)
                    splits.push_back(block ? (rng() % 8) * 16 : rng() % 70);
                // Iteration 0 has both buffers aligned. Iteration 4 fixes only the input at offset
                // 0, and iterations 3 and 6 only the output, so the two are also varied apart.
                const size_t in_off = iter % 4 == 0 ? 0 : rng() % 16, out_off = iter % 3 == 0 ? 0 : rng() % 16;
                // Decryption is given the same random bytes as its ciphertext. That is valid
                // because no padding is in use, so any whole number of blocks decrypts to
                // something.
                for (bool enc : {true, false}) {
                    const Bytes want =
                        m.mode < 0 ? cfb64_reference(key, iv, pt, enc)
                                   : evp_run(m.mode, key, m.mode == R_AES_MODE_ECB ? Bytes{} : iv, pt, enc, false);
                    std::string record;
                    EXPECT_EQ(tohex(crypt(m, key, iv, pt, enc, splits, in_off, out_off, &record)), tohex(want))
                        << (enc ? "encrypt" : "decrypt") << " offsets " << in_off << "/" << out_off;
                    EXPECT_EQ(record, m.record);
                }
            }
        }
    }
}

// CTR: the 16-bit engine counter wraps into byte 13 at every 65536 blocks,
// across calls and within one call, as a full counter does.
TEST_F(AceRecords, CtrCarriesPastTheEngineCounter) {
    std::mt19937 rng(65535);
    const Bytes key = random_bytes(rng, 16);
    Bytes iv = random_bytes(rng, 16);
    // The low 16 bits start at FFFE, so the three blocks use FFFE, FFFF and 0000. The third needs
    // a carry that turns byte 13 from 07 into 08.
    iv[12] = 0x00;
    iv[13] = 0x07;
    iv[14] = 0xFF;
    iv[15] = 0xFE;
    const Bytes three = random_bytes(rng, 48);
    // The pieces are 5, 16 and 27 bytes, so the wrap at offset 32 falls inside the last call,
    // after two calls that each ended in mid-block.
    EXPECT_EQ(tohex(crypt(kModes[4], key, iv, three, true, {5, 16}, 0, 0)),
              tohex(evp_run(R_AES_MODE_CTR, key, iv, three, true, false)));
    // More than 65536 blocks in one call.
    iv[14] = 0x12;
    // The low bits now start at 0x1234, which is 4660, so the wrap comes after 60876 blocks, deep
    // inside the single call.
    iv[15] = 0x34;
    // That is 65576 whole blocks and 9 more bytes, 1049225 in all. The low 16 bits therefore
    // repeat early values, and only the carry keeps the keystream from repeating with them.
    const size_t len = (65536 + 40) * 16 + 9;
    const Bytes big = random_bytes(rng, len);
    // The message is far beyond the 8192 bytes crypt can hold, so the cipher is driven directly.
    Cipher c(this, 198);
    ASSERT_EQ(c.init(key, &iv, true, 0), 0);
    Bytes out;
    ASSERT_EQ(c.run(big, {}, &out), 0);
    EXPECT_EQ(c.impl_name(), "aes-ctr via ace");
    // Compares the vectors as a truth value, so a mismatch does not print megabytes of hex.
    EXPECT_TRUE(out == evp_run(R_AES_MODE_CTR, key, iv, big, true, false)) << "the output differs from OpenSSL's";
}

// A change of direction without a key: back to encryption works for a
// 16-byte key, which the engine expands itself, and is refused for longer
// keys, whose encryption round keys are gone.
TEST_F(AceRecords, DirectionChangeWithoutKey) {
    std::mt19937 rng(10038);
    for (size_t kl : {16u, 32u}) {
        const Bytes key = random_bytes(rng, kl), iv = random_bytes(rng, 16), pt = random_bytes(rng, 64);
        Cipher c(this, id_of(kModes[1], kl));
        // Starts with decryption, so for a long key the object holds decryption round keys when
        // the direction is changed below.
        ASSERT_EQ(c.init(key, &iv, false, 0), 0);
        const Bytes ct = evp_run(R_AES_MODE_CBC, key, iv, pt, true, false);
        Bytes back;
        ASSERT_EQ(c.run(ct, {}, &back), 0);
        EXPECT_EQ(tohex(back), tohex(pt));
        // The null key asks to keep the earlier one. The IV is given again because the CBC run has
        // moved the chaining value on, and the ciphertext must match one made from the original
        // IV.
        const int s = c.init(nullptr, &iv, true, 0);
        if (kl == 16) {
            ASSERT_EQ(s, 0);
            Bytes again;
            ASSERT_EQ(c.run(pt, {}, &again), 0);
            EXPECT_EQ(tohex(again), tohex(ct));
        } else {
            // The refusal matters because encrypting with decryption round keys would give wrong
            // bytes without any sign of it.
            EXPECT_EQ(s, R_ERROR_NOT_SUPPORTED);
        }
    }
}

// ECB over 100 bytes at an odd address goes through the bounce buffer six
// blocks at a time, equals the aligned run and leaves the 4 trailing bytes
// alone; CFB128 decryption split as 20 + 12 bytes equals one call.
TEST_F(AceRecords, BounceBufferAndCfbContinuation) {
    std::mt19937 rng(6);
    R_MEM* m = nullptr;
    ASSERT_EQ(R_MEM_new_default(&m), 0);
    R_CK_CIPHER_CTX* ctx = nullptr;
    // Works on the record itself, below the R_CR layer, so the 100-byte length and the odd
    // addresses reach it unchanged.
    ASSERT_EQ(ri_cipher_ctx_new(&ctx, ri_impl_aes_ecb_via_ace(), m), 0);
    const Bytes key = random_bytes(rng, 24), pt = random_bytes(rng, 100);
    ASSERT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, key.data(), 24, 1, 0), 0);
    alignas(16) unsigned char in[128], out[128];
    std::memcpy(in + 1, pt.data(), 100);
    // The fill value marks untouched output, so a write past the whole blocks shows up.
    std::memset(out, 0xA5, sizeof out);
    // Input is off by 1 and output by 3, so neither is aligned. Of the 100 bytes only 6 blocks, 96
    // bytes, can be processed.
    ASSERT_EQ(ri_cipher_ctx_process(ctx, out + 3, in + 1, 100), 0);
    const Bytes want = evp_run(R_AES_MODE_ECB, key, {}, Bytes(pt.begin(), pt.begin() + 96), true, false);
    EXPECT_EQ(tohex(Bytes(out + 3, out + 99)), tohex(want));
    // Offsets 99 to 102 in out are message bytes 96 to 99, hence the i - 3 in the text.
    for (int i = 99; i < 103; ++i) EXPECT_EQ(out[i], 0xA5) << "byte " << i - 3;
    ri_cipher_ctx_free(ctx);
    R_MEM_delete(&m);

    const Bytes k = random_bytes(rng, 16), iv = random_bytes(rng, 16), ct = random_bytes(rng, 32);
    const Bytes whole = crypt(kModes[3], k, iv, ct, false, {}, 0, 0);
    // The first call ends 4 bytes into the second block, so the next one must use the remaining 12
    // keystream bytes before anything else. Starting a fresh block there would spoil the end of
    // the message.
    EXPECT_EQ(tohex(crypt(kModes[3], k, iv, ct, false, {20}, 0, 0)), tohex(whole));
    EXPECT_EQ(tohex(whole), tohex(evp_run(R_AES_MODE_CFB, k, iv, ct, false, false)));
}

// Each ACE record gives the bytes of the AES-NI record (when the processor
// has AES-NI) and of the table-driven record for the same key, IV and data.
TEST_F(AceRecords, SameBytesAsTheOtherFamilies) {
    // Names the three implementations of one mode that must agree byte for byte.
    struct Row {
        const char* name;
        const R_CK_CIPHER_IMPL* (*ace)();
        const R_CK_CIPHER_IMPL* (*ni)();
        const R_CK_CIPHER_IMPL* (*table)();
        // False for CTR and OFB, where encrypting and decrypting are the same XOR with a
        // keystream, so one direction is enough.
        bool both_directions;
    };
    const Row rows[] = {
        {"ecb", ri_impl_aes_ecb_via_ace, ri_impl_aes_ecb_x86_intel_len, ri_impl_aes_ecb_core2_64, true},
        {"cbc", ri_impl_aes_cbc_via_ace, ri_impl_aes_cbc_x86_intel_len, ri_impl_aes_cbc_core2_64_len, true},
        {"ctr", ri_impl_aes_ctr_via_ace, ri_impl_aes_ctr_x86_intel_len, ri_impl_aes_ctr_core2_64_3len, false},
        {"ofb", ri_impl_aes_ofb128_via_ace, ri_impl_aes_ofb128_x86_intel, ri_impl_aes_ofb128_core2_64, false},
        {"cfb128", ri_impl_aes_cfb128_via_ace, ri_impl_aes_cfb128_x86_intel, ri_impl_aes_cfb128_core2_64, true},
        {"cfb64", ri_impl_aes_cfb64_128_via_ace, ri_impl_aes_cfb64_128_x86_intel, ri_impl_aes_cfb64_128_core2_64, true},
    };
    R_MEM* m = nullptr;
    ASSERT_EQ(R_MEM_new_default(&m), 0);
    std::mt19937 rng(1114);
    // Runs one message through a given record in a new context, bypassing the feature-based
    // choice, so the caller decides exactly which implementation is used.
    auto run = [&](const R_CK_CIPHER_IMPL* rec, const Bytes& key, const Bytes& iv, const Bytes& in, int dir) {
        R_CK_CIPHER_CTX* ctx = nullptr;
        EXPECT_EQ(ri_cipher_ctx_new(&ctx, rec, m), 0);
        EXPECT_EQ(ri_cipher_ctx_set_key(ctx, nullptr, key.data(), static_cast<unsigned int>(key.size()), dir, 0), 0);
        // A record without a set_iv function takes no IV, so the step is skipped for it.
        if (rec->set_iv) {
            EXPECT_EQ(rec->set_iv(ctx, ctx->state, iv.data(), 16), 0);
        }
        Bytes out(in.size());
        EXPECT_EQ(ri_cipher_ctx_process(ctx, out.data(), in.data(), static_cast<unsigned int>(in.size())), 0);
        ri_cipher_ctx_free(ctx);
        return out;
    };
    int compared_ni = 0;
    for (const Row& r : rows) {
        for (size_t kl : {16u, 24u, 32u}) {
            const Bytes key = random_bytes(rng, kl), iv = random_bytes(rng, 16);
            // Between 1 and 40 whole blocks, 16 to 640 bytes, so the same input suits ECB and CBC
            // as well as the stream modes.
            const Bytes in = random_bytes(rng, 16 * (1 + rng() % 40));
            for (int dir : {1, 0}) {
                if (dir == 0 && !r.both_directions) continue;
                const Bytes ace = run(r.ace(), key, iv, in, dir);
                EXPECT_EQ(tohex(ace), tohex(run(r.table(), key, iv, in, dir))) << r.name << " " << kl << " " << dir;
                // The ACE output is computed beforehand under the forced features. Only the AES-NI
                // run happens with the processor's own features back.
                ForcedAce::with_aesni([&] {
                    // Leaves only the lambda, so with_aesni still goes on to force the engine
                    // again.
                    if (!halvtest::have_aesni()) return;
                    ++compared_ni;
                    EXPECT_EQ(tohex(ace), tohex(run(r.ni(), key, iv, in, dir))) << r.name << " AES-NI";
                });
            }
        }
    }
    R_MEM_delete(&m);
    // A processor without AES-NI is no failure, but the note shows that part of the comparison did
    // not take place.
    if (compared_ni == 0)
        std::cout << "[   NOTE   ] no AES-NI on this processor: compared with the table-driven family only\n";
}

// The model refuses what the engine refuses: unaligned data without the
// control word's bit 0x20, unaligned key, control word or IV, a round count
// that does not match the key size. Its IV write-back and 16-bit counter
// follow the instructions.
TEST(AceModel, OperandRulesAndCounter) {
    // This test does not use the fixture, so it clears the shared fault count itself. Each refused
    // call below adds exactly one, and the running total is checked after it.
    ri_ace_model_reset_faults();
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    // All arrays are 16-byte aligned, so adding 1, 4 or 8 is certain to misalign an operand. The
    // key and control buffers are 32 bytes long to leave room for a full value at the shifted
    // place.
    alignas(16) unsigned char k[32], cw[32], iv[32], in[80], out[80];
    std::memcpy(k, key.data(), 16);
    std::memset(cw, 0, sizeof cw);
    const uint32_t enc128 = 0x00A;
    std::memcpy(cw, &enc128, 4);
    std::memset(in, 0x11, sizeof in);
    std::memset(out, 0, sizeof out);
    ri_ace_xcrypt_model()->ecb(out + 1, in, k, 1, cw);
    EXPECT_EQ(ri_ace_model_faults(), 1u) << "unaligned output without bit 0x20";
    // out was zeroed beforehand, so a byte written by the refused call would show.
    EXPECT_EQ(out[1], 0) << "a refused instruction writes nothing";
    uint32_t with_bit = enc128 | R_ACE_CW_UNALIGNED;
    std::memcpy(cw, &with_bit, 4);
    // The same operands with only the control bit added: the count stays at 1 and the ciphertext
    // is right, so the bit alone made the difference.
    ri_ace_xcrypt_model()->ecb(out + 1, in, k, 1, cw);
    EXPECT_EQ(ri_ace_model_faults(), 1u);
    EXPECT_EQ(tohex(Bytes(out + 1, out + 17)),
              tohex(evp_run(R_AES_MODE_ECB, key, {}, Bytes(in, in + 16), true, false)));
    std::memcpy(cw, &enc128, 4);
    // A valid key is copied to the shifted address so that alignment is the only thing wrong. The
    // copy overlaps the original, which is why the key is restored right after the call.
    std::memcpy(k + 4, key.data(), 16);
    ri_ace_xcrypt_model()->ecb(out, in, k + 4, 1, cw);
    EXPECT_EQ(ri_ace_model_faults(), 2u) << "unaligned key";
    std::memcpy(k, key.data(), 16);
    // The shifted control word holds the same valid value, so again only its address can cause the
    // fault.
    std::memcpy(cw + 8, &enc128, 4);
    ri_ace_xcrypt_model()->ecb(out, in, k, 1, cw + 8);
    EXPECT_EQ(ri_ace_model_faults(), 3u) << "unaligned control word";
    ri_ace_xcrypt_model()->cbc(out, in, k, 1, cw, iv + 8);
    EXPECT_EQ(ri_ace_model_faults(), 4u) << "unaligned IV";
    const uint32_t wrong_rounds = 0x00C;
    std::memcpy(cw, &wrong_rounds, 4);
    ri_ace_xcrypt_model()->ecb(out, in, k, 1, cw);
    EXPECT_EQ(ri_ace_model_faults(), 5u) << "12 rounds for a 128-bit key";
    // 14 rounds do fit a 256-bit key, so the fault comes from asking the engine to expand that key
    // and not from the round count.
    const uint32_t hw_key_256 = 0x80E;
    std::memcpy(cw, &hw_key_256, 4);
    ri_ace_xcrypt_model()->ecb(out, in, k, 1, cw);
    EXPECT_EQ(ri_ace_model_faults(), 6u) << "the engine expands only 128-bit keys";

    // CBC leaves the last ciphertext block as the IV.
    std::memcpy(cw, &enc128, 4);
    const Bytes ivb = hex("000102030405060708090a0b0c0d0e0f");
    std::memcpy(iv, ivb.data(), 16);
    ri_ace_xcrypt_model()->cbc(out, in, k, 5, cw, iv);
    const Bytes cbc = evp_run(R_AES_MODE_CBC, key, ivb, Bytes(in, in + 80), true, false);
    EXPECT_EQ(tohex(Bytes(out, out + 80)), tohex(cbc));
    // Five blocks went in, so the IV must now equal ciphertext bytes 64 to 79. A later call can
    // then go on with the chain without copying anything.
    EXPECT_EQ(tohex(Bytes(iv, iv + 16)), tohex(Bytes(cbc.end() - 16, cbc.end())));
    // CTR counts in bytes 14-15 only.
    const Bytes ctr0 = hex("000102030405060708090a0b0c0dfffe");
    std::memcpy(iv, ctr0.data(), 16);
    ri_ace_xcrypt_model()->ctr(out, in, k, 3, cw, iv);
    // Three blocks use FFFE, FFFF and 0000, leaving 0001. Byte 13 stays 0d, where a full counter
    // would have made it 0e.
    EXPECT_EQ(tohex(Bytes(iv, iv + 16)), "000102030405060708090a0b0c0d0001");
    // The counter block the model must have used for the third block, with the wrapped low bits
    // and no carry. Its encryption is the keystream for output bytes 32 to 47.
    Bytes third_ctr = hex("000102030405060708090a0b0c0d0000");
    const Bytes ks3 = evp_run(R_AES_MODE_ECB, key, {}, third_ctr, true, false);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[32 + i], static_cast<unsigned char>(in[32 + i] ^ ks3[i])) << i;
    // Still 6, so the valid CBC and CTR calls added no fault.
    EXPECT_EQ(ri_ace_model_faults(), 6u);
    // The count is shared by the whole program, so it goes back to zero for whatever test runs
    // next.
    ri_ace_model_reset_faults();
}

}  // namespace
