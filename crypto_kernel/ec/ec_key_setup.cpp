/*
 * The curve of an EC object's key: named curves through their curve records
 * (resource type 603), explicit curves through the key's field, coefficient,
 * generator, order and cofactor information; both end as items of the
 * object's item list that the curve parameter rows hand to the key record.
 */
#include "crypto_kernel/ec/ec_key_setup.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/kind/r_ck_strength.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_res.h"

namespace {

using KeyGet = int (*)(void *, int, void *, int);

/* Key information of the explicit curve. */
constexpr int kInfoFieldKind = 2020;
constexpr int kInfoField = 2021;
constexpr int kInfoA = 2022;
constexpr int kInfoB = 2023;
constexpr int kInfoGenerator = 2024;
constexpr int kInfoOrder = 2025;
constexpr int kInfoCofactor = 2026;
/* Group items of the key record: the point-method record and the octet
 * forms of the field, a and b. */
constexpr int kGroupMethod = 2;
constexpr int kGroupField = 0x8001;
constexpr int kGroupA = 0x8004;
constexpr int kGroupB = 0x8005;
/* Row flags: phase 1, kept in the item list; the cofactor may be absent. */
constexpr uint32_t kCurveRow = R_CK_ROW_PHASE_1 | R_CK_ROW_IN_LIST;
constexpr uint32_t kCofactorRow = kCurveRow | R_CK_ROW_OPT_KEY | R_CK_ROW_IGNORE_FAIL;
/* Item flags of the function references the set-up stores. */
constexpr uint32_t kFnItemFlags = 16;
/* The curve records answer searches by id with this capability. */
constexpr uint32_t kCurveCapability = 0x80000001u;
/* ECDSA with SHA-256, the consistency test's signature. */
constexpr int32_t kEcdsaSha256 = 234;

#define RI_CURVE_KEY_ROW(INFO, ID, SUB, FLAGS)                                     \
    {                                                                              \
        INFO, reinterpret_cast<R_OBJ_SLOT>(&r_ck_info_export_bytes),               \
            reinterpret_cast<R_OBJ_SLOT>(&r_ck_item_add_key_bytes), FLAGS, SUB, ID \
    }
const R_CK_INFO_ROW kCurveKeyRows[] = {
    RI_CURVE_KEY_ROW(kInfoGenerator, R_EC_CHANNEL_KEY, R_EC_ITEM_GENERATOR, kCurveRow),
    RI_CURVE_KEY_ROW(kInfoOrder, R_EC_CHANNEL_KEY, R_EC_ITEM_ORDER, kCurveRow),
    RI_CURVE_KEY_ROW(kInfoField, R_EC_CHANNEL_GROUP, kGroupField, kCurveRow),
    RI_CURVE_KEY_ROW(kInfoA, R_EC_CHANNEL_GROUP, kGroupA, kCurveRow),
    RI_CURVE_KEY_ROW(kInfoB, R_EC_CHANNEL_GROUP, kGroupB, kCurveRow),
    RI_CURVE_KEY_ROW(kInfoCofactor, R_EC_CHANNEL_KEY, R_EC_ITEM_COFACTOR, kCofactorRow),
};
#undef RI_CURVE_KEY_ROW

const R_CK_PARAM_ROW kCurveParamRows[] = {
    {R_EC_ITEM_CURVE, R_EC_CHANNEL_KEY, R_CK_PARAM_OPTIONAL, ri_item_pass_fn, nullptr},
    {kGroupMethod, R_EC_CHANNEL_GROUP, R_CK_PARAM_OPTIONAL, ri_item_pass_fn, nullptr},
    {R_EC_ITEM_MUL_ROUTINE, R_EC_CHANNEL_KEY, R_CK_PARAM_OPTIONAL, ri_item_pass_fn, nullptr},
    {R_EC_ITEM_GENERATOR, R_EC_CHANNEL_KEY, R_CK_PARAM_OPTIONAL, r_ck_param_pass_bytes, nullptr},
    {R_EC_ITEM_ORDER, R_EC_CHANNEL_KEY, R_CK_PARAM_OPTIONAL, r_ck_param_pass_bytes, nullptr},
    {kGroupField, R_EC_CHANNEL_GROUP, R_CK_PARAM_OPTIONAL, r_ck_param_pass_bytes, nullptr},
    {kGroupA, R_EC_CHANNEL_GROUP, R_CK_PARAM_OPTIONAL, r_ck_param_pass_bytes, nullptr},
    {kGroupB, R_EC_CHANNEL_GROUP, R_CK_PARAM_OPTIONAL, r_ck_param_pass_bytes, nullptr},
};
constexpr unsigned int kKeyRowCount = sizeof kCurveKeyRows / sizeof kCurveKeyRows[0];
constexpr unsigned int kParamRowCount = sizeof kCurveParamRows / sizeof kCurveParamRows[0];

/* ---- the provider that ends the parameter rows at a key record ---- */

struct SinkTarget {
    RI_EC_CURVE_SINK sink;
    void *object;
};

/* Items arrive as the rows hand them over: a curve record, function
 * references, or R_ITEM octets; the record gets the kernel's forms. */
int sink_set(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    const auto *t = static_cast<const SinkTarget *>(prov->state);
    if (id == R_EC_CHANNEL_KEY && sub_id == R_EC_ITEM_CURVE) {
        const auto *record = static_cast<const R_SW_CURVE_DESC *>(value);
        const R_EC_CURVE_DESC *desc = record ? ri_ec_curve_find(record->name) : nullptr;
        return desc ? t->sink(t->object, id, sub_id, desc) : R_EC_ERR_BAD_VALUE;
    }
    if ((id == R_EC_CHANNEL_GROUP && sub_id == kGroupMethod) ||
        (id == R_EC_CHANNEL_KEY && sub_id == R_EC_ITEM_MUL_ROUTINE))
        return t->sink(t->object, id, sub_id, value);
    const auto *v = static_cast<const R_ITEM *>(value);
    if (!v)
        return R_EC_ERR_BAD_VALUE;
    const R_EC_CONST c = {v->data, v->len};
    return t->sink(t->object, id, sub_id, &c);
}

const R_CK_PROVIDER_METHOD kSinkMethod = {nullptr, nullptr, sink_set, nullptr};

/* ---- the curve records ---- */

/* Records of the kernel's curve descriptors, made once, in their order. */
constexpr int kMaxCurves = 32;

R_SW_CURVE_VALUE value_of(const R_EC_CONST *c)
{
    return c ? R_SW_CURVE_VALUE{c->data, c->len} : R_SW_CURVE_VALUE{nullptr, 0};
}

struct CurveRecords {
    R_SW_CURVE_DESC rec[kMaxCurves];
    int count = 0;
    CurveRecords()
    {
        for (int i = 0; i < ri_ec_named_curve_count && i < kMaxCurves; ++i) {
            const R_EC_CURVE_DESC *d = ri_ec_named_curves[i];
            rec[i] = R_SW_CURVE_DESC{d->name,
                                     r_ec_curve_get_info(d, 1),
                                     r_ec_curve_get_info(d, 2),
                                     value_of(d->field ? d->field() : nullptr),
                                     value_of(r_ec_curve_get_a(d)),
                                     value_of(r_ec_curve_get_b(d)),
                                     value_of(r_ec_curve_get_generator(d)),
                                     value_of(r_ec_curve_get_order(d)),
                                     value_of(r_ec_curve_get_cofactor(d))};
            count = i + 1;
        }
    }
};

/* The record of a key's curve number, null for numbers without a curve. */
const R_SW_CURVE_DESC *curve_record(int32_t id)
{
    static const CurveRecords records;
    const R_EC_CURVE_DESC *d = ri_ec_curve_for_id(id);
    for (int i = 0; d && i < records.count; ++i)
        if (ri_ec_named_curves[i] == d)
            return &records.rec[i];
    return nullptr;
}

}  // namespace

