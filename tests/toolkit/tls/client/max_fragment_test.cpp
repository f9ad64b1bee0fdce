// max_fragment_length on the client: agreed with the openssl tool's server
// (which holds both sides to the length), checked against scripted
// ServerHellos; the information callback through a handshake; the extension
// list read by index.

// The library's internal header first: OpenSSL's headers then define their own SSLerr without a warning.
#include "source/tlsk/ssl/ssl_rec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "server_process.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_mfl.h"
#include "toolkit/tls/tls_test_util.h"

namespace tls_client_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Accepting whatever chain arrives lets the handshakes here finish without a trusted root for the
// server's test certificate.
int accept_all(R_SSL*, R_CERT**, int, void*, int*) { return 1; }

struct Event {
    int where;
    int value;
    int state;
};
// The information callback has no user argument, so its target has to be global. It must point to
// a live vector whenever a connection with on_info installed can report.
std::vector<Event>* g_info = nullptr;
// The state is read during the call because it moves on with the handshake; afterwards only the
// last one could be seen.
void on_info(const R_SSL* s, int where, int value) { g_info->push_back({where, value, R_SSL_get_state(s)}); }

struct Sizes {
    std::vector<int> read, written;
};
// Any code other than R_SSL_RECORD_CB_READ is counted as a written record.
void on_record(R_SSL*, int code, int value, void* arg) {
    auto* sz = static_cast<Sizes*>(arg);
    (code == R_SSL_RECORD_CB_READ ? sz->read : sz->written).push_back(value);
}

