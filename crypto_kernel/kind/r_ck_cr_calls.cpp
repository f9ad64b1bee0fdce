// Calls on operation objects that the kernel makes itself (releasing and
// asking random objects it holds, drawing random bytes, instantiating a
// random object once): the kernel reaches its own algorithm objects
// directly; the public R_CR functions of the toolkit's shared layer forward
// here.
#include "crypto_kernel/kind/r_ck_kind.h"

#include "r_cr.h"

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

/* The lock set of the object, or of its crypto context. */
static R_LOCK_SET *lock_set_of(R_KALG *o)
{
    if (o->locks)
        return o->locks;
    R_LOCK_SET *set = nullptr;
    if (o->cctx && o->cctx->method && o->cctx->method->get_info &&
        o->cctx->method->get_info(o->cctx, R_CR_CTX_INFO_LOCK_SET, &set) == 0)
        return set;
    return nullptr;
}

int r_cr_ensure_instantiated(R_CR *cr)
{
    R_KALG *o = r_ck_obj(cr);
    if (!o)
        return R_ERROR_NULL_ARG;
    if (o->state_flags & R_CR_STATE_INSTANTIATED)
        return 0;
    R_LOCK_SET *locks = lock_set_of(o);
    r_lock(locks, R_CK_LOCK_RANDOM_INIT);
    int st = 0;
    if (!(o->state_flags & R_CR_STATE_INSTANTIATED))
        st = r_ck_cr_desc_init(cr, nullptr);
    r_unlock(locks, R_CK_LOCK_RANDOM_INIT);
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

}  // extern "C"
