// Calls on operation objects that the kernel makes itself (releasing and
// asking random objects it holds, drawing random bytes, instantiating a
// random object once): the kernel reaches its own algorithm objects
// directly; the public R_CR functions of the toolkit's shared layer forward
// here.
#include "crypto_kernel/kind/r_ck_kind.h"

#include "crypto_kernel/core/r_key_view.h"
#include "r_cr.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A generator shared by threads is instantiated on its first use, which may
// come on several threads at once, with or without a lock set installed. The
// thread that claims a generator binds it holding no lock: binding takes the
// generator's own lock, and a generator drawing bytes (holding that lock) may
// instantiate the one it draws its entropy from, so a lock held across binding
// would be taken in both orders. The other threads wait until the claim ends.
struct InitClaim {
    const R_KALG *obj;
    std::thread::id owner;
    InitClaim *next;
};
std::mutex g_claims_lock;
std::condition_variable g_claim_ended;
InitClaim *g_claims = nullptr;  // on the claimants' stacks

bool instantiated(const R_KALG *o)
{
    return (__atomic_load_n(&o->state_flags, __ATOMIC_ACQUIRE) & R_CR_STATE_INSTANTIATED) != 0;
}

InitClaim *claim_of(const R_KALG *o)
{
    for (InitClaim *c = g_claims; c != nullptr; c = c->next)
        if (c->obj == o)
            return c;
    return nullptr;
}

void unlink_claim(const InitClaim *claim)
{
    for (InitClaim **p = &g_claims; *p != nullptr; p = &(*p)->next)
        if (*p == claim) {
            *p = claim->next;
            return;
        }
}

}  // namespace

