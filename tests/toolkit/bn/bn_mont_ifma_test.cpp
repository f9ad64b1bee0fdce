// Montgomery products and exponentiations in 52-bit limbs on the AVX-512
// 52-bit multiply-add: single products against OpenSSL's modular arithmetic,
// whole exponentiations (one at a time and two side by side) against
// OpenSSL's BN_mod_exp, and every exponentiation entry point with the
// processor features present, with the 52-bit kernels masked and with the
// MULX kernels masked as well, all giving OpenSSL's results.
#include <cstring>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_cpu.h"
#include "tests/support/cpu_mask.h"
#include "tests/toolkit/bn/bn_test_util.h"

using bntest::BnTest;
using halvtest::CpuFeatureMask;

namespace {

using W = R_BN_WORD;

// Limbs in this file hold 52 bits in 64-bit words, so the Montgomery radix for L limbs is R =
// 2^(52 L), not 2^(64 n) as for full words.
constexpr int kLimbBits = 52;

// All three features have to be present together. Tests that assert success from the 52-bit calls
// skip when this is false, because those calls then answer R_BN_ERR_NOT_FOUND instead of 0.
bool HaveIfma() {
    return r_cpu_feature_test(R_CPU_FEATURE_AVX512F) && r_cpu_feature_test(R_CPU_FEATURE_AVX512VL) &&
           r_cpu_feature_test(R_CPU_FEATURE_AVX512IFMA);
}

// Conversions between three forms of one number: little-endian 64-bit words, 52-bit limbs and
// OpenSSL's BIGNUM. They share no arithmetic with the kernels under test, so a kernel's error
// cannot cancel out in the conversion. Each BIGNUM returned belongs to the caller, who frees it.
class BnMontIfma : public BnTest {
protected:
    BIGNUM* OsslWords(const std::vector<W>& v) {
        std::vector<unsigned char> be(8 * v.size());
        // v[0] is the least significant word while BN_bin2bn reads big-endian, so byte k of word i
        // goes 8*i + k places from the end. With two words, the top byte of v[1] lands at 16 - 1 -
        // 15 = 0.
        for (size_t i = 0; i < v.size(); i++)
            for (int k = 0; k < 8; k++) be[be.size() - 1 - (8 * i + k)] = static_cast<unsigned char>(v[i] >> (8 * k));
        return BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr);
    }
    R_BN* FromOssl(const BIGNUM* x) {
        R_BN* b = New();
        SetFromOssl(b, x);
        return b;
    }
    // x as limbs of 52 bits, written out bit by bit.
    std::vector<uint64_t> Limbs(const BIGNUM* x, int limbs) {
        // x must fit in 52 * limbs bits, or the index below runs past the vector. Short values
        // leave their upper limbs zero. Bit 52, for example, becomes bit 0 of limb 1.
        std::vector<uint64_t> out(limbs, 0);
        for (int bit = 0; bit < BN_num_bits(x); bit++)
            if (BN_is_bit_set(x, bit)) out[bit / kLimbBits] |= 1ull << (bit % kLimbBits);
        return out;
    }
    BIGNUM* FromLimbs(const std::vector<uint64_t>& v) {
        BIGNUM* x = BN_new();
        BN_zero(x);
        // Works from the top limb down, shifting by 52 and adding. A limb above 52 bits would
        // simply carry into the sum, so this conversion alone does not show that limbs are in
        // range.
        for (size_t j = v.size(); j-- > 0;) {
            BN_lshift(x, x, kLimbBits);
            BN_add_word(x, v[j]);
        }
        return x;
    }
    // A modulus of n words: top bit set, short by short_bits, or all ones.
    std::vector<W> Modulus(std::mt19937_64& rng, int n, int shape) {
        std::vector<W> m(n);
        for (auto& x : m) x = rng();
        // Montgomery arithmetic needs an odd modulus: only then do m^-1 mod 2^52 and R^-1 mod m
        // exist. The later steps keep bit 0 set, since the shift touches just the top word and all
        // ones is odd.
        m[0] |= 1;
        m[n - 1] |= 1ull << 63;
        // Bit 63 moves to bit 60, so the modulus has exactly 64n - 3 bits and still fills n words.
        if (shape == 1) m[n - 1] >>= 3;
        if (shape == 2) std::fill(m.begin(), m.end(), ~0ull);
        return m;
    }
};

