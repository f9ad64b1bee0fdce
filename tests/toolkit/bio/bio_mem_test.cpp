// Memory streams: read, write, gets, puts, printf, the control commands,
// reference counts and the retry loop.

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bio_test_util.h"
#include "source/common/bio/bio_int.h"

using biotest::BioRef;
using biotest::held;

namespace {

// Each test on this fixture starts with its own new, empty memory stream in bio_ and checks return
// values, flag bits and held bytes after each call. The retry tests further down build their own
// streams, because they need two at once or a sink whose control calls can be counted.
class MemBioTest : public ::testing::Test {
protected:
    void SetUp() override {
        biotest::default_mem();
        bio_.bio = R_BIO_new_mem();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use bio_
        // without checking it for null.
        ASSERT_NE(bio_.get(), nullptr);
    }
    BioRef bio_;
};

TEST_F(MemBioTest, IdentifiesItself) {
    EXPECT_EQ(R_BIO_get_type(bio_.get()), 0x401);
    EXPECT_STREQ(R_BIO_get_name(bio_.get()), "memory buffer");
    EXPECT_EQ(R_BIO_get_references(bio_.get()), 1);
}

TEST_F(MemBioTest, EmptyReadAsksForRetryUntilEndOfDataIsSet) {
    char buf[8];
    EXPECT_EQ(R_BIO_read(bio_.get(), buf, sizeof buf), -1);
    // 0x09 is bit 0x01 and bit 0x08 together. The helper on the next line returns the masked bit
    // itself, 0x08, and not 1.
    EXPECT_EQ(R_BIO_get_flags(bio_.get()) & 0x0F, 0x09u);
    EXPECT_EQ(r_obj_has_flag8(bio_.get()), 0x08);

    // From here an empty stream reads as 0 with the retry bits cleared, so a caller that loops
    // while a retry is asked for comes to a stop.
    EXPECT_EQ(R_BIO_ctrl(bio_.get(), R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_read(bio_.get(), buf, sizeof buf), 0);
    EXPECT_EQ(R_BIO_get_flags(bio_.get()) & R_BIO_FLAGS_RETRY_MASK, 0u);
}

TEST_F(MemBioTest, ReadsReturnWrittenBytesInOrder) {
    EXPECT_EQ(R_BIO_write(bio_.get(), "ab", 2), 2);
    EXPECT_EQ(R_BIO_write(bio_.get(), "cd", 2), 2);
    char buf[8] = {};
    EXPECT_EQ(R_BIO_read(bio_.get(), buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(R_BIO_ctrl(bio_.get(), R_BIO_CTRL_PENDING, 0, nullptr), 1);
    EXPECT_EQ(held(bio_.get()), "d");
    // Bytes held but no buffer: the count is reported and nothing is taken.
    EXPECT_EQ(R_BIO_read(bio_.get(), nullptr, 5), 1);
    // A zero-length read returns 0 although one byte is held, and the byte stays: the next read
    // still delivers 'd'.
    EXPECT_EQ(R_BIO_read(bio_.get(), buf, 0), 0);
    EXPECT_EQ(R_BIO_read(bio_.get(), buf, 8), 1);
    EXPECT_EQ(buf[0], 'd');
    EXPECT_EQ(R_BIO_write(bio_.get(), nullptr, 2), -1);
}

TEST_F(MemBioTest, GetsReadsLinesAndMarksAnUnfinishedOne) {
    // 19 is 9 + 9 + 1: two lines with their newlines, then an "x" that has none.
    ASSERT_EQ(R_BIO_puts(bio_.get(), "line one\nline two\nx"), 19);
    char buf[64];
    EXPECT_EQ(R_BIO_gets(bio_.get(), buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "line one\n");
    EXPECT_EQ(R_BIO_get_flags(bio_.get()) & 0x09, 0u);
    // A short buffer takes size - 1 bytes of the line.
    EXPECT_EQ(R_BIO_gets(bio_.get(), buf, 5), 4);
    EXPECT_STREQ(buf, "line");
    EXPECT_EQ(R_BIO_gets(bio_.get(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, " two\n");
    // With size 1 there is room only for the terminator, so the result is an empty string and the
    // "x" stays for the next call.
    EXPECT_EQ(R_BIO_gets(bio_.get(), buf, 1), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(R_BIO_gets(bio_.get(), buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "x");
    // The last piece is delivered although no newline ended it, and both bits are set to show that
    // the line may go on. The complete line above left them clear.
    EXPECT_EQ(R_BIO_get_flags(bio_.get()) & 0x09, 0x09u);
    // On an empty stream gets returns 0, where a plain read in its initial state returns -1.
    EXPECT_EQ(R_BIO_gets(bio_.get(), buf, sizeof buf), 0);
    EXPECT_EQ(R_BIO_puts(bio_.get(), nullptr), -1);
}

TEST_F(MemBioTest, PrintfCutsAt1023Characters) {
    EXPECT_EQ(R_BIO_printf(bio_.get(), "%d-%s", 42, "x"), 4);
    EXPECT_EQ(held(bio_.get()), "42-x");
    R_BIO_ctrl(bio_.get(), R_BIO_CTRL_RESET, 0, nullptr);
    std::string big(2000, 'q');
    // The result is the number of characters stored after the cut, not the 2000 that the full text
    // would need.
    EXPECT_EQ(R_BIO_printf(bio_.get(), "%s", big.c_str()), 1023);
    EXPECT_EQ(held(bio_.get()), std::string(1023, 'q'));
    EXPECT_EQ(R_BIO_printf(nullptr, "%s", "x"), 0);
}

TEST_F(MemBioTest, ControlCommands) {
    R_BIO* b = bio_.get();
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_EOF, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_HAS_DATA, 0, nullptr), 0);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_HAS_ROOM, 0, nullptr), 1);  // capacity 0
    R_BIO_write(b, "12345", 5);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_EOF, 0, nullptr), 0);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_HAS_DATA, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_HAS_ROOM, 0, nullptr), 1);  // 5 of 16
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_WPENDING, 0, nullptr), 0);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_DUP, 0, nullptr), 1);
    R_BUF* buf = nullptr;
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_GET_BUF, 0, &buf), 1);
    EXPECT_EQ(R_BUF_length(buf), 5u);
    R_BIO* self = nullptr;
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_GET_SELF, 0, &self), 1);
    EXPECT_EQ(self, b);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_GET_SELF, 0, nullptr), 0);
    R_BIO* found = nullptr;
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_FIND_TYPE, 0x401, &found), 1);
    EXPECT_EQ(found, b);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_FIND_TYPE, 0x208, &found), 0);
    // Starts as a non-null pointer so that the null check below proves the command stores a result
    // even when it returns 0.
    R_BIO* next = b;
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_GET_NEXT, 0, &next), 0);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(R_BIO_ctrl(b, 9999, 0, nullptr), 0);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_WAIT_DATA, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_RESET, 0, nullptr), 1);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_PENDING, 0, nullptr), 0);
    EXPECT_EQ(R_BIO_ctrl(b, R_BIO_CTRL_WAIT_DATA, 300, nullptr), 0);
}

