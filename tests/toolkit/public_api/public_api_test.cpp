// The toolkit as a new caller sees it: this program includes only the public
// headers of include/ and links only the toolkit library. A library context
// made from the two built-in resource lists and a crypto context made from it
// create every built algorithm by its identifier; the results are compared
// with OpenSSL and with Wycheproof's vectors.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "evp_oracle.h"
#include "public_fixture.h"
#include "r_base64.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_skey.h"
#include "r_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Test data is repeatable: std::mt19937 yields the same sequence on each platform for a given
// seed, and each test seeds its own generator. Adding or reordering calls in a test changes the
// keys and messages that follow.
Bytes random_bytes(size_t n, std::mt19937& rng) {
    Bytes b(n);
    // Each call to rng() gives 32 bits and the cast keeps the low eight, so one byte uses up one
    // generator step.
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// Overload for raw buffers with a separate length, such as a digest array and its returned size.
// The using-declaration below adds the one that takes Bytes. Comparing hex strings makes a failed
// expectation print readable values.
std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The high four bits come first, then the low four, so the byte 0xA5 becomes "a5" and n
        // bytes give 2n characters.
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
using pubtest::hex;
using pubtest::item_of;
using pubtest::unhex;

using pubtest::evp_crypt;

// Adds cipher helpers to the library and crypto contexts (lib and cctx) of the base fixture. A
// test declares an Op, has cipher() fill and key it, asserts that status is 0, sets any options,
// and then passes op.cr to run().
class PublicApi : public PublicContext {
protected:
    // An operation object with a secret key; both released at the end.
    struct Op {
        // An Op owns both pointers, so it must be passed by reference: a copy would release the
        // same objects a second time. Declared inside a loop body, it is released at the end of
        // each pass.
        R_CR* cr = nullptr;
        R_SKEY* key = nullptr;
        // The result of the first step that failed in cipher(), or 0 when the object is ready for
        // data.
        int status = 0;
        ~Op() {
            // The cipher object goes before the key it was initialized with, so it does not
            // outlive that key.
            R_CR_free(cr);
            R_SKEY_free(key);
        }
    };

    // Creates and keys a cipher object; nullptr iv leaves the IV unset.
    void cipher(Op& op, int alg, const Bytes& key, const Bytes* iv, bool enc) {
        // Three steps run in order: create the object, make the secret key, initialize for one
        // direction. The first failure is kept in op.status and ends the setup; whatever was
        // already created stays in op for its destructor. Tests that expect a refusal therefore
        // read op.status without knowing which step refused.
        op.status = R_CR_new(cctx, R_CR_CLASS_CIPHER, alg, 0, &op.cr);
        if (op.status) return;
        R_ITEM k = item_of(key);
        if ((op.status = R_SKEY_new_ef(lib, nullptr, 0, &k, &op.key)) != 0) return;
        // Without an IV the init call below gets a null pointer, not the address of an empty item;
        // the ECB cases rely on this.
        R_ITEM v = iv ? item_of(*iv) : R_ITEM{0, nullptr};
        op.status = enc ? R_CR_cipher_encrypt_init(op.cr, op.key, iv ? &v : nullptr)
                        : R_CR_cipher_decrypt_init(op.cr, op.key, iv ? &v : nullptr);
    }

    // Updates in pieces of `step` bytes, then final.
    static int run(R_CR* cr, const Bytes& in, size_t step, Bytes* out) {
        // The 64 spare bytes leave room for output longer than the input. A 16-byte message with
        // block padding encrypts to 32 bytes, which fits the 80 allotted here. On an error return,
        // out keeps this full size, so its contents mean something only when the result is 0.
        out->assign(in.size() + 64, 0);
        size_t pos = 0, o = 0;
        // The body runs once even for empty input, so a zero-length message still gets one update
        // of 0 bytes before final.
        do {
            // The last piece may be shorter: 15 bytes in steps of 7 go in as 7, 7 and 1. A step of
            // 0 would never advance pos.
            const size_t n = std::min(step, in.size() - pos);
            // ol is the room left in out on the way in and the number of bytes written on the way
            // back. Update may write more or less than n, so input and output positions advance
            // separately.
            unsigned int ol = static_cast<unsigned int>(out->size() - o);
            if (const int s =
                    R_CR_cipher_update(cr, in.data() + pos, static_cast<unsigned int>(n), out->data() + o, &ol))
                return s;
            pos += n;
            o += ol;
        } while (pos < in.size());
        // Final may still write data held back by the updates, such as the padded last block, so
        // it gets the remaining room and its count is added before out is cut to size.
        unsigned int ol = static_cast<unsigned int>(out->size() - o);
        if (const int s = R_CR_cipher_final(cr, out->data() + o, &ol)) return s;
        out->resize(o + ol);
        return 0;
    }
};

TEST_F(PublicApi, BuiltInListsHoldTheAlgorithms) {
    const R_RES_ITEM* item = nullptr;
    // Each lookup asks for an algorithm implementation by type and identifier; the same
    // identifiers are used elsewhere with R_CR_new.
    EXPECT_EQ(R_LIB_CTX_get_resource(lib, R_RES_TYPE_ALG_IMPL, R_CR_ID_AES_128_CBC, 0, nullptr, &item), 0);
    EXPECT_NE(item, nullptr);
    EXPECT_EQ(R_LIB_CTX_get_resource(lib, R_RES_TYPE_ALG_IMPL, R_CR_ID_AES_256_XTS, 0, nullptr, &item), 0);
    EXPECT_EQ(R_LIB_CTX_get_resource(lib, R_RES_TYPE_ALG_IMPL, R_CR_ID_SHA256, 0, nullptr, &item), 0);
    // A context made from the crypto list alone serves the algorithms too.
    R_LIB_CTX* crypto_only = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &crypto_only), 0);
    R_CR_CTX* c = nullptr;
    ASSERT_EQ(R_CR_CTX_new_ef(crypto_only, nullptr, &c), 0);
    R_CR* cr = nullptr;
    EXPECT_EQ(R_CR_new(c, R_CR_CLASS_DIGEST, R_CR_ID_SHA1, 0, &cr), 0);
    // Released in reverse order of creation, because the object was made from the crypto context
    // and that from the library context.
    R_CR_free(cr);
    R_CR_CTX_free(c);
    R_LIB_CTX_delete(crypto_only);
}

