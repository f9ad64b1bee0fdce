// Shamir secret sharing through the secret-sharing objects of the crypto
// context (split and combine entries of the kind). The shares are checked
// against an interpolation made with OpenSSL's big numbers, and the limits,
// wrong shares and edge values of the scheme are tabled.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/sss/r_ck_sss.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "r_res.h"
#include "r_state.h"
#include "toolkit/public_api/public_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The one-time-pad generator of test builds: it hands out what it was seeded with.
constexpr int kOneTimePad = 100009;
using NextShareFn = int (*)(R_KALG*, R_ITEM*, unsigned char*, unsigned int, unsigned int*);
using AddShareFn = int (*)(R_KALG*, const R_ITEM*, const unsigned char*, unsigned int);
using CombineFn = int (*)(R_KALG*, unsigned char*, unsigned int, unsigned int*);

struct Share {
    Bytes x;           // empty: the share's number
    unsigned int num;  // 1..n
    Bytes y;
};

// The 128-bit field's prime 2^129 + 17.
Bytes prime128() {
    Bytes p(17, 0);
    p[0] = 0x02;
    p[16] = 17;
    return p;
}

// Lagrange interpolation at 0 over the prime with OpenSSL's big numbers.
Bytes interpolate(const Bytes& prime, const std::vector<Share>& shares) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_bin2bn(prime.data(), static_cast<int>(prime.size()), nullptr);
    BIGNUM* acc = BN_new();
    BN_zero(acc);
    for (size_t j = 0; j < shares.size(); ++j) {
        BIGNUM* term = BN_bin2bn(shares[j].y.data(), static_cast<int>(shares[j].y.size()), nullptr);
        BIGNUM* xj = BN_new();
        BN_set_word(xj, shares[j].num);
        for (size_t k = 0; k < shares.size(); ++k) {
            if (k == j) continue;
            BIGNUM* xk = BN_new();
            BIGNUM* diff = BN_new();
            BN_set_word(xk, shares[k].num);
            BN_mod_sub(diff, xk, xj, p, ctx);
            BN_mod_inverse(diff, diff, p, ctx);
            BN_mod_mul(term, term, xk, p, ctx);
            BN_mod_mul(term, term, diff, p, ctx);
            BN_free(xk);
            BN_free(diff);
        }
        BN_mod_add(acc, acc, term, p, ctx);
        BN_free(term);
        BN_free(xj);
    }
    Bytes out(static_cast<size_t>(BN_num_bytes(acc)));
    BN_bn2bin(acc, out.data());
    BN_free(acc);
    BN_free(p);
    BN_CTX_free(ctx);
    return out;
}

class Shamir : public PublicContext {
protected:
    void TearDown() override {
        for (R_CR* c : crs) R_CR_free(c);
        PublicContext::TearDown();
    }

