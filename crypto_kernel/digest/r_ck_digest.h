/*
 * Digest layer of the crypto kernel: digest method records (one per
 * algorithm and processor variant), the buffering drivers that turn a byte
 * stream into whole blocks, the compression cores, and the digest context
 * that runs one record over a message.
 *
 * Everything here returns kernel status codes (R_CK_DKERR_*); the algorithm
 * objects map them to toolkit codes with r_mem_error_to_status.
 */
#ifndef CRYPTO_KERNEL_DIGEST_R_CK_DIGEST_H
#define CRYPTO_KERNEL_DIGEST_R_CK_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel statuses of the digest layer. */
#define R_CK_DKERR_NOT_KEYED 10010 /* context not made by new; phase errors */
#define R_CK_DKERR_BUF_SMALL 10011
#define R_CK_DKERR_NULL 10012
#define R_CK_DKERR_BAD_LEN 10013
#define R_CK_DKERR_NO_MEM_OBJ 10014
#define R_CK_DKERR_NO_METHOD 10015
#define R_CK_DKERR_NO_ITEM 10019
#define R_CK_DKERR_NO_DIGEST 10036
#define R_CK_DKERR_BAD_CIPHER 10040

typedef struct R_CK_DIGEST_CTX R_CK_DIGEST_CTX;
typedef struct R_CK_DIGEST_IMPL R_CK_DIGEST_IMPL;
typedef struct R_CK_DIGEST_DRIVER R_CK_DIGEST_DRIVER;
typedef struct R_CK_DIGEST_CORE R_CK_DIGEST_CORE;

/* Core routines. */
typedef int (*R_CK_DCORE_INIT)(void *state, int mode, const R_CK_DIGEST_CORE *core);
typedef int (*R_CK_DCORE_BLOCK)(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
typedef int (*R_CK_DCORE_FINAL)(void *state, unsigned char *out);

struct R_CK_DIGEST_CORE {
    R_CK_DCORE_INIT init;
    R_CK_DCORE_BLOCK block;
    R_CK_DCORE_FINAL final;
    void (*cleanup)(R_CK_DIGEST_CTX *ctx);
    int (*oneshot)(void *state, const unsigned char *data, unsigned int len, unsigned char *out);
    void *spare;
    uint32_t state_size;
    const uint32_t *layout;
};

struct R_CK_DIGEST_DRIVER {
    int (*reset)(R_CK_DIGEST_CTX *ctx, int mode);
    int (*update)(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len);
    int (*final)(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *driver);
    void (*cleanup)(R_CK_DIGEST_CTX *ctx);
    const uint32_t *layout;
    uint32_t state_size;
    /* Drivers whose state holds a nested context (HMAC, GMAC) transport it
     * with these instead of the layout; none for the block drivers. */
    int (*state_export)(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t *len, uint32_t avail);
    int (*state_import)(R_CK_DIGEST_CTX *ctx, const unsigned char *in, uint32_t len, uint32_t *consumed);
};

typedef int (*R_CK_DIGEST_INFO_FN)(const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX *ctx, int item, int *iout,
                                   void **pout);

/* Capability flags of a record. */
#define R_CK_DIGEST_F_STATE 0x1u
#define R_CK_DIGEST_F_RAW 0x2u
#define R_CK_DIGEST_F_PARAMS1 0x200u
#define R_CK_DIGEST_F_PARAMS2 0x400u
#define R_CK_DIGEST_F_INNER 0x1000u

struct R_CK_DIGEST_IMPL {
    const char *name;
    R_ITEM oid;
    uint8_t digest_len;
    uint8_t key_len_hint;
    uint16_t block_len;
    const R_CK_DIGEST_DRIVER *driver;
    const R_CK_DIGEST_CORE *core;
    R_CK_DIGEST_INFO_FN get_info;
    uint32_t class_word;
    uint32_t flags;
    uint32_t cpu_req;
    const R_CK_CIPHER_IMPL *(*cipher_select)(void);
};

/* The context: header, then driver state, core state (each rounded up to 8)
 * and 8 spare bytes, in one block. */
#define R_CK_DIGEST_CTX_F_ALLOCATED 0x1u
/* With F_ALLOCATED: the context lies inside its holder's allocation, so
 * freeing it wipes it and leaves the block to the holder. */
#define R_CK_DIGEST_CTX_F_HELD 0x2u
struct R_CK_DIGEST_CTX {
    R_MEM *mem;
    const R_CK_DIGEST_IMPL *impl;
    void *drv_state;
    void *core_state;
    uint32_t size;
    uint32_t flags;
};

/* Information record of a digest resource item. */
typedef const R_CK_DIGEST_IMPL *(*R_CK_DIGEST_SELECT_FN)(void);
typedef const R_CK_DIGEST_IMPL *const *(*R_CK_DIGEST_LIST_FN)(int *count);
typedef struct R_CK_DIGEST_CHOICE {
    R_CK_DIGEST_SELECT_FN select;
    R_CK_DIGEST_LIST_FN list;
    const void *(*default_param)(void);
} R_CK_DIGEST_CHOICE;

/* Information items of records and contexts. */
#define R_CK_DI_CTX_SIZE 1
#define R_CK_DI_CLASS 2
#define R_CK_DI_OID 3
#define R_CK_DI_BLOCK_LEN 4
#define R_CK_DI_DIGEST_LEN 5
#define R_CK_DI_SHARE_INNER 8
#define R_CK_DI_NAME 9
#define R_CK_DI_GET_INNER 10
#define R_CK_DI_SET_INNER 11
#define R_CK_DI_SET_KEY 12
#define R_CK_DI_SET_CIPHER 13
#define R_CK_DI_GET_PARAMS 14
#define R_CK_DI_KEY_HINT 15
#define R_CK_DI_SET_IV 17
#define R_CK_DI_USABLE 18
#define R_CK_DI_RESTORED 19

/* Context operations. */
int r_ck_digest_ctx_construct(R_CK_DIGEST_CTX **out, const R_CK_DIGEST_IMPL *impl, void *block, uint32_t *size,
                              R_MEM *mem);
int r_ck_digest_ctx_new(R_CK_DIGEST_CTX **ctx, const R_CK_DIGEST_IMPL *impl, R_MEM *mem);
int r_ck_digest_ctx_new_default(R_CK_DIGEST_CTX **out, R_MEM *mem);
int r_ck_digest_ctx_free(R_CK_DIGEST_CTX *ctx);
int r_ck_digest_ctx_init(R_CK_DIGEST_CTX *ctx);
int r_ck_digest_ctx_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len);
int r_ck_digest_ctx_final(R_CK_DIGEST_CTX *ctx, unsigned char *out);
/* Final step into an output area of len octets, for records whose output
 * length is not fixed by the record (10011 when the area is too small). */
