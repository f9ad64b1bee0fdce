// The probable-prime services (Miller-Rabin with a progress callback, trial
// division first) and the random value below a bound: known primes,
// Carmichael numbers and strong pseudoprimes to small bases, random
// candidates checked against OpenSSL's BN_check_prime.
#include "tests/toolkit/bn/bn_test_util.h"

#include <set>

using bntest::BnTest;
using bntest::TestRandom;

namespace {

// The tests share one generator object, gen, and one random source, rnd. The services are called
// through them and their verdicts compared with OpenSSL's.
class PrimeServices : public BnTest {
protected:
    void SetUp() override {
        BnTest::SetUp();
        r_bn_prime_gen_init(&gen, mem);
        // A generator object that is merely initialised is refused with R_BN_ERR_NO_RANDOM, as
        // NoRandomObject shows, so this build with rnd has to come before the tests use gen.
        ASSERT_EQ(0, r_bn_prime_table_build(&gen, &rnd, 2048, &ctx));
    }
    void TearDown() override {
        // Undoes SetUp in reverse: gen was initialised with the base fixture's mem, so it is
        // released while the base is still set up.
        r_bn_prime_gen_free(&gen);
        BnTest::TearDown();
    }
    bool OraclePrime(const R_BN* w) {
        BIGNUM* o = ToOssl(w);
        // BN_check_prime returns 1 for a probable prime, 0 for a composite and -1 on error; an
        // error counts as not prime here.
        const bool prime = BN_check_prime(o, bnctx, nullptr) == 1;
        BN_free(o);
        return prime;
    }

