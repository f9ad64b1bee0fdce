// The buffering channel in front of a connection's write channel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls_test_util.h"

namespace {

// Tests a buffering channel in front of a sink that records each write it receives as one string
// in out. A test writes through buf and then looks at out: its size tells how many writes reached
// the sink, and all() joins the pieces to check that bytes are complete and in order. Setting
// blocked makes the sink ask for a retry, and max_write caps what it takes at once. SetUp only
// initialises the library, so a test must call make() before it uses buf.
struct Fixture : ::testing::Test {
    std::vector<std::string> out;
    bool blocked = false;
    R_BIO* sink = nullptr;
    R_BIO* buf = nullptr;
    void SetUp() override { ASSERT_EQ(R_STATE_init_defaults(), 0); }
    void make(int max_write = 0, int out_size = 2048) {
        // The sink keeps pointers to out and blocked, so a test can change blocked after creation
        // and see the effect on the next write.
        sink = tls_test::new_sink(&out, &blocked, max_write);
        ASSERT_NE(sink, nullptr);
        // Without the reference flag, buf takes the sink over; TearDown therefore frees buf alone.
        ASSERT_EQ(r_bio_buffer_new(nullptr, 0, out_size, 1, sink, &buf), 0);
    }
    void TearDown() override { R_BIO_free(buf); }
    std::string all() const {
        std::string s;
        for (const std::string& c : out) s += c;
        return s;
    }
};

TEST_F(Fixture, AFlightOfThreeMessagesLeavesInOneWrite) {
    make();
    EXPECT_EQ(R_BIO_get_type(buf), 0x209);
    EXPECT_STREQ(R_BIO_get_name(buf), "buffer");
    std::string m1(300, 'a'), m2(300, 'b'), m3(300, 'c');
    EXPECT_EQ(R_BIO_write(buf, m1.data(), 300), 300);
    EXPECT_EQ(R_BIO_write(buf, m2.data(), 300), 300);
    EXPECT_EQ(R_BIO_write(buf, m3.data(), 300), 300);
    // 900 bytes fit in the 2048 of room, so nothing has reached the sink yet.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_WPENDING, 0, nullptr), 900);
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_BUFFER_OUT_PENDING, 0, nullptr), 900);
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], m1 + m2 + m3);
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_WPENDING, 0, nullptr), 0);
}

TEST_F(Fixture, LargeWritesBypassTheBuffer) {
    make();
    std::string big(5000, 'z');
    EXPECT_EQ(R_BIO_write(buf, big.data(), 5000), 5000);
    // With nothing pending, 5000 bytes go out as one write, not cut into pieces of 2048.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 5000u);
    // With bytes pending: they are topped up and sent first, in order.
    out.clear();
    EXPECT_EQ(R_BIO_write(buf, "head", 4), 4);
    EXPECT_EQ(R_BIO_write(buf, big.data(), 5000), 5000);
    // The end of the data may still be buffered, so flush before comparing. The number of writes
    // is left open here; only the order counts.
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(all(), "head" + big);
}

TEST_F(Fixture, AnInterruptedFlushKeepsTheRestInOrder) {
    make(100);
    std::string data;
    // The pattern repeats every 26 bytes and 100 is no multiple of 26, so a lost, repeated or
    // swapped piece of 100 changes the text.
    for (int i = 0; i < 250; ++i) data += static_cast<char>('a' + i % 26);
    EXPECT_EQ(R_BIO_write(buf, data.data(), 250), 250);
    blocked = true;
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_FLUSH, 0, nullptr), -1);
    EXPECT_EQ(R_BIO_get_flags(buf) & R_BIO_FLAGS_RETRY_MASK, uint32_t(R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_WRITE));
    blocked = false;
    // The sink takes at most 100 bytes a write: the pending bytes leave in
    // three writes, exactly once and in order.
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(all(), data);
    // 250 bytes leave as 100, 100 and 50.
    EXPECT_EQ(out.size(), 3u);
}

