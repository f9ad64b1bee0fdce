// Fuzz target for the client handshake: a server flight into the client.
// A client connection writes its ClientHello to a memory channel; the input
// is the server's byte stream, given whole or cut into pieces handed over one
// handshake call at a time (the first input byte chooses the piece size).
//
// Invariants checked on every input:
// - the handshake never completes (no input can carry a valid Finished for
//   a client random it never saw);
// - each call returns: a failure leaves an error on the queue and, once
//   failed, the connection stays failed;
// - the number of calls is bounded by the input's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/tls_fuzz_env.h"
#include "r_bio.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"

namespace {

using tlsfuzz::check;

struct Env : tlsfuzz::Env {
    Env() : tlsfuzz::Env(R_SSL_TLS12_client_method()) {
        // The chain is not what is fuzzed here: any certificate list passes on to the key exchange.
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_NONE);
        static const unsigned char kSeed[] = "tls client flight fuzz seed";
        R_SSL_CTX_add_seed(ctx, kSeed, sizeof kSeed);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 1) return 0;
    size_t piece = data[0] == 0 ? size : data[0];
    ++data;
    --size;
    R_SSL* s = R_SSL_new(env.ctx);
    check(s != nullptr);
    R_BIO* in = R_BIO_new_mem();
    R_BIO* out = R_BIO_new_mem();
    check(in != nullptr && out != nullptr);
    R_SSL_set_bio(s, in, out);
    R_SSL_set_connect_state(s);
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
        if (cls != R_SSL_ERROR_WANT_READ) {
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