    TestRandom rnd{28};
    R_BN_PRIME_GEN gen;
};

struct Known {
    const char* hex;
    bool prime;
    const char* what;
};

// Carmichael numbers pass Fermat's test for every coprime base; the strong
// pseudoprimes pass Miller-Rabin for the fixed small bases named.
const Known kKnown[] = {
    {"0", false, "zero"},
    {"1", false, "one"},
    {"2", true, "two"},
    {"3", true, "three"},
    {"4", false, "four"},
    {"5", true, "five"},
    {"231", false, "561 = 3*11*17, Carmichael"},
    {"A051", false, "41041, Carmichael with four factors"},
    {"C97B1", false, "825265, Carmichael with five factors"},
    {"13251481", false, "321197185, Carmichael"},
    {"1418E8631", false, "5394826801, Carmichael"},
    {"7FF", false, "2047, strong pseudoprime to base 2"},
    {"CCD", false, "3277, strong pseudoprime to base 2"},
    {"FC1", false, "4033, strong pseudoprime to base 2"},
    {"14F5D5", false, "1373653, strong pseudoprime to bases 2 and 3"},
    {"BFA0A787", false, "3215031751, strong pseudoprime to bases 2, 3, 5 and 7"},
    {"351591274F9AF9FB", false, "3825123056546413051, strong pseudoprime to bases 2 to 23"},
    {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true, "2^127 - 1"},
    {"1FFFFFFFFFFFFFFFFFFFFFF", true, "2^89 - 1"},
    {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF", true, "the P-192 prime"},
    {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFD", false, "the P-192 prime minus 2"},
    {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFE", false, "the P-192 prime minus 1, even"},
    {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001", true, "the P-224 prime"},
};

TEST_F(PrimeServices, KnownPrimesAndPseudoprimes) {
    for (const Known& k : kKnown) {
        SCOPED_TRACE(k.what);
        R_BN* w = FromHex(k.hex);
        // Each entry is first confirmed by OpenSSL, so a mistyped number is told apart from a
        // wrong answer by the services.
        ASSERT_EQ(k.prime, OraclePrime(w)) << "the table itself is wrong";
        // -1 is neither of the two verdicts, so a call that reports success without storing a
        // result is noticed.
        int result = -1;
        // Called without trial division in front, so the Miller-Rabin routine has to settle 0, 1,
        // 2 and even numbers by itself. The second call below takes the path that divides first.
        ASSERT_EQ(0, ri_bn_mr_test(&result, &gen, w, 5, &ctx));
        EXPECT_EQ(k.prime ? 1 : 0, result);
        result = -1;
        ASSERT_EQ(0, ri_bn_probable_prime(&result, &gen, w, 5, &ctx));
        EXPECT_EQ(k.prime ? 1 : 0, result);
    }
    // a product of two large primes has no small factor for trial division
    R_BN* n = New();
    // (2^127 - 1)(2^89 - 1), a 216-bit composite that only the Miller-Rabin rounds can reject.
    ASSERT_EQ(0, r_bn_mul(n, FromHex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), FromHex("1FFFFFFFFFFFFFFFFFFFFFF"), &ctx));
    int result = -1;
    ASSERT_EQ(0, ri_bn_probable_prime(&result, &gen, n, 5, &ctx));
    EXPECT_EQ(0, result);
}

TEST_F(PrimeServices, AgreesWithOpenSslOnRandomCandidates) {
    BIGNUM* x = BN_new();
    int primes = 0, composites = 0;
    for (int i = 0; i < 300; ++i) {
        // every third candidate a prime made by OpenSSL, the rest random odd numbers
        const int bits = 64 + 32 * (i % 14);
        if (i % 3 == 0) {
            ASSERT_EQ(1, BN_generate_prime_ex(x, bits, 0, nullptr, nullptr, nullptr));
        } else {
            ASSERT_EQ(1, BN_rand(x, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
        }
        R_BN* w = New();
        SetFromOssl(w, x);
        // The expected verdict comes from OpenSSL and not from i, since a random odd number may
        // turn out to be prime.
        const bool want = BN_check_prime(x, bnctx, nullptr) == 1;
        int mr = -1, full = -1;
        ASSERT_EQ(0, ri_bn_mr_test(&mr, &gen, w, 5, &ctx));
        ASSERT_EQ(0, ri_bn_probable_prime(&full, &gen, w, 5, &ctx));
        EXPECT_EQ(want ? 1 : 0, mr) << BN_bn2hex(x);
        EXPECT_EQ(want ? 1 : 0, full);
        (want ? primes : composites)++;
    }
    BN_free(x);
    // 100 of the 300 candidates are generated as primes, so this bound is met by construction. The
    // two counts keep the test from passing on one kind of number alone.
    EXPECT_GE(primes, 100);
    EXPECT_GE(composites, 100);
}

// Records the round numbers it is given and can end the test at a chosen one. Rounds count from 0,
// so the default stop_at of -1 matches none.
struct Progress {
    std::vector<int> rounds;
    int stop_at = -1;
    int answer = 0;
    // Static so that it fits a plain function pointer; the object travels through arg. Returning 0
    // lets the test go on, and another value ends it.
    static int Fn(void* arg, int stage, int count) {
        auto* self = static_cast<Progress*>(arg);
        EXPECT_EQ(R_BN_PROGRESS_MR_ROUND, stage);
        self->rounds.push_back(count);
        return count == self->stop_at ? self->answer : 0;
    }
};

TEST_F(PrimeServices, ProgressCallbackHearsEveryRoundAndCanStop) {
    Progress p;
    R_BN_PROGRESS cb = {Progress::Fn, &p};
    gen.progress = &cb;
    R_BN* prime = FromHex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    int result = -1;
    ASSERT_EQ(0, ri_bn_mr_test(&result, &gen, prime, 5, &ctx));
    EXPECT_EQ(1, result);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), p.rounds);

    // a composite ends at its first witness: the callback hears fewer rounds
    p.rounds.clear();
    // result still holds 1 from the prime above, so reading 0 shows that the composite verdict was
    // really stored.
    ASSERT_EQ(0, ri_bn_mr_test(&result, &gen, FromHex("1418E8631"), 5, &ctx));
    EXPECT_EQ(0, result);
    EXPECT_LT(p.rounds.size(), 5u);

    // a non-zero answer stops the test with that status
    p.rounds.clear();
    p.stop_at = 1;
    p.answer = 4242;
    // The callback's own value comes back unchanged as the status. Stopping at round 1 means
    // rounds 0 and 1 were heard, hence two entries.
    EXPECT_EQ(4242, ri_bn_mr_test(&result, &gen, prime, 5, &ctx));
    EXPECT_EQ(0, result);
    EXPECT_EQ(2u, p.rounds.size());
    // cb and p are locals while gen lives on until TearDown, so the pointer is removed before they
    // go out of scope.
    gen.progress = nullptr;
}

TEST_F(PrimeServices, NoRandomObject) {
    R_BN_PRIME_GEN none;
    r_bn_prime_gen_init(&none, mem);
    int result = -1;
    // The number is odd (15), so a random base is needed. The result moves from -1 to 0: a failed
    // test leaves "not prime" behind, not an old verdict.
    EXPECT_EQ(R_BN_ERR_NO_RANDOM, ri_bn_mr_test(&result, &none, FromHex("F"), 5, &ctx));
    EXPECT_EQ(0, result);
    r_bn_ctx_clear_status(&ctx);
    R_BN* k = New();
    EXPECT_EQ(R_BN_ERR_NO_RANDOM, ri_bn_random_below(k, FromHex("FFFF"), nullptr, &ctx));
}

// Values are drawn from 2 to q - 2, which for q = 5 leaves just 2 and 3. Sixty-four draws are
// ample to see both and to catch a 0, 1 or 4.
TEST_F(PrimeServices, RandomBelowSmallBoundGivesTwoOrThree) {
    std::set<R_BN_WORD> seen;
    R_BN* q = FromHex("5");
    for (int i = 0; i < 64; ++i) {
        R_BN* k = New();
        ASSERT_EQ(0, ri_bn_random_below(k, q, &rnd, &ctx));
        ASSERT_EQ(1, k->top);
        seen.insert(k->d[0]);
    }
    EXPECT_EQ((std::set<R_BN_WORD>{2, 3}), seen);
}

TEST_F(PrimeServices, RandomBelowLargeBoundsStayInRange) {
    // bounds whose top byte is small, large, and exactly a power of two
    for (const char* qhex :
         {"1000000000000000000000000000000000000000000000001",
          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001", "10000000000000000000000000000000000000000"}) {
        SCOPED_TRACE(qhex);
        R_BN* q = FromHex(qhex);
        BIGNUM* oq = ToOssl(q);
        BIGNUM* qm1 = BN_dup(oq);
        BN_sub_word(qm1, 1);
        const int qbits = r_bn_bit_length(q);
        bool high_half = false;
        for (int i = 0; i < 64; ++i) {
            R_BN* k = New();
            ASSERT_EQ(0, ri_bn_random_below(k, q, &rnd, &ctx));
            BIGNUM* ok = ToOssl(k);
            // Below q - 1 and, on the next line, above 1: together the range 2 to q - 2.
            EXPECT_LT(BN_cmp(ok, qm1), 0);
            EXPECT_GT(BN_cmp(ok, BN_value_one()), 0);
            // Compares with qbits - 1 because a power of two 2^k has k + 1 bits while the values
            // below it have at most k. Asking for qbits could never succeed for that bound.
            if (BN_num_bits(ok) >= qbits - 1) high_half = true;
            BN_free(ok);
        }
        EXPECT_TRUE(high_half) << "draws reach the top of the range";
        BN_free(oq);
        BN_free(qm1);
    }
}

// With q = 0x10001 the accepted range is 2 to 0xFFFF. The cases sit on both edges: 0xFFFF is kept,
// while q - 1 = 0x10000 is replaced.
TEST_F(PrimeServices, RandomBelowKeepsACallersValueInRange) {
    R_BN* q = FromHex("10001");
    struct Case {
        const char* k;
        bool kept;
    } cases[] = {{"2", true},      {"FFFF", true},   {"0", false},    {"1", false},
                 {"10000", false}, {"10001", false}, {"20000", false}};
    for (const Case& c : cases) {
        R_BN* k = FromHex(c.k);
        R_BN* before = FromHex(c.k);
        const unsigned int draws = rnd.requests;
        ASSERT_EQ(0, ri_bn_random_below(k, q, &rnd, &ctx)) << c.k;
        // Kept means that the value is unchanged and that no random bytes were requested. A value
        // out of range must fail this, and the two checks below confirm that its replacement is in
        // range.
        EXPECT_EQ(c.kept, r_bn_compare(k, before, &ctx) == 0 && rnd.requests == draws) << c.k;
        EXPECT_GT(r_bn_compare_word(k, 1, &ctx), 0);
        EXPECT_LT(r_bn_compare_word(k, 0x10000, &ctx), 0);
    }
}

TEST_F(PrimeServices, RandomBelowErrors) {
    R_BN* k = New();
    // The smallest bound accepted is 5. For 3 the range 2 to q - 2 is empty, and for 4 it would
    // hold the single value 2.
    for (const char* small : {"0", "3", "4"}) {
        EXPECT_EQ(R_BN_ERR_BAD_VALUE, ri_bn_random_below(k, FromHex(small), &rnd, &ctx)) << small;
        r_bn_ctx_clear_status(&ctx);
    }
    // a generator that fails, and one stuck on a value outside the range
    TestRandom failing(1);
    failing.fail_status = 10005;
    // The random source's own status is passed through unchanged, not turned into
    // R_BN_ERR_NO_RANDOM.
    EXPECT_EQ(10005, ri_bn_random_below(k, FromHex("10001"), &failing, &ctx));
    r_bn_ctx_clear_status(&ctx);
    TestRandom stuck(1);
    stuck.script = {0xFF};
    // Out-of-range draws are repeated, so a source that never yields a usable value has to end in
    // an error and not in an endless loop.
    EXPECT_EQ(R_BN_ERR_NO_RANDOM, ri_bn_random_below(k, FromHex("5"), &stuck, &ctx));
    r_bn_ctx_clear_status(&ctx);
}

}  // namespace
