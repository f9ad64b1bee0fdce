// Algorithm lookups by id and OID, and extension lists read from the DER of
// an openssl-made certificate's extensions.
#include "toolkit/cert/cert_test_util.h"

#include <string>

namespace {

using certtest::Bytes;

// Takes the content octets of an OID, without tag and length, and returns the dotted text, so that
// expected values can be written in readable form.
std::string dotted(const unsigned char* der, unsigned int len) {
    char buf[128];
    EXPECT_EQ(r_oid_to_dotted(der, len, sizeof buf, buf), 0);
    return buf;
}

TEST(CertLookup, DigestsByIdAndOid) {
    /* The digest OIDs of RFC 3279, RFC 5754 and the NIST registry. */
    const struct {
        // The library's own number for the digest; name and oid are what the lookups must give for
        // it.
        int32_t id;
        const char* name;
        const char* oid;
    } kDigests[] = {
        {3, "MD2", "1.2.840.113549.2.2"},
        {9, "MD4", "1.2.840.113549.2.4"},
        {4, "MD5", "1.2.840.113549.2.5"},
        {64, "SHA1", "1.3.14.3.2.26"},
        {162, "SHA256", "2.16.840.1.101.3.4.2.1"},
        {163, "SHA384", "2.16.840.1.101.3.4.2.2"},
        {164, "SHA512", "2.16.840.1.101.3.4.2.3"},
        {165, "SHA224", "2.16.840.1.101.3.4.2.4"},
        {160, "SHA512-224", "2.16.840.1.101.3.4.2.5"},
        {161, "SHA512-256", "2.16.840.1.101.3.4.2.6"},
        {171, "id-sha3-224", "2.16.840.1.101.3.4.2.7"},
        {172, "id-sha3-256", "2.16.840.1.101.3.4.2.8"},
        {173, "id-sha3-384", "2.16.840.1.101.3.4.2.9"},
        {174, "id-sha3-512", "2.16.840.1.101.3.4.2.10"},
    };
    // Each row goes round in a circle, from id to OID octets, from those octets back to the id,
    // and from id to name. A wrong entry in either direction breaks the circle.
    for (const auto& d : kDigests) {
        SCOPED_TRACE(d.name);
        const unsigned char* der = nullptr;
        unsigned int len = 0;
        ASSERT_EQ(r_cert_digest_oid_by_id(d.id, &der, &len), 0);
        EXPECT_EQ(dotted(der, len), d.oid);
        int32_t id = 0;
        ASSERT_EQ(r_cert_digest_id_by_oid(der, len, &id), 0);
        EXPECT_EQ(id, d.id);
        const char* name = nullptr;
        ASSERT_EQ(r_cert_digest_name_by_id(d.id, &name), 0);
        EXPECT_STREQ(name, d.name);
    }
    // Only the name is looked up for this id, so the row stays out of the table above, which needs
    // an OID as well.
    const char* gost = nullptr;
    EXPECT_EQ(r_cert_digest_name_by_id(290, &gost), 0);
    EXPECT_STREQ(gost, "gostd");

    /* A signature algorithm is not a digest; nulls are refused. */
    const unsigned char* der = nullptr;
    unsigned int len = 0;
    int32_t id = 0;
    const char* name = nullptr;
    EXPECT_EQ(r_cert_digest_oid_by_id(R_CR_ID_SHA256_RSA, &der, &len), R_ERROR_NOT_FOUND);
    EXPECT_EQ(r_cert_digest_name_by_id(R_CR_ID_SHA256_RSA, &name), R_ERROR_NOT_FOUND);
    // The content octets only. 2A is 1 * 40 + 2, and the last octet, 0B, is the final arc 11.
    const Bytes sha256_rsa = certtest::unhex("2A864886F70D01010B"); /* 1.2.840.113549.1.1.11 */
    EXPECT_EQ(r_cert_digest_id_by_oid(sha256_rsa.data(), static_cast<unsigned int>(sha256_rsa.size()), &id),
              R_ERROR_NOT_FOUND);
    // A null OID is refused even with a length that is not zero, and the next line does the same
    // for a null output.
    EXPECT_EQ(r_cert_digest_id_by_oid(nullptr, 3, &id), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_cert_digest_name_by_id(64, nullptr), R_ERROR_NULL_ARG);

    /* That OID is a signature algorithm, and back. */
    ASSERT_EQ(r_cert_sig_alg_id_by_oid(sha256_rsa.data(), static_cast<unsigned int>(sha256_rsa.size()), &id), 0);
    EXPECT_EQ(id, R_CR_ID_SHA256_RSA);
    ASSERT_EQ(r_cert_sig_alg_oid_by_id(R_CR_ID_SHA256_RSA, &der, &len), 0);
    EXPECT_EQ(Bytes(der, der + len), sha256_rsa);
    // 64 is the id of SHA1 in the digest table above, so the two kinds of id are kept apart in
    // this direction too.
    EXPECT_NE(r_cert_sig_alg_oid_by_id(64, &der, &len), 0);
    // The OID of SHA1, 1.3.14.3.2.26: 2B is 1 * 40 + 3 and 1A is 26.
    const Bytes sha1 = certtest::unhex("2B0E03021A");
    EXPECT_NE(r_cert_sig_alg_id_by_oid(sha1.data(), static_cast<unsigned int>(sha1.size()), &id), 0);
}

TEST(CertLookup, SignatureAlgorithmsOfOpensslCertificates) {
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const struct {
        // Pasted into the command line as it stands, so it can carry -pkeyopt arguments besides
        // the key type.
        const char* newkey;
        const char* digest;
        int32_t alg;
    } kKinds[] = {
        {"rsa:2048", "sha384", R_CR_ID_SHA384_RSA},
        {"ec -pkeyopt ec_paramgen_curve:P-256", "sha256", R_CR_ID_SHA256_ECDSA},
        {"ec -pkeyopt ec_paramgen_curve:P-384", "sha512", R_CR_ID_SHA512_ECDSA},
    };
    // The files k.pem and c.pem are overwritten in each round. The P-384 key is paired with
    // SHA-512 and not with the digest of its own size, so an id derived from the curve would fail.
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.newkey);
        certtest::run("cd '" + dir.path + "' && openssl req -x509 -newkey " + k.newkey +
                      " -nodes -keyout k.pem -subj /CN=a -days 1 -" + k.digest + " -out c.pem");
        const Bytes der = certtest::pem_blocks(certtest::read_file(dir.file("c.pem")), "CERTIFICATE").at(0);
        certtest::Cert cert;
        unsigned int used = 0;
        ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                     &used, &cert.p),
                  0);
        R_CERT_INFO_TYPED alg{};
        ASSERT_EQ(R_CERT_get_info(cert.p, R_CERT_INFO_OUTER_SIG_ALG, &alg), 0);
        /* AlgorithmIdentifier: SEQUENCE { OBJECT IDENTIFIER, ... } */
        ASSERT_GE(alg.len, 4u);
        // Fixed offsets work because these algorithm identifiers are shorter than 128 octets:
        // octets 0 and 1 are the SEQUENCE header, 2 is the OID tag, 3 its length, and the content
        // starts at 4.
        ASSERT_EQ(alg.data[2], 0x06);
        int32_t id = 0;
        ASSERT_EQ(r_cert_sig_alg_id_by_oid(alg.data + 4, alg.data[3], &id), 0);
        EXPECT_EQ(id, k.alg);
    }
}

