// AES key schedules and block kernels: FIPS 197 Appendix C, every family
// against the others, and the AES-NI kernels against the portable ones.
#include <gtest/gtest.h>
#include <memory>

#include "../../support/cpu_mask.h"
#include "cipher_harness.h"

using namespace halvtest;

namespace {

// Calls the AES key-expansion, block and mode functions directly on caller-owned schedules, taking
// expected results from published vectors, the portable functions or OpenSSL. An encryption
// schedule is expanded first and the decryption schedule derived from it, and a function must get
// a schedule built for its own family. The Family table lets one test body drive three such sets,
// while the later fixture compares the AES-NI kernels with the k8 ones. Mode kernels also update
// the counter, chaining value or tweak they are given, so the tests compare that state as well as
// the output. Generators have fixed seeds, so a failure repeats.
struct Fips197 {
    const char* key;
    const char* ct;
};
// FIPS 197 Appendix C.1-C.3: plaintext 00112233445566778899aabbccddeeff.
const Fips197 kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};
const char* kFipsPlain = "00112233445566778899aabbccddeeff";

// Raw storage for either schedule layout. The alignment and the 16 spare bytes let a test start a
// schedule at offset 0 or 8 and still have R_AES_SCHEDULE_SIZE bytes behind it.
struct alignas(16) Schedule {
    unsigned char b[R_AES_SCHEDULE_SIZE + 16];
};

// One family's keying and single-block operations.
struct Family {
    const char* name;
    // Takes the schedule to fill, the key, and the key length in bytes, not bits.
    void (*expand)(void*, const unsigned char*, unsigned int);
    // Destination first, then the encryption schedule. Both may be the same address, which
    // DecryptScheduleInPlaceEqualsSeparate relies on.
    void (*derive)(void*, const void*);
    // Called as enc(block, schedule); the 16-byte block is replaced by its result.
    R_CK_BLOCK_FN enc;
    R_CK_BLOCK_FN dec;
    bool needs_aesni;
};

// The round keys come from code shared with k8; only the lookup tables make the schedule core2's.
// The pointers are stored after the expansion, so they replace whatever it left there. Tables 0
// and 1 serve encryption, 2 and 3 decryption.
void core2_expand(void* ks, const unsigned char* k, unsigned int n) {
    ri_aes_key_expand(ks, k, n);
    auto* s = static_cast<R_AES_SW_SCHEDULE*>(ks);
    s->main_table = ri_aes_core2_tables(0);
    s->last_table = ri_aes_core2_tables(1);
}
// When d and e are the same schedule the encryption tables are replaced too, so it then serves
// decryption only.
void core2_derive(void* d, const void* e) {
    ri_aes_key_invert(d, e);
    auto* s = static_cast<R_AES_SW_SCHEDULE*>(d);
    s->main_table = ri_aes_core2_tables(2);
    s->last_table = ri_aes_core2_tables(3);
}
// Besides the Family table, the later tests use this to key the portable CTR, CBC, ECB and XTS
// functions, which need the table pointers as well as the round keys.
void k8_expand(void* ks, const unsigned char* k, unsigned int n) {
    ri_aes_key_expand(ks, k, n);
    auto* s = static_cast<R_AES_SW_SCHEDULE*>(ks);
    s->main_table = ri_aes_k8_tables(0);
    s->last_table = ri_aes_k8_tables(1);
}
void k8_derive(void* d, const void* e) {
    ri_aes_key_invert(d, e);
    auto* s = static_cast<R_AES_SW_SCHEDULE*>(d);
    s->main_table = ri_aes_k8_tables(2);
    s->last_table = ri_aes_k8_tables(3);
}
// Drops the status that ri_aes_ni_expand_key returns so that the signature fits Family::expand;
// BothAesNi128ExpansionsGiveTheSoftwareRoundKeys checks that status.
void ni_expand(void* ks, const unsigned char* k, unsigned int n) { ri_aes_ni_expand_key(ks, k, n); }

