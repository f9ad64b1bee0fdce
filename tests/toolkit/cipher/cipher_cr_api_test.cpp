// AES through the public crypto API: operation objects made from the
// library's resource list, keyed with secret-key objects. Wycheproof's
// AES-CBC-PKCS5 vectors, and random differential runs against OpenSSL's EVP
// for every mode, key size and split of the input into updates, both with
// the record chosen for this processor and with the accelerators masked.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "cipher_harness.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_skey.h"
#include "support/cr_api_fixture.h"
#include "support/wycheproof.h"

using namespace halvtest;

namespace {

// Checks AES operation objects from the outside, comparing their output with recorded vectors and
// with a reference computed through OpenSSL. The table below and alg_id turn a mode and key length
// into the algorithm id a Cipher is made with; the test then initialises it with key, IV and
// direction and runs data through it. The IV generator tests use a fixture that registers an extra
// resource, whose callback records its calls in a global that set-up resets. The remaining tests
// pin down the null cipher and the refusal of bad keys, IVs, buffers and call order.
struct AesAlgs {
    int mode;
    const char* name;
    int32_t ids[3];  // 128-, 192- and 256-bit keys
};
// The order matters: the Wycheproof test takes CBC as entry 1 by index, so another mode belongs at
// the end.
const AesAlgs kAlgs[] = {
    {R_AES_MODE_ECB, "ecb", {141, 145, 149}}, {R_AES_MODE_CBC, "cbc", {142, 146, 150}},
    {R_AES_MODE_OFB, "ofb", {143, 147, 151}}, {R_AES_MODE_CFB, "cfb128", {144, 148, 152}},
    {R_AES_MODE_CTR, "ctr", {198, 199, 200}}, {R_AES_MODE_CFB64, "cfb64", {20013, 20014, 20015}},
};

// Lengths other than 16 and 24 all fall through to the third id, so a wrong length is not caught
// here. For the CBC entry, 24 bytes give index 1 and id 146.
int32_t alg_id(const AesAlgs& a, size_t key_len) { return a.ids[key_len == 16 ? 0 : key_len == 24 ? 1 : 2]; }

TEST_F(CrApi, WycheproofAesCbcPkcs5) {
    const rapidjson::Document doc = halvtest::loadWycheproof("aes_cbc_pkcs5_test.json");
    ASSERT_FALSE(doc.HasParseError());
    int count = 0, valid = 0;
    for (const auto& g : doc["testGroups"].GetArray()) {
        for (const auto& t : g["tests"].GetArray()) {
            const Bytes key = hex(t["key"].GetString()), iv = hex(t["iv"].GetString());
            const Bytes msg = hex(t["msg"].GetString()), ct = hex(t["ct"].GetString());
            const bool ok = std::string(t["result"].GetString()) == "valid";
            const int id = t["tcId"].GetInt();
            ++count;
            const int32_t alg = alg_id(kAlgs[1], key.size());
            Cipher d(this, alg);
            ASSERT_EQ(d.status(), 0) << id;
            // The whole ciphertext in one update, then split so that the
            // kept-back block crosses updates.
            for (const std::vector<size_t>& splits : {std::vector<size_t>{}, std::vector<size_t>{ct.size() / 2 + 1}}) {
                // The same object is initialised again for the second split, so this also needs
                // init to restart an object whose last run finished or failed. A 32-byte
                // ciphertext is split at 17, one byte past a block boundary.
                ASSERT_EQ(d.init(key, &iv, false), 0) << id;
                Bytes out;
                const int s = d.run(ct, splits, &out);
                if (!ok) {
                    EXPECT_NE(s, 0) << id << " accepted bad padding, " << splits.size() << " splits";
                    continue;
                }
                EXPECT_EQ(s, 0) << id;
                EXPECT_EQ(tohex(out), tohex(msg)) << id;
            }
            // Vectors not marked valid stop here, because their ciphertext is not what encrypting
            // the message has to give.
            if (!ok) continue;
            ++valid;
            // Encryption in one call of the one-shot entry, and through update and final.
            Cipher e(this, alg);
            ASSERT_EQ(e.init(key, &iv, true), 0) << id;
            // Padding adds 1 to 16 bytes, so 16 spare bytes are always enough: a 16-byte message
            // becomes 32. The length n goes in as capacity and comes back as the bytes written.
            Bytes enc(msg.size() + 16);
            unsigned int n = static_cast<unsigned int>(enc.size());
            ASSERT_EQ(R_CR_cipher(e.cr(), msg.data(), static_cast<unsigned int>(msg.size()), enc.data(), &n), 0);
            enc.resize(n);
            EXPECT_EQ(tohex(enc), tohex(ct)) << id;
            Cipher streamed(this, alg);
            ASSERT_EQ(streamed.init(key, &iv, true), 0) << id;
            EXPECT_EQ(streamed.run(msg, {}, &enc), 0) << id;
            EXPECT_EQ(tohex(enc), tohex(ct)) << id;
        }
    }
    // Comparing with the file's own total shows that no vector was skipped, and a nonzero valid
    // count shows that the encryption half ran.
    EXPECT_EQ(count, doc["numberOfTests"].GetInt());
    EXPECT_GT(valid, 0);
}

// Every mode, key size and split, against OpenSSL, through the record the
// processor selects and then with the accelerators masked.
TEST_F(CrApi, RandomDifferentialEveryModeKeySizeAndSplit) {
    // The fixed seed makes a failing iteration repeatable. Both passes draw from the one
    // generator, so an added or removed draw changes all later inputs.
    std::mt19937 rng(20240611);
    for (int pass = 0; pass < 2; ++pass) {
        // Declared outside the loops so that the mask lasts for the whole second pass and is
        // undone at its end.
        std::unique_ptr<PortableOnly> masked;
        if (pass == 1) masked = std::make_unique<PortableOnly>();
        // Read after the mask is in place, since the record name is checked against it below.
        const bool accelerated = have_aesni();
        for (const AesAlgs& a : kAlgs) {
            const bool block = a.mode == R_AES_MODE_ECB || a.mode == R_AES_MODE_CBC;
            for (size_t kl : {16u, 24u, 32u}) {
                for (int iter = 0; iter < 12; ++iter) {
                    SCOPED_TRACE(std::string(a.name) + " key " + std::to_string(kl) + " iter " + std::to_string(iter) +
                                 (pass ? " portable" : ""));
                    const bool pad = block && iter % 2 == 0;
                    // Lengths up to a few hundred blocks so that the eight-block
                    // groups of the accelerated kernels run too.
                    size_t len = iter == 11 ? 4096 + rng() % 64 : rng() % 700;
                    // Iteration 11 is odd, so ECB and CBC run the long message unpadded: a length
                    // of 4133 is cut to 4128, which is 258 blocks.
                    if (block && !pad) len -= len % 16;
                    const Bytes key = random_bytes(rng, kl), iv = random_bytes(rng, 16);
                    const Bytes pt = random_bytes(rng, len);
                    std::vector<size_t> enc_splits, dec_splits;
                    // The count is drawn once in the loop's initialiser; in the condition it would
                    // be drawn again on each turn. Sizes run from 0 to 149, so empty pieces occur
                    // too.
                    for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) enc_splits.push_back(rng() % 150);
                    for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) dec_splits.push_back(rng() % 150);
                    const Bytes* ivp = a.mode == R_AES_MODE_ECB ? nullptr : &iv;

                    Cipher e(this, alg_id(a, kl));
                    ASSERT_EQ(e.status(), 0);
                    ASSERT_EQ(e.init(key, ivp, true, block ? (pad ? 1 : 0) : -1), 0);
                    const std::string name = e.impl_name();
                    // Without this check a mask that had no effect would go unnoticed, and the
                    // second pass would merely repeat the first.
                    EXPECT_EQ(name.find("intel") != std::string::npos, accelerated) << name;
                    Bytes ct;
                    ASSERT_EQ(e.run(pt, enc_splits, &ct), 0) << name;
                    // Checked before decrypting, because a round trip alone would pass if both
                    // directions made the same mistake.
                    ASSERT_EQ(tohex(ct), tohex(reference(a.mode, key, iv, pt, true, pad))) << name;

                    Cipher d(this, alg_id(a, kl));
                    ASSERT_EQ(d.init(key, ivp, false, block ? (pad ? 1 : 0) : -1), 0);
                    Bytes back;
                    ASSERT_EQ(d.run(ct, dec_splits, &back), 0) << name;
                    ASSERT_EQ(tohex(back), tohex(pt)) << name;
                }
            }
        }
    }
}

