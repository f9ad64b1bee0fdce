// The digest filter over memory streams and a throttled next stream: data
// written or read in odd pieces passes unchanged and digests to what
// OpenSSL's EVP computes; the digest value, restarts, the read marker,
// retry flags and the references the filter holds.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "toolkit/bio/bio_crypto_util.h"

using namespace biotest;

namespace {

struct DigestCase {
    int alg;
    const EVP_MD* (*md)();
};
const DigestCase kDigests[] = {{4, EVP_md5},      {64, EVP_sha1},    {162, EVP_sha256},
                               {163, EVP_sha384}, {164, EVP_sha512}, {174, EVP_sha3_512}};

Bytes evp_digest(const EVP_MD* md, const Bytes& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr), 1);
    return Bytes(out, out + n);
}

// Piece sizes, 0 and 1 among them; repeated until the data is used up.
const size_t kPieces[] = {1, 0, 7, 13, 64, 1, 0, 129, 3, 200};

class DigestFilter : public CryptoFixture {
protected:
    R_BIO* filter(int alg, R_BIO* next) {
        R_BIO* f = nullptr;
        EXPECT_EQ(r_bio_new_digest_filter(nullptr, &cctx.base, nullptr, 0, alg, next, &f), 0) << alg;
        return f;
    }
    // The digest value through gets.
    static Bytes value(R_BIO* f) {
        char out[64];
        const int n = R_BIO_gets(f, out, sizeof out);
        EXPECT_GT(n, 0);
        return n > 0 ? Bytes(out, out + n) : Bytes();
    }
};

TEST_F(DigestFilter, WritesPassUnchangedAndDigestLikeOpenSsl) {
    const Bytes data = pattern(1500, 1);
    for (const DigestCase& c : kDigests) {
        R_BIO* sink = R_BIO_new_mem();
        BioRef f(filter(c.alg, sink));
        ASSERT_NE(f.get(), nullptr);
        size_t pos = 0;
        for (size_t i = 0; pos < data.size(); ++i) {
            size_t n = kPieces[i % std::size(kPieces)];
            if (n > data.size() - pos) n = data.size() - pos;
            ASSERT_EQ(R_BIO_write(f.get(), data.data() + pos, static_cast<int>(n)), static_cast<int>(n));
            pos += n;
        }
        EXPECT_EQ(held_bytes(sink), data) << c.alg;
        EXPECT_EQ(hexs(value(f.get())), hexs(evp_digest(c.md(), data))) << c.alg;
        EXPECT_EQ(R_BIO_ctrl(f.get(), R_BIO_CTRL_DIGEST_READ_ANY, 0, nullptr), 0) << "nothing was read";
    }
}

