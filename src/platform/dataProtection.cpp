/*
 * Encrypts and decrypts memory buffers in place with one random key per process. Both public calls
 * run applyKeyStream, which checks the size, fetches the key, derives a nonce and hands over to
 * chacha20Xor, which draws 64 bytes of key stream at a time from chachaBlock. The only shared
 * state is the key pointer inside processKey, set on first use. Nothing records whether a buffer
 * is protected at the moment, so callers must pair the calls: protecting twice gives the plain
 * bytes back.
 */
#include "platform/dataProtection.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "r_mem.h"

namespace cli {
namespace platform {

namespace {

const std::size_t keySize = 32;

// The count must lie between 1 and 31, since a shift by 32 bits is undefined; the callers pass 16,
// 12, 8 and 7.
inline std::uint32_t rotateLeft(std::uint32_t value, int count) { return (value << count) | (value >> (32 - count)); }

inline void quarterRound(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] ^= x[a];
    x[d] = rotateLeft(x[d], 16);
    x[c] += x[d];
    x[b] ^= x[c];
    x[b] = rotateLeft(x[b], 12);
    x[a] += x[b];
    x[d] ^= x[a];
    x[d] = rotateLeft(x[d], 8);
    x[c] += x[d];
    x[b] ^= x[c];
    x[b] = rotateLeft(x[b], 7);
}

// Built from shifts, so host byte order and alignment do not matter: bytes 01 02 03 04 give
// 0x04030201.
inline std::uint32_t loadLittleEndian(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void chachaBlock(const std::uint32_t input[16], std::uint8_t output[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = input[i];
    // Each pass is two rounds, four columns and then four diagonals of the 4x4 state, which makes
    // 20 in all.
    for (int round = 0; round < 10; ++round) {
        quarterRound(x, 0, 4, 8, 12);
        quarterRound(x, 1, 5, 9, 13);
        quarterRound(x, 2, 6, 10, 14);
        quarterRound(x, 3, 7, 11, 15);
        quarterRound(x, 0, 5, 10, 15);
        quarterRound(x, 1, 6, 11, 12);
        quarterRound(x, 2, 7, 8, 13);
        quarterRound(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) {
        // Adding the input back keeps the rounds from being run backwards from the output to the
        // key.
        std::uint32_t word = x[i] + input[i];
        output[4 * i] = static_cast<std::uint8_t>(word);
        output[4 * i + 1] = static_cast<std::uint8_t>(word >> 8);
        output[4 * i + 2] = static_cast<std::uint8_t>(word >> 16);
        output[4 * i + 3] = static_cast<std::uint8_t>(word >> 24);
    }
    R_MEM_cleanse(x, sizeof x);
}

// The process key, in a page of its own that is locked in memory (not swapped)
// and left out of core dumps. Null when no key can be had.
std::uint8_t* processKey() {
    static std::once_flag once;
    static std::uint8_t* key = nullptr;
    // Concurrent first callers wait here. A failure also returns normally and so uses up the flag:
    // the key then stays null for the life of the process.
    std::call_once(once, [] {
        long pageSize = ::sysconf(_SC_PAGESIZE);
        std::size_t length = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096;
        void* page = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return;
        ::madvise(page, length, MADV_DONTDUMP);
        if (::mlock(page, length) != 0) {
            // Without the right to lock memory the key stays out of core dumps
            // but may reach swap; losing every secret would be worse.
        }
        std::uint8_t* bytes = static_cast<std::uint8_t*>(page);
        std::size_t filled = 0;
        // getrandom may be interrupted or return fewer bytes than asked, so the loop adds up the
        // parts.
        while (filled < keySize) {
            ssize_t got = ::getrandom(bytes + filled, keySize - filled, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                R_MEM_cleanse(bytes, keySize);
                ::munmap(page, length);
                return;
            }
            filled += static_cast<std::size_t>(got);
        }
        // Set only once all 32 bytes are in, so a partly filled key is never returned.
        key = bytes;
    });
    return key;
}

bool applyKeyStream(void* data, std::size_t size) {
    // The nonce has four bytes for the size, hence the upper limit. A size of 48 passes, 40 is
    // refused.
    if (size % protectionBlockSize != 0 || size > 0xFFFFFFFFu) return false;
    // An empty buffer succeeds even when there is no key.
    if (size == 0) return true;
    const std::uint8_t* key = processKey();
    if (key == nullptr) return false;
    std::uint8_t nonce[12];
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(data);
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(address >> (8 * i));
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i));
    chacha20Xor(key, nonce, 0, static_cast<std::uint8_t*>(data), size);
    return true;
}

}  // namespace

void chacha20Xor(const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t counter, std::uint8_t* data,
                 std::size_t size) {
    std::uint32_t state[16];
    state[0] = 0x61707865u;
    state[1] = 0x3320646eu;
    state[2] = 0x79622d32u;
    state[3] = 0x6b206574u;
    for (int i = 0; i < 8; ++i) state[4 + i] = loadLittleEndian(key + 4 * i);
    state[12] = counter;
    for (int i = 0; i < 3; ++i) state[13 + i] = loadLittleEndian(nonce + 4 * i);
    std::uint8_t stream[64];
    std::size_t done = 0;
    while (done < size) {
        chachaBlock(state, stream);
        ++state[12];
        // The last chunk may be short: 80 bytes take 64 and then 16, and the rest of that block is
        // dropped.
        std::size_t chunk = size - done < sizeof stream ? size - done : sizeof stream;
        for (std::size_t i = 0; i < chunk; ++i) data[done + i] ^= stream[i];
        done += chunk;
    }
    // The stream would reveal the data it was XORed with, and the state holds the key itself.
    R_MEM_cleanse(stream, sizeof stream);
    R_MEM_cleanse(state, sizeof state);
}

bool protectMemory(void* data, std::size_t size) { return applyKeyStream(data, size); }

bool unprotectMemory(void* data, std::size_t size) { return applyKeyStream(data, size); }

}  // namespace platform
}  // namespace cli
