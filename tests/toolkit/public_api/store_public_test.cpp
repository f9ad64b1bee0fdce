// Certificate stores through the public surface only: certificates and a CRL
// made by the OpenSSL library are added to a store and found again by
// subject, key identifier, issuer and serial, and walk; the CA's entry
// carries its CRL and a trusted record value, fields and store information
// answer as documented, and an entry is removed. The CRL prints as text.
#include "public_fixture.h"
#include "r_bio.h"
#include "r_cert.h"
#include "r_crl.h"
#include "r_store.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a name holding a single CN entry, which the caller frees. The length of -1 makes OpenSSL
// measure the string itself, and the location of -1 with set 0 appends the entry as a component of
// its own.
X509_NAME* name_of(const char* cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return n;
}

// Returns the DER of an X.509 certificate over key, signed by signer, and writes its subject key
// identifier to *ski so that a test can search by it. The order matters: the identifier is a hash
// of the public key, so the key is set before the extension is made, and signing comes last
// because the signature covers all the rest.
Bytes signed_cert_der(EVP_PKEY* signer, EVP_PKEY* key, X509_NAME* issuer, X509_NAME* subject, long serial, Bytes* ski) {
    X509* x = X509_new();
    // Versions are encoded from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_set_issuer_name(x, issuer);
    X509_set_subject_name(x, subject);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate stands in both the issuer and the subject place, for leaves too. The "hash"
    // value reads only the subject's key, so the real issuer is not needed here.
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_key_identifier, "hash");
    // The certificate stores its own copy of the extension, which is why ext is freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, signer, EVP_sha256());
    // id points into x, so its bytes are copied out before x is freed.
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x);
    ski->assign(id->data, id->data + id->length);
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
    return out;
}

// Fixture with one CA and three leaves in certs, their key identifiers in skis at the same
// indexes, and an empty store. Index 0 is the self-signed CA and 1 to 3 are the leaves it issued.
// The serial is 0x100 plus the index, which the CRL and the searches rely on.
class StorePublic : public PublicContext {
protected:
    R_CERT_CTX* cert_ctx = nullptr;
    R_CERT_STORE_CTX* store = nullptr;
    std::vector<R_CERT*> certs;
    std::vector<Bytes> skis;
    Bytes crl_der;

    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cert_ctx), 0);
        ASSERT_EQ(R_CERT_STORE_CTX_new_ef(lib, nullptr, &store), 0);
        // This key signs all four certificates and the CRL, so it and the CA name are freed only
        // at the end of SetUp.
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        X509_NAME* ca = name_of("public CA");
        const char* leaves[] = {"leaf one", "leaf two", "leaf three"};
        for (int i = 0; i < 4; ++i) {
            // For i == 0 key and subject are the CA's own, which makes that certificate
            // self-signed. They are aliases then, hence the i != 0 test before freeing them below.
            EVP_PKEY* key = i == 0 ? ca_key : EVP_EC_gen("P-256");
            X509_NAME* subject = i == 0 ? ca : name_of(leaves[i - 1]);
            Bytes ski;
            const Bytes der = signed_cert_der(ca_key, key, ca, subject, 0x100 + i, &ski);
            skis.push_back(ski);
            R_CERT* c = nullptr;
            unsigned int used = 0;
            ASSERT_EQ(R_CERT_from_binary(cert_ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()),
                                         der.data(), &used, &c),
                      0);
            certs.push_back(c);
            if (i != 0) {
                X509_NAME_free(subject);
                EVP_PKEY_free(key);
            }
        }
        X509_CRL* crl = X509_CRL_new();
        // As with certificates the version counts from zero: 1 is a version 2 CRL, printed later
        // as "2 (0x1)".
        X509_CRL_set_version(crl, 1);
        X509_CRL_set_issuer_name(crl, ca);
        // Time 0 with no offset gives the start of 1970, used for both update times and the
        // revocation date. Each setter copies it, so one object serves all three and is freed
        // once.
        ASN1_TIME* now = ASN1_TIME_adj(nullptr, 0, 0, 0);
        X509_CRL_set1_lastUpdate(crl, now);
        X509_CRL_set1_nextUpdate(crl, now);
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* s = ASN1_INTEGER_new();
        // 0x102 is 0x100 + 2, so the CRL revokes certs[2] and no other certificate of the fixture.
        ASN1_INTEGER_set(s, 0x102);
        X509_REVOKED_set_serialNumber(r, s);
        X509_REVOKED_set_revocationDate(r, now);
        // The CRL takes over r, so r must not be freed here. The serial was copied into r and is
        // still ours to free.
        X509_CRL_add0_revoked(crl, r);
        ASN1_INTEGER_free(s);
        X509_CRL_sign(crl, ca_key, EVP_sha256());
        unsigned char* p = nullptr;
        const int n = i2d_X509_CRL(crl, &p);
        crl_der.assign(p, p + n);
        OPENSSL_free(p);
        ASN1_TIME_free(now);
        X509_CRL_free(crl);
        X509_NAME_free(ca);
        EVP_PKEY_free(ca_key);
    }
    void TearDown() override {
        // Goes from dependents to what they rest on: the store, the certificates, their context,
        // and last the library context in the base class.
        R_CERT_STORE_CTX_free(store);
        for (R_CERT* c : certs) R_CERT_delete(c);
        R_CERT_CTX_delete(cert_ctx);
        PublicContext::TearDown();
    }
    /* Adds certificate i (and, for the CA, its CRL and a trusted value). */
    void add(size_t i) {
        R_STORE_SEARCH* q = nullptr;
        ASSERT_EQ(R_STORE_search_new(store, nullptr, &q), 0);
        // The extra reference goes with the certificate into the search, while the one held by
        // certs stays for TearDown to drop.
        ASSERT_EQ(R_CERT_ctrl(certs[i], R_CERT_CTRL_ADD_REF, nullptr), 0);
        ASSERT_EQ(R_STORE_search_set_field(q, R_STORE_FIELD_CERT, certs[i]), 0);
        if (i == 0) {
            // The CRL is read afresh from its DER and handed to the search; unlike the test's own
            // copy later on, it is not freed here.
            R_CRL* crl = nullptr;
            unsigned int used = 0;
            ASSERT_EQ(R_CRL_from_binary_ef(lib, nullptr, 0, static_cast<unsigned int>(crl_der.size()), crl_der.data(),
                                           &used, &crl),
                      0);
            ASSERT_EQ(R_STORE_search_set_field(q, R_STORE_FIELD_CRL, crl), 0);
            int32_t value = R_STORE_VALUE_TRUSTED;
            ASSERT_EQ(R_STORE_search_set_field(q, R_STORE_FIELD_VALUE, &value), 0);
        }
        ASSERT_EQ(R_STORE_search_add(q), 0);
        // Takes the address of the pointer and clears it, which the next line checks.
        R_STORE_search_free(&q);
        EXPECT_EQ(q, nullptr);
    }
    /* The index of a certificate among certs, -1 when none. */
    int which(R_CERT* c) {
        // Compares by content and not by pointer, so the answer does not depend on whether the
        // store returns the same object that was added.
        for (size_t i = 0; i < certs.size(); ++i)
            if (R_CERT_is_equal(c, certs[i])) return static_cast<int>(i);
        return -1;
    }
};

