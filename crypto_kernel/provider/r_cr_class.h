/*
 * Operation class implementations: the (600, 100001, 1 << class) items of
 * the default provider, their class descriptors (binding step and
 * availability), class information rows, OID tables and handler maps; the
 * module item (50, 1) and the default key validation resource.
 */
#ifndef CRYPTO_KERNEL_PROVIDER_R_CR_CLASS_H
#define CRYPTO_KERNEL_PROVIDER_R_CR_CLASS_H

#include "crypto_kernel/kind/r_ck_kind.h"
#include "r_alg_params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Class arguments handed to the class init (descriptor slot 7). */
typedef struct R_CR_INIT_CIPHER { /* class 2 */
    int32_t mode;                 /* non-zero encrypt */
    R_SKEY *key;
    R_ITEM *iv;
} R_CR_INIT_CIPHER;
typedef struct R_CR_INIT_KEYED { /* classes 1, 6 and 7 */
    int32_t mode;                /* class 1: encrypt; 6: sign; 7: the MAC direction */
    void *key;
} R_CR_INIT_KEYED;
typedef struct R_CR_INIT_KEYWRAP { /* class 11 */
    void *data;                    /* key or data */
    int32_t value;
    int32_t mode; /* -1 either, bit 0 direction, bit 1 key-based search */
} R_CR_INIT_KEYWRAP;
typedef struct R_CR_INIT_SPLIT { /* class 12: a split request of four values */
    uintptr_t values[4];
} R_CR_INIT_SPLIT;
typedef struct R_CR_INIT_VALIDATE { /* class 13 */
    void *arg;
    void *key;
} R_CR_INIT_VALIDATE;

/* Direction bits of the resource capability mask. */
#define R_CR_DIR_PUB_ENCRYPT 0x800u
#define R_CR_DIR_PUB_DECRYPT 0x1000u
#define R_CR_DIR_PRIV_ENCRYPT 0x2000u
#define R_CR_DIR_PRIV_DECRYPT 0x4000u
#define R_CR_DIR_ENCRYPT 0x8u
#define R_CR_DIR_DECRYPT 0x10u
#define R_CR_DIR_SIGN 0x2u
#define R_CR_DIR_VERIFY 0x4u
#define R_CR_DIR_MAC_VERIFY 0x4u
#define R_CR_DIR_MAC_GEN 0x80u
#define R_CR_DIR_PGEN 0x1000000u
#define R_CR_DIR_SPLIT 0x100u
#define R_CR_DIR_COMBINE 0x200u

/* Item commands of class implementation items (1 the descriptor). */
#define R_CR_CLASS_CMD_FLAGS 1001
#define R_CR_CLASS_CMD_ROWS 1002
#define R_CR_CLASS_CMD_OIDS 1003
#define R_CR_CLASS_CMD_MAP 1004

/* The class implementation items, index 1 to 13 (0 is null). */
const R_RES_ITEM *r_cr_class_item(int cr_class);
extern const R_RES_ITEM r_cr_class_items[13];
/* The algorithm-identifier table of a class (null for a class without one),
 * handed in by the layer that owns the tables; answered by item command
 * R_CR_CLASS_CMD_OIDS. */
typedef const R_OID_TABLE *(*R_CR_CLASS_OID_FN)(int cr_class);
void r_cr_class_set_oid_tables(R_CR_CLASS_OID_FN fn);

/* Class init and availability entries (descriptor slots 7 and 8). */
int r_cr_class_init(R_KALG *obj, const void *item, void *args);
int r_cr_class_available(R_KALG *obj, const void *flags, void *answer);

/* Module item (50, 1) and the default key validation (601, 140001). */
extern const R_RES_ITEM r_cr_module_item;
extern const R_RES_ITEM r_cr_key_validate_default_item;
int r_cr_module_item_method(const R_RES_ITEM *item, int cmd, void *arg);

/* Cipher state restore header (class 2, information 30023). */
#define R_CR_INFO_ID_CIPHER_STATE 30023
#define R_CR_INFO_ID_PBE_PARAMS 30018

#ifdef __cplusplus
}
#endif

#endif
