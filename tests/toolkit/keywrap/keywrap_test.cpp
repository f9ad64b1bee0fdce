// Key wrap objects through the public route: AES key wrap (RFC 3394), AES
// key wrap with padding (RFC 5649) and the password-recipient KEK wrap
// (RFC 3211), checked against the RFC vectors, Wycheproof's files and
// OpenSSL's ciphers.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "r_res.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"
#include "support/legacy_crypto.h"
#include "support/temp_dir.h"
#include "support/wycheproof.h"

namespace {

using legacytest::Bytes;
using legacytest::tohex;
Bytes unhex(const std::string& s) { return legacytest::hex(s); }
std::string hex(const Bytes& b) { return tohex(b); }

// The random algorithm that hands out the bytes it was seeded with.
constexpr int kOneTimePad = 100009;

class KeyWrap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), R_ERROR_NONE);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &cctx), R_ERROR_NONE);
    }
    void TearDown() override {
        for (R_SKEY* k : keys) R_SKEY_free(k);
        for (R_CR* c : objs) R_CR_free(c);
        R_CR_CTX_free(cctx);
        R_LIB_CTX_delete(lib);
    }

    R_SKEY* skey(const Bytes& b) {
        R_ITEM it{static_cast<unsigned int>(b.size()), const_cast<unsigned char*>(b.data())};
        R_SKEY* k = nullptr;
        EXPECT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &it, &k), 0);
        keys.push_back(k);
        return k;
    }

    // A key wrap object of the algorithm keyed with kek; 0 or the status.
    int object(int alg, const Bytes& kek, bool wrap, R_CR** out, int cipher = 0) {
        R_CR* cr = nullptr;
        int st = R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, alg, 0, &cr);
        if (st) return st;
        objs.push_back(cr);
        if (cipher && (st = R_CR_set_info(cr, R_CR_INFO_ID_KW_CIPHER, &cipher)) != 0) return st;
        // Either direction: the same object wraps and unwraps.
        (void)wrap;
        st = R_CR_keywrap_init(cr, skey(kek), 0);
        *out = cr;
        return st;
    }

    int wrap(int alg, const Bytes& kek, const Bytes& key, Bytes* out, int cipher = 0) {
        R_CR* cr = nullptr;
        int st = object(alg, kek, true, &cr, cipher);
        if (st) return st;
        unsigned int n = 0;
        if ((st = R_CR_keywrap_wrap(cr, skey(key), nullptr, &n)) != 0) return st;
        out->assign(n, 0);
        st = R_CR_keywrap_wrap(cr, skey(key), out->data(), &n);
        out->resize(n);
        return st;
    }

    // Unwraps into a fresh secret key that holds a marker before.
    int unwrap(int alg, const Bytes& kek, const Bytes& wrapped, Bytes* key, int cipher = 0, R_CR** keep = nullptr) {
        R_CR* cr = nullptr;
        int st = object(alg, kek, false, &cr, cipher);
        if (st) return st;
        if (keep) *keep = cr;
        return unwrap_with(cr, wrapped, key);
    }

    int unwrap_with(R_CR* cr, const Bytes& wrapped, Bytes* key) {
        R_SKEY* target = skey(Bytes{0x55});
        void* t = target;
        const int st = R_CR_keywrap_unwrap(cr, wrapped.data(), static_cast<unsigned int>(wrapped.size()), &t);
        R_ITEM got{0, nullptr};
        EXPECT_EQ(R_SKEY_get_info(target, R_SKEY_INFO_ID_BYTES, &got), 0);
        key->assign(got.data, got.data + got.len);
        return st;
    }

    // Runs a Wycheproof key wrap file.
    void wycheproof(const char* file, bool pad);

    // Our PWRI-KEK unwrap with un (keyed with kek, IV iv) gives what RFC
    // 3211's steps through OpenSSL's CBC cipher give: the same key, or a
    // refusal that leaves the target key as it was.
    void expect_pwri_unwrap_as_openssl(R_CR* un, const EVP_CIPHER* cbc, const Bytes& kek, const Bytes& iv,
                                       const Bytes& wrapped);

    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
    std::vector<R_SKEY*> keys;
    std::vector<R_CR*> objs;
};

int kw_alg(size_t kek_len, bool pad) {
    switch (kek_len) {
    case 16: return pad ? R_CR_ID_KW_PAD_AES_128 : R_CR_ID_AES_128_KW;
    case 24: return pad ? R_CR_ID_KW_PAD_AES_192 : R_CR_ID_AES_192_KW;
    default: return pad ? R_CR_ID_KW_PAD_AES_256 : R_CR_ID_AES_256_KW;
    }
}

struct Vector {
    const char* name;
    bool pad;
    const char *kek, *key, *wrapped;
};

