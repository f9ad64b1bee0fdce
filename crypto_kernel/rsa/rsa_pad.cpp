// RSA encodings: PKCS #1 v1.5 blocks of types 1 and 2, DigestInfo, EME-OAEP
// and EMSA-PSS with MGF1. Decoders of secret blocks (type 2 and OAEP) check
// every byte and move the message without branching on the block's contents,
// and report one status for every bad block.
#include "crypto_kernel/rsa/r_ck_rsa.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>
#include <vector>

namespace {

// A block of k bytes carries at most k - 11 message bytes, for example 117 when k is 128.
constexpr unsigned int kPkcs1Overhead = 11;  // 00 type PS(8) 00
// With eight padding bytes after the two header bytes, the separator can't stand before index 10;
// both decoders reject an earlier one.
constexpr unsigned int kMinPad = 8;
// Sizes the stack buffers for digests in this code. Digest::open refuses a longer digest, so a
// larger one needs this raised first.
constexpr unsigned int kMaxDigest = 64;

struct DigestRow {
    int id;
    unsigned int len;
    unsigned char oid_len;
    unsigned char oid[9];
};
// The digests a DigestInfo names, with their object identifiers (content
// bytes only).
constexpr DigestRow kDigests[] = {
    {3, 16, 8, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02}},
    {9, 16, 8, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04}},
    {4, 16, 8, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}},
    {64, 20, 5, {0x2b, 0x0e, 0x03, 0x02, 0x1a}},
    {165, 28, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}},
    {162, 32, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
    {163, 48, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
    {164, 64, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
    {160, 28, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x05}},
    {161, 32, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x06}},
    {171, 28, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x07}},
    {172, 32, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08}},
    {173, 48, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09}},
    {174, 64, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a}},
};

// Linear search by id. An unknown id gives null, which the callers turn into a length of 0 or
// R_ERROR_BAD_VALUE.
const DigestRow *digest_row(int id)
{
    for (const DigestRow &r : kDigests)
        if (r.id == id)
            return &r;
    return nullptr;
}

// The mask must be all ones (gives a) or all zeros (gives b); any other value would mix bits of
// both bytes.
unsigned char ct_byte(uint32_t mask, unsigned char a, unsigned char b)
{
    return static_cast<unsigned char>((a & mask) | (b & ~mask));
}

// Random bytes of the generator; none, or fewer than asked, is an internal
// failure.
int random_bytes(R_CK_RANDOM *rng, unsigned char *out, unsigned int len)
{
    if (rng == nullptr)
        return R_ERROR_INTERNAL_ERROR;
    unsigned int got = 0;
    const int st = r_ck_random_generate(rng, out, &got, len);
    if (st != 0)
        return r_mem_error_to_status(st);
    // A short read would leave old buffer contents in a seed, salt or padding, so it fails even
    // though the generator reported success.
    return got == len ? 0 : R_ERROR_INTERNAL_ERROR;
}

// Moves the message that starts at src[start] (start in [0, len]) to the
// front of src without a branch or an address that depends on start; the
// freed tail is zero.
void ct_shift_left(unsigned char *src, unsigned int len, unsigned int start)
{
    for (unsigned int step = 1; step < len || step == 1; step <<= 1) {
        // Each set bit of start adds its own shift. With start 5 the passes for steps 1 and 4 move
        // the data, and the pass for step 2 writes every byte back unchanged.
        const uint32_t take = ri_ct_mask_nonzero(start & step);
        for (unsigned int i = 0; i < len; ++i) {
            // Going upwards, src[i + step] is read before this pass overwrites it, so the move
            // works in place. Positions past the end read as zero.
            const unsigned char from = i + step < len ? src[i + step] : 0;
            src[i] = ct_byte(take, from, src[i]);
        }
        if (step >= len)
            break;
    }
}

