// The OCSP check module: responses handed over by a transport or a
// provider become entry statuses, and without a checking function only a
// response signed by the issuer (or its delegated OCSP signer) about the
// asked CertID, with the sent nonce and current times, is believed. The
// last test runs the openssl tool's responder on the loopback interface.
#include "toolkit/public_api/ocsp_oracle.h"
#include "verify_fixture.h"

#include "r_ocsp.h"
#include "r_pkey.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace vfytest {
namespace {

// Made at the first call and then shared by the tests of this program, so the keys and
// certificates are produced once.
ocsptest::Pki& pki() {
    static ocsptest::Pki p;
    return p;
}

// Chooses the key that signs the answer and the certificate sent with it. kCa sends none,
// kResponder and kPlain sign with the same key but send different certificates, and kStranger
// signs with the leaf's own key.
enum class Signer { kCa, kResponder, kPlain, kStranger };
// kEcho returns the request's nonce, kWrong sends other bytes, and kNone leaves the nonce out.
enum class Nonce { kEcho, kWrong, kNone };

// The script for one response. As it stands it describes a response that is believed: signed by
// the CA, status good, nonce echoed, and a window from 2029-12-01 to 2030-02-01 around the
// fixture's time of 2030-01-01. A test changes the one thing it is about.
struct Answer {
    int32_t resp_status = R_OCSP_RESP_SUCCESSFUL;
    int cert_status = R_OCSP_CERT_GOOD;
    // Passed on by transport() apart from the response; respond() does not look at it, so the
    // claim and the signed status can disagree.
    int claimed = R_OCSP_CERT_GOOD;  // what the transport says besides the response
    Signer signer = Signer::kCa;
    // Added to the last byte of the serial that was asked for; 1 makes the answer speak about
    // another certificate.
    int serial_delta = 0;
    Nonce nonce = Nonce::kEcho;
    std::string this_update = "20291201000000Z";
    std::string next_update = "20300201000000Z";
};

// Adds a small PKI and a scripted responder to the base fixture. The test fills answer, the module
// calls transport() or a provider function during the checks, and both end in respond(), which
// builds and signs what answer describes. What transport() saw stays in calls and the seen_
// members for the test to compare.
class OcspModuleTest : public VerifyTest {
public:
    void SetUp() override {
        // Has to run first: the key context, the certificates and the store below are made from
        // its contexts.
        VerifyTest::SetUp();
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), 0);
        ca_key = rsa_key(pki().ca_key);
        resp_key = rsa_key(pki().resp_key);
        leaf_key = rsa_key(pki().leaf_key);
        ca = cert(ocsptest::der_of(pki().ca));
        leaf = cert(ocsptest::der_of(pki().leaf));
        responder = cert(ocsptest::der_of(pki().responder));
        plain = cert(ocsptest::der_of(pki().plain));
        store = new_store();
        // The CA is known through the store and trusted there, so the tests present the leaf alone
        // and the path finds its issuer here.
        store_add(store, ca, nullptr, R_STORE_VALUE_TRUSTED);
        // A provider function gets no user argument, so it reaches the running test through this
        // pointer.
        current = this;
    }
    void TearDown() override {
        // The keys go before the context they were decoded in, and both before the base class
        // deletes the library context.
        for (R_PKEY* k : {ca_key, resp_key, leaf_key}) R_PKEY_free(k);
        R_PKEY_CTX_delete(&pctx);
        current = nullptr;
        VerifyTest::TearDown();
    }
    R_PKEY* rsa_key(EVP_PKEY* k) {
        // The key crosses from OpenSSL to the toolkit as DER, since the two libraries share no key
        // objects.
        const Bytes der = ocsptest::key_der(k);
        R_PKEY* out = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_RSA, static_cast<unsigned int>(der.size()),
                                        der.data(), &used, &out),
                  0);
        return out;
    }
    void use_transport() {
        // The second member comes back as arg in transport(), which is how the static function
        // finds its test.
        const R_VERIFY_OCSP_TRANSPORT t{&OcspModuleTest::transport, this};
        ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_OCSP_TRANSPORT, &t), 0);
    }
    void flags(uint32_t extra) {
        // The whole set is given each time, so an extra flag from one case does not carry over to
        // the next.
        ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, R_VERIFY_FLAGS_DEFAULT | R_VERIFY_FLAG_OCSP | extra), 0);
    }

    // Builds the answer to the request's first CertID as `answer` says.
    int respond(R_OCSP_CTX* octx, R_OCSP_REQ* req, R_OCSP_RESP** out) {
        R_OCSP_RESP* resp = nullptr;
        int st = R_OCSP_RESP_new(octx, &resp);
        // Just after this the response is handed to the caller, so a later error return still
        // leaves it in the caller's hands.
        if (st != 0) return st;
        *out = resp;
        st = R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_STATUS, &answer.resp_status);
        // An OCSP response with an error status such as tryLater has no body, so there is nothing
        // to fill in or sign.
        if (answer.resp_status != R_OCSP_RESP_SUCCESSFUL) return st;
        R_OCSP_SINGLE asked{};
        st = R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_SINGLE, &asked);
        if (st != 0) return st;
        // The serial is copied so that the change below does not touch the request. The vector has
        // to live until the single response has been added, because s points into it.
        Bytes serial(asked.cert_id.serial.data, asked.cert_id.serial.data + asked.cert_id.serial.len);
        // With a delta of 1 a last byte of 0x05 becomes 0x06, and 0xFF wraps to 0x00, which is
        // still another serial. The issuer part of the CertID stays as asked.
        serial.back() = static_cast<unsigned char>(serial.back() + answer.serial_delta);
        R_OCSP_SINGLE s{};
        s.cert_id = asked.cert_id;
        s.cert_id.serial = R_ITEM{static_cast<unsigned int>(serial.size()), serial.data()};
        s.status = answer.cert_status;
        // Filled in whatever the status is, so a case can turn to revoked by changing cert_status
        // alone.
        std::strcpy(s.revocation_time.text, "20250101000000Z");
        s.reason = 1;
        std::strcpy(s.this_update.text, answer.this_update.c_str());
        // An empty string here is how a case asks for a response without nextUpdate.
        std::strcpy(s.next_update.text, answer.next_update.c_str());
        if ((st = R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_ADD_SINGLE, &s)) != 0) return st;
        const R_OCSP_TIME produced{"20291201000000Z"};
        R_CERT_INFO_TYPED subject{};
        R_CERT_get_info(ca, R_CERT_INFO_SUBJECT, &subject);
        // The responder is named by the CA's subject for each kind of signer, the delegated one
        // included, so the cases differ in key and certificate but not in this ID.
        const R_OCSP_RESPONDER_ID rid{0, R_ITEM{subject.len, subject.data}};
        R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_RESPONDER_ID, &rid);
        R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_PRODUCED_AT, &produced);
        R_ITEM nonce{0, nullptr};
        const Bytes wrong = {0x04, 0x02, 0x00, 0x01};
        // When the request has no nonce the lookup fails and nothing is echoed. For kNone both
        // this test and the next are false, and the response goes out without one.
        if (answer.nonce == Nonce::kEcho && R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_NONCE, &nonce) == 0)
            R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_NONCE, &nonce);
        if (answer.nonce == Nonce::kWrong) {
            nonce = R_ITEM{static_cast<unsigned int>(wrong.size()), const_cast<unsigned char*>(wrong.data())};
            R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_NONCE, &nonce);
        }
        // Signing is the last step, as the signature covers the fields set above.
        switch (answer.signer) {
        case Signer::kCa: return R_OCSP_RESP_sign(resp, nullptr, ca_key, R_CR_ID_SHA256_RSA);
        case Signer::kResponder: return R_OCSP_RESP_sign(resp, responder, resp_key, R_CR_ID_SHA256_RSA);
        case Signer::kPlain: return R_OCSP_RESP_sign(resp, plain, resp_key, R_CR_ID_SHA256_RSA);
        case Signer::kStranger: return R_OCSP_RESP_sign(resp, leaf, leaf_key, R_CR_ID_SHA256_RSA);
        }
        // Reached just for a value outside the enum; the cases above all return.
        return R_ERROR_FAILED;
    }

    static int transport(R_VERIFY_CTX*, R_OCSP_CTX* octx, R_VERIFY_STATE* state, R_VERIFY_ENTRY*, R_CERT** issuer,
                         R_OCSP_REQ* req, void* arg, int* cert_status, R_OCSP_RESP** resp) {
        // The module calls a plain function pointer, so the function is static and takes the test
        // from arg. It notes what it was given first, so the record is there even if building the
        // answer fails.
        OcspModuleTest* t = static_cast<OcspModuleTest*>(arg);
        ++t->calls;
        const char* where = nullptr;
        R_VERIFY_STATE_get_info(state, R_VERIFY_STATE_INFO_OCSP_LOCATION, &where);
        // A missing location is noted as an empty string, which a test can tell from a real one.
        t->seen_location = where != nullptr ? where : "";
        t->seen_issuer = *issuer;
        int32_t alg = 0;
        // A request without a signing algorithm is noted as 0.
        t->seen_sig_alg = R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_SIG_ALG, &alg) == 0 ? alg : 0;
        *cert_status = t->answer.claimed;
        return t->respond(octx, req, resp);
    }

    R_PKEY_CTX* pctx = nullptr;
    R_PKEY *ca_key = nullptr, *resp_key = nullptr, *leaf_key = nullptr;
    R_CERT *ca = nullptr, *leaf = nullptr, *responder = nullptr, *plain = nullptr;
    R_CERT_STORE_CTX* store = nullptr;
    Answer answer;
    int calls = 0;
    std::string seen_location;
    R_CERT* seen_issuer = nullptr;
    int32_t seen_sig_alg = 0;
    // Set between SetUp and TearDown, for the functions that get no argument of their own.
    static OcspModuleTest* current;
};
OcspModuleTest* OcspModuleTest::current = nullptr;

