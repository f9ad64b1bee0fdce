/*
 * Prime testing: the small-prime table, Miller-Rabin (plain and the
 * enhanced form that reports a found factor), the Lucas test with its choice
 * of D, the Jacobi symbol and the round-count rules.
 */
#include "crypto_kernel/bn/bn_local.h"

// Decides whether big integers are prime and draws random values below a bound.
// ri_bn_probable_prime divides by the table that r_bn_prime_table_build makes, then hands
// survivors to ri_bn_mr_test, which runs r_bn_miller_rabin_test one base at a time. The enhanced
// and Lucas tests are entered on their own; the Lucas path first rules out squares and then picks
// D through r_bn_jacobi. The table, with its random generator, must be built before
// ri_bn_probable_prime is called. Code that holds shared scratch slots raises ctx->depth around
// nested calls and restores it afterwards.
extern "C" int r_ck_random_generate(void *obj, unsigned char *out, unsigned int *out_len, unsigned int len);

namespace {

/* Draws a base in [2, w - 2] from bits-bit random numbers. A generator that
 * keeps producing numbers outside the range is reported as failing. */
int draw_base(R_BN *b, void *gen, unsigned int bits, const R_BN *w_minus_1, R_BN_CTX *ctx)
{
    for (int tries = 0; tries < 256; tries++) {
        if (r_bn_random_bits(b, gen, bits, 0, 0, ctx) != 0)
            return ctx->status;
        // Greater than 1 and less than w - 1 is the range [2, w - 2]. For w = 5 the callers ask
        // for 2 bits, so 0 and 1 are drawn again while 2 and 3 are accepted.
        if (r_bn_compare_word(b, 1, ctx) > 0 && r_bn_compare(b, w_minus_1, ctx) < 0)
            return 0;
    }
    return ri_bn_fail(ctx, 10001);
}

/* 1 when a >= 0 is a perfect square (Newton's integer square root). */
int is_perfect_square(const R_BN *a, R_BN_CTX *ctx, R_MEM *mem)
{
    if (a->top == 0)
        return 1;
    // Newton's steps fall from a start at or above the root until they stop falling. For a = 25
    // the start is 8, then (8 + 3) / 2 = 5, and the next step gives 5 again, so the loop ends with
    // x = 5.
    RiBnLocal x(mem), y(mem), q(mem);
    int bits = r_bn_bit_length(a);
    r_bn_set_word(&x, 0, ctx);
    r_bn_set_bit(&x, (unsigned int)((bits + 1) / 2), ctx); /* x >= sqrt(a) */
    for (int guard = 0; guard < 4 * bits + 8 && ctx->status == 0; guard++) {
        r_bn_divide(&q, NULL, a, &x, ctx);
        r_bn_add(&y, &x, &q, ctx);
        r_bn_shift_right_one(&y, &y, ctx);
        if (r_bn_compare(&y, &x, ctx) >= 0)
            break;
        r_bn_copy(&x, &y, ctx);
    }
    r_bn_square(&y, &x, ctx);
    // The final x is the rounded-down root, so its square equals a just when a is a perfect
    // square: 24 ends at x = 4, and 16 differs from 24.
    return ctx->status == 0 && r_bn_compare(&y, a, ctx) == 0;
}

/* Half(x) of the Lucas sequences: (x + C·[x odd]) / 2 mod C, signs kept */
void lucas_half(R_BN *x, const R_BN *C, R_BN_CTX *ctx)
{
    // C is odd, so taking it from an odd x gives an even number with the same residue, and the
    // halving is exact. For x = 3 and C = 7 the result is -4 / 2 = -2, which is 5 modulo 7, and 2
    // * 5 = 10 is again 3.
    if (x->top != 0 && (x->d[0] & 1))
        r_bn_sub(x, x, C, ctx);
    r_bn_shift_right_one(x, x, ctx);
    r_bn_mod(x, x, C, ctx);
}

}  // namespace

