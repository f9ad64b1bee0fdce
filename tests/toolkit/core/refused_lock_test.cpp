// An installed mutex method whose lock call fails: the call that could not
// take its lock reports the failure, or leaves alone what the lock guards,
// and never unlocks a lock it did not take. A method that makes no mutex at
// all is no refusal: its locks are the plain operations.
#include <pthread.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "crypto_kernel/core/r_err_state.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_lib_ctx.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_store.h"

namespace {

// What the method saw. A hold is counted per mutex: an unlock of a mutex
// with no hold is the fault these tests look for.
struct LockLedger {
    std::atomic<bool> refuse_all{false};
    std::atomic<R_MUTEX*> refuse_one{nullptr};
    std::atomic<int> taken{0};     // lock (and run) calls that took their lock
    std::atomic<int> released{0};  // unlock calls that ended a hold
    std::atomic<int> refused{0};   // lock (and run) calls refused
    std::atomic<int> unheld{0};    // unlock calls of a mutex nobody held
};
LockLedger g_ledger;

struct RefusableMutex {
    pthread_mutex_t mutex;
    std::atomic<int> holds{0};
};

RefusableMutex* refusable(R_MUTEX* m) { return static_cast<RefusableMutex*>(R_MUTEX_DATA(m)); }

int refusable_take(R_MUTEX* m) {
    if (g_ledger.refuse_all.load() || g_ledger.refuse_one.load() == m) {
        ++g_ledger.refused;
        return R_ERROR_FAILED;
    }
    pthread_mutex_lock(&refusable(m)->mutex);
    ++refusable(m)->holds;
    ++g_ledger.taken;
    return R_ERROR_NONE;
}

int refusable_release(R_MUTEX* m) {
    if (refusable(m)->holds.load() == 0) {
        ++g_ledger.unheld;
        return R_ERROR_FAILED;
    }
    --refusable(m)->holds;
    ++g_ledger.released;
    pthread_mutex_unlock(&refusable(m)->mutex);
    return R_ERROR_NONE;
}

int refusable_op(R_MUTEX* m, int cmd, void* arg) {
    switch (cmd) {
    case R_MUTEX_CMD_DESTROY:
        pthread_mutex_destroy(&refusable(m)->mutex);
        refusable(m)->~RefusableMutex();
        return R_ERROR_NONE;
    case R_MUTEX_CMD_LOCK: return refusable_take(m);
    case R_MUTEX_CMD_UNLOCK: return refusable_release(m);
    case R_MUTEX_CMD_RUN: {
        const int st = refusable_take(m);
        if (st != R_ERROR_NONE) return st;
        const R_MUTEX_RUN* run = static_cast<const R_MUTEX_RUN*>(arg);
        run->callback(run->data);
        return refusable_release(m);
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Kind 1 only, recursive as the platform's: the toolkit's call chains take
// their locks again.
int refusable_method_fn(int kind, void*, unsigned int* size, void* block) {
    static const R_MUTEX_OPS ops = {nullptr, refusable_op};
    if (kind != R_MUTEX_KIND_MUTEX) return R_ERROR_NOT_SUPPORTED;
    if (block == nullptr) {
        *size = static_cast<unsigned int>(R_MUTEX_HEADER_SIZE + sizeof(RefusableMutex));
        return R_ERROR_NONE;
    }
    R_MUTEX* m = static_cast<R_MUTEX*>(block);
    RefusableMutex* r = new (R_MUTEX_DATA(m)) RefusableMutex();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&r->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) return R_ERROR_FAILED;
    m->ops = &ops;
    return R_ERROR_NONE;
}

// Refuses one mutex (or, given none, every one) for its lifetime.
class Refusal {
public:
    explicit Refusal(R_MUTEX* one) {
        if (one != nullptr)
            g_ledger.refuse_one = one;
        else
            g_ledger.refuse_all = true;
    }
    ~Refusal() {
        g_ledger.refuse_one = nullptr;
        g_ledger.refuse_all = false;
    }
    Refusal(const Refusal&) = delete;
    Refusal& operator=(const Refusal&) = delete;
};

// The refusable method is installed (new library contexts' lock sets and
// resource tables are its) and makes the process lock set (the store's, the
// error queue's and the TLS registry's locks).
class RefusedLocks : public coretest::WithState {
protected:
    void SetUp() override {
        WithState::SetUp();
        g_ledger.taken = 0;
        g_ledger.released = 0;
        g_ledger.refused = 0;
        g_ledger.unheld = 0;
        ASSERT_EQ(r_state_ctrl(r_state_install(nullptr), R_STATE_CTRL_CREATE_MUTEX, &method_), R_ERROR_NONE);
        ASSERT_EQ(r_lock_set_new(mem_, &method_, &process_), R_ERROR_NONE);
        ASSERT_EQ(r_state_set_slot(R_STATE_SLOT_LOCK_SET, process_,
                                   [](void* p) { r_lock_set_free(static_cast<R_LOCK_SET*>(p)); }),
                  process_);
        ASSERT_EQ(r_global_lock_get(), process_);
    }
    void TearDown() override {
        WithState::TearDown();
        EXPECT_EQ(g_ledger.unheld.load(), 0) << "a lock that was not taken was unlocked at the state's end";
    }
    // Between calls no lock is held: every lock taken was unlocked once, and
    // no unlock was made of a lock not taken.
    void expect_no_lock_held() {
        EXPECT_EQ(g_ledger.unheld.load(), 0) << "a lock that was not taken was unlocked";
        EXPECT_EQ(g_ledger.released.load(), g_ledger.taken.load());
    }
    R_MUTEX_METHOD method_{nullptr, refusable_method_fn, nullptr};
    R_LOCK_SET* process_ = nullptr;
};

// A count changed under a lock the method refuses still changes, atomically:
// a reference taken is not lost, a last one is not missed, and no reference
// is dropped twice.
TEST_F(RefusedLocks, CountsStayExactWhenTheirLockIsRefused) {
    R_MUTEX* m = nullptr;
    ASSERT_EQ(r_mutex_new(&method_, mem_, &m), R_ERROR_NONE);
    struct Case {
        int32_t count;
        int32_t delta;
        int32_t want;
    };
    const Case cases[] = {{1, 1, 2}, {2, -1, 1}, {1, -1, 0}, {5, 0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        int32_t count = c.count;
        {
            Refusal refuse(m);
            EXPECT_EQ(r_mutex_add(m, &count, c.delta), c.want);
        }
        EXPECT_EQ(count, c.want);
    }
    EXPECT_GT(g_ledger.refused.load(), 0);
    // The mutex's own count as well: a reference taken and dropped under
    // refusal leaves it alive until its last reference goes.
    {
        Refusal refuse(m);
        EXPECT_EQ(r_mutex_up_ref(m), m);
        r_mutex_free(m);
    }
    EXPECT_EQ(m->refs, 1);
    r_mutex_free(m);
    expect_no_lock_held();
}

// A lock set makes its mutexes under mutex 0. Where that lock is refused,
// threads that race to make the same mutex all get the one the set keeps
// (the others are freed: LeakSanitizer checks), and mutex 0 is not unlocked.
TEST_F(RefusedLocks, ALockSetsMutexesAreMadeOnceWithoutTheirGuard) {
    R_LOCK_SET* set = nullptr;
    ASSERT_EQ(r_lock_set_new(mem_, &method_, &set), R_ERROR_NONE);
    const int kThreads = 8;
    R_MUTEX* got[kThreads] = {};
    {
        Refusal refuse(r_lock_set_get_mutex(set, 0));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { got[t] = r_lock_set_get_mutex(set, 9); });
        for (auto& th : threads) th.join();
        EXPECT_EQ(r_lock(set, 9), R_ERROR_NONE);
        r_unlock(set, 9);
    }
    ASSERT_NE(got[0], nullptr);
    for (R_MUTEX* m : got) EXPECT_EQ(m, got[0]);
    EXPECT_EQ(r_lock_set_get_mutex(set, 9), got[0]);
    r_lock_set_free(set);
    expect_no_lock_held();
}

// A state slot is not filled under a refused state lock.
TEST_F(RefusedLocks, AStateSlotIsNotFilledUnderARefusedLock) {
    int x = 0;
    {
        Refusal refuse(nullptr);
        EXPECT_EQ(r_state_set_slot(5, &x, nullptr), nullptr);
        EXPECT_EQ(r_state_get_slot(5), nullptr);
    }
    EXPECT_EQ(r_state_set_slot(5, &x, nullptr), &x);
    expect_no_lock_held();
}

R_RES_PROVIDER refusal_prov = {0, 0, 5, "Test", 0};
const int kRefusalImpl = 1;
constexpr int kRefusalType = 901;
const R_RES_ITEM refusal_item_a = {kRefusalType, 1, 0, 0, &refusal_prov, r_res_item_method_default, nullptr,
                                   &kRefusalImpl};
const R_RES_ITEM refusal_item_b = {kRefusalType, 2, 0, 0, &refusal_prov, r_res_item_method_default, nullptr,
                                   &kRefusalImpl};
R_RES_LIST refusal_list_a[] = {&refusal_item_a, nullptr};
R_RES_LIST refusal_list_b[] = {&refusal_item_b, nullptr};

// A look-up whose table lock is refused finds nothing; a snapshot or an
// addition whose context lock is refused is not made.
TEST_F(RefusedLocks, ALibraryContextReportsALockItCannotTake) {
    R_LIB_CTX* ctx = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(refusal_list_a, 0, &ctx), R_ERROR_NONE);
    R_LOCK_SET* locks = nullptr;
    ASSERT_EQ(r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_LOCK_SET, &locks), R_ERROR_NONE);
    const R_RES_ITEM* item = nullptr;
    R_LIB_CTX* snap = nullptr;
    {
        Refusal refuse(nullptr);
        EXPECT_EQ(R_LIB_CTX_get_resource(ctx, kRefusalType, 1, 0, nullptr, &item), R_ERROR_FAILED);
        EXPECT_EQ(item, nullptr);
    }
    {
        Refusal refuse(r_lock_set_get_mutex(locks, R_LOCK_LIB_CTX));
        EXPECT_EQ(R_LIB_CTX_get_snapshot(ctx, &snap), R_ERROR_FAILED);
        EXPECT_EQ(snap, nullptr);
        EXPECT_EQ(R_LIB_CTX_add_resources(ctx, refusal_list_b), R_ERROR_FAILED);
    }
    expect_no_lock_held();
    EXPECT_EQ(R_LIB_CTX_get_resource(ctx, kRefusalType, 1, 0, nullptr, &item), R_ERROR_NONE);
    EXPECT_EQ(item, &refusal_item_a);
    EXPECT_EQ(R_LIB_CTX_get_resource(ctx, kRefusalType, 2, 0, nullptr, &item), R_ERROR_NOT_FOUND)
        << "a list was added under a refused lock";
    ASSERT_EQ(R_LIB_CTX_get_snapshot(ctx, &snap), R_ERROR_NONE);
    R_LIB_CTX_delete(snap);
    R_LIB_CTX_delete(ctx);
}

// A thread whose error table lock is refused records its errors on its own
// fallback queue and reads no table; a state it cannot remove stays in the
// table. The thread is a new one, so that the fallback queue is its own.
TEST_F(RefusedLocks, TheErrorQueueReadsNoTableItCannotLock) {
    R_MUTEX* table_lock = r_lock_set_get_mutex(process_, R_LOCK_ERR_TABLE);
    const uint32_t refused_code = R_ERR_PACK(7, 1, 2);
    const uint32_t later_code = R_ERR_PACK(7, 3, 4);
    std::thread([&] {
        {
            Refusal refuse(table_lock);
            r_err_put(7, 1, 2, "refused.c", 1);
            R_ERR_STATE* st = r_err_get_state(1);
            EXPECT_EQ(st, r_err_fallback_state());
            EXPECT_EQ(st->codes[st->top], refused_code);
            EXPECT_EQ(r_err_get_state(0), nullptr);
        }
        r_err_put(7, 3, 4, "later.c", 2);
        R_ERR_STATE* own = r_err_get_state(0);
        ASSERT_NE(own, nullptr);
        EXPECT_NE(own, r_err_fallback_state());
        EXPECT_EQ(own->codes[own->top], later_code);
        {
            Refusal refuse(table_lock);
            r_err_state_remove_thread(0);
        }
        EXPECT_EQ(r_err_get_state(0), own) << "a state was removed under a refused lock";
    }).join();
    expect_no_lock_held();
}

// Every call on a store whose lock is refused gives that failure; the store
// is unchanged and answers once the lock can be taken.
TEST_F(RefusedLocks, AStoreReportsALockItCannotTake) {
    R_LIB_CTX* lib = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), R_ERROR_NONE);
    R_CERT_STORE_CTX* store = nullptr;
    ASSERT_EQ(R_CERT_STORE_CTX_new_ef(lib, nullptr, &store), R_ERROR_NONE);
    R_STORE_SEARCH* search = nullptr;
    ASSERT_EQ(R_STORE_search_new(store, nullptr, &search), R_ERROR_NONE);
    int count = -1;
    {
        Refusal refuse(nullptr);
        EXPECT_EQ(R_STORE_search_first(search, R_STORE_KIND_WALK, nullptr), R_ERROR_FAILED);
        EXPECT_EQ(R_CERT_STORE_CTX_get_info(store, R_STORE_INFO_NODE_COUNT, &count), R_ERROR_FAILED);
        EXPECT_EQ(count, -1);
        EXPECT_EQ(R_CERT_STORE_CTX_lock(store, R_STORE_LOCK_WRITE), R_ERROR_FAILED);
    }
    expect_no_lock_held();
    EXPECT_EQ(R_STORE_search_first(search, R_STORE_KIND_WALK, nullptr), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_CERT_STORE_CTX_get_info(store, R_STORE_INFO_NODE_COUNT, &count), R_ERROR_NONE);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(R_CERT_STORE_CTX_lock(store, R_STORE_LOCK_WRITE), R_ERROR_NONE);
    EXPECT_EQ(R_CERT_STORE_CTX_unlock(store), R_ERROR_NONE);
    R_STORE_search_free(&search);
    R_CERT_STORE_CTX_free(store);
    R_LIB_CTX_delete(lib);
}

