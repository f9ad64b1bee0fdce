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
#include "crypto_kernel/aes/r_aes_xts.h"
#include "crypto_kernel/core/r_state_int.h"

using namespace halvtest;

namespace {

// An AES-NI schedule area (264 bytes) placed on a 16-byte boundary.
struct alignas(16) NiSchedule {
    unsigned char bytes[R_AES_SCHEDULE_SIZE];
};

class XtsUnit {
public:
    // key: the data key followed by the tweak key, 32, 48 or 64 bytes.
    explicit XtsUnit(const Bytes& key) {
        const unsigned int half = static_cast<unsigned int>(key.size() / 2);
        ri_aes_ni_expand_key(enc_.bytes, key.data(), half);
        ri_aes_ni_decrypt_schedule(dec_.bytes, enc_.bytes);
        ri_aes_ni_expand_key(tweak_.bytes, key.data() + half, half);
    }
    ~XtsUnit() {
        std::memset(&enc_, 0, sizeof enc_);
        std::memset(&dec_, 0, sizeof dec_);
        std::memset(&tweak_, 0, sizeof tweak_);
    }

    // iv: the data-unit number as given (up to 16 bytes, zero-extended).
    Bytes run(const Bytes& iv, const Bytes& in, bool encrypt) const {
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
        const unsigned char* last = in.data() + lead;
        unsigned char cc[16], pp[16];
        if (encrypt) {
            kernel(last, cc, 16, t, true);  // tweak now T(m)
            std::memcpy(pp, last + 16, tail);
            std::memcpy(pp + tail, cc + tail, 16 - tail);
            kernel(pp, out.data() + lead, 16, t, true);
            std::memcpy(out.data() + lead + 16, cc, tail);
        } else {
            unsigned char t_m[16], scratch[16];
            std::memcpy(t_m, t, 16);
            kernel(last, scratch, 16, t_m, false);  // advances t_m to T(m)
            kernel(last, pp, 16, t_m, false);
            std::memcpy(out.data() + lead + 16, pp, tail);
            std::memcpy(cc, last + 16, tail);
            std::memcpy(cc + tail, pp + tail, 16 - tail);
            kernel(cc, out.data() + lead, 16, t, false);
        }
        return out;
    }

private:
    void kernel(const unsigned char* in, unsigned char* out, size_t len, unsigned char* t, bool encrypt) const {
        if (len == 0) return;
        if (encrypt)
            ri_aes_ni_xts_encrypt_blocks(in, out, len, enc_.bytes, t);
        else
            ri_aes_ni_xts_decrypt_blocks(in, out, len, dec_.bytes, t);
    }
    NiSchedule enc_{}, dec_{}, tweak_{};
};

Bytes evp_xts(const Bytes& key, const Bytes& iv16, const Bytes& in, bool enc) {
    const EVP_CIPHER* c = key.size() == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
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
    void SetUp() override {
        if (!have_aesni()) GTEST_SKIP() << "the XTS kernels need AES-NI";
    }
};

TEST_F(AesXts, WycheproofVectors) {
    std::ifstream f(std::string(HALV_TESTDATA_DIR) + "/wycheproof/aes_xts_test.json");
    ASSERT_TRUE(f.good()) << "aes_xts_test.json is missing from the test data";
    std::stringstream ss;
    ss << f.rdbuf();
    rapidjson::Document doc;
    doc.Parse(ss.str().c_str());
    ASSERT_FALSE(doc.HasParseError());
    int count = 0, checked = 0;
    for (const auto& g : doc["testGroups"].GetArray()) {
        for (const auto& t : g["tests"].GetArray()) {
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

TEST_F(AesXts, RandomAgainstOpenSsl) {
    std::mt19937 rng(4711);
    for (size_t kl : {32u, 64u}) {
        for (int iter = 0; iter < 60; ++iter) {
            // Every residue of the block count modulo four, with and without a
            // partial last block.
            const size_t len = 16 + (iter < 40 ? static_cast<size_t>(iter) * 8 : rng() % 1200);
            Bytes key = random_bytes(rng, kl);
            key[kl / 2] ^= 0x80;  // the halves differ (OpenSSL refuses equal halves)
            const Bytes iv = random_bytes(rng, 16), pt = random_bytes(rng, len);
            const XtsUnit unit(key);
            const Bytes ct = unit.run(iv, pt, true);
            ASSERT_EQ(tohex(ct), tohex(evp_xts(key, iv, pt, true))) << "key " << kl << " len " << len;
            ASSERT_EQ(tohex(unit.run(iv, ct, false)), tohex(pt)) << "key " << kl << " len " << len;
        }
    }
}

TEST_F(AesXts, InPlaceEqualsSeparateAndTweakAdvances) {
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

// The two XTS records run one data unit per process call: the AES-NI record
// gives the same bytes as the portable one (which rides on whichever AES-ECB
// record the processor gets) for every length, both directions and
// consecutive units, and the portable one agrees with OpenSSL.
class XtsRecord {
public:
    XtsRecord(const R_CK_CIPHER_IMPL* impl, const Bytes& key, const Bytes& tweak, bool encrypt) {
        EXPECT_EQ(R_STATE_init_defaults(), 0);
        EXPECT_EQ(r_mem_get_default(&mem_), 0);
        EXPECT_EQ(ri_cipher_ctx_new(&ctx_, impl, mem_), 0);
        status_ =
            ri_cipher_ctx_set_key(ctx_, nullptr, key.data(), static_cast<unsigned int>(key.size()), encrypt ? 1 : 0, 0);
        if (status_ == 0)
            status_ = impl->set_iv(ctx_, ctx_->state, tweak.data(), static_cast<unsigned int>(tweak.size()));
    }
    ~XtsRecord() { ri_cipher_ctx_free(ctx_); }
    int status() const { return status_; }
    int unit(const Bytes& in, Bytes* out) {
        out->assign(in.size(), 0);
        return ri_cipher_ctx_process(ctx_, out->data(), in.data(), static_cast<unsigned int>(in.size()));
    }

private:
    R_MEM* mem_ = nullptr;
    R_CK_CIPHER_CTX* ctx_ = nullptr;
    int status_ = -1;
};

// Two consecutive units of random data under a random key through the
// portable and the AES-NI record, both directions: the same bytes, and
// OpenSSL's when asked (it has no AES-192 XTS).
void expect_units_agree(std::mt19937& rng, size_t kl, size_t len, bool with_openssl) {
    SCOPED_TRACE("key " + std::to_string(kl) + " length " + std::to_string(len));
    Bytes key = random_bytes(rng, kl);
    key[kl / 2] ^= 1;
    const Bytes tweak = random_bytes(rng, 16), pt = random_bytes(rng, len), pt2 = random_bytes(rng, len);
    for (bool enc : {true, false}) {
        XtsRecord fast(ri_impl_xts_aes_fast_ecb(), key, tweak, enc);
        XtsRecord ni(ri_impl_xts_aes_x86_intel_len(), key, tweak, enc);
        ASSERT_EQ(fast.status(), 0);
        ASSERT_EQ(ni.status(), 0);
        Bytes a, b, unit = tweak;
        for (const Bytes* in : {&pt, &pt2}) {
            ASSERT_EQ(fast.unit(*in, &a), 0);
            ASSERT_EQ(ni.unit(*in, &b), 0);
            EXPECT_EQ(tohex(a), tohex(b));
            if (with_openssl && kl != 48) {
                EXPECT_EQ(tohex(evp_xts(key, unit, *in, enc)), tohex(b));
            }
            for (auto& c : unit)
                if (++c != 0) break;
        }
    }
}

TEST(XtsRecords, AesNiRecordEqualsThePortableOne) {
    if (!have_aesni()) GTEST_SKIP() << "the AES-NI record needs AES-NI";
    std::mt19937 rng(99);
    for (size_t kl : {32u, 48u, 64u})
        for (size_t len : {16u, 17u, 31u, 32u, 48u, 63u, 64u, 65u, 100u, 512u, 527u})
            expect_units_agree(rng, kl, len, false);
}

// Each whole-block kernel this processor runs, reached by masking the
// features of the wider ones, gives the portable record's bytes for every
// length through 300 bytes (both sides of the 16-block groups, with and
// without stealing) and random longer units, both directions, and
// OpenSSL's; consecutive units continue the data-unit number; in place
// equals apart.
TEST(XtsRecords, EveryWholeBlockKernelEqualsThePortableRecord) {
    if (!have_aesni()) GTEST_SKIP() << "the kernels need AES-NI";
    struct Path {
        const char* name;
        R_CK_LEN_FN encrypt;
        uint32_t feature_masked;  // ~0u: none
    };
    const Path paths[] = {
        {"4-lane vector AES", ri_xts_vaes4_encrypt, ~0u},
        {"2-lane vector AES", ri_xts_vaes2_encrypt, R_CPU_FEATURE_AVX512F},
        {"AES-NI", ri_xts_aesni_encrypt, R_CPU_FEATURE_VAES},
    };
    std::vector<size_t> lengths;
    for (size_t len = 16; len <= 300; ++len) lengths.push_back(len);
    std::mt19937 rng(1619);
    for (int i = 0; i < 20; ++i) lengths.push_back(301 + rng() % 8000);
    int paths_run = 0;
    for (const Path& p : paths) {
        uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
        if (p.feature_masked != ~0u) mask[p.feature_masked / 32] = 1u << (p.feature_masked % 32);
        r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
        const bool runs = ri_xts_kernel(1) == p.encrypt;
        if (runs) {
            paths_run++;
            for (size_t len : lengths) {
                SCOPED_TRACE(p.name);
                expect_units_agree(rng, 32 + 16 * (rng() % 3), len, true);
            }
            // In place equals apart, and the tweak left behind is the same.
            const Bytes key = random_bytes(rng, 32), data = random_bytes(rng, 16 * 53), t0 = random_bytes(rng, 16);
            NiSchedule sched{};
            ri_aes_ni_expand_key(sched.bytes, key.data(), 32);
            Bytes apart(data.size()), inplace = data, t1 = t0, t2 = t0;
            p.encrypt(data.data(), apart.data(), data.size(), sched.bytes, t1.data());
            p.encrypt(inplace.data(), inplace.data(), inplace.size(), sched.bytes, t2.data());
            EXPECT_EQ(tohex(apart), tohex(inplace)) << p.name;
            EXPECT_EQ(tohex(t1), tohex(t2)) << p.name;
        }
        r_cpu_features_mask_clear();
    }
    EXPECT_GT(paths_run, 0);
}

TEST(XtsRecords, PortableRecordAgainstOpenSsl) {
    std::mt19937 rng(100);
    for (size_t kl : {32u, 64u}) {
        for (size_t len : {16u, 23u, 80u, 97u}) {
            Bytes key = random_bytes(rng, kl);
            key[kl / 2] ^= 1;
            Bytes tweak = random_bytes(rng, 16);
            const Bytes pt = random_bytes(rng, len);
            XtsRecord enc(ri_impl_xts_aes_fast_ecb(), key, tweak, true);
            ASSERT_EQ(enc.status(), 0);
            Bytes ct, back;
            ASSERT_EQ(enc.unit(pt, &ct), 0);
            EXPECT_EQ(tohex(ct), tohex(evp_xts(key, tweak, pt, true))) << len;
            // The data-unit number advanced by one: the next unit is OpenSSL's
            // unit with the incremented tweak.
            Bytes next = tweak;
            for (auto& c : next)
                if (++c != 0) break;
            ASSERT_EQ(enc.unit(pt, &ct), 0);
            EXPECT_EQ(tohex(ct), tohex(evp_xts(key, next, pt, true))) << len;
            XtsRecord dec(ri_impl_xts_aes_fast_ecb(), key, next, false);
            ASSERT_EQ(dec.unit(ct, &back), 0);
            EXPECT_EQ(tohex(back), tohex(pt));
        }
    }
}

TEST(XtsRecords, EqualHalvesShortUnitsAndWrappingTweak) {
    const Bytes key(32, 0x5a);  // both halves equal
    const Bytes ones(16, 0xff);
    {
        XtsRecord rec(ri_impl_xts_aes_fast_ecb(), key, ones, true);
        EXPECT_EQ(rec.status(), 0) << "the record itself checks halves only when asked";
    }
    Bytes k2 = key;
    k2[31] ^= 1;
    XtsRecord rec(ri_impl_xts_aes_fast_ecb(), k2, ones, true);
    ASSERT_EQ(rec.status(), 0);
    Bytes out;
    EXPECT_EQ(rec.unit(Bytes(15, 0), &out), R_CK_E_BUF_SMALL);
    ASSERT_EQ(rec.unit(Bytes(16, 0), &out), 0);
    // 0xff..ff advanced to zero: the next unit is OpenSSL's unit zero.
    ASSERT_EQ(rec.unit(Bytes(16, 0), &out), 0);
    EXPECT_EQ(tohex(out), tohex(evp_xts(k2, Bytes(16, 0), Bytes(16, 0), true)));
}

// IEEE 1619-2007 XTS-AES-128 vectors 1 to 3 through both records (the
// AES-NI one where the processor has it), and data units of 17 to 31 bytes
// (ciphertext stealing both ways) against OpenSSL.
TEST(XtsRecords, Ieee1619VectorsAndStealing) {
    struct Vec {
        const char *key, *tweak, *pt, *ct;
    };
    const Vec vecs[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
        {"1111111111111111111111111111111122222222222222222222222222222222", "33333333330000000000000000000000",
         "4444444444444444444444444444444444444444444444444444444444444444",
         "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
        {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f022222222222222222222222222222222", "33333333330000000000000000000000",
         "4444444444444444444444444444444444444444444444444444444444444444",
         "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
    };
    std::vector<const R_CK_CIPHER_IMPL*> recs = {ri_impl_xts_aes_fast_ecb()};
    if (have_aesni()) recs.push_back(ri_impl_xts_aes_x86_intel_len());
    for (const R_CK_CIPHER_IMPL* impl : recs) {
        for (const Vec& v : vecs) {
            const Bytes key = hex(v.key), tweak = hex(v.tweak), pt = hex(v.pt);
            Bytes out;
            XtsRecord enc(impl, key, tweak, true);
            ASSERT_EQ(enc.status(), 0) << impl->name;
            ASSERT_EQ(enc.unit(pt, &out), 0) << impl->name;
            EXPECT_EQ(tohex(out), v.ct) << impl->name;
            XtsRecord dec(impl, key, tweak, false);
            ASSERT_EQ(dec.status(), 0) << impl->name;
            ASSERT_EQ(dec.unit(hex(v.ct), &out), 0) << impl->name;
            EXPECT_EQ(tohex(out), v.pt) << impl->name;
        }
        std::mt19937 rng(1619);
        for (size_t len = 17; len <= 31; len++) {
            const Bytes key = random_bytes(rng, len % 2 ? 32 : 64), tweak = random_bytes(rng, 16);
            const Bytes pt = random_bytes(rng, len);
            const Bytes want = evp_xts(key, tweak, pt, true);
            Bytes ct, back;
            XtsRecord enc(impl, key, tweak, true);
            ASSERT_EQ(enc.unit(pt, &ct), 0) << impl->name << " " << len;
            EXPECT_EQ(tohex(ct), tohex(want)) << impl->name << " " << len;
            XtsRecord dec(impl, key, tweak, false);
            ASSERT_EQ(dec.unit(want, &back), 0) << impl->name << " " << len;
            EXPECT_EQ(tohex(back), tohex(pt)) << impl->name << " " << len;
        }
    }
}

}  // namespace
