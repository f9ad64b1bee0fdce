// Key-pair generation over finite-field domain parameters (kind 8): DSA
// ("DSA_KEY_GENERATION", 10401) and Diffie-Hellman ("DH_KEY_GENERATION"
// 10302, "DH_SP800_56A_KEY_GENERATION" 10304, "DH_IEEE_P1363_KEY_GENERATION"
// 10303). The domain parameters come from a key given as information (40406
// for DSA, 40308 for DH) or one by one; the pair goes into the key the caller
// hands to the generate call. The private value is drawn uniformly below q
// (FIPS 186-4 B.1.2, SP 800-56A 5.6.1.1.4) from the crypto context's
// generator, and y = g^x uses the fixed-window exponentiation. On request a
// new DH pair is tried at once against a second pair (the agreement must
// match both ways) before it is handed out. The powers mod p take their word
// method from the chooser of the library context (the generic method when it
// offers none).
#include "crypto_kernel/ffc/r_ffc.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/kind/r_ck_strength.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_cr.h"

#include <new>

namespace {

using ffc::Num;
using ffc::Work;

constexpr int32_t kAlgDsaKeygen = 10401, kAlgDhKeygen = 10302, kAlgDhP1363Keygen = 10303, kAlgDhSp800Keygen = 10304;

// Information ids.
constexpr int kInfoDsaDomainKey = 40406, kInfoDhDomainKey = 40308, kInfoRandom = 30011;
constexpr int kInfoDsaP = 40401, kInfoDsaQ = 40402, kInfoDsaG = 40403;
constexpr int kInfoDhP = 40306, kInfoDhG = 40307, kInfoDhQ = 40310;
constexpr int kInfoPrivate = 40009, kInfoPrivateAlt = 40003, kInfoPrivBits = 40304;
constexpr int kInfoTestAfter = 40005, kInfoPairwise = 40006;
constexpr int kInfoMethodName = R_CR_INFO_ID_KEYGEN_METHOD_NAME;
constexpr int kBoundsInBits = 2; /* the chooser's flag: the length is in bits */
constexpr int kCtxMinStrength = 9;

enum class Family { Dsa, Dh, DhSp800, DhP1363 };

struct KgRecord {
    Family family;
};
const KgRecord kDsa = {Family::Dsa}, kDh = {Family::Dh}, kDhSp800 = {Family::DhSp800}, kDhP1363 = {Family::DhP1363};

struct KgState {
    explicit KgState(R_MEM *m) : p(m), q(m), g(m), x(m) {}
    const KgRecord *rec = nullptr;
    Num p, q, g, x;
    bool has_p = false, has_q = false, has_g = false, has_x = false;
    int priv_bits = 0;
    bool pairwise = false;
    ffc::Rng rng;
    RCkChooser chooser;  // the library context's, when it offers one
};

KgState *state_of(R_KALG *obj)
{
    return ffc::state_of<KgState>(obj);
}

bool is_dh(const KgState *s)
{
    return s->rec->family != Family::Dsa;
}

int set_num(R_KALG *obj, R_BN *n, bool *flag, const void *value)
{
    const auto *v = static_cast<const R_ITEM *>(value);
    if (!v || !v->data)
        return R_ERROR_NULL_ARG;
    Work w(obj->mem);
    if (r_bn_from_bytes(n, v->data, v->len, &w) != 0)
        return r_bn_error_to_status(w.c.status);
    *flag = n->top != 0;
    return 0;
}

// The domain parameters of a key, after its strength has passed the context's minimum.
int import_domain(R_KALG *obj, KgState *s, void *key)
{
    if (r_ck_alg_check_strength(obj->cctx, key, kCtxMinStrength) != 0)
        return R_ERROR_BAD_STRENGTH;
    const bool dh = is_dh(s);
    Work w(obj->mem);
    int st = ffc::key_num(key, dh ? ffc::kDhPrime : ffc::kDsaPrime, &s->p, &w, &s->has_p);
    if (!st)
        st = ffc::key_num(key, dh ? ffc::kDhFactor : ffc::kDsaSubprime, &s->q, &w, &s->has_q);
    if (!st)
        st = ffc::key_num(key, dh ? ffc::kDhGenerator : ffc::kDsaBase, &s->g, &w, &s->has_g);
    return st;
}

int set_info(R_KALG *obj, int id, const void *value)
{
    KgState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    const bool dh = is_dh(s);
    switch (id) {
    case kInfoRandom: s->rng.set_caller(const_cast<R_CR *>(static_cast<const R_CR *>(value))); return 0;
    case kInfoPrivate:
    case kInfoPrivateAlt: return set_num(obj, &s->x, &s->has_x, value);
    case kInfoPrivBits:
        if (!value)
            return R_ERROR_NULL_ARG;
        s->priv_bits = *static_cast<const int *>(value);
        return s->priv_bits < 0 ? R_ERROR_BAD_VALUE : 0;
    default: break;
    }
    if (dh && (id == kInfoTestAfter || id == kInfoPairwise)) {
        if (!value)
            return R_ERROR_NULL_ARG;
        s->pairwise = *static_cast<const int *>(value) != 0;
        return 0;
    }
    if (id == (dh ? kInfoDhDomainKey : kInfoDsaDomainKey))
        return value ? import_domain(obj, s, const_cast<void *>(value)) : R_ERROR_NULL_ARG;
    if (id == (dh ? kInfoDhP : kInfoDsaP))
        return set_num(obj, &s->p, &s->has_p, value);
    if (id == (dh ? kInfoDhQ : kInfoDsaQ))
        return set_num(obj, &s->q, &s->has_q, value);
    if (id == (dh ? kInfoDhG : kInfoDsaG))
        return set_num(obj, &s->g, &s->has_g, value);
    return R_ERROR_NOT_SUPPORTED;
}

// The word method the powers mod p take: the one the context's chooser picks
// for p's size, the generic one without a chooser.
int get_method_name(R_KALG *obj, const KgState *s, R_CR_RSA_METHOD_NAME *name)
{
    if (name->index != 0 || !s->has_p) {
        name->name = name->index != 0 ? "NA" : "undef";
        return 0;
    }
    R_BN_SOURCE *source = s->chooser.source();
    const R_BN_MODMUL_METHOD *method = ri_modmul_choose_default();
    if (source && source->chooser) {
        Work w(obj->mem, source);
        const int st = source->chooser(source, &method, r_bn_bit_length(s->p.get()), kBoundsInBits, &w);
        if (st)
            return r_bn_error_to_status(st);
    }
    name->name = method->name;
    return 0;
}

int get_info(R_KALG *obj, int id, void *out)
{
    KgState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    if (id == kInfoPrivBits) {
        *static_cast<int *>(out) = s->priv_bits;
        return 0;
    }
    if (is_dh(s) && (id == kInfoTestAfter || id == kInfoPairwise)) {
        *static_cast<int *>(out) = s->pairwise ? 1 : 0;
        return 0;
    }
    if (id == kInfoMethodName)
        return get_method_name(obj, s, static_cast<R_CR_RSA_METHOD_NAME *>(out));
    return R_ERROR_NOT_SUPPORTED;
}

int init(R_KALG *obj, const void *)
{
    return state_of(obj) ? 0 : R_ERROR_NULL_ARG;
}

// Security strength of a finite-field group of L bits (SP 800-57 Part 1).
int strength_of_bits(int bits)
{
    return bits >= 15360 ? 256 : bits >= 7680 ? 192 : bits >= 3072 ? 128 : bits >= 2048 ? 112 : 80;
}

int generate(R_KALG *obj, R_PKEY **key_out)
{
    KgState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!key_out || !*key_out)
        return R_ERROR_NULL_ARG;
    void *key = *key_out;
    if (!s->has_p || !s->has_g)
        return R_ERROR_NOT_FOUND;
    Work w(obj->mem, s->chooser.source());
    const bool dh = is_dh(s);
    if (!(s->p.b.d[0] & 1) || r_bn_compare_word(s->g.get(), 1, &w) <= 0 ||
        r_bn_compare(s->g.get(), s->p.get(), &w) >= 0)
        return R_ERROR_BAD_DATA;
    const int pbits = r_bn_bit_length(s->p.get());
    s->rng.strength = strength_of_bits(pbits);
    R_CK_RANDOM *rng = nullptr;
    int st = s->rng.get(obj, &rng);
    if (st)
        return st;
    Num x(obj->mem), y(obj->mem);
    if (s->has_x) {
        // a private value given for this run: its public value, once
        r_bn_copy(&x, s->x.get(), &w);
        r_bn_free(&s->x.b, R_BN_FREE_WIPE);
        r_bn_init(&s->x.b, obj->mem);
        s->has_x = false;
        if ((st = r_bn_error_to_status(w.c.status)) != 0)
            return st;
    } else if (s->has_q) {
        st = ffc::random_below(&x, s->q.get(), rng, &w);
    } else if (s->rec->family == Family::Dh || s->rec->family == Family::DhP1363) {
        // without q: a private value of 2 * strength bits, or the length asked for
        const int a = s->priv_bits ? s->priv_bits : 2 * strength_of_bits(pbits);
        if (a >= pbits)
            return R_ERROR_BAD_LENGTH;
        st = ffc::random_bits_below(&x, a, rng, &w, obj->mem);
    } else {
        return R_ERROR_NOT_FOUND;
    }
    if (st)
        return st;
    if ((st = ffc::exp_secret(&y, s->g.get(), &x, s->p.get(), &w, obj->mem)) != 0)
        return st;
    const int p_id = dh ? ffc::kDhPrime : ffc::kDsaPrime, g_id = dh ? ffc::kDhGenerator : ffc::kDsaBase;
    const int q_id = dh ? ffc::kDhFactor : ffc::kDsaSubprime;
    st = ffc::key_set_num(key, p_id, s->p.get(), &w, obj->mem);
    if (!st && s->has_q)
        st = ffc::key_set_num(key, q_id, s->q.get(), &w, obj->mem);
    if (!st)
        st = ffc::key_set_num(key, g_id, s->g.get(), &w, obj->mem);
    if (!st)
        st = ffc::key_set_num(key, dh ? ffc::kDhPrivate : ffc::kDsaPrivate, &x, &w, obj->mem);
    if (!st)
        st = ffc::key_set_num(key, dh ? ffc::kDhPublic : ffc::kDsaPublic, &y, &w, obj->mem);
    if (!st && dh && s->pairwise)
        st = ffc::test_pair_agrees(s->p.get(), s->has_q ? s->q.get() : nullptr, s->g.get(), &x, &y, rng, obj->mem,
                                   s->chooser.source());
    return st;
}

