// A released digest object is kept by its thread for the next new digest
// object of the same algorithm from the same context. The kept object must
// answer exactly as a new one: every digest is OpenSSL's, a call before
// init fails as on a new object, and every change a search reads (the
// library's resources, the context's filters, the processor features, the
// context's tag) reaches the next object. The context may go while its
// objects are kept, and threads make and release objects at once.
#include "crypto_api_shared.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "source/common/crypto/r_cr_ctx_int.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kDigestName = 30027; /* the bound record's name */

struct DigestAlg {
    int id;
    const EVP_MD* (*evp)();
};
const DigestAlg kDigestAlgs[] = {
    {R_CR_ID_SHA256, EVP_sha256},
    {R_CR_ID_SHA1, EVP_sha1},
    {R_CR_ID_SHA512, EVP_sha512},
    {R_CR_ID_MD5, EVP_md5},
};

Bytes evp_md_digest(const EVP_MD* md, const Bytes& msg) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), d, &n, md, nullptr);
    return Bytes(d, d + n);
}

using cryptoapitest::pattern;

// One message through an object: init, update, final. The status of the
// first failing call.
int run(R_CR* cr, const Bytes& msg, Bytes* out) {
    unsigned char d[64];
    unsigned int n = sizeof d;
    int st = R_CR_digest_init(cr);
    if (st == 0) st = R_CR_digest_update(cr, msg.data(), static_cast<unsigned int>(msg.size()));
    if (st == 0) st = R_CR_digest_final(cr, d, &n);
    if (st == 0) out->assign(d, d + n);
    return st;
}

// A new object per message, released at the end.
int fresh(R_CR_CTX* ctx, int alg, const Bytes& msg, Bytes* out) {
    R_CR* cr = nullptr;
    int st = R_CR_new(ctx, R_CR_CLASS_DIGEST, alg, 0, &cr);
    if (st == 0) st = run(cr, msg, out);
    R_CR_free(cr);
    return st;
}

class ReusedDigestObjects : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &ctx), 0);
    }
    void TearDown() override {
        r_cpu_features_mask_clear();
        R_CR_CTX_free(ctx);
        R_LIB_CTX_delete(lib);
    }
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* ctx = nullptr;
};

// The same block serves the next object of the same algorithm and context;
// it then answers as a new object: unbound until init (an update first
// fails, a one-call digest binds itself), and every digest is OpenSSL's,
// whichever algorithm the thread released last.
TEST_F(ReusedDigestObjects, KeptObjectAnswersAsANewOne) {
    for (int round = 0; round < 3; ++round)
        for (const DigestAlg& a : kDigestAlgs) {
            SCOPED_TRACE("round " + std::to_string(round) + ", algorithm " + std::to_string(a.id));
            const Bytes msg = pattern(37 * round + a.id % 50, a.id);
            R_CR* first = nullptr;
            ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_DIGEST, a.id, 0, &first), 0);
            Bytes got;
            ASSERT_EQ(run(first, msg, &got), 0);
            EXPECT_EQ(got, evp_md_digest(a.evp(), msg));
            R_CR_free(first);

            R_CR* again = nullptr;
            ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_DIGEST, a.id, 0, &again), 0);
            EXPECT_EQ(again, first) << "the released object is made again";
            EXPECT_EQ(r_ck_obj(again)->impl, nullptr) << "a kept object is unbound until init";
            EXPECT_EQ(R_CR_digest_update(again, msg.data(), static_cast<unsigned int>(msg.size())),
                      R_ERROR_INIT_NOT_CALLED);
            unsigned char d[64];
            unsigned int n = sizeof d;
            ASSERT_EQ(R_CR_digest(again, msg.data(), static_cast<unsigned int>(msg.size()), d, &n), 0);
            EXPECT_EQ(Bytes(d, d + n), evp_md_digest(a.evp(), msg));
            R_CR_free(again);
        }
}

