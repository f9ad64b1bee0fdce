// One HMAC object kept and given a new key again and again, as a caller of
// the public headers drives it: every MAC is the one a fresh object (and
// OpenSSL) gives for that key, whatever keys came before, and the key
// material an object replaces or drops never reaches a freed block.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "public_fixture.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_mem.h"
#include "r_skey.h"
#include "recording_mem.h"

namespace {

using Bytes = std::vector<unsigned char>;
using pubtest::hex;

Bytes repeat(unsigned char b, size_t n) { return Bytes(n, b); }
Bytes bytes_of_text(const char* s) { return Bytes(s, s + std::strlen(s)); }
// The bytes of hexadecimal text, read by OpenSSL.
Bytes from_hex(const std::string& h) {
    long n = 0;
    unsigned char* b = OPENSSL_hexstr2buf(h.c_str(), &n);
    Bytes out(b, b + (b ? n : 0));
    OPENSSL_free(b);
    return out;
}

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (case 5 truncates its output):
// the key, the data and the MAC for SHA-224, SHA-256, SHA-384, SHA-512.
struct Rfc4231 {
    Bytes key, data;
    const char* mac[4];
};

std::vector<Rfc4231> rfc4231() {
    Bytes counting;
    for (unsigned char b = 1; b <= 25; ++b) counting.push_back(b);
    return {
        {repeat(0x0b, 20),
         bytes_of_text("Hi There"),
         {"896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
          "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
          "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
          "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61"
          "f1"
          "702e696c203a126854"}},
        {bytes_of_text("Jefe"),
         bytes_of_text("what do ya want for nothing?"),
         {"a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
          "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
          "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
          "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
          "6b4"
          "b636e070a38bce737"}},
        {repeat(0xaa, 20),
         repeat(0xdd, 50),
         {"7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea",
          "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
          "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
          "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8"
          "9426"
          "74278859e13292fb"}},
        {counting,
         repeat(0xcd, 50),
         {"6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a",
          "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
          "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
          "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c"
          "4f2d"
          "e2adebeb10a298dd"}},
        {repeat(0xaa, 131),
         bytes_of_text("Test Using Larger Than Block-Size Key - Hash Key First"),
         {"95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
          "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
          "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
          "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f"
          "0aec"
          "8b915a985d786598"}},
        {repeat(0xaa, 131),
         bytes_of_text(
             "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
             "be hashed before being used by the HMAC algorithm."),
         {"3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1",
          "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
          "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
          "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0"
          "4460"
          "65c97440fa8c6a58"}},
    };
}

class HmacRekey : public PublicContext {
protected:
    R_SKEY* skey(const Bytes& k) {
        R_ITEM item{static_cast<unsigned int>(k.size()), const_cast<unsigned char*>(k.data())};
        R_SKEY* s = nullptr;
        EXPECT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &item, &s), R_ERROR_NONE);
        return s;
    }
    // Keys the object with k (sign_init) and returns the MAC of data.
    std::string sign(R_CR* mac, const Bytes& k, const Bytes& data) {
        R_SKEY* s = skey(k);
        std::string out;
        if (s && R_CR_sign_init(mac, reinterpret_cast<R_PKEY*>(s)) == R_ERROR_NONE) {
            unsigned char buf[64];
            unsigned int n = sizeof buf;
            if (R_CR_sign(mac, data.data(), static_cast<unsigned int>(data.size()), buf, &n) == R_ERROR_NONE)
                out = hex(Bytes(buf, buf + n));
        }
        R_SKEY_free(s);
        return out;
    }
    // Keys the object with k (verify_init) and checks the MAC given in hex.
    int verify(R_CR* mac, const Bytes& k, const Bytes& data, const std::string& want) {
        R_SKEY* s = skey(k);
        int result = -1;
        const Bytes expected = from_hex(want);
        if (s && R_CR_verify_init(mac, reinterpret_cast<R_PKEY*>(s)) == R_ERROR_NONE)
            R_CR_verify(mac, data.data(), static_cast<unsigned int>(data.size()), expected.data(),
                        static_cast<unsigned int>(expected.size()), &result);
        R_SKEY_free(s);
        return result;
    }
    std::string fresh(int alg, const Bytes& k, const Bytes& data) {
        R_CR* mac = nullptr;
        if (R_CR_new(cctx, R_CR_CLASS_MAC, alg, 0, &mac) != R_ERROR_NONE) return "no object";
        const std::string out = sign(mac, k, data);
        R_CR_free(mac);
        return out;
    }
};

const int kAlgs[4] = {R_CR_ID_HMAC_SHA224, R_CR_ID_HMAC_SHA256, R_CR_ID_HMAC_SHA384, R_CR_ID_HMAC_SHA512};