// The names become the test-name suffixes in INSTANTIATE_TEST_SUITE_P, so a new entry needs a
// unique name made of letters, digits or underscores.
const Family kFamilies[] = {
    {"core2", core2_expand, core2_derive, ri_aes_core2_encrypt_blocks, ri_aes_ecb_core2_64_decrypt_blocks, false},
    {"k8", k8_expand, k8_derive, ri_aes_k8_encrypt_blocks, ri_aes_ecb_k8_64_len_decrypt_blocks, false},
    {"aesni", ni_expand, ri_aes_ni_decrypt_schedule, ri_aes_ni_encrypt_blocks, ri_aes_ecb_x86_intel_decrypt_blocks,
     true},
};

class AesFamilyTest : public ::testing::TestWithParam<Family> {
protected:
    // A skip raised in SetUp keeps the test body from running, so no AES-NI instruction is reached
    // on a processor that lacks it.
    void SetUp() override {
        if (GetParam().needs_aesni && !have_aesni()) GTEST_SKIP() << "no AES-NI on this processor";
    }
};

TEST_P(AesFamilyTest, Fips197AppendixCBothDirectionsAnyAlignment) {
    const Family& f = GetParam();
    for (const auto& v : kFips197) {
        const Bytes key = hex(v.key);
        // Since Schedule is 16-byte aligned, skew 8 is certain to put the schedule off a 16-byte
        // boundary, which would fault any access that demands one.
        for (size_t skew : {0u, 8u}) {
            Schedule e{}, d{};
            void* es = e.b + skew;
            void* ds = d.b + skew;
            f.expand(es, key.data(), static_cast<unsigned int>(key.size()));
            f.derive(ds, es);
            // The largest offset ends the block at byte 7 + 16 = 23, inside the 32-byte buffer.
            for (size_t balign : {0u, 1u, 7u}) {
                unsigned char buf[32] = {0};
                Bytes p = hex(kFipsPlain);
                std::memcpy(buf + balign, p.data(), 16);
                f.enc(buf + balign, es);
                EXPECT_EQ(tohex(buf + balign, 16), v.ct) << f.name << " skew " << skew;
                // Decrypts what the encryption left in the buffer, so a wrong ciphertext above
                // normally makes this check fail as well.
                f.dec(buf + balign, ds);
                EXPECT_EQ(tohex(buf + balign, 16), kFipsPlain) << f.name;
            }
        }
    }
}

