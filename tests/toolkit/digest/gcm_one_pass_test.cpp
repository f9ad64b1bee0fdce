// The one-pass GCM kernels against the portable record and OpenSSL. Each
// kernel this processor runs is reached by masking the features of the
// wider ones through the processor-feature seam (and the two-pass AES-NI
// path by masking AVX), then driven over every length around the kernels'
// group sizes, random longer lengths, random additional data and arbitrary
// update splits, in both directions, with the tag checked and a tampered
// message failing it. The kernels are also run on their own over a counter
// that wraps its 32 bits.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

constexpr uint32_t bit_of(uint32_t feature) { return 1u << (feature % 32); }

struct Path {
    const char* name;
    int kind;                 // the kernel the x86 record must run under the mask
    uint32_t feature_masked;  // R_CPU_FEATURE_* hidden, or ~0u for none
};

const Path kPaths[] = {
    {"512-bit vector AES", R_CK_GCM_STITCH_VAES4, ~0u},
    {"256-bit vector AES", R_CK_GCM_STITCH_VAES2, R_CPU_FEATURE_AVX512F},
    {"AES-NI one pass", R_CK_GCM_STITCH_AESNI, R_CPU_FEATURE_VAES},
    {"AES-NI two passes", R_CK_GCM_STITCH_NONE, R_CPU_FEATURE_AVX},
};

void mask_for(const Path& p, uint32_t* mask) {
    std::fill(mask, mask + R_CPU_FEATURE_WORDS, 0u);
    if (p.feature_masked != ~0u) mask[p.feature_masked / 32] = bit_of(p.feature_masked);
}

// The accelerated GCM record is usable and, under the current mask, keys
// into the expected kernel.
bool runs_kind(R_MEM* mem, int kind) {
    int32_t ok = 0;
    ri_gcm_get_info(ri_impl_gcm_x86_intel(), nullptr, nullptr, R_CK_GCM_II_USABLE, &ok, nullptr);
    if (!ok) return false;
    R_CK_CIPHER_CTX* ctx = nullptr;
    if (ri_cipher_ctx_new(&ctx, ri_impl_gcm_x86_intel(), mem) != 0) return false;
    const Bytes key = pattern(16);
    const bool keyed = ri_cipher_ctx_set_key(ctx, nullptr, key.data(), 16, 1, 0) == 0;
    const int got = ri_gcm_ctx_stitch_kind(ctx);
    ri_cipher_ctx_free(ctx);
    return keyed && got == kind;
}

// Runs body(path) under each path's mask where the accelerated record keys
// into that path's kernel; the number of paths run.
template <typename Body>
int for_each_path(R_MEM* mem, Body body) {
    int run = 0;
    for (const Path& p : kPaths) {
        uint32_t mask[R_CPU_FEATURE_WORDS];
        mask_for(p, mask);
        Masked masked(mask);
        if (!runs_kind(mem, p.kind)) continue;
        run++;
        body(p);
    }
    return run;
}

struct Message {
    Bytes key, iv, aad, text;
    std::vector<size_t> aad_pieces, text_pieces;
};

struct SealedRun {
    int rc = -1;
    Bytes out, tag;
};

// One message through a record, the additional data and the text handed in
// the message's pieces. `in_place` writes the output over the input.
SealedRun run(const R_CK_CIPHER_IMPL* rec, R_MEM* mem, const Message& m, const Bytes& input, int encrypt,
              bool in_place = false) {
    SealedRun s;
    R_CK_CIPHER_CTX* ctx = nullptr;
    int rc = ri_cipher_ctx_new(&ctx, rec, mem);
    if (rc == 0) rc = ri_cipher_ctx_set_key(ctx, nullptr, m.key.data(), (unsigned)m.key.size(), encrypt, 0);
    if (rc == 0) rc = ri_gcm_set_iv(ctx, nullptr, m.iv.data(), (unsigned)m.iv.size());
    size_t off = 0;
    for (size_t n : m.aad_pieces) {
        if (rc == 0) rc = ri_gcm_process(ctx, nullptr, m.aad.data() + off, (unsigned)n, nullptr);
        off += n;
    }
    if (rc == 0) rc = ri_gcm_get_info(rec, ctx, nullptr, R_CK_GCM_II_END_AAD, nullptr, nullptr);
    s.out = input;
    Bytes separate(input.size());
    unsigned char* dst = in_place ? s.out.data() : separate.data();
    off = 0;
    for (size_t n : m.text_pieces) {
        if (rc == 0) rc = ri_gcm_process(ctx, dst + off, s.out.data() + off, (unsigned)n, nullptr);
        off += n;
    }
    if (!in_place) s.out = separate;
    s.tag.assign(16, 0);
    int32_t tag_len = 0;
    if (rc == 0)
        rc = ri_gcm_get_info(rec, ctx, nullptr, R_CK_GCM_II_TAG, &tag_len, reinterpret_cast<void**>(s.tag.data()));
    ri_cipher_ctx_free(ctx);
    s.rc = rc;
    return s;
}

