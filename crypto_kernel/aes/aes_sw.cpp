// Table-driven AES: key expansion, equivalent inverse schedule, the constant
// tables of the Core2 and K8 layouts and their block, CBC and CTR functions.
#include <array>
#include <cstring>

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// Builds the AES S-boxes and round tables at compile time from field arithmetic, then runs the
// cipher by table lookup. Callers fill a schedule with ri_aes_key_expand, turn it round with
// ri_aes_key_invert for decryption, and pass it to a block or mode function. The table pointers
// travel inside the schedule but are set by neither of those two, so they must be in place, and
// match the layout and direction of the function called, before a block is processed. One
// templated cipher body serves both layouts through the lookup policies Core2 and K8.
constexpr uint8_t xtime(uint8_t x)
{
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add product in GF(2^8): each set bit of b adds the matching doubling of a. The loop
// stops after the highest set bit of b, so the small constant goes second. gmul(0x53, 3) takes two
// passes: 0x53 ^ 0xa6 = 0xf5.
constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

// Inverse by exponentiation: a nonzero x has x^255 = 1, so x^254 is its inverse. Zero has none and
// maps to itself, as the S-box definition requires.
constexpr uint8_t ginv(uint8_t x)
{
    if (x == 0)
        return 0;
    // x^254
    uint8_t r = 1, base = x;
    // Square-and-multiply from the low bit: 254 is 11111110 in binary, so the first pass only
    // squares and the next seven multiply r by x^2, x^4 up to x^128.
    int e = 254;
    while (e) {
        if (e & 1)
            r = gmul(r, base);
        base = gmul(base, base);
        e >>= 1;
    }
    return r;
}

// Needs n from 1 to 7; the callers use 1 to 4. x is widened to int before the shift, and the cast
// drops the bits that were also brought round by the right shift.
constexpr uint8_t rotl8(uint8_t x, int n)
{
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

struct SBoxes {
    std::array<uint8_t, 256> s{};
    std::array<uint8_t, 256> inv{};
};

constexpr SBoxes make_sboxes()
{
    SBoxes b{};
    for (int i = 0; i < 256; ++i) {
        const uint8_t v = ginv(static_cast<uint8_t>(i));
        // The affine step over the inverse. For i = 1, v is 1, the rotations give 1 ^ 2 ^ 4 ^ 8 ^
        // 16 = 0x1f, and 0x1f ^ 0x63 = 0x7c. For i = 0 the constant 0x63 alone remains.
        const uint8_t s = static_cast<uint8_t>(v ^ rotl8(v, 1) ^ rotl8(v, 2) ^ rotl8(v, 3) ^ rotl8(v, 4) ^ 0x63);
        b.s[i] = s;
        // The S-box is a permutation, so 256 distinct values of s fill the whole inverse table in
        // the same pass.
        b.inv[s] = static_cast<uint8_t>(i);
    }
    return b;
}

constexpr SBoxes kBoxes = make_sboxes();

// b0 becomes the low byte, which is the byte at the lowest address once put32 has stored the word.
constexpr uint32_t word4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return static_cast<uint32_t>(b0) | (static_cast<uint32_t>(b1) << 8) | (static_cast<uint32_t>(b2) << 16) |
           (static_cast<uint32_t>(b3) << 24);
}

// Table words in memory order.
constexpr uint32_t te(int t, uint8_t x)
{
    // SubBytes and MixColumns in one word: the S-box output times one column of the matrix 2, 1,
    // 1, 3. Table t is table 0 with its bytes moved up t places. For x = 0, s is 0x63, s2 0xc6 and
    // s3 0xa5, so te(0, 0) is 0xa56363c6.
    const uint8_t s = kBoxes.s[x], s2 = gmul(s, 2), s3 = gmul(s, 3);
    switch (t) {
    case 0: return word4(s2, s, s, s3);
    case 1: return word4(s3, s2, s, s);
    case 2: return word4(s, s3, s2, s);
    default: return word4(s, s, s3, s2);
    }
}

constexpr uint32_t td(int t, uint8_t x)
{
    // The same construction for decryption, with the inverse S-box and the column 14, 9, 13, 11.
    // These words include InvMixColumns, which is why the middle round keys must go through
    // inv_mix_word before use.
    const uint8_t v = kBoxes.inv[x];
    const uint8_t e = gmul(v, 14), n = gmul(v, 9), d = gmul(v, 13), b = gmul(v, 11);
    switch (t) {
    case 0: return word4(e, n, d, b);
    case 1: return word4(b, e, n, d);
    case 2: return word4(d, b, e, n);
    default: return word4(n, d, b, e);
    }
}

// The members are byte arrays because the Core2 lookups load words at odd offsets. Lookups index
// from the start of each member, so the entry stride and the half size here must agree with the
// policies below.
struct alignas(64) Tables {
    // Core2: 2 KB each, entries of 8 bytes.
    uint8_t c2_enc_main[2048];
    uint8_t c2_enc_last[2048];
    uint8_t c2_dec_main[2048];
    uint8_t c2_dec_last[2048];
    // K8: 4 KB each: two 2 KB halves.
    uint8_t k8_enc_main[4096];
    uint8_t k8_enc_last[4096];
    uint8_t k8_dec_main[4096];
    uint8_t k8_dec_last[4096];
};

// Stores the low byte first with plain assignments, which a constant expression allows where a
// memcpy would not.
constexpr void put32(uint8_t *p, uint32_t w)
{
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

constexpr Tables make_tables()
{
    Tables t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t ux = static_cast<uint8_t>(x);
        const uint8_t s = kBoxes.s[x], is = kBoxes.inv[x];
        // The word is stored twice in a row so that a load starting 1, 2 or 3 bytes before the
        // second copy reads a rotated word. One stored table thus stands in for all four.
        put32(t.c2_enc_main + 8 * x, te(0, ux));
        put32(t.c2_enc_main + 8 * x + 4, te(0, ux));
        // The last round has no MixColumns, so one S-box byte is surrounded by zeros. A four-byte
        // load from offset 4 - t puts it at byte t of the word: from offset 1, byte 4 arrives as
        // byte 3.
        t.c2_enc_last[8 * x + 4] = s;
        put32(t.c2_dec_main + 8 * x, td(0, ux));
        put32(t.c2_dec_main + 8 * x + 4, td(0, ux));
        t.c2_dec_last[8 * x] = is;
        t.c2_dec_last[8 * x + 4] = is;

        // All four tables are stored outright: 0 and 1 share the 8-byte entries of the first half,
        // 2 and 3 those of the second.
        put32(t.k8_enc_main + 8 * x, te(0, ux));
        put32(t.k8_enc_main + 8 * x + 4, te(1, ux));
        put32(t.k8_enc_main + 2048 + 8 * x, te(2, ux));
        put32(t.k8_enc_main + 2048 + 8 * x + 4, te(3, ux));
        // Each S-box byte sits at the position its table number selects: offset 5 is byte 1 of the
        // word at 4, and 2048 + 7 is byte 3 of the second word in the upper half.
        t.k8_enc_last[8 * x] = s;
        t.k8_enc_last[8 * x + 5] = s;
        t.k8_enc_last[2048 + 8 * x + 2] = s;
        t.k8_enc_last[2048 + 8 * x + 7] = s;

        put32(t.k8_dec_main + 8 * x, td(0, ux));
        put32(t.k8_dec_main + 8 * x + 4, td(1, ux));
        put32(t.k8_dec_main + 2048 + 8 * x, td(2, ux));
        put32(t.k8_dec_main + 2048 + 8 * x + 4, td(3, ux));
        t.k8_dec_last[8 * x] = is;
        t.k8_dec_last[8 * x + 5] = is;
        t.k8_dec_last[2048 + 8 * x + 2] = is;
        t.k8_dec_last[2048 + 8 * x + 7] = is;
    }
    return t;
}

constexpr Tables kTables = make_tables();

// The copy makes unaligned addresses valid, which Core2 lookups and caller buffers both need. The
// word comes out in host order and agrees with put32 on a little-endian processor.
inline uint32_t ld32(const void *p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
inline void st32(void *p, uint32_t w)
{
    std::memcpy(p, &w, 4);
}

inline uint8_t b(uint32_t w, int k)
{
    return static_cast<uint8_t>(w >> (8 * k));
}

// Lookup of table t (0-3) of a main table, and of byte position t of a
// last-round table, in each family's layout.
struct Core2 {
    static uint32_t main(const uint8_t *tab, int t, uint8_t x)
    {
        // t = 0 reads the second copy of the word. t = 1 reads bytes 3 to 6, whose order is the
        // original's byte 3, 0, 1, 2, the same word as table 1.
        return ld32(tab + 8 * x + 4 - t);
    }
    static uint32_t last(const uint8_t *tab, int t, uint8_t x)
    {
        return ld32(tab + 8 * x + 4 - t);
    }
};
struct K8 {
    static uint32_t main(const uint8_t *tab, int t, uint8_t x)
    {
        // The high bit of t picks the 2 KB half and the low bit the word in the entry, so t = 3
        // reads at 2048 + 8 * x + 4.
        return ld32(tab + (t >> 1) * 2048 + 8 * x + (t & 1) * 4);
    }
    static uint32_t last(const uint8_t *tab, int t, uint8_t x)
    {
        return ld32(tab + (t >> 1) * 2048 + 8 * x + (t & 1) * 4);
    }
};

// One full round. in and out must be different arrays, because later columns still read words of
// in after out[0] has been written.
template <class F, bool Dec>
inline void round_fn(uint32_t out[4], const uint32_t in[4], const uint8_t *tab, const uint32_t *rk)
{
    for (int c = 0; c < 4; ++c) {
        // ShiftRows is done by choosing the source columns: byte k of column c comes from column c
        // + k when encrypting and c - k when decrypting. Column 0 reads columns 0, 1, 2, 3 or 0,
        // 3, 2, 1.
        const int c1 = Dec ? (c + 3) & 3 : (c + 1) & 3;
        const int c2 = (c + 2) & 3;
        const int c3 = Dec ? (c + 1) & 3 : (c + 3) & 3;
        out[c] = F::main(tab, 0, b(in[c], 0)) ^ F::main(tab, 1, b(in[c1], 1)) ^ F::main(tab, 2, b(in[c2], 2)) ^
                 F::main(tab, 3, b(in[c3], 3)) ^ rk[c];
    }
}

// Same column selection as round_fn, but the lookups return single bytes in separate positions, so
// the XOR merely assembles them before the round key is added.
template <class F, bool Dec>
inline void last_fn(uint32_t out[4], const uint32_t in[4], const uint8_t *tab, const uint32_t *rk)
{
    for (int c = 0; c < 4; ++c) {
        const int c1 = Dec ? (c + 3) & 3 : (c + 1) & 3;
        const int c2 = (c + 2) & 3;
        const int c3 = Dec ? (c + 1) & 3 : (c + 3) & 3;
        out[c] = F::last(tab, 0, b(in[c], 0)) ^ F::last(tab, 1, b(in[c1], 1)) ^ F::last(tab, 2, b(in[c2], 2)) ^
                 F::last(tab, 3, b(in[c3], 3)) ^ rk[c];
    }
}

// The input is read completely before the output is written, so in and out may be the same block.
// Decryption runs the same sequence and therefore expects the schedule made by ri_aes_key_invert,
// not the encryption one.
template <class F, bool Dec>
inline void crypt_block(const uint8_t *in, uint8_t *out, const R_AES_SW_SCHEDULE *ks)
{
    const uint8_t *mt = static_cast<const uint8_t *>(ks->main_table);
    const uint8_t *lt = static_cast<const uint8_t *>(ks->last_table);
    const uint32_t *rk = ks->rk;
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; ++c)
        s[c] = ld32(in + 4 * c) ^ rk[c];
    // Nine table rounds, then two or four more by the round count.
    round_fn<F, Dec>(t, s, mt, rk + 4);
    round_fn<F, Dec>(s, t, mt, rk + 8);
    round_fn<F, Dec>(t, s, mt, rk + 12);
    round_fn<F, Dec>(s, t, mt, rk + 16);
    round_fn<F, Dec>(t, s, mt, rk + 20);
    round_fn<F, Dec>(s, t, mt, rk + 24);
    round_fn<F, Dec>(t, s, mt, rk + 28);
    round_fn<F, Dec>(s, t, mt, rk + 32);
    round_fn<F, Dec>(t, s, mt, rk + 36);
    // The state is in t here and after each added pair of rounds, so last_fn can read t for every
    // key size. r is the index of the final round key: 10 starts at word 40, 14 at word 56.
    int r = 10;
    if (ks->rounds >= 12) {
        round_fn<F, Dec>(s, t, mt, rk + 40);
        round_fn<F, Dec>(t, s, mt, rk + 44);
        r = 12;
        if (ks->rounds > 12) {
            round_fn<F, Dec>(s, t, mt, rk + 48);
            round_fn<F, Dec>(t, s, mt, rk + 52);
            r = 14;
        }
    }
    last_fn<F, Dec>(s, t, lt, rk + 4 * r);
    for (int c = 0; c < 4; ++c)
        st32(out + 4 * c, s[c]);
}

inline uint32_t sub_word(uint32_t w)
{
    return word4(kBoxes.s[b(w, 0)], kBoxes.s[b(w, 1)], kBoxes.s[b(w, 2)], kBoxes.s[b(w, 3)]);
}

// InvMixColumns on one round-key word, computed directly because the decryption tables would also
// apply the inverse S-box. A word of four equal bytes is unchanged, since 14 ^ 11 ^ 13 ^ 9 = 1.
inline uint32_t inv_mix_word(uint32_t w)
{
    const uint8_t a0 = b(w, 0), a1 = b(w, 1), a2 = b(w, 2), a3 = b(w, 3);
    return word4(static_cast<uint8_t>(gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9)),
                 static_cast<uint8_t>(gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13)),
                 static_cast<uint8_t>(gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11)),
                 static_cast<uint8_t>(gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14)));
}

