// DSA signatures over a digest the caller computed (kind 6, algorithm 116),
// with the DER form SEQUENCE { INTEGER r, INTEGER s } on by default. The
// digest-then-sign objects ("SHA256_DSA" and the like) hand their digest to
// an object of this file.
//
// The nonce k is drawn uniformly from [1, q - 1] from the crypto context's
// generator (or the caller's, information 30011) and wiped with every value
// derived from it; g^k and k^-1 use the fixed-window exponentiation, and the
// private value enters the arithmetic blinded by a fresh random b.
//
// The powers mod p run through one modular-multiplication object the state
// keeps with p loaded, its word method picked by the chooser of the library
// context (the generic method when the context offers none); verification
// takes g^u1 y^u2 in one two-base exponentiation.
#include "crypto_kernel/ffc/r_ffc.h"

#include "crypto_kernel/core/r_der.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "crypto_kernel/sig/r_sig_value.h"
#include "r_cr.h"

#include <new>

namespace {

using ffc::Num;
using ffc::Work;

constexpr int kInfoRandom = 30011, kInfoName = 30027, kInfoBlinding = 40103;
constexpr int kInfoDer = 50001, kInfoSigLen = 50002, kInfoStale = 50004, kInfoDigestId = 50005;
constexpr int kInfoP = 40401, kInfoQ = 40402, kInfoG = 40403;
constexpr int kInfoY = 40010, kInfoYAlt = 40002, kInfoX = 40009, kInfoXAlt = 40003;
constexpr int kKeyStrength = 2060;
// Length fields of a DER signature take at most this many octets.
constexpr uint8_t kSigLengthOctets = 4;
constexpr int kMaxTries = 64;

// The items' records: the direction each serves.
struct DsaRecord {
    int32_t mode; /* 1 sign, 0 verify */
};
const DsaRecord kSignRec = {1}, kVerifyRec = {0};
constexpr int32_t kAlgDsa = 116;

struct DsaState {
    explicit DsaState(R_MEM *m) : p(m), q(m), g(m), x(m), y(m) {}
    ~DsaState()
    {
        r_bn_modmul_free(mm);
    }
    DsaState(const DsaState &) = delete;
    DsaState &operator=(const DsaState &) = delete;
    const DsaRecord *rec = nullptr;
    Num p, q, g, x, y;
    bool has_p = false, has_q = false, has_g = false, has_x = false, has_y = false;
    bool signing = false;
    bool der = true;
    bool blinding = true;
    bool blinding_used = false;
    ffc::Rng rng;
    RCkChooser chooser;         // the library context's, when it offers one
    R_BN_MODMUL *mm = nullptr;  // the powers mod p; wiped and freed with the state
    bool mm_ready = false;      // p is loaded into mm
};

DsaState *state_of(R_KALG *obj)
{
    return ffc::state_of<DsaState>(obj);
}

unsigned int q_len(const DsaState *s)
{
    return static_cast<unsigned int>(r_bn_bit_length(s->q.get()) + 7) / 8;
}

// Octets of a DER length field for v.
unsigned int len_octets(unsigned int v)
{
    return static_cast<unsigned int>(r_der::encode_length(v, nullptr));
}

// The room a signature needs: raw r || s, or its DER form at its longest.
unsigned int sig_room(const DsaState *s)
{
    const unsigned int raw = 2 * q_len(s);
    if (!s->der)
        return raw;
    const unsigned int h = (raw + 1) / 2;
    return raw + 2 * len_octets(h) + 2 * len_octets(len_octets(h) + 2) + 5;
}

int init(R_KALG *obj, const void *args)
{
    DsaState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
    if (!s || !a || !a->key)
        return R_ERROR_NULL_ARG;
    int32_t type = 0;
    if (ffc::key_get(a->key, ffc::kKeyType, &type) != 0 || type != ffc::kKeyTypeDsa)
        return R_ERROR_FAILED;
    s->signing = a->mode != 0;
    s->mm_ready = false;
    Work w(obj->mem, s->chooser.source());
    int st = ffc::key_num(a->key, ffc::kDsaPrime, &s->p, &w, &s->has_p);
    if (!st)
        st = ffc::key_num(a->key, ffc::kDsaSubprime, &s->q, &w, &s->has_q);
    if (!st)
        st = ffc::key_num(a->key, ffc::kDsaBase, &s->g, &w, &s->has_g);
    s->has_x = s->has_y = false;
    if (!st)
        st = s->signing ? ffc::key_num(a->key, ffc::kDsaPrivate, &s->x, &w, &s->has_x)
                        : ffc::key_num(a->key, ffc::kDsaPublic, &s->y, &w, &s->has_y);
    if (st)
        return st;
    int32_t strength = 0;
    if (ffc::key_get(a->key, kKeyStrength, &strength) == 0 && strength > 0)
        s->rng.strength = strength;
    return 0;
}

// Domain parameters fit for the arithmetic: p odd, q odd with 1 < q < p,
// 1 < g < p; p is then loaded into the multiplication object (once, until
// it changes), which takes its word method from ctx's chooser.
int prepared(DsaState *s, R_BN_CTX *ctx)
{
    if (!s->has_p || !s->has_q || !s->has_g)
        return R_ERROR_NOT_FOUND;
    if (!(s->p.b.d[0] & 1) || !(s->q.b.d[0] & 1) || r_bn_compare_word(s->q.get(), 1, ctx) <= 0 ||
        r_bn_compare(s->q.get(), s->p.get(), ctx) >= 0 || r_bn_compare_word(s->g.get(), 1, ctx) <= 0 ||
        r_bn_compare(s->g.get(), s->p.get(), ctx) >= 0)
        return R_ERROR_BAD_DATA;
    if (!s->mm_ready) {
        r_bn_modmul_ctrl(s->mm, R_BN_MODMUL_CMD_SET_MODULUS, s->p.get(), nullptr, 0, ctx);
        if (ctx->status)
            return r_bn_error_to_status(ctx->status);
        s->mm_ready = true;
    }
    return 0;
}

// The program of a nonce's power is as secret as the nonce: it leaves the
// multiplication object (wiped) once r is made.
struct NonceProgramScope {
    R_BN_MODMUL *mm;
    explicit NonceProgramScope(R_BN_MODMUL *m) : mm(m) {}
    ~NonceProgramScope()
    {
        if (mm->state) {
            r_bn_exp_program_free(mm->state->program, mm->mem);
            mm->state->program = nullptr;
        }
    }
    NonceProgramScope(const NonceProgramScope &) = delete;
    NonceProgramScope &operator=(const NonceProgramScope &) = delete;
};

// z: the leftmost min(N, 8 * length) bits of the digest.
int digest_num(const DsaState *s, const unsigned char *digest, unsigned int len, R_BN *z, R_BN_CTX *ctx)
{
    const int N = r_bn_bit_length(s->q.get());
    const unsigned int n = q_len(s);
    const unsigned int take = len < n ? len : n;
    r_bn_from_bytes(z, digest, take, ctx);
    if (static_cast<int>(8 * take) > N)
        r_bn_shift_right(z, z, 8 * take - static_cast<unsigned int>(N), ctx);
    return r_bn_error_to_status(ctx->status);
}

// a = a * b mod q
void mul_mod(R_BN *a, const R_BN *b, const R_BN *q, R_BN_CTX *ctx)
{
    r_bn_mod_mul(a, a, b, q, ctx);
}

// Raw r || s, each left-padded to n octets.
int sign_raw(R_KALG *obj, DsaState *s, const unsigned char *digest, unsigned int len, unsigned char *out, R_BN_CTX *ctx)
{
    R_CK_RANDOM *rng = nullptr;
    int st = s->rng.get(obj, &rng);
    if (st)
        return st;
    const R_BN *q = s->q.get();
    R_MEM *mem = obj->mem;
    Num z(mem), k(mem), kinv(mem), r(mem), t(mem), u(mem), b(mem), binv(mem), qm2(mem);
    if ((st = digest_num(s, digest, len, &z, ctx)) != 0)
        return st;
    // a digest of value 0 or 1 is no digest of a message
    if (r_bn_compare_word(&z, 1, ctx) <= 0)
        return R_ERROR_BAD_VALUE;
    r_bn_mod(&z, &z, q, ctx);
    r_bn_copy(&qm2, q, ctx);
    r_bn_add_word(&qm2, 1, 2, ctx);
    if ((st = r_bn_error_to_status(ctx->status)) != 0)
        return st;
    s->blinding_used = false;
    const NonceProgramScope nonce_program(s->mm);
    for (int tries = 0; tries < kMaxTries; ++tries) {
        // k uniform in [1, q - 1]; r = (g^k mod p) mod q with the fixed-window
        // program of k; k^-1 = k^(q-2) mod q
        if ((st = ffc::random_below(&k, q, rng, ctx)) != 0)
            return st;
        r_bn_modmul_exp(s->mm, &r, s->g.get(), &k, 0, ctx);
        r_bn_mod(&r, &r, q, ctx);
        if ((st = ffc::exp_secret(&kinv, &k, &qm2, q, ctx, mem)) != 0)
            return st;
        if (r.b.top == 0)
            continue;
        if (s->blinding) {
            // s = b^-1 * k^-1 * (x b r + z b) mod q, with a fresh b per signature
            if ((st = ffc::random_below(&b, q, rng, ctx)) != 0 ||
                (st = ffc::exp_secret(&binv, &b, &qm2, q, ctx, mem)) != 0)
                return st;
            r_bn_copy(&t, s->x.get(), ctx);
            mul_mod(&t, &b, q, ctx);
            mul_mod(&t, &r, q, ctx);
            r_bn_copy(&u, &z, ctx);
            mul_mod(&u, &b, q, ctx);
            r_bn_add(&t, &t, &u, ctx);
            if (r_bn_compare(&t, q, ctx) >= 0)
                r_bn_sub(&t, &t, q, ctx);
            mul_mod(&t, &kinv, q, ctx);
            mul_mod(&t, &binv, q, ctx);
            s->blinding_used = true;
        } else {
            r_bn_copy(&t, s->x.get(), ctx);
            mul_mod(&t, &r, q, ctx);
            r_bn_add(&t, &t, &z, ctx);
            if (r_bn_compare(&t, q, ctx) >= 0)
                r_bn_sub(&t, &t, q, ctx);
            mul_mod(&t, &kinv, q, ctx);
        }
        if ((st = r_bn_error_to_status(ctx->status)) != 0)
            return st;
        if (t.b.top == 0)
            continue;
        const unsigned int n = q_len(s);
        if ((st = ffc::to_fixed(&r, out, n, ctx)) == 0)
            st = ffc::to_fixed(&t, out + n, n, ctx);
        return st;
    }
    return R_ERROR_INTERNAL_ERROR;
}

int sign(R_KALG *obj, const unsigned char *digest, unsigned int len, unsigned char *sig, unsigned int *sig_len)
{
    DsaState *s = state_of(obj);
    if (!s || !sig_len)
        return R_ERROR_NULL_ARG;
    if (!s->signing)
        return R_ERROR_NOT_FOUND;
    Work w(obj->mem, s->chooser.source());
    int st = prepared(s, &w);
    if (st)
        return st;
    if (!sig) {
        *sig_len = sig_room(s);
        return 0;
    }
    if (!s->has_x)
        return R_ERROR_NOT_FOUND;
    if (!digest && len)
        return R_ERROR_NULL_ARG;
    const unsigned int n = q_len(s);
    if (n >= 126)
        return R_ERROR_BAD_LENGTH;
    ffc::Bytes raw(2 * n);
    if (!s->der && *sig_len < 2 * n)
        return R_ERROR_BAD_LENGTH;
    if ((st = sign_raw(obj, s, digest, len, raw.data(), &w)) != 0)
        return st;
    if (!s->der) {
        std::copy(raw.begin(), raw.end(), sig);
        *sig_len = 2 * n;
        return 0;
    }
    const size_t size = r_sig_value::der_size(raw.data(), n);
    if (*sig_len < size)
        return R_ERROR_BUFFER_TOO_SMALL;
    *sig_len = static_cast<unsigned int>(r_sig_value::encode(raw.data(), n, sig));
    return 0;
}

int verify(R_KALG *obj, const unsigned char *digest, unsigned int len, const unsigned char *sig, unsigned int sig_len,
           int *result)
{
    DsaState *s = state_of(obj);
    if (!s || !result || !sig)
        return R_ERROR_NULL_ARG;
    *result = R_ERROR_FAILED;
    if (s->signing || !s->has_y)
        return R_ERROR_NOT_FOUND;
    Work w(obj->mem, s->chooser.source());
    int st = prepared(s, &w);
    if (st)
        return st;
    const unsigned int n = q_len(s);
    ffc::Bytes raw(2 * n);
    if (s->der) {
        if (!r_sig_value::decode(sig, sig_len, n, kSigLengthOctets, raw.data()))
            return 0; /* malformed DER reads as not verified */
    } else {
        if (sig_len != 2 * n)
            return 0;
        std::copy(sig, sig + sig_len, raw.begin());
    }
    const R_BN *q = s->q.get();
    R_MEM *mem = obj->mem;
    Num r(mem), sv(mem), z(mem), wv(mem), u1(mem), u2(mem), v1(mem);
    r_bn_from_bytes(&r, raw.data(), n, &w);
    r_bn_from_bytes(&sv, raw.data() + n, n, &w);
    if ((st = r_bn_error_to_status(w.c.status)) != 0)
        return st;
    // r and s must lie in [1, q - 1]
    if (r.b.top == 0 || sv.b.top == 0 || r_bn_compare(&r, q, &w) >= 0 || r_bn_compare(&sv, q, &w) >= 0)
        return R_ERROR_BAD_VALUE;
    if ((st = digest_num(s, digest, len, &z, &w)) != 0)
        return st;
    r_bn_mod_inverse(&wv, &sv, q, &w);
    r_bn_mod_mul(&u1, &z, &wv, q, &w);
    r_bn_mod_mul(&u2, &r, &wv, q, &w);
    if ((st = r_bn_error_to_status(w.c.status)) != 0)
        return st;
    ri_bn_double_exp(s->mm, &v1, s->g.get(), &u1, s->y.get(), &u2, &w);
    r_bn_mod(&v1, &v1, q, &w);
    if ((st = r_bn_error_to_status(w.c.status)) != 0)
        return st;
    if (r_bn_compare(&v1, &r, &w) == 0)
        *result = 0;
    return 0;
}

int set_num(R_KALG *obj, R_BN *n, bool *flag, const void *value)
{
    const auto *v = static_cast<const R_ITEM *>(value);
    if (!v || (!v->data && v->len))
        return R_ERROR_NULL_ARG;
    Work w(obj->mem);
    if (r_bn_from_bytes(n, v->data, v->len, &w) != 0)
        return r_bn_error_to_status(w.c.status);
    *flag = n->top != 0;
    return 0;
}

int set_info(R_KALG *obj, int id, const void *value)
{
    DsaState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    switch (id) {
    case kInfoStale:
    case kInfoDigestId: return 0;
    case kInfoRandom: s->rng.set_caller(const_cast<R_CR *>(static_cast<const R_CR *>(value))); return 0;
    case kInfoDer:
    case kInfoBlinding:
        if (!value)
            return R_ERROR_NULL_ARG;
        (id == kInfoDer ? s->der : s->blinding) = *static_cast<const int *>(value) != 0;
        return 0;
    case kInfoP: s->mm_ready = false; return set_num(obj, &s->p, &s->has_p, value);
    case kInfoQ: return set_num(obj, &s->q, &s->has_q, value);
    case kInfoG: return set_num(obj, &s->g, &s->has_g, value);
    case kInfoY:
    case kInfoYAlt: return set_num(obj, &s->y, &s->has_y, value);
    case kInfoX:
    case kInfoXAlt: return set_num(obj, &s->x, &s->has_x, value);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int get_info(R_KALG *obj, int id, void *out)
{
    DsaState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoSigLen: {
        Work w(obj->mem, s->chooser.source());
        const int st = prepared(s, &w);
        if (!st)
            *static_cast<int *>(out) = static_cast<int>(sig_room(s));
        return st;
    }
    case kInfoDer: *static_cast<int *>(out) = s->der ? 1 : 0; return 0;
    case kInfoBlinding: *static_cast<int *>(out) = !s->blinding ? 0 : (s->blinding_used ? 2 : 1); return 0;
    case kInfoName: *static_cast<const char **>(out) = "DSA"; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// The state with its multiplication object; a failure frees what was made.
int new_state(R_KALG *obj, const R_RES_ITEM *item)
{
    int st = ffc::new_state_with_chooser<DsaState, DsaRecord>(obj, item);
    if (st == 0 && (st = ri_bn_modmul_new(&state_of(obj)->mm, obj->mem)) != 0) {
        ffc::free_state<DsaState>(obj);
        st = r_bn_error_to_status(st);
    }
    return st;
}

// One table serves both items: an object made without a direction binds the
// first item the key fits, and the direction of its init decides what it does.
const R_CK_KIND_TABLE kDsaSig = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_SIGNATURE,
    new_state,
    ffc::free_state<DsaState>,
    nullptr,
    get_info,
    set_info,
    init,
    {reinterpret_cast<R_CK_OP>(sign), nullptr, nullptr, reinterpret_cast<R_CK_OP>(verify)}};

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_dsa_sig_res_items(void)
{
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_IMPL, kAlgDsa, 0x80000000u | R_CR_DIR_SIGN, 0, &r_res_provider_software,
         ffc::item_method<&kDsaSig, 0>, nullptr, &kSignRec},
        {R_RES_TYPE_ALG_IMPL, kAlgDsa, 0x80000000u | R_CR_DIR_VERIFY, 0, &r_res_provider_software,
         ffc::item_method<&kDsaSig, 0>, nullptr, &kVerifyRec},
    };
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], nullptr};
    return kList;
}
