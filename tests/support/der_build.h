// Builds DER elements for tests that hand-make identifiers and messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace halvtest {

using DerBytes = std::vector<unsigned char>;

// One element: the identifier octet, a short or one-byte long length, the content.
inline DerBytes tlv(unsigned char tag, const DerBytes& content) {
    DerBytes out = {tag};
    if (content.size() < 128) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The content octets of a non-negative INTEGER (minimal).
inline DerBytes uint_content(uint64_t v) {
    DerBytes b;
    do {
        b.insert(b.begin(), static_cast<unsigned char>(v));
        v >>= 8;
    } while (v);
    if (b[0] & 0x80) b.insert(b.begin(), 0);
    return b;
}

// The parts one after the other.
inline DerBytes cat(std::initializer_list<DerBytes> parts) {
    DerBytes out;
    for (const DerBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace halvtest
