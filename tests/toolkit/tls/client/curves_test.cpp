// The supported-curves list: its payload both ways, the kernel map, the
// default offer and a connection's own list as the client offers and holds
// the server to it.

#include "source/tlsk/ssl/ssl_rec.h"

#include <gtest/gtest.h>

#include <vector>

#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_ecc.h"
#include "toolkit/tls/tls_test_util.h"

namespace tls_client_test {
namespace {

using Bytes = std::vector<unsigned char>;
using Curves = std::vector<uint32_t>;

// Checks the curve list at two levels. The CurveList tests call the encoder, decoder and kernel
// lookups directly, while the ConnectionCurves tests set a list on a connection and read it back
// both through ssl_get_curves and from the bytes of its first flight. Lists on the C side are
// uint32_t arrays ended by a 0, and this helper copies one, without the 0, into a vector that can
// be compared whole.
Curves to_vector(const uint32_t* l) {
    Curves v;
    for (; *l != 0; ++l) v.push_back(*l);
    return v;
}

TEST(CurveList, DefaultOfferAndSupportedCurves) {
    EXPECT_EQ(to_vector(tls_ext_ecc_default_curves()), (Curves{23, 24, 25}));
    const Curves supported = {23, 25, 13, 14, 24, 11, 12, 9, 10, 21, 6, 7, 19, 1, 3};
    // Pairs by index with supported, so 23 goes with 4122 and 24 with 4124. A curve added to one
    // array needs its partner at the same place in the other.
    const int32_t kernel[] = {4122, 4125, 4142, 4144, 4124, 4138, 4140, 4134, 4136, 4123, 4130, 4132, 4116, 4126, 4128};
    for (size_t i = 0; i < supported.size(); ++i) {
        SCOPED_TRACE(supported[i]);
        EXPECT_EQ(tls_ext_ecc_is_supported(supported[i]), 1);
        EXPECT_EQ(tls_ext_ecc_kernel_of(supported[i]), kernel[i]);
        EXPECT_EQ(tls_ext_ecc_curve_from_kernel(kernel[i]), supported[i]);
    }
    for (uint32_t c : {0u, 2u, 22u, 26u, 29u, 0xff01u}) EXPECT_EQ(tls_ext_ecc_is_supported(c), 0) << c;
    EXPECT_EQ(tls_ext_ecc_curve_from_kernel(4000), 0u);
    // A 521-bit field rounds up to whole bytes: (521 + 7) / 8 = 66.
    EXPECT_EQ(tls_ext_ecc_field_bytes(25), 66);
}

TEST(CurveList, EncodeAndDecode) {
    const uint32_t list[] = {23, 24, 25, 0};
    size_t len = 0;
    // With no output buffer the call only reports the size: 2 length bytes plus 2 for each of the
    // three curves, so 8.
    ASSERT_EQ(tls_ext_ecc_encode(list, nullptr, 0, &len), 0);
    Bytes out(len);
    ASSERT_EQ(tls_ext_ecc_encode(list, out.data(), out.size(), &len), 0);
    EXPECT_EQ(out, (Bytes{0, 6, 0, 23, 0, 24, 0, 25}));
    EXPECT_EQ(tls_ext_ecc_encode(list, out.data(), out.size() - 1, &len), R_ERROR_BUFFER_TOO_SMALL);
    const uint32_t empty[] = {0};
    ASSERT_EQ(tls_ext_ecc_encode(empty, out.data(), out.size(), &len), 0);
    EXPECT_EQ(len, 2u);
    // The OR is 0 only if both length bytes are 0, so an empty list still encodes as a two-byte
    // zero length.
    EXPECT_EQ(out[0] | out[1], 0);

    struct Case {
        Bytes payload;
        int status;
        Curves kept;
    };
    const Case cases[] = {
        {{0, 6, 0, 25, 0, 23, 0, 24}, 0, {25, 23, 24}},  // the peer's order
        {{0, 6, 0, 19, 0, 24, 0, 1}, 0, {24}},           // only acceptable curves
        {{0, 6, 0, 24, 0, 24, 0, 23}, 0, {24, 23}},      // each once
        {{0, 0}, 0, {}},                                 // empty
        {{0, 4, 0, 29, 0, 30}, 0, {}},                   // no common curve
        {{0}, R_ERROR_BAD_VALUE, {}},                    // 1 byte
        {{0, 4, 0, 23}, R_ERROR_BAD_VALUE, {}},          // length past the payload
        {{0, 2, 0, 23, 0, 24}, R_ERROR_BAD_VALUE, {}},   // length short of it
        {{0, 3, 0, 23, 0}, R_ERROR_BAD_VALUE, {}},       // odd
    };
    for (const Case& c : cases) {
        uint32_t got[8];
        // Starts at a count no case expects, so a successful decode that left it unset would fail
        // the comparison below.
        size_t n = 99;
        ASSERT_EQ(tls_ext_ecc_decode(c.payload.data(), c.payload.size(), list, got, 8, &n), c.status);
        if (c.status == 0) {
            EXPECT_EQ(n, c.kept.size());
            EXPECT_EQ(to_vector(got), c.kept);
        }
    }
    // Both curves are acceptable, but the result also needs its ending 0, so two curves take three
    // slots and two are too few.
    uint32_t small[2];
    size_t n = 0;
    const Bytes two = {0, 4, 0, 23, 0, 24};
    EXPECT_EQ(tls_ext_ecc_decode(two.data(), two.size(), list, small, 2, &n), R_ERROR_BUFFER_TOO_SMALL);
}

class ConnectionCurves : public tls_test::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check R_SSL_new would run on a half-built fixture.
        if (HasFatalFailure()) return;
        s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override { ClientFixture::TearDown(); }
    // The ClientHello's supported-curves extension data (empty when absent).
    Bytes offered_curves() {
        const Bytes hello = tls_test::client_first_flight(s);
        // The bytes 00 0a can also turn up elsewhere in the hello, so a match counts only if the
        // length after them runs exactly to the end. The default offer has length 8, which gives i
        // + 4 + 8 == size. This relies on the curves being the last extension; with another one
        // behind them the result would be empty.
        for (size_t i = 0; i + 4 < hello.size(); ++i)
            if (hello[i] == 0x00 && hello[i + 1] == 0x0a && i + 4 + (hello[i + 2] << 8 | hello[i + 3]) == hello.size())
                return Bytes(hello.begin() + static_cast<long>(i) + 4, hello.end());
        return {};
    }
};

TEST_F(ConnectionCurves, TheDefaultOffer) { EXPECT_EQ(offered_curves(), (Bytes{0, 6, 0, 23, 0, 24, 0, 25})); }

TEST_F(ConnectionCurves, AnOwnListIsOfferedAsItStands) {
    // The smaller and binary curves stay available to a connection that asks for them.
    const uint32_t own[] = {24, 21, 19, 1, 0};
    ASSERT_EQ(ssl_set_curves(s, own), 0);
    EXPECT_EQ(to_vector(ssl_get_curves(s)), (Curves{24, 21, 19, 1}));
    EXPECT_EQ(offered_curves(), (Bytes{0, 8, 0, 24, 0, 21, 0, 19, 0, 1}));
}

TEST_F(ConnectionCurves, UnknownCurvesAreRefusedAndTheListKept) {
    const uint32_t own[] = {24, 0};
    ASSERT_EQ(ssl_set_curves(s, own), 0);
    // 23 alone would be accepted; the 22 after it makes the whole list fail, and the 23 must not
    // be kept either.
    const uint32_t bad[] = {23, 22, 0};
    EXPECT_EQ(ssl_set_curves(s, bad), R_ERROR_BAD_DATA);
    EXPECT_EQ(to_vector(ssl_get_curves(s)), (Curves{24}));
    // A null list drops the connection's own choice and brings back the default.
    ASSERT_EQ(ssl_set_curves(s, nullptr), 0);
    EXPECT_EQ(to_vector(ssl_get_curves(s)), (Curves{23, 24, 25}));
}

}  // namespace
}  // namespace tls_client_test
