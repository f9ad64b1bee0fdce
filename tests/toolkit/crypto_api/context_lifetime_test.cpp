// The crypto context's lifetime: every operation object keeps its context,
// so the context goes with its last object whatever the order of release,
// also when the context holds random objects of its own (whose references
// alone must not keep it), and when threads make and drop objects at once.
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "r_res.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// A memory object that knows the blocks it has out, safe for threads.
struct LiveMem {
    R_MEM mem;
    std::mutex lock;
    std::set<void*> out;
    size_t live() {
        std::lock_guard<std::mutex> g(lock);
        return out.size();
    }
    static LiveMem* of(R_MEM* m) { return static_cast<LiveMem*>(m->user); }
    static int take(void** p, unsigned int len, R_MEM* m, int flags) {
        void* b = (flags & R_MEM_FLAG_ZERO) ? std::calloc(1, len ? len : 1) : std::malloc(len ? len : 1);
        if (!b) return R_MEM_KERR_NO_MEMORY;
        std::lock_guard<std::mutex> g(of(m)->lock);
        of(m)->out.insert(b);
        *p = b;
        return 0;
    }
    static void give(void* b, R_MEM* m) {
        if (!b) return;
        {
            std::lock_guard<std::mutex> g(of(m)->lock);
            of(m)->out.erase(b);
        }
        std::free(b);
    }
    static int resize(void** b, unsigned int len, R_MEM* m, unsigned int old, int flags) {
        void* n = nullptr;
        const int st = take(&n, len, m, flags);
        if (st) return st;
        if (*b) std::memcpy(n, *b, old < len ? old : len);
        give(*b, m);
        *b = n;
        return 0;
    }
};
const R_MEM_METHOD kLiveMethod = {"live", nullptr, nullptr, LiveMem::take, LiveMem::resize, LiveMem::give};

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr unsigned char kAbcSha256[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                          0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                          0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

enum class Own { kNone, kDefault, kSeed, kStrength };

class ContextLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        rec.mem = R_MEM{nullptr, &kLiveMethod, &rec, 0};
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &lib), 0);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, &rec.mem, &ctx), 0);
    }
    void TearDown() override {
        R_CR_CTX_free(ctx);
        R_LIB_CTX_delete(lib);
    }

    // Gives the context a random object of its own, as its callers do.
    void hold(Own own) {
        R_CR* r = nullptr;
        switch (own) {
        case Own::kNone: return;
        case Own::kDefault: ASSERT_EQ(R_CR_CTX_get_default_random(ctx, &r), 0); break;
        case Own::kSeed: ASSERT_EQ(ctx->method->get_info(ctx, R_CR_CTX_INFO_ID_SEED_RANDOM, &r), 0); break;
        case Own::kStrength:
            ASSERT_EQ(R_CR_CTX_random_of_strength(ctx, 128, &r), 0);
            R_CR_free(r); /* the context keeps its own reference */
            break;
        }
    }

    static void digest_abc(R_CR* cr) {
        unsigned char out[32] = {};
        unsigned int n = sizeof out;
        ASSERT_EQ(R_CR_digest_init(cr), 0);
        ASSERT_EQ(R_CR_digest_update(cr, reinterpret_cast<const unsigned char*>("abc"), 3), 0);
        ASSERT_EQ(R_CR_digest_final(cr, out, &n), 0);
        ASSERT_EQ(n, sizeof out);
        EXPECT_EQ(0, std::memcmp(out, kAbcSha256, sizeof out));
    }

    LiveMem rec;
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* ctx = nullptr;
};

// Objects outlive the context's own handle in either order of release; the
// count of objects crosses the number of references the context's own
// random objects could hold.
TEST_F(ContextLifetime, LastReleaseFreesTheContext) {
    struct Case {
        Own own;
        int objects;
        bool context_first;
        bool reverse;
    };
    const Case cases[] = {
        {Own::kNone, 1, true, false},    {Own::kNone, 6, true, true},       {Own::kNone, 6, false, false},
        {Own::kDefault, 1, true, false}, {Own::kDefault, 2, true, true},    {Own::kDefault, 6, true, false},
        {Own::kDefault, 6, false, true}, {Own::kSeed, 3, true, false},      {Own::kSeed, 5, false, false},
        {Own::kStrength, 4, true, true}, {Own::kStrength, 7, false, false}, {Own::kDefault, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "own " << static_cast<int>(c.own) << ", " << c.objects << " objects"
                                        << (c.context_first ? ", context first" : ", objects first")
                                        << (c.reverse ? ", reversed" : ""));
        if (!ctx) {
            ASSERT_EQ(R_CR_CTX_new_ef(lib, &rec.mem, &ctx), 0);
        }
        hold(c.own);
        std::vector<R_CR*> objs(static_cast<size_t>(c.objects), nullptr);
        for (R_CR*& o : objs) ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &o), 0);
        if (c.reverse) std::reverse(objs.begin(), objs.end());
        if (c.context_first) R_CR_CTX_free(ctx);
        for (size_t i = 0; i < objs.size(); ++i) {
            digest_abc(objs[i]);
            R_CR_free(objs[i]);
            if (i + 1 < objs.size() || !c.context_first) {
                EXPECT_NE(rec.live(), 0u);
            }
        }
        if (!c.context_first) R_CR_CTX_free(ctx);
        ctx = nullptr;
        EXPECT_EQ(rec.live(), 0u);
    }
}

// Threads make and drop objects on one context that holds a default random,
// then the context is released: nothing is left and every digest was right.
TEST_F(ContextLifetime, ThreadsMakeAndDropObjects) {
    hold(Own::kDefault);
    constexpr int kThreads = 6, kRounds = 300;
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                R_CR* a = nullptr;
                R_CR* b = nullptr;
                if (R_CR_new(ctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &a) != 0 ||
                    R_CR_new(ctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &b) != 0) {
                    ++bad[t];
                    R_CR_free(a);
                    continue;
                }
                unsigned char out[32];
                unsigned int n = sizeof out;
                if (R_CR_digest_init(a) != 0 ||
                    R_CR_digest_update(a, reinterpret_cast<const unsigned char*>("abc"), 3) != 0 ||
                    R_CR_digest_final(a, out, &n) != 0 || std::memcmp(out, kAbcSha256, sizeof out) != 0)
                    ++bad[t];
                R_CR_free(i % 2 ? a : b);
                R_CR_free(i % 2 ? b : a);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0);
    EXPECT_NE(rec.live(), 0u);
    R_CR_CTX_free(ctx);
    ctx = nullptr;
    EXPECT_EQ(rec.live(), 0u);
}

}  // namespace