// Copies the decoded message (at the front of buf, msg_len bytes, valid under
// good) into out; the copy covers min(capacity, buf_len) bytes whatever the
// message, and the result depends on the masks only at the end.
int ct_deliver(unsigned char *buf, unsigned int buf_len, uint32_t good, unsigned int msg_len, unsigned char *out,
               unsigned int *out_len)
{
    // On entry *out_len is the capacity of out. It is replaced by the message length on success
    // only.
    const unsigned int cap = *out_len;
    // A message too long for out clears the mask, so it ends in the same status as bad padding and
    // a caller can't tell the two apart.
    good &= ~ri_ct_mask_lt(cap, msg_len);
    const unsigned int n = cap < buf_len ? cap : buf_len;
    // Under a zero mask each byte of out is rewritten with its own value. Under a set mask all n
    // bytes are replaced, so bytes of out beyond the message don't survive either.
    for (unsigned int i = 0; i < n; ++i)
        out[i] = ct_byte(good, buf[i], out[i]);
    // Wiped before the branch below, so neither outcome leaves the decoded bytes in the work
    // buffer.
    r_mem_cleanse(buf, buf_len);
    if (!good)
        return R_ERROR_BAD_DATA;
    *out_len = msg_len;
    return 0;
}

// Owns one digest context and frees it on every return path. Pass it by reference, since a copy
// would free the same context twice. open has to succeed before run or run_parts is called.
struct Digest {
    R_CK_DIGEST_CTX *ctx = nullptr;
    unsigned int len = 0;
    ~Digest()
    {
        if (ctx)
            r_ck_digest_ctx_free(ctx);
    }
    // Finds the implementation for the algorithm id, asks it for its output length, and only then
    // creates the context. Afterwards len holds the digest size the callers use for their block
    // layout.
    int open(R_MEM *mem, int id)
    {
        const R_CK_DIGEST_CHOICE *c = ri_digest_choice_by_alg(id);
        const R_CK_DIGEST_IMPL *impl = c && c->select ? c->select() : nullptr;
        if (impl == nullptr)
            return R_ERROR_INTERNAL_ERROR;
        int v = 0;
        // The upper bound protects the callers' kMaxDigest-byte arrays, because the digest calls
        // are given no output capacity.
        if (r_ck_digest_method_get_info(impl, nullptr, R_CK_DI_DIGEST_LEN, &v, nullptr) != 0 || v <= 0 ||
            v > static_cast<int>(kMaxDigest))
            return R_ERROR_INTERNAL_ERROR;
        len = static_cast<unsigned int>(v);
        const int st = r_ck_digest_ctx_new(&ctx, impl, mem);
        return st ? r_mem_error_to_status(st) : 0;
    }
    int run(const unsigned char *a, unsigned int a_len, unsigned char *out)
    {
        const int st = r_ck_digest_ctx_digest(ctx, a, a_len, out);
        return st ? r_mem_error_to_status(st) : 0;
    }
    // Digests the parts as if they were joined, without building a joined buffer. The first
    // failure stops the remaining calls and is the one returned.
    int run_parts(std::initializer_list<std::pair<const unsigned char *, unsigned int>> parts, unsigned char *out)
    {
        int st = r_ck_digest_ctx_init(ctx);
        // Empty parts are skipped, so an empty salt needs no valid pointer.
        for (const auto &p : parts)
            if (st == 0 && p.second)
                st = r_ck_digest_ctx_update(ctx, p.first, p.second);
        if (st == 0)
            st = r_ck_digest_ctx_final(ctx, out);
        return st ? r_mem_error_to_status(st) : 0;
    }
};

// The OAEP (or PSS) digest and the MGF1 digest.
int open_pair(Digest &h, Digest &g, R_MEM *mem, int hash, int mgf_hash)
{
    // If h fails, g is never opened. The destructors of the caller's two objects release whatever
    // was created.
    const int st = h.open(mem, hash);
    return st ? st : g.open(mem, mgf_hash);
}

