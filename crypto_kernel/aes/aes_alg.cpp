// Information records of the AES cipher algorithms: fixed key length,
// selector and candidate-list builder per mode and key size.
#include "crypto_kernel/aes/r_aes_alg.h"

namespace {

// Expands to one row of three records that share a selector and a list and differ only in key
// length; ri_aes_cipher_info relies on the column order 16, 24, 32.
#define INFO(sel, list)                                     \
    {                                                       \
        {nullptr, 16, sel, list}, {nullptr, 24, sel, list}, \
        {                                                   \
            nullptr, 32, sel, list                          \
        }                                                   \
    }

// Rows are placed by position, so their order must follow the R_AES_MODE_ values used as the
// index. The last row reuses the CBC selector but carries no list.
const R_CK_CIPHER_INFO kInfos[R_AES_MODE_COUNT][3] = {
    INFO(ri_aes_ecb_select, ri_list_aes_ecb),
    INFO(ri_aes_cbc_select, ri_list_aes_cbc),
    INFO(ri_aes_cfb128_select, ri_list_aes_cfb128),
    INFO(ri_aes_ofb128_select, ri_list_aes_ofb128),
    INFO(ri_aes_ctr_select, ri_list_aes_ctr),
    INFO(ri_aes_cfb64_128_select, ri_list_aes_cfb64_128),
    INFO(ri_aes_cbc_select, nullptr),
};
#undef INFO

struct AesAlg {
    int32_t id;
    int mode;
    int32_t key_len;
};
// Searched by id, so row order is free and need not match kInfos.
const AesAlg kAesAlgs[] = {
    {141, R_AES_MODE_ECB, 16},     {145, R_AES_MODE_ECB, 24},     {149, R_AES_MODE_ECB, 32},
    {142, R_AES_MODE_CBC, 16},     {146, R_AES_MODE_CBC, 24},     {150, R_AES_MODE_CBC, 32},
    {143, R_AES_MODE_OFB, 16},     {147, R_AES_MODE_OFB, 24},     {151, R_AES_MODE_OFB, 32},
    {144, R_AES_MODE_CFB, 16},     {148, R_AES_MODE_CFB, 24},     {152, R_AES_MODE_CFB, 32},
    {198, R_AES_MODE_CTR, 16},     {199, R_AES_MODE_CTR, 24},     {200, R_AES_MODE_CTR, 32},
    {20013, R_AES_MODE_CFB64, 16}, {20014, R_AES_MODE_CFB64, 24}, {20015, R_AES_MODE_CFB64, 32},
};

const AesAlg *aes_alg(int32_t id)
{
    for (const auto &a : kAesAlgs)
        if (a.id == id)
            return &a;
    return nullptr;
}

}  // namespace

extern "C" const R_CK_CIPHER_INFO *ri_aes_cipher_info(int mode, unsigned int key_len)
{
    // Must precede the switch, which indexes kInfos with mode unchecked.
    if (mode < 0 || mode >= R_AES_MODE_COUNT)
        return nullptr;
    // Key lengths are in bytes and must match exactly; 24 picks column 1, while 20 yields null.
    switch (key_len) {
    case 16: return &kInfos[mode][0];
    case 24: return &kInfos[mode][1];
    case 32: return &kInfos[mode][2];
    default: return nullptr;
    }
}

// Id 199 gives R_AES_MODE_CTR and 24, a pair ri_aes_cipher_info accepts. An unknown id leaves both
// outputs untouched.
extern "C" int ri_aes_alg_mode(int32_t alg_id, int *mode, unsigned int *key_len)
{
    const AesAlg *a = aes_alg(alg_id);
    if (!a)
        return R_ERROR_NOT_FOUND;
    // Either output may be null when the caller needs only the other.
    if (mode)
        *mode = a->mode;
    if (key_len)
        *key_len = static_cast<unsigned int>(a->key_len);
    return 0;
}
