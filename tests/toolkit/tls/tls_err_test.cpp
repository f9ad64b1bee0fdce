// The error texts the TLS library registers and the error-queue services.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto_kernel/core/r_err_state.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "r_ssl.h"
#include "tls_test_util.h"

namespace {

using tls_test::LibFixture;

// Turns packed error codes into texts, then exercises the error queue through peek, pop, clear and
// concurrent use, and last feeds an alert to a TLS 1.2 client handshake. Codes are built with
// R_ERR_PACK or queued with R_ERR_PUT, and come back through the R_SSL_ERR_ calls. The queue keeps
// entries from one call to the next, so the tests that look at the oldest entry depend on it being
// empty beforehand and clear it between steps. The fallback-queue test runs without the fixture,
// because it first takes the process state away.
class TlsErrTest : public LibFixture {};

// A null text is read together with the code. If the matching field of the code is nonzero, the
// lookup has to return null; if the field is 0, the result is not checked. A null lib just skips
// the library check.
struct TextCase {
    uint32_t code;
    const char* lib;
    const char* func;    // null: none expected
    const char* reason;  // null: none expected
};

TEST_F(TlsErrTest, CodesPrintTheirLibraryFunctionAndReason) {
    const TextCase cases[] = {
        {R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CONNECT, R_SSL_R_UNKNOWN_STATE), "SSL routines", "SSL3_CONNECT",
         "unknown state"},
        {R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX), "SSL routines", "SSL_NEW", "null ssl ctx"},
        {R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_CTX_CRYPTO_CTX_NEW, R_SSL_R_R_RAND_FAILURE), "SSL routines",
         "SSL_CTX_CRYPTO_CTX_NEW", "r rand failure"},
        // Common reasons serve every library.
        {R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_CTX_NEW, R_ERR_R_MALLOC_FAILURE), "SSL routines", "SSL_CTX_NEW",
         "Malloc failure"},
        {R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_UNDEFINED_FUNCTION, R_ERR_R_CALLED_A_FUCTION_YOU_SHOULD_NOT_CALL),
         "SSL routines", "SSL_UNDEFINED_FUNCTION", "called a fuction you should not call"},
        {R_ERR_PACK(R_ERR_LIB_SIO, R_SIO_F_WAIT_READABLE, R_SIO_R_SELECT_ERROR), "R_SIO routines",
         "R_SIO_wait_readable", "select error"},
        {R_ERR_PACK(R_ERR_LIB_SYS, R_SYS_F_SELECT, 0), "system library", "select", nullptr},
        {R_ERR_PACK(R_ERR_LIB_TLS_EXT, R_TLS_EXT_F_ECC_DECODE, R_TLS_EXT_R_UNSUPPORTED_NAMED_CURVE), "TLS EXT routines",
         "TLS_EXT_F_ECC_DECODE", "Unsupported named curve"},
        {R_ERR_PACK(R_ERR_LIB_EX_DATA, R_EX_DATA_F_R_EX_DATA_SET_EX_DATA, 0), nullptr, "R_EX_DATA_set_ex_data",
         nullptr},
        {R_ERR_PACK(35, 0, 0), "R_CERT routines", nullptr, nullptr},
        // Reasons reported without a text print as numbers.
        {R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CTRL, 216), "SSL routines", "SSL3_CTRL", nullptr},
    };
    for (const TextCase& c : cases) {
        // The number of the failing code appears in the failure message, since one loop covers the
        // whole table.
        SCOPED_TRACE(c.code);
        const char* lib_text = R_SSL_ERR_lib_text(c.code);
        const char* func = R_SSL_ERR_func_text(c.code);
        const char* reason = R_SSL_ERR_reason_text(c.code);
        if (c.lib) {
            EXPECT_STREQ(lib_text, c.lib);
        }
        if (c.func) {
            EXPECT_STREQ(func, c.func);
        } else if (R_ERR_GET_FUNC(c.code) != 0) {
            // Reached only for a nonzero function number without an expected text. The row for
            // library 35 has function 0 and skips both branches.
            EXPECT_EQ(func, nullptr);
        }
        if (c.reason) {
            EXPECT_STREQ(reason, c.reason);
        } else if (R_ERR_GET_REASON(c.code) != 0) {
            // Covers the row with reason 216: the number is set but has no text, so the lookup
            // answers null. The select row has reason 0 and is not checked here.
            EXPECT_EQ(reason, nullptr);
        }
    }
}