const R_CK_KIND_TABLE kKeygen = {R_CK_KIND_TABLE_V1,
                                 R_CK_KIND_KEY_GEN,
                                 ffc::new_state_with_chooser<KgState, KgRecord>,
                                 ffc::free_state<KgState>,
                                 nullptr,
                                 get_info,
                                 set_info,
                                 init,
                                 {reinterpret_cast<R_CK_OP>(generate)}};

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_ffc_keygen_res_items(void)
{
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_IMPL, kAlgDhKeygen, 0, 0, &r_res_provider_software,
         ffc::item_method<&kKeygen, R_ERROR_NOT_SUPPORTED>, nullptr, &kDh},
        {R_RES_TYPE_ALG_IMPL, kAlgDhP1363Keygen, 0, 0, &r_res_provider_software,
         ffc::item_method<&kKeygen, R_ERROR_NOT_SUPPORTED>, nullptr, &kDhP1363},
        {R_RES_TYPE_ALG_IMPL, kAlgDhSp800Keygen, 0, 0, &r_res_provider_software,
         ffc::item_method<&kKeygen, R_ERROR_NOT_SUPPORTED>, nullptr, &kDhSp800},
        {R_RES_TYPE_ALG_IMPL, kAlgDsaKeygen, R_CK_CAP_BY_ID, 0, &r_res_provider_software,
         ffc::item_method<&kKeygen, R_ERROR_NOT_SUPPORTED>, nullptr, &kDsa},
    };
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], &kItems[2], &kItems[3], nullptr};
    return kList;
}
