// Shared fixtures of the crypto API tests: a crypto context over a library
// context that creates operation objects through the class implementations,
// and a memory object that records what every block held when it was freed.
#ifndef TESTS_TOOLKIT_CRYPTO_API_UTIL_H
#define TESTS_TOOLKIT_CRYPTO_API_UTIL_H

#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "r_lib_ctx.h"
#include "source/common/crypto/r_cr_int.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace crapi_test {

// A crypto context: control 10004 finds the class implementation
// (600, 100001, 1 << class) and calls its creation entry.
struct TestCctx {
    R_CR_CTX base;
    R_LIB_CTX* lib;
    R_MEM* mem;
    int refs;
    int last_strength;
    int32_t min_verify;  // information 8
    int32_t min_sign;    // information 9
};

inline void cctxFree(R_CR_CTX* c) { --reinterpret_cast<TestCctx*>(c)->refs; }
inline int cctxGetInfo(R_CR_CTX* c, int id, void* out) {
    auto* t = reinterpret_cast<TestCctx*>(c);
    switch (id) {
    case R_CR_CTX_INFO_MEM: *static_cast<R_MEM**>(out) = t->mem; return 0;
    case R_CR_CTX_INFO_LOCK_SET: *static_cast<R_LOCK_SET**>(out) = nullptr; return 0;
    case 8:
    case 9: *static_cast<int32_t*>(out) = id == 8 ? t->min_verify : t->min_sign; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}
inline int cctxFind(R_CR_CTX* c, R_MEM* mem, const R_RES_REQUEST* req, R_RES_CAND_LIST** list) {
    return r_lib_ctx_call_find(reinterpret_cast<TestCctx*>(c)->lib, mem, req, list);
}
inline int cctxCtrl(R_CR_CTX* c, int cmd, int flag, void* arg) {
    auto* t = reinterpret_cast<TestCctx*>(c);
    if (cmd == R_CR_CTX_CTRL_ADD_REF) {
        ++t->refs;
        return 0;
    }
    if (cmd == R_CR_CTX_CTRL_RANDOM) {
        t->last_strength = flag;
        return R_ERROR_NOT_FOUND;
    }
    if (cmd == R_CR_CTX_CTRL_HANDLER_MAP) {
        const R_RES_ITEM* cls = nullptr;
        int st =
            r_res_find_filtered(c, nullptr, R_RES_TYPE_ALG_TEMPLATE, 100001, 1u << flag, nullptr, 0, nullptr, &cls);
        return st ? st : r_res_item_ctrl(cls, R_CR_CLASS_CMD_MAP, arg);
    }
    if (cmd != R_CR_CTX_CTRL_NEW_CR) return R_ERROR_NOT_SUPPORTED;
    auto* req = static_cast<R_CR_NEW_REQUEST*>(arg);
    const R_RES_ITEM* tmpl = nullptr;
    int st = r_res_find_filtered(c, nullptr, R_RES_TYPE_ALG_TEMPLATE, 100001, 1u << req->cr_class, nullptr, 0, nullptr,
                                 &tmpl);
    if (st) return st;
    const void* table = nullptr;
    if ((st = R_RES_ITEM_get_impl(tmpl, &table)) != 0) return st;
    auto* m = static_cast<const R_KALG_METHOD*>(table);
    return m->new_obj(c, tmpl, req->mem, req->cr_class, req->alg_id, req->flags, nullptr,
                      reinterpret_cast<R_KALG**>(req->out));
}
inline const R_KALG_CCTX_METHOD kCctxMethod = {1, nullptr, cctxFree, nullptr, cctxGetInfo, cctxCtrl, cctxFind};

// ---- a memory object that records the content of every freed block ----
struct Freed {
    std::vector<unsigned char> bytes;
};
struct RecordingMem {
    R_MEM mem;
    std::map<void*, unsigned int> live;
    std::vector<Freed> freed;
};
inline int recAlloc(void** out, unsigned int len, R_MEM* mem, int flags) {
    auto* r = reinterpret_cast<RecordingMem*>(mem);
    void* p = std::malloc(len ? len : 1);
    if (!p) return R_MEM_KERR_NO_MEMORY;
    // A block not asked for zeroed starts filled rather than holding what the heap's last user left (the test's
    // own buffers included): whatever a freed block holds was put there while it was given out.
    std::memset(p, (flags & R_MEM_FLAG_ZERO) ? 0 : 0xA5, len);
    r->live[p] = len;
    *out = p;
    return 0;
}
inline void recFree(void* block, R_MEM* mem) {
    if (!block) return;
    auto* r = reinterpret_cast<RecordingMem*>(mem);
    auto it = r->live.find(block);
    Freed f;
    if (it != r->live.end()) {
        const auto* b = static_cast<unsigned char*>(block);
        f.bytes.assign(b, b + it->second);
        r->live.erase(it);
    }
    r->freed.push_back(f);
    std::free(block);
}
inline int recRealloc(void** block, unsigned int new_len, R_MEM* mem, unsigned int old_len, int flags) {
    void* n = nullptr;
    int st = recAlloc(&n, new_len, mem, flags);
    if (st) return st;
    if (*block) {
        std::memcpy(n, *block, old_len < new_len ? old_len : new_len);
        recFree(*block, mem);
    }
    *block = n;
    return 0;
}
inline const R_MEM_METHOD kRecMethod = {"recording", nullptr, nullptr, recAlloc, recRealloc, recFree};

// True when the freed blocks contain the byte pattern anywhere.
inline bool freedContains(const RecordingMem& r, const unsigned char* pat, size_t len) {
    for (const auto& f : r.freed)
        if (f.bytes.size() >= len)
            for (size_t i = 0; i + len <= f.bytes.size(); ++i)
                if (std::memcmp(f.bytes.data() + i, pat, len) == 0) return true;
    return false;
}

// Candidates of a resource search from the providers "A", "B" and "A", in
// that order, for the tests of the provider filters.
inline const R_RES_PROVIDER kProvA = {1, 0, 2, "A", 0};
inline const R_RES_PROVIDER kProvB = {1, 0, 2, "B", 0};
inline const R_RES_ITEM kCandA1 = {99, 99, 0, 0, &kProvA, r_res_item_method_default, nullptr, nullptr};
inline const R_RES_ITEM kCandB = {99, 99, 0, 0, &kProvB, r_res_item_method_default, nullptr, nullptr};
inline const R_RES_ITEM kCandA2 = {99, 99, 0, 0, &kProvA, r_res_item_method_default, nullptr, nullptr};
inline const R_RES_ITEM** fill_candidates(R_RES_CAND_LIST* list) {
    r_res_cand_init(list);
    list->count = 3;
    const R_RES_ITEM** items = r_res_cand_items(list);
    items[0] = &kCandA1;
    items[1] = &kCandB;
    items[2] = &kCandA2;
    return items;
}

}  // namespace crapi_test

#endif
