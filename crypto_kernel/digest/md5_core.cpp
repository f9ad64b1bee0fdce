// MD5 core (RFC 1321): 64 unrolled steps per block, message words read
// little-endian; shares its initial values and final with MD4.
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

namespace {

// Rotates left by n, which must be 1 to 31, because n = 0 would shift a 32-bit value by 32. The
// steps below use amounts from 4 to 23.
inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Bitwise choice: y where x has a 1, z where it has a 0, done with one AND and two XORs.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step: a, the round function of the other three, a message word and a constant are summed
// modulo 2^32, rotated, and added to b. Only a is written, so the calls rotate the argument order
// instead of moving values between variables.
#define MD5_STEP(f, a, b, c, d, x, t, s) a = b + rol(a + f(b, c, d) + (x) + (t), s)
// The second round's G(b, c, d) = (b & d) | (c & ~d) has disjoint halves, so
// it is added as two terms: c & ~d is ready before b, and the chain from b to
// the next step is one AND and one add shorter than the XOR form.
#define MD5_STEP_G(a, b, c, d, x, t, s)                      \
    do {                                                     \
        const uint32_t early = a + (x) + (t) + ((c) & ~(d)); \
        a = b + rol(early + ((b) & (d)), s);                 \
    } while (0)

}  // namespace

extern "C" {

// Loads the four starting words in host order. When bit 0 of mode is set, the state is left
// untouched and 0 is still returned, so a caller can keep chaining values that are already there.
int ri_md5_init(void *state, int mode, const R_CK_DIGEST_CORE *)
{
    if (mode & 1)
        return 0;
    uint32_t *h = static_cast<uint32_t *>(state);
    h[0] = 0x67452301u;
    h[1] = 0xefcdab89u;
    h[2] = 0x98badcfeu;
    h[3] = 0x10325476u;
    return 0;
}

// Copies the 16 state bytes as they lie in memory, which matches MD5's little-endian output on a
// little-endian processor. No padding happens here, so the last padded block must have been
// processed before; the state itself is not changed.
int ri_md5_final(void *state, unsigned char *out)
{
    memcpy(out, state, 16);
    return 0;
}

// Updates the four chaining words at state with the blocks in data. len must be a positive
// multiple of 64, because the loop body runs before len is tested and each pass reads a full 64
// bytes.
int ri_md5_k8_64_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    uint32_t *h = static_cast<uint32_t *>(state);
    uint32_t A = h[0], B = h[1], C = h[2], D = h[3];
    do {
        uint32_t X[16];
        for (int i = 0; i < 16; i++)
            X[i] = ri_load_le32(data + 4 * i);
        // Work on copies, so that A to D still hold the values from before the block for the
        // additions at the end.
        uint32_t a = A, b = B, c = C, d = D;
        // Round 1 uses the words in order, with rotations 7, 12, 17 and 22 repeating every four
        // steps.
        MD5_STEP(MD5_F, a, b, c, d, X[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[15], 0x49b40821, 22);
        // Round 2 moves on five words per step modulo 16, starting at 1: 1, 6, 11, then 16 wraps
        // to 0. It needs the separate G step macro because its round function is added in two
        // parts.
        MD5_STEP_G(a, b, c, d, X[1], 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, X[6], 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, X[11], 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, X[0], 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, X[5], 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, X[10], 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, X[15], 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, X[4], 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, X[9], 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, X[14], 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, X[3], 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, X[8], 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, X[13], 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, X[2], 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, X[7], 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, X[12], 0x8d2a4c8a, 20);
        // Round 3 moves on three words per step, starting at 5: 5, 8, 11, 14, then 17 wraps to 1.
        MD5_STEP(MD5_H, a, b, c, d, X[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[2], 0xc4ac5665, 23);
        // Round 4 moves on seven words per step, starting at 0: 0, 7, 14, then 21 wraps to 5.
        MD5_STEP(MD5_I, a, b, c, d, X[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[9], 0xeb86d391, 21);
        // Adding the earlier chaining values makes the result depend on the previous blocks in a
        // way the steps alone could be run backwards through. The sums wrap modulo 2^32 as the
        // algorithm requires.
        A += a;
        B += b;
        C += c;
        D += d;
        data += 64;
        // Stops at 0 instead of letting the unsigned length wrap around: len = 128 goes to 64 and
        // then to 0, which is two passes.
        len = len > 64 ? len - 64 : 0;
    } while (len > 0);
    // The chaining values stay in locals across all blocks and are stored once, so state holds the
    // old values until the loop has finished.
    h[0] = A;
    h[1] = B;
    h[2] = C;
    h[3] = D;
    return 0;
}

}  // extern "C"
