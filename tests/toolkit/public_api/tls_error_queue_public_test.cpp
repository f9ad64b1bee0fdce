// The own error queues of TLS connections and contexts, as a caller of the
// public headers reads them: which queue a failure lands on, what an entry
// holds, how many are kept, and that threads and connections stay apart.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "public_fixture.h"
#include "r_mem.h"
#include "r_ssl.h"
#include "r_ssl_err.h"

namespace {

// Every entry left on a queue, oldest first, read through its peek call.
std::vector<uint32_t> drain_errors(const std::function<uint32_t(int)>& peek) {
    std::vector<uint32_t> codes;
    for (uint32_t c; (c = peek(1)) != 0;) codes.push_back(c);
    return codes;
}

std::vector<uint32_t> conn_queue(R_SSL* s) {
    return drain_errors([s](int pop) { return R_SSL_ERR_peek_ssl(s, pop, nullptr, nullptr); });
}

std::vector<uint32_t> ctx_queue(R_SSL_CTX* ctx) {
    return drain_errors([ctx](int pop) { return R_SSL_ERR_peek_ctx(ctx, pop, nullptr, nullptr); });
}

std::vector<uint32_t> thread_queue() {
    return drain_errors([](int pop) { return R_SSL_ERR_peek(pop, nullptr, nullptr, nullptr, nullptr); });
}

constexpr uint32_t ssl_code(int func, int reason) { return R_ERR_PACK(R_ERR_LIB_SSL, func, reason); }

const uint32_t kNotConnecting = ssl_code(R_SSL_F_SSL_DO_HANDSHAKE, R_SSL_R_CONNECTION_TYPE_NOT_SET);
const uint32_t kCtrlNoKey = ssl_code(R_SSL_F_SSL3_CTRL, R_ERR_R_PASSED_A_NULL_PARAMETER);
const uint32_t kNewNoMemory = ssl_code(R_SSL_F_SSL_NEW, R_ERR_R_MALLOC_FAILURE);
const uint32_t kNullCertificate = ssl_code(R_SSL_F_SSL_CTX_USE_CERTIFICATE, R_ERR_R_PASSED_A_NULL_PARAMETER);

// A context's queue keeps its newest fifteen entries.
constexpr size_t kQueueKept = 15;

// A memory object that refuses every allocation; it keeps no state, so any number of threads may share it.
int refuse_alloc(void**, unsigned int, R_MEM*, int) { return R_MEM_KERR_NO_MEMORY; }
int refuse_realloc(void**, unsigned int, R_MEM*, unsigned int, int) { return R_MEM_KERR_NO_MEMORY; }
void free_nothing(void*, R_MEM*) {}
const R_MEM_METHOD kRefusingMethod = {"refusing", nullptr, nullptr, refuse_alloc, refuse_realloc, free_nothing};

// Runs body(t) on each of threads threads at once and waits for them all.
void run_threads(int threads, const std::function<void(int)>& body) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
    for (std::thread& th : pool) th.join();
}

class TlsErrorQueue : public PublicContext {
protected:
    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_EQ(R_SSL_library_init(), 0);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL_ERR_clear();
    }
    void TearDown() override {
        R_SSL_CTX_free(ctx);
        R_SSL_ERR_clear();
        PublicContext::TearDown();
    }
    R_SSL_CTX* ctx = nullptr;
};

