// A TLS 1.2 server over the toolkit's public interface for probe scripts that
// act as the client: it serves one loopback connection after another with the
// certificates and keys it is given, answers whatever request arrives with a
// short HTTP reply, then sends close_notify. Sessions are cached across
// connections, so resumption can be probed.
//
//   tls_probe_server PORT_FILE SUITES CERT.der KEY.der [CERT.der KEY.der ...]
//
// SUITES is the server's suite list (names joined by ':'), in its order of
// preference: the probes offer suites outside the default list, which keeps
// to the strongest ones of TLS 1.2. Setting it, and a shutdown that does not
// wait for the client's close_notify, reach past the public interface.
// It listens on an unused port of 127.0.0.1, writes the port number to
// PORT_FILE once it accepts, and runs until it is killed. Keys are PKCS#8
// DER; the first EC key also serves as the ECDHE curve choice (P-256), and the
// server holds the 2048-bit named DH group.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "source/tlsk/ssl/ssl_rec.h"

namespace {

// A connection that stalls is dropped after this long, so a probe that waits for
// the server to act on a half-sent message cannot hold up the next probe.
constexpr int kIdleSeconds = 10;
constexpr int32_t kNamedDh2048 = 256;
constexpr size_t kMaxRequest = 65536;

std::vector<unsigned char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Prints and clears the error queue of the thread, prefixed by what failed.
void report(const char* what) {
    std::fprintf(stderr, "%s:", what);
    const char* file = nullptr;
    int line = 0;
    for (uint32_t e; (e = R_SSL_ERR_peek(1, &file, &line, nullptr, nullptr)) != 0;) {
        const char* reason = R_SSL_ERR_reason_text(e);
        std::fprintf(stderr, " [%s]", reason != nullptr ? reason : "?");
    }
    std::fprintf(stderr, "\n");
}

struct Server {
    R_LIB_CTX* lib = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    R_SSL_CTX* ctx = nullptr;
    const char* suites = nullptr;
    std::vector<R_PKEY*> keys;
    std::vector<R_CERT*> certs;

    ~Server() {
        R_SSL_CTX_free(ctx);
        for (R_CERT* c : certs) R_CERT_delete(c);
        for (R_PKEY*& k : keys) R_PKEY_delete(&k);
        R_PKEY_CTX_delete(&pctx);
        R_LIB_CTX_delete(lib);
    }

    bool init() {
        if (R_STATE_init_defaults() != 0 || R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib) != 0 ||
            R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()) != 0)
            return false;
        R_SSL_library_init();
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        if (ctx == nullptr || R_PKEY_CTX_new_ef(lib, nullptr, &pctx) != 0) return false;
        R_PKEY* dh = nullptr;
        int32_t named = kNamedDh2048;
        bool ok = R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_DH, &dh) == 0 &&
                  R_PKEY_set_info(dh, R_PKEY_INFO_ID_NAMED_PARAMS, &named) == 0 &&
                  R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_TMP_DH, 0, dh) == 1;
        R_PKEY_delete(&dh);
        return ok;
    }

    bool add(const char* cert_path, const char* key_path, bool* ecdh_set) {
        std::vector<unsigned char> cb = read_file(cert_path), kb = read_file(key_path);
        R_CERT_CTX* cctx = nullptr;
        R_PKEY* key = nullptr;
        R_CERT* cert = nullptr;
        unsigned int used = 0;
        if (cb.empty() || kb.empty() || R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx) != 0) return false;
        if (R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(kb.size()), kb.data(),
                                  &used, &key) != 0)
            return false;
        keys.push_back(key);
        if (R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(cb.size()), cb.data(), &used,
                               &cert) != 0)
            return false;
        certs.push_back(cert);
        if (R_SSL_CTX_use_certificate(ctx, cert) != 1 || R_SSL_CTX_use_privatekey(ctx, key) != 1) return false;
        if (!*ecdh_set && R_PKEY_get_type(key) == R_PKEY_TYPE_ECC) {
            if (R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_TMP_ECDH_256, 0, key) != 1) return false;
            *ecdh_set = true;
        }
        return true;
    }

    // One connection: the handshake, a request, the reply and close_notify.
    void serve(int fd) {
        timeval idle = {kIdleSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
        R_SSL* s = R_SSL_new(ctx);
        if (s == nullptr || R_SSL_set_fd(s, fd) != 1 || ssl_set_cipher_list(s, suites) != 1) {
            report("connection");
            R_SSL_free(s);
            return;
        }
        R_SSL_set_accept_state(s);
        // close_notify ends the reply, as a web server's does; the client's answer is not waited for.
        s->options[SSL_OPT_D] |= R_SSL_OP_D_NO_WAIT_SHUTDOWN;
        if (R_SSL_do_handshake(s) != 1) {
            report("handshake");
            R_SSL_free(s);
            return;
        }
        std::string request;
        char buf[4096];
        // The request ends at an empty line, with or without carriage returns.
        while (request.find("\r\n\r\n") == std::string::npos && request.find("\n\n") == std::string::npos &&
               request.size() < kMaxRequest) {
            int n = R_SSL_read(s, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        if (!request.empty()) {
            static const char kReply[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nok\n";
            if (R_SSL_write(s, kReply, static_cast<int>(sizeof kReply - 1)) <= 0) report("write");
        } else {
            report("read");
        }
        R_SSL_shutdown(s);
        R_SSL_free(s);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 3) % 2 != 0) {
        std::fprintf(stderr, "usage: %s PORT_FILE SUITES CERT.der KEY.der [CERT.der KEY.der ...]\n", argv[0]);
        return 2;
    }
    Server server;
    server.suites = argv[2];
    if (!server.init()) {
        report("set-up");
        return 1;
    }
    bool ecdh_set = false;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!server.add(argv[i], argv[i + 1], &ecdh_set)) {
            report(argv[i]);
            return 1;
        }
    }
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 16) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    {
        std::string tmp = std::string(argv[1]) + ".tmp";
        std::ofstream(tmp) << ntohs(a.sin_port) << "\n";
        if (std::rename(tmp.c_str(), argv[1]) != 0) {
            std::perror("port file");
            return 1;
        }
    }
    for (;;) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        server.serve(fd);
        close(fd);
    }
}
