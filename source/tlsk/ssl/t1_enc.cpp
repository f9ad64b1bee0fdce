// The key schedule: the PRFs, the master secret, the key block, Finished
// values and the handshake transcript for TLS 1.0-1.2 and the SSL 3.0
// constructions built from MD5 and SHA-1.

#include <cstring>

#include "r_mem.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_rec.h"

namespace {

constexpr int kFinishedLen = 12;
constexpr int kCreateDigest = 0x8000;
// The SSL 3.0 Finished value is the MD5 half followed by the SHA-1 half, 16 + 20 = 36 bytes, so a
// caller's output buffer must hold 36 and not just the 12 of TLS.
constexpr int kSsl3FinishedLen = 36;
constexpr int kMd5Len = 16;
constexpr int kSha1Len = 20;
// The SSL 3.0 padding length depends on the hash: 48 bytes with MD5 and 40 with SHA-1. The pad
// buffer in ssl3_final_half is sized for the larger one.
constexpr int kSsl3PadMd5 = 48;
constexpr int kSsl3PadSha1 = 40;
constexpr unsigned char kPad1 = 0x36;
constexpr unsigned char kPad2 = 0x5c;
// Bounds the label that ssl_finished_mac copies into its stack buffer. The longest labels used
// here, "client finished" and "server finished", take 15 bytes.
constexpr size_t kMaxLabel = 20;
constexpr size_t kMaxRounds = 26;  // SSL 3.0 key block rounds: letters 'A' to 'Z'

// These labels are hashed without their terminating NUL, so users must take sizeof minus 1: 13
// bytes for "master secret".
const char kMasterLabel[] = "master secret";
const char kPacLabel[] = "PAC to master secret label hash";
const char kKeyLabel[] = "key expansion";

// Creates a digest object and applies the connection's crypto hint to it. A failed hint deletes
// the new object, so the caller owns a digest only when the result is 0.
int digest_of(R_SSL *s, SSL_REC *r, int alg, R_CR **out)
{
    int st = R_CR_new(r->cr_ctx, R_CR_CLASS_DIGEST, alg, kCreateDigest, out);
    if (st == 0 && (st = ssl_apply_cr_hint(*out, s)) != 0)
        R_CR_delete(out);
    return st;
}

// Hashes the pieces into out (room 64); the length or 0.
int hash_parts(R_CR *d, const unsigned char *const *parts, const size_t *lens, int n, unsigned char *out)
{
    // Initialising on each call lets one digest object serve several hashes in a row, as
    // ssl3_rounds and ssl3_final_half do.
    if (R_CR_digest_init(d) != 0)
        return 0;
    // Empty pieces are skipped, which is what allows a null pointer with length 0, such as the
    // missing tail in transcript or a message buffer not yet allocated.
    for (int i = 0; i < n; ++i)
        if (lens[i] > 0 && R_CR_digest_update(d, parts[i], static_cast<unsigned int>(lens[i])) != 0)
            return 0;
    // Goes in as the room available in out and comes back as the digest length, so it has to be
    // set before the final call.
    unsigned int len = SSL_MAX_MAC;
    if (R_CR_digest_final(d, out, &len) != 0)
        return 0;
    return static_cast<int>(len);
}

// Releases what one direction's cipher state owns and then wipes the struct. The struct is
// embedded in SSL_REC, so it is not freed here.
void free_state(SSL_CIPHER_STATE *c)
{
    R_CR_delete(&c->cipher);
    R_CR_delete(&c->inner);
    R_CR_delete(&c->outer);
    R_CR_delete(&c->dummy);
    if (c->key != nullptr)
        R_SKEY_free(c->key);
    c->key = nullptr;
    R_MEM_cleanse(c, sizeof *c);
}

// The SSL 3.0 MD5(secret + SHA-1(prefix + secret + r1 + r2)) rounds.
int ssl3_rounds(SSL_REC *r, const unsigned char *secret, size_t secret_len, const unsigned char *r1,
                const unsigned char *r2, unsigned char *out, size_t out_len)
{
    R_CR *md5 = nullptr, *sha = nullptr;
    int ok = 0;
    unsigned char prefix[kMaxRounds], inner[SSL_MAX_MAC], block[SSL_MAX_MAC];
    if (R_CR_new(r->cr_ctx, R_CR_CLASS_DIGEST, R_CR_ID_MD5, kCreateDigest, &md5) != 0 ||
        R_CR_new(r->cr_ctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA1, kCreateDigest, &sha) != 0)
        goto done;
    for (size_t round = 0, off = 0; off < out_len; ++round) {
        // Stops before the prefix would outgrow its buffer or run past 'Z'. The most that can be
        // produced is 26 * 16 = 416 bytes; a longer request fails.
        if (round >= kMaxRounds)
            goto done;
        size_t plen = round + 1;  // 'A', 'BB', 'CCC', ...
        std::memset(prefix, 'A' + static_cast<int>(round), plen);
        const unsigned char *p1[] = {prefix, secret, r1, r2};
        const size_t l1[] = {plen, secret_len, SSL_RANDOM_LEN, SSL_RANDOM_LEN};
        if (hash_parts(sha, p1, l1, 4, inner) != kSha1Len)
            goto done;
        const unsigned char *p2[] = {secret, inner};
        const size_t l2[] = {secret_len, kSha1Len};
        if (hash_parts(md5, p2, l2, 2, block) != kMd5Len)
            goto done;
        // The last round may be cut short: for 104 bytes, six rounds give 96 and the seventh
        // supplies only 8.
        size_t n = out_len - off < kMd5Len ? out_len - off : kMd5Len;
        std::memcpy(out + off, block, n);
        off += n;
    }
    ok = 1;
done:
    // Success and failure both leave through here, so the intermediate hashes derived from the
    // secret are wiped from the stack either way.
    R_MEM_cleanse(inner, sizeof inner);
    R_MEM_cleanse(block, sizeof block);
    R_CR_free(md5);
    R_CR_free(sha);
    return ok;
}

// Returns the PRF object cached in the record, creating it on first use. The object is fixed to
// the version and suite seen at that moment, so it must be deleted when either changes, as
// ssl_rec_set_session does. The record keeps ownership; callers must not free it.
int prf_object(R_SSL *s, SSL_REC *r, R_CR **out)
{
    if (r->prf == nullptr) {
        bool tls12 = s->version >= R_TLS1_2_VERSION;
        if (R_CR_new(r->cr_ctx, R_CR_CLASS_KDF, tls12 ? R_CR_ID_TLS12_PRF : R_CR_ID_TLS_PRF, 0, &r->prf) != 0) {
            SSL_ERR(s, R_SSL_F_TLS1_PRF, R_SSL_R_FAILED_CREATING_CRYPTO_OBJECT);
            return 0;
        }
        if (tls12) {
            int32_t d = ssl_suite_prf_digest(r->suite);
            if (R_CR_set_info(r->prf, R_CR_INFO_ID_KDF_DIGEST, &d) != 0) {
                // A TLS 1.2 PRF without its digest must not stay cached, or the next call would
                // find it non-null and use it unconfigured.
                R_CR_delete(&r->prf);
                SSL_ERR(s, R_SSL_F_TLS1_PRF, R_SSL_R_FAILED_CREATING_CRYPTO_OBJECT);
                return 0;
            }
        }
    }
    *out = r->prf;
    return 1;
}

// Appends raw handshake bytes to the transcript buffer, growing it when needed. On failure the old
// buffer and its length are left as they were.
bool hs_append(SSL_REC *r, const unsigned char *buf, size_t len)
{
    SSL_HS_DIGEST &h = r->hs;
    if (h.msg_len + len > h.msg_room) {
        size_t room = h.msg_room == 0 ? 4096 : h.msg_room;
        // Doubling keeps repeated appends cheap. With 4000 bytes held and 5000 arriving, 9000 are
        // needed, so the room goes from 4096 to 8192 to 16384.
        while (room < h.msg_len + len)
            room *= 2;
        // Keeps sizes within what the unsigned int casts for the allocator and the digest calls
        // can carry. Growing from 4096 by doubling, the largest room accepted is 2^30 bytes.
        if (room > 0x7fffffffu)
            return false;
        void *p = nullptr;
        if (R_MEM_alloc(r->mem, static_cast<unsigned int>(room), &p) != 0)
            return false;
        // The buffer is moved by hand, with allocate, copy and clearing free, so that the old copy
        // of the messages is wiped before its memory is given back.
        if (h.msg_len > 0)
            std::memcpy(p, h.msgs, h.msg_len);
        if (h.msgs != nullptr)
            R_MEM_clear_free(r->mem, h.msgs, static_cast<unsigned int>(h.msg_room));
        h.msgs = static_cast<unsigned char *>(p);
        h.msg_room = room;
    }
    if (len > 0)
        std::memcpy(h.msgs + h.msg_len, buf, len);
    h.msg_len += len;
    return true;
}

// The transcript hash of digest d (optionally followed by more parts) into out; the length or 0.
int transcript(SSL_REC *r, R_CR *d, const unsigned char *tail, size_t tail_len, unsigned char *out)
{
    const unsigned char *p[] = {r->hs.msgs, tail};
    const size_t l[] = {r->hs.msg_len, tail_len};
    return hash_parts(d, p, l, 2, out);
}

// SSL 3.0 Finished half: H(master + pad2 + H(msgs + sender + master + pad1)).
int ssl3_final_half(SSL_REC *r, R_CR *d, int npad, const char *sender, size_t sender_len, unsigned char *out)
{
    unsigned char pad[kSsl3PadMd5], inner[SSL_MAX_MAC];
    std::memset(pad, kPad1, sizeof pad);
    const unsigned char *p1[] = {r->hs.msgs, reinterpret_cast<const unsigned char *>(sender), r->master, pad};
    const size_t l1[] = {r->hs.msg_len, sender_len, SSL_MASTER_LEN, static_cast<size_t>(npad)};
    int n = hash_parts(d, p1, l1, 4, inner);
    if (n == 0)
        return 0;
    // The pad buffer is reused for the outer hash, so it may be refilled only after the inner hash
    // has been computed.
    std::memset(pad, kPad2, sizeof pad);
    const unsigned char *p2[] = {r->master, pad, inner};
    const size_t l2[] = {SSL_MASTER_LEN, static_cast<size_t>(npad), static_cast<size_t>(n)};
    int m = hash_parts(d, p2, l2, 3, out);
    R_MEM_cleanse(inner, sizeof inner);
    return m;
}

}  // namespace

