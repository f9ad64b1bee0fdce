// TLS contexts, connections and method records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "curl_backend/halv_tls_backend.h"
#include "r_ssl.h"
#include "source/tlsk/ssl/ssl_test_options.h"
#include "tls_test_util.h"

namespace {

using tls_test::LibFixture;

// Fixture for contexts made on lib and for client connections whose output is captured. The
// capturing channel gets the addresses of written and blocked, so a test steers it by changing
// blocked while the connection lives, and a connection must be freed before the fixture goes.
class TlsCtxTest : public LibFixture {
protected:
    R_SSL_CTX* new_ctx(const R_SSL_METHOD* m = R_SSL_TLS12_client_method()) {
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, m);
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }
    // A client connection of ctx whose channel is a sink: writes land in
    // written, and are refused as would-block while blocked is set.
    R_SSL* sink_client(R_SSL_CTX* ctx, bool blocked_at_start = false) {
        R_SSL* s = R_SSL_new(ctx);
        EXPECT_NE(s, nullptr);
        blocked = blocked_at_start;
        R_BIO* sink = tls_test::new_sink(&written, &blocked);
        R_SSL_set_bio(s, sink, sink);
        R_SSL_set_connect_state(s);
        return s;
    }
    std::vector<std::string> written;
    bool blocked = false;
    // The newest error's code on the calling thread's queue (0 when none).
    static uint32_t last_error() {
        // A first argument of 1 removes the entry as it is read, so the loop empties the queue and
        // keeps the last code. A second call gives 0 until a new error is queued.
        uint32_t code = 0;
        uint32_t c;
        while ((c = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0) code = c;
        return code;
    }
};

// Counts the separators and adds one: "A:B:C" gives 3. An empty text would count as 1.
size_t suite_count(const char* list) {
    return static_cast<size_t>(std::count(list, list + std::strlen(list), ':')) + 1;
}

TEST_F(TlsCtxTest, ContextsAndConnectionsShareAndFree) {
    R_SSL_CTX* ctx = new_ctx();
    R_SSL* a = R_SSL_new(ctx);
    R_SSL* b = R_SSL_new(ctx);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The connections hold the context: it outlives its creator's release.
    R_SSL_CTX_free(ctx);
    EXPECT_EQ(R_SSL_version(a), R_TLS1_2_VERSION);
    EXPECT_EQ(R_SSL_get_method(b), R_SSL_TLS12_client_method());
    R_SSL_free(a);
    EXPECT_EQ(R_SSL_version(b), R_TLS1_2_VERSION);
    R_SSL_free(b);
    R_SSL_free(nullptr);
    R_SSL_CTX_free(nullptr);
}

// The functions report a null argument in different ways: the constructors by null and a queued
// error, the handshake and data calls by -1, the option, application-data and descriptor setters
// by 0, and the seed and info calls by an R_ERROR code. A caller must test for the form of the
// function at hand.
TEST_F(TlsCtxTest, NullArgumentsGiveTheirErrors) {
    EXPECT_EQ(R_SSL_CTX_new(nullptr, R_SSL_TLS12_client_method()), nullptr);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_CTX_NEW, R_SSL_R_NULL_LIB_CTX));
    EXPECT_EQ(R_SSL_CTX_new(lib, nullptr), nullptr);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_CTX_NEW, R_SSL_R_NULL_SSL_METHOD_PASSED));
    EXPECT_EQ(R_SSL_new(nullptr), nullptr);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX));
    EXPECT_EQ(R_SSL_CTX_set_options(nullptr, R_SSL_OP_A_NO_TLSv1_2), 0u);
    EXPECT_EQ(R_SSL_CTX_add_seed(nullptr, reinterpret_cast<const unsigned char*>("x"), 1), R_ERROR_BAD_PARAMETER);
    EXPECT_EQ(R_SSL_set_ex_data(nullptr, 0, this), 0);
    EXPECT_EQ(R_SSL_get_ex_data(nullptr, 1), nullptr);
    EXPECT_EQ(R_SSL_do_handshake(nullptr), -1);
    EXPECT_EQ(R_SSL_read(nullptr, nullptr, 0), -1);
    EXPECT_EQ(R_SSL_write(nullptr, "x", 1), -1);
    EXPECT_EQ(R_SSL_set_fd(nullptr, 0), 0);
    int out = 0;
    EXPECT_EQ(R_SSL_get_info(nullptr, R_SSL_INFO_ZERO, &out), R_ERROR_NULL_ARG);

    R_SSL_CTX* ctx = new_ctx();
    R_SSL* s = R_SSL_new(ctx);
    EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_ZERO, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_get_info(s, 13, &out), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_get_info(s, 99, &out), R_ERROR_NOT_SUPPORTED);
    R_LIB_CTX* got = nullptr;
    EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_LIB_CTX, &got), 0);
    EXPECT_EQ(got, lib);
    EXPECT_EQ(R_SSL_set_ex_data(s, 0, nullptr), 0);
    EXPECT_EQ(R_SSL_CTX_add_seed(ctx, nullptr, 4), R_ERROR_BAD_PARAMETER);
    EXPECT_EQ(R_SSL_CTX_add_seed(ctx, reinterpret_cast<const unsigned char*>("seed"), 4), 0);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

