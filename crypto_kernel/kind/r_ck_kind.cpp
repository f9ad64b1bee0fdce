/*
 * Shared kind code: kind-table slots, implementation chains, row lists and
 * the walkers that move values between an operation object, its information
 * item list and the implementation chain.
 */
#include "crypto_kernel/kind/r_ck_kind.h"

#include "crypto_kernel/core/r_mem_int.h"
#include "r_rand.h"

#include <cstring>

namespace {

// The strongest generator a kind asks its context for.
constexpr int kMaxRandomStrength = 256;

// Chain calls answer with kernel statuses while the functions here answer their callers with
// R_ERROR values, so results from a chain pass through this conversion before they are returned.
int kind_status(int kernel_status)
{
    return r_mem_error_to_status(kernel_status);
}

/* Stores a buffer from the object's memory in its information list, which
 * takes it over (flags 144: replace, take over). */
int store_owned(R_KALG *obj, int id, int sub_id, int type, void *buf, unsigned int len)
{
    // If the add fails the buffer still belongs to the caller, and the callers here free it on
    // that path. After success they must not free it.
    return r_item_list_add(obj->values, id, sub_id, type, buf, static_cast<int>(len), 144);
}

}  // namespace

extern "C" {

// Slot 6 is the table's init entry and slots from 7 up index ops, so slot 9 gives ops[2]. Slots
// below 6 or past the end of ops give null, as does a null table.
R_CK_OP r_ck_kind_slot(const R_CK_KIND_TABLE *table, int slot)
{
    if (!table || slot < 6)
        return nullptr;
    if (slot == 6)
        return reinterpret_cast<R_CK_OP>(table->init);
    const int i = slot - 7;
    return i < R_CK_KIND_OPS ? table->ops[i] : nullptr;
}

// Hands the status back unchanged, so a caller can report and return in one statement. An object
// without a report_error entry skips the report and still gets its status.
int r_ck_report(R_KALG *obj, int reason, int func, int status)
{
    if (obj && obj->method && obj->method->report_error)
        obj->method->report_error(obj, 1, reason, func);
    return status;
}

/* ---- resources ---- */

int r_ck_alg_get_resource(R_CR_CTX *ctx, int32_t alg_id, const void **out)
{
    // The lookup can succeed and still yield no item, so the status and the item are checked
    // separately. The resource's own method then fills in *out.
    if (!out)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    int st = r_res_find_filtered(ctx, nullptr, R_RES_TYPE_ALG_IMPL, alg_id, R_CK_CAP_BY_ID, nullptr, 0, nullptr, &item);
    if (st)
        return st;
    if (!item)
        return R_ERROR_NULL_ARG;
    if (!item->method)
        return R_ERROR_NOT_SUPPORTED;
    return item->method(item, R_CK_ITEM_CMD_METHOD, out);
}

int r_ck_item_add_from_row(R_KALG *obj, R_CK_PROVIDER *, uint32_t flags, int id, int sub_id, const R_ITEM *value)
{
    if (!obj || !value)
        return R_ERROR_NULL_ARG;
    // The row's flags choose how the list holds the value. r_ck_info_set_bytes forces the first
    // choice by setting the bit itself.
    const int item_flags = (flags & R_CK_ROW_COPY_18) ? 18 : 50;
    return r_item_list_add(obj->values, id, sub_id, R_CK_ITEM_BYTES, value->data, static_cast<int>(value->len),
                           item_flags);
}

/* ---- implementation chains ---- */

int r_ck_impl_chain_build(R_CK_PROVIDER **out, const R_CK_METHOD_GETTER *getters, R_MEM *mem)
{
    if (!out || !getters)
        return R_ERROR_NULL_ARG;
    // The getter array ends with a null entry, which is the only thing that bounds this count.
    unsigned int n = 0;
    while (getters[n])
        ++n;
    R_CK_PROVIDER *head = nullptr;
    // Links are put in front of the head, so walking backwards keeps the getters' order: for A, B,
    // C the loop makes C, then B before C, then A before B. Getters that yield no method, or one
    // without operate, are skipped, and if all are skipped the result is a null chain with status
    // 0.
    for (unsigned int i = n; i-- > 0;) {
        const R_CK_PROVIDER_METHOD *m = getters[i]();
        if (!m || !m->operate)
            continue;
        R_CK_PROVIDER *p = nullptr;
        int st = r_ck_info_provider_new(&p, mem);
        if (st == 0) {
            // The link is joined to the rest before the attach call, so the lifecycle entry can
            // already see the links behind it.
            p->next = head;
            p->method = m;
            st = m->lifecycle ? m->lifecycle(p, R_CK_LIFECYCLE_ATTACH, nullptr, nullptr) : 0;
            if (st) {
                // The rest of the chain is still held by head and is freed once, a few lines
                // below; the failed link lets go of it here.
                p->next = nullptr;
                p->method = nullptr; /* never attached: no detach */
                r_ck_info_provider_free(p);
            }
        }
        if (st) {
            r_ck_impl_chain_free(head);
            return st;
        }
        head = p;
    }
    *out = head;
    return 0;
}

// Frees from the head down, so a link is detached while the links behind it still exist.
void r_ck_impl_chain_free(R_CK_PROVIDER *head)
{
    while (head) {
        // The next pointer must be read before the free, which wipes and releases the link.
        R_CK_PROVIDER *next = head->next;
        r_ck_info_provider_free(head);
        head = next;
    }
}

// Only the nodes are freed. The rows they point at lie in the tables given to push_rows and are
// not owned by the list.
void r_ck_node_list_free(R_MEM *mem, R_CK_ROW_NODE **head)
{
    if (!head)
        return;
    R_CK_ROW_NODE *n = *head;
    while (n) {
        R_CK_ROW_NODE *next = n->next;
        R_MEM_free(mem, n);
        n = next;
    }
    *head = nullptr;
}

// Talks to the given link only. Unlike r_ck_info_chain_query it does not look further down for a
// link with the entry, so the head must have a set entry or the call ends in R_CK_KERR_NO_ENTRY.
// The status is a kernel one.
int r_ck_method_call(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    if (!prov)
        return R_CK_KERR_NULL;
    if (!prov->method || !prov->method->set)
        return R_CK_KERR_NO_ENTRY;
    return prov->method->set(prov, id, sub_id, value);
}

// Starts key pair generation with the value in the first request word and the others zero. The
// parameter generation front builds its request the same way and differs in the operation code.
int r_ck_call_with_value(R_CK_PROVIDER *prov, uintptr_t value)
{
    if (!prov)
        return R_CK_KERR_NULL;
    if (!prov->method || !prov->method->operate)
        return R_CK_KERR_NO_ENTRY;
    R_CK_REQ_GEN req;
    std::memset(&req, 0, sizeof req);
    req.words[0] = value;
    return prov->method->operate(prov, &req, R_CK_OP_GEN_KEYPAIR, prov->method);
}

/* ---- row lists ---- */

namespace {
// Each row goes to the front, so rows 0, 1, 2 end up as 2, 1, 0, and a table pushed later is
// searched before an earlier one. That lets later rows override earlier ones in the lookups that
// stop at the first match. If an allocation fails, the nodes already made stay on *head for
// r_ck_node_list_free. The rows are not copied and must outlive the list.
int push_rows(R_MEM *mem, R_CK_ROW_NODE **head, const void *rows, size_t size, unsigned int count)
{
    if (!head || (!rows && count))
        return R_ERROR_NULL_ARG;
    const unsigned char *p = static_cast<const unsigned char *>(rows);
    for (unsigned int i = 0; i < count; ++i) {
        void *node = nullptr;
        const int st = R_MEM_alloc(mem, sizeof(R_CK_ROW_NODE), &node);
        if (st)
            return st;
        auto *n = static_cast<R_CK_ROW_NODE *>(node);
        // The row size is what separates the two row types here. The list does not record the
        // type, so a walker must be given the kind of list it casts to.
        n->row = p + i * size;
        n->next = *head;
        *head = n;
    }
    return 0;
}
}  // namespace

int r_ck_push_info_rows(R_MEM *mem, R_CK_ROW_NODE **head, const R_CK_INFO_ROW *rows, unsigned int count)
{
    return push_rows(mem, head, rows, sizeof(R_CK_INFO_ROW), count);
}

int r_ck_push_param_rows(R_MEM *mem, R_CK_ROW_NODE **head, const R_CK_PARAM_ROW *rows, unsigned int count)
{
    return push_rows(mem, head, rows, sizeof(R_CK_PARAM_ROW), count);
}

/* ---- walkers ---- */

int r_ck_info_table_get(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_ROW_NODE *rows, int id, void *out)
{
    for (const R_CK_ROW_NODE *n = rows; n; n = n->next) {
        const auto *r = static_cast<const R_CK_INFO_ROW *>(n->row);
        // A row with the right id but no getter is passed over, so a set-only row does not hide a
        // readable one further on.
        if (r->info_id != id || !r->get)
            continue;
        // The get field is stored under one general type and cast to the signature this walker
        // expects. r_ck_info_table_apply casts the same field to an export function, so a list has
        // to be built for the walker that will use it.
        return reinterpret_cast<R_CK_INFO_GET>(r->get)(obj, chain, r->item_id, r->sub_id,
                                                       (r->flags & R_CK_ROW_IN_LIST) ? 1 : 0, out);
    }
    return R_ERROR_NOT_SUPPORTED;
}

// Mirror of r_ck_info_table_get: the first row with this id and a setter decides the result, and
// the row's flags are passed on whole.
int r_ck_info_table_set(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_ROW_NODE *rows, int id, const void *value)
{
    for (const R_CK_ROW_NODE *n = rows; n; n = n->next) {
        const auto *r = static_cast<const R_CK_INFO_ROW *>(n->row);
        if (r->info_id != id || !r->set)
            continue;
        return reinterpret_cast<R_CK_INFO_SET>(r->set)(obj, chain, r->flags, r->item_id, r->sub_id, value);
    }
    return R_ERROR_NOT_SUPPORTED;
}

// Runs the export entry of the rows that share a bit with phase, in list order. A failing row
// stops the walk unless it is marked R_CK_ROW_IGNORE_FAIL, and whatever earlier rows wrote to the
// target stays there.
int r_ck_info_table_apply(R_KALG *obj, void *target, R_CK_PROVIDER *chain, const R_CK_ROW_NODE *rows, uint32_t phase)
{
    for (const R_CK_ROW_NODE *n = rows; n; n = n->next) {
        const auto *r = static_cast<const R_CK_INFO_ROW *>(n->row);
        if (!(r->flags & phase) || !r->get)
            continue;
        const int st = reinterpret_cast<R_CK_INFO_EXPORT>(r->get)(obj, chain, r, target);
        if (st && !(r->flags & R_CK_ROW_IGNORE_FAIL))
            return st;
    }
    return 0;
}

// Loads the object's items from a key. The caller's optional mask decides which rows may fail, so
// the same table can be strict for one use and lenient for another. The first failure that counts
// is reported as a missing field and ends the walk, with earlier items already stored.
int r_ck_pkey_set_items(R_KALG *obj, void *key, const R_CK_ROW_NODE *rows, uint32_t phase, uint32_t optional)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    for (const R_CK_ROW_NODE *n = rows; n; n = n->next) {
        const auto *r = static_cast<const R_CK_INFO_ROW *>(n->row);
        if (!(r->flags & phase) || !r->set)
            continue;
        // The old item goes first, so a field the new key lacks does not keep the value of a
        // previous key.
        r_item_list_remove(obj->values, r->item_id, r->sub_id);
        const int st = reinterpret_cast<R_CK_KEY_IMPORT>(r->set)(obj, r, key);
        if (st && !(r->flags & optional))
            return r_ck_report(obj, R_CR_ALG_ERR_MISSING_FIELD, R_CK_F_PKEY_SET_ITEMS, st);
    }
    return 0;
}

