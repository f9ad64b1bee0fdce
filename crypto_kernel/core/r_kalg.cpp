/*
 * Kernel algorithm object: the base operations shared by every kind, the
 * binding to implementation resources and the calls through them.
 */
#include "crypto_kernel/core/r_kalg.h"

#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "r_cr.h"
#include "r_pkey.h"
#include "r_skey.h"

#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/* Identifiers kept as {length, data} parameters and as 32-bit parameters. */
bool is_bytes_param(int id)
{
    return id == 18183 || id == 18186 || id == 18187 || id == 18434 || id == 30204 || id == 30205;
}

bool is_u32_param(int id)
{
    return (id >= 18188 && id <= 18194) || id == 18432 || id == 18433 || id == 18435 || id == 18436;
}

int find_param(R_KALG *obj, int id, R_ITEM_RECORD **out)
{
    return r_item_list_find(obj->params, R_KALG_PARAM_ITEM_ID, id, nullptr, out, 0);
}

/* The handler of a parameter item: first at its remembered index. */
const R_KALG_PARAM_HANDLER *handler_for(const R_KALG *obj, int id, int hint, int *index)
{
    const R_KALG_HANDLER_LIST *hl = obj->handlers;
    if (!hl || !hl->records)
        return nullptr;
    if (hint >= 0 && static_cast<uint32_t>(hint) < hl->count && hl->records[hint].id == id) {
        if (index)
            *index = hint;
        return &hl->records[hint];
    }
    for (uint32_t i = 0; i < hl->count; ++i)
        if (hl->records[i].id == id) {
            if (index)
                *index = static_cast<int>(i);
            return &hl->records[i];
        }
    return nullptr;
}

/* Stores a parameter item in place of any earlier one. */
int store_param(R_KALG *obj, int id, int index, const void *data, int len, int flags)
{
    return r_item_list_add(obj->params, R_KALG_PARAM_ITEM_ID, id, index, data, len, flags | R_ITEM_REPLACE);
}

void remove_param(R_KALG *obj, int id)
{
    r_item_list_remove(obj->params, R_KALG_PARAM_ITEM_ID, id);
}

int set_bytes_param(R_KALG *obj, int id, const void *value, int index)
{
    if (!value) {
        remove_param(obj, id);
        return R_ERROR_NONE;
    }
    const auto *v = static_cast<const R_ITEM *>(value);
    if (!v->data && v->len)
        return R_ERROR_NULL_ARG;
    /* A value of the length already kept overwrites the kept copy where it
     * lies: a kept object given a new value of the same size for every
     * message (an expected tag) takes no allocation for it. */
    R_ITEM_RECORD *p = nullptr;
    if (v->len && find_param(obj, id, &p) == R_ERROR_NONE && p->type == index && p->data &&
        (p->flags & R_ITEM_FLAG_OWNS_DATA) && p->len == static_cast<int32_t>(v->len)) {
        std::memmove(p->data, v->data, v->len);
        return R_ERROR_NONE;
    }
    return store_param(obj, id, index, v->data, static_cast<int>(v->len), R_ITEM_COPY);
}

int get_bytes_param(R_KALG *obj, int id, void *out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *p = nullptr;
    const int st = find_param(obj, id, &p);
    if (st)
        return st;
    auto *o = static_cast<R_ITEM *>(out);
    o->data = p->data;
    o->len = static_cast<unsigned int>(p->len);
    return R_ERROR_NONE;
}

int set_u32_param(R_KALG *obj, int id, const void *value, int index)
{
    if (!value)
        return R_ERROR_NULL_ARG;
    uint32_t v;
    std::memcpy(&v, value, sizeof v);
    return store_param(obj, id, index, nullptr, static_cast<int>(v), 0);
}

int get_u32_param(R_KALG *obj, int id, void *out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *p = nullptr;
    const int st = find_param(obj, id, &p);
    if (st)
        return st;
    *static_cast<uint32_t *>(out) = static_cast<uint32_t>(p->len);
    return R_ERROR_NONE;
}

/* What r_kalg_new allocates: the object followed by its lists, which
 * r_item_list_free empties without freeing (they do not own themselves). */
struct KalgBlock {
    R_KALG obj;
    R_ITEM_LIST params;
    R_ITEM_LIST values;
};
static_assert(offsetof(KalgBlock, obj) == 0, "the object starts its block");

/* Empties a list of the object; a list that never held anything has
 * nothing to give back. */
void free_list(R_ITEM_LIST *list)
{
    if (list && (list->items || list->buf || list->count || (list->flags & R_ITEM_LIST_FLAG_OWNS_SELF)))
        r_item_list_free(list);
}

/* A new object's block zeroed with plain vector stores: at this size a
 * string instruction's start-up costs more than the stores themselves. */
void zero_block(KalgBlock *block)
{
#if defined(__SSE2__)
    constexpr size_t kVectors = sizeof *block / sizeof(__m128i);
    auto *v = reinterpret_cast<__m128i *>(block);
    const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 32
    for (size_t i = 0; i < kVectors; ++i)
        _mm_storeu_si128(v + i, zero);
    std::memset(v + kVectors, 0, sizeof *block % sizeof(__m128i));
#else
    std::memset(block, 0, sizeof *block);
#endif
}

/* The control and release slots of an object made from a resource. */
int resobj_ctrl(void *o, int cmd)
{
    using Fn = int (*)(void *, int, int, void *);
    auto fn = reinterpret_cast<Fn>(r_obj_slot(o, R_OBJ_SLOT_CONTROL));
    return fn ? fn(o, cmd, 0, nullptr) : R_ERROR_NOT_SUPPORTED;
}

void resobj_free(void *o)
{
    using Fn = void (*)(void *);
    auto fn = reinterpret_cast<Fn>(r_obj_slot(o, R_OBJ_SLOT_RELEASE));
    if (fn)
        fn(o);
}

void kalg_release(R_KALG *o)
{
    if (o && o->method && o->method->free)
        o->method->free(o);
}

int ensure_status(R_KALG *obj)
{
    return obj->status ? R_ERROR_NONE : r_status_list_new(obj->mem, &obj->status);
}

void release_params(R_KALG *obj)
{
    if (!obj->params)
        return;
    for (int i = 0; i < obj->params->count; ++i) {
        R_ITEM_RECORD *p = obj->params->items[i];
        if (p->id != R_KALG_PARAM_ITEM_ID)
            continue;
        const R_KALG_PARAM_HANDLER *h = handler_for(obj, p->sub_id, p->type, nullptr);
        if (h && h->release)
            h->release(obj, p);
    }
}

int cctx_get_info(R_CR_CTX *c, int id, void *out)
{
    if (!c || !c->method || !c->method->get_info)
        return R_ERROR_NOT_SUPPORTED;
    return c->method->get_info(c, id, out);
}

/* Keeps a copy of the caller's progress record, or drops the one kept when
 * the record has no function. */
int set_progress(R_KALG *obj, const R_CR_PROGRESS_CB *cb)
{
    if (!cb)
        return R_ERROR_NULL_ARG;
    if (!cb->fn) {
        r_item_list_remove(obj->values, R_KALG_PROGRESS_ITEM_ID, R_KALG_PROGRESS_ITEM_SUB);
        return R_ERROR_NONE;
    }
    return r_item_list_add(obj->values, R_KALG_PROGRESS_ITEM_ID, R_KALG_PROGRESS_ITEM_SUB, 0, cb,
                           static_cast<int>(sizeof *cb), R_ITEM_COPY | R_ITEM_REPLACE);
}

/* The settings kept as parameters pass to another object of the same
 * class; parameters that hold objects take a reference of their own. */
