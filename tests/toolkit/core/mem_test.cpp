// Memory objects: the "system malloc" method, the R_MEM_* wrappers, chains
// of memory objects and the process default.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

namespace {

using coretest::FailingMem;

// Fixture around a default memory object backed by the real heap, for tests that look at block
// contents. Since it counts nothing, each test frees its own blocks before TearDown deletes the
// object.
class HeapMem : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(R_MEM_new_default(&mem_), R_ERROR_NONE); }
    void TearDown() override { R_MEM_delete(&mem_); }
    R_MEM* mem_ = nullptr;
};

TEST_F(HeapMem, ZeroLengthAllocationsAreDistinctBlocks) {
    void* a = nullptr;
    void* b = nullptr;
    // A request for 0 bytes still has to return a real block, because callers take null as the
    // sign of a failed allocation. Both blocks need freeing like any other.
    ASSERT_EQ(R_MEM_alloc(mem_, 0, &a), R_ERROR_NONE);
    ASSERT_EQ(R_MEM_zalloc(mem_, 0, &b), R_ERROR_NONE);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    static_cast<unsigned char*>(a)[0] = 1;  // one usable byte
    EXPECT_EQ(static_cast<unsigned char*>(b)[0], 0);
    R_MEM_free(mem_, a);
    R_MEM_free(mem_, b);
}

TEST_F(HeapMem, ReallocKeepsContentAndZeroFillsTheGrowth) {
    void* p = nullptr;
    ASSERT_EQ(R_MEM_alloc(mem_, 8, &p), R_ERROR_NONE);
    std::memcpy(p, "ABCDEFGH", 8);
    void* same = p;
    EXPECT_EQ(R_MEM_realloc(mem_, 8, 8, &p), R_ERROR_NONE);  // no call at all
    EXPECT_EQ(p, same);

    // The resize functions take the old length before the new one. Zero filling relies on it:
    // growing from 4 to 8 clears bytes 4 to 7, so the "EFGH" dropped by this shrink cannot
    // reappear. A wrong old length would clear live data or leave stale bytes.
    ASSERT_EQ(R_MEM_zrealloc(mem_, 8, 4, &p), R_ERROR_NONE);
    EXPECT_EQ(std::memcmp(p, "ABCD", 4), 0);
    ASSERT_EQ(R_MEM_zrealloc(mem_, 4, 8, &p), R_ERROR_NONE);
    EXPECT_EQ(std::memcmp(p, "ABCD\0\0\0\0", 8), 0);
    ASSERT_EQ(R_MEM_realloc(mem_, 8, 4096, &p), R_ERROR_NONE);
    // The plain resize does not promise anything about the added bytes, so just old content is
    // compared.
    EXPECT_EQ(std::memcmp(p, "ABCD", 4), 0);
    R_MEM_clear_free(mem_, p, 4096);

    void* fresh = nullptr;  // a null block is allocated
    ASSERT_EQ(R_MEM_realloc(mem_, 0, 16, &fresh), R_ERROR_NONE);
    EXPECT_NE(fresh, nullptr);
    R_MEM_free(mem_, fresh);
    EXPECT_EQ(R_MEM_realloc(mem_, 0, 16, nullptr), R_ERROR_NULL_ARG);
}

// Looks at the common length first and lets the length decide on a tie: "ab" sorts before "abc",
// yet "b" sorts after "abc" because its first byte is larger. The results are exactly -1, 0 or 1.
TEST(Mem, CompareOrdersByBytesThenLength) {
    struct Case {
        const char* a;
        unsigned a_len;
        const char* b;
        unsigned b_len;
        int expected;
    };
    const Case cases[] = {
        {"ab", 2, "abc", 3, -1}, {"abc", 3, "ab", 2, 1},   {"abc", 3, "abc", 3, 0},
        {"abd", 3, "abc", 3, 1}, {"abc", 3, "abd", 3, -1}, {"b", 1, "abc", 3, 1},
        {"", 0, "", 0, 0},       {"", 0, "a", 1, -1},      {"\x80", 1, "\x7f", 1, 1},  // bytes compare unsigned
    };
    for (const Case& c : cases)
        EXPECT_EQ(R_MEM_compare(c.a, c.a_len, c.b, c.b_len), c.expected) << c.a << " vs " << c.b;
}

