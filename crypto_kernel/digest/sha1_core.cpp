// SHA-1 cores in portable integer code ("sha1 ck 64", "sha1 786p 64") and
// the final routine shared by every SHA-1 record but the SHA-extension one.
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

namespace {

// n must lie in 1..31: a count of 0 would shift right by 32, which is undefined for a 32-bit
// value. The rounds and the schedule use 1, 5 and 30.
inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Takes the bit of c where b is 1 and the bit of d where b is 0, without needing a NOT.
#define SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define SHA1_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define SHA1_K0 0x5a827999u
#define SHA1_K1 0x6ed9eba1u
#define SHA1_K2 0x8f1bbcdcu
#define SHA1_K3 0xca62c1d6u

// Rolling 16-word window: W[t] for t >= 16 is formed in place.
#define W16(t) (w[(t)&15] = rol(w[((t)-3) & 15] ^ w[((t)-8) & 15] ^ w[((t)-14) & 15] ^ w[(t)&15], 1))
// A round changes only e and b; the caller renames the variables for the next round instead of
// moving five values. The macro expands to two statements, so it cannot be the body of an unbraced
// if.
#define R0(a, b, c, d, e, t)                            \
    e += rol(a, 5) + SHA1_F0(b, c, d) + w[t] + SHA1_K0; \
    b = rol(b, 30)
// W16 overwrites w[t-16] with W[t], so it must run once per round and in rising order of t. For t
// = 16 it sets w[0] from w[13], w[8], w[2] and the old w[0].
#define R1(a, b, c, d, e, t)                              \
    e += rol(a, 5) + SHA1_F0(b, c, d) + W16(t) + SHA1_K0; \
    b = rol(b, 30)
#define R2(a, b, c, d, e, t)                              \
    e += rol(a, 5) + SHA1_F1(b, c, d) + W16(t) + SHA1_K1; \
    b = rol(b, 30)
#define R3(a, b, c, d, e, t)                              \
    e += rol(a, 5) + SHA1_F2(b, c, d) + W16(t) + SHA1_K2; \
    b = rol(b, 30)
#define R4(a, b, c, d, e, t)                              \
    e += rol(a, 5) + SHA1_F1(b, c, d) + W16(t) + SHA1_K3; \
    b = rol(b, 30)
// Each round shifts the argument names by one place, so after five rounds every value is back
// under its first name and the next group can start with a again.
#define FIVE(R, t)             \
    R(a, b, c, d, e, (t));     \
    R(e, a, b, c, d, (t) + 1); \
    R(d, e, a, b, c, (t) + 2); \
    R(c, d, e, a, b, (t) + 3); \
    R(b, c, d, e, a, (t) + 4)

}  // namespace

extern "C" {

// With bit 0 of mode set, the state is left exactly as it was and the call still succeeds.
int ri_sha1_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    if (mode & 1)
        return 0;
    uint32_t *h = static_cast<uint32_t *>(state);
    h[0] = 0x67452301u;
    h[1] = 0xefcdab89u;
    h[2] = 0x98badcfeu;
    h[3] = 0x10325476u;
    h[4] = 0xc3d2e1f0u;
    return 0;
}

int ri_sha1_final(void *state, unsigned char *out)
{
    const uint32_t *h = static_cast<const uint32_t *>(state);
    for (int i = 0; i < 5; i++)
        ri_store_be32(out + 4 * i, h[i]);
    return 0;
}

// The test comes after the work, so one 64-byte block is read even when len is 0, and a partial
// tail counts as a full block. A len of 128 goes to 64 and then 0, which makes two blocks.
int ri_sha1_ck_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    uint32_t *h = static_cast<uint32_t *>(state);
    uint32_t H0 = h[0], H1 = h[1], H2 = h[2], H3 = h[3], H4 = h[4];
    do {
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = ri_load_be32(data + 4 * i);
        uint32_t a = H0, b = H1, c = H2, d = H3, e = H4;
        FIVE(R0, 0);
        FIVE(R0, 5);
        FIVE(R0, 10);
        // Round 15 is the last to use a message word directly, so this group of five is written
        // out to switch from R0 to R1 midway. The names keep rotating, and round 20 starts with a
        // again.
        R0(a, b, c, d, e, 15);
        R1(e, a, b, c, d, 16);
        R1(d, e, a, b, c, 17);
        R1(c, d, e, a, b, 18);
        R1(b, c, d, e, a, 19);
        FIVE(R2, 20);
        FIVE(R2, 25);
        FIVE(R2, 30);
        FIVE(R2, 35);
        FIVE(R3, 40);
        FIVE(R3, 45);
        FIVE(R3, 50);
        FIVE(R3, 55);
        FIVE(R4, 60);
        FIVE(R4, 65);
        FIVE(R4, 70);
        FIVE(R4, 75);
        H0 += a;
        H1 += b;
        H2 += c;
        H3 += d;
        H4 += e;
        data += 64;
        len = len > 64 ? len - 64 : 0;
    } while (len > 0);
    h[0] = H0;
    h[1] = H1;
    h[2] = H2;
    h[3] = H3;
    h[4] = H4;
    return 0;
}

// The same function arranged differently: the whole 80-word schedule is
// expanded first, then the rounds run over it with rotating variables.
int ri_sha1_786p_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    uint32_t *h = static_cast<uint32_t *>(state);
    do {
        uint32_t W[80];
        for (int t = 0; t < 16; t++)
            W[t] = ri_load_be32(data + 4 * t);
        // Each word depends on earlier ones, the nearest three places back, so t must rise. W[16]
        // comes from W[13], W[8], W[2] and W[0].
        for (int t = 16; t < 80; t++)
            W[t] = rol(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; t++) {
            uint32_t f, k;
            if (t < 20) {
                f = SHA1_F0(b, c, d);
                k = SHA1_K0;
            } else if (t < 40) {
                f = SHA1_F1(b, c, d);
                k = SHA1_K1;
            } else if (t < 60) {
                f = SHA1_F2(b, c, d);
                k = SHA1_K2;
            } else {
                f = SHA1_F1(b, c, d);
                k = SHA1_K3;
            }
            // The sum needs the old a and e, so it is formed before the moves below, which run
            // from e down to a so that no value is overwritten before it is copied.
            const uint32_t tmp = rol(a, 5) + f + e + k + W[t];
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
        data += 64;
        len = len > 64 ? len - 64 : 0;
    } while (len > 0);
    return 0;
}

}  // extern "C"
