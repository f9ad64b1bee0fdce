// The key schedule against constructions computed here with OpenSSL's
// digests and PRF: SSL 3.0 master secret, key block, Finished and record MAC
// as RFC 6101 defines them, TLS key blocks and the transcript's failure path.

#include <openssl/md5.h>
#include <openssl/sha.h>

#include "record_forge.h"

namespace rec_test {
namespace {

// Recomputes the key schedule's results with OpenSSL and compares them byte for byte with the
// library's. digest hashes several byte strings as one message, and the SSL 3.0 key blocks,
// Finished halves and record MACs are built on it; TLS key blocks are checked against
// ossl_tls_prf. The tests put fixed secrets and randoms into the connection's SSL_REC, directly or
// through ssl_rec_set_session_keys, and then call the helpers without a handshake. The fixture
// holds one context and connection at a time, so a test that loops must release them before the
// next conn call.
Bytes digest(const EVP_MD* md, std::initializer_list<Bytes> parts) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, md, nullptr);
    for (const Bytes& p : parts) EVP_DigestUpdate(c, p.data(), p.size());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, out.data(), &n);
    EVP_MD_CTX_free(c);
    out.resize(n);
    return out;
}

// RFC 6101 6.1 / 6.2.2: MD5(secret + SHA(letters + secret + r1 + r2)) blocks.
Bytes ssl3_blocks(const Bytes& secret, const Bytes& r1, const Bytes& r2, size_t len) {
    Bytes out;
    // The order of r1 and r2 matters: callers pass client then server random for the master
    // secret, and server then client for the key block.
    for (size_t i = 0; out.size() < len; ++i) {
        // Round i hashes i + 1 copies of one letter: A, BB, CCC and so on. Each round yields 16
        // bytes, so 48 bytes take three rounds, and 104 take seven, cut from 112.
        Bytes letters(i + 1, static_cast<unsigned char>('A' + i));
        Bytes inner = digest(EVP_sha1(), {letters, secret, r1, r2});
        Bytes block = digest(EVP_md5(), {secret, inner});
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(len);
    return out;
}

// Computes H(master + 0x5c pad + H(msgs + sender + master + 0x36 pad)). npad is 48 for MD5 and 40
// for SHA-1. An empty sender gives the CertificateVerify form.
Bytes ssl3_finished_half(const EVP_MD* md, int npad, const Bytes& msgs, const Bytes& sender, const Bytes& master) {
    Bytes inner = digest(md, {msgs, sender, master, Bytes(static_cast<size_t>(npad), 0x36)});
    return digest(md, {master, Bytes(static_cast<size_t>(npad), 0x5c), inner});
}

// Has no SetUp of its own, because each test picks its protocol method and calls conn itself.
class KeySchedule : public RecordFixture {
protected:
    // Overwrites both members without releasing the old pair, so a caller in a loop frees them
    // first.
    R_SSL* conn(const R_SSL_METHOD* m) {
        ctx_ = R_SSL_CTX_new(lib, m);
        s_ = R_SSL_new(ctx_);
        return s_;
    }
    // Loops that free the pair themselves also set both pointers to null, so this does not release
    // the same objects twice.
    void TearDown() override {
        R_SSL_free(s_);
        R_SSL_CTX_free(ctx_);
        RecordFixture::TearDown();
    }
    R_SSL_CTX* ctx_ = nullptr;
    R_SSL* s_ = nullptr;
};

TEST_F(KeySchedule, Ssl3MasterKeyBlockAndFinishedFollowRfc6101) {
    for (const char* name : {"AES128-SHA", "DES-CBC3-SHA", "AES256-SHA"}) {
        SCOPED_TRACE(name);
        R_SSL* s = conn(R_SSL_SSL3_server_method());
        ASSERT_EQ(s->version, R_SSL3_VERSION);
        SSL_REC* r = ssl_rec_get(s);
        const R_SSL_CIPHER* c = suite(name);
        Bytes pre = pattern(48, 5), cr = pattern(32, 6), sr = pattern(32, 7);
        // The randoms must be in place before ssl_master_secret, which mixes them into the result.
        std::memcpy(r->client_random, cr.data(), 32);
        std::memcpy(r->server_random, sr.data(), 32);
        r->suite = c;
        ASSERT_EQ(ssl_master_secret(s, pre.data(), pre.size()), 48);
        Bytes master = ssl3_blocks(pre, cr, sr, 48);
        ASSERT_EQ(Bytes(r->master, r->master + 48), master);

        ASSERT_EQ(ssl_setup_key_block(s), 1);
        // Each direction has a MAC key, a cipher key and an IV. AES128-SHA needs 2 * (20 + 16 +
        // 16) = 104 bytes, AES256-SHA 2 * (20 + 32 + 16) = 136.
        size_t kb_len = 2 * static_cast<size_t>(c->mac_size + c->key_len + c->iv_len);
        ASSERT_EQ(static_cast<size_t>(r->key_block_len), kb_len);
        // The randoms are swapped compared with the master secret: server first, then client.
        EXPECT_EQ(Bytes(r->key_block, r->key_block + kb_len), ssl3_blocks(master, sr, cr, kb_len));

        Bytes msgs = pattern(777, 8);
        ASSERT_EQ(ssl_start_finish_mac(s), 1);
        // The 777 bytes go in as 300 + 477, and the result must equal a hash over the whole
        // message, so the split must not matter.
        ASSERT_EQ(ssl_finish_mac(s, msgs.data(), 300), 1);
        ASSERT_EQ(ssl_finish_mac(s, msgs.data() + 300, 477), 1);
        // CertificateVerify: the same construction without a sender.
        unsigned char cv[64];
        // For SSL 3.0, selector 1 gives the 16-byte MD5 value and selector 2 the 20-byte SHA-1
        // value. Neither call may disturb the running transcript, because the Finished values
        // below cover the same messages.
        ASSERT_EQ(ssl_verify_digest(s, 1, cv), 16);
        EXPECT_EQ(Bytes(cv, cv + 16), ssl3_finished_half(EVP_md5(), 48, msgs, {}, master));
        ASSERT_EQ(ssl_verify_digest(s, 2, cv), 20);
        EXPECT_EQ(Bytes(cv, cv + 20), ssl3_finished_half(EVP_sha1(), 40, msgs, {}, master));
        for (const char* label : {"CLNT", "SRVR"}) {
            unsigned char out[64];
            // 36 bytes are the MD5 half (16) followed by the SHA-1 half (20). Both senders are
            // computed over one transcript, so the first call must leave it intact for the second.
            ASSERT_EQ(ssl_finished_mac(s, label, 4, out), 36);
            Bytes sender(label, label + 4);
            Bytes want = ssl3_finished_half(EVP_md5(), 48, msgs, sender, master);
            Bytes sha = ssl3_finished_half(EVP_sha1(), 40, msgs, sender, master);
            want.insert(want.end(), sha.begin(), sha.end());
            EXPECT_EQ(Bytes(out, out + 36), want);
        }
        // Rebuilds the whole fixture for the next suite. The closing SetUp also leaves a valid
        // base state for the TearDown that gtest runs after the last round.
        TearDown();
        s_ = nullptr;
        ctx_ = nullptr;
        SetUp();
    }
}

TEST_F(KeySchedule, Ssl3RecordsCarryTheRfc6101Mac) {
    const R_SSL_CIPHER* c = suite("AES128-SHA");
    R_SSL* s = conn(R_SSL_SSL3_client_method());
    R_BIO* out = R_BIO_new_mem();
    R_SSL_set_bio(s, R_BIO_new_mem(), out);
    s->state = 3;
    // One record per write (the 1/n-1 split is covered with TLS 1.0).
    s->options[SSL_OPT_B] |= R_SSL_OP_B_NO_RECORD_SPLIT;
    Bytes master = pattern(48, 1), cr = pattern(32, 2), sr = pattern(32, 3);
    ASSERT_EQ(ssl_rec_set_session_keys(s, c, master.data(), cr.data(), sr.data()), 1);
    Bytes kb = ssl3_blocks(master, sr, cr, 104);
    // The block holds, client before server each time, the MAC keys (bytes 0-39), the cipher keys
    // (40-71) and the IVs (72-103). The connection under test is the client, so the first of each
    // pair is taken.
    Bytes mac_key(kb.begin(), kb.begin() + 20), key(kb.begin() + 40, kb.begin() + 56),
        iv(kb.begin() + 72, kb.begin() + 88);
    // Chained CBC state of the client's write side, as the peer keeps it.
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // Set up once, outside the loop: SSL 3.0 uses the last ciphertext block of one record as the
    // IV of the next, so a fresh start would garble the first block of each later record.
    EVP_DecryptInit_ex(dec, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    // Record padding is not the PKCS form that OpenSSL would strip, and with padding on, the last
    // block would be held back.
    EVP_CIPHER_CTX_set_padding(dec, 0);
    for (uint64_t seq = 0; seq < 40; ++seq) {
        // Sizes run 1, 4, 7 up to 118. A step of 3 shares no factor with the block size 16, so
        // every padding length from 0 to 15 occurs.
        Bytes data = pattern(static_cast<size_t>(1 + seq * 3), static_cast<unsigned>(seq));
        ASSERT_EQ(R_SSL_write(s, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        std::vector<Record> recs = split_records(drain(out));
        ASSERT_EQ(recs.size(), 1u);
        Bytes plain(recs[0].body.size());
        int n = 0;
        EVP_DecryptUpdate(dec, plain.data(), &n, recs[0].body.data(), static_cast<int>(recs[0].body.size()));
        ASSERT_EQ(static_cast<size_t>(n), plain.size());
        // The last byte gives the number of padding bytes before it. For the first record, 1 data
        // byte + 20 MAC + 10 padding + 1 length byte = 32. SSL 3.0 leaves the padding's content
        // open, so only its length is checked.
        size_t pad = plain.back();
        ASSERT_LT(pad, 16u);
        ASSERT_EQ(plain.size(), data.size() + 20 + pad + 1);
        // The MAC covers the 64-bit sequence number, high byte first, the type 23 (application
        // data) and the length. Unlike the TLS MAC, it has no version field.
        Bytes hdr(8);
        for (int i = 0; i < 8; ++i) hdr[static_cast<size_t>(i)] = static_cast<unsigned char>(seq >> (56 - 8 * i));
        hdr.push_back(23);
        hdr.push_back(static_cast<unsigned char>(data.size() >> 8));
        hdr.push_back(static_cast<unsigned char>(data.size()));
        // This is not HMAC: the pad bytes are appended to the key, not XORed into it.
        Bytes inner = digest(EVP_sha1(), {mac_key, Bytes(40, 0x36), hdr, data});
        Bytes mac = digest(EVP_sha1(), {mac_key, Bytes(40, 0x5c), inner});
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(data.size())), data);
        EXPECT_EQ(
            Bytes(plain.begin() + static_cast<long>(data.size()), plain.begin() + static_cast<long>(data.size() + 20)),
            mac);
    }
    EVP_CIPHER_CTX_free(dec);
}

TEST_F(KeySchedule, TlsKeyBlocksMatchOpenSslPrf) {
    struct Case {
        const char* suite;
        int version;
        const char* prf;
        // GCM suites have no MAC keys and take only a 4-byte fixed IV part per direction: 2 * (16
        // + 4) = 40 and 2 * (32 + 4) = 72.
        size_t len;
    } cases[] = {{"AES256-SHA", R_TLS1_2_VERSION, "SHA256", 136},
                 {"ECDHE-RSA-AES128-GCM-SHA256", R_TLS1_2_VERSION, "SHA256", 40},
                 {"ECDHE-RSA-AES256-GCM-SHA384", R_TLS1_2_VERSION, "SHA384", 72},
                 {"ECDHE-RSA-AES256-SHA384", R_TLS1_2_VERSION, "SHA384", 2 * (48 + 32 + 16)},
                 {"AES128-SHA", R_TLS1_VERSION, "MD5-SHA1", 104},
                 {"AES128-SHA", R_TLS1_1_VERSION, "MD5-SHA1", 104}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.suite) + " " + std::to_string(k.version));
        R_SSL* s = conn(server_method(k.version));
        ASSERT_EQ(s->version, k.version);
        Bytes master = pattern(48, 11), cr = pattern(32, 12), sr = pattern(32, 13);
        ASSERT_EQ(ssl_rec_set_session_keys(s, suite(k.suite), master.data(), cr.data(), sr.data()), 1);
        SSL_REC* r = ssl_rec_get(s);
        ASSERT_EQ(static_cast<size_t>(r->key_block_len), k.len);
        // The PRF seed is the label "key expansion", then the server random, then the client
        // random.
        Bytes seed = {'k', 'e', 'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n'};
        seed.insert(seed.end(), sr.begin(), sr.end());
        seed.insert(seed.end(), cr.begin(), cr.end());
        EXPECT_EQ(Bytes(r->key_block, r->key_block + k.len), ossl_tls_prf(k.prf, master, seed, k.len));
        // A second setup in the same handshake keeps the block.
        const unsigned char* before = r->key_block;
        EXPECT_EQ(ssl_setup_key_block(s), 1);
        EXPECT_EQ(r->key_block, before);
        R_SSL_free(s_);
        R_SSL_CTX_free(ctx_);
        s_ = nullptr;
        ctx_ = nullptr;
    }
}