// An IV generator resource (601, 20101) that counts its calls and fills the
// IV with a recognisable pattern.
struct IvGenLog {
    int calls = 0;
    R_KALG* obj = nullptr;
    unsigned int wanted = 0;
};
// The callback is given no pointer to a log, so its record has to be global.
IvGenLog g_ivgen;
int ivgen_generate(const R_RES_ITEM*, R_KALG* obj, R_ITEM* iv) {
    ++g_ivgen.calls;
    g_ivgen.obj = obj;
    g_ivgen.wanted = iv->len;
    // The count is already raised, so the first call writes 0xA1 up to 0xB0 for 16 bytes, and a
    // second call would start at 0xA2.
    for (unsigned int i = 0; i < iv->len; ++i) iv->data[i] = static_cast<unsigned char>(0xA0 + i + g_ivgen.calls);
    return 0;
}
const R_CK_IV_GEN_IMPL kIvGen = {1, nullptr, ivgen_generate};
const R_RES_ITEM kIvGenItem = {
    601, R_CK_RES_ID_IV_GEN, 0, 0, &r_res_provider_software, r_res_item_method_default, nullptr, &kIvGen};

class CrApiIvGen : public CrApi {
protected:
    void SetUp() override {
        // The log is cleared and the generator listed before the base set-up runs, so no count
        // carries over from an earlier test.
        g_ivgen = IvGenLog{};
        extra.push_back(&kIvGenItem);
        CrApi::SetUp();
    }
};