// The TLS library's error texts live in a registry under lock 11 of the
// process lock set: refused, no text is read and no table registered.
TEST_F(RefusedLocks, TheTlsErrorRegistryReportsALockItCannotTake) {
    constexpr int kErrorTextRegistryLock = 11;
    const uint32_t code = R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX);
    ASSERT_EQ(R_SSL_library_init(), R_ERROR_NONE);
    ASSERT_STREQ(R_SSL_ERR_reason_text(code), "null ssl ctx");
    {
        Refusal refuse(r_lock_set_get_mutex(process_, kErrorTextRegistryLock));
        EXPECT_EQ(R_SSL_ERR_reason_text(code), nullptr);
        EXPECT_EQ(R_SSL_ERR_lib_text(code), nullptr);
        EXPECT_EQ(R_SSL_library_init(), R_ERROR_FAILED);
    }
    expect_no_lock_held();
    EXPECT_STREQ(R_SSL_ERR_reason_text(code), "null ssl ctx");
}

// A mutex method without a function makes no mutex: every lock of a set made
// with it is the plain operation, as without a method, so that a library
// context made while it is installed works as one without locking. A lock
// number the set has not is still refused.
class NoMutexMethod : public coretest::WithState {
protected:
    R_MUTEX_METHOD none_{nullptr, nullptr, nullptr};
};

