/*
 * The EC public key match: resource (1600, 10, traditional | EC) whose
 * compare entry tells whether two EC keys hold the same public point. A key
 * that holds only its private scalar gets its point from the EC key
 * generation object of its context, given the key as curve and as private
 * value; the point made is public, and the key it lands in wipes its copy
 * of the scalar when it is freed.
 */
#include "r_cr.h"
#include "source/common/pkey/r_pkey_int.h"

#include <cstring>
#include <memory>

namespace {

/* The key generation object takes its private value from a key through
 * this information too (the same as R_CR_INFO_ID_PRIVATE_FROM_KEY). */
constexpr int kInfoPrivateFromKeyAlt = 40007;

struct CrFree {
    void operator()(R_CR *obj) const
    {
        R_CR_free(obj);
    }
};
struct KeyFree {
    void operator()(R_PKEY *key) const
    {
        R_PKEY_free(key);
    }
};
using CrPtr = std::unique_ptr<R_CR, CrFree>;
using KeyPtr = std::unique_ptr<R_PKEY, KeyFree>;

/* The key's public point (R_ITEM owned by the key): 10022 when it holds
 * none. */
int public_point(R_PKEY *key, R_ITEM *out)
{
    *out = {0, nullptr};
    const int st = R_PKEY_get_info(key, R_PKEY_INFO_ID_EC_PUBLIC, out);
    if (st == R_ERROR_NOT_FOUND || (st == 0 && (!out->data || out->len == 0)))
        return R_ERROR_BAD_DATA;
    return st;
}

/* d * G of the key's private scalar d, in a new key of the key's context
 * (*derived, the caller's). */
int derive_point(R_PKEY *key, KeyPtr *derived)
{
    R_CR_CTX *cctx = nullptr;
    int st = R_PKEY_CTX_get_info(key->ctx, R_PKEY_CTX_INFO_ID_CR_CTX, &cctx);
    if (st)
        return st;
    R_CR *raw = nullptr;
    st = R_CR_new_ef(cctx, key->mem, R_CR_CLASS_KEY_GEN, R_CR_ID_EC_KEY_GENERATION, 0, &raw);
    const CrPtr gen(raw);
    if (!st)
        st = R_CR_generate_key_init(gen.get());
    if (!st)
        st = R_CR_set_info(gen.get(), R_CR_INFO_ID_EC_CURVE_KEY, key);
    if (!st)
        st = R_CR_set_info(gen.get(), kInfoPrivateFromKeyAlt, key);
    /* a key with neither a point nor a scalar has no public part to match */
    if (st == R_ERROR_NOT_FOUND)
        return R_ERROR_BAD_DATA;
    R_PKEY *made = nullptr;
    if (!st)
        st = R_CR_generate_key(gen.get(), &made);
    derived->reset(made);
    return st;
}

}  // namespace

extern "C" {

int ri_pkey_ec_public_match(R_PKEY *key, R_PKEY *other, int *out)
{
    if (!key || !other || !out)
        return R_ERROR_NULL_ARG;
    *out = 0;
    R_ITEM theirs = {0, nullptr};
    int st = public_point(other, &theirs);
    if (st)
        return st;
    R_ITEM ours = {0, nullptr};
    KeyPtr derived;
    st = public_point(key, &ours);
    if (st == R_ERROR_BAD_DATA) {
        st = derive_point(key, &derived);
        if (!st)
            st = public_point(derived.get(), &ours);
    }
    if (st)
        return st;
    *out = ours.len == theirs.len && std::memcmp(ours.data, theirs.data, ours.len) == 0 ? 1 : 0;
    return 0;
}

}  // extern "C"

namespace {
const R_PKEY_MATCHER kEcMatcher = {1, ri_pkey_ec_public_match};
}  // namespace

extern "C" const R_RES_ITEM r_pkey_ec_match_item = {R_PKEY_RES_TYPE,
                                                    R_PKEY_RES_COMPARE,
                                                    R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_EC,
                                                    0,
                                                    &r_res_provider_default,
                                                    r_res_item_method_default,
                                                    nullptr,
                                                    &kEcMatcher};
