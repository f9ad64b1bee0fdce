// Items of big-endian octets as numbers: their bit length (a key size read
// from the bytes a caller gives) and a number written back as the fewest
// octets.
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/kind/r_ck_alg_helpers.h"

extern "C" {

unsigned int ri_item_bit_length(const R_ITEM *item)
{
    if (!item || !item->data)
        return 0;
    unsigned int z = 0;
    while (z < item->len && item->data[z] == 0)
        ++z;
    if (z == item->len)
        return 0;
    unsigned int bits = 8 * (item->len - z);
    for (unsigned char top = item->data[z]; !(top & 0x80); top = static_cast<unsigned char>(top << 1))
        --bits;
    return bits;
}

int ri_item_set_bn(R_ITEM *item, const R_BN *n, R_BN_CTX *ctx, R_MEM *mem)
{
    if (!item || !n || !ctx)
        return R_ERROR_NULL_ARG;
    if (n->neg && n->top)
        return R_ERROR_BAD_VALUE;
    unsigned int need = 0;
    r_bn_to_bytes(&need, nullptr, 0, n, ctx);
    if (ctx->status)
        return r_bn_error_to_status(ctx->status);
    if (need > item->len || (need && !item->data)) {
        void *block = item->data;
        const int st = block ? r_mem_realloc(&block, need, mem, item->len, R_MEM_FLAG_ZERO)
                             : r_mem_alloc(&block, need, mem, R_MEM_FLAG_ZERO);
        if (st)
            return r_mem_error_to_status(st);
        item->data = static_cast<unsigned char *>(block);
    }
    item->len = need;
    if (need)
        r_bn_to_bytes(&need, item->data, need, n, ctx);
    return r_bn_error_to_status(ctx->status);
}

}  // extern "C"
