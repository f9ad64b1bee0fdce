// EC Diffie-Hellman as a key-exchange algorithm object (kind 5): "KE_ECDH"
// (10201) and the cofactor variant "KE_ECDHC" (10202) over a chain of the
// blinding module, the point check (which refuses a peer point before the
// private scalar meets it) and the agreement implementation of ec_kx.cpp.
// Phase 1 draws a fresh pair and hands out the uncompressed public point;
// phase 2 gives the x coordinate of the shared point.
#include "crypto_kernel/ec/ec_chain.h"
#include "crypto_kernel/ec/ec_key.h"
#include "crypto_kernel/ec/ec_key_setup.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/ffc/r_ffc.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_cr.h"

#include <new>

namespace {

constexpr int kInfoRandom = 30011, kInfoSecretLen = 30002, kInfoPrivate = 40303, kInfoPublic = 40305;
constexpr int kInfoPrivLen = 40304, kInfoBlinding = 40103, kInfoKey = 40003, kInfoKeyAlt = 40007;
constexpr int kKeyType = 2006, kKeyTypeEc = 178, kKeyPublic = 2027, kKeyPrivate = 2030, kKeyCofactor = 2026;
constexpr int kKeyStrength = 2060, kKeyBlinding = 4098;

struct EcdhState {
    R_CK_EC_STATE ec{}; /* first: the curve set-up reads it */
    R_CK_PROVIDER *chain = nullptr;
    ffc::Rng rng;
    R_CK_RANDOM *attached = nullptr; /* the generator the agreement implementation holds */
    int32_t cofactor_mode = 0;
    int32_t blinding = 1; /* 40103, else the key's own setting */
    int bits = 0;
    int strength = 128;
    bool initialised = false;
    bool has_private = false;
};

EcdhState *state_of(R_KALG *obj)
{
    return obj ? static_cast<EcdhState *>(obj->impl_ctx) : nullptr;
}

int status_of(int kernel_status)
{
    return kernel_status == 0 ? 0 : r_mem_error_to_status(kernel_status);
}

// Blinding module, point check, agreement module: set requests and
// operations enter at the first.
const R_CK_METHOD_GETTER kChain[] = {ri_ec_blind_method, ri_ec_point_check_method, ri_ec_kx_method, nullptr};

void release_node(EcdhState *s)
{
    r_ck_impl_chain_free(s->chain);
    s->chain = nullptr;
}

int chain_set(EcdhState *s, int channel, int item, const void *value)
{
    return status_of(r_ck_method_call(s->chain, channel, item, value));
}

int new_state(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item || !item->impl)
        return R_ERROR_NULL_ARG;
    void *mem = nullptr;
    const int st = r_mem_alloc(&mem, sizeof(EcdhState), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return st;
    auto *s = new (mem) EcdhState();
    s->cofactor_mode = static_cast<const R_SW_ECDH_REC *>(item->impl)->cofactor;
    obj->impl_ctx = s;
    return 0;
}

void free_state(R_KALG *obj)
{
    EcdhState *s = state_of(obj);
    if (!s)
        return;
    release_node(s);
    s->rng.release();
    s->~EcdhState();
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

// The caller's generator (30011), else one of the key's strength from the
// crypto context; handed to the agreement implementation.
int attach_random(R_KALG *obj, EcdhState *s)
{
    R_CK_RANDOM *r = nullptr;
    s->rng.strength = s->strength;
    int st = s->rng.get(obj, &r);
    if (st || r == s->attached)
        return st;
    st = chain_set(s, R_EC_CHANNEL_GENERAL, R_EC_ITEM_RANDOM, r);
    if (!st)
        s->attached = r;
    return st;
}

int load_private(EcdhState *s, void *key)
{
    using GetFn = int (*)(void *, int, void *, int);
    auto get = reinterpret_cast<GetFn>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO));
    R_ITEM d = {0, nullptr};
    if (!get || get(key, kKeyPrivate, &d, 0) != 0 || !d.data || !d.len)
        return 0;
    R_EC_CONST c = {d.data, d.len};
    const int st = chain_set(s, R_EC_CHANNEL_KEY, R_EC_ITEM_PRIVATE, &c);
    if (st)
        return st;
    s->has_private = true;
    R_ITEM q = {0, nullptr};
    if (get(key, kKeyPublic, &q, 0) == 0 && q.data && q.len) {
        R_EC_CONST pc = {q.data, q.len};
        return chain_set(s, R_EC_CHANNEL_KEY, R_EC_ITEM_PUBLIC, &pc);
    }
    return 0;
}

