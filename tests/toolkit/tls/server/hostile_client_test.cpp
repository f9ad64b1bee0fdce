// Our server against a scripted client: the client's messages are built here
// byte by byte (real RSA encryptions from OpenSSL where a case needs them to
// get that far), then one field is made wrong. Every case must end in the
// named fatal alert, never in a crash, a hang or a read past a message.

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>

#include "server_fixture.h"

namespace tls_server_test {
namespace {

void put8(Bytes& b, size_t v) { b.push_back(static_cast<unsigned char>(v)); }
void put16(Bytes& b, size_t v) {
    put8(b, v >> 8);
    put8(b, v);
}
void put24(Bytes& b, size_t v) {
    put8(b, v >> 16);
    put16(b, v);
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
    append(a, b);
    return a;
}

Bytes message(int type, const Bytes& body) {
    Bytes m;
    put8(m, static_cast<size_t>(type));
    put24(m, body.size());
    append(m, body);
    return m;
}

// Handshake bytes (or another type) as plaintext records of at most 16384 bytes.
Bytes records(const Bytes& data, int type = 22) {
    Bytes out;
    for (size_t off = 0; off < data.size(); off += 16384) {
        size_t n = std::min<size_t>(16384, data.size() - off);
        put8(out, static_cast<size_t>(type));
        put16(out, 0x0303);
        put16(out, n);
        out.insert(out.end(), data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n));
    }
    return out;
}

// The description of the first alert record among plaintext records, -1 when none.
int alert_in(const Bytes& out) {
    for (size_t at = 0; at + 5 <= out.size();) {
        size_t len = static_cast<size_t>(out[at + 3]) << 8 | out[at + 4];
        if (out[at] == 21 && len == 2 && at + 7 <= out.size()) return out[at + 6];
        at += 5 + len;
    }
    return -1;
}

// The parts of a ClientHello, each replaceable by a case.
struct Hello {
    Bytes version = {3, 3};
    Bytes random = Bytes(32, 0x5a);
    Bytes sid;                                            // with its length byte
    Bytes suites = {0x00, 0x04, 0x00, 0x9c, 0xc0, 0x2f};  // with its length: AES128-GCM-SHA256, ECDHE-RSA-...
    Bytes comp = {1, 0};
    Bytes ext = {0x00, 0x0c, 0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17,  // curves: P-256
                 0xff, 0x01, 0x00, 0x01, 0x00};                               // renegotiation_info, empty
    bool no_ext = false;
    Hello() {
        sid = {0};
        ext = {0x00, 0x0d, 0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17, 0xff, 0x01, 0x00, 0x01, 0x00};
        ext[1] = static_cast<unsigned char>(ext.size() - 2);
    }
    Bytes body() const {
        Bytes b = version;
        append(b, random);
        append(b, sid);
        append(b, suites);
        append(b, comp);
        if (!no_ext) append(b, ext);
        return b;
    }
    Bytes bytes() const { return message(1, body()); }
};

Bytes with_len16(const Bytes& v) {
    Bytes b;
    put16(b, v.size());
    append(b, v);
    return b;
}

class HostileClient : public ServerFixture {
protected:
    // A fresh server connection fed bytes; its handshake result, the bytes it wrote in *out.
    int feed(const Bytes& in, Bytes* out) {
        end();
        s = R_SSL_new(sctx);
        sr = R_BIO_new_mem();
        sw = R_BIO_new_mem();
        R_SSL_set_bio(s, sr, sw);
        R_SSL_set_accept_state(s);
        if (!server_suites.empty()) {
            EXPECT_EQ(ssl_set_cipher_list(s, server_suites.c_str()), 1);
        }
        if (prepare) prepare(s);
        R_BIO_write(sr, in.data(), static_cast<int>(in.size()));
        int ret = R_SSL_do_handshake(s);
        *out = drain(sw);
        return ret;
    }
    std::string server_suites;            // the server connection's own list; empty: the context's
    std::function<void(R_SSL*)> prepare;  // run on each new server connection before it reads