// Each number names one text: the second of two entries that shared a number
// has a number of its own.
TEST_F(TlsErrTest, FormerlySharedNumbersKeepBothTexts) {
    // The function field is 0, and the text is still found, so a reason lookup needs just the
    // library and the reason.
    EXPECT_STREQ(R_SSL_ERR_reason_text(R_ERR_PACK(R_ERR_LIB_SSL, 0, R_SSL_R_UNABLE_TO_DECODE_ECDH_CERTS)),
                 "unable to decode ecdh certs");
    EXPECT_STREQ(R_SSL_ERR_reason_text(R_ERR_PACK(R_ERR_LIB_SSL, 0, R_SSL_R_MISSING_SUITABLE_CERTIFICATE_KEY)),
                 "missing suitable certificate/key");
    // Compares the constants themselves, so a clash shows up as such and not merely as a wrong
    // text.
    EXPECT_NE(R_SSL_R_UNABLE_TO_DECODE_ECDH_CERTS, R_SSL_R_MISSING_SUITABLE_CERTIFICATE_KEY);
    EXPECT_STREQ(R_SSL_ERR_func_text(R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_CTX_ADD_CERTIFICATE_TO_STORE, 0)),
                 "SSL_CTX_ADD_CERTIFICATE_TO_STORE");
    EXPECT_STREQ(R_SSL_ERR_func_text(R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_CTX_ADD_TRUSTED_EV_POLICYID, 0)),
                 "R_SSL_F_CTX_ADD_TRUSTED_EV_POLICYID");
    EXPECT_NE(R_SSL_F_SSL_CTX_ADD_CERTIFICATE_TO_STORE, R_SSL_F_CTX_ADD_TRUSTED_EV_POLICYID);
}

TEST_F(TlsErrTest, SecondInitRegistersAgainWithoutHarm) {
    EXPECT_EQ(R_SSL_library_init(), 0);
    EXPECT_EQ(R_SSL_library_init(), 0);
    EXPECT_STREQ(R_SSL_ERR_reason_text(R_ERR_PACK(R_ERR_LIB_SSL, 0, R_SSL_R_PROTOCOL_IS_SHUTDOWN)),
                 "protocol is shutdown");
    EXPECT_STREQ(R_SSL_ERR_lib_text(R_ERR_PACK(R_ERR_LIB_SSL, 0, 0)), "SSL routines");
}

TEST_F(TlsErrTest, PeekReturnsTheOldestEntryAndPopRemovesIt) {
    const char* file = nullptr;
    int line = -1;
    const char* data = nullptr;
    int flags = -1;
    // The queue has to be empty at the start, or the entry put first below would not be the oldest
    // one.
    EXPECT_EQ(R_SSL_ERR_peek(0, &file, &line, &data, &flags), 0u);
    // R_ERR_PUT also records the source file and line of the place where it is used, which the
    // checks on file and line rely on.
    R_ERR_PUT(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX);
    R_ERR_PUT(R_ERR_LIB_SSL, R_SSL_F_SSL_WRITE, R_SSL_R_PROTOCOL_IS_SHUTDOWN);
    uint32_t first = R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX);
    // With 0 as first argument the entry stays in the queue; with 1 it is removed. That is why the
    // first pop below still returns this same code.
    EXPECT_EQ(R_SSL_ERR_peek(0, &file, &line, &data, &flags), first);
    EXPECT_NE(std::strstr(file, "tls_err_test"), nullptr);
    EXPECT_GT(line, 0);
    // An entry without attached text gives an empty string, not null, and flags of 0.
    EXPECT_STREQ(data, "");
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr), first);
    EXPECT_EQ(R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr),
              R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_WRITE, R_SSL_R_PROTOCOL_IS_SHUTDOWN));
    EXPECT_EQ(R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr), 0u);
    // Gives the clear something to remove; the pops above have emptied the queue.
    R_ERR_PUT(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX);
    R_SSL_ERR_clear();
    EXPECT_EQ(R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr), 0u);
}

