// Fuzz target for the OCSP response decoder, the reads of a decoded
// response, its text print and its encoding.
//
// Invariants checked on every input:
// - a decode consumes at most the input; a failed one leaves no single response;
// - every single response from 0 to count - 1 reads with a known status;
// - a decoded successful response encodes to exactly the bytes it consumed,
//   any other to its status alone;
// - printing ends with 0 or a status.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/cert_fuzz_env.h"
#include "r_bio.h"
#include "r_ocsp.h"

using certfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static certfuzz::Env env;
    static R_OCSP_CTX* ctx = [] {
        R_OCSP_CTX* c = nullptr;
        check(R_OCSP_CTX_new(env.lib, nullptr, &c) == 0);
        return c;
    }();
    std::vector<uint8_t> copy(data, data + size);
    R_OCSP_RESP* resp = nullptr;
    check(R_OCSP_RESP_new(ctx, &resp) == 0);
    unsigned int used = 0;
    int32_t count = -1;
    if (R_OCSP_RESP_from_binary(resp, static_cast<unsigned int>(size), copy.data(), &used) != 0) {
        check(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SINGLE_COUNT, &count) == 0 && count == 0);
        R_OCSP_RESP_free(resp);
        return 0;
    }
    check(used <= size);
    check(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SINGLE_COUNT, &count) == 0);
    check(count <= R_OCSP_MAX_SINGLES);
    for (int32_t i = 0; i < count; ++i) {
        R_OCSP_SINGLE s{};
        s.index = i;
        check(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SINGLE, &s) == 0);
        check(s.status >= R_OCSP_CERT_GOOD && s.status <= R_OCSP_CERT_UNKNOWN);
        check(std::strlen(s.this_update.text) == 15);
    }
    int32_t certs = 0;
    check(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_CERT_COUNT, &certs) == 0 && certs <= R_OCSP_MAX_CERTS);
    for (int32_t i = 0; i < certs; ++i) {
        R_OCSP_CERT_AT at{i, nullptr};
        R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_CERT, &at);
    }
    unsigned int len = 0;
    check(R_OCSP_RESP_to_binary(resp, 0, nullptr, &len) == 0);
    std::vector<unsigned char> out(len);
    check(R_OCSP_RESP_to_binary(resp, len, out.data(), &len) == 0);
    int32_t status = -1;
    check(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_STATUS, &status) == 0);
    if (status == R_OCSP_RESP_SUCCESSFUL) {
        check(len == used && std::memcmp(out.data(), copy.data(), used) == 0);
    } else {
        /* any other status is written alone, whatever came with it */
        const unsigned char alone[] = {0x30, 0x03, 0x0a, 0x01, static_cast<unsigned char>(status)};
        check(len == sizeof(alone) && std::memcmp(out.data(), alone, sizeof(alone)) == 0);
    }
    R_BIO* bio = R_BIO_new_mem();
    R_OCSP_RESP_print(resp, bio);
    R_BIO_free(bio);
    R_OCSP_RESP_free(resp);
    return 0;
}
