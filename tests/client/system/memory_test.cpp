// Memory hints: backing a buffer's pages at once (with large pages where the
// system has them) leaves its contents as they are.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "platform/memory.h"

namespace {

TEST(BackPagesNow, ContentsStayAndRangesWithoutAWholePageAreRefused) {
    // Several large pages' worth, from an odd offset, so that the range
    // starts and ends inside small and large pages alike.
    const std::size_t size = 9 * 1024 * 1024 + 123;
    std::vector<unsigned char> buffer(size + 7);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
    const std::vector<unsigned char> before = buffer;
    cli::platform::backPagesNow(buffer.data() + 7, size);
    EXPECT_EQ(buffer, before);
    // The buffer is written through afterwards as before.
    buffer[size / 2] ^= 0xff;
    EXPECT_NE(buffer, before);

    EXPECT_FALSE(cli::platform::backPagesNow(nullptr, size));
    EXPECT_FALSE(cli::platform::backPagesNow(buffer.data(), 0));
    EXPECT_FALSE(cli::platform::backPagesNow(buffer.data() + 1, 100));
}

}  // namespace
