// Fuzz target for name matching: the matching form of a Name DER and the
// comparison of two names that stores and path verification use.
//
// Invariants checked on every input (split in two at its first byte):
// - the matching form either succeeds or gives a status, never reading past
//   the input;
// - matching is symmetric, and a well-formed name matches itself;
// - two names match exactly when their matching forms are equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/cert_fuzz_env.h"

using certfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cut = 1 + (size > 1 ? data[0] % (size - 1) : 0);
    /* exact-size copies so any read past either name is caught */
    const std::vector<unsigned char> a(data + 1, data + (cut < size ? cut : size));
    const std::vector<unsigned char> b(data + (cut < size ? cut : size), data + size);
    std::string ca, cb;
    const bool a_ok = r_cert_name_canon(a.data(), a.size(), &ca) == 0;
    const bool b_ok = r_cert_name_canon(b.data(), b.size(), &cb) == 0;
    const int ab = r_cert_name_der_equal(a.data(), a.size(), b.data(), b.size());
    const int ba = r_cert_name_der_equal(b.data(), b.size(), a.data(), a.size());
    check(ab == ba);
    if (a_ok) check(r_cert_name_der_equal(a.data(), a.size(), a.data(), a.size()) == 1);
    if (a_ok && b_ok) check((ab == 1) == (ca == cb));
    return 0;
}
