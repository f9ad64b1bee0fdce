// RSA-KEM with a key-wrapping scheme (RFC 5990): a random number z below
// the modulus is encrypted with raw RSA, a key-encryption key is derived
// from z with a key derivation object, and the key is wrapped under it with
// a symmetric key wrap object. The output is the RSA block followed by the
// wrapped key; the unwrap recovers z with the private key and reverses the
// rest. Every ciphertext that does not open gives the one status
// R_ERROR_BAD_DATA and the caller's buffer receives nothing.
//
// The KDF and key wrap objects are the caller's (information 51003 and
// 51004, shared by reference) or made for an algorithm id (40114, 40115).
// Each operation runs on fresh objects made from them, so z and the KEK
// never stay in an object another holder can reach.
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
constexpr uint32_t kDirWrapBit = 0x20000u;
constexpr uint32_t kKdfSet = 0x1u;
constexpr uint32_t kWrapSet = 0x2u;
constexpr uint32_t kKekLenSet = 0x4u;
constexpr uint32_t kAllSet = kKdfSet | kWrapSet | kKekLenSet;
constexpr unsigned int kMaxKek = 32;
constexpr int kCctxDefaultRandom = 0;
constexpr int32_t kInitWrap = 1;
constexpr int32_t kInitUnwrap = 0;

struct KemState {
    int32_t format;  // item 51001, read by the key-object operations
    uint32_t flags;
    bool wrap;
    const R_CK_KW_KEM_INFO *info;
    R_CR *rsa;  // the raw RSA object of the direction, owned
    uint32_t kek_len;
    R_CR *kdf;  // class 10, referenced
    unsigned char *other;
    unsigned int other_len;
    R_CR *kw;      // class 11, referenced
    R_CR *random;  // referenced
};

KemState *state_of(R_KALG *obj)
{
    return obj ? static_cast<KemState *>(obj->impl_ctx) : nullptr;
}

// The KEK size an AES key wrap algorithm brings; 0 for the others.
uint32_t kek_size_of(int32_t alg)
{
    switch (alg) {
    case R_CR_ID_AES_128_KW:
    case R_CR_ID_KW_PAD_AES_128: return 16;
    case R_CR_ID_AES_192_KW:
    case R_CR_ID_KW_PAD_AES_192: return 24;
    case R_CR_ID_AES_256_KW:
    case R_CR_ID_KW_PAD_AES_256: return 32;
    default: return 0;
    }
}

// The RSA key wrap algorithms take a key pair, not a KEK: they cannot wrap
// under a derived key.
bool rsa_keywrap(int32_t alg)
{
    switch (alg) {
    case R_CR_ID_RSA_PKCS1:
    case R_CR_ID_RSA_PKCS1_OAEP:
    case R_CR_ID_RSA_PKCS1_OAEP_SHA1:
    case R_CR_ID_RSA_PKCS1_OAEP_SHA256:
    case R_CR_ID_KW_RSA_KEM_KWS:
    case R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA256:
    case R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA512_256:
    case R_CR_ID_KW_RSA_KEM_KWS_AES192_KDF_SHA384:
    case R_CR_ID_KW_RSA_KEM_KWS_AES256_KDF_SHA512: return true;
    default: return false;
    }
}

// A sub-object made for an algorithm id: an id the class does not offer is
// not supported here.
int new_sub(R_KALG *obj, int cls, int32_t alg, R_CR **out)
{
    *out = nullptr;
    const int st = r_ck_sub_cr_new(obj, cls, alg, 0, out);
    if (st == 0 || st == R_ERROR_ALLOC_FAILURE)
        return st;
    return R_ERROR_NOT_SUPPORTED;
}

int set_kdf(KemState *s, const void *value)
{
    const int st = r_ck_kw_keep_object(value, R_CR_CLASS_KDF, &s->kdf);
    if (st == 0)
        s->flags |= kKdfSet;
    return st;
}

