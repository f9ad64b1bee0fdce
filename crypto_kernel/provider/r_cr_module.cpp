/*
 * The kernel's module-control item (50, 1): a module configuration handed to
 * a library context can turn instruction-set extensions off. Kept apart from
 * the class records so that a module library links only this.
 */
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/provider/r_cr_class.h"

#include <cstring>

extern "C" {

int r_cr_module_item_method(const R_RES_ITEM *item, int cmd, void *arg)
{
    if (cmd == R_RES_CMD_GET_IMPL)
        return r_res_item_method_default(item, cmd, arg);
    if (cmd != R_RES_CMD_MODULE_CONFIG)
        return R_ERROR_BAD_TYPE;
    if (!arg)
        return R_ERROR_BAD_DATA;
    const auto *words = static_cast<const uint32_t *>(arg);
    if ((words[0] & 0xff) != 1)
        return R_ERROR_BAD_DATA;
    static const struct {
        uint32_t id;
        unsigned bit;
    } kFeatures[] = {{1, 25}, {2, 28}, {3, 30}, {4, 189}};
    uint32_t cpu[R_CPU_FEATURE_WORDS];
    std::memset(cpu, 0, sizeof cpu);
    const uint32_t family = r_cpu_features_get(cpu, R_CPU_FEATURE_WORDS, 0);
    bool changed = false;
    for (const uint32_t *p = words + 1; *p; ++p)
        for (const auto &f : kFeatures)
            if (f.id == *p && (cpu[f.bit / 32] & (1u << (f.bit % 32)))) {
                cpu[f.bit / 32] &= ~(1u << (f.bit % 32));
                changed = true;
            }
    if (changed)
        r_cpu_features_set(family, cpu, R_CPU_FEATURE_WORDS);
    return 0;
}

/* The handler's implementation: the configuration entry of command 1001. */
static const struct {
    uint32_t version;
    int (*configure)(const R_RES_ITEM *item, int cmd, void *arg);
} kModuleHandler = {1, r_cr_module_item_method};

const R_RES_ITEM r_cr_module_item = {
    R_RES_TYPE_MODULE_HANDLER, 1, 0, 0, &r_res_provider_software, r_cr_module_item_method, nullptr, &kModuleHandler};

}  // extern "C"
