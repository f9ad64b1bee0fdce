/*
 * AES: key schedules, the table-driven cores (Core2 and K8 table layouts),
 * the AES-NI cores, the XTS kernels and the AES implementation records.
 *
 * Table-driven schedule (264 bytes): rounds, key words, main table, last-round
 * table, then 60 round-key words in FIPS 197 byte order from byte 24.
 * AES-NI schedule (264 bytes): rounds, key length, then the round keys from
 * the first 16-byte boundary after the start (start + 16, rounded down).
 */
#ifndef CRYPTO_KERNEL_AES_R_AES_H
#define CRYPTO_KERNEL_AES_R_AES_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/cipher/r_ck_impl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C interface to AES code written for several processor families. A key is expanded
   into a caller-supplied schedule buffer, a further call derives the decryption form, and the
   block and mode functions then read that schedule through a const pointer while any IV, counter
   or tweak lives in a separate writable buffer. The two schedule layouts share one size but not
   their contents, so a schedule has to go back to the family that built it. The context-based
   process functions and the getters and selectors of implementation records form the layer above. */
#define R_AES_SCHEDULE_SIZE 264

/* With 8-byte pointers the members add up to 4 + 4 + 8 + 8 + 240 = 264 bytes, without padding.
   Adding, resizing or reordering a member breaks both R_AES_SCHEDULE_SIZE and the fixed offset of
   the round keys. */
typedef struct R_AES_SW_SCHEDULE {
    /* AES fixes this at nk + 6: a 16-byte key has nk 4 and 10 rounds, a 32-byte key has nk 8 and
       14 rounds. */
    int32_t rounds;
    int32_t nk;
    /* Held by pointer, so a byte copy of the schedule still refers to the same tables. */
    const void *main_table;
    const void *last_table;
    /* Sized for the longest key: 14 rounds need 15 round keys of four words, which is 60. A
       16-byte key needs 11 round keys, so 44 words. */
    uint32_t rk[60];
} R_AES_SW_SCHEDULE;

/* Software key expansion and equivalent-inverse schedule (table layout). */
int ri_aes_key_expand(void *schedule, const unsigned char *key, unsigned int key_len);
/* The equivalent inverse cipher uses the round keys in reverse order, with InvMixColumns applied
   to all but the first and last. Nothing in a schedule's type tells the two directions apart, so
   the caller has to keep track of which one a buffer holds. */
void ri_aes_key_invert(void *dst, const void *src);
int ri_aes_expand_key(void *schedule, const unsigned char *key, unsigned int key_len);
void ri_aes_decrypt_schedule(void *dst, const void *src);

/* Constant tables (read-only, shared by the families). */
const unsigned char *ri_aes_sbox(void);
const unsigned char *ri_aes_inv_sbox(void);
const void *ri_aes_core2_tables(int which); /* 0 enc main, 1 enc last, 2 dec main, 3 dec last */
const void *ri_aes_k8_tables(int which);

/* Core2 family. */
void ri_aes_core2_encrypt_blocks(unsigned char *block, const void *schedule);
/* Input and output share the one block pointer, so a caller that still needs the input must copy
   it first. */
void ri_aes_ecb_core2_64_decrypt_blocks(unsigned char *block, const void *schedule);
void ri_aes_cbc_core2_64_len_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                            const void *schedule, unsigned char *iv);
void ri_aes_cbc_core2_64_len_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                            const void *schedule, unsigned char *iv);
void ri_aes_ctr_core2_128_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter);
void ri_aes_ctr_core2_192_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter);
void ri_aes_ctr_core2_256_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter);
int ri_aes_core2_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                         unsigned int flags);
int ri_aes_core2_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                                 unsigned int flags);

/* K8 family. */
void ri_aes_k8_encrypt_blocks(unsigned char *block, const void *schedule);
/* Despite "len" in the name there is no length parameter; the signature is that of the other
   in-place block functions. */
void ri_aes_ecb_k8_64_len_decrypt_blocks(unsigned char *block, const void *schedule);
void ri_aes_k8_ecb_encrypt_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 R_CK_BLOCK_FN unused);
void ri_aes_k8_ecb_decrypt_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 R_CK_BLOCK_FN unused);
void ri_aes_cbc_k8_64_len_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                         unsigned char *iv);
void ri_aes_cbc_k8_64_len_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                         unsigned char *iv);
void ri_aes_ctr_k8_128_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                              unsigned char *counter);
void ri_aes_ctr_k8_192_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                              unsigned char *counter);
void ri_aes_ctr_k8_256_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                              unsigned char *counter);
int ri_aes_k8_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                      unsigned int flags);
int ri_aes_k8_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                              unsigned int flags);

/* AES-NI family. Callable directly; the caller makes sure the processor has
 * AES-NI (and SSE4.1 for the CTR function). */
int ri_aes_ni_expand_key(void *schedule, const unsigned char *key, unsigned int key_len);
/* The round keys sit at start + 16 rounded down to a 16-byte boundary, so their offset depends on
   the buffer's address: 16 for a start at 0x1000, but 8 for a start at 0x1008. A plain byte copy
   to a buffer with a different alignment would leave the keys where readers do not look. */
