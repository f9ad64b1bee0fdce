// The TLS library as a caller of the public headers sees it: contexts and
// connections, options, method records, error classes and texts, and a
// connection over a loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <vector>

#include "public_fixture.h"
#include "r_cert.h"
#include "r_sio.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "x509_oracle.h"

namespace {

// Exercises the public TLS calls from context creation to teardown: defaults, chain-check
// settings, host-name matching, error codes, socket transport, application data and OCSP items.
// Most tests build a client context on the fixture's lib, make connections from it and read each
// setting back through its getter. Failures are judged by the call's status or by the newest code
// on the thread's error queue, which the fixture empties before and after each test. OpenSSL
// serves as an independent maker of the certificates for the name check.
class TlsPublic : public PublicContext {
protected:
    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_EQ(R_SSL_library_init(), 0);
        R_SSL_ERR_clear();
    }
    void TearDown() override {
        R_SSL_ERR_clear();
        PublicContext::TearDown();
    }
    // Pops the thread's queue until it is empty and answers the last code popped, which is the
    // newest because entries come out oldest first. An empty queue gives 0. The queue is used up
    // by the call, so a second call in a row answers 0.
    static uint32_t newest_error() {
        uint32_t code = 0, c;
        while ((c = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0) code = c;
        return code;
    }
};

// The option word the HTTP client's backend passes (its own header is not part
// of the public surface).
constexpr uint32_t kBackendOptions = 0x1FB2u;

TEST_F(TlsPublic, ContextStartsWithTls12OnlyAndVerifyingClient) {
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(ctx, nullptr);
    // Adding no options changes nothing, so the call reads the word a new context starts with.
    EXPECT_EQ(R_SSL_CTX_set_options(ctx, 0), R_SSL_OP_A_CTX_DEFAULT);
    // The mask drops whatever else the backend's word turns on; what matters is that the default
    // bits survive it.
    EXPECT_EQ(R_SSL_CTX_set_options(ctx, kBackendOptions) & R_SSL_OP_A_CTX_DEFAULT, R_SSL_OP_A_CTX_DEFAULT);
    EXPECT_EQ(R_SSL_CTX_get_verify_mode(ctx), R_SSL_VERIFY_PEER);
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(R_SSL_version(s), R_TLS1_2_VERSION);
    EXPECT_EQ(R_SSL_get_options(s, 0) & (R_SSL_OP_A_NO_SSLv3 | R_SSL_OP_A_NO_TLSv1 | R_SSL_OP_A_NO_TLSv1_1),
              R_SSL_OP_A_NO_SSLv3 | R_SSL_OP_A_NO_TLSv1 | R_SSL_OP_A_NO_TLSv1_1);
    EXPECT_EQ(R_SSL_get_options(s, 0) & R_SSL_OP_A_NO_TLSv1_2, 0u);
    // The context goes before its connection, so the R_SSL_free that follows has to work after the
    // caller has given up the context.
    R_SSL_CTX_free(ctx);
    R_SSL_free(s);

    R_SSL_CTX* server = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
    EXPECT_EQ(R_SSL_CTX_get_verify_mode(server), R_SSL_VERIFY_NONE);
    R_SSL_CTX_free(server);
}

// The settings of the built-in chain check a caller makes: EV policy identifiers on the context, and on the
// connection a per-certificate callback and the host its peer must be; each kept as the caller's own copy.
TEST_F(TlsPublic, ChainCheckSettingsAreCopiesOfTheCallers) {
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(ctx, nullptr);
    unsigned char oid[] = {0x2a, 0x03, 0x63, 0x01};
    const R_ITEM item = {sizeof oid, oid};
    // The data pointer is valid and the length is zero, yet the answer is the one for a null
    // argument.
    const R_ITEM empty = {0, oid};
    EXPECT_EQ(R_SSL_CTX_get_ev_policy_count(ctx), 0);
    EXPECT_EQ(R_SSL_CTX_add_ev_policy(ctx, &empty), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_CTX_add_ev_policy(nullptr, &item), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_CTX_add_ev_policy(ctx, &item), 0);
    // Repeats are not merged: the same identifier added twice counts as 2.
    EXPECT_EQ(R_SSL_CTX_add_ev_policy(ctx, &item), 0);
    EXPECT_EQ(R_SSL_CTX_get_ev_policy_count(ctx), 2);
    EXPECT_EQ(R_SSL_CTX_get_ev_policy_count(nullptr), 0);

    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(R_SSL_get_policy_tree(s), nullptr);  // no check ran
    EXPECT_EQ(R_SSL_get_policy_tree(nullptr), nullptr);
    EXPECT_EQ(R_SSL_set_cert_verify_callback(s, [](R_SSL*, R_CERT*, int, int*) {}), 0);
    // Null is a valid callback argument on a live connection; it is the null connection below that
    // is refused.
    EXPECT_EQ(R_SSL_set_cert_verify_callback(s, nullptr), 0);
    EXPECT_EQ(R_SSL_set_cert_verify_callback(nullptr, nullptr), R_ERROR_NULL_ARG);

    EXPECT_EQ(R_SSL_get_expected_host(s), nullptr);
    // An expected host must be a concrete name: empty text and a wildcard pattern are refused, as
    // is a name one character over the limit. A name of exactly R_SSL_MAX_HOST_LEN characters is
    // accepted, so the limit is inclusive.
    EXPECT_EQ(R_SSL_set_expected_host(s, ""), R_ERROR_BAD_DATA);
    EXPECT_EQ(R_SSL_set_expected_host(s, "*.example.com"), R_ERROR_BAD_DATA);
    EXPECT_EQ(R_SSL_set_expected_host(s, std::string(R_SSL_MAX_HOST_LEN + 1, 'a').c_str()), R_ERROR_BAD_DATA);
    EXPECT_EQ(R_SSL_set_expected_host(s, std::string(R_SSL_MAX_HOST_LEN, 'a').c_str()), 0);
    char name[] = "host.example";
    EXPECT_EQ(R_SSL_set_expected_host(s, name), 0);
    // Changing the caller's buffer after the call shows that the connection reads its own copy:
    // the getter still answers the name with its 'h'.
    name[0] = 'X';
    EXPECT_STREQ(R_SSL_get_expected_host(s), "host.example");
    // An address literal is accepted as a host despite its colons, and it replaces the name set
    // before.
    EXPECT_EQ(R_SSL_set_expected_host(s, "2001:db8::1"), 0);
    EXPECT_STREQ(R_SSL_get_expected_host(s), "2001:db8::1");
    // Null removes the expected host and succeeds, unlike the empty text above, which is an error.
    EXPECT_EQ(R_SSL_set_expected_host(s, nullptr), 0);
    EXPECT_EQ(R_SSL_get_expected_host(s), nullptr);
    EXPECT_EQ(R_SSL_set_expected_host(nullptr, "host.example"), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_get_expected_host(nullptr), nullptr);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

// A self-signed certificate made by OpenSSL with the subject's common name
// `cn` and, when `san` is not empty, that subjectAltName ("DNS:a,IP:b").
std::vector<unsigned char> named_cert(const char* cn, const char* san) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = new_named_x509(key, cn, 7);
    if (*san != '\0') add_x509_ext(x, NID_subject_alt_name, san);
    // Signing comes last because the signature covers the extensions; one added afterwards would
    // not match it.
    X509_sign(x, key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the output itself and stores its address in p, so the
    // buffer is released with OPENSSL_free once copied into the vector.
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    std::vector<unsigned char> der(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// The name check a caller may run on a certificate by itself: the
// subjectAltName's DNS names (one wildcard label, the preferred name syntax)
// and addresses; the common name never, not even without subjectAltName.
TEST_F(TlsPublic, CertificateNamesAHostUnderTheExpectedHostRule) {
    // An empty san means no subjectAltName at all, and named is the exact result expected. The
    // rows cover letter case (HOST.example matches host.example), a wildcard standing for one
    // label (a.example.com but not a.b.example.com) and common names that equal the host and still
    // give 0. "IP:::1" is the prefix "IP:" followed by the address ::1.
    struct Case {
        const char* cn;
        const char* san;
        const char* host;
        int named;
    } const cases[] = {
        {"ignored.example", "DNS:host.example,IP:127.0.0.1", "host.example", 1},
        {"ignored.example", "DNS:host.example,IP:127.0.0.1", "HOST.example", 1},
        {"ignored.example", "DNS:host.example,IP:127.0.0.1", "127.0.0.1", 1},
        {"ignored.example", "DNS:host.example,IP:127.0.0.1", "ignored.example", 0},
        {"ignored.example", "DNS:host.example,IP:127.0.0.1", "localhost", 0},
        {"x", "DNS:*.example.com", "a.example.com", 1},
        {"x", "DNS:*.example.com", "a.b.example.com", 0},
        {"only.example", "", "only.example", 0},
        {"127.0.0.1", "", "127.0.0.1", 0},
        {"x", "IP:::1", "::1", 1},
        {"x", "DNS:foo_bar.example", "foo_bar.example", 0},  // no host name: only letters, digits, '-' and '.'
    };
    R_CERT_CTX* cert_ctx = nullptr;
    ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cert_ctx), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.san) + " / " + c.host);
        const std::vector<unsigned char> der = named_cert(c.cn, c.san);
        R_CERT* cert = nullptr;
        unsigned int used = 0;
        ASSERT_EQ(R_CERT_from_binary(cert_ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                     &used, &cert),
                  0);
        EXPECT_EQ(R_SSL_cert_names_host(cert, c.host), c.named);
        // An empty or null host gives 0 for each certificate in the table, even those that name
        // the row's host.
        EXPECT_EQ(R_SSL_cert_names_host(cert, ""), 0);
        EXPECT_EQ(R_SSL_cert_names_host(cert, nullptr), 0);
        R_CERT_delete(cert);
    }
    EXPECT_EQ(R_SSL_cert_names_host(nullptr, "host.example"), 0);
    R_CERT_CTX_delete(cert_ctx);
}

