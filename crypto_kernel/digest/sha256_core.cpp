// SHA-224/256 cores: the portable unrolled form ("k8 64 fast"), the scalar
// BMI2 form with a vector message schedule ("rorx") and the SHA-extension
// form ("intel"). All three give the same chaining values.
#include <immintrin.h>

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/digest/r_sha256_ni.h"

namespace {

// The portable rounds index this table one word at a time, sha256_rorx adds it to the schedule
// four words at a time, and the SHA-extension form reaches it through the pointer in its state.
// The 16-byte alignment is required: sha256_rorx reads it with _mm_load_si128, which faults on an
// unaligned address.
alignas(16) const uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
// SHA-224 runs the same block functions as SHA-256. It differs only in these starting words and in
// dropping the eighth word on output, so all eight are needed here.
const uint32_t kInit224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                              0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
const uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
// Byte swap of each 32-bit word, the mask the SHA-extension core uses.
alignas(16) const unsigned char kSwap32[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline __attribute__((always_inline)) uint32_t ror(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}
#define S0(x) (ror(x, 2) ^ ror(x, 13) ^ ror(x, 22))
#define S1(x) (ror(x, 6) ^ ror(x, 11) ^ ror(x, 25))
#define s0(x) (ror(x, 7) ^ ror(x, 18) ^ ((x) >> 3))
#define s1(x) (ror(x, 17) ^ ror(x, 19) ^ ((x) >> 10))
// Picks y where a bit of x is 1 and z where it is 0: for x = 1 the masked y ^ z cancels z and
// leaves y, for x = 0 only z remains.
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

// One round with the variables named by position; t is a constant after
// unrolling, so the constant is an immediate.
#define RND(a, b, c, d, e, f, g, h, t)                                      \
    do {                                                                    \
        const uint32_t T1 = h + S1(e) + CH(e, f, g) + kK256[t] + W[(t)&15]; \
        const uint32_t T2 = S0(a) + MAJ(a, b, c);                           \
        d += T1;                                                            \
        h = T1 + T2;                                                        \
    } while (0)
// W is a ring of the last 16 words, so slot t & 15 still holds word t-16 and += supplies that
// term. For t = 16 this is W[0] += s1(W[14]) + W[9] + s0(W[1]). Steps must run in ascending t,
// each before its round: word 18 already needs the new word 16.
#define SCHED(t) (W[(t)&15] += s1(W[((t)-2) & 15]) + W[((t)-7) & 15] + s0(W[((t)-15) & 15]))

// Works in whole 64-byte blocks and tests len only after a block, so len must be a nonzero
// multiple of 64. The state is eight plain words, A to H.
inline void sha256_k8(uint32_t *s, const unsigned char *data, size_t len)
{
    uint32_t A = s[0], B = s[1], C = s[2], D = s[3], E = s[4], F = s[5], G = s[6], H = s[7];
    do {
        uint32_t W[16];
        for (int i = 0; i < 16; i += 2) {
            uint64_t two;
            memcpy(&two, data + 4 * i, 8);
            // One swap converts two big-endian words on a little-endian host: bytes 00 01 .. 07
            // become 0x0001020304050607, whose high half 0x00010203 is the earlier word.
            two = __builtin_bswap64(two);
            W[i] = (uint32_t)(two >> 32);
            W[i + 1] = (uint32_t)two;
        }
        uint32_t a = A, b = B, c = C, d = D, e = E, f = F, g = G, h = H;
#pragma GCC unroll 8
        // Instead of moving eight values each round, the argument names shift by one place: a
        // round leaves the new a in h and the new e in d, so the next call names h first. After
        // eight rounds every name is back in place, hence the step of 8.
        for (int t = 0; t < 16; t += 8) {
            RND(a, b, c, d, e, f, g, h, t);
            RND(h, a, b, c, d, e, f, g, t + 1);
            RND(g, h, a, b, c, d, e, f, t + 2);
            RND(f, g, h, a, b, c, d, e, t + 3);
            RND(e, f, g, h, a, b, c, d, t + 4);
            RND(d, e, f, g, h, a, b, c, t + 5);
            RND(c, d, e, f, g, h, a, b, t + 6);
            RND(b, c, d, e, f, g, h, a, t + 7);
        }
#pragma GCC unroll 8
        for (int t = 16; t < 64; t += 8) {
            SCHED(t);
            RND(a, b, c, d, e, f, g, h, t);
            SCHED(t + 1);
            RND(h, a, b, c, d, e, f, g, t + 1);
            SCHED(t + 2);
            RND(g, h, a, b, c, d, e, f, t + 2);
            SCHED(t + 3);
            RND(f, g, h, a, b, c, d, e, t + 3);
            SCHED(t + 4);
            RND(e, f, g, h, a, b, c, d, t + 4);
            SCHED(t + 5);
            RND(d, e, f, g, h, a, b, c, t + 5);
            SCHED(t + 6);
            RND(c, d, e, f, g, h, a, b, t + 6);
            SCHED(t + 7);
            RND(b, c, d, e, f, g, h, a, t + 7);
        }
        // The block's result is added to the chaining value it started from, modulo 2^32; a to h
        // are working copies so that A to H survive the rounds for this.
        A += a;
        B += b;
        C += c;
        D += d;
        E += e;
        F += f;
        G += g;
        H += h;
        data += 64;
        len = len > 64 ? len - 64 : 0;
    } while (len > 0);
    s[0] = A;
    s[1] = B;
    s[2] = C;
    s[3] = D;
    s[4] = E;
    s[5] = F;
    s[6] = G;
    s[7] = H;
}

// "rorx": Sigma functions as three chained rotations, which BMI2 turns into
// RORX; the schedule is computed four words at a time in XMM registers.
#define RS1(e) ror((e) ^ ror((e) ^ ror((e), 14), 5), 6)
// The nested amounts add up to those of S0: 2, 2 + 11 = 13 and 13 + 9 = 22. RS1 likewise gives 6,
// 6 + 5 = 11 and 11 + 14 = 25. Changing one inner amount also changes the rotations nested inside
// it.
#define RS0(a) ror((a) ^ ror((a) ^ ror((a), 9), 11), 2)
// Unlike RND, it adds no round constant, because wk[t] already holds word plus constant.
#define RRND(a, b, c, d, e, f, g, h, t)                       \
    do {                                                      \
        const uint32_t T1 = h + RS1(e) + CH(e, f, g) + wk[t]; \
        const uint32_t T2 = RS0(a) + MAJ(a, b, c);            \
        d += T1;                                              \
        h = T1 + T2;                                          \
    } while (0)

__attribute__((target("avx,bmi2,ssse3"), always_inline)) inline __m128i vror(__m128i x, int n)
{
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

// Builds all 64 schedule words of a block first, then runs the rounds from wk. The caller must
// have made sure the processor has AVX, BMI2 and SSSE3; len follows the same rule as in sha256_k8.
__attribute__((target("avx,bmi2,ssse3"))) void sha256_rorx(uint32_t *s, const unsigned char *data, size_t len)
{
    alignas(16) uint32_t wk[64];
    const __m128i bswap = _mm_loadu_si128((const __m128i *)kSwap32);
    uint32_t A = s[0], B = s[1], C = s[2], D = s[3], E = s[4], F = s[5], G = s[6], H = s[7];
    do {
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 0)), bswap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16)), bswap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 32)), bswap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 48)), bswap);
        _mm_store_si128((__m128i *)(wk + 0), _mm_add_epi32(w0, _mm_load_si128((const __m128i *)(kK256 + 0))));
        _mm_store_si128((__m128i *)(wk + 4), _mm_add_epi32(w1, _mm_load_si128((const __m128i *)(kK256 + 4))));
        _mm_store_si128((__m128i *)(wk + 8), _mm_add_epi32(w2, _mm_load_si128((const __m128i *)(kK256 + 8))));
        _mm_store_si128((__m128i *)(wk + 12), _mm_add_epi32(w3, _mm_load_si128((const __m128i *)(kK256 + 12))));
        // Pass g makes words 4g to 4g+3 while w0 to w3 hold the 16 words before them. For g = 4
        // that is words 16-19 from words 0-15.
        for (int g = 4; g < 16; g++) {
            // Shifting the joined pair down one word gives words t-15 for four values of t: for g
            // = 4, words 1-4. The next line does the same for t-7, words 9-12.
            const __m128i w15 = _mm_alignr_epi8(w1, w0, 4);
            const __m128i w7 = _mm_alignr_epi8(w3, w2, 4);
            const __m128i sig0 = _mm_xor_si128(_mm_xor_si128(vror(w15, 7), vror(w15, 18)), _mm_srli_epi32(w15, 3));
            __m128i x = _mm_add_epi32(_mm_add_epi32(w0, sig0), w7);
            // sigma1 of W[t-2], W[t-1] completes the low two words ...
            __m128i lo = _mm_srli_si128(w3, 8);
            // The byte shift filled the upper two lanes with zero, and sigma1 of zero is zero, so
            // adding lo leaves the upper words of x unchanged. They cannot be finished yet, since
            // words 18 and 19 depend on 16 and 17.
            lo = _mm_xor_si128(_mm_xor_si128(vror(lo, 17), vror(lo, 19)), _mm_srli_epi32(lo, 10));
            x = _mm_add_epi32(x, lo);
            // ... whose sigma1 completes the high two.
            __m128i hi = _mm_slli_si128(x, 8);
            hi = _mm_xor_si128(_mm_xor_si128(vror(hi, 17), vror(hi, 19)), _mm_srli_epi32(hi, 10));
            x = _mm_add_epi32(x, hi);
            // The window slides by four words and keeps bare words; only the copy stored in wk
            // gets the constants, as later schedule words must be computed without them.
            w0 = w1;
            w1 = w2;
            w2 = w3;
            w3 = x;
            _mm_store_si128((__m128i *)(wk + 4 * g),
                            _mm_add_epi32(x, _mm_load_si128((const __m128i *)(kK256 + 4 * g))));
        }
        uint32_t a = A, b = B, c = C, d = D, e = E, f = F, g = G, h = H;
