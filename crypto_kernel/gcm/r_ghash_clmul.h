/*
 * Carry-less GHASH pieces shared by the GHASH method and the one-pass GCM
 * kernels. Elements are held byte-reversed; the powers of H are kept
 * premultiplied by x, which removes the one-bit shift of the reflected
 * product and lets the reduction run on two carry-less multiplications by
 * the folded polynomial 0xC2000000_00000000 (bit-reflected
 * x^128 + x^7 + x^2 + x + 1). Callers need PCLMULQDQ, SSSE3 and SSE4.1.
 */
#ifndef CRYPTO_KERNEL_GCM_R_GHASH_CLMUL_H
#define CRYPTO_KERNEL_GCM_R_GHASH_CLMUL_H

#include <immintrin.h>

#define R_GHASH_CLMUL_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))

namespace ghash_clmul {

R_GHASH_CLMUL_TARGET inline __m128i bswap128(__m128i v)
{
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

R_GHASH_CLMUL_TARGET inline __m128i times_x(__m128i h)
{
    const __m128i poly = _mm_set_epi64x((long long)0xC200000000000000ull, 1);
    __m128i carry = _mm_shuffle_epi32(h, 0xff);
    carry = _mm_and_si128(_mm_srai_epi32(carry, 31), poly);
    __m128i t = _mm_srli_epi32(h, 31);
    t = _mm_slli_si128(t, 4);
    h = _mm_slli_epi32(h, 1);
    return _mm_xor_si128(_mm_xor_si128(h, carry), t);
}

R_GHASH_CLMUL_TARGET inline __m128i reduce_folded(__m128i lo, __m128i hi)
{
    const __m128i poly = _mm_set_epi64x((long long)0xC200000000000000ull, 1);
    __m128i t = _mm_clmulepi64_si128(poly, lo, 0x01);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 78), t);
    t = _mm_clmulepi64_si128(poly, lo, 0x01);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 78), t);
    return _mm_xor_si128(lo, hi);
}

// Accumulates the three Karatsuba partial products of a * b (bk is b's high
// half xor low half, precomputed).
R_GHASH_CLMUL_TARGET inline void mul_acc(__m128i a, __m128i b, __m128i bk, __m128i &lo, __m128i &hi, __m128i &mid)
{
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
    const __m128i ak = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
    mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(ak, bk, 0x00));
}

R_GHASH_CLMUL_TARGET inline __m128i karatsuba_key(__m128i h)
{
    return _mm_xor_si128(h, _mm_shuffle_epi32(h, 0x4E));
}

// Reduces a product whose middle term is already the true one.
R_GHASH_CLMUL_TARGET inline __m128i fold_true_mid(__m128i lo, __m128i hi, __m128i mid)
{
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    return reduce_folded(lo, hi);
}

// Reduces Karatsuba partial products.
R_GHASH_CLMUL_TARGET inline __m128i fold(__m128i lo, __m128i hi, __m128i mid)
{
    return fold_true_mid(lo, hi, _mm_xor_si128(mid, _mm_xor_si128(lo, hi)));
}

}  // namespace ghash_clmul

#endif