// Each failing call records its code on the queue of the object it was called on, and on the calling thread's;
// a call that has no object leaves its code on the thread's queue alone. Nothing reaches the other objects.
TEST_F(TlsErrorQueue, AFailureLandsOnTheQueueOfItsObject) {
    enum Owner { kConnection, kContext, kNone };
    const struct {
        const char* name;
        std::function<void(R_SSL_CTX*, R_SSL*)> call;
        Owner owner;
        uint32_t code;
    } cases[] = {
        {"handshake before a connect state", [](R_SSL_CTX*, R_SSL* s) { EXPECT_EQ(R_SSL_do_handshake(s), -1); },
         kConnection, kNotConnecting},
        {"temporary key control without a key",
         [](R_SSL_CTX*, R_SSL* s) { EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_TMP_DH, 0, nullptr), 0); }, kConnection,
         kCtrlNoKey},
        {"temporary RSA key on the context's set",
         [](R_SSL_CTX*, R_SSL* s) { EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_TMP_RSA, 0, nullptr), 0); }, kConnection,
         ssl_code(R_SSL_F_SSL3_CTRL, R_SSL_R_SSL_CERT_IS_DEFAULT)},
        {"null private key", [](R_SSL_CTX* c, R_SSL*) { EXPECT_EQ(R_SSL_CTX_use_privatekey(c, nullptr), 0); }, kContext,
         ssl_code(R_SSL_F_SSL_CTX_USE_PRIVATEKEY, R_ERR_R_PASSED_A_NULL_PARAMETER)},
        {"null certificate", [](R_SSL_CTX* c, R_SSL*) { EXPECT_EQ(R_SSL_CTX_use_certificate(c, nullptr), 0); },
         kContext, ssl_code(R_SSL_F_SSL_CTX_USE_CERTIFICATE, R_ERR_R_PASSED_A_NULL_PARAMETER)},
        {"null connection", [](R_SSL_CTX*, R_SSL*) { EXPECT_EQ(R_SSL_do_handshake(nullptr), -1); }, kNone,
         ssl_code(R_SSL_F_SSL_DO_HANDSHAKE, R_ERR_R_PASSED_A_NULL_PARAMETER)},
        {"null connection given a socket", [](R_SSL_CTX*, R_SSL*) { EXPECT_EQ(R_SSL_set_fd(nullptr, 0), 0); }, kNone,
         ssl_code(R_SSL_F_SSL_SET_FD, R_ERR_R_PASSED_A_NULL_PARAMETER)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        R_SSL* s = R_SSL_new(ctx);
        R_SSL* bystander = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(bystander, nullptr);
        R_SSL_ERR_clear();
        c.call(ctx, s);
        const std::vector<uint32_t> one{c.code}, none;
        EXPECT_EQ(thread_queue(), one) << "the thread's queue receives every failure";
        EXPECT_EQ(conn_queue(s), c.owner == kConnection ? one : none);
        EXPECT_EQ(ctx_queue(ctx), c.owner == kContext ? one : none);
        EXPECT_EQ(conn_queue(bystander), none);
        R_SSL_free(bystander);
        R_SSL_free(s);
        R_SSL_ERR_clear_ctx(ctx);
    }
}

// An entry carries the reporting file and line; peeking without pop reads the same entry again, pop moves on, and
// clearing empties the queue.
TEST_F(TlsErrorQueue, PeekPopAndClear) {
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    const char* file = nullptr;
    int line = -1;
    EXPECT_EQ(R_SSL_ERR_peek_ssl(s, 0, &file, &line), 0u);
    EXPECT_STREQ(file, "NA");
    EXPECT_EQ(line, 0);
    EXPECT_EQ(R_SSL_do_handshake(s), -1);
    EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_TMP_DH, 0, nullptr), 0);
    EXPECT_EQ(R_SSL_ERR_peek_ssl(s, 0, &file, &line), kNotConnecting);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(std::strstr(file, "ssl_lib"), nullptr) << file;
    EXPECT_GT(line, 0);
    EXPECT_EQ(R_SSL_ERR_peek_ssl(s, 0, nullptr, nullptr), kNotConnecting) << "a peek leaves the entry";
    EXPECT_EQ(R_SSL_ERR_peek_ssl(s, 1, nullptr, nullptr), kNotConnecting);
    EXPECT_EQ(R_SSL_ERR_peek_ssl(s, 1, &file, nullptr), kCtrlNoKey);
    EXPECT_NE(std::strstr(file, "s3_lib"), nullptr) << file;
    EXPECT_EQ(R_SSL_ERR_peek_ssl(s, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(R_SSL_do_handshake(s), -1);
    EXPECT_EQ(R_SSL_ERR_peek_ssl(s, 0, nullptr, nullptr), kNotConnecting) << "a new entry after those read";
    R_SSL_ERR_clear_ssl(s);
    EXPECT_EQ(conn_queue(s), std::vector<uint32_t>{});
    EXPECT_EQ(R_SSL_ERR_peek_ssl(nullptr, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(R_SSL_ERR_peek_ctx(nullptr, 1, nullptr, nullptr), 0u);
    R_SSL_ERR_clear_ssl(nullptr);
    R_SSL_ERR_clear_ctx(nullptr);
    R_SSL_free(s);
}

// A queue keeps the 15 newest entries: failures repeated on one connection cannot make it grow. The entries left
// are freed with the connection (the sanitizer's leak check watches this).
TEST_F(TlsErrorQueue, KeepsTheNewestFifteen) {
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(R_SSL_do_handshake(s), -1);
    EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_TMP_DH, 0, nullptr), 0);
    std::vector<uint32_t> expect(14, kNotConnecting);
    expect.push_back(kCtrlNoKey);
    EXPECT_EQ(conn_queue(s), expect);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(R_SSL_do_handshake(s), -1);
    R_SSL_free(s);
}

// A handshake that meets something other than TLS fails with its codes on that connection's queue, the same codes
// the thread's queue shows; the context and a second connection of it stay clean.
TEST_F(TlsErrorQueue, AFailedHandshakeLeavesItsCodesOnItsConnection) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(write(pair[1], reply, sizeof reply - 1), static_cast<ssize_t>(sizeof reply - 1));
    R_SSL* s = R_SSL_new(ctx);
    R_SSL* bystander = R_SSL_new(ctx);
    ASSERT_EQ(R_SSL_set_fd(s, pair[0]), 1);
    R_SSL_set_connect_state(s);
    const int ret = R_SSL_do_handshake(s);
    EXPECT_LE(ret, 0);
    EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_SSL);
    const std::vector<uint32_t> own = conn_queue(s);
    ASSERT_FALSE(own.empty());
    std::vector<uint32_t> from_tls;
    for (uint32_t c : thread_queue())
        if (R_ERR_GET_LIB(c) == R_ERR_LIB_SSL || R_ERR_GET_LIB(c) == R_ERR_LIB_TLS_EXT) from_tls.push_back(c);
    EXPECT_EQ(own, from_tls);
    for (uint32_t c : own) EXPECT_EQ(R_ERR_GET_LIB(c), static_cast<uint32_t>(R_ERR_LIB_SSL)) << std::hex << c;
    EXPECT_EQ(R_ERR_GET_REASON(own.back()), static_cast<uint32_t>(R_SSL_R_WRONG_VERSION_NUMBER))
        << R_SSL_ERR_reason_text(own.back());
    EXPECT_EQ(conn_queue(bystander), std::vector<uint32_t>{});
    EXPECT_EQ(ctx_queue(ctx), std::vector<uint32_t>{});
    R_SSL_free(bystander);
    R_SSL_free(s);
    close(pair[0]);
    close(pair[1]);
}

