// Process state slots, mutexes and lock sets (with a real pthread method).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

namespace {

using coretest::FailingMem;
using coretest::PthreadMethodStats;
using coretest::WithState;

std::vector<int> g_destroyed;
void record_a(void*) { g_destroyed.push_back(3); }
void record_b(void*) { g_destroyed.push_back(9); }
void record_c(void*) { g_destroyed.push_back(20); }

using StateSlots = WithState;

TEST_F(StateSlots, SetAndGetWithBounds) {
    int x = 0, y = 0;
    EXPECT_EQ(r_state_set_slot(27, &x, nullptr), nullptr);
    EXPECT_EQ(r_state_set_slot(-1, &x, nullptr), nullptr);
    EXPECT_EQ(r_state_get_slot(27), nullptr);
    EXPECT_EQ(r_state_get_slot(3), nullptr);  // never filled
    EXPECT_EQ(r_state_set_slot(3, nullptr, nullptr), nullptr);
    EXPECT_EQ(r_state_get_slot(3), nullptr);  // a null pointer leaves it empty
    EXPECT_EQ(r_state_set_slot(3, &x, nullptr), &x);
    EXPECT_EQ(r_state_set_slot(3, &y, nullptr), &x);  // the first value wins
    EXPECT_EQ(r_state_get_slot(3), &x);
    EXPECT_EQ(r_state_get_slot(0), mem_);
}

TEST_F(StateSlots, CleanupWaitsForLastReferenceAndRunsDestructorsInReverse) {
    int a = 0, b = 0, c = 0;
    g_destroyed.clear();
    r_state_set_slot(20, &c, record_c);
    r_state_set_slot(3, &a, record_a);
    r_state_set_slot(9, &b, record_b);
    R_STATE* state = r_state_install(nullptr);
    ASSERT_EQ(state, r_state_builtin());
    ASSERT_EQ(r_state_ctrl(state, R_STATE_CTRL_ADD_REF, nullptr), R_ERROR_NONE);
    ASSERT_EQ(r_state_ctrl(state, R_STATE_CTRL_ADD_REF, nullptr), R_ERROR_NONE);
    EXPECT_EQ(r_state_cleanup(state), 2);
    EXPECT_EQ(r_state_cleanup(state), 1);
    EXPECT_TRUE(g_destroyed.empty());
    EXPECT_EQ(r_state_cleanup(state), 0);
    EXPECT_EQ(g_destroyed, (std::vector<int>{9, 3, 20}));
    EXPECT_EQ(r_state_get_slot(3), nullptr);
    EXPECT_EQ(r_state_get_slot(0), nullptr);  // the default memory object went too
    EXPECT_EQ(r_state_ctrl(state, 99, nullptr), R_ERROR_NOT_SUPPORTED);
}

TEST_F(StateSlots, InitDefaultsTwiceKeepsTheFirstDefault) {
    EXPECT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);  // deletes its own new object
    R_MEM* mem = nullptr;
    ASSERT_EQ(r_mem_get_default(&mem), R_ERROR_NONE);
    EXPECT_EQ(mem, mem_);
    R_STATE* state = r_state_install(nullptr);
    EXPECT_EQ(r_state_cleanup(state), 1);  // the second init still took a reference
}

TEST_F(StateSlots, CounterRecord) {
    int32_t* record = nullptr;
    ASSERT_EQ(r_state_get_counter(&record), R_ERROR_NONE);
    EXPECT_EQ(record[0], 0);
    EXPECT_EQ(record[1], 1);
    int32_t* again = nullptr;
    ASSERT_EQ(r_state_get_counter(&again), R_ERROR_NONE);
    EXPECT_EQ(again, record);
    int32_t value = -1;
    EXPECT_EQ(r_state_get_counter_value(&value), R_ERROR_NONE);
    EXPECT_EQ(value, 0);
}

TEST(StateNoDefault, CounterNeedsDefaultMemory) {
    coretest::reset_process_state();
    int32_t* record = nullptr;
    EXPECT_EQ(r_state_get_counter(&record), R_ERROR_INIT_NOT_CALLED);
}

// ---- mutexes and lock sets --------------------------------------------------------

class Locks : public WithState {
protected:
    void SetUp() override {
        WithState::SetUp();
        coretest::current_stats() = &stats_;
        method_.reserved = nullptr;
        method_.fn = coretest::pthread_method_fn;
        method_.arg = &stats_;
    }
    void TearDown() override {
        WithState::TearDown();
        coretest::current_stats() = nullptr;
    }
    PthreadMethodStats stats_;
    R_MUTEX_METHOD method_{};
};

