/*
 * Key validation of EC keys (kind 13): the public point (coordinates inside
 * the field, on the curve, in the subgroup of the order), the private scalar
 * (in [1, n-1]), the pair (d G = Q), the key's strength against the crypto
 * context's minimum, the size of the curve and whether the curve is one of
 * the approved named curves. The answer is a mask of the failed checks
 * (0: valid); a status is returned only when the checks cannot run.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_key_setup.h"
#include "crypto_kernel/ec/ec_obj.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

extern "C" int ri_ec_keyval_match(const R_RES_ITEM *item, const void *key);

namespace {

/* Check bits of the request and the result. */
constexpr uint32_t kCheckPublic = 0x100, kCheckPrivate = 0x200, kCheckPair = 0x400;
constexpr uint32_t kCheckSizes = 0x1000, kCheckCurve = 0x8000;
/* The checks an EC key answers, and those that need an approved named curve. */
constexpr uint32_t kAllowed = 0x9f00, kCurveBits = 0xe000;
constexpr int kKeyStrength = 2060;
/* Curves of at least this many bits have a permitted size. */
constexpr int kMinCurveBits = 224;
/* Check types for which EC keys are validated. */
constexpr int kLastGenericType = 2, kAgreementType = 9;

/* The approved named curves: P-224 to P-521 and the binary curves K/B-233 and up. */
constexpr int32_t kApprovedCurves[] = {4122, 4123, 4124, 4125, 4130, 4132, 4134, 4136, 4138, 4140, 4142, 4144};

/* What init found of a part of the key. */
enum class Held { Absent, Valid, Bad };

/* The record of an item: the checks it answers. */
struct KvRecord {
    uint32_t allowed;
};
const KvRecord kRecord = {kAllowed};

struct KvState {
    R_CK_EC_STATE ec{}; /* first: the curve set-up reads the object's state as its EC state */
    const KvRecord *rec = nullptr;
    R_EC_KEYPAIR *kp = nullptr; /* the key's curve and its valid parts */
    bool initialised = false;
    bool has_curve = false;
    int load_status = 0; /* a failure to load the curve, returned by validate */
    int32_t curve = 0;
    int32_t strength = 0;
    void *random = nullptr; /* the caller's kernel generator, borrowed */
    Held pub = Held::Absent, priv = Held::Absent;
    ~KvState()
    {
        r_ec_keypair_free(kp);
    }
};

KvState *state_of(R_KALG *obj)
{
    return obj ? static_cast<KvState *>(obj->impl_ctx) : nullptr;
}

int new_state(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item || !item->impl)
        return R_ERROR_NULL_ARG;
    KvState *s = nullptr;
    const int st = r_ck_state_new(obj, &s);
    if (!st)
        s->rec = static_cast<const KvRecord *>(item->impl);
    return st;
}

void free_state(R_KALG *obj)
{
    KvState *s = state_of(obj);
    if (s)
        r_ck_state_free(obj, s);
}

/* The caller's random generator: the checks draw no random numbers, but a
 * caller that hands every validation object its generator is served alike. */
void keep_random(KvState *s, R_CR *, void *kernel)
{
    s->random = kernel;
}

Held held_of(int st)
{
    return st == 0 ? Held::Valid : (st == R_ERROR_NOT_FOUND ? Held::Absent : Held::Bad);
}

/* Loads the key's named curve and its parts (the public point checked on
 * the curve and in the subgroup, the private scalar in [1, n-1]), so that
 * the caller may release the key before validating. */
int init(R_KALG *obj, const void *args)
{
    KvState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_VALIDATE *>(args);
    if (!s || !a || !a->key)
        return R_ERROR_NULL_ARG;
    s->initialised = false;
    r_ec_keypair_free(s->kp);
    s->kp = nullptr;
    int32_t type = 0;
    if (ri_ec_pkey_get(a->key, RI_EC_INFO_KEY_TYPE, &type) != 0 || type != RI_EC_KEY_TYPE)
        return R_ERROR_BAD_TYPE;
    s->has_curve = ri_ec_pkey_get(a->key, RI_EC_INFO_CURVE, &s->curve) == 0 && s->curve != RI_EC_NO_CURVE;
    s->strength = 0;
    ri_ec_pkey_get(a->key, kKeyStrength, &s->strength);
    int st = r_mem_error_to_status(r_ec_keypair_new(&s->kp, obj->mem));
    if (st)
        return st;
    RI_EC_LOADED rec = {&s->kp->key, 0, 0, &s->kp->public_point, &s->kp->private_scalar, nullptr, nullptr};
    s->load_status = s->has_curve ? ri_ec_load_curve(obj, &rec, a->key, 0) : R_ERROR_NOT_SUPPORTED;
    s->pub = s->priv = Held::Absent;
    if (s->load_status == 0) {
        s->pub = held_of(ri_ec_load_public(&rec, a->key));
        s->priv = held_of(ri_ec_load_private(&rec, a->key));
    } else {
        // without a curve the parts cannot be read: present is all that is known
        R_ITEM v = {0, nullptr};
        if (ri_ec_pkey_get(a->key, RI_EC_INFO_PUBLIC, &v) == 0 && v.len)
            s->pub = Held::Bad;
        v = {0, nullptr};
        if (ri_ec_pkey_get(a->key, RI_EC_INFO_PRIVATE, &v) == 0 && v.len)
            s->priv = Held::Bad;
    }
    s->kp->state = rec.state;
    s->initialised = true;
    return 0;
}

