// SHA-3 cores (FIPS 202): Keccak-f[1600] absorbing whole rate blocks; the
// lanes are kept in local variables across the blocks of one call.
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

inline uint64_t rol(uint64_t x, int n)
{
    return n == 0 ? x : (x << n) | (x >> (64 - n));
}

// The permutation on 25 named lanes, fully unrolled: the compiler keeps the
// lanes in registers (and with BMI, turns not-and into ANDN and rotates into
// RORX) instead of indexing an array with computed positions.
#define KECCAK_ROUND(rc)                                 \
    do {                                                 \
        const uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20; \
        const uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21; \
        const uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22; \
        const uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23; \
        const uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24; \
        const uint64_t d0 = c4 ^ rol(c1, 1);             \
        const uint64_t d1 = c0 ^ rol(c2, 1);             \
        const uint64_t d2 = c1 ^ rol(c3, 1);             \
        const uint64_t d3 = c2 ^ rol(c4, 1);             \
        const uint64_t d4 = c3 ^ rol(c0, 1);             \
        const uint64_t b00 = a00 ^ d0;                   \
        const uint64_t b01 = rol(a06 ^ d1, 44);          \
        const uint64_t b02 = rol(a12 ^ d2, 43);          \
        const uint64_t b03 = rol(a18 ^ d3, 21);          \
        const uint64_t b04 = rol(a24 ^ d4, 14);          \
        const uint64_t b05 = rol(a03 ^ d3, 28);          \
        const uint64_t b06 = rol(a09 ^ d4, 20);          \
        const uint64_t b07 = rol(a10 ^ d0, 3);           \
        const uint64_t b08 = rol(a16 ^ d1, 45);          \
        const uint64_t b09 = rol(a22 ^ d2, 61);          \
        const uint64_t b10 = rol(a01 ^ d1, 1);           \
        const uint64_t b11 = rol(a07 ^ d2, 6);           \
        const uint64_t b12 = rol(a13 ^ d3, 25);          \
        const uint64_t b13 = rol(a19 ^ d4, 8);           \
        const uint64_t b14 = rol(a20 ^ d0, 18);          \
        const uint64_t b15 = rol(a04 ^ d4, 27);          \
        const uint64_t b16 = rol(a05 ^ d0, 36);          \
        const uint64_t b17 = rol(a11 ^ d1, 10);          \
        const uint64_t b18 = rol(a17 ^ d2, 15);          \
        const uint64_t b19 = rol(a23 ^ d3, 56);          \
        const uint64_t b20 = rol(a02 ^ d2, 62);          \
        const uint64_t b21 = rol(a08 ^ d3, 55);          \
        const uint64_t b22 = rol(a14 ^ d4, 39);          \
        const uint64_t b23 = rol(a15 ^ d0, 41);          \
        const uint64_t b24 = rol(a21 ^ d1, 2);           \
        a00 = b00 ^ (~b01 & b02);                        \
        a01 = b01 ^ (~b02 & b03);                        \
        a02 = b02 ^ (~b03 & b04);                        \
        a03 = b03 ^ (~b04 & b00);                        \
        a04 = b04 ^ (~b00 & b01);                        \
        a05 = b05 ^ (~b06 & b07);                        \
        a06 = b06 ^ (~b07 & b08);                        \
        a07 = b07 ^ (~b08 & b09);                        \
        a08 = b08 ^ (~b09 & b05);                        \
        a09 = b09 ^ (~b05 & b06);                        \
        a10 = b10 ^ (~b11 & b12);                        \
        a11 = b11 ^ (~b12 & b13);                        \
        a12 = b12 ^ (~b13 & b14);                        \
        a13 = b13 ^ (~b14 & b10);                        \
        a14 = b14 ^ (~b10 & b11);                        \
        a15 = b15 ^ (~b16 & b17);                        \
        a16 = b16 ^ (~b17 & b18);                        \
        a17 = b17 ^ (~b18 & b19);                        \
        a18 = b18 ^ (~b19 & b15);                        \
        a19 = b19 ^ (~b15 & b16);                        \
        a20 = b20 ^ (~b21 & b22);                        \
        a21 = b21 ^ (~b22 & b23);                        \
        a22 = b22 ^ (~b23 & b24);                        \
        a23 = b23 ^ (~b24 & b20);                        \
        a24 = b24 ^ (~b20 & b21);                        \
        a00 ^= (rc);                                     \
    } while (0)

#define ABSORB_LANE(i)                                  \
    do {                                                \
        if (1##i - 100 < lanes)                         \
            a##i ^= load_le64(data + 8 * (1##i - 100)); \
    } while (0)

// Absorbs whole rate blocks into lane; returns the bytes taken.
inline __attribute__((always_inline)) size_t absorb(uint64_t *lane, const unsigned char *data, size_t len,
                                                    uint32_t rate)
{
    const uint32_t lanes = rate / 8;
    uint64_t a00 = lane[0];
    uint64_t a01 = lane[1];
    uint64_t a02 = lane[2];
    uint64_t a03 = lane[3];
    uint64_t a04 = lane[4];
    uint64_t a05 = lane[5];
    uint64_t a06 = lane[6];
    uint64_t a07 = lane[7];
    uint64_t a08 = lane[8];
    uint64_t a09 = lane[9];
    uint64_t a10 = lane[10];
    uint64_t a11 = lane[11];
    uint64_t a12 = lane[12];
    uint64_t a13 = lane[13];
    uint64_t a14 = lane[14];
    uint64_t a15 = lane[15];
    uint64_t a16 = lane[16];
    uint64_t a17 = lane[17];
    uint64_t a18 = lane[18];
    uint64_t a19 = lane[19];
    uint64_t a20 = lane[20];
    uint64_t a21 = lane[21];
    uint64_t a22 = lane[22];
    uint64_t a23 = lane[23];
    uint64_t a24 = lane[24];
    size_t done = 0;
    while (len - done >= rate) {
        ABSORB_LANE(00);
        ABSORB_LANE(01);
        ABSORB_LANE(02);
        ABSORB_LANE(03);
        ABSORB_LANE(04);
        ABSORB_LANE(05);
        ABSORB_LANE(06);
        ABSORB_LANE(07);
        ABSORB_LANE(08);
        ABSORB_LANE(09);
        ABSORB_LANE(10);
        ABSORB_LANE(11);
        ABSORB_LANE(12);
        ABSORB_LANE(13);
        ABSORB_LANE(14);
        ABSORB_LANE(15);
        ABSORB_LANE(16);
        ABSORB_LANE(17);
        ABSORB_LANE(18);
        ABSORB_LANE(19);
        ABSORB_LANE(20);
        ABSORB_LANE(21);
        ABSORB_LANE(22);
        ABSORB_LANE(23);
        ABSORB_LANE(24);
#pragma GCC unroll 2
        for (int r = 0; r < 24; r++)
            KECCAK_ROUND(kRC[r]);
        data += rate;
        done += rate;
    }
    lane[0] = a00;
    lane[1] = a01;
    lane[2] = a02;
    lane[3] = a03;
    lane[4] = a04;
    lane[5] = a05;
    lane[6] = a06;
    lane[7] = a07;
    lane[8] = a08;
    lane[9] = a09;
    lane[10] = a10;
    lane[11] = a11;
    lane[12] = a12;
    lane[13] = a13;
    lane[14] = a14;
    lane[15] = a15;
    lane[16] = a16;
    lane[17] = a17;
    lane[18] = a18;
    lane[19] = a19;
    lane[20] = a20;
    lane[21] = a21;
    lane[22] = a22;
    lane[23] = a23;
    lane[24] = a24;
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