TEST_P(AesFamilyTest, DecryptScheduleInPlaceEqualsSeparate) {
    const Family& f = GetParam();
    // The 32-byte key gives the longest schedule: 14 rounds and so 15 round keys, the 15 * 16
    // bytes compared at the end.
    const Bytes key = hex(kFips197[2].key);
    Schedule e{}, d{}, inplace{};
    f.expand(e.b, key.data(), 32);
    f.derive(d.b, e.b);
    f.expand(inplace.b, key.data(), 32);
    f.derive(inplace.b, inplace.b);
    // Round keys and the round count match; only the key-length word of the
    // AES-NI layout may differ.
    EXPECT_EQ(std::memcmp(d.b, inplace.b, 4), 0);
    EXPECT_EQ(std::memcmp(d.b + 16, inplace.b + 16, 15 * 16), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, AesFamilyTest, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

TEST(AesKeySchedule, SoftwareExpansionWordsAndAesNiRoundKeysAgree) {
    // A 24-byte key fills 54 words; the last two are beyond the cipher's 52.
    std::mt19937 rng(7);
    for (unsigned int n : {16u, 24u, 32u}) {
        const Bytes key = random_bytes(rng, n);
        R_AES_SW_SCHEDULE sw{};
        // Replaces the zeros of the initialiser, so a word the expansion fails to write holds 0xAB
        // in the comparisons instead of a harmless-looking zero.
        std::memset(&sw, 0xAB, sizeof sw);
        ri_aes_key_expand(&sw, key.data(), n);
        // Key lengths 16, 24 and 32 give 10, 12 and 14 rounds, and nk of 4, 6 and 8 words.
        EXPECT_EQ(sw.rounds, static_cast<int32_t>(n / 4 + 6));
        EXPECT_EQ(sw.nk, static_cast<int32_t>(n / 4));
        // The schedule begins with the key itself, byte for byte in memory order.
        EXPECT_EQ(std::memcmp(sw.rk, key.data(), n), 0);
        // Continues instead of skipping, so the software checks above still run for every key
        // length without AES-NI.
        if (!have_aesni()) continue;
        Schedule ni{};
        ri_aes_ni_expand_key(ni.b, key.data(), n);
        // AES-NI round keys start 16 bytes into the area. For a 24-byte key the length is 16 * 13
        // = 208 bytes, or 52 words, which leaves the two surplus software words out of the
        // comparison.
        EXPECT_EQ(std::memcmp(ni.b + 16, sw.rk, 16 * (sw.rounds + 1)), 0) << n;
    }
}

// AES-128 keys are expanded by one of two AES-NI sequences, chosen by the
// processor features: both must give the software schedule's round keys,
// FIPS 197 Appendix A.1's key among them.
TEST(AesKeySchedule, BothAesNi128ExpansionsGiveTheSoftwareRoundKeys) {
    if (!have_aesni()) GTEST_SKIP() << "no AES-NI on this processor";
    std::mt19937 rng(11);
    std::vector<Bytes> keys = {hex("2b7e151628aed2a6abf7158809cf4f3c"), Bytes(16, 0x00), Bytes(16, 0xff)};
    for (int i = 0; i < 200; ++i) keys.push_back(random_bytes(rng, 16));
    // The empty list leaves the processor's features as they are; the second hides AVX to reach
    // the other sequence.
    const std::vector<std::vector<int>> masks = {{}, {R_CPU_FEATURE_AVX}};
    for (const auto& key : keys) {
        R_AES_SW_SCHEDULE sw{};
        ri_aes_key_expand(&sw, key.data(), 16);
        for (const auto& masked : masks) {
            // The mask lasts for one pass of this loop, so the AES-NI expansion has to stay within
            // the same scope.
            CpuFeatureMask guard(masked);
            Schedule ni{};
            std::memset(ni.b, 0xAB, sizeof ni.b);
            ASSERT_EQ(ri_aes_ni_expand_key(ni.b, key.data(), 16), 0);
            // AES-128 has 10 rounds, hence 11 round keys.
            ASSERT_EQ(std::memcmp(ni.b + 16, sw.rk, 16 * 11), 0)
                << tohex(key.data(), key.size()) << (masked.empty() ? " all features" : " AVX masked");
        }
    }
}

TEST(AesKeySchedule, Fips197KeyExpansionEndWords) {
    // FIPS 197 Appendix A.1-A.3 last words w[43], w[51], w[59].
    struct {
        const char* key;
        // The last word's index is 4 * (rounds + 1) - 1: 10 rounds give 43, 12 give 51 and 14 give
        // 59.
        int index;
        const char* word;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", 43, "b6630ca6"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 51, "01002202"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 59, "706c631e"},
    };
    for (const auto& c : cases) {
        const Bytes key = hex(c.key);
        R_AES_SW_SCHEDULE sw{};
        ri_aes_key_expand(&sw, key.data(), static_cast<unsigned int>(key.size()));
        // Reads the word as bytes in memory, so the schedule must hold words in the standard's
        // byte order, not as native integers.
        EXPECT_EQ(tohex(reinterpret_cast<unsigned char*>(&sw.rk[c.index]), 4), c.word);
    }
}

// The table-driven CTR functions keep part of rounds 1 and 2 between blocks
// and rebuild it after a carry out of byte 15; only bytes 12-15 count.
TEST(AesTableCtr, CarriesRebuildTheKeptRoundsAndStopAtByte12) {
    using CtrFn = void (*)(const unsigned char*, unsigned char*, size_t, const void*, unsigned char*);
    struct Fam {
        void (*expand)(void*, const unsigned char*, unsigned int);
        // Ordered by key size, because ki both selects the function and sets the key length to 16
        // + 8 * ki.
        CtrFn fns[3];
    };
    const Fam fams[] = {
        {core2_expand, {ri_aes_ctr_core2_128_blocks, ri_aes_ctr_core2_192_blocks, ri_aes_ctr_core2_256_blocks}},
        {k8_expand, {ri_aes_ctr_k8_128_blocks, ri_aes_ctr_k8_192_blocks, ri_aes_ctr_k8_256_blocks}},
    };
    // The first case carries from byte 15 into byte 14 after one block. The second uses fffffffe,
    // ffffffff and 00000000, leaving 00000001 with byte 11 still 0a. The third runs 16 blocks up
    // to ff, then 24 more: 0xf0 + 40 = 0x118.
    struct Case {
        const char* start;
        size_t blocks;
        const char* after;
    } cases[] = {
        {"0102030405060708090a0b0c0d0e00ff", 2, "0102030405060708090a0b0c0d0e0101"},
        {"01020304050607080909090afffffffe", 3, "01020304050607080909090a00000001"},
        {"000000000000000000000000000000f0", 40, "00000000000000000000000000000118"},
    };
    std::mt19937 rng(15);
    for (const auto& f : fams) {
        for (int ki = 0; ki < 3; ++ki) {
            const unsigned int kl = 16 + 8 * static_cast<unsigned int>(ki);
            const Bytes key = random_bytes(rng, kl);
            Schedule ks{};
            f.expand(ks.b, key.data(), kl);
            for (const auto& c : cases) {
                Bytes ctr = hex(c.start);
                // The keystream is the ECB encryption of the successive counters.
                Bytes counters;
                Bytes cur = ctr;
                for (size_t i = 0; i < c.blocks; ++i) {
                    counters.insert(counters.end(), cur.begin(), cur.end());
                    // Big-endian increment: a byte that becomes zero carries into the one before
                    // it, and stopping at byte 12 drops the carry out of the 32-bit part.
                    for (int j = 15; j >= 12; --j)
                        if (++cur[j] != 0) break;
                }
                // Encrypting zeros makes the output the bare keystream.
                const Bytes zeros(c.blocks * 16, 0);
                Bytes out(zeros.size());
                f.fns[ki](zeros.data(), out.data(), zeros.size(), ks.b, ctr.data());
                EXPECT_EQ(tohex(out), tohex(evp_run(R_AES_MODE_ECB, key, {}, counters, true, false)))
                    << c.start << " key " << kl;
                // The function must leave the next unused counter, so that a following call can
                // continue the stream.
                EXPECT_EQ(tohex(ctr), c.after);
            }
        }
    }
}

// AES-NI multi-block kernels against the portable ones for 1-17 blocks.
class AesNiKernels : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_aesni()) GTEST_SKIP() << "no AES-NI on this processor";
    }
};

