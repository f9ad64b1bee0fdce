// The division-step inverse: against OpenSSL's BN_mod_inverse for the two
// P-256 moduli, other primes just below 2^256, small and composite odd
// moduli, on edge values (0, 1, 2, m - 1, m - 2, powers of two, values near
// 2^256) and seeded random ones; and P-256's field and order inverses
// against their exponentiation twins, with MULX on and masked. The wide
// division steps (moduli of 257 to 576 bits) are checked the same way and
// against the exponentiation a^(n-2). The group order inverse is checked
// against OpenSSL on orders of 192 to 571 bits, and above 256 bits on
// composite moduli it refuses inputs sharing a factor.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/ec/ec_local.h"
#include "crypto_kernel/ec/ec_modinv.h"
#include "crypto_kernel/ec/ec_p256.h"
#include "tests/support/cpu_mask.h"
#include "toolkit/bn/bn_test_util.h"

namespace {

typedef R_BN_WORD Words[4];

struct BnCtx {
    BN_CTX* c = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(c); }
};

struct Bn {
    BIGNUM* b = BN_new();
    Bn() = default;
    explicit Bn(const char* hex) { BN_hex2bn(&b, hex); }
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
    ~Bn() { BN_free(b); }
};

void ToWords(Words out, const BIGNUM* b) {
    unsigned char le[32];
    ASSERT_EQ(32, BN_bn2lebinpad(b, le, sizeof le));
    std::memcpy(out, le, sizeof le);
}

std::string Hex(const BIGNUM* b) {
    char* s = BN_bn2hex(b);
    std::string r = s;
    OPENSSL_free(s);
    return r;
}

std::string Hex(const Words w) {
    unsigned char le[32];
    std::memcpy(le, w, sizeof le);
    Bn b;
    BN_lebin2bn(le, sizeof le, b.b);
    return Hex(b.b);
}

const char kP256P[] = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
const char kP256N[] = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// Edge values below m and seeded random ones (all reduced mod m).
std::vector<BIGNUM*> Inputs(const BIGNUM* m, uint64_t seed, int randoms, BN_CTX* c, int bytes = 32) {
    std::vector<BIGNUM*> v;
    auto add = [&](BIGNUM* b) {
        BN_nnmod(b, b, m, c);
        v.push_back(b);
    };
    for (BN_ULONG w : std::initializer_list<BN_ULONG>{0, 1, 2, 3}) {
        BIGNUM* b = BN_new();
        BN_set_word(b, w);
        add(b);
        b = BN_dup(m);
        BN_sub_word(b, w + 1);  // m - 1 .. m - 4
        add(b);
    }
    std::vector<int> bits = {63, 64, 127, 128, 191, 192, 224, 254, 255};
    if (bytes > 32)
        for (int bit : {256, 320, 383, 384, 408, 511, 520, 570, 575}) bits.push_back(bit);
    for (int bit : bits) {
        BIGNUM* b = BN_new();
        BN_set_bit(b, bit);
        add(b);
        b = BN_new();
        BN_set_bit(b, bit);
        BN_sub_word(b, 1);  // a run of ones
        add(b);
    }
    // 2^(8 bytes) - w: values near the top of the words (reduced)
    for (BN_ULONG w : std::initializer_list<BN_ULONG>{1, 2, 189, 0x100000000ULL}) {
        BIGNUM* b = BN_new();
        BN_set_bit(b, 8 * bytes);
        BN_sub_word(b, w);
        add(b);
    }
    std::mt19937_64 rng(seed);
    for (int i = 0; i < randoms; i++) {
        unsigned char buf[72];
        for (auto& x : buf) x = static_cast<unsigned char>(rng());
        // some inputs with long runs of zero or one bits
        if (i % 8 == 1) std::memset(buf, 0, 8 + i % 16);
        if (i % 8 == 2) std::memset(buf + i % 16, 0xFF, 12);
        add(BN_bin2bn(buf, bytes, nullptr));
    }
    return v;
}

void Free(std::vector<BIGNUM*>& v) {
    for (BIGNUM* b : v) BN_free(b);
    v.clear();
}

