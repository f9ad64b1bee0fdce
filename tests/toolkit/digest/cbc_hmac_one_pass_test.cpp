// The one-pass AES-CBC + HMAC record kernel (SHA-256 and SHA-1) and its
// portable twin against OpenSSL's HMAC and AES-CBC run one after the other:
// random keys of every AES size, random HMAC keys, every payload length around the hash
// and AES block edges and random ones up to a full record, with and without
// an explicit IV ahead of the payload, several records in a row carrying the
// chaining value. The chooser is run with each feature the one-pass kernel
// needs masked in turn: it must fall back to the twin, and the one-pass
// kernel must refuse to be keyed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <random>

#include "crypto_kernel/aes/r_aes_cbc_hmac.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

constexpr size_t kMaxRecord = 16384;

struct Keys {
    Bytes aes, mac, iv;
};

Keys random_keys(std::mt19937& rng, size_t aes_len, size_t mac_len) {
    Keys k{Bytes(aes_len), Bytes(mac_len), Bytes(R_CK_CBC_HMAC_BLOCK)};
    for (Bytes* b : {&k.aes, &k.mac, &k.iv})
        for (auto& c : *b) c = static_cast<unsigned char>(rng());
    return k;
}

const int kDigests[] = {R_CK_CBC_HMAC_SHA256, R_CK_CBC_HMAC_SHA1};

