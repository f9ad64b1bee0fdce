// The cipher objects of the older ciphers: the DES family (two-key triple
// DES expanded to K1 K2 K1, the weak-key check) and RC2 (the effective key
// length defaults to the key's), their kind tables, and the software
// provider's rows of DES, triple DES, DES-X, RC2, RC4 and RC5.
#include "crypto_kernel/legacy/r_legacy.h"

#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/core/r_key_view.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Connects the older ciphers to the generic cipher object and to the provider's item lists. A kind
// table's init slot unpacks the init arguments, fetches the key bytes and calls the DES or RC2
// init, which adapts the key before the shared base init and then loads the IV. The row tables map
// algorithm ids to the implementation selectors, and the item functions combine those lookups with
// a kind table into lists built once.
constexpr unsigned int kDesKey = 8;
constexpr unsigned int kDes2Key = 16;
constexpr unsigned int kDes3Key = 24;
constexpr unsigned int kBitsPerByte = 8;

// Returns the status it is given, so that callers can report and return in one statement; an
// object without an error slot is passed over silently.
int report(R_KALG *obj, int reason, int func, int status)
{
    if (obj && obj->method && obj->method->report_error)
        obj->method->report_error(obj, 1, reason, func);
    return status;
}

// The IV is loaded only if the base init succeeded. A failure of either clears the init flag, so
// the object is not left marked as ready.
int init_iv_after(R_KALG *obj, int status, int direction, R_ITEM *iv)
{
    if (status == 0)
        status = r_ck_cipher_init_iv(obj, direction, iv);
    if (status) {
        if (R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj))
            st->flags &= ~R_CK_CF_INIT;
    }
    return status;
}

// The cipher class's init arguments (direction, secret key or none, IV) to
// the raw key bytes an init slot takes.
typedef int (*InitFn)(R_KALG *obj, const R_ITEM *key, R_ITEM *iv, int direction);
int kind_init_with(R_KALG *obj, const void *args, InitFn init)
{
    const auto *a = static_cast<const R_CR_INIT_CIPHER *>(args);
    if (!a)
        return R_ERROR_NULL_ARG;
    R_ITEM key{0, nullptr};
    // No key object means init receives a null key and only the direction and IV are new.
    if (a->key) {
        const int st = r_ctx_get_info(a->key, R_CK_KEY_INFO_BYTES, &key);
        if (st)
            return report(obj, R_CR_ALG_ERR_CIPHER_NO_KEY_DATA,
                          init == r_ck_cipher_init_rc2 ? R_CK_F_CIPHER_INIT_RC2 : R_CK_F_CIPHER_INIT_DES, st);
    }
    return init(obj, a->key ? &key : nullptr, a->iv, a->mode);
}

int kind_new(R_KALG *obj, const R_RES_ITEM *item)
{
    return r_ck_cipher_new(obj, item);
}
void kind_free(R_KALG *obj)
{
    r_ck_cipher_free(obj);
}
int des_kind_init(R_KALG *obj, const void *args)
{
    return kind_init_with(obj, args, r_ck_cipher_init_des);
}
int rc2_kind_init(R_KALG *obj, const void *args)
{
    return kind_init_with(obj, args, r_ck_cipher_init_rc2);
}

// The cast only changes the pointer type; the selector must be called through its own type again.
R_SW_IMPL_GETTER as_getter(const R_CK_CIPHER_IMPL *(*sel)(void))
{
    return reinterpret_cast<R_SW_IMPL_GETTER>(sel);
}

// Several ids may share a selector: 32 and 33 both lead to ri_des3_ecb_select.
struct Row {
    int32_t id;
    const R_CK_CIPHER_IMPL *(*select)(void);
};
// Returns null for an id without a row, which marks it as not implemented by this family.
R_SW_IMPL_GETTER find(const Row *rows, size_t n, int32_t id)
{
    for (size_t i = 0; i < n; ++i)
        if (rows[i].id == id)
            return as_getter(rows[i].select);
    return nullptr;
}

// Algorithm ids as the toolkit's algorithm table names them.
const Row kDesRows[] = {
    {29, ri_des_ecb_select},     {31, ri_des_cbc_select},    {30, ri_des_cfb64_select},  {45, ri_des_ofb64_select},
    {32, ri_des3_ecb_select},    {33, ri_des3_ecb_select},   {43, ri_des3_cbc_select},   {44, ri_des3_cbc_select},
    {60, ri_des3_cfb64_select},  {61, ri_des3_cfb64_select}, {62, ri_des3_ofb64_select}, {63, ri_des3_ofb64_select},
    {80, ri_impl_desx_cbc_fast},
};
const Row kRc2Rows[] = {
    {38, ri_rc2_ecb_select},   {37, ri_rc2_cbc_select}, {39, ri_rc2_cfb64_select},
    {40, ri_rc2_ofb64_select}, {98, ri_rc2_cbc_select},
};
const Row kStreamRows[] = {
    {5, ri_rc4_select},          {121, ri_rc5_32_ecb_select},   {120, ri_rc5_32_cbc_select},
    {118, ri_rc5_32_cbc_select}, {122, ri_rc5_32_cfb64_select}, {123, ri_rc5_32_ofb64_select},
};

R_SW_IMPL_GETTER des_impl_for(int32_t id)
{
    return find(kDesRows, sizeof kDesRows / sizeof kDesRows[0], id);
}
R_SW_IMPL_GETTER rc2_impl_for(int32_t id)
{
    return find(kRc2Rows, sizeof kRc2Rows / sizeof kRc2Rows[0], id);
}
R_SW_IMPL_GETTER stream_impl_for(int32_t id)
{
    return find(kStreamRows, sizeof kStreamRows / sizeof kStreamRows[0], id);
}

}  // namespace