// EMSA-PSS sizes: the block has one bit less than the modulus, so it is one
// byte shorter than k when the modulus has 8m + 1 bits.
struct PssGeometry {
    // A 1024-bit modulus gives k 128, em_bits 1023 and em_len 128. A 1025-bit one gives k 129,
    // em_bits 1024 and em_len 128, hence one extra leading byte.
    unsigned int k, em_bits, em_len;
    explicit PssGeometry(unsigned int mod_bits)
        : k((mod_bits + 7) / 8), em_bits(mod_bits - 1), em_len((mod_bits + 6) / 8)
    {
    }
};

// buf ^= MGF1(seed) over len bytes.
int mgf1_xor(Digest &g, unsigned char *buf, unsigned int len, const unsigned char *seed, unsigned int seed_len)
{
    unsigned char block[kMaxDigest];
    unsigned char counter[4];
    int st = 0;
    // One digest of seed and counter is made per block of output. With a 32-byte digest, 94 bytes
    // take three rounds that use 32, 32 and 30 bytes. As this is an XOR, the same call both masks
    // and unmasks. A failure in a later round leaves buf partly masked, so callers must not use
    // it.
    for (uint32_t i = 0, pos = 0; pos < len && st == 0; ++i) {
        // MGF1 defines the counter as four bytes, most significant first; another order would not
        // interoperate.
        counter[0] = static_cast<unsigned char>(i >> 24);
        counter[1] = static_cast<unsigned char>(i >> 16);
        counter[2] = static_cast<unsigned char>(i >> 8);
        counter[3] = static_cast<unsigned char>(i);
        st = g.run_parts({{seed, seed_len}, {counter, 4}}, block);
        for (unsigned int j = 0; st == 0 && j < g.len && pos < len; ++j)
            buf[pos++] ^= block[j];
    }
    r_mem_cleanse(block, sizeof block);
    return st;
}

}  // namespace

// Answers from the table alone, so it needs no digest implementation or memory context. 0 means
// the id is unknown.
unsigned int ri_rsa_digest_len(int digest_id)
{
    const DigestRow *r = digest_row(digest_id);
    return r ? r->len : 0;
}

// out needs room for the full digest, at most kMaxDigest bytes. The context lives for this call
// only.
int ri_rsa_digest(R_MEM *mem, int digest_id, const unsigned char *data, unsigned int len, unsigned char *out)
{
    Digest d;
    const int st = d.open(mem, digest_id);
    return st ? st : d.run(data, len, out);
}

int ri_rsa_pad_type1(unsigned char *em, unsigned int k, const unsigned char *m, unsigned int m_len)
{
    // Refusing here guarantees at least eight padding bytes and keeps the subtractions below from
    // wrapping.
    if (m_len + kPkcs1Overhead > k)
        return R_ERROR_BAD_LENGTH;
    em[0] = 0;
    em[1] = 1;
    // With k 256 and a 51-byte message this writes 202 bytes of FF at 2 to 203; the zero goes to
    // 204 and the message starts at 205.
    std::memset(em + 2, 0xFF, k - m_len - 3);
    em[k - m_len - 1] = 0;
    std::memcpy(em + k - m_len, m, m_len);
    return 0;
}

int ri_rsa_pad_type2(unsigned char *em, unsigned int k, const unsigned char *m, unsigned int m_len, R_CK_RANDOM *rng)
{
    if (m_len + kPkcs1Overhead > k)
        return R_ERROR_BAD_LENGTH;
    const unsigned int ps = k - m_len - 3;
    em[0] = 0;
    em[1] = 2;
    // On failure em already holds the header and perhaps some random bytes, so the caller must
    // discard it.
    int st = random_bytes(rng, em + 2, ps);
    if (st)
        return st;
    // The decoder takes the first zero after the header as the separator. A zero among the padding
    // would cut it short and shift the message, so it becomes FF.
    for (unsigned int i = 0; i < ps; ++i)
        if (em[2 + i] == 0)
            em[2 + i] = 0xFF;
    em[k - m_len - 1] = 0;
    std::memcpy(em + k - m_len, m, m_len);
    return 0;
}

