/*
 * What buffers, streams and the PEM functions need of the library context:
 * its memory object (get-info 8) and the implementation of a resource.
 */
#ifndef HALV_SOURCE_COMMON_BIO_LIB_CTX_LINK_H
#define HALV_SOURCE_COMMON_BIO_LIB_CTX_LINK_H

#include "source/common/bio/r_bio_int.h"

#ifdef __cplusplus
extern "C" {
#endif

int r_bio_lib_ctx_memory(R_LIB_CTX *ctx, R_MEM **out);
int r_bio_lib_ctx_resource_impl(R_LIB_CTX *ctx, int type, int subtype, const void **impl);

#ifdef __cplusplus
}
#endif

#endif
