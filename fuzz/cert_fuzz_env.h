// What the certificate and request fuzz targets share: an abort on a broken
// invariant, and a library context over the public resource lists (plus any
// extra handlers a target reads through) with a certificate context.
#pragma once

#include <cstdlib>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "source/common/cert/src/r_cert_int.h"

namespace certfuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

struct Env {
    R_LIB_CTX* lib = nullptr;
    R_CERT_CTX* ctx = nullptr;
    /* extra: a null-terminated list of resource items, or none */
    explicit Env(const R_RES_ITEM* const* extra = nullptr) {
        check(R_STATE_init_defaults() == 0);
        check(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib) == 0);
        check(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()) == 0);
        if (extra != nullptr) check(R_LIB_CTX_add_resources(lib, extra) == 0);
        check(R_CERT_CTX_new(lib, 0, 0, &ctx) == 0);
    }
};

}  // namespace certfuzz
