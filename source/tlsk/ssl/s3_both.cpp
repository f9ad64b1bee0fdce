// The Certificate message a connection sends about itself: its certificate,
// then (when the connection has no extra chain of its own) the issuers found
// in the context's certificate store up to a self-signed one, then the
// connection's and the context's extra chain certificates.

#include "source/tlsk/ssl/ssl_both.h"

#include <cstring>
#include <vector>

#include "r_error.h"
#include "r_mem.h"
#include "r_ssl_err.h"
#include "r_store.h"
#include "source/common/verify/r_vfy_int.h"
#include "source/tlsk/ssl/ssl_hs.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a whole Certificate message in a byte vector and hands out a copy allocated from the
// connection's memory. Room for the header is reserved first, each certificate is appended as a
// three-byte length and its DER, and the header is filled in once the total is known. own_chain
// climbs from the own certificate through the store, accepting an issuer only if its key verifies
// the signature below it. The climb ends at a self-signed certificate, at an issuer that is not
// found, or at the limit.
constexpr size_t kHeader = 7;  // message header and the list length
constexpr int kReasonEncode = 1301;
constexpr int kReasonKeyUnreadable = 1306;
// A chain longer than this is not a chain but a loop in the store.
constexpr int kMaxChain = 32;

// Success with null data counts as failure too, so callers can compare the bytes without another
// check.
bool typed(R_CERT *cert, int id, R_CERT_INFO_TYPED *out)
{
    *out = R_CERT_INFO_TYPED{0, 0, nullptr};
    return R_CERT_get_info(cert, id, out) == R_ERROR_NONE && out->data != nullptr;
}

bool same_der(R_CERT *a, R_CERT *b)
{
    R_CERT_INFO_TYPED x, y;
    return typed(a, R_CERT_INFO_ENCODING, &x) && typed(b, R_CERT_INFO_ENCODING, &y) && x.len == y.len &&
           std::memcmp(x.data, y.data, x.len) == 0;
}

bool signed_by(R_CERT *cert, R_CERT *issuer)
{
    R_PKEY *key = nullptr;
    int ok = 0;
    return R_CERT_get_info(issuer, R_CERT_INFO_PKEY, &key) == R_ERROR_NONE && key != nullptr &&
           R_CERT_verify_signature(cert, key, &ok) == R_ERROR_NONE && ok == 1;
}

// 1 self-signed, 0 not, -1 when its names or key cannot be read.
int self_signed(R_CERT *cert)
{
    R_CERT_INFO_TYPED issuer, subject;
    R_PKEY *key = nullptr;
    if (!typed(cert, R_CERT_INFO_ISSUER, &issuer) || !typed(cert, R_CERT_INFO_SUBJECT, &subject) ||
        R_CERT_get_info(cert, R_CERT_INFO_PKEY, &key) != R_ERROR_NONE || key == nullptr)
        return -1;
    // Equal names alone are not enough: a certificate signed by another key under the same name
    // gives 0, and its issuer is still searched for.
    if (issuer.len != subject.len || std::memcmp(issuer.data, subject.data, issuer.len) != 0)
        return 0;
    return signed_by(cert, cert) ? 1 : 0;
}

// The keyIdentifier of the certificate's authorityKeyIdentifier; false without one.
bool authority_key_id(R_CERT *cert, const unsigned char **id, size_t *len)
{
    return r_vfy_cert_aki(cert, id, len) == R_ERROR_NONE && *len > 0;
}

// The issuer of cert in the store (a reference of the caller's), or null.
R_CERT *store_issuer(R_CERT_STORE_CTX *store, R_CERT *cert)
{
    R_STORE_SEARCH *search = nullptr;
    if (R_STORE_search_new(store, nullptr, &search) != R_ERROR_NONE)
        return nullptr;
    R_STORE_CRITERIA c{};
    c.mask = ~0u;
    int kind = R_STORE_KIND_SUBJECT;
    const unsigned char *key_id = nullptr;
    size_t key_id_len = 0;
    R_CERT_NAME *issuer = nullptr;
    // The issuer name is used only when the certificate carries no key identifier. An identifier
    // that finds nothing is not tried again by name.
    if (authority_key_id(cert, &key_id, &key_id_len)) {
        kind = R_STORE_KIND_KEY_ID;
        c.data = key_id;
        c.len = static_cast<unsigned int>(key_id_len);
    } else if (R_CERT_get_info(cert, R_CERT_INFO_ISSUER_NAME, &issuer) == R_ERROR_NONE && issuer != nullptr) {
        c.data = issuer;
    } else {
        R_STORE_search_free(&search);
        return nullptr;
    }
    R_CERT *found = nullptr;
    // Several certificates can share a name, for example after a CA changed its key, so the
    // signature decides. A candidate's reference is either kept in found, for the caller to
    // release, or dropped at once.
    for (int st = R_STORE_search_first(search, kind, &c); st == R_ERROR_NONE && found == nullptr;
         st = R_STORE_search_next(search)) {
        R_CERT *candidate = nullptr;
        if (R_STORE_search_get(search, &candidate, nullptr) != R_ERROR_NONE || candidate == nullptr)
            continue;
        // A key of the wrong type fails the signature check as well.
        if (!same_der(candidate, cert) && signed_by(cert, candidate))
            found = candidate;
        else
            R_CERT_delete(candidate);
    }
    R_STORE_search_end(search);
    R_STORE_search_free(&search);
    return found;
}

