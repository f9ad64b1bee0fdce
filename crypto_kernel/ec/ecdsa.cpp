/*
 * ECDSA: signing and verifying a digest over an EC key-pair record
 * (ri_ecdsa_sign, ri_ecdsa_verify), the DER form of a signature (through the
 * kernel's signature-value coder), and the raw
 * ECDSA algorithm object (10204) of the software provider with its sign and
 * verify kind tables.
 *
 * Signing draws the nonce from the object's random generator (the crypto
 * context's approved one unless the caller hands another), multiplies it by
 * the generator with the group's constant-time routine, and wipes the nonce
 * and its inverse after every attempt. The private scalar is blinded in the
 * modular arithmetic: with b random, s = b^-1 (k^-1 (d b r + e b)).
 * Verification refuses r and s outside [1, n-1] before any arithmetic.
 * On request (a non-zero key-validation request) every key is validated
 * whole by a key validation object before it is loaded.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/ec/ec_chain.h"
#include "crypto_kernel/ec/ec_key_setup.h"
#include "crypto_kernel/ec/ec_modinv.h"
#include "crypto_kernel/ec/ec_obj.h"
#include "crypto_kernel/ec/ec_p256.h"
#include "crypto_kernel/ec/ec_p521.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "crypto_kernel/sig/r_sig_value.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace {

/* Kernel statuses of the signer: a preset nonce that gives r = 0 or s = 0. */
constexpr int kErrPresetUnusable = 10018;
constexpr unsigned int kMaxScalar = 72;

/* Information ids of the object. */
constexpr int kInfoRandom = 30011;
constexpr int kInfoName = 30027;
constexpr int kInfoBlinding = 40103;
constexpr int kInfoDer = 50001;
constexpr int kInfoSigLen = 50002;
constexpr int kInfoSigDigest = 50005;
constexpr int kInfoKeyValidation = 30014;

/* The key validation the request calls for, and the checks it asks for. */
constexpr int32_t kAlgKeyValidate = 140001;
constexpr uint32_t kKeyValChecks = 0xf900;
constexpr int kKeyValTypeSign = 0, kKeyValTypeVerify = 1;
using KeyValidate = int (*)(R_KALG *, int, uint32_t, uint32_t *);

/* a b mod n for a, b below n: P-256's order in fixed four-word arithmetic,
 * other orders through the general product. */
int order_mul(R_BN *r, const R_BN *a, const R_BN *b, const R_BN *n, R_BN_CTX *ctx)
{
    return ri_ec_p256_is_order(n) ? ri_ec_p256_order_mul(r, a, b, ctx) : r_bn_mod_mul(r, a, b, n, ctx);
}

/* e: the leftmost bits(n) bits of the digest, reduced mod n. */
int digest_number(R_BN *e, const unsigned char *digest, unsigned int len, const R_BN *n, R_BN_CTX *ctx)
{
    int rc = r_bn_from_bytes(e, digest, len, ctx);
    const int nbits = r_bn_bit_length(n);
    if (rc == 0 && 8 * (int)len > nbits)
        rc = r_bn_shift_right(e, e, (unsigned int)(8 * (int)len - nbits), ctx);
    if (rc == 0 && r_bn_compare_unsigned(e, n, ctx) >= 0)
        rc = r_bn_sub_unsigned(e, e, n, ctx);
    return rc;
}

/* A fresh blinding value b in [1, n-1] of bits(n) - 1 bits and its inverse;
 * later signatures square both. */
