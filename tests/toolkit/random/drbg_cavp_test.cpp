// The two SP 800-90A generators against the NIST CAVP DRBG records:
// CTR_DRBG without derivation function (AES-128, -192, -256) and HMAC_DRBG
// (SHA-1 to SHA-512/256), with and without prediction resistance, with
// personalisation, additional input and reseeding. Entropy reaches the
// generator through a One-Time-Pad object in pad mode, as in the
// generators' own self-tests.
#include "random_test_util.h"

#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/digest/r_ck_digest.h"

#include <gtest/gtest.h>

namespace {

using namespace random_test;

// Names must match exactly, slashes included. Any other text gives null, which the HMAC branch of
// runRecord reports.
const R_CK_DIGEST_IMPL* digestByName(const std::string& n) {
    if (n == "SHA-1") return r_ck_sha1_impl_select();
    if (n == "SHA-224") return ri_digest_select_sha224();
    if (n == "SHA-256") return ri_digest_select_sha256();
    if (n == "SHA-384") return ri_digest_select_sha384();
    if (n == "SHA-512") return ri_digest_select_sha512();
    if (n == "SHA-512/224") return ri_digest_select_sha512_224();
    if (n == "SHA-512/256") return ri_digest_select_sha512_256();
    return nullptr;
}

// Keeps an absent field apart from an empty one: a missing key passes a null item, while a key
// with empty text passes an item of length zero. The item points into b, which ends when this call
// returns.
int setBytes(R_CK_RANDOM* g, int id, const Record& r, const char* key) {
    auto it = r.find(key);
    if (it == r.end()) return r_ck_random_set_info(g, R_CK_RND_FAM_ANY, id, nullptr);
    Bytes b = unhex(it->second);
    R_ITEM item = {static_cast<unsigned int>(b.size()), b.data()};
    return r_ck_random_set_info(g, R_CK_RND_FAM_ANY, id, &item);
}

// Runs one record; returns the second generate's output.
std::string runRecord(const Record& r) {
    const bool ctr = r.at("RAND") == "CTR-DRBG";
    const bool pr = r.at("PredictionResistance") == "1";
    RandomPtr pad = newRandom(ri_otp_random_method());
    RandomPtr gen = newRandom(ctr ? ri_ctr_drbg_method() : ri_hmac_drbg_method());
    EXPECT_TRUE(pad && gen);
    if (!pad || !gen) return {};
    // The pad hands its bytes out in the order they were seeded, so the fields go in as the
    // generator will draw them: instantiation, reseed, then one portion for each generate under
    // prediction resistance. Another order would feed reseed bytes to the instantiation.
    for (const char* k : {"Entropy", "ReseedEntropy", "EntropyPredictionResistanceA", "EntropyPredictionResistanceB"}) {
        if (!r.count(k)) continue;
        const Bytes e = unhex(r.at(k));
        EXPECT_EQ(r_ck_random_seed(pad.get(), e.data(), static_cast<unsigned int>(e.size())), 0);
    }
    R_CK_RANDOM* g = gen.get();
    EXPECT_EQ(r_ck_random_set_info(g, R_CK_RND_T_CT, 0, nullptr), 0);
    EXPECT_EQ(r_ck_random_set_info(g, R_CK_RND_FAM_ANY, R_CK_RND_I_ENTROPY, pad.get()), 0);
    // The record gives no strength for HMAC_DRBG, so it is taken from the entropy length: 16 bytes
    // make 128 bits, 32 bytes make 256.
    const int entropy_bits = static_cast<int>(unhex(r.at("Entropy")).size() * 8);
    if (ctr) {
        const std::string c = r.at("Cipher");
        const unsigned int key_len = c == "AES-128-CTR" ? 16 : c == "AES-192-CTR" ? 24 : 32;
        const void* impl = ri_aes_cipher_info(R_AES_MODE_ECB, 32)->select();
        EXPECT_EQ(r_ck_random_set_info(g, R_CK_RND_FAM_CTR, R_CK_RND_I_CIPHER, const_cast<void*>(impl)), 0);
        // The cipher lookup is the same for the three key lengths; the strength tells them apart:
        // 8 * 16 = 128, 8 * 24 = 192, 8 * 32 = 256.
        EXPECT_EQ(r_ck_random_set_int(g, R_CK_RND_FAM_CTR, R_CK_RND_I_MAX_STRENGTH, 8 * key_len), 0);
    } else {
        const R_CK_DIGEST_IMPL* d = digestByName(r.at("Digest"));
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(r_ck_random_set_info(g, R_CK_RND_FAM_HMAC, R_CK_RND_I_METHOD, const_cast<R_CK_DIGEST_IMPL*>(d)), 0);
        EXPECT_EQ(r_ck_random_set_int(g, R_CK_RND_FAM_HMAC, R_CK_RND_I_MAX_STRENGTH, entropy_bits), 0);
        // Given outright, so that the nonce does not come out of the pad, which holds no bytes for
        // it.
        EXPECT_EQ(setBytes(g, R_CK_RND_I_NONCE, r, "Nonce"), 0);
    }
    // Personalisation uses the additional-input slot and so must be set before INSTANTIATE; the
    // same slot is filled again before each generate.
    EXPECT_EQ(setBytes(g, R_CK_RND_I_ADDIN, r, "PersonalisationString"), 0);
    EXPECT_EQ(r_ck_random_ctrl(g, R_CK_RND_CTRL_INSTANTIATE, 0, nullptr), 0);
    if (r.count("ReseedEntropy")) {
        const Bytes a = r.count("ReseedAdditionalInput") ? unhex(r.at("ReseedAdditionalInput")) : Bytes{};
        // The seed bytes are the additional input of the reseed. An empty vector still makes the
        // call, and the entropy itself comes from the pad.
        EXPECT_EQ(r_ck_random_seed(g, a.data(), static_cast<unsigned int>(a.size())), 0);
    }
    // Set only after instantiation and reseed, so it governs the two generates alone.
    EXPECT_EQ(r_ck_random_set_info(g, R_CK_RND_T_PRED_RES, pr ? 1 : 0, nullptr), 0);
    const unsigned int n = static_cast<unsigned int>(std::stoi(r.at("GenerateBits")) / 8);
    Bytes out(n);
    unsigned int got = 0;
    EXPECT_EQ(setBytes(g, R_CK_RND_I_ADDIN, r, "AdditionalInputA"), 0);
    // This output is overwritten by the second generate; the call matters for the state it leaves.
    EXPECT_EQ(r_ck_random_generate(g, out.data(), &got, n), 0);
    EXPECT_EQ(setBytes(g, R_CK_RND_I_ADDIN, r, "AdditionalInputB"), 0);
    EXPECT_EQ(r_ck_random_generate(g, out.data(), &got, n), 0);
    EXPECT_EQ(got, n);
    return hex(out.data(), got);
}

TEST(DrbgCavp, EveryRecordMatches) {
    const std::vector<Record> records = cavpRecords();
    // An exact count keeps a shortened or partly parsed record file from passing.
    ASSERT_EQ(records.size(), 480u);
    std::map<std::string, int> seen;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        const std::string family = r.at("RAND") + " " + (r.count("Cipher") ? r.at("Cipher") : r.at("Digest")) +
                                   " PR=" + r.at("PredictionResistance");
        SCOPED_TRACE("record " + std::to_string(i) + ": " + family);
        std::string want = r.at("Output");
        for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(runRecord(r), want);
        ++seen[family];
    }
    // Both generators, every cipher and digest, with and without prediction
    // resistance.
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
