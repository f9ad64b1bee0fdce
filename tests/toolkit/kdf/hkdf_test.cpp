// The "hmac kdf" bit generator (HKDF) against RFC 5869, the Wycheproof
// HKDF-SHA256 file and OpenSSL's HKDF; split output, the length limit and
// the expand-only mode.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <rapidjson/document.h>

#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "support/wycheproof.h"
#include "toolkit/digest/digest_test_util.h"

using namespace digest_test;

namespace {

// Drives the HKDF generator through its create, control, instantiate and generate calls, and
// compares the output with published vectors and with OpenSSL. Most tests go through derive, which
// builds a fresh generator each time, so no state passes from one derivation to the next. The last
// test works on a generator directly to reach the error codes and the controls that derive doesn't
// use. This holder frees the generator when its scope ends, also when a failed ASSERT leaves the
// test early.
struct Hkdf {
    R_CK_RBG* rbg = nullptr;
    ~Hkdf() { r_ck_rbg_free(rbg); }
};

// The mem passed to r_ck_rbg_new comes from the MemHolder base.
class HkdfTest : public ::testing::Test, public MemHolder {
protected:
    // Derives with the given output piece lengths; empty on failure (status in *st).
    Bytes derive(const R_CK_DIGEST_IMPL* md, const Bytes& ikm, const Bytes* salt, const Bytes& info,
                 const std::vector<uint32_t>& lens, bool extract = true, int* st = nullptr) {
        Hkdf h;
        // Each later step runs only while rc is 0, so the first failure is the status that reaches
        // *st.
        int rc = r_ck_rbg_new(&h.rbg, ri_impl_hmac_kdf(), mem);
        int on = extract ? 1 : 0;
        R_ITEM inf = {static_cast<unsigned int>(info.size()), const_cast<unsigned char*>(info.data())};
        // Control 1 takes the digest, 4 the extract switch and 3 the info. They come before
        // instantiate, which fails with R_CK_DKERR_NO_DIGEST if no digest is set.
        if (rc == 0) rc = r_ck_rbg_ctrl(h.rbg, 1, nullptr, const_cast<R_CK_DIGEST_IMPL*>(md));
        if (rc == 0) rc = r_ck_rbg_ctrl(h.rbg, 4, &on, nullptr);
        if (rc == 0) rc = r_ck_rbg_ctrl(h.rbg, 3, nullptr, &inf);
        if (rc == 0)
            rc = r_ck_rbg_instantiate(h.rbg, ikm.data(), static_cast<unsigned>(ikm.size()),
                                      salt ? salt->data() : nullptr, salt ? static_cast<unsigned>(salt->size()) : 0, 0);
        size_t total = 0;
        for (uint32_t l : lens) total += l;
        // The buffer gets its full size before any piece points into it; resizing it later could
        // leave those pointers dangling.
        Bytes out(total);
        std::vector<R_CK_RBG_PIECE> pieces;
        size_t off = 0;
        for (uint32_t l : lens) {
            // Pieces lie back to back, so out reads as one stream however it was cut. Lengths 5,
            // 32, 1, 0 start at offsets 0, 5, 37 and 38, and the empty piece moves nothing.
            pieces.push_back({out.data() + off, l});
            off += l;
        }
        if (rc == 0) rc = r_ck_rbg_generate(h.rbg, pieces.data(), static_cast<unsigned>(pieces.size()));
        if (st) *st = rc;
        // A request for zero bytes also gives an empty result, so only *st tells success from
        // failure for certain.
        return rc == 0 ? out : Bytes{};
    }
};

Bytes ossl_hkdf(const char* md, const Bytes& ikm, const Bytes& salt, const Bytes& info, size_t len, int mode) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // These parameters hold pointers, not copies: the vectors and the local mode must stay alive
    // until EVP_KDF_derive has run.
    std::vector<OSSL_PARAM> params = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
    };
    // OpenSSL takes an absent salt or info for an empty one.
    if (!salt.empty())
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()),
                                                           salt.size()));
    if (!info.empty())
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()),
                                                           info.size()));
    params.push_back(OSSL_PARAM_construct_end());
    Bytes out(len);
    const int ok = EVP_KDF_derive(ctx, out.data(), len, params.data());
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    // An empty result means that OpenSSL refused the derivation.
    return ok == 1 ? out : Bytes{};
}