int refresh_blind(R_EC_KEYPAIR *ctx)
{
    R_EC_KEY *key = &ctx->key;
    R_BN_CTX *work = key->work;
    R_BN *b = &ctx->blind[0], *binv = &ctx->blind[1];
    const R_BN *n = &key->order;
    const int words = (r_bn_bit_length(n) + 63) / 64;
    if (r_bn_bit_length(b) != 0) {
        int rc = order_mul(b, b, b, n, work);
        if (rc == 0)
            rc = order_mul(binv, binv, binv, n, work);
        return rc;
    }
    if (key->random == nullptr)
        return R_BN_ERR_NO_RANDOM;
    const int bits = r_bn_bit_length(n) - 1;
    const unsigned int bytes = (unsigned int)(bits + 7) / 8;
    unsigned char buf[kMaxScalar];
    int rc = 0;
    do {
        unsigned int got = bytes;
        rc = r_ck_random_generate(static_cast<R_CK_RANDOM *>(key->random), buf, &got, bytes);
        if (rc == 0 && got != bytes)
            rc = R_BN_ERR_NO_RANDOM;
        if (rc != 0)
            break;
        if (bits % 8 != 0)
            buf[0] &= (unsigned char)(0xFF >> (8 - bits % 8));
        rc = r_bn_from_bytes(b, buf, bytes, work);
    } while (rc == 0 && r_bn_bit_length(b) == 0);
    r_mem_cleanse(buf, sizeof buf);
    /* b is secret: the fixed-count inverse where the order allows it */
    if (rc == 0)
        rc = ri_ec_order_inverse(binv, b, n, work, words);
    if (rc != 0)
        r_bn_set_word(b, 0, work);
    return rc;
}

}  // namespace

