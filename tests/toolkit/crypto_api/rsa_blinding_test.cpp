// The blinding of private RSA operations as the module between the encoding
// and the private arithmetic sees it: a spy below the blinding module keeps
// every blinded input, from which the pair's A = x_blinded / x follows (with
// OpenSSL's arithmetic). Pairs are shared by the objects of one key, each
// use takes the square of the last pair, a fresh pair comes every 32 uses,
// and no pair serves twice, also with several threads at once; every result
// equals OpenSSL's x^d mod n.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "crypto_kernel/bn/r_bn_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "crypto_kernel/rsa/r_ck_rsa.h"
#include "r_error.h"
#include "r_state.h"
#include "toolkit/public_api/pkey_fixture.h"

// The oracle uses OpenSSL calls it marks deprecated; the warning is silenced
// here rather than by a macro, which would reach the files compiled after
// this one and miss headers read before it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using Bytes = std::vector<unsigned char>;
using pktest::BnPtr;

constexpr int kBlindingPairUses = 32;  // uses of one pair before a fresh one

BnPtr blinding_bn(const Bytes& b) { return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

Bytes bytes_of(const BIGNUM* b) {
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

// The blinded inputs the private module was handed, in order.
std::mutex g_seen_lock;
std::vector<Bytes> g_seen;

struct SpyState {
    int start(R_MEM*) { return 0; }
};

int spy_operate(R_CK_PROVIDER* prov, void* params, int code, const R_CK_PROVIDER_METHOD*) {
    auto* req = static_cast<RiRsaRawReq*>(params);
    Bytes b(1024);
    unsigned int n = 0;
    if (r_bn_to_bytes(&n, b.data(), static_cast<unsigned int>(b.size()), req->in, req->ctx) != 0) return R_ERROR_FAILED;
    b.resize(n);
    {
        std::lock_guard<std::mutex> g(g_seen_lock);
        g_seen.push_back(b);
    }
    R_CK_PROVIDER* next = prov->next;
    return next->method->operate(next, req, code, next->method);
}

int spy_set(R_CK_PROVIDER* prov, int id, int sub_id, const void* value) {
    return r_ck_provider_pass_set(prov, id, sub_id, value);
}

int spy_get(R_CK_PROVIDER* prov, int id, int sub_id, void* out) {
    return r_ck_provider_pass_get(prov, id, sub_id, out, R_ERROR_NOT_IMPLEMENTED);
}

const R_CK_PROVIDER_METHOD* spy_method() {
    static const R_CK_PROVIDER_METHOD m = {spy_operate, r_ck_provider_lifecycle<SpyState>, spy_set, spy_get};
    return &m;
}

// A generator over OpenSSL's random bytes.
int openssl_generate(R_CK_RANDOM*, unsigned char* out, unsigned int* out_len, unsigned int len) {
    if (RAND_bytes(out, static_cast<int>(len)) != 1) return R_ERROR_FAILED;
    *out_len = len;
    return 0;
}
int openssl_init(R_CK_RANDOM*) { return 0; }

struct Generator {
    R_CK_RANDOM* rng = nullptr;
    RiRsaRandomSource src{get, this};
    Generator() {
        static R_CK_RANDOM_METHOD m = [] {
            R_CK_RANDOM_METHOD x{};
            x.init = openssl_init;
            x.generate = openssl_generate;
            x.name = "test";
            return x;
        }();
        R_MEM* mem = nullptr;
        r_mem_get_default(&mem);
        r_ck_random_new(&rng, &m, mem);
    }
    ~Generator() { r_ck_random_free(rng); }
    static int get(void* ctx, R_CK_RANDOM** out) {
        *out = static_cast<Generator*>(ctx)->rng;
        return *out ? 0 : R_ERROR_FAILED;
    }
};

// Raw private operations through output, blinding, spy, fault check and the CRT.
struct Chain {
    R_CK_PROVIDER* head = nullptr;
    Generator gen;
    ~Chain() { r_ck_impl_chain_free(head); }
    int build(const RSA* rsa) {
        static const R_CK_METHOD_GETTER kChain[] = {ri_rsa_raw_output_method, ri_rsa_blind_method, spy_method,
                                                    ri_rsa_check_method,      ri_rsa_priv_method,  nullptr};
        R_MEM* mem = nullptr;
        int st = r_mem_get_default(&mem);
        if (!st) st = r_ck_impl_chain_build(&head, kChain, mem);
        struct Part {
            int id;
            const BIGNUM* v;
        };
        const Part parts[] = {{RI_RSA_MOD, RSA_get0_n(rsa)},      {RI_RSA_PUB_EXP, RSA_get0_e(rsa)},
                              {RI_RSA_PRIV_EXP, RSA_get0_d(rsa)}, {RI_RSA_PRIME_P, RSA_get0_p(rsa)},
                              {RI_RSA_PRIME_Q, RSA_get0_q(rsa)},  {RI_RSA_EXP_P, RSA_get0_dmp1(rsa)},
                              {RI_RSA_EXP_Q, RSA_get0_dmq1(rsa)}, {RI_RSA_COEFF, RSA_get0_iqmp(rsa)}};
        for (const Part& p : parts) {
            if (st) break;
            Bytes b = bytes_of(p.v);
            R_ITEM item = {static_cast<unsigned int>(b.size()), b.data()};
            st = r_ck_method_call(head, RI_RSA_ITEM_KEY, p.id, &item);
        }
        if (!st) st = r_ck_method_call(head, RI_RSA_ITEM_ATTACH, RI_RSA_SUB_RANDOM, &gen.src);
        return st;
    }
    int run(const Bytes& in, Bytes* out, unsigned int k) {
        out->assign(k, 0);
        unsigned int n = 0;
        const int st = r_ck_info_chain_run(head, RI_RSA_OP_PRIV_ENCRYPT, out->data(), &n, k, in.data(),
                                           static_cast<unsigned int>(in.size()), 0);
        if (!st) out->resize(n);
        return st;
    }
};

class RsaBlinding : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        // a key of its own: no pair of it is kept yet
        key = EVP_RSA_gen(2048);
        ASSERT_NE(key, nullptr);
        rsa = EVP_PKEY_get0_RSA(key);
        k = static_cast<unsigned int>(RSA_size(rsa));
        std::lock_guard<std::mutex> g(g_seen_lock);
        g_seen.clear();
    }
    void TearDown() override { EVP_PKEY_free(key); }

    // x^d mod n by OpenSSL, modulus length.
    Bytes openssl_private(const Bytes& x) const {
        Bytes out(k);
        RSA_private_encrypt(static_cast<int>(x.size()), x.data(), out.data(), const_cast<RSA*>(rsa), RSA_NO_PADDING);
        return out;
    }
    // A = blinded * x^-1 mod n.
    BnPtr pair_a(const Bytes& blinded, const Bytes& x) const {
        BN_CTX* c = BN_CTX_new();
        BnPtr xi(BN_mod_inverse(nullptr, blinding_bn(x).get(), RSA_get0_n(rsa), c));
        BnPtr a(BN_new());
        BN_mod_mul(a.get(), blinding_bn(blinded).get(), xi.get(), RSA_get0_n(rsa), c);
        BN_CTX_free(c);
        return a;
    }
    Bytes input(unsigned char tag) const {
        Bytes x(k, tag);
        x[0] = 0x01;  // below n
        return x;
    }

    EVP_PKEY* key = nullptr;
    const RSA* rsa = nullptr;
    unsigned int k = 0;
};

