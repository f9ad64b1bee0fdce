/*
 * The key-encoding resources of the key wrap objects (600, 100004 and
 * 100005): a secret key travels as its raw bytes, a private key as its
 * binary form (format 0: the format kind of its information 2046; format 1:
 * PKCS#8 PrivateKeyInfo). The kernel's key wrap objects find them through
 * their crypto context and never see the key layer.
 */
#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "r_pkey.h"
#include "r_skey.h"
#include "source/common/pkey/r_pkey_int.h"

namespace {

constexpr uint32_t kSkeyDirections = R_CK_KW_ENC_SKEY_ENCODE | R_CK_KW_ENC_SKEY_DECODE;
constexpr uint32_t kPkeyDirections = R_CK_KW_ENC_PKEY_ENCODE | R_CK_KW_ENC_PKEY_DECODE;

int skey_encode(void *key, unsigned char *out, unsigned int *out_len)
{
    R_ITEM bytes{0, nullptr};
    int st = R_SKEY_get_info(static_cast<R_SKEY *>(key), R_SKEY_INFO_ID_BYTES, &bytes);
    if (st)
        return st;
    if (out) {
        if (*out_len < bytes.len)
            return R_ERROR_BUFFER_TOO_SMALL;
        std::memcpy(out, bytes.data, bytes.len);
    }
    *out_len = bytes.len;
    return 0;
}

int skey_decode(const unsigned char *in, unsigned int len, void *target)
{
    const R_ITEM bytes{len, const_cast<unsigned char *>(in)};
    return R_SKEY_set_info(static_cast<R_SKEY *>(target), R_SKEY_INFO_ID_BYTES, &bytes);
}

// The private key's binary form in one format kind, every component asked (the
// writer takes the private form first).
int pkey_encode_kind(R_PKEY *key, int kind, unsigned char *out, unsigned int *out_len)
{
    if (!key || !out_len)
        return R_ERROR_NULL_ARG;
    size_t n = 0;
    const int st = ri_pkey_encode(key, kind, R_PKEY_PART_ALL, out, out ? *out_len : 0, &n);
    if (st == 0)
        *out_len = static_cast<unsigned int>(n);
    return st;
}

int pkey_encode(void *key, unsigned char *out, unsigned int *out_len)
{
    if (!out_len)
        return R_ERROR_NULL_ARG;
    return ri_pkey_to_binary_own(static_cast<R_PKEY *>(key), out ? *out_len : 0, out, out_len);
}

// Format 1: the key as PrivateKeyInfo, whatever its own format kind.
int pkey_encode_fmt1(void *key, unsigned char *out, unsigned int *out_len)
{
    return pkey_encode_kind(static_cast<R_PKEY *>(key), R_PKEY_FORMAT_PKCS8, out, out_len);
}

// A key of the target's type read into the target; the bytes must be one
// whole encoding.
int pkey_decode(const unsigned char *in, unsigned int len, void *target)
{
    R_PKEY *key = static_cast<R_PKEY *>(target);
    R_PKEY_CTX *ctx = R_PKEY_get_pkey_ctx(key);
    if (!ctx)
        return R_ERROR_NULL_ARG;
    unsigned int used = 0;
    const int st = R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_get_type(key), len, in, &used, &key);
    if (st)
        return st == R_PKEY_STATUS_ENCRYPTED ? R_ERROR_BAD_DATA : st;
    return used == len ? 0 : R_ERROR_BAD_DATA;
}

const R_CK_KW_KEY_CODEC kSkeyCodec = {1, skey_encode, skey_decode};
const R_CK_KW_KEY_CODEC kPkeyCodec = {1, pkey_encode, pkey_decode};
const R_CK_KW_KEY_CODEC kPkeyFmt1Codec = {1, pkey_encode_fmt1, pkey_decode};

}  // namespace

extern "C" {

const R_RES_ITEM *const *r_kw_key_encoding_items(void)
{
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_TEMPLATE, R_CK_KW_ENC_RAW, kSkeyDirections, 0, &r_res_provider_software,
         r_res_item_method_default, nullptr, &kSkeyCodec},
        {R_RES_TYPE_ALG_TEMPLATE, R_CK_KW_ENC_RAW, kPkeyDirections, 0, &r_res_provider_software,
         r_res_item_method_default, nullptr, &kPkeyCodec},
        {R_RES_TYPE_ALG_TEMPLATE, R_CK_KW_ENC_FMT1, kPkeyDirections, 0, &r_res_provider_software,
         r_res_item_method_default, nullptr, &kPkeyFmt1Codec},
    };
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], &kItems[2], nullptr};
    return kList;
}

}  // extern "C"
