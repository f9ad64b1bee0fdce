// The EC point of a SubjectPublicKeyInfo (Wycheproof's ECDH files give the
// peer key in this form), read without any EC library so that points off the
// curve reach the code under test.
#pragma once

#include <cstddef>
#include <vector>

namespace halvtest {

// The BIT STRING contents of an SPKI whose algorithm is id-ecPublicKey on the
// named curve with OID bytes curve_oid; empty when the key is of another shape
// (other curve, explicit parameters, bad DER).
inline std::vector<unsigned char> spkiEcPoint(const std::vector<unsigned char>& spki,
                                              const std::vector<unsigned char>& curve_oid) {
    static const std::vector<unsigned char> kEcPublicKey = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
    size_t pos = 0;
    // one TLV with the tag at pos: [start, end) of its contents
    auto next = [&](unsigned char tag, size_t* start, size_t* end) {
        if (pos + 2 > spki.size() || spki[pos] != tag) return false;
        size_t len = spki[pos + 1], p = pos + 2;
        if (len & 0x80) {
            const size_t n = len & 0x7f;
            if (n == 0 || n > 2 || p + n > spki.size()) return false;
            len = 0;
            for (size_t i = 0; i < n; i++) len = (len << 8) | spki[p + i];
            if (len < 0x80 || (n == 2 && len < 0x100)) return false;
            p += n;
        }
        if (p + len > spki.size()) return false;
        *start = p;
        *end = p + len;
        return true;
    };
    size_t s, e, as, ae, os, oe, cs, ce, bs, be;
    if (!next(0x30, &s, &e) || e != spki.size()) return {};
    pos = s;
    if (!next(0x30, &as, &ae)) return {};
    pos = as;
    if (!next(0x06, &os, &oe) || std::vector<unsigned char>(spki.begin() + os, spki.begin() + oe) != kEcPublicKey)
        return {};
    pos = oe;
    if (!next(0x06, &cs, &ce) || ce != ae ||
        std::vector<unsigned char>(spki.begin() + cs, spki.begin() + ce) != curve_oid)
        return {};
    pos = ae;
    if (!next(0x03, &bs, &be) || be != e || be - bs < 2 || spki[bs] != 0) return {};
    return std::vector<unsigned char>(spki.begin() + bs + 1, spki.begin() + be);
}

}  // namespace halvtest
