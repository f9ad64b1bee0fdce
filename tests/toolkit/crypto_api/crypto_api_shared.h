// Helpers that several of the crypto API tests use alike.
#ifndef TESTS_TOOLKIT_CRYPTO_API_CRYPTO_API_SHARED_H
#define TESTS_TOOLKIT_CRYPTO_API_CRYPTO_API_SHARED_H

#include <cstddef>
#include <vector>

#include "crypto_kernel/kind/r_ck_kind.h"

namespace cryptoapitest {

// Kind-table entries that make and free nothing, for tables that only need
// to exist.
inline int nopNew(R_KALG*, const R_RES_ITEM*) { return 0; }
inline void nopFree(R_KALG*) {}

// n bytes of a fixed pattern that differs with the seed.
inline std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + seed * 7 + 1);
    return b;
}

}  // namespace cryptoapitest

#endif  // TESTS_TOOLKIT_CRYPTO_API_CRYPTO_API_SHARED_H