// One row of the table below: the scripted answer, the flags added for it, and the status expected
// for the whole state and for the leaf's entry.
struct OcspModuleCase {
    const char* name;
    Answer answer;
    uint32_t extra_flags;
    int32_t state_status;
    int32_t entry_status;
};

// Starts from the believable default and lets f change it, so a row shows just what sets it apart.
Answer with(std::function<void(Answer&)> f) {
    Answer a;
    f(a);
    return a;
}

// Runs the leaf once for each row with the transport installed. A believed response gives its own
// status; one that fails a check counts as no knowledge, so the result is "revocation unknown" and
// not the status the response states.
TEST_F(OcspModuleTest, OnlyABelievableResponseDecidesTheStatus) {
    const int32_t kUnknown = R_VERIFY_STATUS_REVOCATION_UNKNOWN;
    // The dates are read against 2030-01-01. "expired" ends on 2029-12-31, a day too early; "from
    // the future" begins on 2030-01-02, a day too late; and "no nextUpdate, old" has only its
    // thisUpdate of 2029-12-01, 31 days back. In the two "claimed" rows the transport's word and
    // the signed status differ, and the signed one is expected to win.
    const OcspModuleCase cases[] = {
        {"good from the issuer", Answer{}, 0, 0, 0},
        {"revoked", with([](Answer& a) { a.cert_status = R_OCSP_CERT_REVOKED; }), 0, R_VERIFY_STATUS_REVOKED,
         R_VERIFY_STATUS_REVOKED},
        {"unknown", with([](Answer& a) { a.cert_status = R_OCSP_CERT_UNKNOWN; }), 0, kUnknown, kUnknown},
        {"unknown tolerated", with([](Answer& a) { a.cert_status = R_OCSP_CERT_UNKNOWN; }),
         R_VERIFY_FLAG_TOLERATE_UNKNOWN, 0, 0},
        {"delegated responder", with([](Answer& a) { a.signer = Signer::kResponder; }), 0, 0, 0},
        {"responder without OCSP signing", with([](Answer& a) { a.signer = Signer::kPlain; }), 0, kUnknown, kUnknown},
        {"signed by a stranger", with([](Answer& a) { a.signer = Signer::kStranger; }), 0, kUnknown, kUnknown},
        {"another CertID", with([](Answer& a) { a.serial_delta = 1; }), 0, kUnknown, kUnknown},
        {"wrong nonce", with([](Answer& a) { a.nonce = Nonce::kWrong; }), 0, kUnknown, kUnknown},
        {"nonce not echoed", with([](Answer& a) { a.nonce = Nonce::kNone; }), 0, kUnknown, kUnknown},
        {"expired", with([](Answer& a) { a.next_update = "20291231000000Z"; }), 0, kUnknown, kUnknown},
        {"from the future", with([](Answer& a) { a.this_update = "20300102000000Z"; }), 0, kUnknown, kUnknown},
        {"no nextUpdate, old", with([](Answer& a) { a.next_update.clear(); }), 0, kUnknown, kUnknown},
        {"tryLater", with([](Answer& a) { a.resp_status = R_OCSP_RESP_TRY_LATER; }), 0, kUnknown, kUnknown},
        {"claimed good, signed revoked", with([](Answer& a) { a.cert_status = R_OCSP_CERT_REVOKED; }), 0,
         R_VERIFY_STATUS_REVOKED, R_VERIFY_STATUS_REVOKED},
        {"claimed revoked, signed good", with([](Answer& a) { a.claimed = R_OCSP_CERT_REVOKED; }), 0, 0, 0},
    };
    // Installed once for the whole table: the transport reads answer at the time of the call, so
    // assigning a new one is enough.
    use_transport();
    for (const OcspModuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        flags(c.extra_flags);
        answer = c.answer;
        // Set back so that the count of 1 below holds for each row: the leaf is asked about, the
        // trusted CA is not.
        calls = 0;
        Chain run(vctx, {leaf}, store);
        EXPECT_EQ(run.build_rc, 0);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen_issuer, ca);
        EXPECT_EQ(run.status(), c.state_status);
        EXPECT_EQ(run.entry_status(0), c.entry_status);
        EXPECT_EQ(run.ok, c.state_status == 0 ? 1 : 0);
        // Expected in each row: the flag tells that the check was carried out, not that the
        // response was believed.
        EXPECT_TRUE((run.entry_flags(0) & R_VERIFY_ENTRY_OCSP_DONE) != 0);
    }
}