// Feeds the chain from the item list. A stored item goes to the row's apply entry; without one the
// row's def entry supplies a default. Rows run in list order, which is the reverse of the order
// they were pushed in.
int r_ck_info_list_apply(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_ROW_NODE *rows)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    for (const R_CK_ROW_NODE *n = rows; n; n = n->next) {
        const auto *r = static_cast<const R_CK_PARAM_ROW *>(n->row);
        R_ITEM_RECORD *item = nullptr;
        const int found = r_item_list_find(obj->values, r->item_id, r->sub_id, nullptr, &item, 0);
        if (found == 0 && r->apply) {
            // R_CK_PARAM_OPTIONAL does not cover this path: a value that was stored but is refused
            // is an error even in an optional row.
            const int st = r->apply(obj, chain, item);
            if (st)
                return st;
            continue;
        }
        // A lookup error other than not found must not be mistaken for an absent item, or a
        // default would quietly replace the caller's value.
        if (found != 0 && found != R_ERROR_NOT_FOUND && r->apply)
            return found;
        // A row without a default counts as not found, which makes the item mandatory unless the
        // row is optional.
        const int st = r->def ? r->def(obj, chain, r) : R_ERROR_NOT_FOUND;
        if (st && !(r->flags & R_CK_PARAM_OPTIONAL))
            return st;
    }
    return 0;
}