int copy_params(R_KALG *from, R_KALG *to)
{
    int st = R_ERROR_NONE;
    for (int i = 0; st == R_ERROR_NONE && i < from->params->count; ++i) {
        R_ITEM_RECORD *p = from->params->items[i];
        st = r_item_list_add_item(to->params, p, R_ITEM_REPLACE);
        if (st)
            break;
        const R_KALG_PARAM_HANDLER *h = handler_for(from, p->sub_id, p->type, nullptr);
        if (h && h->release == r_kalg_param_release_kalg && p->data) {
            auto *k = reinterpret_cast<R_KALG *>(p->data);
            st = k->method->ctrl(k, R_KALG_CTRL_ADD_REF, 0, nullptr);
        } else if (h && h->release == r_kalg_param_release_resobj && p->data) {
            st = r_obj_up_ref(p->data);
        }
        if (st) /* the copy must not release what it holds no reference to */
            r_item_list_remove(to->params, p->id, p->sub_id);
    }
    return st;
}

/* The slot a request's answer is kept in. */
R_KALG_AVAIL_SLOT &avail_slot(R_KALG_AVAIL_CACHE *cache, uint32_t kind, int32_t alg_id, uint32_t flags)
{
    const uint32_t h = (static_cast<uint32_t>(alg_id) * 0x9e3779b1u) ^ (kind * 0x85ebca6bu) ^ (flags * 0xc2b2ae35u);
    return cache->slots[(h >> 16) % R_KALG_AVAIL_SLOTS];
}

struct AvailAnswer {
    const R_RES_ITEM *item;
    uint32_t ident, generation;
    uint32_t room, features; /* features 0: the room is not known */
};

/* The answer kept for the request under the current search generation, if
 * any: a slot being written or written over while read is a miss. */
bool avail_lookup(R_KALG_AVAIL_CACHE *cache, uint32_t kind, int32_t alg_id, uint32_t flags, AvailAnswer *out)
{
    R_KALG_AVAIL_SLOT &s = avail_slot(cache, kind, alg_id, flags);
    const uint32_t seq = s.seq.load(std::memory_order_acquire);
    if (seq & 1u)
        return false;
    const uint32_t generation = s.generation.load(std::memory_order_relaxed);
    const bool same = s.kind.load(std::memory_order_relaxed) == kind &&
                      s.alg_id.load(std::memory_order_relaxed) == alg_id &&
                      s.flags.load(std::memory_order_relaxed) == flags;
    const AvailAnswer a = {s.item.load(std::memory_order_relaxed), s.ident.load(std::memory_order_relaxed), generation,
                           s.room.load(std::memory_order_relaxed), s.features.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.seq.load(std::memory_order_relaxed) != seq || !same || generation == 0 || !a.item ||
        generation != r_res_search_generation() || !r_kalg_item_still_usable(a.item))
        return false;
    *out = a;
    return true;
}

/* Keeps an answer; a slot another thread is writing is left to it. */
void avail_store(R_KALG_AVAIL_CACHE *cache, uint32_t kind, int32_t alg_id, uint32_t flags, const AvailAnswer &a)
{
    R_KALG_AVAIL_SLOT &s = avail_slot(cache, kind, alg_id, flags);
    uint32_t seq = s.seq.load(std::memory_order_relaxed);
    if ((seq & 1u) || !s.seq.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire))
        return;
    std::atomic_thread_fence(std::memory_order_release);
    s.generation.store(a.generation, std::memory_order_relaxed);
    s.kind.store(kind, std::memory_order_relaxed);
    s.alg_id.store(alg_id, std::memory_order_relaxed);
    s.flags.store(flags, std::memory_order_relaxed);
    s.ident.store(a.ident, std::memory_order_relaxed);
    s.item.store(a.item, std::memory_order_relaxed);
    s.room.store(a.room, std::memory_order_relaxed);
    s.features.store(a.features, std::memory_order_relaxed);
    s.seq.store(seq + 2, std::memory_order_release);
}

/* What a new object reads of its crypto context: one answer from a context
 * that gives it, else each piece asked for on its own. */
struct CtxAnswers {
    R_KALG_CCTX_NEW_INFO info;
};

void ctx_answers(R_CR_CTX *cctx, CtxAnswers *a)
{
    R_KALG_CCTX_NEW_INFO &i = a->info;
    i = R_KALG_CCTX_NEW_INFO{nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0};
    if (cctx_get_info(cctx, R_CR_CTX_INFO_NEW_OBJECT, &i) == R_ERROR_NONE)
        return;
    i = R_KALG_CCTX_NEW_INFO{nullptr, nullptr, nullptr, nullptr, 0, 0, 1, 0};
    if (cctx_get_info(cctx, R_CR_CTX_INFO_MEM, &i.mem) != R_ERROR_NONE)
        i.mem = nullptr;
    if (cctx_get_info(cctx, R_CR_CTX_INFO_AVAIL_CACHE, &i.answers) != R_ERROR_NONE)
        i.answers = nullptr;
    if (cctx_get_info(cctx, R_CR_CTX_INFO_LOCK_SET, &i.locks) != R_ERROR_NONE)
        i.locks = nullptr;
    if (cctx_get_info(cctx, R_CR_CTX_INFO_TAG, &i.tag) != R_ERROR_NONE)
        i.tag = nullptr;
    i.has_value = cctx_get_info(cctx, R_CR_CTX_INFO_VALUE, &i.value) == R_ERROR_NONE;
}

/* The template record's three answers: read from the record where the
 * item's method hands it over, asked one by one otherwise. */
struct Template {
    const R_KALG_METHOD *method;
    uint32_t flags;
    const R_KALG_HANDLER_LIST *handlers;
};

int template_of(const R_RES_ITEM *item, Template *t)
{
    *t = Template{nullptr, 0, nullptr};
    const R_KALG_TEMPLATE *rec = nullptr;
    if (item->method == r_kalg_template_method)
        rec = static_cast<const R_KALG_TEMPLATE *>(item->impl);
    else if (r_res_item_ctrl(item, R_KALG_TMPL_CMD_RECORD, &rec) != R_ERROR_NONE)
        rec = nullptr;
    if (rec) {
        *t = Template{rec->method, rec->flags, &rec->handlers};
    } else {
        const void *table = nullptr;
        const int st = r_res_item_ctrl(item, R_RES_CMD_GET_IMPL, &table);
        if (st)
            return st;
        t->method = static_cast<const R_KALG_METHOD *>(table);
        r_res_item_ctrl(item, R_KALG_TMPL_CMD_FLAGS, &t->flags);
        r_res_item_ctrl(item, R_KALG_TMPL_CMD_HANDLERS, &t->handlers);
    }
    return t->method ? R_ERROR_NONE : R_ERROR_NOT_SUPPORTED;
}

/* One released digest object and one released cipher object per thread,
 * each kept for the next new object of the same algorithm from the same
 * context: a message's object then costs no allocation, no zeroing of its
 * block and no availability search. The kept object is released as any
 * other first (its bound implementation's state wiped and given back, its
 * reference to its context dropped), so that it holds nothing of its
 * context's: a cipher object's release wipes its key schedule with the rest
 * of its state. Its block comes from the plain heap and goes back there
 * whenever it is dropped, at the latest when its thread ends. It is taken
 * again only while the answer its availability check found still stands:
 * the same context (by address and serial), the same search generation
 * (resources, filters, the library's mode), the item still usable and the
 * processor features its room was sized under. */
struct ParkedObject {
    R_KALG *obj;
    const R_CR_CTX *cctx; /* compared only: no reference is held */
    uint64_t ctx_serial;
    /* The layout of the bound data the object's room held, which restore
     * puts back when the object is taken (null: none kept). */
    void (*restore)(R_KALG *obj, const void *keep);
    alignas(16) unsigned char keep[R_KALG_KEEP_MAX];

    void drop()
    {
        R_KALG *o = obj;
        obj = nullptr;
        restore = nullptr;
        if (o)
            r_mem_heap_free(o, nullptr);
    }
};

/* The kinds an object is kept for, each in its own place. */
constexpr int kParkDigest = 0;
constexpr int kParkCipher = 1;
constexpr int kParkKinds = 2;

