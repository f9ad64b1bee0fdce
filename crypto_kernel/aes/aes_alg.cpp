// Information records of the AES cipher algorithms: fixed key length,
// selector and candidate-list builder per mode and key size.
#include "crypto_kernel/aes/r_aes_alg.h"

namespace {

#define INFO(sel, list)                                                                                              \
    {{nullptr, 16, sel, list}, {nullptr, 24, sel, list}, {nullptr, 32, sel, list}}

const R_CK_CIPHER_INFO kInfos[R_AES_MODE_COUNT][3] = {
    INFO(ri_aes_ecb_select, ri_list_aes_ecb),       INFO(ri_aes_cbc_select, ri_list_aes_cbc),
    INFO(ri_aes_cfb128_select, ri_list_aes_cfb128), INFO(ri_aes_ofb128_select, ri_list_aes_ofb128),
    INFO(ri_aes_ctr_select, ri_list_aes_ctr),       INFO(ri_aes_cfb64_128_select, ri_list_aes_cfb64_128),
    INFO(ri_aes_cbc_select, nullptr),
};
#undef INFO

} // namespace

extern "C" const R_CK_CIPHER_INFO *ri_aes_cipher_info(int mode, unsigned int key_len)
{
    if (mode < 0 || mode >= R_AES_MODE_COUNT)
        return nullptr;
    switch (key_len) {
    case 16: return &kInfos[mode][0];
    case 24: return &kInfos[mode][1];
    case 32: return &kInfos[mode][2];
    default: return nullptr;
    }
}
