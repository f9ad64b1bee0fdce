/*
 * Chain modules of the EC objects. A module does its part and hands the
 * operation, and every set request, to the module behind it:
 *
 * - the point check keeps its own copy of the curve (it mirrors the curve
 *   items that travel down the chain) and refuses a peer point that is not
 *   an uncompressed point of the curve's prime-order subgroup before the
 *   agreement module's private scalar can meet it;
 * - the blinding module has the modules behind it call its callback around
 *   every scalar multiplication: k * P is computed as (k + b) * P - b * P
 *   with b random, so the multiplication never runs on the secret scalar
 *   itself; the pairs (b, -bP) are doubled after each use. On P-256 the
 *   scalar k + m n with m a fresh random word serves instead, for a peer's
 *   point and for the module's first product with the base point when no
 *   value is held for it: the same product in one multiplication (the point
 *   check has made sure a peer point's order is n) where -bP would cost a
 *   second one. A module that goes on to further base-point products
 *   draws its pair then, whose doubled -bG costs less per product than the
 *   longer scalar;
 * - the ECDSA signer and verifier run over a key-pair record they own;
 * - the key-agreement implementation of ec_kx.cpp as the last module of the
 *   ECDH chain.
 */
#include "crypto_kernel/ec/ec_chain.h"

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_obj.h"
#include "crypto_kernel/ec/ec_p256.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>
#include <new>

namespace {

/* Operation codes: class in the bits from 12 up, operation flags below. */
constexpr int kClassShift = 12;
constexpr int kFlagMask = 0xfff;
constexpr int kClassPrivate = 4;
constexpr int kOpSign = 0x10, kOpVerify = 0x20, kOpKeyPair = 0x40, kOpAgree = 0x80;

/* The longest uncompressed point of a served curve (571-bit fields). */
constexpr unsigned int kMaxPoint = 1 + 2 * 72;
constexpr unsigned char kUncompressed = 0x04;

int op_class(int opcode)
{
    return opcode >> kClassShift;
}

int op_flags(int opcode)
{
    return opcode & kFlagMask;
}

int pass_on(R_CK_PROVIDER *prov, void *params, int opcode)
{
    R_CK_PROVIDER *next = prov->next;
    if (!next || !next->method || !next->method->operate)
        return R_CK_KERR_NO_ENTRY;
    return next->method->operate(next, params, opcode, next->method);
}

/* A named curve's cofactor when it is a small number, else 1. */
int named_cofactor(const R_EC_GROUP *group)
{
    const R_EC_CONST *h = group->curve ? r_ec_curve_get_cofactor(group->curve) : nullptr;
    return h && h->len == 1 && h->data[0] > 1 ? h->data[0] : 1;
}

/* ---- the EC point check ---- */

constexpr uint32_t kCheckHavePoint = 0x1, kCheckChecked = 0x2, kCheckHaveNumber = 0x4;

struct PointCheck {
    R_EC_KEY key{};
    bool key_made = false;
    R_EC_POINT point{};
    uint32_t flags = 0;
    int32_t cofactor = 1;
    unsigned int own_len = 0;
    unsigned char own[kMaxPoint] = {};