// One 32-bit value serves four option groups. Each group keeps the bits of the value that lie in
// its own mask, and bits outside the four masks are lost. Setting adds to the bits already there
// and returns the union of the groups, which is why the expected value is start | added.
TEST_F(TlsCtxTest, OptionsFollowTheGroupMasks) {
    const uint32_t start = R_SSL_OP_A_CTX_DEFAULT;
    struct Case {
        uint32_t bits;
        uint32_t added;
    } cases[] = {
        {0, 0},
        {R_SSL_OP_A_NO_TLSv1_2, R_SSL_OP_A_NO_TLSv1_2},
        {R_SSL_OP_B_NO_RECORD_SPLIT, R_SSL_OP_B_NO_RECORD_SPLIT},
        {R_SSL_OP_C_LENIENT_CA_NAMES, R_SSL_OP_C_LENIENT_CA_NAMES},
        {R_SSL_OP_D_QUIET_SHUTDOWN, R_SSL_OP_D_QUIET_SHUTDOWN},
        // Outside every mask: dropped.
        {0x00200000u | 0x00000008u, 0},
        // 0x1000 lies in group A's mask only: group C never receives it.
        {R_SSL_OP_C_RENEG_SAME_VERSION, R_SSL_OP_C_RENEG_SAME_VERSION},
        // The backend's value keeps only the bits of the four masks.
        {R_SSL_OP_BACKEND, R_SSL_OP_BACKEND & (R_SSL_OP_GROUP_A_MASK | R_SSL_OP_GROUP_B_MASK | R_SSL_OP_GROUP_C_MASK |
                                               R_SSL_OP_GROUP_D_MASK)},
        // The pre-master-secret corruption settings exist in test builds only (the shipped library drops them):
        // this program's library keeps them.
        {R_SSL_OP_B_TEST_BAD_PMS_BYTE2 | R_SSL_OP_B_TEST_BAD_PMS_OWN_BYTE1,
         R_SSL_OP_B_TEST_BAD_PMS_BYTE2 | R_SSL_OP_B_TEST_BAD_PMS_OWN_BYTE1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        // A context of its own for each case: bits accumulate and cannot be cleared, so a shared
        // one would carry them into the next case.
        R_SSL_CTX* ctx = new_ctx();
        EXPECT_EQ(R_SSL_CTX_set_options(ctx, c.bits), start | c.added);
        // Nothing clears a bit, the starting disable bits included.
        EXPECT_EQ(R_SSL_CTX_set_options(ctx, 0), start | c.added);
        R_SSL* s = R_SSL_new(ctx);
        // Indexes 0 to 3 select the groups, and their union equals what the context returned.
        // Index 4 is past them and gives 0.
        EXPECT_EQ(R_SSL_get_options(s, 0) | R_SSL_get_options(s, 1) | R_SSL_get_options(s, 2) | R_SSL_get_options(s, 3),
                  start | c.added);
        EXPECT_EQ(R_SSL_get_options(s, 4), 0u);
        // In the case that sets this bit, it is in the union above through group A and still
        // absent from group C, whose name it bears.
        EXPECT_EQ(R_SSL_get_options(s, 2) & R_SSL_OP_C_RENEG_SAME_VERSION, 0u);
        EXPECT_EQ(R_SSL_get_options(s, 1) & (R_SSL_OP_B_TEST_BAD_PMS_BYTE2 | R_SSL_OP_B_TEST_BAD_PMS_OWN_BYTE1),
                  c.added & (R_SSL_OP_B_TEST_BAD_PMS_BYTE2 | R_SSL_OP_B_TEST_BAD_PMS_OWN_BYTE1));
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
    }
    EXPECT_EQ(R_SSL_OP_BACKEND & R_SSL_OP_C_RENEG_SAME_VERSION, R_SSL_OP_C_RENEG_SAME_VERSION);
}

// The list depends on the method's version and on the disable bits. TLS 1.2 alone gives 16 suites;
// TLS 1.2 with an older version enabled gives 25, those 16 followed by 9 more; the older records
// give just those 9.
TEST_F(TlsCtxTest, DefaultCipherStringByMethodAndVersions) {
    struct Case {
        const R_SSL_METHOD* method;
        uint32_t extra;
        size_t suites;
    } cases[] = {
        {R_SSL_TLS12_client_method(), 0, 16}, {R_SSL_TLS12_server_method(), 0, 16}, {R_SSL_TLS12_method(), 0, 16},
        {R_SSL_TLS11_client_method(), 0, 9},  {R_SSL_TLS10_server_method(), 0, 9},  {R_SSL_SSL3_client_method(), 0, 9},
    };
    for (const Case& c : cases) {
        R_SSL_CTX* ctx = new_ctx(c.method);
        const char* list = r_ssl_ctx_cipher_string(ctx);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(suite_count(list), c.suites) << list;
        R_SSL_CTX_free(ctx);
    }
    const char* l16 = ssl_default_cipher_string(R_SSL_TLS12_client_method(), R_SSL_OP_A_CTX_DEFAULT);
    EXPECT_EQ(suite_count(l16), 16u);
    // rfind with a start of 0 can match only at the beginning, so a result of 0 means that the
    // list starts with this name.
    EXPECT_EQ(std::string(l16).rfind("ECDHE-ECDSA-AES256-GCM-SHA384:", 0), 0u);
    // The colon is part of the pattern so that names ending in -SHA256 or -SHA384 do not match.
    EXPECT_EQ(std::string(l16).find("-SHA:"), std::string::npos) << "no SHA-1 MAC suites";
    // Any older version enabled, or TLS 1.2 disabled: the 25-suite list.
    const char* l25 =
        ssl_default_cipher_string(R_SSL_TLS12_client_method(), R_SSL_OP_A_NO_SSLv3 | R_SSL_OP_A_NO_TLSv1_1);
    // The options disable SSL 3 and TLS 1.1 but not TLS 1.0, and one older version is enough for
    // the long list.
    EXPECT_EQ(suite_count(l25), 25u);
    EXPECT_EQ(std::string(l25).rfind(l16, 0), 0u);
    EXPECT_EQ(std::string(l25).substr(std::string(l25).size() - 11), ":AES128-SHA");
    EXPECT_EQ(
        suite_count(ssl_default_cipher_string(R_SSL_TLS12_method(), R_SSL_OP_A_CTX_DEFAULT | R_SSL_OP_A_NO_TLSv1_2)),
        25u);
    // Skipping the 16 suites and the colon after them leaves the last 9, so the short list must
    // stay an exact tail of the long one.
    EXPECT_STREQ(ssl_default_cipher_string(R_SSL_TLS10_client_method(), R_SSL_OP_A_CTX_DEFAULT),
                 l25 + std::strlen(l16) + 1);
}

// Each record stands for one protocol version: asked for that version it returns itself, and for
// another one null. It does not look for a record that would fit.
TEST_F(TlsCtxTest, MethodRecordsAnswerTheirVersions) {
    struct Case {
        const R_SSL_METHOD* m;
        int version;
    } cases[] = {
        {R_SSL_TLS12_client_method(), R_TLS1_2_VERSION}, {R_SSL_TLS12_server_method(), R_TLS1_2_VERSION},
        {R_SSL_TLS12_method(), R_TLS1_2_VERSION},        {R_SSL_TLS11_client_method(), R_TLS1_1_VERSION},
        {R_SSL_TLS11_server_method(), R_TLS1_1_VERSION}, {R_SSL_TLS10_client_method(), R_TLS1_VERSION},
        {R_SSL_TLS10_server_method(), R_TLS1_VERSION},   {R_SSL_SSL3_client_method(), R_SSL3_VERSION},
        {R_SSL_SSL3_server_method(), R_SSL3_VERSION},
    };
    const int versions[] = {R_SSL3_VERSION, R_TLS1_VERSION, R_TLS1_1_VERSION, R_TLS1_2_VERSION, 0x0304, 0};
    for (const Case& c : cases) {
        EXPECT_EQ(R_SSL_METHOD_get_version(c.m), c.version);
        for (int v : versions)
            EXPECT_EQ(R_SSL_METHOD_for_version(c.m, v), v == c.version ? c.m : nullptr) << c.version << " " << v;
        // A connection on the record runs that version.
        R_SSL_CTX* ctx = new_ctx(c.m);
        R_SSL* s = R_SSL_new(ctx);
        EXPECT_EQ(R_SSL_version(s), c.version);
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
    }
    EXPECT_EQ(R_SSL_METHOD_get_version(nullptr), 0);
    unsigned char b[2] = {0, 0};
    // The low two bytes of the id go out high byte first: 0x0300C02F gives C0 2F, the form a hello
    // message uses. The return is the number of bytes, which a null buffer also gets.
    EXPECT_EQ(R_SSL_METHOD_suite_to_bytes(R_SSL_TLS12_client_method(), 0x0300C02F, b), 2);
    EXPECT_EQ(b[0], 0xC0);
    EXPECT_EQ(b[1], 0x2F);
    EXPECT_EQ(R_SSL_METHOD_suite_to_bytes(R_SSL_TLS12_client_method(), 0x02000080, b), 0);
    EXPECT_EQ(R_SSL_METHOD_suite_to_bytes(R_SSL_TLS12_client_method(), 0x0300C02F, nullptr), 2);
}

TEST_F(TlsCtxTest, UndefinedRoleReportsAndFails) {
    R_SSL_CTX* ctx = new_ctx(R_SSL_TLS12_client_method());
    R_SSL* s = R_SSL_new(ctx);
    // A client-only record takes the server role without complaint; the missing role shows at the
    // handshake, as 0 with an error in the queue.
    R_SSL_set_accept_state(s);
    EXPECT_EQ(R_SSL_do_handshake(s), 0);
    EXPECT_EQ(last_error(),
              R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_UNDEFINED_FUNCTION, R_ERR_R_CALLED_A_FUCTION_YOU_SHOULD_NOT_CALL));
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

// In the table, -1 marks a role that the record is not tried in. A record for one role fixes the
// default when the context is made, 1 for clients and 0 for servers. The record for both roles
// starts at 0, and the connection gets 1 or 0 once its role is set.
TEST_F(TlsCtxTest, ClientRecordsVerifyThePeerByDefault) {
    struct Case {
        const R_SSL_METHOD* m;
        int ctx_mode;
        int as_client;
        int as_server;
    } cases[] = {
        {R_SSL_TLS12_client_method(), 1, 1, -1}, {R_SSL_TLS11_client_method(), 1, 1, -1},
        {R_SSL_TLS10_client_method(), 1, 1, -1}, {R_SSL_SSL3_client_method(), 1, 1, -1},
        {R_SSL_TLS12_server_method(), 0, -1, 0}, {R_SSL_TLS10_server_method(), 0, -1, 0},
        {R_SSL_TLS12_method(), 0, 1, 0},
    };
    for (const Case& c : cases) {
        R_SSL_CTX* ctx = new_ctx(c.m);
        EXPECT_EQ(R_SSL_CTX_get_verify_mode(ctx), c.ctx_mode);
        R_SSL* s = R_SSL_new(ctx);
        if (c.as_client >= 0) {
            R_SSL_set_connect_state(s);
            EXPECT_EQ(R_SSL_get_verify_mode(s), c.as_client);
        }
        if (c.as_server >= 0) {
            R_SSL_set_accept_state(s);
            EXPECT_EQ(R_SSL_get_verify_mode(s), c.as_server);
        }
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
    }
    // A mode the caller set is kept in either role.
    R_SSL_CTX* ctx = new_ctx(R_SSL_TLS12_method());
    // Without this call the connection would get 1 in the client role, as the table's last row
    // shows; an explicit choice must win over that default.
    R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_NONE);
    R_SSL* s = R_SSL_new(ctx);
    R_SSL_set_connect_state(s);
    EXPECT_EQ(R_SSL_get_verify_mode(s), R_SSL_VERIFY_NONE);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

TEST_F(TlsCtxTest, OlderVersionsOnlyThroughTheirOwnRecords) {
    struct Case {
        const R_SSL_METHOD* m;
        // The disable bit that a context made on this record leaves clear, which makes the version
        // usable; the other default disable bits stay set.
        uint32_t enabled;
    } cases[] = {
        {R_SSL_TLS11_client_method(), R_SSL_OP_A_NO_TLSv1_1},
        {R_SSL_TLS10_client_method(), R_SSL_OP_A_NO_TLSv1},
        {R_SSL_SSL3_client_method(), R_SSL_OP_A_NO_SSLv3},
    };
    for (const Case& c : cases) {
        // Made on the record: that version (and no other) is usable.
        R_SSL_CTX* own = new_ctx(c.m);
        R_SSL* s = R_SSL_new(own);
        EXPECT_EQ(R_SSL_get_options(s, 0) & R_SSL_OP_A_CTX_DEFAULT, R_SSL_OP_A_CTX_DEFAULT & ~c.enabled);
        R_SSL_free(s);
        R_SSL_CTX_free(own);

        // Moved to the record from a TLS 1.2 context: the caller's disable
        // bits stay as configured.
        R_SSL_CTX* ctx = new_ctx();
        s = R_SSL_new(ctx);
        // The switch changes the version and the suite list but not the options: the disable bit
        // of the new version remains set.
        ASSERT_EQ(ssl_set_method(s, c.m), 1);
        EXPECT_EQ(R_SSL_version(s), R_SSL_METHOD_get_version(c.m));
        EXPECT_EQ(R_SSL_get_options(s, 0) & R_SSL_OP_A_CTX_DEFAULT, R_SSL_OP_A_CTX_DEFAULT);
        EXPECT_EQ(suite_count(r_ssl_cipher_string(s)), 9u);
        // A clear restores the context's record.
        R_SSL_set_connect_state(s);
        EXPECT_EQ(R_SSL_get_method(s), R_SSL_TLS12_client_method());
        EXPECT_EQ(R_SSL_version(s), R_TLS1_2_VERSION);
        EXPECT_EQ(R_SSL_get_options(s, 0) & R_SSL_OP_A_CTX_DEFAULT, R_SSL_OP_A_CTX_DEFAULT);
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
    }
}

TEST_F(TlsCtxTest, ApplicationDataKeys) {
    R_SSL_CTX* ctx = new_ctx();
    R_SSL* s = R_SSL_new(ctx);
    int a = 0;
    int b = 0;
    // NEXT_KEY asks for a new key from a running counter, and the return is the key that was used.
    // The caller must keep it, as it is the way back to the pointer.
    int k1 = R_SSL_set_ex_data(s, R_SSL_EX_DATA_NEXT_KEY, &a);
    int k2 = R_SSL_set_ex_data(s, R_SSL_EX_DATA_NEXT_KEY, &b);
    EXPECT_GE(k1, R_SSL_EX_DATA_FIRST_KEY);
    EXPECT_EQ(k2, k1 + 1);
    EXPECT_EQ(R_SSL_get_ex_data(s, k1), &a);
    EXPECT_EQ(R_SSL_get_ex_data(s, k2), &b);
    // A fixed key below the counter's range, then replaced.
    EXPECT_EQ(R_SSL_set_ex_data(s, 1, &a), 1);
    EXPECT_EQ(R_SSL_set_ex_data(s, 1, &b), 1);
    EXPECT_EQ(R_SSL_get_ex_data(s, 1), &b);
    EXPECT_EQ(R_SSL_get_ex_data(s, 2), nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_GT(R_SSL_set_ex_data(s, 10 + i, &a), 0);
    EXPECT_EQ(R_SSL_get_ex_data(s, 29), &a);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

// What the callbacks of a registered class saw. A class stays registered
// for the whole process, so its record is static; frees are counted only for
// the object a test watches.
struct ExRecord {
    void* last_new = nullptr;
    int new_key = 0;
    long new_argl = 0;
    // The one object whose frees are recorded. Null matches no object, so nothing is recorded
    // until a test sets it.
    void* watched = nullptr;
    std::vector<void*> freed;
};
ExRecord g_ssl_class;
ExRecord g_ctx_class;

// The record arrives through argp, as given at registration. Storing key and argl lets the test
// compare them with what it registered.
void ex_new(void* object, void* ptr, int key, long argl, void* argp) {
    auto* rec = static_cast<ExRecord*>(argp);
    rec->last_new = object;
    rec->new_key = key;
    rec->new_argl = argl;
    EXPECT_EQ(ptr, nullptr) << "a new object holds no pointer yet";
}

// Called when a pointer is replaced as well as when its object is freed, so freed gathers both in
// order.
void ex_free(void* object, void* ptr, int, long, void* argp) {
    auto* rec = static_cast<ExRecord*>(argp);
    if (object == rec->watched) rec->freed.push_back(ptr);
}

// A registered class learns of each new connection and gets every pointer
// stored under its key back when it is replaced or the connection is freed.
TEST_F(TlsCtxTest, ApplicationDataClassesSeeNewAndFreedObjects) {
    // The class must be registered before the connection is made, or ex_new would not hear of it.
    int key = R_SSL_ex_data_register(R_SSL_EX_CLASS_SSL, 77, &g_ssl_class, ex_new, nullptr, ex_free);
    ASSERT_GE(key, R_SSL_EX_DATA_FIRST_KEY);
    EXPECT_EQ(R_SSL_ex_data_register(7, 0, nullptr, nullptr, nullptr, nullptr), 0) << "no such object kind";
    R_SSL_CTX* ctx = new_ctx();
    R_SSL* s = R_SSL_new(ctx);
    EXPECT_EQ(g_ssl_class.last_new, s);
    EXPECT_EQ(g_ssl_class.new_key, key);
    EXPECT_EQ(g_ssl_class.new_argl, 77);
    g_ssl_class.watched = s;
    int a = 0;
    int b = 0;
    // The counter that gave the class its key also serves this request, so the new key is larger
    // and cannot collide with the class's.
    EXPECT_GT(R_SSL_set_ex_data(s, R_SSL_EX_DATA_NEXT_KEY, &a), key) << "one counter for both";
    EXPECT_EQ(R_SSL_set_ex_data(s, key, &a), key);
    EXPECT_TRUE(g_ssl_class.freed.empty());
    EXPECT_EQ(R_SSL_set_ex_data(s, key, &b), key);
    ASSERT_EQ(g_ssl_class.freed.size(), 1u);
    EXPECT_EQ(g_ssl_class.freed[0], &a) << "the replaced pointer goes to the class";
    // Key 1 belongs to no class here, so its pointer must be missing from freed after the
    // connection goes.
    EXPECT_EQ(R_SSL_set_ex_data(s, 1, &a), 1);
    R_SSL_free(s);
    ASSERT_EQ(g_ssl_class.freed.size(), 2u) << "only the class's key is handed back";
    EXPECT_EQ(g_ssl_class.freed[1], &b);
    // The class stays registered, and a later connection may get the same address; watching on
    // would then record the wrong object.
    g_ssl_class.watched = nullptr;

    // A context class is told of each new context.
    int ckey = R_SSL_ex_data_register(R_SSL_EX_CLASS_SSL_CTX, 5, &g_ctx_class, ex_new, nullptr, nullptr);
    ASSERT_GT(ckey, key);
    R_SSL_CTX* c2 = new_ctx();
    EXPECT_EQ(g_ctx_class.last_new, c2);
    EXPECT_EQ(g_ctx_class.new_key, ckey);
    EXPECT_EQ(g_ctx_class.new_argl, 5);
    R_SSL_CTX_free(c2);
    R_SSL_CTX_free(ctx);
}

TEST_F(TlsCtxTest, BuildInformation) {
    EXPECT_STREQ(R_SSL_get_build_info(R_SSL_BUILD_INFO_PRODUCT), "Orvex Vantor Suite 4.6.0.0");
    EXPECT_STREQ(R_SSL_get_build_info(R_SSL_BUILD_INFO_DATE), "2020-11-18 12:11");
    EXPECT_NE(R_SSL_get_build_info(R_SSL_BUILD_INFO_CFLAGS), nullptr);
    EXPECT_NE(R_SSL_get_build_info(R_SSL_BUILD_INFO_PLATFORM), nullptr);
    EXPECT_STREQ(R_SSL_get_build_info(R_SSL_BUILD_INFO_NAME), "vks-4_6_0_0-fcs-dist");
    EXPECT_STREQ(R_SSL_get_build_info(R_SSL_BUILD_INFO_ID), "R20201118121039");
    // Ids 0 and 7 have no text and give null, so a caller must check the result before using it as
    // a string.
    EXPECT_EQ(R_SSL_get_build_info(0), nullptr);
    EXPECT_EQ(R_SSL_get_build_info(7), nullptr);
}

// One connection is taken through four stages: no role, no channels, a closed write side and a
// closed read side. The last differs: it is a normal end, 0 with ZERO_RETURN, while the other
// three are errors.
TEST_F(TlsCtxTest, HandshakeWithoutRoleAndClosedDirections) {
    R_SSL_CTX* ctx = new_ctx();
    R_SSL* s = R_SSL_new(ctx);
    EXPECT_EQ(R_SSL_do_handshake(s), -1);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_SSL);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_DO_HANDSHAKE, R_SSL_R_CONNECTION_TYPE_NOT_SET));

    // A client without channels cannot send its hello: a failure with an error, never a success.
    R_SSL_set_connect_state(s);
    EXPECT_EQ(R_SSL_do_handshake(s), -1);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_SSL);
    EXPECT_NE(last_error(), 0u);
    EXPECT_NE(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CONNECT, R_ERR_R_NOT_SUPPORTED));

    // The field is assigned rather than added to, so just one direction counts as closed at a
    // time.
    s->shutdown = SSL_SENT_SHUTDOWN;
    EXPECT_EQ(R_SSL_write(s, "x", 1), -1);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_SSL);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_WRITE, R_SSL_R_PROTOCOL_IS_SHUTDOWN));

    s->shutdown = SSL_RECEIVED_SHUTDOWN;
    char buf[4];
    EXPECT_EQ(R_SSL_read(s, buf, sizeof buf), 0);
    EXPECT_EQ(R_SSL_get_error(s, 0), R_SSL_ERROR_ZERO_RETURN);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

