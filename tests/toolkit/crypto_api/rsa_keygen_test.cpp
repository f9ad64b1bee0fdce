// RSA key generation through the public route (key-generation objects of
// class 8 writing into an R_PKEY): the components checked with OpenSSL's
// big numbers, the keys written as PKCS #8 and PKCS #1 and accepted by
// OpenSSL's key checks (library and `openssl pkey -check`), and used both
// ways with OpenSSL for signatures and encryption.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../../support/chooser_filter.h"
#include "crypto_kernel/core/r_kalg.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_rand.h"
#include "r_res.h"
#include "r_state.h"
#include "source/common/crypto/r_cr_int.h"
#include "toolkit/public_api/pkey_fixture.h"

namespace {

using pktest::BnPtr;
using pktest::Bytes;
using pktest::EvpPtr;

// The PKCS #1 v1.5 signature over SHA-256 (SHA256_RSA).
constexpr int kSha256Rsa = 130;

// Deleter that lets a unique_ptr own a BN_CTX, so the context is released even when a failed
// ASSERT leaves the function early.
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Reads the item as a big-endian unsigned number into a BIGNUM of its own, so the result does not
// depend on how long the item's storage lives. A length of 0 gives the number zero, which is what
// a failed lookup turns into in the helpers below.
BnPtr bn_of(const R_ITEM& v) { return BnPtr(BN_bin2bn(v.data, static_cast<int>(v.len), nullptr)); }

// The key's DER in a format kind.
Bytes der(R_PKEY* k, int format, int parts) {
    // Takes two calls: with a null buffer and a size of 0 the first reports the length needed, and
    // the second writes into a buffer of that length. The second call gets n again by address, so
    // the vector is cut to whatever length it reports. The checks are EXPECTs because an ASSERT
    // cannot be used in a function that returns a value.
    unsigned int n = 0;
    EXPECT_EQ(R_PKEY_to_binary(k, format, parts, 0, nullptr, &n), R_ERROR_NONE);
    Bytes b(n);
    EXPECT_EQ(R_PKEY_to_binary(k, format, parts, n, b.data(), &n), R_ERROR_NONE);
    b.resize(n);
    return b;
}

// Fixture for the generation tests. The usual path is keygen, which makes and sets up a generation
// object, then generate, which fills a fresh RSA key from it, and then the free check functions
// below. Tests that need another order of calls, or expect a refusal, make the object with new_cr
// and call the R_CR functions themselves.
class RsaKeygen : public PkeyContext {
protected:
    // The base set-up has to come first, since set_minimum works on cctx.
    void SetUp() override {
        PkeyContext::SetUp();
        // 1024-bit keys (80 bits of security) are below the default minimum
        ASSERT_EQ(set_minimum(80), R_ERROR_NONE);
    }
    // Changes the minimum for the whole context, so it holds for later settings in the same test
    // too. A test that raises it has to lower it again before it asks for 1024-bit keys. The
    // status is returned so that callers can assert on it.
    int set_minimum(int32_t bits) { return cctx->method->set_info(cctx, R_CR_CTX_INFO_ID_MIN_STRENGTH_SIGN, &bits); }
    R_PKEY* new_rsa_key() { return new_key(R_PKEY_TYPE_RSA); }
    // A key-generation object of alg with the modulus size and, when given,
    // the number of primes and the exponent.
    R_CR* keygen(int alg, int32_t bits, int32_t primes = 0, const Bytes& e = {}) {
        // The settings are made after the init here; SettingsMadeBeforeInitAreKept covers the
        // other order. A setting that is refused is recorded as a test failure but the object is
        // still returned, so a null result means that the object could not be made at all.
        R_CR* g = new_cr(R_CR_CLASS_KEY_GEN, alg);
        if (!g) return nullptr;
        EXPECT_EQ(R_CR_generate_key_init(g), R_ERROR_NONE);
        EXPECT_EQ(R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_BITS, &bits), R_ERROR_NONE);
        // 0 leaves the number of primes alone. That matters for the two-prime algorithms, which
        // answer a count of 3 with R_ERROR_NOT_SUPPORTED.
        if (primes) {
            EXPECT_EQ(R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_PRIMES, &primes), R_ERROR_NONE);
        }
        if (!e.empty()) {
            // The item borrows the bytes of e, and its data pointer is not const, hence the cast.
            // In ComponentsAndOpenSslChecks those bytes are a temporary that is gone before the
            // key is generated, so that test also relies on the object not going back to them.
            R_ITEM item = {static_cast<unsigned int>(e.size()), const_cast<unsigned char*>(e.data())};
            EXPECT_EQ(R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_EXPONENT, &item), R_ERROR_NONE);
        }
        return g;
    }
    // The key object has to exist before the call, because a null key is refused with
    // R_ERROR_NULL_ARG. After a failed generation the key is still returned and is not null: the
    // failure shows in the EXPECT here, and not in the callers' ASSERT_TRUE on the result.
    R_PKEY* generate(R_CR* g) {
        R_PKEY* k = new_rsa_key();
        EXPECT_EQ(R_CR_generate_key(g, &k), R_ERROR_NONE);
        return k;
    }
    // A failed lookup leaves the item empty, so the caller gets the number zero along with the
    // recorded failure, never a null pointer from a missing value.
    static BnPtr part(R_PKEY* k, int id) {
        R_ITEM v = {0, nullptr};
        EXPECT_EQ(R_PKEY_get_info(k, id, &v), R_ERROR_NONE) << "key information " << id;
        return bn_of(v);
    }
};