SealedRun openssl_seal(const Message& m) {
    const EVP_CIPHER* c = m.key.size() == 16   ? EVP_aes_128_gcm()
                          : m.key.size() == 24 ? EVP_aes_192_gcm()
                                               : EVP_aes_256_gcm();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    SealedRun s;
    int n = 0;
    s.out.resize(m.text.size() + 16);
    s.tag.resize(16);
    bool ok = EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, (int)m.iv.size(), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, m.key.data(), m.iv.data()) == 1;
    if (ok && !m.aad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &n, m.aad.data(), (int)m.aad.size()) == 1;
    int total = 0;
    if (ok && !m.text.empty()) ok = EVP_EncryptUpdate(ctx, s.out.data(), &total, m.text.data(), (int)m.text.size());
    ok = ok && EVP_EncryptFinal_ex(ctx, s.out.data() + total, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()) == 1;
    s.out.resize((size_t)total + (size_t)n);
    EVP_CIPHER_CTX_free(ctx);
    s.rc = ok ? 0 : -1;
    return s;
}

// Random pieces summing to n (zero-length pieces included now and then).
std::vector<size_t> pieces(std::mt19937& rng, size_t n) {
    std::vector<size_t> v;
    const int style = (int)(rng() % 4);
    if (style == 0) {
        v.push_back(n);
        return v;
    }
    size_t left = n;
    while (left > 0) {
        size_t take = style == 1 ? 1 + rng() % 17 : style == 2 ? 1 + rng() % 300 : rng() % 40;
        take = std::min(take, left);
        v.push_back(take);
        left -= take;
    }
    return v;
}

std::vector<Message> messages() {
    std::mt19937 rng(20261213);
    std::vector<Message> v;
    auto add = [&](size_t text_len) {
        Message m;
        const size_t key_lens[] = {16, 24, 32};
        m.key = pattern(key_lens[rng() % 3], rng());
        m.iv = pattern(rng() % 5 == 0 ? 1 + rng() % 40 : 12, rng());
        m.aad = pattern(rng() % 3 == 0 ? 0 : rng() % 100, rng());
        m.text = pattern(text_len, rng());
        m.aad_pieces = pieces(rng, m.aad.size());
        m.text_pieces = pieces(rng, m.text.size());
        v.push_back(m);
    };
    // Every length through 300 bytes: both sides of the 8- and 16-block
    // groups and of the partial blocks; then longer random lengths.
    for (size_t len = 0; len <= 300; len++) add(len);
    for (int i = 0; i < 60; i++) add(301 + rng() % 8000);
    return v;
}

class GcmOnePass : public ::testing::Test, public MemHolder {};