    int start(R_MEM *mem)
    {
        r_ec_point_init(&point, mem);
        key_made = true;
        return r_ec_key_init(&key, mem);
    }
    ~PointCheck()
    {
        if (key_made)
            r_ec_key_clear(&key);
        r_ec_point_free(&point, 0);
    }
};

/* The point of data validated against the mirrored curve: the named curve's
 * descriptor, else the explicit curve with the number of item (60, 6). */
int check_point(PointCheck *s, const unsigned char *data, unsigned int len)
{
    R_EC_GROUP *group = s->key.group;
    if (!group || !group->method || (!group->curve && !(s->flags & kCheckHaveNumber)))
        return R_EC_ERR_NO_CONSTANTS;
    const unsigned int elem = (unsigned int)r_ec_group_element_len(group);
    /* the one encoding accepted: 04 || x || y at the field's length */
    if (!data || len != 2 * elem + 1 || data[0] != kUncompressed)
        return R_EC_ERR_ENCODING;
    const int cofactor = group->curve ? named_cofactor(group) : (s->cofactor > 1 ? s->cofactor : 1);
    int rc = r_ec_point_from_octets(&s->point, data, len, group);
    if (rc == 0)
        rc = r_ec_point_validate(&s->point, &s->key.order, cofactor, group);
    else if (rc == R_EC_ERR_ENCODING)
        rc = R_EC_ERR_INVALID_POINT; /* well formed, but no point of the curve */
    if (rc != 0) {
        group->status = 0;
        r_bn_ctx_clear_status(s->key.work);
    }
    return rc;
}

int point_check_set(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    PointCheck *s = r_ck_provider_state<PointCheck>(prov);
    if (!s)
        return R_CK_KERR_NULL;
    int rc = 0;
    if (id == R_EC_CHANNEL_KEY && sub_id == R_EC_ITEM_PUBLIC) {
        const auto *c = static_cast<const R_EC_CONST *>(value);
        if (!c || !c->data || c->len > sizeof s->own) {
            rc = R_EC_ERR_BAD_VALUE;
        } else {
            std::memcpy(s->own, c->data, c->len);
            s->own_len = c->len;
            s->flags = (s->flags | kCheckHavePoint) & ~kCheckChecked;
        }
    } else if (id == R_EC_CHANNEL_KEY && sub_id == R_EC_ITEM_COFACTOR) {
        if (value)
            s->cofactor = *static_cast<const int32_t *>(value);
        else
            rc = R_EC_ERR_BAD_VALUE;
    } else if (id == R_EC_CHANNEL_GROUP ||
               (id == R_EC_CHANNEL_KEY &&
                (sub_id == R_EC_ITEM_SETUP || sub_id == R_EC_ITEM_GENERATOR || sub_id == R_EC_ITEM_ORDER ||
                 sub_id == R_EC_ITEM_MUL_ROUTINE || sub_id == R_EC_ITEM_CURVE))) {
        /* a changed curve: the held point is checked again */
        rc = r_ec_key_ctrl(nullptr, &s->key, id, sub_id, value);
        s->flags &= ~kCheckChecked;
        if (rc == 0 && (sub_id == R_EC_ITEM_ORDER || sub_id == R_EC_ITEM_CURVE) && id == R_EC_CHANNEL_KEY)
            s->flags |= kCheckHaveNumber;
        if (rc != 0 && s->key.group) {
            s->key.group->status = 0;
            r_bn_ctx_clear_status(s->key.work);
        }
    }
    /* the modules behind keep their own copies whatever this one made of it */
    const int next = r_ck_provider_pass_set(prov, id, sub_id, value);
    return rc ? rc : next;
}

int point_check_get(R_CK_PROVIDER *prov, int id, int sub_id, void *out)
{
    return r_ck_provider_pass_get(prov, id, sub_id, out, R_EC_ERR_NOT_AVAILABLE);
}

/* ---- the EC blinding module ---- */

struct BlindPair {
    R_BN b;
    R_EC_POINT B; /* -(b P) */
    bool stale;   /* B must be computed before the next use */
};

struct Blinding {
    BlindPair pair[2] = {};    /* 0: the fixed base point, 1: any other point */
    R_BN_WORD multiple = 0;    /* m of the scalar k + m n in use, else 0 */
    bool base_blinded = false; /* a base-point product took k + m n */
    bool enabled = true;
    bool used = false;

