// The handshake steps the client and the server take alike.

#include "source/tlsk/ssl/ssl_hs.h"

#include <cstring>

#include "r_error.h"
#include "r_mem.h"
#include "r_ssl_err.h"
#include "source/tlsk/ssl/ssl_msg_io.h"
#include "source/tlsk/ssl/ssl_sess.h"

namespace ssl_hs {

// Takes plain unsigned codes so that bytes straight from a peer's message can be looked up. A pair
// without a row, such as any with MD5, gives null, and callers must test for that.
const SigAlg *find_sigalg(unsigned hash, unsigned sig)
{
    for (const SigAlg &a : kSigAlgs)
        if (a.hash == hash && a.sig == sig)
            return &a;
    return nullptr;
}

unsigned char sig_of_kind(int kind)
{
    // Every kind other than RSA and DSA comes out as ECDSA, SSL_PKEY_NONE included, so the caller
    // must pass the kind of an entry that can sign.
    return kind == SSL_PKEY_RSA ? kSigRsa : kind == SSL_PKEY_DSA ? kSigDsa : kSigEcdsa;
}

unsigned char prf_hash(const R_SSL_CIPHER *suite)
{
    // Both conditions must hold: a suite with the SHA-384 digest id but a mac_size of 32 or less
    // still gets SHA-256.
    return suite->mac_size > 32 && suite->digest_id == R_CR_ID_SHA384 ? kHashSha384 : kHashSha256;
}

const SigAlg *pick_sigalg(const Bytes &peer_pairs, unsigned char sig, const R_SSL_CIPHER *suite)
{
    const unsigned char prf = prf_hash(suite);
    const SigAlg *first = nullptr;
    // The bound i + 1 skips an odd trailing byte, and an empty list falls through to null.
    for (size_t i = 0; i + 1 < peer_pairs.size(); i += 2) {
        if (peer_pairs[i + 1] != sig)
            continue;
        const SigAlg *a = find_sigalg(peer_pairs[i], sig);
        if (a == nullptr)
            continue;
        // With an RSA key and peer pairs {6,1}, {4,1}, a SHA-256 suite passes over SHA-512 and
        // returns the second pair; a SHA-384 suite finds no match and gets the first, SHA-512.
        if (a->hash == prf)
            return a;
        if (first == nullptr)
            first = a;
    }
    return first;
}

Core::~Core()
{
    clear_chain();
    free_exchange_keys();
    R_MEM_cleanse(own_finished, sizeof own_finished);
    R_MEM_cleanse(peer_finished, sizeof peer_finished);
}

void Core::clear_chain()
{
    for (R_CERT *cert : chain)
        R_CERT_delete(cert);
    chain.clear();
    // The key belongs to chain[0], which has just been deleted, so the pointer must not outlive
    // the loop above.
    peer_key = nullptr;
}

void Core::free_exchange_keys()
{
    R_PKEY_free(tmp_key);
    // Nulling both pointers matters because this runs at the end of a handshake and again in the
    // destructor; a stale pointer would be freed twice.
    tmp_key = nullptr;
    R_CR_free(kx);
    kx = nullptr;
}

// The Finished values, the peer's chain and the suite stay, since a later renegotiation is bound
// to those Finished values.
void Core::end_handshake()
{
    renegotiating = 0;
    msg.clear();
    out.clear();
    free_exchange_keys();
}

void add_message(Core *c, int type, const Bytes &body)
{
    c->out.push_back(static_cast<unsigned char>(type));
    ssl_io::put24(c->out, body.size());
    c->out.insert(c->out.end(), body.begin(), body.end());
    // Set each time because write_ccs leaves the type at ChangeCipherSpec, and the next flight
    // would otherwise go out under it.
    c->out_type = SSL3_RT_HANDSHAKE;
}

void start_message(Core *c, int type, const Bytes &body)
{
    c->out.clear();
    c->out.reserve(ssl_io::kHsHeader + body.size());
    add_message(c, type, body);
}

int send_message(R_SSL *s, Core *c)
{
    // On a result of 0 or less the flight stays in out untouched, so a repeated call offers the
    // same bytes again; only success empties it.
    int n = ssl3_write_bytes(s, c->out_type, c->out.data(), static_cast<int>(c->out.size()));
    if (n <= 0)
        return n;
    c->out.clear();
    return 1;
}

int send_then(R_SSL *s, Core *c, int next)
{
    int ret = send_message(s, c);
    if (ret <= 0)
        return ret;
    // The state moves only after the write succeeds, so a waiting handshake comes back to this
    // same step.
    s->state = next;
    return 1;
}

int write_ccs(R_SSL *s, Core *c, int next)
{
    // The message is a single byte of value 1, without a handshake header. It replaces whatever
    // out holds, so the previous flight must have been sent.
    c->out.assign(1, 1);
    c->out_type = SSL3_RT_CHANGE_CIPHER_SPEC;
    s->state = next;
    return 1;
}

int send_ccs(R_SSL *s, Core *c, int func, int side, int next)
{
    int ret = send_message(s, c);
    if (ret <= 0)
        return ret;
    // ChangeCipherSpec itself must leave under the old write state, so the switch comes after the
    // send. The key block is set up first because the new cipher state draws on it.
    if (!ssl_setup_key_block(s) || !ssl_change_cipher_state(s, side | SSL_CHANGE_WRITE))
        return c->fail(s, func, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    s->state = next;
    return 1;
}

int write_finished(R_SSL *s, Core *c, int func, int side, int next)
{
    const bool ssl3 = s->version == R_SSL3_VERSION;
    const char *label =
        side == SSL_CHANGE_CLIENT ? (ssl3 ? "CLNT" : "client finished") : (ssl3 ? "SRVR" : "server finished");
    int n = ssl_finished_mac(s, label, std::strlen(label), c->own_finished);
    if (n <= 0)
        return c->fail(s, func, R_SSL_R_INTERNAL_ERROR, SSL_ALERT_INTERNAL_ERROR);
    // The value is kept for renegotiation, and the message is built once here; retries of the send
    // reuse out rather than computing the digest again.
    c->own_finished_len = n;
    start_message(c, kMtFinished, Bytes(c->own_finished, c->own_finished + n));
    s->state = next;
    return 1;
}

int read_cert_list(R_SSL *s, Core *c, ssl_io::Reader &rd, int func, int entry_reason, int decode_reason,
                   CertEntryCheck on_entry)
{
    // Entries are appended to whatever the chain holds, so a caller wanting a fresh chain clears
    // it first. An empty list succeeds and adds nothing.
    while (rd.left() > 0) {
        size_t len = 0;
        const unsigned char *der = nullptr;
        if (!rd.u24(&len) || !rd.bytes(len, &der))
            return c->fail(s, func, entry_reason, SSL_ALERT_DECODE_ERROR);
        R_CERT *cert = nullptr;
        unsigned int used = 0;
        if (R_CERT_from_binary(s->ctx->cert_ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(len), der, &used,
                               &cert) != 0 ||
            cert == nullptr)
            return c->fail(s, func, decode_reason, SSL_ALERT_BAD_CERTIFICATE);
        // Pushed before the remaining checks so that the chain owns the certificate and
        // clear_chain frees it even when a check below fails.
        c->chain.push_back(cert);
        // An entry of 900 bytes whose certificate decodes from 896 is refused here.
        if (used != len)
            return c->fail(s, func, R_SSL_R_CERT_LENGTH_MISMATCH, SSL_ALERT_DECODE_ERROR);
        // No c->fail on this path: the callback has to record its own error and alert.
        if (on_entry != nullptr && on_entry(s, c, der, len) <= 0)
            return -1;
    }
    return 1;
}

int read_finished(R_SSL *s, Core *c)
{
    const int f = R_SSL_F_SSL3_GET_FINISHED;
    SSL_REC *r = ssl_rec_get(s);
    if (!r->ccs_received)
        return c->fail(s, f, R_SSL_R_GOT_A_FIN_BEFORE_A_CCS, SSL_ALERT_UNEXPECTED_MESSAGE);
    // The length is compared before the digest check, so a short or long Finished body never
    // reaches ssl3_check_finished.
    if (static_cast<int>(c->need) != r->peer_finished_len)
        return c->fail(s, f, R_SSL_R_BAD_DIGEST_LENGTH, SSL_ALERT_DECODE_ERROR);
    // What is kept is the value computed on our side, which equals the peer's once the check below
    // passes.
    std::memcpy(c->peer_finished, r->peer_finished, static_cast<size_t>(r->peer_finished_len));
    c->peer_finished_len = r->peer_finished_len;
    if (!ssl3_check_finished(s, c->msg.data(), c->need))
        return c->fail(s, f, R_SSL_R_DIGEST_CHECK_FAILED, SSL_ALERT_DECRYPT_ERROR);
    return 1;
}

int flush_output(R_SSL *s)
{
    if (s->wbio != nullptr && R_BIO_ctrl(s->wbio, R_BIO_CTRL_FLUSH, 0, nullptr) <= 0 &&
        (R_BIO_get_flags(s->wbio) & R_BIO_FLAGS_SHOULD_RETRY) != 0) {
        s->rwstate = SSL_WRITING;
        return -1;
    }
    return 1;
}

int highest_version(const R_SSL *s, int ceiling)
{
    struct {
        int v;
        uint32_t off;
    } const kVersions[] = {{R_TLS1_2_VERSION, R_SSL_OP_A_NO_TLSv1_2},
                           {R_TLS1_1_VERSION, R_SSL_OP_A_NO_TLSv1_1},
                           {R_TLS1_VERSION, R_SSL_OP_A_NO_TLSv1},
                           {R_SSL3_VERSION, R_SSL_OP_A_NO_SSLv3}};
    int top = s->method->version;
    // Rows run from newest to oldest, so the first fit is the highest. With a ceiling of TLS 1.1
    // and TLS 1.1 switched off, the result is TLS 1.0.
    for (const auto &v : kVersions)
        if (v.v <= top && v.v <= ceiling && !(s->options[SSL_OPT_A] & v.off))
            return v.v;
    return 0;
}

bool sign_data(R_SSL *s, R_PKEY *key, int alg, const unsigned char *data, size_t len, unsigned char *sig,
               unsigned int *n)
{
    R_CR *signer = nullptr;
    // The && chain stops at the first failure, and signer is freed on every path. The RSA word is
    // applied after R_CR_sign_init, once the key is in place.
    bool ok = R_CR_new(s->ctx->cr_ctx, R_CR_CLASS_SIGNATURE, alg, 0, &signer) == 0 &&
              ssl_apply_cr_hint(signer, s) == 0 && R_CR_sign_init(signer, key) == 0 &&
              ssl_apply_rsa_word(signer, s, key) == 0 &&
              R_CR_sign(signer, data, static_cast<unsigned int>(len), sig, n) == 0;
    R_CR_free(signer);
    return ok;
}

bool md5_sha1(R_CR_CTX *cr, const unsigned char *data, size_t len, unsigned char out[kMd5Sha1Len])
{
    constexpr unsigned int kMd5Len = 16;
    // The room left for SHA-1 is 36 - 16 = 20 bytes, written right behind the MD5 digest.
    unsigned int n1 = kMd5Len, n2 = kMd5Sha1Len - kMd5Len;
    R_CR *md5 = nullptr, *sha = nullptr;
    bool ok = R_CR_new(cr, R_CR_CLASS_DIGEST, R_CR_ID_MD5, 0, &md5) == 0 &&
              R_CR_digest(md5, data, static_cast<unsigned int>(len), out, &n1) == 0 &&
              R_CR_new(cr, R_CR_CLASS_DIGEST, R_CR_ID_SHA1, 0, &sha) == 0 &&
              R_CR_digest(sha, data, static_cast<unsigned int>(len), out + kMd5Len, &n2) == 0;
    R_CR_free(md5);
    R_CR_free(sha);
    return ok;
}

bool verify_signature(R_SSL *s, R_PKEY *key, int alg, const unsigned char *data, size_t len, const unsigned char *sigp,
                      unsigned n)
{
    R_CR *v = nullptr;
    // Starts as non-zero, so the signature counts as good only when R_CR_verify both returns 0 and
    // sets the result to 0.
    int result = 1;
    bool ok = R_CR_new(s->ctx->cr_ctx, R_CR_CLASS_SIGNATURE, alg, 0, &v) == 0 && ssl_apply_cr_hint(v, s) == 0 &&
              R_CR_verify_init(v, key) == 0 &&
              R_CR_verify(v, data, static_cast<unsigned int>(len), sigp, n, &result) == 0 && result == 0;
    R_CR_free(v);
    return ok;
}

void keep_master_secret(R_SSL *s, const Core *c)
{
    R_SSL_SESSION *sess = s->session;
    SSL_REC *r = ssl_rec_get(s);
    // A resumed session already holds its secret, so a hit is left alone. The length test guards
    // the fixed-size copy below.
    if (sess != nullptr && !c->hit && r != nullptr && r->suite != nullptr && r->master_len == SSL_MASTER_LEN) {
        std::memcpy(sess->master_key, r->master, SSL_MASTER_LEN);
        sess->master_key_len = SSL_SESS_MASTER_LEN;
        sess->cipher = r->suite;
        sess->cipher_id = r->suite->id;
    }
}

void report_done(R_SSL *s, int exit_event)
{
    ssl_info_event(s, R_SSL_CB_HANDSHAKE_DONE, 1);
    ssl_info_event(s, exit_event, 1);
}

}  // namespace ssl_hs
