// GOST 28147-89 and the GOST R 34.11-94 digest through the public crypto
// API. The digest gives RFC 5831's results for the test parameter set; the
// cipher, which OpenSSL does not carry, is checked against a plain
// nibble-by-nibble model of the standard in every mode, with the default and
// with replaced substitution boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto_kernel/ciphers/r_ciphers.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/gostd/r_gostd.h"
#include "toolkit/blockciphers/blockciphers_util.h"

using namespace bctest;

namespace {

// The test parameter set of GOST R 34.11-94 (RFC 5831, section 7.1): box r
// acts on bits 4r..4r+3.
const unsigned char kTestBoxes[8][16] = {
    {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3}, {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
    {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11}, {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
    {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2}, {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
    {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12}, {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12},
};

// The standard written out plainly: 32 rounds of N2 ^= rol11(S(N1 + K)),
// exchanging the halves after all but the last.
struct Model {
    unsigned char box[8][16];
    uint32_t k[8];

    uint32_t f(uint32_t x) const {
        uint32_t y = 0;
        for (int r = 0; r < 8; ++r) y |= static_cast<uint32_t>(box[r][(x >> (4 * r)) & 15] & 15) << (4 * r);
        return (y << 11) | (y >> 21);
    }
    void crypt(unsigned char* b, bool enc) const {
        uint32_t n1 = 0, n2 = 0;
        for (int i = 3; i >= 0; --i) {
            n1 = (n1 << 8) | b[i];
            n2 = (n2 << 8) | b[4 + i];
        }
        for (int round = 0; round < 32; ++round) {
            const int i = enc ? (round < 24 ? round % 8 : 31 - round) : (round < 8 ? round : 7 - round % 8);
            n2 ^= f(n1 + k[i]);
            if (round < 31) std::swap(n1, n2);
        }
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<unsigned char>(n1 >> (8 * i));
            b[4 + i] = static_cast<unsigned char>(n2 >> (8 * i));
        }
    }
};

Model model(const Bytes& key, const unsigned char (*boxes)[16]) {
    Model m{};
    std::memcpy(m.box, boxes, sizeof m.box);
    for (int i = 0; i < 8; ++i)
        m.k[i] = static_cast<uint32_t>(key[4 * i]) | static_cast<uint32_t>(key[4 * i + 1]) << 8 |
                 static_cast<uint32_t>(key[4 * i + 2]) << 16 | static_cast<uint32_t>(key[4 * i + 3]) << 24;
    return m;
}

enum GostMode { kGostEcb, kGostCbc, kGostCfb64, kGostCfb8 };

Bytes model_run(const Model& m, GostMode mode, Bytes iv, const Bytes& in, bool enc) {
    Bytes out(in.size());
    for (size_t off = 0; off < in.size();) {
        unsigned char b[8];
        if (mode == kGostEcb || mode == kGostCbc) {
            std::memcpy(b, in.data() + off, 8);
            if (mode == kGostCbc && enc)
                for (int i = 0; i < 8; ++i) b[i] ^= iv[i];
            m.crypt(b, enc);
            if (mode == kGostCbc && !enc)
                for (int i = 0; i < 8; ++i) b[i] ^= iv[i];
            if (mode == kGostCbc) std::memcpy(iv.data(), enc ? b : in.data() + off, 8);
            std::memcpy(out.data() + off, b, 8);
            off += 8;
            continue;
        }
        std::memcpy(b, iv.data(), 8);
        m.crypt(b, true);
        const size_t seg = mode == kGostCfb8 ? 1 : 8, n = std::min(seg, in.size() - off);
        for (size_t i = 0; i < n; ++i) out[off + i] = in[off + i] ^ b[i];
        const unsigned char* c = enc ? out.data() + off : in.data() + off;
        if (mode == kGostCfb8) {
            std::memmove(iv.data(), iv.data() + 1, 7);
            iv[7] = c[0];
        } else {
            std::memcpy(iv.data(), c, n);
        }
        off += n;
    }
    return out;
}

struct GostAlg {
    const char* name;
    GostMode mode;
    int32_t id;
};
const GostAlg kGost[] = {
    {"ecb", kGostEcb, 44102}, {"cbc", kGostCbc, 44101}, {"cfb", kGostCfb64, 44103}, {"cfb8", kGostCfb8, 44104}};

class Gost : public CrApi {
protected:
    // One run through the public route; boxes null keeps the default table.
    Bytes ours(const GostAlg& a, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc,
               const unsigned char* boxes, std::vector<size_t> splits = {}) {
        Cipher c(this, a.id);
        EXPECT_EQ(c.status(), 0);
        if (boxes) {
            R_ITEM t{R_GOST_SBOX_BYTES, const_cast<unsigned char*>(boxes)};
            EXPECT_EQ(R_CR_set_info(c.cr(), 30025, &t), 0);
        }
        EXPECT_EQ(
            c.init(key, a.mode == kGostEcb ? nullptr : &iv, enc, a.mode == kGostEcb || a.mode == kGostCbc ? 0 : -1), 0);
        Bytes out;
        EXPECT_EQ(c.run(in, splits, &out), 0);
        return out;
    }
};

TEST_F(Gost, EveryModeAgreesWithThePlainModel) {
    std::mt19937 rng(5831);
    for (const GostAlg& a : kGost) {
        for (int iter = 0; iter < 8; ++iter) {
            SCOPED_TRACE(std::string(a.name) + " iter " + std::to_string(iter));
            size_t len = rng() % 300;
            if (a.mode == kGostEcb || a.mode == kGostCbc) len -= len % 8;
            const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 8), pt = random_bytes(rng, len);
            const Model m = model(key, kTestBoxes);
            std::vector<size_t> splits;
            for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) splits.push_back(rng() % 40);
            const Bytes want = model_run(m, a.mode, iv, pt, true);
            const Bytes ct = ours(a, key, iv, pt, true, nullptr, splits);
            ASSERT_EQ(tohex(ct), tohex(want));
            ASSERT_EQ(tohex(ours(a, key, iv, ct, false, nullptr, splits)), tohex(pt));
        }
    }
}

// A substitution table set through item 30025 before init is the one used;
// entries are 4-bit values, so bits above them are ignored rather than
// corrupting the neighbouring boxes.
TEST_F(Gost, ReplacedBoxesAreUsedAndMaskedToFourBits) {
    std::mt19937 rng(28147);
    unsigned char boxes[8][16];
    for (auto& b : boxes) {
        for (int v = 0; v < 16; ++v) b[v] = static_cast<unsigned char>(v);
        std::shuffle(b, b + 16, rng);
    }
    unsigned char noisy[8][16];
    for (int r = 0; r < 8; ++r)
        for (int v = 0; v < 16; ++v) noisy[r][v] = static_cast<unsigned char>(boxes[r][v] | ((rng() & 0xf) << 4));
    const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 8), pt = random_bytes(rng, 64);
    for (const GostAlg& a : kGost) {
        SCOPED_TRACE(a.name);
        const Bytes want = model_run(model(key, boxes), a.mode, iv, pt, true);
        const Bytes with_default = ours(a, key, iv, pt, true, nullptr);
        EXPECT_NE(tohex(with_default), tohex(want)) << "the boxes make a difference";
        EXPECT_EQ(tohex(ours(a, key, iv, pt, true, &boxes[0][0])), tohex(want));
        EXPECT_EQ(tohex(ours(a, key, iv, pt, true, &noisy[0][0])), tohex(want));
        EXPECT_EQ(tohex(ours(a, key, iv, want, false, &noisy[0][0])), tohex(pt));
    }
    // A table of another length is refused: at once on a keyed object, at
    // keying when it was given before.
    R_ITEM shortTable{127, &boxes[0][0]};
    Cipher c(this, 44102);
    ASSERT_EQ(c.init(key, nullptr, true, 0), 0);
    EXPECT_EQ(R_CR_set_info(c.cr(), 30025, &shortTable), R_ERROR_BAD_LENGTH);
    Cipher early(this, 44102);
    ASSERT_EQ(R_CR_set_info(early.cr(), 30025, &shortTable), 0);
    EXPECT_EQ(early.init(key, nullptr, true, 0), R_ERROR_BAD_LENGTH);
}

