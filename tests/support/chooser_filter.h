// A crypto-context filter that hides the modular-multiplication chooser
// resource (601, 100002), so that the public-key objects the context makes
// afterwards go on without it (the generic word method for every modulus).
#pragma once

#include <gtest/gtest.h>

#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_res_int.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_res.h"

namespace halvtest {

constexpr int32_t kChooserSubtype = 100002;

inline int drop_chooser(const R_RES_FILTER*, const R_RES_REQUEST* request, void*, const void*, R_RES_CAND_LIST* list) {
    if (request->type == R_RES_TYPE_ALG_IMPL && request->subtype == kChooserSubtype) list->count = 0;
    return R_ERROR_NONE;
}

inline void hide_chooser(R_CR_CTX* cctx) {
    static const R_RES_FILTER kDrop = {1, "no chooser", drop_chooser, nullptr};
    R_RES_FILTER_PAIR pair = {&kDrop, nullptr};
    ASSERT_EQ(cctx->method->ctrl(cctx, R_CR_CTX_CTRL_ADD_FILTER, 0, &pair), R_ERROR_NONE);
}

}  // namespace halvtest
