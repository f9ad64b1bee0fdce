// Stand-in for the process-only memory protection: buffers of whole 16-byte
// blocks are encrypted in place with a key that exists only in this process.
//
// The key is 32 random bytes from the kernel, kept in a locked page that is
// left out of core dumps. Each buffer is enciphered with a ChaCha20 key stream
// whose nonce is the buffer's address and size, so two live buffers never share
// a key stream; protecting and unprotecting are the same operation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cli {
namespace platform {

constexpr std::size_t protectionBlockSize = 16;

// Both fail when the size is not a whole number of blocks (or exceeds 32 bits)
// or when no key can be had. A buffer must be unprotected at the address at
// which it was protected.
bool protectMemory(void* data, std::size_t size);
bool unprotectMemory(void* data, std::size_t size);

// The ChaCha20 stream cipher (RFC 8439): XORs the key stream that starts at
// block `counter` into `data`.
void chacha20Xor(const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t counter, std::uint8_t* data,
                 std::size_t size);

}  // namespace platform
}  // namespace cli