namespace {

// A type-1 block is what the public key recovers from a signature: nothing in
// it is secret, so it is read directly. Type 2 holds a decrypted secret and is
// read in constant time (ri_rsa_unpad).
int unpad_type1(const unsigned char *em, unsigned int k, unsigned char *out, unsigned int *out_len)
{
    if (em[0] != 0 || em[1] != 1)
        return R_ERROR_BAD_DATA;
    unsigned int i = 2;
    while (i < k && em[i] == 0xFF)
        ++i;
    // The i == k test comes first so that em[i] is never read past the end. An i below 10 means
    // fewer than eight FF bytes.
    if (i == k || em[i] != 0 || i < 2 + kMinPad)
        return R_ERROR_BAD_DATA;
    const unsigned int msg_len = k - i - 1;
    // A buffer that is too small reports the same status as a malformed block, as ct_deliver does
    // for type 2.
    if (*out_len < msg_len)
        return R_ERROR_BAD_DATA;
    if (msg_len)
        std::memcpy(out, em + i + 1, msg_len);
    *out_len = msg_len;
    return 0;
}

}  // namespace

int ri_rsa_unpad(const unsigned char *em, unsigned int k, int type, unsigned char *out, unsigned int *out_len)
{
    // Ensures that em[0] and em[1] exist and that k - kPkcs1Overhead below can't wrap.
    if (k < kPkcs1Overhead)
        return R_ERROR_BAD_DATA;
    if (type == 1)
        return unpad_type1(em, k, out, out_len);
    // Failures are gathered in this mask instead of returning early, so the time taken doesn't
    // show which check failed.
    uint32_t good = ri_ct_mask_eq(em[0], 0) & ri_ct_mask_eq(em[1], static_cast<uint32_t>(type));
    uint32_t found = 0, zero_at = 0, bad_fill = 0;
    const uint32_t type1 = ri_ct_mask_eq(static_cast<uint32_t>(type), 1);
    for (unsigned int i = 2; i < k; ++i) {
        const uint32_t is_zero = ri_ct_mask_eq(em[i], 0);
        // Keeps the index of the first zero only. found must be updated at the end of the round;
        // set earlier, it would hide the very zero being recorded.
        zero_at = ri_ct_select_uint(~found & is_zero, i, zero_at);
        bad_fill |= type1 & ~found & ~is_zero & ri_ct_mask_ne(em[i], 0xFF);
        found |= is_zero;
    }
    // Rejects a block with no zero at all, or with the zero before index 10.
    good &= found & ~bad_fill & ~ri_ct_mask_lt(zero_at, 2 + kMinPad);
    // the message starts after the separator; the first 11 bytes never hold it
    const unsigned int start = ri_ct_select_uint(good, zero_at + 1 - kPkcs1Overhead, 0);
    // For k 256 and the separator at 204, start is 194 and msg_len is 51, which together fill the
    // 245 bytes copied from index 11. A bad block uses 0 for both and still goes through the same
    // shift and copy.
    const unsigned int msg_len = ri_ct_select_uint(good, k - zero_at - 1, 0);
    std::vector<unsigned char> buf(em + kPkcs1Overhead, em + k);
    ct_shift_left(buf.data(), k - kPkcs1Overhead, start);
    return ct_deliver(buf.data(), k - kPkcs1Overhead, good, msg_len, out, out_len);
}