extern "C" {

// Must run before r_bn_prime_table_build, which frees the old table pointers and so needs them to
// be NULL or valid.
void r_bn_prime_gen_init(R_BN_PRIME_GEN *gen, R_MEM *mem)
{
    memset(gen, 0, sizeof(*gen));
    gen->mem = mem;
}

void r_bn_prime_gen_free(R_BN_PRIME_GEN *gen)
{
    if (gen == NULL)
        return;
    ri_bn_free(gen->primes, gen->mem);
    ri_bn_free(gen->residues, gen->mem);
    gen->primes = NULL;
    gen->residues = NULL;
    // Bit 0 of flags marks a structure that was itself allocated from gen->mem, so it goes last,
    // after its arrays. Without the bit the caller keeps the structure, with its pointers cleared.
    if (gen->flags & 1)
        ri_bn_free(gen, gen->mem);
}

// Replaces an earlier table with the first count primes, and stores the generator and progress
// callback that the tests use later. A NULL generator falls back to ctx->random.
int r_bn_prime_table_build(R_BN_PRIME_GEN *gen, void *generator, unsigned int count, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    // The 6144th prime is below 65536, so the entries fit in uint16_t.
    if (count > 6144)
        count = 6144;
    // The four primes written by hand below need at least four slots, so smaller counts, zero
    // included, become 256.
    if (count < 4)
        count = 256;
    ri_bn_free(gen->primes, gen->mem);
    ri_bn_free(gen->residues, gen->mem);
    // Cleared before anything can fail, so an early return leaves an empty table and no dangling
    // pointers.
    gen->primes = NULL;
    gen->residues = NULL;
    gen->count = 0;
    gen->progress = ctx->progress;
    gen->random = generator != NULL ? generator : ctx->random;
    if (gen->random == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_RANDOM);
    void *p = NULL, *r = NULL;
    int ret = ri_bn_alloc(&p, 2 * (size_t)count, gen->mem, 0);
    if (ret != 0)
        return ret;
    ret = ri_bn_alloc(&r, 2 * (size_t)count, gen->mem, 0);
    if (ret != 0) {
        ri_bn_free(p, gen->mem);
        return ret;
    }
    gen->primes = static_cast<uint16_t *>(p);
    gen->residues = static_cast<uint16_t *>(r);
    gen->count = count;
    gen->rounds = 5;
    uint16_t *pr = gen->primes;
    pr[0] = 2;
    pr[1] = 3;
    pr[2] = 5;
    pr[3] = 7;
    unsigned int have = 4;
    unsigned int root = 2;
    for (unsigned int k = 9; have < count; k += 2) {
        // Keeps root at the integer square root of k. It is enough to raise it, since k just
        // grows.
        while ((root + 1) * (root + 1) <= k)
            root++;
        int prime = 1;
        // Starts at index 1 because k is odd. For k = 9, root is 3 and 9 % 3 is 0, so it is
        // dropped; for k = 11, 3 does not divide and 5 exceeds root, so it is added.
        for (unsigned int i = 1; i < have && pr[i] <= root; i++) {
            if (k % pr[i] == 0) {
                prime = 0;
                break;
            }
        }
        if (prime)
            pr[have++] = (uint16_t)k;
    }
    return 0;
}

// Larger numbers get fewer rounds, because a random composite of that size is less likely to pass
// one. The bounds are exclusive: 1023 bits give 7 rounds, 1024 give 4.
int r_bn_mr_rounds_for_prime(const R_BN *p)
{
    int b = r_bn_bit_length(p);
    return b < 1024 ? 7 : b < 1536 ? 4 : 3;
}

// The same scheme for shorter primes, with exclusive bounds: 139 bits give 38 rounds, 140 give 32
// and 170 give 27.
int r_bn_mr_rounds_for_aux_prime(const R_BN *p)
{
    int b = r_bn_bit_length(p);
    return b < 140 ? 38 : b < 170 ? 32 : 27;
}

int r_bn_mr_rounds_for_validation(int bits)
{
    static const struct {
        int bound;
        int rounds;
    } table[5] = {{1024, 40}, {2048, 56}, {3072, 64}, {7680, 96}, {15360, 128}};
    int rounds = 256;
    // Walks down from the largest bound and keeps the rounds of the smallest one that still covers
    // bits. For 2048 the values are 128, 96, 64, then 56, and the walk stops at 1024. Above 15360
    // the initial 256 stands.
    for (int i = 4; i >= 0 && bits <= table[i].bound; i--)
        rounds = table[i].rounds;
    return rounds;
}

// Raises each base to w - 1 with left-to-right binary exponentiation in Montgomery form, and
// watches on the way for a square root of 1 other than 1 and w - 1, which a prime modulus does not
// have.
int r_bn_miller_rabin_test(R_BN_PRIME_GEN *gen, const R_BN *w, int rounds, R_BN_CTX *ctx, int *probable)
{
    *probable = 0;
    if (ctx->status)
        return ctx->status;
    // Even values, 2 among them, leave probable at 0; ri_bn_mr_test answers for 2 before it calls
    // here.
    if (w->top == 0 || !(w->d[0] & 1))
        return 0;
    if (w->top == 1 && w->d[0] == 1)
        return ri_bn_fail(ctx, R_BN_ERR_LENGTH);
    if (rounds <= 0) {
        *probable = 1;
        return 0;
    }
    if (w->top == 1 && w->d[0] == 3) {
        /* no base lies in [2, w - 2]; 3 is prime */
        *probable = 1;
        return 0;
    }
    if (gen == NULL || gen->random == NULL)
        return R_BN_ERR_NO_RANDOM;
    R_MEM *mem = ctx->mem;
    R_BN_MONT *mont = NULL;
    int ret = r_bn_mont_ctx_new(&mont, mem);
    if (ret != 0)
        return ri_bn_fail(ctx, ret);
    RiBnLocal one(mem), e(mem), minus_one(mem), b(mem), bR(mem), x(mem), y(mem), plain_one(mem);
    int d = r_bn_bit_length(w);
    int composite = 0;
    if (r_bn_mont_ctx_set(mont, w, ctx) == 0) {
        r_bn_set_word(&plain_one, 1, ctx);
        r_bn_mont_mul(&one, &plain_one, &mont->RR, mont, ctx);
        r_bn_copy(&e, w, ctx);
        // w is odd, so clearing bit 0 gives w - 1 without a borrow and keeps the bit length d.
        r_bn_clear_bit(&e, 0);
        // Both 1 and w - 1 are converted once, so that the loop can compare them directly with x
        // and y.
        r_bn_mont_mul(&minus_one, &e, &mont->RR, mont, ctx);
        for (int round = 0; round < rounds && !composite && ctx->status == 0; round++) {
            if (draw_base(&b, gen->random, (unsigned int)(d - 1), &e, ctx) != 0)
                break;
            r_bn_mont_mul(&bR, &b, &mont->RR, mont, ctx);
            // Starts x at the base, which accounts for the top bit of the exponent; the loop
            // therefore begins at bit d - 2.
            r_bn_mont_mul(&x, &one, &bR, mont, ctx);
            r_bn_mont_mul(&y, &x, &x, mont, ctx);
            for (int j = d - 2; j >= 0 && ctx->status == 0; j--) {
                // y is the square of x throughout. For w = 15 and base 4, x is 4 and y is 16 mod
                // 15 = 1, while x is neither 1 nor 14, so 15 is composite at the first step.
                if (r_bn_compare(&x, &one, ctx) != 0 && r_bn_compare(&x, &minus_one, ctx) != 0 &&
                    r_bn_compare(&y, &one, ctx) == 0) {
                    composite = 1;
                    break;
                }
                if (r_bn_test_bit(&e, (unsigned int)j))
                    r_bn_mont_mul(&x, &y, &bR, mont, ctx);
                else
                    r_bn_copy(&x, &y, ctx);
                r_bn_mont_mul(&y, &x, &x, mont, ctx);
            }
            // By now x is the base to the power w - 1, which must be 1 for a prime. For w = 9 and
            // base 2 it is 256 mod 9 = 4, so 9 is composite.
            if (!composite && ctx->status == 0 && r_bn_compare(&x, &one, ctx) != 0)
                composite = 1;
        }
    }
    // An error can end the loop with composite still 0, so the status is tested too before w is
    // called probably prime.
    if (ctx->status == 0 && !composite)
        *probable = 1;
    r_bn_mont_ctx_free(mont);
    return ctx->status;
}

// Besides probable, it sets an optional verdict: 1 for a composite where a factor showed up, 0 for
// a composite without one or for a probable prime. Passing NULL skips the gcd work.
int r_bn_miller_rabin_enhanced_test(R_BN_PRIME_GEN *gen, const R_BN *w, int rounds, R_BN_CTX *ctx, int *probable,
                                    int *verdict)
{
    *probable = 0;
    if (verdict != NULL)
        *verdict = 1;
    if (ctx->status)
        return ctx->status;
    /* The test needs an odd w >= 5; smaller and even numbers are answered
     * directly (an even number above 2 shows the factor 2). */
    if (w->top == 0 || w->neg || (w->top == 1 && w->d[0] < 5) || !(w->d[0] & 1)) {
        int small_prime = w->top == 1 && !w->neg && (w->d[0] == 2 || w->d[0] == 3);
        int even_composite = w->top != 0 && !w->neg && !(w->d[0] & 1) && !small_prime;
        *probable = small_prime;
        if (verdict != NULL)
            *verdict = even_composite;
        return 0;
    }
    if (gen == NULL || gen->random == NULL)
        return R_BN_ERR_NO_RANDOM;
    R_MEM *mem = ctx->mem;
    RiBnLocal m(mem), r0(mem), b(mem), g(mem), z(mem), x(mem), wm1(mem);
    r_bn_copy(&m, w, ctx);
    // The second argument is the sign of the word to add, so this subtracts 1.
    r_bn_add_word(&m, 1, 1, ctx);
    r_bn_copy(&wm1, &m, ctx);
    // Writes w - 1 as 2^a * r0 with r0 odd. Bit 0 of w - 1 is clear for odd w, so the count can
    // start at 1; w = 13 gives 12, a = 2 and r0 = 3.
    unsigned int a = 1;
    while (!r_bn_test_bit(&m, a))
        a++;
    r_bn_shift_right(&r0, &m, a, ctx);
    int wlen = r_bn_bit_length(w);
    R_BN_MODMUL mm;
    r_bn_modmul_init(&mm, mem);
    r_bn_modmul_ctrl(&mm, R_BN_MODMUL_CMD_SET_MODULUS, w, NULL, 0, ctx);
    /* the exponent w - 1 is public */
    r_bn_modmul_ctrl(&mm, R_BN_MODMUL_CMD_SET_EXPONENT, &r0, NULL, R_BN_EXP_PUBLIC, ctx);
    int status = 0, done = 0;
    for (int round = 0; round < rounds && !done && ctx->status == 0; round++) {
        if (draw_base(&b, gen->random, (unsigned int)(wlen - 1), &wm1, ctx) != 0)
            break;
        if (verdict != NULL) {
            // A base that shares a divisor with w already proves it composite, and verdict keeps
            // its initial 1.
            r_bn_gcd(&g, &b, w, ctx);
            if (ctx->status == 0 && !ri_bn_is_one_word(&g, 1)) {
                done = 1; /* composite with a factor */
                break;
            }
        }
        r_bn_modmul_exp(&mm, &z, &b, NULL, 0, ctx);
        if (ctx->status)
            break;
        if (ri_bn_is_one_word(&z, 1) || r_bn_compare(&z, &wm1, ctx) == 0)
            continue;
        int next_round = 0, to_g = 0;
        for (unsigned int j = 1; j < a && ctx->status == 0; j++) {
            // Keeps the value before the squaring: if z turns into 1, x is a square root of 1
            // other than 1 and w - 1, and x - 1 shares a factor with w.
            r_bn_copy(&x, &z, ctx);
            r_bn_square(&z, &x, ctx);
            r_bn_mod(&z, &z, w, ctx);
            if (r_bn_compare(&z, &wm1, ctx) == 0) {
                next_round = 1;
                break;
            }
            if (ri_bn_is_one_word(&z, 1)) {
                to_g = 1;
                break;
            }
        }
        if (ctx->status)
            break;
        if (next_round)
            continue;
        // No square reached w - 1, so w is composite; what follows just settles the verdict.
        done = 1;
        if (verdict == NULL)
            break;
        // The squarings stopped at the power (w - 1) / 2, so one more is tried. For w = 15 and
        // base 4, z is 4 and its square is 1, so x stays 4, and the gcd of 3 and 15 is 3: a
        // factor.
        if (!to_g) {
            r_bn_copy(&x, &z, ctx);
            r_bn_square(&z, &x, ctx);
            r_bn_mod(&z, &z, w, ctx);
            if (!ri_bn_is_one_word(&z, 1))
                r_bn_copy(&x, &z, ctx);
        }
        r_bn_add_word(&x, 1, 1, ctx);
        r_bn_gcd(&g, &x, w, ctx);
        if (ctx->status == 0 && ri_bn_is_one_word(&g, 1))
            *verdict = 0;
    }
    if (!done && ctx->status == 0) {
        *probable = 1;
        if (verdict != NULL)
            *verdict = 0;
    }
    r_bn_modmul_free(&mm);
    if (ctx->status)
        return ctx->status;
    return status;
}

// Applies quadratic reciprocity with the running sign in s. For a = 5 and n = 7 the pair becomes 2
// over 5; taking out the single 2 flips s because 5 is 5 mod 8, and the result is -1. An even,
// zero or negative n gives 0.
int r_bn_jacobi(const R_BN *a, const R_BN *n, R_BN_CTX *ctx, int *j)
{
    *j = 0;
    if (ctx->status)
        return ctx->status;
    if (n->top == 0 || (n->neg && n->top) || !(n->d[0] & 1))
        return 0;
    if (a->top == 0) {
        *j = ri_bn_is_one_word(n, 1) ? 1 : 0;
        return 0;
    }
    int depth = ctx->depth;
    R_BN *A = &ctx->tmp[depth], *N = &ctx->tmp[depth + 1];
    // Protects A and N, since r_bn_divide takes its scratch from ctx->depth.
    ctx->depth += 2;
    r_bn_copy(A, a, ctx);
    r_bn_copy(N, n, ctx);
    // The symbol is taken of the magnitude of a, so a negative value has to be passed as its
    // residue modulo n, as r_bn_lucas_select_d does.
    A->neg = 0;
    int s = 1;
    while (ctx->status == 0) {
        if (ri_bn_is_one_word(N, 1) || ri_bn_is_one_word(A, 1)) {
            *j = s;
            break;
        }
        // A zero here means a and n share a factor. It must be caught before the bit scan below,
        // which would find no set bit and not end.
        if (A->top == 0) {
            *j = 0;
            break;
        }
        unsigned int e = 0;
        while (!r_bn_test_bit(A, e))
            e++;
        r_bn_shift_right(A, A, e, ctx);
        // An odd number of factors 2 flips the sign when N is 3 or 5 modulo 8.
        R_BN_WORD n8 = N->d[0] & 7;
        if ((e & 1) && (n8 == 3 || n8 == 5))
            s = -s;
        // Reciprocity: swapping two odd numbers flips the sign when both are 3 modulo 4.
        if ((N->d[0] & 3) == 3 && (A->d[0] & 3) == 3)
            s = -s;
        if (ri_bn_is_one_word(A, 1)) {
            *j = s;
            break;
        }
        r_bn_divide(NULL, N, N, A, ctx);
        // Swaps the structures and with them their word buffers, so no words are copied and each
        // buffer still has one owner.
        R_BN t = *A;
        *A = *N;
        *N = t;
    }
    ctx->depth = depth;
    return ctx->status;
}

// Tries 5, -7, 9, -11 and so on until the symbol of D over C is -1. C must be odd, positive and
// not a perfect square, or no such D turns up; r_bn_lucas_test checks this first.
int r_bn_lucas_select_d(const R_BN *C, R_BN_CTX *ctx, R_BN *D)
{
    if (ctx->status)
        return ctx->status;
    int depth = ctx->depth;
    R_BN *t = &ctx->tmp[depth];
    ctx->depth++;
    r_bn_set_word(t, 5, ctx);
    r_bn_set_word(D, 5, ctx);
    int positive = 1;
    for (;;) {
        int j = 0;
        if (r_bn_jacobi(D, C, ctx, &j) != 0 || j == -1)
            break;
        r_bn_add_word(t, 0, 2, ctx);
        if (positive) {
            /* D = -t held as its residue modulo C */
            r_bn_mod(D, t, C, ctx);
            // A zero residue stays 0, since C - 0 would not be reduced.
            if (D->top != 0)
                r_bn_sub(D, C, D, ctx);
        } else {
            r_bn_copy(D, t, ctx);
        }
        positive = !positive;
        if (ctx->status)
            break;
    }
    ctx->depth = depth;
    return ctx->status;
}

// Computes the Lucas number U with index C + 1 modulo C, for P = 1 and the chosen D; C passes when
// that is 0. For C = 7 and D = 5 the index is 8, U runs through 1, 1, 3 and 0, and 7 passes.
int r_bn_lucas_test(R_BN_PRIME_GEN *gen, const R_BN *C, void *reserved, R_BN_CTX *ctx, int *probable)
{
    (void)reserved;
    *probable = 0;
    if (ctx->status)
        return ctx->status;
    if (C->top == 0 || !(C->d[0] & 1) || (C->neg && C->top))
        return 0;
    R_MEM *mem = gen != NULL && gen->mem != NULL ? gen->mem : ctx->mem;
    if (ri_bn_is_one_word(C, 1))
        return 0;
    /* For a perfect square no D has symbol -1 and the search for D would
     * not end; a square above 1 is composite. */
    if (is_perfect_square(C, ctx, mem))
        return ctx->status;
    int depth = ctx->depth;
    R_BN *D = &ctx->tmp[depth];
    // Keeps D out of reach of the scratch use in the calls below.
    ctx->depth++;
    int ret = r_bn_lucas_select_d(C, ctx, D);
    if (ret != 0) {
        ctx->depth = depth;
        return ret;
    }
    {
        RiBnLocal K(mem), U(mem), V(mem), T(mem), A(mem);
        r_bn_copy(&K, C, ctx);
        r_bn_add_word(&K, 0, 1, ctx);
        r_bn_set_word(&U, 1, ctx);
        r_bn_set_word(&V, 1, ctx);
        // U and V start at index 1, which stands for the top bit of K, so the loop begins one bit
        // lower.
        for (int i = r_bn_bit_length(&K) - 2; i >= 0; i--) {
            if (U.v.top != 0) {
                // Doubles the index: U becomes U * V and V becomes (V^2 + D * U^2) / 2. U^2 has to
                // be saved in A before U is overwritten.
                r_bn_square(&A, &U, ctx);
                if (V.v.top != 0) {
                    r_bn_mod_mul(&U, &U, &V, C, ctx);
                    r_bn_mul(&T, D, &A, ctx);
                    r_bn_square(&A, &V, ctx);
                    r_bn_add(&T, &T, &A, ctx);
                } else {
                    r_bn_mul(&T, D, &A, ctx);
                    r_bn_set_word(&U, 0, ctx);
                }
            } else {
                if (V.v.top != 0)
                    r_bn_square(&T, &V, ctx);
                else
                    r_bn_set_word(&T, 0, ctx);
            }
            r_bn_copy(&V, &T, ctx);
            lucas_half(&V, C, ctx);
            if (r_bn_test_bit(&K, (unsigned int)i)) {
                // A set bit adds 1 to the index: U becomes (U + V) / 2 and V becomes (V + D * U) /
                // 2. Both sums are formed from the old pair before either is replaced.
                r_bn_add(&T, &U, &V, ctx);
                if (U.v.top != 0) {
                    r_bn_mul(&A, D, &U, ctx);
                    r_bn_add(&A, &A, &V, ctx);
                } else {
                    r_bn_copy(&A, &V, ctx);
                }
                r_bn_copy(&U, &T, ctx);
                lucas_half(&U, C, ctx);
                r_bn_copy(&V, &A, ctx);
                lucas_half(&V, C, ctx);
            }
            if (ctx->status)
                break;
        }
        // U is reduced modulo C at each step, so a multiple of C shows as exactly zero whatever
        // its sign.
        if (ctx->status == 0 && U.v.top == 0)
            *probable = 1;
    }
    ctx->depth = depth;
    return 0;
}

}  // extern "C"