TEST_F(Fixture, WriteIntoABlockedChannelReportsTheRetry) {
    make(0, 1024);
    blocked = true;
    std::string d(1000, 'q');
    EXPECT_EQ(R_BIO_write(buf, d.data(), 1000), 1000) << "fits: buffered";
    // 1024 - 1000 leaves room for 24 bytes. The short count tells the caller that the other 976
    // were not taken.
    EXPECT_EQ(R_BIO_write(buf, d.data(), 1000), 24) << "the part that fitted";
    // The buffer is now full and the sink blocked, so no byte is taken and the result is -1, not
    // 0.
    EXPECT_EQ(R_BIO_write(buf, d.data(), 1000), -1);
    EXPECT_EQ(R_BIO_get_flags(buf) & R_BIO_FLAGS_RETRY_MASK, uint32_t(R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_WRITE));
    blocked = false;
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    // 1000 + 24: the write that returned -1 left nothing behind.
    EXPECT_EQ(all().size(), 1024u);
    EXPECT_EQ(R_BIO_write(buf, nullptr, 4), 0);
    EXPECT_EQ(R_BIO_write(buf, "x", 0), 0);
}

TEST_F(Fixture, SizesAndReads) {
    make();
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_BUFFER_SET_SIZE, 512, nullptr), 1);
    std::string d(1500, 'r');
    EXPECT_EQ(R_BIO_write(buf, d.data(), 1500), 1500);
    EXPECT_TRUE(out.empty()) << "512 changed nothing: 2048 bytes of room";
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_BUFFER_SET_SIZE, 4096, nullptr), 1);
    std::string e(3000, 's');
    // Drops the first 1500 bytes from the record so that all() can equal e alone.
    out.clear();
    EXPECT_EQ(R_BIO_write(buf, e.data(), 3000), 3000);
    EXPECT_TRUE(out.empty()) << "now 4096 bytes of room";
    EXPECT_EQ(R_BIO_ctrl(buf, R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(all(), e);
    // Reads pass the next channel's retry state on.
    char rb[8];
    EXPECT_EQ(R_BIO_read(buf, rb, sizeof rb), -1);
    EXPECT_EQ(R_BIO_get_flags(buf) & R_BIO_FLAGS_RETRY_MASK, uint32_t(R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_READ));
    EXPECT_EQ(R_BIO_ctrl(buf, 116, 0, nullptr), 0);
}

TEST(BufferChannelArgs, CreationChecksItsArguments) {
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    R_BIO* b = nullptr;
    EXPECT_EQ(r_bio_buffer_new(nullptr, 0, 0, 0, nullptr, &b), R_ERROR_NULL_ARG);
    std::vector<std::string> out;
    bool blocked = false;
    R_BIO* sink = tls_test::new_sink(&out, &blocked);
    // A refused creation leaves the sink with the caller, which goes on using it below.
    EXPECT_EQ(r_bio_buffer_new(nullptr, 0, 0, 0, sink, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_bio_buffer_new(nullptr, 0, -1, 0, sink, &b), R_ERROR_BAD_LENGTH);
    // Sizes 0 mean 1024; with the reference flag the caller keeps its sink.
    ASSERT_EQ(r_bio_buffer_new(nullptr, R_BIO_FILTER_REF_NEXT, 0, 0, sink, &b), 0);
    // One reference is the test's and one is b's; freeing b gives back only its own.
    EXPECT_EQ(R_BIO_get_references(sink), 2);
    std::string d(1024, 'k');
    EXPECT_EQ(R_BIO_write(b, d.data(), 1024), 1024);
    // Exactly 1024 bytes fill the buffer without forcing a write: a full buffer waits for the next
    // write or flush.
    EXPECT_TRUE(out.empty());
    R_BIO_free(b);
    EXPECT_EQ(R_BIO_get_references(sink), 1);
    R_BIO_free(sink);
}

}  // namespace
