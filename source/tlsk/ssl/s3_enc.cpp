// Record protection: the per-direction cipher state, the TLS HMAC and SSL 3.0
// MAC, CBC records (checked in constant time) and AES-GCM records.

#include <cstring>
#include <initializer_list>

#include "r_mem.h"
#include "source/tlsk/ssl/ssl_rec.h"

namespace {

constexpr int kHeaderTls = 13;   // sequence, type, version, length
constexpr int kHeaderSsl3 = 11;  // sequence, type, length
constexpr int kSsl3PadMd5 = 48;
constexpr int kSsl3PadSha1 = 40;
constexpr unsigned char kIpad = 0x36;
constexpr unsigned char kOpad = 0x5c;
constexpr int kPadScan = 256;  // a pad length byte covers at most 256 bytes
constexpr int kCreateDigest = 0x8000;
constexpr int kCipherEncrypt = 8;
constexpr int kCipherDecrypt = 16;
constexpr int kGcmNonce = SSL_GCM_FIXED + SSL_GCM_EXPLICIT;
constexpr int kGcmMin = SSL_GCM_EXPLICIT + SSL_GCM_TAG;

const unsigned char kZeros[4 * 128] = {};

// Constant-time helpers over 32-bit masks (all ones for true).
inline uint32_t ct_msb(uint32_t a)
{
    return 0u - (a >> 31);
}
inline uint32_t ct_lt(uint32_t a, uint32_t b)
{
    return ct_msb(a ^ ((a ^ b) | ((a - b) ^ b)));
}
inline uint32_t ct_ge(uint32_t a, uint32_t b)
{
    return ~ct_lt(a, b);
}
inline uint32_t ct_is_zero(uint32_t a)
{
    return ct_msb(~a & (a - 1));
}
inline uint32_t ct_eq(uint32_t a, uint32_t b)
{
    return ct_is_zero(a ^ b);
}

void seq_next(unsigned char *seq)
{
    for (int i = SSL_SEQ_LEN - 1; i >= 0; --i)
        if (++seq[i] != 0)
            break;
}

void put16(unsigned char *p, unsigned int v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void digest_shape(int alg, int *block, int *length_field)
{
    bool wide = alg == R_CR_ID_SHA384 || alg == R_CR_ID_SHA512;
    *block = wide ? 128 : 64;
    *length_field = wide ? 16 : 8;
}

void release(SSL_CIPHER_STATE *c)
{
    R_CR_delete(&c->cipher);
    R_CR_delete(&c->inner);
    R_CR_delete(&c->outer);
    R_CR_delete(&c->dummy);
    c->one_pass = 0;
    ri_cbc_hmac_cleanse(&c->one_pass_state);
}

// The MAC of a record of len data bytes into out. With ct_max >= 0 the digest
// then runs over as many more blocks as a record of ct_max data bytes would
// have needed, so the time does not tell len. Returns the MAC length or 0.
int record_mac(SSL_CIPHER_STATE *c, int type, int version, const unsigned char *data, uint32_t len, unsigned char *out,
               int ct_max)
{
    unsigned char hdr[kHeaderTls], inner[SSL_MAX_MAC], scratch[SSL_MAX_MAC];
    std::memcpy(hdr, c->seq, SSL_SEQ_LEN);
    hdr[8] = static_cast<unsigned char>(type);
    int hlen;
    int npad = c->mac_len == 16 ? kSsl3PadMd5 : kSsl3PadSha1;
    if (c->ssl3) {
        put16(hdr + 9, len);
        hlen = kHeaderSsl3;
    } else {
        hdr[9] = static_cast<unsigned char>(version >> 8);
        hdr[10] = static_cast<unsigned char>(version);
        put16(hdr + 11, len);
        hlen = kHeaderTls;
    }
    unsigned int n = SSL_MAX_MAC;
    if (R_CR_digest_init(c->inner) != 0)
        return 0;
    int st = c->ssl3 ? (R_CR_digest_update(c->inner, c->mac_secret, static_cast<unsigned int>(c->mac_secret_len)) |
                        R_CR_digest_update(c->inner, c->ipad, static_cast<unsigned int>(npad)))
                     : R_CR_digest_update(c->inner, c->ipad, static_cast<unsigned int>(c->digest_block));
    st |= R_CR_digest_update(c->inner, hdr, static_cast<unsigned int>(hlen));
    // Always called, an empty record included: no branch on a length the padding decided.
    st |= R_CR_digest_update(c->inner, data, len);
    st |= R_CR_digest_final(c->inner, inner, &n);
    if (st != 0)
        return 0;
    if (ct_max >= 0) {
        // Compression calls of the inner hash for a message of t bytes: (t + length field + block) / block.
        uint32_t prefix = static_cast<uint32_t>(c->ssl3 ? c->mac_secret_len + npad : c->digest_block) +
                          static_cast<uint32_t>(hlen) + static_cast<uint32_t>(c->length_field) +
                          static_cast<uint32_t>(c->digest_block);
        uint32_t shift = c->digest_block == 128 ? 7 : 6;
        uint32_t extra = ((prefix + static_cast<uint32_t>(ct_max)) >> shift) - ((prefix + len) >> shift);
        if (R_CR_digest_init(c->dummy) != 0 || R_CR_digest_update(c->dummy, kZeros, extra << shift) != 0 ||
            R_CR_digest_final(c->dummy, scratch, &(n = SSL_MAX_MAC)) != 0)
            return 0;
    }
    unsigned int m = SSL_MAX_MAC;
    st = R_CR_digest_init(c->outer);
    st |= c->ssl3 ? (R_CR_digest_update(c->outer, c->mac_secret, static_cast<unsigned int>(c->mac_secret_len)) |
                     R_CR_digest_update(c->outer, c->opad, static_cast<unsigned int>(npad)))
                  : R_CR_digest_update(c->outer, c->opad, static_cast<unsigned int>(c->digest_block));
    st |= R_CR_digest_update(c->outer, inner, static_cast<unsigned int>(c->mac_len));
    st |= R_CR_digest_final(c->outer, out, &m);
    R_MEM_cleanse(inner, sizeof inner);
    seq_next(c->seq);
    return st == 0 ? static_cast<int>(m) : 0;
}

int cipher_run(R_CR *cipher, const unsigned char *in, unsigned char *out, int len)
{
    unsigned int olen = static_cast<unsigned int>(len);
    if (len == 0)
        return 1;
    if (R_CR_cipher_update(cipher, in, static_cast<unsigned int>(len), out, &olen) != 0 ||
        olen != static_cast<unsigned int>(len))
        return 0;
    return 1;
}

// n random bytes at buf (the explicit IV of a CBC record; none for n = 0); 1/0.
int random_iv(SSL_REC *r, unsigned char *buf, int n)
{
    unsigned int got = 0;
    return n == 0 || (r->rand != nullptr && R_CR_random_bytes(r->rand, static_cast<unsigned int>(n), buf, &got) == 0 &&
                      got == static_cast<unsigned int>(n));
}

int explicit_cbc_iv(R_SSL *s, const SSL_CIPHER_STATE *c)
{
    return !c->aead && c->block_size > 1 && s->version >= R_TLS1_1_VERSION ? c->block_size : 0;
}

// Sequence number, type, version and length: GCM's additional data and the
// header the TLS MAC covers.
void tls_header(const SSL_CIPHER_STATE *c, int type, int version, int len, unsigned char *aad)
{
    std::memcpy(aad, c->seq, SSL_SEQ_LEN);
    aad[8] = static_cast<unsigned char>(type);
    aad[9] = static_cast<unsigned char>(version >> 8);
    aad[10] = static_cast<unsigned char>(version);
    put16(aad + 11, static_cast<unsigned int>(len));
}

int gcm_init(SSL_CIPHER_STATE *c, const unsigned char *explicit_part, bool encrypt, int type, int version, int len)
{
    unsigned char nonce[kGcmNonce], aad[kHeaderTls];
    std::memcpy(nonce, c->fixed_iv, SSL_GCM_FIXED);
    std::memcpy(nonce + SSL_GCM_FIXED, explicit_part, SSL_GCM_EXPLICIT);
    R_ITEM iv = {kGcmNonce, nonce};
    tls_header(c, type, version, len, aad);
    R_ITEM ad = {kHeaderTls, aad};
    int st =
        encrypt ? R_CR_cipher_encrypt_init(c->cipher, c->key, &iv) : R_CR_cipher_decrypt_init(c->cipher, c->key, &iv);
    if (st != 0 || R_CR_set_info(c->cipher, R_CR_INFO_ID_CIPHER_AAD, &ad) != 0)
        return 0;
    seq_next(c->seq);
    return 1;
}

int gcm_seal(SSL_CIPHER_STATE *c, int type, int version, unsigned char *buf, int *len)
{
    // The explicit nonce is the record's sequence number: unique for the key.
    std::memcpy(buf, c->seq, SSL_GCM_EXPLICIT);
    if (!gcm_init(c, buf, true, type, version, *len))
        return 0;
    unsigned char *p = buf + SSL_GCM_EXPLICIT;
    unsigned int out = static_cast<unsigned int>(*len), fin = SSL_GCM_TAG;
    if (*len > 0 && (R_CR_cipher_update(c->cipher, p, static_cast<unsigned int>(*len), p, &out) != 0 ||
                     out != static_cast<unsigned int>(*len)))
        return 0;
    if (R_CR_cipher_final(c->cipher, p + *len, &fin) != 0)
        return 0;
    R_ITEM tag = {0, nullptr};
    if (R_CR_get_info(c->cipher, R_CR_INFO_ID_CIPHER_TAG, &tag) != 0 || tag.len != SSL_GCM_TAG)
        return 0;
    std::memcpy(p + *len, tag.data, SSL_GCM_TAG);
    *len += kGcmMin;
    return 1;
}

// Opens a GCM record in place, or into dst (room for the plaintext) when
// given: a record whose tag fails leaves dst wiped.
int gcm_open(SSL_CIPHER_STATE *c, int type, int version, unsigned char *frag, int len, unsigned char *dst,
             unsigned char **out, int *out_len)
{
    // Nonce and tag must be there before any length is taken from the fragment.
    if (len < kGcmMin)
        return 0;
    int plen = len - kGcmMin;
    if (!gcm_init(c, frag, false, type, version, plen))
        return 0;
    R_ITEM tag = {SSL_GCM_TAG, frag + len - SSL_GCM_TAG};
    unsigned char *p = frag + SSL_GCM_EXPLICIT;
    unsigned char *to = dst != nullptr ? dst : p;
    unsigned char tail[SSL_GCM_TAG];
    unsigned int n = static_cast<unsigned int>(plen), fin = 0;
    int ok = R_CR_set_info(c->cipher, R_CR_INFO_ID_CIPHER_TAG, &tag) == 0;
    if (ok && plen > 0)
        ok = R_CR_cipher_update(c->cipher, p, static_cast<unsigned int>(plen), to, &n) == 0 &&
             n == static_cast<unsigned int>(plen);
    // GCM gives nothing more at the end; the tag is checked here
    if (ok)
        ok = R_CR_cipher_final(c->cipher, tail, &fin) == 0 && fin == 0;
    if (!ok && dst != nullptr)
        R_MEM_cleanse(dst, static_cast<unsigned int>(plen));
    if (!ok)
        return 0;
    *out = to;
    *out_len = plen;
    return 1;
}

// Records written under AES-CBC with HMAC-SHA256 or HMAC-SHA1 (TLS 1.0 and
// later) are sealed by the kernel's one-pass routine where the processor runs
// it and no provider was asked for; otherwise, and for reading, by the cipher
// and digest objects one after the other. Both give the same bytes: the
// routine carries the CBC chaining value on from the key block's IV.
bool one_pass_setup(const R_SSL *s, SSL_CIPHER_STATE *c, const R_SSL_CIPHER *suite, const unsigned char *key,
                    int key_len, const unsigned char *iv)
{
    const bool aes_cbc = suite->cipher_alg == R_CR_ID_AES_128_CBC || suite->cipher_alg == R_CR_ID_AES_192_CBC ||
                         suite->cipher_alg == R_CR_ID_AES_256_CBC;
    const int digest = suite->digest_id == R_CR_ID_SHA256 ? R_CK_CBC_HMAC_SHA256
                       : suite->digest_id == R_CR_ID_SHA1 ? R_CK_CBC_HMAC_SHA1
                                                          : 0;
    const bool no_hint = s->settings[0].data == nullptr && s->settings[1].data == nullptr;
    const bool fits = aes_cbc && digest != 0 && no_hint && !c->aead && !c->ssl3 &&
                      c->mac_size == ri_cbc_hmac_mac_size(digest) && c->block_size == R_CK_CBC_HMAC_BLOCK;
    return fits && ri_cbc_hmac_kind() == R_CK_CBC_HMAC_STITCH_NI &&
           ri_cbc_hmac_init(&c->one_pass_state, R_CK_CBC_HMAC_STITCH_NI, digest, key,
                            static_cast<unsigned int>(key_len), c->mac_secret,
                            static_cast<unsigned int>(c->mac_secret_len), iv) == 0;
}

// A decrypted CBC body of n bytes (explicit IV removed): padding and MAC are
// checked without a branch or memory access that depends on their values,
// and every failure takes the same path.
int cbc_check(SSL_CIPHER_STATE *c, int type, int version, unsigned char *data, int n, int *out_len)
{
    const uint32_t m = static_cast<uint32_t>(c->mac_size);
    const uint32_t len = static_cast<uint32_t>(n);
    if (len < m + 1)
        return 0;
    const uint32_t pad = data[len - 1];
    uint32_t good = ct_ge(len, pad + 1 + m);
    if (c->ssl3) {
        // SSL 3.0 pad bytes are arbitrary; only their count is bounded.
        good &= ct_lt(pad, static_cast<uint32_t>(c->block_size));
    } else {
        const uint32_t scan = len < static_cast<uint32_t>(kPadScan) ? len : static_cast<uint32_t>(kPadScan);
        for (uint32_t i = 0; i < scan; ++i) {
            uint32_t in_pad = ct_lt(i, pad + 1);
            good &= ~in_pad | ct_eq(data[len - 1 - i], pad);
        }
    }
    const uint32_t data_len = len - m - ((pad & good) + 1);

    // Copy the MAC out of the record: its place depends on the padding, so
    // every byte that could hold it is read, into a rotated buffer.
    unsigned char rotated[SSL_MAX_MAC] = {}, mac[SSL_MAX_MAC] = {}, want[SSL_MAX_MAC];
    const uint32_t scan_start = len > m + static_cast<uint32_t>(kPadScan) ? len - m - kPadScan : 0;
    uint32_t ro = 0;
    for (uint32_t j = scan_start, i = 0; j < len; ++j) {
        uint32_t in_mac = ct_ge(j, data_len) & ct_lt(j, data_len + m);
        ro |= i & ct_eq(j, data_len);
        rotated[i] |= static_cast<unsigned char>(data[j] & in_mac);
        if (++i == m)
            i = 0;
    }
    for (uint32_t k = 0; k < m; ++k) {
        uint32_t t = ro + k;
        t -= m & ct_ge(t, m);
        unsigned char b = 0;
        for (uint32_t i = 0; i < m; ++i)
            b |= static_cast<unsigned char>(rotated[i] & ct_eq(i, t));
        mac[k] = b;
    }
    int got = record_mac(c, type, version, data, data_len, want, static_cast<int>(len - m - 1));
    uint32_t diff = got >= static_cast<int>(m) ? 0 : 1;
    for (uint32_t k = 0; k < m; ++k)
        diff |= static_cast<uint32_t>(mac[k] ^ want[k]);
    good &= ct_is_zero(diff);
    *out_len = static_cast<int>(data_len & good);
    return static_cast<int>(good & 1);
}

}  // namespace

extern "C" {

int ssl_change_cipher_state(R_SSL *s, int which)
{
    SSL_REC *r = ssl_rec_get(s);
    bool read = (which & SSL_CHANGE_READ) != 0;
    bool ssl3 = s->version == R_SSL3_VERSION;
    int func = ssl3 ? R_SSL_F_SSL3_CHANGE_CIPHER_STATE : R_SSL_F_TLS1_CHANGE_CIPHER_STATE;
    if (r == nullptr || r->suite == nullptr || r->key_block == nullptr) {
        SSL_ERR(s, func, R_SSL_R_INTERNAL_ERROR);
        return 0;
    }
    SSL_CIPHER_STATE *c = read ? &r->rd : &r->wr;
    const R_SSL_CIPHER *suite = r->suite;
    release(c);
    c->active = 0;
    std::memset(c->seq, 0, sizeof c->seq);
    const int m = ssl_suite_mac_secret_size(suite), k = suite->key_len, iv = suite->iv_len;
    if (r->key_block_len < 2 * (m + k + iv)) {
        SSL_ERR(s, func, R_SSL_R_INTERNAL_ERROR);
        return 0;
    }
    // A client writes and a server reads with the client's parts.
    bool client_part =
        which == (SSL_CHANGE_CLIENT | SSL_CHANGE_WRITE) || which == (SSL_CHANGE_SERVER | SSL_CHANGE_READ);
    const unsigned char *kb = r->key_block;
    const unsigned char *mac_secret = kb + (client_part ? 0 : m);
    const unsigned char *key = kb + 2 * m + (client_part ? 0 : k);
    const unsigned char *ivp = kb + 2 * m + 2 * k + (client_part ? 0 : iv);
    c->aead = ssl_suite_is_aead(suite);
    c->ssl3 = ssl3;
    c->mac_size = m;
    c->mac_len = m;
    c->mac_secret_len = m;
    c->block_size = c->aead || iv == 0 ? 1 : iv;
    std::memcpy(c->mac_secret, mac_secret, static_cast<size_t>(m));
    int st =
        R_CR_new(r->cr_ctx, R_CR_CLASS_CIPHER, suite->cipher_alg, read ? kCipherDecrypt : kCipherEncrypt, &c->cipher);
    int32_t no_pad = R_CR_PADDING_NONE;
    if (st == 0)
        st = ssl_apply_cr_hint(c->cipher, s);
    if (st == 0 && !c->aead)
        st = R_CR_set_info(c->cipher, R_CR_INFO_ID_CIPHER_PADDING, &no_pad);
    if (st == 0 && !c->aead) {
        digest_shape(suite->digest_id, &c->digest_block, &c->length_field);
        st = R_CR_new(r->cr_ctx, R_CR_CLASS_DIGEST, suite->digest_id, kCreateDigest, &c->inner);
        if (st == 0)
            st = R_CR_new(r->cr_ctx, R_CR_CLASS_DIGEST, suite->digest_id, kCreateDigest, &c->outer);
        if (st == 0)
            st = R_CR_new(r->cr_ctx, R_CR_CLASS_DIGEST, suite->digest_id, kCreateDigest, &c->dummy);
        for (R_CR *d : {c->inner, c->outer, c->dummy})
            if (st == 0)
                st = ssl_apply_cr_hint(d, s);
        // HMAC key blocks; SSL 3.0 uses the plain pad bytes after the secret.
        std::memset(c->ipad, kIpad, sizeof c->ipad);
        std::memset(c->opad, kOpad, sizeof c->opad);
        if (!ssl3) {
            for (int i = 0; i < m; ++i) {
                c->ipad[i] ^= mac_secret[i];
                c->opad[i] ^= mac_secret[i];
            }
        }
    }
    R_ITEM key_item = {static_cast<unsigned int>(k), const_cast<unsigned char *>(key)};
    if (st == 0) {
        if (c->key != nullptr)
            st = R_SKEY_set_info(c->key, R_SKEY_INFO_ID_BYTES, &key_item);
        else if ((st = R_SKEY_new_ef(s->lib_ctx != nullptr ? s->lib_ctx : s->ctx->lib_ctx, r->mem, 0, &key_item,
                                     &c->key)) == 0)
            st = ssl_apply_skey_hint(c->key, s);
    }
    if (st == 0 && c->aead) {
        std::memcpy(c->fixed_iv, ivp, SSL_GCM_FIXED);
    } else if (st == 0) {
        R_ITEM iv_item = {static_cast<unsigned int>(iv), const_cast<unsigned char *>(ivp)};
        st = read ? R_CR_cipher_decrypt_init(c->cipher, c->key, &iv_item)
                  : R_CR_cipher_encrypt_init(c->cipher, c->key, &iv_item);
    }
    if (st != 0) {
        release(c);
        SSL_ERR(s, func, R_ERR_R_MALLOC_FAILURE);
        return 0;
    }
    if (!read)
        c->one_pass = one_pass_setup(s, c, suite, key, k, ivp);
    c->active = 1;
    return 1;
}

int ssl_rec_prefix(R_SSL *s)
{
    SSL_REC *r = s->s3 != nullptr ? s->s3->rec : nullptr;
    if (r == nullptr || !r->wr.active)
        return 0;
    return r->wr.aead ? SSL_GCM_EXPLICIT : explicit_cbc_iv(s, &r->wr);
}

int ssl_rec_seal(R_SSL *s, int type, unsigned char *buf, int *len)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || len == nullptr || *len < 0)
        return 0;
    SSL_CIPHER_STATE *c = &r->wr;
    if (!c->active)
        return 1;
    if (c->aead)
        return gcm_seal(c, type, s->version, buf, len);
    const int eiv = explicit_cbc_iv(s, c);
    if (c->one_pass) {
        unsigned char hdr[kHeaderTls];
        if (!random_iv(r, buf, eiv))
            return 0;
        tls_header(c, type, s->version, *len, hdr);
        seq_next(c->seq);
        *len = static_cast<int>(
            ri_cbc_hmac_seal(&c->one_pass_state, hdr, buf, static_cast<size_t>(eiv), static_cast<size_t>(*len)));
        return 1;
    }
    unsigned char *p = buf + eiv;
    int n = *len;
    if (record_mac(c, type, s->version, p, static_cast<uint32_t>(n), p + n, -1) < c->mac_size)
        return 0;
    n += c->mac_size;
    if (c->block_size > 1) {
        int pad = c->block_size - n % c->block_size;
        if (c->ssl3) {
            std::memset(p + n, 0, static_cast<size_t>(pad));
            p[n + pad - 1] = static_cast<unsigned char>(pad - 1);
        } else {
            std::memset(p + n, pad - 1, static_cast<size_t>(pad));
        }
        n += pad;
    }
    if (!random_iv(r, buf, eiv))
        return 0;
    n += eiv;
    if (!cipher_run(c->cipher, buf, buf, n))
        return 0;
    *len = n;
    return 1;
}

int ssl_rec_open(R_SSL *s, int type, int version, unsigned char *frag, int len, unsigned char *dst, int dst_len,
                 unsigned char **out, int *out_len)
{
    SSL_REC *r = ssl_rec_get(s);
    if (r == nullptr || frag == nullptr || len < 0)
        return 0;
    SSL_CIPHER_STATE *c = &r->rd;
    if (!c->active) {
        *out = frag;
        *out_len = len;
        return 1;
    }
    if (c->aead)
        return gcm_open(c, type, version, frag, len, dst != nullptr && len - kGcmMin <= dst_len ? dst : nullptr, out,
                        out_len);
    const int b = c->block_size;
    const int eiv = explicit_cbc_iv(s, c);
    // Public shape checks: whole blocks, room for IV, MAC and a pad byte.
    if (len % b != 0 || len < eiv + c->mac_size + 1 || len < b)
        return 0;
    if (!cipher_run(c->cipher, frag, frag, len))
        return 0;
    unsigned char *data = frag + eiv;
    int n = 0;
    int ok = cbc_check(c, type, version, data, len - eiv, &n);
    *out = data;
    *out_len = n;
    return ok;
}

}  // extern "C"