// The nodes must hold parameter rows, not information rows, since the ids are read through that
// type.
void r_ck_item_list_clear_keys(R_KALG *obj, const R_CK_ROW_NODE *keys)
{
    if (!obj)
        return;
    for (const R_CK_ROW_NODE *n = keys; n; n = n->next) {
        const auto *k = static_cast<const R_CK_PARAM_ROW *>(n->row);
        r_item_list_remove(obj->values, k->item_id, k->sub_id);
    }
}

// Reads without a chain, so it suits rows whose value is in the item list. An unknown id becomes
// R_ERROR_BAD_TYPE, and so does a getter's own R_ERROR_NOT_SUPPORTED.
int r_ck_info_rows_get(R_KALG *obj, const R_CK_ROW_NODE *rows, int id, void *out)
{
    if (!rows)
        return R_ERROR_BAD_TYPE;
    const int st = r_ck_info_table_get(obj, nullptr, rows, id, out);
    return st == R_ERROR_NOT_SUPPORTED ? R_ERROR_BAD_TYPE : st;
}

/* ---- shared row entries ---- */

int r_ck_param_default_one(R_KALG *, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row)
{
    // The chain gets the address of a local, which is good only until the call returns.
    const int one = 1;
    return kind_status(r_ck_method_call(chain, row->item_id, row->sub_id, &one));
}

