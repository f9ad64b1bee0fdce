// SHA-384/512 and SHA-512/224, SHA-512/256: one 80-round block function on
// 64-bit words; the members differ in initial values and output length.
#include <cstddef>

#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define SHA512_VECTOR 1
#else
#define SHA512_VECTOR 0
#endif

namespace {

constexpr uint64_t kK512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull, 0x3956c25bf348b538ull,
    0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull, 0xd807aa98a3030242ull, 0x12835b0145706fbeull,
    0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull, 0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull,
    0xc19bf174cf692694ull, 0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull, 0x983e5152ee66dfabull,
    0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull, 0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull,
    0x06ca6351e003826full, 0x142929670a0e6e70ull, 0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull,
    0x53380d139d95b3dfull, 0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull, 0xd192e819d6ef5218ull,
    0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull, 0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull,
    0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull, 0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull,
    0x682e6ff3d6b2b8a3ull, 0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull, 0xca273eceea26619cull,
    0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull, 0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull,
    0x113f9804bef90daeull, 0x1b710b35131c471bull, 0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull,
    0x431d67c49c100d4cull, 0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};
const uint64_t kInit384[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
                              0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
                              0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
const uint64_t kInit512[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                              0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                              0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
const uint64_t kInit512_224[8] = {0x8C3D37C819544DA2ull, 0x73E1996689DCD4D6ull, 0x1DFAB7AE32FF9C82ull,
                                  0x679DD514582F9FCFull, 0x0F6D2B697BD44DA8ull, 0x77E36F7304C48942ull,
                                  0x3F9D85A86A1D36C8ull, 0x1112E6AD91D692A1ull};
const uint64_t kInit512_256[8] = {0x22312194FC2BF72Cull, 0x9F555FA3C84C64C2ull, 0x2393B86B6F53B151ull,
                                  0x963877195940EABDull, 0x96283EE2A88EFFE3ull, 0xBE5E1E2553863992ull,
                                  0x2B0199FC2C85B8AAull, 0x0EB72DDC81C52CA2ull};

// Core state: eight chaining words, then the pointer to the constants.
struct State512 {
    uint64_t h[8];
    const uint64_t *k;
};

inline uint64_t ror(uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}
#define S0(x) (ror(x, 28) ^ ror(x, 34) ^ ror(x, 39))
#define S1(x) (ror(x, 14) ^ ror(x, 18) ^ ror(x, 41))
#define s0(x) (ror(x, 1) ^ ror(x, 8) ^ ((x) >> 7))
#define s1(x) (ror(x, 19) ^ ror(x, 61) ^ ((x) >> 6))
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define RND(a, b, c, d, e, f, g, h, t)                                  \
    do {                                                                \
        const uint64_t T1 = h + S1(e) + CH(e, f, g) + K[t] + W[(t)&15]; \
        const uint64_t T2 = S0(a) + MAJ(a, b, c);                       \
        d += T1;                                                        \
        h = T1 + T2;                                                    \
    } while (0)
#define SCHED(t) (W[(t)&15] += s1(W[((t)-2) & 15]) + W[((t)-7) & 15] + s0(W[((t)-15) & 15]))

int init_with(void *state, int mode, const uint64_t *iv)
{
    State512 *s = static_cast<State512 *>(state);
    if (!(mode & 1))
        memcpy(s->h, iv, 64);
    s->k = kK512;
    return 0;
}

int write64(const void *state, unsigned char *out, int bytes)
{
    const State512 *s = static_cast<const State512 *>(state);
    unsigned char full[64];
    for (int i = 0; i < 8; i++)
        ri_store_be64(full + 8 * i, s->h[i]);
    memcpy(out, full, bytes);
    r_mem_cleanse(full, sizeof(full));
    return 0;
}

#if SHA512_VECTOR
// Processor paths. With AVX2: the message schedule of two blocks at once, two
// words of each block per step (word t needs word t-2) in one 256-bit register,
// with the round constants added in; the schedule of the next pair runs
// between the rounds of the current pair, so the vector units work while the
// integer units run the rounds. The rounds are written out in assembly with
// BMI2's non-destructive rotate: the eight chaining words, the schedule
// pointer and two temporaries stay in registers, 27 instructions a round.
// The rounds are bound by the integer units; the next pair's schedule steps
// are woven through them inside the same assembly, a few vector
// instructions after each round, rather than in bursts between groups of
// rounds.
#define SHA512_INLINE inline __attribute__((always_inline))

constexpr int kScheduleWords = 80;
constexpr int kBlockBytes = 128;
constexpr int kStepsPerBlock = kScheduleWords / 2;  // one step: two words of both blocks
constexpr int kRoundsPerGroup = 8;
constexpr int kGroupsPerBlock = kScheduleWords / kRoundsPerGroup;
constexpr int kRingSteps = 8;            // a step reads steps j-8 .. j-1
constexpr int kLoadedSteps = 8;          // steps 0-7: the message words themselves
constexpr int kWovenStepsPerBlock = 16;  // in the first 64 rounds of a block
constexpr size_t kVectorMinBytes = 2 * kBlockBytes;

// The schedule of a pair: step j holds words 2j, 2j+1 of the first block,
// then words 2j, 2j+1 of the second, each plus its round constant.
struct PairWords {
    alignas(32) uint64_t w[kStepsPerBlock][4];
};

// One pair's buffer: the bare words of the last eight steps in a ring (step
// j at slot j % 8), which the steps read; a copy of the constants as the
// steps add them, so the assembly reaches them from the buffer's address
// alone; then the words plus constants that the rounds read. In this order
// the rounds' loads from one buffer and the steps' stores into the other
// never fall on the same offset within a 4 KiB page, which would make a
// load wait for an unrelated store.
struct PairSchedule {
    alignas(32) uint64_t ring[kRingSteps][4];
    PairWords k;
    PairWords wk;
};
constexpr size_t kStepBytes = sizeof(PairWords::w[0]);

// The round constants laid out as a step of the schedule adds them: words
// 2j, 2j+1 twice, once for each block of the pair.
struct PairConstants {
    alignas(32) uint64_t w[kStepsPerBlock][4];
    constexpr PairConstants() : w{}
    {
        for (int j = 0; j < kStepsPerBlock; j++) {
            w[j][0] = w[j][2] = kK512[2 * j];
            w[j][1] = w[j][3] = kK512[2 * j + 1];
        }
    }
};
constexpr PairConstants kPairK;

// One round; the schedule word plus constant is at byte offset off from
// wk. The round leaves the new e in d and the new a in h. A round's e waits
// on the previous round's e only through Sigma1 and one add, and its a on
// the previous a only through Sigma0 and one add, four steps each where
// the usual order (T1 first, then d + T1 and T1 + Sigma0 + Maj) takes
// five: d + h + WK and Ch are summed while Sigma1 runs, Maj is
// (a & (b ^ c)) + (b & c) (the two never share a bit), known a step after
// a, and the new a is e' + (Maj - d) + Sigma0, which is T1 + Sigma0 + Maj.
// It costs two integer instructions more than the usual order.
// clang-format off
#define SHA512_ROUND(a, b, c, d, e, f, g, h, off) \
    "add " #off "(%[wk]), %[" #h "]\n\t" \
    "mov %[" #b "], %[t0]\n\t" \
    "and %[" #c "], %[t0]\n\t" \
    "sub %[" #d "], %[t0]\n\t" \
    "add %[" #h "], %[" #d "]\n\t" \
    "mov %[" #f "], %[t1]\n\t" \
    "xor %[" #g "], %[t1]\n\t" \
    "and %[" #e "], %[t1]\n\t" \
    "mov %[" #b "], %[" #h "]\n\t" \
    "xor %[" #g "], %[t1]\n\t" \
    "xor %[" #c "], %[" #h "]\n\t" \
    "add %[t1], %[" #d "]\n\t" \
    "rorx $14, %[" #e "], %[t1]\n\t" \
    "and %[" #a "], %[" #h "]\n\t" \
    "add %[t0], %[" #h "]\n\t" \
    "rorx $18, %[" #e "], %[t0]\n\t" \
    "xor %[t0], %[t1]\n\t" \
    "rorx $41, %[" #e "], %[t0]\n\t" \
    "xor %[t0], %[t1]\n\t" \
    "add %[t1], %[" #d "]\n\t" \
    "rorx $28, %[" #a "], %[t0]\n\t" \
    "rorx $34, %[" #a "], %[t1]\n\t" \
    "add %[" #d "], %[" #h "]\n\t" \
    "xor %[t1], %[t0]\n\t" \
    "rorx $39, %[" #a "], %[t1]\n\t" \
    "xor %[t1], %[t0]\n\t" \
    "add %[t0], %[" #h "]\n\t"

// One schedule step in four parts, to weave between rounds. nx points at
// the pair's ring; o16, o15, o7a and o7b are the ring offsets of steps j-8,
// j-7, j-4 and j-3 (the new step goes to j-8's slot); its words plus
// constants go to offset ok from nk. Words t-15, t-14 and t-7, t-6 straddle
// two steps: vpalignr joins them in each lane. Step j-1, which each step
// needs last, stays in the register w from one step to the next: read back
// from the ring, every step would wait for the previous one's store, and
// the chain of steps would hold back the rounds.
#define SHA512_STEP_P1(o16, o15, o7a, o7b, ok) \
    "vmovdqa " #o15 "(%[nx]), %[v0]\n\t" \
    "vpalignr $8, " #o16 "(%[nx]), %[v0], %[v0]\n\t" \
    "vmovdqa " #o7b "(%[nx]), %[v1]\n\t" \
    "vpalignr $8, " #o7a "(%[nx]), %[v1], %[v1]\n\t" \
    "vpaddq " #o16 "(%[nx]), %[v1], %[v3]\n\t" \
    "vpsrlq $1, %[v0], %[v1]\n\t"
#define SHA512_STEP_P2(o16, o15, o7a, o7b, ok) \
    "vpsllq $63, %[v0], %[v2]\n\t" \
    "vpxor %[v2], %[v1], %[v1]\n\t" \
    "vpsrlq $8, %[v0], %[v2]\n\t" \
    "vpxor %[v2], %[v1], %[v1]\n\t" \
    "vpsllq $56, %[v0], %[v2]\n\t" \
    "vpxor %[v2], %[v1], %[v1]\n\t"
#define SHA512_STEP_P3(o16, o15, o7a, o7b, ok) \
    "vpsrlq $7, %[v0], %[v2]\n\t" \
    "vpxor %[v2], %[v1], %[v1]\n\t" \
    "vpaddq %[v1], %[v3], %[v3]\n\t" \
    "vpsrlq $19, %[w], %[v1]\n\t" \
    "vpsllq $45, %[w], %[v2]\n\t" \
    "vpxor %[v2], %[v1], %[v1]\n\t" \
    "vpsrlq $61, %[w], %[v0]\n\t"
#define SHA512_STEP_P4(o16, o15, o7a, o7b, ok) \
    "vpsllq $3, %[w], %[v2]\n\t" \
    "vpxor %[v2], %[v0], %[v0]\n\t" \
    "vpxor %[v0], %[v1], %[v1]\n\t" \
    "vpsrlq $6, %[w], %[v2]\n\t" \
    "vpxor %[v2], %[v1], %[v1]\n\t" \
    "vpaddq %[v1], %[v3], %[w]\n\t" \
    "vmovdqa %[w], " #o16 "(%[nx])\n\t" \
    "vpaddq 0" #ok "(%[nk]), %[w], %[v3]\n\t" \
    "vmovdqa %[v3], %c[ok]" #ok "(%[nk])\n\t"

// Ring offsets (steps j-8, j-7, j-4, j-3) of a step at slot r.
#define SHA512_RING0 0, 32, 128, 160
#define SHA512_RING1 32, 64, 160, 192
#define SHA512_RING2 64, 96, 192, 224
#define SHA512_RING3 96, 128, 224, 0
#define SHA512_RING4 128, 160, 0, 32
#define SHA512_RING5 160, 192, 32, 64
#define SHA512_RING6 192, 224, 64, 96
#define SHA512_RING7 224, 0, 96, 128
#define SHA512_PART(part, ...) SHA512_PART_(part, __VA_ARGS__)
#define SHA512_PART_(part, ...) SHA512_STEP_##part(__VA_ARGS__)

// Eight rounds, the first step's four parts after rounds 0-3, the second's
// after rounds 4-7.
#define SHA512_ROUNDS8_STEPS(P, ring0, ring1) \
    SHA512_ROUND(a, b, c, d, e, f, g, h, 0) SHA512_PART(P##1, ring0, ) \
    SHA512_ROUND(h, a, b, c, d, e, f, g, 8) SHA512_PART(P##2, ring0, ) \
    SHA512_ROUND(g, h, a, b, c, d, e, f, 32) SHA512_PART(P##3, ring0, ) \
    SHA512_ROUND(f, g, h, a, b, c, d, e, 40) SHA512_PART(P##4, ring0, ) \
    SHA512_ROUND(e, f, g, h, a, b, c, d, 64) SHA512_PART(P##1, ring1, +32) \
    SHA512_ROUND(d, e, f, g, h, a, b, c, 72) SHA512_PART(P##2, ring1, +32) \
    SHA512_ROUND(c, d, e, f, g, h, a, b, 96) SHA512_PART(P##3, ring1, +32) \
    SHA512_ROUND(b, c, d, e, f, g, h, a, 104) SHA512_PART(P##4, ring1, +32)
// clang-format on

struct Words {
    uint64_t a, b, c, d, e, f, g, h;
};

// Eight rounds over four schedule steps (two words per step, 32 bytes apart);
// the names come back to their places.
SHA512_INLINE void rounds8(Words &v, const uint64_t *wk)
{
    uint64_t t0, t1;
    __asm__(SHA512_ROUND(a, b, c, d, e, f, g, h, 0) SHA512_ROUND(h, a, b, c, d, e, f, g, 8)
                SHA512_ROUND(g, h, a, b, c, d, e, f, 32) SHA512_ROUND(f, g, h, a, b, c, d, e, 40)
                    SHA512_ROUND(e, f, g, h, a, b, c, d, 64) SHA512_ROUND(d, e, f, g, h, a, b, c, 72)
                        SHA512_ROUND(c, d, e, f, g, h, a, b, 96) SHA512_ROUND(b, c, d, e, f, g, h, a, 104)
            : [a] "+r"(v.a), [b] "+r"(v.b), [c] "+r"(v.c), [d] "+r"(v.d), [e] "+r"(v.e), [f] "+r"(v.f), [g] "+r"(v.g),
              [h] "+r"(v.h), [t0] "=&r"(t0), [t1] "=&r"(t1)
            : [wk] "r"(wk)
            : "cc", "memory");
}

#define SHA512_VT __attribute__((target("avx2,bmi,bmi2")))

// Eight rounds with two steps of the next pair's schedule woven through
// them, in ring slots r and r + 1; nk points at the first step's constants,
// and its words plus constants go one PairWords further.
template <int r>
SHA512_VT SHA512_INLINE void rounds8_steps(Words &v, __m256i &w, const uint64_t *wk, PairSchedule &next,
                                           const uint64_t *nk)
{
    uint64_t t0, t1;
    __m256i v0, v1, v2, v3;
    // clang-format off
#define SHA512_OPERANDS                                                                                             \
    : [a] "+r"(v.a), [b] "+r"(v.b), [c] "+r"(v.c), [d] "+r"(v.d), [e] "+r"(v.e), [f] "+r"(v.f), [g] "+r"(v.g),       \
      [h] "+r"(v.h), [t0] "=&r"(t0), [t1] "=&r"(t1), [v0] "=&x"(v0), [v1] "=&x"(v1),                                 \
      [v2] "=&x"(v2), [v3] "=&x"(v3), [w] "+x"(w)                                                                     \
    : [wk] "r"(wk), [nx] "r"(next.ring), [nk] "r"(nk), [ok] "i"(sizeof(PairWords))                                  \
    : "cc", "memory"
    // clang-format on
    if constexpr (r == 0)
        __asm__(SHA512_ROUNDS8_STEPS(P, SHA512_RING0, SHA512_RING1) SHA512_OPERANDS);
    else if constexpr (r == 2)
        __asm__(SHA512_ROUNDS8_STEPS(P, SHA512_RING2, SHA512_RING3) SHA512_OPERANDS);
    else if constexpr (r == 4)
        __asm__(SHA512_ROUNDS8_STEPS(P, SHA512_RING4, SHA512_RING5) SHA512_OPERANDS);
    else
        __asm__(SHA512_ROUNDS8_STEPS(P, SHA512_RING6, SHA512_RING7) SHA512_OPERANDS);
#undef SHA512_OPERANDS
}

#define SHA512_ROR(x, n) _mm256_or_si256(_mm256_srli_epi64((x), (n)), _mm256_slli_epi64((x), 64 - (n)))
#define SHA512_XOR3(x, y, z) _mm256_xor_si256(_mm256_xor_si256((x), (y)), (z))
#define SHA512_SIG0(x) SHA512_XOR3(SHA512_ROR((x), 1), SHA512_ROR((x), 8), _mm256_srli_epi64((x), 7))
#define SHA512_SIG1(x) SHA512_XOR3(SHA512_ROR((x), 19), SHA512_ROR((x), 61), _mm256_srli_epi64((x), 6))

// Step j's bare words into the ring, and with the constants for the rounds.
SHA512_VT SHA512_INLINE void store_step(PairSchedule &out, int j, __m256i w)
{
    _mm256_store_si256(reinterpret_cast<__m256i *>(out.ring[j % kRingSteps]), w);
    const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i *>(kPairK.w[j]));
    _mm256_store_si256(reinterpret_cast<__m256i *>(out.wk.w[j]), _mm256_add_epi64(w, k));
}

// Steps 0-7 of a pair's schedule: the message words byte-swapped.
SHA512_VT SHA512_INLINE void schedule_load(__m256i (&X)[8], const unsigned char *b0, const unsigned char *b1,
                                           PairSchedule &out)
{
    const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                          15, 14, 13, 12, 11, 10, 9, 8);
    for (int j = 0; j < kLoadedSteps; j++) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b0 + 16 * j));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b1 + 16 * j));
        X[j] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), swap);
        store_step(out, j, X[j]);
    }
}

// Step j (8-39) of the first pair's schedule, which has no rounds to run
// beside, r = j % 8: X holds the words of steps j-8 .. j-1 in a ring, step
// j-8 at position r, where step j's words go.
template <int r>
SHA512_VT SHA512_INLINE void schedule_step(__m256i (&X)[8], int j, PairSchedule &out)
{
    const __m256i w16 = X[r];                                                  // words t-16, t-15
    const __m256i w15 = _mm256_alignr_epi8(X[(r + 1) & 7], w16, 8);            // t-15, t-14
    const __m256i w7 = _mm256_alignr_epi8(X[(r + 5) & 7], X[(r + 4) & 7], 8);  // t-7, t-6
    const __m256i w2 = X[(r + 7) & 7];                                         // t-2, t-1
    const __m256i w = _mm256_add_epi64(_mm256_add_epi64(w16, SHA512_SIG0(w15)), _mm256_add_epi64(w7, SHA512_SIG1(w2)));
    X[r] = w;
    store_step(out, j, w);
}

SHA512_INLINE void add_words(uint64_t *hs, const Words &v)
{
    hs[0] += v.a;
    hs[1] += v.b;
    hs[2] += v.c;
    hs[3] += v.d;
    hs[4] += v.e;
    hs[5] += v.f;
    hs[6] += v.g;
    hs[7] += v.h;
}

// Feed-forward at the end of a block: the chaining words in hs and, for the
// next block, in v, which so need not wait for the stores to hs.
SHA512_INLINE void feed_forward(uint64_t *hs, Words &v)
{
    add_words(hs, v);
    v = {hs[0], hs[1], hs[2], hs[3], hs[4], hs[5], hs[6], hs[7]};
}

// The 160 rounds of a pair (wk at its first word): the first 64 of each
// block carry 16 steps of the next pair's schedule, two every eight rounds.
// One copy of a 32-round loop over the eight ring slots serves all of them,
// so that the code stays well inside the processor's cache of decoded
// instructions: written out for every block and step, it came near that
// cache's size, and depending on where the linker put it, some of it ran
// from the decoders at two thirds of the speed.
SHA512_VT __attribute__((noinline)) void pair_rounds_woven(uint64_t *hs, const uint64_t *wk, PairSchedule &next)
{
    Words v = {hs[0], hs[1], hs[2], hs[3], hs[4], hs[5], hs[6], hs[7]};
    constexpr int kGroupWords = kRoundsPerGroup * 2;
    constexpr int kStepWords = kStepBytes / sizeof(uint64_t);
    const uint64_t *nk = next.k.w[kLoadedSteps];
    // Step kLoadedSteps - 1, the last of the ring.
    __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i *>(next.ring[kRingSteps - 1]));
    for (int b = 0; b < 2; b++) {
        // The compiler would write out both turns of these short loops,
        // whatever it is told; not knowing the counts, it keeps the loops.
        __asm__("" : "+r"(b));
        const uint64_t *wb = wk + 2 * b;  // the block's words in each step
        for (int i = 0; i < kWovenStepsPerBlock / kRingSteps; i++) {
            __asm__("" : "+r"(i));
            rounds8_steps<0>(v, w, wb, next, nk);
            rounds8_steps<2>(v, w, wb + kGroupWords, next, nk + 2 * kStepWords);
            rounds8_steps<4>(v, w, wb + 2 * kGroupWords, next, nk + 4 * kStepWords);
            rounds8_steps<6>(v, w, wb + 3 * kGroupWords, next, nk + 6 * kStepWords);
            wb += 4 * kGroupWords;
            nk += kRingSteps * kStepWords;
        }
        rounds8(v, wb);
        rounds8(v, wb + kGroupWords);
        feed_forward(hs, v);
    }
}

