// The per-thread error queue and status lists.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "crypto_kernel/core/r_err_state.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_hash_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

namespace {

using coretest::WithState;

// Entries from the oldest to the newest.
std::vector<uint32_t> queued_codes(const R_ERR_STATE* st) {
    std::vector<uint32_t> codes;
    // bottom is the index just before the oldest entry and top is the newest entry itself, so the
    // index advances before each read. With bottom 0 and top 1 only codes[1] is collected; equal
    // indices give an empty result.
    for (int i = st->bottom; i != st->top;) {
        i = (i + 1) % R_ERR_NUM_ENTRIES;
        codes.push_back(st->codes[i]);
    }
    return codes;
}

using ErrQueue = WithState;

TEST(ErrPack, FieldsAreCutToTheirWidths) {
    // The function and reason keep their low 12 bits: 0x1234 becomes 0x234 and 0x2345 becomes
    // 0x345, which below library 0x12 gives 0x12234345.
    EXPECT_EQ(R_ERR_PACK(0x12, 0x1234, 0x2345), 0x12234345u);
    EXPECT_EQ(R_ERR_PACK(0x1ff, 1, 2), 0xff001002u);  // only the low 8 library bits survive
    EXPECT_EQ(R_ERR_GET_LIB(0x12234345u), 0x12u);
    EXPECT_EQ(R_ERR_GET_FUNC(0x12234345u), 0x234u);
    EXPECT_EQ(R_ERR_GET_REASON(0x12234345u), 0x345u);
}

TEST_F(ErrQueue, RingHoldsFifteenAndDropsTheOldest) {
    // With argument 0 the call does not create the table, so it gives null before the first put.
    // Once the table exists, the same call makes a missing state, as the attached-data test below
    // relies on.
    EXPECT_EQ(r_err_get_state(0), nullptr);  // no table yet
    EXPECT_EQ(r_err_get_state_table(0), nullptr);
    r_err_put(1, 2, 3, "a.c", 10);
    R_ERR_STATE* st = r_err_get_state(0);
    ASSERT_NE(st, nullptr);
    EXPECT_NE(st, r_err_fallback_state());
    EXPECT_EQ(st->thread_id, ri_thread_id());
    EXPECT_EQ(st->top, 1);  // the first put writes index 1
    EXPECT_EQ(st->bottom, 0);
    EXPECT_EQ(st->codes[1], R_ERR_PACK(1, 2, 3));
    EXPECT_STREQ(st->files[1], "a.c");
    EXPECT_EQ(st->lines[1], 10);

    for (int r = 2; r <= 15; ++r) r_err_put(1, 2, r, "a.c", r);
    EXPECT_EQ(queued_codes(st).size(), 15u);
    // Equal indices mean an empty ring, so top may not catch up with bottom. This sixteenth put
    // therefore moves bottom on, and reasons 2 to 16 remain.
    r_err_put(1, 2, 16, "a.c", 16);
    std::vector<uint32_t> codes = queued_codes(st);
    ASSERT_EQ(codes.size(), 15u);
    EXPECT_EQ(codes.front(), R_ERR_PACK(1, 2, 2));  // reason 1 dropped
    EXPECT_EQ(codes.back(), R_ERR_PACK(1, 2, 16));
}

// Only a backslash counts as a separator: a path with forward slashes is kept whole, a trailing
// backslash leaves an empty string, and a null path is stored as null.
TEST_F(ErrQueue, SourceFileIsReducedAtTheLastBackslash) {
    struct Case {
        const char* path;
        const char* kept;
    };
    const Case cases[] = {
        {"C:\\src\\toolkit\\r_err.c", "r_err.c"},
        {"src/toolkit/r_err.c", "src/toolkit/r_err.c"},
        {"dir\\", ""},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        r_err_put(4, 5, 6, c.path, 1);
        R_ERR_STATE* st = r_err_get_state(0);
        ASSERT_NE(st, nullptr);
        if (c.kept == nullptr)
            EXPECT_EQ(st->files[st->top], nullptr);
        else
            EXPECT_STREQ(st->files[st->top], c.kept);
    }
}

TEST_F(ErrQueue, OwnedAttachedDataIsFreedWhenItsSlotIsReused) {
    r_err_put(1, 1, 1, "x", 1);
    R_ERR_STATE* st = r_err_get_state(0);
    int slot = (st->top + 1) % R_ERR_NUM_ENTRIES;  // the next put lands here
    void* data = nullptr;
    ASSERT_EQ(R_MEM_alloc(st->mem, 32, &data), R_ERROR_NONE);
    // The owned flag hands the block to the queue, so the test never frees it itself.
    st->data[slot] = data;
    st->data_flags[slot] = R_ERR_DATA_FLAG_OWNED;
    r_err_put(1, 1, 2, "x", 2);  // LeakSanitizer would report the block otherwise
    EXPECT_EQ(st->data[slot], nullptr);
    EXPECT_EQ(st->data_flags[slot], 0);

    // Data still attached when the thread's state is removed goes with it.
    ASSERT_EQ(R_MEM_alloc(st->mem, 16, &data), R_ERROR_NONE);
    // Only indices 1 and 2 have been written by puts, so slot 3 lies outside the queued entries.
    // Removal has to release attached data there as well.
    st->data[3] = data;
    st->data_flags[3] = R_ERR_DATA_FLAG_OWNED;
    // Argument 0 names the calling thread. st must not be used after this call, which is why the
    // check below goes through the table with a key.
    r_err_state_remove_thread(0);
    R_HASH_TABLE* table = r_err_get_state_table(0);
    ASSERT_NE(table, nullptr);
    // Filling in thread_id is enough for a lookup; the other fields of the key stay zero.
    R_ERR_STATE key{};
    key.thread_id = ri_thread_id();
    EXPECT_EQ(r_hash_table_lookup(table, &key), nullptr);
    // Asking again makes a fresh, empty state.
    R_ERR_STATE* fresh = r_err_get_state(0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->top, fresh->bottom);
}

uint32_t fixed_thread_id() { return 4242; }

// Asks the kernel on each call, which makes it the reference for an identifier that ri_thread_id
// keeps per thread.
uint32_t kernel_thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// The built-in identifier is kept per thread: it must stay each thread's own
// kernel id, asked twice, in another thread and in a forked child.
TEST(ThreadId, IsTheCallingThreadsKernelIdAcrossThreadsAndFork) {
    // Asking before the fork makes sure this thread's identifier is already kept, so a child that
    // inherited it unchanged would be noticed.
    const uint32_t own = ri_thread_id();
    EXPECT_EQ(own, kernel_thread_id());
    EXPECT_EQ(ri_thread_id(), own);
    uint32_t other = 0, other_kernel = 0;
    std::thread([&] {
        other = ri_thread_id();
        other_kernel = kernel_thread_id();
    }).join();
    EXPECT_EQ(other, other_kernel);
    EXPECT_NE(other, own);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels as the exit status. _exit ends the child without running exit handlers or the
    // remaining tests.
    if (child == 0) _exit(ri_thread_id() == kernel_thread_id() && ri_thread_id() != own ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child kept its parent's thread id";
    EXPECT_EQ(ri_thread_id(), own);
}

TEST_F(ErrQueue, ThreadIdentifierIsReplaceableAndStatesRemovableById) {
    uint32_t own = ri_thread_id();
    EXPECT_NE(own, 0u);
    ri_thread_id_set_func(fixed_thread_id);
    EXPECT_EQ(ri_thread_id(), 4242u);
    r_err_put(3, 3, 3, "id.c", 1);
    R_ERR_STATE* st = r_err_get_state(0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->thread_id, 4242u);
    // Restored before the removal below, so that 4242 is no longer the caller's own identifier and
    // the state has to be found by the number passed in.
    ri_thread_id_set_func(nullptr);  // the built-in function again
    EXPECT_EQ(ri_thread_id(), own);

    R_ERR_STATE key{};
    key.thread_id = 4242;
    R_HASH_TABLE* table = r_err_get_state_table(0);
    // The pointer can be compared only here; after the removal st is gone and the key must find
    // nothing.
    ASSERT_EQ(r_hash_table_lookup(table, &key), st);
    r_err_state_remove_thread(4242);
    EXPECT_EQ(r_hash_table_lookup(table, &key), nullptr);
}

// A thread's state goes when the thread ends: a later thread that is given
// the same identifier (the kernel reuses them) starts with an empty queue,
// not with the entries the ended thread left.
thread_local uint32_t t_given_id = 0;
// Reads a thread-local value, so a test thread can choose its own identifier; a thread that sets
// none reports 0.
uint32_t given_thread_id() { return t_given_id; }

TEST_F(ErrQueue, AnEndedThreadsStateGoesWithIt) {
    ri_thread_id_set_func(given_thread_id);
    R_ERR_STATE key{};
    key.thread_id = 5151;
    std::thread([&key] {
        t_given_id = 5151;
        r_err_put(9, 9, 9, "ended.c", 1);
        // Has to be checked inside the thread, while its state still exists. It shows that the
        // later null result comes from the thread's end and not from a put that stored nothing.
        EXPECT_NE(r_hash_table_lookup(r_err_get_state_table(0), &key), nullptr);
    }).join();
    EXPECT_EQ(r_hash_table_lookup(r_err_get_state_table(0), &key), nullptr) << "the ended thread's state stayed";
    // Starts at 1 so that a thread body that never ran cannot pass for an empty queue. The thread
    // replaces it with its newest code, or with 0 when the indices are equal.
    uint32_t first = 1;
    std::thread([&] {
        t_given_id = 5151;
        R_ERR_STATE* st = r_err_get_state(1);
        first = st->top != st->bottom ? st->codes[st->top] : 0;
    }).join();
    ri_thread_id_set_func(nullptr);
    EXPECT_EQ(first, 0u) << "a new thread with the same identifier started with the ended thread's entries";
}

// Without the process state no thread can make a state in the table: each
// falls back to a queue of its own, so one thread's entries never reach
// another's (a connection's outcome is read from its thread's queue).
TEST(ErrQueueNoState, EachThreadFallsBackToItsOwnQueue) {
    // Earlier tests in the process may have left a state installed, and this test needs none.
    coretest::reset_process_state();
    EXPECT_EQ(r_err_get_state(0), nullptr);
    // Argument 1 accepts the thread's fallback queue when no state can be had from the table,
    // where argument 0 gives null.
    R_ERR_STATE* mine = r_err_get_state(1);
    EXPECT_EQ(mine, r_err_fallback_state());
    // The fallback queue does not belong to the process state, so resetting that state need not
    // empty it. Setting both indices to 0 drops entries that earlier tests may have left.
    mine->top = mine->bottom = 0;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            R_ERR_STATE* st = r_err_get_state(1);
            // r_err_fallback_state is called on this thread and so names this thread's queue,
            // which must differ from the main thread's and start empty.
            if (st != r_err_fallback_state() || st == mine || st->top != st->bottom) wrong++;
            for (int i = 0; i < 100; ++i) r_err_put(7, t, i, "t.c", i);
            // A hundred puts go round the ring several times; the newest entry must still be the
            // last one put, with reason 99.
            if (st->codes[st->top] != R_ERR_PACK(7, t, 99)) wrong++;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(mine->top, mine->bottom) << "another thread's entries reached this thread's queue";
}

TEST_F(ErrQueue, ThreadsKeepTheirOwnRingsUnderTheProcessLockSet) {
    coretest::PthreadMethodStats stats;
    R_MUTEX_METHOD method{nullptr, coretest::pthread_method_fn, &stats};
    R_LOCK_SET* locks = nullptr;
    ASSERT_EQ(r_lock_set_new(mem_, &method, &locks), R_ERROR_NONE);
    // The slot takes over the lock set and frees it through the lambda when the state is cleaned
    // up, so the test must not free it. Getting the same pointer back shows that it was installed.
    ASSERT_EQ(
        r_state_set_slot(R_STATE_SLOT_LOCK_SET, locks, [](void* p) { r_lock_set_free(static_cast<R_LOCK_SET*>(p)); }),
        locks);
    EXPECT_EQ(r_global_lock_get(), locks);

    const int kThreads = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The thread number goes into both the library and the reason, so an entry from
            // another thread cannot match. Thread 3 must end with library 4, function 39, reason
            // 3.
            for (int i = 0; i < 40; ++i) r_err_put(t + 1, i, t, "thread.c", i);
            R_ERR_STATE* st = r_err_get_state(0);
            if (st == nullptr || st == r_err_fallback_state() || st->thread_id != ri_thread_id() ||
                st->codes[st->top] != R_ERR_PACK(t + 1, 39, t))
                wrong++;
            // Even-numbered threads take their states out while others may still be adding theirs,
            // so the shared table changes from several threads at once.
            if (t % 2 == 0) r_err_state_remove_thread(0);  // the others are freed with the table
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(stats.mutexes_made, 1);  // lock 12 was used
    // TearDown cleans the state: the table and the states left in it are
    // freed (LeakSanitizer checks), then the lock set.
}

// ---- status records and lists --------------------------------------------------------

using StatusList = WithState;

TEST_F(StatusList, RecordsKeepCodeFileAndLine) {
    R_STATUS* st = r_status_new(nullptr, 0x21, 0x1234, 0x2345, "s.c", 77);
    ASSERT_NE(st, nullptr);
    uint32_t code = 0;
    EXPECT_EQ(r_status_get_code(st, &code), R_ERROR_NONE);
    EXPECT_EQ(code, 0x21234345u);
    const char* file = nullptr;
    int line = 0;
    EXPECT_EQ(r_status_get_data(st, &file, &line), R_ERROR_NONE);
    EXPECT_STREQ(file, "s.c");
    EXPECT_EQ(line, 77);
    // Both outputs are optional, while the two calls below show that a null record is refused.
    EXPECT_EQ(r_status_get_data(st, nullptr, nullptr), R_ERROR_NONE);
    EXPECT_EQ(r_status_get_data(nullptr, &file, &line), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_status_get_code(nullptr, &code), R_ERROR_NULL_ARG);
    r_status_free(st);
    r_status_free(nullptr);
}

TEST_F(StatusList, NextWalksOnceAndLastGivesTheNewest) {
    R_STATUS_LIST* list = nullptr;
    ASSERT_EQ(r_status_list_new(nullptr, &list), R_ERROR_NONE);
    EXPECT_EQ(r_status_list_next(list, 0), nullptr);
    EXPECT_EQ(r_status_list_next(list, R_STATUS_LIST_NEXT_ADVANCE), nullptr);
    EXPECT_EQ(r_status_list_next(list, R_STATUS_LIST_NEXT_LAST), nullptr);

    // The list owns the records once they are added. These pointers serve only for comparison and
    // must not be followed after the list is cleared.
    std::vector<R_STATUS*> added;
    for (int i = 0; i < 3; ++i) {
        added.push_back(r_status_new(nullptr, 1, 1, i, "f", i));
        ASSERT_EQ(r_status_list_add(list, added.back()), R_ERROR_NONE);
    }
    EXPECT_EQ(r_status_list_next(list, 0), added[0]);  // no advance
    EXPECT_EQ(r_status_list_next(list, 0), added[0]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r_status_list_next(list, R_STATUS_LIST_NEXT_ADVANCE), added[i]);
    EXPECT_EQ(r_status_list_next(list, R_STATUS_LIST_NEXT_ADVANCE), nullptr);
    // The walk has already run off the end, yet the newest record is still found, so this flag
    // does not depend on the walk's position.
    EXPECT_EQ(r_status_list_next(list, R_STATUS_LIST_NEXT_LAST), added[2]);

    EXPECT_EQ(r_status_list_clear(list), R_ERROR_NONE);  // frees the records
    EXPECT_EQ(r_status_list_next(list, 0), nullptr);
    EXPECT_EQ(r_status_list_free(list), R_ERROR_NONE);
    EXPECT_EQ(r_status_list_free(nullptr), R_ERROR_NONE);
}

TEST_F(StatusList, TracedListsAlsoQueueTheError) {
    R_STATUS_LIST* list = nullptr;
    ASSERT_EQ(r_status_list_new(mem_, &list), R_ERROR_NONE);
    R_STATUS* quiet = r_status_new(mem_, 2, 3, 4, "q.c", 1);
    ASSERT_EQ(r_status_list_add_traced(list, quiet), R_ERROR_NONE);
    // The first put would have created the table, so a null table proves that no entry was queued
    // since the state was installed.
    EXPECT_EQ(r_err_get_state_table(0), nullptr);  // not traced: nothing queued

    ASSERT_EQ(r_status_list_set_flag(list, 1), R_ERROR_NONE);
    R_STATUS* loud = r_status_new(mem_, 5, 6, 7, "dir\\l.c", 9);
    ASSERT_EQ(r_status_list_add_traced(list, loud), R_ERROR_NONE);
    R_ERR_STATE* st = r_err_get_state(0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->codes[st->top], R_ERR_PACK(5, 6, 7));
    EXPECT_STREQ(st->files[st->top], "l.c");
    EXPECT_EQ(st->lines[st->top], 9);

    // A null list still queues the error, then refuses.
    R_STATUS* orphan = r_status_new(mem_, 8, 8, 8, "o.c", 3);
    EXPECT_EQ(r_status_list_add_traced(nullptr, orphan), R_ERROR_NULL_ARG);
    EXPECT_EQ(st->codes[st->top], R_ERR_PACK(8, 8, 8));
    // A refused add does not take the record, so it still belongs to the caller. The earlier
    // records are left to the list.
    r_status_free(orphan);

    ASSERT_EQ(r_status_list_set_flag(list, 2), R_ERROR_NONE);  // any other value clears
    R_STATUS* later = r_status_new(mem_, 9, 9, 9, "z.c", 1);
    // Each put moves top, so an unchanged value shows that this add queued nothing.
    int top = st->top;
    ASSERT_EQ(r_status_list_add_traced(list, later), R_ERROR_NONE);
    EXPECT_EQ(st->top, top);
    EXPECT_EQ(r_status_list_set_flag(nullptr, 1), R_ERROR_NULL_ARG);
    r_status_list_free(list);
}

TEST_F(StatusList, AllocationFailures) {
    coretest::FailingMem fm;
    int runs = coretest::for_each_failure(
        fm,
        [&] {
            R_STATUS_LIST* list = nullptr;
            int ret = r_status_list_new(fm.mem(), &list);
            if (ret != R_ERROR_NONE) return ret;
            for (int i = 0; i < 45 && ret == R_ERROR_NONE; ++i) {  // the stack grows past 40
                R_STATUS* st = r_status_new(fm.mem(), 1, 1, i, "f", i);
                if (st == nullptr) {
                    ret = R_ERROR_ALLOC_FAILURE;
                    break;
                }
                ret = r_status_list_add(list, st);
                // A record whose add failed is not in the list, and freeing the list would not
                // release it. Without this call the live count checked after each run would not
                // return to zero.
                if (ret != R_ERROR_NONE) r_status_free(st);
            }
            r_status_list_free(list);
            return ret;
        },
        [](int status) { EXPECT_EQ(status, R_ERROR_ALLOC_FAILURE); });
    // Each of the 45 records needs at least one allocation and the list needs its own, and every
    // allocation fails in one run, so there are more than 45 failing runs.
    EXPECT_GT(runs, 45);
}

}  // namespace
