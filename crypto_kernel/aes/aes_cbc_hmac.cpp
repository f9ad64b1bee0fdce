// MAC-then-encrypt records under AES-CBC and HMAC-SHA256 or HMAC-SHA1 in one
// pass.
//
// CBC encryption is one dependent chain of AES rounds, and the hash with the
// SHA extensions is another, through its round instruction; run one after
// the other each waits on its own latency while the other unit idles. The
// one-pass kernel hashes a 64-byte block of the MAC input while it encrypts
// four 16-byte blocks of the record, the AES rounds spread between the round
// groups of the hash. Both read the same plaintext: the MAC input is header
// || payload, the encrypted stream lead || payload || MAC || padding, so the
// AES blocks that lie wholly in lead and payload can be encrypted before the
// MAC is known. The first hash block (header and the first 51 payload bytes)
// is hashed on its own, so that every block the kernel encrypts in place has
// already been read by the hash.
#include <immintrin.h>

#include <string.h>

#include <utility>

#include "crypto_kernel/aes/r_aes_cbc_hmac.h"
#include "crypto_kernel/aes/r_aes_ni_schedule.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/digest/r_sha1_ni.h"
#include "crypto_kernel/digest/r_sha256_ni.h"

#define STITCH_TARGET __attribute__((target("aes,sha,ssse3,sse4.1")))
#define STITCH_INLINE STITCH_TARGET __attribute__((always_inline)) inline

