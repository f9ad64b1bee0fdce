// Key derivation objects over one secret (HKDF, SSH KDF, single-step KDF,
// X9.63 KDF, the TLS PRFs, the T-PRF) and the counter IVs of the IV
// generator, reached through the public headers only. OpenSSL's KDFs are the
// oracle, fed with random inputs from a fixed seed; RFC 5869 is written in as
// data.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "public_fixture.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_skey.h"
#include "r_state.h"

namespace {

using Bytes = std::vector<unsigned char>;
using pubtest::hex;

using pubtest::unhex;

// One generator feeds all the tests that draw random bytes, so the inputs repeat only for the same
// tests in the same order: a new draw, or a test run alone, shifts the values drawn after it.
std::mt19937 g_kdf_rng(0x6b646631);
Bytes seeded_random_bytes(size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(g_kdf_rng());
    return b;
}

// OpenSSL's KDF of the given name with the parameters; empty on failure.
Bytes ossl_kdf(const char* name, std::vector<OSSL_PARAM> params, size_t len) {
    params.push_back(OSSL_PARAM_construct_end());
    // A name OpenSSL does not know gives a null kdf, hence a null ctx and ok = 0; both free calls
    // accept null, so one path serves success and failure.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    Bytes out(len);
    const int ok = ctx ? EVP_KDF_derive(ctx, out.data(), len, params.data()) : 0;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok == 1 ? out : Bytes{};
}
// The parameter only points at b, so the vector must outlive the derive call. The const_cast is
// needed because OSSL_PARAM holds a plain void pointer.
OSSL_PARAM octets(const char* key, const Bytes& b) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<unsigned char*>(b.data()), b.size());
}
OSSL_PARAM text_param(const char* key, const char* v) {
    return OSSL_PARAM_construct_utf8_string(key, const_cast<char*>(v), 0);
}

struct Digest {
    int32_t id;
    int32_t hmac;
    const char* name;
    size_t len;
};
const Digest kDigests[] = {
    {R_CR_ID_SHA1, R_CR_ID_HMAC_SHA1, "SHA1", 20},       {R_CR_ID_SHA224, R_CR_ID_HMAC_SHA224, "SHA224", 28},
    {R_CR_ID_SHA256, R_CR_ID_HMAC_SHA256, "SHA256", 32}, {R_CR_ID_SHA384, R_CR_ID_HMAC_SHA384, "SHA384", 48},
    {R_CR_ID_SHA512, R_CR_ID_HMAC_SHA512, "SHA512", 64},
};

class KdfObjects : public PublicContext {
protected:
    // Owns one derivation object and frees it at the end of the scope, so an ASSERT that leaves a
    // test early still gives it back. A copy would free cr twice; pass it by reference, as make
    // does.
    struct Kdf {
        R_CR* cr = nullptr;
        ~Kdf() { R_CR_free(cr); }
        // The item lends the bytes for this call only; several tests pass temporaries that are
        // gone before derive runs.
        int set(int id, const Bytes& b) {
            R_ITEM it = {static_cast<unsigned int>(b.size()), const_cast<unsigned char*>(b.data())};
            return R_CR_set_info(cr, id, &it);
        }
        int set_int(int id, int32_t v) { return R_CR_set_info(cr, id, &v); }
        // Gives no bytes on failure, so a comparison with a known answer fails too. Tests that
        // expect a refusal read the code through status.
        Bytes derive(size_t n, int* status = nullptr) {
            Bytes out(n);
            const int st = R_CR_kdf_generate(cr, static_cast<unsigned int>(n), out.data());
            if (status) *status = st;
            return st == 0 ? out : Bytes{};
        }
    };
    // Fills k in place and returns void, because ASSERT_EQ can only be used in a function that
    // does.
    void make(Kdf& k, int alg) { ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KDF, alg, 0, &k.cr), R_ERROR_NONE) << alg; }
};

TEST_F(KdfObjects, HkdfRfc5869Vectors) {
    // RFC 5869 A.1 (SHA-256) and A.4 (SHA-1).
    const struct {
        int alg;
        const char *ikm, *salt, *info, *okm;
    } cases[] = {
        {R_CR_ID_KDF_HKDF_HMAC_SHA256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {R_CR_ID_KDF_HKDF_HMAC_SHA1, "0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
    };
    // 42 bytes cross block edges in both cases: SHA-256 needs two blocks (32 + 10), SHA-1 three
    // (20 + 20 + 2), so the chaining from block to block is checked as well.
    for (const auto& c : cases) {
        Kdf k;
        make(k, c.alg);
        ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SECRET, unhex(c.ikm)), 0);
        ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SALT, unhex(c.salt)), 0);
        ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_INFO, unhex(c.info)), 0);
        EXPECT_EQ(hex(k.derive(42)), c.okm) << c.alg;
        // Every derive starts again from the stored inputs.
        EXPECT_EQ(hex(k.derive(42)), c.okm) << c.alg;
    }
}

