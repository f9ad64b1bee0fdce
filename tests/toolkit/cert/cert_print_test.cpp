// Text dumps and C source of certificates and requests: the extension
// printers against a golden block, fields cross-checked with openssl's
// text, the partial-dump marker, escaped control characters, malformed
// values, and generated C that compiles against include/ and rebuilds the
// same DER.
#include "toolkit/cert/cert_der.h"
#include "toolkit/cert/cert_test_util.h"

#include "r_cert.h"

#include <algorithm>

namespace {

using certtest::Bytes;
using certtest::cat;
using certtest::str;
using certtest::tlv;

// Wraps value, itself already DER, in the OCTET STRING of one Extension; oid is given as content
// octets without tag or length. DER leaves out a BOOLEAN that equals its default of FALSE, so only
// a critical extension carries 01 01 ff. ext(x509(0x13), true, {0x30, 0x00}) yields 30 0c, then 06
// 03 55 1d 13, 01 01 ff and 04 02 30 00.
Bytes ext(const Bytes& oid, bool critical, const Bytes& value) {
    return tlv(0x30, cat({tlv(0x06, oid), critical ? Bytes{0x01, 0x01, 0xff} : Bytes{}, tlv(0x04, value)}));
}
// Gives the OID 2.5.29.n as content octets: the first octet packs two arcs, 2 * 40 + 5 = 0x55, and
// 0x1d is 29. An arc of 128 or more takes several octets, so n must stay below 0x80.
Bytes x509(unsigned char n) { return {0x55, 0x1d, n}; }
const Bytes kPkix = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07};
// Adds two arcs to 1.3.6.1.5.5.7, each below 0x80; pkix(0x30, 0x01) is 1.3.6.1.5.5.7.48.1.
Bytes pkix(unsigned char a, unsigned char b) { return cat({kPkix, {a, b}}); }

/* One Name of a CN attribute with a value of a tag. */
Bytes cn_name(unsigned char tag, const Bytes& value) {
    // The value goes in as given, with no check against the tag, which lets tests pass over-long
    // text and control characters.
    return tlv(0x30, tlv(0x31, tlv(0x30, cat({{0x06, 0x03, 0x55, 0x04, 0x03}, tlv(tag, value)}))));
}

// Adds a directory and an RSA key to the base environment. Member order matters: dir is set up
// before the constructor body writes k.pem into it. A constructor cannot use the ASSERT macros, so
// the tests that sign check key for null first.
struct Env : certtest::Env {
    certtest::TempDir dir;
    R_PKEY* key = nullptr;
    Env() {
        certtest::run("cd '" + dir.path + "' && openssl genpkey -quiet -algorithm RSA -pkeyopt " +
                      "rsa_keygen_bits:2048 -out k.pem");
        key = certtest::private_key_from_pem(ctx, dir.file("k.pem"));
    }
    // The body runs before dir and the base class are torn down, so the key is released while the
    // context it was read with still exists.
    ~Env() { R_PKEY_delete(&key); }

    /* A signed certificate with these names and extensions (DER content of
     * the Extensions SEQUENCE; empty for none). */
    Bytes make(const Bytes& issuer, const Bytes& subject, const Bytes& extensions, int alg = R_CR_ID_SHA256_RSA) {
        // The checks are EXPECT, as the fatal ASSERT forms need a function that returns void; a
        // failed step is reported and the build goes on to the end.
        certtest::Cert c;
        EXPECT_EQ(R_CERT_new(ctx, R_CERT_TYPE_X509, &c.p), 0);
        // The API counts from 1 while the encoding counts from 0: 3 here is stored as INTEGER 2,
        // which the dump shows as 3 (0x2).
        int32_t version = 3;
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_VERSION, &version), 0);
        unsigned char serial_bytes[] = {0x01, 0x23};
        R_ITEM serial{2, serial_bytes};
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_SERIAL, &serial), 0);
        // R_CERT_INFO_TYPED is filled with pointers to non-const bytes, so the const arguments are
        // copied. Names are passed as whole TLVs with their 0x30 header, beside type 16, the tag
        // number of SEQUENCE without the constructed bit; the times below are passed as content
        // only.
        Bytes is = issuer, su = subject;
        R_CERT_INFO_TYPED t{16, static_cast<uint32_t>(is.size()), is.data()};
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_ISSUER, &t), 0);
        t = {16, static_cast<uint32_t>(su.size()), su.data()};
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_SUBJECT, &t), 0);
        // X.509 writes dates up to 2049 as UTCTime with a two-digit year and later ones as
        // GeneralizedTime with four digits. Tags 23 and 24 below match that split, so one
        // certificate exercises both date forms.
        std::string nb = "240101000000Z", na = "20510101000000Z";
        t = {23, static_cast<uint32_t>(nb.size()), reinterpret_cast<unsigned char*>(&nb[0])};
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_NOT_BEFORE, &t), 0);
        t = {24, static_cast<uint32_t>(na.size()), reinterpret_cast<unsigned char*>(&na[0])};
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_NOT_AFTER, &t), 0);
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_PKEY, key), 0);
        // The caller supplies the extensions back to back and the outer SEQUENCE is added here. An
        // empty argument skips the call, so that no empty list is set.
        Bytes exts = tlv(0x30, extensions);
        if (!extensions.empty()) {
            t = {16, static_cast<uint32_t>(exts.size()), exts.data()};
            EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_EXTENSIONS, &t), 0);
        }
        // Signing comes last because the signature covers all the fields set above.
        EXPECT_EQ(R_CERT_sign(c.p, key, alg), 0);
        return certtest::to_binary(c.p);
    }
};