TEST(BioNullTest, CallsOnNullStreamsAreHarmless) {
    char buf[4];
    EXPECT_EQ(R_BIO_write(nullptr, "a", 1), 0);
    EXPECT_EQ(R_BIO_read(nullptr, buf, 1), 0);
    // A missing stream gives -2 here but 0 for read and write, so callers can't test all three the
    // same way.
    EXPECT_EQ(R_BIO_gets(nullptr, buf, 4), -2);
    EXPECT_EQ(R_BIO_ctrl(nullptr, 1, 0, nullptr), 0);
    EXPECT_EQ(R_BIO_free(nullptr), 1);
    EXPECT_EQ(r_obj_has_flag8(nullptr), -1);
    R_BIO* none = nullptr;
    r_bio_pop_free(&none);
    EXPECT_EQ(none, nullptr);
}

TEST_F(MemBioTest, ReferencesAreCountedAcrossThreads) {
    R_BIO* b = bio_.get();
    EXPECT_EQ(r_bio_up_ref_ret(b), b);
    EXPECT_EQ(R_BIO_get_references(b), 2);
    EXPECT_EQ(R_BIO_free(b), 1);  // drops one, the stream stays usable
    EXPECT_EQ(R_BIO_write(b, "x", 1), 1);

    // Each thread takes 10000 references before dropping as many, and the fixture's own reference
    // stays throughout, so the count can't reach zero while threads run. A lost update would leave
    // a final count other than 1.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([b] {
            for (int i = 0; i < 10000; ++i) r_bio_up_ref(b);
            for (int i = 0; i < 10000; ++i) R_BIO_free(b);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(R_BIO_get_references(b), 1);

    int32_t counter = 5;
    // Both helpers return the value after the change (5 to 6, then back to 5). The free functions
    // depend on this when they compare the result with 0.
    EXPECT_EQ(r_atomic_inc(&counter), 6);
    EXPECT_EQ(r_atomic_dec(&counter), 5);
}

TEST(BioRetryTest, RetryFlagHelpers) {
    biotest::default_mem();
    BioRef a(R_BIO_new_mem());
    BioRef b(R_BIO_new_mem());
    r_bio_set_retry_read(a.get());
    EXPECT_EQ(R_BIO_get_flags(a.get()), 0x09u);
    R_BIO_set_flags(a.get(), R_BIO_FLAGS_EOC | R_BIO_FLAGS_FLUSH_WRITE);
    // The plain copy carries the retry bits alone; the _ex form also carries R_BIO_FLAGS_EOC,
    // which turns 0x09 into 0x29. Neither passes on R_BIO_FLAGS_FLUSH_WRITE.
    r_bio_copy_retry(b.get(), a.get());
    EXPECT_EQ(R_BIO_get_flags(b.get()), 0x09u);
    r_bio_copy_retry_ex(b.get(), a.get());
    EXPECT_EQ(R_BIO_get_flags(b.get()), 0x29u);
    R_BIO_clear_flags(a.get(), R_BIO_FLAGS_EOC);
    // The _ex copy also takes the bit away again: b held 0x29 and falls to 0x09 once a has lost
    // it.
    r_bio_copy_retry_ex(b.get(), a.get());
    EXPECT_EQ(R_BIO_get_flags(b.get()), 0x09u);
    r_bio_clear_retry(a.get());
    EXPECT_EQ(R_BIO_get_flags(a.get()), static_cast<uint32_t>(R_BIO_FLAGS_FLUSH_WRITE));
}