TEST_F(NoMutexMethod, EveryLockIsThePlainOperation) {
    ASSERT_EQ(r_state_ctrl(r_state_install(nullptr), R_STATE_CTRL_CREATE_MUTEX, &none_), R_ERROR_NONE);
    ASSERT_EQ(r_mutex_method_in_use(), &none_);
    R_LIB_CTX* ctx = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(refusal_list_a, 0, &ctx), R_ERROR_NONE);
    EXPECT_EQ(R_LIB_CTX_add_resources(ctx, refusal_list_b), R_ERROR_NONE);
    R_LIB_CTX* snap = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_snapshot(ctx, &snap), R_ERROR_NONE);
    for (const R_RES_ITEM* want : {&refusal_item_a, &refusal_item_b}) {
        const R_RES_ITEM* item = nullptr;
        EXPECT_EQ(R_LIB_CTX_get_resource(snap, kRefusalType, want->subtype, 0, nullptr, &item), R_ERROR_NONE);
        EXPECT_EQ(item, want);
    }
    R_LIB_CTX_delete(snap);

    R_LOCK_SET* locks = nullptr;
    ASSERT_EQ(r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_LOCK_SET, &locks), R_ERROR_NONE);
    ASSERT_NE(locks, nullptr);
    for (int n = 0; n < R_LOCK_SET_NUM_MUTEXES; ++n) {
        EXPECT_EQ(r_lock_set_get_mutex(locks, n), nullptr) << n;
        const RLockHold hold(locks, n);
        EXPECT_TRUE(hold.held()) << n;
    }
    EXPECT_EQ(r_lock(locks, R_LOCK_SET_NUM_MUTEXES), R_ERROR_FAILED);
    int32_t count = 2;
    EXPECT_EQ(r_lock_add(locks, R_LOCK_OBJ_REFS, &count, 3), 5);
    R_LIB_CTX_delete(ctx);
}

}  // namespace
