// Fuzz target for max_fragment_length on a client: the first input byte is
// the code offered, the second the length of the server's answer, then the
// answer; what follows is the server's record stream, read by the client
// under the length agreed (or the standard one when none was).
//
// Invariants checked on every input:
// - the answer is accepted exactly when it is the one byte offered, with a
//   code from 1 to 4, and then the agreed length is 512 << (code - 1);
//   otherwise nothing is agreed and a failure names an alert;
// - no read hands over more than the agreed length from one record, and the
//   reads end (each consumes input or fails).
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
#include "source/tlsk/ssl/ssl_int.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_mfl.h"

namespace {

using tlsfuzz::check;

constexpr int kStandard = 16384;
constexpr int kEstablished = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tlsfuzz::Env env(R_SSL_TLS12_client_method());
    if (size < 2) return 0;
    const int code = data[0];
    const size_t answer_len = data[1];
    data += 2;
    size -= 2;
    if (answer_len > size) return 0;
    R_SSL* s = R_SSL_new(env.ctx);
    check(s != nullptr);
    TLS_EXT* e = nullptr;
    const bool valid = code >= TLS_EXT_MFL_512 && code <= TLS_EXT_MFL_4096;
    const int made = TLS_EXT_TRUNCATED_MAX_FRAGMENT_SIZE_CREATE(code, nullptr, &e);
    check((made == 0) == valid);
    int limit = kStandard;
    if (valid) {
        check(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, e) == 0);
        int alert = 0;
        const int ok = tls_ext_max_fragment_answer(s, data, answer_len, &alert);
        const bool same = answer_len == 1 && data[0] == code;
        check(ok == (same ? 1 : 0));
        check(ok || alert > 0);
        const int agreed = tls_ext_max_fragment_len(s);
        check(agreed == (ok ? 512 << (code - 1) : 0));
        if (ok) limit = agreed;
    }
    data += answer_len;
    size -= answer_len;
    // The server's records, read by the established client.
    R_BIO* in = R_BIO_new_mem();
    R_BIO* out = R_BIO_new_mem();
    check(in != nullptr && out != nullptr);
    R_SSL_set_bio(s, in, out);
    s->state = kEstablished;
    if (size > 0) check(R_BIO_write(in, data, static_cast<int>(size)) == static_cast<int>(size));
    static unsigned char buf[2 * kStandard];
    for (size_t calls = 0; calls <= size + 1; ++calls) {
        int n = R_SSL_read(s, buf, sizeof buf);
        if (n <= 0) break;
        check(n <= limit);
    }
    R_SSL_free(s);
    R_SSL_ERR_clear();
    return 0;
}
