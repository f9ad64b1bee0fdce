// GHASH: X = (X xor block) * H in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1,
// by 64 KB table (one sub-table per byte position), 8 KB table (one per
// nibble position) or carry-less multiplication.
#include <immintrin.h>
#include <string.h>

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"
#include "crypto_kernel/gcm/r_ghash_clmul.h"

namespace {

// In GCM bit order the top bit of hi is the coefficient of x^0 and the lowest bit of lo that of
// x^127, so multiplying by x is a shift to the right. The tables are arrays of this 16-byte type.
struct Elem {
    uint64_t hi, lo;  // bytes 0-7 and 8-15, big-endian
};

// Builds both halves byte by byte, so p needs no alignment and the result does not depend on the
// machine's byte order.
Elem load(const unsigned char *p)
{
    Elem e{0, 0};
    for (int i = 0; i < 8; i++) {
        e.hi = (e.hi << 8) | p[i];
        e.lo = (e.lo << 8) | p[8 + i];
    }
    return e;
}

// The inverse of load: the last byte of each half is written first, as the low byte of the shifted
// value.
void store(unsigned char *p, Elem e)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = (unsigned char)e.hi;
        p[8 + i] = (unsigned char)e.lo;
        e.hi >>= 8;
        e.lo >>= 8;
    }
}

// Multiplication by x: one halving step with the reduction constant 0xE1.
Elem times_x(Elem v)
{
    // The lowest bit of lo is the x^127 coefficient; it becomes x^128, which the modulus turns
    // into x^7 + x^2 + x + 1, the bits of 0xE1 in the top byte. It must be read before the shift
    // drops it.
    const uint64_t carry = v.lo & 1;
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (carry ? 0xE100000000000000ull : 0);
    return v;
}

// V[k] = H * x^k for k = 0..127: the products of H with single-bit blocks.
void powers_of_x(const unsigned char *H, Elem *V)
{
    V[0] = load(H);
    for (int k = 1; k < 128; k++)
        V[k] = times_x(V[k - 1]);
}

// Fills `count` sub-tables of 2^bits entries each: entry (j, b) is the block
// whose j-th group of `bits` bits is b, times H.
void build(Elem *table, const unsigned char *H, int bits)
{
    Elem V[128];
    powers_of_x(H, V);
    // Eight bits give 16 groups of 256 entries, 65536 bytes in all; four bits give 32 groups of
    // 16, 8192 bytes. These are the sizes in the method records below.
    const int groups = 128 / bits, entries = 1 << bits;
    for (int j = 0; j < groups; j++) {
        Elem *t = table + j * entries;
        t[0] = Elem{0, 0};
        for (int b = 1; b < entries; b++) {
            const int low = __builtin_ctz(b);           // lowest set bit of b
            const int k = j * bits + (bits - 1 - low);  // its position in GCM bit order
            // Clearing the lowest set bit gives a smaller index, already filled in, so each entry
            // costs one xor. With bits = 8, j = 1 and b = 6, low is 1 and k is 14: the entry is
            // t[4], which holds H * x^13, xor H * x^14.
            const Elem prev = t[b & (b - 1)];
            t[b] = Elem{prev.hi ^ V[k].hi, prev.lo ^ V[k].lo};
        }
    }
    // V[0] is the hash key itself and the rest follow from it, so the stack copy is wiped.
    r_mem_cleanse(V, sizeof(V));
}

// Absorbs whole blocks only: up to 15 bytes left at the end are ignored, so padding is up to the
// caller. X is read once at the start and written once at the end.
template <int bits>
void update_table(unsigned char *X, const unsigned char *data, size_t len, const void *table)
{
    const Elem *T = static_cast<const Elem *>(table);
    unsigned char x[16];
    memcpy(x, X, 16);
    for (; len >= 16; len -= 16, data += 16) {
        for (int i = 0; i < 16; i++)
            x[i] ^= data[i];
        uint64_t hi = 0, lo = 0;
        if (bits == 8) {
            for (int j = 0; j < 16; j++) {
                // Multiplication by H is linear, so the product of the block is the xor of the
                // products of its 16 bytes, each taken from the sub-table for its position.
                const Elem &e = T[j * 256 + x[j]];
                hi ^= e.hi;
                lo ^= e.lo;
            }
        } else {
            for (int j = 0; j < 16; j++) {
                // The high nibble holds the lower powers of x, so it uses the even sub-table. Byte
                // 3 with value 0x5A reads entry 5 of sub-table 6 and entry 10 of sub-table 7.
                const Elem &a = T[(2 * j) * 16 + (x[j] >> 4)];
                const Elem &b = T[(2 * j + 1) * 16 + (x[j] & 15)];
                hi ^= a.hi ^ b.hi;
                lo ^= a.lo ^ b.lo;
            }
        }
        store(x, Elem{hi, lo});
    }
    memcpy(X, x, 16);
}

