/*
 * Resource filters, the filter table and the search that runs a look-up in
 * the resource table through the table's filters and the request's own.
 */
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_res_int.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_mem_int.h"

#include <atomic>
#include <cstring>

// Narrows the candidates a resource look-up returns by running filters over them in order. A table
// starts with three fixed filters (state, identifier, data) and may gain more; a request brings
// its own, which run after the table's. Each filter compacts the shared candidate list in place,
// and the search stops at the first failure or when the list is empty. Callers reach the table
// through its method pointers, and an attached observer hears of each stage. Searches built only
// from fixed filters are remembered per thread and stay valid while one global generation number
// stands still, so code that changes a table must move that number.
struct R_FILTER_TABLE {
    const R_FILTER_TABLE_METHOD *method;
    R_MEM *mem;
    // Pairs below this index stay in front: an insertion goes at nfixed at the earliest.
    uint32_t nfixed;
    uint32_t n;
    // Counted in pairs, not bytes; ft_grow multiplies by the pair size.
    uint32_t capacity;
    R_RES_FILTER_PAIR *pairs;
    // Null when nobody watches. A table with an observer bypasses the search memo, since a
    // remembered answer would skip the callbacks.
    const R_RES_OBSERVER *observer;
    void *observer_data;
    // Owned by this table and released by ft_free_listeners. It may be null even when an observer
    // is set.
    R_RES_CAND_LIST *listeners;
    uint32_t flags;
};

namespace {

/* Keeps the candidates for which keep() holds, in order. */
template <class Pred>
void keep_if(R_RES_CAND_LIST *list, Pred keep)
{
    // Compacts in place: w never passes r, so an item is read before its slot can be overwritten.
    const R_RES_ITEM **items = r_res_cand_items(list);
    uint32_t w = 0;
    for (uint32_t r = 0; r < list->count; ++r)
        if (keep(items[r]))
            items[w++] = items[r];
    list->count = w;
}

// An item without a provider never matches. A zero length matches a provider whose name is also
// empty, and neither pointer is then read.
bool provider_name_is(const R_RES_ITEM *item, const void *bytes, uint32_t len)
{
    const R_RES_PROVIDER *p = item->provider;
    return p && p->name_len == len && (len == 0 || (p->name && bytes && std::memcmp(p->name, bytes, len) == 0));
}

// Reads the 32-bit word the filter record points to. Without one the answer is 0, which as a mode
// mask lets everything through and as a hardware choice means software only.
uint32_t filter_word(const R_RES_FILTER *filter)
{
    return filter && filter->data ? *static_cast<const uint32_t *>(filter->data) : 0;
}

// These words are named objects because the filter records below keep their addresses and
// filter_word reads through them.
const uint32_t kMaskFips140 = R_RES_FLAG_FIPS140;
const uint32_t kMaskFips140Ssl = R_RES_FLAG_FIPS140_SSL;
const uint32_t kMaskJcmvp = R_RES_FLAG_JCMVP;
const uint32_t kMaskJcmvpSsl = R_RES_FLAG_JCMVP_SSL;
const uint32_t kSoftware = 0;
const uint32_t kHardware = R_RES_FLAG_HARDWARE;

}  // namespace

extern "C" {

int r_res_filter_state_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *, R_RES_CAND_LIST *list)
{
    if (!list)
        return R_ERROR_NULL_ARG;
    // Both flags are read afresh at each search, because an item or its provider can be disabled
    // without the search generation moving.
    keep_if(list, [](const R_RES_ITEM *it) {
        return !(it->flags & R_RES_FLAG_DISABLED) && !(it->provider && it->provider->disabled);
    });
    return R_ERROR_NONE;
}

int r_res_filter_subid_fn(const R_RES_FILTER *, const R_RES_REQUEST *request, void *, const void *,
                          R_RES_CAND_LIST *list)
{
    if (!list || !request)
        return R_ERROR_NULL_ARG;
    const uint32_t want = request->identifier;
    // An identifier of 0 asks for nothing in particular. The empty-list test must also come first,
    // because the next step reads candidate 0.
    if (want == 0 || list->count == 0)
        return R_ERROR_NONE;
    // The first remaining candidate picks the rule for the whole list. Under the exact rule, want
    // 5 keeps only 5; otherwise the bits wanted must all be present, so want 5 keeps 7 (7 & 5 = 5)
    // and drops 4 (4 & 5 = 4).
    if (r_res_cand_items(list)[0]->flags & R_RES_FLAG_EXACT_ID)
        keep_if(list, [want](const R_RES_ITEM *it) { return it->identifier == want; });
    else
        keep_if(list, [want](const R_RES_ITEM *it) { return (it->identifier & want) == want; });
    return R_ERROR_NONE;
}