// n is the product of the primes, d e = 1 modulo lcm(r_i - 1), every CRT
// exponent is d mod (r_i - 1) and every coefficient the inverse of the
// product of the earlier primes; the primes are prime and the sizes even.
void check_components(R_PKEY* k, int bits, int primes, unsigned long e_want) {
    // Recomputes the relations from the key's own numbers. With p = 11, q = 5 and e = 3: n = 55,
    // lcm(10, 4) = 20 and d = 7, since 7 * 3 = 21 = 1 mod 20. The CRT exponents are 7 mod 10 = 7
    // and 7 mod 4 = 3, and the coefficient is 9, since 9 * 5 = 45 = 1 mod 11. A failed ASSERT in
    // here ends this function but not the test that called it.
    std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
    // The message names the information id, because the same lambda fetches all the values and the
    // line number alone would not tell which one is missing.
    auto get = [&](int id) {
        R_ITEM v = {0, nullptr};
        EXPECT_EQ(R_PKEY_get_info(k, id, &v), R_ERROR_NONE) << "key information " << id;
        return bn_of(v);
    };
    int32_t count = 0;
    ASSERT_EQ(R_PKEY_get_info(k, R_PKEY_INFO_ID_NUM_PRIMES, &count), R_ERROR_NONE);
    EXPECT_EQ(primes, count);
    BnPtr n = get(R_PKEY_INFO_ID_RSA_MOD), e = get(R_PKEY_INFO_ID_RSA_EXP), d = get(R_PKEY_INFO_ID_RSA_PRIV);
    EXPECT_EQ(bits, BN_num_bits(n.get()));
    EXPECT_TRUE(BN_is_word(e.get(), e_want));
    // primes in PKCS #1 order: r1 = p (22), r2 = q (19), then 25, 28, ...
    struct Prime {
        // One prime r with its CRT exponent d and its coefficient t. The first prime has no
        // coefficient, so its t is null and must not be used.
        BnPtr r, d, t;
    };
    std::vector<Prime> ps;
    ps.push_back({get(R_PKEY_INFO_ID_RSA_PRIME_1), get(R_PKEY_INFO_ID_RSA_EXP_1), nullptr});
    ps.push_back({get(R_PKEY_INFO_ID_RSA_PRIME_2), get(R_PKEY_INFO_ID_RSA_EXP_2), get(R_PKEY_INFO_ID_RSA_COEFF)});
    // Further primes take three consecutive ids: prime, exponent, coefficient. For i = 2 these are
    // 25, 26 and 27, for i = 3 they are 28, 29 and 30.
    for (int i = 2; i < primes; ++i) {
        const int id = 25 + 3 * (i - 2);
        ps.push_back({get(id), get(id + 1), get(id + 2)});
    }
    BnPtr prod(BN_new()), lambda(BN_new()), t(BN_new()), g(BN_new()), rm1(BN_new());
    BN_one(prod.get());
    BN_one(lambda.get());
    // At the top of a round prod is the product of the primes already visited and lambda the lcm
    // of those primes less one. Both start at 1, the neutral value for either, and both are
    // brought up to date at the end of the round.
    for (size_t i = 0; i < ps.size(); ++i) {
        SCOPED_TRACE("prime " + std::to_string(i + 1));
        ASSERT_TRUE(ps[i].r);
        EXPECT_EQ(1, BN_check_prime(ps[i].r.get(), c.get(), nullptr));
        // r - 1 is kept in rm1 because the gcd with e, the reduction of d and the lcm step all
        // need it.
        BN_sub(rm1.get(), ps[i].r.get(), BN_value_one());
        // gcd(r - 1, e) = 1 and d_i = d mod (r - 1)
        BN_gcd(g.get(), rm1.get(), e.get(), c.get());
        // If e shared a factor with r - 1 it would have no inverse there, and no private exponent
        // could exist for this prime.
        EXPECT_TRUE(BN_is_one(g.get()));
        BN_mod(t.get(), d.get(), rm1.get(), c.get());
        EXPECT_EQ(0, BN_cmp(t.get(), ps[i].d.get()));
        // The second prime is a case of its own because PKCS #1 turns the relation round: its
        // coefficient is the inverse of q modulo p, the earlier prime. From the third prime on,
        // the coefficient is the inverse of the earlier product modulo the new prime itself.
        if (i == 1) {
            // the coefficient of a two-prime key: q qInv = 1 mod p
            BN_mod_mul(t.get(), ps[1].t.get(), ps[1].r.get(), ps[0].r.get(), c.get());
            EXPECT_TRUE(BN_is_one(t.get()));
        } else if (i > 1) {
            // t_i (r_1 ... r_(i-1)) = 1 mod r_i
            BN_mod_mul(t.get(), ps[i].t.get(), prod.get(), ps[i].r.get(), c.get());
            EXPECT_TRUE(BN_is_one(t.get()));
        }
        // Must stay below the coefficient check, which needs the product without the current
        // prime.
        BN_mul(prod.get(), prod.get(), ps[i].r.get(), c.get());
        // lambda = lcm(lambda, r - 1)
        BN_gcd(g.get(), lambda.get(), rm1.get(), c.get());
        // The gcd was taken from the old lambda, so this multiplication may now overwrite it. For
        // 10 and 4 the gcd is 2, and 10 * 4 / 2 gives 20.
        BN_mul(lambda.get(), lambda.get(), rm1.get(), c.get());
        BN_div(lambda.get(), nullptr, lambda.get(), g.get(), c.get());
    }
    EXPECT_EQ(0, BN_cmp(prod.get(), n.get())) << "n is the product of the primes";
    // Working modulo the lcm accepts a d reduced by the lcm as well as one reduced by the product
    // of the r_i - 1, because the lcm divides that product.
    BN_mod_mul(t.get(), d.get(), e.get(), lambda.get(), c.get());
    EXPECT_TRUE(BN_is_one(t.get())) << "d e = 1 mod lcm";
}

// The FIPS 186-4 distances: |p - q| and d above 2^(nlen/2 - 100) and 2^(nlen/2).
void check_fips_bounds(R_PKEY* k, int bits) {
    // Applied to the rows marked fips, which include the X9.31 ones. The bounds are tested through
    // bit lengths, so no power of two has to be built.
    auto get = [&](int id) {
        R_ITEM v = {0, nullptr};
        EXPECT_EQ(R_PKEY_get_info(k, id, &v), R_ERROR_NONE);
        return bn_of(v);
    };
    BnPtr p = get(R_PKEY_INFO_ID_RSA_PRIME_1), q = get(R_PKEY_INFO_ID_RSA_PRIME_2), d = get(R_PKEY_INFO_ID_RSA_PRIV);
    BnPtr diff(BN_new());
    // The difference is negative when q is the larger prime. BN_num_bits looks at the magnitude
    // alone, so the order of the primes does not matter.
    BN_sub(diff.get(), p.get(), q.get());
    // A number above 2^k has at least k + 1 bits. For a 2048-bit modulus k is 1024 - 100 = 924, so
    // the difference needs 925 bits or more; for 1024 bits k is 412 and the least length 413.
    EXPECT_GE(BN_num_bits(diff.get()), bits / 2 - 100 + 1) << "|p - q| > 2^(nlen/2 - 100)";
    EXPECT_GT(BN_num_bits(d.get()), bits / 2) << "d > 2^(nlen/2)";
    // Both primes must have exactly half the modulus length, so a product of unequal primes that
    // happens to have the right size does not pass.
    EXPECT_EQ(bits / 2, BN_num_bits(p.get()));
    EXPECT_EQ(bits / 2, BN_num_bits(q.get()));
}

// Runs an OpenSSL command on the DER bytes (handed over on its standard
// input) and returns what it prints.
std::string run_openssl(const std::string& args, const Bytes& in) {
    // Base64 turns each started group of 3 octets into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero, hence the extra place. Ten octets make 4 groups, so 16 characters in a
    // buffer of 17.
    std::string b64(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), in.data(), static_cast<int>(in.size()));
    // The return value does not count the terminating zero, so this cuts it off; left in, it would
    // end the command string early at c_str().
    b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // The DER holds zero octets and cannot be put on a command line as it is, while the base64
    // alphabet has no single quote that could end the quoted argument. -A makes the decoder take
    // the text as one long line. Error output is merged in, so that a failing test can print what
    // the tool complained about.
    const std::string cmd = "printf '%s' '" + b64 + "' | openssl base64 -d -A | openssl " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return "popen failed";
    std::string out;
    char buf[256];
    size_t got = 0;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    // The exit status is not used: callers look for the tool's success message in the text, so a
    // tool that cannot be started fails the test through the missing message.
    pclose(f);
    return out;
}

// d2i_AutoPrivateKey recognises both the PKCS #8 and the PKCS #1 encoding. It moves the pointer it
// is given, so it gets a local copy. The result is null when the bytes cannot be read, and
// otherwise belongs to the caller, who puts it in an EvpPtr.
EVP_PKEY* ossl_private(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
}

// OpenSSL accepts the key (pairwise and component checks).
// OpenSSL's SP 800-56B public-key check wants e >= 65537; keys with a
// smaller exponent go through the classic check of `openssl rsa -check`.
void check_with_openssl(R_PKEY* k, unsigned long e) {
    // The key goes out in both encodings and each is read back on its own, so a mistake in one
    // writer cannot hide behind the other. The exponent is passed in because it decides which of
    // OpenSSL's checks applies.
    const Bytes p8 = der(k, R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE);
    const Bytes p1 = der(k, R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE);
    for (const Bytes* b : {&p8, &p1}) {
        EvpPtr o(ossl_private(*b));
        ASSERT_TRUE(o) << "OpenSSL reads the key";
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(o.get(), nullptr);
        if (e >= 65537) {
            EXPECT_EQ(1, EVP_PKEY_check(c)) << "OpenSSL's key check";
        } else {
            const std::string out = run_openssl("rsa -inform DER -check -noout", *b);
            EXPECT_NE(std::string::npos, out.find("RSA key ok")) << out;
        }
        // Run for small exponents too, since it looks at the private exponent and not at the
        // public one.
        EXPECT_EQ(1, EVP_PKEY_private_check(c));
        EVP_PKEY_CTX_free(c);
    }
}