namespace {
/* The record handed to chains for progress reporting. */
struct ProgressRecord {
    R_MEM *mem;
    // The chain calls this plain function and hands back cb_location, so it needs no knowledge of
    // the R_CR_PROGRESS_CB layout.
    int (*trampoline)(void *cb_location, int a, int b, int c);
    void *cb_location;
    void *reserved;
};
// Looks up the function at each call through the callback's location, so a function changed there
// later takes effect without telling the chain again. With no function set it returns 0.
int progress_trampoline(void *cb_location, int a, int b, int c)
{
    const auto *cb = static_cast<const R_CR_PROGRESS_CB *>(cb_location);
    return cb && cb->fn ? cb->fn(cb, a, b, c) : 0;
}
}  // namespace

// With no callback the row succeeds and the chain is not told anything. Otherwise the record is
// copied into the object's item list, because the local one would be gone by the time the chain
// reports progress.
int r_ck_param_progress_cb(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row)
{
    R_CR_PROGRESS_CB *cb = r_kalg_progress(obj);
    if (!cb)
        return 0;
    ProgressRecord rec = {obj->mem, progress_trampoline, cb, nullptr};
    void *copy = nullptr;
    int st = R_MEM_dup(obj->mem, &rec, sizeof rec, &copy);
    if (st)
        return st;
    st = store_owned(obj, 1, 3, 0, copy, sizeof rec);
    if (st) {
        R_MEM_free(obj->mem, copy);
        return st;
    }
    R_ITEM_RECORD *stored = nullptr;
    // The chain is given the address held by the list, so the record is looked up again after the
    // hand-over.
    st = r_item_list_find(obj->values, 1, 3, nullptr, &stored, 0);
    if (st)
        return st;
    return kind_status(r_ck_method_call(chain, row->item_id, row->sub_id, stored->data));
}

// Borrows the kernel generator inside a random object. The pointer is valid only as long as that
// object, and *out and *owned are written only on success.
int r_ck_random_get_default(R_CR *random_obj, void **out, int *owned)
{
    if (!random_obj || !out || !owned)
        return R_ERROR_NULL_ARG;
    void *kr = nullptr;
    if (r_ck_cr_get_info(random_obj, R_CK_INFO_KERNEL_RANDOM, &kr) == 0 && kr) {
        *out = kr;
        *owned = 0;
        return 0;
    }
    /* Only random objects that carry a kernel generator of their own can
     * serve a kind: nothing is owned. */
    return R_ERROR_NOT_SUPPORTED;
}

namespace {
// Gives the chain the kernel generator of random_obj and notes it in the pair, when there is one.
// A pair that already owns a generator keeps it, though the chain still gets the new one. The
// report flag lets r_cri_ec_get_random fail without an error report while r_ck_alg_set_rbg makes
// one.
int attach_random(R_KALG *obj, R_CK_PROVIDER *chain, R_CR *random_obj, int item_id, int sub_id, bool report)
{
    auto *pair = static_cast<R_CK_RANDOM_PAIR *>(obj->impl_ctx);
    void *kr = nullptr;
    int owned = 0;
    if (r_ck_random_get_default(random_obj, &kr, &owned) != 0) {
        if (report)
            r_ck_report(obj, R_CR_ALG_ERR_NO_FUNCTIONALITY, R_CK_F_ALG_SET_RBG, 0);
        return R_ERROR_NOT_SUPPORTED;
    }
    if (owned && pair) {
        /* An owned kernel generator is released with the pair. */
        pair->kernel_random = kr;
        pair->owned = 1;
    } else if (pair && !pair->owned) {
        pair->kernel_random = kr;
    }
    return kind_status(r_ck_method_call(chain, item_id, sub_id, kr));
}
}  // namespace

