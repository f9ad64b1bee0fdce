// Pointer stacks.
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"

namespace {

using coretest::FailingMem;

// The arguments are addresses of array slots, not the stored pointers, hence the double
// dereference. Comparing instead of subtracting avoids integer overflow: 3 against 5 gives 0 - 1 =
// -1.
int int_cmp(const void* a, const void* b) {
    int x = **static_cast<int* const*>(a);
    int y = **static_cast<int* const*>(b);
    return (x > y) - (x < y);
}

std::vector<void*> contents(const R_PTR_STACK* s) { return std::vector<void*>(s->data, s->data + s->count); }

// Fixture for a stack that each test creates itself, with or without a compare function. Entries
// point into v_, which supplies 100 distinct addresses; the stack stores those pointers and does
// not own the integers. TearDown also has to cope with a null stack_.
class PtrStack : public ::testing::Test {
protected:
    void TearDown() override {
        r_ptr_stack_free(stack_);
        EXPECT_EQ(fm_.live, 0);
    }
    FailingMem fm_;
    R_PTR_STACK* stack_ = nullptr;
    int v_[100] = {};
};

TEST_F(PtrStack, InsertShiftsAndOutOfRangeAppends) {
    stack_ = r_ptr_stack_new(fm_.mem(), nullptr);
    ASSERT_NE(stack_, nullptr);
    EXPECT_EQ(stack_->capacity, 40);
    // Push and insert return the new count, which leaves 0 free to signal failure.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r_ptr_stack_push(stack_, &v_[i]), i + 1);
    EXPECT_EQ(r_ptr_stack_insert(stack_, &v_[10], 2), 6);
    EXPECT_EQ(contents(stack_), (std::vector<void*>{&v_[0], &v_[1], &v_[10], &v_[2], &v_[3], &v_[4]}));
    EXPECT_EQ(r_ptr_stack_insert(stack_, &v_[11], -1), 7);
    EXPECT_EQ(r_ptr_stack_insert(stack_, &v_[12], 99), 8);
    EXPECT_EQ(stack_->data[6], &v_[11]);
    EXPECT_EQ(stack_->data[7], &v_[12]);

    EXPECT_EQ(r_ptr_stack_remove_at(stack_, 2), &v_[10]);
    // Seven entries are left, so 7 is one past the end. Removal rejects it, whereas insertion
    // treats any index outside the range as an append.
    EXPECT_EQ(r_ptr_stack_remove_at(stack_, 7), nullptr);
    EXPECT_EQ(r_ptr_stack_remove_at(stack_, -1), nullptr);
    EXPECT_EQ(r_ptr_stack_pop(stack_), &v_[12]);
    EXPECT_EQ(r_ptr_stack_remove(stack_, &v_[3]), &v_[3]);
    EXPECT_EQ(r_ptr_stack_remove(stack_, &v_[3]), nullptr);
    EXPECT_EQ(contents(stack_), (std::vector<void*>{&v_[0], &v_[1], &v_[2], &v_[4], &v_[11]}));
    // All integers in v_ are 0 at this point, so a comparison by value would have stopped at index
    // 0.
    EXPECT_EQ(r_ptr_stack_find(stack_, &v_[4]), 3);  // no compare: by pointer
    EXPECT_EQ(r_ptr_stack_find(stack_, &v_[50]), -1);
    EXPECT_EQ(r_ptr_stack_find_with(stack_, &v_[4]), -1);  // needs a compare function

    r_ptr_stack_zero(stack_);
    EXPECT_EQ(stack_->count, 0);
    EXPECT_EQ(stack_->data[0], nullptr);
    EXPECT_EQ(r_ptr_stack_pop(stack_), nullptr);
    EXPECT_EQ(r_ptr_stack_pop(nullptr), nullptr);
    EXPECT_EQ(r_ptr_stack_push(nullptr, &v_[0]), 0);
}

// Keeps a null behind the last entry, so the array grows as soon as the count would reach the
// capacity: the 40th push makes it 80 and the 80th makes it 160.
TEST_F(PtrStack, GrowsByDoublingKeepingOneSlotFree) {
    stack_ = r_ptr_stack_new(fm_.mem(), nullptr);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(r_ptr_stack_push(stack_, &v_[i]), i + 1);
        EXPECT_LT(stack_->count, stack_->capacity);
        EXPECT_EQ(stack_->data[stack_->count], nullptr);
    }
    EXPECT_EQ(stack_->capacity, 160);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(stack_->data[i], &v_[i]);

    fm_.arm(1);  // the next growth fails: 0 and nothing changes
    while (stack_->count + 1 < stack_->capacity) r_ptr_stack_push(stack_, &v_[0]);
    // The loop stopped at 159 entries in 160 slots without needing memory. The next push has to
    // grow the array and meets the failure.
    fm_.arm(1);
    int count = stack_->count;
    EXPECT_EQ(r_ptr_stack_push(stack_, &v_[1]), 0);
    EXPECT_EQ(stack_->count, count);
    fm_.disarm();
}