// OpenSSL's record: HMAC over header and payload, then CBC over lead,
// payload, MAC and padding, the chaining value carried in iv.
Bytes reference(int digest, const Keys& k, Bytes& iv, const Bytes& header, const Bytes& lead, const Bytes& payload) {
    Bytes msg = header;
    msg.insert(msg.end(), payload.begin(), payload.end());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(digest == R_CK_CBC_HMAC_SHA256 ? EVP_sha256() : EVP_sha1(), k.mac.data(), static_cast<int>(k.mac.size()),
         msg.data(), msg.size(), mac, &mac_len);
    Bytes plain = lead;
    plain.insert(plain.end(), payload.begin(), payload.end());
    plain.insert(plain.end(), mac, mac + mac_len);
    const size_t pad = R_CK_CBC_HMAC_BLOCK - plain.size() % R_CK_CBC_HMAC_BLOCK;
    plain.insert(plain.end(), pad, static_cast<unsigned char>(pad - 1));
    const EVP_CIPHER* c = k.aes.size() == 16   ? EVP_aes_128_cbc()
                          : k.aes.size() == 24 ? EVP_aes_192_cbc()
                                               : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size());
    int n = 0;
    EVP_EncryptInit_ex(cx, c, nullptr, k.aes.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(cx, 0);
    EVP_EncryptUpdate(cx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(cx);
    out.resize(static_cast<size_t>(n));
    if (out.size() >= R_CK_CBC_HMAC_BLOCK) std::copy(out.end() - R_CK_CBC_HMAC_BLOCK, out.end(), iv.begin());
    return out;
}

Bytes seal(R_CK_CBC_HMAC* ctx, const Bytes& header, const Bytes& lead, const Bytes& payload) {
    Bytes buf(lead.size() + payload.size() + R_CK_CBC_HMAC_MAX_GROWTH, 0xee);
    std::copy(lead.begin(), lead.end(), buf.begin());
    std::copy(payload.begin(), payload.end(), buf.begin() + static_cast<std::ptrdiff_t>(lead.size()));
    const size_t n = ri_cbc_hmac_seal(ctx, header.data(), buf.data(), lead.size(), payload.size());
    EXPECT_LE(n, buf.size());
    buf.resize(std::min(n, buf.size()));
    return buf;
}

// The payload lengths run: every one up to four hash blocks past the first
// (all tail shapes, all AES group counts), edges of a full record, and random
// ones.
std::vector<size_t> lengths(std::mt19937& rng) {
    std::vector<size_t> v;
    for (size_t n = 0; n <= 51 + 4 * 64 + 17; ++n) v.push_back(n);
    for (size_t n : {kMaxRecord - 1, kMaxRecord, size_t{1024}, size_t{1500}, size_t{4096 + 51}}) v.push_back(n);
    for (int i = 0; i < 24; ++i) v.push_back(rng() % (kMaxRecord + 1));
    return v;
}

// Seals records of every length with kind and each digest, in a row on one
// key (chaining value carried), and compares each with OpenSSL's.
void check_kind(int kind, unsigned seed) {
    std::mt19937 rng(seed);
    const std::vector<size_t> lens = lengths(rng);
    for (int digest : kDigests) {
        for (size_t aes_len : {16u, 24u, 32u}) {
            for (size_t lead_len : {0u, 16u}) {
                const size_t mac_len = aes_len == 24 ? rng() % 65 : static_cast<size_t>(ri_cbc_hmac_mac_size(digest));
                Keys k = random_keys(rng, aes_len, mac_len);
                R_CK_CBC_HMAC ctx;
                ASSERT_EQ(ri_cbc_hmac_init(&ctx, kind, digest, k.aes.data(), static_cast<unsigned>(aes_len),
                                           k.mac.data(), static_cast<unsigned>(mac_len), k.iv.data()),
                          0);
                Bytes iv = k.iv;
                for (size_t len : lens) {
                    Bytes header = pattern(R_CK_CBC_HMAC_HEADER, static_cast<unsigned>(rng()));
                    Bytes lead = pattern(lead_len, static_cast<unsigned>(rng()));
                    Bytes payload = pattern(len, static_cast<unsigned>(rng()));
                    const Bytes want = reference(digest, k, iv, header, lead, payload);
                    ASSERT_EQ(hex(seal(&ctx, header, lead, payload)), hex(want))
                        << "kind " << kind << " digest " << digest << " key " << aes_len << " lead " << lead_len
                        << " payload " << len;
                }
                ri_cbc_hmac_cleanse(&ctx);
            }
        }
    }
}

TEST(CbcHmac, PortableTwinMatchesOpenSsl) { check_kind(R_CK_CBC_HMAC_PORTABLE, 11); }

TEST(CbcHmac, OnePassMatchesOpenSslAndTwin) {
    if (ri_cbc_hmac_kind() != R_CK_CBC_HMAC_STITCH_NI) GTEST_SKIP() << "no AES-NI with SHA extensions";
    check_kind(R_CK_CBC_HMAC_STITCH_NI, 12);
    // The same records through both kernels, record by record.
    std::mt19937 rng(13);
    for (int digest : kDigests) {
        Keys k = random_keys(rng, 16, 32);
        R_CK_CBC_HMAC one, twin;
        ASSERT_EQ(
            ri_cbc_hmac_init(&one, R_CK_CBC_HMAC_STITCH_NI, digest, k.aes.data(), 16, k.mac.data(), 32, k.iv.data()),
            0);
        ASSERT_EQ(
            ri_cbc_hmac_init(&twin, R_CK_CBC_HMAC_PORTABLE, digest, k.aes.data(), 16, k.mac.data(), 32, k.iv.data()),
            0);
        for (int i = 0; i < 64; ++i) {
            const Bytes header = pattern(R_CK_CBC_HMAC_HEADER, static_cast<unsigned>(i));
            const Bytes lead = pattern(16 * (i & 1), static_cast<unsigned>(rng()));
            const Bytes payload = pattern(rng() % (kMaxRecord + 1), static_cast<unsigned>(rng()));
            ASSERT_EQ(seal(&one, header, lead, payload), seal(&twin, header, lead, payload))
                << "digest " << digest << " record " << i;
        }
    }
}

// Each feature the one-pass kernel needs, masked in turn.
TEST(CbcHmac, EachMaskedFeatureFallsBackToTheTwin) {
    const uint32_t features[] = {R_CPU_FEATURE_AES, R_CPU_FEATURE_SHA, R_CPU_FEATURE_SSSE3, R_CPU_FEATURE_SSE41};
    std::mt19937 rng(14);
    const Keys k = random_keys(rng, 16, 32);
    for (uint32_t f : features) {
        uint32_t mask[R_CPU_FEATURE_WORDS] = {};
        mask[f / 32] = 1u << (f % 32);
        Masked masked(mask);
        EXPECT_EQ(ri_cbc_hmac_kind(), R_CK_CBC_HMAC_PORTABLE) << "feature " << f;
        R_CK_CBC_HMAC ctx;
        EXPECT_EQ(ri_cbc_hmac_init(&ctx, R_CK_CBC_HMAC_STITCH_NI, R_CK_CBC_HMAC_SHA256, k.aes.data(), 16, k.mac.data(),
                                   32, k.iv.data()),
                  -1)
            << "feature " << f;
        check_kind(ri_cbc_hmac_kind(), 20 + f);
    }
}

TEST(CbcHmac, RefusesBadSizesAndDigests) {
    const Bytes key(32, 1), mac(65, 2), iv(16, 3);
    const int sha256 = R_CK_CBC_HMAC_SHA256, portable = R_CK_CBC_HMAC_PORTABLE;
    R_CK_CBC_HMAC ctx;
    EXPECT_EQ(ri_cbc_hmac_init(&ctx, portable, sha256, key.data(), 20, mac.data(), 32, iv.data()), -1);
    EXPECT_EQ(ri_cbc_hmac_init(&ctx, portable, sha256, key.data(), 16, mac.data(), 65, iv.data()), -1);
    EXPECT_EQ(ri_cbc_hmac_init(&ctx, portable, sha256, key.data(), 16, nullptr, 32, iv.data()), -1);
    EXPECT_EQ(ri_cbc_hmac_init(&ctx, 7, sha256, key.data(), 16, mac.data(), 32, iv.data()), -1);
    EXPECT_EQ(ri_cbc_hmac_init(&ctx, portable, 3, key.data(), 16, mac.data(), 32, iv.data()), -1);
    EXPECT_EQ(ri_cbc_hmac_mac_size(3), 0);
    EXPECT_EQ(ri_cbc_hmac_init(&ctx, portable, sha256, key.data(), 16, mac.data(), 64, iv.data()), 0);
}

}  // namespace