    // More bytes to the same server connection.
    int more(const Bytes& in, Bytes* out) {
        R_BIO_write(sr, in.data(), static_cast<int>(in.size()));
        int ret = R_SSL_do_handshake(s);
        *out = drain(sw);
        return ret;
    }
};

TEST_F(HostileClient, MalformedClientHellosEndInTheirAlerts) {
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        int alert;
    };
    // A ClientHello whose extension block holds these entries alone.
    auto only = [](const Bytes& entries) {
        return [entries] {
            Hello h;
            h.ext = with_len16(entries);
            return h.bytes();
        };
    };
    const Case cases[] = {
        // Extensions the server reads are read whole, even the ones it has no use for.
        {"an empty server_name", only({0x00, 0x00, 0x00, 0x00}), 50},
        {"a server_name list of no names", only({0x00, 0x00, 0x00, 0x02, 0x00, 0x00}), 50},
        {"a server_name list shorter than its payload",
         only({0x00, 0x00, 0x00, 0x07, 0x00, 0x04, 0x00, 0x00, 0x01, 'a', 'b'}), 50},
        {"an empty host name", only({0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00}), 50},
        {"two host names", only({0x00, 0x00, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x00, 0x01, 'a', 0x00, 0x00, 0x01, 'b'}),
         47},
        {"a host name with a NUL", only({0x00, 0x00, 0x00, 0x07, 0x00, 0x05, 0x00, 0x00, 0x02, 'a', 0x00}), 47},
        {"an empty ec_point_formats", only({0x00, 0x0b, 0x00, 0x00}), 50},
        {"an ec_point_formats list of no forms", only({0x00, 0x0b, 0x00, 0x01, 0x00}), 50},
        {"an ec_point_formats list past its payload", only({0x00, 0x0b, 0x00, 0x02, 0x02, 0x00}), 50},
        {"ec_point_formats without the uncompressed form", only({0x00, 0x0b, 0x00, 0x02, 0x01, 0x01}), 47},
        {"an empty signature_algorithms list", only({0x00, 0x0d, 0x00, 0x02, 0x00, 0x00}), 50},
        {"signature_algorithms of MD5 alone", only({0x00, 0x0d, 0x00, 0x04, 0x00, 0x02, 0x01, 0x01}), 40},
        {"compression count 255 at the end of a 16384-byte message",
         [] {
             Hello h;
             h.no_ext = true;
             // 35 bytes of version, random and session id, then the suite list, then the count as the last byte.
             Bytes list;
             while (list.size() < 16384 - 35 - 2 - 1) append(list, {0xc0, 0x2f});
             h.suites = with_len16(list);
             h.comp = {255};
             Bytes m = h.bytes();
             EXPECT_EQ(m.size(), 16384u + 4);
             return m;
         },
         50},
        {"a session id of 40 bytes",
         [] {
             Hello h;
             h.sid = Bytes(41, 7);
             h.sid[0] = 40;
             return h.bytes();
         },
         50},
        {"an odd-length suite list",
         [] {
             Hello h;
             h.suites = {0x00, 0x03, 0x00, 0x9c, 0xc0};
             return h.bytes();
         },
         50},
        {"an empty suite list",
         [] {
             Hello h;
             h.suites = {0x00, 0x00};
             return h.bytes();
         },
         47},
        {"a suite list past the message",
         [] {
             Hello h;
             h.no_ext = true;
             h.comp.clear();
             h.suites = {0x00, 0x08, 0x00, 0x9c};
             return h.bytes();
         },
         50},
        {"compression methods without null",
         [] {
             Hello h;
             h.comp = {2, 1, 64};
             return h.bytes();
         },
         50},
        {"an extension block longer than the message",
         [] {
             Hello h;
             h.ext[1] = static_cast<unsigned char>(h.ext[1] + 1);
             return h.bytes();
         },
         50},
        {"an extension that overruns its block",
         [] {
             Hello h;
             h.ext = {0x00, 0x05, 0xff, 0x01, 0x00, 0x09, 0x00};
             return h.bytes();
         },
         50},
        {"a repeated extension",
         [] {
             Hello h;
             h.ext = {0x00, 0x0a, 0xff, 0x01, 0x00, 0x01, 0x00, 0xff, 0x01, 0x00, 0x01, 0x00};
             return h.bytes();
         },
         50},
        {"a type repeated after 3000 others",
         [] {
             Hello h;
             Bytes block;
             for (unsigned type = 0x1000; type < 0x1000 + 3000; ++type)
                 append(block, {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 0});
             append(block, {0x10, 0x05, 0x00, 0x00});
             h.ext = with_len16(block);
             return h.bytes();
         },
         50},
        {"signature_algorithms of odd length",
         [] {
             Hello h;
             h.ext = {0x00, 0x07, 0x00, 0x0d, 0x00, 0x03, 0x00, 0x01, 0x04};
             return h.bytes();
         },
         50},
        {"renegotiation_info with content on a first handshake",
         [] {
             Hello h;
             h.ext = {0x00, 0x06, 0xff, 0x01, 0x00, 0x02, 0x01, 0x00};
             return h.bytes();
         },
         40},
        {"no suite in common",
         [] {
             Hello h;
             h.suites = {0x00, 0x02, 0x13, 0x01};
             return h.bytes();
         },
         40},
        {"a ClientHello over 16384 bytes",
         [] {
             Hello h;
             h.no_ext = true;
             Bytes list;
             while (list.size() < 16384) append(list, {0xc0, 0x2f});
             h.suites = with_len16(list);
             return h.bytes();
         },
         47},
        {"a message other than ClientHello", [] { return message(16, Bytes(4, 0)); }, 10},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes out;
        EXPECT_EQ(feed(records(k.make()), &out), -1);
        EXPECT_EQ(alert_in(out), k.alert);
        R_SSL_ERR_clear();
    }
}