TEST_F(TlsCtxTest, ShutdownOptions) {
    R_SSL_CTX* ctx = new_ctx();
    R_SSL_CTX_set_options(ctx, R_SSL_OP_D_QUIET_SHUTDOWN);
    R_SSL* s = sink_client(ctx);
    EXPECT_EQ(R_SSL_shutdown(s), 1);
    EXPECT_TRUE(written.empty()) << "no close_notify is sent";
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);

    // Without a write channel a close_notify cannot be sent: a failure, not
    // a claimed success.
    ctx = new_ctx();
    s = R_SSL_new(ctx);
    R_SSL_set_connect_state(s);
    EXPECT_EQ(R_SSL_shutdown(s), -1);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_WRITE_PENDING, R_SSL_R_BIO_NOT_SET));
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

TEST_F(TlsCtxTest, RenegotiationRequestsAndCounters) {
    R_SSL_CTX* ctx = new_ctx();
    R_SSL* s = R_SSL_new(ctx);
    R_SSL3_STATE* s3 = r_ssl_get_s3(s);
    ASSERT_NE(s3, nullptr);
    // Without a role: nothing to renegotiate, success.
    EXPECT_EQ(s->method->ssl_renegotiate(s), 1);
    R_SSL_set_connect_state(s);
    // Setting the role clears the connection, so its state is fetched again instead of relying on
    // the earlier pointer.
    s3 = r_ssl_get_s3(s);
    // With this flag a request is refused with 0 and leaves no mark in renegotiate.
    s3->flags |= SSL3_FLAGS_NO_RENEGOTIATE;
    EXPECT_EQ(s->method->ssl_renegotiate(s), 0);
    EXPECT_EQ(s3->renegotiate, 0);
    s3->flags &= ~static_cast<uint32_t>(SSL3_FLAGS_NO_RENEGOTIATE);
    EXPECT_EQ(s->method->ssl_renegotiate(s), 1);
    s->state = 3; /* established: no handshake bits */
    // The request alone does not move the state. This check acts on it once no handshake is
    // running and starts the renegotiation.
    EXPECT_EQ(s->method->ssl_renegotiate_check(s), 1);
    EXPECT_EQ(s->state, SSL_ST_RENEGOTIATE);
    EXPECT_EQ(R_SSL_ctrl(s, 8, 0, nullptr), 1);
    EXPECT_EQ(R_SSL_ctrl(s, 10, 0, nullptr), 1);
    // Command 9 returns the value that 8 reports and resets it, while 10 keeps its own: afterwards
    // 8 gives 0 and 10 still gives 1.
    EXPECT_EQ(R_SSL_ctrl(s, 9, 0, nullptr), 1);
    EXPECT_EQ(R_SSL_ctrl(s, 8, 0, nullptr), 0);
    EXPECT_EQ(R_SSL_ctrl(s, 10, 0, nullptr), 1);
    EXPECT_EQ(R_SSL_ctrl(s, 57, 1234, nullptr), 1);
    EXPECT_EQ(s->limit_a, 1234);
    EXPECT_EQ(R_SSL_ctrl(s, 12345, 0, nullptr), 0);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

// An error left on the queue by an earlier call does not turn a later
// would-block result into a hard failure.
TEST_F(TlsCtxTest, StaleErrorsDoNotDecideTheNextCallsClass) {
    tls_test::PlainRecordLayer records;
    R_SSL_CTX* ctx = new_ctx();
    R_SSL* s = sink_client(ctx, true);
    char buf[8];
    // An unrelated error is planted before the call. If it counted, the -1 below would be classed
    // as R_SSL_ERROR_SSL, and a caller would give up on a connection that is merely waiting.
    R_ERR_PUT(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX);
    EXPECT_EQ(R_SSL_read(s, buf, sizeof buf), -1);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_READ);
    R_ERR_PUT(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX);
    EXPECT_EQ(R_SSL_write(s, "abc", 3), -1);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_WRITE);
    blocked = false;
    EXPECT_EQ(R_SSL_write(s, "abc", 3), 3);
    EXPECT_EQ(R_SSL_get_error(s, 3), R_SSL_ERROR_NONE);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

