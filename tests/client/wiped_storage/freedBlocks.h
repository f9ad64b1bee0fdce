// The blocks the program frees, seen through its replacements of operator
// new and delete (freedBlocks.cpp), which this program's tests have to
// themselves: a test records the blocks freed while it runs, and whether
// each held only zeros then, and the blocks whose storage the sensitive
// strings' allocator wiped.
#pragma once

#include <cstddef>

namespace cli {
namespace test {
namespace freed {

// Fixed tables: recording may not allocate, or it would record itself.
constexpr std::size_t maxBlocks = 1u << 14;

struct Block {
    const void* data;
    bool zeros;  // every byte of it was zero as it was freed
};

// The blocks freed since start(), the first maxBlocks of them.
const Block* blocks();
std::size_t count();
// Whether the sensitive strings' allocator wiped `block`, and whether all
// it wiped was zeros afterwards.
bool wasWiped(const void* block);
bool wipedAllZero();

void start();
void stop();

}  // namespace freed
}  // namespace test
}  // namespace cli
