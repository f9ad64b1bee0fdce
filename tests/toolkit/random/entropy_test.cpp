// Entropy collection: the SP 800-90B repetition-count and adaptive-proportion
// cut-offs on synthetic sequences, sources marked and skipped after a failed
// health test, the Hash_df conditioner against a direct computation with
// OpenSSL's SHA-256, collections from an entropy file and from an
// application callback, and the source list of the RANDOM_ENTROPY object
// with the processor's random instruction masked and unmasked.
#include "random_test_util.h"

#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "source/common/crypto/r_cr_int.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

using namespace random_test;

TEST(HealthTests, RepetitionCountCutoffs) {
    // The cut-offs are C = 1 + ceil(30 / h) for h bits of credit: h = 1 gives 31, h = 4 gives 1 +
    // 8 = 9, h = 5 gives 1 + 6 = 7.
    const int want[] = {31, 16, 11, 9, 7};
    for (int h = 1; h <= 5; ++h) {
        R_CK_HEALTH_RCT* t = nullptr;
        ASSERT_EQ(ri_health_rct_new(&t, 1, h, defaultMem()), 0);
        EXPECT_EQ(ri_health_rct_cutoff(t), want[h - 1]);
        const unsigned char same = 0x33, other = 0x44;
        // C - 1 equal samples pass, a different one starts again, C fail.
        for (int i = 0; i < want[h - 1] - 1; ++i) EXPECT_EQ(ri_health_rct_run(t, &same, 1, h), 0) << h << " " << i;
        // A different sample ends the run, so the loop below can again pass C - 1 equal samples.
        // For h = 5 that is six, and the seventh fails.
        EXPECT_EQ(ri_health_rct_run(t, &other, 1, h), 0);
        for (int i = 0; i < want[h - 1] - 1; ++i) EXPECT_EQ(ri_health_rct_run(t, &same, 1, h), 0);
        EXPECT_EQ(ri_health_rct_run(t, &same, 1, h), R_CK_RND_E_FAILED) << h;
        ri_health_rct_free(t, defaultMem());
    }
    R_CK_HEALTH_RCT* t = nullptr;
    // Nine bits of credit are more than a one-byte sample can hold.
    EXPECT_EQ(ri_health_rct_new(&t, 1, 9, defaultMem()), R_CK_RND_E_BAD_VALUE);
}

TEST(HealthTests, AdaptiveProportionCutoffs) {
    // The cut-off falls as the credit rises, down to 1; credits outside the range the table serves
    // give 0, as the two zero results below show.
    EXPECT_EQ(ri_health_apt_cutoff(64, 1), 51);
    EXPECT_EQ(ri_health_apt_cutoff(64, 2), 35);
    EXPECT_EQ(ri_health_apt_cutoff(64, 17), 1);
    EXPECT_EQ(ri_health_apt_cutoff(4096, 1), 2240);
    EXPECT_EQ(ri_health_apt_cutoff(4096, 26), 2);
    EXPECT_EQ(ri_health_apt_cutoff(4096, 27), 1);
    EXPECT_EQ(ri_health_apt_cutoff(64, 0), 0);
    EXPECT_EQ(ri_health_apt_cutoff(64, 32), 0);
    R_CK_HEALTH_APT* bad = nullptr;
    // The two refusals differ: a window length without a table is not found, whereas a credit of
    // nine bits for one byte is a bad value.
    EXPECT_EQ(ri_health_apt_new(&bad, 1, 128, 2, defaultMem()), R_CK_RND_E_NOT_FOUND);
    EXPECT_EQ(ri_health_apt_new(&bad, 1, 64, 9, defaultMem()), R_CK_RND_E_BAD_VALUE);

    // Two bits of credit, window 64: 35 matches of the reference pass, the
    // 36th fails. Other samples in between keep the window going.
    for (int matches : {35, 36}) {
        R_CK_HEALTH_APT* t = nullptr;
        ASSERT_EQ(ri_health_apt_new(&t, 1, 64, 2, defaultMem()), 0);
        const unsigned char ref = 0xA5;
        // This sample becomes the reference and is not itself counted as a match.
        ASSERT_EQ(ri_health_apt_run(t, &ref, 1, 2), 0); /* opens the window */
        int status = 0;
        // The opening sample leaves 63 places in the window of 64. The loop stops at the first
        // failure, so status keeps it.
        for (int i = 0; i < 63 && status == 0; ++i) {
            // The fillers are loop indexes from 35 to 62, none of which equals 0xA5 (165), so no
            // match comes in by accident.
            const unsigned char s = i < matches ? ref : static_cast<unsigned char>(i);
            status = ri_health_apt_run(t, &s, 1, 2);
        }
        EXPECT_EQ(status, matches == 35 ? 0 : R_CK_RND_E_FAILED) << matches;
        ri_health_apt_free(t, defaultMem());
    }
}

