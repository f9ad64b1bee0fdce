// Certificates signed with the OpenSSL library from names written as text
// ("CN=a/O=b+C=c": RDNs split by '/', attributes of one RDN by '+') and
// extensions given as DER, for the tests that run whole chains.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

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

inline X509* make(const std::string& subject, const std::string& issuer, long serial, EVP_PKEY* key, EVP_PKEY* signer,
                  const std::vector<Bytes>& exts, const char* not_before = "20200101000000Z",
                  const char* not_after = "20400101000000Z") {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    for (int which = 0; which < 2; ++which) {
        const Bytes d = dn(which == 0 ? subject : issuer);
        const unsigned char* p = d.data();
        X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(d.size()));
        EXPECT_NE(n, nullptr);
        if (which == 0)
            X509_set_subject_name(x, n);
        else
            X509_set_issuer_name(x, n);
        X509_NAME_free(n);
    }
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x), not_before);
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x), not_after);
    X509_set_pubkey(x, key);
    for (const Bytes& e : exts) {
        const unsigned char* p = e.data();
        X509_EXTENSION* ex = d2i_X509_EXTENSION(nullptr, &p, static_cast<long>(e.size()));
        EXPECT_NE(ex, nullptr);
        X509_add_ext(x, ex, -1);
        X509_EXTENSION_free(ex);
    }
    X509_sign(x, signer, EVP_sha256());
    return x;
}

}  // namespace chaintest
