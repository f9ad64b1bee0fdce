// What the server reports and how its flights leave: the information
// callback's events and states through full and resumed handshakes, and each
// flight of the server in one write to the channel.

#include "server_fixture.h"

#include <cstring>

namespace tls_server_test {
namespace {

struct Event {
    int where;
    int value;
    int state;
};
std::vector<Event> g_events;
void note_event(const R_SSL* ssl, int where, int value) { g_events.push_back({where, value, R_SSL_get_state(ssl)}); }

// A write channel that keeps every write apart and passes the bytes on to a memory channel.
struct Writes {
    std::vector<Bytes> each;
    R_BIO* to = nullptr;
};
int keep_write(void* arg, const void* data, int len) {
    auto* w = static_cast<Writes*>(arg);
    const auto* p = static_cast<const unsigned char*>(data);
    w->each.emplace_back(p, p + len);
    return R_BIO_write(w->to, data, len);
}
int no_read(void*, void*, int) { return -1; }

// The record content types of a run of plaintext records, handshake records as 1000 + the message type.
std::vector<int> record_types(const Bytes& wire) {
    std::vector<int> out;
    size_t off = 0;
    while (off + 5 <= wire.size()) {
        size_t len = static_cast<size_t>(wire[off + 3]) << 8 | wire[off + 4];
        if (off + 5 + len > wire.size()) break;
        out.push_back(wire[off] == 22 && len > 0 ? 1000 + wire[off + 5] : wire[off]);
        off += 5 + len;
    }
    if (off != wire.size()) out.push_back(-1);
    return out;
}

class ServerEvents : public ServerFixture {
protected:
    // A pair whose server writes through a recording channel into sw.
    void recorded_pair() {
        end();
        if (writes.to != nullptr) R_BIO_free(writes.to);
        writes = Writes();
        c = R_SSL_new(cctx);
        s = R_SSL_new(sctx);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(s, nullptr);
        cr = R_BIO_new_mem();
        cw = R_BIO_new_mem();
        sr = R_BIO_new_mem();
        sw = R_BIO_new_mem();
        writes.to = sw;  // the test's: the server writes through out
        R_BIO* out = nullptr;
        ASSERT_EQ(R_BIO_new_callback(nullptr, no_read, keep_write, &writes, &out), 0);
        R_SSL_set_bio(c, cr, cw);
        R_SSL_set_bio(s, sr, out);
        R_SSL_set_connect_state(c);
        R_SSL_set_accept_state(s);
    }
    void TearDown() override {
        R_SSL_CTX_set_info_callback(sctx, nullptr);
        end();
        if (writes.to != nullptr) R_BIO_free(writes.to);
        writes.to = nullptr;
        ServerFixture::TearDown();
    }
    Writes writes;
};

TEST_F(ServerEvents, TheInformationCallbackFollowsAFullAndAResumedHandshake) {
    R_SSL_CTX_set_info_callback(sctx, note_event);
    for (int resumed = 0; resumed < 2; ++resumed) {
        SCOPED_TRACE(resumed);
        R_SSL_SESSION* kept = resumed ? ssl_get1_session(c) : nullptr;
        g_events.clear();
        pair();
        if (kept != nullptr) ssl_set_session(c, kept);
        ssl_session_free(kept);
        ASSERT_TRUE(pump()) << errors;
        EXPECT_EQ(ssl_srvr_session_reused(s), resumed);
        ASSERT_GE(g_events.size(), 4u);
        // Start once, in the state the connection was put in.
        EXPECT_EQ(g_events.front().where, R_SSL_CB_HANDSHAKE_START);
        EXPECT_EQ(g_events.front().value, 1);
        EXPECT_NE(g_events.front().state & SSL_ST_ACCEPT, 0);
        int starts = 0, dones = 0, waits = 0;
        std::vector<int> left;
        for (const Event& e : g_events) {
            if (e.where == R_SSL_CB_HANDSHAKE_START) ++starts;
            if (e.where == R_SSL_CB_HANDSHAKE_DONE) ++dones;
            if (e.where == R_SSL_CB_ACCEPT_LOOP) {
                EXPECT_EQ(e.value, 1);
                left.push_back(e.state);
            }
            if (e.where == R_SSL_CB_ACCEPT_EXIT && e.value != 1) {
                // Waiting for the client's next flight: the handshake call returned -1.
                EXPECT_EQ(e.value, -1);
                ++waits;
            }
            EXPECT_TRUE(e.where == R_SSL_CB_HANDSHAKE_START || e.where == R_SSL_CB_HANDSHAKE_DONE ||
                        e.where == R_SSL_CB_ACCEPT_LOOP || e.where == R_SSL_CB_ACCEPT_EXIT)
                << std::hex << e.where;
        }
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(dones, 1);
        EXPECT_GE(waits, 1);
        // The states left include reading the ClientHello, sending ServerHello, ChangeCipherSpec and Finished;
        // a full handshake also sends ServerHelloDone and reads the key exchange, a resumed one neither.
        auto has = [&](int st) { return std::find(left.begin(), left.end(), st) != left.end(); };
        EXPECT_TRUE(has(0x2110));
        EXPECT_TRUE(has(0x2130));
        EXPECT_TRUE(has(0x21D0));
        EXPECT_TRUE(has(0x21E0));
        EXPECT_TRUE(has(0x21C0));
        EXPECT_EQ(has(0x2170), !resumed);
        EXPECT_EQ(has(0x2190), !resumed);
        // Done, then the exit with 1, last.
        ASSERT_GE(g_events.size(), 2u);
        EXPECT_EQ(g_events[g_events.size() - 2].where, R_SSL_CB_HANDSHAKE_DONE);
        EXPECT_EQ(g_events.back().where, R_SSL_CB_ACCEPT_EXIT);
        EXPECT_EQ(g_events.back().value, 1);
        EXPECT_EQ(g_events.back().state, 3);
    }
}

TEST_F(ServerEvents, AFailedHandshakeExitsWithItsResult) {
    R_SSL_CTX_set_info_callback(sctx, note_event);
    g_events.clear();
    pair();
    const unsigned char junk[] = {22, 3, 3, 0, 4, 1, 0, 0, 0};  // a ClientHello of no body
    R_BIO_write(sr, junk, sizeof junk);
    int ret = R_SSL_do_handshake(s);
    EXPECT_LE(ret, 0);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back().where, R_SSL_CB_ACCEPT_EXIT);
    EXPECT_EQ(g_events.back().value, ret);
    for (const Event& e : g_events) EXPECT_NE(e.where, R_SSL_CB_HANDSHAKE_DONE);
}

TEST_F(ServerEvents, EachServerFlightLeavesInOneWrite) {
    struct Case {
        const char* suites;
        std::vector<int> full; /* the first flight's records */
    } cases[] = {
        {"ECDHE-RSA-AES128-GCM-SHA256", {1002, 1011, 1012, 1014}},
        {"AES128-SHA", {1002, 1011, 1014}},
        {"EDH-DSS-AES128-SHA", {1002, 1011, 1012, 1014}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.suites);
        R_SSL_SESSION* kept = nullptr;
        for (int resumed = 0; resumed < 2; ++resumed) {
            recorded_pair();
            ASSERT_EQ(ssl_set_cipher_list(c, k.suites), 1);
            ASSERT_EQ(ssl_set_cipher_list(s, k.suites), 1);  // RSA key exchange is no default
            if (kept != nullptr) ssl_set_session(c, kept);
            ASSERT_EQ(R_SSL_do_handshake(c), -1);
            Bytes hello = drain(cw);
            R_BIO_write(sr, hello.data(), static_cast<int>(hello.size()));
            ASSERT_EQ(R_SSL_get_error(s, R_SSL_do_handshake(s)), R_SSL_ERROR_WANT_READ);
            ASSERT_EQ(writes.each.size(), 1u);
            std::vector<int> types = record_types(writes.each[0]);
            if (!resumed) {
                EXPECT_EQ(types, k.full);
            } else {
                // ServerHello, ChangeCipherSpec, then the encrypted Finished.
                ASSERT_EQ(types.size(), 3u);
                EXPECT_EQ(types[0], 1002);
                EXPECT_EQ(types[1], 20);
                EXPECT_EQ(types[2] / 1000, 1);
            }
            ASSERT_TRUE(pump()) << errors;
            EXPECT_EQ(ssl_srvr_session_reused(s), resumed);
            // The full handshake's last flight, ChangeCipherSpec and Finished, in one write too.
            if (!resumed) {
                ASSERT_EQ(writes.each.size(), 2u);
                std::vector<int> last = record_types(writes.each[1]);
                ASSERT_EQ(last.size(), 2u);
                EXPECT_EQ(last[0], 20);
            }
            // The buffering is gone once the handshake is done: application data leaves at once.
            size_t before = writes.each.size();
            EXPECT_TRUE(send(s, sw, c, cr, 100));
            EXPECT_EQ(writes.each.size(), before + 1);
            if (kept == nullptr) kept = ssl_get1_session(c);
        }
        ssl_session_free(kept);
    }
}

}  // namespace
}  // namespace tls_server_test
