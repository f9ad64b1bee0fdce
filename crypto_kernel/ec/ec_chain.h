/*
 * The chain modules of the EC objects: the EC point check, which validates
 * a peer's point (or the held public point) before the modules behind it
 * use it; the EC blinding module, which has the modules behind it blind
 * every scalar multiplication; the ECDSA signer and verifier over a key-pair
 * record; and the key-agreement implementation as a chain module.
 * Statuses are kernel statuses.
 */
#ifndef CRYPTO_KERNEL_EC_EC_CHAIN_H
#define CRYPTO_KERNEL_EC_EC_CHAIN_H

#include "crypto_kernel/ec/ec_key.h"
#include "crypto_kernel/kind/r_ck_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Blinding items: (69, 1) b of the fixed-base pair as octets (set: an
 * R_EC_CONST, get: an R_EC_KX_OUT), (69, 2) the enabled flag (int32_t;
 * get answers 2 x used + enabled). */
#define R_EC_CHANNEL_BLIND 69
#define R_EC_ITEM_BLIND_VALUE 1
#define R_EC_ITEM_BLIND_FLAG 2

/* Items of the ECDSA modules besides the EC key record's: (40, 6) a preset
 * nonce (R_EC_CONST, used by the next signature only), and (62, 1) the
 * key-pair record the module takes over (freed with the module). */
#define R_EC_CHANNEL_NONCE 40
#define R_EC_ITEM_NONCE 6
#define R_EC_ITEM_KEYPAIR 1

/* Information items the signer and verifier answer: (1, 7) the raw
 * signature length, (2, 1) the key size in bits, (2, 2) the field-method
 * name (const char **), (60, 14) the curve name (const char **). */
#define R_EC_ITEM_SIG_LEN 7
#define R_EC_ITEM_KEY_BITS 1
#define R_EC_ITEM_METHOD_NAME 2

/* The module records. */
const R_CK_PROVIDER_METHOD *ri_ec_point_check_method(void);
const R_CK_PROVIDER_METHOD *ri_ec_blind_method(void);
const R_CK_PROVIDER_METHOD *ri_ecdsa_sign_method(void);
const R_CK_PROVIDER_METHOD *ri_ecdsa_verify_method(void);
const R_CK_PROVIDER_METHOD *ri_ec_kx_method(void);

/* Operate entries. The point check validates (agreement: the request's peer
 * point, which must be uncompressed; verification: the held public point,
 * once) and passes the operation on; the blinding module, when enabled,
 * installs its callback on the modules behind it for key-pair generation,
 * agreement and signing, and passes the operation on. */
int ri_ec_point_check_op(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *method);
int ri_ec_blind_op(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *method);
int ri_ecdsa_sign_op(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *method);
int ri_ecdsa_verify_op(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *method);

/* The blinding callback (item (60, 12)) with the blinding state as data
 * (item (60, 13)): before a multiplication k becomes k + b mod n; after it
 * R becomes R + B with B = -(b P), k is restored and the pair is doubled. */
int ri_ec_blind_callback(void *state, R_EC_MUL_INFO *info, int after, unsigned int flags, R_EC_KEY *key);

/* The state the agreement module and the ECDSA modules of a chain hold
 * (null when the chain has none). */
R_EC_KX_CTX *ri_ec_kx_module_ctx(R_CK_PROVIDER *head);
R_EC_KEYPAIR *ri_ecdsa_module_keypair(R_CK_PROVIDER *head);

/* A curve-row sink (RI_EC_CURVE_SINK of ec_key_setup.h) that hands every
 * item to a chain (the object is its head provider). */
int ri_ec_chain_sink(void *head, int channel, int item, const void *value);

#ifdef __cplusplus
}
#endif

#endif
