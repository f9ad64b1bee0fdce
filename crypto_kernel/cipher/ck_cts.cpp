// The ciphertext-stealing cipher object: the generic cipher object over a
// CBC record with the "cts" padding scheme installed at creation, so that
// any input of at least one block encrypts to the same length.
#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/legacy/r_legacy.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

constexpr int32_t kAes128Cts = 20004;
constexpr int32_t kAes256Cts = 20006;
constexpr int32_t kRc5Cts = 44001;

int cts_new(R_KALG *obj, const R_RES_ITEM *item)
{
    int s = r_ck_cipher_new_base(obj, item);
    if (s)
        return s;
    if ((s = r_ck_cipher_set_padding(obj, R_CK_PAD_CTS)) != 0)
        r_ck_cipher_free(obj);
    return s;
}

R_SW_IMPL_GETTER cts_impl_for(int32_t alg)
{
    if (alg >= kAes128Cts && alg <= kAes256Cts)
        return reinterpret_cast<R_SW_IMPL_GETTER>(ri_aes_cipher_info(R_AES_MODE_CTS, 16)->select);
    if (alg == kRc5Cts)
        return reinterpret_cast<R_SW_IMPL_GETTER>(ri_rc5_32_cbc_select);
    return nullptr;
}

}  // namespace

extern "C" {

const R_CK_KIND_TABLE r_ck_cipher_cts_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_CIPHER,
    cts_new,
    r_ck_cipher_free,
    r_ck_cipher_dup,
    r_ck_cipher_get_info,
    r_ck_cipher_set_info,
    r_ck_cipher_kind_init,
    {reinterpret_cast<R_CK_OP>(&r_ck_cipher_oneshot), reinterpret_cast<R_CK_OP>(&r_ck_cipher_update),
     reinterpret_cast<R_CK_OP>(&r_ck_cipher_final), nullptr, nullptr, nullptr, nullptr, nullptr},
};

const R_RES_ITEM *const *r_ck_cts_res_items(void)
{
    static const R_RES_ITEM *const *items =
        r_sw_cipher_items(R_SW_CIPHER_CTS, &r_ck_cipher_cts_kind_table, cts_impl_for);
    return items;
}

}  // extern "C"
