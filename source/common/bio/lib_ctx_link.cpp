// Reaches the library context through its calls: the memory object
// (get-info 8) and the implementation of a resource item.

#include "source/common/bio/lib_ctx_link.h"
#include "crypto_kernel/r_ck_seam.h"
#include "r_lib_ctx.h"

extern "C" {

int r_bio_lib_ctx_memory(R_LIB_CTX *ctx, R_MEM **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    return r_lib_ctx_get_memory(ctx, R_LIB_CTX_INFO_MEM, out);
}

int r_bio_lib_ctx_resource_impl(R_LIB_CTX *ctx, int type, int subtype, const void **impl)
{
    if (ctx == nullptr || impl == nullptr)
        return R_ERROR_NULL_ARG;
    return R_LIB_CTX_get_resource_impl(ctx, type, subtype, 0, nullptr, impl);
}

}  // extern "C"