int park_slot(uint32_t kind)
{
    return kind == R_CR_CLASS_DIGEST ? kParkDigest : kind == R_CR_CLASS_CIPHER ? kParkCipher : -1;
}

struct ParkedObjects {
    ParkedObject slot[kParkKinds];
    bool armed;  /* the thread's end will free the kept objects */
    bool closed; /* the thread is ending: nothing is kept any more */
};

/* Plain data, so that reaching it costs no initialisation check; the
 * thread's end frees what it keeps through the guard below, which each
 * thread arms when it first keeps an object. Objects released after the
 * guard has run (by destructors that run later) are freed, not kept. */
thread_local ParkedObjects t_parked;

struct ParkedObjectsGuard {
    ~ParkedObjectsGuard()
    {
        t_parked.closed = true;
        for (ParkedObject &p : t_parked.slot)
            p.drop();
    }
};
thread_local ParkedObjectsGuard t_parked_guard;

/* An item list of the object's that never held anything. */
bool list_untouched(const R_ITEM_LIST *list)
{
    return list && !list->items && !list->buf && list->count == 0 && !(list->flags & R_ITEM_LIST_FLAG_OWNS_SELF);
}

/* Gives up the data a kept object holds of its last binding: it lies in the
 * object's room, which is left all zeros as for an unbound object. */
void drop_kept_state(R_KALG *obj)
{
    if (obj->impl_state != R_KALG_IMPL_STATE_KEPT)
        return;
    r_mem_cleanse(obj->room, obj->room_size);
    obj->impl_state = 0;
    obj->impl_ctx = nullptr;
    obj->room_busy = 0;
}

/* Keeps a released object for reuse when it is a plain digest or cipher
 * object: made without creation flags or filters, holding no parameters,
 * values, status or context value, its bound data gone, its block from the
 * plain heap. */
bool park(R_KALG *obj, void (*restore)(R_KALG *obj, const void *keep), const unsigned char *keep)
{
    const int kind = park_slot(obj->method->kind);
    if (kind < 0 || !obj->cctx || obj->ctx_serial == 0 || obj->state_flags || obj->nfilters || obj->filters ||
        obj->status || obj->impl || obj->impl_ctx || obj->room_busy || !obj->room || !obj->avail_item ||
        obj->room_features == 0 || obj->ctx_value || !list_untouched(obj->params) || !list_untouched(obj->values) ||
        !obj->mem || obj->mem->method != r_mem_heap_method())
        return false;
    ParkedObjects &all = t_parked;
    if (all.closed)
        return false;
    if (!all.armed) {
        /* taking the guard's address makes it and its destructor for this
         * thread */
        volatile const void *guard = &t_parked_guard;
        (void)guard;
        all.armed = true;
    }
    ParkedObject &p = all.slot[kind];
    R_CR_CTX *cctx = obj->cctx;
    p.drop(); /* the newest is kept */
    obj->cctx = nullptr;
    obj->locks = nullptr;
    p.obj = obj;
    p.cctx = cctx;
    p.ctx_serial = obj->ctx_serial;
    p.restore = restore;
    if (restore)
        std::memcpy(p.keep, keep, sizeof p.keep);
    /* The object's reference goes as on any release; the context may go
     * with it, and may release (and keep) objects of its own meanwhile. */
    if (cctx->method && cctx->method->free)
        cctx->method->free(cctx);
    return true;
}

/* The kept object when it answers this request as a new one would. */
R_KALG *take_parked(R_CR_CTX *cctx, const R_KALG_CCTX_NEW_INFO &info, const R_RES_ITEM *tmpl_item, R_MEM *mem,
                    int32_t alg_id, uint32_t flags, const R_RES_ITEM *impl_item)
{
    if (impl_item || (flags & R_KALG_FLAG_CREATION_ONLY) || info.serial == 0 || info.has_value || info.has_progress)
        return nullptr;
    R_KALG *o = nullptr;
    ParkedObject *p = nullptr;
    for (ParkedObject &slot : t_parked.slot) {
        if (slot.obj && slot.cctx == cctx && slot.ctx_serial == info.serial && slot.obj->tmpl_item == tmpl_item &&
            slot.obj->alg_id == alg_id && slot.obj->cap_flags == flags && slot.obj->mem == mem) {
            p = &slot;
            o = slot.obj;
            break;
        }
    }
    if (!o)
        return nullptr;
    p->obj = nullptr;
    auto *const restore = p->restore;
    p->restore = nullptr;
    if (o->avail_generation != r_res_search_generation() || o->room_features != r_cpu_features_generation() ||
        !r_kalg_item_still_usable(o->avail_item) || !cctx->method->ctrl ||
        cctx->method->ctrl(cctx, R_CR_CTX_CTRL_ADD_REF, 0, nullptr) != R_ERROR_NONE) {
        r_mem_heap_free(o, nullptr);
        return nullptr;
    }
    o->refs = 1;
    o->cctx = cctx;
    if (restore) {
        o->room_busy = 1;
        restore(o, p->keep);
        o->impl_state = R_KALG_IMPL_STATE_KEPT;
    }
    if (o->tmpl_flags & R_KALG_TMPL_USE_LOCKS)
        o->locks = info.locks;
    if (info.tag)
        std::memcpy(o->tag, info.tag, sizeof o->tag);
    else
        std::memset(o->tag, 0, sizeof o->tag);
    return o;
}

}  // namespace