// An application callback source that hands out a scripted byte stream.
struct Script {
    Bytes bytes;
    size_t pos = 0;
    // The credit claimed for each collection, whatever number of bytes was really written.
    int bits_per_block = 16;
    // Counts collections only; the query with command 2 is answered before the count.
    int calls = 0;
};
int scripted(void* arg, int cmd, int* bits, R_ITEM* buf) {
    auto* s = static_cast<Script*>(arg);
    // Answered with zero bits and without touching the buffer, so no scripted byte is lost to it.
    if (cmd == 2) {
        *bits = 0;
        return 0;
    }
    ++s->calls;
    unsigned int n = 0;
    while (n < buf->len && s->pos < s->bytes.size()) buf->data[n++] = s->bytes[s->pos++];
    // On entry len is the room in the buffer, on return the bytes written. It can be smaller, or
    // zero, once the script runs out.
    buf->len = n;
    *bits = s->bits_per_block;
    return 0;
}

// Frees the source even when an ASSERT ends the test early. Copying it would free the source
// twice, and it must not hold a source that was given to entropyOver.
struct SourcePtr {
    R_CK_ENTROPY_SOURCE* p = nullptr;
    ~SourcePtr() { r_ck_entropy_source_free(p); }
};

TEST(EntropySources, RepeatingCallbackSourceIsMarkedAndSkipped) {
    Script s;
    s.bytes.assign(400, 0x11); /* every 4-byte block the same */
    SourcePtr src;
    ASSERT_EQ(r_ck_entropy_source_new(&src.p, ri_entropy_user_callback_desc(), defaultMem()), 0);
    // The source reaches the script through this pair, so s and its bytes must stay in place while
    // the source is in use.
    R_CK_ENTROPY_APP_REC rec = {scripted, &s};
    ASSERT_EQ(r_ck_entropy_source_set_info(src.p, 4097, 1, &rec), 0);
    int status = 0, gathered = 0;
    // The limit of 100 ends the loop even if the health test never fails.
    while (status == 0 && gathered < 100) {
        unsigned char b = 0;
        int bits = 0;
        status = r_ck_entropy_source_gather(src.p, 0, &b, 1, &bits);
        ++gathered;
    }
    EXPECT_EQ(status, R_CK_RND_E_FAILED);
    int32_t health = 0;
    ASSERT_EQ(r_ck_entropy_source_get_info(src.p, 1, 6, &health), 0);
    EXPECT_EQ(health, static_cast<int32_t>(R_CK_SRC_F_HEALTH));
    // 16 bits per 4-byte block: C = 1 + ceil(30 / 16) = 3 equal blocks fail,
    // after two blocks handed out byte by byte.
    EXPECT_EQ(gathered, 9);
    unsigned char b = 0;
    int bits = 0;
    EXPECT_EQ(r_ck_entropy_source_gather(src.p, 0, &b, 1, &bits), R_CK_RND_E_FAILED);
    // Three collections, one for each block. The gather just above failed without asking the
    // callback again, which shows that a marked source is skipped.
    EXPECT_EQ(s.calls, 3);
    const char* name = nullptr;
    ASSERT_EQ(r_ck_entropy_source_get_info(src.p, 1, 2, &name), 0);
    EXPECT_STREQ(name, "User Callback");
    // The callback can be set under this pair of numbers but not read back.
    EXPECT_EQ(r_ck_entropy_source_get_info(src.p, 4097, 1, &b), R_CK_RND_E_NOT_IMPL);
}

