/*
 * The IV generator resource (601, 20101): fresh IVs for cipher objects
 * initialised for encryption without one. An object with a partial IV gets
 * those bytes followed by the next value of a process-wide counter block;
 * every other IV is random bytes from the default random object of the
 * object's crypto context.
 */
#include "crypto_kernel/r_ck_seam.h"
#include "r_rand.h"
#include "source/common/crypto/r_cr_ctx_int.h"
#include "source/common/crypto/r_cr_int.h"

#include <unistd.h>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr int kFuncIvGen = 1502;
constexpr int kReasonBadPartial = 1504;
constexpr int kReasonNoRandom = 1505;
constexpr int kPartialIv = 41024;

// The counter block: the low 32 bits of the start time in seconds, the low 16
// bits of the process id (low byte first) and a 16-bit counter. Increments
// carry from the counter into the time field and skip the process id, so one
// process never repeats a value in 2^48 IVs; the counter starts at random
// bytes so that a restart within the same second under the same process id
// does not begin where the previous run began.
constexpr int kPidField = 4;
constexpr int kPidLen = 2;

struct Counter {
    std::mutex mu;
    bool initialised = false;
    unsigned char value[8] = {0};
};
Counter g_counter;

void step(unsigned char v[8])
{
    for (int i = 7; i >= 0; --i) {
        if (i >= kPidField && i < kPidField + kPidLen)
            continue;
        if (++v[i])
            return;
    }
}

int next_counter(R_CR_CTX *cctx, unsigned char out[8])
{
    unsigned char block[8] = {0};
    bool ready;
    {
        std::lock_guard<std::mutex> g(g_counter.mu);
        ready = g_counter.initialised;
    }
    if (!ready) {
        const uint32_t now = static_cast<uint32_t>(time(nullptr));
        const uint16_t pid = static_cast<uint16_t>(getpid());
        block[0] = static_cast<unsigned char>(now >> 24);
        block[1] = static_cast<unsigned char>(now >> 16);
        block[2] = static_cast<unsigned char>(now >> 8);
        block[3] = static_cast<unsigned char>(now);
        block[4] = static_cast<unsigned char>(pid);
        block[5] = static_cast<unsigned char>(pid >> 8);
        R_CR *rnd = nullptr;
        int st = cctx && cctx->method && cctx->method->get_info
                     ? cctx->method->get_info(cctx, R_CR_CTX_INFO_ID_DEFAULT_RANDOM, &rnd)
                     : R_ERROR_NOT_FOUND;
        if (!st && !rnd)
            st = R_ERROR_NOT_FOUND;
        unsigned int got = 0;
        if (!st)
            st = R_CR_random_bytes(rnd, 2, block + 6, &got);
        if (!st && got != 2)
            st = R_ERROR_BAD_DATA;
        if (st)
            return st;
    }
    std::lock_guard<std::mutex> g(g_counter.mu);
    if (!g_counter.initialised) {
        std::memcpy(g_counter.value, block, 8);
        g_counter.initialised = true;
    }
    step(g_counter.value);
    std::memcpy(out, g_counter.value, 8);
    return 0;
}

int report(R_KALG *obj, int reason, int status)
{
    if (obj->method && obj->method->report_error)
        obj->method->report_error(obj, 1, reason, kFuncIvGen);
    return status;
}

int iv_generate(const R_RES_ITEM *, R_KALG *obj, R_ITEM *iv)
{
    if (!obj || !iv || (!iv->data && iv->len))
        return R_ERROR_NULL_ARG;
    R_ITEM partial = {0, nullptr};
    if (obj->method->get_info(obj, kPartialIv, &partial) == 0 && partial.data && partial.len) {
        if (iv->len != partial.len + 8)
            return report(obj, kReasonBadPartial, R_ERROR_BAD_LENGTH);
        unsigned char ctr[8];
        const int st = next_counter(obj->cctx, ctr);
        if (st)
            return report(obj, kReasonNoRandom, st);
        std::memcpy(iv->data, partial.data, partial.len);
        std::memcpy(iv->data + partial.len, ctr, sizeof ctr);
        obj->method->set_info(obj, kPartialIv, nullptr);
        return 0;
    }
    R_CR *rnd = nullptr;
    const int st = obj->cctx && obj->cctx->method && obj->cctx->method->get_info
                       ? obj->cctx->method->get_info(obj->cctx, R_CR_CTX_INFO_ID_DEFAULT_RANDOM, &rnd)
                       : R_ERROR_NOT_FOUND;
    if (st || !rnd)
        return report(obj, kReasonNoRandom, st ? st : R_ERROR_NOT_FOUND);
    unsigned int got = 0;
    const int rst = R_CR_random_bytes(rnd, iv->len, iv->data, &got);
    if (rst)
        return rst;
    return got < iv->len ? R_ERROR_BAD_DATA : 0;
}

const R_CK_IV_GEN_IMPL kIvGen = {1, nullptr, iv_generate};

}  // namespace

extern "C" const R_RES_ITEM r_cr_iv_gen_item = {R_CK_RES_TYPE_ALG,        R_CK_RES_ID_IV_GEN,        0,       0,
                                                &r_res_provider_software, r_res_item_method_default, nullptr, &kIvGen};