// Reading empties the channel, so a later call returns only what was written since.
Bytes drain(R_BIO* b) {
    Bytes out;
    unsigned char buf[4096];
    for (;;) {
        int n = R_BIO_read(b, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// The extensions of a ClientHello record as (type, payload) pairs.
std::vector<std::pair<unsigned, Bytes>> hello_extensions(const Bytes& rec) {
    std::vector<std::pair<unsigned, Bytes>> out;
    // Skips the record header (5), handshake header (4), version (2) and random (32), which leaves
    // at on byte 43, the session id length.
    size_t at = 5 + 4 + 2 + 32;
    auto u16 = [&rec](size_t p) { return static_cast<size_t>(rec[p]) << 8 | rec[p + 1]; };
    if (rec.size() < at + 1) return out;
    // Each variable field is skipped by its length prefix plus its content, so an empty session id
    // moves at from 43 to 44. The size is checked again before each following length is read.
    at += 1 + rec[at];
    if (rec.size() < at + 2) return out;
    at += 2 + u16(at);
    if (rec.size() < at + 1) return out;
    at += 1 + rec[at];
    if (rec.size() < at + 2) return out;
    size_t end = at + 2 + u16(at);
    at += 2;
    // Four bytes are the type and length of one extension. A block that claims to run past the
    // record yields nothing, and an entry that overruns the block ends the list with what was read
    // so far.
    while (at + 4 <= end && end <= rec.size()) {
        size_t len = u16(at + 2);
        if (at + 4 + len > end) break;
        out.emplace_back(static_cast<unsigned>(u16(at)),
                         Bytes(rec.begin() + static_cast<long>(at + 4), rec.begin() + static_cast<long>(at + 4 + len)));
        at += 4 + len;
    }
    return out;
}

class MaxFragment : public tls_test::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        if (HasFatalFailure()) return;
        R_SSL_CTX_set_verify_callback(ctx, accept_all, nullptr);
    }
    void TearDown() override { ClientFixture::TearDown(); }
    // A client connection offering code (0: no offer).
    void make(int code) {
        // This overwrites s, so a test that makes several connections must free the previous one
        // first.
        s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        if (code != 0) {
            TLS_EXT* e = nullptr;
            ASSERT_EQ(TLS_EXT_TRUNCATED_MAX_FRAGMENT_SIZE_CREATE(code, nullptr, &e), 0);
            ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, e), 0);
        }
    }
    // Starts a handshake over memory channels; the ClientHello record.
    Bytes start() {
        rb = R_BIO_new_mem();
        wb = R_BIO_new_mem();
        R_SSL_set_bio(s, rb, wb);
        R_SSL_set_connect_state(s);
        // The read channel is still empty, so the client writes its ClientHello and then has to
        // wait, which is the result expected below.
        int ret = R_SSL_do_handshake(s);
        EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_WANT_READ);
        // Draining here also leaves the write channel empty, so that answer later finds only the
        // client's reaction.
        return drain(wb);
    }
    // Feeds a ServerHello with the given extension block (none when empty); the fatal alert the client answers
    // with, -2 while it waits for more.
    int answer(const Bytes& extensions) {
        Bytes sh = {3, 3};
        for (int i = 0; i < 32; ++i) sh.push_back(static_cast<unsigned char>(i));
        // An empty session id, cipher suite 0xC02F (ECDHE-RSA with AES-128-GCM and SHA-256) and
        // null compression.
        sh.insert(sh.end(), {0, 0xC0, 0x2F, 0});
        // Without extensions the length field is left out too, and the body ends after 38 bytes.
        // With the block 0, 1, 0, 1, 2 it is 38 + 2 + 5 = 45 bytes, the handshake message 49 and
        // the record 54.
        if (!extensions.empty()) {
            sh.push_back(static_cast<unsigned char>(extensions.size() >> 8));
            sh.push_back(static_cast<unsigned char>(extensions.size()));
            sh.insert(sh.end(), extensions.begin(), extensions.end());
        }
        Bytes hs = {2, 0, static_cast<unsigned char>(sh.size() >> 8), static_cast<unsigned char>(sh.size())};
        hs.insert(hs.end(), sh.begin(), sh.end());
        Bytes rec = {22, 3, 3, static_cast<unsigned char>(hs.size() >> 8), static_cast<unsigned char>(hs.size())};
        rec.insert(rec.end(), hs.begin(), hs.end());
        R_BIO_write(rb, rec.data(), static_cast<int>(rec.size()));
        int ret = R_SSL_do_handshake(s);
        // Wanting more input means the ServerHello was accepted and the client waits for the next
        // message.
        if (ret != 1 && R_SSL_get_error(s, ret) == R_SSL_ERROR_WANT_READ) return -2;
        Bytes out = drain(wb);
        // A plaintext alert record is 5 header bytes, level and description: type 21, level 2 for
        // fatal. Anything else gives -3, which cannot be mistaken for an alert number.
        if (out.size() != 7 || out[0] != 21 || out[5] != 2) return -3;
        return out[6];
    }

    R_BIO* rb = nullptr;
    R_BIO* wb = nullptr;
};