// "Process Lists" takes no sample when it is made: its first sample comes at
// pass counter 4 and, with nothing to compare it with, all seven bytes are
// kept and handed out one per pass with one bit each; an empty pool is
// refilled at counter 14 and no earlier.
TEST(EntropySources, ProcessListsFirstSampleAtCounterFour) {
    const R_CK_ENTROPY_DESC* desc = nullptr;
    for (const R_CK_ENTROPY_DESC* const* d = ri_entropy_source_descs(); *d; ++d)
        if (std::strcmp((*d)->name, "Process Lists") == 0) desc = *d;
    ASSERT_NE(desc, nullptr);
    SourcePtr src;
    ASSERT_EQ(r_ck_entropy_source_new(&src.p, desc, defaultMem()), 0);
    std::vector<int> credits;
    for (int counter = 1; counter <= 13; ++counter) {
        unsigned char b = 0;
        // Starts at -1, so a gather that leaves the credit untouched cannot pass for one that
        // credits nothing.
        int bits = -1;
        ASSERT_EQ(r_ck_entropy_source_gather(src.p, 0, &b, counter, &bits), 0) << counter;
        credits.push_back(bits);
    }
    // Counters 1 to 3 credit nothing, 4 to 10 hand out the seven bytes, and 11 to 13 find the pool
    // empty. The loop ends before 14, where the next sample would be taken.
    EXPECT_EQ(credits, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
}

// Hash_df of SP 800-90A section 10.3.1, computed directly.
Bytes hashDf(const Bytes& nonce, const Bytes& input, uint32_t bits) {
    Bytes out;
    // Each pass adds 32 bytes until the request is covered: 440 bits need two passes. The counter
    // is one byte and starts at 1, so it is good for 255 passes.
    for (unsigned char counter = 1; out.size() * 8 < bits; ++counter) {
        // The counter comes first, then the bit count as four big-endian bytes: for 440 bits, 01
        // 00 00 01 B8.
        Bytes m = {counter, static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                   static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
        // The nonce is hashed ahead of the input, although the instantiate call under test takes
        // them the other way round.
        m.insert(m.end(), nonce.begin(), nonce.end());
        m.insert(m.end(), input.begin(), input.end());
        unsigned char d[32];
        EVP_Digest(m.data(), m.size(), d, nullptr, EVP_sha256(), nullptr);
        out.insert(out.end(), d, d + 32);
    }
    // Rounds up to whole bytes: 7 bits keep one byte, 100 bits keep 13.
    out.resize((bits + 7) / 8);
    if (bits % 8) { /* the top bits are the result: shift right as one string */
        const unsigned s = 8 - bits % 8;
        // Works from the last byte to the first, so out[i - 1] still has its old value when its
        // low bits move into out[i]. For 100 bits the shift is 4, which leaves the top four bits
        // of the first byte zero.
        for (size_t i = out.size(); i-- > 0;)
            out[i] = static_cast<unsigned char>((out[i] >> s) | ((i ? out[i - 1] : 0) << (8 - s)));
    }
    return out;
}

TEST(HashDf, MatchesTheDefinition) {
    R_CK_RBG* rbg = nullptr;
    ASSERT_EQ(r_ck_rbg_new(&rbg, ri_impl_hash_df(), defaultMem()), 0);
    int zero = 0;
    ASSERT_EQ(r_ck_rbg_ctrl(rbg, 1, &zero, const_cast<R_CK_DIGEST_IMPL*>(ri_digest_select_sha256())), 0);
    const Bytes input = unhex("00112233445566778899aabbccddeeff0102030405"), nonce = unhex("a0a1a2a3a4a5a6a7");
    // The sizes cover two digests cut to 55 bytes, exactly one digest, less than a byte, and a
    // number of bits that does not fill its last byte.
    for (uint32_t bits : {440u, 256u, 7u, 100u}) {
        // Instantiated again for each size, so each result starts from the same input and nonce
        // and can be compared with a fresh hashDf.
        ASSERT_EQ(r_ck_rbg_instantiate(rbg, input.data(), static_cast<unsigned int>(input.size()), nonce.data(),
                                       static_cast<unsigned int>(nonce.size()), R_CK_RBG_F_BITS),
                  0);
        Bytes out((bits + 7) / 8);
        // The length here is in bits, while the buffer behind it has the rounded-up number of
        // bytes.
        R_CK_RBG_PIECE piece = {out.data(), bits};
        ASSERT_EQ(r_ck_rbg_generate(rbg, &piece, 1), 0);
        const Bytes want = hashDf(nonce, input, bits);
        EXPECT_EQ(hex(out.data(), out.size()), hex(want.data(), want.size())) << bits;
    }
    r_ck_rbg_free(rbg);
}

// An "Entropy Random" object over chosen sources with the Hash_df
// conditioner.
RandomPtr entropyOver(std::initializer_list<R_CK_ENTROPY_SOURCE*> sources) {
    RandomPtr e = newRandom(ri_entropy_random_method());
    r_ck_random_set_info(e.get(), R_CK_RND_FAM_ENTROPY, 256, const_cast<R_CK_RBG_METHOD*>(ri_impl_hash_df()));
    r_ck_random_set_info(e.get(), R_CK_RND_FAM_ANY, R_CK_RND_I_METHOD,
                         const_cast<R_CK_DIGEST_IMPL*>(ri_digest_select_sha256()));
    // Callers do not free the sources after this; they keep plain pointers and leave them to the
    // object.
    for (R_CK_ENTROPY_SOURCE* s : sources) r_ck_random_ctrl(e.get(), R_CK_RND_CTRL_ADD_SOURCE, 0, s);
    return e;
}

// Walks the null-terminated list and gives null for a name it does not hold.
const R_CK_ENTROPY_DESC* descByName(const char* name) {
    for (const R_CK_ENTROPY_DESC* const* d = ri_entropy_source_descs(); *d; ++d)
        if (std::string((*d)->name) == name) return *d;
    return nullptr;
}

TEST(EntropyRandom, FileSourceCreditsWhatTheFileHolds) {
    const std::string path = std::string(HALV_BINARY_DIR) + "/random_entropy_test.bin";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("0123456789", 1, 10, f);
        std::fclose(f);
    }
    // Source and object are built anew for each size, so the second request does not start from a
    // file that is already partly used up.
    for (int bits : {40, 128}) {
        R_CK_ENTROPY_SOURCE* src = nullptr;
        ASSERT_EQ(r_ck_entropy_source_new(&src, descByName("File"), defaultMem()), 0);
        ASSERT_EQ(r_ck_entropy_source_set_info(src, 14, 2, const_cast<char*>(path.c_str())), 0);
        RandomPtr e = entropyOver({src});
        r_ck_random_set_info(e.get(), R_CK_RND_T_CT, 0, nullptr);
        unsigned char out[32];
        unsigned int n = 0;
        // Ten bytes of five bits: 50 bits in all, less the 16 of the first
        // collection; then every pass credits nothing.
        const int st = r_ck_random_generate_ex(e.get(), nullptr, static_cast<unsigned int>(bits), out, &n, 16);
        EXPECT_EQ(st, bits == 40 ? 0 : R_CK_RND_E_NO_ENTROPY) << bits;
        if (st == 0) {
            EXPECT_EQ(n, 16u);
        }
    }
    std::remove(path.c_str());
    // Without R_RAND_ENV_ENTROPY_FILE the source reads no file at all.
    unsetenv("R_RAND_ENV_ENTROPY_FILE");
    EXPECT_EQ(ri_entropy_file_name(), nullptr);
    setenv("R_RAND_ENV_ENTROPY_FILE", path.c_str(), 1);
    // The file was removed above, so this shows that the function returns the configured name
    // without needing the file to exist.
    EXPECT_EQ(std::string(ri_entropy_file_name()), path);
    // The environment belongs to the whole process; left set, it would reach the tests that
    // follow.
    unsetenv("R_RAND_ENV_ENTROPY_FILE");
}

TEST(EntropyRandom, RequestsAndContinuousTest) {
    Script s;
    // Neighbouring bytes differ by 37, or by 38 where i / 256 steps, so no sample repeats its
    // predecessor and the repetition test stays quiet.
    for (int i = 0; i < 4000; ++i) s.bytes.push_back(static_cast<unsigned char>(i * 37 + i / 256));
    s.bits_per_block = 8;
    R_CK_ENTROPY_SOURCE* src = nullptr;
    ASSERT_EQ(r_ck_entropy_source_new(&src, ri_entropy_user_callback_desc(), defaultMem()), 0);
    R_CK_ENTROPY_APP_REC rec = {scripted, &s};
    ASSERT_EQ(r_ck_entropy_source_set_info(src, 4097, 1, &rec), 0);
    RandomPtr e = entropyOver({src});
    unsigned char out[64];
    unsigned int n = 0;
    // 300 bits fit into the 64 bytes asked for, which could hold 512.
    EXPECT_EQ(r_ck_random_generate_ex(e.get(), nullptr, 300, out, &n, 64), 0);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(r_ck_random_generate_ex(e.get(), nullptr, 0, out, &n, 8), 0);
    // Eight bytes hold 64 bits at most, so a request for 65 bits is refused for its length.
    EXPECT_EQ(r_ck_random_generate_ex(e.get(), nullptr, 65, out, &n, 8), R_CK_RND_E_BAD_LENGTH);
    EXPECT_EQ(r_ck_random_generate_ex(e.get(), nullptr, 8, nullptr, &n, 8), R_CK_RND_E_NULL);
    ASSERT_EQ(r_ck_random_set_info(e.get(), R_CK_RND_T_CT, 2, nullptr), 0);
    // With the setting at 2 a plain request fails, so this check comes after those that must
    // succeed, and e is not used again.
    EXPECT_EQ(r_ck_random_generate(e.get(), out, &n, 8), R_CK_RND_E_FAILED);
    // No conditioner, digest or source is set on this object, and a request reports exactly that.
    RandomPtr empty = newRandom(ri_entropy_random_method());
    EXPECT_EQ(r_ck_random_generate(empty.get(), out, &n, 8), R_CK_RND_E_NOT_INIT);
}

class EntropyObject : public ContextTest {
protected:
    // The feature mask is set without a context, so it would outlast the test. Clearing it here
    // also covers tests that end early.
    void TearDown() override {
        r_cpu_features_mask_clear();
        ContextTest::TearDown();
    }
    // Builds a fresh object, so the result follows the feature mask in force at the time of the
    // call. Along the way it checks that the kernel's list and the public health reports agree.
    std::set<std::string> sourceNames() {
        std::set<std::string> names;
        R_CR* r = nullptr;
        EXPECT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_ENTROPY, 0, &r), 0);
        unsigned char b[16];
        unsigned int n = 0;
        EXPECT_EQ(R_CR_random_bytes(r, 16, b, &n), 0);
        R_CK_RANDOM* head = nullptr;
        EXPECT_EQ(R_CR_get_info(r, R_CK_INFO_KERNEL_RANDOM, &head), 0);
        int32_t count = 0;
        // The entropy object is the one behind the head of the chain, hence head->next.
        EXPECT_EQ(r_ck_random_get_info(head->next, R_CK_RND_FAM_ENTROPY, 258, &count), 0);
        for (int32_t i = 0; i < count; ++i) {
            // The index goes in through the first word, and the source pointer comes back in the
            // second.
            uintptr_t rec[2] = {static_cast<uintptr_t>(i), 0};
            EXPECT_EQ(r_ck_random_get_info(head->next, R_CK_RND_FAM_ENTROPY, 259, rec), 0);
            const char* name = nullptr;
            r_ck_entropy_source_get_info(reinterpret_cast<R_CK_ENTROPY_SOURCE*>(rec[1]), 1, 2, &name);
            names.insert(name);
        }
        int32_t health[2] = {0, 0};
        EXPECT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_SRC_HEALTH, health), 0);
        // Both numbers must equal the length of the kernel's list, so one source in bad health
        // fails the test.
        EXPECT_EQ(health[0], count);
        EXPECT_EQ(health[1], count);
        for (int32_t i = 0; i < count; ++i) {
            // The status starts at -1, so a report that was never filled in cannot match the
            // expected 1.
            R_CR_RANDOM_SOURCE_REPORT rep = {i, nullptr, 0, -1};
            EXPECT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_SRC_REPORT, &rep), 0);
            EXPECT_EQ(rep.status, 1);
            EXPECT_EQ(rep.reasons, 0);
            // A null name becomes an empty string, because building a std::string from null is
            // undefined.
            EXPECT_EQ(names.count(rep.name ? rep.name : ""), 1u);
        }
        // Valid indexes end at count - 1, so count itself is the first one to be refused.
        R_CR_RANDOM_SOURCE_REPORT past = {count, nullptr, 0, 0};
        EXPECT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_SRC_REPORT, &past), R_ERROR_BAD_VALUE);
        R_CR_free(r);
        return names;
    }
};

