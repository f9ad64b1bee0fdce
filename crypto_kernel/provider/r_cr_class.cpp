/*
 * Operation class implementations: binding an operation object to its
 * algorithm resource, availability answers, the class information rows and
 * the class records of the default provider.
 */
#include "crypto_kernel/provider/r_cr_class.h"

#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/kind/r_ck_strength.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_oid.h"
#include "r_skey.h"

#include <cstring>

namespace {

constexpr uint32_t kDirAll[14] = {
    0,
    R_CR_DIR_PUB_ENCRYPT | R_CR_DIR_PUB_DECRYPT | R_CR_DIR_PRIV_ENCRYPT | R_CR_DIR_PRIV_DECRYPT,
    R_CR_DIR_ENCRYPT | R_CR_DIR_DECRYPT,
    0,
    0,
    0,
    R_CR_DIR_SIGN | R_CR_DIR_VERIFY,
    R_CR_DIR_MAC_VERIFY | R_CR_DIR_MAC_GEN,
    0,
    0,
    0,
    0x7e0000u | 0x6000000u,
    R_CR_DIR_SPLIT | R_CR_DIR_COMBINE,
    0,
};

/* Report function codes of the class init. */
constexpr int kInitFunc[14] = {0, 2, 3, 4, 11, 8, 12, 9, 7, 10, 5, 6, 16, 17};

int cls(const R_KALG *obj)
{
    return static_cast<int>(obj->method->kind);
}

int report(R_KALG *obj, int reason, int status)
{
    obj->method->report_error(obj, 0, reason, kInitFunc[cls(obj)]);
    return status;
}

const R_CK_KIND_TABLE *kind_of(const R_KALG *obj)
{
    return r_ck_kind_of(obj);
}

/* The item the availability check found answers a keyless search for the
 * same identifier again while nothing a search reads has changed: no
 * filter of the object's own, the same search generation (resources,
 * filter tables, the library's mode and the context's filters), the item
 * and its provider still enabled and its data match still passing. */
bool avail_answers(const R_KALG *obj, uint32_t flags, const R_RES_ITEM **out)
{
    const R_RES_ITEM *it = obj->avail_item;
    if (!it || obj->nfilters != 0 || obj->avail_ident != (flags & ~R_KALG_FLAG_CREATION_ONLY) ||
        obj->avail_generation != r_res_search_generation())
        return false;
    if (!r_kalg_item_still_usable(it))
        return false;
    *out = it;
    return true;
}

/* The data matches of secret-key implementations: each asks only whether
 * the key object gives its bytes (information 20014), never what they are. */
const R_RES_DATA_MATCH kKeyClassMatches[] = {ri_cipher_item_match, ri_mac_res_match};

/* What those matches can tell of a secret key: whether it answers 20014 (1)
 * and with bytes (2). False for a key that brings a search filter of its
 * own, whose answers are the filter's. */
bool skey_class(void *key, uint32_t *out)
{
    using GetInfo = int (*)(void *, int, void *);
    auto get = reinterpret_cast<GetInfo>(r_obj_slot(key, R_OBJ_SLOT_CTRL));
    *out = 0;
    if (!get)
        return true;
    const R_RES_FILTER *filter = nullptr;
    if (get(key, R_SKEY_INFO_ID_PROVIDER_FILTER, &filter) == R_ERROR_NONE && filter)
        return false;
    R_ITEM bytes = {0, nullptr};
    if (get(key, R_SKEY_INFO_ID_BYTES, &bytes) == R_ERROR_NONE)
        *out = bytes.data ? 3u : 1u;
    return true;
}

/* A search with a secret key whose answer depends on the key only through
 * its class: the context keeps the answer for the next object of the same
 * algorithm, identifier and key class while nothing a search reads has
 * changed (the search generation) and the item stays usable. It is kept
 * only when the object has no filters of its own and the context says its
 * searches read request data through those matches alone. */
int find_skey_item(R_KALG *obj, uint32_t flags, void *key, const R_RES_ITEM **out)
{
    const uint32_t ident = flags & ~R_KALG_FLAG_CREATION_ONLY;
    uint32_t key_class = 0;
    const bool keyable = obj->nfilters == 0 && skey_class(key, &key_class);
    if (keyable && r_kalg_keyed_lookup(obj->cctx, obj->method->kind, obj->alg_id, ident, key_class, out))
        return 0;
    const uint32_t generation = r_res_search_generation();
    const int st = r_cr_find_alg_impl_skey(obj, R_RES_TYPE_ALG_IMPL, obj->alg_id, flags, key, out);
    if (st || !keyable || !obj->cctx->method->ctrl)
        return st;
    R_KALG_DATA_WITHIN_ARG q = {R_RES_TYPE_ALG_IMPL, obj->alg_id, kKeyClassMatches,
                                sizeof kKeyClassMatches / sizeof kKeyClassMatches[0], 0};
    if (obj->cctx->method->ctrl(obj->cctx, R_CR_CTX_CTRL_DATA_WITHIN, 0, &q) == R_ERROR_NONE && q.answer == 1)
        r_kalg_keyed_store(obj->cctx, obj->method->kind, obj->alg_id, ident, key_class, *out, generation);
    return st;
}

/* Finds the algorithm resource with the class's direction applied. */
int find_item(R_KALG *obj, uint32_t flags, void *key, bool skey, const R_RES_ITEM **out)
{
    if (!key && avail_answers(obj, flags, out))
        return 0;
    if (key && skey)
        return find_skey_item(obj, flags, key, out);
    if (key)
        return r_cr_find_alg_impl_key(obj, R_RES_TYPE_ALG_IMPL, obj->alg_id, flags, key, out);
    return r_cr_find_alg_impl_obj(obj, R_RES_TYPE_ALG_IMPL, obj->alg_id, flags, out);
}

/* Binds the item when it is not the bound one; keep: a bound kind is kept
 * when the item is unchanged. */
int bind_item(R_KALG *obj, const R_RES_ITEM *item, bool keep)
{
    if (keep && obj->impl && obj->impl_item == item)
        return 0;
    // A kept cipher object bound again to the item it was last bound to
    // takes its wiped state with no look at the item's tables.
    const bool kept = obj->impl_state == R_KALG_IMPL_STATE_KEPT && !obj->impl;
    if (kept && r_ck_cipher_kept_same(obj, item)) {
        const int st = r_cr_impl_bind_kept(obj, item, reinterpret_cast<const R_KALG_IMPL *>(&r_ck_cipher_kind_table));
        if (st)
            r_cr_impl_drop(obj);
        return st;
    }
    const void *table = nullptr;
    int st = R_RES_ITEM_get_impl(item, &table);
    if (st == 0 && !table)
        st = R_ERROR_NOT_SUPPORTED;
    if (st)
        return report(obj, 7, st);
    if (static_cast<const R_CK_KIND_TABLE *>(table)->kind != static_cast<uint32_t>(cls(obj)))
        return report(obj, 3, R_ERROR_NOT_FOUND);
    // A kept cipher object takes the wiped state of its last binding when
    // it is what a new binding to this item would make.
    if (kept && table == &r_ck_cipher_kind_table && r_ck_cipher_kept_fits(obj, item)) {
        st = r_cr_impl_bind_kept(obj, item, static_cast<const R_KALG_IMPL *>(table));
        if (st)
            r_cr_impl_drop(obj);
        return st;
    }
    r_cr_impl_release(obj);
    st = r_cr_impl_bind_record(obj, item, static_cast<const R_KALG_IMPL *>(table));
    if (st == 0)
        st = r_cr_impl_apply_params(obj);
    if (st)
        r_cr_impl_drop(obj);
    return st;
}

int kind_init(R_KALG *obj, const void *args)
{
    const R_CK_KIND_TABLE *k = kind_of(obj);
    if (!k || !k->init)
        return 0;
    const int st = k->init(obj, args);
    if (st)
        r_cr_impl_drop(obj);
    return st;
}

/* The common steps 2 to 4 for an object without a given item. */
int find_and_bind(R_KALG *obj, const R_RES_ITEM *item, uint32_t flags, void *key, bool skey, bool keep)
{
    if (!item) {
        const int st = find_item(obj, flags, key, skey, &item);
        if (st)
            return report(obj, 1, st);
    }
    const int st = r_res_item_prepare_approved(item, obj->cctx, 0, nullptr);
    if (st)
        return report(obj, 2, st);
    return bind_item(obj, item, keep);
}

uint32_t keep_dir(const R_KALG *obj, uint32_t keep)
{
    return obj->cap_flags & ~(kDirAll[cls(obj)] & ~keep);
}

/* The key-encryption key of a key wrap object is a secret key (its slot 3
 * answers the key bytes, information 20014) or a private or public key. */
bool secret_key_bytes(void *key, R_ITEM *bytes)
{
    using SkeyGet = int (*)(void *, int, void *);
    auto get = reinterpret_cast<SkeyGet>(r_obj_slot(key, R_OBJ_SLOT_CTRL));
    *bytes = R_ITEM{0, nullptr};
    return get && get(key, R_SKEY_INFO_ID_BYTES, bytes) == 0 && bytes->data;
}

/* A secret key tells no strength of its own: it has the strength of its
 * length in bits, up to the 256 of the largest keys the minimums speak of. */
int check_skey_strength(R_KALG *obj, const R_ITEM &bytes, int ctx_id)
{
    constexpr uint32_t kMaxSkeyStrength = 256;
    const int minimum = r_ck_ctx_min_strength(obj->cctx, ctx_id);
    if (minimum == 0)
        return 0;
    const uint32_t bits = bytes.len > kMaxSkeyStrength / 8 ? kMaxSkeyStrength : bytes.len * 8;
    return bits < static_cast<uint32_t>(minimum) ? R_ERROR_BAD_STRENGTH : 0;
}

}  // namespace