#pragma GCC unroll 8
        for (int t = 0; t < 64; t += 8) {
            RRND(a, b, c, d, e, f, g, h, t);
            RRND(h, a, b, c, d, e, f, g, t + 1);
            RRND(g, h, a, b, c, d, e, f, t + 2);
            RRND(f, g, h, a, b, c, d, e, t + 3);
            RRND(e, f, g, h, a, b, c, d, t + 4);
            RRND(d, e, f, g, h, a, b, c, t + 5);
            RRND(c, d, e, f, g, h, a, b, t + 6);
            RRND(b, c, d, e, f, g, h, a, t + 7);
        }
        A += a;
        B += b;
        C += c;
        D += d;
        E += e;
        F += f;
        G += g;
        H += h;
        data += 64;
        len = len > 64 ? len - 64 : 0;
    } while (len > 0);
    s[0] = A;
    s[1] = B;
    s[2] = C;
    s[3] = D;
    s[4] = E;
    s[5] = F;
    s[6] = G;
    s[7] = H;
    // wk holds message words plus known constants, from which the message could be recovered. Each
    // block overwrites all 64 entries, so one wipe after the last block is enough.
    r_mem_cleanse(wk, sizeof(wk));
}

// SHA-extension form. State: {F, E, B, A}, {H, G, D, C}, mask, constants.
struct IntelState {
    // Lane 0 holds F and lane 3 holds A, the order the SHA round instructions take. This is not
    // the plain A to H array of the other two forms, so a state must stay with one family of init,
    // block and final functions.
    uint32_t abef[4];
    uint32_t cdgh[4];
    const unsigned char *mask;
    const uint32_t *k;
};