extern "C" {

int r_ck_cipher_init_des(R_KALG *obj, const R_ITEM *key, R_ITEM *iv, int direction)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    unsigned char k3[kDes3Key];
    R_ITEM use{0, nullptr};
    unsigned int skip_len_check = 0;
    int status = 0;
    if (key && key->data) {
        use = *key;
        // The object wants 16 bytes but the implementation takes 24, so K1 K2 is widened to K1 K2
        // K1. The length is checked here because the base init is told to skip its own check,
        // which would see 24 instead of 16.
        if (st->info->key_len == static_cast<int32_t>(kDes2Key)) {
            if (key->len != kDes2Key)
                return report(obj, R_CR_ALG_ERR_KEY_LEN_INCORRECT, R_CK_F_CIPHER_INIT_DES, R_ERROR_BAD_LENGTH);
            std::memcpy(k3, key->data, kDes2Key);
            std::memcpy(k3 + kDes2Key, key->data, kDesKey);
            use = {kDes3Key, k3};
            skip_len_check = 1;
        }
        // Runs only when the object's flag asks for it, over each 8-byte part in turn; one weak
        // part is enough to refuse the key.
        if (obj->state_flags & R_CK_OBJ_F_41019) {
            for (unsigned int off = 0; off + kDesKey <= use.len; off += kDesKey)
                if (ri_des_key_is_weak(use.data + off)) {
                    status =
                        report(obj, R_CR_ALG_ERR_CIPHER_WEAK_KEY_DETECTED, R_CK_F_CIPHER_INIT_DES, R_ERROR_BAD_DATA);
                    break;
                }
        }
    }
    // A weak key skips the base init altogether. The status of the base init is worked out first,
    // as an argument, and the IV follows.
    if (status == 0)
        status = init_iv_after(obj, r_ck_cipher_init_base(obj, key ? &use : nullptr, direction, skip_len_check),
                               direction, iv);
    // Only now can the copy be wiped, since use may point into it during the base init.
    r_mem_cleanse(k3, sizeof k3);
    return status;
}

int r_ck_cipher_init_rc2(R_KALG *obj, const R_ITEM *key, R_ITEM *iv, int direction)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    if (key && key->data) {
        // An effective key length set beforehand is kept; 0 means unset and becomes 8 bits per key
        // byte, so 16 bytes give 128. This has to precede the base init, as the RC2 key expansion
        // depends on it.
        int32_t bits = 0;
        int s = ri_cipher_ctx_info(st->ctx, R_CK_II_ALG_PARAM, &bits, nullptr);
        if (s == 0 && bits == 0)
            s = ri_cipher_ctx_ctrl_int(st->ctx, R_CK_II_SET_PARAM, static_cast<int32_t>(kBitsPerByte * key->len),
                                       nullptr);
        // The implementation layer has its own status codes, which are translated before they
        // leave the object layer.
        if (s)
            return r_mem_error_to_status(s);
    }
    return init_iv_after(obj, r_ck_cipher_init_base(obj, key, direction, 0), direction, iv);
}

// The generic cipher object's table with the family's init slot.
#define CIPHER_KIND_TABLE(init)                                                                              \
    {                                                                                                        \
        R_CK_KIND_TABLE_V1, R_CK_KIND_CIPHER, kind_new, kind_free, nullptr, r_ck_cipher_get_info,            \
            r_ck_cipher_set_info, init,                                                                      \
        {                                                                                                    \
            reinterpret_cast<R_CK_OP>(&r_ck_cipher_oneshot), reinterpret_cast<R_CK_OP>(&r_ck_cipher_update), \
                reinterpret_cast<R_CK_OP>(&r_ck_cipher_final), nullptr, nullptr, nullptr, nullptr, nullptr   \
        }                                                                                                    \
    }
// Of the eight operation slots only one-shot, update and final are filled. The two tables differ
// in nothing but the init slot.
const R_CK_KIND_TABLE r_ck_cipher_des_kind_table = CIPHER_KIND_TABLE(des_kind_init);
const R_CK_KIND_TABLE r_ck_cipher_rc2_kind_table = CIPHER_KIND_TABLE(rc2_kind_init);
#undef CIPHER_KIND_TABLE

// The static keeps the list from the first call, so later calls return the same pointer.
const R_RES_ITEM *const *r_ck_des_res_items(void)
{
    static const R_RES_ITEM *const *items =
        r_sw_cipher_items(R_SW_CIPHER_DES, &r_ck_cipher_des_kind_table, des_impl_for);
    return items;
}

// Joins two lists under one pointer: RC2 needs its own kind table for the key-length default,
// while RC4 and RC5 use the generic one. The vector is static so that the returned data outlives
// the call.
const R_RES_ITEM *const *r_ck_rc_res_items(void)
{
    static const R_RES_ITEM *const *items = [] {
        static std::vector<const R_RES_ITEM *> all;
        for (const R_RES_ITEM *const *part :
             {r_sw_cipher_items(R_SW_CIPHER_RC2, &r_ck_cipher_rc2_kind_table, rc2_impl_for),
              r_sw_cipher_items(R_SW_CIPHER_GENERIC, &r_ck_cipher_kind_table, stream_impl_for)})
            for (; part && *part; ++part)
                all.push_back(*part);
        // The closing null is what readers of the list stop at; nothing may be appended later, as
        // that could move the data.
        all.push_back(nullptr);
        return all.data();
    }();
    return items;
}

}  // extern "C"