TEST_F(PublicApi, UnknownAlgorithmsAndClassesAreRefused) {
    R_CR* cr = nullptr;
    // An unknown cipher identifier needs only some non-zero status, and cr must still be null
    // afterwards. The calls below expect exact codes, so a change of error code there breaks this
    // test.
    EXPECT_NE(R_CR_new(cctx, R_CR_CLASS_CIPHER, 999999, 0, &cr), 0);
    EXPECT_EQ(cr, nullptr);
    EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_SIGNATURE, 0, 0, &cr), R_ERROR_BAD_VALUE);
    EXPECT_EQ(R_CR_new(nullptr, R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC, 0, &cr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_CR_CTX_new_ef(nullptr, nullptr, nullptr), R_ERROR_NULL_ARG);
}

// One row pairs a toolkit identifier with the OpenSSL function that returns the same cipher.
// Lengths are in bytes, and an iv_len of 0 marks a mode without an IV, which the test also reads
// as a padded mode.
struct BlockCipherCase {
    int alg;
    const EVP_CIPHER* (*evp)();
    size_t key_len;
    size_t iv_len;
};
const BlockCipherCase kBlockCiphers[] = {
    {R_CR_ID_AES_128_ECB, EVP_aes_128_ecb, 16, 0},     {R_CR_ID_AES_192_ECB, EVP_aes_192_ecb, 24, 0},
    {R_CR_ID_AES_256_ECB, EVP_aes_256_ecb, 32, 0},     {R_CR_ID_AES_128_CBC, EVP_aes_128_cbc, 16, 16},
    {R_CR_ID_AES_192_CBC, EVP_aes_192_cbc, 24, 16},    {R_CR_ID_AES_256_CBC, EVP_aes_256_cbc, 32, 16},
    {R_CR_ID_AES_128_OFB, EVP_aes_128_ofb, 16, 16},    {R_CR_ID_AES_192_OFB, EVP_aes_192_ofb, 24, 16},
    {R_CR_ID_AES_256_OFB, EVP_aes_256_ofb, 32, 16},    {R_CR_ID_AES_128_CFB, EVP_aes_128_cfb128, 16, 16},
    {R_CR_ID_AES_192_CFB, EVP_aes_192_cfb128, 24, 16}, {R_CR_ID_AES_256_CFB, EVP_aes_256_cfb128, 32, 16},
    {R_CR_ID_AES_128_CTR, EVP_aes_128_ctr, 16, 16},    {R_CR_ID_AES_192_CTR, EVP_aes_192_ctr, 24, 16},
    {R_CR_ID_AES_256_CTR, EVP_aes_256_ctr, 32, 16},
};

