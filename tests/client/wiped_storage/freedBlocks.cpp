/*
 * Replaces the global operator new and delete with malloc-backed versions that remember each
 * block's size, so a block's bytes can be examined just before it is freed. Between start() and
 * stop(), release() logs freed blocks, while a hook set on the sensitive strings' allocator logs
 * wiped ones. A test matches the two logs by address once it has stopped recording. Both logs are
 * fixed global arrays, so logging allocates nothing.
 */
#include "client/wiped_storage/freedBlocks.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "sensitiveString.h"

namespace cli {
namespace test {
namespace freed {

namespace {

// Constant initializers make this state valid before dynamic initialization, when operator new may
// already be called.
bool recording = false;
Block freedBlocks[maxBlocks];
std::size_t freedCount = 0;
const void* wipedBlocks[maxBlocks];
std::size_t wipedCount = 0;
bool wipedZeros = true;

// Each block keeps its size in front of it, aligned as any object is, so
// that what it held can be looked at when it is freed.
constexpr std::size_t header = alignof(std::max_align_t);

// Once the table is full, the bytes are not examined either, so wipedZeros speaks only for the
// logged blocks.
void recordWiped(const void* data, std::size_t size) {
    if (!recording || wipedCount >= maxBlocks) return;
    wipedBlocks[wipedCount++] = data;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) wipedZeros = wipedZeros && bytes[i] == 0;
}

void* allocate(std::size_t n) noexcept {
    // A request for zero bytes still gets one, so the returned pointer lies inside the allocation;
    // the header records 0.
    unsigned char* p = static_cast<unsigned char*>(std::malloc(header + (n == 0 ? 1 : n)));
    if (p == nullptr) return nullptr;
    std::memcpy(p, &n, sizeof n);
    return p + header;
}

void release(void* data) noexcept {
    if (data == nullptr) return;
    unsigned char* p = static_cast<unsigned char*>(data) - header;
    // Blocks allocated before start() count too, as they carry the same header. When the table is
    // full, the block is still freed but not logged, so a count below maxBlocks means none were
    // missed.
    if (recording && freedCount < maxBlocks) {
        std::size_t n = 0;
        std::memcpy(&n, p, sizeof n);
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        bool zeros = true;
        for (std::size_t i = 0; i < n; ++i) zeros = zeros && bytes[i] == 0;
        freedBlocks[freedCount++] = Block{data, zeros};
    }
    std::free(p);
}

}  // namespace

const Block* blocks() { return freedBlocks; }
std::size_t count() { return freedCount; }

bool wasWiped(const void* block) {
    for (std::size_t i = 0; i < wipedCount; ++i) {
        if (wipedBlocks[i] == block) return true;
    }
    return false;
}

bool wipedAllZero() { return wipedZeros; }

void start() {
    freedCount = 0;
    wipedCount = 0;
    wipedZeros = true;
    cli::detail::sensitiveStorageReleased = &recordWiped;
    recording = true;
}

// The logs stay readable until the next start() clears them.
void stop() {
    recording = false;
    cli::detail::sensitiveStorageReleased = nullptr;
}

}  // namespace freed
}  // namespace test
}  // namespace cli

namespace {

void* allocateOrThrow(std::size_t n) {
    void* p = cli::test::freed::allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// The forms are replaced together because release() steps back over a header that only allocate()
// writes.
void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return cli::test::freed::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return cli::test::freed::allocate(n); }
void operator delete(void* p) noexcept { cli::test::freed::release(p); }
void operator delete[](void* p) noexcept { cli::test::freed::release(p); }
void operator delete(void* p, std::size_t) noexcept { cli::test::freed::release(p); }
void operator delete[](void* p, std::size_t) noexcept { cli::test::freed::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { cli::test::freed::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { cli::test::freed::release(p); }
