/*
 * Big-number records, the work context, octet conversion, comparison, bit
 * operations, shifts, addition and subtraction.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"

// The status is sticky: routines that start with this check do nothing once an error is recorded,
// so a caller can run a chain of operations and look at the status at the end. A null context
// reads as no error.
static inline int st(const R_BN_CTX *ctx)
{
    return ctx != NULL ? ctx->status : 0;
}

extern "C" {

static R_BN_WORD ri_bn_one_word = 1;
// The record has no memory object, so r_bn_grow refuses to enlarge it instead of replacing the
// static word.
static const R_BN ri_bn_one = {NULL, &ri_bn_one_word, 1, 1, 0, 0};

const R_BN *r_bn_value_one(void)
{
    return &ri_bn_one;
}

// Allocates nothing. The value is zero because top, the count of words in use, is 0; words are
// stored least significant first, and r_bn_grow obtains them when first needed.
void r_bn_init(R_BN *bn, R_MEM *mem)
{
    bn->mem = mem;
    bn->d = NULL;
    bn->top = 0;
    bn->dmax = 0;
    bn->neg = 0;
    bn->flags = 0;
}

int r_bn_new(R_BN **out, R_MEM *mem)
{
    *out = NULL;
    if (mem == NULL)
        return R_BN_ERR_NO_MEMORY_OBJ;
    void *p = NULL;
    int ret = ri_bn_alloc(&p, sizeof(R_BN), mem, 1);
    if (ret != 0)
        return ret;
    R_BN *bn = static_cast<R_BN *>(p);
    r_bn_init(bn, mem);
    // Must follow r_bn_init, which clears the flags. The flag tells r_bn_free to release the
    // record as well as its words.
    bn->flags = R_BN_FLAG_MALLOCED;
    *out = bn;
    return 0;
}

// Releases the words unless they are static data, and the record only if r_bn_new made it. A
// record embedded elsewhere, such as a context temporary, stays with its owner.
void r_bn_free(R_BN *bn, unsigned int flags)
{
    if (bn == NULL)
        return;
    // Saved first because the record may be wiped before the blocks are handed back.
    R_MEM *mem = bn->mem;
    R_BN_WORD *block = NULL;
    size_t block_len = 0;
    if (bn->d != NULL && !(bn->flags & R_BN_FLAG_STATIC_DATA)) {
        block = bn->d;
        block_len = (size_t)bn->dmax * sizeof(R_BN_WORD);
    }
    // Cleared so that a second call on a record that is not released finds no block to free again.
    bn->d = NULL;
    int release_record = (bn->flags & R_BN_FLAG_MALLOCED) != 0;
    if (flags & R_BN_FREE_WIPE) {
        bn->top = 0;
        bn->dmax = 0;
        bn->neg = 0;
        r_mem_cleanse(block, block_len);
    }
    if (release_record) {
        bn->flags &= ~R_BN_FLAG_MALLOCED;
        if (flags & R_BN_FREE_WIPE)
            r_mem_cleanse(bn, sizeof(*bn));
    }
    if (block != NULL)
        ri_bn_free(block, mem);
    if (release_record)
        ri_bn_free(bn, mem);
}

// Ensures room for n words and never shrinks. With keep set the words below top survive; without
// it the old contents are dropped. top is not changed, so the caller must write every new word
// before counting it in top.
int r_bn_grow(R_BN *bn, int n, int keep, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    if (n <= 0 || (unsigned int)n <= bn->dmax)
        return 0;
    if (bn->flags & R_BN_FLAG_STATIC_DATA)
        return ri_bn_fail(ctx, R_BN_ERR_FIXED);
    if (bn->mem == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_MEMORY_OBJ);
    int ret;
    if (keep && bn->d != NULL) {
        int used = bn->top < 0 ? 0 : bn->top;
        // Words above top can hold leftovers of earlier values. They are zeroed here because only
        // the used length is passed to the reallocation.
        for (unsigned int i = (unsigned int)used; i < bn->dmax; i++)
            bn->d[i] = 0;
        void *p = bn->d;
        ret = ri_bn_realloc(&p, (size_t)n * sizeof(R_BN_WORD), bn->mem, (size_t)used * sizeof(R_BN_WORD));
        if (ret != 0)
            return ri_bn_fail(ctx, ret);
        bn->d = static_cast<R_BN_WORD *>(p);
    } else {
        void *p = NULL;
        // The new block is obtained before the old one is wiped and freed, so a failed allocation
        // leaves the number intact.
        ret = ri_bn_alloc(&p, (size_t)n * sizeof(R_BN_WORD), bn->mem, 0);
        if (ret != 0)
            return ri_bn_fail(ctx, ret);
        if (bn->d != NULL) {
            r_mem_cleanse(bn->d, (size_t)bn->dmax * sizeof(R_BN_WORD));
            ri_bn_free(bn->d, bn->mem);
        }
        bn->d = static_cast<R_BN_WORD *>(p);
    }
    bn->dmax = (unsigned int)n;
    return 0;
}

// Unlike a plain grow, this also zeroes the words from top up to n, so they can be read as leading
// zeros. top stays as it was.
int r_bn_expand(R_BN *bn, int n, R_BN_CTX *ctx)
{
    if (r_bn_grow(bn, n, 1, ctx) != 0)
        return st(ctx);
    for (int i = bn->top; i < n; i++)
        bn->d[i] = 0;
    return st(ctx);
}

// Copies value and sign only; dst keeps its own memory object, flags and any larger allocation.
int r_bn_copy(R_BN *dst, const R_BN *src, R_BN_CTX *ctx)
{
    if (dst == src)
        return 0;
    if (st(ctx))
        return st(ctx);
    int ret = r_bn_grow(dst, src->top, 0, ctx);
    if (ret != 0)
        return ret;
    if (src->top > 0)
        memcpy(dst->d, src->d, (size_t)src->top * sizeof(R_BN_WORD));
    else if (dst->d != NULL && dst->dmax > 0)
        dst->d[0] = 0;
    dst->top = src->top;
    dst->neg = src->neg;
    return 0;
}

void r_bn_ctx_init(R_BN_CTX *ctx, R_MEM *mem)
{
    // The word kernels are chosen for the processor once, by the first
    // context of the process, through a function-local static: a thread that
    // comes while another makes the choice waits for it, and every thread
    // past it sees the table the choice set.
    static const bool kernels_chosen = (r_bn_words_select_cpu(), true);
    (void)kernels_chosen;
    // Resets status, depth, flags and source together, so it must not run on a context whose
    // temporaries still own words: their pointers would be lost.
    memset(ctx, 0, sizeof(*ctx));
    ctx->mem = mem;
    for (int i = 0; i < R_BN_CTX_TEMPS; i++)
        r_bn_init(&ctx->tmp[i], mem);
}

int r_bn_ctx_new(R_BN_CTX **out, R_MEM *mem)
{
    *out = NULL;
    if (mem == NULL)
        return R_BN_ERR_NO_MEMORY_OBJ;
    void *p = NULL;
    int ret = ri_bn_alloc(&p, sizeof(R_BN_CTX), mem, 0);
    if (ret != 0)
        return ret;
    R_BN_CTX *ctx = static_cast<R_BN_CTX *>(p);
    r_bn_ctx_init(ctx, mem);
    // Bit 0 marks a context allocated here, which r_bn_ctx_free must release. It is set after the
    // initialisation, which zeroes the flags.
    ctx->flags |= 1;
    *out = ctx;
    return 0;
}

void r_bn_ctx_free(R_BN_CTX *ctx, unsigned int flags)
{
    if (ctx == NULL)
        return;
    // Temporaries hold intermediate values, so they are wiped whatever flags the caller passes.
    for (int i = 0; i < R_BN_CTX_TEMPS; i++)
        r_bn_free(&ctx->tmp[i], flags | R_BN_FREE_WIPE);
    // This also clears the temporaries' memory objects. A context owned by the caller needs
    // r_bn_ctx_init before it is used again; otherwise growing a temporary fails with
    // R_BN_ERR_NO_MEMORY_OBJ.
    memset(ctx->tmp, 0, sizeof(ctx->tmp));
    if (ctx->flags & 1) {
        R_MEM *mem = ctx->mem;
        r_mem_cleanse(ctx, sizeof(*ctx));
        ri_bn_free(ctx, mem);
    }
}

int r_bn_ctx_set_source(R_BN_CTX *ctx, void *source)
{
    if (ctx->status)
        return ctx->status;
    ctx->source = source;
    if (source != NULL) {
        const R_BN_SOURCE *s = static_cast<const R_BN_SOURCE *>(source);
        // progress and random are copied at this moment, so a later change to the source's fields
        // takes effect only after another call.
        ctx->progress = s->progress;
        ctx->random = s->random;
    }
    return 0;
}

void r_bn_ctx_clear_status(R_BN_CTX *ctx)
{
    if (ctx != NULL)
        ctx->status = 0;
}

/* ---------------- conversions ---------------- */

