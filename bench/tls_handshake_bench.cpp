// Full TLS 1.2 handshakes against an OpenSSL server over memory channels:
// our client and OpenSSL's client in the same run, each timed by the
// processor time of its own calls only (the server's share is left out).
// Keys, certificates and contexts are made once outside the timed loop.
#include "source/tlsk/ssl/ssl_rec.h"

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/tls_bench_lib.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tls_bench::move;
using tls_bench::self_signed;
using tls_bench::thread_cpu;

// One kind of handshake. ec_key picks the server context and has to agree with the suite: an
// ECDHE-ECDSA suite needs the EC certificate, the RSA suites the RSA one.
struct Line {
    const char* label;
    const char* suite;
    bool ec_key;
};
// The registered benchmarks keep pointers to these entries, so the array has to outlive the run.
const Line kLines[] = {{"ECDHE-RSA-2048-P256", "ECDHE-RSA-AES128-GCM-SHA256", false},
                       {"ECDHE-ECDSA-P256", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
                       {"DHE-RSA-2048", "DHE-RSA-AES128-GCM-SHA256", false}};

struct Shared {
    R_LIB_CTX* lib = nullptr;
    R_SSL_CTX* ours = nullptr;
    SSL_CTX* rsa_server = nullptr;
    SSL_CTX* ec_server = nullptr;
    SSL_CTX* client = nullptr;
    Shared() {
        lib = tls_bench::lib();
        ours = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        // The server's certificate is self-signed and would not chain to a trusted root. OpenSSL's
        // client context does not verify by default either, so neither side pays for a chain
        // check.
        R_SSL_CTX_set_verify_mode(ours, R_SSL_VERIFY_NONE);
        EVP_PKEY* rsa = EVP_RSA_gen(2048);
        EVP_PKEY* ec = EVP_EC_gen("P-256");
        rsa_server = server(rsa);
        ec_server = server(ec);
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(client, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
        SSL_CTX_set_options(client, SSL_OP_NO_TICKET);
        SSL_CTX_set1_groups_list(client, "P-256:P-384:P-521");
    }
    static SSL_CTX* server(EVP_PKEY* key) {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        // With tickets off here and the session cache off below, no session can be resumed and
        // each handshake is a full one.
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        SSL_CTX_use_certificate(c, self_signed(key));
        SSL_CTX_use_PrivateKey(c, key);
        // Lets OpenSSL choose the Diffie-Hellman parameters to suit the strength of the
        // certificate key; the DHE line needs them.
        SSL_CTX_set_dh_auto(c, 1);
        // With one group allowed, the ECDHE lines run on P-256 whatever else the client offers.
        SSL_CTX_set1_groups_list(c, "P-256");
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        return c;
    }
};

Shared& shared() {
    static Shared s;
    return s;
}

SSL* new_server(const Line& l) {
    SSL* s = SSL_new(l.ec_key ? shared().ec_server : shared().rsa_server);
    // The server accepts one suite, and this is what decides the suite for our client, which
    // Ours() gives no list of its own.
    SSL_set_cipher_list(s, l.suite);
    SSL_set_bio(s, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    // An empty channel then reads as "try again" and not as the end of the stream, so
    // SSL_do_handshake can return midway and go on in the next round.
    BIO_set_mem_eof_return(SSL_get_rbio(s), -1);
    SSL_set_accept_state(s);
    return s;
}

bench_ratio::BestTimes g_best;  // fastest client CPU seconds per handshake, by name

void Ours(benchmark::State& state, const Line* l) {
    Shared& sh = shared();
    double client = 0;
    for (auto _ : state) {
        SSL* srv = new_server(*l);
        R_SSL* c = R_SSL_new(sh.ours);
        R_BIO* in = R_BIO_new_mem();
        R_BIO* out = R_BIO_new_mem();
        R_SSL_set_bio(c, in, out);
        R_SSL_set_connect_state(c);
        bool done = false;
        // A full TLS 1.2 handshake calls the client three times: for its hello, for its key
        // exchange and Finished, and for reading the server's Finished. The limit of 16 ends a
        // handshake that makes no progress.
        for (int round = 0; round < 16 && !done; ++round) {
            double t0 = thread_cpu();
            int ret = R_SSL_do_handshake(c);
            // The clock is read right around the client's call, so moving the bytes and the
            // server's work stay out of the sum.
            client += thread_cpu() - t0;
            move(out, SSL_get_rbio(srv));
            SSL_do_handshake(srv);
            move(SSL_get_wbio(srv), in);
            if (ret == 1) done = true;
        }
        if (!done) state.SkipWithError("handshake did not complete");
        R_SSL_free(c);
        SSL_free(srv);
    }
    // The library may call this function several times, for trial runs and repetitions. Each call
    // hands in its mean: 0.5 s over 1000 handshakes counts as 0.0005 s.
    g_best.Keep(std::string("Ours/") + l->label, client / static_cast<double>(state.iterations()));
}

void OpenSsl(benchmark::State& state, const Line* l) {
    Shared& sh = shared();
    double client = 0;
    for (auto _ : state) {
        SSL* srv = new_server(*l);
        SSL* c = SSL_new(sh.client);
        SSL_set_cipher_list(c, l->suite);
        SSL_set_bio(c, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        BIO_set_mem_eof_return(SSL_get_rbio(c), -1);
        SSL_set_connect_state(c);
        bool done = false;
        for (int round = 0; round < 16 && !done; ++round) {
            double t0 = thread_cpu();
            int ret = SSL_do_handshake(c);
            client += thread_cpu() - t0;
            move(SSL_get_wbio(c), SSL_get_rbio(srv));
            SSL_do_handshake(srv);
            move(SSL_get_wbio(srv), SSL_get_rbio(c));
            if (ret == 1) done = true;
        }
        if (!done) state.SkipWithError("handshake did not complete");
        SSL_free(c);
        SSL_free(srv);
    }
    g_best.Keep(std::string("OpenSsl/") + l->label, client / static_cast<double>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    // Makes the keys and contexts before a benchmark starts.
    shared();
    // The library's own table also contains the server's share; the summary below uses g_best
    // instead.
    tls_bench::register_sides(kLines, Ours, OpenSsl, [](benchmark::internal::Benchmark* b) { b->Repetitions(5); });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf(
        "\nFull-handshake client CPU relative to OpenSSL's client (OpenSSL / ours, fastest repetition; "
        "target >= 0.8)\n");
    tls_bench::print_sides(g_best, kLines, 22, 3);
    benchmark::Shutdown();
    return 0;
}
