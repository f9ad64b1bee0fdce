// CRLs through the public surface only: a CRL signed by the OpenSSL library
// with an EC key is decoded, re-encoded, verified with its issuer's
// certificate, searched for a listed and an unlisted certificate and
// checked; a decoded CRL cannot be signed again. The status lists of CRLs
// and certificates give the finding recorded last.
#include "public_fixture.h"
#include "r_cert.h"
#include "r_crl.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

using Bytes = std::vector<unsigned char>;

struct Made {
    Bytes crl, ca, listed, unlisted;
};

Bytes crl_issuer_cert_der(EVP_PKEY* key, X509_NAME* issuer, X509_NAME* subject, long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_set_issuer_name(x, issuer);
    X509_set_subject_name(x, subject);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
    return out;
}

// Version 2 (with the version field), else version 1 (without it).
Made make(bool version_2 = true) {
    Made m;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509_NAME* ca = X509_NAME_new();
    X509_NAME_add_entry_by_txt(ca, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("public CA"), -1, -1, 0);
    X509_NAME* leaf = X509_NAME_new();
    X509_NAME_add_entry_by_txt(leaf, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("leaf"), -1, -1, 0);
    m.ca = crl_issuer_cert_der(key, ca, ca, 1);
    m.listed = crl_issuer_cert_der(key, ca, leaf, 0x4242);
    m.unlisted = crl_issuer_cert_der(key, ca, leaf, 0x4243);
    X509_CRL* crl = X509_CRL_new();
    if (version_2) X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, ca);
    ASN1_TIME* now = ASN1_TIME_adj(nullptr, 0, 0, 0);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, now);
    for (long s : {0x10L, 0x4242L, 0x99999L}) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* i = ASN1_INTEGER_new();
        ASN1_INTEGER_set(i, s);
        X509_REVOKED_set_serialNumber(r, i);
        X509_REVOKED_set_revocationDate(r, now);
        X509_CRL_add0_revoked(crl, r);
        ASN1_INTEGER_free(i);
    }
    X509_CRL_sign(crl, key, EVP_sha256());
    unsigned char* p = nullptr;
    const int n = i2d_X509_CRL(crl, &p);
    m.crl.assign(p, p + n);
    OPENSSL_free(p);
    ASN1_TIME_free(now);
    X509_CRL_free(crl);
    X509_NAME_free(ca);
    X509_NAME_free(leaf);
    EVP_PKEY_free(key);
    return m;
}

class CrlPublic : public PublicContext {};

TEST_F(CrlPublic, DecodeVerifyLookUpAndCheck) {
    const Made m = make();
    R_CERT_CTX* cctx_cert = nullptr;
    ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cctx_cert), 0);
    R_CERT* certs[3] = {nullptr, nullptr, nullptr};
    const Bytes* ders[3] = {&m.ca, &m.listed, &m.unlisted};
    for (int i = 0; i < 3; ++i) {
        unsigned int used = 0;
        ASSERT_EQ(R_CERT_from_binary(cctx_cert, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(ders[i]->size()),
                                     ders[i]->data(), &used, &certs[i]),
                  0);
    }
    R_CRL* crl = nullptr;
    unsigned int used = 0;
    ASSERT_EQ(R_CRL_from_binary_ef(lib, nullptr, 0, static_cast<unsigned int>(m.crl.size()), m.crl.data(), &used, &crl),
              0);
    EXPECT_EQ(used, m.crl.size());
    unsigned int len = 0;
    ASSERT_EQ(R_CRL_to_binary(crl, 0, nullptr, &len), 0);
    Bytes again(len);
    ASSERT_EQ(R_CRL_to_binary(crl, len, again.data(), &len), 0);
    EXPECT_EQ(again, m.crl);
    int ok = -1;
    ASSERT_EQ(R_CRL_verify(crl, certs[0], &ok), 0);
    EXPECT_EQ(ok, 1);
    R_CRL_ENTRY e{};
    ASSERT_EQ(R_CRL_find_revoked(crl, certs[1], &e), 0);
    EXPECT_EQ(pubtest::hex(Bytes(e.serial.data, e.serial.data + e.serial.len)), "4242");
    EXPECT_EQ(R_CRL_find_revoked(crl, certs[2], &e), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_CRL_get_entry(crl, -1, &e), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_CRL_get_entry(crl, 3, &e), R_ERROR_NOT_FOUND);
    /* no authorityKeyIdentifier, no cRLNumber */
    int verdict = 0;
    EXPECT_EQ(R_CRL_check(crl, R_CRL_CHECK_ALL, &verdict), 0);
    EXPECT_EQ(verdict, R_ERROR_FAILED);
    int32_t last = 0;
    ASSERT_EQ(R_CRL_next_status(crl, R_CRL_STATUS_LAST, &last), 0);
    EXPECT_EQ(last, R_CRL_STATUS_LIBRARY << 24 | 108 << 12 | 102);
    R_PKEY* pub = nullptr;
    ASSERT_EQ(R_CERT_get_pkey(certs[0], 0, &pub), 0);
    /* a decoded CRL may be signed again, but not with a public key alone: it stays as it was */
    EXPECT_EQ(R_CRL_sign(crl, certs[0], pub, R_CR_ID_SHA256_ECDSA), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_CRL_sign(crl, certs[0], nullptr, R_CR_ID_SHA256_ECDSA), R_ERROR_NULL_ARG);
    ok = -1;
    ASSERT_EQ(R_CRL_verify(crl, certs[0], &ok), 0);
    EXPECT_EQ(ok, 1);
    ASSERT_EQ(R_CRL_to_binary(crl, len, again.data(), &len), 0);
    EXPECT_EQ(again, m.crl);
    R_PKEY_delete(&pub);
    R_CRL_free(crl);
    for (R_CERT* c : certs) R_CERT_delete(c);
    R_CERT_CTX_delete(cctx_cert);
}