// RFC 3394 section 4 and RFC 5649 section 6.
const Vector kRfcVectors[] = {
    {"3394 4.1", false, "000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
     "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
    {"3394 4.2", false, "000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
     "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
    {"3394 4.3", false, "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
    {"3394 4.4", false, "000102030405060708090A0B0C0D0E0F1011121314151617",
     "00112233445566778899AABBCCDDEEFF0001020304050607",
     "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
    {"3394 4.5", false, "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF0001020304050607",
     "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
    {"3394 4.6", false, "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
     "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    {"5649 20 bytes", true, "5840DF6E29B02AF1AB493B705BF16EA1AE8338F4DCC176A8",
     "C37B7E6492584340BED12207808941155068F738", "138BDEAA9B8FA7FC61F97742E72248EE5AE6AE5360D1AE6A5F54F373FA543B6A"},
    {"5649 7 bytes", true, "5840DF6E29B02AF1AB493B705BF16EA1AE8338F4DCC176A8", "466F7250617369",
     "AFBEB0F07DFBF5419200F2CCB50BB24F"},
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(KeyWrap, RfcVectorsWrapAndUnwrap) {
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(v.name);
        const Bytes kek = unhex(v.kek), key = unhex(v.key);
        Bytes out;
        ASSERT_EQ(wrap(kw_alg(kek.size(), v.pad), kek, key, &out), 0);
        EXPECT_EQ(hex(out), lower(v.wrapped));
        Bytes back;
        ASSERT_EQ(unwrap(kw_alg(kek.size(), v.pad), kek, unhex(v.wrapped), &back), 0);
        EXPECT_EQ(hex(back), hex(key));
    }
}

// Every single-byte change of a wrapped key is refused, and the target key
// keeps what it held: nothing unverified reaches it.
TEST_F(KeyWrap, TamperedInputIsRefusedAndTargetUntouched) {
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(v.name);
        const Bytes kek = unhex(v.kek), good = unhex(v.wrapped);
        for (size_t i = 0; i < good.size(); ++i) {
            Bytes bad = good;
            bad[i] ^= 0x01;
            Bytes back;
            EXPECT_EQ(unwrap(kw_alg(kek.size(), v.pad), kek, bad, &back), R_ERROR_BAD_DATA);
            EXPECT_EQ(hex(back), "55");
        }
    }
}

// Wycheproof's key wrap files, through the secret-key route (keys of up to
// 64 bytes, the room of that route).
void KeyWrap::wycheproof(const char* file, bool pad) {
    rapidjson::Document doc = halvtest::loadWycheproof(file);
    ASSERT_FALSE(doc.HasParseError());
    int valid_run = 0, invalid_run = 0;
    for (const auto& g : doc["testGroups"].GetArray()) {
        for (const auto& tc : g["tests"].GetArray()) {
            const Bytes kek = unhex(tc["key"].GetString());
            const Bytes msg = unhex(tc["msg"].GetString());
            const Bytes ct = unhex(tc["ct"].GetString());
            const std::string result = tc["result"].GetString();
            SCOPED_TRACE(std::string(file) + " tcId " + std::to_string(tc["tcId"].GetInt()));
            if (msg.size() > 64 || ct.size() > 72) continue;
            const int alg = kw_alg(kek.size(), pad);
            Bytes back;
            const int st = unwrap(alg, kek, ct, &back);
            if (result == "valid") {
                Bytes out;
                ASSERT_EQ(wrap(alg, kek, msg, &out), 0);
                EXPECT_EQ(hex(out), hex(ct));
                EXPECT_EQ(st, 0);
                EXPECT_EQ(hex(back), hex(msg));
                ++valid_run;
            } else if (result == "invalid") {
                EXPECT_NE(st, 0);
                EXPECT_EQ(hex(back), "55");
                ++invalid_run;
            }
        }
    }
    EXPECT_GT(valid_run, 0);
    EXPECT_GT(invalid_run, 0);
}

TEST_F(KeyWrap, WycheproofAesWrap) { wycheproof("aes_wrap_test.json", false); }

TEST_F(KeyWrap, WycheproofAesKwp) { wycheproof("aes_kwp_test.json", true); }

// OpenSSL's wrap ciphers as the oracle over random keys of every length the
// secret-key route carries.
TEST_F(KeyWrap, MatchesOpenSslOverRandomKeys) {
    std::mt19937 rng(3394);
    const EVP_CIPHER* plain[] = {EVP_aes_128_wrap(), EVP_aes_192_wrap(), EVP_aes_256_wrap()};
    const EVP_CIPHER* padded[] = {EVP_aes_128_wrap_pad(), EVP_aes_192_wrap_pad(), EVP_aes_256_wrap_pad()};
    for (int pad = 0; pad < 2; ++pad) {
        for (int k = 0; k < 3; ++k) {
            Bytes kek(16 + 8 * k);
            for (auto& c : kek) c = static_cast<unsigned char>(rng());
            // OpenSSL's RFC 3394 cipher, like ours, takes two semiblocks at least.
            for (size_t len = pad ? 1 : 16; len <= 64; len += pad ? 1 : 8) {
                SCOPED_TRACE("pad " + std::to_string(pad) + " kek " + std::to_string(kek.size()) + " len " +
                             std::to_string(len));
                Bytes key(len);
                for (auto& c : key) c = static_cast<unsigned char>(rng());
                EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
                ASSERT_EQ(EVP_EncryptInit_ex(e, pad ? padded[k] : plain[k], nullptr, kek.data(), nullptr), 1);
                Bytes want(len + 16);
                int n = 0, m = 0;
                ASSERT_EQ(EVP_EncryptUpdate(e, want.data(), &n, key.data(), static_cast<int>(len)), 1);
                ASSERT_EQ(EVP_EncryptFinal_ex(e, want.data() + n, &m), 1);
                want.resize(static_cast<size_t>(n + m));
                EVP_CIPHER_CTX_free(e);
                Bytes got;
                ASSERT_EQ(wrap(kw_alg(kek.size(), pad), kek, key, &got), 0);
                EXPECT_EQ(hex(got), hex(want));
            }
        }
    }
}

// Wrong sizes and settings give the documented statuses.
TEST_F(KeyWrap, RefusesBadSizesAndSettings) {
    const Bytes k16(16, 1), k24(24, 2);
    R_CR* cr = nullptr;
    EXPECT_EQ(object(R_CR_ID_AES_128_KW, k24, true, &cr), R_ERROR_BAD_LENGTH);

    ASSERT_EQ(object(R_CR_ID_AES_128_KW, k16, true, &cr), 0);
    unsigned char seven[7] = {0};
    R_ITEM iv7{7, seven};
    EXPECT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_IV, &iv7), R_ERROR_BAD_VALUE);
    int32_t format = 1;
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_KW_FORMAT, &format), 0);
    unsigned int n = 64;
    unsigned char out[64];
    EXPECT_EQ(R_CR_keywrap_wrap(cr, skey(k16), out, &n), R_ERROR_BAD_TYPE);

    struct Case {
        const char* name;
        bool pad;
        size_t key_len;
        int want;
    } cases[] = {
        {"kw 12 bytes", false, 12, R_ERROR_BAD_LENGTH},
        {"kw 8 bytes", false, 8, R_ERROR_BAD_LENGTH},
        {"kwp 1 byte", true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wrapped;
        EXPECT_EQ(wrap(kw_alg(16, c.pad), k16, Bytes(c.key_len, 7), &wrapped), c.want);
        if (c.want == 0) {
            Bytes back;
            EXPECT_EQ(unwrap(kw_alg(16, c.pad), k16, wrapped, &back), 0);
            EXPECT_EQ(hex(back), hex(Bytes(c.key_len, 7)));
        }
    }
    // A wrapped key that unwraps to more than the 64 bytes of the secret-key
    // route fails without writing past that room.
    Bytes big(80, 9), wrapped(88);
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    int m = 0, f = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(e, EVP_aes_128_wrap(), nullptr, k16.data(), nullptr), 1);
    ASSERT_EQ(EVP_EncryptUpdate(e, wrapped.data(), &m, big.data(), 80), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(e, wrapped.data() + m, &f), 1);
    EVP_CIPHER_CTX_free(e);
    Bytes back;
    EXPECT_EQ(unwrap(R_CR_ID_AES_128_KW, k16, wrapped, &back), R_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(hex(back), "55");
}

// The shortest key a PWRI-KEK wrap takes; a decoded length byte under it is
// refused.
constexpr size_t kPwriShortestKey = 16;

// RFC 3211 wrap undone with OpenSSL's CBC cipher, step by step as the RFC
// describes the unwrap; empty when the length byte or the check bytes fail.
Bytes pwri_unwrap_openssl(const EVP_CIPHER* cbc, const Bytes& kek, const Bytes& iv, const Bytes& in) {
    const size_t b = static_cast<size_t>(EVP_CIPHER_block_size(cbc));
    const size_t n = in.size() / b;
    auto dec = [&](const unsigned char* ivp, unsigned char* buf, size_t len) {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(c, cbc, nullptr, kek.data(), ivp);
        EVP_CIPHER_CTX_set_padding(c, 0);
        int outl = 0;
        EVP_DecryptUpdate(c, buf, &outl, buf, static_cast<int>(len));
        EVP_CIPHER_CTX_free(c);
    };
    Bytes t = in;
    Bytes prev(t.begin() + static_cast<long>((n - 2) * b), t.begin() + static_cast<long>((n - 1) * b));
    dec(prev.data(), t.data() + (n - 1) * b, b);
    Bytes last(t.begin() + static_cast<long>((n - 1) * b), t.end());
    dec(last.data(), t.data(), (n - 1) * b);
    dec(iv.data(), t.data(), t.size());
    const size_t k = t[0];
    if (k < kPwriShortestKey || k + 4 > t.size()) return {};
    for (int i = 0; i < 3; ++i)
        if (static_cast<unsigned char>(t[1 + i] ^ t[4 + i]) != 0xFF) return {};
    return Bytes(t.begin() + 4, t.begin() + 4 + static_cast<long>(k));
}

void KeyWrap::expect_pwri_unwrap_as_openssl(R_CR* un, const EVP_CIPHER* cbc, const Bytes& kek, const Bytes& iv,
                                            const Bytes& wrapped) {
    const Bytes want = pwri_unwrap_openssl(cbc, kek, iv, wrapped);
    Bytes got;
    EXPECT_EQ(unwrap_with(un, wrapped, &got), want.empty() ? R_ERROR_BAD_DATA : 0);
    EXPECT_EQ(hex(got), want.empty() ? "55" : hex(want));
}

TEST_F(KeyWrap, PwriRoundTripAgainstOpenSsl) {
    struct Case {
        const char* name;
        int cipher;
        const EVP_CIPHER* (*evp)();
        size_t kek_len;
    } cases[] = {
        {"aes-128-cbc", R_CR_ID_AES_128_CBC, EVP_aes_128_cbc, 16},
        {"aes-256-cbc", R_CR_ID_AES_256_CBC, EVP_aes_256_cbc, 32},
        {"des-ede3-cbc", 44, EVP_des_ede3_cbc, 24},
    };
    std::mt19937 rng(3211);
    for (const Case& c : cases) {
        for (size_t len : {16u, 24u, 32u}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(len));
            Bytes kek(c.kek_len), key(len);
            for (auto& x : kek) x = static_cast<unsigned char>(rng());
            for (auto& x : key) x = static_cast<unsigned char>(rng());
            R_CR* cr = nullptr;
            ASSERT_EQ(object(R_CR_ID_KW_PWRI_KEK, kek, true, &cr, c.cipher), 0);
            Bytes wrapped(64);
            unsigned int n = 64;
            ASSERT_EQ(R_CR_keywrap_wrap(cr, skey(key), wrapped.data(), &n), 0);
            wrapped.resize(n);
            R_ITEM iv{0, nullptr};
            ASSERT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_KW_IV, &iv), 0);
            const Bytes iv1(iv.data, iv.data + iv.len);
            ASSERT_EQ(iv1.size(), static_cast<size_t>(EVP_CIPHER_iv_length(c.evp())));
            EXPECT_EQ(hex(pwri_unwrap_openssl(c.evp(), kek, iv1, wrapped)), hex(key));

            // A second wrap draws a new IV.
            n = 64;
            Bytes again(64);
            ASSERT_EQ(R_CR_keywrap_wrap(cr, skey(key), again.data(), &n), 0);
            ASSERT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_KW_IV, &iv), 0);
            EXPECT_NE(hex(Bytes(iv.data, iv.data + iv.len)), hex(iv1));

            // Our unwrap with the first IV recovers the key.
            R_CR* un = nullptr;
            ASSERT_EQ(object(R_CR_ID_KW_PWRI_KEK, kek, false, &un, c.cipher), 0);
            R_ITEM ivi{static_cast<unsigned int>(iv1.size()), const_cast<unsigned char*>(iv1.data())};
            ASSERT_EQ(R_CR_set_info(un, R_CR_INFO_ID_KW_IV, &ivi), 0);
            Bytes back;
            EXPECT_EQ(unwrap_with(un, wrapped, &back), 0);
            EXPECT_EQ(hex(back), hex(key));

            // A changed last byte turns the whole first block into noise:
            // its length byte and check bytes then pass only by chance (for
            // fewer than one IV in 10^8), and the verdict is the one RFC
            // 3211's steps give for that IV.
            Bytes bad = wrapped;
            bad[bad.size() - 1] ^= 0x80;
            expect_pwri_unwrap_as_openssl(un, c.evp(), kek, iv1, bad);

            // A byte of the IV changes the same byte of the decoded block and
            // nothing else: a check byte that is no longer the complement, or a
            // length byte under the shortest key or past the block, is always
            // refused.
            struct IvChange {
                const char* name;
                size_t at, mask;
            } changes[] = {
                {"check byte", 1, 0x80},
                {"length under the shortest key", 0, len ^ (kPwriShortestKey - 1)},
                {"length past the block", 0, len ^ (wrapped.size() - 3)},
            };
            for (const IvChange& ch : changes) {
                SCOPED_TRACE(ch.name);
                Bytes iv2 = iv1;
                iv2[ch.at] ^= static_cast<unsigned char>(ch.mask);
                R_ITEM changed{static_cast<unsigned int>(iv2.size()), iv2.data()};
                ASSERT_EQ(R_CR_set_info(un, R_CR_INFO_ID_KW_IV, &changed), 0);
                EXPECT_EQ(unwrap_with(un, wrapped, &back), R_ERROR_BAD_DATA);
                EXPECT_EQ(hex(back), "55");
            }
        }
    }
}

