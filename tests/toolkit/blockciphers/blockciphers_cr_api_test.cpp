// ARIA, SEED, Camellia and GOST 28147-89 through the public crypto API:
// operation objects made from the library's resource list and keyed with
// secret-key objects. The RFC example vectors, Wycheproof's Camellia-CBC and
// ARIA-GCM files, and random differential runs against OpenSSL's EVP (the
// legacy provider for SEED) for every mode, key size and split.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <rapidjson/document.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/ciphers/r_ciphers.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_lib_ctx.h"
#include "r_skey.h"
#include "support/wycheproof.h"
#include "toolkit/blockciphers/blockciphers_util.h"

using namespace bctest;

namespace {

// ---------------------------------------------------------------------------
// Published example vectors (ECB, one block).

struct Vector {
    const char* what;
    // Algorithm id given to Cipher; it has to be an ECB one, because the test passes no IV.
    int32_t alg;
    // Hex strings. The key must have the length the id expects, and pt and ct are one block of 16
    // bytes each.
    const char *key, *pt, *ct;
};
const Vector kVectors[] = {
    // RFC 5794, appendix A.
    {"ARIA-128", 291, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "d718fbd6ab644c739da95f3be6451778"},
    {"ARIA-192", 296, "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "26449c1805dbe7aa25a468ce263a9e79"},
    {"ARIA-256", 301, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "f92bd7c79fb72e2f2b8f80c1972d24fc"},
    // RFC 3713, appendix A.
    {"Camellia-128", 261, "0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba9876543210",
     "67673138549669730857065648eabe43"},
    {"Camellia-192", 265, "0123456789abcdeffedcba98765432100011223344556677", "0123456789abcdeffedcba9876543210",
     "b4993401b3e996f84ee5cee7d79b09b9"},
    {"Camellia-256", 269, "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
     "0123456789abcdeffedcba9876543210", "9acc237dff16d76c20ef7c919e3a7509"},
    // RFC 4269, appendix B.
    {"SEED B.1", 281, "00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f",
     "5ebac6e0054e166819aff1cc6d346cdb"},
    {"SEED B.2", 281, "000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
     "c11f22f20140505084483597e4370f43"},
    {"SEED B.3", 281, "4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d",
     "ee54d13ebcae706d226bc3142cd40d4a"},
    {"SEED B.4", 281, "28dbc3bc49ffd87dcfa509b11d422be7", "b41e6be2eba84a148e2eed84593c5ec7",
     "9b9b7bfcd1813cb95d0b3618f40f5122"},
};

TEST_F(CrApi, PublishedVectorsEncryptAndDecrypt) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.what);
        const Bytes key = hex(v.key), pt = hex(v.pt), ct = hex(v.ct);
        Cipher e(this, v.alg);
        ASSERT_EQ(e.status(), 0);
        // No IV for ECB, and padding off (0): with padding on, a full block of input would yield
        // 32 bytes instead of 16.
        ASSERT_EQ(e.init(key, nullptr, true, 0), 0);
        Bytes out;
        ASSERT_EQ(e.run(pt, {}, &out), 0);
        EXPECT_EQ(tohex(out), tohex(ct));
        Cipher d(this, v.alg);
        ASSERT_EQ(d.init(key, nullptr, false, 0), 0);
        // The split of 7 is no multiple of the block size, so decryption has to carry a partial
        // block between updates.
        ASSERT_EQ(d.run(ct, {7}, &out), 0);
        EXPECT_EQ(tohex(out), tohex(pt));
    }
}

