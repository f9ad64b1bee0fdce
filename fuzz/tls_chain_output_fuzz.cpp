// Fuzz target for the certificate readers of the TLS library's own chain and
// stapled-response checks: the input (after one mode byte) is decoded as a
// certificate, which is then
// - written as the connection's Certificate message, completed from the
//   context's store (reading its authorityKeyIdentifier and searching), with
//   self-signed issuers left out or kept by the mode byte's low bit;
// - asked whether its extendedKeyUsage holds id-kp-OCSPSigning (and, with
//   no usage asked, whether it has the extension at all).
//
// Invariants checked on every input:
// - the message is a Certificate message whose two lengths agree with its
//   size, and its first entry is the certificate's own encoding;
// - the usage answer is 0 or 1, and a certificate that holds the usage has the
//   extension.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/tls_fuzz_env.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "source/tlsk/ssl/ssl_both.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"

namespace {

using tlsfuzz::check;

struct Env : tlsfuzz::Env {
    R_CERT_CTX* cctx = nullptr;
    Env() : tlsfuzz::Env(R_SSL_TLS12_client_method()) {
        check(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx) == 0);
    }
};

const unsigned char kOcspSigning[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    R_CERT* cert = nullptr;
    unsigned int used = 0;
    if (R_CERT_from_binary(env.cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(size - 1), data + 1, &used,
                           &cert) != 0 ||
        cert == nullptr) {
        R_SSL_ERR_clear();
        return 0;
    }
    const SSL_OID_BYTES usage{kOcspSigning, sizeof kOcspSigning};
    const int has_usage = ssl_cert_has_ext_usage(cert, &usage, 1);
    const int has_ext = ssl_cert_has_ext_usage(cert, nullptr, 0);
    check(has_usage == 0 || has_usage == 1);
    check(has_ext == 0 || has_ext == 1);
    check(!has_usage || has_ext);

    R_SSL* s = R_SSL_new(env.ctx);
    check(s != nullptr);
    const int omit = mode & 1;
    R_SSL_set_info(s, R_SSL_INFO_PROTOCOL_FLAG_80, &omit);
    unsigned char* msg = nullptr;
    size_t len = 0;
    const int n = SSL3_OUTPUT_CERT_CHAIN(s, cert, &msg, &len);
    if (n > 0) {
        check(static_cast<size_t>(n) == len && len >= 10);
        check(msg[0] == 11);
        check((static_cast<size_t>(msg[1]) << 16 | static_cast<size_t>(msg[2]) << 8 | msg[3]) == len - 4);
        check((static_cast<size_t>(msg[4]) << 16 | static_cast<size_t>(msg[5]) << 8 | msg[6]) == len - 7);
        unsigned char* der = nullptr;
        unsigned int der_len = 0;
        check(R_CERT_to_binary(cert, &der, &der_len) == 0);
        const size_t first = static_cast<size_t>(msg[7]) << 16 | static_cast<size_t>(msg[8]) << 8 | msg[9];
        check(first == der_len && 10 + first <= len && std::memcmp(msg + 10, der, der_len) == 0);
        R_MEM* mem = nullptr;
        R_CERT_get_info(cert, R_CERT_INFO_MEM, &mem);
        R_MEM_free(mem, der);
        R_MEM_free(s->mem, msg);
    } else {
        check(msg == nullptr);
    }
    R_SSL_free(s);
    R_CERT_delete(cert);
    R_SSL_ERR_clear();
    return 0;
}