// The settings of the AES and PWRI objects may be made before init: the IV,
// the IV length (ignored), the PWRI cipher, the random object and the
// key-encoding format. An RFC 3394 IV set first is the one OpenSSL needs to
// open the wrap; a one-time pad set first is the PWRI padding, so two objects
// given the same pad and IV wrap alike. What these objects do not take is
// refused at once.
TEST_F(KeyWrap, SettingsBeforeInit) {
    const Bytes kek = unhex("000102030405060708090a0b0c0d0e0f");
    const Bytes key = unhex("00112233445566778899aabbccddeeff");
    const Bytes iv8 = unhex("0123456789abcdef");
    auto fresh = [&](int alg) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, alg, 0, &cr), 0);
        objs.push_back(cr);
        return cr;
    };
    auto wrap_once = [&](R_CR* cr, Bytes* out) {
        unsigned int n = 64;
        out->assign(n, 0);
        const int st = R_CR_keywrap_wrap(cr, skey(key), out->data(), &n);
        out->resize(st ? 0 : n);
        return st;
    };

    R_CR* kw = fresh(R_CR_ID_AES_128_KW);
    R_ITEM iv{8, const_cast<unsigned char*>(iv8.data())};
    int32_t iv_len = 8, format = 0;
    ASSERT_EQ(R_CR_set_info(kw, R_CR_INFO_ID_KW_IV, &iv), 0);
    ASSERT_EQ(R_CR_set_info(kw, R_CR_INFO_ID_KW_IV_LEN, &iv_len), 0);
    ASSERT_EQ(R_CR_set_info(kw, R_CR_INFO_ID_KW_FORMAT, &format), 0);
    ASSERT_EQ(R_CR_keywrap_init(kw, skey(kek), 0), 0);
    Bytes wrapped;
    ASSERT_EQ(wrap_once(kw, &wrapped), 0);
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(x, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    ASSERT_EQ(EVP_DecryptInit_ex(x, EVP_aes_128_wrap(), nullptr, kek.data(), iv8.data()), 1);
    Bytes plain(wrapped.size());
    int n = 0, m = 0;
    const int ok = EVP_DecryptUpdate(x, plain.data(), &n, wrapped.data(), static_cast<int>(wrapped.size()));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(x, plain.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(x);
    plain.resize(static_cast<size_t>(n + m));
    EXPECT_EQ(hex(plain), hex(key));

    // PWRI: cipher, IV and a one-time pad, all before init
    const Bytes iv16 = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    Bytes pad(64);
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<unsigned char>(0x30 + i);
    std::vector<Bytes> outs;
    for (int round = 0; round < 2; ++round) {
        R_CR* rnd = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_RANDOM, kOneTimePad, 0, &rnd), 0);
        objs.push_back(rnd);
        int32_t off = 0;
        ASSERT_EQ(R_CR_set_info(rnd, R_CR_INFO_ID_RANDOM_CONT_TEST, &off), 0);
        ASSERT_EQ(R_CR_random_seed(rnd, pad.data(), static_cast<unsigned int>(pad.size())), 0);
        R_CR* pw = fresh(R_CR_ID_KW_PWRI_KEK);
        int32_t cipher = R_CR_ID_AES_128_CBC;
        R_ITEM ivp{16, const_cast<unsigned char*>(iv16.data())};
        ASSERT_EQ(R_CR_set_info(pw, R_CR_INFO_ID_KW_CIPHER, &cipher), 0);
        ASSERT_EQ(R_CR_set_info(pw, R_CR_INFO_ID_KW_IV, &ivp), 0);
        ASSERT_EQ(R_CR_set_info(pw, R_CR_INFO_ID_KW_RANDOM, rnd), 0);
        ASSERT_EQ(R_CR_keywrap_init(pw, skey(kek), 0), 0);
        Bytes out;
        ASSERT_EQ(wrap_once(pw, &out), 0);
        EXPECT_EQ(hex(pwri_unwrap_openssl(EVP_aes_128_cbc(), kek, iv16, out)), hex(key));
        outs.push_back(out);
    }
    EXPECT_EQ(hex(outs[0]), hex(outs[1]));

    // refused before init: settings of the RSA objects, and a random object
    // that is not one
    uint32_t len16 = 16;
    int32_t kdf = R_CR_ID_KDF_SS_SHA256;
    EXPECT_EQ(R_CR_set_info(fresh(R_CR_ID_AES_128_KW), R_CR_INFO_ID_KEY_LEN, &len16), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_set_info(fresh(R_CR_ID_KW_PAD_AES_128), R_CR_INFO_ID_KW_KEM_KDF_ALG, &kdf), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_set_info(fresh(R_CR_ID_KW_PWRI_KEK), R_CR_INFO_ID_RSA_OAEP_DIGEST, &kdf), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_set_info(fresh(R_CR_ID_KW_PWRI_KEK), R_CR_INFO_ID_KW_RANDOM, fresh(R_CR_ID_AES_128_KW)),
              R_ERROR_BAD_TYPE);
}

