// Reports processor feature bits as absent while a guard lives, so that the
// implementation choosers take their other paths (the kernel's masking seam).
#pragma once

#include <cstdint>
#include <vector>

#include "crypto_kernel/core/r_cpu.h"

namespace halvtest {

class CpuFeatureMask {
public:
    explicit CpuFeatureMask(const std::vector<int>& bits) {
        uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
        for (int b : bits) mask[b / 32] |= 1u << (b % 32);
        r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
    }
    ~CpuFeatureMask() { r_cpu_features_mask_clear(); }
    CpuFeatureMask(const CpuFeatureMask&) = delete;
    CpuFeatureMask& operator=(const CpuFeatureMask&) = delete;
};

// The feature sets the big-number kernels are checked under: all present,
// the AVX-512 52-bit kernels masked (by their own bit, then by AVX-512
// itself), and those with the MULX kernels masked too (the portable code).
struct FeatureCase {
    const char* name;
    std::vector<int> masked;
};
inline const std::vector<FeatureCase>& BnKernelFeatureCases() {
    static const std::vector<FeatureCase> cases = {
        {"all features", {}},
        {"52-bit kernels masked", {R_CPU_FEATURE_AVX512IFMA}},
        {"AVX-512 masked", {R_CPU_FEATURE_AVX512F, R_CPU_FEATURE_AVX512VL}},
        {"52-bit and MULX kernels masked", {R_CPU_FEATURE_AVX512IFMA, R_CPU_FEATURE_BMI2, R_CPU_FEATURE_ADX}},
    };
    return cases;
}

}  // namespace halvtest
