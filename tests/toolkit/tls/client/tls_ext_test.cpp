// Hello extensions: the extension object and its list, the block written into
// a hello, negotiation of a received block against what a connection offered,
// the callback runner and the extensions that come with the framework.

#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "r_bio.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "source/tlsk/ssl/ssl_int.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "toolkit/tls/client/wire_bytes.h"
#include "toolkit/tls/tls_test_util.h"

namespace tls_client_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Takes hello extensions from single objects through a list and its written block to the
// negotiation of a peer's answer and the running of callbacks. make_ext and make_list give owned
// objects, and to_binary serialises a list. The Negotiation fixture holds a client connection
// whose offer is already in place. There negotiate replaces the offer with the entries of the
// answer and TLS_EXT_PROC_EXTN then runs their callbacks, so the tests call them in that order.
// Two simple callbacks serve the tests, one that counts its calls and one that fails with a chosen
// alert.
int count_calls(TLS_EXT*, R_SSL*, void* arg) {
    ++*static_cast<int*>(arg);
    return 0;
}

// A callback that fails with the alert and mode it is given in its data word.
struct FailPlan {
    int alert;
    // fail_with does not read this; the test sets it on the extension itself before the run.
    int mode;
    int calls;
};
int fail_with(TLS_EXT* e, R_SSL*, void* arg) {
    auto* p = static_cast<FailPlan*>(arg);
    ++p->calls;
    // The alert is stored on the extension before the failure is returned, because the runner
    // decides from it whether and what to send.
    EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_ALERT, &p->alert), 0);
    return R_ERROR_FAILED;
}

struct ExtDeleter {
    void operator()(TLS_EXT* e) const { TLS_EXT_free(e); }
};
// A list stores copies of what is added, so the list and the original extension are each freed by
// their own pointer.
struct ListDeleter {
    void operator()(TLS_EXT_LIST* l) const { TLS_EXT_F_EXT_LIST_free(l); }
};
using ExtPtr = std::unique_ptr<TLS_EXT, ExtDeleter>;
using ListPtr = std::unique_ptr<TLS_EXT_LIST, ListDeleter>;

// Default target of count_calls, which writes through its argument and so needs a real int behind
// it.
int g_calls = 0;

// Every extension made here gets a callback, since a list refuses one without. The payload is
// often a temporary that is gone when the call's statement ends, yet tests read the bytes back
// later, so they rely on TLS_EXT_SET_INFO copying them.
ExtPtr make_ext(unsigned type, const Bytes& payload, uint32_t flags = 0, TLS_EXT_CB cb = count_calls,
                void* arg = &g_calls) {
    TLS_EXT* e = nullptr;
    EXPECT_EQ(TLS_EXT_NEW(type, nullptr, nullptr, &e), 0);
    TLS_EXT_DATA d = {static_cast<uint32_t>(payload.size()), const_cast<unsigned char*>(payload.data())};
    EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
    EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_FLAGS, &flags), 0);
    TLS_EXT_CB_INFO c = {cb, arg, nullptr};
    EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &c), 0);
    return ExtPtr(e);
}

ListPtr make_list() {
    TLS_EXT_LIST* l = nullptr;
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_NEW(nullptr, nullptr, &l), 0);
    return ListPtr(l);
}

// The first call passes no buffer and only asks for the size; the second fills a buffer of exactly
// that size. A size of zero means there is nothing to write, and the second call is left out.
Bytes to_binary(const TLS_EXT_LIST* l) {
    size_t n = 0;
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_TO_BINARY(l, 0, nullptr, &n), 0);
    Bytes out(n);
    if (n > 0) {
        EXPECT_EQ(TLS_EXT_F_EXT_LIST_TO_BINARY(l, out.size(), out.data(), &n), 0);
    }
    return out;
}

