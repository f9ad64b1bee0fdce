// Whole text dumps of openssl-made certificates, one per extension printer,
// and of an openssl-made request, against the dumps kept beside them in
// tests/data/cert_print (made by make_data.sh there). Every dump is also
// read against openssl's own text of the same file: the serial, the names
// and each extension's values must be the ones openssl shows.
#include "toolkit/cert/cert_test_util.h"

#include "r_cert.h"

#include <cstdio>
#include <cstdlib>

namespace {

using certtest::Bytes;

// Ends in a slash so that a case name and its suffix can be appended directly.
const std::string kDir = std::string(HALV_TESTDATA_DIR) + "/cert_print/";

/* A value our dump shows and the text openssl shows for it. */
struct Same {
    // Searched for as a plain substring of our dump. The leading spaces and closing newline in
    // many of these strings are significant: they pin the indentation and make sure nothing
    // follows the value on its line.
    const char* ours;
    // Searched for in openssl's text. It may cover less than its partner, since the two dumps lay
    // out the same value differently.
    const char* theirs;
};

// One certificate and the pairs to look for in it.
struct Case {
    // Base name shared by the .pem input and the .txt dump.
    const char* file;
    // May be empty; the checks common to all certificates still run for such a case.
    std::vector<Same> values;
};

// ext_ski needs no pairs because the subject key identifier is checked for every certificate in
// the loop. A new row needs both a .pem and a .txt file of its name in the data directory.
const Case kCases[] = {
    {"ext_ski", {}},
    {"ext_ku",
     {{"X509v3 Key Usage: critical\n            DIGITAL_SIGNATURE,KEY_ENCIPHERMENT,KEY_CERT_SIGN\n",
       "Digital Signature, Key Encipherment, Certificate Sign"}}},
    {"ext_pkup",
     {{"Not Before: 20240101000000Z\n            Not After:  20250101000000Z\n",
       "Not Before: Jan  1 00:00:00 2024 GMT, Not After: Jan  1 00:00:00 2025 GMT"}}},
    {"ext_san",
     {{"DNS: www.example.test\n", "DNS:www.example.test"},
      {"EMAIL: ops@example.test\n", "email:ops@example.test"},
      {"URI: https://example.test/\n", "URI:https://example.test/"},
      {"IP Address: 192.0.2.7\n", "IP Address:192.0.2.7"},
      {"IP Address: 2001:0db8:0000:0000:0000:0000:0000:0001\n", "IP Address:2001:DB8:0:0:0:0:0:1"},
      {"Directory: C=DE, O=Halv Print, CN=dir.example.test\n", "DirName:/C=DE/O=Halv Print/CN=dir.example.test"},
      {"OID: 2a:03:04:\n", "Registered ID:1.2.3.4"},
      {"Other Name:\n", "othername: 1.2.3.4::other"}}},
    {"ext_bc", {{"X509v3 Basic Constraints: critical\n            CA: TRUE, Path Length: 0\n", "CA:TRUE, pathlen:0"}}},
    {"ext_crlnum", {{"            256\n", "X509v3 CRL Number: \n                256"}}},
    {"ext_reason", {{"            Key Compromise\n", "Key Compromise"}}},
    {"ext_hold", {{"            Reject\n", "Hold Instruction Reject"}}},
    {"ext_invdate", {{"            20240202000000Z\n", "Feb  2 00:00:00 2024 GMT"}}},
    {"ext_cdp",
     {{"Name: URI: http://crl.example.test/ca.crl\n", "URI:http://crl.example.test/ca.crl"},
      {"Reasons: Key Compromise|CA Compromise\n", "Key Compromise, CA Compromise"},
      {"Issuer:\n              Directory: C=DE, O=Halv Print, CN=dir.example.test\n",
       "CRL Issuer:\n                  DirName:C = DE, O = Halv Print, CN = dir.example.test"},
      {"RDN: CN=partition 7\n", "Relative Name:\n                  CN = partition 7"}}},
    {"ext_policies",
     {{"Policy Id: 1.2.3.4\n", "Policy: 1.2.3.4"},
      {"Policy Id: 1.3.6.1.4.1.99999.1\n            CPS: http://cps.example.test/\n", "CPS: http://cps.example.test/"},
      {"User Notice:\n                Organization: Halv Print\n                Number: 1, 2\n",
       "Organization: Halv Print\n                    Numbers: 1, 2"},
      {"                Test notice\n", "Explicit Text: Test notice"}}},
    {"ext_aki",
     {{"Auth Issuer:\n                Directory: C=DE, O=Halv Print, CN=Print CA\n",
       "DirName:/C=DE/O=Halv Print/CN=Print CA"}}},
    {"ext_eku",
     {{"SERVER AUTH,CLIENT AUTH,OCSP SIGNING,1.2.3.4\n",
       "TLS Web Server Authentication, TLS Web Client Authentication, OCSP Signing, 1.2.3.4"}}},
    {"ext_nstype", {{"            SSL Client|SSL Server\n", "SSL Client, SSL Server"}}},
    {"ext_nscomment", {{"            a comment\n", "a comment"}}},
    {"ext_aia",
     {{"OCSP - URI=http://ocsp.example.test/\n            CA_ISSUER - URI=http://ca.example.test/ca.crt\n"
       "            DirName:\n                CN=dir.example.test,O=Halv Print,C=DE\n",
       "OCSP - URI:http://ocsp.example.test/"},
      {"CA_ISSUER - URI=http://ca.example.test/ca.crt\n", "CA Issuers - URI:http://ca.example.test/ca.crt"}}},
    {"ext_ocspcrl",
     {{"URL: http://crl.example.test/ca.crl\n            Number: 5\n            Issued Time: 20240101000000Z\n",
       "crlUrl: http://crl.example.test/ca.crl"}}},
    {"ext_ocspresp", {{"            Basic Response\n", "Basic OCSP Response"}}},
    {"ext_nocheck", {{"OCSP No Check:\n", "OCSP No Check"}}},
    {"ext_other", {{"OID: 1.2.3.4: critical\n            05:00:\n", "1.2.3.4: critical"}}},
};

// Decodes the DER as the given type and appends its text form to out, which is not cleared first.
// Returns the first status that is not zero, or 0.
int dump(const certtest::Env& env, const Bytes& der, int type, std::string* out) {
    certtest::Cert c;
    unsigned int used = 0;
    int st = R_CERT_from_binary(env.ctx, 0, type, static_cast<unsigned int>(der.size()), der.data(), &used, &c.p);
    // Leaves before the memory BIO exists, so there is nothing to free on this path.
    if (st != 0) return st;
    R_BIO* bio = R_BIO_new_mem();
    // A failed write does not return at once: whatever text was produced is still drained into out
    // and the BIO freed, so the caller can show the partial dump with the failure.
    st = R_CERT_write_bio(c.p, bio, R_CERT_FORMAT_TEXT, nullptr);
    char buf[4096];
    // BIO reads give the number of bytes, and zero or a negative number ends the loop; a dump
    // longer than the buffer is collected over several reads.
    int n;
    while ((n = R_BIO_read(bio, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    R_BIO_free(bio);
    return st;
}

/* Our dump of a kept file against its kept text; with HALV_CERT_GOLDEN_WRITE
 * set the kept text is written instead (see make_data.sh). */
void against_golden(const std::string& name, int type, const char* label, std::string* ours) {
    certtest::Env env;
    // at(0) throws when the file has no block with this label, which fails the test instead of
    // reading past an empty vector.
    const Bytes der = certtest::pem_blocks(certtest::read_file(kDir + name + ".pem"), label).at(0);
    // An ASSERT here leaves only this helper. The calling test carries on with whatever text was
    // collected.
    ASSERT_EQ(dump(env, der, type, ours), 0) << *ours;
    // Only the presence of the variable counts, not its value. ours is already filled at this
    // point, so the comparisons with openssl still run in the caller and check the text that was
    // just written.
    if (std::getenv("HALV_CERT_GOLDEN_WRITE") != nullptr) {
        certtest::write_file(kDir + name + ".txt", *ours);
        return;
    }
    EXPECT_EQ(*ours, certtest::read_file(kDir + name + ".txt"));
}

// Two independent checks per certificate: the exact dump against the kept text, and selected
// values against openssl, so a kept file written from wrong output would still be caught for those
// values.
TEST(CertPrintGolden, OneCertificatePerExtensionPrinter) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        std::string ours;
        against_golden(c.file, R_CERT_TYPE_X509, "CERTIFICATE", &ours);
        const std::string theirs = certtest::run("openssl x509 -noout -text -in '" + kDir + c.file + ".pem'");
        /* Fields every dump holds: serial, names, signature. */
        /* one-octet serials: openssl shows "Serial Number: 16 (0x10)" */
        const size_t at = theirs.find("Serial Number: ");
        // Fatal because the offset is used for pointer arithmetic below. It ends the whole test,
        // so the remaining cases are not run.
        ASSERT_NE(at, std::string::npos) << theirs;
        char serial[8];
        // The label is 15 characters long, so atoi starts at the number and stops at the space:
        // "16 (0x10)" gives 16, printed as "10:", the form our dump uses for one octet.
        std::snprintf(serial, sizeof serial, "%02x:", std::atoi(theirs.c_str() + at + 15));
        EXPECT_NE(ours.find(std::string("    Serial Number:\n        ") + serial + "\n"), std::string::npos) << ours;
        // openssl prints name components in encoded order and our dump in reverse, so each name is
        // spelled out twice, once for each layout.
        EXPECT_NE(theirs.find("Issuer: C = DE, O = Halv Print, CN = Print CA"), std::string::npos);
        EXPECT_NE(ours.find("    Issuer: CN=Print CA,O=Halv Print,C=DE\n"), std::string::npos);
        EXPECT_NE(theirs.find("Subject: C = DE, O = Halv Print, OU = Ops, CN = leaf.example.test"), std::string::npos);
        EXPECT_NE(ours.find("    Subject: CN=leaf.example.test,OU=Ops,O=Halv Print,C=DE\n"), std::string::npos);
        EXPECT_NE(theirs.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
        EXPECT_NE(ours.find("    Signature Type: SHA-256 with ECDSA Encryption\n"), std::string::npos);
        /* openssl adds a subject key identifier to every one */
        const std::string ski_label = "X509v3 Subject Key Identifier: \n";
        const size_t ski = theirs.find(ski_label);
        ASSERT_NE(ski, std::string::npos) << theirs;
        // Takes the line after the label: it starts where the label ends and is as long as the
        // distance to the next newline.
        std::string key_id =
            theirs.substr(ski + ski_label.size(), theirs.find('\n', ski + ski_label.size()) - ski - ski_label.size());
        // Drops the indentation and adds a final colon, because our dump puts a colon after each
        // octet, the last one included: "AB:CD" becomes "AB:CD:".
        key_id = key_id.substr(key_id.find_first_not_of(' ')) + ":";
        /* ours: lower case, 16 octets ("xx:") a line */
        std::string lines = "X509v3 Subject Key Identifier:\n";
        // 48 characters are 16 octets of three characters each. A 20-octet identifier is 60
        // characters and so splits into lines of 48 and 12.
        for (size_t i = 0; i < key_id.size(); i += 48) lines += "            " + key_id.substr(i, 48) + "\n";
        for (char& ch : lines) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The lowering above also hit the heading, whose 30 characters are put back here in their
        // proper case.
        lines.replace(0, 30, "X509v3 Subject Key Identifier:");
        EXPECT_NE(ours.find(lines), std::string::npos) << lines << "\n---\n" << ours;
        // Each pair is looked for in both texts, which ties the expected string to openssl's
        // reading and not just to our own output.
        for (const Same& s : c.values) {
            EXPECT_NE(ours.find(s.ours), std::string::npos) << s.ours << "\n---\n" << ours;
            EXPECT_NE(theirs.find(s.theirs), std::string::npos) << s.theirs << "\n---\n" << theirs;
        }
    }
}

// The same two-way check for a certification request, which needs its own type, PEM label and
// openssl subcommand.
TEST(CertPrintGolden, Request) {
    std::string ours;
    against_golden("request", R_CERT_TYPE_REQUEST, "CERTIFICATE REQUEST", &ours);
    const std::string theirs = certtest::run("openssl req -noout -text -in '" + kDir + "request.pem'");
    // The version pair shows both forms of one value: version 1 is encoded as 0. For the signature
    // only our label is looked for, so the algorithm name in our dump is covered by the kept text
    // alone.
    for (const Same& s : {Same{"    Subject: CN=req.example.test,O=Halv Print,C=DE\n",
                               "Subject: C = DE, O = Halv Print, CN = req.example.test"},
                          Same{"    Version: 1 (0x0)\n", "Version: 1 (0x0)"},
                          Same{"            DNS: req.example.test\n            IP Address: 192.0.2.9\n",
                               "DNS:req.example.test, IP Address:192.0.2.9"},
                          Same{"            CA: FALSE\n", "CA:FALSE"},
                          Same{"Signature Type: ", "Signature Algorithm: ecdsa-with-SHA256"}}) {
        EXPECT_NE(ours.find(s.ours), std::string::npos) << s.ours << "\n---\n" << ours;
        EXPECT_NE(theirs.find(s.theirs), std::string::npos) << s.theirs << "\n---\n" << theirs;
    }
}

}  // namespace