extern "C" {

// Gives the connection's record state, allocating it zero-filled on the first call and the same
// object after that. The result is null if s or s->s3 is null or the allocation fails, so callers
// check it. The connection owns it until ssl_rec_free.
SSL_REC *ssl_rec_get(R_SSL *s)
{
    if (s == nullptr || s->s3 == nullptr)
        return nullptr;
    if (s->s3->rec != nullptr)
        return s->s3->rec;
    void *p = nullptr;
    if (R_MEM_zalloc(s->mem, sizeof(SSL_REC), &p) != 0)
        return nullptr;
    auto *r = static_cast<SSL_REC *>(p);
    r->mem = s->mem;
    r->cr_ctx = s->ctx != nullptr ? s->ctx->cr_ctx : nullptr;
    r->rand = s->ctx != nullptr ? s->ctx->rand : nullptr;
    // The zero fill would leave a block size of 0; 1 is the neutral value for a direction that has
    // no cipher yet.
    r->rd.block_size = 1;
    r->wr.block_size = 1;
    s->s3->rec = r;
    return r;
}

void ssl_rec_free(R_SSL *s)
{
    if (s == nullptr || s->s3 == nullptr || s->s3->rec == nullptr)
        return;
    SSL_REC *r = s->s3->rec;
    free_state(&r->rd);
    free_state(&r->wr);
    // Has to run while s->s3->rec is still set, because ssl_cleanup_key_block finds the record
    // through it.
    ssl_cleanup_key_block(s);
    R_CR_delete(&r->prf);
    R_CR_delete(&r->hs.d1);
    R_CR_delete(&r->hs.d2);
    if (r->hs.msgs != nullptr)
        R_MEM_clear_free(r->mem, r->hs.msgs, static_cast<unsigned int>(r->hs.msg_room));
    // The stored buffer sizes leave out the headroom, so it is added back here to cover the whole
    // allocation.
    if (r->rbuf != nullptr)
        R_MEM_clear_free(r->mem, r->rbuf, static_cast<unsigned int>(r->rbuf_size + SSL_REC_HEADROOM));
    if (r->wbuf != nullptr)
        R_MEM_clear_free(r->mem, r->wbuf, static_cast<unsigned int>(r->wbuf_size + SSL_REC_HEADROOM));
    R_MEM_clear_free(r->mem, r, sizeof *r);
    s->s3->rec = nullptr;
}

// Expects label and seed already joined in label_seed and passes them to the KDF as a single salt.
// The PRF object is shared by later calls, so secret and seed are set again each time.
int ssl_tls1_prf(R_SSL *s, const unsigned char *label_seed, size_t ls_len, const unsigned char *secret,
                 size_t secret_len, unsigned char *out, size_t out_len)
{
    SSL_REC *r = ssl_rec_get(s);
    R_CR *prf = nullptr;
    if (r == nullptr || !prf_object(s, r, &prf))
        return 0;
    R_ITEM sec = {static_cast<unsigned int>(secret_len), const_cast<unsigned char *>(secret)};
    R_ITEM seed = {static_cast<unsigned int>(ls_len), const_cast<unsigned char *>(label_seed)};
    if (R_CR_set_info(prf, R_CR_INFO_ID_KDF_SECRET, &sec) != 0 ||
        R_CR_set_info(prf, R_CR_INFO_ID_KDF_SALT, &seed) != 0 ||
        R_CR_kdf_generate(prf, static_cast<unsigned int>(out_len), out) != 0) {
        SSL_ERR(s, R_SSL_F_TLS1_PRF, R_SSL_R_FAILED_KEY_DERIVATION);
        return 0;
    }
    return 1;
}

// Unlike ssl_tls1_prf, this takes label and seed as separate items and uses a KDF object of its
// own, created and freed within the call.
int ssl_tls1_tprf(R_SSL *s, const char *label, size_t label_len, const unsigned char *secret, size_t secret_len,
                  const unsigned char *seed, size_t seed_len, unsigned char *out, size_t out_len)
{
    SSL_REC *r = ssl_rec_get(s);
    R_CR *k = nullptr;
    if (r == nullptr || R_CR_new(r->cr_ctx, R_CR_CLASS_KDF, R_CR_ID_TLS_TPRF, 0, &k) != 0) {
        SSL_ERR(s, R_SSL_F_TLS1_TPRF, R_SSL_R_FAILED_CREATING_CRYPTO_OBJECT);
        return 0;
    }
    R_ITEM sec = {static_cast<unsigned int>(secret_len), const_cast<unsigned char *>(secret)};
    R_ITEM lab = {static_cast<unsigned int>(label_len), reinterpret_cast<unsigned char *>(const_cast<char *>(label))};
    R_ITEM sd = {static_cast<unsigned int>(seed_len), const_cast<unsigned char *>(seed)};
    int ok = R_CR_set_info(k, R_CR_INFO_ID_KDF_SECRET, &sec) == 0 &&
             R_CR_set_info(k, R_CR_INFO_ID_KDF_SALT, &lab) == 0 && R_CR_set_info(k, R_CR_INFO_ID_KDF_SEED, &sd) == 0 &&
             R_CR_kdf_generate(k, static_cast<unsigned int>(out_len), out) == 0;
    R_CR_free(k);
    if (!ok)
        SSL_ERR(s, R_SSL_F_TLS1_TPRF, R_SSL_R_FAILED_KEY_DERIVATION);
    return ok;
}

// Derives the master secret into the record and returns its length, or 0 on failure. One of three
// constructions is picked: T-PRF if an external secret is set and the version is not SSL 3.0, the
// MD5/SHA-1 rounds for SSL 3.0, otherwise the TLS PRF. pre must be non-null in all three cases,
// even where the external secret takes its place.
int ssl_master_secret(R_SSL *s, const unsigned char *pre, size_t len)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || pre == nullptr)
        return 0;
    int ok;
    if (s->ext_secret != nullptr && s->version != R_SSL3_VERSION) {
        // An external secret replaces the exchanged one: T-PRF over server random + client random.
        unsigned char seed[2 * SSL_RANDOM_LEN];
        std::memcpy(seed, r->server_random, SSL_RANDOM_LEN);
        std::memcpy(seed + SSL_RANDOM_LEN, r->client_random, SSL_RANDOM_LEN);
        ok = ssl_tls1_tprf(s, kPacLabel, sizeof kPacLabel - 1, s->ext_secret, SSL_EXTERNAL_SECRET_LEN, seed,
                           sizeof seed, r->master, SSL_MASTER_LEN);
    } else if (s->version == R_SSL3_VERSION) {
        // Rounds of 'A', 'BB', 'CCC' over premaster, client and server random.
        ok = ssl3_rounds(r, pre, len, r->client_random, r->server_random, r->master, SSL_MASTER_LEN);
    } else {
        // The buffer holds label, client random and server random back to back: 13 + 32 + 32 = 77
        // bytes.
        unsigned char ls[sizeof kMasterLabel - 1 + 2 * SSL_RANDOM_LEN];
        std::memcpy(ls, kMasterLabel, sizeof kMasterLabel - 1);
        std::memcpy(ls + sizeof kMasterLabel - 1, r->client_random, SSL_RANDOM_LEN);
        std::memcpy(ls + sizeof kMasterLabel - 1 + SSL_RANDOM_LEN, r->server_random, SSL_RANDOM_LEN);
        ok = ssl_tls1_prf(s, ls, sizeof ls, pre, len, r->master, SSL_MASTER_LEN);
    }
    // A failed derivation records length 0, so a partly written master is not marked as present.
    r->master_len = ok ? SSL_MASTER_LEN : 0;
    return ok ? SSL_MASTER_LEN : 0;
}

