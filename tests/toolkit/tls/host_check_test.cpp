// The expected-host check of a peer's leaf: DNS name patterns one by one,
// then hand-made certificates whose subjectAltName and subject names are
// matched against host names and addresses (subjectAltName alone counts),
// and the check as the chain check applies it after a chain was accepted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "r_cert.h"
#include "r_ssl.h"
#include "source/tlsk/ssl/ssl_both.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"
#include "source/tlsk/ssl/ssl_host_check.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "tls_test_util.h"
#include "toolkit/verify_checks/chain_der.h"

namespace tls_test {
// a namespace of its own, so that the DER builders stay visible to this file only
namespace host_check {
namespace {

using namespace chaintest;

// Each row gives a pattern, a host and the return value expected for them, so a new rule needs
// only a new row. The pattern goes in as a pointer with a length and the host as a C string. The
// pattern with an embedded NUL therefore has its own call after the loop, since strlen would cut
// it short.
TEST(HostCheck, DnsPatterns) {
    struct Case {
        const char* pattern;
        const char* host;
        int match;
    };
    const Case cases[] = {
        {"www.example.com", "www.example.com", 1},
        {"WWW.Example.COM", "www.example.com", 1},
        {"www.example.com", "WWW.EXAMPLE.COM", 1},
        {"www.example.com.", "www.example.com", 1},
        {"www.example.com", "www.example.com.", 1},
        {"www.example.com", "example.com", 0},
        {"example.com", "www.example.com", 0},
        {"www.example.com", "www.example.co", 0},
        {"www.example.com", "www.example.com.evil", 0},
        {"*.example.com", "www.example.com", 1},
        {"*.example.com", "WWW.example.COM", 1},
        {"*.example.com", "example.com", 0},      // the '*' stands for one label, never none
        {"*.example.com", ".example.com", 0},     // nor an empty one
        {"*.example.com", "a.b.example.com", 0},  // nor two
        {"*.example.com", "www.example.org", 0},
        {"*.com", "example.com", 0},  // never a whole public suffix
        {"*.co", "example.co", 0},
        {"*", "localhost", 0},
        {"*.*.example.com", "a.b.example.com", 0},  // only one wildcard
        {"w*.example.com", "www.example.com", 0},   // only a whole label
        {"*w.example.com", "www.example.com", 0},
        {"www.*.com", "www.example.com", 0},
        {"www.example.*", "www.example.com", 0},
        {"*..example.com", "a..example.com", 0},  // an empty label in the pattern
        {"", "", 0},
        {"localhost", "localhost", 1},
        {"localhost", "localhost2", 0},
        // only the preferred name syntax names a host: letters, digits, '-' and '.'
        {"my-host2.example.com", "MY-HOST2.example.com", 1},
        {"foo_bar.example.com", "foo_bar.example.com", 0},
        {"*.foo_bar.example.com", "a.foo_bar.example.com", 0},
        {"host example.com", "host example.com", 0},
        {"host.exa\xc3\xa9mple.com", "host.exa\xc3\xa9mple.com", 0},
        {"xn--exmple-cua.com", "xn--exmple-cua.com", 1},
    };
    for (const Case& c : cases) {
        // All rows fail on the same source line, so the trace is what tells which pair broke.
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.host);
        EXPECT_EQ(ssl_host_dns_match(reinterpret_cast<const unsigned char*>(c.pattern), std::strlen(c.pattern), c.host),
                  c.match);
    }
    // A name carrying a NUL byte names nothing before it.
    const unsigned char nul[] = {'w', 'w', 'w', '.', 'e', 'x', '.', 'c', 'o', 'm', 0, '.', 'e', 'v', 'i', 'l'};
    EXPECT_EQ(ssl_host_dns_match(nul, sizeof nul, "www.ex.com"), 0);
}

// 0x82 is the context tag [2] that GeneralName gives a dNSName. The characters go in as they are,
// wildcards included.
Bytes dns(const std::string& s) { return text(0x82, s); }
// Tag [7], iPAddress, holds the raw address octets in network order, four for IPv4 and sixteen for
// IPv6, never the printed form.
Bytes ip(const Bytes& a) { return tlv(0x87, a); }
Bytes san(const std::vector<Bytes>& names) { return ext(kOidSan, false, seq(names)); }

// Owns the certificate context and the certificates made through cert(), so a test can build one
// per row and drop the pointer without deleting it.
class HostCheckCert : public LibFixture {
protected:
    // A fatal failure here makes gtest skip the test body but still run TearDown.
    void SetUp() override {
        LibFixture::SetUp();
        ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cctx), 0);
    }
    // Release runs opposite to creation: the certificates first, then the context they were parsed
    // in, then the library under both.
    void TearDown() override {
        for (R_CERT* c : certs) R_CERT_delete(c);
        R_CERT_CTX_delete(cctx);
        LibFixture::TearDown();
    }
    // Encodes the spec and parses it back through the library. The result belongs to the fixture
    // and stays valid until TearDown; it is null when parsing made no certificate. The expectation
    // of 0 covers the specs with broken extension values too: those must still parse, so that the
    // refusal comes from the check under test and not from here.
    R_CERT* cert(const Spec& sp) {
        const Bytes der = sp.der();
        R_CERT* c = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(
            R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used, &c),
            0);
        // Only real certificates are recorded, so TearDown never passes a null to the delete call.
        if (c != nullptr) certs.push_back(c);
        return c;
    }
    R_CERT_CTX* cctx = nullptr;
    std::vector<R_CERT*> certs;
};