// Two threads fail on their own connections of one context at the same time: each connection's queue and each
// thread's queue hold that thread's failures only.
TEST_F(TlsErrorQueue, ThreadsAndConnectionsStayApart) {
    constexpr int kRounds = 200;
    R_SSL* first = R_SSL_new(ctx);
    R_SSL* second = R_SSL_new(ctx);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto run = [](R_SSL* s, uint32_t code, std::vector<uint32_t>* seen) {
        for (int i = 0; i < kRounds; ++i) {
            if (code == kNotConnecting)
                R_SSL_do_handshake(s);
            else
                R_SSL_ctrl(s, R_SSL_CTRL_TMP_DH, 0, nullptr);
            for (uint32_t c : thread_queue()) seen->push_back(c);
        }
    };
    std::vector<uint32_t> seen_first, seen_second;
    std::thread a(run, first, kNotConnecting, &seen_first);
    std::thread b(run, second, kCtrlNoKey, &seen_second);
    a.join();
    b.join();
    EXPECT_EQ(seen_first, std::vector<uint32_t>(kRounds, kNotConnecting));
    EXPECT_EQ(seen_second, std::vector<uint32_t>(kRounds, kCtrlNoKey));
    EXPECT_EQ(conn_queue(first), std::vector<uint32_t>(15, kNotConnecting));
    EXPECT_EQ(conn_queue(second), std::vector<uint32_t>(15, kCtrlNoKey));
    EXPECT_EQ(ctx_queue(ctx), std::vector<uint32_t>{});
    R_SSL_free(first);
    R_SSL_free(second);
}

// A server's connection threads share one context: four threads whose new connections fail for want of memory
// each record the failure on the context's queue at the same time. The queue stays whole, holds the newest
// fifteen, and each thread's own queue shows its own failures.
TEST_F(TlsErrorQueue, ThreadsFailingOnOneContextShareItsQueue) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    R_MEM refusing{nullptr, &kRefusingMethod, nullptr, 0};
    std::atomic<int> made{0}, strays{0};
    run_threads(kThreads, [&](int) {
        for (int i = 0; i < kRounds; ++i) {
            R_SSL* s = R_SSL_new_ef(ctx, &refusing);
            if (s != nullptr) {
                ++made;
                R_SSL_free(s);
            }
            if (thread_queue() != std::vector<uint32_t>{kNewNoMemory}) ++strays;
        }
    });
    EXPECT_EQ(made.load(), 0) << "no connection without memory for it";
    EXPECT_EQ(strays.load(), 0) << "a thread's queue holds that thread's failure alone";
    EXPECT_EQ(ctx_queue(ctx), std::vector<uint32_t>(kQueueKept, kNewNoMemory));
}