TEST(TlsExtList, WritesEntriesInOrderAndSkipsUnsentOnes) {
    ListPtr l = make_list();
    EXPECT_TRUE(to_binary(l.get()).empty());  // nothing at all for an empty list
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l.get(), make_ext(13, {0, 2, 4, 1}).get()), 0);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l.get(), make_ext(7, {9}, TLS_EXT_FLAG_NOT_SENT).get()), 0);
    // A client_certificate_url entry goes out empty whatever it holds.
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l.get(), make_ext(2, {1, 2, 3}).get()), 0);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l.get(), make_ext(0xff01, {0}).get()), 0);
    // The leading total counts everything after itself: 8 bytes for type 13 with its four-byte
    // payload, 4 for the emptied type 2 and 5 for 0xff01, which makes 17. Type 7 is flagged as not
    // sent and adds nothing.
    EXPECT_EQ(to_binary(l.get()), (Bytes{0, 17, 0, 13, 0, 4, 0, 2, 4, 1, 0, 2, 0, 0, 0xff, 0x01, 0, 1, 0}));

    size_t need = 0;
    // The block takes 19 bytes, the total field included, so 18 is one too few. The needed size is
    // reported even though the call fails.
    Bytes small(18);
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_TO_BINARY(l.get(), small.size(), small.data(), &need), R_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(need, 19u);

    ListPtr only_unsent = make_list();
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(only_unsent.get(), make_ext(10, {0, 2, 0, 23}, 2).get()), 0);
    // With no entry to send, even the two-byte total is left out, just as for an empty list.
    EXPECT_TRUE(to_binary(only_unsent.get()).empty());
}

TEST(TlsExtList, ABlockOver64KiBIsRefused) {
    ListPtr l = make_list();
    // The payload of 65529 bytes plus its 4-byte header gives a total of 65533, and the total
    // field brings the block to 65535.
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l.get(), make_ext(21, Bytes(0xFFFF - 6, 0)).get()), 0);
    EXPECT_EQ(to_binary(l.get()).size(), 0xFFFFu);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l.get(), make_ext(22, {}).get()), 0);
    size_t n = 0;
    // The empty entry adds 4 header bytes, and a total of 65537 no longer fits 16 bits. Adding it
    // was accepted; the limit shows when the list is written, even when only the size is asked
    // for.
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_TO_BINARY(l.get(), 0, nullptr, &n), R_ERROR_BAD_LENGTH);
}

TEST(TlsExtList, AddingStoresACopyOnceAndRemovingFrees) {
    ListPtr l = make_list();
    TLS_EXT* no_cb = nullptr;
    ASSERT_EQ(TLS_EXT_NEW(5, nullptr, nullptr, &no_cb), 0);
    ExtPtr hold(no_cb);
    // An extension with no callback cannot join a list.
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l.get(), no_cb), R_ERROR_BAD_DATA);

    ExtPtr e = make_ext(13, {1, 2});
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l.get(), e.get()), 0);
    // A list holds one entry per type, and a second one is refused rather than replacing the
    // first.
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l.get(), make_ext(13, {3}).get()), R_ERROR_BAD_DATA);
    unsigned char seven = 7;
    TLS_EXT_DATA d = {1, &seven};
    // Changing the original after it was added must not reach the list, which still holds 1, 2
    // below.
    ASSERT_EQ(TLS_EXT_SET_INFO(e.get(), TLS_EXT_INFO_DATA, &d), 0);
    TLS_EXT* in = nullptr;
    int index = -1;
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(l.get(), 13, &in, &index), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(payload_of(in), (Bytes{1, 2}));
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX(l.get(), 1, &in), R_ERROR_BAD_RANGE);
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_CHECK_TYPE(l.get(), 14), R_ERROR_NOT_FOUND);

    // Removing a type that is not in the list succeeds and changes nothing.
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(l.get(), 14), 0);
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(l.get(), 13), 0);
    int count = -1;
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_GET_INFO(l.get(), 0, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_GET_INFO(l.get(), 2, &count), R_ERROR_NOT_SUPPORTED);
}