// The first application write after a handshake kept in the buffering
// channel: repeating the call after a would-block flush sends its bytes once.
TEST_F(TlsCtxTest, RetriedBufferedWriteIsNotBuiltTwice) {
    tls_test::PlainRecordLayer records;
    R_SSL_CTX* ctx = new_ctx();
    R_SSL* s = sink_client(ctx);
    R_BIO* sink = R_SSL_get_wbio(s);
    ASSERT_EQ(ssl_set_wbio_buffering(s, 1), 1);
    EXPECT_EQ(R_SSL_get_wbio(s), s->bbio);
    // Plays the handshake's last message, left in the buffer. The flag set below tells the first
    // write that it is still waiting there.
    ASSERT_EQ(R_BIO_write(R_SSL_get_wbio(s), "FINISHED;", 9), 9);
    r_ssl_get_s3(s)->flags |= SSL3_FLAGS_DELAY_CLIENT_FINISHED;

    blocked = true;
    EXPECT_EQ(R_SSL_write(s, "hello", 5), -1);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_WRITE);
    // The caller repeats the call with the same bytes. The record from the first try is still
    // pending, so this call has to flush again without building another.
    EXPECT_EQ(R_SSL_write(s, "hello", 5), -1);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_WRITE);
    EXPECT_TRUE(written.empty());
    blocked = false;
    // The return counts the caller's 5 bytes, not the 14 that leave the channel together with the
    // buffered 9.
    EXPECT_EQ(R_SSL_write(s, "hello", 5), 5);
    // A record built on each of the three calls would send hello three times.
    EXPECT_EQ(tls_test::g_records_built, 1);
    std::string all;
    for (const std::string& c : written) all += c;
    EXPECT_EQ(all, "FINISHED;hello");
    EXPECT_EQ(written.size(), 1u) << "the flight and the data leave in one write";
    // The buffering is gone: later writes go straight out.
    EXPECT_EQ(R_SSL_get_wbio(s), sink);
    EXPECT_EQ(s->bbio, nullptr);
    EXPECT_EQ(R_SSL_write(s, "more", 4), 4);
    EXPECT_EQ(written.back(), "more");
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

