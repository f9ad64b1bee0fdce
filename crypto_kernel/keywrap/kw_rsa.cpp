// RSA key transport objects of the key wrap class: a key (its bytes, a
// secret key or a private key's encoding) is encrypted under an RSA public
// key with PKCS #1 v1.5 or OAEP padding and decrypted with the private key.
// The padding and the RSA arithmetic are those of the asymmetric-cipher
// object of the same algorithm, which each key transport object keeps for
// its direction: encryption with the public key (the wrap items) or
// decryption with the private key (the unwrap items).
#include <cstring>

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/keywrap/r_ck_keywrap.h"
#include "crypto_kernel/kind/r_ck_alg_helpers.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

// Function codes and reasons of the error reports.
enum { F_OAEP_WRAP = 2005, F_SET_KEY = 2006 };
enum { E_MISSING_PARAMS = 2002, E_MULTI_PRIME = 2003, E_KEY_MISSING = 2101 };

constexpr int32_t kFormatRaw = 0;
constexpr int32_t kCallerSetsDigest = 50001;
constexpr int32_t kKeyTypeRsa = 6;
constexpr int kKeyInfoType = 2006;
constexpr int kKeyInfoPrimes = 2008;
constexpr int kKeyInfoPriv = 18;
constexpr int kKeyInfoPub = 17;
constexpr int kKeyInfoMod = 16;
// The item group under which an object keeps the components of its RSA key.
constexpr int kKeyGroup = 33;
constexpr int kKeepWiped = R_ITEM_COPY | R_ITEM_COPY_WIPE | R_ITEM_REPLACE;
constexpr uint32_t kDirWrapBit = 0x20000u;  // in 0x2a0000, the wrap items' direction
constexpr uint32_t kItemWrap = 0x822a0000u;
constexpr uint32_t kItemUnwrap = 0x82540000u;
constexpr uint32_t kOaepHashSet = 0x1u;
constexpr uint32_t kMgfHashSet = 0x2u;

// Information record of an RSA key transport item: the asymmetric-cipher
// algorithm that pads, and the OAEP and MGF1 digest (0 for PKCS #1 v1.5,
// 50001 when the caller chooses them).
struct KwRsaInfo {
    int32_t alg;
    int32_t digest;
};

struct KwRsaItemRec {
    const R_CK_KIND_TABLE *kind;
    const void *info;
};

// The key-encoding format leads the state, as in every key wrap object.
struct KwRsaState {
    int32_t format;
    const KwRsaInfo *info;
    bool wrap;
    R_CR *rsa;     // the asymmetric-cipher object, owned
    R_CR *random;  // the caller's random object, referenced
    uint32_t flags;
    int32_t oaep_digest;
    int32_t mgf_digest;
    unsigned char *label;
    unsigned int label_len;
};

KwRsaState *state_of(R_KALG *obj)
{
    return obj ? static_cast<KwRsaState *>(obj->impl_ctx) : nullptr;
}

bool is_oaep(const KwRsaState *s)
{
    return s->info->digest != 0;
}

// The settings the caller made reach the asymmetric-cipher object.
int apply_settings(KwRsaState *s)
{
    int st = 0;
    if (s->random && (st = r_ck_kw_set(s->rsa, R_CR_INFO_ID_RANDOM, s->random)) != 0)
        return st;
    if (!is_oaep(s))
        return 0;
    if ((s->flags & kOaepHashSet) && (st = r_ck_kw_set(s->rsa, R_CR_INFO_ID_RSA_OAEP_DIGEST, &s->oaep_digest)) != 0)
        return st;
    if ((s->flags & kMgfHashSet) && (st = r_ck_kw_set(s->rsa, R_CR_INFO_ID_RSA_MGF1_DIGEST, &s->mgf_digest)) != 0)
        return st;
    const R_ITEM label{s->label_len, s->label};
    return r_ck_kw_set(s->rsa, R_CR_INFO_ID_RSA_OAEP_LABEL, &label);
}