// Single products a*b/R mod m (R = 2^(52 L)) for operands below 2m, edges
// included: the result is congruent to OpenSSL's, below 2m, and in 52-bit
// limbs; aliasing the output with an operand gives the same.
TEST_F(BnMontIfma, ProductsEqualOpenSsl) {
    if (!HaveIfma()) GTEST_SKIP() << "no AVX-512 52-bit multiply-add";
    // The fixed seed repeats the same moduli on each run. Operands drawn with BN_rand_range come
    // from OpenSSL's own generator and differ between runs.
    std::mt19937_64 rng(21);
    for (int n : {16, 32, 64}) {
        const int L = ri_mont_ifma_limbs(n);
        // The two spare bits give 4m < R. For a, b < 2m the reduced product is then below 4m*m/R +
        // m < 2m, so results can be fed back without a final subtraction. For n = 16 this asks for
        // 1026 bits, so at least 20 limbs (1040 bits).
        ASSERT_GE(kLimbBits * L, 64 * n + 2) << n;
        for (int shape = 0; shape < 3; shape++) {
            std::vector<W> mw = Modulus(rng, n, shape);
            BIGNUM *m = OsslWords(mw), *R = BN_new(), *Rinv = BN_new(), *t = BN_new(), *two_m = BN_new();
            BN_set_bit(R, kLimbBits * L);
            ASSERT_NE(nullptr, BN_mod_inverse(Rinv, R, m, bnctx));
            BN_lshift1(two_m, m);
            // -m^-1 mod 2^52
            BIGNUM *b52 = BN_new(), *inv = BN_new();
            BN_set_bit(b52, kLimbBits);
            ASSERT_NE(nullptr, BN_mod_inverse(inv, m, b52, bnctx));
            // BN_mod_inverse gave m^-1, and subtracting it from 2^52 negates it. For the all-ones
            // shape m is -1 mod 2^52, its inverse is 2^52 - 1, and k0 comes out as 1.
            BN_sub(inv, b52, inv);
            const uint64_t k0 = BN_get_word(inv);
            std::vector<BIGNUM*> vals;
            for (const char* hex : {"0", "1"}) {
                BIGNUM* x = nullptr;
                BN_hex2bn(&x, hex);
                vals.push_back(x);
            }
            BIGNUM* x = BN_dup(m);
            BN_sub_word(x, 1);
            vals.push_back(x);  // m - 1
            x = BN_new();
            // R mod m is the Montgomery form of 1, so a product with it has to give back the other
            // operand modulo m.
            BN_mod(x, R, m, bnctx);
            vals.push_back(x);  // R mod m
            x = BN_dup(two_m);
            BN_sub_word(x, 1);
            vals.push_back(x);  // 2m - 1, the largest accepted
            for (int i = 0; i < 4; i++) {
                x = BN_new();
                // Three values below m and one from the wider range below 2m. With the five edge
                // values that makes nine operands, and the loops below run each ordered pair,
                // squares included.
                BN_rand_range(x, i < 3 ? m : two_m);
                vals.push_back(x);
            }
            const std::vector<uint64_t> ml = Limbs(m, L);
            for (size_t ai = 0; ai < vals.size(); ai++) {
                for (size_t bi = 0; bi < vals.size(); bi++) {
                    std::vector<uint64_t> a = Limbs(vals[ai], L), b = Limbs(vals[bi], L), out(L, 0x5A);
                    ASSERT_EQ(0, ri_mont_ifma_mul(out.data(), a.data(), b.data(), ml.data(), k0, n));
                    std::string tag = "size " + std::to_string(n) + " shape " + std::to_string(shape) + " operands " +
                                      std::to_string(ai) + "," + std::to_string(bi);
                    // Checked on the raw limbs because FromLimbs would absorb an oversized limb
                    // into the next one and still yield the right number.
                    for (uint64_t limb : out) EXPECT_EQ(0u, limb >> kLimbBits) << tag;
                    BIGNUM* got = FromLimbs(out);
                    EXPECT_LT(BN_cmp(got, two_m), 0) << tag;
                    BN_mod_mul(t, vals[ai], vals[bi], m, bnctx);
                    // The kernel returns a*b/R, so the expected value takes a further
                    // multiplication by R^-1. The kernel's result may lie between m and 2m, which
                    // is why it is reduced into got_mod before the comparison.
                    BN_mod_mul(t, t, Rinv, m, bnctx);
                    BIGNUM* got_mod = BN_new();
                    BN_mod(got_mod, got, m, bnctx);
                    EXPECT_EQ(0, BN_cmp(got_mod, t)) << tag;
                    // the output may overwrite the first operand
                    ASSERT_EQ(0, ri_mont_ifma_mul(a.data(), a.data(), b.data(), ml.data(), k0, n));
                    // Compares limb for limb, not just modulo m: overwriting an operand must not
                    // even change which representative below 2m comes out. This call destroys a,
                    // which is why the limbs are rebuilt for each pair.
                    EXPECT_EQ(out, a) << tag << " in place";
                    BN_free(got);
                    BN_free(got_mod);
                }
            }
            for (BIGNUM* v : vals) BN_free(v);
            for (BIGNUM* v : {m, R, Rinv, t, two_m, b52, inv}) BN_free(v);
        }
    }
}

