// Fuzz target for the certificate request decoder and what is read out of a
// decoded request: version, subject, attributes and the extensionRequest,
// the key, and a re-encoding after an extension is added.
//
// Invariants checked on every input:
// - a decode either gives a request or a status, never both;
// - a decoded request writes back exactly the bytes it consumed;
// - adding an extension keeps every other attribute: the re-encoded
//   attributes hold one extensionRequest more than before, or the same
//   number when one was there already; the extension count grows by one
//   unless an extension of that OID was replaced.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/cert_fuzz_env.h"
#include "source/common/cert/src/r_cert_int.h"

namespace {

using certfuzz::check;

/* Number of Attribute elements in the content of [0]. */
size_t attribute_count(R_CERT* req) {
    R_CERT_INFO_TYPED t{};
    check(R_CERT_get_info(req, R_CERT_INFO_ATTRIBUTES, &t) == 0);
    r_der::Cursor c(t.data, t.len);
    size_t n = 0;
    while (!c.done()) {
        r_der::Elem e;
        check(c.next(&e) == 0);
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static certfuzz::Env env;
    R_CERT* req = nullptr;
    unsigned int used = 0;
    const int st =
        R_CERT_REQ_from_binary(env.ctx, R_CERT_REQ_FLAG_DEFAULT, static_cast<unsigned int>(size), data, &used, &req);
    if (st != 0) {
        check(req == nullptr);
        return 0;
    }
    check(req != nullptr && used <= size);
    unsigned int len = 0;
    check(r_cert_to_binary(req, 0, nullptr, &len) == 0);
    std::vector<unsigned char> der(len);
    check(r_cert_to_binary(req, len, der.data(), &len) == 0);
    check(len == used && std::memcmp(der.data(), data, used) == 0);

    int32_t version = 0;
    check(R_CERT_get_info(req, R_CERT_INFO_VERSION, &version) == 0);
    const char* text = nullptr;
    check(R_CERT_get_info(req, R_CERT_INFO_VERSION_TEXT, &text) == 0 && text != nullptr);
    std::vector<char> name(1 << 16);
    R_CERT_subject_to_string(req, static_cast<unsigned int>(name.size()), name.data());
    R_PKEY* key = nullptr;
    if (R_CERT_get_pkey(req, 0, &key) == 0) R_PKEY_delete(&key);
    int32_t alg = 0;
    R_CERT_get_info(req, R_CERT_INFO_OUTER_ALG_ID, &alg);

    for (int format : {R_CERT_FORMAT_TEXT, R_CERT_FORMAT_C_FUNCTION}) {
        R_BIO* bio = R_BIO_new_mem();
        const int printed = R_CERT_write_bio(req, bio, format, nullptr);
        check(printed == 0 || printed == R_ERROR_BAD_DATA || printed == R_ERROR_BUFFER_TOO_SMALL);
        R_BIO_free(bio);
    }
    int32_t exts = 0;
    check(R_CERT_get_info(req, R_CERT_INFO_EXT_COUNT, &exts) == 0);
    const size_t before = attribute_count(req);
    R_CERT_EXT* ext = nullptr;
    check(r_cert_ext_new(env.lib, nullptr, 0, &ext) == 0);
    /* An extension of the same OID is replaced, not added. */
    const bool had = R_CERT_get_info(req, R_CERT_EXT_BASIC_CONSTRAINTS, ext) == 0;
    check(r_cert_ext_set_number(ext, R_CERT_EXT_BASIC_CONSTRAINTS) == 0);
    static const unsigned char kBc[] = {0x30, 0x00};
    check(r_cert_ext_set_value(ext, kBc, sizeof kBc) == 0);
    if (R_CERT_set_info(req, R_CERT_INFO_EXT_BY_INDEX, ext) == 0) {
        const size_t after = attribute_count(req);
        check(after == (exts > 0 ? before : before + 1));
        int32_t exts_after = 0;
        check(R_CERT_get_info(req, R_CERT_INFO_EXT_COUNT, &exts_after) == 0 && exts_after == exts + (had ? 0 : 1));
    }
    r_cert_ext_delete(&ext);
    R_CERT_delete(req);
    return 0;
}