int set_keywrap(KemState *s, const void *value)
{
    if (value && rsa_keywrap(r_ck_obj(static_cast<R_CR *>(const_cast<void *>(value)))->alg_id))
        return R_ERROR_BAD_TYPE;
    const int st = r_ck_kw_keep_object(value, R_CR_CLASS_KEY_WRAP, &s->kw);
    if (st == 0)
        s->flags |= kWrapSet;
    return st;
}

int ready(R_KALG *obj, KemState *s)
{
    if ((s->flags & kAllSet) != kAllSet)
        return r_ck_report(obj, E_MISSING_PARAMS, F_KEM_WRAP, R_ERROR_INVALID_STATE);
    return s->rsa ? 0 : R_ERROR_INIT_NOT_CALLED;
}

int random_bytes(R_KALG *obj, KemState *s, unsigned char *out, unsigned int len)
{
    R_CR *rnd = s->random;
    int st = 0;
    if (!rnd) {
        // the crypto context's default random object
        if (!obj->cctx || !obj->cctx->method || !obj->cctx->method->get_info)
            return R_ERROR_NOT_FOUND;
        if ((st = obj->cctx->method->get_info(obj->cctx, kCctxDefaultRandom, &rnd)) != 0 || !rnd)
            return st ? st : R_ERROR_NOT_FOUND;
    }
    unsigned int got = 0;
    st = r_ck_cr_random_bytes(rnd, len, out, &got);
    return st ? st : (got == len ? 0 : R_ERROR_INTERNAL_ERROR);
}

// The digest of the caller's KDF object goes to the fresh one when they
// differ (a KDF whose algorithm leaves the digest to the caller).
int carry_digest(R_CR *from, R_CR *to)
{
    int32_t want = 0, have = 0;
    if (r_ck_cr_get_info(from, R_CR_INFO_ID_KDF_DIGEST, &want) != 0 || want == 0)
        return 0;
    if (r_ck_cr_get_info(to, R_CR_INFO_ID_KDF_DIGEST, &have) == 0 && have == want)
        return 0;
    return r_ck_kw_set(to, R_CR_INFO_ID_KDF_DIGEST, &want);
}

// KEK = KDF(z, other information), kek_len bytes, on a fresh KDF object.
int derive_kek(R_KALG *obj, KemState *s, const unsigned char *z, unsigned int z_len, unsigned char *kek)
{
    R_KALG *k = nullptr;
    int st = r_kalg_new_like(r_ck_obj(s->kdf), 0, &k);
    if (st)
        return r_ck_sub_cr_status(obj, s->kdf, st);
    R_CR *kdf = r_ck_cr(k);
    const R_ITEM secret{z_len, const_cast<unsigned char *>(z)};
    const R_ITEM other{s->other_len, s->other};
    const int out_len = static_cast<int>(s->kek_len);
    if ((st = carry_digest(s->kdf, kdf)) == 0 &&
        (!s->other_len || (st = r_ck_kw_set(kdf, R_CR_INFO_ID_KDF_INFO, &other)) == 0) &&
        (st = r_ck_kw_set(kdf, R_CR_INFO_ID_KDF_SECRET, &secret)) == 0 &&
        (st = r_ck_kw_set(kdf, R_CR_INFO_ID_KDF_OUT_LEN, &out_len)) == 0) {
        const auto op = reinterpret_cast<R_CK_OP_KDF>(r_ck_cr_slot(kdf, R_CK_SLOT_KDF_DERIVE));
        st = op ? op(k, kek) : R_ERROR_NOT_AVAILABLE;
    }
    r_ck_sub_cr_status(obj, kdf, st);
    r_ck_cr_free(kdf);  // wipes its copy of z
    return st;
}

