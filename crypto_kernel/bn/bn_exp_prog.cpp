/*
 * Exponent programs: the byte strings that the exponentiation runners
 * execute. Header: bytes 0-1 total length (big-endian), byte 2 window width,
 * byte 3 table entry count, byte 4 program kind, byte 5 zero; then pairs
 * (digit, squaring count).
 *
 * Two kinds come from one exponent:
 *  - fixed window (kind 1), the default: every window of the exponent's
 *    whole word length becomes one pair, zero windows included; the runner
 *    multiplies once per window by an entry read with a constant-time table
 *    scan. The sequence of squarings and multiplications depends only on the
 *    exponent's word count, so a secret exponent's bit pattern does not show
 *    in the timing.
 *  - sliding window (kind 0), for public exponents only: odd digits with
 *    the squarings between them; runs of zero bits cost no multiplication.
 * The public exponents 3, 17 and 65537 have fixed programs.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

struct ProgWriter {
    unsigned char *p;
    unsigned int pos;
    void pair(unsigned int digit, unsigned int count)
    {
        p[pos++] = (unsigned char)digit;
        p[pos++] = (unsigned char)count;
    }
    /* digit followed by count squarings, long runs split into (0, 255) pairs */
    void digit_run(unsigned int digit, unsigned int count)
    {
        unsigned int first = count > 255 ? 255 : count;
        pair(digit, first);
        count -= first;
        while (count > 0) {
            unsigned int c = count > 255 ? 255 : count;
            pair(0, c);
            count -= c;
        }
    }
};

unsigned int window_at(const R_BN *e, unsigned int bit, unsigned int width)
{
    unsigned int v = 0;
    for (unsigned int k = 0; k < width; k++)
        v |= (unsigned int)r_bn_test_bit(e, bit + k) << k;
    return v;
}

/* constant-time-in-pattern window read (no branch on the bits) */
unsigned int window_at_ct(const R_BN *e, unsigned int bit, unsigned int width)
{
    unsigned int w = bit / 64, s = bit % 64;
    R_BN_WORD lo = (w < (unsigned int)e->top) ? e->d[w] : 0;
    R_BN_WORD hi = (w + 1 < (unsigned int)e->top) ? e->d[w + 1] : 0;
    R_BN_WORD v = lo >> s;
    if (s != 0)
        v |= hi << (64 - s);
    return (unsigned int)(v & ((1u << width) - 1));
}

void put_header(unsigned char *p, unsigned int len, unsigned int width, unsigned int count, unsigned int kind)
{
    p[0] = (unsigned char)(len >> 8);
    p[1] = (unsigned char)len;
    p[2] = (unsigned char)width;
    p[3] = (unsigned char)count;
    p[4] = (unsigned char)kind;
    p[5] = 0;
}

bool has_fixed_program(const R_BN *e)
{
    return e->top == 1 && (e->d[0] == 3 || e->d[0] == 17 || e->d[0] == 65537);
}

/* The 12-octet programs of the common public exponents 3, 17 and 65537:
 * one digit 1, the squarings, and the final 1. */
int fixed_program(R_BN_WORD e, unsigned char **out, R_MEM *mem, R_BN_CTX *ctx)
{
    void *blk = NULL;
    const int ret = ri_bn_alloc(&blk, 12, mem, 0);
    if (ret != 0)
        return ri_bn_fail(ctx, ret);
    unsigned char *p = static_cast<unsigned char *>(blk);
    unsigned int sq = e == 3 ? 1 : e == 17 ? 4 : 16;
    put_header(p, 12, 1, 1, 0);
    ProgWriter w{p, RI_EXP_PROG_HDR};
    w.pair(1, sq);
    w.pair(1, 0);
    w.pair(0, 0);
    *out = p;
    return 0;
}

}  // namespace

