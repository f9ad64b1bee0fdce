// The smaller services of the hello extensions: re-running a resumed session's
// callbacks, finding one extension in a received block, re-encoding the
// connection's curve list, the EC certificate and curve check of a suite, and
// the connection's extension information.

// The library's internal header first: OpenSSL's headers then define their own SSLerr without a warning.
#include "source/tlsk/ssl/ssl_rec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "r_cert.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"
#include "source/tlsk/ssl/ssl_int.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "toolkit/tls/client/wire_bytes.h"
#include "toolkit/tls/tls_test_util.h"

namespace tls_client_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Drives the extension services on a real connection and compares their results with exact bytes
// and callback orders. Entries put on the connection by add() carry the record callback, which
// logs each run into the fixture's Calls; a test clears the log between runs and sets fail_type to
// make one entry fail. The other tests work on raw blocks, on a list they build themselves, or on
// a context given a freshly made EC certificate.
struct Calls {
    std::vector<unsigned> order;
    unsigned fail_type = 0;
};
// Logs the type before deciding the status, so the entry that fails still shows up in order. The
// types used with it must not be 0, because fail_type starts at 0 and would match.
int record(TLS_EXT* e, R_SSL*, void* arg) {
    auto* c = static_cast<Calls*>(arg);
    unsigned t = 0;
    TLS_EXT_GET_INFO(e, TLS_EXT_INFO_TYPE, &t);
    c->order.push_back(t);
    return t == c->fail_type ? R_ERROR_FAILED : R_ERROR_NONE;
}

class ExtServices : public tls_test::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // A fatal assertion in the base SetUp does not stop this function by itself, so it is
        // checked before ctx is used.
        if (HasFatalFailure()) return;
        s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override { ClientFixture::TearDown(); }
    // Adds an extension of type with payload and the recording callback to the connection's list.
    void add(unsigned type, const Bytes& payload, int mode = TLS_EXT_MODE_RUN) {
        TLS_EXT* e = nullptr;
        ASSERT_EQ(TLS_EXT_NEW(type, nullptr, s, &e), 0);
        // The data structure takes a non-const pointer, hence the cast. The payload belongs to the
        // caller and lasts only for the duration of add().
        TLS_EXT_DATA d = {static_cast<uint32_t>(payload.size()), const_cast<unsigned char*>(payload.data())};
        TLS_EXT_CB_INFO cb = {record, &calls, nullptr};
        EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
        EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb), 0);
        EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_MODE, &mode), 0);
        ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, e), 0);
    }
    // Gives the context an own certificate with an EC key on the named OpenSSL curve.
    void use_ec_certificate(const char* curve) {
        EVP_PKEY* key = EVP_EC_gen(curve);
        X509* x = X509_new();
        // X.509 versions count from zero, so 2 means version 3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 3);
        // Valid from an hour ago to an hour ahead, so the certificate is current whenever the test
        // runs.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ec"), -1, -1, 0);
        // Issuer and subject are the same name and the key signs its own certificate, making it
        // self-signed. Signing comes last because the signature covers all the fields set above.
        X509_set_issuer_name(x, n);
        X509_sign(x, key, EVP_sha256());
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
        // OPENSSL_free below.
        int len = i2d_X509(x, &der);
        R_CERT_CTX* cctx = nullptr;
        R_CERT* cert = nullptr;
        unsigned int used = 0;
        ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx), 0);
        ASSERT_EQ(R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(len), der, &used, &cert), 0);
        // Success is 1 here, unlike the info calls above, which return 0.
        EXPECT_EQ(R_SSL_CTX_use_certificate(ctx, cert), 1);
        R_CERT_delete(cert);
        OPENSSL_free(der);
        X509_free(x);
        EVP_PKEY_free(key);
    }
    // The callbacks hold this member's address as their argument, so it has to stay in place as
    // long as the connection can run them.
    Calls calls;
};

TEST_F(ExtServices, AResumedListRunsEveryCallbackInOrderUntilOneFails) {
    add(20, {});
    add(21, {}, TLS_EXT_MODE_DONE);  // done entries run again on resumption
    add(22, {});
    TLS_EXT_LIST* l = tls_ext_conn_list(s);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_RESUME(l, s), 0);
    EXPECT_EQ(calls.order, (std::vector<unsigned>{20, 21, 22}));
    // The first run, by contrast, skips the done entry.
    calls.order.clear();
    ASSERT_EQ(TLS_EXT_PROC_EXTN(s), 0);
    EXPECT_EQ(calls.order, (std::vector<unsigned>{20, 22}));

    calls.order.clear();
    // 21 is the middle entry: 20 and 21 are logged, the failure status comes back to the caller,
    // and 22 is not reached.
    calls.fail_type = 21;
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_RESUME(l, s), R_ERROR_FAILED);
    EXPECT_EQ(calls.order, (std::vector<unsigned>{20, 21}));
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_RESUME(nullptr, s), R_ERROR_NULL_ARG);
}

