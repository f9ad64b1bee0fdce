// What a caller can ask of the record layer beyond plain reads and writes:
// partial writes, retried writes from a moved buffer, read-ahead, the
// information, message and record callbacks, the plaintext limit an agreed
// max_fragment_length sets, and the provider hint on the record keys.

#include <algorithm>

#include "record_peer.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_mfl.h"
#include "toolkit/tls/tls_test_util.h"

namespace rec_test {
namespace {

// A client and a server of ours keyed with the same secret, each over memory channels.
class Pair {
public:
    // Sets up both ends without keys and without a handshake. Keying is a separate step so that a
    // test can first change settings that matter when the keys are made.
    Pair(R_LIB_CTX* lib, const R_SSL_CIPHER* c) {
        sctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        cctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        srv = R_SSL_new(sctx);
        cli = R_SSL_new(cctx);
        srv_in = R_BIO_new_mem();
        srv_out = R_BIO_new_mem();
        cli_in = R_BIO_new_mem();
        cli_out = R_BIO_new_mem();
        R_SSL_set_bio(srv, srv_in, srv_out);
        R_SSL_set_bio(cli, cli_in, cli_out);
        srv->server = 1;
        srv->state = 3;
        cli->state = 3;
        cipher = c;
    }
    // Both ends must get the same three values, or neither could open the other's records. To be
    // called once per Pair, before the first read or write.
    void key() {
        Bytes master = pattern(48, 1), cr = pattern(32, 2), sr = pattern(32, 3);
        EXPECT_EQ(ssl_rec_set_session_keys(srv, cipher, master.data(), cr.data(), sr.data()), 1);
        EXPECT_EQ(ssl_rec_set_session_keys(cli, cipher, master.data(), cr.data(), sr.data()), 1);
    }
    ~Pair() {
        R_SSL_free(srv);
        R_SSL_free(cli);
        R_SSL_CTX_free(sctx);
        R_SSL_CTX_free(cctx);
    }
    // A copy would free the same connections and contexts twice.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // Reads from conn until n bytes arrived or a read fails; what was read.
    static Bytes read_all(R_SSL* conn, size_t n) {
        // One byte more than asked for, so that surplus data shows: if 301 bytes arrive where 300
        // are expected, the result is longer and the caller's comparison fails.
        Bytes got(n + 1);
        size_t have = 0;
        while (have < n) {
            int r = R_SSL_read(conn, got.data() + have, static_cast<int>(got.size() - have));
            // End of stream and errors both end the loop. The caller gets the shorter result, and
            // the error stays in place for it to look at.
            if (r <= 0) break;
            have += static_cast<size_t>(r);
        }
        got.resize(have);
        return got;
    }

    R_SSL_CTX *sctx = nullptr, *cctx = nullptr;
    R_SSL *srv = nullptr, *cli = nullptr;
    R_BIO *srv_in = nullptr, *srv_out = nullptr, *cli_in = nullptr, *cli_out = nullptr;
    const R_SSL_CIPHER* cipher = nullptr;
};

// Gives the client an agreed max_fragment_length of code, as the ServerHello check leaves it.
void agree_max_fragment(R_SSL* s, int code) {
    TLS_EXT* e = nullptr;
    // A failed ASSERT here returns only from this helper, so a caller that depends on the
    // agreement has to look at HasFatalFailure().
    ASSERT_EQ(TLS_EXT_TRUNCATED_MAX_FRAGMENT_SIZE_CREATE(code, nullptr, &e), 0);
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, e), 0);
    const unsigned char answer = static_cast<unsigned char>(code);
    int alert = 0;
    // Plays the server's one-byte answer, which must repeat the offered code. Success is 1 here,
    // whereas the two calls above report it with 0.
    ASSERT_EQ(tls_ext_max_fragment_answer(s, &answer, 1, &alert), 1);
}

class RecordModes : public RecordFixture {};