// Needs no AVX-512 support for its refusals, so it does not skip; only the last check depends on
// HaveIfma.
TEST_F(BnMontIfma, OtherSizesAndMaskedFeaturesAreRefused) {
    // 64 limbs are fewer than a 64-word product needs (4098 bits take 79 limbs), and fewer still
    // than 128 words would. The calls below therefore rely on the refusal coming before the
    // operands are touched.
    std::vector<uint64_t> a(64, 1), out(64);
    for (int n : {1, 8, 15, 17, 24, 31, 33, 48, 63, 65, 128}) {
        EXPECT_EQ(0, ri_mont_ifma_usable(n)) << n;
        EXPECT_EQ(0, ri_mont_ifma_limbs(n)) << n;
        EXPECT_EQ(R_BN_ERR_NOT_FOUND, ri_mont_ifma_mul(out.data(), a.data(), a.data(), a.data(), 1, n)) << n;
    }
    for (const halvtest::FeatureCase& c : halvtest::BnKernelFeatureCases()) {
        // The case that masks nothing leaves the real processor features in view, where the
        // kernels may well be usable, so it cannot expect a refusal.
        if (c.masked.empty()) continue;
        CpuFeatureMask masked(c.masked);
        for (int n : {16, 32, 64}) {
            EXPECT_EQ(0, ri_mont_ifma_usable(n)) << c.name;
            EXPECT_EQ(R_BN_ERR_NOT_FOUND, ri_mont_ifma_mul(out.data(), a.data(), a.data(), a.data(), 1, n)) << c.name;
        }
    }
    // Runs after the loop's masks have gone out of scope, so it also shows that usability is
    // decided anew on each call and not remembered from a masked one.
    if (HaveIfma()) {
        for (int n : {16, 32, 64}) EXPECT_EQ(1, ri_mont_ifma_usable(n)) << n;
    }
}

