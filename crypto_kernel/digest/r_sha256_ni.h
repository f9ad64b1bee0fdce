/*
 * SHA-256 with the SHA extensions, as building blocks for the digest core and
 * for kernels that run other work between the rounds of a block: one group
 * of four rounds (with its share of the message schedule), a whole block,
 * and the move between chaining words A..H and the two state vectors the
 * round instruction works on ({F, E, B, A} and {H, G, D, C}).
 */
#ifndef CRYPTO_KERNEL_DIGEST_R_SHA256_NI_H
#define CRYPTO_KERNEL_DIGEST_R_SHA256_NI_H

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#define R_SHA256_NI_TARGET __attribute__((target("sha,ssse3,sse4.1")))

/* The 64 round constants (16-byte aligned). */
extern "C" const uint32_t *ri_sha256_round_constants(void);

/* Group g (0..15) of a block: rounds 4g..4g+3 on the message words in M,
 * whose schedule is advanced for the groups after it. */
template <int g>
R_SHA256_NI_TARGET __attribute__((always_inline)) inline void ri_sha256ni_group(__m128i &s0v, __m128i &s1v, __m128i *M,
                                                                                const uint32_t *k)
{
    __m128i &mc = M[g & 3];
    __m128i msg = _mm_add_epi32(mc, _mm_loadu_si128((const __m128i *)(k + 4 * g)));
    s1v = _mm_sha256rnds2_epu32(s1v, s0v, msg);
    if (g >= 3 && g <= 14) {
        const __m128i tmp = _mm_alignr_epi8(mc, M[(g - 1) & 3], 4);
        M[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(M[(g + 1) & 3], tmp), mc);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    s0v = _mm_sha256rnds2_epu32(s0v, s1v, msg);
    if (g >= 1 && g <= 12)
        M[(g - 1) & 3] = _mm_sha256msg1_epu32(M[(g - 1) & 3], mc);
}

/* The 64-byte block at data as four byte-swapped message vectors. */
R_SHA256_NI_TARGET __attribute__((always_inline)) inline void ri_sha256ni_message(__m128i *M, const unsigned char *data)
{
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int i = 0; i < 4; i++)
        M[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), swap);
}

template <int... G>
R_SHA256_NI_TARGET __attribute__((always_inline)) inline void ri_sha256ni_groups(__m128i &s0v, __m128i &s1v, __m128i *M,
                                                                                 const uint32_t *k)
{
    (ri_sha256ni_group<G>(s0v, s1v, M, k), ...);
}

/* n whole blocks at data into the state vectors. */
R_SHA256_NI_TARGET inline void ri_sha256ni_blocks(__m128i &s0v, __m128i &s1v, const unsigned char *data, size_t n,
                                                  const uint32_t *k)
{
    for (; n > 0; --n, data += 64) {
        const __m128i save0 = s0v, save1 = s1v;
        __m128i M[4];
        ri_sha256ni_message(M, data);
        ri_sha256ni_groups<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>(s0v, s1v, M, k);
        s0v = _mm_add_epi32(s0v, save0);
        s1v = _mm_add_epi32(s1v, save1);
    }
}

/* Chaining words A..H into {F, E, B, A} and {H, G, D, C}, and back. */
R_SHA256_NI_TARGET inline void ri_sha256ni_load(const uint32_t *v, __m128i &s0v, __m128i &s1v)
{
    s0v = _mm_set_epi32((int)v[0], (int)v[1], (int)v[4], (int)v[5]);
    s1v = _mm_set_epi32((int)v[2], (int)v[3], (int)v[6], (int)v[7]);
}

R_SHA256_NI_TARGET inline void ri_sha256ni_store(__m128i s0v, __m128i s1v, uint32_t *v)
{
    v[0] = (uint32_t)_mm_extract_epi32(s0v, 3);
    v[1] = (uint32_t)_mm_extract_epi32(s0v, 2);
    v[4] = (uint32_t)_mm_extract_epi32(s0v, 1);
    v[5] = (uint32_t)_mm_extract_epi32(s0v, 0);
    v[2] = (uint32_t)_mm_extract_epi32(s1v, 3);
    v[3] = (uint32_t)_mm_extract_epi32(s1v, 2);
    v[6] = (uint32_t)_mm_extract_epi32(s1v, 1);
    v[7] = (uint32_t)_mm_extract_epi32(s1v, 0);
}

#endif