// The 80 rounds of one block of the last pair, with no schedule to carry.
SHA512_INLINE void block_rounds(uint64_t *hs, const uint64_t *wk)
{
    Words v = {hs[0], hs[1], hs[2], hs[3], hs[4], hs[5], hs[6], hs[7]};
#pragma GCC unroll 1
    for (int G = 0; G < kGroupsPerBlock; G++)
        rounds8(v, wk + G * kRoundsPerGroup * 2);
    add_words(hs, v);
}

// wk: two schedule buffers; the caller wipes them.
SHA512_VT void run_blocks(uint64_t *hs, const unsigned char *data, size_t blocks, PairSchedule *wk)
{
    __m256i X[8];
    int cur = 0;
    if (blocks > 2)
        for (int i = 0; i < 2; i++)
            memcpy(&wk[i].k, &kPairK, sizeof(kPairK));
    // A lone block is scheduled twice; the second copy is unused.
    schedule_load(X, data, blocks > 1 ? data + kBlockBytes : data, wk[cur]);
    for (int j = kLoadedSteps; j < kStepsPerBlock; j += 8) {
        schedule_step<0>(X, j, wk[cur]);
        schedule_step<1>(X, j + 1, wk[cur]);
        schedule_step<2>(X, j + 2, wk[cur]);
        schedule_step<3>(X, j + 3, wk[cur]);
        schedule_step<4>(X, j + 4, wk[cur]);
        schedule_step<5>(X, j + 5, wk[cur]);
        schedule_step<6>(X, j + 6, wk[cur]);
        schedule_step<7>(X, j + 7, wk[cur]);
    }
    while (blocks > 0) {
        const size_t done = blocks > 1 ? 2 : 1;
        data += done * kBlockBytes;
        blocks -= done;
        const uint64_t *w = &wk[cur].wk.w[0][0];
        if (blocks > 0) {
            // The next pair's words are loaded now; its other 32 steps run
            // inside the rounds, 16 in each block's.
            PairSchedule &next = wk[cur ^ 1];
            schedule_load(X, data, blocks > 1 ? data + kBlockBytes : data, next);
            // A pair with a pair after it is always whole.
            pair_rounds_woven(hs, w, next);
        } else {
            block_rounds(hs, w);
            if (done == 2)
                block_rounds(hs, w + 2);
        }
        cur ^= 1;
    }
}

