/*
 * Point services over a group's method record for callers holding affine
 * points in the public form: addition, doubling and negation, each converted
 * into the record's internal form and back.
 */
#include "crypto_kernel/ec/ec_obj.h"

namespace {

/* Runs op on the internal form of R (and of P when given), then brings the
 * result back, affine unless asked otherwise; R is changed only on success. */
template <typename Op>
int run(R_EC_POINT *R, const R_EC_POINT *P, unsigned int flags, R_EC_GROUP *group, Op op)
{
    if (group->status != 0)
        return group->status;
    const R_EC_METHOD *m = group->method;
    R_EC_POINT A, B;
    r_ec_point_init(&A, group->memory);
    r_ec_point_init(&B, group->memory);
    int rc = m->point_import(&A, R, group);
    if (rc == 0 && P != nullptr)
        rc = m->point_import(&B, P, group);
    if (rc == 0)
        rc = op(&A, &B);
    if (rc == 0 && !A.infinity && !(flags & RI_EC_POINT_PROJECTIVE))
        rc = m->point_make_affine(&A, group);
    if (rc == 0)
        rc = A.infinity ? r_ec_point_copy(R, &A, group) : m->point_export(R, &A, group);
    if (rc == 0)
        rc = group->status;
    r_ec_point_free(&A, 0);
    r_ec_point_free(&B, 0);
    return rc;
}

}  // namespace

extern "C" {

int ri_ec_point_add(R_EC_POINT *R, const R_EC_POINT *P, unsigned int flags, R_EC_GROUP *group)
{
    if (P->infinity)
        return group->status;
    if (R->infinity)
        return r_ec_point_copy(R, P, group);
    return run(R, P, flags, group,
               [group](R_EC_POINT *A, R_EC_POINT *B) { return group->method->point_add(A, B, group); });
}

int ri_ec_point_double_ex(R_EC_POINT *R, unsigned int flags, R_EC_GROUP *group)
{
    if (R->infinity)
        return group->status;
    return run(R, nullptr, flags, group,
               [group](R_EC_POINT *A, R_EC_POINT *) { return group->method->point_double(A, group); });
}

int ri_ec_point_negate_ex(R_EC_POINT *R, R_EC_GROUP *group)
{
    if (R->infinity)
        return group->status;
    return run(R, nullptr, 0, group,
               [group](R_EC_POINT *A, R_EC_POINT *) { return group->method->point_negate(A, group); });
}

}  // extern "C"
