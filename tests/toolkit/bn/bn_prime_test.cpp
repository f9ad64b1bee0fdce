// Prime testing: the Wycheproof primality vectors, Carmichael numbers, the
// Lucas test with its choice of D, the Jacobi symbol, the small-prime table
// and the round rules.
#include "tests/toolkit/bn/bn_test_util.h"

#include <fstream>
#include <sstream>

#include <rapidjson/document.h>

using bntest::BnTest;
using bntest::TestRandom;

namespace {

// Checks the library's primality code against the Wycheproof vectors, OpenSSL's answers and fixed
// expected values. The fixture adds a prime generator state to BnTest's memory object and work
// context. Building its prime table also hands it the random object from which Miller-Rabin draws
// its bases, so the build comes before any test with rounds to run. IsPrime settles the small and
// even cases itself and then asks for Miller-Rabin and Lucas in turn, as a composite that slips
// past one is expected to fail the other. Errors stay in the shared context's status until they
// are cleared.
class BnPrime : public BnTest {
protected:
    void SetUp() override {
        // The base class goes first because it creates mem and ctx, which the next two calls use.
        BnTest::SetUp();
        r_bn_prime_gen_init(&gen, mem);
        ASSERT_EQ(0, r_bn_prime_table_build(&gen, &rnd, 256, &ctx));
    }
    void TearDown() override {
        // The table is released while mem still exists; BnTest::TearDown deletes the memory
        // object.
        r_bn_prime_gen_free(&gen);
        BnTest::TearDown();
    }

    // Miller-Rabin with random bases followed by the Lucas test.
    bool IsPrime(const R_BN* w) {
        if (w->neg && w->top) return false;
        if (w->top == 0) return false;
        // 2 is answered here because r_bn_miller_rabin_test reports it as not probable, having no
        // base to draw.
        if (w->top == 1 && w->d[0] == 2) return true;
        // 1 must not get as far as Miller-Rabin, which refuses it with R_BN_ERR_LENGTH and would
        // fail the expectation below.
        if (!(w->d[0] & 1) || (w->top == 1 && w->d[0] == 1)) return false;
        int probable = 0;
        EXPECT_EQ(0, r_bn_miller_rabin_test(&gen, w, 8, &ctx, &probable));
        if (!probable) return false;
        int lucas = 0;
        EXPECT_EQ(0, r_bn_lucas_test(&gen, w, nullptr, &ctx, &lucas));
        EXPECT_EQ(0, ctx.status);
        return lucas != 0;
    }

    // The fixed seed gives the same bases on each run, so a failure can be repeated.
    TestRandom rnd{99};
    R_BN_PRIME_GEN gen;
};

// A file that cannot be opened gives an empty string, which the caller asserts against.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST_F(BnPrime, WycheproofPrimalityVectors) {
    std::string text = ReadFile(std::string(HALV_TESTDATA_DIR) + "/wycheproof/primality_test.json");
    ASSERT_FALSE(text.empty());
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.HasParseError());
    int checked = 0;
    for (const auto& group : doc["testGroups"].GetArray()) {
        for (const auto& t : group["tests"].GetArray()) {
            std::string hex = t["value"].GetString();
            std::string result = t["result"].GetString();
            int id = t["tcId"].GetInt();
            // the value is a two's-complement big-endian integer
            BIGNUM* x = nullptr;
            BN_hex2bn(&x, hex.empty() ? "0" : hex.c_str());
            // The top bit of the first digit is the sign. "FF" starts with 15, which has bit 8
            // set, so its value is 255 - 2^8 = -1; "0FF" starts with 0 and stays 255.
            bool negative = !hex.empty() && (std::stoi(hex.substr(0, 1), nullptr, 16) & 8);
            if (negative) {
                BIGNUM* mod = BN_new();
                BN_set_bit(mod, static_cast<int>(4 * hex.size()));
                BN_sub(x, x, mod);  // value - 2^(4 * digits)
                BN_free(mod);
            }
            R_BN* w = New();
            SetFromOssl(w, x);
            BN_free(x);
            bool prime = IsPrime(w);
            // A vector with any other result has no fixed answer here, but it still goes through
            // the comparison below and is counted.
            if (result == "valid") {
                EXPECT_TRUE(prime) << "tcId " << id;
            } else if (result == "invalid") {
                EXPECT_FALSE(prime) << "tcId " << id;
            }
            // the enhanced test agrees on positive odd values from 5 up
            if (!w->neg && w->top && (w->d[0] & 1) && !(w->top == 1 && w->d[0] < 5)) {
                int probable = -1, verdict = -1;
                ASSERT_EQ(0, r_bn_miller_rabin_enhanced_test(&gen, w, 4, &ctx, &probable, &verdict)) << id;
                // The comparison is with IsPrime's answer, not the vector's result, so it also
                // covers vectors without a fixed answer.
                EXPECT_EQ(prime ? 1 : 0, probable) << "tcId " << id;
                if (probable) {
                    EXPECT_EQ(0, verdict);
                }
            }
            // Checked per vector, so that a call leaving the context's depth raised is caught at
            // the value that caused it.
            EXPECT_EQ(0, ctx.depth);
            checked++;
        }
    }
    // The file's own total shows that no group or test was passed over.
    EXPECT_EQ(doc["numberOfTests"].GetInt(), checked);
}

