/*
 * Key derivation: the bit-generator object that the KDF method records run
 * on ("TLS PRF fast", "NIST PBKDF", "X9.63 KDF", "scrypt"), the ANSI X9.63
 * output loop, and the algorithm objects of kind 10 (PBKDF1, PBKDF2, scrypt,
 * X9.63 with a fixed digest) with their resource items.
 *
 * Bit-generator routines return kernel statuses; the object slots return
 * toolkit statuses.
 */
#ifndef CRYPTO_KERNEL_KDF_R_CK_KDF_H
#define CRYPTO_KERNEL_KDF_R_CK_KDF_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/kind/r_ck_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Bit-generator object
 * ---------------------------------------------------------------------- */
typedef struct R_CK_RBG R_CK_RBG;

/* One output piece: the generate routines fill the pieces in order as one
 * continuous stream. */
typedef struct R_CK_RBG_PIECE {
    unsigned char *data;
    uint32_t len;
} R_CK_RBG_PIECE;

typedef struct R_CK_RBG_METHOD {
    const char *name;
    uint32_t state_size;
    int (*init)(R_CK_RBG *rbg);
    int (*generate)(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count);
    int (*ctrl)(R_CK_RBG *rbg, int item, int ival, void *ptr);
    void (*cleanup)(R_CK_RBG *rbg);
    const R_CK_DIGEST_SELECT_FN *digest_choice; /* a pair of selectors, or none */
    void *spare;
} R_CK_RBG_METHOD;

/* Flag word bit: piece lengths are given in bits (rounded up to bytes). */
#define R_CK_RBG_F_BITS 0x8u

struct R_CK_RBG {
    R_MEM *mem;
    const R_CK_RBG_METHOD *method;
    void *state;
    unsigned char *in1; /* the secret or password */
    uint32_t in1_len;
    uint32_t in1_cap;
    unsigned char *in2; /* the label and seed, or the salt */
    uint32_t in2_len;
    uint32_t in2_cap;
    uint32_t flags;
    uint32_t allocated;
    uint32_t size;
};

int r_ck_rbg_new(R_CK_RBG **rbg, const R_CK_RBG_METHOD *method, R_MEM *mem);
int r_ck_rbg_instantiate(R_CK_RBG *rbg, const unsigned char *in1, unsigned int len1, const unsigned char *in2,
                         unsigned int len2, uint32_t mode);
int r_ck_rbg_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count);
int r_ck_rbg_ctrl(R_CK_RBG *rbg, int item, int *ival, void *ptr);
void r_ck_rbg_free(R_CK_RBG *rbg);

/* Byte length of a piece under the generator's flag word. */
uint32_t ri_rbg_piece_bytes(uint32_t len, uint32_t flags);

/* "TLS PRF fast": PRF(secret, label + seed) = P_MD5(S1, ..) XOR P_SHA1(S2, ..). */
const R_CK_RBG_METHOD *ri_impl_tls_prf_fast(void);
int ri_tls_prf_init(R_CK_RBG *rbg);
int ri_tls_prf_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count);
int ri_tls_prf_set_digest(R_CK_RBG *rbg, int item, int ival, void *record);
void ri_tls_prf_cleanup(R_CK_RBG *rbg);

/* Adds the rounds of one finished PBKDF1 or PBKDF2 block to the calling
 * thread's count (r_ck_pbkdf_rounds, crypto_kernel/kdf/r_ck_kdf_work.h). */
void ri_pbkdf_count(uint32_t rounds);

/* "NIST PBKDF": PBKDF2 with HMAC over the first input (password) and the
 * second (salt); ctrl 1 sets the HMAC digest record, ctrl 10 the count. */
const R_CK_RBG_METHOD *ri_impl_nist_pbkdf(void);
int ri_nist_pbkdf_init(R_CK_RBG *rbg);
int ri_nist_pbkdf_generate(R_CK_RBG *rbg, const R_CK_RBG_PIECE *pieces, unsigned int count);
int ri_nist_pbkdf_ctrl(R_CK_RBG *rbg, int item, int ival, void *ptr);
void ri_nist_pbkdf_cleanup(R_CK_RBG *rbg);

/* X9.63 output loop and the "X9.63 KDF" record (first input Z, second input
 * SharedInfo; ctrl 1 takes a digest algorithm's R_CK_DIGEST_CHOICE). */
typedef struct R_CK_X963_STATE {
    R_CK_DIGEST_CTX *digest;
    uint32_t dlen;
    unsigned char buf[64];
    uint32_t unused;
} R_CK_X963_STATE;
int ri_x963_kdf_generate(R_CK_X963_STATE *st, const unsigned char *z, unsigned int zlen, const unsigned char *info,
                         unsigned int info_len, const R_CK_RBG_PIECE *pieces, unsigned int count, uint32_t flags);
const R_CK_RBG_METHOD *ri_x963_kdf_record(void);

/* "hmac kdf" (HKDF, RFC 5869): first input the secret, second the salt;
 * ctrl 1 the digest record, 3 the info (R_ITEM), 4 extract on or off, 6 the
 * hash length, 7 the extracted key's address, 8 a preset previous block.
 * One generate call gives one continuous stream of at most 255 blocks. */
const R_CK_RBG_METHOD *ri_impl_hmac_kdf(void);

/* "SSH KDF" (RFC 4253 7.2): first input K (as the protocol encodes it),
 * second the session id; ctrl 1 the digest record, 20 the exchange hash
 * (R_ITEM, at most 64 bytes), 21 the key letter (a byte). */
const R_CK_RBG_METHOD *ri_impl_ssh_kdf(void);

/* "SS KDF" (SP 800-56C single step, hash option): first input Z; ctrl 1 the
 * digest record, 5 the other info (R_ITEM). */
