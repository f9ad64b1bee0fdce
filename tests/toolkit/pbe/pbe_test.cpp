// Password-based encryption objects (PBES1, PBES2) through the public route,
// checked against OpenSSL's PBKDF2, PBKDF1 (EVP_BytesToKey) and ciphers.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"
#include "support/legacy_crypto.h"

namespace {

using legacytest::Bytes;
std::string hex(const Bytes& b) { return legacytest::tohex(b); }

// The item borrows the vector's storage and copies nothing, so the vector must outlive the item
// and must not be resized while it is in use. The cast only drops const to fit the field's type.
R_ITEM item_of(const Bytes& b) {
    return R_ITEM{static_cast<unsigned int>(b.size()), const_cast<unsigned char*>(b.data())};
}

// OpenSSL's CBC encryption with PKCS #5 padding.
Bytes openssl_cbc(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc) {
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    // PKCS #5 padding adds at most one block, 16 bytes for the ciphers used here, so 32 spare
    // bytes are enough.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    // The cipher is chosen first without a key, so that the key length can be set before the key
    // is loaded; the second init passes a null cipher to keep that choice. The chain stops at the
    // first call that fails.
    bool ok = EVP_CipherInit_ex(x, c, nullptr, nullptr, nullptr, enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_key_length(x, static_cast<int>(key.size())) == 1 &&
              EVP_CipherInit_ex(x, nullptr, nullptr, key.data(), iv.data(), enc ? 1 : 0) == 1 &&
              EVP_CipherUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(x, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(x);
    // An empty result means failure. Padded encryption always gives at least one block, so callers
    // can test for an error with empty().
    if (!ok) return {};
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Fixture for the password-based cipher tests. A test takes an object from make() or pbes2(),
// initialises it for one direction, passes the data through run(), and compares the result with
// bytes computed by OpenSSL.
class Pbe : public ::testing::Test {
protected:
    // OpenSSL 3 keeps single DES and RC2 in its legacy provider, so the reference side needs that
    // provider before any test runs. Once per suite is enough.
    static void SetUpTestSuite() { legacytest::load_openssl_legacy(); }
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), R_ERROR_NONE);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &cctx), R_ERROR_NONE);
    }
    void TearDown() override {
        // Teardown runs in the reverse order of creation: the cipher objects first, then the
        // crypto context they were made from, then the library context under both.
        for (R_CR* c : objs) R_CR_free(c);
        R_CR_CTX_free(cctx);
        R_LIB_CTX_delete(lib);
    }

    // The fixture owns the returned object through objs, so tests must not free it. EXPECT is used
    // because the ASSERT macros return without a value and cannot appear in a function that
    // returns one.
    R_CR* make(int alg) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_CIPHER, alg, 0, &cr), 0);
        objs.push_back(cr);
        return cr;
    }

    // A PBES2 object with password, salt, count, PRF and cipher set.
    R_CR* pbes2(const std::string& pw, const Bytes& salt, uint32_t iter, int32_t prf, int32_t enc) {
        R_CR* cr = make(227);
        // The length is that of the string without its terminating zero, the same bytes that the
        // tests hand to OpenSSL.
        R_ITEM p{static_cast<unsigned int>(pw.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(pw.data()))};
        R_ITEM s = item_of(salt);
        EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_PASSWORD, &p), 0);
        EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_SALT, &s), 0);
        EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_ITERATIONS, &iter), 0);
        EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_PBE_PRF, &prf), 0);
        EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_PBE_CIPHER, &enc), 0);
        return cr;
    }

    // Passes the whole input through one update and one final call, returning the first nonzero
    // status. The output is cut to size only once final has been called, so after a failed update
    // it still holds the full zero-filled buffer.
    static int run(R_CR* cr, const Bytes& in, Bytes* out) {
        out->assign(in.size() + 32, 0);
        unsigned int n = static_cast<unsigned int>(out->size()), m = 0;
        int st = R_CR_cipher_update(cr, in.data(), static_cast<unsigned int>(in.size()), out->data(), &n);
        if (st) return st;
        // Each length goes in as the room available and comes back as the bytes written. For a
        // 45-byte message the buffer is 77 bytes; if update writes 32, final is offered the
        // remaining 45, writes 16, and the output is cut to 48.
        m = static_cast<unsigned int>(out->size()) - n;
        st = R_CR_cipher_final(cr, out->data() + n, &m);
        out->resize(n + m);
        return st;
    }

    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
    std::vector<R_CR*> objs;
};

