/*
 * Generator tables: the fixed-base object, the table geometry and digit
 * maps of each kind, the scalar recoding (by digit and of fixed length
 * without branches), bucket collection, the run-time table build, and the
 * bucket-sum chains that combine the buckets for public scalars.
 */
#include "crypto_kernel/ec/ec_fixed_base.h"

#include "crypto_kernel/ec/ec_tables.h"

#include <string.h>

#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

/*
 * Digit maps, indexed by a window value c = 0 .. n/2: the entry code A[c]
 * and the multiplier code B[c]. A[0] = -1 is the zero digit; an entry code
 * of 32 or more (or -32 or less) carries multiples of n into the next
 * window; a multiplier code of 1 at c >= 2 makes c one of the column's
 * multipliers. Every c decodes as sign * magnitude * m_entry + n * carry.
 */
const int32_t kEntry4[33] = {-1, 0, 0,  0, 0, 1, 41,  2, 3,  4, 1, 5, 38, 6, 2,  7, 3,
                             8,  4, 39, 1, 2, 5, -41, 3, 38, 6, 4, 2, 9,  7, 37, 3};
// Pairs with kEntry4 by index. The value 1 at c = 5, 7, 8, 9, 11, 13, 15, 17 and 29 gives the
// multipliers of entries 1 to 9; entry 0 is the base itself. For c = 10 the maps give entry 1 and
// magnitude 2, so 2 * 5 = 10. No magnitude exceeds 4, the highest bucket of ri_ec_bucket_sum_4.
const int32_t kMult4[33] = {1, 1, 2,  3, 4, 1, -2, 1, 1,  1, 2, 1, -4, 1, 2,  1, 2,
                            1, 2, -3, 4, 3, 2, -3, 3, -3, 2, 3, 4, 1,  2, -3, 4};
// For radix 128, with column multipliers 1, 2, 4, 31, 33 and 63. For c = 17 the code 132 is 4 * 32
// + 4, that is carry 4 and entry 4, and the multiplier code -15 gives -15 * 33 + 4 * 128 = 17.
const int32_t kEntry21[65] = {-1,   0,  1,    0,   2,    0,  1,    0,   2,   0,  1,   0,    2,    0,   1, 0,    2,
                              132,  1,  -99,  2,   100,  1,  -67,  2,   68,  1,  -35, 2,    36,   1,   3, 2,    4,
                              1,    35, 2,    -36, 1,    67, 2,    -68, 1,   99, 2,   -100, -131, 131, 2, -229, -99,
                              -197, 2,  -165, -67, -133, 2,  -101, -35, -69, 2,  -37, 3,    5,    2};
// The largest magnitude is 21, at c = 42 = 21 * 2. It must stay within the buckets that
// ri_ec_bucket_sum_21 collects, because a digit of a larger magnitude would be left out of the
// sum.
const int32_t kMult21[65] = {1,   1,  1,   3,   1,   5,  3,  7,  2,  9,   5,  11,  3,   13,  7,  15,  4,
                             -15, 9,  -13, 5,   -11, 11, -9, 6,  -7, 13,  -5, 7,   -3,  15,  1,  8,   1,
                             17,  -3, 9,   -5,  19,  -7, 10, -9, 21, -11, 11, -13, -18, -15, 12, -15, -14,
                             -13, 13, -11, -10, -9,  14, -7, -6, -5, 15,  -3, 2,   1,   16};
// With one entry per column the magnitude is c itself and the map brings no carry of its own;
// carries come only from folding window values above 8.
const int32_t kEntry8[9] = {-1, 0, 0, 0, 0, 0, 0, 0, 0};
const int32_t kMult8[9] = {1, 1, 2, 3, 4, 5, 6, 7, 8};

// One supported table layout. The radix is 2^w, and both maps hold radix / 2 + 1 codes, since the
// decoders fold every window value into 0 .. radix / 2 before the lookup. The number of entries
// must match the codes of 1 in the multiplier map, as build_column stores one point for each.
struct Geometry {
    int kind;
    int radix;
    int w;
    int entries;
    const int32_t *entry_map;
    const int32_t *multiplier_map;
};

const Geometry kGeometries[] = {
    {R_EC_TABLE_KIND_21, 128, 7, 6, kEntry21, kMult21},
    {R_EC_TABLE_KIND_4, 64, 6, 10, kEntry4, kMult4},
    {R_EC_TABLE_KIND_8, 16, 4, 1, kEntry8, kMult8},
};

/* Columns of a table for a group of the given bit length. */
inline int table_columns(int w, int bits)
{
    // The windows needed for the bit length, rounded up, and one more column for the carry out of
    // the last window. 256 bits with w = 4 give 64 + 1 = 65 columns; with w = 7 they give 37 + 1 =
    // 38.
    return (w + bits - 1) / w + 1;
}

/* Writes the point (x | y, or x | y | z when projective) at out. */
int write_entry(unsigned char *out, const R_EC_POINT *p, const R_EC_FIXED_BASE *fb, R_BN_CTX *ctx)
{
    const unsigned int n = (unsigned int)fb->coord_bytes;
    return fb->projective ? r_ec_point_write_xyz(p, out, 3 * n, ctx) : r_ec_point_write_xy(p, out, 2 * n, ctx);
}

