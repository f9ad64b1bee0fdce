/*
 * The work of the password-based key derivations (PBKDF1, PBKDF2) in the
 * calling thread, for callers that bound what a derivation may cost.
 */
#ifndef CRYPTO_KERNEL_KDF_R_CK_KDF_WORK_H
#define CRYPTO_KERNEL_KDF_R_CK_KDF_WORK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The rounds of PBKDF1 (one digest each) and PBKDF2 (one HMAC each) the
 * calling thread has run, counted as each derived block is finished: read
 * before and after a derivation, it tells what the derivation really ran. */
uint64_t r_ck_pbkdf_rounds(void);

#ifdef __cplusplus
}
#endif
#endif
