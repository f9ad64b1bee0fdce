/*
 * ARIA, SEED, Camellia and GOST 28147-89: key schedules, block functions,
 * the set-key and information slots of their implementation records, the
 * records themselves, their selectors and candidate lists.
 *
 * Every cipher here reads key bytes and blocks in the byte order of its
 * standard; schedules hold words in host order. All slots return kernel
 * status codes (R_CK_E_*).
 */
#ifndef CRYPTO_KERNEL_CIPHERS_R_CIPHERS_H
#define CRYPTO_KERNEL_CIPHERS_R_CIPHERS_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_mem_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- ARIA (RFC 5794) ------------------------------------------------- */

/* The table set: four tables of 256 words, table k holding S-box k of the
 * substitution layer already spread over the three other byte lanes of its
 * word, which is the part of the diffusion layer that acts inside a word. */
typedef struct R_ARIA_TABLES {
    const uint32_t *t[4];
} R_ARIA_TABLES;

#define R_ARIA_SCHEDULE_SIZE 296
typedef struct R_ARIA_SCHEDULE {
    uint32_t rk[17][4]; /* round keys, each as four big-endian words */
    int32_t rounds;     /* 12, 14 or 16 */
    int32_t key_bits;   /* 128, 192 or 256 */
    const R_ARIA_TABLES *tables;
} R_ARIA_SCHEDULE;

const R_ARIA_TABLES *ri_aria_tables(void);
/* Fills the encryption schedule; 10021 (kernel) for a key length other than
 * 16, 24 or 32 bytes, the schedule then untouched. */
int ri_aria_key_expand(void *schedule, const unsigned char *key, unsigned int key_len);
/* Decryption schedule from an encryption schedule; dst may be src. Applied
 * to a decryption schedule it gives the encryption schedule back. */
void ri_aria_key_invert(void *dst, const void *src);
/* One block in place: encrypts with an encryption schedule, decrypts with a
 * decryption schedule. */
void ri_aria_block(unsigned char *block, const void *schedule);
int ri_aria_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                    unsigned int flags);
int ri_aria_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                            unsigned int flags);

/* ---- SEED (RFC 4269) ------------------------------------------------- */

#define R_SEED_SCHEDULE_SIZE 128
typedef struct R_SEED_SCHEDULE {
    uint32_t k[32]; /* K(i,0), K(i,1) for rounds 0..15 */
} R_SEED_SCHEDULE;

int ri_seed_key_expand(void *schedule, const unsigned char *key);
void ri_seed_encrypt_blocks(unsigned char *block, const void *schedule);
void ri_seed_decrypt_blocks(unsigned char *block, const void *schedule);
int ri_seed_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                    unsigned int flags);

/* ---- Camellia (RFC 3713) --------------------------------------------- */

#define R_CAM_SCHEDULE_SIZE 280
/* Subkeys as 64-bit values split in two words: kw1, kw2, k1..k6, ke1, ke2,
 * k7..k12, ke3, ke4, k13..k18, ke5, ke6, k19..k24, then kw3, kw4 (which stay
 * at the end for both round counts). */
#define R_CAM_SUBKEYS 34
typedef struct R_CAM_SCHEDULE {
    int32_t rounds;  /* 18 for 16-byte keys, 24 otherwise */
    int32_t key_len; /* bytes */
    uint32_t sk[2 * R_CAM_SUBKEYS];
} R_CAM_SCHEDULE;

/* The four S-boxes spread by the P function: tables of 256 words. */
typedef struct R_CAM_TABLES {
    const uint32_t *sp[4];
} R_CAM_TABLES;
const R_CAM_TABLES *ri_cam_tables(void);
int ri_cam_key_expand(void *schedule, const unsigned char *key, unsigned int key_len);
void ri_cam_encrypt_block(unsigned char *block, const void *schedule, const R_CAM_TABLES *tables);
void ri_cam_decrypt_block(unsigned char *block, const void *schedule, const R_CAM_TABLES *tables);
void ri_cam_encrypt_blocks(unsigned char *block, const void *schedule);
void ri_cam_decrypt_blocks(unsigned char *block, const void *schedule);
int ri_cam_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                   unsigned int flags);

/* ---- GOST 28147-89 ---------------------------------------------------- */

