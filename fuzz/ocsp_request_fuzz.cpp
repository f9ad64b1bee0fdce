// Fuzz target for the OCSP request decoder, the reads of a decoded request,
// its text print and its encoding.
//
// Invariants checked on every input:
// - a decode consumes at most the input; a failed one leaves no single request;
// - every single request from 0 to count - 1 reads, count does not;
// - with its nonce kept (or, without one, none added) a decoded request
//   encodes to exactly the bytes it consumed;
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
    R_OCSP_REQ* req = nullptr;
    check(R_OCSP_REQ_new(ctx, &req) == 0);
    unsigned int used = 0;
    int32_t count = -1;
    if (R_OCSP_REQ_from_binary(req, static_cast<unsigned int>(size), copy.data(), &used) != 0) {
        check(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_SINGLE_COUNT, &count) == 0 && count == 0);
        R_OCSP_REQ_free(req);
        return 0;
    }
    check(used <= size);
    check(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_SINGLE_COUNT, &count) == 0);
    check(count <= R_OCSP_MAX_SINGLES);
    R_OCSP_SINGLE s{};
    for (int32_t i = 0; i < count; ++i) {
        s.index = i;
        check(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_SINGLE, &s) == 0);
    }
    s.index = count;
    check(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_SINGLE, &s) == R_ERROR_NOT_FOUND);
    int32_t certs = 0;
    check(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_CERT_COUNT, &certs) == 0 && certs <= R_OCSP_MAX_CERTS);
    R_ITEM nonce{0, nullptr};
    const uint32_t flags = R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_NONCE, &nonce) == 0 ? 0 : R_OCSP_FLAG_NO_NONCE;
    check(R_OCSP_REQ_set_info(req, R_OCSP_REQ_INFO_FLAGS, &flags) == 0);
    unsigned int len = 0;
    check(R_OCSP_REQ_to_binary(req, 0, nullptr, &len) == 0);
    std::vector<unsigned char> out(len);
    check(R_OCSP_REQ_to_binary(req, len, out.data(), &len) == 0);
    check(len == used && std::memcmp(out.data(), copy.data(), used) == 0);
    R_BIO* bio = R_BIO_new_mem();
    R_OCSP_REQ_print(req, bio);
    R_BIO_free(bio);
    R_OCSP_REQ_free(req);
    return 0;
}