TEST_F(MaxFragment, TheOpensslServerAgreesAndBothSidesKeepToTheLength) {
    ASSERT_TRUE(keys().ok);
    for (int code : {1, 2, 4}) {
        // Codes count up in powers of two from 512: 1 gives 512, 2 gives 1024 and 4 gives 4096.
        const int limit = 512 << (code - 1);
        SCOPED_TRACE(limit);
        make(code);
        Sizes sizes;
        // Registered before the handshake, so the check that both lists are still empty afterwards
        // means something.
        R_SSL_set_record_callback(s, on_record, &sizes);
        Server srv(keys().cert("rsa2048"), keys().key("rsa2048"), {"-tls1_2", "-rev"});
        int fd = srv.connect_fd();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
        R_SSL_set_connect_state(s);
        ASSERT_EQ(R_SSL_do_handshake(s), 1) << srv.finish();
        EXPECT_EQ(tls_ext_max_fragment_len(s), limit);
        EXPECT_TRUE(sizes.read.empty() && sizes.written.empty()) << "handshake records are not reported";
        // Six reversed lines of 1023 bytes; the server refuses a record above the length (record_overflow).
        std::string out, want;
        for (int i = 0; i < 6; ++i) {
            std::string line(1023, static_cast<char>('a' + i));
            // The capital marks the start of the line. After reversal it stands last, so an echo
            // that did not reverse would not match.
            line[0] = static_cast<char>('A' + i);
            out += line + "\n";
            // The newline is added after reversing because the server turns round the text of a
            // line and keeps its end in place.
            std::reverse(line.begin(), line.end());
            want += line + "\n";
        }
        ASSERT_EQ(R_SSL_write(s, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
        std::string got;
        char buf[8192];
        // One read may return only part of the echo, so the loop runs until the expected 6144
        // bytes have arrived.
        while (got.size() < want.size()) {
            int n = R_SSL_read(s, buf, sizeof buf);
            ASSERT_GT(n, 0) << std::hex << R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr) << "\n"
                            << srv.finish();
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, want);
        ASSERT_FALSE(sizes.written.empty());
        for (int n : sizes.written) EXPECT_LE(n, limit);
        // This proves that the data really was split: at a limit of 512 the 6144 bytes need at
        // least 12 records.
        EXPECT_GE(sizes.written.size(), out.size() / static_cast<size_t>(limit));
        for (int n : sizes.read) EXPECT_LE(n, limit) << "the server's records keep to the length";
        R_SSL_free(s);
        // Cleared so that the pointer does not outlive the connection; the next round's make sets
        // it again.
        s = nullptr;
        std::string log = srv.finish();
        EXPECT_EQ(log.find("record overflow"), std::string::npos) << log;
        EXPECT_EQ(log.find("length too long"), std::string::npos) << log;
    }
}

TEST_F(MaxFragment, TheClientHelloCarriesTheCode) {
    make(3);
    Bytes hello = start();
    auto exts = hello_extensions(hello);
    ASSERT_FALSE(exts.empty());
    // The offer comes first in the hello, as type 1 with the code as its single payload byte.
    EXPECT_EQ(exts[0], (std::pair<unsigned, Bytes>{1, Bytes{3}}));
}

// The block 0, 1, 0, 1, 2 reads as type 1, length 1, code 2, which is 1024 bytes. A wrong or
// malformed answer draws alert 47 (illegal_parameter), one that was not asked for 110
// (unsupported_extension). A server that stays silent is accepted, and the limit stays 0.
TEST_F(MaxFragment, TheServersAnswerMustBeTheCodeOffered) {
    struct Case {
        const char* name;
        int offer;
        Bytes ext;
        int alert;
        int limit;
    } const cases[] = {
        {"the same code", 2, {0, 1, 0, 1, 2}, -2, 1024}, {"no answer", 2, {}, -2, 0},
        {"another code", 2, {0, 1, 0, 1, 3}, 47, 0},     {"an empty answer", 2, {0, 1, 0, 0}, 47, 0},
        {"two bytes", 2, {0, 1, 0, 2, 2, 2}, 47, 0},     {"a code outside 1 to 4", 2, {0, 1, 0, 1, 9}, 47, 0},
        {"never offered", 0, {0, 1, 0, 1, 2}, 110, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.offer);
        start();
        EXPECT_EQ(answer(c.ext), c.alert);
        EXPECT_EQ(tls_ext_max_fragment_len(s), c.limit);
        R_SSL_free(s);
        s = nullptr;
        // Errors queued by a refused case must not still be there when the next connection runs.
        R_SSL_ERR_clear();
    }
}

TEST_F(MaxFragment, TheExtensionListIsReadByIndex) {
    make(0);
    R_SSL_EXT_AT at = {0, nullptr};
    EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_AT, &at), R_ERROR_BAD_RANGE) << "no list yet";
    R_SSL_free(s);
    make(1);
    EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_AT, &at), 0);
    ASSERT_NE(at.ext, nullptr);
    // A starting value that is not the expected type, so a call that succeeds without writing it
    // would be noticed.
    unsigned type = 99;
    ASSERT_EQ(TLS_EXT_GET_INFO(static_cast<TLS_EXT*>(at.ext), TLS_EXT_INFO_TYPE, &type), 0);
    EXPECT_EQ(type, 1u);
    // The list has one entry, so 1 is the first index past its end.
    for (int index : {1, -1}) {
        at = {index, nullptr};
        EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_AT, &at), R_ERROR_BAD_RANGE) << index;
        EXPECT_EQ(at.ext, nullptr);
    }
    // After the ClientHello the list holds what was offered, in order.
    start();
    std::vector<unsigned> types;
    // The loop has no bound of its own; the error for an index past the end stops it.
    for (int i = 0;; ++i) {
        at = {i, nullptr};
        if (R_SSL_get_info(s, R_SSL_INFO_EXT_AT, &at) != 0) break;
        TLS_EXT_GET_INFO(static_cast<TLS_EXT*>(at.ext), TLS_EXT_INFO_TYPE, &type);
        types.push_back(type);
    }
    // The extension set by the caller comes before the two the client adds itself,
    // signature_algorithms (13) and supported_groups (10).
    EXPECT_EQ(types, (std::vector<unsigned>{1, 13, 10}));
}