int r_ck_digest_ctx_final_len(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len);
int r_ck_digest_ctx_digest(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len, unsigned char *out);
int r_ck_digest_ctx_get_info(R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout);
int r_ck_digest_ctx_get_info_arg(R_CK_DIGEST_CTX *ctx, void *ptr, int value);
int r_ck_digest_ctx_set_iv(R_CK_DIGEST_CTX *ctx, void *ptr, int value);
int r_ck_digest_ctx_info_value(R_CK_DIGEST_CTX *ctx, int item, int value, void *ptr);
int r_ck_digest_method_get_info(const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout);
int r_ck_digest_method_usable(const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX *ctx, int item);
uint32_t r_ck_digest_ctx_method_flags(const R_CK_DIGEST_CTX *ctx);
int r_ck_digest_ctx_dup(R_CK_DIGEST_CTX **holder, R_CK_DIGEST_CTX *src);
int r_ck_digest_ctx_get_state(R_CK_DIGEST_CTX *ctx, unsigned char *buf, uint32_t *len, uint32_t avail);
int r_ck_digest_ctx_set_state(R_CK_DIGEST_CTX *ctx, const unsigned char *data, uint32_t *consumed, uint32_t len);
/* Raw copies of the core and driver states as they lie (HMAC pad states). */
int ri_digest_ctx_raw_get_state(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t *len, uint32_t avail);
int ri_digest_ctx_raw_set_state(R_CK_DIGEST_CTX *ctx, const unsigned char *data, uint32_t len);

