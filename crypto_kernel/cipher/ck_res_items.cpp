/*
 * The software provider's rows of the generic cipher object: AES in ECB,
 * CBC, CFB, CFB64, OFB and CTR at every key size, and the null cipher.
 */
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/provider/r_sw_res.h"

extern "C" const R_RES_ITEM *const *r_ck_cipher_generic_res_items(void)
{
    static const R_RES_ITEM *const *items =
        r_sw_cipher_items(R_SW_CIPHER_GENERIC, &r_ck_cipher_kind_table, ri_cipher_generic_impl_for);
    return items;
}
