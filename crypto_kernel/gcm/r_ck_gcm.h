/*
 * GCM over AES (SP 800-38D): GHASH by 64 KB table, 8 KB table or PCLMULQDQ,
 * and the three GCM implementation records of the cipher frame.
 */
#ifndef CRYPTO_KERNEL_GCM_R_CK_GCM_H
#define CRYPTO_KERNEL_GCM_R_CK_GCM_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/cipher/r_ck_impl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_CK_GHASH_METHOD {
    const char *name;
    void (*init)(void *table, const unsigned char *H);
    void (*update)(unsigned char *X, const unsigned char *data, size_t len, const void *table);
    uint32_t table_size;
} R_CK_GHASH_METHOD;

const R_CK_GHASH_METHOD *ri_ghash_method_64k(void);
const R_CK_GHASH_METHOD *ri_ghash_method_8k(void);
const R_CK_GHASH_METHOD *ri_ghash_method_pclmul(void);

void ri_ghash_64k_init(void *table, const unsigned char *H);
void ri_ghash_64k_update(unsigned char *X, const unsigned char *data, size_t len, const void *table);
void ri_ghash_8k_init(void *table, const unsigned char *H);
void ri_ghash_8k_update(unsigned char *X, const unsigned char *data, size_t len, const void *table);
/* The caller makes sure the processor has PCLMULQDQ and SSSE3. */
void ri_ghash_pclmul_init(void *table, const unsigned char *H);
void ri_ghash_pclmul_update(unsigned char *X, const unsigned char *data, size_t len, const void *table);
void ri_ghash_pclmul_powers(void *table16, const unsigned char *H);
void ri_ghash_pclmul_blocks(unsigned char *X, const unsigned char *data, size_t len, const void *table16);
void ri_ghash_pclmul_blocks_x4(unsigned char *X, const unsigned char *data, size_t len, const void *table16);

/* One-pass GCM over an AES-NI key schedule: CTR encryption of whole blocks
 * from the big-endian counter block (its last 32 bits count, wrapping
 * without carry; left at the next block) with GHASH of the ciphertext into
 * X, in one pass over the data. `powers` is an area filled by
 * ri_ghash_pclmul_powers16. Kernels are chosen at run time by processor
 * features; the caller makes sure the processor has what `kind` names. */
#define R_CK_GCM_POWERS 16
/* Bytes of the powers area: x.H^16 .. x.H^1, then their Karatsuba keys. */
#define R_CK_GCM_POWERS_AREA (2 * R_CK_GCM_POWERS * 16)
typedef void (*R_CK_GCM_STITCH_FN)(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                   unsigned char *counter, unsigned char *X, const void *powers);
#define R_CK_GCM_STITCH_NONE 0  /* two passes: the AES-CTR record, then GHASH */
#define R_CK_GCM_STITCH_AESNI 1 /* 8 blocks of AES-NI with PCLMULQDQ (AVX encoding) */
#define R_CK_GCM_STITCH_VAES2 2 /* 16 blocks, 2 per 256-bit register (AVX2, VAES, VPCLMULQDQ) */
#define R_CK_GCM_STITCH_VAES4 3 /* 16 blocks, 4 per 512-bit register (AVX-512F/BW/VL, VAES, VPCLMULQDQ) */
/* The best kind this processor (after the feature mask) runs. */
int ri_gcm_stitch_kind(void);
/* The kernels of a kind (null for R_CK_GCM_STITCH_NONE or an unknown kind). */
R_CK_GCM_STITCH_FN ri_gcm_stitch_encrypt(int kind);
R_CK_GCM_STITCH_FN ri_gcm_stitch_decrypt(int kind);
void ri_gcm_stitch_aesni_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers);
void ri_gcm_stitch_aesni_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers);
void ri_gcm_stitch_vaes2_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers);
void ri_gcm_stitch_vaes2_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers);
void ri_gcm_stitch_vaes4_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers);
void ri_gcm_stitch_vaes4_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter, unsigned char *X, const void *powers);
/* Fills a 16-byte-aligned powers area from the "gf2 pclmulqdq" table. */
void ri_ghash_pclmul_powers16(void *area16, const void *table16);
/* The kind a keyed GCM context runs its text through. */
int ri_gcm_ctx_stitch_kind(R_CK_CIPHER_CTX *ctx);