extern "C" {

int r_kalg_item_still_usable(const R_RES_ITEM *item)
{
    if (!item || (item->flags & R_RES_FLAG_DISABLED) || (item->provider && item->provider->disabled))
        return 0;
    return !item->data_match || item->data_match(item, nullptr) == 0;
}

namespace {

/* Keyed answers share the availability slots under kinds of their own:
 * kinds are small numbers, so the marked ones never meet a plain kind. */
constexpr uint32_t kKeyedKind = 0x100u;
constexpr uint32_t kKeyClassShift = 9;

R_KALG_AVAIL_CACHE *answers_of(R_CR_CTX *cctx)
{
    R_KALG_AVAIL_CACHE *answers = nullptr;
    if (!cctx || cctx_get_info(cctx, R_CR_CTX_INFO_AVAIL_CACHE, &answers) != R_ERROR_NONE)
        return nullptr;
    return answers;
}

}  // namespace

int r_kalg_keyed_lookup(R_CR_CTX *cctx, uint32_t kind, int32_t alg_id, uint32_t ident, uint32_t key_class,
                        const R_RES_ITEM **out)
{
    R_KALG_AVAIL_CACHE *answers = answers_of(cctx);
    AvailAnswer a = {nullptr, 0, 0, 0, 0};
    if (!answers || !out ||
        !avail_lookup(answers, kind | kKeyedKind | key_class << kKeyClassShift, alg_id, ident, &a) || a.ident != ident)
        return 0;
    *out = a.item;
    return 1;
}

void r_kalg_keyed_store(R_CR_CTX *cctx, uint32_t kind, int32_t alg_id, uint32_t ident, uint32_t key_class,
                        const R_RES_ITEM *item, uint32_t generation)
{
    R_KALG_AVAIL_CACHE *answers = answers_of(cctx);
    if (!answers || !item || generation == 0)
        return;
    avail_store(answers, kind | kKeyedKind | key_class << kKeyClassShift, alg_id, ident,
                AvailAnswer{item, ident, generation, 0, 0});
}

int r_kalg_template_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    const auto *t = static_cast<const R_KALG_TEMPLATE *>(item->impl);
    if (!t)
        return R_ERROR_NOT_SUPPORTED;
    switch (cmd) {
    case R_RES_CMD_GET_IMPL: *static_cast<const void **>(out) = t->method; return R_ERROR_NONE;
    case R_KALG_TMPL_CMD_FLAGS: *static_cast<uint32_t *>(out) = t->flags; return R_ERROR_NONE;
    case R_KALG_TMPL_CMD_HANDLERS: *static_cast<const R_KALG_HANDLER_LIST **>(out) = &t->handlers; return R_ERROR_NONE;
    case R_KALG_TMPL_CMD_RECORD: *static_cast<const R_KALG_TEMPLATE **>(out) = t; return R_ERROR_NONE;
    case R_KALG_TMPL_CMD_OPT1:
    case R_KALG_TMPL_CMD_OPT2: {
        const void *p = cmd == R_KALG_TMPL_CMD_OPT1 ? t->opt1 : t->opt2;
        if (!p)
            return R_ERROR_NOT_SUPPORTED;
        *static_cast<const void **>(out) = p;
        return R_ERROR_NONE;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int r_kalg_new(R_CR_CTX *cctx, const R_RES_ITEM *tmpl_item, R_MEM *mem, int kind, int32_t alg_id, uint32_t flags,
               const R_RES_ITEM *impl_item, R_KALG **out)
{
    if (!cctx || !cctx->method || !tmpl_item || !out)
        return R_ERROR_NULL_ARG;
    (void)kind; /* the template's table names the kind */
    CtxAnswers ctx;
    ctx_answers(cctx, &ctx);
    if (!mem)
        mem = ctx.info.mem;
    if (!mem)
        return R_ERROR_NULL_ARG;
    if (R_KALG *kept = take_parked(cctx, ctx.info, tmpl_item, mem, alg_id, flags, impl_item)) {
        *out = kept;
        return R_ERROR_NONE;
    }
    Template tmpl;
    int st = template_of(tmpl_item, &tmpl);
    if (st)
        return st;
    const R_KALG_METHOD *method = tmpl.method;
    const uint32_t tmpl_flags = tmpl.flags;

    /* A class that answers availability without an object is asked before
     * the object is made, and the implementation it found sizes the room
     * the object keeps for its bound data. */
    const bool ask_first =
        (tmpl_flags & R_KALG_TMPL_ASK_FIRST) && !(tmpl_flags & R_KALG_TMPL_BIND_AT_NEW) && !impl_item && method->op8;
    uint32_t room = 0;
    AvailAnswer found = {nullptr, 0, 0, 0, 0};
    /* The context keeps the answers: an object of an algorithm asked for
     * before under the same search generation is made without a search. */
    R_KALG_AVAIL_CACHE *answers = ask_first ? ctx.info.answers : nullptr;
    if (ask_first && !(answers && avail_lookup(answers, method->kind, alg_id, flags, &found))) {
        R_KALG probe{};
        probe.method = method;
        probe.cctx = cctx;
        probe.alg_id = alg_id;
        probe.mem = mem;
        probe.cap_flags = flags & ~R_KALG_FLAG_CREATION_ONLY;
        probe.tmpl_item = tmpl_item;
        probe.tmpl_flags = tmpl_flags;
        uint32_t asked = flags;
        int answer = 0;
        if (method->op8(&probe, &asked, &answer) != R_ERROR_NONE || answer != 2)
            return R_ERROR_NOT_AVAILABLE;
        found = {probe.avail_item, probe.avail_ident, probe.avail_generation, 0, 0};
    }
    if (ask_first) {
        // The room is measured again when the processor features the item's
        // record was chosen by have changed since it was kept.
        const uint32_t features = r_cpu_features_generation();
        if (found.item && found.features == features && features != 0) {
            room = found.room;
        } else {
            if (found.item && r_res_item_ctrl(found.item, R_KALG_ITEM_CMD_STATE_SIZE, &room) != R_ERROR_NONE)
                room = 0;
            constexpr uint32_t kRoomMost = 4096; /* larger data takes a block of its own */
            if (room > kRoomMost)
                room = 0;
            found.room = room;
            found.features = features;
            if (answers && found.item)
                avail_store(answers, method->kind, alg_id, flags, found);
        }
    }

    /* The object, its two item lists and the room are one block: a
     * message's object costs one allocation. The room is zeroed by whoever
     * takes it. */
    constexpr uint32_t kRoomAt = (sizeof(KalgBlock) + 15u) & ~15u;
    void *p = nullptr;
    st = R_MEM_alloc(mem, kRoomAt + room, &p);
    if (st)
        return st;
    auto *block = static_cast<KalgBlock *>(p);
    zero_block(block);
    auto *obj = &block->obj;
    obj->mem = mem;
    obj->refs = 1;
    obj->tmpl_item = tmpl_item;
    obj->method = method;
    if (room) {
        obj->room = static_cast<unsigned char *>(p) + kRoomAt;
        obj->room_size = room;
    }
    obj->avail_item = found.item;
    obj->avail_ident = found.ident;
    obj->avail_generation = found.generation;
    obj->room_features = room ? found.features : 0;
    obj->ctx_serial = ctx.info.serial;

    obj->alg_id = alg_id;
    obj->cap_flags = flags & ~R_KALG_FLAG_CREATION_ONLY;
    /* the lists are zeroed with the block: they need only their memory */
    block->params.mem = mem;
    block->values.mem = mem;
    obj->params = &block->params;
    obj->values = &block->values;

    if (cctx->method->ctrl)
        st = cctx->method->ctrl(cctx, R_CR_CTX_CTRL_ADD_REF, 0, nullptr);
    if (st == R_ERROR_NONE)
        obj->cctx = cctx;

    if (st == R_ERROR_NONE) {
        obj->handlers = tmpl.handlers;
        obj->tmpl_flags = tmpl_flags;
        if (flags & R_KALG_FLAG_NO_LOCKS)
            obj->state_flags |= R_KALG_STATE_NO_LOCKS;
        else if (obj->tmpl_flags & R_KALG_TMPL_USE_LOCKS)
            obj->locks = ctx.info.locks;

        if (ctx.info.tag)
            std::memcpy(obj->tag, ctx.info.tag, sizeof obj->tag);
        if (ctx.info.has_value) {
            obj->ctx_value = ctx.info.value;
            obj->method->set_info(obj, R_KALG_INFO_CTX_VALUE, &ctx.info.value); /* kinds may keep it */
        }

        if (flags & R_KALG_FLAG_SOFTWARE_ONLY)
            st = r_cr_add_filter(obj, &r_cr_filter_software_only, nullptr, 0);
        else if (flags & R_KALG_FLAG_HARDWARE_ONLY)
            st = r_cr_add_filter(obj, &r_cr_filter_hardware_only, nullptr, 0);
        /* the context's progress callback, which the object keeps a copy of */
        R_CR_PROGRESS_CB progress = {nullptr, nullptr};
        if (st == R_ERROR_NONE && ctx.info.has_progress &&
            cctx_get_info(cctx, R_CR_CTX_INFO_ID_PROGRESS_CB, &progress) == R_ERROR_NONE && progress.fn)
            st = set_progress(obj, &progress);
    }

    if (st == R_ERROR_NONE) {
        if (obj->tmpl_flags & R_KALG_TMPL_BIND_AT_NEW) {
            st = obj->method->op7 ? obj->method->op7(obj, impl_item, nullptr) : R_ERROR_NOT_SUPPORTED;
        } else if (!impl_item && !ask_first) {
            int answer = 0;
            const int av = obj->method->op8 ? obj->method->op8(obj, &flags, &answer) : R_ERROR_NOT_SUPPORTED;
            if (av != R_ERROR_NONE || answer != 2)
                st = R_ERROR_NOT_AVAILABLE;
        }
    }
    if (st) {
        r_kalg_free(obj);
        return st;
    }
    *out = obj;
    return R_ERROR_NONE;
}

int r_kalg_state_alloc(R_KALG *obj, uint32_t size, int zero, void **out)
{
    if (!obj || !out)
        return R_MEM_KERR_NULL_ARG;
    if (obj->room && !obj->room_busy && size <= obj->room_size) {
        obj->room_busy = 1;
        if (zero)
            std::memset(obj->room, 0, size);
        *out = obj->room;
        return 0;
    }
    return r_mem_alloc(out, size, obj->mem, zero ? R_MEM_FLAG_ZERO : 0);
}

void r_kalg_state_release(R_KALG *obj, void *p)
{
    if (!obj || !p)
        return;
    if (p == obj->room)
        obj->room_busy = 0;
    else
        r_mem_free(p, obj->mem);
}

int r_kalg_free(R_KALG *obj)
{
    return r_kalg_free_keeping(obj, nullptr);
}

int r_kalg_free_keeping(R_KALG *obj, const R_KALG_KEEP_HOOKS *hooks)
{
    if (!obj)
        return R_ERROR_NONE;
    if (r_lock_add(obj->locks, R_LOCK_KALG_REFS, &obj->refs, -1) > 0)
        return R_ERROR_NONE;
    // Bound data that can be wiped in place is laid out again when the
    // kept object is taken, so that its next binding costs no setting up;
    // the wipe takes its keys and message state as a release would.
    alignas(16) unsigned char keep[R_KALG_KEEP_MAX];
    void (*restore)(R_KALG *, const void *) = nullptr;
    if (hooks && obj->impl && obj->impl_state == 1 && !obj->status && obj->impl_ctx == obj->room && obj->room_busy &&
        hooks->rewind(obj, keep) == R_ERROR_NONE) {
        obj->impl = nullptr;
        obj->impl_item = nullptr;
        obj->impl_state = 0;
        obj->impl_ctx = nullptr;
        obj->room_busy = 0;
        restore = hooks->restore;
    } else {
        r_cr_impl_release(obj);
        drop_kept_state(obj);
    }
    if (park(obj, restore, keep))
        return R_ERROR_NONE;
    release_params(obj);
    free_list(obj->params);
    free_list(obj->values);
    if (obj->filters)
        R_MEM_free(obj->mem, obj->filters);
    if (obj->status)
        r_status_list_free(obj->status);
    R_CR_CTX *cctx = obj->cctx;
    obj->method = nullptr;
    R_MEM_free(obj->mem, obj);
    if (cctx && cctx->method && cctx->method->free)
        cctx->method->free(cctx);
    return R_ERROR_NONE;
}

int r_kalg_dup(R_KALG *obj, R_MEM *mem, R_KALG **out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    r_status_list_clear(obj->status);
    if (!obj->impl || !obj->impl->copy_state) {
        obj->method->report_error(obj, 0, 4, 0);
        return R_ERROR_NOT_SUPPORTED;
    }
    R_KALG *n = nullptr;
    int st = obj->method->new_obj(obj->cctx, obj->tmpl_item, mem ? mem : obj->mem, static_cast<int>(obj->method->kind),
                                  obj->alg_id, obj->cap_flags, obj->impl_item, &n);
    if (st)
        return st;
    n->state_flags = obj->state_flags;
    n->ctx_value = obj->ctx_value;
    n->locks = obj->locks;
    std::memcpy(n->tag, obj->tag, sizeof n->tag);
    st = copy_params(obj, n);
    if (st == R_ERROR_NONE && !n->impl)
        st = r_cr_impl_bind(n, obj->impl_item);
    if (st == R_ERROR_NONE)
        st = r_cr_impl_apply_params(n);
    if (st == R_ERROR_NONE)
        st = obj->impl->copy_state(obj, n, nullptr);
    if (st) {
        n->method->free(n);
        return st;
    }
    *out = n;
    return R_ERROR_NONE;
}

int r_kalg_new_like(R_KALG *tmpl, uint32_t flags, R_KALG **out)
{
    if (!tmpl || !tmpl->method || !out)
        return R_ERROR_NULL_ARG;
    R_KALG *n = nullptr;
    int st = tmpl->method->new_obj(tmpl->cctx, tmpl->tmpl_item, tmpl->mem, static_cast<int>(tmpl->method->kind),
                                   tmpl->alg_id, flags, tmpl->impl_item, &n);
    if (st)
        return st;
    std::memcpy(n->tag, tmpl->tag, sizeof n->tag);
    st = copy_params(tmpl, n);
    /* an object bound at creation takes the settings now, the others when
     * they bind */
    if (st == R_ERROR_NONE && n->impl)
        st = r_cr_impl_apply_params(n);
    if (st) {
        n->method->free(n);
        return st;
    }
    *out = n;
    return R_ERROR_NONE;
}

int r_kalg_get_info(R_KALG *obj, int id, void *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    if (is_bytes_param(id))
        return get_bytes_param(obj, id, out);
    if (is_u32_param(id))
        return get_u32_param(obj, id, out);
    switch (id) {
    case R_KALG_INFO_TAG: *static_cast<const unsigned char **>(out) = obj->tag; return R_ERROR_NONE;
    case R_KALG_INFO_KIND: *static_cast<int32_t *>(out) = static_cast<int32_t>(obj->method->kind); return R_ERROR_NONE;
    case R_KALG_INFO_ALG_ID:
        *static_cast<int32_t *>(out) = obj->impl_item ? obj->impl_item->subtype : obj->alg_id;
        return R_ERROR_NONE;
    case R_KALG_INFO_IDENTIFIER:
        *static_cast<uint32_t *>(out) = obj->impl_item ? obj->impl_item->identifier : obj->cap_flags;
        return R_ERROR_NONE;
    case R_KALG_INFO_STATE_FLAGS: *static_cast<uint32_t *>(out) = obj->state_flags; return R_ERROR_NONE;
    case R_KALG_INFO_VALUE_1: {
        R_ITEM_RECORD *v = nullptr;
        const int st = r_item_list_find(obj->values, 1, 0, nullptr, &v, 0);
        if (st)
            return st;
        *static_cast<int32_t *>(out) = v->len;
        return R_ERROR_NONE;
    }
    case R_KALG_INFO_MEM: *static_cast<R_MEM **>(out) = obj->mem; return R_ERROR_NONE;
    case R_KALG_INFO_CTX: *static_cast<R_CR_CTX **>(out) = obj->cctx; return R_ERROR_NONE;
    case R_CR_INFO_ID_PROGRESS_CB: {
        const R_CR_PROGRESS_CB *cb = r_kalg_progress(obj);
        if (!cb)
            return R_ERROR_NOT_FOUND;
        *static_cast<R_CR_PROGRESS_CB *>(out) = *cb;
        return R_ERROR_NONE;
    }
    case R_KALG_INFO_PROVIDER_KIND:
        if (!obj->impl_item || !obj->impl_item->provider)
            return R_ERROR_INIT_NOT_CALLED;
        *static_cast<int32_t *>(out) = obj->impl_item->provider->kind;
        return R_ERROR_NONE;
    case R_KALG_INFO_PROVIDER_NAME:
        if (obj->impl_item && obj->impl_item->provider) {
            auto *o = static_cast<R_ITEM *>(out);
            o->len = obj->impl_item->provider->name_len;
            o->data = reinterpret_cast<unsigned char *>(const_cast<char *>(obj->impl_item->provider->name));
            return R_ERROR_NONE;
        }
        return get_bytes_param(obj, id, out);
    case R_KALG_INFO_STATUS_LIST: *static_cast<R_STATUS_LIST **>(out) = obj->status; return R_ERROR_NONE;
    case R_KALG_INFO_TEMPLATE_ITEM: *static_cast<const R_RES_ITEM **>(out) = obj->tmpl_item; return R_ERROR_NONE;
    case 40209:
    case 40210: *static_cast<int32_t *>(out) = 0; return R_ERROR_NONE;
    default: break;
    }
    if (obj->impl) {
        if (!obj->impl->get_info) {
            obj->method->report_error(obj, 0, 8, 14);
            return R_ERROR_BAD_TYPE;
        }
        return obj->impl->get_info(obj, id, out);
    }
    const R_KALG_PARAM_HANDLER *h = handler_for(obj, id, -1, nullptr);
    if (!h || !h->get)
        return R_ERROR_BAD_TYPE;
    return h->get(obj, id, out);
}

int r_kalg_set_info(R_KALG *obj, int id, const void *value)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    if (is_bytes_param(id))
        return set_bytes_param(obj, id, value, -1);
    if (is_u32_param(id))
        return set_u32_param(obj, id, value, -1);
    switch (id) {
    case R_KALG_INFO_TAG:
        if (!value)
            return R_ERROR_NULL_ARG;
        std::memcpy(obj->tag, value, sizeof obj->tag);
        return R_ERROR_NONE;
    case R_KALG_INFO_VALUE_1: {
        if (!value)
            return R_ERROR_NULL_ARG;
        int32_t v;
        std::memcpy(&v, value, sizeof v);
        return r_item_list_add(obj->values, 1, 0, 0, nullptr, v, R_ITEM_REPLACE);
    }
    case R_KALG_INFO_PROVIDER_NAME: {
        int st = set_bytes_param(obj, id, value, -1);
        if (st)
            return st;
        R_ITEM_RECORD *p = nullptr;
        if (value && find_param(obj, id, &p) != R_ERROR_NONE)
            return R_ERROR_FAILED;
        /* Without a name the filter keeps everything (and never points at a
         * removed parameter). */
        return r_cr_add_filter(obj, &r_cr_provider_filter, value ? p : nullptr, 1);
    }
    case R_KALG_INFO_BYTES_16: {
        if (!value)
            return R_ERROR_NULL_ARG;
        auto *v = static_cast<R_ITEM *>(const_cast<void *>(value));
        int st =
            r_item_list_add(obj->values, 16, 0, 0, v->data, static_cast<int>(v->len), R_ITEM_COPY | R_ITEM_REPLACE);
        if (st)
            return st;
        R_ITEM_RECORD *stored = nullptr;
        if (r_item_list_find(obj->values, 16, 0, nullptr, &stored, 0) != R_ERROR_NONE)
            return R_ERROR_FAILED;
        v->data = stored->data;
        return R_ERROR_NONE;
    }
    case R_CR_INFO_ID_PROGRESS_CB: return set_progress(obj, static_cast<const R_CR_PROGRESS_CB *>(value));
    case 40209:
    case 40210: return R_ERROR_NONE;
    default: break;
    }
    int index = -1;
    const R_KALG_PARAM_HANDLER *h = handler_for(obj, id, -1, &index);
    if (obj->impl) {
        if (!obj->impl->set_info) {
            obj->method->report_error(obj, 0, 8, 13);
            return R_ERROR_BAD_TYPE;
        }
        const int st = obj->impl->set_info(obj, id, value);
        if (h && h->set)
            h->set(obj, id, value, index);
        return st;
    }
    if (!h || !h->set)
        return R_ERROR_BAD_TYPE;
    return h->set(obj, id, value, index);
}

int r_kalg_ctrl(R_KALG *obj, int cmd, int flag, void *arg)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_KALG_CTRL_ADD_REF: r_lock_add(obj->locks, R_LOCK_KALG_REFS, &obj->refs, 1); return R_ERROR_NONE;
    case R_KALG_CTRL_ADD_FILTER: {
        const auto *pair = static_cast<const R_RES_FILTER_PAIR *>(arg);
        if (!pair)
            return R_ERROR_NULL_ARG;
        return r_cr_add_filter(obj, pair->filter, pair->data, flag);
    }
    case R_KALG_CTRL_CLEAR_STATUS: return obj->status ? r_status_list_clear(obj->status) : R_ERROR_NONE;
    case R_KALG_CTRL_COPY_STATUS: return r_cr_copy_status(obj, static_cast<R_KALG *>(arg));
    case R_KALG_CTRL_GIVE_FILTERS: {
        auto *other = static_cast<R_KALG *>(arg);
        if (!other)
            return R_ERROR_NULL_ARG;
        for (uint32_t i = 0; i < obj->nfilters; ++i) {
            const int st = other->method->ctrl(other, R_KALG_CTRL_ADD_FILTER, 0, &obj->filters[i]);
            if (st)
                return st;
        }
        return R_ERROR_NONE;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

R_CR_PROGRESS_CB *r_kalg_progress(R_KALG *obj)
{
    R_ITEM_RECORD *cb = nullptr;
    if (!obj || !obj->values ||
        r_item_list_find(obj->values, R_KALG_PROGRESS_ITEM_ID, R_KALG_PROGRESS_ITEM_SUB, nullptr, &cb, 0) !=
            R_ERROR_NONE ||
        !cb->data || cb->len != static_cast<int>(sizeof(R_CR_PROGRESS_CB)))
        return nullptr;
    return reinterpret_cast<R_CR_PROGRESS_CB *>(cb->data);
}

void r_kalg_report_error(R_KALG *obj, int lib, int reason, int func)
{
    if (!obj || ensure_status(obj) != R_ERROR_NONE)
        return;
    R_STATUS *s = r_status_new(obj->mem, lib, func, reason, nullptr, 0);
    if (s && r_status_list_add(obj->status, s) != R_ERROR_NONE)
        r_status_free(s);
}

int r_cr_copy_status(R_KALG *obj, R_KALG *other)
{
    if (!obj || !other)
        return R_ERROR_NULL_ARG;
    R_STATUS_LIST *list = nullptr;
    int st = other->method->get_info(other, R_KALG_INFO_STATUS_LIST, &list);
    if (st)
        return st;
    R_STATUS *src = list ? r_status_list_next(list, 0) : nullptr;
    if (!src)
        return R_ERROR_NONE;
    uint32_t code = 0;
    const char *file = nullptr;
    int line = 0;
    r_status_get_code(src, &code);
    r_status_get_data(src, &file, &line);
    if ((st = ensure_status(obj)) != R_ERROR_NONE)
        return st;
    R_STATUS *copy =
        r_status_new(obj->mem, static_cast<int>(R_ERR_GET_LIB(code)), static_cast<int>(R_ERR_GET_FUNC(code)),
                     static_cast<int>(R_ERR_GET_REASON(code)), file, line);
    if (!copy)
        return R_ERROR_ALLOC_FAILURE;
    st = r_status_list_add(obj->status, copy);
    if (st)
        r_status_free(copy);
    return st;
}

/* ---- binding ---- */

int r_res_find_filtered(R_CR_CTX *cctx, R_MEM *mem, int32_t type, int32_t subtype, uint32_t identifier,
                        const void *data, uint32_t nfilters, const R_RES_FILTER_PAIR *filters, const R_RES_ITEM **out)
{
    if (!cctx || !cctx->method || !out)
        return R_ERROR_NULL_ARG;
    if (!mem) {
        const int st = cctx_get_info(cctx, R_CR_CTX_INFO_MEM, &mem);
        if (st)
            return st;
    }
    if (!cctx->method->find)
        return R_ERROR_NOT_SUPPORTED;
    const R_RES_REQUEST req = {type, subtype, identifier, data, nfilters, filters};
    R_RES_CAND_LIST stack;
    r_res_cand_init(&stack);
    R_RES_CAND_LIST *list = &stack;
    const int st = cctx->method->find(cctx, mem, &req, &list);
    if (st == R_ERROR_NONE)
        *out = r_res_cand_items(list)[0];
    r_res_cand_free(list, &stack, mem);
    return st;
}

int r_cr_find_alg_impl_item(int kind, R_CR_CTX *cctx, int32_t alg_id, uint32_t flags, int *answer,
                            const R_RES_ITEM **found)
{
    if (!answer)
        return R_ERROR_NULL_ARG;
    *answer = 0;
    if (found)
        *found = nullptr;
    // the class's own kind first, then the provider choice
    R_RES_FILTER_PAIR pairs[2] = {{&r_cr_filter_kind, reinterpret_cast<void *>(static_cast<uintptr_t>(kind))},
                                  {nullptr, nullptr}};
    if (flags & R_KALG_FLAG_SOFTWARE_ONLY)
        pairs[1].filter = &r_cr_filter_software_only;
    else if (flags & R_KALG_FLAG_HARDWARE_ONLY)
        pairs[1].filter = &r_cr_filter_hardware_only;
    const R_RES_ITEM *item = nullptr;
    int st = r_res_find_filtered(cctx, nullptr, R_RES_TYPE_ALG_IMPL, alg_id, flags & ~R_KALG_FLAG_CREATION_ONLY,
                                 nullptr, pairs[1].filter ? 2 : 1, pairs, &item);
    if (st == R_ERROR_NOT_FOUND)
        return R_ERROR_NONE;
    if (st)
        return st;
    const void *impl = nullptr;
    if (R_RES_ITEM_get_impl(item, &impl) == R_ERROR_NONE && impl &&
        static_cast<const R_KALG_IMPL *>(impl)->kind == static_cast<uint32_t>(kind)) {
        *answer = 2;
        if (found)
            *found = item;
    }
    return R_ERROR_NONE;
}

int r_cr_find_alg_impl(int kind, R_CR_CTX *cctx, int32_t alg_id, uint32_t flags, int *answer)
{
    return r_cr_find_alg_impl_item(kind, cctx, alg_id, flags, answer, nullptr);
}

namespace {

/* A key's information beside its search filter (R_PKEY_INFO_ID_RES_FILTER):
 * the data handed to that filter. */
constexpr int kKeyInfoFilterData = 2043;

/* Searches with the object's filters plus one more pair. */
int find_with_extra(R_KALG *obj, int32_t type, int32_t alg_id, uint32_t flags, const R_RES_FILTER *extra,
                    void *extra_data, const void *data, const R_RES_ITEM **out)
{
    R_RES_FILTER_PAIR stack[8];
    R_RES_FILTER_PAIR *pairs = stack;
    const uint32_t n = obj->nfilters + (extra ? 1 : 0) + 1;
    if (n > 8) {
        void *p = nullptr;
        const int st = R_MEM_alloc(obj->mem, n * sizeof(R_RES_FILTER_PAIR), &p);
        if (st)
            return st;
        pairs = static_cast<R_RES_FILTER_PAIR *>(p);
    }
    for (uint32_t i = 0; i < obj->nfilters; ++i)
        pairs[i] = obj->filters[i];
    if (extra)
        pairs[obj->nfilters] = {extra, extra_data};
    pairs[n - 1] = {&r_cr_filter_kind, reinterpret_cast<void *>(static_cast<uintptr_t>(obj->method->kind))};
    const int st = r_res_find_filtered(obj->cctx, obj->mem, type, alg_id, flags, data, n, pairs, out);
    if (pairs != stack)
        R_MEM_free(obj->mem, pairs);
    return st;
}

}  // namespace

int r_cr_find_alg_impl_obj(R_KALG *obj, int32_t type, int32_t alg_id, uint32_t flags, const R_RES_ITEM **out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    return find_with_extra(obj, type, alg_id, flags, nullptr, nullptr, nullptr, out);
}

int r_cr_find_alg_impl_key(R_KALG *obj, int32_t type, int32_t alg_id, uint32_t flags, void *key, const R_RES_ITEM **out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    const R_RES_FILTER *filter = nullptr;
    void *fdata = nullptr;
    if (key) {
        using GetInfo = int (*)(void *, int, void *);
        auto get = reinterpret_cast<GetInfo>(r_obj_slot(key, R_OBJ_SLOT_CTRL));
        if (get && get(key, R_PKEY_INFO_ID_RES_FILTER, &filter) == R_ERROR_NONE && filter)
            get(key, kKeyInfoFilterData, &fdata);
        else
            filter = nullptr;
    }
    return find_with_extra(obj, type, alg_id, flags & ~R_KALG_FLAG_CREATION_ONLY, filter, fdata, key, out);
}

int r_cr_find_alg_impl_skey(R_KALG *obj, int32_t type, int32_t alg_id, uint32_t flags, void *skey,
                            const R_RES_ITEM **out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    const R_RES_FILTER *filter = nullptr;
    void *fdata = nullptr;
    if (skey) {
        using GetInfo = int (*)(void *, int, void *);
        auto get = reinterpret_cast<GetInfo>(r_obj_slot(skey, R_OBJ_SLOT_CTRL));
        if (get && get(skey, R_SKEY_INFO_ID_PROVIDER_FILTER, &filter) == R_ERROR_NONE && filter)
            get(skey, R_SKEY_INFO_ID_FILTER_DATA, &fdata);
        else
            filter = nullptr;
    }
    return find_with_extra(obj, type, alg_id, flags & ~R_KALG_FLAG_CREATION_ONLY, filter, fdata, skey, out);
}

int r_cr_impl_call(R_KALG *obj, uint32_t mask, int cmd, void *arg)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    const int st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, obj->alg_id, obj->cap_flags & mask,
                                       nullptr, obj->nfilters, obj->filters, &item);
    if (st) {
        obj->method->report_error(obj, 0, 1, 1);
        return st;
    }
    if (!item->method)
        return R_ERROR_NOT_SUPPORTED;
    return item->method(item, cmd, arg);
}

int r_res_item_prepare_approved(const R_RES_ITEM *item, void *ctx, int second_use, void *data)
{
    if (!item)
        return R_ERROR_NULL_ARG;
    if (item->type != R_RES_TYPE_ALG_IMPL || !(item->flags & R_RES_FLAG_APPROVED_ALL))
        return R_ERROR_NONE;
    R_RES_PREPARE_ARG arg = {R_RES_PREPARE_VERSION, ctx,
                             second_use ? R_RES_PREPARE_SECOND_USE : R_RES_PREPARE_FIRST_USE, data};
    return r_res_item_ctrl(item, R_RES_CMD_PREPARE_APPROVED, &arg);
}

int r_cr_impl_bind(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item)
        return R_ERROR_NULL_ARG;
    const void *impl = nullptr;
    int st = R_RES_ITEM_get_impl(item, &impl);
    if (st)
        return st;
    return r_cr_impl_bind_record(obj, item, static_cast<const R_KALG_IMPL *>(impl));
}

