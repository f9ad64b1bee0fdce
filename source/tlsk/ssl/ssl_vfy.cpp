// The chain-checking objects of a TLS context: its certificate store (shared
// by its connections) and its verification context (copied by each new
// connection), and the context information items that read and write the
// verification context's OCSP settings.

#include <cstring>
#include <string>
#include <vector>

#include "r_error.h"
#include "r_mem.h"
#include "r_ssl.h"
#include "r_store.h"
#include "r_verify.h"
#include "source/common/verify/stat_pkix_policy.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"
#include "source/tlsk/ssl/ssl_host_check.h"
#include "source/tlsk/ssl/ssl_int.h"
#include "source/tlsk/ssl/ssl_sess.h"

// A copy of an OCSP signing key the context handed to its verification
// context. Connections' copies of the verification context point at the same
// key, so every copy lives as long as the TLS context, which each connection
// holds a reference to.
struct SSL_KEY_KEEP {
    R_PKEY *key;
    SSL_KEY_KEEP *next;
};

// The EV policy identifiers of a TLS context (OID content octets).
struct SSL_EV_LIST {
    std::vector<std::string> oids;
};

namespace {

// The verification context's id behind a TLS context information id; 0 for
// an id that is not passed through.
int verify_id_of(int id)
{
    switch (id) {
    case R_SSL_CTX_INFO_OCSP_TRANSPORT: return R_VERIFY_CTX_INFO_OCSP_TRANSPORT;
    case R_SSL_CTX_INFO_OCSP_ITEM_22: return 22;
    case R_SSL_CTX_INFO_OCSP_REQUESTOR: return R_VERIFY_CTX_INFO_OCSP_REQUESTOR;
    case R_SSL_CTX_INFO_OCSP_SIGN_KEY: return R_VERIFY_CTX_INFO_OCSP_SIGN_KEY;
    case R_SSL_CTX_INFO_OCSP_REQ_CERTS: return R_VERIFY_CTX_INFO_OCSP_REQ_CERTS;
    case R_SSL_CTX_INFO_OCSP_LOCATION: return R_VERIFY_CTX_INFO_OCSP_LOCATION;
    case R_SSL_CTX_INFO_OCSP_CRYPTO: return R_VERIFY_CTX_INFO_CRYPTO;
    case R_SSL_CTX_INFO_OCSP_MAX_AGE: return R_VERIFY_CTX_INFO_OCSP_MAX_AGE;
    case R_SSL_CTX_INFO_OCSP_CHECK_MODE: return R_VERIFY_CTX_INFO_OCSP_CHECK_MODE;
    default: return 0;
    }
}

// Copies key, hands the copy to the verification context and keeps it with
// the context; a failure leaves the previous key in place.
int set_sign_key(R_SSL_CTX *ctx, R_PKEY *key)
{
    R_PKEY *copy = nullptr;
    void *p = nullptr;
    int st = R_PKEY_dup_ef(key, ctx->mem, 0, &copy);
    if (st == R_ERROR_NONE)
        st = R_MEM_zalloc(ctx->mem, sizeof(SSL_KEY_KEEP), &p);
    if (st == R_ERROR_NONE)
        st = R_VERIFY_CTX_set_info(ctx->verify_ctx, R_VERIFY_CTX_INFO_OCSP_SIGN_KEY, copy);
    if (st != R_ERROR_NONE) {
        if (p != nullptr)
            R_MEM_free(ctx->mem, p);
        R_PKEY_free(copy);
        return st;
    }
    auto *keep = static_cast<SSL_KEY_KEEP *>(p);
    keep->key = copy;
    keep->next = ctx->ocsp_keys;
    ctx->ocsp_keys = keep;
    return R_ERROR_NONE;
}

}  // namespace