TEST_F(GcmOnePass, EveryPathMatchesThePortableRecordAndOpenSsl) {
    const std::vector<Message> msgs = messages();
    // The reference: the table record with every accelerator masked,
    // checked against OpenSSL.
    std::vector<SealedRun> ref;
    {
        uint32_t all[R_CPU_FEATURE_WORDS];
        std::fill(all, all + R_CPU_FEATURE_WORDS, 0xffffffffu);
        Masked masked(all);
        for (const Message& m : msgs) {
            ref.push_back(run(ri_impl_gcm_64k_aes_fast(), mem, m, m.text, 1));
            ASSERT_EQ(0, ref.back().rc);
            const SealedRun o = openssl_seal(m);
            ASSERT_EQ(0, o.rc);
            ASSERT_EQ(hex(o.out), hex(ref.back().out)) << "length " << m.text.size();
            ASSERT_EQ(hex(o.tag), hex(ref.back().tag)) << "length " << m.text.size();
        }
    }
    const int paths_run = for_each_path(mem, [&](const Path& p) {
        for (size_t i = 0; i < msgs.size(); i++) {
            const Message& m = msgs[i];
            SCOPED_TRACE(std::string(p.name) + ", message " + std::to_string(i) + ", length " +
                         std::to_string(m.text.size()));
            const SealedRun e = run(ri_impl_gcm_x86_intel(), mem, m, m.text, 1);
            ASSERT_EQ(0, e.rc);
            EXPECT_EQ(hex(ref[i].out), hex(e.out));
            EXPECT_EQ(hex(ref[i].tag), hex(e.tag));
            // Decryption (in place for every other message) gives the text
            // back and the same tag: the check passes.
            const SealedRun d = run(ri_impl_gcm_x86_intel(), mem, m, ref[i].out, 0, i % 2 == 1);
            ASSERT_EQ(0, d.rc);
            EXPECT_EQ(hex(m.text), hex(d.out));
            EXPECT_EQ(hex(ref[i].tag), hex(d.tag));
            // A flipped ciphertext bit fails the check and decrypts to the
            // text with exactly that bit flipped.
            if (!m.text.empty()) {
                Bytes bad = ref[i].out;
                const size_t at = (i * 7919) % bad.size();
                bad[at] ^= 0x10;
                const SealedRun f = run(ri_impl_gcm_x86_intel(), mem, m, bad, 0);
                ASSERT_EQ(0, f.rc);
                EXPECT_NE(hex(ref[i].tag), hex(f.tag));
                Bytes expect = m.text;
                expect[at] ^= 0x10;
                EXPECT_EQ(hex(expect), hex(f.out));
            }
        }
    });
    if (paths_run == 0) GTEST_SKIP() << "no AES-NI with PCLMULQDQ here";
}

// One context of the accelerated record on every path, keyed once and kept
// across texts of mixed lengths and new keys (of other sizes too): short
// texts run on the GHASH table alone, and the first long one makes the
// powers of H in the key's shared block, which a new key must not inherit.
// The orders cover a short text first, a long one first and a new key
// after either; each ciphertext and tag is OpenSSL's.
TEST_F(GcmOnePass, KeptContextAcrossShortAndLongTextsAndNewKeys) {
    constexpr size_t kNewKey = 0;  // a step that keys the context anew
    const std::vector<size_t> kOrders[] = {
        {64, 1000, 16, 4096, 127, 128},
        {1000, 64, 300, 8},
        {4096, kNewKey, 4096, kNewKey, 64, 257},
        {64, kNewKey, 129, kNewKey, 2000, 1},
    };
    std::mt19937 rng(1218);
    const int paths_run = for_each_path(mem, [&](const Path& p) {
        for (size_t o = 0; o < sizeof kOrders / sizeof kOrders[0]; o++) {
            SCOPED_TRACE(std::string(p.name) + ", order " + std::to_string(o));
            R_CK_CIPHER_CTX* ctx = nullptr;
            ASSERT_EQ(0, ri_cipher_ctx_new(&ctx, ri_impl_gcm_x86_intel(), mem));
            const size_t key_lens[] = {16, 32, 24};
            size_t keys = 0;
            Message m;
            m.key = pattern(key_lens[keys++ % 3], rng());
            ASSERT_EQ(0, ri_cipher_ctx_set_key(ctx, nullptr, m.key.data(), (unsigned)m.key.size(), 1, 0));
            for (size_t len : kOrders[o]) {
                if (len == kNewKey) {
                    m.key = pattern(key_lens[keys++ % 3], rng());
                    ASSERT_EQ(0, ri_cipher_ctx_set_key(ctx, nullptr, m.key.data(), (unsigned)m.key.size(), 1, 0));
                    continue;
                }
                SCOPED_TRACE("length " + std::to_string(len));
                m.iv = pattern(12, rng());
                m.aad = pattern(len % 3 == 0 ? 0 : 20, rng());
                m.text = pattern(len, rng());
                Bytes out(len);
                ASSERT_EQ(0, ri_gcm_set_iv(ctx, nullptr, m.iv.data(), (unsigned)m.iv.size()));
                ASSERT_EQ(0, ri_gcm_process(ctx, nullptr, m.aad.data(), (unsigned)m.aad.size(), nullptr));
                ASSERT_EQ(
                    0, ri_gcm_get_info(ri_impl_gcm_x86_intel(), ctx, nullptr, R_CK_GCM_II_END_AAD, nullptr, nullptr));
                ASSERT_EQ(0, ri_gcm_process(ctx, out.data(), m.text.data(), (unsigned)len, nullptr));
                Bytes tag(16);
                int32_t tag_len = 0;
                ASSERT_EQ(0, ri_gcm_get_info(ri_impl_gcm_x86_intel(), ctx, nullptr, R_CK_GCM_II_TAG, &tag_len,
                                             reinterpret_cast<void**>(tag.data())));
                const SealedRun want = openssl_seal(m);
                ASSERT_EQ(0, want.rc);
                EXPECT_EQ(hex(want.out), hex(out));
                EXPECT_EQ(hex(want.tag), hex(tag));
            }
            ri_cipher_ctx_free(ctx);
        }
    });
    if (paths_run == 0) GTEST_SKIP() << "no AES-NI with PCLMULQDQ here";
}

