// AES with the processor's AES instructions: key expansion, the equivalent
// inverse schedule, single blocks, eight-way ECB, CBC, pipelined CTR and the
// XTS kernels. Every function here needs AES-NI (CTR also SSE4.1); the
// records that use them are chosen only when the processor has them. CBC
// decryption also takes the vector AES instructions where the processor
// reports them (checked at each call).
#include <immintrin.h>
#include <wmmintrin.h>

#include <cstring>

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"

#define AESNI_TARGET __attribute__((target("aes,sse4.1,pclmul")))

namespace {

inline __m128i *rk_base(void *schedule)
{
    return reinterpret_cast<__m128i *>((reinterpret_cast<uintptr_t>(schedule) + 16) & ~static_cast<uintptr_t>(15));
}
inline const __m128i *rk_base(const void *schedule)
{
    return reinterpret_cast<const __m128i *>((reinterpret_cast<uintptr_t>(schedule) + 16) &
                                             ~static_cast<uintptr_t>(15));
}
inline int rounds_of(const void *schedule)
{
    int32_t r;
    std::memcpy(&r, schedule, 4);
    return r;
}

AESNI_TARGET inline __m128i expand128_step(__m128i key, __m128i assist)
{
    assist = _mm_shuffle_epi32(assist, 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

AESNI_TARGET void expand128(__m128i *rk, const unsigned char *key)
{
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    rk[0] = k;
#define R_EXP128(i, rc)                                      \
    k = expand128_step(k, _mm_aeskeygenassist_si128(k, rc)); \
    rk[i] = k;
    R_EXP128(1, 0x01)
    R_EXP128(2, 0x02)
    R_EXP128(3, 0x04)
    R_EXP128(4, 0x08)
    R_EXP128(5, 0x10)
    R_EXP128(6, 0x20)
    R_EXP128(7, 0x40)
    R_EXP128(8, 0x80)
    R_EXP128(9, 0x1b)
    R_EXP128(10, 0x36)
#undef R_EXP128
}

// The same schedule with AESENCLAST in place of AESKEYGENASSIST: with the
// last word rotated and copied into all four columns, ShiftRows moves
// nothing and the instruction is SubWord(RotWord(w3)) xor the round
// constant. Cores with AVX run it at a fraction of AESKEYGENASSIST's
// latency, which is the whole cost of a key set up for a short message.
AESNI_TARGET void expand128_enclast(__m128i *rk, const unsigned char *key)
{
    const __m128i rot_splat = _mm_set1_epi32(0x0c0f0e0d);
    __m128i rcon = _mm_set1_epi32(1);
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    rk[0] = k;
    for (int i = 1; i <= 10; ++i) {
        if (i == 9)
            rcon = _mm_set1_epi32(0x1b);
        __m128i t = _mm_aesenclast_si128(_mm_shuffle_epi8(k, rot_splat), rcon);
        rcon = _mm_slli_epi32(rcon, 1);
        k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
        k = _mm_xor_si128(k, _mm_slli_si128(k, 8));
        k = _mm_xor_si128(k, t);
        rk[i] = k;
    }
}

AESNI_TARGET inline void expand192_step(__m128i *t1, __m128i *t2, __m128i *t3)
{
    __m128i t4;
    *t2 = _mm_shuffle_epi32(*t2, 0x55);
    t4 = _mm_slli_si128(*t1, 0x4);
    *t1 = _mm_xor_si128(*t1, t4);
    t4 = _mm_slli_si128(t4, 0x4);
    *t1 = _mm_xor_si128(*t1, t4);
    t4 = _mm_slli_si128(t4, 0x4);
    *t1 = _mm_xor_si128(*t1, t4);
    *t1 = _mm_xor_si128(*t1, *t2);
    *t2 = _mm_shuffle_epi32(*t1, 0xff);
    t4 = _mm_slli_si128(*t3, 0x4);
    *t3 = _mm_xor_si128(*t3, t4);
    *t3 = _mm_xor_si128(*t3, *t2);
}

AESNI_TARGET void expand192(__m128i *rk, const unsigned char *key)
{
    // 52 words of schedule built from 24-byte steps: w holds 6 words per step.
    uint32_t w[54];
    __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    uint64_t hi;
    std::memcpy(&hi, key + 16, 8);
    __m128i t3 = _mm_cvtsi64_si128(static_cast<long long>(hi));
    __m128i t2;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w), t1);
    std::memcpy(w + 4, &hi, 8);
#define R_EXP192(i, rc)                                             \
    t2 = _mm_aeskeygenassist_si128(t3, rc);                         \
    expand192_step(&t1, &t2, &t3);                                  \
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w + 6 * (i)), t1); \
    {                                                               \
        uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(t3)); \
        std::memcpy(w + 6 * (i) + 4, &lo, 8);                       \
    }
    R_EXP192(1, 0x01)
    R_EXP192(2, 0x02)
    R_EXP192(3, 0x04)
    R_EXP192(4, 0x08)
    R_EXP192(5, 0x10)
    R_EXP192(6, 0x20)
    R_EXP192(7, 0x40)
    R_EXP192(8, 0x80)
