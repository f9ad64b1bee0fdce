/*
 * The crypto context (resource (600, 100000)): the object through which
 * operation objects are made. It caches the implementation of each
 * operation class, holds the default random object and the entropy-based
 * seed random object of its library context, carries the minimum security
 * strengths, and answers strength questions from the comparable-strength
 * tables of NIST SP 800-57 Part 1.
 */
#include "crypto_kernel/r_ck_seam.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_rand.h"
#include "source/common/crypto/r_cr_ctx_int.h"
#include "source/common/crypto/r_cr_int.h"
#include "source/common/crypto/r_obj_calls.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr uint32_t kHasDefault = 0x2000000u, kHasSeed = 0x1000000u;
constexpr int kClasses = 14;

/* The reference word: the count in the low bits, and a mark set (under the
 * slot lock) once a random slot has held an object, whose references the
 * last release must look for. Both in one word, so that a release without
 * the lock sees the mark and the count of one moment. */
constexpr int32_t kRefCount = 0x3fffffff, kRefOwnMark = 0x40000000;

struct CrCtx {
    R_CR_CTX base;
    std::atomic<int32_t> refs; /* count | kRefOwnMark */
    R_MEM *mem;
    R_LOCK_SET *locks;
    uint32_t flags;
    int32_t min_first, min_second;
    R_LIB_CTX *lib;
    std::vector<R_RES_FILTER_PAIR> filters;
    R_CR *def_random;
    R_CR *seed_random;
    unsigned char value[16];
    void *attached;
    /* written once per class (the same item by every writer), read by every
     * new object without a lock */
    std::atomic<const R_RES_ITEM *> cache[kClasses + 1];
    std::mutex slots; /* the two random slots and the progress callback */
    R_CR_PROGRESS_CB progress;
    /* whether progress holds a function: a new object of a context without
     * one learns it without the lock */
    std::atomic<bool> has_progress;
    /* the kernel's availability answers for the objects made here */
    R_KALG_AVAIL_CACHE avail;
    /* this context among all made in the process, never 0 */
    uint64_t serial;
};

/* Serials of contexts: a released object a thread keeps for reuse holds no
 * reference to its context, and knows it again by address and serial. */
std::atomic<uint64_t> g_next_serial{1};

CrCtx *of(R_CR_CTX *c)
{
    return reinterpret_cast<CrCtx *>(c);
}

/* Strength rows {modulus bits, subgroup or curve bits, strength}. */
const int kRows[][3] = {{15360, 512, 256}, {7680, 384, 192}, {3072, 256, 128}, {2048, 224, 112}, {1024, 160, 80}};
const int kFine[][2] = {{13911, 256}, {12876, 248}, {11890, 240}, {10952, 232}, {10060, 224}, {9215, 216},
                        {8414, 208},  {7657, 200},  {6944, 192},  {6272, 184},  {5642, 176},  {5052, 168},
                        {4501, 160},  {3989, 152},  {3513, 144},  {3074, 136},  {2670, 128},  {2300, 120},
                        {1962, 112},  {1657, 104},  {1382, 96},   {1137, 88},   {919, 80}};

/* Random generator choice, in search order. */
const int kChoice[][2] = {{256, R_CR_ID_RANDOM_CTR},         {128, R_CR_ID_RANDOM_HMAC_SHA1},
                          {192, R_CR_ID_RANDOM_HMAC_SHA224}, {192, R_CR_ID_RANDOM_HMAC_SHA512_224},
                          {256, R_CR_ID_RANDOM_HMAC_SHA256}, {256, R_CR_ID_RANDOM_HMAC_SHA512_256},
                          {256, R_CR_ID_RANDOM_HMAC_SHA384}, {256, R_CR_ID_RANDOM_HMAC_SHA512}};

int ctx_find(R_CR_CTX *c, R_MEM *mem, const R_RES_REQUEST *req, R_RES_CAND_LIST **list);
int ctx_get_info(R_CR_CTX *c, int id, void *out);