// With AVX-512 (F and BW): the message schedules of four blocks at once, two
// words of each block per step in one 512-bit register, with the round
// constants added in, a whole group of four blocks ahead, so the rounds only
// load them. The same rounds as the pairs' run faster here because fewer
// instructions run beside them: the rounds are bound by the integer units
// and by how many instructions the processor issues a cycle, and each vector
// instruction takes an issue slot. A step serves twice the rounds of a pair's
// step, and the 64-bit rotates and three-way exclusive or (vpternlogq, table
// 0x96) halve the instructions of a step: under half the vector instructions
// per round are left. The next group's steps are woven through the rounds as
// the pairs' are; loops of 16 rounds keep the code small, which the
// processor's cache of decoded instructions wants.
constexpr int kQuadBlocks = 4;
constexpr int kQuadStepWords = 2 * kQuadBlocks;
constexpr int kRoundsPerLoop = 16;
// The next group's 32 steps after its loaded ones, spread over the blocks,
// two steps in each loop of 16 rounds: four loops, the 64 first rounds.
constexpr int kQuadWovenSteps = (kStepsPerBlock - kLoadedSteps) / kQuadBlocks;
constexpr int kWovenLoopsPerBlock = kQuadWovenSteps / 2;
constexpr int kLoopsPerBlock = kScheduleWords / kRoundsPerLoop;