#undef R_EXP192
    std::memcpy(rk, w, 13 * 16);
    r_mem_cleanse(w, sizeof w);
}

AESNI_TARGET inline __m128i expand256_a(__m128i k, __m128i assist)
{
    assist = _mm_shuffle_epi32(assist, 0xff);
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, assist);
}

AESNI_TARGET inline __m128i expand256_b(__m128i k1, __m128i k3)
{
    __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k1, 0x00), 0xaa);
    k3 = _mm_xor_si128(k3, _mm_slli_si128(k3, 4));
    k3 = _mm_xor_si128(k3, _mm_slli_si128(k3, 4));
    k3 = _mm_xor_si128(k3, _mm_slli_si128(k3, 4));
    return _mm_xor_si128(k3, t);
}

AESNI_TARGET void expand256(__m128i *rk, const unsigned char *key)
{
    __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    __m128i k3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16));
    rk[0] = k1;
    rk[1] = k3;
#define R_EXP256(i, rc)                                      \
    k1 = expand256_a(k1, _mm_aeskeygenassist_si128(k3, rc)); \
    rk[i] = k1;                                              \
    if ((i) < 14) {                                          \
        k3 = expand256_b(k1, k3);                            \
        rk[(i) + 1] = k3;                                    \
    }
    R_EXP256(2, 0x01)
    R_EXP256(4, 0x02)
    R_EXP256(6, 0x04)
    R_EXP256(8, 0x08)
    R_EXP256(10, 0x10)
    R_EXP256(12, 0x20)
    R_EXP256(14, 0x40)
#undef R_EXP256
}

AESNI_TARGET inline __m128i enc1(__m128i b, const __m128i *rk, int nr)
{
    b = _mm_xor_si128(b, rk[0]);
    for (int r = 1; r < nr; ++r)
        b = _mm_aesenc_si128(b, rk[r]);
    return _mm_aesenclast_si128(b, rk[nr]);
}

AESNI_TARGET inline __m128i dec1(__m128i b, const __m128i *rk, int nr)
{
    b = _mm_xor_si128(b, rk[0]);
    for (int r = 1; r < nr; ++r)
        b = _mm_aesdec_si128(b, rk[r]);
    return _mm_aesdeclast_si128(b, rk[nr]);
}

// n blocks (1..8) interleaved: every round key is applied to all blocks.
template <int N, bool Dec>
AESNI_TARGET inline void crypt_n(__m128i *b, const __m128i *rk, int nr)
{
    const __m128i k0 = rk[0];
    for (int i = 0; i < N; ++i)
        b[i] = _mm_xor_si128(b[i], k0);
    for (int r = 1; r < nr; ++r) {
        const __m128i k = rk[r];
        for (int i = 0; i < N; ++i)
            b[i] = Dec ? _mm_aesdec_si128(b[i], k) : _mm_aesenc_si128(b[i], k);
    }
    const __m128i kl = rk[nr];
    for (int i = 0; i < N; ++i)
        b[i] = Dec ? _mm_aesdeclast_si128(b[i], kl) : _mm_aesenclast_si128(b[i], kl);
}