// ---- carry-less multiplication ----
#define PCLMUL R_GHASH_CLMUL_TARGET
using ghash_clmul::bswap128;

// 256-bit product of two byte-reversed elements, Karatsuba style.
PCLMUL inline void clmul_wide(__m128i a, __m128i b, __m128i &lo, __m128i &hi)
{
    const __m128i l = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i h = _mm_clmulepi64_si128(a, b, 0x11);
    // The shuffle 0x4E swaps the 64-bit halves, so the low half of as is the xor of both halves of
    // a; the same goes for bs. One product of these replaces the two cross products.
    const __m128i as = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
    const __m128i bs = _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4E));
    __m128i m = _mm_clmulepi64_si128(as, bs, 0x00);
    // Removing the low and high products leaves the sum of the cross products, which straddles the
    // middle of the result and is split between lo and hi.
    m = _mm_xor_si128(m, _mm_xor_si128(l, h));
    lo = _mm_xor_si128(l, _mm_slli_si128(m, 8));
    hi = _mm_xor_si128(h, _mm_srli_si128(m, 8));
}

// Reduction of a 256-bit product of reflected operands.
PCLMUL inline __m128i reduce(__m128i lo, __m128i hi)
{
    // Shift the 256-bit value left by one bit (the reflected product is one
    // bit short).
    __m128i t7 = _mm_srli_epi32(lo, 31);
    // SSE has no bit shift across a whole register, so the top bit of each 32-bit lane is saved
    // here and put into the next lane up after the shift.
    __m128i t8 = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    // The top bit of lo crosses into bit 0 of hi. It has to be taken before t7 is moved up one
    // lane, which pushes that bit out.
    const __m128i t9 = _mm_srli_si128(t7, 12);
    t8 = _mm_slli_si128(t8, 4);
    t7 = _mm_slli_si128(t7, 4);
    lo = _mm_or_si128(lo, t7);
    hi = _mm_or_si128(hi, t8);
    hi = _mm_or_si128(hi, t9);
    // First phase.
    t7 = _mm_slli_epi32(lo, 31);
    // The left shifts by 31, 30 and 25 catch the bits that the right shifts by 1, 2 and 7 in the
    // second phase lose at the lane edges.
    t8 = _mm_slli_epi32(lo, 30);
    __m128i t10 = _mm_slli_epi32(lo, 25);
    t7 = _mm_xor_si128(t7, _mm_xor_si128(t8, t10));
    // The upper three lanes are kept for the second phase before t7 is overwritten with its lowest
    // lane alone, which must be folded into lo first.
    t8 = _mm_srli_si128(t7, 4);
    t7 = _mm_slli_si128(t7, 12);
    lo = _mm_xor_si128(lo, t7);
    // Second phase.
    __m128i t2 = _mm_srli_epi32(lo, 1);
    const __m128i t4 = _mm_srli_epi32(lo, 2);
    const __m128i t5 = _mm_srli_epi32(lo, 7);
    t2 = _mm_xor_si128(t2, _mm_xor_si128(t4, t5));
    t2 = _mm_xor_si128(t2, t8);
    lo = _mm_xor_si128(lo, t2);
    // lo now holds itself xor its shifts by 1, 2 and 7, the four terms of the modulus, so adding
    // it to hi completes the reduction.
    return _mm_xor_si128(hi, lo);
}

// Operands and result are byte-reversed, and neither operand may be premultiplied by x, since
// reduce makes up the missing bit itself.
PCLMUL inline __m128i gfmul(__m128i a, __m128i b)
{
    __m128i lo, hi;
    clmul_wide(a, b, lo, hi);
    return reduce(lo, hi);
}

// Rounds up to a multiple of 16, moving by at most 15 bytes. The offset depends on the address, so
// a table filled at one address cannot be copied to one with a different remainder modulo 16.
unsigned char *aligned16(const void *table)
{
    return reinterpret_cast<unsigned char *>(((uintptr_t)table + 15) & ~(uintptr_t)15);
}

const R_CK_GHASH_METHOD k64k = {"gf2 64k", ri_ghash_64k_init, ri_ghash_64k_update, 65536};
const R_CK_GHASH_METHOD k8k = {"gf2 8k", ri_ghash_8k_init, ri_ghash_8k_update, 8192};
// Four 16-byte powers take 64 bytes; the other 16 leave room for aligned16 to move the start.
const R_CK_GHASH_METHOD kPclmul = {"gf2 pclmulqdq", ri_ghash_pclmul_init, ri_ghash_pclmul_update, 80};

}  // namespace

