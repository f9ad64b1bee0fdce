// Every certificate of the system's CA bundle against the openssl tool:
// decoded and written back byte for byte, its serial, validity, subject,
// issuer and public key read as openssl reads them.
#include "toolkit/cert/cert_test_util.h"

#include <ctime>

namespace {

using certtest::Bytes;

// Uses the openssl command line as the reference for this toolkit's certificate reader. The first
// test splits the bundle into DER blobs, decodes each, writes it to a temporary file for openssl
// and compares the two readings field by field. The helpers bring both sides to one form: names to
// this toolkit's spelling, dates to seconds since 1970, serials to hex without padding. The second
// test feeds the same bundle as one PEM stream and expects the certificates in the same order.
// Both need the bundle on disk; the first also needs openssl to run.
const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

/* openssl's short names where this toolkit's attribute table names the
 * attribute otherwise. */
const std::pair<const char*, const char*> kNameMap[] = {
    {"emailAddress", "EMAIL"},
    {"serialNumber", "SERIAL"},
    {"street", "STREET"},
    {"title", "T"},
    {"description", "D"},
    {"GN", "G"},
    {"initials", "I"},
    {"generationQualifier", "GQ"},
    {"dnQualifier", "DNQ"},
    {"x500UniqueIdentifier", "X500UID"},
    {"jurisdictionC", "jurisdictionOfIncorporationCountryName"},
    {"jurisdictionST", "jurisdictionOfIncorporationStateOrProvinceName"},
    {"jurisdictionL", "jurisdictionOfIncorporationLocalityName"},
    {"organizationIdentifier", "2.5.4.97"},
};

/* openssl's RFC 2253 text in this toolkit's spelling: attribute names
 * mapped and '=' inside values escaped as RFC 2253 allows. */
std::string expected_name(const std::string& in) {
    // A two-state scan: the attribute type is collected up to '=', then the value is copied up to
    // an unescaped ',' or '+'. For example, emailAddress=a=b,C=US becomes EMAIL=a\=b,C=US.
    std::string out;
    bool in_type = true;
    std::string type;
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (in_type) {
            if (c == '=') {
                // The loop runs on after a match, which holds only while no replacement in
                // kNameMap equals the key of a later row. Types without a row pass through
                // unchanged.
                for (const auto& m : kNameMap)
                    if (type == m.first) type = m.second;
                out += type + "=";
                type.clear();
                in_type = false;
            } else {
                type += c;
            }
            continue;
        }
        // A backslash and the character after it are copied as a pair, so an escaped comma or plus
        // does not end the value and an escaped '=' is not escaped twice.
        if (c == '\\' && i + 1 < in.size()) {
            out += c;
            out += in[++i];
            continue;
        }
        // '+' joins attributes within one RDN, so a type follows it just as after a comma.
        if (c == ',' || c == '+') {
            out += c;
            in_type = true;
            continue;
        }
        if (c == '=') out += '\\';
        out += c;
    }
    return out;
}

// Expects text such as 2030-01-02 03:04:05Z; the scan stops after the sixth number, so the
// trailing Z is not looked at. Other text gives INT64_MIN, far from any real certificate date, and
// the comparison fails.
int64_t parse_iso(const std::string& s) {
    struct tm tm {};
    if (sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec) != 6)
        return INT64_MIN;
    // struct tm counts years from 1900 and months from 0: 2030-01 becomes 130 and 0. timegm then
    // reads the fields as UTC, whatever the machine's time zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm));
}

// The checks here are EXPECT because gtest's ASSERT macros return without a value and so work only
// in void functions.
int64_t cert_seconds(R_LIB_CTX* lib, R_CERT* cert, bool after) {
    R_LIB_CTX* tctx = nullptr;
    EXPECT_EQ(R_TIME_CTX_new(lib, 0, &tctx), 0);
    R_TIME* t = nullptr;
    EXPECT_EQ(R_TIME_new(tctx, &t), 0);
    EXPECT_EQ(after ? R_CERT_get_not_after(cert, t) : R_CERT_get_not_before(cert, t), 0);
    unsigned char be[8] = {0};
    unsigned int n = 0;
    EXPECT_EQ(R_TIME_export(t, R_TIME_FMT_SECONDS, be, &n, sizeof be), 0);
    EXPECT_EQ(n, 8u);
    uint64_t v = 0;
    // The export is eight bytes, most significant first. The cast on return turns a value with the
    // top bit set into a negative one, a time before 1970.
    for (unsigned char b : be) v = (v << 8) | b;
    R_TIME_delete(t);
    R_LIB_CTX_release(tctx);
    return static_cast<int64_t>(v);
}