int ri_rsa_digestinfo(int digest_id, const unsigned char *digest, unsigned int digest_len, bool with_null,
                      unsigned char *out, unsigned int cap, unsigned int *out_len)
{
    const DigestRow *r = digest_row(digest_id);
    if (r == nullptr)
        return R_ERROR_BAD_VALUE;
    if (digest_len != r->len)
        return R_ERROR_BAD_LENGTH;
    // Content of the inner SEQUENCE: OID tag and length, the OID bytes, and two bytes for the
    // optional NULL.
    const unsigned int alg_len = 2u + r->oid_len + (with_null ? 2u : 0u);
    // For digest 162 with NULL, alg_len is 13 and total is 2 + 15 + 34 = 51. The largest table row
    // gives 83, so every length fits the one-byte DER form written below; a row that pushed total
    // - 2 past 127 would need longer length fields.
    const unsigned int total = 2u + (2u + alg_len) + (2u + digest_len);
    if (cap < total)
        return R_ERROR_BUFFER_TOO_SMALL;
    unsigned char *p = out;
    *p++ = 0x30;
    *p++ = static_cast<unsigned char>(total - 2);
    *p++ = 0x30;
    *p++ = static_cast<unsigned char>(alg_len);
    *p++ = 0x06;
    *p++ = r->oid_len;
    std::memcpy(p, r->oid, r->oid_len);
    p += r->oid_len;
    if (with_null) {
        *p++ = 0x05;
        *p++ = 0x00;
    }
    *p++ = 0x04;
    *p++ = static_cast<unsigned char>(digest_len);
    std::memcpy(p, digest, digest_len);
    *out_len = total;
    return 0;
}

int ri_rsa_oaep_encode(unsigned char *em, unsigned int k, const unsigned char *m, unsigned int m_len, int hash,
                       int mgf_hash, const unsigned char *label, unsigned int label_len, const R_ITEM *fixed_seed,
                       R_CK_RANDOM *rng, R_MEM *mem)
{
    Digest h, g;
    int st = open_pair(h, g, mem, hash, mgf_hash);
    if (st)
        return st;
    const unsigned int hl = h.len;
    // The first test has to come before the second, whose subtraction would wrap for a small k.
    // With k 256 and a 32-byte digest the message limit is 190 bytes.
    if (k < 2 * hl + 2 || m_len > k - 2 * hl - 2)
        return R_ERROR_BAD_LENGTH;
    // The block is 00, the seed (hl bytes), then db, which holds the label digest, zeros, a 01
    // byte and the message at the very end.
    unsigned char *seed = em + 1;
    unsigned char *db = em + 1 + hl;
    const unsigned int db_len = k - hl - 1;
    em[0] = 0;
    if ((st = h.run(label, label_len, db)) != 0)
        return st;
    // With k 256, hl 32 and a 100-byte message, db_len is 223: 90 zeros follow the digest, 01
    // lands at index 122 and the message starts at 123.
    std::memset(db + hl, 0, db_len - hl - m_len - 1);
    db[db_len - m_len - 1] = 1;
    if (m_len)
        std::memcpy(db + db_len - m_len, m, m_len);
    // A longer fixed seed is accepted and its first hl bytes are used. From here on an error
    // leaves em partly built, so it must not be used.
    if (fixed_seed && fixed_seed->len < hl)
        return R_ERROR_BAD_LENGTH;
    if (fixed_seed)
        std::memcpy(seed, fixed_seed->data, hl);
    else if ((st = random_bytes(rng, seed, hl)) != 0)
        return st;
    // The order matters: db is masked with the plain seed, then the seed with the masked db. The
    // decoder undoes these two steps in reverse.
    st = mgf1_xor(g, db, db_len, seed, hl);
    if (!st)
        st = mgf1_xor(g, seed, hl, db, db_len);
    return st;
}

