// With HALV_PORTABLE_ONLY set, every test of this program runs with the
// processor's PCLMULQDQ masked through the processor-feature seam before any
// binary record is selected, so the records keep their portable products.
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "crypto_kernel/core/r_cpu.h"

namespace {

class PortableEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* v = std::getenv("HALV_PORTABLE_ONLY");
        if (v == nullptr || *v == '\0' || *v == '0') return;
        uint32_t mask[R_CPU_FEATURE_WORDS] = {};
        mask[R_CPU_FEATURE_PCLMULQDQ / 32] |= 1u << (R_CPU_FEATURE_PCLMULQDQ % 32);
        r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
        masked_ = true;
    }
    void TearDown() override {
        if (masked_) r_cpu_features_mask_clear();
    }

private:
    bool masked_ = false;
};

::testing::Environment* const kPortableEnvironment = ::testing::AddGlobalTestEnvironment(new PortableEnvironment);

}  // namespace
