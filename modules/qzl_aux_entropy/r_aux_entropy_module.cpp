/*
 * The additional entropy module: its descriptor and resource list. The four
 * sources it shares with the kernel are built from the kernel's own code;
 * here they carry the approval bits of all four modes, so that in an
 * approved mode the module's copies are the ones a search keeps. "System
 * Information" exists only here and is not approved.
 */
#include "crypto_kernel/r_ck_seam.h"
#include "modules/qzl_aux_entropy/r_entropy_sysinfo.h"
#include "modules/r_fips_module.h"

extern "C" {

const R_MODULE_DESC r_fips_module_desc = {
    "FIPS140-2 Additional Entropy Library",
    1,
    {R_RES_PROVIDER_FIPS_MODULE, R_FIPS_MODULE_PROVIDER_NUMBER, sizeof R_FIPS_MODULE_PROVIDER_NAME,
     R_FIPS_MODULE_PROVIDER_NAME, 0},
    &r_fips_module_desc,
    0xFFFFu,
};

}  // extern "C"

namespace {

constexpr const R_RES_PROVIDER *kProvider = &r_fips_module_desc.provider;
constexpr int32_t kSourceSubtype = 100;

const R_RES_ITEM kModuleControl = {R_RES_TYPE_MODULE_HANDLER, 1,       0,      0, kProvider,
                                   r_cr_module_item_method,   nullptr, nullptr};

#define SOURCE(id, flags, method, desc)                                                 \
    {                                                                                   \
        R_RES_TYPE_ENTROPY, kSourceSubtype, id, flags, kProvider, method, nullptr, desc \
    }
const R_RES_ITEM kRegistry =
    SOURCE(0x80000u, R_RES_FLAG_APPROVED_ALL, ri_entropy_item_method, &ri_entropy_src_registry);
const R_RES_ITEM kUserInterface =
    SOURCE(0x20000u, R_RES_FLAG_APPROVED_ALL, ri_entropy_item_method, &ri_entropy_src_user_interface);
/* Listed with the generic method: command 1 hands out the descriptor, and an
 * availability question is not answered. */
const R_RES_ITEM kScreen = SOURCE(0xE0000u, R_RES_FLAG_APPROVED_ALL, r_res_item_method_default, &ri_entropy_src_screen);
const R_RES_ITEM kProcessTimes =
    SOURCE(0x60000u, R_RES_FLAG_APPROVED_ALL, ri_entropy_item_method, &ri_entropy_src_process_times);
const R_RES_ITEM kSystemInformation = SOURCE(R_ENTROPY_SYSINFO_ID, 0u, ri_entropy_item_method, &r_entropy_sysinfo_desc);
#undef SOURCE

}  // namespace

extern "C" {

R_RES_LIST r_fips_module_list[] = {
    &kModuleControl, &kRegistry, &kUserInterface, &kScreen, &kProcessTimes, &kSystemInformation, nullptr,
};

}  // extern "C"
