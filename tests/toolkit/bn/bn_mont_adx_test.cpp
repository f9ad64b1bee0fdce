// Montgomery products with MULX/ADCX/ADOX against the portable schoolbook
// product and word reduction, and whole exponentiations with the processor
// features present and masked against OpenSSL's BN_mod_exp.
#include <cstring>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_cpu.h"
#include "tests/toolkit/bn/bn_test_util.h"

using bntest::BnTest;

namespace {

using W = R_BN_WORD;

// Both features are needed: MULX belongs to BMI2, while ADCX and ADOX belong to ADX.
bool HaveAdx() { return r_cpu_feature_test(R_CPU_FEATURE_BMI2) && r_cpu_feature_test(R_CPU_FEATURE_ADX); }

// Reports BMI2 and ADX as absent while the object lives.
class MaskedMulx {
public:
    // Each feature number is split into a word index (number / 32) and a bit within it (number %
    // 32). The bits are ORed in, so both survive even if they land in the same word.
    MaskedMulx() {
        uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
        mask[R_CPU_FEATURE_BMI2 / 32] |= 1u << (R_CPU_FEATURE_BMI2 % 32);
        mask[R_CPU_FEATURE_ADX / 32] |= 1u << (R_CPU_FEATURE_ADX % 32);
        r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
    }
    // Nothing was saved on construction, so an earlier mask is not put back. Keep one object alive
    // at a time.
    ~MaskedMulx() { r_cpu_features_mask_clear(); }
    // A copy would clear the mask in its own destructor while the first object still relies on it.
    MaskedMulx(const MaskedMulx&) = delete;
    MaskedMulx& operator=(const MaskedMulx&) = delete;
};

// Gives a value strictly below m without a big-number compare: a smaller top word decides the
// order whatever the lower words hold. m must have a nonzero top word, or the remainder divides by
// zero.
std::vector<W> RandomBelow(std::mt19937_64& rng, const std::vector<W>& m) {
    std::vector<W> v(m.size());
    for (auto& x : v) x = rng();
    v.back() %= m.back();  // top word below the modulus' top word
    return v;
}

// a*b/R mod m through the portable schoolbook product and word reduction.
std::vector<W> PortableMontMul(const std::vector<W>& a, const std::vector<W>& b, const std::vector<W>& m, W n0) {
    int n = static_cast<int>(m.size());
    // The full product of two n-word numbers needs 2n words; the reduction brings it back to n.
    std::vector<W> t(2 * n), r(n);
    ri_words_mul_school(t.data(), a.data(), n, b.data(), n);
    r_bn_mont_reduce_words(r.data(), t.data(), m.data(), n, n0);
    return r;
}

// Sizes in 64-bit words, that is 512, 1024, 2048 and 4096 bits.
const int kAdxSizes[] = {8, 16, 32, 64};

TEST(BnMontAdx, ProductsAndSquaresEqualPortable) {
    if (!HaveAdx()) GTEST_SKIP() << "no BMI2/ADX";
    std::mt19937_64 rng(11);
    for (int n : kAdxSizes) {
        ASSERT_EQ(1, ri_mont_adx_usable(n)) << n;
        for (int shape = 0; shape < 3; shape++) {
            // top bit set, a few bits short, and an all-ones modulus
            std::vector<W> m(n);
            for (auto& x : m) x = rng();
            // Montgomery reduction needs an odd modulus, since n0 comes from an inverse of m[0]
            // modulo 2^64.
            m[0] |= 1;
            m[n - 1] |= 1ull << 63;
            // The highest set bit moves from 63 to 58, so at n = 8 the modulus has 507 bits
            // instead of 512.
            if (shape == 1) m[n - 1] >>= 5;
            // Here m = R - 1, so R is 1 mod m and dividing by R changes nothing: (m-1)*(m-1) must
            // give 1.
            if (shape == 2) std::fill(m.begin(), m.end(), ~0ull);
            W n0 = r_bn_mont_n0(m[0]);
            std::vector<W> zero(n, 0), one(n, 0), mm1 = m;
            one[0] = 1;
            // No borrow can occur because m[0] is odd and so at least 1.
            mm1[0] -= 1;
            std::vector<std::vector<W>> vals = {zero, one, mm1};
            for (int i = 0; i < 6; i++) vals.push_back(RandomBelow(rng, m));
            std::vector<W> scratch(2 * n);
            for (const auto& a : vals) {
                for (const auto& b : vals) {
                    // The nonzero fill matters for products with zero: a kernel that returned 0
                    // without writing would otherwise match the expected result.
                    std::vector<W> out(n, 0x5A);
                    // When a and b are the same element of vals their pointers are equal too, so
                    // this call also covers squaring into a separate output.
                    ASSERT_EQ(0, ri_mont_adx_mul(out.data(), a.data(), b.data(), m.data(), n0, n, scratch.data()));
                    EXPECT_EQ(PortableMontMul(a, b, m, n0), out) << "product, size " << n << " shape " << shape;
                }
                // the square path is taken when both operands are one buffer,
                // and the result may overwrite it
                std::vector<W> sq = a;
                ASSERT_EQ(0, ri_mont_adx_mul(sq.data(), sq.data(), sq.data(), m.data(), n0, n, scratch.data()));
                EXPECT_EQ(PortableMontMul(a, a, m, n0), sq) << "square, size " << n << " shape " << shape;
            }
        }
    }
}

TEST(BnMontAdx, OtherSizesAndMaskedFeaturesAreRefused) {
    // With an all-ones modulus, m[0] is -1 modulo 2^64, so the literal 1 passed as n0 below is the
    // matching constant.
    std::vector<W> a(128, 1), m(128, ~0ull), scratch(256), out(128);
    for (int n : {1, 2, 4, 7, 9, 11, 15, 17, 24, 31, 33, 48, 63, 65, 128}) {
        EXPECT_EQ(0, ri_mont_adx_usable(n)) << n;
        EXPECT_EQ(R_BN_ERR_NOT_FOUND, ri_mont_adx_mul(out.data(), a.data(), a.data(), m.data(), 1, n, scratch.data()))
            << n;
    }
    // Stays in force to the end of the test, so the kernel sizes must now be refused as well. No
    // HaveAdx guard is needed, as the refusals hold on any processor.
    MaskedMulx masked;
    for (int n : kAdxSizes) {
        EXPECT_EQ(0, ri_mont_adx_usable(n)) << n;
        EXPECT_EQ(R_BN_ERR_NOT_FOUND, ri_mont_adx_mul(out.data(), a.data(), a.data(), m.data(), 1, n, scratch.data()));
    }
}

class BnMontAdxExp : public BnTest {
protected:
    R_BN* FromWords(const std::vector<W>& v) {
        R_BN* b = New();
        std::vector<unsigned char> be(8 * v.size());
        // Words run from least significant up, while the bytes are big-endian. For two words, byte
        // 0 of word 0 goes to be[15] and byte 7 of word 1 to be[0].
        for (size_t i = 0; i < v.size(); i++)
            for (int k = 0; k < 8; k++) be[be.size() - 1 - (8 * i + k)] = static_cast<unsigned char>(v[i] >> (8 * k));
        EXPECT_EQ(0, r_bn_from_bytes(b, be.data(), static_cast<unsigned int>(be.size()), &ctx));
        return b;
    }