unsigned int ri_bn_uint_to_octets(uint32_t value, unsigned char out[4])
{
    // Counts the significant octets, then fills them from the last to the first, giving the
    // shortest big-endian form. 0x1234 gives 0x12, 0x34 and returns 2; zero writes nothing and
    // returns 0.
    unsigned int n = 0;
    for (uint32_t v = value; v; v >>= 8)
        ++n;
    for (unsigned int i = n; i-- > 0; value >>= 8)
        out[i] = (unsigned char)(value & 0xFF);
    return n;
}

// Wipes the whole allocation, not just the words in use, and keeps it for the next value.
void ri_bn_clear(R_BN *n)
{
    if (n == NULL)
        return;
    /* words lent by a constant are no secret and may be read-only */
    if (n->d != NULL && !(n->flags & R_BN_FLAG_STATIC_DATA))
        r_mem_cleanse(n->d, (size_t)n->dmax * sizeof(R_BN_WORD));
    n->top = 0;
    n->neg = 0;
}

int r_bn_set_word(R_BN *bn, R_BN_WORD w, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    bn->neg = 0;
    // Zero is expressed by top alone, so it needs no storage and cannot fail for lack of memory.
    if (w == 0) {
        bn->top = 0;
        return 0;
    }
    if (bn->dmax == 0) {
        int ret = r_bn_grow(bn, 1, 1, ctx);
        if (ret != 0)
            return ret;
    }
    bn->d[0] = w;
    bn->top = 1;
    return 0;
}