TEST_F(KeyWrap, PwriRefusesBadLengths) {
    const Bytes kek(16, 3);
    for (size_t len : {15u, 33u}) {
        SCOPED_TRACE(len);
        Bytes out;
        EXPECT_NE(wrap(R_CR_ID_KW_PWRI_KEK, kek, Bytes(len, 1), &out, R_CR_ID_AES_128_CBC), 0);
    }
    R_CR* un = nullptr;
    ASSERT_EQ(object(R_CR_ID_KW_PWRI_KEK, kek, false, &un, R_CR_ID_AES_128_CBC), 0);
    Bytes iv(16, 0);
    R_ITEM ivi{16, iv.data()};
    ASSERT_EQ(R_CR_set_info(un, R_CR_INFO_ID_KW_IV, &ivi), 0);
    Bytes back;
    EXPECT_NE(unwrap_with(un, Bytes(56, 1), &back), 0);
    EXPECT_EQ(hex(back), "55");
}

}  // namespace

namespace {

// Every public init of the class keys the object with the key-encryption
// key; RFC 3394 section 4.1 then wraps to the published value.
TEST_F(KeyWrap, EveryInitEntryKeysTheObject) {
    const Vector& v = kRfcVectors[0];
    const Bytes kek = unhex(v.kek), key = unhex(v.key);
    struct Entry {
        const char* name;
        int (*init)(R_CR*, void*, int);
    } entries[] = {
        {"R_CR_keywrap_init", R_CR_keywrap_init},
        {"R_CR_keywrap_wrap_pkey", R_CR_keywrap_wrap_pkey},
        {"R_CR_keywrap_unwrap_pkey", R_CR_keywrap_unwrap_pkey},
        {"R_CR_keywrap_init_wrap", R_CR_keywrap_init_wrap},
        {"R_CR_keywrap_init_unwrap", R_CR_keywrap_init_unwrap},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_AES_128_KW, 0, &cr), 0);
        objs.push_back(cr);
        ASSERT_EQ(e.init(cr, skey(kek), 0), 0);
        unsigned char out[24];
        unsigned int n = sizeof out;
        ASSERT_EQ(R_CR_keywrap_wrap(cr, skey(key), out, &n), 0);
        EXPECT_EQ(hex(Bytes(out, out + n)), lower(v.wrapped));
    }
}