// OCSP is asked for, but nobody can deliver a response. The run has to fail at the leaf with a
// status of its own and not pass for want of an answer.
TEST_F(OcspModuleTest, WithoutTransportOrProviderTheLeafFailsWith24) {
    flags(0);
    uint32_t supported = 0;
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx, R_VERIFY_CTX_INFO_SUPPORTED, &supported), 0);
    // Shows that the context does support OCSP, so the failure below comes from the lack of a
    // transport.
    EXPECT_TRUE((supported & R_VERIFY_FLAG_OCSP) != 0);
    Chain run(vctx, {leaf}, store);
    EXPECT_EQ(run.status(), R_VERIFY_STATUS_OCSP_TRANSPORT);
    EXPECT_EQ(run.index(), 0);
    EXPECT_EQ(run.ok, 0);
}

// Stands for a response that is already at hand. respond() needs a request to take the CertID
// from, so one is built here for the leaf and its CA and thrown away afterwards; it is not sent
// anywhere.
int provide_good(R_VERIFY_STATE*, R_OCSP_CTX* octx, R_OCSP_RESP** out) {
    OcspModuleTest* t = OcspModuleTest::current;
    // the provider answers for the leaf as a stapled response would
    R_OCSP_REQ* req = nullptr;
    R_OCSP_REQ_new(octx, &req);
    // Room for the computed parts of the CertID. It stays in scope until respond() is done, since
    // the ID may point into it.
    unsigned char buf[512];
    R_OCSP_SINGLE s{};
    R_OCSP_CERT_ID_compute(octx, t->leaf, t->ca, &s.cert_id, buf, sizeof(buf));
    R_OCSP_REQ_set_info(req, R_OCSP_REQ_INFO_ADD_SINGLE, &s);
    const int st = t->respond(octx, req, out);
    R_OCSP_REQ_free(req);
    return st;
}
// The nonzero return tells the module that no response could be provided.
int provide_nothing(R_VERIFY_STATE*, R_OCSP_CTX*, R_OCSP_RESP**) { return 1; }