int ri_rsa_oaep_decode(const unsigned char *em, unsigned int k, int hash, int mgf_hash, const unsigned char *label,
                       unsigned int label_len, unsigned char *out, unsigned int *out_len, R_MEM *mem)
{
    Digest h, g;
    int st = open_pair(h, g, mem, hash, mgf_hash);
    if (st)
        return st;
    const unsigned int hl = h.len;
    if (k < 2 * hl + 2)
        return R_ERROR_BAD_LENGTH;
    unsigned char lhash[kMaxDigest];
    if ((st = h.run(label, label_len, lhash)) != 0)
        return st;
    // Works on a copy without the leading byte, because em is const and unmasking happens in
    // place. em[0] is checked further down, together with everything else.
    std::vector<unsigned char> buf(em + 1, em + k);
    unsigned char *seed = buf.data();
    unsigned char *db = buf.data() + hl;
    const unsigned int db_len = k - hl - 1;
    // The seed comes first: it was masked with the masked db, which is still at hand, and db can
    // be unmasked only with the plain seed.
    st = mgf1_xor(g, seed, hl, db, db_len);
    if (!st)
        st = mgf1_xor(g, db, db_len, seed, hl);
    if (st) {
        r_mem_cleanse(buf.data(), buf.size());
        return st;
    }
    // A wrong leading byte only clears the mask. Returning here would let a caller distinguish it
    // from a wrong label or bad padding.
    uint32_t good = ri_ct_mask_eq(em[0], 0);
    for (unsigned int i = 0; i < hl; ++i)
        good &= ri_ct_mask_eq(db[i], lhash[i]);
    uint32_t found = 0, one_at = 0, bad = 0;
    for (unsigned int i = hl; i < db_len; ++i) {
        const uint32_t is_zero = ri_ct_mask_eq(db[i], 0);
        const uint32_t is_one = ri_ct_mask_eq(db[i], 1);
        // Records the first 01 after the label digest. Up to that point only zeros are allowed;
        // later bytes belong to the message and may have any value.
        one_at = ri_ct_select_uint(~found & is_one, i, one_at);
        bad |= ~found & ~is_zero & ~is_one;
        found |= is_one;
    }
    good &= found & ~bad;
    // Counted from the end of the label digest, where msg begins. With one_at 122, hl 32 and
    // db_len 223, start is 91 and msg_len is 100.
    const unsigned int start = ri_ct_select_uint(good, one_at + 1 - hl, 0);
    const unsigned int msg_len = ri_ct_select_uint(good, db_len - one_at - 1, 0);
    std::vector<unsigned char> msg(db + hl, db + db_len);
    r_mem_cleanse(buf.data(), buf.size());
    ct_shift_left(msg.data(), db_len - hl, start);
    return ct_deliver(msg.data(), db_len - hl, good, msg_len, out, out_len);
}

int ri_rsa_pss_encode(unsigned char *em_k, unsigned int mod_bits, const unsigned char *mhash, int hash, int mgf_hash,
                      int salt_len, const unsigned char *fixed_salt, R_CK_RANDOM *rng, R_MEM *mem)
{
    Digest h, g;
    int st = open_pair(h, g, mem, hash, mgf_hash);
    if (st)
        return st;
    const PssGeometry geo(mod_bits);
    const unsigned int k = geo.k, em_bits = geo.em_bits, em_len = geo.em_len;
    // When the modulus has 8m + 1 bits the encoded block is a byte shorter than k; it then starts
    // at em_k[1] behind a zero byte.
    unsigned char *em = em_k + (k - em_len);
    if (k != em_len)
        em_k[0] = 0;
    const unsigned int hl = h.len;
    // A negative salt_len asks for a salt as long as the digest. In ri_rsa_pss_verify a negative
    // value instead accepts whatever length is found.
    const unsigned int sl = salt_len < 0 ? hl : static_cast<unsigned int>(salt_len);
    if (em_len < hl + sl + 2)
        return R_ERROR_BAD_LENGTH;
    const unsigned int db_len = em_len - hl - 1;
    // Layout: db, then the digest H at hp, then the byte BC. For 2048 bits with digest and salt of
    // 32 bytes, db_len is 223, with 190 zeros, 01 at index 190 and the salt from 191.
    unsigned char *db = em;
    unsigned char *hp = em + db_len;
    std::memset(db, 0, db_len - sl - 1);
    db[db_len - sl - 1] = 1;
    unsigned char *salt = db + db_len - sl;
    // fixed_salt carries no length of its own, so the caller must supply at least sl bytes.
    if (fixed_salt && sl)
        std::memcpy(salt, fixed_salt, sl);
    else if (sl && (st = random_bytes(rng, salt, sl)) != 0)
        return st;
    static const unsigned char kZeros[8] = {0};
    // Must run before db is masked, because salt points into db. mhash has to be hl bytes long,
    // the size of the hash digest.
    if ((st = h.run_parts({{kZeros, 8}, {mhash, hl}, {salt, sl}}, hp)) != 0)
        return st;
    if ((st = mgf1_xor(g, db, db_len, hp, hl)) != 0)
        return st;
    // Clears the bits above em_bits, which keeps the number below the modulus. For 2048 bits the
    // mask is 7F; for 1025 bits it is FF and nothing changes.
    db[0] &= static_cast<unsigned char>(0xFFu >> (8 * em_len - em_bits));
    em[em_len - 1] = 0xBC;
    return 0;
}