int r_cr_impl_bind_record(R_KALG *obj, const R_RES_ITEM *item, const R_KALG_IMPL *impl)
{
    if (!obj || !item)
        return R_ERROR_NULL_ARG;
    if (!impl)
        return R_ERROR_NOT_SUPPORTED;
    drop_kept_state(obj);
    int st = R_ERROR_NONE;
    obj->impl_item = item;
    obj->impl = impl;
    if (obj->impl->init) {
        st = obj->impl->init(obj, item);
        if (st)
            return st;
    }
    obj->impl_state = 1;
    return R_ERROR_NONE;
}

int r_cr_impl_bind_kept(R_KALG *obj, const R_RES_ITEM *item, const R_KALG_IMPL *impl)
{
    if (!obj || !item || !impl)
        return R_ERROR_NULL_ARG;
    if (obj->impl || obj->impl_state != R_KALG_IMPL_STATE_KEPT)
        return R_ERROR_BAD_VALUE;
    obj->impl_item = item;
    obj->impl = impl;
    obj->impl_state = 1;
    return r_cr_impl_apply_params(obj);
}

int r_cr_impl_apply_params(R_KALG *obj)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    if (!obj->handlers)
        return R_ERROR_BAD_TYPE;
    for (int i = 0; i < obj->params->count; ++i) {
        R_ITEM_RECORD *p = obj->params->items[i];
        if (p->id != R_KALG_PARAM_ITEM_ID)
            continue;
        int index = -1;
        const R_KALG_PARAM_HANDLER *h = handler_for(obj, p->sub_id, p->type, &index);
        if (!h || !h->apply)
            continue;
        const int st = h->apply(obj, p, index, h);
        if (st)
            return st;
    }
    return R_ERROR_NONE;
}

