// The GCM cipher object: the generic cipher object with a final step that
// checks the tag when decrypting, and the AES-GCM algorithm resources.
#include <string.h>

#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

int gcm_kind_new(R_KALG *obj, const R_RES_ITEM *item)
{
    return r_ck_cipher_new(obj, item);
}
void gcm_kind_free(R_KALG *obj)
{
    r_ck_cipher_free(obj);
}

// The computed tag (41017) comes from the record's item 19, which copies
// the 16 bytes into the caller's area; the answer points at the tag kept in
// the context's state, so it stays valid after the call.
int gcm_get_info(R_KALG *obj, int id, void *out)
{
    if (id != 41017)
        return r_ck_cipher_get_info(obj, id, out);
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    auto *item = static_cast<R_ITEM *>(out);
    if (st == nullptr || st->ctx == nullptr || item == nullptr)
        return R_ERROR_NULL_ARG;
    R_CK_CIPHER_CTX *ctx = st->ctx;
    unsigned char tag[16];
    int32_t n = 0;
    const int rc = ctx->impl->get_info(ctx->impl, ctx, ctx->state, R_CK_GCM_II_TAG, &n, reinterpret_cast<void **>(tag));
    r_mem_cleanse(tag, sizeof(tag));
    if (rc != 0)
        return r_mem_error_to_status(rc);
    item->data = static_cast<R_CK_GCM_STATE *>(ctx->state)->T;
    item->len = 16;
    return 0;
}

// Candidates: the PCLMULQDQ record when this processor runs it, then the
// two table records.
const R_CK_CIPHER_IMPL *const *gcm_list(int *all_usable)
{
    static const R_CK_CIPHER_IMPL *list[4];
    int n = 0;
    if (ri_gcm_select_64k() == ri_impl_gcm_x86_intel())
        list[n++] = ri_impl_gcm_x86_intel();
    list[n++] = ri_impl_gcm_64k_aes_fast();
    list[n++] = ri_impl_gcm_8k_aes_fast();
    list[n] = nullptr;
    if (all_usable != nullptr)
        *all_usable = 1;
    return list;
}

}  // namespace

extern "C" {

int r_ck_cipher_gcm_check_tag(R_KALG *obj)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (st == nullptr)
        return R_ERROR_FAILED;
    R_ITEM computed = {0, nullptr};
    if (gcm_get_info(obj, R_CR_INFO_ID_CIPHER_TAG, &computed) != 0 || computed.data == nullptr || computed.len != 16)
        return R_ERROR_FAILED;
    unsigned char tag[16];
    memcpy(tag, computed.data, 16);
    if (st->tag.data == nullptr)
        return R_ERROR_FAILED;
    // Only the full 16-byte tag is accepted; the comparison does not stop at
    // the first difference.
    if (st->tag.len != 16)
        return R_ERROR_BAD_VALUE;
    unsigned char diff = 0;
    for (int i = 0; i < 16; i++)
        diff |= (unsigned char)(tag[i] ^ st->tag.data[i]);
    r_mem_cleanse(tag, sizeof(tag));
    return diff == 0 ? 0 : R_ERROR_BAD_VALUE;
}

int r_ck_cipher_gcm_final(R_KALG *obj, unsigned char *out, unsigned int *out_len)
{
    int rc = r_ck_cipher_final(obj, out, out_len);
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (rc != 0 || st == nullptr || (st->flags & R_CK_CF_ENCRYPT) || out == nullptr)
        return rc;
    rc = r_ck_cipher_gcm_check_tag(obj);
    if (rc != 0 && out_len != nullptr)
        memset(out, 0, *out_len);
    return rc;
}

// The one-shot form ends in the checking final as well.
int r_ck_cipher_gcm_oneshot(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                            unsigned int *out_len)
{
    if (out_len == nullptr)
        return R_ERROR_NULL_ARG;
    const unsigned int cap = *out_len;
    unsigned int n = cap;
    int rc = r_ck_cipher_update(obj, in, len, out, &n);
    if (rc != 0)
        return rc;
    unsigned int m = cap - n;
    rc = r_ck_cipher_gcm_final(obj, out != nullptr ? out + n : nullptr, &m);
    if (rc != 0) {
        // A failed check leaves none of the message behind.
        if (out != nullptr && rc == R_ERROR_BAD_VALUE)
            memset(out, 0, n);
        return rc;
    }
    *out_len = n + m;
    return 0;
}

const R_CK_KIND_TABLE r_ck_cipher_gcm_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_CIPHER,
    gcm_kind_new,
    gcm_kind_free,
    nullptr,
    gcm_get_info,
    r_ck_cipher_set_info,
    r_ck_cipher_kind_init,
    {reinterpret_cast<R_CK_OP>(&r_ck_cipher_gcm_oneshot), reinterpret_cast<R_CK_OP>(&r_ck_cipher_update),
     reinterpret_cast<R_CK_OP>(&r_ck_cipher_gcm_final), nullptr, nullptr, nullptr, nullptr, nullptr},
};

const R_RES_ITEM *const *r_ck_gcm_res_items(void)
{
    static const R_CK_CIPHER_INFO kInfo[3] = {
        {&r_ck_cipher_gcm_kind_table, 16, ri_gcm_select_64k, gcm_list},
        {&r_ck_cipher_gcm_kind_table, 24, ri_gcm_select_64k, gcm_list},
        {&r_ck_cipher_gcm_kind_table, 32, ri_gcm_select_64k, gcm_list},
    };
    static const R_RES_ITEM kItems[3] = {
        {R_RES_TYPE_ALG_IMPL, 20001, 0x80000018u, 0, &r_res_provider_software, ri_cipher_item_method,
         ri_cipher_item_match, &kInfo[0]},
        {R_RES_TYPE_ALG_IMPL, 20002, 0x80000018u, 0, &r_res_provider_software, ri_cipher_item_method,
         ri_cipher_item_match, &kInfo[1]},
        {R_RES_TYPE_ALG_IMPL, 20003, 0x80000018u, 0, &r_res_provider_software, ri_cipher_item_method,
         ri_cipher_item_match, &kInfo[2]},
    };
    static const R_RES_ITEM *const kList[4] = {&kItems[0], &kItems[1], &kItems[2], nullptr};
    return kList;
}

}  // extern "C"
