// Helpers shared by the digest, MAC and KDF sources.
#ifndef CRYPTO_KERNEL_DIGEST_R_CK_DIGEST_LOCAL_H
#define CRYPTO_KERNEL_DIGEST_R_CK_DIGEST_LOCAL_H

#include <stdint.h>
#include <string.h>

// A state layout word: kind in bits 0-3, stored width less one in bits 4-6,
// in-memory width less one in bits 7-9, offset in bits 11-22, count in 23-31.
#define R_CK_LAYOUT(kind, stored, inmem, offset, count)                                                             \
    ((uint32_t)(kind) | ((uint32_t)((stored)-1) << 4) | ((uint32_t)((inmem)-1) << 7) | ((uint32_t)(offset) << 11) | \
     ((uint32_t)(count) << 23))

// Building the word byte by byte works at any alignment and on any host byte order. The casts come
// before the shifts so that a first byte of 0x80 or more does not shift into the sign bit of an
// int. Bytes 01 02 03 04 give 0x01020304.
static inline uint32_t ri_load_be32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline void ri_store_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
static inline uint64_t ri_load_be64(const unsigned char *p)
{
    return ((uint64_t)ri_load_be32(p) << 32) | ri_load_be32(p + 4);
}
static inline void ri_store_be64(unsigned char *p, uint64_t v)
{
    ri_store_be32(p, (uint32_t)(v >> 32));
    ri_store_be32(p + 4, (uint32_t)v);
}
// The memcpy allows an unaligned p. The bytes keep host order, so 01 02 03 04 reads as 0x04030201
// on a little-endian host.
static inline uint32_t ri_load_le32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

#ifdef __cplusplus
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
extern "C" {
extern const R_CK_DIGEST_DRIVER ri_drv_md64_le;
extern const R_CK_DIGEST_DRIVER ri_drv_md64_be;
extern const R_CK_DIGEST_DRIVER ri_drv_md128;
extern const R_CK_DIGEST_DRIVER ri_drv_keccak;
extern const R_CK_DIGEST_DRIVER ri_drv_md16;
extern const R_CK_DIGEST_DRIVER ri_drv_md32;
extern const R_CK_DIGEST_DRIVER ri_drv_null;
}
#endif

// Adds 7 and then clears the low three bits: 13 becomes 20 and then 16, while 0 and 16 stay as
// they are. n must not exceed 0xFFFFFFF8, or the sum wraps to 0.
static inline uint32_t ri_round8(uint32_t n)
{
    return (n + 7u) & ~7u;
}

#endif