int r_cri_ec_get_random(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row)
{
    auto *pair = static_cast<R_CK_RANDOM_PAIR *>(obj->impl_ctx);
    if (!pair || !obj->cctx || !obj->cctx->method || !obj->cctx->method->ctrl)
        return R_ERROR_NULL_ARG;
    // Half the key bits, capped: 384 bits ask for 192, while 521 bits give 260 and are cut to 256.
    int strength = pair->key_bits >> 1;
    if (strength > kMaxRandomStrength)
        strength = kMaxRandomStrength;
    // The pair holds one random object, so the earlier one is released before the context writes a
    // new one into the same field.
    if (pair->random_obj) {
        r_ck_cr_free(pair->random_obj);
        pair->random_obj = nullptr;
    }
    const int st = obj->cctx->method->ctrl(obj->cctx, R_CR_CTX_CTRL_RANDOM, strength, &pair->random_obj);
    if (st)
        return r_ck_report(obj, R_CR_ALG_ERR_NO_RANDOM_STRENGTH, R_CK_F_EC_GET_RANDOM, st);
    return attach_random(obj, chain, pair->random_obj, row->item_id, row->sub_id, false);
}

// Uses a random object set by the caller. It is not stored in pair->random_obj, so
// r_ck_alg_key_rand_free does not release it and the caller must keep it alive while the chain
// uses the generator.
int r_ck_alg_set_rbg(R_KALG *obj, R_CK_PROVIDER *chain, R_ITEM_RECORD *item)
{
    if (!item || item->type != R_CK_ITEM_OBJ)
        return R_ERROR_BAD_TYPE;
    return attach_random(obj, chain, reinterpret_cast<R_CR *>(item->data), item->id, item->sub_id, true);
}

// Finds a kernel generator for an operation. A caller's random object wins and leaves the pair
// untouched. Otherwise the pair's generator is made on first use and reused, so the strength
// matters only for the call that creates it. On failure *out is null, except when the arguments
// themselves are refused.
int r_ck_alg_random(R_KALG *obj, R_CK_RANDOM_PAIR *pair, R_CR *caller, int strength, void **out)
{
    if (!obj || !pair || !out)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    int owned = 0;
    if (caller)
        return r_ck_random_get_default(caller, out, &owned);
    if (!pair->kernel_random) {
        if (!pair->random_obj) {
            R_CR_CTX *cctx = obj->cctx;
            if (!cctx || !cctx->method || !cctx->method->ctrl)
                return r_ck_report(obj, R_CR_ALG_ERR_NO_DEFAULT_RANDOM, R_CK_F_ALG_SET_DEF_RBG, R_ERROR_INTERNAL_ERROR);
            R_CR *made = nullptr;
            int st = cctx->method->ctrl(cctx, R_CR_CTX_CTRL_RANDOM,
                                        strength < kMaxRandomStrength ? strength : kMaxRandomStrength, &made);
            if (st || !made)
                return r_ck_report(obj, R_CR_ALG_ERR_NO_DEFAULT_RANDOM, R_CK_F_ALG_SET_DEF_RBG,
                                   st ? st : R_ERROR_NOT_AVAILABLE);
            // a generator made for this object reseeds itself as it goes; the
            // context's own is left as the context set it up
            R_CR *own = nullptr;
            // If the context cannot name its default generator, the new one is taken as made for
            // this object and the setting below is applied.
            if (!cctx->method->get_info || cctx->method->get_info(cctx, R_CR_CTX_INFO_ID_DEFAULT_RANDOM, &own) != 0 ||
                own != made) {
                R_KALG *r = r_ck_obj(made);
                int32_t one = 1;
                st = r->method->set_info(r, R_CR_INFO_ID_RANDOM_AUTO_TOPUP, &one);
                // A generator without this setting is still usable, so R_ERROR_NOT_SUPPORTED is
                // let through. For other failures the error details are taken from the generator
                // before it is freed.
                if (st && st != R_ERROR_NOT_SUPPORTED) {
                    r_ck_sub_cr_status(obj, made, st);
                    r_ck_cr_free(made);
                    return st;
                }
            }
            // Stored before the kernel generator is fetched, so the object is released with the
            // pair even if that next step fails.
            pair->random_obj = made;
        }
        void *kr = nullptr;
        if (r_ck_random_get_default(pair->random_obj, &kr, &owned) != 0)
            return r_ck_report(obj, R_CR_ALG_ERR_NO_FUNCTIONALITY, R_CK_F_ALG_SET_RBG, R_ERROR_NOT_SUPPORTED);
        pair->kernel_random = kr;
        pair->owned = owned;
    }
    *out = pair->kernel_random;
    return 0;
}

