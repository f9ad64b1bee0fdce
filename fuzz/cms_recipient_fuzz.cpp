// Fuzz target for the RecipientInfo decoders (key transport, key agreement,
// KEK and password recipients) and the EnvelopedData and AuthEnvelopedData
// readers around them. The first byte chooses: odd, the rest is a whole
// ContentInfo; even, one RecipientInfo.
//
// Invariants checked on every input:
// - a decode that fails gives no object;
// - a decoded recipient reports at most the bytes it was given as consumed
//   and re-encodes (when it can) into a RecipientInfo that decodes again to
//   the same encoding;
// - a decoded message answers its recipient reads within their count, and a
//   decryption through a KEK recipient either fails and leaves no content
//   or gives a content.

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

std::vector<unsigned char> encode(R_CMS_RECIPIENT* r) {
    unsigned int n = 0;
    if (R_CMS_RECIPIENT_to_binary(r, 0, nullptr, &n) != 0) return {};
    std::vector<unsigned char> out(n);
    check(R_CMS_RECIPIENT_to_binary(r, n, out.data(), &n) == 0);
    return out;
}

void one_recipient(const Env& env, const uint8_t* data, size_t size) {
    R_CMS_RECIPIENT* r = nullptr;
    unsigned int used = 0;
    if (R_CMS_RECIPIENT_from_binary(env.cms, static_cast<unsigned int>(size), data, &used, &r) != 0) {
        check(r == nullptr);
        return;
    }
    check(r != nullptr && used <= size);
    unsigned int kind = 0;
    check(R_CMS_RECIPIENT_get_info(r, R_CMS_RI_INFO_KIND, &kind) == 0);
    const std::vector<unsigned char> once = encode(r);
    if (!once.empty()) {
        R_CMS_RECIPIENT* again = nullptr;
        check(R_CMS_RECIPIENT_from_binary(env.cms, static_cast<unsigned int>(once.size()), once.data(), &used,
                                          &again) == 0);
        unsigned int kind2 = 0;
        check(R_CMS_RECIPIENT_get_info(again, R_CMS_RI_INFO_KIND, &kind2) == 0 && kind2 == kind);
        check(encode(again) == once);
        R_CMS_RECIPIENT_free(again);
    }
    R_CMS_RECIPIENT_free(r);
}

void whole_message(const Env& env, const uint8_t* data, size_t size) {
    R_CMS_CONTENT* obj = nullptr;
    if (R_CMS_CONTENT_from_binary(env.cms, 0, static_cast<unsigned int>(size), data, &obj) != 0) {
        check(obj == nullptr);
        return;
    }
    unsigned int kind = 0;
    check(R_CMS_CONTENT_get_kind(obj, &kind) == 0);
    if (kind == R_CMS_CONTENT_ENVELOPED || kind == R_CMS_CONTENT_AUTH_ENVELOPED) {
        int count = -1;
        check(R_CMS_CONTENT_get_info(obj, R_CMS_ENV_INFO_RECIPIENT_COUNT, &count) == 0 && count > 0);
        R_CMS_INDEXED past{count, nullptr, 0, nullptr};
        check(R_CMS_CONTENT_get_info(obj, R_CMS_ENV_INFO_RECIPIENT, &past) != 0);
        for (int i = 0; i < count; ++i) {
            R_CMS_INDEXED ix{i, nullptr, 0, nullptr};
            check(R_CMS_CONTENT_get_info(obj, R_CMS_ENV_INFO_RECIPIENT, &ix) == 0 && ix.object);
            R_CMS_RECIPIENT* r = static_cast<R_CMS_RECIPIENT*>(ix.object);
            unsigned int rk = 0;
            check(R_CMS_RECIPIENT_get_info(r, R_CMS_RI_INFO_KIND, &rk) == 0);
            if (rk != R_CMS_RECIPIENT_KEKRI) continue;
            static const unsigned char kKek[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            R_ITEM kek{sizeof kKek, const_cast<unsigned char*>(kKek)};
            if (R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEK, 0, &kek) != 0) continue;
            R_ITEM c{0, nullptr};
            if (R_CMS_ENVELOPED_decrypt(obj, r) != 0)
                check(R_CMS_CONTENT_get_info(obj, R_CMS_ENV_INFO_CONTENT, &c) == R_ERROR_NOT_FOUND);
            else
                check(R_CMS_CONTENT_get_info(obj, R_CMS_ENV_INFO_CONTENT, &c) == 0);
            break;
        }
    }
    R_CMS_CONTENT_free(obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 2) return 0;
    if (data[0] & 1)
        whole_message(env, data + 1, size - 1);
    else
        one_recipient(env, data + 1, size - 1);
    return 0;
}