TEST_F(TlsPublic, StatusesOfBadArguments) {
    EXPECT_EQ(R_SSL_CTX_new(nullptr, R_SSL_TLS12_client_method()), nullptr);
    // The code is kept in a variable because newest_error empties the queue, and the three text
    // lookups below need it again.
    const uint32_t code = newest_error();
    EXPECT_EQ(code, R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_CTX_NEW, R_SSL_R_NULL_LIB_CTX));
    EXPECT_STREQ(R_SSL_ERR_lib_text(code), "SSL routines");
    EXPECT_STREQ(R_SSL_ERR_func_text(code), "SSL_CTX_NEW");
    EXPECT_STREQ(R_SSL_ERR_reason_text(code), "null lib ctx");
    EXPECT_EQ(R_SSL_new(nullptr), nullptr);
    EXPECT_EQ(R_SSL_get_error(nullptr, 1), R_SSL_ERROR_NONE);
    int v = 0;
    EXPECT_EQ(R_SSL_CTX_get_info(nullptr, R_SSL_CTX_INFO_MEM, &v), R_ERROR_NULL_ARG);
    // A method answers for its own version and gives null for another: the TLS 1.1 record refuses
    // 1.0 and returns itself for 1.1.
    EXPECT_EQ(R_SSL_METHOD_for_version(R_SSL_TLS11_client_method(), R_TLS1_VERSION), nullptr);
    EXPECT_EQ(R_SSL_METHOD_for_version(R_SSL_TLS11_client_method(), R_TLS1_1_VERSION), R_SSL_TLS11_client_method());

    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    R_SSL* s = R_SSL_new(ctx);
    // No connect state was set on this connection, so the handshake stops at once with -1, before
    // any transport is needed.
    EXPECT_EQ(R_SSL_do_handshake(s), -1);
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_SSL);
    EXPECT_STREQ(R_SSL_ERR_reason_text(newest_error()), "connection type not set");
    int32_t weak = 40;
    EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MIN_STRENGTH_1, &weak), R_ERROR_BAD_STRENGTH);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