// The key-based inits check the key-encryption key against the crypto
// context's minimum strength: a secret key has the strength of its length.
// A wrap prepared with R_CR_keywrap_init_wrap and an unwrap prepared with
// R_CR_keywrap_init_unwrap reproduce RFC 3394 section 4.1 to 4.3.
TEST(KeyWrapStrength, KeyBasedInitsCheckTheSecretKeyStrength) {
    ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
    struct Case {
        uint32_t minimum;  // of signing and encrypting (wrap)
        uint32_t other;    // of verifying and decrypting (unwrap)
        size_t vector;     // of kRfcVectors
        int wrap_status, unwrap_status;
    } cases[] = {
        {112, 80, 0, R_ERROR_NONE, R_ERROR_NONE},         {128, 128, 0, R_ERROR_NONE, R_ERROR_NONE},
        {192, 80, 0, R_ERROR_BAD_STRENGTH, R_ERROR_NONE}, {80, 192, 0, R_ERROR_NONE, R_ERROR_BAD_STRENGTH},
        {192, 192, 1, R_ERROR_NONE, R_ERROR_NONE},        {256, 256, 1, R_ERROR_BAD_STRENGTH, R_ERROR_BAD_STRENGTH},
        {256, 256, 2, R_ERROR_NONE, R_ERROR_NONE},
    };
    for (const Case& c : cases) {
        const Vector& v = kRfcVectors[c.vector];
        SCOPED_TRACE(std::string(v.name) + " minimum " + std::to_string(c.minimum) + "/" + std::to_string(c.other));
        R_LIB_CTX* lib = nullptr;
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), R_ERROR_NONE);
        uint32_t a = c.other, b = c.minimum;
        ASSERT_EQ(r_lib_ctx_call_set_info(lib, R_LIB_CTX_INFO_STRENGTH_A, &a), R_ERROR_NONE);
        ASSERT_EQ(r_lib_ctx_call_set_info(lib, R_LIB_CTX_INFO_STRENGTH_B, &b), R_ERROR_NONE);
        R_CR_CTX* cctx = nullptr;
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &cctx), R_ERROR_NONE);
        const Bytes kek = unhex(v.kek), key = unhex(v.key), wrapped = unhex(v.wrapped);
        R_ITEM kek_item{static_cast<unsigned int>(kek.size()), const_cast<unsigned char*>(kek.data())};
        R_ITEM key_item{static_cast<unsigned int>(key.size()), const_cast<unsigned char*>(key.data())};
        R_ITEM mark{1, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("U"))};
        R_SKEY *k = nullptr, *plain = nullptr, *target = nullptr;
        ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &kek_item, &k), 0);
        ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &key_item, &plain), 0);
        ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &mark, &target), 0);
        const int alg = kw_alg(kek.size(), false);

        R_CR* w = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, alg, 0, &w), 0);
        EXPECT_EQ(R_CR_keywrap_init_wrap(w, k, 0), c.wrap_status);
        if (c.wrap_status == R_ERROR_NONE) {
            unsigned char out[40];
            unsigned int n = sizeof out;
            ASSERT_EQ(R_CR_keywrap_wrap(w, plain, out, &n), 0);
            EXPECT_EQ(hex(Bytes(out, out + n)), lower(v.wrapped));
        }
        R_CR* u = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, alg, 0, &u), 0);
        EXPECT_EQ(R_CR_keywrap_init_unwrap(u, k, 0), c.unwrap_status);
        if (c.unwrap_status == R_ERROR_NONE) {
            void* t = target;
            ASSERT_EQ(R_CR_keywrap_unwrap(u, wrapped.data(), static_cast<unsigned int>(wrapped.size()), &t), 0);
            R_ITEM got{0, nullptr};
            ASSERT_EQ(R_SKEY_get_info(target, R_SKEY_INFO_ID_BYTES, &got), 0);
            EXPECT_EQ(hex(Bytes(got.data, got.data + got.len)), hex(key));
        }
        R_CR_free(w);
        R_CR_free(u);
        R_SKEY_free(k);
        R_SKEY_free(plain);
        R_SKEY_free(target);
        R_CR_CTX_free(cctx);
        R_LIB_CTX_delete(lib);
    }
}

}  // namespace

