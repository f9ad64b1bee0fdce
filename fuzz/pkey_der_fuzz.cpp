// Fuzz target for the key readers: DER in every form the key code accepts
// and PEM text around it.
//
// Invariants checked on every input:
// - a reader either gives a key or an error, and never a key with an error
//   other than the encrypted-key status;
// - a key that was read writes in the forms it has and reads back to a key
//   that compares equal over its public and private parts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "source/common/bio/r_bio_int.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Env {
    R_LIB_CTX* lib = nullptr;
    R_PKEY_CTX* ctx = nullptr;
    Env() {
        check(R_STATE_init_defaults() == 0);
        check(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &lib) == 0);
        check(R_PKEY_CTX_new_ef(lib, nullptr, &ctx) == 0);
    }
};

void round_trip(R_PKEY_CTX* ctx, R_PKEY* key) {
    static const int kForms[][2] = {
        {R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE},
        {R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE},
        {R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC},
        {R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PUBLIC},
    };
    const int type = R_PKEY_get_type(key);
    for (const auto& f : kForms) {
        unsigned int len = 0;
        if (R_PKEY_to_binary(key, f[0], f[1], 0, nullptr, &len) != 0) continue;
        std::vector<unsigned char> der(len);
        check(R_PKEY_to_binary(key, f[0], f[1], len, der.data(), &len) == 0);
        R_PKEY* back = nullptr;
        unsigned int used = 0;
        const int st = R_PKEY_from_binary_ef(ctx, nullptr, 0, type, len, der.data(), &used, &back);
        check(st == 0 && back != nullptr);
        const int parts = f[1] == R_PKEY_PART_PRIVATE ? R_PKEY_CMP_PRIVATE : R_PKEY_CMP_PUBLIC;
        check(R_PKEY_get_type(back) == type);
        check(R_PKEY_cmp(back, key, parts) == 0);
        R_PKEY_delete(&back);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size == 0 || size > 64 * 1024) return 0;
    for (int type : {R_PKEY_TYPE_ANY, R_PKEY_TYPE_RSA, R_PKEY_TYPE_DSA, R_PKEY_TYPE_DH}) {
        R_PKEY* key = nullptr;
        unsigned int used = 0;
        const int st =
            R_PKEY_from_binary_ef(env.ctx, nullptr, 0, type, static_cast<unsigned int>(size), data, &used, &key);
        check((st == 0 || st == R_PKEY_STATUS_ENCRYPTED) == (key != nullptr));
        if (st == 0) round_trip(env.ctx, key);
        R_PKEY_delete(&key);
    }
    R_BIO* bio = R_BIO_new_mem();
    R_BIO_write(bio, data, static_cast<int>(size));
    R_BIO_ctrl(bio, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    R_PKEY* key = nullptr;
    const int st = R_PKEY_from_bio(bio, env.ctx, nullptr, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, R_PKEY_FL_PEM, &key);
    check((st == 0 || st == R_PKEY_STATUS_ENCRYPTED) == (key != nullptr));
    R_PKEY_delete(&key);
    R_BIO_free(bio);
    return 0;
}
