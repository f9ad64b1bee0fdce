// The AES-NI XTS kernels against Wycheproof's XTS-AES vectors and against
// OpenSSL's XTS. The kernels take whole blocks; the test completes a data
// unit over them as IEEE 1619 does (the tweak is the encrypted data-unit
// number, a partial last block is handled by ciphertext stealing).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

#include "cipher_harness.h"

using namespace halvtest;

namespace {

// An AES-NI schedule area (264 bytes) placed on a 16-byte boundary.
struct alignas(16) NiSchedule {
    unsigned char bytes[R_AES_SCHEDULE_SIZE];
};

class XtsUnit {
public:
    // key: the data key followed by the tweak key, 32, 48 or 64 bytes.
    explicit XtsUnit(const Bytes &key)
    {
        const unsigned int half = static_cast<unsigned int>(key.size() / 2);
        ri_aes_ni_expand_key(enc_.bytes, key.data(), half);
        ri_aes_ni_decrypt_schedule(dec_.bytes, enc_.bytes);
        ri_aes_ni_expand_key(tweak_.bytes, key.data() + half, half);
    }
    ~XtsUnit()
    {
        std::memset(&enc_, 0, sizeof enc_);
        std::memset(&dec_, 0, sizeof dec_);
        std::memset(&tweak_, 0, sizeof tweak_);
    }

    // iv: the data-unit number as given (up to 16 bytes, zero-extended).
    Bytes run(const Bytes &iv, const Bytes &in, bool encrypt) const
    {
        unsigned char t[16] = {0};
        std::memcpy(t, iv.data(), std::min<size_t>(iv.size(), 16));
        ri_aes_ni_encrypt_blocks(t, tweak_.bytes);
        Bytes out(in.size());
        const size_t whole = in.size() / 16, tail = in.size() % 16;
        if (tail == 0) {
            kernel(in.data(), out.data(), in.size(), t, encrypt);
            return out;
        }
        // All blocks but the last whole one, then ciphertext stealing.
        const size_t lead = (whole - 1) * 16;
        kernel(in.data(), out.data(), lead, t, encrypt);
        const unsigned char *last = in.data() + lead;
        unsigned char cc[16], pp[16];
        if (encrypt) {
            kernel(last, cc, 16, t, true);                      // tweak now T(m)
            std::memcpy(pp, last + 16, tail);
            std::memcpy(pp + tail, cc + tail, 16 - tail);
            kernel(pp, out.data() + lead, 16, t, true);
            std::memcpy(out.data() + lead + 16, cc, tail);
        } else {
            unsigned char t_m[16], scratch[16];
            std::memcpy(t_m, t, 16);
            kernel(last, scratch, 16, t_m, false);              // advances t_m to T(m)
            kernel(last, pp, 16, t_m, false);
            std::memcpy(out.data() + lead + 16, pp, tail);
            std::memcpy(cc, last + 16, tail);
            std::memcpy(cc + tail, pp + tail, 16 - tail);
            kernel(cc, out.data() + lead, 16, t, false);
        }
        return out;
    }

private:
    void kernel(const unsigned char *in, unsigned char *out, size_t len, unsigned char *t, bool encrypt) const
    {
        if (len == 0)
            return;
        if (encrypt)
            ri_aes_ni_xts_encrypt_blocks(in, out, len, enc_.bytes, t);
        else
            ri_aes_ni_xts_decrypt_blocks(in, out, len, dec_.bytes, t);
    }
    NiSchedule enc_{}, dec_{}, tweak_{};
};

Bytes evp_xts(const Bytes &key, const Bytes &iv16, const Bytes &in, bool enc)
{
    const EVP_CIPHER *c = key.size() == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv16.data(), enc ? 1 : 0);
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    const int ok = EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

class AesXts : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_aesni())
            GTEST_SKIP() << "the XTS kernels need AES-NI";
    }
};

