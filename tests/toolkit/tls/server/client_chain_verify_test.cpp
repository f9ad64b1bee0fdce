// Our server with client authentication and no verify callback: the client's
// chain goes through the built-in check against the trust anchors of the
// server context's store. The client chains (root -> intermediate -> leaf)
// and the CRLs are made by the openssl tool (req, x509, ca -gencrl) and
// presented once by the openssl tool's client (-cert -key -cert_chain, on a
// fresh loopback port, under a time limit, reaped) and once by our own client
// over memory channels. Each case ends in the server's status and the alert
// the client reads.

#include <fstream>

#include "server_fixture.h"
// After the fixture: its first header must come before OpenSSL's.
#include "r_crl.h"
#include "r_store.h"
#include "r_verify.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"

namespace tls_server_test {
namespace {

// The client PKI, made with the openssl tool's req and x509 commands in the key folder: names start with "cc_".
struct ClientPki {
    bool ok = false;
    std::string dir = keys().dir;
    std::string path(const std::string& name) const { return dir + "/cc_" + name; }
    ClientPki() {
        const std::string ext = path("ext.cnf");
        std::ofstream(ext) << "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                              "[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                              "extendedKeyUsage=clientAuth\n";
        const std::string newkey = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ";
        auto root = [&](const std::string& name, const std::string& cn) {
            return run("openssl req -x509" + newkey + path(name + ".key") + " -subj '/CN=" + cn +
                       "' -days 30 -sha256 -addext basicConstraints=critical,CA:TRUE"
                       " -addext keyUsage=critical,keyCertSign,cRLSign -out " +
                       path(name + ".crt") + " 2>/dev/null") == 0;
        };
        auto request = [&](const std::string& name, const std::string& cn, const std::string& key_from) {
            std::string key = key_from.empty() ? newkey + path(name + ".key") : " -key " + path(key_from + ".key");
            return run("openssl req -new" + key + " -subj '/CN=" + cn + "' -out " + path(name + ".csr") +
                       " 2>/dev/null") == 0;
        };
        auto sign = [&](const std::string& name, const std::string& ca, int serial, int days, const char* section) {
            return run("openssl x509 -req -in " + path(name + ".csr") + " -CA " + path(ca + ".crt") + " -CAkey " +
                       path(ca + ".key") + " -set_serial " + std::to_string(serial) + " -days " + std::to_string(days) +
                       " -sha256 -extfile " + ext + " -extensions " + section + " -out " + path(name + ".crt") +
                       " 2>/dev/null") == 0;
        };
        ok = root("root", "Client Root") && root("stranger", "Stranger Root") &&
             request("inter", "Client Intermediate", "") && sign("inter", "root", 2, 30, "ca") &&
             request("leaf", "client one", "") && sign("leaf", "inter", 10, 30, "leaf") &&
             request("expired", "client one", "leaf") && sign("expired", "inter", 11, -1, "leaf") &&
             request("revoked", "client one", "leaf") && sign("revoked", "inter", 12, 30, "leaf") &&
             run("cat " + path("inter.crt") + " " + path("root.crt") + " > " + path("inter_root.crt")) == 0 &&
             run("cp " + path("leaf.key") + " " + path("expired.key") + " && cp " + path("leaf.key") + " " +
                 path("revoked.key")) == 0 &&
             crl("root", "") && crl("inter", "R\t301231000000Z\t260101000000Z\t0C\tunknown\t/CN=client one\n");
    }
    // A CRL of ca listing the index lines, made by the openssl tool's ca command; DER in cc_<ca>.crl.
    bool crl(const std::string& ca, const std::string& index) {
        std::ofstream(path(ca + ".index")) << index;
        std::ofstream(path(ca + ".crlnumber")) << "01\n";
        std::ofstream(path(ca + ".ca.cnf"))
            << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << path(ca + ".index") << "\ncrlnumber=" << path(ca + ".crlnumber")
            << "\ndefault_md=sha256\ndefault_crl_days=2\n";
        return run("openssl ca -gencrl -batch -config " + path(ca + ".ca.cnf") + " -keyfile " + path(ca + ".key") +
                   " -cert " + path(ca + ".crt") + " -out " + path(ca + ".crl.pem") + " 2>/dev/null") == 0 &&
               run("openssl crl -in " + path(ca + ".crl.pem") + " -outform DER -out " + path(ca + ".crl")) == 0;
    }
};

const ClientPki& client_pki() {
    static ClientPki p;
    return p;
}

// The DER of every certificate of a PEM file, in order.
std::vector<Bytes> pem_chain(const std::string& path) {
    std::vector<Bytes> out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    for (X509* x; (x = PEM_read_X509(f, nullptr, nullptr, nullptr)) != nullptr; X509_free(x)) {
        unsigned char* der = nullptr;
        int n = i2d_X509(x, &der);
        if (n > 0) out.emplace_back(der, der + n);
        OPENSSL_free(der);
    }
    std::fclose(f);
    return out;
}

// The alert number the openssl tool's client reports reading (-1: none).
int alert_in_log(const std::string& log) {
    const std::string mark = "alert number ";
    size_t at = log.find(mark);
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + mark.size());
}

// The openssl tool's client with its certificate, key and chain against a listening loopback socket of ours.
class SClient {
public:
    explicit SClient(const std::vector<std::string>& args) : listener_(1) {
        if (listener_.port() == 0) return;
        const int port = listener_.port();
        log_ = keys().dir + "/cc_client-" + std::to_string(port) + ".log";
        std::vector<std::string> argv = {
            "timeout", "30", "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2"};
        argv.insert(argv.end(), args.begin(), args.end());
        peer_process::Process::Io io;
        io.log = log_;
        process_.start(argv, io);
    }
    ~SClient() {
        if (fd_ >= 0) close(fd_);
    }
    // The client's connection (-1 when none came within 20 s).
    int accept_fd() {
        if (!process_.running()) return -1;
        fd_ = listener_.accept_within(20000);
        return fd_;
    }
    // Closes our end and reaps the client; its output.
    std::string finish() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        process_.wait_end(200);
        return read_file(log_);
    }

private:
    peer_process::Listener listener_;
    peer_process::Process process_;
    int fd_ = -1;
    std::string log_;
};

struct ChainVerifyCase {
    const char* name;
    const char* leaf;   // the client's certificate (its key has the same name)
    const char* chain;  // the certificates sent after it ("" none)
    bool anchor;        // the server's store trusts the client root
    bool stranger;      // it trusts another root instead
    bool inter_in_store;
    bool crls;
    uint32_t flags;
    long status;
    int alert;  // -1: the handshake completes
};

const ChainVerifyCase kCases[] = {
    {"good chain", "leaf", "inter", true, false, false, false, R_VERIFY_FLAGS_DEFAULT, 0, -1},
    {"expired leaf", "expired", "inter", true, false, false, false, R_VERIFY_FLAGS_DEFAULT, R_VERIFY_STATUS_EXPIRED,
     45},
    {"root sent, another root trusted", "leaf", "inter_root", false, true, false, false, R_VERIFY_FLAGS_DEFAULT,
     R_VERIFY_STATUS_UNTRUSTED_ROOT, 48},
    {"missing intermediate the store cannot supply", "leaf", "", true, false, false, false, R_VERIFY_FLAGS_DEFAULT,
     R_VERIFY_STATUS_NO_ISSUER, 48},
    {"missing intermediate completed from the store", "leaf", "", true, false, true, false, R_VERIFY_FLAGS_DEFAULT, 0,
     -1},
    {"CRL: good leaf", "leaf", "inter", true, false, true, true, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL, 0, -1},
    {"CRL: revoked leaf", "revoked", "inter", true, false, true, true, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL,
     R_VERIFY_STATUS_REVOKED, 44},
    {"flags 0: the engine accepts nothing", "leaf", "inter", true, false, false, false, 0,
     SSL_VERIFY_STATUS_NOT_VERIFIED, 40},
};

class ClientChainVerify : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        ASSERT_TRUE(client_pki().ok) << "the openssl tool could not make the client PKI";
        ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cert_ctx), 0);
    }
    void TearDown() override {
        R_CERT_CTX_delete(cert_ctx);
        ServerFixture::TearDown();
    }

    R_CERT* cert_of(const Bytes& der) {
        R_CERT* cert = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_CERT_from_binary(cert_ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                     &used, &cert),
                  0);
        return cert;
    }

    // Puts the certificate of a PEM file (and a CRL DER file beside it) into a context's store with a value.
    void store_add(R_SSL_CTX* ctx, const std::string& pem, const std::string& crl_file, int32_t value) {
        R_STORE_SEARCH* search = nullptr;
        ASSERT_EQ(R_STORE_search_new(R_SSL_CTX_get_cert_store(ctx), nullptr, &search), 0);
        ASSERT_EQ(R_STORE_search_set_field(search, R_STORE_FIELD_CERT, cert_of(cert_der(pem))), 0);
        if (!crl_file.empty()) {
            std::string der = read_file(crl_file);
            R_CRL* crl = nullptr;
            unsigned int used = 0;
            ASSERT_EQ(R_CRL_from_binary_ef(lib, nullptr, 0, static_cast<unsigned int>(der.size()),
                                           reinterpret_cast<const unsigned char*>(der.data()), &used, &crl),
                      0);
            ASSERT_EQ(R_STORE_search_set_field(search, R_STORE_FIELD_CRL, crl), 0);
        }
        ASSERT_EQ(R_STORE_search_set_field(search, R_STORE_FIELD_VALUE, &value), 0);
        ASSERT_EQ(R_STORE_search_add(search), 0);
        R_STORE_search_free(&search);
    }

    // A server context that asks for and requires a client certificate, judged by the built-in check alone.
    R_SSL_CTX* verifying_server(const ChainVerifyCase& k) {
        const ClientPki& p = client_pki();
        R_SSL_CTX* ctx = server_ctx(R_SSL_TLS12_server_method());
        if (ctx == nullptr) return nullptr;
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER | R_SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
        EXPECT_EQ(R_SSL_CTX_set_verify_flags(ctx, k.flags), 0);
        if (k.anchor) store_add(ctx, p.path("root.crt"), k.crls ? p.path("root.crl") : "", R_STORE_VALUE_TRUSTED);
        if (k.stranger) store_add(ctx, p.path("stranger.crt"), "", R_STORE_VALUE_TRUSTED);
        if (k.inter_in_store) store_add(ctx, p.path("inter.crt"), k.crls ? p.path("inter.crl") : "", 0);
        return ctx;
    }

    R_CERT_CTX* cert_ctx = nullptr;
};