void r_cr_impl_release(R_KALG *obj)
{
    if (!obj)
        return;
    if (obj->status)
        r_status_list_clear(obj->status);
    r_cr_impl_drop(obj);
}

void r_cr_impl_drop(R_KALG *obj)
{
    if (!obj)
        return;
    if (obj->impl) {
        if (obj->impl_state && obj->impl->cleanup)
            obj->impl->cleanup(obj);
        obj->impl = nullptr;
        obj->impl_state = 0;
        obj->impl_item = nullptr;
    }
}

int r_cr_add_filter(R_KALG *obj, const R_RES_FILTER *filter, void *data, int replace)
{
    if (!obj || !filter)
        return R_ERROR_NULL_ARG;
    if (replace)
        for (uint32_t i = 0; i < obj->nfilters; ++i)
            if (obj->filters[i].filter == filter) {
                obj->filters[i].data = data;
                return R_ERROR_NONE;
            }
    /* Keep room for one more pair: requests append the key's filter. */
    if (obj->nfilters + 1 >= obj->filter_cap) {
        const uint32_t cap = obj->filter_cap + 2;
        void *p = obj->filters;
        const int st = p ? R_MEM_realloc(obj->mem, obj->filter_cap * sizeof(R_RES_FILTER_PAIR),
                                         cap * sizeof(R_RES_FILTER_PAIR), &p)
                         : R_MEM_zalloc(obj->mem, cap * sizeof(R_RES_FILTER_PAIR), &p);
        if (st)
            return st;
        obj->filters = static_cast<R_RES_FILTER_PAIR *>(p);
        obj->filter_cap = cap;
    }
    obj->filters[obj->nfilters++] = {filter, data};
    return R_ERROR_NONE;
}