int ssl_setup_key_block(R_SSL *s)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || r->suite == nullptr)
        return 0;
    // An existing key block is kept, so repeated calls are harmless. To derive new keys,
    // ssl_cleanup_key_block must run first, as ssl_rec_set_session sees to.
    if (r->key_block != nullptr)
        return 1;
    const R_SSL_CIPHER *c = r->suite;
    // Both directions need a MAC secret, a key and an IV. With sizes 20, 16 and 16 that makes 2 *
    // 52 = 104 bytes.
    int size = 2 * (ssl_suite_mac_secret_size(c) + c->key_len + c->iv_len);
    bool ssl3 = s->version == R_SSL3_VERSION;
    int func = ssl3 ? R_SSL_F_SSL3_SETUP_KEY_BLOCK : R_SSL_F_TLS1_SETUP_KEY_BLOCK;
    void *p = nullptr;
    // The extra byte keeps the request above zero even if the suite needs no key material. The
    // matching free must add it too.
    if (R_MEM_zalloc(r->mem, static_cast<unsigned int>(size + 1), &p) != 0) {
        SSL_ERR(s, func, R_ERR_R_MALLOC_FAILURE);
        return 0;
    }
    r->key_block = static_cast<unsigned char *>(p);
    r->key_block_len = size;
    int ok;
    if (ssl3) {
        ok = ssl3_rounds(r, r->master, SSL_MASTER_LEN, r->server_random, r->client_random, r->key_block,
                         static_cast<size_t>(size));
    } else {
        unsigned char ls[sizeof kKeyLabel - 1 + 2 * SSL_RANDOM_LEN];
        std::memcpy(ls, kKeyLabel, sizeof kKeyLabel - 1);
        // Server random comes first here, the reverse of the master secret derivation. Swapping
        // them would give keys that the peer does not share.
        std::memcpy(ls + sizeof kKeyLabel - 1, r->server_random, SSL_RANDOM_LEN);
        std::memcpy(ls + sizeof kKeyLabel - 1 + SSL_RANDOM_LEN, r->client_random, SSL_RANDOM_LEN);
        ok = ssl_tls1_prf(s, ls, sizeof ls, r->master, SSL_MASTER_LEN, r->key_block, static_cast<size_t>(size));
    }
    if (!ok) {
        ssl_cleanup_key_block(s);
        SSL_ERR(s, func, R_ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // Below TLS 1.1 a CBC record's IV is the last ciphertext block the peer saw: the first byte of each write
    // goes in a record of its own so the rest is encrypted under an IV nobody could choose.
    r->flags &= ~(SSL_REC_F_SPLIT | SSL_REC_F_SPLIT_DONE);
    // A suite with no IV has no chaining to protect, and from TLS 1.1 on each CBC record carries
    // its own IV, so neither needs the split. The flags are cleared beforehand so that a setting
    // from earlier keys does not linger.
    if (!(s->options[SSL_OPT_B] & R_SSL_OP_B_NO_RECORD_SPLIT) && c->iv_len > 0 && !ssl_suite_is_aead(c) &&
        s->version < R_TLS1_1_VERSION)
        r->flags |= SSL_REC_F_SPLIT;
    return 1;
}

// Wipes and frees the key block. It reads the record directly instead of through ssl_rec_get, so
// cleaning up never allocates one. With no block present it does nothing.
void ssl_cleanup_key_block(R_SSL *s)
{
    SSL_REC *r = s != nullptr && s->s3 != nullptr ? s->s3->rec : nullptr;
    if (r == nullptr || r->key_block == nullptr)
        return;
    R_MEM_clear_free(r->mem, r->key_block, static_cast<unsigned int>(r->key_block_len + 1));
    r->key_block = nullptr;
    r->key_block_len = 0;
}

// Starts a new transcript: the digests are recreated, the failed mark is cleared and the length
// goes to 0, while the message buffer stays allocated for reuse. It must succeed before
// ssl_finish_mac will accept bytes.
int ssl_start_finish_mac(R_SSL *s)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr)
        return 0;
    R_CR_delete(&r->hs.d1);
    R_CR_delete(&r->hs.d2);
    r->hs.msg_len = 0;
    r->hs.failed = 0;
    int st;
    if (s->version >= R_TLS1_2_VERSION) {
        // SHA-256 is the default, also while no suite is chosen yet. Only a suite with a MAC above
        // 32 bytes brings its own digest: a mac_size of 20 gives SHA-256, one of 48 gives
        // digest_id.
        int alg = r->suite != nullptr && r->suite->mac_size > 32 ? r->suite->digest_id : R_CR_ID_SHA256;
        st = digest_of(s, r, alg, &r->hs.d1);
    } else {
        st = digest_of(s, r, R_CR_ID_MD5, &r->hs.d1);
        if (st == 0)
            st = digest_of(s, r, R_CR_ID_SHA1, &r->hs.d2);
    }
    if (st != 0 || !hs_append(r, nullptr, 0)) {
        r->hs.failed = 1;
        SSL_ERR(s, R_SSL_F_TLS12_FINISH_MAC, R_SSL_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// Fits the digests to the version and suite once these are settled, since ssl_start_finish_mac may
// have had to choose before the suite was known.
int ssl_switch_finish_mac(R_SSL *s)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || r->hs.failed)
        return 0;
    // The transcript keeps every message: only the digest that hashes it changes.
    if (s->version < R_TLS1_2_VERSION) {
        // A second digest exists only for the MD5 and SHA-1 pair, so its presence means the right
        // digests are already in place.
        if (r->hs.d2 != nullptr)
            return 1;
        R_CR_delete(&r->hs.d1);
        return digest_of(s, r, R_CR_ID_MD5, &r->hs.d1) == 0 && digest_of(s, r, R_CR_ID_SHA1, &r->hs.d2) == 0;
    }
    R_CR_delete(&r->hs.d1);
    R_CR_delete(&r->hs.d2);
    int alg = r->suite != nullptr && r->suite->mac_size > 32 ? r->suite->digest_id : R_CR_ID_SHA256;
    return digest_of(s, r, alg, &r->hs.d1) == 0;
}