TEST_F(EntropyObject, SourcesOfThisSystem) {
    const std::set<std::string> names = sourceNames();
    for (const char* absent : {"Screen", "User Interface", "Registry", "Network Interface", "Memory Statistics",
                               "CPU Statistics", "SecRandomCopyBytes"})
        EXPECT_EQ(names.count(absent), 0u) << absent;
    for (const char* present :
         {"Process Times", "Process Lists", "IO Statistics", "Time", "Process Information", "File", "/dev/random"})
        EXPECT_EQ(names.count(present), 1u) << present;
    // Expects one such source where the processor has the instruction and none where it lacks it,
    // so the test holds on both.
    EXPECT_EQ(names.count("Random Instruction"), static_cast<size_t>(r_cpu_feature_test(R_CPU_BIT_RDRAND)));
}

TEST_F(EntropyObject, RandomInstructionMaskedAway) {
    uint32_t mask[10] = {0};
    mask[0] = 1u << R_CPU_BIT_RDRAND;
    // Must come before sourceNames, which builds the object whose list is checked.
    r_cpu_features_mask_set(mask, 10);
    EXPECT_EQ(sourceNames().count("Random Instruction"), 0u);
    // With the instruction masked the generators still run on the others.
    R_CR* r = nullptr;
    ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM, 0, &r), 0);
    unsigned char b[32];
    unsigned int n = 0;
    EXPECT_EQ(R_CR_random_bytes(r, 32, b, &n), 0);
    R_CR_free(r);
}

