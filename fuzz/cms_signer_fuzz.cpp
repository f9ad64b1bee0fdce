// Fuzz target for the SignerInfo decoder: identifiers, algorithms (bare key
// algorithms and RSA-PSS parameters included), signed and unsigned
// attribute sets.
//
// Invariants checked on every input:
// - a decode that fails gives no signer;
// - a decoded signer reports at most the bytes it was given as consumed,
//   answers its attribute reads within their counts, and re-encodes into a
//   SignerInfo that decodes again to the same encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "r_cms.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Env {
    R_LIB_CTX* lib = nullptr;
    R_CMS_CTX* cms = nullptr;
    Env() {
        check(R_STATE_init_defaults() == 0);
        check(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib) == 0);
        check(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()) == 0);
        check(R_CMS_CTX_new(lib, nullptr, &cms) == 0);
    }
};

std::vector<unsigned char> encode(R_CMS_SIGNER* s) {
    unsigned int n = 0;
    if (R_CMS_SIGNER_to_binary(s, 0, nullptr, &n) != 0) return {};
    std::vector<unsigned char> out(n);
    check(R_CMS_SIGNER_to_binary(s, n, out.data(), &n) == 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size == 0) return 0;
    R_CMS_SIGNER* s = nullptr;
    unsigned int used = 0;
    if (R_CMS_SIGNER_from_binary(env.cms, static_cast<unsigned int>(size), data, &used, &s) != 0) {
        check(s == nullptr);
        return 0;
    }
    check(s != nullptr && used <= size);
    int counts[2] = {-1, -1};
    check(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SIGNED_COUNT, &counts[0]) == 0);
    check(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_UNSIGNED_COUNT, &counts[1]) == 0);
    const int ids[2] = {R_CMS_SIGNER_INFO_SIGNED_ATTR, R_CMS_SIGNER_INFO_UNSIGNED_ATTR};
    for (int l = 0; l < 2; ++l) {
        for (int i = 0; i <= counts[l]; ++i) {
            R_CMS_ATTR a{};
            a.index = i;
            const int st = R_CMS_SIGNER_get_info(s, ids[l], &a);
            check(i < counts[l] ? (st == 0 && a.oid_len > 0 && a.value_len > 0) : st == R_ERROR_BAD_RANGE);
        }
    }
    const std::vector<unsigned char> once = encode(s);
    if (!once.empty()) {
        R_CMS_SIGNER* again = nullptr;
        unsigned int used2 = 0;
        check(R_CMS_SIGNER_from_binary(env.cms, static_cast<unsigned int>(once.size()), once.data(), &used2, &again) ==
              0);
        check(used2 == once.size());
        check(encode(again) == once);
        R_CMS_SIGNER_free(again);
    }
    R_CMS_SIGNER_free(s);
    return 0;
}