extern "C" {

int r_cr_class_init(R_KALG *obj, const void *item_arg, void *args)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    const auto *item = static_cast<const R_RES_ITEM *>(item_arg);
    const int c = cls(obj);
    int st = 0;
    switch (c) {
    case R_CR_CLASS_ASYM_CIPHER: {
        const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
        r_cr_impl_release(obj);
        if (!a || !a->key)
            return R_ERROR_NULL_ARG;
        const uint32_t keep =
            a->mode ? (R_CR_DIR_PUB_ENCRYPT | R_CR_DIR_PRIV_ENCRYPT) : (R_CR_DIR_PUB_DECRYPT | R_CR_DIR_PRIV_DECRYPT);
        if ((st = r_ck_alg_check_strength(obj->cctx, a->key, a->mode ? 9 : 8)) != 0)
            return st;
        if ((st = find_and_bind(obj, item, keep_dir(obj, keep), a->key, false, false)) != 0)
            return st;
        return kind_init(obj, args);
    }
    case R_CR_CLASS_CIPHER: {
        const auto *a = static_cast<const R_CR_INIT_CIPHER *>(args);
        r_status_list_clear(obj->status);
        if (!a)
            return R_ERROR_NULL_ARG;
        if (!item && !a->key && obj->impl)
            return kind_init(obj, args);
        const uint32_t flags = keep_dir(obj, a->mode ? R_CR_DIR_ENCRYPT : R_CR_DIR_DECRYPT);
        if ((st = find_and_bind(obj, item, flags, a->key, true, true)) != 0)
            return st;
        return kind_init(obj, args);
    }
    case R_CR_CLASS_DIGEST:
    case R_CR_CLASS_KEY_GEN:
    case R_CR_CLASS_PARAM_GEN: {
        r_status_list_clear(obj->status);
        uint32_t flags = obj->cap_flags;
        if (c == R_CR_CLASS_PARAM_GEN && flags == 0)
            flags = R_CR_DIR_PGEN;
        if (!item && obj->impl)
            item = obj->impl_item;
        if ((st = find_and_bind(obj, item, flags, nullptr, false, true)) != 0)
            return st;
        return kind_init(obj, nullptr);
    }
    case R_CR_CLASS_RANDOM:
        if ((st = find_and_bind(obj, item, obj->cap_flags, nullptr, false, true)) != 0)
            return st;
        // Read without a lock by r_cr_ensure_instantiated: set once the binding is in place.
        __atomic_fetch_or(&obj->state_flags, R_CR_STATE_INSTANTIATED, __ATOMIC_RELEASE);
        return 0;
    case R_CR_CLASS_KEY_EXCHANGE:
        if (!args)
            return R_ERROR_NULL_ARG;
        if ((st = r_ck_alg_check_strength(obj->cctx, args, 9)) != 0)
            return st;
        if ((st = find_and_bind(obj, item, obj->cap_flags, args, false, true)) != 0)
            return st;
        return kind_init(obj, args);
    case R_CR_CLASS_SIGNATURE: {
        const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
        r_cr_impl_release(obj);
        if (!a || !a->key)
            return R_ERROR_NULL_ARG;
        if ((st = r_ck_alg_check_strength(obj->cctx, a->key, a->mode ? 9 : 8)) != 0)
            return st;
        const uint32_t flags = keep_dir(obj, a->mode ? R_CR_DIR_SIGN : R_CR_DIR_VERIFY);
        if ((st = find_and_bind(obj, item, flags, a->key, false, false)) != 0)
            return st;
        return kind_init(obj, args);
    }
    case R_CR_CLASS_MAC: {
        const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
        r_status_list_clear(obj->status);
        if (!a)
            return R_ERROR_NULL_ARG;
        const uint32_t mask = a->mode ? R_CR_DIR_MAC_GEN : R_CR_DIR_MAC_VERIFY;
        if (a->key) {
            // A new key for the implementation already bound keeps it: the
            // kind's init below re-keys it in place instead of freeing and
            // rebuilding it.
            if ((st = find_and_bind(obj, item, keep_dir(obj, mask), a->key, true, true)) != 0) {
                r_cr_impl_release(obj);
                return st;
            }
        } else {
            if (!obj->impl)
                return report(obj, 5, R_ERROR_NULL_ARG);
            if (!(obj->impl_item->identifier & mask))
                return report(obj, 6, R_ERROR_NULL_ARG);
        }
        return kind_init(obj, args);
    }
    case R_CR_CLASS_KDF:
        r_status_list_clear(obj->status);
        return find_and_bind(obj, item, obj->cap_flags, nullptr, false, true);
    case R_CR_CLASS_KEY_WRAP: {
        const auto *a = static_cast<const R_CR_INIT_KEYWRAP *>(args);
        r_cr_impl_release(obj);
        if (!a)
            return R_ERROR_NULL_ARG;
        uint32_t dir = a->mode == -1 ? 0x780000u : ((a->mode & 1) ? 0x2a0000u : 0x540000u);
        const bool key_based = a->mode != -1 && (a->mode & 2) && a->data;
        dir |= key_based ? 0x2000000u : 0x4000000u;
        R_ITEM skey_bytes{0, nullptr};
        const bool skey = key_based && secret_key_bytes(a->data, &skey_bytes);
        if (key_based) {
            st = skey ? check_skey_strength(obj, skey_bytes, 8 + (a->mode & 1))
                      : r_ck_alg_check_strength(obj->cctx, a->data, 8 + (a->mode & 1));
            if (st)
                return st;
        }
        if ((st = find_and_bind(obj, item, keep_dir(obj, dir), key_based ? a->data : nullptr, skey, true)) != 0)
            return st;
        R_CR_INIT_KEYWRAP reduced = *a;
        if (reduced.mode != -1)
            reduced.mode &= 1;
        return kind_init(obj, &reduced);
    }
    case R_CR_CLASS_SECRET_SHARE: {
        r_status_list_clear(obj->status);
        r_cr_impl_release(obj);
        const uint32_t flags = keep_dir(obj, args ? R_CR_DIR_SPLIT : R_CR_DIR_COMBINE);
        if ((st = find_and_bind(obj, item, flags, nullptr, false, false)) != 0)
            return st;
        const R_CK_KIND_TABLE *k = kind_of(obj);
        if (args) {
            if (obj->cap_flags & R_CR_DIR_COMBINE)
                return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
            return kind_init(obj, args);
        }
        if ((obj->cap_flags & R_CR_DIR_SPLIT) || k->init)
            return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
        auto combine_init =
            reinterpret_cast<int (*)(R_KALG *, const void *)>(r_ck_kind_slot(k, R_CK_SLOT_SHARE_COMBINE_INIT));
        return combine_init ? combine_init(obj, nullptr) : 0;
    }
    case R_CR_CLASS_KEY_VALIDATE: {
        const auto *a = static_cast<const R_CR_INIT_VALIDATE *>(args);
        r_status_list_clear(obj->status);
        r_cr_impl_release(obj);
        if ((st = find_and_bind(obj, item, obj->cap_flags, a ? a->key : nullptr, false, false)) != 0)
            return st;
        if (kind_of(obj)->kind != R_CK_KIND_KEY_VALIDATE)
            return R_ERROR_BAD_TYPE;
        return kind_init(obj, args);
    }
    default: return R_ERROR_BAD_TYPE;
    }
}