static_assert(sizeof(R_CK_GCM_KEY) == 112, "GCM key area is 112 bytes");
static_assert(sizeof(R_CK_GCM_STATE) == 152, "GCM state area is 152 bytes");

extern "C" {

const R_CK_GHASH_METHOD *ri_ghash_method_64k(void)
{
    return &k64k;
}
const R_CK_GHASH_METHOD *ri_ghash_method_8k(void)
{
    return &k8k;
}
const R_CK_GHASH_METHOD *ri_ghash_method_pclmul(void)
{
    return &kPclmul;
}

void ri_ghash_64k_init(void *table, const unsigned char *H)
{
    build(static_cast<Elem *>(table), H, 8);
}
void ri_ghash_8k_init(void *table, const unsigned char *H)
{
    build(static_cast<Elem *>(table), H, 4);
}

void ri_ghash_64k_update(unsigned char *X, const unsigned char *data, size_t len, const void *table)
{
    update_table<8>(X, data, len, table);
}

void ri_ghash_8k_update(unsigned char *X, const unsigned char *data, size_t len, const void *table)
{
    update_table<4>(X, data, len, table);
}

// Stores H, H^2, H^3 and H^4 in rising order, byte-reversed and without the factor x. The aligned
// stores need table16 on a 16-byte boundary.
PCLMUL void ri_ghash_pclmul_powers(void *table16, const unsigned char *H)
{
    __m128i *t = static_cast<__m128i *>(table16);
    const __m128i h = bswap128(_mm_loadu_si128((const __m128i *)H));
    const __m128i h2 = gfmul(h, h);
    const __m128i h3 = gfmul(h2, h);
    const __m128i h4 = gfmul(h3, h);
    _mm_store_si128(t + 0, h);
    _mm_store_si128(t + 1, h2);
    _mm_store_si128(t + 2, h3);
    _mm_store_si128(t + 3, h4);
}

void ri_ghash_pclmul_init(void *table, const unsigned char *H)
{
    ri_ghash_pclmul_powers(aligned16(table), H);
}

// One multiplication and one reduction per block, using only the first stored power, H. Bytes
// after the last whole block are ignored.
PCLMUL void ri_ghash_pclmul_blocks(unsigned char *X, const unsigned char *data, size_t len, const void *table16)
{
    const __m128i h = _mm_load_si128((const __m128i *)table16);
    __m128i x = bswap128(_mm_loadu_si128((const __m128i *)X));
    for (; len >= 16; len -= 16, data += 16)
        x = gfmul(_mm_xor_si128(x, bswap128(_mm_loadu_si128((const __m128i *)data))), h);
    _mm_storeu_si128((__m128i *)X, bswap128(x));
}

}  // extern "C"

namespace {

using ghash_clmul::fold;
using ghash_clmul::karatsuba_key;
using ghash_clmul::mul_acc;

// Eight blocks per reduction over whole 128-byte runs: the chain from one
// step's accumulator to the next is a multiplication and a reduction, so
// twice the blocks per chain halves the latency per byte. H^5 to H^8 are
// derived per call from the stored powers.
PCLMUL size_t ghash_x8(__m128i &x, const unsigned char *data, size_t len, const __m128i *t)
{
    // The index is the power, so entry 0 stays unused. Each h[i] is x.H^i: the one-bit correction
    // is made once in the key instead of in every reduction.
    __m128i h[9], k[9];
    for (int i = 0; i < 4; i++)
        h[i + 1] = ghash_clmul::times_x(_mm_load_si128(t + i));
    // H^4 stays without the factor x because h[i] already brings one; a second would spoil the
    // product.
    const __m128i p4 = _mm_load_si128(t + 3);
    for (int i = 1; i <= 4; i++) {
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
        mul_acc(p4, h[i], karatsuba_key(h[i]), lo, hi, mid);
        h[i + 4] = ghash_clmul::times_x(fold(lo, hi, mid));  // H^4 * H^i, then premultiplied by x
    }
    for (int i = 1; i <= 8; i++)
        k[i] = karatsuba_key(h[i]);
    size_t done = 0;
    for (; len - done >= 128; done += 128) {
        const unsigned char *d = data + done;
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
        // The running value joins only the first block, which takes H^8; the last takes H. This
        // equals eight single steps, in which the first block is multiplied by H eight times.
        mul_acc(_mm_xor_si128(x, bswap128(_mm_loadu_si128((const __m128i *)d))), h[8], k[8], lo, hi, mid);
        for (int i = 1; i < 8; i++)
            mul_acc(bswap128(_mm_loadu_si128((const __m128i *)(d + 16 * i))), h[8 - i], k[8 - i], lo, hi, mid);
        x = fold(lo, hi, mid);
    }
    // A multiple of 128; the caller must hash what is left.
    return done;
}

}  // namespace

