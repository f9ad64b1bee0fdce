/*
 * The MD2 (RFC 1319) and MD4 (RFC 1320) digests: their cores, method
 * records, selectors and the software provider's digest items for them.
 */
#ifndef CRYPTO_KERNEL_DIGEST_R_CK_DIGEST_LEGACY_H
#define CRYPTO_KERNEL_DIGEST_R_CK_DIGEST_LEGACY_H

#include "crypto_kernel/digest/r_ck_digest.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_MD2_STATE_SIZE 128
#define R_MD4_STATE_SIZE 16

int ri_md2_c_small_init(void *state, int flags, const R_CK_DIGEST_CORE *core);
/* Processes len / 16 whole blocks; a shorter length processes nothing. */
int ri_md2_c_small_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);
int ri_md2_c_small_final(void *state, unsigned char *out);
/* Processes len / 64 whole blocks and reads nothing beyond them. */
int ri_md4_c_fast_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *core);

const R_CK_DIGEST_IMPL *ri_impl_md2_c_small(void);
const R_CK_DIGEST_IMPL *ri_impl_md4_c_fast(void);
const R_CK_DIGEST_IMPL *const *ri_digest_list_md2(int *count);
const R_CK_DIGEST_IMPL *const *ri_digest_list_md4(int *count);

#ifdef __cplusplus
}
#endif

#endif
