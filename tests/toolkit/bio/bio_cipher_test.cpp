// The cipher filter with AES objects made through the crypto API: written
// plaintext in odd pieces (0 and 1 byte among them) becomes what OpenSSL's
// EVP produces for the same key and IV, and reading it back in odd pieces
// gives the plaintext; next streams that take or give only a few bytes and
// hold back calls; bad padding and truncation reported as failures; wrong
// key lengths; the settings controls and the references the filter holds.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "r_skey.h"
#include "source/common/crypto/r_alg_params_int.h"
#include "toolkit/bio/bio_crypto_util.h"

using namespace biotest;

namespace {

struct CipherCase {
    const char* name;
    int alg;
    size_t key_len;
    const EVP_CIPHER* (*evp)();
};
const CipherCase kCiphers[] = {
    {"aes-128-cbc", 142, 16, EVP_aes_128_cbc}, {"aes-192-cbc", 146, 24, EVP_aes_192_cbc},
    {"aes-256-cbc", 150, 32, EVP_aes_256_cbc}, {"aes-128-ctr", 198, 16, EVP_aes_128_ctr},
    {"aes-256-ctr", 200, 32, EVP_aes_256_ctr},
};

Bytes evp_encrypt(const CipherCase& c, const Bytes& key, const Bytes& iv, const Bytes& msg, bool pad = true) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(msg.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, c.evp(), nullptr, key.data(), iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, msg.data(), static_cast<int>(msg.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Piece sizes for writes and reads; repeated until the data is used up.
const std::vector<std::vector<size_t>> kSplits = {
    {1},
    {0, 1, 2, 3, 5, 8, 13, 21},
    {15, 0, 17, 1, 16, 33},
    {100000},
};

// Writes in pieces, repeating a call the filter holds back, then finishes
// the message the same way. False when a call fails outright.
bool write_all(R_BIO* f, const Bytes& msg, const std::vector<size_t>& split, int* held = nullptr) {
    static const unsigned char kNone[1] = {0};
    const unsigned char* data = msg.empty() ? kNone : msg.data();  // a null buffer is refused
    size_t pos = 0;
    int guard = 0;
    for (size_t i = 0; pos < msg.size() || i == 0; ++i) {
        size_t n = std::min(split[i % split.size()], msg.size() - pos);
        int r;
        while ((r = R_BIO_write(f, data + pos, static_cast<int>(n))) < 0) {
            if ((R_BIO_get_flags(f) & R_BIO_FLAGS_SHOULD_RETRY) == 0 || ++guard > 100000) return false;
            EXPECT_EQ(R_BIO_get_flags(f) & R_BIO_FLAGS_RETRY_MASK, R_BIO_FLAGS_WRITE | R_BIO_FLAGS_SHOULD_RETRY)
                << "the next stream's retry flags";
            if (held != nullptr) ++*held;
        }
        EXPECT_EQ(r, static_cast<int>(n));
        pos += n;
    }
    long r;
    while ((r = R_BIO_ctrl(f, R_BIO_CTRL_FINISH, 0, nullptr)) <= 0) {
        if (r < 0 || (R_BIO_get_flags(f) & R_BIO_FLAGS_SHOULD_RETRY) == 0 || ++guard > 100000) return false;
        if (held != nullptr) ++*held;
    }
    return true;
}

// Reads in pieces until the end of the message, retrying when asked.
// False when a read fails without asking for a retry.
bool read_all(R_BIO* f, const std::vector<size_t>& split, Bytes* out, int* retries = nullptr) {
    out->clear();
    unsigned char buf[4096];
    int guard = 0;
    for (size_t i = 0;; ++i) {
        const size_t want = std::min(split[i % split.size()], sizeof buf);
        const int n = R_BIO_read(f, buf, static_cast<int>(want));
        if (n < 0) {
            if ((R_BIO_get_flags(f) & R_BIO_FLAGS_SHOULD_RETRY) == 0 || ++guard > 100000) return false;
            if (retries != nullptr) ++*retries;
            continue;
        }
        EXPECT_LE(static_cast<size_t>(n), want);
        if (n == 0 && want > 0) return true;
        out->insert(out->end(), buf, buf + n);
    }
}

class CipherFilter : public CryptoFixture {
protected:
    void TearDown() override {
        R_SKEY_free(key_);
        R_ALG_PARAMS_free(params_);
        CryptoFixture::TearDown();
    }
    // Algorithm parameters for the algorithm with the IV, and the key.
    void use(int alg, const Bytes& key, const Bytes& iv) {
        R_SKEY_free(key_);
        R_ALG_PARAMS_free(params_);
        key_ = nullptr;
        params_ = nullptr;
        ASSERT_EQ(R_CR_new_from_impl(&cctx.base, nullptr, alg, R_CR_CLASS_CIPHER, &params_), 0) << alg;
        R_ITEM v = {static_cast<unsigned int>(iv.size()), const_cast<unsigned char*>(iv.data())};
        ASSERT_EQ(R_ALG_PARAMS_set_info(params_, R_ALG_PARAMS_INFO_IV, 0, &v), 0);
        R_ITEM k = {static_cast<unsigned int>(key.size()), const_cast<unsigned char*>(key.data())};
        ASSERT_EQ(R_SKEY_new_ef(lib, mem, 1, &k, &key_), 0);
    }
    R_BIO* filter(R_BIO* next, uint32_t flags = 0) {
        R_BIO* f = nullptr;
        EXPECT_EQ(r_bio_new_cipher_filter(params_, nullptr, flags, key_, next, &f), 0);
        return f;
    }
    R_ALG_PARAMS* params_ = nullptr;
    R_SKEY* key_ = nullptr;
};

TEST_F(CipherFilter, EncryptsLikeOpenSslAndDecryptsBackInOddPieces) {
    const Bytes iv = pattern(16, 99);
    for (const CipherCase& c : kCiphers) {
        const Bytes key = pattern(c.key_len, 7);
        use(c.alg, key, iv);
        for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u, 1000u}) {
            const Bytes msg = pattern(len, static_cast<unsigned>(len));
            const Bytes want = evp_encrypt(c, key, iv, msg);
            for (size_t s = 0; s < kSplits.size(); ++s) {
                SCOPED_TRACE(std::string(c.name) + " len " + std::to_string(len) + " split " + std::to_string(s));
                R_BIO* sink = R_BIO_new_mem();
                BioRef enc(filter(sink));
                ASSERT_TRUE(write_all(enc.get(), msg, kSplits[s]));
                const Bytes ct = held_bytes(sink);
                EXPECT_EQ(hexs(ct), hexs(want));

                BioRef dec(filter(mem_with(ct)));
                Bytes back;
                ASSERT_TRUE(read_all(dec.get(), kSplits[(s + 1) % kSplits.size()], &back));
                EXPECT_EQ(hexs(back), hexs(msg));
            }
        }
    }
}

// The next stream takes at most 5 bytes a call and holds back every third
// call. A write's bytes are taken even when its ciphertext is held back:
// the caller repeats the call and it is not encrypted twice, also when a
// short write yields more ciphertext than it has bytes.
TEST_F(CipherFilter, SlowNextStreamsLoseAndRepeatNothing) {
    const CipherCase& c = kCiphers[0];
    const Bytes key = pattern(16, 1), iv = pattern(16, 2);
    use(c.alg, key, iv);
    for (size_t len : {0u, 1u, 31u, 33u, 500u}) {
        const Bytes msg = pattern(len, 3);
        const Bytes want = evp_encrypt(c, key, iv, msg);
        for (const auto& split : kSplits) {
            R_BIO* sink = R_BIO_new_mem();
            R_BIO* slow = throttle_new(sink, 5, 3);
            r_bio_up_ref(sink);
            BioRef sink_ref(sink);
            BioRef enc(filter(slow));
            int held = 0;
            ASSERT_TRUE(write_all(enc.get(), msg, split, &held)) << len;
            EXPECT_EQ(hexs(held_bytes(sink)), hexs(want)) << len;
            if (len > 30) {
                EXPECT_GT(held, 0) << "the next stream held calls back";
            }

            BioRef dec(filter(throttle_new(mem_with(want), 5, 3)));
            Bytes back;
            int retries = 0;
            ASSERT_TRUE(read_all(dec.get(), split, &back, &retries)) << len;
            EXPECT_EQ(hexs(back), hexs(msg)) << len;
            EXPECT_GT(retries, 0);
        }
    }
}

// A write held back by the next stream and not repeated: finishing the
// message hands on that write's output before the last block.
TEST_F(CipherFilter, FinishingAfterAHeldBackWriteKeepsItsOutput) {
    const CipherCase& c = kCiphers[0];
    const Bytes key = pattern(16, 21), iv = pattern(16, 22), msg = pattern(40, 23);
    use(c.alg, key, iv);
    R_BIO* sink = R_BIO_new_mem();
    r_bio_up_ref(sink);
    BioRef sink_ref(sink);
    BioRef enc(filter(throttle_new(sink, 8, 2)));
    EXPECT_EQ(R_BIO_write(enc.get(), msg.data(), 40), -1);
    EXPECT_EQ(R_BIO_get_flags(enc.get()) & R_BIO_FLAGS_RETRY_MASK, R_BIO_FLAGS_WRITE | R_BIO_FLAGS_SHOULD_RETRY);
    long r = 0;
    int tries = 0;
    while ((r = R_BIO_ctrl(enc.get(), R_BIO_CTRL_FINISH, 0, nullptr)) == 0 && tries++ < 100)
        EXPECT_NE(R_BIO_get_flags(enc.get()) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
    EXPECT_EQ(r, 1);
    EXPECT_GT(tries, 1);
    EXPECT_EQ(hexs(held_bytes(sink)), hexs(evp_encrypt(c, key, iv, msg)));
}

TEST_F(CipherFilter, RetryFlagsOfAnEmptyNextStreamPassThrough) {
    use(142, pattern(16, 1), pattern(16, 2));
    BioRef f(filter(R_BIO_new_mem()));  // an empty memory stream asks for a retry
    unsigned char buf[32];
    EXPECT_EQ(R_BIO_read(f.get(), buf, sizeof buf), -1);
    EXPECT_EQ(R_BIO_get_flags(f.get()) & R_BIO_FLAGS_RETRY_MASK, R_BIO_FLAGS_READ | R_BIO_FLAGS_SHOULD_RETRY);
    // One block alone may be the last: it is held and the read asks again.
    const Bytes ct = evp_encrypt(kCiphers[0], pattern(16, 1), pattern(16, 2), pattern(5, 1));
    ASSERT_EQ(ct.size(), 16u);
    R_BIO* next = nullptr;
    ASSERT_EQ(R_BIO_ctrl(f.get(), R_BIO_CTRL_GET_NEXT, 0, &next), 1);
    ASSERT_EQ(R_BIO_write(next, ct.data(), 16), 16);
    EXPECT_EQ(R_BIO_read(f.get(), buf, sizeof buf), -1);
    EXPECT_EQ(R_BIO_get_flags(f.get()) & R_BIO_FLAGS_RETRY_MASK, R_BIO_FLAGS_READ | R_BIO_FLAGS_SHOULD_RETRY);
    R_BIO_ctrl(next, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    R_BIO_free(next);
    EXPECT_EQ(R_BIO_read(f.get(), buf, sizeof buf), 5);
    EXPECT_EQ(Bytes(buf, buf + 5), pattern(5, 1));
    EXPECT_EQ(R_BIO_read(f.get(), buf, sizeof buf), 0);
}

// A message that does not decrypt ends in a failure without the retry
// flag, never in a quiet end of data.
TEST_F(CipherFilter, BadPaddingAndTruncationAreReported) {
    const Bytes key = pattern(32, 4), iv = pattern(16, 5), msg = pattern(77, 6);
    use(150, key, iv);
    const Bytes ct = evp_encrypt(kCiphers[2], key, iv, msg);
    struct Damage {
        const char* what;
        Bytes ct;
    };
    ASSERT_EQ(ct.size(), 80u);  // 77 bytes padded to five blocks
    Bytes flipped = ct;
    flipped[79] ^= 0x5a;
    Bytes bad_pad_block = ct;  // the padding byte decrypts to something else
    bad_pad_block[63] ^= 0x01;
    const Damage cases[] = {
        {"last byte corrupted", flipped},
        {"padding byte changed", bad_pad_block},
        {"last block cut short", Bytes(ct.begin(), ct.end() - 3)},
        {"empty", Bytes()},
    };
    for (const Damage& d : cases) {
        BioRef f(filter(mem_with(d.ct)));
        Bytes back;
        EXPECT_FALSE(read_all(f.get(), {7}, &back)) << d.what;
        EXPECT_EQ(R_BIO_get_flags(f.get()) & R_BIO_FLAGS_SHOULD_RETRY, 0u) << d.what;
    }
    // The intact message still decrypts.
    BioRef f(filter(mem_with(ct)));
    Bytes back;
    ASSERT_TRUE(read_all(f.get(), {7}, &back));
    EXPECT_EQ(back, msg);
}

TEST_F(CipherFilter, WrongKeyLengthFailsBothWays) {
    use(142, pattern(15, 1), pattern(16, 2));  // AES-128 with a 15-byte key
    R_BIO* sink = R_BIO_new_mem();
    BioRef enc(filter(sink));
    EXPECT_EQ(R_BIO_write(enc.get(), "0123456789", 10), -1);
    EXPECT_EQ(R_BIO_get_flags(enc.get()) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
    EXPECT_EQ(held(sink), "");
    BioRef dec(filter(mem_with(pattern(32, 1))));
    unsigned char buf[32];
    EXPECT_EQ(R_BIO_read(dec.get(), buf, sizeof buf), -1);
    EXPECT_EQ(R_BIO_get_flags(dec.get()) & R_BIO_FLAGS_SHOULD_RETRY, 0u);

    // A key length set through control 158 is checked against the key too.
    use(142, pattern(16, 1), pattern(16, 2));
    BioRef g(filter(R_BIO_new_mem()));
    EXPECT_EQ(R_BIO_ctrl(g.get(), R_BIO_CTRL_CIPHER_KEY_LEN, 32, nullptr), 1);
    EXPECT_EQ(R_BIO_write(g.get(), "abc", 3), -1);
    EXPECT_EQ(R_BIO_ctrl(g.get(), R_BIO_CTRL_CIPHER_KEY_LEN, 16, nullptr), 1);
    EXPECT_EQ(R_BIO_write(g.get(), "abc", 3), 3);
}

TEST_F(CipherFilter, PaddingCanBeTurnedOff) {
    const CipherCase& c = kCiphers[0];
    const Bytes key = pattern(16, 8), iv = pattern(16, 9);
    use(c.alg, key, iv);
    const Bytes msg = pattern(64, 10);
    R_BIO* sink = R_BIO_new_mem();
    BioRef enc(filter(sink));
    EXPECT_EQ(R_BIO_ctrl(enc.get(), R_BIO_CTRL_CIPHER_PADDING, 0, nullptr), 1);
    ASSERT_TRUE(write_all(enc.get(), msg, {5, 11}));
    EXPECT_EQ(hexs(held_bytes(sink)), hexs(evp_encrypt(c, key, iv, msg, false)));

    BioRef dec(filter(mem_with(held_bytes(sink))));
    EXPECT_EQ(R_BIO_ctrl(dec.get(), R_BIO_CTRL_CIPHER_PADDING, 0, nullptr), 1);
    Bytes back;
    ASSERT_TRUE(read_all(dec.get(), {9}, &back));
    EXPECT_EQ(back, msg);

    // Without padding a message that is not whole blocks cannot end.
    R_BIO* sink2 = R_BIO_new_mem();
    BioRef odd(filter(sink2));
    EXPECT_EQ(R_BIO_ctrl(odd.get(), R_BIO_CTRL_CIPHER_PADDING, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_write(odd.get(), msg.data(), 20), 20);
    EXPECT_EQ(R_BIO_ctrl(odd.get(), R_BIO_CTRL_FINISH, 0, nullptr), -1);
}

TEST_F(CipherFilter, MessagesFollowOneAnotherAfterEachFinish) {
    const CipherCase& c = kCiphers[1];
    const Bytes key = pattern(24, 11), iv = pattern(16, 12);
    use(c.alg, key, iv);
    const Bytes a = pattern(40, 13), b = pattern(3, 14);
    R_BIO* sink = R_BIO_new_mem();
    BioRef enc(filter(sink));
    ASSERT_TRUE(write_all(enc.get(), a, {7}));
    const size_t first = held(sink).size();
    ASSERT_TRUE(write_all(enc.get(), b, {7}));
    Bytes want = evp_encrypt(c, key, iv, a);
    const Bytes wb = evp_encrypt(c, key, iv, b);
    want.insert(want.end(), wb.begin(), wb.end());
    EXPECT_EQ(hexs(held_bytes(sink)), hexs(want));

    // Read back one after the other: each ends with 0, then the next begins.
    const Bytes all = held_bytes(sink);
    R_BIO* src = mem_with(Bytes(all.begin(), all.begin() + static_cast<long>(first)));
    BioRef dec(filter(src));
    Bytes back;
    ASSERT_TRUE(read_all(dec.get(), {5}, &back));
    EXPECT_EQ(back, a);
    ASSERT_EQ(R_BIO_write(src, all.data() + first, static_cast<int>(all.size() - first)),
              static_cast<int>(all.size() - first));
    ASSERT_TRUE(read_all(dec.get(), {5}, &back));
    EXPECT_EQ(back, b);
}

TEST_F(CipherFilter, ControlsReferencesAndFailedCreation) {
    use(198, pattern(16, 1), pattern(16, 2));
    R_BIO* next = R_BIO_new_mem();
    R_BIO* f = nullptr;
    EXPECT_EQ(r_bio_new_cipher_filter(nullptr, nullptr, 0, key_, next, &f), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_bio_new_cipher_filter(params_, nullptr, 0, key_, nullptr, &f), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_bio_new_cipher_filter(params_, nullptr, 0, key_, next, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_BIO_get_references(next), 1);

    ASSERT_EQ(r_bio_new_cipher_filter(params_, nullptr, R_BIO_FILTER_REF_NEXT, key_, next, &f), 0);
    EXPECT_EQ(R_BIO_get_references(next), 2);
    EXPECT_EQ(R_BIO_get_type(f), 0x20A);
    EXPECT_STREQ(R_BIO_get_name(f), "R_CR cipher");
    // The filter keeps the parameters alive on its own reference.
    R_ALG_PARAMS_free(params_);
    params_ = nullptr;
    EXPECT_EQ(R_BIO_write(f, "hello", 5), 5);
    EXPECT_EQ(R_BIO_ctrl(f, R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(held(next).size(), 5u) << "CTR output has the input's length";
    EXPECT_EQ(R_BIO_ctrl(f, 147, 0, nullptr), -1);
    EXPECT_EQ(R_BIO_ctrl(f, R_BIO_CTRL_RESTART, 0, nullptr), -1);
    R_BIO* got = nullptr;
    EXPECT_EQ(R_BIO_ctrl(f, R_BIO_CTRL_GET_NEXT, 0, &got), 1);
    EXPECT_EQ(got, next);
    R_BIO_free(got);
    // Other commands reach the next stream: 10 is its held length.
    EXPECT_EQ(R_BIO_ctrl(f, R_BIO_CTRL_PENDING, 0, nullptr), 5);
    // 1 starts over and empties the memory stream below.
    EXPECT_EQ(R_BIO_ctrl(f, R_BIO_CTRL_RESET, 0, nullptr), 1);
    EXPECT_EQ(held(next), "");
    R_BIO_free(f);
    EXPECT_EQ(R_BIO_get_references(next), 1);
    R_BIO_free(next);
}

}  // namespace