#define R_GOST_SCHEDULE_SIZE 48
#define R_GOST_TABLE_WORDS 128
#define R_GOST_SBOX_BYTES 128
#define R_GOST_F_OWNS_TABLE 0x1u
typedef struct R_GOST_SCHEDULE {
    uint32_t k[8];         /* key words, little-endian from the key bytes */
    const uint32_t *table; /* active expanded substitution table */
    uint32_t flags;
    uint32_t reserved;
} R_GOST_SCHEDULE;

/* The built-in expanded table (the test parameter set of GOST R 34.11-94). */
const uint32_t *ri_gost_default_table(void);
/* Expands 128 box bytes (box r in bytes 16r..16r+15) into 128 table words;
 * each entry is taken modulo 16. */
void ri_gost_expand_sbox(uint32_t *table, const unsigned char *boxes);
int ri_gost_key_setup(void *schedule, const unsigned char *key, unsigned int key_len);
/* In-place block functions over two little-endian words. */
void ri_gost_encrypt_blocks(uint32_t *block, const void *schedule);
void ri_gost_decrypt_blocks(uint32_t *block, const void *schedule);
int ri_gost_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                    unsigned int flags);
int ri_gost_impl_extra_op(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                          void **out);
int ri_gost_cleanup(R_CK_CIPHER_CTX *ctx);
#define R_GOST_II_SBOX 36

/* ---- Records, selectors and candidate lists ----------------------------- */

const R_CK_CIPHER_IMPL *ri_impl_aria_ecb_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_aria_cbc_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_aria_cfb128_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_aria_ofb128_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_aria_ctr_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_seed_ecb_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_seed_cbc_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_seed_cfb128_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_seed_ofb128_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_cam_ecb_x86_64(void);
const R_CK_CIPHER_IMPL *ri_impl_cam_cbc_x86_64(void);
const R_CK_CIPHER_IMPL *ri_impl_cam_cfb128_x86_64(void);
const R_CK_CIPHER_IMPL *ri_impl_cam_ofb128_x86_64(void);
const R_CK_CIPHER_IMPL *ri_impl_gost_ecb_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_gost_cbc_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_gost_cfb64_c_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_gost_cfb8_c_fast(void);

const R_CK_CIPHER_IMPL *ri_aria_ecb_select(void);
const R_CK_CIPHER_IMPL *ri_aria_cbc_select(void);
const R_CK_CIPHER_IMPL *ri_aria_cfb128_select(void);
const R_CK_CIPHER_IMPL *ri_aria_ofb128_select(void);
const R_CK_CIPHER_IMPL *ri_aria_ctr_select(void);
const R_CK_CIPHER_IMPL *ri_seed_ecb_select(void);
const R_CK_CIPHER_IMPL *ri_seed_cbc_select(void);
const R_CK_CIPHER_IMPL *ri_seed_cfb128_select(void);
const R_CK_CIPHER_IMPL *ri_seed_ofb128_select(void);
const R_CK_CIPHER_IMPL *ri_cam_ecb_select(void);
const R_CK_CIPHER_IMPL *ri_cam_cbc_select(void);
const R_CK_CIPHER_IMPL *ri_cam_cfb128_select(void);
const R_CK_CIPHER_IMPL *ri_cam_ofb128_select(void);
const R_CK_CIPHER_IMPL *ri_gost_ecb_select(void);
const R_CK_CIPHER_IMPL *ri_gost_cbc_select(void);
const R_CK_CIPHER_IMPL *ri_gost_cfb64_select(void);
const R_CK_CIPHER_IMPL *ri_gost_cfb8_select(void);

const R_CK_CIPHER_IMPL *const *ri_list_aria_ecb(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_aria_cbc(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_aria_cfb128(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_aria_ofb128(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_aria_ctr(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_seed_ecb(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_seed_cbc(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_seed_cfb128(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_seed_ofb128(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_cam_ecb(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_cam_cbc(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_cam_cfb128(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_cam_ofb128(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_gost_ecb(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_gost_cbc(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_gost_cfb64(int *all_usable);
const R_CK_CIPHER_IMPL *const *ri_list_gost_cfb8(int *all_usable);

/* The selector of a cipher of this family by algorithm identifier (ARIA
 * 291-305, Camellia 261-272, SEED 281-284, GOST 44101-44104), in the getter
 * form of the provider's cipher rows; null for other identifiers. */
typedef const void *(*R_CK_CIPHERS_GETTER)(void);
R_CK_CIPHERS_GETTER ri_ciphers_impl_for(int32_t alg_id);

#ifdef __cplusplus
}
#endif

#endif
