// The generic cipher object's kind table and the selectors of the algorithms
// that use it (the software provider's cipher rows reach them by identifier).
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/core/r_obj.h"

#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/core/r_key_view.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

#include <cstddef>

namespace {

// The software provider's cipher rows hand their record to the cipher object
// as its information record; the object reads the kind table, the fixed key
// length and the selector from it, so those fields must line up.
static_assert(offsetof(R_CK_CIPHER_INFO, kind_table) == offsetof(R_SW_CIPHER_REC, kind), "kind table");
static_assert(offsetof(R_CK_CIPHER_INFO, key_len) == offsetof(R_SW_CIPHER_REC, key_len), "key length");
static_assert(offsetof(R_CK_CIPHER_INFO, select) == offsetof(R_SW_CIPHER_REC, impl), "selector");

int kind_new(R_KALG *obj, const R_RES_ITEM *item)
{
    return r_ck_cipher_new(obj, item);
}
void kind_free(R_KALG *obj)
{
    r_ck_cipher_free(obj);
}

R_CK_IMPL_SELECT_FN as_getter(const R_CK_CIPHER_IMPL *(*sel)(void))
{
    return reinterpret_cast<R_CK_IMPL_SELECT_FN>(sel);
}

}  // namespace

extern "C" {

// Init arguments of the cipher class: direction, secret key or none, IV.
int r_ck_cipher_kind_init(R_KALG *obj, const void *args)
{
    const auto *a = static_cast<const R_CR_INIT_CIPHER *>(args);
    if (!a)
        return R_ERROR_NULL_ARG;
    R_ITEM key{0, nullptr};
    if (a->key) {
        const int st = r_ctx_get_info(a->key, R_CK_KEY_INFO_BYTES, &key);
        if (st)
            return st;
    }
    return r_ck_cipher_init(obj, a->key ? &key : nullptr, a->iv, a->mode);
}

const R_CK_KIND_TABLE r_ck_cipher_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_CIPHER,
    kind_new,
    kind_free,
    r_ck_cipher_dup,
    r_ck_cipher_get_info,
    r_ck_cipher_set_info,
    r_ck_cipher_kind_init,
    {reinterpret_cast<R_CK_OP>(&r_ck_cipher_oneshot), reinterpret_cast<R_CK_OP>(&r_ck_cipher_update),
     reinterpret_cast<R_CK_OP>(&r_ck_cipher_final), nullptr, nullptr, nullptr, nullptr, nullptr},
};

R_CK_IMPL_SELECT_FN ri_cipher_generic_impl_for(int32_t alg_id)
{
    if (alg_id == R_CR_ID_CIPHER_NULL)
        return as_getter(ri_impl_cipher_null_c);
    int mode = 0;
    unsigned int key_len = 0;
    if (ri_aes_alg_mode(alg_id, &mode, &key_len) != 0)
        return nullptr;
    return as_getter(ri_aes_cipher_info(mode, key_len)->select);
}

}  // extern "C"
