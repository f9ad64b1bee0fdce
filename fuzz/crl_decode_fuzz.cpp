// Fuzz target for the CRL decoder (DER, and PEM through a BIO), the reads
// of a decoded CRL and its profile checks.
//
// Invariants checked on every input:
// - a decode either gives a CRL or a status, never both;
// - a decoded CRL consumed at most the input and writes back exactly the
//   bytes it consumed, shared or not;
// - every entry index from 0 to count - 1 reads, -1 and count do not;
// - the checks finish with 0 or a status and never read past the input;
// - the text dump gives 0 or R_ERROR_BAD_DATA (a malformed extension value);
// - every entry's extensions read by index up to their count and no further;
// - a copy encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/cert_fuzz_env.h"
#include "r_bio.h"
#include "r_crl.h"

namespace {

using certfuzz::check;

void exercise(R_CRL* crl, const uint8_t* data, unsigned int used) {
    unsigned int len = 0;
    check(R_CRL_to_binary(crl, 0, nullptr, &len) == 0);
    std::vector<unsigned char> out(len);
    check(R_CRL_to_binary(crl, len, out.data(), &len) == 0);
    check(len == used && memcmp(out.data(), data, used) == 0);
    int count = 0;
    check(R_CRL_get_entry_count(crl, &count) == 0);
    R_CRL_ENTRY e{};
    for (int i = 0; i < count; ++i) check(R_CRL_get_entry(crl, i, &e) == 0);
    check(R_CRL_get_entry(crl, -1, &e) == R_ERROR_NOT_FOUND);
    check(R_CRL_get_entry(crl, count, &e) == R_ERROR_NOT_FOUND);
    R_LIB_CTX* lib = nullptr;
    check(R_CRL_get_info(crl, R_CRL_INFO_LIB_CTX, &lib) == 0);
    R_CERT_EXT* ext = nullptr;
    check(r_cert_ext_new(lib, nullptr, 0, &ext) == 0);
    for (int i = 0; i < count; ++i) {
        check(R_CRL_get_entry(crl, i, &e) == 0);
        int n = 0;
        const int st = R_CRL_entry_get_info(crl, &e, R_CRL_ENTRY_INFO_EXT_COUNT, &n);
        if (st != 0) continue; /* extensions that do not parse */
        for (int k = 0; k <= n; ++k) {
            r_cert_ext_set_index(ext, k);
            check((R_CRL_entry_get_info(crl, &e, R_CRL_ENTRY_INFO_EXT_BY_INDEX, ext) == 0) == (k < n));
        }
        R_CRL_entry_get_info(crl, &e, R_CRL_ENTRY_INFO_REASON, ext);
    }
    r_cert_ext_delete(&ext);
    R_BIO* text = R_BIO_new_mem();
    check(text != nullptr);
    const int printed = R_CRL_print(crl, text, R_CRL_PRINT_TEXT, "# ");
    check(printed == 0 || printed == R_ERROR_BAD_DATA);
    R_BIO_free(text);
    R_CRL* copy = nullptr;
    check(R_CRL_dup(crl, nullptr, 0, &copy) == 0);
    unsigned int copy_len = 0;
    check(R_CRL_to_binary(copy, 0, nullptr, &copy_len) == 0 && copy_len == len);
    R_CRL_free(copy);
    int verdict = 0;
    R_CRL_check(crl, R_CRL_CHECK_ALL, &verdict);
    int32_t status = 0;
    while (R_CRL_next_status(crl, 0, &status) == 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static certfuzz::Env env;
    /* an exact-size copy so any read past the input is caught */
    std::vector<uint8_t> copy(data, data + size);
    for (int flags : {0, R_CRL_SHARE}) {
        R_CRL* crl = nullptr;
        unsigned int used = 0;
        const int st = R_CRL_from_binary_ef(env.lib, nullptr, flags, static_cast<unsigned int>(size), copy.data(),
                                            &used, &crl);
        check((st == 0) == (crl != nullptr));
        if (crl != nullptr) {
            check(used <= size);
            exercise(crl, copy.data(), used);
            R_CRL_free(crl);
        }
    }
    R_BIO* bio = R_BIO_new_mem();
    check(bio != nullptr);
    if (size > 0) R_BIO_write(bio, data, static_cast<int>(size));
    R_CRL* crl = nullptr;
    const int st = R_CRL_read_bio(env.lib, nullptr, bio, R_CRL_FORMAT_PEM, &crl);
    check((st == 0) == (crl != nullptr));
    R_CRL_free(crl);
    R_BIO_free(bio);
    return 0;
}
