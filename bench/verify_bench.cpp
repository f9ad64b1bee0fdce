// Path verification: a three-certificate RSA-2048 chain (leaf and CA
// presented, the root in a store of 100 trust anchors) built and checked
// end to end, against OpenSSL's X509_verify_cert over the same certificates
// and an X509_STORE of the same anchors (at least 0.8 times OpenSSL's speed);
// and the engine's own work with the signature checks switched off (target
// under 20 us a chain). Keys, certificates and both stores are made once
// outside the timed loops.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"
#include "r_store.h"
#include "r_verify.h"

namespace {

using Bytes = std::vector<unsigned char>;
// This count includes the chain's own root, so the Fixture loop makes 99 filler anchors and puts
// the root at index 50, in the middle of the insertion order.
constexpr int kAnchors = 100;
// The same instant is written twice, as text for our verifier and as a time_t for OpenSSL. The two
// have to change together and stay inside the 2020 to 2040 validity that make() writes, or one
// side stops verifying.
constexpr const char* kTime = "20300101000000Z";
constexpr time_t kTimeT = 1893456000;  // 2030-01-01T00:00:00Z

// Builds and signs one certificate. A null issuer_x means self-signed, in which case the
// certificate serves as its own issuer for the extensions. The caller owns the result and has to
// pass the signer that belongs to the issuer name, since nothing here compares them.
X509* make(const std::string& subject, const std::string& issuer, EVP_PKEY* key, EVP_PKEY* signer, X509* issuer_x,
           bool ca, long serial) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* s = X509_NAME_new();
    X509_NAME_add_entry_by_txt(s, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1,
                               0);
    X509_NAME* i = X509_NAME_new();
    X509_NAME_add_entry_by_txt(i, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(issuer.c_str()), -1, -1,
                               0);
    X509_set_subject_name(x, s);
    X509_set_issuer_name(x, i);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "20200101000000Z");
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x), "20400101000000Z");
    // The key goes in before the extensions because the "hash" subject key identifier is computed
    // from the public key already in the certificate.
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer_x != nullptr ? issuer_x : x, x, nullptr, nullptr, 0);
    // The order matters: a root's authority key identifier is taken from its own subject key
    // identifier, which must therefore have been added by an earlier pass of the loop.
    const char* exts[][2] = {{"basicConstraints", ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
                             {"keyUsage", ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
                             {"subjectKeyIdentifier", "hash"},
                             {"authorityKeyIdentifier", "keyid:always"}};
    for (auto& e : exts) {
        X509_EXTENSION* ex = X509V3_EXT_conf(nullptr, &ctx, e[0], e[1]);
        if (ex != nullptr) {
            // X509_add_ext stores a copy, so the extension made here is still ours to free.
            X509_add_ext(x, ex, -1);
            X509_EXTENSION_free(ex);
        }
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above; a later change to one of them would invalidate it.
    X509_sign(x, signer, EVP_sha256());
    // The setters copied both names into the certificate, so these originals are released here.
    X509_NAME_free(s);
    X509_NAME_free(i);
    return x;
}

Bytes der(X509* x) { return bench_ratio::OpenSslDer(i2d_X509, x); }

// Holds both sides' view of the same certificates, so that the two verifiers differ in code and
// not in input. It has no destructor: the one instance, made in fx(), serves the whole process.
struct Fixture {
    // OpenSSL side
    X509* root = nullptr;
    X509* ca = nullptr;
    X509* leaf = nullptr;
    X509_STORE* ossl_store = nullptr;
    STACK_OF(X509) * untrusted = nullptr;
    // ours
    R_LIB_CTX* lib = nullptr;
    R_CERT_CTX* cctx = nullptr;
    R_CERT_STORE_CTX* store = nullptr;
    R_CERT* presented[2] = {nullptr, nullptr};
    R_VERIFY_CTX* vctx = nullptr;
    R_VERIFY_CTX* vctx_nosig = nullptr;

    // Parses DER into our certificate type under the shared cctx, which must exist first. The
    // result stays null if the call sets nothing.
    R_CERT* decode(const Bytes& d) {
        R_CERT* c = nullptr;
        unsigned int used = 0;
        R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(d.size()), d.data(), &used, &c);
        return c;
    }
    // Enters a certificate through a search object that carries two fields, the certificate and
    // its trusted value. That value is what makes the entry an anchor rather than just a stored
    // certificate.
    void add(R_CERT* c) {
        R_STORE_SEARCH* s = nullptr;
        R_STORE_search_new(store, nullptr, &s);
        R_STORE_search_set_field(s, R_STORE_FIELD_CERT, c);
        int32_t v = R_STORE_VALUE_TRUSTED;
        R_STORE_search_set_field(s, R_STORE_FIELD_VALUE, &v);
        R_STORE_search_add(s);
        R_STORE_search_free(&s);
    }

    Fixture() {
        bench_ratio::crypto_lib(&lib);
        R_CERT_CTX_new(lib, 0, 0, &cctx);
        R_CERT_STORE_CTX_new_ef(lib, nullptr, &store);
        ossl_store = X509_STORE_new();
        EVP_PKEY* rk = EVP_RSA_gen(2048);
        EVP_PKEY* ck = EVP_RSA_gen(2048);
        EVP_PKEY* lk = EVP_RSA_gen(2048);
        // Created top down, since each certificate needs its issuer's key to sign it and its
        // issuer's certificate for the authority key identifier. Serials 1 to 3 stay clear of the
        // fillers' 100 to 199.
        root = make("Bench Root 50", "Bench Root 50", rk, rk, nullptr, true, 1);
        ca = make("Bench CA", "Bench Root 50", ck, rk, root, true, 2);
        leaf = make("bench.example", "Bench CA", lk, ck, ca, false, 3);
        // 99 further anchors of other names (EC keys: their generation is quick), the chain's root among them
        for (int i = 0; i < kAnchors; ++i) {
            X509* a = root;
            EVP_PKEY* k = nullptr;
            // At i = 50 the real root is added in place of a filler, so the name "Bench Root 50"
            // occurs once in each store.
            if (i != kAnchors / 2) {
                k = EVP_EC_gen("P-256");
                const std::string n = "Bench Root " + std::to_string(i);
                a = make(n, n, k, k, nullptr, true, 100 + i);
            }
            X509_STORE_add_cert(ossl_store, a);
            add(decode(der(a)));
            // The OpenSSL store holds its own reference and our store got a separately decoded
            // copy, so a filler can go now. The root is kept in the fixture. For the root k is
            // null, which EVP_PKEY_free accepts.
            if (a != root) X509_free(a);
            EVP_PKEY_free(k);
        }
        untrusted = sk_X509_new_null();
        // The stack takes no reference of its own, so ca has to outlive it.
        sk_X509_push(untrusted, ca);
        // Leaf first, then its issuer; ours_once passes this array with a length of 2.
        presented[0] = decode(der(leaf));
        presented[1] = decode(der(ca));
        R_VERIFY_CTX_new(lib, nullptr, &vctx);
        R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_TIME, kTime);
        R_VERIFY_CTX_new(lib, nullptr, &vctx_nosig);
        R_VERIFY_CTX_set_info(vctx_nosig, R_VERIFY_CTX_INFO_TIME, kTime);
        // Clears just the signature bit from the default flags, so the other default checks still
        // run and are what the second benchmark times.
        R_VERIFY_CTX_set_flags(vctx_nosig, R_VERIFY_FLAGS_DEFAULT & ~static_cast<uint32_t>(R_VERIFY_FLAG_SIGNATURE));
        EVP_PKEY_free(rk);
        EVP_PKEY_free(ck);
        EVP_PKEY_free(lk);
    }
};