TEST_F(PublicApi, CipherModesMatchOpenSsl) {
    std::mt19937 rng(17);
    for (const BlockCipherCase& c : kBlockCiphers) {
        // The lengths cover empty input, both sides of the 16-byte block boundary, and messages of
        // several blocks that do or do not end in a partial one.
        for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u, 1000u}) {
            SCOPED_TRACE("alg " + std::to_string(c.alg) + " length " + std::to_string(len));
            const Bytes key = random_bytes(c.key_len, rng), iv = random_bytes(c.iv_len, rng);
            const Bytes msg = random_bytes(len, rng);
            // ECB (the rows with no IV) and CBC are compared with padding on, the toolkit object
            // being left at its default; the other modes act as stream ciphers and keep the
            // length. A 16-byte message thus gives 32 bytes in CBC and 16 in CTR. The comparison
            // works on pointers because OpenSSL's getters return the same static object each time.
            const bool padded = c.iv_len == 0 || c.evp() == EVP_aes_128_cbc() || c.evp() == EVP_aes_192_cbc() ||
                                c.evp() == EVP_aes_256_cbc();
            const Bytes want = evp_crypt(c.evp(), key, iv, msg, true, padded);
            Op enc;
            cipher(enc, c.alg, key, c.iv_len ? &iv : nullptr, true);
            ASSERT_EQ(enc.status, 0);
            Bytes got;
            // Steps of 7 here and 13 for decryption do not divide the 16-byte block, so pieces
            // straddle block boundaries and the object must carry partial blocks between updates.
            ASSERT_EQ(run(enc.cr, msg, 7, &got), 0);
            EXPECT_EQ(hex(got), hex(want));
            Op dec;
            cipher(dec, c.alg, key, c.iv_len ? &iv : nullptr, false);
            ASSERT_EQ(dec.status, 0);
            Bytes back;
            ASSERT_EQ(run(dec.cr, got, 13, &back), 0);
            EXPECT_EQ(hex(back), hex(msg));
        }
    }
}

TEST_F(PublicApi, CipherWithoutPaddingRefusesPartialBlocks) {
    // The 20-byte message is one full block and 4 bytes over, which CBC can't finish without
    // padding.
    const Bytes key(16, 7), iv(16, 9), msg(20, 1);
    Op op;
    cipher(op, R_CR_ID_AES_128_CBC, key, &iv, true);
    ASSERT_EQ(op.status, 0);
    int32_t none = R_CR_PADDING_NONE;
    ASSERT_EQ(R_CR_set_info(op.cr, R_CR_INFO_ID_CIPHER_PADDING, &none), 0);
    Bytes out;
    // Either an update or final may report the error, since run() returns the first non-zero
    // status.
    EXPECT_NE(run(op.cr, msg, msg.size(), &out), 0);
}