// Every input below m that has an inverse gets OpenSSL's; 0 gets 0; an
// input sharing a factor with m gets r with r a = +-gcd(a, m).
void CheckModulus(const BIGNUM* m, uint64_t seed, int randoms) {
    SCOPED_TRACE("m = " + Hex(m));
    BnCtx c;
    Words mw;
    ToWords(mw, m);
    RI_MODINV_MODULUS mod;
    ri_modinv_modulus_init(&mod, mw);
    std::vector<BIGNUM*> in = Inputs(m, seed, randoms, c.c);
    int inverted = 0;
    for (BIGNUM* a : in) {
        SCOPED_TRACE("a = " + Hex(a));
        Words aw, rw;
        ToWords(aw, a);
        const R_BN_WORD unit = ri_modinv256(rw, aw, &mod);
        Bn want, gcd;
        BN_gcd(gcd.b, a, m, c.c);
        // the mask says whether a was invertible
        EXPECT_EQ(BN_is_one(gcd.b) ? ~static_cast<R_BN_WORD>(0) : 0, unit);
        if (BN_is_zero(a)) {
            EXPECT_EQ("0", Hex(rw));
            continue;
        }
        if (BN_is_one(gcd.b)) {
            ASSERT_NE(nullptr, BN_mod_inverse(want.b, a, m, c.c));
            EXPECT_EQ(Hex(want.b), Hex(rw));
            inverted++;
        } else {
            Bn r, prod, neg;
            unsigned char le[32];
            std::memcpy(le, rw, sizeof le);
            BN_lebin2bn(le, sizeof le, r.b);
            EXPECT_LT(BN_cmp(r.b, m), 0);
            BN_mod_mul(prod.b, r.b, a, m, c.c);
            BN_sub(neg.b, m, gcd.b);
            EXPECT_TRUE(BN_cmp(prod.b, gcd.b) == 0 || BN_cmp(prod.b, neg.b) == 0) << Hex(prod.b);
        }
        // in place gives the same
        ri_modinv256(aw, aw, &mod);
        EXPECT_EQ(Hex(rw), Hex(aw));
    }
    EXPECT_GT(inverted, randoms / 4);  // 2^256 - 1 has many small factors
    Free(in);
}

TEST(ModInverse, P256FieldAndOrderAgainstOpenSsl) {
    for (const char* hex : {kP256P, kP256N}) {
        Bn m(hex);
        CheckModulus(m.b, 0x5afe + hex[40], 2000);
    }
}

// Primes and composites of other shapes: the top word full (2^256 - 189,
// 2^256 - 2^32 - 977), a 255-bit and a 130-bit prime, 3, 2^256 - 1 (3 * 5
// * 17 * 257 * ...), and seeded random odd moduli of many lengths.
TEST(ModInverse, OtherModuliAgainstOpenSsl) {
    BnCtx c;
    std::vector<std::string> moduli = {
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF43",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F",
        "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED",
        "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFB",
        "3",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    };
    std::mt19937_64 rng(0x0dd5);
    for (int i = 0; i < 24; i++) {
        Bn m;
        BN_rand(m.b, 2 + static_cast<int>(rng() % 255), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
        moduli.push_back(Hex(m.b));
    }
    for (size_t i = 0; i < moduli.size(); i++) {
        Bn m(moduli[i].c_str());
        ASSERT_TRUE(BN_is_odd(m.b));
        if (i < 4) {
            ASSERT_EQ(1, BN_check_prime(m.b, c.c, nullptr)) << moduli[i];
        }
        CheckModulus(m.b, 0x1000 + i, i < 6 ? 500 : 100);
    }
}

// The group order of a curve OpenSSL knows, in hex.
std::string OsslOrder(int nid) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    std::string hex = g != nullptr ? Hex(EC_GROUP_get0_order(g)) : std::string();
    EC_GROUP_free(g);
    return hex;
}

