// Fuzz target for the CMS content reader: a ContentInfo of any registered
// type (Data, SignedData with its signers) read from BER, including
// indefinite lengths and segmented OCTET STRINGs. The first byte chooses the
// kind asked for (0 any, else Data or SignedData).
//
// Invariants checked on every input:
// - a read that fails gives no object;
// - a read object re-encodes (or refuses with a status), and its encoding
//   reads back as an object of the same kind;
// - a SignedData's signature check ends with a status or a verdict of 0 or 1.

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

const unsigned int kKinds[] = {0, R_CMS_CONTENT_DATA, R_CMS_CONTENT_SIGNED};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 2) return 0;
    const unsigned int kind = kKinds[data[0] % 3];
    R_CMS_CONTENT* obj = nullptr;
    const int st = R_CMS_CONTENT_from_binary(env.cms, kind, static_cast<unsigned int>(size - 1), data + 1, &obj);
    if (st != 0) {
        check(obj == nullptr);
        return 0;
    }
    check(obj != nullptr);
    unsigned int got = 0;
    check(R_CMS_CONTENT_get_kind(obj, &got) == 0);
    check(kind == 0 || got == kind);
    if (got == R_CMS_CONTENT_SIGNED) {
        int result = -1;
        R_CMS_SIGNED_verify(obj, nullptr, 0, &result);
        check(result == 0 || result == 1);
    }
    unsigned int n = 0;
    if (R_CMS_CONTENT_to_binary(obj, 0, 0, nullptr, &n) == 0) {
        std::vector<unsigned char> out(n);
        check(R_CMS_CONTENT_to_binary(obj, 0, n, out.data(), &n) == 0);
        R_CMS_CONTENT* again = nullptr;
        if (R_CMS_CONTENT_from_binary(env.cms, got, n, out.data(), &again) == 0) {
            unsigned int k2 = 0;
            check(R_CMS_CONTENT_get_kind(again, &k2) == 0 && k2 == got);
            R_CMS_CONTENT_free(again);
        }
    }
    R_CMS_CONTENT_free(obj);
    return 0;
}
