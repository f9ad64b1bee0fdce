// A secret (password, passcode) kept encrypted in process memory in whole
// 16-byte blocks, opened only around each use and wiped before its memory is
// given back.
//
// Pattern of use: unprotect(), read c_str() for the one call that needs it,
// protect() again at once (also when that call fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace cli {

namespace detail {

// Test hook: when set, called with every block of secret storage after it was
// wiped and before it is freed.
extern void (*sensitiveStorageReleased)(const void* data, std::size_t size);

// Wipes every block it gives back, so no copy of a secret outlives its storage,
// whether the vector grows, moves or dies.
template <class T>
struct WipingAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept;

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const WipingAllocator<U>&) const noexcept {
        return false;
    }
};

void wipeAndRelease(void* p, std::size_t bytes) noexcept;

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    wipeAndRelease(p, n * sizeof(T));
}

}  // namespace detail

class SensitiveString {
public:
    using Buffer = std::vector<std::uint8_t, detail::WipingAllocator<std::uint8_t>>;

    // An empty secret.
    SensitiveString();
    // Takes the source's characters; the source is left holding only zero bytes
    // (its length unchanged).
    explicit SensitiveString(std::string& source);
    // Takes over the other's buffer; the other is left with none.
    SensitiveString(SensitiveString&& other) noexcept;
    SensitiveString& operator=(SensitiveString&& other) noexcept;
    SensitiveString(const SensitiveString&) = delete;
    SensitiveString& operator=(const SensitiveString&) = delete;

    // Wipes the whole buffer, then frees it.
    virtual ~SensitiveString();

    // Encrypts the buffer in place; on failure the buffer is wiped and the
    // string is failed for good.
    virtual void protect();
    // Decrypts the buffer in place; returns true. Throws std::runtime_error on a
    // failed string or a failed decryption.
    virtual bool unprotect();

    // Takes [begin, end) as the new secret, overwrites those source bytes with
    // zeros and protects. Throws std::runtime_error "Sensitive string of more
    // than 4gigs?" or "Failed to protect data".
    void assign(char* begin, char* end);

    // The plain text (up to the first zero byte), between unprotect and protect.
    const char* c_str() const;
    // True when the secret holds no character; the string is protected again
    // afterwards.
    bool empty();

protected:
    // The secret followed by zero bytes, a whole number of 16-byte blocks;
    // encrypted while protected. Protected content is bound to the storage it
    // was protected in: unprotect it where it lies (moving the vector is fine,
    // copying its bytes elsewhere is not).
    Buffer buffer_;
    // Protecting failed: the content is wiped and the string unusable.
    bool failed_ = false;
};

// Opens a secret for one use and protects it again at the end of the scope
// (a failure to protect is left to the secret, which is wiped then).
class Unprotected {
public:
    explicit Unprotected(SensitiveString& secret) : secret_(secret) { secret_.unprotect(); }
    ~Unprotected() {
        try {
            secret_.protect();
        } catch (...) {}
    }
    Unprotected(const Unprotected&) = delete;
    Unprotected& operator=(const Unprotected&) = delete;
    const char* c_str() const { return secret_.c_str(); }

private:
    SensitiveString& secret_;
};

}  // namespace cli
