// Our server and our client over memory channels: a server context with RSA,
// ECDSA and DSA certificates, DH and ECDH parameters, keys made by the
// openssl tool once per run; a client context that accepts any chain unless
// a test says otherwise.
#ifndef HALV_TESTS_TOOLKIT_TLS_SERVER_SERVER_FIXTURE_H
#define HALV_TESTS_TOOLKIT_TLS_SERVER_SERVER_FIXTURE_H

// The library's internal headers first: OpenSSL's headers then define their own SSLerr without a warning.
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "source/tlsk/ssl/ssl_srvr.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "r_bio.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "toolkit/tls/client/server_process.h"

namespace tls_server_test {

using Bytes = std::vector<unsigned char>;
using tls_client_test::keys;
using tls_client_test::read_file;
using tls_client_test::run;

// The DER of a PEM certificate file, read with OpenSSL.
inline Bytes cert_der(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (x == nullptr) return out;
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// A certificate and key of the key folder as objects of ours (both null on failure).
struct Own {
    R_CERT* cert = nullptr;
    R_PKEY* key = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    Own(R_LIB_CTX* lib, R_SSL_CTX* ctx, const std::string& name) {
        std::string der = keys().dir + "/" + name + ".key.der";
        if (run("openssl pkcs8 -topk8 -nocrypt -in " + keys().key(name.c_str()) + " -outform DER -out " + der) != 0)
            return;
        std::string kb = read_file(der);
        Bytes cb = cert_der(keys().cert(name.c_str()));
        R_CERT_CTX* cctx = nullptr;
        if (R_PKEY_CTX_new_ef(lib, nullptr, &pctx) != 0 || R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx) != 0)
            return;
        unsigned int used = 0;
        if (R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(kb.size()),
                                  reinterpret_cast<const unsigned char*>(kb.data()), &used, &key) != 0)
            key = nullptr;
        if (R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(cb.size()), cb.data(), &used,
                               &cert) != 0)
            cert = nullptr;
    }
    ~Own() {
        R_CERT_delete(cert);
        R_PKEY_delete(&key);
        R_PKEY_CTX_delete(&pctx);
    }
    bool install(R_SSL_CTX* ctx) const {
        return cert != nullptr && key != nullptr && R_SSL_CTX_use_certificate(ctx, cert) == 1 &&
               R_SSL_CTX_use_privatekey(ctx, key) == 1;
    }
};

// An ECDSA server certificate with keyUsage digitalSignature on the P-256 key of the key folder ("p256ku"), beside
// the folder's own "p256", which has no keyUsage.
inline bool make_ecdsa_cert() {
    static const bool ok = [] {
        const std::string d = keys().dir;
        return run("cp " + d + "/p256.key " + d + "/p256ku.key") == 0 &&
               run("openssl req -x509 -new -key " + d +
                   "/p256.key -subj /CN=tls-server-test -days 2 -sha256 "
                   "-addext keyUsage=digitalSignature -out " +
                   d + "/p256ku.crt 2>/dev/null") == 0;
    }();
    return ok;
}

inline int accept_all(R_SSL*, R_CERT**, int, void* arg, int* status) {
    if (arg != nullptr) ++*static_cast<int*>(arg);
    *status = 0;  // verified
    return 1;
}