std::string serial_hex(R_CERT* cert) {
    R_ITEM serial{0, nullptr};
    EXPECT_EQ(R_CERT_get_info(cert, R_CERT_INFO_SERIAL, &serial), 0);
    // DER puts a zero byte before a serial whose top bit is set, and openssl does not print it: 00
    // 9F 12 must read 9F12. The last byte is kept even when zero, so serial 0 gives 00 and not an
    // empty string.
    size_t skip = 0;
    while (skip + 1 < serial.len && serial.data[skip] == 0) ++skip;
    return certtest::hex(serial.data + skip, serial.len - skip);
}

TEST(CertBundle, EveryCertificateRoundTripsAndReadsAsOpensslReadsIt) {
    certtest::Env env;
    const std::vector<Bytes> certs = certtest::pem_blocks(certtest::read_file(kBundle), "CERTIFICATE");
    // Without this floor a missing or empty bundle would give no certificates and the loop would
    // pass having checked nothing.
    ASSERT_GT(certs.size(), 50u) << "the CA bundle of the ca-certificates package is needed";
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (size_t i = 0; i < certs.size(); ++i) {
        SCOPED_TRACE("certificate " + std::to_string(i));
        const Bytes& der = certs[i];
        certtest::Cert c;
        unsigned int used = 0;
        ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                     &used, &c.p),
                  0);
        // The decoder must consume the whole blob, and encoding the result must give back the same
        // bytes.
        EXPECT_EQ(used, der.size());
        EXPECT_EQ(certtest::to_binary(c.p), der);

        const std::string path = dir.file("c.der");
        certtest::write_file(path, std::string(der.begin(), der.end()));
        // One run prints all the fields, each on its own name=value line. iso_8601 is the date
        // form parse_iso reads, and -esc_msb keeps non-ASCII bytes as they are, where plain
        // RFC2253 would print them as backslash and hex.
        const std::string info =
            certtest::run("openssl x509 -inform DER -in " + path +
                          " -noout -serial -dates -dateopt iso_8601 -subject -issuer -nameopt RFC2253,-esc_msb");
        EXPECT_EQ(serial_hex(c.p), certtest::line_value(info, "serial"));
        EXPECT_EQ(cert_seconds(env.lib, c.p, false), parse_iso(certtest::line_value(info, "notBefore")));
        EXPECT_EQ(cert_seconds(env.lib, c.p, true), parse_iso(certtest::line_value(info, "notAfter")));
        EXPECT_EQ(certtest::subject_text(c.p, false), expected_name(certtest::line_value(info, "subject")));
        EXPECT_EQ(certtest::subject_text(c.p, true), expected_name(certtest::line_value(info, "issuer")));

        /* Name hashes: the MD5 one is openssl's old subject and issuer
         * hash; the SHA-1 one is the same reduction of the name's SHA-1. */
        const std::string hashes =
            certtest::run("openssl x509 -inform DER -in " + path + " -noout -subject_hash_old -issuer_hash_old");
        for (int which = 0; which < 2; ++which) {
            R_CERT_NAME* name = nullptr;
            ASSERT_EQ(which == 0 ? R_CERT_get_subject_name(c.p, &name) : R_CERT_get_issuer_name(c.p, &name), 0);
            uint32_t md5 = 0;
            uint32_t sha1 = 0;
            uint32_t sha1_too = 0;
            EXPECT_EQ(R_CERT_NAME_get_info(name, R_CERT_NAME_INFO_HASH_MD5, &md5), 0);
            EXPECT_EQ(R_CERT_NAME_get_info(name, R_CERT_NAME_INFO_HASH_SHA1, &sha1), 0);
            EXPECT_EQ(R_CERT_NAME_get_info(name, R_CERT_NAME_INFO_HASH, &sha1_too), 0);
            char text[9];
            snprintf(text, sizeof text, "%08x", md5);
            // openssl prints each hash as eight hex digits and a newline, so the subject's starts
            // at 0 and the issuer's at 9. The %08x above keeps leading zeros to match.
            EXPECT_EQ(text, hashes.substr(static_cast<size_t>(which) * 9, 8));
            unsigned int nlen = 0;
            // The first call, with no buffer, only asks for the length; the second writes the
            // name.
            ASSERT_EQ(R_CERT_NAME_to_binary(name, 0, nullptr, &nlen), 0);
            Bytes nder(nlen);
            ASSERT_EQ(R_CERT_NAME_to_binary(name, nlen, nder.data(), &nlen), 0);
            // A separate file name, because c.der is still needed for the public key after this
            // loop.
            const std::string npath = dir.file("n.der");
            certtest::write_file(npath, std::string(nder.begin(), nder.end()));
            const std::string sha1_hex = certtest::run("openssl dgst -sha1 -r " + npath);
            // With -r the digest comes first on the line, so eight hex digits are its first four
            // bytes. They are joined lowest byte first: 01 02 03 04 gives 0x04030201.
            const Bytes d = certtest::unhex(sha1_hex.substr(0, 8));
            EXPECT_EQ(sha1, uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24);
            EXPECT_EQ(sha1_too, sha1);
            R_CERT_NAME_delete(&name);
        }

        /* The public key: subjectPublicKeyInfo as openssl writes it, and a
         * key object that writes the same bytes. */
        const std::vector<Bytes> spki = certtest::pem_blocks(
            certtest::run("openssl x509 -inform DER -in " + path + " -noout -pubkey"), "PUBLIC KEY");
        ASSERT_EQ(spki.size(), 1u);
        R_CERT_INFO_TYPED t{};
        ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_SPKI, &t), 0);
        EXPECT_EQ(Bytes(t.data, t.data + t.len), spki[0]);
        R_PKEY* key = nullptr;
        ASSERT_EQ(R_CERT_get_pkey(c.p, 0, &key), 0);
        unsigned int klen = 0;
        ASSERT_EQ(R_PKEY_to_binary(key, R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC, 0, nullptr, &klen), 0);
        Bytes kder(klen);
        ASSERT_EQ(R_PKEY_to_binary(key, R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC, klen, kder.data(), &klen),
                  0);
        // Cut to the length the writing call reports, so that spare room from the size query would
        // not spoil the comparison.
        kder.resize(klen);
        EXPECT_EQ(kder, spki[0]);
        R_PKEY_delete(&key);
    }
}

