// The software provider's rows of ARIA, SEED, Camellia and GOST 28147-89:
// every algorithm identifier of the family served by the generic cipher
// object through its selector.
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/ciphers/r_ciphers.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

struct Row {
    int32_t id;
    const R_CK_CIPHER_IMPL *(*select)(void);
};
const Row kRows[] = {
    // Camellia: ECB, CBC, CFB, OFB for 128-, 192- and 256-bit keys.
    {261, ri_cam_ecb_select},
    {262, ri_cam_cbc_select},
    {263, ri_cam_cfb128_select},
    {264, ri_cam_ofb128_select},
    {265, ri_cam_ecb_select},
    {266, ri_cam_cbc_select},
    {267, ri_cam_cfb128_select},
    {268, ri_cam_ofb128_select},
    {269, ri_cam_ecb_select},
    {270, ri_cam_cbc_select},
    {271, ri_cam_cfb128_select},
    {272, ri_cam_ofb128_select},
    // SEED.
    {281, ri_seed_ecb_select},
    {282, ri_seed_cbc_select},
    {283, ri_seed_cfb128_select},
    {284, ri_seed_ofb128_select},
    // ARIA: ECB, CBC, CFB128, OFB128, CTR for 128-, 192- and 256-bit keys.
    {291, ri_aria_ecb_select},
    {292, ri_aria_cbc_select},
    {293, ri_aria_cfb128_select},
    {294, ri_aria_ofb128_select},
    {295, ri_aria_ctr_select},
    {296, ri_aria_ecb_select},
    {297, ri_aria_cbc_select},
    {298, ri_aria_cfb128_select},
    {299, ri_aria_ofb128_select},
    {300, ri_aria_ctr_select},
    {301, ri_aria_ecb_select},
    {302, ri_aria_cbc_select},
    {303, ri_aria_cfb128_select},
    {304, ri_aria_ofb128_select},
    {305, ri_aria_ctr_select},
    // GOST 28147-89: CBC, ECB, CFB with 64-bit and with 8-bit feedback.
    {44101, ri_gost_cbc_select},
    {44102, ri_gost_ecb_select},
    {44103, ri_gost_cfb64_select},
    {44104, ri_gost_cfb8_select},
};

}  // namespace

extern "C" {

R_CK_CIPHERS_GETTER ri_ciphers_impl_for(int32_t alg_id)
{
    for (const Row &r : kRows)
        if (r.id == alg_id)
            return reinterpret_cast<R_CK_CIPHERS_GETTER>(r.select);
    return nullptr;
}

const R_RES_ITEM *const *r_ck_ciphers_ext_res_items(void)
{
    static const R_RES_ITEM *const *items =
        r_sw_cipher_items(R_SW_CIPHER_GENERIC, &r_ck_cipher_kind_table, ri_ciphers_impl_for);
    return items;
}

}  // extern "C"
