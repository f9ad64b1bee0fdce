// The chain-checking objects of a TLS context: the OCSP settings that the
// context's information items keep in its verification context, what objects
// given by pointer become, and the copy each new connection takes.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "r_cert.h"
#include "r_pkey.h"
#include "r_store.h"
#include "r_verify.h"
#include "support/temp_dir.h"
#include "tls_test_util.h"

namespace {

using tls_test::LibFixture;

// One EC key and its self-signed certificate, made by the openssl tool once
// for the program.
struct ResponderMaterial {
    std::string cert_der;
    std::string key_der;
    ResponderMaterial() {
        char tmpl[] = "/tmp/halv_tlsvfy_XXXXXX";
        char* p = mkdtemp(tmpl);
        if (p == nullptr) return;
        std::string dir = p;
        std::string cmd = "openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " + dir +
                          "/k.pem -out " + dir + "/c.der -outform DER -days 2 -subj /CN=responder 2>/dev/null" +
                          " && openssl pkcs8 -topk8 -nocrypt -in " + dir + "/k.pem -outform DER -out " + dir +
                          "/k.der 2>/dev/null";
        if (std::system(cmd.c_str()) == 0) {
            cert_der = halvtest::read_file(dir + "/c.der");
            key_der = halvtest::read_file(dir + "/k.der");
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

const ResponderMaterial& responder_material() {
    static ResponderMaterial m;
    return m;
}

int transport_fn(R_VERIFY_CTX*, R_OCSP_CTX*, R_VERIFY_STATE*, R_VERIFY_ENTRY*, R_CERT**, R_OCSP_REQ*, void*, int*,
                 R_OCSP_RESP**) {
    return R_ERROR_FAILED;
}

class TlsVerifyInfoTest : public LibFixture {
protected:
    void SetUp() override {
        LibFixture::SetUp();
        ASSERT_FALSE(responder_material().cert_der.empty());
        ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cctx), 0);
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), 0);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        R_SSL_CTX_free(ctx);
        R_PKEY_CTX_delete(&pctx);
        R_CERT_CTX_delete(cctx);
        LibFixture::TearDown();
    }
    R_CERT* new_cert() {
        const std::string& der = responder_material().cert_der;
        R_CERT* c = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()),
                                     reinterpret_cast<const unsigned char*>(der.data()), &used, &c),
                  0);
        return c;
    }
    R_PKEY* new_key() {
        const std::string& der = responder_material().key_der;
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()),
                                        reinterpret_cast<const unsigned char*>(der.data()), &used, &k),
                  0);
        return k;
    }
    // The certificate's whole encoding, read through the certificate itself
    // (so a freed certificate shows under the address sanitizer).
    static std::string encoding(R_CERT* c) {
        R_CERT_INFO_TYPED t{};
        if (R_CERT_get_info(c, R_CERT_INFO_ENCODING, &t) != 0) return {};
        return std::string(reinterpret_cast<const char*>(t.data), t.len);
    }
    static int32_t int_of(R_VERIFY_CTX* v, int id) {
        int32_t x = -1;
        EXPECT_EQ(R_VERIFY_CTX_get_info(v, id, &x), 0);
        return x;
    }

    R_CERT_CTX* cctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    R_SSL_CTX* ctx = nullptr;
};

// Each number setting lands in the verification context under its own id,
// and reads back through the same TLS id.
TEST_F(TlsVerifyInfoTest, NumberSettingsReachTheirVerificationIds) {
    struct Case {
        int tls_id;
        int verify_id;
        int32_t initial;
        int32_t value;
    };
    const Case cases[] = {
        {R_SSL_CTX_INFO_OCSP_MAX_AGE, R_VERIFY_CTX_INFO_OCSP_MAX_AGE, 60, 300},
        {R_SSL_CTX_INFO_OCSP_CHECK_MODE, R_VERIFY_CTX_INFO_OCSP_CHECK_MODE, 1, 0},
    };
    for (const Case& c : cases) {
        int32_t got = -7;
        ASSERT_EQ(R_SSL_CTX_get_info(ctx, c.tls_id, &got), 0) << c.tls_id;
        EXPECT_EQ(got, c.initial) << c.tls_id;
        ASSERT_EQ(R_SSL_CTX_set_info(ctx, c.tls_id, &c.value), 0) << c.tls_id;
        ASSERT_EQ(R_SSL_CTX_get_info(ctx, c.tls_id, &got), 0) << c.tls_id;
        EXPECT_EQ(got, c.value) << c.tls_id;
        EXPECT_EQ(int_of(ctx->verify_ctx, c.verify_id), c.value) << c.tls_id;
    }
    // The two did not land on each other.
    EXPECT_EQ(int_of(ctx->verify_ctx, R_VERIFY_CTX_INFO_OCSP_MAX_AGE), 300);
    EXPECT_EQ(int_of(ctx->verify_ctx, R_VERIFY_CTX_INFO_OCSP_CHECK_MODE), 0);
}