// The order inverse the nonce and the signing blind take: OpenSSL's inverse
// for the orders of curves up to 256 bits (P-192, P-224, P-256, the 256-bit
// Koblitz curve, a 233-bit binary curve's) and, by the wide division steps,
// for the longer orders of P-384, P-521 and the 283-, 409- and 571-bit binary
// curves (taken from OpenSSL's curves); 0, n and n + 1 have no inverse; a
// composite odd modulus reports a shared factor instead of a wrong result.
class OrderInverseTest : public bntest::BnTest {};

TEST_F(OrderInverseTest, MatchesOpenSslAndRejectsNonInvertible) {
    BnCtx c;
    std::vector<std::string> orders = {
        "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D",
        kP256N,
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
        "1000000000000000000000000000013E974E72F8A6922031D2603CFE0D7",
    };
    for (int nid :
         {NID_secp384r1, NID_secp521r1, NID_sect283r1, NID_sect283k1, NID_sect409r1, NID_sect571r1, NID_sect571k1}) {
        orders.push_back(OsslOrder(nid));
        ASSERT_FALSE(orders.back().empty()) << nid;
    }
    for (const std::string& order : orders) {
        const char* hex = order.c_str();
        SCOPED_TRACE(hex);
        Bn n(hex);
        ASSERT_EQ(1, BN_check_prime(n.b, c.c, nullptr));
        R_BN* rn = FromHex(hex);
        const int words = rn->top;
        std::vector<BIGNUM*> in = Inputs(n.b, 0x07de + words, 60, c.c);
        for (BIGNUM* a : in) {
            SCOPED_TRACE(OsslHex(a));
            R_BN* ra = New();
            SetFromOssl(ra, a);
            R_BN* got = New();
            const int rc = ri_ec_order_inverse(got, ra, rn, &ctx, words);
            r_bn_ctx_clear_status(&ctx);
            if (BN_is_zero(a)) {
                EXPECT_EQ(R_EC_ERR_NO_INVERSE, rc);
                continue;
            }
            ASSERT_EQ(0, rc);
            Bn want;
            ASSERT_NE(nullptr, BN_mod_inverse(want.b, a, n.b, c.c));
            EXPECT_EQ(OsslHex(want.b), Hex(got));
        }
        Free(in);
        // n itself and n + 1 are out of range for either inverse
        {
            R_BN* got = New();
            R_BN* above = New();
            ASSERT_EQ(0, r_bn_copy(above, rn, &ctx));
            ASSERT_EQ(0, r_bn_add_word(above, 0, 1, &ctx));
            EXPECT_EQ(R_EC_ERR_NO_INVERSE, ri_ec_order_inverse(got, rn, rn, &ctx, words));
            EXPECT_EQ(R_EC_ERR_NO_INVERSE, ri_ec_order_inverse(got, above, rn, &ctx, words));
        }
    }
    // 3 (2^250 + 1): an input sharing a factor is refused, others invert
    R_BN* m = FromHex("C00000000000000000000000000000000000000000000000000000000000003");
    R_BN* got = New();
    EXPECT_EQ(R_EC_ERR_NO_INVERSE, ri_ec_order_inverse(got, FromHex("3"), m, &ctx, 4));
    EXPECT_EQ(R_EC_ERR_NO_INVERSE,
              ri_ec_order_inverse(got, FromHex("400000000000000000000000000000000000000000000000000000000000001"), m,
                                  &ctx, 4));
    r_bn_ctx_clear_status(&ctx);
    ASSERT_EQ(0, ri_ec_order_inverse(got, FromHex("2"), m, &ctx, 4));
    // 2 * got = 1 mod m
    R_BN* prod = New();
    ASSERT_EQ(0, r_bn_mod_mul(prod, got, FromHex("2"), m, &ctx));
    EXPECT_EQ(Hex(FromHex("1")), Hex(prod));
}