// A 24-byte Camellia key is the 32-byte key whose last 8 bytes are the
// complement of bytes 16..23.
TEST_F(CrApi, Camellia192KeyIsThe256KeyWithComplementedTail) {
    // A fixed seed repeats the same key and text on each run, so a failure can be reproduced.
    std::mt19937 rng(3713);
    const Bytes k24 = random_bytes(rng, 24), pt = random_bytes(rng, 64);
    Bytes k32 = k24;
    // The complement is computed as an int and cut back to a byte, for example 0x0f becomes 0xf0.
    for (int i = 16; i < 24; ++i) k32.push_back(static_cast<unsigned char>(~k24[i]));
    Bytes a, b;
    Cipher c24(this, 265), c32(this, 269);
    ASSERT_EQ(c24.init(k24, nullptr, true, 0), 0);
    // Both objects encrypt the same 64 bytes, four whole blocks, so no padding is needed and equal
    // output means equal key schedules in effect.
    ASSERT_EQ(c32.init(k32, nullptr, true, 0), 0);
    ASSERT_EQ(c24.run(pt, {}, &a), 0);
    ASSERT_EQ(c32.run(pt, {}, &b), 0);
    EXPECT_EQ(tohex(a), tohex(b));
}

// ---------------------------------------------------------------------------
// Differential runs against OpenSSL.

enum Mode { ECB, CBC, CFB, OFB, CTR };
// One cipher in one mode. ids and evp run in parallel: index k stands for a key of 16 + 8 * k
// bytes in both, so an id must sit at the same index as its OpenSSL name.
struct Family {
    const char* name;
    Mode mode;
    int32_t ids[3];      // 128-, 192- and 256-bit keys (0: no such size)
    const char* evp[3];  // OpenSSL's names for the same
};
// The differential test walks this table, so a new row is covered without further code. The mode
// column decides whether an IV and padding are used, and must agree with the ids.
const Family kFamilies[] = {
    {"aria-ecb", ECB, {291, 296, 301}, {"ARIA-128-ECB", "ARIA-192-ECB", "ARIA-256-ECB"}},
    {"aria-cbc", CBC, {292, 297, 302}, {"ARIA-128-CBC", "ARIA-192-CBC", "ARIA-256-CBC"}},
    {"aria-cfb", CFB, {293, 298, 303}, {"ARIA-128-CFB", "ARIA-192-CFB", "ARIA-256-CFB"}},
    {"aria-ofb", OFB, {294, 299, 304}, {"ARIA-128-OFB", "ARIA-192-OFB", "ARIA-256-OFB"}},
    {"aria-ctr", CTR, {295, 300, 305}, {"ARIA-128-CTR", "ARIA-192-CTR", "ARIA-256-CTR"}},
    {"cam-ecb", ECB, {261, 265, 269}, {"CAMELLIA-128-ECB", "CAMELLIA-192-ECB", "CAMELLIA-256-ECB"}},
    {"cam-cbc", CBC, {262, 266, 270}, {"CAMELLIA-128-CBC", "CAMELLIA-192-CBC", "CAMELLIA-256-CBC"}},
    {"cam-cfb", CFB, {263, 267, 271}, {"CAMELLIA-128-CFB", "CAMELLIA-192-CFB", "CAMELLIA-256-CFB"}},
    {"cam-ofb", OFB, {264, 268, 272}, {"CAMELLIA-128-OFB", "CAMELLIA-192-OFB", "CAMELLIA-256-OFB"}},
    {"seed-ecb", ECB, {281, 0, 0}, {"SEED-ECB", nullptr, nullptr}},
    {"seed-cbc", CBC, {282, 0, 0}, {"SEED-CBC", nullptr, nullptr}},
    {"seed-cfb", CFB, {283, 0, 0}, {"SEED-CFB", nullptr, nullptr}},
    {"seed-ofb", OFB, {284, 0, 0}, {"SEED-OFB", nullptr, nullptr}},
};