TEST_F(Locks, NoMethodMeansNoLocksAndPlainArithmetic) {
    R_LOCK_SET* set = reinterpret_cast<R_LOCK_SET*>(1);
    EXPECT_EQ(r_lock_set_new(mem_, nullptr, &set), R_ERROR_NONE);
    EXPECT_EQ(set, nullptr);
    int32_t counter = 5;
    EXPECT_EQ(r_lock_add(set, 3, &counter, 4), 9);
    EXPECT_EQ(counter, 9);
    r_lock(set, 3);
    r_unlock(set, 3);
    EXPECT_EQ(r_lock_set_get_mutex(set, 1), nullptr);
    R_MUTEX* m = reinterpret_cast<R_MUTEX*>(1);
    EXPECT_EQ(r_mutex_new(nullptr, mem_, &m), R_ERROR_NONE);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(r_mutex_add(nullptr, &counter, -9), 0);
    EXPECT_EQ(r_lock_set_new(nullptr, &method_, &set), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_mutex_new(&method_, nullptr, &m), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_state_get_mutex_method(), nullptr);
}

// Without a mutex method an object may still be referenced from several
// threads (a shared library context, its snapshot and resource data): the
// count stays exact however the threads' additions interleave.
TEST_F(Locks, CountsWithoutAMethodStayExactAcrossThreads) {
    const int kThreads = 8;
    const int kRounds = 20000;
    int32_t counted = 1;
    std::atomic<int> last_seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                r_lock_add(nullptr, R_LOCK_OBJ_REFS, &counted, 1);
                if (r_mutex_add(nullptr, &counted, -1) == 0) ++last_seen;
            }
            r_lock_add(nullptr, R_LOCK_OBJ_REFS, &counted, 1);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counted, 1 + kThreads);
    EXPECT_EQ(last_seen.load(), 0) << "a shared count never falls to zero while a reference remains";
}

// Without an installed method the platform's mutexes stand in: every lock of
// a context's set and of the process set is real (it excludes other threads)
// and recursive (the holder may take it again), and is made with the set, so
// taking it never fails later for want of memory.
TEST_F(Locks, WithoutAMethodThePlatformsMutexesAreRealAndRecursive) {
    ASSERT_EQ(r_state_get_mutex_method(), nullptr);
    EXPECT_EQ(r_mutex_method_in_use(), r_mutex_method_platform());
    R_LOCK_SET* own = nullptr;
    ASSERT_EQ(r_lock_set_new(mem_, r_mutex_method_in_use(), &own), R_ERROR_NONE);
    R_LOCK_SET* process = r_global_lock_get();
    ASSERT_NE(process, nullptr);
    for (R_LOCK_SET* set : {own, process}) {
        for (int n = 0; n < R_LOCK_SET_NUM_MUTEXES; ++n) EXPECT_NE(r_lock_set_get_mutex(set, n), nullptr) << n;
        const int kThreads = 8;
        const int kRounds = 20000;
        long plain = 0;  // changed only under lock 11: a lock that did nothing would lose additions
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i) {
                    r_lock(set, 11);
                    r_lock(set, 11);
                    ++plain;
                    r_unlock(set, 11);
                    r_unlock(set, 11);
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(plain, static_cast<long>(kThreads) * kRounds);
    }
    r_lock_set_free(own);
    r_lock_set_free(process);  // the process's built-in set is never freed
    EXPECT_NE(r_lock_set_get_mutex(r_global_lock_get(), 0), nullptr);
    // A lock set made while a method is installed is that method's.
    R_STATE* state = r_state_install(nullptr);
    ASSERT_EQ(r_state_ctrl(state, R_STATE_CTRL_CREATE_MUTEX, &method_), R_ERROR_NONE);
    EXPECT_EQ(r_mutex_method_in_use(), &method_);
    const int made = stats_.mutexes_made;
    R_LOCK_SET* installed = nullptr;
    ASSERT_EQ(r_lock_set_new(mem_, r_mutex_method_in_use(), &installed), R_ERROR_NONE);
    EXPECT_GT(stats_.mutexes_made, made);
    r_lock_set_free(installed);
}

TEST_F(Locks, MutexesAreMadeOnFirstUseOnly) {
    R_LOCK_SET* set = nullptr;
    ASSERT_EQ(r_lock_set_new(mem_, &method_, &set), R_ERROR_NONE);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(stats_.mutexes_made, 1);  // mutex 0 only
    EXPECT_EQ(r_lock_set_get_mutex(set, 29), nullptr);
    EXPECT_EQ(r_lock_set_get_mutex(set, -1), nullptr);
    r_unlock(set, 5);  // unlocking creates nothing
    EXPECT_EQ(stats_.mutexes_made, 1);
    R_MUTEX* m28 = r_lock_set_get_mutex(set, 28);
    ASSERT_NE(m28, nullptr);
    EXPECT_EQ(r_lock_set_get_mutex(set, 28), m28);
    EXPECT_EQ(stats_.mutexes_made, 2);

    EXPECT_EQ(r_lock_set_up_ref(set), set);
    r_lock_set_free(set);  // one reference left
    EXPECT_EQ(stats_.destroyed, 0);
    r_lock_set_free(set);
    EXPECT_EQ(stats_.destroyed, 2);
}