namespace {

constexpr size_t kHashBlock = 64;
constexpr size_t kHeader = R_CK_CBC_HMAC_HEADER;
constexpr size_t kAesBlock = R_CK_CBC_HMAC_BLOCK;
constexpr size_t kFirst = kHashBlock - kHeader;    // payload bytes in the first hash block
constexpr size_t kGroup = kHashBlock / kAesBlock;  // AES blocks encrypted per hash block
constexpr size_t kLengthField = 8;                 // bit count at the end of the last hash block
constexpr unsigned int kMaxMacKey = 64;            // longer HMAC keys would be hashed first
constexpr unsigned char kIpad = 0x36, kOpad = 0x5c, kEnd = 0x80;
// The seal and the HMAC keying run as calls of their own, and the stack they
// used (the round keys and hash states the compiler saved beside the named
// locals, under 1 KiB) is wiped after them (see r_mem_cleanse_stack).
constexpr size_t kSealStack = 2048;

// The two hashes as the kernels use them: chaining words, the portable
// block function, and the SHA-extension state with a block split into its
// round groups (begin, group<0..kGroups-1>, end).
struct Sha256 {
    static constexpr size_t kWords = 8;
    static constexpr int kGroups = 16;
    static void init(uint32_t *st)
    {
        ri_sha256_init(st, 0, nullptr);
    }
    static void portable(uint32_t *st, const unsigned char *p, size_t len)
    {
        ri_sha256_k8_64_block(st, p, len, nullptr);
    }
    struct Ni {
        __m128i s0, s1, save0, save1, M[4];
        const uint32_t *kc;
        STITCH_INLINE void load(const uint32_t *v)
        {
            ri_sha256ni_load(v, s0, s1);
            kc = ri_sha256_round_constants();
        }
        STITCH_INLINE void store(uint32_t *v)
        {
            ri_sha256ni_store(s0, s1, v);
        }
        STITCH_INLINE void blocks(const unsigned char *p, size_t n)
        {
            ri_sha256ni_blocks(s0, s1, p, n, kc);
        }
        STITCH_INLINE void begin(const unsigned char *p)
        {
            save0 = s0;
            save1 = s1;
            ri_sha256ni_message(M, p);
        }
        template <int G>
        STITCH_INLINE void group()
        {
            ri_sha256ni_group<G>(s0, s1, M, kc);
        }
        STITCH_INLINE void end()
        {
            s0 = _mm_add_epi32(s0, save0);
            s1 = _mm_add_epi32(s1, save1);
        }
    };
};

struct Sha1 {
    static constexpr size_t kWords = 5;
    static constexpr int kGroups = 20;
    static void init(uint32_t *st)
    {
        ri_sha1_init(st, 0, nullptr);
    }
    static void portable(uint32_t *st, const unsigned char *p, size_t len)
    {
        ri_sha1_ck_64_block(st, p, len, nullptr);
    }
    struct Ni {
        __m128i abcd, e, save_abcd, save_e, E[2], M[4];
        STITCH_INLINE void load(const uint32_t *v)
        {
            ri_sha1ni_load(v, abcd, e);
        }
        STITCH_INLINE void store(uint32_t *v)
        {
            ri_sha1ni_store(abcd, e, v);
        }
        STITCH_INLINE void blocks(const unsigned char *p, size_t n)
        {
            ri_sha1ni_blocks(abcd, e, p, n);
        }
        STITCH_INLINE void begin(const unsigned char *p)
        {
            save_abcd = abcd;
            save_e = e;
            ri_sha1ni_message(M, p);
            E[0] = e;
            E[1] = _mm_setzero_si128();
        }
        template <int G>
        STITCH_INLINE void group()
        {
            ri_sha1ni_group<G>(abcd, E, M);
        }
        STITCH_INLINE void end()
        {
            // After group 19 the A saved by group 19 is in E[0].
            e = _mm_sha1nexte_epu32(E[0], save_e);
            abcd = _mm_add_epi32(abcd, save_abcd);
        }
    };
};

// How one record's work divides.
struct Plan {
    size_t first;  // payload bytes in the first hash block: kFirst, or 0 when everything is the tail
    size_t whole;  // whole hash blocks of payload after those
    size_t tail;   // payload bytes left for the last hash block(s)
    size_t ready;  // AES blocks wholly in lead and payload
};

Plan plan_of(size_t lead, size_t len)
{
    Plan p{};
    if (kHeader + len >= kHashBlock) {
        p.first = kFirst;
        p.whole = (len - kFirst) / kHashBlock;
        p.tail = (len - kFirst) % kHashBlock;
    } else {
        p.tail = len;
    }
    p.ready = (lead + len) / kAesBlock;
    return p;
}

// The first hash block: header and the first payload bytes.
void first_block(const unsigned char *header, const unsigned char *payload, unsigned char *out)
{
    memcpy(out, header, kHeader);
    memcpy(out + kHeader, payload, kFirst);
}

// The last one or two blocks of the inner hash: what is left of the
// message, the end marker, zeros and the bit length of key block, header
// and payload. Returns the number of bytes.
size_t inner_tail(const unsigned char *header, const unsigned char *payload, size_t len, const Plan &p,
                  unsigned char *out)
{
    size_t n = 0;
    if (p.first == 0) {
        memcpy(out, header, kHeader);
        n = kHeader;
    }
    memcpy(out + n, payload + (len - p.tail), p.tail);
    n += p.tail;
    out[n++] = kEnd;
    const size_t total = n + kLengthField <= kHashBlock ? kHashBlock : 2 * kHashBlock;
    memset(out + n, 0, total - n);
    ri_store_be64(out + total - kLengthField, static_cast<uint64_t>(kHashBlock + kHeader + len) * 8);
    return total;
}

// The outer hash's one block: the inner digest, end marker, zeros, bit
// length of key block and digest.
template <class H>
void outer_block(const uint32_t *inner, unsigned char *out)
{
    constexpr size_t kMac = 4 * H::kWords;
    for (size_t i = 0; i < H::kWords; ++i)
        ri_store_be32(out + 4 * i, inner[i]);
    memset(out + kMac, 0, kHashBlock - kMac);
    out[kMac] = kEnd;
    ri_store_be64(out + kHashBlock - kLengthField, static_cast<uint64_t>(kHashBlock + kMac) * 8);
}

// Writes the MAC at the end of the payload and the padding behind it;
// returns the length of the whole encrypted stream.
template <class H>
size_t mac_and_padding(const uint32_t *mac, unsigned char *end, size_t body)
{
    constexpr size_t kMac = 4 * H::kWords;
    for (size_t i = 0; i < H::kWords; ++i)
        ri_store_be32(end + 4 * i, mac[i]);
    const size_t n = body + kMac;
    const size_t pad = kAesBlock - n % kAesBlock;
    memset(end + kMac, static_cast<int>(pad - 1), pad);
    return n + pad;
}

template <class H>
__attribute__((noinline)) size_t seal_portable(R_CK_CBC_HMAC *ctx, const unsigned char *header, unsigned char *buf,
                                               size_t lead, size_t len)
{
    unsigned char *payload = buf + lead;
    const Plan p = plan_of(lead, len);
    uint32_t st[8], out[8];
    unsigned char block[2 * kHashBlock];
    memcpy(st, ctx->inner, sizeof st);
    if (p.first != 0) {
        first_block(header, payload, block);
        H::portable(st, block, kHashBlock);
    }
    if (p.whole != 0)
        H::portable(st, payload + p.first, p.whole * kHashBlock);
    H::portable(st, block, inner_tail(header, payload, len, p, block));
    outer_block<H>(st, block);
    memcpy(out, ctx->outer, sizeof out);
    H::portable(out, block, kHashBlock);
    const size_t total = mac_and_padding<H>(out, payload + len, lead + len);
    ri_aes_cbc_k8_64_len_encrypt_blocks(buf, buf, total, ctx->schedule.bytes, ctx->iv);
    r_mem_cleanse(st, sizeof st);
    r_mem_cleanse(out, sizeof out);
    r_mem_cleanse(block, sizeof block);
    return total;
}

// Step s (of NR per block) of the CBC encryption of a group of four blocks:
// the chaining XOR and first round, the middle rounds, the last round with
// the store of the ciphertext, which is the next block's chaining value.
template <int NR, int S>
STITCH_INLINE void aes_step(__m128i &v, __m128i &x, const __m128i *k, const __m128i *pi, __m128i *po)
{
    constexpr int b = S / NR, r = S % NR;
    if constexpr (r == 0) {
        x = _mm_aesenc_si128(_mm_xor_si128(v, _mm_xor_si128(_mm_loadu_si128(pi + b), k[0])), k[1]);
    } else if constexpr (r < NR - 1) {
        x = _mm_aesenc_si128(x, k[r + 1]);
    } else {
        v = _mm_aesenclast_si128(x, k[NR]);
        _mm_storeu_si128(po + b, v);
    }
}

template <int NR, int S, int E>
STITCH_INLINE void aes_steps(__m128i &v, __m128i &x, const __m128i *k, const __m128i *pi, __m128i *po)
{
    if constexpr (S < E) {
        aes_step<NR, S>(v, x, k, pi, po);
        aes_steps<NR, S + 1, E>(v, x, k, pi, po);
    }
}

// Round group G of the hash, then its share of the 4 * NR AES steps.
template <class H, int NR, int G>
STITCH_INLINE void stitch_group(typename H::Ni &h, __m128i &v, __m128i &x, const __m128i *k, const __m128i *pi,
                                __m128i *po)
{
    constexpr int kSteps = static_cast<int>(kGroup) * NR;
    h.template group<G>();
    aes_steps<NR, G * kSteps / H::kGroups, (G + 1) * kSteps / H::kGroups>(v, x, k, pi, po);
}

template <class H, int NR, int... G>
STITCH_INLINE void stitch_block(std::integer_sequence<int, G...>, typename H::Ni &h, __m128i &v, __m128i &x,
                                const __m128i *k, const __m128i *pi, __m128i *po)
{
    (stitch_group<H, NR, G>(h, v, x, k, pi, po), ...);
}

// n hash blocks from hp while n groups of four AES blocks at ap are
// encrypted in place. Block j's message is loaded before group j is
// written, and the groups never reach past the hash's next block.
template <class H, int NR>
STITCH_TARGET void stitch(typename H::Ni &h, const unsigned char *hp, unsigned char *ap, size_t n, const __m128i *rk,
                          __m128i &v)
{
    __m128i k[NR + 1];
    for (int r = 0; r <= NR; ++r)
        k[r] = _mm_loadu_si128(rk + r);
    for (size_t j = 0; j < n; ++j, hp += kHashBlock, ap += kHashBlock) {
        h.begin(hp);
        __m128i x = _mm_setzero_si128();
        stitch_block<H, NR>(std::make_integer_sequence<int, H::kGroups>{}, h, v, x, k,
                            reinterpret_cast<const __m128i *>(ap), reinterpret_cast<__m128i *>(ap));
        h.end();
    }
    r_mem_cleanse(k, sizeof k);
}

template <class H>
STITCH_TARGET __attribute__((noinline)) size_t seal_stitched(R_CK_CBC_HMAC *ctx, const unsigned char *header,
                                                             unsigned char *buf, size_t lead, size_t len)
{
    unsigned char *payload = buf + lead;
    const Plan p = plan_of(lead, len);
    uint32_t st[8], out[8];
    unsigned char block[2 * kHashBlock];
    typename H::Ni h;
    h.load(ctx->inner);
    if (p.first != 0) {
        first_block(header, payload, block);
        h.blocks(block, 1);
    }
    const size_t groups = p.whole < p.ready / kGroup ? p.whole : p.ready / kGroup;
    if (groups != 0) {
        const __m128i *rk = ri_aes_ni_round_keys(ctx->schedule.bytes);
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ctx->iv));
        switch (ri_aes_ni_rounds(ctx->schedule.bytes)) {
        case 10: stitch<H, 10>(h, payload + p.first, buf, groups, rk, v); break;
        case 12: stitch<H, 12>(h, payload + p.first, buf, groups, rk, v); break;
        default: stitch<H, 14>(h, payload + p.first, buf, groups, rk, v); break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ctx->iv), v);
    }
    h.blocks(payload + p.first + groups * kHashBlock, p.whole - groups);
    h.blocks(block, inner_tail(header, payload, len, p, block) / kHashBlock);
    h.store(st);
    outer_block<H>(st, block);
    h.load(ctx->outer);
    h.blocks(block, 1);
    h.store(out);
    const size_t total = mac_and_padding<H>(out, payload + len, lead + len);
    const size_t done = groups * kHashBlock;
    ri_aes_cbc_x86_intel_len_encrypt_blocks(buf + done, buf + done, total - done, ctx->schedule.bytes, ctx->iv);
    r_mem_cleanse(st, sizeof st);
    r_mem_cleanse(out, sizeof out);
    r_mem_cleanse(block, sizeof block);
    r_mem_cleanse(&h, sizeof h);
    return total;
}