const R_CK_RBG_METHOD *ri_impl_ss_kdf(void);

/* "TLS 1.2 PRF" (RFC 5246 section 5): P_hash keyed with the first input over
 * the second (label and seed); ctrl 1 the digest record. */
const R_CK_RBG_METHOD *ri_impl_tls12_prf(void);

/* "scrypt" (RFC 7914): ctrl 1 the PBKDF2 digest record, 10 N, 11 r, 12 p. */
const R_CK_RBG_METHOD *ri_scrypt_record(void);

/* ------------------------------------------------------------------------
 * KDF algorithm objects (kind 10)
 * ---------------------------------------------------------------------- */
#define R_CK_KDF_INFO_PASSWORD 30015
#define R_CK_KDF_INFO_SALT 30016
#define R_CK_KDF_INFO_ITER 30017
#define R_CK_KDF_INFO_PARAMS 45001
#define R_CK_KDF_INFO_DKEY_LEN 45002
#define R_CK_KDF_INFO_SECRET 45003
#define R_CK_KDF_INFO_DIGEST 45005
#define R_CK_KDF_INFO_SCRYPT_N 45006
#define R_CK_KDF_INFO_SCRYPT_R 45009
#define R_CK_KDF_INFO_SCRYPT_P 45010

/* The PBKDF parameter block (item 45001 as it lies). */
typedef struct R_CK_PBKDF_PARAMS {
    R_ITEM password;
    R_ITEM salt;
    uint32_t count;
    uint32_t dkey_len;
} R_CK_PBKDF_PARAMS;

typedef struct R_CK_SCRYPT_PARAMS {
    uint32_t n;
    uint32_t r;
    uint32_t p;
} R_CK_SCRYPT_PARAMS;

int r_crn_kdf_pbkdf_new(R_KALG *obj, const R_RES_ITEM *item);
void r_crn_kdf_pbkdf_free(R_KALG *obj);
int r_crn_kdf_pbkdf_set_info(R_KALG *obj, int id, const void *value);
int r_crn_kdf_pbkdf_get_info(R_KALG *obj, int id, void *out);
int r_crn_kdf_pbkdf2_derive_key(R_KALG *obj, const void *out);
int r_crn_kdf_pbkdf1_derive_key(R_KALG *obj, const void *out);

int r_ck_kdf_scrypt_new(R_KALG *obj, const R_RES_ITEM *item);
void r_ck_kdf_scrypt_free(R_KALG *obj);
int r_ck_kdf_scrypt_set_info(R_KALG *obj, int id, const void *value);
int r_ck_kdf_scrypt_get_info(R_KALG *obj, int id, void *out);
int r_ck_kdf_scrypt_derive_key(R_KALG *obj, const void *out);

int r_ck_kdf_x963_digest_new(R_KALG *obj, const R_RES_ITEM *item);

extern const R_CK_KIND_TABLE r_crn_kdf_pbkdf1_kind_table;
extern const R_CK_KIND_TABLE r_crn_kdf_pbkdf2_kind_table;
extern const R_CK_KIND_TABLE r_ck_kdf_scrypt_kind_table;
extern const R_CK_KIND_TABLE r_ck_kdf_x963_digest_kind_table;

/* Information record of the scrypt resource item. */
typedef struct R_CK_SCRYPT_INFO {
    const R_CK_KIND_TABLE *kind;
    const R_CK_RBG_METHOD *(*method)(void);
} R_CK_SCRYPT_INFO;

/* Information ids of the shared KDF object's families. */
#define R_CK_KDF_INFO_TPRF_SEED 45004
#define R_CK_KDF_INFO_HKDF_DIGEST 45007
#define R_CK_KDF_INFO_INFO 45008
#define R_CK_KDF_INFO_HKDF_PRK 45011
#define R_CK_KDF_INFO_HKDF_PRESET 45012
#define R_CK_KDF_INFO_SSH_HASH 45013
#define R_CK_KDF_INFO_SSH_LETTER 45014

/* The shared KDF object (kind 10) over a bit generator: TLS_PRF, TLS12_PRF
 * and KDF_X963 use these entries as they are; the single-step KDF, HKDF and
 * SSH KDF tables add their own ids in front of them. Toolkit statuses. */
int r_ck_kdf_new(R_KALG *obj, const R_RES_ITEM *item);
void r_ck_kdf_free(R_KALG *obj);
int r_ck_kdf_derive(R_KALG *obj, const void *out);
int r_ck_kdf_set_info(R_KALG *obj, int id, const void *value);
int r_ck_kdf_get_info(R_KALG *obj, int id, void *out);
/* HKDF's extra operation: the extracted key (PRK) into buf when buf is not
 * null and *len is large enough (10016 otherwise); *len receives its length. */
int r_ck_kdf_hkdf_extracted_key(R_KALG *obj, unsigned char *buf, unsigned int *len);

extern const R_CK_KIND_TABLE r_ck_kdf_generic_kind_table;
extern const R_CK_KIND_TABLE r_ck_kdf_ss_kind_table;
extern const R_CK_KIND_TABLE r_ck_kdf_hkdf_kind_table;
extern const R_CK_KIND_TABLE r_ck_kdf_ssh_kind_table;
extern const R_CK_KIND_TABLE r_ck_kdf_tprf_kind_table;

/* Resource items (601) of the shared KDF object's algorithms and the T-PRF,
 * ended by a null pointer. */
const R_RES_ITEM *const *r_ck_kdf_engine_res_items(void);

/* Resource items (601) of the PBKDF1, PBKDF2, scrypt and fixed-digest X9.63
 * algorithms, ended by a null pointer. */
const R_RES_ITEM *const *r_ck_kdf_res_items(void);

#ifdef __cplusplus
}
#endif

#endif
