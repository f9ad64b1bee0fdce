/*
 * The EC key generation object (10205 "EC_KEY_GENERATION", kind 8): the
 * curve comes from a key or parameters object (information 40204), the
 * private scalar is drawn below the order from the object's random
 * generator (the crypto context's unless the caller hands one) or taken
 * from a given value once, and the public point is d * G through the
 * group's constant-time multiplication. The pair goes into the caller's key
 * or into a new key of the curve key's context.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/ec/ec_key_setup.h"
#include "crypto_kernel/ec/ec_obj.h"
#include "crypto_kernel/provider/r_cr_class.h"

#include <cstring>
#include <new>

namespace {

/* Information ids. */
constexpr int kInfoKeyBits = 30002;
constexpr int kInfoRandom = 30011;
constexpr int kInfoName = 30027;
constexpr int kInfoPrivateFromKey = 40003;
constexpr int kInfoPairwise = 40006;
constexpr int kInfoPrivateFromKey2 = 40007;
constexpr int kInfoPrivateValue = 40009;
constexpr int kInfoBlinding = 40103;
constexpr int kInfoCurve = 40204;
/* Key contexts: control 10003 makes a key {type, memory, out}. */
constexpr int kPkeyCtxNewKey = 10003;
// Room for an uncompressed point: one lead byte and two coordinates of up to 72 bytes, 145 in all.
// A 521-bit field needs 1 + 2 * 66 = 133.
constexpr unsigned int kMaxPoint = 2 * 72 + 1;

struct NewKeyRequest {
    int32_t key_type;
    R_MEM *mem;
    void **out;
};

struct KeygenState {
    R_CK_EC_STATE ec{}; /* first: the curve set-up reads it */
    // Borrowed from the caller: only the pointer is stored, and free_state leaves it alone.
    R_CR *caller_random = nullptr;
    // Owned; null until a curve has been loaded, which is how the other functions tell that no
    // curve is set.
    R_EC_KEYGEN_CTX *kg = nullptr;
    uint32_t mul_state = 0;
    int32_t curve_id = RI_EC_NO_CURVE;
    void *pkey_ctx = nullptr; /* the context new keys are made in */
    bool pairwise = false;
    // True while kg->private_scalar holds a caller's value that the next generation is to use.
    bool private_given = false;
    bool blinding = true;
};

KeygenState *state_of(R_KALG *obj)
{
    return obj ? static_cast<KeygenState *>(obj->impl_ctx) : nullptr;
}

int new_state(R_KALG *obj, const R_RES_ITEM *)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    KeygenState *s = nullptr;
    return r_ck_state_new(obj, &s);
}

void free_state(R_KALG *obj)
{
    KeygenState *s = state_of(obj);
    if (!s)
        return;
    r_ec_key_obj_free(s->kg);
    r_ck_alg_key_rand_free(&s->ec.rnd);
    r_ck_state_free(obj, s);
}

/* A new key record loaded with the curve of pkey. */
int load_curve(R_KALG *obj, KeygenState *s, void *pkey)
{
    R_EC_KEYGEN_CTX *kg = nullptr;
    int st = r_mem_error_to_status(r_ec_key_obj_new(&kg, obj->mem));
    if (st)
        return st;
    // The loader fills the fresh record, not the one in use, so a curve that fails to load leaves
    // s->kg and its scalar as they were.
    RI_EC_LOADED rec = {&kg->key, 0, 0, &kg->public_point, &kg->private_scalar, nullptr, nullptr};
    st = ri_ec_load_curve(obj, &rec, pkey, 1);
    if (st) {
        r_ec_key_obj_free(kg);
        return st;
    }
    r_ec_key_obj_free(s->kg);
    s->kg = kg;
    s->mul_state = rec.state;
    s->curve_id = rec.curve_id;
    // A value given earlier lived in the record just freed and was checked against that curve's
    // order, so it has to be given again after a curve change.
    s->private_given = false;
    void *ctx = nullptr;
    if (ri_ec_pkey_get(pkey, RI_EC_INFO_CTX, &ctx) == 0 && ctx)
        s->pkey_ctx = ctx;
    return 0;
}

/* The given private value, checked against the order. */
int take_private(KeygenState *s, const R_ITEM *d)
{
    // The curve has to come first: the scalar is stored in its record and the range check needs
    // its order.
    if (!s->kg)
        return R_ERROR_INVALID_STATE;
    if (!d || !d->data || !d->len)
        return R_ERROR_NULL_ARG;
    R_BN_CTX *work = s->kg->key.work;
    int rc = r_bn_from_bytes(&s->kg->private_scalar, d->data, d->len, work);
    // Accepts 1 to n - 1. With n = 23, the values 0 and 23 are refused and 22 passes.
    if (rc == 0 && (r_bn_bit_length(&s->kg->private_scalar) == 0 ||
                    r_bn_compare_unsigned(&s->kg->private_scalar, &s->kg->key.order, work) >= 0))
        rc = R_EC_ERR_BAD_VALUE;
    // A refused value is wiped from the record, and the status is cleared because later operations
    // use the same work context.
    if (rc) {
        r_bn_set_word(&s->kg->private_scalar, 0, work);
        r_bn_ctx_clear_status(work);
        return R_ERROR_BAD_DATA;
    }
    s->private_given = true;
    return 0;
}