// Malformed blocks return an error status, while a well-formed block whose digest differs returns
// 0 with *ok still 0. Callers must therefore check both the status and *ok.
int ri_rsa_pss_verify(const unsigned char *em_k, unsigned int mod_bits, const unsigned char *mhash, int hash,
                      int mgf_hash, int salt_len, R_MEM *mem, int *ok)
{
    *ok = 0;
    Digest h, g;
    int st = open_pair(h, g, mem, hash, mgf_hash);
    if (st)
        return st;
    const PssGeometry geo(mod_bits);
    const unsigned int k = geo.k, em_bits = geo.em_bits, em_len = geo.em_len;
    if (k != em_len && em_k[0] != 0)
        return R_ERROR_BAD_DATA;
    const unsigned char *em = em_k + (k - em_len);
    const unsigned int hl = h.len;
    if (em_len < hl + 2 || (salt_len >= 0 && em_len < hl + static_cast<unsigned int>(salt_len) + 2))
        return R_ERROR_BAD_LENGTH;
    if (em[em_len - 1] != 0xBC)
        return R_ERROR_BAD_DATA;
    const unsigned char top_mask = static_cast<unsigned char>(0xFFu >> (8 * em_len - em_bits));
    // The encoder cleared these bits after masking, so a set one can't come from a valid encoding.
    if (em[0] & ~top_mask)
        return R_ERROR_BAD_DATA;
    const unsigned int db_len = em_len - hl - 1;
    std::vector<unsigned char> db(em, em + db_len);
    const unsigned char *hp = em + db_len;
    if ((st = mgf1_xor(g, db.data(), db_len, hp, hl)) != 0)
        return st;
    // Unmasking fills the top bits with mask bits, since the encoder zeroed them afterwards. They
    // have to be cleared again or the zero scan below would stop at once.
    db[0] &= top_mask;
    unsigned int i = 0;
    while (i < db_len && db[i] == 0)
        ++i;
    if (i >= db_len || db[i] != 1)
        return R_ERROR_BAD_DATA;
    // The salt length follows from where the 01 stands: db_len 223 with 01 at index 190 gives 32.
    const unsigned int sl = db_len - i - 1;
    if (salt_len >= 0 && sl != static_cast<unsigned int>(salt_len))
        return R_ERROR_BAD_DATA;
    static const unsigned char kZeros[8] = {0};
    unsigned char h2[kMaxDigest];
    if ((st = h.run_parts({{kZeros, 8}, {mhash, hl}, {db.data() + i + 1, sl}}, h2)) != 0)
        return st;
    *ok = std::memcmp(h2, hp, hl) == 0 ? 1 : 0;
    return 0;
}