// One row of the generation table. The number of primes is what the finished key must have; it is
// handed to the generation object just for the multi-prime algorithm. The fips flag adds the
// distance checks on p, q and d.
struct KeygenCase {
    int alg;
    int bits;
    int primes;
    unsigned long e;
    bool fips;
};

// Each case makes one key: a few of each strategy and size, kept small
// (OpenSSL takes at most 3 primes below 4096 bits and 4 below 8192).
const KeygenCase kKeygenCases[] = {
    {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 1024, 2, 65537, true},
    {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 2048, 2, 65537, true},
    {R_CR_ID_RSA_KEY_GENERATION, 2048, 2, 65537, true},
    {R_CR_ID_RSA_KEY_GENERATION_X931, 1024, 2, 3, true},
    {R_CR_ID_RSA_KEY_GENERATION_X931, 2048, 2, 65537, true},
    {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 1024, 2, 65537, false},
    {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 2048, 3, 65537, false},
    {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 3072, 3, 17, false},
    {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 3072, 2, 65537, true},
    {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 4096, 4, 65537, false},
};

// Big-endian octets without leading zeros, built by putting the lowest octet in front each time:
// 65539 is 0x010003, so 03, then 00, then 01 go in and the result is 01 00 03. Zero gives an empty
// vector, which keygen takes as no exponent set.
Bytes exponent_bytes(unsigned long e) {
    Bytes b;
    for (; e; e >>= 8) b.insert(b.begin(), static_cast<unsigned char>(e & 0xFF));
    return b;
}

TEST_F(RsaKeygen, ComponentsAndOpenSslChecks) {
    for (const KeygenCase& c : kKeygenCases) {
        SCOPED_TRACE("algorithm " + std::to_string(c.alg) + ", " + std::to_string(c.bits) + " bits, " +
                     std::to_string(c.primes) + " primes");
        // Settings that match the default are left out: the algorithms with two fixed primes get
        // no count, and 65537 is passed as an empty exponent. Those rows therefore test the
        // defaults, which check_components then compares with the table.
        R_CR* g = keygen(c.alg, c.bits, c.alg == R_CR_ID_RSA_KEY_GENERATION_VENDOR ? c.primes : 0,
                         c.e == 65537 ? Bytes() : exponent_bytes(c.e));
        ASSERT_TRUE(g);
        R_PKEY* k = generate(g);
        ASSERT_TRUE(k);
        check_components(k, c.bits, c.primes, c.e);
        if (c.fips) check_fips_bounds(k, c.bits);
        check_with_openssl(k, c.e);
    }
}

// No auxiliary sizes are set here, so the 101, 141 and 173 bits are the object's own choice for
// each modulus size. The auxiliary primes are read from the generation object and not from the
// key, so g has to be asked after generate.
TEST_F(RsaKeygen, AuxiliaryPrimesDivideTheNeighboursOfThePrimes) {
    struct AuxCase {
        int alg, bits, aux_bits;
    } cases[] = {{R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 1024, 101},
                 {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 2048, 141},
                 {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 3072, 173}};
    std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
    for (const auto& ac : cases) {
        SCOPED_TRACE(ac.bits);
        R_CR* g = keygen(ac.alg, ac.bits);
        ASSERT_TRUE(g);
        R_ITEM none = {0, nullptr};
        EXPECT_EQ(R_ERROR_NOT_FOUND, R_CR_get_info(g, R_CR_INFO_ID_RSA_KEYGEN_AUX_P1, &none)) << "before a key";
        R_PKEY* k = generate(g);
        ASSERT_TRUE(k);
        BnPtr p = part(k, R_PKEY_INFO_ID_RSA_PRIME_1), q = part(k, R_PKEY_INFO_ID_RSA_PRIME_2);
        BnPtr aux[4];
        // The four ids follow one another in the order p1, p2, q1, q2, so adding i to the first
        // one reaches them all.
        for (int i = 0; i < 4; ++i) {
            R_ITEM v = {0, nullptr};
            ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(g, R_CR_INFO_ID_RSA_KEYGEN_AUX_P1 + i, &v));
            aux[i] = bn_of(v);
            EXPECT_EQ(ac.aux_bits, BN_num_bits(aux[i].get()));
            EXPECT_EQ(1, BN_check_prime(aux[i].get(), c.get(), nullptr));
        }
        // p1 | p - 1, p2 | p + 1, q1 | q - 1, q2 | q + 1
        BnPtr t(BN_new()), r(BN_new());
        const BIGNUM* primes[2] = {p.get(), q.get()};
        // Prime j uses the auxiliary pair 2j and 2j + 1: p takes aux[0] and aux[1], q takes aux[2]
        // and aux[3]. The even one must divide the prime less one, the odd one the prime plus one.
        for (int j = 0; j < 2; ++j) {
            BN_sub(t.get(), primes[j], BN_value_one());
            BN_mod(r.get(), t.get(), aux[2 * j].get(), c.get());
            EXPECT_TRUE(BN_is_zero(r.get()));
            BN_add(t.get(), primes[j], BN_value_one());
            BN_mod(r.get(), t.get(), aux[2 * j + 1].get(), c.get());
            EXPECT_TRUE(BN_is_zero(r.get()));
        }
    }
}

// Uses the command line tool besides the library calls of check_with_openssl. The multi-prime key
// is included because its encoding carries an extra structure for the third prime.
TEST_F(RsaKeygen, OpenSslCommandChecksTheKeys) {
    R_PKEY* fips = generate(keygen(R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 2048));
    R_PKEY* multi = generate(keygen(R_CR_ID_RSA_KEY_GENERATION_VENDOR, 2048, 3));
    for (R_PKEY* k : {fips, multi}) {
        ASSERT_TRUE(k);
        const std::string p8 =
            run_openssl("pkey -inform DER -check -noout", der(k, R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE));
        EXPECT_NE(std::string::npos, p8.find("Key is valid")) << p8;
        const std::string p1 =
            run_openssl("rsa -inform DER -check -noout", der(k, R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE));
        EXPECT_NE(std::string::npos, p1.find("RSA key ok")) << p1;
        // a damaged coefficient is refused: the check can fail
        Bytes bad = der(k, R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE);
        // In the PKCS #1 form a coefficient is the last value of the encoding, for two primes as
        // well as for three. The third octet from the end lies inside that number, so the flipped
        // bit changes its value but no DER tag or length, and it is the arithmetic check that has
        // to notice.
        bad[bad.size() - 3] ^= 0x01;
        const std::string damaged = run_openssl("rsa -inform DER -check -noout", bad);
        EXPECT_EQ(std::string::npos, damaged.find("RSA key ok")) << damaged;
    }
}

