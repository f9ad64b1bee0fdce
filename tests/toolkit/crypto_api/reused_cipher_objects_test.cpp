// A released cipher object is kept by its thread for the next new cipher
// object of the same algorithm from the same context, beside the kept
// digest object. The kept object must answer exactly as a new one: every
// ciphertext and plaintext is OpenSSL's, a call before init fails as on a
// new object, nothing of the last key stays in its block, and a change of
// the processor features reaches the next object. The context may go while
// its objects are kept, and threads make and release objects at once.
#include "crypto_api_shared.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_skey.h"
#include "tests/support/cpu_mask.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Alg {
    int id;
    const EVP_CIPHER* (*evp)();
    unsigned key_len;
};
const Alg kAlgs[] = {
    {R_CR_ID_AES_128_CBC, EVP_aes_128_cbc, 16},
    {R_CR_ID_AES_256_CBC, EVP_aes_256_cbc, 32},
    {R_CR_ID_AES_128_CTR, EVP_aes_128_ctr, 16},
};

using cryptoapitest::pattern;

Bytes evp_crypt(const Alg& a, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, a.evp(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

class ReusedCipherObjects : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &ctx), 0);
    }
    void TearDown() override {
        R_CR_CTX_free(ctx);
        R_LIB_CTX_delete(lib);
    }
    // One message through an object: init with key and IV, update, final.
    // The status of the first failing call.
    int run(R_CR* cr, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes* out) {
        R_ITEM k{static_cast<unsigned int>(key.size()), const_cast<unsigned char*>(key.data())};
        R_ITEM v{static_cast<unsigned int>(iv.size()), const_cast<unsigned char*>(iv.data())};
        R_SKEY* skey = nullptr;
        int st = R_SKEY_new_ef(lib, nullptr, 0, &k, &skey);
        if (st == 0) st = encrypt ? R_CR_cipher_encrypt_init(cr, skey, &v) : R_CR_cipher_decrypt_init(cr, skey, &v);
        Bytes buf(in.size() + 32);
        unsigned int n = static_cast<unsigned int>(buf.size()), m = 0;
        if (st == 0) st = R_CR_cipher_update(cr, in.data(), static_cast<unsigned int>(in.size()), buf.data(), &n);
        if (st == 0) {
            m = static_cast<unsigned int>(buf.size()) - n;
            st = R_CR_cipher_final(cr, buf.data() + n, &m);
        }
        if (st == 0) out->assign(buf.begin(), buf.begin() + n + m);
        R_SKEY_free(skey);
        return st;
    }
    // A new object per message, released at the end.
    int fresh(R_CR_CTX* c, const Alg& a, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes* out) {
        R_CR* cr = nullptr;
        int st = R_CR_new(c, R_CR_CLASS_CIPHER, a.id, 0, &cr);
        if (st == 0) st = run(cr, encrypt, key, iv, in, out);
        R_CR_free(cr);
        return st;
    }
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* ctx = nullptr;
};

// The same block serves the next object of the same algorithm and context,
// with a digest object made and released in between; it is then unbound
// until init (an update first fails), its room holds nothing of the last
// key, and it encrypts and decrypts under a new key as OpenSSL does.
TEST_F(ReusedCipherObjects, KeptObjectAnswersAsANewOne) {
    for (int round = 0; round < 3; ++round)
        for (const Alg& a : kAlgs) {
            SCOPED_TRACE("round " + std::to_string(round) + ", algorithm " + std::to_string(a.id));
            const Bytes key = pattern(a.key_len, 11 * round + a.id), iv = pattern(16, round + 3);
            const Bytes msg = pattern(64 + 16 * round + (a.id % 7), a.id);
            R_CR* first = nullptr;
            ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_CIPHER, a.id, 0, &first), 0);
            Bytes got;
            ASSERT_EQ(run(first, true, key, iv, msg, &got), 0);
            EXPECT_EQ(got, evp_crypt(a, true, key, iv, msg));
            R_CR_free(first);
            const R_KALG* kept = r_ck_obj(first);
            ASSERT_NE(kept->room, nullptr);
            const auto* room = static_cast<const unsigned char*>(kept->room);
            EXPECT_EQ(Bytes(room, room + kept->room_size), Bytes(kept->room_size, 0))
                << "a kept object's room is wiped";

            R_CR* digest = nullptr;
            ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &digest), 0);
            R_CR_free(digest);

            R_CR* again = nullptr;
            ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_CIPHER, a.id, 0, &again), 0);
            EXPECT_EQ(again, first) << "the released object is made again";
            EXPECT_EQ(r_ck_obj(again)->impl, nullptr) << "a kept object is unbound until init";
            unsigned char out[64];
            unsigned int n = sizeof out;
            EXPECT_NE(R_CR_cipher_update(again, msg.data(), 16, out, &n), 0);
            const Bytes key2 = pattern(a.key_len, 99 + round), ct = evp_crypt(a, true, key2, iv, msg);
            ASSERT_EQ(run(again, false, key2, iv, ct, &got), 0);
            EXPECT_EQ(got, msg);
            R_CR_free(again);
        }
}