    R_CR* object(int flags) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_SECRET_SHARE, R_CR_ID_SHAMIR, flags, &cr), R_ERROR_NONE);
        if (cr) crs.push_back(cr);
        return cr;
    }

    template <typename Fn>
    static Fn slot(R_CR* cr, int n) {
        return reinterpret_cast<Fn>(r_ck_kind_slot(r_ck_kind_of(r_ck_obj(cr)), n));
    }

    // Splits: the status of the split init, then of each share.
    int split(R_CR* cr, int k, int n, const Bytes& secret, std::vector<Share>* out, int extra = 0,
              const std::vector<Bytes>& own_x = {}, R_CR* random = nullptr) {
        R_CR_INIT_SPLIT rec = {{static_cast<uintptr_t>(k), static_cast<uintptr_t>(n),
                                reinterpret_cast<uintptr_t>(secret.data()), secret.size()}};
        int st = r_ck_cr_desc_init(cr, &rec);
        if (st) return st;
        if (random && (st = R_CR_set_info(cr, R_CR_INFO_ID_RANDOM, random)) != 0) return st;
        auto next = slot<NextShareFn>(cr, R_CK_SLOT_SHARE_NEXT);
        if (!next) return R_ERROR_NOT_AVAILABLE;
        for (int i = 0; i < n + extra; ++i) {
            Share s;
            R_ITEM x = {0, nullptr};
            if (i < static_cast<int>(own_x.size())) {
                s.x = own_x[static_cast<size_t>(i)];
                x = {static_cast<unsigned int>(s.x.size()), s.x.data()};
            }
            unsigned char y[600];
            unsigned int yl = 0;
            st = next(r_ck_obj(cr), &x, y, sizeof y, &yl);
            if (st) return st;
            s.num = s.x.empty() ? x.len : static_cast<unsigned int>(i + 1);
            s.y.assign(y, y + yl);
            out->push_back(s);
        }
        return 0;
    }

    int combine(const std::vector<Share>& shares, Bytes* secret, bool as_numbers = true) {
        R_CR* cr = object(R_CR_SECRET_SHARE_COMBINE);
        if (!cr) return R_ERROR_FAILED;
        int st = r_ck_cr_desc_init(cr, nullptr);
        if (st) return st;
        auto add = slot<AddShareFn>(cr, R_CK_SLOT_SHARE_ADD);
        auto run = slot<CombineFn>(cr, R_CK_SLOT_SHARE_COMBINE);
        if (!add || !run) return R_ERROR_NOT_AVAILABLE;
        for (const Share& s : shares) {
            unsigned char be[4] = {0, 0, 0, static_cast<unsigned char>(s.num)};
            R_ITEM x = s.x.empty()
                           ? (as_numbers ? R_ITEM{s.num, nullptr} : R_ITEM{4, be})
                           : R_ITEM{static_cast<unsigned int>(s.x.size()), const_cast<unsigned char*>(s.x.data())};
            if ((st = add(r_ck_obj(cr), &x, s.y.data(), static_cast<unsigned int>(s.y.size()))) != 0) return st;
        }
        unsigned char out[600];
        unsigned int n = 0;
        st = run(r_ck_obj(cr), out, sizeof out, &n);
        if (st == 0) secret->assign(out, out + n);
        return st;
    }

    std::vector<R_CR*> crs;
};

// 3-of-5 of a 16-byte secret of 128 bits: shares are numbered 1..5, at most
// 17 bytes, lie on one polynomial of degree 2 over 2^129 + 17 (OpenSSL's
// interpolation gives the padded block 0x01 || secret); every 3, 4 or 5 of
// them recover the secret, 2 do not; x given as numbers or as 4-byte
// big-endian values combine alike.
TEST_F(Shamir, ThresholdSubsetsRecoverTheSecret) {
    Bytes secret(16);
    for (size_t i = 0; i < 16; ++i) secret[i] = static_cast<unsigned char>(0x90 + i);
    std::vector<Share> shares;
    ASSERT_EQ(split(object(R_CR_SECRET_SHARE_SPLIT), 3, 5, secret, &shares), R_ERROR_NONE);
    ASSERT_EQ(shares.size(), 5u);
    Bytes block = {0x01};
    block.insert(block.end(), secret.begin(), secret.end());
    for (unsigned int i = 0; i < 5; ++i) {
        EXPECT_EQ(shares[i].num, i + 1);
        EXPECT_LE(shares[i].y.size(), 17u);
    }
    for (int mask = 0; mask < 32; ++mask) {
        std::vector<Share> pick;
        for (int i = 0; i < 5; ++i)
            if (mask & (1 << i)) pick.push_back(shares[static_cast<size_t>(i)]);
        if (pick.size() < 2) continue;
        SCOPED_TRACE("shares mask " + std::to_string(mask));
        Bytes got;
        const int st = combine(pick, &got);
        if (pick.size() >= 3) {
            EXPECT_EQ(interpolate(prime128(), pick), block);
            ASSERT_EQ(st, R_ERROR_NONE);
            EXPECT_EQ(got, secret);
            Bytes again;
            ASSERT_EQ(combine(pick, &again, false), R_ERROR_NONE);
            EXPECT_EQ(again, secret);
        } else {
            EXPECT_NE(interpolate(prime128(), pick), block);
            EXPECT_TRUE(st == R_ERROR_BAD_LENGTH || (st == R_ERROR_NONE && got != secret)) << st;
        }
    }
}