/* The implementation of an operation class, cached after the first lookup. */
int class_item(CrCtx *x, int cls, const R_RES_ITEM **out)
{
    if (cls < 1 || cls > kClasses)
        return R_ERROR_BAD_VALUE;
    if (const R_RES_ITEM *known = x->cache[cls].load(std::memory_order_acquire)) {
        *out = known;
        return 0;
    }
    const R_RES_ITEM *item = nullptr;
    const int st = r_res_find_filtered(&x->base, x->mem, R_RES_TYPE_ALG_TEMPLATE, R_CR_RES_SUB_CLASS, 1u << cls,
                                       nullptr, 0, nullptr, &item);
    if (st)
        return st;
    x->cache[cls].store(item, std::memory_order_release);
    *out = item;
    return 0;
}

int new_cr(CrCtx *x, R_CR_NEW_REQUEST *req)
{
    const R_RES_ITEM *tmpl = nullptr;
    int st = class_item(x, req->cr_class, &tmpl);
    if (st)
        return st;
    const void *table = nullptr;
    if ((st = R_RES_ITEM_get_impl(tmpl, &table)) != 0)
        return st;
    const auto *m = static_cast<const R_KALG_METHOD *>(table);
    return m->new_obj(&x->base, tmpl, req->mem ? req->mem : x->mem, req->cr_class, req->alg_id, req->flags, nullptr,
                      reinterpret_cast<R_KALG **>(req->out));
}

/* Whether the context offers an algorithm of a class: the availability
 * entry of the class's implementation answers for a stand-in object of the
 * class in this context. A class without an implementation answers 0. */
int available(CrCtx *x, R_OBJ_AVAILABLE_ARG *q)
{
    if (!q || !q->result)
        return R_ERROR_NULL_ARG;
    *q->result = 0;
    const R_RES_ITEM *item = nullptr;
    int st = class_item(x, q->cr_class, &item);
    if (st == R_ERROR_NOT_FOUND)
        return 0;
    const void *table = nullptr;
    if (st == 0)
        st = R_RES_ITEM_get_impl(item, &table);
    const auto *m = static_cast<const R_KALG_METHOD *>(table);
    if (st || !m || !m->op8)
        return st;
    R_KALG probe{};
    probe.method = m;
    probe.cctx = &x->base;
    probe.alg_id = q->alg_id;
    probe.mem = x->mem;
    probe.locks = x->locks;
    uint32_t flags = static_cast<uint32_t>(q->flags);
    int answer = 0;
    st = m->op8(&probe, &flags, &answer);
    if (st == 0)
        *q->result = answer;
    return st;
}

int new_random(CrCtx *x, int alg, R_CR **out)
{
    R_CR_NEW_REQUEST req = {R_CR_CLASS_RANDOM, nullptr, alg, 0, out};
    int st = new_cr(x, &req);
    if (st == 0 && (st = r_cr_ensure_instantiated(*out)) != 0) {
        R_CR_free(*out);
        *out = nullptr;
    }
    return st;
}

/* Makes a slot's random object on first use; another thread's object wins. */
int slot_random(CrCtx *x, bool seed, R_CR **out)
{
    const uint32_t flag = seed ? kHasSeed : kHasDefault;
    R_CR **slot = seed ? &x->seed_random : &x->def_random;
    {
        std::lock_guard<std::mutex> g(x->slots);
        if (x->flags & flag) {
            *out = *slot;
            return 0;
        }
    }
    int st = 0;
    if (!seed) {
        R_CR *s = nullptr;
        if ((st = slot_random(x, true, &s)) != 0)
            return st;
    }
    R_CR *made = nullptr;
    if ((st = new_random(x, seed ? R_CR_ID_RANDOM_ENTROPY : R_CR_ID_RANDOM, &made)) != 0)
        return st;
    if (!seed) {
        int one = 1;
        R_CR_set_info(made, R_CR_INFO_ID_RANDOM_AUTO_TOPUP, &one);
    }
    std::unique_lock<std::mutex> g(x->slots);
    if (x->flags & flag) {
        g.unlock();
        R_CR_free(made);
        g.lock();
    } else {
        *slot = made;
        x->flags |= flag;
        x->refs.fetch_or(kRefOwnMark, std::memory_order_relaxed);
    }
    *out = *slot;
    return 0;
}