// With AES-NI masked after an object was released, the next object is made
// for the features at hand and still gives OpenSSL's results; so it is once
// the mask is cleared again.
TEST_F(ReusedCipherObjects, ProcessorFeaturesReachTheNextObject) {
    const Alg& a = kAlgs[0];
    const Bytes key = pattern(16, 5), iv = pattern(16, 6), msg = pattern(200, 7);
    const Bytes want = evp_crypt(a, true, key, iv, msg);
    for (bool masked : {true, false}) {
        SCOPED_TRACE(masked ? "AES-NI masked" : "mask cleared");
        Bytes got;
        ASSERT_EQ(fresh(ctx, a, true, key, iv, msg, &got), 0);
        {
            std::unique_ptr<halvtest::CpuFeatureMask> mask;
            if (masked) mask = std::make_unique<halvtest::CpuFeatureMask>(std::vector<int>{R_CPU_FEATURE_AES});
            R_CR* cr = nullptr;
            ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_CIPHER, a.id, 0, &cr), 0);
            EXPECT_EQ(r_ck_obj(cr)->room_features, r_cpu_features_generation());
            ASSERT_EQ(run(cr, true, key, iv, msg, &got), 0);
            EXPECT_EQ(got, want);
            R_CR_free(cr);
        }
    }
}

// The context of a kept object goes (the object holds no reference to it);
// a later context, wherever it lies, gets what it offers itself.
TEST_F(ReusedCipherObjects, KeptObjectOutlivesItsContext) {
    const Alg& a = kAlgs[1];
    const Bytes key = pattern(32, 1), iv = pattern(16, 2), msg = pattern(48, 3);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        R_CR_CTX* first = nullptr;
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &first), 0);
        Bytes got;
        ASSERT_EQ(fresh(first, a, true, key, iv, msg, &got), 0);
        R_CR_CTX_free(first);
        R_CR_CTX* later = nullptr;
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &later), 0);
        ASSERT_EQ(fresh(later, a, true, key, iv, msg, &got), 0);
        EXPECT_EQ(got, evp_crypt(a, true, key, iv, msg));
        R_CR_CTX_free(later);
    }
}

// Eight threads make, run and release cipher and digest objects on one
// context at once; every seventh cipher object is released by another
// thread than the one that made it. Every result is OpenSSL's (the
// sanitizers watch the objects kept across).
TEST_F(ReusedCipherObjects, ThreadsMakeAndReleaseAtOnce) {
    constexpr int kThreads = 8, kMessages = 300;
    std::atomic<int> wrong{0}, failed{0};
    std::atomic<R_CR*> handed{nullptr};
    auto worker = [&](unsigned seed) {
        for (int i = 0; i < kMessages; ++i) {
            const Alg& a = kAlgs[(seed + i) % (sizeof kAlgs / sizeof kAlgs[0])];
            const Bytes key = pattern(a.key_len, seed + i), iv = pattern(16, seed * 3 + i);
            const Bytes msg = pattern(16 + (seed * 13 + i) % 100, i);
            const bool encrypt = (i & 1) != 0;
            const Bytes in = encrypt ? msg : evp_crypt(a, true, key, iv, msg);
            R_CR* cr = nullptr;
            Bytes got;
            if (R_CR_new(ctx, R_CR_CLASS_CIPHER, a.id, 0, &cr) != 0 || run(cr, encrypt, key, iv, in, &got) != 0)
                ++failed;
            else if (got != (encrypt ? evp_crypt(a, true, key, iv, msg) : msg))
                ++wrong;
            if (i % 7 == 6) cr = handed.exchange(cr);
            R_CR_free(cr);
            R_CR* digest = nullptr;
            if (R_CR_new(ctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &digest) != 0) ++failed;
            R_CR_free(digest);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(worker, 100u + t);
    for (auto& t : threads) t.join();
    R_CR_free(handed.exchange(nullptr));
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
