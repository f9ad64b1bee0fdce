/*
 * The crypto context R_CR_CTX, resource (600, 100000) of the default
 * provider: made from a library context, it creates crypto operation objects
 * through the class implementations (600, 100001, 1 << class) it caches, and
 * forwards resource queries to the read-only snapshot of its library context.
 * The default and seed random objects are not held here yet: get-info 0 and 1
 * answer 10008 and control 10007 finds no random object. Information 6 is
 * not answered: the algorithm objects read it as a 32-bit value.
 */
#include "source/common/crypto/r_cr_ctx.h"

#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_mem.h"

#include <cstring>

namespace {

constexpr int kClassMax = 14;
constexpr int kLockRefs = 1;
constexpr int32_t kStrengthFloor = 80; /* 1 to 79 are refused */

constexpr int kLibInfoMem = 8;
constexpr int kLibInfoLocks = 9;
constexpr int kLibInfoStrengthA = 41;
constexpr int kLibInfoStrengthB = 42;

enum CtxInfo {
    kInfoDefaultRandom = 0,
    kInfoSeedRandom = 1,
    kInfoValue16 = R_CR_CTX_INFO_TAG,
    kInfoLibCtx = 4,
    kInfoMem = R_CR_CTX_INFO_MEM,
    kInfoStrengthBoth = 7,
    kInfoStrengthA = 8,
    kInfoStrengthB = 9,
    kInfoLockSet = R_CR_CTX_INFO_LOCK_SET,
};

struct CrCtx {
    R_CR_CTX base;
    R_MEM *mem;
    int32_t refs;
    R_LOCK_SET *locks;
    R_LIB_CTX *lib; /* the read-only snapshot, one reference held */
    int32_t strength[2];
    unsigned char value16[16];
    const R_RES_ITEM *cache[kClassMax + 1];
};

CrCtx *self(R_CR_CTX *c)
{
    return reinterpret_cast<CrCtx *>(c);
}

void destroy(CrCtx *c)
{
    if (c->lib)
        R_LIB_CTX_delete(c->lib);
    R_MEM_free(c->mem, c);
}

void ctx_free(R_CR_CTX *ctx)
{
    CrCtx *c = self(ctx);
    if (r_lock_add(c->locks, kLockRefs, &c->refs, -1) <= 0)
        destroy(c);
}

int check_strength(int32_t v)
{
    return v >= 1 && v < kStrengthFloor ? R_ERROR_BAD_STRENGTH : 0;
}

int ctx_set_info(R_CR_CTX *ctx, int id, const void *value)
{
    CrCtx *c = self(ctx);
    if (!value)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoValue16: std::memcpy(c->value16, value, sizeof c->value16); return 0;
    case kInfoStrengthBoth:
    case kInfoStrengthA:
    case kInfoStrengthB: {
        const int32_t v = *static_cast<const int32_t *>(value);
        if (const int st = check_strength(v))
            return st;
        if (id != kInfoStrengthB)
            c->strength[0] = v;
        if (id != kInfoStrengthA)
            c->strength[1] = v;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int ctx_get_info(R_CR_CTX *ctx, int id, void *out)
{
    CrCtx *c = self(ctx);
    if (!out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoDefaultRandom:
    case kInfoSeedRandom: return R_ERROR_NOT_FOUND;
    case kInfoValue16: *static_cast<unsigned char **>(out) = c->value16; return 0;
    case kInfoLibCtx: *static_cast<R_LIB_CTX **>(out) = c->lib; return 0;
    case kInfoMem: *static_cast<R_MEM **>(out) = c->mem; return 0;
    case kInfoStrengthA:
    case kInfoStrengthB: *static_cast<int32_t *>(out) = c->strength[id - kInfoStrengthA]; return 0;
    case kInfoLockSet: *static_cast<R_LOCK_SET **>(out) = c->locks; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int ctx_find(R_CR_CTX *ctx, R_MEM *mem, const R_RES_REQUEST *request, R_RES_CAND_LIST **list)
{
    CrCtx *c = self(ctx);
    return r_lib_ctx_call_find(c->lib, mem ? mem : c->mem, request, list);
}

/* The class implementation of a class, looked up once and cached. */
int class_impl(CrCtx *c, int cr_class, const R_RES_ITEM **out)
{
    if (cr_class < 1 || cr_class > kClassMax)
        return R_ERROR_BAD_VALUE;
    if (!c->cache[cr_class]) {
        const R_RES_ITEM *item = nullptr;
        const int st = r_res_find_filtered(&c->base, c->mem, R_RES_TYPE_ALG_TEMPLATE, R_CR_RES_SUB_CLASS,
                                           1u << cr_class, nullptr, 0, nullptr, &item);
        if (st)
            return st;
        c->cache[cr_class] = item;
    }
    *out = c->cache[cr_class];
    return 0;
}

int new_cr(CrCtx *c, R_CR_NEW_REQUEST *req)
{
    if (!req || !req->out)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *tmpl = nullptr;
    int st = class_impl(c, req->cr_class, &tmpl);
    if (st)
        return st;
    const void *table = nullptr;
    if ((st = R_RES_ITEM_get_impl(tmpl, &table)) != 0)
        return st;
    const auto *m = static_cast<const R_KALG_METHOD *>(table);
    return m->new_obj(&c->base, tmpl, req->mem ? req->mem : c->mem, req->cr_class, req->alg_id, req->flags, nullptr,
                      reinterpret_cast<R_KALG **>(req->out));
}

int ctx_ctrl(R_CR_CTX *ctx, int cmd, int index, void *arg)
{
    CrCtx *c = self(ctx);
    switch (cmd) {
    case R_CR_CTX_CTRL_ADD_REF: r_lock_add(c->locks, kLockRefs, &c->refs, 1); return 0;
    case R_CR_CTX_CTRL_NEW_CR: return new_cr(c, static_cast<R_CR_NEW_REQUEST *>(arg));
    case R_CR_CTX_CTRL_HANDLER_MAP: {
        const R_RES_ITEM *cls = nullptr;
        const int st = class_impl(c, index, &cls);
        return st ? st : r_res_item_ctrl(cls, R_CR_CLASS_CMD_MAP, arg);
    }
    case R_CR_CTX_CTRL_RANDOM: return R_ERROR_NOT_FOUND;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int lib_get(R_LIB_CTX *lib, int id, void *out)
{
    return r_lib_ctx_call_get_info(lib, id, out);
}

int ctx_new(R_LIB_CTX *lib, R_MEM *mem, const R_RES_ITEM *item, void *arg, void **out);

const R_KALG_CCTX_METHOD kMethod = {
    1,
    reinterpret_cast<void (*)(void)>(&ctx_new),
    ctx_free,
    reinterpret_cast<void (*)(void)>(&ctx_set_info),
    ctx_get_info,
    ctx_ctrl,
    ctx_find,
};

int ctx_new(R_LIB_CTX *lib, R_MEM *mem, const R_RES_ITEM *, void *, void **out)
{
    if (!lib || !out)
        return R_ERROR_NULL_ARG;
    int st = 0;
    if (!mem && (st = lib_get(lib, kLibInfoMem, &mem)) != 0)
        return st;
    CrCtx *c = nullptr;
    if ((st = R_MEM_zalloc(mem, sizeof *c, reinterpret_cast<void **>(&c))) != 0)
        return st;
    c->base.method = &kMethod;
    c->mem = mem;
    c->refs = 1;
    R_LIB_CTX *snapshot = nullptr;
    if ((st = lib_get(lib, kLibInfoLocks, &c->locks)) == 0 && (st = R_LIB_CTX_get_snapshot(lib, &snapshot)) == 0)
        c->lib = snapshot;
    if (st == 0)
        st = lib_get(lib, kLibInfoStrengthA, &c->strength[0]);
    if (st == 0)
        st = lib_get(lib, kLibInfoStrengthB, &c->strength[1]);
    if (st) {
        destroy(c);
        return st;
    }
    *out = c;
    return 0;
}

}  // namespace

extern "C" {

const R_RES_ITEM r_cr_ctx_item = {R_RES_TYPE_ALG_TEMPLATE, R_CR_RES_SUB_CTX,          0,       0,
                                  &r_res_provider_default, r_res_item_method_default, nullptr, &kMethod};

}  // extern "C"