// One search object q serves the whole test, and each lookup replaces the current entry that the
// get, next and remove calls work on. The steps therefore depend on their order, and the removal
// comes last because the earlier checks count on four entries.
TEST_F(StorePublic, AddFindWalkAndRemove) {
    for (size_t i = 0; i < certs.size(); ++i) add(i);
    int count = 0;
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store, R_STORE_INFO_NODE_COUNT, &count), 0);
    EXPECT_EQ(count, 4);
    // The node count can be read but not set, and an unknown information id is told apart from
    // that by its own error.
    EXPECT_EQ(R_CERT_STORE_CTX_set_info(store, R_STORE_INFO_NODE_COUNT, &count), R_ERROR_DENIED);
    EXPECT_EQ(R_CERT_STORE_CTX_get_info(store, 99, &count), R_ERROR_BAD_TYPE);
    ASSERT_EQ(R_CERT_STORE_CTX_lock(store, R_STORE_LOCK_WRITE), 0);
    ASSERT_EQ(R_CERT_STORE_CTX_unlock(store), 0);

    R_STORE_SEARCH* q = nullptr;
    ASSERT_EQ(R_STORE_search_new(store, nullptr, &q), 0);
    /* by subject: the CA with its CRL and trusted value */
    R_CERT_NAME* ca_name = nullptr;
    ASSERT_EQ(R_CERT_get_subject_name(certs[0], &ca_name), 0);
    ASSERT_EQ(R_STORE_search_set_name(q, ca_name, 0xffff), 0);
    R_CERT* got = nullptr;
    // The certificate handed out belongs to the caller, so each successful get in this test is
    // paired with a delete.
    ASSERT_EQ(R_STORE_search_get(q, &got, nullptr), 0);
    EXPECT_EQ(which(got), 0);
    R_CERT_delete(got);
    int32_t value = 0;
    ASSERT_EQ(R_STORE_search_get_value(q, &value), 0);
    // Masked, so that other bits in the value would not fail the check.
    EXPECT_EQ(value & R_STORE_VALUE_TRUSTED, R_STORE_VALUE_TRUSTED);
    int position = -1;
    ASSERT_EQ(R_STORE_search_get_field(q, R_STORE_FIELD_POSITION, &position), 0);
    // Only the range is checked, 0 to 3 for four entries, so the test does not depend on the order
    // the store keeps.
    EXPECT_GE(position, 0);
    EXPECT_LT(position, 4);
    // The leaves name the CA as issuer, not as subject, so there is no second match.
    EXPECT_EQ(R_STORE_search_next(q), R_ERROR_NOT_FOUND);

    /* the CRL of the CA's name */
    ASSERT_EQ(R_STORE_search_find_subject(q, certs[0], 0xffff), 0);
    R_CRL* crl = nullptr;
    ASSERT_EQ(R_STORE_search_get_field(q, R_STORE_FIELD_CRL, &crl), 0);
    // The CRL lists serial 0x102: certs[2] is found, while certs[1] with 0x101 is not.
    EXPECT_EQ(R_CRL_find_revoked(crl, certs[2], nullptr), 0);
    EXPECT_EQ(R_CRL_find_revoked(crl, certs[1], nullptr), R_ERROR_NOT_FOUND);
    R_BIO* text = R_BIO_new_mem();
    ASSERT_EQ(R_CRL_print(crl, text, R_CRL_PRINT_TEXT, nullptr), 0);
    // Zero-filled and read one byte short of its size, so the text is always terminated. Longer
    // output is cut at 255 bytes, enough for the opening lines checked here.
    char buf[256] = {};
    ASSERT_GT(R_BIO_read(text, buf, sizeof buf - 1), 0);
    const std::string head(buf);
    // A result of 0 from rfind with position 0 means that the text starts with these lines.
    EXPECT_EQ(head.rfind("Certificate Revocation List (CRL):\n    Version: 2 (0x1)\n", 0), 0u) << head;
    EXPECT_NE(head.find("    Issuer: CN=public CA\n"), std::string::npos) << head;
    R_BIO_free(text);
    R_CRL_free(crl);
    R_CERT_NAME* leaf_name = nullptr;
    ASSERT_EQ(R_CERT_get_subject_name(certs[1], &leaf_name), 0);
    // The entry of the first leaf exists but was added without a CRL, so its name yields none.
    EXPECT_EQ(R_STORE_search_first_crl(q, leaf_name, 0xffff), R_ERROR_NOT_FOUND);

    /* by key identifier: the whole identifier only */
    ASSERT_EQ(R_STORE_search_set_key_id(q, skis[3].data(), static_cast<unsigned int>(skis[3].size())), 0);
    ASSERT_EQ(R_STORE_search_get(q, &got, nullptr), 0);
    EXPECT_EQ(which(got), 3);
    R_CERT_delete(got);
    // One byte short of the stored identifier must not match, so a prefix is not enough.
    EXPECT_EQ(R_STORE_search_set_key_id(q, skis[3].data(), static_cast<unsigned int>(skis[3].size() - 1)),
              R_ERROR_NOT_FOUND);

    /* by issuer and serial */
    const unsigned char serial[] = {0x01, 0x02};
    // The serial is passed as big-endian bytes: 01 02 is 0x102, the serial of certs[2].
    ASSERT_EQ(R_STORE_search_set_issuer_serial(q, ca_name, serial, sizeof serial), 0);
    ASSERT_EQ(R_STORE_search_get(q, &got, nullptr), 0);
    EXPECT_EQ(which(got), 2);
    R_CERT_delete(got);
    EXPECT_EQ(R_STORE_search_next(q), R_ERROR_NOT_FOUND);

    /* a walk over the cache from its start (no current entry) shows each entry once */
    ASSERT_EQ(R_STORE_search_reset(q), 0);
    R_STORE_CRITERIA all{};
    int seen = 0, st = R_STORE_search_first(q, R_STORE_KIND_WALK, &all);
    for (; st == 0; st = R_STORE_search_next(q)) ++seen;
    // The walk must stop because the entries ran out; any other status would mean that it broke
    // off on an error.
    EXPECT_EQ(st, R_ERROR_NOT_FOUND);
    EXPECT_EQ(seen, 4);

    /* removing the leaf found by name */
    ASSERT_EQ(R_STORE_search_set_name(q, leaf_name, 0xffff), 0);
    // Removes the current entry, the first leaf just found. The count falls from 4 to 3 and the
    // same search then finds nothing.
    ASSERT_EQ(R_STORE_search_remove(q), 0);
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store, R_STORE_INFO_NODE_COUNT, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(R_STORE_search_set_name(q, leaf_name, 0xffff), R_ERROR_NOT_FOUND);

    // Both names are the test's own and are freed only now, as leaf_name is still needed to search
    // after its entry has gone.
    R_CERT_NAME_delete(&leaf_name);
    R_CERT_NAME_delete(&ca_name);
    R_STORE_search_free(&q);
}

}  // namespace
