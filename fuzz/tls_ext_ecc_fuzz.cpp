// Fuzz target for the supported-curves payload decoder: a received payload
// is decoded against the default offer and against every supported curve.
//
// Invariants checked on every input:
// - a success keeps at most (length - 2) / 2 curves, each once, each in the
//   acceptable list, in the payload's order, and terminates the array;
// - a failure is a bad length or a too-small output, nothing else;
// - the kept curves encode back to a payload the decoder reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "r_error.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_ecc.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const uint32_t kAll[] = {23, 25, 13, 14, 24, 11, 12, 9, 10, 21, 6, 7, 19, 1, 3, 0};

void run(const uint8_t* data, size_t size, const uint32_t* acceptable) {
    std::vector<uint32_t> out(20, 0xdeadbeef);
    size_t n = 0;
    int st = tls_ext_ecc_decode(data, size, acceptable, out.data(), out.size(), &n);
    if (st != 0) {
        check(st == R_ERROR_BAD_VALUE || st == R_ERROR_BUFFER_TOO_SMALL);
        return;
    }
    check(size >= 2 && n <= (size - 2) / 2 && n < out.size() && out[n] == 0);
    size_t last = 2;
    for (size_t i = 0; i < n; ++i) {
        bool ok = false;
        for (const uint32_t* a = acceptable; *a != 0; ++a) ok = ok || *a == out[i];
        check(ok);
        for (size_t j = 0; j < i; ++j) check(out[j] != out[i]);
        // In the payload's order: found at or after the previous one.
        size_t at = last;
        while (at + 1 < size && (static_cast<uint32_t>(data[at]) << 8 | data[at + 1]) != out[i]) at += 2;
        check(at + 1 < size);
        last = at;
    }
    size_t len = 0;
    check(tls_ext_ecc_encode(out.data(), nullptr, 0, &len) == 0 && len == 2 + 2 * n);
    std::vector<unsigned char> again(len);
    check(tls_ext_ecc_encode(out.data(), again.data(), again.size(), &len) == 0);
    std::vector<uint32_t> back(20);
    size_t m = 0;
    check(tls_ext_ecc_decode(again.data(), again.size(), acceptable, back.data(), back.size(), &m) == 0 && m == n);
    for (size_t i = 0; i < n; ++i) check(back[i] == out[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size, tls_ext_ecc_default_curves());
    run(data, size, kAll);
    return 0;
}