// Default entry for rows that need a generator: gets the pair's own at half the key bits, then
// passes it to the chain under the row's ids. A 256-bit key asks for strength 128 if nothing has
// been made yet.
int r_ck_alg_set_def_rbg(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row)
{
    auto *pair = obj ? static_cast<R_CK_RANDOM_PAIR *>(obj->impl_ctx) : nullptr;
    if (!pair || !row)
        return R_ERROR_NULL_ARG;
    void *kr = nullptr;
    const int st = r_ck_alg_random(obj, pair, nullptr, pair->key_bits / 2, &kr);
    return st ? st : kind_status(r_ck_method_call(chain, row->item_id, row->sub_id, kr));
}

// Empties the pair but does not free the pair itself. The fields are reset, so a second call finds
// nothing to release and a later r_ck_alg_random starts afresh.
void r_ck_alg_key_rand_free(R_CK_RANDOM_PAIR *pair)
{
    if (!pair)
        return;
    /* The kernel generator is the random object's own (borrowed). */
    pair->kernel_random = nullptr;
    pair->owned = 0;
    if (pair->random_obj) {
        r_ck_cr_free(pair->random_obj);
        pair->random_obj = nullptr;
    }
}

int r_ck_param_pass_bytes(R_KALG *, R_CK_PROVIDER *chain, R_ITEM_RECORD *item)
{
    if (!item || item->type != R_CK_ITEM_BYTES)
        return R_ERROR_BAD_TYPE;
    // The descriptor is a local, but its data pointer leads to the bytes held by the item list.
    R_ITEM v = {static_cast<unsigned int>(item->len), item->data};
    return kind_status(r_ck_method_call(chain, item->id, item->sub_id, &v));
}

// Returns bytes that lie in the item list, so the caller must not free them and they last only
// until that item is replaced or removed. A value from the chain is first stored under the same
// id, replacing what was there; r_ck_item_get_bytes avoids that.
int r_ck_info_get_bytes(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *it = nullptr;
    if (!from_list) {
        if (!chain)
            return R_ERROR_INVALID_STATE;
        // The first query has no buffer and only learns the length; the second fills a buffer of
        // that size. A length of 0 skips the allocation and stores an empty item.
        R_ITEM q = {0, nullptr};
        int st = r_ck_info_chain_query(chain, item_id, sub_id, &q);
        if (st)
            return kind_status(st);
        void *buf = nullptr;
        if (q.len) {
            st = R_MEM_alloc(obj->mem, q.len, &buf);
            if (st)
                return st;
        }
        R_ITEM v = {q.len, static_cast<unsigned char *>(buf)};
        st = r_ck_info_chain_query(chain, item_id, sub_id, &v);
        // The length from the second query is the one stored, since the chain may write fewer
        // bytes than it first announced.
        if (st == 0)
            st = store_owned(obj, item_id, sub_id, R_CK_ITEM_BYTES, buf, v.len);
        else
            st = kind_status(st);
        if (st) {
            // Wiped over the full allocated length, because the chain may have written key bytes
            // before the failure.
            R_MEM_clear_free(obj->mem, buf, q.len);
            return st;
        }
    }
    const int st = r_item_list_find(obj->values, item_id, sub_id, nullptr, &it, 0);
    if (st)
        return st;
    if (it->type != R_CK_ITEM_BYTES)
        return R_ERROR_BAD_TYPE;
    auto *o = static_cast<R_ITEM *>(out);
    o->data = it->data;
    o->len = static_cast<unsigned int>(it->len);
    return 0;
}

// Row entry for r_ck_info_table_apply. It reads by the row's item ids, from the list or the chain
// as the row says, and sets the value on the target under the row's info id.
int r_ck_info_export_bytes(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_INFO_ROW *row, void *target)
{
    R_ITEM v = {0, nullptr};
    const int st =
        r_ck_info_get_bytes(obj, chain, row->item_id, row->sub_id, (row->flags & R_CK_ROW_IN_LIST) ? 1 : 0, &v);
    if (st)
        return st;
    return R_CR_set_info(static_cast<R_CR *>(target), row->info_id, &v);
}

// Row entry for r_ck_pkey_set_items. The key's own get-info slot is asked for the row's info id,
// and the bytes go into the list under the row's item ids. A null key or an empty slot ends in
// R_ERROR_NULL_ARG.
int r_ck_item_add_key_bytes(R_KALG *obj, const R_CK_INFO_ROW *row, void *key)
{
    using KeyGet = int (*)(void *, int, void *, int);
    auto get = key ? reinterpret_cast<KeyGet>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO)) : nullptr;
    if (!obj || !row || !get)
        return R_ERROR_NULL_ARG;
    R_ITEM v = {0, nullptr};
    const int st = get(key, row->info_id, &v, 0);
    if (st)
        return st;
    return r_ck_item_add_from_row(obj, nullptr, row->flags, row->item_id, row->sub_id, &v);
}