// A group's schedule: step j holds words 2j, 2j+1 of each block in turn,
// bare (which the steps read) and with the round constants (which the
// rounds read), at a fixed distance from each other, so that the steps
// reach both from one pointer.
struct QuadSchedule {
    alignas(64) uint64_t raw[kStepsPerBlock][kQuadStepWords];
    alignas(64) uint64_t wk[kStepsPerBlock][kQuadStepWords];
};
constexpr size_t kQuadStepBytes = sizeof(QuadSchedule::raw[0]);
constexpr size_t kQuadWkOffset = offsetof(QuadSchedule, wk);
// The assembly below addresses steps 64 bytes apart.
static_assert(kQuadStepBytes == 64, "a step is one 512-bit register");

// The round constants laid out as a step adds them: words 2j, 2j+1 once for
// each block.
struct QuadConstants {
    alignas(64) uint64_t w[kStepsPerBlock][kQuadStepWords];
    constexpr QuadConstants() : w{}
    {
        for (int j = 0; j < kStepsPerBlock; j++)
            for (int b = 0; b < kQuadBlocks; b++) {
                w[j][2 * b] = kK512[2 * j];
                w[j][2 * b + 1] = kK512[2 * j + 1];
            }
    }
};
constexpr QuadConstants kQuadK;

