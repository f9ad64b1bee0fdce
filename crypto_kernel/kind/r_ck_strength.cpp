// Security-strength checks of the public-key kinds against the crypto
// context's minimums: one reading of the minimum and one rating of sizes
// (the context's strength function) for every kind.
#include "crypto_kernel/kind/r_ck_strength.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_obj.h"

extern "C" {

int r_ck_ctx_min_strength(R_CR_CTX *cctx, int id)
{
    int32_t minimum = 0;
    if (!cctx || !cctx->method || !cctx->method->get_info || cctx->method->get_info(cctx, id, &minimum) != 0)
        return 0;
    return minimum > 0 ? minimum : 0;
}

int r_ck_ctx_strength(R_CR_CTX *cctx, int type, int L, int N, int *out)
{
    if (!cctx || !out)
        return R_ERROR_NULL_ARG;
    if (!cctx->method || !cctx->method->ctrl)
        return R_ERROR_NOT_SUPPORTED;
    // the context's record: {first size, second size, strength out}
    int32_t rec[3] = {L, N, 0};
    const int st = cctx->method->ctrl(cctx, type, 0, rec);
    if (st)
        return st;
    *out = rec[2];
    return 0;
}

int r_ck_alg_check_strength(R_CR_CTX *cctx, void *key, int id)
{
    constexpr int kKeyStrength = 2060;
    const int minimum = r_ck_ctx_min_strength(cctx, id);
    if (minimum == 0)
        return 0;
    using KeyGet = int (*)(void *, int, void *, int);
    auto get = key ? reinterpret_cast<KeyGet>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO)) : nullptr;
    int32_t strength = 0;
    if (!get || get(key, kKeyStrength, &strength, 0) != 0 || strength < minimum)
        return R_ERROR_BAD_STRENGTH;
    return 0;
}

int r_ck_alg_check_strength_params(R_CR_CTX *cctx, int type, int L, int N, int id)
{
    const int minimum = r_ck_ctx_min_strength(cctx, id);
    if (minimum == 0)
        return 0;
    int strength = 0;
    const int st = r_ck_ctx_strength(cctx, type, L, N, &strength);
    if (st)
        return st;
    return strength < minimum ? R_ERROR_BAD_STRENGTH : 0;
}

}  // extern "C"