TEST(Mem, CopyMoveAndDup) {
    char buf[8] = "abcdefg";
    // Source and target overlap by four bytes. A simple forward byte loop would read bytes it had
    // already overwritten and give "aaaaaag".
    EXPECT_EQ(R_MEM_move(buf + 1, buf, 5), buf + 1);
    EXPECT_STREQ(buf, "aabcdeg");
    // Zeroed and one byte larger than the copy, so the three copied bytes form a terminated
    // string.
    char dst[4] = {};
    EXPECT_EQ(R_MEM_copy(dst, "xyz", 3), dst);
    EXPECT_STREQ(dst, "xyz");

    FailingMem fm;
    void* copy = nullptr;
    ASSERT_EQ(R_MEM_dup(fm.mem(), "hello", 5, &copy), R_ERROR_NONE);
    EXPECT_EQ(std::memcmp(copy, "hello", 5), 0);
    R_MEM_free(fm.mem(), copy);
    EXPECT_EQ(fm.live, 0);
}

// The target pointer must be null on entry. Refusing an occupied one keeps the caller from losing
// the only pointer to the earlier string.
TEST(Mem, StrdupRefusesAnOccupiedTarget) {
    FailingMem fm;
    char* out = nullptr;
    ASSERT_EQ(R_MEM_strdup(fm.mem(), "text", &out), R_ERROR_NONE);
    EXPECT_STREQ(out, "text");
    EXPECT_EQ(fm.live, 1);
    EXPECT_EQ(R_MEM_strdup(fm.mem(), "other", &out), R_ERROR_BAD_DATA);
    EXPECT_EQ(fm.live, 1);  // nothing allocated
    EXPECT_STREQ(out, "text");
    R_MEM_free(fm.mem(), out);
    char* none = nullptr;
    EXPECT_EQ(R_MEM_strdup(fm.mem(), nullptr, &none), R_ERROR_NULL_ARG);
    EXPECT_EQ(fm.live, 0);
}

