// Certificates made by the openssl tool with RSA, EC (P-256, P-384, P-521)
// and DSA keys, self-signed (req -x509) and CA-signed (x509 -req), carrying
// the common extensions; read field by field and checked against what the
// tool reports.
#include "source/common/cert/src/r_gen_names.h"
#include "toolkit/cert/cert_test_util.h"

#include <cstring>

namespace {

using certtest::Bytes;

// The root is issued from [ca] through -extensions ca, and the leaf from [leaf] through -extfile.
// [dn] names only the leaf, since the root gets its name from -subj. Each line of [leaf] becomes
// one extension, and the test expects a count of 8, so adding or removing a line there means
// changing that number too.
const char kConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
C = US
O = Example
CN = host
[ca]
basicConstraints = critical,CA:TRUE,pathlen:3
keyUsage = critical,digitalSignature,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth,clientAuth
subjectAltName = DNS:host.example,IP:192.0.2.7,email:a@example.org,URI:https://example.org/x
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
certificatePolicies = 1.2.3.4,2.5.29.32.0
nameConstraints = critical,permitted;DNS:.example
)";

// One row per key: the CA key and the leaf key of a pass are both generated from the same
// arguments.
struct KeyKind {
    const char* what;
    const char* genpkey; /* openssl genpkey arguments */
    // The value R_PKEY_get_type must return for the leaf's public key. The three EC rows share one
    // value, so the curve itself is not told apart by this check.
    int pkey_type;
};

// The DSA row reads dsa.pem by a relative name, so it works only after the parameter file has been
// written and from inside the temporary directory.
const KeyKind kKeys[] = {
    {"RSA", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", R_PKEY_TYPE_RSA},
    {"EC P-256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", R_PKEY_TYPE_ECC},
    {"EC P-384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", R_PKEY_TYPE_ECC},
    {"EC P-521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", R_PKEY_TYPE_ECC},
    {"DSA", "-paramfile dsa.pem", R_PKEY_TYPE_DSA},
};

// Returns the DER bytes of the first certificate block. A file with no block records a failure and
// yields an empty vector, so the caller's decode then runs on zero bytes instead of indexing past
// the end.
Bytes load_cert(const std::string& path) {
    std::vector<Bytes> blocks = certtest::pem_blocks(certtest::read_file(path), "CERTIFICATE");
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_EQ(blocks.size(), 1u) << path;
    return blocks.empty() ? Bytes{} : blocks[0];
}

/* Decodes the one certificate of a PEM file. */
int decode_file(R_CERT_CTX* ctx, const std::string& path, R_CERT** out) {
    const Bytes der = load_cert(path);
    unsigned int used = 0;
    return R_CERT_from_binary(ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used, out);
}

/* The colon-separated hex the tool prints for a key identifier. */
Bytes tool_key_id(const std::string& text, const std::string& heading) {
    // The value sits on the line after the heading. The search takes the first occurrence of the
    // heading, and a missing heading gives an empty result, which callers have to rule out before
    // using it as a reference.
    const size_t p = text.find(heading);
    if (p == std::string::npos) return {};
    size_t s = text.find('\n', p) + 1;
    while (s < text.size() && text[s] == ' ') ++s;
    // The prefix has to be skipped before digits are collected: the letters e and d of "keyid:"
    // are themselves hex digits and would end up at the front of the identifier.
    if (text.compare(s, 6, "keyid:") == 0) s += 6;
    std::string hexchars;
    // Keeps hex digits only and stops at the line end, so "AB:CD" becomes "ABCD" and then two
    // bytes.
    for (size_t i = s; i < text.size() && text[i] != '\n'; ++i)
        if (isxdigit(static_cast<unsigned char>(text[i]))) hexchars += text[i];
    return certtest::unhex(hexchars);
}

// Looks up one extension by number and returns one piece of it, selected by id. A new extension
// object is stored in hold on each call, so callers delete the previous one first, and they finish
// reading the item before they delete the object it came from.
R_ITEM ext_item(R_CERT* cert, R_LIB_CTX* lib, int number, int id, R_CERT_EXT** hold) {
    R_ITEM item{0, nullptr};
    EXPECT_EQ(r_cert_ext_new(lib, nullptr, 0, hold), 0);
    EXPECT_EQ(R_CERT_get_info(cert, number, *hold), 0) << number;
    EXPECT_EQ(r_cert_ext_get_info(*hold, id, &item), 0) << number << " " << id;
    return item;
}

// Builds the string from pointer and length, so no terminating zero is needed after the item's
// data.
std::string as_text(const R_ITEM& i) { return std::string(reinterpret_cast<const char*>(i.data), i.len); }

// Fetches an extension's raw value by OID, where oid holds only the content octets, without the
// 0x06 tag and length. When the extension is not found, critical keeps whatever the caller put in
// it.
Bytes oid_value(R_CERT* cert, R_LIB_CTX* lib, const Bytes& oid, int* critical) {
    R_CERT_EXT* ext = nullptr;
    EXPECT_EQ(r_cert_ext_new(lib, nullptr, 0, &ext), 0);
    EXPECT_EQ(r_cert_ext_set_oid(ext, oid.data(), static_cast<unsigned int>(oid.size())), 0);
    Bytes out;
    // The same object carries the question and the answer: the OID set above selects the
    // extension, and the call fills in the rest.
    if (R_CERT_get_info(cert, R_CERT_INFO_EXT_BY_OID, ext) == 0) {
        R_ITEM v{0, nullptr};
        EXPECT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_VALUE, &v), 0);
        // The bytes are copied out here because the extension object is deleted before the
        // function returns.
        out.assign(v.data, v.data + v.len);
        int32_t c = 0;
        r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CRITICAL, &c);
        *critical = c;
    } else {
        // Records a failure but lets the cleanup below run; the empty result then also fails the
        // caller's comparison.
        ADD_FAILURE() << "extension not found";
    }
    r_cert_ext_delete(&ext);
    return out;
}

