// ECIES objects (asymmetric-cipher objects of the crypto context): messages
// of every scheme are opened a second time by an independent decryption
// made of OpenSSL's ECDH, X9.63 KDF, HMAC and CBC ciphers, and changed
// messages are refused.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "source/common/crypto/r_cr_int.h"
#include "toolkit/public_api/ec_test_util.h"

namespace {

using namespace ectest;

// Encrypts and decrypts with ECIES objects of the toolkit and checks the results against
// openssl_open, which recovers the plaintext without them. All offsets follow one message layout:
// the ephemeral point of P octets, the ciphertext of C octets, then the tag of M octets. The
// fixture's ecies() makes an object and initializes it with a key for one direction, shared
// information is set after that, and run() then does the operation. The tests cover round trips,
// altered messages, the statuses of refused calls and an init whose context lacks a sub-operation.
struct Scheme {
    int id;
    const char* name;
    const EVP_MD* (*md)();
    const EVP_CIPHER* (*cipher)();  // null: XOR
};
// The one digest of a row serves both the key derivation and the HMAC, so it also fixes the tag
// length M; the cipher fixes key and block length.
const Scheme kSchemes[] = {
    {R_CR_ID_ECIES_XOR_HMAC_SHA1, "XOR HMAC-SHA1", EVP_sha1, nullptr},
    {R_CR_ID_ECIES_3DES_EDE_HMAC_SHA224, "3DES HMAC-SHA224", EVP_sha224, EVP_des_ede3_cbc},
    {R_CR_ID_ECIES_AES_128_HMAC_SHA256, "AES-128 HMAC-SHA256", EVP_sha256, EVP_aes_128_cbc},
    {R_CR_ID_ECIES_AES_192_HMAC_SHA384, "AES-192 HMAC-SHA384", EVP_sha384, EVP_aes_192_cbc},
    {R_CR_ID_ECIES_AES_256_HMAC_SHA512, "AES-256 HMAC-SHA512", EVP_sha512, EVP_aes_256_cbc},
    {R_CR_ID_ECIES_3DES_EDE_HMAC_SHA512_224, "3DES HMAC-SHA512/224", EVP_sha512_224, EVP_des_ede3_cbc},
    {R_CR_ID_ECIES_AES_128_HMAC_SHA512_256, "AES-128 HMAC-SHA512/256", EVP_sha512_256, EVP_aes_128_cbc},
};

// The message opened with OpenSSL alone: ECDH of the private key with the
// ephemeral point, the X9.63 KDF, the HMAC check and the cipher.
bool openssl_open(EVP_PKEY* priv, const char* group, const Scheme& s, const Bytes& in, const Bytes& info1,
                  const Bytes& info2, Bytes* plain) {
    // Length of an uncompressed point, one leading octet and two coordinates: 2 * 32 + 1 = 65 for
    // P-256, 2 * 66 + 1 = 133 for P-521.
    const size_t P = 2 * ((EVP_PKEY_get_bits(priv) + 7) / 8) + 1;
    const size_t M = static_cast<size_t>(EVP_MD_get_size(s.md()));
    // Without this check the unsigned subtraction below would wrap for a short message. C may be
    // 0, which is what XOR makes of an empty message.
    if (in.size() < P + M) return false;
    const size_t C = in.size() - P - M;
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, in.data(), P);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_fromdata_init(fc);
    EVP_PKEY_fromdata(fc, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    // The peer stays null when OpenSSL cannot import the octets as a point of the group, so such a
    // message counts as not opened.
    if (!peer) return false;
    EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(priv, nullptr);
    size_t zl = 0;
    EVP_PKEY_derive_init(dc);
    // Cofactor mode multiplies the cofactor into the agreement. It changes nothing on the P
    // curves, whose cofactor is 1, but on B-283 a plain ECDH would give another secret and so
    // other keys.
    EVP_PKEY_CTX_set_ecdh_cofactor_mode(dc, 1);
    EVP_PKEY_derive_set_peer(dc, peer);
    // With no output buffer the call just reports the secret's length, which sizes z for the real
    // derivation.
    EVP_PKEY_derive(dc, nullptr, &zl);
    Bytes z(zl);
    const bool agreed = EVP_PKEY_derive(dc, z.data(), &zl) == 1;
    EVP_PKEY_CTX_free(dc);
    EVP_PKEY_free(peer);
    if (!agreed) return false;
    // XOR uses as many key octets as there is ciphertext, so its K depends on the message; a
    // cipher's K is fixed.
    const size_t K = s.cipher ? static_cast<size_t>(EVP_CIPHER_get_key_length(s.cipher())) : C;
    // The encryption key comes first and the MAC key after it. AES-128 with HMAC-SHA256 derives 16
    // + 32 = 48 octets, XOR with HMAC-SHA1 on a 10-octet message 10 + 20 = 30.
    Bytes dk(K + M);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX* kc = EVP_KDF_CTX_new(kdf);
    // Four slots hold the digest, the secret, the optional shared information and the end mark.
    OSSL_PARAM kp[4];
    int n = 0;
    kp[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(s.md())), 0);
    kp[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, z.data(), z.size());
    if (!info1.empty())
        kp[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info1.data()),
                                                    info1.size());
    kp[n] = OSSL_PARAM_construct_end();
    const bool derived = EVP_KDF_derive(kc, dk.data(), dk.size(), kp) == 1;
    EVP_KDF_CTX_free(kc);
    EVP_KDF_free(kdf);
    if (!derived) return false;
    // The MAC covers the ciphertext followed directly by the second shared information; the
    // ephemeral point is not part of its input.
    Bytes mac_in(in.begin() + static_cast<long>(P), in.begin() + static_cast<long>(P + C));
    mac_in.insert(mac_in.end(), info2.begin(), info2.end());
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int tl = 0;
    HMAC(s.md(), dk.data() + K, static_cast<int>(M), mac_in.data(), mac_in.size(), tag, &tl);
    // The tag is compared before anything is decrypted, so a mismatch returns with plain
    // untouched.
    if (tl != M || !std::equal(tag, tag + M, in.begin() + static_cast<long>(P + C))) return false;
    if (!s.cipher) {
        plain->resize(C);
        for (size_t i = 0; i < C; ++i) (*plain)[i] = in[P + i] ^ dk[i];
        return true;
    }
    EVP_CIPHER_CTX* cc = EVP_CIPHER_CTX_new();
    // All the ciphers run with a zero IV. AES reads the 16 octets, 3DES with its 8-octet block
    // just the first 8.
    const Bytes iv(16, 0);
    EVP_DecryptInit_ex(cc, s.cipher(), nullptr, dk.data(), iv.data());
    // EVP_DecryptUpdate may write up to a block more than its input, hence the spare 16 octets;
    // the padding is cut off by the resize to a + f below.
    plain->resize(C + 16);
    int a = 0, f = 0;
    const bool ok = EVP_DecryptUpdate(cc, plain->data(), &a, in.data() + P, static_cast<int>(C)) == 1 &&
                    EVP_DecryptFinal_ex(cc, plain->data() + a, &f) == 1;
    EVP_CIPHER_CTX_free(cc);
    plain->resize(ok ? static_cast<size_t>(a + f) : 0);
    return ok;
}

