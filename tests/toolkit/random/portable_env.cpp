// With HALV_PORTABLE_ONLY set the random tests run as on a processor
// without AES-NI and without the random instruction: the DRBGs then use the
// portable AES records and the entropy object its other sources.
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "toolkit/cipher/cipher_harness.h"

#include <gtest/gtest.h>

namespace {

class PortableRandom : public ::testing::Environment {
public:
    void SetUp() override {
        if (!halvtest::portable_run()) return;
        // The accelerators' bits (AES-NI, SSE4.1, PCLMULQDQ, PadLock) and
        // the random instruction.
        uint32_t mask[10] = {0};
        mask[0] = (1u << 25) | (1u << 19) | (1u << 1) | (1u << R_CPU_BIT_RDRAND);
        mask[4] = 0xFFFFFFFFu;
        r_cpu_features_mask_set(mask, 10);
    }
    void TearDown() override { r_cpu_features_mask_clear(); }
};

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new PortableRandom);

}  // namespace
