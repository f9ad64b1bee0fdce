// A key validation run through the crypto context, as the validation tests
// of every key type use it.
#ifndef TESTS_TOOLKIT_CRYPTO_API_KEYVAL_UTIL_H
#define TESTS_TOOLKIT_CRYPTO_API_KEYVAL_UTIL_H

#include <gtest/gtest.h>

#include "r_cr.h"
#include "r_error.h"
#include "r_pkey.h"
#include "source/common/crypto/r_cr_int.h"

namespace keyval_test {

// The result mask of the checks asked for (0: valid), or the status of a run
// that failed as a negative number.
inline long validate(R_CR_CTX* cctx, int alg, R_PKEY* key, unsigned int request, int type) {
    R_CR* cr = nullptr;
    EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_VALIDATE, alg, 0, &cr), R_ERROR_NONE);
    if (!cr) return -1;
    int st = r_ck_pkeyval_set_key(cr, key);
    unsigned int result = 0xdead;
    if (!st) st = r_ck_pkeyval_validate(cr, type, request, &result);
    R_CR_free(cr);
    return st ? -st : static_cast<long>(result);
}

}  // namespace keyval_test

#endif
