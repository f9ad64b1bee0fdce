/*
 * SHA-1 with the SHA extensions, as building blocks for the digest core and
 * for kernels that run other work between the rounds of a block: one group
 * of four rounds (with its share of the message schedule), a whole block,
 * and the move between chaining words A..E and the two vectors the round
 * instructions work on ({D, C, B, A} and {0, 0, 0, E}).
 */
#ifndef CRYPTO_KERNEL_DIGEST_R_SHA1_NI_H
#define CRYPTO_KERNEL_DIGEST_R_SHA1_NI_H

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#define R_SHA1_NI_TARGET __attribute__((target("sha,ssse3,sse4.1")))

/* Group g (0..19) of a block: rounds 4g..4g+3. E holds the E value of this
 * group and the saved A of the next, alternately; M the message words, whose
 * schedule is advanced for the groups after it. */
template <int g>
R_SHA1_NI_TARGET __attribute__((always_inline)) inline void ri_sha1ni_group(__m128i &abcd, __m128i *E, __m128i *M)
{
    __m128i &cur = E[g & 1];
    __m128i &other = E[(g + 1) & 1];
    __m128i &mc = M[g & 3];
    if (g == 0)
        cur = _mm_add_epi32(cur, mc);
    else
        cur = _mm_sha1nexte_epu32(cur, mc);
    other = abcd;
    if (g >= 3 && g <= 18)
        M[(g + 1) & 3] = _mm_sha1msg2_epu32(M[(g + 1) & 3], mc);
    abcd = _mm_sha1rnds4_epu32(abcd, cur, g / 5);
    if (g >= 1 && g <= 16)
        M[(g - 1) & 3] = _mm_sha1msg1_epu32(M[(g - 1) & 3], mc);
    if (g >= 2 && g <= 17)
        M[(g - 2) & 3] = _mm_xor_si128(M[(g - 2) & 3], mc);
}

template <int... G>
R_SHA1_NI_TARGET __attribute__((always_inline)) inline void ri_sha1ni_groups(__m128i &abcd, __m128i *E, __m128i *M)
{
    (ri_sha1ni_group<G>(abcd, E, M), ...);
}

/* The 64-byte block at data as the four message vectors (each 16 bytes
 * reversed). */
R_SHA1_NI_TARGET __attribute__((always_inline)) inline void ri_sha1ni_message(__m128i *M, const unsigned char *data)
{
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int i = 0; i < 4; i++)
        M[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), reverse);
}

/* n whole blocks at data into the two vectors. */
R_SHA1_NI_TARGET inline void ri_sha1ni_blocks(__m128i &abcd, __m128i &e, const unsigned char *data, size_t n)
{
    for (; n > 0; --n, data += 64) {
        const __m128i abcd_save = abcd, e_save = e;
        __m128i M[4];
        ri_sha1ni_message(M, data);
        __m128i E[2] = {e, _mm_setzero_si128()};
        ri_sha1ni_groups<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19>(abcd, E, M);
        // After group 19 the A saved by group 19 is in E[0].
        e = _mm_sha1nexte_epu32(E[0], e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
}

/* Chaining words A..E into the two vectors, and back. */
R_SHA1_NI_TARGET inline void ri_sha1ni_load(const uint32_t *v, __m128i &abcd, __m128i &e)
{
    abcd = _mm_set_epi32((int)v[0], (int)v[1], (int)v[2], (int)v[3]);
    e = _mm_set_epi32((int)v[4], 0, 0, 0);
}

R_SHA1_NI_TARGET inline void ri_sha1ni_store(__m128i abcd, __m128i e, uint32_t *v)
{
    v[0] = (uint32_t)_mm_extract_epi32(abcd, 3);
    v[1] = (uint32_t)_mm_extract_epi32(abcd, 2);
    v[2] = (uint32_t)_mm_extract_epi32(abcd, 1);
    v[3] = (uint32_t)_mm_extract_epi32(abcd, 0);
    v[4] = (uint32_t)_mm_extract_epi32(e, 3);
}

#endif