TEST_F(PublicApi, GcmMatchesOpenSslAndChecksTheTag) {
    std::mt19937 rng(18);
    const struct {
        int alg;
        const EVP_CIPHER* (*evp)();
        size_t key_len;
    } cases[] = {{R_CR_ID_AES_128_GCM, EVP_aes_128_gcm, 16},
                 {R_CR_ID_AES_192_GCM, EVP_aes_192_gcm, 24},
                 {R_CR_ID_AES_256_GCM, EVP_aes_256_gcm, 32}};
    for (const auto& c : cases) {
        // With length 0 the tag covers only the additional data, so the tag check is exercised
        // even without ciphertext.
        for (size_t len : {0u, 16u, 61u}) {
            SCOPED_TRACE("alg " + std::to_string(c.alg) + " length " + std::to_string(len));
            const Bytes key = random_bytes(c.key_len, rng), iv = random_bytes(12, rng), aad = random_bytes(20, rng);
            const Bytes msg = random_bytes(len, rng);
            Bytes want_tag;
            const Bytes want = evp_crypt(c.evp(), key, iv, msg, true, false, aad, &want_tag);
            Op enc;
            cipher(enc, c.alg, key, &iv, true);
            ASSERT_EQ(enc.status, 0);
            // The additional data goes in after the init and before the first update, since GCM
            // authenticates it ahead of the message.
            R_ITEM a = item_of(aad);
            ASSERT_EQ(R_CR_set_info(enc.cr, R_CR_INFO_ID_CIPHER_AAD, &a), 0);
            Bytes got;
            ASSERT_EQ(run(enc.cr, msg, 5, &got), 0);
            EXPECT_EQ(hex(got), hex(want));
            // The item starts empty and the call fills in both pointer and length; the test
            // supplies no buffer and frees none. The tag is read after run(), because it depends
            // on the whole message and is complete only after final.
            R_ITEM tag = {0, nullptr};
            ASSERT_EQ(R_CR_get_info(enc.cr, R_CR_INFO_ID_CIPHER_TAG, &tag), 0);
            ASSERT_EQ(tag.len, 16u);
            EXPECT_EQ(hex(tag.data, tag.len), hex(want_tag));

            for (bool damage : {false, true}) {
                Bytes t = want_tag;
                // Flipping one bit of the first byte is enough to make the tag wrong, while key,
                // IV, additional data and ciphertext stay correct.
                if (damage) t[0] ^= 1;
                Op dec;
                cipher(dec, c.alg, key, &iv, false);
                ASSERT_EQ(dec.status, 0);
                ASSERT_EQ(R_CR_set_info(dec.cr, R_CR_INFO_ID_CIPHER_AAD, &a), 0);
                R_ITEM ti = item_of(t);
                // The expected tag is set before any ciphertext, so it is in place when final
                // decides whether the message is authentic.
                ASSERT_EQ(R_CR_set_info(dec.cr, R_CR_INFO_ID_CIPHER_TAG, &ti), 0);
                Bytes back;
                const int st = run(dec.cr, got, 9, &back);
                if (damage) {
                    EXPECT_NE(st, 0) << "a damaged tag is refused";
                } else {
                    ASSERT_EQ(st, 0);
                    EXPECT_EQ(hex(back), hex(msg));
                }
            }
        }
    }
}

// Wycheproof's XTS vectors: each test is one data unit whose number is the
// vector's IV, zero-extended to the 16-byte tweak value the object takes.
TEST_F(PublicApi, XtsWycheproofVectors) {
    std::ifstream f(std::string(HALV_TESTDATA_DIR) + "/wycheproof/aes_xts_test.json");
    std::stringstream ss;
    ss << f.rdbuf();
    rapidjson::Document doc;
    doc.Parse(ss.str().c_str());
    // A file that can't be opened leaves the string empty, and RapidJSON reports an empty document
    // as a parse error. The test then stops here instead of passing with no vectors run.
    ASSERT_FALSE(doc.HasParseError());
    int count = 0;
    for (const auto& g : doc["testGroups"].GetArray()) {
        const int bits = g["keySize"].GetInt();
        // An XTS key is two AES keys joined, so the file's key size is twice the AES size: 256
        // bits selects AES-128, 384 AES-192, and anything else AES-256.
        const int alg = bits == 256 ? R_CR_ID_AES_128_XTS : bits == 384 ? R_CR_ID_AES_192_XTS : R_CR_ID_AES_256_XTS;
        for (const auto& t : g["tests"].GetArray()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].GetInt()));
            const Bytes key = unhex(t["key"].GetString()), msg = unhex(t["msg"].GetString()),
                        ct = unhex(t["ct"].GetString());
            Bytes iv = unhex(t["iv"].GetString());
            // XTS reads the data unit number with its least significant byte first, so zeros
            // appended at the end do not change its value.
            iv.resize(16, 0);
            const bool valid = std::string(t["result"].GetString()) == "valid";
            for (bool enc : {true, false}) {
                Op op;
                cipher(op, alg, key, &iv, enc);
                ASSERT_EQ(op.status, 0);
                // The whole input of the single R_CR_cipher call below counts as one data unit,
                // whatever its length; this is set once the object is keyed and before any data.
                int32_t whole = 1;
                ASSERT_EQ(R_CR_set_info(op.cr, R_CR_INFO_ID_XTS_WHOLE_UNIT, &whole), 0);
                const Bytes& in = enc ? msg : ct;
                Bytes out(in.size());
                // XTS does not lengthen its data, even when the last block is partial, so an
                // output as large as the input is enough.
                unsigned int ol = static_cast<unsigned int>(out.size());
                const int st = R_CR_cipher(op.cr, in.data(), static_cast<unsigned int>(in.size()), out.data(), &ol);
                if (valid) {
                    ASSERT_EQ(st, 0);
                    out.resize(ol);
                    EXPECT_EQ(hex(out), hex(enc ? ct : msg));
                }
            }
            ++count;
        }
    }
    // Checked against the file's own total, so a group or vector passed over by the loops shows up
    // as a failure.
    EXPECT_EQ(count, doc["numberOfTests"].GetInt());
}