int r_bn_set_uint(R_BN *bn, unsigned int v, R_BN_CTX *ctx)
{
    return r_bn_set_word(bn, v, ctx);
}

// Reads big-endian octets into words stored least significant first. A length that is no multiple
// of 8 leaves a short group at the front: for len = 10, two octets go to d[1] and the next eight
// to d[0].
int r_bn_from_bytes(R_BN *bn, const unsigned char *data, unsigned int len, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    if (len == 0)
        return r_bn_set_word(bn, 0, ctx);
    // Written this way instead of (len + 7) / 8 so that a length near the unsigned maximum does
    // not wrap.
    int words = (int)((len - 1) / 8 + 1);
    if (bn->dmax < (unsigned int)words) {
        int ret = r_bn_grow(bn, words, 0, ctx);
        if (ret != 0)
            return ret;
    }
    unsigned int pos = 0;
    int w = words - 1;
    unsigned int head = len % 8;
    if (head != 0) {
        R_BN_WORD x = 0;
        for (unsigned int i = 0; i < head; i++)
            x = (x << 8) | data[pos++];
        bn->d[w--] = x;
    }
    for (; w >= 0; w--) {
        R_BN_WORD x = 0;
        for (int i = 0; i < 8; i++)
            x = (x << 8) | data[pos++];
        bn->d[w] = x;
    }
    bn->top = words;
    // Leading zero octets may leave zero words on top. Comparison and bit length rely on the top
    // word being nonzero, so they are trimmed.
    ri_bn_trim(bn);
    return 0;
}

