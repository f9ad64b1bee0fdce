// The callback stream through the public surface: bytes pass to and from the
// caller's functions, a function that would block becomes the stream's retry
// flags for that direction, and a function that overstates its count fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "r_bio.h"
#include "r_error.h"
#include "r_state.h"

namespace {

// Both ends of the stream under test. The two callbacks receive it as their opaque argument, so a
// test sets bytes and counters here, calls R_BIO_read or R_BIO_write, and then looks here for what
// the callbacks did.
struct Pipe {
    std::string toRead;
    std::string written;
    int blockReads = 0;   // reads that would block first
    int blockWrites = 0;  // writes that would block first
    int writeLimit = 1 << 20;
    int overstate = 0;  // added to each read's count
};

// Takes bytes off the front of toRead, so successive reads continue where the last one stopped. A
// pending block is used up first and leaves toRead untouched, which lets the retried read return
// the same bytes.
int pipeRead(void* arg, void* buf, int len) {
    auto* p = static_cast<Pipe*>(arg);
    if (p->blockReads > 0) {
        --p->blockReads;
        return R_BIO_CB_RETRY;
    }
    const int n = std::min<int>(len, static_cast<int>(p->toRead.size()));
    std::memcpy(buf, p->toRead.data(), static_cast<std::size_t>(n));
    p->toRead.erase(0, static_cast<std::size_t>(n));
    // Only the reported count is inflated, never the copy: with 3 bytes left, len 4 and overstate
    // 10, 3 bytes are copied and 13 is returned. An empty pipe still reports 0, the end of the
    // stream.
    return n == 0 ? 0 : n + p->overstate;
}

int pipeWrite(void* arg, const void* data, int len) {
    auto* p = static_cast<Pipe*>(arg);
    if (p->blockWrites > 0) {
        --p->blockWrites;
        return R_BIO_CB_RETRY;
    }
    // With writeLimit 3, a write of 6 appends the first 3 bytes and returns 3; the rest is left to
    // the caller.
    const int n = std::min(len, p->writeLimit);
    p->written.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
    return n;
}

// The stream holds a pointer to pipe_, so bio_ must be freed while pipe_ still exists; TearDown
// runs before the members are destroyed.
class CallbackBio : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_BIO_new_callback(nullptr, pipeRead, pipeWrite, &pipe_, &bio_), R_ERROR_NONE);
    }
    void TearDown() override { R_BIO_free(bio_); }
    bool retrying(uint32_t direction) const {
        // Both bits must be set: the general retry flag and the one for the direction asked about.
        const uint32_t f = R_BIO_get_flags(bio_);
        return (f & R_BIO_FLAGS_SHOULD_RETRY) != 0 && (f & direction) != 0;
    }
    Pipe pipe_;
    R_BIO* bio_ = nullptr;
};

TEST(CallbackBioMake, NeedsBothFunctionsAndAnOutput) {
    Pipe p;
    R_BIO* bio = nullptr;
    EXPECT_EQ(R_BIO_new_callback(nullptr, nullptr, pipeWrite, &p, &bio), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_BIO_new_callback(nullptr, pipeRead, nullptr, &p, &bio), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_BIO_new_callback(nullptr, pipeRead, pipeWrite, &p, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(bio, nullptr);
}

TEST_F(CallbackBio, BytesPassBothWays) {
    EXPECT_EQ(R_BIO_get_type(bio_), R_BIO_TYPE_CALLBACK);
    EXPECT_EQ(R_BIO_write(bio_, "hello", 5), 5);
    EXPECT_EQ(pipe_.written, "hello");
    pipe_.toRead = "abcdefgh";
    char buf[5] = {0};
    EXPECT_EQ(R_BIO_read(bio_, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(R_BIO_read(bio_, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "efgh");
    // the end of the stream
    EXPECT_EQ(R_BIO_read(bio_, buf, 4), 0);
    // A result of 0 without the retry flag is what tells the end of the stream from a read that
    // would block.
    EXPECT_FALSE(retrying(R_BIO_FLAGS_READ));
}

TEST_F(CallbackBio, AShortWriteIsReportedAsItsCount) {
    pipe_.writeLimit = 3;
    EXPECT_EQ(R_BIO_write(bio_, "abcdef", 6), 3);
    EXPECT_EQ(pipe_.written, "abc");
}

TEST_F(CallbackBio, WouldBlockAsksForARetryOfThatDirection) {
    pipe_.blockReads = 1;
    pipe_.toRead = "xy";
    char buf[4];
    EXPECT_EQ(R_BIO_read(bio_, buf, 4), -1);
    EXPECT_TRUE(retrying(R_BIO_FLAGS_READ));
    EXPECT_FALSE(retrying(R_BIO_FLAGS_WRITE));
    EXPECT_EQ(R_BIO_read(bio_, buf, 4), 2);
    // A read that succeeds must clear the retry flag left by the one before, or the caller would
    // go on retrying.
    EXPECT_EQ(R_BIO_get_flags(bio_) & R_BIO_FLAGS_SHOULD_RETRY, 0u);

    pipe_.blockWrites = 1;
    EXPECT_EQ(R_BIO_write(bio_, "z", 1), -1);
    EXPECT_TRUE(retrying(R_BIO_FLAGS_WRITE));
    EXPECT_FALSE(retrying(R_BIO_FLAGS_READ));
    EXPECT_EQ(R_BIO_write(bio_, "z", 1), 1);
    EXPECT_EQ(R_BIO_get_flags(bio_) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
}

TEST_F(CallbackBio, AnOverstatedCountFails) {
    pipe_.toRead = "abc";
    pipe_.overstate = 10;
    char buf[4];
    // The callback returns 3 + 10 = 13 for a request of 4, which cannot be true. The result is -1
    // as for a blocked read, but with no retry flag.
    EXPECT_EQ(R_BIO_read(bio_, buf, 4), -1);
    EXPECT_FALSE(retrying(R_BIO_FLAGS_READ));
}

TEST_F(CallbackBio, NothingIsAskedForAnEmptyRequest) {
    pipe_.blockReads = 1;
    char buf[1];
    EXPECT_EQ(R_BIO_read(bio_, buf, 0), 0);
    EXPECT_EQ(R_BIO_write(bio_, "", 0), 0);
    // The counter is still 1, so pipeRead was not called for the empty read.
    EXPECT_EQ(pipe_.blockReads, 1);
}

}  // namespace