// Signatures and encryption both ways with OpenSSL, for two- and three-prime keys.
TEST_F(RsaKeygen, KeysWorkBothWaysWithOpenSsl) {
    R_PKEY* two = generate(keygen(R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 2048));
    R_PKEY* three = generate(keygen(R_CR_ID_RSA_KEY_GENERATION_VENDOR, 2048, 3));
    const Bytes msg = {'g', 'e', 'n', 'e', 'r', 'a', 't', 'e', 'd'};
    for (R_PKEY* k : {two, three}) {
        ASSERT_TRUE(k);
        // OpenSSL's copy of the key comes from the PKCS #8 bytes, so the four exchanges below also
        // show that the exported key is the one this library goes on using.
        EvpPtr o(ossl_private(der(k, R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE)));
        ASSERT_TRUE(o);

        // signed here, verified by OpenSSL
        R_CR* s = new_cr(R_CR_CLASS_SIGNATURE, kSha256Rsa);
        ASSERT_EQ(R_ERROR_NONE, R_CR_sign_init(s, k));
        unsigned int n = 0;
        // With a null buffer the call reports the signature length; the same object then signs in
        // the second call.
        ASSERT_EQ(R_ERROR_NONE, R_CR_sign(s, msg.data(), static_cast<unsigned int>(msg.size()), nullptr, &n));
        Bytes sig(n);
        ASSERT_EQ(R_ERROR_NONE, R_CR_sign(s, msg.data(), static_cast<unsigned int>(msg.size()), sig.data(), &n));
        sig.resize(n);
        EVP_MD_CTX* mc = EVP_MD_CTX_new();
        ASSERT_EQ(1, EVP_DigestVerifyInit(mc, nullptr, EVP_sha256(), nullptr, o.get()));
        EXPECT_EQ(1, EVP_DigestVerify(mc, sig.data(), sig.size(), msg.data(), msg.size()));
        EVP_MD_CTX_free(mc);

        // signed by OpenSSL, verified here
        mc = EVP_MD_CTX_new();
        size_t slen = 0;
        ASSERT_EQ(1, EVP_DigestSignInit(mc, nullptr, EVP_sha256(), nullptr, o.get()));
        ASSERT_EQ(1, EVP_DigestSign(mc, nullptr, &slen, msg.data(), msg.size()));
        Bytes osig(slen);
        ASSERT_EQ(1, EVP_DigestSign(mc, osig.data(), &slen, msg.data(), msg.size()));
        EVP_MD_CTX_free(mc);
        R_CR* v = new_cr(R_CR_CLASS_SIGNATURE, kSha256Rsa);
        ASSERT_EQ(R_ERROR_NONE, R_CR_verify_init(v, k));
        // Starts at a value that is not 0, because 0 means a good signature. A verify call that
        // left the result untouched would otherwise look like success. The status returned and the
        // verdict are separate and both are checked.
        int result = -1;
        ASSERT_EQ(R_ERROR_NONE, R_CR_verify(v, msg.data(), static_cast<unsigned int>(msg.size()), osig.data(),
                                            static_cast<unsigned int>(slen), &result));
        EXPECT_EQ(0, result);

        // encrypted by OpenSSL (OAEP SHA-256), decrypted here
        EVP_PKEY_CTX* ec = EVP_PKEY_CTX_new(o.get(), nullptr);
        ASSERT_EQ(1, EVP_PKEY_encrypt_init(ec));
        EVP_PKEY_CTX_set_rsa_padding(ec, RSA_PKCS1_OAEP_PADDING);
        // OpenSSL uses SHA-1 for OAEP unless told otherwise, so the digest has to be set to match
        // the SHA-256 algorithm that decrypts below. These settings are valid only after
        // EVP_PKEY_encrypt_init.
        EVP_PKEY_CTX_set_rsa_oaep_md(ec, EVP_sha256());
        EVP_PKEY_CTX_set_rsa_mgf1_md(ec, EVP_sha256());
        size_t clen = 0;
        ASSERT_EQ(1, EVP_PKEY_encrypt(ec, nullptr, &clen, msg.data(), msg.size()));
        Bytes ct(clen);
        ASSERT_EQ(1, EVP_PKEY_encrypt(ec, ct.data(), &clen, msg.data(), msg.size()));
        EVP_PKEY_CTX_free(ec);
        R_CR* dec = nullptr;
        // Made with R_CR_new directly because the direction flag has to be given, which new_cr has
        // no argument for. The object is then put on the fixture's list by hand.
        ASSERT_EQ(R_ERROR_NONE, R_CR_new(cctx, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_RSA_PKCS1_OAEP_SHA256,
                                         R_CR_ASYM_PRIVATE_DECRYPT, &dec));
        crs.push_back(dec);
        ASSERT_EQ(R_ERROR_NONE, r_ck_asym_decrypt_init(dec, k));
        Bytes pt(clen);
        // Holds the room in the buffer before the call and the message length after it. The buffer
        // is as long as the ciphertext, which is always enough, since padding makes the message
        // shorter than the modulus.
        unsigned int plen = static_cast<unsigned int>(pt.size());
        ASSERT_EQ(R_ERROR_NONE, r_ck_asym_decrypt(dec, ct.data(), static_cast<unsigned int>(clen), pt.data(), &plen));
        pt.resize(plen);
        EXPECT_EQ(msg, pt);

        // encrypted here (PKCS #1 v1.5), decrypted by OpenSSL
        R_CR* enc = nullptr;
        ASSERT_EQ(R_ERROR_NONE,
                  R_CR_new(cctx, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_RSA_PKCS1, R_CR_ASYM_PUBLIC_ENCRYPT, &enc));
        crs.push_back(enc);
        ASSERT_EQ(R_ERROR_NONE, r_ck_asym_encrypt_init(enc, k));
        // 256 octets is the length of a 2048-bit modulus and so of one ciphertext block; both keys
        // have that size.
        Bytes ct2(256);
        unsigned int c2 = static_cast<unsigned int>(ct2.size());
        ASSERT_EQ(R_ERROR_NONE,
                  r_ck_asym_encrypt(enc, msg.data(), static_cast<unsigned int>(msg.size()), ct2.data(), &c2));
        ec = EVP_PKEY_CTX_new(o.get(), nullptr);
        ASSERT_EQ(1, EVP_PKEY_decrypt_init(ec));
        EVP_PKEY_CTX_set_rsa_padding(ec, RSA_PKCS1_PADDING);
        size_t olen = 256;
        Bytes opt(olen);
        ASSERT_EQ(1, EVP_PKEY_decrypt(ec, opt.data(), &olen, ct2.data(), c2));
        opt.resize(olen);
        EVP_PKEY_CTX_free(ec);
        EXPECT_EQ(msg, opt);
    }
}

// An odd exponent of 1025 octets: the first octet, then the second one
// followed by 1022 zero octets and a final one (8192 bits at most are taken).
Bytes long_exponent(unsigned char first, unsigned char second) {
    // With 0x00 and 0xFF the value starts at the second octet with its top bit set, which makes
    // 1024 * 8 = 8192 bits, just allowed. With 0x01 and 0x00 it starts at the last bit of the
    // first octet, one bit more, and is too long, though both arrays have the same length.
    Bytes e(1025, 0);
    e[0] = first;
    e[1] = second;
    e.back() = 0x01;
    return e;
}

