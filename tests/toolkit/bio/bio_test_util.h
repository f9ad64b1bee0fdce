// Shared set-up of the buffer and stream tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "source/common/bio/r_bio_int.h"

namespace biotest {

inline R_MEM* default_mem() {
    EXPECT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
    R_MEM* mem = nullptr;
    EXPECT_EQ(r_mem_get_default(&mem), R_ERROR_NONE);
    return mem;
}

// Everything a memory stream holds, without taking it.
inline std::string held(R_BIO* bio) {
    unsigned char* data = nullptr;
    long n = R_BIO_ctrl(bio, R_BIO_CTRL_INFO, 0, &data);
    return n > 0 ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(n)) : std::string();
}

// Owns one reference of a stream.
struct BioRef {
    R_BIO* bio = nullptr;
    explicit BioRef(R_BIO* b = nullptr) : bio(b) {}
    ~BioRef() { R_BIO_free(bio); }
    BioRef(const BioRef&) = delete;
    BioRef& operator=(const BioRef&) = delete;
    R_BIO* get() const { return bio; }
    R_BIO* release() {
        R_BIO* b = bio;
        bio = nullptr;
        return b;
    }
};

}  // namespace biotest
