// Shared pieces of the CRL tests: the library context, DER building for
// crafted CRLs and reading a CRL's findings.
#pragma once

#include "r_crl.h"
#include "toolkit/cert/cert_test_util.h"

#include <algorithm>

namespace crltest {

using certtest::Bytes;

// Builds DER for crafted CRLs from the inside out and collects the statuses of a parsed one. tlv
// puts a tag and the shortest definite length before a body, so 200 bytes get the length 81 c8 and
// 300 get 82 01 2c; seq joins its parts with cat and wraps them under tag 0x30.
inline Bytes tlv(unsigned char tag, const Bytes& body) {
    Bytes out{tag};
    const size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x10000) {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<unsigned char>(n >> 16));
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes text(unsigned char tag, const std::string& s) { return tlv(tag, Bytes(s.begin(), s.end())); }

/* The statuses recorded in a CRL, in order. */
inline std::vector<int32_t> statuses(R_CRL* crl) {
    // Any nonzero return ends the loop, so an error looks the same as the end of the list.
    std::vector<int32_t> out;
    int32_t s = 0;
    while (R_CRL_next_status(crl, 0, &s) == 0) out.push_back(s);
    return out;
}

// Owns p and frees it at scope exit.
struct Crl {
    R_CRL* p = nullptr;
    ~Crl() { R_CRL_free(p); }
};

}  // namespace crltest
