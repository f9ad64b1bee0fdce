// DES (FIPS 46-3) and triple DES (SP 800-67): the key schedules, the round
// function over combined S-box/permutation tables and the block functions.
// Bits are numbered as in FIPS 46-3: bit 1 is the most significant bit of
// the first byte. The tables are derived once from the standard's.
#include "crypto_kernel/legacy/r_legacy.h"

#include <cstring>

namespace {

// Derives lookup tables once from the permutations and S-boxes, then expands keys and encrypts
// 8-byte blocks with them. Key expansion stores a pointer to the shared tables inside the
// schedule, and the block functions read it from there, so a schedule has to be expanded before
// use. Direction lives in the schedule alone: the inverted schedule holds the round keys in
// reverse order, and the same block function then decrypts. Triple DES chains three schedules
// between a single initial and final permutation. Key material in halves, round keys and swap
// buffers is wiped after use.
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                             14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                             27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so both key halves are back at their starting position after the
// sixteenth round.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2,  8, 4, 6, 15, 11, 1, 10, 9, 3,  14, 5,  0, 12, 7, 1, 15, 13, 8, 10, 3,  7, 4,  12, 5,  6, 11, 0, 14, 9, 2,
     7,  11, 4, 1, 9, 12, 14, 2, 0,  6, 10, 13, 15, 3, 5,  8, 2, 1,  14, 7, 4,  10, 8, 13, 15, 12, 9, 0,  3, 5,  6, 11},
};

// The derived tables: the S-boxes combined with P, and the initial and final
// permutations as eight byte-indexed tables each.
struct Tables {
    uint32_t sp[8][64];
    uint64_t ip[8][256];
    uint64_t fp[8][256];
};

// Bit `n` (1-based from the most significant end) of a value `width` bits wide.
inline uint64_t bit_of(uint64_t v, int n, int width)
{
    // Valid for n from 1 to width: n = 1 reads the top bit, n = width shifts by 0.
    return (v >> (width - n)) & 1u;
}

// Turns a 64-entry bit permutation into per-byte masks, so that permute needs eight lookups
// instead of 64 bit moves. For kIp, output bit 1 comes from input bit 58: src is 57, which is byte
// 7, bit 6, so each v with bit 6 set gets 1 << 63 in table[7].
void build_perm(uint64_t table[8][256], const uint8_t *perm)
{
    std::memset(table, 0, sizeof(uint64_t) * 8 * 256);
    for (int out = 0; out < 64; ++out) {
        const int src = perm[out] - 1;
        const int byte = src / 8, bit = 7 - src % 8;
        for (int v = 0; v < 256; ++v)
            if ((v >> bit) & 1)
                table[byte][v] |= 1ull << (63 - out);
    }
}

Tables build_tables()
{
    Tables t{};
    for (int j = 0; j < 8; ++j)
        for (int v = 0; v < 64; ++v) {
            // The outer two bits choose the row and the middle four the column: v = 35 (100011)
            // gives row 3, column 1, and S-box 0 yields 12.
            const int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 0xf;
            // S-box j puts its 4 bits in nibble j from the top before P scatters them. No two
            // boxes share an output bit, so f can merge the lookups with OR.
            const uint32_t pre = static_cast<uint32_t>(kSbox[j][row * 16 + col]) << (28 - 4 * j);
            uint32_t out = 0;
            for (int i = 0; i < 32; ++i)
                out |= static_cast<uint32_t>(bit_of(pre, kP[i], 32)) << (31 - i);
            t.sp[j][v] = out;
        }
    uint8_t fp[64];
    // Inverts kIp: its first entry is 58, so fp[57] becomes 1 and input bit 1 returns to output
    // bit 58.
    for (int i = 0; i < 64; ++i)
        fp[kIp[i] - 1] = static_cast<uint8_t>(i + 1);
    build_perm(t.ip, kIp);
    build_perm(t.fp, fp);
    return t;
}

const Tables &tables()
{
    // A function-local static is built on the first call, once even when threads race, and its
    // address stays valid for the schedules that keep it.
    static const Tables t = build_tables();
    return t;
}

inline uint64_t permute(const uint64_t table[8][256], uint64_t x)
{
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i)
        r |= table[i][(x >> (56 - 8 * i)) & 0xff];
    return r;
}