template <class F, bool Dec>
void cbc_enc(const unsigned char *in, unsigned char *out, size_t len, const void *sched, unsigned char *iv)
{
    const auto *ks = static_cast<const R_AES_SW_SCHEDULE *>(sched);
    // v is both the chaining value and the block being encrypted. Working on this copy lets in and
    // out be the same buffer.
    unsigned char v[16];
    std::memcpy(v, iv, 16);
    for (size_t off = 0; off + 16 <= len; off += 16) {
        for (int i = 0; i < 16; ++i)
            v[i] ^= in[off + i];
        crypt_block<F, false>(v, v, ks);
        std::memcpy(out + off, v, 16);
    }
    // The last ciphertext block goes back to the caller, so a message can be split over calls at
    // block boundaries. With less than one block of input the value is unchanged.
    std::memcpy(iv, v, 16);
}

template <class F>
void cbc_dec(const unsigned char *in, unsigned char *out, size_t len, const void *sched, unsigned char *iv)
{
    const auto *ks = static_cast<const R_AES_SW_SCHEDULE *>(sched);
    unsigned char v[16], c[16], p[16];
    std::memcpy(v, iv, 16);
    for (size_t off = 0; off + 16 <= len; off += 16) {
        // The ciphertext is saved before the output is written: it is the next chaining value, and
        // an in-place call overwrites it a few lines further on.
        std::memcpy(c, in + off, 16);
        crypt_block<F, true>(c, p, ks);
        for (int i = 0; i < 16; ++i)
            out[off + i] = static_cast<unsigned char>(p[i] ^ v[i]);
        std::memcpy(v, c, 16);
    }
    std::memcpy(iv, v, 16);
}