TEST_F(RecordModes, PartialWriteReturnsAfterEachRecord) {
    Pair p(lib, suite("ECDHE-RSA-AES128-GCM-SHA256"));
    p.key();
    const Bytes data = pattern(40000, 4);
    // Without the mode the whole buffer goes out in one call.
    ASSERT_EQ(R_SSL_write(p.cli, data.data(), 40000), 40000);
    feed(p.srv_in, drain(p.cli_out));
    EXPECT_EQ(Pair::read_all(p.srv, 40000), data);

    // The call returns the modes now in force, so the equality also shows that no other mode was
    // on.
    EXPECT_EQ(R_SSL_set_mode(p.cli, R_SSL_MODE_PARTIAL_WRITE), R_SSL_MODE_PARTIAL_WRITE);
    std::vector<int> returned;
    size_t sent = 0;
    while (sent < data.size()) {
        // The caller moves on by what the last call returned. Going back to the start or skipping
        // ahead would show up in the comparison of all 40000 bytes below.
        int n = R_SSL_write(p.cli, data.data() + sent, static_cast<int>(data.size() - sent));
        ASSERT_GT(n, 0);
        returned.push_back(n);
        sent += static_cast<size_t>(n);
    }
    // 40000 = 16384 + 16384 + 7232: each call stops after one full record, and the last one sends
    // the rest.
    EXPECT_EQ(returned, (std::vector<int>{16384, 16384, 7232}));
    feed(p.srv_in, drain(p.cli_out));
    EXPECT_EQ(Pair::read_all(p.srv, 40000), data) << "each call's bytes follow the last call's, none twice";
    EXPECT_EQ(R_SSL_clear_mode(p.cli, R_SSL_MODE_PARTIAL_WRITE), 0u);
}

TEST_F(RecordModes, ABlockedWriteMayBeRetriedFromAMovedBufferOnlyInItsMode) {
    for (bool moving : {false, true}) {
        SCOPED_TRACE(moving ? "moving buffer" : "fixed buffer");
        Pair p(lib, suite("AES128-SHA256"));
        p.key();
        std::vector<std::string> chunks;
        bool blocked = true;
        R_BIO* sink = tls_test::new_sink(&chunks, &blocked);
        ASSERT_NE(sink, nullptr);
        R_SSL_set_bio(p.cli, R_BIO_new_mem(), sink);
        // Without this mode a retry is recognised by the address of its buffer, so the same bytes
        // elsewhere are refused.
        if (moving) R_SSL_set_mode(p.cli, R_SSL_MODE_MOVING_WRITE_BUFFER);
        Bytes first = pattern(300, 5);
        EXPECT_EQ(R_SSL_write(p.cli, first.data(), 300), -1);
        EXPECT_EQ(R_SSL_get_error(p.cli, -1), R_SSL_ERROR_WANT_WRITE);
        // Clears the queue so that last_reason() below can only come from the retry.
        R_SSL_ERR_clear();
        // The caller's buffer moved: the same bytes at another address.
        Bytes moved = first;
        // first is still alive, so moved is sure to have a different address.
        blocked = false;
        int ret = R_SSL_write(p.cli, moved.data(), 300);
        if (!moving) {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(last_reason(), R_SSL_R_BAD_WRITE_RETRY);
            continue;
        }
        ASSERT_EQ(ret, 300);
        Bytes wire;
        // The sink may have taken the record in several writes, so the pieces are joined before
        // they are fed to the server.
        for (const std::string& c : chunks) wire.insert(wire.end(), c.begin(), c.end());
        feed(p.srv_in, wire);
        EXPECT_EQ(Pair::read_all(p.srv, 300), first);
    }
}