/* Export, write and import again: the stored coordinates are the exported ones. */
void store_entry(unsigned char *out, R_EC_POINT *p, R_EC_FIXED_BASE *fb, R_EC_GROUP *group)
{
    const R_EC_METHOD *m = group->method;
    if (group->status != 0)
        return;
    // The point is stored in its exported form, but it has to come back in the imported form
    // afterwards because the table build goes on computing with it.
    m->point_export(p, p, group);
    int rc = write_entry(out, p, fb, &group->work);
    if (rc != 0 && group->status == 0)
        group->status = rc;
    m->point_import(p, p, group);
}

void set_infinity(R_EC_POINT *p, R_BN_CTX *ctx)
{
    r_bn_set_word(&p->x, 0, ctx);
    r_bn_set_word(&p->y, 0, ctx);
    // The z coordinate is 1 and not 0, so the flag, not the coordinates, marks the point as
    // infinity.
    r_bn_set_word(&p->z, 1, ctx);
    p->infinity = 1;
}

/* The column's other entries: C = 1 * base on entry; each multiplier c is
 * reached from the last one by additions of base and twice base, or one
 * doubling when c is twice the last one. */
void build_column(R_EC_FIXED_BASE *fb, R_EC_POINT *C, const R_EC_POINT *base, const R_EC_POINT *twice,
                  unsigned char *out, R_EC_GROUP *group)
{
    const R_EC_METHOD *m = group->method;
    // g is the distance from the multiplier C holds to the current c. With radix 128, C stands at
    // 4 when c reaches 31 and g is 27: one addition of base makes it even, and 13 additions of
    // twice supply the other 26.
    int g = 1;
    for (int c = 2; c <= fb->radix / 2 && group->status == 0; c++) {
        if (fb->multiplier_map[c] != 1) {
            g++;
            continue;
        }
        if (g & 1) {
            m->point_add(C, base, group);
            g--;
        }
        // C now stands at c - g, so c == 2g means that C is exactly half of the target and one
        // doubling gets there, as from 2 to 4 in the radix 128 column.
        if (c == 2 * g) {
            m->point_double(C, group);
        } else {
            for (int i = 0; i < g / 2; i++)
                m->point_add(C, twice, group);
        }
        // An affine entry stores only x and y, so z has to be brought to 1 before the write, or
        // the stored pair would not describe the point.
        if (!fb->projective)
            m->point_make_affine(C, group);
        store_entry(out, C, fb, group);
        g = 1;
        out += fb->entry_bytes;
    }
}

/* One bucket-sum chain step: T += B_d. */
inline void collect(R_EC_POINT *T, int d, R_EC_FIXED_BASE *fb, R_EC_GROUP *group)
{
    ri_ec_bucket_collect(T, d, fb, group);
}

/* The end both longer chains share, from B_5 down:
 * u += B_5; P += u; r += u; r += B_4; r = 2r; s += r; u = infinity;
 * u += B_3; P += u; s += u; s += B_2; s = 2s; P += s; P += B_1. */
void chain_tail(R_EC_POINT *P, R_EC_POINT *r, R_EC_POINT *s, R_EC_POINT *u, R_EC_FIXED_BASE *fb, R_EC_GROUP *g)
{
    // On entry the sums in u, r and s count with the weights 5, 4 and 2 in the final P. For
    // example B_5 goes into P once and into r once, and r is doubled twice on its way through s,
    // which makes 1 + 4 = 5. A chain that calls this must arrange its higher buckets to those
    // weights.
    const R_EC_METHOD *m = g->method;
    collect(u, 5, fb, g);
    m->point_add(P, u, g);
    m->point_add(r, u, g);
    collect(r, 4, fb, g);
    m->point_double(r, g);
    m->point_add(s, r, g);
    // u has been added to both P and r; it is emptied so that B_3 starts a fresh sum.
    set_infinity(u, &g->work);
    collect(u, 3, fb, g);
    m->point_add(P, u, g);
    m->point_add(s, u, g);
    collect(s, 2, fb, g);
    m->point_double(s, g);
    m->point_add(P, s, g);
    collect(P, 1, fb, g);
}

/* Shared frame of the chains: recode, start every point at infinity, run
 * the chain, free the locals. */
template <int kLocals, typename Chain>
int bucket_sum(R_EC_POINT *R, const R_BN *k, R_EC_GROUP *group, Chain chain)
{
    R_EC_FIXED_BASE *fb = group->fixed_base;
    R_BN_CTX *ctx = &group->work;
    if (group->status != 0)
        return group->status;
    if (fb == nullptr)
        return group->status = R_EC_ERR_NO_ROUTINE;
    /* a scalar that may be secret never steers the collection below */
    if (!(group->flags & R_EC_GROUP_FLAG_PUBLIC_SCALAR) && ri_ec_ct_table_serves(group))
        return ri_ec_ct_table_mul(R, k, group);
    // A failed recoding is noted in the group and the chain is skipped, but the locals are still
    // set up, so the cleanup at the end is the same on every path.
    int rc = ri_ec_fixed_base_recode(fb, k);
    if (rc != 0 && group->status == 0)
        group->status = rc;
    R_EC_POINT local[kLocals];
    for (int i = 0; i < kLocals; i++) {
        r_ec_point_init(&local[i], group->memory);
        set_infinity(&local[i], ctx);
    }
    // The chains add into R without assigning it first, so it must start at infinity. It also
    // means that R holds infinity when the recoding fails.
    set_infinity(R, ctx);
    if (group->status == 0)
        chain(R, local, fb, group);
    for (int i = 0; i < kLocals; i++)
        r_ec_point_free(&local[i], 0);
    // Nothing was reserved here, so the current depth is passed unchanged and the call just folds
    // a context error into the group status.
    return ri_ec_finish(group, ctx->depth);
}

}  // namespace