TEST_F(CrApiIvGen, EncryptionWithoutIvBytesTakesAGeneratedIv) {
    Cipher c(this, 142);
    ASSERT_EQ(c.status(), 0);
    const Bytes key(16, 0x21), pt(40, 0x33);
    R_SKEY* k = nullptr;
    R_ITEM kb{16, const_cast<unsigned char*>(key.data())};
    ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 1, &kb, &k), 0);
    R_ITEM iv{0, nullptr};
    ASSERT_EQ(R_CR_cipher_encrypt_init(c.cr(), k, &iv), 0);
    EXPECT_EQ(g_ivgen.calls, 1);
    EXPECT_EQ(g_ivgen.wanted, 16u) << "the record's IV length";
    EXPECT_EQ(g_ivgen.obj, r_ck_obj(c.cr()));
    ASSERT_EQ(iv.len, 16u);
    ASSERT_NE(iv.data, nullptr) << "the caller's item shows the IV used";
    // Copied out because the item points at memory this test did not allocate; the copy serves the
    // reference run and the stored IV check.
    const Bytes used(iv.data, iv.data + 16);
    EXPECT_EQ(used[0], 0xA1);
    Bytes ct;
    ASSERT_EQ(c.run(pt, {}, &ct), 0);
    EXPECT_EQ(ct, evp_run(R_AES_MODE_CBC, key, used, pt, true, true));
    // The stored IV (41023) is the generated one.
    R_ITEM stored{0, nullptr};
    ASSERT_EQ(R_CR_get_info(c.cr(), 41023, &stored), 0);
    EXPECT_EQ(Bytes(stored.data, stored.data + stored.len), used);
    // Decryption never generates: an IV item without bytes is refused.
    Cipher d(this, 142);
    // The length is the right one and only the bytes are missing, so a wrong length cannot be the
    // cause of the refusal.
    R_ITEM none{16, nullptr};
    EXPECT_EQ(R_CR_cipher_decrypt_init(d.cr(), k, &none), R_ERROR_BAD_LENGTH);
    EXPECT_EQ(g_ivgen.calls, 1);
    R_SKEY_free(k);
}

TEST_F(CrApi, GeneratedIvWithoutAGeneratorFails) {
    Cipher c(this, 142);
    const Bytes key(16, 0x21);
    R_SKEY* k = nullptr;
    R_ITEM kb{16, const_cast<unsigned char*>(key.data())};
    ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 1, &kb, &k), 0);
    R_ITEM iv{16, nullptr};
    EXPECT_EQ(R_CR_cipher_encrypt_init(c.cr(), k, &iv), R_ERROR_BAD_LENGTH);
    // The failed call must leave the caller's item without a data pointer.
    EXPECT_EQ(iv.data, nullptr);
    R_SKEY_free(k);
}

TEST_F(CrApi, AlgorithmZeroIsTheNullCipher) {
    Cipher c(this, 0);
    ASSERT_EQ(c.status(), 0);
    ASSERT_EQ(c.init(Bytes(8, 1), nullptr, true), 0);
    EXPECT_EQ(c.impl_name(), "cipher-null C");
    const Bytes msg = hex("00112233445566778899");
    Bytes out;
    // Ten bytes split at 3 come back as ten, so neither a block size nor padding applies.
    ASSERT_EQ(c.run(msg, {3}, &out), 0);
    EXPECT_EQ(out, msg);
}

TEST_F(CrApi, KeyLengthIvAndOrderErrors) {
    Cipher c(this, 142);  // AES-128-CBC
    ASSERT_EQ(c.status(), 0);
    const Bytes iv(16, 3), data(32, 9);
    unsigned char out[64];
    unsigned int n = sizeof out;
    EXPECT_NE(R_CR_cipher_update(c.cr(), data.data(), 32, out, &n), 0) << "not initialised";
    EXPECT_EQ(c.init(Bytes(24, 1), &iv, true), R_ERROR_BAD_LENGTH) << "AES-128 takes 16-byte keys only";
    const Bytes short_iv(8, 1);
    EXPECT_EQ(c.init(Bytes(16, 1), &short_iv, true), R_ERROR_BAD_LENGTH);
    // Succeeds on the object that has just refused two inits, so a refusal must not leave it
    // unusable.
    ASSERT_EQ(c.init(Bytes(16, 1), &iv, true), 0);
    n = 16;
    EXPECT_EQ(R_CR_cipher_update(c.cr(), data.data(), 32, out, &n), R_ERROR_BUFFER_TOO_SMALL)
        << "output capacity below the input";
    // Decrypting a ciphertext that is not a whole number of blocks fails at final.
    Cipher d(this, 142);
    ASSERT_EQ(d.init(Bytes(16, 1), &iv, false), 0);
    Bytes back;
    // Twenty bytes are one block and four left over.
    EXPECT_NE(d.run(Bytes(20, 1), {}, &back), 0);
}

}  // namespace
