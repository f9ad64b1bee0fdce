/*
 * Algorithm resource glue: item methods and data-match functions of the
 * ECDSA, DSA and DH resources, the key rows their validation variants hand
 * to the validation object and the default key validation resource (601,
 * 140001) that picks a validation algorithm at run time.
 */
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"

#include "crypto_kernel/core/r_obj.h"

namespace {

/* Kind tables of the glued resources, given by their algorithm files
 * through the glue builders below. */
const R_CK_KIND_TABLE *g_ecdsa_sign = nullptr;
const R_CK_KIND_TABLE *g_ecdsa_verify = nullptr;
const R_CK_KIND_TABLE *g_dsa_sign = nullptr;
const R_CK_KIND_TABLE *g_dsa_verify = nullptr;
const R_CK_KIND_TABLE *g_dh_pgen = nullptr;

// Reads one information item through the key object's own get-info slot, so it works for key types
// unknown here. A key whose slot is empty gives R_ERROR_NOT_SUPPORTED, which the match functions
// below treat as no match.
int key_get(const void *key, int id, void *out)
{
    using GetFn = int (*)(void *, int, void *, int);
    auto fn = reinterpret_cast<GetFn>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO));
    return fn ? fn(const_cast<void *>(key), id, out, 0) : R_ERROR_NOT_SUPPORTED;
}

// Follows the match convention, not a boolean one: 0 means the resource fits.
int key_has_data(const void *key, int id)
{
    // A query made without a key can't be narrowed by key content, so the resource stays a
    // candidate.
    if (!key)
        return 0;
    R_ITEM v = {0, nullptr};
    // A successful read isn't enough: the item must also have a non-null pointer and a non-zero
    // length, so a key that reports an empty component is turned down.
    return key_get(key, id, &v) == 0 && v.data && v.len ? 0 : R_ERROR_NOT_SUPPORTED;
}

// Shared body of the item methods below. Each wrapper passes the current value of its global, so
// until the matching builder has stored a table the answer is 0 with a null pointer; a caller has
// to test the pointer too, as kv_init does.
int table_method(const R_CK_KIND_TABLE *table, const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    if (cmd == R_CK_ITEM_CMD_KIND_TABLE) {
        *static_cast<const void **>(out) = table;
        return 0;
    }
    if (cmd == R_CK_ITEM_CMD_IMPL_REC) {
        *static_cast<const void **>(out) = item->impl;
        return 0;
    }
    return 0; /* other commands: nothing written */
}

}  // namespace