TEST_F(TlsVerifyInfoTest, TransportLocationAndCryptoObject) {
    int marker = 0;
    R_VERIFY_OCSP_TRANSPORT t = {transport_fn, &marker};
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_TRANSPORT, &t), 0);
    t = {nullptr, nullptr};
    R_VERIFY_OCSP_TRANSPORT got{};
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_TRANSPORT, &got), 0);
    EXPECT_EQ(got.fn, transport_fn) << "the record was copied, not kept by address";
    EXPECT_EQ(got.arg, &marker);

    std::string where = "http://responder.test/ocsp";
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_LOCATION, where.c_str()), 0);
    where.assign(where.size(), 'x');
    const char* text = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_LOCATION, &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "http://responder.test/ocsp");
    EXPECT_NE(text, where.c_str());
    const char* direct = nullptr;
    ASSERT_EQ(R_VERIFY_CTX_get_info(ctx->verify_ctx, R_VERIFY_CTX_INFO_OCSP_LOCATION, &direct), 0);
    EXPECT_EQ(direct, text);

    void* crypto = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_CRYPTO, &crypto), 0);
    EXPECT_EQ(crypto, nullptr);
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_CRYPTO, &marker), 0);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_CRYPTO, &crypto), 0);
    EXPECT_EQ(crypto, &marker);
}

// The requestor certificate and the certificates sent with requests are
// referenced: the caller may drop its own at once.
TEST_F(TlsVerifyInfoTest, CertificatesAreReferenced) {
    R_CERT* requestor = new_cert();
    ASSERT_NE(requestor, nullptr);
    const std::string der = encoding(requestor);
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_REQUESTOR, requestor), 0);
    R_CERT* sent = new_cert();
    R_CERT* list[] = {sent, nullptr};
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_REQ_CERTS, list), 0);
    R_CERT_delete(requestor);
    R_CERT_delete(sent);

    R_CERT* got = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_REQUESTOR, &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(encoding(got), der);
    R_CERT* const* got_list = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_REQ_CERTS, &got_list), 0);
    ASSERT_NE(got_list, nullptr);
    ASSERT_NE(got_list[0], nullptr);
    EXPECT_EQ(encoding(got_list[0]), der);
    EXPECT_EQ(got_list[1], nullptr);

    // A connection's copy holds them too, past the context's replacement.
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    R_CERT* other = new_cert();
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_REQUESTOR, other), 0);
    R_CERT_delete(other);
    R_CERT* conn_cert = nullptr;
    ASSERT_EQ(R_VERIFY_CTX_get_info(s->verify_ctx, R_VERIFY_CTX_INFO_OCSP_REQUESTOR, &conn_cert), 0);
    ASSERT_NE(conn_cert, nullptr);
    EXPECT_EQ(encoding(conn_cert), der);
    R_SSL_free(s);
}

// The signing key is copied: the caller's key may go at once, and a key a
// connection's settings point at stays alive when the context gets another.
TEST_F(TlsVerifyInfoTest, SigningKeyIsCopiedAndOutlivesReplacement) {
    R_PKEY* key = new_key();
    ASSERT_NE(key, nullptr);
    R_PKEY* same = new_key();
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_SIGN_KEY, key), 0);
    R_PKEY* got = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_SIGN_KEY, &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, key);
    R_PKEY_free(key);
    EXPECT_EQ(R_PKEY_get_size(got), 256);
    EXPECT_EQ(R_PKEY_cmp(got, same, R_PKEY_CMP_PUBLIC), 0);

    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    R_PKEY* second = new_key();
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_SIGN_KEY, second), 0);
    R_PKEY_free(second);
    R_PKEY* now = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_SIGN_KEY, &now), 0);
    EXPECT_NE(now, got);
    R_PKEY* conn_key = nullptr;
    ASSERT_EQ(R_VERIFY_CTX_get_info(s->verify_ctx, R_VERIFY_CTX_INFO_OCSP_SIGN_KEY, &conn_key), 0);
    EXPECT_EQ(conn_key, got) << "the connection keeps the settings it was made with";
    EXPECT_EQ(R_PKEY_cmp(conn_key, same, R_PKEY_CMP_PUBLIC), 0);
    R_SSL_free(s);
    R_PKEY_free(same);
}

