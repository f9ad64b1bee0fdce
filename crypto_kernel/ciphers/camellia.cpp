// Camellia (RFC 3713): the S-box tables spread by the P function, the key
// expansion, the block functions over the schedule, the set-key slot and
// the four records.
#include "crypto_kernel/ciphers/ciphers_local.h"

namespace {

using namespace ri_ciphers;

// The one S-box stored as data. make_sp derives the other three from it by rotating its output
// left by 1 or 7 bits or its input left by 1, so a changed entry alters all four lookup tables.
constexpr uint8_t kSbox1[256] = {
    0x70, 0x82, 0x2c, 0xec, 0xb3, 0x27, 0xc0, 0xe5, 0xe4, 0x85, 0x57, 0x35, 0xea, 0x0c, 0xae, 0x41, 0x23, 0xef, 0x6b,
    0x93, 0x45, 0x19, 0xa5, 0x21, 0xed, 0x0e, 0x4f, 0x4e, 0x1d, 0x65, 0x92, 0xbd, 0x86, 0xb8, 0xaf, 0x8f, 0x7c, 0xeb,
    0x1f, 0xce, 0x3e, 0x30, 0xdc, 0x5f, 0x5e, 0xc5, 0x0b, 0x1a, 0xa6, 0xe1, 0x39, 0xca, 0xd5, 0x47, 0x5d, 0x3d, 0xd9,
    0x01, 0x5a, 0xd6, 0x51, 0x56, 0x6c, 0x4d, 0x8b, 0x0d, 0x9a, 0x66, 0xfb, 0xcc, 0xb0, 0x2d, 0x74, 0x12, 0x2b, 0x20,
    0xf0, 0xb1, 0x84, 0x99, 0xdf, 0x4c, 0xcb, 0xc2, 0x34, 0x7e, 0x76, 0x05, 0x6d, 0xb7, 0xa9, 0x31, 0xd1, 0x17, 0x04,
    0xd7, 0x14, 0x58, 0x3a, 0x61, 0xde, 0x1b, 0x11, 0x1c, 0x32, 0x0f, 0x9c, 0x16, 0x53, 0x18, 0xf2, 0x22, 0xfe, 0x44,
    0xcf, 0xb2, 0xc3, 0xb5, 0x7a, 0x91, 0x24, 0x08, 0xe8, 0xa8, 0x60, 0xfc, 0x69, 0x50, 0xaa, 0xd0, 0xa0, 0x7d, 0xa1,
    0x89, 0x62, 0x97, 0x54, 0x5b, 0x1e, 0x95, 0xe0, 0xff, 0x64, 0xd2, 0x10, 0xc4, 0x00, 0x48, 0xa3, 0xf7, 0x75, 0xdb,
    0x8a, 0x03, 0xe6, 0xda, 0x09, 0x3f, 0xdd, 0x94, 0x87, 0x5c, 0x83, 0x02, 0xcd, 0x4a, 0x90, 0x33, 0x73, 0x67, 0xf6,
    0xf3, 0x9d, 0x7f, 0xbf, 0xe2, 0x52, 0x9b, 0xd8, 0x26, 0xc8, 0x37, 0xc6, 0x3b, 0x81, 0x96, 0x6f, 0x4b, 0x13, 0xbe,
    0x63, 0x2e, 0xe9, 0x79, 0xa7, 0x8c, 0x9f, 0x6e, 0xbc, 0x8e, 0x29, 0xf5, 0xf9, 0xb6, 0x2f, 0xfd, 0xb4, 0x59, 0x78,
    0x98, 0x06, 0x6a, 0xe7, 0x46, 0x71, 0xba, 0xd4, 0x25, 0xab, 0x42, 0x88, 0xa2, 0x8d, 0xfa, 0x72, 0x07, 0xb9, 0x55,
    0xf8, 0xee, 0xac, 0x0a, 0x36, 0x49, 0x2a, 0x68, 0x3c, 0x38, 0xf1, 0xa4, 0x40, 0x28, 0xd3, 0x7b, 0xbb, 0xc9, 0x43,
    0xc1, 0x15, 0xe3, 0xad, 0xf4, 0x77, 0xc7, 0x80, 0x9e,
};

// The shift is done in int, and the cast drops what moves above bit 7: 0x82 rotated by 1 is 0x104
// | 0x01, cut to 0x05.
constexpr uint8_t rotl8(uint8_t v, int n)
{
    return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

// The F function's S-boxes with P folded in: for a byte in lane j of a half
// of the input, the words its S-box value adds to the left half of the
// output. The right half follows from the left (see feistel below).
struct SpTables {
    uint32_t sp[4][256];
};
constexpr SpTables make_sp()
{
    SpTables t{};
    for (int x = 0; x < 256; ++x) {
        const uint32_t s1 = kSbox1[x], s2 = rotl8(kSbox1[x], 1), s3 = rotl8(kSbox1[x], 7),
                       s4 = kSbox1[rotl8(static_cast<uint8_t>(x), 1)];
        // Each multiplier copies the S-box byte into the lanes where P uses it; a byte times 0 or
        // 1 per lane never carries. For x = 0 the four words are 0x70707000, 0x00e0e0e0,
        // 0x38003838 and 0x70700070.
        t.sp[0][x] = s1 * 0x01010100u;
        t.sp[1][x] = s2 * 0x00010101u;
        t.sp[2][x] = s3 * 0x01000101u;
        t.sp[3][x] = s4 * 0x01010001u;
    }
    return t;
}
constexpr SpTables kSp = make_sp();
const R_CAM_TABLES kTableSet = {{kSp.sp[0], kSp.sp[1], kSp.sp[2], kSp.sp[3]}};

// n must be 1 to 31: a count of 0 would shift by 32, which is undefined.
inline uint32_t rotr32(uint32_t v, unsigned int n)
{
    return (v >> n) | (v << (32 - n));
}

// F(x, k) of RFC 3713 through the tables.
inline uint64_t feistel(uint64_t in, uint64_t k, const R_CAM_TABLES *T)
{
    const uint64_t y = in ^ k;
    const uint32_t hi = static_cast<uint32_t>(y >> 32), lo = static_cast<uint32_t>(y);
    // p gathers the four bytes of the left half and q those of the right half. The right half
    // meets the same tables one place on, in the order 1, 2, 3, 0.
    const uint32_t p =
        T->sp[0][hi >> 24] ^ T->sp[1][(hi >> 16) & 0xff] ^ T->sp[2][(hi >> 8) & 0xff] ^ T->sp[3][hi & 0xff];
    const uint32_t q =
        T->sp[1][lo >> 24] ^ T->sp[2][(lo >> 16) & 0xff] ^ T->sp[3][(lo >> 8) & 0xff] ^ T->sp[0][lo & 0xff];
    const uint32_t left = p ^ q;
    // The right output word needs no lookups of its own. Its top byte, for example, is the XOR of
    // S-box results 1, 2, 6, 7 and 8: left supplies 1, 3, 4, 6, 7 and 8, and the low byte of p,
    // rotated to the top, supplies 2, 3 and 4, so 3 and 4 cancel.
    return static_cast<uint64_t>(left) << 32 | (left ^ rotr32(p, 8));
}

// The second step uses the x2 already changed by the first, so the two lines cannot be swapped.
inline uint64_t fl(uint64_t in, uint64_t k)
{
    uint32_t x1 = static_cast<uint32_t>(in >> 32), x2 = static_cast<uint32_t>(in);
    const uint32_t k1 = static_cast<uint32_t>(k >> 32), k2 = static_cast<uint32_t>(k);
    x2 ^= rotl32(x1 & k1, 1);
    x1 ^= (x2 | k2);
    return static_cast<uint64_t>(x1) << 32 | x2;
}
// Undoes fl under the same k by taking its steps in reverse: y2 still has its final value when y1
// is restored, and the restored y1 then gives back y2.
inline uint64_t fl_inv(uint64_t in, uint64_t k)
{
    uint32_t y1 = static_cast<uint32_t>(in >> 32), y2 = static_cast<uint32_t>(in);
    const uint32_t k1 = static_cast<uint32_t>(k >> 32), k2 = static_cast<uint32_t>(k);
    y1 ^= (y2 | k2);
    y2 ^= rotl32(y1 & k1, 1);
    return static_cast<uint64_t>(y1) << 32 | y2;
}

inline uint64_t ld64(const unsigned char *p)
{
    return static_cast<uint64_t>(ld_be32(p)) << 32 | ld_be32(p + 4);
}
inline void st64(unsigned char *p, uint64_t v)
{
    st_be32(p, static_cast<uint32_t>(v >> 32));
    st_be32(p + 4, static_cast<uint32_t>(v));
}

// hi holds the first eight key bytes, read big-endian, so a left rotation moves bits from lo up
// into hi.
struct U128 {
    uint64_t hi, lo;
};
// Takes counts from 0 to 127. Swapping the halves does 64 of the rotation, so 77 becomes a swap
// and a rotation by 13.
inline U128 rotl128(U128 v, unsigned int n)
{
    if (n >= 64) {
        v = {v.lo, v.hi};
        n -= 64;
    }
    // Without this return a count of 0 or 64 would shift a 64-bit value by 64, which is undefined.
    if (n == 0)
        return v;
    return {(v.hi << n) | (v.lo >> (64 - n)), (v.lo << n) | (v.hi >> (64 - n))};
}

// Schedule positions count 64-bit subkeys. 18 rounds fill 0 to 23 and 24 rounds fill 0 to 31, so
// 32 is the first position free in both layouts.
constexpr int kKw3 = 32;  // kw3 and kw4 stay last for both round counts

inline uint64_t subkey(const R_CAM_SCHEDULE *s, int i)
{
    return static_cast<uint64_t>(s->sk[2 * i]) << 32 | s->sk[2 * i + 1];
}
// Fills positions i and i + 1, high word first, in the order subkey reads them back.
inline void set_pair(R_CAM_SCHEDULE *s, int i, U128 v)
{
    s->sk[2 * i] = static_cast<uint32_t>(v.hi >> 32);
    s->sk[2 * i + 1] = static_cast<uint32_t>(v.hi);
    s->sk[2 * i + 2] = static_cast<uint32_t>(v.lo >> 32);
    s->sk[2 * i + 3] = static_cast<uint32_t>(v.lo);
}
inline void set_one(R_CAM_SCHEDULE *s, int i, uint64_t v)
{
    s->sk[2 * i] = static_cast<uint32_t>(v >> 32);
    s->sk[2 * i + 1] = static_cast<uint32_t>(v);
}

// Groups of six rounds: 3 for 18 rounds, 4 for 24.
inline int groups(const R_CAM_SCHEDULE *s)
{
    return s->rounds > 18 ? 4 : 3;
}

// The length check belongs here because ri_cam_key_expand does none: it would treat an unexpected
// length as a long key. An error returned from here makes same_schedule_set_key stop before it
// sets ks2.
int cam_expand(void *ks, const unsigned char *key, unsigned int key_len)
{
    if (key_len != 16 && key_len != 24 && key_len != 32)
        return R_CK_E_BAD_LEN;
    return ri_cam_key_expand(ks, key, key_len);
}

}  // namespace

extern "C" {

const R_CAM_TABLES *ri_cam_tables(void)
{
    return &kTableSet;
}

// Reads exactly key_len bytes, which must be 16, 24 or 32. Intermediate keys ka and kb are
// computed from the key halves kl and kr, and the subkeys are then rotations of these four values.
int ri_cam_key_expand(void *schedule, const unsigned char *key, unsigned int key_len)
{
    static const uint64_t kSigma[6] = {0xA09E667F3BCC908Bull, 0xB67AE8584CAA73B2ull, 0xC6EF372FE94F82BEull,
                                       0x54FF53A5F1D36F1Cull, 0x10E527FADE682D1Dull, 0xB05688C2B3E6C1FDull};
    auto *s = static_cast<R_CAM_SCHEDULE *>(schedule);
    const R_CAM_TABLES *T = ri_cam_tables();
    U128 kl{ld64(key), ld64(key + 8)}, kr{0, 0}, ka, kb{0, 0};
    if (key_len == 24) {
        kr.hi = ld64(key + 16);
        // A 24-byte key fills half of kr, and the other half is its complement. With a 16-byte key
        // kr stays zero, so the XORs with it below change nothing.
        kr.lo = ~kr.hi;
    } else if (key_len == 32) {
        kr = {ld64(key + 16), ld64(key + 24)};
    }
    uint64_t d1 = kl.hi ^ kr.hi, d2 = kl.lo ^ kr.lo;
    // The rounds alternate between d2 and d1 instead of swapping the halves. After two of them kl
    // is mixed in again, and two more give ka.
    d2 ^= feistel(d1, kSigma[0], T);
    d1 ^= feistel(d2, kSigma[1], T);
    d1 ^= kl.hi;
    d2 ^= kl.lo;
    d2 ^= feistel(d1, kSigma[2], T);
    d1 ^= feistel(d2, kSigma[3], T);
    ka = {d1, d2};
    if (key_len == 16) {
        s->rounds = 18;
        set_pair(s, 0, kl);                   // kw1, kw2
        set_pair(s, 2, ka);                   // k1, k2
        set_pair(s, 4, rotl128(kl, 15));      // k3, k4
        set_pair(s, 6, rotl128(ka, 15));      // k5, k6
        set_pair(s, 8, rotl128(ka, 30));      // ke1, ke2
        set_pair(s, 10, rotl128(kl, 45));     // k7, k8
        // k9 and k10 come from different rotated values, and the other half of each is not used,
        // hence two single writes in place of a pair.
        set_one(s, 12, rotl128(ka, 45).hi);   // k9
        set_one(s, 13, rotl128(kl, 60).lo);   // k10
        set_pair(s, 14, rotl128(ka, 60));     // k11, k12
        set_pair(s, 16, rotl128(kl, 77));     // ke3, ke4
        set_pair(s, 18, rotl128(kl, 94));     // k13, k14
        set_pair(s, 20, rotl128(ka, 94));     // k15, k16
        set_pair(s, 22, rotl128(kl, 111));    // k17, k18
        set_pair(s, kKw3, rotl128(ka, 111));  // kw3, kw4
    } else {
        // kb takes two further rounds starting from ka ^ kr. It is needed for the 24-round
        // schedule alone, so a 16-byte key skips this work.
        d1 = ka.hi ^ kr.hi;
        d2 = ka.lo ^ kr.lo;
        d2 ^= feistel(d1, kSigma[4], T);
        d1 ^= feistel(d2, kSigma[5], T);
        kb = {d1, d2};
        s->rounds = 24;
        set_pair(s, 0, kl);                   // kw1, kw2
        set_pair(s, 2, kb);                   // k1, k2
        set_pair(s, 4, rotl128(kr, 15));      // k3, k4
        set_pair(s, 6, rotl128(ka, 15));      // k5, k6
        set_pair(s, 8, rotl128(kr, 30));      // ke1, ke2
        set_pair(s, 10, rotl128(kb, 30));     // k7, k8
        set_pair(s, 12, rotl128(kl, 45));     // k9, k10
        set_pair(s, 14, rotl128(ka, 45));     // k11, k12
        set_pair(s, 16, rotl128(kl, 60));     // ke3, ke4
        set_pair(s, 18, rotl128(kr, 60));     // k13, k14
        set_pair(s, 20, rotl128(kb, 60));     // k15, k16
        set_pair(s, 22, rotl128(kl, 77));     // k17, k18
        set_pair(s, 24, rotl128(ka, 77));     // ke5, ke6
        set_pair(s, 26, rotl128(kr, 94));     // k19, k20
        set_pair(s, 28, rotl128(ka, 94));     // k21, k22
        set_pair(s, 30, rotl128(kl, 111));    // k23, k24
        set_pair(s, kKw3, rotl128(kb, 111));  // kw3, kw4
    }
    s->key_len = static_cast<int32_t>(key_len);
    r_mem_cleanse(&kl, sizeof kl);
    r_mem_cleanse(&kr, sizeof kr);
    r_mem_cleanse(&ka, sizeof ka);
    r_mem_cleanse(&kb, sizeof kb);
    return 0;
}

// Encrypts 16 bytes in place. With 18 rounds i runs through round keys 2 to 7, FL keys 8 and 9,
// rounds 10 to 15, FL keys 16 and 17 and rounds 18 to 23; 24 rounds add one more FL pair and
// group.
void ri_cam_encrypt_block(unsigned char *block, const void *schedule, const R_CAM_TABLES *T)
{
    const auto *s = static_cast<const R_CAM_SCHEDULE *>(schedule);
    uint64_t d1 = ld64(block) ^ subkey(s, 0), d2 = ld64(block + 8) ^ subkey(s, 1);
    int i = 2;
    for (int g = 0; g < groups(s); ++g) {
        // The FL layer stands between groups, so the first group has none before it.
        if (g > 0) {
            d1 = fl(d1, subkey(s, i));
            d2 = fl_inv(d2, subkey(s, i + 1));
            i += 2;
        }
        for (int r = 0; r < 3; ++r, i += 2) {
            d2 ^= feistel(d1, subkey(s, i), T);
            d1 ^= feistel(d2, subkey(s, i + 1), T);
        }
    }
    // The rounds never swap the halves, so the swap is made here, on output. Decryption relies on
    // it to start with the halves in the places it needs.
    st64(block, d2 ^ subkey(s, kKw3));
    st64(block + 8, d1 ^ subkey(s, kKw3 + 1));
}

// Runs the same network as encryption over the same schedule, walking the subkeys backwards and
// exchanging the roles of the whitening pairs.
void ri_cam_decrypt_block(unsigned char *block, const void *schedule, const R_CAM_TABLES *T)
{
    const auto *s = static_cast<const R_CAM_SCHEDULE *>(schedule);
    uint64_t d1 = ld64(block) ^ subkey(s, kKw3), d2 = ld64(block + 8) ^ subkey(s, kKw3 + 1);
    // Three groups give 2 + 24 - 3 = 23 and four give 31, the last positions filled before kw3.
    int i = 2 + 8 * groups(s) - 3;  // the last round key
    for (int g = 0; g < groups(s); ++g) {
        if (g > 0) {
            // The halves are exchanged relative to encryption: d1 here is what went through fl_inv
            // under the higher key, so fl with key i undoes it, and fl_inv with key i - 1 undoes
            // the other half.
            d1 = fl(d1, subkey(s, i));
            d2 = fl_inv(d2, subkey(s, i - 1));
            i -= 2;
        }
        for (int r = 0; r < 3; ++r, i -= 2) {
            d2 ^= feistel(d1, subkey(s, i), T);
            d1 ^= feistel(d2, subkey(s, i - 1), T);
        }
    }
    st64(block, d2 ^ subkey(s, 0));
    st64(block + 8, d1 ^ subkey(s, 1));
}

// Handles one 16-byte block per call, supplying the built-in tables so that the signature has just
// the block and the schedule.
void ri_cam_encrypt_blocks(unsigned char *block, const void *schedule)
{
    ri_cam_encrypt_block(block, schedule, ri_cam_tables());
}
void ri_cam_decrypt_blocks(unsigned char *block, const void *schedule)
{
    ri_cam_decrypt_block(block, schedule, ri_cam_tables());
}

// Direction and flags are ignored because both directions read one schedule. A null key on a keyed
// context therefore succeeds without any work.
int ri_cam_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int)
{
    return same_schedule_set_key(ctx, key, key_len, cam_expand);
}

}  // extern "C"