// A fresh key wrap object of the direction, made from the stored one and
// initialised with the KEK.
int keyed_wrapper(R_KALG *obj, KemState *s, bool wrap, unsigned char *kek, R_CR **out)
{
    R_KALG *k = nullptr;
    int st = r_kalg_new_like(r_ck_obj(s->kw), wrap ? R_CR_KW_FLAG_WRAP : R_CR_KW_FLAG_UNWRAP, &k);
    if (st)
        return r_ck_sub_cr_status(obj, s->kw, st);
    R_CK_RAW_KEY key;
    r_ck_raw_key_init(&key, kek, s->kek_len);
    R_CR_INIT_KEYWRAP rec = {&key, 0, wrap ? kInitWrap : kInitUnwrap};
    if ((st = r_ck_cr_desc_init(r_ck_cr(k), &rec)) != 0) {
        r_ck_sub_cr_status(obj, r_ck_cr(k), st);
        r_ck_cr_free(r_ck_cr(k));
        return st;
    }
    *out = r_ck_cr(k);
    return 0;
}

// Runs the byte wrap or unwrap of a key wrap object into a buffer of the
// size it asks for; the caller wipes the buffer.
int run_wrapper(R_CR *cr, bool wrap, const unsigned char *in, unsigned int len, std::vector<unsigned char> *out)
{
    const auto op = wrap ? ri_kw_obj_wrap : ri_kw_obj_unwrap;
    unsigned int n = 0;
    int st = op(cr, in, len, nullptr, &n);
    if (st)
        return st;
    out->assign(n ? n : 1, 0);
    st = op(cr, in, len, out->data(), &n);
    if (st == 0)
        out->resize(n);
    return st;
}

void wipe(std::vector<unsigned char> *v)
{
    if (!v->empty())
        r_mem_cleanse(v->data(), v->size());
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
    obj->impl_ctx = s;
    return 0;
}

