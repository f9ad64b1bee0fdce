// Our client against a scripted server over memory channels: the server's
// flight is built here byte by byte (a real certificate and a real signature
// from OpenSSL where the case needs them to get that far), then one field is
// made wrong. Every case must end in the named fatal alert, never in a crash,
// a hang or a read past a message.

// The library's internal header first: OpenSSL's headers then define their own SSLerr without a warning.
#include "source/tlsk/ssl/ssl_rec.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_pkey.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"
#include "r_verify.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_status_req.h"
#include "toolkit/tls/client/wire_bytes.h"
#include "toolkit/tls/tls_test_util.h"

namespace tls_client_test {
namespace {

using Bytes = std::vector<unsigned char>;

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

Bytes handshake(int type, const Bytes& body) {
    Bytes m;
    put8(m, static_cast<size_t>(type));
    put24(m, body.size());
    append(m, body);
    return m;
}

// Handshake bytes as plaintext records of at most 16384 bytes.
Bytes records(const Bytes& hs, int version = 0x0303) {
    Bytes out;
    for (size_t off = 0; off < hs.size(); off += 16384) {
        size_t n = std::min<size_t>(16384, hs.size() - off);
        put8(out, 22);
        put16(out, static_cast<size_t>(version));
        put16(out, n);
        out.insert(out.end(), hs.begin() + static_cast<long>(off), hs.begin() + static_cast<long>(off + n));
    }
    return out;
}

Bytes bn_bytes(const BIGNUM* bn) {
    Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    return b;
}

// The server's keys and values, made once.
struct Material {
    EVP_PKEY* rsa = nullptr;
    Bytes rsa_cert;
    Bytes p, g;      // the 2048-bit group
    Bytes ecdh_pub;  // a P-256 point
    Material() {
        rsa = EVP_RSA_gen(2048);
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, rsa);
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hostile"), -1, -1, 0);
        X509_set_issuer_name(x, n);
        X509_sign(x, rsa, EVP_sha256());
        unsigned char* der = nullptr;
        int len = i2d_X509(x, &der);
        rsa_cert.assign(der, der + len);
        OPENSSL_free(der);
        X509_free(x);
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY* dh = nullptr;
        EVP_PKEY_paramgen_init(pc);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("ffdhe2048"), 0),
                               OSSL_PARAM_construct_end()};
        EVP_PKEY_CTX_set_params(pc, params);
        EVP_PKEY_paramgen(pc, &dh);
        BIGNUM *bp = nullptr, *bg = nullptr;
        EVP_PKEY_get_bn_param(dh, "p", &bp);
        EVP_PKEY_get_bn_param(dh, "g", &bg);
        p = bn_bytes(bp);
        g = bn_bytes(bg);
        BN_free(bp);
        BN_free(bg);
        EVP_PKEY_free(dh);
        EVP_PKEY_CTX_free(pc);
        EVP_PKEY* ec = EVP_EC_gen("P-256");
        unsigned char* pt = nullptr;
        size_t ptlen = EVP_PKEY_get1_encoded_public_key(ec, &pt);
        ecdh_pub.assign(pt, pt + ptlen);
        OPENSSL_free(pt);
        EVP_PKEY_free(ec);
    }
};

const Material& material() {
    static Material m;
    return m;
}

Bytes rsa_sign(const Bytes& data) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, material().rsa);
    EVP_DigestSign(md, nullptr, &n, data.data(), data.size());
    Bytes sig(n);
    EVP_DigestSign(md, sig.data(), &n, data.data(), data.size());
    sig.resize(n);
    EVP_MD_CTX_free(md);
    return sig;
}

// The parts of a server flight, each editable before it is put together.
struct Flight {
    int version = 0x0303;
    Bytes server_random = Bytes(32, 0x5a);
    Bytes session_id = Bytes(32, 0x11);
    uint16_t suite = 0xC02F;  // ECDHE-RSA-AES128-GCM-SHA256
    int compression = 0;
    Bytes extensions;  // the block's content; with_extensions adds the length
    bool with_extensions = true;
    Bytes server_hello_override;  // when non-empty, the whole ServerHello body
    Bytes certificate;            // the Certificate body (built when empty)
    Bytes status;                 // a CertificateStatus body, sent when non-empty
    Bytes params;                 // ServerKeyExchange parameters (ECDHE P-256 point when empty)
    bool sign = true;
    bool key_exchange = true;  // false: no ServerKeyExchange (RSA key transport)
    Bytes signature_override;  // when non-empty, everything after the parameters
    Bytes cert_request;        // a CertificateRequest body, sent when non-empty
    Bytes extra;               // handshake bytes sent after ServerHelloDone's place instead of it
    bool done = true;
};

Bytes ecdhe_params(const Bytes& point, unsigned curve = 23) {
    Bytes p = {3};
    put16(p, curve);
    put8(p, point.size());
    append(p, point);
    return p;
}

Bytes dhe_params(const Bytes& p, const Bytes& g, const Bytes& y) {
    Bytes out;
    put16(out, p.size());
    append(out, p);
    put16(out, g.size());
    append(out, g);
    put16(out, y.size());
    append(out, y);
    return out;
}

// A self-signed certificate for the server's RSA key, with the given keyUsage extension value.
Bytes rsa_cert_with_usage(const char* usage) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 8);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, material().rsa);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hostile"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, material().rsa, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

Bytes build_flight(const Flight& f, const Bytes& client_random) {
    Bytes hs;
    Bytes sh = f.server_hello_override;
    if (sh.empty()) {
        put16(sh, static_cast<size_t>(f.version));
        append(sh, f.server_random);
        put8(sh, f.session_id.size());
        append(sh, f.session_id);
        put16(sh, f.suite);
        put8(sh, static_cast<size_t>(f.compression));
        if (f.with_extensions) {
            // A server that staples answers status_request.
            Bytes ext = f.extensions;
            if (!f.status.empty()) append(ext, {0x00, 0x05, 0x00, 0x00});
            put16(sh, ext.size());
            append(sh, ext);
        }
    }
    append(hs, handshake(2, sh));
    Bytes cert = f.certificate;
    if (cert.empty()) {
        put24(cert, material().rsa_cert.size() + 3);
        put24(cert, material().rsa_cert.size());
        append(cert, material().rsa_cert);
    }
    append(hs, handshake(11, cert));
    if (!f.status.empty()) append(hs, handshake(22, f.status));
    Bytes params = f.params.empty() ? ecdhe_params(material().ecdh_pub) : f.params;
    Bytes ske = params;
    if (!f.key_exchange) ske.clear();
    if (!f.signature_override.empty()) {
        append(ske, f.signature_override);
    } else {
        Bytes tbs = client_random;
        append(tbs, f.server_random);
        append(tbs, params);
        Bytes sig = rsa_sign(tbs);
        if (!f.sign) sig[sig.size() / 2] ^= 1;
        ske.push_back(4);
        ske.push_back(1);
        put16(ske, sig.size());
        append(ske, sig);
    }
    if (f.key_exchange) append(hs, handshake(12, ske));
    if (!f.cert_request.empty()) append(hs, handshake(13, f.cert_request));
    append(hs, f.extra);
    if (f.done) append(hs, handshake(14, {}));
    return records(hs, f.version);
}

