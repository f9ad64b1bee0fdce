// Big-endian writers for hand-made handshake messages, and the payload an
// extension object carries.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

namespace tls_client_test {

inline void put8(std::vector<unsigned char>& b, size_t v) { b.push_back(static_cast<unsigned char>(v)); }
inline void put16(std::vector<unsigned char>& b, size_t v) {
    put8(b, v >> 8);
    put8(b, v);
}
inline void put24(std::vector<unsigned char>& b, size_t v) {
    put8(b, v >> 16);
    put16(b, v);
}

inline std::vector<unsigned char> payload_of(const TLS_EXT* e) {
    TLS_EXT_DATA d = {};
    EXPECT_EQ(TLS_EXT_GET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
    return std::vector<unsigned char>(d.data, d.data + d.len);
}

}  // namespace tls_client_test
