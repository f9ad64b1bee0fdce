/*
 * The error information module: its descriptor and its two table items.
 */
#include "modules/qzl_error_info/r_errinfo.h"

extern "C" {

// Publishes the reason texts and function names as two resource items that share one method and
// differ in type and in the table they carry. Both point at the provider record embedded in this
// descriptor, and the descriptor holds its own address, so it must stay a single static object and
// not be copied.
const R_MODULE_DESC r_fips_module_desc = {
    "FIPS140-2 Error strings and tracing information",
    1,
    {R_RES_PROVIDER_FIPS_MODULE, R_FIPS_MODULE_PROVIDER_NUMBER, sizeof R_FIPS_MODULE_PROVIDER_NAME,
     R_FIPS_MODULE_PROVIDER_NAME, 0},
    &r_fips_module_desc,
    0xFFFFFFFFu,
};

}  // extern "C"

namespace {

constexpr const R_RES_PROVIDER *kProvider = &r_fips_module_desc.provider;

const R_RES_ITEM kReasons = {R_RES_TYPE_STATUS_TEXTS,
                             R_ERRINFO_SUBTYPE_KERNEL,
                             R_ERRINFO_ITEM_ID,
                             R_RES_FLAG_EXACT_ID,
                             kProvider,
                             r_errinfo_table_method,
                             nullptr,
                             r_errinfo_reasons};
const R_RES_ITEM kFunctionNames = {R_RES_TYPE_FUNCTION_NAMES,
                                   R_ERRINFO_SUBTYPE_KERNEL,
                                   R_ERRINFO_ITEM_ID,
                                   R_RES_FLAG_EXACT_ID,
                                   kProvider,
                                   r_errinfo_table_method,
                                   nullptr,
                                   r_errinfo_function_names};

}  // namespace

extern "C" {

// The null entry ends the list for whoever walks it, so new items go before it.
R_RES_LIST r_fips_module_list[] = {&kReasons, &kFunctionNames, nullptr};

}  // extern "C"