int strength_of(R_CR *r)
{
    int32_t s = 0;
    return R_CR_get_info(r, R_CR_INFO_ID_RANDOM_STRENGTH, &s) == 0 ? s : 0;
}

int random_of_strength(CrCtx *x, int strength, R_CR **out)
{
    {
        std::lock_guard<std::mutex> g(x->slots);
        if ((x->flags & kHasDefault) && strength_of(x->def_random) >= strength) {
            R_KALG *o = r_ck_obj(x->def_random);
            o->method->ctrl(o, R_KALG_CTRL_ADD_REF, 0, nullptr);
            *out = x->def_random;
            return 0;
        }
    }
    R_CR *found = nullptr;
    int st = R_ERROR_NOT_SUPPORTED;
    for (const auto &row : kChoice) {
        if (row[0] < strength)
            continue;
        R_CR_NEW_REQUEST req = {R_CR_CLASS_RANDOM, nullptr, row[1], 0, &found};
        st = new_cr(x, &req);
        if (st == 0) {
            int32_t s = row[0];
            const int sst = R_CR_set_info(found, R_CR_INFO_ID_RANDOM_STRENGTH, &s);
            st = sst == R_ERROR_NOT_SUPPORTED ? 0 : sst;
            if (st == 0)
                st = r_cr_ensure_instantiated(found);
            if (st == 0 && (st = R_CR_set_info(found, R_CR_INFO_ID_RANDOM_STRENGTH, &s)) == R_ERROR_NOT_SUPPORTED)
                st = 0;
            if (st) {
                R_CR_free(found);
                found = nullptr;
            }
        }
        if (st == 0)
            break;
        if (st != R_ERROR_NOT_FOUND && st != R_ERROR_NOT_AVAILABLE)
            return st;
    }
    if (!found)
        return R_ERROR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> g(x->slots);
    if (!(x->flags & kHasDefault)) {
        R_KALG *o = r_ck_obj(found);
        o->method->ctrl(o, R_KALG_CTRL_ADD_REF, 0, nullptr);
        x->def_random = found;
        x->flags |= kHasDefault;
        x->refs.fetch_or(kRefOwnMark, std::memory_order_relaxed);
    }
    *out = found;
    return 0;
}

/* References that the context's own random objects hold on it. */
int32_t own_references(CrCtx *x)
{
    int32_t n = 0;
    R_CR *seen[3] = {nullptr, nullptr, nullptr};
    auto count = [&](R_CR *r) {
        if (!r || r_ck_obj(r)->cctx != &x->base)
            return;
        for (R_CR *s : seen)
            if (s == r)
                return;
        seen[n++] = r;
    };
    count(x->def_random);
    count(x->seed_random);
    R_CR *e = nullptr;
    if (x->def_random && R_CR_get_info(x->def_random, R_CR_INFO_ID_RANDOM_ENTROPY_OBJ, &e) == 0)
        count(e);
    return n;
}

void ctx_release(CrCtx *x)
{
    x->filters.~vector();
    if (x->lib)
        R_LIB_CTX_delete(x->lib);
    R_MEM *mem = x->mem;
    x->slots.~mutex();
    ri_mem_clear_free(x, sizeof *x, mem);
}

/* Drops one reference; answers the count left. */
int32_t drop_ref(CrCtx *x)
{
    return (x->refs.fetch_sub(1, std::memory_order_acq_rel) - 1) & kRefCount;
}

