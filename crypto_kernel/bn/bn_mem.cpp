/*
 * Storage of big numbers, contexts and programs comes from the caller's
 * memory object; these helpers are the only place the big-number code calls
 * the memory layer.
 */
#include "crypto_kernel/bn/bn_local.h"

#include "crypto_kernel/core/r_mem_int.h"

extern "C" {

int ri_bn_alloc(void **out, size_t len, R_MEM *mem, int zero)
{
    return r_mem_alloc(out, (unsigned int)len, mem, zero ? 0x100 : 0);
}

int ri_bn_realloc(void **block, size_t new_len, R_MEM *mem, size_t old_len)
{
    return r_mem_realloc(block, (unsigned int)new_len, mem, (unsigned int)old_len, 0);
}

void ri_bn_free(void *block, R_MEM *mem)
{
    if (block != NULL)
        r_mem_free(block, mem);
}

}  // extern "C"
