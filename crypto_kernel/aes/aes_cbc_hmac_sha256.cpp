// MAC-then-encrypt records under AES-CBC and HMAC-SHA256 in one pass.
//
// CBC encryption is one dependent chain of AES rounds, and SHA-256 with the
// SHA extensions is another, through its round instruction; run one after
// the other each waits on its own latency while the other unit idles. The
// one-pass kernel hashes a 64-byte block of the MAC input while it encrypts
// four 16-byte blocks of the record, the AES rounds spread between the
// sixteen round groups of the hash. Both read the same plaintext: the MAC
// input is header || payload, the encrypted stream lead || payload || MAC ||
// padding, so the AES blocks that lie wholly in lead and payload can be
// encrypted before the MAC is known. The first hash block (header and the
// first 51 payload bytes) is hashed on its own, so that every block the
// kernel encrypts in place has already been read by the hash.
#include <immintrin.h>

#include <string.h>

#include "crypto_kernel/aes/r_aes_cbc_hmac.h"
#include "crypto_kernel/aes/r_aes_ni_schedule.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/digest/r_sha256_ni.h"

#define STITCH_TARGET __attribute__((target("aes,sha,ssse3,sse4.1")))

namespace {

constexpr size_t kHashBlock = 64;
constexpr size_t kHeader = R_CK_CBC_HMAC_HEADER;
constexpr size_t kMac = R_CK_CBC_HMAC_MAC;
constexpr size_t kAesBlock = R_CK_CBC_HMAC_BLOCK;
constexpr size_t kFirst = kHashBlock - kHeader;    // payload bytes in the first hash block
constexpr size_t kGroup = kHashBlock / kAesBlock;  // AES blocks encrypted per hash block
constexpr size_t kLengthField = 8;                 // bit count at the end of the last hash block
constexpr unsigned int kMaxMacKey = 64;            // longer HMAC keys would be hashed first
constexpr unsigned char kIpad = 0x36, kOpad = 0x5c, kEnd = 0x80;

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
void outer_block(const uint32_t *inner, unsigned char *out)
{
    for (int i = 0; i < 8; ++i)
        ri_store_be32(out + 4 * i, inner[i]);
    memset(out + kMac, 0, kHashBlock - kMac);
    out[kMac] = kEnd;
    ri_store_be64(out + kHashBlock - kLengthField, static_cast<uint64_t>(kHashBlock + kMac) * 8);
}

// Writes the MAC at the end of the payload and the padding behind it;
// returns the length of the whole encrypted stream.
size_t mac_and_padding(const uint32_t *mac, unsigned char *end, size_t body)
{
    for (int i = 0; i < 8; ++i)
        ri_store_be32(end + 4 * i, mac[i]);
    const size_t n = body + kMac;
    const size_t pad = kAesBlock - n % kAesBlock;
    memset(end + kMac, static_cast<int>(pad - 1), pad);
    return n + pad;
}

size_t seal_portable(R_CK_CBC_HMAC_SHA256 *ctx, const unsigned char *header, unsigned char *buf, size_t lead,
                     size_t len)
{
    unsigned char *payload = buf + lead;
    const Plan p = plan_of(lead, len);
    uint32_t st[8], out[8];
    unsigned char block[2 * kHashBlock];
    memcpy(st, ctx->inner, sizeof st);
    if (p.first != 0) {
        first_block(header, payload, block);
        ri_sha256_k8_64_block(st, block, kHashBlock, nullptr);
    }
    if (p.whole != 0)
        ri_sha256_k8_64_block(st, payload + p.first, p.whole * kHashBlock, nullptr);
    ri_sha256_k8_64_block(st, block, inner_tail(header, payload, len, p, block), nullptr);
    outer_block(st, block);
    memcpy(out, ctx->outer, sizeof out);
    ri_sha256_k8_64_block(out, block, kHashBlock, nullptr);
    const size_t total = mac_and_padding(out, payload + len, lead + len);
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
STITCH_TARGET __attribute__((always_inline)) inline void aes_step(__m128i &v, __m128i &x, const __m128i *k,
                                                                  const __m128i *pi, __m128i *po)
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
STITCH_TARGET __attribute__((always_inline)) inline void aes_steps(__m128i &v, __m128i &x, const __m128i *k,
                                                                   const __m128i *pi, __m128i *po)
{
    if constexpr (S < E) {
        aes_step<NR, S>(v, x, k, pi, po);
        aes_steps<NR, S + 1, E>(v, x, k, pi, po);
    }
}

// Round group G of the hash, then its share of the 4 * NR AES steps.
template <int NR, int G>
STITCH_TARGET __attribute__((always_inline)) inline void stitch_group(__m128i &s0, __m128i &s1, __m128i *M,
                                                                      const uint32_t *kc, __m128i &v, __m128i &x,
                                                                      const __m128i *k, const __m128i *pi, __m128i *po)
{
    constexpr int kSteps = static_cast<int>(kGroup) * NR;
    ri_sha256ni_group<G>(s0, s1, M, kc);
    aes_steps<NR, G * kSteps / 16, (G + 1) * kSteps / 16>(v, x, k, pi, po);
}

template <int NR, int... G>
STITCH_TARGET __attribute__((always_inline)) inline void stitch_block(__m128i &s0, __m128i &s1, __m128i *M,
                                                                      const uint32_t *kc, __m128i &v, __m128i &x,
                                                                      const __m128i *k, const __m128i *pi, __m128i *po)
{
    (stitch_group<NR, G>(s0, s1, M, kc, v, x, k, pi, po), ...);
}

// n hash blocks from hp while n groups of four AES blocks at ap are
// encrypted in place. Block j's message is loaded before group j is
// written, and the groups never reach past the hash's next block.
template <int NR>
STITCH_TARGET void stitch(__m128i &s0, __m128i &s1, const unsigned char *hp, unsigned char *ap, size_t n,
                          const __m128i *rk, __m128i &v)
{
    const uint32_t *kc = ri_sha256_round_constants();
    __m128i k[NR + 1];
    for (int r = 0; r <= NR; ++r)
        k[r] = _mm_loadu_si128(rk + r);
    for (size_t j = 0; j < n; ++j, hp += kHashBlock, ap += kHashBlock) {
        const __m128i save0 = s0, save1 = s1;
        __m128i M[4];
        ri_sha256ni_message(M, hp);
        __m128i x = _mm_setzero_si128();
        const __m128i *pi = reinterpret_cast<const __m128i *>(ap);
        __m128i *po = reinterpret_cast<__m128i *>(ap);
        stitch_block<NR, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>(s0, s1, M, kc, v, x, k, pi, po);
        s0 = _mm_add_epi32(s0, save0);
        s1 = _mm_add_epi32(s1, save1);
    }
    for (int r = 0; r <= NR; ++r)
        k[r] = _mm_setzero_si128();
}

STITCH_TARGET size_t seal_stitched(R_CK_CBC_HMAC_SHA256 *ctx, const unsigned char *header, unsigned char *buf,
                                   size_t lead, size_t len)
{
    unsigned char *payload = buf + lead;
    const Plan p = plan_of(lead, len);
    const uint32_t *kc = ri_sha256_round_constants();
    uint32_t st[8], out[8];
    unsigned char block[2 * kHashBlock];
    __m128i s0, s1;
    ri_sha256ni_load(ctx->inner, s0, s1);
    if (p.first != 0) {
        first_block(header, payload, block);
        ri_sha256ni_blocks(s0, s1, block, 1, kc);
    }
    const size_t groups = p.whole < p.ready / kGroup ? p.whole : p.ready / kGroup;
    if (groups != 0) {
        const __m128i *rk = ri_aes_ni_round_keys(ctx->schedule.bytes);
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ctx->iv));
        switch (ri_aes_ni_rounds(ctx->schedule.bytes)) {
        case 10: stitch<10>(s0, s1, payload + p.first, buf, groups, rk, v); break;
        case 12: stitch<12>(s0, s1, payload + p.first, buf, groups, rk, v); break;
        default: stitch<14>(s0, s1, payload + p.first, buf, groups, rk, v); break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ctx->iv), v);
    }
    ri_sha256ni_blocks(s0, s1, payload + p.first + groups * kHashBlock, p.whole - groups, kc);
    ri_sha256ni_blocks(s0, s1, block, inner_tail(header, payload, len, p, block) / kHashBlock, kc);
    ri_sha256ni_store(s0, s1, st);
    outer_block(st, block);
    ri_sha256ni_load(ctx->outer, s0, s1);
    ri_sha256ni_blocks(s0, s1, block, 1, kc);
    ri_sha256ni_store(s0, s1, out);
    const size_t total = mac_and_padding(out, payload + len, lead + len);
    const size_t done = groups * kHashBlock;
    ri_aes_cbc_x86_intel_len_encrypt_blocks(buf + done, buf + done, total - done, ctx->schedule.bytes, ctx->iv);
    r_mem_cleanse(st, sizeof st);
    r_mem_cleanse(out, sizeof out);
    r_mem_cleanse(block, sizeof block);
    return total;
}

}  // namespace