// Adds one piece of handshake data to the transcript; nothing is hashed yet. A failure is sticky:
// later calls here and in the Finished functions also fail until ssl_start_finish_mac resets it.
int ssl_finish_mac(R_SSL *s, const unsigned char *buf, size_t len)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr)
        return 0;
    // A transcript that missed bytes can never give a correct Finished: the handshake stops here.
    if (r->hs.failed || r->hs.d1 == nullptr || !hs_append(r, buf, len)) {
        r->hs.failed = 1;
        SSL_ERR(s, R_SSL_F_TLS12_FINISH_MAC, R_SSL_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// Computes a Finished value over the transcript as it stands now and returns 36 for SSL 3.0, 12
// for TLS or 0 on failure. The caller therefore has to call it before the Finished message being
// computed is itself appended.
int ssl_finished_mac(R_SSL *s, const char *label, size_t label_len, unsigned char *out)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || r->hs.failed || r->hs.d1 == nullptr || label_len > kMaxLabel) {
        if (r != nullptr && r->hs.failed)
            SSL_ERR(s, R_SSL_F_TLS12_FINISH_MAC, R_SSL_R_INTERNAL_ERROR);
        return 0;
    }
    if (s->version == R_SSL3_VERSION) {
        if (r->hs.d2 == nullptr || ssl3_final_half(r, r->hs.d1, kSsl3PadMd5, label, label_len, out) != kMd5Len ||
            ssl3_final_half(r, r->hs.d2, kSsl3PadSha1, label, label_len, out + kMd5Len) != kSha1Len)
            return 0;
        return kSsl3FinishedLen;
    }
    // Holds the label followed by one or two transcript hashes, the label and seed for the PRF.
    // Before TLS 1.2 a 15-byte label gives 15 + 16 + 20 = 51 bytes; with SHA-256 it gives 47.
    unsigned char buf[kMaxLabel + 2 * SSL_MAX_MAC];
    std::memcpy(buf, label, label_len);
    size_t n = label_len;
    int a = transcript(r, r->hs.d1, nullptr, 0, buf + n);
    if (a == 0)
        return 0;
    n += static_cast<size_t>(a);
    if (r->hs.d2 != nullptr) {
        int b = transcript(r, r->hs.d2, nullptr, 0, buf + n);
        if (b == 0)
            return 0;
        n += static_cast<size_t>(b);
    }
    if (!ssl_tls1_prf(s, buf, n, r->master, SSL_MASTER_LEN, out, kFinishedLen))
        return 0;
    return kFinishedLen;
}

