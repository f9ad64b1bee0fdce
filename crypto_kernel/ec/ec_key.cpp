/*
 * The record every EC key object starts with: its group, generator and
 * order, random source and multiplication callback; the control items that
 * load a curve into it; and the drawing of a scalar below the order with
 * its product k * G.
 */
#include <string.h>

#include <initializer_list>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_fixed_base.h"
#include "crypto_kernel/ec/ec_key.h"
#include "crypto_kernel/ec/ec_modinv.h"
#include "crypto_kernel/ec/ec_p256.h"
#include "crypto_kernel/random/r_ck_random.h"

extern "C" {

// On failure key->group is null, because r_ec_group_new clears its output first, and
// r_ec_key_clear can be run on the half-built record. The constructors below do exactly that.
int r_ec_key_init(R_EC_KEY *key, R_MEM *mem)
{
    memset(key, 0, sizeof(*key));
    key->memory = mem;
    r_ec_point_init(&key->base_point, mem);
    r_bn_init(&key->order, mem);
    int rc = r_ec_group_new(&key->group, mem);
    if (rc != 0)
        return rc;
    // work is an alias of the context inside the group, not a second one: errors from key
    // arithmetic and from group arithmetic meet in the same status, and the pointer dies with the
    // group.
    key->work = &key->group->work;
    return 0;
}

void r_ec_key_clear(R_EC_KEY *key)
{
    r_ec_group_free(key->group);
    key->group = nullptr;
    key->work = nullptr;
    r_bn_free(&key->order, R_BN_FREE_WIPE);
    r_ec_point_free(&key->base_point, 0);
}

// Routes a control item by channel: the general channel takes the random source, the group channel
// goes straight to r_ec_group_set_param, and the key channel is handled in the switch. Unknown
// channels and items return 0, so success does not prove that an item was understood. Random
// source and callback data are stored as bare pointers and must outlive their use by the key.
int r_ec_key_ctrl(void *object, R_EC_KEY *key, int channel, int item, const void *value)
{
    (void)object;
    R_EC_GROUP *group = key->group;
    if (channel == R_EC_CHANNEL_GENERAL) {
        if (item == R_EC_ITEM_RANDOM)
            key->random = const_cast<void *>(value);
        return 0;
    }
    if (channel == R_EC_CHANNEL_GROUP)
        return r_ec_group_set_param(group, item, 0, value);
    if (channel != R_EC_CHANNEL_KEY)
        return 0;
    switch (item) {
    case R_EC_ITEM_SETUP: {
        const R_EC_SETUP *s = static_cast<const R_EC_SETUP *>(value);
        if (s == nullptr || s->setup == nullptr)
            return R_EC_ERR_BAD_VALUE;
        // The setup routine's own result is not used; whether it worked is read from the group's
        // sticky status.
        s->setup(group, s->record);
        return group->status;
    }
    case R_EC_ITEM_GENERATOR: {
        const R_EC_CONST *c = static_cast<const R_EC_CONST *>(value);
        if (c == nullptr)
            return R_EC_ERR_BAD_VALUE;
        return r_ec_point_from_octets(&key->base_point, c->data, c->len, group);
    }
    case R_EC_ITEM_ORDER: {
        const R_EC_CONST *c = static_cast<const R_EC_CONST *>(value);
        if (c == nullptr)
            return R_EC_ERR_BAD_VALUE;
        return r_bn_from_bytes(&key->order, c->data, c->len, key->work);
    }
    case R_EC_ITEM_TABLE:
        if (value == nullptr)
            return R_EC_ERR_BAD_VALUE;
        return r_ec_group_attach_table(group, static_cast<const R_EC_TABLE *>(value));
    case R_EC_ITEM_MUL_ROUTINE: return r_ec_group_set_param(group, R_EC_ITEM_MUL_ROUTINE, 0, value);
    // The null control routine makes r_ec_key_set_curve send its items back into this function.
    // The nesting ends there, because none of the items it sends is the curve item.
    case R_EC_ITEM_CURVE: return r_ec_key_set_curve(object, nullptr, key, static_cast<const R_EC_CURVE_DESC *>(value));
    case R_EC_ITEM_INSTALLER: {
        auto installer = reinterpret_cast<int (*)(R_EC_GROUP *)>(const_cast<void *>(value));
        return installer != nullptr ? installer(group) : 0;
    }
    case R_EC_ITEM_CALLBACK:
        key->mul_callback = reinterpret_cast<R_EC_MUL_CALLBACK>(const_cast<void *>(value));
        return 0;
    case R_EC_ITEM_CALLBACK_DATA: key->callback_data = const_cast<void *>(value); return 0;
    default: return 0;
    }
}

// Loads a whole curve as a series of items, stopping at the first error. Items already sent stay
// in place, so a key whose setup failed must not be used. The group's setup comes first because
// decoding the generator needs a working group.
int r_ec_key_set_curve(void *object, R_EC_KEY_OBJ_CTRL ctrl, R_EC_KEY *key, const R_EC_CURVE_DESC *desc)
{
    if (desc == nullptr)
        return R_EC_ERR_BAD_VALUE;
    /* without an object routine the items go to the key record alone */
    auto send = [&](int item, const void *value) {
        return ctrl != nullptr ? ctrl(object, R_EC_CHANNEL_KEY, item, value)
                               : r_ec_key_ctrl(object, key, R_EC_CHANNEL_KEY, item, value);
    };
    int rc = r_ec_group_set_curve(key->group, desc);
    if (rc == 0)
        rc = key->group->status;
    if (rc != 0)
        return rc;
    // This record lives on the stack, so a control routine must use it before returning and not
    // keep its address.
    const R_EC_SETUP setup = {desc->select(), desc->setup};
    if ((rc = send(R_EC_ITEM_SETUP, &setup)) != 0)
        return rc;
    /* the generator table (or what builds one at run time) stays with the
     * group; the objects switch to it for multiples of G */
    const int mode = r_ec_curve_get_info(desc, R_EC_CURVE_INFO_TABLE_MODE);
    if ((mode == R_EC_TABLE_MODE_PRECOMPUTED || mode == R_EC_TABLE_MODE_PRECOMPUTED_ALT) && desc->table.get != nullptr)
        rc = send(R_EC_ITEM_TABLE, desc->table.get());
    else if (mode == R_EC_TABLE_MODE_RUN_TIME && desc->table.install != nullptr)
        rc = send(R_EC_ITEM_INSTALLER, reinterpret_cast<const void *>(desc->table.install));
    if (rc != 0)
        return rc;
    /* every other point takes the variable-base routine */
    if (desc->window != nullptr &&
        (rc = send(R_EC_ITEM_MUL_ROUTINE, reinterpret_cast<const void *>(desc->window))) != 0)
        return rc;
    // r_ec_key_ctrl has no case for this item and answers 0; it has an effect only where an
    // object's own control routine handles it.
    if (r_ec_curve_get_info(desc, R_EC_CURVE_INFO_MONT) && (rc = send(R_EC_ITEM_MONT, nullptr)) != 0)
        return rc;
    if ((rc = send(R_EC_ITEM_GENERATOR, r_ec_curve_get_generator(desc))) != 0)
        return rc;
    return send(R_EC_ITEM_ORDER, r_ec_curve_get_order(desc));
}

// Returns the group's generator routine only if the key's base point really is the generator of
// the group's curve. Null is no error: it tells r_ec_key_random_scalar to stay with the routine
// already set.
R_EC_MUL_ROUTINE r_ec_key_generator_routine(const R_EC_KEY *key)
{
    R_EC_GROUP *group = key->group;
    const R_EC_MUL_ROUTINE gen = ri_ec_group_generator_routine(group);
    /* P-256's comb on its fixed field is the faster product of G */
    if (gen == nullptr || group->curve == nullptr || ri_ec_p256_group(group) || key->base_point.infinity ||
        !ri_ec_is_one(&key->base_point.z))
        return nullptr;
    /* the table holds multiples of the curve's own generator only */
    const R_EC_CONST *want = r_ec_curve_get_generator(group->curve);
    // Room for one leading byte and two coordinates. Comparing the encodings settles x and y at
    // once, and the length test comes before memcmp so that it never reads past the curve's
    // constant.
    unsigned char have[2 * R_EC_MAX_ELEMENT_BYTES + 1];
    unsigned int len = 0;
    if (want == nullptr || r_ec_point_to_octets(have, sizeof have, &len, &key->base_point, group) != 0 ||
        len != want->len || memcmp(have, want->data, len) != 0)
        return nullptr;
    return gen;
}

namespace {

// Phase 0 announces a product and phase 1 reports it. The info record and kind are on this stack
// frame, so the callback may use them only during the call.
int run_callback(R_EC_KEY *key, int32_t kind, R_BN *k, R_EC_POINT *pt, int phase, unsigned int flags)
{
    R_EC_MUL_INFO info = {&kind, k, pt};
    return key->mul_callback(key->callback_data, &info, phase, flags, key);
}

}  // namespace

// Computes R = k * G, and the inverse of k modulo the order if inverse is not null. A k of zero
// asks for a random scalar, which is written back to k; any other k is used as given. Drawing
// repeats until k is in range, has its inverse where one is wanted, and gives a finite R.
int r_ec_key_random_scalar(R_BN *inverse, R_BN *k, R_EC_POINT *R, unsigned int flags, R_EC_KEY *key)
{
    R_EC_GROUP *group = key->group;
    R_BN_CTX *ctx = key->work;
    const int bits = r_bn_bit_length(&key->order);
    if (bits == 0)
        return R_EC_ERR_NO_CONSTANTS;
    const unsigned int bytes = (unsigned int)(bits + 7) / 8;
    const int words = (bits + 63) / 64;
    const int saved = ctx->depth;
    int rc = r_bn_expand(&R->x, words + 1, ctx);
    if (rc != 0)
        return rc;
    // Decided once before the loop, since k is no longer zero after the first draw and a retry
    // must still count as drawing.
    const int draw = r_bn_bit_length(k) == 0;
    /* a given scalar must already be in [1, n-1]: a multiple of the order
     * would never give a finite product */
    if (!draw && (k->neg || r_bn_compare_unsigned(k, &key->order, ctx) >= 0))
        return R_EC_ERR_BAD_VALUE;
    R->infinity = 1;
    /* k * G through the generator table where the group has one; the
     * routine for other points is back in place after each product */
    const R_EC_MUL_ROUTINE gen = r_ec_key_generator_routine(key);
    const R_EC_MUL_ROUTINE other = group->mul_routine;
    for (;;) {
        if (draw) {
            if (key->random == nullptr) {
                rc = R_BN_ERR_NO_RANDOM;
                break;
            }
            // The coordinate x of R serves as the byte buffer. It was expanded to words + 1 words
            // above, and bytes never exceeds 8 * words, so the draw fits.
            unsigned char *buf = reinterpret_cast<unsigned char *>(R->x.d);
            unsigned int got = bytes;
            rc = r_ck_random_generate(static_cast<R_CK_RANDOM *>(key->random), buf, &got, bytes);
            if (rc != 0)
                break;
            // The first byte is the most significant one, and its surplus bits are cut so that
            // about half of the draws or more fall below the order. With 521 bits, 66 bytes are
            // drawn and buf[0] is masked with 0xFF >> 7 = 0x01.
            if (bits % 8 != 0)
                buf[0] &= (unsigned char)(0xFF >> (8 - bits % 8));
            rc = r_bn_from_bytes(k, buf, bytes, ctx);
            r_mem_cleanse(buf, bytes);
            R->x.top = 0;
            if (rc != 0)
                break;
            // Zero or a value not below the order is thrown away and drawn again. Reducing it
            // modulo the order instead would make small scalars more likely than large ones.
            if (r_bn_bit_length(k) == 0 || r_bn_compare_unsigned(k, &key->order, ctx) >= 0)
                continue;
        }
        if (inverse != nullptr) {
            /* orders up to 256 bits invert the nonce by fixed-count
             * steps that do not depend on k's value */
            rc = ri_ec_order_inverse(inverse, k, &key->order, ctx, words);
            // For a drawn k a missing inverse only costs another draw, but the error sits in the
            // shared context and would fail the calls that follow, so it is cleared first. A given
            // k cannot be replaced and the error goes to the caller.
            if (rc == R_EC_ERR_NO_INVERSE && draw) {
                r_bn_ctx_clear_status(ctx);
                continue;
            }
            if (rc != 0)
                break;
        }
        unsigned int f = flags;
        if (key->mul_callback != nullptr) {
            rc = run_callback(key, R_EC_MUL_KIND_BASE, k, &key->base_point, 0, f);
            if (rc != 0)
                break;
            // extra_flags is read after the phase 0 call, so the callback, which receives the key,
            // can still set it for this product. f starts again from flags in each round.
            f |= key->extra_flags;
        }
        if (gen != nullptr)
            r_ec_group_set_mul_routine(group, gen);
        rc = r_ec_point_mul(R, k, &key->base_point, f, group);
        // The former routine is restored before rc is looked at, so a failed product does not
        // leave the generator routine in place for other points.
        r_ec_group_set_mul_routine(group, other);
        if (key->mul_callback != nullptr) {
            // Phase 1 runs even when the product failed, so each successful phase 0 has its
            // counterpart. The product's error takes precedence over the callback's.
            int rc2 = run_callback(key, R_EC_MUL_KIND_BASE, k, R, 1, f);
            if (rc == 0)
                rc = rc2;
        }
        if (rc != 0)
            break;
        if (!R->infinity)
            break;
        // A given k would yield infinity again in every round, so the loop has to end with an
        // error here; a drawn k is simply replaced.
        if (!draw) {
            rc = R_EC_ERR_UNUSABLE;
            break;
        }
    }
    ctx->depth = saved;
    return rc;
}

int r_ec_key_obj_new(R_EC_KEYGEN_CTX **out, R_MEM *mem)
{
    *out = nullptr;
    void *p = nullptr;
    int rc = ri_bn_alloc(&p, sizeof(R_EC_KEYGEN_CTX), mem, 1);
    if (rc != 0)
        return rc;
    R_EC_KEYGEN_CTX *ctx = static_cast<R_EC_KEYGEN_CTX *>(p);
    rc = r_ec_key_init(&ctx->key, mem);
    if (rc != 0) {
        r_ec_key_clear(&ctx->key);
        ri_bn_free(ctx, mem);
        return rc;
    }
    r_ec_point_init(&ctx->public_point, mem);
    r_bn_init(&ctx->private_scalar, mem);
    *out = ctx;
    return 0;
}

void r_ec_key_obj_free(R_EC_KEYGEN_CTX *ctx)
{
    if (ctx == nullptr)
        return;
    // Saved before the wipe, because the memory object is recorded inside the record being erased.
    R_MEM *mem = ctx->key.memory;
    r_bn_free(&ctx->private_scalar, R_BN_FREE_WIPE);
    r_ec_point_free(&ctx->public_point, 0);
    r_ec_key_clear(&ctx->key);
    r_mem_cleanse(ctx, sizeof(*ctx));
    ri_bn_free(ctx, mem);
}

// Setting the scalar to zero first is what requests a random draw. Without it a second call would
// take the old private scalar as given and produce the same key pair again.
int r_ec_key_generate_private(R_EC_KEYGEN_CTX *ctx)
{
    r_bn_set_word(&ctx->private_scalar, 0, ctx->key.work);
    return r_ec_key_random_scalar(nullptr, &ctx->private_scalar, &ctx->public_point, 0, &ctx->key);
}

int r_ec_keypair_new(R_EC_KEYPAIR **out, R_MEM *mem)
{
    *out = nullptr;
    void *p = nullptr;
    int rc = ri_bn_alloc(&p, sizeof(R_EC_KEYPAIR), mem, 1);
    if (rc != 0)
        return rc;
    R_EC_KEYPAIR *ctx = static_cast<R_EC_KEYPAIR *>(p);
    rc = r_ec_key_init(&ctx->key, mem);
    if (rc != 0) {
        r_ec_key_clear(&ctx->key);
        ri_bn_free(ctx, mem);
        return rc;
    }
    r_ec_point_init(&ctx->public_point, mem);
    // These four numbers must match the list in r_ec_keypair_free; a number added to only one of
    // them would be leaked or freed without being set up.
    for (R_BN *b : {&ctx->private_scalar, &ctx->preset_scalar, &ctx->blind[0], &ctx->blind[1]})
        r_bn_init(b, mem);
    ctx->options = 1;
    *out = ctx;
    return 0;
}

void r_ec_keypair_free(R_EC_KEYPAIR *ctx)
{
    if (ctx == nullptr)
        return;
    R_MEM *mem = ctx->key.memory;
    for (R_BN *b : {&ctx->private_scalar, &ctx->preset_scalar, &ctx->blind[0], &ctx->blind[1]})
        r_bn_free(b, R_BN_FREE_WIPE);
    r_ec_point_free(&ctx->public_point, 0);
    r_ec_key_clear(&ctx->key);
    r_mem_cleanse(ctx, sizeof(*ctx));
    ri_bn_free(ctx, mem);
}

// Checks that a part needed for an operation is present. The private part counts only with a
// preset scalar or a random source beside it. needed is a mask of which one matching bit is
// enough, so asking for both parts at once succeeds with either.
int r_ec_key_check_parts(const R_EC_KEYPAIR *ctx, int needed)
{
    const int preset = r_bn_bit_length(&ctx->preset_scalar) != 0;
    int have = (ctx->state & R_EC_STATE_PUBLIC) ? R_EC_NEED_PUBLIC : 0;
    if ((ctx->state & R_EC_STATE_PRIVATE) && (preset || ctx->key.random != nullptr))
        have |= R_EC_NEED_PRIVATE;
    if (needed & have)
        return 0;
    // Here the private key is loaded but there is neither a preset scalar nor a random source,
    // which gets its own error code instead of the one for a missing part.
    if (needed == R_EC_NEED_PRIVATE && (ctx->state & R_EC_STATE_PRIVATE))
        return R_BN_ERR_NO_RANDOM;
    return R_EC_ERR_MISSING_PART;
}

}  // extern "C"