// Sixteen rounds of one block of a group: round t's word plus constant is at
// (t / 2) steps and (t % 2) words from wk, which points at the block's words
// in the first step. P(n) follows round n: the parts of two schedule steps
// or nothing.
// clang-format off
#define SHA512_QROUNDS16(P) \
    SHA512_ROUND(a, b, c, d, e, f, g, h, 0) P(0) \
    SHA512_ROUND(h, a, b, c, d, e, f, g, 8) P(1) \
    SHA512_ROUND(g, h, a, b, c, d, e, f, 64) P(2) \
    SHA512_ROUND(f, g, h, a, b, c, d, e, 72) P(3) \
    SHA512_ROUND(e, f, g, h, a, b, c, d, 128) P(4) \
    SHA512_ROUND(d, e, f, g, h, a, b, c, 136) P(5) \
    SHA512_ROUND(c, d, e, f, g, h, a, b, 192) P(6) \
    SHA512_ROUND(b, c, d, e, f, g, h, a, 200) P(7) \
    SHA512_ROUND(a, b, c, d, e, f, g, h, 256) P(8) \
    SHA512_ROUND(h, a, b, c, d, e, f, g, 264) P(9) \
    SHA512_ROUND(g, h, a, b, c, d, e, f, 320) P(10) \
    SHA512_ROUND(f, g, h, a, b, c, d, e, 328) P(11) \
    SHA512_ROUND(e, f, g, h, a, b, c, d, 384) P(12) \
    SHA512_ROUND(d, e, f, g, h, a, b, c, 392) P(13) \
    SHA512_ROUND(c, d, e, f, g, h, a, b, 448) P(14) \
    SHA512_ROUND(b, c, d, e, f, g, h, a, 456) P(15)
