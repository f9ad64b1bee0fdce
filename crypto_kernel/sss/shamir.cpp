/*
 * Shamir secret sharing (130001 "SHAMIR"): the secret-sharing object of
 * kind 12 and the implementation chain it drives, a padding provider at the
 * head that embeds the secret in a randomised block the size of the field
 * and the core that evaluates and interpolates the polynomial over the
 * prime field.
 *
 * Splitting draws k - 1 coefficients uniformly below p (fresh for every
 * split run) and evaluates y = s + a1 x + ... mod p for each share x;
 * combining interpolates at 0 from the shares given, as one fraction with a
 * single inversion. Share coordinates are numbers 1..n unless the caller
 * supplies its own x bytes.
 *
 * Providers return kernel statuses; the object converts them.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "crypto_kernel/sss/r_ck_sss.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

namespace {

/* Kernel statuses of the chain. */
constexpr int kErrBuffer = 10011;
constexpr int kErrNull = 10012;
constexpr int kErrLength = 10013;
constexpr int kErrRange = 10017;
constexpr int kErrNoEntry = 10019;
constexpr int kErrWrongOp = 10021;
constexpr int kErrNoShares = 10043;

/* Chain items (80, x) and opcodes. */
constexpr int kItemFamily = 80;
constexpr int kItemPrime = 16, kItemSecret = 17, kItemCount = 18, kItemThreshold = 19;
// Share i has its x at item 24 + i and its y at item 48 + i. With 24 shares at most, x takes 24 to
// 47 and y 48 to 71, so raising kMaxShares without moving kItemY would make the two ranges overlap
// in core_set.
constexpr int kItemX = 24, kItemY = 48;
constexpr int kItemGeneral = 1, kItemRandom = 2;
constexpr int kOpSplit = RI_SSS_OP_SPLIT, kOpCombine = 0x20400;
constexpr int kMaxShares = 24;
// Shares hide secrets of any size: the generator of the highest strength.
constexpr int kRandomStrength = 256;

/* Object information ids and resources. */
constexpr int kInfoPrimeLen = 52001;
// set_info accepts this id and get_info does not; for kInfoPrimeLen it is the other way round.
constexpr int kInfoPrime = 52002;
constexpr int kInfoRandom = 30011;
constexpr int32_t kPrimeResType = 605, kPrimeResSub = 100006;

using OperateBlock = RI_SSS_APPLY_REQUEST;

/* ---- the core ---- */

struct Core {
    R_MEM *mem = nullptr;
    R_BN_CTX *work = nullptr;
    // Tells a secret that was set from the initial zero value, so core_split can refuse to run
    // before one arrives.
    bool secret_set = false;
    int32_t k = 0;
    int32_t n = 0;
    // Index into xs of the share the next split call produces. It goes up on success only and
    // returns to 0 when a secret is set.
    int32_t next = 0;
    R_BN p{}, secret{};
    // coeffs holds a1 to a(k-1) and stays empty until the first split; the constant term is the
    // secret itself. xs has n entries once the count is set. ys is created when the first y
    // arrives.
    std::vector<R_BN> coeffs, xs, ys;
    // Borrowed: the core draws from it but does not free it, so the generator must outlive the
    // chain or be replaced through core_set first.
    R_CK_RANDOM *random = nullptr;
};

// Clearing the vector alone would drop the R_BN structs without wiping or releasing the storage
// behind them, so each number is freed first.
void release_numbers(std::vector<R_BN> &v)
{
    for (R_BN &b : v)
        r_bn_free(&b, R_BN_FREE_WIPE);
    v.clear();
}

// Old numbers are released before the resize, so calling this on a vector in use loses nothing but
// its values.
void init_numbers(std::vector<R_BN> &v, size_t count, R_MEM *mem)
{
    release_numbers(v);
    v.resize(count);
    for (R_BN &b : v)
        r_bn_init(&b, mem);
}

bool is_zero(const R_BN *a)
{
    return r_bn_bit_length(a) == 0;
}

int core_lifecycle(R_CK_PROVIDER *prov, int cmd, void *, void *)
{
    if (cmd == R_CK_LIFECYCLE_ATTACH) {
        void *mem = nullptr;
        const int st = r_mem_alloc(&mem, sizeof(Core), prov->mem, R_MEM_FLAG_ZERO);
        if (st)
            return st;
        // The memory is raw, so the object is constructed in place; detach must then call the
        // destructor by hand before it returns the block.
        auto *c = new (mem) Core();
        c->mem = prov->mem;
        r_bn_init(&c->p, c->mem);
        r_bn_init(&c->secret, c->mem);
        const int rc = r_bn_ctx_new(&c->work, c->mem);
        // The state is stored even when the work context could not be made, so a later detach
        // still finds and releases it. This is why detach tests work for null.
        prov->state = c;
        return rc;
    }
    if (cmd == R_CK_LIFECYCLE_DETACH && prov->state) {
        auto *c = static_cast<Core *>(prov->state);
        release_numbers(c->coeffs);
        release_numbers(c->xs);
        release_numbers(c->ys);
        r_bn_free(&c->p, R_BN_FREE_WIPE);
        r_bn_free(&c->secret, R_BN_FREE_WIPE);
        if (c->work)
            r_bn_ctx_free(c->work, R_BN_FREE_WIPE);
        // The memory handle is read out before the destructor runs, because it is needed to free
        // the block that contained it.
        R_MEM *mem = c->mem;
        c->~Core();
        r_mem_free(c, mem);
        prov->state = nullptr;
    }
    return 0;
}