// Each key kind gets its own pass: a fresh root and a leaf signed by it are written over the
// previous pass's files, decoded, and compared with the configured values and with the tool's
// output.
TEST(CertOpenssl, MadeCertificatesReadFieldByField) {
    certtest::Env env;
    certtest::TempDir dir;
    // Without a directory, the cd prefix and the file names built below would point somewhere
    // else, so the test stops here.
    ASSERT_FALSE(dir.path.empty());
    certtest::write_file(dir.file("x.cnf"), kConfig);
    // The commands name their files relative to the temporary directory, so this prefix is put in
    // front of each one that does so.
    const std::string cd = "cd '" + dir.path + "' && ";
    // Runs once, ahead of the loop, because both DSA keys of the last row are generated from this
    // one parameter file.
    certtest::run(cd + "openssl genpkey -quiet -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.pem");

    for (const KeyKind& k : kKeys) {
        SCOPED_TRACE(k.what);
        certtest::run(cd + "openssl genpkey -quiet " + k.genpkey + " -out ca.key && openssl genpkey -quiet " +
                      k.genpkey + " -out leaf.key");
        // The serial starts with F1, whose top bit is set. A DER INTEGER would read that as
        // negative, so a leading 00 octet is part of the encoding and is expected in the serial
        // check below.
        certtest::run(cd +
                      "openssl req -x509 -new -key ca.key -config x.cnf -extensions ca -days 30 -set_serial 0x"
                      "00F1E2D3C4B5A69788 -subj '/C=US/O=Example CA/CN=Root' -out ca.pem");
        // The request carries no extensions of its own; those of the leaf come from the config
        // file at signing. The serial is given in decimal: 4660 is 0x1234.
        certtest::run(cd +
                      "openssl req -new -key leaf.key -config x.cnf -out leaf.csr && openssl x509 -req -in "
                      "leaf.csr -CA ca.pem -CAkey ca.key -set_serial 4660 -days 10 -extfile x.cnf -extensions "
                      "leaf -out leaf.pem");
        // The DER bytes are kept here, instead of going through decode_file, because the
        // round-trip check below needs them.
        const Bytes ca_der = load_cert(dir.file("ca.pem"));
        const Bytes leaf_der = load_cert(dir.file("leaf.pem"));
        certtest::Cert ca, leaf;
        unsigned int used = 0;
        ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(ca_der.size()),
                                     ca_der.data(), &used, &ca.p),
                  0);
        ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(leaf_der.size()),
                                     leaf_der.data(), &used, &leaf.p),
                  0);
        // Encoding a decoded certificate again must reproduce the input byte for byte; any change
        // would invalidate the signature over it.
        EXPECT_EQ(certtest::to_binary(ca.p), ca_der);
        EXPECT_EQ(certtest::to_binary(leaf.p), leaf_der);

        /* Serial numbers as set, names, version. */
        R_ITEM serial{0, nullptr};
        ASSERT_EQ(R_CERT_get_info(ca.p, R_CERT_INFO_SERIAL, &serial), 0);
        EXPECT_EQ(certtest::hex(serial.data, serial.len), "00F1E2D3C4B5A69788");
        ASSERT_EQ(R_CERT_get_info(leaf.p, R_CERT_INFO_SERIAL, &serial), 0);
        // Two octets, 12 34: the top bit of 0x12 is clear, so this serial needs no leading zero,
        // unlike the root's.
        EXPECT_EQ(certtest::hex(serial.data, serial.len), "1234");
        // The text form lists the last name component first, so /C=US/O=Example CA/CN=Root comes
        // out starting with CN.
        EXPECT_EQ(certtest::subject_text(ca.p, false), "CN=Root,O=Example CA,C=US");
        EXPECT_EQ(certtest::subject_text(leaf.p, false), "CN=host,O=Example,C=US");
        // With true as second argument the helper gives the issuer, which for the leaf must be the
        // root's subject.
        EXPECT_EQ(certtest::subject_text(leaf.p, true), "CN=Root,O=Example CA,C=US");
        int32_t version = 0;
        ASSERT_EQ(R_CERT_get_info(leaf.p, R_CERT_INFO_VERSION, &version), 0);
        // Version 3 is encoded as the integer 2 in the certificate; the value reported here is the
        // version number, not the encoded one.
        EXPECT_EQ(version, 3);
        R_CERT_NAME* issuer = nullptr;
        R_CERT_NAME* ca_subject = nullptr;
        ASSERT_EQ(R_CERT_get_issuer_name(leaf.p, &issuer), 0);
        ASSERT_EQ(R_CERT_get_subject_name(ca.p, &ca_subject), 0);
        // Compares the two names by their encodings, which is stricter than the text comparison
        // above; zero means equal. Both name objects are deleted by the test afterwards.
        EXPECT_EQ(r_cert_name_compare_der(issuer, ca_subject), 0);
        R_CERT_NAME_delete(&issuer);
        R_CERT_NAME_delete(&ca_subject);

        /* The key type. */
        R_PKEY* key = nullptr;
        ASSERT_EQ(R_CERT_get_pkey(leaf.p, 0, &key), 0);
        EXPECT_EQ(R_PKEY_get_type(key), k.pkey_type);
        R_PKEY_delete(&key);

        /* basicConstraints, keyUsage. */
        R_CERT_EXT* ext = nullptr;
        // One extension object is used for the root and then again for the leaf, so the later
        // checks also show that the root's values do not linger in it.
        ASSERT_EQ(r_cert_ext_new(env.lib, nullptr, 0, &ext), 0);
        ASSERT_EQ(R_CERT_get_info(ca.p, R_CERT_EXT_BASIC_CONSTRAINTS, ext), 0);
        int32_t v = 0;
        EXPECT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CRITICAL, &v), 0);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CA, &v), 0);
        // The CA flag comes back as 0xff, the octet DER uses for TRUE, while the critical flag
        // just above comes back as 1. Code that compares either with a fixed value must keep them
        // apart.
        EXPECT_EQ(v, 0xff);
        EXPECT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_PATH_LEN, &v), 0);
        EXPECT_EQ(v, 3);
        ASSERT_EQ(R_CERT_get_info(leaf.p, R_CERT_EXT_BASIC_CONSTRAINTS, ext), 0);
        EXPECT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CA, &v), 0);
        EXPECT_EQ(v, 0);
        // The leaf sets no path length. The expected status separates "absent" from a limit of 0,
        // and a stale 3 from the root would show up here as a success.
        EXPECT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_PATH_LEN, &v), R_ERROR_NOT_AVAILABLE);
        r_cert_ext_delete(&ext);
        /* digitalSignature 0x80, keyCertSign 0x04, cRLSign 0x02; keyEncipherment 0x20 */
        ASSERT_EQ(R_CERT_get_info(ca.p, R_CERT_INFO_KEY_USAGE, &v), 0);
        // Root: 0x80 + 0x04 + 0x02 = 0x86. Leaf: 0x80 + 0x20 = 0xa0.
        EXPECT_EQ(v, 0x86);
        ASSERT_EQ(R_CERT_get_info(leaf.p, R_CERT_INFO_KEY_USAGE, &v), 0);
        EXPECT_EQ(v, 0xa0);

        /* Alternative names. */
        R_CERT_EXT* hold = nullptr;
        // All four names live in one extension, and the id chooses which kind is returned. The
        // temporary string is built while hold is still alive, and hold is deleted before the next
        // call overwrites the pointer.
        EXPECT_EQ(as_text(ext_item(leaf.p, env.lib, R_CERT_EXT_SUBJECT_ALT_NAME, 0x4202, &hold)), "host.example");
        r_cert_ext_delete(&hold);
        R_ITEM ip = ext_item(leaf.p, env.lib, R_CERT_EXT_SUBJECT_ALT_NAME, 0x4207, &hold);
        // An address is stored as its raw octets, four for IPv4, not as dotted text.
        EXPECT_EQ(Bytes(ip.data, ip.data + ip.len), (Bytes{192, 0, 2, 7}));
        r_cert_ext_delete(&hold);
        EXPECT_EQ(as_text(ext_item(leaf.p, env.lib, R_CERT_EXT_SUBJECT_ALT_NAME, 0x4201, &hold)), "a@example.org");
        r_cert_ext_delete(&hold);
        EXPECT_EQ(as_text(ext_item(leaf.p, env.lib, R_CERT_EXT_SUBJECT_ALT_NAME, 0x4206, &hold)),
                  "https://example.org/x");
        r_cert_ext_delete(&hold);

        /* Key identifiers against the tool's text. */
        const std::string ca_text = certtest::run("openssl x509 -noout -text -in '" + dir.file("ca.pem") + "'");
        const std::string leaf_text = certtest::run("openssl x509 -noout -text -in '" + dir.file("leaf.pem") + "'");
        const Bytes ca_ski = tool_key_id(ca_text, "X509v3 Subject Key Identifier");
        // tool_key_id returns nothing when the heading is missing, and an empty reference could
        // match an empty result, so the comparisons below need this check first.
        ASSERT_FALSE(ca_ski.empty());
        R_ITEM ski = ext_item(ca.p, env.lib, R_CERT_EXT_SUBJECT_KEY_ID, R_CERT_EXT_INFO_SKI, &hold);
        EXPECT_EQ(Bytes(ski.data, ski.data + ski.len), ca_ski);
        r_cert_ext_delete(&hold);
        R_ITEM aki = ext_item(leaf.p, env.lib, R_CERT_EXT_AUTHORITY_KEY_ID, R_CERT_EXT_INFO_AKI_KEY_ID, &hold);
        // With keyid:always the signer's subject key identifier is written into the leaf, so the
        // leaf's authority identifier must equal the root's own one, as well as what the tool
        // prints for the leaf.
        EXPECT_EQ(Bytes(aki.data, aki.data + aki.len), ca_ski);
        EXPECT_EQ(Bytes(aki.data, aki.data + aki.len), tool_key_id(leaf_text, "X509v3 Authority Key Identifier"));
        r_cert_ext_delete(&hold);
        unsigned char skibuf[64];
        unsigned int skilen = 0;
        // This call differs from ext_item: it writes into a buffer owned by the caller, is told
        // its capacity, and reports the length actually used.
        ASSERT_EQ(r_cert_get_ski(leaf.p, sizeof skibuf, skibuf, &skilen), 0);
        EXPECT_EQ(Bytes(skibuf, skibuf + skilen), tool_key_id(leaf_text, "X509v3 Subject Key Identifier"));

        /* Extended key usage, policies and name constraints by OID. */
        int critical = -1;
        EXPECT_EQ(oid_value(leaf.p, env.lib, {0x55, 0x1d, 0x25}, &critical),
                  (Bytes{0x30, 0x14, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03,
                         0x01, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02}));
        EXPECT_EQ(critical, 0);
        EXPECT_EQ(oid_value(leaf.p, env.lib, {0x55, 0x1d, 0x20}, &critical),
                  (Bytes{0x30, 0x0f, 0x30, 0x05, 0x06, 0x03, 0x2a, 0x03, 0x04, 0x30, 0x06, 0x06, 0x04, 0x55, 0x1d, 0x20,
                         0x00}))
            << "certificatePolicies";
        // The lengths nest around the eight characters of ".example": 0x08 for the text, then
        // 0x0a, 0x0c and 0x0e, each two larger for the tag and length octets of the level inside
        // it.
        EXPECT_EQ(oid_value(leaf.p, env.lib, {0x55, 0x1d, 0x1e}, &critical),
                  (Bytes{0x30, 0x0e, 0xa0, 0x0c, 0x30, 0x0a, 0x82, 0x08, '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}));
        EXPECT_EQ(critical, 1);
        int32_t count = 0;
        ASSERT_EQ(R_CERT_get_info(leaf.p, R_CERT_INFO_EXT_COUNT, &count), 0);
        EXPECT_EQ(count, 8);

        /* Fingerprints against the tool. */
        const struct {
            int alg;
            const char* name;
        } digests[] = {{R_CR_ID_SHA1, "sha1"}, {R_CR_ID_SHA256, "sha256"}};
        for (const auto& d : digests) {
            unsigned int len = 0;
            // A null buffer with capacity 0 asks only for the length; the second call then fills a
            // buffer of exactly that size.
            ASSERT_EQ(R_CERT_get_fingerprint(leaf.p, d.alg, 0, nullptr, &len), 0);
            Bytes fp(len);
            ASSERT_EQ(R_CERT_get_fingerprint(leaf.p, d.alg, len, fp.data(), &len), 0);
            const std::string tool = certtest::run("openssl x509 -noout -fingerprint -" + std::string(d.name) +
                                                   " -in '" + dir.file("leaf.pem") + "'");
            // The tool prints a label, '=', the colon-separated digest and a newline. The
            // substring starts after '=' and its length is the distance to the newline less one:
            // in "x=AB\n" they are at 1 and 4, giving start 2 and length 2.
            EXPECT_EQ(certtest::hex(fp.data(), len, ":"),
                      tool.substr(tool.find('=') + 1, tool.find('\n') - tool.find('=') - 1));
        }
    }
}

TEST(CertOpenssl, FingerprintLengthAndDigestSelectors) {
    certtest::Env env;
    certtest::TempDir dir;
    const std::string cd = "cd '" + dir.path + "' && ";
    // The second half writes the certificate's public key as a DER SubjectPublicKeyInfo, giving an
    // independent file to hash for the SPKI digest check.
    certtest::run(cd +
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                  "-subj /CN=x -days 1 -out c.pem && openssl x509 -in c.pem -noout -pubkey | openssl pkey "
                  "-pubin -outform DER -out spki.der");
    certtest::Cert c;
    ASSERT_EQ(decode_file(env.ctx, dir.file("c.pem"), &c.p), 0);
    unsigned int len = 0;
    ASSERT_EQ(R_CERT_get_fingerprint(c.p, R_CR_ID_SHA1, 0, nullptr, &len), 0);
    EXPECT_EQ(len, 20u);
    Bytes out(32);
    // The digest covers the complete encoded key structure, algorithm identifier included, which
    // is why it can be compared with a hash of spki.der.
    ASSERT_EQ(R_CERT_digest_info(c.p, R_CERT_INFO_SPKI, R_CR_ID_SHA256, 32, out.data(), &len), 0);
    const std::string tool = certtest::run("openssl dgst -sha256 -r '" + dir.file("spki.der") + "'");
    EXPECT_EQ(certtest::hex(out.data(), len), [&] {
        // The tool's line begins with the digest, 64 hex digits for 32 octets, followed by the
        // file name. It is lower case, so it is raised to match the upper case of certtest::hex.
        std::string h = tool.substr(0, 64);
        for (char& ch : h) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        return h;
    }());
    // A field selector the call does not support must be refused with a bad-value status, even
    // though the digest and buffer are valid.
    EXPECT_EQ(R_CERT_digest_info(c.p, 7, R_CR_ID_SHA256, 32, out.data(), &len), R_ERROR_BAD_VALUE);
}

}  // namespace

