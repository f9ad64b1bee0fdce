// RSA-2048 signing and verifying (PKCS #1 v1.5 over a SHA-256 digest), DSA
// (2048, 256) signing and verifying over a SHA-256 digest and DH (2048, 256)
// shared-secret derivation, against OpenSSL's EVP_PKEY_sign, EVP_PKEY_verify
// and EVP_PKEY_derive in the same run, with keys made by OpenSSL; the objects
// of both sides are made once outside the timed loop. The ratios (OpenSSL time
// / our time, fastest repetition in processor time) are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "source/common/crypto/r_cr_int.h"

namespace {

using Bytes = std::vector<unsigned char>;

// State shared by the RSA lines: one OpenSSL key pair, the same pair read into our library as a
// private and a public object, a fixed 32-byte digest (so no hashing is timed) and one signature
// over it. It is never torn down; the benchmarks only borrow its members.
struct Fixture {
    EVP_PKEY* ossl = nullptr;
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    R_PKEY *priv = nullptr, *pub = nullptr;
    Bytes digest = Bytes(32, 0x3c);
    Bytes sig;

    Fixture() {
        ossl = EVP_RSA_gen(2048);
        bench_ratio::crypto_lib(&lib);
        R_CR_CTX_new_ef(lib, nullptr, &cctx);
        R_PKEY_CTX_new_ef(lib, nullptr, &pctx);
        // read() needs both ossl and pctx, so it can only run after they are set up.
        priv = read(true);
        pub = read(false);
        // the signature both verify lines check, made once before any line
        // runs (the lines run interleaved, in any order)
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ossl, nullptr);
        EVP_PKEY_sign_init(c);
        // No padding is set here because PKCS #1 v1.5 is OpenSSL's default for RSA keys, and it is
        // the padding both verify lines use.
        EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
        // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes. The call reads n as
        // the room available and writes back the length used.
        size_t n = 256;
        sig.resize(n);
        // A failure leaves sig empty; both verify lines test for 256 bytes and then report an
        // error instead of timing a bad signature.
        if (EVP_PKEY_sign(c, sig.data(), &n, digest.data(), digest.size()) != 1) n = 0;
        sig.resize(n);
        EVP_PKEY_CTX_free(c);
    }
    // Carries the OpenSSL key over to our library by way of DER: the private or the public
    // encoding is written to a buffer that i2d allocates, then decoded through pctx. The result is
    // null if the encoding fails.
    R_PKEY* read(bool private_key) {
        unsigned char* p = nullptr;
        const int n = private_key ? i2d_PrivateKey(ossl, &p) : i2d_PublicKey(ossl, &p);
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        if (n > 0) R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_RSA, static_cast<unsigned int>(n), p, &used, &k);
        OPENSSL_free(p);
        return k;
    }
};

// Built on first use; the benchmarks reach it before their loops, so the setup is not timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Makes an RSA context ready to sign or verify, which the caller frees. Any failing step yields
// null, and the loops turn that into a skipped benchmark.
R_CR* signer(bool sign) {
    Fixture& f = fixture();
    R_CR* cr = nullptr;
    // PKCS #1 v1.5 encodes the hash algorithm next to the digest, so this has to agree with the
    // EVP_sha256 set on the OpenSSL side, or OursVerify would reject the fixture's signature.
    int32_t d = R_CR_ID_SHA256;
    if (R_CR_new(f.cctx, R_CR_CLASS_SIGNATURE, R_CR_ID_RSA_PKCS1, 0, &cr) != 0 ||
        (sign ? R_CR_sign_init(cr, f.priv) : R_CR_verify_init(cr, f.pub)) != 0 ||
        R_CR_set_info(cr, R_CR_INFO_ID_SIG_DIGEST, &d) != 0) {
        R_CR_free(cr);
        return nullptr;
    }
    return cr;
}