TEST_F(AesNiKernels, EcbCbcCtrMatchPortableForEveryBlockCount) {
    std::mt19937 rng(11);
    for (unsigned int kl : {16u, 24u, 32u}) {
        const Bytes key = random_bytes(rng, kl);
        // The first letter tells the family (n for AES-NI, k for k8), the second the direction;
        // each kernel below gets the matching one.
        Schedule ne{}, nd{}, ke{}, kd{};
        ri_aes_ni_expand_key(ne.b, key.data(), kl);
        ri_aes_ni_decrypt_schedule(nd.b, ne.b);
        k8_expand(ke.b, key.data(), kl);
        k8_derive(kd.b, ke.b);
        for (size_t nb = 1; nb <= 17; ++nb) {
            // Five extra bytes make the length no multiple of 16. The ECB calls receive all of it
            // and must process only the nb whole blocks.
            const Bytes in = random_bytes(rng, nb * 16 + 5);
            Bytes a(in.size(), 0xEE), b(in.size(), 0xEE);
            // ECB both directions; trailing bytes untouched.
            ri_aes_ni_ecb_encrypt_multi(in.data(), a.data(), in.size(), ne.b, nullptr);
            ri_aes_k8_ecb_encrypt_multi(in.data(), b.data(), in.size(), ke.b, nullptr);
            EXPECT_EQ(a, b) << "ecb enc " << nb;
            EXPECT_EQ(a[nb * 16], 0xEE);
            // Random input serves as ciphertext here: the check is that both kernels agree, not
            // that a message round-trips.
            ri_aes_ni_ecb_decrypt_multi(in.data(), a.data(), in.size(), nd.b, nullptr);
            ri_aes_k8_ecb_decrypt_multi(in.data(), b.data(), in.size(), kd.b, nullptr);
            EXPECT_EQ(a, b) << "ecb dec " << nb;
            // CBC both directions, chaining value updated alike.
            Bytes iva = random_bytes(rng, 16), ivb = iva;
            ri_aes_cbc_x86_intel_len_encrypt_blocks(in.data(), a.data(), nb * 16, ne.b, iva.data());
            ri_aes_cbc_k8_64_len_encrypt_blocks(in.data(), b.data(), nb * 16, ke.b, ivb.data());
            EXPECT_EQ(a, b) << "cbc enc " << nb;
            EXPECT_EQ(iva, ivb);
            // Starts from the chaining values the encryption left, which were just found equal.
            ri_aes_cbc_x86_intel_len_decrypt_blocks(in.data(), a.data(), nb * 16, nd.b, iva.data());
            ri_aes_cbc_k8_64_len_decrypt_blocks(in.data(), b.data(), nb * 16, kd.b, ivb.data());
            EXPECT_EQ(a, b) << "cbc dec " << nb;
            EXPECT_EQ(iva, ivb);
            // CTR with the 32-bit counter part about to wrap.
            Bytes ca = random_bytes(rng, 16);
            ca[12] = 0xFF;
            ca[13] = 0xFF;
            ca[14] = 0xFF;
            // The low byte runs from FA to FE, which moves the wrap to different places in the
            // run. With nb = 4 it is FE: the blocks use fffffffe, ffffffff, 0 and 1, and the
            // counter ends at 2. Some short runs, such as nb = 1, end before the wrap.
            ca[15] = static_cast<unsigned char>(0xFA + (nb % 5));
            Bytes cb = ca;
            const unsigned char byte11 = ca[11];
            ri_aes_ctr_x86_intel_len_encrypt_blocks(in.data(), a.data(), nb * 16, ne.b, ca.data());
            (kl == 16   ? ri_aes_ctr_k8_128_blocks
             : kl == 24 ? ri_aes_ctr_k8_192_blocks
                        : ri_aes_ctr_k8_256_blocks)(in.data(), b.data(), nb * 16, ke.b, cb.data());
            EXPECT_EQ(a, b) << "ctr " << nb;
            EXPECT_EQ(ca, cb);
            EXPECT_EQ(ca[11], byte11) << "the kernels never carry beyond byte 12";
        }
    }
}