// Gives the bare transcript hash with no Finished label. which == 2 selects the second digest,
// which TLS 1.2 does not have, so that request returns 0 there; any other value selects the first.
int ssl_verify_digest(R_SSL *s, int which, unsigned char *out)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || r->hs.failed || out == nullptr)
        return 0;
    R_CR *d = which == 2 ? r->hs.d2 : r->hs.d1;
    if (d == nullptr)
        return 0;
    if (s->version == R_SSL3_VERSION)
        return ssl3_final_half(r, d, which == 2 ? kSsl3PadSha1 : kSsl3PadMd5, "", 0, out);
    return transcript(r, d, nullptr, 0, out);
}

// Maps an alert to the value that may be sent in the given version, or -1 if there is none. SSL
// 3.0 knows fewer alerts, so later ones fold into its nearest equivalent: a protocol version alert
// becomes a handshake failure, while one about an unsupported extension gives -1.
int ssl_alert_value(int version, int d)
{
    if (version == R_SSL3_VERSION) {
        switch (d) {
        case SSL_ALERT_CLOSE_NOTIFY:
        case SSL_ALERT_UNEXPECTED_MESSAGE:
        case SSL_ALERT_DECOMPRESSION_FAILURE:
        case SSL_ALERT_NO_CERTIFICATE:
        case SSL_ALERT_BAD_CERTIFICATE:
        case SSL_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_ALERT_CERTIFICATE_REVOKED:
        case SSL_ALERT_CERTIFICATE_EXPIRED:
        case SSL_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_ALERT_ILLEGAL_PARAMETER: return d;
        case SSL_ALERT_BAD_RECORD_MAC:
        case SSL_ALERT_DECRYPTION_FAILED:
        case SSL_ALERT_RECORD_OVERFLOW: return SSL_ALERT_BAD_RECORD_MAC;
        case SSL_ALERT_HANDSHAKE_FAILURE:
        case SSL_ALERT_ACCESS_DENIED:
        case SSL_ALERT_DECODE_ERROR:
        case SSL_ALERT_DECRYPT_ERROR:
        case SSL_ALERT_PROTOCOL_VERSION:
        case SSL_ALERT_INSUFFICIENT_SECURITY:
        case SSL_ALERT_INTERNAL_ERROR:
        case SSL_ALERT_USER_CANCELED:
        case SSL_ALERT_BAD_CERTIFICATE_STATUS_RESPONSE: return SSL_ALERT_HANDSHAKE_FAILURE;
        case SSL_ALERT_UNKNOWN_CA: return SSL_ALERT_BAD_CERTIFICATE;
        default: return -1;
        }
    }
    switch (d) {
    case SSL_ALERT_CLOSE_NOTIFY:
    case SSL_ALERT_UNEXPECTED_MESSAGE:
    case SSL_ALERT_BAD_RECORD_MAC:
    case SSL_ALERT_DECRYPTION_FAILED:
    case SSL_ALERT_RECORD_OVERFLOW:
    case SSL_ALERT_DECOMPRESSION_FAILURE:
    case SSL_ALERT_HANDSHAKE_FAILURE:
    case SSL_ALERT_PROTOCOL_VERSION:
    case SSL_ALERT_INSUFFICIENT_SECURITY:
    case SSL_ALERT_INTERNAL_ERROR:
    case SSL_ALERT_USER_CANCELED:
    case SSL_ALERT_NO_RENEGOTIATION:
    case SSL_ALERT_UNSUPPORTED_EXTENSION:
    case SSL_ALERT_UNRECOGNIZED_NAME:
    case SSL_ALERT_BAD_CERTIFICATE_STATUS_RESPONSE: return d;
    // Relies on the certificate, access and decode alerts being numbered without gaps, 42 to 51.
    // The SSL 3.0 "no certificate" alert, 41, falls just below and gives -1.
    default: return d >= SSL_ALERT_BAD_CERTIFICATE && d <= SSL_ALERT_DECRYPT_ERROR ? d : -1;
    }
}