TEST_F(Pbe, Pbes2MatchesPbkdf2ThenCbc) {
    struct Case {
        const char* name;
        int32_t prf;
        const EVP_MD* (*md)();
        int32_t enc;
        const EVP_CIPHER* (*cipher)();
        uint32_t iter;
    } cases[] = {
        {"sha256 aes-256", R_CR_ID_HMAC_SHA256, EVP_sha256, R_CR_ID_AES_256_CBC, EVP_aes_256_cbc, 2048},
        {"sha1 aes-128", R_CR_ID_HMAC_SHA1, EVP_sha1, R_CR_ID_AES_128_CBC, EVP_aes_128_cbc, 1},
        {"sha224 aes-192", R_CR_ID_HMAC_SHA224, EVP_sha224, R_CR_ID_AES_192_CBC, EVP_aes_192_cbc, 7},
        {"sha384 des-ede3", R_CR_ID_HMAC_SHA384, EVP_sha384, 44, EVP_des_ede3_cbc, 1000},
        {"sha512 des", R_CR_ID_HMAC_SHA512, EVP_sha512, 31, EVP_des_cbc, 3},
        {"sha512-256 aes-128", 289, EVP_sha512_256, R_CR_ID_AES_128_CBC, EVP_aes_128_cbc, 100},
    };
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing case
    // repeats with the same salt, message and IV.
    std::mt19937 rng(8018);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pw = "pass word";
        // 45 is a multiple of neither 8 nor 16, so the padding is exercised for both block sizes;
        // either way the ciphertext is 48 bytes.
        Bytes salt(16), msg(45);
        for (auto& x : salt) x = static_cast<unsigned char>(rng());
        for (auto& x : msg) x = static_cast<unsigned char>(rng());
        const EVP_CIPHER* cipher = c.cipher();
        ASSERT_NE(cipher, nullptr);
        Bytes iv(static_cast<size_t>(EVP_CIPHER_iv_length(cipher)));
        for (auto& x : iv) x = static_cast<unsigned char>(rng());
        // The cipher decides how many bytes PBKDF2 must yield: 32 for AES-256, 24 for AES-192 and
        // triple DES, 16 for AES-128 and 8 for DES.
        Bytes key(static_cast<size_t>(EVP_CIPHER_key_length(cipher)));
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), salt.data(), static_cast<int>(salt.size()),
                                    static_cast<int>(c.iter), c.md(), static_cast<int>(key.size()), key.data()),
                  1);
        const Bytes want = openssl_cbc(cipher, key, iv, msg, true);
        ASSERT_FALSE(want.empty());

        R_CR* enc = pbes2(pw, salt, c.iter, c.prf, c.enc);
        R_ITEM ivi = item_of(iv);
        // The key argument is null because the object derives its key from the password settings.
        // The IV still comes from the caller, since PBES2 does not derive one.
        ASSERT_EQ(R_CR_cipher_encrypt_init(enc, nullptr, &ivi), 0);
        Bytes got;
        ASSERT_EQ(run(enc, msg, &got), 0);
        EXPECT_EQ(hex(got), hex(want));

        R_CR* dec = pbes2(pw, salt, c.iter, c.prf, c.enc);
        ASSERT_EQ(R_CR_cipher_decrypt_init(dec, nullptr, &ivi), 0);
        Bytes back;
        // Decryption starts from OpenSSL's ciphertext, not from the toolkit's own output, so an
        // error made the same way in both directions cannot cancel itself out.
        ASSERT_EQ(run(dec, want, &back), 0);
        EXPECT_EQ(hex(back), hex(msg));

        // The same object again, re-initialised: the key is derived again.
        ASSERT_EQ(R_CR_cipher_decrypt_init(dec, nullptr, &ivi), 0);
        ASSERT_EQ(run(dec, want, &back), 0);
        EXPECT_EQ(hex(back), hex(msg));
    }
}