namespace {
int get_int_typed(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out, int type,
                  int no_chain)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    if (from_list) {
        R_ITEM_RECORD *it = nullptr;
        const int st = r_item_list_find(obj->values, item_id, sub_id, nullptr, &it, 0);
        if (st)
            return st;
        // Integers are kept in the item's length field with no data, so the type check stops the
        // length of a byte item from being read as a number.
        if (it->type != type)
            return R_ERROR_BAD_TYPE;
        *static_cast<int *>(out) = it->len;
        return 0;
    }
    // The caller chooses the status for a missing chain. The type argument plays no part on the
    // chain path, where the chain writes the integer straight to out.
    if (!chain)
        return no_chain;
    return kind_status(r_ck_info_chain_query(chain, item_id, sub_id, out));
}
}  // namespace

int r_ck_info_get_int(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out)
{
    return get_int_typed(obj, chain, item_id, sub_id, from_list, out, R_CK_ITEM_INT2, R_ERROR_INVALID_STATE);
}

int r_ck_info_get_flag(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int, void *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    if (!chain)
        return R_ERROR_NOT_AVAILABLE;
    int v = 0;
    const int st = r_ck_info_chain_query(chain, item_id, sub_id, &v);
    if (st)
        return kind_status(st);
    *static_cast<int *>(out) = v == 0 ? 0 : ((v & 0x2) ? 2 : 1);
    return 0;
}

// Copies the chain's text into the item list and returns that copy, which belongs to the list. It
// asks the chain at each call and replaces the earlier copy, so a pointer from a previous call
// should not be kept.
int r_ck_item_dup_string(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int, void *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    const char *text = nullptr;
    int st = r_ck_info_chain_query(chain, item_id, sub_id, &text);
    if (st)
        return kind_status(st);
    if (!text)
        return R_ERROR_NOT_FOUND;
    // The terminator is counted, so "abc" is copied as 4 bytes and the stored text can be used as
    // a C string.
    const unsigned int len = static_cast<unsigned int>(std::strlen(text)) + 1;
    void *copy = nullptr;
    st = R_MEM_dup(obj->mem, text, len, &copy);
    if (st)
        return st;
    st = store_owned(obj, item_id, sub_id, 0, copy, len);
    if (st) {
        R_MEM_free(obj->mem, copy);
        return st;
    }
    R_ITEM_RECORD *it = nullptr;
    st = r_item_list_find(obj->values, item_id, sub_id, nullptr, &it, 0);
    if (st)
        return st;
    *static_cast<const char **>(out) = reinterpret_cast<const char *>(it->data);
    return 0;
}

int r_ck_info_get_text(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out)
{
    return r_ck_item_dup_string(obj, chain, item_id, sub_id, from_list, out);
}

// Stores the value first and then passes it to the chain if there is one. If the chain refuses it,
// the value stays in the list. Without a chain the stored item waits for r_ck_info_list_apply.
int r_ck_info_set_bytes(R_KALG *obj, R_CK_PROVIDER *chain, uint32_t flags, int item_id, int sub_id, const void *value)
{
    const auto *v = static_cast<const R_ITEM *>(value);
    int st = r_ck_item_add_from_row(obj, chain, flags | R_CK_ROW_COPY_18, item_id, sub_id, v);
    if (st || !chain)
        return st;
    return kind_status(r_ck_method_call(chain, item_id, sub_id, v));
}

int r_ck_info_set_ref(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int item_id, int sub_id, const void *value)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    // The pointer itself is the value, hence the length 0. r_ck_alg_set_rbg expects this item type
    // and casts the data back to a random object, which must still exist then.
    return r_item_list_add(obj->values, item_id, sub_id, R_CK_ITEM_OBJ, value, 0, 16);
}

/* ---- integer and reference entries of the public-key kinds ---- */

int r_ck_item_add_int(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int item_id, int sub_id, const void *value)
{
    if (!obj || !value)
        return R_ERROR_NULL_ARG;
    int v;
    // Copied bytewise, so the caller's pointer need not be aligned for an int.
    std::memcpy(&v, value, sizeof v);
    return r_item_list_add(obj->values, item_id, sub_id, R_CK_ITEM_INT, nullptr, v, R_ITEM_REPLACE);
}