// Big-endian increment of bytes 12 to 15 alone. From ff ff ff ff it wraps to zero, and no carry
// reaches byte 11.
inline void ctr32_inc(unsigned char *ctr)
{
    for (int i = 15; i >= 12; --i)
        if (++ctr[i] != 0)
            break;
}

// Encryption rounds 3 to NR of a block whose state after round 2 is t.
template <class F, int NR>
inline void enc_from_round3(uint32_t t[4], const uint8_t *mt, const uint8_t *lt, const uint32_t *rk, uint8_t *out)
{
    // t is both input and scratch space, so the caller's state is overwritten. Each pass does an
    // odd round into u and an even one back into t; for NR = 10 the pass at r = 9 has no partner
    // and copies u back.
    uint32_t u[4];
    for (int r = 3; r < NR; r += 2) {
        round_fn<F, false>(u, t, mt, rk + 4 * r);
        if (r + 1 < NR)
            round_fn<F, false>(t, u, mt, rk + 4 * (r + 1));
        else
            std::memcpy(t, u, sizeof u);
    }
    // NR is even: the loop ends with the state in t.
    last_fn<F, false>(u, t, lt, rk + 4 * NR);
    for (int c = 0; c < 4; ++c)
        st32(out + 4 * c, u[c]);
}

// CTR over whole blocks, one function per round count. Successive counters
// differ only in byte 15 until a carry leaves it, so the part of rounds 1 and
// 2 that does not depend on byte 15 is kept: round 1 of columns 1-3, round 1
// of column 0 without the lookup of byte 15 (which reaches column 0 through
// the fourth table), and each round-2 column without its one lookup from
// round-1 column 0. A block then costs five lookups for those two rounds.
// The kept words are rebuilt on entry and whenever byte 15 wraps to zero.
template <class F, int NR>
void ctr_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *sched, unsigned char *ctr)
{
    const auto *ks = static_cast<const R_AES_SW_SCHEDULE *>(sched);
    const uint8_t *mt = static_cast<const uint8_t *>(ks->main_table);
    const uint8_t *lt = static_cast<const uint8_t *>(ks->last_table);
    const uint32_t *rk = ks->rk;
    // The round-0 key byte for counter byte 15. The round count comes from NR and not from the
    // schedule, so a schedule with another key length gives wrong output.
    const uint8_t k15 = b(rk[3], 3);
    uint32_t r1_0 = 0, p2[4] = {0, 0, 0, 0};
    auto rebuild = [&] {
        uint32_t s0[4], r1[4];
        for (int c = 0; c < 4; ++c)
            s0[c] = ld32(ctr + 4 * c) ^ rk[c];
        // Three of the four lookups plus the round key. The missing table-3 lookup takes byte 3 of
        // s0[3], the one that holds counter byte 15.
        r1_0 = F::main(mt, 0, b(s0[0], 0)) ^ F::main(mt, 1, b(s0[1], 1)) ^ F::main(mt, 2, b(s0[2], 2)) ^ rk[4];
        for (int c = 1; c < 4; ++c)
            r1[c] = F::main(mt, 0, b(s0[c], 0)) ^ F::main(mt, 1, b(s0[(c + 1) & 3], 1)) ^
                    F::main(mt, 2, b(s0[(c + 2) & 3], 2)) ^ F::main(mt, 3, b(s0[(c + 3) & 3], 3)) ^ rk[4 + c];
        // Round-2 column c takes table k from round-1 column c + k; the term
        // from column 0 is left out: k = 0 for c = 0, 3 for c = 1, 2 for c = 2,
        // 1 for c = 3.
        for (int c = 0; c < 4; ++c) {
            uint32_t v = rk[8 + c];
            for (int k = 0; k < 4; ++k) {
                const int src = (c + k) & 3;
                if (src != 0)
                    v ^= F::main(mt, k, b(r1[src], k));
            }
            p2[c] = v;
        }
        // These words mix counter and key material, so they are wiped on each rebuild and not left
        // on the stack.
        r_mem_cleanse(s0, sizeof s0);
        r_mem_cleanse(r1, sizeof r1);
    };
    rebuild();
    uint32_t t[4];
    unsigned char k[16];
    for (size_t off = 0; off + 16 <= len; off += 16) {
        // Completes column 0 of round 1 for this block. The four lines after it spread its four
        // bytes over the columns of round 2, one byte to each.
        const uint32_t c0 = r1_0 ^ F::main(mt, 3, static_cast<uint8_t>(ctr[15] ^ k15));
        t[0] = p2[0] ^ F::main(mt, 0, b(c0, 0));
        t[1] = p2[1] ^ F::main(mt, 3, b(c0, 3));
        t[2] = p2[2] ^ F::main(mt, 2, b(c0, 2));
        t[3] = p2[3] ^ F::main(mt, 1, b(c0, 1));
        enc_from_round3<F, NR>(t, mt, lt, rk, k);
        for (int i = 0; i < 16; ++i)
            out[off + i] = static_cast<unsigned char>(in[off + i] ^ k[i]);
        ctr32_inc(ctr);
        // Zero means the increment carried into byte 14 or beyond, which the kept words depend on.
        // A counter entering with byte 15 at 0xfe serves two blocks from the first rebuild and
        // then needs another.
        if (ctr[15] == 0)
            rebuild();
    }
    r_mem_cleanse(t, sizeof t);
    r_mem_cleanse(k, sizeof k);
    r_mem_cleanse(p2, sizeof p2);
    r1_0 = 0;
}