int status_request_done(TLS_EXT*, R_SSL*, void*) { return 0; }

// Puts a status_request (ocsp, no responders, no extensions) into the connection's offer.
void add_status_request(R_SSL* s) {
    TLS_EXT* e = nullptr;
    ASSERT_EQ(TLS_EXT_NEW(TLS_EXT_TYPE_STATUS_REQUEST, nullptr, s, &e), 0);
    unsigned char payload[] = {1, 0, 0, 0, 0};
    TLS_EXT_DATA d = {sizeof payload, payload};
    TLS_EXT_CB_INFO cb = {status_request_done, nullptr, nullptr};
    EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
    EXPECT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb), 0);
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, e), 0);
}

class HostileServer : public tls_test::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        if (HasFatalFailure()) return;
        R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_NONE);
    }
    void TearDown() override { ClientFixture::TearDown(); }

    static Bytes drain(R_BIO* b) {
        Bytes out;
        unsigned char buf[4096];
        for (;;) {
            int n = R_BIO_read(b, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // Starts a handshake (asking for a stapled response when ask_status is set); the ClientHello record bytes.
    Bytes start(bool ask_status = false) {
        s = R_SSL_new(ctx);
        rb = R_BIO_new_mem();
        wb = R_BIO_new_mem();
        R_SSL_set_bio(s, rb, wb);
        if (ask_status) add_status_request(s);
        R_SSL_set_connect_state(s);
        int ret = R_SSL_do_handshake(s);
        EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_WANT_READ);
        return drain(wb);
    }

    // Sends the server's bytes; the fatal alert the client answers with (-1: none, -2: still waiting).
    int answer(const Bytes& server) {
        if (!server.empty()) R_BIO_write(rb, server.data(), static_cast<int>(server.size()));
        int ret = R_SSL_do_handshake(s);
        if (ret == 1) return -1;
        if (R_SSL_get_error(s, ret) == R_SSL_ERROR_WANT_READ) return -2;
        Bytes out = drain(wb);
        // The last record must be a fatal alert.
        size_t off = 0, last = SIZE_MAX;
        while (off + 5 <= out.size()) {
            last = off;
            off += 5 + (static_cast<size_t>(out[off + 3]) << 8 | out[off + 4]);
        }
        if (last == SIZE_MAX || out[last] != 21 || last + 7 > out.size() || out[last + 5] != 2) return -3;
        return out[last + 6];
    }

    // Runs one flight; the alert.
    // The client's answer to a certificate request under SSL 3.0 without a certificate: the warning no_certificate,
    // then its key exchange, ChangeCipherSpec and Finished.
    void check_no_certificate(const Bytes& out);

    int run(const Flight& f) {
        Bytes hello = start(!f.status.empty());
        EXPECT_GT(hello.size(), 5u + 4 + 2 + 32);
        if (hello.size() < 43) return -4;
        Bytes client_random(hello.begin() + 11, hello.begin() + 43);
        return answer(build_flight(f, client_random));
    }

    R_BIO* rb = nullptr;
    R_BIO* wb = nullptr;
};

TEST_F(HostileServer, AWellFormedFlightGetsTheClientsKeyExchange) {
    // The baseline every case below changes: the client answers with its flight, no alert.
    Flight f;
    Bytes hello = start();
    ASSERT_GT(hello.size(), 43u);
    Bytes cr(hello.begin() + 11, hello.begin() + 43);
    EXPECT_EQ(answer(build_flight(f, cr)), -2);
    Bytes out = drain(wb);
    ASSERT_GT(out.size(), 10u);
    EXPECT_EQ(out[0], 22);
    EXPECT_EQ(out[5], 16);  // ClientKeyExchange
}

TEST_F(HostileServer, AStapledResponseIsReadOnlyWhereTheServerTookUpTheRequest) {
    const Bytes response = {0x30, 0x03, 0x0a, 0x01, 0x00};
    Bytes status = {1};
    put24(status, response.size());
    append(status, response);
    {
        // Asked for and answered: the response is kept.
        Flight f;
        f.status = status;
        EXPECT_EQ(run(f), -2);
        R_ITEM got = {0, nullptr};
        ASSERT_EQ(r_ssl_get_stapled_response(s, &got), 1);
        EXPECT_EQ(Bytes(got.data, got.data + got.len), response);
        R_SSL_free(s);
        s = nullptr;
    }
    {
        // Asked for, the server did not take it up: nothing is kept and a CertificateStatus is out of place.
        Flight f;
        Bytes hello = start(true);
        ASSERT_GT(hello.size(), 43u);
        EXPECT_EQ(answer(build_flight(f, Bytes(hello.begin() + 11, hello.begin() + 43))), -2);
        R_ITEM got = {0, nullptr};
        EXPECT_EQ(r_ssl_get_stapled_response(s, &got), 0);
        R_SSL_free(s);
        s = nullptr;
    }
    {
        Flight f;
        f.with_extensions = false;
        f.status = status;
        Bytes hello = start(false);
        ASSERT_GT(hello.size(), 43u);
        EXPECT_EQ(answer(build_flight(f, Bytes(hello.begin() + 11, hello.begin() + 43))), 10);
        R_SSL_free(s);
        s = nullptr;
    }
    {
        // A status_request answer the client never asked for.
        Flight f;
        f.status = status;
        Bytes hello = start(false);
        ASSERT_GT(hello.size(), 43u);
        EXPECT_EQ(answer(build_flight(f, Bytes(hello.begin() + 11, hello.begin() + 43))), 110);
    }
}

TEST_F(HostileServer, ClientHelloBytesArePinned) {
    Bytes hello = start();
    ASSERT_GT(hello.size(), 43u);
    // Zero the 32 random bytes; everything else is fixed.
    std::fill(hello.begin() + 11, hello.begin() + 43, 0);
    const std::string want =
        "16030300"
        "7f"  // record
        "010000"
        "7b"
        "0303"                    // ClientHello, version
        + std::string(64, '0') +  // random
        "00"                      // no session id
        "0022"                    // 16 suites and the signalling suite
        "c02c"
        "c024"
        "c030"
        "c028"
        "009f"
        "006b"
        "00a3"
        "006a"
        "c02b"
        "c023"
        "c02f"
        "c027"
        "00a2"
        "0040"
        "009e"
        "0067"
        "00ff"
        "0100"  // null compression
        "0030"  // extensions
        "000d"
        "0020"
        "001e"  // signature_algorithms: 15 pairs
        "0601"
        "0602"
        "0603"
        "0501"
        "0502"
        "0503"
        "0401"
        "0402"
        "0403"
        "0301"
        "0302"
        "0303"
        "0201"
        "0202"
        "0203"
        "000a"
        "0008"
        "0006"
        "0017"
        "0018"
        "0019";  // supported curves: P-256, P-384, P-521
    std::string got;
    char hex[3];
    for (unsigned char b : hello) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        got += hex;
    }
    EXPECT_EQ(got, want);
}