extern "C" {

/* Data-match functions (resource item, key or null). */
int ri_ecdsa_verify_match(const R_RES_ITEM *, const void *key)
{
    // Item 2027 is also the second row of r_keyval_rows_ec; signing tests 2030, the first row,
    // instead.
    return key_has_data(key, 2027);
}
int ri_ecdsa_sign_match(const R_RES_ITEM *, const void *key)
{
    return key_has_data(key, 2030);
}
int ri_dh_keyval_match(const R_RES_ITEM *, const void *key)
{
    int type = -1;
    // Unlike the EC match below, a null key is refused here, so this resource is found only when
    // the query carries a key of type 28. Starting type at -1 keeps a getter that writes nothing
    // from matching.
    return key && key_get(key, 2006, &type) == 0 && type == 28 ? 0 : R_ERROR_NOT_SUPPORTED;
}
int ri_ec_keyval_match(const R_RES_ITEM *, const void *key)
{
    int type = -1;
    if (!key)
        return 0;
    return key_get(key, 2006, &type) == 0 && type == 178 ? 0 : R_ERROR_NOT_SUPPORTED;
}

int ri_ecdsa_verify_item_method(const R_RES_ITEM *i, int c, void *o)
{
    return table_method(g_ecdsa_verify, i, c, o);
}
int ri_ecdsa_sign_item_method(const R_RES_ITEM *i, int c, void *o)
{
    return table_method(g_ecdsa_sign, i, c, o);
}
int ri_dsa_verify_item_method(const R_RES_ITEM *i, int c, void *o)
{
    return table_method(g_dsa_verify, i, c, o);
}
int ri_dsa_sign_item_method(const R_RES_ITEM *i, int c, void *o)
{
    return table_method(g_dsa_sign, i, c, o);
}
int ri_dh_pgen_item_method(const R_RES_ITEM *i, int c, void *o)
{
    return table_method(g_dh_pgen, i, c, o);
}

/* Glue builders: the items (601, 10204) and (601, 116) for verifying and
 * signing, and (601, 10301), for the algorithm files that bring the kind
 * tables (each returns an empty list without them). */
const R_RES_ITEM *const *r_sw_glue_ecdsa_items(const R_CK_KIND_TABLE *sign, const R_CK_KIND_TABLE *verify)
{
    // The low bits of the capability mask separate the two items sharing one id: 0x4 is
    // R_CR_DIR_VERIFY and 0x2 is R_CR_DIR_SIGN.
    static const R_RES_ITEM kItems[] = {{R_RES_TYPE_ALG_IMPL, 10204, 0x80000004u, 0, &r_res_provider_software,
                                         ri_ecdsa_verify_item_method, ri_ecdsa_verify_match, nullptr},
                                        {R_RES_TYPE_ALG_IMPL, 10204, 0x80000002u, 0, &r_res_provider_software,
                                         ri_ecdsa_sign_item_method, ri_ecdsa_sign_match, nullptr}};
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], nullptr};
    // Both tables are required. kList + 2 points at the terminating null, so the caller gets a
    // valid empty list and the globals keep their earlier values.
    if (!sign || !verify)
        return kList + 2;
    g_ecdsa_sign = sign;
    g_ecdsa_verify = verify;
    return kList;
}
const R_RES_ITEM *const *r_sw_glue_dsa_items(const R_CK_KIND_TABLE *sign, const R_CK_KIND_TABLE *verify)
{
    // No match function is set here, so unlike the ECDSA items these don't look at the key's
    // contents.
    static const R_RES_ITEM kItems[] = {{R_RES_TYPE_ALG_IMPL, 116, 0x80000004u, 0, &r_res_provider_software,
                                         ri_dsa_verify_item_method, nullptr, nullptr},
                                        {R_RES_TYPE_ALG_IMPL, 116, 0x80000002u, 0, &r_res_provider_software,
                                         ri_dsa_sign_item_method, nullptr, nullptr}};
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], nullptr};
    if (!sign || !verify)
        return kList + 2;
    g_dsa_sign = sign;
    g_dsa_verify = verify;
    return kList;
}
const R_RES_ITEM *const *r_sw_glue_dh_pgen_items(const R_CK_KIND_TABLE *pgen)
{
    // The mask 0x81000004 includes R_CR_DIR_PGEN (0x1000000) as well as bit 0x4.
    static const R_RES_ITEM kItem = {R_RES_TYPE_ALG_IMPL,    10301,   0x81000004u, 0, &r_res_provider_software,
                                     ri_dh_pgen_item_method, nullptr, nullptr};
    static const R_RES_ITEM *const kList[] = {&kItem, nullptr};
    if (!pgen)
        return kList + 1;
    g_dh_pgen = pgen;
    return kList;
}

/* Key rows of the validation variants: {key information id, item sub-id,
 * item id, check bits}. */
typedef struct R_KEYVAL_ROW {
    int32_t key_id;
    int32_t sub_id;
    int32_t item_id;
    uint32_t bits;
} R_KEYVAL_ROW;
// In the first row, key information 2 is passed on as sub-id 3 of item 40 with check bits 0xe000.
// The tables have no end marker, so a user must know the row count. The extern is needed because a
// const object at namespace scope would otherwise have internal linkage in C++.
extern const R_KEYVAL_ROW r_keyval_rows_dh_generic[] = {
    {2, 3, 40, 0xe000}, {1, 1, 40, 0xe000}, {6, 2, 40, 0xe000}, {4, 5, 40, 0x200}, {3, 4, 40, 0x100}};
// Holds the five generic rows unchanged plus four more: key information 8, 10, 11 and 2200.
extern const R_KEYVAL_ROW r_keyval_rows_dh_fips[] = {{8, 9, 40, 0xe000},   {10, 10, 40, 0xe000},   {2, 3, 40, 0xe000},
                                                     {11, 14, 42, 0xe000}, {2200, 12, 42, 0xe000}, {1, 1, 40, 0xe000},
                                                     {6, 2, 40, 0xe000},   {4, 5, 40, 0x200},      {3, 4, 40, 0x100}};
extern const R_KEYVAL_ROW r_keyval_rows_dsa_generic[] = {
    {34, 3, 40, 0xe000}, {32, 1, 40, 0xe000}, {33, 2, 40, 0xe000}, {36, 5, 40, 0x200}, {35, 4, 40, 0x100}};
// The rows shared with the generic table carry 0x6000 in place of 0xe000, that is without bit
// 0x8000; the 0x200 and 0x100 rows are the same.
extern const R_KEYVAL_ROW r_keyval_rows_dsa_fips[] = {{37, 9, 40, 0x6000},  {38, 10, 40, 0x6000},   {34, 3, 40, 0x6000},
                                                      {40, 14, 42, 0x6000}, {2200, 12, 42, 0x6000}, {32, 1, 40, 0x6000},
                                                      {33, 2, 40, 0x6000},  {36, 5, 40, 0x200},     {35, 4, 40, 0x100}};