// The server's RSA public key, from its certificate file.
EVP_PKEY* server_rsa() {
    FILE* f = std::fopen(keys().cert("rsa2048").c_str(), "r");
    X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) std::fclose(f);
    EVP_PKEY* k = x != nullptr ? X509_get_pubkey(x) : nullptr;
    X509_free(x);
    return k;
}

// Raw RSA of a 256-byte block under the server's key: the ClientKeyExchange body.
Bytes rsa_raw(const Bytes& block) {
    EVP_PKEY* k = server_rsa();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(k, nullptr);
    Bytes out(256);
    size_t n = out.size();
    bool ok = pc != nullptr && EVP_PKEY_encrypt_init(pc) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pc, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_encrypt(pc, out.data(), &n, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(k);
    EXPECT_TRUE(ok);
    out.resize(n);
    return with_len16(out);
}

// A PKCS #1 v1.5 type 2 block around a pre-master secret of len bytes; type and version replaceable.
Bytes pkcs1_block(size_t len, unsigned char type, unsigned char major, unsigned char minor) {
    Bytes b(256);
    b[0] = 0;
    b[1] = type;
    size_t ps = 256 - 3 - len;
    RAND_bytes(b.data() + 2, static_cast<int>(ps));
    for (size_t i = 2; i < 2 + ps; ++i)
        if (b[i] == 0) b[i] = 1;
    b[2 + ps] = 0;
    RAND_bytes(b.data() + 3 + ps, static_cast<int>(len));
    b[3 + ps] = major;
    b[4 + ps] = minor;
    return b;
}

TEST_F(HostileClient, BleichenbacherProbesAreAnsweredAlike) {
    struct Probe {
        const char* name;
        Bytes block;
    };
    const Probe probes[] = {
        {"good", pkcs1_block(48, 2, 3, 3)},
        {"bad padding type", pkcs1_block(48, 1, 3, 3)},
        {"wrong length", pkcs1_block(47, 2, 3, 3)},
        {"wrong version", pkcs1_block(48, 2, 3, 1)},
        {"no separator",
         [] {
             Bytes b(256, 0x11);
             b[0] = 0;
             b[1] = 2;
             return b;
         }()},
    };
    // RSA key transport is outside the default list.
    server_suites = "AES256-GCM-SHA384";
    std::vector<Bytes> answers;
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.name);
        Hello h;
        h.suites = {0x00, 0x02, 0x00, 0x9d};  // AES256-GCM-SHA384
        Bytes out;
        ASSERT_EQ(feed(records(h.bytes()), &out), -1);
        ASSERT_EQ(alert_in(out), -1);
        // The key exchange itself gets no answer, whatever it held.
        EXPECT_EQ(more(records(message(16, rsa_raw(p.block))), &out), -1);
        EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_READ);
        EXPECT_TRUE(out.empty());
        // Then ChangeCipherSpec and a Finished the client could never have made right.
        Bytes tail = records({1}, 20);
        append(tail, records(Bytes(40, 0x33)));
        EXPECT_EQ(more(tail, &out), -1);
        answers.push_back(out);
        R_SSL_ERR_clear();
    }
    for (const Bytes& a : answers) {
        EXPECT_EQ(alert_in(a), 20);
        EXPECT_TRUE(a == answers[0]);
    }
}

Bytes with_len24(const Bytes& v) {
    Bytes b;
    put24(b, v.size());
    append(b, v);
    return b;
}

// A Certificate message holding the given DER certificates.
Bytes certificate(const std::vector<Bytes>& ders) {
    Bytes list;
    for (const Bytes& d : ders) append(list, with_len24(d));
    return message(11, with_len24(list));
}

