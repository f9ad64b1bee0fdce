/*
 * Wide-register vocabulary for the vector-AES loops written once for two
 * register widths. Include with R_VAES_WIDTH defined as 256 or 512; it
 * defines the register type VT, the 128-bit lanes per register VL, the
 * instruction-set target VTARGET and the operations V_*, and
 * r_vaes_wide_end.h removes them again. The 512-bit form needs AVX-512 F,
 * BW and VL besides VAES and VPCLMULQDQ; the 256-bit form AVX2.
 */
#include <immintrin.h>

#if R_VAES_WIDTH == 256

#define VTARGET __attribute__((target("avx2,avx,vaes,vpclmulqdq,aes,pclmul,ssse3,sse4.1")))
#define VT __m256i
#define VL 2
#define V_LOADU(p) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
#define V_STOREU(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v)
#define V_XOR _mm256_xor_si256
#define V_ENC _mm256_aesenc_epi128
#define V_ENCLAST _mm256_aesenclast_epi128
#define V_DEC _mm256_aesdec_epi128
#define V_DECLAST _mm256_aesdeclast_epi128
#define V_CLMUL _mm256_clmulepi64_epi128
#define V_SHUF _mm256_shuffle_epi8
#define V_ADD32 _mm256_add_epi32
#define V_BSLLI _mm256_bslli_epi128
#define V_BSRLI _mm256_bsrli_epi128
#define V_BCAST _mm256_broadcastsi128_si256
#define V_ZEXT _mm256_zextsi128_si256
#define V_ZERO _mm256_setzero_si256
#define V_LANE_INDEX _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0)

#elif R_VAES_WIDTH == 512

#define VTARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx2,avx,vaes,vpclmulqdq,aes,pclmul,ssse3,sse4.1")))
#define VT __m512i
#define VL 4
#define V_LOADU(p) _mm512_loadu_si512(p)
#define V_STOREU(p, v) _mm512_storeu_si512(p, v)
#define V_XOR _mm512_xor_si512
#define V_ENC _mm512_aesenc_epi128
#define V_ENCLAST _mm512_aesenclast_epi128
#define V_DEC _mm512_aesdec_epi128
#define V_DECLAST _mm512_aesdeclast_epi128
#define V_CLMUL _mm512_clmulepi64_epi128
#define V_SHUF _mm512_shuffle_epi8
#define V_ADD32 _mm512_add_epi32
#define V_BSLLI _mm512_bslli_epi128
#define V_BSRLI _mm512_bsrli_epi128
// The zero-masked forms with every lane selected: the plain intrinsics pass
// an undefined register through, which g++ 12 warns about.
#define V_BCAST(v) _mm512_maskz_broadcast_i32x4((__mmask16)0xffff, v)
#define V_ZEXT _mm512_zextsi128_si512
#define V_ZERO _mm512_setzero_si512
#define V_LANE_INDEX _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0)

#else
#error "R_VAES_WIDTH must be 256 or 512"
#endif
