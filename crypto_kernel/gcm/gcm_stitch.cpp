// One-pass GCM with AES-NI and PCLMULQDQ: each group of eight counter blocks
// goes through the AES rounds while the GHASH products of eight ciphertext
// blocks (the previous group's when encrypting, this group's when
// decrypting) are computed between them, with one reduction per group by
// the aggregated powers x.H^8 .. x.H. The AES and carry-less units work side
// by side instead of one pass waiting for the other. Also the choice of the
// one-pass kernel from the processor's features.
#include <immintrin.h>

#include <string.h>
#include <atomic>

#include "crypto_kernel/aes/r_aes_ni_schedule.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"
#include "crypto_kernel/gcm/r_ghash_clmul.h"

#define STITCH_NI __attribute__((target("avx,aes,pclmul,ssse3,sse4.1")))

namespace {

using ghash_clmul::bswap128;
using ghash_clmul::fold;
using ghash_clmul::mul_acc;

constexpr int kGroup = 8;

// GHASH of n (1..16) byte-reversed blocks b into x with one reduction:
// block j is multiplied by x.H^(n-j).
STITCH_NI inline __m128i ghash_n(__m128i x, const __m128i *b, int n, const __m128i *p, const __m128i *kk)
{
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
    const int first = R_CK_GCM_POWERS - n;
    mul_acc(_mm_xor_si128(x, b[0]), p[first], kk[first], lo, hi, mid);
    for (int j = 1; j < n; ++j)
        mul_acc(b[j], p[first + j], kk[first + j], lo, hi, mid);
    return fold(lo, hi, mid);
}

// Fewer than eight blocks at the end: CTR one block at a time, then one
// aggregated GHASH step.
template <int NR, bool Enc>
STITCH_NI void tail(const __m128i *pi, __m128i *po, int n, const __m128i *k, __m128i &ctr, __m128i &x, const __m128i *p,
                    const __m128i *kk)
{
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);
    __m128i h[kGroup];
    for (int j = 0; j < n; ++j) {
        const __m128i in = _mm_loadu_si128(pi + j);
        __m128i b = _mm_xor_si128(bswap128(ctr), k[0]);
        ctr = _mm_add_epi32(ctr, one);
        for (int r = 1; r < NR; ++r)
            b = _mm_aesenc_si128(b, k[r]);
        const __m128i out = _mm_aesenclast_si128(b, _mm_xor_si128(k[NR], in));
        _mm_storeu_si128(po + j, out);
        h[j] = bswap128(Enc ? out : in);
    }
    x = ghash_n(x, h, n, p, kk);
}

template <int NR, bool Enc>
STITCH_NI void stitch(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                      unsigned char *counter, unsigned char *X, const void *powers)
{
    const __m128i *rk = ri_aes_ni_round_keys(schedule);
    __m128i k[NR + 1];
    for (int r = 0; r <= NR; ++r)
        k[r] = _mm_loadu_si128(rk + r);
    const __m128i *p = static_cast<const __m128i *>(powers);
    const __m128i *kk = p + R_CK_GCM_POWERS;
    // Block j of a group is multiplied by x.H^(8-j).
    __m128i h[kGroup], hk[kGroup];
    for (int j = 0; j < kGroup; ++j) {
        h[j] = _mm_loadu_si128(p + R_CK_GCM_POWERS - kGroup + j);
        hk[j] = _mm_loadu_si128(kk + R_CK_GCM_POWERS - kGroup + j);
    }
    // The counter is kept byte-reversed, so that its 32-bit counting field
    // is the low lane and a lane addition wraps it without carry.
    __m128i ctr = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(counter)));
    __m128i x = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(X)));
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);
    const auto *pi = reinterpret_cast<const __m128i *>(in);
    auto *po = reinterpret_cast<__m128i *>(out);
    size_t n = len / 16;
    __m128i g[kGroup] = {};  // the blocks hashed beside the current group, byte-reversed
    bool pending = false;
    for (; n >= kGroup; n -= kGroup, pi += kGroup, po += kGroup) {
        __m128i b[kGroup];
        for (int j = 0; j < kGroup; ++j) {
            b[j] = _mm_xor_si128(bswap128(ctr), k[0]);
            ctr = _mm_add_epi32(ctr, one);
        }
        if (!Enc) {
            for (int j = 0; j < kGroup; ++j)
                g[j] = bswap128(_mm_loadu_si128(pi + j));
        }
        const bool hash = !Enc || pending;
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
        // Round r also takes the product of block r - 1 (NR - 1 >= 9 rounds
        // cover the eight blocks).
        for (int r = 1; r < NR; ++r) {
            const __m128i kr = k[r];
            for (int j = 0; j < kGroup; ++j)
                b[j] = _mm_aesenc_si128(b[j], kr);
            if (hash && r <= kGroup)
                mul_acc(r == 1 ? _mm_xor_si128(x, g[0]) : g[r - 1], h[r - 1], hk[r - 1], lo, hi, mid);
        }
        if (hash)
            x = fold(lo, hi, mid);
        for (int j = 0; j < kGroup; ++j) {
            const __m128i c = _mm_aesenclast_si128(b[j], _mm_xor_si128(k[NR], _mm_loadu_si128(pi + j)));
            _mm_storeu_si128(po + j, c);
            if (Enc)
                g[j] = bswap128(c);
        }
        pending = Enc;
    }
    if (pending)
        x = ghash_n(x, g, kGroup, p, kk);
    if (n > 0)
        tail<NR, Enc>(pi, po, static_cast<int>(n), k, ctr, x, p, kk);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(X), bswap128(x));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counter), bswap128(ctr));
    r_mem_cleanse(k, sizeof k);
}