struct HostileServerCase {
    const char* name;
    std::function<void(Flight&)> edit;
    int alert;
};

TEST_F(HostileServer, EachFaultEndsInItsAlert) {
    const Material& m = material();
    Bytes off_curve = m.ecdh_pub;
    off_curve.back() ^= 1;
    Bytes compressed(m.ecdh_pub.begin(), m.ecdh_pub.begin() + 33);
    compressed[0] = 2;
    const HostileServerCase cases[] = {
        {"server hello of 10 bytes", [](Flight& f) { f.server_hello_override = Bytes(10, 3); }, 50},
        {"session id of 33 bytes", [](Flight& f) { f.session_id = Bytes(33, 1); }, 47},
        {"suite not offered", [](Flight& f) { f.suite = 0x002F; }, 47},
        {"signalling suite chosen", [](Flight& f) { f.suite = 0x00FF; }, 47},
        {"compression 1", [](Flight& f) { f.compression = 1; }, 47},
        {"unsolicited extension",
         [](Flight& f) {
             f.extensions = {0x00, 0x17, 0x00, 0x00};
         },
         110},
        {"duplicated extension",
         [](Flight& f) { f.extensions = {0xff, 0x01, 0x00, 0x01, 0x00, 0xff, 0x01, 0x00, 0x01, 0x00}; }, 50},
        // The extension's own check refuses it: internal_error.
        {"renegotiation info not empty on a first handshake",
         [](Flight& f) { f.extensions = {0xff, 0x01, 0x00, 0x02, 0x01, 0xaa}; }, 80},
        {"renegotiation info without its length byte",
         [](Flight& f) {
             f.extensions = {0xff, 0x01, 0x00, 0x00};
         },
         80},
        {"renegotiation info of one non-zero byte",
         [](Flight& f) {
             f.extensions = {0xff, 0x01, 0x00, 0x01, 0x01};
         },
         80},
        {"extension block overruns",
         [](Flight& f) {
             f.extensions = {0xff, 0x01, 0x00, 0x09, 0x00};
         },
         50},
        {"disabled version", [](Flight& f) { f.version = 0x0301; }, 70},
        {"higher version", [](Flight& f) { f.version = 0x0304; }, 70},
        {"empty certificate list",
         [](Flight& f) {
             f.certificate = {0, 0, 0};
         },
         50},
        {"certificate inner length disagrees",
         [&](Flight& f) {
             f.certificate.clear();
             put24(f.certificate, m.rsa_cert.size() + 3);
             put24(f.certificate, m.rsa_cert.size() + 1);
             append(f.certificate, m.rsa_cert);
         },
         50},
        {"certificate list length disagrees",
         [&](Flight& f) {
             f.certificate.clear();
             put24(f.certificate, m.rsa_cert.size() + 2);
             put24(f.certificate, m.rsa_cert.size());
             append(f.certificate, m.rsa_cert);
         },
         50},
        {"certificate status length past the message",
         [](Flight& f) {
             f.status = {1, 0xff, 0xff, 0xff, 0x30};
         },
         50},
        {"certificate status length short of the message", [](Flight& f) { f.status = {1, 0, 0, 1, 0x30, 0x00}; }, 50},
        {"certificate status type not ocsp",
         [](Flight& f) {
             f.status = {2, 0, 0, 1, 0x30};
         },
         47},
        {"message over 100 KiB", [](Flight& f) { f.certificate.assign(100 * 1024 + 1, 0); }, 47},
        {"curve type explicit",
         [&](Flight& f) {
             f.params = ecdhe_params(m.ecdh_pub);
             f.params[0] = 1;
         },
         50},
        {"curve not offered", [&](Flight& f) { f.params = ecdhe_params(m.ecdh_pub, 21); }, 50},
        {"point off the curve", [&](Flight& f) { f.params = ecdhe_params(off_curve); }, 47},
        {"compressed point", [&](Flight& f) { f.params = ecdhe_params(compressed); }, 47},
        {"point length overruns",
         [&](Flight& f) {
             f.params = ecdhe_params(m.ecdh_pub);
             f.params[3] = 0xff;
             f.signature_override = {0};
         },
         50},
        {"bad signature", [](Flight& f) { f.sign = false; }, 51},
        {"signature length past the message",
         [](Flight& f) {
             f.signature_override = {4, 1, 0x01, 0x00, 0xaa};
         },
         50},
        {"signature algorithm cut short", [](Flight& f) { f.signature_override = {4}; }, 50},
        {"signature algorithm of another key",
         [](Flight& f) {
             f.signature_override = {4, 3, 0, 1, 0};
         },
         47},
        {"certificate request CA name overruns",
         [](Flight& f) { f.cert_request = {1, 1, 0, 2, 4, 1, 0, 4, 0, 9, 0x30, 0x00}; }, 50},
        {"certificate request without types", [](Flight& f) { f.cert_request = {0, 0, 2, 4, 1, 0, 0}; }, 50},
        {"certificate request CA name not a Name",
         [](Flight& f) { f.cert_request = {1, 1, 0, 2, 4, 1, 0, 4, 0, 2, 0x31, 0x00}; }, 50},
        {"certificate request CA name with a byte after it",
         [](Flight& f) { f.cert_request = {1, 1, 0, 2, 4, 1, 0, 5, 0, 3, 0x30, 0x00, 0x00}; }, 50},
        {"certificate request odd signature list", [](Flight& f) { f.cert_request = {1, 1, 0, 3, 4, 1, 4, 0, 0}; }, 50},
        {"server done with a body",
         [](Flight& f) {
             f.done = false;
             f.extra = handshake(14, {0});
         },
         50},
        {"unexpected message type",
         [](Flight& f) {
             f.done = false;
             f.extra = handshake(4, {0});
         },
         10},
    };
    for (const HostileServerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Flight f;
        c.edit(f);
        EXPECT_EQ(run(f), c.alert);
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
}

// With the lenient CA-name option a list that overruns or holds an undecodable name ends there; a name with
// bytes after it is still refused. Without the option, the well-formed list is taken.
TEST_F(HostileServer, TheLenientOptionEndsABadCaNameListWithoutAlert) {
    const struct {
        const char* name;
        Bytes request;
        bool lenient;
        int alert;  // -2: no alert, the client answered with its flight
    } cases[] = {
        {"two names", {1, 1, 0, 2, 4, 1, 0, 8, 0, 2, 0x30, 0x00, 0, 2, 0x30, 0x00}, false, -2},
        {"overrun", {1, 1, 0, 2, 4, 1, 0, 4, 0, 9, 0x30, 0x00}, true, -2},
        {"not a Name", {1, 1, 0, 2, 4, 1, 0, 4, 0, 2, 0x31, 0x00}, true, -2},
        {"byte after the Name", {1, 1, 0, 2, 4, 1, 0, 5, 0, 3, 0x30, 0x00, 0x00}, true, 50},
        {"one byte, no types", {1}, false, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lenient) R_SSL_CTX_set_options(ctx, R_SSL_OP_C_LENIENT_CA_NAMES);
        Flight f;
        f.cert_request = c.request;
        EXPECT_EQ(run(f), c.alert);
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
}

TEST_F(HostileServer, DheValuesOutsideTheirRangeEndInAlerts) {
    const Material& m = material();
    Bytes big_p(128, 0xff);
    Bytes pm1 = m.p;
    pm1.back() -= 1;
    Bytes ys(m.p.size() - 1, 0x42);
    struct DheCase {
        const char* name;
        Bytes p, g, y;
        int alert;
    };
    const DheCase cases[] = {
        {"g = 0", m.p, {0}, ys, 47},       {"g = 1", m.p, {1}, ys, 47},
        {"g = p", m.p, m.p, ys, 47},       {"Ys = 1", m.p, m.g, {1}, 47},
        {"Ys = p - 1", m.p, m.g, pm1, 47}, {"Ys = 0", m.p, m.g, {0}, 47},
        {"empty g", m.p, {}, ys, 47},      {"1024-bit prime", big_p, {2}, {0x42}, 71},
    };
    for (const DheCase& c : cases) {
        SCOPED_TRACE(c.name);
        Flight f;
        f.suite = 0x009E;  // DHE-RSA-AES128-GCM-SHA256
        f.params = dhe_params(c.p, c.g, c.y);
        EXPECT_EQ(run(f), c.alert);
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
    // The same values in range get the client's key exchange.
    Flight f;
    f.suite = 0x009E;
    f.params = dhe_params(m.p, m.g, ys);
    EXPECT_EQ(run(f), -2);
}

TEST_F(HostileServer, TruncatedDheFieldsAreDecodeErrors) {
    const Material& m = material();
    Bytes full = dhe_params(m.p, m.g, Bytes(16, 0x42));
    for (size_t cut : {size_t{1}, size_t{2}, size_t{100}, m.p.size() + 2, m.p.size() + 5, full.size() - 1}) {
        SCOPED_TRACE(cut);
        Flight f;
        f.suite = 0x009E;
        f.params = Bytes(full.begin(), full.begin() + static_cast<long>(cut));
        f.signature_override = {0};  // nothing follows the parameters but this byte
        f.params.pop_back();
        EXPECT_EQ(run(f), 50);
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
}

TEST_F(HostileServer, AServerWithoutRenegotiationInfoIsMarkedForRefusal) {
    // No extensions at all: the first handshake goes on, and the connection will refuse to renegotiate.
    Flight f;
    f.with_extensions = false;
    EXPECT_EQ(run(f), -2);
    EXPECT_NE(s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION, 0u);
    R_SSL_free(s);
    s = nullptr;
    // An acknowledging server leaves it clear.
    Flight acked;
    acked.extensions = {0xff, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(run(acked), -2);
    EXPECT_EQ(s->options[SSL_OPT_A] & R_SSL_OP_A_NO_RENEG_INDICATION, 0u);
}

int g_verify_status = 0;
int g_verify_calls = 0;
int reject_with_status(R_SSL*, R_CERT**, int count, void*, int* result) {
    ++g_verify_calls;
    *result = g_verify_status;
    return count == 1 ? 0 : 1;
}

TEST_F(HostileServer, ARejectedChainEndsInTheAlertOfItsStatus) {
    const struct {
        int status;
        int alert;
    } cases[] = {{1, 48}, {6, 48},  {7, 48},  {2, 51},   {3, 42},   {12, 42}, {13, 42}, {4, 45},
                 {8, 44}, {10, 40}, {11, 80}, {22, 113}, {23, 113}, {9, 46},  {0, 46}};
    R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER);
    R_SSL_CTX_set_verify_callback(ctx, reject_with_status, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        g_verify_status = c.status;
        g_verify_calls = 0;
        EXPECT_EQ(run(Flight()), c.alert);
        EXPECT_EQ(g_verify_calls, 1);
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
    // With verify mode none the same rejection lets the handshake go on.
    R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_NONE);
    EXPECT_EQ(run(Flight()), -2);
}

int g_refuse_use = 0;
int refuse(R_SSL*, R_PKEY*, int use, int, void*, int* ok) {
    *ok = use != g_refuse_use;
    return 0;
}

TEST_F(HostileServer, KeysTheValidationHookRefusesEndTheHandshake) {
    const struct {
        int use;
        int alert;
    } cases[] = {{SSL_KEY_USE_PEER, 42}, {SSL_KEY_USE_EXCHANGE, 40}, {0, -2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.use);
        g_refuse_use = c.use;
        Bytes hello = start();
        s->key_validate_cb = refuse;
        ASSERT_GT(hello.size(), 43u);
        Bytes cr(hello.begin() + 11, hello.begin() + 43);
        EXPECT_EQ(answer(build_flight(Flight(), cr)), c.alert);
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
}

TEST_F(HostileServer, AServerCurveOutsideTheConnectionsListIsRefused) {
    // P-256 is not in this connection's offer: the server's P-256 point is refused.
    const uint32_t own[] = {24, 25, 0};
    Bytes hello;
    s = R_SSL_new(ctx);
    ASSERT_EQ(ssl_set_curves(s, own), 0);
    rb = R_BIO_new_mem();
    wb = R_BIO_new_mem();
    R_SSL_set_bio(s, rb, wb);
    R_SSL_set_connect_state(s);
    R_SSL_do_handshake(s);
    hello = drain(wb);
    ASSERT_GT(hello.size(), 43u);
    Bytes cr(hello.begin() + 11, hello.begin() + 43);
    EXPECT_EQ(answer(build_flight(Flight(), cr)), 50);
}

TEST_F(HostileServer, WithoutACallbackAPeerIsNeverTakenOnTrust) {
    // The built-in check: a self-signed server certificate that no store anchors is an unknown CA; with the
    // check's flags at 0 nothing is accepted and the chain stays unverified (handshake_failure).
    R_SSL_CTX_set_verify_mode(ctx, R_SSL_VERIFY_PEER);
    const struct {
        uint32_t flags;
        int alert;
        long status;
    } cases[] = {{R_VERIFY_FLAGS_DEFAULT, 48, R_VERIFY_STATUS_UNTRUSTED_ROOT}, {0, 40, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(R_SSL_CTX_set_verify_flags(ctx, c.flags), 0);
        EXPECT_EQ(run(Flight()), c.alert);
        EXPECT_EQ(R_SSL_get_verify_flags(s), c.flags);
        EXPECT_EQ(R_SSL_get_verify_result(s), c.status);
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
}

TEST_F(HostileServer, ASuiteWithoutTheNegotiatedVersionIsRefused) {
    // Older versions allowed: a TLS 1.0 answer naming a TLS 1.2-only suite.
    ctx->options[SSL_OPT_A] &= ~(R_SSL_OP_A_NO_TLSv1 | R_SSL_OP_A_NO_TLSv1_1);
    Flight f;
    f.version = 0x0301;
    EXPECT_EQ(run(f), 47);
}

TEST_F(HostileServer, AFlightInOneByteRecordsStillWorks) {
    // The reader keeps partial messages across records and calls.
    Flight f;
    Bytes hello = start();
    ASSERT_GT(hello.size(), 43u);
    Bytes cr(hello.begin() + 11, hello.begin() + 43);
    Bytes flight = build_flight(f, cr);
    // Re-cut the handshake bytes into records of one byte, fed one call at a time.
    Bytes hs;
    for (size_t off = 0; off + 5 <= flight.size();) {
        size_t n = static_cast<size_t>(flight[off + 3]) << 8 | flight[off + 4];
        hs.insert(hs.end(), flight.begin() + static_cast<long>(off + 5),
                  flight.begin() + static_cast<long>(off + 5 + n));
        off += 5 + n;
    }
    int last = 0;
    for (unsigned char b : hs) {
        Bytes rec = {22, 3, 3, 0, 1, b};
        last = answer(rec);
        ASSERT_EQ(last, -2);
    }
    Bytes out = drain(wb);
    ASSERT_GT(out.size(), 10u);
    EXPECT_EQ(out[5], 16);
}

// An OpenSSL server over memory channels, for the steps a scripted flight cannot reach.
class OpenSslServer {
public:
    OpenSslServer() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        const Bytes& der = material().rsa_cert;
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        SSL_CTX_use_certificate(ctx_, x);
        X509_free(x);
        SSL_CTX_use_PrivateKey(ctx_, material().rsa);
        ssl_ = SSL_new(ctx_);
        SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        BIO_set_mem_eof_return(SSL_get_rbio(ssl_), -1);
        SSL_set_accept_state(ssl_);
    }
    ~OpenSslServer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    // Takes the client's bytes; the server's answer.
    Bytes step(const Bytes& in) {
        if (!in.empty()) BIO_write(SSL_get_rbio(ssl_), in.data(), static_cast<int>(in.size()));
        SSL_do_handshake(ssl_);
        Bytes out(static_cast<size_t>(BIO_ctrl_pending(SSL_get_wbio(ssl_))));
        if (!out.empty()) BIO_read(SSL_get_wbio(ssl_), out.data(), static_cast<int>(out.size()));
        return out;
    }

    // Reads the client's bytes as application data; the reason of the error OpenSSL records (0: none).
    int read_reason(const Bytes& in) {
        ERR_clear_error();
        if (!in.empty()) BIO_write(SSL_get_rbio(ssl_), in.data(), static_cast<int>(in.size()));
        unsigned char buf[64];
        SSL_read(ssl_, buf, sizeof buf);
        return ERR_GET_REASON(ERR_peek_last_error());
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

TEST_F(HostileServer, AFinishedOfTheWrongTranscriptIsDecryptError) {
    for (bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt);
        OpenSslServer srv;
        Bytes flight = srv.step(start());
        ASSERT_EQ(answer(flight), -2);
        // Our key exchange, ChangeCipherSpec and Finished went out; the server answers with its own.
        Bytes last = srv.step(drain(wb));
        ASSERT_FALSE(last.empty());
        if (corrupt) {
            // The server's Finished is now checked against a transcript that differs in one byte.
            SSL_REC* r = ssl_rec_get(s);
            ASSERT_GT(r->hs.msg_len, 100u);
            r->hs.msgs[100] ^= 1;
            R_BIO_write(rb, last.data(), static_cast<int>(last.size()));
            int ret = R_SSL_do_handshake(s);
            EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_SSL);
            uint32_t e = 0;
            for (uint32_t x; (x = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0;) e = x;
            EXPECT_EQ(static_cast<int>(e & 0xfff), R_SSL_R_DIGEST_CHECK_FAILED);
            // The alert went out under the new keys: OpenSSL reads it as decrypt_error.
            EXPECT_EQ(srv.read_reason(drain(wb)), SSL_R_TLSV1_ALERT_DECRYPT_ERROR);
        } else {
            EXPECT_EQ(answer(last), -1);
            // Established: the buffering channel no longer stands in front of the write channel.
            EXPECT_EQ(R_SSL_get_wbio(s), wb);
        }
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
}

}  // namespace
}  // namespace tls_client_test

namespace tls_client_test {
namespace {

// The content types and, for handshake records, the message types the client wrote.
std::vector<int> written_types(const Bytes& out) {
    std::vector<int> types;
    for (size_t off = 0; off + 5 <= out.size();) {
        size_t n = static_cast<size_t>(out[off + 3]) << 8 | out[off + 4];
        types.push_back(out[off] == 22 && n > 0 ? 1000 + out[off + 5] : out[off]);
        off += 5 + n;
    }
    return types;
}

int url_done(TLS_EXT*, R_SSL*, void*) { return 0; }

// Offers client_certificate_url whose data (the URL and hash list of CertificateURL) is url_list.
void add_certificate_url(R_SSL* s, const Bytes& url_list) {
    TLS_EXT* e = nullptr;
    ASSERT_EQ(TLS_EXT_NEW(TLS_EXT_TYPE_CLIENT_CERT_URL, nullptr, s, &e), 0);
    TLS_EXT_DATA d = {static_cast<uint32_t>(url_list.size()), const_cast<unsigned char*>(url_list.data())};
    TLS_EXT_CB_INFO cb = {url_done, nullptr, nullptr};
    ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
    ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb), 0);
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_ADD_EXT, e), 0);
}

TEST_F(HostileServer, AnSsl3ClientWithoutACertificateSaysSoInAWarning) {
    R_SSL_CTX* ssl3 = R_SSL_CTX_new(lib, R_SSL_SSL3_client_method());
    ASSERT_NE(ssl3, nullptr);
    R_SSL_CTX_set_verify_mode(ssl3, R_SSL_VERIFY_NONE);
    ssl3->options[SSL_OPT_A] &= ~R_SSL_OP_A_NO_SSLv3;
    R_SSL_CTX* tls12 = ctx;
    ctx = ssl3;
    Flight f;
    f.version = 0x0300;
    f.suite = 0x002F;  // AES128-SHA: RSA key transport, no ServerKeyExchange
    f.key_exchange = false;
    f.cert_request = {1, 1, 0, 0};  // rsa_sign, no CA names
    EXPECT_EQ(run(f), -2);
    Bytes out = drain(wb);
    check_no_certificate(out);
    R_SSL_free(s);
    s = nullptr;
    // The same where the server took up client_certificate_url: SSL 3.0 has no CertificateURL message either.
    f.extensions = {0x00, 0x02, 0x00, 0x00};
    s = R_SSL_new(ctx);
    rb = R_BIO_new_mem();
    wb = R_BIO_new_mem();
    R_SSL_set_bio(s, rb, wb);
    add_certificate_url(s, {1, 0, 0});
    R_SSL_set_connect_state(s);
    ASSERT_EQ(R_SSL_get_error(s, R_SSL_do_handshake(s)), R_SSL_ERROR_WANT_READ);
    Bytes hello = drain(wb);
    ASSERT_GT(hello.size(), 43u);
    EXPECT_EQ(answer(build_flight(f, Bytes(hello.begin() + 11, hello.begin() + 43))), -2);
    check_no_certificate(drain(wb));
    R_SSL_free(s);
    s = nullptr;
    ctx = tls12;
    R_SSL_CTX_free(ssl3);
}

void HostileServer::check_no_certificate(const Bytes& out) {
    // The warning no_certificate, then the key exchange, ChangeCipherSpec and Finished; no Certificate message.
    ASSERT_GE(out.size(), 7u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{21, 3, 0, 0, 2, 1, 41}));
    std::vector<int> types = written_types(out);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[1], 1000 + 16);
    EXPECT_EQ(types[2], 20);
}

TEST_F(HostileServer, WithTheSameVersionOptionARenegotiatingHelloRepeatsTheFirstVersion) {
    for (bool same : {false, true}) {
        SCOPED_TRACE(same);
        Bytes first = start();
        ASSERT_GT(first.size(), 11u);
        EXPECT_EQ(first[9], 3);
        EXPECT_EQ(first[10], 3);
        // As if the server had settled on TLS 1.1 and now asked for a new handshake.
        if (same) s->options[SSL_OPT_C] |= R_SSL_OP_C_RENEG_SAME_VERSION;
        s->version = 0x0302;
        s->state = SSL_ST_RENEGOTIATE;
        R_SSL_do_handshake(s);
        Bytes again = drain(wb);
        ASSERT_GT(again.size(), 11u);
        EXPECT_EQ(again[5], 1);  // ClientHello
        EXPECT_EQ(again[9], 3);
        EXPECT_EQ(again[10], same ? 3 : 2);
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
}

// A write channel that keeps every write apart.
struct Writes {
    std::vector<Bytes> each;
};
int keep_write(void* arg, const void* data, int len) {
    const auto* p = static_cast<const unsigned char*>(data);
    static_cast<Writes*>(arg)->each.emplace_back(p, p + len);
    return len;
}
int no_read(void*, void*, int) { return -1; }

TEST_F(HostileServer, TheClientsFlightLeavesInOneWrite) {
    Writes w;
    R_BIO* out = nullptr;
    ASSERT_EQ(R_BIO_new_callback(nullptr, no_read, keep_write, &w, &out), 0);
    s = R_SSL_new(ctx);
    rb = R_BIO_new_mem();
    R_SSL_set_bio(s, rb, out);
    R_SSL_set_connect_state(s);
    ASSERT_EQ(R_SSL_get_error(s, R_SSL_do_handshake(s)), R_SSL_ERROR_WANT_READ);
    ASSERT_EQ(w.each.size(), 1u);  // the ClientHello goes out at once
    Bytes hello = w.each[0];
    ASSERT_GT(hello.size(), 43u);
    Flight f;
    f.cert_request = {1, 1, 0, 2, 4, 1, 0, 0};
    EXPECT_EQ(answer(build_flight(f, Bytes(hello.begin() + 11, hello.begin() + 43))), -2);
    // The empty Certificate, the key exchange, ChangeCipherSpec and Finished: one write.
    ASSERT_EQ(w.each.size(), 2u);
    std::vector<int> types = written_types(w.each[1]);
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types[0], 1000 + 11);
    EXPECT_EQ(types[1], 1000 + 16);
    EXPECT_EQ(types[2], 20);
    EXPECT_GE(types[3], 1000);  // Finished, encrypted
}

TEST_F(HostileServer, AnAcceptedCertificateUrlIsSentInPlaceOfTheCertificate) {
    const Bytes url_list = {1, 0, 0x0a, 0, 5, 'h', 't', 't', 'p', ':', 0, 0, 0};
    Flight f;
    f.extensions = {0x00, 0x02, 0x00, 0x00};  // the server takes up client_certificate_url
    f.cert_request = {1, 1, 0, 2, 4, 1, 0, 0};
    s = R_SSL_new(ctx);
    rb = R_BIO_new_mem();
    wb = R_BIO_new_mem();
    R_SSL_set_bio(s, rb, wb);
    add_certificate_url(s, url_list);
    R_SSL_set_connect_state(s);
    ASSERT_EQ(R_SSL_get_error(s, R_SSL_do_handshake(s)), R_SSL_ERROR_WANT_READ);
    Bytes hello = drain(wb);
    ASSERT_GT(hello.size(), 43u);
    // The hello offers the extension with an empty payload.
    const Bytes offered = {0x00, 0x02, 0x00, 0x00};
    EXPECT_NE(std::search(hello.begin(), hello.end(), offered.begin(), offered.end()), hello.end());
    EXPECT_EQ(answer(build_flight(f, Bytes(hello.begin() + 11, hello.begin() + 43))), -2);
    Bytes out = drain(wb);
    std::vector<int> types = written_types(out);
    // CertificateURL carrying the list, the key exchange; no key to sign with, so no CertificateVerify.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 1000 + 21);
    EXPECT_EQ(types[1], 1000 + 16);
    EXPECT_EQ(types[2], 20);
    Bytes want = {21, 0, 0, static_cast<unsigned char>(url_list.size())};
    append(want, url_list);
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 5 + static_cast<long>(want.size())), want);
}

