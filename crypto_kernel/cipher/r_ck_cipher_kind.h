/*
 * The kind table of the generic cipher object (kind 2) as the crypto API
 * layer drives it, and the implementation getters of the algorithms that use
 * it, by algorithm identifier, for the software provider's cipher rows.
 */
#ifndef CRYPTO_KERNEL_CIPHER_R_CK_CIPHER_KIND_H
#define CRYPTO_KERNEL_CIPHER_R_CK_CIPHER_KIND_H

#include "crypto_kernel/kind/r_ck_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const R_CK_KIND_TABLE r_ck_cipher_kind_table;
/* The XTS cipher object's kind table. */
extern const R_CK_KIND_TABLE r_ck_cipher_xts_kind_table;

/* Init entry of the cipher kinds: the class record {direction, secret key or
 * none, IV} keys the object with the key's bytes. */
int r_ck_cipher_kind_init(R_KALG *obj, const void *args);

/* The selector of a generic-cipher algorithm (AES ECB, CBC, CFB, CFB64, OFB,
 * CTR; the null cipher), returned in the getter form of the provider's
 * cipher rows; null for other identifiers. */
typedef const void *(*R_CK_IMPL_SELECT_FN)(void);
R_CK_IMPL_SELECT_FN ri_cipher_generic_impl_for(int32_t alg_id);

#ifdef __cplusplus
}
#endif

#endif