// The kernels on their own: CTR from a counter whose last 32 bits wrap
// (the bytes before them never change) and GHASH of the ciphertext, against
// OpenSSL's AES-ECB on the counter blocks and the 64 KB table GHASH.
TEST_F(GcmOnePass, KernelsWrapTheCounterWithinItsLastFourBytes) {
    std::mt19937 rng(77);
    int kernels_run = 0;
    for (const Path& p : kPaths) {
        if (p.kind == R_CK_GCM_STITCH_NONE) continue;
        uint32_t mask[R_CPU_FEATURE_WORDS];
        mask_for(p, mask);
        Masked masked(mask);
        if (ri_gcm_stitch_kind() != p.kind) continue;
        kernels_run++;
        for (size_t key_len : {16, 24, 32}) {
            for (int trial = 0; trial < 6; trial++) {
                const size_t blocks = 1 + rng() % 70;
                const Bytes key = pattern(key_len, rng()), in = pattern(16 * blocks, rng()), x0 = pattern(16, rng()),
                            h_seed = pattern(16, rng());
                Bytes counter = pattern(16, rng());
                const uint32_t start = 0xffffffffu - (uint32_t)(rng() % 40);
                for (int b = 0; b < 4; b++) counter[12 + b] = (unsigned char)(start >> (24 - 8 * b));
                SCOPED_TRACE(std::string(p.name) + " key " + std::to_string(key_len) + " blocks " +
                             std::to_string(blocks));
                // Expected: keystream from AES-ECB over the counter blocks.
                Bytes ctr_blocks;
                for (size_t b = 0; b < blocks; b++) {
                    Bytes c = counter;
                    const uint32_t v = start + (uint32_t)b;
                    for (int j = 0; j < 4; j++) c[12 + j] = (unsigned char)(v >> (24 - 8 * j));
                    ctr_blocks.insert(ctr_blocks.end(), c.begin(), c.end());
                }
                Bytes ks(ctr_blocks.size() + 16);
                EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
                const EVP_CIPHER* ecb = key_len == 16   ? EVP_aes_128_ecb()
                                        : key_len == 24 ? EVP_aes_192_ecb()
                                                        : EVP_aes_256_ecb();
                int n = 0;
                ASSERT_EQ(1, EVP_EncryptInit_ex(e, ecb, nullptr, key.data(), nullptr));
                EVP_CIPHER_CTX_set_padding(e, 0);
                ASSERT_EQ(1, EVP_EncryptUpdate(e, ks.data(), &n, ctr_blocks.data(), (int)ctr_blocks.size()));
                EVP_CIPHER_CTX_free(e);
                Bytes want(in.size());
                for (size_t j = 0; j < in.size(); j++) want[j] = in[j] ^ ks[j];
                std::vector<unsigned char> table(65536);
                ri_ghash_64k_init(table.data(), h_seed.data());
                Bytes want_x = x0;
                ri_ghash_64k_update(want_x.data(), want.data(), want.size(), table.data());
                Bytes want_ctr = counter;
                const uint32_t next = start + (uint32_t)blocks;
                for (int j = 0; j < 4; j++) want_ctr[12 + j] = (unsigned char)(next >> (24 - 8 * j));

                // The kernel over the AES-NI CTR record's schedule.
                R_CK_CIPHER_CTX* aes = nullptr;
                ASSERT_EQ(0, ri_cipher_ctx_new(&aes, ri_impl_aes_ctr_x86_intel_len(), mem));
                ASSERT_EQ(0, ri_cipher_ctx_set_key(aes, nullptr, key.data(), (unsigned)key_len, 1, 0));
                alignas(16) unsigned char pcl[80];
                alignas(16) unsigned char powers[R_CK_GCM_POWERS_AREA];
                ri_ghash_pclmul_init(pcl, h_seed.data());
                ri_ghash_pclmul_powers16(powers, pcl);
                for (int dir = 1; dir >= 0; dir--) {
                    Bytes out(in.size()), x = x0, ctr = counter;
                    const Bytes& src = dir ? in : want;
                    (dir ? ri_gcm_stitch_encrypt(p.kind) : ri_gcm_stitch_decrypt(p.kind))(
                        src.data(), out.data(), src.size(), aes->ks, ctr.data(), x.data(), powers);
                    EXPECT_EQ(hex(dir ? want : in), hex(out)) << "direction " << dir;
                    EXPECT_EQ(hex(want_x), hex(x)) << "direction " << dir;
                    EXPECT_EQ(hex(want_ctr), hex(ctr)) << "direction " << dir;
                }
                ri_cipher_ctx_free(aes);
            }
        }
    }
    if (kernels_run == 0) GTEST_SKIP() << "no one-pass kernel runs here";
}

