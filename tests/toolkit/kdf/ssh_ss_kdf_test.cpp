// The "SSH KDF" and "SS KDF" bit generators against OpenSSL's SSHKDF and
// SSKDF with random inputs, whole and split output.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "toolkit/digest/digest_test_util.h"

using namespace digest_test;

namespace {

// Owns one generator for a scope. A failing ASSERT returns from the test body at once, and the
// destructor still frees the generator then.
struct Gen {
    R_CK_RBG* rbg = nullptr;
    ~Gen() { r_ck_rbg_free(rbg); }
};

// A length of zero gives an empty buffer without calling RAND_bytes; round 0 of the single-step
// test gets its empty info this way.
Bytes random_bytes(size_t n) {
    Bytes b(n);
    if (n) RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Generates once into several pieces that lie end to end in one buffer, so the result compares
// directly with a whole output. On a failing status the result is empty, which then differs from
// the expected bytes.
Bytes pieces_out(R_CK_RBG* rbg, const std::vector<uint32_t>& lens, int* st) {
    size_t total = 0;
    for (uint32_t l : lens) total += l;
    // Sized in full before any piece is made, because the pieces keep pointers into it and a later
    // growth could move the storage.
    Bytes out(total);
    std::vector<R_CK_RBG_PIECE> p;
    size_t off = 0;
    for (uint32_t l : lens) {
        p.push_back({out.data() + off, l});
        off += l;
    }
    *st = r_ck_rbg_generate(rbg, p.data(), static_cast<unsigned>(p.size()));
    return *st == 0 ? out : Bytes{};
}

// Derives len bytes with OpenSSL's KDF of that name, or returns an empty buffer on failure. The
// list is taken by value so that the end marker can be added here.
Bytes ossl(const char* name, std::vector<OSSL_PARAM> params, size_t len) {
    params.push_back(OSSL_PARAM_construct_end());
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    Bytes out(len);
    const int ok = EVP_KDF_derive(ctx, out.data(), len, params.data());
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok == 1 ? out : Bytes{};
}

// The parameter only borrows the bytes, so b must outlive the derivation.
OSSL_PARAM oct(const char* key, const Bytes& b) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<unsigned char*>(b.data()), b.size());
}

// A digest under test: the selector of our implementation, OpenSSL's name for it and its output
// size in bytes, from which the tests work out where hash blocks end.
struct Md {
    const R_CK_DIGEST_IMPL* (*impl)();
    const char* name;
    uint32_t len;
};
const Md kDigests[] = {{r_ck_sha1_impl_select, "SHA1", 20},
                       {ri_digest_select_sha256, "SHA256", 32},
                       {ri_digest_select_sha384, "SHA384", 48},
                       {ri_digest_select_sha512, "SHA512", 64}};

class HashKdf : public ::testing::Test, public MemHolder {};