#define SHA512_QNONE(n)

// One step of the next group's schedule in four parts; np points at step j's
// bare words (steps j-8 .. j-1 lie below: j-8 at -512, j-7 at -448, j-4 at
// -256, j-3 at -192), nk at step j's constants; s is the step's distance in
// bytes from there. Step j-1 stays in the register w from one step to the
// next: read back from memory, each step would wait for the previous one's
// store. Words t-15, t-14 and t-7, t-6 straddle two steps: vpalignr joins
// them in each 128-bit lane, which holds one block's two words.
#define SHA512_QSTEP1(s) \
    "vmovdqa64 " #s "-448(%[np]), %[z0]\n\t" \
    "vpalignr $8, " #s "-512(%[np]), %[z0], %[z0]\n\t" \
    "vmovdqa64 " #s "-192(%[np]), %[z1]\n\t" \
    "vpalignr $8, " #s "-256(%[np]), %[z1], %[z1]\n\t" \
    "vpaddq " #s "-512(%[np]), %[z1], %[z3]\n\t"
#define SHA512_QSTEP2(s) \
    "vprorq $1, %[z0], %[z1]\n\t" \
    "vprorq $8, %[z0], %[z2]\n\t" \
    "vpsrlq $7, %[z0], %[z0]\n\t" \
    "vpternlogq $0x96, %[z2], %[z0], %[z1]\n\t" \
    "vpaddq %[z1], %[z3], %[z3]\n\t"
#define SHA512_QSTEP3(s) \
    "vprorq $19, %[w], %[z1]\n\t" \
    "vprorq $61, %[w], %[z2]\n\t" \
    "vpsrlq $6, %[w], %[z0]\n\t"
#define SHA512_QSTEP4(s) \
    "vpternlogq $0x96, %[z2], %[z0], %[z1]\n\t" \
    "vpaddq %[z1], %[z3], %[w]\n\t" \
    "vmovdqa64 %[w], " #s "(%[np])\n\t" \
    "vpaddq " #s "(%[nk]), %[w], %[z3]\n\t" \
    "vmovdqa64 %[z3], %c[wko]+" #s "(%[np])\n\t"
// The parts of steps j and j+1 after every other round.
#define SHA512_QSTEPS(n) SHA512_QSTEPS_##n
#define SHA512_QSTEPS_0
#define SHA512_QSTEPS_1 SHA512_QSTEP1(0)
#define SHA512_QSTEPS_2
#define SHA512_QSTEPS_3 SHA512_QSTEP2(0)
#define SHA512_QSTEPS_4
#define SHA512_QSTEPS_5 SHA512_QSTEP3(0)
#define SHA512_QSTEPS_6
#define SHA512_QSTEPS_7 SHA512_QSTEP4(0)
#define SHA512_QSTEPS_8
#define SHA512_QSTEPS_9 SHA512_QSTEP1(64)
#define SHA512_QSTEPS_10
#define SHA512_QSTEPS_11 SHA512_QSTEP2(64)
#define SHA512_QSTEPS_12
#define SHA512_QSTEPS_13 SHA512_QSTEP3(64)
#define SHA512_QSTEPS_14
#define SHA512_QSTEPS_15 SHA512_QSTEP4(64)
// clang-format on

#define SHA512_ZT __attribute__((target("avx512f,avx512bw,bmi,bmi2")))

// Sixteen rounds of a block.
SHA512_INLINE void qrounds16(Words &v, const uint64_t *wk)
{
    uint64_t t0, t1;
    __asm__(SHA512_QROUNDS16(SHA512_QNONE)
            : [a] "+r"(v.a), [b] "+r"(v.b), [c] "+r"(v.c), [d] "+r"(v.d), [e] "+r"(v.e), [f] "+r"(v.f), [g] "+r"(v.g),
              [h] "+r"(v.h), [t0] "=&r"(t0), [t1] "=&r"(t1)
            : [wk] "r"(wk)
            : "cc", "memory");
}

