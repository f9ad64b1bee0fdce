/*
 * The "System Information" entropy source of the additional entropy module:
 * it samples five classes of system counters, keeps the bytes that changed
 * in at least two bits since the previous sample, stirs them into a 7-byte
 * pool and hands the pool out one byte at a time with one bit of credit.
 * Kernel statuses, as every entropy source of the kernel's framework.
 */
#ifndef MODULES_QZL_AUX_ENTROPY_R_ENTROPY_SYSINFO_H
#define MODULES_QZL_AUX_ENTROPY_R_ENTROPY_SYSINFO_H

#include "crypto_kernel/r_ck_seam.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Source number: the item identifier is 0x120000. */
#define R_ENTROPY_SYSINFO_NUMBER 0x12
#define R_ENTROPY_SYSINFO_ID 0x120000u

/* Size of the query buffer, the sample and the pool. */
#define R_SYSINFO_BUF_LEN 340u
#define R_SYSINFO_SAMPLE_LEN 7u

/* Information classes in query order: lookaside lists, processor
 * performance, interrupts, context switches, file cache. */
#define R_SYSINFO_CLASS_LOOKASIDE 45
#define R_SYSINFO_CLASS_PERFORMANCE 2
#define R_SYSINFO_CLASS_INTERRUPTS 23
#define R_SYSINFO_CLASS_CONTEXT_SWITCH 36
#define R_SYSINFO_CLASS_FILE_CACHE 21
/* Bytes folded for an interrupt answer that reports no length. */
#define R_SYSINFO_INTERRUPT_FALLBACK_LEN 24u

/* The system query: fills buf (cap bytes) with the answer for an information
 * class and sets *ret_len to its length; 0 on success, another value when
 * the class cannot be answered (also when the answer does not fit). */
typedef int (*R_SYSINFO_QUERY_FN)(int info_class, void *buf, uint32_t cap, uint32_t *ret_len);

/* The source's state (48 bytes, allocated zeroed by the framework). */
typedef struct R_ENTROPY_SYSINFO_STATE {
    const void *module;       /* the counters' provider; null when not found */
    R_SYSINFO_QUERY_FN query; /* null when the query is not available */
    unsigned char *buf;       /* R_SYSINFO_BUF_LEN bytes, made on the first sample */
    unsigned char prev[R_SYSINFO_SAMPLE_LEN];
    unsigned char pool[R_SYSINFO_SAMPLE_LEN];
    uint32_t pool_count; /* pool bytes still to hand out */
} R_ENTROPY_SYSINFO_STATE;

/* The source's descriptor (static). */
extern const R_CK_ENTROPY_DESC r_entropy_sysinfo_desc;
const R_CK_ENTROPY_DESC *r_entropy_sysinfo_source(void);

/* Finds the counters' provider and the query; always 0. */
int r_entropy_sysinfo_init(R_CK_ENTROPY_SOURCE *src);
/* Releases the provider, wipes and frees the buffer and zeroes the state. */
void r_entropy_sysinfo_clear(R_CK_ENTROPY_SOURCE *src);
/* At most one byte with its credit in bits for polling pass `pass` (0: no
 * pacing); only the health test's failure is returned. */
int r_entropy_sysinfo_collect(R_CK_ENTROPY_SOURCE *src, int test_flags, unsigned char *out, int pass, int *credit);
/* Folds one query of every class into sample (7 bytes the caller zeroed);
 * 0, 1 when no class was folded, or the buffer allocation's status. */
int r_entropy_sysinfo_gather(R_CK_ENTROPY_SOURCE *src, unsigned char *sample);
/* Type 1 kind 2 the name, type 1 kind 5 the value 0, type 24 10019, else 0. */
int r_entropy_sysinfo_info(R_CK_ENTROPY_SOURCE *src, int type, int kind, void *out);
/* Request 1: *out = 1 when the query can be answered here, else 0; another
 * request 10038; a null out 0. */
int r_entropy_sysinfo_available(const R_CK_ENTROPY_DESC *desc, void *reserved, int request, int32_t *out);

#ifdef __cplusplus
}
#endif

#endif /* MODULES_QZL_AUX_ENTROPY_R_ENTROPY_SYSINFO_H */