// The provider is set on the state, not on the context, so each run is built without checks, given
// its provider, and then checked. Three providers' answers follow: good, unknown and none.
TEST_F(OcspModuleTest, AProvidedResponseIsCheckedAndAnythingButGoodFailsTheState) {
    // With a provider no request goes out, so there is no sent nonce that the response could echo.
    answer.nonce = Nonce::kNone;
    flags(0);
    {
        Chain run(vctx, {leaf}, store, false);
        ASSERT_EQ(R_VERIFY_STATE_set_info(run.st, R_VERIFY_STATE_INFO_OCSP_PROVIDER,
                                          reinterpret_cast<const void*>(&provide_good)),
                  0);
        run.check();
        EXPECT_EQ(run.status(), 0);
        EXPECT_EQ(run.ok, 1);
        EXPECT_TRUE((run.entry_flags(0) & R_VERIFY_ENTRY_OCSP_DONE) != 0);
    }
    answer.cert_status = R_OCSP_CERT_UNKNOWN;
    // The flag that let an unknown answer pass in the table above is set here to show that it
    // reaches the entry but not the state.
    flags(R_VERIFY_FLAG_TOLERATE_UNKNOWN);
    {
        Chain run(vctx, {leaf}, store, false);
        ASSERT_EQ(R_VERIFY_STATE_set_info(run.st, R_VERIFY_STATE_INFO_OCSP_PROVIDER,
                                          reinterpret_cast<const void*>(&provide_good)),
                  0);
        run.check();
        // The two results part here: the entry is tolerated with 0, while the state still fails
        // because the provided response did not say good.
        EXPECT_EQ(run.entry_status(0), 0);
        EXPECT_EQ(run.status(), R_VERIFY_STATUS_OCSP_RESPONSE);
        EXPECT_EQ(run.index(), 0);
    }
    {
        Chain run(vctx, {leaf}, store, false);
        ASSERT_EQ(R_VERIFY_STATE_set_info(run.st, R_VERIFY_STATE_INFO_OCSP_PROVIDER,
                                          reinterpret_cast<const void*>(&provide_nothing)),
                  0);
        run.check();
        // The same status as for an unknown answer: a provider that returns nothing fails the
        // state as well, and the tolerate flag, still set, does not help.
        EXPECT_EQ(run.status(), R_VERIFY_STATUS_OCSP_RESPONSE);
    }
}