template <bool Dec>
AESNI_TARGET void crypt_var(__m128i *b, int n, const __m128i *rk, int nr)
{
    switch (n) {
    case 1: crypt_n<1, Dec>(b, rk, nr); break;
    case 2: crypt_n<2, Dec>(b, rk, nr); break;
    case 3: crypt_n<3, Dec>(b, rk, nr); break;
    case 4: crypt_n<4, Dec>(b, rk, nr); break;
    case 5: crypt_n<5, Dec>(b, rk, nr); break;
    case 6: crypt_n<6, Dec>(b, rk, nr); break;
    case 7: crypt_n<7, Dec>(b, rk, nr); break;
    default: crypt_n<8, Dec>(b, rk, nr); break;
    }
}

template <bool Dec>
AESNI_TARGET __attribute__((noinline)) void ecb_multi(const unsigned char *in, unsigned char *out, size_t len,
                                                      const void *schedule)
{
    const __m128i *rk = rk_base(schedule);
    const int nr = rounds_of(schedule);
    size_t n = len / 16;
    const auto *pi = reinterpret_cast<const __m128i *>(in);
    auto *po = reinterpret_cast<__m128i *>(out);
    __m128i b[8];
    const size_t first = n % 8;
    if (first) {
        for (size_t i = 0; i < first; ++i)
            b[i] = _mm_loadu_si128(pi + i);
        crypt_var<Dec>(b, static_cast<int>(first), rk, nr);
        for (size_t i = 0; i < first; ++i)
            _mm_storeu_si128(po + i, b[i]);
        pi += first;
        po += first;
        n -= first;
    }
    for (; n >= 8; n -= 8, pi += 8, po += 8) {
        for (int i = 0; i < 8; ++i)
            b[i] = _mm_loadu_si128(pi + i);
        crypt_n<8, Dec>(b, rk, nr);
        for (int i = 0; i < 8; ++i)
            _mm_storeu_si128(po + i, b[i]);
    }
}

// CBC encryption is one dependent chain of AES rounds per block. The XOR of
// the next plaintext block (and of round key 0) into the chaining value is
// folded into the last round of the previous block: AESENCLAST ends with an
// XOR of its key operand, so AESENCLAST(x, k[NR] ^ P' ^ k[0]) is the next
// block's round-1 input. The ciphertext itself comes from a second
// AESENCLAST beside it, off the chain.
template <int NR>
AESNI_TARGET inline void cbc_enc_loop(const __m128i *pi, __m128i *po, size_t n, const __m128i *rk, __m128i &v)
{
    if (n == 0)
        return;
    __m128i k[NR + 1];
    for (int r = 0; r <= NR; ++r)
        k[r] = rk[r];
    const __m128i k0_last = _mm_xor_si128(k[0], k[NR]);
    __m128i x = _mm_xor_si128(v, _mm_xor_si128(_mm_loadu_si128(pi), k[0]));
    for (size_t i = 0;; ++i) {
        for (int r = 1; r < NR; ++r)
            x = _mm_aesenc_si128(x, k[r]);
        const __m128i c = _mm_aesenclast_si128(x, k[NR]);
        _mm_storeu_si128(po + i, c);
        if (i + 1 == n) {
            v = c;
            break;
        }
        x = _mm_aesenclast_si128(x, _mm_xor_si128(_mm_loadu_si128(pi + i + 1), k0_last));
    }
    r_mem_cleanse(k, sizeof k);
}

#define VAES2_TARGET __attribute__((target("avx2,avx,vaes,aes,sse4.1")))