// A certificate whose public key is a DH key ("dhcert.crt" in the key folder), made once; empty on failure.
Bytes dh_cert() {
    static const Bytes der = [] {
        const std::string d = keys().dir;
        if (run("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + d +
                "/dhp.pem 2>/dev/null") != 0 ||
            run("openssl genpkey -paramfile " + d + "/dhp.pem -out " + d + "/dh.key 2>/dev/null") != 0 ||
            run("openssl pkey -in " + d + "/dh.key -pubout -out " + d + "/dh.pub 2>/dev/null") != 0 ||
            run("openssl x509 -new -subj /CN=dh-client -force_pubkey " + d + "/dh.pub -key " + d +
                "/rsa2048.key -days 2 -out " + d + "/dhcert.crt 2>/dev/null") != 0)
            return Bytes();
        return cert_der(d + "/dhcert.crt");
    }();
    return der;
}

TEST_F(HostileClient, ClientAuthenticationFaultsEndInTheirAlerts) {
    R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER);
    R_SSL_CTX_set_verify_callback(sctx, accept_all, nullptr);
    server_suites = "AES256-GCM-SHA384";
    const Bytes rsa = cert_der(keys().cert("rsa2048"));
    const Bytes dh = dh_cert();
    ASSERT_FALSE(rsa.empty());
    ASSERT_FALSE(dh.empty());
    const Bytes kx = message(16, rsa_raw(pkcs1_block(48, 2, 3, 3)));
    auto verify = [](unsigned char hash, unsigned char sig) {
        Bytes b = {hash, sig};
        append(b, with_len16(Bytes(256, 0x42)));
        return message(15, b);
    };
    struct Case {
        const char* name;
        Bytes flight;
        int alert;
    };
    const Case cases[] = {
        // A client listing MD5 may not have an MD5-RSA signature taken: the server asked for its own pairs only.
        {"an MD5 CertificateVerify", certificate({rsa}) + kx + verify(1, 1), 47},
        {"a DSA pair for an RSA key", certificate({rsa}) + kx + verify(4, 2), 47},
        {"an unknown hash", certificate({rsa}) + kx + verify(9, 1), 47},
        {"a CertificateVerify signature past its message",
         [&] {
             Bytes b = {4, 1, 0x01, 0x00, 1, 2, 3};
             return certificate({rsa}) + kx + message(15, b);
         }(),
         50},
        {"a signature that does not verify", certificate({rsa}) + kx + verify(4, 1), 51},
        {"Finished in place of CertificateVerify", certificate({rsa}) + kx + message(20, Bytes(12, 0)), 10},
        // A DH key cannot sign, so it can never prove itself.
        {"a DH client certificate", certificate({dh}) + kx, 43},
        {"a certificate URL list of 2 bytes", message(21, {0x01, 0x00}), 10},
        {"a certificate list past its message", message(11, {0x00, 0x00, 0x09, 0x00, 0x00, 0x01, 0x30}), 50},
        {"a certificate past its list", message(11, {0x00, 0x00, 0x04, 0x00, 0x00, 0x09, 0x30}), 50},
        {"a certificate that is no certificate", certificate({{0x30, 0x03, 0x02, 0x01, 0x01}}), 42},
        // TLS clients answer a request with a Certificate message, empty or not.
        {"ClientKeyExchange in place of Certificate", kx, 10},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Hello h;
        h.suites = {0x00, 0x02, 0x00, 0x9d};
        // signature_algorithms offering MD5-RSA first, then SHA-256 with RSA.
        append(h.ext, {0x00, 0x0d, 0x00, 0x06, 0x00, 0x04, 0x01, 0x01, 0x04, 0x01});
        h.ext[1] = static_cast<unsigned char>(h.ext.size() - 2);
        Bytes out;
        ASSERT_EQ(feed(records(h.bytes()), &out), -1);
        ASSERT_EQ(alert_in(out), -1);
        EXPECT_EQ(more(records(k.flight), &out), -1);
        EXPECT_EQ(alert_in(out), k.alert);
        R_SSL_ERR_clear();
    }
}

TEST_F(HostileClient, BadKeyExchangeValuesEndInTheirAlerts) {
    struct Case {
        const char* name;
        Bytes suite;
        Bytes body;
        int alert;
    };
    Bytes off_curve = {65, 4};
    off_curve.resize(66, 0);
    off_curve[65] = 1;
    Bytes dh_one = {0x00, 0x01, 0x01};
    const Case cases[] = {
        {"an EC point length past the message", {0xc0, 0x2f}, {65, 4, 1, 2}, 50},
        {"an EC point with bytes after it", {0xc0, 0x2f}, {1, 4, 0}, 50},
        {"an EC point off the curve", {0xc0, 0x2f}, off_curve, 47},
        {"an empty DH value", {0x00, 0x9e}, {0x00, 0x00}, 50},
        {"a DH value of 1", {0x00, 0x9e}, dh_one, 47},
        {"an RSA value shorter than its length", {0x00, 0x9d}, {0x01, 0x00, 1, 2, 3}, 50},
    };
    server_suites = "ECDHE-RSA-AES128-GCM-SHA256:EDH-RSA-AES128-GCM-SHA256:AES256-GCM-SHA384";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Hello h;
        h.suites = with_len16(k.suite);
        Bytes out;
        ASSERT_EQ(feed(records(h.bytes()), &out), -1);
        ASSERT_EQ(alert_in(out), -1);
        EXPECT_EQ(more(records(message(16, k.body)), &out), -1);
        EXPECT_EQ(alert_in(out), k.alert);
        R_SSL_ERR_clear();
    }
}

