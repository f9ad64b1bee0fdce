// A crypto-context filter that hides the modular-multiplication chooser
// resource (601, 100002), so that the public-key objects the context makes
// afterwards go on without it (the generic word method for every modulus);
// and one that swaps in a chooser recording its choices.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_kernel/bn/r_bn_int.h"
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

// What the counting chooser saw: how often it chose, and the modulus sizes
// (in bits) and word methods of its choices.
struct ChooserLog {
    int calls = 0;
    std::vector<int> bits;
    std::vector<std::string> names;
    void clear() { *this = ChooserLog(); }
};

inline ChooserLog& chooser_log() {
    static ChooserLog log;
    return log;
}

// The chooser of the software provider, recording every choice.
inline int counting_choose(void* source, const R_BN_MODMUL_METHOD** out, int length, int flags, R_BN_CTX* ctx) {
    const int st = r_bn_modmul_choose(source, out, length, flags, ctx);
    ChooserLog& log = chooser_log();
    ++log.calls;
    log.bits.push_back((flags & 2) ? length : 64 * length);
    log.names.push_back(st == 0 && *out ? (*out)->name : "");
    return st;
}

// Hands the objects a copy of the chooser resource whose chooser records
// what it picks (chooser_log), so that a test sees which objects take their
// word methods from the context's chooser.
inline int swap_chooser(const R_RES_FILTER*, const R_RES_REQUEST* request, void*, const void*, R_RES_CAND_LIST* list) {
    if (request->type != R_RES_TYPE_ALG_IMPL || request->subtype != kChooserSubtype || list->count == 0)
        return R_ERROR_NONE;
    static const R_BN_SOURCE kCounting = {nullptr, counting_choose, nullptr, nullptr};
    static R_RES_ITEM copy;
    copy = *r_res_cand_items(list)[0];
    copy.impl = &kCounting;
    r_res_cand_items(list)[0] = &copy;
    list->count = 1;
    return R_ERROR_NONE;
}

inline void count_chooser(R_CR_CTX* cctx) {
    static const R_RES_FILTER kSwap = {1, "counting chooser", swap_chooser, nullptr};
    R_RES_FILTER_PAIR pair = {&kSwap, nullptr};
    ASSERT_EQ(cctx->method->ctrl(cctx, R_CR_CTX_CTRL_ADD_FILTER, 0, &pair), R_ERROR_NONE);
    chooser_log().clear();
}

}  // namespace halvtest
