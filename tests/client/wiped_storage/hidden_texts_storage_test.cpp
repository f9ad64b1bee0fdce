// What the trace's hidden texts are made of tells of the user's secrets (the
// forms of each character, which bytes begin one): every block of it is
// wiped before it is freed, as the program's replacements of operator new
// and delete see it (freedBlocks.h).
#include <gtest/gtest.h>

#include <cstddef>

#include "client/wiped_storage/freedBlocks.h"
#include "traceHiddenTexts.h"

namespace {

namespace freed = cli::test::freed;

// Secrets made of every kind of character whose forms differ: a blank, the
// JSON short escapes, a hexadecimal letter's byte, characters outside ASCII
// and beyond U+FFFF, a byte that is no UTF-8.
TEST(HiddenTextsStorage, EveryBlockMadeFromASecretIsWipedWhenFreed) {
    freed::start();
    {
        cli::HiddenTexts hidden;
        hidden.addSecret("Pw\"1 q/Zr+\\\n\xC3\xA9\xF0\x9F\x98\x80\xFF");
        hidden.addSecret("a second secret");
        hidden.addText("a token as it stands");
        cli::HiddenTexts copy(hidden);
        copy.addSecret("Third*~");
        hidden.addSecret("a second secret");
    }
    freed::stop();
    ASSERT_LT(freed::count(), freed::maxBlocks);
    // The secrets' forms were made and freed, many blocks of them.
    EXPECT_GT(freed::count(), 20u);
    std::size_t unwiped = 0;
    for (std::size_t i = 0; i < freed::count(); ++i) unwiped += freed::wasWiped(freed::blocks()[i].data) ? 0 : 1;
    EXPECT_EQ(unwiped, 0u) << "of " << freed::count() << " blocks freed";
    EXPECT_TRUE(freed::wipedAllZero());
}

}  // namespace