// CBC decryption of sixteen blocks at a time with the vector AES
// instructions, two blocks per 256-bit register: the blocks are
// independent, so the wider instructions double the blocks in flight. As in
// the eight-way AES-NI loop, the XOR with the previous ciphertext block is
// folded into the last round key, and every input of a group is read before
// any of its outputs is written (the data may be decrypted in place); the
// chaining value of the next group stays in a register. groups > 0.
template <int NR>
VAES2_TARGET void cbc_dec_vaes2(const __m128i *pi, __m128i *po, size_t groups, const __m128i *rk, __m128i &v)
{
    __m256i k[NR + 1];
    for (int r = 0; r <= NR; ++r)
        k[r] = _mm256_broadcastsi128_si256(rk[r]);
    for (; groups; --groups, pi += 16, po += 16) {
        __m256i b[8], prev[8];
        for (int i = 0; i < 8; ++i)
            b[i] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(pi + 2 * i)), k[0]);
        prev[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(v), _mm_loadu_si128(pi), 1);
        for (int i = 1; i < 8; ++i)
            prev[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pi + 2 * i - 1));
        v = _mm_loadu_si128(pi + 15);
        for (int r = 1; r < NR; ++r)
            for (int i = 0; i < 8; ++i)
                b[i] = _mm256_aesdec_epi128(b[i], k[r]);
        for (int i = 0; i < 8; ++i)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(po + 2 * i),
                                _mm256_aesdeclast_epi128(b[i], _mm256_xor_si256(k[NR], prev[i])));
    }
    r_mem_cleanse(k, sizeof k);
    _mm256_zeroupper();
}

bool has_vaes2()
{
    return r_cpu_feature_test(R_CPU_FEATURE_VAES) && r_cpu_feature_test(R_CPU_FEATURE_AVX2);
}

inline void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// One group of eight counter blocks in flight. The counter blocks are made
// from the current one by adding 0..7 to its last byte when that byte cannot
// carry inside the group (31 groups in 32), else by inserting each 32-bit
// counter value. The input is XORed into the last round key so that the
// last round writes the output directly.
template <int NR>
AESNI_TARGET inline void ctr_group8(const __m128i *pi, __m128i *po, const __m128i *k, __m128i ctr, uint32_t f)
{
    __m128i b[8];
    if ((f & 0xffu) <= 0xf8u) {
        const __m128i one = _mm_set_epi8(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        __m128i c = ctr;
        for (int i = 0; i < 8; ++i) {
            b[i] = _mm_xor_si128(c, k[0]);
            c = _mm_add_epi8(c, one);
        }
    } else {
        b[0] = _mm_xor_si128(ctr, k[0]);
        for (int i = 1; i < 8; ++i)
            b[i] = _mm_xor_si128(_mm_insert_epi32(ctr, static_cast<int>(__builtin_bswap32(f + i)), 3), k[0]);
    }
    for (int r = 1; r < NR; ++r) {
        const __m128i kr = k[r];
        for (int i = 0; i < 8; ++i)
            b[i] = _mm_aesenc_si128(b[i], kr);
    }
    for (int i = 0; i < 8; ++i)
        _mm_storeu_si128(po + i, _mm_aesenclast_si128(b[i], _mm_xor_si128(k[NR], _mm_loadu_si128(pi + i))));
}

template <int NR>
AESNI_TARGET void ctr_loop(const unsigned char *in, unsigned char *out, size_t n, const __m128i *rkp,
                           unsigned char *counter)
{
    __m128i k[NR + 1];
    for (int r = 0; r <= NR; ++r)
        k[r] = rkp[r];
    __m128i ctr = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counter));
    uint32_t f = static_cast<uint32_t>(counter[12]) << 24 | static_cast<uint32_t>(counter[13]) << 16 |
                 static_cast<uint32_t>(counter[14]) << 8 | counter[15];
    const auto *pi = reinterpret_cast<const __m128i *>(in);
    auto *po = reinterpret_cast<__m128i *>(out);
    size_t first = n % 8;
    for (; first; --first, --n, ++pi, ++po) {
        __m128i x = _mm_xor_si128(ctr, k[0]);
        for (int r = 1; r < NR; ++r)
            x = _mm_aesenc_si128(x, k[r]);
        _mm_storeu_si128(po, _mm_aesenclast_si128(x, _mm_xor_si128(k[NR], _mm_loadu_si128(pi))));
        ++f;
        ctr = _mm_insert_epi32(ctr, static_cast<int>(__builtin_bswap32(f)), 3);
    }
    // Groups of eight counter blocks, differing only in bytes 12-15.
    for (; n >= 8; n -= 8, pi += 8, po += 8) {
        ctr_group8<NR>(pi, po, k, ctr, f);
        f += 8;
        ctr = _mm_insert_epi32(ctr, static_cast<int>(__builtin_bswap32(f)), 3);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counter), ctr);
    put_be32(counter + 12, f);
    r_mem_cleanse(k, sizeof k);
}