TEST_F(AesXts, WycheproofVectors)
{
    std::ifstream f(std::string(HALV_TESTDATA_DIR) + "/wycheproof/aes_xts_test.json");
    if (!f.good())
        GTEST_SKIP() << "no aes_xts_test.json in the test data";
    std::stringstream ss;
    ss << f.rdbuf();
    rapidjson::Document doc;
    doc.Parse(ss.str().c_str());
    ASSERT_FALSE(doc.HasParseError());
    int count = 0, checked = 0;
    for (const auto &g : doc["testGroups"].GetArray()) {
        for (const auto &t : g["tests"].GetArray()) {
            ++count;
            const Bytes key = hex(t["key"].GetString()), iv = hex(t["iv"].GetString());
            const Bytes msg = hex(t["msg"].GetString()), ct = hex(t["ct"].GetString());
            const int id = t["tcId"].GetInt();
            ASSERT_EQ(std::string(t["result"].GetString()), "valid") << id;
            ASSERT_GE(msg.size(), 16u) << id;
            const XtsUnit unit(key);
            EXPECT_EQ(tohex(unit.run(iv, msg, true)), tohex(ct)) << id;
            EXPECT_EQ(tohex(unit.run(iv, ct, false)), tohex(msg)) << id;
            ++checked;
        }
    }
    EXPECT_EQ(count, doc["numberOfTests"].GetInt());
    EXPECT_EQ(checked, count);
}

TEST_F(AesXts, RandomAgainstOpenSsl)
{
    std::mt19937 rng(4711);
    for (size_t kl : {32u, 64u}) {
        for (int iter = 0; iter < 60; ++iter) {
            // Every residue of the block count modulo four, with and without a
            // partial last block.
            const size_t len = 16 + (iter < 40 ? static_cast<size_t>(iter) * 8 : rng() % 1200);
            Bytes key = random_bytes(rng, kl);
            key[kl / 2] ^= 0x80; // the halves differ (OpenSSL refuses equal halves)
            const Bytes iv = random_bytes(rng, 16), pt = random_bytes(rng, len);
            const XtsUnit unit(key);
            const Bytes ct = unit.run(iv, pt, true);
            ASSERT_EQ(tohex(ct), tohex(evp_xts(key, iv, pt, true))) << "key " << kl << " len " << len;
            ASSERT_EQ(tohex(unit.run(iv, ct, false)), tohex(pt)) << "key " << kl << " len " << len;
        }
    }
}

TEST_F(AesXts, InPlaceEqualsSeparateAndTweakAdvances)
{
    std::mt19937 rng(8);
    const Bytes key = random_bytes(rng, 16), data = random_bytes(rng, 16 * 11);
    NiSchedule s{};
    ri_aes_ni_expand_key(s.bytes, key.data(), 16);
    unsigned char t1[16], t2[16];
    const Bytes t0 = random_bytes(rng, 16);
    std::memcpy(t1, t0.data(), 16);
    std::memcpy(t2, t0.data(), 16);
    Bytes sep(data.size()), inplace = data;
    ri_aes_ni_xts_encrypt_blocks(data.data(), sep.data(), data.size(), s.bytes, t1);
    ri_aes_ni_xts_encrypt_blocks(inplace.data(), inplace.data(), inplace.size(), s.bytes, t2);
    EXPECT_EQ(sep, inplace);
    EXPECT_EQ(tohex(t1, 16), tohex(t2, 16));
    // The tweak left behind continues the data unit: two calls equal one.
    unsigned char t3[16];
    std::memcpy(t3, t0.data(), 16);
    Bytes two(data.size());
    ri_aes_ni_xts_encrypt_blocks(data.data(), two.data(), 48, s.bytes, t3);
    ri_aes_ni_xts_encrypt_blocks(data.data() + 48, two.data() + 48, data.size() - 48, s.bytes, t3);
    EXPECT_EQ(two, sep);
    EXPECT_EQ(tohex(t3, 16), tohex(t1, 16));
}

} // namespace