int r_cr_class_available(R_KALG *obj, const void *flags_arg, void *answer_arg)
{
    if (!obj || !flags_arg || !answer_arg)
        return R_ERROR_NULL_ARG;
    int *answer = static_cast<int *>(answer_arg);
    uint32_t flags = *static_cast<const uint32_t *>(flags_arg);
    const int c = cls(obj);
    int32_t alg = obj->alg_id;
    *answer = 0;
    switch (c) {
    case R_CR_CLASS_ASYM_CIPHER:
    case R_CR_CLASS_CIPHER:
    case R_CR_CLASS_SIGNATURE: {
        const uint32_t all = kDirAll[c];
        if (c == R_CR_CLASS_CIPHER) {
            if (alg == 0)
                alg = R_CR_ID_CIPHER_NULL;
            if (!(flags & all))
                flags |= all;
        }
        if (!(flags & all)) {
            *answer = 2;
            return 0;
        }
        if (c == R_CR_CLASS_CIPHER && (flags & all) != ((flags & all) & (~(flags & all) + 1u))) {
            // One search for all the directions asked: an item found with
            // identifier bits beyond the request was kept by the inclusive
            // identifier test (an exact-match list keeps only equal
            // identifiers), which also keeps it for each direction alone, so
            // every direction is available. Otherwise each is searched.
            const R_RES_ITEM *item = nullptr;
            if (r_cr_find_alg_impl_item(c, obj->cctx, alg, flags, answer, &item) == 0 && *answer == 2 && item &&
                item->identifier != (flags & ~R_KALG_FLAG_CREATION_ONLY)) {
                obj->avail_item = item;
                obj->avail_ident = flags & ~R_KALG_FLAG_CREATION_ONLY;
                obj->avail_generation = r_res_search_generation();
                return 0;
            }
            *answer = 0;
        }
        for (uint32_t bit = 1; bit; bit <<= 1) {
            if (!(flags & all & bit))
                continue;
            const uint32_t f = c == R_CR_CLASS_ASYM_CIPHER ? bit : ((flags & ~all) | bit);
            const int st = r_cr_find_alg_impl(c, obj->cctx, alg, f, answer);
            if (st || *answer != 2)
                return st;
        }
        return 0;
    }
    case R_CR_CLASS_KEY_VALIDATE: *answer = 2; return 0;
    case R_CR_CLASS_DIGEST:
        if (alg == 0)
            alg = R_CR_ID_DIGEST_NULL;
        break;
    case R_CR_CLASS_PARAM_GEN:
        if (flags == 0)
            flags = R_CR_DIR_PGEN;
        break;
    case R_CR_CLASS_KEY_WRAP:
        if (!(flags & 0x7e0000u))
            flags |= 0x60000u;
        break;
    default: break;
    }
    // Kept only for a search an init without a key may make again: the
    // object's own algorithm (not a stand-in for 0).
    obj->avail_ident = flags & ~R_KALG_FLAG_CREATION_ONLY;
    obj->avail_generation = r_res_search_generation();
    return r_cr_find_alg_impl_item(c, obj->cctx, alg, flags, answer, alg == obj->alg_id ? &obj->avail_item : nullptr);
}

}  // extern "C"