// The padding of the password-based objects may be set before init, after
// the encryption algorithm: without padding, 32 bytes encrypt to the first 32
// bytes of OpenSSL's padded output, as a plain cipher given the derived key
// and the same setting before its init does.
TEST_F(Pbe, CipherItemsBeforeInit) {
    const std::string pw = "before init";
    const Bytes salt(16, 0x5a), iv(16, 0x3c), msg(32, 0x71);
    Bytes key(16);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), salt.data(), static_cast<int>(salt.size()), 100,
                                EVP_sha256(), static_cast<int>(key.size()), key.data()),
              1);
    Bytes want = openssl_cbc(EVP_aes_128_cbc(), key, iv, msg, true);
    // Input that already fills its blocks gains a whole block of padding, 32 + 16 = 48. In CBC a
    // block depends only on itself and those before it, so the first 32 bytes equal the unpadded
    // ciphertext.
    ASSERT_EQ(want.size(), 48u);
    want.resize(32);
    int32_t none = R_CR_PADDING_NONE;
    R_CR* enc = pbes2(pw, salt, 100, R_CR_ID_HMAC_SHA256, R_CR_ID_AES_128_CBC);
    ASSERT_EQ(R_CR_set_info(enc, R_CR_INFO_ID_CIPHER_PADDING, &none), 0);
    R_ITEM ivi = item_of(iv);
    ASSERT_EQ(R_CR_cipher_encrypt_init(enc, nullptr, &ivi), 0);
    Bytes got;
    ASSERT_EQ(run(enc, msg, &got), 0);
    EXPECT_EQ(hex(got), hex(want));
    // with the default padding the same object gives all 48 bytes
    R_CR* padded = pbes2(pw, salt, 100, R_CR_ID_HMAC_SHA256, R_CR_ID_AES_128_CBC);
    ASSERT_EQ(R_CR_cipher_encrypt_init(padded, nullptr, &ivi), 0);
    ASSERT_EQ(run(padded, msg, &got), 0);
    EXPECT_EQ(got.size(), 48u);

    R_CR* plain = make(R_CR_ID_AES_128_CBC);
    ASSERT_EQ(R_CR_set_info(plain, R_CR_INFO_ID_CIPHER_PADDING, &none), 0);
    R_ITEM k = item_of(key);
    R_SKEY* sk = nullptr;
    ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &k, &sk), 0);
    // The plain cipher derives nothing, so the key from OpenSSL's PBKDF2 is passed in as a key
    // object here, where the PBES2 objects were given null.
    ASSERT_EQ(R_CR_cipher_encrypt_init(plain, sk, &ivi), 0);
    ASSERT_EQ(run(plain, msg, &got), 0);
    R_SKEY_free(sk);
    EXPECT_EQ(hex(got), hex(want));
}