class Ecies : public EcFixture {
protected:
    // The object goes to the fixture's keep(), and tests do not free what they get from here. A
    // failed init is reported as a test failure, yet the object is still returned; null means that
    // creation itself failed.
    R_CR* ecies(int alg, bool enc, R_PKEY* key) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_ASYM_CIPHER, alg,
                           enc ? R_CR_ASYM_PUBLIC_ENCRYPT : R_CR_ASYM_PRIVATE_DECRYPT, &cr),
                  R_ERROR_NONE);
        keep(cr);
        if (!cr) return nullptr;
        EXPECT_EQ(enc ? r_ck_asym_encrypt_init(cr, key) : r_ck_asym_decrypt_init(cr, key), R_ERROR_NONE);
        return cr;
    }
    // Calls the operation twice, first with a null output to learn the needed length and then with
    // a buffer of that length. A status from the first call leaves out as it was; one from the
    // second leaves it filled with 0xEE.
    static int run(R_CR* cr, bool enc, const Bytes& in, Bytes* out) {
        // The data() of an empty vector may be null, so an empty message is passed as a valid
        // pointer with length 0.
        static const unsigned char kNone = 0;
        const unsigned char* p = in.empty() ? &kNone : in.data();
        const auto len = static_cast<unsigned int>(in.size());
        unsigned int n = 0;
        int st = enc ? r_ck_asym_encrypt(cr, p, len, nullptr, &n) : r_ck_asym_decrypt(cr, p, len, nullptr, &n);
        if (st) return st;
        out->assign(n, 0xEE);
        st = enc ? r_ck_asym_encrypt(cr, p, len, out->data(), &n) : r_ck_asym_decrypt(cr, p, len, out->data(), &n);
        // For decryption the first length can exceed the plaintext because of the padding, so the
        // length written by the second call is the one that counts.
        if (st == 0) out->resize(n);
        return st;
    }
};

