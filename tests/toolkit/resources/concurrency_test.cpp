// Library contexts used from several threads, with a mutex method installed
// and without one (the platform's mutexes then): searches through
// a context and its snapshots while another thread adds resource lists
// (copy-on-write) and rebuilds snapshots. Meant to run under ThreadSanitizer
// as well as AddressSanitizer.
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_res_int.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// A mutex method over std::mutex.
int opStd(R_MUTEX* m, int cmd, void* arg) {
    auto* mx = static_cast<std::mutex*>(R_MUTEX_DATA(m));
    switch (cmd) {
    case R_MUTEX_CMD_DESTROY: mx->~mutex(); return 0;
    case R_MUTEX_CMD_RUN: {
        auto* run = static_cast<R_MUTEX_RUN*>(arg);
        std::lock_guard<std::mutex> g(*mx);
        run->callback(run->data);
        return 0;
    }
    case R_MUTEX_CMD_UNLOCK: mx->unlock(); return 0;
    case R_MUTEX_CMD_LOCK: mx->lock(); return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}
const R_MUTEX_OPS kStdOps = {nullptr, opStd};
int stdMethod(int kind, void*, unsigned int* size, void* block) {
    if (kind != R_MUTEX_KIND_MUTEX) return R_ERROR_NOT_SUPPORTED;
    if (!block) {
        *size = static_cast<unsigned int>(R_MUTEX_HEADER_SIZE + sizeof(std::mutex));
        return 0;
    }
    auto* m = static_cast<R_MUTEX*>(block);
    m->ops = &kStdOps;
    new (R_MUTEX_DATA(m)) std::mutex();
    return 0;
}
R_MUTEX_METHOD kStdMethod = {nullptr, stdMethod, nullptr};

R_RES_PROVIDER concurrencyProv = {0, 0, 5, "Test", 0};
const int kConcurrencyImpl = 1;
#define CONCURRENCY_ITEM(t, s) \
    R_RES_ITEM { t, s, 0, 0, &concurrencyProv, r_res_item_method_default, nullptr, &kConcurrencyImpl }
const R_RES_ITEM base1 = CONCURRENCY_ITEM(800, 1);
const R_RES_ITEM base2 = CONCURRENCY_ITEM(800, 3);
R_RES_LIST kBase[] = {&base1, &base2, nullptr};

// Four threads search the context and its snapshots while this one adds 60 lists to it.
void searches_while_lists_are_added() {
    R_LIB_CTX* ctx = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(kBase, 0, &ctx), R_ERROR_NONE);
    void* locks = nullptr;
    ASSERT_EQ(r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_LOCK_SET, &locks), R_ERROR_NONE);
    ASSERT_NE(locks, nullptr);

    constexpr int kAdds = 60;
    static std::vector<R_RES_ITEM> added(kAdds);
    static std::vector<std::vector<const R_RES_ITEM*>> lists(kAdds);
    for (int i = 0; i < kAdds; ++i) {
        added[i] = CONCURRENCY_ITEM(900, i + 1);
        lists[i] = {&added[i], &base1, nullptr};
    }

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            while (!done.load()) {
                const R_RES_ITEM* item = nullptr;
                if (t % 2) {
                    if (R_LIB_CTX_get_resource(ctx, 800, 3, 0, nullptr, &item) != R_ERROR_NONE || item != &base2)
                        ++failures;
                } else {
                    R_LIB_CTX* snap = nullptr;
                    if (R_LIB_CTX_get_snapshot(ctx, &snap) != R_ERROR_NONE) {
                        ++failures;
                        continue;
                    }
                    if (R_LIB_CTX_get_resource(snap, 800, 1, 0, nullptr, &item) != R_ERROR_NONE || item != &base1)
                        ++failures;
                    R_LIB_CTX_delete(snap);
                }
            }
        });
    for (int i = 0; i < kAdds; ++i) ASSERT_EQ(R_LIB_CTX_add_resources(ctx, lists[i].data()), R_ERROR_NONE);
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kAdds; ++i) {
        const R_RES_ITEM* item = nullptr;
        EXPECT_EQ(R_LIB_CTX_get_resource(ctx, 900, i + 1, 0, nullptr, &item), R_ERROR_NONE);
        EXPECT_EQ(item, &added[i]);
    }
    R_LIB_CTX_delete(ctx);
}

TEST(Concurrency, SearchesWhileListsAreAdded) {
    ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
    ASSERT_EQ(r_state_ctrl(r_state_install(nullptr), R_STATE_CTRL_CREATE_MUTEX, &kStdMethod), R_ERROR_NONE);
    ASSERT_NE(r_state_get_mutex_method(), nullptr);
    searches_while_lists_are_added();
}

// A suite of its own, so that it runs in a process where no mutex method was ever installed.
TEST(ConcurrencyWithoutInstalledMethod, SearchesWhileListsAreAdded) {
    ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
    ASSERT_EQ(r_state_get_mutex_method(), nullptr);
    searches_while_lists_are_added();
}

#undef CONCURRENCY_ITEM

}  // namespace