extern "C" {

// Clears the whole object first, so it must not be called on one that still owns a table or
// digits. The cleared w also tells the recoders that the geometry has yet to be looked up. The
// coordinate size is taken from the group, which must therefore be set up before.
void r_ec_fixed_base_init(R_EC_FIXED_BASE *fb, R_EC_GROUP *group)
{
    memset(fb, 0, sizeof(*fb));
    fb->memory = group->memory;
    r_ec_point_init(&fb->scratch, group->memory);
    r_ec_point_init(&fb->negated, group->memory);
    r_bn_set_word(&fb->scratch.z, 1, &group->work);
    fb->coord_bytes = group->bytes;
}

// The caller owns the object and releases it with r_ec_fixed_base_free. On an allocation failure
// *out stays null. An error while the points are being set up shows in the group's work context,
// not in the return value.
int r_ec_fixed_base_new(R_EC_FIXED_BASE **out, R_EC_GROUP *group)
{
    *out = nullptr;
    void *p = nullptr;
    int rc = ri_bn_alloc(&p, sizeof(R_EC_FIXED_BASE), group->memory, 1);
    if (rc != 0)
        return rc;
    R_EC_FIXED_BASE *fb = static_cast<R_EC_FIXED_BASE *>(p);
    r_ec_fixed_base_init(fb, group);
    *out = fb;
    return 0;
}

// The digits are the scalar in another form, so they are wiped before the memory goes back;
// digits_size is kept for that. With no array it just resets the members.
static void free_digits(R_EC_FIXED_BASE *fb)
{
    if (fb->digits != nullptr) {
        r_mem_cleanse(fb->digits, fb->digits_size);
        ri_bn_free(fb->digits, fb->memory);
    }
    fb->digits = nullptr;
    fb->digits_size = 0;
    fb->digit_count = 0;
}

/* Replaces the digit array by count zero-filled digits. */
static int new_digits(R_EC_FIXED_BASE *fb, int count)
{
    // The old digits go first, so after a failed allocation the object has no digits and a count
    // of 0 instead of a stale recoding.
    free_digits(fb);
    void *p = nullptr;
    const size_t size = sizeof(R_EC_DIGIT) * (size_t)count;
    int rc = ri_bn_alloc(&p, size, fb->memory, 1);
    if (rc != 0)
        return rc;
    fb->digits = static_cast<R_EC_DIGIT *>(p);
    fb->digits_size = (uint32_t)size;
    fb->digit_count = count;
    return 0;
}

/* How many digits the table's columns can take (one-entry tables also the
 * final single entry); 0 without table bytes. */
static int table_digits(const R_EC_FIXED_BASE *fb)
{
    // The bytes are two header bytes, the columns and one final entry. This test also keeps the
    // unsigned subtraction below from wrapping around. The geometry must have been looked up by
    // then, since the division uses column_bytes.
    if (fb->data == nullptr || fb->data_len < 2 + (uint32_t)fb->entry_bytes)
        return 0;
    const int cols = (int)((fb->data_len - 2 - (uint32_t)fb->entry_bytes) / (uint32_t)fb->column_bytes);
    // In a one-entry table the final entry is as large as a column and can take one more digit. An
    // affine table of 64 byte entries with 65 columns has 2 + 65 * 64 + 64 = 4226 bytes, which
    // gives 65 + 1 = 66 digits.
    return cols + (fb->entries == 1 ? 1 : 0);
}

// Only bytes that ri_ec_fixed_base_build allocated carry the owned flag and are wiped and freed;
// attached tables belong to someone else and are merely forgotten.
static void free_owned_table(R_EC_FIXED_BASE *fb)
{
    if ((fb->owned & R_EC_FIXED_BASE_OWNED) && fb->data != nullptr) {
        unsigned char *bytes = const_cast<unsigned char *>(fb->data);
        r_mem_cleanse(bytes, fb->data_len);
        ri_bn_free(bytes, fb->memory);
    }
    fb->owned &= ~(uint32_t)R_EC_FIXED_BASE_OWNED;
    fb->data = nullptr;
    fb->data_len = 0;
}

void r_ec_fixed_base_free(R_EC_FIXED_BASE *fb)
{
    if (fb == nullptr)
        return;
    // The object is wiped before it is freed, so the memory handle has to be saved here first.
    R_MEM *mem = fb->memory;
    /* negated's x and z are scratch's numbers: only its y is its own */
    r_bn_free(&fb->negated.y, R_BN_FREE_WIPE);
    r_ec_point_free(&fb->scratch, 0);
    free_digits(fb);
    free_owned_table(fb);
    r_mem_cleanse(fb, sizeof(*fb));
    ri_bn_free(fb, mem);
}

// The table bytes are borrowed, not copied, and must outlive the object or the next attach. Only
// the header is decoded here; w = 0 makes the next recoding look the geometry up, and a kind or
// radix that is not supported is reported there, not by this function.
int r_ec_fixed_base_attach(R_EC_FIXED_BASE *fb, const R_EC_TABLE *table)
{
    free_owned_table(fb);
    fb->data = table->data;
    fb->data_len = table->len;
    const int header = table->len > 0 ? table->data[0] : 0;
    fb->projective = (header >> 1) & 1;
    // The build leaves the kind bits clear for kind 2, so a field below 2 is read as 2. Header
    // byte 3, for example, means a projective table of kind 2.
    fb->kind = header >> 2 < 2 ? 2 : header >> 2;
    fb->radix = table->len > 1 ? table->data[1] : 0;
    fb->entry_map = nullptr;
    fb->multiplier_map = nullptr;
    fb->entries = 0;
    fb->w = 0;
    fb->column_bytes = 0;
    fb->entry_bytes = 0;
    return 0;
}

// Derives sizes and maps from kind and radix, which must both match one layout. The projective
// flag and the coordinate size must be set before, because the entry size depends on them. Without
// a match the object is left as it was.
int ri_ec_fixed_base_params(R_EC_FIXED_BASE *fb)
{
    for (const Geometry &g : kGeometries) {
        if (g.kind != fb->kind || g.radix != fb->radix)
            continue;
        fb->entry_map = g.entry_map;
        fb->multiplier_map = g.multiplier_map;
        fb->entries = g.entries;
        fb->entry_bytes = (fb->projective ? 3 : 2) * fb->coord_bytes;
        fb->column_bytes = fb->entry_bytes * fb->entries;
        fb->w = g.w;
        return 0;
    }
    return R_EC_ERR_UNUSABLE;
}

// Decodes one window value, to which the caller has already added the previous carry, so v can be
// negative or above the radix. It writes sign, magnitude and entry address and returns the carry
// for the next window, so that v = sign * magnitude * m_entry + n * carry.
int ri_ec_fixed_base_digit(const R_EC_FIXED_BASE *fb, int v, const unsigned char *column, R_EC_DIGIT *digit)
{
    const int n = fb->radix;
    const bool over = v > n;
    if (over)
        v -= n;
    const bool negative = v < 0;
    if (negative)
        v = -v;
    // Values in the upper half are looked up as n - v and negated afterwards. With radix 16, v =
    // 13 is looked up as 3 and becomes -3 with carry 1, since -3 + 16 = 13.
    const bool high = v > n / 2;
    if (high)
        v = n - v;
    const int d = fb->multiplier_map[v];
    const int e = fb->entry_map[v];
    int sign, magnitude, carry, entry;
    if (e == -1) {
        sign = 1;
        magnitude = 0;
        entry = 0;
        carry = 0;
    } else if (e >= 32) {
        // The code holds carry * 32 + entry. For radix 64 and c = 6 it is 41, so carry 1 and entry
        // 9, whose multiplier is 29; with the multiplier code -2 that makes -2 * 29 + 64 = 6.
        sign = d > 0 ? 1 : -1;
        magnitude = d < 0 ? -d : d;
        carry = e >> 5;
        entry = e & 31;
    } else if (e <= -32) {
        // A negative code means a negative carry, and the sign is the reverse of the multiplier
        // code's. For radix 64 and c = 23 the codes -41 and -3 give 3 * 29 - 64 = 23.
        sign = d < 0 ? 1 : -1;
        magnitude = d < 0 ? -d : d;
        carry = -((-e) >> 5);
        entry = (-e) & 31;
    } else {
        sign = d > 0 ? 1 : -1;
        magnitude = d < 0 ? -d : d;
        carry = d <= 0 ? 1 : 0;
        entry = e;
    }
    if (high) {
        // A zero digit keeps sign 1. It still needs the carry below: v = n folds to 0 and must
        // pass exactly 1 on.
        if (magnitude != 0)
            sign = -sign;
        carry = 1 - carry;
    }
    if (negative) {
        sign = -sign;
        carry = -carry;
    }
    // Gives back the n that was taken off v at the start. This comes last because the sign changes
    // above apply only to the folded value.
    if (over)
        carry++;
    digit->sign = sign;
    digit->magnitude = magnitude;
    digit->entry = column + (size_t)entry * (size_t)fb->entry_bytes;
    return carry;
}

/* Masks of the branch-free decoding: all ones or zero, for the small
 * values a window, a map entry or a carry takes. */
static inline int32_t lt_mask(int32_t a, int32_t b)
{
    // Takes the sign bit of the difference, so a - b must not overflow; window values, map codes
    // and carries are far too small for that.
    return -(int32_t)((uint32_t)(a - b) >> 31);
}

static inline int32_t eq_mask(int32_t a, int32_t b)
{
    const uint32_t d = (uint32_t)(a ^ b);
    // For a nonzero d, either d or its negation has the top bit set, so the shift gives 1 and the
    // subtraction gives 0. For d = 0 the shift gives 0 and the subtraction wraps to all ones.
    return (int32_t)(((d | (0u - d)) >> 31) - 1u);
}

static inline int32_t pick(int32_t mask, int32_t a, int32_t b)
{
    // The mask must be all ones or zero; any other value would mix bits of both operands.
    return (a & mask) | (b & ~mask);
}

static inline int32_t magnitude_of(int32_t v)
{
    // Two's complement negation steered by a mask: with m = -1, -5 becomes 4 by the XOR and 5 by
    // subtracting -1; with m = 0 the value passes unchanged.
    const int32_t m = lt_mask(v, 0);
    return (v ^ m) - m;
}

// Yields the same digit and carry as ri_ec_fixed_base_digit, with masks in place of its branches.
// Every case is computed and then picked, so a change to the decoding or to the form of the map
// codes has to be made in both functions.
int ri_ec_fixed_base_digit_ct(const R_EC_FIXED_BASE *fb, int v, const unsigned char *column, R_EC_DIGIT *digit)
{
    const int32_t n = fb->radix;
    const int32_t over = lt_mask(n, v);
    v -= n & over;
    const int32_t negative = lt_mask(v, 0);
    v = (v ^ negative) - negative;
    const int32_t high = lt_mask(n / 2, v);
    v = pick(high, n - v, v);
    /* both maps read whole: the window value is no address */
    int32_t d = 0, e = 0;
    // The folded v lies in 0 .. n / 2, so exactly one index matches and the OR collects just that
    // pair of codes, while the number of steps depends on the radix alone.
    for (int32_t c = 0; c <= n / 2; c++) {
        const int32_t m = eq_mask(c, v);
        d |= fb->multiplier_map[c] & m;
        e |= fb->entry_map[c] & m;
    }
    const int32_t zero = eq_mask(e, -1);
    // These three masks stand for the branches of the other decoder: code -1, codes of 32 or more,
    // and codes of -32 or less.
    const int32_t up = ~lt_mask(e, 32);
    const int32_t down = lt_mask(e, -31);
    const int32_t d_positive = lt_mask(0, d);
    const int32_t d_negative = lt_mask(d, 0);
    const int32_t e_size = magnitude_of(e);
    int32_t sign = pick(down, pick(d_negative, 1, -1), pick(d_positive, 1, -1));
    int32_t magnitude = magnitude_of(d);
    int32_t carry = pick(up, e >> 5, pick(down, -(e_size >> 5), ~d_positive & 1));
    int32_t entry = pick(up | down, e_size & 31, e);
    // The code -1 has gone through the general formulas above as if it were an entry, so the zero
    // digit is forced here, before the folding corrections, which still have to act on its carry.
    sign = pick(zero, 1, sign);
    magnitude &= ~zero;
    carry &= ~zero;
    entry &= ~zero;
    // The corrections are undone in the reverse order of the folding: upper half, then negative
    // value, then excess over n. As in the other decoder, a zero magnitude does not change sign
    // for the upper half.
    sign = pick(high & ~eq_mask(magnitude, 0), -sign, sign);
    carry = pick(high, 1 - carry, carry);
    sign = pick(negative, -sign, sign);
    carry = pick(negative, -carry, carry);
    carry += over & 1;
    digit->sign = sign;
    digit->magnitude = magnitude;
    digit->entry = column + (size_t)(uint32_t)entry * (size_t)fb->entry_bytes;
    return carry;
}

// Reads w bits of the scalar from bit e up, with zeros above its top word, so windows past the end
// are valid and give 0.
int ri_ec_scalar_window(const R_BN *k, int e, int w)
{
    const int word = e / 64, shift = e % 64;
    R_BN_WORD bits = word < k->top ? k->d[word] >> shift : 0;
    // The window runs into the next word: for e = 63 and w = 7 one bit comes from this word and
    // six from the next. The test implies shift > 0, so the left shift stays below 64.
    if (shift + w > 64 && word + 1 < k->top)
        bits |= k->d[word + 1] << (64 - shift);
    return (int)(bits & (((R_BN_WORD)1 << w) - 1));
}

// Recodes from the low end up, one digit per column, since each digit's carry goes into the next
// window. The digit count follows the length of the scalar; ri_ec_fixed_base_recode_ct takes it
// from the table instead.
int ri_ec_fixed_base_recode(R_EC_FIXED_BASE *fb, const R_BN *k)
{
    if (fb->w == 0) {
        int rc = ri_ec_fixed_base_params(fb);
        if (rc != 0)
            return rc;
    }
    const int w = fb->w;
    const int nbits = r_bn_bit_length(k);
    // One digit for each window, rounded up, and one for the last carry. 256 bits with w = 4 give
    // 65 digits; a zero scalar gives the carry digit alone.
    const int count = (nbits + w - 1) / w + 1;
    /* every digit must address a column of the table; one-entry tables
     * also serve the final single entry */
    const int digits = table_digits(fb);
    if (digits == 0 || count > digits)
        return R_EC_ERR_UNUSABLE;
    int rc = new_digits(fb, count);
    if (rc != 0)
        return rc;
    const unsigned char *column = fb->data + 2;
    int carry = 0, e = 0, i = 0;
    // Stops before the last window, which may be partial and is taken after the loop. With 8 bits
    // and w = 4 the loop handles bits 0 to 3 and the step below bits 4 to 7.
    while (e + w < nbits) {
        carry = ri_ec_fixed_base_digit(fb, ri_ec_scalar_window(k, e, w) + carry, column, &fb->digits[i++]);
        column += fb->column_bytes;
        e += w;
    }
    if (nbits > 0) {
        carry = ri_ec_fixed_base_digit(fb, ri_ec_scalar_window(k, e, w) + carry, column, &fb->digits[i++]);
        column += fb->column_bytes;
    }
    // The returned carry can be dropped because it is 0: with radix 128 the carries lie between -7
    // and 8, and the maps decode sizes 0 to 8 without a further carry. The other two layouts have
    // smaller carries still.
    ri_ec_fixed_base_digit(fb, carry, column, &fb->digits[i]);
    return 0;
}

// Fills every digit the table can take, so the work depends on the table, not on the bit length of
// the scalar. A scalar that does not fit still returns 0 and is recoded from its low bits;
// *too_long is then all ones, and the caller has to apply that mask.
int ri_ec_fixed_base_recode_ct(R_EC_FIXED_BASE *fb, const R_BN *k, R_BN_WORD *too_long)
{
    *too_long = 0;
    if (fb->w == 0) {
        int rc = ri_ec_fixed_base_params(fb);
        if (rc != 0)
            return rc;
    }
    const int w = fb->w;
    /* one digit per column (one-entry tables also use the final entry), the
     * last of them the carry alone */
    const int count = table_digits(fb);
    const int limit = (count - 1) * w;
    if (count < 2)
        return R_EC_ERR_UNUSABLE;
    /* bits at and above the limit, gathered without a branch on them */
    R_BN_WORD excess = 0;
    // Only the first word can lie across the limit, and its lower bits are shifted out. With 66
    // digits and w = 4 the limit is bit 260, so word 4 is shifted right by 4 and later words count
    // whole.
    for (int i = limit / 64; i < k->top; i++) {
        const int low = 64 * i < limit ? limit - 64 * i : 0;
        excess |= k->d[i] >> low;
    }
    *too_long = ((excess | (0 - excess)) >> 63) * ~(R_BN_WORD)0;
    int rc = new_digits(fb, count);
    if (rc != 0)
        return rc;
    const unsigned char *column = fb->data + 2;
    int carry = 0;
    // Windows beyond the scalar read as 0, so they yield zero digits once the last carry has been
    // absorbed.
    for (int i = 0; i < count - 1; i++) {
        carry = ri_ec_fixed_base_digit_ct(fb, ri_ec_scalar_window(k, i * w, w) + carry, column, &fb->digits[i]);
        column += fb->column_bytes;
    }
    ri_ec_fixed_base_digit_ct(fb, carry, column, &fb->digits[count - 1]);
    return 0;
}

// Adds to P every table point whose digit has magnitude j, negated where the sign asks for it.
// Each call scans the whole digit array, and the bucket-sum chains call it once for each
// magnitude, from the highest down.
int ri_ec_bucket_collect(R_EC_POINT *P, int j, R_EC_FIXED_BASE *fb, R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    R_BN_CTX *ctx = &group->work;
    const R_EC_METHOD *m = group->method;
    R_EC_POINT *s = &fb->scratch;
    r_bn_expand(&s->x, group->words, ctx);
    r_bn_expand(&s->y, group->words, ctx);
    r_bn_expand(&s->z, group->words, ctx);
    for (int i = 0; i < fb->digit_count && ctx->status == 0 && group->status == 0; i++) {
        const R_EC_DIGIT *d = &fb->digits[i];
        if (d->magnitude != j)
            continue;
        const unsigned int n = (unsigned int)fb->coord_bytes;
        if (fb->projective) {
            r_bn_from_bytes_thirds(&s->x, d->entry, 3 * n, ctx);
        } else {
            r_bn_from_bytes(&s->x, d->entry, n, ctx);
            r_bn_from_bytes(&s->y, d->entry + n, n, ctx);
            // Affine entries carry no z, and the last addition or import may have left another
            // value in the scratch point.
            r_bn_set_word(&s->z, 1, ctx);
        }
        s->infinity = 0;
        if (ctx->status != 0)
            break;
        m->point_import(s, s, group);
        if (d->sign < 0) {
            R_EC_POINT *neg = &fb->negated;
            // Struct copies: x and z of negated now share their words with scratch, which saves
            // copying numbers that are only lent. y gets storage of its own, because the negation
            // is to change the copy and not the scratch point.
            neg->x = s->x;
            neg->z = s->z;
            neg->infinity = s->infinity;
            r_bn_copy(&neg->y, &s->y, ctx);
            r_bn_expand(&neg->y, group->words, ctx);
            m->point_negate(neg, group);
            m->point_add(P, neg, group);
            /* the shared headers go back to scratch (the words never moved) */
            s->x = neg->x;
            s->z = neg->z;
            // Two headers must not go on claiming the same words, or a later expansion or free
            // through one would leave the other dangling. r_ec_fixed_base_free relies on this when
            // it frees only the y of negated.
            r_bn_init(&neg->x, fb->memory);
            r_bn_init(&neg->z, fb->memory);
        } else {
            m->point_add(P, s, group);
        }
    }
    return ri_ec_finish(group, ctx->depth);
}

// Column c holds the multiples of radix^c * G by the column multipliers, starting with 1. G itself
// is not changed, as the work is done on copies. An owned table is dropped first, and a build that
// fails leaves no table behind.
int ri_ec_fixed_base_build(R_EC_FIXED_BASE *fb, int radix, int kind, int projective, const R_EC_POINT *G,
                           R_EC_GROUP *group)
{
    if (group->status != 0)
        return group->status;
    free_owned_table(fb);
    fb->kind = kind;
    fb->radix = radix;
    fb->projective = projective;
    int rc = ri_ec_fixed_base_params(fb);
    if (rc != 0)
        return rc;
    const int w = fb->w, k = fb->entries;
    const int cols = table_columns(w, group->bits);
    const uint32_t len = (uint32_t)fb->entry_bytes + (uint32_t)fb->column_bytes * (uint32_t)cols + 2;
    void *p = nullptr;
    rc = ri_bn_alloc(&p, len, fb->memory, 1);
    if (rc != 0)
        return rc;
    unsigned char *bytes = static_cast<unsigned char *>(p);
    // The object takes the bytes over before they are filled, so the failure path at the end can
    // release them through free_owned_table.
    fb->data = bytes;
    fb->data_len = len;
    fb->owned |= R_EC_FIXED_BASE_OWNED;
    // Bit 1 marks projective entries and the kind sits from bit 2 up, the form that
    // r_ec_fixed_base_attach decodes.
    bytes[0] = (unsigned char)(projective * 2 + 1);
    if (kind != 2)
        bytes[0] |= (unsigned char)(kind << 2);
    bytes[1] = (unsigned char)radix;
    const R_EC_METHOD *m = group->method;
    R_BN_CTX *ctx = &group->work;
    R_EC_POINT S, C, D;
    r_ec_point_init(&S, group->memory);
    r_ec_point_init(&C, group->memory);
    r_ec_point_init(&D, group->memory);
    r_ec_point_copy(&S, G, group);
    m->point_import(&S, &S, group);
    if (k > 1) {
        r_ec_point_copy(&C, &S, group);
        m->point_import(&C, &C, group);
    }
    // F is the point stored first in each column. With several entries it is the copy C, which
    // build_column moves on through the multipliers while S stays at the base; with one entry S
    // serves directly.
    R_EC_POINT *F = k > 1 ? &C : &S;
    unsigned char *out = bytes + 2;
    for (int c = 0; c < cols && group->status == 0 && ctx->status == 0; c++) {
        store_entry(out, F, fb, group);
        if (k > 1) {
            // Twice the base is needed for the additions within the column, so the same doubling
            // is reused: S becomes D and w - 1 further doublings complete the factor 2^w for the
            // next column.
            r_ec_point_copy(&D, &S, group);
            m->point_double(&D, group);
            build_column(fb, &C, &S, &D, out + fb->entry_bytes, group);
            r_ec_point_copy(&S, &D, group);
            m->point_double_n(&S, w - 1, group);
        } else {
            m->point_double_n(&S, w, group);
        }
        // Affine entries take only x and y from S, so z must be 1 again before the next column
        // stores it.
        if (!projective)
            m->point_make_affine(&S, group);
        if (k > 1)
            r_ec_point_copy(&C, &S, group);
        out += fb->column_bytes;
    }
    // One more entry follows the last column, 2^(w * cols) times G. The length computed above
    // includes it, and in one-entry tables it serves one more digit.
    store_entry(out, F, fb, group);
    r_ec_point_free(&S, 0);
    r_ec_point_free(&C, 0);
    r_ec_point_free(&D, 0);
    rc = ri_ec_finish(group, ctx->depth);
    if (rc != 0)
        free_owned_table(fb);
    return rc;
}

// Builds the table on first use and then runs the stored chain. P matters only for that build:
// once a table exists, later calls multiply the point it was built from, whatever P they pass.
int ri_ec_fixed_base_mul_lazy(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *P, R_EC_GROUP *group)
{
    R_EC_FIXED_BASE *fb = group->fixed_base;
    if (group->status != 0)
        return group->status;
    if (fb == nullptr || fb->bucket_sum == nullptr)
        return R_EC_ERR_NO_ROUTINE;
    if (fb->data == nullptr) {
        /* a failed build is returned as it is: the sum never reads a table
         * that was not made */
        int rc = P != nullptr ? ri_ec_fixed_base_build(fb, fb->radix, fb->kind, fb->projective, P, group)
                              : R_EC_ERR_BAD_VALUE;
        if (rc != 0)
            return rc;
    }
    // The chain's own return value is not needed, since it records its errors in the group status.
    fb->bucket_sum(R, k, P, group);
    return group->status;
}

// Computes B_1 + 2 B_2 + 3 B_3 + 4 B_4 with two doublings. r becomes 2 B_4 + B_3 + B_2 and is
// doubled to 4 B_4 + 2 B_3 + 2 B_2; adding it to P, which already holds B_3, gives B_3 its weight
// of 3.
int ri_ec_bucket_sum_4(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *, R_EC_GROUP *group)
{
    return bucket_sum<1>(R, k, group, [](R_EC_POINT *P, R_EC_POINT *l, R_EC_FIXED_BASE *fb, R_EC_GROUP *g) {
        const R_EC_METHOD *m = g->method;
        R_EC_POINT *r = &l[0];
        collect(r, 4, fb, g);
        m->point_double(r, g);
        collect(P, 3, fb, g);
        m->point_add(r, P, g);
        collect(r, 2, fb, g);
        m->point_double(r, g);
        m->point_add(P, r, g);
        collect(P, 1, fb, g);
    });
}

// Puts buckets 8 to 6 in place for chain_tail, where r counts 4 times and s twice. B_8 enters r
// doubled, so it counts 8. B_7 goes into P, s and r, so it counts 1 + 2 + 4 = 7; B_6 misses P and
// counts 6.
int ri_ec_bucket_sum_8(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *, R_EC_GROUP *group)
{
    return bucket_sum<3>(R, k, group, [](R_EC_POINT *P, R_EC_POINT *l, R_EC_FIXED_BASE *fb, R_EC_GROUP *g) {
        const R_EC_METHOD *m = g->method;
        R_EC_POINT *r = &l[0], *s = &l[1], *u = &l[2];
        collect(r, 8, fb, g);
        m->point_double(r, g);
        collect(s, 7, fb, g);
        m->point_add(P, s, g);
        collect(s, 6, fb, g);
        m->point_add(r, s, g);
        chain_tail(P, r, s, u, fb, g);
    });
}

// Works in pairs: an odd bucket goes into P once and shares a sum with the even bucket below it,
// so it ends up with one more. The order is what sets the weights: c, for instance, is doubled
// here, doubled again inside u and then counts 5 times in chain_tail, so B_20 gets 2 * 2 * 5 = 20
// and B_21 one more through P.
int ri_ec_bucket_sum_21(R_EC_POINT *R, const R_BN *k, const R_EC_POINT *, R_EC_GROUP *group)
{
    return bucket_sum<6>(R, k, group, [](R_EC_POINT *P, R_EC_POINT *l, R_EC_FIXED_BASE *fb, R_EC_GROUP *g) {
        const R_EC_METHOD *m = g->method;
        R_EC_POINT *r = &l[0], *s = &l[1], *u = &l[2], *v = &l[3], *w = &l[4], *c = &l[5];
        collect(c, 21, fb, g);
        m->point_add(P, c, g);
        collect(c, 20, fb, g);
        m->point_double(c, g);
        collect(r, 19, fb, g);
        m->point_add(P, r, g);
        collect(r, 18, fb, g);
        m->point_double(r, g);
        collect(w, 17, fb, g);
        m->point_add(P, w, g);
        collect(w, 16, fb, g);
        m->point_double(w, g);
        collect(s, 15, fb, g);
        m->point_add(P, s, g);
        collect(s, 14, fb, g);
        m->point_double(s, g);
        collect(v, 13, fb, g);
        m->point_add(P, v, g);
        collect(v, 12, fb, g);
        m->point_double(v, g);
        collect(u, 11, fb, g);
        m->point_add(P, u, g);
        m->point_add(u, c, g);
        collect(u, 10, fb, g);
        m->point_double(u, g);
        collect(r, 9, fb, g);
        m->point_add(P, r, g);
        m->point_add(r, w, g);
        collect(r, 8, fb, g);
        m->point_double(r, g);
        collect(s, 7, fb, g);
        m->point_add(P, s, g);
        collect(s, 6, fb, g);
        m->point_add(s, v, g);
        m->point_add(r, s, g);
        chain_tail(P, r, s, u, fb, g);
    });
}

// Recognises the routines by address, so a new table routine has to be added to this list.
int ri_ec_is_table_routine(R_EC_MUL_ROUTINE routine)
{
    return routine == ri_ec_bucket_sum_4 || routine == ri_ec_bucket_sum_8 || routine == ri_ec_bucket_sum_21 ||
           routine == ri_ec_fixed_base_mul_lazy;
}

// Only notes the layout and the chain; the table is built by the first multiplication. Kind and
// radix are not checked here, so an unsupported pair shows up as an error of that build. A nonzero
// binary selects affine entries, otherwise they are projective.
int r_ec_group_set_fixed_base(R_EC_GROUP *group, int radix, int bound, int binary, R_EC_MUL_ROUTINE routine)
{
    if (group->fixed_base == nullptr) {
        int rc = r_ec_fixed_base_new(&group->fixed_base, group);
        if (rc != 0)
            return rc;
    }
    R_EC_FIXED_BASE *fb = group->fixed_base;
    fb->kind = bound;
    fb->radix = radix;
    fb->projective = !binary;
    fb->bucket_sum = routine;
    r_ec_group_set_mul_routine(group, ri_ec_fixed_base_mul_lazy);
    return 0;
}

// The chain comes from the table record, while the layout is read from the table's own header; the
// two must agree on the largest magnitude, or digits would go uncollected.
int r_ec_group_attach_table(R_EC_GROUP *group, const R_EC_TABLE *table)
{
    if (group->fixed_base == nullptr && r_ec_fixed_base_new(&group->fixed_base, group) != 0)
        return R_BN_ERR_ALLOC;
    r_ec_group_set_mul_routine(group, table->bucket_sum);
    /* a precomputed table replaces any run-time one set up before */
    group->fixed_base->bucket_sum = nullptr;
    return r_ec_fixed_base_attach(group->fixed_base, table);
}

// A stored chain means a run-time table, which must go through the lazy entry because it may not
// be built yet. Otherwise the kind of the attached table selects the chain. Null means that the
// group has no usable generator table.
R_EC_MUL_ROUTINE ri_ec_group_generator_routine(const R_EC_GROUP *group)
{
    const R_EC_FIXED_BASE *fb = group->fixed_base;
    if (fb == nullptr)
        return nullptr;
    if (fb->bucket_sum != nullptr)
        return ri_ec_fixed_base_mul_lazy;
    return fb->data != nullptr ? ri_ec_table_kind_sum(fb->kind) : nullptr;
}

// Returns 0 for an unknown kind, which matches no layout and so makes ri_ec_fixed_base_params
// refuse it later.
int ri_ec_table_kind_radix(int kind)
{
    for (const Geometry &g : kGeometries)
        if (g.kind == kind)
            return g.radix;
    return 0;
}

// Each chain must collect up to the largest magnitude in that kind's multiplier map, which is 4, 8
// and 21 for these three.
R_EC_MUL_ROUTINE ri_ec_table_kind_sum(int kind)
{
    switch (kind) {
    case R_EC_TABLE_KIND_4: return ri_ec_bucket_sum_4;
    case R_EC_TABLE_KIND_8: return ri_ec_bucket_sum_8;
    case R_EC_TABLE_KIND_21: return ri_ec_bucket_sum_21;
    default: return nullptr;
    }
}

// One entry per column keeps the run-time build short: each column takes one store and w = 4
// doublings. Binary groups get affine entries, with S brought back to z = 1 after each column.
int ri_ec_dynamic_table_gf2m(R_EC_GROUP *group)
{
    return r_ec_group_set_fixed_base(group, ri_ec_table_kind_radix(R_EC_TABLE_KIND_8), R_EC_TABLE_KIND_8, 1,
                                     ri_ec_bucket_sum_8);
}

// Same layout as for binary groups but with projective entries, so the build does without the step
// to affine form after each column, at the price of three coordinates per entry.
int ri_ec_dynamic_table_gfp(R_EC_GROUP *group)
{
    return r_ec_group_set_fixed_base(group, ri_ec_table_kind_radix(R_EC_TABLE_KIND_8), R_EC_TABLE_KIND_8, 0,
                                     ri_ec_bucket_sum_8);
}

}  // extern "C"