// Secrets of several sizes pick the smallest field that holds their bits
// (a leading zero byte keeps its place: the padding keeps the length); the
// shares are never longer than the field's prime.
TEST_F(Shamir, FieldFollowsTheSecretsBits) {
    struct Case {
        size_t len;
        unsigned char first;
        size_t share_max;  // byte length of the field's prime
    };
    const Case kCases[] = {
        {16, 0x00, 17}, {16, 0x01, 17}, {16, 0xff, 17},   {17, 0x01, 33},   {32, 0x80, 33},
        {33, 0x01, 49}, {64, 0x7f, 65}, {128, 0x55, 129}, {512, 0x01, 513}, {1, 0x05, 17},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.len) + " bytes, first " + std::to_string(c.first));
        Bytes secret(c.len, 0x3c);
        secret[0] = c.first;
        std::vector<Share> shares;
        R_CR* sp = object(R_CR_SECRET_SHARE_SPLIT);
        ASSERT_EQ(split(sp, 2, 3, secret, &shares), R_ERROR_NONE);
        int32_t plen = 0;
        ASSERT_EQ(R_CR_get_info(sp, R_CR_INFO_ID_SSS_PRIME_LEN, &plen), R_ERROR_NONE);
        EXPECT_EQ(static_cast<size_t>(plen), c.share_max);
        for (const Share& s : shares) EXPECT_LE(s.y.size(), c.share_max);
        Bytes got;
        ASSERT_EQ(combine({shares[2], shares[0]}, &got), R_ERROR_NONE);
        EXPECT_EQ(got, secret);
    }
    // 600 bytes (4800 bits): no field is large enough
    std::vector<Share> shares;
    EXPECT_EQ(split(object(R_CR_SECRET_SHARE_SPLIT), 2, 2, Bytes(600, 0x44), &shares), R_ERROR_NOT_FOUND);
}

// The limits: 2 <= k <= n <= 24 and a non-empty secret; a sixth share of a
// 5-share split; two shares with one x coordinate; more than 24 shares.
TEST_F(Shamir, LimitsAndWrongShares) {
    const Bytes secret(20, 0x21);
    struct Limit {
        int k, n;
        size_t len;
        int want;
    };
    const Limit kLimits[] = {
        {2, 2, 20, R_ERROR_NONE},      {24, 24, 20, R_ERROR_NONE},     {3, 2, 20, R_ERROR_BAD_VALUE},
        {1, 3, 20, R_ERROR_BAD_VALUE}, {2, 25, 20, R_ERROR_BAD_VALUE}, {0, 0, 20, R_ERROR_BAD_VALUE},
        {2, 3, 0, R_ERROR_BAD_LENGTH},
    };
    for (const Limit& l : kLimits) {
        SCOPED_TRACE(std::to_string(l.k) + " of " + std::to_string(l.n) + ", " + std::to_string(l.len) + " bytes");
        std::vector<Share> shares;
        EXPECT_EQ(
            split(object(R_CR_SECRET_SHARE_SPLIT), l.k, l.n, Bytes(secret.begin(), secret.begin() + l.len), &shares),
            l.want);
    }
    std::vector<Share> shares;
    EXPECT_EQ(split(object(R_CR_SECRET_SHARE_SPLIT), 3, 5, secret, &shares, 1), R_ERROR_BAD_VALUE);
    ASSERT_EQ(shares.size(), 5u);
    Bytes got;
    std::vector<Share> twice = {shares[0], shares[1], shares[1]};
    EXPECT_NE(combine(twice, &got), R_ERROR_NONE);
    std::vector<Share> many(25, shares[0]);
    for (unsigned int i = 0; i < 25; ++i) many[i].num = i + 1;
    EXPECT_EQ(combine(many, &got), R_ERROR_BAD_DATA);
    // a changed share gives another secret (or no valid padding)
    std::vector<Share> changed = {shares[0], shares[1], shares[2]};
    changed[1].y.back() ^= 1;
    const int st = combine(changed, &got);
    EXPECT_TRUE(st != R_ERROR_NONE || got != secret);
}

