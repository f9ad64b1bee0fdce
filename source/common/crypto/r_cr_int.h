/*
 * Crypto operation objects: the toolkit's internal calls.
 */
#ifndef HALV_R_CR_INT_H
#define HALV_R_CR_INT_H

#include "r_cr.h"

#ifdef __cplusplus
extern "C" {
#endif

int r_cr_keywrap_init_mode1(R_CR *obj, void *data, int value);

int r_cr_keywrap_init_plain(R_CR *obj, void *data, int value);

/* Streamed signatures over a signature object (class 6) prepared with
 * R_CR_sign_init or R_CR_verify_init. Update feeds len bytes of the message
 * (R_ERROR_NULL_ARG for null data with a length, R_ERROR_INIT_NOT_CALLED
 * before an init, R_ERROR_BAD_TYPE for another class, R_ERROR_NOT_AVAILABLE
 * when the algorithm cannot stream). Final ends the message: a signer writes
 * the signature to sig (*sig_len: room on entry, length on return) and sets
 * *result to 0; a verifier checks the *sig_len bytes at sig and sets *result
 * to 0 when they match, to another value when not. sig, sig_len and result
 * must be given; 0 or a status. */
int r_ck_signature_update(R_CR *obj, const unsigned char *data, unsigned int len);
int r_ck_signature_final(R_CR *obj, unsigned char *sig, unsigned int *sig_len, int *result);

/* Asymmetric-cipher objects (class 1), used by the TLS library and the key
 * tests; the direction is chosen at creation (R_CR_ASYM_*). */
/* Prepares the object to encrypt with the key (the caller keeps it); 0 or a status. */
int r_ck_asym_encrypt_init(R_CR *obj, R_PKEY *key);
/* Prepares the object to decrypt with the key (the caller keeps it); 0 or a status. */
int r_ck_asym_decrypt_init(R_CR *obj, R_PKEY *key);
/* Encrypts in into out; *out_len holds the room on entry and the length
 * written on return; a null out asks for the length only. */
int r_ck_asym_encrypt(R_CR *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len);
/* Decrypts in into out; as r_ck_asym_encrypt. Every malformed padding gives
 * R_ERROR_BAD_DATA. */
int r_ck_asym_decrypt(R_CR *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len);

/* Key-exchange objects (class 5), used by ECIES, the TLS library and the key
 * tests. Phase 1 of a DH or ECDH exchange: draws a fresh key pair and writes
 * this side's public value to out; *out_len: room on entry, length on return
 * (null out: length only); 0, R_ERROR_INIT_NOT_CALLED before
 * R_CR_key_exchange_init, R_ERROR_BAD_TYPE for another class, or a status. */
int r_ck_kx_compute(R_CR *obj, unsigned char *out, unsigned int *out_len);

/* Key validation objects (class 13). Binds the object to the key (the caller
 * keeps it alive while the object uses it); 0, R_ERROR_BAD_TYPE for another
 * class, R_ERROR_NOT_SUPPORTED when no validation takes the key, or a status. */
int r_ck_pkeyval_set_key(R_CR *obj, R_PKEY *key);
/* Runs the checks of request (R_CR_KEYVAL_*) for the use check_type (0 to 2
 * signatures, 9 key agreement) and writes the mask of the failed ones to
 * *result (0: valid); 0, R_ERROR_INIT_NOT_CALLED before r_ck_pkeyval_set_key,
 * R_ERROR_BAD_DATA when the key lacks what a check needs, or a status. */
int r_ck_pkeyval_validate(R_CR *obj, int check_type, unsigned int request, unsigned int *result);

/* The resource filter of a secret key's provider: the object (the secret
 * key, R_SKEY) comes as the request data; when it names a provider
 * (R_SKEY_INFO_ID_PROVIDER_NAME) that provider's candidates move before the
 * others, keeping their order. No object or no name: no change. */
struct R_RES_FILTER;
struct R_RES_REQUEST;
struct R_RES_CAND_LIST;
int ri_res_filter_skey_provider(const struct R_RES_FILTER *filter, const struct R_RES_REQUEST *request,
                                void *filter_data, const void *object, struct R_RES_CAND_LIST *list);

#ifdef __cplusplus
}
#endif

#endif