TEST_F(KeySchedule, AFailedTranscriptStopsTheHandshake) {
    R_SSL* s = conn(R_SSL_TLS12_server_method());
    SSL_REC* r = ssl_rec_get(s);
    Bytes master = pattern(48, 1);
    std::memcpy(r->master, master.data(), 48);
    // A bare handshake header: type 1 and a three-byte length of zero.
    const unsigned char msg[4] = {1, 0, 0, 0};
    // Bytes fed before the transcript exists are lost: that is an internal error, and no Finished follows.
    R_SSL_ERR_clear();
    EXPECT_EQ(ssl_finish_mac(s, msg, 4), 0);
    EXPECT_EQ(last_reason(), R_SSL_R_INTERNAL_ERROR);
    unsigned char out[64];
    EXPECT_EQ(ssl_finished_mac(s, "client finished", 15, out), 0);
    // Starting again clears the failure; a later loss sticks until the next start.
    ASSERT_EQ(ssl_start_finish_mac(s), 1);
    EXPECT_EQ(ssl_finish_mac(s, msg, 4), 1);
    // A TLS Finished value is 12 bytes long, against 36 in SSL 3.0.
    EXPECT_EQ(ssl_finished_mac(s, "client finished", 15, out), 12);
    // TLS 1.2 CertificateVerify digest: SHA-256 of the transcript.
    ASSERT_EQ(ssl_verify_digest(s, 1, out), 32);
    EXPECT_EQ(Bytes(out, out + 32), digest(EVP_sha256(), {Bytes(msg, msg + 4)}));
    // Selector 2, the SHA-1 value in SSL 3.0, has no counterpart here and returns 0.
    EXPECT_EQ(ssl_verify_digest(s, 2, out), 0);
    // Sets the failure flag by hand to stand for a digest that broke mid-handshake. Feeding more
    // bytes and asking for Finished must then both fail.
    r->hs.failed = 1;
    EXPECT_EQ(ssl_finish_mac(s, msg, 4), 0);
    EXPECT_EQ(ssl_finished_mac(s, "client finished", 15, out), 0);
    // A handshake record written while the transcript is broken fails.
    R_SSL_set_bio(s, R_BIO_new_mem(), R_BIO_new_mem());
    EXPECT_EQ(ssl3_write_bytes(s, SSL3_RT_HANDSHAKE, msg, 4), -1);
}

