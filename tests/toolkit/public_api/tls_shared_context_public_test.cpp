// One server context and one client context serving the connections of many
// threads at once, as a caller of the public headers shares them with no
// locking of its own: each thread runs loopback handshakes over socket pairs
// (both ends driven by that thread), some of which must fail on the expected
// host, while another thread adds and removes a trust anchor of the client
// context's store. Every handshake must end as it would on one thread, and
// the sanitizers (AddressSanitizer in the test run, ThreadSanitizer in the
// threaded-test run) see every shared object the handshakes touch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "public_fixture.h"
#include "r_cert.h"
#include "r_crl.h"
#include "r_mem.h"
#include "r_pkey.h"
#include "r_sio.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_store.h"
#include "r_verify.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kServerHost = "server.shared.test";
constexpr const char* kOtherHost = "other.shared.test";

// The openssl tool's certificates for the run: a CA, an RSA server
// certificate it issued for kServerHost, a P-256 key for ECDH and a second
// CA the store changer adds and removes. All DER.
struct Pki {
    bool ok = false;
    Bytes ca, server_cert, server_key, ec_cert, ec_key, ecdh_key, stranger;
};

Bytes read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::string text = s.str();
    return Bytes(text.begin(), text.end());
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

const Pki& pki() {
    static const Pki made = [] {
        Pki p;
        char tmpl[] = "/tmp/halv_shared_ctx_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        if (dir == nullptr) return p;
        const std::string d = dir;
        const std::string ossl = "cd " + d + " && openssl ";
        p.ok = sh(ossl +
                  "req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=shared-ca -days 2 -sha256 "
                  "-addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign -out ca.pem") &&
               sh(ossl + "req -newkey rsa:2048 -nodes -keyout server.key -subj /CN=shared-server -out server.csr") &&
               write_text(d + "/ext.cnf",
                          std::string("subjectAltName=DNS:") + kServerHost + "\nextendedKeyUsage=serverAuth\n") &&
               sh(ossl +
                  "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 "
                  "-extfile ext.cnf -outform DER -out server.der") &&
               sh(ossl + "pkcs8 -topk8 -nocrypt -in server.key -outform DER -out server.key.der") &&
               sh(ossl +
                  "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -subj /CN=shared-ec "
                  "-out ec.csr") &&
               sh(ossl +
                  "x509 -req -in ec.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 "
                  "-extfile ext.cnf -outform DER -out ec.der") &&
               sh(ossl + "pkcs8 -topk8 -nocrypt -in ec.key -outform DER -out ec.key.der") &&
               sh(ossl + "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out ecdh.der") &&
               sh(ossl + "x509 -in ca.pem -outform DER -out ca.der") &&
               sh(ossl +
                  "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger.key "
                  "-subj /CN=stranger-ca -days 2 -addext basicConstraints=critical,CA:true -outform DER "
                  "-out stranger.der");
        if (p.ok) {
            p.ca = read_bytes(d + "/ca.der");
            p.server_cert = read_bytes(d + "/server.der");
            p.server_key = read_bytes(d + "/server.key.der");
            p.ec_cert = read_bytes(d + "/ec.der");
            p.ec_key = read_bytes(d + "/ec.key.der");
            p.ecdh_key = read_bytes(d + "/ecdh.der");
            p.stranger = read_bytes(d + "/stranger.der");
        }
        sh("rm -rf " + d);
        return p;
    }();
    return made;
}

R_CERT* cert_of(R_SSL_CTX* ctx, const Bytes& der) {
    R_CERT_CTX* cert_ctx = nullptr;
    R_CERT* cert = nullptr;
    unsigned int used = 0;
    if (R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cert_ctx) != 0 ||
        R_CERT_from_binary(cert_ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used,
                           &cert) != 0)
        return nullptr;
    return cert;
}

R_PKEY* key_of(R_PKEY_CTX* pctx, const Bytes& der) {
    R_PKEY* key = nullptr;
    unsigned int used = 0;
    if (R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()), der.data(),
                              &used, &key) != 0)
        return nullptr;
    return key;
}

