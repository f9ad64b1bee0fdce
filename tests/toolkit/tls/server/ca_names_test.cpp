// The CA names of the server's CertificateRequest: none by default, the
// context's list, or a connection's own list in its place; each name the
// subject DER of the certificate added, as OpenSSL encodes it.

#include "server_fixture.h"

#include <openssl/x509.h>

#include <algorithm>

namespace tls_server_test {
namespace {

// The subject Name DER of a PEM certificate, by OpenSSL.
Bytes subject_der(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (x == nullptr) return out;
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(X509_get_subject_name(x), &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// The CA names of the CertificateRequest in a plaintext server flight; false when there is none or it does not
// read.
bool request_names(const Bytes& wire, std::vector<Bytes>* names) {
    size_t off = 0;
    while (off + 9 <= wire.size()) {
        size_t len = static_cast<size_t>(wire[off + 3]) << 8 | wire[off + 4];
        if (off + 5 + len > wire.size()) return false;
        if (wire[off] == 22 && wire[off + 5] == 13) {
            // The message may share its record with ServerHelloDone: its own length bounds it.
            size_t msg =
                static_cast<size_t>(wire[off + 6]) << 16 | static_cast<size_t>(wire[off + 7]) << 8 | wire[off + 8];
            if (msg + 4 > len) return false;
            Bytes b(wire.begin() + static_cast<long>(off) + 9, wire.begin() + static_cast<long>(off + 9 + msg));
            size_t p = 0;
            if (b.empty()) return false;
            p += 1 + b[0];  // certificate types
            if (p + 2 > b.size()) return false;
            p += 2 + (static_cast<size_t>(b[p]) << 8 | b[p + 1]);  // TLS 1.2 signature algorithms
            if (p + 2 > b.size()) return false;
            size_t total = static_cast<size_t>(b[p]) << 8 | b[p + 1];
            p += 2;
            if (p + total != b.size()) return false;
            names->clear();
            while (p < b.size()) {
                if (p + 2 > b.size()) return false;
                size_t n = static_cast<size_t>(b[p]) << 8 | b[p + 1];
                p += 2;
                if (p + n > b.size()) return false;
                names->emplace_back(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + n));
                p += n;
            }
            return true;
        }
        off += 5 + len;
    }
    return false;
}

TEST_F(ServerFixture, TheCertificateRequestCarriesTheConfiguredCaNames) {
    R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER);
    Own rsa(lib, sctx, "rsa2048");
    Own dsa(lib, sctx, "dsa2048");
    ASSERT_NE(rsa.cert, nullptr);
    ASSERT_NE(dsa.cert, nullptr);
    const Bytes rsa_name = subject_der(keys().cert("rsa2048"));
    const Bytes dsa_name = subject_der(keys().cert("dsa2048"));
    ASSERT_FALSE(rsa_name.empty());
    struct Case {
        const char* name;
        std::vector<R_CERT*> ctx_add;
        std::vector<R_CERT*> conn_add;
        std::vector<Bytes> want;
    } const cases[] = {
        {"none", {}, {}, {}},
        {"context", {rsa.cert, dsa.cert}, {}, {rsa_name, dsa_name}},
        {"connection in place of the context", {}, {dsa.cert}, {dsa_name}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (R_CERT* ca : k.ctx_add) ASSERT_EQ(ssl_ctx_add_client_ca(sctx, ca), 0);
        pair();
        for (R_CERT* ca : k.conn_add) ASSERT_EQ(ssl_add_client_ca(s, ca), 0);
        ASSERT_EQ(R_SSL_do_handshake(c), -1);
        Bytes hello = drain(cw);
        R_BIO_write(sr, hello.data(), static_cast<int>(hello.size()));
        ASSERT_EQ(R_SSL_get_error(s, R_SSL_do_handshake(s)), R_SSL_ERROR_WANT_READ);
        Bytes flight = drain(sw);
        std::vector<Bytes> names;
        ASSERT_TRUE(request_names(flight, &names));
        EXPECT_TRUE(names == k.want);
        // Our client reads the list and the handshake completes (with no certificate to send).
        R_BIO_write(cr, flight.data(), static_cast<int>(flight.size()));
        EXPECT_TRUE(pump()) << errors;
    }
    // A list that would not fit the request's 2-byte length is refused.
    pair();
    int added = 0;
    while (ssl_add_client_ca(s, rsa.cert) == 0 && added < 70000) ++added;
    EXPECT_EQ(static_cast<size_t>(added), 0xFFFF / (rsa_name.size() + 2));
    EXPECT_NE(ssl_add_client_ca(s, nullptr), 0);
    EXPECT_NE(ssl_ctx_add_client_ca(nullptr, rsa.cert), 0);
}

// Option group C 0x20000000 on a server writes each CA name's length less 2 (the total stays the bytes
// written), for clients that read the list that way.
TEST_F(ServerFixture, TheCaNameOptionWritesEachNameLengthLessTwo) {
    R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER);
    Own rsa(lib, sctx, "rsa2048");
    ASSERT_NE(rsa.cert, nullptr);
    const Bytes name = subject_der(keys().cert("rsa2048"));
    ASSERT_GT(name.size(), 2u);
    ASSERT_EQ(ssl_ctx_add_client_ca(sctx, rsa.cert), 0);
    for (bool option : {false, true}) {
        SCOPED_TRACE(option);
        if (option) R_SSL_CTX_set_options(sctx, R_SSL_OP_C_LENIENT_CA_NAMES);
        pair();
        ASSERT_EQ(R_SSL_do_handshake(c), -1);
        Bytes hello = drain(cw);
        R_BIO_write(sr, hello.data(), static_cast<int>(hello.size()));
        ASSERT_EQ(R_SSL_get_error(s, R_SSL_do_handshake(s)), R_SSL_ERROR_WANT_READ);
        Bytes flight = drain(sw);
        auto at = std::search(flight.begin(), flight.end(), name.begin(), name.end());
        ASSERT_NE(at, flight.end());
        ASSERT_GE(at - flight.begin(), 4);
        const size_t written = static_cast<size_t>(at[-2]) << 8 | at[-1];
        const size_t total = static_cast<size_t>(at[-4]) << 8 | at[-3];
        EXPECT_EQ(written, option ? name.size() - 2 : name.size());
        EXPECT_EQ(total, name.size() + 2);
    }
}

}  // namespace
}  // namespace tls_server_test