TEST_F(ClientChainVerify, OpensslClientChainsEndInTheirStatusAndAlert) {
    const ClientPki& p = client_pki();
    for (const ChainVerifyCase& k : kCases) {
        SCOPED_TRACE(k.name);
        R_SSL_CTX* ctx = verifying_server(k);
        ASSERT_NE(ctx, nullptr);
        std::vector<std::string> args = {"-cert", p.path(std::string(k.leaf) + ".crt"), "-key",
                                         p.path(std::string(k.leaf) + ".key")};
        if (*k.chain) args.insert(args.end(), {"-cert_chain", p.path(std::string(k.chain) + ".crt")});
        SClient client(args);
        int fd = client.accept_fd();
        ASSERT_GE(fd, 0);
        end();
        s = R_SSL_new(ctx);
        R_SSL_CTX_free(ctx);  // the connection holds its own reference
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
        R_SSL_set_accept_state(s);
        const int done = R_SSL_do_handshake(s);
        const long status = R_SSL_get_verify_result(s);
        if (done == 1) R_SSL_shutdown(s);
        R_SSL_ERR_clear();
        std::string log = client.finish();
        EXPECT_EQ(status, k.status);
        if (k.alert < 0) {
            EXPECT_EQ(done, 1) << log.substr(0, 3000);
            EXPECT_EQ(alert_in_log(log), -1) << log.substr(0, 3000);
        } else {
            EXPECT_NE(done, 1);
            EXPECT_EQ(alert_in_log(log), k.alert) << log.substr(0, 3000);
        }
    }
}