TEST_F(TlsPublic, ConnectionOverANonBlockingLoopbackSocket) {
    // pair[0] becomes the connection's transport and pair[1] plays the peer, so no port or network
    // is involved.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Without non-blocking mode the first read below would wait forever, since the peer has sent
    // nothing yet.
    ASSERT_EQ(R_SIO_socket_nbio(pair[0], 1), 1);
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_EQ(R_SSL_set_fd(s, pair[0]), 1);
    R_BIO* rbio = R_SSL_get_rbio(s);
    ASSERT_NE(rbio, nullptr);
    // One BIO made by R_SSL_set_fd serves both directions.
    EXPECT_EQ(R_SSL_get_wbio(s), rbio);
    EXPECT_EQ(R_BIO_get_type(rbio), R_BIO_TYPE_SOCKET);
    char buf[8];
    // Nothing to read yet gives -1 with the retry and read flags set, which tells a caller to try
    // again; compare the end of stream further down.
    EXPECT_EQ(R_BIO_read(rbio, buf, sizeof buf), -1);
    EXPECT_EQ(R_BIO_get_flags(rbio) & (R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_READ),
              uint32_t(R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_READ));
    EXPECT_EQ(R_SIO_can_read(pair[0]), 0);
    ASSERT_EQ(write(pair[1], "hi", 2), 2);
    // The two bytes are already written, so the wait finds them and does not run to its timeout.
    EXPECT_EQ(R_SIO_wait_readable(pair[0], 1000000), 1);
    EXPECT_EQ(R_BIO_read(rbio, buf, sizeof buf), 2);
    close(pair[1]);
    // The peer is closed and its bytes are consumed, so this read gives 0, and the retry flag left
    // by the first read must be gone.
    EXPECT_EQ(R_BIO_read(rbio, buf, sizeof buf), 0);
    EXPECT_EQ(R_BIO_get_flags(rbio) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
    // The descriptor stays the caller's: had R_SSL_free closed it, this close would fail.
    EXPECT_EQ(close(pair[0]), 0) << "the connection left the socket open";
}

TEST_F(TlsPublic, BuildInformationAndMethodVersions) {
    EXPECT_STREQ(R_SSL_get_build_info(R_SSL_BUILD_INFO_PRODUCT), "Orvex Vantor Suite 4.6.0.0");
    EXPECT_EQ(R_SSL_get_build_info(7), nullptr);
    const R_SSL_METHOD* methods[] = {R_SSL_SSL3_client_method(), R_SSL_TLS10_client_method(),
                                     R_SSL_TLS11_client_method(), R_SSL_TLS12_client_method()};
    // The order of the array matters: the expected value rises by one per method, from
    // R_SSL3_VERSION for the first to R_SSL3_VERSION + 3 for TLS 1.2.
    int want = R_SSL3_VERSION;
    for (const R_SSL_METHOD* m : methods) EXPECT_EQ(R_SSL_METHOD_get_version(m), want++);
}

// Application data through a registered class: the class hears of each new
// connection and gets its pointer back when the connection is freed.
struct PublicExRecord {
    // The connection passed to the new callback.
    void* made = nullptr;
    // The pointer stored under the key, as handed to the free callback.
    void* released = nullptr;
};
// Lives for the whole process because the registered class keeps its address and the test does not
// unregister it; a local record could be written to after its function had returned.
PublicExRecord g_public_ex;

void public_ex_new(void* object, void*, int, long, void* argp) { static_cast<PublicExRecord*>(argp)->made = object; }
void public_ex_free(void*, void* ptr, int, long, void* argp) { static_cast<PublicExRecord*>(argp)->released = ptr; }

TEST_F(TlsPublic, ApplicationDataClassAndTemporaryKeyControls) {
    // Registration comes before R_SSL_new so that the new callback runs for this connection. The
    // record's address is passed back to both callbacks as argp.
    int key = R_SSL_ex_data_register(R_SSL_EX_CLASS_SSL, 0, &g_public_ex, public_ex_new, nullptr, public_ex_free);
    ASSERT_GE(key, R_SSL_EX_DATA_FIRST_KEY);
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(ctx, nullptr);
    R_SSL* s = R_SSL_new(ctx);
    EXPECT_EQ(g_public_ex.made, s);
    int value = 0;
    // Success is reported by returning the key itself.
    EXPECT_EQ(R_SSL_set_ex_data(s, key, &value), key);
    R_SSL_free(s);
    EXPECT_EQ(g_public_ex.released, &value);

    // Temporary keys need a key object; without one each control refuses.
    for (int cmd : {R_SSL_CTRL_TMP_DH, R_SSL_CTX_CTRL_TMP_RSA_COPY, R_SSL_CTX_CTRL_TMP_ECDH_256,
                    R_SSL_CTX_CTRL_TMP_ECDH_384, R_SSL_CTRL_TMP_KEY_1, R_SSL_CTRL_TMP_KEY_2, R_SSL_CTRL_TMP_KEY_3}) {
        // Clearing in each round ties the code read below to this command and not to the one
        // before it.
        R_SSL_ERR_clear();
        EXPECT_EQ(R_SSL_CTX_ctrl(ctx, cmd, 0, nullptr), 0) << cmd;
        EXPECT_EQ(newest_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CTX_CTRL, R_ERR_R_PASSED_A_NULL_PARAMETER));
    }
    // The initial policy list answers the copies it keeps.
    unsigned char oid[] = {0x55, 0x1d, 0x20, 0x00};
    R_ITEM any_policy = {sizeof oid, oid};
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_ADD_POLICY, &any_policy), 0);
    const R_ITEM* const* list = nullptr;
    // The answer is an array of item pointers ended by a null one: after one policy is added,
    // list[0] is that policy and list[1] is null. It is read while the context is alive, and the
    // test frees none of it.
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_POLICIES, &list), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    EXPECT_EQ(list[0]->len, sizeof oid);
    EXPECT_EQ(list[1], nullptr);
    R_SSL_CTX_free(ctx);
}