TEST_F(KdfObjects, HkdfMatchesOpenSsl) {
    for (const Digest& d : kDigests) {
        // The lengths fall inside the first block, on a block edge and far beyond: 64 is exactly
        // two SHA-256 blocks or one of SHA-512, and 255 takes thirteen SHA-1 blocks, the last cut
        // to 15 bytes.
        for (size_t len : {1u, 31u, 64u, 100u, 255u}) {
            SCOPED_TRACE(std::string(d.name) + " " + std::to_string(len));
            const Bytes ikm = seeded_random_bytes(1 + g_kdf_rng() % 80),
                        salt = seeded_random_bytes(1 + g_kdf_rng() % 70), info = seeded_random_bytes(g_kdf_rng() % 50);
            Kdf k;
            make(k, R_CR_ID_KDF_HKDF);
            // With a secret the digest is named by its HMAC id; the expand-only object below gets
            // the plain hash id under the same info id, so both forms are covered.
            ASSERT_EQ(k.set_int(R_CR_INFO_ID_HKDF_DIGEST, d.hmac), 0);
            ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SECRET, ikm), 0);
            ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SALT, salt), 0);
            ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_INFO, info), 0);
            const Bytes want = ossl_kdf(
                "HKDF", {text_param("digest", d.name), octets("key", ikm), octets("salt", salt), octets("info", info)},
                len);
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(hex(k.derive(len)), hex(want));
            // Expand only, from a given pseudorandom key.
            Kdf e;
            make(e, R_CR_ID_KDF_HKDF);
            ASSERT_EQ(e.set_int(R_CR_INFO_ID_HKDF_DIGEST, d.id), 0);
            // Setting the PRK in place of a secret and salt leaves out the extract step. ikm
            // serves here as arbitrary key bytes, and OpenSSL gets the same bytes as its key in
            // EXPAND_ONLY mode.
            ASSERT_EQ(e.set(R_CR_INFO_ID_HKDF_PRK, ikm), 0);
            ASSERT_EQ(e.set(R_CR_INFO_ID_KDF_INFO, info), 0);
            const Bytes want_e = ossl_kdf("HKDF",
                                          {text_param("digest", d.name), text_param("mode", "EXPAND_ONLY"),
                                           octets("key", ikm), octets("info", info)},
                                          len);
            EXPECT_EQ(hex(e.derive(len)), hex(want_e));
        }
    }
}

TEST_F(KdfObjects, HkdfRefusals) {
    Kdf k;
    make(k, R_CR_ID_KDF_HKDF_HMAC_SHA256);
    R_ITEM no_bytes = {16, nullptr};
    // A salt length without bytes is refused, not filled with random bytes.
    EXPECT_EQ(R_CR_set_info(k.cr, R_CR_INFO_ID_KDF_SALT, &no_bytes), R_ERROR_BAD_DATA);
    R_ITEM salt = {0, nullptr};
    ASSERT_EQ(R_CR_get_info(k.cr, R_CR_INFO_ID_KDF_SALT, &salt), 0);
    EXPECT_EQ(salt.len, 0u);
    EXPECT_EQ(k.set(R_CR_INFO_ID_KDF_SECRET, Bytes{}), R_ERROR_BAD_DATA);
    ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SECRET, seeded_random_bytes(32)), 0);
    // An absent salt is HashLen zero bytes; L may not pass 255 * HashLen.
    Kdf z;
    make(z, R_CR_ID_KDF_HKDF_HMAC_SHA256);
    // The random secret was a temporary, so it is read back from k to give z the same one; the
    // inputs of the two objects then differ only in the salt.
    R_ITEM secret = {0, nullptr};
    ASSERT_EQ(R_CR_get_info(k.cr, R_CR_INFO_ID_KDF_SECRET, &secret), 0);
    ASSERT_EQ(z.set(R_CR_INFO_ID_KDF_SECRET, Bytes(secret.data, secret.data + secret.len)), 0);
    ASSERT_EQ(z.set(R_CR_INFO_ID_KDF_SALT, Bytes(32, 0)), 0);
    // Block numbers are one byte starting at 1, so 255 * 32 = 8160 bytes is the most HKDF can give
    // with SHA-256; byte 8161 would need block 256 and has to be refused.
    EXPECT_EQ(hex(k.derive(255 * 32)), hex(z.derive(255 * 32)));
    int st = 0;
    k.derive(255 * 32 + 1, &st);
    EXPECT_NE(st, 0);
    // A preset block longer than any digest output.
    EXPECT_NE(k.set(R_CR_INFO_ID_HKDF_PRESET, Bytes(65, 1)), 0);
}

