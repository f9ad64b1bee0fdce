// Fuzz target for the status_request payload reader and the responder
// identifier decoder.
//
// Invariants checked on every input:
// - a parse either fails with one of its statuses or gives entries that lie
//   wholly inside the payload;
// - each responder entry decodes or is refused, and a decoded identifier
//   ends exactly where its entry ends;
// - indexes past the counts are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "r_error.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_status_req.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(const unsigned char* d, size_t n, const uint8_t* p, size_t len) {
    return (n == 0) || (d >= p && d + n <= p + len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TLS_STATUS_REQ* req = nullptr;
    int st = tls_ext_status_req_parse(data, size, &req);
    if (st != 0) {
        check(st == R_ERROR_BAD_DATA || st == R_ERROR_FAILED);
        check(req == nullptr);
        return 0;
    }
    size_t nr = tls_ext_status_req_responder_count(req);
    for (size_t i = 0; i < nr; ++i) {
        const unsigned char* d = nullptr;
        size_t n = 0;
        check(tls_ext_status_req_get_responder(req, i, &d, &n) == 0);
        check(inside(d, n, data, size));
        int kind = 0;
        const unsigned char* id = nullptr;
        size_t id_len = 0;
        int r = tls_ext_status_req_responder_id(d, n, &kind, &id, &id_len);
        if (r == 0) {
            check(kind == TLS_RESPONDER_BY_NAME || kind == TLS_RESPONDER_BY_KEY);
            check(id + id_len == d + n);
        } else {
            check(r == R_ERROR_BAD_DATA);
        }
    }
    const unsigned char* d = nullptr;
    size_t n = 0;
    check(tls_ext_status_req_get_responder(req, nr, &d, &n) != 0);
    size_t ne = tls_ext_status_req_ext_count(req);
    for (size_t i = 0; i < ne; ++i) {
        unsigned type = 0;
        check(tls_ext_status_req_get_ext(req, i, &type, &d, &n) == 0);
        check(type <= 0xffff && inside(d, n, data, size));
    }
    unsigned type = 0;
    check(tls_ext_status_req_get_ext(req, ne, &type, &d, &n) == R_ERROR_BAD_RANGE);
    tls_ext_status_req_free(req);
    return 0;
}