// The TLS 1.2 master secret of a pre-master secret (PRF with SHA-256), by OpenSSL.
Bytes tls12_master(const Bytes& pms, const Bytes& client_random, const Bytes& server_random) {
    Bytes seed = {'m', 'a', 's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    append(seed, client_random);
    append(seed, server_random);
    Bytes out(48);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kc = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string("secret", const_cast<unsigned char*>(pms.data()), pms.size()),
        OSSL_PARAM_construct_octet_string("seed", seed.data(), seed.size()), OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_KDF_derive(kc, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(kc);
    EVP_KDF_free(kdf);
    return out;
}

// Option group C as the server reads it from a ClientKeyExchange: an RSA value without its 2-byte length
// (0x100), a pre-master secret carrying the major version with minor 0 (0x400), and a DH value without its
// length (0x80). An accepted secret becomes the master secret; a refused version gives a random one, and a
// value without its length is decode_error unless the option takes it.
TEST_F(HostileClient, OptionGroupCShapesWhatTheKeyExchangeAccepts) {
    struct Case {
        const char* name;
        uint32_t option;
        bool rsa;
        bool framed;
        unsigned char minor;  // of the RSA pre-master secret's version
        bool accepted;
    } const cases[] = {
        {"RSA as sent", 0, true, true, 3, true},
        {"RSA without its length", 0, true, false, 3, false},
        {"RSA without its length, taken", R_SSL_OP_C_RSA_UNFRAMED, true, false, 3, true},
        {"minor 0", 0, true, true, 0, false},
        {"minor 0, taken", R_SSL_OP_C_PMS_MINOR_ZERO, true, true, 0, true},
        {"minor 1 under that option", R_SSL_OP_C_PMS_MINOR_ZERO, true, true, 1, false},
        {"DH without its length", 0, false, false, 0, false},
        {"DH without its length, taken", R_SSL_OP_C_DH_UNFRAMED, false, false, 0, true},
        {"DH as sent", R_SSL_OP_C_DH_UNFRAMED, false, true, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        R_SSL_CTX_free(sctx);
        sctx = server_ctx(R_SSL_TLS12_server_method());
        ASSERT_NE(sctx, nullptr);
        R_SSL_CTX_set_options(sctx, k.option);
        server_suites = k.rsa ? "AES128-GCM-SHA256" : "EDH-RSA-AES128-GCM-SHA256";
        Hello h;
        h.suites = with_len16(k.rsa ? Bytes{0x00, 0x9c} : Bytes{0x00, 0x9e});
        Bytes out;
        ASSERT_EQ(feed(records(h.bytes()), &out), -1);
        ASSERT_EQ(alert_in(out), -1);
        ASSERT_GT(out.size(), 43u);
        const Bytes server_random(out.begin() + 11, out.begin() + 43);
        Bytes body, pms;
        if (k.rsa) {
            Bytes block = pkcs1_block(48, 2, 3, k.minor);
            pms.assign(block.end() - 48, block.end());
            body = rsa_raw(block);
            if (!k.framed) body.erase(body.begin(), body.begin() + 2);
        } else {
            // Y = 2; unframed as two bytes, which read as a length of 2 with nothing after it.
            body = k.framed ? Bytes{0x00, 0x01, 0x02} : Bytes{0x00, 0x02};
        }
        int ret = more(records(message(16, body)), &out);
        EXPECT_EQ(ret, -1);
        const bool refused = !k.framed && !k.accepted;
        EXPECT_EQ(alert_in(out), refused ? 50 : -1);
        if (refused || !k.rsa) {
            EXPECT_EQ(R_SSL_get_error(s, ret), refused ? R_SSL_ERROR_SSL : R_SSL_ERROR_WANT_READ);
        } else {
            SSL_REC* r = ssl_rec_get(s);
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(r->master_len, 48);
            const Bytes master(r->master, r->master + 48);
            EXPECT_EQ(master == tls12_master(pms, h.random, server_random), k.accepted);
        }
        R_SSL_ERR_clear();
    }
}

TEST_F(HostileClient, RenegotiatingClientHellosWithoutTheRightSignalAreRefused) {
    R_SSL_CTX_ctrl(sctx, R_SSL_CTX_CTRL_OR_FLAGS, SSL_FLAG_ALLOW_CLIENT_RENEGOTIATION, nullptr);
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes& verify)> ext;  // the extension block, given the client's last Finished
        bool scsv;
        int alert;
    };
    auto reneg = [](const Bytes& data) {
        Bytes e = {0xff, 0x01};
        put16(e, data.size() + 1);
        put8(e, data.size());
        append(e, data);
        return with_len16(e);
    };
    const Case cases[] = {
        {"the signalling suite", [&](const Bytes& v) { return reneg(v); }, true, 100},
        {"no renegotiation_info",
         [](const Bytes&) {
             return with_len16({0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17});
         },
         false, 100},
        {"an empty renegotiation_info", [&](const Bytes&) { return reneg({}); }, false, 40},
        {"another Finished in renegotiation_info",
         [&](const Bytes& v) {
             Bytes w = v;
             w[0] ^= 1;
             return reneg(w);
         },
         false, 40},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        pair();
        ASSERT_TRUE(pump()) << errors;
        const SSL_REC* r = ssl_rec_get(s);
        Bytes verify(r->peer_finished, r->peer_finished + r->peer_finished_len);
        ASSERT_EQ(verify.size(), 12u);
        Hello h;
        h.suites = k.scsv ? Bytes{0x00, 0x04, 0xc0, 0x2f, 0x00, 0xff} : Bytes{0x00, 0x02, 0xc0, 0x2f};
        h.ext = k.ext(verify);
        Bytes hello = h.bytes();
        // Under the connection's keys, as the client's record layer writes them.
        ASSERT_EQ(ssl3_write_bytes(c, SSL3_RT_HANDSHAKE, hello.data(), static_cast<int>(hello.size())),
                  static_cast<int>(hello.size()));
        Bytes wire = drain(cw);
        R_BIO_write(sr, wire.data(), static_cast<int>(wire.size()));
        unsigned char buf[16];
        EXPECT_LT(R_SSL_read(s, buf, sizeof buf), 0);
        wire = drain(sw);
        R_BIO_write(cr, wire.data(), static_cast<int>(wire.size()));
        EXPECT_LT(R_SSL_read(c, buf, sizeof buf), 0);
        EXPECT_EQ(ssl_rec_get(c)->fatal_alert, k.alert);
        R_SSL_ERR_clear();
    }
}

// The body of the first handshake message of type among plaintext records; empty when none.
Bytes find_message(const Bytes& out, int type) {
    Bytes hs;
    for (size_t at = 0; at + 5 <= out.size();) {
        size_t len = static_cast<size_t>(out[at + 3]) << 8 | out[at + 4];
        if (out[at] == 22 && at + 5 + len <= out.size())
            hs.insert(hs.end(), out.begin() + static_cast<long>(at + 5), out.begin() + static_cast<long>(at + 5 + len));
        at += 5 + len;
    }
    for (size_t at = 0; at + 4 <= hs.size();) {
        size_t len = static_cast<size_t>(hs[at + 1]) << 16 | static_cast<size_t>(hs[at + 2]) << 8 | hs[at + 3];
        if (at + 4 + len > hs.size()) break;
        if (hs[at] == type)
            return Bytes(hs.begin() + static_cast<long>(at + 4), hs.begin() + static_cast<long>(at + 4 + len));
        at += 4 + len;
    }
    return Bytes();
}

// Option group C 0x800 would take a ClientHello in place of the client's Certificate and restart the handshake;
// the server refuses it as any message out of order (unexpected_message), with or without the option.
TEST_F(HostileClient, AClientHelloInPlaceOfTheClientCertificateIsRefused) {
    R_SSL_CTX_set_verify_mode(sctx, R_SSL_VERIFY_PEER);
    for (bool option : {false, true}) {
        SCOPED_TRACE(option);
        if (option) R_SSL_CTX_set_options(sctx, R_SSL_OP_C_RESTART_ON_HELLO);
        Hello h;
        Bytes out;
        ASSERT_EQ(feed(records(h.bytes()), &out), -1);
        ASSERT_EQ(alert_in(out), -1);
        ASSERT_NE(find_message(out, 13), Bytes()) << "a certificate request";
        EXPECT_EQ(more(records(h.bytes()), &out), -1);
        EXPECT_EQ(alert_in(out), 10);
        R_SSL_ERR_clear();
    }
}

TEST_F(HostileClient, EachHandshakeGetsAFreshEphemeralKeyOfAtLeast2048Bits) {
    server_suites = "ECDHE-RSA-AES128-GCM-SHA256:EDH-RSA-AES128-GCM-SHA256";
    for (unsigned suite : {0xc02fu, 0x009eu}) {
        SCOPED_TRACE(suite);
        std::vector<Bytes> params;
        for (int i = 0; i < 2; ++i) {
            Hello h;
            h.suites = {0x00, 0x02, static_cast<unsigned char>(suite >> 8), static_cast<unsigned char>(suite)};
            Bytes out;
            ASSERT_EQ(feed(records(h.bytes()), &out), -1);
            Bytes ske = find_message(out, 12);
            ASSERT_GT(ske.size(), 4u);
            if (suite == 0x009e) {
                size_t plen = static_cast<size_t>(ske[0]) << 8 | ske[1];
                EXPECT_GE(plen, 256u);  // p of 2048 bits at least
            } else {
                EXPECT_EQ(ske[0], 3);   // named curve
                EXPECT_EQ(ske[3], 65);  // an uncompressed P-256 point
            }
            params.push_back(ske);
        }
        EXPECT_FALSE(params[0] == params[1]);
    }
    // A configured 1024-bit group is never used: the named 2048-bit group takes its place.
    R_PKEY_CTX* pctx = nullptr;
    R_PKEY* dh = nullptr;
    int32_t modp1024 = 2;
    ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), 0);
    ASSERT_EQ(R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_DH, &dh), 0);
    ASSERT_EQ(R_PKEY_set_info(dh, R_PKEY_INFO_ID_NAMED_PARAMS, &modp1024), 0);
    R_SSL_CTX_ctrl(sctx, R_SSL_CTRL_TMP_DH, 0, dh);
    R_PKEY_delete(&dh);
    R_PKEY_CTX_delete(&pctx);
    Hello h;
    h.suites = {0x00, 0x02, 0x00, 0x9e};
    Bytes out;
    ASSERT_EQ(feed(records(h.bytes()), &out), -1);
    Bytes ske = find_message(out, 12);
    ASSERT_GT(ske.size(), 2u);
    EXPECT_GE(static_cast<size_t>(ske[0]) << 8 | ske[1], 256u);
}

