// SHA-3 cores (FIPS 202): Keccak-f[1600] absorbing whole rate blocks; the
// lanes are kept in local variables across the blocks of one call.
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

namespace {

const uint64_t kRC[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

struct State3 {
    uint64_t lane[25];
    uint32_t rate;
};

inline uint64_t rol(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

// One round on the lane array in place (theta, rho and pi, chi, iota).
inline void round(uint64_t *A, uint64_t rc)
{
    uint64_t C[5], D[5];
    for (int x = 0; x < 5; x++)
        C[x] = A[x] ^ A[x + 5] ^ A[x + 10] ^ A[x + 15] ^ A[x + 20];
    for (int x = 0; x < 5; x++)
        D[x] = C[(x + 4) % 5] ^ rol(C[(x + 1) % 5], 1);
    static const int kRho[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43,
                                 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};
    uint64_t B[25];
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++) {
            // pi: B[y, 2x + 3y] = rot(A[x, y])
            const int i = x + 5 * y;
            B[y + 5 * ((2 * x + 3 * y) % 5)] = rol(A[i] ^ D[x], kRho[i]);
        }
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++)
            A[x + 5 * y] = B[x + 5 * y] ^ (~B[(x + 1) % 5 + 5 * y] & B[(x + 2) % 5 + 5 * y]);
    A[0] ^= rc;
}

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

int ri_sha3_224_init(void *state, int mode, const R_CK_DIGEST_CORE *) { return init_rate(state, mode, 144); }
int ri_sha3_256_init(void *state, int mode, const R_CK_DIGEST_CORE *) { return init_rate(state, mode, 136); }
int ri_sha3_384_init(void *state, int mode, const R_CK_DIGEST_CORE *) { return init_rate(state, mode, 104); }
int ri_sha3_512_init(void *state, int mode, const R_CK_DIGEST_CORE *) { return init_rate(state, mode, 72); }
int ri_sha3_224_final(void *state, unsigned char *out) { return write_lanes(state, out, 28); }
int ri_sha3_256_final(void *state, unsigned char *out) { return write_lanes(state, out, 32); }
int ri_sha3_384_final(void *state, unsigned char *out) { return write_lanes(state, out, 48); }
int ri_sha3_512_final(void *state, unsigned char *out) { return write_lanes(state, out, 64); }

// Absorbs as many whole rate blocks as len holds; returns the bytes taken.
int ri_sha3_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    State3 *s = static_cast<State3 *>(state);
    const uint32_t rate = s->rate;
    if (rate == 0 || len < rate)
        return 0;
    uint64_t A[25];
    memcpy(A, s->lane, sizeof(A));
    size_t done = 0;
    const uint32_t lanes = rate / 8;
    while (len - done >= rate) {
        for (uint32_t i = 0; i < lanes; i++) {
            uint64_t v;
            memcpy(&v, data + done + 8 * i, 8);
            A[i] ^= v;
        }
        for (int r = 0; r < 24; r += 2) {
            round(A, kRC[r]);
            round(A, kRC[r + 1]);
        }
        done += rate;
    }
    memcpy(s->lane, A, sizeof(A));
    r_mem_cleanse(A, sizeof(A));
    return (int)done;
}

}  // extern "C"