// The 52-bit exponentiation called directly with the fixed-window program of
// the exponent, alone and two side by side, against BN_mod_exp: bases 0, 1,
// m - 1, 2^(64n) mod m and random, exponents 0 (no program: refused), 1, all
// ones and random, moduli of three shapes.
TEST_F(BnMontIfma, ExponentiationsEqualOpenSsl) {
    if (!HaveIfma()) GTEST_SKIP() << "no AVX-512 52-bit multiply-add";
    std::mt19937_64 rng(22);
    for (int n : {16, 32, 64}) {
        for (int shape = 0; shape < 3; shape++) {
            // The second modulus takes the next shape, so each pair run below combines two
            // different shapes, for instance a full-length modulus with one three bits shorter.
            std::vector<W> mw = Modulus(rng, n, shape), mw2 = Modulus(rng, n, (shape + 1) % 3);
            BIGNUM *m = OsslWords(mw), *m2 = OsslWords(mw2), *R64 = BN_new();
            BN_set_bit(R64, 64 * n);
            R_BN_MONT mont, mont2;
            r_bn_mont_ctx_init(&mont, mem);
            r_bn_mont_ctx_init(&mont2, mem);
            ASSERT_EQ(0, r_bn_mont_ctx_set(&mont, FromOssl(m), &ctx));
            ASSERT_EQ(0, r_bn_mont_ctx_set(&mont2, FromOssl(m2), &ctx));
            std::vector<BIGNUM*> bases;
            for (int i = 0; i < 5; i++) bases.push_back(BN_new());
            BN_zero(bases[0]);
            BN_one(bases[1]);
            BN_sub(bases[2], m, BN_value_one());
            // 2^(64n) mod m is the 64-bit Montgomery form of 1. For the all-ones modulus 2^(64n) -
            // 1 it is simply 1.
            BN_mod(bases[3], R64, m, bnctx);
            BN_rand_range(bases[4], m);
            std::vector<BIGNUM*> exps;
            for (int i = 0; i < 3; i++) exps.push_back(BN_new());
            BN_one(exps[0]);
            // 2^(64n) - 1 makes each window of the exponent all ones and uses the full 64n bits,
            // three more than the modulus has in shape 1.
            BN_set_bit(exps[1], 64 * n);
            BN_sub_word(exps[1], 1);  // all ones
            BN_rand_range(exps[2], m);
            for (size_t bi = 0; bi < bases.size(); bi++) {
                for (size_t ei = 0; ei < exps.size(); ei++) {
                    std::string tag = "size " + std::to_string(n) + " shape " + std::to_string(shape) + " base " +
                                      std::to_string(bi) + " exp " + std::to_string(ei);
                    R_BN* e = FromOssl(exps[ei]);
                    unsigned char* prog = nullptr;
                    // Flags of 0 ask for the fixed-window program, the kind the 52-bit runner
                    // accepts; R_BN_EXP_PUBLIC would give one it refuses. The program stands in
                    // for the exponent, which the runner is not passed.
                    ASSERT_EQ(0, r_bn_exp_program_new(e, &prog, mem, 0, &ctx)) << tag;
                    ASSERT_NE(nullptr, prog);
                    std::vector<W> base(n, 0), out(n, 0x77);
                    R_BN* rb = FromOssl(bases[bi]);
                    // The runner takes bare pointers without a length, so the base is padded with
                    // zeros to the full n words. Base 0 or 1 uses at most one of them.
                    for (int i = 0; i < rb->top; i++) base[i] = rb->d[i];
                    ASSERT_EQ(0, ri_mont_ifma_exp(out.data(), base.data(), prog, &mont)) << tag;
                    BIGNUM *want = BN_new(), *got = OsslWords(out);
                    ASSERT_EQ(1, BN_mod_exp(want, bases[bi], exps[ei], m, bnctx));
                    EXPECT_EQ(0, BN_cmp(want, got)) << tag;
                    // side by side with the other modulus and a random base
                    if (n == 16) {
                        BIGNUM *b2 = BN_new(), *want2 = BN_new();
                        BN_rand_range(b2, m2);
                        R_BN* rb2 = FromOssl(b2);
                        std::vector<W> base2(n, 0), out1(n, 0x11), out2(n, 0x22);
                        for (int i = 0; i < rb2->top; i++) base2[i] = rb2->d[i];
                        ASSERT_EQ(0, ri_mont_ifma_exp_pair(out1.data(), base.data(), prog, &mont, out2.data(),
                                                           base2.data(), prog, &mont2))
                            << tag;
                        ASSERT_EQ(1, BN_mod_exp(want2, b2, exps[ei], m2, bnctx));
                        // The first result is compared with the single run's words, already
                        // checked against OpenSSL above. The second has its own modulus and base,
                        // so mixing up the two sides would show.
                        EXPECT_EQ(out, out1) << tag << " pair, first";
                        BIGNUM* got2 = OsslWords(out2);
                        EXPECT_EQ(0, BN_cmp(want2, got2)) << tag << " pair, second";
                        for (BIGNUM* v : {b2, want2, got2}) BN_free(v);
                    }
                    r_bn_exp_program_free(prog, mem);
                    BN_free(want);
                    BN_free(got);
                }
            }
            for (BIGNUM* v : bases) BN_free(v);
            for (BIGNUM* v : exps) BN_free(v);
            for (BIGNUM* v : {m, m2, R64}) BN_free(v);
            r_bn_mont_ctx_free(&mont);
            r_bn_mont_ctx_free(&mont2);
        }
    }
}

