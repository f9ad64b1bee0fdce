// The known-answer and limit self-tests of the two SP 800-90A generators:
// their record tables recomputed with OpenSSL's HMAC and AES following
// SP 800-90A, the records each strength and prediction-resistance setting
// selects, the self-tests before every explicit seeding, and the error
// state a generator enters when its own method gives a wrong answer.
#include "random_test_util.h"

#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "r_rand.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

namespace {

using namespace random_test;

// ---- SP 800-90A written over OpenSSL's primitives ----

const EVP_MD* evpDigest(unsigned int len) { return len == 20 ? EVP_sha1() : len == 28 ? EVP_sha224() : EVP_sha256(); }

// The buffer has room for the longest digest, and n cuts the result to the length of the one used.
Bytes hmacOf(const EVP_MD* md, const Bytes& key, const Bytes& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
    return Bytes(out, out + n);
}

// Takes a by value, so the caller's string stays as it was and calls can be nested.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// HMAC_DRBG_Update.
void hmacUpdate(const EVP_MD* md, Bytes& K, Bytes& V, const Bytes& data) {
    // The round byte, 0 and then 1, stands between V and the data. Empty data stops after round 0;
    // running round 1 as well would give another K and V.
    for (unsigned char round = 0; round < (data.empty() ? 1 : 2); ++round) {
        K = hmacOf(md, K, cat(cat(V, Bytes{round}), data));
        // Uses the K made on the line above, and the next round then starts from this V.
        V = hmacOf(md, K, V);
    }
}

// Encrypts a single 16-byte block; the key length picks the cipher, and any length but 16 or 24 is
// taken as a 32-byte key.
Bytes aesBlock(const Bytes& key, const Bytes& in) {
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    // One block more than the input, the room EVP_EncryptUpdate may ask for. Padding is off, so 16
    // bytes are written and the rest is cut away below.
    Bytes out(32);
    int n = 0;
    EVP_EncryptInit_ex(x, c, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(x, 0);
    EVP_EncryptUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(x);
    out.resize(16);
    return out;
}

// Adds one to v as a big-endian number. The loop goes on to the next higher byte only while a byte
// wraps to zero: 00 FF becomes 01 00, and all FF becomes all zero.
void increment(Bytes& v) {
    for (size_t i = v.size(); i-- > 0;)
        if (++v[i] != 0) break;
}

// CTR_DRBG_Update without derivation function; data is zero-padded.
void ctrUpdate(Bytes& key, Bytes& V, Bytes data) {
    // Key and V together: 32, 40 or 48 bytes for keys of 16, 24 and 32.
    const size_t seedlen = key.size() + 16;
    data.resize(seedlen, 0);
    Bytes temp;
    while (temp.size() < seedlen) {
        // V steps before each encryption, so the V passed in is never encrypted itself.
        increment(V);
        temp = cat(temp, aesBlock(key, V));
    }
    for (size_t i = 0; i < seedlen; ++i) temp[i] ^= data[i];
    // The front of temp is the new key and the next 16 bytes the new V. For a 24-byte key three
    // blocks give 48 bytes: 0 to 23 are the key, 24 to 39 are V and the last 8 are dropped.
    key.assign(temp.begin(), temp.begin() + static_cast<long>(key.size()));
    V.assign(temp.begin() + static_cast<long>(key.size()), temp.begin() + static_cast<long>(seedlen));
}

// Rounds up to the next AES key size; anything above 192 gets 32 bytes.
unsigned int keyLen(int strength) { return strength <= 128 ? 16 : strength <= 192 ? 24 : 32; }

// Copies n bytes starting at from. There is no bounds check, so from + n must not exceed the size
// of b.
Bytes take(const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// What a record is compared with: the working state after the operation, and the output block.
// Instantiation leaves out empty.
struct State {
    Bytes key, v, out;
};

// Instantiation from the record's entropy (then, for HMAC, the nonce of
// strength/2 bits drawn from the same pad) and personalisation.
State modelInstantiate(bool hmac, const R_CK_DRBG_RECORD& r) {
    const Bytes ent = unhex(r.entropy), pers = unhex(r.input);
    if (hmac) {
        // The digest's length does double duty: it sizes K and V and selects OpenSSL's digest in
        // evpDigest.
        const unsigned int n = r.digest()->digest_len;
        State s{Bytes(n, 0), Bytes(n, 1), {}};
        // Both lengths round up to whole bytes. Strength 112 gives 14 bytes of entropy and (112 +
        // 15) / 16 = 7 of nonce; strength 256 gives 32 and 16.
        const size_t elen = static_cast<size_t>((r.strength + 7) / 8),
                     nlen = static_cast<size_t>((r.strength + 15) / 16);
        // Entropy and nonce lie next to each other in the pad, so one slice covers both, and the
        // personalisation follows.
        hmacUpdate(evpDigest(n), s.key, s.v, cat(take(ent, 0, elen + nlen), pers));
        return s;
    }
    State s{Bytes(keyLen(r.strength), 0), Bytes(16, 0), {}};
    Bytes seed = take(ent, 0, s.key.size() + 16);
    // Without a derivation function the personalisation is XORed onto the front of the seed, so it
    // must not be longer than the seed. The tables use at most 2 bytes.
    for (size_t i = 0; i < pers.size(); ++i) seed[i] ^= pers[i];
    ctrUpdate(s.key, s.v, seed);
    return s;
}

// One generate of one block from K (Key) = 0 and V = 0x01.
State modelGenerate(bool hmac, const R_CK_DRBG_RECORD& r) {
    const Bytes ent = unhex(r.entropy);
    Bytes addin = unhex(r.input);
    if (hmac) {
        const unsigned int n = r.digest()->digest_len;
        const EVP_MD* md = evpDigest(n);
        State s{Bytes(n, 0), Bytes(n, 1), {}};
        // Prediction resistance reseeds first, with fresh entropy followed by the additional
        // input. The input is then used up and cleared, so the final update runs with empty data.
        if (r.pred_res) {
            hmacUpdate(md, s.key, s.v, cat(take(ent, 0, static_cast<size_t>((r.strength + 7) / 8)), addin));
            addin.clear();
        }
        if (!addin.empty()) hmacUpdate(md, s.key, s.v, addin);
        // One HMAC over V gives one output block, which is also the new V.
        s.v = hmacOf(md, s.key, s.v);
        s.out = s.v;
        // Runs even without input; hmacUpdate then does its single round, so K and V still move on
        // after the output.
        hmacUpdate(md, s.key, s.v, addin);
        return s;
    }
    State s{Bytes(keyLen(r.strength), 0), Bytes(16, 1), {}};
    if (r.pred_res) {
        // The CTR reseed takes key length plus 16 bytes and XORs the input onto their front, as in
        // instantiation.
        Bytes seed = take(ent, 0, s.key.size() + 16);
        for (size_t i = 0; i < addin.size(); ++i) seed[i] ^= addin[i];
        ctrUpdate(s.key, s.v, seed);
        addin.clear();
    }
    if (!addin.empty()) ctrUpdate(s.key, s.v, addin);
    // The counter steps before the encryption: V starts as sixteen 0x01 bytes, so without input or
    // reseed the block encrypted ends in 0x02.
    increment(s.v);
    s.out = aesBlock(s.key, s.v);
    // Empty input is padded with zeros by ctrUpdate, so key and V are replaced here in every case.
    ctrUpdate(s.key, s.v, addin);
    return s;
}

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

TEST(DrbgSelfTestRecords, AgreeWithSp80090aOverOpenSsl) {
    // The counts follow from the layout: instantiation has two inputs for each strength (4 * 2 and
    // 3 * 2), generation has two inputs times two prediction-resistance settings (4 * 4 and 3 *
    // 4).
    const struct {
        bool hmac, generate;
        unsigned int count;
    } tables[] = {{true, false, 8}, {true, true, 16}, {false, false, 6}, {false, true, 12}};
    for (const auto& t : tables) {
        unsigned int n = 0;
        const R_CK_DRBG_RECORD* recs = ri_drbg_self_test_records(t.hmac, t.generate, &n);
        ASSERT_EQ(n, t.count);
        for (unsigned int i = 0; i < n; ++i) {
            const R_CK_DRBG_RECORD& r = recs[i];
            SCOPED_TRACE(std::string(t.hmac ? "HMAC " : "CTR ") + (t.generate ? "generate " : "instantiate ") +
                         std::to_string(i));
            // The layout of the tables: strengths in order, the digest of
            // each strength, entropy enough for an instantiation and a
            // reseed, inputs of 0 or 2 (personalisation) and 0 or 1 bytes.
            const int strengths_hmac[] = {112, 128, 192, 256}, strengths_ctr[] = {128, 192, 256};
            const unsigned int groups = t.hmac ? 4 : 3;
            // Generate records keep a strength for four rows, instantiate records change it on
            // every row. For HMAC, row 6 is strength 128 in the generate table (6 / 4 = 1) and 192
            // in the instantiate table (6 % 4 = 2).
            const int want_strength = t.hmac ? strengths_hmac[t.generate ? i / 4 : i % groups]
                                             : strengths_ctr[t.generate ? i / 4 : i % groups];
            EXPECT_EQ(r.strength, want_strength);
            const size_t ent = unhex(r.entropy).size();
            if (t.hmac) {
                ASSERT_NE(r.digest, nullptr);
                const unsigned int dlen = r.digest()->digest_len;
                EXPECT_EQ(dlen, r.strength <= 128 ? 20u : r.strength == 192 ? 28u : 32u);
                // Entropy, nonce and one reseed: 35, 40, 60 or 80 bytes.
                const size_t elen = static_cast<size_t>((r.strength + 7) / 8);
                // For strength 112 this is 2 * 14 + 7 = 35.
                EXPECT_EQ(ent, 2 * elen + static_cast<size_t>((r.strength + 15) / 16));
            } else {
                EXPECT_EQ(r.digest, nullptr);
                // Just one seed, 32, 40 or 48 bytes: CTR_DRBG without derivation function draws no
                // nonce.
                EXPECT_EQ(ent, keyLen(r.strength) + 16u);
            }
            const State want = t.generate ? modelGenerate(t.hmac, r) : modelInstantiate(t.hmac, r);
            EXPECT_EQ(lower(r.key), hex(want.key.data(), want.key.size()));
            EXPECT_EQ(lower(r.v), hex(want.v.data(), want.v.size()));
            if (t.generate) {
                // Within a group of four, rows 0 and 1 have no input and rows 2 and 3 have one
                // byte; the odd row of each pair is the one with prediction resistance.
                EXPECT_EQ(r.pred_res, static_cast<int>(i % 2));
                EXPECT_EQ(unhex(r.input).size(), i % 4 < 2 ? 0u : 1u);
                ASSERT_NE(r.out, nullptr);
                EXPECT_EQ(lower(r.out), hex(want.out.data(), want.out.size()));
            } else {
                // Prediction resistance does not apply to an instantiation, and -1 marks that.
                EXPECT_EQ(r.pred_res, -1);
                // The first half of the table runs through the strengths without personalisation,
                // the second half repeats them with two bytes of it.
                EXPECT_EQ(unhex(r.input).size(), i < groups ? 0u : 2u);
                EXPECT_EQ(r.out, nullptr);
            }
        }
    }
}

// ---- generators under test ----

// The real method of the generator under test with its slots wrapped: init
// counts the generator objects made, and a fault can be planted.
enum class Fault { None, FlipOutput, KeepV };
// Shared by the wrappers below and set by methodOf. Since there is one pointer for the whole
// program, a call to methodOf for the other generator also redirects objects made earlier; use one
// family at a time.
const R_CK_RANDOM_METHOD* g_real = nullptr;
// Counts through the wrapped init, so it includes the test's own generator; a test sets it to zero
// after building that one.
int g_made = 0;

// Counts before it forwards, so an init that fails is counted too.
int countingInit(R_CK_RANDOM* o) {
    ++g_made;
    return g_real->init(o);
}
int flippedGenerate(R_CK_RANDOM* o, unsigned char* out, unsigned int* out_len, unsigned int len) {
    const int st = g_real->generate(o, out, out_len, len);
    // One changed bit is enough for a known-answer comparison to fail. The status and length stay
    // as the real method gave them, and a failed or empty result is left alone.
    if (st == 0 && *out_len) out[*out_len - 1] ^= 1;
    return st;
}
// Uninstantiation that leaves one byte of V behind.
int leakyCtrl(R_CK_RANDOM* o, int cmd, long arg, void* inout) {
    const int st = g_real->ctrl(o, cmd, arg, inout);
    R_ITEM v = {0, nullptr};
    // V is looked up only after the real uninstantiation, so the byte planted here is not cleared
    // again. Calling g_real directly keeps the lookup out of this wrapper.
    if (st == 0 && cmd == R_CK_RND_CTRL_UNINSTANTIATE && g_real->ctrl(o, R_CK_RND_FAM_ANY, R_CK_RND_I_V, &v) == 0 &&
        v.len)
        v.data[v.len - 1] = 1;
    return st;
}

// Returns a changed copy and leaves the library's table as it is. The tests declare this copy
// before their generators, so it is destroyed after them.
R_CK_RANDOM_METHOD methodOf(bool hmac, Fault f) {
    g_real = hmac ? ri_hmac_drbg_method() : ri_ctr_drbg_method();
    R_CK_RANDOM_METHOD m = *g_real;
    m.init = countingInit;
    if (f == Fault::FlipOutput) m.generate = flippedGenerate;
    if (f == Fault::KeepV) m.ctrl = leakyCtrl;
    return m;
}

RandomPtr entropyPad() {
    RandomPtr pad = newRandom(ri_otp_random_method());
    Bytes e(512);
    // The added i / 256 keeps the two halves of the pad apart: byte 0 is 0, while byte 256 is 1792
    // + 1, which is 1 modulo 256.
    for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<unsigned char>(i * 7 + i / 256);
    EXPECT_EQ(r_ck_random_seed(pad.get(), e.data(), static_cast<unsigned int>(e.size())), 0);
    return pad;
}

// Follows the digest choice the record tables make, and also covers strengths they lack: 200 gets
// SHA-256.
const R_CK_DIGEST_IMPL* digestFor(int strength) {
    return strength <= 128   ? r_ck_sha1_impl_select()
           : strength <= 192 ? ri_digest_select_sha224()
                             : ri_digest_select_sha256();
}

// A generator as its owner configures it: entropy input, digest or cipher,
// maximum strength and prediction resistance.
void configure(R_CK_RANDOM* g, bool hmac, int strength, int pred_res, R_CK_RANDOM* pad) {
    // The pad is handed over as a pointer, so it has to outlive g; the tests declare it first for
    // that reason. A failing ASSERT leaves only this function, not the test that called it.
    ASSERT_EQ(r_ck_random_set_info(g, R_CK_RND_FAM_ANY, R_CK_RND_I_ENTROPY, pad), 0);
    if (hmac) {
        auto* d = const_cast<R_CK_DIGEST_IMPL*>(digestFor(strength));
        ASSERT_EQ(r_ck_random_set_info(g, R_CK_RND_FAM_HMAC, R_CK_RND_I_METHOD, d), 0);
    } else {
        const void* impl = ri_aes_cipher_info(R_AES_MODE_ECB, 32)->select();
        ASSERT_EQ(r_ck_random_set_info(g, R_CK_RND_FAM_CTR, R_CK_RND_I_CIPHER, const_cast<void*>(impl)), 0);
    }
    ASSERT_EQ(r_ck_random_set_int(g, R_CK_RND_FAM_ANY, R_CK_RND_I_MAX_STRENGTH, strength), 0);
    ASSERT_EQ(r_ck_random_set_info(g, R_CK_RND_T_PRED_RES, pred_res, nullptr), 0);
}

TEST(DrbgSelfTest, SeedingRunsTheRecordsOfTheGeneratorsOwnSetting) {
    // Generators of the tested method that one run builds: the selected
    // instantiate records, the instantiate limits, the selected generate
    // records and the generate limits.
    const struct {
        bool hmac;
        int strength, pred_res;
        // The generate table has four rows for a strength and two of them carry the wanted
        // prediction-resistance setting, hence 2; the instantiate table has two rows for a
        // strength. Each limits group builds one more generator.
        int made;
    } cases[] = {
        {true, 112, 0, 2 + 1 + 2 + 1},
        {true, 112, 1, 2 + 1 + 2 + 1},
        {true, 128, 0, 2 + 1 + 2 + 1},
        {true, 128, 1, 2 + 1 + 2 + 1},
        {true, 192, 0, 2 + 1 + 2 + 1},
        {true, 192, 1, 2 + 1 + 2 + 1},
        {true, 256, 0, 2 + 1 + 2 + 1},
        {true, 256, 1, 2 + 1 + 2 + 1},
        {false, 128, 0, 2 + 1 + 2 + 1},
        {false, 128, 1, 2 + 1 + 2 + 1},
        {false, 192, 0, 2 + 1 + 2 + 1},
        {false, 192, 1, 2 + 1 + 2 + 1},
        {false, 256, 0, 2 + 1 + 2 + 1},
        {false, 256, 1, 2 + 1 + 2 + 1},
        // A strength without records: only the limits run.
        {true, 200, 0, 1 + 1},
        {false, 160, 1, 1 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hmac ? "HMAC " : "CTR ") + std::to_string(c.strength) + " PR " +
                     std::to_string(c.pred_res));
        const R_CK_RANDOM_METHOD m = methodOf(c.hmac, Fault::None);
        RandomPtr pad = entropyPad();
        RandomPtr g = newRandom(&m);
        ASSERT_TRUE(g);
        configure(g.get(), c.hmac, c.strength, c.pred_res, pad.get());
        ASSERT_EQ(r_ck_random_set_info(g.get(), R_CK_RND_T_SELF_TEST, 1, nullptr), 0);
        // Reset here because building g itself went through countingInit.
        g_made = 0;
        // A null seed of length zero still counts as an explicit seeding; the entropy comes from
        // the pad.
        EXPECT_EQ(r_ck_random_seed(g.get(), nullptr, 0), 0);
        EXPECT_EQ(g_made, c.made);
        EXPECT_EQ(g->flags & R_CK_RND_F_ERROR, 0u);
        // Seeding went on: the generator serves requests.
        Bytes out(32);
        unsigned int n = 0;
        EXPECT_EQ(r_ck_random_generate(g.get(), out.data(), &n, 32), 0);
        EXPECT_EQ(n, 32u);
        // Without the flag no self-test runs.
        ASSERT_EQ(r_ck_random_set_info(g.get(), R_CK_RND_T_SELF_TEST, 0, nullptr), 0);
        // The second seeding proves that the count depends on the flag and not on the seed call.
        g_made = 0;
        EXPECT_EQ(r_ck_random_seed(g.get(), nullptr, 0), 0);
        EXPECT_EQ(g_made, 0);
    }
}

TEST(DrbgSelfTest, FlagsChooseTheGroups) {
    const struct {
        bool hmac;
        int flags;
        // OWN_PRED_RES halves only the generate records, 16 to 8, since instantiate records carry
        // no setting. OWN_STRENGTH cuts both tables to one strength: 8 to 2 and 16 to 4. Leaving a
        // group out also drops its limits, the added 1.
        int made;
    } cases[] = {
        {true, 0, 8 + 1 + 16 + 1},
        {true, R_CK_DRBG_ST_NO_INSTANTIATE, 16 + 1},
        {true, R_CK_DRBG_ST_NO_GENERATE, 8 + 1},
        {true, R_CK_DRBG_ST_OWN_STRENGTH, 2 + 1 + 4 + 1},
        {true, R_CK_DRBG_ST_OWN_PRED_RES, 8 + 1 + 8 + 1},
        {true, R_CK_DRBG_ST_NO_INSTANTIATE | R_CK_DRBG_ST_NO_GENERATE, 0},
        {false, 0, 6 + 1 + 12 + 1},
        {false, R_CK_DRBG_ST_NO_INSTANTIATE, 12 + 1},
        {false, R_CK_DRBG_ST_NO_GENERATE, 6 + 1},
        {false, R_CK_DRBG_ST_OWN_STRENGTH | R_CK_DRBG_ST_OWN_PRED_RES, 2 + 1 + 2 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hmac ? "HMAC flags " : "CTR flags ") + std::to_string(c.flags));
        const R_CK_RANDOM_METHOD m = methodOf(c.hmac, Fault::None);
        RandomPtr pad = entropyPad();
        RandomPtr g = newRandom(&m);
        ASSERT_TRUE(g);
        // Strengths 128 and 192 have records of their own, which the OWN_STRENGTH rows need.
        configure(g.get(), c.hmac, c.hmac ? 128 : 192, 0, pad.get());
        g_made = 0;
        // Called directly and not through a seeding, so the group flags can be passed.
        EXPECT_EQ(c.hmac ? ri_hmac_drbg_self_test(g.get(), c.flags) : ri_ctr_drbg_self_test(g.get(), c.flags), 0);
        EXPECT_EQ(g_made, c.made);
        EXPECT_EQ(g->flags & R_CK_RND_F_ERROR, 0u);
    }
    EXPECT_EQ(ri_hmac_drbg_self_test(nullptr, 0), R_CK_RND_E_NULL);
    EXPECT_EQ(ri_ctr_drbg_self_test(nullptr, 0), R_CK_RND_E_NULL);
}

TEST(DrbgSelfTest, AWrongAnswerLeavesTheGeneratorInTheErrorState) {
    const struct {
        bool hmac;
        Fault fault;
        int skip;  // the group that cannot see the fault
        // The flags of the run that does find the fault. They too name the group left out, so the
        // group that runs is the other one.
        int seen_by;
    } cases[] = {
        {true, Fault::FlipOutput, R_CK_DRBG_ST_NO_GENERATE, R_CK_DRBG_ST_NO_INSTANTIATE},
        {true, Fault::KeepV, R_CK_DRBG_ST_NO_INSTANTIATE, R_CK_DRBG_ST_NO_GENERATE},
        {false, Fault::FlipOutput, R_CK_DRBG_ST_NO_GENERATE, R_CK_DRBG_ST_NO_INSTANTIATE},
        {false, Fault::KeepV, R_CK_DRBG_ST_NO_INSTANTIATE, R_CK_DRBG_ST_NO_GENERATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hmac ? "HMAC " : "CTR ") + (c.fault == Fault::KeepV ? "V kept" : "output flipped"));
        const R_CK_RANDOM_METHOD m = methodOf(c.hmac, c.fault);
        RandomPtr pad = entropyPad();
        // Built in the caller's room, so the flags word holds only what the
        // generator sets.
        unsigned int size = 0;
        R_CK_RANDOM* g = nullptr;
        // With no room given, this call only reports the size needed; the next init builds the
        // object in room.
        ASSERT_EQ(r_ck_random_init(&g, &m, nullptr, &size, defaultMem()), 0);
        alignas(16) unsigned char room[256];
        ASSERT_LE(size, sizeof room);
        ASSERT_EQ(r_ck_random_init(&g, &m, room, &size, defaultMem()), 0);
        configure(g, c.hmac, 256, 0, pad.get());
        ASSERT_EQ(r_ck_random_set_info(g, R_CK_RND_T_SELF_TEST, 1, nullptr), 0);
        EXPECT_EQ(r_ck_random_seed(g, nullptr, 0), R_CK_RND_E_FAILED);
        // Compares the whole word and not just the error bit, so an extra bit left behind by the
        // failed seeding shows up as well.
        EXPECT_EQ(g->flags, 0x10u);
        Bytes out(16);
        unsigned int n = 0;
        // The error state has to last: neither a request, an empty seeding nor a seeding with
        // fresh bytes may bring the generator back.
        EXPECT_EQ(r_ck_random_generate(g, out.data(), &n, 16), R_CK_RND_E_FAILED);
        EXPECT_EQ(r_ck_random_seed(g, nullptr, 0), R_CK_RND_E_FAILED);
        EXPECT_EQ(r_ck_random_seed(g, out.data(), 16), R_CK_RND_E_FAILED);
        EXPECT_EQ(r_ck_random_generate(g, out.data(), &n, 1), R_CK_RND_E_FAILED);
        r_ck_random_free(g);

        // The group that exercises the faulty slot finds it; the other
        // group alone passes.
        RandomPtr h = newRandom(&m);
        ASSERT_TRUE(h);
        configure(h.get(), c.hmac, 256, 0, pad.get());
        auto run = [&](int flags) {
            return c.hmac ? ri_hmac_drbg_self_test(h.get(), flags) : ri_ctr_drbg_self_test(h.get(), flags);
        };
        // The passing group must run first, because the failing run below leaves h in the error
        // state.
        EXPECT_EQ(run(c.skip), 0);
        EXPECT_EQ(h->flags & R_CK_RND_F_ERROR, 0u);
        EXPECT_EQ(run(c.seen_by), R_CK_RND_E_FAILED);
        EXPECT_NE(h->flags & R_CK_RND_F_ERROR, 0u);
    }
}

TEST_F(ContextTest, SelfTestsRunOnEveryDrbgAlgorithm) {
    for (int alg : {R_CR_ID_RANDOM, R_CR_ID_RANDOM_CTR, R_CR_ID_RANDOM_HMAC_SHA1, R_CR_ID_RANDOM_HMAC_SHA224,
                    R_CR_ID_RANDOM_HMAC_SHA256, R_CR_ID_RANDOM_HMAC_SHA384, R_CR_ID_RANDOM_HMAC_SHA512,
                    R_CR_ID_RANDOM_HMAC_SHA512_224, R_CR_ID_RANDOM_HMAC_SHA512_256, R_CR_ID_RANDOM_HMAC_SHA3_256}) {
        SCOPED_TRACE(alg);
        R_CR* r = nullptr;
        ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, alg, 0, &r), 0);
        // Set before the first request. The object is never seeded here, so that request must
        // bring the generator up by itself.
        int32_t go = 1;
        EXPECT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_SELF_TEST, &go), 0);
        unsigned char out[64];
        unsigned int n = 0;
        EXPECT_EQ(R_CR_random_bytes(r, sizeof out, out, &n), 0);
        EXPECT_EQ(n, sizeof out);
        R_CR_free(r);
    }
}

}  // namespace