// Decodes der, writes it in the wanted format and appends the result to out. The return is the
// status of the first step that fails: after a failed decode out is unchanged, after a failed
// write it holds what was written so far. name acts as a line prefix in text dumps and as the base
// of identifiers in the C formats.
int print(const certtest::Env& env, const Bytes& der, int type, int format, const char* name, std::string* out) {
    certtest::Cert c;
    unsigned int used = 0;
    int st = R_CERT_from_binary(env.ctx, 0, type, static_cast<unsigned int>(der.size()), der.data(), &used, &c.p);
    if (st != 0) return st;
    R_BIO* bio = R_BIO_new_mem();
    st = R_CERT_write_bio(c.p, bio, format, const_cast<char*>(name));
    // The memory BIO is drained whatever st says, since the malformed-value tests look at the
    // partial text. Appending by length keeps NUL bytes, and leaving the earlier content of out
    // alone lets one string collect several dumps.
    char buf[4096];
    int n;
    while ((n = R_BIO_read(bio, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    R_BIO_free(bio);
    return st;
}

// The result includes the marker itself, so for a non-empty marker an empty string can only mean
// that it is absent.
std::string after(const std::string& text, const std::string& marker) {
    const size_t p = text.find(marker);
    return p == std::string::npos ? std::string() : text.substr(p);
}

TEST(CertPrint, ExtensionPrintersGolden) {
    Env env;
    ASSERT_NE(env.key, nullptr);
    // Context tags pick the GeneralName choice: 0x81 email, 0x82 DNS, 0x86 URI, 0x87 IP address.
    // The kind of address follows from the length, 4 bytes for IPv4 and 16 for IPv6, and the IPv6
    // form is expected as eight full groups with no :: shortening.
    const Bytes san = tlv(0x30, cat({tlv(0x82, str("www.example")), tlv(0x81, str("ops@example")),
                                     tlv(0x86, str("https://example/")), tlv(0x87, {192, 0, 2, 7}),
                                     tlv(0x87, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}));
    // From the outside in: the list, one DistributionPoint, its distributionPoint [0], the
    // fullName choice [0] and one URI.
    const Bytes cdp = tlv(0x30, tlv(0x30, tlv(0xa0, tlv(0xa0, tlv(0x86, str("http://crl.example/ca.crl"))))));
    const Bytes cps = tlv(0x30, cat({tlv(0x06, pkix(0x02, 0x01)), tlv(0x16, str("http://cps.example/"))}));
    const Bytes policies = tlv(0x30, tlv(0x30, cat({{0x06, 0x03, 0x2a, 0x03, 0x04}, tlv(0x30, cps)})));
    // The CA issuers entry (48.2) is encoded before the OCSP one (48.1), yet the expected text
    // below has OCSP first: the printer goes by access method and does not follow the encoded
    // order.
    const Bytes aia =
        tlv(0x30, cat({tlv(0x30, cat({tlv(0x06, pkix(0x30, 0x02)), tlv(0x86, str("http://ca.example/"))})),
                       tlv(0x30, cat({tlv(0x06, pkix(0x30, 0x01)), tlv(0x86, str("http://ocsp.example/"))}))}));
    // Key usage 03 02 05 a0 is a BIT STRING with 5 unused bits; a0 is 1010 0000, so bits 0 and 2
    // are set, digital signature and key encipherment. The last entry has an OID without a printer
    // of its own, which is why its value 05 00 is expected as plain hex. Three entries are
    // critical, the number counted further down.
    const Bytes exts = cat({
        ext(x509(0x13), true, tlv(0x30, {0x01, 0x01, 0xff, 0x02, 0x01, 0x00})),
        ext(x509(0x0f), true, {0x03, 0x02, 0x05, 0xa0}),
        ext(x509(0x0e), false, tlv(0x04, {0xaa, 0xbb, 0xcc})),
        ext(x509(0x23), false, tlv(0x30, tlv(0x80, {0x01, 0x02}))),
        ext(x509(0x11), false, san),
        ext(x509(0x25), false, tlv(0x30, cat({tlv(0x06, pkix(0x03, 0x01)), tlv(0x06, pkix(0x03, 0x02))}))),
        ext(x509(0x1f), false, cdp),
        ext(x509(0x20), false, policies),
        ext(cat({kPkix, {0x01, 0x01}}), false, aia),
        ext({0x2a, 0x03, 0x04}, true, {0x05, 0x00}),
    });
    const Bytes der = env.make(cn_name(0x0c, str("Print CA")), cn_name(0x0c, str("print.example")), exts);
    std::string text;
    ASSERT_EQ(print(env, der, R_CERT_TYPE_X509, R_CERT_FORMAT_TEXT, nullptr, &text), 0);
    // The prefix is compared as one block, so an added, missing or reordered line shows up. It
    // stops ahead of the key, whose value differs on each run because Env generates a fresh one.
    const std::string head =
        "Certificate\n"
        "    Type: X509\n"
        "    Version: 3 (0x2)\n"
        "    Serial Number:\n"
        "        01:23:\n"
        "    Signature Type: SHA256 with RSA Encryption\n"
        "    Issuer: CN=Print CA\n"
        "    Validity:\n"
        "        Not Before:\n"
        "            2024:01:01:00:00:00\n"
        "        Not After:\n"
        "            2051:01:01:00:00:00\n"
        "    Subject: CN=print.example\n"
        "    Subject Public Key Info:\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The signature type is printed twice, first in the head, where Issuer follows it. Searching
    // for it together with the digest line can match only the second place.
    EXPECT_NE(text.find("    Signature Type: SHA256 with RSA Encryption\n    Signature Digest Type: SHA256\n"),
              std::string::npos)
        << text;
    const std::string got = after(text, "    Certificate extensions:\n");
    /* The display names come from the OID table; compare the value lines
     * exactly and the header lines by their value part. */
    ASSERT_FALSE(got.empty()) << text;
    // Each string is searched on its own, so the order of the extensions is not checked here,
    // while a string of several lines fixes the order inside one value. Leading spaces are part of
    // the match: twelve for a value, eight for the header of the unknown OID.
    for (const char* line :
         {"            CA: TRUE, Path Length: 0\n", "            DIGITAL_SIGNATURE,KEY_ENCIPHERMENT\n",
          "            aa:bb:cc:\n", "            Key Id:\n                01:02:\n",
          "            DNS: www.example\n            EMAIL: ops@example\n"
          "            URI: https://example/\n            IP Address: 192.0.2.7\n"
          "            IP Address: 2001:0db8:0000:0000:0000:0000:0000:0001\n",
          "            SERVER AUTH,CLIENT AUTH\n", "            Name: URI: http://crl.example/ca.crl\n",
          "            Policy Id: 1.2.3.4\n            CPS: http://cps.example/\n",
          "            OCSP - URI=http://ocsp.example/\n"
          "            CA_ISSUER - URI=http://ca.example/\n",
          "        OID: 1.2.3.4: critical\n            05:00:\n"})
        EXPECT_NE(got.find(line), std::string::npos) << line << "\n---\n" << got;
    /* Header lines in order, each marked critical where it is. */
    size_t critical = 0, pos = 0;
    while ((pos = got.find(": critical\n", pos)) != std::string::npos) ++critical, ++pos;
    // The search restarts one character after each hit, or it would find the same one for ever.
    // The three are basic constraints, key usage and 1.2.3.4.
    EXPECT_EQ(critical, 3u) << got;

    /* openssl reads the same values. */
    const std::string path = env.dir.file("p.der");
    // A second, independent decoder reads the same bytes, which would expose an encoder and a
    // printer here that agree on the same mistake. The string is built from iterators, as DER can
    // hold NUL bytes.
    certtest::write_file(path, std::string(der.begin(), der.end()));
    const std::string theirs = certtest::run("openssl x509 -inform DER -in '" + path + "' -noout -text");
    for (const char* s : {"DNS:www.example", "email:ops@example", "URI:https://example/", "IP Address:192.0.2.7",
                          "CA:TRUE, pathlen:0", "Digital Signature, Key Encipherment", "TLS Web Server Authentication",
                          "URI:http://crl.example/ca.crl", "Policy: 1.2.3.4", "CPS: http://cps.example/",
                          "OCSP - URI:http://ocsp.example/", "CA Issuers - URI:http://ca.example/", "AA:BB:CC"})
        EXPECT_NE(theirs.find(s), std::string::npos) << s;
}

TEST(CertPrint, PartialDumpEscapesAndMalformedValues) {
    Env env;
    ASSERT_NE(env.key, nullptr);
    /* An issuer of 600 characters ends in the partial-dump marker. */
    const Bytes long_issuer = cn_name(0x0c, Bytes(600, 'a'));
    // Passing {} leaves the extensions out, so the long issuer is the one unusual thing in this
    // certificate.
    const Bytes der = env.make(long_issuer, cn_name(0x0c, str("s")), {});
    std::string text;
    ASSERT_EQ(print(env, der, R_CERT_TYPE_X509, R_CERT_FORMAT_TEXT, nullptr, &text), 0);
    // Of the 600 letters 508 are shown: with the three characters of CN= that makes 511 characters
    // of name text before the marker.
    const std::string line = "    Issuer: CN=" + std::string(508, 'a') + "  ...... (partial dump)\n";
    EXPECT_NE(text.find(line), std::string::npos) << text.substr(0, 800);

    /* Control characters and a comment end in a subject are escaped in the
     * text and in the C comments. */
    const Bytes hostile = cn_name(0x0c, str("evil\x1b[2J*/ int x;\n"));
    const Bytes der2 = env.make(cn_name(0x0c, str("i")), hostile, {});
    std::string text2, source;
    ASSERT_EQ(print(env, der2, R_CERT_TYPE_X509, R_CERT_FORMAT_TEXT, nullptr, &text2), 0);
    EXPECT_EQ(text2.find('\x1b'), std::string::npos);
    std::string lower = text2;
    // Folding the case lets the escape use hex digits of either case; the J of the subject is
    // searched as j for the same reason. tolower needs the cast, as a negative char is outside its
    // range.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("\\x1b[2j"), std::string::npos) << text2.substr(0, 600);
    ASSERT_EQ(print(env, der2, R_CERT_TYPE_X509, R_CERT_FORMAT_C_FUNCTION, nullptr, &source), 0);
    const std::string comment = source.substr(0, source.find("*/\n") + 3);
    EXPECT_EQ(comment.find("*/"), comment.size() - 3) << comment;
    EXPECT_EQ(source.find('\x1b'), std::string::npos);

    /* A keyUsage that is no BIT STRING and a SAN with a bad tag give
     * R_ERROR_BAD_DATA; what came before stays written. */
    for (const Bytes& bad :
         {ext(x509(0x0f), false, {0x04, 0x00}), ext(x509(0x11), false, tlv(0x30, tlv(0x89, {0x01})))}) {
        // Both values are well-formed DER but wrong for their OID: an OCTET STRING where key usage
        // needs a BIT STRING, and GeneralName tag [9], one past the last choice [8].
        const Bytes der3 = env.make(cn_name(0x0c, str("i")), cn_name(0x0c, str("s")), bad);
        std::string text3;
        EXPECT_EQ(print(env, der3, R_CERT_TYPE_X509, R_CERT_FORMAT_TEXT, nullptr, &text3), R_ERROR_BAD_DATA);
        // print gives no output when decoding fails, so finding this heading shows that the status
        // came from the printer and that the text written before the error is kept.
        EXPECT_NE(text3.find("    Certificate extensions:\n"), std::string::npos);
    }
    std::string none;
    // der printed without error at the top of this test, so the status depends on the format
    // number alone.
    EXPECT_EQ(print(env, der, R_CERT_TYPE_X509, 4101, nullptr, &none), R_ERROR_NOT_IMPLEMENTED);
}

TEST(CertPrint, RequestText) {
    Env env;
    const std::string cd = "cd '" + env.dir.path + "' && ";
    // The key file is the one Env wrote. -addext puts the alternative name into an
    // extensionRequest attribute, so the dump has to reach the extensions through the request's
    // attributes.
    certtest::run(cd + "openssl req -new -key k.pem -subj /CN=req.example -addext " +
                  "subjectAltName=DNS:req.example -outform DER -out r.der");
    const std::string raw = certtest::read_file(env.dir.file("r.der"));
    std::string text;
    ASSERT_EQ(print(env, Bytes(raw.begin(), raw.end()), R_CERT_TYPE_REQUEST, R_CERT_FORMAT_TEXT, nullptr, &text), 0);
    const std::string head =
        "Certificate Request\n"
        "    Type: X509_REQ\n"
        "    Version: 1 (0x0)\n"
        "    Subject: CN=req.example\n"
        "    Public Key Info:\n";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    // Requests show the numeric id in front of the algorithm's name; certificate dumps print the
    // name alone.
    EXPECT_NE(text.find("    Signature Type: 130 (SHA256 with RSA Encryption)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    Signature Digest Type: 162 (SHA256)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("            DNS: req.example\n"), std::string::npos) << text;
}

/* Generated C compiles against include/ and rebuilds the same DER. */
TEST(CertPrint, CSourceCompilesAndRebuilds) {
    Env env;
    ASSERT_NE(env.key, nullptr);
    const std::string cd = "cd '" + env.dir.path + "' && ";
    const Bytes cert = env.make(cn_name(0x0c, str("C CA")), cn_name(0x0c, str("c.example */")), {});
    certtest::run(cd + "openssl req -new -key k.pem -subj /CN=c-req -outform DER -out r.der");
    const std::string raw = certtest::read_file(env.dir.file("r.der"));
    const Bytes req(raw.begin(), raw.end());
    std::string gen;
    // All four dumps are appended to gen and form one source file, so the names must differ. For
    // the functions the name is used as it stands; for the arrays it is a prefix, giving
    // ref_certificate and refreq_cert_req, which main.c declares extern.
    ASSERT_EQ(print(env, cert, R_CERT_TYPE_X509, R_CERT_FORMAT_C_FUNCTION, "gen_cert", &gen), 0);
    ASSERT_EQ(print(env, cert, R_CERT_TYPE_X509, R_CERT_FORMAT_C_ARRAYS, "ref", &gen), 0);
    ASSERT_EQ(print(env, req, R_CERT_TYPE_REQUEST, R_CERT_FORMAT_C_FUNCTION, "gen_req", &gen), 0);
    ASSERT_EQ(print(env, req, R_CERT_TYPE_REQUEST, R_CERT_FORMAT_C_ARRAYS, "refreq", &gen), 0);
    /* 12 bytes a line, 16 spaces deep, a comma after every byte. */
    EXPECT_NE(
        gen.find("\tstatic unsigned char cert_data[" + std::to_string(cert.size()) + "]={\n                0x30,"),
        std::string::npos);
    certtest::write_file(env.dir.file("gen.c"), "#include \"r_cert.h\"\n" + gen);
    // The exit code tells the stage: 2 set-up, 3 a generated function, 4 the certificate, 5 the
    // request. The sizes are written in as numbers because sizeof does not work on an extern array
    // of unknown length. &r, an R_CERT **, goes to a parameter of type R_CERT_REQ **, so both
    // names must stand for compatible types or -Werror stops the build.
    certtest::write_file(env.dir.file("main.c"),
                         "#include <stdio.h>\n#include <string.h>\n#include \"r_cert.h\"\n#include \"r_res.h\"\n"
                         "#include \"r_state.h\"\n"
                         "int gen_cert(R_CERT_CTX *ctx, R_CERT **cert);\n"
                         "int gen_req(R_CERT_CTX *ctx, R_CERT_REQ **req);\n"
                         "extern unsigned char ref_certificate[], refreq_cert_req[];\n"
                         "static int same(R_CERT *c, const unsigned char *want, unsigned int n) {\n"
                         "    unsigned char *der = NULL; unsigned int len = 0; R_MEM *mem = NULL;\n"
                         "    if (R_CERT_to_binary(c, &der, &len) != 0) return 0;\n"
                         "    int ok = len == n && memcmp(der, want, n) == 0;\n"
                         "    R_CERT_get_info(c, R_CERT_INFO_MEM, &mem); R_MEM_free(mem, der); return ok; }\n"
                         "int main(void) {\n"
                         "    R_LIB_CTX *lib = NULL; R_CERT_CTX *ctx = NULL; R_CERT *c = NULL, *r = NULL;\n"
                         "    if (R_STATE_init_defaults() || R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib) ||\n"
                         "        R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()) ||\n"
                         "        R_CERT_CTX_new(lib, 0, 0, &ctx)) return 2;\n"
                         "    if (gen_cert(ctx, &c) || gen_req(ctx, &r)) return 3;\n"
                         "    if (!same(c, ref_certificate, " +
                             std::to_string(cert.size()) +
                             ")) return 4;\n"
                             "    if (!same(r, refreq_cert_req, " +
                             std::to_string(req.size()) +
                             ")) return 5;\n"
                             "    R_CERT_delete(c); R_CERT_delete(r); R_CERT_CTX_delete(ctx); R_LIB_CTX_delete(lib);\n"
                             "    puts(\"rebuilt\"); return 0; }\n");
    // Both macros must be defined by the build as strings; the paths made from them are quoted for
    // the shell in the commands below.
    const std::string bin = HALV_BINARY_DIR;
    const std::string include = std::string(HALV_SOURCE_DIR) + "/include";
    /* The toolkit archive holds the kernel objects too. */
    const std::string libs = "'" + bin + "/libtoolkit.a' -ldl -lpthread";
    // -Wall -Werror turns a warning in the generated source into a failure. Only objects are made
    // here; the link goes through c++, which brings in the C++ runtime.
    certtest::run(cd + "cc -std=c99 -Wall -Werror -c -I'" + include + "' gen.c main.c");
    /* The library may have been built with sanitizers: link with them when
     * it needs them. */
    const int linked = std::system((cd + "c++ -o gen gen.o main.o " + libs + " 2>/dev/null || c++ " +
                                    "-fsanitize=address,undefined -o gen gen.o main.o " + libs + " 2>/dev/null")
                                       .c_str());
    // The shell gives && and || equal rank from left to right, so the second link runs in the same
    // directory after the first has failed. Zero therefore means that one of the two worked, and a
    // failed first attempt is no error.
    ASSERT_EQ(linked, 0);
    // main prints the word only after both comparisons have passed, so the exact output stands for
    // the whole round trip.
    EXPECT_EQ(certtest::run(cd + "./gen"), "rebuilt\n");
}

}  // namespace

namespace {

// Strings inside extension values are written by their length: an embedded
// NUL does not cut the name short and is shown escaped.
TEST(CertPrint, EmbeddedNulIsShownNotCut) {
    Env env;
    ASSERT_NE(env.key, nullptr);
    // The bytes are listed one by one because a std::string made from a plain literal would stop
    // at the NUL. A printer that did the same would show the name as just "good".
    const Bytes san = tlv(0x30, tlv(0x82, {'g', 'o', 'o', 'd', 0x00, '.', 'e', 'v', 'i', 'l'}));
    const Bytes der = env.make(cn_name(0x0c, str("i")), cn_name(0x0c, str("s")), ext(x509(0x11), false, san));
    std::string text;
    ASSERT_EQ(print(env, der, R_CERT_TYPE_X509, R_CERT_FORMAT_TEXT, nullptr, &text), 0);
    EXPECT_NE(text.find("            DNS: good\\x00.evil\n"), std::string::npos) << text;
}

// The extension-list holder: loading DER, adding, the modified mark.
TEST(CertPrint, ExtensionListHolder) {
    // The base environment is enough, since nothing is signed here and no key is needed.
    certtest::Env env;
    R_EXT_LIST_HOLDER* h = nullptr;
    EXPECT_EQ(r_ext_list_holder_new(nullptr, nullptr, &h, 0), R_ERROR_NULL_ARG) << "no memory to use";
    R_MEM* mem = nullptr;
    ASSERT_EQ(R_CERT_CTX_get_info(env.ctx, R_CERT_CTX_INFO_MEM, &mem), 0);
    ASSERT_EQ(r_ext_list_holder_new(nullptr, mem, &h, 0), 0);
    // Starting from -1 shows that the zero was written by the call.
    int32_t n = -1;
    ASSERT_EQ(r_ext_list_count(&h->list, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(h->modified, 0);
    // An empty SET is well-formed DER of the wrong type, so the refusal comes from the outer tag.
    const Bytes not_seq = {0x31, 0x00};
    EXPECT_EQ(r_ext_list_holder_load(h, not_seq.data(), static_cast<unsigned int>(not_seq.size())), R_ERROR_BAD_DATA);
    const Bytes two = tlv(0x30, cat({ext(x509(0x13), true, {0x30, 0x00}), ext(x509(0x0e), false, {0x04, 0x01, 0x07})}));
    ASSERT_EQ(r_ext_list_holder_load(h, two.data(), static_cast<unsigned int>(two.size())), 0);
    EXPECT_EQ(h->modified, 1);
    ASSERT_EQ(r_ext_list_count(&h->list, &n), 0);
    EXPECT_EQ(n, 2);
    R_CERT_EXT* e = nullptr;
    ASSERT_EQ(r_cert_ext_new(env.lib, nullptr, 0, &e), 0);
    ASSERT_EQ(r_cert_ext_set_number(e, R_CERT_EXT_BASIC_CONSTRAINTS), 0);
    // The value differs from the 30 00 loaded above for the same OID; the count stays at 2 where
    // an append would give 3.
    const Bytes bc = {0x30, 0x03, 0x01, 0x01, 0xff};
    ASSERT_EQ(r_cert_ext_set_value(e, bc.data(), static_cast<unsigned int>(bc.size())), 0);
    ASSERT_EQ(r_ext_list_holder_add(h, e), 0);
    ASSERT_EQ(r_ext_list_count(&h->list, &n), 0);
    EXPECT_EQ(n, 2) << "the same OID is replaced in place";
    // Adding does not take e over: the caller still deletes it, and the holder is used further
    // afterwards.
    r_cert_ext_delete(&e);
    // Loading replaces the list: an empty SEQUENCE brings the count from 2 to 0, where appending
    // would leave it at 2.
    const Bytes empty = {0x30, 0x00};
    ASSERT_EQ(r_ext_list_holder_load(h, empty.data(), 2), 0);
    ASSERT_EQ(r_ext_list_count(&h->list, &n), 0);
    EXPECT_EQ(n, 0);
    r_ext_list_holder_free(h);
    EXPECT_EQ(r_obj_call_method2(nullptr, 1, &n), R_ERROR_NULL_ARG);
}

}  // namespace

namespace {

// RSA-PSS: the salt length and the parameters element by element; a line
// prefix starts every line of the dump.
TEST(CertPrint, PssParametersAndLinePrefix) {
    Env env;
    ASSERT_NE(env.key, nullptr);
    // Subject, issuer and extensions are kept plain, so the algorithm is what this certificate is
    // about. The salt length of 32 expected below equals the size of a SHA-256 digest in bytes.
    const Bytes der = env.make(cn_name(0x0c, str("pss")), cn_name(0x0c, str("pss")), {}, R_CR_ID_SHA256_RSA_PSS);
    std::string text;
    ASSERT_EQ(print(env, der, R_CERT_TYPE_X509, R_CERT_FORMAT_TEXT, nullptr, &text), 0);
    // One contiguous block from the type line to the Signature heading, so an extra line among the
    // parameters makes the search fail.
    const std::string want =
        "    Signature Type: SHA256 with RSA PSS Encryption\n"
        "    Signature Digest Type: SHA256\n"
        "        RSA PSS Salt length: 32\n"
        "        hash algorithm: SHA256\n"
        "        mask generation algorithm: idMGF with SHA256\n"
        "        salt length: 32\n"
        "    Signature:\n";
    EXPECT_NE(text.find(want), std::string::npos) << text;

    std::string prefixed;
    ASSERT_EQ(print(env, der, R_CERT_TYPE_X509, R_CERT_FORMAT_TEXT, "> ", &prefixed), 0);
    size_t lines = 0, pos = 0;
    // pos stands at the start of a line on each pass. A last line without a newline moves pos to
    // the end and is still counted, which would make the total one more than the number of
    // newlines.
    while (pos < prefixed.size()) {
        EXPECT_EQ(prefixed.compare(pos, 2, "> "), 0) << prefixed.substr(pos, 40);
        const size_t end = prefixed.find('\n', pos);
        pos = end == std::string::npos ? prefixed.size() : end + 1;
        ++lines;
    }
    // The prefix must neither add nor drop lines, so the newlines of the plain dump give the
    // expected number.
    EXPECT_EQ(lines, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
}

}  // namespace

namespace {

// The printers of the CRL-entry, Netscape and OCSP extensions, each value
// line exactly.
TEST(CertPrint, MoreExtensionPrinters) {
    Env env;
    ASSERT_NE(env.key, nullptr);
    // 2.16.840.1.113730.1 in base 128: 0x60 is 2 * 40 + 16, 86 48 is 6 * 128 + 72 = 840, and 86 f8
    // 42 is 6 * 16384 + 120 * 128 + 66 = 113730. The entries below append one more arc.
    const Bytes ns = {0x60, 0x86, 0x48, 0x01, 0x86, 0xf8, 0x42, 0x01};
    const Bytes ocsp = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
    // Some values need converting: INTEGER 01 00 prints as 256, ENUMERATED 1 as a reason name, and
    // c0 in the Netscape type has bits 0 and 1 set, client and server. The OCSP no check entry has
    // to stay last, as the tail check at the end of the test depends on it.
    const Bytes exts = cat({
        ext(x509(0x10), false, tlv(0x30, cat({tlv(0x80, str("20240101000000Z")), tlv(0x81, str("20250101000000Z"))}))),
        ext(x509(0x14), false, {0x02, 0x02, 0x01, 0x00}),
        ext(x509(0x15), false, {0x0a, 0x01, 0x01}),
        ext(x509(0x17), false, {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x38, 0x02, 0x03}),
        ext(x509(0x18), false, tlv(0x18, str("20240202000000Z"))),
        ext(x509(0x1d), false, tlv(0x30, tlv(0x82, str("ci.example")))),
        ext(cat({ns, {0x01}}), false, {0x03, 0x02, 0x00, 0xc0}),
        ext(cat({ns, {0x0d}}), false, tlv(0x16, str("a comment"))),
        ext(cat({ocsp, {0x03}}), false,
            tlv(0x30, cat({tlv(0xa0, tlv(0x16, str("http://crl.example/"))), tlv(0xa1, {0x02, 0x01, 0x05})}))),
        ext(cat({ocsp, {0x04}}), false, tlv(0x30, tlv(0x06, cat({ocsp, {0x01}})))),
        ext(cat({ocsp, {0x05}}), false, {0x05, 0x00}),
    });
    const Bytes der = env.make(cn_name(0x0c, str("i")), cn_name(0x0c, str("s")), exts);
    std::string text;
    ASSERT_EQ(print(env, der, R_CERT_TYPE_X509, R_CERT_FORMAT_TEXT, nullptr, &text), 0);
    for (const char* line :
         {"            Not Before: 20240101000000Z\n            Not After:  20250101000000Z\n", "            256\n",
          "            Key Compromise\n", "            Reject\n", "            20240202000000Z\n",
          "            DNS: ci.example\n", "            SSL Client|SSL Server\n", "            a comment\n",
          "            URL: http://crl.example/\n            Number: 5\n", "            Basic Response\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n"
                                                      << after(text, "    Certificate extensions:");
    /* OCSP no check prints its header line and nothing more: it is last. */
    const std::string tail = text.substr(text.rfind(":\n", text.size() - 2) + 2);
    // The search goes back from the last two characters to a colon and newline and steps over
    // them, so the tail is empty only when the text ends in exactly that pair.
    EXPECT_EQ(tail, "") << after(text, "    Certificate extensions:");
}

}  // namespace

namespace {

// The tag is a parameter because the printers treat string types differently, as the DirName cases
// show. value can also hold raw bytes, such as the single 01 given with the INTEGER tag 0x02.
Bytes atv_tagged(const Bytes& oid, unsigned char tag, const std::string& value) {
    return tlv(0x30, cat({tlv(0x06, oid), tlv(tag, str(value))}));
}

// Signs a certificate with just these extensions and returns its dump from the extension heading
// on. The status is checked in here, so a caller that expects a failure passes it as want_status
// and can still look at the partial text; an empty result means that the heading was not written.
std::string extensions_of(Env& env, const Bytes& exts, int want_status = 0) {
    const Bytes der = env.make(cn_name(0x0c, str("i")), cn_name(0x0c, str("s")), exts);
    std::string text;
    EXPECT_EQ(print(env, der, R_CERT_TYPE_X509, R_CERT_FORMAT_TEXT, nullptr, &text), want_status);
    return after(text, "    Certificate extensions:\n");
}

// Names inside extension values: a directoryName in DER order with short
// names joined by ", " (also when it is a run of SETs), a malformed one as a
// marked hex dump, a distribution point's RDN as text, and a DirName that
// does not fit the reverse form walked for its PrintableStrings.
TEST(CertPrint, NamesInsideValues) {
    Env env;
    ASSERT_NE(env.key, nullptr);
    const Bytes name = tlv(0x30, cat({tlv(0x31, atv_tagged(certtest::kAttrC, 0x13, "DE")),
                                      tlv(0x31, cat({atv_tagged(certtest::kAttrO, 0x0c, "Halv"),
                                                     atv_tagged(certtest::kAttrOu, 0x0c, "Ops, East")})),
                                      tlv(0x31, atv_tagged({0x2a, 0x03, 0x04}, 0x02, "\x01")),
                                      tlv(0x31, atv_tagged(certtest::kAttrCn, 0x0c, "dir.example"))}));
    const Bytes sets =
        cat({tlv(0x31, atv_tagged(certtest::kAttrCn, 0x13, "a")), tlv(0x31, atv_tagged(certtest::kAttrO, 0x13, "b"))});
    // The three directoryName entries are a full Name, SETs without the outer SEQUENCE, and an
    // OCTET STRING. The third is dumped as hex and the status stays 0, unlike a bad GeneralName
    // tag, which gives R_ERROR_BAD_DATA.
    const Bytes san = tlv(0x30, cat({tlv(0xa4, name), tlv(0xa4, sets), tlv(0xa4, {0x04, 0x01, 0x7f})}));
    const Bytes rdn =
        cat({atv_tagged(certtest::kAttrCn, 0x0c, "partition 7"), atv_tagged(certtest::kAttrO, 0x13, "Halv")});
    // Tag 0xa1 is the nameRelativeToCRLIssuer choice. Being implicit, it stands in place of the
    // SET tag, which is why rdn holds bare attributes.
    const Bytes cdp = tlv(0x30, tlv(0x30, tlv(0xa0, tlv(0xa1, rdn))));
    std::string got = extensions_of(env, cat({ext(x509(0x11), false, san), ext(x509(0x1f), false, cdp)}));
    EXPECT_NE(got.find("            Directory: C=DE, O=Halv+OU=Ops\\, East, 1.2.3.4=#020101, CN=dir.example\n"
                       "            Directory: CN=a, O=b\n"
                       "            Directory:    MALFORMED DIRECTORY:\n"
                       "                04:01:7f:\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("            RDN: CN=partition 7+O=Halv\n"), std::string::npos) << got;
    /* A run of SETs is read as RDNs of one attribute each; an empty or
     * malformed RDN is bad data. */
    got = extensions_of(env, ext(x509(0x11), false, tlv(0x30, tlv(0xa4, tlv(0x31, rdn)))));
    // The same two attributes print under the distribution point above; what makes them malformed
    // here is the bare SET. The dump still ends with status 0.
    EXPECT_NE(got.find("MALFORMED DIRECTORY"), std::string::npos) << got;
    // The returned text is not needed, as the status is checked inside the helper.
    extensions_of(env, ext(x509(0x1f), false, tlv(0x30, tlv(0x30, tlv(0xa0, tlv(0xa1, {}))))), R_ERROR_BAD_DATA);

    /* AIA DirName: the reverse form, and past its 400-byte buffer the
     * PrintableString walk with dotted OIDs joined by "+". */
    auto aia = [](const Bytes& dir) {
        // Access method 48.2 with a directoryName. Tag [4] is explicit around a Name, so dir must
        // be a complete SEQUENCE.
        return ext(cat({kPkix, {0x01, 0x01}}), false,
                   tlv(0x30, tlv(0x30, cat({tlv(0x06, pkix(0x30, 0x02)), tlv(0xa4, dir)}))));
    };
    got = extensions_of(env, aia(tlv(0x30, cat({tlv(0x31, atv_tagged(certtest::kAttrO, 0x13, "Halv")),
                                                tlv(0x31, atv_tagged(certtest::kAttrCn, 0x0c, "ca"))}))));
    // The last RDN comes first, with a bare comma between them, unlike the Directory lines of the
    // alternative name, which keep DER order.
    EXPECT_NE(got.find("            DirName:\n                CN=ca,O=Halv\n"), std::string::npos) << got;
    const std::string long_value(450, 'x');
    got = extensions_of(env, aia(tlv(0x30, cat({tlv(0x31, atv_tagged(certtest::kAttrO, 0x13, "Halv")),
                                                tlv(0x31, atv_tagged(certtest::kAttrCn, 0x13, long_value))}))));
    EXPECT_NE(
        got.find("            DirName:\n                2.5.4.10=Halv+2.5.4.3=" + long_value.substr(0, 399) + "\n"),
        std::string::npos)
        << got;
    /* The walk takes PrintableStrings only. */
    got = extensions_of(env, aia(tlv(0x30, tlv(0x31, atv_tagged(certtest::kAttrCn, 0x0c, long_value)))),
                        R_ERROR_BAD_DATA);
    // The long UTF8String suits neither form. Its heading is still in the text after the failure,
    // because it is written before the error is returned.
    EXPECT_NE(got.find("            DirName:\n"), std::string::npos) << got;
}

}  // namespace