// For each cipher, mode and key size, OpenSSL computes the expected ciphertext for ten random
// inputs. The library must produce the same bytes when encrypting in random pieces, and must get
// the plaintext back from a second object fed in different pieces.
TEST_F(CrApi, RandomDifferentialEveryModeKeySizeAndSplit) {
    Oracle oracle;
    std::mt19937 rng(20261212);
    for (const Family& f : kFamilies) {
        // Only ECB and CBC work on whole blocks; the other modes take text of any length and no
        // padding.
        const bool block = f.mode == ECB || f.mode == CBC;
        for (int k = 0; k < 3; ++k) {
            // Must come before the fetch, because the OpenSSL name is null for a missing size.
            if (!f.ids[k]) continue;
            EVP_CIPHER* evp = oracle.fetch(f.evp[k]);
            ASSERT_NE(evp, nullptr) << f.evp[k];
            const size_t kl = 16 + 8 * static_cast<size_t>(k);
            for (int iter = 0; iter < 10; ++iter) {
                SCOPED_TRACE(std::string(f.name) + " key " + std::to_string(kl) + " iter " + std::to_string(iter));
                // Even iterations pad and odd ones do not, so both block modes see five runs of
                // each kind.
                const bool pad = block && iter % 2 == 0;
                // The last iteration uses 2048 to 2111 bytes to reach long inputs; the others use
                // 0 to 499, so empty text can occur.
                size_t len = iter == 9 ? 2048 + rng() % 64 : rng() % 500;
                // Without padding a block mode needs whole blocks: 499 becomes 496.
                if (block && !pad) len -= len % 16;
                const Bytes key = random_bytes(rng, kl), iv = random_bytes(rng, 16), pt = random_bytes(rng, len);
                std::vector<size_t> enc_splits, dec_splits;
                // Up to five pieces of 0 to 69 bytes. They can be empty, and together they can
                // exceed a short text, so run() has to cope with both.
                for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) enc_splits.push_back(rng() % 70);
                // Drawn separately, so decryption is cut at other places than encryption was.
                for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) dec_splits.push_back(rng() % 70);
                const Bytes* ivp = f.mode == ECB ? nullptr : &iv;
                // An empty IV is turned into a null pointer inside Oracle::run, matching the null
                // ivp used for the library.
                const Bytes want = Oracle::run(evp, key, f.mode == ECB ? Bytes() : iv, pt, true, pad);

                Cipher e(this, f.ids[k]);
                ASSERT_EQ(e.status(), 0);
                // Padding is 1 or 0 for block modes; the stream modes pass -1, as the choice does
                // not apply to them.
                ASSERT_EQ(e.init(key, ivp, true, block ? (pad ? 1 : 0) : -1), 0);
                Bytes ct;
                ASSERT_EQ(e.run(pt, enc_splits, &ct), 0);
                // An ASSERT, so that decryption below starts from ciphertext already known to
                // match OpenSSL's.
                ASSERT_EQ(tohex(ct), tohex(want));

                Cipher d(this, f.ids[k]);
                ASSERT_EQ(d.init(key, ivp, false, block ? (pad ? 1 : 0) : -1), 0);
                Bytes back;
                ASSERT_EQ(d.run(ct, dec_splits, &back), 0);
                ASSERT_EQ(tohex(back), tohex(pt));
            }
            // Each fetch returns a reference of its own, to be released before the oracle frees
            // its library context.
            EVP_CIPHER_free(evp);
        }
    }
}

