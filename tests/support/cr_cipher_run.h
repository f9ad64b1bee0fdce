// A whole message through a keyed cipher operation object of the crypto
// API, fed in pieces of the sizes a test chooses.
#pragma once

#include <vector>

#include "source/common/crypto/r_cr_int.h"

namespace halvtest {

// Updates at the given split sizes (the rest in one piece), then final; the
// output is what the updates and the final gave.
inline int cr_cipher_run(R_CR* cr, const std::vector<unsigned char>& in, const std::vector<size_t>& splits,
                         std::vector<unsigned char>* out) {
    out->assign(in.size() + 48, 0);
    size_t pos = 0, o = 0;
    auto feed = [&](size_t n) {
        unsigned int ol = static_cast<unsigned int>(out->size() - o);
        const int s = R_CR_cipher_update(cr, in.data() + pos, static_cast<unsigned int>(n), out->data() + o, &ol);
        pos += n;
        o += ol;
        return s;
    };
    for (size_t n : splits) {
        if (pos + n > in.size()) break;
        if (const int s = feed(n)) return s;
    }
    if (const int s = feed(in.size() - pos)) return s;
    unsigned int ol = static_cast<unsigned int>(out->size() - o);
    if (const int s = R_CR_cipher_final(cr, out->data() + o, &ol)) return s;
    out->resize(o + ol);
    return 0;
}

}  // namespace halvtest
