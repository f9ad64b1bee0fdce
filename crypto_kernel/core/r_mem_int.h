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

/* Overwrites n bytes (at most R_MEM_STACK_CLEANSE_MAX) of the stack below
 * the caller's frame, where the frames of the calls it has just made lay,
 * through r_mem_cleanse, then zeroes the vector registers. A function that
 * holds key words in registers may have them saved to slots of its frame
 * that none of its locals names (the compiler spills registers under
 * pressure, and an instrumented build around every check it adds), so
 * wiping its locals leaves those copies behind; the caller wipes them here
 * once it has returned. The registers it leaves would reach the stack at
 * their next save to memory (the dynamic linker's, at the first call
 * through a lazily bound entry; a signal's frame). */
#ifdef __OPTIMIZE__
#define R_MEM_STACK_CLEANSE_MAX 8192
#else
/* An unoptimised build gives every temporary and every intrinsic's argument
 * a slot of its own, so kernel frames there are several times the sizes the
 * callers pass (14 KiB for the one-pass record seal's): it wipes this whole
 * bound at every call. */
#define R_MEM_STACK_CLEANSE_MAX 32768
#endif
void r_mem_cleanse_stack(size_t n);

#ifdef __cplusplus
}
#endif

#include "r_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel level (kernel status codes). */
int r_mem_alloc(void **out, unsigned int len, R_MEM *mem, int flags);

int r_mem_realloc(void **block, unsigned int new_len, R_MEM *mem, unsigned int old_len, int flags);

void r_mem_free(void *block, R_MEM *mem);

void ri_mem_clear_free(void *block, unsigned int len, R_MEM *mem);

int r_mem_destroy(R_MEM *mem);

int r_mem_new_from_method(R_MEM **out, const R_MEM_METHOD *method, R_MEM *parent, void *arg);

int r_mem_chain_free(R_MEM *mem);

/* The built-in "system malloc" method over the runtime heap. */
const R_MEM_METHOD *r_mem_heap_method(void);

int r_mem_heap_new(R_MEM **out, const R_MEM_METHOD *method, R_MEM *parent, void *arg);

int r_mem_heap_delete(R_MEM *mem);

int r_mem_heap_alloc(void **out, unsigned int len, R_MEM *mem, int flags);

int r_mem_heap_realloc(void **block, unsigned int new_len, R_MEM *mem, unsigned int old_len, int flags);

void r_mem_heap_free(void *block, R_MEM *mem);

/* Kernel status code to toolkit status code. */
int r_mem_error_to_status(int kernel_status);

/* Copies text into buf without leading spaces and trailing spaces, CR and LF. */
int r_str_trim_copy(char *buf, const char *text, unsigned int size);

/* The process default memory object (state slot 0). */
int r_mem_get_default(R_MEM **out);

int r_mem_set_default(R_MEM *mem);

void r_mem_default_slot_cleared(void *mem);

#ifdef __cplusplus
}
#endif

#endif