TEST(Mem, FailuresAreTranslatedAndFreeIsNullSafe) {
    FailingMem fm;
    void* p = nullptr;
    // Makes the next allocation fail; a larger number lets earlier ones succeed first.
    fm.arm(1);
    EXPECT_EQ(R_MEM_alloc(fm.mem(), 10, &p), R_ERROR_ALLOC_FAILURE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(R_MEM_alloc(nullptr, 10, &p), R_ERROR_NULL_ARG);  // kernel 10012
    // The same mistake reported by the lower layer, which has its own error codes. The R_MEM_
    // wrappers translate them into toolkit status values.
    EXPECT_EQ(r_mem_alloc(&p, 10, nullptr, 0), R_MEM_KERR_NULL_ARG);

    // A failed resize leaves the old block and the caller's pointer alone.
    fm.disarm();
    ASSERT_EQ(R_MEM_alloc(fm.mem(), 4, &p), R_ERROR_NONE);
    std::memcpy(p, "keep", 4);
    void* before = p;
    // Tries the resize with and without zero filling, arming the failure anew each time. The
    // caller's pointer must survive, since it is the only way left to free the block.
    for (int flags : {0, R_MEM_FLAG_ZERO}) {
        fm.arm(1);
        EXPECT_EQ(r_mem_error_to_status(r_mem_realloc(&p, 64, fm.mem(), 4, flags)), R_ERROR_ALLOC_FAILURE);
        EXPECT_EQ(p, before);
        EXPECT_EQ(std::memcmp(p, "keep", 4), 0);
    }
    fm.disarm();
    EXPECT_EQ(R_MEM_free(nullptr, p), R_ERROR_NONE);  // no memory object: nothing happens
    // The call above did not release the block, so this one does, which the final live count
    // confirms.
    R_MEM_free(fm.mem(), p);
    R_MEM_free(fm.mem(), nullptr);
    r_mem_free(nullptr, fm.mem());
    EXPECT_EQ(fm.live, 0);
}

// Builds a chain of three memory objects, each record allocated from its parent. A record has to
// be given back before the parent it came from goes away, so deletion starts at the youngest
// object.
TEST(Mem, ChildObjectLivesInItsParentAndDeleteWalksTheChain) {
    FailingMem parent;
    R_MEM* child = nullptr;
    ASSERT_EQ(r_mem_new_from_method(&child, r_mem_heap_method(), parent.mem(), nullptr), 0);
    EXPECT_EQ(parent.live, 1);  // the child record came from the parent
    EXPECT_EQ(child->parent, parent.mem());
    EXPECT_EQ(child->method, r_mem_heap_method());
    EXPECT_STREQ(child->method->name, "system malloc");

    // Without a method the parent's method is used; without either it fails.
    R_MEM* grandchild = nullptr;
    ASSERT_EQ(r_mem_new_from_method(&grandchild, nullptr, child, nullptr), 0);
    EXPECT_EQ(grandchild->method, r_mem_heap_method());
    R_MEM* none = nullptr;
    EXPECT_EQ(r_mem_new_from_method(&none, nullptr, nullptr, nullptr), R_MEM_KERR_NULL_ARG);

    // The parent's failure is the child's failure.
    parent.arm(1);
    R_MEM* failed = nullptr;
    EXPECT_EQ(r_mem_new_from_method(&failed, r_mem_heap_method(), parent.mem(), nullptr), R_MEM_KERR_NO_MEMORY);
    EXPECT_EQ(failed, nullptr);
    parent.disarm();

    // Deleting the grandchild destroys the child (freed into the parent) and
    // then the parent (whose destroy is a no-op here).
    R_MEM_delete(&grandchild);
    EXPECT_EQ(grandchild, nullptr);
    EXPECT_EQ(parent.live, 0);
    EXPECT_EQ(r_mem_chain_free(nullptr), R_MEM_KERR_NULL_ARG);
}

// Leading spaces are dropped, as are spaces and line ends at the back, while inner spaces stay.
// The size includes the terminator, so "abc" fits into 4 bytes and "abcd" does not. Text with
// nothing left after trimming is an error.
TEST(Mem, TrimCopy) {
    struct Case {
        const char* text;
        unsigned size;
        int status;
        // Null means the call fails and the buffer content is not checked.
        const char* out;
    };
    const Case cases[] = {
        {"  value \r\n", 16, R_ERROR_NONE, "value"},    {"a b", 4, R_ERROR_NONE, "a b"},
        {"abcd", 4, R_ERROR_BUFFER_TOO_SMALL, nullptr}, {"abc", 4, R_ERROR_NONE, "abc"},
        {"   \r\n", 16, R_ERROR_BAD_DATA, nullptr},     {"\tx", 16, R_ERROR_NONE, "\tx"},  // only spaces lead off
    };
    for (const Case& c : cases) {
        char buf[16] = {};
        EXPECT_EQ(r_str_trim_copy(buf, c.text, c.size), c.status) << c.text;
        if (c.out != nullptr) {
            EXPECT_STREQ(buf, c.out);
        }
    }
}

// ---- process default ------------------------------------------------------------

TEST(MemDefault, MissingWithoutProcessState) {
    // The default lives in process-wide state that other tests may have set, so each test here
    // clears it first.
    coretest::reset_process_state();
    R_MEM* mem = nullptr;
    EXPECT_EQ(r_mem_get_default(&mem), R_ERROR_INIT_NOT_CALLED);
}

TEST(MemDefault, FirstDefaultStays) {
    coretest::reset_process_state();
    R_MEM* first = nullptr;
    R_MEM* second = nullptr;
    ASSERT_EQ(R_MEM_new_default(&first), R_ERROR_NONE);
    ASSERT_EQ(R_MEM_new_default(&second), R_ERROR_NONE);
    // Installs first as the default and gives it to the process state, so the test must not delete
    // it.
    ASSERT_EQ(R_STATE_init(first), R_ERROR_NONE);
    EXPECT_EQ(r_mem_set_default(second), R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED);
    R_MEM* got = nullptr;
    ASSERT_EQ(r_mem_get_default(&got), R_ERROR_NONE);
    EXPECT_EQ(got, first);
    // The refused object was not adopted and still belongs to the test.
    R_MEM_delete(&second);
    coretest::reset_process_state();  // slot 0's destructor deletes the first
    EXPECT_EQ(r_mem_get_default(&got), R_ERROR_INIT_NOT_CALLED);
}

}  // namespace