// Without the process state no thread can have a queue of its own, so every
// thread shares the fallback queue. Threads that put entries on it, read and
// pop them, clear it and ask a call's error class at once see whole entries
// only; the ring never holds more than it can (ThreadSanitizer, which runs
// this program, checks the locking itself).
TEST(TlsErrFallbackQueue, ThreadsPutReadAndClearItAtOnce) {
    R_STATE* state = r_state_install(nullptr);
    // The cleanup is repeated as long as it returns a positive value, so the state is really gone.
    // Nothing is done if no state was installed.
    while (state != nullptr && r_state_cleanup(state) > 0) {}
    // Fatal on failure: if this thread still had a queue of its own, the threads below would not
    // share one and the test would show nothing.
    ASSERT_EQ(r_err_get_state(1), r_err_fallback_state());
    // Entries left by earlier tests could carry other codes, which the threads would count as
    // torn.
    R_SSL_ERR_clear();

    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    constexpr int kClearEvery = 97;
    const uint32_t code = R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX);
    std::atomic<int> torn{0};
    std::atomic<int> read{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                R_ERR_PUT(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX);
                const char* file = nullptr;
                int line = 0;
                // Even rounds peek and odd rounds pop, so puts outnumber pops at least two to one
                // and entries pile up between clears.
                const uint32_t got = R_SSL_ERR_peek(i % 2, &file, &line, nullptr, nullptr);
                // A result of 0 is normal here: another thread may have popped or cleared the
                // entry since the put.
                if (got != 0) {
                    ++read;
                    if (got != code || file == nullptr || std::strstr(file, "tls_err_test") == nullptr || line <= 0)
                        ++torn;
                }
                if (R_SSL_get_error(nullptr, -1) != R_SSL_ERROR_SSL &&
                    R_SSL_get_error(nullptr, -1) != R_SSL_ERROR_SYSCALL)
                    ++torn;
                // Adding t staggers the clears: thread 0 clears in rounds 0, 97, 194, while thread
                // 3 does so in rounds 94, 191 and so on.
                if ((i + t) % kClearEvery == 0) R_SSL_ERR_clear();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(torn.load(), 0);
    // With no successful read, a torn count of 0 would prove nothing.
    EXPECT_GT(read.load(), 0);
    // The bound on the drain ends the loop even if pops never reach 0; the count then fails the
    // check that follows.
    int left = 0;
    while (R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr) != 0 && left <= R_ERR_NUM_ENTRIES) ++left;
    // Strictly less, because the ring holds at most one entry fewer than its number of slots.
    EXPECT_LT(left, R_ERR_NUM_ENTRIES);
    EXPECT_EQ(R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr), 0u);
}

}  // namespace

namespace {

// An alert record: level, description.
std::string alert_record(unsigned char level, unsigned char desc) {
    // The explicit length 5 is needed because the header contains a zero byte, at which a plain C
    // string would end. Two body bytes follow, so a record has 7 bytes in all.
    return std::string("\x15\x03\x03\x00\x02", 5) + static_cast<char>(level) + static_cast<char>(desc);
}

// The server's alert as its first record, with a ServerHello header after it:
// a close_notify in the middle of a handshake is a failure like a fatal
// alert, with its reason on the queue, and no later call reads on.
TEST_F(TlsErrTest, AlertBeforeTheServerHelloFailsTheHandshakeForGood) {
    struct Case {
        const char* what;
        unsigned char level;
        unsigned char desc;
        uint32_t reason;
    } cases[] = {
        {"close_notify", 1, 0, R_SSL_R_SSLV3_ALERT_CLOSE_NOTIFY},
        {"fatal handshake_failure", 2, 40, R_SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE},
    };
    // The header announces 0x30 = 48 bytes but four follow, so a client that read on past the
    // alert could never complete this record.
    const std::string hello_start("\x16\x03\x03\x00\x30\x02\x00\x00\x2c", 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL* s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        R_BIO* in = R_BIO_new_mem();
        R_BIO* out = R_BIO_new_mem();
        ASSERT_TRUE(in != nullptr && out != nullptr);
        // The connection takes over both channels: the test never frees them itself, and uses in
        // only until R_SSL_free.
        R_SSL_set_bio(s, in, out);
        R_SSL_set_connect_state(s);
        int ret = R_SSL_do_handshake(s);
        // The input is still empty, so the first call can get no further than waiting for the
        // server.
        ASSERT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_WANT_READ);

        const std::string flight = alert_record(c.level, c.desc) + hello_start;
        ASSERT_EQ(R_BIO_write(in, flight.data(), static_cast<int>(flight.size())), static_cast<int>(flight.size()));
        // The error class depends on the queue, so old entries must not decide it.
        R_SSL_ERR_clear();
        ret = R_SSL_do_handshake(s);
        EXPECT_LT(ret, 1);
        EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_SSL);
        EXPECT_EQ(R_ERR_GET_REASON(R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr)), c.reason);

        // Dead from then on: a failure each time, the records behind the alert left unread.
        for (int again = 0; again < 2; ++again) {
            // Cleared each time, so the check for a nonzero code proves that every failed call
            // queues an entry of its own.
            R_SSL_ERR_clear();
            ret = R_SSL_do_handshake(s);
            EXPECT_LT(ret, 1);
            EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_SSL);
            EXPECT_NE(R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr), 0u);
        }
        // Of the 16 bytes written, the 7 of the alert are consumed and the 9 behind it are still
        // pending.
        EXPECT_EQ(R_BIO_ctrl(in, R_BIO_CTRL_PENDING, 0, nullptr), static_cast<long>(hello_start.size()));
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
        R_SSL_ERR_clear();
    }
}

}  // namespace