namespace {

/* Creation entries: the cipher and key-wrap classes add their default
 * direction bits. */
int new_cipher(R_CR_CTX *cctx, const R_RES_ITEM *t, R_MEM *mem, int kind, int32_t alg, uint32_t flags,
               const R_RES_ITEM *item, R_KALG **out)
{
    if (!(flags & (R_CR_DIR_ENCRYPT | R_CR_DIR_DECRYPT)))
        flags |= R_CR_DIR_ENCRYPT | R_CR_DIR_DECRYPT;
    return r_kalg_new(cctx, t, mem, kind, alg, flags, item, out);
}
/* A released generic cipher object is kept with its state wiped in place
 * (see r_kalg_free_keeping). */
int rewind_cipher(R_KALG *obj, void *keep)
{
    return obj->impl == reinterpret_cast<const R_KALG_IMPL *>(&r_ck_cipher_kind_table) ? r_ck_cipher_rewind(obj, keep)
                                                                                       : R_ERROR_NOT_SUPPORTED;
}
static_assert(sizeof(R_CK_CIPHER_KEPT) <= R_KALG_KEEP_MAX, "a cipher state's layout fits the room kept for it");
const R_KALG_KEEP_HOOKS kCipherKeep = {rewind_cipher, r_ck_cipher_restore};
int free_cipher(R_KALG *obj)
{
    return r_kalg_free_keeping(obj, &kCipherKeep);
}
int new_keywrap(R_CR_CTX *cctx, const R_RES_ITEM *t, R_MEM *mem, int kind, int32_t alg, uint32_t flags,
                const R_RES_ITEM *item, R_KALG **out)
{
    if (!(flags & 0x7e0000u))
        flags |= 0x60000u;
    return r_kalg_new(cctx, t, mem, kind, alg, flags, item, out);
}

/* Key generation objects keep their settings (modulus size, exponent,
 * number of primes, random object, domain key, ...) in the kind state, so
 * an information call made before R_CR_generate_key_init binds the
 * algorithm first; the init then reuses the bound kind and the settings
 * stay. When the algorithm cannot be bound the generic entry answers. */
void keygen_bind(R_KALG *obj)
{
    if (obj && !obj->impl && obj->method)
        find_and_bind(obj, nullptr, obj->cap_flags, nullptr, false, true);
}
int keygen_set_info(R_KALG *obj, int id, const void *value)
{
    keygen_bind(obj);
    return r_kalg_set_info(obj, id, value);
}
int keygen_get_info(R_KALG *obj, int id, void *out)
{
    keygen_bind(obj);
    return r_kalg_get_info(obj, id, out);
}

#define R_CR_DESCRIPTOR_FULL(c, newfn, freefn, set, get)                                               \
    {                                                                                                  \
        1, c, newfn, r_kalg_dup, freefn, set, get, r_kalg_ctrl, r_cr_class_init, r_cr_class_available, \
            r_kalg_report_error                                                                        \
    }
#define R_CR_DESCRIPTOR_INFO(c, newfn, set, get) R_CR_DESCRIPTOR_FULL(c, newfn, r_kalg_free, set, get)
#define R_CR_DESCRIPTOR(c, newfn) R_CR_DESCRIPTOR_INFO(c, newfn, r_kalg_set_info, r_kalg_get_info)

const R_KALG_METHOD kDescriptors[13] = {
    R_CR_DESCRIPTOR(1, r_kalg_new),
    R_CR_DESCRIPTOR_FULL(2, new_cipher, free_cipher, r_kalg_set_info, r_kalg_get_info),
    R_CR_DESCRIPTOR(3, r_kalg_new),
    R_CR_DESCRIPTOR(4, r_kalg_new),
    R_CR_DESCRIPTOR(5, r_kalg_new),
    R_CR_DESCRIPTOR(6, r_kalg_new),
    R_CR_DESCRIPTOR(7, r_kalg_new),
    R_CR_DESCRIPTOR_INFO(8, r_kalg_new, keygen_set_info, keygen_get_info),
    R_CR_DESCRIPTOR(9, r_kalg_new),
    R_CR_DESCRIPTOR(10, r_kalg_new),
    R_CR_DESCRIPTOR(11, new_keywrap),
    R_CR_DESCRIPTOR(12, r_kalg_new),
    R_CR_DESCRIPTOR(13, r_kalg_new),
};

/* ---- class information rows ---- */

/* A stored integer parameter, else the bound (or found) item's answer. */
int stored_or_item(R_KALG *obj, int id, void *out, int cmd)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    uint32_t v = 0;
    if (r_kalg_param_get_u32(obj, id, &v) == 0) {
        *static_cast<int *>(out) = static_cast<int>(v);
        return 0;
    }
    if (cmd == 0) {
        *static_cast<int *>(out) = 0;
        return 0;
    }
    int answer = 0;
    const int st = r_cr_impl_call(obj, 0xffffffffu, cmd, &answer);
    if (st)
        return st;
    *static_cast<int *>(out) = answer;
    return 0;
}

int cipher_get(R_KALG *obj, int id, void *out)
{
    switch (id) {
    case 30002:
    case 41004: return stored_or_item(obj, id, out, R_CK_ITEM_CMD_KEY_LEN);
    case 41005: return stored_or_item(obj, id, out, R_CK_ITEM_CMD_IV_LEN);
    case 41009: return stored_or_item(obj, id, out, R_CK_ITEM_CMD_BLOCK_SIZE);
    case 41002: return stored_or_item(obj, id, out, R_CK_ITEM_CMD_IS_BLOCK);
    default: return stored_or_item(obj, id, out, 0);
    }
}

/* The record of information 30018. */
struct PbeParams {
    R_ITEM salt_30015;
    R_ITEM info_30016;
    int32_t count_30017;
    int32_t prf_45007;
    int32_t scheme_30019;
};

int cipher_set_pbe(R_KALG *obj, int, const void *value, int)
{
    if (!value)
        return R_ERROR_NULL_ARG;
    const auto *p = static_cast<const PbeParams *>(value);
    R_CR *cr = r_ck_cr(obj);
    int st = R_CR_set_info(cr, R_CR_INFO_ID_KDF_PASSWORD, const_cast<R_ITEM *>(&p->salt_30015));
    if (!st)
        st = R_CR_set_info(cr, R_CR_INFO_ID_KDF_SALT, const_cast<R_ITEM *>(&p->info_30016));
    if (!st)
        st = R_CR_set_info(cr, R_CR_INFO_ID_KDF_ITERATIONS, const_cast<int32_t *>(&p->count_30017));
    if (!st && obj->alg_id == R_CR_ID_PBES2) {
        st = R_CR_set_info(cr, R_CR_INFO_ID_PBE_PRF, const_cast<int32_t *>(&p->prf_45007));
        if (!st)
            st = R_CR_set_info(cr, R_CR_INFO_ID_PBE_CIPHER, const_cast<int32_t *>(&p->scheme_30019));
    }
    return st;
}

/* Candidate filter keeping the items of the provider a saved cipher state
 * names (an R_ITEM holding the provider's name with its terminating zero). */
int name_filter_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *data, const void *, R_RES_CAND_LIST *list)
{
    const auto *name = static_cast<const R_ITEM *>(data);
    if (!name || !list || (name->len && !name->data))
        return R_ERROR_NULL_ARG;
    uint32_t len = name->len;
    if (len && name->data[len - 1] == 0)
        --len;
    const R_RES_ITEM **items = r_res_cand_items(list);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        const R_RES_PROVIDER *p = items[i]->provider;
        const char *n = p && p->name ? p->name : "";
        if (std::strlen(n) == len && std::memcmp(n, name->data, len) == 0)
            items[kept++] = items[i];
    }
    list->count = kept;
    return kept ? 0 : R_ERROR_NOT_FOUND;
}
const R_RES_FILTER kNameFilter = {1, "R_CR_FILTER_impl_name", name_filter_fn, nullptr};