// Adds cert (the store takes the reference) to the store with value; or, with remove, takes its entry out.
int store_change(R_CERT_STORE_CTX* store, R_CERT* cert, int32_t value, bool remove) {
    R_STORE_SEARCH* search = nullptr;
    int st = R_STORE_search_new(store, nullptr, &search);
    if (st != 0) return st;
    if (remove) {
        R_STORE_CRITERIA criteria{};
        criteria.mask = ~0u;
        criteria.data = cert;
        st = R_STORE_search_first(search, R_STORE_KIND_CERT, &criteria);
        if (st == 0) st = R_STORE_search_remove(search);
        R_STORE_search_end(search);
        R_CERT_delete(cert);
    } else {
        st = R_STORE_search_set_field(search, R_STORE_FIELD_CERT, cert);
        if (st == 0) st = R_STORE_search_set_field(search, R_STORE_FIELD_VALUE, &value);
        if (st == 0) st = R_STORE_search_add(search);
    }
    R_STORE_search_free(&search);
    return st;
}

// How one handshake ended on each side.
struct Outcome {
    bool client_done = false;
    bool server_done = false;
    long verify = -1;
    bool data_echoed = false;
};

bool retry(R_SSL* ssl, int result) {
    const int e = R_SSL_get_error(ssl, result);
    return e == R_SSL_ERROR_WANT_READ || e == R_SSL_ERROR_WANT_WRITE;
}

// One handshake between a new connection of each context over a non-blocking
// socket pair, both driven by the calling thread; then, when both ends are
// done, a few bytes from the client echoed by the server.
Outcome handshake(R_SSL_CTX* server, R_SSL_CTX* client, const char* host) {
    Outcome out;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return out;
    R_SIO_socket_nbio(fds[0], 1);
    R_SIO_socket_nbio(fds[1], 1);
    R_SSL* c = R_SSL_new(client);
    R_SSL* s = R_SSL_new(server);
    if (c == nullptr || s == nullptr || R_SSL_set_fd(c, fds[0]) != 1 || R_SSL_set_fd(s, fds[1]) != 1 ||
        R_SSL_set_expected_host(c, host) != 0) {
        R_SSL_free(c);
        R_SSL_free(s);
        close(fds[0]);
        close(fds[1]);
        return out;
    }
    R_SSL_set_connect_state(c);
    R_SSL_set_accept_state(s);
    bool client_failed = false;
    bool server_failed = false;
    // One turn of one end: a failed end shuts its socket, so that the other end reads the end of the stream.
    auto turn_of = [](R_SSL* ssl, int fd, bool& done, bool& failed) {
        if (done || failed) return;
        const int r = R_SSL_do_handshake(ssl);
        if (r == 1)
            done = true;
        else if (!retry(ssl, r))
            failed = true;
        if (failed) shutdown(fd, SHUT_RDWR);
    };
    // A handshake takes a handful of turns; the bound only stops a hang.
    for (int turn = 0; turn < 200; ++turn) {
        turn_of(c, fds[0], out.client_done, client_failed);
        turn_of(s, fds[1], out.server_done, server_failed);
        if ((out.client_done || client_failed) && (out.server_done || server_failed)) break;
    }
    out.verify = R_SSL_get_verify_result(c);
    if (out.client_done && out.server_done) {
        static const char kPing[] = "ping";
        char got[8] = {};
        int n = 0;
        if (R_SSL_write(c, kPing, 4) == 4) {
            for (int turn = 0; turn < 50 && n <= 0; ++turn) n = R_SSL_read(s, got, sizeof got);
        }
        out.data_echoed = n == 4 && std::string(got, 4) == kPing;
    }
    R_SSL_free(c);
    R_SSL_free(s);
    close(fds[0]);
    close(fds[1]);
    return out;
}

// A server context with the RSA certificate, its key and the ECDH key, and a
// verifying client context whose store trusts the CA, both on lib.
class SharedContexts {
public:
    bool make(R_LIB_CTX* lib) {
        if (!pki().ok || R_SSL_library_init() != 0 || R_PKEY_CTX_new_ef(lib, nullptr, &pctx) != 0) return false;
        server = serving(lib, pki().server_cert, pki().server_key);
        server_ec = serving(lib, pki().ec_cert, pki().ec_key);
        client = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        if (server == nullptr || server_ec == nullptr || client == nullptr) return false;
        R_CERT* ca = cert_of(client, pki().ca);
        return R_SSL_CTX_get_verify_mode(client) == R_SSL_VERIFY_PEER && ca != nullptr &&
               store_change(R_SSL_CTX_get_cert_store(client), ca, R_STORE_VALUE_TRUSTED, false) == 0;
    }
    ~SharedContexts() { release(); }
    void release() {
        R_SSL_CTX_free(server);
        R_SSL_CTX_free(server_ec);
        R_SSL_CTX_free(client);
        R_PKEY_CTX_delete(&pctx);
        server = server_ec = client = nullptr;
    }