int r_bn_from_buffer(R_BN *bn, const R_ITEM *buffer, R_BN_CTX *ctx)
{
    return r_bn_from_bytes(bn, buffer->data, buffer->len, ctx);
}

int r_bn_from_bytes_thirds(R_BN *three, const unsigned char *data, unsigned int len, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    if (len % 3 != 0)
        return R_BN_ERR_LENGTH;
    unsigned int part = len / 3;
    // No check is needed inside the loop: an error recorded in the context makes the remaining
    // conversions return at once, and the status is returned at the end.
    for (int k = 0; k < 3; k++)
        r_bn_from_bytes(&three[k], data + k * part, part, ctx);
    return st(ctx);
}

// Writes the magnitude in its shortest big-endian form, without padding or sign; zero has length
// 0. A null buf asks for the length only, and out_len receives the needed length even when buf_len
// turns out too small.
int r_bn_to_bytes(unsigned int *out_len, unsigned char *buf, unsigned int buf_len, const R_BN *bn, R_BN_CTX *ctx)
{
    if (st(ctx)) {
        if (out_len != NULL)
            *out_len = 0;
        return st(ctx);
    }
    unsigned int m = (unsigned int)(r_bn_bit_length(bn) + 7) / 8;
    if (out_len != NULL)
        *out_len = m;
    if (buf == NULL)
        return 0;
    if (buf_len < m)
        return ri_bn_fail(ctx, R_BN_ERR_BUFFER);
    unsigned int pos = 0;
    for (unsigned int i = m; i > 0; i--) {
        unsigned int byte = i - 1; /* octet index from the least significant end */
        // Octet 9, for example, is found in word 1 after a shift by 8.
        buf[pos++] = (unsigned char)(bn->d[byte / 8] >> (8 * (byte % 8)));
    }
    return 0;
}

/* ---------------- comparison and bits ---------------- */