int ready(R_KALG *obj, KwRsaState *s)
{
    if (!s->rsa)
        return R_ERROR_INIT_NOT_CALLED;
    if (is_oaep(s) && (s->flags & (kOaepHashSet | kMgfHashSet)) != (kOaepHashSet | kMgfHashSet))
        return r_ck_report(obj, E_MISSING_PARAMS, F_OAEP_WRAP, R_ERROR_INTERNAL_ERROR);
    return 0;
}

int asym(KwRsaState *s, int slot, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    return r_ck_kw_rsa_asym(s->rsa, slot, in, len, out, out_len);
}

}  // namespace

extern "C" {

// The key must be a two-prime RSA key holding the components of the
// direction: the private exponent (private keys only), the public exponent
// and the modulus; the primes, their exponents and the coefficient are kept
// when the key has them. The object keeps a copy of each under item group 33
// (wiped when released), the components of an earlier key removed.
int r_ck_kw_rsa_set_key(R_KALG *obj, void *key, int want_private)
{
    using KeyGet = int (*)(void *, int, void *, int);
    auto get = reinterpret_cast<KeyGet>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO));
    int32_t type = 0, primes = 2;
    if (!get || get(key, kKeyInfoType, &type, 0) != 0 || type != kKeyTypeRsa)
        return r_ck_report(obj, E_KEY_MISSING, F_SET_KEY, R_ERROR_BAD_TYPE);
    if (get(key, kKeyInfoPrimes, &primes, 0) == 0 && primes > 2)
        return r_ck_report(obj, E_MULTI_PRIME, F_SET_KEY, R_ERROR_BAD_DATA);
    static const struct {
        int id;
        bool required;
    } kParts[] = {{kKeyInfoPriv, true}, {kKeyInfoPub, true}, {kKeyInfoMod, true}, {22, false},
                  {19, false},          {23, false},         {20, false},         {24, false}};
    for (const auto &part : kParts)
        while (r_item_list_remove(obj->values, kKeyGroup, part.id) == 0) {}
    for (const auto &part : kParts) {
        if (part.id == kKeyInfoPriv && !want_private)
            continue;
        R_ITEM v{0, nullptr};
        if (get(key, part.id, &v, 0) != 0 || !v.data || !v.len) {
            if (!part.required)
                continue;
            return r_ck_report(obj, E_KEY_MISSING, F_SET_KEY, R_ERROR_NOT_FOUND);
        }
        const int st = r_item_list_add(obj->values, kKeyGroup, part.id, 0, v.data, static_cast<int>(v.len), kKeepWiped);
        if (st)
            return st;
    }
    return 0;
}

// The byte length of the modulus kept under (33, 16): leading zero bytes do
// not count.
int r_ck_kw_rsa_modulus_bytes(R_KALG *obj, unsigned int *n)
{
    R_ITEM mod{0, nullptr};
    if (!obj || !n)
        return R_ERROR_NULL_ARG;
    if (r_item_list_get_item(obj->values, kKeyGroup, kKeyInfoMod, nullptr, &mod, 0) != 0 || !mod.data)
        return R_ERROR_INIT_NOT_CALLED;
    *n = (ri_item_bit_length(&mod) + 7) / 8;
    return *n ? 0 : R_ERROR_BAD_DATA;
}

int r_ck_kw_rsa_open(R_KALG *obj, int32_t alg, uint32_t flags, int encrypt, void *key, R_CR **out)
{
    R_CR *rsa = nullptr;
    int st = r_ck_sub_cr_new(obj, R_CR_CLASS_ASYM_CIPHER, alg, flags, &rsa);
    if (st)
        return st;
    R_CR_INIT_KEYED rec = {encrypt, key};
    if ((st = r_ck_cr_desc_init(rsa, &rec)) != 0) {
        r_ck_sub_cr_status(obj, rsa, st);
        r_ck_cr_free(rsa);
        return st;
    }
    *out = rsa;
    return 0;
}