    // A server context with the certificate and its key, and the ECDH key; null on failure.
    R_SSL_CTX* serving(R_LIB_CTX* lib, const Bytes& cert_der, const Bytes& key_der) {
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        if (ctx == nullptr) return nullptr;
        R_CERT* cert = cert_of(ctx, cert_der);
        R_PKEY* key = key_of(pctx, key_der);
        R_PKEY* ecdh = key_of(pctx, pki().ecdh_key);
        const bool served = cert != nullptr && key != nullptr && ecdh != nullptr &&
                            R_SSL_CTX_use_certificate(ctx, cert) == 1 && R_SSL_CTX_use_privatekey(ctx, key) == 1 &&
                            R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_TMP_ECDH_256, 0, ecdh) == 1;
        R_CERT_delete(cert);
        R_PKEY_delete(&key);
        R_PKEY_delete(&ecdh);
        if (!served) R_SSL_CTX_free(ctx);
        return served ? ctx : nullptr;
    }

    // threads threads run handshakes handshakes each on the client context and one of the server contexts (RSA
    // and ECDSA in turn) at once (every third naming a host the certificate does not carry) while, with change_store, another thread adds a second trust anchor to the
    // client's store and takes it out again; the count of handshakes that did not end as they should.
    int run(int threads, int handshakes, bool change_store, void (*thread_start)() = nullptr) {
        std::atomic<int> wrong{0};
        std::atomic<int> done{0};
        std::atomic<bool> stop{false};
        std::atomic<int> store_changes{0};
        std::thread changer;
        if (change_store) {
            changer = std::thread([&] {
                R_CERT_STORE_CTX* store = R_SSL_CTX_get_cert_store(client);
                while (!stop.load()) {
                    R_CERT* add = cert_of(client, pki().stranger);
                    R_CERT* again = cert_of(client, pki().stranger);
                    if (add == nullptr || again == nullptr ||
                        store_change(store, add, R_STORE_VALUE_TRUSTED, false) != 0 ||
                        store_change(store, again, 0, true) != 0)
                        ++wrong;
                    ++store_changes;
                }
            });
        }
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                if (thread_start != nullptr) thread_start();
                for (int i = 0; i < handshakes; ++i) {
                    const bool mismatch = (i + t) % 3 == 0;
                    const Outcome o = handshake(alternate && i % 2 != 0 ? server_ec : server, client,
                                                mismatch ? kOtherHost : kServerHost);
                    const bool as_expected =
                        mismatch ? !o.client_done && !o.server_done && o.verify == R_SSL_VERIFY_STATUS_HOST_MISMATCH
                                 : o.client_done && o.server_done && o.verify == 0 && o.data_echoed;
                    if (!as_expected) ++wrong;
                    ++done;
                }
                R_SSL_ERR_clear();
            });
        }
        for (std::thread& th : pool) th.join();
        stop = true;
        if (changer.joinable()) changer.join();
        if (done.load() != threads * handshakes || (change_store && store_changes.load() == 0)) ++wrong;
        return wrong.load();
    }

    bool alternate = true; /* the ECDSA server in turn with the RSA one */
    R_SSL_CTX* server = nullptr;
    R_SSL_CTX* server_ec = nullptr;
    R_SSL_CTX* client = nullptr;
    R_PKEY_CTX* pctx = nullptr;
};

class TlsSharedContexts : public PublicContext {
protected:
    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_TRUE(pki().ok) << "the openssl tool could not make the certificates";
        ASSERT_TRUE(contexts.make(lib));
    }
    void TearDown() override {
        R_SSL_ERR_clear();
        PublicContext::TearDown();
    }
    SharedContexts contexts;
};

TEST_F(TlsSharedContexts, OneThreadSucceedsAndFailsAsExpected) {
    const Outcome good = handshake(contexts.server, contexts.client, kServerHost);
    EXPECT_TRUE(good.client_done);
    EXPECT_TRUE(good.server_done);
    EXPECT_EQ(good.verify, 0);
    EXPECT_TRUE(good.data_echoed);
    const Outcome bad = handshake(contexts.server, contexts.client, kOtherHost);
    EXPECT_FALSE(bad.client_done);
    EXPECT_FALSE(bad.server_done);
    EXPECT_EQ(bad.verify, R_SSL_VERIFY_STATUS_HOST_MISMATCH);
}