// Two objects of one key take turns on one pair: each use's A is the square
// of the last use's, whichever object made it, except at every 32nd use
// where a fresh r starts; every A differs and every result is OpenSSL's.
TEST_F(RsaBlinding, ObjectsOfOneKeyShareASquaredPairRenewedEvery32Uses) {
    Chain one, two;
    ASSERT_EQ(one.build(rsa), R_ERROR_NONE);
    ASSERT_EQ(two.build(rsa), R_ERROR_NONE);
    const Bytes x = input(0x5a);
    const Bytes want = openssl_private(x);
    constexpr int kUses = 3 * kBlindingPairUses + 5;
    for (int i = 0; i < kUses; ++i) {
        Bytes out;
        ASSERT_EQ((i % 3 ? one : two).run(x, &out, k), R_ERROR_NONE) << i;
        ASSERT_EQ(out, want) << i;
    }
    ASSERT_EQ(g_seen.size(), static_cast<size_t>(kUses));
    BN_CTX* c = BN_CTX_new();
    std::set<Bytes> distinct;
    BnPtr last = pair_a(g_seen[0], x), sq(BN_new());
    distinct.insert(bytes_of(last.get()));
    for (int i = 1; i < kUses; ++i) {
        BnPtr a = pair_a(g_seen[static_cast<size_t>(i)], x);
        BN_mod_sqr(sq.get(), last.get(), RSA_get0_n(rsa), c);
        EXPECT_EQ(BN_cmp(a.get(), sq.get()) == 0, i % kBlindingPairUses != 0) << "use " << i;
        EXPECT_NE(BN_is_one(a.get()), 1) << i;
        distinct.insert(bytes_of(a.get()));
        last = std::move(a);
    }
    BN_CTX_free(c);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kUses));
}

