// The contexts a caller of the public headers starts from: a library context
// over the default resource list with the crypto list added, and a crypto
// context on it.
#ifndef TESTS_TOOLKIT_PUBLIC_API_PUBLIC_FIXTURE_H
#define TESTS_TOOLKIT_PUBLIC_API_PUBLIC_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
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

// The bytes of hexadecimal text (two digits a byte; a last odd digit is ignored).
inline std::vector<unsigned char> unhex(const std::string& s) {
    std::vector<unsigned char> b(s.size() / 2);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    return b;
}

// A DER element: tag, minimal definite length, content.
inline std::vector<unsigned char> tlv(unsigned char tag, const std::vector<unsigned char>& body) {
    std::vector<unsigned char> out{tag};
    const size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        std::vector<unsigned char> len;
        for (size_t m = n; m; m >>= 8) len.insert(len.begin(), static_cast<unsigned char>(m & 0xff));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The parts one after the other.
inline std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An item over the bytes of b (which must outlive it).
inline R_ITEM item_of(const std::vector<unsigned char>& b) {
    return R_ITEM{static_cast<unsigned int>(b.size()), const_cast<unsigned char*>(b.data())};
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