TEST_F(RecordModes, ReadAheadTakesWhatTheChannelHolds) {
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read-ahead" : "record by record");
        Pair p(lib, suite("ECDHE-RSA-AES256-GCM-SHA384"));
        p.key();
        // The setting belongs to the reading end; the writer's records are the same either way.
        R_SSL_set_read_ahead(p.srv, ahead ? 1 : 0);
        EXPECT_EQ(R_SSL_get_read_ahead(p.srv), ahead ? 1 : 0);
        const Bytes a = pattern(1000, 6), b = pattern(1000, 7), c = pattern(1000, 8);
        for (const Bytes* d : {&a, &b, &c}) ASSERT_EQ(R_SSL_write(p.cli, d->data(), 1000), 1000);
        feed(p.srv_in, drain(p.cli_out));
        // Each record takes 5 + 8 + 1000 + 16 = 1029 bytes, so 3087 are waiting. Record by record,
        // the first read takes 1029 and the next header of 5, leaving 2053; with read-ahead it
        // takes them all.
        const long before = R_BIO_ctrl(p.srv_in, R_BIO_CTRL_PENDING, 0, nullptr);
        unsigned char buf[1000];
        ASSERT_EQ(R_SSL_read(p.srv, buf, 1000), 1000);
        EXPECT_EQ(Bytes(buf, buf + 1000), a);
        const long left = R_BIO_ctrl(p.srv_in, R_BIO_CTRL_PENDING, 0, nullptr);
        if (ahead) {
            EXPECT_EQ(left, 0) << "one channel read took all three records";
        } else {
            // One record and the next header.
            EXPECT_EQ(before - left, 5 + 1000 + 8 + 16 + 5);
        }
        // The channel is already empty in the read-ahead case, so the other two records have to
        // come from the connection's own buffer.
        EXPECT_EQ(Pair::read_all(p.srv, 2000), ([&] {
                      Bytes bc = b;
                      bc.insert(bc.end(), c.begin(), c.end());
                      return bc;
                  }()));
    }
}

// With read-ahead one channel read takes several records; whatever the
// caller's buffer (smaller than a record, exactly one record's data, several
// records) and however the bytes arrive, every record comes out whole and in
// order.
TEST_F(RecordModes, ReadAheadDeliversEveryRecordWhateverTheReadSize) {
    const std::vector<size_t> sizes = {16384, 16384, 1, 16384, 700, 16384, 16384, 16384, 5, 16384, 16384};
    constexpr size_t kFullRecordWire = 5 + 16384 + 8 + 16; /* header, data, explicit nonce, tag */
    // The sizes are far below a record, exactly one full record's data, and more than three
    // records.
    for (const size_t buffer : {size_t{100}, size_t{16384}, size_t{3 * 16384 + 7}}) {
        // Piece 0 feeds the whole wire before the first read. Pieces of 7001 bytes are less than
        // half of a full record's 16413, so reads keep stopping in the middle of a record.
        for (const size_t piece : {size_t{0}, size_t{7001}}) {
            SCOPED_TRACE("buffer " + std::to_string(buffer) + ", pieces of " + std::to_string(piece));
            Pair p(lib, suite("ECDHE-RSA-AES256-GCM-SHA384"));
            p.key();
            R_SSL_set_read_ahead(p.srv, 1);
            Bytes sent;
            for (size_t i = 0; i < sizes.size(); ++i) {
                const Bytes d = pattern(sizes[i], static_cast<unsigned>(i + 20));
                // No size is above 16384, so each write makes exactly one record.
                ASSERT_EQ(R_SSL_write(p.cli, d.data(), static_cast<int>(d.size())), static_cast<int>(d.size()));
                sent.insert(sent.end(), d.begin(), d.end());
            }
            const Bytes wire = drain(p.cli_out);
            size_t fed = 0;
            if (piece == 0) {
                feed(p.srv_in, wire);
                fed = wire.size();
            }
            Bytes got, buf(buffer);
            bool first = true;
            while (got.size() < sent.size()) {
                const int n = R_SSL_read(p.srv, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) {
                    ASSERT_EQ(R_SSL_get_error(p.srv, n), R_SSL_ERROR_WANT_READ);
                    // Wanting more input when all of it has been fed would mean that a record was
                    // lost in the read buffer; without this check the loop would never end.
                    ASSERT_LT(fed, wire.size()) << "waits with every byte fed";
                    // The last piece is shorter, so that the range does not run past the end of
                    // wire.
                    const size_t take = std::min(piece, wire.size() - fed);
                    feed(p.srv_in,
                         Bytes(wire.begin() + static_cast<long>(fed), wire.begin() + static_cast<long>(fed + take)));
                    fed += take;
                    continue;
                }
                // A read returns data from one record at most, even when the caller's buffer has
                // room for three.
                ASSERT_LE(static_cast<size_t>(n), std::min(buffer, size_t{16384}));
                got.insert(got.end(), buf.begin(), buf.begin() + n);
                if (first && piece == 0) {
                    // Only the first read of a fully fed channel tells how much one channel read
                    // takes; later reads may be served from what is already buffered.
                    const auto unread = static_cast<size_t>(R_BIO_ctrl(p.srv_in, R_BIO_CTRL_PENDING, 0, nullptr));
                    EXPECT_GE(fed - unread, 3 * kFullRecordWire) << "the first channel read took several records";
                }
                first = false;
            }
            EXPECT_EQ(got, sent);
            // After the last byte nothing may be left over, neither data nor a half-read record
            // counted as data.
            EXPECT_EQ(R_SSL_pending(p.srv), 0);
        }
    }
}