// One kept object per digest walks the RFC 4231 cases forwards, then
// backwards (every key length after every other: 4, 20, 25 and 131 bytes,
// the last longer than any block), signing and then verifying each time.
TEST_F(HmacRekey, Rfc4231VectorsAfterEveryRekey) {
    const auto cases = rfc4231();
    for (int d = 0; d < 4; ++d) {
        R_CR* mac = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_MAC, kAlgs[d], 0, &mac), R_ERROR_NONE);
        std::vector<size_t> order;
        for (size_t i = 0; i < cases.size(); ++i) order.push_back(i);
        for (size_t i = cases.size(); i-- > 0;) order.push_back(i);
        for (size_t i : order) {
            SCOPED_TRACE("digest " + std::to_string(d) + " case " + std::to_string(i));
            EXPECT_EQ(sign(mac, cases[i].key, cases[i].data), cases[i].mac[d]);
            EXPECT_EQ(verify(mac, cases[i].key, cases[i].data, cases[i].mac[d]), 0);
            std::string damaged = cases[i].mac[d];
            damaged[0] = damaged[0] == '0' ? '1' : '0';
            EXPECT_NE(verify(mac, cases[i].key, cases[i].data, damaged), 0) << "a damaged MAC is refused";
        }
        R_CR_free(mac);
    }
}

// Hundreds of keys of every length around the block sizes (1 byte to well
// past 128) through one kept object: each MAC equals a fresh object's for
// the same key and OpenSSL's.
TEST_F(HmacRekey, ManyRekeysMatchAFreshObjectPerKey) {
    const struct {
        int alg;
        const EVP_MD* (*md)();
    } algs[] = {{R_CR_ID_HMAC_SHA256, EVP_sha256}, {R_CR_ID_HMAC_SHA512, EVP_sha512}, {R_CR_ID_HMAC_SHA1, EVP_sha1}};
    const size_t lengths[] = {1, 7, 16, 32, 55, 63, 64, 65, 100, 127, 128, 129, 131, 200, 300};
    std::mt19937 rng(4231);
    auto random_bytes = [&rng](size_t n) {
        Bytes b(n);
        for (auto& c : b) c = static_cast<unsigned char>(rng());
        return b;
    };
    for (const auto& a : algs) {
        R_CR* kept = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_MAC, a.alg, 0, &kept), R_ERROR_NONE);
        for (int i = 0; i < 150; ++i) {
            const Bytes key = random_bytes(lengths[(i * 7) % (sizeof lengths / sizeof lengths[0])]);
            const Bytes msg = random_bytes(static_cast<size_t>(rng() % 300));
            unsigned char want[64];
            unsigned int wn = 0;
            HMAC(a.md(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), want, &wn);
            const std::string expect = hex(Bytes(want, want + wn));
            SCOPED_TRACE("alg " + std::to_string(a.alg) + " key " + std::to_string(i) + " length " +
                         std::to_string(key.size()));
            EXPECT_EQ(sign(kept, key, msg), expect);
            EXPECT_EQ(fresh(a.alg, key, msg), expect);
            if (i % 5 == 0) {
                EXPECT_EQ(verify(kept, key, msg, expect), 0);
            }
        }
        R_CR_free(kept);
    }
}

// Keys of three lengths (a block's worth, a short one, one longer than the
// block, which is hashed first) replace each other in one object made from
// the recording memory: no block the object gives back holds a key, nor
// the hash that stood for the long key; after the free nothing is left.
TEST_F(HmacRekey, ReplacedAndDroppedKeysAreWiped) {
    std::mt19937 rng(7);
    auto random_bytes = [&rng](size_t n) {
        Bytes b(n);
        for (auto& c : b) c = static_cast<unsigned char>(rng() | 1);
        return b;
    };
    const Bytes keys[] = {random_bytes(64), random_bytes(20), random_bytes(150)};
    unsigned char hashed[32];
    unsigned int hn = 0;
    EVP_Digest(keys[2].data(), keys[2].size(), hashed, &hn, EVP_sha256(), nullptr);
    const Bytes long_key_hash(hashed, hashed + hn);
    const Bytes msg = bytes_of_text("message");

    Recorder rec;
    R_CR* mac = nullptr;
    ASSERT_EQ(R_CR_new_ef(cctx, rec.mem(), R_CR_CLASS_MAC, R_CR_ID_HMAC_SHA256, 0, &mac), R_ERROR_NONE);
    for (int round = 0; round < 2; ++round)
        for (const Bytes& k : keys) {
            unsigned char want[32];
            unsigned int wn = 0;
            HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), msg.data(), msg.size(), want, &wn);
            EXPECT_EQ(sign(mac, k, msg), hex(Bytes(want, want + wn)));
            ASSERT_GT(rec.live(), 0u) << "the object takes its blocks from the recording memory";
            for (const Bytes& other : keys) EXPECT_FALSE(rec.released(other)) << "a replaced key was freed unwiped";
            EXPECT_FALSE(rec.released(long_key_hash));
        }
    R_CR_free(mac);
    EXPECT_EQ(rec.live(), 0u) << "every block of the object is given back";
    for (const Bytes& k : keys) EXPECT_FALSE(rec.released(k)) << "a key was freed unwiped";
    EXPECT_FALSE(rec.released(long_key_hash)) << "the hashed long key was freed unwiped";
}

}  // namespace