int r_item_list_for_each(R_ITEM_LIST *list, int id, R_ITEM_FOR_EACH_FN fn, void *user)
{
    if (!list || !fn)
        return R_ERROR_NULL_ARG;
    for (int i = 0; i < list->count; ++i) {
        R_ITEM_RECORD *item = list->items[i];
        if (id != 0 && item->id != id)
            continue;
        const int st = fn(item, user);
        if (st)
            return st;
    }
    return R_ERROR_NONE;
}

/* ---- generic parameter handlers ---- */

namespace {
int apply_to_impl(R_KALG *obj, int id, const void *value)
{
    if (!obj->impl || !obj->impl->set_info)
        return R_ERROR_NONE; /* nothing bound that could take it */
    return obj->impl->set_info(obj, id, value);
}
}  // namespace

int r_kalg_param_set_bytes(R_KALG *obj, int id, const void *value, int index)
{
    return obj ? set_bytes_param(obj, id, value, index) : R_ERROR_NULL_ARG;
}

int r_kalg_param_get_bytes(R_KALG *obj, int id, void *out)
{
    return obj ? get_bytes_param(obj, id, out) : R_ERROR_NULL_ARG;
}

int r_kalg_param_apply_bytes(R_KALG *obj, R_ITEM_RECORD *p, int, const R_KALG_PARAM_HANDLER *)
{
    R_ITEM v = {static_cast<unsigned int>(p->len), p->data};
    return apply_to_impl(obj, p->sub_id, &v);
}

