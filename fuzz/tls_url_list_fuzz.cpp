// Fuzz target for the certificate URL list reader: any bytes as a
// CertificateURL body.
//
// Invariants checked on every input:
// - a body accepted has a chain type of 0 or 1 and a list length of exactly
//   its length minus 3;
// - every entry lies inside the body, carries padding byte 1 and its 20 hash
//   bytes, and the entries fill the list exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "r_error.h"
#include "r_ssl_err.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_url.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the body is caught.
    std::vector<unsigned char> body(data, data + size);
    const unsigned char* p = body.empty() ? nullptr : body.data();
    TLS_URL_LIST* l = nullptr;
    int st = tls_ext_url_list_parse(p, body.size(), &l);
    if (st != R_ERROR_NONE) {
        check(l == nullptr);
        R_SSL_ERR_clear();
        return 0;
    }
    check(l != nullptr && size >= 3);
    check(tls_ext_url_list_chain_type(l) == data[0] && data[0] <= 1);
    check((static_cast<size_t>(data[1]) << 8 | data[2]) == size - 3);
    size_t used = 3;
    for (size_t i = 0; i < tls_ext_url_list_count(l); ++i) {
        const TLS_URL_ENTRY* e = tls_ext_url_list_entry(l, i);
        check(e != nullptr && e->padding == 1);
        check(e->url == p + used + 2 && e->hash == e->url + e->url_len + 1);
        used += 2 + e->url_len + 1 + TLS_URL_HASH_LEN;
        check(used <= size);
    }
    check(used == size);
    check(tls_ext_url_list_entry(l, tls_ext_url_list_count(l)) == nullptr);
    tls_ext_url_list_free(l);
    return 0;
}