TEST_F(ExtServices, FindingOneExtensionInAReceivedBlock) {
    // The total of 11 covers two entries: type 0 with length 3 and bytes 1, 2, 3 (4 + 3), then
    // type 5 with length 0 (4 + 0).
    const Bytes block = {0, 11, 0, 0, 0, 3, 1, 2, 3, 0, 5, 0, 0};
    struct Case {
        const char* what;
        Bytes block;
        unsigned type;
        int status;
        bool found;
        Bytes payload;
    } const cases[] = {
        {"first entry", block, 0, 0, true, {1, 2, 3}},
        {"empty payload", block, 5, 0, true, {}},
        {"absent", block, 10, 0, false, {}},
        {"zero total", {0, 0}, 0, R_ERROR_BAD_DATA, false, {}},
        {"total past the message", {0, 9, 0, 0, 0, 1, 7}, 0, R_ERROR_BAD_DATA, false, {}},
        {"no total", {0}, 0, R_ERROR_BAD_DATA, false, {}},
        {"entry past the total", {0, 5, 0, 0, 0, 2, 7}, 0, R_ERROR_BAD_DATA, false, {}},
        {"entry header cut", {0, 3, 0, 0, 0}, 0, R_ERROR_BAD_DATA, false, {}},
        // A later entry that overruns is found out even when the wanted type is absent.
        {"later entry past the total", {0, 9, 0, 1, 0, 0, 0, 2, 0, 9, 0}, 2, R_ERROR_BAD_DATA, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TLS_EXT* e = reinterpret_cast<TLS_EXT*>(&calls);  // must be overwritten
        EXPECT_EQ(tls_ext_find_in_hello(c.block.data(), c.block.size(), s, c.type, &e), c.status);
        ASSERT_EQ(e != nullptr, c.found);
        if (e != nullptr) {
            unsigned t = 99;
            EXPECT_EQ(TLS_EXT_GET_INFO(e, TLS_EXT_INFO_TYPE, &t), 0);
            EXPECT_EQ(t, c.type);
            EXPECT_EQ(payload_of(e), c.payload);
            // A found entry is handed over to the caller, who has to free it.
            TLS_EXT_free(e);
        }
    }
}

TEST_F(ExtServices, TheCurveEntryIsReEncodedFromAList) {
    TLS_EXT_LIST* l = nullptr;
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_NEW(nullptr, s, &l), 0);
    // The list is attached to the connection because TLS_EXT_PROC_EXTN below is given only the
    // connection, not the list.
    tls_ext_conn_set_list(s, l);
    const uint32_t two[] = {25, 23, 0};
    // There is no curve entry yet, and the call reports that instead of creating one.
    EXPECT_EQ(tls_ext_ecc_set_list_payload(l, two), R_ERROR_NOT_FOUND);
    static const uint32_t offer[] = {23, 24, 25, 0};
    TLS_EXT* e = nullptr;
    ASSERT_EQ(TLS_EXT_F_ECC_CREATE(offer, 0, nullptr, &e), 0);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l, e), 0);
    // Only the test's own handle is given up here. The entry stays on the list and is fetched
    // again by type, so that later changes made through the list can be seen in e.
    TLS_EXT_free(e);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(l, TLS_EXT_TYPE_CURVES, &e, nullptr), 0);
    EXPECT_EQ(payload_of(e), (Bytes{0, 6, 0, 23, 0, 24, 0, 25}));
    ASSERT_EQ(tls_ext_ecc_set_list_payload(l, two), 0);
    EXPECT_EQ(payload_of(e), (Bytes{0, 4, 0, 25, 0, 23}));

    // Processing a peer's list leaves the intersection, in the peer's order, as the entry's payload.
    const Bytes peer = {0, 6, 0, 24, 0, 19, 0, 23};
    TLS_EXT_DATA d = {static_cast<uint32_t>(peer.size()), const_cast<unsigned char*>(peer.data())};
    ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
    // The peer sends 24, 19, 23 and the 19 drops out, leaving two curves in 4 bytes. 24 survives
    // although the payload re-encoded above held only 25 and 23, so the match is not made against
    // that payload.
    ASSERT_EQ(TLS_EXT_PROC_EXTN(s), 0);
    EXPECT_EQ(payload_of(e), (Bytes{0, 4, 0, 24, 0, 23}));
}

