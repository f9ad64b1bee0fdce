// The public value of a finite-field key read without one: PKCS#8 carries
// only the private value x of a DH or DSA key, so y = g^x mod p is computed
// when the key is read, and the key answers and writes its public half as
// any other key does.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/r_ck_seam.h"

namespace {

/* The ids of one key type's values. */
struct ValueIds {
    int type;
    int group;
    int32_t p, q, g, y, x;
};
const ValueIds kTypes[] = {
    {R_PKEY_TYPE_DH, R_PKEY_GROUP_DH, R_PKEY_INFO_ID_DH_PRIME_MOD, R_PKEY_INFO_ID_DH_FACTOR,
     R_PKEY_INFO_ID_DH_GENERATOR, R_PKEY_INFO_ID_DH_PUB_KEY, R_PKEY_INFO_ID_DH_PRIV_KEY},
    {R_PKEY_TYPE_DSA, R_PKEY_GROUP_DSA, R_PKEY_INFO_ID_DSA_PRIME, R_PKEY_INFO_ID_DSA_SUBPRIME, R_PKEY_INFO_ID_DSA_BASE,
     R_PKEY_INFO_ID_DSA_PUB_KEY, R_PKEY_INFO_ID_DSA_PRIV_KEY},
};

/* Larger primes than any finite-field group in use: an exponentiation over
 * an outside prime stays bounded. */
constexpr int kMaxPrimeBits = 16384;

bool has(R_PKEY *key, int group, int32_t id)
{
    R_ITEM v = {0, nullptr};
    return ri_pkey_get_bytes(key, group, id, &v) == 0 && v.data && v.len;
}

/* A number item of the key (a zero-length or absent item gives false). */
int load(R_PKEY *key, int group, int32_t id, R_BN *out, R_BN_CTX *ctx, bool *present)
{
    R_ITEM v = {0, nullptr};
    *present = ri_pkey_get_bytes(key, group, id, &v) == 0 && v.data && v.len;
    if (!*present)
        return 0;
    r_bn_from_bytes(out, v.data, v.len, ctx);
    return r_bn_error_to_status(ctx->status);
}

}  // namespace

extern "C" {

int ri_pkey_fill_public_value(R_PKEY *key)
{
    if (!key)
        return R_ERROR_NULL_ARG;
    const ValueIds *t = nullptr;
    for (const ValueIds &row : kTypes)
        if (row.type == key->method->type)
            t = &row;
    /* only a private key whose public value is missing needs one */
    if (!t || has(key, t->group, t->y) || !has(key, t->group, t->x))
        return 0;
    ffc::Work w(key->mem);
    ffc::Num p(key->mem), q(key->mem), g(key->mem), x(key->mem), y(key->mem), limit(key->mem);
    bool hp = false, hq = false, hg = false, hx = false;
    int st = load(key, t->group, t->p, &p, &w, &hp);
    if (!st)
        st = load(key, t->group, t->q, &q, &w, &hq);
    if (!st)
        st = load(key, t->group, t->g, &g, &w, &hg);
    if (!st)
        st = load(key, t->group, t->x, &x, &w, &hx);
    if (st)
        return st;
    /* the domain is sound before a secret goes through it: an odd p of a
     * bounded size, 1 < g < p - 1, 0 < x below q (or p without q) */
    const int pbits = r_bn_bit_length(p.get());
    if (!hp || !hg || pbits < 3 || pbits > kMaxPrimeBits || !r_bn_test_bit(p.get(), 0))
        return R_ERROR_BAD_DATA;
    r_bn_copy(&limit, p.get(), &w);
    r_bn_add_word(&limit, 1, 1, &w);
    if (w.c.status)
        return r_bn_error_to_status(w.c.status);
    if (r_bn_compare_word(g.get(), 1, &w) <= 0 || r_bn_compare(g.get(), limit.get(), &w) >= 0 ||
        r_bn_compare_word(x.get(), 0, &w) <= 0 || r_bn_compare(x.get(), hq ? q.get() : p.get(), &w) >= 0)
        return R_ERROR_BAD_DATA;
    st = ffc::exp_secret(&y, g.get(), x.get(), p.get(), &w, key->mem);
    /* stored through the type's own entry, in the storage class of y */
    return st ? st : ffc::key_set_num(key, t->y, y.get(), &w, key->mem);
}

}  // extern "C"