extern "C" {

unsigned int ri_ecdsa_scalar_len(const R_EC_KEYPAIR *ctx)
{
    const int field = r_ec_group_get_bits(ctx->key.group);
    const int order = r_bn_bit_length(&ctx->key.order);
    return (unsigned int)((field > order ? field : order) + 7) / 8;
}

int ri_ecdsa_sign(R_EC_KEYPAIR *ctx, unsigned char *out, unsigned int *out_len, const unsigned char *digest,
                  unsigned int digest_len)
{
    if (!(ctx->state & R_EC_STATE_PRIVATE))
        return R_EC_ERR_MISSING_PART;
    R_EC_KEY *key = &ctx->key;
    R_BN_CTX *work = key->work;
    R_MEM *mem = key->memory;
    const R_BN *n = &key->order;
    const unsigned int len = ri_ecdsa_scalar_len(ctx);
    if (len > kMaxScalar)
        return R_EC_ERR_LENGTH;
    *out_len = 2 * len;
    const bool preset = r_bn_bit_length(&ctx->preset_scalar) != 0;
    const bool blind = (ctx->options & 1) != 0;
    const unsigned int flags = (ctx->state & R_EC_STATE_MONT) ? R_EC_MUL_FLAG_MONT : 0;
    int rc = blind ? refresh_blind(ctx) : 0;
    RiBnLocal k(mem), kinv(mem), e(mem), w(mem), t(mem), r(mem);
    R_EC_POINT R;
    r_ec_point_init(&R, mem);
    if (rc == 0)
        rc = digest_number(&e, digest, digest_len, n, work);
    if (rc == 0 && blind)
        rc = order_mul(&e, &e, &ctx->blind[0], n, work);
    while (rc == 0) {
        rc = preset ? r_bn_copy(&k, &ctx->preset_scalar, work) : r_bn_set_word(&k, 0, work);
        if (rc == 0)
            rc = r_ec_key_random_scalar(&kinv, &k, &R, flags, key);
        /* the nonce serves one attempt only */
        r_bn_set_word(&k, 0, work);
        /* x(R) mod n: below 2n on P-256, one subtraction at most */
        if (rc == 0 && ri_ec_p256_is_order(n))
            rc = r_bn_compare_unsigned(&R.x, n, work) >= 0 ? r_bn_sub_unsigned(&r, &R.x, n, work)
                                                           : r_bn_copy(&r, &R.x, work);
        else if (rc == 0)
            rc = r_bn_mod(&r, &R.x, n, work);
        if (rc != 0)
            break;
        if (r_bn_bit_length(&r) != 0) {
            /* w = d r (blinded: d b r), then + e, times k^-1 */
            rc = order_mul(&w, &ctx->private_scalar, &r, n, work);
            if (rc == 0 && blind)
                rc = order_mul(&w, &w, &ctx->blind[0], n, work);
            if (rc == 0)
                rc = r_bn_add_unsigned(&w, &w, &e, work);
            if (rc == 0 && r_bn_compare_unsigned(&w, n, work) >= 0)
                rc = r_bn_sub_unsigned(&w, &w, n, work);
            if (rc == 0)
                rc = order_mul(&t, &w, &kinv, n, work);
            if (rc == 0 && blind)
                rc = order_mul(&t, &t, &ctx->blind[1], n, work);
            if (rc == 0 && r_bn_bit_length(&t) != 0) {
                rc = ri_ec_bn_to_fixed(out, len, &r, work);
                if (rc == 0)
                    rc = ri_ec_bn_to_fixed(out + len, len, &t, work);
                break;
            }
        }
        if (rc == 0 && preset)
            rc = kErrPresetUnusable;
    }
    r_bn_set_word(&ctx->preset_scalar, 0, work);
    r_bn_set_word(&kinv, 0, work);
    r_ec_point_free(&R, 0);
    if (rc != 0) {
        r_mem_cleanse(out, 2 * len);
        r_bn_ctx_clear_status(work);
        key->group->status = 0;
    }
    return rc;
}

int ri_ecdsa_verify(R_EC_KEYPAIR *ctx, int *result, const unsigned char *sig, unsigned int sig_len,
                    const unsigned char *digest, unsigned int digest_len)
{
    *result = 0;
    if (!(ctx->state & R_EC_STATE_PUBLIC))
        return R_EC_ERR_MISSING_PART;
    if (sig_len == 0 || sig_len % 2 != 0)
        return 0;
    R_EC_KEY *key = &ctx->key;
    R_EC_GROUP *group = key->group;
    R_BN_CTX *work = key->work;
    R_MEM *mem = key->memory;
    const R_BN *n = &key->order;
    const unsigned int half = sig_len / 2;
    RiBnLocal r(mem), s(mem), w(mem), e(mem), u1(mem), u2(mem), x(mem);
    int rc = r_bn_from_bytes(&r, sig, half, work);
    if (rc == 0)
        rc = r_bn_from_bytes(&s, sig + half, half, work);
    if (rc != 0)
        return rc;
    /* r and s must lie in [1, n-1] */
    if (r_bn_bit_length(&r) == 0 || r_bn_bit_length(&s) == 0 || r_bn_compare_unsigned(&r, n, work) >= 0 ||
        r_bn_compare_unsigned(&s, n, work) >= 0)
        return 0;
    const int words = (r_bn_bit_length(n) + 63) / 64;
    /* s is public: above 256 bits the general inverse is faster than the
     * constant-time exponentiation the nonce needs */
    rc = words > 4 ? r_ec_field_invert(&w, &s, n, work, words) : ri_ec_order_inverse(&w, &s, n, work, words);
    if (rc == 0)
        rc = digest_number(&e, digest, digest_len, n, work);
    if (rc == 0)
        rc = order_mul(&u1, &e, &w, n, work);
    if (rc == 0)
        rc = order_mul(&u2, &r, &w, n, work);
    const unsigned int flags = (ctx->state & R_EC_STATE_MONT) ? R_EC_MUL_FLAG_MONT : 0;
    R_EC_POINT P1, P2, A;
    for (R_EC_POINT *p : {&P1, &P2, &A})
        r_ec_point_init(p, mem);
    /* P-256 on its fixed field: u1 G + u2 Q in one go (public values) */
    const bool fixed = rc == 0 && group->mul_routine == ri_ec_mul_wnaf &&
                       ri_ec_p256_applies(&u1, &key->base_point, group) &&
                       ri_ec_p256_applies(&u2, &ctx->public_point, group) && ri_ec_is_one(&key->base_point.z) &&
                       ri_ec_is_one(&ctx->public_point.z);
    /* and P-521 on its own: u1 G + u2 Q with the generator's multiples kept */
    const bool fixed521 = !fixed && rc == 0 && group->mul_routine == ri_ec_mul_wnaf && ri_ec_p521_group(group) &&
                          ri_ec_p521_is_generator(&key->base_point) && ri_ec_is_one(&ctx->public_point.z);
    if (fixed) {
        rc = ri_ec_p256_mul2(&A, &u1, &u2, &ctx->public_point, group);
    } else if (fixed521) {
        rc = ri_ec_p521_mul2(&A, &u1, &u2, &ctx->public_point, group);
    } else {
        /* u1, u2, G and Q are all public: the variable-time routines serve,
         * for u1 G the generator table's where the group has one */
        const R_EC_MUL_ROUTINE other = group->mul_routine;
        const R_EC_MUL_ROUTINE gen = rc == 0 ? r_ec_key_generator_routine(key) : nullptr;
        if (gen != nullptr)
            r_ec_group_set_mul_routine(group, gen);
        if (rc == 0)
            rc = r_ec_point_mul_public(&P1, &u1, &key->base_point, flags, group);
        r_ec_group_set_mul_routine(group, other);
        if (rc == 0)
            rc = r_ec_point_mul_public(&P2, &u2, &ctx->public_point, flags, group);
        /* R = P1 + P2, affine */
        if (rc == 0)
            rc = r_ec_point_copy(&A, &P1, group);
        if (rc == 0)
            rc = ri_ec_point_add(&A, &P2, 0, group);
    }
    const bool infinite = A.infinity != 0;
    if (rc == 0 && !infinite)
        rc = r_bn_mod(&x, &A.x, n, work);
    if (rc == 0 && !infinite && r_bn_compare_unsigned(&x, &r, work) == 0)
        *result = 1;
    for (R_EC_POINT *p : {&P1, &P2, &A})
        r_ec_point_free(p, 0);
    if (rc != 0) {
        r_bn_ctx_clear_status(work);
        group->status = 0;
    }
    return rc;
}

}  // extern "C"