/* Drivers. */
const R_CK_DIGEST_DRIVER *ri_digest_driver_md64_le(void);
const R_CK_DIGEST_DRIVER *ri_digest_driver_md64_be(void);
const R_CK_DIGEST_DRIVER *ri_digest_driver_md128(void);
const R_CK_DIGEST_DRIVER *ri_digest_driver_keccak(void);
const R_CK_DIGEST_DRIVER *ri_digest_driver_md16(void);
const R_CK_DIGEST_DRIVER *ri_digest_driver_md32(void);
const R_CK_DIGEST_DRIVER *ri_digest_driver_null(void);
int ri_md64_drv_reset(R_CK_DIGEST_CTX *ctx, int mode);
int ri_md64_drv_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len);
int ri_md64_le_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *drv);
int ri_md64_be_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *drv);
int ri_md128_drv_reset(R_CK_DIGEST_CTX *ctx, int mode);
int ri_md128_drv_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len);
int ri_md128_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *drv);
int ri_keccak_drv_reset(R_CK_DIGEST_CTX *ctx, int mode);
int ri_keccak_drv_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len);
int ri_keccak_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *drv);
int ri_md2_c_small_drv_reset(R_CK_DIGEST_CTX *ctx, int mode);
int ri_md2_c_small_drv_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len);
int ri_md2_c_small_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *drv);
int ri_gostd_c_fast_drv_reset(R_CK_DIGEST_CTX *ctx, int mode);
int ri_gostd_c_fast_drv_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len);
int ri_gostd_c_fast_drv_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *drv);

/* Driver states (host-order words). */
typedef struct R_CK_MD64_DRV_STATE {
    unsigned char buf[64];
    uint32_t pos;
    uint32_t count_lo; /* bytes */
    uint32_t count_hi;
} R_CK_MD64_DRV_STATE;
typedef struct R_CK_MD128_DRV_STATE {
    unsigned char buf[128];
    uint32_t pos;
    uint32_t bits_lo; /* bits */
    uint32_t bits_hi;
} R_CK_MD128_DRV_STATE;
typedef struct R_CK_KECCAK_DRV_STATE {
    unsigned char buf[168];
    uint32_t pos;
    uint32_t reserved;
    uint32_t finished;
} R_CK_KECCAK_DRV_STATE;

/* Cores, callable directly (the caller makes sure the processor has the
 * features a variant needs). data is whole blocks; len a positive multiple
 * of the block length. */
int ri_md5_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_md5_k8_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_md5_final(void *state, unsigned char *out);
int ri_sha1_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha1_final(void *state, unsigned char *out);
int ri_sha1_ck_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha1_786p_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha1_ssse3_os_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha1_avx_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha1_ymm_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha1_intel_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha1_intel_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha1_intel_final(void *state, unsigned char *out);
int ri_sha224_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha256_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha224_final(void *state, unsigned char *out);
int ri_sha256_final(void *state, unsigned char *out);
int ri_sha256_k8_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha256_rorx_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha224_intel_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha256_intel_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha256_intel_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha224_intel_final(void *state, unsigned char *out);
int ri_sha256_intel_final(void *state, unsigned char *out);
int ri_sha384_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha512_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha512_224_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha512_256_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha512_k8_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha384_final(void *state, unsigned char *out);
int ri_sha512_final(void *state, unsigned char *out);
int ri_sha512_224_final(void *state, unsigned char *out);
int ri_sha512_256_final(void *state, unsigned char *out);
int ri_sha3_224_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha3_256_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha3_384_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha3_512_init(void *state, int mode, const R_CK_DIGEST_CORE *core);
int ri_sha3_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_sha3_224_final(void *state, unsigned char *out);
int ri_sha3_256_final(void *state, unsigned char *out);
int ri_sha3_384_final(void *state, unsigned char *out);
int ri_sha3_512_final(void *state, unsigned char *out);

/* Method records. */
const R_CK_DIGEST_IMPL *ri_impl_md5_k8_64(void);
const R_CK_DIGEST_IMPL *ri_impl_sha1_ck_64(void);
const R_CK_DIGEST_IMPL *ri_impl_sha1_786p_64(void);
const R_CK_DIGEST_IMPL *ri_impl_sha1_ssse3_os_64(void);
const R_CK_DIGEST_IMPL *ri_impl_sha1_avx_64(void);
const R_CK_DIGEST_IMPL *ri_impl_sha1_ymm_64(void);
const R_CK_DIGEST_IMPL *ri_impl_sha1_intel(void);
/* The SHA-1 chaining value H0 .. H4 of the context's core state, 20 octets
 * big-endian; 10021 when the state does not have a SHA-1 shape. The words
 * form serves the record that keeps the values apart. */