extern "C" {

// Four blocks per reduction, the first multiplied by H^4 and the last by H. Fewer than 64 bytes at
// the end are not hashed, so the caller passes a multiple of 64.
PCLMUL void ri_ghash_pclmul_blocks_x4(unsigned char *X, const unsigned char *data, size_t len, const void *table16)
{
    const __m128i *t = static_cast<const __m128i *>(table16);
    using ghash_clmul::times_x;
    const __m128i h1 = times_x(_mm_load_si128(t)), h2 = times_x(_mm_load_si128(t + 1)),
                  h3 = times_x(_mm_load_si128(t + 2)), h4 = times_x(_mm_load_si128(t + 3));
    const __m128i k1 = karatsuba_key(h1), k2 = karatsuba_key(h2), k3 = karatsuba_key(h3), k4 = karatsuba_key(h4);
    __m128i x = bswap128(_mm_loadu_si128((const __m128i *)X));
    for (; len >= 64; len -= 64, data += 64) {
        const __m128i b1 = _mm_xor_si128(x, bswap128(_mm_loadu_si128((const __m128i *)data)));
        const __m128i b2 = bswap128(_mm_loadu_si128((const __m128i *)(data + 16)));
        const __m128i b3 = bswap128(_mm_loadu_si128((const __m128i *)(data + 32)));
        const __m128i b4 = bswap128(_mm_loadu_si128((const __m128i *)(data + 48)));
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
        mul_acc(b1, h4, k4, lo, hi, mid);
        mul_acc(b2, h3, k3, lo, hi, mid);
        mul_acc(b3, h2, k2, lo, hi, mid);
        mul_acc(b4, h1, k1, lo, hi, mid);
        x = fold(lo, hi, mid);
    }
    _mm_storeu_si128((__m128i *)X, bswap128(x));
}

// Goes from the widest step to the narrowest, passing the running value through X. For 1000 bytes,
// ghash_x8 takes 896, the four-block step 64 and the single-block step 32; the last 8 are ignored.
PCLMUL void ri_ghash_pclmul_update(unsigned char *X, const unsigned char *data, size_t len, const void *table)
{
    const unsigned char *t = aligned16(table);
    // Deriving H^5 to H^8 costs four multiplications per call, spread here over at least four
    // 128-byte runs.
    if (len >= 512) {
        __m128i x = bswap128(_mm_loadu_si128((const __m128i *)X));
        const size_t done = ghash_x8(x, data, len, reinterpret_cast<const __m128i *>(t));
        _mm_storeu_si128((__m128i *)X, bswap128(x));
        data += done;
        len -= done;
    }
    const size_t quad = len & ~(size_t)63;
    if (quad > 0) {
        ri_ghash_pclmul_blocks_x4(X, data, quad, t);
        data += quad;
        len -= quad;
    }
    if (len >= 16)
        ri_ghash_pclmul_blocks(X, data, len & ~(size_t)15, t);
}

}  // extern "C"

extern "C" {

// Fills the area the one-pass kernels read: R_CK_GCM_POWERS powers, then as many Karatsuba keys at
// matching indexes. Both parts must be 16-byte aligned; only H is read from table16.
PCLMUL void ri_ghash_pclmul_powers16(void *area16, const void *table16)
{
    __m128i *p = static_cast<__m128i *>(area16);
    __m128i *kk = p + R_CK_GCM_POWERS;
    const __m128i h = _mm_load_si128(static_cast<const __m128i *>(table16));
    __m128i xh = ghash_clmul::times_x(h);
    for (int i = 1; i <= R_CK_GCM_POWERS; i++) {
        // Powers are laid out in falling order, ending with x.H, so a kernel walks blocks and
        // powers forwards together: three blocks use the last three entries, x.H^3, x.H^2 and x.H.
        _mm_store_si128(p + R_CK_GCM_POWERS - i, xh);
        _mm_store_si128(kk + R_CK_GCM_POWERS - i, karatsuba_key(xh));
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
        // h is kept without the factor x, so that each product carries it exactly once.
        mul_acc(h, xh, karatsuba_key(xh), lo, hi, mid);
        xh = ghash_clmul::times_x(fold(lo, hi, mid));  // H * H^i, then premultiplied by x
    }
}

}  // extern "C"