TEST_F(ExtServices, AnEcdsaSuiteNeedsACertificateOnACurveOfThePeer) {
    const R_SSL_CIPHER* ecdsa = nullptr;
    const R_SSL_CIPHER* rsa = nullptr;
    const SSL_SUITE_LIST* list = ssl_get_ciphers(s);
    ASSERT_NE(list, nullptr);
    // Picks the first ECDHE suite of each authentication kind from the connection's own list, so
    // the test does not depend on particular suite numbers.
    for (int i = 0; i < list->count; ++i) {
        const R_SSL_CIPHER* c = list->items[i];
        if (c->kx == SSL_KX_ECDHE && c->auth == SSL_AUTH_ECDSA && ecdsa == nullptr) ecdsa = c;
        if (c->kx == SSL_KX_ECDHE && c->auth == SSL_AUTH_RSA && rsa == nullptr) rsa = c;
    }
    ASSERT_NE(ecdsa, nullptr);
    ASSERT_NE(rsa, nullptr);
    const uint32_t p256[] = {23, 0}, p384_p521[] = {24, 25, 0}, none[] = {0};
    // No EC certificate at all: an ECDSA suite cannot be served.
    EXPECT_EQ(ssl_ecdsa_cert_curve_mismatch(s, ecdsa, p256), 1);
    EXPECT_EQ(ssl_ecdsa_cert_curve_mismatch(s, rsa, p256), 0);
    use_ec_certificate("P-384");
    // The connection is replaced so that the cases below run on one created after the context got
    // its certificate.
    R_SSL_free(s);
    s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    // The certificate's key is on P-384, curve 24. A peer list of only 23 is a mismatch, 24 with
    // 25 is a match, and an empty list counts as a mismatch rather than as no restriction.
    struct Case {
        const uint32_t* peer;
        int mismatch;
    } const cases[] = {{p256, 1}, {p384_p521, 0}, {none, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(ssl_ecdsa_cert_curve_mismatch(s, ecdsa, c.peer), c.mismatch);
        // The same lists never count against an RSA suite, even when they leave out the
        // certificate's curve.
        EXPECT_EQ(ssl_ecdsa_cert_curve_mismatch(s, rsa, c.peer), 0);
    }
}

TEST_F(ExtServices, TheConnectionShowsItsListAndAnEntryByIndex) {
    // Starts as a non-null junk pointer, so the null expected below must have been written by the
    // call: a connection without extensions succeeds with a null list.
    TLS_EXT_LIST* got = reinterpret_cast<TLS_EXT_LIST*>(&calls);
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_LIST, &got), 0);
    EXPECT_EQ(got, nullptr);
    // ext also starts non-null, to show that a failed lookup clears it.
    R_SSL_EXT_AT at = {0, &calls};
    EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_AT, &at), R_ERROR_BAD_RANGE);
    EXPECT_EQ(at.ext, nullptr);
    // Entry i carries i + 1 bytes of value i + 1, which lets the loop below work out each expected
    // payload from the index.
    add(20, {1});
    add(21, {2, 2});
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_LIST, &got), 0);
    EXPECT_EQ(got, tls_ext_conn_list(s));
    for (int i = 0; i < 2; ++i) {
        at.index = i;
        ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_AT, &at), 0);
        TLS_EXT* want = nullptr;
        ASSERT_EQ(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX(got, i, &want), 0);
        EXPECT_EQ(at.ext, want);  // the entry itself
        EXPECT_EQ(payload_of(static_cast<TLS_EXT*>(at.ext)),
                  Bytes(static_cast<size_t>(i) + 1, static_cast<unsigned char>(i + 1)));
    }
    // With two entries the valid indexes are 0 and 1, so 2 is the first one past the end; a
    // negative index gets the same error.
    at.index = 2;
    EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_AT, &at), R_ERROR_BAD_RANGE);
    at.index = -1;
    EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_AT, &at), R_ERROR_BAD_RANGE);
}

}  // namespace
}  // namespace tls_client_test