// Several data units in one update use consecutive data-unit numbers, as
// OpenSSL's XTS does when it is given one unit at a time.
TEST_F(PublicApi, XtsDataUnitsMatchOpenSsl) {
    std::mt19937 rng(19);
    const struct {
        int alg;
        const EVP_CIPHER* (*evp)();
        size_t key_len;
    } cases[] = {{R_CR_ID_AES_128_XTS, EVP_aes_128_xts, 32}, {R_CR_ID_AES_256_XTS, EVP_aes_256_xts, 64}};
    int32_t unit = 512;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        const Bytes key = random_bytes(c.key_len, rng), msg = random_bytes(4 * unit, rng);
        Bytes want;
        // OpenSSL gets each 512-byte unit on its own, with numbers 5, 6, 7 and 8 in the low first
        // byte of the tweak. The joined results are the expected ciphertext.
        for (int u = 0; u < 4; ++u) {
            Bytes tweak(16, 0);
            tweak[0] = static_cast<unsigned char>(5 + u);
            const Bytes part(msg.begin() + u * unit, msg.begin() + (u + 1) * unit);
            const Bytes out = evp_crypt(c.evp(), key, tweak, part, true, false);
            want.insert(want.end(), out.begin(), out.end());
        }
        // The toolkit object is told only the first number, 5, and has to count up by itself.
        Bytes first(16, 0);
        first[0] = 5;
        Op op;
        cipher(op, c.alg, key, &first, true);
        ASSERT_EQ(op.status, 0);
        ASSERT_EQ(R_CR_set_info(op.cr, R_CR_INFO_ID_XTS_UNIT_SIZE, &unit), 0);
        Bytes got;
        // Two updates of 1024 bytes carry two units each, so the count must advance within an
        // update (5 to 6) and also from one update to the next (6 to 7).
        ASSERT_EQ(run(op.cr, msg, 2 * unit, &got), 0);
        EXPECT_EQ(hex(got), hex(want));
        // A piece that is not a whole number of units is refused.
        Bytes odd;
        // 528 bytes are one unit of 512 and 16 over.
        EXPECT_NE(run(op.cr, Bytes(unit + 16, 0), unit + 16, &odd), 0);
    }
}

TEST_F(PublicApi, XtsRefusesKeysWithEqualHalves) {
    // Two copies of the same 32 bytes form the 64-byte AES-256 key pair. XTS needs its data key
    // and tweak key to differ, and the refusal may come from any step of cipher().
    const Bytes half(32, 0x42), iv(16, 0);
    Bytes key = half;
    key.insert(key.end(), half.begin(), half.end());
    Op op;
    cipher(op, R_CR_ID_AES_256_XTS, key, &iv, true);
    EXPECT_NE(op.status, 0);

    // A key whose halves differ is taken.
    key[63] ^= 1;
    // Byte 63 is the last one of the second half, now 0x43 against 0x42 in the first. A single
    // differing bit is enough for the key to be accepted.
    Op taken;
    cipher(taken, R_CR_ID_AES_256_XTS, key, &iv, true);
    EXPECT_EQ(taken.status, 0);
}

