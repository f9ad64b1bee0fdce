// The record reader and writer on their own: CBC records of every padding,
// forged bad padding and bad MACs, empty and oversized records, alerts and
// post-handshake messages, GCM fragments too short to hold nonce and tag.

#include "record_forge.h"
#include "toolkit/tls/tls_test_util.h"

namespace rec_test {
namespace {

// Runs the record reader and writer over in-memory channels with no handshake. Loop builds a
// client and a server of the same version and, when asked, gives both the same keys from fixed
// byte patterns. A test either lets the client write or has CbcForge build a record from the same
// secrets, puts the bytes on the server's input and checks the return value, the error reason and
// sometimes the alert sent back. The two ends are not linked, so bytes cross only when a test
// drains one channel and feeds the other. Most cases use a fresh Loop, because sequence numbers,
// limits and a failed connection carry over from record to record.
constexpr int kReasonBadMac = R_SSL_R_BAD_MAC_DECODE;

// Two connections of ours keyed with the same secret: a client and a server.
class Loop {
public:
    // No messages are exchanged: state is set to 3 by hand on both ends and the keys are put in
    // directly. With keyed false the records stay in the clear, and c may then be null since it is
    // not looked at.
    Loop(R_LIB_CTX* lib, int version, const R_SSL_CIPHER* c, bool keyed = true) {
        sctx_ = R_SSL_CTX_new(lib, server_method(version));
        cctx_ = R_SSL_CTX_new(lib, version == R_TLS1_VERSION     ? R_SSL_TLS10_client_method()
                                   : version == R_TLS1_1_VERSION ? R_SSL_TLS11_client_method()
                                   : version == R_SSL3_VERSION   ? R_SSL_SSL3_client_method()
                                                                 : R_SSL_TLS12_client_method());
        // For SSL3 the context from server_method() is dropped and replaced. This must happen
        // before srv is made from sctx_.
        if (version == R_SSL3_VERSION) {
            R_SSL_CTX_free(sctx_);
            sctx_ = R_SSL_CTX_new(lib, R_SSL_SSL3_server_method());
        }
        srv = R_SSL_new(sctx_);
        cli = R_SSL_new(cctx_);
        srv_in = R_BIO_new_mem();
        srv_out = R_BIO_new_mem();
        cli_in = R_BIO_new_mem();
        cli_out = R_BIO_new_mem();
        // Loop keeps the four channel pointers only to feed and drain them; its destructor frees
        // the connections and contexts, not the channels.
        R_SSL_set_bio(srv, srv_in, srv_out);
        R_SSL_set_bio(cli, cli_in, cli_out);
        srv->server = 1;
        cli->server = 0;
        srv->state = 3;
        cli->state = 3;
        // These are members, not locals, so that a test can hand the same values to CbcForge and
        // get the same record keys.
        master = pattern(48, 1);
        cr = pattern(32, 2);
        sr = pattern(32, 3);
        if (keyed) {
            // EXPECT is used because the ASSERT macros return from the function, which a
            // constructor does not allow.
            EXPECT_EQ(ssl_rec_set_session_keys(srv, c, master.data(), cr.data(), sr.data()), 1);
            EXPECT_EQ(ssl_rec_set_session_keys(cli, c, master.data(), cr.data(), sr.data()), 1);
        }
    }
    ~Loop() {
        R_SSL_free(srv);
        R_SSL_free(cli);
        R_SSL_CTX_free(sctx_);
        R_SSL_CTX_free(cctx_);
    }
    // A copy would free the same connections and contexts a second time.
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Client writes a record of type; the bytes go to the server's input.
    void send(int type, const Bytes& data) {
        // ssl3_write_bytes takes the content type, so alerts, handshake bytes and unknown types
        // can be sent as well as data. A failed ASSERT leaves only this helper, before anything is
        // fed, and the calling test goes on.
        ASSERT_EQ(ssl3_write_bytes(cli, type, data.data(), static_cast<int>(data.size())),
                  static_cast<int>(data.size()));
        feed(srv_in, drain(cli_out));
    }
    // Cuts out down to the bytes read, so it can be compared directly with what was sent; an error
    // or end of stream leaves it empty. The default room is above 16384, so one read can take a
    // full record.
    int read(Bytes* out, int room = 20000) {
        out->assign(static_cast<size_t>(room), 0);
        int n = R_SSL_read(srv, out->data(), room);
        out->resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }
    // Records the server sent (alerts).
    std::vector<Record> server_output() { return split_records(drain(srv_out)); }