TEST_F(ClientChainVerify, OurClientsChainsEndInTheirStatusAndAlert) {
    const ClientPki& p = client_pki();
    // Our client's own certificate and key are read from the key folder by name.
    const std::string folder = keys().dir + "/";
    ASSERT_EQ(p.path(""), folder + "cc_");
    for (const ChainVerifyCase& k : kCases) {
        SCOPED_TRACE(k.name);
        R_SSL_CTX* server = verifying_server(k);
        ASSERT_NE(server, nullptr);
        R_SSL_CTX* client = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(client, nullptr);
        R_SSL_CTX_set_verify_callback(client, accept_all, nullptr);
        Own own(lib, client, "cc_" + std::string(k.leaf));
        ASSERT_TRUE(own.install(client));
        if (*k.chain) {
            for (const Bytes& der : pem_chain(p.path(std::string(k.chain) + ".crt"))) {
                R_CERT* extra = cert_of(der);
                EXPECT_EQ(R_SSL_CTX_ctrl(client, R_SSL_CTRL_EXTRA_CHAIN_CERT, 0, extra), 1);
                R_CERT_delete(extra);
            }
        }
        pair(server, client);
        const bool done = pump();
        EXPECT_EQ(R_SSL_get_verify_result(s), k.status);
        if (k.alert < 0) {
            EXPECT_TRUE(done) << errors;
        } else {
            EXPECT_FALSE(done);
            EXPECT_EQ(ssl_rec_get(c)->fatal_alert, k.alert) << errors;
        }
        end();
        R_SSL_ERR_clear();
        R_SSL_CTX_free(server);
        R_SSL_CTX_free(client);
    }
}

}  // namespace
}  // namespace tls_server_test