TEST_F(CrApi, WycheproofCamelliaCbcPkcs5) {
    const rapidjson::Document doc = halvtest::loadWycheproof("camellia_cbc_pkcs5_test.json");
    ASSERT_FALSE(doc.HasParseError());
    int count = 0, valid = 0;
    for (const auto& g : doc["testGroups"].GetArray()) {
        for (const auto& t : g["tests"].GetArray()) {
            const Bytes key = hex(t["key"].GetString()), iv = hex(t["iv"].GetString());
            const Bytes msg = hex(t["msg"].GetString()), ct = hex(t["ct"].GetString());
            // Any result other than "valid" is treated as one that must be rejected.
            const bool ok = std::string(t["result"].GetString()) == "valid";
            const int id = t["tcId"].GetInt();
            ++count;
            // Picks the CBC id by key size: 16 bytes 262, 24 bytes 266, otherwise 270.
            const int32_t alg = key.size() == 16 ? 262 : key.size() == 24 ? 266 : 270;
            Cipher d(this, alg);
            ASSERT_EQ(d.status(), 0) << id;
            ASSERT_EQ(d.init(key, &iv, false, 1), 0) << id;
            Bytes out;
            // The cut falls inside a block when the ciphertext is whole blocks: 32 bytes are split
            // at 17, 16 bytes at 9.
            const int s = d.run(ct, {ct.size() / 2 + 1}, &out);
            // A rejected case has no plaintext to compare or encrypt again, so it ends here.
            if (!ok) {
                EXPECT_NE(s, 0) << id << " accepted bad padding";
                continue;
            }
            ++valid;
            ASSERT_EQ(s, 0) << id;
            EXPECT_EQ(tohex(out), tohex(msg)) << id;
            Cipher e(this, alg);
            ASSERT_EQ(e.init(key, &iv, true, 1), 0) << id;
            ASSERT_EQ(e.run(msg, {}, &out), 0) << id;
            EXPECT_EQ(tohex(out), tohex(ct)) << id;
        }
    }
    // Compares with the total the file declares, which shows that the loops reached every case.
    EXPECT_EQ(count, doc["numberOfTests"].GetInt());
    // Without a valid case, a cipher that refuses everything would pass.
    EXPECT_GT(valid, 0);
}

// ---------------------------------------------------------------------------
// Keying errors and schedule states.

TEST_F(CrApi, KeyLengthsOutsideTheCipherAreRefused) {
    struct Case {
        int32_t alg;
        size_t len;
    };
    // SEED takes 16 bytes and GOST 32; a 24-byte key on the 128-bit ARIA and
    // Camellia rows is refused by the row's fixed key length.
    const Case bad[] = {{281, 24}, {282, 8}, {44102, 16}, {44101, 31}, {291, 24}, {261, 32}};
    for (const Case& c : bad) {
        Cipher e(this, c.alg);
        // Creation has to succeed, so that the failure below comes from keying and not from an
        // unknown id.
        ASSERT_EQ(e.status(), 0) << c.alg;
        const Bytes iv(16, 1);
        // The key bytes are arbitrary, as the length is what is tested. The exact status is
        // compared, so failing for another reason does not count.
        EXPECT_EQ(e.init(Bytes(c.len, 7), c.alg == 44102 ? nullptr : &iv, true), R_ERROR_BAD_LENGTH)
            << c.alg << " with " << c.len;
    }
}

// An ARIA-CBC object re-initialised in the other direction without a new key
// converts its schedule in place, both ways, and keeps giving the right bytes.
TEST_F(CrApi, AriaCbcChangesDirectionWithoutNewKey) {
    Oracle oracle;
    std::mt19937 rng(5794);
    // The 32-byte key fits ARIA-256, and 96 bytes are six whole blocks, so padding can stay off
    // throughout.
    const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16), pt = random_bytes(rng, 96);
    EVP_CIPHER* evp = oracle.fetch("ARIA-256-CBC");
    ASSERT_NE(evp, nullptr);
    // Taken from OpenSSL, so an error that cancels out between the library's two directions would
    // still show.
    const Bytes ct = Oracle::run(evp, key, iv, pt, true, false);
    EVP_CIPHER_free(evp);
    Cipher c(this, 302);
    // Begins with decryption, which makes the first conversion go from the decryption schedule to
    // the encryption one.
    ASSERT_EQ(c.init(key, &iv, false, 0), 0);
    Bytes out;
    ASSERT_EQ(c.run(ct, {16}, &out), 0);
    EXPECT_EQ(tohex(out), tohex(pt));
    // The second round starts from a schedule that has already been converted both ways, so damage
    // left by the first round would show.
    for (int round = 0; round < 2; ++round) {
        // The IV is given again because CBC chaining has moved on from it during the previous run.
        ASSERT_EQ(c.reinit_same_key(&iv, true), 0);
        ASSERT_EQ(c.run(pt, {5}, &out), 0);
        EXPECT_EQ(tohex(out), tohex(ct)) << round;
        ASSERT_EQ(c.reinit_same_key(&iv, false), 0);
        ASSERT_EQ(c.run(ct, {}, &out), 0);
        EXPECT_EQ(tohex(out), tohex(pt)) << round;
    }
}

