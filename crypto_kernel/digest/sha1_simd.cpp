// SHA-1 cores with a vector message schedule: the SSSE3 and AVX forms
// compute the words four at a time in 128-bit registers (the round constant
// already added); the AVX2 form schedules two blocks at once in the two
// halves of 256-bit registers and runs the rounds with BMI rotates; the
// SHA-extension form runs four rounds per instruction.
#include <immintrin.h>

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/digest/r_sha1_ni.h"

namespace {

#define SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// One constant per twenty rounds. The schedules work in groups of four rounds, so group g uses
// kK[g / 5]; groups 5 to 9 cover rounds 20 to 39 and take kK[1].
const uint32_t kK[4] = {0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xca62c1d6u};

inline __attribute__((always_inline)) uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// 80 rounds over precomputed word-plus-constant values; word t sits at
// wk[(t / 4) * stride + t % 4].
template <int stride>
inline __attribute__((always_inline)) void sha1_rounds(uint32_t *h, const uint32_t *wk)
{
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 80
    // Unrolling all 80 rounds makes t a known value in each copy, so the compiler can drop the
    // tests on t and the index arithmetic.
    for (int t = 0; t < 80; t++) {
        // With stride 4 the words are contiguous, so t = 5 reads wk[5]. With stride 8 each row of
        // eight holds four words of each of two blocks, so t = 5 reads wk[9] and skips the other
        // block's half.
        const uint32_t w = wk[(t >> 2) * stride + (t & 3)];
        uint32_t f;
        if (t < 20)
            f = SHA1_F0(b, c, d);
        else if (t < 40 || t >= 60)
            f = SHA1_F1(b, c, d);
        else
            f = SHA1_F2(b, c, d);
        // No round constant appears here because w already includes it; adding it again would give
        // a wrong digest.
        const uint32_t tmp = rol(a, 5) + f + e + w;
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = tmp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// Expects data and a 16-byte aligned wk in scope, and declares its own variables, so it can appear
// once per scope. Each pass forms W[t..t+3] from the previous sixteen words. W[t+3] needs W[t],
// which is not ready yet, so the byte shift of w3 puts zero in that lane. The missing term is
// rol(W[t], 1), which equals lane 0 of tmp rotated by 2; t0 moves that lane to the top and the
// last XOR adds it.
#define SHA1_SCHEDULE_128                                                                           \
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);       \
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 0)), bswap);             \
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16)), bswap);            \
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 32)), bswap);            \
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 48)), bswap);            \
    const __m128i k0 = _mm_set1_epi32((int)kK[0]);                                                  \
    _mm_store_si128((__m128i *)(wk + 0), _mm_add_epi32(w0, k0));                                    \
    _mm_store_si128((__m128i *)(wk + 4), _mm_add_epi32(w1, k0));                                    \
    _mm_store_si128((__m128i *)(wk + 8), _mm_add_epi32(w2, k0));                                    \
    _mm_store_si128((__m128i *)(wk + 12), _mm_add_epi32(w3, k0));                                   \
    for (int g = 4; g < 20; g++) {                                                                  \
        __m128i tmp = _mm_xor_si128(_mm_srli_si128(w3, 4), w2);                                     \
        tmp = _mm_xor_si128(tmp, _mm_alignr_epi8(w1, w0, 8));                                       \
        tmp = _mm_xor_si128(tmp, w0);                                                               \
        __m128i r = _mm_or_si128(_mm_slli_epi32(tmp, 1), _mm_srli_epi32(tmp, 31));                  \
        const __m128i t0 = _mm_slli_si128(tmp, 12);                                                 \
        r = _mm_xor_si128(r, _mm_or_si128(_mm_slli_epi32(t0, 2), _mm_srli_epi32(t0, 30)));          \
        w0 = w1;                                                                                    \
        w1 = w2;                                                                                    \
        w2 = w3;                                                                                    \
        w3 = r;                                                                                     \
        _mm_store_si128((__m128i *)(wk + 4 * g), _mm_add_epi32(r, _mm_set1_epi32((int)kK[g / 5]))); \
    }