TEST_F(PublicApi, XtsRefusesUnitsShorterThanABlock) {
    const Bytes key(32, 1), iv(16, 0);
    Bytes k2 = key;
    // The 32 equal bytes would be refused as a key with equal halves, so the last one is changed
    // to reach the length check this test is about.
    k2[31] = 2;
    Op op;
    cipher(op, R_CR_ID_AES_128_XTS, k2, &iv, true);
    ASSERT_EQ(op.status, 0);
    int32_t whole = 1;
    ASSERT_EQ(R_CR_set_info(op.cr, R_CR_INFO_ID_XTS_WHOLE_UNIT, &whole), 0);
    // 15 bytes is one short of the AES block. XTS handles a partial last block by borrowing from a
    // full one before it, so a unit needs at least 16 bytes.
    unsigned char in[15] = {0}, out[15];
    unsigned int ol = sizeof out;
    EXPECT_EQ(R_CR_cipher(op.cr, in, sizeof in, out, &ol), R_ERROR_BUFFER_TOO_SMALL);
}

TEST_F(PublicApi, DigestsMatchOpenSsl) {
    const struct {
        int alg;
        const EVP_MD* (*md)();
    } cases[] = {
        {R_CR_ID_MD5, EVP_md5},
        {R_CR_ID_SHA1, EVP_sha1},
        {R_CR_ID_SHA224, EVP_sha224},
        {R_CR_ID_SHA256, EVP_sha256},
        {R_CR_ID_SHA384, EVP_sha384},
        {R_CR_ID_SHA512, EVP_sha512},
        {R_CR_ID_SHA512_224, EVP_sha512_224},
        {R_CR_ID_SHA512_256, EVP_sha512_256},
        {R_CR_ID_SHA3_224, EVP_sha3_224},
        {R_CR_ID_SHA3_256, EVP_sha3_256},
        {R_CR_ID_SHA3_384, EVP_sha3_384},
        {R_CR_ID_SHA3_512, EVP_sha3_512},
    };
    std::mt19937 rng(20);
    for (const auto& c : cases) {
        for (size_t len : {0u, 3u, 64u, 1000u}) {
            SCOPED_TRACE("alg " + std::to_string(c.alg) + " length " + std::to_string(len));
            const Bytes msg = random_bytes(len, rng);
            // 64 bytes hold the longest digest in the table, SHA-512 or SHA3-512; wn receives the
            // actual length.
            unsigned char want[64];
            unsigned int wn = 0;
            EVP_Digest(msg.data(), msg.size(), want, &wn, c.md(), nullptr);
            R_CR* cr = nullptr;
            ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_DIGEST, c.alg, 0, &cr), 0);
            unsigned char out[64];
            unsigned int n = sizeof out;
            // One call, then init, updates in two pieces and final.
            ASSERT_EQ(R_CR_digest(cr, msg.data(), static_cast<unsigned int>(msg.size()), out, &n), 0);
            EXPECT_EQ(hex(out, n), hex(want, wn));
            // The same object is used again after the one-call digest, so init has to start a
            // fresh computation with nothing left of the earlier one.
            ASSERT_EQ(R_CR_digest_init(cr), 0);
            // A 3-byte message splits into 1 and 2 bytes, and an empty one into two updates of 0
            // bytes.
            const unsigned int half = static_cast<unsigned int>(msg.size() / 2);
            ASSERT_EQ(R_CR_digest_update(cr, msg.data(), half), 0);
            ASSERT_EQ(R_CR_digest_update(cr, msg.data() + half, static_cast<unsigned int>(msg.size()) - half), 0);
            // The call above replaced n with the digest length, so the full capacity is restored
            // before the next output.
            n = sizeof out;
            ASSERT_EQ(R_CR_digest_final(cr, out, &n), 0);
            EXPECT_EQ(hex(out, n), hex(want, wn));
            R_CR_free(cr);
        }
    }
}