int r_res_filter_data_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *, const void *request_data,
                         R_RES_CAND_LIST *list)
{
    if (!list)
        return R_ERROR_NULL_ARG;
    // A data-match function accepts by returning 0; an item without one accepts whatever the
    // request carries.
    keep_if(list,
            [request_data](const R_RES_ITEM *it) { return !it->data_match || it->data_match(it, request_data) == 0; });
    return R_ERROR_NONE;
}

int r_mode_filter_fn(const R_RES_FILTER *filter, const R_RES_REQUEST *, void *, const void *, R_RES_CAND_LIST *list)
{
    if (!list)
        return R_ERROR_NULL_ARG;
    if (list->count == 0)
        return R_ERROR_NONE;
    /* Only algorithm implementations, entropy sources and curves need approval. */
    const int32_t type = r_res_cand_items(list)[0]->type;
    if (type != R_RES_TYPE_ALG_IMPL && type != R_RES_TYPE_ENTROPY && type != R_RES_TYPE_CURVE)
        return R_ERROR_NONE;
    // An item must carry all bits of the mask, not just one of them.
    const uint32_t mask = filter_word(filter);
    keep_if(list, [mask](const R_RES_ITEM *it) { return (it->flags & mask) == mask; });
    return R_ERROR_NONE;
}

/* Keeps the algorithm implementations whose kind is the filter data (the
 * class of the object that searches): one algorithm id can name objects of
 * several classes (RSA encryption and RSA key transport), and an object binds
 * only an implementation of its own kind. */
int r_cr_filter_kind_fn(const R_RES_FILTER *, const R_RES_REQUEST *request, void *filter_data, const void *,
                        R_RES_CAND_LIST *list)
{
    if (!list || !request)
        return R_ERROR_NULL_ARG;
    if (request->type != R_RES_TYPE_ALG_IMPL)
        return R_ERROR_NONE;
    // The kind travels as a number inside the pointer value itself; filter_data is never
    // dereferenced here.
    const uint32_t kind = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(filter_data));
    keep_if(list, [kind](const R_RES_ITEM *it) {
        const void *impl = nullptr;
        return R_RES_ITEM_get_impl(it, &impl) == R_ERROR_NONE && impl &&
               static_cast<const R_KALG_IMPL *>(impl)->kind == kind;
    });
    return R_ERROR_NONE;
}

int r_cr_filter_hw_fn(const R_RES_FILTER *filter, const R_RES_REQUEST *request, void *, const void *,
                      R_RES_CAND_LIST *list)
{
    if (!list || !request)
        return R_ERROR_NULL_ARG;
    if (request->type != R_RES_TYPE_ALG_IMPL)
        return R_ERROR_NONE;
    const uint32_t value = filter_word(filter);
    // The value is either 0 or the hardware flag itself, so one comparison serves both the
    // software-only and the hardware-only record.
    keep_if(list, [value](const R_RES_ITEM *it) { return (it->flags & R_RES_FLAG_HARDWARE) == value; });
    return R_ERROR_NONE;
}

int r_res_filter_provider_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *filter_data, const void *,
                             R_RES_CAND_LIST *list)
{
    if (!list)
        return R_ERROR_NULL_ARG;
    // No name means no restriction, not an empty result.
    if (!filter_data)
        return R_ERROR_NONE;
    const auto *name = static_cast<const R_ITEM *>(filter_data);
    keep_if(list, [name](const R_RES_ITEM *it) { return provider_name_is(it, name->data, name->len); });
    return R_ERROR_NONE;
}

// Reorders without removing anything, so candidates of other providers remain as a fallback behind
// the named ones.
void r_res_cand_prefer_provider(R_RES_CAND_LIST *list, const void *name, uint32_t len)
{
    if (!list)
        return;
    const R_RES_ITEM **items = r_res_cand_items(list);
    auto named = [name, len](const R_RES_ITEM *it) { return provider_name_is(it, name, len); };
    /* passes of neighbour swaps: a stable move of the named ones forward */
    for (bool swapped = true; swapped;) {
        // With P1 and P2 named, the list a P1 b P2 becomes P1 a P2 b after the first pass and P1
        // P2 a b after the second; the third swaps nothing and ends the loop. Named items never
        // pass each other, which keeps their order.
        swapped = false;
        for (uint32_t i = 1; i < list->count; ++i)
            if (named(items[i]) && !named(items[i - 1])) {
                const R_RES_ITEM *t = items[i];
                items[i] = items[i - 1];
                items[i - 1] = t;
                swapped = true;
            }
    }
}

// Does the same as r_res_filter_provider_fn, but takes the name as an R_ITEM_RECORD, whose length
// is signed.
int r_cr_filter_provider_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *filter_data, const void *,
                            R_RES_CAND_LIST *list)
{
    if (!list)
        return R_ERROR_NULL_ARG;
    if (!filter_data)
        return R_ERROR_NONE;
    const auto *param = static_cast<const R_ITEM_RECORD *>(filter_data);
    // A negative length must be refused before the cast below, which would turn it into a huge
    // unsigned one.
    if (param->len < 0)
        return R_ERROR_BAD_LENGTH;
    const uint32_t len = static_cast<uint32_t>(param->len);
    keep_if(list, [param, len](const R_RES_ITEM *it) { return provider_name_is(it, param->data, len); });
    return R_ERROR_NONE;
}

