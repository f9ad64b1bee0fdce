/* The certificate context resource (900, 1) for the resource lists. */
#ifndef SOURCE_COMMON_CERT_SRC_R_CERT_RES_H
#define SOURCE_COMMON_CERT_SRC_R_CERT_RES_H

#include "crypto_kernel/r_ck_seam.h"

extern const R_RES_ITEM r_cert_ctx_item;

#endif