namespace {

// The order of the eight subject names matters: the test compares entries by position with a table
// in the same order. dirName:dir refers to the [dir] section, and the single issuer name serves
// the separate check at the end.
const char kAllNamesConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = names
[ext]
subjectAltName = DNS:a.example,IP:192.0.2.1,IP:2001:db8::1,email:x@example.org,URI:https://example.org/p,dirName:dir,otherName:1.2.3.4;UTF8:hello,RID:1.2.840.113549
issuerAltName = DNS:issuer.example
[dir]
C = DE
CN = dir
)";

/* Every alternative name handed to a names list, each entry read back as the
 * tool wrote it, and the list written back to the same bytes. */
TEST(CertOpenssl, AlternativeNamesIntoAList) {
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    certtest::write_file(dir.file("c.cnf"), kAllNamesConfig);
    certtest::run("cd " + dir.path +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem"
                  " -days 2 -config c.cnf -extensions ext");
    certtest::Cert c;
    ASSERT_EQ(decode_file(env.ctx, dir.file("c.pem"), &c.p), 0);

    R_CERT_EXT* ext = nullptr;
    // whole is the extension's value including its outer SEQUENCE header. It is read again near
    // the end of the test, so ext stays alive until then.
    const R_ITEM whole = ext_item(c.p, env.lib, R_CERT_EXT_SUBJECT_ALT_NAME, R_CERT_EXT_INFO_VALUE, &ext);
    R_GEN_NAMES* names = nullptr;
    ASSERT_EQ(r_gen_names_new(env.lib, nullptr, &names), 0);
    ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_SAN_ALL, names), 0);
    // Asking a subject extension for issuer names fails. The same list is read right afterwards,
    // so the refused call must also leave its contents alone.
    EXPECT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_IAN_ALL, names), R_ERROR_BAD_VALUE);
    int32_t flags = 0;
    ASSERT_EQ(r_gen_names_get_info(names, R_GEN_NAMES_INFO_FLAGS, &flags), 0);
    EXPECT_EQ(flags, 1);

    // For a directoryName the entry holds the complete encoded Name with its own SEQUENCE header,
    // because that choice is tagged explicitly around the Name.
    const Bytes dir_name = certtest::unhex("301B310B3009060355040613024445310C300A06035504030C03646972");
    // Expected entries in the order of the config line, each without its context tag and length.
    // The IPv6 address is therefore the full 16 octets with the "::" written out as zeros.
    const struct {
        int type;
        Bytes content;
    } want[] = {
        {R_GEN_NAME_DNS, Bytes{'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}},
        {R_GEN_NAME_IP, Bytes{192, 0, 2, 1}},
        {R_GEN_NAME_IP, certtest::unhex("20010DB8000000000000000000000001")},
        {R_GEN_NAME_RFC822, certtest::unhex("78406578616D706C652E6F7267")},
        {R_GEN_NAME_URI, certtest::unhex("68747470733A2F2F6578616D706C652E6F72672F70")},
        {R_GEN_NAME_DIRECTORY, dir_name},
        /* type-id 1.2.3.4, then [0] { UTF8String "hello" } */
        {R_GEN_NAME_OTHER, certtest::unhex("06032A0304A0070C0568656C6C6F")},
        {R_GEN_NAME_REGISTERED_ID, certtest::unhex("2A864886F70D")},
    };
    int32_t count = 0;
    ASSERT_EQ(r_gen_names_get_info(names, R_GEN_NAMES_INFO_COUNT, &count), 0);
    // Fatal on purpose: the loop runs to count and indexes want, so a larger count would read past
    // the table.
    ASSERT_EQ(count, static_cast<int32_t>(std::size(want)));
    for (int32_t i = 0; i < count; ++i) {
        // Only the index is input; type, length and data are filled in by the call.
        R_GEN_NAME_ENTRY e{i, 0, 0, nullptr};
        ASSERT_EQ(r_gen_names_get_info(names, R_GEN_NAMES_INFO_ENTRY, &e), 0);
        EXPECT_EQ(e.type, want[i].type) << i;
        EXPECT_EQ(Bytes(e.data, e.data + e.len), want[i].content) << i;
    }
    // Valid indexes run from 0 to count - 1, so count itself is the first one out of range.
    R_GEN_NAME_ENTRY past{count, 0, 0, nullptr};
    EXPECT_EQ(r_gen_names_get_info(names, R_GEN_NAMES_INFO_ENTRY, &past), R_ERROR_BAD_RANGE);

    /* A list rebuilt entry by entry encodes to the extension's content. */
    R_GEN_NAMES* copy = nullptr;
    ASSERT_EQ(r_gen_names_new(env.lib, nullptr, &copy), 0);
    int32_t none = 0;
    // A list that was never filled reports its count as not available rather than as 0.
    EXPECT_EQ(r_gen_names_get_info(copy, R_GEN_NAMES_INFO_COUNT, &none), R_ERROR_NOT_AVAILABLE);
    for (const auto& w : want) {
        // Index -1 appends. The call writes the position it used back into the entry, which the
        // next check compares with the element's place in the table: 0 for the first, 7 for the
        // last.
        R_GEN_NAME_ENTRY e{-1, w.type, static_cast<uint32_t>(w.content.size()), w.content.data()};
        ASSERT_EQ(r_gen_names_set_info(copy, R_GEN_NAMES_INFO_ENTRY, &e), 0);
        EXPECT_EQ(e.index, &w - want);
    }
    R_ITEM rebuilt{0, nullptr};
    ASSERT_EQ(r_gen_names_get_info(copy, R_GEN_NAMES_INFO_DER, &rebuilt), 0);
    // The header calculation reads the second octet, so at least two must be present.
    ASSERT_GE(whole.len, 2u);
    // The rebuilt encoding has no outer header, so the extension's must be skipped. A length octet
    // below 0x80 is the length itself; otherwise its low seven bits count the length octets that
    // follow. The eight names here take 128 octets, encoded as 0x81 0x80, so the header is 2 + 1 =
    // 3 octets.
    const size_t header = whole.data[1] < 0x80 ? 2 : 2 + (whole.data[1] & 0x7f);
    EXPECT_EQ(Bytes(rebuilt.data, rebuilt.data + rebuilt.len), Bytes(whole.data + header, whole.data + whole.len));
    r_gen_names_free(copy);
    r_gen_names_free(names);
    r_cert_ext_delete(&ext);

    R_CERT_EXT* ian = nullptr;
    // The returned item is not needed; the call is made for the extension object it leaves in ian,
    // and its own checks report a failed lookup.
    ext_item(c.p, env.lib, R_CERT_EXT_ISSUER_ALT_NAME, R_CERT_EXT_INFO_VALUE, &ian);
    // The pointer is used again for a new list, which is possible because the earlier list was
    // freed above.
    ASSERT_EQ(r_gen_names_new(env.lib, nullptr, &names), 0);
    ASSERT_EQ(r_cert_ext_get_info(ian, R_CERT_EXT_INFO_IAN_ALL, names), 0);
    R_GEN_NAME_ENTRY first{0, 0, 0, nullptr};
    ASSERT_EQ(r_gen_names_get_info(names, R_GEN_NAMES_INFO_ENTRY, &first), 0);
    EXPECT_EQ(first.type, R_GEN_NAME_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data), first.len), "issuer.example");
    r_gen_names_free(names);
    r_cert_ext_delete(&ian);
}