// A cofactor of up to three octets (larger ones are no cofactor of a curve
// the implementation serves).
int32_t cofactor_of(const unsigned char *data, unsigned int len)
{
    int32_t h = 1;
    if (data && len >= 1 && len <= 3) {
        h = 0;
        for (unsigned int i = 0; i < len; ++i)
            h = (h << 8) | data[i];
    }
    return h;
}

// A key of a named curve or with explicit parameters: the curve, then the
// key's scalar when it has one (values of an earlier key never survive a
// new init).
int init(R_KALG *obj, const void *args)
{
    EcdhState *s = state_of(obj);
    void *key = const_cast<void *>(args);
    if (!s || !key)
        return R_ERROR_NULL_ARG;
    using GetFn = int (*)(void *, int, void *, int);
    auto get = reinterpret_cast<GetFn>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO));
    int32_t type = 0;
    if (!get || get(key, kKeyType, &type, 0) != 0 || type != kKeyTypeEc)
        return R_ERROR_BAD_TYPE;
    release_node(s);
    s->initialised = false;
    s->has_private = false;
    s->attached = nullptr;
    int st = r_mem_error_to_status(r_ck_impl_chain_build(&s->chain, kChain, obj->mem));
    // the curve rows travel down the chain: every module keeps its copy
    if (!st)
        st = ri_ec_obj_apply_curve(obj, key, 0, ri_ec_chain_sink, s->chain);
    R_EC_KX_CTX *ctx = ri_ec_kx_module_ctx(s->chain);
    R_EC_KEY *k = ctx ? &ctx->key : nullptr;
    // a field the records cannot serve, or octets that do not load
    if (st && k && (k->group->status != 0 || k->work->status != 0))
        st = R_ERROR_BAD_DATA;
    if (!st && s->ec.curve_id == RI_EC_NO_CURVE && !ri_ec_explicit_curve_ok(k))
        st = R_ERROR_BAD_DATA;
    if (!st) {
        // the cofactor variant multiplies the scalar by the curve's cofactor
        const R_EC_CONST *h = k->group->curve ? r_ec_curve_get_cofactor(k->group->curve) : nullptr;
        R_ITEM given = {0, nullptr};
        if (!h && get(key, kKeyCofactor, &given, 0) != 0)
            given = R_ITEM{0, nullptr};
        const int32_t cofactor = h ? cofactor_of(h->data, h->len) : cofactor_of(given.data, given.len);
        st = chain_set(s, R_EC_CHANNEL_KEY, R_EC_ITEM_COFACTOR, &cofactor);
    }
    // blinding stays on unless the object or the key switched it off
    int32_t key_blind = 1;
    if (get(key, kKeyBlinding, &key_blind, 0) != 0)
        key_blind = 1;
    const int32_t blind = (s->blinding != 0 && key_blind != 0) ? 1 : 0;
    if (!st)
        st = chain_set(s, R_EC_CHANNEL_BLIND, R_EC_ITEM_BLIND_FLAG, &blind);
    if (st)
        return st;
    s->bits = s->ec.rnd.key_bits;
    int32_t strength = 0;
    if (get(key, kKeyStrength, &strength, 0) == 0 && strength > 0)
        s->strength = strength;
    if ((st = load_private(s, key)) != 0)
        return st;
    s->initialised = true;
    return 0;
}

unsigned int field_len(const EcdhState *s)
{
    return static_cast<unsigned int>(s->bits + 7) / 8;
}

int phase1(R_KALG *obj, unsigned char *out, unsigned int *out_len)
{
    EcdhState *s = state_of(obj);
    if (!s || !out_len)
        return R_ERROR_NULL_ARG;
    if (!s->initialised)
        return R_ERROR_INIT_NOT_CALLED;
    const unsigned int need = 2 * field_len(s) + 1;
    if (!out) {
        *out_len = need;
        return 0;
    }
    if (*out_len < need)
        return R_ERROR_BUFFER_TOO_SMALL;
    int st = attach_random(obj, s);
    if (st)
        return st;
    // a fresh pair: the one held is dropped first
    if ((st = status_of(r_ck_call_with_value(s->chain, R_EC_KX_FORGET))) != 0)
        return st;
    s->has_private = true;
    R_EC_KX_OUT o = {out, *out_len};
    if ((st = status_of(r_ck_info_chain_query(s->chain, R_EC_CHANNEL_KEY, R_EC_ITEM_PUBLIC, &o))) != 0)
        return st;
    *out_len = o.len;
    return 0;
}