/* The whole bundle read one PEM block after another from one channel. */
TEST(CertBundle, ReadsThroughAChannelInPem) {
    certtest::Env env;
    const std::string text = certtest::read_file(kBundle);
    const std::vector<Bytes> certs = certtest::pem_blocks(text, "CERTIFICATE");
    R_BIO* bio = R_BIO_new_mem();
    ASSERT_NE(bio, nullptr);
    // The whole text goes in before the first read, so each read has to stop exactly where the
    // next block can still be found.
    ASSERT_EQ(R_BIO_write(bio, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    for (size_t i = 0; i < certs.size(); ++i) {
        certtest::Cert c;
        ASSERT_EQ(R_CERT_read_bio(env.ctx, bio, R_CERT_TYPE_X509, R_CERT_FORMAT_PEM, &c.p), 0) << i;
        EXPECT_EQ(certtest::to_binary(c.p), certs[i]) << i;
    }
    // With the blocks used up, a further read must fail and leave the output pointer null.
    R_CERT* none = nullptr;
    EXPECT_NE(R_CERT_read_bio(env.ctx, bio, R_CERT_TYPE_X509, R_CERT_FORMAT_PEM, &none), 0);
    EXPECT_EQ(none, nullptr);
    R_BIO_free(bio);
}

}  // namespace