TEST_F(HostileServer, AServerCertificateWhoseKeyUsageDoesNotFitTheSuiteIsRefused) {
    const struct {
        const char* usage;
        uint16_t suite;
        int alert;
        int reason;
    } cases[] = {
        {"critical,digitalSignature", 0x002F, 40, R_SSL_R_MISSING_RSA_ENCRYPTING_CERT},
        {"critical,keyEncipherment", 0xC02F, 40, R_SSL_R_MISSING_RSA_SIGNING_CERT},
        {"critical,keyAgreement", 0xC02F, 40, R_SSL_R_MISSING_RSA_SIGNING_CERT},
        {"critical,digitalSignature", 0xC02F, -2, 0},
        {"critical,keyEncipherment", 0x002F, -2, 0},
        {"critical,digitalSignature,keyEncipherment", 0x002F, -2, 0},
    };
    // RSA key transport (AES128-SHA) is offered by a TLS 1.0 context only.
    R_SSL_CTX* tls10 = R_SSL_CTX_new(lib, R_SSL_TLS10_client_method());
    ASSERT_NE(tls10, nullptr);
    R_SSL_CTX_set_verify_mode(tls10, R_SSL_VERIFY_NONE);
    tls10->options[SSL_OPT_A] &= ~(R_SSL_OP_A_NO_TLSv1 | R_SSL_OP_A_NO_TLSv1_1);
    R_SSL_CTX* tls12 = ctx;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usage) + " " + std::to_string(c.suite));
        Flight f;
        f.suite = c.suite;
        f.key_exchange = c.suite != 0x002F;
        f.version = f.key_exchange ? 0x0303 : 0x0301;
        ctx = f.key_exchange ? tls12 : tls10;
        Bytes der = rsa_cert_with_usage(c.usage);
        put24(f.certificate, der.size() + 3);
        put24(f.certificate, der.size());
        append(f.certificate, der);
        EXPECT_EQ(run(f), c.alert);
        bool found = c.reason == 0;
        for (uint32_t e; (e = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0;)
            found |=
                (e >> 12 & 0xfff) == R_SSL_F_SSL3_CHECK_CERT_AND_ALGORITHM && static_cast<int>(e & 0xfff) == c.reason;
        EXPECT_TRUE(found);
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
    ctx = tls12;
    R_SSL_CTX_free(tls10);
}

}  // namespace
}  // namespace tls_client_test

