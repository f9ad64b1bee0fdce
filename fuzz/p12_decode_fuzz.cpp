// Fuzz target for the PKCS#12 keystore decoder: the PFX, the MAC, the
// encrypted safes, the bags, the shrouded keys and the pairing. The first
// byte holds the decode flags, the rest is the file; the password is "pw".
// Iteration counts are clamped in the fuzz build, so that a file that asks
// for millions of rounds stays quick.
//
// Invariants checked on every input:
// - a decode that fails adds no entry;
// - every entry of a decoded keystore can be read back, a key entry's key is
//   the caller's to free, and the keystore encodes again (or refuses with a
//   status) without a sanitizer report.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "r_lib_ctx.h"
#include "r_p12.h"
#include "r_res.h"
#include "r_state.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Env {
    R_LIB_CTX* lib = nullptr;
    R_PKCS12_STORE_CTX* ctx = nullptr;
    Env() {
        check(R_STATE_init_defaults() == 0);
        check(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib) == 0);
        check(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()) == 0);
        check(R_PKCS12_STORE_CTX_new(lib, nullptr, 0, &ctx) == 0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 1) return 0;
    const int flags = data[0] & 0x0f;
    R_PKCS12_STORE* ks = nullptr;
    unsigned int used = 0;
    static const unsigned char kNone = 0;
    check(R_PKCS12_STORE_from_binary(env.ctx, nullptr, static_cast<unsigned int>(size - 1),
                                     size > 1 ? data + 1 : &kNone, &used, &ks) == 0);
    static unsigned char pw[] = {'p', 'w'};
    R_PKCS12_PASSWORD p{R_PKCS12_PASSWORD_TEXT, sizeof pw, pw};
    check(r_p12_store_set_info_call(ks, R_PKCS12_INFO_PASSWORD, &p) == 0);
    const int st = R_PKCS12_STORE_decode(ks, flags);
    int count = -1;
    check(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count) == 0);
    if (st != 0) check(count == 0);
    for (int i = 0; i < count; ++i) {
        R_PKCS12_ENTRY* e = nullptr;
        check(R_PKCS12_STORE_get_entry(ks, i, &e) == 0);
        check(e->kind >= R_PKCS12_ENTRY_KEY && e->kind <= R_PKCS12_ENTRY_CRL);
        if (e->key) R_PKEY_free(e->key);
    }
    int iter = 1;
    if (st == 0 && r_p12_store_set_info_call(ks, R_PKCS12_INFO_ITERATIONS, &iter) == 0)
        R_PKCS12_STORE_encode(ks, R_PKCS12_ENCODE_SHROUD_KEYS);
    r_p12_store_free_call(ks);
    return 0;
}