// ---------------------------------------------------------------------------
// ARIA through the generic GCM: the GCM object's counter engine replaced by
// the ARIA CTR record, then keyed again with the same key.

TEST_F(CrApi, WycheproofAriaGcmThroughTheGenericGcm) {
    const rapidjson::Document doc = halvtest::loadWycheproof("aria_gcm_test.json");
    ASSERT_FALSE(doc.HasParseError());
    int count = 0, run = 0;
    for (const auto& g : doc["testGroups"].GetArray()) {
        for (const auto& t : g["tests"].GetArray()) {
            ++count;
            const Bytes key = hex(t["key"].GetString()), iv = hex(t["iv"].GetString());
            const Bytes aad = hex(t["aad"].GetString()), msg = hex(t["msg"].GetString());
            const Bytes ct = hex(t["ct"].GetString()), tag = hex(t["tag"].GetString());
            const bool ok = std::string(t["result"].GetString()) == "valid";
            const int id = t["tcId"].GetInt();
            if (iv.empty() || tag.size() != 16) continue;  // the GCM object needs an IV and checks full tags
            // Counts the cases really exercised, while count above also includes the skipped ones.
            ++run;
            // Picks the GCM id by key size: 16 bytes 20001, 24 bytes 20002, otherwise 20003.
            const int32_t alg = key.size() == 16 ? 20001 : key.size() == 24 ? 20002 : 20003;
            Bytes out;
            if (ok) {
                Cipher e(this, alg);
                ASSERT_EQ(e.status(), 0) << id;
                ASSERT_EQ(e.init(key, &iv, true), 0) << id;
                // The order matters: the first init ran before the swap, so the ARIA engine gets
                // its key from the re-initialisation that follows.
                ASSERT_EQ(e.use_ctr_engine(ri_impl_aria_ctr_c_fast()), 0) << id;
                ASSERT_EQ(e.reinit_same_key(&iv, true), 0) << id;
                // GCM authenticates the additional data ahead of the message, so it must be added
                // before run().
                ASSERT_EQ(e.add_aad(aad), 0) << id;
                // A 16-byte message is cut at 5; messages under three bytes give a split of 0, an
                // empty first piece.
                ASSERT_EQ(e.run(msg, {msg.size() / 3}, &out), 0) << id;
                EXPECT_EQ(tohex(out), tohex(ct)) << id;
                EXPECT_EQ(tohex(e.tag()), tohex(tag)) << id;
            }
            // Decryption is run for valid and invalid cases alike, while encryption above needs a
            // valid one to compare with.
            Cipher d(this, alg);
            ASSERT_EQ(d.init(key, &iv, false), 0) << id;
            ASSERT_EQ(d.use_ctr_engine(ri_impl_aria_ctr_c_fast()), 0) << id;
            ASSERT_EQ(d.reinit_same_key(&iv, false), 0) << id;
            ASSERT_EQ(d.add_aad(aad), 0) << id;
            // Set before run(), whose status has to include the tag comparison.
            ASSERT_EQ(d.set_tag(tag), 0) << id;
            const int s = d.run(ct, {}, &out);
            if (ok) {
                EXPECT_EQ(s, 0) << id;
                EXPECT_EQ(tohex(out), tohex(msg)) << id;
            } else {
                // Just the failure is required here; the content of out is not examined.
                EXPECT_NE(s, 0) << id << " accepted a forged message";
            }
        }
    }
    // Skipped cases were counted before the continue, so this total still matches the file's.
    EXPECT_EQ(count, doc["numberOfTests"].GetInt());
    // Guards against the skip condition filtering out the whole file and leaving nothing tested.
    EXPECT_GT(run, 0);
}

}  // namespace