extern "C" {

void r_bn_exp_program_free(unsigned char *program, R_MEM *mem)
{
    if (program == NULL)
        return;
    r_mem_cleanse(program, ri_exp_prog_len(program));
    ri_bn_free(program, mem);
}

int r_bn_exp_program_new(const R_BN *e, unsigned char **out, R_MEM *mem, int option, R_BN_CTX *ctx)
{
    if (option == R_BN_EXP_PUBLIC)
        return ri_bn_exp_recode(e, out, mem, ctx);
    if (ctx->status)
        return ctx->status;
    if (e->top == 0)
        return 0;
    if (has_fixed_program(e))
        return fixed_program(e->d[0], out, mem, ctx);

    /* fixed windows over the whole word length, read without branching on
     * the exponent's bits */
    const int b = e->top;
    unsigned int bits = 64u * (unsigned int)b;
    unsigned int width = b <= 4 ? 4 : 5;
    unsigned int windows = (bits + width - 1) / width;
    unsigned int len = RI_EXP_PROG_HDR + 2 * windows + 2;
    if (len > 0xFFFF)
        return ri_bn_fail(ctx, R_BN_ERR_LENGTH);
    void *blk = NULL;
    int ret = ri_bn_alloc(&blk, len, mem, 0);
    if (ret != 0)
        return ri_bn_fail(ctx, ret);
    unsigned char *p = static_cast<unsigned char *>(blk);
    put_header(p, len, width, 1u << width, RI_EXP_PROG_CT);
    ProgWriter w{p, RI_EXP_PROG_HDR};
    for (unsigned int k = windows; k > 0; k--)
        w.pair(window_at_ct(e, (k - 1) * width, width), k > 1 ? width : 0);
    w.pair(0, 0);
    *out = p;
    return 0;
}

int ri_bn_exp_recode_pairs(const R_BN *e, unsigned int width, unsigned char *out, unsigned int cap,
                           unsigned int *written, R_MEM *mem)
{
    *written = 0;
    if (width < 1 || width > 8)
        return R_BN_ERR_BAD_VALUE;
    unsigned int nbits = (unsigned int)r_bn_bit_length(e);
    unsigned int max_digits = nbits / width + 2;
    if (cap < ri_bn_exp_recode_pairs_max(nbits, width))
        return R_BN_ERR_BUFFER;
    ProgWriter w{out, 0};
    /* the digits are found from the bottom and written from the top: keep
     * the (digit, position) pairs in a scratch array meanwhile */
    unsigned int ndig = 0;
    void *tmpblk = NULL;
    int ret = ri_bn_alloc(&tmpblk, sizeof(unsigned int) * 2 * max_digits, mem, 0);
    if (ret != 0)
        return ret;
    unsigned int *pos_digit = static_cast<unsigned int *>(tmpblk);
    for (unsigned int i = 0; i < nbits;) {
        if (!r_bn_test_bit(e, i)) {
            i++;
            continue;
        }
        pos_digit[2 * ndig] = window_at(e, i, width);
        pos_digit[2 * ndig + 1] = i;
        ndig++;
        i += width;
    }
    for (unsigned int k = ndig; k > 0; k--) {
        unsigned int digit = pos_digit[2 * (k - 1)];
        unsigned int pos = pos_digit[2 * (k - 1) + 1];
        unsigned int next = k > 1 ? pos_digit[2 * (k - 2) + 1] : 0;
        w.digit_run(digit, pos - next);
    }
    if (ndig > 0 && pos_digit[1] != 0)
        w.pair(0, 0); /* the lowest digit had squarings after it: (0, 0) is the final pair */
    w.pair(0, 0);
    r_mem_cleanse(tmpblk, sizeof(unsigned int) * 2 * max_digits);
    ri_bn_free(tmpblk, mem);
    *written = w.pos;
    return 0;
}

int ri_bn_exp_recode(const R_BN *e, unsigned char **out, R_MEM *mem, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    if (e->top == 0)
        return 0;
    const int b = e->top;
    if (has_fixed_program(e))
        return fixed_program(e->d[0], out, mem, ctx);
    unsigned int width = b == 1 ? 1 : (b <= 3 ? 4 : 5);
    unsigned int nbits = (unsigned int)r_bn_bit_length(e);
    unsigned int cap = RI_EXP_PROG_HDR + ri_bn_exp_recode_pairs_max(nbits, width);
    if (cap > 0xFFFF * 4u)
        return ri_bn_fail(ctx, R_BN_ERR_LENGTH);
    void *blk = NULL;
    int ret = ri_bn_alloc(&blk, cap, mem, 0);
    if (ret != 0)
        return ri_bn_fail(ctx, ret);
    unsigned char *p = static_cast<unsigned char *>(blk);
    unsigned int written = 0;
    ret = ri_bn_exp_recode_pairs(e, width, p + RI_EXP_PROG_HDR, cap - RI_EXP_PROG_HDR, &written, mem);
    if (ret == 0 && RI_EXP_PROG_HDR + written > 0xFFFF)
        ret = R_BN_ERR_LENGTH;
    if (ret != 0) {
        r_mem_cleanse(p, cap);
        ri_bn_free(p, mem);
        return ri_bn_fail(ctx, ret);
    }
    put_header(p, RI_EXP_PROG_HDR + written, width, 1u << (width - 1), 0);
    *out = p;
    return 0;
}

int ri_bn_joint_recode(unsigned char *out, const R_BN *e1, const R_BN *e2, int width)
{
    (void)width;
    int words = e1->top > e2->top ? e1->top : e2->top;
    unsigned int steps = (unsigned int)words * 32;
    /* produce records least significant first into out, then reverse */
    unsigned int n = 0;
    unsigned int count = 0;
    for (unsigned int s = 0; s < steps; s++) {
        unsigned int digit = (window_at_ct(e2, 2 * s, 2) << 2) | window_at_ct(e1, 2 * s, 2);
        count += 2;
        if (count > 255) {
            out[2 * n] = 0;
            out[2 * n + 1] = 255;
            n++;
            count -= 255;
        }
        if (digit != 0) {
            out[2 * n] = (unsigned char)(digit * 2);
            out[2 * n + 1] = (unsigned char)count;
            n++;
            count = 0;
        }
    }
    for (unsigned int i = 0, j = n ? n - 1 : 0; i < j; i++, j--) {
        unsigned char d = out[2 * i], c = out[2 * i + 1];
        out[2 * i] = out[2 * j];
        out[2 * i + 1] = out[2 * j + 1];
        out[2 * j] = d;
        out[2 * j + 1] = c;
    }
    if (n > 0)
        out[2 * (n - 1) + 1] = (unsigned char)(out[2 * (n - 1) + 1] - 2);
    out[2 * n] = 0;
    out[2 * n + 1] = 0;
    return (int)(2 * n + 2);
}

int r_bn_joint_recode_new(const R_BN *e1, const R_BN *e2, unsigned char **out, R_MEM *mem, int reserved, R_BN_CTX *ctx)
{
    (void)reserved;
    if (ctx->status)
        return ctx->status;
    int words = e1->top > e2->top ? e1->top : e2->top;
    unsigned int L = (unsigned int)words * 64;
    if (L == 0)
        return 0;
    void *blk = NULL;
    int ret = ri_bn_alloc(&blk, L + 17, mem, 0);
    if (ret != 0)
        return ri_bn_fail(ctx, ret);
    unsigned char *p = static_cast<unsigned char *>(blk);
    int n = ri_bn_joint_recode(p + RI_EXP_PROG_HDR, e1, e2, 2);
    put_header(p, (unsigned int)n + RI_EXP_PROG_HDR, 2, 16, 0);
    *out = p;
    return 0;
}

}  // extern "C"
