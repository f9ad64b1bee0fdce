// Shared pieces of the digest and cipher filter tests: a library context
// over the toolkit's crypto resources with a crypto context that makes
// operation objects through the real resource search, a next stream that
// takes or gives only a few bytes per call and holds back every other call,
// and small byte functions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_lib_ctx.h"
#include "source/common/bio/bio_int.h"
#include "source/common/bio/r_bio_int.h"
#include "toolkit/bio/bio_test_util.h"
#include "toolkit/crypto_api/crypto_api_util.h"

namespace biotest {

using Bytes = std::vector<unsigned char>;

inline Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

inline std::string hexs(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

inline Bytes held_bytes(R_BIO* mem) {
    const std::string s = held(mem);
    return Bytes(s.begin(), s.end());
}

// A memory stream that reads 0 at its end instead of asking for a retry.
inline R_BIO* mem_with(const Bytes& data) {
    R_BIO* m = R_BIO_new_mem();
    EXPECT_NE(m, nullptr);
    if (!data.empty()) {
        EXPECT_EQ(R_BIO_write(m, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    }
    R_BIO_ctrl(m, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    return m;
}

// The library context of the crypto API resources with a crypto context
// that counts its references.
class CryptoFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &lib), 0);
        ASSERT_EQ(r_mem_get_default(&mem), 0);
        cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};
    }
    void TearDown() override {
        EXPECT_EQ(cctx.refs, 1) << "every user of the crypto context released it";
        R_LIB_CTX_delete(lib);
    }
    R_LIB_CTX* lib = nullptr;
    R_MEM* mem = nullptr;
    crapi_test::TestCctx cctx{};
};

// A filter that passes at most `max` bytes per call to or from its next
// stream and, when `hold_every` is n > 0, holds back every n-th call with
// the retry flag (reads also when the next stream has nothing yet).
struct Throttle {
    R_BIO_FILTER base;
    int max;
    int hold_every;
    int calls;
    int holds;
};

inline bool throttle_holds(Throttle* t) {
    if (t->hold_every > 0 && ++t->calls % t->hold_every == 0) {
        ++t->holds;
        return true;
    }
    return false;
}

inline int throttle_free(R_BIO* bio) {
    if (r_bio_filter_release(bio)) r_bio_filter_destroy(bio, sizeof(Throttle));
    return 1;
}

inline int throttle_write(R_BIO* bio, const void* data, int len) {
    auto* t = reinterpret_cast<Throttle*>(bio);
    r_bio_clear_retry(bio);
    if (len > 0 && throttle_holds(t)) {
        bio->flags |= R_BIO_FLAGS_WRITE | R_BIO_FLAGS_SHOULD_RETRY;
        return -1;
    }
    return R_BIO_write(t->base.next, data, len < t->max ? len : t->max);
}

inline int throttle_read(R_BIO* bio, void* buf, int len) {
    auto* t = reinterpret_cast<Throttle*>(bio);
    r_bio_clear_retry(bio);
    if (len > 0 && throttle_holds(t)) {
        bio->flags |= R_BIO_FLAGS_READ | R_BIO_FLAGS_SHOULD_RETRY;
        return -1;
    }
    int n = R_BIO_read(t->base.next, buf, len < t->max ? len : t->max);
    r_bio_copy_retry(bio, t->base.next);
    return n;
}

inline long throttle_ctrl(R_BIO* bio, int cmd, long num, void* ptr) {
    return r_bio_ctrl_common(bio, cmd, num, ptr, reinterpret_cast<Throttle*>(bio)->base.next);
}

inline const R_BIO_METHOD kThrottleMethod = {0x2F0,         "throttle", throttle_free, throttle_write,
                                             throttle_read, nullptr,    nullptr,       throttle_ctrl};

// Takes over the caller's reference of next.
inline R_BIO* throttle_new(R_BIO* next, int max, int hold_every) {
    R_BIO* b = nullptr;
    EXPECT_EQ(r_bio_filter_new(nullptr, sizeof(Throttle), &kThrottleMethod, 0, next, &b), 0);
    auto* t = reinterpret_cast<Throttle*>(b);
    t->max = max;
    t->hold_every = hold_every;
    return b;
}

inline Throttle* throttle_of(R_BIO* b) { return reinterpret_cast<Throttle*>(b); }

}  // namespace biotest