// Answers revoked if it was given a response and unknown if not, so a revoked result also proves
// that the response reached it.
int check_says_revoked(R_VERIFY_STATE*, R_OCSP_RESP* resp, int* status) {
    *status = resp != nullptr ? R_OCSP_CERT_REVOKED : R_OCSP_CERT_UNKNOWN;
    return 0;
}
// A nonzero return means the check itself could not be done, whatever the status says.
int check_fails(R_VERIFY_STATE*, R_OCSP_RESP*, int*) { return 1; }

// The same unbelievable response is run three times: under a function that says revoked, under one
// that fails, and with the function switched off by the mode. The three different statuses show
// who decided.
TEST_F(OcspModuleTest, TheCallersCheckingFunctionDecidesWhenInstalled) {
    use_transport();
    flags(0);
    answer.signer = Signer::kStranger;  // the module's own check would not believe it
    ASSERT_EQ(
        R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_OCSP_CHECK, reinterpret_cast<const void*>(&check_says_revoked)),
        0);
    {
        Chain run(vctx, {leaf}, store);
        // The module alone would have given "revocation unknown" for this signer, so revoked can
        // only come from the function.
        EXPECT_EQ(run.status(), R_VERIFY_STATUS_REVOKED);
    }
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_OCSP_CHECK, reinterpret_cast<const void*>(&check_fails)),
              0);
    {
        Chain run(vctx, {leaf}, store);
        EXPECT_EQ(run.status(), R_VERIFY_STATUS_OCSP_CHECK);
        EXPECT_EQ(run.index(), 0);
    }
    // checking mode 0: the function is passed over and the module checks itself
    const int32_t mode = 0;
    // check_fails is still installed. Had it been called, the status would be the one for a failed
    // check again.
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_OCSP_CHECK_MODE, &mode), 0);
    {
        Chain run(vctx, {leaf}, store);
        EXPECT_EQ(run.status(), R_VERIFY_STATUS_REVOCATION_UNKNOWN);
    }
}

// A location found in a certificate is used for that certificate's request and is not kept in the
// context, where it would send later requests to the wrong responder.
TEST_F(OcspModuleTest, TheCertificatesOwnLocationServesItsRequestOnly) {
    use_transport();
    flags(0);
    {
        Chain run(vctx, {leaf}, store);
        EXPECT_EQ(run.status(), 0);
        EXPECT_EQ(seen_location, pki().location);
    }
    // Starts as a non-null text so that the null below proves the call wrote it and found no
    // stored location.
    const char* stored = "unchanged";
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx, R_VERIFY_CTX_INFO_OCSP_LOCATION, &stored), 0);
    EXPECT_EQ(stored, nullptr);
    // a certificate without a location of its own is not sent to the previous one
    R_CERT* bare = cert(ocsptest::der_of(pki().unknown));
    {
        Chain run(vctx, {bare}, store);
        // Before this run seen_location held the leaf's address, so the empty string shows both
        // that the transport was called and that it got no location.
        EXPECT_EQ(seen_location, "");
    }
    // the caller's location wins over the certificate's
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_OCSP_LOCATION, "http://responder.test/"), 0);
    {
        Chain run(vctx, {leaf}, store);
        EXPECT_EQ(seen_location, "http://responder.test/");
    }
}