// HMAC objects sign and verify like signature objects; their key is a
// secret key.
TEST_F(PublicApi, HmacSignsAndVerifiesLikeOpenSsl) {
    const struct {
        int alg;
        const EVP_MD* (*md)();
    } cases[] = {{R_CR_ID_HMAC_MD5, EVP_md5},       {R_CR_ID_HMAC_SHA1, EVP_sha1},
                 {R_CR_ID_HMAC_SHA224, EVP_sha224}, {R_CR_ID_HMAC_SHA256, EVP_sha256},
                 {R_CR_ID_HMAC_SHA384, EVP_sha384}, {R_CR_ID_HMAC_SHA512, EVP_sha512}};
    std::mt19937 rng(21);
    for (const auto& c : cases) {
        // 200 bytes is longer than the hash block of each listed algorithm (64 or 128 bytes), so
        // HMAC must hash that key first; 16 bytes is padded instead.
        for (size_t key_len : {16u, 200u}) {
            SCOPED_TRACE("alg " + std::to_string(c.alg) + " key " + std::to_string(key_len));
            const Bytes key = random_bytes(key_len, rng), msg = random_bytes(333, rng);
            unsigned char want[64];
            unsigned int wn = 0;
            HMAC(c.md(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), want, &wn);
            R_ITEM k = item_of(key);
            R_SKEY* skey = nullptr;
            ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &k, &skey), 0);
            R_CR* mac = nullptr;
            ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_MAC, c.alg, 0, &mac), 0);
            // The init functions take an R_PKEY pointer for every class. For a MAC object the
            // pointer is really the secret key, hence the cast, which is right only for objects of
            // this class.
            ASSERT_EQ(R_CR_sign_init(mac, reinterpret_cast<R_PKEY*>(skey)), 0);
            unsigned char out[64];
            unsigned int n = sizeof out;
            ASSERT_EQ(R_CR_sign(mac, msg.data(), static_cast<unsigned int>(msg.size()), out, &n), 0);
            EXPECT_EQ(hex(out, n), hex(want, wn));
            R_CR_free(mac);

            ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_MAC, c.alg, 0, &mac), 0);
            ASSERT_EQ(R_CR_verify_init(mac, reinterpret_cast<R_PKEY*>(skey)), 0);
            // Starting from -1 means a result that was never written can't be taken for 0, the
            // value for a match.
            int result = -1;
            ASSERT_EQ(R_CR_verify(mac, msg.data(), static_cast<unsigned int>(msg.size()), want, wn, &result), 0);
            EXPECT_EQ(result, 0) << "0: the MAC matches";
            want[wn - 1] ^= 1;
            // The object is initialized again before its second verification. The verdict is then
            // read from result alone; the returned status is not compared.
            ASSERT_EQ(R_CR_verify_init(mac, reinterpret_cast<R_PKEY*>(skey)), 0);
            result = -1;
            R_CR_verify(mac, msg.data(), static_cast<unsigned int>(msg.size()), want, wn, &result);
            EXPECT_EQ(result, R_ERROR_FAILED) << "a damaged MAC is not accepted";
            R_CR_free(mac);
            R_SKEY_free(skey);
        }
    }
}

// One kept HMAC object given a new key for every message (one block,
// longer than a block, one byte, seven bytes; then all again), switching
// between signing and verifying: every MAC is the one for the key given
// last, never a mix with the key before.
TEST_F(PublicApi, KeptHmacObjectTakesEachNewKey) {
    const struct {
        int alg;
        const EVP_MD* (*md)();
    } algs[] = {{R_CR_ID_HMAC_SHA256, EVP_sha256}, {R_CR_ID_HMAC_SHA512, EVP_sha512}, {R_CR_ID_HMAC_SHA1, EVP_sha1}};
    std::mt19937 rng(23);
    // The lengths run 32, 200, 1 and 7, so short keys follow a long one and bytes left over from
    // the earlier key would change the MAC. The second round starts by going from the 7-byte key
    // back to the 32-byte one.
    const Bytes keys[] = {random_bytes(32, rng), random_bytes(200, rng), random_bytes(1, rng), random_bytes(7, rng)};
    for (const auto& a : algs) {
        R_CR* mac = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_MAC, a.alg, 0, &mac), 0);
        for (int round = 0; round < 2; ++round) {
            for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
                SCOPED_TRACE("alg " + std::to_string(a.alg) + " key " + std::to_string(i));
                const Bytes msg = random_bytes(64 + i, rng);
                unsigned char want[64];
                unsigned int wn = 0;
                HMAC(a.md(), keys[i].data(), static_cast<int>(keys[i].size()), msg.data(), msg.size(), want, &wn);
                R_ITEM k = item_of(keys[i]);
                R_SKEY* skey = nullptr;
                ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &k, &skey), 0);
                if (round == 0) {
                    ASSERT_EQ(R_CR_sign_init(mac, reinterpret_cast<R_PKEY*>(skey)), 0);
                    unsigned char out[64];
                    unsigned int n = sizeof out;
                    ASSERT_EQ(R_CR_sign(mac, msg.data(), static_cast<unsigned int>(msg.size()), out, &n), 0);
                    EXPECT_EQ(hex(out, n), hex(want, wn));
                } else {
                    ASSERT_EQ(R_CR_verify_init(mac, reinterpret_cast<R_PKEY*>(skey)), 0);
                    int result = -1;
                    ASSERT_EQ(R_CR_verify(mac, msg.data(), static_cast<unsigned int>(msg.size()), want, wn, &result),
                              0);
                    EXPECT_EQ(result, 0);
                }
                // The key is released while the MAC object lives on, so each pass must give the
                // object a new key through an init before using it.
                R_SKEY_free(skey);
            }
        }
        R_CR_free(mac);
    }
}