TEST_F(KdfObjects, SshKdfMatchesOpenSsl) {
    for (const Digest& d : kDigests) {
        // The letter is part of the hashed input and selects which of the protocol's six IVs and
        // keys is derived, so all six are tried with each digest.
        for (char letter = 'A'; letter <= 'F'; ++letter) {
            SCOPED_TRACE(std::string(d.name) + " " + letter);
            const Bytes K = seeded_random_bytes(40 + g_kdf_rng() % 100), H = seeded_random_bytes(d.len),
                        sid = seeded_random_bytes(d.len);
            const size_t len = 1 + g_kdf_rng() % 150;
            Kdf k;
            make(k, R_CR_ID_KDF_SSH);
            ASSERT_EQ(k.set_int(R_CR_INFO_ID_KDF_DIGEST, d.id), 0);
            ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SECRET, K), 0);
            ASSERT_EQ(k.set(R_CR_INFO_ID_SSH_KDF_HASH, H), 0);
            ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SALT, sid), 0);
            unsigned char l = static_cast<unsigned char>(letter);
            // The letter is passed as the address of a bare byte, not as an item or an int32_t,
            // while OpenSSL wants it as a one-character string ending in zero.
            ASSERT_EQ(R_CR_set_info(k.cr, R_CR_INFO_ID_SSH_KDF_LETTER, &l), 0);
            char type[2] = {letter, 0};
            const Bytes want = ossl_kdf("SSHKDF",
                                        {text_param("digest", d.name), octets("key", K), octets("xcghash", H),
                                         octets("session_id", sid), text_param("type", type)},
                                        len);
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(hex(k.derive(len)), hex(want));
        }
    }
    // The session id is the protocol's: a length without bytes is refused.
    Kdf k;
    make(k, R_CR_ID_KDF_SSH);
    // The X9.63 object answers this kind of request with random bytes (see
    // SaltFromALengthIsRandom); here that would give keys the peer could not derive.
    R_ITEM no_bytes = {32, nullptr};
    EXPECT_EQ(R_CR_set_info(k.cr, R_CR_INFO_ID_KDF_SALT, &no_bytes), R_ERROR_BAD_DATA);
    EXPECT_NE(k.set(R_CR_INFO_ID_SSH_KDF_HASH, Bytes(65, 1)), 0);
}