int ri_fips186_sha1_state(R_CK_DIGEST_CTX *ctx, unsigned char *out);
int ri_fips186_sha1_state_words(R_CK_DIGEST_CTX *ctx, unsigned char *out);
const R_CK_DIGEST_IMPL *ri_impl_sha224_k8_64_fast(void);
const R_CK_DIGEST_IMPL *ri_impl_sha224_intel(void);
const R_CK_DIGEST_IMPL *ri_impl_sha224_rorx(void);
const R_CK_DIGEST_IMPL *ri_impl_sha256_k8_64_fast(void);
const R_CK_DIGEST_IMPL *ri_impl_sha256_intel(void);
const R_CK_DIGEST_IMPL *ri_impl_sha256_rorx(void);
const R_CK_DIGEST_IMPL *ri_impl_sha384_k8_64_fast(void);
const R_CK_DIGEST_IMPL *ri_impl_sha512_k8_64_fast(void);
const R_CK_DIGEST_IMPL *ri_impl_sha512_224_k8_64_fast(void);
const R_CK_DIGEST_IMPL *ri_impl_sha512_256_k8_64_fast(void);
const R_CK_DIGEST_IMPL *ri_impl_sha3_224_c_fast(void);
const R_CK_DIGEST_IMPL *ri_impl_sha3_256_c_fast(void);
const R_CK_DIGEST_IMPL *ri_impl_sha3_384_c_fast(void);
const R_CK_DIGEST_IMPL *ri_impl_sha3_512_c_fast(void);
const R_CK_DIGEST_IMPL *ri_impl_digest_null_c(void);

/* Selectors and candidate list builders. */
const R_CK_DIGEST_IMPL *ri_digest_select_md5(void);
const R_CK_DIGEST_IMPL *r_ck_sha1_impl_select(void);
const R_CK_DIGEST_IMPL *ri_digest_select_sha224(void);
const R_CK_DIGEST_IMPL *ri_digest_select_sha256(void);
const R_CK_DIGEST_IMPL *ri_digest_select_sha384(void);
const R_CK_DIGEST_IMPL *ri_digest_select_sha512(void);
const R_CK_DIGEST_IMPL *ri_digest_select_sha512_224(void);
const R_CK_DIGEST_IMPL *ri_digest_select_sha512_256(void);
const R_CK_DIGEST_IMPL *ri_digest_select_sha3_224(void);
const R_CK_DIGEST_IMPL *ri_digest_select_sha3_256(void);
const R_CK_DIGEST_IMPL *ri_digest_select_sha3_384(void);
const R_CK_DIGEST_IMPL *ri_digest_select_sha3_512(void);
const R_CK_DIGEST_IMPL *const *ri_digest_list_md5(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha1(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha224(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha256(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha384(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha512(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha512_224(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha512_256(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha3_224(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha3_256(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha3_384(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_sha3_512(int *count);

/* The choice record of a digest algorithm id (null when none here). */
const R_CK_DIGEST_CHOICE *ri_digest_choice_by_alg(int alg_id);

/* Digest algorithm object (kind 3); toolkit statuses. The object types come
 * from the kind layer (R_KALG), declared here opaquely. */
struct R_KALG;
struct R_RES_ITEM;
int r_ck_digest_new(struct R_KALG *obj, const struct R_RES_ITEM *item);
void r_ck_digest_free(struct R_KALG *obj);
int r_ck_digest_dup(struct R_KALG *src, struct R_KALG *dst, const void *record);
int r_ck_digest_init(struct R_KALG *obj, const void *args);
int r_ck_digest(struct R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                unsigned int *out_len);
int r_ck_digest_update(struct R_KALG *obj, const unsigned char *in, unsigned int len);
int r_ck_digest_final(struct R_KALG *obj, unsigned char *out, unsigned int *out_len);
int r_ck_digest_get_state(struct R_KALG *obj, R_ITEM *out);
int r_ck_digest_set_state(struct R_KALG *obj, const R_ITEM *in);
int r_ck_digest_get_info(struct R_KALG *obj, int id, void *out);
int r_ck_digest_set_info(struct R_KALG *obj, int id, const void *value);
int ri_digest_select_by_index(struct R_KALG *obj, int index);
extern const struct R_CK_KIND_TABLE r_ck_digest_kind_table;
int ri_digest_res_method(const struct R_RES_ITEM *item, int cmd, void *out);
/* Digest resource items (601), ended by a null pointer. */
const struct R_RES_ITEM *const *r_ck_digest_res_items(void);

#ifdef __cplusplus
}
#endif

#endif
