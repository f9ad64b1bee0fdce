/*
 * Resource item commands, the name match, and candidate-list helpers.
 */
#include "crypto_kernel/core/r_res_int.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"

#include <cstring>

extern "C" {

// Queries resource items by command and compares item names with plain text. Both getters check
// their pointers and go through r_res_item_ctrl, which calls the method named in the item record.
// The default method answers only the implementation command, so an item that offers info needs a
// method of its own, which can hand other commands on to the default. Nothing here keeps state;
// results go to out-parameters.
int r_res_item_method_default(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    if (cmd != R_RES_CMD_GET_IMPL)
        return R_ERROR_NOT_SUPPORTED;
    *static_cast<const void **>(out) = item->impl;
    return R_ERROR_NONE;
}

int r_res_item_method_placeholder(const R_RES_ITEM *, int, void *)
{
    return R_ERROR_NOT_AVAILABLE;
}

int r_res_item_ctrl(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item)
        return R_ERROR_NULL_ARG;
    // A record without a method is valid input and simply supports no command.
    if (!item->method)
        return R_ERROR_NOT_SUPPORTED;
    return item->method(item, cmd, out);
}

int R_RES_ITEM_get_impl(const R_RES_ITEM *item, const void **out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    return r_res_item_ctrl(item, R_RES_CMD_GET_IMPL, out);
}

int r_res_item_get_info(const R_RES_ITEM *item, const void **out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    return r_res_item_ctrl(item, R_RES_CMD_GET_INFO, out);
}

// Size in bytes including the terminator: "ab" gives 3 in encoding 1 and 2 * 2 + 2 = 6 in encoding
// 2. A null text counts as empty; an unknown encoding gives 0.
unsigned int r_name_text_size(const void *text, int encoding)
{
    if (encoding == 1)
        return text ? static_cast<unsigned int>(std::strlen(static_cast<const char *>(text))) + 1 : 1;
    if (encoding == 2) {
        if (!text)
            return 2;
        const auto *p = static_cast<const uint16_t *>(text);
        unsigned int n = 0;
        while (p[n])
            ++n;
        return 2 * n + 2;
    }
    return 0;
}

int r_res_item_name_match(const R_RES_NAME *name, const char *text, int *match)
{
    if (!name || !text || !match)
        return R_ERROR_NULL_ARG;
    *match = 0;
    /* The text with its terminator; an empty text names nothing. */
    const unsigned int need = r_name_text_size(text, 1);
    if (need < 2)
        return R_ERROR_BAD_FORMAT;
    if (name->encoding == 1) {
        // Comparing the terminator too makes this a whole-name match: "RSA" needs 4 bytes, so a
        // stored "RSA2" differs at the fourth.
        if (name->len >= need && name->text && std::memcmp(name->text, text, need) == 0)
            *match = 1;
        return R_ERROR_NONE;
    }
    if (name->encoding == 2) {
        // Here len counts bytes and need counts characters, so "RSA" requires a len of at least 8.
        if (name->len / 2u >= need && name->text) {
            const auto *chars = static_cast<const unsigned char *>(name->text);
            for (unsigned int i = 0; i < need; ++i) {
                uint16_t c;
                // Copied bytewise, so the name text need not be aligned for 16-bit reads.
                std::memcpy(&c, chars + 2 * i, 2);
                if (c != static_cast<unsigned char>(text[i]))
                    return R_ERROR_NONE;
            }
            *match = 1;
        }
        return R_ERROR_NONE;
    }
    return R_ERROR_NOT_SUPPORTED;
}

// Frees a list only if it is not the caller's own buffer, which a look-up replaces when it is too
// small.
void r_res_cand_free(R_RES_CAND_LIST *list, R_RES_CAND_LIST *own, R_MEM *mem)
{
    if (list && list != own)
        R_MEM_free(mem, list);
}

}  // extern "C"