TEST_F(KdfObjects, SingleStepAndX963MatchOpenSsl) {
    // The single-step KDF takes its other info as 45008, the X9.63 KDF its
    // SharedInfo as the salt item; OpenSSL calls both "info".
    const struct {
        int alg;
        int32_t digest;  // 0: the algorithm fixes it
        const char* name;
        const char* ossl;
        int info_id;
    } cases[] = {{R_CR_ID_KDF_SS, R_CR_ID_SHA1, "SHA1", "SSKDF", R_CR_INFO_ID_KDF_INFO},
                 {R_CR_ID_KDF_SS, R_CR_ID_SHA384, "SHA384", "SSKDF", R_CR_INFO_ID_KDF_INFO},
                 {R_CR_ID_KDF_SS_SHA224, 0, "SHA224", "SSKDF", R_CR_INFO_ID_KDF_INFO},
                 {R_CR_ID_KDF_SS_SHA256, 0, "SHA256", "SSKDF", R_CR_INFO_ID_KDF_INFO},
                 {R_CR_ID_KDF_SS_SHA512, 0, "SHA512", "SSKDF", R_CR_INFO_ID_KDF_INFO},
                 {R_CR_ID_KDF_SS_SHA512_256, 0, "SHA512-256", "SSKDF", R_CR_INFO_ID_KDF_INFO},
                 {R_CR_ID_KDF_X963, R_CR_ID_SHA256, "SHA256", "X963KDF", R_CR_INFO_ID_KDF_SALT},
                 {R_CR_ID_KDF_X963, R_CR_ID_SHA512, "SHA512", "X963KDF", R_CR_INFO_ID_KDF_SALT},
                 {60009, 0, "SHA1", "X963KDF", R_CR_INFO_ID_KDF_SALT},
                 {60010, 0, "SHA256", "X963KDF", R_CR_INFO_ID_KDF_SALT},
                 {60011, 0, "SHA384", "X963KDF", R_CR_INFO_ID_KDF_SALT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.alg) + " " + c.name);
        const Bytes z = seeded_random_bytes(1 + g_kdf_rng() % 90), info = seeded_random_bytes(1 + g_kdf_rng() % 60);
        const size_t len = 1 + g_kdf_rng() % 200;
        Kdf k;
        make(k, c.alg);
        // Algorithms with the digest in their id are left alone, which checks that they work with
        // none set; R_CR_ID_KDF_SS and R_CR_ID_KDF_X963 are told theirs.
        if (c.digest) {
            ASSERT_EQ(k.set_int(R_CR_INFO_ID_KDF_DIGEST, c.digest), 0);
        }
        ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SECRET, z), 0);
        ASSERT_EQ(k.set(c.info_id, info), 0);
        const Bytes want =
            ossl_kdf(c.ossl, {text_param("digest", c.name), octets("key", z), octets("info", info)}, len);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(hex(k.derive(len)), hex(want));
    }
}

TEST_F(KdfObjects, TlsPrfsMatchOpenSsl) {
    const struct {
        int alg;
        int32_t digest;
        const char* name;
    } cases[] = {{R_CR_ID_TLS_PRF, 0, "MD5-SHA1"},
                 {R_CR_ID_TLS12_PRF, R_CR_ID_SHA256, "SHA256"},
                 {R_CR_ID_TLS12_PRF, R_CR_ID_SHA384, "SHA384"},
                 {R_CR_ID_TLS12_PRF, R_CR_ID_SHA512, "SHA512"}};
    for (const auto& c : cases) {
        // The MD5-SHA1 PRF splits the secret into two halves that share the middle byte when the
        // length is odd: 48 gives 24 + 24, 47 gives two halves of 24 overlapping in one byte, and
        // 1 gives the same byte to both.
        for (size_t secret_len : {1u, 47u, 48u}) {
            SCOPED_TRACE(std::to_string(c.alg) + " " + c.name + " " + std::to_string(secret_len));
            const Bytes secret = seeded_random_bytes(secret_len), seed = seeded_random_bytes(13 + g_kdf_rng() % 64);
            const size_t len = 1 + g_kdf_rng() % 300;
            Kdf k;
            make(k, c.alg);
            if (c.digest) {
                ASSERT_EQ(k.set_int(R_CR_INFO_ID_KDF_DIGEST, c.digest), 0);
            }
            ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SECRET, secret), 0);
            ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SALT, seed), 0);
            const Bytes want = ossl_kdf(
                "TLS1-PRF", {text_param("digest", c.name), octets("secret", secret), octets("seed", seed)}, len);
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(hex(k.derive(len)), hex(want));
        }
    }
    // The TLS 1.2 PRF has no digest of its own.
    Kdf k;
    make(k, R_CR_ID_TLS12_PRF);
    ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SECRET, seeded_random_bytes(48)), 0);
    ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SALT, seeded_random_bytes(32)), 0);
    int st = 0;
    k.derive(12, &st);
    EXPECT_NE(st, 0);
    EXPECT_NE(k.set_int(R_CR_INFO_ID_KDF_DIGEST, 999999), 0);
}

TEST_F(KdfObjects, SaltFromALengthIsRandom) {
    // The shared object fills a salt given by length alone from the context's
    // random object: two objects get different salts of that length.
    Bytes salts[2];
    for (Bytes& s : salts) {
        Kdf k;
        make(k, R_CR_ID_KDF_X963);
        // A length with null data asks for 24 random bytes, the same shape of item that the HKDF
        // and SSH objects refuse.
        R_ITEM len_only = {24, nullptr};
        ASSERT_EQ(R_CR_set_info(k.cr, R_CR_INFO_ID_KDF_SALT, &len_only), 0);
        R_ITEM got = {0, nullptr};
        ASSERT_EQ(R_CR_get_info(k.cr, R_CR_INFO_ID_KDF_SALT, &got), 0);
        ASSERT_EQ(got.len, 24u);
        // Copied out while k is alive: the object is freed at the end of each pass, and the
        // comparison comes after the loop.
        s.assign(got.data, got.data + got.len);
    }
    EXPECT_NE(salts[0], salts[1]);
    Kdf k;
    make(k, R_CR_ID_KDF_X963);
    R_ITEM empty = {0, nullptr};
    EXPECT_EQ(R_CR_set_info(k.cr, R_CR_INFO_ID_KDF_SALT, &empty), R_ERROR_BAD_DATA);
}