// Takes the items handed down by the padding layer. Ids outside the chain's family, and subs it
// does not know, are accepted with 0 and have no effect. Nothing here compares a value with the
// prime; core_split checks the secret and reduces x, and core_combine reduces x and y.
int core_set(R_CK_PROVIDER *prov, int id, int sub, const void *value)
{
    auto *c = static_cast<Core *>(prov->state);
    if (!c)
        return kErrNull;
    if (id == kItemGeneral && sub == kItemRandom) {
        c->random = static_cast<R_CK_RANDOM *>(const_cast<void *>(value));
        return 0;
    }
    if (id != kItemFamily)
        return 0;
    const auto *item = static_cast<const R_ITEM *>(value);
    const int32_t *num = static_cast<const int32_t *>(value);
    switch (sub) {
    case kItemPrime: return item ? r_bn_from_bytes(&c->p, item->data, item->len, c->work) : kErrNull;
    case kItemSecret: {
        if (!item)
            return kErrNull;
        const int rc = r_bn_from_bytes(&c->secret, item->data, item->len, c->work);
        if (rc == 0) {
            c->secret_set = true;
            // A new secret starts again at the first share. The coefficients are left alone here;
            // split_init gets fresh ones by building a new chain.
            c->next = 0;
        }
        return rc;
    }
    case kItemThreshold:
        if (!num)
            return kErrNull;
        c->k = *num;
        return 0;
    // Setting the count resets the share data: ys is dropped and xs becomes 1, 2, ..., n. The
    // count must therefore come before any x or y item, and a caller's own x replaces one of these
    // defaults.
    case kItemCount: {
        if (!num)
            return kErrNull;
        if (*num < 0 || *num > kMaxShares)
            return kErrRange;
        c->n = *num;
        release_numbers(c->ys);
        init_numbers(c->xs, (size_t)c->n, c->mem);
        for (int32_t i = 0; i < c->n; ++i)
            r_bn_set_word(&c->xs[(size_t)i], (R_BN_WORD)(i + 1), c->work);
        // The loop does not look at the result of each r_bn_set_word call; the status kept in the
        // work context is returned once for all of them.
        return c->work->status;
    }
    default: break;
    }
    if (sub >= kItemX && sub < kItemX + kMaxShares) {
        if (c->xs.empty())
            return kErrNoShares;
        // xs has exactly n entries, so this test keeps the index inside the vector. With n = 3,
        // items 24, 25 and 26 are accepted and 27 gives kErrRange.
        if (sub - kItemX >= c->n)
            return kErrRange;
        return item ? r_bn_from_bytes(&c->xs[(size_t)(sub - kItemX)], item->data, item->len, c->work) : kErrNull;
    }
    if (sub >= kItemY && sub < kItemY + kMaxShares) {
        if (c->n == 0)
            return kErrNoShares;
        if (sub - kItemY >= c->n)
            return kErrRange;
        // The first y creates all n entries, and later ones fill their own slot. Setting the count
        // again empties ys, which brings this step back.
        if (c->ys.empty())
            init_numbers(c->ys, (size_t)c->n, c->mem);
        return item ? r_bn_from_bytes(&c->ys[(size_t)(sub - kItemY)], item->data, item->len, c->work) : kErrNull;
    }
    return 0;
}

// Gives out the prime and the x coordinates only. Any other id returns 0 with the output item
// untouched, so a 0 does not by itself show that something was written.
int core_get(R_CK_PROVIDER *prov, int id, int sub, void *out)
{
    auto *c = static_cast<Core *>(prov->state);
    auto *o = static_cast<R_ITEM *>(out);
    if (!c || !o)
        return kErrNull;
    const R_BN *v = nullptr;
    if (id == kItemFamily && sub == kItemPrime)
        v = &c->p;
    else if (id == kItemFamily && sub >= kItemX && sub < kItemX + kMaxShares) {
        if (sub - kItemX >= c->n || c->xs.empty())
            return kErrRange;
        v = &c->xs[(size_t)(sub - kItemX)];
    }
    if (!v)
        return 0;
    unsigned int len = 0;
    // An item without data is passed with capacity 0 whatever its len says, as get_info does when
    // it asks for the length of the prime.
    const int rc = r_bn_to_bytes(&len, o->data, o->data ? o->len : 0, v, c->work);
    if (rc == 0)
        o->len = len;
    return rc;
}

/* r = (a + b) mod p for a, b below p. */
int add_mod(R_BN *r, const R_BN *a, const R_BN *b, const R_BN *p, R_BN_CTX *work)
{
    // Both inputs are below p, so the sum is below 2p and a single subtraction is enough. With p =
    // 17, 15 + 8 = 23 becomes 6. r may be the same number as a or b, as the callers here do.
    int rc = r_bn_add_unsigned(r, a, b, work);
    /* a sum equal to p is 0 as well */
    if (rc == 0 && r_bn_compare_unsigned(r, p, work) >= 0)
        rc = r_bn_sub_unsigned(r, r, p, work);
    return rc;
}

/* A coefficient uniform in [0, p): bits(p)-bit draws until one is below p. */
int draw_coefficient(Core *c, R_BN *a)
{
    // The draw has as many bits as p, so at least half of all candidates are below p and few
    // rounds are expected. Drawing again, instead of reducing mod p, keeps every value equally
    // likely.
    const int bits = r_bn_bit_length(&c->p);
    const unsigned int bytes = (unsigned int)(bits + 7) / 8;
    std::vector<unsigned char> buf(bytes);
    int rc = 0;
    do {
        unsigned int got = bytes;
        rc = r_ck_random_generate(c->random, buf.data(), &got, bytes);
        // A short draw counts as a failure, since the rest of the buffer would still hold zeros or
        // the octets of an earlier round.
        if (rc == 0 && got != bytes)
            rc = R_BN_ERR_NO_RANDOM;
        if (rc != 0)
            break;
        // Clears the bits above the top bit of p. For a 521-bit prime the buffer has 66 octets,
        // 521 % 8 is 1, and the mask 0xFF >> 7 keeps one bit of the first octet. When bits is a
        // multiple of 8 there is nothing to clear.
        if (bits % 8)
            buf[0] &= (unsigned char)(0xFF >> (8 - bits % 8));
        rc = r_bn_from_bytes(a, buf.data(), bytes, c->work);
    } while (rc == 0 && r_bn_compare_unsigned(a, &c->p, c->work) >= 0);
    r_mem_cleanse(buf.data(), buf.size());
    return rc;
}