TEST_F(Pbe, Pbes2RefusesBadSettings) {
    const Bytes salt(8, 1), iv(16, 2);
    R_ITEM ivi = item_of(iv);
    // Settings made before the first init are checked when it binds.
    struct Case {
        const char* name;
        int id;
        int32_t value;
        int want;
    } cases[] = {
        {"key length 32", R_CR_INFO_ID_KEY_LEN, 32, 0},
        {"key length 16", R_CR_INFO_ID_KEY_LEN, 16, R_ERROR_BAD_VALUE},
        {"rc2 bits on aes", 41001, 64, R_ERROR_NOT_SUPPORTED},
        {"rc5 rounds on aes", 41007, 12, R_ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_CR* cr = pbes2("pw", salt, 10, R_CR_ID_HMAC_SHA256, R_CR_ID_AES_256_CBC);
        // Storing the value succeeds even when it does not suit the cipher; the verdict comes from
        // init. A key length of 16 is accepted here for AES-256 and then refused by init with
        // R_ERROR_BAD_VALUE.
        ASSERT_EQ(R_CR_set_info(cr, c.id, const_cast<int32_t*>(&c.value)), 0);
        EXPECT_EQ(R_CR_cipher_encrypt_init(cr, nullptr, &ivi), c.want);
    }
    // On an initialised object the same settings are refused at once.
    R_CR* cr = pbes2("pw", salt, 10, R_CR_ID_HMAC_SHA256, R_CR_ID_AES_256_CBC);
    ASSERT_EQ(R_CR_cipher_encrypt_init(cr, nullptr, &ivi), 0);
    uint32_t dk = 0;
    // The key length is reported in bytes, 32 for AES-256, although it was never set on this
    // object: it follows from the cipher.
    ASSERT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_KEY_LEN, &dk), 0);
    EXPECT_EQ(dk, 32u);
    int32_t v = 16;
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KEY_LEN, &v), R_ERROR_BAD_VALUE);
    v = 64;
    EXPECT_EQ(R_CR_set_info(cr, 41001, &v), R_ERROR_NOT_SUPPORTED);
    v = 0;
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_ITERATIONS, &v), R_ERROR_BAD_VALUE);
    v = R_CR_ID_HMAC_MD5;
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_PBE_PRF, &v), R_ERROR_BAD_VALUE);
    // The mode matters as well as the key size: AES-256 in ECB is refused where AES-256 in CBC was
    // accepted.
    v = R_CR_ID_AES_256_ECB;
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_PBE_CIPHER, &v), R_ERROR_BAD_VALUE);
    R_ITEM empty{0, reinterpret_cast<unsigned char*>(const_cast<char*>(""))};
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_PASSWORD, &empty), R_ERROR_BAD_VALUE);

    // RC2 and RC5 limits on their own ciphers.
    R_CR* rc2 = pbes2("pw", salt, 10, R_CR_ID_HMAC_SHA1, 37);
    // These two ciphers take an 8-byte IV, so the item covers just the first half of the 16-byte
    // one.
    R_ITEM iv8{8, const_cast<unsigned char*>(iv.data())};
    ASSERT_EQ(R_CR_cipher_encrypt_init(rc2, nullptr, &iv8), 0);
    // Both ends of the accepted range are tried, 1 and 1024, and then the nearest value outside
    // each end, 0 and 1025.
    for (int32_t bits : {1, 1024}) EXPECT_EQ(R_CR_set_info(rc2, 41001, &bits), 0) << bits;
    for (int32_t bits : {0, 1025}) EXPECT_EQ(R_CR_set_info(rc2, 41001, &bits), R_ERROR_BAD_VALUE) << bits;
    R_CR* rc5 = pbes2("pw", salt, 10, R_CR_ID_HMAC_SHA1, 120);
    int32_t k16 = 16;
    // Here a key length set before init is accepted, because RC5 has no single fixed key size as
    // AES-256 does.
    ASSERT_EQ(R_CR_set_info(rc5, R_CR_INFO_ID_KEY_LEN, &k16), 0);
    ASSERT_EQ(R_CR_cipher_encrypt_init(rc5, nullptr, &iv8), 0);
    int32_t rounds = 12;
    EXPECT_EQ(R_CR_set_info(rc5, 41007, &rounds), 0);
    rounds = 13;
    EXPECT_EQ(R_CR_set_info(rc5, 41007, &rounds), R_ERROR_BAD_VALUE);
    // All three block values must fail, 8 included, but the exact error code is left open.
    for (int32_t block : {8, 16, 12}) EXPECT_NE(R_CR_set_info(rc5, 41009, &block), 0) << block;

    // Without a PRF, or with a caller's key, init is refused.
    R_CR* noprf = make(227);
    int32_t enc = R_CR_ID_AES_128_CBC;
    R_ITEM pw{2, reinterpret_cast<unsigned char*>(const_cast<char*>("pw"))};
    R_ITEM s = item_of(salt);
    uint32_t iter = 5;
    ASSERT_EQ(R_CR_set_info(noprf, R_CR_INFO_ID_KDF_PASSWORD, &pw), 0);
    ASSERT_EQ(R_CR_set_info(noprf, R_CR_INFO_ID_KDF_SALT, &s), 0);
    ASSERT_EQ(R_CR_set_info(noprf, R_CR_INFO_ID_KDF_ITERATIONS, &iter), 0);
    ASSERT_EQ(R_CR_set_info(noprf, R_CR_INFO_ID_PBE_CIPHER, &enc), 0);
    EXPECT_EQ(R_CR_cipher_encrypt_init(noprf, nullptr, &ivi), R_ERROR_BAD_VALUE);
}