TEST_F(TlsSharedContexts, ManyThreadsShareBothContextsWhileTheStoreChanges) {
    EXPECT_EQ(contexts.run(8, 100, true), 0);
    // Both contexts still serve a connection afterwards.
    const Outcome after = handshake(contexts.server, contexts.client, kServerHost);
    EXPECT_TRUE(after.client_done && after.server_done && after.data_echoed);
}

// ---- checks that record findings on the store's own objects ----------------

// A CA, the CA's CRL, a server certificate the CA issued for kServerHost and
// its key, made by the openssl tool; DER. The CRL is a version 1 list (no
// CRL number, no extensions), or a version 2 one with the CA's key
// identifier and a number; the CA's keyUsage may lack cRLSign.
struct CrlPki {
    bool ok = false;
    Bytes ca, crl, server_cert, server_key;
};

CrlPki make_crl_pki(bool crl_sign, bool version_2) {
    CrlPki p;
    char tmpl[] = "/tmp/halv_shared_crl_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) return p;
    const std::string d = dir;
    const std::string ossl = "cd " + d + " && openssl ";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    std::string cnf = "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ndefault_md=sha256\ndefault_crl_days=2\n";
    if (version_2)
        cnf += "crlnumber=crlnumber\ncrl_extensions=crl_ext\n[crl_ext]\nauthorityKeyIdentifier=keyid:always\n";
    p.ok = sh(ossl + "req -x509" + ec + "-keyout ca.key -subj /CN=crl-ca -days 2 -sha256 " +
              "-addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign" +
              (crl_sign ? ",cRLSign" : "") + " -out ca.pem") &&
           sh(ossl + "req" + ec + "-keyout server.key -subj /CN=crl-server -out server.csr") &&
           write_text(d + "/ext.cnf", std::string("subjectAltName=DNS:") + kServerHost +
                                          "\nextendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\n") &&
           sh(ossl +
              "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 2 -sha256 -extfile ext.cnf "
              "-outform DER -out server.der") &&
           sh(ossl + "pkcs8 -topk8 -nocrypt -in server.key -outform DER -out server.key.der") &&
           write_text(d + "/index.txt", "") && write_text(d + "/crlnumber", "01\n") && write_text(d + "/ca.cnf", cnf) &&
           sh(ossl + "ca -gencrl -batch -config ca.cnf -keyfile ca.key -cert ca.pem -out crl.pem") &&
           sh(ossl + "crl -in crl.pem -outform DER -out crl.der") &&
           sh(ossl + "x509 -in ca.pem -outform DER -out ca.der");
    if (p.ok) {
        p.ca = read_bytes(d + "/ca.der");
        p.crl = read_bytes(d + "/crl.der");
        p.server_cert = read_bytes(d + "/server.der");
        p.server_key = read_bytes(d + "/server.key.der");
    }
    sh("rm -rf " + d);
    return p;
}

// Which shared object a fixture's finding is recorded on.
enum class FindingOn { crl, anchor };

struct CrlCase {
    const char* what;
    bool crl_sign;
    bool version_2;
    FindingOn on;
    long verify; /* the verification status every handshake ends with */
};

// A version 1 CRL fails the CRL's structural checks, recorded on the CRL; a
// CA without cRLSign that signed the CRL is a finding on the CA itself.
const CrlCase kCrlCases[] = {
    {"a version 1 CRL", true, false, FindingOn::crl, R_VERIFY_STATUS_BAD_CRL},
    {"a CA without cRLSign", false, true, FindingOn::anchor, R_VERIFY_STATUS_BAD_CERT},
};

const CrlPki& crl_pki(const CrlCase& c) {
    static const CrlPki v1 = make_crl_pki(kCrlCases[0].crl_sign, kCrlCases[0].version_2);
    static const CrlPki no_crl_sign = make_crl_pki(kCrlCases[1].crl_sign, kCrlCases[1].version_2);
    return &c == &kCrlCases[0] ? v1 : no_crl_sign;
}