void ctx_free(R_CR_CTX *c)
{
    CrCtx *x = of(c);
    if (!x)
        return;
    // Every operation object holds a reference. Dropping one that is not the
    // last needs no look at the random slots, and so no lock, while no slot
    // has held an object of its own or while more references remain than
    // the context's own random objects could hold (three at most).
    constexpr int32_t kOwnMost = 3;
    for (int32_t v = x->refs.load(std::memory_order_relaxed);;) {
        const int32_t n = v & kRefCount;
        if (n <= 1 || ((v & kRefOwnMark) && n <= kOwnMost + 1))
            break;
        if (x->refs.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return;
    }
    R_CR *def = nullptr, *seed = nullptr;
    {
        std::lock_guard<std::mutex> g(x->slots);
        const int32_t left = drop_ref(x);
        if (left > 0 && left == own_references(x)) {
            /* Only the context's own random objects keep it alive: let them
             * go, and their release frees the context. */
            def = x->def_random;
            seed = x->seed_random;
            x->def_random = x->seed_random = nullptr;
            x->flags &= ~(kHasDefault | kHasSeed);
        } else if (left > 0) {
            return;
        }
    }
    if (def || seed) {
        x->refs.fetch_add(1, std::memory_order_relaxed); /* held while the objects go */
        R_CR_free(def);
        R_CR_free(seed);
        if (drop_ref(x) > 0)
            return;
    }
    ctx_release(x);
}

int ctx_set_info(R_CR_CTX *c, int id, const void *value)
{
    CrCtx *x = of(c);
    switch (id) {
    case R_CR_CTX_INFO_ID_DEFAULT_RANDOM:
    case R_CR_CTX_INFO_ID_SEED_RANDOM: {
        R_CR *r = static_cast<R_CR *>(const_cast<void *>(value));
        if (r) {
            R_KALG *o = r_ck_obj(r);
            o->method->ctrl(o, R_KALG_CTRL_ADD_REF, 0, nullptr);
        }
        R_CR *old = nullptr;
        {
            std::lock_guard<std::mutex> g(x->slots);
            R_CR **slot = id == R_CR_CTX_INFO_ID_DEFAULT_RANDOM ? &x->def_random : &x->seed_random;
            old = *slot;
            *slot = r;
            x->flags |= id == R_CR_CTX_INFO_ID_DEFAULT_RANDOM ? kHasDefault : kHasSeed;
            if (r)
                x->refs.fetch_or(kRefOwnMark, std::memory_order_relaxed);
        }
        R_CR_free(old);
        return 0;
    }
    case R_CR_CTX_INFO_ID_TAG:
        if (!value)
            return R_ERROR_NULL_ARG;
        std::memcpy(x->value, value, sizeof x->value);
        return 0;
    case R_CR_CTX_INFO_VALUE: x->attached = const_cast<void *>(value); return 0;
    case R_CR_CTX_INFO_ID_PROGRESS_CB: {
        if (!value)
            return R_ERROR_NULL_ARG;
        const auto *cb = static_cast<const R_CR_PROGRESS_CB *>(value);
        std::lock_guard<std::mutex> g(x->slots);
        x->progress = cb->fn ? *cb : R_CR_PROGRESS_CB{nullptr, nullptr};
        x->has_progress.store(cb->fn != nullptr, std::memory_order_release);
        return 0;
    }
    case R_CR_CTX_INFO_ID_MIN_STRENGTH:
    case R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY:
    case R_CR_CTX_INFO_ID_MIN_STRENGTH_SIGN: {
        if (!value)
            return R_ERROR_NULL_ARG;
        const int32_t v = *static_cast<const int32_t *>(value);
        if (v >= 1 && v <= 79)
            return R_ERROR_BAD_STRENGTH;
        if (id != R_CR_CTX_INFO_ID_MIN_STRENGTH_SIGN)
            x->min_first = v;
        if (id != R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY)
            x->min_second = v;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int ctx_get_info(R_CR_CTX *c, int id, void *out)
{
    CrCtx *x = of(c);
    if (!out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CR_CTX_INFO_ID_DEFAULT_RANDOM: return slot_random(x, false, static_cast<R_CR **>(out));
    case R_CR_CTX_INFO_ID_SEED_RANDOM: return slot_random(x, true, static_cast<R_CR **>(out));
    case R_CR_CTX_INFO_ID_TAG: *static_cast<unsigned char **>(out) = x->value; return 0;
    case R_CR_CTX_INFO_ID_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = x->lib; return 0;
    case R_CR_CTX_INFO_MEM: *static_cast<R_MEM **>(out) = x->mem; return 0;
    /* Id 6 is read by operation objects as a 32-bit value: the attached
     * object is not handed out through it. */
    case R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY: *static_cast<int32_t *>(out) = x->min_first; return 0;
    case R_CR_CTX_INFO_ID_MIN_STRENGTH_SIGN: *static_cast<int32_t *>(out) = x->min_second; return 0;
    case R_CR_CTX_INFO_ID_PROGRESS_CB: {
        if (!x->has_progress.load(std::memory_order_acquire))
            return R_ERROR_NOT_FOUND;
        std::lock_guard<std::mutex> g(x->slots);
        if (!x->progress.fn)
            return R_ERROR_NOT_FOUND;
        *static_cast<R_CR_PROGRESS_CB *>(out) = x->progress;
        return 0;
    }
    case R_CR_CTX_INFO_LOCK_SET: *static_cast<R_LOCK_SET **>(out) = x->locks; return 0;
    case R_CR_CTX_INFO_GENERATION: return r_state_get_counter_value(static_cast<int32_t *>(out));
    case R_CR_CTX_INFO_AVAIL_CACHE: *static_cast<R_KALG_AVAIL_CACHE **>(out) = &x->avail; return 0;
    case R_CR_CTX_INFO_NEW_OBJECT: {
        /* Information 6 is not answered (see above); the progress callback
         * is looked up only when one is set. */
        auto *i = static_cast<R_KALG_CCTX_NEW_INFO *>(out);
        *i = R_KALG_CCTX_NEW_INFO{
            x->mem, &x->avail, x->locks, x->value, 0, 0, x->has_progress.load(std::memory_order_acquire), x->serial};
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int ctx_ctrl(R_CR_CTX *c, int cmd, int index, void *arg)
{
    CrCtx *x = of(c);
    if (!x)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CR_CTX_CTRL_ADD_REF: x->refs.fetch_add(1, std::memory_order_relaxed); return 0;
    case R_CR_CTX_CTRL_ADD_FILTER: {
        const auto *pair = static_cast<const R_RES_FILTER_PAIR *>(arg);
        if (!pair)
            return R_ERROR_NULL_ARG;
        x->filters.push_back(*pair);
        r_res_search_changed(); /* answers kept from searches without it go */
        return 0;
    }
    case R_CR_CTX_CTRL_NEW_CR:
        if (!arg)
            return R_ERROR_NULL_ARG;
        return new_cr(x, static_cast<R_CR_NEW_REQUEST *>(arg));
    case R_CR_CTX_CTRL_AVAILABLE: return available(x, static_cast<R_OBJ_AVAILABLE_ARG *>(arg));
    case R_CR_CTX_CTRL_DATA_WITHIN: {
        /* The context's own filters may read request data of their own. */
        auto *q = static_cast<R_KALG_DATA_WITHIN_ARG *>(arg);
        if (!q)
            return R_ERROR_NULL_ARG;
        q->answer = x->filters.empty() ? r_lib_ctx_search_data_within(x->lib, q->type, q->subtype, q->set, q->n) : 0;
        return 0;
    }
    case R_CR_CTX_CTRL_HANDLER_MAP: {
        const R_RES_ITEM *cls = nullptr;
        const int st = class_item(x, index, &cls);
        return st ? st : r_res_item_ctrl(cls, R_CR_CLASS_CMD_MAP, arg);
    }
    case R_CR_CTX_CTRL_RANDOM:
        if (!arg)
            return R_ERROR_NULL_ARG;
        return random_of_strength(x, index, static_cast<R_CR **>(arg));
    case R_CR_CTX_CTRL_STRENGTH_EC:
    case R_CR_CTX_CTRL_STRENGTH_MODULUS:
    case R_CR_CTX_CTRL_STRENGTH_PAIR: {
        auto *rec = static_cast<int32_t *>(arg);
        if (!rec)
            return R_ERROR_NULL_ARG;
        if (cmd == R_CR_CTX_CTRL_STRENGTH_EC)
            rec[2] = r_cr_strength_of_subgroup(rec[0]);
        else if (cmd == R_CR_CTX_CTRL_STRENGTH_MODULUS)
            rec[2] = r_cr_strength_of_modulus(rec[0]);
        else
            rec[2] = R_PKEY_strength_bits(rec[0], rec[1]);
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

/* Resource queries carry the context's filters before the request's own. */
int ctx_find(R_CR_CTX *c, R_MEM *mem, const R_RES_REQUEST *req, R_RES_CAND_LIST **list)
{
    CrCtx *x = of(c);
    if (!x || !req)
        return R_ERROR_NULL_ARG;
    if (x->filters.empty())
        return r_lib_ctx_call_find(x->lib, mem, req, list);
    std::vector<R_RES_FILTER_PAIR> all(x->filters);
    for (uint32_t i = 0; i < req->nfilters; ++i)
        all.push_back(req->filters[i]);
    const R_RES_REQUEST merged = {
        req->type, req->subtype, req->identifier, req->data, static_cast<uint32_t>(all.size()), all.data()};
    return r_lib_ctx_call_find(x->lib, mem, &merged, list);
}

int ctx_new(R_LIB_CTX *lib, R_MEM *mem, const R_RES_ITEM *, void *, void **out)
{
    if (!lib || !out)
        return R_ERROR_NULL_ARG;
    if (!mem && r_lib_ctx_get_info(lib, R_LIB_CTX_INFO_MEM, &mem) != 0)
        return R_ERROR_NULL_ARG;
    void *p = nullptr;
    int st = R_MEM_zalloc(mem, sizeof(CrCtx), &p);
    if (st)
        return st;
    CrCtx *x = new (p) CrCtx();
    x->base.method = &r_cr_ctx_method;
    x->refs = 1;
    x->mem = mem;
    x->serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
    r_lib_ctx_get_info(lib, R_LIB_CTX_INFO_LOCK_SET, &x->locks);
    r_lib_ctx_get_info(lib, R_LIB_CTX_INFO_OBSERVER, &x->attached);
    uint32_t a = 0, b = 0;
    r_lib_ctx_get_info(lib, R_LIB_CTX_INFO_STRENGTH_A, &a);
    r_lib_ctx_get_info(lib, R_LIB_CTX_INFO_STRENGTH_B, &b);
    x->min_first = static_cast<int32_t>(a);
    x->min_second = static_cast<int32_t>(b);
    if ((st = R_LIB_CTX_get_snapshot(lib, &x->lib)) != 0) {
        x->lib = nullptr;
        ctx_release(x);
        return st;
    }
    *out = x;
    return 0;
}

}  // namespace

extern "C" {

const R_KALG_CCTX_METHOD r_cr_ctx_method = {
    1, reinterpret_cast<void (*)(void)>(ctx_new), ctx_free, ctx_set_info, ctx_get_info, ctx_ctrl, ctx_find,
};

const R_RES_ITEM r_cr_ctx_item = {R_RES_TYPE_ALG_TEMPLATE, R_CR_RES_SUB_CTX,          0,       0,
                                  &r_res_provider_default, r_res_item_method_default, nullptr, &r_cr_ctx_method};

int r_cr_strength_of_subgroup(int bits)
{
    if (bits <= 0)
        return 0;
    for (const auto &row : kRows)
        if (bits >= row[1])
            return row[2];
    return 0;
}

int r_cr_strength_of_modulus(int bits)
{
    if (bits <= 0)
        return 0;
    for (const auto &row : kRows)
        if (bits == row[0])
            return row[2];
    for (const auto &row : kFine)
        if (bits >= row[0])
            return row[1];
    return 0;
}

int r_cr_modulus_for_strength(int strength)
{
    if (strength <= 0)
        return 0;
    if (strength <= 80)
        return 1024;
    if (strength <= 112)
        return 2048;
    if (strength <= 128)
        return 3072;
    if (strength <= 192)
        return 7680;
    return 15360;
}

int R_CR_CTX_get_default_random(R_CR_CTX *ctx, R_CR **out)
{
    if (!ctx || !ctx->method || !out)
        return R_ERROR_NULL_ARG;
    return ctx->method->get_info(ctx, R_CR_CTX_INFO_ID_DEFAULT_RANDOM, out);
}

int R_CR_CTX_random_of_strength(R_CR_CTX *ctx, int strength, R_CR **out)
{
    if (!ctx || !ctx->method || !out)
        return R_ERROR_NULL_ARG;
    return ctx->method->ctrl(ctx, R_CR_CTX_CTRL_RANDOM, strength, out);
}

}  // extern "C"