namespace tls_client_test {
namespace {

// What the client's callback answers, and what it was asked.
struct CertAnswer {
    int answers[2] = {0, 0};
    bool give_key = true;
    int calls = 0;
    R_LIB_CTX* lib = nullptr;
    R_SSL_CTX* ctx = nullptr;
};
CertAnswer g_cert_answer;

int answer_cert(R_SSL*, R_CERT** cert, R_PKEY** key) {
    CertAnswer& a = g_cert_answer;
    int answer = a.answers[a.calls < 2 ? a.calls : 1];
    ++a.calls;
    if (answer != 1) return answer;
    Bytes der = material().rsa_cert;
    R_CERT_CTX* cctx = nullptr;
    unsigned int used = 0;
    if (R_SSL_CTX_get_info(a.ctx, R_SSL_CTX_INFO_CERT_CTX, &cctx) != 0 ||
        R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used, cert) !=
            0)
        return -9;
    if (!a.give_key) return 1;
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(material().rsa);
    unsigned char* kd = nullptr;
    int klen = i2d_PKCS8_PRIV_KEY_INFO(p8, &kd);
    PKCS8_PRIV_KEY_INFO_free(p8);
    R_PKEY_CTX* pctx = nullptr;
    int st = R_PKEY_CTX_new_ef(a.lib, nullptr, &pctx);
    if (st == 0)
        st = R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(klen), kd, &used, key);
    OPENSSL_free(kd);
    R_PKEY_CTX_delete(&pctx);
    return st == 0 ? 1 : -9;
}

