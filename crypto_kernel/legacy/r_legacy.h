/*
 * The older block and stream ciphers of the kernel: DES, triple DES and
 * DES-X, RC2, RC4 and RC5-32. Key schedules, block and keystream functions,
 * the implementation records with their selectors, and the init slots of
 * the DES and RC2 cipher objects. Everything at the record level returns
 * kernel status codes; the init slots return toolkit codes.
 */
#ifndef CRYPTO_KERNEL_LEGACY_R_LEGACY_H
#define CRYPTO_KERNEL_LEGACY_R_LEGACY_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A candidate list of one record (storage: two entries). */
const R_CK_CIPHER_IMPL *const *ri_legacy_single_list(const R_CK_CIPHER_IMPL *rec, const R_CK_CIPHER_IMPL **storage,
                                                     int *all_usable);
/* The in-place block form: 8 bytes as two little-endian 32-bit words. */
void ri_legacy_words_to_bytes(const uint32_t *w, unsigned char *b);
void ri_legacy_bytes_to_words(const unsigned char *b, uint32_t *w);

/* ---- DES ---------------------------------------------------------------- */

#define R_DES_ROUNDS 16
/* One DES schedule: the round tables and, per round in the order applied,
 * the eight 6-bit subkey groups of FIPS 46-3 (group 1 first). */
typedef struct R_DES_SCHEDULE {
    const void *tables;
    uint8_t k[R_DES_ROUNDS][8];
} R_DES_SCHEDULE;
#define R_DES_SCHEDULE_SIZE 136
#define R_DES3_SCHEDULE_SIZE 408
#define R_DESX_AREA_SIZE 32

/* Schedules (parity bits ignored; no key is refused here). */
int ri_des_key_expand(void *schedule, const unsigned char key[8]);
void ri_des_key_invert(void *dst, const void *src);
/* 16 or 24 key bytes: E(K1), D(K2), E(K3 or K1); 10013 otherwise. */
int ri_des3_key_expand(void *schedule, const unsigned char *key, unsigned int key_len);
void ri_des3_key_invert(void *dst, const void *src);
/* Word-form block functions (8 bytes as a little-endian 64-bit value). */
uint64_t ri_des_block(uint64_t block, const void *schedule);
uint64_t ri_des3_block(uint64_t block, const void *schedule);
/* 1 when the key is one of the 64 weak, semi-weak or possibly weak keys. */
int ri_des_key_is_weak(const unsigned char key[8]);

int ri_des_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                   unsigned int flags);
int ri_des_set_key_cfb_ofb(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                           unsigned int flags);
int ri_des3_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                            unsigned int flags);
int ri_des3_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                    unsigned int flags);
int ri_desx_cbc_fast_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                             unsigned int flags);
int ri_desx_set_key_encrypt(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                            unsigned int flags);
int ri_desx_cbc_fast_cleanup(R_CK_CIPHER_CTX *ctx);
void ri_desx_cbc_fast_encrypt_blocks(uint32_t *block, const void *area);
void ri_desx_cbc_fast_decrypt_blocks(uint32_t *block, const void *area);

