// The big-number word kernels are chosen for the processor once, by the
// first work context of the process. Contexts made at the same moment by
// several threads, the first of the process, must all find that choice made
// exactly once and see the table it set (under ThreadSanitizer: with no
// race between the choice and the threads that use it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "crypto_kernel/bn/r_bn_int.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

constexpr int kThreads = 8;

// Makes the process's first contexts on kThreads threads let go at once;
// ends the process with 0 when every thread found the kernels the processor
// calls for, else 1.
[[noreturn]] void first_contexts_at_once() {
    R_MEM* mem = nullptr;
    if (R_MEM_new_default(&mem) != 0) std::exit(2);
    const bool mulx = r_cpu_feature_test(R_CPU_FEATURE_BMI2) != 0;
    // Before any context the portable kernels are in the table.
    if (ri_bn_words_using_mulx()) std::exit(3);
    std::atomic<int> waiting{kThreads};
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            R_BN_CTX ctx;
            r_bn_ctx_init(&ctx, mem);
            if ((ri_bn_words_using_mulx() != 0) == mulx) right.fetch_add(1);
            r_bn_ctx_free(&ctx, 0);
        });
    }
    for (std::thread& t : threads) t.join();
    R_MEM_delete(&mem);
    std::exit(right.load() == kThreads ? 0 : 1);
}

// The statement runs in a new process of this program (the death test's
// threadsafe style starts one), so that its contexts are the process's first.
TEST(BnFirstContexts, ThreadsMakingTheFirstContextsAtOnceFindOneChoice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_contexts_at_once(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
