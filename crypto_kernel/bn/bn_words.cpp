/*
 * Word primitives: the process-wide table through which every product runs,
 * the portable routines, their MULX forms, the schoolbook product and square,
 * and single-word multiply and divide.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_cpu.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// Works on arrays of 64-bit words, least significant first, and hands the carry or borrow out of
// the top word back to the caller. The schoolbook product and square are built from rows of the
// single-word multiply routines, called through the RI_ macros. A shared table starts with the
// portable routines, and a processor check can swap its two multiply entries for BMI2 forms that
// give the same results. The two selection routines at the end choose between word arrays with
// masks instead of branches.
typedef unsigned __int128 ri_dword;

extern "C" {

// Adds a * w into r and returns the word that belongs at r[n]. No step can overflow: the largest
// product plus two full words, (2^64 - 1)^2 + 2 * (2^64 - 1), is exactly 2^128 - 1.
R_BN_WORD ri_words_mul_add(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w)
{
    R_BN_WORD c = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        ri_dword t0 = (ri_dword)a[i] * w + r[i] + c;
        r[i] = (R_BN_WORD)t0;
        ri_dword t1 = (ri_dword)a[i + 1] * w + r[i + 1] + (R_BN_WORD)(t0 >> 64);
        r[i + 1] = (R_BN_WORD)t1;
        ri_dword t2 = (ri_dword)a[i + 2] * w + r[i + 2] + (R_BN_WORD)(t1 >> 64);
        r[i + 2] = (R_BN_WORD)t2;
        ri_dword t3 = (ri_dword)a[i + 3] * w + r[i + 3] + (R_BN_WORD)(t2 >> 64);
        r[i + 3] = (R_BN_WORD)t3;
        c = (R_BN_WORD)(t3 >> 64);
    }
    // Takes the words left over from the groups of four; for n = 6 these are words 4 and 5,
    // starting with the carry from word 3.
    for (; i < n; i++) {
        ri_dword t = (ri_dword)a[i] * w + r[i] + c;
        r[i] = (R_BN_WORD)t;
        c = (R_BN_WORD)(t >> 64);
    }
    return c;
}

// Overwrites r, so it needs no prior contents, which lets a product begin with this row. Each word
// of a is read before the same word of r is written, so r may be a itself.
R_BN_WORD ri_words_mul(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w)
{
    R_BN_WORD c = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        ri_dword t0 = (ri_dword)a[i] * w + c;
        r[i] = (R_BN_WORD)t0;
        ri_dword t1 = (ri_dword)a[i + 1] * w + (R_BN_WORD)(t0 >> 64);
        r[i + 1] = (R_BN_WORD)t1;
        ri_dword t2 = (ri_dword)a[i + 2] * w + (R_BN_WORD)(t1 >> 64);
        r[i + 2] = (R_BN_WORD)t2;
        ri_dword t3 = (ri_dword)a[i + 3] * w + (R_BN_WORD)(t2 >> 64);
        r[i + 3] = (R_BN_WORD)t3;
        c = (R_BN_WORD)(t3 >> 64);
    }
    for (; i < n; i++) {
        ri_dword t = (ri_dword)a[i] * w + c;
        r[i] = (R_BN_WORD)t;
        c = (R_BN_WORD)(t >> 64);
    }
    return c;
}

// Writes only the squares a[i]^2, each filling its own two words, so no carry passes between them;
// the cross products are left to the caller. r takes 2n words and must not overlap a, whose later
// words would be overwritten before being read.
void ri_words_sqr(R_BN_WORD *r, const R_BN_WORD *a, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int k = 0; k < 4; k++) {
            ri_dword t = (ri_dword)a[i + k] * a[i + k];
            r[2 * (i + k)] = (R_BN_WORD)t;
            r[2 * (i + k) + 1] = (R_BN_WORD)(t >> 64);
        }
    }
    for (; i < n; i++) {
        ri_dword t = (ri_dword)a[i] * a[i];
        r[2 * i] = (R_BN_WORD)t;
        r[2 * i + 1] = (R_BN_WORD)(t >> 64);
    }
}

R_BN_WORD ri_words_add(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int64_t n)
{
    R_BN_WORD c = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int k = 0; k < 4; k++) {
            R_BN_WORD x = a[i + k];
            R_BN_WORD s = x + c;
            c = s < x;
            R_BN_WORD y = s + b[i + k];
            // The carry stays 0 or 1: if x + c wrapped, s is 0 and adding b cannot wrap again.
            c += y < s;
            r[i + k] = y;
        }
    }
    for (; i < n; i++) {
        R_BN_WORD x = a[i];
        R_BN_WORD s = x + c;
        c = s < x;
        R_BN_WORD y = s + b[i];
        c += y < s;
        r[i] = y;
    }
    return c;
}

R_BN_WORD ri_words_sub(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int64_t n)
{
    R_BN_WORD c = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int k = 0; k < 4; k++) {
            R_BN_WORD x = a[i + k], y = b[i + k];
            R_BN_WORD d = x - y;
            R_BN_WORD b1 = x < y;
            R_BN_WORD e = d - c;
            // The two borrows cannot both occur, as d < c needs d = 0 and so x = y. With x = y = 5
            // and a borrow coming in, the word becomes 2^64 - 1 and the borrow goes on.
            c = b1 | (d < c);
            r[i + k] = e;
        }
    }
    for (; i < n; i++) {
        R_BN_WORD x = a[i], y = b[i];
        R_BN_WORD d = x - y;
        R_BN_WORD b1 = x < y;
        R_BN_WORD e = d - c;
        c = b1 | (d < c);
        r[i] = e;
    }
    return c;
}

#if defined(__x86_64__)
/* MULX forms: the same loops compiled for BMI2, where every 64x64-bit
 * product becomes one MULX (flags untouched) and the sums run as ADD/ADC
 * chains. */
