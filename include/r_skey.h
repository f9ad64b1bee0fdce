/*
 * Secret keys: symmetric key material held as one buffer that is wiped when
 * it is replaced or released, plus an item list of further settings.
 */
#ifndef R_SKEY_H
#define R_SKEY_H

#include "r_cr.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Resource type and subtypes. */
#define R_SKEY_RES_TYPE 800
#define R_SKEY_RES_OBJECT 1
#define R_SKEY_RES_GENERATE 3

/* Information identifiers. */
#define R_SKEY_INFO_ID_BYTES 20014
#define R_SKEY_INFO_ID_MEM 20016
#define R_SKEY_INFO_ID_LIB_CTX 20017
#define R_SKEY_INFO_ID_PROVIDER_NAME 20018
#define R_SKEY_INFO_ID_PROVIDER_FILTER 20021
#define R_SKEY_INFO_ID_FILTER_DATA 20022
#define R_SKEY_INFO_ID_ITEMS 30001
#define R_SKEY_INFO_ID_OBJECT 30002
#define R_SKEY_INFO_ID_REMOVE 0x4900

/* Makes a secret key holding a copy of key's bytes (null: empty; value is kept with it) at *out;
 * 0 or a status. Free with R_SKEY_free, which wipes the bytes. */
int R_SKEY_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, int value, const R_ITEM *key, R_SKEY **out);
/* Wipes and frees the key (a null is ignored); always 0. */
int R_SKEY_free(R_SKEY *key);
/* Reads key information id (R_SKEY_INFO_ID_*) into *out, owned by the key; 0 or a status. */
int R_SKEY_get_info(R_SKEY *key, int id, void *out);
/* Sets key information id (R_SKEY_INFO_ID_*) from in (key bytes are copied); 0 or a status. */
int R_SKEY_set_info(R_SKEY *key, int id, const void *in);
/* Copies the key into a new key (mem null: the key's memory) at *out; 0 or a status. Free with R_SKEY_free. */
int R_SKEY_dup_ef(R_SKEY *key, R_MEM *mem, R_SKEY **out);
/* Fills key with len fresh bytes from random for alg_id (resource (800, 3)); 0 or a status. */
int R_SKEY_generate(R_LIB_CTX *lib_ctx, R_SKEY *key, R_CR *random, int alg_id, unsigned int len);

#ifdef __cplusplus
}
#endif

#endif