// The addresses of these records serve as identities: the memo compares pointers to decide which
// filters it knows, so a copy of a record would not be recognised. The name is what an observer is
// given.
const R_RES_FILTER r_res_filter_state = {1, "Ri_RES_FILTER_state", r_res_filter_state_fn, nullptr};
const R_RES_FILTER r_res_filter_subid = {1, "Ri_RES_FILTER_subid", r_res_filter_subid_fn, nullptr};
const R_RES_FILTER r_res_filter_data = {1, "Ri_RES_FILTER_data", r_res_filter_data_fn, nullptr};
const R_RES_FILTER r_mode_filter_fips140 = {1, "R_MODE_FILTER_FIPS140", r_mode_filter_fn, &kMaskFips140};
const R_RES_FILTER r_mode_filter_fips140_ssl = {1, "R_MODE_FILTER_FIPS140_SSL", r_mode_filter_fn, &kMaskFips140Ssl};
const R_RES_FILTER r_mode_filter_jcmvp = {1, "R_MODE_FILTER_JCMVP", r_mode_filter_fn, &kMaskJcmvp};
const R_RES_FILTER r_mode_filter_jcmvp_ssl = {1, "R_MODE_FILTER_JCMVP_SSL", r_mode_filter_fn, &kMaskJcmvpSsl};
const R_RES_FILTER r_cr_filter_software_only = {1, "R_CR_FILTER_software_only", r_cr_filter_hw_fn, &kSoftware};
const R_RES_FILTER r_cr_filter_hardware_only = {1, "R_CR_FILTER_hardware_only", r_cr_filter_hw_fn, &kHardware};
const R_RES_FILTER r_res_filter_provider = {1, "R_RES_FILTER_provider", r_res_filter_provider_fn, nullptr};
const R_RES_FILTER r_cr_provider_filter = {1, "ri_cr_provider_filter", r_cr_filter_provider_fn, nullptr};
const R_RES_FILTER r_cr_filter_kind = {1, "R_CR_FILTER_kind", r_cr_filter_kind_fn, nullptr};

}  // extern "C"