extern const R_KEYVAL_ROW r_keyval_rows_ec[] = {{2030, 5, 60, 0x200}, {2027, 4, 60, 0x100}};

}  // extern "C"

namespace {

/* ---- default key validation (601, 140001) ---- */

const int32_t kValidationIds[] = {140002, 140003, 140004, 0};

// The default keeps no state of its own, so creating and freeing it do nothing; the state belongs
// to the variant that kv_init selects.
int kv_new(R_KALG *, const R_RES_ITEM *)
{
    return 0;
}
void kv_free(R_KALG *) {}
int kv_not_supported_dup(R_KALG *, R_KALG *, const void *)
{
    return R_ERROR_NOT_SUPPORTED;
}
int kv_get(R_KALG *, int, void *)
{
    return R_ERROR_NOT_SUPPORTED;
}
int kv_set(R_KALG *, int, const void *)
{
    return R_ERROR_NOT_SUPPORTED;
}

// Turns the default object into a concrete validation: for each id in table order it queries the
// context, then tries the candidates in list order until one accepts both new_state and init. The
// object then keeps that variant's item and table. The default's own id 140001 isn't in the table,
// so it can't select itself.
int kv_init(R_KALG *obj, const void *args)
{
    const auto *a = static_cast<const R_CR_INIT_VALIDATE *>(args);
    const R_RES_ITEM *prev_item = obj->impl_item;
    const R_KALG_IMPL *prev_impl = obj->impl;
    for (const int32_t *id = kValidationIds; *id; ++id) {
        // The query reuses the object's capability flags and filters, so a variant must meet the
        // same constraints as the default did. The key lets match functions reject variants of the
        // wrong key type.
        R_RES_REQUEST req = {R_RES_TYPE_ALG_IMPL,  *id,           obj->cap_flags,
                             a ? a->key : nullptr, obj->nfilters, obj->filters};
        R_RES_CAND_LIST own;
        r_res_cand_init(&own);
        R_RES_CAND_LIST *list = &own;
        const int st = r_ctx_query_resources(obj->cctx, &req, obj->mem, &list);
        // Finding nothing for one id just moves on to the next; any other query error ends the
        // search and is returned.
        if (st == R_ERROR_NOT_FOUND)
            continue;
        if (st)
            return st;
        const R_RES_ITEM **items = r_res_cand_items(list);
        for (uint32_t i = 0; i < list->count; ++i) {
            const void *table = nullptr;
            if (R_RES_ITEM_get_impl(items[i], &table) != 0 || !table)
                continue;
            const auto *k = static_cast<const R_CK_KIND_TABLE *>(table);
            // Item and table are installed before new_state and init run, because both receive the
            // object and should find the candidate in it, not the default.
            obj->impl_item = items[i];
            obj->impl = reinterpret_cast<const R_KALG_IMPL *>(k);
            if (k->new_state && k->new_state(obj, items[i]) != 0)
                continue;
            // A variant without an init entry counts as accepted. The error code of a failing init
            // is dropped, and the next candidate is tried.
            if (!k->init || k->init(obj, args) == 0) {
                r_res_cand_free(list, &own, obj->mem);
                return 0;
            }
            // Releases what new_state built, so the next candidate doesn't start on top of a
            // rejected one's state.
            if (k->free_state)
                k->free_state(obj);
        }
        r_res_cand_free(list, &own, obj->mem);
    }
    // With all ids exhausted the object goes back to the implementation it came in with.
    obj->impl_item = prev_item;
    obj->impl = prev_impl;
    return R_ERROR_NOT_SUPPORTED;
}

const R_CK_KIND_TABLE kKvDefault = {
    1, R_CK_KIND_KEY_VALIDATE, kv_new, kv_free, kv_not_supported_dup, kv_get, kv_set, kv_init, {}};

// Stricter than table_method: an unknown command is an error, while 1050 succeeds without writing
// to out. The implementation record is the zero-terminated id list that kv_init walks.
int kv_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = &kKvDefault; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = kValidationIds; return 0;
    case 1050: return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

}  // namespace

extern "C" {

/* The default validation picks a variant at run time and is approved for
 * every mode. */
const R_RES_ITEM r_cr_key_validate_default_item = {
    R_RES_TYPE_ALG_IMPL,     140001,         0x2000004u, R_RES_FLAG_APPROVED_ALL,
    &r_res_provider_default, kv_item_method, nullptr,    nullptr};

}  // extern "C"