uint32_t be32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

int cipher_restore_state(R_KALG *obj, int id, const void *value, int)
{
    if (!value) {
        obj->method->report_error(obj, 0, 9, 3);
        return R_ERROR_NULL_ARG;
    }
    const auto *v = static_cast<const R_ITEM *>(value);
    if (v->len < 10 || !v->data || v->data[0] != 2 || be32(v->data + 1) != static_cast<uint32_t>(obj->alg_id)) {
        obj->method->report_error(obj, 0, 10, 15);
        return R_ERROR_INVALID_STATE;
    }
    const uint32_t dir = v->data[5] ? R_CR_DIR_ENCRYPT : R_CR_DIR_DECRYPT;
    const uint32_t name_len = be32(v->data + 6);
    if (!(obj->cap_flags & dir) || uint64_t(10) + name_len >= v->len) {
        obj->method->report_error(obj, 0, 10, 15);
        return R_ERROR_INVALID_STATE;
    }
    R_ITEM name = {name_len, v->data + 10};
    R_RES_FILTER_PAIR pairs[9];
    uint32_t n = 0;
    for (; n < obj->nfilters && n < 8; ++n)
        pairs[n] = obj->filters[n];
    pairs[n++] = {&kNameFilter, &name};
    const R_RES_ITEM *item = nullptr;
    int st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, obj->alg_id,
                                 obj->cap_flags & ~(0x18u & ~dir), nullptr, n, pairs, &item);
    if (st)
        return st;
    if ((st = bind_item(obj, item, true)) != 0)
        return st;
    R_ITEM rest = {v->len - 10 - name_len, v->data + 10 + name_len};
    const R_CK_KIND_TABLE *k = r_ck_kind_of(obj);
    return k && k->set_info ? k->set_info(obj, id, &rest) : R_ERROR_NOT_SUPPORTED;
}

int digest_get(R_KALG *obj, int id, void *out)
{
    if (id != 44002 && id != 44003)
        return R_ERROR_BAD_TYPE;
    return stored_or_item(obj, id, out, id == 44002 ? R_CK_ITEM_CMD_DIGEST_LEN : R_CK_ITEM_CMD_DIGEST_BLK);
}
int mac_get(R_KALG *obj, int id, void *out)
{
    if (id != 44002 && id != 44003)
        return R_ERROR_NOT_SUPPORTED;
    return stored_or_item(obj, id, out, id == 44002 ? R_CK_ITEM_CMD_MAC_LEN : R_CK_ITEM_CMD_MAC_BLK);
}
int keywrap_get(R_KALG *obj, int id, void *out)
{
    if (id != 30002)
        return R_ERROR_BAD_TYPE;
    return stored_or_item(obj, id, out, R_CK_ITEM_CMD_WRAP_KEYLEN);
}

/* The tag length (41017) travels as an R_ITEM whose length is the value
 * and whose data is null; it is kept as such and handed on so. */
int tag_len_set(R_KALG *obj, int id, const void *value, int)
{
    if (!value) {
        r_item_list_remove(obj->params, R_KALG_PARAM_ITEM_ID, id);
        return 0;
    }
    const auto *v = static_cast<const R_ITEM *>(value);
    if (v->data)
        return r_kalg_param_set_bytes(obj, id, value, -1);
    return r_item_list_add(obj->params, R_KALG_PARAM_ITEM_ID, id, R_CK_ITEM_BYTES, nullptr, static_cast<int>(v->len),
                           R_ITEM_REPLACE);
}

/* A password set before the object is bound: a copy that is wiped when it
 * is replaced or released. */
int password_set(R_KALG *obj, int id, const void *value, int)
{
    if (!value) {
        r_item_list_remove(obj->params, R_KALG_PARAM_ITEM_ID, id);
        return 0;
    }
    const auto *v = static_cast<const R_ITEM *>(value);
    if (!v->data)
        return R_ERROR_NULL_ARG;
    return r_item_list_add(obj->params, R_KALG_PARAM_ITEM_ID, id, R_CK_ITEM_BYTES, v->data, static_cast<int>(v->len),
                           R_ITEM_COPY | R_ITEM_COPY_WIPE | R_ITEM_REPLACE);
}

/* Values set before the object is bound are kept as parameters and handed
 * to the kind when it binds (the apply entries). */
#define GET_ROW(id, fn)                                               \
    {                                                                 \
        id, r_kalg_param_set_u32, fn, r_kalg_param_apply_u32, nullptr \
    }
#define BYTES_ROW(id)                                                                         \
    {                                                                                         \
        id, r_kalg_param_set_bytes, r_kalg_param_get_bytes, r_kalg_param_apply_bytes, nullptr \
    }
#define U32_ROW(id)                                                                     \
    {                                                                                   \
        id, r_kalg_param_set_u32, r_kalg_param_get_u32, r_kalg_param_apply_u32, nullptr \
    }
/* Items 41003 and 41020 may be set before init: kept and handed to the
 * cipher when it binds. The password-based encryption objects pass them to
 * their inner cipher, which is itself not yet initialised then. After init
 * only the password-based objects keep them (they rebuild the inner cipher
 * at every init). */
bool pbe_alg(int32_t alg)
{
    constexpr int32_t kPbes1First = 213, kPbes1Last = 218;
    return (alg >= kPbes1First && alg <= kPbes1Last) || alg == R_CR_ID_PBES2;
}
int cipher_item_set(R_KALG *obj, int id, const void *value, int index)
{
    if (obj->impl && !pbe_alg(obj->alg_id))
        return 0;
    return r_kalg_param_set_u32(obj, id, value, index);
}
#define CIPHER_ITEM_ROW(id)                                                        \
    {                                                                              \
        id, cipher_item_set, r_kalg_param_get_u32, r_kalg_param_apply_u32, nullptr \
    }
const R_KALG_PARAM_HANDLER kCipherRows[] = {
    GET_ROW(30002, cipher_get),
    GET_ROW(41004, cipher_get),
    GET_ROW(41005, cipher_get),
    GET_ROW(41009, cipher_get),
    GET_ROW(41002, cipher_get),
    GET_ROW(41001, cipher_get),
    GET_ROW(41007, cipher_get),
    GET_ROW(41019, cipher_get),
    GET_ROW(41010, cipher_get),
    GET_ROW(41011, cipher_get),
    GET_ROW(41014, cipher_get),
    GET_ROW(41016, cipher_get),
    /* format-preserving ciphers: alphabet and radix */
    U32_ROW(41021),
    U32_ROW(41022),
    BYTES_ROW(41023),
    BYTES_ROW(41024),
    BYTES_ROW(41012),
    BYTES_ROW(30025),
    {41017, tag_len_set, r_kalg_param_get_bytes, r_kalg_param_apply_bytes, nullptr},
    /* password-based encryption: password, salt, count, PRF, cipher, key length */
    {30015, password_set, r_kalg_param_get_bytes, r_kalg_param_apply_bytes, nullptr},
    BYTES_ROW(30016),
    U32_ROW(30017),
    U32_ROW(45007),
    U32_ROW(30019),
    U32_ROW(45002),
    CIPHER_ITEM_ROW(41003),
    CIPHER_ITEM_ROW(R_CR_INFO_ID_CIPHER_PADDING),
    {R_CR_INFO_ID_PBE_PARAMS, cipher_set_pbe, nullptr, nullptr, nullptr},
    {R_CR_INFO_ID_CIPHER_STATE, cipher_restore_state, nullptr, nullptr, nullptr},
};
/* A key-validation request may be made before a signature object binds:
 * kept and handed to the kind when it binds (and again at every init);
 * kinds that take no request pass it by. */
