// The contexts a caller of the public headers starts from: a library context
// over the default resource list with the crypto list added, and a crypto
// context on it.
#ifndef TESTS_TOOLKIT_PUBLIC_API_PUBLIC_FIXTURE_H
#define TESTS_TOOLKIT_PUBLIC_API_PUBLIC_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"

namespace pubtest {

// Lower-case hexadecimal text of the bytes.
inline std::string hex(const std::vector<unsigned char>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace pubtest

class PublicContext : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), R_ERROR_NONE);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &cctx), R_ERROR_NONE);
    }
    void TearDown() override {
        R_CR_CTX_free(cctx);
        R_LIB_CTX_delete(lib);
    }
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* cctx = nullptr;
};

#endif