// A sink that counts its control calls and when they came, and fails them.
struct CountingSink {
    // Must stay the first member, because the callbacks cast the R_BIO pointer straight to
    // CountingSink.
    R_BIO bio;
    // Points to a vector owned by the test, which must be set before any control other than a
    // flush, since counting_ctrl dereferences it.
    std::vector<std::chrono::steady_clock::time_point>* calls;
    int flushes;
};

long counting_ctrl(R_BIO* bio, int cmd, long, void*) {
    CountingSink* s = reinterpret_cast<CountingSink*>(bio);
    // Flushes succeed and are counted apart, so they don't add to the recorded tries.
    if (cmd == R_BIO_CTRL_FLUSH) {
        ++s->flushes;
        return 1;
    }
    s->calls->push_back(std::chrono::steady_clock::now());
    return 0;
}

int counting_write(R_BIO*, const void*, int len) { return len; }

int counting_free(R_BIO* bio) {
    // The memory goes back to the R_MEM stored in the stream, and only when the last reference is
    // dropped.
    if (r_atomic_dec(&bio->references) == 0) R_MEM_free(bio->mem, bio);
    return 1;
}

const R_BIO_METHOD kCountingMethod = {0x4ff,   "counting", counting_free, counting_write,
                                      nullptr, nullptr,    nullptr,       counting_ctrl};

TEST(BioRetryTest, CtrlRetryTriesAndWaits) {
    R_MEM* mem = biotest::default_mem();
    struct Case {
        long usec;
        size_t tries;
        // With 250 there is one try at once and two more at least 100 microseconds apart; 1000
        // gives 1 + 10 tries. At 5000 the gap grows to 500 and the count is 10.
        long min_gap_us;
    } cases[] = {{0, 1, 0}, {250, 3, 100}, {1000, 11, 100}, {5000, 10, 500}};
    for (const Case& c : cases) {
        R_BIO* bio = nullptr;
        ASSERT_EQ(R_BIO_new_ef(mem, sizeof(CountingSink), &kCountingMethod, &bio), R_ERROR_NONE);
        std::vector<std::chrono::steady_clock::time_point> calls;
        reinterpret_cast<CountingSink*>(bio)->calls = &calls;
        EXPECT_EQ(R_BIO_ctrl_retry(bio, 16, c.usec), 0);
        EXPECT_EQ(calls.size(), c.tries) << c.usec;
        // Only a lower bound is checked, because a sleeping thread may wake late. The case with a
        // single try has no gap to check.
        for (size_t i = 1; i < calls.size(); ++i)
            EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(calls[i] - calls[i - 1]).count(),
                      c.min_gap_us);
        EXPECT_EQ(R_BIO_ctrl_retry(bio, 16, -1), -1);
        R_BIO_free(bio);
    }
}

TEST(BioRetryTest, FlushFollowsWritesWhenAsked) {
    R_MEM* mem = biotest::default_mem();
    R_BIO* bio = nullptr;
    ASSERT_EQ(R_BIO_new_ef(mem, sizeof(CountingSink), &kCountingMethod, &bio), R_ERROR_NONE);
    std::vector<std::chrono::steady_clock::time_point> calls;
    CountingSink* s = reinterpret_cast<CountingSink*>(bio);
    s->calls = &calls;
    R_BIO_write(bio, "ab", 2);
    EXPECT_EQ(s->flushes, 0);
    R_BIO_set_flags(bio, R_BIO_FLAGS_FLUSH_WRITE);
    R_BIO_write(bio, "ab", 2);
    // The flag is still set, but an empty write triggers no flush, so the count stays at the 1
    // from the write before.
    R_BIO_write(bio, "", 0);
    EXPECT_EQ(s->flushes, 1);
    // A stream without read, puts or gets slots.
    char buf[2];
    EXPECT_EQ(R_BIO_read(bio, buf, 2), 0);
    EXPECT_EQ(R_BIO_puts(bio, "x"), 0);
    EXPECT_EQ(R_BIO_gets(bio, buf, 2), -2);
    R_BIO_free(bio);
    EXPECT_EQ(R_BIO_new_ef(mem, sizeof(CountingSink), &kCountingMethod, nullptr), R_ERROR_NULL_ARG);
}

}  // namespace
