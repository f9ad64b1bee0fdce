// What the trace's hidden texts are made of tells of the user's secrets (the
// forms of each character, which bytes begin one): every block of it is
// wiped before it is freed. The program replaces operator new and delete to
// see every block freed, so these tests have it to themselves.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include "sensitiveString.h"
#include "traceHiddenTexts.h"

namespace {

// Fixed tables: recording may not allocate, or it would record itself.
constexpr std::size_t maxBlocks = 1u << 14;
bool recording = false;
const void* freedBlocks[maxBlocks];
std::size_t freedCount = 0;
const void* wipedBlocks[maxBlocks];
std::size_t wipedCount = 0;
bool wipedAllZero = true;

void* allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    if (recording && freedCount < maxBlocks) freedBlocks[freedCount++] = p;
    std::free(p);
}

void recordWiped(const void* data, std::size_t size) {
    if (!recording || wipedCount >= maxBlocks) return;
    wipedBlocks[wipedCount++] = data;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) wipedAllZero = wipedAllZero && bytes[i] == 0;
}

bool wasWiped(const void* block) {
    for (std::size_t i = 0; i < wipedCount; ++i) {
        if (wipedBlocks[i] == block) return true;
    }
    return false;
}

void startRecording() {
    freedCount = 0;
    wipedCount = 0;
    wipedAllZero = true;
    cli::detail::sensitiveStorageReleased = &recordWiped;
    recording = true;
}

void stopRecording() {
    recording = false;
    cli::detail::sensitiveStorageReleased = nullptr;
}

// Secrets made of every kind of character whose forms differ: a blank, the
// JSON short escapes, a hexadecimal letter's byte, characters outside ASCII
// and beyond U+FFFF, a byte that is no UTF-8.
TEST(HiddenTextsStorage, EveryBlockMadeFromASecretIsWipedWhenFreed) {
    startRecording();
    {
        cli::HiddenTexts hidden;
        hidden.addSecret("Pw\"1 q/Zr+\\\n\xC3\xA9\xF0\x9F\x98\x80\xFF");
        hidden.addSecret("a second secret");
        hidden.addText("a token as it stands");
        cli::HiddenTexts copy(hidden);
        copy.addSecret("Third*~");
        hidden.addSecret("a second secret");
    }
    stopRecording();
    ASSERT_LT(freedCount, maxBlocks);
    // The secrets' forms were made and freed, many blocks of them.
    EXPECT_GT(freedCount, 20u);
    std::size_t unwiped = 0;
    for (std::size_t i = 0; i < freedCount; ++i) unwiped += wasWiped(freedBlocks[i]) ? 0 : 1;
    EXPECT_EQ(unwiped, 0u) << "of " << freedCount << " blocks freed";
    EXPECT_TRUE(wipedAllZero);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