// Only subjectAltName names a host: the subject's common name never does, with or without that extension.
TEST_F(HostCheckCert, OnlySubjectAltNameNamesTheHost) {
    const Bytes v4 = {127, 0, 0, 1};
    // The same sixteen bytes that "2001:db8::1" stands for once its '::' is filled with zeros.
    const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    struct Case {
        const char* name;
        Bytes subject;
        std::vector<Bytes> exts;
        const char* host;
        int match;
    };
    // The NUL row passes the length 14 (twelve characters, the NUL and 'x'), because a string
    // built from the literal alone would end at twelve and lose the point of the row. In the
    // malformed row the SEQUENCE claims five content bytes where three follow, and the name claims
    // three where one follows. The trailing-bytes row does contain the right name, yet one byte
    // after the SEQUENCE must void the whole extension. The BMPString spells "h.x" with two bytes
    // per character.
    const Case cases[] = {
        {"dNSName", cn("other"), {san({dns("host.example")})}, "host.example", 1},
        {"second dNSName", cn("other"), {san({dns("a.example"), dns("host.example")})}, "host.example", 1},
        {"dNSName of another host", cn("host.example"), {san({dns("a.example")})}, "host.example", 0},
        {"wildcard dNSName", cn("x"), {san({dns("*.example.org")})}, "www.example.org", 1},
        {"wildcard over two labels", cn("x"), {san({dns("*.example.org")})}, "a.www.example.org", 0},
        {"common name ignored beside a subjectAltName", cn("host.example"), {san({ip(v4)})}, "host.example", 0},
        {"common name without subjectAltName", cn("host.example"), {}, "host.example", 0},
        {"common name, case differs", cn("HOST.example"), {}, "host.EXAMPLE", 0},
        {"common name of another host", cn("other.example"), {}, "host.example", 0},
        {"common name that is no host name", cn("host example"), {}, "host example", 0},
        {"common name with a NUL byte", cn(std::string("host.example\0x", 14)), {}, "host.example", 0},
        {"common name as a BMPString", name({{{kOidCn, tlv(0x1e, {0, 'h', 0, '.', 0, 'x'})}}}), {}, "h.x", 0},
        {"one of several common names",
         name({{{kOidCn, text(0x0c, "first.example")}}, {{kOidCn, text(0x13, "host.example")}}}),
         {},
         "host.example",
         0},
        {"no common name at all", name({{{kOidO, text(0x0c, "host.example")}}}), {}, "host.example", 0},
        {"IPv4 address", cn("x"), {san({dns("host.example"), ip(v4)})}, "127.0.0.1", 1},
        {"IPv4 address of another host", cn("x"), {san({ip({127, 0, 0, 2})})}, "127.0.0.1", 0},
        {"IPv4 address as dNSName text only", cn("x"), {san({dns("127.0.0.1")})}, "127.0.0.1", 0},
        {"IPv4 address in the common name only", cn("127.0.0.1"), {}, "127.0.0.1", 0},
        {"IPv6 address", cn("x"), {san({ip(v6)})}, "2001:db8::1", 1},
        {"IPv6 address against an IPv4 entry", cn("x"), {san({ip(v4)})}, "::1", 0},
        {"IPv4 address against an IPv6 entry", cn("x"), {san({ip(v6)})}, "127.0.0.1", 0},
        {"a dNSName does not name an address", cn("x"), {san({dns("host.example")})}, "127.0.0.1", 0},
        {"an address does not name a host", cn("x"), {san({ip(v4)})}, "localhost", 0},
        {"malformed subjectAltName",
         cn("host.example"),
         {ext(kOidSan, false, {0x30, 0x05, 0x82, 0x03, 'a'})},
         "host.example",
         0},
        {"subjectAltName with trailing bytes",
         cn("x"),
         {ext(kOidSan, false, cat({seq({dns("host.example")}), {0x00}}))},
         "host.example",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spec sp;
        sp.subject = c.subject;
        sp.exts = c.exts;
        R_CERT* leaf = cert(sp);
        // This has to stop the test: a null certificate also yields 0, so a failed parse would
        // pass unnoticed in every row that expects no match.
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(ssl_host_check(leaf, c.host), c.match);
    }
    EXPECT_EQ(ssl_host_check(nullptr, "host.example"), 0);
}

// A certificate may serve a TLS peer when it has no extendedKeyUsage or lists the peer's purpose or any purpose.
TEST_F(HostCheckCert, ExtendedKeyUsageAllowsThePeersPurposeOnly) {
    const Bytes kp = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};  // id-kp
    // Appends the last arc to a copy of the prefix. One byte is enough as long as the arc is below
    // 128; a larger one would need the multi-byte OID form.
    auto purpose = [&kp](unsigned char n) {
        Bytes o = kp;
        o.push_back(n);
        return oid(o);
    };
    const Bytes server = purpose(1), client = purpose(2), email = purpose(4);
    const Bytes any = oid({0x55, 0x1d, 0x25, 0x00});
    // Begins with all eight bytes of serverAuth and adds one more, so a comparison by prefix
    // instead of by full length would wrongly accept it.
    const Bytes longer = oid({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01, 0x05});
    // Takes the raw extension value, not a list of purposes, so that rows can also pass values
    // that are no proper SEQUENCE.
    auto eku = [](const Bytes& value) { return std::vector<Bytes>{ext({0x55, 0x1d, 0x25}, false, value)}; };
    struct Case {
        const char* name;
        std::vector<Bytes> exts;
        int as_server, as_client;
    };
    // An empty list is not the same as no extension: the first allows neither role, the second
    // allows both. A flaw anywhere in the value refuses both roles even when serverAuth is
    // present, as in the row whose INTEGER stands before a valid entry. 0x31 is the tag of a SET,
    // where a SEQUENCE has 0x30.
    const Case cases[] = {
        {"no extendedKeyUsage", {}, 1, 1},
        {"serverAuth", eku(seq({server})), 1, 0},
        {"clientAuth", eku(seq({client})), 0, 1},
        {"both", eku(seq({client, server})), 1, 1},
        {"emailProtection", eku(seq({email})), 0, 0},
        {"emailProtection then serverAuth", eku(seq({email, server})), 1, 0},
        {"anyExtendedKeyUsage", eku(seq({any})), 1, 1},
        {"empty list", eku(seq({})), 0, 0},
        {"a longer OID under serverAuth", eku(seq({longer})), 0, 0},
        {"an element that is no OID", eku(seq({tlv(0x02, {1}), server})), 0, 0},
        {"not a SEQUENCE", eku(tlv(0x31, server)), 0, 0},
        {"trailing bytes", eku(cat({seq({server}), {0x00}})), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spec sp;
        sp.exts = c.exts;
        // Added to each row, so the certificate without extendedKeyUsage still has an extension
        // list to search and does not pass merely because it has no extensions.
        sp.exts.push_back(san({dns("host.example")}));
        R_CERT* leaf = cert(sp);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(ssl_cert_usage_allows(leaf, SSL_PEER_SERVER), c.as_server);
        EXPECT_EQ(ssl_cert_usage_allows(leaf, SSL_PEER_CLIENT), c.as_client);
    }
    EXPECT_EQ(ssl_cert_usage_allows(nullptr, SSL_PEER_SERVER), 0);
    // Alert 43 is unsupported_certificate in TLS, distinct from the 42, bad_certificate, that a
    // host mismatch gives.
    EXPECT_EQ(ssl_verify_alert(R_SSL_VERIFY_STATUS_KEY_PURPOSE), 43);
}

int g_answer = 0;  // the test verify callback's answer

// The check as the chain check applies it: only once a chain is accepted, with its own status and alert.
TEST_F(HostCheckCert, TheChainCheckRejectsAnAcceptedChainForAnotherHost) {
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(ctx, nullptr);
    // The callback captures nothing and reads the answer through the pointer registered with it.
    // It does so at call time, so the loop can change g_answer between rows without registering
    // again.
    R_SSL_CTX_set_verify_callback(
        ctx,
        [](R_SSL*, R_CERT**, int, void* answer, int* status) {
            *status = *static_cast<int*>(answer) ? 0 : 10;
            return *static_cast<int*>(answer);
        },
        &g_answer);
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    R_SSL_set_connect_state(s);
    // The chain check needs a connection that already has its session, as it would in
    // mid-handshake.
    ASSERT_TRUE(SSL_GET_NEW_SESSION(s, 0));
    Spec sp;
    sp.exts = {san({dns("host.example")})};
    R_CERT* leaf = cert(sp);
    struct Case {
        const char* host;  // null: no name check
        int answer;        // the verify callback's
        int accepted;
        long status;
    };
    // All rows run on one connection, so each must also overwrite what the row before left: the
    // last one follows a host mismatch and must not still report it. Its host is wrong as well,
    // which shows that the name is not judged once the chain is refused.
    const Case cases[] = {
        {nullptr, 1, 1, 0},
        {"host.example", 1, 1, 0},
        {"other.example", 1, 0, R_SSL_VERIFY_STATUS_HOST_MISMATCH},
        {"other.example", 0, 0, SSL_VERIFY_STATUS_NOT_VERIFIED},  // a rejected chain keeps its own status
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host != nullptr ? c.host : "(none)");
        ASSERT_EQ(R_SSL_set_expected_host(s, c.host), 0);
        g_answer = c.answer;
        // The address of the single pointer serves as an array of length one.
        EXPECT_EQ(SSL_VERIFY_CERT_CHAIN(s, &leaf, 1), c.accepted);
        EXPECT_EQ(R_SSL_get_verify_result(s), c.status);
    }
    EXPECT_EQ(ssl_verify_alert(R_SSL_VERIFY_STATUS_HOST_MISMATCH), 42);
    // The connection goes before the context it was made from, and both go before TearDown
    // releases the library.
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace host_check
}  // namespace tls_test
