// One TLS 1.2 connection reading 256 MiB from the openssl tool's server over
// loopback: our client against OpenSSL's client in the same run, both on the
// same server process, for AES-128-GCM and AES-256-GCM. Each client is timed
// by the processor time of its own thread while it reads the body (the
// handshake is left out); the fastest of the repetitions counts, and the
// ratio OpenSSL / ours is printed. The server, its key and the file it serves
// are made once outside the timed loops.
#include "source/tlsk/ssl/ssl_rec.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/tls_bench_lib.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"
#include "tests/support/peer_process.h"

namespace {

using tls_bench::thread_cpu;

constexpr size_t kBody = size_t{256} << 20;
constexpr size_t kReadBuffer = 65536;

struct Line {
    const char* label;
    const char* suite;
};
const Line kLines[] = {{"aes128_gcm", "ECDHE-RSA-AES128-GCM-SHA256"}, {"aes256_gcm", "ECDHE-RSA-AES256-GCM-SHA384"}};

// The openssl tool's server in a private folder, serving the file "body" of kBody bytes.
struct Server {
    std::string dir;
    int port = 0;
    peer_process::Process process;
    bool ok = false;
    Server() {
        char tmpl[] = "/tmp/halv-bulk-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        if (std::system(("openssl req -x509 -nodes -days 1 -subj /CN=bench -newkey rsa:2048 -keyout " + dir +
                         "/k.pem -out " + dir + "/c.pem 2>/dev/null")
                            .c_str()) != 0)
            return;
        {
            std::ofstream body(dir + "/body", std::ios::binary);
            std::vector<char> block(1 << 20);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
            for (size_t n = 0; n < kBody; n += block.size()) body.write(block.data(), static_cast<long>(block.size()));
        }
        // A port the system chooses as the server binds it, read from its log.
        const std::string log = dir + "/server.log";
        std::vector<std::string> args = {"openssl",
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:0",
                                         "-cert",
                                         dir + "/c.pem",
                                         "-key",
                                         dir + "/k.pem",
                                         "-tls1_2",
                                         "-cipher",
                                         std::string(kLines[0].suite) + ":" + kLines[1].suite,
                                         "-WWW"};
        peer_process::Process::Io io;
        // -WWW serves files relative to the working folder.
        io.folder = dir;
        io.log = log;
        if (!process.start(args, io) || (port = peer_process::accepted_port(log)) == 0) return;
        for (int i = 0; i < 100 && !ok; ++i) {
            int fd = connect_fd();
            if (fd >= 0) {
                close(fd);
                ok = true;
            } else {
                usleep(100000);
            }
        }
    }
    ~Server() {
        process.stop();
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    int connect_fd() const { return peer_process::connect_to(port); }
};

Server& server() {
    static Server s;
    return s;
}

using tls_bench::lib;

int accept_any(R_SSL*, R_CERT**, int, void*, int* status) {
    *status = 0;
    return 1;
}

const char kRequest[] = "GET /body HTTP/1.0\r\n\r\n";

// The processor seconds our client spent reading the whole reply, or -1.
double ours_once(const Line& l) {
    static std::map<std::string, R_SSL_CTX*> ctxs;
    R_SSL_CTX*& ctx = ctxs[l.label];
    if (ctx == nullptr) {
        ctx = R_SSL_CTX_new(lib(), R_SSL_TLS12_client_method());
        R_SSL_CTX_set_verify_callback(ctx, accept_any, nullptr);
    }
    int fd = server().connect_fd();
    if (fd < 0) return -1;
    R_SSL* s = R_SSL_new(ctx);
    double cpu = -1;
    if (s != nullptr && R_SSL_set_fd(s, fd) == 1 && ssl_set_cipher_list(s, l.suite) == 1) {
        R_SSL_set_connect_state(s);
        if (R_SSL_do_handshake(s) == 1 &&
            R_SSL_write(s, kRequest, static_cast<int>(sizeof kRequest - 1)) == static_cast<int>(sizeof kRequest - 1)) {
            std::vector<unsigned char> buf(kReadBuffer);
            size_t got = 0;
            double t0 = thread_cpu();
            for (int n; (n = R_SSL_read(s, buf.data(), static_cast<int>(buf.size()))) > 0;)
                got += static_cast<size_t>(n);
            double t1 = thread_cpu();
            if (got >= kBody) cpu = t1 - t0;
        }
    }
    R_SSL_free(s);
    close(fd);
    return cpu;
}

double theirs_once(const Line& l) {
    static std::map<std::string, SSL_CTX*> ctxs;
    SSL_CTX*& ctx = ctxs[l.label];
    if (ctx == nullptr) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC);
        SSL_CTX_set_cipher_list(ctx, l.suite);
    }
    int fd = server().connect_fd();
    if (fd < 0) return -1;
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    double cpu = -1;
    if (SSL_connect(s) == 1 && SSL_write(s, kRequest, static_cast<int>(sizeof kRequest - 1)) > 0) {
        std::vector<unsigned char> buf(kReadBuffer);
        size_t got = 0;
        double t0 = thread_cpu();
        for (int n; (n = SSL_read(s, buf.data(), static_cast<int>(buf.size()))) > 0;) got += static_cast<size_t>(n);
        double t1 = thread_cpu();
        if (got >= kBody) cpu = t1 - t0;
    }
    SSL_free(s);
    close(fd);
    return cpu;
}

bench_ratio::BestTimes g_best;  // fastest client processor seconds per body, by name

template <double (*Once)(const Line&)>
void Read(benchmark::State& state, const Line* l, const char* who) {
    if (!server().ok) {
        state.SkipWithError("the openssl server did not start");
        return;
    }
    for (auto _ : state) {
        double cpu = Once(*l);
        if (cpu < 0) {
            state.SkipWithError("the body did not arrive whole");
            return;
        }
        g_best.Keep(std::string(who) + "/" + l->label, cpu);
        state.SetIterationTime(cpu);
    }
    bench_ratio::CountBytes(state, kBody);
}

void Ours(benchmark::State& state, const Line* l) { Read<ours_once>(state, l, "Ours"); }
void OpenSsl(benchmark::State& state, const Line* l) { Read<theirs_once>(state, l, "OpenSsl"); }

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    server();
    tls_bench::register_sides(kLines, Ours, OpenSsl, [](benchmark::internal::Benchmark* b) {
        b->Iterations(1)->Repetitions(5)->UseManualTime();
    });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf(
        "\nClient bulk read of 256 MiB from openssl s_server, CPU relative to OpenSSL's client "
        "(OpenSSL / ours, fastest repetition; target >= 1.0)\n");
    tls_bench::print_sides(g_best, kLines, 12, 1);
    benchmark::Shutdown();
    return 0;
}