int init(R_KALG *obj, const void *)
{
    // Nothing is reset here, so a curve, private value or random source set earlier stays in
    // force.
    return state_of(obj) ? 0 : R_ERROR_NULL_ARG;
}

int set_info(R_KALG *obj, int id, const void *value)
{
    KeygenState *s = state_of(obj);
    if (!s || !value)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoCurve: {
        const int st = load_curve(obj, s, const_cast<void *>(value));
        int32_t blind = 1;
        // The key's blinding choice replaces the current one only if the key reports it; otherwise
        // the setting stays as it was.
        if (!st && ri_ec_pkey_get(const_cast<void *>(value), RI_EC_INFO_BLINDING, &blind) == 0)
            s->blinding = blind != 0;
        return st;
    }
    case kInfoPrivateFromKey:
    case kInfoPrivateFromKey2: {
        void *key = const_cast<void *>(value);
        // The key supplies the curve only when none is loaded. A curve already set is kept, and
        // the private value is then checked against that curve's order.
        if (!s->kg) {
            const int st = load_curve(obj, s, key);
            if (st)
                return st;
        }
        R_ITEM d = {0, nullptr};
        if (ri_ec_pkey_get(key, RI_EC_INFO_PRIVATE, &d) != 0)
            return R_ERROR_NOT_FOUND;
        return take_private(s, &d);
    }
    case kInfoPrivateValue: return take_private(s, static_cast<const R_ITEM *>(value));
    case kInfoPairwise: s->pairwise = *static_cast<const int32_t *>(value) != 0; return 0;
    case kInfoBlinding: s->blinding = *static_cast<const int32_t *>(value) != 0; return 0;
    case kInfoRandom: s->caller_random = const_cast<R_CR *>(static_cast<const R_CR *>(value)); return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Size of the order n, not of the field; generate asks for a random source of half this strength.
// Gives 0 before a curve is loaded.
int key_bits(const KeygenState *s)
{
    return s->kg ? r_bn_bit_length(&s->kg->key.order) : 0;
}

/* The curve of the pair into a key: its named curve, or the explicit
 * curve the set-up imported. */
int put_curve(R_KALG *obj, const KeygenState *s, void *key)
{
    if (s->curve_id == RI_EC_NO_CURVE)
        return ri_ec_obj_export_curve(obj, key);
    return ri_ec_pkey_set(key, RI_EC_INFO_CURVE, &s->curve_id);
}

int get_info(R_KALG *obj, int id, void *out)
{
    KeygenState *s = state_of(obj);
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoKeyBits: {
        const int bits = s->kg ? r_ec_group_get_bits(s->kg->key.group) : 0;
        if (bits == 0)
            return R_ERROR_NOT_AVAILABLE;
        *static_cast<int32_t *>(out) = bits;
        return 0;
    }
    case kInfoPairwise: *static_cast<int32_t *>(out) = s->pairwise ? 1 : 0; return 0;
    case kInfoBlinding: *static_cast<int32_t *>(out) = s->blinding ? 1 : 0; return 0;
    case kInfoName:
        if (!s->kg)
            return R_ERROR_NOT_AVAILABLE;
        *static_cast<const char **>(out) = r_ec_group_method_name(s->kg->key.group);
        return 0;
    case kInfoCurve:
        if (!s->kg)
            return R_ERROR_NOT_AVAILABLE;
        // For this item out is itself a key object that receives the curve, not a place to store a
        // pointer or number.
        return put_curve(obj, s, out);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Fills the key at *key_out, or makes one there when it is null. The scalar and point are computed
// in the key record first and then exported as octets, so a failure in the arithmetic leaves the
// caller's key untouched.
int generate(R_KALG *obj, void **key_out)
{
    KeygenState *s = state_of(obj);
    if (!s || !key_out)
        return R_ERROR_NULL_ARG;
    if (!s->kg)
        return R_ERROR_INVALID_STATE;
    R_EC_KEYGEN_CTX *kg = s->kg;
    R_EC_GROUP *group = kg->key.group;
    void *random = nullptr;
    // Half the order's bits is the usual strength of a curve: 256 bits ask for 128, 521 bits for
    // 260.
    int st = r_ck_alg_random(obj, &s->ec.rnd, s->caller_random, key_bits(s) / 2, &random);
    if (st)
        return st;
    kg->key.random = random;
    const unsigned int flags = (s->mul_state & R_EC_STATE_MONT) ? R_EC_MUL_FLAG_MONT : 0;
    /* a given private value serves this generation only; otherwise a zero
     * scalar makes the key record draw one */
    if (!s->private_given)
        r_bn_set_word(&kg->private_scalar, 0, kg->key.work);
    // Cleared before the attempt, so a given value is used up even when the generation fails.
    s->private_given = false;
    int rc = r_ec_key_random_scalar(nullptr, &kg->private_scalar, &kg->public_point, flags, &kg->key);
    if (rc) {
        // Both the work context and the group keep a status between calls; clearing them keeps
        // this failure from carrying over into the next generation.
        r_bn_ctx_clear_status(kg->key.work);
        group->status = 0;
        return r_mem_error_to_status(rc);
    }
    // Whole bytes of the order, rounded up: 521 bits give (521 + 7) / 8 = 66. The private value is
    // written at this fixed length whatever its size, so leading zeros are kept.
    const unsigned int dlen = (unsigned int)(r_bn_bit_length(&kg->key.order) + 7) / 8;
    unsigned char d[72], q[kMaxPoint];
    unsigned int qlen = 0;
    // The 72-byte buffer covers orders up to 576 bits; a longer one is refused before anything is
    // written to d.
    st = dlen > sizeof d ? R_ERROR_BUFFER_TOO_SMALL : ri_ec_bn_to_fixed(d, dlen, &kg->private_scalar, kg->key.work);
    if (!st)
        st = r_mem_error_to_status(r_ec_point_to_octets(q, sizeof q, &qlen, &kg->public_point, group));
    bool made = false;
    if (!st && !*key_out) {
        if (!s->pkey_ctx)
            st = R_ERROR_INVALID_STATE;
        using CtxCtrl = int (*)(void *, int, int, void *);
        auto ctrl = s->pkey_ctx ? reinterpret_cast<CtxCtrl>(r_obj_slot(s->pkey_ctx, R_OBJ_SLOT_CONTROL)) : nullptr;
        NewKeyRequest req = {RI_EC_KEY_TYPE, nullptr, key_out};
        if (!st)
            st = ctrl ? ctrl(s->pkey_ctx, kPkeyCtxNewKey, 0, &req) : R_ERROR_NOT_SUPPORTED;
        // Remembers that the key was made here, since only such a key may be released on failure.
        made = st == 0;
    }
    const R_ITEM priv = {dlen, d}, pub = {qlen, q};
    if (!st)
        st = put_curve(obj, s, *key_out);
    if (!st)
        st = ri_ec_pkey_set(*key_out, RI_EC_INFO_PRIVATE, &priv);
    if (!st)
        st = ri_ec_pkey_set(*key_out, RI_EC_INFO_PUBLIC, &pub);
    // Runs on success and failure alike, and only after the export, because priv points into this
    // buffer.
    r_mem_cleanse(d, sizeof d);
    if (!st && s->pairwise)
        st = r_ck_ec_pairwise_test(obj->cctx, *key_out);
    // A key made here is released and *key_out goes back to null. A key the caller passed in stays
    // the caller's, with whatever parts were already set.
    if (st && made) {
        using KeyFree = int (*)(void *);
        auto fr = reinterpret_cast<KeyFree>(r_obj_slot(*key_out, R_OBJ_KEY_SLOT_RELEASE));
        if (fr)
            fr(*key_out);
        *key_out = nullptr;
    }
    // The exported key now holds the private value, so the record's copy is zeroed and does not
    // outlive the call.
    r_bn_set_word(&kg->private_scalar, 0, kg->key.work);
    return st;
}

const R_CK_KIND_TABLE kTable = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_KEY_GEN,
    new_state,
    free_state,
    nullptr,
    get_info,
    set_info,
    init,
    {reinterpret_cast<R_CK_OP>(&generate), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* The implementation record: the kind table and the type of the keys made. */
struct KeygenRecord {
    const R_CK_KIND_TABLE *kind;
    int32_t key_type;
};
constexpr KeygenRecord kRecord = {&kTable, RI_EC_KEY_TYPE};

// Hands out either the kind table or the whole implementation record, whose first field points to
// that same table.
int item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = &kTable; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = item->impl; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_ec_keygen_res_items(void)
{
    static const R_RES_ITEM kItem = {R_RES_TYPE_ALG_IMPL,      10205,       R_CK_CAP_BY_ID, 0,
                                     &r_res_provider_software, item_method, nullptr,        &kRecord};
    // Static and ended by a null entry: callers can keep the pointer and walk the list without a
    // count.
    static const R_RES_ITEM *const kList[] = {&kItem, nullptr};
    return kList;
}