TEST_F(HostileClient, AnExternalSecretTurnsTheHandshakeIntoAnAbbreviatedOne) {
    unsigned char secret[32];
    for (unsigned i = 0; i < sizeof secret; ++i) secret[i] = static_cast<unsigned char>(i * 5 + 1);
    prepare = [&secret](R_SSL* conn) {
        R_ITEM item = {sizeof secret, secret};
        EXPECT_EQ(R_SSL_set_info(conn, R_SSL_INFO_EXTERNAL_SECRET, &item), 0);
    };
    Hello h;
    Bytes out;
    ASSERT_EQ(feed(records(h.bytes()), &out), -1);
    // ServerHello, then at once ChangeCipherSpec and the (protected) Finished: no certificate, no key exchange.
    EXPECT_FALSE(find_message(out, 2).empty());
    EXPECT_TRUE(find_message(out, 11).empty());
    EXPECT_TRUE(find_message(out, 12).empty());
    bool ccs = false;
    for (size_t at = 0; at + 5 <= out.size(); at += 5 + (static_cast<size_t>(out[at + 3]) << 8 | out[at + 4]))
        ccs = ccs || out[at] == 20;
    EXPECT_TRUE(ccs);
    EXPECT_TRUE(ssl_srvr_session_reused(s));
    // The secret served once and is gone.
    EXPECT_EQ(s->ext_secret, nullptr);
    EXPECT_EQ(ssl_rec_get(s)->master_len, 48);
}