// The handshake messages (type, body) the client sent in the clear, up to its ChangeCipherSpec.
std::vector<std::pair<int, Bytes>> client_messages(const Bytes& out) {
    Bytes hs;
    for (size_t off = 0; off + 5 <= out.size() && out[off] == 22;) {
        size_t n = static_cast<size_t>(out[off + 3]) << 8 | out[off + 4];
        if (off + 5 + n > out.size()) break;
        hs.insert(hs.end(), out.begin() + static_cast<long>(off + 5), out.begin() + static_cast<long>(off + 5 + n));
        off += 5 + n;
    }
    std::vector<std::pair<int, Bytes>> msgs;
    for (size_t off = 0; off + 4 <= hs.size();) {
        size_t n = static_cast<size_t>(hs[off + 1]) << 16 | static_cast<size_t>(hs[off + 2]) << 8 | hs[off + 3];
        if (off + 4 + n > hs.size()) break;
        msgs.emplace_back(hs[off],
                          Bytes(hs.begin() + static_cast<long>(off + 4), hs.begin() + static_cast<long>(off + 4 + n)));
        off += 4 + n;
    }
    return msgs;
}

TEST_F(HostileServer, TheClientCertificateCallbackIsAskedWhenTheSetHasNone) {
    const struct {
        int first, second;
        bool give_key;
        bool sends_cert;  // a certificate and a CertificateVerify follow, else an empty list alone
    } cases[] = {
        {1, 1, true, true},
        {-1, 1, true, true},  // first a wait, then the answer
        {0, 0, true, false},
        {1, 1, false, false},  // a certificate without its key counts as none
    };
    ctx->client_cert_cb = answer_cert;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.give_key));
        g_cert_answer = CertAnswer();
        g_cert_answer.answers[0] = c.first;
        g_cert_answer.answers[1] = c.second;
        g_cert_answer.give_key = c.give_key;
        g_cert_answer.lib = lib;
        g_cert_answer.ctx = ctx;
        Flight f;
        f.cert_request = {1, 1, 0, 2, 4, 1, 0, 0};  // rsa_sign; RSA with SHA-256; no CA names
        Bytes hello = start();
        ASSERT_GT(hello.size(), 43u);
        Bytes cr(hello.begin() + 11, hello.begin() + 43);
        Bytes flight = build_flight(f, cr);
        R_BIO_write(rb, flight.data(), static_cast<int>(flight.size()));
        int ret = R_SSL_do_handshake(s);
        if (c.first < 0) {
            EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_WANT_X509_LOOKUP);
            EXPECT_EQ(g_cert_answer.calls, 1);
            ret = R_SSL_do_handshake(s);
        }
        EXPECT_EQ(ret, -1);
        // A certificate without its key is reported on the queue; the handshake goes on without a certificate.
        bool bad = false;
        for (uint32_t e; (e = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0;)
            bad |= static_cast<int>(e & 0xfff) == R_SSL_R_BAD_DATA_RETURNED_BY_CALLBACK;
        EXPECT_EQ(bad, !c.give_key);
        EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_WANT_READ);
        EXPECT_EQ(g_cert_answer.calls, c.first < 0 ? 2 : 1);
        auto msgs = client_messages(drain(wb));
        ASSERT_GE(msgs.size(), 2u);
        EXPECT_EQ(msgs[0].first, 11);
        EXPECT_EQ(msgs[1].first, 16);
        if (c.sends_cert) {
            Bytes want;
            put24(want, material().rsa_cert.size() + 3);
            put24(want, material().rsa_cert.size());
            append(want, material().rsa_cert);
            EXPECT_TRUE(msgs[0].second == want);
            ASSERT_EQ(msgs.size(), 3u);
            EXPECT_EQ(msgs[2].first, 15);
            Bytes& cv = msgs[2].second;
            ASSERT_GT(cv.size(), 4u);
            EXPECT_EQ(cv[0], 4);
            EXPECT_EQ(cv[1], 1);
        } else {
            EXPECT_TRUE(msgs[0].second == Bytes({0, 0, 0}));
            EXPECT_EQ(msgs.size(), 2u);
        }
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
    ctx->client_cert_cb = nullptr;
}