// Produces one share per call. The first call draws the coefficients and later calls reuse them,
// so that all shares lie on one polynomial. With p = 17, secret 5 and a1 = 3, x = 1 gives 8 and x
// = 2 gives 11.
int core_split(Core *c, OperateBlock *b)
{
    if (c->n == 0 || c->xs.empty())
        return kErrNoShares;
    if (c->next >= c->n)
        return kErrRange;
    if (!c->secret_set)
        return kErrNull;
    // The buffer must have room for a number as long as p, even if this share's y turns out
    // shorter. The test comes before any drawing, so a small buffer costs no state and the call
    // can be repeated.
    const unsigned int plen = (unsigned int)(r_bn_bit_length(&c->p) + 7) / 8;
    if (b->cap < plen)
        return kErrBuffer;
    // The generator is needed only while there are no coefficients; once they are drawn, further
    // shares can be made without it.
    if (!c->random && c->coeffs.empty())
        return R_BN_ERR_NO_RANDOM;
    // The secret must be below p, or interpolation would give back only its remainder. The zero
    // test also keeps draw_coefficient from running with a prime of no bits.
    if (is_zero(&c->p) || r_bn_compare_unsigned(&c->secret, &c->p, c->work) >= 0)
        return kErrLength;
    R_BN_CTX *w = c->work;
    int rc = 0;
    if (c->coeffs.empty() && c->k > 1) {
        init_numbers(c->coeffs, (size_t)(c->k - 1), c->mem);
        for (R_BN &a : c->coeffs)
            if (rc == 0)
                rc = draw_coefficient(c, &a);
        if (rc != 0) {
            // A partly drawn set is dropped as a whole. If it stayed, the next call would find
            // coeffs not empty and evaluate with coefficients that were never drawn.
            release_numbers(c->coeffs);
            return rc;
        }
    }
    R_BN x, power, term, y;
    for (R_BN *t : {&x, &power, &term, &y})
        r_bn_init(t, c->mem);
    // x may be a caller's byte string longer than p, while add_mod needs values below p and the
    // modular products work on residues, so it is reduced first.
    rc = r_bn_mod(&x, &c->xs[(size_t)c->next], &c->p, w);
    if (rc == 0)
        rc = r_bn_copy(&power, &x, w);
    if (rc == 0)
        rc = r_bn_copy(&y, &c->secret, w);
    // At the start of round i, power is x^(i+1) and y holds the terms up to x^i. The last round
    // skips the multiplication because no further power is needed.
    for (size_t i = 0; rc == 0 && i < c->coeffs.size(); ++i) {
        rc = r_bn_mod_mul(&term, &c->coeffs[i], &power, &c->p, w);
        if (rc == 0)
            rc = add_mod(&y, &y, &term, &c->p, w);
        if (rc == 0 && i + 1 < c->coeffs.size())
            rc = r_bn_mod_mul(&power, &power, &x, &c->p, w);
    }
    unsigned int len = 0;
    if (rc == 0)
        rc = r_bn_to_bytes(&len, b->out, b->cap, &y, w);
    for (R_BN *t : {&x, &power, &term, &y})
        r_bn_free(t, R_BN_FREE_WIPE);
    if (rc == 0) {
        *b->produced = len;
        // Moves on only after y was written, so a failed call can be repeated for the same share.
        ++c->next;
    }
    return rc;
}

// Sums the Lagrange terms at 0 as one fraction num / den, so one inversion at the end serves all
// shares. With p = 17 and shares (1, 8) and (2, 11), the first round leaves 1 / 16 and the second
// 12 / 16; the inverse of 16 is 16, and 12 * 16 mod 17 = 5 is the secret.
int core_combine(Core *c, OperateBlock *b)
{
    if (c->ys.empty() || c->n == 0 || c->xs.empty())
        return kErrNoShares;
    R_BN_CTX *w = c->work;
    const R_BN *p = &c->p;
    R_BN num, den, bb, cc, t, xj, xk;
    for (R_BN *v : {&num, &den, &bb, &cc, &t, &xj, &xk})
        r_bn_init(v, c->mem);
    // The running fraction starts as 0 / 1, so the first term can be added by the same steps as
    // the later ones.
    int rc = r_bn_set_word(&num, 0, w);
    if (rc == 0)
        rc = r_bn_set_word(&den, 1, w);
    for (int32_t j = 0; rc == 0 && j < c->n; ++j) {
        if (is_zero(&c->ys[(size_t)j]))
            continue;
        rc = r_bn_mod(&xj, &c->xs[(size_t)j], p, w);
        if (rc == 0)
            rc = r_bn_set_word(&bb, 1, w);
        if (rc == 0)
            rc = r_bn_set_word(&cc, 1, w);
        for (int32_t k = 0; rc == 0 && k < c->n; ++k) {
            if (k == j || is_zero(&c->ys[(size_t)k]))
                continue;
            // t first becomes p - x_k for the numerator product, then x_j is added to it for the
            // denominator product. The order matters, since the second step overwrites the first
            // value. A zero x_k is handled apart because p - 0 would be p, which is not below p as
            // add_mod requires.
            rc = r_bn_mod(&xk, &c->xs[(size_t)k], p, w);
            /* b *= (p - x_k) = -x_k; c *= (x_j - x_k) */
            if (rc == 0)
                rc = is_zero(&xk) ? r_bn_set_word(&t, 0, w) : r_bn_sub_unsigned(&t, p, &xk, w);
            if (rc == 0)
                rc = r_bn_mod_mul(&bb, &bb, &t, p, w);
            if (rc == 0)
                rc = add_mod(&t, &xj, &t, p, w);
            if (rc == 0)
                rc = r_bn_mod_mul(&cc, &cc, &t, p, w);
        }
        /* num / den += y_j b / c */
        if (rc == 0)
            rc = r_bn_mod(&t, &c->ys[(size_t)j], p, w);
        if (rc == 0)
            rc = r_bn_mod_mul(&bb, &bb, &t, p, w);
        // Adds the new term over a common denominator: num becomes num * c + b * den, and den
        // becomes den * c. den has to be updated last, because the product b * den needs its old
        // value.
        if (rc == 0)
            rc = r_bn_mod_mul(&num, &num, &cc, p, w);
        if (rc == 0)
            rc = r_bn_mod_mul(&t, &bb, &den, p, w);
        if (rc == 0)
            rc = add_mod(&num, &num, &t, p, w);
        if (rc == 0)
            rc = r_bn_mod_mul(&den, &den, &cc, p, w);
    }
    /* two shares with one x make den zero: no inverse */
    if (rc == 0)
        rc = is_zero(&den) ? R_BN_ERR_NO_INVERSE : r_bn_mod_inverse(&t, &den, p, w);
    if (rc == 0)
        rc = r_bn_mod_mul(&num, &num, &t, p, w);
    unsigned int len = 0;
    if (rc == 0)
        rc = r_bn_to_bytes(&len, b->out, b->cap, &num, w);
    if (rc == 0)
        *b->produced = len;
    for (R_BN *v : {&num, &den, &bb, &cc, &t, &xj, &xk})
        r_bn_free(v, R_BN_FREE_WIPE);
    return rc;
}