TEST_F(HkdfTest, Rfc5869Vectors) {
    // has_salt keeps an absent salt (null pointer) apart from one that is present but empty, since
    // both have the same empty string in the table.
    struct Case {
        const R_CK_DIGEST_IMPL* (*md)();
        const char *ikm, *salt, *info;
        bool has_salt;
        const char* okm;
    } cases[] = {
        {ri_digest_select_sha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9", true,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {ri_digest_select_sha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", true,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {r_ck_sha1_impl_select, "0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", true,
         "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
        // Test case 7: SHA-1, salt not provided (HashLen zero bytes).
        {r_ck_sha1_impl_select, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "", "", false,
         "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
    };
    // The expected output sets the length to derive. All entries have 42 bytes: two blocks for
    // SHA-256 (32 + 10), three for SHA-1 (20 + 20 + 2).
    for (const Case& c : cases) {
        const Bytes salt = unhex(c.salt);
        const Bytes okm = unhex(c.okm);
        EXPECT_EQ(hex(derive(c.md(), unhex(c.ikm), c.has_salt ? &salt : nullptr, unhex(c.info),
                             {static_cast<uint32_t>(okm.size())})),
                  c.okm);
    }
    // Test case 3 again with an explicit salt of HashLen zero bytes.
    const Bytes zeros(32, 0);
    // HMAC pads a short key with zero bytes up to its block size, so 32 zeros and an empty salt
    // make the same key block and the output must not change.
    EXPECT_EQ(
        hex(derive(ri_digest_select_sha256(), unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), &zeros, {}, {42})),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST_F(HkdfTest, WycheproofSha256) {
    rapidjson::Document doc = halvtest::loadWycheproof("hkdf_sha256_test.json");
    ASSERT_FALSE(doc.HasParseError());
    int checked = 0;
    for (const auto& g : doc["testGroups"].GetArray())
        for (const auto& t : g["tests"].GetArray()) {
            const Bytes ikm = unhex(t["ikm"].GetString()), salt = unhex(t["salt"].GetString());
            const Bytes info = unhex(t["info"].GetString());
            const uint32_t size = t["size"].GetUint();
            const bool valid = std::string(t["result"].GetString()) == "valid";
            int st = 0;
            // The salt is passed by address even when it is empty, so here it always counts as
            // provided.
            const Bytes got = derive(ri_digest_select_sha256(), ikm, &salt, info, {size}, true, &st);
            // A valid vector that fails to derive shows up as an empty string against okm; an
            // invalid one is judged by its status alone.
            if (valid)
                EXPECT_EQ(hex(got), t["okm"].GetString()) << t["tcId"].GetInt();
            else
                EXPECT_NE(st, 0) << t["tcId"].GetInt();
            ++checked;
        }
    // Without this, a file whose groups hold no tests would pass unnoticed.
    EXPECT_GT(checked, 0);
}

TEST_F(HkdfTest, SplitOutputContinuesTheChainAndMatchesOpenSsl) {
    struct Case {
        const R_CK_DIGEST_IMPL* (*md)();
        const char* name;
        uint32_t hash_len;
    } cases[] = {{ri_digest_select_sha256, "SHA256", 32},
                 {ri_digest_select_sha384, "SHA384", 48},
                 {ri_digest_select_sha512, "SHA512", 64},
                 {r_ck_sha1_impl_select, "SHA1", 20}};
    for (const Case& c : cases)
        for (int round = 0; round < 4; ++round) {
            // Round 0 uses a one-byte secret with empty salt and info; round 3 uses 52, 39 and 87
            // bytes.
            Bytes ikm(1 + round * 17), salt(round * 13), info(round * 29);
            RAND_bytes(ikm.data(), static_cast<int>(ikm.size()));
            if (!salt.empty()) RAND_bytes(salt.data(), static_cast<int>(salt.size()));
            if (!info.empty()) RAND_bytes(info.data(), static_cast<int>(info.size()));
            // Three full blocks and 7 bytes make the fourth block a partial one. For SHA-256 that
            // is 103 bytes, and the pieces used below, 5, 32, 1, 0, 35 and 30, add up to the same
            // 103.
            const size_t len = 3 * c.hash_len + 7;
            const Bytes want = ossl_hkdf(c.name, ikm, salt, info, len, EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND);
            // If OpenSSL failed, want would be empty and would match an equally failed derive, so
            // the length is checked first.
            ASSERT_EQ(want.size(), len);
            EXPECT_EQ(hex(derive(c.md(), ikm, &salt, info, {static_cast<uint32_t>(len)})), hex(want)) << c.name;
            // Pieces that cut blocks anywhere give the same stream.
            EXPECT_EQ(
                hex(derive(c.md(), ikm, &salt, info,
                           {5, c.hash_len, 1, 0, c.hash_len + 3, static_cast<uint32_t>(len - 2 * c.hash_len - 9)})),
                hex(want))
                << c.name;
            // Expand only: the secret is the pseudorandom key.
            const Bytes prk(c.hash_len, static_cast<unsigned char>(round + 1));
            // With extraction off the salt plays no part, so neither side gets one. The cut at 17
            // falls inside the first block for each digest.
            const Bytes want_exp = ossl_hkdf(c.name, prk, {}, info, len, EVP_KDF_HKDF_MODE_EXPAND_ONLY);
            EXPECT_EQ(hex(derive(c.md(), prk, nullptr, info, {17, static_cast<uint32_t>(len - 17)}, false)),
                      hex(want_exp))
                << c.name;
        }
}

TEST_F(HkdfTest, RefusesMoreThan255Blocks) {
    const Bytes ikm = pattern(22, 3);
    int st = 0;
    // The block counter of HKDF is a single byte starting at 1, which allows 255 blocks. For
    // SHA-256 that is 255 * 32 = 8160 bytes, and exactly this many must still succeed.
    EXPECT_EQ(derive(ri_digest_select_sha256(), ikm, nullptr, {}, {255 * 32}, true, &st).size(), 255u * 32);
    EXPECT_EQ(st, 0);
    // Over the limit, also when spread over pieces.
    EXPECT_TRUE(derive(ri_digest_select_sha256(), ikm, nullptr, {}, {255 * 32 + 1}, true, &st).empty());
    EXPECT_EQ(st, R_CK_DKERR_BAD_LEN);
    // 4000 + 4000 + 161 = 8161, one byte too many although each piece is well below the limit, so
    // the check has to count the sum.
    EXPECT_TRUE(derive(ri_digest_select_sha256(), ikm, nullptr, {}, {4000, 4000, 161}, true, &st).empty());
    EXPECT_EQ(st, R_CK_DKERR_BAD_LEN);
}

TEST_F(HkdfTest, ControlsAndMissingDigest) {
    Hkdf h;
    ASSERT_EQ(r_ck_rbg_new(&h.rbg, ri_impl_hmac_kdf(), mem), 0);
    const Bytes ikm = pattern(16, 4);
    // The refusal leaves the generator usable: the same object is instantiated with success
    // further down, once it has a digest.
    EXPECT_EQ(r_ck_rbg_instantiate(h.rbg, ikm.data(), 16, nullptr, 0, 0), R_CK_DKERR_NO_DIGEST);
    EXPECT_EQ(r_ck_rbg_ctrl(h.rbg, 3, nullptr, nullptr), R_CK_DKERR_NULL);
    EXPECT_EQ(r_ck_rbg_ctrl(h.rbg, 8, nullptr, nullptr), R_CK_DKERR_NULL);
    // No digest is set yet, so the refusal of 65 bytes can't come from a comparison with the
    // chosen hash length.
    Bytes big(65);
    R_ITEM too_long = {65, big.data()};
    EXPECT_EQ(r_ck_rbg_ctrl(h.rbg, 8, nullptr, &too_long), R_CK_DKERR_BAD_LEN);
    ASSERT_EQ(r_ck_rbg_ctrl(h.rbg, 1, nullptr, const_cast<R_CK_DIGEST_IMPL*>(ri_digest_select_sha256())), 0);
    ASSERT_EQ(r_ck_rbg_instantiate(h.rbg, ikm.data(), 16, nullptr, 0, 0x4), 0);  // extract through the mode
    int hash_len = 0;
    ASSERT_EQ(r_ck_rbg_ctrl(h.rbg, 6, nullptr, &hash_len), 0);
    EXPECT_EQ(hash_len, 32);
    // Control 7 hands out a pointer to the extracted key instead of filling a buffer. The test
    // reads it while the generator is alive and doesn't free it.
    unsigned char* prk = nullptr;
    ASSERT_EQ(r_ck_rbg_ctrl(h.rbg, 7, nullptr, &prk), 0);
    ASSERT_NE(prk, nullptr);
    // The extracted key equals HKDF-Extract with HashLen zero bytes as salt.
    const Bytes want = ossl_hkdf("SHA256", ikm, Bytes(32, 0), {}, 32, EVP_KDF_HKDF_MODE_EXTRACT_ONLY);
    EXPECT_EQ(hex(prk, 32), hex(want));
    // A preset previous block of the wrong length is refused at generate.
    Bytes preset(20, 1);
    R_ITEM p = {20, preset.data()};
    // The control accepts 20 bytes although the hash length is 32; the mismatch is reported only
    // when output is requested.
    ASSERT_EQ(r_ck_rbg_ctrl(h.rbg, 8, nullptr, &p), 0);
    unsigned char out[8];
    // Eight bytes are far below the output limit, which returns the same status, so the error can
    // only concern the preset block.
    R_CK_RBG_PIECE piece = {out, 8};
    EXPECT_EQ(r_ck_rbg_generate(h.rbg, &piece, 1), R_CK_DKERR_BAD_LEN);
}

}  // namespace
