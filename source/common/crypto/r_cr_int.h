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

#ifdef __cplusplus
}
#endif

#endif