// One context serves all passes, so only the signing call itself is timed, not the key setup.
void OursSign(benchmark::State& state) {
    Fixture& f = fixture();
    R_CR* cr = signer(true);
    Bytes sig(256);
    for (auto _ : state) {
        // Set again in each pass, since the call takes the room through n and can overwrite it
        // with the length.
        unsigned int n = static_cast<unsigned int>(sig.size());
        if (!cr || R_CR_sign(cr, f.digest.data(), 32, sig.data(), &n) != 0) {
            state.SkipWithError("sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
    R_CR_free(cr);
}

void OursVerify(benchmark::State& state) {
    Fixture& f = fixture();
    R_CR* cr = signer(false);
    for (auto _ : state) {
        // Zero means the signature matches. Starting at -1 makes a result that was never written
        // count as a failure.
        int result = -1;
        if (!cr || f.sig.size() != 256 || R_CR_verify(cr, f.digest.data(), 32, f.sig.data(), 256, &result) != 0 ||
            result != 0) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    R_CR_free(cr);
}

// The OpenSSL counterpart of signer(). Padding and digest can be set only after the sign or verify
// init, because the init selects the operation they apply to. The loop that receives the context
// frees it.
EVP_PKEY_CTX* ossl_ctx(bool sign) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(fixture().ossl, nullptr);
    (sign ? EVP_PKEY_sign_init(c) : EVP_PKEY_verify_init(c));
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    return c;
}

// OpenSSL's signing line: the 32-byte digest signed through `c`, set up
// outside the loop, into `room` bytes; frees `c`.
void openssl_sign_loop(benchmark::State& state, EVP_PKEY_CTX* c, size_t room, const Bytes& digest) {
    Bytes sig(room);
    for (auto _ : state) {
        // In and out: the room on entry, the signature length on return, so it is renewed in each
        // pass.
        size_t n = sig.size();
        if (EVP_PKEY_sign(c, sig.data(), &n, digest.data(), 32) != 1) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
    EVP_PKEY_CTX_free(c);
}

// OpenSSL's verifying line: `sig` over the 32-byte digest checked through `c`
// (fails at once unless `usable`); frees `c`.
void openssl_verify_loop(benchmark::State& state, EVP_PKEY_CTX* c, const Bytes& sig, bool usable, const Bytes& digest) {
    for (auto _ : state) {
        // usable is tested first, so a signature that could not be made in the setup is reported
        // without calling OpenSSL.
        if (!usable || EVP_PKEY_verify(c, sig.data(), sig.size(), digest.data(), 32) != 1) {
            state.SkipWithError("EVP_PKEY_verify failed");
            break;
        }
    }
    EVP_PKEY_CTX_free(c);
}

void OpenSslSign(benchmark::State& state) { openssl_sign_loop(state, ossl_ctx(true), 256, fixture().digest); }

void OpenSslVerify(benchmark::State& state) {
    Fixture& f = fixture();
    openssl_verify_loop(state, ossl_ctx(false), f.sig, f.sig.size() == 256, f.digest);
}

// ---- DSA and DH over (2048, 256) domain parameters of OpenSSL ----

EVP_PKEY* ffc_key(const char* alg) {
    // Two stages: the first context generates the domain parameters, and a second one, made from
    // those parameters, generates a key pair within them. The caller owns the returned key.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(c);
    // The second letter decides: "DSA" goes here, "DHX" to the other branch. DHX is OpenSSL's DH
    // type that carries the subprime q, which ffc_pkey reads along with p and g.
    if (alg[0] == 'D' && alg[1] == 'S') {
        EVP_PKEY_CTX_set_dsa_paramgen_bits(c, 2048);
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(c, 256);
    } else {
        EVP_PKEY_CTX_set_dh_paramgen_prime_len(c, 2048);
        EVP_PKEY_CTX_set_dh_paramgen_subprime_len(c, 256);
    }
    EVP_PKEY_paramgen(c, &params);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY* key = nullptr;
    c = EVP_PKEY_CTX_new(params, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(params);
    return key;
}

// Reads one number of the key as big-endian bytes without leading zeros, so a 2048-bit value
// usually gives 256 bytes but 255 when its top byte is zero. A parameter that can't be read gives
// an empty vector.
Bytes bn_param(EVP_PKEY* k, const char* name) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k, name, &b);
    Bytes out(b ? static_cast<size_t>(BN_num_bytes(b)) : 0);
    if (b) BN_bn2bin(b, out.data());
    // Clears the number before freeing it, as it may be the private key; null is accepted.
    BN_clear_free(b);
    return out;
}

// A key of type with the OpenSSL key's values under the ids {p, q, g, y, x}.
R_PKEY* ffc_pkey(EVP_PKEY* o, int type, const int (&ids)[5], bool with_private) {
    R_PKEY* k = nullptr;
    if (R_PKEY_new_ef(fixture().pctx, nullptr, type, &k) != 0) return nullptr;
    // In the same order as ids, since one index runs over both. The private value comes last, so
    // stopping after four entries leaves a public key.
    const char* names[5] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                            OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_PRIV_KEY};
    for (int i = 0; i < (with_private ? 5 : 4); ++i) {
        Bytes v = bn_param(o, names[i]);
        R_ITEM item = {static_cast<unsigned int>(v.size()), v.data()};
        R_PKEY_set_info(k, ids[i], &item);
    }
    return k;
}

// State shared by the DSA and DH lines, kept apart from Fixture so that the slow parameter
// generation runs only when one of these lines does. The member initializers run before the
// constructor body, so dsa and dh already exist there.
struct Ffc {
    EVP_PKEY* dsa = ffc_key("DSA");
    EVP_PKEY* dh = ffc_key("DHX");
    EVP_PKEY* dh_peer = nullptr;
    Bytes digest = Bytes(32, 0x5c);
    Bytes dsa_sig;
    Bytes dh_peer_pub;
    Ffc() {
        // The context is made from dh, so the peer's key pair lies in the same group; without
        // common parameters the two sides could not derive a shared secret.
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(dh, nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &dh_peer);
        EVP_PKEY_CTX_free(c);
        dh_peer_pub = bn_param(dh_peer, OSSL_PKEY_PARAM_PUB_KEY);
        // the signature both DSA verify lines check, made before any line runs
        c = EVP_PKEY_CTX_new(dsa, nullptr);
        EVP_PKEY_sign_init(c);
        EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
        // Enough for the DER form: r and s take at most 33 bytes each plus 2 of header, and the
        // sequence adds 2, so 2 * 35 + 2 = 72.
        size_t n = 80;
        dsa_sig.resize(n);
        // On failure the signature ends up empty, which both DSA verify lines check for.
        if (EVP_PKEY_sign(c, dsa_sig.data(), &n, digest.data(), digest.size()) != 1) n = 0;
        dsa_sig.resize(n);
        EVP_PKEY_CTX_free(c);
    }
};
Ffc& ffc() {
    static Ffc f;
    return f;
}
// The order p, q, g, public, private is fixed by the names array in ffc_pkey; swapping two entries
// would load values under the wrong ids.
constexpr int kDsaIds[5] = {R_PKEY_INFO_ID_DSA_PRIME, R_PKEY_INFO_ID_DSA_SUBPRIME, R_PKEY_INFO_ID_DSA_BASE,
                            R_PKEY_INFO_ID_DSA_PUB_KEY, R_PKEY_INFO_ID_DSA_PRIV_KEY};
constexpr int kDhIds[5] = {R_PKEY_INFO_ID_DH_PRIME_MOD, R_PKEY_INFO_ID_DH_FACTOR, R_PKEY_INFO_ID_DH_GENERATOR,
                           R_PKEY_INFO_ID_DH_PUB_KEY, R_PKEY_INFO_ID_DH_PRIV_KEY};
constexpr int kRawDsa = R_CR_ID_DSA;

// The key and the context are made before the loop and freed after it. A setup failure is kept in
// ok and reported from the first pass.
void OursDsaSign(benchmark::State& state) {
    Ffc& f = ffc();
    R_PKEY* k = ffc_pkey(f.dsa, R_PKEY_TYPE_DSA, kDsaIds, true);
    R_CR* cr = nullptr;
    const bool ok =
        k && R_CR_new(fixture().cctx, R_CR_CLASS_SIGNATURE, kRawDsa, 0, &cr) == 0 && R_CR_sign_init(cr, k) == 0;
    Bytes sig(80);
    for (auto _ : state) {
        unsigned int n = static_cast<unsigned int>(sig.size());
        if (!ok || R_CR_sign(cr, f.digest.data(), 32, sig.data(), &n) != 0) {
            state.SkipWithError("DSA sign failed");
            break;
        }
        // The DER length varies from one signature to the next with the size of r and s, so the
        // buffer is cut to what was written. Growing it back to 80 gives the next pass its full
        // room again, without a new allocation, as shrinking keeps the capacity.
        sig.resize(n);
        benchmark::DoNotOptimize(sig.data());
        sig.resize(80);
    }
    R_CR_free(cr);
    R_PKEY_free(k);
}

void OursDsaVerify(benchmark::State& state) {
    Ffc& f = ffc();
    // Verifying needs only the public value, so the private one is not loaded.
    R_PKEY* k = ffc_pkey(f.dsa, R_PKEY_TYPE_DSA, kDsaIds, false);
    R_CR* cr = nullptr;
    const bool ok =
        k && R_CR_new(fixture().cctx, R_CR_CLASS_SIGNATURE, kRawDsa, 0, &cr) == 0 && R_CR_verify_init(cr, k) == 0;
    for (auto _ : state) {
        int result = -1;
        // The signature's real length is passed on, not the 80 bytes of room it was made in.
        if (!ok || f.dsa_sig.empty() ||
            R_CR_verify(cr, f.digest.data(), 32, f.dsa_sig.data(), static_cast<unsigned int>(f.dsa_sig.size()),
                        &result) != 0 ||
            result != 0) {
            state.SkipWithError("DSA verify failed");
            break;
        }
    }
    R_CR_free(cr);
    R_PKEY_free(k);
}

void OpenSslDsaSign(benchmark::State& state) {
    Ffc& f = ffc();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(f.dsa, nullptr);
    EVP_PKEY_sign_init(c);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    // The loop takes over the context and frees it, so there is no free here.
    openssl_sign_loop(state, c, 80, f.digest);
}

void OpenSslDsaVerify(benchmark::State& state) {
    Ffc& f = ffc();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(f.dsa, nullptr);
    EVP_PKEY_verify_init(c);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    openssl_verify_loop(state, c, f.dsa_sig, !f.dsa_sig.empty(), f.digest);
}

// Derives the secret between our copy of the dh key and the peer's public value, which is handed
// over as raw bytes on each call.
void OursDhDerive(benchmark::State& state) {
    Ffc& f = ffc();
    R_PKEY* k = ffc_pkey(f.dh, R_PKEY_TYPE_DH, kDhIds, true);
    R_CR* cr = nullptr;
    const bool ok = k && R_CR_new(fixture().cctx, R_CR_CLASS_KEY_EXCHANGE, R_CR_ID_KE_DH_SP800_56A, 0, &cr) == 0 &&
                    R_CR_key_exchange_init(cr, k) == 0;
    // The secret is a number below the 2048-bit prime, so 256 bytes always hold it.
    Bytes z(256);
    for (auto _ : state) {
        unsigned int n = static_cast<unsigned int>(z.size());
        if (!ok || R_CR_key_exchange_secret(cr, f.dh_peer_pub.data(), static_cast<unsigned int>(f.dh_peer_pub.size()),
                                            z.data(), &n) != 0) {
            state.SkipWithError("DH derive failed");
            break;
        }
        benchmark::DoNotOptimize(z.data());
    }
    R_CR_free(cr);
    R_PKEY_free(k);
}

void OpenSslDhDerive(benchmark::State& state) {
    Ffc& f = ffc();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(f.dh, nullptr);
    EVP_PKEY_derive_init(c);
    // Pads the secret with leading zeros to the prime's 256 bytes; otherwise a secret with a zero
    // top byte would come out shorter.
    EVP_PKEY_CTX_set_dh_pad(c, 1);
    // The peer is set once before the loop, while OursDhDerive passes the peer's value in each
    // pass. It has to follow derive_init, which selects the operation.
    EVP_PKEY_derive_set_peer(c, f.dh_peer);
    Bytes z(256);
    for (auto _ : state) {
        size_t n = z.size();
        if (EVP_PKEY_derive(c, z.data(), &n) != 1) {
            state.SkipWithError("EVP_PKEY_derive failed");
            break;
        }
        benchmark::DoNotOptimize(z.data());
    }
    EVP_PKEY_CTX_free(c);
}

// Each pair is registered side by side in the same unit. The extra statistic adds a "min" row to
// the report when a benchmark is repeated.
BENCHMARK(OursSign)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OpenSslSign)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OursVerify)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OpenSslVerify)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OursDsaSign)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OpenSslDsaSign)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OursDsaVerify)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OpenSslDsaVerify)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OursDhDerive)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);
BENCHMARK(OpenSslDhDerive)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", bench_ratio::Fastest);

}  // namespace

// Runs the benchmarks and then prints one ratio for each pair. The names are looked up as strings,
// so renaming a benchmark function means changing them here too. Above 1.0 ours is faster: 600 us
// against 500 us prints 1.20x.
int main(int argc, char** argv) {
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& r) {
        std::printf("\nRSA-2048 relative to OpenSSL (OpenSSL time / our time, fastest repetition, processor time)\n");
        std::printf("sign   %.2fx (target >= 0.8)\n", r.Relative("OursSign", "OpenSslSign"));
        std::printf("verify %.2fx (target >= 0.9)\n", r.Relative("OursVerify", "OpenSslVerify"));
        std::printf("DSA (2048, 256) sign   %.2fx\n", r.Relative("OursDsaSign", "OpenSslDsaSign"));
        std::printf("DSA (2048, 256) verify %.2fx\n", r.Relative("OursDsaVerify", "OpenSslDsaVerify"));
        std::printf("DH (2048, 256) derive  %.2fx\n", r.Relative("OursDhDerive", "OpenSslDhDerive"));
    });
}
