// Fuzz target for the server handshake: client flights into the server. A
// server connection with RSA and ECDSA certificates and DH and ECDH
// parameters reads the input as the client's byte stream, given whole or cut
// into pieces handed over one handshake call at a time.
//
// Input: byte 0 the piece size (0: whole); byte 1 option bits (1: ask for a
// client certificate, 2: allow the client's renegotiation, 4: allow TLS 1.0
// and 1.1 and their suites, 8: staple an OCSP response, 16: take up
// client_certificate_url with a fetch that hands over no certificate, at once
// or, with 32, never finishing); the rest the stream.
//
// Invariants checked on every input:
// - the handshake never completes (no input can carry a valid Finished for a
//   server random it never saw);
// - each call returns: a failure leaves an error on the queue and, once
//   failed, the connection stays failed;
// - the number of calls is bounded by the input's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/tls_fuzz_env.h"
#include "r_bio.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_srvr.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "tls_server_fuzz_keys.h"

namespace {

using tlsfuzz::check;

int accept_all(R_SSL*, R_CERT**, int, void*, int*) { return 1; }

// A certificate fetch that fetches nothing: done at once (no chain), or never (arg non-null).
int fetch_nothing(TLS_EXT* ext, R_SSL*, void* never) {
    if (never != nullptr) return 0;
    int done = TLS_EXT_MODE_DONE;
    return TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_MODE, &done);
}

void use(R_LIB_CTX* lib, R_SSL_CTX* ctx, R_PKEY_CTX* pctx, const unsigned char* key, unsigned int key_len,
         const unsigned char* cert, unsigned int cert_len, bool ecdh) {
    R_CERT_CTX* cctx = nullptr;
    check(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx) == 0);
    R_PKEY* k = nullptr;
    R_CERT* c = nullptr;
    unsigned int used = 0;
    check(R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, key_len, key, &used, &k) == 0);
    check(R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, cert_len, cert, &used, &c) == 0);
    check(R_SSL_CTX_use_certificate(ctx, c) == 1 && R_SSL_CTX_use_privatekey(ctx, k) == 1);
    if (ecdh) check(R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_TMP_ECDH_256, 0, k) == 1);
    R_CERT_delete(c);
    R_PKEY_delete(&k);
    (void)lib;
}

struct Env : tlsfuzz::Env {
    Env() : tlsfuzz::Env(R_SSL_TLS12_server_method()) {
        R_SSL_CTX_set_verify_callback(ctx, accept_all, nullptr);
        static const unsigned char kSeed[] = "tls server flight fuzz seed";
        R_SSL_CTX_add_seed(ctx, kSeed, sizeof kSeed);
        R_PKEY_CTX* pctx = nullptr;
        check(R_PKEY_CTX_new_ef(lib, nullptr, &pctx) == 0);
        use(lib, ctx, pctx, srvfuzz::kRsaKey, sizeof srvfuzz::kRsaKey, srvfuzz::kRsaCert, sizeof srvfuzz::kRsaCert,
            false);
        use(lib, ctx, pctx, srvfuzz::kEcKey, sizeof srvfuzz::kEcKey, srvfuzz::kEcCert, sizeof srvfuzz::kEcCert, true);
        R_PKEY* dh = nullptr;
        int32_t named = 256;  // the 2048-bit named group
        check(R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_DH, &dh) == 0);
        check(R_PKEY_set_info(dh, R_PKEY_INFO_ID_NAMED_PARAMS, &named) == 0);
        check(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_TMP_DH, 0, dh) == 1);
        R_PKEY_delete(&dh);
        R_PKEY_CTX_delete(&pctx);
    }
};

constexpr unsigned kAskCert = 1, kAllowReneg = 2, kOlder = 4, kStaple = 8, kCertUrl = 16, kUrlPending = 32;
const unsigned char kOcspTryLater[] = {0x30, 0x03, 0x0a, 0x01, 0x03};
const char kAllSuites[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:EDH-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA:"
    "EDH-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:AES256-GCM-SHA384:AES128-SHA:AES128-SHA256";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 2) return 0;
    size_t piece = data[0] == 0 ? size : data[0];
    unsigned opts = data[1];
    data += 2;
    size -= 2;
    R_SSL* s = R_SSL_new(env.ctx);
    check(s != nullptr);
    R_BIO* in = R_BIO_new_mem();
    R_BIO* out = R_BIO_new_mem();
    check(in != nullptr && out != nullptr);
    R_SSL_set_bio(s, in, out);
    R_SSL_set_accept_state(s);
    if (opts & kAskCert) s->verify_mode = R_SSL_VERIFY_PEER;
    if (opts & kAllowReneg) s->flag_word |= SSL_FLAG_ALLOW_CLIENT_RENEGOTIATION;
    if (opts & kOlder) s->options[SSL_OPT_A] &= ~(R_SSL_OP_A_NO_TLSv1 | R_SSL_OP_A_NO_TLSv1_1);
    check(ssl_set_cipher_list(s, kAllSuites) == 1);
    if (opts & kStaple) check(ssl_srvr_set_status_response(s, kOcspTryLater, sizeof kOcspTryLater) == 0);
    if (opts & kCertUrl) {
        static int never = 1;
        TLS_EXT* e = nullptr;
        check(TLS_EXT_NEW(TLS_EXT_TYPE_CLIENT_CERT_URL, nullptr, s, &e) == 0);
        TLS_EXT_CB_INFO cb = {fetch_nothing, (opts & kUrlPending) ? &never : nullptr, nullptr};
        check(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb) == 0);
        check(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, e) == 0);
    }
    R_SSL_ERR_clear();
    int ret = R_SSL_do_handshake(s);
    check(ret != 1 && R_SSL_get_error(s, ret) == R_SSL_ERROR_WANT_READ);
    bool failed = false;
    for (size_t off = 0; off < size && !failed; off += piece) {
        size_t n = size - off < piece ? size - off : piece;
        check(R_BIO_write(in, data + off, static_cast<int>(n)) == static_cast<int>(n));
        R_SSL_ERR_clear();
        ret = R_SSL_do_handshake(s);
        check(ret != 1);
        int cls = R_SSL_get_error(s, ret);
        if (cls != R_SSL_ERROR_WANT_READ && cls != R_SSL_ERROR_WANT_SERVER_EXT) {
            check(R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr) != 0);
            failed = true;
        }
        unsigned char sink[4096];
        while (R_BIO_read(out, sink, sizeof sink) > 0) {}
    }
    if (failed) {
        // A failed connection stays failed.
        ret = R_SSL_do_handshake(s);
        check(ret != 1);
    }
    R_SSL_free(s);
    R_SSL_ERR_clear();
    return 0;
}