__attribute__((target("ssse3"))) void sha1_ssse3_blocks(uint32_t *h, const unsigned char *data, size_t len)
{
    // The aligned stores in the schedule fault on an address that is not a multiple of 16.
    alignas(16) uint32_t wk[80];
    do {
        SHA1_SCHEDULE_128
        sha1_rounds<4>(h, wk);
        data += 64;
        len = len > 64 ? len - 64 : 0;
    } while (len > 0);
    // Subtracting the round constants from wk would give back the message words, so the stack copy
    // is wiped once the last block is done.
    r_mem_cleanse(wk, sizeof(wk));
}

// Runs the same schedule and rounds as the SSSE3 form; the avx target lets the compiler emit the
// same intrinsics in their three-operand encoding.
__attribute__((target("avx"))) void sha1_avx_blocks(uint32_t *h, const unsigned char *data, size_t len)
{
    alignas(16) uint32_t wk[80];
    do {
        SHA1_SCHEDULE_128
        sha1_rounds<4>(h, wk);
        data += 64;
        len = len > 64 ? len - 64 : 0;
    } while (len > 0);
    r_mem_cleanse(wk, sizeof(wk));
}

// wk must be 32-byte aligned and hold 160 words (640 bytes): twenty rows, each with four words of
// the first block and then four of the second.
__attribute__((target("avx2,bmi,bmi2"))) void sha1_ymm_blocks(uint32_t *h, uint32_t *wk, const unsigned char *data,
                                                              size_t len)
{
    const __m256i bswap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9,
                                          10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    // A length below 64, zero included, still processes one block. A len of 192 gives three
    // blocks, handled as one pair and one single.
    size_t blocks = len / 64;
    if (blocks == 0)
        blocks = 1;
    while (blocks > 0) {
        const bool pair = blocks >= 2;
        __m256i w[4];
        for (int i = 0; i < 4; i++) {
            const __m128i lo = _mm_loadu_si128((const __m128i *)(data + 16 * i));
            // For a last unpaired block the upper half is filled with zeros, so nothing past that
            // block is read; its schedule is computed but never used.
            const __m128i hi = pair ? _mm_loadu_si128((const __m128i *)(data + 64 + 16 * i)) : _mm_setzero_si128();
            w[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), bswap);
            _mm256_store_si256((__m256i *)(wk + 8 * i), _mm256_add_epi32(w[i], _mm256_set1_epi32((int)kK[0])));
        }
        __m256i w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
        for (int g = 4; g < 20; g++) {
            // The 256-bit byte shifts and alignr work inside each 128-bit half, so the two blocks
            // never mix and the steps match the 128-bit schedule.
            __m256i tmp = _mm256_xor_si256(_mm256_srli_si256(w3, 4), w2);
            tmp = _mm256_xor_si256(tmp, _mm256_alignr_epi8(w1, w0, 8));
            tmp = _mm256_xor_si256(tmp, w0);
            __m256i r = _mm256_or_si256(_mm256_slli_epi32(tmp, 1), _mm256_srli_epi32(tmp, 31));
            // Supplies the W[t] term missing from the top lane of each half, as in the 128-bit
            // form.
            const __m256i t0 = _mm256_slli_si256(tmp, 12);
            r = _mm256_xor_si256(r, _mm256_or_si256(_mm256_slli_epi32(t0, 2), _mm256_srli_epi32(t0, 30)));
            w0 = w1;
            w1 = w2;
            w2 = w3;
            w3 = r;
            _mm256_store_si256((__m256i *)(wk + 8 * g), _mm256_add_epi32(r, _mm256_set1_epi32((int)kK[g / 5])));
        }
        // The first block's rounds must finish before the second's, because they update h, which
        // is the second block's chaining input. Starting at wk + 4 selects the upper halves.
        sha1_rounds<8>(h, wk);
        if (pair) {
            sha1_rounds<8>(h, wk + 4);
            data += 128;
            blocks -= 2;
        } else {
            data += 64;
            blocks -= 1;
        }
    }
}