int ri_words_cmp(const R_BN_WORD *a, const R_BN_WORD *b, int n)
{
    // The most significant difference decides, so the scan goes downward. With n = 0 the numbers
    // are equal.
    for (int i = n - 1; i >= 0; i--) {
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

// Only the sign of the result has meaning, since it may be a difference of word counts. Comparing
// counts first is valid because top words are nonzero. A recorded error gives 0, which looks like
// equality, so callers must check the status too.
int r_bn_compare_unsigned(const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (st(ctx))
        return 0;
    if (a->top != b->top)
        return a->top - b->top;
    return ri_words_cmp(a->d, b->d, a->top);
}

int r_bn_compare(const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (st(ctx))
        return 0;
    // A zero whose neg flag is still set counts as plain zero.
    int an = a->neg && a->top > 0, bnn = b->neg && b->top > 0;
    if (an != bnn)
        return an ? -1 : 1;
    int c;
    if (a->top != b->top)
        c = a->top - b->top;
    else
        c = ri_words_cmp(a->d, b->d, a->top);
    // Between two negative numbers the larger magnitude is the smaller value: for -5 and -3, c is
    // 1 and the result is -1.
    return an ? -c : c;
}

int r_bn_compare_word(const R_BN *bn, unsigned int v, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    if (v == 0)
        return bn->top == 0 ? 0 : 1;
    if (bn->top == 0)
        return -1;
    if (bn->top > 1)
        return 1;
    if (bn->d[0] == v)
        return 0;
    return bn->d[0] > v ? 1 : -1;
}

int r_bn_word_bit_length(R_BN_WORD w)
{
    /* The top word of a secret scalar or exponent comes through here: the
     * halving steps pick by masks, with no branch and no table read that
     * follows the value. */
    static const unsigned int steps[] = {32, 16, 8, 4, 2, 1};
    unsigned int n = 0;
    for (unsigned int s : steps) {
        const R_BN_WORD t = w >> s;
        // For nonzero t, either t or its negation has bit 63 set, so this yields 1, and 0 for t =
        // 0. The mask is then all ones or all zeros.
        const R_BN_WORD nonzero = (t | (0 - t)) >> 63;
        const R_BN_WORD mask = 0 - nonzero;
        n += s & (unsigned int)mask;
        w = (t & mask) | (w & ~mask);
    }
    // What is left of w is 0 or 1 and counts as the last bit. For w = 80 only steps 4 and 2 are
    // taken, leaving n = 6 and w = 1, so the length is 7; w = 0 gives 0.
    return (int)(n + (unsigned int)w);
}

int r_bn_bit_length(const R_BN *bn)
{
    if (bn == NULL || bn->top <= 0)
        return 0;
    // Correct only for a trimmed number, whose top word is nonzero. Two words with d[1] = 1 give
    // 64 + 1 = 65.
    return 64 * (bn->top - 1) + r_bn_word_bit_length(bn->d[bn->top - 1]);
}

int r_bn_test_bit(const R_BN *bn, unsigned int i)
{
    unsigned int w = i / 64;
    // Bits past the top read as 0, so callers may scan a window that reaches beyond the number's
    // end.
    if (bn->top <= 0 || w >= (unsigned int)bn->top)
        return 0;
    return (int)((bn->d[w] >> (i % 64)) & 1);
}

int r_bn_set_bit(R_BN *bn, unsigned int i, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    unsigned int w = i / 64;
    if (w >= (unsigned int)bn->top) {
        int ret = r_bn_grow(bn, (int)w + 1, 1, ctx);
        if (ret != 0)
            return ret;
        // Growing does not clear words above the old top, so the gap up to the new word is zeroed
        // before it becomes part of the value.
        for (unsigned int k = (unsigned int)bn->top; k <= w; k++)
            bn->d[k] = 0;
        bn->top = (int)w + 1;
    }
    bn->d[w] |= (R_BN_WORD)1 << (i % 64);
    return 0;
}

void r_bn_clear_bit(R_BN *bn, unsigned int i)
{
    unsigned int w = i / 64;
    if (w < (unsigned int)bn->top) {
        bn->d[w] &= ~((R_BN_WORD)1 << (i % 64));
        // The cleared bit may have been the last one in the top word.
        ri_bn_trim(bn);
    }
}

// Keeps the low i bits, that is the value modulo 2^i. For i = 70, two words remain and d[1] is
// masked with 0x3F; for i = 64, one whole word remains. A number with no word at that position is
// already small enough.
int r_bn_mask_bits(R_BN *bn, unsigned int i)
{
    unsigned int w = i / 64;
    if (w >= (unsigned int)bn->top)
        return 0;
    if (i % 64 == 0) {
        bn->top = (int)w;
    } else {
        bn->top = (int)w + 1;
        bn->d[w] &= ((R_BN_WORD)1 << (i % 64)) - 1;
    }
    ri_bn_trim(bn);
    return 0;
}

int r_bn_or(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    const R_BN *l = a->top >= b->top ? a : b;
    const R_BN *s = l == a ? b : a;
    if (r != l) {
        // The contents are kept because r may be the shorter operand, whose words are still to be
        // read. For the same reason r->top is set only at the end.
        int ret = r_bn_grow(r, l->top, 1, ctx);
        if (ret != 0)
            return ret;
    }
    for (int i = 0; i < s->top; i++)
        r->d[i] = l->d[i] | s->d[i];
    if (r != l)
        for (int i = s->top; i < l->top; i++)
            r->d[i] = l->d[i];
    r->top = l->top;
    ri_bn_trim(r);
    return 0;
}

/* ---------------- shifts ---------------- */

int r_bn_shift_left(R_BN *r, const R_BN *a, unsigned int n, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    int w = (int)(n / 64), s = (int)(n % 64);
    int at = a->top;
    if (at == 0) {
        r->top = 0;
        r->neg = a->neg;
        return 0;
    }
    // One word more than the whole-word shift needs, for bits pushed out of the top. The contents
    // are kept since r may be a.
    int ret = r_bn_grow(r, at + w + 1, 1, ctx);
    if (ret != 0)
        return ret;
    r->neg = a->neg;
    r->d[at + w] = 0;
    // Goes from the top down so that a shift in place reads each word before it is overwritten.
    for (int i = at - 1; i >= 0; i--) {
        R_BN_WORD x = a->d[i];
        // Whole-word shifts take a separate path because shifting a 64-bit word by 64 is undefined
        // in C++.
        if (s != 0) {
            r->d[i + w + 1] |= x >> (64 - s);
            r->d[i + w] = x << s;
        } else {
            r->d[i + w] = x;
        }
    }
    // Must come after the loop: in place, these low words are still source data until then.
    for (int i = 0; i < w; i++)
        r->d[i] = 0;
    r->top = at + w + 1;
    ri_bn_trim(r);
    return 0;
}

int r_bn_shift_right(R_BN *r, const R_BN *a, unsigned int n, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    unsigned int w = n / 64, s = n % 64;
    // Each word is shifted out, so the result is zero.
    if (a->top <= 0 || w >= (unsigned int)a->top)
        return r_bn_set_word(r, 0, ctx);
    int nt = a->top - (int)w;
    if (r != a) {
        int ret = r_bn_grow(r, nt, 0, ctx);
        if (ret != 0)
            return ret;
        r->neg = a->neg;
    }
    const R_BN_WORD *src = a->d + w;
    // As in the left shift, s = 0 must not reach the shift by 64 - s. Both loops go upward, so in
    // place each source word is read before its position is written.
    if (s == 0) {
        for (int j = 0; j < nt; j++)
            r->d[j] = src[j];
    } else {
        for (int j = 0; j < nt - 1; j++)
            r->d[j] = (src[j] >> s) | (src[j + 1] << (64 - s));
        r->d[nt - 1] = src[nt - 1] >> s;
    }
    r->top = nt;
    ri_bn_trim(r);
    return 0;
}

int r_bn_shift_left_one(R_BN *r, const R_BN *a, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    // Saved first, since r may be a and the addition may change its sign. Doubling is done as a +
    // a.
    int neg = a->neg;
    int ret = r_bn_add_unsigned(r, a, a, ctx);
    if (ret == 0)
        r->neg = r->top == 0 ? 0 : neg;
    return ret;
}

int r_bn_shift_right_one(R_BN *r, const R_BN *a, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    if (a->top == 0)
        return r_bn_set_word(r, 0, ctx);
    int t = a->top;
    if (r != a) {
        int ret = r_bn_grow(r, t, 0, ctx);
        if (ret != 0)
            return ret;
        r->top = t;
        r->neg = a->neg;
    }
    R_BN_WORD carry = 0;
    // The low bit of each word becomes bit 63 of the word below, hence the downward order: words
    // {0, 3} become {2^63, 1}.
    for (int i = t - 1; i >= 0; i--) {
        R_BN_WORD x = a->d[i];
        r->d[i] = (x >> 1) | carry;
        carry = x << 63;
    }
    r->top = t;
    ri_bn_trim(r);
    return 0;
}

/* ---------------- addition and subtraction ---------------- */

int r_bn_add_unsigned(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    // Adding zero is a copy, which also takes over the operand's sign; the signed callers set
    // r->neg themselves afterwards.
    if (a->top == 0)
        return r == b ? 0 : r_bn_copy(r, b, ctx);
    if (b->top == 0)
        return r == a ? 0 : r_bn_copy(r, a, ctx);
    const R_BN *l = a->top >= b->top ? a : b;
    const R_BN *s = l == a ? b : a;
    int lt = l->top, stp = s->top;
    // Leaves room for a final carry and keeps the contents because r may be either operand. The
    // word pointers are read from the records again after this call, as it may move them.
    int ret = r_bn_grow(r, lt + 1, 1, ctx);
    if (ret != 0)
        return ret;
    R_BN_WORD c = RI_ADD(r->d, l->d, s->d, stp);
    int i = stp;
    // The carry travels on only while a word wraps to 0. The words above that point are unchanged
    // and need copying only if r is another record.
    for (; i < lt && c; i++) {
        R_BN_WORD x = l->d[i] + 1;
        r->d[i] = x;
        c = x == 0;
    }
    if (r != l)
        for (; i < lt; i++)
            r->d[i] = l->d[i];
    r->top = lt;
    if (c) {
        r->d[lt] = 1;
        r->top = lt + 1;
    }
    return 0;
}

int r_bn_sub_unsigned(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    if (b->top == 0)
        return r == a ? 0 : r_bn_copy(r, a, ctx);
    /* The magnitude difference is defined only for |a| >= |b|; anything else
     * is refused instead of leaving a wrapped two's-complement value. */
    if (a->top < b->top || (a->top == b->top && ri_words_cmp(a->d, b->d, a->top) < 0))
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    int at = a->top, bt = b->top;
    int ret = r_bn_grow(r, at, 1, ctx);
    if (ret != 0)
        return ret;
    // The shared words are subtracted first, then the borrow runs through a's higher words,
    // passing on only where a word was 0. Since |a| >= |b| it ends within a. For 2^64 - 1, d[0]
    // becomes all ones, d[1] drops to 0, and the trim leaves one word.
    R_BN_WORD borrow = RI_SUB(r->d, a->d, b->d, bt);
    int i = bt;
    for (; i < at && borrow; i++) {
        R_BN_WORD x = a->d[i];
        r->d[i] = x - 1;
        borrow = x == 0;
    }
    if (r != a)
        for (; i < at; i++)
            r->d[i] = a->d[i];
    r->top = at;
    ri_bn_trim(r);
    if (r->top == 0)
        r->neg = 0;
    return 0;
}

// Equal signs add magnitudes; otherwise the smaller magnitude is taken from the larger, whose sign
// wins. For 3 + (-5), P is 3 and N is -5, so 5 - 3 = 2 is stored as negative.
int r_bn_add(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    int an = a->neg != 0, bn_ = b->neg != 0;
    if (an == bn_) {
        int ret = r_bn_add_unsigned(r, a, b, ctx);
        if (ret == 0)
            r->neg = r->top == 0 ? 0 : an;
        return ret;
    }
    const R_BN *P = an ? b : a;
    const R_BN *N = an ? a : b;
    if (r_bn_compare_unsigned(P, N, ctx) < 0) {
        int ret = r_bn_sub_unsigned(r, N, P, ctx);
        if (ret == 0)
            r->neg = r->top == 0 ? 0 : 1;
        return ret;
    }
    int ret = r_bn_sub_unsigned(r, P, N, ctx);
    if (ret == 0)
        r->neg = 0;
    return ret;
}

int r_bn_sub(R_BN *r, const R_BN *a, const R_BN *b, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    // Zero counts as not negative here, whatever its flag says.
    int an = a->neg != 0 && a->top != 0, bn_ = b->neg != 0 && b->top != 0;
    if (an != bn_) {
        int ret = r_bn_add_unsigned(r, a, b, ctx);
        if (ret == 0)
            r->neg = r->top == 0 ? 0 : an;
        return ret;
    }
    // With equal signs the result is |X| - |Y|, the operands being exchanged when both are
    // negative: -2 - (-5) takes X = 5 and Y = 2 and gives 3. r->neg is written last because r may
    // be a or b.
    const R_BN *X = an ? b : a;
    const R_BN *Y = an ? a : b;
    int ret;
    if (r_bn_compare_unsigned(X, Y, ctx) < 0) {
        ret = r_bn_sub_unsigned(r, Y, X, ctx);
        if (ret == 0)
            r->neg = r->top == 0 ? 0 : 1;
    } else {
        ret = r_bn_sub_unsigned(r, X, Y, ctx);
        if (ret == 0)
            r->neg = 0;
    }
    return ret;
}

// Adds w in place, as a negative amount if negative is nonzero. Room for a carry word is reserved
// up front, before the value is touched, so a failed allocation leaves it unchanged.
int r_bn_add_word(R_BN *bn, int negative, R_BN_WORD w, R_BN_CTX *ctx)
{
    if (st(ctx))
        return st(ctx);
    if (w == 0)
        return 0;
    int ret = r_bn_grow(bn, bn->top + 1, 1, ctx);
    if (ret != 0)
        return ret;
    int neg = negative ? 1 : 0;
    int bneg = (bn->neg != 0 && bn->top != 0) ? 1 : 0;
    if (bn->top == 0) {
        bn->d[0] = w;
        bn->top = 1;
        bn->neg = neg;
        return 0;
    }
    if (neg == bneg) {
        int t = bn->top;
        bn->d[t] = 0;
        R_BN_WORD x = bn->d[0] + w;
        // An unsigned sum smaller than an addend has wrapped. The carry can go no further than
        // d[t], zeroed above: a single word of all ones plus 1 becomes {0, 1} with top 2.
        R_BN_WORD c = x < w;
        bn->d[0] = x;
        int i = 1;
        for (; c && i <= t; i++) {
            bn->d[i] += 1;
            c = bn->d[i] == 0;
        }
        if (bn->d[t] != 0)
            bn->top = t + 1;
        return 0;
    }
    // Only a one-word number can cancel to zero or change sign here: 3 with w = 5 negative gives
    // d[0] = 2 and neg = 1.
    if (bn->top == 1) {
        if (bn->d[0] > w) {
            bn->d[0] -= w;
        } else if (bn->d[0] == w) {
            bn->top = 0;
            bn->neg = 0;
        } else {
            bn->d[0] = w - bn->d[0];
            bn->neg = !bneg;
        }
        return 0;
    }
    // With two or more words the magnitude exceeds w, so the sign stays and only a borrow has to
    // be carried upward.
    R_BN_WORD x = bn->d[0];
    bn->d[0] = x - w;
    R_BN_WORD borrow = x < w;
    for (int i = 1; borrow && i < bn->top; i++) {
        R_BN_WORD y = bn->d[i];
        bn->d[i] = y - 1;
        borrow = y == 0;
    }
    ri_bn_trim(bn);
    return 0;
}

}  // extern "C"

int r_bn_error_to_status(int st)
{
    switch (st) {
    case 0: return 0;
    case R_BN_ERR_ALLOC: return R_ERROR_ALLOC_FAILURE;
    case R_BN_ERR_NO_RANDOM: return R_ERROR_INTERNAL_ERROR;
    case R_BN_ERR_BUFFER: return R_ERROR_BUFFER_TOO_SMALL;
    case R_BN_ERR_LENGTH: return R_ERROR_BAD_LENGTH;
    case R_BN_ERR_BAD_VALUE: return R_ERROR_BAD_VALUE;
    case R_BN_ERR_NO_INVERSE: return R_ERROR_BAD_DATA;
    // Codes from the allocator are recorded unchanged, for instance by r_bn_grow, so whatever has
    // no case here is left to the memory module's mapping.
    default: return r_mem_error_to_status(st);
    }
}