// The request is signed with the first algorithm in the list that fits the key, and one that does
// not fit is no error.
TEST_F(OcspModuleTest, ASigningAlgorithmTheKeyCannotUseIsPassedOver) {
    use_transport();
    flags(0);
    // The list ends with 0. leaf_key is an RSA key, so the DSA entry at the front cannot be used
    // and the second is expected in the request.
    const int32_t algs[3] = {R_CR_ID_SHA1_DSA, R_CR_ID_SHA256_RSA, 0};
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_OCSP_SIG_ALGS, algs), 0);
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_OCSP_SIGN_KEY, leaf_key), 0);
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_OCSP_REQUESTOR, leaf), 0);
    Chain run(vctx, {leaf}, store);
    EXPECT_EQ(run.status(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_sig_alg, R_CR_ID_SHA256_RSA);
    // Filled with -1 so that the 0 expected in the last place shows that the end mark was written
    // back too. The unusable DSA entry is still in the list: passing over it does not remove it.
    int32_t back[3] = {-1, -1, -1};
    ASSERT_EQ(R_VERIFY_CTX_get_info(vctx, R_VERIFY_CTX_INFO_OCSP_SIG_ALGS, back), 0);
    EXPECT_EQ(back[0], R_CR_ID_SHA1_DSA);
    EXPECT_EQ(back[2], 0);
    // a context copy keeps its own reference to the requestor
    R_VERIFY_CTX* copy = nullptr;
    ASSERT_EQ(R_VERIFY_CTX_dup(vctx, nullptr, &copy), 0);
    R_CERT* requestor = nullptr;
    ASSERT_EQ(R_VERIFY_CTX_get_info(copy, R_VERIFY_CTX_INFO_OCSP_REQUESTOR, &requestor), 0);
    EXPECT_EQ(requestor, leaf);
    // Freed before TearDown frees vctx and leaf; each holder gives up its own reference.
    R_VERIFY_CTX_free(copy);
}

// ---- against the openssl tool's responder on the loopback interface ----

// HTTP POST of the request to 127.0.0.1:port; the body of the answer decoded.
int http_transport(R_VERIFY_CTX*, R_OCSP_CTX* octx, R_VERIFY_STATE*, R_VERIFY_ENTRY*, R_CERT**, R_OCSP_REQ* req,
                   void* arg, int* cert_status, R_OCSP_RESP** resp) {
    // The port is read at the call, so the int has to outlive the runs that use this transport.
    const int port = *static_cast<int*>(arg);
    unsigned int n = 0;
    // The first call has no buffer and yields the length; the second writes the bytes into a body
    // of that size.
    if (R_OCSP_REQ_to_binary(req, 0, nullptr, &n) != 0) return 1;
    Bytes body(n);
    if (R_OCSP_REQ_to_binary(req, n, body.data(), &n) != 0) return 1;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return 1;
    }
    // HTTP/1.0 without keep-alive lets the server close the connection after its answer, so the
    // read loop below can run to the end of the stream and needs no length from the header.
    const std::string head =
        "POST / HTTP/1.0\r\nContent-Type: application/ocsp-request\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    std::string msg = head + std::string(body.begin(), body.end());
    // A short write counts as a failure and is not resumed; the request is small enough to go out
    // in one piece.
    if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
        close(fd);
        return 1;
    }
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Waits up to five seconds for each piece. A timeout ends the loop like a closed connection,
    // and what has arrived by then is decoded.
    while (poll(&p, 1, 5000) > 0) {
        const ssize_t r = read(fd, buf, sizeof(buf));
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    const size_t at = got.find("\r\n\r\n");
    if (at == std::string::npos) return 1;
    // The blank line that ends the header is four bytes long, so with the mark at offset 120 the
    // body starts at 124. The HTTP status line is not looked at; an error page fails in the
    // decoding instead.
    const Bytes der(got.begin() + static_cast<long>(at) + 4, got.end());
    R_OCSP_RESP* r = nullptr;
    R_OCSP_RESP_new(octx, &r);
    unsigned int used = 0;
    *resp = r;
    *cert_status = R_OCSP_CERT_GOOD;  // a claim the module does not take on trust
    return R_OCSP_RESP_from_binary(r, static_cast<unsigned int>(der.size()), der.data(), &used);
}

