// Fuzz target for the certificate decoder and everything read out of a
// decoded certificate: names in both text forms, the extension list and the
// typed fields of every extension, times and the public key.
//
// Invariants checked on every input:
// - crlDistributionPoints points read out of a value build that value again
//   byte for byte;
// - a decode either gives a certificate or a status, never both;
// - the structural checks answer success or bad data and change nothing;
// - the text and C printers finish or refuse a malformed value;
// - a decoded certificate reports a consumed length within the input and
//   writes back exactly the bytes it consumed (its signature algorithm
//   identifiers being equal), or a certificate that decodes to the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/cert_fuzz_env.h"
#include "source/common/cert/src/r_cert_cdp.h"
#include "source/common/cert/src/r_cert_int.h"

namespace {

using certfuzz::check;

void read_names(R_CERT* cert) {
    for (int id : {R_CERT_INFO_ISSUER_NAME, R_CERT_INFO_SUBJECT_NAME}) {
        R_CERT_NAME* name = nullptr;
        check(R_CERT_get_info(cert, id, &name) == 0);
        for (int mode : {R_CERT_NAME_TEXT_REVERSE, R_CERT_NAME_TEXT_ONELINE}) {
            char small[8];
            const int st = R_CERT_NAME_to_text(name, mode, sizeof small, small);
            check(st == 0 || st == R_ERROR_BUFFER_TOO_SMALL || st == R_ERROR_BAD_DATA);
            std::vector<char> big(1 << 16);
            R_CERT_NAME_to_text(name, mode, static_cast<unsigned int>(big.size()), big.data());
        }
    }
}

/* Every point of a crlDistributionPoints value that decodes, added to a new
 * object, gives the value again. */
void distribution_points(R_CERT_EXT* ext, R_LIB_CTX* lib) {
    int32_t count = 0;
    if (r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CDP_COUNT, &count) != 0) return;
    R_ITEM original{0, nullptr};
    check(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_VALUE, &original) == 0);
    R_CERT_EXT* built = nullptr;
    check(r_cert_ext_new(lib, nullptr, 0, &built) == 0);
    check(r_cert_ext_set_number(built, R_CERT_EXT_CRL_DIST_POINTS) == 0);
    for (int32_t i = 0; i < count; ++i) {
        R_CERT_CDP_POINT p{};
        p.index = i;
        check(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CDP_POINT, &p) == 0);
        check(r_cert_ext_set_info(built, R_CERT_EXT_INFO_CDP_POINT, &p) == 0 && p.index == i);
    }
    R_ITEM again{0, nullptr};
    check(r_cert_ext_get_info(built, R_CERT_EXT_INFO_VALUE, &again) == 0);
    check(again.len == original.len && std::memcmp(again.data, original.data, again.len) == 0);
    r_cert_ext_delete(&built);
}

void read_extensions(R_CERT* cert, R_LIB_CTX* lib) {
    int32_t count = 0;
    check(R_CERT_get_info(cert, R_CERT_INFO_EXT_COUNT, &count) == 0);
    R_CERT_EXT* ext = nullptr;
    check(r_cert_ext_new(lib, nullptr, 0, &ext) == 0);
    static const int kIds[] = {1,     2,     3,     16399, 0x4201, 0x4202, 0x4207, 0x4401, 32770,
                               32771, 32772, 32773, 32774, 32775,  32776,  32777,  32778,  32779};
    for (int32_t i = 0; i < count; ++i) {
        r_cert_ext_set_index(ext, i);
        check(R_CERT_get_info(cert, R_CERT_INFO_EXT_BY_INDEX, ext) == 0);
        for (int id : kIds) {
            unsigned char out[64];
            r_cert_ext_get_info(ext, id, out);
        }
        int32_t number = 0;
        check(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_NUMBER, &number) == 0);
        if (number == R_CERT_EXT_CRL_DIST_POINTS) distribution_points(ext, lib);
    }
    int32_t bits = 0;
    R_CERT_get_info(cert, R_CERT_INFO_KEY_USAGE, &bits);
    r_cert_ext_delete(&ext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const R_RES_ITEM* const handlers[] = {&r_cert_ext_cdp_item, nullptr};
    static certfuzz::Env env(handlers);
    R_CERT* cert = nullptr;
    unsigned int used = 0;
    const int st =
        R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(size), data, &used, &cert);
    if (st != 0) {
        check(cert == nullptr);
        return 0;
    }
    check(cert != nullptr && used <= size);
    unsigned int len = 0;
    check(r_cert_to_binary(cert, 0, nullptr, &len) == 0);
    std::vector<unsigned char> der(len);
    check(r_cert_to_binary(cert, len, der.data(), &len) == 0);
    R_CERT_INFO_TYPED inner{}, outer{};
    check(R_CERT_get_info(cert, R_CERT_INFO_SIG_ALG, &inner) == 0);
    check(R_CERT_get_info(cert, R_CERT_INFO_OUTER_SIG_ALG, &outer) == 0);
    if (inner.len == outer.len && std::memcmp(inner.data, outer.data, inner.len) == 0)
        check(len == used && std::memcmp(der.data(), data, used) == 0);
    R_CERT* again = nullptr;
    unsigned int used2 = 0;
    check(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, len, der.data(), &used2, &again) == 0);
    check(used2 == len);
    unsigned int len2 = 0;
    std::vector<unsigned char> der2(len);
    check(r_cert_to_binary(again, len, der2.data(), &len2) == 0 && len2 == len && der2 == der);
    R_CERT_delete(again);

    read_names(cert);
    read_extensions(cert, env.lib);
    /* The structural checks only add status records: the encoding stays. */
    const int checked = ri_cert_check(cert, R_CERT_CHECK_FIELDS);
    check(checked == 0 || checked == R_ERROR_BAD_DATA || checked == R_ERROR_BAD_TYPE || checked == R_ERROR_FAILED);
    unsigned int after = 0;
    std::vector<unsigned char> der3(len);
    check(r_cert_to_binary(cert, len, der3.data(), &after) == 0 && after == len && der3 == der);
    /* The printers read every field: text and C source. */
    for (int format : {R_CERT_FORMAT_TEXT, R_CERT_FORMAT_C_FUNCTION, R_CERT_FORMAT_C_ARRAYS}) {
        R_BIO* bio = R_BIO_new_mem();
        const int printed = R_CERT_write_bio(cert, bio, format, nullptr);
        /* a stored version above 2 cannot be read: R_ERROR_FAILED */
        check(printed == 0 || printed == R_ERROR_BAD_DATA || printed == R_ERROR_BAD_VALUE ||
              printed == R_ERROR_BUFFER_TOO_SMALL || printed == R_ERROR_FAILED);
        R_BIO_free(bio);
    }
    R_PKEY* key = nullptr;
    if (R_CERT_get_pkey(cert, 0, &key) == 0) R_PKEY_delete(&key);
    R_CERT_delete(cert);
    return 0;
}
