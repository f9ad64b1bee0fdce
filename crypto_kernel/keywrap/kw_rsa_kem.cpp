// RSA-KEM with a key-wrapping scheme (RFC 5990): a random number z below
// the modulus is encrypted with raw RSA, a key-encryption key is derived
// from z with a single-step KDF, and the key is wrapped under it with AES
// key wrap with padding. The output is the RSA block followed by the
// wrapped key; the unwrap recovers z with the private key and reverses the
// rest. Every ciphertext that does not open gives the one status
// R_ERROR_BAD_DATA and the caller's buffer receives nothing.
#include <cstring>
#include <vector>

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/keywrap/r_ck_keywrap.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

enum { F_KEM_WRAP = 2008 };
enum { E_MISSING_PARAMS = 2002 };

constexpr int32_t kFormatRaw = 0;
constexpr int kSlotEncrypt = 11;
constexpr int kSlotDecrypt = 12;
constexpr int kSlotKdfDerive = 6;
constexpr uint32_t kDirWrapBit = 0x20000u;
constexpr uint32_t kKdfSet = 0x1u;
constexpr uint32_t kWrapSet = 0x2u;
constexpr uint32_t kKekLenSet = 0x4u;
constexpr uint32_t kAllSet = kKdfSet | kWrapSet | kKekLenSet;
constexpr unsigned int kMaxKek = 32;
constexpr int kCctxDefaultRandom = 0;
// AES key wrap with padding adds one 8-byte block of integrity data.
constexpr unsigned int kKwpOverhead = 8;

struct KemState {
    int32_t format;  // item 51001, read by the key-object operations
    uint32_t flags;
    bool wrap;
    const R_CK_KW_KEM_INFO *info;
    R_CR *rsa;  // the raw RSA object of the direction, owned
    uint32_t kek_len;
    int32_t kdf_alg;
    int32_t wrap_alg;
    unsigned char *other;
    unsigned int other_len;
    R_CR *random;  // referenced
};

KemState *state_of(R_KALG *obj)
{
    return obj ? static_cast<KemState *>(obj->impl_ctx) : nullptr;
}

// The AES block cipher of a key wrap algorithm and its key length; 0 when
// the algorithm is not one this scheme wraps with.
int32_t aes_of(int32_t wrap_alg, uint32_t *key_len)
{
    switch (wrap_alg) {
    case R_CR_ID_KW_PAD_AES_128: *key_len = 16; return R_CR_ID_AES_128_ECB;
    case R_CR_ID_KW_PAD_AES_192: *key_len = 24; return R_CR_ID_AES_192_ECB;
    case R_CR_ID_KW_PAD_AES_256: *key_len = 32; return R_CR_ID_AES_256_ECB;
    default: return 0;
    }
}

bool kdf_known(int32_t alg)
{
    switch (alg) {
    case R_CR_ID_KDF_SS_SHA256:
    case R_CR_ID_KDF_SS_SHA384:
    case R_CR_ID_KDF_SS_SHA512:
    case R_CR_ID_KDF_SS_SHA512_256: return true;
    default: return false;
    }
}

void release_other(R_KALG *obj, KemState *s)
{
    if (s->other) {
        r_mem_cleanse(s->other, s->other_len);
        r_mem_free(s->other, obj->mem);
    }
    s->other = nullptr;
    s->other_len = 0;
}

int new_cr(R_KALG *obj, int32_t cls, int32_t alg, uint32_t flags, R_CR **out)
{
    if (!obj->cctx || !obj->cctx->method || !obj->cctx->method->ctrl)
        return R_ERROR_INVALID_STATE;
    R_CR_NEW_REQUEST req = {cls, obj->mem, alg, flags, out};
    return obj->cctx->method->ctrl(obj->cctx, R_CR_CTX_CTRL_NEW_CR, 0, &req);
}

int inner_set(R_CR *cr, int id, const void *value)
{
    R_KALG *o = r_ck_obj(cr);
    return o->method->set_info(o, id, value);
}

// The modulus length: the size of a raw RSA block.
int modulus_len(KemState *s, unsigned int *n)
{
    const unsigned char probe = 0;
    *n = 0;
    return r_ck_kw_rsa_asym(s->rsa, s->wrap ? kSlotEncrypt : kSlotDecrypt, &probe, 0, nullptr, n);
}