// Handles the peer's ChangeCipherSpec: reports it, derives keys if needed, switches the read side
// to them and computes the Finished value to expect. That value is taken now because the peer's
// Finished covers only the messages before it.
int ssl3_apply_change_cipher_spec(R_SSL *s)
{
    // The information callback sees the peer's ChangeCipherSpec as a state of its own.
    constexpr int kClientReadsCcs = 0x11C0;
    constexpr int kServerReadsCcs = 0x21B0;
    int state = s->state;
    s->state = s->server ? kServerReadsCcs : kClientReadsCcs;
    ssl_info_event(s, s->server ? R_SSL_CB_ACCEPT_LOOP : R_SSL_CB_CONNECT_LOOP, 1);
    // The substitute state is only for the callback; the handshake continues from the saved one.
    s->state = state;
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || r->suite == nullptr)
        return 0;
    if (r->key_block == nullptr && !ssl_setup_key_block(s))
        return 0;
    if (!ssl_change_cipher_state(s, (s->server ? SSL_CHANGE_SERVER : SSL_CHANGE_CLIENT) | SSL_CHANGE_READ))
        return 0;
    // The Finished the peer must send next.
    bool ssl3 = s->version == R_SSL3_VERSION;
    // The label names the sender, which is the other side: a server expects the client's Finished
    // and a client the server's.
    const char *label = s->server ? (ssl3 ? "CLNT" : "client finished") : (ssl3 ? "SRVR" : "server finished");
    int n = ssl_finished_mac(s, label, std::strlen(label), r->peer_finished);
    if (n == 0)
        return 0;
    r->peer_finished_len = n;
    return 1;
}