template <class F>
void ecb_multi(const unsigned char *in, unsigned char *out, size_t len, const void *sched, bool dec)
{
    const auto *ks = static_cast<const R_AES_SW_SCHEDULE *>(sched);
    // Groups of eight blocks, then single ones; the grouping does not affect the result. For len =
    // 200 one group and four single blocks are done, and the last 8 bytes are neither read nor
    // written.
    size_t off = 0;
    for (; off + 128 <= len; off += 128)
        for (size_t j = 0; j < 128; j += 16)
            dec ? crypt_block<F, true>(in + off + j, out + off + j, ks)
                : crypt_block<F, false>(in + off + j, out + off + j, ks);
    for (; off + 16 <= len; off += 16)
        dec ? crypt_block<F, true>(in + off, out + off, ks) : crypt_block<F, false>(in + off, out + off, ks);
}

}  // namespace

extern "C" {

const unsigned char *ri_aes_sbox(void)
{
    return kBoxes.s.data();
}
const unsigned char *ri_aes_inv_sbox(void)
{
    return kBoxes.inv.data();
}

// Selectors 0 to 3 mean encryption main and last, then decryption main and last. Any other value
// also returns the last one. The tables are static and must not be freed.
const void *ri_aes_core2_tables(int which)
{
    switch (which) {
    case 0: return kTables.c2_enc_main;
    case 1: return kTables.c2_enc_last;
    case 2: return kTables.c2_dec_main;
    default: return kTables.c2_dec_last;
    }
}

const void *ri_aes_k8_tables(int which)
{
    switch (which) {
    case 0: return kTables.k8_enc_main;
    case 1: return kTables.k8_enc_last;
    case 2: return kTables.k8_dec_main;
    default: return kTables.k8_dec_last;
    }
}

// Expects a key of 16, 24 or 32 bytes, giving 10, 12 or 14 rounds, and does not check it. Only the
// round counts and key words are written; the table pointers keep their values.
int ri_aes_key_expand(void *schedule, const unsigned char *key, unsigned int key_len)
{
    auto *ks = static_cast<R_AES_SW_SCHEDULE *>(schedule);
    const int nk = static_cast<int>(key_len / 4);
    const int rounds = nk + 6;
    ks->rounds = rounds;
    ks->nk = nk;
    uint32_t *w = ks->rk;
    for (int i = 0; i < nk; ++i)
        w[i] = ld32(key + 4 * i);
    static const uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    // 44, 52 or 60 words. With nk = 6 the last pass starts at 48 and runs to word 53, so rk needs
    // room for two words beyond the 52 that are used.
    const int total = 4 * (rounds + 1);
    int ri = 0;
    for (int i = nk; i < total; i += nk) {
        const uint32_t t = w[i - 1];
        // The shift pair rotates the word by one byte, low byte to the top, which is RotWord in
        // this byte order. The round constant therefore belongs in the low byte.
        w[i] = w[i - nk] ^ sub_word((t >> 8) | (t << 24)) ^ rcon[ri++];
        for (int j = i + 1; j < i + nk; ++j) {
            // For a 32-byte key the pass that starts at 56 would run to word 63; the schedule ends
            // at 59.
            if (nk == 8 && j >= 60)
                break;
            // A 32-byte key has an extra substitution halfway through each group of eight words,
            // without rotation or constant.
            if (nk == 8 && j - i == 4)
                w[j] = w[j - 8] ^ sub_word(w[j - 1]);
            else
                w[j] = w[j - 1] ^ w[j - nk];
        }
    }
    return 0;
}

void ri_aes_key_invert(void *dst, const void *src)
{
    auto *d = static_cast<R_AES_SW_SCHEDULE *>(dst);
    const auto *s = static_cast<const R_AES_SW_SCHEDULE *>(src);
    const int nr = s->rounds;
    // Built aside because the round keys are reversed: with dst equal to src, direct writes would
    // destroy keys still to be read. 60 words cover the longest schedule.
    uint32_t tmp[60];
    for (int r = 0; r <= nr; ++r)
        for (int c = 0; c < 4; ++c) {
            const uint32_t w = s->rk[4 * (nr - r) + c];
            // The first and last keys stay as they are, since neither the initial key addition nor
            // the last round has a MixColumns step to move them through.
            tmp[4 * r + c] = (r == 0 || r == nr) ? w : inv_mix_word(w);
        }
    d->rounds = s->rounds;
    d->nk = s->nk;
    std::memcpy(d->rk, tmp, 16 * (nr + 1));
    r_mem_cleanse(tmp, sizeof tmp);
}

int ri_aes_expand_key(void *schedule, const unsigned char *key, unsigned int key_len)
{
    return ri_aes_key_expand(schedule, key, key_len);
}

void ri_aes_decrypt_schedule(void *dst, const void *src)
{
    ri_aes_key_invert(dst, src);
}

// Encrypts exactly one block in place, despite the plural name; the three sibling functions
// without a length do the same.
void ri_aes_core2_encrypt_blocks(unsigned char *block, const void *schedule)
{
    crypt_block<Core2, false>(block, block, static_cast<const R_AES_SW_SCHEDULE *>(schedule));
}
void ri_aes_ecb_core2_64_decrypt_blocks(unsigned char *block, const void *schedule)
{
    crypt_block<Core2, true>(block, block, static_cast<const R_AES_SW_SCHEDULE *>(schedule));
}
void ri_aes_cbc_core2_64_len_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                            const void *schedule, unsigned char *iv)
{
    cbc_enc<Core2, false>(in, out, len, schedule, iv);
}
void ri_aes_cbc_core2_64_len_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len,
                                            const void *schedule, unsigned char *iv)
{
    cbc_dec<Core2>(in, out, len, schedule, iv);
}
void ri_aes_ctr_core2_128_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter)
{
    ctr_blocks<Core2, 10>(in, out, len, schedule, counter);
}
void ri_aes_ctr_core2_192_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter)
{
    ctr_blocks<Core2, 12>(in, out, len, schedule, counter);
}
void ri_aes_ctr_core2_256_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 unsigned char *counter)
{
    ctr_blocks<Core2, 14>(in, out, len, schedule, counter);
}