    int start(R_MEM *mem)
    {
        for (BlindPair &p : pair) {
            r_bn_init(&p.b, mem);
            r_ec_point_init(&p.B, mem);
            p.stale = true;
        }
        return 0;
    }
    void forget(R_BN_CTX *work)
    {
        for (BlindPair &p : pair) {
            r_bn_set_word(&p.b, 0, work);
            p.stale = true;
        }
    }
    ~Blinding()
    {
        r_mem_cleanse(&multiple, sizeof multiple);
        for (BlindPair &p : pair) {
            r_bn_free(&p.b, R_BN_FREE_WIPE);
            r_ec_point_free(&p.B, 0);
        }
    }
};

/* b: bits(n) random bits with the two top bits set, reduced mod n, not 0. */
int draw_blind(R_BN *b, R_EC_KEY *key)
{
    if (!key->random)
        return R_BN_ERR_NO_RANDOM;
    const R_BN *n = &key->order;
    const int bits = r_bn_bit_length(n);
    int rc = 0;
    do {
        rc = r_bn_random_bits(b, key->random, (unsigned int)bits, 1, 0, key->work);
        while (rc == 0 && r_bn_compare_unsigned(b, n, key->work) >= 0)
            rc = r_bn_sub_unsigned(b, b, n, key->work);
    } while (rc == 0 && r_bn_bit_length(b) == 0);
    return rc;
}

/* m for the scalar k + m n: a random word, at least 2 so that the sum
 * always fills the five words of P-256's fixed field. */
int draw_multiple(R_BN_WORD *m, R_EC_KEY *key)
{
    if (!key->random)
        return R_BN_ERR_NO_RANDOM;
    unsigned char buf[sizeof(R_BN_WORD)];
    unsigned int got = sizeof buf;
    int rc = r_ck_random_generate(static_cast<R_CK_RANDOM *>(key->random), buf, &got, sizeof buf);
    if (rc == 0 && got != sizeof buf)
        rc = R_BN_ERR_NO_RANDOM;
    R_BN_WORD r = 0;
    std::memcpy(&r, buf, sizeof r);
    /* r + 2, wrapping the two values past the top onto 2 and 3 */
    const R_BN_WORD sum = r + 2;
    *m = sum + 2 * (R_BN_WORD)(sum < r);
    r_mem_cleanse(buf, sizeof buf);
    r_mem_cleanse(&r, sizeof r);
    return rc;
}

/* r = (a + c) mod n or (a - c) mod n for a, c below n. */
int mod_add(R_BN *r, const R_BN *a, const R_BN *c, const R_BN *n, R_BN_CTX *work)
{
    int rc = r_bn_add_unsigned(r, a, c, work);
    if (rc == 0 && r_bn_compare_unsigned(r, n, work) >= 0)
        rc = r_bn_sub_unsigned(r, r, n, work);
    return rc;
}

int mod_sub(R_BN *r, const R_BN *a, const R_BN *c, const R_BN *n, R_BN_CTX *work)
{
    int rc = 0;
    if (r_bn_compare_unsigned(a, c, work) < 0)
        rc = r_bn_add_unsigned(r, a, n, work);
    else if (r != a)
        rc = r_bn_copy(r, a, work);
    if (rc == 0)
        rc = r_bn_sub_unsigned(r, r, c, work);
    return rc;
}

int blind_set(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    Blinding *s = r_ck_provider_state<Blinding>(prov);
    if (!s)
        return R_CK_KERR_NULL;
    if (id == R_EC_CHANNEL_BLIND && sub_id == R_EC_ITEM_BLIND_FLAG) {
        if (!value)
            return R_EC_ERR_BAD_VALUE;
        s->enabled = *static_cast<const int32_t *>(value) != 0;
    } else if (id == R_EC_CHANNEL_BLIND && sub_id == R_EC_ITEM_BLIND_VALUE) {
        const auto *c = static_cast<const R_EC_CONST *>(value);
        if (!c || !c->data)
            return R_EC_ERR_BAD_VALUE;
        /* the value is taken mod n at its first use; kept as given here */
        R_BN_CTX work;
        r_bn_ctx_init(&work, prov->mem);
        const int rc = r_bn_from_bytes(&s->pair[0].b, c->data, c->len, &work);
        r_bn_ctx_free(&work, R_BN_FREE_WIPE);
        s->pair[0].stale = true;
        return rc;
    } else if (id == R_EC_CHANNEL_GROUP ||
               (id == R_EC_CHANNEL_KEY &&
                (sub_id == R_EC_ITEM_CURVE || sub_id == R_EC_ITEM_ORDER || sub_id == R_EC_ITEM_GENERATOR))) {
        /* values of another curve never serve this one */
        R_BN_CTX work;
        r_bn_ctx_init(&work, prov->mem);
        s->forget(&work);
        r_bn_ctx_free(&work, R_BN_FREE_WIPE);
    }
    return r_ck_provider_pass_set(prov, id, sub_id, value);
}

int blind_get(R_CK_PROVIDER *prov, int id, int sub_id, void *out)
{
    Blinding *s = r_ck_provider_state<Blinding>(prov);
    if (!s || !out)
        return R_CK_KERR_NULL;
    if (id == R_EC_CHANNEL_BLIND && sub_id == R_EC_ITEM_BLIND_FLAG) {
        *static_cast<int32_t *>(out) = 2 * (s->used ? 1 : 0) + (s->enabled ? 1 : 0);
        return 0;
    }
    if (id == R_EC_CHANNEL_BLIND && sub_id == R_EC_ITEM_BLIND_VALUE) {
        auto *o = static_cast<R_EC_KX_OUT *>(out);
        R_BN_CTX work;
        r_bn_ctx_init(&work, prov->mem);
        unsigned int len = 0;
        const int rc = r_bn_to_bytes(&len, o->data, o->len, &s->pair[0].b, &work);
        r_bn_ctx_free(&work, R_BN_FREE_WIPE);
        if (rc == 0)
            o->len = len;
        return rc;
    }
    return r_ck_provider_pass_get(prov, id, sub_id, out, R_EC_ERR_NOT_AVAILABLE);
}

/* ---- the ECDSA signer and verifier ---- */

struct Ecdsa {
    R_EC_KEYPAIR *kp = nullptr;
    int start(R_MEM *)
    {
        return 0;
    }
    ~Ecdsa()
    {
        r_ec_keypair_free(kp);
    }
};

int ecdsa_set(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    Ecdsa *s = r_ck_provider_state<Ecdsa>(prov);
    if (!s)
        return R_CK_KERR_NULL;
    if (id == R_EC_CHANNEL_KEY_PAIR && sub_id == R_EC_ITEM_KEYPAIR) {
        auto *kp = static_cast<R_EC_KEYPAIR *>(const_cast<void *>(value));
        if (kp != s->kp)
            r_ec_keypair_free(s->kp);
        s->kp = kp;
        return 0;
    }
    R_EC_KEYPAIR *kp = s->kp;
    if (!kp)
        return 0; /* nothing to apply the value to yet */
    R_BN_CTX *work = kp->key.work;
    if (id == R_EC_CHANNEL_NONCE && sub_id == R_EC_ITEM_NONCE) {
        const auto *c = static_cast<const R_EC_CONST *>(value);
        return c && c->data ? r_bn_from_bytes(&kp->preset_scalar, c->data, c->len, work) : R_EC_ERR_BAD_VALUE;
    }
    if (id == R_EC_CHANNEL_BLIND && sub_id == R_EC_ITEM_BLIND_FLAG) {
        if (!value)
            return R_EC_ERR_BAD_VALUE;
        kp->options = *static_cast<const int32_t *>(value) != 0 ? 1 : 0;
        r_bn_set_word(&kp->blind[0], 0, work);
        return 0;
    }
    if (id == R_EC_CHANNEL_KEY && sub_id == R_EC_ITEM_ORDER) {
        r_bn_set_word(&kp->blind[0], 0, work);
        return 0; /* the record's curve came with the key pair */
    }
    if (id == R_EC_CHANNEL_GENERAL ||
        (id == R_EC_CHANNEL_KEY && (sub_id == R_EC_ITEM_CALLBACK || sub_id == R_EC_ITEM_CALLBACK_DATA)))
        return r_ec_key_ctrl(kp, &kp->key, id, sub_id, value);
    return 0;
}

int ecdsa_get(R_CK_PROVIDER *prov, int id, int sub_id, void *out)
{
    Ecdsa *s = r_ck_provider_state<Ecdsa>(prov);
    if (!s || !out)
        return R_CK_KERR_NULL;
    if (!s->kp)
        return R_EC_ERR_MISSING_PART;
    if (id == R_EC_CHANNEL_GENERAL && sub_id == R_EC_ITEM_SIG_LEN) {
        *static_cast<int32_t *>(out) = (int32_t)(2 * ri_ecdsa_scalar_len(s->kp));
        return 0;
    }
    if (id == R_EC_CHANNEL_LENGTHS && sub_id == R_EC_ITEM_KEY_BITS) {
        *static_cast<int32_t *>(out) = r_ec_group_get_bits(s->kp->key.group);
        return 0;
    }
    if (id == R_EC_CHANNEL_LENGTHS && sub_id == R_EC_ITEM_METHOD_NAME) {
        *static_cast<const char **>(out) = r_ec_group_method_name(s->kp->key.group);
        return 0;
    }
    if (id == R_EC_CHANNEL_KEY && sub_id == R_EC_ITEM_CURVE_NAME) {
        *static_cast<const char **>(out) = r_ec_group_curve_name(s->kp->key.group);
        return 0;
    }
    if (id == R_EC_CHANNEL_BLIND && sub_id == R_EC_ITEM_BLIND_FLAG) {
        *static_cast<int32_t *>(out) = (int32_t)(2 * (s->kp->blinded ? 1 : 0) + (s->kp->options & 1));
        return 0;
    }
    return R_EC_ERR_NOT_AVAILABLE;
}

/* ---- key agreement ---- */

struct KxModule {
    R_EC_KX_NODE node{};
    int start(R_MEM *mem)
    {
        node = {nullptr, nullptr, mem, nullptr};
        return ri_ec_kx_ctrl(&node, 1);
    }
    ~KxModule()
    {
        ri_ec_kx_ctrl(&node, 2);
    }
};

int kx_operate(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *)
{
    KxModule *s = r_ck_provider_state<KxModule>(prov);
    if (!s || !params)
        return R_CK_KERR_NULL;
    if (opcode == R_CK_OP_GEN_KEYPAIR) {
        const auto *req = static_cast<const R_CK_REQ_GEN *>(params);
        R_EC_KX_GENERATE gen = {(uint32_t)(req->words[0] & R_EC_KX_FORGET)};
        return ri_ec_kx_op(&s->node, &gen, R_EC_KX_OP_GENERATE);
    }
    if (opcode == R_CK_OP_AGREE) {
        const auto *req = static_cast<const R_CK_REQ_OUT *>(params);
        uint32_t len = 0;
        R_EC_KX_COMPUTE c = {
            req->out, req->capacity, &len, req->in, req->in_len, req->flag ? (uint32_t)R_EC_KX_COFACTOR : 0u, nullptr};
        const int rc = ri_ec_kx_op(&s->node, &c, R_EC_KX_OP_COMPUTE);
        if (rc == 0 && req->produced)
            *req->produced = len;
        return rc;
    }
    return R_CK_KERR_WRONG_OP;
}

int kx_set(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    KxModule *s = r_ck_provider_state<KxModule>(prov);
    return s ? ri_ec_kx_set_info(&s->node, id, sub_id, value) : R_CK_KERR_NULL;
}

int kx_get(R_CK_PROVIDER *prov, int id, int sub_id, void *out)
{
    KxModule *s = r_ck_provider_state<KxModule>(prov);
    return s ? ri_ec_kx_get_info(&s->node, id, sub_id, out) : R_CK_KERR_NULL;
}

}  // namespace