TEST_F(RsaKeygen, SettingsAreChecked) {
    struct Bad {
        int alg, id;
        int32_t value;
        int want;
    } ints[] = {
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, R_CR_INFO_ID_RSA_KEYGEN_BITS, 2000, R_ERROR_BAD_LENGTH},
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, R_CR_INFO_ID_RSA_KEYGEN_BITS, 512, R_ERROR_BAD_LENGTH},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, R_CR_INFO_ID_RSA_KEYGEN_BITS, 768, R_ERROR_BAD_LENGTH},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, R_CR_INFO_ID_RSA_KEYGEN_BITS, 256, R_ERROR_BAD_LENGTH},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, R_CR_INFO_ID_RSA_KEYGEN_PRIMES, 1, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, R_CR_INFO_ID_RSA_KEYGEN_PRIMES, 10, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, R_CR_INFO_ID_RSA_KEYGEN_PRIMES, 3, R_ERROR_NOT_SUPPORTED},
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, R_CR_INFO_ID_RSA_KEYGEN_BITS, 2304, R_ERROR_NONE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, R_CR_INFO_ID_RSA_KEYGEN_PRIMES, 9, R_ERROR_NONE},
    };
    // below the crypto context's minimum strength
    ASSERT_EQ(set_minimum(112), R_ERROR_NONE);
    // The same object first has 1024 bits refused and then takes 2048, so a refusal does not spoil
    // the object for a later setting.
    for (int alg : {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, R_CR_ID_RSA_KEY_GENERATION_VENDOR}) {
        R_CR* g = new_cr(R_CR_CLASS_KEY_GEN, alg);
        ASSERT_TRUE(g);
        ASSERT_EQ(R_ERROR_NONE, R_CR_generate_key_init(g));
        int32_t bits = 1024;
        EXPECT_EQ(R_ERROR_BAD_STRENGTH, R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_BITS, &bits));
        bits = 2048;
        EXPECT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_BITS, &bits));
    }
    ASSERT_EQ(set_minimum(80), R_ERROR_NONE);
    // A new object for each row, so no accepted value can influence the next one.
    for (const Bad& b : ints) {
        R_CR* g = new_cr(R_CR_CLASS_KEY_GEN, b.alg);
        ASSERT_TRUE(g);
        ASSERT_EQ(R_ERROR_NONE, R_CR_generate_key_init(g));
        int32_t v = b.value;
        EXPECT_EQ(b.want, R_CR_set_info(g, b.id, &v)) << b.alg << " " << b.id << " " << b.value;
    }
    // Exponents with the status expected from the setting itself, before any key is made. The two
    // algorithms differ in their lower limit: 3 is accepted for X9.31 and refused for FIPS 186-3.
    // The octets 80 01 and FF FF are odd but have 16 bits, one fewer than 65537, and are refused
    // there even when zeros in front make the array as long as an accepted one.
    struct BadExp {
        int alg;
        Bytes e;
        int want;
    } exps[] = {
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, {0x03}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, {0x01, 0x00, 0x02}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, {0x00, 0x01, 0x00, 0x01}, R_ERROR_NONE},
        {R_CR_ID_RSA_KEY_GENERATION_X931, {0x03}, R_ERROR_NONE},
        {R_CR_ID_RSA_KEY_GENERATION_X931, {0x04}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, {0x00}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, {}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, {0x01}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, {0x00, 0x01}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, {0x01, 0x00, 0x00}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, {0x11}, R_ERROR_NONE},
        // sizes are counted in bits from the first one bit: leading zero
        // octets and bits do not count
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, {0x00, 0x00, 0x80, 0x01}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, {0x00, 0xFF, 0xFF}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, {0x00, 0x00, 0x01, 0x00, 0x01}, R_ERROR_NONE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, {0x00, 0x00, 0x00}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, {0x00, 0x00, 0x01}, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, long_exponent(0x00, 0xFF), R_ERROR_NONE},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, long_exponent(0x01, 0x00), R_ERROR_BAD_VALUE},
    };
    // The data pointer of an empty vector may be null. Pointing at this octet makes the row test
    // an exponent of length 0 and not a null pointer.
    static unsigned char kEmpty = 0;
    for (const BadExp& b : exps) {
        R_CR* g = new_cr(R_CR_CLASS_KEY_GEN, b.alg);
        ASSERT_TRUE(g);
        ASSERT_EQ(R_ERROR_NONE, R_CR_generate_key_init(g));
        R_ITEM item = {static_cast<unsigned int>(b.e.size()),
                       b.e.empty() ? &kEmpty : const_cast<unsigned char*>(b.e.data())};
        EXPECT_EQ(b.want, R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_EXPONENT, &item))
            << b.alg << " exponent of " << b.e.size() << " bytes";
    }
}

// Settings made before R_CR_generate_key_init are kept through the init
// (and a second init): the key shows each of them, and OpenSSL accepts it.
TEST_F(RsaKeygen, SettingsMadeBeforeInitAreKept) {
    // One row of settings made ahead of the init. Each column has a value that means not set, so
    // the rows also show which defaults remain when just some of the settings are made. 0x010001 +
    // 2 is 65539, an exponent that differs from the default and is still large enough for FIPS
    // 186-3.
    struct Before {
        int alg;
        int32_t bits;
        int32_t primes;     // 0: not set
        unsigned long e;    // 0: not set (65537)
        int32_t aux_first;  // 0: not set; else the four sizes (aux_first, 101, 101, 101)
        int32_t pairwise;   // -1: not set
    } cases[] = {
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 1024, 3, 0, 0, -1},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 1280, 2, 17, 0, 1},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 2048, 3, 3, 0, 0},
        {R_CR_ID_RSA_KEY_GENERATION_X931, 1536, 0, 3, 0, 1},
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 1024, 0, 0x010001ul + 2, 150, -1},
        {R_CR_ID_RSA_KEY_GENERATION, 1280, 0, 0, 0, 1},
    };
    for (const Before& c : cases) {
        SCOPED_TRACE("algorithm " + std::to_string(c.alg) + ", " + std::to_string(c.bits) + " bits");
        R_CR* g = new_cr(R_CR_CLASS_KEY_GEN, c.alg);
        ASSERT_TRUE(g);
        int32_t bits = c.bits;
        ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_BITS, &bits));
        if (c.primes) {
            int32_t n = c.primes;
            ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_PRIMES, &n));
        }
        if (c.e) {
            Bytes eb = exponent_bytes(c.e);
            R_ITEM item = {static_cast<unsigned int>(eb.size()), eb.data()};
            ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_EXPONENT, &item));
        }
        if (c.aux_first) {
            // The setting takes all four sizes at once, in the order p1, p2, q1, q2. Making the
            // first one different from the rest shows further down that the sizes reached the
            // right prime.
            int32_t sizes[4] = {c.aux_first, 101, 101, 101};
            ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_AUX_SIZES, sizes));
        }
        if (c.pairwise >= 0) {
            int32_t v = c.pairwise;
            ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_PAIRWISE_TEST, &v));
        }
        ASSERT_EQ(R_ERROR_NONE, R_CR_generate_key_init(g));
        ASSERT_EQ(R_ERROR_NONE, R_CR_generate_key_init(g)) << "a second init keeps them too";
        int32_t got = -1;
        ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(g, R_CR_INFO_ID_PAIRWISE_TEST, &got));
        // Both an unset test (-1) and one switched off (0) must read back as 0, so the pairwise
        // test is off by default.
        EXPECT_EQ(c.pairwise > 0 ? 1 : 0, got);
        if (c.primes) {
            ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(g, R_CR_INFO_ID_RSA_KEYGEN_PRIMES, &got));
            EXPECT_EQ(c.primes, got);
        }
        R_PKEY* k = generate(g);
        ASSERT_TRUE(k);
        const int primes = c.primes ? c.primes : 2;
        const unsigned long e = c.e ? c.e : 65537;
        check_components(k, c.bits, primes, e);
        check_with_openssl(k, e);
        // The encoding is read once more to compare the bit length as OpenSSL sees it, which would
        // expose a size setting lost in the init.
        EvpPtr o(ossl_private(der(k, R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE)));
        ASSERT_TRUE(o);
        EXPECT_EQ(c.bits, EVP_PKEY_get_bits(o.get())) << "OpenSSL's bit length";
        if (c.aux_first) {
            R_ITEM v = {0, nullptr};
            ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(g, R_CR_INFO_ID_RSA_KEYGEN_AUX_P1, &v));
            EXPECT_EQ(c.aux_first, BN_num_bits(bn_of(v).get()));
        }
    }
}