// KEK = KDF(z, other information), kek_len bytes.
int derive_kek(R_KALG *obj, KemState *s, const unsigned char *z, unsigned int z_len, unsigned char *kek)
{
    R_CR *kdf = nullptr;
    int st = new_cr(obj, R_CR_CLASS_KDF, s->kdf_alg, 0, &kdf);
    if (st)
        return st;
    const R_ITEM secret{z_len, const_cast<unsigned char *>(z)};
    const R_ITEM other{s->other_len, s->other};
    const int out_len = static_cast<int>(s->kek_len);
    if ((st = inner_set(kdf, R_CR_INFO_ID_KDF_SECRET, &secret)) == 0 &&
        (!s->other_len || (st = inner_set(kdf, R_CR_INFO_ID_KDF_INFO, &other)) == 0) &&
        (st = inner_set(kdf, R_CR_INFO_ID_KDF_OUT_LEN, &out_len)) == 0) {
        R_KALG *k = r_ck_obj(kdf);
        const auto op = reinterpret_cast<R_CK_OP_KDF>(r_ck_kind_slot(r_ck_kind_of(k), kSlotKdfDerive));
        st = op ? op(k, kek) : R_ERROR_NOT_AVAILABLE;
    }
    r_ck_cr_free(kdf);
    return st;
}

// An AES key wrap with padding context under the KEK.
int kwp_ctx(R_KALG *obj, KemState *s, const unsigned char *kek, R_CK_KEYWRAP_CTX **ctx)
{
    uint32_t key_len = 0;
    const int32_t aes = aes_of(s->wrap_alg, &key_len);
    const R_RES_ITEM *item = nullptr;
    int st =
        r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, aes, R_CK_CAP_BY_ID, nullptr, 0, nullptr, &item);
    if (st || !item || !item->method)
        return st ? st : R_ERROR_NOT_FOUND;
    const void *impl = nullptr;
    if ((st = item->method(item, R_CK_ITEM_CMD_IMPL, &impl)) != 0 || !impl)
        return st ? st : R_ERROR_NOT_SUPPORTED;
    *ctx = nullptr;
    if ((st = ri_kw_ctx_new(ctx, ri_impl_rfc5649_aeskw(), obj->mem)) == 0 &&
        (st = ri_kw_ctx_set_cipher(*ctx, static_cast<const R_CK_CIPHER_IMPL *>(impl))) == 0 &&
        (st = ri_kw_ctx_set_key(*ctx, kek, s->kek_len)) == 0)
        return 0;
    ri_kw_ctx_free(*ctx);
    *ctx = nullptr;
    return r_mem_error_to_status(st);
}

int ready(R_KALG *obj, KemState *s)
{
    if ((s->flags & kAllSet) != kAllSet)
        return r_ck_report(obj, E_MISSING_PARAMS, F_KEM_WRAP, R_ERROR_INVALID_STATE);
    if (!s->rsa)
        return R_ERROR_INIT_NOT_CALLED;
    uint32_t key_len = 0;
    if (!aes_of(s->wrap_alg, &key_len) || s->kek_len != key_len)
        return R_ERROR_BAD_LENGTH;
    return 0;
}

int random_bytes(R_KALG *obj, KemState *s, unsigned char *out, unsigned int len)
{
    unsigned int got = 0;
    int st = 0;
    if (s->random) {
        st = r_ck_cr_random_bytes(s->random, len, out, &got);
    } else {
        // the crypto context's default random object
        R_CR *rnd = nullptr;
        if (!obj->cctx || !obj->cctx->method || !obj->cctx->method->get_info)
            return R_ERROR_NOT_FOUND;
        if ((st = obj->cctx->method->get_info(obj->cctx, kCctxDefaultRandom, &rnd)) != 0 || !rnd)
            return st ? st : R_ERROR_NOT_FOUND;
        st = r_ck_cr_random_bytes(rnd, len, out, &got);
    }
    return st ? st : (got == len ? 0 : R_ERROR_INTERNAL_ERROR);
}

}  // namespace