// One server context of a fixture and a client context that checks CRLs,
// whose store holds the fixture's CA as trust anchor and the CA's CRL. The
// test keeps a reference to both, to read what the checks recorded on them.
class CrlContexts {
public:
    bool make(R_LIB_CTX* lib, const CrlPki& p) {
        if (!p.ok || !pki().ok || R_SSL_library_init() != 0 || R_PKEY_CTX_new_ef(lib, nullptr, &pctx_) != 0)
            return false;
        server = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        client = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        if (server == nullptr || client == nullptr) return false;
        R_CERT* cert = cert_of(server, p.server_cert);
        R_PKEY* key = key_of(pctx_, p.server_key);
        R_PKEY* ecdh = key_of(pctx_, pki().ecdh_key);
        const bool served = cert != nullptr && key != nullptr && ecdh != nullptr &&
                            R_SSL_CTX_use_certificate(server, cert) == 1 &&
                            R_SSL_CTX_use_privatekey(server, key) == 1 &&
                            R_SSL_CTX_ctrl(server, R_SSL_CTX_CTRL_TMP_ECDH_256, 0, ecdh) == 1;
        R_CERT_delete(cert);
        R_PKEY_delete(&key);
        R_PKEY_delete(&ecdh);
        if (!served || R_SSL_CTX_set_verify_flags(client, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_CRL) != 0)
            return false;
        anchor = cert_of(client, p.ca);
        unsigned int used = 0;
        if (anchor == nullptr || R_CRL_from_binary_ef(lib, nullptr, 0, static_cast<unsigned int>(p.crl.size()),
                                                      p.crl.data(), &used, &crl) != 0)
            return false;
        R_CERT_STORE_CTX* store = R_SSL_CTX_get_cert_store(client);
        if (R_CERT_ctrl(anchor, R_CERT_CTRL_ADD_REF, nullptr) != 0 ||
            store_change(store, anchor, R_STORE_VALUE_TRUSTED, false) != 0 || R_CRL_up_ref(crl) != 0)
            return false;
        R_STORE_SEARCH* search = nullptr;
        int st = R_STORE_search_new(store, nullptr, &search);
        if (st == 0) st = R_STORE_search_set_field(search, R_STORE_FIELD_CRL, crl);
        if (st == 0) st = R_STORE_search_add(search);
        R_STORE_search_free(&search);
        return st == 0;
    }
    ~CrlContexts() {
        R_SSL_CTX_free(server);
        R_SSL_CTX_free(client);
        R_CERT_delete(anchor);
        R_CRL_free(crl);
        R_PKEY_CTX_delete(&pctx_);
    }

    // The records of the object that holds the fixture's findings past its
    // read position (which this moves to the end).
    std::vector<int32_t> new_findings(FindingOn on) {
        std::vector<int32_t> out;
        int32_t code = 0;
        // the loop is bounded: a list longer than this has grown without bound already
        for (int i = 0; i < 10000; ++i) {
            const int st = on == FindingOn::crl ? R_CRL_next_status(crl, 0, &code)
                                                : R_CERT_next_status(anchor, R_CERT_STATUS_ADVANCE, &code);
            if (st != 0) break;
            out.push_back(code);
        }
        return out;
    }

    // threads threads run handshakes handshakes each at once; the count of
    // handshakes that did not fail verification with verify.
    int run(int threads, int handshakes, long verify) {
        std::atomic<int> wrong{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (int i = 0; i < handshakes; ++i) {
                    const Outcome o = handshake(server, client, kServerHost);
                    if (o.client_done || o.server_done || o.verify != verify) ++wrong;
                }
                R_SSL_ERR_clear();
            });
        }
        for (std::thread& th : pool) th.join();
        return wrong.load();
    }

    R_SSL_CTX* server = nullptr;
    R_SSL_CTX* client = nullptr;
    R_CERT* anchor = nullptr;
    R_CRL* crl = nullptr;

private:
    R_PKEY_CTX* pctx_ = nullptr;
};

class TlsSharedStoreFindings : public PublicContext {
protected:
    void TearDown() override {
        R_SSL_ERR_clear();
        PublicContext::TearDown();
    }
    // Makes the contexts of case c and runs one handshake, which fails as the
    // case says; `first` gets what it recorded on the case's shared object.
    void first_findings(const CrlCase& c, CrlContexts& contexts, std::vector<int32_t>& first) {
        ASSERT_TRUE(contexts.make(lib, crl_pki(c))) << "the openssl tool could not make the fixture";
        ASSERT_EQ(contexts.run(1, 1, c.verify), 0);
        first = contexts.new_findings(c.on);
        ASSERT_FALSE(first.empty());
    }
};