__attribute__((target("bmi2"))) R_BN_WORD ri_words_mul_add_bmi2(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w)
{
    R_BN_WORD c = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        ri_dword t0 = (ri_dword)a[i] * w + r[i] + c;
        r[i] = (R_BN_WORD)t0;
        ri_dword t1 = (ri_dword)a[i + 1] * w + r[i + 1] + (R_BN_WORD)(t0 >> 64);
        r[i + 1] = (R_BN_WORD)t1;
        ri_dword t2 = (ri_dword)a[i + 2] * w + r[i + 2] + (R_BN_WORD)(t1 >> 64);
        r[i + 2] = (R_BN_WORD)t2;
        ri_dword t3 = (ri_dword)a[i + 3] * w + r[i + 3] + (R_BN_WORD)(t2 >> 64);
        r[i + 3] = (R_BN_WORD)t3;
        c = (R_BN_WORD)(t3 >> 64);
    }
    for (; i < n; i++) {
        ri_dword t = (ri_dword)a[i] * w + r[i] + c;
        r[i] = (R_BN_WORD)t;
        c = (R_BN_WORD)(t >> 64);
    }
    return c;
}

// Must be reached only on a processor with BMI2, where the others would stop at an illegal
// instruction.
__attribute__((target("bmi2"))) R_BN_WORD ri_words_mul_bmi2(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w)
{
    R_BN_WORD c = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        ri_dword t0 = (ri_dword)a[i] * w + c;
        r[i] = (R_BN_WORD)t0;
        ri_dword t1 = (ri_dword)a[i + 1] * w + (R_BN_WORD)(t0 >> 64);
        r[i + 1] = (R_BN_WORD)t1;
        ri_dword t2 = (ri_dword)a[i + 2] * w + (R_BN_WORD)(t1 >> 64);
        r[i + 2] = (R_BN_WORD)t2;
        ri_dword t3 = (ri_dword)a[i + 3] * w + (R_BN_WORD)(t2 >> 64);
        r[i + 3] = (R_BN_WORD)t3;
        c = (R_BN_WORD)(t3 >> 64);
    }
    for (; i < n; i++) {
        ri_dword t = (ri_dword)a[i] * w + c;
        r[i] = (R_BN_WORD)t;
        c = (R_BN_WORD)(t >> 64);
    }
    return c;
}
#else
// Keeps the names defined on other processors, where the table is never switched to them.
R_BN_WORD ri_words_mul_add_bmi2(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w)
{
    return ri_words_mul_add(r, a, n, w);
}
R_BN_WORD ri_words_mul_bmi2(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD w)
{
    return ri_words_mul(r, a, n, w);
}
#endif

// Fills na + nb words of r, which must overlap neither input. Each row's carry lands in a word no
// earlier row has touched: for na = 3, nb = 2, row 0 writes r[0] to r[2] and sets r[3], then row 1
// adds into r[1] to r[3] and sets r[4]. An empty input leaves r unchanged.
void ri_words_mul_school(R_BN_WORD *r, const R_BN_WORD *a, int na, const R_BN_WORD *b, int nb)
{
    if (na <= 0 || nb <= 0)
        return;
    r[na] = RI_MUL(r, a, na, b[0]);
    int j = 1;
    for (; j + 4 <= nb; j += 4) {
        r[na + j] = RI_MUL_ADD(r + j, a, na, b[j]);
        r[na + j + 1] = RI_MUL_ADD(r + j + 1, a, na, b[j + 1]);
        r[na + j + 2] = RI_MUL_ADD(r + j + 2, a, na, b[j + 2]);
        r[na + j + 3] = RI_MUL_ADD(r + j + 3, a, na, b[j + 3]);
    }
    for (; j < nb; j++)
        r[na + j] = RI_MUL_ADD(r + j, a, na, b[j]);
}