TEST_F(HashKdf, SshKdfMatchesOpenSsl) {
    for (const Md& md : kDigests)
        for (char letter = 'A'; letter <= 'F'; ++letter) {
            const Bytes k = random_bytes(33 + letter), h = random_bytes(md.len), sid = random_bytes(md.len);
            // Two full hash blocks and a partial third: SHA1 with 'A' gives 40 + 11 + 0 = 51
            // bytes, with 'F' 56.
            const size_t len = 2 * md.len + 11 + (letter - 'A');
            char type[2] = {letter, 0};
            const Bytes want =
                ossl("SSHKDF",
                     {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md.name), 0),
                      oct(OSSL_KDF_PARAM_KEY, k), oct(OSSL_KDF_PARAM_SSHKDF_XCGHASH, h),
                      oct(OSSL_KDF_PARAM_SSHKDF_SESSION_ID, sid),
                      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_SSHKDF_TYPE, type, 1)},
                     len);
            // Stops here if OpenSSL failed; otherwise two empty results could compare as equal.
            ASSERT_EQ(want.size(), len);
            Gen g;
            ASSERT_EQ(r_ck_rbg_new(&g.rbg, ri_impl_ssh_kdf(), mem), 0);
            ASSERT_EQ(r_ck_rbg_ctrl(g.rbg, 1, nullptr, const_cast<R_CK_DIGEST_IMPL*>(md.impl())), 0);
            R_ITEM hi = {static_cast<unsigned int>(h.size()), const_cast<unsigned char*>(h.data())};
            ASSERT_EQ(r_ck_rbg_ctrl(g.rbg, 20, nullptr, &hi), 0);
            unsigned char l = static_cast<unsigned char>(letter);
            ASSERT_EQ(r_ck_rbg_ctrl(g.rbg, 21, nullptr, &l), 0);
            ASSERT_EQ(r_ck_rbg_instantiate(g.rbg, k.data(), static_cast<unsigned>(k.size()), sid.data(),
                                           static_cast<unsigned>(sid.size()), 0),
                      0);
            int st = 0;
            EXPECT_EQ(hex(pieces_out(g.rbg, {static_cast<uint32_t>(len)}, &st)), hex(want)) << md.name << letter;
            // The same generator is asked again without a new instantiate and must start over from
            // the first byte. For SHA1 and 'A' the pieces are 7, 20, 0 and 24 bytes, so they
            // straddle block ends and include an empty one.
            EXPECT_EQ(hex(pieces_out(g.rbg, {7, md.len, 0, static_cast<uint32_t>(len - md.len - 7)}, &st)), hex(want))
                << md.name << letter;
        }
    Gen g;
    ASSERT_EQ(r_ck_rbg_new(&g.rbg, ri_impl_ssh_kdf(), mem), 0);
    Bytes big(65);
    // One byte more than the longest digest in the table, SHA512's 64.
    R_ITEM too_long = {65, big.data()};
    EXPECT_EQ(r_ck_rbg_ctrl(g.rbg, 20, nullptr, &too_long), R_CK_DKERR_BAD_LEN);
    // No digest was set on this generator, so instantiating must fail.
    EXPECT_EQ(r_ck_rbg_instantiate(g.rbg, big.data(), 4, nullptr, 0, 0), R_CK_DKERR_NO_DIGEST);
}

TEST_F(HashKdf, SingleStepKdfMatchesOpenSsl) {
    for (const Md& md : kDigests)
        for (int round = 0; round < 3; ++round) {
            const Bytes z = random_bytes(17 + round * 40), info = random_bytes(round * 23);
            // Three full blocks and a short fourth: 65, 64 and 63 bytes for SHA1 over the rounds.
            const size_t len = 3 * md.len + 5 - round;
            std::vector<OSSL_PARAM> params = {
                OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md.name), 0),
                oct(OSSL_KDF_PARAM_KEY, z)};
            // Empty info is left out for OpenSSL but set as a zero-length item on our side; both
            // must derive the same bytes.
            if (!info.empty()) params.push_back(oct(OSSL_KDF_PARAM_INFO, info));
            const Bytes want = ossl("SSKDF", params, len);
            ASSERT_EQ(want.size(), len);
            Gen g;
            ASSERT_EQ(r_ck_rbg_new(&g.rbg, ri_impl_ss_kdf(), mem), 0);
            ASSERT_EQ(r_ck_rbg_ctrl(g.rbg, 1, nullptr, const_cast<R_CK_DIGEST_IMPL*>(md.impl())), 0);
            R_ITEM oi = {static_cast<unsigned int>(info.size()), const_cast<unsigned char*>(info.data())};
            ASSERT_EQ(r_ck_rbg_ctrl(g.rbg, 5, nullptr, &oi), 0);
            ASSERT_EQ(r_ck_rbg_instantiate(g.rbg, z.data(), static_cast<unsigned>(z.size()), nullptr, 0, 0), 0);
            int st = 0;
            EXPECT_EQ(hex(pieces_out(g.rbg, {static_cast<uint32_t>(len)}, &st)), hex(want)) << md.name;
            // For SHA1 in round 0 the pieces are 1, 22 and 42 bytes, cutting at offsets 1 and 23,
            // both inside a block.
            EXPECT_EQ(hex(pieces_out(g.rbg, {1, md.len + 2, static_cast<uint32_t>(len - md.len - 3)}, &st)), hex(want))
                << md.name;
        }
}

}  // namespace