/* GCM key area (the record's key schedule area) and state area. */
typedef struct R_CK_GCM_CORE {
    const R_CK_CIPHER_IMPL *(*aes_select)(void);
    const R_CK_GHASH_METHOD *ghash;
} R_CK_GCM_CORE;

typedef struct R_CK_GCM_KEY {
    unsigned char H[16];
    const R_CK_CIPHER_IMPL *pending;
    const R_CK_CIPHER_IMPL *aes;
    const R_CK_GHASH_METHOD *ghash;
    R_CK_CIPHER_CTX *aes_ctx;
    unsigned char *table;
    uint32_t kflags;
    char name[48];
} R_CK_GCM_KEY;

#define R_CK_GCM_KF_AES 0x200u
#define R_CK_GCM_KF_H 0x100u

#define R_CK_GCM_F_J0 0x1u
#define R_CK_GCM_F_NEED_S 0x2u
#define R_CK_GCM_F_TAG 0x4u
#define R_CK_GCM_F_RESTART 0x8u

typedef struct R_CK_GCM_STATE {
    unsigned char J0[16];
    unsigned char X[16];
    unsigned char S[16];
    unsigned char T[16];
    unsigned char pending[16];
    uint32_t pending_count;
    uint32_t aad_len;
    uint32_t text_len;
    uint8_t flags;
    uint8_t phase;
    uint8_t direction;
    uint8_t reserved;
    unsigned char ctr[56];
} R_CK_GCM_STATE;

/* GCM information items. */
#define R_CK_GCM_II_SET_IV 10
#define R_CK_GCM_II_COUNTER 11
#define R_CK_GCM_II_STATE 12
#define R_CK_GCM_II_NAME 15
#define R_CK_GCM_II_END_AAD 17
#define R_CK_GCM_II_SET_AES 18
#define R_CK_GCM_II_TAG 19
#define R_CK_GCM_II_USABLE 23

int ri_gcm_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                   unsigned int flags);
int ri_gcm_set_iv(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *iv, unsigned int len);
int ri_gcm_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state);
int ri_gcm_direction(R_CK_CIPHER_CTX *ctx, void *state, const unsigned char *key, unsigned int key_len, int direction,
                     unsigned int flags);
int ri_gcm_iv_ctrl(R_CK_CIPHER_CTX *ctx, void *state, unsigned int flags);
int ri_gcm_cleanup(R_CK_CIPHER_CTX *ctx);
int ri_gcm_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io, void **out);

const R_CK_CIPHER_IMPL *ri_impl_gcm_64k_aes_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_gcm_8k_aes_fast(void);
const R_CK_CIPHER_IMPL *ri_impl_gcm_x86_intel(void);
/* "gcm x86 intel" when usable, else "gcm 64k aes fast". */
const R_CK_CIPHER_IMPL *ri_gcm_select_64k(void);

/* The GCM cipher object: the generic cipher object whose final (and
 * one-shot) checks the tag when decrypting (toolkit statuses). */
struct R_KALG;
struct R_RES_ITEM;
struct R_CK_KIND_TABLE;
int r_ck_cipher_gcm_check_tag(struct R_KALG *obj);
int r_ck_cipher_gcm_final(struct R_KALG *obj, unsigned char *out, unsigned int *out_len);
int r_ck_cipher_gcm_oneshot(struct R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                            unsigned int *out_len);
extern const struct R_CK_KIND_TABLE r_ck_cipher_gcm_kind_table;
/* Resource items (601) of AES-128/192/256-GCM, ended by a null pointer. */
const struct R_RES_ITEM *const *r_ck_gcm_res_items(void);

#ifdef __cplusplus
}
#endif

#endif