int core_operate(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *)
{
    auto *c = static_cast<Core *>(prov->state);
    auto *b = static_cast<OperateBlock *>(params);
    if (!c || !b || !b->produced)
        return kErrNull;
    int rc;
    if (opcode == kOpSplit)
        rc = core_split(c, b);
    else if (opcode == kOpCombine)
        rc = core_combine(c, b);
    else
        return kErrWrongOp;
    // An error recorded in the work context would otherwise remain after this call and show up in
    // a later one, for example in the status that core_set returns for the count.
    if (rc != 0)
        r_bn_ctx_clear_status(c->work);
    return rc;
}

/* ---- the padding provider ---- */

struct Padding {
    R_CK_RANDOM *random = nullptr;
    // Length of the prime without its leading zero octets, and so the length of each padded block.
    // It is 0 until a prime is set.
    unsigned int L = 0;
    unsigned int secret_len = 0;
    // The last padded secret, with the secret in its final secret_len octets. It is kept so that
    // pad_set can pad again when a prime of another length arrives.
    std::vector<unsigned char> block;
};

void drop_block(Padding *pd)
{
    r_mem_cleanse(pd->block.data(), pd->block.size());
    pd->block.clear();
}

int pad_lifecycle(R_CK_PROVIDER *prov, int cmd, void *, void *)
{
    if (cmd == R_CK_LIFECYCLE_ATTACH) {
        void *mem = nullptr;
        const int st = r_mem_alloc(&mem, sizeof(Padding), prov->mem, R_MEM_FLAG_ZERO);
        if (st)
            return st;
        prov->state = new (mem) Padding();
        return 0;
    }
    if (cmd == R_CK_LIFECYCLE_DETACH && prov->state) {
        auto *pd = static_cast<Padding *>(prov->state);
        drop_block(pd);
        pd->~Padding();
        r_mem_free(pd, prov->mem);
        prov->state = nullptr;
    }
    return 0;
}

/* d = L - m bytes before the secret: 0x00, d - 2 random bytes other than
 * 0x01, 0x01 (shorter forms for d of 2 and 1). */
int build_block(Padding *pd, const unsigned char *secret, unsigned int m)
{
    // At least one octet is needed for the 0x01 separator. As L starts at 0, this also refuses a
    // secret, even an empty one, that comes before the prime.
    if (m >= pd->L)
        return kErrLength;
    std::vector<unsigned char> blk(pd->L);
    const unsigned int d = pd->L - m;
    int rc = 0;
    // With L = 8 and m = 3, d is 5 and the block is 00 r r r 01 followed by the three secret
    // octets.
    if (d >= 3) {
        if (!pd->random)
            return R_BN_ERR_NO_RANDOM;
        unsigned int got = d - 2;
        rc = r_ck_random_generate(pd->random, blk.data() + 1, &got, d - 2);
        if (rc == 0 && got != d - 2)
            rc = R_BN_ERR_NO_RANDOM;
        // The combining side takes the first 0x01 as the separator, so none may occur among the
        // random octets; any that was drawn turns into 0x00.
        for (unsigned int i = 1; i + 1 < d; ++i)
            if (blk[i] == 0x01)
                blk[i] = 0x00;
    }
    // The order of these two writes matters when d is 1: both hit the same octet and the separator
    // must win. For larger d the leading zero keeps the block below p, whose first counted octet
    // is not zero. For d of 1 the block starts with 0x01, and core_split decides whether it is
    // below p.
    blk[0] = 0x00;
    blk[d - 1] = 0x01;
    if (m)
        std::memcpy(blk.data() + d, secret, m);
    if (rc != 0) {
        r_mem_cleanse(blk.data(), blk.size());
        return rc;
    }
    // The old block is replaced only once the new one is complete, so a failure above leaves block
    // and secret_len as they were. After drop_block the swap hands back an empty vector, and no
    // secret octets are left in blk.
    drop_block(pd);
    pd->block.swap(blk);
    pd->secret_len = m;
    return 0;
}

