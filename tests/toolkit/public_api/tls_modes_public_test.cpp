// The TLS library's callbacks, mode bits and read-ahead flag as a caller of
// the public headers sets them: a context's values reach the connections made
// after them, a connection's own values stay its own.
#include <gtest/gtest.h>

#include "public_fixture.h"
#include "r_ssl.h"
#include "r_ssl_err.h"

namespace {

// Checks that a context's mode bits and read-ahead flag are copied into a connection when it is
// made, and that later changes on either side stay there. The first test brackets the context's
// changes with two connections, one made before and one after, and compares what each reports. The
// second passes null for the object and expects a zero, an error status or a plain return. The
// thread's error queue is emptied around each test.
class TlsModesPublic : public PublicContext {
protected:
    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_EQ(R_SSL_library_init(), 0);
        R_SSL_ERR_clear();
    }
    void TearDown() override {
        R_SSL_ERR_clear();
        PublicContext::TearDown();
    }
};

// These empty callbacks give the setters a real function, so the null object is the one bad
// argument in those calls.
void no_info(const R_SSL*, int, int) {}
void no_record(R_SSL*, int, int, void*) {}

TEST_F(TlsModesPublic, NewConnectionsCopyTheContextsModeAndReadAhead) {
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(ctx, nullptr);
    R_SSL* before = R_SSL_new(ctx);
    // Setting adds bits and clearing removes them, and both answer the resulting word: two bits
    // set, one cleared, AUTO_RETRY left.
    EXPECT_EQ(R_SSL_CTX_set_mode(ctx, R_SSL_MODE_PARTIAL_WRITE | R_SSL_MODE_AUTO_RETRY),
              R_SSL_MODE_PARTIAL_WRITE | R_SSL_MODE_AUTO_RETRY);
    EXPECT_EQ(R_SSL_CTX_clear_mode(ctx, R_SSL_MODE_PARTIAL_WRITE), R_SSL_MODE_AUTO_RETRY);
    // Any nonzero value counts as on: the 7 given here is read back as 1 from the connection made
    // next.
    R_SSL_CTX_set_read_ahead(ctx, 7);
    R_SSL* after = R_SSL_new(ctx);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    // Setting no bits changes nothing, so this call serves as a read of the current mode.
    EXPECT_EQ(R_SSL_set_mode(before, 0), 0u);
    EXPECT_EQ(R_SSL_get_read_ahead(before), 0);
    EXPECT_EQ(R_SSL_set_mode(after, 0), R_SSL_MODE_AUTO_RETRY);
    EXPECT_EQ(R_SSL_get_read_ahead(after), 1);
    // A connection's own changes leave the context and its other connections alone.
    EXPECT_EQ(R_SSL_set_mode(before, R_SSL_MODE_MOVING_WRITE_BUFFER), R_SSL_MODE_MOVING_WRITE_BUFFER);
    EXPECT_EQ(R_SSL_clear_mode(after, R_SSL_MODE_AUTO_RETRY), 0u);
    R_SSL_set_read_ahead(after, 0);
    EXPECT_EQ(R_SSL_get_read_ahead(after), 0);
    EXPECT_EQ(R_SSL_CTX_set_mode(ctx, 0), R_SSL_MODE_AUTO_RETRY);
    R_SSL_set_connect_state(after);
    EXPECT_EQ(R_SSL_get_state(after), 0x5000);
    R_SSL_free(before);
    R_SSL_free(after);
    R_SSL_CTX_free(ctx);
}

TEST_F(TlsModesPublic, NullObjectsAreRefusedQuietly) {
    EXPECT_EQ(R_SSL_CTX_set_mode(nullptr, R_SSL_MODE_AUTO_RETRY), 0u);
    EXPECT_EQ(R_SSL_CTX_clear_mode(nullptr, R_SSL_MODE_AUTO_RETRY), 0u);
    EXPECT_EQ(R_SSL_set_mode(nullptr, R_SSL_MODE_AUTO_RETRY), 0u);
    EXPECT_EQ(R_SSL_clear_mode(nullptr, R_SSL_MODE_AUTO_RETRY), 0u);
    EXPECT_EQ(R_SSL_get_read_ahead(nullptr), 0);
    EXPECT_EQ(R_SSL_get_state(nullptr), 0);
    R_SSL_CTX_set_read_ahead(nullptr, 1);
    R_SSL_set_read_ahead(nullptr, 1);
    R_SSL_CTX_set_info_callback(nullptr, no_info);
    R_SSL_CTX_set_msg_callback(nullptr, no_info);
    R_SSL_CTX_set_record_callback(nullptr, no_record, nullptr);
    R_SSL_set_info_callback(nullptr, no_info);
    R_SSL_set_msg_callback(nullptr, no_info);
    R_SSL_set_record_callback(nullptr, no_record, nullptr);
    // The null pointer set here lets the last check show that the BAD_RANGE answer put nothing in
    // ext.
    R_SSL_EXT_AT at = {0, nullptr};
    EXPECT_EQ(R_SSL_get_info(nullptr, R_SSL_INFO_EXT_AT, &at), R_ERROR_NULL_ARG);
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_AT, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_AT, &at), R_ERROR_BAD_RANGE) << "a fresh connection offers nothing";
    EXPECT_EQ(at.ext, nullptr);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

}  // namespace
