/*
 * Wraps Linux memory calls: backing a buffer's pages early, making the process non-dumpable and
 * mapping a file read-only. A MappedFile owns at most one mapping; both ways of mapping go through
 * mapWith, and reset is where it is unmapped. address_ and size_ change together, since munmap
 * needs both.
 */
#include "platform/memory.h"

#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace cli {
namespace platform {

namespace {

// The advice that faults a range in for writing; older kernels refuse it
// (EINVAL) and the pages are then backed as they are touched.
#ifdef MADV_POPULATE_WRITE
constexpr int populateForWriting = MADV_POPULATE_WRITE;
#else
// Used where the headers lack the name; the running kernel still decides whether it accepts it.
constexpr int populateForWriting = 23;
#endif

}  // namespace

bool backPagesNow(void* data, std::size_t size) {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (data == nullptr || pageSize <= 0) return false;
    const std::uintptr_t page = static_cast<std::uintptr_t>(pageSize);
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
    if (size > UINTPTR_MAX - begin) return false;
    // Rounds inward, so bytes outside the range are not touched. With 4096-byte pages, address
    // 5000 and size 10000 give 8192 to 12288, one page.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + size) / page * page;
    if (first >= last) return false;
    return ::madvise(reinterpret_cast<void*>(first), last - first, populateForWriting) == 0;
}

bool keepOutOfCoreDumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

MappedFile::~MappedFile() { reset(); }

// The source is left empty, so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // On self-assignment reset would destroy the very mapping to be kept.
    if (this != &other) {
        reset();
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool MappedFile::map(std::FILE* file, std::size_t size, bool populate) {
    return mapWith(file, size, MAP_PRIVATE | (populate ? MAP_POPULATE : 0));
}

bool MappedFile::mapWhileWritten(std::FILE* file, std::size_t room) { return mapWith(file, room, MAP_SHARED); }

bool MappedFile::mapWith(std::FILE* file, std::size_t size, int flags) {
    // Runs before the checks, so a failed call also ends the earlier mapping and pointers from
    // data().
    reset();
    if (file == nullptr || size == 0) return false;
    const int descriptor = ::fileno(file);
    if (descriptor < 0) return false;
    void* address = ::mmap(nullptr, size, PROT_READ, flags, descriptor, 0);
    if (address == MAP_FAILED) return false;
    address_ = address;
    size_ = size;
    return true;
}

void MappedFile::reset() {
    if (address_ != nullptr) ::munmap(address_, size_);
    address_ = nullptr;
    size_ = 0;
}

}  // namespace platform
}  // namespace cli
