// The library context the TLS benchmarks run our side in: default and crypto
// resources, the TLS library initialised; made once per program.
#ifndef BENCH_TLS_BENCH_LIB_H
#define BENCH_TLS_BENCH_LIB_H

#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"

namespace tls_bench {

inline R_LIB_CTX* lib() {
    static R_LIB_CTX* l = [] {
        R_LIB_CTX* x = nullptr;
        R_STATE_init_defaults();
        R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &x);
        R_LIB_CTX_add_resources(x, R_RES_LIST_get_crypto());
        R_SSL_library_init();
        return x;
    }();
    return l;
}

}  // namespace tls_bench

#endif