// Each change that a search reads reaches the next object made after an
// object was released: new resources in the library (the object is found
// under the new search generation), the SHA extensions masked and unmasked
// (the record chosen follows), a new tag of the context (the object takes
// it), and a context filter that no implementation passes (refused).
TEST_F(ReusedDigestObjects, ContextChangesReachTheNextObject) {
    const Bytes msg = pattern(64, 3);
    const Bytes want = evp_md_digest(EVP_sha256(), msg);
    // Releases one object, applies the change, makes the next: its status.
    auto after = [&](const char* what, const std::function<void()>& change, R_CR** next) {
        SCOPED_TRACE(what);
        Bytes got;
        EXPECT_EQ(fresh(ctx, R_CR_ID_SHA256, msg, &got), 0);
        change();
        return R_CR_new(ctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, next);
    };

    R_CR* cr = nullptr;
    ASSERT_EQ(after(
                  "resources", [&] { ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0); }, &cr),
              0);
    EXPECT_EQ(r_ck_obj(cr)->avail_generation, r_res_search_generation());
    Bytes got;
    EXPECT_EQ(run(cr, msg, &got), 0);
    EXPECT_EQ(got, want);
    R_CR_free(cr);

    uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
    mask[R_CPU_FEATURE_SHA / 32] = 1u << (R_CPU_FEATURE_SHA % 32);
    for (bool masked : {true, false}) {
        ASSERT_EQ(after(
                      masked ? "SHA extensions masked" : "mask cleared",
                      [&] {
                          if (masked)
                              r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
                          else
                              r_cpu_features_mask_clear();
                      },
                      &cr),
                  0);
        ASSERT_EQ(run(cr, msg, &got), 0);
        EXPECT_EQ(got, want);
        const char* name = nullptr;
        ASSERT_EQ(R_CR_get_info(cr, kDigestName, &name), 0);
        EXPECT_STREQ(name, ri_digest_select_sha256()->name) << (masked ? "masked" : "unmasked");
        R_CR_free(cr);
    }

    unsigned char tag[16];
    for (size_t i = 0; i < sizeof tag; ++i) tag[i] = static_cast<unsigned char>(0xa0 + i);
    ASSERT_EQ(after(
                  "context tag", [&] { ASSERT_EQ(ctx->method->set_info(ctx, R_CR_CTX_INFO_ID_TAG, tag), 0); }, &cr),
              0);
    EXPECT_EQ(std::memcmp(r_ck_obj(cr)->tag, tag, sizeof tag), 0);
    R_CR_free(cr);

    R_RES_FILTER_PAIR hardware = {&r_cr_filter_hardware_only, nullptr};
    cr = nullptr;
    EXPECT_EQ(after(
                  "hardware-only filter",
                  [&] { ASSERT_EQ(ctx->method->ctrl(ctx, R_CR_CTX_CTRL_ADD_FILTER, 0, &hardware), 0); }, &cr),
              R_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(cr, nullptr);
}

// The context of a kept object goes (the object holds no reference to it);
// a later context, wherever it lies, gets what it offers itself: one
// without digest algorithms refuses the object, an ordinary one makes it.
TEST_F(ReusedDigestObjects, KeptObjectOutlivesItsContext) {
    static R_RES_LIST no_digests[] = {&r_cr_ctx_item, r_cr_class_item(R_CR_CLASS_DIGEST), nullptr};
    const Bytes msg = pattern(100, 9);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        R_LIB_CTX* bare = nullptr;
        ASSERT_EQ(R_LIB_CTX_new(no_digests, 0, &bare), 0);
        R_CR_CTX* first = nullptr;
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &first), 0);
        Bytes got;
        ASSERT_EQ(fresh(first, R_CR_ID_SHA256, msg, &got), 0);
        R_CR_CTX_free(first);

        R_CR_CTX* later = nullptr;
        ASSERT_EQ(R_CR_CTX_new_ef(bare, nullptr, &later), 0);
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(later, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &cr), R_ERROR_NOT_AVAILABLE)
            << (later == first ? "at the freed context's address" : "elsewhere");
        R_CR_free(cr);
        R_CR_CTX_free(later);
        R_LIB_CTX_delete(bare);

        ASSERT_EQ(fresh(ctx, R_CR_ID_SHA256, msg, &got), 0);
        EXPECT_EQ(got, evp_md_digest(EVP_sha256(), msg));
    }
}

// Eight threads make, run and release objects of four algorithms on one
// context at once; every eighth object is released by another thread than
// the one that made it. Midway the threads wait while the context is
// released and a new one made, then go on with the new one. Every digest
// is OpenSSL's (the sanitizers watch the objects kept across).
TEST_F(ReusedDigestObjects, ThreadsMakeAndReleaseAtOnce) {
    constexpr int kThreads = 8, kMessages = 400;
    std::atomic<R_CR_CTX*> shared{ctx};
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    bool swapped = false;
    std::vector<R_CR*> handed;
    std::atomic<int> wrong{0}, failed{0};

    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < kMessages; ++i) {
            if (i == kMessages / 2) {
                std::unique_lock<std::mutex> g(m);
                if (++waiting == kThreads) cv.notify_all();
                cv.wait(g, [&] { return swapped; });
            }
            const DigestAlg& a = kDigestAlgs[rng() % (sizeof kDigestAlgs / sizeof kDigestAlgs[0])];
            const Bytes msg = pattern(rng() % 300, rng());
            R_CR* cr = nullptr;
            Bytes got;
            if (R_CR_new(shared.load(), R_CR_CLASS_DIGEST, a.id, 0, &cr) != 0 || run(cr, msg, &got) != 0)
                ++failed;
            else if (got != evp_md_digest(a.evp(), msg))
                ++wrong;
            if (i % 8 == 7) {
                std::lock_guard<std::mutex> g(m);
                handed.push_back(cr);
                cr = nullptr;
                if (handed.size() > 1) {
                    cr = handed.front();
                    handed.erase(handed.begin());
                }
            }
            R_CR_free(cr);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, 1000u + t);
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return waiting == kThreads; });
        R_CR_CTX* next = nullptr;
        EXPECT_EQ(R_CR_CTX_new_ef(lib, nullptr, &next), 0);
        for (R_CR* cr : handed) R_CR_free(cr);
        handed.clear();
        if (next) {
            R_CR_CTX_free(shared.exchange(next));
            ctx = next;
        }
        swapped = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    for (R_CR* cr : handed) R_CR_free(cr);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
