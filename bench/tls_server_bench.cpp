// Server TLS 1.2 handshakes against OpenSSL's client over memory channels:
// our server and OpenSSL's server in the same run, each timed by the
// processor time of its own calls only (the client's share is left out),
// full handshakes with RSA-2048 and ECDSA P-256 keys and resumed ones; and a
// session-cache lookup at two cache sizes. Keys, certificates, contexts and
// the resumed session are made once outside the timed loops.
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "source/tlsk/ssl/ssl_srvr.h"

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/tls_bench_lib.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tls_bench::move;
using tls_bench::self_signed;
using tls_bench::thread_cpu;

constexpr char kKeyUsage[] = "digitalSignature,keyEncipherment";

// One benchmark case. The label becomes the last part of the name its time is kept under, suite is
// the one cipher the client offers, ec_key picks the EC or the RSA server context, and resumed
// asks for an untimed first handshake whose session the timed ones reuse.
struct Line {
    const char* label;
    const char* suite;
    bool ec_key;
    bool resumed;
};
const Line kLines[] = {{"ECDHE-RSA-2048-P256", "ECDHE-RSA-AES128-GCM-SHA256", false, false},
                       {"ECDHE-ECDSA-P256", "ECDHE-ECDSA-AES128-GCM-SHA256", true, false},
                       {"Resumed-RSA-2048", "ECDHE-RSA-AES128-GCM-SHA256", false, true},
                       {"Resumed-ECDSA-P256", "ECDHE-ECDSA-AES128-GCM-SHA256", true, true}};

// The contexts that every handshake shares. There is no destructor: they stay in use until the
// process ends.
struct Shared {
    R_LIB_CTX* lib = nullptr;
    R_SSL_CTX* ours_rsa = nullptr;
    R_SSL_CTX* ours_ec = nullptr;
    SSL_CTX* rsa_server = nullptr;
    SSL_CTX* ec_server = nullptr;
    SSL_CTX* client = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    Shared() {
        lib = tls_bench::lib();
        // Must come before the our_server calls below, since ours_key decodes the private keys
        // through pctx.
        R_PKEY_CTX_new_ef(lib, nullptr, &pctx);
        EVP_PKEY* rsa = EVP_RSA_gen(2048);
        EVP_PKEY* ec = EVP_EC_gen("P-256");
        // keyUsage allows signing: an EC key then authenticates ECDSA suites
        X509* rsa_cert = self_signed(rsa, kKeyUsage);
        X509* ec_cert = self_signed(ec, kKeyUsage);
        rsa_server = server(rsa, rsa_cert);
        ec_server = server(ec, ec_cert);
        ours_rsa = our_server(rsa, rsa_cert, ec);
        ours_ec = our_server(ec, ec_cert, ec);
        client = SSL_CTX_new(TLS_client_method());
        // Minimum and maximum together pin TLS 1.2. SSL_set_cipher_list does not govern TLS 1.3
        // suites, so without the pin the client would offer more than the suite of its line.
        SSL_CTX_set_min_proto_version(client, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
        // Without tickets a session can resume only by its id, so the resumed lines exercise the
        // server's session cache.
        SSL_CTX_set_options(client, SSL_OP_NO_TICKET);
        SSL_CTX_set1_groups_list(client, "P-256");
        SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT);
    }
    static SSL_CTX* server(EVP_PKEY* key, X509* cert) {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        SSL_CTX_use_certificate(c, cert);
        SSL_CTX_use_PrivateKey(c, key);
        SSL_CTX_set1_groups_list(c, "P-256");
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
        return c;
    }
    // Carries an OpenSSL key over to our library by encoding it as PKCS#8 DER and decoding that.
    // The result is null if the encoding came out empty; otherwise the caller owns it and must
    // delete it.
    R_PKEY* ours_key(EVP_PKEY* key) const {
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
        Bytes der = bench_ratio::OpenSslDer(i2d_PKCS8_PRIV_KEY_INFO, p8);
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        if (!der.empty())
            R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()), der.data(),
                                  &used, &k);
        PKCS8_PRIV_KEY_INFO_free(p8);
        return k;
    }
    // Builds our counterpart of server() from the same key and certificate. The ecdh key goes in
    // separately, through the TMP_ECDH_256 control; both contexts get the EC key there, whatever
    // key their certificate has.
    R_SSL_CTX* our_server(EVP_PKEY* key, X509* cert, EVP_PKEY* ecdh) const {
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        R_CERT_CTX* cctx = nullptr;
        R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx);
        Bytes der = bench_ratio::OpenSslDer(i2d_X509, cert);
        R_CERT* c = nullptr;
        unsigned int used = 0;
        R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used, &c);
        R_PKEY* k = ours_key(key);
        R_PKEY* e = ours_key(ecdh);
        R_SSL_CTX_use_certificate(ctx, c);
        R_SSL_CTX_use_privatekey(ctx, k);
        R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_TMP_ECDH_256, 0, e);
        // The local handles are given up here, after ctx has been handed all three; only ctx goes
        // back to the caller.
        R_CERT_delete(c);
        R_PKEY_delete(&k);
        R_PKEY_delete(&e);
        return ctx;
    }
};