// A record whose tag fails behind good ones read ahead with them: the good
// ones are delivered, the bad one fails and not a byte of its plaintext is
// left in the caller's buffer, whether it was opened in the read buffer (a
// caller's buffer smaller than the record) or in the caller's own.
TEST_F(RecordModes, ABadTagReadAheadReleasesNothingOfItsRecord) {
    const Bytes a = pattern(16384, 31), b = pattern(3000, 32), c = pattern(16384, 33);
    // The buffer of 1000 is smaller than the bad record's 16384 bytes, the second fits it exactly
    // and the third has room to spare, so both ways of opening a record are taken.
    for (const size_t buffer : {size_t{1000}, size_t{16384}, size_t{3 * 16384}}) {
        SCOPED_TRACE(buffer);
        Pair p(lib, suite("ECDHE-RSA-AES128-GCM-SHA256"));
        p.key();
        R_SSL_set_read_ahead(p.srv, 1);
        for (const Bytes* d : {&a, &b, &c})
            ASSERT_EQ(R_SSL_write(p.cli, d->data(), static_cast<int>(d->size())), static_cast<int>(d->size()));
        Bytes wire = drain(p.cli_out);
        // The tag ends the record and c was written last, so this spoils c alone; a and b stay
        // valid in front of it.
        wire.back() ^= 0x01; /* the last record's tag */
        feed(p.srv_in, wire);
        Bytes expected = a;
        expected.insert(expected.end(), b.begin(), b.end());
        // Asks for exactly the bytes of a and b, so the bad record is left for the read below.
        EXPECT_EQ(Pair::read_all(p.srv, expected.size()), expected);
        // The 0xEE fill makes bytes that were never touched different from bytes that were wiped
        // to zero.
        Bytes buf(buffer, 0xEE);
        const int n = R_SSL_read(p.srv, buf.data(), static_cast<int>(buf.size()));
        EXPECT_LT(n, 0);
        EXPECT_EQ(R_SSL_get_error(p.srv, n), R_SSL_ERROR_SSL);
        // Counts places that hold the plaintext of c. Bytes of c equal to 0 or 0xEE are left out,
        // as they look the same as the wipe or the fill.
        size_t leaked = 0;
        for (size_t i = 0; i < buf.size() && i < c.size(); ++i)
            leaked += buf[i] == c[i] && c[i] != 0 && c[i] != 0xEE ? 1 : 0;
        EXPECT_EQ(leaked, 0u);
        // Stricter than the count above: any value other than the fill or zero fails, including
        // wrongly decrypted bytes that do not match c.
        EXPECT_EQ(std::count_if(buf.begin(), buf.end(), [](unsigned char v) { return v != 0 && v != 0xEE; }), 0)
            << "the buffer holds only what the caller put there, or the wipe";
        EXPECT_EQ(R_SSL_pending(p.srv), 0);
    }
}

// One list for each kind of callback, in the order of the calls, so a test compares number, order
// and values at once.
struct Events {
    std::vector<std::pair<int, int>> info, msg, rec;
    const R_SSL* conn = nullptr;
};
// The information and message callbacks get no argument of the caller's, so they find their list
// through this pointer. It must be set before either can run.
Events* g_events = nullptr;

void on_info(const R_SSL*, int where, int value) { g_events->info.emplace_back(where, value); }
void on_msg(const R_SSL*, int where, int value) { g_events->msg.emplace_back(where, value); }
// arg is the pointer given when the callback was registered and must be an Events; two connections
// can therefore keep separate lists.
void on_record(R_SSL*, int code, int value, void* arg) { static_cast<Events*>(arg)->rec.emplace_back(code, value); }
// Stores the code negated, so that a call to the context's callback in place of the connection's
// own cannot pass for the right one.
void on_info_other(const R_SSL*, int where, int) { g_events->info.emplace_back(-where, 0); }