TEST(CertLookup, ExtensionListFromDer) {
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    certtest::run("cd '" + dir.path +
                  "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                  "-subj /CN=a -days 1 -addext 'keyUsage=critical,digitalSignature' -addext "
                  "'subjectAltName=DNS:a.example' -out c.pem");
    const Bytes der = certtest::pem_blocks(certtest::read_file(dir.file("c.pem")), "CERTIFICATE").at(0);
    certtest::Cert cert;
    unsigned int used = 0;
    ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(), &used,
                                 &cert.p),
              0);
    R_CERT_INFO_TYPED exts{};
    ASSERT_EQ(R_CERT_get_info(cert.p, R_CERT_INFO_EXTENSIONS, &exts), 0);
    int32_t want = 0;
    ASSERT_EQ(R_CERT_get_info(cert.p, R_CERT_INFO_EXT_COUNT, &want), 0);
    // The two extensions asked for are a lower limit, as the tool's configuration may add others.
    // The exact count comes from the certificate itself.
    ASSERT_GE(want, 2);

    /* A list made here, with bytes after the SEQUENCE left unread. */
    Bytes input(exts.data, exts.data + exts.len);
    input.push_back(0x05);
    input.push_back(0x00);
    R_ITEM_LIST* list = nullptr;
    unsigned int consumed = 0;
    ASSERT_EQ(r_ext_list_from_der(&list, nullptr, 0, static_cast<unsigned int>(input.size()), input.data(), &consumed),
              0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(consumed, exts.len);
    int32_t count = 0;
    ASSERT_EQ(r_ext_list_count(list, &count), 0);
    EXPECT_EQ(count, want);
    r_bytes_vec back;
    ASSERT_EQ(r_ext_list_encode(list, &back), 0);
    // Encoding the list again must give the certificate's own octets, which shows that nothing was
    // dropped or reordered on the way in.
    EXPECT_EQ(back, Bytes(exts.data, exts.data + exts.len));

    /* Loading into the same list replaces what it held. */
    const Bytes one = certtest::unhex("300D300B0603551D0F0404030207800000");
    ASSERT_EQ(r_ext_list_from_der(&list, nullptr, 0, 15, one.data(), &consumed), 0);
    EXPECT_EQ(consumed, 15u);
    ASSERT_EQ(r_ext_list_count(list, &count), 0);
    EXPECT_EQ(count, 1);
    // The list was loaded twice but is a single object, so it is freed once.
    r_item_list_free(list);

    /* Malformed input: nothing made, the pointer stays null. */
    const char* kBad[] = {"3003300130", "310030", "3005300306012A", "30"};
    for (const char* h : kBad) {
        SCOPED_TRACE(h);
        const Bytes b = certtest::unhex(h);
        R_ITEM_LIST* none = nullptr;
        EXPECT_EQ(r_ext_list_from_der(&none, nullptr, 0, static_cast<unsigned int>(b.size()), b.data(), &consumed),
                  R_ERROR_BAD_DATA);
        EXPECT_EQ(none, nullptr);
    }
    // Without a place for the list the call is refused; the input itself is a real buffer.
    EXPECT_EQ(r_ext_list_from_der(nullptr, nullptr, 0, 2, one.data(), &consumed), R_ERROR_NULL_ARG);
}

}  // namespace