extern "C" {

int r_ck_ec_push_curve_key_rows(R_KALG *obj, R_CK_ROW_NODE **head)
{
    return obj ? r_ck_push_info_rows(obj->mem, head, kCurveKeyRows, kKeyRowCount) : R_ERROR_NULL_ARG;
}

int r_ck_ec_push_curve_param_rows(R_KALG *obj, R_CK_ROW_NODE **head)
{
    return obj ? r_ck_push_param_rows(obj->mem, head, kCurveParamRows, kParamRowCount) : R_ERROR_NULL_ARG;
}

int r_ck_ec_key_setup(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_ROW_NODE *key_rows, void *key, int signing)
{
    auto *s = obj ? static_cast<R_CK_EC_STATE *>(obj->impl_ctx) : nullptr;
    auto get = key ? reinterpret_cast<KeyGet>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO)) : nullptr;
    if (!s || !get)
        return R_ERROR_NULL_ARG;
    /* an earlier key's curve never mixes with this one's */
    for (const R_CK_PARAM_ROW &r : kCurveParamRows)
        r_item_list_remove(obj->values, r.item_id, r.sub_id);
    int32_t curve = 0;
    int st = 0;
    if (get(key, RI_EC_INFO_CURVE, &curve, 0) != 0) {
        int32_t kind = -1, bits = 0;
        if (get(key, kInfoFieldKind, &kind, 0) != 0)
            kind = -1;
        if (get(key, RI_EC_INFO_SIZE, &bits, 0) != 0)
            bits = 0;
        s->curve_id = RI_EC_NO_CURVE;
        s->field_kind = kind;
        s->rnd.key_bits = bits;
        const R_EC_METHOD *record = kind == R_CK_EC_FIELD_PRIME    ? ri_impl_small()
                                    : kind == R_CK_EC_FIELD_BINARY ? ri_impl_poly_c_rand()
                                                                   : nullptr;
        if (!record)
            return R_ERROR_NOT_SUPPORTED;
        st = ri_item_add_fn(obj, chain, kFnItemFlags, R_EC_CHANNEL_GROUP, kGroupMethod, record);
        if (!st)
            st = ri_item_add_fn(obj, chain, kFnItemFlags, R_EC_CHANNEL_KEY, R_EC_ITEM_MUL_ROUTINE,
                                reinterpret_cast<const void *>(&ri_ec_ladder_mul));
        /* the cofactor is optional in explicit parameters */
        if (!st)
            st = r_ck_pkey_set_items(obj, key, key_rows, R_CK_ROW_PHASE_1, R_CK_ROW_OPT_KEY);
    } else {
        s->curve_id = curve;
        const R_RES_ITEM *item = nullptr;
        const R_SW_CURVE_DESC *desc = nullptr;
        st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_CURVE, curve, kCurveCapability, nullptr, obj->nfilters,
                                 obj->filters, &item);
        if (!st)
            st = item && item->method ? item->method(item, R_CK_ITEM_CMD_IMPL_REC, &desc) : R_ERROR_NOT_FOUND;
        if (!st && !desc)
            st = R_ERROR_NOT_FOUND;
        if (!st)
            st = ri_item_add_fn(obj, chain, kFnItemFlags, R_EC_CHANNEL_KEY, R_EC_ITEM_CURVE, desc);
        if (!st) {
            s->field_kind = desc->field_kind == R_EC_CURVE_KIND_PRIME ? R_CK_EC_FIELD_PRIME : R_CK_EC_FIELD_BINARY;
            s->rnd.key_bits = desc->degree;
        }
    }
    if (st)
        return st;
    return r_ck_alg_check_strength_params(obj->cctx, R_CR_CTX_CTRL_STRENGTH_EC, s->rnd.key_bits, 0,
                                          signing ? R_CK_CTX_MIN_STRENGTH_SIGN : R_CK_CTX_MIN_STRENGTH_VERIFY);
}