TEST_F(PublicApi, KeyDerivationMatchesOpenSsl) {
    const struct {
        int alg;
        const EVP_MD* (*md)();
    } cases[] = {{R_CR_ID_PBKDF2_HMAC_SHA1, EVP_sha1},
                 {R_CR_ID_PBKDF2_HMAC_SHA224, EVP_sha224},
                 {R_CR_ID_PBKDF2_HMAC_SHA256, EVP_sha256},
                 {R_CR_ID_PBKDF2_HMAC_SHA384, EVP_sha384},
                 {R_CR_ID_PBKDF2_HMAC_SHA512, EVP_sha512}};
    unsigned char pw[] = "correct horse", salt[] = "battery staple";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KDF, c.alg, 0, &cr), 0);
        // The lengths 13 and 14 leave out the terminating NUL of each array; counting it would
        // derive a different key than the OpenSSL call below.
        R_ITEM p = {13, pw}, s = {14, salt};
        uint32_t iterations = 1000;
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_PASSWORD, &p), 0);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_SALT, &s), 0);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KDF_ITERATIONS, &iterations), 0);
        // 70 bytes is longer than any of the digests, so PBKDF2 has to join several blocks and cut
        // the last: four of 20 bytes for SHA-1, two of 64 for SHA-512.
        unsigned char out[70], want[70];
        ASSERT_EQ(R_CR_kdf_generate(cr, sizeof out, out), 0);
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw), 13, salt, 14, 1000, c.md(), sizeof want, want);
        EXPECT_EQ(hex(out, sizeof out), hex(want, sizeof want));
        R_CR_free(cr);
    }
}

TEST_F(PublicApi, Base64AcceptsTheTerminatorOfACString) {
    const char text[] = "AAECAw==";
    unsigned char out[8];
    unsigned int n = sizeof out;
    // sizeof counts the terminator, so the decoder gets 9 bytes: eight characters and one NUL.
    ASSERT_EQ(R_BASE64_decode(sizeof text, text, nullptr, out, &n, nullptr), 0);
    EXPECT_EQ(hex(out, n), "00010203");
    const char spaced[] = "AAECAw==\r\n \0\0";
    n = sizeof out;
    int style = 0;
    // After the padding come a line end, a space and three NULs (two written, one implicit). All
    // are accepted, and the line ending found is reported through style.
    ASSERT_EQ(R_BASE64_decode(sizeof spaced, spaced, &style, out, &n, nullptr), 0);
    EXPECT_EQ(hex(out, n), "00010203");
    EXPECT_EQ(style, R_BASE64_LINE_CRLF);
    // A NUL inside the text, or text after the NUL, stays malformed.
    const char inside[] = "AAEC\0Aw==";
    n = sizeof out;
    // Subtracting 1 drops the implicit terminator, so the only NUL the decoder sees is the one in
    // the middle of the text.
    EXPECT_EQ(R_BASE64_decode(sizeof inside - 1, inside, nullptr, out, &n, nullptr), R_ERROR_BAD_FORMAT);
    const char after[] = "AAECAw==\0A";
    n = sizeof out;
    // Here the text before the NUL is complete, and the single "A" after it is what makes the
    // input malformed.
    EXPECT_EQ(R_BASE64_decode(sizeof after - 1, after, nullptr, out, &n, nullptr), R_ERROR_BAD_FORMAT);
}

}  // namespace