// The random object set before init is the one generation draws from: a
// generator holding only a few bytes runs dry, where the default succeeds.
// A setting refused before init is refused at once with its status.
TEST_F(RsaKeygen, RandomAndRefusalsBeforeInit) {
    const Bytes few(16, 0x5a);
    R_CR* rnd = nullptr;
    ASSERT_EQ(R_ERROR_NONE, R_CR_new(cctx, R_CR_CLASS_RANDOM, 100009, 0, &rnd));
    crs.push_back(rnd);
    int32_t off = 0;
    ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(rnd, R_CR_INFO_ID_RANDOM_CONT_TEST, &off));
    ASSERT_EQ(R_ERROR_NONE, R_CR_random_seed(rnd, few.data(), static_cast<unsigned int>(few.size())));
    for (int alg : {R_CR_ID_RSA_KEY_GENERATION_VENDOR, R_CR_ID_RSA_KEY_GENERATION_FIPS186_3}) {
        SCOPED_TRACE(alg);
        // Two objects with the same algorithm and size that differ in the random object alone. The
        // plain one is the control: since it succeeds, the failure of the other must come from the
        // generator set on it.
        R_CR* dry = new_cr(R_CR_CLASS_KEY_GEN, alg);
        R_CR* plain = new_cr(R_CR_CLASS_KEY_GEN, alg);
        ASSERT_TRUE(dry && plain);
        int32_t bits = 1024;
        ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(dry, R_CR_INFO_ID_RANDOM, rnd));
        ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(dry, R_CR_INFO_ID_RSA_KEYGEN_BITS, &bits));
        ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(plain, R_CR_INFO_ID_RSA_KEYGEN_BITS, &bits));
        ASSERT_EQ(R_ERROR_NONE, R_CR_generate_key_init(dry));
        ASSERT_EQ(R_ERROR_NONE, R_CR_generate_key_init(plain));
        R_PKEY* k = new_rsa_key();
        EXPECT_NE(R_ERROR_NONE, R_CR_generate_key(dry, &k)) << "the few bytes set before init run out";
        R_PKEY* ok = generate(plain);
        ASSERT_TRUE(ok);
        check_components(ok, 1024, 2, 65537);
    }
    struct Refused {
        int alg, id;
        int32_t value;
        int want;
    } refused[] = {
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, R_CR_INFO_ID_RSA_KEYGEN_BITS, 2000, R_ERROR_BAD_LENGTH},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, R_CR_INFO_ID_RSA_KEYGEN_PRIMES, 10, R_ERROR_BAD_VALUE},
        {R_CR_ID_RSA_KEY_GENERATION_X931, R_CR_INFO_ID_RSA_KEYGEN_PRIMES, 3, R_ERROR_NOT_SUPPORTED},
    };
    // The value is refused by the setting call, without waiting for the init. The size is read
    // back after the init to show that the object is still usable with its defaults.
    for (const Refused& r : refused) {
        R_CR* g = new_cr(R_CR_CLASS_KEY_GEN, r.alg);
        ASSERT_TRUE(g);
        int32_t v = r.value;
        EXPECT_EQ(r.want, R_CR_set_info(g, r.id, &v)) << r.alg << " " << r.id;
        // the refused value left the defaults: 2048 bits, two primes
        ASSERT_EQ(R_ERROR_NONE, R_CR_generate_key_init(g));
        int32_t got = 0;
        ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(g, R_CR_INFO_ID_RSA_KEYGEN_BITS, &got));
        EXPECT_EQ(2048, got);
    }
}

// A modulus size is rated by the security-strength table of the key
// objects (exact sizes 1024 80, 2048 112, 3072 128, 7680 192, 15360 256;
// otherwise the size rows 1657 104, 1962 112, 2300 120, 2670 128, 3074 136,
// 3513 144, 3989 152, ...) and refused below the crypto context's minimum.
TEST_F(RsaKeygen, ModulusStrengthAgainstTheContextMinimum) {
    // One row: the context's minimum, the size asked for and the status expected. 1792 bits lies
    // between the rows 1657 and 1962 and so counts as 104, below 112; 2560 lies between 2300 and
    // 2670 and counts as 120, below 128. No key is generated here, so large sizes such as 7680
    // cost nothing.
    struct StrengthCase {
        int32_t minimum, bits;
        int want;
    } cases[] = {
        {0, 1024, R_ERROR_NONE},           {80, 1024, R_ERROR_NONE},          {112, 1024, R_ERROR_BAD_STRENGTH},
        {112, 1792, R_ERROR_BAD_STRENGTH},                                                                // 104
        {112, 2048, R_ERROR_NONE},         {120, 2048, R_ERROR_BAD_STRENGTH}, {120, 2304, R_ERROR_NONE},  // 120
        {128, 2560, R_ERROR_BAD_STRENGTH},                                                                // 120
        {128, 2816, R_ERROR_NONE},                                             // 128 by the 2670 row
        {128, 3072, R_ERROR_NONE},         {152, 3840, R_ERROR_BAD_STRENGTH},  // 144
        {152, 4096, R_ERROR_NONE},                                             // 152 by the 3989 row
        {192, 7680, R_ERROR_NONE},         {200, 7680, R_ERROR_BAD_STRENGTH},
    };
    for (const StrengthCase& c : cases) {
        ASSERT_EQ(R_ERROR_NONE, set_minimum(c.minimum));
        for (int alg : {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, R_CR_ID_RSA_KEY_GENERATION_X931,
                        R_CR_ID_RSA_KEY_GENERATION_VENDOR}) {
            R_CR* g = new_cr(R_CR_CLASS_KEY_GEN, alg);
            ASSERT_TRUE(g);
            int32_t bits = c.bits;
            EXPECT_EQ(c.want, R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_BITS, &bits))
                << "minimum " << c.minimum << ", " << c.bits << " bits, algorithm " << alg;
            int32_t kept = 0;
            // A refused size must leave the earlier one in place. For a new object that is the
            // default of 2048, which stays readable even under a minimum of 200 that would not
            // admit it.
            ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(g, R_CR_INFO_ID_RSA_KEYGEN_BITS, &kept));
            EXPECT_EQ(c.want == R_ERROR_NONE ? c.bits : 2048, kept);
        }
    }
}

// In contrast to the modulus size, a poor auxiliary size is accepted by the setting and refused
// when the key is generated, where it is judged against the modulus size. The limit therefore
// moves: 101 bits is enough for a 1024-bit modulus, but 140 is too few for 2048.
TEST_F(RsaKeygen, AuxiliarySizesAreCheckedAtGeneration) {
    struct AuxCase {
        int32_t bits;
        int32_t sizes[4];
        int want;
    } cases[] = {
        {1024, {101, 101, 101, 101}, R_ERROR_NONE},      {2048, {140, 140, 140, 140}, R_ERROR_BAD_VALUE},
        {1024, {100, 101, 101, 101}, R_ERROR_BAD_VALUE}, {1024, {124, 124, 124, 124}, R_ERROR_BAD_VALUE},
        {1024, {150, 101, 101, 101}, R_ERROR_NONE},
    };
    for (const auto& c : cases) {
        R_CR* g = new_cr(R_CR_CLASS_KEY_GEN, R_CR_ID_RSA_KEY_GENERATION_FIPS186_3);
        ASSERT_TRUE(g);
        ASSERT_EQ(R_ERROR_NONE, R_CR_generate_key_init(g));
        int32_t bits = c.bits;
        ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_BITS, &bits));
        // The setting takes a pointer to non-const integers, and the table row is const here, so
        // it gets a copy.
        int32_t sizes[4] = {c.sizes[0], c.sizes[1], c.sizes[2], c.sizes[3]};
        ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_RSA_KEYGEN_AUX_SIZES, sizes));
        R_PKEY* k = new_rsa_key();
        EXPECT_EQ(c.want, R_CR_generate_key(g, &k)) << c.bits << " " << c.sizes[0];
        if (c.want == R_ERROR_NONE) {
            R_ITEM v = {0, nullptr};
            ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(g, R_CR_INFO_ID_RSA_KEYGEN_AUX_P1, &v));
            EXPECT_EQ(c.sizes[0], BN_num_bits(bn_of(v).get()));
        }
    }
    // not a key of the right type
    R_CR* g = keygen(R_CR_ID_RSA_KEY_GENERATION_VENDOR, 1024);
    // A DSA key object is made directly and put on the fixture's list. Handing it to an RSA
    // generation must fail, whatever the status, while a null key has its own status,
    // R_ERROR_NULL_ARG.
    R_PKEY* dsa = nullptr;
    ASSERT_EQ(R_ERROR_NONE, R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_DSA, &dsa));
    keys.push_back(dsa);
    EXPECT_NE(R_ERROR_NONE, R_CR_generate_key(g, &dsa));
    R_PKEY* none = nullptr;
    EXPECT_EQ(R_ERROR_NULL_ARG, R_CR_generate_key(g, &none));
}