namespace {

/* Length fields of a DER signature take at most this many octets: longer
 * than any signature of the largest curve needs. */
constexpr uint8_t kSigLengthOctets = 2;

/* ---- the algorithm object ---- */

/* Signing: the blinding module in front of the signer. Verifying: the point
 * check in front of the verifier, unless the whole key is validated. */
const R_CK_METHOD_GETTER kSignChain[] = {ri_ec_blind_method, ri_ecdsa_sign_method, nullptr};
const R_CK_METHOD_GETTER kVerifyChain[] = {ri_ec_point_check_method, ri_ecdsa_verify_method, nullptr};
const R_CK_METHOD_GETTER kVerifyValidatedChain[] = {ri_ecdsa_verify_method, nullptr};

struct EcdsaState {
    R_CK_EC_STATE ec{}; /* first: the curve set-up reads it */
    R_CR *caller_random = nullptr;
    R_CK_PROVIDER *chain = nullptr;
    R_EC_KEYPAIR *kp = nullptr; /* held by the chain's last module */
    bool signing = false;
    bool der = true;
    bool blinding = true;
    int key_bits = 0;
    int32_t keyval_request = 0;
};

EcdsaState *state_of(R_KALG *obj)
{
    return obj ? static_cast<EcdsaState *>(obj->impl_ctx) : nullptr;
}

int new_state(R_KALG *obj, const R_RES_ITEM *)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    EcdsaState *s = nullptr;
    return r_ck_state_new(obj, &s);
}

void free_state(R_KALG *obj)
{
    EcdsaState *s = state_of(obj);
    if (!s)
        return;
    r_ck_impl_chain_free(s->chain);
    r_ck_alg_key_rand_free(&s->ec.rnd);
    r_ck_state_free(obj, s);
}

/* The whole key validated by a key validation object of the crypto context;
 * any failed check is bad data. */
int validate_key(R_KALG *obj, void *key, bool signing)
{
    int32_t type = 0;
    if (ri_ec_pkey_get(key, RI_EC_INFO_KEY_TYPE, &type) != 0 || type != RI_EC_KEY_TYPE)
        return R_ERROR_BAD_TYPE;
    R_CR *kv = nullptr;
    int st = r_ck_sub_cr_new(obj, R_CR_CLASS_KEY_VALIDATE, kAlgKeyValidate, 0, &kv);
    if (st)
        return st;
    R_CR_INIT_VALIDATE rec = {reinterpret_cast<void *>(static_cast<uintptr_t>(1)), key};
    st = r_ck_cr_desc_init(kv, &rec);
    auto run = reinterpret_cast<KeyValidate>(r_ck_cr_slot(kv, R_CK_SLOT_KEYVAL_RUN));
    if (!st && !run)
        st = R_ERROR_NOT_SUPPORTED;
    uint32_t result = 0;
    if (!st)
        st = run(r_ck_obj(kv), signing ? kKeyValTypeSign : kKeyValTypeVerify, kKeyValChecks, &result);
    st = r_ck_sub_cr_status(obj, kv, st);
    r_ck_cr_free(kv);
    return st ? st : (result ? R_ERROR_BAD_DATA : 0);
}

