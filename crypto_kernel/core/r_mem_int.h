/*
 * Memory services of the kernel core that the toolkit's layers share.
 */
#ifndef CRYPTO_KERNEL_CORE_R_MEM_INT_H
#define CRYPTO_KERNEL_CORE_R_MEM_INT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Overwrites n bytes at p with zeros in a way the compiler keeps (secrets
 * before their memory is freed or reused); nothing for a null p. */
void r_mem_cleanse(void *p, size_t n);

#ifdef __cplusplus
}
#endif

#endif