TEST_F(AesNiKernels, CbcDecryptInPlaceElevenBlocks) {
    std::mt19937 rng(3);
    const Bytes key = random_bytes(rng, 16);
    Schedule e{}, d{};
    ri_aes_ni_expand_key(e.b, key.data(), 16);
    ri_aes_ni_decrypt_schedule(d.b, e.b);
    const Bytes ct = random_bytes(rng, 11 * 16);
    Bytes iv1 = random_bytes(rng, 16), iv2 = iv1;
    Bytes sep(ct.size()), inplace = ct;
    ri_aes_cbc_x86_intel_len_decrypt_blocks(ct.data(), sep.data(), ct.size(), d.b, iv1.data());
    // CBC decryption XORs each block with the previous ciphertext block, which working in place
    // overwrites, so the kernel must save those blocks before storing its output.
    ri_aes_cbc_x86_intel_len_decrypt_blocks(inplace.data(), inplace.data(), ct.size(), d.b, iv2.data());
    EXPECT_EQ(sep, inplace);
    // The chaining value left behind is the last ciphertext block, which the next call would need.
    EXPECT_EQ(iv1, Bytes(ct.end() - 16, ct.end()));
    EXPECT_EQ(iv1, iv2);
}

// CBC decryption takes the vector AES loop for whole groups of sixteen
// blocks where the processor has it: with the feature present and masked,
// separate and in place, for every block count up to four groups and a
// remainder, the result and the chaining value equal the portable kernel's
// and OpenSSL's.
TEST_F(AesNiKernels, CbcDecryptVectorAesEqualsPortableAndOpenSsl) {
    if (!r_cpu_feature_test(R_CPU_FEATURE_VAES) || !r_cpu_feature_test(R_CPU_FEATURE_AVX2))
        GTEST_SKIP() << "no vector AES on this processor";
    std::mt19937 rng(17);
    for (unsigned int kl : {16u, 24u, 32u}) {
        const Bytes key = random_bytes(rng, kl);
        Schedule ne{}, nd{}, ke{}, kd{};
        ri_aes_ni_expand_key(ne.b, key.data(), kl);
        ri_aes_ni_decrypt_schedule(nd.b, ne.b);
        k8_expand(ke.b, key.data(), kl);
        k8_derive(kd.b, ke.b);
        const EVP_CIPHER* evp = kl == 16 ? EVP_aes_128_cbc() : kl == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
        // 70 blocks are four groups of sixteen and six more.
        for (size_t nb = 1; nb <= 70; ++nb) {
            const Bytes ct = random_bytes(rng, nb * 16), iv = random_bytes(rng, 16);
            Bytes want(ct.size()), want_iv = iv;
            // The portable result is computed once, outside the mask, and is itself compared with
            // OpenSSL, so a match with want below counts for both.
            ri_aes_cbc_k8_64_len_decrypt_blocks(ct.data(), want.data(), ct.size(), kd.b, want_iv.data());
            EXPECT_EQ(want_iv, Bytes(ct.end() - 16, ct.end())) << nb;
            Bytes ossl(ct.size() + 16);
            int n = 0;
            EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
            ASSERT_EQ(EVP_DecryptInit_ex(c, evp, nullptr, key.data(), iv.data()), 1);
            // With padding on, the update would hold back the last block; with it off, all blocks
            // come out at once and no final call is needed.
            EVP_CIPHER_CTX_set_padding(c, 0);
            ASSERT_EQ(EVP_DecryptUpdate(c, ossl.data(), &n, ct.data(), static_cast<int>(ct.size())), 1);
            EVP_CIPHER_CTX_free(c);
            ossl.resize(static_cast<size_t>(n));
            EXPECT_EQ(ossl, want) << "portable kernel against OpenSSL, " << nb << " blocks";
            for (bool masked : {false, true}) {
                // Held by pointer so that only the second pass creates a mask, which is then
                // released at the end of that pass.
                std::unique_ptr<halvtest::CpuFeatureMask> mask;
                if (masked) mask = std::make_unique<halvtest::CpuFeatureMask>(std::vector<int>{R_CPU_FEATURE_VAES});
                const std::string tag = std::to_string(kl) + "-byte key, " + std::to_string(nb) + " blocks" +
                                        (masked ? ", vector AES masked" : "");
                Bytes sep(ct.size(), 0xEE), inplace = ct, iv1 = iv, iv2 = iv;
                ri_aes_cbc_x86_intel_len_decrypt_blocks(ct.data(), sep.data(), ct.size(), nd.b, iv1.data());
                ri_aes_cbc_x86_intel_len_decrypt_blocks(inplace.data(), inplace.data(), ct.size(), nd.b, iv2.data());
                EXPECT_EQ(sep, want) << tag;
                EXPECT_EQ(inplace, want) << tag << ", in place";
                EXPECT_EQ(iv1, want_iv) << tag;
                EXPECT_EQ(iv2, want_iv) << tag << ", in place";
            }
        }
    }
}

