/*
 * Constant-time masks and selection on 32-bit words: each answers all ones or
 * all zeros without branching on its arguments, for checks on secrets
 * (padding, tags) whose outcome must not show in the time taken.
 */
#ifndef CRYPTO_KERNEL_CORE_R_CT_H
#define CRYPTO_KERNEL_CORE_R_CT_H

#include <stdint.h>

/* x itself, but the optimiser no longer knows what it holds: a mask passed
 * through here stays a mask, where knowing it is all ones or zero would let
 * the optimiser turn a masked select back into a branch or a table index on
 * the secret (clang at -O2 does). */
static inline uint64_t ri_ct_barrier64(uint64_t x)
{
    __asm__("" : "+r"(x));
    return x;
}

static inline uint32_t ri_ct_mask_nonzero(uint32_t x)
{
    return (uint32_t)0 - ((x | ((uint32_t)0 - x)) >> 31);
}
static inline uint32_t ri_ct_mask_eq(uint32_t a, uint32_t b)
{
    return ~ri_ct_mask_nonzero(a ^ b);
}
static inline uint32_t ri_ct_mask_ne(uint32_t a, uint32_t b)
{
    return ri_ct_mask_nonzero(a ^ b);
}
static inline uint32_t ri_ct_mask_lt(uint32_t a, uint32_t b)
{
    return (uint32_t)0 - ((a - b) >> 31);
}
static inline uint32_t ri_ct_select_uint(uint32_t flag, uint32_t a, uint32_t b)
{
    const uint32_t m = ri_ct_mask_nonzero(flag);
    return (a & m) | (b & ~m);
}

#endif