// The static is built on the first call, key generation included. main calls this in its setup
// step so that the cost stays out of the timings; later calls just return the reference.
Fixture& fx() {
    static Fixture f;
    return f;
}

// One complete verification, with the state's creation and release inside the timed work, as
// openssl_once does with its own context. ok starts at 0, so a run that yields no result counts as
// not verified.
int ours_once(R_VERIFY_CTX* ctx) {
    R_VERIFY_STATE* st = nullptr;
    int ok = 0;
    R_VERIFY_STATE_new(ctx, nullptr, &st);
    R_VERIFY_STATE_run(st, fx().store, fx().presented, 2, R_VERIFY_RUN_BORROW);
    R_VERIFY_STATE_get_result(st, &ok);
    R_VERIFY_STATE_free(st);
    return ok;
}

void OursChain(benchmark::State& state) {
    // A trial run before timing, so that a quick failure is never reported as a fast verification.
    // After SkipWithError the loop below makes no iterations.
    if (ours_once(fx().vctx) != 1) state.SkipWithError("the chain does not verify");
    for (auto _ : state) benchmark::DoNotOptimize(ours_once(fx().vctx));
}
BENCHMARK(OursChain)->ComputeStatistics("min", bench_ratio::Fastest)->Unit(benchmark::kMicrosecond);

void OursChainWithoutSignatures(benchmark::State& state) {
    if (ours_once(fx().vctx_nosig) != 1) state.SkipWithError("the chain does not verify");
    for (auto _ : state) benchmark::DoNotOptimize(ours_once(fx().vctx_nosig));
}
BENCHMARK(OursChainWithoutSignatures)->ComputeStatistics("min", bench_ratio::Fastest)->Unit(benchmark::kMicrosecond);

int openssl_once() {
    X509_STORE_CTX* c = X509_STORE_CTX_new();
    X509_STORE_CTX_init(c, fx().ossl_store, fx().leaf, fx().untrusted);
    // The time is set after the init call, which sets up the parameters anew. The parameter object
    // is borrowed from the context and is released with it.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(c), kTimeT);
    const int ok = X509_verify_cert(c);
    X509_STORE_CTX_free(c);
    return ok;
}

void OpenSslChain(benchmark::State& state) {
    if (openssl_once() != 1) state.SkipWithError("OpenSSL does not verify the chain");
    for (auto _ : state) benchmark::DoNotOptimize(openssl_once());
}
BENCHMARK(OpenSslChain)->ComputeStatistics("min", bench_ratio::Fastest)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The first lambda prepares the fixture, the second prints the summary. The names given to
    // Relative and Time must match the registered function names.
    return bench_ratio::Main(
        argc, argv, [] { fx(); },
        [](const bench_ratio::RatioReporter& r) {
            std::printf(
                "\nThree-certificate RSA-2048 chain, root among %d anchors, relative to X509_verify_cert (OpenSSL "
                "time / our time): %.2fx (target >= 0.8)\n",
                kAnchors, r.Relative("OursChain", "OpenSslChain"));
            std::printf("The engine's own work without signature checks: %.2f us a chain (target < 20 us)\n",
                        r.Time("OursChainWithoutSignatures"));
        });
}