TEST_F(RecordModes, AlertsReachTheInformationAndMessageCallbacks) {
    Events ev;
    g_events = &ev;
    Pair p(lib, suite("AES256-SHA256"));
    p.key();
    // The context's callbacks serve a connection without its own.
    R_SSL_CTX_set_info_callback(p.cctx, on_info);
    R_SSL_CTX_set_msg_callback(p.cctx, on_msg);
    R_SSL_CTX_set_info_callback(p.sctx, on_info_other);
    // The server has callbacks on both its context and itself, and its own must win; the client
    // has them only on its context.
    R_SSL_set_info_callback(p.srv, on_info);
    R_SSL_set_msg_callback(p.srv, on_msg);
    // A warning alert out of the client, read by the server.
    ASSERT_EQ(ssl3_send_alert(p.cli, SSL3_AL_WARNING, 90), 2);
    feed(p.srv_in, drain(p.cli_out));
    // The value is the level shifted left by 8 with the description below it: 1 << 8 | 90 is 346.
    const std::pair<int, int> sent = {R_SSL_CB_WRITE_ALERT, 1 << 8 | 90};
    const std::pair<int, int> read = {R_SSL_CB_READ_ALERT, 1 << 8 | 90};
    // The server has not read yet, so only the client's sending is in the lists.
    EXPECT_EQ(ev.info, (std::vector<std::pair<int, int>>{sent}));
    EXPECT_EQ(ev.msg, (std::vector<std::pair<int, int>>{sent}));
    // Assigns to the same object, so g_events stays valid.
    ev = Events{};
    // A record then sits behind the alert: the server reads past the warning.
    Bytes d = pattern(10, 1);
    ASSERT_EQ(R_SSL_write(p.cli, d.data(), 10), 10);
    feed(p.srv_in, drain(p.cli_out));
    EXPECT_EQ(Pair::read_all(p.srv, 10), d);
    EXPECT_EQ(ev.info, (std::vector<std::pair<int, int>>{read})) << "the server's own callback, not its context's";
    EXPECT_EQ(ev.msg, (std::vector<std::pair<int, int>>{read}));
    ev = Events{};
    // A fatal alert of the server, read by the client.
    ASSERT_EQ(ssl3_send_alert(p.srv, SSL3_AL_FATAL, 40), 2);
    feed(p.cli_in, drain(p.srv_out));
    unsigned char buf[16];
    EXPECT_EQ(R_SSL_read(p.cli, buf, sizeof buf), -1);
    // Level 2 with description 40 gives 552. The server's write comes first, then the client's
    // read, both through the one shared list.
    const std::vector<std::pair<int, int>> want = {{R_SSL_CB_WRITE_ALERT, 2 << 8 | 40},
                                                   {R_SSL_CB_READ_ALERT, 2 << 8 | 40}};
    EXPECT_EQ(ev.info, want);
    EXPECT_EQ(ev.msg, want);
    // ev is a local of this test, so the global must not keep pointing to it afterwards.
    g_events = nullptr;
}