int r_ck_ec_pairwise_test(R_CR_CTX *ctx, void *key)
{
    return r_ck_pkey_pairwise_test(ctx, kEcdsaSha256, key, key);
}

int ri_ec_ladder_mul(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group)
{
    /* a key's explicit curve may carry a secret scalar: the regular signed
     * window takes the same additions and doublings for every scalar */
    return ri_ec_mul_wnaf(R, k, P, group);
}

int ri_ec_obj_apply_curve(R_KALG *obj, void *key, int signing, RI_EC_CURVE_SINK sink, void *object)
{
    if (!obj || !sink)
        return R_ERROR_NULL_ARG;
    SinkTarget target = {sink, object};
    R_CK_PROVIDER chain = {&kSinkMethod, nullptr, obj->mem, &target, 0};
    R_CK_ROW_NODE *keys = nullptr, *params = nullptr;
    int st = r_ck_ec_push_curve_key_rows(obj, &keys);
    if (!st)
        st = r_ck_ec_push_curve_param_rows(obj, &params);
    if (!st)
        st = r_ck_ec_key_setup(obj, &chain, keys, key, signing);
    if (!st)
        st = r_ck_info_list_apply(obj, &chain, params);
    r_ck_node_list_free(obj->mem, &keys);
    r_ck_node_list_free(obj->mem, &params);
    return st;
}

int ri_ec_obj_export_curve(R_KALG *obj, void *key)
{
    const auto *s = obj ? static_cast<const R_CK_EC_STATE *>(obj->impl_ctx) : nullptr;
    if (!s || !key)
        return R_ERROR_NULL_ARG;
    int st = ri_ec_pkey_set(key, kInfoFieldKind, &s->field_kind);
    if (!st)
        st = ri_ec_pkey_set(key, RI_EC_INFO_SIZE, &s->rnd.key_bits);
    R_CK_ROW_NODE *keys = nullptr;
    if (!st)
        st = r_ck_ec_push_curve_key_rows(obj, &keys);
    if (!st)
        st = r_ck_info_table_apply(obj, key, nullptr, keys, R_CK_ROW_PHASE_1);
    r_ck_node_list_free(obj->mem, &keys);
    return st;
}

const R_RES_ITEM *const *r_ck_ec_curve_res_items(void)
{
    static const R_RES_ITEM *const *items = r_sw_curve_items(curve_record);
    return items;
}

}  // extern "C"
