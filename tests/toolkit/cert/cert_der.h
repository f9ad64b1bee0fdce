// DER assembly for hand-made certificates, requests and extension values in
// the certificate tests: an element from a tag and its content (definite,
// minimal lengths up to 65535 octets), concatenation and text as bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace certtest {

inline std::vector<unsigned char> tlv(unsigned char tag, const std::vector<unsigned char>& body) {
    std::vector<unsigned char> out{tag};
    const size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<unsigned char> str(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// The name attribute types commonName, countryName, organizationName and
// organizationalUnitName (2.5.4.3, .6, .10, .11) as OID contents.
inline const std::vector<unsigned char> kAttrCn{0x55, 0x04, 0x03}, kAttrC{0x55, 0x04, 0x06}, kAttrO{0x55, 0x04, 0x0a},
    kAttrOu{0x55, 0x04, 0x0b};

}  // namespace certtest