// Reads back what r_ck_item_add_int stored. The int2 variant below differs only in the item type
// it accepts, and a mismatch gives R_ERROR_BAD_TYPE.
int r_ck_item_get_int(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out)
{
    return get_int_typed(obj, chain, item_id, sub_id, from_list, out, R_CK_ITEM_INT, R_ERROR_INVALID_STATE);
}

int r_ck_item_get_int2(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out)
{
    return get_int_typed(obj, chain, item_id, sub_id, from_list, out, R_CK_ITEM_INT2, R_ERROR_INVALID_STATE);
}

int r_ck_item_pass_int(R_KALG *, R_CK_PROVIDER *chain, R_ITEM_RECORD *item)
{
    if (!item || item->type != R_CK_ITEM_INT)
        return R_ERROR_BAD_TYPE;
    // The number sits in the item's length field; the chain expects the address of an int, so it
    // goes through a local.
    const int v = item->len;
    return kind_status(r_ck_method_call(chain, item->id, item->sub_id, &v));
}

// Like r_ck_info_get_bytes, but a chain answer for id 5 is cached under -5. The value a caller
// stored under 5 therefore survives and can still be applied to a chain later.
int r_ck_item_get_bytes(R_KALG *obj, R_CK_PROVIDER *chain, int item_id, int sub_id, int from_list, void *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    if (from_list)
        return r_ck_info_get_bytes(obj, chain, item_id, sub_id, 1, out);
    /* The chain's answer is cached as an owned item under the negated id. */
    R_ITEM_RECORD *it = nullptr;
    // The old answer is dropped before the chain is checked, so a failed call leaves no stale
    // value behind. Pointers returned by an earlier call for this id end here.
    r_item_list_remove(obj->values, -item_id, sub_id);
    if (!chain)
        return R_ERROR_INVALID_STATE;
    R_ITEM q = {0, nullptr};
    int st = r_ck_info_chain_query(chain, item_id, sub_id, &q);
    if (st)
        return kind_status(st);
    void *buf = nullptr;
    if (q.len && (st = R_MEM_alloc(obj->mem, q.len, &buf)) != 0)
        return st;
    R_ITEM v = {q.len, static_cast<unsigned char *>(buf)};
    st = r_ck_info_chain_query(chain, item_id, sub_id, &v);
    if (st == 0)
        st = store_owned(obj, -item_id, sub_id, R_CK_ITEM_BYTES, buf, v.len);
    else
        st = kind_status(st);
    if (st) {
        R_MEM_clear_free(obj->mem, buf, q.len);
        return st;
    }
    st = r_item_list_find(obj->values, -item_id, sub_id, nullptr, &it, 0);
    if (st)
        return st;
    auto *o = static_cast<R_ITEM *>(out);
    o->data = it->data;
    o->len = static_cast<unsigned int>(it->len);
    return 0;
}

// Keeps a pointer under its own item type with length 0. ri_item_pass_fn checks that type before
// it hands the same pointer to the chain, so the two belong together in a table.
int ri_item_add_fn(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int item_id, int sub_id, const void *value)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    return r_item_list_add(obj->values, item_id, sub_id, R_CK_ITEM_FN, value, 0, R_ITEM_REPLACE);
}

int ri_item_pass_fn(R_KALG *, R_CK_PROVIDER *chain, R_ITEM_RECORD *item)
{
    if (!item || item->type != R_CK_ITEM_FN)
        return R_ERROR_BAD_TYPE;
    // The stored pointer goes to the chain as it is, without a descriptor around it as
    // r_ck_param_pass_bytes uses.
    return kind_status(r_ck_method_call(chain, item->id, item->sub_id, item->data));
}

// Same scheme as ri_item_add_fn with a separate type, so ri_item_pass_digest refuses an item
// stored by the other setter.
int ri_item_add_digest(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int item_id, int sub_id, const void *value)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    return r_item_list_add(obj->values, item_id, sub_id, R_CK_ITEM_DIGEST, value, 0, R_ITEM_REPLACE);
}

int ri_item_pass_digest(R_KALG *, R_CK_PROVIDER *chain, R_ITEM_RECORD *item)
{
    if (!item || item->type != R_CK_ITEM_DIGEST)
        return R_ERROR_BAD_TYPE;
    return kind_status(r_ck_method_call(chain, item->id, item->sub_id, item->data));
}

// Default entry that sends the integer 1 under the row's ids, for rows whose item the caller did
// not set.
int ri_item_pass_true(R_KALG *obj, R_CK_PROVIDER *chain, const R_CK_PARAM_ROW *row)
{
    return r_ck_param_default_one(obj, chain, row);
}

}  // extern "C"