__attribute__((target("sha,ssse3,sse4.1"))) void sha256_intel(IntelState *s, const unsigned char *data, size_t len)
{
    // Mask and constants come from the state, so intel_init must have run on it before the first
    // block.
    const __m128i mask = _mm_loadu_si128((const __m128i *)s->mask);
    __m128i s0v = _mm_loadu_si128((const __m128i *)s->abef);
    __m128i s1v = _mm_loadu_si128((const __m128i *)s->cdgh);
    const uint32_t *k = s->k;
    do {
        // The rounds overwrite both vectors; these copies are what the feed-forward below adds
        // back.
        const __m128i save0 = s0v, save1 = s1v;
        __m128i M[4];
        for (int i = 0; i < 4; i++)
            M[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), mask);
        ri_sha256ni_groups<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>(s0v, s1v, M, k);
        s0v = _mm_add_epi32(s0v, save0);
        s1v = _mm_add_epi32(s1v, save1);
        data += 64;
        len = len > 64 ? len - 64 : 0;
    } while (len > 0);
    // Unaligned stores, because the struct does not promise 16-byte alignment for its arrays.
    _mm_storeu_si128((__m128i *)s->abef, s0v);
    _mm_storeu_si128((__m128i *)s->cdgh, s1v);
}

void intel_load(IntelState *s, const uint32_t *v)
{
    // A..H into F, E, B, A, H, G, D, C.
    s->abef[0] = v[5];
    s->abef[1] = v[4];
    s->abef[2] = v[1];
    s->abef[3] = v[0];
    s->cdgh[0] = v[7];
    s->cdgh[1] = v[6];
    s->cdgh[2] = v[3];
    s->cdgh[3] = v[2];
}

