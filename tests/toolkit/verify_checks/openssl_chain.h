// Certificates signed with the OpenSSL library (through the verify fixture's
// maker) from names written as text ("CN=a/O=b+C=c": RDNs split by '/',
// attributes of one RDN by '+') and extensions given as DER, for the tests
// that run whole chains.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "toolkit/verify/verify_fixture.h"
#include "toolkit/verify_checks/chain_der.h"

namespace chaintest {

inline Bytes dn(const std::string& t) {
    static const std::map<std::string, Bytes> types = {
        {"CN", kOidCn},
        {"C", kOidC},
        {"O", kOidO},
        {"DC", kOidDc},
        {"emailAddress", kOidEmail},
        {"ST", {0x55, 0x04, 0x08}},
        {"L", {0x55, 0x04, 0x07}},
        {"serialNumber", {0x55, 0x04, 0x05}},
        {"jurisdictionC", {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3c, 0x02, 0x01, 0x03}}};
    std::vector<std::vector<Atv>> rdns;
    size_t start = 0;
    while (start <= t.size()) {
        size_t end = t.find('/', start);
        if (end == std::string::npos) end = t.size();
        std::vector<Atv> rdn;
        const std::string part = t.substr(start, end - start);
        size_t a = 0;
        while (a <= part.size()) {
            size_t b = part.find('+', a);
            if (b == std::string::npos) b = part.size();
            const std::string atv = part.substr(a, b - a);
            const size_t eq = atv.find('=');
            const std::string type = atv.substr(0, eq), value = atv.substr(eq + 1);
            const unsigned char tag = (type == "C" || type == "jurisdictionC" || type == "serialNumber") ? 0x13
                                      : (type == "DC" || type == "emailAddress")                         ? 0x16
                                                                                                         : 0x0c;
            rdn.push_back({types.at(type), text(tag, value)});
            a = b + 1;
        }
        rdns.push_back(rdn);
        start = end + 1;
    }
    return name(rdns);
}

/* What the fixture's certificate maker needs for a certificate with names
 * written as text here and extensions given as DER. */
inline vfytest::CertSpec signed_spec(const std::string& subject, const std::string& issuer, long serial,
                                     const std::vector<Bytes>& exts, const char* not_before = "20200101000000Z",
                                     const char* not_after = "20400101000000Z") {
    vfytest::CertSpec s;
    s.subject_der = dn(subject);
    s.issuer_der = dn(issuer);
    s.serial = serial;
    s.der_ext = exts;
    s.not_before = not_before;
    s.not_after = not_after;
    return s;
}

}  // namespace chaintest