// Checks the module against a responder that is not built from the toolkit. The child runs the
// openssl tool, the parent reads its port from the pipe, and three certificates are then verified
// over HTTP.
TEST_F(OcspModuleTest, TheToolsResponderOnLoopbackGivesGoodRevokedAndUnknown) {
    // the responder for three requests and at most thirty seconds, on a port
    // the system chooses as it binds it (one found free first could be taken
    // by another program before the responder binds it)
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A pending alarm survives exec, so the responder ends by itself even if the test stops
        // early at a failed assertion.
        alarm(30);
        // Both output streams go into the pipe, so the parent sees the messages whichever stream
        // the tool uses.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        execlp("openssl", "openssl", "ocsp", "-index", pki().file("index.txt").c_str(), "-port", "0", "-rsigner",
               pki().file("ca.pem").c_str(), "-rkey", pki().file("ca_key.pem").c_str(), "-CA",
               pki().file("ca.pem").c_str(), "-nrequest", "3", "-ndays", "1", static_cast<char*>(nullptr));
        // Reached if exec fails. _exit leaves without running the parent's exit handlers in the
        // forked copy.
        _exit(127);
    }
    // While the parent held a write end, the pipe would not report its end, and a child that died
    // early would cost the full wait of the poll below.
    close(out[1]);
    // it listens once it says so (a connection without a request would hold
    // it up), having said on which port: "ACCEPT [::]:<port> PID=<pid>"
    std::string said;
    bool listening = false;
    pollfd pf{out[0], POLLIN, 0};
    while (!listening && poll(&pf, 1, 10000) > 0) {
        char buf[256];
        const ssize_t r = read(out[0], buf, sizeof(buf));
        if (r <= 0) break;
        said.append(buf, static_cast<size_t>(r));
        // The text can arrive in pieces, so the search covers all that was read so far and not
        // just the last piece.
        listening = said.find("waiting for OCSP client connections") != std::string::npos;
    }
    int port = 0;
    const std::string::size_type accept = said.find("ACCEPT ");
    const std::string::size_type pidMark = said.find(" PID=", accept == std::string::npos ? 0 : accept);
    if (accept != std::string::npos && pidMark != std::string::npos) {
        // Searching back from " PID=" finds the colon before the port and not those in the
        // address: in "ACCEPT [::]:43211 PID=77" it is the one after the bracket, and atoi then
        // reads 43211 and stops at the space.
        const std::string::size_type colon = said.rfind(':', pidMark);
        if (colon != std::string::npos && colon > accept) port = std::atoi(said.c_str() + colon + 1);
    }
    // If the line was missing or could not be read, port is still 0, and the failure shows what
    // the tool printed.
    ASSERT_GT(port, 0) << said;
    ASSERT_TRUE(listening) << said;
    // The tool stamps its responses with the present time and, with -ndays 1, lets them run for
    // one day, so the fixed time of 2030 has to be taken off.
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_TIME, nullptr), 0);
    const R_VERIFY_OCSP_TRANSPORT t{&http_transport, &port};
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_OCSP_TRANSPORT, &t), 0);
    flags(0);
    // Three rows for the three requests the responder was started for; a further row needs a
    // higher -nrequest. The tool's index file decides the answers.
    struct {
        X509* cert;
        int32_t entry;
    } const cases[] = {
        {pki().leaf, 0}, {pki().revoked, R_VERIFY_STATUS_REVOKED}, {pki().unknown, R_VERIFY_STATUS_REVOCATION_UNKNOWN}};
    for (const auto& c : cases) {
        Chain run(vctx, {cert(ocsptest::der_of(c.cert))}, store);
        EXPECT_EQ(run.entry_status(0), c.entry);
        EXPECT_EQ(run.status(), c.entry);
    }
    // The responder may have ended already after its third request. Until waitpid collects it the
    // process ID stays reserved, so the signal cannot reach another process.
    kill(child, SIGTERM);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    close(out[0]);
}

}  // namespace
}  // namespace vfytest
