// Start-up of the toolkit's library context.
#include <gtest/gtest.h>

#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "secLibraryContext.h"

namespace cli {
namespace {

TEST(LibraryContextTest, SecondCallMakesAnIndependentContext) {
    R_LIB_CTX* first = reinterpret_cast<R_LIB_CTX*>(0x1);
    sec::LibraryContext::create(first);
    ASSERT_NE(first, nullptr);
    R_LIB_CTX* second = nullptr;
    // The process state is installed already; that counts as success.
    ASSERT_NO_THROW(sec::LibraryContext::create(second));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(R_LIB_CTX_delete(first), 0);
    EXPECT_EQ(R_LIB_CTX_delete(second), 0);
    EXPECT_EQ(R_LIB_CTX_delete(nullptr), 0);
}

}  // namespace
}  // namespace cli