// SHA-extension form. State: {D, C, B, A} (A highest), {0, 0, 0, E}, mask.
struct IntelState {
    // A is at index 3 and D at index 0, so a plain load gives the lane order that the round
    // instruction expects.
    uint32_t dcba[4];
    uint32_t e[4];
    // Set by the init routine and read by the block routine, so init must run before the first
    // block.
    const unsigned char *mask;
};
// Reversing all sixteen bytes does two jobs: it turns each big-endian word into host order and
// puts the first word in the highest lane, where the SHA instructions look for it.
alignas(16) const unsigned char kReverse16[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

__attribute__((target("sha,ssse3,sse4.1"))) void sha1_intel_blocks(IntelState *s, const unsigned char *data, size_t len)
{
    const __m128i mask = _mm_loadu_si128((const __m128i *)s->mask);
    __m128i abcd = _mm_loadu_si128((const __m128i *)s->dcba);
    __m128i e0 = _mm_loadu_si128((const __m128i *)s->e);
    do {
        const __m128i abcd_save = abcd;
        // The old E is needed after the rounds: sha1nexte rotates the saved A left by 30 to get
        // the final E and adds this value to it in the same step.
        const __m128i e_save = e0;
        __m128i M[4];
        for (int i = 0; i < 4; i++)
            M[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), mask);
        // Group 0 adds the message to E[0] directly and stores the current abcd in E[1], so the
        // zero there is only a starting value.
        __m128i E[2] = {e0, _mm_setzero_si128()};
        ri_sha1ni_groups<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19>(abcd, E, M);
        // After group 19 the value saved by group 19 is in E[0].
        e0 = _mm_sha1nexte_epu32(E[0], e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
        data += 64;
        len = len > 64 ? len - 64 : 0;
    } while (len > 0);
    // Unaligned stores are used because the struct's members do not guarantee 16-byte alignment.
    _mm_storeu_si128((__m128i *)s->dcba, abcd);
    _mm_storeu_si128((__m128i *)s->e, e0);
}

}  // namespace

extern "C" {

int ri_sha1_ssse3_os_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    sha1_ssse3_blocks(static_cast<uint32_t *>(state), data, len);
    return 0;
}

int ri_sha1_avx_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    sha1_avx_blocks(static_cast<uint32_t *>(state), data, len);
    return 0;
}

int ri_sha1_ymm_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    // The schedule area of two blocks lies in the state, 32-byte aligned,
    // 64 bytes past the state's address rounded down to 32.
    uint32_t *wk = reinterpret_cast<uint32_t *>(((uintptr_t)state & ~(uintptr_t)31) + 64);
    // The area starts 33 to 64 bytes past state, clear of the five chaining words: a state at
    // 0x1010 gives 0x1040, which is 48 bytes on. With its 640 bytes, the state buffer must have at
    // least 704 bytes to cover every alignment.
    sha1_ymm_blocks(static_cast<uint32_t *>(state), wk, data, len);
    return 0;
}

// Bit 0 of mode keeps the chaining words A to E, but the zero lanes and the mask pointer are set
// in either case, since the block routine relies on them.
int ri_sha1_intel_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    IntelState *s = static_cast<IntelState *>(state);
    if (!(mode & 1)) {
        s->dcba[3] = 0x67452301u;
        s->dcba[2] = 0xefcdab89u;
        s->dcba[1] = 0x98badcfeu;
        s->dcba[0] = 0x10325476u;
        s->e[3] = 0xc3d2e1f0u;
    }
    s->e[0] = s->e[1] = s->e[2] = 0;
    s->mask = kReverse16;
    return 0;
}

int ri_sha1_intel_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    sha1_intel_blocks(static_cast<IntelState *>(state), data, len);
    return 0;
}

// The words are stored with A in the highest lane, so they are read from index 3 down to 0 to
// write A first. E comes from the top lane of its own vector.
int ri_sha1_intel_final(void *state, unsigned char *out)
{
    const IntelState *s = static_cast<const IntelState *>(state);
    ri_store_be32(out, s->dcba[3]);
    ri_store_be32(out + 4, s->dcba[2]);
    ri_store_be32(out + 8, s->dcba[1]);
    ri_store_be32(out + 12, s->dcba[0]);
    ri_store_be32(out + 16, s->e[3]);
    return 0;
}

}  // extern "C"
