/*
 * How the EC kinds (key agreement, key generation, ECDSA, ECIES) take their
 * curve from a key: the curve rows that move the key's curve values into
 * the object's item list and from there to the EC key record, the set-up
 * that chooses between a named curve (through the curve records, resource
 * type 603) and explicit parameters, and the key-pair consistency test.
 * Also the curve records themselves, served from the kernel's curve
 * descriptors.
 */
#ifndef CRYPTO_KERNEL_EC_EC_KEY_SETUP_H
#define CRYPTO_KERNEL_EC_EC_KEY_SETUP_H

#include "crypto_kernel/ec/ec_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Field kinds of a key's curve (its information 2020). */
#define R_CK_EC_FIELD_PRIME 0
#define R_CK_EC_FIELD_BINARY 2

/* What every EC kind state begins with: the random pair, then the curve id
 * (RI_EC_NO_CURVE for explicit parameters) and the field kind, which the
 * set-up fills. */
typedef struct R_CK_EC_STATE {
    R_CK_RANDOM_PAIR rnd;
    int32_t curve_id;
    int32_t field_kind;
} R_CK_EC_STATE;

/* Push the six curve key-item rows and the eight curve parameter rows onto
 * a row list of obj's memory (walked in the reverse of their table order);
 * the nodes are freed with r_ck_node_list_free. */
int r_ck_ec_push_curve_key_rows(R_KALG *obj, R_CK_ROW_NODE **head);
int r_ck_ec_push_curve_param_rows(R_KALG *obj, R_CK_ROW_NODE **head);

/* The curve set-up of an object whose state begins with R_CK_EC_STATE: a
 * key with a named curve stores its curve record as item (60, 9); a key
 * without one stores the field's point-method record (65, 2) and the
 * multiplication routine (60, 7) and imports its explicit curve through
 * key_rows. Then the key size is checked against the crypto context's
 * minimum strength (signing or verifying). 0 or a status: 10011 for a field
 * kind other than prime or binary, 10008 for a curve no record serves,
 * 10041 for a key below the minimum. */
int r_ck_ec_key_setup(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_ROW_NODE *key_rows, void *key, int signing);

/* Signs with key and verifies with key (ECDSA with SHA-256) through the
 * crypto context's signature objects: 0 when the pair is consistent. */
int r_ck_ec_pairwise_test(R_CR_CTX *ctx, void *key);

/* R = k * P for curves given by explicit parameters; its additions and
 * doublings do not depend on the scalar's bits. Returns the group's status. */
int ri_ec_ladder_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group);

/* Where the curve rows end: a control of an EC key record taking the
 * kernel's values (R_EC_CONST octets, function records, a curve
 * descriptor for item (60, 9)). */
typedef int (*RI_EC_CURVE_SINK)(void *object, int channel, int item, const void *value);

/* Runs the set-up for key on obj and hands the curve items to sink: 0 or a
 * status. The object's curve items are replaced by the key's. */
int ri_ec_obj_apply_curve(R_KALG *obj, void *key, int signing, RI_EC_CURVE_SINK sink, void *object);

/* Copies the explicit curve the set-up imported into key (field kind,
 * size and the key-item rows); 0 or a status. */
int ri_ec_obj_export_curve(R_KALG *obj, void *key);

/* The curve records (603) of the kernel's named curves. */
const R_RES_ITEM *const *r_ck_ec_curve_res_items(void);

#ifdef __cplusplus
}
#endif

#endif