// A check that fails on the same object again and again records its finding
// once: the object's status list does not grow with the handshakes that meet it.
TEST_F(TlsSharedStoreFindings, AFindingIsRecordedOnceHowEverOftenItIsMet) {
    for (const CrlCase& c : kCrlCases) {
        SCOPED_TRACE(c.what);
        CrlContexts contexts;
        std::vector<int32_t> first;
        ASSERT_NO_FATAL_FAILURE(first_findings(c, contexts, first));
        ASSERT_EQ(contexts.run(1, 40, c.verify), 0);
        EXPECT_TRUE(contexts.new_findings(c.on).empty()) << "more records after 40 more handshakes";
        int32_t last = 0;
        EXPECT_EQ(c.on == FindingOn::crl ? R_CRL_next_status(contexts.crl, R_CRL_STATUS_LAST, &last)
                                         : R_CERT_next_status(contexts.anchor, R_CERT_STATUS_LAST, &last),
                  0);
        EXPECT_EQ(last, first.back());
    }
}

// Many threads share the client context, whose checks all fail on a finding
// about the store's CRL or its trust anchor: each handshake fails as on one
// thread, and the findings are on the object once each.
TEST_F(TlsSharedStoreFindings, ManyThreadsMeetTheSameFindingsOnTheStoresObjects) {
    for (const CrlCase& c : kCrlCases) {
        SCOPED_TRACE(c.what);
        CrlContexts contexts;
        std::vector<int32_t> first;
        ASSERT_NO_FATAL_FAILURE(first_findings(c, contexts, first));
        EXPECT_EQ(contexts.run(16, 50, c.verify), 0);
        EXPECT_TRUE(contexts.new_findings(c.on).empty());
    }
}

// A certificate the toolkit signed again, then shared: many threads read its
// whole encoding at once (as the connections of a server context whose
// certificate it is write it), and every reader gets the same bytes, which
// verify with the signing key.
TEST_F(TlsSharedStoreFindings, ASignedCertificateIsReadUnchangedByManyThreads) {
    ASSERT_TRUE(pki().ok) << "the openssl tool could not make the certificates";
    R_CERT_CTX* cert_ctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cert_ctx), 0);
    ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), 0);
    R_CERT* cert = nullptr;
    unsigned int used = 0;
    ASSERT_EQ(R_CERT_from_binary(cert_ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(pki().server_cert.size()),
                                 pki().server_cert.data(), &used, &cert),
              0);
    R_PKEY* key = key_of(pctx, pki().server_key);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(R_CERT_sign(cert, key, R_CR_ID_SHA256_RSA), 0);
    const int kThreads = 8;
    const int kReads = 50;
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(R_CERT_ctrl(cert, R_CERT_CTRL_ADD_REF, nullptr), 0);
    std::vector<Bytes> seen(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) {
                R_CERT_INFO_TYPED whole{};
                if (R_CERT_get_info(cert, R_CERT_INFO_ENCODING, &whole) != 0 || whole.len == 0) {
                    ++wrong;
                    continue;
                }
                const Bytes bytes(whole.data, whole.data + whole.len);
                if (seen[t].empty()) seen[t] = bytes;
                if (bytes != seen[t]) ++wrong;
            }
            R_CERT_delete(cert);
        });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const Bytes& b : seen) EXPECT_EQ(b, seen[0]);
    // what they read is the certificate signed with the key
    R_CERT* again = nullptr;
    ASSERT_EQ(R_CERT_from_binary(cert_ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(seen[0].size()),
                                 seen[0].data(), &used, &again),
              0);
    R_PKEY* pub = nullptr;
    ASSERT_EQ(R_CERT_get_pkey(again, 0, &pub), 0);
    int verified = 0;
    EXPECT_EQ(R_CERT_verify_signature(again, pub, &verified), 0);
    EXPECT_EQ(verified, 1);
    R_PKEY_delete(&pub);
    R_CERT_delete(again);
    R_PKEY_delete(&key);
    R_CERT_delete(cert);
    R_PKEY_CTX_delete(&pctx);
    R_CERT_CTX_delete(cert_ctx);
}

