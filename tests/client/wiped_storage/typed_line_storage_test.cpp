// What a hidden answer's reader keeps of the characters typed tells of the
// secret (where each starts, whether it makes a word, the bytes of one cut
// short): no block of it is freed before it is wiped, however the answer
// grows, in a code set of several bytes a character, where the erase keys
// split the answer into characters.
#include <gtest/gtest.h>

#include <clocale>
#include <cstddef>
#include <string>

#include "client/wiped_storage/freedBlocks.h"
#include "platform/console.h"

namespace {

namespace freed = cli::test::freed;

TEST(TypedLineStorage, NoBlockFreedAsKeysAreTakenHoldsWhatWasKeptOfTheAnswer) {
    const std::string previous = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "ja_JP.eucJP"), nullptr);
    {
        cli::platform::LineKeys keys;
        keys.erase = 0x7F;
        keys.kill = 0x15;
        // Many characters, an erase after each few (the answer split and
        // kept as characters as it grows), and leads that no byte completed
        // yet, each erased (looked at, and what was found kept).
        std::string typed;
        const char* const leads[] = {"\xa4", "\xb8", "\xc6", "\xc8", "\xcb", "\xcc", "\xa1", "\xb0"};
        constexpr int characters = 200;
        for (int i = 0; i < characters; ++i) {
            typed += i % 2 == 0 ? "\xc6\xfc" : "x";
            if (i % 5 == 4) typed += "\x7f";
            if (i % 25 == 0) typed += std::string(leads[(i / 25) % 8]) + "\x7f";
        }
        std::string line(typed.size(), '\0');
        std::size_t length = 0;
        cli::platform::TypedLine reader(keys);
        freed::start();
        for (const char byte : typed) reader.take(byte, &line[0], length);
        reader.take(0x15, &line[0], length);
        freed::stop();
        ASSERT_LT(freed::count(), freed::maxBlocks);
        // The characters kept grew, and left blocks behind.
        EXPECT_GT(freed::count(), 3u);
        for (std::size_t i = 0; i < freed::count(); ++i) EXPECT_TRUE(freed::blocks()[i].zeros) << "block " << i;
        EXPECT_EQ(length, 0u);
    }
    std::setlocale(LC_CTYPE, previous.c_str());
}

}  // namespace
