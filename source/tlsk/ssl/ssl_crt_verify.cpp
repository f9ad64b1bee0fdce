// Peer certificate verification of a TLS connection. The chain is judged by
// the application's verify callback when the context has one, otherwise by
// the built-in check: the path verification engine over the context's store
// of trust anchors and intermediates, with the connection's own copy of the
// verification settings. A client that received a stapled OCSP response
// hands it to the engine's OCSP module instead of asking a responder.

#include "source/tlsk/ssl/ssl_crt_verify.h"

#include <cstring>
#include <vector>

#include "r_cr.h"
#include "r_error.h"
#include "r_ssl_err.h"
#include "r_store.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/verify/r_vfy_int.h"
#include "source/common/verify/stat_pkix_policy.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_host_check.h"
#include "source/tlsk/ssl/ssl_sess.h"

namespace {

constexpr unsigned int kExtKeyUsage = 37;      // 2.5.29.37
constexpr unsigned int kNameConstraints = 30;  // 2.5.29.30
constexpr uint32_t kKeyCertSign = 0x4;         // keyUsage bit 5, in the first octet's value
constexpr int32_t kAlgMd2Rsa = 7;
constexpr unsigned char kAnyUsage[] = {0x55, 0x1d, 0x25, 0x00};                            // 2.5.29.37.0
constexpr unsigned char kServerAuth[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};  // 1.3.6.1.5.5.7.3.1
constexpr unsigned char kClientAuth[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};  // 1.3.6.1.5.5.7.3.2

bool oid_is(const r_der::Elem &e, const unsigned char *oid, size_t n)
{
    return e.len == n && std::memcmp(e.body, oid, n) == 0;
}

// Whether the certificate's own signature rests on a digest that collisions are known for: such a signature on a
// CA certificate could stand for another certificate made to collide with the one the issuer meant to sign.
bool signed_with_broken_digest(R_CERT *cert)
{
    int32_t alg = 0, digest = 0;
    if (R_CERT_get_info(cert, R_CERT_INFO_OUTER_ALG_ID, &alg) == R_ERROR_NONE && alg == kAlgMd2Rsa)
        return true;
    return R_CERT_get_info(cert, R_CERT_INFO_OUTER_DIGEST_ID, &digest) == R_ERROR_NONE &&
           (digest == R_CR_ID_MD5 || digest == R_CR_ID_SHA1);
}

// The TLS peer's checks on one certificate of an accepted chain that is not a trust anchor (index 0: the leaf).
int32_t peer_cert_status(R_CERT *cert, int32_t index, int peer)
{
    if (!ssl_cert_usage_allows(cert, peer))
        return R_SSL_VERIFY_STATUS_KEY_PURPOSE;
    VfyBasic basic;
    VfyExt nc;
    bool has_usage = false;
    uint32_t usage = 0;
    if (r_vfy_cert_basic(cert, &basic) != R_ERROR_NONE ||
        r_vfy_cert_ext(cert, r_vfy_oid_2_5_29(kNameConstraints), 3, &nc) != R_ERROR_NONE ||
        r_vfy_cert_key_usage(cert, &has_usage, &usage) != R_ERROR_NONE)
        return R_VERIFY_STATUS_BAD_CERT;
    // nameConstraints and keyCertSign belong to CA certificates only: an end entity can neither narrow names
    // below itself nor sign certificates.
    if (!basic.ca && (nc.present || (has_usage && (usage & kKeyCertSign) != 0)))
        return R_VERIFY_STATUS_BAD_CERT;
    if (index > 0 && signed_with_broken_digest(cert))
        return R_VERIFY_STATUS_SIGNATURE;
    return R_VERIFY_STATUS_OK;
}

// Gives the engine the client's stapled response as a response object.
int stapled_provider(R_VERIFY_STATE *state, R_OCSP_CTX *ocsp, R_OCSP_RESP **out)
{
    void *owner = nullptr;
    if (state == nullptr || ocsp == nullptr || out == nullptr ||
        R_VERIFY_STATE_get_info(state, R_VERIFY_STATE_INFO_OWNER, &owner) != R_ERROR_NONE || owner == nullptr)
        return R_ERROR_NULL_ARG;
    R_ITEM staple = {0, nullptr};
    if (r_ssl_get_stapled_response(static_cast<R_SSL *>(owner), &staple) == 0)
        return R_ERROR_NOT_FOUND;
    const unsigned char *data = staple.data;
    const size_t len = staple.len;
    R_OCSP_RESP *resp = nullptr;
    int st = R_OCSP_RESP_new(ocsp, &resp);
    unsigned int used = 0;
    if (st == R_ERROR_NONE)
        st = R_OCSP_RESP_from_binary(resp, static_cast<unsigned int>(len), data, &used);
    if (st == R_ERROR_NONE && used != len)
        st = R_ERROR_BAD_DATA;
    if (st != R_ERROR_NONE) {
        R_OCSP_RESP_free(resp);
        return st;
    }
    *out = resp;
    return R_ERROR_NONE;
}

bool has_staple(R_SSL *s)
{
    if (s->server)
        return false;
    R_ITEM staple = {0, nullptr};
    return r_ssl_get_stapled_response(s, &staple) != 0;
}

// The engine's per-entry callback: shows the entry to the connection's callback; a status it changed becomes
// 0 when zero and 10 (rejected) otherwise.
int entry_callback(R_VERIFY_ENTRY *entry, int index, void *arg)
{
    R_SSL *s = static_cast<R_SSL *>(arg);
    if (s == nullptr || s->cert_verify_cb == nullptr)
        return R_ERROR_NONE;
    R_CERT *cert = nullptr;
    int32_t before = 0;
    int st = R_VERIFY_ENTRY_get_info(entry, R_VERIFY_ENTRY_INFO_CERT, &cert);
    if (st == R_ERROR_NONE)
        st = R_VERIFY_ENTRY_get_info(entry, R_VERIFY_ENTRY_INFO_STATUS, &before);
    if (st != R_ERROR_NONE)
        return st;
    int status = before;
    s->cert_verify_cb(s, cert, index, &status);
    if (status == before)
        return R_ERROR_NONE;
    const int32_t after = status != 0 ? SSL_VERIFY_STATUS_NOT_VERIFIED : R_VERIFY_STATUS_OK;
    return R_VERIFY_ENTRY_set_info(entry, R_VERIFY_ENTRY_INFO_STATUS, &after);
}

// The connection's callback (or none) as the engine's per-entry callback of its verification context.
int install_entry_callback(R_SSL *s)
{
    R_VERIFY_FN_PAIR pair = {nullptr, nullptr};
    if (s->cert_verify_cb != nullptr) {
        pair.fn = reinterpret_cast<void (*)(void)>(&entry_callback);
        pair.arg = s;
    }
    return R_VERIFY_CTX_set_info(s->verify_ctx, R_VERIFY_CTX_INFO_CALLBACK, &pair);
}

// Hands the context's EV policy identifiers to the connection's verification context.
int add_ev_policies(R_SSL *s)
{
    int st = R_ERROR_NONE;
    const int n = ssl_ctx_ev_policy_count(s->ctx);
    for (int i = 0; st == R_ERROR_NONE && i < n; ++i) {
        R_ITEM oid = {0, nullptr};
        st = ssl_ctx_ev_policy_at(s->ctx, i, &oid);
        if (st == R_ERROR_NONE)
            st = R_VERIFY_CTX_set_info(s->verify_ctx, R_VERIFY_CTX_INFO_EV_POLICY, &oid);
    }
    return st;
}

// The connection keeps the state's exported policy tree (a reference of its own) in place of the previous one;
// a check that exported none leaves none.
int keep_policy_tree(R_SSL *s, R_VERIFY_STATE *state)
{
    void *tree = nullptr;
    int st = R_VERIFY_STATE_get_info(state, R_VERIFY_STATE_INFO_POLICY_TREE, &tree);
    if (st != R_ERROR_NONE)
        return st;
    if (tree != nullptr) {
        st = r_policy_tree_export_up_ref(static_cast<R_POLICY_TREE_EXPORT *>(tree));
        if (st != R_ERROR_NONE)
            return st;
    }
    r_policy_tree_export_free(static_cast<R_POLICY_TREE_EXPORT *>(s->policy_tree));
    s->policy_tree = tree;
    return R_ERROR_NONE;
}

void set_status(R_SSL *s, long status)
{
    if (s->session != nullptr)
        s->session->verify_result = status;
}

// Runs the engine; the state's status at *status. 0, or the status of a step that failed.
int run_engine(R_SSL *s, R_CERT **certs, int count, int32_t *status, uint32_t *outcome)
{
    R_SSL_CTX *ctx = s->ctx;
    const bool staple = has_staple(s);
    if (staple)
        s->verify_flags |= R_VERIFY_FLAG_OCSP;
    int st = R_VERIFY_CTX_set_flags(s->verify_ctx, s->verify_flags);
    if (st == R_ERROR_NONE && s->verify_depth > 0) {
        const int32_t depth = s->verify_depth;
        st = R_VERIFY_CTX_set_info(s->verify_ctx, R_VERIFY_CTX_INFO_DEPTH, &depth);
    }
    R_VERIFY_STATE *state = nullptr;
    if (st == R_ERROR_NONE)
        st = install_entry_callback(s);
    if (st == R_ERROR_NONE)
        st = R_VERIFY_STATE_new(s->verify_ctx, s->mem, &state);
    if (st == R_ERROR_NONE && staple)
        st = R_VERIFY_STATE_set_info(state, R_VERIFY_STATE_INFO_OCSP_PROVIDER,
                                     reinterpret_cast<const void *>(&stapled_provider));
    if (st == R_ERROR_NONE)
        st = R_VERIFY_STATE_set_app(state, SSL_VERIFY_APP_KIND, ctx, s);
    if (st == R_ERROR_NONE)
        st = R_VERIFY_STATE_run(state, ctx->store, certs, count, R_VERIFY_RUN_BORROW);
    const int policy_ids[3] = {R_VERIFY_STATE_INFO_MAPPING_INHIBIT, R_VERIFY_STATE_INFO_EXPLICIT_POLICY,
                               R_VERIFY_STATE_INFO_ANY_INHIBIT};
    for (int i = 0; st == R_ERROR_NONE && i < 3; ++i)
        st = R_VERIFY_STATE_set_info(state, policy_ids[i], &ctx->policy_inputs[i]);
    for (int i = 0; st == R_ERROR_NONE && i < ctx->policy_count && ctx->policies[i] != nullptr; ++i)
        st = R_VERIFY_STATE_set_info(state, R_VERIFY_STATE_INFO_ADD_POLICY, ctx->policies[i]);
    int ok = 0;
    if (st == R_ERROR_NONE)
        st = R_VERIFY_STATE_get_result(state, &ok);
    int32_t ev = 0;
    int32_t paired = 0;
    if (st == R_ERROR_NONE)
        st = R_VERIFY_STATE_get_info(state, R_VERIFY_STATE_INFO_EV, &ev);
    if (st == R_ERROR_NONE)
        st = R_VERIFY_STATE_get_info(state, R_VERIFY_STATE_INFO_PAIRED, &paired);
    if (st == R_ERROR_NONE)
        st = keep_policy_tree(s, state);
    if (st == R_ERROR_NONE)
        st = R_VERIFY_STATE_get_status(state, status);
    // A chain that holds for other purposes does not authenticate a TLS peer.
    if (st == R_ERROR_NONE && *status == R_VERIFY_STATUS_OK)
        *status = ssl_peer_chain_status(state, s->server ? SSL_PEER_CLIENT : SSL_PEER_SERVER);
    if (st == R_ERROR_NONE)
        *outcome = (ev != 0 ? SSL_VERIFY_OUTCOME_EV : 0u) | (paired != 0 ? SSL_VERIFY_OUTCOME_PAIRED : 0u);
    R_VERIFY_STATE_free(state);
    return st;
}

}  // namespace

