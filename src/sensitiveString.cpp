/*
 * Keeps a secret encrypted in a block-sized buffer and decrypts it in place on request. assign()
 * pads and encrypts new content; unprotect() and protect() then have to alternate around each read
 * of c_str(). A failed encryption wipes the buffer and sets failed_, after which unprotect()
 * throws. Buffers are wiped by the string itself and again by their allocator when the storage is
 * released.
 */
#include "sensitiveString.h"

#include <string.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "platform/dataProtection.h"
#include "r_mem.h"

namespace cli {

namespace detail {

void (*sensitiveStorageReleased)(const void* data, std::size_t size) = nullptr;

void wipeAndRelease(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    R_MEM_cleanse(p, bytes);
    if (sensitiveStorageReleased != nullptr) sensitiveStorageReleased(p, bytes);
    ::operator delete(p);
}

}  // namespace detail

namespace {

void wipe(SensitiveString::Buffer& buffer) {
    if (!buffer.empty()) R_MEM_cleanse(buffer.data(), buffer.size());
}

}  // namespace

SensitiveString::SensitiveString() {
    char none = 0;
    assign(&none, &none);
}

SensitiveString::SensitiveString(std::string& source) {
    // An empty source gives an empty range of null pointers, which assign() neither copies nor
    // wipes.
    char* begin = source.empty() ? nullptr : &source[0];
    assign(begin, begin + source.size());
}

// Moving the vector hands over its storage without relocating the bytes, so encrypted content
// stays valid at its address.
SensitiveString::SensitiveString(SensitiveString&& other) noexcept
    : buffer_(std::move(other.buffer_)), failed_(other.failed_) {
    other.buffer_ = Buffer();
}

SensitiveString& SensitiveString::operator=(SensitiveString&& other) noexcept {
    if (this != &other) {
        wipe(buffer_);
        buffer_ = std::move(other.buffer_);
        failed_ = other.failed_;
        other.buffer_ = Buffer();
    }
    return *this;
}

SensitiveString::~SensitiveString() { wipe(buffer_); }

void SensitiveString::assign(char* begin, char* end) {
    const std::size_t length = static_cast<std::size_t>(end - begin);
    const std::size_t block = platform::protectionBlockSize;
    // The terminating zero byte lies inside the protected blocks.
    const std::size_t size = (length + 1 + block - 1) / block * block;
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("Sensitive string of more than 4gigs?");
    }
    try {
        // Old content is wiped by the allocator if the buffer moves.
        wipe(buffer_);
        buffer_.resize(size);
    } catch (...) {
        if (length != 0) R_MEM_cleanse(begin, length);
        throw;
    }
    if (length != 0) {
        ::memcpy(buffer_.data(), begin, length);
        R_MEM_cleanse(begin, length);
    }
    ::memset(buffer_.data() + length, 0, size - length);
    protect();
    if (failed_) {
        // A string that failed earlier does not encrypt; keep no plain text.
        wipe(buffer_);
        throw std::runtime_error("Failed to protect data");
    }
}

void SensitiveString::protect() {
    if (failed_) return;
    // Failure is reported through failed_ and not by an exception, which lets destructors call
    // this.
    if (!platform::protectMemory(buffer_.data(), buffer_.size())) {
        failed_ = true;
        wipe(buffer_);
    }
}

bool SensitiveString::unprotect() {
    if (failed_) throw std::runtime_error("Cannot operate on failed string. Data is already destroyed");
    if (!platform::unprotectMemory(buffer_.data(), buffer_.size())) {
        throw std::runtime_error("Failed to unprotect string");
    }
    return true;
}

const char* SensitiveString::c_str() const {
    // A moved-from string has no buffer and reads as empty text.
    return buffer_.empty() ? "" : reinterpret_cast<const char*>(buffer_.data());
}

bool SensitiveString::empty() {
    unprotect();
    const bool none = c_str()[0] == '\0';
    protect();
    return none;
}

}  // namespace cli