// Sixteen rounds of a block with two steps of the next group's schedule, the
// first at np.
SHA512_ZT SHA512_INLINE void qrounds16_steps(Words &v, __m512i &w, const uint64_t *wk, uint64_t *np, const uint64_t *nk)
{
    uint64_t t0, t1;
    __m512i z0, z1, z2, z3;
    __asm__(SHA512_QROUNDS16(SHA512_QSTEPS)
            : [a] "+r"(v.a), [b] "+r"(v.b), [c] "+r"(v.c), [d] "+r"(v.d), [e] "+r"(v.e), [f] "+r"(v.f), [g] "+r"(v.g),
              [h] "+r"(v.h), [t0] "=&r"(t0), [t1] "=&r"(t1), [z0] "=&v"(z0), [z1] "=&v"(z1), [z2] "=&v"(z2),
              [z3] "=&v"(z3), [w] "+v"(w)
            : [wk] "r"(wk), [np] "r"(np), [nk] "r"(nk), [wko] "i"(kQuadWkOffset)
            : "cc", "memory");
}

// Step j's bare words, and with the constants for the rounds.
SHA512_ZT SHA512_INLINE void quad_store(QuadSchedule &out, int j, __m512i w)
{
    _mm512_store_si512(out.raw[j], w);
    _mm512_store_si512(out.wk[j], _mm512_add_epi64(w, _mm512_load_si512(kQuadK.w[j])));
}

// Steps 0-7 of a group: the message words byte-swapped. Fewer than four
// blocks left: the last one fills the lanes of those missing.
SHA512_ZT SHA512_INLINE void quad_load(const unsigned char *data, size_t blocks, QuadSchedule &out)
{
    const __m512i swap =
        _mm512_set_epi64(0x08090a0b0c0d0e0full, 0x0001020304050607ull, 0x08090a0b0c0d0e0full, 0x0001020304050607ull,
                         0x08090a0b0c0d0e0full, 0x0001020304050607ull, 0x08090a0b0c0d0e0full, 0x0001020304050607ull);
    const unsigned char *b[kQuadBlocks];
    for (int i = 0; i < kQuadBlocks; i++)
        b[i] = data + kBlockBytes * (size_t(i) < blocks ? size_t(i) : blocks - 1);
    for (int j = 0; j < kLoadedSteps; j++) {
        __m512i x = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b[0] + 16 * j)));
        x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(b[1] + 16 * j)), 1);
        x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(b[2] + 16 * j)), 2);
        x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(b[3] + 16 * j)), 3);
        quad_store(out, j, _mm512_shuffle_epi8(x, swap));
    }
}

// All lanes through the zero-masking forms: the plain ones leave their
// merge source undefined, which g++ 12 reports as uninitialized.
#define SHA512_ZROR(x, n) _mm512_maskz_ror_epi64(0xFF, (x), (n))
#define SHA512_ZSHR(x, n) _mm512_maskz_srli_epi64(0xFF, (x), (n))
#define SHA512_ZSIG0(x) _mm512_ternarylogic_epi64(SHA512_ZROR((x), 1), SHA512_ZROR((x), 8), SHA512_ZSHR((x), 7), 0x96)
#define SHA512_ZSIG1(x) _mm512_ternarylogic_epi64(SHA512_ZROR((x), 19), SHA512_ZROR((x), 61), SHA512_ZSHR((x), 6), 0x96)

// Steps 8-39 of the first group, which has no rounds to run beside: X holds
// steps j-8 .. j-1 in a ring, step j-8 at position r = j % 8, where step j
// goes.
template <int r>
SHA512_ZT SHA512_INLINE void quad_step(__m512i (&X)[8], int j, QuadSchedule &out)
{
    const __m512i w16 = X[r];                                                  // words t-16, t-15
    const __m512i w15 = _mm512_alignr_epi8(X[(r + 1) & 7], w16, 8);            // t-15, t-14
    const __m512i w7 = _mm512_alignr_epi8(X[(r + 5) & 7], X[(r + 4) & 7], 8);  // t-7, t-6
    const __m512i w2 = X[(r + 7) & 7];                                         // t-2, t-1
    const __m512i w =
        _mm512_add_epi64(_mm512_add_epi64(w16, SHA512_ZSIG0(w15)), _mm512_add_epi64(w7, SHA512_ZSIG1(w2)));
    X[r] = w;
    quad_store(out, j, w);
}

// The first group's schedule after its loaded steps.
SHA512_ZT void quad_schedule(QuadSchedule &out)
{
    __m512i X[8];
    for (int j = 0; j < kLoadedSteps; j++)
        X[j] = _mm512_load_si512(out.raw[j]);
    for (int j = kLoadedSteps; j < kStepsPerBlock; j += 8) {
        quad_step<0>(X, j, out);
        quad_step<1>(X, j + 1, out);
        quad_step<2>(X, j + 2, out);
        quad_step<3>(X, j + 3, out);
        quad_step<4>(X, j + 4, out);
        quad_step<5>(X, j + 5, out);
        quad_step<6>(X, j + 6, out);
        quad_step<7>(X, j + 7, out);
    }
}

// The 80 rounds of one block of the last group, with no schedule to carry
// (wk at the block's words in the first step).
SHA512_INLINE void quad_block_rounds(uint64_t *hs, const uint64_t *wk)
{
    Words v = {hs[0], hs[1], hs[2], hs[3], hs[4], hs[5], hs[6], hs[7]};
    for (int i = 0; i < kLoopsPerBlock; i++) {
        __asm__("" : "+r"(i));
        qrounds16(v, wk + i * kRoundsPerLoop / 2 * kQuadStepWords);
    }
    add_words(hs, v);
}

