// SHA-384/512 and SHA-512/224, SHA-512/256: one 80-round block function on
// 64-bit words; the members differ in initial values and output length.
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

const uint64_t kK512[80] = {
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
// Processor path: the message schedule of two blocks at once in the two
// 128-bit halves of AVX2 registers (two words of each block per step, since
// word t needs word t-2), with the round constants added in; the rounds then
// run on general registers with BMI2's non-destructive rotate.
#define SHA512_FAST_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define VROR(x, n) _mm256_or_si256(_mm256_srli_epi64((x), (n)), _mm256_slli_epi64((x), 64 - (n)))

constexpr int kScheduleWords = 80;
constexpr int kBlockBytes = 128;

// Adds the round constants to words t, t+1 of both blocks and stores them.
SHA512_FAST_TARGET inline void emit_pair(uint64_t *wk0, uint64_t *wk1, int t, __m256i w)
{
    const __m256i k = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kK512 + t)));
    const __m256i v = _mm256_add_epi64(w, k);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(wk0 + t), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(wk1 + t), _mm256_extracti128_si256(v, 1));
}

SHA512_FAST_TARGET inline void schedule_pair(const unsigned char *b0, const unsigned char *b1, uint64_t *wk0,
                                             uint64_t *wk1)
{
    const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                          15, 14, 13, 12, 11, 10, 9, 8);
    __m256i X[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b0 + 16 * i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b1 + 16 * i));
        X[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), swap);
        emit_pair(wk0, wk1, 2 * i, X[i]);
    }
#pragma GCC unroll 32
    for (int j = 8; j < kScheduleWords / 2; j++) {
        const __m256i w16 = X[j & 7];                                              // words t-16, t-15
        const __m256i w15 = _mm256_alignr_epi8(X[(j + 1) & 7], w16, 8);            // t-15, t-14
        const __m256i w7 = _mm256_alignr_epi8(X[(j + 5) & 7], X[(j + 4) & 7], 8);  // t-7, t-6
        const __m256i w2 = X[(j + 7) & 7];                                         // t-2, t-1
        const __m256i sig0 = _mm256_xor_si256(_mm256_xor_si256(VROR(w15, 1), VROR(w15, 8)), _mm256_srli_epi64(w15, 7));
        const __m256i sig1 = _mm256_xor_si256(_mm256_xor_si256(VROR(w2, 19), VROR(w2, 61)), _mm256_srli_epi64(w2, 6));
        X[j & 7] = _mm256_add_epi64(_mm256_add_epi64(w16, sig0), _mm256_add_epi64(w7, sig1));
        emit_pair(wk0, wk1, 2 * j, X[j & 7]);
    }
}

// One round with the schedule word and constant already summed. The sums
// are ordered so that the path from e to the next e is Ch, Sigma1 and two
// adds (d + h + WK is formed off that path), and Maj reuses the previous
// round's a ^ b.
#define RNDWK(a, b, c, d, e, f, g, h, t)               \
    do {                                               \
        const uint64_t hk = h + wk[t];                 \
        const uint64_t dh = d + hk;                    \
        const uint64_t ch = (((f) ^ (g)) & (e)) ^ (g); \
        const uint64_t s1 = S1(e);                     \
        const uint64_t T1 = (hk + ch) + s1;            \
        d = (dh + ch) + s1;                            \
        const uint64_t ab = a ^ b;                     \
        const uint64_t maj = b ^ (ab & bc);            \
        bc = ab;                                       \
        h = T1 + (S0(a) + maj);                        \
    } while (0)

SHA512_FAST_TARGET inline void rounds_wk(uint64_t *hs, const uint64_t *wk)
{
    uint64_t a = hs[0], b = hs[1], c = hs[2], d = hs[3], e = hs[4], f = hs[5], g = hs[6], h = hs[7];
    uint64_t bc = b ^ c;
#pragma GCC unroll 10
    for (int t = 0; t < kScheduleWords; t += 8) {
        RNDWK(a, b, c, d, e, f, g, h, t);
        RNDWK(h, a, b, c, d, e, f, g, t + 1);
        RNDWK(g, h, a, b, c, d, e, f, t + 2);
        RNDWK(f, g, h, a, b, c, d, e, t + 3);
        RNDWK(e, f, g, h, a, b, c, d, t + 4);
        RNDWK(d, e, f, g, h, a, b, c, t + 5);
        RNDWK(c, d, e, f, g, h, a, b, t + 6);
        RNDWK(b, c, d, e, f, g, h, a, t + 7);
    }
    hs[0] += a;
    hs[1] += b;
    hs[2] += c;
    hs[3] += d;
    hs[4] += e;
    hs[5] += f;
    hs[6] += g;
    hs[7] += h;
}

SHA512_FAST_TARGET void blocks_avx2(uint64_t *hs, const unsigned char *data, size_t blocks)
{
    alignas(32) uint64_t wk[2][kScheduleWords];
    while (blocks > 0) {
        // A lone last block is scheduled twice; the second copy is unused.
        const unsigned char *second = blocks > 1 ? data + kBlockBytes : data;
        schedule_pair(data, second, wk[0], wk[1]);
        rounds_wk(hs, wk[0]);
        if (blocks > 1)
            rounds_wk(hs, wk[1]);
        const size_t done = blocks > 1 ? 2 : 1;
        data += done * kBlockBytes;
        blocks -= done;
    }
    r_mem_cleanse(wk, sizeof(wk));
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
    if (K == kK512 && len > 0 && use_avx2()) {
        blocks_avx2(s->h, data, (len + kBlockBytes - 1) / kBlockBytes);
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
