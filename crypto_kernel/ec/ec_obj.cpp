/*
 * Shared pieces of the EC algorithm objects: named-curve numbers, key
 * information through a key's method table, loading a key into an EC key
 * record, and the random generator of an object.
 */
#include "crypto_kernel/ec/ec_obj.h"

#include "crypto_kernel/ec/ec_key_setup.h"

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"

#include <cstring>

namespace {

struct CurveRow {
    int32_t id;
    const char *name;
};
/* The key objects' curve numbers and the kernel's curve names. */
constexpr CurveRow kCurves[] = {
    {4116, "p192v1"},  {4122, "p256v1"},  {4123, "p224v1"},  {4124, "p384v1"},  {4125, "p521v1"},
    {4126, "kp163"},   {4128, "bp163"},   {4130, "kp233"},   {4132, "bp233"},   {4134, "kp283"},
    {4136, "bp283"},   {4138, "kp409"},   {4140, "bp409"},   {4142, "kp571"},   {4144, "bp571"},
    {4146, "bp163r1"}, {4147, "bp193r1"}, {4148, "bp193r2"}, {4149, "kp239v1"}, {4150, "p160k1"},
    {4151, "p160r1"},  {4152, "p160r2"},  {4153, "p192k1"},  {4154, "p224k1"},  {4155, "p256k1"},
};

using KeyGet = int (*)(void *, int, void *, int);

/* A cofactor other than 1 makes point validation multiply by the order: the
 * order of an explicit curve is no more trusted than its generator. */
constexpr int kCheckTheOrder = 0;
using KeySet = int (*)(void *, int, const void *);

/* Items of the curve set-up go to the key record; the Montgomery-form mark
 * is kept for the multiplications. */
int load_ctrl(void *object, int channel, int item, const void *value)
{
    auto *rec = static_cast<RI_EC_LOADED *>(object);
    if (channel == R_EC_CHANNEL_KEY && item == R_EC_ITEM_MONT) {
        rec->state |= R_EC_STATE_MONT;
        return 0;
    }
    const int rc = r_ec_key_ctrl(object, rec->key, channel, item, value);
    if (rc == 0 && channel == R_EC_CHANNEL_KEY && item == R_EC_ITEM_GENERATOR)
        rec->state |= R_EC_STATE_GENERATOR;
    if (rc == 0 && channel == R_EC_CHANNEL_KEY && item == R_EC_ITEM_ORDER)
        rec->state |= R_EC_STATE_ORDER;
    return rc;
}

/* The end of the curve rows: a named curve's descriptor is loaded through
 * load_ctrl so that the record sees its items too. */
int curve_sink(void *object, int channel, int item, const void *value)
{
    auto *rec = static_cast<RI_EC_LOADED *>(object);
    const int rc = channel == R_EC_CHANNEL_KEY && item == R_EC_ITEM_CURVE
                       ? r_ec_key_set_curve(rec, load_ctrl, rec->key, static_cast<const R_EC_CURVE_DESC *>(value))
                       : load_ctrl(object, channel, item, value);
    return rc == 0 && rec->mirror ? rec->mirror(rec->mirror_object, channel, item, value) : rc;
}

int cofactor_of(const R_EC_GROUP *group)
{
    const R_EC_CONST *h = group->curve ? r_ec_curve_get_cofactor(group->curve) : nullptr;
    return h && h->len == 1 && h->data[0] > 1 ? h->data[0] : 1;
}

}  // namespace

extern "C" {

const R_EC_CURVE_DESC *ri_ec_curve_for_id(int32_t id)
{
    for (const CurveRow &r : kCurves)
        if (r.id == id)
            return ri_ec_curve_find(r.name);
    return nullptr;
}

int ri_ec_pkey_get(void *key, int id, void *out)
{
    auto fn = key ? reinterpret_cast<KeyGet>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO)) : nullptr;
    return fn ? fn(key, id, out, 0) : R_ERROR_NULL_ARG;
}

int ri_ec_pkey_set(void *key, int id, const void *value)
{
    auto fn = key ? reinterpret_cast<KeySet>(r_obj_slot(key, R_OBJ_KEY_SLOT_SET_INFO)) : nullptr;
    return fn ? fn(key, id, value) : R_ERROR_NULL_ARG;
}

int ri_ec_explicit_curve_ok(R_EC_KEY *key)
{
    if (!key || !key->group)
        return 0;
    R_EC_GROUP *group = key->group;
    const bool ok = group->status == 0 && group->method != nullptr && r_bn_bit_length(&key->order) >= 2 &&
                    r_ec_point_validate(&key->base_point, &key->order, kCheckTheOrder, group) == 0;
    if (!ok) {
        group->status = 0;
        r_bn_ctx_clear_status(key->work);
    }
    return ok ? 1 : 0;
}