TEST_F(RecordModes, TheRecordCallbackSeesEveryApplicationRecordBothWays) {
    Events cli_ev, srv_ev;
    Pair p(lib, suite("ECDHE-RSA-AES128-SHA256"));
    p.key();
    // The client is served through its context and the server by its own setting, each with its
    // own list, so both ways of registering are used.
    R_SSL_CTX_set_record_callback(p.cctx, on_record, &cli_ev);
    R_SSL_set_record_callback(p.srv, on_record, &srv_ev);
    const Bytes data = pattern(20000, 2);
    ASSERT_EQ(R_SSL_write(p.cli, data.data(), 20000), 20000);
    EXPECT_EQ(cli_ev.rec,
              (std::vector<std::pair<int, int>>{{R_SSL_RECORD_CB_WRITE, 16384}, {R_SSL_RECORD_CB_WRITE, 3616}}));
    feed(p.srv_in, drain(p.cli_out));
    unsigned char buf[10000];
    ASSERT_EQ(R_SSL_read(p.srv, buf, 10000), 10000);
    // Writes are reported once per record, reads once per call: the first record of 16384 is
    // reported as 10000 and then 6384.
    ASSERT_EQ(R_SSL_read(p.srv, buf, 10000), 6384);
    ASSERT_EQ(R_SSL_read(p.srv, buf, 10000), 3616);
    EXPECT_EQ(srv_ev.rec,
              (std::vector<std::pair<int, int>>{
                  {R_SSL_RECORD_CB_READ, 10000}, {R_SSL_RECORD_CB_READ, 6384}, {R_SSL_RECORD_CB_READ, 3616}}));
    // A blocked write is reported with its result too.
    std::vector<std::string> chunks;
    bool blocked = true;
    // From here on the client's output goes to the sink, and p.cli_out is no longer its channel.
    R_SSL_set_bio(p.cli, R_BIO_new_mem(), tls_test::new_sink(&chunks, &blocked));
    cli_ev.rec.clear();
    EXPECT_EQ(R_SSL_write(p.cli, data.data(), 100), -1);
    EXPECT_EQ(cli_ev.rec, (std::vector<std::pair<int, int>>{{R_SSL_RECORD_CB_WRITE, -1}}));
}