TEST_F(Locks, ConcurrentLockingAndCountingIsExact) {
    R_LOCK_SET* set = nullptr;
    ASSERT_EQ(r_lock_set_new(mem_, &method_, &set), R_ERROR_NONE);
    const int kThreads = 8;
    const int kRounds = 2000;
    int32_t counted = 0;
    long guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                r_lock_add(set, R_LOCK_OBJ_REFS, &counted, 1);
                r_lock(set, 7);
                ++guarded;
                r_unlock(set, 7);
                // every thread races to create the same lazily made mutexes
                r_lock(set, 10 + (i + t) % 19);
                r_unlock(set, 10 + (i + t) % 19);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counted, kThreads * kRounds);
    EXPECT_EQ(guarded, kThreads * kRounds);
    EXPECT_EQ(stats_.mutexes_made, 1 + 2 + 19);  // each made exactly once
    r_lock_set_free(set);
    EXPECT_EQ(stats_.destroyed, stats_.mutexes_made.load());
}

TEST_F(Locks, MutexReferencesAndSyncObjects) {
    R_MUTEX* m = nullptr;
    ASSERT_EQ(r_mutex_new(&method_, mem_, &m), R_ERROR_NONE);
    EXPECT_EQ(m->refs, 1);
    EXPECT_EQ(m->mem, mem_);
    EXPECT_EQ(r_mutex_up_ref(m), m);
    R_MUTEX* copy = m;
    r_mutex_release(&copy);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(stats_.destroyed, 0);
    r_mutex_free(m);
    EXPECT_EQ(stats_.destroyed, 1);

    R_LOCK_SET* set = nullptr;
    ASSERT_EQ(r_lock_set_new(mem_, &method_, &set), R_ERROR_NONE);
    R_MUTEX* rw = nullptr;
    ASSERT_EQ(r_lock_set_call(set, nullptr, &rw), R_ERROR_NONE);
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(stats_.syncs_made, 1);
    EXPECT_EQ(rw->mem, mem_);
    EXPECT_EQ(rw->ops->op(rw, R_SYNC_CMD_READ_LOCK, nullptr), 0);
    EXPECT_EQ(rw->ops->op(rw, R_SYNC_CMD_UNLOCK, nullptr), 0);
    r_mutex_free(rw);
    R_MUTEX* extra = nullptr;
    ASSERT_EQ(r_lock_set_new_mutex(set, nullptr, &extra), R_ERROR_NONE);
    ASSERT_NE(extra, nullptr);
    r_mutex_free(extra);
    EXPECT_EQ(r_lock_set_call(nullptr, mem_, &rw), R_ERROR_NONE);
    EXPECT_EQ(rw, nullptr);
    EXPECT_EQ(r_sync_new(nullptr, mem_, &rw), R_ERROR_NONE);
    EXPECT_EQ(rw, nullptr);
    EXPECT_EQ(r_sync_new(&method_, mem_, nullptr), R_ERROR_NULL_ARG);
    r_lock_set_free(set);
}

// The platform's readers-writer lock (kind 2) may be taken again by the
// thread that holds its write side, for writing or reading, and stays held
// until the last of its holds is released: the writer's inner lock neither
// fails nor ends the outer hold.
TEST_F(Locks, ThePlatformsReadersWriterLockMayBeTakenAgainByItsWriter) {
    R_LOCK_SET* set = nullptr;
    ASSERT_EQ(r_lock_set_new(mem_, r_mutex_method_platform(), &set), R_ERROR_NONE);
    R_MUTEX* rw = nullptr;
    ASSERT_EQ(r_lock_set_call(set, nullptr, &rw), R_ERROR_NONE);
    ASSERT_NE(rw, nullptr);
    auto op = [rw](int cmd) { return rw->ops->op(rw, cmd, nullptr); };
    ASSERT_EQ(op(R_SYNC_CMD_WRITE_LOCK), R_ERROR_NONE);
    ASSERT_EQ(op(R_SYNC_CMD_WRITE_LOCK), R_ERROR_NONE) << "the writer could not take its lock again";
    ASSERT_EQ(op(R_SYNC_CMD_READ_LOCK), R_ERROR_NONE) << "the writer could not read under its own lock";
    ASSERT_EQ(op(R_SYNC_CMD_UNLOCK), R_ERROR_NONE);
    ASSERT_EQ(op(R_SYNC_CMD_UNLOCK), R_ERROR_NONE);
    // The last hold's release lets another thread's reader in.
    ASSERT_EQ(op(R_SYNC_CMD_UNLOCK), R_ERROR_NONE);
    std::thread reader([&] {
        EXPECT_EQ(op(R_SYNC_CMD_READ_LOCK), R_ERROR_NONE);
        EXPECT_EQ(op(R_SYNC_CMD_UNLOCK), R_ERROR_NONE);
    });
    reader.join();

    // Writers that take the lock twice exclude each other through both holds.
    const int kThreads = 8;
    const int kRounds = 5000;
    long plain = 0;  // changed only while the writer's inner hold is gone: a lost hold loses additions
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_EQ(op(R_MUTEX_CMD_LOCK), R_ERROR_NONE);
                EXPECT_EQ(op(R_SYNC_CMD_WRITE_LOCK), R_ERROR_NONE);
                EXPECT_EQ(op(R_SYNC_CMD_UNLOCK), R_ERROR_NONE);
                ++plain;
                EXPECT_EQ(op(R_MUTEX_CMD_UNLOCK), R_ERROR_NONE);
            }
        });
    for (auto& th : writers) th.join();
    EXPECT_EQ(plain, static_cast<long>(kThreads) * kRounds);
    r_mutex_free(rw);
    r_lock_set_free(set);
}