int sig_request_apply(R_KALG *obj, R_ITEM_RECORD *p, int index, const R_KALG_PARAM_HANDLER *h)
{
    const int st = r_kalg_param_apply_u32(obj, p, index, h);
    return st == R_ERROR_NOT_SUPPORTED ? 0 : st;
}
const R_KALG_PARAM_HANDLER kSigRows[] = {
    {R_CR_INFO_ID_KEY_VALIDATION, r_kalg_param_set_u32, r_kalg_param_get_u32, sig_request_apply, nullptr}};
const R_KALG_PARAM_HANDLER kDigestRows[] = {GET_ROW(44002, digest_get), GET_ROW(44003, digest_get), BYTES_ROW(30025),
                                            BYTES_ROW(44004)};
const R_KALG_PARAM_HANDLER kMacRows[] = {GET_ROW(44002, mac_get), GET_ROW(44003, mac_get)};
/* Key wrap settings may be made before the object binds: they are kept and
 * handed to the kind when it binds (and again when it binds anew). Each
 * algorithm family takes its own settings; an object refuses the others at
 * once, with the status an unbound object gives for what it cannot keep. */
bool keywrap_rsa_kem(int32_t alg)
{
    return alg == R_CR_ID_KW_RSA_KEM_KWS ||
           (alg >= R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA256 && alg <= R_CR_ID_KW_RSA_KEM_KWS_AES256_KDF_SHA512);
}
bool keywrap_takes(int32_t alg, int id)
{
    if (id == R_CR_INFO_ID_KW_FORMAT)
        return true;
    if (keywrap_rsa_kem(alg))
        return id == R_CR_INFO_ID_KEY_LEN || id == R_CR_INFO_ID_RANDOM || id == R_CR_INFO_ID_KW_KEM_KDF_ALG ||
               id == R_CR_INFO_ID_KW_KEM_WRAP_ALG || id == R_CR_INFO_ID_KW_KEM_KDF_OBJ ||
               id == R_CR_INFO_ID_KW_KEM_WRAP_OBJ || id == R_CR_INFO_ID_KDF_INFO;
    switch (alg) {
    case R_CR_ID_RSA_PKCS1: return id == R_CR_INFO_ID_RANDOM;
    case R_CR_ID_RSA_PKCS1_OAEP:
    case R_CR_ID_RSA_PKCS1_OAEP_SHA1:
    case R_CR_ID_RSA_PKCS1_OAEP_SHA256:
        return id == R_CR_INFO_ID_RANDOM || id == R_CR_INFO_ID_RSA_OAEP_DIGEST || id == R_CR_INFO_ID_RSA_MGF1_DIGEST ||
               id == R_CR_INFO_ID_RSA_OAEP_LABEL;
    default:
        return id == R_CR_INFO_ID_KW_IV || id == R_CR_INFO_ID_KW_RANDOM || id == R_CR_INFO_ID_KW_IV_LEN ||
               id == R_CR_INFO_ID_KW_CIPHER;
    }
}
/* The class an object setting must have: the random object, the KDF and
 * the key wrap object of RSA-KEM-KWS. */
int keywrap_object_class(int id)
{
    switch (id) {
    case R_CR_INFO_ID_RANDOM:
    case R_CR_INFO_ID_KW_RANDOM: return R_CR_CLASS_RANDOM;
    case R_CR_INFO_ID_KW_KEM_KDF_OBJ: return R_CR_CLASS_KDF;
    case R_CR_INFO_ID_KW_KEM_WRAP_OBJ: return R_CR_CLASS_KEY_WRAP;
    default: return 0;
    }
}
int keywrap_set(R_KALG *obj, int id, const void *value, int index)
{
    /* a bound object's kind has already answered for what it does not take */
    if (!keywrap_takes(obj->alg_id, id))
        return obj->impl ? 0 : R_ERROR_BAD_TYPE;
    switch (id) {
    case R_CR_INFO_ID_KW_IV:
    case R_CR_INFO_ID_KDF_INFO:
    case R_CR_INFO_ID_RSA_OAEP_LABEL: return r_kalg_param_set_bytes(obj, id, value, index);
    default: break;
    }
    const int cls = keywrap_object_class(id);
    if (!cls)
        return r_kalg_param_set_u32(obj, id, value, index);
    if (!value)
        return R_ERROR_NULL_ARG;
    const auto *k = static_cast<const R_KALG *>(value);
    if (!k->method || static_cast<int>(k->method->kind) != cls)
        return obj->impl ? 0 : R_ERROR_BAD_TYPE;
    return r_kalg_param_set_kalg(obj, id, value, index);
}
#define KW_ROW(id, get, apply, release)      \
    {                                        \
        id, keywrap_set, get, apply, release \
    }
#define KW_U32_ROW(id) KW_ROW(id, r_kalg_param_get_u32, r_kalg_param_apply_u32, nullptr)
#define KW_BYTES_ROW(id) KW_ROW(id, r_kalg_param_get_bytes, r_kalg_param_apply_bytes, nullptr)
#define KW_OBJ_ROW(id) KW_ROW(id, r_kalg_param_get_kalg, r_kalg_param_apply_kalg, r_kalg_param_release_kalg)
const R_KALG_PARAM_HANDLER kKeywrapRows[] = {
    KW_ROW(R_CR_INFO_ID_KEY_LEN, keywrap_get, r_kalg_param_apply_u32, nullptr),
    KW_BYTES_ROW(R_CR_INFO_ID_KW_IV),
    KW_U32_ROW(R_CR_INFO_ID_KW_FORMAT),
    KW_U32_ROW(R_CR_INFO_ID_KW_CIPHER),
    KW_U32_ROW(R_CR_INFO_ID_KW_IV_LEN),
    KW_OBJ_ROW(R_CR_INFO_ID_KW_RANDOM),
    KW_OBJ_ROW(R_CR_INFO_ID_RANDOM),
    KW_U32_ROW(R_CR_INFO_ID_RSA_OAEP_DIGEST),
    KW_U32_ROW(R_CR_INFO_ID_RSA_MGF1_DIGEST),
    KW_BYTES_ROW(R_CR_INFO_ID_RSA_OAEP_LABEL),
    KW_U32_ROW(R_CR_INFO_ID_KW_KEM_KDF_ALG),
    KW_U32_ROW(R_CR_INFO_ID_KW_KEM_WRAP_ALG),
    KW_OBJ_ROW(R_CR_INFO_ID_KW_KEM_KDF_OBJ),
    KW_OBJ_ROW(R_CR_INFO_ID_KW_KEM_WRAP_OBJ),
    KW_BYTES_ROW(R_CR_INFO_ID_KDF_INFO),
};
/* Random objects bind on first use: an information call on an unbound
 * random object instantiates it (once, see r_cr_ensure_instantiated) and then
 * goes to the kind. A bound object needs nothing here: the generic path has already
 * passed the call to the kind. */