AESNI_TARGET inline __m128i xts_double(__m128i t)
{
    // Doubling in GF(2^128), little-endian: shift both 64-bit lanes left by
    // one, carry the low lane's top bit into the high lane and reduce the
    // high lane's top bit with 0x87.
    const __m128i sign = _mm_srai_epi32(_mm_shuffle_epi32(t, 0x93), 31);
    const __m128i fix = _mm_and_si128(sign, _mm_set_epi32(1, 1, 1, 0x87));
    // sign lanes: lane0 <- t.lane3 sign (reduction), lane1 <- t.lane0 (unused),
    // lane2 <- t.lane1 (carry into high qword), lane3 <- t.lane2 (unused).
    const __m128i masked = _mm_and_si128(fix, _mm_set_epi32(0, -1, 0, -1));
    return _mm_xor_si128(_mm_add_epi64(t, t), masked);
}

template <bool Dec>
AESNI_TARGET __attribute__((noinline)) void xts_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                                       const void *schedule, unsigned char *tweak)
{
    const __m128i *rk = rk_base(schedule);
    const int nr = rounds_of(schedule);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tweak));
    const auto *pi = reinterpret_cast<const __m128i *>(in);
    auto *po = reinterpret_cast<__m128i *>(out);
    size_t n = len / 16;
    for (size_t s = n % 4; s; --s, --n, ++pi, ++po) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128(pi), t);
        x = Dec ? dec1(x, rk, nr) : enc1(x, rk, nr);
        _mm_storeu_si128(po, _mm_xor_si128(x, t));
        t = xts_double(t);
    }
    for (; n >= 4; n -= 4, pi += 4, po += 4) {
        __m128i tw[4], b[4];
        tw[0] = t;
        tw[1] = xts_double(tw[0]);
        tw[2] = xts_double(tw[1]);
        tw[3] = xts_double(tw[2]);
        t = xts_double(tw[3]);
        for (int i = 0; i < 4; ++i)
            b[i] = _mm_xor_si128(_mm_loadu_si128(pi + i), tw[i]);
        crypt_n<4, Dec>(b, rk, nr);
        for (int i = 0; i < 4; ++i)
            _mm_storeu_si128(po + i, _mm_xor_si128(b[i], tw[i]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(tweak), t);
}

// The kernels below keep round keys in registers and in copies on their own
// stack, and the compiler saves those registers to further slots of their
// frames that no local names: each entry point runs its kernel as a call of
// its own (never inlined) and then wipes the stack that call used. The widest
// frame, the sixteen-block CBC decryption's, is about 1 KiB; an instrumented
// build's frames are larger.
constexpr size_t kKernelStack = 2048;

AESNI_TARGET __attribute__((noinline)) void expand_key(void *schedule, const unsigned char *key, unsigned int key_len)
{
    const int32_t rounds = static_cast<int32_t>(key_len / 4 + 6);
    const int32_t klen = static_cast<int32_t>(key_len);
    std::memcpy(schedule, &rounds, 4);
    std::memcpy(static_cast<unsigned char *>(schedule) + 4, &klen, 4);
    __m128i *rk = rk_base(schedule);
    if (key_len == 16 && r_cpu_feature_test(R_CPU_FEATURE_AVX))
        expand128_enclast(rk, key);
    else if (key_len == 16)
        expand128(rk, key);
    else if (key_len == 24)
        expand192(rk, key);
    else
        expand256(rk, key);
}

AESNI_TARGET __attribute__((noinline)) void decrypt_schedule(void *dst, const void *src)
{
    const int nr = rounds_of(src);
    const __m128i *s = rk_base(src);
    __m128i *d = rk_base(dst);
    // Through a copy, so that dst may be src.
    __m128i tmp[15] = {};
    for (int r = 0; r <= nr; ++r)
        tmp[r] = s[r];
    d[0] = tmp[nr];
    d[nr] = tmp[0];
    for (int i = 1; i < nr; ++i)
        d[i] = _mm_aesimc_si128(tmp[nr - i]);
    r_mem_cleanse(tmp, sizeof tmp);
    int32_t r32 = nr;
    std::memcpy(dst, &r32, 4);
}

AESNI_TARGET __attribute__((noinline)) void cbc_encrypt(const unsigned char *in, unsigned char *out, size_t n,
                                                        const void *schedule, unsigned char *iv)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(iv));
    const auto *pi = reinterpret_cast<const __m128i *>(in);
    auto *po = reinterpret_cast<__m128i *>(out);
    const __m128i *rk = rk_base(schedule);
    switch (rounds_of(schedule)) {
    case 10: cbc_enc_loop<10>(pi, po, n, rk, v); break;
    case 12: cbc_enc_loop<12>(pi, po, n, rk, v); break;
    default: cbc_enc_loop<14>(pi, po, n, rk, v); break;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(iv), v);
}