TEST_F(MaxFragment, TheInformationCallbackFollowsTheHandshake) {
    ASSERT_TRUE(keys().ok);
    std::vector<Event> events;
    g_info = &events;
    // Set on the context alone, so the events below show that a connection made from it reports
    // through the context's callback.
    R_SSL_CTX_set_info_callback(ctx, on_info);
    make(0);
    // The reversing echo keeps the server from reading its (empty) standard input and closing.
    Server srv(keys().cert("rsa2048"), keys().key("rsa2048"), {"-tls1_2", "-rev"});
    int fd = srv.connect_fd();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(R_SSL_set_fd(s, fd), 1);
    R_SSL_set_connect_state(s);
    ASSERT_EQ(R_SSL_do_handshake(s), 1) << srv.finish();
    g_info = nullptr;
    // Guards the access to the last two events further down.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().where, R_SSL_CB_HANDSHAKE_START);
    EXPECT_EQ(events.front().value, 1);
    // Each step reports the state it left: first the state before any handshake, then the hello states.
    std::vector<int> left;
    for (const Event& e : events)
        if (e.where == R_SSL_CB_CONNECT_LOOP) {
            EXPECT_EQ(e.value, 1);
            left.push_back(e.state);
        }
    ASSERT_GE(left.size(), 5u);
    EXPECT_EQ(left[0], 0x5000);
    EXPECT_EQ(left[1], 0x1110);
    EXPECT_EQ(left[2], 0x1111);
    // Searched for rather than indexed, so the check does not depend on how many steps come before
    // it.
    EXPECT_NE(std::find(left.begin(), left.end(), 0x11C0), left.end()) << "the server's ChangeCipherSpec";
    for (size_t i = 1; i < left.size(); ++i) EXPECT_NE(left[i], left[i - 1]);
    const Event& done = events[events.size() - 2];
    const Event& exit = events.back();
    EXPECT_EQ(done.where, R_SSL_CB_HANDSHAKE_DONE);
    EXPECT_EQ(exit.where, R_SSL_CB_CONNECT_EXIT);
    EXPECT_EQ(exit.value, 1);
    EXPECT_EQ(exit.state, 3);
    // A connection's own callback replaces the context's; a handshake that waits leaves with its result.
    R_SSL_free(s);
    events.clear();
    std::vector<Event> own;
    g_info = &own;
    make(0);
    R_SSL_set_info_callback(s, on_info);
    // Both callbacks are the same function, so the context's is removed; whatever reaches own then
    // comes from the connection's setting.
    R_SSL_CTX_set_info_callback(ctx, nullptr);
    start();
    g_info = nullptr;
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back().where, R_SSL_CB_CONNECT_EXIT);
    // No server answers on the memory channels, so the handshake stops waiting for input and the
    // exit event carries that -1.
    EXPECT_EQ(own.back().value, -1);
}

}  // namespace
}  // namespace tls_client_test