// Odd composite moduli of 384 and 521 bits (two primes' product, and a
// prime times 3): the order inverse above 256 bits (the wide division steps)
// inverts exactly the inputs prime to n and refuses the others with the
// result wiped; its exponentiation twin a^(n-2), right only for a prime n,
// refuses every input that is not a Fermat liar with a zeroed result; a
// prime order still inverts.
TEST_F(OrderInverseTest, CompositeLongModulusFailsClosed) {
    BnCtx c;
    Bn p, q, three("3");
    ASSERT_EQ(1, BN_generate_prime_ex(p.b, 192, 0, nullptr, nullptr, nullptr));
    ASSERT_EQ(1, BN_generate_prime_ex(q.b, 192, 0, nullptr, nullptr, nullptr));
    Bn pq, p3;
    ASSERT_EQ(1, BN_mul(pq.b, p.b, q.b, c.c));
    Bn big;
    ASSERT_EQ(1, BN_generate_prime_ex(big.b, 519, 0, nullptr, nullptr, nullptr));
    ASSERT_EQ(1, BN_mul(p3.b, big.b, three.b, c.c));
    for (const BIGNUM* m : {static_cast<const BIGNUM*>(pq.b), static_cast<const BIGNUM*>(p3.b)}) {
        SCOPED_TRACE(OsslHex(m));
        ASSERT_GT(BN_num_bits(m), 256);
        R_BN* rn = FromHex(OsslHex(m).c_str());
        RI_ORDER_POW op;
        ASSERT_EQ(0, ri_order_pow_init(&op, rn, &ctx));
        const BIGNUM* factor = m == pq.b ? p.b : three.b;
        int pow_refused = 0, shared = 0;
        for (int i = 0; i < 40; i++) {
            Bn a;
            ASSERT_EQ(1, BN_rand_range(a.b, m));
            // every other input a multiple of the small factor
            if (i % 2 == 1) {
                ASSERT_EQ(1, BN_mod_mul(a.b, a.b, factor, m, c.c));
            }
            if (BN_is_zero(a.b)) continue;
            R_BN* ra = New();
            SetFromOssl(ra, a.b);
            R_BN* got = New();
            ASSERT_EQ(0, r_bn_set_word(got, 0x1234, &ctx));
            const int rc = ri_ec_order_inverse(got, ra, rn, &ctx, rn->top);
            r_bn_ctx_clear_status(&ctx);
            Bn inv, gcd;
            ASSERT_EQ(1, BN_gcd(gcd.b, a.b, m, c.c));
            if (BN_is_one(gcd.b)) {
                ASSERT_EQ(0, rc);
                ASSERT_NE(nullptr, BN_mod_inverse(inv.b, a.b, m, c.c));
                EXPECT_EQ(OsslHex(inv.b), Hex(got));
            } else {
                EXPECT_EQ(R_EC_ERR_NO_INVERSE, rc);
                EXPECT_EQ(0, r_bn_bit_length(got)) << "a refused result is wiped";
                shared++;
            }
            // the exponentiation twin
            R_BN_WORD aw[RI_EC_MAX_WORDS] = {}, pw[RI_EC_MAX_WORDS];
            std::memcpy(aw, ra->d, sizeof(R_BN_WORD) * static_cast<size_t>(ra->top));
            const R_BN_WORD ok = ri_order_pow_inverse(pw, aw, &op);
            R_BN_WORD any = 0;
            for (int w = 0; w < op.words; w++) any |= pw[w];
            if (ok == 0) {
                EXPECT_EQ(0u, any) << "a refused power is zeroed";
                pow_refused++;
            } else {
                EXPECT_EQ(~static_cast<R_BN_WORD>(0), ok);
                EXPECT_EQ(OsslHex(inv.b), Hex(got));
            }
        }
        EXPECT_GT(pow_refused, 30);
        EXPECT_GT(shared, 10);
        // the small factor itself shares a factor with n
        R_BN* got = New();
        EXPECT_EQ(R_EC_ERR_NO_INVERSE, ri_ec_order_inverse(got, FromHex(OsslHex(factor).c_str()), rn, &ctx, rn->top));
        r_bn_ctx_clear_status(&ctx);
    }
    // the prime factor alone inverts
    R_BN* rn = FromHex(OsslHex(big.b).c_str());
    R_BN* got = New();
    ASSERT_EQ(0, ri_ec_order_inverse(got, FromHex("2"), rn, &ctx, rn->top));
    Bn inv, two("2");
    ASSERT_NE(nullptr, BN_mod_inverse(inv.b, two.b, big.b, c.c));
    EXPECT_EQ(OsslHex(inv.b), Hex(got));
}