extern "C" {

int ri_cbc_hmac_sha256_kind(void)
{
    const bool one_pass = r_cpu_feature_test(R_CPU_FEATURE_AES) && r_cpu_feature_test(R_CPU_FEATURE_SHA) &&
                          r_cpu_feature_test(R_CPU_FEATURE_SSSE3) && r_cpu_feature_test(R_CPU_FEATURE_SSE41);
    return one_pass ? R_CK_CBC_HMAC_STITCH_NI : R_CK_CBC_HMAC_PORTABLE;
}

int ri_cbc_hmac_sha256_init(R_CK_CBC_HMAC_SHA256 *ctx, int kind, const unsigned char *key, unsigned int key_len,
                            const unsigned char *mac_key, unsigned int mac_key_len, const unsigned char *iv)
{
    if (ctx == nullptr)
        return -1;
    r_mem_cleanse(ctx, sizeof *ctx);
    const bool sizes = key != nullptr && iv != nullptr && (key_len == 16 || key_len == 24 || key_len == 32) &&
                       mac_key_len <= kMaxMacKey && (mac_key != nullptr || mac_key_len == 0);
    const bool runs = kind == R_CK_CBC_HMAC_PORTABLE ||
                      (kind == R_CK_CBC_HMAC_STITCH_NI && ri_cbc_hmac_sha256_kind() == R_CK_CBC_HMAC_STITCH_NI);
    if (!sizes || !runs)
        return -1;
    if (kind == R_CK_CBC_HMAC_STITCH_NI) {
        ri_aes_ni_expand_key(ctx->schedule.bytes, key, key_len);
    } else {
        ri_aes_key_expand(&ctx->schedule.sw, key, key_len);
        ctx->schedule.sw.main_table = ri_aes_k8_tables(0);
        ctx->schedule.sw.last_table = ri_aes_k8_tables(1);
    }
    unsigned char pad[kHashBlock];
    for (int side = 0; side < 2; ++side) {
        uint32_t *st = side == 0 ? ctx->inner : ctx->outer;
        memset(pad, side == 0 ? kIpad : kOpad, sizeof pad);
        for (unsigned int i = 0; i < mac_key_len; ++i)
            pad[i] ^= mac_key[i];
        ri_sha256_init(st, 0, nullptr);
        ri_sha256_k8_64_block(st, pad, sizeof pad, nullptr);
    }
    r_mem_cleanse(pad, sizeof pad);
    memcpy(ctx->iv, iv, kAesBlock);
    ctx->kind = kind;
    return 0;
}

size_t ri_cbc_hmac_sha256_seal(R_CK_CBC_HMAC_SHA256 *ctx, const unsigned char *header, unsigned char *buf, size_t lead,
                               size_t len)
{
    return ctx->kind == R_CK_CBC_HMAC_STITCH_NI ? seal_stitched(ctx, header, buf, lead, len)
                                                : seal_portable(ctx, header, buf, lead, len);
}

void ri_cbc_hmac_sha256_cleanse(R_CK_CBC_HMAC_SHA256 *ctx)
{
    if (ctx != nullptr)
        r_mem_cleanse(ctx, sizeof *ctx);
}

}  // extern "C"