TEST_F(TlsCtxTest, BufferingOnAndOffKeepsTheWriteChannel) {
    R_SSL_CTX* ctx = new_ctx();
    R_SSL* s = R_SSL_new(ctx);
    EXPECT_EQ(ssl_set_wbio_buffering(s, 1), 0) << "no write channel yet";
    R_BIO* sink = tls_test::new_sink(&written, &blocked);
    R_SSL_set_bio(s, sink, sink);
    ASSERT_EQ(ssl_set_wbio_buffering(s, 1), 1);
    // Turning it on twice must not stack two buffers: the single switch-off below has to bring
    // back the sink itself.
    ASSERT_EQ(ssl_set_wbio_buffering(s, 1), 1);
    EXPECT_EQ(R_BIO_get_type(R_SSL_get_wbio(s)), R_BIO_TYPE_BUFFER);
    ASSERT_EQ(ssl_set_wbio_buffering(s, 0), 1);
    EXPECT_EQ(R_SSL_get_wbio(s), sink);
    // Switched on again so that the new pair meets a connection that is still buffering.
    ASSERT_EQ(ssl_set_wbio_buffering(s, 1), 1);
    // A new pair of channels drops the buffering.
    std::vector<std::string> out2;
    R_BIO* sink2 = tls_test::new_sink(&out2, &blocked);
    R_SSL_set_bio(s, sink2, sink2);
    EXPECT_EQ(s->bbio, nullptr);
    EXPECT_EQ(R_SSL_get_wbio(s), sink2);
    EXPECT_EQ(R_SSL_get_rbio(s), sink2);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

}  // namespace