bool approved_curve(int32_t curve)
{
    for (int32_t c : kApprovedCurves)
        if (c == curve)
            return true;
    return false;
}

int pair_matches(R_EC_KEYPAIR *kp, bool *match)
{
    R_EC_KEY *key = &kp->key;
    R_EC_POINT Q;
    r_ec_point_init(&Q, key->memory);
    const unsigned int flags = (kp->state & R_EC_STATE_MONT) ? R_EC_MUL_FLAG_MONT : 0;
    /* both points are affine: the product and the validated public point */
    const int rc = r_ec_point_mul(&Q, &kp->private_scalar, &key->base_point, flags, key->group);
    *match = rc == 0 && key->work->status == 0 && r_ec_point_compare(&Q, &kp->public_point, key->work) == 0;
    r_ec_point_free(&Q, 0);
    if (rc != 0) {
        key->group->status = 0;
        r_bn_ctx_clear_status(key->work);
    }
    return rc ? r_mem_error_to_status(rc) : 0;
}

/* The value checks, in order; the first failing one is the result. */
int check_values(KvState *s, uint32_t r, uint32_t *result)
{
    if (s->load_status)
        return s->load_status;
    if ((r & kCheckSizes) && r_ec_group_get_bits(s->kp->key.group) < kMinCurveBits) {
        *result = kCheckSizes;
        return 0;
    }
    if ((r & kCheckPublic) && s->pub != Held::Valid) {
        *result = kCheckPublic;
        return 0;
    }
    if ((r & kCheckPrivate) && s->priv != Held::Valid) {
        *result = kCheckPrivate;
        return 0;
    }
    if (r & kCheckPair) {
        bool match = false;
        if (s->pub == Held::Valid && s->priv == Held::Valid) {
            const int st = pair_matches(s->kp, &match);
            if (st)
                return st;
        }
        if (!match)
            *result = kCheckPair;
    }
    return 0;
}

int validate(R_KALG *obj, int check_type, uint32_t request, uint32_t *result)
{
    KvState *s = state_of(obj);
    if (!s)
        return R_ERROR_NULL_ARG;
    // without a named curve the curve check fails whatever else is asked
    uint32_t present = s->has_curve ? kCheckCurve : 0;
    if (s->pub != Held::Absent)
        present |= kCheckPublic;
    if (s->priv != Held::Absent)
        present |= kCheckPrivate;
    const R_CK_PKEYVAL_START start = {s->initialised, s->rec->allowed, present, s->has_curve ? 0 : kCheckCurve,
                                      s->strength};
    uint32_t r = 0;
    const int opened = r_ck_pkeyval_start(obj, &start, check_type, request, &r, result);
    if (opened || *result)
        return opened;
    if ((check_type < 0 || check_type > kLastGenericType) && check_type != kAgreementType)
        return R_ERROR_NOT_SUPPORTED;
    if ((r & kCurveBits) && !approved_curve(s->curve)) {
        *result = kCheckCurve;
        return 0;
    }
    return check_values(s, r, result);
}

const R_CK_KIND_TABLE kKeyval = {R_CK_KIND_TABLE_V1,
                                 R_CK_KIND_KEY_VALIDATE,
                                 new_state,
                                 free_state,
                                 r_ck_pkeyval_no_dup,
                                 r_ck_pkeyval_no_info,
                                 r_ck_pkeyval_set_info<KvState, keep_random>,
                                 init,
                                 {reinterpret_cast<R_CK_OP>(validate)}};

int item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = &kKeyval; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = item->impl; return 0;
    default: return 0;
    }
}

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_ec_keyval_res_items(void)
{
    constexpr uint32_t kCap = 0x82000004u;
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_IMPL, 140002, kCap, 0, &r_res_provider_software, item_method, ri_ec_keyval_match, &kRecord},
        {R_RES_TYPE_ALG_IMPL, 140004, kCap, 0, &r_res_provider_software, item_method, ri_ec_keyval_match, &kRecord},
    };
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], nullptr};
    return kList;
}
