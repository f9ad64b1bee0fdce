/*
 * The builder's store view over the toolkit's certificate store.
 */
#include "source/common/verify/r_vfy_store.h"

int r_vfy_store_open(void *store, std::unique_ptr<VfyStore> *out)
{
    out->reset();
    if (store == nullptr)
        return R_ERROR_NONE;
    return R_ERROR_NOT_SUPPORTED;
}