// The wide division steps against OpenSSL on the orders of P-384, P-521
// and the 409- and 571-bit binary curves, 2^521 - 1, a 575-bit prime, odd
// composites (2^576 - 1 among them) and seeded random odd moduli of 257 to
// 576 bits: every input prime to m gets OpenSSL's inverse and the unit
// mask, 0 gets 0, an input sharing a factor gets r with r a = +-gcd; and on
// the prime orders the same words as the exponentiation twin.
typedef R_BN_WORD WideWords[RI_MODINV_WIDE_WORDS];

void ToWide(WideWords out, const BIGNUM* b) {
    unsigned char le[8 * RI_MODINV_WIDE_WORDS];
    ASSERT_EQ(static_cast<int>(sizeof le), BN_bn2lebinpad(b, le, sizeof le));
    std::memcpy(out, le, sizeof le);
}

std::string WideHex(const WideWords w) {
    unsigned char le[8 * RI_MODINV_WIDE_WORDS];
    std::memcpy(le, w, sizeof le);
    Bn b;
    BN_lebin2bn(le, sizeof le, b.b);
    return Hex(b.b);
}

class WideInverseTest : public bntest::BnTest {
protected:
    void CheckWide(const BIGNUM* m, uint64_t seed, int randoms, bool prime) {
        SCOPED_TRACE("m = " + OsslHex(m));
        BnCtx c;
        WideWords mw;
        ToWide(mw, m);
        RI_MODINV_WIDE_MODULUS mod;
        ri_modinv_wide_modulus_init(&mod, mw);
        RI_ORDER_POW op;
        if (prime) {
            ASSERT_EQ(0, ri_order_pow_init(&op, FromHex(OsslHex(m)), &ctx));
        }
        std::vector<BIGNUM*> in = Inputs(m, seed, randoms, c.c, 72);
        int inverted = 0;
        for (BIGNUM* a : in) {
            SCOPED_TRACE("a = " + OsslHex(a));
            WideWords aw, rw;
            ToWide(aw, a);
            const R_BN_WORD unit = ri_modinv_wide(rw, aw, &mod);
            Bn want, gcd;
            BN_gcd(gcd.b, a, m, c.c);
            EXPECT_EQ(BN_is_one(gcd.b) ? ~static_cast<R_BN_WORD>(0) : 0, unit);
            if (BN_is_zero(a)) {
                EXPECT_EQ("0", WideHex(rw));
                continue;
            }
            if (BN_is_one(gcd.b)) {
                ASSERT_NE(nullptr, BN_mod_inverse(want.b, a, m, c.c));
                EXPECT_EQ(OsslHex(want.b), WideHex(rw));
                inverted++;
                if (prime) {
                    R_BN_WORD pw[RI_EC_MAX_WORDS] = {};
                    EXPECT_EQ(~static_cast<R_BN_WORD>(0), ri_order_pow_inverse(pw, aw, &op));
                    WideWords pww = {};
                    std::memcpy(pww, pw, sizeof(R_BN_WORD) * static_cast<size_t>(op.words));
                    EXPECT_EQ(WideHex(rw), WideHex(pww)) << "exponentiation twin";
                }
            } else {
                Bn r, prod, neg;
                unsigned char le[8 * RI_MODINV_WIDE_WORDS];
                std::memcpy(le, rw, sizeof le);
                BN_lebin2bn(le, sizeof le, r.b);
                EXPECT_LT(BN_cmp(r.b, m), 0);
                BN_mod_mul(prod.b, r.b, a, m, c.c);
                BN_sub(neg.b, m, gcd.b);
                EXPECT_TRUE(BN_cmp(prod.b, gcd.b) == 0 || BN_cmp(prod.b, neg.b) == 0) << OsslHex(prod.b);
            }
            ri_modinv_wide(aw, aw, &mod);
            EXPECT_EQ(WideHex(rw), WideHex(aw)) << "in place";
        }
        EXPECT_GT(inverted, randoms / 4);
        Free(in);
    }
};

