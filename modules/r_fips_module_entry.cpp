/*
 * The entry point shared by the module libraries: it hands out the library's
 * static descriptor and resource list and keeps no state, so any thread may
 * call it any number of times.
 */
#include "modules/r_fips_module.h"

#include "crypto_kernel/r_ck_seam.h"

extern "C" {

__attribute__((visibility("default"))) int R_FIPS_MODULE_resource(uint32_t selector, void *reserved,
                                                                  const R_MODULE_DESC **desc, R_RES_LIST **list)
{
    (void)reserved;
    if (selector != R_FIPS_MODULE_SEL_RESOURCES)
        return R_ERROR_NOT_SUPPORTED;
    if (!desc || !list)
        return R_ERROR_NULL_ARG;
    *desc = &r_fips_module_desc;
    *list = r_fips_module_list;
    return R_ERROR_NONE;
}

}  // extern "C"