namespace {

// ASN1_get_object's result bit for a header it cannot read.
constexpr int kAsn1BadHeader = 0x80;

// One element of a DER encoding: where it starts, the lengths of its header
// and contents, its class and tag, and whether it holds other elements.
struct DerElement {
    size_t offset = 0, header = 0, length = 0;
    int cls = 0, tag = 0;
    bool constructed = false;
};

// The elements of der[from, to) in encoding order, each constructed element
// followed by those inside it, as OpenSSL's decoder reads them; false when
// the bytes are not DER.
bool der_elements(const Bytes& der, size_t from, size_t to, std::vector<DerElement>* out) {
    while (from < to) {
        const unsigned char* p = der.data() + from;
        long len = 0;
        int tag = 0, cls = 0;
        const int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(to - from));
        // an indefinite length (the constructed bit with 1) is BER, not DER
        if ((r & kAsn1BadHeader) != 0 || r == (V_ASN1_CONSTRUCTED | 1)) return false;
        DerElement e;
        e.offset = from;
        e.header = static_cast<size_t>(p - (der.data() + from));
        e.length = static_cast<size_t>(len);
        e.cls = cls;
        e.tag = tag;
        e.constructed = (r & V_ASN1_CONSTRUCTED) != 0;
        out->push_back(e);
        const size_t body = from + e.header;
        if (e.constructed && !der_elements(der, body, body + e.length, out)) return false;
        from = body + e.length;
    }
    return true;
}