// Runs an asymmetric-cipher slot (R_CK_SLOT_ASYM_ENCRYPT or R_CK_SLOT_ASYM_DECRYPT) of the RSA object.
int r_ck_kw_rsa_asym(R_CR *cr, int slot, const unsigned char *in, unsigned int len, unsigned char *out,
                     unsigned int *out_len)
{
    using AsymOp =
        int (*)(R_KALG *, unsigned char *, unsigned int *, unsigned int, const unsigned char *, unsigned int);
    R_KALG *o = r_ck_obj(cr);
    const auto op = reinterpret_cast<AsymOp>(r_ck_kind_slot(r_ck_kind_of(o), slot));
    if (!op)
        return R_ERROR_NOT_AVAILABLE;
    return op(o, out, out_len, out ? *out_len : 0, in, len);
}

int ri_kw_rsa_new(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item || !item->impl)
        return R_ERROR_NULL_ARG;
    KwRsaState *s = nullptr;
    const int st = r_mem_alloc(reinterpret_cast<void **>(&s), sizeof(KwRsaState), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return r_mem_error_to_status(st);
    s->format = kFormatRaw;
    s->info = static_cast<const KwRsaInfo *>(static_cast<const KwRsaItemRec *>(item->impl)->info);
    s->wrap = (item->identifier & kDirWrapBit) != 0;
    if (s->info->digest != 0 && s->info->digest != kCallerSetsDigest) {
        s->oaep_digest = s->mgf_digest = s->info->digest;
        s->flags = kOaepHashSet | kMgfHashSet;
    }
    obj->impl_ctx = s;
    return 0;
}