// ---------------------------------------------------------------------------
// GOST R 34.11-94 with the test parameter set and a zero starting value.

struct HashVector {
    std::string msg;
    const char* digest;
};

TEST_F(Gost, DigestGivesThePublishedResults) {
    const HashVector vectors[] = {
        {"", "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"},
        {"a", "d42c539e367c66e9c88a801f6649349c21871b4344c6a573f849fdce62f314dd"},
        {"abc", "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d"},
        {"message digest", "ad4434ecb18f2c99b60cbe59ec3d2469582b65273f48de72db2fde16a4889a4d"},
        {"This is message, length=32 bytes", "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
        {"Suppose the original message has length = 50 bytes",
         "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
        {std::string(128, 'U'), "53a3a3ed25180cef0c1d85a074273e551c25660a87062a52d926a9e8fe5733a4"},
    };
    for (const HashVector& v : vectors) {
        SCOPED_TRACE(v.msg);
        const Bytes msg(v.msg.begin(), v.msg.end());
        Digest d(this, 290);
        ASSERT_EQ(d.status(), 0);
        Bytes out;
        ASSERT_EQ(d.run({msg}, &out), 0);
        EXPECT_EQ(tohex(out), v.digest);
        // The same in pieces that cross the 32-byte blocks.
        std::vector<Bytes> pieces;
        for (size_t off = 0; off < msg.size(); off += 13)
            pieces.emplace_back(msg.begin() + off, msg.begin() + std::min(msg.size(), off + 13));
        ASSERT_EQ(d.run(pieces, &out), 0);
        EXPECT_EQ(tohex(out), v.digest);
    }
}

TEST_F(Gost, DigestOfAMillionAs) {
    Digest d(this, 290);
    const Bytes chunk(1000, 'a');
    ASSERT_EQ(R_CR_digest_init(d.cr()), 0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(R_CR_digest_update(d.cr(), chunk.data(), 1000), 0);
    Bytes out(32);
    unsigned int n = 32;
    ASSERT_EQ(R_CR_digest_final(d.cr(), out.data(), &n), 0);
    EXPECT_EQ(tohex(out), "5c00ccc2734cdd3332d3d4749576e3c1a7dbaf0e7ea74e9fa602413c90a129fa");
}

// The substitution table and the starting value reach the digest through
// items 30025 and 44004: the digest with the test table given explicitly
// equals the default, another table or starting value changes it, and wrong
// lengths are refused.
TEST_F(Gost, DigestTableAndStartingValue) {
    const Bytes msg = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021");
    Bytes base, out;
    {
        Digest d(this, 290);
        ASSERT_EQ(d.run({msg}, &base), 0);
    }
    {
        Digest d(this, 290);
        R_ITEM t{128, const_cast<unsigned char*>(&kTestBoxes[0][0])};
        ASSERT_EQ(R_CR_set_info(d.cr(), 30025, &t), 0);
        ASSERT_EQ(d.run({msg}, &out), 0);
        EXPECT_EQ(tohex(out), tohex(base));
        unsigned char other[8][16];
        std::memcpy(other, kTestBoxes, sizeof other);
        std::swap(other[3][0], other[3][1]);
        R_ITEM o{128, &other[0][0]};
        ASSERT_EQ(R_CR_set_info(d.cr(), 30025, &o), 0);
        ASSERT_EQ(d.run({msg}, &out), 0);
        EXPECT_NE(tohex(out), tohex(base));
        R_ITEM bad{127, &other[0][0]};
        EXPECT_EQ(R_CR_set_info(d.cr(), 30025, &bad), R_ERROR_BAD_LENGTH);
    }
    {
        Digest d(this, 290);
        Bytes start(32, 0);
        start[0] = 1;
        R_ITEM s{32, start.data()};
        ASSERT_EQ(R_CR_set_info(d.cr(), 44004, &s), 0);
        ASSERT_EQ(d.run({msg}, &out), 0);
        EXPECT_NE(tohex(out), tohex(base));
        R_ITEM bad{31, start.data()};
        EXPECT_EQ(R_CR_set_info(d.cr(), 44004, &bad), R_ERROR_BAD_LENGTH);
    }
}

// The core reads only the bytes it is given: a short last block handed to it
// straight from a caller's buffer (here one ending on an unreadable page
// under the address sanitizer, the exact allocation) is padded internally.
TEST_F(Gost, CoreReadsNoFurtherThanTheGivenLength) {
    const R_CK_DIGEST_IMPL* rec = ri_impl_gostd_c_fast();
    R_CK_DIGEST_CTX* a = nullptr;
    ASSERT_EQ(r_ck_digest_ctx_new(&a, rec, mem), 0);
    ASSERT_EQ(r_ck_digest_ctx_info_value(a, R_GOSTD_DI_SET_CIPHER, 0,
                                         const_cast<R_CK_CIPHER_IMPL*>(ri_impl_gost_ecb_c_fast())),
              0);
    ASSERT_EQ(r_ck_digest_ctx_init(a), 0);
    const std::string text = "abc";
    std::unique_ptr<unsigned char[]> exact(new unsigned char[text.size()]);
    std::memcpy(exact.get(), text.data(), text.size());
    ASSERT_EQ(rec->core->block(a->core_state, exact.get(), text.size(), rec->core), 0);
    Bytes out(32);
    ASSERT_EQ(rec->core->final(a->core_state, out.data()), 0);
    EXPECT_EQ(tohex(out), "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d");
    r_ck_digest_ctx_free(a);
}

// A state saved after 40 bytes and restored into a new context, which gets
// its own cipher, finishes to the digest of the uninterrupted run; a CBC
// record is refused as the digest's cipher.
TEST_F(Gost, StateTransportAndCipherChoice) {
    const R_CK_DIGEST_IMPL* rec = ri_impl_gostd_c_fast();
    const std::string text = "Suppose the original message has length = 50 bytes";
    R_CK_DIGEST_CTX *a = nullptr, *b = nullptr;
    ASSERT_EQ(r_ck_digest_ctx_new(&a, rec, mem), 0);
    ASSERT_EQ(r_ck_digest_ctx_info_value(a, R_GOSTD_DI_SET_CIPHER, 0,
                                         const_cast<R_CK_CIPHER_IMPL*>(ri_impl_gost_cbc_c_fast())),
              R_GOSTD_E_NOT_ECB);
    ASSERT_EQ(r_ck_digest_ctx_info_value(a, R_GOSTD_DI_SET_CIPHER, 0,
                                         const_cast<R_CK_CIPHER_IMPL*>(ri_impl_gost_ecb_c_fast())),
              0);
    ASSERT_EQ(r_ck_digest_ctx_init(a), 0);
    ASSERT_EQ(r_ck_digest_ctx_update(a, reinterpret_cast<const unsigned char*>(text.data()), 40), 0);
    uint32_t len = 0;
    ASSERT_EQ(r_ck_digest_ctx_get_state(a, nullptr, &len, 0), 0);
    Bytes saved(len);
    ASSERT_EQ(r_ck_digest_ctx_get_state(a, saved.data(), &len, len), 0);
    ASSERT_EQ(r_ck_digest_ctx_dup(&b, a), 0);
    r_ck_digest_ctx_free(a);
    ASSERT_EQ(r_ck_digest_ctx_update(b, reinterpret_cast<const unsigned char*>(text.data()) + 40,
                                     static_cast<unsigned int>(text.size() - 40)),
              0);
    Bytes out(32);
    ASSERT_EQ(r_ck_digest_ctx_final(b, out.data()), 0);
    EXPECT_EQ(tohex(out), "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208");

    R_CK_DIGEST_CTX* c = nullptr;
    ASSERT_EQ(r_ck_digest_ctx_new(&c, rec, mem), 0);
    ASSERT_EQ(r_ck_digest_ctx_info_value(c, R_GOSTD_DI_SET_CIPHER, 0,
                                         const_cast<R_CK_CIPHER_IMPL*>(ri_impl_gost_ecb_c_fast())),
              0);
    ASSERT_EQ(r_ck_digest_ctx_set_state(c, saved.data(), nullptr, len), 0);
    ASSERT_EQ(r_ck_digest_ctx_update(c, reinterpret_cast<const unsigned char*>(text.data()) + 40,
                                     static_cast<unsigned int>(text.size() - 40)),
              0);
    ASSERT_EQ(r_ck_digest_ctx_final(c, out.data()), 0);
    EXPECT_EQ(tohex(out), "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208");
    r_ck_digest_ctx_free(b);
    r_ck_digest_ctx_free(c);
}

}  // namespace