namespace {

// Makes room for need pairs by doubling from 4: with capacity 8, a need of 9 gives 16. Pointers
// into the old pair array may be stale afterwards.
int ft_grow(R_FILTER_TABLE *t, uint32_t need)
{
    if (need <= t->capacity)
        return R_ERROR_NONE;
    uint32_t cap = t->capacity ? t->capacity : 4;
    while (cap < need)
        cap *= 2;
    void *p = t->pairs;
    const unsigned int old = t->capacity * sizeof(R_RES_FILTER_PAIR);
    const unsigned int len = cap * sizeof(R_RES_FILTER_PAIR);
    const int st = t->pairs ? R_MEM_zrealloc(t->mem, old, len, &p) : R_MEM_zalloc(t->mem, len, &p);
    if (st)
        return st;
    // The table takes the new array and capacity together, and only after the allocation
    // succeeded.
    t->pairs = static_cast<R_RES_FILTER_PAIR *>(p);
    t->capacity = cap;
    return R_ERROR_NONE;
}

void ft_free_listeners(R_FILTER_TABLE *t)
{
    if (t->listeners) {
        R_MEM_free(t->mem, t->listeners);
        t->listeners = nullptr;
    }
}

// Declared ahead because ft_alloc installs the method table, which in turn names ft_copy.
int ft_alloc(R_MEM *mem, R_FILTER_TABLE **out);

void ft_free(R_FILTER_TABLE *t)
{
    if (!t)
        return;
    // Remembered searches are keyed by the table's address, and a later table may be given the
    // same one. Moving the generation keeps it from inheriting these answers.
    r_res_search_changed();
    ft_free_listeners(t);
    R_MEM_free(t->mem, t->pairs);
    R_MEM_free(t->mem, t);
}

// The copy gets its own pair array and listener list, but filter records, filter data and the
// observer are shared by pointer and must outlive both tables. A null mem means the source table's
// memory.
int ft_copy(const R_FILTER_TABLE *t, R_MEM *mem, R_FILTER_TABLE **out)
{
    if (!t || !out)
        return R_ERROR_NULL_ARG;
    R_FILTER_TABLE *c = nullptr;
    int st = ft_alloc(mem ? mem : t->mem, &c);
    if (st)
        return st;
    // An empty source needs no room, so the copy's array stays null and the memcpy below is
    // skipped.
    st = ft_grow(c, t->n);
    if (st) {
        ft_free(c);
        return st;
    }
    if (t->n)
        std::memcpy(c->pairs, t->pairs, t->n * sizeof(R_RES_FILTER_PAIR));
    c->n = t->n;
    c->nfixed = t->nfixed;
    c->observer = t->observer;
    c->observer_data = t->observer_data;
    c->flags = t->flags;
    if (t->listeners) {
        // Covers the list head, its pointers and one more slot, and is raised to a full
        // R_RES_CAND_LIST when that comes out smaller.
        const unsigned int size = static_cast<unsigned int>(offsetof(R_RES_CAND_LIST, items) +
                                                            (t->listeners->count + 1) * sizeof(R_RES_ITEM *));
        void *p = nullptr;
        st = R_MEM_dup(c->mem, t->listeners, size < sizeof(R_RES_CAND_LIST) ? sizeof(R_RES_CAND_LIST) : size, &p);
        if (st) {
            ft_free(c);
            return st;
        }
        c->listeners = static_cast<R_RES_CAND_LIST *>(p);
    }
    *out = c;
    return R_ERROR_NONE;
}

// A non-zero flag inserts directly after the fixed filters, so the latest addition runs before
// earlier ones; zero appends at the end. The data pointer is stored as given and must stay valid
// as long as the pair is in the table.
int ft_add(R_FILTER_TABLE *t, int cmd, int flag, const R_RES_FILTER *filter, void *data)
{
    if (!t || !filter)
        return R_ERROR_NULL_ARG;
    if (cmd != R_FILTER_TABLE_CMD_ADD)
        return R_ERROR_NOT_SUPPORTED;
    const int st = ft_grow(t, t->n + 1);
    if (st)
        return st;
    const uint32_t pos = flag ? t->nfixed : t->n;
    // With nfixed 3 and n 5, an insertion at 3 moves the pairs at 3 and 4 to 4 and 5. The growth
    // above must come first, since the move writes one slot past the old end.
    std::memmove(t->pairs + pos + 1, t->pairs + pos, (t->n - pos) * sizeof(R_RES_FILTER_PAIR));
    t->pairs[pos].filter = filter;
    t->pairs[pos].data = data;
    ++t->n;
    r_res_search_changed();
    return R_ERROR_NONE;
}

// Declared ahead because attaching an observer looks it up through the table's own search.
int ft_search(R_FILTER_TABLE *t, R_RES_TABLE *res, const R_RES_REQUEST *request, R_MEM *mem, R_RES_CAND_LIST **list);

int ft_attach_observer(R_FILTER_TABLE *t, R_FILTER_OBSERVER_ARG *arg)
{
    ft_free_listeners(t);
    if (!arg) {
        t->observer = nullptr;
        t->observer_data = nullptr;
        return R_ERROR_NONE;
    }
    if (!arg->table || !arg->data)
        return R_ERROR_NULL_ARG;
    if (t->observer) {
        t->observer_data = arg->data;
        return R_ERROR_NONE;
    }
    // Starts out null rather than on the stack, because the table keeps this list after the
    // function returns.
    R_RES_CAND_LIST *listeners = nullptr;
    int st = r_res_table_lookup(arg->table, R_RES_TYPE_OBSERVER_LISTENER, 101, t->mem, 0, &listeners);
    // Finding no listeners is normal and leaves the field null; other failures end the attachment.
    if (st == R_ERROR_NONE)
        t->listeners = listeners;
    else if (st != R_ERROR_NOT_FOUND)
        return st;

    // Identifier 0, no data and no request filters: only the table's own filters narrow this
    // search. No observer is set yet at this point, so the search notifies nobody.
    R_RES_REQUEST req = {R_RES_TYPE_OBSERVER, 101, 0, nullptr, 0, nullptr};
    R_RES_CAND_LIST stack;
    r_res_cand_init(&stack);
    R_RES_CAND_LIST *found = &stack;
    st = ft_search(t, arg->table, &req, t->mem, &found);
    if (st == R_ERROR_NONE) {
        const void *impl = nullptr;
        // The first candidate left by the filters becomes the observer, so the order in the
        // resource table decides between several.
        st = R_RES_ITEM_get_impl(r_res_cand_items(found)[0], &impl);
        if (st == R_ERROR_NONE && impl) {
            t->observer = static_cast<const R_RES_OBSERVER *>(impl);
            t->observer_data = arg->data;
        }
        // The search may have replaced the stack list with an allocated one, so the release is
        // given both.
        r_res_cand_free(found, &stack, t->mem);
    }
    return st;
}

int ft_ctrl(R_FILTER_TABLE *t, int cmd, long value, void *arg)
{
    if (!t)
        return R_ERROR_NULL_ARG;
    // Moved before the command is looked at, so even an unsupported command makes threads forget
    // their remembered searches.
    r_res_search_changed();
    switch (cmd) {
    case R_FILTER_TABLE_CTRL_OBSERVER: return ft_attach_observer(t, static_cast<R_FILTER_OBSERVER_ARG *>(arg));
    // This flag makes ft_search ask the resource table for candidates with R_RES_LOOKUP_NO_REF.
    case R_FILTER_TABLE_CTRL_READ_ONLY:
        if (value)
            t->flags |= R_FILTER_TABLE_FLAG_READ_ONLY;
        else
            t->flags &= ~R_FILTER_TABLE_FLAG_READ_ONLY;
        return R_ERROR_NONE;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int ft_not_supported()
{
    return R_ERROR_NOT_SUPPORTED;
}

/* Runs one filter; on success tells the observer and ends the search when
 * nothing is left. */
int run_filter(R_FILTER_TABLE *t, const R_RES_FILTER_PAIR &pair, const R_RES_REQUEST *request, R_MEM *mem,
               R_RES_CAND_LIST *list)
{
    const R_RES_OBSERVER *obs = t->observer;
    const char *name = pair.filter->name;
    // A record without a function counts as a failure, not as a filter that keeps everything.
    int st =
        pair.filter->fn ? pair.filter->fn(pair.filter, request, pair.data, request->data, list) : R_ERROR_NOT_SUPPORTED;
    if (st) {
        if (obs && obs->filter_failed)
            obs->filter_failed(mem, t->observer_data, name, st);
        return st;
    }
    // The observer is told even when the filter has just emptied the list; the not-found answer
    // follows.
    if (obs && obs->after_filter)
        obs->after_filter(t->listeners, mem, t->observer_data, name, list);
    return list->count == 0 ? R_ERROR_NOT_FOUND : R_ERROR_NONE;
}

/* ---- search memo ----
 * Every operation object searches for its implementation when it is made
 * and again when it is initialised, with the same request each time. A
 * search whose filters are all fixed functions of the item (the table's
 * three own filters, the mode filters, the kind and software or hardware
 * choice) gives the same candidates for as long as the tables stay as they
 * are, except for what can change without the tables knowing: whether an
 * item or its provider is disabled, and what a data-match function says of
 * the request's data. So each thread remembers the candidates its recent
 * searches kept after the fixed filters, and a repeated search only runs
 * the state and data filters over them. Any change to a resource or filter
 * table (or a table made or freed) moves the generation, which forgets
 * everything remembered before. */

std::atomic<uint32_t> g_search_generation{1};

constexpr uint32_t kMemoFilters = 4;
// Tied to the shift in memo_slot, which yields 0 to 15; changing one requires changing the other.
constexpr uint32_t kMemoSlots = 16;

// The fields up to filters form the key. The request's data is left out on purpose, because
// memo_answer runs the data-match functions again for each search. The item pointers may be
// followed only while the generation still matches.
struct SearchMemo {
    uint32_t generation; /* 0: empty */
    const R_FILTER_TABLE *table;
    const R_RES_TABLE *res;
    int32_t type;
    int32_t subtype;
    uint32_t identifier;
    uint32_t nfilters;
    R_RES_FILTER_PAIR filters[kMemoFilters];
    uint32_t count;
    const R_RES_ITEM *items[R_RES_CAND_STACK];
};

// Zero-initialised, so each thread starts with empty slots, and no lock is needed to use them.
thread_local SearchMemo t_memo[kMemoSlots];

bool fixed_filter(const R_RES_FILTER *f)
{
    // A null filter counts as fixed because searches skip it. The two provider filters do not
    // belong here: their data points to a name whose bytes could change while the pointer, which
    // is all the memo compares, stays the same.
    return f == nullptr || f == &r_cr_filter_kind || f == &r_cr_filter_software_only ||
           f == &r_cr_filter_hardware_only || f == &r_mode_filter_fips140 || f == &r_mode_filter_fips140_ssl ||
           f == &r_mode_filter_jcmvp || f == &r_mode_filter_jcmvp_ssl;
}

/* A search the memo may answer: no observer to tell, only the table's own
 * filters in their own order, and request filters that are fixed. */
bool memo_eligible(const R_FILTER_TABLE *t, const R_RES_REQUEST *request)
{
    if (t->observer || t->n != R_FILTER_TABLE_FIXED || request->nfilters > kMemoFilters)
        return false;
    // The positions matter, since memo_store and memo_answer apply these three filters by hand
    // instead of walking the pair array.
    if (t->pairs[0].filter != &r_res_filter_state || t->pairs[1].filter != &r_res_filter_subid ||
        t->pairs[2].filter != &r_res_filter_data)
        return false;
    for (uint32_t i = 0; i < request->nfilters; ++i)
        if (!fixed_filter(request->filters[i].filter))
            return false;
    return true;
}

SearchMemo &memo_slot(const R_RES_REQUEST *request)
{
    // Type 1, subtype 2, identifier 0 and no filters give 1 * 31 + 2 = 33, then 33 * 31 = 1023;
    // the final multiplication leaves 0x3FAF4A4F, whose top four bits choose slot 3. Filter
    // addresses are not hashed, so searches differing only there share a slot and memo_matches
    // tells them apart.
    uint32_t h = static_cast<uint32_t>(request->type) * 31u + static_cast<uint32_t>(request->subtype);
    h = h * 31u + request->identifier;
    for (uint32_t i = 0; i < request->nfilters; ++i)
        h = h * 31u + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(request->filters[i].data));
    h ^= h >> 16;
    return t_memo[(h * 0x9E3779B1u) >> 28];
}

bool memo_matches(const SearchMemo &m, uint32_t generation, const R_FILTER_TABLE *t, const R_RES_TABLE *res,
                  const R_RES_REQUEST *request)
{
    // An untouched slot fails here on its generation of 0 and on its null table pointer.
    if (m.generation != generation || m.table != t || m.res != res || m.type != request->type ||
        m.subtype != request->subtype || m.identifier != request->identifier || m.nfilters != request->nfilters)
        return false;
    // Filters are compared position by position, so the same ones in another order count as a
    // different search.
    for (uint32_t i = 0; i < m.nfilters; ++i)
        if (m.filters[i].filter != request->filters[i].filter || m.filters[i].data != request->filters[i].data)
            return false;
    return true;
}

/* Remembers what the fixed filters keep of the table's candidates. The
 * identifier filter reads the exact-match flag of the first candidate left
 * by the state filter: only an entry whose candidates agree on that flag
 * gives the same answer whatever the state filter removes. */
void memo_store(SearchMemo &m, uint32_t generation, const R_FILTER_TABLE *t, const R_RES_TABLE *res,
                const R_RES_REQUEST *request, const R_RES_ITEM *const *found, uint32_t count)
{
    if (count == 0 || count > R_RES_CAND_STACK)
        return;
    // Take A (exact, identifier 1), B (not exact, identifier 7) and want 1. With A enabled the
    // exact rule keeps only A; with A disabled B comes first and its bit rule keeps B. One stored
    // list cannot serve both cases, so a mixed set is not remembered.
    const uint32_t exact = found[0]->flags & R_RES_FLAG_EXACT_ID;
    for (uint32_t i = 1; i < count; ++i)
        if ((found[i]->flags & R_RES_FLAG_EXACT_ID) != exact)
            return;
    // The filters compact in place, so they work on a scratch copy; ft_search still has to filter
    // the caller's list from its full contents.
    R_RES_CAND_LIST kept;
    kept.count = count;
    for (uint32_t i = 0; i < count; ++i)
        kept.items[i] = found[i];
    int st = r_res_filter_subid_fn(&r_res_filter_subid, request, nullptr, nullptr, &kept);
    for (uint32_t i = 0; st == R_ERROR_NONE && kept.count && i < request->nfilters; ++i) {
        const R_RES_FILTER_PAIR &p = request->filters[i];
        if (p.filter)
            st = p.filter->fn(p.filter, request, p.data, request->data, &kept);
    }
    // Failures and empty results are not remembered, so such a search takes the full path each
    // time. The slot's previous entry stays usable under its own key.
    if (st != R_ERROR_NONE || kept.count == 0)
        return;
    m.generation = generation;
    m.table = t;
    m.res = res;
    m.type = request->type;
    m.subtype = request->subtype;
    m.identifier = request->identifier;
    m.nfilters = request->nfilters;
    for (uint32_t i = 0; i < request->nfilters; ++i)
        m.filters[i] = request->filters[i];
    m.count = kept.count;
    for (uint32_t i = 0; i < kept.count; ++i)
        m.items[i] = kept.items[i];
}

/* A repeated search: the remembered candidates through the state and data
 * filters, into the caller's list as the table's look-up would fill it. */
int memo_answer(const SearchMemo &m, const R_RES_REQUEST *request, R_MEM *mem, R_RES_CAND_LIST **list)
{
    R_RES_CAND_LIST *own = *list;
    R_RES_CAND_LIST *out = own;
    // On entry the count in the caller's list is read as the room it offers, not as a number of
    // items. A null or too small list is replaced by an allocated one.
    if (!out || out->count < m.count) {
        void *p = nullptr;
        // One plain R_RES_CAND_LIST is enough, because memo_store never keeps more than
        // R_RES_CAND_STACK candidates.
        const int st = R_MEM_alloc(mem, static_cast<unsigned int>(sizeof(R_RES_CAND_LIST)), &p);
        if (st)
            return st;
        out = static_cast<R_RES_CAND_LIST *>(p);
    }
    const R_RES_ITEM **items = r_res_cand_items(out);
    uint32_t n = 0;
    for (uint32_t i = 0; i < m.count; ++i) {
        const R_RES_ITEM *it = m.items[i];
        // Same tests as the state and data filters; their verdict may have changed since the entry
        // was stored.
        if ((it->flags & R_RES_FLAG_DISABLED) || (it->provider && it->provider->disabled))
            continue;
        if (it->data_match && it->data_match(it, request->data) != 0)
            continue;
        items[n++] = it;
    }
    out->count = n;
    if (n == 0) {
        // The caller's pointer has not been changed yet, so only a list allocated here needs
        // releasing.
        r_res_cand_free(out, own, mem);
        return R_ERROR_NOT_FOUND;
    }
    *list = out;
    return R_ERROR_NONE;
}

int ft_search(R_FILTER_TABLE *t, R_RES_TABLE *res, const R_RES_REQUEST *request, R_MEM *mem, R_RES_CAND_LIST **list)
{
    if (!t || !res || !request || !list)
        return R_ERROR_NULL_ARG;
    if (!mem)
        mem = t->mem;
    const bool memo = memo_eligible(t, request);
    // Read before the look-up. If another thread changes a table during this search, the entry is
    // stored under the old number and will not match later searches.
    const uint32_t generation = g_search_generation.load(std::memory_order_acquire);
    SearchMemo *slot = memo ? &memo_slot(request) : nullptr;
    if (slot && memo_matches(*slot, generation, t, res, request))
        return memo_answer(*slot, request, mem, list);
    const R_RES_OBSERVER *obs = t->observer;
    if (obs && obs->begin)
        obs->begin(t->listeners, mem, t->observer_data, request);

    // Kept so that a failure can hand the caller its own list back after the look-up may have
    // replaced it.
    R_RES_CAND_LIST *own = *list;
    const int flags = (t->flags & R_FILTER_TABLE_FLAG_READ_ONLY) ? R_RES_LOOKUP_NO_REF : 0;
    int st = r_res_table_lookup(res, request->type, request->subtype, mem, flags, list);
    if (st) {
        if (obs && obs->lookup_failed)
            obs->lookup_failed(mem, t->observer_data, st);
        return st;
    }
    if (obs && obs->found)
        obs->found(t->listeners, mem, t->observer_data, *list);
    // Must come before the filters run: they shrink the list according to the current state and
    // data, and the memo needs the unfiltered candidates.
    if (slot)
        memo_store(*slot, generation, t, res, request, r_res_cand_items(*list), (*list)->count);

    // The table's filters come first. The loop ends at the first status other than success, which
    // includes an emptied list, so success here leaves at least one candidate.
    for (uint32_t i = 0; st == R_ERROR_NONE && i < t->n; ++i)
        st = run_filter(t, t->pairs[i], request, mem, *list);
    for (uint32_t i = 0; st == R_ERROR_NONE && i < request->nfilters; ++i)
        if (request->filters[i].filter)
            st = run_filter(t, request->filters[i], request, mem, *list);
    if (st) {
        r_res_cand_free(*list, own, mem);
        *list = own;
    }
    return st;
}

const R_FILTER_TABLE_METHOD kFilterTableMethod = {
    1, ft_free, ft_copy, ft_add, ft_ctrl, ft_not_supported, ft_search,
};

int ft_alloc(R_MEM *mem, R_FILTER_TABLE **out)
{
    void *p = nullptr;
    // Zeroed memory matters: ft_grow takes a null pair array to mean a first allocation, and
    // ft_free_listeners takes a null list to mean nothing to release.
    const int st = R_MEM_zalloc(mem, sizeof(R_FILTER_TABLE), &p);
    if (st)
        return st;
    auto *t = static_cast<R_FILTER_TABLE *>(p);
    t->method = &kFilterTableMethod;
    t->mem = mem;
    r_res_search_changed();
    *out = t;
    return R_ERROR_NONE;
}

}  // namespace

extern "C" {

int r_filter_table_new(R_LIB_CTX *ctx, R_MEM *mem, R_FILTER_TABLE **out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    // The context's memory is only a fallback for a null mem. The status is not examined; the null
    // test that follows catches a context that supplied none.
    if (!mem && ctx)
        r_lib_ctx_get_memory(ctx, R_LIB_CTX_INFO_MEM, &mem);
    if (!mem)
        return R_ERROR_NULL_ARG;
    R_FILTER_TABLE *t = nullptr;
    int st = ft_alloc(mem, &t);
    if (st)
        return st;
    // Room for the three fixed filters and five more before the array has to grow.
    st = ft_grow(t, 8);
    if (st) {
        ft_free(t);
        return st;
    }
    // State comes before identifier because the identifier filter takes its rule from the first
    // candidate left, which should not be a disabled one. The memo relies on exactly this order.
    t->pairs[0] = {&r_res_filter_state, nullptr};
    t->pairs[1] = {&r_res_filter_subid, nullptr};
    t->pairs[2] = {&r_res_filter_data, nullptr};
    t->n = t->nfixed = R_FILTER_TABLE_FIXED;
    *out = t;
    return R_ERROR_NONE;
}

void r_filter_table_free(R_FILTER_TABLE *table)
{
    if (table)
        table->method->free(table);
}

int r_filter_table_copy(const R_FILTER_TABLE *table, R_MEM *mem, R_FILTER_TABLE **out)
{
    if (!table || !out)
        return R_ERROR_NULL_ARG;
    return table->method->copy(table, mem, out);
}

int r_filter_table_add(R_FILTER_TABLE *table, const R_RES_FILTER *filter, void *data)
{
    if (!table)
        return R_ERROR_NULL_ARG;
    // Flag 1 places the filter right behind the fixed ones: adding A and then B runs B before A.
    return table->method->add(table, R_FILTER_TABLE_CMD_ADD, 1, filter, data);
}

int r_filter_table_append(R_FILTER_TABLE *table, const R_RES_FILTER *filter, void *data)
{
    if (!table)
        return R_ERROR_NULL_ARG;
    // Flag 0 places the filter at the end, so appended filters run in the order they were
    // appended.
    return table->method->add(table, R_FILTER_TABLE_CMD_ADD, 0, filter, data);
}

int r_filter_table_set_observer(R_FILTER_TABLE *table, R_RES_TABLE *res, void *data)
{
    if (!table || !res || !data)
        return R_ERROR_NULL_ARG;
    // The argument block is needed only during the call, but the data pointer inside it is kept by
    // the table.
    R_FILTER_OBSERVER_ARG arg = {res, data};
    return table->method->ctrl(table, R_FILTER_TABLE_CTRL_OBSERVER, 0, &arg);
}

int r_filter_table_clear_observer(R_FILTER_TABLE *table)
{
    if (!table)
        return R_ERROR_NULL_ARG;
    // A null argument is what tells the observer command to detach.
    return table->method->ctrl(table, R_FILTER_TABLE_CTRL_OBSERVER, 0, nullptr);
}

int r_filter_table_ctrl(R_FILTER_TABLE *table, int cmd, long value, void *arg)
{
    if (!table)
        return R_ERROR_NULL_ARG;
    return table->method->ctrl(table, cmd, value, arg);
}

// The list must hold null or a prepared list whose count states its room. On success it may point
// to another list, so the caller keeps its own pointer and passes both to r_res_cand_free.
int r_res_table_search(R_FILTER_TABLE *table, R_RES_TABLE *res, const R_RES_REQUEST *request, R_MEM *mem,
                       R_RES_CAND_LIST **list)
{
    if (!table)
        return R_ERROR_NULL_ARG;
    return table->method->search(table, res, request, mem, list);
}

void r_res_search_changed(void)
{
    /* 0 marks an empty slot: it is never a generation */
    if (g_search_generation.fetch_add(1, std::memory_order_acq_rel) + 1 == 0)
        g_search_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Answers 1 when the candidates of this type and subtype either have no data-match function or use
// one from the set, so the caller knows which functions can make the result depend on the data.
// With a set holding only f, candidates using none and f give 1, and one using g gives 0. Unusual
// tables and failed look-ups also give 0, the cautious answer.
int r_res_search_data_within(const R_FILTER_TABLE *table, R_RES_TABLE *res, int32_t type, int32_t subtype,
                             const R_RES_DATA_MATCH *set, unsigned int n, R_MEM *mem)
{
    if (!table || !res || (!set && n) || table->observer || table->n != R_FILTER_TABLE_FIXED ||
        table->pairs[0].filter != &r_res_filter_state || table->pairs[1].filter != &r_res_filter_subid ||
        table->pairs[2].filter != &r_res_filter_data)
        return 0;
    if (!mem)
        mem = table->mem;
    R_RES_CAND_LIST stack;
    r_res_cand_init(&stack);
    R_RES_CAND_LIST *list = &stack;
    // Looks at the unfiltered candidates, so disabled items count too: they could be enabled later
    // without the generation moving.
    if (r_res_table_lookup(res, type, subtype, mem, 0, &list) != R_ERROR_NONE)
        return 0;
    const R_RES_ITEM *const *items = r_res_cand_items(list);
    int within = 1;
    for (uint32_t i = 0; within && i < list->count; ++i) {
        const R_RES_DATA_MATCH m = items[i]->data_match;
        bool known = !m;
        for (unsigned int k = 0; !known && k < n; ++k)
            known = m == set[k];
        within = known ? 1 : 0;
    }
    r_res_cand_free(list, &stack, mem);
    return within;
}

uint32_t r_res_search_generation(void)
{
    // Compare the number for equality only, since it wraps. The acquire load pairs with the
    // additions in r_res_search_changed.
    return g_search_generation.load(std::memory_order_acquire);
}

unsigned int r_filter_table_count(const R_FILTER_TABLE *table)
{
    return table ? table->n : 0;
}

const R_RES_FILTER_PAIR *r_filter_table_pair(const R_FILTER_TABLE *table, unsigned int index)
{
    // Points into the table's own array, so the pointer holds only until a filter is added or the
    // table is freed. An index past the end gives null.
    return table && index < table->n ? &table->pairs[index] : nullptr;
}

}  // extern "C"
