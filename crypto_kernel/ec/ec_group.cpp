/*
 * EC group records: life cycle, parameter items and the point records'
 * life cycle. A group keeps a sticky status: once set, every group operation
 * returns it without acting.
 */
#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/ec/ec_fixed_base.h"
#include "crypto_kernel/ec/ec_local.h"

extern "C" {

/* Parameter items of r_ec_group_set_param; bit 15 selects an octet value. */
#define RI_EC_ITEM_OCTETS 0x8000
#define RI_EC_ITEM_MODULUS 1
#define RI_EC_ITEM_METHOD 2
#define RI_EC_ITEM_TABLE 3
#define RI_EC_ITEM_A 4
#define RI_EC_ITEM_B 5
#define RI_EC_ITEM_AUX 6
#define RI_EC_ITEM_MUL_ROUTINE 7
/* Information items of r_ec_group_get_info (item 3 is the table above). */
#define RI_EC_INFO_MODULUS 1
#define RI_EC_INFO_TABLE RI_EC_ITEM_TABLE
#define RI_EC_INFO_BITS 8
#define RI_EC_INFO_WORK 9

// Wipes the record without looking at what it held, so it must not run on a group that still owns
// numbers or tables; those would be lost, not freed. The work context and the modulus are set up
// here, while a, b and aux stay null until r_ec_group_set_param first loads them.
void r_ec_group_init(R_EC_GROUP *group, R_MEM *mem)
{
    memset(group, 0, sizeof(*group));
    group->memory = mem;
    r_bn_ctx_init(&group->work, mem);
    r_bn_init(&group->modulus, mem);
}

int r_ec_group_new(R_EC_GROUP **out, R_MEM *mem)
{
    *out = nullptr;
    if (mem == nullptr)
        return R_EC_ERR_NO_MEMORY_OBJ;
    void *p = nullptr;
    int ret = ri_bn_alloc(&p, sizeof(R_EC_GROUP), mem, 1);
    if (ret != 0)
        return ret;
    R_EC_GROUP *group = static_cast<R_EC_GROUP *>(p);
    r_ec_group_init(group, mem);
    // The flag has to be set after r_ec_group_init, which zeroes the flags. r_ec_group_free reads
    // it to tell a heap record, which it gives back, from one inside a caller's storage, which it
    // only zeroes.
    group->flags |= R_EC_GROUP_FLAG_ALLOCATED;
    *out = group;
    return 0;
}

void r_ec_group_free(R_EC_GROUP *group)
{
    if (group == nullptr)
        return;
    r_ec_group_free_window_table(group);
    r_ec_fixed_base_free(group->fixed_base);
    group->fixed_base = nullptr;
    if (group->aux != nullptr)
        r_bn_free(group->aux, R_BN_FREE_WIPE);
    if (group->b != nullptr)
        r_bn_free(group->b, R_BN_FREE_WIPE);
    if (group->a != nullptr)
        r_bn_free(group->a, R_BN_FREE_WIPE);
    r_bn_free(&group->modulus, R_BN_FREE_WIPE);
    r_bn_ctx_free(&group->work, R_BN_FREE_WIPE);
    if (group->flags & R_EC_GROUP_FLAG_ALLOCATED) {
        // The memory object is read out first because the wipe on the next line destroys
        // group->memory, and ri_bn_free still needs it.
        R_MEM *mem = group->memory;
        r_mem_cleanse(group, sizeof(*group));
        ri_bn_free(group, mem);
    } else {
        memset(group, 0, sizeof(*group));
    }
}

/* The generic records work on stack arrays sized for 9-word fields and a
 * bounded polynomial shape: a field outside them is refused, never overrun. */
static int check_field_limits(R_EC_GROUP *group)
{
    const R_EC_METHOD *m = group->method;
    // The check needs both the method and the modulus, and they may arrive in either order, so
    // both items call this function and the first call passes with 0. A method with a non-zero
    // word count is not tested, since these limits concern the generic records only.
    if (m == nullptr || m->words != 0 || group->modulus.top == 0)
        return 0;
    int ok = m->field_type == R_EC_FIELD_PRIME ? ri_gfp_small_supported(&group->modulus)
                                               : ri_gf2m_poly_supported(&group->modulus);
    if (!ok && group->status == 0)
        group->status = R_EC_ERR_BAD_VALUE;
    return group->status;
}

// Fills a, b or aux, creating the number on first use and reusing it on later loads. With octets
// set, value is an R_EC_CONST (data and length), otherwise an R_BN that is copied. A failed
// r_bn_new is returned directly; the outcome of the conversion or copy is read from the status of
// the work context.
static int load_number(R_BN **slot, int octets, const void *value, R_EC_GROUP *group)
{
    R_BN_CTX *ctx = &group->work;
    if (*slot == nullptr) {
        int ret = r_bn_new(slot, group->memory);
        if (ret != 0)
            return ret;
    }
    if (octets) {
        const R_EC_CONST *c = static_cast<const R_EC_CONST *>(value);
        r_bn_from_bytes(*slot, c->data, c->len, ctx);
    } else {
        r_bn_copy(*slot, static_cast<const R_BN *>(value), ctx);
    }
    return ctx->status;
}

int r_ec_group_set_param(R_EC_GROUP *group, int item, int reserved, const void *value)
{
    (void)reserved;
    if (group->status != 0)
        return group->status;
    // Bit 15 says how to read value and the remaining bits say what it is: 0x8004 gives octets = 1
    // and base = 4, so a is loaded from a byte string, while plain 4 loads it from an R_BN.
    const int octets = (item & RI_EC_ITEM_OCTETS) != 0;
    const int base = item & ~RI_EC_ITEM_OCTETS;
    R_BN_CTX *ctx = &group->work;
    int ret = 0;
    switch (base) {
    case RI_EC_ITEM_MODULUS:
        if (octets) {
            const R_EC_CONST *c = static_cast<const R_EC_CONST *>(value);
            ret = r_bn_from_bytes(&group->modulus, c->data, c->len, ctx);
        } else {
            ret = r_bn_copy(&group->modulus, static_cast<const R_BN *>(value), ctx);
        }
        if (ret == 0) {
            // The sizes are derived once from the modulus, each rounded up: 521 bits give (521 +
            // 63) / 64 = 9 words and (521 + 7) / 8 = 66 bytes. They must be renewed whenever the
            // modulus changes.
            group->bits = r_bn_bit_length(&group->modulus);
            group->words = (group->bits + 63) / 64;
            group->bytes = (group->bits + 7) / 8;
            ret = check_field_limits(group);
        }
        break;
    case RI_EC_ITEM_METHOD:
        if (octets)
            return 0;
        group->method = static_cast<const R_EC_METHOD *>(value);
        ret = check_field_limits(group);
        break;
    case RI_EC_ITEM_TABLE:
        /* the fixed-base object comes from r_ec_group_attach_table */
        if (octets || group->fixed_base == nullptr)
            return R_EC_ERR_BAD_VALUE;
        ret = r_ec_fixed_base_attach(group->fixed_base, static_cast<const R_EC_TABLE *>(value));
        break;
    case RI_EC_ITEM_A:
    case RI_EC_ITEM_B:
        // A new a or b resets aux to zero, so a value that went with the former coefficients does
        // not outlive them. An aux item therefore has to be sent after a and b.
        if (group->aux != nullptr)
            r_bn_set_word(group->aux, 0, ctx);
        ret = load_number(base == RI_EC_ITEM_A ? &group->a : &group->b, octets, value, group);
        break;
    case RI_EC_ITEM_AUX: ret = load_number(&group->aux, octets, value, group); break;
    case RI_EC_ITEM_MUL_ROUTINE:
        if (octets)
            return 0;
        r_ec_group_set_mul_routine(group, reinterpret_cast<R_EC_MUL_ROUTINE>(const_cast<void *>(value)));
        break;
    default: return 0;
    }
    // Errors that get here become the sticky status, and the first one is kept. The direct returns
    // in the switch bypass this: a refused table item reports R_EC_ERR_BAD_VALUE but leaves the
    // group usable, and unknown items count as success.
    if (ret != 0 && group->status == 0)
        group->status = ret;
    return ret;
}

// Either output pointer may be null, and an item writes only the outputs it has. The pointers
// handed out refer to storage of the group or its fixed-base object, so they end with it. An
// unknown item returns 0 with both outputs untouched, so callers should preset them.
int r_ec_group_get_info(R_EC_GROUP *group, int item, int *int_out, void **ptr_out)
{
    if (group->status != 0)
        return group->status;
    switch (item) {
    case RI_EC_INFO_MODULUS:
        if (ptr_out != nullptr)
            *ptr_out = &group->modulus;
        return 0;
    case RI_EC_INFO_TABLE: {
        /* only a group that was given a fixed-base object has a table */
        const R_EC_FIXED_BASE *fb = group->fixed_base;
        if (fb == nullptr)
            return R_EC_ERR_BAD_VALUE;
        if (ptr_out != nullptr)
            *ptr_out = const_cast<unsigned char *>(fb->data);
        if (int_out != nullptr)
            *int_out = static_cast<int>(fb->data_len);
        return 0;
    }
    case RI_EC_INFO_BITS:
        if (int_out != nullptr)
            *int_out = group->bits;
        return 0;
    case RI_EC_INFO_WORK:
        if (ptr_out != nullptr)
            *ptr_out = &group->work;
        return 0;
    default: return 0;
    }
}

int r_ec_group_get_bits(const R_EC_GROUP *group)
{
    return group->bits;
}

int r_ec_group_is_prime_field(const R_EC_GROUP *group)
{
    return group->method != nullptr && group->method->field_type == R_EC_FIELD_PRIME;
}

const char *r_ec_group_method_name(const R_EC_GROUP *group)
{
    if (group == nullptr || group->method == nullptr)
        return "undef";
    return group->method->name;
}

void r_ec_point_init(R_EC_POINT *point, R_MEM *mem)
{
    memset(point, 0, sizeof(*point));
    r_bn_init(&point->x, mem);
    r_bn_init(&point->y, mem);
    r_bn_init(&point->z, mem);
}

// Wipes and frees the three coordinates. The record itself is released only if point->memory is
// set; r_ec_point_init leaves it null, so points embedded in a larger object keep their storage
// and are just zeroed. The pointer is saved before the memset clears it.
void r_ec_point_free(R_EC_POINT *point, unsigned int flags)
{
    (void)flags;
    if (point == nullptr)
        return;
    R_MEM *mem = point->memory;
    r_bn_free(&point->z, R_BN_FREE_WIPE);
    r_bn_free(&point->y, R_BN_FREE_WIPE);
    r_bn_free(&point->x, R_BN_FREE_WIPE);
    memset(point, 0, sizeof(*point));
    if (mem != nullptr)
        ri_bn_free(point, mem);
}

int r_ec_point_reserve(R_EC_POINT *point, int words, R_BN_CTX *ctx)
{
    r_bn_expand(&point->x, words, ctx);
    r_bn_expand(&point->y, words, ctx);
    r_bn_expand(&point->z, words, ctx);
    return ctx->status;
}

// The infinity mark is copied along with the coordinates, so a point at infinity stays one
// whatever its coordinates hold. Check the returned status before using dst, since a failure can
// leave it partly updated.
int r_ec_point_copy_coords(R_EC_POINT *dst, const R_EC_POINT *src, R_BN_CTX *ctx)
{
    r_bn_copy(&dst->x, &src->x, ctx);
    r_bn_copy(&dst->y, &src->y, ctx);
    r_bn_copy(&dst->z, &src->z, ctx);
    dst->infinity = src->infinity;
    return ctx->status;
}

// Orders points with infinity above every finite point: two infinities give 0, only a infinite
// gives 1, only b infinite gives -1. Finite points compare by x, then y. z is not looked at, so
// the result speaks of equal points only when both records use the same z.
int r_ec_point_compare(const R_EC_POINT *a, const R_EC_POINT *b, R_BN_CTX *ctx)
{
    if (a->infinity || (a->infinity != 0) != (b->infinity != 0))
        return (a->infinity & 1) - (b->infinity & 1);
    const int c = r_bn_compare(&a->x, &b->x, ctx);
    return c != 0 ? c : r_bn_compare(&a->y, &b->y, ctx);
}

// Acts even when the group has a sticky status and cannot fail. r_ec_key_random_scalar relies on
// this to switch routines around a product and to put the old one back after an error.
int r_ec_group_set_mul_routine(R_EC_GROUP *group, R_EC_MUL_ROUTINE routine)
{
    group->mul_routine = routine;
    return 0;
}

}  // extern "C"