    // base^e mod m through the default record, the sized record (chooser) and
    // a Montgomery context's own exponentiation.
    std::vector<std::string> Ours(R_BN* base, R_BN* e, R_BN* m) {
        // Results are kept as strings because r is overwritten by each of the three computations.
        std::vector<std::string> out;
        R_BN* r = New();
        EXPECT_EQ(0, r_bn_mod_exp(r, base, e, m, &ctx));
        out.push_back(Hex(r));
        R_BN_SOURCE source = {nullptr, r_bn_modmul_choose, nullptr, nullptr};
        r_bn_ctx_set_source(&ctx, &source);
        EXPECT_EQ(0, r_bn_mod_exp(r, base, e, m, &ctx));
        // The context outlives the local record, so the pointer must be dropped before returning.
        // It also puts the default back for the Montgomery run below.
        r_bn_ctx_set_source(&ctx, nullptr);
        out.push_back(Hex(r));
        R_BN_MONT mont;
        r_bn_mont_ctx_init(&mont, mem);
        EXPECT_EQ(0, r_bn_mont_ctx_set(&mont, m, &ctx));
        EXPECT_EQ(0, r_bn_mont_mod_exp(r, base, e, &mont, &ctx));
        r_bn_mont_ctx_free(&mont);
        out.push_back(Hex(r));
        CheckCanonical(r);
        return out;
    }
};

TEST_F(BnMontAdxExp, SizesAroundTheKernelsEqualOpenSslWithAndWithoutFeatures) {
    std::mt19937_64 rng(12);
    for (int n : {7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65}) {
        // At n = 8 these give moduli of 512 and 509 bits.
        for (int short_bits : {0, 3}) {
            std::vector<W> mw(n);
            for (auto& x : mw) x = rng();
            mw[0] |= 1;
            mw[n - 1] |= 1ull << 63;
            mw[n - 1] >>= short_bits;
            R_BN* m = FromWords(mw);
            std::vector<W> mm1 = mw;
            mm1[0] -= 1;
            // An exponent with all 64n bits set, which is never below the modulus.
            std::vector<W> ones(n, ~0ull);
            std::vector<R_BN*> bases = {FromHex("0"), FromHex("1"), FromWords(mm1), FromWords(RandomBelow(rng, mw))};
            std::vector<R_BN*> exps = {FromHex("0"), FromHex("1"), FromWords(ones), FromWords(RandomBelow(rng, mw))};
            // every pair at the smaller sizes, the random cases and the edges on
            // one side at the larger ones, which cost more
            for (size_t bi = 0; bi < bases.size(); bi++) {
                for (size_t ei = 0; ei < exps.size(); ei++) {
                    // Of the 16 pairs, 7 remain: those with the random base or the random exponent
                    // at index 3.
                    if (n > 33 && bi != 3 && ei != 3) continue;
                    BIGNUM *ob = ToOssl(bases[bi]), *oe = ToOssl(exps[ei]), *om = ToOssl(m), *o = BN_new();
                    ASSERT_EQ(1, BN_mod_exp(o, ob, oe, om, bnctx));
                    std::string want = OsslHex(o);
                    BN_free(ob);
                    BN_free(oe);
                    BN_free(om);
                    BN_free(o);
                    std::string tag = "words " + std::to_string(n) + " short " + std::to_string(short_bits) + " base " +
                                      std::to_string(bi) + " exp " + std::to_string(ei);
                    for (const auto& got : Ours(bases[bi], exps[ei], m)) EXPECT_EQ(want, got) << tag;
                    // Declared after the first comparison, so that one runs with the real
                    // features. It is destroyed at the end of each pass, which unmasks them for
                    // the next pair. Ours builds a new Montgomery context per call, so its setup
                    // runs under the mask too.
                    MaskedMulx masked;
                    for (const auto& got : Ours(bases[bi], exps[ei], m)) EXPECT_EQ(want, got) << tag << " masked";
                }
            }
        }
    }
}

}  // namespace
