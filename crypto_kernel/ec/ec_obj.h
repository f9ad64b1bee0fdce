/*
 * What the EC algorithm objects (ECDSA, EC key generation, ECIES) share:
 * the named-curve numbers of key objects and their curve descriptors, key
 * information read and written through a key object's method table, the
 * loading of a key's curve and parts into an EC key record, and the random
 * generator an object draws from.
 *
 * Statuses are toolkit statuses (r_error.h) unless a comment says kernel.
 */
#ifndef CRYPTO_KERNEL_EC_EC_OBJ_H
#define CRYPTO_KERNEL_EC_EC_OBJ_H

#include "crypto_kernel/ec/ec_key.h"
#include "crypto_kernel/kind/r_ck_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key information of EC keys. */
#define RI_EC_KEY_TYPE 178
#define RI_EC_INFO_KEY_TYPE 2006
#define RI_EC_INFO_SIZE 2007
#define RI_EC_INFO_CTX 2001
#define RI_EC_INFO_PUBLIC 2027
#define RI_EC_INFO_PRIVATE 2030
#define RI_EC_INFO_CURVE 2045
#define RI_EC_INFO_BLINDING 4098
/* The curve number of "no named curve". */
#define RI_EC_NO_CURVE 12203

/* The curve descriptor of a key's named-curve number, null when unknown. */
const R_EC_CURVE_DESC *ri_ec_curve_for_id(int32_t id);

/* Key information through the key's method table (slot 3 get, slot 4 set). */
int ri_ec_pkey_get(void *key, int id, void *out);
int ri_ec_pkey_set(void *key, int id, const void *value);

/* An EC key record with the parts a key object gave it. */
typedef struct RI_EC_LOADED {
    R_EC_KEY *key;
    uint32_t state;        /* R_EC_STATE_* */
    int32_t curve_id;      /* the key's named curve */
    R_EC_POINT *public_pt; /* filled when the key has a public point */
    R_BN *private_scalar;  /* filled when the key has a private value */
    /* when set, every curve item also goes here (a chain's set entry) */
    int (*mirror)(void *object, int channel, int item, const void *value);
    void *mirror_object;
} RI_EC_LOADED;

/* Loads the curve of pkey into the record through obj's curve set-up (the
 * object's state begins with the EC state of ec_key_setup.h): a named curve,
 * or explicit parameters whose generator must lie on the curve with the
 * given order (else R_ERROR_BAD_DATA). signing selects the minimum strength
 * the key size is checked against. */
int ri_ec_load_curve(R_KALG *obj, RI_EC_LOADED *rec, void *pkey, int signing);
/* 1 when a key record's explicit curve is usable: a field record, an order
 * of at least two bits and a generator on the curve whose multiple by the
 * order is infinity; else 0 (the group's status is cleared again). */
int ri_ec_explicit_curve_ok(R_EC_KEY *key);
/* Loads the public point (validated on the curve and in the subgroup) and,
 * when want_private, the private scalar (in [1, n-1]); a part the key lacks
 * gives R_ERROR_NOT_FOUND, a malformed one R_ERROR_BAD_DATA. */
int ri_ec_load_public(RI_EC_LOADED *rec, void *pkey);
int ri_ec_load_private(RI_EC_LOADED *rec, void *pkey);
/* Replaces *kp with a new key pair (in obj's memory) holding pkey's curve
 * and its private (want_private) or public part; on failure *kp is null and
 * the status is returned. */
int ri_ec_keypair_load(R_KALG *obj, R_EC_KEYPAIR **kp, void *pkey, bool want_private);
/* As ri_ec_keypair_load, and the curve items also go to mirror (object). */
int ri_ec_keypair_load_mirrored(R_KALG *obj, R_EC_KEYPAIR **kp, void *pkey, bool want_private,
                                int (*mirror)(void *, int, int, const void *), void *object);
/* Flags of r_ec_point_mul for the loaded record's curve. */
unsigned int ri_ec_mul_flags(const RI_EC_LOADED *rec);

/* Point services on affine points of the group (kernel statuses): R = R + P,
 * R = 2R, R = -R; the result is affine unless RI_EC_POINT_PROJECTIVE. */
#define RI_EC_POINT_PROJECTIVE 0x1
int ri_ec_point_add(R_EC_POINT *R, const R_EC_POINT *P, unsigned int flags, R_EC_GROUP *group);
int ri_ec_point_double_ex(R_EC_POINT *R, unsigned int flags, R_EC_GROUP *group);
int ri_ec_point_negate_ex(R_EC_POINT *R, R_EC_GROUP *group);

/* ECDSA over a key-pair record (kernel statuses). Sign: r || s, each of
 * ri_ecdsa_scalar_len bytes, into out (room for twice that); the preset
 * scalar, when set, is the nonce of this one attempt. Verify: *result 1 when
 * the r || s signature matches the digest, 0 when not (a malformed signature
 * included). Digests longer than the order keep their leftmost bits(n) bits. */
int ri_ecdsa_sign(R_EC_KEYPAIR *ctx, unsigned char *out, unsigned int *out_len, const unsigned char *digest,
                  unsigned int digest_len);
int ri_ecdsa_verify(R_EC_KEYPAIR *ctx, int *result, const unsigned char *sig, unsigned int sig_len,
                    const unsigned char *digest, unsigned int digest_len);
unsigned int ri_ecdsa_scalar_len(const R_EC_KEYPAIR *ctx);

/* Scalars of ceil(bits(n)/8) bytes, big-endian, left-padded. */
int ri_ec_bn_to_fixed(unsigned char *out, unsigned int len, const R_BN *v, R_BN_CTX *ctx);

#ifdef __cplusplus
}
#endif

#endif
