/*
 * Reading an AES-NI key schedule area (see r_aes.h): the round count at its
 * start and the round keys from the first 16-byte boundary after it.
 */
#ifndef CRYPTO_KERNEL_AES_R_AES_NI_SCHEDULE_H
#define CRYPTO_KERNEL_AES_R_AES_NI_SCHEDULE_H

#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

inline const __m128i *ri_aes_ni_round_keys(const void *schedule)
{
    return reinterpret_cast<const __m128i *>((reinterpret_cast<uintptr_t>(schedule) + 16) &
                                             ~static_cast<uintptr_t>(15));
}

inline int ri_aes_ni_rounds(const void *schedule)
{
    int32_t r;
    memcpy(&r, schedule, 4);
    return r;
}

#endif