// n must be 1 to 31, since n = 0 would shift by 32, which is undefined.
inline uint32_t rotl32(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// The cipher function f(R, K): expansion E as eight overlapping 6-bit
// windows of R, the subkey, and the S-boxes with P.
inline uint32_t f(uint32_t r, const uint8_t *k, const uint32_t (*sp)[64])
{
    const uint32_t rr = rotl32(r, 31);  // bit 32 first, then bits 1..31
    // The windows step by 4 bits and so share two with each neighbour: the first holds bits 32,
    // 1..5, the second 4..9. The last one, 28..32 and 1, wraps around, hence the extra rotation by
    // 2.
    return sp[0][((rr >> 26) & 0x3f) ^ k[0]] | sp[1][((rr >> 22) & 0x3f) ^ k[1]] | sp[2][((rr >> 18) & 0x3f) ^ k[2]] |
           sp[3][((rr >> 14) & 0x3f) ^ k[3]] | sp[4][((rr >> 10) & 0x3f) ^ k[4]] | sp[5][((rr >> 6) & 0x3f) ^ k[5]] |
           sp[6][((rr >> 2) & 0x3f) ^ k[6]] | sp[7][(rotl32(rr, 2) & 0x3f) ^ k[7]];
}

// Sixteen rounds of one schedule on the permuted block (L in the high half);
// the result has its halves exchanged, as the standard's preoutput R16 L16.
inline uint64_t des_core(uint64_t x, const R_DES_SCHEDULE *s)
{
    const auto *sp = static_cast<const Tables *>(s->tables)->sp;
    uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
    // Two rounds per pass let l and r trade roles, so no swap is needed between rounds.
    for (int i = 0; i < R_DES_ROUNDS; i += 2) {
        l ^= f(r, s->k[i], sp);
        r ^= f(l, s->k[i + 1], sp);
    }
    return (static_cast<uint64_t>(r) << 32) | l;
}

inline uint64_t load_be64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

// PC-1 of a key: the 28-bit halves C0 (high) and D0.
void pc1(const unsigned char key[8], uint32_t *c, uint32_t *d)
{
    // kPc1 never selects bits 8, 16, ... 64, so the parity bits of a key have no effect.
    const uint64_t k = load_be64(key);
    uint64_t cd = 0;
    for (int i = 0; i < 56; ++i)
        cd = (cd << 1) | bit_of(k, kPc1[i], 64);
    *c = static_cast<uint32_t>(cd >> 28) & 0xfffffffu;
    *d = static_cast<uint32_t>(cd) & 0xfffffffu;
}

inline uint32_t rotl28(uint32_t x, int n)
{
    return ((x << n) | (x >> (28 - n))) & 0xfffffffu;
}

// Swaps round i with round 15 - i, turning an encryption schedule into a decryption one; a second
// call restores it.
void reverse_rounds(R_DES_SCHEDULE *s)
{
    for (int i = 0; i < R_DES_ROUNDS / 2; ++i) {
        uint8_t t[8];
        std::memcpy(t, s->k[i], 8);
        std::memcpy(s->k[i], s->k[R_DES_ROUNDS - 1 - i], 8);
        std::memcpy(s->k[R_DES_ROUNDS - 1 - i], t, 8);
        r_mem_cleanse(t, sizeof t);
    }
}

// A half with a period of 4 bits whose pattern is 0000, 1111, 0101, 1010,
// 0011, 0110, 1100 or 1001.
bool weak_half(uint32_t h)
{
    const uint32_t r2 = rotl28(h, 2);
    return rotl28(h, 4) == h && (r2 == h || r2 == (~h & 0xfffffffu));
}

static_assert(sizeof(R_DES_SCHEDULE) == R_DES_SCHEDULE_SIZE, "DES key area");

}  // namespace

extern "C" {

// storage needs room for two entries, the record and the closing null, and must outlive the
// returned list. all_usable may be null.
const R_CK_CIPHER_IMPL *const *ri_legacy_single_list(const R_CK_CIPHER_IMPL *rec, const R_CK_CIPHER_IMPL **storage,
                                                     int *all_usable)
{
    storage[0] = rec;
    storage[1] = nullptr;
    if (all_usable)
        *all_usable = 1;
    return storage;
}

// Little-endian whatever the host: w[0] = 0x04030201 gives bytes 1, 2, 3, 4.
void ri_legacy_words_to_bytes(const uint32_t *w, unsigned char *b)
{
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<unsigned char>(w[0] >> (8 * i));
        b[4 + i] = static_cast<unsigned char>(w[1] >> (8 * i));
    }
}

// Inverse of ri_legacy_words_to_bytes. The words are cleared before b is read, so the two buffers
// must not overlap.
void ri_legacy_bytes_to_words(const unsigned char *b, uint32_t *w)
{
    w[0] = w[1] = 0;
    for (int i = 3; i >= 0; --i) {
        w[0] = (w[0] << 8) | b[i];
        w[1] = (w[1] << 8) | b[4 + i];
    }
}