AESNI_TARGET __attribute__((noinline)) void cbc_decrypt(const unsigned char *in, unsigned char *out, size_t n,
                                                        const void *schedule, unsigned char *iv)
{
    const __m128i *rk = rk_base(schedule);
    const int nr = rounds_of(schedule);
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(iv));
    const auto *pi = reinterpret_cast<const __m128i *>(in);
    auto *po = reinterpret_cast<__m128i *>(out);
    // Whole groups of sixteen go through the vector AES loop where the
    // processor has it, the rest through the AES-NI loops below.
    if (n >= 16 && has_vaes2()) {
        const size_t groups = n / 16;
        switch (nr) {
        case 10: cbc_dec_vaes2<10>(pi, po, groups, rk, v); break;
        case 12: cbc_dec_vaes2<12>(pi, po, groups, rk, v); break;
        default: cbc_dec_vaes2<14>(pi, po, groups, rk, v); break;
        }
        pi += 16 * groups;
        po += 16 * groups;
        n -= 16 * groups;
    }
    for (size_t s = n % 8; s; --s, --n, ++pi, ++po) {
        const __m128i c = _mm_loadu_si128(pi);
        const __m128i p = _mm_xor_si128(dec1(c, rk, nr), v);
        v = c;
        _mm_storeu_si128(po, p);
    }
    // Groups of eight: the XOR with the previous ciphertext block is folded
    // into the last round key of each block (AESDECLAST ends with an XOR of
    // its key operand); all eight inputs are read before any output is
    // written, so the data may be decrypted in place.
    const __m128i k0 = rk[0], kl = rk[nr];
    for (; n >= 8; n -= 8, pi += 8, po += 8) {
        __m128i c[8], b[8];
        for (int i = 0; i < 8; ++i) {
            c[i] = _mm_loadu_si128(pi + i);
            b[i] = _mm_xor_si128(c[i], k0);
        }
        for (int r = 1; r < nr; ++r) {
            const __m128i k = rk[r];
            for (int i = 0; i < 8; ++i)
                b[i] = _mm_aesdec_si128(b[i], k);
        }
        _mm_storeu_si128(po, _mm_aesdeclast_si128(b[0], _mm_xor_si128(kl, v)));
        for (int i = 1; i < 8; ++i)
            _mm_storeu_si128(po + i, _mm_aesdeclast_si128(b[i], _mm_xor_si128(kl, c[i - 1])));
        v = c[7];
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(iv), v);
}

AESNI_TARGET __attribute__((noinline)) void ctr_blocks(const unsigned char *in, unsigned char *out, size_t n,
                                                       const void *schedule, unsigned char *counter)
{
    const __m128i *rk = rk_base(schedule);
    switch (rounds_of(schedule)) {
    case 10: ctr_loop<10>(in, out, n, rk, counter); break;
    case 12: ctr_loop<12>(in, out, n, rk, counter); break;
    default: ctr_loop<14>(in, out, n, rk, counter); break;
    }
}