int ri_ec_load_curve(R_KALG *obj, RI_EC_LOADED *rec, void *pkey, int signing)
{
    int32_t type = 0;
    if (ri_ec_pkey_get(pkey, RI_EC_INFO_KEY_TYPE, &type) != 0 || type != RI_EC_KEY_TYPE)
        return R_ERROR_BAD_TYPE;
    int st = ri_ec_obj_apply_curve(obj, pkey, signing, curve_sink, rec);
    R_EC_GROUP *group = rec->key->group;
    if (st) {
        /* a field the records cannot serve, or octets that do not load */
        if (group->status != 0 || rec->key->work->status != 0)
            st = R_ERROR_BAD_DATA;
        return st;
    }
    int32_t curve = RI_EC_NO_CURVE;
    if (ri_ec_pkey_get(pkey, RI_EC_INFO_CURVE, &curve) != 0) {
        /* explicit parameters come from outside: the generator must be a
         * point of the curve whose multiple by the order is infinity */
        if (!(rec->state & R_EC_STATE_GENERATOR) || !(rec->state & R_EC_STATE_ORDER) ||
            !ri_ec_explicit_curve_ok(rec->key))
            return R_ERROR_BAD_DATA;
        curve = RI_EC_NO_CURVE;
    }
    rec->curve_id = curve;
    return 0;
}

int ri_ec_load_public(RI_EC_LOADED *rec, void *pkey)
{
    R_ITEM pt = {0, nullptr};
    if (ri_ec_pkey_get(pkey, RI_EC_INFO_PUBLIC, &pt) != 0 || !pt.data || !pt.len)
        return R_ERROR_NOT_FOUND;
    R_EC_GROUP *group = rec->key->group;
    int rc = r_ec_point_from_octets(rec->public_pt, pt.data, pt.len, group);
    if (rc == 0)
        rc = r_ec_point_validate(rec->public_pt, &rec->key->order, cofactor_of(group), group);
    if (rc != 0) {
        group->status = 0;
        r_bn_ctx_clear_status(rec->key->work);
        return R_ERROR_BAD_DATA;
    }
    rec->state |= R_EC_STATE_PUBLIC;
    return 0;
}

int ri_ec_load_private(RI_EC_LOADED *rec, void *pkey)
{
    R_ITEM d = {0, nullptr};
    if (ri_ec_pkey_get(pkey, RI_EC_INFO_PRIVATE, &d) != 0 || !d.data || !d.len)
        return R_ERROR_NOT_FOUND;
    R_BN_CTX *work = rec->key->work;
    int rc = r_bn_from_bytes(rec->private_scalar, d.data, d.len, work);
    if (rc == 0 && (r_bn_bit_length(rec->private_scalar) == 0 ||
                    r_bn_compare_unsigned(rec->private_scalar, &rec->key->order, work) >= 0))
        rc = R_EC_ERR_BAD_VALUE;
    if (rc != 0) {
        ri_bn_clear(rec->private_scalar);
        r_bn_ctx_clear_status(work);
        return R_ERROR_BAD_DATA;
    }
    rec->state |= R_EC_STATE_PRIVATE;
    return 0;
}

unsigned int ri_ec_mul_flags(const RI_EC_LOADED *rec)
{
    return (rec->state & R_EC_STATE_MONT) ? R_EC_MUL_FLAG_MONT : 0;
}

int ri_ec_bn_to_fixed(unsigned char *out, unsigned int len, const R_BN *v, R_BN_CTX *ctx)
{
    const unsigned int need = (unsigned int)(r_bn_bit_length(v) + 7) / 8;
    if (need > len)
        return R_ERROR_BUFFER_TOO_SMALL;
    std::memset(out, 0, len - need);
    unsigned int n = 0;
    if (need == 0)
        return 0;
    const int rc = r_bn_to_bytes(&n, out + (len - need), need, v, ctx);
    return rc ? r_mem_error_to_status(rc) : 0;
}

}  // extern "C"

int ri_ec_keypair_load(R_KALG *obj, R_EC_KEYPAIR **kp, void *pkey, bool want_private)
{
    return ri_ec_keypair_load_mirrored(obj, kp, pkey, want_private, nullptr, nullptr);
}

int ri_ec_keypair_load_mirrored(R_KALG *obj, R_EC_KEYPAIR **kp, void *pkey, bool want_private,
                                int (*mirror)(void *, int, int, const void *), void *object)
{
    if (!obj || !kp || !pkey)
        return R_ERROR_NULL_ARG;
    r_ec_keypair_free(*kp);
    *kp = nullptr;
    int st = r_mem_error_to_status(r_ec_keypair_new(kp, obj->mem));
    if (st)
        return st;
    R_EC_KEYPAIR *k = *kp;
    RI_EC_LOADED rec = {&k->key, 0, 0, &k->public_point, &k->private_scalar, mirror, object};
    st = ri_ec_load_curve(obj, &rec, pkey, want_private ? 1 : 0);
    if (!st)
        st = want_private ? ri_ec_load_private(&rec, pkey) : ri_ec_load_public(&rec, pkey);
    if (st) {
        r_ec_keypair_free(k);
        *kp = nullptr;
        return st;
    }
    k->state = rec.state;
    return 0;
}