int ri_des_key_expand(void *schedule, const unsigned char key[8])
{
    auto *s = static_cast<R_DES_SCHEDULE *>(schedule);
    uint32_t c = 0, d = 0;
    pc1(key, &c, &d);
    for (int round = 0; round < R_DES_ROUNDS; ++round) {
        c = rotl28(c, kShifts[round]);
        d = rotl28(d, kShifts[round]);
        const uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;
        uint64_t k = 0;
        for (int i = 0; i < 48; ++i)
            k = (k << 1) | bit_of(cd, kPc2[i], 56);
        // The 48-bit round key is kept as eight 6-bit values, one per S-box, ready for the XOR in
        // f.
        for (int j = 0; j < 8; ++j)
            s->k[round][j] = static_cast<uint8_t>((k >> (42 - 6 * j)) & 0x3f);
        r_mem_cleanse(&k, sizeof k);
    }
    s->tables = &tables();
    r_mem_cleanse(&c, sizeof c);
    r_mem_cleanse(&d, sizeof d);
    return 0;
}

// dst may equal src; the copy is then skipped and the rounds are reversed in place.
void ri_des_key_invert(void *dst, const void *src)
{
    if (dst != src)
        std::memcpy(dst, src, sizeof(R_DES_SCHEDULE));
    reverse_rounds(static_cast<R_DES_SCHEDULE *>(dst));
}

// Builds encrypt, decrypt, encrypt: the middle schedule is reversed here, so ri_des3_block runs
// all three alike. A 16-byte key uses its first part again as the third.
int ri_des3_key_expand(void *schedule, const unsigned char *key, unsigned int key_len)
{
    if (key_len != 16 && key_len != 24)
        return R_CK_E_BAD_LEN;
    auto *s = static_cast<R_DES_SCHEDULE *>(schedule);
    ri_des_key_expand(&s[0], key);
    ri_des_key_expand(&s[1], key + 8);
    reverse_rounds(&s[1]);
    ri_des_key_expand(&s[2], key_len == 24 ? key + 16 : key);
    return 0;
}

// Undoing E(K1) D(K2) E(K3) takes D(K3) E(K2) D(K1), so the outer schedules trade places and each
// one has its rounds reversed.
void ri_des3_key_invert(void *dst, const void *src)
{
    auto *d = static_cast<R_DES_SCHEDULE *>(dst);
    if (dst != src)
        std::memcpy(dst, src, 3 * sizeof(R_DES_SCHEDULE));
    R_DES_SCHEDULE t;
    std::memcpy(&t, &d[0], sizeof t);
    std::memcpy(&d[0], &d[2], sizeof t);
    std::memcpy(&d[2], &t, sizeof t);
    r_mem_cleanse(&t, sizeof t);
    for (int i = 0; i < 3; ++i)
        reverse_rounds(&d[i]);
}

// The byte swap puts the first byte of a block loaded on a little-endian machine at the top, where
// bit 1 is expected.
uint64_t ri_des_block(uint64_t block, const void *schedule)
{
    const auto *s = static_cast<const R_DES_SCHEDULE *>(schedule);
    const Tables *t = static_cast<const Tables *>(s->tables);
    uint64_t x = permute(t->ip, __builtin_bswap64(block));
    x = des_core(x, s);
    return __builtin_bswap64(permute(t->fp, x));
}

// The final permutation of one stage would cancel the initial one of the next, so both run once
// only. The exchanged halves des_core returns are just what the next stage takes as input.
uint64_t ri_des3_block(uint64_t block, const void *schedule)
{
    const auto *s = static_cast<const R_DES_SCHEDULE *>(schedule);
    const Tables *t = static_cast<const Tables *>(s->tables);
    uint64_t x = permute(t->ip, __builtin_bswap64(block));
    x = des_core(x, &s[0]);
    x = des_core(x, &s[1]);
    x = des_core(x, &s[2]);
    return __builtin_bswap64(permute(t->fp, x));
}

// Needs the pattern in both halves, which covers 8 x 8 = 64 keys apart from parity. Eight bytes of
// 0x01 carry only parity bits, so both halves are 0 and the key is reported.
int ri_des_key_is_weak(const unsigned char key[8])
{
    uint32_t c = 0, d = 0;
    pc1(key, &c, &d);
    const bool weak = weak_half(c) && weak_half(d);
    r_mem_cleanse(&c, sizeof c);
    r_mem_cleanse(&d, sizeof d);
    return weak ? 1 : 0;
}

}  // extern "C"
