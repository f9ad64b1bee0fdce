// A TLS peer from the OpenSSL library for the record tests: an in-memory
// OpenSSL client and server run a handshake whose bytes the test carries,
// and a connection of ours is keyed with the negotiated master secret and
// randoms to take the server's place after the handshake.
#ifndef HALV_TESTS_TOOLKIT_TLS_RECORD_RECORD_PEER_H
#define HALV_TESTS_TOOLKIT_TLS_RECORD_RECORD_PEER_H

// The library's internal header first: OpenSSL's system headers then define
// their own SSLerr without a warning.
#include "source/tlsk/ssl/ssl_rec.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "toolkit/tls/tls_test_util.h"

namespace rec_test {

using Bytes = std::vector<unsigned char>;

// The header's version bytes are not kept, so code that frames a Record again must give
// record_bytes the version itself.
struct Record {
    int type;
    Bytes body;
};

// Splits a byte stream into records (the stream must hold whole records).
inline std::vector<Record> split_records(const Bytes& in) {
    std::vector<Record> out;
    size_t off = 0;
    while (off + 5 <= in.size()) {
        // The length is big-endian in header bytes 3 and 4: 0x01 0x40 gives 320, so the next
        // record starts 325 bytes on.
        size_t len = static_cast<size_t>(in[off + 3]) << 8 | in[off + 4];
        // A cut-off last record ends the loop and is left out with no sign to the caller.
        if (off + 5 + len > in.size()) break;
        out.push_back(
            {in[off], Bytes(in.begin() + static_cast<long>(off) + 5, in.begin() + static_cast<long>(off + 5 + len))});
        off += 5 + len;
    }
    return out;
}

// The inverse of split_records. The length field has 16 bits, so body must not exceed 65535 bytes.
inline Bytes record_bytes(int type, int version, const Bytes& body) {
    // Sized once and filled in place (gcc's bounds check misreads an insert behind a 5-byte list).
    Bytes r(5 + body.size());
    r[0] = static_cast<unsigned char>(type);
    r[1] = static_cast<unsigned char>(version >> 8);
    r[2] = static_cast<unsigned char>(version);
    r[3] = static_cast<unsigned char>(body.size() >> 8);
    r[4] = static_cast<unsigned char>(body.size());
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!body.empty()) std::memcpy(r.data() + 5, body.data(), body.size());
    return r;
}