TEST_F(BnPrime, CarmichaelNumbersAndPseudoprimes) {
    // Carmichael numbers pass the Fermat test for every coprime base; 2047 and
    // 3215031751 are strong pseudoprimes to small fixed bases.
    for (const char* hex :
         {"231", "451", "6C1", "9A1", "B05", "19C9", "22CF", "BF6F7C7", "BFA0A787",
          "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "7FF"}) {
        R_BN* w = FromHex(hex);
        BIGNUM* o = ToOssl(w);
        // OpenSSL supplies the expected answer, so primes and composites can stand in one list.
        bool oracle_prime = BN_check_prime(o, bnctx, nullptr) == 1;
        BN_free(o);
        int probable = -1;
        ASSERT_EQ(0, r_bn_miller_rabin_test(&gen, w, 5, &ctx, &probable));
        EXPECT_EQ(oracle_prime ? 1 : 0, probable) << hex;
        int lucas = -1;
        ASSERT_EQ(0, r_bn_lucas_test(&gen, w, nullptr, &ctx, &lucas));
        if (!oracle_prime) {
            // Lucas pseudoprimes exist, so a composite may pass the Lucas test alone; only passing
            // both is an error.
            EXPECT_FALSE(probable == 1 && lucas == 1) << hex << " passed both tests";
        }
        int verdict = -1;
        ASSERT_EQ(0, r_bn_miller_rabin_enhanced_test(&gen, w, 5, &ctx, &probable, &verdict));
        EXPECT_EQ(oracle_prime ? 1 : 0, probable) << hex;
    }
}

TEST_F(BnPrime, MillerRabinEdges) {
    int probable = -1;
    R_BN* two = FromHex("2");
    unsigned int before = rnd.requests;
    ASSERT_EQ(0, r_bn_miller_rabin_test(&gen, two, 5, &ctx, &probable));
    EXPECT_EQ(0, probable);
    EXPECT_EQ(before, rnd.requests) << "no base drawn";
    ASSERT_EQ(0, r_bn_miller_rabin_test(&gen, FromHex("3"), 5, &ctx, &probable));
    EXPECT_EQ(1, probable);
    // F is 15 = 3 * 5, yet with zero rounds nothing disproves it and the answer is 1. Callers must
    // ask for at least one round for the answer to mean anything.
    ASSERT_EQ(0, r_bn_miller_rabin_test(&gen, FromHex("F"), 0, &ctx, &probable));
    EXPECT_EQ(1, probable) << "no rounds";
    // probable still holds 1 from the call above, so the check after this one shows that a refused
    // call overwrites it with 0.
    EXPECT_EQ(R_BN_ERR_LENGTH, r_bn_miller_rabin_test(&gen, FromHex("1"), 5, &ctx, &probable));
    EXPECT_EQ(0, probable);
    r_bn_ctx_clear_status(&ctx);
    // Without a table build the state has no random object, so a round cannot draw its base.
    R_BN_PRIME_GEN none;
    r_bn_prime_gen_init(&none, mem);
    EXPECT_EQ(R_BN_ERR_NO_RANDOM, r_bn_miller_rabin_test(&none, FromHex("F"), 5, &ctx, &probable));

    // A base is never 0 or 1: a generator that only yields 0 and 1 cannot make
    // a composite look prime (with base 1 every number would pass).
    // Each draw for 561 takes 3 octets and uses the first 2: these scripts
    // yield only the values 0 and 1.
    for (std::vector<unsigned char> script :
         {std::vector<unsigned char>{0, 0, 0}, std::vector<unsigned char>{0, 1, 0}}) {
        TestRandom ones(1);
        // The script is as long as one draw for 561, so successive draws start at its first octet
        // and see the same value again.
        ones.script = script;
        R_BN_PRIME_GEN g2;
        r_bn_prime_gen_init(&g2, mem);
        ASSERT_EQ(0, r_bn_prime_table_build(&g2, &ones, 256, &ctx));
        R_BN* carmichael = FromHex("231");
        int rc = r_bn_miller_rabin_test(&g2, carmichael, 3, &ctx, &probable);
        // Running out of usable bases must end in an error with probable at 0, neither in an
        // endless search nor in a pass.
        EXPECT_EQ(0, probable);
        EXPECT_NE(0, rc) << "the test reports that it found no usable base";
        r_bn_ctx_clear_status(&ctx);
        rc = r_bn_miller_rabin_enhanced_test(&g2, carmichael, 3, &ctx, &probable, nullptr);
        EXPECT_EQ(0, probable);
        EXPECT_NE(0, rc);
        r_bn_ctx_clear_status(&ctx);
        r_bn_prime_gen_free(&g2);
    }
}

TEST_F(BnPrime, EnhancedTestVerdicts) {
    BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new();
    BN_generate_prime_ex(p, 512, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q, 512, 0, nullptr, nullptr, nullptr);
    int probable = -1, verdict = -1;
    R_BN* rp = New();
    SetFromOssl(rp, p);
    ASSERT_EQ(0, r_bn_miller_rabin_enhanced_test(&gen, rp, 5, &ctx, &probable, &verdict));
    EXPECT_EQ(1, probable);
    EXPECT_EQ(0, verdict);
    BN_mul(n, p, q, bnctx);
    R_BN* rn = New();
    SetFromOssl(rn, n);
    ASSERT_EQ(0, r_bn_miller_rabin_enhanced_test(&gen, rn, 5, &ctx, &probable, &verdict));
    EXPECT_EQ(0, probable);
    BN_sqr(n, p, bnctx);
    SetFromOssl(rn, n);
    ASSERT_EQ(0, r_bn_miller_rabin_enhanced_test(&gen, rn, 5, &ctx, &probable, &verdict));
    EXPECT_EQ(0, probable);
    // For n = p^2, n - 1 = (p - 1)(p + 1), so b^(n-1) is 1 modulo p for each base b coprime to p.
    // A gcd of b^(n-1) - 1 with n can therefore expose p.
    EXPECT_EQ(1, verdict) << "the square of a prime shows its factor";
    // w of 1 and 2 end (the lowest-set-bit search of w - 1 never started)
    struct Small {
        const char* w;
        // The even composites 4 and 100 (256 in decimal) give verdict 1, while 0 and 1 are not
        // prime but keep verdict 0. Here 2 counts as probable, unlike in the plain Miller-Rabin
        // test.
        int probable, verdict;
    } smalls[] = {{"0", 0, 0}, {"1", 0, 0}, {"2", 1, 0}, {"3", 1, 0}, {"4", 0, 1}, {"100", 0, 1}};
    for (const auto& s : smalls) {
        ASSERT_EQ(0, r_bn_miller_rabin_enhanced_test(&gen, FromHex(s.w), 5, &ctx, &probable, &verdict)) << s.w;
        EXPECT_EQ(s.probable, probable) << s.w;
        EXPECT_EQ(s.verdict, verdict) << s.w;
    }
    BN_free(p);
    BN_free(q);
    BN_free(n);
}

TEST_F(BnPrime, LucasAndJacobi) {
    struct D {
        // Both are hexadecimal, and a negative D comes back reduced modulo c. For 13 (19), 5 has
        // Jacobi symbol 1 and -7 has -1, so D is 19 - 7 = 12, or 0C. For B (11), 5, -7 and 9 give
        // 1 and -11 gives 0, which leaves 13, or 0D.
        const char *c, *d;
    } ds[] = {{"7", "05"}, {"B", "0D"}, {"13", "0C"}};
    for (const auto& c : ds) {
        R_BN* D = New();
        ASSERT_EQ(0, r_bn_lucas_select_d(FromHex(c.c), &ctx, D));
        EXPECT_EQ(c.d, Hex(D)) << c.c;
        EXPECT_EQ(0, ctx.depth);
    }
    struct J {
        // The texts are hexadecimal: "15" is 21, and (5/21) = (21/5) = (1/5) = 1. For the even n
        // of 8 the routine answers 0, where the Kronecker symbol would be -1.
        const char *a, *n;
        int j;
    } js[] = {{"0", "1", 1}, {"0", "9", 0},       {"3", "9", 0},
              {"2", "7", 1}, {"2", "5", -1},      {"5", "15", 1},
              {"5", "8", 0}, {"1001", "FFF1", 1}, {"1234567", "FFFFFFFFFFFFFFC5", 1}};
    for (const auto& c : js) {
        // 99 lies outside -1, 0 and 1, so an output left unwritten fails the comparison.
        int j = 99;
        ASSERT_EQ(0, r_bn_jacobi(FromHex(c.a), FromHex(c.n), &ctx, &j));
        BIGNUM *oa = nullptr, *on = nullptr;
        BN_hex2bn(&oa, c.a);
        BN_hex2bn(&on, c.n);
        EXPECT_EQ(c.j, j) << c.a << "/" << c.n;
        if (BN_is_odd(on)) {  // the Kronecker symbol extends Jacobi's to even n
            EXPECT_EQ(BN_kronecker(oa, on, bnctx), j) << c.a << "/" << c.n;
        }
        BN_free(oa);
        BN_free(on);
    }
    // perfect squares: the D search would never end; they are composite
    for (const char* sq : {"9", "19", "1B9", "3D09", "FFFFFFFE00000001"}) {
        // For n = s^2 the symbol (D/n) is (D/s)^2, which is 0 or 1 and never the -1 the search
        // waits for.
        int probable = -1;
        ASSERT_EQ(0, r_bn_lucas_test(&gen, FromHex(sq), nullptr, &ctx, &probable)) << sq;
        EXPECT_EQ(0, probable) << sq;
    }
    BIGNUM* p = BN_new();
    BN_generate_prime_ex(p, 1024, 0, nullptr, nullptr, nullptr);
    R_BN* rp = New();
    SetFromOssl(rp, p);
    int probable = -1;
    ASSERT_EQ(0, r_bn_lucas_test(&gen, rp, nullptr, &ctx, &probable));
    EXPECT_EQ(1, probable);
    ASSERT_EQ(0, r_bn_miller_rabin_test(&gen, rp, r_bn_mr_rounds_for_prime(rp), &ctx, &probable));
    EXPECT_EQ(1, probable);
    BN_free(p);
    for (const char* small_prime : {"5", "7", "B", "D", "65", "FFFFFFFB"}) {
        // 5 and B (11) meet a candidate D whose symbol is 0, because D is a multiple of the number
        // itself, and must still be found prime.
        ASSERT_EQ(0, r_bn_lucas_test(&gen, FromHex(small_prime), nullptr, &ctx, &probable));
        EXPECT_EQ(1, probable) << small_prime;
    }
}

TEST_F(BnPrime, TableAndRoundRules) {
    struct T {
        // Requests are held between 256 and 6144 primes: 0 and 3 are raised to 256, and 10000 is
        // cut to 6144. The largest entry, 60953, still fits 16 bits.
        unsigned int asked, count;
        uint16_t last;
    } ts[] = {{0, 256, 1619}, {3, 256, 1619}, {1024, 1024, 8161}, {4096, 4096, 38873}, {10000, 6144, 60953}};
    for (const auto& t : ts) {
        // gen already holds the table from SetUp or the previous row, so each build must replace
        // the old one.
        ASSERT_EQ(0, r_bn_prime_table_build(&gen, &rnd, t.asked, &ctx));
        EXPECT_EQ(t.count, gen.count);
        EXPECT_EQ(t.last, gen.primes[gen.count - 1]);
        EXPECT_EQ(5, gen.rounds);
        EXPECT_EQ(2, gen.primes[0]);
        EXPECT_EQ(11, gen.primes[4]);
    }
    R_BN_PRIME_GEN g;
    r_bn_prime_gen_init(&g, mem);
    EXPECT_EQ(R_BN_ERR_NO_RANDOM, r_bn_prime_table_build(&g, nullptr, 256, &ctx));
    r_bn_ctx_clear_status(&ctx);
    r_bn_prime_gen_free(&g);

    // Gives the smallest number of exactly b bits: bits(1024) is 2^1023.
    auto bits = [&](int b) {
        R_BN* x = New();
        r_bn_set_bit(x, static_cast<unsigned int>(b - 1), &ctx);
        return x;
    };
    // Each limit is probed from both sides, since fewer rounds apply from exactly 1024 and 1536
    // bits on.
    EXPECT_EQ(7, r_bn_mr_rounds_for_prime(bits(1023)));
    EXPECT_EQ(4, r_bn_mr_rounds_for_prime(bits(1024)));
    EXPECT_EQ(4, r_bn_mr_rounds_for_prime(bits(1535)));
    EXPECT_EQ(3, r_bn_mr_rounds_for_prime(bits(1536)));
    EXPECT_EQ(38, r_bn_mr_rounds_for_aux_prime(bits(139)));
    EXPECT_EQ(32, r_bn_mr_rounds_for_aux_prime(bits(140)));
    EXPECT_EQ(32, r_bn_mr_rounds_for_aux_prime(bits(169)));
    EXPECT_EQ(27, r_bn_mr_rounds_for_aux_prime(bits(170)));
    // This rule takes a bit length and its limits are inclusive: 1024 still gets 40 rounds, 1025
    // gets 56. A composite passes one random round with a chance of at most 1/4, so 40 rounds
    // bound it by 2^-80.
    EXPECT_EQ(40, r_bn_mr_rounds_for_validation(1024));
    EXPECT_EQ(56, r_bn_mr_rounds_for_validation(1025));
    EXPECT_EQ(56, r_bn_mr_rounds_for_validation(2048));
    EXPECT_EQ(128, r_bn_mr_rounds_for_validation(15360));
    EXPECT_EQ(256, r_bn_mr_rounds_for_validation(15361));
}

}  // namespace