int random_bind(R_KALG *obj)
{
    const int st = r_cr_ensure_instantiated(r_ck_cr(obj));
    if (st)
        return st;
    return r_ck_kind_of(obj) ? 0 : R_ERROR_INIT_NOT_CALLED;
}
int random_set(R_KALG *obj, int id, const void *value, int)
{
    if (obj->impl)
        return 0;
    const int st = random_bind(obj);
    if (st)
        return st;
    const R_CK_KIND_TABLE *k = r_ck_kind_of(obj);
    return k->set_info ? k->set_info(obj, id, value) : R_ERROR_NOT_SUPPORTED;
}
int random_get(R_KALG *obj, int id, void *out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    int st = random_bind(obj);
    if (st)
        return st;
    const R_CK_KIND_TABLE *k = r_ck_kind_of(obj);
    return k->get_info ? k->get_info(obj, id, out) : R_ERROR_NOT_SUPPORTED;
}
/* 49022: the entropy input object, refused unless it has a kernel random. */
int random_set_entropy_obj(R_KALG *obj, int id, const void *value, int index)
{
    if (obj->impl)
        return 0;
    int st = r_kalg_param_set_kalg(obj, id, value, index);
    if (st || !value)
        return st;
    R_CR *src = static_cast<R_CR *>(const_cast<void *>(value));
    if ((st = r_cr_ensure_instantiated(src)) != 0)
        return st;
    int has_kernel = 0;
    st = r_ck_cr_get_info(src, R_CK_INFO_IS_KERNEL_RANDOM, &has_kernel);
    if (st)
        return st;
    return has_kernel ? 0 : R_ERROR_NOT_SUPPORTED;
}
/* 49021: the 16-byte entropy callback record. */
int random_set_callback(R_KALG *obj, int id, const void *value, int index)
{
    if (obj->impl)
        return 0;
    if (!value) {
        r_kalg_param_set_bytes(obj, id, nullptr, index);
        return 0;
    }
    R_ITEM rec = {16, static_cast<unsigned char *>(const_cast<void *>(value))};
    return r_kalg_param_set_bytes(obj, id, &rec, index);
}
int random_get_callback(R_KALG *obj, int id, void *out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    R_ITEM rec = {0, nullptr};
    const int st = r_kalg_param_get_bytes(obj, id, &rec);
    if (st)
        return st;
    std::memcpy(out, rec.data, rec.len < 16 ? rec.len : 16);
    return 0;
}
int random_apply_callback(R_KALG *obj, R_ITEM_RECORD *p, int, const R_KALG_PARAM_HANDLER *)
{
    const R_CK_KIND_TABLE *k = r_ck_kind_of(obj);
    return k && k->set_info ? k->set_info(obj, p->sub_id, p->data) : R_ERROR_NOT_SUPPORTED;
}

#define RAND_ROW(id)                                 \
    {                                                \
        id, random_set, random_get, nullptr, nullptr \
    }
#define RAND_GET_ROW(id)                          \
    {                                             \
        id, nullptr, random_get, nullptr, nullptr \
    }
const R_KALG_PARAM_HANDLER kRandomRows[] = {
    RAND_ROW(49001),
    RAND_ROW(49002),
    RAND_ROW(49003),
    RAND_ROW(49004),
    RAND_ROW(49005),
    RAND_ROW(49006),
    RAND_ROW(49007),
    RAND_ROW(49008),
    RAND_ROW(49009),
    RAND_ROW(49010),
    RAND_ROW(49011),
    RAND_ROW(49012),
    RAND_ROW(49013),
    RAND_ROW(49014),
    RAND_ROW(49015),
    RAND_ROW(49016),
    RAND_ROW(49017),
    RAND_ROW(49018),
    RAND_ROW(49019),
    RAND_ROW(49020),
    RAND_ROW(49023),
    RAND_ROW(49024),
    RAND_ROW(49026),
    RAND_ROW(49027),
    RAND_ROW(44001),
    RAND_ROW(35102),
    RAND_GET_ROW(36103),
    RAND_GET_ROW(30027),
    RAND_GET_ROW(R_CK_INFO_IS_KERNEL_RANDOM),
    {49022, random_set_entropy_obj, r_kalg_param_get_kalg, nullptr, r_kalg_param_release_kalg},
    {49021, random_set_callback, random_get_callback, random_apply_callback, nullptr},
};

/* ---- handler maps ----
 * A pair whose subtype is 0 names an algorithm whose parameter handler the
 * provider does not offer: binding it fails with 10008 instead of falling
 * back to the class default. The families below are those of the scheme
 * and key-derivation handlers (subtypes 14 OAEP, 15 PSS, 16 PBKDF2,
 * 18 scrypt, 20 PWRI-KEK, 22 single-step and X9.63 KDFs, 23 RSA-KEM-KWS);
 * each constant is its family's subtype, 0 while no handler of the family
 * is in r_alg_params_handler_items. */
constexpr int32_t kOaep = 14, kPss = 15, kPbkdf2 = 16, kScrypt = 18, kPwri = 20, kKdfHash = 22, kRsaKem = 23;
const R_ALG_HANDLER_PAIR kAsymPairs[] = {{155, kOaep},   {10004, kOaep}, {10005, kOaep}, {10006, kOaep},
                                         {10007, kOaep}, {10008, kOaep}, {10009, kOaep}, {10010, kOaep},
                                         {10011, kOaep}, {10012, kOaep}, {10013, kOaep}, {10014, kOaep}};
