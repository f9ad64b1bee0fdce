// DES, triple DES, DES-X, RC2, RC4 and RC5 through the public crypto API:
// operation objects made from the library's resource list and keyed with
// secret-key objects. Published known answers (FIPS 81, SP 800-20,
// SP 800-67, RFC 2268, RFC 6229, the RC5 paper), random differential runs
// against OpenSSL with its legacy provider for every mode at random lengths
// and splits, and the range checks of the RC2 and RC5 parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/legacy/r_legacy.h"
#include "support/legacy_crypto.h"

using namespace legacytest;

namespace {

// Algorithm ids of the toolkit's algorithm table.
enum : int32_t {
    kRc4 = 5,
    kDesEcb = 29,
    kDesCfb = 30,
    kDesCbc = 31,
    kDesEde = 32,
    kDesEde3 = 33,
    kRc2Cbc = 37,
    kRc2Ecb = 38,
    kRc2Cfb = 39,
    kRc2Ofb = 40,
    kDesEdeCbc = 43,
    kDesEde3Cbc = 44,
    kDesOfb = 45,
    kDesEdeCfb = 60,
    kDesEde3Cfb = 61,
    kDesEdeOfb = 62,
    kDesEde3Ofb = 63,
    kDesxCbc = 80,
    kRc2_40Cbc = 98,
    kRc5CbcNoPad = 118,
    kRc5Cbc = 120,
    kRc5Ecb = 121,
    kRc5Cfb = 122,
    kRc5Ofb = 123,
};
constexpr int kPadNone = 0;
constexpr int kPadPkcs5 = 1;
constexpr int kInfoParam = 41001;  // RC2 effective bits, RC5 rounds
constexpr int kInfoWeakCheck = 41019;

class Legacy : public CryptoCtx {};

struct Kat {
    int32_t alg;
    const char *key, *iv, *pt, *ct;
};

// DES: FIPS 81's ECB and CBC examples, SP 800-20's variable-plaintext and
// variable-key rows and the classic worked example; triple DES: SP 800-67's
// three-key example.
const Kat kDesKats[] = {
    {kDesEcb, "0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815"},
    {kDesEcb, "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
    {kDesEcb, "0101010101010101", "", "8000000000000000", "95f8a5e5dd31d900"},
    {kDesEcb, "0101010101010101", "", "4000000000000000", "dd7f121ca5015619"},
    {kDesEcb, "8001010101010101", "", "0000000000000000", "95a8d72813daa94d"},
    {kDesCbc, "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {kDesEde3, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
};

TEST_F(Legacy, DesAndTripleDesKnownAnswers) {
    for (const Kat& k : kDesKats) {
        const Bytes key = hex(k.key), iv = hex(k.iv), pt = hex(k.pt), ct = hex(k.ct);
        const Bytes* ivp = iv.empty() ? nullptr : &iv;
        EXPECT_EQ(tohex(crypt(k.alg, key, ivp, pt, true, kPadNone)), k.ct) << k.key;
        EXPECT_EQ(tohex(crypt(k.alg, key, ivp, ct, false, kPadNone)), k.pt) << k.key;
    }
}

// Every mode of every DES-family and RC2 algorithm against OpenSSL, at random
// keys, lengths and splits of the input into updates, both directions.
struct DiffCase {
    int32_t alg;
    const char* evp;
    size_t key_len;
    bool block;  // whole blocks with padding; else any length
    int rc2_bits;
};
const DiffCase kDiffCases[] = {
    {kDesEcb, "DES-ECB", 8, true, 0},
    {kDesCbc, "DES-CBC", 8, true, 0},
    {kDesCfb, "DES-CFB", 8, false, 0},
    {kDesOfb, "DES-OFB", 8, false, 0},
    {kDesEde, "DES-EDE-ECB", 16, true, 0},
    {kDesEdeCbc, "DES-EDE-CBC", 16, true, 0},
    {kDesEdeCfb, "DES-EDE-CFB", 16, false, 0},
    {kDesEdeOfb, "DES-EDE-OFB", 16, false, 0},
    {kDesEde3, "DES-EDE3-ECB", 24, true, 0},
    {kDesEde3Cbc, "DES-EDE3-CBC", 24, true, 0},
    {kDesEde3Cfb, "DES-EDE3-CFB", 24, false, 0},
    {kDesEde3Ofb, "DES-EDE3-OFB", 24, false, 0},
    {kDesxCbc, "DESX-CBC", 24, true, 0},
    {kRc2_40Cbc, "RC2-40-CBC", 5, true, 40},
    {kRc2Ecb, "RC2-ECB", 0, true, 0},
    {kRc2Cbc, "RC2-CBC", 0, true, 0},
    {kRc2Cfb, "RC2-CFB", 0, false, 0},
    {kRc2Ofb, "RC2-OFB", 0, false, 0},
    {kRc4, "RC4", 0, false, 0},
};

TEST_F(Legacy, RandomDifferentialAgainstOpenSsl) {
    std::mt19937 rng(20261212);
    for (const DiffCase& c : kDiffCases) {
        for (int iter = 0; iter < 16; ++iter) {
            const bool rc2 = std::string(c.evp).rfind("RC2", 0) == 0;
            size_t kl = c.key_len ? c.key_len : 1 + rng() % (rc2 ? 128 : 256);
            int bits = c.rc2_bits;
            if (rc2 && !bits) bits = iter % 4 == 0 ? static_cast<int>(8 * kl) : 1 + static_cast<int>(rng() % 1024);
            const Bytes key = random_bytes(rng, kl);
            const bool has_iv =
                c.alg != kDesEcb && c.alg != kDesEde && c.alg != kDesEde3 && c.alg != kRc2Ecb && c.alg != kRc4;
            const Bytes iv = has_iv ? random_bytes(rng, 8) : Bytes{};
            const size_t len = rng() % 200;
            const Bytes pt = random_bytes(rng, len);
            const std::vector<size_t> splits = random_splits(rng, len);
            const int pad = c.block ? kPadPkcs5 : kPadNone;
            const Bytes want = evp_cipher(c.evp, key, iv, pt, true, c.block, bits);
            const int32_t param_id = rc2 && c.rc2_bits == 0 ? kInfoParam : 0;
            const Bytes got = crypt(c.alg, key, has_iv ? &iv : nullptr, pt, true, pad, splits, param_id, bits);
            ASSERT_EQ(tohex(got), tohex(want)) << c.evp << " key " << tohex(key) << " len " << len;
            const Bytes back = crypt(c.alg, key, has_iv ? &iv : nullptr, got, false, pad,
                                     random_splits(rng, got.size()), param_id, bits);
            ASSERT_EQ(tohex(back), tohex(pt)) << c.evp;
        }
    }
}

TEST_F(Legacy, TwoKeyTripleDesIsTheThreeKeyFormK1K2K1) {
    std::mt19937 rng(7);
    const Bytes k2 = random_bytes(rng, 16), pt = random_bytes(rng, 64), iv = random_bytes(rng, 8);
    Bytes k3 = k2;
    k3.insert(k3.end(), k2.begin(), k2.begin() + 8);
    EXPECT_EQ(tohex(crypt(kDesEdeCbc, k2, &iv, pt, true, kPadNone)),
              tohex(crypt(kDesEde3Cbc, k3, &iv, pt, true, kPadNone)));
    Cipher c(this, kDesEde);
    EXPECT_EQ(c.init(k3, nullptr, true), R_ERROR_BAD_LENGTH) << "two-key triple DES takes 16 bytes";
}

TEST_F(Legacy, DesxWithZeroWhiteningIsDes) {
    std::mt19937 rng(11);
    const Bytes k = random_bytes(rng, 8), iv = random_bytes(rng, 8), pt = random_bytes(rng, 48);
    Bytes kx = k;
    kx.resize(24, 0);
    EXPECT_EQ(tohex(crypt(kDesxCbc, kx, &iv, pt, true, kPadNone)), tohex(crypt(kDesCbc, k, &iv, pt, true, kPadNone)));
}

// The 64 weak, semi-weak and possibly weak keys are refused only with the
// check on; parity bits play no part.
TEST_F(Legacy, WeakKeyCheck) {
    struct {
        int32_t alg;
        const char* key;
        bool weak;
    } cases[] = {
        {kDesCbc, "0000000000000000", true},  // weak apart from parity
        {kDesCbc, "0101010101010101", true},
        {kDesCbc, "fefefefefefefefe", true},
        {kDesCbc, "01fe01fe01fe01fe", true},  // semi-weak
        {kDesCbc, "1f1f01010e0e0101", true},  // possibly weak
        {kDesCbc, "0123456789abcdef", false},
        {kDesEdeCbc, "0123456789abcdef0101010101010101", true},
        {kDesEdeCbc, "01010101010101010123456789abcdef", true},
        {kDesEdeCbc, "0123456789abcdef23456789abcdef01", false},
    };
    const Bytes iv(8, 0);
    for (const auto& c : cases) {
        const Bytes key = hex(c.key);
        Cipher on(this, c.alg);
        ASSERT_EQ(on.set_int(kInfoWeakCheck, 1), 0);
        EXPECT_EQ(on.init(key, &iv, true), c.weak ? R_ERROR_BAD_DATA : 0) << c.key;
        Cipher off(this, c.alg);
        EXPECT_EQ(off.init(key, &iv, true), 0) << c.key << " is accepted with the check off";
    }
}

TEST_F(Legacy, DesKeyedForDecryptionCannotTurnToEncryptionWithoutTheKey) {
    const Bytes key = hex("0123456789abcdef"), iv(8, 1);
    Cipher c(this, kDesCbc);
    ASSERT_EQ(c.init(key, &iv, false), 0);
    EXPECT_NE(c.init(nullptr, &iv, true), 0);
    ASSERT_EQ(c.init(key, &iv, true), 0) << "a new key serves";
}

// RFC 2268 section 5 (effective bits 63, 64, 128, 129 among them).
TEST_F(Legacy, Rc2Rfc2268Vectors) {
    struct {
        const char* key;
        int bits;
        const char *pt, *ct;
    } v[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
         "5b78d3a43dfff1f1"},
    };
    for (const auto& t : v) {
        const Bytes key = hex(t.key), pt = hex(t.pt);
        EXPECT_EQ(tohex(crypt(kRc2Ecb, key, nullptr, pt, true, kPadNone, {}, kInfoParam, t.bits)), t.ct) << t.key;
        EXPECT_EQ(tohex(crypt(kRc2Ecb, key, nullptr, hex(t.ct), false, kPadNone, {}, kInfoParam, t.bits)), t.pt);
    }
}

TEST_F(Legacy, Rc2EffectiveBitsAreRangeChecked) {
    const Bytes key(16, 0x5a), iv(8, 0);
    for (int32_t bad : {0, -1, 1025, 1 << 20}) {
        // Set before the first init the value waits for the object to bind
        // and is refused then; set afterwards it is refused at once.
        Cipher c(this, kRc2Cbc);
        ASSERT_EQ(c.set_int(kInfoParam, bad), 0);
        EXPECT_EQ(c.init(key, &iv, true), R_ERROR_BAD_VALUE) << bad;
        Cipher d(this, kRc2Cbc);
        ASSERT_EQ(d.init(key, &iv, true), 0);
        EXPECT_EQ(d.set_int(kInfoParam, bad), R_ERROR_BAD_VALUE) << bad;
        EXPECT_EQ(d.get_int(kInfoParam), 128) << "a refused value is not kept";
    }
    for (int32_t good : {1, 40, 1024}) {
        Cipher c(this, kRc2Cbc);
        ASSERT_EQ(c.set_int(kInfoParam, good), 0) << good;
        ASSERT_EQ(c.init(key, &iv, true), 0);
        EXPECT_EQ(c.get_int(kInfoParam), good);
    }
    // Without a setting the key's length in bits applies.
    Cipher c(this, kRc2Cbc);
    ASSERT_EQ(c.init(Bytes(5, 0x11), &iv, true), 0);
    EXPECT_EQ(c.get_int(kInfoParam), 40);
}

// RFC 6229: keystream at offsets 0 and 16 for the 40- and 64-bit keys.
TEST_F(Legacy, Rc4Rfc6229Keystream) {
    struct {
        const char *key, *stream;
    } v[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708", "97ab8a1bf0afb96132f2f67258da15a88263efdb45c4a18684ef87e6b19e5b09"},
    };
    for (const auto& t : v) {
        const Bytes zeros(32, 0);
        EXPECT_EQ(tohex(crypt(kRc4, hex(t.key), nullptr, zeros, true, kPadNone, {5, 11})), t.stream) << t.key;
    }
    Cipher c(this, kRc4);
    EXPECT_NE(c.init(Bytes(257, 1), nullptr, true), 0) << "an RC4 key has at most 256 bytes";
}

// The four RC4 records give one keystream for keys of 1, 16 and 256 bytes
// over messages split at every offset.
TEST_F(Legacy, Rc4RecordsAgree) {
    std::mt19937 rng(3);
    R_MEM* m = nullptr;
    ASSERT_EQ(R_MEM_new_default(&m), 0);
    const R_CK_CIPHER_IMPL* recs[] = {ri_impl_rc4_c_fast(), ri_impl_rc4_k8_64(), ri_impl_rc4_786_64(),
                                      ri_impl_rc4_core2_64()};
    for (size_t kl : {1u, 16u, 256u}) {
        const Bytes key = random_bytes(rng, kl);
        for (size_t len : {1u, 7u, 8u, 9u, 1000u}) {
            const Bytes in = random_bytes(rng, len + 1);
            const Bytes want = evp_cipher("RC4", key, {}, Bytes(in.begin() + 1, in.end()), true, false);
            for (const R_CK_CIPHER_IMPL* r : recs) {
                for (size_t cut = 0; cut <= len; cut += len > 64 ? 97 : 1) {
                    R_CK_CIPHER_CTX* ctx = nullptr;
                    ASSERT_EQ(ri_cipher_ctx_new(&ctx, r, m), 0);
                    ASSERT_EQ(ri_cipher_ctx_keyed_op(ctx, key.data(), static_cast<unsigned int>(kl), 1, 0), 0);
                    // Unaligned input, output at another offset.
                    Bytes out(len + 3);
                    ASSERT_EQ(ri_cipher_ctx_process(ctx, out.data() + 3, in.data() + 1, static_cast<unsigned int>(cut)),
                              0);
                    ASSERT_EQ(ri_cipher_ctx_process(ctx, out.data() + 3 + cut, in.data() + 1 + cut,
                                                    static_cast<unsigned int>(len - cut)),
                              0);
                    EXPECT_EQ(tohex(Bytes(out.begin() + 3, out.end())), tohex(want)) << r->name << " cut " << cut;
                    ri_cipher_ctx_free(ctx);
                }
            }
        }
    }
    R_MEM_delete(&m);
}

// RC5-32/12/16 known answers of the RC5 paper (RFC 2040's reference), each
// ciphertext the next plaintext.
TEST_F(Legacy, Rc5KnownAnswers) {
    struct {
        const char *key, *pt, *ct;
    } v[] = {
        {"00000000000000000000000000000000", "0000000000000000", "21a5dbee154b8f6d"},
        {"915f4619be41b2516355a50110a9ce91", "21a5dbee154b8f6d", "f7c013ac5b2b8952"},
        {"783348e75aeb0f2fd7b169bb8dc16787", "f7c013ac5b2b8952", "2f42b3b70369fc92"},
        {"dc49db1375a5584f6485b413b5f12baf", "2f42b3b70369fc92", "65c178b284d197cc"},
        {"5269f149d41ba0152497574d7f153125", "65c178b284d197cc", "eb44e415da319824"},
    };
    for (const auto& t : v) {
        EXPECT_EQ(tohex(crypt(kRc5Ecb, hex(t.key), nullptr, hex(t.pt), true, kPadNone, {}, kInfoParam, 12)), t.ct);
        EXPECT_EQ(tohex(crypt(kRc5Ecb, hex(t.key), nullptr, hex(t.ct), false, kPadNone, {}, kInfoParam, 12)), t.pt);
        EXPECT_EQ(tohex(crypt(kRc5Ecb, hex(t.key), nullptr, hex(t.pt), true, kPadNone)), t.ct)
            << "12 rounds without a setting";
    }
}

// Round counts the block functions do not run are refused, not replaced.
TEST_F(Legacy, Rc5RoundsAreRangeChecked) {
    const Bytes key(16, 7), iv(8, 0), pt(24, 3);
    for (int32_t bad : {-1, 21, 255, 256}) {
        Cipher c(this, kRc5Cbc);
        ASSERT_EQ(c.set_int(kInfoParam, bad), 0);
        EXPECT_EQ(c.init(key, &iv, true), R_ERROR_BAD_VALUE) << bad;
        Cipher d(this, kRc5Cbc);
        ASSERT_EQ(d.init(key, &iv, true), 0);
        EXPECT_EQ(d.set_int(kInfoParam, bad), R_ERROR_BAD_VALUE) << bad;
    }
    EXPECT_EQ(tohex(crypt(kRc5Cbc, key, &iv, pt, true, kPadNone, {}, kInfoParam, 0)),
              tohex(crypt(kRc5Cbc, key, &iv, pt, true, kPadNone, {}, kInfoParam, 12)))
        << "0 asks for the default of 12";
    EXPECT_NE(tohex(crypt(kRc5Cbc, key, &iv, pt, true, kPadNone, {}, kInfoParam, 20)),
              tohex(crypt(kRc5Cbc, key, &iv, pt, true, kPadNone, {}, kInfoParam, 16)));
}

// RC5's modes, built on the known-answer ECB: CBC, 64-bit CFB and OFB over
// random lengths and splits decrypt what they encrypt and match their
// definitions over ECB.
TEST_F(Legacy, Rc5ModesFollowEcb) {
    std::mt19937 rng(5);
    for (int iter = 0; iter < 20; ++iter) {
        const int32_t rounds = 1 + static_cast<int32_t>(rng() % 20);
        const Bytes key = random_bytes(rng, 1 + rng() % 255), iv = random_bytes(rng, 8);
        const size_t blocks = 1 + rng() % 8;
        const Bytes pt = random_bytes(rng, blocks * 8);
        auto ecb = [&](const Bytes& b) {
            return crypt(kRc5Ecb, key, nullptr, b, true, kPadNone, {}, kInfoParam, rounds);
        };
        Bytes cbc, cfb, ofb, reg = iv, oreg = iv;
        for (size_t i = 0; i < blocks; ++i) {
            Bytes x(pt.begin() + 8 * i, pt.begin() + 8 * i + 8);
            Bytes y = x;
            for (int k = 0; k < 8; ++k) y[k] ^= reg[k];
            reg = ecb(y);
            cbc.insert(cbc.end(), reg.begin(), reg.end());
        }
        reg = iv;
        for (size_t i = 0; i < blocks; ++i) {
            const Bytes e = ecb(reg), o = ecb(oreg);
            oreg = o;
            for (int k = 0; k < 8; ++k) {
                reg[k] = static_cast<unsigned char>(pt[8 * i + k] ^ e[k]);
                cfb.push_back(reg[k]);
                ofb.push_back(static_cast<unsigned char>(pt[8 * i + k] ^ o[k]));
            }
        }
        const auto splits = random_splits(rng, pt.size());
        EXPECT_EQ(tohex(crypt(kRc5CbcNoPad, key, &iv, pt, true, kPadNone, splits, kInfoParam, rounds)), tohex(cbc));
        EXPECT_EQ(tohex(crypt(kRc5Cfb, key, &iv, pt, true, kPadNone, splits, kInfoParam, rounds)), tohex(cfb));
        EXPECT_EQ(tohex(crypt(kRc5Ofb, key, &iv, pt, true, kPadNone, splits, kInfoParam, rounds)), tohex(ofb));
        EXPECT_EQ(tohex(crypt(kRc5Cfb, key, &iv, cfb, false, kPadNone, splits, kInfoParam, rounds)), tohex(pt));
        const Bytes padded = crypt(kRc5Cbc, key, &iv, pt, true, kPadPkcs5, splits, kInfoParam, rounds);
        EXPECT_EQ(tohex(crypt(kRc5Cbc, key, &iv, padded, false, kPadPkcs5, {}, kInfoParam, rounds)), tohex(pt));
    }
}

// Keys, key copies and schedules are wiped before their memory goes back:
// no freed block holds the key or a run of the round keys, the RC5 schedule
// left behind by a re-keying with more rounds included.
TEST_F(Legacy, KeysAndSchedulesAreWipedBeforeRelease) {
    struct {
        int32_t alg;
        size_t key_len;
        bool iv;
    } cases[] = {{kDesCbc, 8, true},  {kDesEde, 16, false}, {kDesEde3Cfb, 24, true}, {kDesxCbc, 24, true},
                 {kRc2Cbc, 16, true}, {kRc4, 16, false},    {kRc5Cbc, 16, true}};
    std::mt19937 rng(99);
    for (const auto& c : cases) {
        crapi_test::RecordingMem rec{};
        rec.mem.method = &crapi_test::kRecMethod;
        const Bytes key = random_bytes(rng, c.key_len), iv = random_bytes(rng, 8), pt = random_bytes(rng, 40);
        R_CR* cr = nullptr;
        ASSERT_EQ(R_CR_new_ef(&cctx.base, &rec.mem, R_CR_CLASS_CIPHER, c.alg, 0, &cr), 0) << c.alg;
        R_SKEY* sk = nullptr;
        R_ITEM k{static_cast<unsigned int>(key.size()), const_cast<unsigned char*>(key.data())};
        ASSERT_EQ(R_SKEY_new_ef(lib, nullptr, 1, &k, &sk), 0);
        R_ITEM v{8, const_cast<unsigned char*>(iv.data())};
        int32_t rounds[] = {8, 20};
        for (int pass = 0; pass < 2; ++pass) {
            if (c.alg == kRc5Cbc) {
                ASSERT_EQ(R_CR_set_info(cr, kInfoParam, &rounds[pass]), 0);
            }
            ASSERT_EQ(R_CR_cipher_encrypt_init(cr, sk, c.iv ? &v : nullptr), 0) << c.alg;
            Bytes out(pt.size() + 16);
            unsigned int n = static_cast<unsigned int>(out.size());
            ASSERT_EQ(R_CR_cipher(cr, pt.data(), static_cast<unsigned int>(pt.size()), out.data(), &n), 0);
        }
        R_CR_free(cr);
        R_SKEY_free(sk);
        EXPECT_TRUE(rec.live.empty()) << c.alg << ": every block is given back";
        EXPECT_FALSE(rec.freed.empty()) << c.alg;
        EXPECT_FALSE(crapi_test::freedContains(rec, key.data(), key.size())) << c.alg;
        EXPECT_FALSE(crapi_test::freedContains(rec, key.data(), 8)) << c.alg;
        // The schedules the object held, rebuilt here: no freed block holds
        // a run of their round keys.
        if (c.alg == kDesCbc) {
            unsigned char ks[R_DES_SCHEDULE_SIZE];
            ri_des_key_expand(ks, key.data());
            EXPECT_FALSE(crapi_test::freedContains(rec, ks + 8, 16)) << c.alg;
        }
        if (c.alg == kRc5Cbc) {
            for (int32_t r : rounds) {
                std::vector<unsigned char> ks(8 * static_cast<size_t>(r) + 16);
                ri_rc5_32_key_expand(ks.data(), static_cast<unsigned int>(key.size()), key.data(), r);
                EXPECT_FALSE(crapi_test::freedContains(rec, ks.data() + 8, 16)) << r << " rounds";
            }
        }
    }
}

// The DES schedules: parity bits play no part, inverting twice gives the
// schedule back (in place or into a second area), triple DES takes 16 or
// 24 bytes only, and 16 bytes give the schedule of K1 K2 K1.
TEST(LegacySchedules, DesAndTripleDesSchedules) {
    const Bytes key = hex("0123456789abcdef"), flipped = hex("0022446688aaccee");
    unsigned char a[R_DES_SCHEDULE_SIZE], b[R_DES_SCHEDULE_SIZE], c[R_DES_SCHEDULE_SIZE];
    ri_des_key_expand(a, key.data());
    ri_des_key_expand(b, flipped.data());
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "keys differing in parity only";
    ri_des_key_invert(c, a);
    EXPECT_NE(std::memcmp(a, c, sizeof a), 0);
    ri_des_key_invert(b, b);
    EXPECT_EQ(std::memcmp(b, c, sizeof b), 0) << "in place equals into a second area";
    ri_des_key_invert(c, c);
    EXPECT_EQ(std::memcmp(a, c, sizeof a), 0) << "inverted twice";

    const Bytes k16 = hex("0123456789abcdef23456789abcdef01");
    Bytes k24 = k16;
    k24.insert(k24.end(), k16.begin(), k16.begin() + 8);
    unsigned char s16[R_DES3_SCHEDULE_SIZE], s24[R_DES3_SCHEDULE_SIZE], inv[R_DES3_SCHEDULE_SIZE];
    ASSERT_EQ(ri_des3_key_expand(s16, k16.data(), 16), 0);
    ASSERT_EQ(ri_des3_key_expand(s24, k24.data(), 24), 0);
    EXPECT_EQ(std::memcmp(s16, s24, sizeof s16), 0);
    EXPECT_EQ(ri_des3_key_expand(s16, k24.data(), 8), R_CK_E_BAD_LEN);
    EXPECT_EQ(ri_des3_key_expand(s16, k24.data(), 32), R_CK_E_BAD_LEN);
    EXPECT_EQ(std::memcmp(s16, s24, sizeof s16), 0) << "a refused length writes nothing";
    ri_des3_key_invert(inv, s24);
    const uint64_t block = 0x0123456789abcdefull;
    EXPECT_EQ(ri_des3_block(ri_des3_block(block, s24), inv), block);
}

}  // namespace
