// The caller-seeded generators RANDOM_MD5 ("Digest Random") and
// RANDOM_HASH_DF through the public route, against the same constructions
// computed with OpenSSL's MD5 and SHA-1.
#include "random_test_util.h"

#include "crypto_kernel/provider/r_provider_items.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "source/common/crypto/r_cr_int.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

using namespace random_test;

Bytes md5(const Bytes& m) {
    Bytes d(16);
    EVP_Digest(m.data(), m.size(), d.data(), nullptr, EVP_md5(), nullptr);
    return d;
}

void addBe(Bytes& a, const Bytes& b) {
    unsigned carry = 0;
    for (size_t i = a.size(); i-- > 0;) {
        const unsigned v = a[i] + b[i] + carry;
        a[i] = static_cast<unsigned char>(v);
        carry = v >> 8;
    }
}

class CallerSeeded : public ContextTest {
protected:
    std::string run(int alg, const std::vector<std::string>& seeds, unsigned int n) {
        R_CR* r = nullptr;
        EXPECT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, alg, 0, &r), 0);
        for (const std::string& s : seeds)
            EXPECT_EQ(R_CR_random_seed(r, reinterpret_cast<const unsigned char*>(s.data()),
                                       static_cast<unsigned int>(s.size())),
                      0);
        Bytes out(n);
        unsigned int got = 0;
        EXPECT_EQ(R_CR_random_bytes(r, n, out.data(), &got), 0);
        R_CR_free(r);
        return hex(out.data(), got);
    }
};

TEST_F(CallerSeeded, DigestRandomSteps) {
    Bytes one(16, 0);
    one[15] = 1;
    // Never seeded: S starts at zero and steps by one.
    Bytes s(16, 0), want;
    for (int i = 0; i < 3; ++i) {
        const Bytes o = md5(s);
        want.insert(want.end(), o.begin(), o.end());
        addBe(s, one);
    }
    EXPECT_EQ(run(R_CR_ID_RANDOM_MD5, {}, 40), hex(want.data(), 40));
    // Seeded once: S is the digest of the seed and still steps by one.
    s = md5(Bytes{'a', 'b', 'c'});
    want.clear();
    for (int i = 0; i < 2; ++i) {
        const Bytes o = md5(s);
        want.insert(want.end(), o.begin(), o.end());
        addBe(s, one);
    }
    EXPECT_EQ(run(R_CR_ID_RANDOM_MD5, {"abc"}, 32), hex(want.data(), 32));
    // Seeded twice before a draw: both seeds in one digest, then S steps by
    // X, the digest of the empty message with its lowest bit set.
    Bytes x = md5({});
    x[15] |= 1;
    s = md5(Bytes{'a', 'b'});
    want.clear();
    for (int i = 0; i < 2; ++i) {
        const Bytes o = md5(s);
        want.insert(want.end(), o.begin(), o.end());
        addBe(s, x);
    }
    EXPECT_EQ(run(R_CR_ID_RANDOM_MD5, {"a", "b"}, 32), hex(want.data(), 32));
}

TEST_F(CallerSeeded, HashDfRandomIsHashDfOfTheSeedMaterial) {
    const std::string seed = "seed material for hash_df";
    const uint32_t bits = 40 * 8;
    Bytes want;
    for (unsigned char counter = 1; want.size() < 40; ++counter) {
        Bytes m = {counter, 0, 0, static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
        m.insert(m.end(), seed.begin(), seed.end());
        unsigned char d[20];
        EVP_Digest(m.data(), m.size(), d, nullptr, EVP_sha1(), nullptr);
        want.insert(want.end(), d, d + 20);
    }
    EXPECT_EQ(run(R_CR_ID_RANDOM_HASH_DF, {"seed material ", "for hash_df"}, 40), hex(want.data(), 40));
    // Without seed material it derives from an empty input, every time.
    EXPECT_EQ(run(R_CR_ID_RANDOM_HASH_DF, {}, 20), run(R_CR_ID_RANDOM_HASH_DF, {}, 20));
}

}  // namespace