// A mutex method whose lock call fails: taking its lock reports the failure
// to the caller, which must not go on as though it held the lock.
int refusing_op(R_MUTEX*, int cmd, void*) { return cmd == R_MUTEX_CMD_LOCK ? R_ERROR_FAILED : R_ERROR_NONE; }
int refusing_method_fn(int, void*, unsigned int* size, void* block) {
    static const R_MUTEX_OPS ops = {nullptr, refusing_op};
    if (block == nullptr) {
        *size = static_cast<unsigned int>(R_MUTEX_HEADER_SIZE);
        return R_ERROR_NONE;
    }
    static_cast<R_MUTEX*>(block)->ops = &ops;
    return R_ERROR_NONE;
}

TEST_F(Locks, ALockThatFailsIsReportedNotTakenAsHeld) {
    const R_MUTEX_METHOD refusing = {nullptr, refusing_method_fn, nullptr};
    R_LOCK_SET* set = nullptr;
    ASSERT_EQ(r_lock_set_new(mem_, &refusing, &set), R_ERROR_NONE);
    EXPECT_EQ(r_lock(set, 7), R_ERROR_FAILED);
    EXPECT_EQ(r_mutex_lock(r_lock_set_get_mutex(set, 7)), R_ERROR_FAILED);
    // a lock number the set does not have guards nothing
    EXPECT_EQ(r_lock(set, R_LOCK_SET_NUM_MUTEXES), R_ERROR_FAILED);
    // no set, no locking: nothing to fail
    EXPECT_EQ(r_lock(nullptr, 7), R_ERROR_NONE);
    EXPECT_EQ(r_mutex_lock(nullptr), R_ERROR_NONE);
    r_lock_set_free(set);
}

TEST_F(Locks, AllocationFailuresLeaveNothingBehind) {
    FailingMem fm;
    int runs = coretest::for_each_failure(
        fm,
        [&] {
            R_LOCK_SET* set = nullptr;
            int ret = r_lock_set_new(fm.mem(), &method_, &set);
            if (ret != R_ERROR_NONE) return ret;
            R_MUTEX* m = r_lock_set_get_mutex(set, 4);  // may fail: then no lock
            r_lock(set, 4);
            r_unlock(set, 4);
            int result = m != nullptr ? R_ERROR_NONE : R_ERROR_ALLOC_FAILURE;
            r_lock_set_free(set);
            return result;
        },
        [](int status) { EXPECT_EQ(status, R_ERROR_ALLOC_FAILURE); });
    EXPECT_EQ(runs, 3);
}

TEST_F(Locks, StateMutexGuardsSlotFilling) {
    R_STATE* state = r_state_install(nullptr);
    EXPECT_EQ(r_state_ctrl(state, R_STATE_CTRL_CREATE_MUTEX, nullptr), R_ERROR_NULL_ARG);
    ASSERT_EQ(r_state_ctrl(state, R_STATE_CTRL_CREATE_MUTEX, &method_), R_ERROR_NONE);
    EXPECT_EQ(r_state_get_mutex_method(), &method_);
    EXPECT_EQ(stats_.mutexes_made, 1);

    // Many threads race to fill the same slots; each slot keeps one value
    // and every thread sees that value.
    static int values[8][26];
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int s = 3; s < 27; ++s) {
                if (s == R_STATE_SLOT_ERR_TABLE || s == R_STATE_SLOT_COUNTER) continue;
                void* got = r_state_set_slot(s, &values[t][s - 1], nullptr);
                if (got != r_state_get_slot(s)) mismatches++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, 0);
    // The state mutex is released with the state.
    coretest::reset_process_state();
    EXPECT_EQ(stats_.destroyed, 1);
}

}  // namespace