namespace {

// The order is encrypt, decrypt, then the multi-block ECB helper for each direction. RI_CORE casts
// away the function types, so the compiler will not notice an entry in the wrong place.
const R_CK_CORE_ENTRY kCore[4] = {RI_CORE(ri_cam_encrypt_blocks), RI_CORE(ri_cam_decrypt_blocks),
                                  RI_CORE(ri_mode128_ecb_multi), RI_CORE(ri_mode128_ecb_multi)};
const R_CK_CORE_ENTRY kCoreFb[4] = {RI_CORE(ri_cam_encrypt_blocks), RI_CORE(ri_cam_decrypt_blocks),
                                    RI_CORE(ri_mode128_ecb_multi), nullptr};

// The record gives key lengths as a range, 16 to 32 with 16 as default; cam_expand narrows it to
// three values, so 20 bytes fits the range but is refused when the key is set.
const R_CK_CIPHER_IMPL kEcb =
    RI_REC128_ECB("cam-ecb x86 64", 32, 16, 16, R_CAM_SCHEDULE_SIZE, ri_cam_set_key, 0x10001, kCore);
const R_CK_CIPHER_IMPL kCbc =
    RI_REC128_CBC("cam-cbc x86 64", 32, 16, 16, R_CAM_SCHEDULE_SIZE, ri_cam_set_key, 0x20001, kCore);
// The feedback records have a granularity of 1 byte where ECB and CBC have 16, and take a 16-byte
// IV.
const R_CK_CIPHER_IMPL kCfb = RI_REC128_FB("cam-cfb128 x86 64", 32, 16, 16, R_CAM_SCHEDULE_SIZE, ri_cam_set_key,
                                           ri_mode128_cfb_process, 0x1, kCoreFb);
const R_CK_CIPHER_IMPL kOfb = RI_REC128_FB("cam-ofb128 x86 64", 32, 16, 16, R_CAM_SCHEDULE_SIZE, ri_cam_set_key,
                                           ri_mode128_ofb_process, 0x1, kCoreFb);

}  // namespace