int init(R_KALG *obj, const void *args)
{
    EcdsaState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
    if (!s || !a || !a->key)
        return R_ERROR_NULL_ARG;
    s->signing = a->mode != 0;
    int st = s->keyval_request ? validate_key(obj, a->key, s->signing) : 0;
    if (st)
        return st;
    r_ck_impl_chain_free(s->chain);
    s->chain = nullptr;
    s->kp = nullptr;
    const R_CK_METHOD_GETTER *getters =
        s->signing ? kSignChain : (s->keyval_request ? kVerifyValidatedChain : kVerifyChain);
    st = r_mem_error_to_status(r_ck_impl_chain_build(&s->chain, getters, obj->mem));
    /* the curve items also travel down the chain, so that the point check
     * holds the curve it checks against */
    R_EC_KEYPAIR *kp = nullptr;
    if (!st)
        st = ri_ec_keypair_load_mirrored(obj, &kp, a->key, s->signing, ri_ec_chain_sink, s->chain);
    if (!st) {
        /* the last module takes the record over */
        st = r_mem_error_to_status(r_ck_method_call(s->chain, R_EC_CHANNEL_KEY_PAIR, R_EC_ITEM_KEYPAIR, kp));
        if (st)
            r_ec_keypair_free(kp);
    }
    R_ITEM pt = {0, nullptr};
    if (!st && !s->signing && ri_ec_pkey_get(a->key, RI_EC_INFO_PUBLIC, &pt) == 0 && pt.data) {
        const R_EC_CONST c = {pt.data, pt.len};
        st = r_mem_error_to_status(r_ck_method_call(s->chain, R_EC_CHANNEL_KEY, R_EC_ITEM_PUBLIC, &c));
    }
    /* a key may switch blinding off through its own setting */
    int32_t key_blind = 1;
    if (!s->signing || ri_ec_pkey_get(a->key, RI_EC_INFO_BLINDING, &key_blind) != 0)
        key_blind = 1;
    const int32_t blind = s->blinding && key_blind != 0 ? 1 : 0;
    if (!st)
        st = r_mem_error_to_status(r_ck_method_call(s->chain, R_EC_CHANNEL_BLIND, R_EC_ITEM_BLIND_FLAG, &blind));
    if (st) {
        r_ck_impl_chain_free(s->chain);
        s->chain = nullptr;
        return st;
    }
    s->kp = ri_ecdsa_module_keypair(s->chain);
    s->key_bits = r_bn_bit_length(&s->kp->key.order);
    return 0;
}

unsigned int sig_len_of(const EcdsaState *s)
{
    const unsigned int len = ri_ecdsa_scalar_len(s->kp);
    return s->der ? static_cast<unsigned int>(r_sig_value::max_der_size(len)) : 2 * len;
}

int sign(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    EcdsaState *s = state_of(obj);
    if (!s || !out_len || (!in && len))
        return R_ERROR_NULL_ARG;
    if (!s->kp || !s->signing)
        return R_ERROR_INIT_NOT_CALLED;
    if (!out) {
        *out_len = sig_len_of(s);
        return 0;
    }
    void *kr = nullptr;
    int st = r_ck_alg_random(obj, &s->ec.rnd, s->caller_random, s->key_bits / 2, &kr);
    if (st)
        return st;
    st = r_mem_error_to_status(r_ck_method_call(s->chain, R_EC_CHANNEL_GENERAL, R_EC_ITEM_RANDOM, kr));
    if (st)
        return st;
    unsigned char raw[2 * kMaxScalar];
    unsigned int raw_len = 0;
    st = r_mem_error_to_status(r_ck_info_chain_sign(s->chain, raw, &raw_len, sizeof raw, in, len, 0));
    if (!st) {
        if (s->der) {
            const unsigned int cap = *out_len;
            *out_len = static_cast<unsigned int>(r_sig_value::der_size(raw, raw_len / 2));
            if (cap < *out_len)
                st = R_ERROR_BUFFER_TOO_SMALL;
            else
                r_sig_value::encode(raw, raw_len / 2, out);
        } else if (*out_len < raw_len) {
            st = R_ERROR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(out, raw, raw_len);
            *out_len = raw_len;
        }
    }
    r_mem_cleanse(raw, sizeof raw);
    return st;
}

