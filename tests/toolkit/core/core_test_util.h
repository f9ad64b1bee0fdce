// Shared helpers of the toolkit core tests: a memory object that fails on
// its Nth allocation and counts what is outstanding, a pthread mutex method,
// and a guard that gives a test a freshly initialised process state.
#ifndef TESTS_TOOLKIT_CORE_CORE_TEST_UTIL_H
#define TESTS_TOOLKIT_CORE_CORE_TEST_UTIL_H

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

namespace coretest {

// A memory object over the runtime heap whose allocate and reallocate fail
// (kernel 10003) on the Nth call counted from arm(); counts live blocks.
struct FailingMem {
    R_MEM base;        // must stay first: generic code reads only base.method
    long fail_at = 0;  // 0: never fail
    long calls = 0;
    bool failed = false;
    long live = 0;  // blocks handed out and not yet freed

    FailingMem();
    R_MEM* mem() { return &base; }
    void arm(long n) {
        fail_at = n;
        calls = 0;
        failed = false;
    }
    void disarm() { fail_at = 0; }
};

inline FailingMem* self(R_MEM* m) { return reinterpret_cast<FailingMem*>(m); }

inline bool should_fail(FailingMem* f) {
    ++f->calls;
    if (f->fail_at != 0 && f->calls == f->fail_at) {
        f->failed = true;
        return true;
    }
    return false;
}

inline int failing_alloc(void** out, unsigned int len, R_MEM* m, int flags) {
    FailingMem* f = self(m);
    if (should_fail(f)) return R_MEM_KERR_NO_MEMORY;
    int ret = r_mem_heap_alloc(out, len, m, flags);
    if (ret == 0) ++f->live;
    return ret;
}

inline int failing_realloc(void** block, unsigned int new_len, R_MEM* m, unsigned int old_len, int flags) {
    if (should_fail(self(m))) return R_MEM_KERR_NO_MEMORY;
    return r_mem_heap_realloc(block, new_len, m, old_len, flags);
}

inline void failing_free(void* block, R_MEM* m) {
    if (block == nullptr) return;
    --self(m)->live;
    std::free(block);
}

inline int failing_destroy(R_MEM*) { return 0; }

inline const R_MEM_METHOD* failing_method() {
    static const R_MEM_METHOD method = {"failing test heap", nullptr,         failing_destroy,
                                        failing_alloc,       failing_realloc, failing_free};
    return &method;
}

inline FailingMem::FailingMem() {
    std::memset(&base, 0, sizeof(base));
    base.method = failing_method();
}

// Runs scenario with the Nth allocation failing, for N = 1, 2, ... until a
// run completes without meeting the failure. The scenario returns its status
// and must release everything it made; after each run nothing may be left.
// Returns the number of failing runs.
inline int for_each_failure(FailingMem& fm, const std::function<int()>& scenario,
                            const std::function<void(int status)>& check_failure) {
    for (long n = 1; n < 100000; ++n) {
        fm.arm(n);
        int status = scenario();
        bool failed = fm.failed;
        fm.disarm();
        EXPECT_EQ(fm.live, 0) << "blocks left after the run failing at allocation " << n;
        if (!failed) {
            EXPECT_EQ(status, R_ERROR_NONE);
            return static_cast<int>(n - 1);
        }
        check_failure(status);
    }
    ADD_FAILURE() << "scenario never completed";
    return -1;
}

// ---- a pthread mutex method -------------------------------------------------

struct PthreadMethodStats {
    std::atomic<int> mutexes_made{0};
    std::atomic<int> syncs_made{0};
    std::atomic<int> destroyed{0};
};

inline pthread_mutex_t* pm(R_MUTEX* m) { return static_cast<pthread_mutex_t*>(R_MUTEX_DATA(m)); }
inline pthread_rwlock_t* prw(R_MUTEX* m) { return static_cast<pthread_rwlock_t*>(R_MUTEX_DATA(m)); }

inline PthreadMethodStats*& current_stats() {
    static PthreadMethodStats* stats = nullptr;
    return stats;
}

inline int pthread_mutex_op(R_MUTEX* m, int cmd, void* arg) {
    switch (cmd) {
    case R_MUTEX_CMD_DESTROY:
        pthread_mutex_destroy(pm(m));
        if (current_stats()) current_stats()->destroyed++;
        return 0;
    case R_MUTEX_CMD_RUN: {
        R_MUTEX_RUN* run = static_cast<R_MUTEX_RUN*>(arg);
        pthread_mutex_lock(pm(m));
        run->callback(run->data);
        pthread_mutex_unlock(pm(m));
        return 0;
    }
    case R_MUTEX_CMD_UNLOCK: return pthread_mutex_unlock(pm(m)) == 0 ? 0 : R_ERROR_FAILED;
    case R_MUTEX_CMD_LOCK: return pthread_mutex_lock(pm(m)) == 0 ? 0 : R_ERROR_FAILED;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

inline int pthread_rw_op(R_MUTEX* m, int cmd, void*) {
    switch (cmd) {
    case R_MUTEX_CMD_DESTROY:
        pthread_rwlock_destroy(prw(m));
        if (current_stats()) current_stats()->destroyed++;
        return 0;
    case R_SYNC_CMD_UNLOCK: return pthread_rwlock_unlock(prw(m)) == 0 ? 0 : R_ERROR_FAILED;
    case R_SYNC_CMD_READ_LOCK: return pthread_rwlock_rdlock(prw(m)) == 0 ? 0 : R_ERROR_FAILED;
    case R_SYNC_CMD_WRITE_LOCK: return pthread_rwlock_wrlock(prw(m)) == 0 ? 0 : R_ERROR_FAILED;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

inline int pthread_method_fn(int kind, void* arg, unsigned int* size, void* block) {
    static const R_MUTEX_OPS mutex_ops = {nullptr, pthread_mutex_op};
    static const R_MUTEX_OPS rw_ops = {nullptr, pthread_rw_op};
    PthreadMethodStats* stats = static_cast<PthreadMethodStats*>(arg);
    if (kind == R_MUTEX_KIND_MUTEX) {
        if (block == nullptr) {
            *size = static_cast<unsigned int>(R_MUTEX_HEADER_SIZE + sizeof(pthread_mutex_t));
            return 0;
        }
        R_MUTEX* m = static_cast<R_MUTEX*>(block);
        m->ops = &mutex_ops;
        if (pthread_mutex_init(pm(m), nullptr) != 0) return R_ERROR_FAILED;
        if (stats) stats->mutexes_made++;
        return 0;
    }
    if (kind == R_MUTEX_KIND_SYNC) {
        if (block == nullptr) {
            *size = static_cast<unsigned int>(R_MUTEX_HEADER_SIZE + sizeof(pthread_rwlock_t));
            return 0;
        }
        R_MUTEX* m = static_cast<R_MUTEX*>(block);
        m->ops = &rw_ops;
        if (pthread_rwlock_init(prw(m), nullptr) != 0) return R_ERROR_FAILED;
        if (stats) stats->syncs_made++;
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}

// ---- process state ------------------------------------------------------------

// Drops every reference to the installed process state so that its slots are
// emptied (destructors run) and the next test starts from nothing.
inline void reset_process_state() {
    R_STATE* state = r_state_install(nullptr);
    if (state == nullptr) return;
    while (r_state_cleanup(state) > 0) {}
}

// A test with the default process state installed, torn down afterwards.
class WithState : public ::testing::Test {
protected:
    void SetUp() override {
        reset_process_state();
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(r_mem_get_default(&mem_), R_ERROR_NONE);
    }
    void TearDown() override { reset_process_state(); }
    R_MEM* mem_ = nullptr;
};

}  // namespace coretest

#endif
