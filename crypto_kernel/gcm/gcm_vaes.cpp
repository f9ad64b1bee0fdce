// One-pass GCM with the vector AES and carry-less instructions: sixteen
// blocks in flight, two per 256-bit register where the processor has AVX2
// with VAES and VPCLMULQDQ, four per 512-bit register where it also has
// AVX-512 F, BW and VL. The loop is written once (gcm_vaes_body.h) and
// compiled here once per register width, each with its own target.
#include <immintrin.h>
#include <string.h>

#include "crypto_kernel/aes/r_aes_ni_schedule.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"
#include "crypto_kernel/gcm/r_ghash_clmul.h"

namespace {

// The lanes of a register xored into one 128-bit value.
#define R_VAES_WIDTH 256
#include "crypto_kernel/aes/r_vaes_wide.h"
VTARGET inline __m128i hxor(__m256i v)
{
    return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}
#define VNS ymm
#include "crypto_kernel/gcm/gcm_vaes_body.h"
#undef VNS
#include "crypto_kernel/aes/r_vaes_wide_end.h"
#undef R_VAES_WIDTH

#define R_VAES_WIDTH 512
#include "crypto_kernel/aes/r_vaes_wide.h"
VTARGET inline __m128i hxor(__m512i v)
{
    // The zero-masked extraction: see r_vaes_wide.h.
    const __mmask8 all = 0xf;
    const __m128i a =
        _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(all, v, 0), _mm512_maskz_extracti32x4_epi32(all, v, 1));
    return _mm_xor_si128(
        a, _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(all, v, 2), _mm512_maskz_extracti32x4_epi32(all, v, 3)));
}
#define VNS zmm
#include "crypto_kernel/gcm/gcm_vaes_body.h"
#undef VNS
#include "crypto_kernel/aes/r_vaes_wide_end.h"
#undef R_VAES_WIDTH

// Each kernel runs as a call of its own, and the stack it used (copies of the
// round keys the compiler saved beside k[], about 3 KiB) is wiped after it.
constexpr size_t kKernelStack = 4096;

}  // namespace

extern "C" {

void ri_gcm_stitch_vaes2_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers)
{
    ymm::by_rounds<true>(in, out, len, schedule, counter, X, powers);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_gcm_stitch_vaes2_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers)
{
    ymm::by_rounds<false>(in, out, len, schedule, counter, X, powers);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_gcm_stitch_vaes4_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers)
{
    zmm::by_rounds<true>(in, out, len, schedule, counter, X, powers);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_gcm_stitch_vaes4_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers)
{
    zmm::by_rounds<false>(in, out, len, schedule, counter, X, powers);
    r_mem_cleanse_stack(kKernelStack);
}

}  // extern "C"
