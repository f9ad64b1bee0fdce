// Records exchanged with the OpenSSL library in both directions: every suite
// of the TLS 1.2 default lists and the TLS 1.0 / 1.1 list, keyed from a
// handshake OpenSSL ran, with our Finished values checked against OpenSSL's.

#include "record_peer.h"

namespace rec_test {
namespace {

constexpr const char* kTls12Suites[] = {"ECDHE-ECDSA-AES256-GCM-SHA384",
                                        "ECDHE-ECDSA-AES256-SHA384",
                                        "ECDHE-RSA-AES256-GCM-SHA384",
                                        "ECDHE-RSA-AES256-SHA384",
                                        "EDH-RSA-AES256-GCM-SHA384",
                                        "EDH-RSA-AES256-SHA256",
                                        "EDH-DSS-AES256-GCM-SHA384",
                                        "EDH-DSS-AES256-SHA256",
                                        "ECDHE-ECDSA-AES128-GCM-SHA256",
                                        "ECDHE-ECDSA-AES128-SHA256",
                                        "ECDHE-RSA-AES128-GCM-SHA256",
                                        "ECDHE-RSA-AES128-SHA256",
                                        "EDH-DSS-AES128-GCM-SHA256",
                                        "EDH-DSS-AES128-SHA256",
                                        "EDH-RSA-AES128-GCM-SHA256",
                                        "EDH-RSA-AES128-SHA256",
                                        "ECDHE-ECDSA-AES256-SHA",
                                        "ECDHE-RSA-AES256-SHA",
                                        "EDH-RSA-AES256-SHA",
                                        "EDH-DSS-AES256-SHA",
                                        "ECDHE-ECDSA-AES128-SHA",
                                        "ECDHE-RSA-AES128-SHA",
                                        "EDH-DSS-AES128-SHA",
                                        "EDH-RSA-AES128-SHA",
                                        "AES128-SHA",
                                        "AES256-SHA",
                                        "AES128-SHA256",
                                        "AES256-SHA256",
                                        "AES128-GCM-SHA256",
                                        "AES256-GCM-SHA384"};

constexpr const char* kOlderSuites[] = {"ECDHE-ECDSA-AES256-SHA",
                                        "ECDHE-RSA-AES256-SHA",
                                        "EDH-RSA-AES256-SHA",
                                        "EDH-DSS-AES256-SHA",
                                        "ECDHE-ECDSA-AES128-SHA",
                                        "ECDHE-RSA-AES128-SHA",
                                        "EDH-DSS-AES128-SHA",
                                        "EDH-RSA-AES128-SHA",
                                        "AES128-SHA",
                                        "AES256-SHA"};

// Sizes that reach every padding length of every block and MAC size, both
// ends of the fragment range and a spread between them.
std::vector<size_t> interop_sizes() {
    std::vector<size_t> s;
    for (size_t n = 1; n <= 80; ++n) s.push_back(n);
    for (size_t n = 81; n < 16384; n += 997) s.push_back(n);
    for (size_t n : {16383u, 16384u, 16385u, 40000u}) s.push_back(n);
    return s;
}

void exchange(Session& s) {
    unsigned seed = 0;
    for (size_t n : interop_sizes()) {
        SCOPED_TRACE(n);
        s.client_to_us(pattern(n, ++seed));
        if (::testing::Test::HasFatalFailure()) return;
        s.us_to_client(pattern(n, ++seed));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

class RecordInterop : public RecordFixture {};

TEST_F(RecordInterop, Tls12EverySuiteBothDirections) {
    for (const char* name : kTls12Suites) {
        SCOPED_TRACE(name);
        const R_SSL_CIPHER* c = suite(name);
        ASSERT_NE(c, nullptr);
        Session s(lib, R_TLS1_2_VERSION, c);
        ASSERT_TRUE(s.usable()) << name;
        s.handshake();
        if (HasFatalFailure()) return;
        exchange(s);
        if (HasFatalFailure()) return;
    }
}

TEST_F(RecordInterop, Tls11And10EverySuiteBothDirections) {
    for (int v : {R_TLS1_1_VERSION, R_TLS1_VERSION}) {
        for (const char* name : kOlderSuites) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(v));
            Session s(lib, v, suite(name));
            ASSERT_TRUE(s.usable());
            s.handshake();
            if (HasFatalFailure()) return;
            exchange(s);
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(RecordInterop, EveryPlaintextSizeUpToTheLimit) {
    // One CBC and one GCM suite take every size from 0 to 2^14 in one record each way.
    for (const char* name : {"ECDHE-RSA-AES256-SHA384", "ECDHE-RSA-AES128-GCM-SHA256"}) {
        SCOPED_TRACE(name);
        Session s(lib, R_TLS1_2_VERSION, suite(name));
        s.handshake();
        if (HasFatalFailure()) return;
        for (size_t n = 1; n <= 16384; ++n) {
            Bytes d = pattern(n, static_cast<unsigned>(n));
            s.client_to_us(d);
            if (HasFatalFailure()) return;
            s.us_to_client(d);
            if (HasFatalFailure()) return;
            ASSERT_EQ(split_records(s.last_out()).size(), 1u) << n;
        }
    }
}

TEST_F(RecordInterop, Tls10SplitsLaterWritesOneAndRest) {
    Session s(lib, R_TLS1_VERSION, suite("AES128-SHA"));
    s.handshake();
    if (HasFatalFailure()) return;
    // The first write after the handshake goes out whole; later ones as 1 + (n - 1).
    s.us_to_client(pattern(100, 1));
    ASSERT_EQ(split_records(s.last_out()).size(), 1u);
    s.us_to_client(pattern(100, 2));
    std::vector<Record> recs = split_records(s.last_out());
    ASSERT_EQ(recs.size(), 2u);
    // 1 byte + 20 MAC -> 32; 99 + 20 -> 128.
    EXPECT_EQ(recs[0].body.size(), 32u);
    EXPECT_EQ(recs[1].body.size(), 128u);
    s.us_to_client(pattern(1, 3));
    EXPECT_EQ(split_records(s.last_out()).size(), 1u);

    // Option B bit 0x80 keeps writes whole.
    Session t(lib, R_TLS1_VERSION, suite("AES128-SHA"));
    t.ours()->options[SSL_OPT_B] |= R_SSL_OP_B_NO_RECORD_SPLIT;
    t.handshake();
    if (HasFatalFailure()) return;
    t.us_to_client(pattern(100, 1));
    t.us_to_client(pattern(100, 2));
    EXPECT_EQ(split_records(t.last_out()).size(), 1u);

    // TLS 1.1 has explicit IVs: no split.
    Session u(lib, R_TLS1_1_VERSION, suite("AES128-SHA"));
    u.handshake();
    if (HasFatalFailure()) return;
    u.us_to_client(pattern(100, 1));
    u.us_to_client(pattern(100, 2));
    EXPECT_EQ(split_records(u.last_out()).size(), 1u);
}

TEST_F(RecordInterop, EmptyFragmentsOfTheOpenSslClientAreSkipped) {
    // OpenSSL's TLS 1.0 CBC writes start with an empty record: authenticated, then skipped.
    Session s(lib, R_TLS1_VERSION, suite("ECDHE-RSA-AES128-SHA"));
    s.handshake();
    if (HasFatalFailure()) return;
    size_t empty_seen = 0;
    for (unsigned i = 0; i < 40; ++i) {
        // 40 data bytes + 20 MAC give 64 bytes of ciphertext; an empty record is 20 MAC + 12 pad = 32.
        s.client_to_us(pattern(40, i));
        if (HasFatalFailure()) return;
        for (const Record& r : split_records(s.last_in())) empty_seen += r.body.size() == 32 ? 1 : 0;
    }
    EXPECT_GT(empty_seen, 0u);
}

}  // namespace
}  // namespace rec_test