// Sees each item before the core does. It keeps the generator and the prime length, replaces a
// secret by its padded block, and passes the rest, such as count, threshold and share coordinates,
// down unchanged.
int pad_set(R_CK_PROVIDER *prov, int id, int sub, const void *value)
{
    auto *pd = static_cast<Padding *>(prov->state);
    if (!pd)
        return kErrNull;
    if (id == kItemGeneral && sub == kItemRandom) {
        // Both layers draw random octets, this one for padding and the core for coefficients, so
        // the generator is kept here and also passed on.
        pd->random = static_cast<R_CK_RANDOM *>(const_cast<void *>(value));
        return r_ck_method_call(prov->next, id, sub, value);
    }
    if (id == kItemFamily && sub == kItemPrime) {
        const auto *item = static_cast<const R_ITEM *>(value);
        if (!item)
            return kErrNull;
        // Leading zeros do not count towards the block length: a prime given as 00 FB 11 has L =
        // 2.
        unsigned int z = 0;
        while (z < item->len && item->data[z] == 0)
            ++z;
        const unsigned int newL = item->len - z;
        if (!pd->block.empty() && newL != pd->L) {
            const unsigned int oldL = pd->L;
            // The secret is copied out first because build_block wipes and replaces the block it
            // sits in. The core then gets the padded form again, as its number was built for the
            // old length.
            std::vector<unsigned char> secret(pd->block.end() - pd->secret_len, pd->block.end());
            pd->L = newL;
            int rc = build_block(pd, secret.data(), (unsigned int)secret.size());
            r_mem_cleanse(secret.data(), secret.size());
            if (rc == 0) {
                const R_ITEM blk = {(unsigned int)pd->block.size(), pd->block.data()};
                rc = r_ck_method_call(prov->next, kItemFamily, kItemSecret, &blk);
            }
            if (rc != 0) {
                pd->L = oldL;
                return rc;
            }
        }
        pd->L = newL;
        return r_ck_method_call(prov->next, id, sub, value);
    }
    if (id == kItemFamily && sub == kItemSecret) {
        const auto *item = static_cast<const R_ITEM *>(value);
        if (!item)
            return kErrNull;
        const int rc = build_block(pd, item->data, item->len);
        if (rc != 0)
            return rc;
        // The item only points into pd->block, which stays in place for the duration of the call.
        const R_ITEM blk = {(unsigned int)pd->block.size(), pd->block.data()};
        return r_ck_method_call(prov->next, id, sub, &blk);
    }
    return r_ck_method_call(prov->next, id, sub, value);
}

int pad_get(R_CK_PROVIDER *prov, int id, int sub, void *out)
{
    R_CK_PROVIDER *next = prov->next;
    if (!next || !next->method || !next->method->get)
        return kErrNoEntry;
    return next->method->get(next, id, sub, out);
}

int next_operate(R_CK_PROVIDER *prov, void *params, int opcode)
{
    R_CK_PROVIDER *next = prov->next;
    if (!next || !next->method || !next->method->operate)
        return kErrNoEntry;
    return next->method->operate(next, params, opcode, next->method);
}

int pad_operate_split(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *)
{
    return ri_shamir_pad_split_apply(prov, params, opcode);
}

// Lets the core interpolate into a local block, then strips the padding: everything after the
// first 0x01 is the secret. The caller's buffer is written only when the whole secret fits.
int pad_operate_combine(R_CK_PROVIDER *prov, void *params, int opcode, const R_CK_PROVIDER_METHOD *)
{
    auto *pd = static_cast<Padding *>(prov->state);
    auto *b = static_cast<OperateBlock *>(params);
    if (!pd || !b || !b->produced)
        return kErrNull;
    // The interpolated number is below p and so fits in L octets. One octet is used when no prime
    // is set, so that the vector has storage.
    std::vector<unsigned char> blk(pd->L ? pd->L : 1);
    uint32_t got = 0;
    OperateBlock inner = {blk.data(), (uint32_t)blk.size(), &got, nullptr, 0, 0, nullptr};
    int rc = next_operate(prov, &inner, opcode);
    if (rc == 0) {
        // The search goes from the left and passes over zeros and random octets alike, so the
        // number of leading zeros in the result does not matter. For 00 9C 01 41 42, sep is 2 and
        // m is 5 - 2 - 1 = 2.
        unsigned int sep = 0;
        while (sep < got && blk[sep] != 0x01)
            ++sep;
        if (sep == got) {
            rc = kErrLength;
        } else {
            // The length is reported before the capacity is tested, so a caller whose buffer is
            // too small gets kErrLength together with the size it needs.
            const unsigned int m = got - sep - 1;
            *b->produced = m;
            if (b->cap < m)
                rc = kErrLength;
            else if (m)
                std::memcpy(b->out, blk.data() + sep + 1, m);
        }
    }
    r_mem_cleanse(blk.data(), blk.size());
    return rc;
}

const R_CK_PROVIDER_METHOD kPadSplit = {pad_operate_split, pad_lifecycle, pad_set, pad_get};
const R_CK_PROVIDER_METHOD kPadCombine = {pad_operate_combine, pad_lifecycle, pad_set, pad_get};
const R_CK_PROVIDER_METHOD kCore = {core_operate, core_lifecycle, core_set, core_get};

const R_CK_PROVIDER_METHOD *pad_split_getter()
{
    return &kPadSplit;
}
const R_CK_PROVIDER_METHOD *pad_combine_getter()
{
    return &kPadCombine;
}
const R_CK_PROVIDER_METHOD *core_getter()
{
    return &kCore;
}
// The head of the chain comes first and a null entry ends the list. The two chains share the core
// and differ only in the operate routine of their padding layer.
const R_CK_METHOD_GETTER kSplitChain[] = {pad_split_getter, core_getter, nullptr};
const R_CK_METHOD_GETTER kCombineChain[] = {pad_combine_getter, core_getter, nullptr};

