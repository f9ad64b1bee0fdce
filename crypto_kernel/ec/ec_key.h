/*
 * Elliptic-curve key records: the record every EC key object starts with,
 * its control function, the drawing of a random scalar with its product
 * k * G, and the key-agreement (ECDH) implementation with its context.
 */
#ifndef CRYPTO_KERNEL_EC_EC_KEY_H
#define CRYPTO_KERNEL_EC_EC_KEY_H

#include "crypto_kernel/ec/ec_local.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel status of a missing key part (reported by the toolkit as
 * "Not found"). */
#define R_EC_ERR_MISSING_PART 10044
#define R_EC_ERR_NOT_AVAILABLE 10019

/* Control channels and items. */
#define R_EC_CHANNEL_GENERAL 1
#define R_EC_CHANNEL_LENGTHS 2
#define R_EC_CHANNEL_KEY 60
#define R_EC_CHANNEL_KEY_PAIR 62
#define R_EC_CHANNEL_GROUP 65
#define R_EC_ITEM_RANDOM 2
#define R_EC_ITEM_SETUP 1
#define R_EC_ITEM_TABLE 2
#define R_EC_ITEM_GENERATOR 3
#define R_EC_ITEM_PUBLIC 4
#define R_EC_ITEM_PRIVATE 5
#define R_EC_ITEM_ORDER 6
#define R_EC_ITEM_MUL_ROUTINE 7
#define R_EC_ITEM_COFACTOR 8
#define R_EC_ITEM_CURVE 9
#define R_EC_ITEM_INSTALLER 10
#define R_EC_ITEM_MONT 11
#define R_EC_ITEM_CALLBACK 12
#define R_EC_ITEM_CALLBACK_DATA 13
#define R_EC_ITEM_CURVE_NAME 14
#define R_EC_ITEM_FORGET 255

/* State bits of the derived key objects. */
#define R_EC_STATE_PUBLIC 0x1
#define R_EC_STATE_PRIVATE 0x2
#define R_EC_STATE_ORDER 0x4
#define R_EC_STATE_GENERATOR 0x8
#define R_EC_STATE_MONT 0x10
#define R_EC_STATE_COFACTOR 0x20

/* Operation kinds of the multiplication callback. */
#define R_EC_MUL_KIND_BASE 0
#define R_EC_MUL_KIND_PEER 1

struct R_EC_KEY;

typedef struct R_EC_MUL_INFO {
    const int32_t *kind;
    R_BN *scalar;      /* a callback may change it before and restore it after */
    R_EC_POINT *point; /* the multiplied point before, the product after */
} R_EC_MUL_INFO;

/* (callback data, info, phase 0 before / 1 after, flags, key record). */
typedef int (*R_EC_MUL_CALLBACK)(void *data, R_EC_MUL_INFO *info, int phase, unsigned int flags, struct R_EC_KEY *key);

typedef struct R_EC_KEY {
    R_MEM *memory;
    R_BN_CTX *work;
    R_EC_GROUP *group;
    R_EC_POINT base_point;
    R_BN order;
    void *random;
    R_EC_MUL_CALLBACK mul_callback;
    void *callback_data;
    uint32_t extra_flags;
} R_EC_KEY;

/* Value of item (60, 1): a field record and the setup that loads it. */
typedef struct R_EC_SETUP {
    const R_EC_METHOD *record;
    int (*setup)(R_EC_GROUP *group, const R_EC_METHOD *record);
} R_EC_SETUP;

/* The control routine of a key object, through which r_ec_key_set_curve
 * sends its items so that the derived object sees them too. */
typedef int (*R_EC_KEY_OBJ_CTRL)(void *object, int channel, int item, const void *value);

int r_ec_key_init(R_EC_KEY *key, R_MEM *mem);
void r_ec_key_clear(R_EC_KEY *key);
/* Acts on the items every EC key shares; 0 for items it does not handle. */
int r_ec_key_ctrl(void *object, R_EC_KEY *key, int channel, int item, const void *value);
/* Loads a named curve by sending its items through ctrl (object). */
int r_ec_key_set_curve(void *object, R_EC_KEY_OBJ_CTRL ctrl, R_EC_KEY *key, const R_EC_CURVE_DESC *desc);
/* The routine that multiplies the key's G through the group's generator
 * table, or null where the group has none built from that G (or where
 * P-256's own fixed-field product of G serves). */
R_EC_MUL_ROUTINE r_ec_key_generator_routine(const R_EC_KEY *key);
/* k in [1, n-1] (drawn when k is zero on entry) and R = k * G; inverse (when
 * given) = k^-1 mod n. A given k that yields no usable product gives 10021. */
