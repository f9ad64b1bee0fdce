// XTS whole blocks with the vector AES instructions: sixteen blocks in
// flight, two per 256-bit register where the processor has AVX2 with VAES
// and VPCLMULQDQ, four per 512-bit register where it also has AVX-512 F, BW
// and VL; fewer than sixteen blocks at the end go through the AES-NI
// kernel. The loop is written once (aes_xts_vaes_body.h) and compiled here
// once per register width, each with its own target. Also the choice of the
// XTS kernel from the processor's features.
#include <immintrin.h>

#include <cstring>

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/aes/r_aes_ni_schedule.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// The tweaks of sixteen consecutive blocks: T, T.a, ..., T.a^15
// (little-endian doubling with the reduction 0x87).
void first_tweaks(const unsigned char *tweak, unsigned char *out)
{
    uint64_t lo, hi;
    std::memcpy(&lo, tweak, 8);
    std::memcpy(&hi, tweak + 8, 8);
    for (int j = 0; j < 16; ++j) {
        std::memcpy(out + 16 * j, &lo, 8);
        std::memcpy(out + 16 * j + 8, &hi, 8);
        const uint64_t carry = hi >> 63;
        hi = (hi << 1) | (lo >> 63);
        lo = (lo << 1) ^ (0x87u & (0 - carry));
    }
}

#define R_VAES_WIDTH 256
#include "crypto_kernel/aes/r_vaes_wide.h"
#define V_LOW128 _mm256_castsi256_si128
#define VNS ymm
#include "crypto_kernel/aes/aes_xts_vaes_body.h"
#undef VNS
#undef V_LOW128
#include "crypto_kernel/aes/r_vaes_wide_end.h"
#undef R_VAES_WIDTH

#define R_VAES_WIDTH 512
#include "crypto_kernel/aes/r_vaes_wide.h"
// The zero-masked extraction: see r_vaes_wide.h.
#define V_LOW128(v) _mm512_maskz_extracti32x4_epi32((__mmask8)0xf, v, 0)
#define VNS zmm
#include "crypto_kernel/aes/aes_xts_vaes_body.h"
#undef VNS
#undef V_LOW128
#include "crypto_kernel/aes/r_vaes_wide_end.h"
#undef R_VAES_WIDTH

bool has(uint32_t feature)
{
    return r_cpu_feature_test(feature) != 0;
}

// Each kernel runs as a call of its own, and the stack it used (copies of the
// round keys the compiler saved beside k[]: about 1.6 KiB, 2.1 KiB in an
// instrumented build) is wiped after it.
constexpr size_t kKernelStack = 3072;

}  // namespace

extern "C" {

void ri_xts_vaes2_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak)
{
    ymm::by_rounds<false>(in, out, len, schedule, tweak);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_xts_vaes2_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak)
{
    ymm::by_rounds<true>(in, out, len, schedule, tweak);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_xts_vaes4_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak)
{
    zmm::by_rounds<false>(in, out, len, schedule, tweak);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_xts_vaes4_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak)
{
    zmm::by_rounds<true>(in, out, len, schedule, tweak);
    r_mem_cleanse_stack(kKernelStack);
}

R_CK_LEN_FN ri_xts_kernel(int encrypt)
{
    const bool vaes = has(R_CPU_FEATURE_AVX2) && has(R_CPU_FEATURE_VAES) && has(R_CPU_FEATURE_VPCLMULQDQ);
    if (vaes && has(R_CPU_FEATURE_AVX512F) && has(R_CPU_FEATURE_AVX512BW) && has(R_CPU_FEATURE_AVX512VL))
        return encrypt ? ri_xts_vaes4_encrypt : ri_xts_vaes4_decrypt;
    if (vaes)
        return encrypt ? ri_xts_vaes2_encrypt : ri_xts_vaes2_decrypt;
    return encrypt ? ri_xts_aesni_encrypt : ri_xts_aesni_decrypt;
}

}  // extern "C"