// Every scheme on P-256 and P-384 (AES-256 and XOR on P-521 and on B-283,
// whose cofactor 2 enters the agreement), messages of 0, 10, 15, 16 and 100
// bytes, with and without shared information: the message has the
// documented length, opens again here and opens with OpenSSL alone.
TEST_F(Ecies, RoundTripAndOpensslOpensIt) {
    struct CurveCase {
        const char* name;
        int bits;
    };
    const CurveCase kCurveCases[] = {{"P-256", 256}, {"P-384", 384}, {"P-521", 521}, {"B-283", 283}};
    for (const CurveCase& cc : kCurveCases) {
        EVP_PKEY* ossl = nullptr;
        R_PKEY* key = openssl_key(cc.name, &ossl);
        ASSERT_NE(key, nullptr);
        for (const Scheme& s : kSchemes) {
            // Of the four curves just P-521 lies above 384 bits and is held to these two schemes;
            // the other three, B-283 included, run all seven.
            if (cc.bits > 384 && s.id != R_CR_ID_ECIES_AES_256_HMAC_SHA512 && s.id != R_CR_ID_ECIES_XOR_HMAC_SHA1)
                continue;
            for (bool with_info : {false, true}) {
                // With 16-octet blocks, 15 and 16 lie on either side of a padding step, and 0
                // gives a message that is a whole block of padding, or no ciphertext at all with
                // XOR.
                for (size_t len : {size_t(0), size_t(10), size_t(15), size_t(16), size_t(100)}) {
                    SCOPED_TRACE(std::string(cc.name) + " " + s.name + " " + std::to_string(len) +
                                 (with_info ? " with shared information" : ""));
                    Bytes msg(len);
                    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<unsigned char>(i * 13 + 1);
                    const Bytes info1 = {'o', 'n', 'e'}, info2 = {'t', 'w', 'o', '!'};
                    // New objects for each case keep shared information set in one from reaching
                    // the next.
                    R_CR* e = ecies(s.id, true, key);
                    R_CR* d = ecies(s.id, false, key);
                    ASSERT_NE(e, nullptr);
                    ASSERT_NE(d, nullptr);
                    if (with_info) {
                        const R_ITEM i1 = {3, const_cast<unsigned char*>(info1.data())};
                        const R_ITEM i2 = {4, const_cast<unsigned char*>(info2.data())};
                        // Both sides need the same two values. They differ in content and length,
                        // so an object that swapped their roles would fail against openssl_open.
                        for (R_CR* c : {e, d}) {
                            ASSERT_EQ(R_CR_set_info(c, R_CR_INFO_ID_ECIES_SHARED_INFO_KDF, const_cast<R_ITEM*>(&i1)),
                                      R_ERROR_NONE);
                            ASSERT_EQ(R_CR_set_info(c, R_CR_INFO_ID_ECIES_SHARED_INFO_MAC, const_cast<R_ITEM*>(&i2)),
                                      R_ERROR_NONE);
                        }
                    }
                    Bytes ct, back, theirs;
                    ASSERT_EQ(run(e, true, msg, &ct), R_ERROR_NONE);
                    const size_t P = 2 * static_cast<size_t>((cc.bits + 7) / 8) + 1;
                    const size_t M = static_cast<size_t>(EVP_MD_get_size(s.md()));
                    const size_t B = s.cipher ? static_cast<size_t>(EVP_CIPHER_get_block_size(s.cipher())) : 1;
                    // Padding adds 1 to B octets. With B = 16, 15 octets become 16 and 16 become
                    // 32; with B = 8, 10 become 16. XOR keeps the length.
                    const size_t C = s.cipher ? B * (len / B + 1) : len;
                    EXPECT_EQ(ct.size(), P + C + M);
                    int32_t overhead = 0;
                    ASSERT_EQ(R_CR_get_info(e, R_CR_INFO_ID_ECIES_OVERHEAD, &overhead), R_ERROR_NONE);
                    // The reported overhead leaves out the padding: 65 + 32 = 97 for P-256 with
                    // HMAC-SHA256, whatever the message length.
                    EXPECT_EQ(static_cast<size_t>(overhead), P + M);
                    ASSERT_EQ(run(d, false, ct, &back), R_ERROR_NONE);
                    EXPECT_EQ(back, msg);
                    ASSERT_TRUE(openssl_open(ossl, cc.name, s, ct, with_info ? info1 : Bytes(),
                                             with_info ? info2 : Bytes(), &theirs));
                    EXPECT_EQ(theirs, msg);
                }
            }
        }
    }
}

