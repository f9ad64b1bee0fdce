// ECDH shared-secret speed against OpenSSL's EVP_PKEY_derive, and the
// generator product k * G (the public half of key generation and the
// product of signing) against OpenSSL's EC_POINT_mul, measured in the same
// run: P-256, P-384, P-521 and B-283, through the window routine, through a
// generator table, and through the variable-time path for public scalars;
// key generation and ECDSA signing through the public objects on the same
// curves (where the generator tables serve k * G). Both sides use fixed keys and
// scalars; OpenSSL's objects are made once outside the timed loop. ECDSA
// P-256, P-384 and P-521 signing and verifying of a SHA-256 digest through the public
// signature objects against EVP_PKEY_sign and EVP_PKEY_verify, with one key
// made by OpenSSL for both. The ratios (OpenSSL time / our time, fastest
// repetition in processor time) are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_fixed_base.h"
#include "crypto_kernel/ec/ec_key.h"
#include "crypto_kernel/ec/ec_local.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_state.h"

namespace {

// One curve under the identifiers each interface wants: ours goes to ri_ec_curve_find, nid to
// OpenSSL, id to the public key object, and label into the benchmark names and the report.
struct Curve {
    const char* ours;
    const char* label;
    int nid;
    int32_t id;  // the public curve id
};

// The four values of a row must mean the same curve, or the two sides would time different work.
// The benchmarks receive pointers to these elements, which stay valid because the array has static
// storage.
const Curve kCurves[] = {{"p256v1", "P-256", NID_X9_62_prime256v1, 4122},
                         {"p384v1", "P-384", NID_secp384r1, 4124},
                         {"p521v1", "P-521", NID_secp521r1, 4125},
                         {"bp283", "B-283", NID_sect283r1, 4136}};

// A key pair made by OpenSSL: the private scalar and the public point.
struct KeyPair {
    // priv is big-endian without leading zero bytes, so it can be shorter than the field. pub is
    // the encoded point. pkey is owned by whoever receives the pair and needs EVP_PKEY_free, since
    // the struct has no destructor.
    std::vector<unsigned char> priv, pub;
    EVP_PKEY* pkey = nullptr;
};

// Draws a new key at each call, then copies its two halves out as plain bytes for our routines,
// while pkey serves OpenSSL's.
KeyPair MakeKey(int nid) {
    KeyPair k;
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY_keygen_init(pc);
    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(pc, nid);
    EVP_PKEY_keygen(pc, &k.pkey);
    EVP_PKEY_CTX_free(pc);
    BIGNUM* d = nullptr;
    // With d null, OpenSSL allocates the number, which is why it is freed after the copy.
    EVP_PKEY_get_bn_param(k.pkey, "priv", &d);
    k.priv.resize(BN_num_bytes(d));
    BN_bn2bin(d, k.priv.data());
    BN_free(d);
    size_t len = 0;
    // The first call, without a buffer, only reports the length. The second fills the buffer: 65
    // bytes for an uncompressed P-256 point.
    EVP_PKEY_get_octet_string_param(k.pkey, "pub", nullptr, 0, &len);
    k.pub.resize(len);
    EVP_PKEY_get_octet_string_param(k.pkey, "pub", k.pub.data(), len, &len);
    return k;
}

// Drives the key-exchange node directly. Curve and private scalar are set once, and each iteration
// computes the shared secret from the peer's encoded point.
void OursEcdh(benchmark::State& state, const Curve* c) {
    KeyPair own = MakeKey(c->nid), peer = MakeKey(c->nid);
    R_MEM* mem = nullptr;
    R_MEM_new_default(&mem);
    R_EC_KX_NODE node = {nullptr, nullptr, mem, nullptr};
    ri_ec_kx_ctrl(&node, 1);
    ri_ec_kx_set_info(&node, 60, 9, ri_ec_curve_find(c->ours));
    // The structure only points at own.priv, so own has to stay alive while the node is in use.
    R_EC_CONST d = {own.priv.data(), static_cast<unsigned int>(own.priv.size())};
    ri_ec_kx_set_info(&node, 60, 5, &d);
    // The shared secret is one x coordinate, at most 66 bytes on P-521.
    unsigned char out[80];
    uint32_t len = 0;
    R_EC_KX_COMPUTE req = {out, sizeof out, &len, peer.pub.data(), static_cast<uint32_t>(peer.pub.size()), 0, nullptr};
    for (auto _ : state) {
        if (ri_ec_kx_op(&node, &req, R_EC_KX_OP_COMPUTE) != 0) state.SkipWithError("ECDH failed");
        benchmark::DoNotOptimize(out);
    }
    // The node holds the memory object's pointer, so its closing call comes before R_MEM_delete.
    ri_ec_kx_ctrl(&node, 2);
    R_MEM_delete(&mem);
    EVP_PKEY_free(own.pkey);
    EVP_PKEY_free(peer.pkey);
}

void OpenSslEcdh(benchmark::State& state, const Curve* c) {
    KeyPair own = MakeKey(c->nid), peer = MakeKey(c->nid);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(own.pkey, nullptr);
    EVP_PKEY_derive_init(pc);
    // The peer can be set only after derive_init. OpenSSL also checks the peer key here, outside
    // the timed loop.
    EVP_PKEY_derive_set_peer(pc, peer.pkey);
    unsigned char out[80];
    for (auto _ : state) {
        // len is the buffer's capacity on entry and the secret's length on return, so it is reset
        // for every derivation.
        size_t len = sizeof out;
        if (EVP_PKEY_derive(pc, out, &len) != 1) state.SkipWithError("EVP_PKEY_derive failed");
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(own.pkey);
    EVP_PKEY_free(peer.pkey);
}

// ---- ECDSA on P-256, P-384, P-521 and B-283 ----

// The toolkit's contexts and the OpenSSL key read into a key object.
struct EcdsaSetup {
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    R_PKEY* key = nullptr;
    EVP_PKEY* ossl = nullptr;
    R_CR* cr = nullptr;
    bool ok = false;
    // Generates a key with OpenSSL, serialises it to DER and reads it into our key object, so both
    // libraries hold the same key. sign decides whether the signature object is prepared for
    // signing or for verifying.
    EcdsaSetup(const char* curve, bool sign) {
        ossl = EVP_EC_gen(curve);
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_PrivateKey allocates the output itself and returns its length,
        // or a value of zero or less on failure, which the chain below tests first.
        const int n = i2d_PrivateKey(ossl, &der);
        unsigned int used = 0;
        // Each step needs the results of earlier ones: library context, the two contexts made from
        // it, key, signature object, then its initialisation with the key. The && chain stops at
        // the first failure and leaves ok false and the later members null.
        ok = n > 0 && bench_ratio::crypto_lib(&lib) == 0 && R_CR_CTX_new_ef(lib, nullptr, &cctx) == 0 &&
             R_PKEY_CTX_new_ef(lib, nullptr, &pctx) == 0 &&
             R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ECC, static_cast<unsigned int>(n), der, &used, &key) ==
                 0 &&
             R_CR_new(cctx, R_CR_CLASS_SIGNATURE, R_CR_ID_ECDSA, 0, &cr) == 0 &&
             (sign ? R_CR_sign_init(cr, key) : R_CR_verify_init(cr, key)) == 0;
        OPENSSL_free(der);
    }
    // Releases in the reverse of the order of creation, so that no object outlives the context it
    // was made from. It also runs after a set-up that stopped half way.
    ~EcdsaSetup() {
        R_CR_free(cr);
        R_PKEY_free(key);
        R_PKEY_CTX_delete(&pctx);
        R_CR_CTX_free(cctx);
        R_LIB_CTX_delete(lib);
        EVP_PKEY_free(ossl);
    }
};

// Passed as a finished digest, so no hashing is timed. Its 256 bits are no longer than the group
// order of any curve used here, so ECDSA does not truncate it.
const unsigned char kDigest[32] = {0x9f, 0x86, 0xd0, 0x81, 0x88, 0x4c, 0x7d, 0x65, 0x9a, 0x2f, 0xea,
                                   0xa0, 0xc5, 0x5a, 0xd0, 0x15, 0xa3, 0xbf, 0x4f, 0x1b, 0x2b, 0x0b,
                                   0x82, 0x2c, 0xd1, 0x5d, 0x6c, 0x15, 0xb0, 0xf0, 0x0a, 0x08};

// Room for a DER signature on P-521.
constexpr size_t kSigMax = 160;

void OursEcdsaSign(benchmark::State& state, const char* curve) {
    EcdsaSetup s(curve, true);
    if (!s.ok) state.SkipWithError("set-up failed");
    // On P-521, r and s take up to 66 bytes each. With two header bytes apiece and three for the
    // sequence, the signature is at most 139 bytes, within the 160 available.
    unsigned char sig[kSigMax];
    for (auto _ : state) {
        // n passes the capacity in and takes the signature's length back, so it must be reset each
        // time.
        unsigned int n = sizeof sig;
        // SkipWithError returns to its caller, so the failed set-up is tested again here, before
        // s.cr is used.
        if (!s.ok || R_CR_sign(s.cr, kDigest, sizeof kDigest, sig, &n) != 0) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
}

// The signature comes from OpenSSL under the same key and is checked by our object, so the run
// also shows that the two agree on the encoding.
void OursEcdsaVerify(benchmark::State& state, const char* curve) {
    EcdsaSetup s(curve, false);
    if (!s.ok) state.SkipWithError("set-up failed");
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(s.ossl, nullptr);
    unsigned char sig[kSigMax];
    size_t sl = sizeof sig;
    EVP_PKEY_sign_init(pc);
    EVP_PKEY_sign(pc, sig, &sl, kDigest, sizeof kDigest);
    EVP_PKEY_CTX_free(pc);
    for (auto _ : state) {
        // Starting at -1 means a result that was never written counts as a failure. Success needs
        // both a zero return code and a zero result.
        int result = -1;
        if (R_CR_verify(s.cr, kDigest, sizeof kDigest, sig, static_cast<unsigned int>(sl), &result) != 0 || result != 0)
            state.SkipWithError("verify failed");
    }
}

void OpenSslEcdsaSign(benchmark::State& state, const char* curve) {
    EVP_PKEY* k = EVP_EC_gen(curve);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(k, nullptr);
    // One initialisation serves all the signatures, as it does for our object.
    EVP_PKEY_sign_init(pc);
    unsigned char sig[kSigMax];
    for (auto _ : state) {
        size_t sl = sizeof sig;
        if (EVP_PKEY_sign(pc, sig, &sl, kDigest, sizeof kDigest) != 1) state.SkipWithError("EVP_PKEY_sign failed");
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(k);
}

void OpenSslEcdsaVerify(benchmark::State& state, const char* curve) {
    EVP_PKEY* k = EVP_EC_gen(curve);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(k, nullptr);
    unsigned char sig[kSigMax];
    size_t sl = sizeof sig;
    // Signs once to obtain a valid signature, then prepares the same context for verifying. After
    // signing, sl is the real length, at most 72 bytes on P-256 rather than the 160 it started
    // with.
    EVP_PKEY_sign_init(pc);
    EVP_PKEY_sign(pc, sig, &sl, kDigest, sizeof kDigest);
    EVP_PKEY_verify_init(pc);
    for (auto _ : state) {
        if (EVP_PKEY_verify(pc, sig, sl, kDigest, sizeof kDigest) != 1) state.SkipWithError("EVP_PKEY_verify failed");
    }
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(k);
}

// The signature lines: the operation's label and its curve.
struct EcdsaOp {
    // The label is both the tail of the benchmark's name and the key by which the report finds its
    // time.
    const char* label;
    const char* curve;
    bool sign;
};
// The curve column is handed to EVP_EC_gen and must be a name OpenSSL knows, while the label is
// free text.
const EcdsaOp kEcdsaOps[] = {
    {"ECDSA P-256 sign", "P-256", true},     {"ECDSA P-256 verify", "P-256", false},
    {"ECDSA P-384 sign", "P-384", true},     {"ECDSA P-384 verify", "P-384", false},
    {"ECDSA P-521 sign", "P-521", true},     {"ECDSA P-521 verify", "P-521", false},
    {"ECDSA B-283 sign", "sect283r1", true}, {"ECDSA B-283 verify", "sect283r1", false},
};

// ---- key generation on every benchmarked curve ----

// A key pair through the public key-generation object (k * G of a drawn
// scalar, then the key object).
void OursKeygen(benchmark::State& state, const Curve* c) {
    // Used here for its contexts. Its key and signature object play no part in the timed loop.
    // OBJ_nid2sn turns the number into the name EVP_EC_gen expects, such as prime256v1.
    EcdsaSetup s(OBJ_nid2sn(c->nid), false);
    R_PKEY* curve = nullptr;
    R_CR* cr = nullptr;
    // The curve travels in a key object that carries only the named parameters. The generation
    // object is initialised before it receives that object.
    bool ok = s.ok && R_PKEY_new_ef(s.pctx, nullptr, R_PKEY_TYPE_ECC, &curve) == 0 &&
              R_PKEY_set_info(curve, R_PKEY_INFO_ID_NAMED_PARAMS, &c->id) == 0 &&
              R_CR_new(s.cctx, R_CR_CLASS_KEY_GEN, R_CR_ID_EC_KEY_GENERATION, 0, &cr) == 0 &&
              R_CR_generate_key_init(cr) == 0 && R_CR_set_info(cr, R_CR_INFO_ID_EC_CURVE_KEY, curve) == 0;
    if (!ok) state.SkipWithError("set-up failed");
    for (auto _ : state) {
        // Every iteration makes a new key and frees it, so the release is timed too, as on the
        // OpenSSL side.
        R_PKEY* k = nullptr;
        if (!ok || R_CR_generate_key(cr, &k) != 0) state.SkipWithError("generation failed");
        R_PKEY_free(k);
    }
    // Both objects go before s leaves scope and deletes the contexts they were made from.
    R_CR_free(cr);
    R_PKEY_free(curve);
}

void OpenSslKeygen(benchmark::State& state, const Curve* c) {
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY_keygen_init(pc);
    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(pc, c->nid);
    for (auto _ : state) {
        // A null pointer makes EVP_PKEY_keygen allocate a new key. Without the reset it would be
        // given the key just freed.
        EVP_PKEY* k = nullptr;
        if (EVP_PKEY_keygen(pc, &k) != 1) state.SkipWithError("EVP_PKEY_keygen failed");
        EVP_PKEY_free(k);
    }
    EVP_PKEY_CTX_free(pc);
}

// How OursGenerator forms k * G: the curve's window routine for secret
// scalars, a generator table (kind 21 on P-384 and P-521, kind 4 on P-256
// and B-283, built outside the timed loop) for secret scalars, or the
// window routine's variable-time path for public scalars.
enum class Product { kWindow, kTable, kPublic };

// Sets up group, generator and scalar by hand, then times the product alone. The three variants
// share this set-up and differ in the routine installed in the group or in the multiply function
// called.
void OursGenerator(benchmark::State& state, const Curve* c, Product how) {
    KeyPair own = MakeKey(c->nid);
    R_MEM* mem = nullptr;
    R_MEM_new_default(&mem);
    R_EC_GROUP* group = nullptr;
    r_ec_group_new(&group, mem);
    const R_EC_CURVE_DESC* desc = ri_ec_curve_find(c->ours);
    r_ec_group_set_curve(group, desc);
    // Installs the curve's own window routine as parameter 7. The table variant replaces it
    // further down.
    r_ec_group_set_param(group, 7, 0, reinterpret_cast<const void*>(desc->window));
    R_EC_POINT G, R;
    r_ec_point_init(&G, mem);
    r_ec_point_init(&R, mem);
    const R_EC_CONST* gen = r_ec_curve_get_generator(desc);
    r_ec_point_from_octets(&G, gen->data, gen->len, group);
    R_BN k;
    r_bn_init(&k, mem);
    r_bn_from_bytes(&k, own.priv.data(), static_cast<unsigned int>(own.priv.size()), &group->work);
    if (how == Product::kTable) {
        // The field size picks the table: 384 and 521 bits lead to kind 21 with radix 128, 256 and
        // 283 bits to kind 4 with radix 64. The bucket-sum function passed below has to belong to
        // the same kind.
        const int kind = group->bits > 300 ? R_EC_TABLE_KIND_21 : R_EC_TABLE_KIND_4;
        const int radix = kind == R_EC_TABLE_KIND_21 ? 128 : 64;
        const int binary = group->method->field_type == R_EC_FIELD_BINARY;
        // The first call must succeed before the second, which builds the table in
        // group->fixed_base from G.
        if (r_ec_group_set_fixed_base(group, radix, kind, binary,
                                      kind == R_EC_TABLE_KIND_21 ? ri_ec_bucket_sum_21 : ri_ec_bucket_sum_4) != 0 ||
            ri_ec_fixed_base_build(group->fixed_base, radix, kind, 0, &G, group) != 0)
            state.SkipWithError("table build failed");
        // Overwrites parameter 7 once the table is built, so that the r_ec_point_mul call in the
        // loop uses the table instead of the window routine.
        r_ec_group_set_param(group, 7, 0, reinterpret_cast<const void*>(group->fixed_base->bucket_sum));
    }
    for (auto _ : state) {
        // The window and table variants make the same call and differ only in parameter 7. Only
        // the public variant takes the variable-time function.
        const int rc = how == Product::kPublic ? r_ec_point_mul_public(&R, &k, &G, 0, group)
                                               : r_ec_point_mul(&R, &k, &G, 0, group);
        if (rc != 0) state.SkipWithError("k * G failed");
        benchmark::DoNotOptimize(R.x.d);
    }
    // The scalar is a private key, so it is wiped as it is freed. Points go before the group, and
    // the memory object they were all given goes last.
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
    // Marks the scalar as secret, asking OpenSSL for constant-time handling, to match our
    // secret-scalar variants.
    BN_set_flags(k, BN_FLG_CONSTTIME);
    for (auto _ : state) {
        // The scalar in third place multiplies the generator. The two null arguments leave out a
        // second point and its scalar.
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
    // Every line in microseconds, its repetitions summed up by the fastest.
    auto add = [](const std::string& name, auto fn, auto... args) {
        // The arguments are stored with the benchmark and passed to fn when it runs, after this
        // loop has ended, so pointers among them must stay valid until then.
        benchmark::RegisterBenchmark(name.c_str(), fn, args...)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", bench_ratio::Fastest);
    };
    for (const EcdsaOp& op : kEcdsaOps) {
        add(std::string("ours/") + op.label, op.sign ? OursEcdsaSign : OursEcdsaVerify, op.curve);
        add(std::string("openssl/") + op.label, op.sign ? OpenSslEcdsaSign : OpenSslEcdsaVerify, op.curve);
    }
    // Each curve adds eight benchmarks: two for ECDH, three for our k * G, one for OpenSSL's, and
    // two for key generation.
    for (const Curve& c : kCurves) {
        add(std::string("ours/") + c.label, OursEcdh, &c);
        add(std::string("openssl/") + c.label, OpenSslEcdh, &c);
        // The trailing space is part of the name, as in "ours/kG table P-256", and the report
        // repeats it when it looks the times up.
        const std::pair<const char*, Product> products[] = {
            {"ours/kG ", Product::kWindow}, {"ours/kG table ", Product::kTable}, {"ours/kG public ", Product::kPublic}};
        for (const auto& p : products) add(std::string(p.first) + c.label, OursGenerator, &c, p.second);
        add(std::string("openssl/kG ") + c.label, OpenSslGenerator, &c);
        add(std::string("ours/keygen ") + c.label, OursKeygen, &c);
        add(std::string("openssl/keygen ") + c.label, OpenSslKeygen, &c);
    }
    return bench_ratio::Main(argc, argv, [](const bench_ratio::RatioReporter& reporter) {
        std::printf(
            "\nECDH speed relative to OpenSSL (OpenSSL time / our time, fastest repetition; target >= 0.8 on P-256, "
            "P-384 and P-521)\n");
        // The two names are separate because several of our variants are measured against one
        // OpenSSL line: "kG table " and "kG public " are both compared with "kG ".
        auto print = [&](const char* kind, const char* ours_kind) {
            for (const Curve& c : kCurves) {
                auto get = [&](const std::string& prefix, const char* k) {
                    return reporter.Time(prefix + k + c.label);
                };
                const double ours = get("ours/", ours_kind), ossl = get("openssl/", kind);
                // Prints a line only if both times are positive, which also rules out a division
                // by zero. With 50 us for ours and 40 us for OpenSSL it shows 0.80x.
                if (ours > 0 && ossl > 0)
                    std::printf("%s%s: %.2fx (ours %.1f us, OpenSSL %.1f us)\n", ours_kind, c.label, ossl / ours, ours,
                                ossl);
            }
        };
        // Empty kinds select the ECDH benchmarks, whose names are just the prefix and the curve
        // label, such as "ours/P-256".
        print("", "");
        std::printf("\nk * G relative to OpenSSL's EC_POINT_mul (P-256 target >= 0.5)\n");
        print("kG ", "kG ");
        print("kG ", "kG table ");
        print("kG ", "kG public ");
        std::printf("\nKey generation through the public objects relative to OpenSSL\n");
        print("keygen ", "keygen ");
        std::printf(
            "\nECDSA speed relative to OpenSSL (OpenSSL time / our time, fastest repetition; target >= 0.8 on P-256, "
            "P-384 and P-521)\n");
        // Goes through the same table as the registration, so an operation added there is also
        // reported here.
        for (const EcdsaOp& ecdsa : kEcdsaOps) {
            const char* op = ecdsa.label;
            auto get = [&](const std::string& prefix) { return reporter.Time(prefix + op); };
            const double ours = get("ours/"), ossl = get("openssl/");
            if (ours > 0 && ossl > 0)
                std::printf("%s: %.2fx (ours %.1f us, OpenSSL %.1f us)\n", op, ossl / ours, ours, ossl);
        }
    });
}