extern "C" {

const R_CK_CIPHER_IMPL *ri_impl_cam_ecb_x86_64(void)
{
    return &kEcb;
}
const R_CK_CIPHER_IMPL *ri_impl_cam_cbc_x86_64(void)
{
    return &kCbc;
}
const R_CK_CIPHER_IMPL *ri_impl_cam_cfb128_x86_64(void)
{
    return &kCfb;
}
const R_CK_CIPHER_IMPL *ri_impl_cam_ofb128_x86_64(void)
{
    return &kOfb;
}

// One selector serves all three key sizes, for example identifiers 261, 265 and 269 for ECB; the
// round count is settled later, by the length of the key. With a single record there is no
// processor-dependent choice to keep.
const R_CK_CIPHER_IMPL *ri_cam_ecb_select(void)
{
    return &kEcb;
}
const R_CK_CIPHER_IMPL *ri_cam_cbc_select(void)
{
    return &kCbc;
}
const R_CK_CIPHER_IMPL *ri_cam_cfb128_select(void)
{
    return &kCfb;
}
const R_CK_CIPHER_IMPL *ri_cam_ofb128_select(void)
{
    return &kOfb;
}

// Each list function has its own static result array, so the four lists do not overwrite each
// other.
RI_LIST_TESTED(ri_list_cam_ecb, ri_impl_cam_ecb_x86_64)
RI_LIST_TESTED(ri_list_cam_cbc, ri_impl_cam_cbc_x86_64)
RI_LIST_TESTED(ri_list_cam_cfb128, ri_impl_cam_cfb128_x86_64)
RI_LIST_TESTED(ri_list_cam_ofb128, ri_impl_cam_ofb128_x86_64)

}  // extern "C"