// RFC 4851 section 5.5, computed here with OpenSSL's HMAC-SHA1.
Bytes tprf_reference(const Bytes& key, const Bytes& label, const Bytes& seed, size_t len) {
    // The zero byte keeps label and seed apart: without it, label "ab" with seed "c" would give
    // the same input as label "a" with seed "bc".
    Bytes s = label;
    s.push_back(0);
    s.insert(s.end(), seed.begin(), seed.end());
    Bytes out, t;
    // Each block is the HMAC of the previous block, s, the length and i. t is empty for the first
    // block, and i must fit one byte: 1000 bytes take 50 blocks, and 255 blocks would give 5100
    // bytes.
    for (unsigned i = 1; out.size() < len; ++i) {
        Bytes msg = t;
        msg.insert(msg.end(), s.begin(), s.end());
        // The whole requested length goes in as two bytes, high byte first: 1000 = 0x03e8 adds 03
        // e8.
        msg.push_back(static_cast<unsigned char>(len >> 8));
        msg.push_back(static_cast<unsigned char>(len));
        msg.push_back(static_cast<unsigned char>(i));
        unsigned char mac[20];
        unsigned int n = 0;
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac, &n);
        t.assign(mac, mac + n);
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(len);
    return out;
}

TEST_F(KdfObjects, TPrf) {
    const Bytes key = seeded_random_bytes(32), label = {'P', 'A', 'C', ' ', 'K', 'e', 'y'},
                seed = seeded_random_bytes(32);
    Bytes t1;
    // 20 must come before 21, as t1 is taken at 20 and compared at 21; the other way round, the
    // comparison would be with an empty vector and prove nothing.
    for (size_t len : {1u, 20u, 21u, 72u, 1000u}) {
        SCOPED_TRACE(len);
        Kdf k;
        make(k, R_CR_ID_TLS_TPRF);
        ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SECRET, key), 0);
        ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SALT, label), 0);
        ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_SEED, seed), 0);
        const Bytes got = k.derive(len);
        EXPECT_EQ(hex(got), hex(tprf_reference(key, label, seed, len)));
        if (len == 20) t1 = got;
        // L enters every block, so 21 bytes do not start with the 20.
        if (len == 21) {
            EXPECT_NE(Bytes(got.begin(), got.begin() + 20), t1);
        }
    }
    Kdf k;
    make(k, R_CR_ID_TLS_TPRF);
    // The length enters each block as two bytes, so 65535 is the largest that fits; 65536 would
    // wrap to 0.
    EXPECT_EQ(k.set_int(R_CR_INFO_ID_KDF_OUT_LEN, 65536), R_ERROR_BAD_DATA);
    EXPECT_EQ(k.set_int(R_CR_INFO_ID_KDF_OUT_LEN, 65535), 0);
    EXPECT_EQ(k.set(R_CR_INFO_ID_KDF_SEED, Bytes{}), R_ERROR_BAD_DATA);
    EXPECT_EQ(R_CR_set_info(k.cr, R_CR_INFO_ID_KDF_SECRET, nullptr), R_ERROR_NULL_ARG);
}

// ------------------------------------------------------------ IV counter

class IvCounter : public KdfObjects {
protected:
    // The IV an AES-GCM encryption init takes with the given fixed part.
    int next_iv(R_CR* cr, R_SKEY* key, const Bytes& fixed, unsigned int want, Bytes* iv_out) {
        R_ITEM part = {static_cast<unsigned int>(fixed.size()), const_cast<unsigned char*>(fixed.data())};
        int st = R_CR_set_info(cr, R_CR_INFO_ID_CIPHER_PARTIAL_IV, &part);
        if (st) return st;
        // Null data with a length asks the object to make the IV itself. On success iv points at
        // the bytes made, which are copied out before the next init; on failure iv_out is left as
        // it was.
        R_ITEM iv = {want, nullptr};
        st = R_CR_cipher_encrypt_init(cr, key, &iv);
        if (st == 0) iv_out->assign(iv.data, iv.data + iv.len);
        return st;
    }
};

