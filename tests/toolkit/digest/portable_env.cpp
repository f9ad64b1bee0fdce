// With HALV_PORTABLE_ONLY set, the tests of this program run as on a
// processor without any of the features the digest cores look for (every
// feature bit is masked through the processor-feature seam before the first
// test), so the records and block routines take their portable code. Tests
// that set masks of their own end them by clearing the mask, so the
// portable run is given the tests that set none (tests/CMakeLists.txt).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "crypto_kernel/core/r_cpu.h"

namespace {

class DigestPortableEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* v = std::getenv("HALV_PORTABLE_ONLY");
        if (v == nullptr || *v == '\0' || std::strcmp(v, "0") == 0) return;
        uint32_t all[R_CPU_FEATURE_WORDS];
        for (uint32_t& w : all) w = 0xffffffffu;
        r_cpu_features_mask_set(all, R_CPU_FEATURE_WORDS);
        masked_ = true;
    }
    void TearDown() override {
        if (masked_) r_cpu_features_mask_clear();
    }

private:
    bool masked_ = false;
};

::testing::Environment* const kDigestPortableEnvironment =
    ::testing::AddGlobalTestEnvironment(new DigestPortableEnvironment);

}  // namespace
