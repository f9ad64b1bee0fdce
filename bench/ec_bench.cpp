// ECDH shared-secret speed against OpenSSL's EVP_PKEY_derive, and the
// generator product k * G (the public half of key generation and the
// product of signing) against OpenSSL's EC_POINT_mul, measured in the same
// run: P-256, P-384, P-521 and B-283. Both sides use fixed keys and
// scalars; OpenSSL's objects are made once outside the timed loop. The
// ratios (OpenSSL time / our time, fastest repetition in processor time)
// are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_key.h"
#include "crypto_kernel/ec/ec_local.h"

namespace {

struct Curve {
    const char* ours;
    const char* label;
    int nid;
};

const Curve kCurves[] = {{"p256v1", "P-256", NID_X9_62_prime256v1},
                         {"p384v1", "P-384", NID_secp384r1},
                         {"p521v1", "P-521", NID_secp521r1},
                         {"bp283", "B-283", NID_sect283r1}};

// A key pair made by OpenSSL: the private scalar and the public point.
struct KeyPair {
    std::vector<unsigned char> priv, pub;
    EVP_PKEY* pkey = nullptr;
};

KeyPair MakeKey(int nid) {
    KeyPair k;
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY_keygen_init(pc);
    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(pc, nid);
    EVP_PKEY_keygen(pc, &k.pkey);
    EVP_PKEY_CTX_free(pc);
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(k.pkey, "priv", &d);
    k.priv.resize(BN_num_bytes(d));
    BN_bn2bin(d, k.priv.data());
    BN_free(d);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k.pkey, "pub", nullptr, 0, &len);
    k.pub.resize(len);
    EVP_PKEY_get_octet_string_param(k.pkey, "pub", k.pub.data(), len, &len);
    return k;
}

void OursEcdh(benchmark::State& state, const Curve* c) {
    KeyPair own = MakeKey(c->nid), peer = MakeKey(c->nid);
    R_MEM* mem = nullptr;
    R_MEM_new_default(&mem);
    R_EC_KX_NODE node = {nullptr, nullptr, mem, nullptr};
    ri_ec_kx_ctrl(&node, 1);
    ri_ec_kx_set_info(&node, 60, 9, ri_ec_curve_find(c->ours));
    R_EC_CONST d = {own.priv.data(), static_cast<unsigned int>(own.priv.size())};
    ri_ec_kx_set_info(&node, 60, 5, &d);
    unsigned char out[80];
    uint32_t len = 0;
    R_EC_KX_COMPUTE req = {out, sizeof out, &len, peer.pub.data(), static_cast<uint32_t>(peer.pub.size()), 0, nullptr};
    for (auto _ : state) {
        if (ri_ec_kx_op(&node, &req, R_EC_KX_OP_COMPUTE) != 0) state.SkipWithError("ECDH failed");
        benchmark::DoNotOptimize(out);
    }
    ri_ec_kx_ctrl(&node, 2);
    R_MEM_delete(&mem);
    EVP_PKEY_free(own.pkey);
    EVP_PKEY_free(peer.pkey);
}

void OpenSslEcdh(benchmark::State& state, const Curve* c) {
    KeyPair own = MakeKey(c->nid), peer = MakeKey(c->nid);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(own.pkey, nullptr);
    EVP_PKEY_derive_init(pc);
    EVP_PKEY_derive_set_peer(pc, peer.pkey);
    unsigned char out[80];
    for (auto _ : state) {
        size_t len = sizeof out;
        if (EVP_PKEY_derive(pc, out, &len) != 1) state.SkipWithError("EVP_PKEY_derive failed");
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(own.pkey);
    EVP_PKEY_free(peer.pkey);
}

// k * G through the group the key records use (the curve's window routine).
void OursGenerator(benchmark::State& state, const Curve* c) {
    KeyPair own = MakeKey(c->nid);
    R_MEM* mem = nullptr;
    R_MEM_new_default(&mem);
    R_EC_GROUP* group = nullptr;
    r_ec_group_new(&group, mem);
    const R_EC_CURVE_DESC* desc = ri_ec_curve_find(c->ours);
    r_ec_group_set_curve(group, desc);
    r_ec_group_set_param(group, 7, 0, reinterpret_cast<const void*>(desc->window));
    R_EC_POINT G, R;
    r_ec_point_init(&G, mem);
    r_ec_point_init(&R, mem);
    const R_EC_CONST* gen = r_ec_curve_get_generator(desc);
    r_ec_point_from_octets(&G, gen->data, gen->len, group);
    R_BN k;
    r_bn_init(&k, mem);
    r_bn_from_bytes(&k, own.priv.data(), static_cast<unsigned int>(own.priv.size()), &group->work);
    for (auto _ : state) {
        if (r_ec_point_mul(&R, &k, &G, 0, group) != 0) state.SkipWithError("k * G failed");
        benchmark::DoNotOptimize(R.x.d);
    }
    r_bn_free(&k, R_BN_FREE_WIPE);
    r_ec_point_free(&G, 0);
    r_ec_point_free(&R, 0);
    r_ec_group_free(group);
    R_MEM_delete(&mem);
    EVP_PKEY_free(own.pkey);
}

void OpenSslGenerator(benchmark::State& state, const Curve* c) {
    KeyPair own = MakeKey(c->nid);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(c->nid);
    EC_POINT* R = EC_POINT_new(group);
    BN_CTX* bnctx = BN_CTX_new();
    BIGNUM* k = BN_bin2bn(own.priv.data(), static_cast<int>(own.priv.size()), nullptr);
    BN_set_flags(k, BN_FLG_CONSTTIME);
    for (auto _ : state) {
        if (EC_POINT_mul(group, R, k, nullptr, nullptr, bnctx) != 1) state.SkipWithError("EC_POINT_mul failed");
        benchmark::DoNotOptimize(R);
    }
    BN_clear_free(k);
    BN_CTX_free(bnctx);
    EC_POINT_free(R);
    EC_GROUP_free(group);
    EVP_PKEY_free(own.pkey);
}

}  // namespace

int main(int argc, char** argv) {
    for (const Curve& c : kCurves) {
        benchmark::RegisterBenchmark((std::string("ours/") + c.label).c_str(), OursEcdh, &c)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", bench_ratio::Fastest);
        benchmark::RegisterBenchmark((std::string("openssl/") + c.label).c_str(), OpenSslEcdh, &c)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", bench_ratio::Fastest);
        benchmark::RegisterBenchmark((std::string("ours/kG ") + c.label).c_str(), OursGenerator, &c)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", bench_ratio::Fastest);
        benchmark::RegisterBenchmark((std::string("openssl/kG ") + c.label).c_str(), OpenSslGenerator, &c)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", bench_ratio::Fastest);
    }
    benchmark::Initialize(&argc, argv);
    bench_ratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\nECDH speed relative to OpenSSL (OpenSSL time / our time, fastest repetition; P-256 target >= 0.5)\n");
    auto print = [&](const char* kind) {
        for (const Curve& c : kCurves) {
            auto get = [&](const std::string& prefix) {
                auto it = reporter.times.find(prefix + kind + c.label);
                return it == reporter.times.end() ? 0.0 : it->second;
            };
            const double ours = get("ours/"), ossl = get("openssl/");
            if (ours > 0 && ossl > 0)
                std::printf("%s%s: %.2fx (ours %.1f us, OpenSSL %.1f us)\n", kind, c.label, ossl / ours, ours, ossl);
        }
    };
    print("");
    std::printf("\nk * G relative to OpenSSL's EC_POINT_mul (P-256 target >= 0.5)\n");
    print("kG ");
    benchmark::Shutdown();
    return 0;
}