// The caller's own x coordinates serve as well, and every split draws new
// coefficients: two splits of one secret give different shares.
TEST_F(Shamir, CallerCoordinatesAndFreshCoefficients) {
    const Bytes secret(24, 0x5a);
    const std::vector<Bytes> xs = {{0, 0, 0, 7}, {0, 0, 0, 9}, {0, 0, 0, 200}};
    std::vector<Share> a, b;
    ASSERT_EQ(split(object(R_CR_SECRET_SHARE_SPLIT), 2, 3, secret, &a, 0, xs), R_ERROR_NONE);
    ASSERT_EQ(split(object(R_CR_SECRET_SHARE_SPLIT), 2, 3, secret, &b), R_ERROR_NONE);
    Bytes got;
    ASSERT_EQ(combine({a[0], a[2]}, &got), R_ERROR_NONE);
    EXPECT_EQ(got, secret);
    EXPECT_NE(a[0].y, b[0].y);
    // the same numbers given as the share's number
    std::vector<Share> as_numbers = {a[1], a[2]};
    as_numbers[0].x.clear();
    as_numbers[0].num = 9;
    as_numbers[1].x.clear();
    as_numbers[1].num = 200;
    ASSERT_EQ(combine(as_numbers, &got), R_ERROR_NONE);
    EXPECT_EQ(got, secret);
}

// With the coefficient chosen (through a one-time pad) so that s + a1 * 1
// equals p exactly, share 1 is 0 and shares 2 and 3 still recover the
// secret: the running sum is reduced when it reaches p.
TEST_F(Shamir, RunningSumEqualToThePrime) {
    Bytes secret(16);
    for (size_t i = 0; i < 16; ++i) secret[i] = static_cast<unsigned char>(0xa0 + i);
    // padded block s = 0x01 || secret; a1 = p - s, drawn as 17 bytes
    Bytes s = {0x01};
    s.insert(s.end(), secret.begin(), secret.end());
    BIGNUM* p = BN_bin2bn(prime128().data(), 17, nullptr);
    BIGNUM* sb = BN_bin2bn(s.data(), 17, nullptr);
    BIGNUM* a1 = BN_new();
    BN_sub(a1, p, sb);
    Bytes coeff(17);
    BN_bn2binpad(a1, coeff.data(), 17);
    BN_free(p);
    BN_free(sb);
    BN_free(a1);

    R_CR* pad = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_RANDOM, kOneTimePad, 0, &pad), R_ERROR_NONE);
    crs.push_back(pad);
    // no continuous test: it would hold back the first block for comparison
    int32_t off = 0;
    ASSERT_EQ(R_CR_set_info(pad, R_CR_INFO_ID_RANDOM_CONT_TEST, &off), R_ERROR_NONE);
    ASSERT_EQ(R_CR_random_seed(pad, coeff.data(), static_cast<unsigned int>(coeff.size())), R_ERROR_NONE);
    // the 16-byte secret fills the 17-byte field with one separator byte: the
    // coefficient is the first thing the split draws
    std::vector<Share> shares;
    ASSERT_EQ(split(object(R_CR_SECRET_SHARE_SPLIT), 2, 3, secret, &shares, 0, {}, pad), R_ERROR_NONE);
    EXPECT_TRUE(shares[0].y.empty()) << "share 1 is 0";
    Bytes got;
    ASSERT_EQ(combine({shares[1], shares[2]}, &got), R_ERROR_NONE);
    EXPECT_EQ(got, secret);
    EXPECT_EQ(interpolate(prime128(), {shares[1], shares[2]}), s);
}