// The digest's first n words (7 or 8) in big-endian order, straight from
// the two state vectors: {F, E, B, A} and {H, G, D, C} reversed are
// {A, B, E, F} and {C, D, G, H}, whose halves give A-D and E-H.
__attribute__((target("ssse3,sse4.1"))) void intel_write(const IntelState *s, unsigned char *out, int n)
{
    const __m128i mask = _mm_loadu_si128((const __m128i *)s->mask);
    // 0x1B selects lanes 3, 2, 1, 0, which reverses the vector.
    const __m128i abef = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)s->abef), 0x1B);
    const __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)s->cdgh), 0x1B);
    _mm_storeu_si128((__m128i *)out, _mm_shuffle_epi8(_mm_unpacklo_epi64(abef, cdgh), mask));
    const __m128i efgh = _mm_shuffle_epi8(_mm_unpackhi_epi64(abef, cdgh), mask);
    if (n == 8) {
        _mm_storeu_si128((__m128i *)(out + 16), efgh);
    } else {
        // For SHA-224 a full 16-byte store would run past the 28-byte digest, so E and F go out as
        // 8 bytes and G as 4. G is already byte-swapped in efgh, so it is copied as it is.
        _mm_storel_epi64((__m128i *)(out + 16), efgh);
        const uint32_t g = static_cast<uint32_t>(_mm_extract_epi32(efgh, 2));
        memcpy(out + 24, &g, sizeof g);
    }
}

// Bit 0 of mode keeps the chaining words already in the state. The two pointers are set either
// way, since the block and final functions read through them.
int intel_init(void *state, int mode, const uint32_t *iv)
{
    IntelState *s = static_cast<IntelState *>(state);
    if (!(mode & 1))
        intel_load(s, iv);
    s->mask = kSwap32;
    s->k = kK256;
    return 0;
}

int write_words(const uint32_t *v, unsigned char *out, int n)
{
    for (int i = 0; i < n; i++)
        ri_store_be32(out + 4 * i, v[i]);
    return 0;
}

}  // namespace

extern "C" {

// Gives other sources access to the table, which has internal linkage here. It is static storage:
// callers must not free it.
const uint32_t *ri_sha256_round_constants(void)
{
    return kK256;
}

// With bit 0 of mode set the state is left untouched. The eight words written suit both the k8 and
// the rorx block functions.
int ri_sha224_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    if (!(mode & 1))
        memcpy(state, kInit224, 32);
    return 0;
}

int ri_sha256_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    if (!(mode & 1))
        memcpy(state, kInit256, 32);
    return 0;
}

// Only writes out the chaining words, 7 * 4 = 28 bytes. It adds no padding, so the padded last
// block must already have gone through a block function.
int ri_sha224_final(void *state, unsigned char *out)
{
    return write_words(static_cast<const uint32_t *>(state), out, 7);
}

int ri_sha256_final(void *state, unsigned char *out)
{
    return write_words(static_cast<const uint32_t *>(state), out, 8);
}

// The return value is 0, not a count of bytes taken as ri_sha3_block gives.
int ri_sha256_k8_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    sha256_k8(static_cast<uint32_t *>(state), data, len);
    return 0;
}

int ri_sha256_rorx_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    sha256_rorx(static_cast<uint32_t *>(state), data, len);
    return 0;
}

int ri_sha224_intel_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    return intel_init(state, mode, kInit224);
}

int ri_sha256_intel_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    return intel_init(state, mode, kInit256);
}

int ri_sha256_intel_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    sha256_intel(static_cast<IntelState *>(state), data, len);
    return 0;
}

// Still needs the mask pointer set by the init function, as intel_write swaps bytes with it.
int ri_sha224_intel_final(void *state, unsigned char *out)
{
    intel_write(static_cast<const IntelState *>(state), out, 7);
    return 0;
}

int ri_sha256_intel_final(void *state, unsigned char *out)
{
    intel_write(static_cast<const IntelState *>(state), out, 8);
    return 0;
}

}  // extern "C"