// The extension block of a ServerHello body (empty when it has none).
Bytes hello_extensions(const Bytes& body) {
    size_t at = 2 + 32;
    if (body.size() < at + 1) return Bytes{0xde, 0xad};
    at += 1 + body[at] + 2 + 1;  // session id, suite, compression
    return at < body.size() ? Bytes(body.begin() + static_cast<long>(at), body.end()) : Bytes();
}

TEST_F(HostileClient, TheServerHelloAnswersOnlyWhatTheServerNegotiates) {
    const Bytes status_ocsp = {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};  // no responders, no extensions
    const Bytes reneg_empty = {0xff, 0x01, 0x00, 0x01, 0x00};
    const Bytes unknown = {0x77, 0x77, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x23, 0x00, 0x00};  // and session_ticket
    const Bytes curves = {0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17};
    const Bytes sigalgs = {0x00, 0x0d, 0x00, 0x04, 0x00, 0x02, 0x04, 0x01};
    const Bytes reneg_answer = {0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00};
    const Bytes response = {0x30, 0x03, 0x0a, 0x01, 0x00};  // stands for a response: the server sends it as it is
    struct Case {
        const char* name;
        Bytes ext;    // the extension block without its length
        bool scsv;    // the signalling suite is offered too
        bool staple;  // the server has a response to staple
        Bytes want;   // the ServerHello's extension block
    };
    const Case cases[] = {
        {"unknown types are ignored", unknown + curves + reneg_empty, false, false, reneg_answer},
        {"the signalling suite", unknown + sigalgs + curves, true, false, reneg_answer},
        {"no signal, nothing to answer", curves + sigalgs + unknown, false, false, Bytes()},
        {"status_request without a response to staple", status_ocsp + reneg_empty, false, false, reneg_answer},
        {"status_request with a response",
         status_ocsp + unknown + reneg_empty,
         false,
         true,
         {0x00, 0x09, 0x00, 0x05, 0x00, 0x00, 0xff, 0x01, 0x00, 0x01, 0x00}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        prepare = [&](R_SSL* conn) {
            if (k.staple) {
                EXPECT_EQ(ssl_srvr_set_status_response(conn, response.data(), response.size()), 0);
            }
        };
        Hello h;
        h.suites = k.scsv ? Bytes{0x00, 0x04, 0xc0, 0x2f, 0x00, 0xff} : Bytes{0x00, 0x02, 0xc0, 0x2f};
        h.ext = with_len16(k.ext);
        Bytes out;
        EXPECT_EQ(feed(records(h.bytes()), &out), -1);
        EXPECT_EQ(alert_in(out), -1);
        Bytes server_hello = find_message(out, 2);
        ASSERT_FALSE(server_hello.empty());
        EXPECT_EQ(hello_extensions(server_hello), k.want);
        // CertificateStatus follows the certificate only when stapling was answered.
        Bytes status = find_message(out, 22);
        if (k.staple) {
            EXPECT_EQ(status, Bytes({0x01, 0x00, 0x00, 0x05}) + response);
        } else {
            EXPECT_TRUE(status.empty());
        }
        R_SSL_ERR_clear();
    }
}

TEST_F(HostileClient, MalformedSupportedCurvesAndSignatureAlgorithmsEndInTheirAlerts) {
    struct Case {
        const char* name;
        Bytes ext;
        int alert;
    };
    const Case cases[] = {
        {"curves of odd length", {0x00, 0x0a, 0x00, 0x03, 0x00, 0x01, 0x17}, 50},
        {"curves whose length disagrees", {0x00, 0x0a, 0x00, 0x04, 0x00, 0x04, 0x00, 0x17}, 50},
        {"only curves the library does not know, and no suite without curves",
         {0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x1d, 0x00, 0x1e},
         40},
        {"signature_algorithms naming no known pair", {0x00, 0x0d, 0x00, 0x04, 0x00, 0x02, 0x08, 0x04}, 40},
        {"an empty signature_algorithms payload", {0x00, 0x0d, 0x00, 0x00}, 50},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Hello h;
        h.suites = {0x00, 0x02, 0xc0, 0x2f};  // ECDHE-RSA-AES128-GCM-SHA256 alone
        h.ext = with_len16(k.ext);
        Bytes out;
        EXPECT_EQ(feed(records(h.bytes()), &out), -1);
        EXPECT_EQ(alert_in(out), k.alert);
        EXPECT_TRUE(find_message(out, 2).empty());
        R_SSL_ERR_clear();
    }
}

TEST_F(HostileClient, WithoutACurveInCommonTheServerTakesASuiteThatNeedsNone) {
    Hello h;
    h.suites = {0x00, 0x04, 0xc0, 0x2f, 0x00, 0x9e};  // ECDHE-RSA-AES128-GCM-SHA256, DHE-RSA-AES128-GCM-SHA256
    h.ext = with_len16({0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x1d, 0xff, 0x01, 0x00, 0x01, 0x00});
    Bytes out;
    EXPECT_EQ(feed(records(h.bytes()), &out), -1);
    EXPECT_EQ(alert_in(out), -1);
    Bytes server_hello = find_message(out, 2);
    ASSERT_GE(server_hello.size(), 2u + 32 + 1 + 2);
    const size_t suite_at = 2 + 32 + 1 + server_hello[34];
    EXPECT_EQ(Bytes(server_hello.begin() + static_cast<long>(suite_at),
                    server_hello.begin() + static_cast<long>(suite_at + 2)),
              Bytes({0x00, 0x9e}));
    EXPECT_EQ(hello_extensions(server_hello), Bytes({0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00}));
}

}  // namespace
}  // namespace tls_server_test