// A stand-in for the share-evaluation layer: it records the request it was
// handed and answers with a scripted status and produced length.
struct LowerLayer {
    int status = 0;
    uint32_t length = 0;
    RI_SSS_APPLY_REQUEST seen{};
    int op = 0;
    int calls = 0;
};
LowerLayer* g_lower = nullptr;

int lowerOperate(R_CK_PROVIDER*, void* params, int op, const R_CK_PROVIDER_METHOD*) {
    auto* req = static_cast<RI_SSS_APPLY_REQUEST*>(params);
    g_lower->seen = *req;
    g_lower->op = op;
    ++g_lower->calls;
    *req->produced = g_lower->length;
    return g_lower->status;
}

TEST(ShamirPadSplitApply, HandsOnlyTheOutputDownAndReportsTheLength) {
    const R_CK_PROVIDER_METHOD lowerMethod = {lowerOperate, nullptr, nullptr, nullptr};
    const R_CK_PROVIDER_METHOD noApply = {nullptr, nullptr, nullptr, nullptr};
    R_CK_PROVIDER lower = {&lowerMethod, nullptr, nullptr, nullptr, 0};
    R_CK_PROVIDER pad = {&lowerMethod, &lower, nullptr, nullptr, 0};
    unsigned char out[32] = {};
    const unsigned char in[4] = {1, 2, 3, 4};
    int marker = 0;
    struct {
        int lowerStatus;
        uint32_t lowerLength;
        uint32_t expectProduced;
    } cases[] = {
        {0, 17, 17},
        {0, 0, 0},
        {10017, 9, 1234},  // every share made: status through, length untouched
        {10011, 5, 1234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lowerStatus);
        LowerLayer l;
        l.status = c.lowerStatus;
        l.length = c.lowerLength;
        g_lower = &l;
        uint32_t produced = 1234;
        RI_SSS_APPLY_REQUEST req = {out, sizeof out, &produced, in, sizeof in, 77, &marker};
        EXPECT_EQ(c.lowerStatus, ri_shamir_pad_split_apply(&pad, &req, RI_SSS_OP_SPLIT));
        EXPECT_EQ(c.expectProduced, produced);
        ASSERT_EQ(1, l.calls);
        EXPECT_EQ(RI_SSS_OP_SPLIT, l.op);
        EXPECT_EQ(out, l.seen.out);
        EXPECT_EQ(sizeof out, l.seen.cap);
        EXPECT_NE(&produced, l.seen.produced) << "the lower layer writes a length of its own";
        EXPECT_EQ(nullptr, l.seen.in);
        EXPECT_EQ(0u, l.seen.in_len);
        EXPECT_EQ(0u, l.seen.extra);
        EXPECT_EQ(nullptr, l.seen.ptr);
    }
    // nodes that cannot apply: no node, no record, a record without apply, no layer below
    LowerLayer l;
    g_lower = &l;
    uint32_t produced = 99;
    RI_SSS_APPLY_REQUEST req = {out, sizeof out, &produced, nullptr, 0, 0, nullptr};
    EXPECT_EQ(10012, ri_shamir_pad_split_apply(nullptr, &req, RI_SSS_OP_SPLIT));
    R_CK_PROVIDER bare = {nullptr, &lower, nullptr, nullptr, 0};
    EXPECT_EQ(10019, ri_shamir_pad_split_apply(&bare, &req, RI_SSS_OP_SPLIT));
    R_CK_PROVIDER silent = {&noApply, &lower, nullptr, nullptr, 0};
    EXPECT_EQ(10019, ri_shamir_pad_split_apply(&silent, &req, RI_SSS_OP_SPLIT));
    R_CK_PROVIDER alone = {&lowerMethod, nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(10019, ri_shamir_pad_split_apply(&alone, &req, RI_SSS_OP_SPLIT));
    EXPECT_EQ(0, l.calls);
    EXPECT_EQ(99u, produced);
    g_lower = nullptr;
}

}  // namespace