template <bool Enc>
__attribute__((noinline)) void by_rounds(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                         unsigned char *counter, unsigned char *X, const void *powers)
{
    if (len < 16)
        return;
    switch (ri_aes_ni_rounds(schedule)) {
    case 10: stitch<10, Enc>(in, out, len, schedule, counter, X, powers); break;
    case 12: stitch<12, Enc>(in, out, len, schedule, counter, X, powers); break;
    default: stitch<14, Enc>(in, out, len, schedule, counter, X, powers); break;
    }
}

bool has(uint32_t feature)
{
    return r_cpu_feature_test(feature) != 0;
}

// The kernel runs as a call of its own, and the stack it used (copies of the
// round keys the compiler saved beside k[], about 1.6 KiB) is wiped after it.
constexpr size_t kKernelStack = 2048;

}  // namespace

extern "C" {

void ri_gcm_stitch_aesni_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers)
{
    by_rounds<true>(in, out, len, schedule, counter, X, powers);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_gcm_stitch_aesni_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers)
{
    by_rounds<false>(in, out, len, schedule, counter, X, powers);
    r_mem_cleanse_stack(kKernelStack);
}

}  // extern "C"

namespace {

int stitch_kind_now()
{
    const bool ni = has(R_CPU_FEATURE_AES) && has(R_CPU_FEATURE_PCLMULQDQ) && has(R_CPU_FEATURE_SSSE3) &&
                    has(R_CPU_FEATURE_SSE41) && has(R_CPU_FEATURE_AVX);
    if (!ni)
        return R_CK_GCM_STITCH_NONE;
    const bool vaes = has(R_CPU_FEATURE_AVX2) && has(R_CPU_FEATURE_VAES) && has(R_CPU_FEATURE_VPCLMULQDQ);
    if (!vaes)
        return R_CK_GCM_STITCH_AESNI;
    if (has(R_CPU_FEATURE_AVX512F) && has(R_CPU_FEATURE_AVX512BW) && has(R_CPU_FEATURE_AVX512VL))
        return R_CK_GCM_STITCH_VAES4;
    return R_CK_GCM_STITCH_VAES2;
}

}  // namespace

extern "C" {

// Every new key asks for the kind: it is kept with the processor-feature
// generation it was chosen under and chosen again only when the features
// changed (a probe, an override or a mask).
int ri_gcm_stitch_kind(void)
{
    static std::atomic<uint64_t> kept{0};
    constexpr uint64_t kMark = 0x80000000u;
    const uint64_t generation = r_cpu_features_generation();
    const uint64_t seen = kept.load(std::memory_order_acquire);
    if ((seen >> 32) == generation && (seen & kMark))
        return static_cast<int>(seen & 0xffu);
    const int kind = stitch_kind_now();
    kept.store(generation << 32 | kMark | static_cast<uint64_t>(kind), std::memory_order_release);
    return kind;
}

R_CK_GCM_STITCH_FN ri_gcm_stitch_encrypt(int kind)
{
    switch (kind) {
    case R_CK_GCM_STITCH_AESNI: return ri_gcm_stitch_aesni_encrypt;
    case R_CK_GCM_STITCH_VAES2: return ri_gcm_stitch_vaes2_encrypt;
    case R_CK_GCM_STITCH_VAES4: return ri_gcm_stitch_vaes4_encrypt;
    default: return nullptr;
    }
}

R_CK_GCM_STITCH_FN ri_gcm_stitch_decrypt(int kind)
{
    switch (kind) {
    case R_CK_GCM_STITCH_AESNI: return ri_gcm_stitch_aesni_decrypt;
    case R_CK_GCM_STITCH_VAES2: return ri_gcm_stitch_vaes2_decrypt;
    case R_CK_GCM_STITCH_VAES4: return ri_gcm_stitch_vaes4_decrypt;
    default: return nullptr;
    }
}

}  // extern "C"