// What the 52-bit runner does not take is refused with nothing written: no
// program, a public (sliding-window) program, other sizes, and a pair whose
// programs differ in shape.
TEST_F(BnMontIfma, UnsuitableProgramsAndPairsAreRefused) {
    if (!HaveIfma()) GTEST_SKIP() << "no AVX-512 52-bit multiply-add";
    std::mt19937_64 rng(23);
    std::vector<W> mw = Modulus(rng, 16, 0);
    BIGNUM* m = OsslWords(mw);
    R_BN_MONT mont;
    r_bn_mont_ctx_init(&mont, mem);
    ASSERT_EQ(0, r_bn_mont_ctx_set(&mont, FromOssl(m), &ctx));
    // C is 1100 in binary, so the top bit is set and the lengths are exactly 1024 and 800 bits.
    // That difference gives the two fixed-window programs different shapes.
    R_BN *e_long = FromHex(std::string(256, 'C')), *e_short = FromHex(std::string(200, 'C'));
    unsigned char *ct_long = nullptr, *ct_short = nullptr, *pub = nullptr;
    ASSERT_EQ(0, r_bn_exp_program_new(e_long, &ct_long, mem, 0, &ctx));
    ASSERT_EQ(0, r_bn_exp_program_new(e_short, &ct_short, mem, 0, &ctx));
    ASSERT_EQ(0, r_bn_exp_program_new(e_long, &pub, mem, R_BN_EXP_PUBLIC, &ctx));
    std::vector<W> base(16, 3), out(16, 0x5A), out2(16, 0x5A);
    // Both outputs start from the same 0x5A pattern, so one snapshot serves to show that neither
    // was written by a refused call.
    const std::vector<W> untouched = out;
    EXPECT_EQ(R_BN_ERR_NOT_FOUND, ri_mont_ifma_exp(out.data(), base.data(), nullptr, &mont));
    EXPECT_EQ(R_BN_ERR_NOT_FOUND, ri_mont_ifma_exp(out.data(), base.data(), pub, &mont));
    EXPECT_EQ(R_BN_ERR_NOT_FOUND, ri_mont_ifma_exp_pair(out.data(), base.data(), ct_long, &mont, out2.data(),
                                                        base.data(), ct_short, &mont));
    // One unsuitable program is enough to refuse the whole pair, even though the first side alone
    // could run.
    EXPECT_EQ(R_BN_ERR_NOT_FOUND,
              ri_mont_ifma_exp_pair(out.data(), base.data(), ct_long, &mont, out2.data(), base.data(), pub, &mont));
    EXPECT_EQ(untouched, out);
    EXPECT_EQ(untouched, out2);
    {
        // The size and program here are of the kind accepted elsewhere in this file, so the masked
        // feature is the only ground for refusal. The block ends the mask before the cleanup.
        CpuFeatureMask masked({R_CPU_FEATURE_AVX512IFMA});
        EXPECT_EQ(R_BN_ERR_NOT_FOUND, ri_mont_ifma_exp(out.data(), base.data(), ct_long, &mont));
        EXPECT_EQ(R_BN_ERR_NOT_FOUND, ri_mont_ifma_exp_pair(out.data(), base.data(), ct_long, &mont, out2.data(),
                                                            base.data(), ct_long, &mont));
        EXPECT_EQ(untouched, out);
    }
    for (unsigned char* p : {ct_long, ct_short, pub}) r_bn_exp_program_free(p, mem);
    r_bn_mont_ctx_free(&mont);
    BN_free(m);
}