// Four threads fail on the context while a fifth reads its queue, pops from it and clears it: every entry read is
// whole, and what is left afterwards is the newest failures and nothing else.
TEST_F(TlsErrorQueue, ContextQueueReadAndClearedWhileThreadsFail) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 2000;
    constexpr int kClearEvery = 16;
    std::atomic<int> accepted{0}, strays{0}, torn{0};
    run_threads(kWriters + 1, [&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            if (t < kWriters) {
                if (R_SSL_CTX_use_certificate(ctx, nullptr) != 0) ++accepted;
                if (thread_queue() != std::vector<uint32_t>{kNullCertificate}) ++strays;
                continue;
            }
            const char* file = nullptr;
            int line = -1;
            const uint32_t code = R_SSL_ERR_peek_ctx(ctx, i % 2, &file, &line);
            if (code != 0 && (code != kNullCertificate || file == nullptr || line <= 0)) ++torn;
            if (i % kClearEvery == 0) R_SSL_ERR_clear_ctx(ctx);
        }
    });
    EXPECT_EQ(accepted.load(), 0) << "a null certificate is refused";
    EXPECT_EQ(strays.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    const std::vector<uint32_t> left = ctx_queue(ctx);
    EXPECT_LE(left.size(), kQueueKept);
    EXPECT_EQ(left, std::vector<uint32_t>(left.size(), kNullCertificate));
    EXPECT_EQ(R_SSL_CTX_use_certificate(ctx, nullptr), 0);
    EXPECT_EQ(ctx_queue(ctx), std::vector<uint32_t>{kNullCertificate}) << "the queue takes new entries once drained";
}

}  // namespace

namespace {

// The process's default memory, counting the blocks it has handed out and not yet taken back.
std::atomic<long> g_live_blocks{0};

int counting_alloc(void** out, unsigned int len, R_MEM*, int flags) {
    void* p = (flags & R_MEM_FLAG_ZERO) != 0 ? std::calloc(1, len != 0 ? len : 1) : std::malloc(len != 0 ? len : 1);
    if (p == nullptr) return R_MEM_KERR_NO_MEMORY;
    ++g_live_blocks;
    *out = p;
    return 0;
}
int counting_realloc(void** block, unsigned int new_len, R_MEM*, unsigned int, int) {
    void* p = std::realloc(*block, new_len != 0 ? new_len : 1);
    if (p == nullptr) return R_MEM_KERR_NO_MEMORY;
    if (*block == nullptr) ++g_live_blocks;
    *block = p;
    return 0;
}
void counting_free(void* block, R_MEM*) {
    if (block != nullptr) --g_live_blocks;
    std::free(block);
}
const R_MEM_METHOD kCountingMethod = {"counting", nullptr, nullptr, counting_alloc, counting_realloc, counting_free};
R_MEM g_counting_default{nullptr, &kCountingMethod, nullptr, 0};

// A thread's error queue lives in the process's default memory from the
// thread's first error and goes when the thread ends: threads that each fail
// once and end leave nothing behind, however many come and go. A suite of its
// own, so that the process's default memory is the counting one.
TEST(TlsErrorQueueEndedThreads, LeaveNoStateBehind) {
    // ctest runs each suite in a process of its own, where this sets the default memory.
    if (R_STATE_init(&g_counting_default) == R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED)
        GTEST_SKIP() << "another suite set the default memory";
    ASSERT_EQ(R_SSL_library_init(), 0);
    R_MEM* mem = nullptr;
    R_LIB_CTX* lib = nullptr;
    ASSERT_EQ(R_MEM_new_default(&mem), R_ERROR_NONE);
    ASSERT_EQ(R_LIB_CTX_new_ef(R_RES_LIST_get_default(), mem, &lib), R_ERROR_NONE);
    ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), R_ERROR_NONE);
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(ctx, nullptr);

    // One round first, so that what is made once for the process (the table of the threads' states) is there.
    auto fail_once = [ctx] {
        EXPECT_NE(R_SSL_CTX_use_certificate(ctx, nullptr), 1);
        EXPECT_EQ(thread_queue(), std::vector<uint32_t>{kNullCertificate});
    };
    std::thread(fail_once).join();
    const long live = g_live_blocks.load();
    for (int round = 0; round < 25; ++round) run_threads(8, [&](int) { fail_once(); });
    EXPECT_EQ(g_live_blocks.load(), live) << "the states of ended threads were left behind";
    R_SSL_CTX_free(ctx);
    R_LIB_CTX_delete(lib);
    R_MEM_delete(&mem);
}

}  // namespace