void ri_kw_kem_free(R_KALG *obj)
{
    KemState *s = state_of(obj);
    if (!s)
        return;
    r_ck_kw_drop_bytes(obj, &s->other, &s->other_len);
    r_ck_kw_drop_object(&s->kw);
    r_ck_kw_drop_object(&s->kdf);
    r_ck_kw_drop_object(&s->random);
    r_ck_kw_drop_object(&s->rsa);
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
    int st = 0;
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
    case R_CR_INFO_ID_RANDOM: return r_ck_kw_keep_object(value, R_CR_CLASS_RANDOM, &s->random);
    case R_CR_INFO_ID_KW_KEM_KDF_ALG: {
        int32_t alg = 0;
        R_CR *kdf = nullptr;
        std::memcpy(&alg, value, sizeof alg);
        if ((st = new_sub(obj, R_CR_CLASS_KDF, alg, &kdf)) != 0)
            return st;
        st = set_kdf(s, kdf);
        r_ck_cr_free(kdf);
        return st;
    }
    case R_CR_INFO_ID_KW_KEM_KDF_OBJ: return set_kdf(s, value);
    case R_CR_INFO_ID_KW_KEM_WRAP_ALG: {
        int32_t alg = 0;
        R_CR *kw = nullptr;
        std::memcpy(&alg, value, sizeof alg);
        if (rsa_keywrap(alg))
            return R_ERROR_NOT_SUPPORTED;
        if ((st = new_sub(obj, R_CR_CLASS_KEY_WRAP, alg, &kw)) != 0)
            return st;
        if ((st = set_keywrap(s, kw)) == 0 && !(s->flags & kKekLenSet) && kek_size_of(alg)) {
            s->kek_len = kek_size_of(alg);
            s->flags |= kKekLenSet;
        }
        r_ck_cr_free(kw);
        return st;
    }
    case R_CR_INFO_ID_KW_KEM_WRAP_OBJ: return set_keywrap(s, value);
    case R_CR_INFO_ID_KDF_INFO:
        return r_ck_kw_keep_bytes(obj, static_cast<const R_ITEM *>(value), &s->other, &s->other_len);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// The RSA key of the direction loaded into a raw RSA object (the public key
// for wrapping, the private key for unwrapping); a fixed algorithm brings
// its KDF and key wrap algorithm.
int ri_kw_kem_init(R_KALG *obj, const void *args)
{
    KemState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_KEYWRAP *>(args);
    if (!s || !a || !a->data)
        return R_ERROR_NULL_ARG;
    int st = r_ck_kw_rsa_set_key(obj, a->data, !s->wrap);
    if (st)
        return st;
    r_ck_kw_drop_object(&s->rsa);
    if ((st = r_ck_kw_rsa_open(obj, R_CR_ID_RSA, s->wrap ? R_CR_DIR_PUB_ENCRYPT : R_CR_DIR_PRIV_DECRYPT, s->wrap,
                               a->data, &s->rsa)) != 0)
        return st;
    if (s->info->wrap && (st = ri_kw_kem_set_info(obj, R_CR_INFO_ID_KW_KEM_WRAP_ALG, &s->info->wrap)) != 0)
        return st;
    if (s->info->kdf && (st = ri_kw_kem_set_info(obj, R_CR_INFO_ID_KW_KEM_KDF_ALG, &s->info->kdf)) != 0)
        return st;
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
    if (st || (st = r_ck_kw_rsa_modulus_bytes(obj, &n)) != 0)
        return st;
    std::vector<unsigned char> z(n), c0(n), c1;
    unsigned char kek[kMaxKek];
    R_CR *wrapper = nullptr;
    unsigned int c0_len = n;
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
        st = r_ck_kw_rsa_asym(s->rsa, R_CK_SLOT_ASYM_ENCRYPT, z.data(), n, c0.data(), &c0_len);
    if (st == 0 && c0_len != n)
        st = R_ERROR_INTERNAL_ERROR;
    if (st == 0)
        st = derive_kek(obj, s, z.data(), n, kek);
    if (st == 0)
        st = keyed_wrapper(obj, s, true, kek, &wrapper);
    if (st == 0)
        st = r_ck_sub_cr_status(obj, wrapper, run_wrapper(wrapper, true, in, len, &c1));
    if (st == 0) {
        const unsigned int total = n + static_cast<unsigned int>(c1.size());
        if (out && *out_len < total) {
            st = R_ERROR_BAD_LENGTH;
        } else {
            if (out) {
                std::memcpy(out, c0.data(), n);
                std::memcpy(out + n, c1.data(), c1.size());
            }
            *out_len = total;
        }
    }
    if (wrapper)
        r_ck_cr_free(wrapper);
    wipe(&z);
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
    if (st || (st = r_ck_kw_rsa_modulus_bytes(obj, &n)) != 0)
        return st;
    // nothing after the RSA block is a length error
    if (len <= n)
        return R_ERROR_BAD_LENGTH;
    std::vector<unsigned char> z(n), key;
    unsigned char kek[kMaxKek];
    R_CR *wrapper = nullptr;
    unsigned int z_len = n;
    st = r_ck_kw_rsa_asym(s->rsa, R_CK_SLOT_ASYM_DECRYPT, in, n, z.data(), &z_len);
    if (st != 0 || z_len != n)
        st = R_ERROR_BAD_DATA;
    if (st == 0)
        st = derive_kek(obj, s, z.data(), n, kek);
    if (st == 0)
        st = keyed_wrapper(obj, s, false, kek, &wrapper);
    // a wrapped part that does not open, whatever the reason, is bad data
    if (st == 0 && run_wrapper(wrapper, false, in + n, len - n, &key) != 0)
        st = R_ERROR_BAD_DATA;
    if (st == 0) {
        const auto k_len = static_cast<unsigned int>(key.size());
        if (out && *out_len < k_len) {
            st = R_ERROR_BAD_LENGTH;
        } else {
            if (out)
                std::memcpy(out, key.data(), k_len);
            *out_len = k_len;
        }
    }
    if (wrapper)
        r_ck_cr_free(wrapper);
    wipe(&z);
    wipe(&key);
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
