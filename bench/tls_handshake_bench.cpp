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

#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

X509* self_signed(EVP_PKEY* key) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_sign(x, key, EVP_sha256());
    return x;
}

struct Line {
    const char* label;
    const char* suite;
    bool ec_key;
};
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
        R_STATE_init_defaults();
        R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib);
        R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto());
        R_SSL_library_init();
        ours = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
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
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        SSL_CTX_use_certificate(c, self_signed(key));
        SSL_CTX_use_PrivateKey(c, key);
        SSL_CTX_set_dh_auto(c, 1);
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
    SSL_set_cipher_list(s, l.suite);
    SSL_set_bio(s, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    BIO_set_mem_eof_return(SSL_get_rbio(s), -1);
    SSL_set_accept_state(s);
    return s;
}

void move(BIO* from, R_BIO* to) {
    unsigned char buf[8192];
    int n;
    while ((n = BIO_read(from, buf, sizeof buf)) > 0) R_BIO_write(to, buf, n);
}

void move(R_BIO* from, BIO* to) {
    unsigned char buf[8192];
    int n;
    while ((n = R_BIO_read(from, buf, sizeof buf)) > 0) BIO_write(to, buf, n);
}

void move(BIO* from, BIO* to) {
    unsigned char buf[8192];
    int n;
    while ((n = BIO_read(from, buf, sizeof buf)) > 0) BIO_write(to, buf, n);
}

std::map<std::string, double> g_best;  // fastest client CPU seconds per handshake, by name

void keep(const std::string& name, double per) {
    auto it = g_best.find(name);
    if (it == g_best.end() || per < it->second) g_best[name] = per;
}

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
        for (int round = 0; round < 16 && !done; ++round) {
            double t0 = thread_cpu();
            int ret = R_SSL_do_handshake(c);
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
    keep(std::string("Ours/") + l->label, client / static_cast<double>(state.iterations()));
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
    keep(std::string("OpenSsl/") + l->label, client / static_cast<double>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    shared();
    for (const Line& l : kLines) {
        benchmark::RegisterBenchmark((std::string("Ours/") + l.label).c_str(), Ours, &l)->Repetitions(5);
        benchmark::RegisterBenchmark((std::string("OpenSsl/") + l.label).c_str(), OpenSsl, &l)->Repetitions(5);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf(
        "\nFull-handshake client CPU relative to OpenSSL's client (OpenSSL / ours, fastest repetition; "
        "target >= 0.8)\n");
    for (const Line& l : kLines) {
        double ours = g_best[std::string("Ours/") + l.label];
        double ossl = g_best[std::string("OpenSsl/") + l.label];
        if (ours > 0 && ossl > 0)
            std::printf("%-22s ours %.3f ms, OpenSSL %.3f ms: %.2fx\n", l.label, ours * 1e3, ossl * 1e3, ossl / ours);
    }
    benchmark::Shutdown();
    return 0;
}