// A changed byte anywhere (ephemeral point, ciphertext, tag), a cut message,
// a ciphertext that is no whole number of blocks or shared information on
// one side only: decryption refuses with R_ERROR_BAD_DATA and writes nothing.
TEST_F(Ecies, ChangedMessagesAreRefused) {
    EVP_PKEY* ossl = nullptr;
    R_PKEY* key = openssl_key("P-256", &ossl);
    ASSERT_NE(key, nullptr);
    for (int alg : {R_CR_ID_ECIES_XOR_HMAC_SHA1, R_CR_ID_ECIES_AES_128_HMAC_SHA256}) {
        SCOPED_TRACE(alg);
        const bool xor_scheme = alg == R_CR_ID_ECIES_XOR_HMAC_SHA1;
        // Tag lengths of HMAC-SHA1 and HMAC-SHA256.
        const size_t M = xor_scheme ? 20 : 32;
        const Bytes msg(24, 0x42);
        Bytes ct;
        ASSERT_EQ(run(ecies(alg, true, key), true, msg, &ct), R_ERROR_NONE);
        struct Change {
            const char* name;
            size_t at;  // byte flipped; size_t(-1) none
            long cut;   // bytes removed from the end
        };
        // On P-256 octet 0 is the point's format, 1 to 32 are x, 33 to 64 are y, and the
        // ciphertext starts at 65. The later positions count from the end because C differs: the
        // 24-octet message gives 24 octets with XOR and 32 with AES.
        const Change kChanges[] = {
            {"point x", 5, 0},
            {"point y", 40, 0},
            {"first ciphertext byte", 65, 0},
            {"last ciphertext byte", ct.size() - M - 1, 0},
            {"first tag byte", ct.size() - M, 0},
            {"last tag byte", ct.size() - 1, 0},
            {"one byte short", size_t(-1), 1},
            {"half a block short", size_t(-1), 8},
        };
        for (const Change& c : kChanges) {
            if (xor_scheme && c.cut == 8) continue;  // any length is a message there
            SCOPED_TRACE(c.name);
            Bytes bad = ct;
            // Each row either flips a bit or cuts octets; with a cut of 0 the erase below gets an
            // empty range and removes nothing.
            if (c.at != size_t(-1)) bad[c.at] ^= 0x01;
            // a cut comes out of the ciphertext: the tag stays at the end
            bad.erase(bad.end() - static_cast<long>(M) - c.cut, bad.end() - static_cast<long>(M));
            // The buffer is as long as the whole message, so lack of room cannot be the reason for
            // a refusal. Decryption is called directly rather than through run(), so that the 0xEE
            // fill can be checked afterwards.
            Bytes out(ct.size(), 0xEE);
            unsigned int n = static_cast<unsigned int>(out.size());
            R_CR* d = ecies(alg, false, key);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(r_ck_asym_decrypt(d, bad.data(), static_cast<unsigned int>(bad.size()), out.data(), &n),
                      R_ERROR_BAD_DATA);
            EXPECT_EQ(out, Bytes(ct.size(), 0xEE)) << "nothing written";
        }
        // shared information on one side only
        R_CR* d = ecies(alg, false, key);
        const Bytes info = {1, 2, 3};
        const R_ITEM i = {3, const_cast<unsigned char*>(info.data())};
        // The message was encrypted without shared information, so setting either value on the
        // decrypting side alone must break the match.
        for (int id : {R_CR_INFO_ID_ECIES_SHARED_INFO_KDF, R_CR_INFO_ID_ECIES_SHARED_INFO_MAC}) {
            R_CR* d2 = ecies(alg, false, key);
            ASSERT_EQ(R_CR_set_info(d2, id, const_cast<R_ITEM*>(&i)), R_ERROR_NONE);
            Bytes out;
            EXPECT_EQ(run(d2, false, ct, &out), R_ERROR_BAD_DATA);
        }
        // an empty shared information is refused and the old one kept
        const R_ITEM empty = {0, nullptr};
        EXPECT_EQ(R_CR_set_info(d, R_CR_INFO_ID_ECIES_SHARED_INFO_KDF, const_cast<R_ITEM*>(&empty)),
                  R_ERROR_BAD_PARAMETER);
        Bytes out;
        // The object had no shared information before the refused call, so it must still open a
        // message made without any.
        EXPECT_EQ(run(d, false, ct, &out), R_ERROR_NONE);
        EXPECT_EQ(out, msg);
    }
}