TEST_F(RecordModes, AnAgreedMaxFragmentLengthBoundsTheClientsRecords) {
    // The limit is 256 shifted left by the code: code 1 gives 512 and code 4 gives 4096.
    struct Case {
        int code;
        int limit;
    } const cases[] = {{1, 512}, {2, 1024}, {3, 2048}, {4, 4096}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        Pair p(lib, suite("ECDHE-RSA-AES128-GCM-SHA256"));
        p.key();
        // Only the client has the agreement. The server keeps the standard limit, which is what
        // lets it send an oversized record further down.
        agree_max_fragment(p.cli, k.code);
        if (HasFatalFailure()) return;
        EXPECT_EQ(tls_ext_max_fragment_len(p.cli), k.limit);
        // The client's own records keep to the limit.
        const Bytes data = pattern(static_cast<size_t>(3 * k.limit + 7), 3);
        ASSERT_EQ(R_SSL_write(p.cli, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        std::vector<Record> recs = split_records(drain(p.cli_out));
        // 3 * limit + 7 bytes make three full records and one of 7. A looser limit would give
        // fewer records, a tighter one more.
        ASSERT_EQ(recs.size(), 4u);
        // The body also holds 8 bytes of nonce and 16 of tag, which do not count towards the
        // limit.
        for (const Record& r : recs) EXPECT_LE(r.body.size(), static_cast<size_t>(k.limit + 8 + 16));
        // A record of exactly the limit is read; one byte more is record_overflow.
        for (int extra : {0, 1}) {
            const Bytes d = pattern(static_cast<size_t>(k.limit + extra), 9);
            ASSERT_EQ(ssl3_write_bytes(p.srv, SSL3_RT_APPLICATION_DATA, d.data(), static_cast<int>(d.size())),
                      static_cast<int>(d.size()));
            feed(p.cli_in, drain(p.srv_out));
            // The buffer has room for the extra byte too, so a refusal cannot come from a lack of
            // space.
            Bytes got(d.size());
            int n = R_SSL_read(p.cli, got.data(), static_cast<int>(got.size()));
            if (extra == 0) {
                EXPECT_EQ(n, k.limit);
                EXPECT_EQ(got, d);
            } else {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(last_reason(), R_SSL_R_DATA_LENGTH_TOO_LONG);
                // The client's output was emptied after its own writes, so the one record left
                // there is the alert for the oversized record.
                std::vector<Record> alert = split_records(drain(p.cli_out));
                ASSERT_EQ(alert.size(), 1u);
                EXPECT_EQ(alert[0].type, SSL3_RT_ALERT);
            }
        }
    }
}

TEST_F(RecordModes, AnOfferWithoutAnswerAndAServerLeaveTheStandardLimit) {
    Pair p(lib, suite("ECDHE-RSA-AES128-GCM-SHA256"));
    p.key();
    // Offered, never answered.
    TLS_EXT* e = nullptr;
    ASSERT_EQ(TLS_EXT_TRUNCATED_MAX_FRAGMENT_SIZE_CREATE(1, nullptr, &e), 0);
    ASSERT_EQ(R_SSL_set_info(p.cli, R_SSL_INFO_ADD_EXT, e), 0);
    // 0 stands for no agreed limit: the offer alone must change nothing until an answer has been
    // checked.
    EXPECT_EQ(tls_ext_max_fragment_len(p.cli), 0);
    // A server ignores the extension for what it reads.
    agree_max_fragment(p.srv, 1);
    const Bytes big = pattern(16384, 4);
    // Each direction is tried, so each end both writes and reads a full record.
    for (R_SSL* from : {p.srv, p.cli}) {
        R_SSL* to = from == p.srv ? p.cli : p.srv;
        R_BIO* in = from == p.srv ? p.cli_in : p.srv_in;
        R_BIO* out = from == p.srv ? p.srv_out : p.cli_out;
        ASSERT_EQ(ssl3_write_bytes(from, SSL3_RT_APPLICATION_DATA, big.data(), 16384), 16384);
        Bytes wire = drain(out);
        // A sender that kept to 512 bytes would have split this into 32 records.
        ASSERT_EQ(split_records(wire).size(), 1u);
        feed(in, wire);
        EXPECT_EQ(Pair::read_all(to, 16384), big);
    }
    // Codes outside 1 to 4 make no offer.
    for (int code : {0, 5, 255}) {
        TLS_EXT* bad = nullptr;
        // The pointer must stay null on failure, so there is nothing for the caller to free.
        EXPECT_EQ(TLS_EXT_TRUNCATED_MAX_FRAGMENT_SIZE_CREATE(code, nullptr, &bad), R_ERROR_BAD_VALUE) << code;
        EXPECT_EQ(bad, nullptr);
    }
}

TEST_F(RecordModes, TheRecordKeysCarryTheProviderHint) {
    const unsigned char hint[] = "provider-b";
    for (int which : {R_SSL_INFO_SETTING_1, R_SSL_INFO_SETTING_2}) {
        SCOPED_TRACE(which);
        Pair p(lib, suite("AES128-SHA256"));
        // The length leaves out the string's closing zero, so the hint is 10 bytes. The cast is
        // needed only because R_ITEM holds a non-const pointer.
        R_ITEM item = {sizeof hint - 1, const_cast<unsigned char*>(hint)};
        ASSERT_EQ(R_SSL_set_info(p.cli, which, &item), 0);
        // Called after the hint is set, because the keys are made in this call and take the hint
        // with them.
        p.key();
        SSL_REC* r = ssl_rec_get(p.cli);
        ASSERT_NE(r, nullptr);
        // Reading and writing use separate keys, and both must carry the hint.
        for (R_SKEY* key : {r->rd.key, r->wr.key}) {
            ASSERT_NE(key, nullptr);
            R_ITEM got = {0, nullptr};
            // The first setting is found on the key under 20019 and the second under 20020.
            const int id = which == R_SSL_INFO_SETTING_1 ? 20019 : 20020;
            ASSERT_EQ(R_SKEY_get_info(key, id, &got), 0);
            EXPECT_EQ(Bytes(got.data, got.data + got.len), Bytes(hint, hint + sizeof hint - 1));
            // The other id must find nothing, so the two settings cannot be mixed up.
            EXPECT_NE(R_SKEY_get_info(key, id == 20019 ? 20020 : 20019, &got), 0);
        }
        // A connection without hint gives its keys none.
        SSL_REC* rs = ssl_rec_get(p.srv);
        R_ITEM none = {0, nullptr};
        EXPECT_NE(R_SKEY_get_info(rs->wr.key, 20019, &none), 0);
        // Records still pass under the keys.
        Bytes d = pattern(100, 5);
        // The client's keys have a hint and the server's have none, so this shows that the hint
        // does not change the key bytes.
        ASSERT_EQ(R_SSL_write(p.cli, d.data(), 100), 100);
        feed(p.srv_in, drain(p.cli_out));
        EXPECT_EQ(Pair::read_all(p.srv, 100), d);
    }
}

}  // namespace
}  // namespace rec_test