// Built on the first call. main makes that call before any benchmark runs, so key generation stays
// out of the measurements.
Shared& shared() {
    static Shared s;
    return s;
}

SSL* new_client(const Line& l, SSL_SESSION* sess) {
    SSL* c = SSL_new(shared().client);
    SSL_set_cipher_list(c, l.suite);
    // The connection takes ownership of both channels, so SSL_free releases them too.
    SSL_set_bio(c, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    // With -1 an empty channel reads as "try again later" and not as end of file, so a handshake
    // call returns and can be continued once the peer's bytes are moved in.
    BIO_set_mem_eof_return(SSL_get_rbio(c), -1);
    SSL_set_connect_state(c);
    // OpenSSL takes a reference of its own here, so the caller can pass the same session to one
    // client after another.
    if (sess != nullptr) SSL_set_session(c, sess);
    return c;
}

// One handshake of an OpenSSL client against our server; the server's CPU seconds (negative: not completed).
double ours_once(const Line& l, SSL_SESSION* sess, SSL_SESSION** out_sess) {
    SSL* c = new_client(l, sess);
    R_SSL* s = R_SSL_new(l.ec_key ? shared().ours_ec : shared().ours_rsa);
    R_BIO* in = R_BIO_new_mem();
    R_BIO* out = R_BIO_new_mem();
    R_SSL_set_bio(s, in, out);
    R_SSL_set_accept_state(s);
    double cpu = 0;
    bool done = false;
    // A full handshake needs three rounds: hello and the server's flight, then the client's key
    // exchange and Finished answered by the server's Finished, then the client reading that. A
    // resumed one needs two. The bound of 16 ends a handshake that makes no progress.
    for (int round = 0; round < 16 && !done; ++round) {
        int theirs = SSL_do_handshake(c);
        move(SSL_get_wbio(c), in);
        // The clock is read right around the server's call, so moving bytes and the client's work
        // are not counted.
        double t0 = thread_cpu();
        int ret = R_SSL_do_handshake(s);
        cpu += thread_cpu() - t0;
        move(out, SSL_get_rbio(c));
        if (ret == 1 && theirs == 1) done = true;
    }
    // This adds a reference, which the caller must release with SSL_SESSION_free.
    if (out_sess != nullptr) *out_sess = SSL_get1_session(c);
    // A server that does not find the session falls back to a full handshake, which also
    // completes; counting it would pass off a full handshake's time as a resumed one.
    if (sess != nullptr && !ssl_srvr_session_reused(s)) done = false;
    // A client freed without its close_notify drops its session.
    SSL_shutdown(c);
    R_SSL_free(s);
    SSL_free(c);
    return done ? cpu : -1;
}

// The same rounds and clock readings as ours_once, with OpenSSL on both ends, so the two results
// compare directly.
double theirs_once(const Line& l, SSL_SESSION* sess, SSL_SESSION** out_sess) {
    SSL* c = new_client(l, sess);
    SSL* s = SSL_new(l.ec_key ? shared().ec_server : shared().rsa_server);
    SSL_set_bio(s, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    BIO_set_mem_eof_return(SSL_get_rbio(s), -1);
    SSL_set_accept_state(s);
    double cpu = 0;
    bool done = false;
    for (int round = 0; round < 16 && !done; ++round) {
        int theirs = SSL_do_handshake(c);
        move(SSL_get_wbio(c), SSL_get_rbio(s));
        double t0 = thread_cpu();
        int ret = SSL_do_handshake(s);
        cpu += thread_cpu() - t0;
        move(SSL_get_wbio(s), SSL_get_rbio(c));
        if (ret == 1 && theirs == 1) done = true;
    }
    if (out_sess != nullptr) *out_sess = SSL_get1_session(c);
    if (sess != nullptr && !SSL_session_reused(s)) done = false;
    SSL_shutdown(c);
    // OpenSSL's server also removes a session from its cache when the connection is freed without
    // a close_notify sent, and the next resumption would then miss.
    SSL_shutdown(s);
    SSL_free(s);
    SSL_free(c);
    return done ? cpu : -1;
}

bench_ratio::BestTimes g_best;  // fastest server CPU seconds per handshake, by name

template <double (*Once)(const Line&, SSL_SESSION*, SSL_SESSION**)>
void Handshake(benchmark::State& state, const Line* l, const char* who) {
    SSL_SESSION* sess = nullptr;
    // Only a resumed line fills sess; for a full one it stays null and each iteration negotiates
    // from scratch.
    if (l->resumed && Once(*l, nullptr, &sess) < 0) {
        state.SkipWithError("first handshake did not complete");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        double cpu = Once(*l, sess, nullptr);
        if (cpu < 0) {
            state.SkipWithError("handshake did not complete");
            break;
        }
        // The benchmark loop is not paused for the client, so the framework's own time covers both
        // ends; this sum has the server's share alone.
        total += cpu;
    }
    SSL_SESSION_free(sess);
    // Keeps the mean per handshake of this repetition, under a name such as
    // "Ours/Resumed-RSA-2048".
    g_best.Keep(std::string(who) + "/" + l->label, total / static_cast<double>(state.iterations()));
}

void Ours(benchmark::State& state, const Line* l) { Handshake<ours_once>(state, l, "Ours"); }
void OpenSsl(benchmark::State& state, const Line* l) { Handshake<theirs_once>(state, l, "OpenSsl"); }

// Lookups of a cached id in a cache of n sessions.
void CacheLookup(benchmark::State& state) {
    R_SSL_CTX* ctx = R_SSL_CTX_new(shared().lib, R_SSL_TLS12_server_method());
    long n = state.range(0);
    // One more than the n sessions added, so filling the cache does not reach its limit.
    R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_SET_CACHE_SIZE, n + 1, nullptr);
    std::vector<R_SSL_SESSION*> kept;
    for (long i = 0; i < n; ++i) {
        R_SSL_SESSION* sess = SSL_SESSION_NEW(nullptr);
        sess->version = 0x0303;
        // a session resumes under a suite: the lookup wants its descriptor
        static const unsigned char kSuite[2] = {0xC0, 0x2F};
        sess->cipher = ssl_suite_from_bytes(kSuite);
        sess->cipher_id = sess->cipher != nullptr ? sess->cipher->id : 0;
        // The id has to be set before the session is added, because the lookups below go by it.
        ssl_sess_new_id(ctx, sess);
        ssl_ctx_add_session(ctx, sess);
        // Keeps an evenly spread sample of at most 64 sessions to look up. For n = 100 the step is
        // 100 / 64 + 1 = 2 and 50 are kept; for 100000 it is 1563 and 64 are kept. Index 0 is
        // among them, so the modulo below has a nonzero divisor.
        if (i % (n / 64 + 1) == 0)
            kept.push_back(sess);
        else
            ssl_session_free(sess);
    }
    size_t i = 0;
    for (auto _ : state) {
        R_SSL_SESSION* want = kept[i++ % kept.size()];
        R_SSL_SESSION* got =
            ssl_ctx_lookup_session(ctx, nullptr, 0x0303, want->session_id, want->session_id_len, nullptr, 0);
        if (got != want) state.SkipWithError("lookup missed");
        // Each result is released in its own iteration, so the time per lookup includes that
        // release.
        ssl_session_free(got);
    }
    for (R_SSL_SESSION* s : kept) ssl_session_free(s);
    R_SSL_CTX_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
    shared();
    // Each repetition offers its mean to g_best, and the table at the end uses the fastest.
    tls_bench::register_sides(kLines, Ours, OpenSsl, [](benchmark::internal::Benchmark* b) { b->Repetitions(5); });
    // This case has no OpenSSL side and puts nothing in g_best, so it shows in the framework's
    // output but not in the ratio table.
    benchmark::RegisterBenchmark("CacheLookup", CacheLookup)->Arg(100)->Arg(100000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf(
        "\nServer handshake CPU relative to OpenSSL's server (OpenSSL / ours, fastest repetition; target >= 0.8 "
        "full, >= 0.9 resumed)\n");
    // Has to follow the run, which is what fills g_best.
    tls_bench::print_sides(g_best, kLines, 22, 3);
    benchmark::Shutdown();
    return 0;
}