TEST_F(WideInverseTest, AgainstOpenSslAndExponentiation) {
    BnCtx c;
    struct Case {
        std::string hex;
        bool prime;
    };
    std::vector<Case> cases;
    for (int nid : {NID_secp384r1, NID_secp521r1, NID_sect409r1, NID_sect409k1, NID_sect571r1, NID_sect571k1}) {
        cases.push_back({OsslOrder(nid), true});
        ASSERT_FALSE(cases.back().hex.empty()) << nid;
    }
    Bn mersenne, p575, all_ones, composite, pa, pb;
    BN_set_bit(mersenne.b, 521);
    BN_sub_word(mersenne.b, 1);
    cases.push_back({OsslHex(mersenne.b), true});
    ASSERT_EQ(1, BN_generate_prime_ex(p575.b, 575, 0, nullptr, nullptr, nullptr));
    cases.push_back({OsslHex(p575.b), true});
    BN_set_bit(all_ones.b, 576);
    BN_sub_word(all_ones.b, 1);
    cases.push_back({OsslHex(all_ones.b), false});
    ASSERT_EQ(1, BN_generate_prime_ex(pa.b, 288, 0, nullptr, nullptr, nullptr));
    ASSERT_EQ(1, BN_generate_prime_ex(pb.b, 288, 0, nullptr, nullptr, nullptr));
    ASSERT_EQ(1, BN_mul(composite.b, pa.b, pb.b, c.c));
    cases.push_back({OsslHex(composite.b), false});
    std::mt19937_64 rng(0x5761de);
    for (int i = 0; i < 16; i++) {
        Bn m;
        BN_rand(m.b, 257 + static_cast<int>(rng() % 320), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
        cases.push_back({OsslHex(m.b), false});
    }
    for (size_t i = 0; i < cases.size(); i++) {
        Bn m(cases[i].hex.c_str());
        ASSERT_TRUE(BN_is_odd(m.b));
        ASSERT_GT(BN_num_bits(m.b), 256);
        ASSERT_LE(BN_num_bits(m.b), 576);
        if (cases[i].prime) {
            ASSERT_EQ(1, BN_check_prime(m.b, c.c, nullptr)) << cases[i].hex;
        }
        CheckWide(m.b, 0x2000 + i, i < 8 ? 400 : 60, cases[i].prime);
    }
}

// The division-step inverses of P-256 give the same words as the
// exponentiation chains kept as their twins, in Montgomery form for the field and
// on plain words for the order, whichever product the processor runs.
TEST(ModInverse, P256InversesMatchExponentiation) {
    BnCtx c;
    Bn p(kP256P), n(kP256N);
    auto run = [&] {
        for (const BIGNUM* m : {p.b, n.b}) {
            const bool field = m == p.b;
            std::vector<BIGNUM*> in = Inputs(m, 0x9e7, 300, c.c);
            for (BIGNUM* a : in) {
                SCOPED_TRACE(Hex(a));
                Words aw, got, want;
                ToWords(aw, a);
                if (field) {
                    RI_P256_FE am;
                    ri_p256_to_mont(am, aw);
                    ri_p256_inv(got, am);
                    ri_p256_inv_pow(want, am);
                } else {
                    ri_p256_order_inv_pow(want, aw);
                    RI_MODINV_MODULUS mod;
                    Words nw;
                    ToWords(nw, n.b);
                    ri_modinv_modulus_init(&mod, nw);
                    ri_modinv256(got, aw, &mod);
                }
                EXPECT_EQ(Hex(want), Hex(got)) << (field ? "field" : "order");
            }
            Free(in);
        }
    };
    run();
    halvtest::CpuFeatureMask masked({R_CPU_FEATURE_BMI2, R_CPU_FEATURE_ADX});
    run();
}

}  // namespace