extern "C" {

int r_ck_cr_desc_init(R_CR *cr, void *record)
{
    R_KALG *o = r_ck_obj(cr);
    if (!o || !o->method)
        return R_ERROR_NULL_ARG;
    if (!o->method->op7)
        return R_ERROR_NOT_AVAILABLE;
    return o->method->op7(o, nullptr, record);
}

int r_ck_cr_free(R_CR *cr)
{
    R_KALG *o = r_ck_obj(cr);
    if (o && o->method && o->method->free)
        o->method->free(o);
    return 0;
}

int r_ck_cr_get_info(R_CR *cr, int id, void *out)
{
    R_KALG *o = r_ck_obj(cr);
    if (!o || !o->method || !out)
        return R_ERROR_NULL_ARG;
    return o->method->get_info(o, id, out);
}

int r_cr_ensure_instantiated(R_CR *cr)
{
    R_KALG *o = r_ck_obj(cr);
    if (!o)
        return R_ERROR_NULL_ARG;
    if (instantiated(o))
        return 0;
    InitClaim mine{o, std::this_thread::get_id(), nullptr};
    std::unique_lock<std::mutex> hold(g_claims_lock);
    for (;;) {
        if (instantiated(o))
            return 0;
        const InitClaim *other = claim_of(o);
        if (other == nullptr)
            break;
        if (other->owner == mine.owner) {  // asked again while binding it, on the binding thread
            hold.unlock();
            return r_ck_cr_desc_init(cr, nullptr);
        }
        g_claim_ended.wait(hold);
    }
    mine.next = g_claims;
    g_claims = &mine;
    hold.unlock();
    const int st = r_ck_cr_desc_init(cr, nullptr);
    hold.lock();
    unlink_claim(&mine);
    g_claim_ended.notify_all();
    return st;
}

int r_ck_cr_random_bytes(R_CR *cr, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    R_KALG *o = r_ck_obj(cr);
    if (!o || !o->method)
        return R_ERROR_NULL_ARG;
    if (static_cast<int>(o->method->kind) != R_CR_CLASS_RANDOM)
        return R_ERROR_BAD_TYPE;
    if ((!out && len) || !out_len)
        return R_ERROR_NULL_ARG;
    int st = r_cr_ensure_instantiated(cr);
    if (st)
        return st;
    if (!o->impl)
        return R_ERROR_INIT_NOT_CALLED;
    const R_CK_OP op = r_ck_kind_slot(r_ck_kind_of(o), R_CK_SLOT_ONESHOT);
    if (!op)
        return R_ERROR_NOT_AVAILABLE;
    return reinterpret_cast<R_CK_OP_RANDOM>(op)(o, len, 0, out, out_len);
}

int r_ck_sub_cr_new(R_KALG *obj, int cls, int32_t alg, uint32_t flags, R_CR **out)
{
    if (!obj || !obj->cctx || !obj->cctx->method || !obj->cctx->method->ctrl)
        return R_ERROR_NULL_ARG;
    R_CR_NEW_REQUEST req = {cls, obj->mem, alg, flags, out};
    return obj->cctx->method->ctrl(obj->cctx, R_CR_CTX_CTRL_NEW_CR, 0, &req);
}

int r_ck_sub_cr_status(R_KALG *obj, R_CR *inner, int st)
{
    if (st && inner && obj->method && obj->method->ctrl)
        obj->method->ctrl(obj, R_KALG_CTRL_COPY_STATUS, 0, inner);
    return st;
}

R_CK_OP r_ck_cr_slot(R_CR *cr, int slot)
{
    const R_KALG *o = r_ck_obj(cr);
    return o && o->impl ? r_ck_kind_slot(r_ck_kind_of(o), slot) : nullptr;
}

static int raw_key_get(R_CK_RAW_KEY *k, int id, void *out)
{
    if (!k || !out)
        return R_ERROR_NULL_ARG;
    if (id != R_CK_KEY_INFO_BYTES)
        return R_ERROR_NOT_SUPPORTED;
    *static_cast<R_ITEM *>(out) = k->bytes;
    return 0;
}

static const R_CK_RAW_KEY_METHOD kRawKeyMethod = {1, nullptr, nullptr, raw_key_get};

void r_ck_raw_key_init(R_CK_RAW_KEY *key, unsigned char *data, unsigned int len)
{
    key->method = &kRawKeyMethod;
    key->bytes.data = data;
    key->bytes.len = len;
}

int r_ck_pkeyval_strength_short(R_KALG *obj, int check_type, int32_t strength)
{
    constexpr int kCtxMinVerify = 8, kCtxMinSign = 9;
    const int id = (check_type == 1 || check_type == 4 || check_type == 7) ? kCtxMinVerify : kCtxMinSign;
    int32_t minimum = 0;
    if (!obj || !obj->cctx || !obj->cctx->method || !obj->cctx->method->get_info ||
        obj->cctx->method->get_info(obj->cctx, id, &minimum) != 0)
        return 0;
    return minimum > 0 && strength < minimum ? 1 : 0;
}

int r_ck_pkeyval_start(R_KALG *obj, const R_CK_PKEYVAL_START *start, int check_type, uint32_t request, uint32_t *checks,
                       uint32_t *result)
{
    constexpr uint32_t kValueChecks =
        R_CR_KEYVAL_PUBLIC | R_CR_KEYVAL_PRIVATE | R_CR_KEYVAL_GENERATOR | R_CR_KEYVAL_PQ | R_CR_KEYVAL_CURVE;
    constexpr uint32_t kBothValues = R_CR_KEYVAL_PUBLIC | R_CR_KEYVAL_PRIVATE;
    if (!start || !checks || !result)
        return R_ERROR_NULL_ARG;
    *result = 0;
    *checks = 0;
    if (!start->initialised)
        return R_ERROR_INIT_NOT_CALLED;
    uint32_t r = request & start->allowed;
    if (r & start->refused) {
        *result = r & start->refused;
        return 0;
    }
    if ((start->present & kBothValues) != kBothValues)
        r &= ~static_cast<uint32_t>(R_CR_KEYVAL_PAIR);
    const uint32_t wanted = r & kValueChecks;
    if (wanted == 0 || (wanted & ~start->present))
        return R_ERROR_BAD_DATA;
    if ((r & R_CR_KEYVAL_STRENGTH) && r_ck_pkeyval_strength_short(obj, check_type, start->strength)) {
        *result = R_CR_KEYVAL_STRENGTH;
        return 0;
    }
    *checks = r;
    return 0;
}

int r_ck_pkeyval_no_dup(R_KALG *, R_KALG *, const void *)
{
    return R_ERROR_NOT_SUPPORTED;
}

int r_ck_pkeyval_no_info(R_KALG *, int, void *)
{
    return R_ERROR_NOT_SUPPORTED;
}

int r_ck_pkeyval_random(int id, const void *value, R_CR **random, void **kernel)
{
    if (id != R_CR_INFO_ID_RANDOM)
        return R_ERROR_NOT_SUPPORTED;
    if (!value)
        return R_ERROR_NULL_ARG;
    R_CR *caller = const_cast<R_CR *>(static_cast<const R_CR *>(value));
    void *kr = nullptr;
    int owned = 0;
    if (r_ck_random_get_default(caller, &kr, &owned) != 0)
        return R_ERROR_NOT_SUPPORTED;
    *random = caller;
    *kernel = kr;
    return 0;
}

}  // extern "C"