int verify(R_KALG *obj, const unsigned char *in, unsigned int len, const unsigned char *sig, unsigned int sig_len,
           int *result)
{
    EcdsaState *s = state_of(obj);
    if (!s || !result || (!in && len) || !sig)
        return R_ERROR_NULL_ARG;
    *result = R_ERROR_FAILED;
    if (!s->kp || s->signing)
        return R_ERROR_INIT_NOT_CALLED;
    const unsigned int scalar = ri_ecdsa_scalar_len(s->kp);
    unsigned char raw[2 * kMaxScalar];
    const unsigned char *rs = sig;
    unsigned int rs_len = sig_len;
    if (s->der) {
        /* a malformed signature is a failed verification, not an error */
        if (!r_sig_value::decode(sig, sig_len, scalar, kSigLengthOctets, raw))
            return 0;
        rs = raw;
        rs_len = 2 * scalar;
    }
    int ok = 0;
    const int st = r_mem_error_to_status(r_ck_info_chain_verify(s->chain, &ok, rs, rs_len, in, len, 0));
    if (!st && ok)
        *result = 0;
    return st;
}

int get_info(R_KALG *obj, int id, void *out)
{
    EcdsaState *s = state_of(obj);
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    auto *v = static_cast<int32_t *>(out);
    switch (id) {
    case kInfoSigLen:
        if (!s->kp)
            return R_ERROR_INIT_NOT_CALLED;
        *v = static_cast<int32_t>(sig_len_of(s));
        return 0;
    case kInfoDer: *v = s->der ? 1 : 0; return 0;
    case kInfoBlinding: *v = s->blinding ? 1 : 0; return 0;
    case kInfoKeyValidation: *v = s->keyval_request; return 0;
    case kInfoName:
        if (!s->kp)
            return R_ERROR_INIT_NOT_CALLED;
        *static_cast<const char **>(out) = r_ec_group_method_name(s->kp->key.group);
        return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int set_info(R_KALG *obj, int id, const void *value)
{
    EcdsaState *s = state_of(obj);
    if (!s || !value)
        return R_ERROR_NULL_ARG;
    const int32_t v = *static_cast<const int32_t *>(value);
    switch (id) {
    case kInfoRandom: s->caller_random = const_cast<R_CR *>(static_cast<const R_CR *>(value)); return 0;
    case kInfoDer: s->der = v != 0; return 0;
    case kInfoBlinding:
        s->blinding = v != 0;
        if (s->chain) {
            const int32_t on = s->blinding ? 1 : 0;
            return r_mem_error_to_status(r_ck_method_call(s->chain, R_EC_CHANNEL_BLIND, R_EC_ITEM_BLIND_FLAG, &on));
        }
        return 0;
    case kInfoSigDigest: return 0; /* any digest: it is cut to the order's length */
    case kInfoKeyValidation: s->keyval_request = v; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

/* One table serves both items: the direction comes with init. */
const R_CK_KIND_TABLE kTable = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_SIGNATURE,
    new_state,
    free_state,
    nullptr,
    get_info,
    set_info,
    init,
    {reinterpret_cast<R_CK_OP>(&sign), nullptr, nullptr, reinterpret_cast<R_CK_OP>(&verify), nullptr, nullptr, nullptr,
     nullptr},
};

/* The implementation record of an item: the kind table and the direction
 * the item serves. */
struct EcdsaRecord {
    const R_CK_KIND_TABLE *kind;
    uint32_t direction;
};
constexpr EcdsaRecord kSignRecord = {&kTable, R_CR_DIR_SIGN};
constexpr EcdsaRecord kVerifyRecord = {&kTable, R_CR_DIR_VERIFY};

int item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = &kTable; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = item->impl; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_ecdsa_res_items(void)
{
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_IMPL, 10204, R_CK_CAP_BY_ID | R_CR_DIR_SIGN, 0, &r_res_provider_software, item_method,
         ri_ecdsa_sign_match, &kSignRecord},
        {R_RES_TYPE_ALG_IMPL, 10204, R_CK_CAP_BY_ID | R_CR_DIR_VERIFY, 0, &r_res_provider_software, item_method,
         ri_ecdsa_verify_match, &kVerifyRecord},
    };
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], nullptr};
    return kList;
}