// A CMS message that the openssl tool encrypts for a password recipient:
// PBKDF2 gives the KEK, our PWRI-KEK object unwraps the content key with
// it, and that key decrypts the content with OpenSSL. The tool draws the
// salt, the IVs and the content key afresh for every message, so the fields
// are read from the DER itself, whatever bytes they hold.
TEST_F(KeyWrap, PwriUnwrapsOpensslCmsMessages) {
    const halvtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string msg = dir.file("msg.txt"), der_path = dir.file("msg.der");
    const std::string text = "a message for a password recipient, longer than a block";
    halvtest::write_file(msg, text);
    struct Case {
        const char* flag;
        int cipher;
        const EVP_CIPHER* (*evp)();
    } cases[] = {
        {"-aes128", R_CR_ID_AES_128_CBC, EVP_aes_128_cbc},
        {"-aes256", R_CR_ID_AES_256_CBC, EVP_aes_256_cbc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        ASSERT_TRUE(halvtest::openssl(std::string("cms -encrypt ") + c.flag + " -in " + msg + " -outform DER -out " +
                                      der_path + " -pwri_password 'correct horse'"));
        const std::string file = halvtest::read_file(der_path);
        const Bytes der(file.begin(), file.end());
        std::vector<DerElement> els;
        ASSERT_TRUE(der_elements(der, 0, der.size(), &els));
        auto contents = [&](const DerElement& e) {
            return Bytes(der.begin() + static_cast<long>(e.offset + e.header),
                         der.begin() + static_cast<long>(e.offset + e.header + e.length));
        };
        auto universal = [](const DerElement& e, int tag) { return e.cls == V_ASN1_UNIVERSAL && e.tag == tag; };
        std::vector<Bytes> octets;
        Bytes iterations;
        const DerElement* content = nullptr;
        for (size_t i = 0; i < els.size(); ++i) {
            if (universal(els[i], V_ASN1_OCTET_STRING)) octets.push_back(contents(els[i]));
            // PBKDF2's iteration count follows its salt
            if (universal(els[i], V_ASN1_INTEGER) && i > 0 && universal(els[i - 1], V_ASN1_OCTET_STRING) &&
                iterations.empty())
                iterations = contents(els[i]);
            // the encrypted content, [0] IMPLICIT OCTET STRING
            if (els[i].cls == V_ASN1_CONTEXT_SPECIFIC && els[i].tag == 0 && !els[i].constructed) content = &els[i];
        }
        // salt, KEK IV, wrapped content key, content IV.
        ASSERT_EQ(octets.size(), 4u);
        ASSERT_FALSE(iterations.empty());
        ASSERT_NE(content, nullptr);
        int iteration_count = 0;
        for (unsigned char b : iterations) iteration_count = iteration_count * 256 + b;
        const EVP_CIPHER* cipher = c.evp();
        Bytes kek(static_cast<size_t>(EVP_CIPHER_key_length(cipher)));
        const char* pw = "correct horse";
        ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(pw, static_cast<int>(std::strlen(pw)), octets[0].data(),
                                         static_cast<int>(octets[0].size()), iteration_count,
                                         static_cast<int>(kek.size()), kek.data()),
                  1);
        R_CR* un = nullptr;
        ASSERT_EQ(object(R_CR_ID_KW_PWRI_KEK, kek, false, &un, c.cipher), 0);
        R_ITEM ivi{static_cast<unsigned int>(octets[1].size()), octets[1].data()};
        ASSERT_EQ(R_CR_set_info(un, R_CR_INFO_ID_KW_IV, &ivi), 0);
        Bytes cek;
        ASSERT_EQ(unwrap_with(un, octets[2], &cek), 0);
        ASSERT_EQ(cek.size(), static_cast<size_t>(EVP_CIPHER_key_length(cipher)));

        const Bytes enc = contents(*content);
        const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> x(EVP_CIPHER_CTX_new(),
                                                                                EVP_CIPHER_CTX_free);
        Bytes plain(enc.size() + static_cast<size_t>(EVP_CIPHER_block_size(cipher)));
        int n = 0, m = 0;
        ASSERT_EQ(EVP_DecryptInit_ex(x.get(), cipher, nullptr, cek.data(), octets[3].data()), 1);
        ASSERT_EQ(EVP_DecryptUpdate(x.get(), plain.data(), &n, enc.data(), static_cast<int>(enc.size())), 1);
        ASSERT_EQ(EVP_DecryptFinal_ex(x.get(), plain.data() + n, &m), 1);
        EXPECT_EQ(std::string(plain.begin(), plain.begin() + n + m), text);

        // The wrong password gives another KEK, under which the length byte
        // and the check bytes are those of a random block: refused but for
        // fewer than one message in 10^8, which RFC 3211's steps then accept
        // too.
        kek[0] ^= 1;
        R_CR* wrong = nullptr;
        ASSERT_EQ(object(R_CR_ID_KW_PWRI_KEK, kek, false, &wrong, c.cipher), 0);
        ASSERT_EQ(R_CR_set_info(wrong, R_CR_INFO_ID_KW_IV, &ivi), 0);
        expect_pwri_unwrap_as_openssl(wrong, cipher, kek, octets[1], octets[2]);
    }
}

}  // namespace
