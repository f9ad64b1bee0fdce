/*
 * Symmetric key wrap cores: the AES key wrap of RFC 3394, the AES key wrap
 * with padding of RFC 5649 and the password-recipient KEK wrap of RFC 3211,
 * each an implementation record driven through a key-wrap context that holds
 * the block-cipher record, the key-encryption key and the IV.
 *
 * The routines return kernel statuses (R_CK_E_* of r_ck_impl.h and the few
 * below); the key-wrap object converts them. An unwrap reports a failed
 * integrity check only through *valid = 0 with status 0.
 */
#ifndef CRYPTO_KERNEL_KEYWRAP_R_CK_KEYWRAP_H
#define CRYPTO_KERNEL_KEYWRAP_R_CK_KEYWRAP_H

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "r_cr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel statuses of the cores besides the cipher context's. */
#define R_CK_KW_E_BAD_KIND 10021     /* a record of another kind */
#define R_CK_KW_E_CIPHER 10040       /* the block cipher does not suit the record */
#define R_CK_KW_E_KEY_SHORT 10042    /* the KEK is too short for the cipher */
#define R_CK_KW_E_SHORT_RANDOM 10045 /* the random source gave fewer bytes */

/* Record flags. */
#define R_CK_KW_F_CIPHER 0x200u /* the object attaches a block-cipher record */
#define R_CK_KW_F_GEN_IV 0x400u /* an IV is generated before a wrap when none is held */
#define R_CK_KW_F_RANDOM 0x800u /* a random source is attached before a wrap */

/* Context commands. */
#define R_CK_KW_CMD_SET_RANDOM 4
#define R_CK_KW_CMD_NAME 16

/* The PWRI unwrap works in fixed buffers of this size. */
#define R_CK_KW_PWRI_MAX 48

typedef struct R_CK_KEYWRAP_CTX R_CK_KEYWRAP_CTX;
typedef struct R_CK_KEYWRAP_IMPL R_CK_KEYWRAP_IMPL;

/* The random source of the PWRI padding: fills len bytes at out and reports
 * how many it wrote. */
typedef struct R_CK_KW_RANDOM {
    int (*generate)(void *arg, unsigned char *out, unsigned int len, unsigned int *out_len);
    void *arg;
} R_CK_KW_RANDOM;

struct R_CK_KEYWRAP_IMPL {
    const char *name;
    unsigned int oid_len;
    const unsigned char *oid;
    int (*init)(R_CK_KEYWRAP_CTX *ctx);
    int (*wrap)(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
                const unsigned char *in, unsigned int len);
    int (*unwrap)(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
                  const unsigned char *in, unsigned int len, int *valid);
    int (*ctrl)(const R_CK_KEYWRAP_IMPL *impl, R_CK_KEYWRAP_CTX *ctx, int cmd, void *arg, void *value);
    void (*cleanup)(R_CK_KEYWRAP_CTX *ctx);
    unsigned int state_size;
    uint32_t flags;
};

/* The implementation state that follows the context header. */
typedef struct R_CK_KW_STATE_DATA {
    R_CK_CIPHER_CTX *cipher;
    unsigned int block_len;       /* PWRI only */
    const R_CK_KW_RANDOM *random; /* PWRI only, not owned */
} R_CK_KW_STATE_DATA;

struct R_CK_KEYWRAP_CTX {
    const R_CK_KEYWRAP_IMPL *impl;
    R_MEM *mem;
    int changed;
    const R_CK_CIPHER_IMPL *cipher;
    const void *aux;
    unsigned char *kek;
    unsigned int kek_len;
    unsigned char *iv;
    unsigned int iv_len;
    R_CK_KW_STATE_DATA *state;
    unsigned int alloc_size;
    uint32_t flags;
};

/* The three records. */
const R_CK_KEYWRAP_IMPL *ri_impl_rfc3394_aeskw(void);
const R_CK_KEYWRAP_IMPL *ri_impl_rfc5649_aeskw(void);
const R_CK_KEYWRAP_IMPL *ri_impl_rfc3211_pwri_kek(void);

/* Context. ri_kw_ctx_new makes (or reuses) *ctx for the record. */
int ri_kw_ctx_new(R_CK_KEYWRAP_CTX **ctx, const R_CK_KEYWRAP_IMPL *impl, R_MEM *mem);
void ri_kw_ctx_free(R_CK_KEYWRAP_CTX *ctx);
int ri_kw_ctx_set_cipher(R_CK_KEYWRAP_CTX *ctx, const R_CK_CIPHER_IMPL *cipher);
int ri_kw_ctx_set_aux(R_CK_KEYWRAP_CTX *ctx, const void *aux);
int ri_kw_ctx_set_key(R_CK_KEYWRAP_CTX *ctx, const unsigned char *key, unsigned int len);
int ri_kw_ctx_set_iv(R_CK_KEYWRAP_CTX *ctx, const unsigned char *iv, unsigned int len);
int ri_kw_ctx_wrap(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
                   const unsigned char *in, unsigned int len);
int ri_kw_ctx_unwrap(R_CK_KEYWRAP_CTX *ctx, unsigned char *out, unsigned int *out_len, unsigned int cap,
                     const unsigned char *in, unsigned int len, int *valid);
int ri_kw_ctx_ctrl(R_CK_KEYWRAP_CTX *ctx, int cmd, void *arg, void *value);

