/*
 * The toolkit core's own resource items: the placeholder of withdrawn
 * functions, the status texts and the edition provider's identifier-only
 * items. The built-in lists (source/common/res) name them.
 */
#include "crypto_kernel/core/r_res_int.h"

#include "crypto_kernel/core/r_error_int.h"

extern "C" {

/* ---- toolkit core items ---- */

static int r_res_status_texts_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    if (cmd == R_RES_CMD_GET_INFO) {
        *static_cast<const void **>(out) = r_status_table_get();
        return R_ERROR_NONE;
    }
    return r_res_item_method_default(item, cmd, out);
}

/* Withdrawn functions: every command answers 10009. */
const R_RES_ITEM r_res_item_placeholder = {
    R_RES_TYPE_PLACEHOLDER, 0, 0, 0, &r_res_provider_deprecated, r_res_item_method_placeholder, nullptr, nullptr,
};

/* The status texts, published through item command 2. */
const R_RES_ITEM r_res_item_status_texts = {
    R_RES_TYPE_STATUS_TEXTS,   200,     0,       R_RES_FLAG_EXACT_ID, &r_res_provider_default,
    r_res_status_texts_method, nullptr, nullptr,
};

/* Three identifier-only items of the edition provider (no implementation). */
const R_RES_ITEM r_res_item_edition_5_1 = {2800,    5,      1, 0, &r_res_provider_vks, r_res_item_method_default,
                                           nullptr, nullptr};
const R_RES_ITEM r_res_item_edition_5_2 = {2800,    5,      2, 0, &r_res_provider_vks, r_res_item_method_default,
                                           nullptr, nullptr};
const R_RES_ITEM r_res_item_edition_5_16 = {2800,    5,      16, 0, &r_res_provider_vks, r_res_item_method_default,
                                            nullptr, nullptr};

}  // extern "C"
