// Growable buffers: capacities, take, wipe and the argument checks.

#include <cstring>

#include "bio_test_util.h"
#include "r_lib_ctx.h"

namespace {

// Exercises the growable buffer through its R_BUF calls and checks what the caller can observe:
// length, capacity, the bytes themselves and the NUL behind them. The fixture fetches the default
// memory object before each test, make() creates a buffer in buf_, and TearDown releases it. Tests
// that need several buffers in a loop create and free local ones instead, leaving buf_ null. The
// last test lets a library context supply the memory object.
class BufTest : public ::testing::Test {
protected:
    void SetUp() override { mem_ = biotest::default_mem(); }
    // Runs with a null buf_ too, after tests that never call make() and after R_BUF_free_clear.
    void TearDown() override { R_BUF_free(buf_); }

    // Holds one buffer per test: a second call would overwrite buf_ and lose the first. It uses
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    R_BUF* make(uint32_t flags) {
        EXPECT_EQ(R_BUF_new(nullptr, mem_, flags, &buf_), R_ERROR_NONE);
        return buf_;
    }

    R_MEM* mem_ = nullptr;
    R_BUF* buf_ = nullptr;
};

TEST_F(BufTest, CapacityIsNeedPlus16RoundedDownTo16) {
    struct Case {
        uint32_t need;
        uint32_t capacity;
    } cases[] = {{0, 16}, {16, 32}, {31, 32}, {32, 48}, {100, 112}};
    // A need of 31 gives 31 + 16 = 47, rounded down to 32, which exactly fits 31 bytes and their
    // NUL.
    for (const Case& c : cases) {
        R_BUF* buf = nullptr;
        ASSERT_EQ(R_BUF_new(nullptr, mem_, 0, &buf), R_ERROR_NONE);
        ASSERT_EQ(r_buf_reserve(buf, c.need, 0), R_ERROR_NONE);
        EXPECT_EQ(R_BUF_capacity(buf), c.capacity) << "need " << c.need;
        unsigned char* data = nullptr;
        // Starts at a wrong value so that the 0 below must have been written by R_BUF_get.
        uint32_t len = 99;
        ASSERT_EQ(R_BUF_get(buf, &data, &len), R_ERROR_NONE);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(data[0], 0);
        R_BUF_free(buf);
    }
}

TEST_F(BufTest, AppendGrowAndTakeKeepDataNulTerminated) {
    R_BUF* buf = make(0);
    ASSERT_EQ(R_BUF_append(buf, "abcd", 4), R_ERROR_NONE);
    // Grow adds to the length instead of setting it: 4 + 3 = 7. The content of the three new bytes
    // is not checked.
    ASSERT_EQ(R_BUF_grow(buf, 3), R_ERROR_NONE);
    EXPECT_EQ(R_BUF_length(buf), 7u);
    unsigned char* data = nullptr;
    R_BUF_get(buf, &data, nullptr);
    EXPECT_EQ(std::memcmp(data, "abcd", 4), 0);
    EXPECT_EQ(data[7], 0);

    char out[16] = {};
    // Goes in as the number of bytes wanted and comes back as the number delivered.
    uint32_t len = 2;
    ASSERT_EQ(R_BUF_take(buf, out, &len), R_ERROR_NONE);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(R_BUF_length(buf), 5u);
    R_BUF_get(buf, &data, nullptr);
    // The remaining bytes have moved to the front, with the NUL now at 7 - 2 = 5.
    EXPECT_EQ(std::memcmp(data, "cd", 2), 0);
    EXPECT_EQ(data[5], 0);
}

TEST_F(BufTest, TakeMoreThanHeldReturnsWhatIsThere) {
    R_BUF* buf = make(0);
    ASSERT_EQ(R_BUF_append(buf, "wxyz", 4), R_ERROR_NONE);
    char out[16] = {};
    uint32_t len = 10;
    ASSERT_EQ(R_BUF_take(buf, out, &len), R_ERROR_NONE);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(std::string(out, 4), "wxyz");
    EXPECT_EQ(R_BUF_length(buf), 0u);
    unsigned char* data = nullptr;
    R_BUF_get(buf, &data, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0);

    len = 5;
    // Taking from an empty buffer succeeds with length 0, whereas asking for 0 bytes is an error
    // (see ArgumentChecks).
    EXPECT_EQ(R_BUF_take(buf, out, &len), R_ERROR_NONE);
    EXPECT_EQ(len, 0u);
}

TEST_F(BufTest, WipeFlagZeroesVacatedBytes) {
    for (uint32_t flags : {0u, static_cast<uint32_t>(R_BUF_FLAG_WIPE)}) {
        R_BUF* buf = nullptr;
        ASSERT_EQ(R_BUF_new(nullptr, mem_, flags, &buf), R_ERROR_NONE);
        ASSERT_EQ(R_BUF_append(buf, "secret", 6), R_ERROR_NONE);
        char out[4];
        uint32_t len = 2;
        ASSERT_EQ(R_BUF_take(buf, out, &len), R_ERROR_NONE);
        unsigned char* data = nullptr;
        R_BUF_get(buf, &data, nullptr);
        // Length 4 now, NUL at 4; byte 5 is the vacated tail of the block.
        ASSERT_EQ(R_BUF_capacity(buf), 16u);
        EXPECT_EQ(data[4], 0);
        // Taking "se" moves "cret" to the front. Index 4 held 'e' and gets the NUL either way, so
        // byte 5, the old 't', is what tells the two modes apart.
        if (flags != 0)
            EXPECT_EQ(data[5], 0);
        else
            EXPECT_EQ(data[5], 't');
        R_BUF_free(buf);
    }
}

TEST_F(BufTest, ResetEmptiesAndKeepFlagKeepsTheBlock) {
    R_BUF* buf = make(0);
    ASSERT_EQ(R_BUF_append(buf, std::string(100, 'x').data(), 100), R_ERROR_NONE);
    EXPECT_EQ(R_BUF_capacity(buf), 112u);
    ASSERT_EQ(R_BUF_reset(buf, R_BUF_FLAG_KEEP), R_ERROR_NONE);
    EXPECT_EQ(R_BUF_length(buf), 0u);
    EXPECT_EQ(R_BUF_capacity(buf), 112u);
    ASSERT_EQ(R_BUF_reset(buf, 0), R_ERROR_NONE);
    // The 16 is what a new buffer gets for a need of 0, so the block of 112 is gone.
    ASSERT_EQ(r_buf_reserve(buf, 0, 0), R_ERROR_NONE);
    EXPECT_EQ(R_BUF_capacity(buf), 16u);
}

TEST_F(BufTest, ArgumentChecks) {
    R_BUF* buf = nullptr;
    EXPECT_EQ(R_BUF_new(nullptr, mem_, 0, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_BUF_new(nullptr, nullptr, 0, &buf), R_ERROR_NULL_ARG);
    buf = make(0);
    EXPECT_EQ(R_BUF_append(buf, nullptr, 1), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_BUF_append(nullptr, "a", 1), R_ERROR_NULL_ARG);
    char out[2];
    uint32_t len = 0;
    EXPECT_EQ(R_BUF_take(buf, out, &len), R_ERROR_BAD_LENGTH);
    EXPECT_EQ(R_BUF_take(buf, nullptr, &len), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_BUF_take(buf, out, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_BUF_length(nullptr), 0u);
    EXPECT_EQ(R_BUF_capacity(nullptr), 0u);
    EXPECT_EQ(R_BUF_get(nullptr, nullptr, nullptr), R_ERROR_NULL_ARG);
    // A length that cannot be represented is refused, not wrapped.
    ASSERT_EQ(R_BUF_append(buf, "ab", 2), R_ERROR_NONE);
    // 2 + 4294967294 is 2^32, which would wrap to 0 in 32 bits. The length must stay 2 after the
    // refusal.
    EXPECT_NE(R_BUF_grow(buf, UINT32_MAX - 1), R_ERROR_NONE);
    EXPECT_EQ(R_BUF_length(buf), 2u);
    R_BUF_free_clear(&buf_);
    EXPECT_EQ(buf_, nullptr);
}

TEST_F(BufTest, MemoryComesFromTheLibraryContext) {
    R_LIB_CTX* ctx = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(nullptr, 0, &ctx), R_ERROR_NONE);
    ASSERT_EQ(R_BUF_new(ctx, nullptr, 0, &buf_), R_ERROR_NONE);
    ASSERT_EQ(R_BUF_append(buf_, "x", 1), R_ERROR_NONE);
    EXPECT_EQ(R_BUF_length(buf_), 1u);
    // The buffer outlives the context here, since TearDown frees it afterwards.
    R_LIB_CTX_delete(ctx);
}

}  // namespace