// The process's default memory refuses every allocation of a thread that
// says so; the contexts and connections use a memory object of their own.
thread_local bool t_refuse_default_memory = false;

int selective_alloc(void** out, unsigned int len, R_MEM*, int flags) {
    if (t_refuse_default_memory) return R_MEM_KERR_NO_MEMORY;
    void* p = (flags & R_MEM_FLAG_ZERO) != 0 ? std::calloc(1, len != 0 ? len : 1) : std::malloc(len != 0 ? len : 1);
    if (p == nullptr) return R_MEM_KERR_NO_MEMORY;
    *out = p;
    return 0;
}
int selective_realloc(void** block, unsigned int new_len, R_MEM*, unsigned int, int) {
    if (t_refuse_default_memory) return R_MEM_KERR_NO_MEMORY;
    void* p = std::realloc(*block, new_len != 0 ? new_len : 1);
    if (p == nullptr) return R_MEM_KERR_NO_MEMORY;
    *block = p;
    return 0;
}
void selective_free(void* block, R_MEM*) { std::free(block); }
const R_MEM_METHOD kSelectiveMethod = {"selective",     nullptr,           nullptr,
                                       selective_alloc, selective_realloc, selective_free};
R_MEM g_selective_default{nullptr, &kSelectiveMethod, nullptr, 0};

// Threads whose error state cannot be made in the process's table (the
// default memory refuses them) each fall back to a queue of their own: a
// failure on one thread never turns another thread's handshake into one. A
// suite of its own, so that the process's default memory is this one.
class TlsSharedContextsWithoutThreadStates : public ::testing::Test {
protected:
    void SetUp() override {
        // The process's default memory is set once: ctest runs each suite in a process of its own, where this
        // one sets it; after another suite of the same process set it, the case cannot be made.
        static const int init = R_STATE_init(&g_selective_default);
        if (init == R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED) GTEST_SKIP() << "another suite set the default memory";
        ASSERT_EQ(init, R_ERROR_NONE);
        ASSERT_EQ(R_MEM_new_default(&mem), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new_ef(R_RES_LIST_get_default(), mem, &lib), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), R_ERROR_NONE);
        ASSERT_TRUE(contexts.make(lib));
    }
    void TearDown() override {
        contexts.release();
        R_SSL_ERR_clear();
        R_LIB_CTX_delete(lib);
        R_MEM_delete(&mem);
    }
    R_MEM* mem = nullptr;
    R_LIB_CTX* lib = nullptr;
    SharedContexts contexts;
};

TEST_F(TlsSharedContextsWithoutThreadStates, ThreadsDoNotSeeEachOthersErrors) {
    // checking the ECDSA certificate takes memory from the process's default memory, which refuses these threads
    contexts.alternate = false;
    EXPECT_EQ(contexts.run(8, 30, false, [] { t_refuse_default_memory = true; }), 0);
}

// The same, step by step: a client connection waits for the server (its class
// is "want read") on one thread while another thread's failed call puts an
// error on that thread's queue.
TEST_F(TlsSharedContextsWithoutThreadStates, AnotherThreadsFailureIsNotThisConnections) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(R_SIO_socket_nbio(fds[0], 1), 1);
    R_SSL* c = R_SSL_new(contexts.client);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(R_SSL_set_fd(c, fds[0]), 1);
    R_SSL_set_connect_state(c);

    std::atomic<int> step{0};
    int before = -1, after = -1;
    uint32_t seen = 1;
    std::thread waiting([&] {
        t_refuse_default_memory = true;
        R_SSL_ERR_clear();
        before = R_SSL_get_error(c, R_SSL_do_handshake(c));
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        after = R_SSL_get_error(c, -1);
        seen = R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr);
    });
    std::thread failing([&] {
        t_refuse_default_memory = true;
        while (step.load() != 1) std::this_thread::yield();
        EXPECT_NE(R_SSL_CTX_use_certificate(contexts.server, nullptr), 1);
        EXPECT_NE(R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr), 0u) << "the failure is on its queue";
        step = 2;
    });
    failing.join();
    waiting.join();
    EXPECT_EQ(before, R_SSL_ERROR_WANT_READ);
    EXPECT_EQ(after, R_SSL_ERROR_WANT_READ);
    EXPECT_EQ(seen, 0u);
    R_SSL_free(c);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
