/*
 * One MAC-then-encrypt record under AES-CBC and HMAC-SHA256 or HMAC-SHA1:
 * the MAC over the record header and payload, then CBC encryption of the
 * payload, MAC and padding. The one-pass kernel (AES-NI with the SHA
 * extensions) encrypts payload blocks between the rounds of the hash, so
 * that the dependent chains of CBC encryption and of the hash run side by
 * side; its portable twin hashes, then encrypts, with the table-driven cores.
 * Both give the same bytes.
 */
#ifndef CRYPTO_KERNEL_AES_R_AES_CBC_HMAC_H
#define CRYPTO_KERNEL_AES_R_AES_CBC_HMAC_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/aes/r_aes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernels. */
#define R_CK_CBC_HMAC_PORTABLE 0
#define R_CK_CBC_HMAC_STITCH_NI 1

/* MAC digests. */
#define R_CK_CBC_HMAC_SHA1 1
#define R_CK_CBC_HMAC_SHA256 2

/* Bytes of the MAC input ahead of the payload (sequence, type, version,
 * length), of the longest MAC, and of an AES block. */
#define R_CK_CBC_HMAC_HEADER 13
#define R_CK_CBC_HMAC_MAX_MAC 32
#define R_CK_CBC_HMAC_BLOCK 16
/* Bytes a sealed record can grow behind its payload: MAC and padding. */
#define R_CK_CBC_HMAC_MAX_GROWTH (R_CK_CBC_HMAC_MAX_MAC + R_CK_CBC_HMAC_BLOCK)

typedef struct R_CK_CBC_HMAC {
    union {
        unsigned char bytes[R_AES_SCHEDULE_SIZE];
        R_AES_SW_SCHEDULE sw;
    } schedule;                            /* encryption schedule of the kernel's AES */
    unsigned char iv[R_CK_CBC_HMAC_BLOCK]; /* the CBC chaining value, carried from record to record */
    uint32_t inner[8];                     /* chaining words after the HMAC key ^ ipad block */
    uint32_t outer[8];                     /* ... after the key ^ opad block */
    int32_t kind;
    int32_t digest;
} R_CK_CBC_HMAC;

/* The fastest kernel the processor runs (through the processor-feature
 * mechanism, so a feature mask is honoured). */
int ri_cbc_hmac_kind(void);

/* MAC bytes of a digest (20 or 32), 0 for an unknown one. */
int ri_cbc_hmac_mac_size(int digest);

/* Keys ctx for kind and digest: AES key of 16, 24 or 32 bytes, HMAC key of
 * at most 64 bytes, the 16-byte initial chaining value. 0, or -1 for a size,
 * digest or kind outside these or a kernel the processor does not run (ctx
 * is then wiped). */
int ri_cbc_hmac_init(R_CK_CBC_HMAC *ctx, int kind, int digest, const unsigned char *key, unsigned int key_len,
                     const unsigned char *mac_key, unsigned int mac_key_len, const unsigned char *iv);

/* Seals one record in place. buf holds lead bytes (a multiple of 16) sent
 * encrypted but outside the MAC (an explicit IV, or none), then len payload
 * bytes, and has room for R_CK_CBC_HMAC_MAX_GROWTH more. The MAC of header
 * (R_CK_CBC_HMAC_HEADER bytes) and payload goes behind the payload, then the
 * least padding of bytes that each hold its count less one, and the whole is
 * CBC-encrypted under the carried chaining value. Returns the sealed
 * length. */
size_t ri_cbc_hmac_seal(R_CK_CBC_HMAC *ctx, const unsigned char *header, unsigned char *buf, size_t lead, size_t len);

/* Wipes ctx. */
void ri_cbc_hmac_cleanse(R_CK_CBC_HMAC *ctx);

#ifdef __cplusplus
}
#endif

#endif