TEST_F(AesNiKernels, XtsMatchesPortableAndBlockByBlock) {
    std::mt19937 rng(5);
    for (unsigned int kl : {16u, 24u, 32u}) {
        const Bytes key = random_bytes(rng, kl);
        Schedule ne{}, nd{}, ke{}, kd{};
        ri_aes_ni_expand_key(ne.b, key.data(), kl);
        ri_aes_ni_decrypt_schedule(nd.b, ne.b);
        k8_expand(ke.b, key.data(), kl);
        k8_derive(kd.b, ke.b);
        // These are 1, 3, 4, 5, 8 and 13 blocks.
        for (size_t n : {16u, 48u, 64u, 80u, 128u, 208u}) {
            const Bytes in = random_bytes(rng, n);
            Bytes t0 = random_bytes(rng, 16);
            Bytes ta = t0, tb = t0, tc = t0;
            Bytes a(n), b(n), c(n);
            ri_xts_aesni_encrypt(in.data(), a.data(), n, ne.b, ta.data());
            ri_xts_sw_blocks(in.data(), b.data(), n, ke.b, tb.data(), 1);
            // One block per call, with tc carried along: this matches the single call only if each
            // call leaves the tweak for the next block.
            for (size_t off = 0; off < n; off += 16)
                ri_aes_ni_xts_encrypt_blocks(in.data() + off, c.data() + off, 16, ne.b, tc.data());
            EXPECT_EQ(a, b) << n;
            EXPECT_EQ(a, c) << n;
            EXPECT_EQ(ta, tb);
            EXPECT_EQ(ta, tc);
            Bytes back(n);
            Bytes td = t0;
            // Decryption restarts from t0 because XTS applies the tweaks in the same block order
            // both ways, and so it ends at the same tweak as encryption.
            ri_xts_aesni_decrypt(a.data(), back.data(), n, nd.b, td.data());
            EXPECT_EQ(back, in);
            EXPECT_EQ(td, ta);
        }
    }
}