const R_ALG_HANDLER_PAIR kCipherPairs[] = {
    /* no parameters: ECB modes, DES-EDE, DES-EDE3, SEED-ECB, RC4, RC4_40 */
    {29, 1},
    {32, 1},
    {33, 1},
    {38, 1},
    {121, 1},
    {141, 1},
    {145, 1},
    {149, 1},
    {261, 1},
    {265, 1},
    {269, 1},
    {281, 1},
    {291, 1},
    {296, 1},
    {301, 1},
    {5, 1},
    {97, 1},
    /* RC2 */
    {37, 12},
    {98, 12},
    {39, 12},
    {40, 12},
    /* RC5 */
    {120, 13},
    {118, 13},
    {122, 13},
    {123, 13},
    /* AES GCM and CCM */
    {20001, 19},
    {20002, 19},
    {20003, 19},
    {201, 21},
    {202, 21},
    {203, 21},
};
const R_ALG_HANDLER_PAIR kSigPairs[] = {
    {8, 17},       {65, 17},      {130, 17},     {131, 17},     {132, 17},     {133, 17},     {134, 17},
    {135, 17},     {136, 17},     {137, 17},     {138, 17},     {139, 17},     {242, kPss},   {10106, kPss},
    {10107, kPss}, {10108, kPss}, {10109, kPss}, {10110, kPss}, {10111, kPss}, {10112, kPss}, {10113, kPss},
    {10114, kPss}, {10115, kPss}, {10118, kPss}, {10119, kPss}, {10120, kPss}, {10121, kPss}, {10124, kPss},
    {10125, kPss}, {10126, kPss}, {10127, kPss}, {10128, kPss}, {10129, kPss}, {10130, kPss}, {10131, kPss},
};
const R_ALG_HANDLER_PAIR kMacPairs[] = {{0, 0}};
const R_ALG_HANDLER_PAIR kKdfPairs[] = {
    {69, kPbkdf2},     {60004, kPbkdf2},  {60005, kPbkdf2},  {60006, kPbkdf2},  {60007, kPbkdf2},  {60008, kPbkdf2},
    {60014, kPbkdf2},  {60015, kPbkdf2},  {307, kScrypt},    {60009, kKdfHash}, {60010, kKdfHash}, {60011, kKdfHash},
    {60012, kKdfHash}, {60013, kKdfHash}, {60016, kKdfHash}, {60017, kKdfHash}, {60020, kKdfHash}, {60030, kKdfHash},
    {60031, kKdfHash}, {60032, kKdfHash}, {60033, kKdfHash}, {60034, kKdfHash}, {60035, kKdfHash}, {60036, kKdfHash},
};
const R_ALG_HANDLER_PAIR kKeywrapPairs[] = {{313, kPwri},      {6, 1},           {155, kOaep},      {10014, kOaep},
                                            {10004, kOaep},    {350, kRsaKem},   {120051, kRsaKem}, {120052, kRsaKem},
                                            {120053, kRsaKem}, {120054, kRsaKem}};
#define MAP(def, pairs)                                                    \
    {                                                                      \
        def, static_cast<int32_t>(sizeof(pairs) / sizeof(pairs[0])), pairs \
    }
const R_ALG_HANDLER_MAP kAsymMap = MAP(1, kAsymPairs);
const R_ALG_HANDLER_MAP kCipherMap = MAP(11, kCipherPairs);
const R_ALG_HANDLER_MAP kDigestMap = {1, 0, nullptr};
const R_ALG_HANDLER_MAP kSigMap = MAP(1, kSigPairs);
const R_ALG_HANDLER_MAP kMacMap = MAP(0, kMacPairs);
const R_ALG_HANDLER_MAP kKdfMap = MAP(0, kKdfPairs);
const R_ALG_HANDLER_MAP kKeywrapMap = MAP(1, kKeywrapPairs);

#define ROWS(r)                                            \
    {                                                      \
        static_cast<uint32_t>(sizeof(r) / sizeof(r[0])), r \
    }
#define NOROWS     \
    {              \
        0, nullptr \
    }

}  // namespace

extern "C" {

/* Class records; the OID tables are filled at first use of the item method
 * (they live in the identifier tables). */
static R_KALG_TEMPLATE g_class_records[13] = {
    {&kDescriptors[0], NOROWS, R_KALG_TMPL_ASK_FIRST, nullptr, &kAsymMap},
    {&kDescriptors[1], ROWS(kCipherRows), R_KALG_TMPL_ASK_FIRST, nullptr, &kCipherMap},
    {&kDescriptors[2], ROWS(kDigestRows), R_KALG_TMPL_ASK_FIRST, nullptr, &kDigestMap},
    {&kDescriptors[3], ROWS(kRandomRows), R_KALG_TMPL_USE_LOCKS | R_KALG_TMPL_ASK_FIRST, nullptr, nullptr},
    {&kDescriptors[4], NOROWS, R_KALG_TMPL_ASK_FIRST, nullptr, nullptr},
    {&kDescriptors[5], ROWS(kSigRows), R_KALG_TMPL_ASK_FIRST, nullptr, &kSigMap},
    {&kDescriptors[6], ROWS(kMacRows), R_KALG_TMPL_ASK_FIRST, nullptr, &kMacMap},
    {&kDescriptors[7], NOROWS, R_KALG_TMPL_ASK_FIRST, nullptr, nullptr},
    {&kDescriptors[8], NOROWS, R_KALG_TMPL_ASK_FIRST, nullptr, nullptr},
    {&kDescriptors[9], NOROWS, R_KALG_TMPL_BIND_AT_NEW, nullptr, &kKdfMap},
    {&kDescriptors[10], ROWS(kKeywrapRows), R_KALG_TMPL_ASK_FIRST, nullptr, &kKeywrapMap},
    {&kDescriptors[11], NOROWS, R_KALG_TMPL_ASK_FIRST, nullptr, nullptr},
    {&kDescriptors[12], NOROWS, R_KALG_TMPL_ASK_FIRST, nullptr, nullptr},
};

/* The algorithm-identifier tables are the shared layer's: it hands their
 * look-up in before the class items are used (see r_cr_class_set_oid_tables). */
static R_CR_CLASS_OID_FN g_class_oids = nullptr;

void r_cr_class_set_oid_tables(R_CR_CLASS_OID_FN fn)
{
    g_class_oids = fn;
}

static const R_OID_TABLE *class_oids(int c)
{
    return g_class_oids ? g_class_oids(c) : nullptr;
}

static int class_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    const auto *rec = static_cast<const R_KALG_TEMPLATE *>(item->impl);
    if (cmd == R_CR_CLASS_CMD_OIDS) {
        const R_OID_TABLE *t = class_oids(static_cast<int>(rec->method->kind));
        if (!t)
            return R_ERROR_NOT_SUPPORTED;
        *static_cast<const R_OID_TABLE **>(out) = t;
        return 0;
    }
    if (cmd == R_CR_CLASS_CMD_MAP && !rec->opt2)
        return R_ERROR_NOT_FOUND; /* the class has no handler map */
    return r_kalg_template_method(item, cmd, out);
}

/* Key generation (class 8) is the one class approved for FIPS 140 mode. */
#define CLASS_ITEM(c)                                                                                    \
    {                                                                                                    \
        R_RES_TYPE_ALG_TEMPLATE, 100001, 1u << (c), (c) == R_CR_CLASS_KEY_GEN ? R_RES_FLAG_FIPS140 : 0u, \
            &r_res_provider_default, class_item_method, nullptr, &g_class_records[(c)-1]                 \
    }
const R_RES_ITEM r_cr_class_items[13] = {
    CLASS_ITEM(1), CLASS_ITEM(2), CLASS_ITEM(3),  CLASS_ITEM(4),  CLASS_ITEM(5),  CLASS_ITEM(6),  CLASS_ITEM(7),
    CLASS_ITEM(8), CLASS_ITEM(9), CLASS_ITEM(10), CLASS_ITEM(11), CLASS_ITEM(12), CLASS_ITEM(13),
};

const R_RES_ITEM *r_cr_class_item(int c)
{
    return c >= 1 && c <= 13 ? &r_cr_class_items[c - 1] : nullptr;
}

}  // extern "C"