// The statuses of every refused call, by table: short buffers, malformed and changed messages, a point off the curve,
// refused shared information and unknown information ids.
TEST_F(Ecies, StatusOfEveryRefusal) {
    EVP_PKEY* ossl = nullptr;
    R_PKEY* key = openssl_key("P-256", &ossl);
    ASSERT_NE(key, nullptr);
    const int alg = R_CR_ID_ECIES_AES_128_HMAC_SHA256;
    const Bytes msg(20, 0x33);
    Bytes ct;
    ASSERT_EQ(run(ecies(alg, true, key), true, msg, &ct), R_ERROR_NONE);
    // The 20 octets are padded to 32, which stand between the 65-octet point and the 32-octet tag:
    // 129 in all.
    ASSERT_EQ(ct.size(), 65u + 32u + 32u);
    Bytes off_curve = ct;
    off_curve[64] ^= 0x01;  // last octet of y
    Bytes not_uncompressed = ct;
    // The format octet of an uncompressed point is 04.
    not_uncompressed[0] = 0x05;
    Bytes tag = ct;
    tag.back() ^= 0x80;
    // 96 octets, one fewer than the 97 that point and tag need even with no ciphertext.
    const Bytes short_input(ct.begin(), ct.begin() + 65 + 31);
    struct Case {
        const char* what;
        const Bytes* in;
        // Room is measured against the padded ciphertext, not the plaintext: 31 octets are refused
        // although the message has 20, and 32 are enough.
        unsigned int room;
        int status;
    } cases[] = {
        {"tag changed", &tag, 64, R_ERROR_BAD_DATA},
        {"point off the curve", &off_curve, 64, R_ERROR_BAD_DATA},
        {"point not uncompressed", &not_uncompressed, 64, R_ERROR_BAD_DATA},
        {"shorter than point and tag", &short_input, 64, R_ERROR_BAD_DATA},
        {"room below the ciphertext length", &ct, 31, R_ERROR_BUFFER_TOO_SMALL},
        {"sound message", &ct, 32, R_ERROR_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        R_CR* d = ecies(alg, false, key);
        ASSERT_NE(d, nullptr);
        Bytes out(c.room, 0xEE);
        // The length goes in as the room available, so it must be set again before each call.
        unsigned int n = c.room;
        EXPECT_EQ(r_ck_asym_decrypt(d, c.in->data(), static_cast<unsigned int>(c.in->size()), out.data(), &n),
                  c.status);
        if (c.status != R_ERROR_NONE) {
            EXPECT_EQ(out, Bytes(c.room, 0xEE)) << "nothing written";
        }
    }
    // encrypting into less room than point, ciphertext and tag
    R_CR* e = ecies(alg, true, key);
    // One octet less than the 129 that this message needs.
    Bytes out(ct.size() - 1);
    unsigned int n = static_cast<unsigned int>(out.size());
    EXPECT_EQ(r_ck_asym_encrypt(e, msg.data(), static_cast<unsigned int>(msg.size()), out.data(), &n),
              R_ERROR_BUFFER_TOO_SMALL);
    // information: unknown ids, empty shared information
    int32_t v = 0;
    EXPECT_EQ(R_CR_get_info(e, 12345, &v), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(R_CR_set_info(e, 12345, &v), R_ERROR_NOT_SUPPORTED);
    const R_ITEM empty = {0, nullptr};
    EXPECT_EQ(R_CR_set_info(e, R_CR_INFO_ID_ECIES_SHARED_INFO_MAC, const_cast<R_ITEM*>(&empty)), R_ERROR_BAD_PARAMETER);
}

// An ECIES object whose crypto context lacks one of the operations it drives
// fails its init and names the missing part in its status: the digest of
// the key derivation (reason 1006), the MAC (1602) or the cipher (1007).
TEST_F(Ecies, MissingSubOperationsAreReported) {
    R_PKEY* key = openssl_key("P-256");
    ASSERT_NE(key, nullptr);
    struct Case {
        const char* what;
        // Subtype of the implementation entries to drop from the resource list; reason and func
        // are the parts expected in the resulting error code.
        int32_t left_out;
        int reason, func;
    } cases[] = {
        {"no SHA-256", R_CR_ID_SHA256, 1006, 1602},
        {"no HMAC-SHA256", 246, 1602, 1603},
        {"no AES-128-CBC", 142, 1007, 1601},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The filtered list holds pointers to the original resource items, not copies. It needs
        // its own closing null, since such lists are walked until one is met.
        std::vector<const R_RES_ITEM*> items;
        for (R_RES_LIST* p = R_RES_LIST_get_crypto(); *p; ++p)
            if (!((*p)->type == R_RES_TYPE_ALG_IMPL && (*p)->subtype == c.left_out)) items.push_back(*p);
        items.push_back(nullptr);
        // A separate library context takes the reduced list, so the fixture's own context, from
        // which the key comes, keeps all its resources.
        R_LIB_CTX* lib2 = nullptr;
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib2), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib2, items.data()), R_ERROR_NONE);
        R_CR_CTX* cctx2 = nullptr;
        ASSERT_EQ(R_CR_CTX_new_ef(lib2, nullptr, &cctx2), R_ERROR_NONE);
        R_CR* cr = nullptr;
        // Creation must still succeed; the gap shows first when init runs.
        ASSERT_EQ(
            R_CR_new(cctx2, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_ECIES_AES_128_HMAC_SHA256, R_CR_ASYM_PUBLIC_ENCRYPT, &cr),
            R_ERROR_NONE);
        EXPECT_EQ(r_ck_asym_encrypt_init(cr, key), R_ERROR_NOT_AVAILABLE);
        // Takes a record from the object's own status list, where the failed init left its detail;
        // the return value alone is the same for all three cases.
        R_STATUS* rec = r_status_list_next(r_ck_obj(cr)->status, 0);
        ASSERT_NE(rec, nullptr);
        uint32_t code = 0;
        ASSERT_EQ(r_status_get_code(rec, &code), 0);
        EXPECT_EQ(code, R_ERR_PACK(1, c.func, c.reason));
        // Released in reverse order of creation: the object, its crypto context, then the library
        // context beneath.
        R_CR_free(cr);
        R_CR_CTX_free(cctx2);
        R_LIB_CTX_delete(lib2);
    }
}

}  // namespace