/* ---- the object ---- */

struct Share {
    std::vector<unsigned char> x;
    // The number is stored in this form until combine turns it into four octets for the chain.
    uint32_t x_number = 0; /* when x is empty */
    std::vector<unsigned char> y;
};

struct SssState {
    R_CK_RANDOM_PAIR rnd{};
    // Kept as a pointer and not freed here; rebuild uses it again for each new chain, so it must
    // stay valid as long as the object may be initialised again.
    R_CR *caller_random = nullptr;
    const R_CK_METHOD_GETTER *getters = nullptr;
    R_CK_PROVIDER *chain = nullptr;
    std::vector<unsigned char> prime; /* installed by the caller (52002) */
    // In a split object this is the index of the next share, in a combine object the number of
    // shares added.
    int32_t counter = 0;
    // Belongs to the current chain: rebuild clears it, and it becomes true when a prime was
    // installed from the caller or from the resources.
    bool field_installed = false;
    // The smallest bit length among the y values added so far, or -1 when there is none. It guides
    // the choice of the field when the caller gave no prime.
    int32_t smallest_y_bits = -1;
    std::vector<Share> shares;
};

SssState *state_of(R_KALG *obj)
{
    return obj ? static_cast<SssState *>(obj->impl_ctx) : nullptr;
}

void drop_shares(SssState *s)
{
    for (Share &sh : s->shares)
        r_mem_cleanse(sh.y.data(), sh.y.size());
    s->shares.clear();
}

// The chain goes first because its layers hold a pointer to the generator obtained through rnd.
void free_state(R_KALG *obj)
{
    SssState *s = state_of(obj);
    if (!s)
        return;
    r_ck_impl_chain_free(s->chain);
    r_ck_alg_key_rand_free(&s->rnd);
    drop_shares(s);
    r_ck_state_free(obj, s);
}

int new_state(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item || !item->impl)
        return R_ERROR_NULL_ARG;
    SssState *s = nullptr;
    const int st = r_ck_state_new(obj, &s);
    if (!st)
        s->getters = static_cast<const R_CK_METHOD_GETTER *>(item->impl);
    return st;
}

/* 8 x length minus the leading zero bits of the first byte (at most 7). */
int32_t bit_length_of(const unsigned char *data, unsigned int len)
{
    if (!len)
        return 0;
    // A first octet of zero still counts as one bit because z stops at 7. Two octets starting with
    // 0x0A give 16 - 4 = 12, and two starting with 0x00 give 16 - 7 = 9.
    int z = 0;
    while (z < 7 && !(data[0] & (0x80 >> z)))
        ++z;
    return (int32_t)(8 * len) - z;
}

/* A new chain with the random generator and (when the caller gave one) the
 * prime installed. */
int rebuild(R_KALG *obj, SssState *s)
{
    // Starting from a new chain discards the coefficients, padded secret and share values of the
    // previous run. This is what gives each split_init its own polynomial.
    r_ck_impl_chain_free(s->chain);
    s->chain = nullptr;
    s->field_installed = false;
    int st = r_mem_error_to_status(r_ck_impl_chain_build(&s->chain, s->getters, obj->mem));
    if (st)
        return st;
    void *kr = nullptr;
    st = r_ck_alg_random(obj, &s->rnd, s->caller_random, kRandomStrength, &kr);
    if (!st)
        st = r_mem_error_to_status(r_ck_method_call(s->chain, kItemGeneral, kItemRandom, kr));
    // Without a caller's prime the field stays open, and split_init, combine or get_info picks one
    // from the resources later.
    if (!st && !s->prime.empty()) {
        const R_ITEM p = {(unsigned int)s->prime.size(), s->prime.data()};
        st = r_mem_error_to_status(r_ck_method_call(s->chain, kItemFamily, kItemPrime, &p));
        s->field_installed = st == 0;
    }
    return st;
}

}  // namespace

extern "C" {

/* Installs the smallest field prime of the crypto context's resources
 * (605, 100006) whose size is at least bits. */
int r_ck_shamir_select_field(R_KALG *obj, R_CK_PROVIDER *chain, int32_t bits, int *installed)
{
    R_RES_REQUEST req = {kPrimeResType, kPrimeResSub, 0, nullptr, 0, nullptr};
    R_RES_CAND_LIST own;
    // The query gets the address of the list pointer and may change it, so the release below takes
    // both the pointer and the local list.
    r_res_cand_init(&own);
    R_RES_CAND_LIST *list = &own;
    int st = r_ctx_query_resources(obj->cctx, &req, obj->mem, &list);
    if (st)
        return st;
    const R_RES_ITEM **items = r_res_cand_items(list);
    const R_SW_PRIME *best = nullptr;
    for (uint32_t i = 0; i < list->count && !st; ++i) {
        const void *rec = nullptr;
        st = items[i]->method ? items[i]->method(items[i], R_CK_ITEM_CMD_IMPL_REC, &rec) : R_ERROR_NOT_SUPPORTED;
        const auto *p = static_cast<const R_SW_PRIME *>(rec);
        // Keeps the smallest prime that is large enough: from sizes 128, 192 and 256, a request
        // for 130 takes 192. A lookup that fails ends the loop and the whole selection, even if a
        // fitting prime was already found.
        if (!st && p && (int32_t)p->bits >= bits && (!best || p->bits < best->bits))
            best = p;
    }
    r_res_cand_free(list, &own, obj->mem);
    if (st)
        return st;
    if (!best)
        return R_ERROR_NOT_FOUND;
    // best is still read after the candidate list was released, so the prime records must not
    // belong to that list.
    const R_ITEM v = {best->len, const_cast<unsigned char *>(best->prime)};
    st = r_mem_error_to_status(r_ck_method_call(chain, kItemFamily, kItemPrime, &v));
    if (!st)
        *installed = 1;
    return st;
}

}  // extern "C"