bool append(Bytes &msg, R_CERT *cert)
{
    unsigned char *der = nullptr;
    unsigned int len = 0;
    if (R_CERT_to_binary(cert, &der, &len) != R_ERROR_NONE || der == nullptr)
        return false;
    // The length is written as 24 bits, high byte first: 1000 bytes of DER give 00 03 E8.
    msg.push_back(static_cast<unsigned char>(len >> 16));
    msg.push_back(static_cast<unsigned char>(len >> 8));
    msg.push_back(static_cast<unsigned char>(len));
    msg.insert(msg.end(), der, der + len);
    // The DER block goes back to the certificate's memory object, which need not be the
    // connection's.
    R_MEM *mem = nullptr;
    R_CERT_get_info(cert, R_CERT_INFO_MEM, &mem);
    R_MEM_free(mem, der);
    return true;
}

// The own certificate and the issuers completed from the store; false with an error recorded.
bool own_chain(R_SSL *s, R_CERT *cert, Bytes &msg)
{
    R_CERT_STORE_CTX *store = s->ctx->store;
    // When this is false, self stays 0 and no issuer is looked up, so only the own certificate is
    // appended here.
    const bool complete = store != nullptr && s->extra_certs == nullptr;
    const bool omit_self_signed = s->s3 != nullptr && (s->s3->flags & SSL3_FLAGS_KEPT) != 0;
    // The loop releases each certificate it has handled, the first included. This extra reference
    // keeps the caller's one valid.
    if (R_CERT_ctrl(cert, R_CERT_CTRL_ADD_REF, nullptr) != R_ERROR_NONE)
        return false;
    R_CERT *x = cert;
    bool ok = true;
    // Reaching the limit is no error: the list simply ends after 32 certificates.
    for (int n = 0; ok && x != nullptr && n < kMaxChain; ++n) {
        int self = 0;
        if (complete) {
            self = self_signed(x);
            if (self < 0) {
                ssl_put_error(s, R_ERR_LIB_SSL, R_SSL_F_SSL3_OUTPUT_CERT_CHAIN, kReasonKeyUnreadable, __FILE__,
                              __LINE__);
                ok = false;
                break;
            }
            // With the flag set, a self-signed issuer is left out, but n > 0 keeps a self-signed
            // own certificate in the message.
            if (self == 1 && n > 0 && omit_self_signed)
                break;
        }
        if (!append(msg, x)) {
            ssl_put_error(s, R_ERR_LIB_SSL, R_SSL_F_SSL3_OUTPUT_CERT_CHAIN, kReasonEncode, __FILE__, __LINE__);
            ok = false;
            break;
        }
        // The search reads x, so the issuer must be found before x is released.
        R_CERT *next = complete && self == 0 ? store_issuer(store, x) : nullptr;
        R_CERT_delete(x);
        x = next;
    }
    // Releases the certificate still held after a break or at the limit.
    R_CERT_delete(x);
    return ok;
}

}  // namespace

extern "C" int SSL3_OUTPUT_CERT_CHAIN(R_SSL *s, R_CERT *cert, unsigned char **msg, size_t *len)
{
    if (s == nullptr || s->ctx == nullptr || msg == nullptr || len == nullptr)
        return 0;
    *msg = nullptr;
    *len = 0;
    Bytes m(kHeader, 0);
    // A null cert is allowed: the message then holds just the extra chains, or without those an
    // empty list, seven bytes in all.
    if (cert != nullptr && !own_chain(s, cert, m))
        return 0;
    for (const SSL_CHAIN *chain :
         {static_cast<const SSL_CHAIN *>(s->extra_certs), static_cast<const SSL_CHAIN *>(s->ctx->extra_certs)})
        for (int i = 0; chain != nullptr && i < chain->count; ++i)
            if (!append(m, chain->certs[i])) {
                ssl_put_error(s, R_ERR_LIB_SSL, R_SSL_F_SSL3_OUTPUT_CERT_CHAIN, kReasonEncode, __FILE__, __LINE__);
                return 0;
            }
    // The body length leaves out the four-byte message header, the list length also its own three
    // bytes. One certificate of 1000 bytes makes 1010 bytes in all: body 1006 (00 03 EE), list
    // 1003 (00 03 EB).
    const size_t body = m.size() - 4, list = m.size() - kHeader;
    m[0] = ssl_hs::kMtCertificate;
    m[1] = static_cast<unsigned char>(body >> 16);
    m[2] = static_cast<unsigned char>(body >> 8);
    m[3] = static_cast<unsigned char>(body);
    m[4] = static_cast<unsigned char>(list >> 16);
    m[5] = static_cast<unsigned char>(list >> 8);
    m[6] = static_cast<unsigned char>(list);
    void *p = nullptr;
    // The caller owns this block and must return it to s->mem, as client_certificate does.
    if (R_MEM_alloc(s->mem, static_cast<unsigned int>(m.size()), &p) != R_ERROR_NONE) {
        ssl_put_error(s, R_ERR_LIB_SSL, R_SSL_F_SSL3_OUTPUT_CERT_CHAIN, R_ERR_R_BUF_LIB, __FILE__, __LINE__);
        return 0;
    }
    std::memcpy(p, m.data(), m.size());
    *msg = static_cast<unsigned char *>(p);
    *len = m.size();
    return static_cast<int>(m.size());
}