// The 320 rounds of a whole group: the first 64 of each block carry eight
// steps of the next group's schedule, two in each 16 rounds.
SHA512_ZT __attribute__((noinline)) void quad_rounds_woven(uint64_t *hs, const QuadSchedule &cur, QuadSchedule &next)
{
    constexpr int kLoopWords = kRoundsPerLoop / 2 * kQuadStepWords;
    Words v = {hs[0], hs[1], hs[2], hs[3], hs[4], hs[5], hs[6], hs[7]};
    __m512i w = _mm512_load_si512(next.raw[kLoadedSteps - 1]);
    uint64_t *np = next.raw[kLoadedSteps];
    const uint64_t *nk = kQuadK.w[kLoadedSteps];
    for (int b = 0; b < kQuadBlocks; b++) {
        __asm__("" : "+r"(b));
        const uint64_t *wb = &cur.wk[0][2 * b];
        for (int i = 0; i < kWovenLoopsPerBlock; i++) {
            __asm__("" : "+r"(i));
            qrounds16_steps(v, w, wb, np, nk);
            wb += kLoopWords;
            np += 2 * kQuadStepWords;
            nk += 2 * kQuadStepWords;
        }
        qrounds16(v, wb);
        feed_forward(hs, v);
    }
}

// sch: two schedule buffers; the caller wipes them.
SHA512_ZT void run_quads(uint64_t *hs, const unsigned char *data, size_t blocks, QuadSchedule *sch)
{
    int cur = 0;
    quad_load(data, blocks, sch[cur]);
    quad_schedule(sch[cur]);
    while (blocks > 0) {
        const size_t done = blocks < size_t(kQuadBlocks) ? blocks : size_t(kQuadBlocks);
        data += done * kBlockBytes;
        blocks -= done;
        if (blocks > 0) {
            // The next group's words are loaded now; its other 32 steps
            // run inside the rounds. A group with a group after it is
            // always whole.
            QuadSchedule &next = sch[cur ^ 1];
            quad_load(data, blocks, next);
            quad_rounds_woven(hs, sch[cur], next);
        } else {
            for (size_t b = 0; b < done; b++)
                quad_block_rounds(hs, &sch[cur].wk[0][2 * b]);
        }
        cur ^= 1;
    }
}

// The AVX-512 state kept by the operating system is part of what the
// feature bits tell.
bool use_avx512()
{
    return r_cpu_feature_test(R_CPU_FEATURE_AVX512F) && r_cpu_feature_test(R_CPU_FEATURE_AVX512BW);
}

bool use_avx2()
{
    return r_cpu_feature_test(R_CPU_FEATURE_AVX2) && r_cpu_feature_test(R_CPU_FEATURE_BMI1) &&
           r_cpu_feature_test(R_CPU_FEATURE_BMI2);
}
#endif

}  // namespace

extern "C" {

int ri_sha384_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    return init_with(state, mode, kInit384);
}
int ri_sha512_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    return init_with(state, mode, kInit512);
}
int ri_sha512_224_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    return init_with(state, mode, kInit512_224);
}
int ri_sha512_256_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    return init_with(state, mode, kInit512_256);
}
int ri_sha384_final(void *state, unsigned char *out)
{
    return write64(state, out, 48);
}
int ri_sha512_final(void *state, unsigned char *out)
{
    return write64(state, out, 64);
}
int ri_sha512_224_final(void *state, unsigned char *out)
{
    return write64(state, out, 28);
}
int ri_sha512_256_final(void *state, unsigned char *out)
{
    return write64(state, out, 32);
}

int ri_sha512_k8_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    State512 *s = static_cast<State512 *>(state);
    const uint64_t *K = s->k != nullptr ? s->k : kK512;
#if SHA512_VECTOR
    // One or two blocks are left to the portable rounds: scheduling a pair
    // ahead and wiping the schedule cost more than they save there.
    if (K == kK512 && len > kVectorMinBytes && use_avx2()) {
        const size_t blocks = (len + kBlockBytes - 1) / kBlockBytes;
        if (use_avx512()) {
            QuadSchedule sch[2];
            run_quads(s->h, data, blocks, sch);
            // Up to a group writes only the first buffer.
            r_mem_cleanse(sch, (blocks > size_t(kQuadBlocks) ? 2 : 1) * sizeof(QuadSchedule));
            return 0;
        }
        PairSchedule wk[2];
        run_blocks(s->h, data, blocks, wk);
        // Up to two blocks write only the first buffer.
        r_mem_cleanse(wk, (blocks > 2 ? 2 : 1) * sizeof(PairSchedule));
        return 0;
    }
#endif
    uint64_t A = s->h[0], B = s->h[1], C = s->h[2], D = s->h[3], E = s->h[4], F = s->h[5], G = s->h[6], H = s->h[7];
    do {
        uint64_t W[16];
        for (int i = 0; i < 16; i++)
            W[i] = ri_load_be64(data + 8 * i);
        uint64_t a = A, b = B, c = C, d = D, e = E, f = F, g = G, h = H;
#pragma GCC unroll 2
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
        for (int t = 16; t < 80; t += 8) {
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
        A += a;
        B += b;
        C += c;
        D += d;
        E += e;
        F += f;
        G += g;
        H += h;
        data += 128;
        len = len > 128 ? len - 128 : 0;
    } while (len > 0);
    s->h[0] = A;
    s->h[1] = B;
    s->h[2] = C;
    s->h[3] = D;
    s->h[4] = E;
    s->h[5] = F;
    s->h[6] = G;
    s->h[7] = H;
    return 0;
}

}  // extern "C"
