// Shared helpers of the big-number tests: a memory object and work context
// per test, conversion to and from OpenSSL's BIGNUM (the oracle), and a
// deterministic random object laid out as the kernel's random objects are.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/bn/r_bn_int.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace bntest {

// The octets a hexadecimal text spells (an odd last digit is ignored).
inline std::vector<unsigned char> Unhex(const std::string& h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// A random object: method record pointer first; the record's third slot is
// the generate routine (object, out, out_len, len).
struct RandomMethod {
    int (*init)(void*);
    int (*cleanup)(void*);
    int (*generate)(void* obj, unsigned char* out, unsigned int* out_len, unsigned int len);
};

struct TestRandom {
    const RandomMethod* method;
    std::mt19937_64 rng;
    unsigned int requests = 0;
    unsigned int last_len = 0;
    int fail_status = 0;
    std::vector<unsigned char> script;  // when set, bytes are served from here in a cycle
    size_t script_pos = 0;

    static int Generate(void* obj, unsigned char* out, unsigned int* out_len, unsigned int len) {
        auto* self = static_cast<TestRandom*>(obj);
        self->requests++;
        self->last_len = len;
        if (self->fail_status != 0) return self->fail_status;
        for (unsigned int i = 0; i < len; i++) {
            if (!self->script.empty()) {
                out[i] = self->script[self->script_pos++ % self->script.size()];
            } else {
                out[i] = static_cast<unsigned char>(self->rng());
            }
        }
        if (out_len != nullptr) *out_len = len;
        return 0;
    }

    explicit TestRandom(uint64_t seed = 1) : method(&kMethod), rng(seed) {}
    static const RandomMethod kMethod;
};
inline const RandomMethod TestRandom::kMethod = {nullptr, nullptr, &TestRandom::Generate};

class BnTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, R_MEM_new_default(&mem));
        r_bn_ctx_init(&ctx, mem);
        bnctx = BN_CTX_new();
    }
    void TearDown() override {
        for (R_BN* b : owned) r_bn_free(b, R_BN_FREE_WIPE);
        r_bn_ctx_free(&ctx, 0);
        BN_CTX_free(bnctx);
        R_MEM_delete(&mem);
    }

    R_BN* New() {
        R_BN* b = nullptr;
        EXPECT_EQ(0, r_bn_new(&b, mem));
        owned.push_back(b);
        return b;
    }

    R_BN* FromHex(const std::string& hex) {
        R_BN* b = New();
        SetHex(b, hex);
        return b;
    }

    void SetHex(R_BN* b, std::string hex) {
        int neg = 0;
        if (!hex.empty() && hex[0] == '-') {
            neg = 1;
            hex = hex.substr(1);
        }
        BIGNUM* x = nullptr;
        ASSERT_GT(BN_hex2bn(&x, hex.c_str()), 0);
        SetFromOssl(b, x);
        BN_free(x);
        b->neg = b->top ? neg : 0;
    }

    void SetFromOssl(R_BN* b, const BIGNUM* x) {
        std::vector<unsigned char> buf(BN_num_bytes(x));
        BN_bn2bin(x, buf.data());
        ASSERT_EQ(0, r_bn_from_bytes(b, buf.data(), static_cast<unsigned int>(buf.size()), &ctx));
        b->neg = BN_is_negative(x) && b->top ? 1 : 0;
    }

    BIGNUM* ToOssl(const R_BN* b) {
        unsigned int len = 0;
        EXPECT_EQ(0, r_bn_to_bytes(&len, nullptr, 0, b, &ctx));
        std::vector<unsigned char> buf(len + 1);
        EXPECT_EQ(0, r_bn_to_bytes(&len, buf.data(), len, b, &ctx));
        BIGNUM* x = BN_bin2bn(buf.data(), static_cast<int>(len), nullptr);
        BN_set_negative(x, b->neg && b->top);
        return x;
    }

    std::string Hex(const R_BN* b) {
        BIGNUM* x = ToOssl(b);
        char* s = BN_bn2hex(x);
        std::string out(s);
        OPENSSL_free(s);
        BN_free(x);
        return out;
    }

    static std::string OsslHex(const BIGNUM* x) {
        char* s = BN_bn2hex(x);
        std::string out(s);
        OPENSSL_free(s);
        return out;
    }

    // Structural invariants every result must keep.
    static void CheckCanonical(const R_BN* b) {
        ASSERT_GE(b->top, 0);
        ASSERT_LE(static_cast<unsigned int>(b->top), b->dmax);
        if (b->top > 0)
            ASSERT_NE(0u, b->d[b->top - 1]) << "untrimmed";
        else
            ASSERT_EQ(0, b->neg) << "negative zero";
    }

    R_MEM* mem = nullptr;
    R_BN_CTX ctx;
    BN_CTX* bnctx = nullptr;
    std::vector<R_BN*> owned;
};

}  // namespace bntest