// Masking walks the kernel choice down one step at a time, and with AES-NI
// or PCLMULQDQ masked there is no one-pass kernel at all.
TEST_F(GcmOnePass, MaskingSelectsTheNarrowerKernel) {
    const int full = ri_gcm_stitch_kind();
    struct Case {
        uint32_t feature;
        int at_most;
    };
    const Case cases[] = {
        {R_CPU_FEATURE_AVX512BW, R_CK_GCM_STITCH_VAES2}, {R_CPU_FEATURE_AVX512VL, R_CK_GCM_STITCH_VAES2},
        {R_CPU_FEATURE_AVX512F, R_CK_GCM_STITCH_VAES2},  {R_CPU_FEATURE_VPCLMULQDQ, R_CK_GCM_STITCH_AESNI},
        {R_CPU_FEATURE_VAES, R_CK_GCM_STITCH_AESNI},     {R_CPU_FEATURE_AVX2, R_CK_GCM_STITCH_AESNI},
        {R_CPU_FEATURE_AVX, R_CK_GCM_STITCH_NONE},       {R_CPU_FEATURE_AES, R_CK_GCM_STITCH_NONE},
        {R_CPU_FEATURE_PCLMULQDQ, R_CK_GCM_STITCH_NONE},
    };
    for (const Case& c : cases) {
        uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
        mask[c.feature / 32] = bit_of(c.feature);
        Masked masked(mask);
        EXPECT_EQ(std::min(full, c.at_most), ri_gcm_stitch_kind()) << "feature " << c.feature;
    }
    EXPECT_EQ(full, ri_gcm_stitch_kind());
    // A kind without kernels has none to hand out.
    EXPECT_EQ(nullptr, ri_gcm_stitch_encrypt(R_CK_GCM_STITCH_NONE));
    EXPECT_EQ(nullptr, ri_gcm_stitch_decrypt(R_CK_GCM_STITCH_NONE));
}

// A table record never takes a one-pass kernel: they run on the AES-NI
// schedule only.
TEST_F(GcmOnePass, TableRecordsKeepTwoPasses) {
    for (const R_CK_CIPHER_IMPL* rec : {ri_impl_gcm_64k_aes_fast(), ri_impl_gcm_8k_aes_fast()}) {
        R_CK_CIPHER_CTX* ctx = nullptr;
        ASSERT_EQ(0, ri_cipher_ctx_new(&ctx, rec, mem));
        const Bytes key = pattern(32);
        ASSERT_EQ(0, ri_cipher_ctx_set_key(ctx, nullptr, key.data(), 32, 1, 0));
        EXPECT_EQ(R_CK_GCM_STITCH_NONE, ri_gcm_ctx_stitch_kind(ctx)) << rec->name;
        ri_cipher_ctx_free(ctx);
    }
}

}  // namespace