void ri_words_sqr_school(R_BN_WORD *r, const R_BN_WORD *a, int n, R_BN_WORD *scratch)
{
    if (n <= 0)
        return;
    // The cross-product rows fill only r[1] to r[2n-2], so both end words must be cleared before
    // the doubling pass.
    r[0] = 0;
    r[2 * n - 1] = 0;
    if (n <= 1) {
        RI_SQR(r, a, n);
        return;
    }
    r[n] = RI_MUL(r + 1, a + 1, n - 1, a[0]);
    // Each pair a[i] * a[j] with i < j is formed once, about half the work of a full product.
    for (int i = 1; i <= n - 2; i++)
        r[n + i] = RI_MUL_ADD(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
    (void)scratch;
    ri_words_double_add_squares(r, a, n);
}

RI_BN_WORD_TABLE ri_bn_word_table = {
    ri_words_mul_add,    ri_words_mul,        NULL, ri_words_sqr, ri_words_add, ri_words_sub,
    ri_words_mul_school, ri_words_sqr_school,
};

R_BN_WORD ri_words_add_fwd(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int64_t n)
{
    return RI_ADD(r, a, b, n);
}

R_BN_WORD ri_words_sub_fwd(R_BN_WORD *r, const R_BN_WORD *a, const R_BN_WORD *b, int64_t n)
{
    return RI_SUB(r, a, b, n);
}

R_BN_WORD ri_word_mul(R_BN_WORD *high, R_BN_WORD a, R_BN_WORD b)
{
    ri_dword t = (ri_dword)a * b;
    *high = (R_BN_WORD)(t >> 64);
    return (R_BN_WORD)t;
}

// high must be below d, or the quotient needs more than 64 bits: high 1, low 0, d 2 gives 2^63,
// but high 2 would give 2^64. On x86-64 that, like d = 0, raises a divide fault.
R_BN_WORD ri_word_div(R_BN_WORD high, R_BN_WORD low, R_BN_WORD d)
{
#if defined(__x86_64__)
    R_BN_WORD q, r;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(low), "d"(high), "rm"(d) : "cc");
    (void)r;
    return q;
#else
    return (R_BN_WORD)((((ri_dword)high << 64) | low) / d);
#endif
}

int ri_cpu_has_bmi2(void)
{
    return r_cpu_feature_test(R_CPU_FEATURE_BMI2);
}

int ri_cpu_has_mulx_adx(void)
{
    return r_cpu_feature_test(R_CPU_FEATURE_BMI2) && r_cpu_feature_test(R_CPU_FEATURE_ADX);
}

void r_bn_words_select_cpu(void)
{
#if defined(__x86_64__)
    // BMI2 alone is enough here, as these loops do not need ADX. Without it the table keeps its
    // present entries.
    if (r_cpu_feature_test(R_CPU_FEATURE_BMI2)) {
        ri_bn_word_table.mul_add = ri_words_mul_add_bmi2;
        ri_bn_word_table.mul = ri_words_mul_bmi2;
    }
#endif
}

int ri_bn_words_using_mulx(void)
{
    // Testing one entry is enough because both multiply entries are switched together.
    return ri_bn_word_table.mul_add == ri_words_mul_add_bmi2;
}

void ri_bn_words_select(int flag, R_BN_WORD *out, const R_BN_WORD *x, const R_BN_WORD *y, int n)
{
    /* mask: all ones when flag != 0, computed without a branch */
    R_BN_WORD f = (R_BN_WORD)(uint32_t)flag;
    // For flag 4, 0 - 4 has its top bit set, the shift gives 1 and the mask is all ones, choosing
    // x; flag 0 gives mask 0 and y.
    R_BN_WORD mask = (R_BN_WORD)0 - ((f | ((R_BN_WORD)0 - f)) >> 63);
    for (int i = 0; i < n; i++)
        out[i] = (x[i] & mask) | (y[i] & ~mask);
}

// Reads every entry in full, so the memory touched does not depend on index. An index outside the
// table leaves out all zero, and out must not be one of the entries because it is cleared first.
void ri_bn_table_select(R_BN_WORD *out, R_BN_WORD *const *table, int count, unsigned int index, int n)
{
    for (int i = 0; i < n; i++)
        out[i] = 0;
    for (int k = 0; k < count; k++) {
        R_BN_WORD diff = (R_BN_WORD)((unsigned int)k ^ index);
        R_BN_WORD mask = ((diff | ((R_BN_WORD)0 - diff)) >> 63) - 1; /* all ones when equal */
        const R_BN_WORD *e = table[k];
        for (int i = 0; i < n; i++)
            out[i] |= e[i] & mask;
    }
}

}  // extern "C"
