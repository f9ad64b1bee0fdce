// What the block-cipher benchmarks share: a bare algorithm object over a
// cipher kind of the kernel, the text, key and IV every line enciphers, and
// OpenSSL's timed loop over an EVP context set up outside it.
#ifndef BENCH_CIPHER_BENCH_LIB_H
#define BENCH_CIPHER_BENCH_LIB_H

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "bench/bench_ratio.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"

namespace cipher_bench {

inline int item_method(const R_RES_ITEM* item, int cmd, void* out) {
    if (cmd != R_RES_CMD_GET_INFO) return 10011;
    *static_cast<const void**>(out) = item->impl;
    return 0;
}

// An algorithm object made from a resource item whose information is `impl`.
struct Obj {
    R_MEM* mem = nullptr;
    R_KALG k{};
    R_RES_ITEM item{};
    explicit Obj(const void* impl) {
        static R_KALG_METHOD method{};
        R_MEM_new_default(&mem);
        k.method = &method;
        k.mem = mem;
        item.type = 601;
        item.method = item_method;
        item.impl = impl;
        r_ck_cipher_new(&k, &item);
    }
    ~Obj() {
        r_ck_cipher_free(&k);
        R_MEM_delete(&mem);
    }
    Obj(const Obj&) = delete;
    Obj& operator=(const Obj&) = delete;
};

// `len` bytes of text, room for the output, a 16-byte key and IV.
struct Input {
    std::vector<unsigned char> in, out;
    unsigned char key[16], iv[16];
    explicit Input(size_t len) : in(len, 0x5a), out(len + 32) {
        for (int i = 0; i < 16; ++i) {
            key[i] = static_cast<unsigned char>(i * 7);
            iv[i] = static_cast<unsigned char>(i * 13);
        }
    }
};

// Our line: the whole text through `o` in every iteration.
inline void our_updates(benchmark::State& state, Obj& o, Input& b) {
    const size_t len = b.in.size();
    for (auto _ : state) {
        unsigned int n = static_cast<unsigned int>(b.out.size());
        if (r_ck_cipher_update(&o.k, b.in.data(), static_cast<unsigned int>(len), b.out.data(), &n) != 0 || n != len) {
            state.SkipWithError("update failed");
            break;
        }
        benchmark::DoNotOptimize(b.out.data());
    }
    bench_ratio::CountBytes(state, len);
}

// OpenSSL's line: the whole text through `c` in every iteration; frees `c`.
inline void openssl_updates(benchmark::State& state, EVP_CIPHER_CTX* c, Input& b) {
    const size_t len = b.in.size();
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(c, b.out.data(), &n, b.in.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(b.out.data());
    }
    EVP_CIPHER_CTX_free(c);
    bench_ratio::CountBytes(state, len);
}

}  // namespace cipher_bench

#endif
