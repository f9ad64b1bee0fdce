// OpenSSL as the oracle of EC agreement tests: the uncompressed point m * G
// of a named curve, and the x coordinate of d * Q.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <vector>

namespace halvtest {

inline std::vector<unsigned char> osslEcPoint(int nid, unsigned long m) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    EC_POINT* q = EC_POINT_new(g);
    BIGNUM* bm = BN_new();
    BN_set_word(bm, m);
    std::vector<unsigned char> out;
    if (EC_POINT_mul(g, q, bm, nullptr, nullptr, nullptr) == 1) {
        out.resize(EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
        EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    }
    BN_free(bm);
    EC_POINT_free(q);
    EC_GROUP_free(g);
    return out;
}

// Empty when q_octets is no point of the curve.
inline std::vector<unsigned char> osslEcSharedX(int nid, const std::vector<unsigned char>& d,
                                                const std::vector<unsigned char>& q_octets) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    EC_POINT *q = EC_POINT_new(g), *r = EC_POINT_new(g);
    BIGNUM* bd = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    BIGNUM* x = BN_new();
    std::vector<unsigned char> out((EC_GROUP_get_degree(g) + 7) / 8);
    if (EC_POINT_oct2point(g, q, q_octets.data(), q_octets.size(), nullptr) != 1 ||
        EC_POINT_mul(g, r, nullptr, q, bd, nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(g, r, x, nullptr, nullptr) != 1)
        out.clear();
    else
        BN_bn2binpad(x, out.data(), static_cast<int>(out.size()));
    BN_free(x);
    BN_free(bd);
    EC_POINT_free(q);
    EC_POINT_free(r);
    EC_GROUP_free(g);
    return out;
}

}  // namespace halvtest