TEST_F(PtrStack, FindSortsOnceAndReturnsTheFirstOfEqualEntries) {
    stack_ = r_ptr_stack_new(fm_.mem(), int_cmp);
    const int values[] = {5, 3, 9, 3, 7, 3, 1};
    for (int i = 0; i < 7; ++i) {
        v_[i] = values[i];
        r_ptr_stack_push(stack_, &v_[i]);
    }
    int key_value = 3;
    // find_with scans the unsorted array from the front.
    EXPECT_EQ(r_ptr_stack_find_with(stack_, &key_value), 1);
    EXPECT_EQ(stack_->sorted, 0);
    // Finding sorts the array in place first, so indexes obtained earlier no longer hold. Index 3
    // in the middle is also a 3, but the result must be the first of the equal entries, index 1.
    int idx = r_ptr_stack_find(stack_, &key_value);
    EXPECT_EQ(stack_->sorted, 1);
    std::vector<int> sorted;
    for (int i = 0; i < stack_->count; ++i) sorted.push_back(*static_cast<int*>(stack_->data[i]));
    EXPECT_EQ(sorted, (std::vector<int>{1, 3, 3, 3, 5, 7, 9}));
    EXPECT_EQ(idx, 1);
    int nine = 9, four = 4;
    EXPECT_EQ(r_ptr_stack_find(stack_, &nine), 6);
    EXPECT_EQ(r_ptr_stack_find(stack_, &four), -1);
    EXPECT_EQ(r_ptr_stack_find(stack_, nullptr), -1);
    r_ptr_stack_remove_at(stack_, 0);
    EXPECT_EQ(stack_->sorted, 1);  // removal keeps the order
    // The requested index lasts until the next find, which sorts again because the flag is
    // cleared.
    r_ptr_stack_insert(stack_, &v_[0], 0);
    EXPECT_EQ(stack_->sorted, 0);  // insertion clears it
}

TEST_F(PtrStack, DupCopiesEverything) {
    stack_ = r_ptr_stack_new(fm_.mem(), int_cmp);
    // 45 entries push the capacity beyond the initial 40, so the copy has to take over the grown
    // size.
    for (int i = 0; i < 45; ++i) r_ptr_stack_push(stack_, &v_[i]);
    R_PTR_STACK* copy = r_ptr_stack_dup(stack_, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->count, 45);
    EXPECT_EQ(copy->capacity, stack_->capacity);
    EXPECT_EQ(copy->cmp, stack_->cmp);
    EXPECT_EQ(copy->mem, fm_.mem());
    EXPECT_EQ(contents(copy), contents(stack_));
    // Frees the copy's header and array; the entries are shared with the original and stay.
    r_ptr_stack_free(copy);
    fm_.arm(2);  // the array copy fails: the header goes again
    EXPECT_EQ(r_ptr_stack_dup(stack_, nullptr), nullptr);
    fm_.disarm();
}

// Global because note_free gets no context through which it could reach a local vector. Each use
// clears it first.
std::vector<int> g_freed;
void note_free(void* p) { g_freed.push_back(*static_cast<int*>(p)); }
// Adds the context value to the entry, so the recorded number proves that the context arrived: 2
// with offset 100 becomes 102.
void note_free_with(void* ctx, void* p) { g_freed.push_back(*static_cast<int*>(p) + *static_cast<int*>(ctx)); }

TEST_F(PtrStack, ClearCallsTheFreeFunctionLastFirstSkippingNulls) {
    stack_ = r_ptr_stack_new(fm_.mem(), nullptr);
    for (int i = 0; i < 3; ++i) {
        v_[i] = i + 1;
        r_ptr_stack_push(stack_, &v_[i]);
    }
    // note_free dereferences its argument, so passing this null on would crash the test.
    r_ptr_stack_push(stack_, nullptr);
    g_freed.clear();
    r_ptr_stack_clear(stack_, note_free);
    EXPECT_EQ(g_freed, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(stack_->count, 0);

    for (int i = 0; i < 2; ++i) r_ptr_stack_push(stack_, &v_[i]);
    int offset = 100;
    g_freed.clear();
    r_ptr_stack_free_with(stack_, &offset, note_free_with);
    // The call released the stack as well as its entries. Without this reset TearDown would free
    // it a second time.
    stack_ = nullptr;
    EXPECT_EQ(g_freed, (std::vector<int>{102, 101}));

    R_PTR_STACK* other = r_ptr_stack_new(fm_.mem(), nullptr);
    r_ptr_stack_push(other, &v_[0]);
    g_freed.clear();
    r_ptr_stack_pop_free(other, note_free);
    EXPECT_EQ(g_freed, (std::vector<int>{1}));
}

// Creation takes two allocations, the header and then the array. When the second fails, the header
// must be given back, which the live count checks.
TEST(PtrStackAlloc, CreationFailures) {
    FailingMem fm;
    fm.arm(1);
    EXPECT_EQ(r_ptr_stack_new(fm.mem(), nullptr), nullptr);
    fm.arm(2);
    EXPECT_EQ(r_ptr_stack_new(fm.mem(), nullptr), nullptr);
    EXPECT_EQ(fm.live, 0);
}

}  // namespace