    R_SSL* srv = nullptr;
    R_SSL* cli = nullptr;
    R_BIO *srv_in = nullptr, *srv_out = nullptr, *cli_in = nullptr, *cli_out = nullptr;
    Bytes master, cr, sr;

private:
    R_SSL_CTX* sctx_ = nullptr;
    R_SSL_CTX* cctx_ = nullptr;
};

class RecordLayer : public RecordFixture {};

TEST_F(RecordLayer, CbcRecordsOfEveryPaddingLengthAreRead) {
    // The MACs of these suites are 20, 32 and 48 bytes long, so the start of the MAC falls at
    // different places for the same padding.
    for (const char* name : {"AES128-SHA", "AES256-SHA256", "ECDHE-RSA-AES256-SHA384"}) {
        SCOPED_TRACE(name);
        const R_SSL_CIPHER* c = suite(name);
        Loop l(lib, R_TLS1_2_VERSION, c);
        CbcForge f(c, l.master, l.cr, l.sr);
        // One Loop and one forge carry all 256 records. The MAC covers a sequence number that
        // counts records, so a single refused record would make the following ones fail too; hence
        // the ASSERTs below.
        for (int pad = 0; pad <= 255; ++pad) {
            // data + mac + pad + 1 is a whole number of blocks.
            size_t fixed = static_cast<size_t>(c->mac_size + pad + 1);
            // The first term fills up to the next multiple of 16 and the second adds a block,
            // giving 16 to 31 data bytes. With a 20-byte MAC and pad 0, fixed is 21, the gap is 11
            // and n is 27: 27 + 21 = 48, three blocks.
            size_t n = (16 - fixed % 16) % 16 + 16;
            Bytes d = pattern(n, static_cast<unsigned>(pad));
            feed(l.srv_in, f.record(23, d, pad));
            Bytes got;
            ASSERT_EQ(l.read(&got), static_cast<int>(n)) << pad << " " << std::hex << last_reason();
            ASSERT_EQ(got, d);
        }
    }
}

TEST_F(RecordLayer, BadPaddingAndBadMacFailAlike) {
    // Damaged padding and a damaged MAC must give the same reason and one alert each, so that the
    // peer cannot learn which of the two checks failed.
    const R_SSL_CIPHER* c = suite("AES128-SHA256");
    struct Case {
        const char* what;
        int pad;
        bool flip_mac;
        // Handed to the forge to damage the padding; it is -1 in the cases that damage the MAC
        // instead, so each record has exactly one defect.
        int bad_pad_at;
    } cases[] = {{"mac", 3, true, -1},
                 {"pad byte", 3, false, 2},
                 {"last of long pad", 200, false, 199},
                 {"pad length byte", 7, false, 0},
                 {"mac under long pad", 255, true, -1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Loop l(lib, R_TLS1_2_VERSION, c);
        CbcForge f(c, l.master, l.cr, l.sr);
        size_t fixed = static_cast<size_t>(c->mac_size + k.pad + 1);
        // Gives 32 to 47 data bytes. With pad 200 and a 32-byte MAC, fixed is 233, the gap is 7
        // and the data is 39 bytes: 39 + 233 = 272, which is 17 blocks. The length is therefore
        // always valid and cannot be the cause of the failure.
        Bytes d = pattern((16 - fixed % 16) % 16 + 32, 9);
        feed(l.srv_in, f.record(23, d, k.pad, k.flip_mac, k.bad_pad_at));
        Bytes got;
        // Clears the queue so that the reason checked below comes from this read.
        R_SSL_ERR_clear();
        EXPECT_EQ(l.read(&got), -1);
        EXPECT_EQ(last_reason(), kReasonBadMac);
        std::vector<Record> out = l.server_output();
        // Only the type is compared, because the body of this alert is encrypted under the
        // server's write key.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].type, SSL3_RT_ALERT);
    }
    // A pad length byte beyond the record.
    Loop l(lib, R_TLS1_2_VERSION, c);
    CbcForge f(c, l.master, l.cr, l.sr);
    // Made without any key: 16 bytes in the place of the explicit IV and 48 of ciphertext. These
    // are whole blocks, so the record gets past a block-size check and is refused only after
    // decryption.
    Bytes body(16 + 48, 0xff);
    feed(l.srv_in, record_bytes(23, 0x0303, body));
    Bytes got;
    EXPECT_EQ(l.read(&got), -1);
    EXPECT_EQ(last_reason(), kReasonBadMac);
}

TEST_F(RecordLayer, PaddingIsStrictWhateverTheToleranceOption) {
    // Pad bytes holding the count itself (not count - 1) are refused, with or without option C 0x200, on the
    // first record and later ones.
    const R_SSL_CIPHER* c = suite("AES128-SHA256");
    for (bool option : {false, true}) {
        SCOPED_TRACE(option);
        Loop l(lib, R_TLS1_2_VERSION, c);
        if (option) l.srv->options[SSL_OPT_C] |= R_SSL_OP_C_CBC_PAD_TOLERANCE;
        CbcForge f(c, l.master, l.cr, l.sr);
        // 14 data + 32 MAC + 2 pad bytes of value 2: a wrong count byte for a 2-byte pad.
        Bytes d = pattern(14, 1);
        // The record is put together by hand here, with the forge supplying only the MAC and the
        // key, because the padding must break the usual count rule.
        Bytes body = d, m = f.mac(23, d);
        body.insert(body.end(), m.begin(), m.end());
        // The count leaves out the count byte itself, so a two-byte pad should read 1, 1. With 2
        // at the end the reader takes three bytes as padding, which leaves 45 of the 48: 13 data
        // bytes and a MAC shifted by one.
        body.push_back(2);
        body.push_back(2);
        Bytes iv(16, 7), enc(16 + body.size());
        std::memcpy(enc.data(), iv.data(), 16);
        EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(cx, f.cipher, nullptr, f.key.data(), iv.data());
        // The body already has its TLS padding, so the cipher must add none. It is 48 bytes, whole
        // blocks, so the one update call writes all of it into enc and no final call is needed.
        EVP_CIPHER_CTX_set_padding(cx, 0);
        int n = 0;
        EVP_EncryptUpdate(cx, enc.data() + 16, &n, body.data(), static_cast<int>(body.size()));
        EVP_CIPHER_CTX_free(cx);
        feed(l.srv_in, record_bytes(23, 0x0303, enc));
        Bytes got;
        EXPECT_EQ(l.read(&got), -1);
        EXPECT_EQ(last_reason(), kReasonBadMac);
    }
}

TEST_F(RecordLayer, ChangeCipherSpecSwitchesTheReadSideBeforeFinished) {
    for (const char* name : {"AES128-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"}) {
        // Variant 0 is the good order, 1 has a ChangeCipherSpec arriving while ccs_ok is off, 2 a
        // ChangeCipherSpec of two bytes, and 3 application data between it and Finished.
        for (int variant = 0; variant < 4; ++variant) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(variant));
            const R_SSL_CIPHER* c = suite(name);
            // Created without keys, because the change from clear to protected records is what is
            // being tested.
            Loop l(lib, R_TLS1_2_VERSION, c, false);
            for (R_SSL* x : {l.srv, l.cli}) {
                // Both ends get the suite and secrets, but only the client is switched by a call
                // further down. The server has to switch its read side by itself when it reads the
                // ChangeCipherSpec.
                ASSERT_EQ(ssl_rec_set_session(x, c, l.master.data(), l.cr.data(), l.sr.data()), 1);
                ASSERT_EQ(ssl_start_finish_mac(x), 1);
                // Both transcripts take in the same 32 bytes, so the Finished value the client
                // computes is the one the server expects.
                ASSERT_EQ(ssl_finish_mac(x, l.cr.data(), 32), 1);
            }
            ssl_rec_get(l.srv)->ccs_ok = variant != 1;
            // The client's ChangeCipherSpec goes out in the clear, then its Finished under the new keys.
            const Bytes ccs = variant == 2 ? Bytes{1, 1} : Bytes{1};
            l.send(SSL3_RT_CHANGE_CIPHER_SPEC, ccs);
            // The key block has to exist before the cipher state can be taken from it, and both
            // calls must follow the ChangeCipherSpec, which still goes out in the clear.
            ASSERT_EQ(ssl_setup_key_block(l.cli), 1);
            ASSERT_EQ(ssl_change_cipher_state(l.cli, 0x12), 1);
            // Handshake type 20 and a three-byte length of 12 make the header; the 12 bytes of
            // verify data go in from offset 4 and fill the array exactly.
            unsigned char fin[16] = {20, 0, 0, 12};
            ASSERT_EQ(ssl_finished_mac(l.cli, "client finished", 15, fin + 4), 12);
            if (variant == 3) l.send(23, {1, 2, 3});
            l.send(SSL3_RT_HANDSHAKE, Bytes(fin, fin + 16));
            unsigned char got[16];
            // The caller asks only for handshake bytes; the ChangeCipherSpec in front of them is
            // handled inside this call.
            int n = ssl3_read_bytes(l.srv, SSL3_RT_HANDSHAKE, got, 16, 0);
            if (variant == 1 || variant == 2) {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(last_reason(), R_SSL_R_BAD_CHANGE_CIPHER_SPEC);
                continue;
            }
            if (variant == 3) {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(last_reason(), R_SSL_R_DATA_BETWEEN_CCS_AND_FINISHED);
                continue;
            }
            ASSERT_EQ(n, 16);
            EXPECT_EQ(std::memcmp(got, fin, 16), 0);
            unsigned char wrong[12];
            std::memcpy(wrong, fin + 4, 12);
            // A single changed bit in the last byte shows that the comparison runs over the full
            // 12 bytes.
            wrong[11] ^= 1;
            EXPECT_EQ(ssl3_check_finished(l.srv, wrong, 12), 0);
            // The flag is set again by hand so that the good value does not depend on what the
            // failed check left behind.
            ssl_rec_get(l.srv)->ccs_received = 1;
            EXPECT_EQ(ssl3_check_finished(l.srv, got + 4, 12), 1);
            // Application data flows once the window is closed.
            l.send(23, {7, 8, 9});
            Bytes app;
            EXPECT_EQ(l.read(&app), 3);
        }
    }
}

TEST_F(RecordLayer, InjectedEmptyRecordIsNotAnEndOfStream) {
    // Five bytes from an attacker must not read as a clean close under any cipher.
    for (const char* name : {"AES128-SHA", "ECDHE-RSA-AES128-GCM-SHA256", "AES256-GCM-SHA384"}) {
        for (int v : {R_TLS1_2_VERSION, R_TLS1_VERSION}) {
            const R_SSL_CIPHER* c = suite(name);
            // The GCM suites exist only from TLS 1.2 on, so TLS 1.0 is tried with AES128-SHA alone
            // and four combinations run.
            if (!(c->versions & ssl_version_bit(v))) continue;
            SCOPED_TRACE(std::string(name) + " " + std::to_string(v));
            Loop l(lib, v, c);
            // A header with length 0 has no room for a MAC or a tag, so nothing proves that the
            // peer sent it.
            feed(l.srv_in, record_bytes(23, v, {}));
            Bytes got;
            EXPECT_EQ(l.read(&got), -1);
            EXPECT_EQ(last_reason(), kReasonBadMac);
            // A return of 0 or this flag would tell the caller that the peer had closed; neither
            // may come from an unproven record.
            EXPECT_EQ(l.srv->shutdown & SSL_RECEIVED_SHUTDOWN, 0);
        }
    }
}

TEST_F(RecordLayer, AuthenticatedEmptyRecordsAreSkippedUpToALimit) {
    const R_SSL_CIPHER* c = suite("AES128-SHA256");
    // 32 empty records in a row are passed over, the 33rd is refused.
    for (int count : {32, 33}) {
        SCOPED_TRACE(count);
        Loop l(lib, R_TLS1_2_VERSION, c);
        CbcForge f(c, l.master, l.cr, l.sr);
        // With no data, the 32-byte MAC, 15 pad bytes and the count byte make 48 bytes, three
        // whole blocks.
        for (int i = 0; i < count; ++i) feed(l.srv_in, f.record(23, {}, 15));
        Bytes d = pattern(40, 1);
        feed(l.srv_in, f.record(23, d, 7));
        Bytes got;
        if (count == 32) {
            // This one read passes over all 32 empty records; it does not return 0 for them, which
            // would mean end of stream.
            ASSERT_EQ(l.read(&got), 40);
            EXPECT_EQ(got, d);
        } else {
            EXPECT_EQ(l.read(&got), -1);
            EXPECT_EQ(last_reason(), R_SSL_R_UNEXPECTED_MESSAGE);
        }
    }
}

TEST_F(RecordLayer, OversizedRecordsOverflow) {
    // Plain records: 16384 bytes pass, 16385 do not; encrypted lengths above 2^14 + 2048 never.
    for (size_t n : {16384u, 16385u}) {
        // Neither end has keys, so the record body is the plaintext itself.
        Loop l(lib, R_TLS1_2_VERSION, nullptr, false);
        feed(l.srv_in, record_bytes(23, 0x0303, pattern(n, 1)));
        Bytes got;
        if (n == 16384) {
            EXPECT_EQ(l.read(&got), 16384);
        } else {
            EXPECT_EQ(l.read(&got), -1);
            EXPECT_EQ(last_reason(), R_SSL_R_DATA_LENGTH_TOO_LONG);
        }
    }
    Loop l(lib, R_TLS1_2_VERSION, suite("AES128-SHA256"));
    // The length is 18433, split into the bytes 0x48 and 0x01. Only the header is fed, so the
    // reader must refuse on the length field without waiting for a body.
    Bytes hdr = {23, 3, 3, (16384 + 2049) >> 8, (16384 + 2049) & 0xff};
    feed(l.srv_in, hdr);
    Bytes got;
    EXPECT_EQ(l.read(&got), -1);
    EXPECT_EQ(last_reason(), R_SSL_R_PACKET_LENGTH_TOO_LONG);
    // 16385 plaintext bytes inside a valid CBC record.
    Loop m(lib, R_TLS1_2_VERSION, suite("AES128-SHA256"));
    CbcForge f(suite("AES128-SHA256"), m.master, m.cr, m.sr);
    // 16385 data bytes, 32 of MAC, 14 of padding and the count byte make 16432, which is 1027
    // blocks. The encrypted length stays below 18432 and the MAC is right, so only the check on
    // the plaintext length can refuse it.
    feed(m.srv_in, f.record(23, pattern(16385, 2), 14));
    EXPECT_EQ(m.read(&got), -1);
    EXPECT_EQ(last_reason(), R_SSL_R_DATA_LENGTH_TOO_LONG);
    // The large-record option changes nothing.
    Loop o(lib, R_TLS1_2_VERSION, nullptr, false);
    o.srv->options[SSL_OPT_C] |= R_SSL_OP_C_LARGE_RECORDS;
    feed(o.srv_in, record_bytes(23, 0x0303, pattern(16385, 1)));
    EXPECT_EQ(o.read(&got), -1);
    EXPECT_EQ(last_reason(), R_SSL_R_DATA_LENGTH_TOO_LONG);
}

TEST_F(RecordLayer, CloseNotifyReadsAsEndAndFatalAlertAsFailure) {
    const R_SSL_CIPHER* c = suite("ECDHE-RSA-AES128-GCM-SHA256");
    {
        Loop l(lib, R_TLS1_2_VERSION, c);
        l.send(23, pattern(10, 1));
        l.send(21, {1, 0});
        Bytes got;
        // Taking 4 of the 10 bytes leaves 6 held in the connection, and both ways of asking for
        // the pending count must agree on it.
        EXPECT_EQ(l.read(&got, 4), 4);
        EXPECT_EQ(l.srv->method->ssl_pending(l.srv), 6);
        EXPECT_EQ(R_SSL_pending(l.srv), 6);
        EXPECT_EQ(l.read(&got), 6);
        EXPECT_EQ(l.srv->method->ssl_pending(l.srv), 0);
        EXPECT_EQ(R_SSL_pending(l.srv), 0);
        // The close is reported only once the data sent before it has been read.
        EXPECT_EQ(l.read(&got), 0);
        EXPECT_NE(l.srv->shutdown & SSL_RECEIVED_SHUTDOWN, 0);
    }
    {
        Loop l(lib, R_TLS1_2_VERSION, c);
        l.send(21, {2, 48});
        Bytes got;
        R_SSL_ERR_clear();
        EXPECT_EQ(l.read(&got), -1);
        const char* data = nullptr;
        // Peeking leaves the entry in the queue for the R_SSL_get_error check below.
        uint32_t e = R_SSL_ERR_peek(0, nullptr, nullptr, &data, nullptr);
        // The low 12 bits hold the reason, which for a received fatal alert is 1000 plus its
        // number: 1000 + 48 = 1048.
        EXPECT_EQ(static_cast<int>(e & 0xfff), 1048);
        EXPECT_STREQ(data, "SSL alert number 48");
        EXPECT_EQ(R_SSL_get_error(l.srv, -1), R_SSL_ERROR_SSL);
    }
}

TEST_F(RecordLayer, WarningAlertsInARow) {
    const R_SSL_CIPHER* c = suite("AES128-SHA256");
    // Four warnings in a row are passed over and the data behind them is read; the fifth ends the
    // connection before that data is reached.
    for (int count : {4, 5}) {
        Loop l(lib, R_TLS1_2_VERSION, c);
        for (int i = 0; i < count; ++i) l.send(21, {1, 90});
        l.send(23, pattern(5, 1));
        Bytes got;
        if (count == 4) {
            EXPECT_EQ(l.read(&got), 5);
        } else {
            EXPECT_EQ(l.read(&got), -1);
            EXPECT_EQ(last_reason(), R_SSL_R_EXCESSIVE_WARNING_ALERTS);
        }
    }
    Loop l(lib, R_TLS1_2_VERSION, c);
    // An alert is two bytes, level and description, so a three-byte one is refused whatever its
    // first two say.
    l.send(21, {1, 0, 0});
    Bytes got;
    EXPECT_EQ(l.read(&got), -1);
    EXPECT_EQ(last_reason(), R_SSL_R_BAD_ALERT_RECORD);
}

TEST_F(RecordLayer, ClientTakesOnlyHelloRequestAfterTheHandshake) {
    const R_SSL_CIPHER* c = suite("AES256-SHA256");
    // Client side reads: swap roles by having our server write to our client.
    struct Case {
        Bytes msg;
        // 0 means that the client must skip the message and go on to the data behind it; any other
        // value is the reason it must fail with.
        int reason;
    } cases[] = {{{0, 0, 0, 0}, 0},
                 {{20, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, R_SSL_R_UNEXPECTED_MESSAGE},
                 {{4, 0, 0, 0}, R_SSL_R_UNEXPECTED_MESSAGE},
                 {{0, 0, 0, 1, 0}, R_SSL_R_BAD_CLIENT_REQUEST}};
    for (const Case& k : cases) {
        Loop l(lib, R_TLS1_2_VERSION, c);
        // The server is about to write a handshake message without having done a handshake, so its
        // transcript is started by hand first.
        ASSERT_EQ(ssl_start_finish_mac(l.srv), 1);
        ASSERT_EQ(ssl3_write_bytes(l.srv, 22, k.msg.data(), static_cast<int>(k.msg.size())),
                  static_cast<int>(k.msg.size()));
        // This record follows the message, so reading "after" proves that the message was skipped
        // and the connection still works.
        ASSERT_EQ(R_SSL_write(l.srv, "after", 5), 5);
        feed(l.cli_in, drain(l.srv_out));
        unsigned char buf[16];
        R_SSL_ERR_clear();
        int n = R_SSL_read(l.cli, buf, sizeof buf);
        if (k.reason == 0) {
            ASSERT_EQ(n, 5);
            EXPECT_EQ(std::memcmp(buf, "after", 5), 0);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(last_reason(), k.reason);
        }
    }
}

TEST_F(RecordLayer, ShortGcmFragmentsFailBeforeAnyLengthIsTaken) {
    for (const char* name : {"AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384"}) {
        // A GCM fragment needs 8 bytes of explicit nonce and 16 of tag. With 0 to 23 bytes, taking
        // 24 off the length would go below zero, so the reader must refuse first.
        for (size_t n = 0; n < 24; ++n) {
            Loop l(lib, R_TLS1_2_VERSION, suite(name));
            feed(l.srv_in, record_bytes(23, 0x0303, pattern(n, 3)));
            Bytes got;
            EXPECT_EQ(l.read(&got), -1) << n;
            EXPECT_EQ(last_reason(), kReasonBadMac);
        }
    }
    // A changed tag or nonce fails too; the untouched record reads.
    for (int what = 0; what < 3; ++what) {
        Loop l(lib, R_TLS1_2_VERSION, suite("AES128-GCM-SHA256"));
        ASSERT_EQ(R_SSL_write(l.cli, "gcm data", 8), 8);
        Bytes rec = drain(l.cli_out);
        if (what == 1) rec.back() ^= 1;
        // Offset 5 is the first byte after the header and so belongs to the explicit nonce; the
        // last byte of the record, changed in the case above, belongs to the tag.
        if (what == 2) rec[5] ^= 1;
        feed(l.srv_in, rec);
        Bytes got;
        EXPECT_EQ(l.read(&got), what == 0 ? 8 : -1);
    }
}

TEST_F(RecordLayer, UnknownContentTypes) {
    // TLS 1.0 passes over a record of unknown type and reads the next one, while TLS 1.1 and 1.2
    // treat it as an error.
    for (int v : {R_TLS1_VERSION, R_TLS1_1_VERSION, R_TLS1_2_VERSION}) {
        Loop l(lib, v, suite("AES128-SHA"));
        l.send(24, {1, 2, 3});
        l.send(23, {4, 5});
        Bytes got;
        if (v == R_TLS1_VERSION) {
            EXPECT_EQ(l.read(&got), 2);
        } else {
            EXPECT_EQ(l.read(&got), -1);
            EXPECT_EQ(last_reason(), R_SSL_R_UNEXPECTED_RECORD);
        }
    }
}

TEST_F(RecordLayer, BlockedWritesAreRetriedAsTheyWere) {
    const R_SSL_CIPHER* c = suite("AES128-SHA256");
    Loop l(lib, R_TLS1_2_VERSION, c);
    std::vector<std::string> chunks;
    bool blocked = true;
    R_BIO* sink = tls_test::new_sink(&chunks, &blocked, 7);
    ASSERT_NE(sink, nullptr);
    R_BIO* in = R_BIO_new_mem();
    // From here on l.cli_in and l.cli_out no longer name the client's channels; what the client
    // sends is found in chunks.
    R_SSL_set_bio(l.cli, in, sink);
    Bytes a = pattern(100, 1), b = pattern(100, 2);
    // The record is already built when the channel blocks, so it has to wait in the connection
    // until the caller repeats the same write.
    EXPECT_EQ(R_SSL_write(l.cli, a.data(), 100), -1);
    EXPECT_EQ(R_SSL_get_error(l.cli, -1), R_SSL_ERROR_WANT_WRITE);
    // Another buffer, a shorter length or another type is refused.
    EXPECT_EQ(R_SSL_write(l.cli, b.data(), 100), -1);
    EXPECT_EQ(last_reason(), R_SSL_R_BAD_WRITE_RETRY);
    // The refused attempts must leave the waiting record as it was, since the proper retry below
    // still has to complete it.
    EXPECT_EQ(R_SSL_write(l.cli, a.data(), 99), -1);
    EXPECT_EQ(last_reason(), R_SSL_R_BAD_WRITE_RETRY);
    // An alert raised now waits behind the record.
    EXPECT_EQ(ssl3_send_alert(l.cli, SSL3_AL_WARNING, 90), -1);
    blocked = false;
    // The same call completes, 7 bytes per channel write.
    EXPECT_EQ(R_SSL_write(l.cli, a.data(), 100), 100);
    // 100 data bytes, the MAC and the padding come to 144; with 16 of IV and 5 of header the
    // record is 165 bytes, or 24 writes of at most 7.
    EXPECT_GT(chunks.size(), 10u);
    size_t first = 0;
    for (const std::string& ch : chunks) first += ch.size();
    // The next write sends the alert first, then its record.
    EXPECT_EQ(R_SSL_write(l.cli, b.data(), 100), 100);
    std::string all;
    for (const std::string& ch : chunks) all += ch;
    std::vector<Record> recs = split_records(Bytes(all.begin(), all.end()));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].type, 23);
    EXPECT_EQ(recs[1].type, SSL3_RT_ALERT);
    EXPECT_EQ(recs[2].type, 23);
    EXPECT_GT(all.size(), first);
    // The server reads both writes and skips the warning between them.
    feed(l.srv_in, Bytes(all.begin(), all.end()));
    Bytes got;
    EXPECT_EQ(l.read(&got), 100);
    EXPECT_EQ(got, a);
    EXPECT_EQ(l.read(&got), 100);
    EXPECT_EQ(got, b);
}