void ri_aes_k8_encrypt_blocks(unsigned char *block, const void *schedule)
{
    crypt_block<K8, false>(block, block, static_cast<const R_AES_SW_SCHEDULE *>(schedule));
}
void ri_aes_ecb_k8_64_len_decrypt_blocks(unsigned char *block, const void *schedule)
{
    crypt_block<K8, true>(block, block, static_cast<const R_AES_SW_SCHEDULE *>(schedule));
}
// The unnamed block-function argument is accepted for the signature and ignored.
void ri_aes_k8_ecb_encrypt_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 R_CK_BLOCK_FN)
{
    ecb_multi<K8>(in, out, len, schedule, false);
}
void ri_aes_k8_ecb_decrypt_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                 R_CK_BLOCK_FN)
{
    ecb_multi<K8>(in, out, len, schedule, true);
}
void ri_aes_cbc_k8_64_len_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                         unsigned char *iv)
{
    cbc_enc<K8, false>(in, out, len, schedule, iv);
}
void ri_aes_cbc_k8_64_len_decrypt_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                         unsigned char *iv)
{
    cbc_dec<K8>(in, out, len, schedule, iv);
}
void ri_aes_ctr_k8_128_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                              unsigned char *counter)
{
    ctr_blocks<K8, 10>(in, out, len, schedule, counter);
}
void ri_aes_ctr_k8_192_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                              unsigned char *counter)
{
    ctr_blocks<K8, 12>(in, out, len, schedule, counter);
}
void ri_aes_ctr_k8_256_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                              unsigned char *counter)
{
    ctr_blocks<K8, 14>(in, out, len, schedule, counter);
}