TEST_F(AesNiKernels, XtsTweakDoublingReducesTopBit) {
    // Encrypting one block advances the tweak by alpha: T with bit 127 set
    // becomes (T << 1) ^ 0x87 in byte 0; the bit 63 carry crosses lanes.
    Schedule ne{};
    // The key and data do not matter here, since only the tweak is compared.
    const Bytes key(16, 0x42);
    ri_aes_ni_expand_key(ne.b, key.data(), 16);
    Bytes t(16, 0);
    t[15] = 0x80;
    t[7] = 0x80;
    t[0] = 0x01;
    unsigned char blk[16] = {0};
    ri_xts_aesni_encrypt(blk, blk, 16, ne.b, t.data());
    Bytes want(16, 0);
    // The tweak is a little-endian 128-bit number. Byte 0 doubles from 01 to 02, the bit lost from
    // byte 15 folds in 0x87 to give 0x85, and the top bit of byte 7 moves into byte 8 as 01.
    want[0] = 0x02 ^ 0x87;
    want[8] = 0x01;
    EXPECT_EQ(t, want);
}

// The IEEE 1619 XTS-AES-128 vector 2 through the kernels (tweak = E_K2(0)).
TEST_F(AesNiKernels, XtsIeee1619Vector2) {
    const Bytes k1(16, 0x11), k2(16, 0x22);
    Schedule e1{}, e2{};
    ri_aes_ni_expand_key(e1.b, k1.data(), 16);
    ri_aes_ni_expand_key(e2.b, k2.data(), 16);
    Bytes t = hex("33333333330000000000000000000000");
    // The XTS kernels expect a tweak that is already encrypted, so the data-unit number is
    // encrypted in place under the second key first.
    ri_aes_ni_encrypt_blocks(t.data(), e2.b);
    const Bytes pt(32, 0x44);
    Bytes ct(32);
    ri_xts_aesni_encrypt(pt.data(), ct.data(), 32, e1.b, t.data());
    EXPECT_EQ(tohex(ct), "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0");
}

}  // namespace