// Drains a memory channel.
inline Bytes drain(R_BIO* b) {
    Bytes out;
    unsigned char buf[16384];
    int n;
    while ((n = R_BIO_read(b, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keys().ok) << "the openssl tool could not make the keys";
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        R_SSL_library_init();
        R_SSL_ERR_clear();
        sctx = server_ctx(R_SSL_TLS12_server_method());
        ASSERT_NE(sctx, nullptr);
        cctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(cctx, nullptr);
        R_SSL_CTX_set_verify_callback(cctx, accept_all, &client_verified);
    }
    void TearDown() override {
        end();
        R_SSL_CTX_free(sctx);
        R_SSL_CTX_free(cctx);
        R_SSL_ERR_clear();
        R_LIB_CTX_delete(lib);
    }

    // A server context of method with the certificates of the key folder named (by default RSA, ECDSA with
    // keyUsage and DSA) and DH and ECDH parameters; the P-256 key is the ECDH curve choice.
    R_SSL_CTX* server_ctx(const R_SSL_METHOD* method,
                          const std::vector<std::string>& names = {"rsa2048", "p256ku", "dsa2048"}) {
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, method);
        if (ctx == nullptr) return nullptr;
        EXPECT_TRUE(make_ecdsa_cert());
        for (const std::string& name : names) {
            Own own(lib, ctx, name);
            EXPECT_TRUE(own.install(ctx)) << name;
            if (name.rfind("p256", 0) == 0) {
                EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_TMP_ECDH_256, 0, own.key), 1);
            }
        }
        R_PKEY_CTX* pctx = nullptr;
        R_PKEY* dh = nullptr;
        int32_t named = 256;  // the 2048-bit named group
        EXPECT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), 0);
        EXPECT_EQ(R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_DH, &dh), 0);
        EXPECT_EQ(R_PKEY_set_info(dh, R_PKEY_INFO_ID_NAMED_PARAMS, &named), 0);
        EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_TMP_DH, 0, dh), 1);
        R_PKEY_delete(&dh);
        R_PKEY_CTX_delete(&pctx);
        return ctx;
    }

    void end() {
        R_SSL_free(c);
        R_SSL_free(s);
        c = s = nullptr;
    }

    // A new client and server pair over memory channels.
    void pair(R_SSL_CTX* server = nullptr, R_SSL_CTX* client = nullptr) {
        end();
        c = R_SSL_new(client != nullptr ? client : cctx);
        s = R_SSL_new(server != nullptr ? server : sctx);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(s, nullptr);
        cr = R_BIO_new_mem();
        cw = R_BIO_new_mem();
        sr = R_BIO_new_mem();
        sw = R_BIO_new_mem();
        R_SSL_set_bio(c, cr, cw);
        R_SSL_set_bio(s, sr, sw);
        R_SSL_set_connect_state(c);
        R_SSL_set_accept_state(s);
    }

    // Moves bytes both ways until both sides finish the handshake or nothing moves; true when both did.
    bool pump() {
        int a = 0, b = 0;
        for (int round = 0; round < 40; ++round) {
            a = R_SSL_do_handshake(c);
            Bytes to_s = drain(cw);
            if (!to_s.empty()) R_BIO_write(sr, to_s.data(), static_cast<int>(to_s.size()));
            b = R_SSL_do_handshake(s);
            Bytes to_c = drain(sw);
            if (!to_c.empty()) R_BIO_write(cr, to_c.data(), static_cast<int>(to_c.size()));
            if (a == 1 && b == 1 && to_s.empty() && to_c.empty()) return true;
            if (to_s.empty() && to_c.empty() && round > 2) break;
        }
        if (a == 1 && b == 1) return true;
        // What went wrong, for the failure message: the error queue and the alerts each side received.
        errors.clear();
        reasons.clear();
        const char* file = nullptr;
        int line = 0;
        for (uint32_t e; (e = R_SSL_ERR_peek(1, &file, &line, nullptr, nullptr)) != 0;) {
            reasons.push_back(static_cast<int>(e & 0xfff));
            char buf[64];
            std::snprintf(buf, sizeof buf, "%08x@", e);
            errors += buf + std::string(file != nullptr ? file : "") + ":" + std::to_string(line) + " ";
        }
        errors += "client got " + std::to_string(ssl_rec_get(c)->fatal_alert) + ", server got " +
                  std::to_string(ssl_rec_get(s)->fatal_alert);
        return false;
    }

    // n bytes from one side to the other through the channels; true when they arrived unchanged.
    bool send(R_SSL* from, R_BIO* from_w, R_SSL* to, R_BIO* to_r, size_t n) {
        Bytes data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
        Bytes got;
        size_t off = 0;
        while (off < n) {
            int chunk = static_cast<int>(std::min<size_t>(65536, n - off));
            int w = R_SSL_write(from, data.data() + off, chunk);
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
            Bytes wire = drain(from_w);
            R_BIO_write(to_r, wire.data(), static_cast<int>(wire.size()));
            unsigned char buf[16384];
            int m;
            while ((m = R_SSL_read(to, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + m);
        }
        return got == data;
    }

    R_LIB_CTX* lib = nullptr;
    R_SSL_CTX* sctx = nullptr;
    R_SSL_CTX* cctx = nullptr;
    R_SSL* c = nullptr;
    R_SSL* s = nullptr;
    R_BIO *cr = nullptr, *cw = nullptr, *sr = nullptr, *sw = nullptr;
    int client_verified = 0;
    std::string errors;
    std::vector<int> reasons;  // of the errors a failed pump() found
};

}  // namespace tls_server_test

#endif  // HALV_TESTS_TOOLKIT_TLS_SERVER_SERVER_FIXTURE_H
