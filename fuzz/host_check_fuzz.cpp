// Fuzz target for the expected-host check of a peer's leaf: the input's first
// byte is the length of a host text, then that text, then a certificate DER
// whose subjectAltName and subject names are matched against it and whose
// extendedKeyUsage is read for either TLS peer; the whole input is also a DNS
// name pattern matched against the host text.
//
// Invariants checked on every input:
// - the checks answer 0 or 1 without reading past the input;
// - the answers do not change with the letter case of the host;
// - a pattern without '*' in the preferred name syntax (letters, digits, '-'
//   and '.') names itself.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/cert_fuzz_env.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"
#include "source/tlsk/ssl/ssl_host_check.h"

using certfuzz::check;

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static certfuzz::Env env;
    if (size == 0) return 0;
    const size_t n = data[0] < size - 1 ? data[0] : size - 1;
    std::string host(reinterpret_cast<const char*>(data + 1), n);
    host = host.c_str();  // a host text ends at its first NUL
    /* exact-size copies so any read past either part is caught */
    const std::vector<unsigned char> pattern(data + 1, data + 1 + n);
    const std::vector<unsigned char> der(data + 1 + n, data + size);

    const int m = ssl_host_dns_match(pattern.data(), pattern.size(), host.c_str());
    check(m == 0 || m == 1);
    check(ssl_host_dns_match(pattern.data(), pattern.size(), upper(host).c_str()) == m);
    const bool plain_name = std::all_of(host.begin(), host.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-' || ch == '.';
    });
    if (!host.empty() && plain_name) {
        const auto* h = reinterpret_cast<const unsigned char*>(host.data());
        check(ssl_host_dns_match(h, host.size(), host.c_str()) == 1);
    }

    R_CERT* cert = nullptr;
    unsigned int used = 0;
    if (R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used,
                           &cert) != 0)
        return 0;
    const int c = ssl_host_check(cert, host.c_str());
    check(c == 0 || c == 1);
    check(ssl_host_check(cert, upper(host).c_str()) == c);
    for (int peer : {SSL_PEER_SERVER, SSL_PEER_CLIENT}) {
        const int u = ssl_cert_usage_allows(cert, peer);
        check(u == 0 || u == 1);
    }
    R_CERT_delete(cert);
    return 0;
}
