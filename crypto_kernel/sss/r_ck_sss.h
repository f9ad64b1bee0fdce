/*
 * Internal entries of the Shamir secret-sharing chains: the apply request
 * that travels down a chain and the apply routine of the share-generation
 * chain's padding layer.
 */
#ifndef CRYPTO_KERNEL_SSS_R_CK_SSS_H
#define CRYPTO_KERNEL_SSS_R_CK_SSS_H

#include <stdint.h>

#include "crypto_kernel/kind/r_ck_kind.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operation code of share generation. */
#define RI_SSS_OP_SPLIT 0x20200

/* One apply request: the output buffer, its capacity and where the produced
 * length goes, then the input and two words that the share layers leave
 * unused. */
typedef struct RI_SSS_APPLY_REQUEST {
    unsigned char *out;
    uint32_t cap;
    uint32_t *produced;
    const unsigned char *in;
    uint32_t in_len;
    uint32_t extra;
    void *ptr;
} RI_SSS_APPLY_REQUEST;

/* Runs the apply of the layer below node with a request of only the output
 * buffer and capacity; the produced length is written back on success only.
 * 10012 null node, 10019 no record, no apply routine or no lower layer;
 * every status of the lower layer unchanged. */
int ri_shamir_pad_split_apply(R_CK_PROVIDER *node, void *request, int op);

#ifdef __cplusplus
}
#endif

#endif