// Runs a kernel over the whole blocks of len bytes (none: nothing to do),
// then wipes the stack it used.
template <void (*Kernel)(const unsigned char *, unsigned char *, size_t, const void *, unsigned char *)>
void whole_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule, unsigned char *state)
{
    if (len / 16 == 0)
        return;
    Kernel(in, out, len / 16, schedule, state);
    r_mem_cleanse_stack(kKernelStack);
}

// One block in place. Its callers go a block at a time (CFB, OFB, an XTS
// tweak, a mode's last block), too often for a stack wipe each, so the
// instructions read every round key straight from the schedule: no key passes
// through a register or a local, which an unoptimised build would keep in its
// frame (there every intrinsic's arguments have a slot).
// clang-format off
#define AES_NI_ONE_BLOCK(round, last)     \
    "movdqu (%[b]), %%xmm0\n\t"           \
    "pxor (%[k]), %%xmm0\n"               \
    "1:\n\t"                              \
    "add $16, %[k]\n\t"                   \
    round " (%[k]), %%xmm0\n\t"           \
    "dec %[n]\n\t"                        \
    "jnz 1b\n\t"                          \
    last " 16(%[k]), %%xmm0\n\t"          \
    "movdqu %%xmm0, (%[b])"
// clang-format on

template <bool Dec>
void one_block(unsigned char *block, const void *schedule)
{
    const __m128i *rk = rk_base(schedule);  // 16-byte aligned, as the memory operands need
    long middle = rounds_of(schedule) - 1;
    if (Dec)
        __asm__ __volatile__(AES_NI_ONE_BLOCK("aesdec", "aesdeclast")
                             : [k] "+r"(rk), [n] "+r"(middle)
                             : [b] "r"(block)
                             : "xmm0", "memory", "cc");
    else
        __asm__ __volatile__(AES_NI_ONE_BLOCK("aesenc", "aesenclast")
                             : [k] "+r"(rk), [n] "+r"(middle)
                             : [b] "r"(block)
                             : "xmm0", "memory", "cc");
}

#undef AES_NI_ONE_BLOCK

}  // namespace

extern "C" {

int ri_aes_ni_expand_key(void *schedule, const unsigned char *key, unsigned int key_len)
{
    expand_key(schedule, key, key_len);
    r_mem_cleanse_stack(kKernelStack);
    return 0;
}

void ri_aes_ni_decrypt_schedule(void *dst, const void *src)
{
    decrypt_schedule(dst, src);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_aes_ni_encrypt_blocks(unsigned char *block, const void *schedule)
{
    one_block<false>(block, schedule);
}

void ri_aes_ecb_x86_intel_decrypt_blocks(unsigned char *block, const void *schedule)
{
    one_block<true>(block, schedule);
}

void ri_aes_ni_ecb_encrypt_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 R_CK_BLOCK_FN)
{
    ecb_multi<false>(in, out, len, schedule);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_aes_ni_ecb_decrypt_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 R_CK_BLOCK_FN)
{
    ecb_multi<true>(in, out, len, schedule);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_aes_cbc_x86_intel_len_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                             const void *schedule, unsigned char *iv)
{
    whole_blocks<cbc_encrypt>(in, out, len, schedule, iv);
}

void ri_aes_cbc_x86_intel_len_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                             const void *schedule, unsigned char *iv)
{
    whole_blocks<cbc_decrypt>(in, out, len, schedule, iv);
}

void ri_aes_ctr_x86_intel_len_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                             const void *schedule, unsigned char *counter)
{
    whole_blocks<ctr_blocks>(in, out, len, schedule, counter);
}

void ri_xts_aesni_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak)
{
    xts_blocks<false>(in, out, len, schedule, tweak);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_xts_aesni_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                          unsigned char *tweak)
{
    xts_blocks<true>(in, out, len, schedule, tweak);
    r_mem_cleanse_stack(kKernelStack);
}

void ri_aes_ni_xts_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *tweak)
{
    ri_xts_aesni_encrypt(in, out, len, schedule, tweak);
}

void ri_aes_ni_xts_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                  unsigned char *tweak)
{
    ri_xts_aesni_decrypt(in, out, len, schedule, tweak);
}

}  // extern "C"