const R_CK_CIPHER_IMPL *ri_des_ecb_select(void);
const R_CK_CIPHER_IMPL *ri_des_cbc_select(void);
const R_CK_CIPHER_IMPL *ri_des_cfb64_select(void);
const R_CK_CIPHER_IMPL *ri_des_ofb64_select(void);
const R_CK_CIPHER_IMPL *ri_des3_ecb_select(void);
const R_CK_CIPHER_IMPL *ri_des3_cbc_select(void);
const R_CK_CIPHER_IMPL *ri_des3_cfb64_select(void);
const R_CK_CIPHER_IMPL *ri_des3_ofb64_select(void);
const R_CK_CIPHER_IMPL *ri_impl_desx_ecb_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_desx_cbc_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_desx_cfb64_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_desx_cfb8_fast(void);
const R_CK_CIPHER_IMPL *const *ri_list_des_ecb(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_des_cbc(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_des_cfb64(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_des_ofb64(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_des3_ecb(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_des3_cbc(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_des3_cfb64(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_des3_ofb64(int *all_usable);

/* ---- RC2, RC4, RC5 ----------------------------------------------------- */

#define R_RC2_SCHEDULE_SIZE 130
#define R_RC2_MAX_KEY 128
#define R_RC2_MAX_EFF_BITS 1024
#define R_RC4_WORD_STATE 1036
#define R_RC4_BYTE_STATE 259
#define R_RC5_MAX_KEY 255
#define R_RC5_MAX_ROUNDS 20
#define R_RC5_DEFAULT_ROUNDS 12

/* effective_bits: 1..1024, 0 meaning 1024; the caller refuses the rest. */
void ri_rc2_key_expand(void *schedule, int key_len, const unsigned char *key, int effective_bits);
void ri_rc2_encrypt_blocks(uint32_t *block, const void *schedule);
void ri_rc2_decrypt_blocks(uint32_t *block, const void *schedule);
int ri_rc2_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                   unsigned int flags);
int ri_rc2_ofb64_c_fast_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                void *state);

int ri_rc4_key_init_words(void *state, unsigned int key_len, const unsigned char *key);
int ri_rc4_key_init_bytes(void *state, unsigned int key_len, const unsigned char *key);
int ri_rc4_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                   unsigned int flags);
int ri_rc4_786_64_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                          unsigned int flags);
void ri_rc4_c_fast_stream(void *state, unsigned int len, const unsigned char *in, unsigned char *out);
void ri_rc4_k8_64_stream(void *state, unsigned int len, const unsigned char *in, unsigned char *out);
void ri_rc4_786_64_stream(void *state, unsigned int len, const unsigned char *in, unsigned char *out);
void ri_rc4_core2_64_stream(void *state, unsigned int len, const unsigned char *in, unsigned char *out);

/* rounds: 1..20 (the key slot refuses the rest); returns 0. */
int ri_rc5_32_key_expand(void *schedule, unsigned int key_len, const unsigned char *key, int rounds);
uint64_t ri_rc5_32_encrypt_blocks(uint64_t block, const void *schedule);
uint64_t ri_rc5_32_decrypt_blocks(uint64_t block, const void *schedule);
int ri_rc5_32_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                      unsigned int flags);
int ri_rc5_32_cleanup(R_CK_CIPHER_CTX *ctx);

/* Range checks of the algorithm parameter (implementation item 9): 0 when
 * the record runs the value, R_CK_E_REFUSED otherwise. */
int ri_rc2_check_param(int32_t effective_bits);
int ri_rc5_check_param(int32_t rounds);

const R_CK_CIPHER_IMPL *ri_rc2_ecb_select(void);
const R_CK_CIPHER_IMPL *ri_rc2_cbc_select(void);
const R_CK_CIPHER_IMPL *ri_rc2_cfb64_select(void);
const R_CK_CIPHER_IMPL *ri_rc2_ofb64_select(void);
const R_CK_CIPHER_IMPL *ri_rc4_select(void);
const R_CK_CIPHER_IMPL *ri_impl_rc4_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_rc4_k8_64(void);
const R_CK_CIPHER_IMPL *ri_impl_rc4_786_64(void);
const R_CK_CIPHER_IMPL *ri_impl_rc4_core2_64(void);
const R_CK_CIPHER_IMPL *ri_rc5_32_ecb_select(void);
const R_CK_CIPHER_IMPL *ri_rc5_32_cbc_select(void);
const R_CK_CIPHER_IMPL *ri_rc5_32_cfb64_select(void);
const R_CK_CIPHER_IMPL *ri_rc5_32_ofb64_select(void);
const R_CK_CIPHER_IMPL *const *ri_list_rc2_ecb(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_rc2_cbc(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_rc2_cfb64(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_rc2_ofb64(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_rc4(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_rc5_32_ecb(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_rc5_32_cbc(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_rc5_32_cfb64(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_rc5_32_ofb64(int *all_usable);

/* ---- cipher objects ----------------------------------------------------- */

#define R_CR_ALG_ERR_CIPHER_NO_KEY_DATA 1307
#define R_CR_ALG_ERR_CIPHER_WEAK_KEY_DETECTED 1309
#define R_CK_F_CIPHER_INIT_DES 1303
#define R_CK_F_CIPHER_INIT_RC2 1305

/* key: raw key bytes or null (re-initialisation with the key already set);
 * toolkit statuses. */
int r_ck_cipher_init_des(R_KALG *obj, const R_ITEM *key, R_ITEM *iv, int direction);
int r_ck_cipher_init_rc2(R_KALG *obj, const R_ITEM *key, R_ITEM *iv, int direction);

extern const R_CK_KIND_TABLE r_ck_cipher_des_kind_table;
extern const R_CK_KIND_TABLE r_ck_cipher_rc2_kind_table;

#ifdef __cplusplus
}
#endif

#endif