// One generation object serves several keys. The different moduli show that the second call draws
// new primes and does not hand back the values of the first.
TEST_F(RsaKeygen, PairwiseTestAndFreshKeysEachTime) {
    R_CR* g = keygen(R_CR_ID_RSA_KEY_GENERATION_VENDOR, 1024, 3);
    ASSERT_TRUE(g);
    int32_t on = 1, got = 0;
    ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_PAIRWISE_TEST, &on));
    ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(g, R_CR_INFO_ID_PAIRWISE_TEST, &got));
    EXPECT_EQ(1, got);
    R_PKEY* a = generate(g);
    R_PKEY* b = generate(g);
    ASSERT_TRUE(a && b);
    check_components(a, 1024, 3, 65537);
    EXPECT_NE(0, BN_cmp(part(a, R_PKEY_INFO_ID_RSA_MOD).get(), part(b, R_PKEY_INFO_ID_RSA_MOD).get()));
}

// Without the context's chooser resource the generation and its pairwise
// test go on with the generic word method; the keys are sound for OpenSSL.
TEST_F(RsaKeygen, GenerationWithoutTheChooserResource) {
    // Has to come before keygen, so that the objects are made with the resource already out of
    // reach. The pairwise test is switched on because it uses the new key and so takes the same
    // fallback.
    halvtest::hide_chooser(cctx);
    int32_t on = 1;
    for (int alg : {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, R_CR_ID_RSA_KEY_GENERATION_VENDOR}) {
        SCOPED_TRACE(alg);
        R_CR* g = keygen(alg, 2048);
        ASSERT_TRUE(g);
        ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_PAIRWISE_TEST, &on));
        R_PKEY* k = generate(g);
        ASSERT_TRUE(k);
        check_components(k, 2048, 2, 65537);
        check_with_openssl(k, 65537);
    }
}

// What a progress callback heard, in order, and when it answers non-zero.
struct Heard {
    // Stage and count as the callback received them. The comparison lets the tests hold whole
    // events against expected ones.
    int stage;
    int count;
    bool operator==(const Heard& o) const { return stage == o.stage && count == o.count; }
};
// The receiving end of a progress callback. A test puts its address into the record's arg, and fn
// finds it again from there and notes each event. The listener must therefore outlive every
// generation that can still call it. Left at its defaults it never stops anything, because its
// answer is 0.
struct Listener {
    std::vector<Heard> heard;
    size_t stop_at = SIZE_MAX;  // the event (index) whose answer stops the generation
    int stop_stage = -1;        // or the first event of this stage
    int answer = 0;
    int wrong_records = 0;  // calls whose record does not lead back here
    static int fn(const R_CR_PROGRESS_CB* cb, int stage, int count, int reserved) {
        auto* self = static_cast<Listener*>(cb->arg);
        // The marker tells a real listener from some other address. On a mismatch nothing is
        // written through the pointer, and the error returned stops the generation, which makes
        // the mistake visible in the test.
        if (!self || self->marker != kMarker) return R_ERROR_FAILED;
        if (reserved != 0) ++self->wrong_records;
        self->heard.push_back({stage, count});
        // The event is already recorded at this point, so its index is the size less one. With
        // stop_at = 3 the fourth event gets the answer, and the list then holds four entries.
        const bool stop = self->heard.size() - 1 == self->stop_at || stage == self->stop_stage;
        return stop ? self->answer : 0;
    }
    static constexpr int kMarker = 0x5eed;
    int marker = kMarker;
    size_t count(int stage) const {
        return static_cast<size_t>(
            std::count_if(heard.begin(), heard.end(), [&](const Heard& h) { return h.stage == stage; }));
    }
};

// Every run of test rounds counts up from 0 by one.
void expect_rounds_count_up(const std::vector<Heard>& heard) {
    // next is the round number expected if the current test goes on. The sequence 0, 1, 2, 0, 1
    // passes: at the second 0 next is 3, the numbers differ, and the count must then be 0. In 0, 2
    // the 2 is neither 1 nor 0 and fails. An event of another stage ends the run.
    int next = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
        if (heard[i].stage != R_CR_PROGRESS_ROUND) {
            next = 0;
            continue;
        }
        if (heard[i].count != next) {
            // a new test begins with round 0
            EXPECT_EQ(0, heard[i].count) << "event " << i;
        }
        next = heard[i].count + 1;
    }
}

// With primes at 0 the count is not set and the key is expected to have two.
struct ProgressCase {
    int alg;
    int32_t primes;  // multi-prime only
};
const ProgressCase kProgressCases[] = {
    {R_CR_ID_RSA_KEY_GENERATION, 0},           {R_CR_ID_RSA_KEY_GENERATION_X931, 0},
    {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 0}, {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 2},
    {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 3},
};

TEST_F(RsaKeygen, ProgressCallbackHearsEveryRound) {
    // For each algorithm the callback is set, a key is made, the recorded events are checked
    // against the pattern of that algorithm, and the callback is taken away again on the same
    // object.
    for (const ProgressCase& pc : kProgressCases) {
        SCOPED_TRACE("algorithm " + std::to_string(pc.alg) + " primes " + std::to_string(pc.primes));
        R_CR* g = keygen(pc.alg, 1024, pc.primes);
        ASSERT_TRUE(g);
        Listener l;
        R_CR_PROGRESS_CB got = {nullptr, nullptr};
        EXPECT_EQ(R_ERROR_NOT_FOUND, R_CR_get_info(g, R_CR_INFO_ID_PROGRESS_CB, &got));
        {
            // the object keeps a copy: the caller's record may go
            R_CR_PROGRESS_CB cb = {Listener::fn, &l};
            ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_PROGRESS_CB, &cb));
            cb.fn = nullptr;
            cb.arg = nullptr;
        }
        ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(g, R_CR_INFO_ID_PROGRESS_CB, &got));
        EXPECT_EQ(&Listener::fn, got.fn);
        EXPECT_EQ(&l, got.arg);

        R_PKEY* k = generate(g);
        ASSERT_TRUE(k);
        check_components(k, 1024, pc.primes ? pc.primes : 2, 65537);
        EXPECT_EQ(0, l.wrong_records);
        ASSERT_FALSE(l.heard.empty());
        expect_rounds_count_up(l.heard);
        EXPECT_GT(l.count(R_CR_PROGRESS_ROUND), 0u);
        std::vector<int> primes_heard;
        for (size_t i = 0; i < l.heard.size(); ++i) {
            const Heard& h = l.heard[i];
            EXPECT_TRUE(h.stage == R_CR_PROGRESS_CANDIDATE || h.stage == R_CR_PROGRESS_ROUND ||
                        h.stage == R_CR_PROGRESS_PRIME)
                << "stage " << h.stage;
            // Only a found prime has to satisfy the rule below; a candidate or a round may follow
            // any event.
            if (h.stage != R_CR_PROGRESS_PRIME) continue;
            primes_heard.push_back(h.count);
            // every prime is found by a test whose rounds all passed just before
            ASSERT_GT(i, 0u);
            EXPECT_EQ(R_CR_PROGRESS_ROUND, l.heard[i - 1].stage);
        }
        if (pc.alg == R_CR_ID_RSA_KEY_GENERATION_VENDOR) {
            // each candidate announced, then tested with five rounds; the
            // primes counted 1, 2, ... (a product one bit short of the size
            // is drawn again, counting anew)
            ASSERT_FALSE(primes_heard.empty());
            // A redraw starts a whole new set, so the total is a multiple of the primes per key.
            // Three primes with one redraw are heard as 1 2 3 1 2 3, which the remainder of the
            // index reproduces.
            EXPECT_EQ(0u, primes_heard.size() % static_cast<size_t>(pc.primes));
            for (size_t i = 0; i < primes_heard.size(); ++i)
                EXPECT_EQ(static_cast<int>(i % static_cast<size_t>(pc.primes)) + 1, primes_heard[i]) << i;
            for (size_t i = 0; i < l.heard.size(); ++i) {
                if (l.heard[i].stage != R_CR_PROGRESS_PRIME) continue;
                // A prime at event i has its five rounds at i - 5 to i - 1 and its candidate at i
                // - 6, so fewer than six events before it would put the index below zero.
                ASSERT_GE(i, 6u);
                EXPECT_EQ(R_CR_PROGRESS_CANDIDATE, l.heard[i - 6].stage);
                // The extra parentheses keep the preprocessor from taking the comma inside the
                // braces as a separator between macro arguments.
                for (int r = 0; r < 5; ++r) EXPECT_EQ((Heard{R_CR_PROGRESS_ROUND, r}), l.heard[i - 5 + r]);
            }
            EXPECT_GE(l.count(R_CR_PROGRESS_CANDIDATE), static_cast<size_t>(pc.primes));
        } else {
            // the first prime, then the finished pair as the last event
            EXPECT_EQ((std::vector<int>{0, 1}), primes_heard);
            EXPECT_EQ(R_CR_PROGRESS_PRIME, l.heard.back().stage);
            EXPECT_EQ(0u, l.count(R_CR_PROGRESS_CANDIDATE));
        }

        // without the callback the object generates and hears nothing more
        const size_t before = l.heard.size();
        // It is the null function that removes the callback; the arg is left set to show that it
        // does not count by itself.
        R_CR_PROGRESS_CB off = {nullptr, &l};
        ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_PROGRESS_CB, &off));
        EXPECT_EQ(R_ERROR_NOT_FOUND, R_CR_get_info(g, R_CR_INFO_ID_PROGRESS_CB, &got));
        R_PKEY* k2 = generate(g);
        ASSERT_TRUE(k2);
        EXPECT_EQ(before, l.heard.size());
    }
}