extern "C" {

int ri_ec_point_check_op(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *)
{
    PointCheck *s = r_ck_provider_state<PointCheck>(prov);
    if (!s || !params)
        return R_CK_KERR_NULL;
    int rc = 0;
    if (op_class(opcode) == kClassPrivate && (op_flags(opcode) & kOpAgree)) {
        const auto *req = static_cast<const R_CK_REQ_OUT *>(params);
        rc = check_point(s, req->in, req->in_len);
    } else if ((op_flags(opcode) & kOpVerify) && (s->flags & kCheckHavePoint) && !(s->flags & kCheckChecked)) {
        rc = check_point(s, s->own, s->own_len);
        if (rc == 0)
            s->flags |= kCheckChecked;
    }
    return rc ? rc : pass_on(prov, params, opcode);
}

int ri_ec_blind_op(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *)
{
    Blinding *s = r_ck_provider_state<Blinding>(prov);
    if (!s)
        return R_CK_KERR_NULL;
    const bool blinds = s->enabled && (op_flags(opcode) & (kOpKeyPair | kOpAgree | kOpSign)) != 0;
    const void *callback = blinds ? reinterpret_cast<const void *>(&ri_ec_blind_callback) : nullptr;
    int rc = r_ck_provider_pass_set(prov, R_EC_CHANNEL_KEY, R_EC_ITEM_CALLBACK, callback);
    if (rc == 0)
        rc = r_ck_provider_pass_set(prov, R_EC_CHANNEL_KEY, R_EC_ITEM_CALLBACK_DATA, blinds ? s : nullptr);
    if (rc != 0)
        return rc;
    s->used = blinds;
    return pass_on(prov, params, opcode);
}

int ri_ec_blind_callback(void *state, R_EC_MUL_INFO *info, int after, unsigned int flags, R_EC_KEY *key)
{
    auto *s = static_cast<Blinding *>(state);
    if (!s || !info || !info->kind || !info->scalar || !info->point || !key)
        return R_BN_ERR_NULL;
    const bool fixed_base = *info->kind != R_EC_MUL_KIND_PEER;
    BlindPair &p = s->pair[fixed_base ? 0 : 1];
    R_EC_GROUP *group = key->group;
    R_BN_CTX *work = key->work;
    const R_BN *n = &key->order;
    R_BN *k = info->scalar;
    /* on P-256 the scalar k + m n: for a peer's point, and for the first
     * base-point product unless a pair value was set for it */
    if (after && s->multiple != 0) {
        const int rc = ri_ec_p256_blind_scalar(k, s->multiple, 1, work);
        r_mem_cleanse(&s->multiple, sizeof s->multiple);
        return rc;
    }
    if (!after && ri_ec_p256_group(group) && ri_ec_p256_is_order(n) && k->top <= 4 && !k->neg &&
        (!fixed_base || (!s->base_blinded && r_bn_bit_length(&p.b) == 0))) {
        s->base_blinded = s->base_blinded || fixed_base;
        int rc = draw_multiple(&s->multiple, key);
        if (rc == 0)
            rc = ri_ec_p256_blind_scalar(k, s->multiple, 0, work);
        if (rc != 0)
            r_mem_cleanse(&s->multiple, sizeof s->multiple);
        return rc;
    }
    if (!after) {
        int rc = 0;
        if (r_bn_bit_length(&p.b) == 0 || r_bn_compare_unsigned(&p.b, n, work) >= 0) {
            rc = draw_blind(&p.b, key);
            p.stale = true;
        }
        /* B = -(b P); for the fixed base it is kept and doubled with b */
        if (rc == 0 && (p.stale || !fixed_base)) {
            rc = r_ec_point_mul(&p.B, &p.b, info->point, flags & ~(unsigned int)R_EC_MUL_FLAG_PROJECTIVE, group);
            if (rc == 0)
                rc = ri_ec_point_negate_ex(&p.B, group);
            p.stale = rc != 0;
        }
        if (rc == 0)
            rc = mod_add(k, k, &p.b, n, work);
        if (rc != 0)
            r_bn_set_word(&p.b, 0, work);
        return rc;
    }
    /* the caller's scalar comes back whatever happened to the product */
    int rc = mod_sub(k, k, &p.b, n, work);
    if (rc == 0 && ri_ec_p256_group(group)) {
        rc = ri_ec_p256_add_double(info->point, &p.B, fixed_base ? 1 : 0, group);
    } else {
        if (rc == 0)
            rc = ri_ec_point_add(info->point, &p.B, 0, group);
        if (rc == 0 && fixed_base)
            rc = ri_ec_point_double_ex(&p.B, 0, group);
    }
    if (rc == 0)
        rc = mod_add(&p.b, &p.b, &p.b, n, work);
    if (rc != 0) {
        r_bn_set_word(&p.b, 0, work);
        p.stale = true;
    }
    return rc;
}

int ri_ecdsa_sign_op(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *)
{
    Ecdsa *s = r_ck_provider_state<Ecdsa>(prov);
    if (!s || !params)
        return R_CK_KERR_NULL;
    if (opcode != R_CK_OP_SIGN)
        return R_CK_KERR_WRONG_OP;
    if (!s->kp)
        return R_EC_ERR_MISSING_PART;
    const auto *req = static_cast<const R_CK_REQ_OUT *>(params);
    if (!req->out || !req->produced)
        return R_CK_KERR_NULL;
    if (req->capacity < 2 * ri_ecdsa_scalar_len(s->kp))
        return R_EC_ERR_BUFFER;
    return ri_ecdsa_sign(s->kp, req->out, req->produced, req->in, req->in_len);
}

int ri_ecdsa_verify_op(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *)
{
    Ecdsa *s = r_ck_provider_state<Ecdsa>(prov);
    if (!s || !params)
        return R_CK_KERR_NULL;
    if (opcode != R_CK_OP_VERIFY_SIG)
        return R_CK_KERR_WRONG_OP;
    if (!s->kp)
        return R_EC_ERR_MISSING_PART;
    const auto *req = static_cast<const R_CK_REQ_VERIFY *>(params);
    if (!req->result)
        return R_CK_KERR_NULL;
    return ri_ecdsa_verify(s->kp, req->result, req->sig, req->sig_len, req->in, req->in_len);
}

const R_CK_PROVIDER_METHOD *ri_ec_point_check_method(void)
{
    static const R_CK_PROVIDER_METHOD m = {ri_ec_point_check_op, r_ck_provider_lifecycle<PointCheck>, point_check_set,
                                           point_check_get};
    return &m;
}

const R_CK_PROVIDER_METHOD *ri_ec_blind_method(void)
{
    static const R_CK_PROVIDER_METHOD m = {ri_ec_blind_op, r_ck_provider_lifecycle<Blinding>, blind_set, blind_get};
    return &m;
}

const R_CK_PROVIDER_METHOD *ri_ecdsa_sign_method(void)
{
    static const R_CK_PROVIDER_METHOD m = {ri_ecdsa_sign_op, r_ck_provider_lifecycle<Ecdsa>, ecdsa_set, ecdsa_get};
    return &m;
}

const R_CK_PROVIDER_METHOD *ri_ecdsa_verify_method(void)
{
    static const R_CK_PROVIDER_METHOD m = {ri_ecdsa_verify_op, r_ck_provider_lifecycle<Ecdsa>, ecdsa_set, ecdsa_get};
    return &m;
}

const R_CK_PROVIDER_METHOD *ri_ec_kx_method(void)
{
    static const R_CK_PROVIDER_METHOD m = {kx_operate, r_ck_provider_lifecycle<KxModule>, kx_set, kx_get};
    return &m;
}

int ri_ec_chain_sink(void *head, int channel, int item, const void *value)
{
    return r_ck_method_call(static_cast<R_CK_PROVIDER *>(head), channel, item, value);
}

R_EC_KX_CTX *ri_ec_kx_module_ctx(R_CK_PROVIDER *head)
{
    for (R_CK_PROVIDER *p = head; p; p = p->next)
        if (p->method == ri_ec_kx_method() && p->state)
            return static_cast<KxModule *>(p->state)->node.ctx;
    return nullptr;
}

R_EC_KEYPAIR *ri_ecdsa_module_keypair(R_CK_PROVIDER *head)
{
    for (R_CK_PROVIDER *p = head; p; p = p->next)
        if ((p->method == ri_ecdsa_sign_method() || p->method == ri_ecdsa_verify_method()) && p->state)
            return static_cast<Ecdsa *>(p->state)->kp;
    return nullptr;
}

}  // extern "C"
