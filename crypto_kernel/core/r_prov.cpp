/*
 * The built-in providers and the module interface of library contexts.
 */
#include "crypto_kernel/core/r_res_int.h"

#include "crypto_kernel/core/r_error_int.h"

extern "C" {

/* The three providers count the name's terminator in the length; the
 * placeholder provider does not. */
const R_RES_PROVIDER r_res_provider_default = {R_RES_PROVIDER_DEFAULT, 0, 23, "Orvex DEFAULT PROVIDER", 0};
const R_RES_PROVIDER r_res_provider_vks = {R_RES_PROVIDER_VKS, 0, 19, "Orvex VKS PROVIDER", 0};
const R_RES_PROVIDER r_res_provider_software = {R_RES_PROVIDER_SOFTWARE, 0, 24, "Orvex SOFTWARE PROVIDER", 0};
const R_RES_PROVIDER r_res_provider_deprecated = {R_RES_PROVIDER_DEFAULT, 0, 10, "Deprecated", 1};

int r_module_get_info(R_MODULE *module, uint32_t kind, int id, void *out)
{
    if (!module)
        return R_ERROR_NULL_ARG;
    if (!module->method)
        return R_ERROR_BAD_DATA;
    /* Identifiers from 1000 up are private to one kind of module. */
    if (id >= 1000 && module->method->kind != kind)
        return R_ERROR_BAD_TYPE;
    if (!module->method->get_info)
        return R_ERROR_NOT_SUPPORTED;
    return module->method->get_info(module, id, out);
}

int r_module_up_ref(R_MODULE *module)
{
    if (!module || !module->method)
        return R_ERROR_NULL_ARG;
    if (!module->method->ctrl)
        return R_ERROR_NOT_SUPPORTED;
    return module->method->ctrl(module, R_MODULE_CTRL_UP_REF, nullptr);
}

int r_module_attach(R_MODULE *module, R_LIB_CTX *ctx)
{
    if (!module || !module->method)
        return R_ERROR_NULL_ARG;
    if (!module->method->ctrl)
        return R_ERROR_NOT_SUPPORTED;
    return module->method->ctrl(module, R_MODULE_CTRL_ATTACH, ctx);
}

}  // extern "C"