// Stops the generation at different points, by event index in some rows and by stage in others.
// The answers include a negative number and values that are not among the named statuses used
// here, to show that they come back unchanged.
TEST_F(RsaKeygen, ProgressCallbackStopsGeneration) {
    struct StopCase {
        int alg;
        int32_t primes;
        size_t stop_at;  // the event that answers
        int stop_stage;  // or the first event of the stage
        int answer;
    };
    const StopCase kStops[] = {
        {R_CR_ID_RSA_KEY_GENERATION, 0, 0, -1, R_ERROR_FAILED},
        {R_CR_ID_RSA_KEY_GENERATION_X931, 0, 3, -1, 4242},
        {R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 0, SIZE_MAX, R_CR_PROGRESS_PRIME, R_ERROR_DENIED},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 2, 0, -1, 77},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 3, SIZE_MAX, R_CR_PROGRESS_ROUND, -5},
        {R_CR_ID_RSA_KEY_GENERATION_VENDOR, 3, SIZE_MAX, R_CR_PROGRESS_PRIME, R_ERROR_FAILED},
    };
    for (const StopCase& sc : kStops) {
        SCOPED_TRACE("algorithm " + std::to_string(sc.alg) + " stop at " + std::to_string(sc.stop_at) + " stage " +
                     std::to_string(sc.stop_stage));
        R_CR* g = keygen(sc.alg, 1024, sc.primes);
        ASSERT_TRUE(g);
        Listener l;
        l.stop_at = sc.stop_at;
        l.stop_stage = sc.stop_stage;
        l.answer = sc.answer;
        R_CR_PROGRESS_CB cb = {Listener::fn, &l};
        ASSERT_EQ(R_ERROR_NONE, R_CR_set_info(g, R_CR_INFO_ID_PROGRESS_CB, &cb));
        R_PKEY* k = new_rsa_key();
        ASSERT_TRUE(k);
        // the answer comes back as it is, and nothing is heard after it
        EXPECT_EQ(sc.answer, R_CR_generate_key(g, &k));
        ASSERT_FALSE(l.heard.empty());
        // A stop by index must leave exactly that many events plus one. A stop by stage must end
        // with that stage, heard a single time.
        if (sc.stop_at != SIZE_MAX) {
            EXPECT_EQ(sc.stop_at + 1, l.heard.size());
        } else {
            EXPECT_EQ(sc.stop_stage, l.heard.back().stage);
            EXPECT_EQ(1u, l.count(sc.stop_stage));
        }
        // the key received nothing
        R_ITEM n = {0, nullptr};
        // The modulus stands for the whole key: had the interrupted generation written its values,
        // this lookup would succeed.
        EXPECT_NE(R_ERROR_NONE, R_PKEY_get_info(k, R_PKEY_INFO_ID_RSA_MOD, &n));
        // and the object still generates once the callback lets it
        l.answer = 0;
        R_PKEY* again = generate(g);
        ASSERT_TRUE(again);
        check_components(again, 1024, sc.primes ? sc.primes : 2, 65537);
    }
}

TEST_F(RsaKeygen, ObjectsTakeTheContextsProgressCallback) {
    // Objects take the callback from the context when they are made, so three of them are
    // compared: one made before it is set, one while it is set and one after it is removed. The
    // order of creation is what this test is about and must be kept.
    Listener l;
    R_CR_PROGRESS_CB got = {nullptr, nullptr};
    EXPECT_EQ(R_ERROR_NOT_FOUND, cctx->method->get_info(cctx, R_CR_CTX_INFO_ID_PROGRESS_CB, &got));
    R_CR* before = keygen(R_CR_ID_RSA_KEY_GENERATION_VENDOR, 1024, 2);
    ASSERT_TRUE(before);
    R_CR_PROGRESS_CB cb = {Listener::fn, &l};
    ASSERT_EQ(R_ERROR_NONE, cctx->method->set_info(cctx, R_CR_CTX_INFO_ID_PROGRESS_CB, &cb));
    ASSERT_EQ(R_ERROR_NONE, cctx->method->get_info(cctx, R_CR_CTX_INFO_ID_PROGRESS_CB, &got));
    EXPECT_EQ(&Listener::fn, got.fn);
    EXPECT_EQ(&l, got.arg);

    // an object made earlier has none; one made now has the context's
    EXPECT_EQ(R_ERROR_NOT_FOUND, R_CR_get_info(before, R_CR_INFO_ID_PROGRESS_CB, &got));
    R_CR* after = keygen(R_CR_ID_RSA_KEY_GENERATION_FIPS186_3, 1024);
    ASSERT_TRUE(after);
    ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(after, R_CR_INFO_ID_PROGRESS_CB, &got));
    EXPECT_EQ(&l, got.arg);
    // Generating with the earlier object first, while the list is still empty, proves that it
    // reports nothing. In the other order the events of the second object would hide that.
    ASSERT_TRUE(generate(before));
    EXPECT_TRUE(l.heard.empty());
    ASSERT_TRUE(generate(after));
    EXPECT_GT(l.count(R_CR_PROGRESS_ROUND), 0u);
    // The FIPS 186-3 generation reports a prime twice, once for the first prime and once for the
    // finished pair.
    EXPECT_EQ(2u, l.count(R_CR_PROGRESS_PRIME));

    // removed from the context: later objects have none
    R_CR_PROGRESS_CB off = {nullptr, nullptr};
    ASSERT_EQ(R_ERROR_NONE, cctx->method->set_info(cctx, R_CR_CTX_INFO_ID_PROGRESS_CB, &off));
    EXPECT_EQ(R_ERROR_NOT_FOUND, cctx->method->get_info(cctx, R_CR_CTX_INFO_ID_PROGRESS_CB, &got));
    R_CR* later = keygen(R_CR_ID_RSA_KEY_GENERATION_X931, 1024);
    ASSERT_TRUE(later);
    EXPECT_EQ(R_ERROR_NOT_FOUND, R_CR_get_info(later, R_CR_INFO_ID_PROGRESS_CB, &got));
    // the object made while it was set keeps its copy
    ASSERT_EQ(R_ERROR_NONE, R_CR_get_info(after, R_CR_INFO_ID_PROGRESS_CB, &got));
    // A null record is an error for the context and for an object alike. To remove a callback a
    // record with a null function is needed, as with off above.
    EXPECT_EQ(R_ERROR_NULL_ARG, cctx->method->set_info(cctx, R_CR_CTX_INFO_ID_PROGRESS_CB, nullptr));
    EXPECT_EQ(R_ERROR_NULL_ARG, R_CR_set_info(later, R_CR_INFO_ID_PROGRESS_CB, nullptr));
}

}  // namespace