namespace {

int select_field(R_KALG *obj, SssState *s, int32_t bits)
{
    int installed = 0;
    const int st = r_ck_shamir_select_field(obj, s->chain, bits, &installed);
    if (installed)
        s->field_installed = true;
    return st;
}

int chain_run(SssState *s, int opcode, unsigned char *out, unsigned int cap, unsigned int *out_len)
{
    if (!s->chain)
        return r_mem_error_to_status(kErrNull);
    if (!s->chain->method || !s->chain->method->operate)
        return r_mem_error_to_status(kErrNoEntry);
    // produced starts at 0 and is copied out whatever the status is, so after a failure the caller
    // sees either 0 or the size that the padding layer reported.
    uint32_t produced = 0;
    OperateBlock b = {out, cap, &produced, nullptr, 0, 0, nullptr};
    const int rc = s->chain->method->operate(s->chain, &b, opcode, s->chain->method);
    *out_len = produced;
    return r_mem_error_to_status(rc);
}

int set_int(SssState *s, int sub, int32_t v)
{
    return r_mem_error_to_status(r_ck_method_call(s->chain, kItemFamily, sub, &v));
}

int split_init(R_KALG *obj, const void *args)
{
    SssState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_SPLIT *>(args);
    if (!s || !a)
        return R_ERROR_NULL_ARG;
    // The arguments come as four words: threshold, share count, address of the secret and its
    // length.
    const auto k = (int32_t)a->values[0], n = (int32_t)a->values[1];
    const auto *secret = reinterpret_cast<const unsigned char *>(a->values[2]);
    const auto len = (unsigned int)a->values[3];
    // A threshold of 1 is refused because the polynomial would be constant and every share would
    // equal the padded secret. More shares than the chain has items for are refused as well.
    if (k < 2 || k > n || n > kMaxShares)
        return R_ERROR_BAD_VALUE;
    if (!secret || !len)
        return R_ERROR_BAD_LENGTH;
    // The prime must be in place before the secret, since the padding layer takes its block length
    // from it. rebuild installs the caller's prime; otherwise the field is chosen by the bit
    // length of the secret.
    int st = rebuild(obj, s);
    if (!st && !s->field_installed)
        st = select_field(obj, s, bit_length_of(secret, len));
    if (!st)
        st = set_int(s, kItemThreshold, k);
    if (!st)
        st = set_int(s, kItemCount, n);
    const R_ITEM v = {len, const_cast<unsigned char *>(secret)};
    if (!st)
        st = r_mem_error_to_status(r_ck_method_call(s->chain, kItemFamily, kItemSecret, &v));
    s->counter = 0;
    return st;
}

/* (object, x item, y buffer, y capacity, out y length). */
int next_share(R_KALG *obj, R_ITEM *x, unsigned char *y, unsigned int cap, unsigned int *y_len)
{
    SssState *s = state_of(obj);
    if (!s || !x || !y_len)
        return R_ERROR_NULL_ARG;
    if (!s->chain)
        return R_ERROR_INIT_NOT_CALLED;
    // counter here and next in the core run in step: both start at 0 and both advance only after a
    // successful share. The caller's x is therefore written to the very slot the core is about to
    // evaluate.
    int st = 0;
    if (x->data && s->counter < kMaxShares)
        st = r_mem_error_to_status(r_ck_method_call(s->chain, kItemFamily, kItemX + s->counter, x));
    if (!st)
        st = chain_run(s, kOpSplit, y, cap, y_len);
    if (st)
        return st;
    // Without own x bytes the core uses its default coordinate, index + 1, and the same number is
    // returned in len. add_share reads an item of this form back as that number.
    if (!x->data)
        x->len = (unsigned int)(s->counter + 1);
    ++s->counter;
    return 0;
}

int combine_init(R_KALG *obj, const void *)
{
    SssState *s = state_of(obj);
    if (!s)
        return R_ERROR_NULL_ARG;
    drop_shares(s);
    s->counter = 0;
    s->smallest_y_bits = -1;
    return rebuild(obj, s);
}

/* (object, x item, y, y length); an x without data stands for the number in
 * its length. */
int add_share(R_KALG *obj, const R_ITEM *x, const unsigned char *y, unsigned int y_len)
{
    SssState *s = state_of(obj);
    if (!s || !x || (!y && y_len))
        return R_ERROR_NULL_ARG;
    if (s->counter >= kMaxShares)
        return R_ERROR_BAD_DATA;
    // The share is copied, so the caller's buffers are not needed after the call. Nothing reaches
    // the chain until combine runs.
    Share sh;
    if (x->data)
        sh.x.assign(x->data, x->data + x->len);
    else
        sh.x_number = x->len;
    sh.y.assign(y, y + y_len);
    const int32_t bits = bit_length_of(y, y_len);
    if (s->smallest_y_bits < 0 || bits < s->smallest_y_bits)
        s->smallest_y_bits = bits;
    s->shares.push_back(std::move(sh));
    ++s->counter;
    return 0;
}

int combine(R_KALG *obj, unsigned char *out, unsigned int cap, unsigned int *out_len)
{
    SssState *s = state_of(obj);
    if (!s || !out_len)
        return R_ERROR_NULL_ARG;
    if (!s->chain)
        return R_ERROR_INIT_NOT_CALLED;
    // The count goes first because it clears the x and y values in the core. All shares are then
    // loaded again, so combine can be called once more after further shares were added.
    int st = set_int(s, kItemCount, s->counter);
    // The field is chosen once per chain. If the smallest y has 132 bits, a prime of at least 130
    // bits is requested.
    if (!st && !s->field_installed)
        st = s->smallest_y_bits < 0 ? R_ERROR_BAD_VALUE : select_field(obj, s, s->smallest_y_bits - 2);
    for (int32_t i = 0; !st && i < s->counter; ++i) {
        Share &sh = s->shares[(size_t)i];
        // The number becomes four big-endian octets, so 3 is sent as 00 00 00 03 and the core
        // reads the same value that it uses as its default coordinate.
        unsigned char num[4] = {(unsigned char)(sh.x_number >> 24), (unsigned char)(sh.x_number >> 16),
                                (unsigned char)(sh.x_number >> 8), (unsigned char)sh.x_number};
        const R_ITEM xv = sh.x.empty() ? R_ITEM{4, num} : R_ITEM{(unsigned int)sh.x.size(), sh.x.data()};
        const R_ITEM yv = {(unsigned int)sh.y.size(), sh.y.data()};
        st = r_mem_error_to_status(r_ck_method_call(s->chain, kItemFamily, kItemX + i, &xv));
        if (!st)
            st = r_mem_error_to_status(r_ck_method_call(s->chain, kItemFamily, kItemY + i, &yv));
    }
    if (!st)
        st = chain_run(s, kOpCombine, out, cap, out_len);
    return st;
}

int get_info(R_KALG *obj, int id, void *out)
{
    SssState *s = state_of(obj);
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    if (id != kInfoPrimeLen)
        return R_ERROR_NOT_SUPPORTED;
    if (!s->chain)
        return R_ERROR_INIT_NOT_CALLED;
    if (!s->field_installed) {
        // On a combine object the length can be asked for before combine, but one share must have
        // been added. The field picked here stays installed and combine then uses it.
        if (s->smallest_y_bits < 0)
            return R_ERROR_NOT_AVAILABLE;
        const int st = select_field(obj, s, s->smallest_y_bits - 2);
        if (st)
            return st;
    }
    R_ITEM p = {0, nullptr};
    const int st = r_mem_error_to_status(r_ck_info_chain_query(s->chain, kItemFamily, kItemPrime, &p));
    if (!st)
        *static_cast<int32_t *>(out) = (int32_t)p.len;
    return st;
}

int set_info(R_KALG *obj, int id, const void *value)
{
    SssState *s = state_of(obj);
    if (!s || !value)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoRandom: {
        s->caller_random = const_cast<R_CR *>(static_cast<const R_CR *>(value));
        if (!s->chain)
            return 0;
        /* a chain already built draws from the new generator from now on */
        void *kr = nullptr;
        int st = r_ck_alg_random(obj, &s->rnd, s->caller_random, kRandomStrength, &kr);
        if (!st)
            st = r_mem_error_to_status(r_ck_method_call(s->chain, kItemGeneral, kItemRandom, kr));
        return st;
    }
    case kInfoPrime: {
        const auto *p = static_cast<const R_ITEM *>(value);
        if (!p->data || !p->len)
            return R_ERROR_BAD_TYPE;
        // Only stored here. A chain that already exists keeps its field, and the new prime takes
        // effect with the next rebuild.
        s->prime.assign(p->data, p->data + p->len);
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Split fills only the init entry and the first operation slot; the combine table has no init
// entry and uses the next three slots. The casts drop the signatures, so a caller has to use each
// slot with the parameters of the function behind it.
const R_CK_KIND_TABLE kSplitTable = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_SECRET_SHARE,
    new_state,
    free_state,
    nullptr,
    get_info,
    set_info,
    split_init,
    {reinterpret_cast<R_CK_OP>(&next_share), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
const R_CK_KIND_TABLE kCombineTable = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_SECRET_SHARE,
    new_state,
    free_state,
    nullptr,
    get_info,
    set_info,
    nullptr,
    {nullptr, reinterpret_cast<R_CK_OP>(&combine_init), reinterpret_cast<R_CK_OP>(&add_share),
     reinterpret_cast<R_CK_OP>(&combine), nullptr, nullptr, nullptr, nullptr},
};

int item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    // Both resource items share this method, and the direction bit in the item decides which table
    // is returned.
    const bool split = (item->identifier & R_CR_DIR_SPLIT) != 0;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = split ? &kSplitTable : &kCombineTable; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = item->impl; return 0;
    default: return R_ERROR_BAD_TYPE;
    }
}

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_shamir_res_items(void)
{
    // The items and the list are static, so the returned pointer stays valid for the whole run;
    // the null entry marks the end.
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_IMPL, 130001, R_CR_DIR_SPLIT, 0, &r_res_provider_software, item_method, nullptr, kSplitChain},
        {R_RES_TYPE_ALG_IMPL, 130001, R_CR_DIR_COMBINE, 0, &r_res_provider_software, item_method, nullptr,
         kCombineChain},
    };
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], nullptr};
    return kList;
}

/* The secret was padded when it was set, so share generation only hands
 * the caller's output buffer down. The lower layer sees a request of its
 * own: nothing else of the caller's request reaches it, and the caller's
 * produced length changes only when the share was made. */
extern "C" int ri_shamir_pad_split_apply(R_CK_PROVIDER *node, void *request, int op)
{
    if (!node)
        return kErrNull;
    if (!node->method || !node->method->operate)
        return kErrNoEntry;
    const auto *req = static_cast<const RI_SSS_APPLY_REQUEST *>(request);
    if (!req)
        return kErrNull;
    // The core refuses a request without a place for the length, so it gets a local one. The
    // caller's own pointer may be null, in which case the length is dropped.
    uint32_t produced = 0;
    RI_SSS_APPLY_REQUEST inner = {req->out, req->cap, &produced, nullptr, 0, 0, nullptr};
    const int rc = next_operate(node, &inner, op);
    if (rc == 0 && req->produced)
        *req->produced = produced;
    return rc;
}
