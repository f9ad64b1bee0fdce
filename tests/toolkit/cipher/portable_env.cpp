// With HALV_PORTABLE_ONLY set, every test of this program runs with the
// processor's AES-NI, SSE4.1, PCLMULQDQ and PadLock features masked through
// the processor-feature seam, so the selectors pick the portable records and
// the tests of the accelerated kernels skip themselves.
#include <gtest/gtest.h>

#include "cipher_harness.h"

namespace {

class PortableEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (halvtest::portable_run()) halvtest::mask_accelerators();
    }
    void TearDown() override {
        if (halvtest::portable_run()) r_cpu_features_mask_clear();
    }
};

::testing::Environment* const kPortableEnvironment = ::testing::AddGlobalTestEnvironment(new PortableEnvironment);

}  // namespace
