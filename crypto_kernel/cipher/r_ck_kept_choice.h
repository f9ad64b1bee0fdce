/*
 * A cipher selector's choice kept with the processor-feature generation it
 * was made under: every new cipher object asks its selector, and the
 * features are tested again only when they changed (a probe, an override or
 * a mask moves the generation).
 */
#ifndef CRYPTO_KERNEL_CIPHER_R_CK_KEPT_CHOICE_H
#define CRYPTO_KERNEL_CIPHER_R_CK_KEPT_CHOICE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_cpu.h"

/* kept holds the generation in its high half and, in its low half, a mark
 * and the position pick() gave among the n candidates. */
template <typename Pick>
const R_CK_CIPHER_IMPL *r_ck_kept_choice(std::atomic<uint64_t> &kept, const R_CK_CIPHER_IMPL *const *candidates,
                                         size_t n, Pick pick)
{
    constexpr uint64_t kMark = 0x80000000u;
    const uint64_t generation = r_cpu_features_generation();
    const uint64_t seen = kept.load(std::memory_order_acquire);
    size_t pos = 0;
    if ((seen >> 32) == generation && (seen & kMark)) {
        pos = static_cast<size_t>(seen & 0xffu);
    } else {
        pos = pick();
        kept.store(generation << 32 | kMark | pos, std::memory_order_release);
    }
    return pos < n ? candidates[pos] : nullptr;
}

#endif