uint64_t counter_of(const Bytes& iv) {
    uint64_t v = 0;
    // Reads the last eight bytes, highest first: bytes 4 to 11 of a 12-byte IV. An IV shorter than
    // 8 bytes must not come here, as size() - 8 would wrap round.
    for (size_t i = iv.size() - 8; i < iv.size(); ++i) v = v << 8 | iv[i];
    return v;
}

TEST_F(IvCounter, CounterIvsAreFixedPartThenCounter) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, R_CR_ID_AES_128_GCM, 0, &cr), 0);
    const Bytes kb(16, 0x42);
    R_ITEM ki = {16, const_cast<unsigned char*>(kb.data())};
    R_SKEY* key = nullptr;
    ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 1, &ki, &key), 0);
    const Bytes fixed = {1, 2, 3, 4};
    Bytes a, b;
    ASSERT_EQ(next_iv(cr, key, fixed, 12, &a), 0);
    ASSERT_EQ(next_iv(cr, key, fixed, 12, &b), 0);
    ASSERT_EQ(a.size(), 12u);
    ASSERT_EQ(b.size(), 12u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), fixed);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), fixed);
    // Bytes 4-5 of the counter are the process id, low byte first.
    const unsigned pid = static_cast<unsigned>(getpid()) & 0xffff;
    EXPECT_EQ(a[8], pid & 0xff);
    EXPECT_EQ(a[9], pid >> 8);
    const uint64_t ca = counter_of(a), cb = counter_of(b);
    // When the low 16 bits are 0xffff, the next step carries past the process id and is no plain +
    // 1; CounterNeverCarriesIntoTheProcessId covers that step.
    if ((ca & 0xffff) != 0xffff) {
        EXPECT_EQ(cb, ca + 1);
    }
    Bytes bad;
    EXPECT_EQ(next_iv(cr, key, fixed, 11, &bad), R_ERROR_BAD_LENGTH);
    R_SKEY_free(key);
    R_CR_free(cr);
}

TEST_F(IvCounter, CounterNeverCarriesIntoTheProcessId) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, R_CR_ID_AES_128_GCM, 0, &cr), 0);
    const Bytes kb(16, 0x17);
    R_ITEM ki = {16, const_cast<unsigned char*>(kb.data())};
    R_SKEY* key = nullptr;
    ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 1, &ki, &key), 0);
    const Bytes fixed = {9, 9, 9, 9};
    Bytes prev, cur;
    ASSERT_EQ(next_iv(cr, key, fixed, 12, &prev), 0);
    const Bytes pid_field(prev.begin() + 8, prev.begin() + 10);
    // Within 65536 steps the 16-bit counter wraps once.
    bool wrapped = false;
    // The starting value is not known. At worst the low part begins at 0 and takes 65535 steps to
    // reach 0xffff and one more to wrap, so the bound leaves one pass to spare.
    for (int i = 0; i < 65537 && !wrapped; ++i) {
        ASSERT_EQ(next_iv(cr, key, fixed, 12, &cur), 0);
        ASSERT_EQ(Bytes(cur.begin() + 8, cur.begin() + 10), pid_field) << "the process id stays";
        const unsigned lo_prev = prev[10] << 8 | prev[11], lo_cur = cur[10] << 8 | cur[11];
        // The eight counter bytes are a 32-bit high part, the process id and a 16-bit low part;
        // shifting by 32 leaves the high part, IV bytes 4 to 7.
        const uint32_t t_prev = static_cast<uint32_t>(counter_of(prev) >> 32),
                       t_cur = static_cast<uint32_t>(counter_of(cur) >> 32);
        // With process id bytes 34 12, the counter 00000005 3412 ffff is followed by 00000006 3412
        // 0000.
        if (lo_prev == 0xffff) {
            EXPECT_EQ(lo_cur, 0u);
            EXPECT_EQ(t_cur, t_prev + 1) << "the carry goes past the process id";
            wrapped = true;
        } else {
            EXPECT_EQ(lo_cur, lo_prev + 1);
            EXPECT_EQ(t_cur, t_prev);
        }
        prev = cur;
    }
    EXPECT_TRUE(wrapped);
    R_SKEY_free(key);
    R_CR_free(cr);
}

}  // namespace
