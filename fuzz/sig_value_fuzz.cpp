// Fuzz target for the reader of DER signature values (SEQUENCE { INTEGER r,
// INTEGER s }) that ECDSA and DSA verification take from a peer.
//
// Invariants checked on every input, for widths of small, DSA and curve
// orders and both length-field limits:
// - a value that reads is the one strict encoding of what it read: writing
//   r || s back gives the input byte for byte, within the longest size;
// - what a shorter length-field limit accepts, a longer one accepts too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto_kernel/sig/r_sig_value.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr size_t kWidths[] = {1, 20, 32, 48, 66, 72, 125};
constexpr uint8_t kEcdsaLengthOctets = 2;
constexpr uint8_t kDsaLengthOctets = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t width : kWidths) {
        std::vector<unsigned char> raw(2 * width);
        const bool shorter = r_sig_value::decode(data, size, width, kEcdsaLengthOctets, raw.data());
        const bool longer = r_sig_value::decode(data, size, width, kDsaLengthOctets, raw.data());
        check(!shorter || longer);
        if (!longer) continue;
        const size_t n = r_sig_value::der_size(raw.data(), width);
        check(n == size && n <= r_sig_value::max_der_size(width));
        std::vector<unsigned char> again(n);
        check(r_sig_value::encode(raw.data(), width, again.data()) == n);
        check(std::equal(again.begin(), again.end(), data));
    }
    return 0;
}