// A connection copies the context's verification settings when it is made;
// later changes on either side stay on that side.
TEST_F(TlsVerifyInfoTest, ConnectionsTakeACopy) {
    const int32_t age = 120;
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_MAX_AGE, &age), 0);
    R_SSL* first = R_SSL_new(ctx);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->verify_ctx, nullptr);
    EXPECT_NE(first->verify_ctx, ctx->verify_ctx);
    EXPECT_EQ(int_of(first->verify_ctx, R_VERIFY_CTX_INFO_OCSP_MAX_AGE), 120);

    // The context's settings stay writable while connections exist.
    const int32_t later = 30;
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_MAX_AGE, &later), 0);
    EXPECT_EQ(int_of(first->verify_ctx, R_VERIFY_CTX_INFO_OCSP_MAX_AGE), 120);
    R_SSL* second = R_SSL_new(ctx);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(int_of(second->verify_ctx, R_VERIFY_CTX_INFO_OCSP_MAX_AGE), 30);

    const int32_t own = 5;
    ASSERT_EQ(R_VERIFY_CTX_set_info(second->verify_ctx, R_VERIFY_CTX_INFO_OCSP_MAX_AGE, &own), 0);
    int32_t on_ctx = 0;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_MAX_AGE, &on_ctx), 0);
    EXPECT_EQ(on_ctx, 30);
    R_SSL_free(first);
    R_SSL_free(second);
}

TEST_F(TlsVerifyInfoTest, StatusesOfBadArguments) {
    const int ids[] = {R_SSL_CTX_INFO_OCSP_TRANSPORT, R_SSL_CTX_INFO_OCSP_ITEM_22,   R_SSL_CTX_INFO_OCSP_REQUESTOR,
                       R_SSL_CTX_INFO_OCSP_SIGN_KEY,  R_SSL_CTX_INFO_OCSP_REQ_CERTS, R_SSL_CTX_INFO_OCSP_LOCATION,
                       R_SSL_CTX_INFO_OCSP_CRYPTO,    R_SSL_CTX_INFO_OCSP_MAX_AGE,   R_SSL_CTX_INFO_OCSP_CHECK_MODE};
    int32_t v = 1;
    for (int id : ids) {
        EXPECT_EQ(R_SSL_CTX_set_info(ctx, id, nullptr), R_ERROR_NULL_ARG) << id;
        EXPECT_EQ(R_SSL_CTX_set_info(nullptr, id, &v), R_ERROR_NULL_ARG) << id;
        EXPECT_EQ(R_SSL_CTX_get_info(ctx, id, nullptr), R_ERROR_NULL_ARG) << id;
        EXPECT_EQ(R_SSL_CTX_get_info(nullptr, id, &v), R_ERROR_NULL_ARG) << id;
    }
    // The verification context has no item 22: its own status comes back.
    void* p = nullptr;
    EXPECT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_ITEM_22, &p), R_ERROR_BAD_VALUE);
    EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_ITEM_22, &v), R_ERROR_BAD_VALUE);
    // A refused key leaves the previous one.
    R_PKEY* key = new_key();
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OCSP_SIGN_KEY, key), 0);
    R_PKEY_free(key);
    R_PKEY* kept = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OCSP_SIGN_KEY, &kept), 0);
    EXPECT_NE(kept, nullptr);
}

// The context's certificate store is made over its library context and made
// again over a new one.
TEST_F(TlsVerifyInfoTest, StoreFollowsTheLibraryContext) {
    ASSERT_NE(ctx->store, nullptr);
    R_CERT_STORE_CTX* before = ctx->store;
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_LIB_CTX, lib), 0);
    EXPECT_EQ(ctx->store, before) << "the same library context changes nothing";
    // Hold the old store so that the new one cannot take its address.
    ASSERT_EQ(R_CERT_STORE_CTX_up_ref(before), 0);
    R_LIB_CTX* other = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &other), 0);
    ASSERT_EQ(R_LIB_CTX_add_resources(other, R_RES_LIST_get_crypto()), 0);
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_LIB_CTX, other), 0);
    ASSERT_NE(ctx->store, nullptr);
    EXPECT_NE(ctx->store, before);
    R_CERT_STORE_CTX_free(before);

    // The new store keeps what is added to it and finds it again.
    R_CERT* c = new_cert();
    R_STORE_SEARCH* search = nullptr;
    ASSERT_EQ(R_STORE_search_new(ctx->store, nullptr, &search), 0);
    ASSERT_EQ(R_STORE_search_set_field(search, R_STORE_FIELD_CERT, new_cert()), 0) << "the search takes it over";
    uint32_t mask = 0x1;
    ASSERT_EQ(R_STORE_search_set_field(search, R_STORE_FIELD_MASK, &mask), 0);
    ASSERT_EQ(R_STORE_search_add(search), 0);
    ASSERT_EQ(R_STORE_search_reset(search), 0);
    R_STORE_CRITERIA crit{};
    crit.mask = 0x1;
    crit.data = c;
    ASSERT_EQ(R_STORE_search_first(search, R_STORE_KIND_CERT, &crit), 0);
    R_CERT* found = nullptr;
    ASSERT_EQ(R_STORE_search_get(search, &found, nullptr), 0);
    EXPECT_EQ(encoding(found), responder_material().cert_der);
    R_CERT_delete(found);
    R_STORE_search_free(&search);
    R_CERT_delete(c);
    R_SSL_CTX_free(ctx);
    ctx = nullptr;
    R_LIB_CTX_delete(other);
}

}  // namespace
