// SHA-3 cores (FIPS 202): Keccak-f[1600] absorbing whole rate blocks straight
// from the caller's data; the rounds alternate between the state's lanes and
// a second array, a plane at a time.
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

namespace {

const uint64_t kRC[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull, 0x000000000000808bull,
    0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull, 0x000000000000008aull, 0x0000000000000088ull,
    0x0000000080008009ull, 0x000000008000000aull, 0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull,
    0x8000000000008003ull, 0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

struct State3 {
    uint64_t lane[25];
    uint32_t rate;
};

inline uint64_t load_le64(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, 8);  // lanes are little-endian, as is this host
    return v;
}

// One round reads the 25 lanes from one array and writes them to another,
// a plane of five at a time: the five lanes entering a plane of chi are
// loaded (combined with their theta column value) and rotated, chi and iota
// give the five results, which are stored and folded into the next round's
// column parities. Lanes stay in memory and only the ten parity and theta
// words, the five lanes of the plane and a temporary need registers, so
// nothing spills; a round is about 150 instructions.
#define KECCAK_ROTL(x, n) ((n) == 0 ? (x) : (((x) << (n)) | ((x) >> (64 - (n)))))
#define KECCAK_PLANE(A, E, o, i0, d0, r0, i1, d1, r1, i2, d2, r2, i3, d3, r3, i4, d4, r4, first, rc) \
    do {                                                                                             \
        const uint64_t B0 = KECCAK_ROTL(A[i0] ^ d0, r0);                                             \
        const uint64_t B1 = KECCAK_ROTL(A[i1] ^ d1, r1);                                             \
        const uint64_t B2 = KECCAK_ROTL(A[i2] ^ d2, r2);                                             \
        const uint64_t B3 = KECCAK_ROTL(A[i3] ^ d3, r3);                                             \
        const uint64_t B4 = KECCAK_ROTL(A[i4] ^ d4, r4);                                             \
        const uint64_t E0 = B0 ^ (~B1 & B2) ^ (rc);                                                  \
        const uint64_t E1 = B1 ^ (~B2 & B3);                                                         \
        const uint64_t E2 = B2 ^ (~B3 & B4);                                                         \
        const uint64_t E3 = B3 ^ (~B4 & B0);                                                         \
        const uint64_t E4 = B4 ^ (~B0 & B1);                                                         \
        E[(o) + 0] = E0;                                                                             \
        E[(o) + 1] = E1;                                                                             \
        E[(o) + 2] = E2;                                                                             \
        E[(o) + 3] = E3;                                                                             \
        E[(o) + 4] = E4;                                                                             \
        if (first) {                                                                                 \
            c0 = E0;                                                                                 \
            c1 = E1;                                                                                 \
            c2 = E2;                                                                                 \
            c3 = E3;                                                                                 \
            c4 = E4;                                                                                 \
        } else {                                                                                     \
            c0 ^= E0;                                                                                \
            c1 ^= E1;                                                                                \
            c2 ^= E2;                                                                                \
            c3 ^= E3;                                                                                \
            c4 ^= E4;                                                                                \
        }                                                                                            \
    } while (0)

// A round from A to E; c0-c4 hold A's column parities on entry and E's on
// exit.
#define KECCAK_ROUND(A, E, rc)                                                                      \
    do {                                                                                            \
        const uint64_t d0 = c4 ^ KECCAK_ROTL(c1, 1);                                                \
        const uint64_t d1 = c0 ^ KECCAK_ROTL(c2, 1);                                                \
        const uint64_t d2 = c1 ^ KECCAK_ROTL(c3, 1);                                                \
        const uint64_t d3 = c2 ^ KECCAK_ROTL(c4, 1);                                                \
        const uint64_t d4 = c3 ^ KECCAK_ROTL(c0, 1);                                                \
        KECCAK_PLANE(A, E, 0, 0, d0, 0, 6, d1, 44, 12, d2, 43, 18, d3, 21, 24, d4, 14, true, rc);   \
        KECCAK_PLANE(A, E, 5, 3, d3, 28, 9, d4, 20, 10, d0, 3, 16, d1, 45, 22, d2, 61, false, 0);   \
        KECCAK_PLANE(A, E, 10, 1, d1, 1, 7, d2, 6, 13, d3, 25, 19, d4, 8, 20, d0, 18, false, 0);    \
        KECCAK_PLANE(A, E, 15, 4, d4, 27, 5, d0, 36, 11, d1, 10, 17, d2, 15, 23, d3, 56, false, 0); \
        KECCAK_PLANE(A, E, 20, 2, d2, 62, 8, d3, 55, 14, d4, 39, 15, d0, 41, 21, d1, 2, false, 0);  \
    } while (0)

// Absorbs whole rate blocks into lane; returns the bytes taken.
inline __attribute__((always_inline)) size_t absorb(uint64_t *__restrict lane, const unsigned char *data, size_t len,
                                                    uint32_t rate)
{
    const uint32_t lanes = rate / 8;
    uint64_t other[25];
    // The second array must stay in memory: a round reads and writes lanes
    // by position, and held in registers they would spill.
    uint64_t *__restrict E = other;
    __asm__("" : : "r"(E) : "memory");
    size_t done = 0;
    while (len - done >= rate) {
        for (uint32_t i = 0; i < lanes; i++)
            lane[i] ^= load_le64(data + 8 * i);
        uint64_t c0 = lane[0] ^ lane[5] ^ lane[10] ^ lane[15] ^ lane[20];
        uint64_t c1 = lane[1] ^ lane[6] ^ lane[11] ^ lane[16] ^ lane[21];
        uint64_t c2 = lane[2] ^ lane[7] ^ lane[12] ^ lane[17] ^ lane[22];
        uint64_t c3 = lane[3] ^ lane[8] ^ lane[13] ^ lane[18] ^ lane[23];
        uint64_t c4 = lane[4] ^ lane[9] ^ lane[14] ^ lane[19] ^ lane[24];
#pragma GCC unroll 1
        for (int r = 0; r < 24; r += 2) {
            KECCAK_ROUND(lane, E, kRC[r]);
            KECCAK_ROUND(E, lane, kRC[r + 1]);
        }
        data += rate;
        done += rate;
    }
    r_mem_cleanse(other, sizeof(other));
    return done;
}

size_t absorb_portable(uint64_t *lane, const unsigned char *data, size_t len, uint32_t rate)
{
    return absorb(lane, data, len, rate);
}

#if defined(__x86_64__)
__attribute__((target("bmi,bmi2"))) size_t absorb_bmi(uint64_t *lane, const unsigned char *data, size_t len,
                                                      uint32_t rate)
{
    return absorb(lane, data, len, rate);
}

bool use_bmi()
{
    return r_cpu_feature_test(R_CPU_FEATURE_BMI1) && r_cpu_feature_test(R_CPU_FEATURE_BMI2);
}
#endif

int init_rate(void *state, int mode, uint32_t rate)
{
    State3 *s = static_cast<State3 *>(state);
    if (!(mode & 1))
        memset(s->lane, 0, sizeof(s->lane));
    s->rate = rate;
    return 0;
}

int write_lanes(const void *state, unsigned char *out, int n)
{
    // Lanes are little-endian in memory on this host.
    memcpy(out, static_cast<const State3 *>(state)->lane, n);
    return 0;
}

}  // namespace