// The last finding is the one recorded last, also when the list held it
// already, while the list keeps each distinct finding once, in the order
// first met: A, B, A on a certificate reads A, B and gives A as the last.
// A version 1 CRL without authorityKeyIdentifier and cRLNumber fails the
// version check and then the field checks; checked for its version again,
// its last finding is that of the version.
TEST_F(CrlPublic, TheLastFindingIsTheOneRecordedLast) {
    const Made m = make(false);
    R_CERT_CTX* cert_ctx = nullptr;
    ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cert_ctx), 0);
    R_CERT* cert = nullptr;
    unsigned int used = 0;
    ASSERT_EQ(R_CERT_from_binary(cert_ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(m.ca.size()), m.ca.data(),
                                 &used, &cert),
              0);
    const int32_t a = R_CERT_STATUS_LIB_CERT << 24 | 5 << 12 | 7;
    const int32_t b = R_CERT_STATUS_LIB_CERT << 24 | 6 << 12 | 8;
    ASSERT_EQ(R_CERT_CTX_put_error(cert, R_CERT_STATUS_LIB_CERT, 5, 7, "a.c", 1), 0);
    ASSERT_EQ(R_CERT_CTX_put_error(cert, R_CERT_STATUS_LIB_CERT, 6, 8, "b.c", 2), 0);
    ASSERT_EQ(R_CERT_CTX_put_error(cert, R_CERT_STATUS_LIB_CERT, 5, 7, "a.c", 1), 0);
    int32_t code = 0;
    ASSERT_EQ(R_CERT_next_status(cert, R_CERT_STATUS_LAST, &code), 0);
    EXPECT_EQ(code, a);
    std::vector<int32_t> read;
    while (read.size() <= 2 && R_CERT_next_status(cert, R_CERT_STATUS_ADVANCE, &code) == 0) read.push_back(code);
    EXPECT_EQ(read, (std::vector<int32_t>{a, b}));
    /* once emptied, the list has no last finding until one is recorded */
    ASSERT_EQ(R_CERT_clear_status(cert), 0);
    EXPECT_EQ(R_CERT_next_status(cert, R_CERT_STATUS_LAST, &code), R_ERROR_NOT_FOUND);
    ASSERT_EQ(R_CERT_CTX_put_error(cert, R_CERT_STATUS_LIB_CERT, 6, 8, "b.c", 2), 0);
    ASSERT_EQ(R_CERT_next_status(cert, R_CERT_STATUS_LAST, &code), 0);
    EXPECT_EQ(code, b);

    R_CRL* crl = nullptr;
    ASSERT_EQ(R_CRL_from_binary_ef(lib, nullptr, 0, static_cast<unsigned int>(m.crl.size()), m.crl.data(), &used, &crl),
              0);
    const int32_t version = R_CRL_STATUS_LIBRARY << 24 | 101 << 12 | 101;
    const int32_t no_crl_number = R_CRL_STATUS_LIBRARY << 24 | 108 << 12 | 102;
    int verdict = 0;
    EXPECT_EQ(R_CRL_check(crl, R_CRL_CHECK_ALL, &verdict), 0);
    EXPECT_EQ(verdict, R_ERROR_FAILED);
    ASSERT_EQ(R_CRL_next_status(crl, R_CRL_STATUS_LAST, &code), 0);
    EXPECT_EQ(code, no_crl_number);
    EXPECT_EQ(R_CRL_check(crl, R_CRL_CHECK_VERSION, &verdict), 0);
    ASSERT_EQ(R_CRL_next_status(crl, R_CRL_STATUS_LAST, &code), 0);
    EXPECT_EQ(code, version);
    read.clear();
    while (read.size() <= 3 && R_CRL_next_status(crl, 0, &code) == 0) read.push_back(code);
    EXPECT_EQ(read, (std::vector<int32_t>{version, R_CRL_STATUS_LIBRARY << 24 | 107 << 12 | 103, no_crl_number}));
    R_CRL_free(crl);
    R_CERT_delete(cert);
    R_CERT_CTX_delete(cert_ctx);
}

}  // namespace