// The OCSP settings of the chain check read and write through the context's
// information items; texts are copied, and each id keeps its own value.
TEST_F(TlsPublic, OcspSettingsThroughContextInformation) {
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(ctx, nullptr);
    // Both start at 0, so the defaults of 60 and 1 checked below must have been written by the
    // getter.
    int32_t age = 0;
    int32_t mode = 0;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_MAX_AGE, &age), R_ERROR_NONE);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_CHECK_MODE, &mode), R_ERROR_NONE);
    EXPECT_EQ(age, 60);
    EXPECT_EQ(mode, 1);
    const int32_t new_age = 900;
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_MAX_AGE, &new_age), R_ERROR_NONE);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_MAX_AGE, &age), R_ERROR_NONE);
    // The mode is read again to show that changing the age from 60 to 900 did not spill into the
    // neighbouring item.
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_CHECK_MODE, &mode), R_ERROR_NONE);
    EXPECT_EQ(age, 900);
    EXPECT_EQ(mode, 1);

    char where[] = "http://responder.test/";
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_LOCATION, where), R_ERROR_NONE);
    where[0] = 'X';
    const char* text = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_LOCATION, &text), R_ERROR_NONE);
    EXPECT_STREQ(text, "http://responder.test/");

    // Connections made before and after a change work over the context.
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    // The address of mode, which holds 1, is borrowed as the new maximum age, so the setting
    // differs between the making of s and t.
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_MAX_AGE, &mode), R_ERROR_NONE);
    R_SSL* t = R_SSL_new(ctx);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_LOCATION, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_CTX_get_info(nullptr, R_SSL_CTX_INFO_OCSP_MAX_AGE, &age), R_ERROR_NULL_ARG);
    // Both connections outlive the caller's hold on the context and are still freed normally.
    R_SSL_CTX_free(ctx);
    R_SSL_free(s);
    R_SSL_free(t);
}

}  // namespace