extern "C" {

int ri_sha3_224_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    return init_rate(state, mode, 144);
}
int ri_sha3_256_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    return init_rate(state, mode, 136);
}
int ri_sha3_384_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    return init_rate(state, mode, 104);
}
int ri_sha3_512_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    return init_rate(state, mode, 72);
}
int ri_sha3_224_final(void *state, unsigned char *out)
{
    return write_lanes(state, out, 28);
}
int ri_sha3_256_final(void *state, unsigned char *out)
{
    return write_lanes(state, out, 32);
}
int ri_sha3_384_final(void *state, unsigned char *out)
{
    return write_lanes(state, out, 48);
}
int ri_sha3_512_final(void *state, unsigned char *out)
{
    return write_lanes(state, out, 64);
}

// Absorbs as many whole rate blocks as len holds; returns the bytes taken.
int ri_sha3_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    State3 *s = static_cast<State3 *>(state);
    const uint32_t rate = s->rate;
    if (rate == 0 || len < rate)
        return 0;
#if defined(__x86_64__)
    const size_t done = use_bmi() ? absorb_bmi(s->lane, data, len, rate) : absorb_portable(s->lane, data, len, rate);
#else
    const size_t done = absorb_portable(s->lane, data, len, rate);
#endif
    return (int)done;
}

}  // extern "C"