// RFC 4851 5.5: T1 = HMAC-SHA1(key, S + len + 0x01), Tn = HMAC-SHA1(key, Tn-1 + S + len + n), S = label 0 seed.
Bytes t_prf(const Bytes& key, const std::string& label, const Bytes& seed, size_t len) {
    Bytes s(label.begin(), label.end());
    // The zero byte separates the label from the seed.
    s.push_back(0);
    s.insert(s.end(), seed.begin(), seed.end());
    Bytes out, t;
    // Each round adds 20 bytes, so a 48-byte master takes three rounds, cut from 60. t is empty in
    // the first round, which is why T1 has no preceding block.
    for (unsigned char n = 1; out.size() < len; ++n) {
        Bytes in = t;
        in.insert(in.end(), s.begin(), s.end());
        // The length is that of the whole output, not of one block: 48 goes in as 00 30.
        in.push_back(static_cast<unsigned char>(len >> 8));
        in.push_back(static_cast<unsigned char>(len));
        in.push_back(n);
        t.assign(20, 0);
        unsigned int tl = 0;
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), in.data(), in.size(), t.data(), &tl);
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(len);
    return out;
}

TEST_F(KeySchedule, ExternalSecretGivesTheMasterThroughTheTPrf) {
    R_SSL* s = conn(R_SSL_TLS12_client_method());
    Bytes pac = pattern(32, 4), cr = pattern(32, 5), sr = pattern(32, 6), pre = pattern(48, 7);
    R_ITEM it = {32, pac.data()};
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_EXTERNAL_SECRET, &it), 0);
    SSL_REC* r = ssl_rec_get(s);
    std::memcpy(r->client_random, cr.data(), 32);
    std::memcpy(r->server_random, sr.data(), 32);
    r->suite = suite("AES128-SHA");
    ASSERT_EQ(ssl_master_secret(s, pre.data(), pre.size()), 48);
    Bytes seed = sr;
    seed.insert(seed.end(), cr.begin(), cr.end());
    // The expected value is keyed with the external secret and leaves out pre, although
    // ssl_master_secret was given it: once set, the external secret takes the premaster's place.
    EXPECT_EQ(Bytes(r->master, r->master + 48), t_prf(pac, "PAC to master secret label hash", seed, 48));
}