/* ------------------------------------------------------------------------
 * Key-encoding resources (600, 100004 and 100005) through which the key wrap
 * objects turn secret keys and private keys into bytes and back. They are
 * handed in by the key layer: the kernel finds them through the object's
 * crypto context.
 */
#define R_CK_KW_ENC_RAW 100004  /* format 0: raw secret key, private key binary form */
#define R_CK_KW_ENC_FMT1 100005 /* format 1: private key binary form with key item 2046 set */
#define R_CK_KW_ENC_SKEY_ENCODE 0x80000u
#define R_CK_KW_ENC_SKEY_DECODE 0x100000u
#define R_CK_KW_ENC_PKEY_ENCODE 0x200000u
#define R_CK_KW_ENC_PKEY_DECODE 0x400000u

/* The implementation of a key-encoding resource. encode writes the key's
 * bytes (out null: only *out_len, else *out_len is the room on entry);
 * decode puts the bytes into the target key object. */
typedef struct R_CK_KW_KEY_CODEC {
    uint32_t version; /* 1 */
    int (*encode)(void *key, unsigned char *out, unsigned int *out_len);
    int (*decode)(const unsigned char *in, unsigned int len, void *target);
} R_CK_KW_KEY_CODEC;

/* The key-object operations shared by the key wrap objects whose state
 * starts with the key-encoding format (item 51001): they run the object's
 * byte wrap (slot 7) or unwrap (slot 8) over the key's encoding. */
int r_ck_keywrap_wrap_skey(R_KALG *obj, void *key, unsigned char *out, unsigned int *out_len);
int r_ck_keywrap_unwrap_skey(R_KALG *obj, const unsigned char *in, unsigned int len, void **target);
/* As r_ck_keywrap_unwrap_skey with a buffer of the size the unwrap asks for. */
int r_ck_keywrap_unwrap_skey_sized(R_KALG *obj, const unsigned char *in, unsigned int len, void **target);
int r_ck_keywrap_wrap_pkey(R_KALG *obj, void *key, unsigned char *out, unsigned int *out_len);
int r_ck_keywrap_unwrap_pkey(R_KALG *obj, const unsigned char *in, unsigned int len, void **target);

/* The byte wrap or unwrap of another key wrap object (out null: only the
 * length); R_ERROR_NULL_ARG for a null object or length, R_ERROR_BAD_TYPE
 * for an object of another class, R_ERROR_INIT_NOT_CALLED before it binds,
 * R_ERROR_NOT_AVAILABLE when it lacks the direction. */
int ri_kw_obj_wrap(R_CR *cr, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len);
int ri_kw_obj_unwrap(R_CR *cr, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len);

/* RSA-KEM-KWS: the information record of an item (KDF and key wrap
 * algorithm ids, 0 when the caller sets them), the kind table, and the
 * record an RSA key wrap item carries. */
typedef struct R_CK_KW_KEM_INFO {
    int32_t alg;
    int32_t kdf;
    int32_t wrap;
} R_CK_KW_KEM_INFO;
extern const R_CK_KIND_TABLE r_ck_kw_rsa_kem_table;
const void *r_ck_kw_rsa_item_info(const R_RES_ITEM *item);
/* Loads an RSA key into obj: 0 when key is a two-prime RSA key holding the
 * public components and, with want_private, the private exponent (else the
 * reported status); its components are kept in obj's item list under group
 * 33 (the modulus under 16), copies wiped when released. */
int r_ck_kw_rsa_set_key(R_KALG *obj, void *key, int want_private);
/* The byte length of the modulus obj keeps (leading zero bytes not counted);
 * R_ERROR_INIT_NOT_CALLED before a key is loaded. */
int r_ck_kw_rsa_modulus_bytes(R_KALG *obj, unsigned int *n);
/* A new asymmetric-cipher object of alg with the creation flags, initialised
 * with key for encrypting (encrypt 1) or decrypting; freed with
 * r_ck_cr_free. */
int r_ck_kw_rsa_open(R_KALG *obj, int32_t alg, uint32_t flags, int encrypt, void *key, R_CR **out);
/* Sets information id of a sub-object. */
int r_ck_kw_set(R_CR *cr, int id, const void *value);
/* Replaces *data (*len bytes, owned, wiped when dropped) by a copy of item;
 * an empty item clears it. */
int r_ck_kw_keep_bytes(R_KALG *obj, const R_ITEM *item, unsigned char **data, unsigned int *len);
void r_ck_kw_drop_bytes(R_KALG *obj, unsigned char **data, unsigned int *len);
/* Takes a reference on the operation object value (of class cls when cls is
 * not 0, else R_ERROR_BAD_TYPE) and keeps it at *slot in place of the one
 * held there; r_ck_kw_drop_object releases the one held. */
int r_ck_kw_keep_object(const void *value, int cls, R_CR **slot);
void r_ck_kw_drop_object(R_CR **slot);
/* Runs asymmetric-cipher slot R_CK_SLOT_ASYM_ENCRYPT or R_CK_SLOT_ASYM_DECRYPT of cr; out null
 * reports the output length only. */
int r_ck_kw_rsa_asym(R_CR *cr, int slot, const unsigned char *in, unsigned int len, unsigned char *out,
                     unsigned int *out_len);

#ifdef __cplusplus
}
#endif

#endif
