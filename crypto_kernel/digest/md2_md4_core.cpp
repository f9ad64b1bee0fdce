// The MD2 (RFC 1319, with its corrected checksum rule) and MD4 (RFC 1320)
// compression functions. MD4 shares its initial values and final with MD5.
#include "crypto_kernel/digest/r_ck_digest_legacy.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

namespace {

// RFC 1319's substitution table, a permutation of 0..255 from the digits of pi.
const unsigned char kMd2S[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243, 192, 199,
    115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,
    138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122, 169, 104,
    121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,
    53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,
    170, 198, 79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,
    100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,
    97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193,
    171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,
    80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

constexpr size_t kMd2Block = 16;
constexpr size_t kMd4Block = 64;

// Running state of one MD2 message. Both arrays start at zero and change with every block; x ends
// up as the digest, and c is absorbed as one extra block at the end.
struct Md2State {
    unsigned char c[16];  // checksum
    unsigned char x[16];  // chaining block
};

// Absorbs one 16-byte block, advancing the checksum first and then mixing the block into x. m must
// not point into st->c, because the first loop rewrites the checksum and the second loop reads m
// again.
void md2_one(Md2State *st, const unsigned char *m)
{
    unsigned char buf[48];
    // The checksum chains through its own last byte, so each table index depends on the checksum
    // byte computed just before it, across block boundaries too.
    unsigned char l = st->c[15];
    for (int j = 0; j < 16; ++j) {
        st->c[j] = static_cast<unsigned char>(st->c[j] ^ kMd2S[m[j] ^ l]);
        l = st->c[j];
    }
    // The work area is the old x, the block, and the XOR of the two. Only its first 16 bytes
    // survive as the new x.
    for (int j = 0; j < 16; ++j) {
        buf[j] = st->x[j];
        buf[16 + j] = m[j];
        buf[32 + j] = static_cast<unsigned char>(st->x[j] ^ m[j]);
    }
    unsigned int t = 0;
    // t carries from byte to byte and from pass to pass, so the order of both loops is part of the
    // result. The mask keeps t a valid index into the 256 entries: t = 250 at the end of round 10
    // becomes 260 & 0xff = 4.
    for (unsigned int round = 0; round < 18; ++round) {
        for (int k = 0; k < 48; ++k)
            t = buf[k] = static_cast<unsigned char>(buf[k] ^ kMd2S[t]);
        t = (t + round) & 0xff;
    }
    memcpy(st->x, buf, 16);
    // The work area held message bytes and chaining data, so it is wiped before the function
    // returns.
    r_mem_cleanse(buf, sizeof buf);
}

// Rotates left by n, which must be 1 to 31, since n = 0 would shift a 32-bit value by 32. For
// example, rol(0x80000001, 3) is 0x8 | 0x4 = 0xC.
inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Bitwise choice without a NOT: where x has a 1 the result takes y, elsewhere z.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// The step macros overwrite their first argument and read the message words from an array that
// must be named X at the place of use.
#define R1(a, b, c, d, k, s) a = rol(a + MD4_F(b, c, d) + X[k], s)
#define R2(a, b, c, d, k, s) a = rol(a + MD4_G(b, c, d) + X[k] + 0x5A827999u, s)
#define R3(a, b, c, d, k, s) a = rol(a + MD4_H(b, c, d) + X[k] + 0x6ED9EBA1u, s)

}  // namespace

extern "C" {

// With bit 0 of flags set, the state is kept as it is and the call still succeeds; otherwise
// checksum and chaining block both start at zero.
int ri_md2_c_small_init(void *state, int flags, const R_CK_DIGEST_CORE *)
{
    if (!(flags & 1))
        memset(state, 0, sizeof(Md2State));
    return 0;
}

// Handles whole blocks and ignores a remainder: len = 40 absorbs two blocks and leaves 8 bytes
// unread, so buffering and padding belong to the caller.
int ri_md2_c_small_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    auto *st = static_cast<Md2State *>(state);
    for (; len >= kMd2Block; len -= kMd2Block, data += kMd2Block)
        md2_one(st, data);
    return 0;
}

// Expects the padded message to be absorbed already. It feeds the checksum in as the last block
// and copies x out, which changes the state, so a new message needs an init first.
int ri_md2_c_small_final(void *state, unsigned char *out)
{
    auto *st = static_cast<Md2State *>(state);
    unsigned char c[16];
    // md2_one updates st->c while it reads its input, so the checksum has to be passed as a
    // separate copy.
    memcpy(c, st->c, sizeof c);
    md2_one(st, c);
    memcpy(out, st->x, 16);
    r_mem_cleanse(c, sizeof c);
    return 0;
}

// Runs MD4 over the whole blocks in data, with state as four 32-bit chaining words. A or len below
// 64 leaves the chaining values unchanged.
int ri_md4_c_fast_block(void *state, const unsigned char *data, size_t len, const R_CK_DIGEST_CORE *)
{
    uint32_t *h = static_cast<uint32_t *>(state);
    uint32_t A = h[0], B = h[1], C = h[2], D = h[3];
    uint32_t X[16];
    for (; len >= kMd4Block; len -= kMd4Block, data += kMd4Block) {
        for (int i = 0; i < 16; ++i)
            X[i] = ri_load_le32(data + 4 * i);
        // The steps work on copies because the values from before the block are added back after
        // the last step.
        uint32_t a = A, b = B, c = C, d = D;
        R1(a, b, c, d, 0, 3);
        R1(d, a, b, c, 1, 7);
        R1(c, d, a, b, 2, 11);
        R1(b, c, d, a, 3, 19);
        R1(a, b, c, d, 4, 3);
        R1(d, a, b, c, 5, 7);
        R1(c, d, a, b, 6, 11);
        R1(b, c, d, a, 7, 19);
        R1(a, b, c, d, 8, 3);
        R1(d, a, b, c, 9, 7);
        R1(c, d, a, b, 10, 11);
        R1(b, c, d, a, 11, 19);
        R1(a, b, c, d, 12, 3);
        R1(d, a, b, c, 13, 7);
        R1(c, d, a, b, 14, 11);
        R1(b, c, d, a, 15, 19);
        // Round 2 takes the words in column order, 0, 4, 8, 12, then 1, 5, 9, 13, and so on.
        R2(a, b, c, d, 0, 3);
        R2(d, a, b, c, 4, 5);
        R2(c, d, a, b, 8, 9);
        R2(b, c, d, a, 12, 13);
        R2(a, b, c, d, 1, 3);
        R2(d, a, b, c, 5, 5);
        R2(c, d, a, b, 9, 9);
        R2(b, c, d, a, 13, 13);
        R2(a, b, c, d, 2, 3);
        R2(d, a, b, c, 6, 5);
        R2(c, d, a, b, 10, 9);
        R2(b, c, d, a, 14, 13);
        R2(a, b, c, d, 3, 3);
        R2(d, a, b, c, 7, 5);
        R2(c, d, a, b, 11, 9);
        R2(b, c, d, a, 15, 13);
        // Round 3 takes the words in bit-reversed order: step 1 (0001) uses word 8 (1000), step 3
        // (0011) uses word 12 (1100).
        R3(a, b, c, d, 0, 3);
        R3(d, a, b, c, 8, 9);
        R3(c, d, a, b, 4, 11);
        R3(b, c, d, a, 12, 15);
        R3(a, b, c, d, 2, 3);
        R3(d, a, b, c, 10, 9);
        R3(c, d, a, b, 6, 11);
        R3(b, c, d, a, 14, 15);
        R3(a, b, c, d, 1, 3);
        R3(d, a, b, c, 9, 9);
        R3(c, d, a, b, 5, 11);
        R3(b, c, d, a, 13, 15);
        R3(a, b, c, d, 3, 3);
        R3(d, a, b, c, 11, 9);
        R3(c, d, a, b, 7, 11);
        R3(b, c, d, a, 15, 15);
        A += a;
        B += b;
        C += c;
        D += d;
    }
    h[0] = A;
    h[1] = B;
    h[2] = C;
    h[3] = D;
    r_mem_cleanse(X, sizeof X);
    return 0;
}

}  // extern "C"