template <class H>
__attribute__((noinline)) void hmac_pads(R_CK_CBC_HMAC *ctx, const unsigned char *mac_key, unsigned int mac_key_len)
{
    unsigned char pad[kHashBlock];
    for (int side = 0; side < 2; ++side) {
        uint32_t *st = side == 0 ? ctx->inner : ctx->outer;
        memset(pad, side == 0 ? kIpad : kOpad, sizeof pad);
        for (unsigned int i = 0; i < mac_key_len; ++i)
            pad[i] ^= mac_key[i];
        H::init(st);
        H::portable(st, pad, sizeof pad);
    }
    r_mem_cleanse(pad, sizeof pad);
}

}  // namespace

extern "C" {

int ri_cbc_hmac_kind(void)
{
    const bool one_pass = r_cpu_feature_test(R_CPU_FEATURE_AES) && r_cpu_feature_test(R_CPU_FEATURE_SHA) &&
                          r_cpu_feature_test(R_CPU_FEATURE_SSSE3) && r_cpu_feature_test(R_CPU_FEATURE_SSE41);
    return one_pass ? R_CK_CBC_HMAC_STITCH_NI : R_CK_CBC_HMAC_PORTABLE;
}

int ri_cbc_hmac_mac_size(int digest)
{
    return digest == R_CK_CBC_HMAC_SHA256 ? 4 * static_cast<int>(Sha256::kWords)
           : digest == R_CK_CBC_HMAC_SHA1 ? 4 * static_cast<int>(Sha1::kWords)
                                          : 0;
}

int ri_cbc_hmac_init(R_CK_CBC_HMAC *ctx, int kind, int digest, const unsigned char *key, unsigned int key_len,
                     const unsigned char *mac_key, unsigned int mac_key_len, const unsigned char *iv)
{
    if (ctx == nullptr)
        return -1;
    r_mem_cleanse(ctx, sizeof *ctx);
    const bool sizes = key != nullptr && iv != nullptr && (key_len == 16 || key_len == 24 || key_len == 32) &&
                       mac_key_len <= kMaxMacKey && (mac_key != nullptr || mac_key_len == 0) &&
                       ri_cbc_hmac_mac_size(digest) != 0;
    const bool runs = kind == R_CK_CBC_HMAC_PORTABLE ||
                      (kind == R_CK_CBC_HMAC_STITCH_NI && ri_cbc_hmac_kind() == R_CK_CBC_HMAC_STITCH_NI);
    if (!sizes || !runs)
        return -1;
    if (kind == R_CK_CBC_HMAC_STITCH_NI) {
        ri_aes_ni_expand_key(ctx->schedule.bytes, key, key_len);
    } else {
        ri_aes_key_expand(&ctx->schedule.sw, key, key_len);
        ctx->schedule.sw.main_table = ri_aes_k8_tables(0);
        ctx->schedule.sw.last_table = ri_aes_k8_tables(1);
    }
    if (digest == R_CK_CBC_HMAC_SHA256)
        hmac_pads<Sha256>(ctx, mac_key, mac_key_len);
    else
        hmac_pads<Sha1>(ctx, mac_key, mac_key_len);
    r_mem_cleanse_stack(kSealStack);
    memcpy(ctx->iv, iv, kAesBlock);
    ctx->kind = kind;
    ctx->digest = digest;
    return 0;
}

size_t ri_cbc_hmac_seal(R_CK_CBC_HMAC *ctx, const unsigned char *header, unsigned char *buf, size_t lead, size_t len)
{
    const bool one_pass = ctx->kind == R_CK_CBC_HMAC_STITCH_NI;
    size_t total = 0;
    if (ctx->digest == R_CK_CBC_HMAC_SHA256)
        total = one_pass ? seal_stitched<Sha256>(ctx, header, buf, lead, len)
                         : seal_portable<Sha256>(ctx, header, buf, lead, len);
    else
        total = one_pass ? seal_stitched<Sha1>(ctx, header, buf, lead, len)
                         : seal_portable<Sha1>(ctx, header, buf, lead, len);
    r_mem_cleanse_stack(kSealStack);
    return total;
}

void ri_cbc_hmac_cleanse(R_CK_CBC_HMAC *ctx)
{
    if (ctx != nullptr)
        r_mem_cleanse(ctx, sizeof *ctx);
}

}  // extern "C"