TEST_F(DigestFilter, ReadsPassUnchangedAndDigestLikeOpenSsl) {
    const Bytes data = pattern(1001, 2);
    for (const DigestCase& c : kDigests) {
        BioRef f(filter(c.alg, mem_with(data)));
        ASSERT_NE(f.get(), nullptr);
        EXPECT_EQ(R_BIO_ctrl(f.get(), R_BIO_CTRL_DIGEST_READ_ANY, 0, nullptr), 0);
        Bytes got;
        unsigned char buf[256];
        for (size_t i = 0;; ++i) {
            const int want = static_cast<int>(kPieces[i % std::size(kPieces)]);
            const int n = R_BIO_read(f.get(), buf, want);
            ASSERT_GE(n, 0);
            if (n == 0 && want > 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_EQ(got, data) << c.alg;
        EXPECT_EQ(R_BIO_ctrl(f.get(), R_BIO_CTRL_DIGEST_READ_ANY, 0, nullptr), 1);
        EXPECT_EQ(hexs(value(f.get())), hexs(evp_digest(c.md(), data))) << c.alg;
    }
}

TEST_F(DigestFilter, ValueNeedsRoomAndStartsOverAfterwards) {
    const Bytes a = pattern(100, 3), b = pattern(50, 4);
    BioRef f(filter(162, R_BIO_new_mem()));
    ASSERT_EQ(R_BIO_write(f.get(), a.data(), 100), 100);
    char small[16], exact[32];
    EXPECT_EQ(R_BIO_gets(f.get(), small, sizeof small), -1) << "a 32-byte digest does not fit 16 bytes";
    EXPECT_EQ(R_BIO_gets(f.get(), nullptr, 64), -1);
    ASSERT_EQ(R_BIO_gets(f.get(), exact, sizeof exact), 32);
    EXPECT_EQ(hexs(Bytes(exact, exact + 32)), hexs(evp_digest(EVP_sha256(), a)));
    // The next value covers only what came after.
    ASSERT_EQ(R_BIO_write(f.get(), b.data(), 50), 50);
    EXPECT_EQ(hexs(value(f.get())), hexs(evp_digest(EVP_sha256(), b)));
}

TEST_F(DigestFilter, RestartForgetsTheBytesAndTheReadMarker) {
    const Bytes data = pattern(300, 5);
    BioRef f(filter(64, mem_with(data)));
    unsigned char buf[300];
    ASSERT_EQ(R_BIO_read(f.get(), buf, 100), 100);
    EXPECT_EQ(R_BIO_ctrl(f.get(), R_BIO_CTRL_DIGEST_READ_ANY, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_ctrl(f.get(), R_BIO_CTRL_RESTART, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_ctrl(f.get(), R_BIO_CTRL_DIGEST_READ_ANY, 0, nullptr), 0);
    ASSERT_EQ(R_BIO_read(f.get(), buf, 300), 200);
    EXPECT_EQ(hexs(value(f.get())), hexs(evp_digest(EVP_sha1(), Bytes(data.begin() + 100, data.end()))));
}

TEST_F(DigestFilter, RetryFlagsOfTheNextStreamPassThrough) {
    // A memory stream with nothing held asks for a retry.
    R_BIO* empty = R_BIO_new_mem();
    BioRef f(filter(162, empty));
    unsigned char buf[8];
    EXPECT_EQ(R_BIO_read(f.get(), buf, 8), -1);
    EXPECT_EQ(R_BIO_get_flags(f.get()) & R_BIO_FLAGS_RETRY_MASK, R_BIO_FLAGS_READ | R_BIO_FLAGS_SHOULD_RETRY);
    // The end-of-content flag comes up with them; a good read clears both.
    empty->flags |= R_BIO_FLAGS_EOC;
    EXPECT_EQ(R_BIO_read(f.get(), buf, 8), -1);
    EXPECT_NE(R_BIO_get_flags(f.get()) & R_BIO_FLAGS_EOC, 0u);
    empty->flags &= ~R_BIO_FLAGS_EOC;
    ASSERT_EQ(R_BIO_write(f.get(), "abc", 3), 3);
    EXPECT_EQ(R_BIO_get_flags(f.get()) & (R_BIO_FLAGS_RETRY_MASK | R_BIO_FLAGS_EOC), 0u);

    // A next stream that holds back every other call, a few bytes at a time:
    // the caller repeats and the digest counts every byte once.
    const Bytes data = pattern(200, 6);
    R_BIO* slow = throttle_new(R_BIO_new_mem(), 7, 2);
    R_BIO* sink = nullptr;
    ASSERT_EQ(R_BIO_ctrl(slow, R_BIO_CTRL_GET_NEXT, 0, &sink), 1);
    BioRef sink_ref(sink);
    BioRef g(filter(162, slow));
    size_t pos = 0;
    int retries = 0;
    while (pos < data.size()) {
        const int n = R_BIO_write(g.get(), data.data() + pos, static_cast<int>(data.size() - pos));
        if (n < 0) {
            ASSERT_EQ(R_BIO_get_flags(g.get()) & R_BIO_FLAGS_RETRY_MASK, R_BIO_FLAGS_WRITE | R_BIO_FLAGS_SHOULD_RETRY);
            ++retries;
            continue;
        }
        pos += static_cast<size_t>(n);
    }
    EXPECT_GT(retries, 0);
    EXPECT_EQ(held_bytes(sink), data);
    EXPECT_EQ(hexs(value(g.get())), hexs(evp_digest(EVP_sha256(), data)));
}

TEST_F(DigestFilter, ReferencesAndFailedCreation) {
    R_BIO* next = R_BIO_new_mem();
    R_BIO* f = nullptr;
    EXPECT_EQ(r_bio_new_digest_filter(nullptr, nullptr, nullptr, 0, 162, next, &f), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_bio_new_digest_filter(lib, &cctx.base, nullptr, 0, 162, nullptr, &f), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_bio_new_digest_filter(lib, &cctx.base, nullptr, 0, 162, next, nullptr), R_ERROR_NULL_ARG);
    // An algorithm nobody offers fails; nothing is kept or released.
    EXPECT_NE(r_bio_new_digest_filter(nullptr, &cctx.base, nullptr, 0, 987654, next, &f), 0);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(cctx.refs, 1);
    EXPECT_EQ(R_BIO_get_references(next), 1);
    // The library context alone: the filter makes its crypto context from
    // the context's list, which holds one.
    ASSERT_EQ(r_bio_new_digest_filter(lib, nullptr, nullptr, R_BIO_FILTER_REF_NEXT, 162, next, &f), 0);
    ASSERT_NE(f, nullptr);
    R_BIO_free(f);
    f = nullptr;
    EXPECT_EQ(R_BIO_get_references(next), 1);

    // The filter shares the crypto context and, with flag bit 0, the next
    // stream; both go back when it is freed.
    ASSERT_EQ(r_bio_new_digest_filter(nullptr, &cctx.base, nullptr, R_BIO_FILTER_REF_NEXT, 162, next, &f), 0);
    EXPECT_EQ(cctx.refs, 3) << "one for the filter, one for its digest object";
    EXPECT_EQ(R_BIO_get_references(next), 2);
    EXPECT_EQ(R_BIO_get_type(f), 0x208);
    EXPECT_STREQ(R_BIO_get_name(f), "R_CR digest");
    R_BIO* got = nullptr;
    EXPECT_EQ(R_BIO_ctrl(f, R_BIO_CTRL_GET_NEXT, 0, &got), 1);
    EXPECT_EQ(got, next);
    R_BIO_free(got);
    R_BIO* found = nullptr;
    EXPECT_EQ(R_BIO_ctrl(f, R_BIO_CTRL_FIND_TYPE, 0x208, &found), 1);
    EXPECT_EQ(found, f);
    R_BIO_free(f);
    EXPECT_EQ(cctx.refs, 1);
    EXPECT_EQ(R_BIO_get_references(next), 1);
    R_BIO_free(next);
}

}  // namespace
