/*
 * The resource table: every registered item, grouped by (type, subtype) in
 * entries kept sorted for a binary search. The data is shared copy-on-write
 * between a library context, its children and its snapshot: additions go to
 * a private copy, readers that may race with an addition hold a reference
 * for the length of a look-up.
 */
#include "crypto_kernel/core/r_res_int.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"

#include <cstring>

namespace {

// The data pointer and the copy-on-write decision change under the table's
// mutex, so that a look-up on one thread and an addition on another stay
// apart; a call that cannot take it changes and reads nothing.

struct Entry {
    /* One item: the item itself; several: an array of item pointers. */
    union {
        const R_RES_ITEM *one;
        const R_RES_ITEM **many;
    };
    uint32_t n;

    const R_RES_ITEM *first() const
    {
        return n == 1 ? one : many[0];
    }
    const R_RES_ITEM *const *items() const
    {
        return n == 1 ? &one : many;
    }
};

}  // namespace

struct R_RES_DATA {
    int32_t refs;
    R_MEM *mem;
    Entry *entries;
    uint32_t count;
    uint32_t capacity;
    void *cache; /* freed with the data */
};

namespace {

constexpr uint32_t kGrow = 8;

int key_cmp(int32_t t1, int32_t s1, int32_t t2, int32_t s2)
{
    if (t1 != t2)
        return t1 < t2 ? -1 : 1;
    if (s1 != s2)
        return s1 < s2 ? -1 : 1;
    return 0;
}

/* Index of the entry or, when absent, where it would go. */
bool find_entry(const R_RES_DATA *d, int32_t type, int32_t subtype, uint32_t *pos)
{
    uint32_t lo = 0, hi = d->count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const R_RES_ITEM *it = d->entries[mid].first();
        const int c = key_cmp(it->type, it->subtype, type, subtype);
        if (c == 0) {
            *pos = mid;
            return true;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pos = lo;
    return false;
}

void data_free(R_RES_DATA *d)
{
    if (!d)
        return;
    for (uint32_t i = 0; i < d->count; ++i)
        if (d->entries[i].n > 1)
            R_MEM_free(d->mem, d->entries[i].many);
    R_MEM_free(d->mem, d->entries);
    if (d->cache)
        R_MEM_free(d->mem, d->cache);
    R_MEM_free(d->mem, d);
}

/* Changes the data's reference count. Look-ups on several threads share the
 * data, and some of them (read-only snapshots) hold no lock while they do, so
 * the count always changes atomically. */
int32_t data_ref_add(R_RES_DATA *d, int32_t delta)
{
    return __atomic_add_fetch(&d->refs, delta, __ATOMIC_ACQ_REL);
}

/* Drops one reference under the table's mutex, freeing on the last. A
 * reference the mutex cannot be taken for is kept: the data stays (unfreed)
 * rather than change under an addition's copy-on-write decision. */
void data_release(R_MUTEX *mutex, R_RES_DATA *d)
{
    if (!d)
        return;
    int32_t left = 0;
    {
        const RLockHold hold(mutex);
        if (!hold.held())
            return;
        left = data_ref_add(d, -1);
    }
    if (left == 0)
        data_free(d);
}

int data_new(R_MEM *mem, R_RES_DATA **out)
{
    void *p = nullptr;
    int st = R_MEM_zalloc(mem, sizeof(R_RES_DATA), &p);
    if (st)
        return st;
    auto *d = static_cast<R_RES_DATA *>(p);
    d->refs = 1;
    d->mem = mem;
    *out = d;
    return R_ERROR_NONE;
}

/* A private copy of shared data (reference count 1). */
int data_copy(const R_RES_DATA *src, R_RES_DATA **out)
{
    R_RES_DATA *d = nullptr;
    int st = data_new(src->mem, &d);
    if (st)
        return st;
    if (src->count) {
        const uint32_t cap = (src->count + kGrow) / kGrow * kGrow;
        void *p = nullptr;
        st = R_MEM_zalloc(d->mem, cap * sizeof(Entry), &p);
        if (st) {
            data_free(d);
            return st;
        }
        d->entries = static_cast<Entry *>(p);
        d->capacity = cap;
        for (uint32_t i = 0; i < src->count; ++i) {
            const Entry &e = src->entries[i];
            if (e.n == 1) {
                d->entries[i] = e;
            } else {
                void *arr = nullptr;
                st = R_MEM_dup(d->mem, e.many, e.n * sizeof(R_RES_ITEM *), &arr);
                if (st) {
                    d->count = i;
                    data_free(d);
                    return st;
                }
                d->entries[i].many = static_cast<const R_RES_ITEM **>(arr);
                d->entries[i].n = e.n;
            }
        }
        d->count = src->count;
    }
    *out = d;
    return R_ERROR_NONE;
}

int insert_item(R_RES_DATA *d, const R_RES_ITEM *item)
{
    uint32_t pos = 0;
    if (find_entry(d, item->type, item->subtype, &pos)) {
        Entry &e = d->entries[pos];
        const R_RES_ITEM *const *items = e.items();
        for (uint32_t i = 0; i < e.n; ++i)
            if (items[i] == item)
                return R_ERROR_NONE;
        if (e.n == 1) {
            void *p = nullptr;
            int st = R_MEM_alloc(d->mem, 2 * sizeof(R_RES_ITEM *), &p);
            if (st)
                return st;
            auto **arr = static_cast<const R_RES_ITEM **>(p);
            arr[0] = e.one;
            arr[1] = item;
            e.many = arr;
            e.n = 2;
            return R_ERROR_NONE;
        }
        void *p = e.many;
        int st = R_MEM_realloc(d->mem, e.n * sizeof(R_RES_ITEM *), (e.n + 1) * sizeof(R_RES_ITEM *), &p);
        if (st)
            return st;
        e.many = static_cast<const R_RES_ITEM **>(p);
        e.many[e.n++] = item;
        return R_ERROR_NONE;
    }
    /* Grow one step early so that there is always a spare entry. */
    if (!d->entries || d->count + 1 >= d->capacity) {
        const uint32_t cap = d->capacity + kGrow;
        void *p = d->entries;
        int st = d->entries ? R_MEM_zrealloc(d->mem, d->capacity * sizeof(Entry), cap * sizeof(Entry), &p)
                            : R_MEM_zalloc(d->mem, cap * sizeof(Entry), &p);
        if (st)
            return st;
        d->entries = static_cast<Entry *>(p);
        d->capacity = cap;
    }
    std::memmove(d->entries + pos + 1, d->entries + pos, (d->count - pos) * sizeof(Entry));
    d->entries[pos].one = item;
    d->entries[pos].n = 1;
    ++d->count;
    return R_ERROR_NONE;
}

void table_release(R_RES_TABLE *handle)
{
    if (!handle)
        return;
    r_res_search_changed();
    R_RES_DATA *d = handle->data;
    R_MUTEX *m = handle->mutex;
    handle->data = nullptr;
    handle->mutex = nullptr;
    data_release(m, d);
    r_mutex_release(&m);
}

int table_share(const R_RES_TABLE *source, R_RES_TABLE *target)
{
    if (!source || !target)
        return R_ERROR_NULL_ARG;
    r_res_search_changed();
    target->method = source->method;
    target->mutex = source->mutex ? r_mutex_up_ref(source->mutex) : nullptr;
    const RLockHold hold(source->mutex);
    if (!hold.held())
        return hold.status(); /* the target shares the mutex, no data yet */
    target->data = source->data;
    if (target->data)
        data_ref_add(target->data, 1);
    return R_ERROR_NONE;
}

/* Adds the items to the table's own data, copied first while others share it. Caller holds the table's lock. */
int add_items_locked(R_RES_TABLE *handle, R_RES_LIST *list)
{
    int st = R_ERROR_NONE;
    if (__atomic_load_n(&handle->data->refs, __ATOMIC_ACQUIRE) > 1) {
        R_RES_DATA *copy = nullptr;
        st = data_copy(handle->data, &copy);
        if (st)
            return st;
        data_ref_add(handle->data, -1); /* others still hold it */
        handle->data = copy;
    }
    for (R_RES_LIST *p = list; *p; ++p) {
        const R_RES_ITEM *item = *p;
        if (item->type == R_RES_TYPE_ALG_IMPL && !r_res_alg_id_known(item->subtype)) {
            st = R_ERROR_NOT_SUPPORTED;
            break;
        }
        st = insert_item(handle->data, item);
        if (st)
            break;
    }
    return st;
}

int table_add_items(R_RES_TABLE *handle, R_RES_LIST *list)
{
    if (!handle || !list || !handle->data)
        return R_ERROR_NULL_ARG;
    int st = R_ERROR_NONE;
    {
        const RLockHold hold(handle->mutex);
        st = hold.held() ? add_items_locked(handle, list) : hold.status();
    }
    r_res_search_changed();
    return st;
}

int table_lookup(R_RES_TABLE *handle, int32_t type, int32_t subtype, R_MEM *mem, int flags, R_RES_CAND_LIST **list)
{
    if (!handle || !list)
        return R_ERROR_NULL_ARG;
    const bool take_ref = !(flags & R_RES_LOOKUP_NO_REF);
    R_RES_DATA *d;
    {
        const RLockHold hold(handle->mutex);
        if (!hold.held())
            return hold.status();
        d = handle->data;
        if (d && take_ref)
            data_ref_add(d, 1);
    }
    if (!d)
        return R_ERROR_NOT_FOUND;

    int st = R_ERROR_NONE;
    uint32_t pos = 0;
    if (d->count == 0 || !find_entry(d, type, subtype, &pos)) {
        st = R_ERROR_NOT_FOUND;
    } else {
        const Entry &e = d->entries[pos];
        R_RES_CAND_LIST *out = *list;
        if (!out || out->count < e.n) {
            size_t size = offsetof(R_RES_CAND_LIST, items) + (e.n + 1) * sizeof(R_RES_ITEM *);
            if (size < sizeof(R_RES_CAND_LIST))
                size = sizeof(R_RES_CAND_LIST);
            void *p = nullptr;
            st = R_MEM_alloc(mem ? mem : d->mem, static_cast<unsigned int>(size), &p);
            out = static_cast<R_RES_CAND_LIST *>(p);
        }
        if (st == R_ERROR_NONE) {
            std::memcpy(r_res_cand_items(out), e.items(), e.n * sizeof(R_RES_ITEM *));
            out->count = e.n;
            *list = out;
        }
    }
    if (take_ref)
        data_release(handle->mutex, d);
    return st;
}

int table_not_supported()
{
    return R_ERROR_NOT_SUPPORTED;
}

const R_RES_TABLE_METHOD kResTableMethod = {
    2, table_release, table_share, table_add_items, table_lookup, table_not_supported,
};

}  // namespace

extern "C" {

int r_res_table_new(R_MEM *mem, const R_MUTEX_METHOD *mutex_method, R_RES_TABLE *out)
{
    if (!mem || !out)
        return R_ERROR_NULL_ARG;
    r_res_search_changed();
    out->method = &kResTableMethod;
    out->mutex = nullptr;
    out->data = nullptr;
    int st = r_mutex_new(mutex_method, mem, &out->mutex);
    if (st)
        return st;
    st = data_new(mem, &out->data);
    if (st) {
        r_mutex_release(&out->mutex);
        return st;
    }
    return R_ERROR_NONE;
}

void r_res_table_free(R_RES_TABLE *handle)
{
    if (handle && handle->method)
        handle->method->free(handle);
}

int r_res_table_copy(const R_RES_TABLE *source, R_RES_TABLE *target)
{
    if (!source || !target || !source->method)
        return R_ERROR_NULL_ARG;
    return source->method->copy(source, target);
}

int r_res_table_add_list(R_RES_TABLE *handle, R_RES_LIST *list)
{
    if (!handle || !list || !handle->method)
        return R_ERROR_NULL_ARG;
    return handle->method->add_list(handle, list);
}

int r_res_table_lookup(R_RES_TABLE *handle, int32_t type, int32_t subtype, R_MEM *mem, int flags,
                       R_RES_CAND_LIST **list)
{
    if (!handle || !handle->method)
        return R_ERROR_NULL_ARG;
    return handle->method->lookup(handle, type, subtype, mem, flags, list);
}

unsigned int r_res_table_entry_count(const R_RES_TABLE *handle)
{
    return handle && handle->data ? handle->data->count : 0;
}

int r_res_table_entry_items(const R_RES_TABLE *handle, int32_t type, int32_t subtype, unsigned int *count)
{
    if (!handle || !count)
        return R_ERROR_NULL_ARG;
    uint32_t pos = 0;
    if (!handle->data || !find_entry(handle->data, type, subtype, &pos))
        return R_ERROR_NOT_FOUND;
    *count = handle->data->entries[pos].n;
    return R_ERROR_NONE;
}

}  // extern "C"
