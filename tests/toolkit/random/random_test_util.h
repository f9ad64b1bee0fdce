// Shared helpers of the random generation tests: hex conversion, the NIST
// CAVP DRBG records read from tests/data, and kernel random objects that are
// freed at the end of a scope.
#ifndef TESTS_TOOLKIT_RANDOM_UTIL_H
#define TESTS_TOOLKIT_RANDOM_UTIL_H

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "source/common/crypto/r_cr_int.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace random_test {

using Bytes = std::vector<unsigned char>;

inline Bytes unhex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// One CAVP record: its key = value lines.
using Record = std::map<std::string, std::string>;

inline std::vector<Record> cavpRecords() {
    std::ifstream in(std::string(HALV_TESTDATA_DIR) + "/drbg/cavp_drbg.txt");
    std::vector<Record> out;
    Record cur;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            continue;
        }
        if (line[0] == '#') continue;
        const auto eq = line.find(" = ");
        if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 3);
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

struct RandomDeleter {
    void operator()(R_CK_RANDOM* o) const { r_ck_random_free(o); }
};
using RandomPtr = std::unique_ptr<R_CK_RANDOM, RandomDeleter>;

inline R_MEM* defaultMem() {
    static const int init = R_STATE_init_defaults();
    (void)init;
    R_MEM* mem = nullptr;
    r_mem_get_default(&mem);
    return mem;
}

inline RandomPtr newRandom(const R_CK_RANDOM_METHOD* m) {
    R_CK_RANDOM* o = nullptr;
    if (r_ck_random_new(&o, m, defaultMem()) != 0) return nullptr;
    return RandomPtr(o);
}

// A library context over the built-in crypto list and its crypto context.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaultMem();
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &lib), 0);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &ctx), 0);
    }
    void TearDown() override {
        R_CR_CTX_free(ctx);
        R_LIB_CTX_delete(lib);
    }
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* ctx = nullptr;
};

}  // namespace random_test

#endif