void ri_kw_rsa_free(R_KALG *obj)
{
    KwRsaState *s = state_of(obj);
    if (!s)
        return;
    r_ck_kw_drop_object(&s->rsa);
    r_ck_kw_drop_object(&s->random);
    r_ck_kw_drop_bytes(obj, &s->label, &s->label_len);
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

int ri_kw_rsa_get_info(R_KALG *obj, int id, void *out)
{
    KwRsaState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CR_INFO_ID_KW_FORMAT: *static_cast<int32_t *>(out) = s->format; return 0;
    case R_CR_INFO_ID_KEY_LEN: {
        // the output of a wrap: the modulus length
        if (!s->rsa)
            return R_ERROR_INIT_NOT_CALLED;
        unsigned int n = 0;
        const unsigned char probe = 0;
        const int st = asym(s, s->wrap ? R_CK_SLOT_ASYM_ENCRYPT : R_CK_SLOT_ASYM_DECRYPT, &probe, 0, nullptr, &n);
        if (st == 0)
            *static_cast<uint32_t *>(out) = n;
        return st;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int ri_kw_rsa_set_info(R_KALG *obj, int id, const void *value)
{
    KwRsaState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!value)
        return R_ERROR_NULL_ARG;
    int st = 0;
    switch (id) {
    case R_CR_INFO_ID_KW_FORMAT: std::memcpy(&s->format, value, sizeof s->format); return 0;
    case R_CR_INFO_ID_RANDOM:
        // only a random object reaches the RSA object
        if ((st = r_ck_kw_keep_object(value, R_CR_CLASS_RANDOM, &s->random)) != 0)
            return st;
        return s->rsa ? r_ck_kw_set(s->rsa, R_CR_INFO_ID_RANDOM, s->random) : 0;
    case R_CR_INFO_ID_RSA_OAEP_DIGEST:
    case R_CR_INFO_ID_RSA_MGF1_DIGEST: {
        if (!is_oaep(s))
            return R_ERROR_NOT_SUPPORTED;
        int32_t d = 0;
        std::memcpy(&d, value, sizeof d);
        if (s->rsa && (st = r_ck_kw_set(s->rsa, id, &d)) != 0)
            return st;
        if (id == R_CR_INFO_ID_RSA_OAEP_DIGEST) {
            s->oaep_digest = d;
            s->flags |= kOaepHashSet;
        } else {
            s->mgf_digest = d;
            s->flags |= kMgfHashSet;
        }
        return 0;
    }
    case R_CR_INFO_ID_RSA_OAEP_LABEL: {
        if (!is_oaep(s))
            return R_ERROR_NOT_SUPPORTED;
        if ((st = r_ck_kw_keep_bytes(obj, static_cast<const R_ITEM *>(value), &s->label, &s->label_len)) != 0)
            return st;
        if (s->rsa) {
            const R_ITEM label{s->label_len, s->label};
            return r_ck_kw_set(s->rsa, R_CR_INFO_ID_RSA_OAEP_LABEL, &label);
        }
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// The RSA key of the direction: the public key for wrapping, the private
// key for unwrapping, loaded into a fresh asymmetric-cipher object.
int ri_kw_rsa_init(R_KALG *obj, const void *args)
{
    KwRsaState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_KEYWRAP *>(args);
    if (!s || !a || !a->data)
        return R_ERROR_NULL_ARG;
    int st = r_ck_kw_rsa_set_key(obj, a->data, !s->wrap);
    if (st)
        return st;
    r_ck_kw_drop_object(&s->rsa);
    R_CR *rsa = nullptr;
    if ((st = r_ck_kw_rsa_open(obj, s->info->alg, s->wrap ? R_CR_DIR_PUB_ENCRYPT : R_CR_DIR_PRIV_DECRYPT, s->wrap,
                               a->data, &rsa)) != 0)
        return st;
    s->rsa = rsa;
    if ((st = apply_settings(s)) == 0)
        return 0;
    r_ck_kw_drop_object(&s->rsa);
    return st;
}

int ri_kw_rsa_wrap(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    KwRsaState *s = state_of(obj);
    if (!s || !in || !out_len)
        return R_ERROR_NULL_ARG;
    const int st = ready(obj, s);
    return st ? st : asym(s, R_CK_SLOT_ASYM_ENCRYPT, in, len, out, out_len);
}

// Every ciphertext that does not open (a wrong length, a number not below
// the modulus, any bad padding) gives the one status R_ERROR_BAD_DATA, and
// the caller's buffer receives the key only when the padding was good.
int ri_kw_rsa_unwrap(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    KwRsaState *s = state_of(obj);
    if (!s || !in || !out_len || len == 0)
        return R_ERROR_NULL_ARG;
    int st = ready(obj, s);
    if (st)
        return st;
    unsigned int k = 0;
    if ((st = asym(s, R_CK_SLOT_ASYM_DECRYPT, in, len, nullptr, &k)) != 0)
        return st;
    if (!out) {
        *out_len = k;
        return 0;
    }
    unsigned char *buf = nullptr;
    if ((st = r_mem_alloc(reinterpret_cast<void **>(&buf), k, obj->mem, R_MEM_FLAG_ZERO)) != 0)
        return r_mem_error_to_status(st);
    unsigned int n = k;
    st = asym(s, R_CK_SLOT_ASYM_DECRYPT, in, len, buf, &n);
    if (st == R_ERROR_BAD_LENGTH)
        st = R_ERROR_BAD_DATA;
    if (st == 0 && n > *out_len)
        st = R_ERROR_BUFFER_TOO_SMALL;
    if (st == 0) {
        std::memcpy(out, buf, n);
        *out_len = n;
    }
    r_mem_cleanse(buf, k);
    r_mem_free(buf, obj->mem);
    return st;
}

const R_CK_KIND_TABLE r_ck_kw_rsa_wrap_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_KEY_WRAP,
    ri_kw_rsa_new,
    ri_kw_rsa_free,
    nullptr,
    ri_kw_rsa_get_info,
    ri_kw_rsa_set_info,
    ri_kw_rsa_init,
    {reinterpret_cast<R_CK_OP>(&ri_kw_rsa_wrap), nullptr, reinterpret_cast<R_CK_OP>(&r_ck_keywrap_wrap_pkey), nullptr,
     reinterpret_cast<R_CK_OP>(&r_ck_keywrap_wrap_skey), nullptr, nullptr, nullptr},
};

const R_CK_KIND_TABLE r_ck_kw_rsa_unwrap_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_KEY_WRAP,
    ri_kw_rsa_new,
    ri_kw_rsa_free,
    nullptr,
    ri_kw_rsa_get_info,
    ri_kw_rsa_set_info,
    ri_kw_rsa_init,
    {nullptr, reinterpret_cast<R_CK_OP>(&ri_kw_rsa_unwrap), nullptr,
     reinterpret_cast<R_CK_OP>(&r_ck_keywrap_unwrap_pkey), nullptr,
     reinterpret_cast<R_CK_OP>(&r_ck_keywrap_unwrap_skey_sized), nullptr, nullptr},
};

int ri_kw_rsa_res_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out || !item->impl)
        return R_ERROR_NULL_ARG;
    const auto *rec = static_cast<const KwRsaItemRec *>(item->impl);
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = rec->kind; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = rec->info; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

const void *r_ck_kw_rsa_item_info(const R_RES_ITEM *item)
{
    return static_cast<const KwRsaItemRec *>(item->impl)->info;
}

const R_RES_ITEM *const *r_ck_kw_rsa_res_items(void)
{
    static const KwRsaInfo kInfo[] = {
        {R_CR_ID_RSA_PKCS1, 0},
        {R_CR_ID_RSA_PKCS1_OAEP_SHA1, R_CR_ID_SHA1},
        {R_CR_ID_RSA_PKCS1_OAEP_SHA256, R_CR_ID_SHA256},
        {R_CR_ID_RSA_PKCS1_OAEP, kCallerSetsDigest},
    };
    static const R_CK_KW_KEM_INFO kKem[] = {
        {R_CR_ID_KW_RSA_KEM_KWS, 0, 0},
        {R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA256, R_CR_ID_KDF_SS_SHA256, R_CR_ID_KW_PAD_AES_128},
        {R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA512_256, R_CR_ID_KDF_SS_SHA512_256, R_CR_ID_KW_PAD_AES_128},
        {R_CR_ID_KW_RSA_KEM_KWS_AES192_KDF_SHA384, R_CR_ID_KDF_SS_SHA384, R_CR_ID_KW_PAD_AES_192},
        {R_CR_ID_KW_RSA_KEM_KWS_AES256_KDF_SHA512, R_CR_ID_KDF_SS_SHA512, R_CR_ID_KW_PAD_AES_256},
    };
    constexpr size_t kT = sizeof kInfo / sizeof kInfo[0];
    constexpr size_t kN = kT + sizeof kKem / sizeof kKem[0];
    static KwRsaItemRec recs[2 * kN];
    static R_RES_ITEM items[2 * kN];
    static const R_RES_ITEM *list[2 * kN + 1];
    static const bool built = [] {
        // per algorithm the wrap item first, then the unwrap item
        for (size_t i = 0; i < kN; ++i) {
            // the key transport algorithms, then RSA-KEM-KWS (one table for both directions)
            const bool kem = i >= kT;
            const int32_t alg = kem ? kKem[i - kT].alg : kInfo[i].alg;
            const void *info = kem ? static_cast<const void *>(&kKem[i - kT]) : &kInfo[i];
            recs[2 * i] = {kem ? &r_ck_kw_rsa_kem_table : &r_ck_kw_rsa_wrap_table, info};
            recs[2 * i + 1] = {kem ? &r_ck_kw_rsa_kem_table : &r_ck_kw_rsa_unwrap_table, info};
            items[2 * i] = {R_RES_TYPE_ALG_IMPL,  alg,     kItemWrap,   0, &r_res_provider_software,
                            ri_kw_rsa_res_method, nullptr, &recs[2 * i]};
            items[2 * i + 1] = {R_RES_TYPE_ALG_IMPL,  alg,     kItemUnwrap,     0, &r_res_provider_software,
                                ri_kw_rsa_res_method, nullptr, &recs[2 * i + 1]};
            list[2 * i] = &items[2 * i];
            list[2 * i + 1] = &items[2 * i + 1];
        }
        list[2 * kN] = nullptr;
        return true;
    }();
    (void)built;
    return list;
}

}  // extern "C"
