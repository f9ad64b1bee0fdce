/*
 * The "via ace" AES family: records over the five XCRYPT operations of the
 * PadLock engine (ECB, CBC, CFB, OFB, CTR), reached through a table of
 * functions. The table in use at start is a software model of the
 * instructions, which checks their operand rules (16-byte alignment of key,
 * control word and IV; data alignment unless the control word's bit 0x20
 * allows otherwise; consistent round count and key size) and counts every
 * violation as a fault instead of running it.
 *
 * Schedule area (432 bytes) from its first 16-byte boundary A: round count
 * at A + 8, key length at A + 12, key material at A + 32 (the key itself
 * for 16-byte keys, round keys in FIPS 197 byte order otherwise), the
 * control word at A + 272 and an eight-block bounce buffer at A + 288.
 */
#ifndef CRYPTO_KERNEL_AES_R_AES_ACE_H
#define CRYPTO_KERNEL_AES_R_AES_ACE_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/cipher/r_ck_impl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_AES_ACE_SCHEDULE_SIZE 432

/* Control-word bits. */
#define R_ACE_CW_ROUNDS 0xFu
#define R_ACE_CW_UNALIGNED 0x20u
#define R_ACE_CW_SOFT_KEY 0x80u
#define R_ACE_CW_DECRYPT 0x200u
#define R_ACE_CW_KEY_SIZE_SHIFT 10
#define R_ACE_CW_KEY_SIZE 0xC00u

/* The XCRYPT operations: destination, source, key material, block count,
 * control word; all but ECB also the 16-byte IV or counter block. CBC, CFB
 * and OFB leave the last chaining block in iv; CTR advances the counter
 * block's bytes 14-15 as one big-endian 16-bit number, wrapping without
 * carry into byte 13. */
typedef void (*R_ACE_XCRYPT_ECB_FN)(unsigned char *out, const unsigned char *in, const void *key, size_t count,
                                    const void *cword);
typedef void (*R_ACE_XCRYPT_IV_FN)(unsigned char *out, const unsigned char *in, const void *key, size_t count,
                                   const void *cword, unsigned char *iv);
typedef struct R_ACE_XCRYPT_OPS {
    R_ACE_XCRYPT_ECB_FN ecb;
    R_ACE_XCRYPT_IV_FN cbc;
    R_ACE_XCRYPT_IV_FN cfb;
    R_ACE_XCRYPT_IV_FN ofb;
    R_ACE_XCRYPT_IV_FN ctr;
} R_ACE_XCRYPT_OPS;

/* The software model of the instructions. */
const R_ACE_XCRYPT_OPS *ri_ace_xcrypt_model(void);
/* Installs the operations the records call (null: the model); returns the
 * table that was in use. */
const R_ACE_XCRYPT_OPS *ri_ace_xcrypt_install(const R_ACE_XCRYPT_OPS *ops);
/* Operand-rule violations the model has refused since the last reset. */
uint32_t ri_ace_model_faults(void);
void ri_ace_model_reset_faults(void);

/* The operations through the installed table. */
void ri_ace_xcrypt_ecb(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword);
void ri_ace_xcrypt_cbc(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword,
                       unsigned char *iv);
void ri_ace_xcrypt_cfb(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword,
                       unsigned char *iv);
void ri_ace_xcrypt_ofb(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword,
                       unsigned char *iv);
void ri_ace_xcrypt_ctr(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword,
                       unsigned char *iv);

/* Set-key slots, the single-block operation (entries 0 and 1 of the core
 * tables) and the multi-block ECB (entries 2 and 3). */
int ri_aes_ace_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                       unsigned int flags);
int ri_aes_ace_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                               unsigned int flags);
void ri_aes_ace_encrypt_blocks(unsigned char *block, const void *schedule);
void ri_aes_ace_ecb_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          R_CK_BLOCK_FN unused);

/* Process slots. */
int ri_aes_ecb_via_ace_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                               void *state);
int ri_aes_cbc_via_ace_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                               void *state);
int ri_aes_ctr_via_ace_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                               void *state);
int ri_aes_ofb128_via_ace_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                  void *state);
int ri_aes_cfb128_via_ace_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                  void *state);

/* Record getters. */
const R_CK_CIPHER_IMPL *ri_impl_aes_ecb_via_ace(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cbc_via_ace(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ctr_via_ace(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ofb128_via_ace(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb128_via_ace(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb64_128_via_ace(void);

#ifdef __cplusplus
}
#endif

#endif