// Objects of one key in several threads at once: no pair serves twice and
// every result is OpenSSL's.
TEST_F(RsaBlinding, ThreadsNeverShareAPairUse) {
    constexpr int kThreads = 4, kEach = 40;
    std::vector<Bytes> xs, wants;
    for (int t = 0; t < kThreads; ++t) {
        xs.push_back(input(static_cast<unsigned char>(0x31 + t)));
        wants.push_back(openssl_private(xs.back()));
    }
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Chain ch;
            if (ch.build(rsa) != R_ERROR_NONE) {
                failures[static_cast<size_t>(t)] = kEach;
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                Bytes out;
                if (ch.run(xs[static_cast<size_t>(t)], &out, k) != R_ERROR_NONE || out != wants[static_cast<size_t>(t)])
                    ++failures[static_cast<size_t>(t)];
            }
        });
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
    ASSERT_EQ(g_seen.size(), static_cast<size_t>(kThreads * kEach));
    // blinded / x for every input x: a pair used twice (with the same input
    // or another) gives one of these values twice
    std::set<Bytes> as;
    for (const Bytes& blinded : g_seen)
        for (const Bytes& x : xs) as.insert(bytes_of(pair_a(blinded, x).get()));
    EXPECT_EQ(as.size(), static_cast<size_t>(kThreads * kEach * kThreads));
}

// A forked child does not go on with the pair its parent goes on with: the
// next use in each process has a different A.
TEST_F(RsaBlinding, AForkedChildDrawsItsOwnPair) {
    Chain ch;
    ASSERT_EQ(ch.build(rsa), R_ERROR_NONE);
    const Bytes x = input(0x77);
    const Bytes want = openssl_private(x);
    Bytes out;
    ASSERT_EQ(ch.run(x, &out, k), R_ERROR_NONE);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        Bytes a;
        if (ch.run(x, &out, k) == R_ERROR_NONE && out == want) a = bytes_of(pair_a(g_seen.back(), x).get());
        const ssize_t n = write(fds[1], a.data(), a.size());
        _exit(n == static_cast<ssize_t>(a.size()) && !a.empty() ? 0 : 1);
    }
    close(fds[1]);
    ASSERT_EQ(ch.run(x, &out, k), R_ERROR_NONE);
    EXPECT_EQ(out, want);
    const Bytes ours = bytes_of(pair_a(g_seen.back(), x).get());
    Bytes theirs(k + 1);
    size_t got = 0;
    for (ssize_t n; (n = read(fds[0], theirs.data() + got, theirs.size() - got)) > 0;) got += static_cast<size_t>(n);
    close(fds[0]);
    theirs.resize(got);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(theirs.empty());
    EXPECT_NE(theirs, ours);
}

}  // namespace

#pragma GCC diagnostic pop