void ri_aes_ni_decrypt_schedule(void *dst, const void *src);
void ri_aes_ni_encrypt_blocks(unsigned char *block, const void *schedule);
void ri_aes_ecb_x86_intel_decrypt_blocks(unsigned char *block, const void *schedule);
void ri_aes_ni_ecb_encrypt_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 R_CK_BLOCK_FN unused);
void ri_aes_ni_ecb_decrypt_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 R_CK_BLOCK_FN unused);
void ri_aes_cbc_x86_intel_len_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                             const void *schedule, unsigned char *iv);
void ri_aes_cbc_x86_intel_len_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                             const void *schedule, unsigned char *iv);
/* One entry point serves every key length, where the table-driven families declare three; the
   round count at the front of the schedule tells the lengths apart. */
void ri_aes_ctr_x86_intel_len_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                             const void *schedule, unsigned char *counter);
/* Also finishes the tail for the vector kernels, continuing from the tweak they leave behind. The
   length may then not be a multiple of 16: for 280 bytes the vector loop takes 256 and passes on
   24, while for 264 bytes the remaining 8 are below one block and this is not called. */
void ri_xts_aesni_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak);
void ri_xts_aesni_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak);
/* Same signature as ri_xts_aesni_encrypt, but ri_xts_kernel does not return this pair. */
void ri_aes_ni_xts_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *tweak);
void ri_aes_ni_xts_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *tweak);
/* XTS whole blocks with the vector AES instructions (the caller makes sure
 * the processor has AES-NI, AVX2, VAES and VPCLMULQDQ, and AVX-512 F, BW and
 * VL for the 4-lane forms). */
void ri_xts_vaes2_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak);
/* Tweaks advance by alpha^16 per group exactly as in encryption; just the round instructions
   differ. Round keys are applied from the first stored to the last in both directions, so this
   needs the decryption schedule. The tweak passed in is XORed onto the data as it stands, so it
   must already be encrypted. */
void ri_xts_vaes2_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak);
/* Holds sixteen blocks in four registers, where the 2-lane form needs eight. For 400 bytes, or 25
   blocks, one group covers 256 bytes, the tweak is stored back as T times alpha^16, and the other
   nine blocks go to ri_xts_aesni_encrypt. A round count other than 10 or 12 is run as 14. */
void ri_xts_vaes4_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak);
/* Each group loads all sixteen blocks before storing any, so the vector loop can work with in
   equal to out. With out 16 bytes ahead of in, a group would overwrite the first input block of
   the next. */
void ri_xts_vaes4_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak);
/* The widest XTS whole-block kernel this processor (after the feature
 * mask) runs, given AES-NI: 4-lane or 2-lane vector AES, else AES-NI. */
R_CK_LEN_FN ri_xts_kernel(int encrypt);
int ri_aes_ni_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                      unsigned int flags);
int ri_aes_ni_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                              unsigned int flags);
/* Portable XTS over a table-driven schedule pair (reference for the kernels). */
void ri_xts_sw_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                      unsigned char *tweak, int encrypt);

/* Process slots shared by the families. */
int ri_aes_ctr_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                       void *state);
/* The process functions take out before in, the reverse of the kernels above. With two writable
   buffers, swapped arguments still compile. */
int ri_aes_ctr_x86_intel_len_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in,
                                     unsigned int len, void *state);
int ri_aes_ecb_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                       void *state);
int ri_aes_cbc_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                       void *state);
int ri_aes_cfb64_128_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                             void *state);
/* Takes a size_t length, unlike the process function, whose unsigned int limits one call to less
   than 4 GiB. */
int ri_aes_cfb64_128_encrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len,
                             void *state);
int ri_aes_cfb64_128_decrypt(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len,
                             void *state);

/* Record getters. */
const R_CK_CIPHER_IMPL *ri_impl_aes_ctr_core2_64_3len(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ctr_k8_64_3len(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ctr_x86_intel_len(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ofb128_core2_64(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ofb128_k8_64(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ofb128_x86_intel(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb64_128_core2_64(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb64_128_k8_64(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb64_128_x86_intel(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb128_core2_64(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb128_k8_64(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb128_x86_intel(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ecb_core2_64(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ecb_k8_64_len(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ecb_x86_intel_len(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_ecb_x86_intel(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cbc_core2_64_len(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cbc_k8_64_len(void);
const R_CK_CIPHER_IMPL *ri_impl_aes_cbc_x86_intel_len(void);

/* Selectors and candidate-list builders. */
const R_CK_CIPHER_IMPL *ri_aes_ecb_select(void);
/* Takes no arguments, so the choice cannot depend on a key or a context. */
const R_CK_CIPHER_IMPL *ri_aes_cbc_select(void);
const R_CK_CIPHER_IMPL *ri_aes_ctr_select(void);
const R_CK_CIPHER_IMPL *ri_aes_ofb128_select(void);
const R_CK_CIPHER_IMPL *ri_aes_cfb128_select(void);
const R_CK_CIPHER_IMPL *ri_aes_cfb64_128_select(void);
/* Both the list and the records it points to are const, so callers can neither reorder the
   candidates nor change a record through it. */
const R_CK_CIPHER_IMPL *const *ri_list_aes_ecb(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_aes_cbc(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_aes_ctr(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_aes_ofb128(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_aes_cfb128(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_aes_cfb64_128(int *all_usable);

#ifdef __cplusplus
}
#endif

#endif