// Takes out all that is pending in one read, so the next call returns only what was written since.
// A failed read gives an empty result.
inline Bytes drain(BIO* b) {
    Bytes out(static_cast<size_t>(BIO_ctrl_pending(b)));
    if (!out.empty()) {
        int n = BIO_read(b, out.data(), static_cast<int>(out.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return out;
}

// Reads in pieces of up to 4096 bytes until a read gives nothing more; end of data and an error
// look the same here.
inline Bytes drain(R_BIO* b) {
    Bytes out;
    unsigned char buf[4096];
    for (;;) {
        int n = R_BIO_read(b, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// A failed ASSERT returns from feed only. The caller runs on, and the test fails later or at its
// end.
inline void feed(BIO* b, const Bytes& in) {
    if (!in.empty()) {
        ASSERT_EQ(BIO_write(b, in.data(), static_cast<int>(in.size())), static_cast<int>(in.size()));
    }
}

inline void feed(R_BIO* b, const Bytes& in) {
    if (!in.empty()) {
        ASSERT_EQ(R_BIO_write(b, in.data(), static_cast<int>(in.size())), static_cast<int>(in.size()));
    }
}

// Server certificates made once: RSA 2048 and EC P-256, self-signed.
struct ServerKeys {
    // These live in the static of server_keys until the process ends. Each SSL_CTX takes its own
    // references, so a Session does not free them.
    EVP_PKEY* rsa = nullptr;
    X509* rsa_cert = nullptr;
    EVP_PKEY* ec = nullptr;
    X509* ec_cert = nullptr;
};

// The certificate is its own issuer. That is enough because the OpenSSL client here keeps its
// default of not verifying the peer.
inline X509* self_signed(EVP_PKEY* key) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour before to an hour after the moment of creation, which leaves room for
    // small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("record test"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    // Signing comes last because the signature covers every field set above.
    X509_sign(x, key, EVP_sha256());
    return x;
}

inline const ServerKeys& server_keys() {
    // Initialised on the first call only, as RSA key generation is slow; later sessions share the
    // same keys.
    static ServerKeys k = [] {
        ServerKeys s;
        s.rsa = EVP_RSA_gen(2048);
        s.rsa_cert = self_signed(s.rsa);
        s.ec = EVP_EC_gen("P-256");
        s.ec_cert = self_signed(s.ec);
        return s;
    }();
    return k;
}

// The suite OpenSSL negotiates in place of a DSS suite: same key exchange,
// cipher and MAC, so the same key block and record protection.
inline uint16_t openssl_code(uint32_t id) {
    // Only the low 16 bits are the wire code: an id of 0x03000013 is looked up as 0x0013 and gives
    // 0x0016.
    switch (id & 0xffff) {
    case 0x0013: return 0x0016;
    case 0x0032: return 0x0033;
    case 0x0038: return 0x0039;
    case 0x0040: return 0x0067;
    case 0x006A: return 0x006B;
    case 0x00A2: return 0x009E;
    case 0x00A3: return 0x009F;
    default: return static_cast<uint16_t>(id & 0xffff);
    }
}

// Any version other than TLS 1.0 and 1.1 gets the TLS 1.2 method.
inline const R_SSL_METHOD* server_method(int version) {
    switch (version) {
    case R_TLS1_VERSION: return R_SSL_TLS10_server_method();
    case R_TLS1_1_VERSION: return R_SSL_TLS11_server_method();
    default: return R_SSL_TLS12_server_method();
    }
}

// One OpenSSL client and, until the handshake is done, an OpenSSL server;
// then our connection `ours` speaks for the server.
class Session {
public:
    // Sets up both OpenSSL ends and our connection, but exchanges no bytes. A suite OpenSSL does
    // not know leaves the object half built, so check usable() first. The suite pointer is kept
    // and must outlive the Session.
    Session(R_LIB_CTX* lib, int version, const R_SSL_CIPHER* suite) : version_(version), suite_(suite) {
        const ServerKeys& k = server_keys();
        cctx_ = SSL_CTX_new(TLS_client_method());
        sctx_ = SSL_CTX_new(TLS_server_method());
        for (SSL_CTX* c : {cctx_, sctx_}) {
            // Level 0 lifts OpenSSL's limits on old protocol versions, weak ciphers and SHA-1
            // signatures, which would otherwise rule out some of the suites under test.
            SSL_CTX_set_security_level(c, 0);
            SSL_CTX_set_min_proto_version(c, version);
            SSL_CTX_set_max_proto_version(c, version);
            // A ticket would add a handshake message to the server's last flight, which the
            // transcript in handshake() does not hash. Compression and encrypt-then-MAC would
            // change the record contents, and nothing here tells our connection of either.
            SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_ENCRYPT_THEN_MAC);
        }
        // Everything but ECDSA gets the RSA certificate, including the DSS suites, since
        // openssl_code has swapped them for other suites.
        bool ec = suite->auth == SSL_AUTH_ECDSA;
        SSL_CTX_use_certificate(sctx_, ec ? k.ec_cert : k.rsa_cert);
        SSL_CTX_use_PrivateKey(sctx_, ec ? k.ec : k.rsa);
        // Lets the server pick Diffie-Hellman parameters; without any, it could not negotiate the
        // DHE suites.
        SSL_CTX_set_dh_auto(sctx_, 1);
        cli_ = SSL_new(cctx_);
        srv_ = SSL_new(sctx_);
        uint16_t code = openssl_code(suite->id);
        const unsigned char cb[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
        const SSL_CIPHER* oc = SSL_CIPHER_find(cli_, cb);
        // name_ stays empty and ours_ null, which usable() reports as false.
        if (oc == nullptr) return;
        name_ = SSL_CIPHER_get_name(oc);
        SSL_set_cipher_list(cli_, name_.c_str());
        SSL_set_cipher_list(srv_, name_.c_str());
        c_in_ = BIO_new(BIO_s_mem());
        c_out_ = BIO_new(BIO_s_mem());
        s_in_ = BIO_new(BIO_s_mem());
        s_out_ = BIO_new(BIO_s_mem());
        // An empty input BIO now means "try again" and not end of file, so SSL_do_handshake
        // returns -1 while it waits for the peer, as handshake() asserts.
        BIO_set_mem_eof_return(c_in_, -1);
        BIO_set_mem_eof_return(s_in_, -1);
        // Each SSL now owns its two BIOs and SSL_free releases them, so the destructor does not
        // free them itself.
        SSL_set_bio(cli_, c_in_, c_out_);
        SSL_set_bio(srv_, s_in_, s_out_);
        SSL_set_connect_state(cli_);
        SSL_set_accept_state(srv_);
        ctx_ = R_SSL_CTX_new(lib, server_method(version));
        if (ctx_ != nullptr) ours_ = R_SSL_new(ctx_);
        rb_ = R_BIO_new_mem();
        wb_ = R_BIO_new_mem();
        if (ours_ != nullptr) {
            R_SSL_set_bio(ours_, rb_, wb_);
            ours_->server = 1;
        }
    }
    ~Session() {
        SSL_free(cli_);
        SSL_free(srv_);
        SSL_CTX_free(cctx_);
        SSL_CTX_free(sctx_);
        R_SSL_free(ours_);
        R_SSL_CTX_free(ctx_);
    }
    // The destructor frees raw pointers, so a copy would free them twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool usable() const { return !name_.empty() && ours_ != nullptr; }

    // Runs the OpenSSL handshake, keys our connection and lets it take over:
    // it reads the client's Finished and sends its own, which the client
    // must accept. Fails the test on any mismatch.
    void handshake() {
        ASSERT_TRUE(usable()) << name_;
        // -1 here means waiting for the peer: the ClientHello is written and no answer has come
        // yet.
        ASSERT_EQ(SSL_do_handshake(cli_), -1);
        Bytes ch = drain(c_out_);
        feed(s_in_, ch);
        ASSERT_EQ(SSL_do_handshake(srv_), -1);
        Bytes flight = drain(s_out_);
        feed(c_in_, flight);
        ASSERT_EQ(SSL_do_handshake(cli_), -1);
        Bytes cfin = drain(c_out_);
        feed(s_in_, cfin);
        ASSERT_EQ(SSL_do_handshake(srv_), 1) << ERR_error_string(ERR_get_error(), nullptr);
        // Held back from the client: only the ChangeCipherSpec in it will be passed on, followed
        // by our own Finished.
        Bytes sfin = drain(s_out_);

        SSL_SESSION* sess = SSL_get_session(srv_);
        unsigned char master[48], cr[32], sr[32];
        ASSERT_EQ(SSL_SESSION_get_master_key(sess, master, sizeof master), 48u);
        ASSERT_EQ(SSL_get_client_random(srv_, cr, sizeof cr), 32u);
        ASSERT_EQ(SSL_get_server_random(srv_, sr, sizeof sr), 32u);
        ASSERT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(srv_)), openssl_code(suite_->id));

        // The Finished is the first protected record in each direction, so our freshly keyed
        // connection starts at the same sequence number as the OpenSSL ends.
        ASSERT_EQ(ssl_rec_set_session_keys(ours_, suite_, master, cr, sr), 1);
        ours_->state = 3;
        // The transcript: every handshake message before the ChangeCipherSpecs.
        ASSERT_EQ(ssl_start_finish_mac(ours_), 1);
        // The order is that of the wire, as the hash depends on it. Whole record bodies are
        // hashed, so it does not matter how messages are spread over records.
        for (const Bytes* b : {&ch, &flight, &cfin}) {
            for (const Record& r : split_records(*b)) {
                // Leaves this flight only. In cfin it stops before the encrypted Finished, whose
                // ciphertext must not enter the transcript.
                if (r.type == SSL3_RT_CHANGE_CIPHER_SPEC) break;
                if (r.type == SSL3_RT_HANDSHAKE) {
                    ASSERT_EQ(ssl_finish_mac(ours_, r.body.data(), r.body.size()), 1);
                }
            }
        }
        // Our reading of the client's Finished record.
        Bytes after_ccs;
        bool seen = false;
        for (const Record& r : split_records(cfin)) {
            if (seen) {
                Bytes rb = record_bytes(r.type, version_, r.body);
                after_ccs.insert(after_ccs.end(), rb.begin(), rb.end());
            }
            // Set after the test above, so the ChangeCipherSpec itself is skipped and only the
            // records behind it reach our connection, which is already keyed.
            seen = seen || r.type == SSL3_RT_CHANGE_CIPHER_SPEC;
        }
        feed(rb_, after_ccs);
        unsigned char want_cfin[64], got[64];
        size_t n = SSL_get_peer_finished(srv_, want_cfin, sizeof want_cfin);
        unsigned char ours_cfin[64];
        // Computed before the client's Finished is read, because its verify data covers only the
        // messages that came before it.
        ASSERT_EQ(ssl_finished_mac(ours_, "client finished", 15, ours_cfin), 12);
        ASSERT_EQ(Bytes(ours_cfin, ours_cfin + 12), Bytes(want_cfin, want_cfin + n));
        // 16 bytes are a 4-byte handshake header and 12 bytes of verify data. The read must stay
        // ahead of the "server finished" computation: that value also covers the client's
        // Finished, which no ssl_finish_mac call here adds.
        ASSERT_EQ(ssl3_read_bytes(ours_, SSL3_RT_HANDSHAKE, got, 16, 0), 16)
            << std::hex << R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(got[0], 20);
        ASSERT_EQ(Bytes(got + 4, got + 16), Bytes(want_cfin, want_cfin + n));
        // Our Finished replaces the OpenSSL server's.
        unsigned char sf[16] = {20, 0, 0, 12};
        ASSERT_EQ(ssl_finished_mac(ours_, "server finished", 15, sf + 4), 12);
        unsigned char want_sfin[64];
        n = SSL_get_finished(srv_, want_sfin, sizeof want_sfin);
        // Both servers hold the same master secret and transcript, so our verify data must equal
        // what OpenSSL's server computed.
        ASSERT_EQ(Bytes(sf + 4, sf + 16), Bytes(want_sfin, want_sfin + n));
        ASSERT_EQ(ssl3_write_bytes(ours_, SSL3_RT_HANDSHAKE, sf, 16), 16);
        Bytes to_client;
        for (const Record& r : split_records(sfin)) {
            Bytes rb = record_bytes(r.type, version_, r.body);
            to_client.insert(to_client.end(), rb.begin(), rb.end());
            // Drops the OpenSSL server's Finished. The client expects one record at sequence
            // number 0, and ours takes that place.
            if (r.type == SSL3_RT_CHANGE_CIPHER_SPEC) break;
        }
        Bytes mine = drain(wb_);
        to_client.insert(to_client.end(), mine.begin(), mine.end());
        feed(c_in_, to_client);
        ASSERT_EQ(SSL_do_handshake(cli_), 1) << ERR_error_string(ERR_get_error(), nullptr);
    }

    // The client sends data; our connection must read exactly it back.
    void client_to_us(const Bytes& data) {
        // A zero-length SSL_write is avoided; with empty data the call still carries over whatever
        // the client has pending.
        if (!data.empty()) {
            ASSERT_EQ(SSL_write(cli_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        }
        last_in_ = drain(c_out_);
        feed(rb_, last_in_);
        // One byte more than expected, so a surplus byte can be read and make the comparison fail.
        Bytes got(data.size() + 1);
        size_t have = 0;
        // One write may arrive as several records and a read may return just part of it: for 100
        // bytes split 1 and 99, the first read may give 1 and the loop goes on for the rest.
        while (have < data.size()) {
            int n = R_SSL_read(ours_, got.data() + have, static_cast<int>(got.size() - have));
            ASSERT_GT(n, 0) << "read failed at " << have << " of " << data.size();
            have += static_cast<size_t>(n);
        }
        got.resize(have);
        ASSERT_EQ(got, data);
    }

    // Our connection sends data; the client must read exactly it back.
    void us_to_client(const Bytes& data) {
        if (!data.empty()) {
            ASSERT_EQ(R_SSL_write(ours_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        }
        last_out_ = drain(wb_);
        feed(c_in_, last_out_);
        Bytes got(data.size() + 1);
        size_t have = 0;
        while (have < data.size()) {
            int n = SSL_read(cli_, got.data() + have, static_cast<int>(got.size() - have));
            ASSERT_GT(n, 0) << ERR_error_string(ERR_get_error(), nullptr) << " at " << have;
            have += static_cast<size_t>(n);
        }
        got.resize(have);
        ASSERT_EQ(got, data);
    }

    // The pointers handed out here stay owned by the Session and end with it.
    SSL* client() { return cli_; }
    R_SSL* ours() { return ours_; }
    R_BIO* our_in() { return rb_; }
    R_BIO* our_out() { return wb_; }
    BIO* client_out() { return c_out_; }
    const Bytes& last_out() const { return last_out_; }
    // The records the client sent for the last client_to_us.
    const Bytes& last_in() const { return last_in_; }
    // OpenSSL's name for the negotiated suite, which for a replaced DSS suite is not the one
    // passed in.
    const std::string& name() const { return name_; }

private:
    // Written into the rebuilt record headers in handshake(), as split_records drops the original
    // version.
    int version_;
    const R_SSL_CIPHER* suite_;
    std::string name_;
    SSL_CTX* cctx_ = nullptr;
    SSL_CTX* sctx_ = nullptr;
    SSL* cli_ = nullptr;
    SSL* srv_ = nullptr;
    BIO *c_in_ = nullptr, *c_out_ = nullptr, *s_in_ = nullptr, *s_out_ = nullptr;
    R_SSL_CTX* ctx_ = nullptr;
    R_SSL* ours_ = nullptr;
    R_BIO* rb_ = nullptr;
    R_BIO* wb_ = nullptr;
    // Raw wire bytes, headers included, replaced on each transfer in that direction.
    Bytes last_out_;
    Bytes last_in_;
};

class RecordFixture : public tls_test::LibFixture {
protected:
    // The name must match exactly. An unknown one marks the test failed but does not stop it, so
    // callers must check for null.
    const R_SSL_CIPHER* suite(const char* name) {
        size_t n = 0;
        const R_SSL_CIPHER* t = ssl_suite_table(&n);
        for (size_t i = 0; i < n; ++i)
            if (std::strcmp(t[i].name, name) == 0) return &t[i];
        ADD_FAILURE() << "no suite " << name;
        return nullptr;
    }
    // The reason code of the newest error of the thread, 0 when none.
    static int last_reason() {
        // Empties the queue as it goes, so a second call returns 0 unless new errors came in. The
        // reason is the low 12 bits: 0x14094119 gives 0x119.
        uint32_t e = 0, x;
        while ((x = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0) e = x;
        return static_cast<int>(e & 0xfff);
    }
};

// Repeatable test data. The i >> 8 term keeps blocks of 256 bytes from being equal: with seed 1,
// byte 0 is 7 and byte 256 is 8. Seeds that differ by a multiple of 256 give the same bytes.
inline Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return b;
}

}  // namespace rec_test

#endif
