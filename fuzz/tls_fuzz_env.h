// What the TLS fuzz targets share: an abort on a broken invariant, and a
// library context over the public resource lists with the TLS contexts made
// from it once per process.
#pragma once

#include <cstdlib>

#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"

namespace tlsfuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// The library context over the public resource lists, with the TLS library started.
struct Lib {
    R_LIB_CTX* lib = nullptr;
    Lib() {
        check(R_STATE_init_defaults() == 0);
        check(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib) == 0);
        check(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()) == 0);
        R_SSL_library_init();
    }
};

// One TLS context made once for the process: a new context seeds its generators from the system, which costs
// far more than a connection's work on one input.
struct Env : Lib {
    R_SSL_CTX* ctx = nullptr;
    explicit Env(const R_SSL_METHOD* method) {
        ctx = R_SSL_CTX_new(lib, method);
        check(ctx != nullptr);
    }
};

}  // namespace tlsfuzz