// Portable XTS over whole blocks with a table-driven (K8) schedule of the
// needed direction; the reference the AES-NI kernels are tested against.
void ri_xts_sw_blocks(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                      unsigned char *tweak, int encrypt)
{
    // The tweak passed in is the already encrypted one. It is advanced in the caller's buffer once
    // per block, so a following call carries on where this one stopped.
    const auto *ks = static_cast<const R_AES_SW_SCHEDULE *>(schedule);
    unsigned char x[16];
    for (size_t off = 0; off + 16 <= len; off += 16) {
        for (int i = 0; i < 16; ++i)
            x[i] = static_cast<unsigned char>(in[off + i] ^ tweak[i]);
        if (encrypt)
            crypt_block<K8, false>(x, x, ks);
        else
            crypt_block<K8, true>(x, x, ks);
        for (int i = 0; i < 16; ++i)
            out[off + i] = static_cast<unsigned char>(x[i] ^ tweak[i]);
        // The top bit is read before the shift loses it. The loop runs downwards so that tweak[i -
        // 1] still has its old value. A tweak with just 0x80 in byte 15 becomes 0x87 in byte 0 and
        // zero elsewhere.
        const int carry = tweak[15] >> 7;
        for (int i = 15; i > 0; --i)
            tweak[i] = static_cast<unsigned char>((tweak[i] << 1) | (tweak[i - 1] >> 7));
        tweak[0] = static_cast<unsigned char>((tweak[0] << 1) ^ (carry ? 0x87 : 0));
    }
    r_mem_cleanse(x, sizeof x);
}

}  // extern "C"