int r_ec_key_random_scalar(R_BN *inverse, R_BN *k, R_EC_POINT *R, unsigned int flags, R_EC_KEY *key);

/* ---- key generation and signature contexts ---- */
typedef struct R_EC_KEYGEN_CTX {
    R_EC_KEY key;
    uint32_t state;
    R_EC_POINT public_point;
    R_BN private_scalar;
} R_EC_KEYGEN_CTX;

typedef struct R_EC_KEYPAIR {
    R_EC_KEY key;
    uint32_t state;
    R_EC_MUL_ROUTINE other_mul_routine;
    const void *gen_table;
    int (*gen_installer)(R_EC_GROUP *group);
    R_EC_POINT public_point;
    R_BN private_scalar;
    R_BN preset_scalar;
    uint32_t options; /* bit 0: scalar blinding */
    R_BN blind[2];
    uint32_t blinded;
} R_EC_KEYPAIR;

/* Parts asked of r_ec_key_check_parts. */
#define R_EC_NEED_PUBLIC 1
#define R_EC_NEED_PRIVATE 2

/* A zero-filled key-generation context over mem (freed again on failure);
 * the caller owns it and frees it with r_ec_key_obj_free. */
int r_ec_key_obj_new(R_EC_KEYGEN_CTX **out, R_MEM *mem);
void r_ec_key_obj_free(R_EC_KEYGEN_CTX *ctx);
/* A new private scalar and its public point. */
int r_ec_key_generate_private(R_EC_KEYGEN_CTX *ctx);
/* A signature context with blinding on; freed with r_ec_keypair_free. */
int r_ec_keypair_new(R_EC_KEYPAIR **out, R_MEM *mem);
void r_ec_keypair_free(R_EC_KEYPAIR *ctx);
/* 0 when the needed part is present; 10016 for a private-key operation
 * without a preset scalar or random source; else R_EC_ERR_MISSING_PART. */
int r_ec_key_check_parts(const R_EC_KEYPAIR *ctx, int needed);

/* ---- key agreement ---- */
typedef struct R_EC_KX_CTX {
    R_EC_KEY key;
    uint32_t state;
    R_EC_MUL_ROUTINE other_mul_routine;
    const void *gen_table;
    int (*gen_installer)(R_EC_GROUP *group);
    unsigned char *public_key;
    uint32_t public_len;
    R_BN private_scalar;
    int32_t cofactor;
} R_EC_KX_CTX;

/* An implementation node: method record, the node below, memory object and
 * the layer's context. */
typedef struct R_EC_KX_NODE {
    const void *method;
    void *lower;
    R_MEM *memory;
    R_EC_KX_CTX *ctx;
} R_EC_KX_NODE;

typedef struct R_EC_KX_GENERATE {
    uint32_t flags; /* R_EC_KX_FORGET: drop an existing key pair first */
} R_EC_KX_GENERATE;
#define R_EC_KX_FORGET 0x2

typedef struct R_EC_KX_COMPUTE {
    unsigned char *out;
    uint32_t cap;
    uint32_t *out_len;
    const unsigned char *peer;
    uint32_t peer_len;
    uint32_t flags; /* R_EC_KX_COFACTOR */
    void *reserved;
} R_EC_KX_COMPUTE;
#define R_EC_KX_COFACTOR 0x1

/* Operation words of ri_ec_kx_op. */
#define R_EC_KX_OP_GENERATE (0x40 | 0x8000)
#define R_EC_KX_OP_COMPUTE (0x80 | 0x4000)

/* A value of out for the get-information items that hand back bytes. */
typedef struct R_EC_KX_OUT {
    unsigned char *data;
    uint32_t len;
} R_EC_KX_OUT;

typedef struct R_EC_KX_TABLE {
    int (*op)(R_EC_KX_NODE *node, void *request, uint32_t flags);
    int (*ctrl)(R_EC_KX_NODE *node, int command);
    int (*set_info)(R_EC_KX_NODE *node, int channel, int item, const void *value);
    int (*get_info)(R_EC_KX_NODE *node, int channel, int item, void *out);
} R_EC_KX_TABLE;

const R_EC_KX_TABLE *ri_ec_kx_impl_table(void);
int ri_ec_kx_ctx_new(R_EC_KX_CTX **out, R_MEM *mem);
void ri_ec_kx_ctx_free(R_EC_KX_CTX *ctx);
int ri_ec_kx_ctrl(R_EC_KX_NODE *node, int command);
int ri_ec_kx_set_info(R_EC_KX_NODE *node, int channel, int item, const void *value);
int ri_ec_kx_get_info(R_EC_KX_NODE *node, int channel, int item, void *out);
int ri_ec_kx_op(R_EC_KX_NODE *node, void *request, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
