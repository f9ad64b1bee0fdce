/*
 * Random generation through crypto operation objects of class
 * R_CR_CLASS_RANDOM: the algorithm identifiers of the generators, the
 * information identifiers a caller reads and sets with R_CR_get_info and
 * R_CR_set_info, and the crypto context's random objects. Bytes are drawn
 * with R_CR_random_bytes and extra seed material is added with
 * R_CR_random_seed (r_cr.h).
 */
#ifndef R_RAND_H
#define R_RAND_H

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_CR R_CR;
typedef struct R_CR_CTX R_CR_CTX;

/* Random algorithm identifiers. */
#define R_CR_ID_RANDOM 100001              /* the best available DRBG */
#define R_CR_ID_RANDOM_ENTROPY 100004      /* the system's entropy sources, conditioned */
#define R_CR_ID_RANDOM_MD5 100012          /* a digest chain over MD5, seeded by the caller */
#define R_CR_ID_RANDOM_HASH_DF 100014      /* Hash_df over the seed material, SHA-1 */
#define R_CR_ID_RANDOM_CTR 100022          /* CTR_DRBG, AES-256, no derivation function */
#define R_CR_ID_RANDOM_FIPS186 100006      /* FIPS 186-2 Appendix 3.1 generator, SHA-1 G function */
#define R_CR_ID_RANDOM_FIPS186_MODQ 100007 /* the same, output reduced modulo a number q */
#define R_CR_ID_RANDOM_HMAC_SHA1 100015
#define R_CR_ID_RANDOM_HMAC_SHA224 100016
#define R_CR_ID_RANDOM_HMAC_SHA256 100017
#define R_CR_ID_RANDOM_HMAC_SHA384 100018
#define R_CR_ID_RANDOM_HMAC_SHA512 100019
#define R_CR_ID_RANDOM_HMAC_SHA512_224 100020
#define R_CR_ID_RANDOM_HMAC_SHA512_256 100021
#define R_CR_ID_RANDOM_HMAC_SHA3_224 100023
#define R_CR_ID_RANDOM_HMAC_SHA3_256 100024
#define R_CR_ID_RANDOM_HMAC_SHA3_384 100025
#define R_CR_ID_RANDOM_HMAC_SHA3_512 100026

/* Information identifiers of random objects (value forms in brackets). */
#define R_CR_INFO_ID_RANDOM_NAME 30027          /* get [const char *] */
#define R_CR_INFO_ID_RANDOM_RESEED 49003        /* set [int 1: 32 bits, 2: 128 bits (80 on FIPS 186-2)] */
#define R_CR_INFO_ID_RANDOM_SEED_FILE 49004     /* set [const char * file name] */
#define R_CR_INFO_ID_RANDOM_BLOCK_LEN 49007     /* get/set [int]; FIPS 186-2: seed length 20..64 */
#define R_CR_INFO_ID_RANDOM_AUTO_TOPUP 49008    /* get/set [int 0/1] */
#define R_CR_INFO_ID_RANDOM_SEED_KEY_MODE 49009 /* get/set [int 0 skip, 1 check, 2 failed]: FIPS 186-2 */
#define R_CR_INFO_ID_RANDOM_CONT_TEST 49010     /* set [int 0 off, 1 on, 2 failed]; get on FIPS 186-2 */
#define R_CR_INFO_ID_RANDOM_SEED_RESET 49011    /* set [ignored]: FIPS 186-2 seed buffer emptied */
#define R_CR_INFO_ID_RANDOM_MODULUS 49012       /* get/set [R_ITEM * big-endian q]: FIPS 186-2 with modulus */
#define R_CR_INFO_ID_RANDOM_STRENGTH 49016      /* get current/set requested [int bits] */
#define R_CR_INFO_ID_RANDOM_PRED_RES 49017      /* get/set [int 0 off, 1 on, 16 off and buffered] */
#define R_CR_INFO_ID_RANDOM_TEST_MODE 49018     /* get/set [int]; 1 refused in release builds */
#define R_CR_INFO_ID_RANDOM_SELF_TEST 49019     /* set [ignored]: runs the known-answer tests */
#define R_CR_INFO_ID_RANDOM_DISCARD 49020       /* set [ignored]: drops buffered output */
#define R_CR_INFO_ID_RANDOM_ENTROPY_CB 49021    /* get/set [R_CR_RANDOM_ENTROPY_CB *] */
#define R_CR_INFO_ID_RANDOM_ENTROPY_OBJ 49022   /* get/set [R_CR *]: the entropy input */
#define R_CR_INFO_ID_RANDOM_PERSONAL 49023      /* get/set [R_ITEM *] */
#define R_CR_INFO_ID_RANDOM_INTERVAL 49024      /* get/set [long seconds, -1 none] */
#define R_CR_INFO_ID_RANDOM_LAST_SEED 49025     /* get [long seconds since the epoch] */
#define R_CR_INFO_ID_RANDOM_AUTO_NONCE 49026    /* get/set [int 0/1] */
#define R_CR_INFO_ID_RANDOM_BUFFERED 49027      /* set [int minimum buffer size] */
#define R_CR_INFO_ID_RANDOM_SRC_HEALTH 49029    /* get [int[2] sources, healthy sources] */
#define R_CR_INFO_ID_RANDOM_SRC_REPORT 49028    /* set [R_CR_RANDOM_SOURCE_REPORT *] */

/* Health report of one entropy source of a RANDOM_ENTROPY object: the
 * caller sets index; the object runs the source's self-test and fills in
 * the rest. status 1 healthy, 2 failed with reasons of the
 * R_CR_RANDOM_SOURCE_* bits. The name belongs to the toolkit. */
typedef struct R_CR_RANDOM_SOURCE_REPORT {
    int index;
    const char *name;
    int status;
    int reasons;
} R_CR_RANDOM_SOURCE_REPORT;
#define R_CR_RANDOM_SOURCE_HEALTH_TEST 2 /* a repetition or proportion test failed */
#define R_CR_RANDOM_SOURCE_SELF_TEST 4   /* the source's own self-test failed */
#define R_CR_RANDOM_SOURCE_GATHER 8      /* the source failed to deliver */
#define R_CR_RANDOM_SOURCE_NO_TEST 16    /* a health test could not run */

/* An application's entropy function: fills len bytes carrying `bits` bits of
 * entropy, writes the count to *written and returns 0, or
 * R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE. */
typedef int (*R_CR_RANDOM_ENTROPY_FN)(void *arg, unsigned char *out, unsigned int len, unsigned int bits,
                                      unsigned int *written, void *reserved);
typedef struct R_CR_RANDOM_ENTROPY_CB {
    R_CR_RANDOM_ENTROPY_FN fn;
    void *arg;
} R_CR_RANDOM_ENTROPY_CB;

/* Crypto context information and controls for random objects. */
#define R_CR_CTX_INFO_ID_DEFAULT_RANDOM 0 /* get/set [R_CR *]: made on first use, owned by the context */
#define R_CR_CTX_INFO_ID_SEED_RANDOM 1    /* get/set [R_CR *]: entropy based, owned by the context */

/* The context's default random object (made on first use); the context
 * keeps ownership. Returns 0 or a status. */
int R_CR_CTX_get_default_random(R_CR_CTX *ctx, R_CR **out);
/* A random object of at least `strength` bits; the caller frees it with
 * R_CR_free. Returns 0, or R_ERROR_NOT_SUPPORTED when none is strong enough. */
int R_CR_CTX_random_of_strength(R_CR_CTX *ctx, int strength, R_CR **out);

#ifdef __cplusplus
}
#endif

#endif