extern "C" {

// A nonzero answer from the progress callback stops the test and is returned as it is, with result
// still 0.
int ri_bn_mr_test(int *result, R_BN_PRIME_GEN *gen, const R_BN *n, int rounds, R_BN_CTX *ctx)
{
    *result = 0;
    if (ctx->status)
        return ctx->status;
    if (gen == NULL || gen->random == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_RANDOM);
    if (n->neg && n->top)
        return 0;
    if (ri_bn_is_one_word(n, 2)) {
        *result = 1;
        return 0;
    }
    if (n->top == 0 || !(n->d[0] & 1) || ri_bn_is_one_word(n, 1))
        return 0;
    const R_BN_PROGRESS *cb = static_cast<const R_BN_PROGRESS *>(gen->progress);
    for (int round = 0; round < rounds; round++) {
        /* one base per call, so that the callback hears of every round */
        int probable = 0;
        const int st = r_bn_miller_rabin_test(gen, n, 1, ctx, &probable);
        if (st)
            return st;
        if (!probable)
            return 0;
        if (cb != NULL && cb->fn != NULL) {
            const int answer = cb->fn(cb->arg, R_BN_PROGRESS_MR_ROUND, round);
            if (answer)
                return answer;
        }
    }
    *result = 1;
    return 0;
}

// Trial division removes most composites cheaply before the costly exponentiations start.
int ri_bn_probable_prime(int *result, R_BN_PRIME_GEN *gen, const R_BN *n, int rounds, R_BN_CTX *ctx)
{
    *result = 0;
    if (ctx->status)
        return ctx->status;
    if (gen == NULL || gen->random == NULL || gen->primes == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_RANDOM);
    if (n->neg && n->top)
        return 0;
    for (unsigned int i = 0; i < gen->count; i++) {
        const R_BN_WORD p = gen->primes[i];
        // Must precede the remainder test, since a table prime divides itself: 7 is accepted here,
        // while 9 falls at 3 with remainder 0.
        if (ri_bn_is_one_word(n, p)) {
            *result = 1;
            return 0;
        }
        R_BN_WORD rem = 0;
        if (r_bn_mod_word(&rem, n, p, ctx) != 0)
            return ctx->status;
        if (rem == 0)
            return 0;
    }
    return ri_bn_mr_test(result, gen, n, rounds, ctx);
}

// Leaves k in [2, q - 2]. A k that already lies in that range on entry is kept and no random bytes
// are drawn.
int ri_bn_random_below(R_BN *k, const R_BN *q, void *random, R_BN_CTX *ctx)
{
    if (ctx->status)
        return ctx->status;
    // The smallest accepted q is 5, which leaves 2 and 3 as possible results.
    if (q->neg || r_bn_compare_word(q, 4, ctx) <= 0)
        return ri_bn_fail(ctx, R_BN_ERR_BAD_VALUE);
    RiBnLocal limit(ctx->mem); /* q - 1 */
    r_bn_copy(&limit, q, ctx);
    r_bn_add_word(&limit, 1, 1, ctx);
    if (ctx->status)
        return ctx->status;
    auto in_range = [&]() { return !k->neg && r_bn_compare_word(k, 1, ctx) > 0 && r_bn_compare(k, &limit, ctx) < 0; };
    if (k->top != 0 && in_range())
        return 0;
    if (random == NULL)
        return ri_bn_fail(ctx, R_BN_ERR_NO_RANDOM);
    const int bits = r_bn_bit_length(q);
    const unsigned int len = (unsigned int)(bits + 7) / 8;
    /* Masking the bits above q's length keeps the draw uniform over the
     * accepted range while most draws land in it. */
    const unsigned char top_mask = (unsigned char)(0xFF >> (8 * len - (unsigned int)bits));
    void *block = NULL;
    int st = ri_bn_alloc(&block, len, ctx->mem, 0);
    if (st)
        return ri_bn_fail(ctx, st);
    unsigned char *buf = static_cast<unsigned char *>(block);
    /* bounded, so that a generator stuck on one value cannot loop forever */
    st = R_BN_ERR_NO_RANDOM;
    for (int tries = 0; tries < 1024; tries++) {
        unsigned int got = 0;
        const int gs = r_ck_random_generate(random, buf, &got, len);
        // The generator's own error code is passed on; a short output without one counts as a
        // missing generator.
        if (gs != 0 || got != len) {
            st = gs ? gs : R_BN_ERR_NO_RANDOM;
            break;
        }
        buf[0] &= top_mask;
        if (r_bn_from_bytes(k, buf, len, ctx) != 0) {
            st = ctx->status;
            break;
        }
        if (in_range()) {
            st = 0;
            break;
        }
    }
    // The buffer holds the bytes of the latest candidate, so it is wiped before it is freed, on
    // failure as well.
    r_mem_cleanse(buf, len);
    ri_bn_free(block, ctx->mem);
    if (st)
        ri_bn_fail(ctx, st);
    return st;
}

}  // extern "C"