// Every exponentiation entry point (the default record, the sized records,
// a Montgomery context, a record object with a stored exponent, and two
// objects side by side) at sizes around the 52-bit kernels' gives OpenSSL's
// result with each feature set.
TEST_F(BnMontIfma, EntryPointsEqualOpenSslWithAndWithoutFeatures) {
    std::mt19937_64 rng(24);
    // Installed in ctx further down to run r_bn_mod_exp through the sized records; setting the
    // source back to nullptr returns to the default record.
    R_BN_SOURCE source = {nullptr, r_bn_modmul_choose, nullptr, nullptr};
    // The kernel sizes 16, 32 and 64 together with neighbours that must fall back to other code
    // and give the same results.
    for (int n : {15, 16, 17, 31, 32, 33, 64}) {
        for (int shape = 0; shape < 2; shape++) {
            std::vector<W> mw = Modulus(rng, n, shape), mw2 = Modulus(rng, n, 2);
            BIGNUM *m = OsslWords(mw), *m2 = OsslWords(mw2), *R52 = BN_new();
            // Rounds 64n + 2 bits up to whole limbs. For n = 16 this is (1026 + 51) / 52 = 20
            // limbs, so R52 = 2^1040, and base 1 below becomes the 52-bit Montgomery form of 1.
            BN_set_bit(R52, kLimbBits * ((64 * n + 2 + kLimbBits - 1) / kLimbBits));
            R_BN *rm = FromOssl(m), *rm2 = FromOssl(m2);
            std::vector<BIGNUM*> bases;
            for (int i = 0; i < 4; i++) bases.push_back(BN_new());
            BN_sub(bases[0], m, BN_value_one());
            BN_mod(bases[1], R52, m, bnctx);
            BN_rand_range(bases[2], m);
            BN_rand(bases[3], 64 * n + 100, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);  // above the modulus
            std::vector<BIGNUM*> exps;
            for (int i = 0; i < 3; i++) exps.push_back(BN_new());
            BN_zero(exps[0]);
            BN_set_bit(exps[1], 64 * n);
            BN_sub_word(exps[1], 1);
            BN_rand_range(exps[2], m);
            for (size_t bi = 0; bi < bases.size(); bi++) {
                for (size_t ei = 0; ei < exps.size(); ei++) {
                    BIGNUM *want = BN_new(), *want2 = BN_new(), *b2 = BN_new();
                    // The expected values are computed once, outside the feature loop, so each
                    // feature set is held to the same answer.
                    ASSERT_EQ(1, BN_mod_exp(want, bases[bi], exps[ei], m, bnctx));
                    BN_rand_range(b2, m2);
                    ASSERT_EQ(1, BN_mod_exp(want2, b2, exps[ei], m2, bnctx));
                    const std::string w = OsslHex(want), w2 = OsslHex(want2);
                    R_BN *base = FromOssl(bases[bi]), *e = FromOssl(exps[ei]), *rb2 = FromOssl(b2);
                    for (const halvtest::FeatureCase& c : halvtest::BnKernelFeatureCases()) {
                        std::string tag = std::string(c.name) + " words " + std::to_string(n) + " shape " +
                                          std::to_string(shape) + " base " + std::to_string(bi) + " exp " +
                                          std::to_string(ei);
                        // The mask lasts for one pass of the loop, so the objects, stored programs
                        // and Montgomery context below are both built and used under the same
                        // features.
                        CpuFeatureMask masked(c.masked);
                        R_BN *r = New(), *r2 = New();
                        ASSERT_EQ(0, r_bn_mod_exp(r, base, e, rm, &ctx)) << tag;
                        EXPECT_EQ(w, Hex(r)) << tag << " default record";
                        r_bn_ctx_set_source(&ctx, &source);
                        ASSERT_EQ(0, r_bn_mod_exp(r, base, e, rm, &ctx)) << tag;
                        EXPECT_EQ(w, Hex(r)) << tag << " sized record";
                        CheckCanonical(r);
                        // stored exponents, two objects side by side (bases below
                        // the moduli, as the pair takes them); a zero exponent
                        // leaves no program to store
                        if (BN_is_zero(exps[ei])) {
                            // ctx is shared by the whole test. Leaving the source installed on
                            // this early exit would make the next case's "default record" run use
                            // the sized records.
                            r_bn_ctx_set_source(&ctx, nullptr);
                            continue;
                        }
                        R_BN_MODMUL o1, o2;
                        r_bn_modmul_init(&o1, mem);
                        r_bn_modmul_init(&o2, mem);
                        R_BN* reduced = New();
                        ASSERT_EQ(0, r_bn_mod(reduced, base, rm, &ctx));
                        ASSERT_EQ(0, r_bn_modmul_ctrl(&o1, R_BN_MODMUL_CMD_SET_MODULUS, rm, nullptr, 0, &ctx));
                        ASSERT_EQ(0, r_bn_modmul_ctrl(&o1, R_BN_MODMUL_CMD_SET_EXPONENT, e, nullptr, 0, &ctx));
                        ASSERT_EQ(0, r_bn_modmul_ctrl(&o2, R_BN_MODMUL_CMD_SET_MODULUS, rm2, nullptr, 0, &ctx));
                        // Both objects store the same exponent, which gives them programs of equal
                        // shape, as a side-by-side run needs.
                        ASSERT_EQ(0, r_bn_modmul_ctrl(&o2, R_BN_MODMUL_CMD_SET_EXPONENT, e, nullptr, 0, &ctx));
                        ASSERT_EQ(0, r_bn_modmul_exp_pair(&o1, r, reduced, &o2, r2, rb2, &ctx)) << tag;
                        EXPECT_EQ(w, Hex(r)) << tag << " pair, first";
                        EXPECT_EQ(w2, Hex(r2)) << tag << " pair, second";
                        // A null exponent selects the one stored in o1. Unlike the pair, this call
                        // gets the unreduced base, and it reuses an object that has already run
                        // once.
                        ASSERT_EQ(0, r_bn_modmul_exp(&o1, r, base, nullptr, 0, &ctx)) << tag;
                        EXPECT_EQ(w, Hex(r)) << tag << " stored exponent";
                        r_bn_modmul_free(&o1);
                        r_bn_modmul_free(&o2);
                        r_bn_ctx_set_source(&ctx, nullptr);
                        R_BN_MONT mont;
                        r_bn_mont_ctx_init(&mont, mem);
                        ASSERT_EQ(0, r_bn_mont_ctx_set(&mont, rm, &ctx));
                        ASSERT_EQ(0, r_bn_mont_mod_exp(r, base, e, &mont, &ctx)) << tag;
                        r_bn_mont_ctx_free(&mont);
                        EXPECT_EQ(w, Hex(r)) << tag << " Montgomery context";
                        CheckCanonical(r);
                    }
                    for (BIGNUM* v : {want, want2, b2}) BN_free(v);
                }
            }
            for (BIGNUM* v : bases) BN_free(v);
            for (BIGNUM* v : exps) BN_free(v);
            for (BIGNUM* v : {m, m2, R52}) BN_free(v);
        }
    }
}

}  // namespace
