// Opening a keystore written by the openssl tool with its defaults (PBES2
// with AES-256-CBC and PBKDF2-HMAC-SHA256 for the key and the certificates,
// an HMAC-SHA256 integrity MAC) against OpenSSL's own parse of the same file
// (d2i_PKCS12 and PKCS12_parse, what `openssl pkcs12 -in` runs) in the same
// run. The ratio (OpenSSL time / our time, 1.0 as fast) is printed at the
// end from the fastest repetition's CPU time (--benchmark_repetitions=N).
#include <benchmark/benchmark.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_ratio.h"
#include "r_lib_ctx.h"
#include "r_p12.h"
#include "r_res.h"
#include "r_state.h"

namespace {

constexpr const char* kPassword = "bench password";

// The keystore file, made once by the openssl tool in a private folder.
const std::string& file_bytes() {
    static const std::string bytes = [] {
        char tmpl[] = "/tmp/halv_p12_bench_XXXXXX";
        const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        const std::string run =
            "cd " + dir +
            " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem 2>/dev/null"
            " && openssl req -x509 -new -key k.pem -subj /CN=bench -days 1 -out c.pem 2>/dev/null"
            " && openssl pkcs12 -export -inkey k.pem -in c.pem -out b.p12 -passout 'pass:" +
            std::string(kPassword) + "'";
        if (std::system(run.c_str()) != 0) std::abort();
        std::ifstream f(dir + "/b.p12", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        std::system(("rm -rf '" + dir + "'").c_str());
        return s.str();
    }();
    return bytes;
}

void BM_OpenDefaultFile_Ours(benchmark::State& state) {
    R_LIB_CTX* lib = nullptr;
    bench_ratio::crypto_lib(&lib);
    R_PKCS12_STORE_CTX* ctx = nullptr;
    if (R_PKCS12_STORE_CTX_new(lib, nullptr, 0, &ctx) != 0) std::abort();
    const std::string& b = file_bytes();
    for (auto _ : state) {
        R_PKCS12_STORE* ks = nullptr;
        unsigned int used = 0;
        R_PKCS12_STORE_from_binary(ctx, nullptr, static_cast<unsigned int>(b.size()),
                                   reinterpret_cast<const unsigned char*>(b.data()), &used, &ks);
        R_PKCS12_PASSWORD pw{R_PKCS12_PASSWORD_TEXT, static_cast<unsigned int>(strlen(kPassword)),
                             reinterpret_cast<unsigned char*>(const_cast<char*>(kPassword))};
        r_p12_store_set_info_call(ks, R_PKCS12_INFO_PASSWORD, &pw);
        if (R_PKCS12_STORE_decode(ks, R_PKCS12_DECODE_DECRYPT_KEYS | R_PKCS12_DECODE_RAW_SAFE_PASSWORD) != 0)
            std::abort();
        R_PKCS12_ENTRY* e = nullptr;
        R_PKCS12_STORE_get_entry(ks, 0, &e);
        R_PKEY_free(e->key);
        r_p12_store_free_call(ks);
    }
    R_PKCS12_STORE_CTX_free(ctx);
    R_LIB_CTX_delete(lib);
}

void BM_OpenDefaultFile_OpenSSL(benchmark::State& state) {
    const std::string& b = file_bytes();
    for (auto _ : state) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data());
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(b.size()));
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        if (!p12 || PKCS12_parse(p12, kPassword, &key, &cert, nullptr) != 1) std::abort();
        EVP_PKEY_free(key);
        X509_free(cert);
        PKCS12_free(p12);
    }
}

BENCHMARK(BM_OpenDefaultFile_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDefaultFile_OpenSSL)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        const double ours = r.Time("BM_OpenDefaultFile_Ours");
        if (ours > 0)
            std::printf("open an openssl default keystore: OpenSSL / ours = %.2f\n",
                        r.Time("BM_OpenDefaultFile_OpenSSL") / ours);
    });
}