TEST_F(EntropyObject, ApplicationCallbackReplacesTheSources) {
    // The callback captures nothing, so that it can be a plain function pointer; its state travels
    // through arg. feed therefore has to outlive the last request on r.
    struct Feed {
        int calls = 0;
        bool starve = false;
    } feed;
    R_CR_RANDOM_ENTROPY_CB cb = {
        [](void* arg, unsigned char* out, unsigned int len, unsigned int, unsigned int* written, void*) {
            auto* f = static_cast<Feed*>(arg);
            ++f->calls;
            if (f->starve) return R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE;
            // The call number goes into each byte, so consecutive calls differ: the first starts
            // at 31, the second at 62.
            for (unsigned int i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(f->calls * 31 + i);
            *written = len;
            return 0;
        },
        &feed};
    R_CR* r = nullptr;
    ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_HMAC_SHA256, 0, &r), 0);
    ASSERT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_ENTROPY_CB, &cb), 0);
    unsigned char b[32];
    unsigned int n = 0;
    // The first request runs while the callback still delivers, so the later failure comes from a
    // generator that already works.
    ASSERT_EQ(R_CR_random_bytes(r, 32, b, &n), 0);
    EXPECT_GT(feed.calls, 0);
    R_CR_RANDOM_ENTROPY_CB back{};
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_ENTROPY_CB, &back), 0);
    EXPECT_EQ(back.arg, &feed);
    // A starving callback: prediction resistance needs entropy every time.
    feed.starve = true;
    int32_t pr = 1;
    ASSERT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_PRED_RES, &pr), 0);
    // The callback's own error code must reach the caller unchanged.
    EXPECT_EQ(R_CR_random_bytes(r, 32, b, &n), R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE);
    R_CR_free(r);
}