TEST(TlsExt, InformationItemsAndCopies) {
    ExtPtr e = make_ext(5, {1, 0, 0, 0, 0});
    const uint32_t bad_flags[] = {0x4, 0x80, 0x200};
    for (uint32_t f : bad_flags)
        EXPECT_EQ(TLS_EXT_SET_INFO(e.get(), TLS_EXT_INFO_FLAGS, const_cast<uint32_t*>(&f)), R_ERROR_BAD_VALUE) << f;
    // 0x4 is refused on its own above but accepted together with the mandatory flag.
    uint32_t flags = TLS_EXT_FLAG_MANDATORY | 0x4;
    ASSERT_EQ(TLS_EXT_SET_INFO(e.get(), TLS_EXT_INFO_FLAGS, &flags), 0);
    int alert = 47, mode = TLS_EXT_MODE_SUSPEND;
    ASSERT_EQ(TLS_EXT_SET_INFO(e.get(), TLS_EXT_INFO_ALERT, &alert), 0);
    ASSERT_EQ(TLS_EXT_SET_INFO(e.get(), TLS_EXT_INFO_MODE, &mode), 0);
    unsigned char sni[] = {'h', 'o', 's', 't'};
    TLS_EXT_DATA d2 = {sizeof sni, sni};
    // This is the second payload, kept apart from the first: both are read back from the copy
    // below.
    ASSERT_EQ(TLS_EXT_SET_INFO(e.get(), TLS_EXT_INFO_DATA2, &d2), 0);
    EXPECT_EQ(TLS_EXT_SET_INFO(e.get(), 9, &mode), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(TLS_EXT_GET_INFO(e.get(), 9, &mode), R_ERROR_NOT_SUPPORTED);

    TLS_EXT* copy = nullptr;
    ASSERT_EQ(TLS_EXT_DUP(e.get(), nullptr, &copy), 0);
    ExtPtr c(copy);
    e.reset();  // the copy owns its own payloads
    unsigned type = 0;
    uint32_t f = 0;
    int a = 0, m = 0;
    TLS_EXT_DATA got2 = {};
    TLS_EXT_CB_INFO cb = {};
    ASSERT_EQ(TLS_EXT_GET_INFO(copy, TLS_EXT_INFO_TYPE, &type), 0);
    ASSERT_EQ(TLS_EXT_GET_INFO(copy, TLS_EXT_INFO_FLAGS, &f), 0);
    ASSERT_EQ(TLS_EXT_GET_INFO(copy, TLS_EXT_INFO_ALERT, &a), 0);
    ASSERT_EQ(TLS_EXT_GET_INFO(copy, TLS_EXT_INFO_MODE, &m), 0);
    ASSERT_EQ(TLS_EXT_GET_INFO(copy, TLS_EXT_INFO_DATA2, &got2), 0);
    ASSERT_EQ(TLS_EXT_GET_INFO(copy, TLS_EXT_INFO_CB, &cb), 0);
    EXPECT_EQ(type, 5u);
    EXPECT_EQ(f, flags);
    EXPECT_EQ(a, 47);
    EXPECT_EQ(m, TLS_EXT_MODE_SUSPEND);
    EXPECT_EQ(Bytes(got2.data, got2.data + got2.len), Bytes(sni, sni + 4));
    EXPECT_EQ(payload_of(copy), (Bytes{1, 0, 0, 0, 0}));
    EXPECT_EQ(cb.cb, &count_calls);
    // The copy stays owned by c, so the raw pointer can serve again as an output argument.
    EXPECT_EQ(TLS_EXT_DUP(nullptr, nullptr, &copy), R_ERROR_NULL_ARG);
}

TEST(TlsExt, SignatureAlgorithmsPayload) {
    const TLS_EXT_SIG_ALG pairs[] = {{6, 1}, {4, 3}, {2, 2}};
    TLS_EXT* e = nullptr;
    ASSERT_EQ(tls_ext_signature_algorithms_new(pairs, 3, nullptr, &e), 0);
    ExtPtr hold(e);
    // A two-byte length comes first and then the pairs, so three pairs give a length of 6. With no
    // pairs only the zero length remains.
    EXPECT_EQ(payload_of(e), (Bytes{0, 6, 6, 1, 4, 3, 2, 2}));
    ASSERT_EQ(tls_ext_signature_algorithms_new(nullptr, 0, nullptr, &e), 0);
    ExtPtr empty(e);
    EXPECT_EQ(payload_of(e), (Bytes{0, 0}));
    // 32767 pairs take 65534 bytes, which would still fit the list's own length field. With that
    // field's 2 bytes the payload reaches 65536, one more than an extension can carry.
    std::vector<TLS_EXT_SIG_ALG> many(32767, TLS_EXT_SIG_ALG{4, 1});
    EXPECT_EQ(tls_ext_signature_algorithms_new(many.data(), many.size(), nullptr, &e), R_ERROR_BAD_LENGTH);
}

// A client connection that has written its first ClientHello, with the extension list it offered.
class Negotiation : public tls_test::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before ctx is used.
        if (HasFatalFailure()) return;
        s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        wb = R_BIO_new_mem();
        R_SSL_set_bio(s, R_BIO_new_mem(), wb);
        R_SSL_set_connect_state(s);
        // The result is ignored on purpose: the read side is empty, so the handshake cannot
        // finish, and it runs only to write the ClientHello and build the offer.
        R_SSL_do_handshake(s);
        // Discards the ClientHello, so that a later drain shows only what the test itself caused
        // to be sent.
        drain();
        ASSERT_NE(tls_ext_conn_list(s), nullptr);
    }
    void TearDown() override { ClientFixture::TearDown(); }
    Bytes drain() {
        Bytes out;
        unsigned char buf[4096];
        for (int n; (n = R_BIO_read(wb, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
        return out;
    }
    // Gives the types in list order. A connection without a list gives an empty vector.
    std::vector<unsigned> types() {
        std::vector<unsigned> v;
        TLS_EXT_LIST* l = tls_ext_conn_list(s);
        int n = 0;
        if (l == nullptr) return v;
        EXPECT_EQ(TLS_EXT_F_EXT_LIST_GET_INFO(l, 0, &n), 0);
        for (int i = 0; i < n; ++i) {
            TLS_EXT* e = nullptr;
            unsigned t = 0;
            EXPECT_EQ(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX(l, i, &e), 0);
            EXPECT_EQ(TLS_EXT_GET_INFO(e, TLS_EXT_INFO_TYPE, &t), 0);
            v.push_back(t);
        }
        return v;
    }
    // Returns the status instead of asserting it, so tests can check refusals too. On success the
    // whole block must have been consumed.
    int negotiate(const Bytes& block, int* alert, int resumed = 0) {
        size_t used = 0;
        int st = TLS_EXT_F_EXT_LIST_NEGOTIATE_EXTN(block.data(), block.size(), s, resumed, alert, &used);
        if (st == 0) {
            EXPECT_EQ(used, block.size());
        }
        return st;
    }
    R_BIO* wb = nullptr;
};

TEST_F(Negotiation, TheClientOffersSignatureAlgorithmsThenCurves) {
    EXPECT_EQ(types(), (std::vector<unsigned>{13, 10}));
}

TEST_F(Negotiation, MalformedOrUnofferedBlocksFailWithTheirAlert) {
    // Alert 50 is decode_error, for framing that does not add up, and 110 is
    // unsupported_extension, for an answer to something the client never offered. In the trailing
    // bytes row the total is 7, the entry takes 6, and the one byte left cannot hold another
    // header.
    struct Case {
        const char* what;
        Bytes block;
        int alert;
    } cases[] = {
        {"one byte", {0}, 50},
        {"total longer than the block", {0, 5, 0, 10, 0, 0}, 50},
        {"total shorter than the block", {0, 3, 0, 10, 0, 0, 0}, 50},
        {"entry past the block", {0, 6, 0, 10, 0, 4, 0, 2}, 50},
        {"trailing bytes inside the total", {0, 7, 0, 10, 0, 2, 0, 0, 9}, 50},
        {"a type offered twice in the answer", {0, 8, 0, 10, 0, 0, 0, 10, 0, 0}, 50},
        {"a type not offered", {0, 4, 0, 23, 0, 0}, 110},
        {"renegotiation_info not offered", {0, 5, 0xff, 0x01, 0, 1, 0}, 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int alert = 0;
        EXPECT_NE(negotiate(c.block, &alert), 0);
        EXPECT_EQ(alert, c.alert);
        EXPECT_EQ(types(), (std::vector<unsigned>{13, 10}));  // the offer stays
    }
}

TEST_F(Negotiation, TheAnswerReplacesTheOfferCarryingThePeersPayload) {
    int alert = 0;
    ASSERT_EQ(negotiate({0, 8, 0, 10, 0, 4, 0, 2, 0, 24}, &alert), 0);
    // Success sets the alert to -1, meaning there is none to send.
    EXPECT_EQ(alert, -1);
    // The offer held 13 and 10. The peer answered only 10, so 13 is gone from the list.
    ASSERT_EQ(types(), (std::vector<unsigned>{10}));
    TLS_EXT* e = nullptr;
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(tls_ext_conn_list(s), 10, &e, nullptr), 0);
    EXPECT_EQ(payload_of(e), (Bytes{0, 2, 0, 24}));
    // Its callback keeps the curves in common, secp384r1 only.
    ASSERT_EQ(TLS_EXT_PROC_EXTN(s), 0);
    const TLS_EXT_VALUE_LIST* v = nullptr;
    ASSERT_EQ(TLS_EXT_GET_INFO(e, TLS_EXT_INFO_VALUES, &v), 0);
    ASSERT_NE(v, nullptr);
    const auto* curves = static_cast<const uint32_t*>(v->values);
    // The values are a zero-terminated array, so a zero right after 24 shows that one curve was
    // kept.
    EXPECT_EQ(curves[0], 24u);
    EXPECT_EQ(curves[1], 0u);
    int mode = -1;
    ASSERT_EQ(TLS_EXT_GET_INFO(e, TLS_EXT_INFO_MODE, &mode), 0);
    EXPECT_EQ(mode, TLS_EXT_MODE_DONE);

    // An empty answer leaves nothing negotiated.
    ASSERT_EQ(tls_ext_add_renegotiation_info(s, nullptr, 0, 0), 1);
    // A block of 0, 0 is a total of zero with no entries. Both the earlier answer and the
    // renegotiation_info just added disappear with it.
    ASSERT_EQ(negotiate({0, 0}, &alert), 0);
    EXPECT_EQ(tls_ext_conn_list(s), nullptr);
}

TEST_F(Negotiation, NoCurveInCommonSendsHandshakeFailure) {
    int alert = 0;
    // Negotiation checks framing and types only, so a curve the client does not share passes here
    // and fails later in the callback.
    ASSERT_EQ(negotiate({0, 8, 0, 10, 0, 4, 0, 2, 0, 19}, &alert), 0);
    EXPECT_NE(TLS_EXT_PROC_EXTN(s), 0);
    // send_alert holds the level first and then the description, 40 being handshake_failure.
    EXPECT_EQ(s->s3->send_alert[0], SSL3_AL_FATAL);
    EXPECT_EQ(s->s3->send_alert[1], 40);
    // The alert went out as a record.
    EXPECT_EQ(drain(), (Bytes{21, 3, 3, 0, 2, 2, 40}));
}

TEST_F(Negotiation, AServerSkipsUnknownTypesAndAResumedSessionReadsOnlyRenegotiationInfo) {
    // Acting as a server turns an unknown type from an error into something to skip. The same type
    // 23 gives alert 110 on a client.
    s->server = 1;
    int alert = 0;
    ASSERT_EQ(negotiate({0, 10, 0, 23, 0, 0, 0, 13, 0, 2, 0, 0}, &alert), 0);
    EXPECT_EQ(types(), (std::vector<unsigned>{13}));
    // Back to the client role, so that the next block's type 23 is passed over because of the
    // resumption and not because of the server role.
    s->server = 0;

    ASSERT_EQ(tls_ext_add_renegotiation_info(s, nullptr, 0, 0), 1);
    ASSERT_EQ(types(), (std::vector<unsigned>{13, 0xff01}));
    // Resumed: an unoffered type is skipped unread; renegotiation_info replaces the offered one.
    ASSERT_EQ(negotiate({0, 9, 0, 23, 0, 0, 0xff, 0x01, 0, 1, 0}, &alert, 1), 0);
    EXPECT_EQ(types(), (std::vector<unsigned>{0xff01}));  // TLS 1.2 drops signature_algorithms on resumption
}

TEST_F(Negotiation, RenegotiationInfoOnAFirstHandshakeIsExactlyOneZeroByte) {
    // The payload is a length byte followed by that many bytes of Finished values, and a first
    // handshake has none. The refused rows carry one byte of data, a length of 1 with nothing
    // behind it, and no length byte at all.
    struct Case {
        Bytes block;
        int status;
    } cases[] = {
        {{0, 5, 0xff, 0x01, 0, 1, 0}, 0},
        {{0, 6, 0xff, 0x01, 0, 2, 1, 0}, R_ERROR_FAILED},
        {{0, 5, 0xff, 0x01, 0, 1, 1}, R_ERROR_FAILED},
        {{0, 4, 0xff, 0x01, 0, 0}, R_ERROR_FAILED},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(tls_ext_add_renegotiation_info(s, nullptr, 0, 0), 1);
        int alert = 0;
        // The block itself is well formed in every row, so negotiation passes and the payload is
        // judged by the callback.
        ASSERT_EQ(negotiate(c.block, &alert), 0);
        // Cleared so that an alert left by an earlier row is not taken for this one's.
        s->s3->send_alert[1] = 0;
        EXPECT_EQ(TLS_EXT_PROC_EXTN(s), c.status);
        EXPECT_EQ(s->s3->send_alert[1], c.status == 0 ? 0 : 80);
        // Drops the list so that the next round can add its own renegotiation_info, as a list
        // takes a type only once.
        tls_ext_conn_set_list(s, nullptr);
    }
}

TEST_F(Negotiation, RenegotiationInfoOnRenegotiationCarriesBothFinishedValues) {
    unsigned char own[12], peer[12];
    for (int i = 0; i < 12; ++i) {
        own[i] = static_cast<unsigned char>(i + 1);
        peer[i] = static_cast<unsigned char>(0xA0 + i);
    }
    // The client's value comes first and the server's second, the order in which the answer must
    // carry them.
    Bytes both(own, own + 12);
    both.insert(both.end(), peer, peer + 12);
    TLS_EXT_DATA prev = {24, both.data()};
    // The first round, -1, leaves the block intact. The others change byte 4, 9, 14 or 19, two in
    // the client's half and two in the server's, so a check of just one half would be caught.
    for (int flip = -1; flip < 24; flip += 5) {
        SCOPED_TRACE(flip);
        ASSERT_EQ(tls_ext_add_renegotiation_info(s, own, 12, 0), 1);
        TLS_EXT* mine = nullptr;
        ASSERT_EQ(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(tls_ext_conn_list(s), 0xff01, &mine, nullptr), 0);
        Bytes offered = payload_of(mine);
        EXPECT_EQ(offered, (Bytes{12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
        // Gives the callback the expected 24 bytes through its argument. It is set on the offered
        // entry and has to carry over to the answer that replaces it.
        TLS_EXT_CB_INFO cb = {TLS_EXT_F_EXT_PROCESS_RENEGOTIATION_INFO, &prev, nullptr};
        ASSERT_EQ(TLS_EXT_SET_INFO(mine, TLS_EXT_INFO_CB, &cb), 0);
        // The payload is 25 bytes, a length byte and 24 of values, and its 4-byte header makes the
        // total 29. These seven bytes come before the values, hence the offset of 7 below.
        Bytes block = {0, 29, 0xff, 0x01, 0, 25, 24};
        block.insert(block.end(), both.begin(), both.end());
        if (flip >= 0) block[7 + static_cast<size_t>(flip)] ^= 1;
        int alert = 0;
        ASSERT_EQ(negotiate(block, &alert), 0);
        EXPECT_EQ(TLS_EXT_PROC_EXTN(s), flip < 0 ? 0 : R_ERROR_FAILED);
        tls_ext_conn_set_list(s, nullptr);
    }
}

TEST_F(Negotiation, ACallbackMaySuspendAndProcessingResumesThere) {
    // Removes the client's own offer, so that only the two entries made here are processed.
    tls_ext_conn_set_list(s, nullptr);
    FailPlan plan = {0, TLS_EXT_MODE_SUSPEND, 0};
    int first = 0;
    ExtPtr a = make_ext(20, {}, 0, count_calls, &first);
    ExtPtr b = make_ext(21, {}, 0, fail_with, &plan);
    // The mode has to be set before the extension is added, because the list takes a copy.
    ASSERT_EQ(TLS_EXT_SET_INFO(b.get(), TLS_EXT_INFO_MODE, &plan.mode), 0);
    TLS_EXT_LIST* l = nullptr;
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_NEW(nullptr, s, &l), 0);
    tls_ext_conn_set_list(s, l);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l, a.get()), 0);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l, b.get()), 0);
    EXPECT_EQ(TLS_EXT_PROC_EXTN(s), R_ERROR_FAILED);
    EXPECT_EQ(TLS_EXT_PROC_EXTN(s), R_ERROR_FAILED);
    // One call over two runs: the second run started at the suspended entry, while the failing
    // callback ran both times.
    EXPECT_EQ(first, 1);  // the second run started at the suspended entry
    EXPECT_EQ(plan.calls, 2);
    EXPECT_TRUE(drain().empty());  // a suspension sends nothing
    // A suspended list is not negotiated over.
    int alert = 0;
    EXPECT_EQ(negotiate({0, 0}, &alert), R_ERROR_NULL_ARG);
    // A failure with alert -1 returns without sending; a mandatory entry the peer left out is decode_error.
    plan.alert = -1;
    EXPECT_EQ(TLS_EXT_PROC_EXTN(s), R_ERROR_FAILED);
    EXPECT_TRUE(drain().empty());
    uint32_t mandatory = TLS_EXT_FLAG_MANDATORY;
    TLS_EXT* in = nullptr;
    // Fetches the list's own entry, as setting the flag on a would change only the original.
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(l, 20, &in, nullptr), 0);
    ASSERT_EQ(TLS_EXT_SET_INFO(in, TLS_EXT_INFO_FLAGS, &mandatory), 0);
    // The block answers type 21 and leaves out type 20, which is now mandatory.
    EXPECT_NE(negotiate({0, 4, 0, 21, 0, 0}, &alert), 0);
    EXPECT_EQ(alert, 50);
}

}  // namespace
}  // namespace tls_client_test

namespace tls_client_test {
namespace {

TEST_F(Negotiation, TheConnectionTakesAListOrOneExtensionThroughItsInformation) {
    ListPtr l = make_list();
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(l.get(), make_ext(21, {1}).get()), 0);
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_EXT_LIST, l.get()), 0);
    EXPECT_EQ(types(), (std::vector<unsigned>{21}));
    EXPECT_NE(tls_ext_conn_list(s), l.get());  // a copy
    // Ownership is given up before the call because the connection keeps this very object, unlike
    // a list, which it copies.
    TLS_EXT* e = make_ext(22, {2}).release();
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, e), 0);  // taken by the connection
    EXPECT_EQ(types(), (std::vector<unsigned>{21, 22}));
    ExtPtr again = make_ext(22, {3});
    // A refused extension is not taken, so again still owns it and frees it.
    EXPECT_EQ(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, again.get()), R_ERROR_INTERNAL_ERROR);
    // Setting a null list clears the connection's list, whereas a null single extension is an
    // error.
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_EXT_LIST, nullptr), 0);
    EXPECT_EQ(tls_ext_conn_list(s), nullptr);
    EXPECT_EQ(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, nullptr), R_ERROR_NULL_ARG);
}

}  // namespace
}  // namespace tls_client_test