extern "C" {

int ssl_verify_cert_chain_internal(R_SSL *s, R_CERT **certs, int count)
{
    set_status(s, SSL_VERIFY_STATUS_NOT_VERIFIED);
    // Without anchors, or with the engine switched off, no chain is taken on trust.
    if (s->ctx->store == nullptr || s->verify_ctx == nullptr)
        return 0;
    // Appended on every check, as the engine keeps no list of its own per connection.
    if (add_ev_policies(s) != R_ERROR_NONE || s->verify_flags == 0)
        return 0;
    int32_t status = SSL_VERIFY_STATUS_NOT_VERIFIED;
    uint32_t outcome = 0;
    if (run_engine(s, certs, count, &status, &outcome) != R_ERROR_NONE)
        return 0;
    if (s->session != nullptr)
        s->session->verify_outcome = outcome;
    set_status(s, status);
    return status == R_VERIFY_STATUS_OK ? 1 : 0;
}

int SSL_VERIFY_CERT_CHAIN(R_SSL *s, R_CERT **certs, int count)
{
    if (s == nullptr || s->ctx == nullptr)
        return 0;
    if (s->session != nullptr)
        s->session->verify_outcome = 0;
    if (certs == nullptr || count <= 0)
        return 0;
    set_status(s, SSL_VERIFY_STATUS_NOT_VERIFIED);
    const uint32_t mark = ssl_err_mark(s);
    int ok;
    if (s->ctx->verify_cb != nullptr) {
        int status = SSL_VERIFY_STATUS_NOT_VERIFIED;
        ok = s->ctx->verify_cb(s, certs, count, s->ctx->verify_arg, &status);
        set_status(s, status);
    } else {
        ok = ssl_verify_cert_chain_internal(s, certs, count);
    }
    if (ssl_verify_status(s) == SSL_VERIFY_STATUS_NOT_VERIFIED)
        ssl_put_error(s, R_ERR_LIB_SSL, R_SSL_F_SSL_VERIFY_CERT_CHAIN, R_SSL_R_NO_VERIFY_CALLBACK, __FILE__, __LINE__);
    // A chain accepted for some other name does not authenticate the host the client asked for.
    if (ok && s->expected_host != nullptr && !ssl_host_check(certs[0], s->expected_host)) {
        set_status(s, R_SSL_VERIFY_STATUS_HOST_MISMATCH);
        ok = 0;
    }
    // Errors collected on the way to an accepted chain say nothing about the connection.
    if (ok) {
        R_SSL_ERR_clear();
        ssl_err_rewind(s, mark);
    }
    return ok;
}

int ssl_cert_usage_allows(R_CERT *cert, int peer)
{
    VfyExt eku;
    if (cert == nullptr || r_vfy_cert_ext(cert, r_vfy_oid_2_5_29(kExtKeyUsage), 3, &eku) != R_ERROR_NONE)
        return 0;
    if (!eku.present)
        return 1;
    const unsigned char *purpose = peer == SSL_PEER_CLIENT ? kClientAuth : kServerAuth;
    r_der::Elem seq;
    if (r_der::read(eku.value, eku.len, &seq) != R_ERROR_NONE || seq.total() != eku.len ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence))
        return 0;
    int allowed = 0;
    for (r_der::Cursor c(seq); !c.done();) {
        r_der::Elem oid;
        if (c.expect(r_der::kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE)
            return 0;
        if (oid_is(oid, purpose, sizeof kServerAuth) || oid_is(oid, kAnyUsage, sizeof kAnyUsage))
            allowed = 1;
    }
    return allowed;
}

int ssl_peer_chain_status(R_VERIFY_STATE *state, int peer)
{
    int32_t count = 0;
    if (R_VERIFY_STATE_get_entry_count(state, &count) != R_ERROR_NONE || count <= 0)
        return SSL_VERIFY_STATUS_NOT_VERIFIED;
    for (int32_t i = 0; i < count; ++i) {
        R_VERIFY_ENTRY *entry = nullptr;
        uint32_t flags = 0;
        R_CERT *cert = nullptr;
        if (R_VERIFY_STATE_get_entry(state, i, &entry) != R_ERROR_NONE ||
            R_VERIFY_ENTRY_get_flags(entry, &flags) != R_ERROR_NONE ||
            R_VERIFY_ENTRY_get_info(entry, R_VERIFY_ENTRY_INFO_CERT, &cert) != R_ERROR_NONE)
            return SSL_VERIFY_STATUS_NOT_VERIFIED;
        // A trust anchor is taken as the store gives it.
        if ((flags & R_VERIFY_ENTRY_TRUSTED) != 0)
            continue;
        const int32_t status = peer_cert_status(cert, i, peer);
        if (status != R_VERIFY_STATUS_OK)
            return status;
    }
    return R_VERIFY_STATUS_OK;
}

int ssl_verify_status(const R_SSL *s)
{
    if (s == nullptr || s->session == nullptr)
        return SSL_VERIFY_STATUS_NOT_VERIFIED;
    return static_cast<int>(s->session->verify_result);
}

}  // extern "C"