/* Content that is not a list of context-tagged names of the right form is
 * refused when the entries are read; a lone RDN is written as it is. */
TEST(CertGenNames, MalformedListsAndTheLoneRdn) {
    // Each row breaks one rule. 0x84 lacks the constructed bit that a directoryName needs, 0xa2
    // sets it on a plain string, and 0x82 0x05 announces five octets where only one follows.
    const struct {
        const char* what;
        Bytes content;
        // Expected result of reading entry 0. The empty list is a special case: its 0 means the
        // content is well formed, although there is no entry to return.
        int status;
    } cases[] = {
        {"empty list", {}, 0},
        {"universal element", {0x04, 0x01, 0x00}, R_ERROR_BAD_DATA},
        {"tag [9]", {0x89, 0x01, 0x00}, R_ERROR_BAD_DATA},
        {"primitive directoryName", {0x84, 0x02, 0x30, 0x00}, R_ERROR_BAD_DATA},
        {"constructed dNSName", {0xa2, 0x00}, R_ERROR_BAD_DATA},
        {"length past the end", {0x82, 0x05, 'a'}, R_ERROR_BAD_DATA},
        {"trailing byte", {0x82, 0x01, 'a', 0x00}, R_ERROR_BAD_DATA},
        {"two names", {0x82, 0x01, 'a', 0x86, 0x01, 'b'}, 0},
    };
    for (const auto& t : cases) {
        R_GEN_NAMES* names = nullptr;
        ASSERT_EQ(r_gen_names_new(nullptr, nullptr, &names), 0);
        R_ITEM in{static_cast<unsigned int>(t.content.size()), const_cast<unsigned char*>(t.content.data())};
        // Storing the bytes succeeds for every row, the broken ones included; the content is
        // judged only when an entry is asked for.
        ASSERT_EQ(r_gen_names_set_info(names, R_GEN_NAMES_INFO_DER, &in), 0) << t.what;
        R_GEN_NAME_ENTRY e{0, 0, 0, nullptr};
        // Entry 0 is requested even where the fault comes later. In "trailing byte" the first name
        // is complete, yet the read must fail, so the whole list has to parse before any entry is
        // handed out.
        const int st = r_gen_names_get_info(names, R_GEN_NAMES_INFO_ENTRY, &e);
        if (t.status != 0) {
            EXPECT_EQ(st, t.status) << t.what;
        } else if (t.content.empty()) {
            // Well formed but with no entries, so index 0 is already past the end.
            EXPECT_EQ(st, R_ERROR_BAD_RANGE) << t.what;
        } else {
            EXPECT_EQ(st, 0) << t.what;
        }
        r_gen_names_free(names);
    }

    R_GEN_NAMES* names = nullptr;
    ASSERT_EQ(r_gen_names_new(nullptr, nullptr, &names), 0);
    const Bytes rdn = certtest::unhex("310B3009060355040613024445");
    // This entry type stands for a single relative name. On its own it is encoded without any
    // added tag, so the output must be the 13 input octets unchanged.
    R_GEN_NAME_ENTRY lone{-1, R_GEN_NAME_RDN, static_cast<uint32_t>(rdn.size()), rdn.data()};
    ASSERT_EQ(r_gen_names_set_info(names, R_GEN_NAMES_INFO_ENTRY, &lone), 0);
    R_ITEM out{0, nullptr};
    ASSERT_EQ(r_gen_names_get_info(names, R_GEN_NAMES_INFO_DER, &out), 0);
    EXPECT_EQ(Bytes(out.data, out.data + out.len), rdn);
    /* Beside other names a lone RDN has no GeneralName form. */
    const Bytes dns{'h'};
    R_GEN_NAME_ENTRY more{-1, R_GEN_NAME_DNS, 1, dns.data()};
    // Adding the second name succeeds; the conflict with the RDN appears only when the list is
    // encoded on the next line.
    ASSERT_EQ(r_gen_names_set_info(names, R_GEN_NAMES_INFO_ENTRY, &more), 0);
    EXPECT_EQ(r_gen_names_get_info(names, R_GEN_NAMES_INFO_DER, &out), R_ERROR_BAD_DATA);
    R_GEN_NAME_ENTRY bad{-1, 11, 1, dns.data()};
    // An unknown entry type is refused when it is added, whereas an unknown info id, checked next,
    // gives a different status: not supported.
    EXPECT_EQ(r_gen_names_set_info(names, R_GEN_NAMES_INFO_ENTRY, &bad), R_ERROR_BAD_VALUE);
    EXPECT_EQ(r_gen_names_get_info(names, 100005, &out), R_ERROR_NOT_SUPPORTED);
    r_gen_names_free(names);
}

}  // namespace
