// Shared helpers of the digest tests.
#ifndef TESTS_TOOLKIT_DIGEST_DIGEST_TEST_UTIL_H
#define TESTS_TOOLKIT_DIGEST_DIGEST_TEST_UTIL_H

#include <string>
#include <vector>

#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"

namespace digest_test {

using Bytes = std::vector<unsigned char>;

// A processor feature mask in force for the life of the object.
struct Masked {
    explicit Masked(const uint32_t* mask) { r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS); }
    // Clears the mask instead of putting back an earlier one, so lifetimes must not overlap: the
    // inner object's end would also drop the outer one's mask.
    ~Masked() { r_cpu_features_mask_clear(); }
    // A copy's destructor would clear the mask while the original still counts on it.
    Masked(const Masked&) = delete;
    Masked& operator=(const Masked&) = delete;
};

inline std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Takes two digits at a time and ignores an odd last one, so "abc" gives the single byte 0xab. A
// pair that does not start a hex number makes std::stoi throw.
inline Bytes unhex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Repeatable test bytes: the same seed gives the same sequence, and a shorter result is a prefix
// of a longer one. The arithmetic wraps at 32 bits.
inline Bytes pattern(size_t n, unsigned seed = 1) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        // Bits 16 to 23 are used because the low bits of a generator modulo a power of two repeat
        // after short periods.
        b[i] = (unsigned char)(x >> 16);
    }
    return b;
}

inline bool usable(const R_CK_DIGEST_IMPL* impl) {
    return r_ck_digest_method_usable(impl, nullptr, R_CK_DI_USABLE) != 0;
}

// A fixture that owns a memory object.
struct MemHolder {
    R_MEM* mem = nullptr;
    MemHolder() { R_MEM_new_default(&mem); }
    ~MemHolder() { R_MEM_delete(&mem); }
};

// Digest of data through a fresh context, fed in pieces of `piece` bytes
// (0 = one piece).
inline Bytes run_digest(const R_CK_DIGEST_IMPL* impl, R_MEM* mem, const Bytes& data, size_t piece = 0) {
    R_CK_DIGEST_CTX* ctx = nullptr;
    if (r_ck_digest_ctx_new(&ctx, impl, mem) != 0) return {};
    r_ck_digest_ctx_init(ctx);
    if (piece == 0) {
        r_ck_digest_ctx_update(ctx, data.data(), (unsigned)data.size());
    } else {
        // The last piece is cut to what remains: 10 bytes in pieces of 4 go in as 4, 4 and 2.
        // Empty data makes no update call here, but one of length zero when piece is 0.
        for (size_t off = 0; off < data.size(); off += piece) {
            const size_t n = std::min(piece, data.size() - off);
            r_ck_digest_ctx_update(ctx, data.data() + off, (unsigned)n);
        }
    }
    Bytes out(impl->digest_len);
    // An empty result is how a caller sees failure, from here or from creating the context.
    if (r_ck_digest_ctx_final(ctx, out.data()) != 0) out.clear();
    r_ck_digest_ctx_free(ctx);
    return out;
}

}  // namespace digest_test

#endif