// PBES1: PBKDF1 (EVP_BytesToKey gives the same 16 bytes for one block) and
// DES-CBC or RC2-CBC with 64 effective bits.
TEST_F(Pbe, Pbes1MatchesPbkdf1ThenCbc) {
    struct Case {
        const char* name;
        int alg;
        const EVP_MD* (*md)();
        const EVP_CIPHER* (*cipher)();
    } cases[] = {
        {"md5 des", 215, EVP_md5, EVP_des_cbc},
        {"sha1 des", 217, EVP_sha1, EVP_des_cbc},
        {"md5 rc2", 216, EVP_md5, EVP_rc2_64_cbc},
        {"sha1 rc2", 218, EVP_sha1, EVP_rc2_64_cbc},
    };
    std::mt19937 rng(2898);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pw = "secret";
        Bytes salt(8), msg(30);
        for (auto& x : salt) x = static_cast<unsigned char>(rng());
        for (auto& x : msg) x = static_cast<unsigned char>(rng());
        const uint32_t iter = 2048;
        Bytes key(8), iv(8);
        // DES-CBC is passed for the RC2 cases too, because only its sizes matter here: 8 key
        // bytes, which is also the return value, then 8 IV bytes. One digest covers all 16, being
        // 16 bytes for MD5 and 20 for SHA-1.
        ASSERT_EQ(EVP_BytesToKey(EVP_des_cbc(), c.md(), salt.data(), reinterpret_cast<const unsigned char*>(pw.data()),
                                 static_cast<int>(pw.size()), static_cast<int>(iter), key.data(), iv.data()),
                  8);
        const Bytes want = openssl_cbc(c.cipher(), key, iv, msg, true);
        ASSERT_FALSE(want.empty());

        // The first pass encrypts and the second decrypts OpenSSL's ciphertext, each on a new
        // object.
        for (int dir = 1; dir >= 0; --dir) {
            R_CR* cr = make(c.alg);
            R_ITEM p{static_cast<unsigned int>(pw.size()),
                     reinterpret_cast<unsigned char*>(const_cast<char*>(pw.data()))};
            R_ITEM s = item_of(salt);
            ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_PASSWORD, &p), 0);
            ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_SALT, &s), 0);
            ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_ITERATIONS, const_cast<uint32_t*>(&iter)), 0);
            // Key and IV are both null because PBES1 takes both from the derived bytes.
            ASSERT_EQ(
                dir ? R_CR_cipher_encrypt_init(cr, nullptr, nullptr) : R_CR_cipher_decrypt_init(cr, nullptr, nullptr),
                0);
            Bytes got;
            ASSERT_EQ(run(cr, dir ? msg : want, &got), 0);
            EXPECT_EQ(hex(got), hex(dir ? want : msg));
        }
    }
}

TEST_F(Pbe, Pbes1RefusesShortSaltAndCallerIv) {
    R_CR* cr = make(215);
    Bytes salt7(7, 1), salt8(8, 1), iv(8, 0);
    R_ITEM s7 = item_of(salt7), s8 = item_of(salt8), ivi = item_of(iv);
    R_ITEM pw{2, reinterpret_cast<unsigned char*>(const_cast<char*>("pw"))};
    uint32_t iter = 1;
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_PASSWORD, &pw), 0);
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_SALT, &s8), 0);
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_ITERATIONS, &iter), 0);
    // PBES1 derives its own IV, so one from the caller is refused, even though it has the right
    // length. The refusal leaves the settings intact: the next init, without an IV, succeeds on
    // the same object.
    EXPECT_EQ(R_CR_cipher_encrypt_init(cr, nullptr, &ivi), R_ERROR_BAD_VALUE);
    ASSERT_EQ(R_CR_cipher_encrypt_init(cr, nullptr, nullptr), 0);
    // The object is initialised by now, so the 7-byte salt is refused by the setter itself,
    // without waiting for another init.
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_SALT, &s7), R_ERROR_BAD_VALUE);
}

}  // namespace
