/*
 * Elliptic-curve Diffie-Hellman: the key-agreement implementation (operation,
 * control, set and get information) over an R_EC_KX_CTX. The shared secret
 * is the x coordinate of d * Q, optionally with the cofactor folded into d;
 * the peer's point is validated before the private scalar touches it.
 */
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_key.h"

extern "C" {

// Runs key agreement on a node whose ctx holds the curve key, the private scalar, the public key
// octets and a set of state bits. A caller creates the context with control command 1, loads a
// curve or its constants through set_info, then generates or imports a key pair and asks
// ri_ec_kx_op for the shared secret. The state bits link these steps: set_info and generation set
// them, and ri_ec_kx_op refuses work whose bits are missing. Results leave through the request's
// buffer or get_info, and command 2 wipes and frees the context.
#define RI_EC_KX_OP_MASK 0xff000u
#define RI_EC_KX_OP_GEN_BIT 0x40u
#define RI_EC_KX_OP_GEN_CODE 0x8000u
#define RI_EC_KX_OP_COMPUTE_BIT 0x80u
#define RI_EC_KX_OP_COMPUTE_CODE 0x4000u

// Nothing here sets public_key, state or the routine pointers, yet later code tests them, so they
// must start as zero from the allocation. On failure the partly built key is cleared, the block is
// released and *out stays null.
int ri_ec_kx_ctx_new(R_EC_KX_CTX **out, R_MEM *mem)
{
    *out = nullptr;
    void *p = nullptr;
    int rc = ri_bn_alloc(&p, sizeof(R_EC_KX_CTX), mem, 1);
    if (rc != 0)
        return rc;
    R_EC_KX_CTX *ctx = static_cast<R_EC_KX_CTX *>(p);
    rc = r_ec_key_init(&ctx->key, mem);
    if (rc != 0) {
        r_ec_key_clear(&ctx->key);
        ri_bn_free(ctx, mem);
        return rc;
    }
    r_bn_init(&ctx->private_scalar, mem);
    *out = ctx;
    return 0;
}

void ri_ec_kx_ctx_free(R_EC_KX_CTX *ctx)
{
    if (ctx == nullptr)
        return;
    // The memory object is read out first because clearing the key and wiping the block would lose
    // it before the last free.
    R_MEM *mem = ctx->key.memory;
    r_bn_free(&ctx->private_scalar, R_BN_FREE_WIPE);
    if (ctx->public_key != nullptr)
        ri_bn_free(ctx->public_key, mem);
    r_ec_key_clear(&ctx->key);
    r_mem_cleanse(ctx, sizeof(*ctx));
    ri_bn_free(ctx, mem);
}

// Command 1 creates the context and command 2 destroys it; other commands do nothing and return 0.
// The pointer is nulled after the free, so a repeated command 2 is harmless.
int ri_ec_kx_ctrl(R_EC_KX_NODE *node, int command)
{
    if (node == nullptr)
        return R_BN_ERR_NULL;
    if (command == 1) {
        R_EC_KX_CTX *ctx = nullptr;
        int rc = ri_ec_kx_ctx_new(&ctx, node->memory);
        if (rc != 0)
            return rc;
        node->ctx = ctx;
    } else if (command == 2) {
        ri_ec_kx_ctx_free(node->ctx);
        node->ctx = nullptr;
    }
    return 0;
}

namespace {

// The new buffer is allocated and filled before the old one is released, so a failed allocation
// leaves the previous public key in place. An empty key still gets a one-byte block, with
// public_len 0.
int set_public(R_EC_KX_CTX *ctx, const unsigned char *data, unsigned int len)
{
    R_MEM *mem = ctx->key.memory;
    void *p = nullptr;
    int rc = ri_bn_alloc(&p, len > 0 ? len : 1, mem, 0);
    if (rc != 0)
        return rc;
    if (len > 0)
        memcpy(p, data, len);
    if (ctx->public_key != nullptr)
        ri_bn_free(ctx->public_key, mem);
    ctx->public_key = static_cast<unsigned char *>(p);
    ctx->public_len = len;
    return 0;
}

/* The key-object control through which a named curve is loaded. */
int kx_object_ctrl(void *object, int channel, int item, const void *value)
{
    return ri_ec_kx_set_info(static_cast<R_EC_KX_NODE *>(object), channel, item, value);
}

int kx_generate(R_EC_KX_CTX *ctx)
{
    const unsigned int flags = (ctx->state & R_EC_STATE_MONT) ? R_EC_MUL_FLAG_MONT : 0;
    R_EC_GROUP *group = ctx->key.group;
    // The installer runs on every generation, not just the first, because kx_compute may have put
    // another multiplication routine on the same group in the meantime.
    if (ctx->gen_installer != nullptr) {
        int rc = ctx->gen_installer(group);
        if (rc != 0)
            return rc;
    }
    r_bn_set_word(&ctx->private_scalar, 0, ctx->key.work);
    R_EC_POINT Q;
    r_ec_point_init(&Q, ctx->key.memory);
    int rc = r_ec_key_random_scalar(nullptr, &ctx->private_scalar, &Q, flags, &ctx->key);
    if (rc == 0) {
        const unsigned int L = (unsigned int)r_ec_group_element_len(group);
        unsigned char buf[2 * 72 + 1];
        unsigned int len = 0;
        // The encoding is 04 | x | y, so it takes 2L + 1 octets: 65 for a 256-bit prime (L = 32),
        // and 145 for a 571-bit binary field (L = 72), which exactly fills buf.
        rc = 2 * L + 1 > sizeof(buf) ? R_EC_ERR_LENGTH : r_ec_point_to_octets(buf, sizeof(buf), &len, &Q, group);
        if (rc == 0)
            rc = set_public(ctx, buf, len);
    }
    r_ec_point_free(&Q, 0);
    return rc;
}

// Works on a copy of the scalar, so folding in the cofactor never changes the stored key. Each
// step runs only while rc is 0, and control still reaches the common cleanup at the end.
int kx_compute(R_EC_KX_CTX *ctx, const R_EC_KX_COMPUTE *req)
{
    R_EC_KEY *key = &ctx->key;
    R_EC_GROUP *group = key->group;
    R_BN_CTX *work = key->work;
    // Remembered so that the cleanup can tell a failure caused by this request from one the group
    // already had.
    const int group_status = group->status;
    R_EC_POINT Q, R;
    r_ec_point_init(&Q, key->memory);
    r_ec_point_init(&R, key->memory);
    R_BN s;
    r_bn_init(&s, key->memory);
    int rc = r_ec_point_from_octets(&Q, req->peer, req->peer_len, group);
    /* the peer's point is checked before the private scalar meets it: a
     * point off the curve or outside the subgroup would reveal the scalar
     * modulo small orders */
    int cofactor = ctx->cofactor > 1 ? ctx->cofactor : 1;
    /* a named curve's own cofactor holds whether or not item 8 was set */
    const R_EC_CONST *h = group->curve != nullptr ? r_ec_curve_get_cofactor(group->curve) : nullptr;
    // The value matters because r_ec_point_validate multiplies by the order only for a cofactor
    // above 1; with cofactor 1, a finite point on the curve is already in the subgroup.
    if (h != nullptr && h->len == 1 && h->data[0] > 1)
        cofactor = h->data[0];
    if (rc == 0)
        rc = r_ec_point_validate(&Q, &key->order, cofactor, group);
    if (rc == 0)
        rc = r_bn_copy(&s, &ctx->private_scalar, work);
    if (rc == 0 && (ctx->state & R_EC_STATE_COFACTOR) && ctx->cofactor > 1) {
        rc = r_bn_mul_word(&s, (R_BN_WORD)ctx->cofactor, work);
        // Reduces the product modulo the order by subtraction; for a scalar below the order this
        // takes fewer rounds than the cofactor. With order 7, scalar 5 and cofactor 4, 20 goes to
        // 13 and then 6. The result point is unchanged because the validated Q vanishes when
        // multiplied by the order.
        while (rc == 0 && r_bn_compare_unsigned(&s, &key->order, work) >= 0)
            rc = r_bn_sub_unsigned(&s, &s, &key->order, work);
    }
    // The peer's point is not the generator, so a group set up with a generator table or installer
    // is switched to the other routine. The switch stays on the group after this call.
    if (rc == 0 && ctx->other_mul_routine != nullptr && (ctx->gen_table != nullptr || ctx->gen_installer != nullptr))
        r_ec_group_set_mul_routine(group, ctx->other_mul_routine);
    unsigned int flags = (ctx->state & R_EC_STATE_MONT) ? R_EC_MUL_FLAG_MONT : 0;
    if (rc == 0 && key->mul_callback != nullptr) {
        int32_t kind = R_EC_MUL_KIND_PEER;
        R_EC_MUL_INFO info = {&kind, &s, &Q};
        rc = key->mul_callback(key->callback_data, &info, 0, flags, key);
        // Read after the callback returns, so flags it sets in the key take part in this
        // multiplication.
        flags |= key->extra_flags;
    }
    if (rc == 0) {
        rc = r_ec_point_mul(&R, &s, &Q, flags, group);
        // The closing callback runs even when the multiplication failed, and the first error is
        // the one kept.
        if (key->mul_callback != nullptr) {
            int32_t kind = R_EC_MUL_KIND_PEER;
            R_EC_MUL_INFO info = {&kind, &s, &R};
            int rc2 = key->mul_callback(key->callback_data, &info, 1, flags, key);
            if (rc == 0)
                rc = rc2;
        }
    }
    // The point at infinity has no x coordinate to serve as a secret.
    if (rc == 0 && R.infinity)
        rc = R_EC_ERR_UNUSABLE;
    if (rc == 0) {
        const unsigned int L = (unsigned int)r_ec_group_element_len(group);
        if (L > req->cap || (unsigned int)(r_bn_bit_length(&R.x) + 7) / 8 > L) {
            rc = R_EC_ERR_BUFFER;
        } else {
            // Writes x big-endian at the fixed length L. For L = 32, out[0] is byte 31, the top
            // byte of word 3; words at or above top give 0, so leading zeros are kept and both
            // sides get equal lengths.
            for (unsigned int i = 0; i < L; i++) {
                const unsigned int byte = L - 1 - i;
                const int word = (int)(byte / 8);
                req->out[i] = word < R.x.top ? (unsigned char)(R.x.d[word] >> (8 * (byte % 8))) : 0;
            }
            *req->out_len = L;
        }
    }
    r_bn_free(&s, R_BN_FREE_WIPE);
    r_ec_point_free(&Q, 0);
    r_ec_point_free(&R, 0);
    /* a refused peer key leaves the context usable for the next one */
    if (rc != 0 && group_status == 0) {
        group->status = 0;
        r_bn_ctx_clear_status(work);
    }
    return rc;
}

}  // namespace

// A curve descriptor goes to the loader, whose calls to kx_object_ctrl come back here as ordinary
// items. Other items go to the key record first, and an error there stops them before the context
// changes.
int ri_ec_kx_set_info(R_EC_KX_NODE *node, int channel, int item, const void *value)
{
    if (node == nullptr || node->ctx == nullptr)
        return R_BN_ERR_NULL;
    R_EC_KX_CTX *ctx = node->ctx;
    if (channel == R_EC_CHANNEL_KEY && item == R_EC_ITEM_CURVE)
        return r_ec_key_set_curve(node, kx_object_ctrl, &ctx->key, static_cast<const R_EC_CURVE_DESC *>(value));
    int rc = r_ec_key_ctrl(node, &ctx->key, channel, item, value);
    if (rc != 0)
        return rc;
    if (channel == R_EC_CHANNEL_KEY_PAIR && item == R_EC_ITEM_FORGET) {
        // Clearing the flags is enough to make a compute request fail and the next generate
        // request build a new pair.
        ctx->state &= ~(uint32_t)(R_EC_STATE_PUBLIC | R_EC_STATE_PRIVATE);
        return 0;
    }
    if (channel != R_EC_CHANNEL_KEY)
        return 0;
    switch (item) {
    // The pointer is kept, not copied; kx_compute tests only whether it is null.
    case R_EC_ITEM_TABLE: ctx->gen_table = value; break;
    case R_EC_ITEM_GENERATOR: ctx->state |= R_EC_STATE_GENERATOR; break;
    case R_EC_ITEM_PUBLIC: {
        const R_EC_CONST *c = static_cast<const R_EC_CONST *>(value);
        if (c == nullptr)
            return R_EC_ERR_BAD_VALUE;
        rc = set_public(ctx, c->data, c->len);
        if (rc == 0)
            ctx->state |= R_EC_STATE_PUBLIC;
        return rc;
    }
    case R_EC_ITEM_PRIVATE: {
        const R_EC_CONST *c = static_cast<const R_EC_CONST *>(value);
        if (c == nullptr)
            return R_EC_ERR_BAD_VALUE;
        rc = r_bn_from_bytes(&ctx->private_scalar, c->data, c->len, ctx->key.work);
        if (rc == 0) {
            ctx->state |= R_EC_STATE_PRIVATE;
            // A public key held so far need not match the new scalar. To import a pair, set the
            // private part first and the public part second, or the public bit is lost.
            ctx->state &= ~(uint32_t)R_EC_STATE_PUBLIC;
        }
        return rc;
    }
    case R_EC_ITEM_ORDER: ctx->state |= R_EC_STATE_ORDER; break;
    case R_EC_ITEM_MUL_ROUTINE:
        ctx->other_mul_routine = reinterpret_cast<R_EC_MUL_ROUTINE>(const_cast<void *>(value));
        break;
    case R_EC_ITEM_COFACTOR:
        if (value == nullptr)
            return R_EC_ERR_BAD_VALUE;
        ctx->cofactor = *static_cast<const int32_t *>(value);
        break;
    case R_EC_ITEM_INSTALLER:
        ctx->gen_installer = reinterpret_cast<int (*)(R_EC_GROUP *)>(const_cast<void *>(value));
        break;
    case R_EC_ITEM_MONT: ctx->state |= R_EC_STATE_MONT; break;
    default: break;
    }
    return 0;
}

// On input, a buffer's len is its capacity; on return it is the length of the data. Names are
// returned as pointers to existing strings, without a copy, and their length leaves out the
// terminator.
int ri_ec_kx_get_info(R_EC_KX_NODE *node, int channel, int item, void *out)
{
    if (node == nullptr || node->ctx == nullptr || out == nullptr)
        return R_BN_ERR_NULL;
    R_EC_KX_CTX *ctx = node->ctx;
    R_EC_GROUP *group = ctx->key.group;
    if ((channel == R_EC_CHANNEL_GENERAL || channel == R_EC_CHANNEL_LENGTHS) &&
        (item == 1 || (channel == R_EC_CHANNEL_GENERAL && item == 7))) {
        *static_cast<int32_t *>(out) = r_ec_group_element_len(group);
        return 0;
    }
    R_EC_KX_OUT *o = static_cast<R_EC_KX_OUT *>(out);
    if ((channel == R_EC_CHANNEL_GENERAL || channel == R_EC_CHANNEL_LENGTHS) && item == 2) {
        const char *name = r_ec_group_method_name(group);
        o->data = reinterpret_cast<unsigned char *>(const_cast<char *>(name));
        o->len = (uint32_t)strlen(name);
        return 0;
    }
    if (channel == R_EC_CHANNEL_KEY && item == R_EC_ITEM_PUBLIC) {
        /* the caller's buffer is filled only when it is large enough */
        if (o->data != nullptr) {
            if (o->len < ctx->public_len)
                return R_EC_ERR_BUFFER;
            if (ctx->public_len > 0)
                memcpy(o->data, ctx->public_key, ctx->public_len);
        }
        o->len = ctx->public_len;
        return 0;
    }
    if (channel == R_EC_CHANNEL_KEY && item == R_EC_ITEM_PRIVATE) {
        unsigned int len = 0;
        int rc = r_bn_to_bytes(&len, o->data, o->len, &ctx->private_scalar, ctx->key.work);
        if (rc != 0) {
            // The work context keeps its first failure, so a buffer that was too small would
            // otherwise spoil later operations.
            r_bn_ctx_clear_status(ctx->key.work);
            return rc;
        }
        o->len = len;
        return 0;
    }
    if (channel == R_EC_CHANNEL_KEY && item == R_EC_ITEM_CURVE_NAME) {
        const char *name = r_ec_group_curve_name(group);
        o->data = reinterpret_cast<unsigned char *>(const_cast<char *>(name));
        o->len = (uint32_t)strlen(name);
        return 0;
    }
    return R_EC_ERR_NOT_AVAILABLE;
}

// A request needs both its bit and its code: 0x8040 generates and 0x4080 computes, while other
// combinations return R_EC_ERR_UNUSABLE.
int ri_ec_kx_op(R_EC_KX_NODE *node, void *request, uint32_t flags)
{
    if (node == nullptr || node->ctx == nullptr || request == nullptr)
        return R_BN_ERR_NULL;
    R_EC_KX_CTX *ctx = node->ctx;
    const uint32_t code = flags & RI_EC_KX_OP_MASK;
    if ((flags & RI_EC_KX_OP_GEN_BIT) && code == RI_EC_KX_OP_GEN_CODE) {
        const R_EC_KX_GENERATE *req = static_cast<const R_EC_KX_GENERATE *>(request);
        if (req->flags & R_EC_KX_FORGET)
            ctx->state &= ~(uint32_t)(R_EC_STATE_PUBLIC | R_EC_STATE_PRIVATE);
        const uint32_t pair = R_EC_STATE_PUBLIC | R_EC_STATE_PRIVATE;
        // An existing full pair is kept and reported as success; a caller who wants a fresh one
        // passes R_EC_KX_FORGET. A private scalar without its public key does not count, and
        // generation replaces it.
        if ((ctx->state & pair) == pair)
            return 0;
        if (!(ctx->state & R_EC_STATE_ORDER) || !(ctx->state & R_EC_STATE_GENERATOR))
            return R_EC_ERR_NO_CONSTANTS;
        int rc = kx_generate(ctx);
        if (rc == 0)
            ctx->state |= pair;
        return rc;
    }
    if ((flags & RI_EC_KX_OP_COMPUTE_BIT) && code == RI_EC_KX_OP_COMPUTE_CODE) {
        const R_EC_KX_COMPUTE *req = static_cast<const R_EC_KX_COMPUTE *>(request);
        // The own public key is not required, since only the private scalar and the peer's point
        // enter the product.
        const uint32_t need = R_EC_STATE_PRIVATE | R_EC_STATE_ORDER | R_EC_STATE_GENERATOR;
        if ((ctx->state & need) != need)
            return R_EC_ERR_NO_CONSTANTS;
        if (req->out == nullptr || req->out_len == nullptr)
            return R_BN_ERR_NULL;
        if (req->flags & R_EC_KX_COFACTOR)
            ctx->state |= R_EC_STATE_COFACTOR;
        return kx_compute(ctx, req);
    }
    return R_EC_ERR_UNUSABLE;
}

// The table is static and shared by all callers, so it must not be freed.
const R_EC_KX_TABLE *ri_ec_kx_impl_table(void)
{
    static const R_EC_KX_TABLE table = {ri_ec_kx_op, ri_ec_kx_ctrl, ri_ec_kx_set_info, ri_ec_kx_get_info};
    return &table;
}

}  // extern "C"