extern "C" {

int ssl_ctx_verify_new(R_SSL_CTX *ctx)
{
    int st = R_CERT_STORE_CTX_new_ef(ctx->lib_ctx, ctx->mem, &ctx->store);
    if (st == R_ERROR_NONE)
        st = R_VERIFY_CTX_new(ctx->lib_ctx, ctx->mem, &ctx->verify_ctx);
    // A stapled response is checked against the connection's peer certificate and the client's responder list.
    if (st == R_ERROR_NONE)
        st = R_VERIFY_CTX_set_info(ctx->verify_ctx, R_VERIFY_CTX_INFO_OCSP_CHECK,
                                   reinterpret_cast<const void *>(&VERIFY_VALIDATE_OCSP_RESPONSE));
    return st;
}

int ssl_ctx_store_renew(R_SSL_CTX *ctx)
{
    R_CERT_STORE_CTX_free(ctx->store);
    ctx->store = nullptr;
    return R_CERT_STORE_CTX_new_ef(ctx->lib_ctx, ctx->mem, &ctx->store);
}

void ssl_ctx_verify_free(R_SSL_CTX *ctx)
{
    R_VERIFY_CTX_free(ctx->verify_ctx);
    ctx->verify_ctx = nullptr;
    R_CERT_STORE_CTX_free(ctx->store);
    ctx->store = nullptr;
    delete ctx->ev_policies;
    ctx->ev_policies = nullptr;
    while (ctx->ocsp_keys != nullptr) {
        SSL_KEY_KEEP *keep = ctx->ocsp_keys;
        ctx->ocsp_keys = keep->next;
        R_PKEY_free(keep->key);
        R_MEM_free(ctx->mem, keep);
    }
}

int ssl_ctx_verify_get_info(const R_SSL_CTX *ctx, int id, void *out)
{
    int vid = verify_id_of(id);
    if (vid == 0)
        return R_ERROR_FAILED;
    if (ctx->verify_ctx == nullptr)
        return R_ERROR_NULL_ARG;
    return R_VERIFY_CTX_get_info(ctx->verify_ctx, vid, out);
}

int ssl_ctx_verify_set_info(R_SSL_CTX *ctx, int id, const void *value)
{
    int vid = verify_id_of(id);
    if (vid == 0)
        return R_ERROR_FAILED;
    if (ctx->verify_ctx == nullptr)
        return R_ERROR_NULL_ARG;
    if (vid == R_VERIFY_CTX_INFO_OCSP_SIGN_KEY)
        return set_sign_key(ctx, static_cast<R_PKEY *>(const_cast<void *>(value)));
    return R_VERIFY_CTX_set_info(ctx->verify_ctx, vid, value);
}

int ssl_verify_ctx_copy(R_SSL *s)
{
    if (s->ctx->verify_ctx == nullptr)
        return R_ERROR_NULL_ARG;
    int st = R_VERIFY_CTX_dup(s->ctx->verify_ctx, s->mem, &s->verify_ctx);
    if (st == R_ERROR_NONE)
        st = R_VERIFY_CTX_get_flags(s->verify_ctx, &s->verify_flags);
    return st;
}

R_CERT_STORE_CTX *R_SSL_CTX_get_cert_store(R_SSL_CTX *ctx)
{
    return ctx != nullptr ? ctx->store : nullptr;
}

int R_SSL_CTX_set_verify_flags(R_SSL_CTX *ctx, uint32_t flags)
{
    if (ctx == nullptr || ctx->verify_ctx == nullptr)
        return R_ERROR_NULL_ARG;
    return R_VERIFY_CTX_set_flags(ctx->verify_ctx, flags);
}

int R_SSL_set_verify_flags(R_SSL *s, uint32_t flags)
{
    if (s == nullptr)
        return R_ERROR_NULL_ARG;
    s->verify_flags = flags;
    return R_ERROR_NONE;
}

uint32_t R_SSL_get_verify_flags(const R_SSL *s)
{
    return s != nullptr ? s->verify_flags : 0;
}

long R_SSL_get_verify_result(const R_SSL *s)
{
    return ssl_verify_status(s);
}

void ssl_verify_conn_free(R_SSL *s)
{
    r_policy_tree_export_free(static_cast<R_POLICY_TREE_EXPORT *>(s->policy_tree));
    s->policy_tree = nullptr;
    if (s->expected_host != nullptr)
        R_MEM_free(s->mem, s->expected_host);
    s->expected_host = nullptr;
}

int R_SSL_CTX_add_ev_policy(R_SSL_CTX *ctx, const R_ITEM *oid)
{
    if (ctx == nullptr || oid == nullptr || oid->data == nullptr || oid->len == 0)
        return R_ERROR_NULL_ARG;
    try {
        if (ctx->ev_policies == nullptr)
            ctx->ev_policies = new SSL_EV_LIST;
        ctx->ev_policies->oids.emplace_back(reinterpret_cast<const char *>(oid->data), oid->len);
    } catch (...) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

int R_SSL_CTX_get_ev_policy_count(const R_SSL_CTX *ctx)
{
    return ssl_ctx_ev_policy_count(ctx);
}

int ssl_ctx_ev_policy_count(const R_SSL_CTX *ctx)
{
    if (ctx == nullptr || ctx->ev_policies == nullptr)
        return 0;
    return static_cast<int>(ctx->ev_policies->oids.size());
}

int ssl_ctx_ev_policy_at(const R_SSL_CTX *ctx, int i, R_ITEM *out)
{
    if (i < 0 || i >= ssl_ctx_ev_policy_count(ctx) || out == nullptr)
        return R_ERROR_NOT_FOUND;
    const std::string &oid = ctx->ev_policies->oids[static_cast<size_t>(i)];
    out->data = reinterpret_cast<unsigned char *>(const_cast<char *>(oid.data()));
    out->len = static_cast<unsigned int>(oid.size());
    return R_ERROR_NONE;
}

int R_SSL_set_cert_verify_callback(R_SSL *s, R_SSL_CERT_VERIFY_CB cb)
{
    if (s == nullptr)
        return R_ERROR_NULL_ARG;
    s->cert_verify_cb = cb;
    return R_ERROR_NONE;
}

void *R_SSL_get_policy_tree(const R_SSL *s)
{
    return s != nullptr ? s->policy_tree : nullptr;
}

int R_SSL_set_expected_host(R_SSL *s, const char *host)
{
    if (s == nullptr)
        return R_ERROR_NULL_ARG;
    char *copy = nullptr;
    if (host != nullptr) {
        // A wildcard is a certificate's pattern, never a name a client connects to.
        const size_t len = strnlen(host, R_SSL_MAX_HOST_LEN + 1);
        if (len == 0 || len > R_SSL_MAX_HOST_LEN || std::memchr(host, '*', len) != nullptr)
            return R_ERROR_BAD_DATA;
        void *p = nullptr;
        if (R_MEM_dup(s->mem, host, static_cast<unsigned int>(len + 1), &p) != R_ERROR_NONE)
            return R_ERROR_ALLOC_FAILURE;
        copy = static_cast<char *>(p);
    }
    if (s->expected_host != nullptr)
        R_MEM_free(s->mem, s->expected_host);
    s->expected_host = copy;
    return R_ERROR_NONE;
}

const char *R_SSL_get_expected_host(const R_SSL *s)
{
    return s != nullptr ? s->expected_host : nullptr;
}

int R_SSL_cert_names_host(R_CERT *cert, const char *host)
{
    return ssl_host_check(cert, host);
}

}  // extern "C"