// The client's own key and certificate set on the context, as the keystore loader does: a request whose types
// do not fit the key gets an empty Certificate and no CertificateVerify; one that fits gets the certificate.
TEST_F(HostileServer, AContextCertificateIsSentOnlyForARequestOfAFittingType) {
    g_cert_answer = CertAnswer();
    g_cert_answer.answers[0] = 1;
    g_cert_answer.give_key = true;
    g_cert_answer.lib = lib;
    g_cert_answer.ctx = ctx;
    R_CERT* cert = nullptr;
    R_PKEY* key = nullptr;
    ASSERT_EQ(answer_cert(nullptr, &cert, &key), 1);
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key), 1);
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert), 1);
    R_PKEY_free(key);
    R_CERT_delete(cert);
    const struct {
        const char* name;
        Bytes request;
        bool sends_cert;
    } cases[] = {
        {"ecdsa_sign only", {1, 64, 0, 2, 4, 3, 0, 0}, false},
        {"dss_sign and unknown types", {3, 2, 7, 20, 0, 2, 4, 1, 0, 0}, false},
        {"ecdsa_sign, then rsa_sign", {2, 64, 1, 0, 4, 4, 3, 4, 1, 0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flight f;
        f.cert_request = c.request;
        Bytes hello = start();
        ASSERT_GT(hello.size(), 43u);
        Bytes cr(hello.begin() + 11, hello.begin() + 43);
        Bytes flight = build_flight(f, cr);
        R_BIO_write(rb, flight.data(), static_cast<int>(flight.size()));
        int ret = R_SSL_do_handshake(s);
        EXPECT_EQ(R_SSL_get_error(s, ret), R_SSL_ERROR_WANT_READ);
        auto msgs = client_messages(drain(wb));
        ASSERT_GE(msgs.size(), 2u);
        EXPECT_EQ(msgs[0].first, 11);
        if (c.sends_cert) {
            Bytes want;
            put24(want, material().rsa_cert.size() + 3);
            put24(want, material().rsa_cert.size());
            append(want, material().rsa_cert);
            EXPECT_TRUE(msgs[0].second == want);
            ASSERT_EQ(msgs.size(), 3u);
            EXPECT_EQ(msgs[2].first, 15);
        } else {
            EXPECT_TRUE(msgs[0].second == Bytes({0, 0, 0}));
            EXPECT_EQ(msgs.size(), 2u);
        }
        R_SSL_free(s);
        s = nullptr;
        R_SSL_ERR_clear();
    }
}

}  // namespace
}  // namespace tls_client_test