// Compares the peer's Finished with the value stored by ssl3_apply_change_cipher_spec. It fails
// without comparing unless a ChangeCipherSpec was recorded and the length matches exactly.
int ssl3_check_finished(R_SSL *s, const unsigned char *verify, size_t len)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || !r->ccs_received || verify == nullptr || r->peer_finished_len <= 0 ||
        len != static_cast<size_t>(r->peer_finished_len))
        return 0;
    // Differences are gathered over all bytes with no early exit, so the time taken does not show
    // where the first mismatch lies.
    unsigned char diff = 0;
    for (size_t i = 0; i < len; ++i)
        diff |= static_cast<unsigned char>(verify[i] ^ r->peer_finished[i]);
    // Cleared whether or not the values match, so one ChangeCipherSpec allows one comparison.
    r->ccs_received = 0;
    return diff == 0;
}

// Loads suite, master secret and randoms into the record. s->version must be set beforehand, as a
// suite that does not support it is refused before any of these fields change. The secrets are
// copied, but only the suite pointer is kept, so the suite must outlive its use here.
int ssl_rec_set_session(R_SSL *s, const R_SSL_CIPHER *suite, const unsigned char *master,
                        const unsigned char *client_random, const unsigned char *server_random)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || suite == nullptr || master == nullptr || client_random == nullptr || server_random == nullptr)
        return 0;
    if (!(suite->versions & ssl_version_bit(s->version)))
        return 0;
    // The key block and the cached PRF belong to the previous session. Left in place, both would
    // be reused by ssl_setup_key_block and prf_object.
    ssl_cleanup_key_block(s);
    R_CR_delete(&r->prf);
    r->suite = suite;
    std::memcpy(r->master, master, SSL_MASTER_LEN);
    r->master_len = SSL_MASTER_LEN;
    std::memcpy(r->client_random, client_random, SSL_RANDOM_LEN);
    std::memcpy(r->server_random, server_random, SSL_RANDOM_LEN);
    return 1;
}

// Goes from given session values straight to working keys in both directions, with no handshake.
// The session must be set first, since that drops the old key block and makes ssl_setup_key_block
// derive a new one.
int ssl_rec_set_session_keys(R_SSL *s, const R_SSL_CIPHER *suite, const unsigned char *master,
                             const unsigned char *client_random, const unsigned char *server_random)
{
    if (!ssl_rec_set_session(s, suite, master, client_random, server_random) || !ssl_setup_key_block(s))
        return 0;
    int side = s->server ? SSL_CHANGE_SERVER : SSL_CHANGE_CLIENT;
    return ssl_change_cipher_state(s, side | SSL_CHANGE_READ) && ssl_change_cipher_state(s, side | SSL_CHANGE_WRITE);
}

}  // extern "C"