TEST_F(KeySchedule, ProviderHintsReachEveryRecordObject) {
    for (int which : {0, 1}) {
        SCOPED_TRACE(which);
        R_SSL* s = conn(R_SSL_TLS12_server_method());
        // The two rounds use different bytes, hint0 and hint1.
        unsigned char hint[] = {'h', 'i', 'n', 't', static_cast<unsigned char>('0' + which)};
        R_ITEM it = {sizeof hint, hint};
        // The hint is set before the keys and the transcript are set up, so the objects used there
        // have to pick it up.
        ASSERT_EQ(R_SSL_set_info(s, which == 0 ? R_SSL_INFO_SETTING_1 : R_SSL_INFO_SETTING_2, &it), 0);
        Bytes master = pattern(48, 1), cr = pattern(32, 2), sr = pattern(32, 3);
        ASSERT_EQ(ssl_rec_set_session_keys(s, suite("AES128-SHA256"), master.data(), cr.data(), sr.data()), 1);
        ASSERT_EQ(ssl_start_finish_mac(s), 1);
        SSL_REC* r = ssl_rec_get(s);
        const int id = which == 0 ? 30204 : 30205;
        // Covers both directions and the transcript, which is why the session keys and
        // ssl_start_finish_mac come first.
        for (R_CR* obj : {r->rd.cipher, r->wr.cipher, r->rd.inner, r->wr.outer, r->wr.dummy, r->hs.d1}) {
            R_ITEM got = {0, nullptr};
            ASSERT_EQ(R_CR_get_info(obj, id, &got), 0);
            EXPECT_EQ(Bytes(got.data, got.data + got.len), Bytes(hint, hint + sizeof hint));
        }
        R_SSL_free(s_);
        R_SSL_CTX_free(ctx_);
        s_ = nullptr;
        ctx_ = nullptr;
    }
}

// Checks how one alert description maps per protocol version, where -1 means that the version has
// no value for it. Description 48 becomes 42 in SSL 3.0 and stays 48 in TLS 1.2, while 41 exists
// only in SSL 3.0 and 255 in neither.
TEST_F(KeySchedule, AlertValuesPerVersion) {
    struct Case {
        int desc, ssl3, tls;
    } cases[] = {{0, 0, 0},      {10, 10, 10},   {20, 20, 20},   {22, 20, 22}, {41, 41, -1},
                 {48, 42, 48},   {50, 40, 50},   {70, 40, 70},   {80, 40, 80}, {90, 40, 90},
                 {100, -1, 100}, {113, 40, 113}, {112, -1, 112}, {255, -1, -1}};
    for (const Case& k : cases) {
        EXPECT_EQ(ssl_alert_value(R_SSL3_VERSION, k.desc), k.ssl3) << k.desc;
        EXPECT_EQ(ssl_alert_value(R_TLS1_2_VERSION, k.desc), k.tls) << k.desc;
    }
}

}  // namespace
}  // namespace rec_test
