// Memory hints to the operating system.
#pragma once

#include <cstddef>
#include <cstdio>

namespace cli {
namespace platform {

// Asks the system to back the whole pages inside [data, data + size) with
// memory now, in one call, instead of one page fault each as a large buffer
// is first written. Only a hint: the contents stay as they are, and false
// (nothing done) where the system cannot or the range holds no whole page.
bool backPagesNow(void* data, std::size_t size);

// Keeps the process out of core dumps for the rest of its life (a quit, a
// crash), and other processes of the user from reading its memory: the
// password, the passcode, the session's cookie and token and the TLS keys
// lie in many places no single wipe reaches. False when the system refuses.
bool keepOutOfCoreDumps();

// The first bytes of an open file mapped read-only into memory, its pages read
// in at once; unmapped when destroyed. A text that is only read is then taken
// from the file's cached pages instead of copied into new memory.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps `size` bytes of `file` from its start (replacing any earlier
    // mapping); false, with nothing mapped, when it cannot (or `size` is 0).
    // With `populate` false the pages are read when first touched: for a
    // text of which only some parts are read.
    bool map(std::FILE* file, std::size_t size, bool populate = true);
    // Maps `room` bytes of a file that is still being written through a
    // descriptor open for reading too, shared, so that every byte written
    // after the mapping is seen through it; only the bytes written so far
    // may be read (a page wholly past the file's end is no memory).
    bool mapWhileWritten(std::FILE* file, std::size_t room);
    void reset();
    // Null while nothing is mapped.
    const char* data() const { return static_cast<const char*>(address_); }
    std::size_t size() const { return size_; }

private:
    bool mapWith(std::FILE* file, std::size_t size, int flags);

    void* address_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform
}  // namespace cli