int r_kalg_param_set_u32(R_KALG *obj, int id, const void *value, int index)
{
    return obj ? set_u32_param(obj, id, value, index) : R_ERROR_NULL_ARG;
}

int r_kalg_param_get_u32(R_KALG *obj, int id, void *out)
{
    return obj ? get_u32_param(obj, id, out) : R_ERROR_NULL_ARG;
}

int r_kalg_param_apply_u32(R_KALG *obj, R_ITEM_RECORD *p, int, const R_KALG_PARAM_HANDLER *)
{
    const uint32_t v = static_cast<uint32_t>(p->len);
    return apply_to_impl(obj, p->sub_id, &v);
}

int r_kalg_param_set_byte(R_KALG *obj, int id, const void *value, int index)
{
    if (!obj || !value)
        return R_ERROR_NULL_ARG;
    return store_param(obj, id, index, nullptr, *static_cast<const unsigned char *>(value), 0);
}

int r_kalg_param_get_byte(R_KALG *obj, int id, void *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *p = nullptr;
    const int st = find_param(obj, id, &p);
    if (st)
        return st;
    *static_cast<unsigned char *>(out) = static_cast<unsigned char>(p->len);
    return R_ERROR_NONE;
}

int r_kalg_param_apply_byte(R_KALG *obj, R_ITEM_RECORD *p, int, const R_KALG_PARAM_HANDLER *)
{
    const unsigned char v = static_cast<unsigned char>(p->len);
    return apply_to_impl(obj, p->sub_id, &v);
}

int r_kalg_param_set_ptr(R_KALG *obj, int id, const void *value, int index)
{
    if (!obj || !value)
        return R_ERROR_NULL_ARG;
    return store_param(obj, id, index, value, 0, 0);
}

int r_kalg_param_get_ptr(R_KALG *obj, int id, void *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *p = nullptr;
    const int st = find_param(obj, id, &p);
    if (st)
        return st;
    *static_cast<void **>(out) = p->data;
    return R_ERROR_NONE;
}

int r_kalg_param_apply_ptr(R_KALG *obj, R_ITEM_RECORD *p, int, const R_KALG_PARAM_HANDLER *)
{
    return apply_to_impl(obj, p->sub_id, p->data);
}

int r_kalg_param_set_kalg(R_KALG *obj, int id, const void *value, int index)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *old = nullptr;
    R_KALG *prev = find_param(obj, id, &old) == R_ERROR_NONE ? reinterpret_cast<R_KALG *>(old->data) : nullptr;
    auto *k = static_cast<R_KALG *>(const_cast<void *>(value));
    if (k) {
        int st = k->method->ctrl(k, R_KALG_CTRL_ADD_REF, 0, nullptr);
        if (st)
            return st;
        st = store_param(obj, id, index, k, 0, 0);
        if (st) {
            kalg_release(k);
            return st;
        }
    } else {
        remove_param(obj, id);
    }
    if (prev) /* also when the same object is set again: its older reference goes */
        kalg_release(prev);
    return R_ERROR_NONE;
}

int r_kalg_param_get_kalg(R_KALG *obj, int id, void *out)
{
    return r_kalg_param_get_ptr(obj, id, out);
}

int r_kalg_param_apply_kalg(R_KALG *obj, R_ITEM_RECORD *p, int, const R_KALG_PARAM_HANDLER *)
{
    return apply_to_impl(obj, p->sub_id, p->data);
}

void r_kalg_param_release_kalg(R_KALG *, R_ITEM_RECORD *p)
{
    if (p && p->data) {
        kalg_release(reinterpret_cast<R_KALG *>(p->data));
        p->data = nullptr;
    }
}

int r_kalg_param_set_resobj(R_KALG *obj, int id, const void *value, int index)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *old = nullptr;
    void *prev = find_param(obj, id, &old) == R_ERROR_NONE ? old->data : nullptr;
    void *o = const_cast<void *>(value);
    if (o) {
        /* Only objects that answer control 100 are kept. */
        int st = resobj_ctrl(o, 100);
        if (st)
            return st;
        st = store_param(obj, id, index, o, 0, 0);
        if (st)
            return st;
    } else {
        remove_param(obj, id);
    }
    if (prev && prev != o)
        resobj_free(prev);
    return R_ERROR_NONE;
}

int r_kalg_param_get_resobj(R_KALG *obj, int id, void *out)
{
    return r_kalg_param_get_ptr(obj, id, out);
}

int r_kalg_param_apply_resobj(R_KALG *obj, R_ITEM_RECORD *p, int, const R_KALG_PARAM_HANDLER *)
{
    return apply_to_impl(obj, p->sub_id, p->data);
}

void r_kalg_param_release_resobj(R_KALG *, R_ITEM_RECORD *p)
{
    if (p && p->data) {
        resobj_free(p->data);
        p->data = nullptr;
    }
}

}  // extern "C"