int phase2(R_KALG *obj, const unsigned char *peer, unsigned int peer_len, unsigned char *out, unsigned int *out_len)
{
    EcdhState *s = state_of(obj);
    if (!s || !out_len || (!peer && peer_len))
        return R_ERROR_NULL_ARG;
    if (!s->initialised)
        return R_ERROR_INIT_NOT_CALLED;
    const unsigned int need = field_len(s);
    if (!out) {
        *out_len = need;
        return 0;
    }
    if (*out_len < need)
        return R_ERROR_BUFFER_TOO_SMALL;
    if (!s->has_private)
        return R_ERROR_NOT_FOUND;
    if (peer_len == 0)
        return R_ERROR_BAD_DATA;
    // the blinding draws from the same generator as phase 1
    int st = attach_random(obj, s);
    if (st)
        return st;
    unsigned int len = 0;
    st = r_ck_info_chain_agree(s->chain, out, &len, *out_len, peer, peer_len, s->cofactor_mode);
    if (st) {
        r_mem_cleanse(out, *out_len);
        // the point check's verdict: not an uncompressed point (bad data),
        // no point of the curve's subgroup (failed), no curve (bad value)
        return st == R_EC_ERR_UNUSABLE ? R_ERROR_BAD_DATA : status_of(st);
    }
    *out_len = len;
    return 0;
}

int set_info(R_KALG *obj, int id, const void *value)
{
    EcdhState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    switch (id) {
    case kInfoRandom:
        s->rng.set_caller(const_cast<R_CR *>(static_cast<const R_CR *>(value)));
        s->attached = nullptr;
        return 0;
    case kInfoPrivate: {
        const auto *v = static_cast<const R_ITEM *>(value);
        if (!v || !v->data || !s->initialised)
            return v ? R_ERROR_INIT_NOT_CALLED : R_ERROR_NULL_ARG;
        R_EC_CONST c = {v->data, v->len};
        const int st = chain_set(s, R_EC_CHANNEL_KEY, R_EC_ITEM_PRIVATE, &c);
        s->has_private = st == 0;
        return st;
    }
    case kInfoKey:
    case kInfoKeyAlt:
        if (!s->initialised)
            return R_ERROR_INIT_NOT_CALLED;
        return init(obj, value);
    case kInfoBlinding:
        if (!value)
            return R_ERROR_NULL_ARG;
        s->blinding = *static_cast<const int32_t *>(value) != 0 ? 1 : 0;
        return s->initialised ? chain_set(s, R_EC_CHANNEL_BLIND, R_EC_ITEM_BLIND_FLAG, &s->blinding) : 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int get_info(R_KALG *obj, int id, void *out)
{
    EcdhState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    if (!s->initialised)
        return R_ERROR_INIT_NOT_CALLED;
    switch (id) {
    case kInfoSecretLen: *static_cast<int *>(out) = static_cast<int>(field_len(s)); return 0;
    case kInfoPublic: {
        auto *o = static_cast<R_ITEM *>(out);
        R_EC_KX_OUT k = {o->data, o->len};
        const int st = status_of(r_ck_info_chain_query(s->chain, R_EC_CHANNEL_KEY, R_EC_ITEM_PUBLIC, &k));
        if (!st)
            o->len = k.len;
        return st;
    }
    case kInfoPrivLen: *static_cast<int *>(out) = static_cast<int>(field_len(s)); return 0;
    case kInfoBlinding:
        return status_of(r_ck_info_chain_query(s->chain, R_EC_CHANNEL_BLIND, R_EC_ITEM_BLIND_FLAG, out));
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

const R_CK_KIND_TABLE kEcdhKx = {R_CK_KIND_TABLE_V1,
                                 R_CK_KIND_KEY_EXCHANGE,
                                 new_state,
                                 free_state,
                                 nullptr,
                                 get_info,
                                 set_info,
                                 init,
                                 {reinterpret_cast<R_CK_OP>(phase1), reinterpret_cast<R_CK_OP>(phase2)}};

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_ecdh_kx_res_items(void)
{
    static const R_RES_ITEM *const *list = r_sw_ecdh_items(&kEcdhKx);
    return list;
}