TEST_F(EntropyObject, TestModeOnlyInTestBuilds) {
    // This program is built with the test hooks; a release build refuses
    // test mode with R_ERROR_DENIED and has no test generators registered.
    ASSERT_EQ(ri_random_test_hooks_enabled(), 1);
    R_CR* r = nullptr;
    ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_CTR, 0, &r), 0);
    int32_t on = 1;
    ASSERT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_TEST_MODE, &on), 0);
    const unsigned char seed[4] = {1, 2, 3, 4};
    // Once test mode is on, the generator refuses an explicit seed.
    EXPECT_EQ(R_CR_random_seed(r, seed, 4), R_ERROR_FAILED);
    int32_t bad = 2;
    // Test mode is a switch, and 2 is outside its values.
    EXPECT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_TEST_MODE, &bad), R_ERROR_BAD_VALUE);
    R_CR_free(r);
}

TEST(TestModeSwap, AFailedSwapKeepsTheGeneratorsSource) {
    defaultMem();
    // the crypto list without the test entropy generator (algorithm 100005)
    constexpr int32_t kTestEntropy = 100005;
    std::vector<const R_RES_ITEM*> list;
    // Proves that the entry was found. Without this check a changed algorithm number would leave
    // the list complete and the refused case would test nothing.
    bool dropped = false;
    for (const R_RES_ITEM* const* it = R_RES_LIST_get_crypto(); *it; ++it) {
        if ((*it)->type == R_RES_TYPE_ALG_IMPL && (*it)->subtype == kTestEntropy) {
            dropped = true;
            continue;
        }
        list.push_back(*it);
    }
    ASSERT_TRUE(dropped);
    // The list is read up to a null pointer, which the copying loop above did not take along.
    list.push_back(nullptr);
    for (bool withTestSource : {false, true}) {
        SCOPED_TRACE(withTestSource);
        R_LIB_CTX* lib = nullptr;
        // The shortened list is passed by its data pointer, so it is declared outside the loop and
        // lives longer than each library context.
        ASSERT_EQ(R_LIB_CTX_new(withTestSource ? R_RES_LIST_get_crypto() : list.data(), 0, &lib), 0);
        R_CR_CTX* cctx = nullptr;
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &cctx), 0);
        for (int32_t alg : {R_CR_ID_RANDOM_CTR, R_CR_ID_RANDOM_HMAC_SHA256}) {
            SCOPED_TRACE(alg);
            R_CR* r = nullptr;
            ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_RANDOM, alg, 0, &r), 0);
            unsigned char a[32], b[32];
            unsigned int n = 0;
            // Drawing first makes sure the generator already works from its normal source when the
            // swap is tried.
            ASSERT_EQ(R_CR_random_bytes(r, 32, a, &n), 0);
            int32_t on = 1;
            const int st = R_CR_set_info(r, R_CR_INFO_ID_RANDOM_TEST_MODE, &on);
            // Starts at -1, so that a query which writes nothing is not taken for mode 0.
            int32_t mode = -1;
            ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_TEST_MODE, &mode), 0);
            if (withTestSource) {
                EXPECT_EQ(0, st);
                EXPECT_EQ(1, mode);
            } else {
                EXPECT_NE(0, st);
                EXPECT_EQ(0, mode) << "a refused swap leaves the mode alone";
                // the previous source still feeds the generator, also for reseeding
                ASSERT_EQ(R_CR_random_bytes(r, 32, b, &n), 0);
                EXPECT_EQ(32u, n);
                // Two independent 32-byte outputs agree with a chance of 1 in 2^256, so equality
                // would mean that the state stood still.
                EXPECT_NE(0, memcmp(a, b, 32));
                int32_t reseed = 1;
                EXPECT_EQ(0, R_CR_set_info(r, R_CR_INFO_ID_RANDOM_RESEED, &reseed));
                EXPECT_EQ(0, R_CR_random_bytes(r, 32, b, &n));
            }
            R_CR_free(r);
        }
        // Freed in reverse order of creation: the object, the context it was made from, then the
        // library context beneath both.
        R_CR_CTX_free(cctx);
        R_LIB_CTX_delete(lib);
    }
}

}  // namespace