// Records of every size class, sent back to back and then byte by byte: each
// read returns one record's data, and the connection below keeps every byte
// past the record being read but at most the next header.
TEST_F(RecordLayer, BackToBackRecordsLeaveAllButTheNextHeaderUnread) {
    // One-byte, small and full records are mixed so that a full one follows both a short one and
    // another full one.
    const std::vector<size_t> sizes = {1, 16384, 5, 700, 16384, 16384, 2, 1000};
    for (const char* name : {"AES128-SHA", "ECDHE-RSA-AES128-GCM-SHA256", "AES256-GCM-SHA384"}) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(name) + (bytewise ? " bytewise" : " whole"));
            Loop l(lib, R_TLS1_2_VERSION, suite(name));
            std::vector<Bytes> sent, wire;
            for (size_t i = 0; i < sizes.size(); ++i) {
                sent.push_back(pattern(sizes[i], static_cast<unsigned>(i + 1)));
                ASSERT_EQ(ssl3_write_bytes(l.cli, 23, sent.back().data(), static_cast<int>(sizes[i])),
                          static_cast<int>(sizes[i]));
                wire.push_back(drain(l.cli_out));
                // The wire bytes are kept per record, and the count of consumed bytes below relies
                // on each write having made exactly one.
                ASSERT_EQ(split_records(wire.back()).size(), 1u);
            }
            const Bytes close_notify = {1, 0};
            ASSERT_EQ(ssl3_write_bytes(l.cli, 21, close_notify.data(), 2), 2);
            Bytes close = drain(l.cli_out);
            Bytes all;
            for (const Bytes& w : wire) all.insert(all.end(), w.begin(), w.end());
            all.insert(all.end(), close.begin(), close.end());
            size_t fed = 0, consumed = 0;
            for (size_t i = 0; i < sent.size(); ++i) {
                consumed += wire[i].size();
                Bytes got;
                int n = -1;
                if (bytewise) {
                    // One byte at a time: the reader waits while the record is incomplete.
                    while ((n = l.read(&got)) < 0) {
                        ASSERT_EQ(R_SSL_get_error(l.srv, n), R_SSL_ERROR_WANT_READ);
                        // If the reader still wants more once every byte has been fed, it has lost
                        // its place; this stops the loop instead of running past the end.
                        ASSERT_LT(fed, all.size());
                        feed(l.srv_in, Bytes(1, all[fed++]));
                    }
                } else if (i == 0) {
                    // In whole mode everything is fed once, before the first read; the later reads
                    // must find their records without any further input.
                    feed(l.srv_in, all);
                    fed = all.size();
                    n = l.read(&got);
                } else {
                    n = l.read(&got);
                }
                ASSERT_EQ(n, static_cast<int>(sizes[i])) << i << " " << std::hex << last_reason();
                ASSERT_EQ(got, sent[i]);
                const size_t unread = static_cast<size_t>(R_BIO_ctrl(l.srv_in, R_BIO_CTRL_PENDING, 0, nullptr));
                // fed - consumed is the number of bytes beyond the current record. More than that
                // unread would mean the record was returned before it was complete; up to 5 fewer
                // is allowed, as the next header may have been taken already.
                EXPECT_LE(unread, fed - consumed) << i;
                EXPECT_GE(unread + 5, fed - consumed) << i;
            }
            // The byte loop stops as soon as the last data record is complete, so the close alert
            // has not been fed yet.
            if (bytewise) feed(l.srv_in, Bytes(all.begin() + static_cast<long>(fed), all.end()));
            Bytes got;
            EXPECT_EQ(l.read(&got), 0);
            EXPECT_EQ(R_SSL_get_error(l.srv, 0), R_SSL_ERROR_ZERO_RETURN);
        }
    }
}

}  // namespace
}  // namespace rec_test