extern "C" {

int ri_kw_kem_new(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item || !item->impl)
        return R_ERROR_NULL_ARG;
    KemState *s = nullptr;
    const int st = r_mem_alloc(reinterpret_cast<void **>(&s), sizeof(KemState), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return r_mem_error_to_status(st);
    s->format = kFormatRaw;
    s->info = static_cast<const R_CK_KW_KEM_INFO *>(r_ck_kw_rsa_item_info(item));
    s->wrap = (item->identifier & kDirWrapBit) != 0;
    uint32_t key_len = 0;
    if (s->info->kdf) {
        s->kdf_alg = s->info->kdf;
        s->flags |= kKdfSet;
    }
    if (s->info->wrap && aes_of(s->info->wrap, &key_len)) {
        s->wrap_alg = s->info->wrap;
        s->kek_len = key_len;
        s->flags |= kWrapSet | kKekLenSet;
    }
    obj->impl_ctx = s;
    return 0;
}

void ri_kw_kem_free(R_KALG *obj)
{
    KemState *s = state_of(obj);
    if (!s)
        return;
    release_other(obj, s);
    if (s->rsa)
        r_ck_cr_free(s->rsa);
    if (s->random)
        r_ck_cr_free(s->random);
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

int ri_kw_kem_get_info(R_KALG *obj, int id, void *out)
{
    KemState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    if (id == R_CR_INFO_ID_KW_FORMAT) {
        *static_cast<int32_t *>(out) = s->format;
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}

int ri_kw_kem_set_info(R_KALG *obj, int id, const void *value)
{
    KemState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!value)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CR_INFO_ID_KW_FORMAT: std::memcpy(&s->format, value, sizeof s->format); return 0;
    case R_CR_INFO_ID_KEY_LEN: {
        uint32_t n = 0;
        std::memcpy(&n, value, sizeof n);
        if (n == 0 || n > kMaxKek)
            return R_ERROR_BAD_LENGTH;
        s->kek_len = n;
        s->flags |= kKekLenSet;
        return 0;
    }
    case R_CR_INFO_ID_RANDOM: {
        R_CR *rnd = static_cast<R_CR *>(const_cast<void *>(value));
        R_KALG *r = r_ck_obj(rnd);
        if (!r->method || !r->method->ctrl || r->method->ctrl(r, R_KALG_CTRL_ADD_REF, 0, nullptr) != 0)
            return R_ERROR_BAD_VALUE;
        if (s->random)
            r_ck_cr_free(s->random);
        s->random = rnd;
        return 0;
    }
    case R_CR_INFO_ID_KW_KEM_KDF_ALG: {
        int32_t alg = 0;
        std::memcpy(&alg, value, sizeof alg);
        if (!kdf_known(alg))
            return R_ERROR_NOT_SUPPORTED;
        s->kdf_alg = alg;
        s->flags |= kKdfSet;
        return 0;
    }
    case R_CR_INFO_ID_KW_KEM_WRAP_ALG: {
        int32_t alg = 0;
        uint32_t key_len = 0;
        std::memcpy(&alg, value, sizeof alg);
        if (!aes_of(alg, &key_len))
            return R_ERROR_NOT_SUPPORTED;
        s->wrap_alg = alg;
        if (!(s->flags & kKekLenSet)) {
            s->kek_len = key_len;
            s->flags |= kKekLenSet;
        }
        s->flags |= kWrapSet;
        return 0;
    }
    case R_CR_INFO_ID_KDF_INFO: {
        const auto *item = static_cast<const R_ITEM *>(value);
        if (!item->data && item->len)
            return R_ERROR_NULL_ARG;
        unsigned char *copy = nullptr;
        if (item->len) {
            const int st = r_mem_alloc(reinterpret_cast<void **>(&copy), item->len, obj->mem, 0);
            if (st)
                return r_mem_error_to_status(st);
            std::memcpy(copy, item->data, item->len);
        }
        release_other(obj, s);
        s->other = copy;
        s->other_len = item->len;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// The RSA key of the direction loaded into a raw RSA object: the public key
// for wrapping, the private key for unwrapping.
int ri_kw_kem_init(R_KALG *obj, const void *args)
{
    KemState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_KEYWRAP *>(args);
    if (!s || !a || !a->data)
        return R_ERROR_NULL_ARG;
    int st = r_ck_kw_rsa_check_key(obj, a->data, !s->wrap);
    if (st)
        return st;
    R_CR *rsa = nullptr;
    if ((st = new_cr(obj, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_RSA, s->wrap ? R_CR_DIR_PUB_ENCRYPT : R_CR_DIR_PRIV_DECRYPT,
                     &rsa)) != 0)
        return st;
    R_CR_INIT_KEYED rec = {s->wrap ? 1 : 0, a->data};
    if ((st = r_ck_cr_desc_init(rsa, &rec)) != 0) {
        r_ck_cr_free(rsa);
        return st;
    }
    if (s->rsa)
        r_ck_cr_free(s->rsa);
    s->rsa = rsa;
    return 0;
}

int r_kw_rsa_kem_kws_wrap(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                          unsigned int *out_len)
{
    KemState *s = state_of(obj);
    if (!s || !in || !out_len || len == 0)
        return R_ERROR_NULL_ARG;
    int st = ready(obj, s);
    unsigned int n = 0;
    if (st || (st = modulus_len(s, &n)) != 0)
        return st;
    const unsigned int total = n + ((len + 7u) / 8u) * 8u + kKwpOverhead;
    if (!out) {
        *out_len = total;
        return 0;
    }
    if (*out_len < total)
        return R_ERROR_BUFFER_TOO_SMALL;
    std::vector<unsigned char> z(n), c0(n), wrapped(total - n);
    unsigned char kek[kMaxKek];
    R_CK_KEYWRAP_CTX *ctx = nullptr;
    unsigned int c0_len = n, w_len = total - n;
    // z is below the modulus: its first byte is zero and it is never all zero
    z[0] = 0;
    st = random_bytes(obj, s, z.data() + 1, n - 1);
    if (st == 0) {
        unsigned char acc = 0;
        for (unsigned char b : z)
            acc |= b;
        if (!acc)
            st = R_ERROR_BAD_DATA;
    }
    if (st == 0)
        st = r_ck_kw_rsa_asym(s->rsa, kSlotEncrypt, z.data(), n, c0.data(), &c0_len);
    if (st == 0 && c0_len != n)
        st = R_ERROR_INTERNAL_ERROR;
    if (st == 0)
        st = derive_kek(obj, s, z.data(), n, kek);
    if (st == 0)
        st = kwp_ctx(obj, s, kek, &ctx);
    if (st == 0)
        st = r_mem_error_to_status(ri_kw_ctx_wrap(ctx, wrapped.data(), &w_len, w_len, in, len));
    if (st == 0) {
        std::memcpy(out, c0.data(), n);
        std::memcpy(out + n, wrapped.data(), w_len);
        *out_len = n + w_len;
    }
    ri_kw_ctx_free(ctx);
    r_mem_cleanse(z.data(), z.size());
    r_mem_cleanse(kek, sizeof kek);
    return st;
}

int r_kw_rsa_kem_kws_unwrap(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                            unsigned int *out_len)
{
    KemState *s = state_of(obj);
    if (!s || !in || !out_len || len == 0)
        return R_ERROR_NULL_ARG;
    int st = ready(obj, s);
    unsigned int n = 0;
    if (st || (st = modulus_len(s, &n)) != 0)
        return st;
    // nothing after the RSA block is a length error; a wrapped part that is
    // not whole AES key wrap blocks is refused like any other bad ciphertext
    if (len <= n)
        return R_ERROR_BAD_LENGTH;
    if (len < n + 2 * kKwpOverhead || (len - n) % kKwpOverhead)
        return R_ERROR_BAD_DATA;
    const unsigned int w_len = len - n;
    std::vector<unsigned char> z(n), key(w_len);
    unsigned char kek[kMaxKek];
    R_CK_KEYWRAP_CTX *ctx = nullptr;
    unsigned int z_len = n, k_len = w_len;
    int valid = 0;
    st = r_ck_kw_rsa_asym(s->rsa, kSlotDecrypt, in, n, z.data(), &z_len);
    if (st != 0 || z_len != n)
        st = R_ERROR_BAD_DATA;
    if (st == 0)
        st = derive_kek(obj, s, z.data(), n, kek);
    if (st == 0)
        st = kwp_ctx(obj, s, kek, &ctx);
    if (st == 0) {
        st = ri_kw_ctx_unwrap(ctx, key.data(), &k_len, w_len, in + n, w_len, &valid);
        if (st != 0 || !valid)
            st = R_ERROR_BAD_DATA;
    }
    if (st == 0) {
        if (!out)
            *out_len = k_len;
        else if (*out_len < k_len)
            st = R_ERROR_BUFFER_TOO_SMALL;
        else {
            std::memcpy(out, key.data(), k_len);
            *out_len = k_len;
        }
    }
    ri_kw_ctx_free(ctx);
    r_mem_cleanse(z.data(), z.size());
    r_mem_cleanse(key.data(), key.size());
    r_mem_cleanse(kek, sizeof kek);
    return st;
}

const R_CK_KIND_TABLE r_ck_kw_rsa_kem_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_KEY_WRAP,
    ri_kw_kem_new,
    ri_kw_kem_free,
    nullptr,
    ri_kw_kem_get_info,
    ri_kw_kem_set_info,
    ri_kw_kem_init,
    {reinterpret_cast<R_CK_OP>(&r_kw_rsa_kem_kws_wrap), reinterpret_cast<R_CK_OP>(&r_kw_rsa_kem_kws_unwrap),
     reinterpret_cast<R_CK_OP>(&r_ck_keywrap_wrap_pkey), reinterpret_cast<R_CK_OP>(&r_ck_keywrap_unwrap_pkey),
     reinterpret_cast<R_CK_OP>(&r_ck_keywrap_wrap_skey), reinterpret_cast<R_CK_OP>(&r_ck_keywrap_unwrap_skey_sized),
     nullptr, nullptr},
};

}  // extern "C"
