// Certificate stores with the list provider: adding, duplicate adds,
// updating and removing, the search kinds against values the OpenSSL
// library computes (fingerprints, key hashes, key identifiers), cross
// certificates that share a key identifier, CRL entries, name matching
// across case, spaces and string types, search fields, provider
// restrictions and removing a provider.
#include "toolkit/store/store_test_util.h"

#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <set>

namespace {

using certtest::Bytes;
using storetest::StoreFixture;

// Exercises a store that keeps its certificates and CRLs in memory through the list provider.
// Entries go in through the fixture's add helpers or through a search object with its fields set,
// and are then looked up by name, key, digest, identifier or a caller's match function. Expected
// values come from the test files and from OpenSSL, so the store is not measured against itself.
// The search_ handle is shared by the lookups within a test and keeps settings such as a match
// function or a provider restriction from one search to the next. The node count tells whether an
// add made a new entry or replaced one.
class Store : public StoreFixture {
protected:
    /* The CRLs (DER as hex) a CRL search walks for an issuer name. */
    static std::set<std::string> crls_of(R_STORE_SEARCH* q, R_CERT_NAME* issuer) {
        std::set<std::string> out;
        int st = R_STORE_search_first_crl(q, issuer, 0xffff);
        // The guard stops a walk that never ends after 100 steps; st is then still 0 and the check
        // after the loop reports it.
        for (int guard = 0; st == 0 && guard < 100; ++guard) {
            R_CRL* crl = nullptr;
            EXPECT_EQ(R_STORE_search_get_field(q, R_STORE_FIELD_CRL, &crl), 0);
            if (crl != nullptr) {
                const Bytes d = crl_der(crl);
                out.insert(certtest::hex(d.data(), d.size()));
                R_CRL_free(crl);
            }
            st = R_STORE_search_next(q);
        }
        // Running out of entries is reported as R_ERROR_NOT_FOUND. A first search without any hit
        // gives the same code, so an empty set is a valid result and other errors fail here.
        EXPECT_EQ(st, R_ERROR_NOT_FOUND);
        // Ending the search lets the caller use the same handle for its next one.
        R_STORE_search_end(q);
        return out;
    }
};

/* The subject (or issuer) Name of a certificate as a name object. */
R_CERT_NAME* name_of(R_CERT* c, bool issuer = false) {
    // The caller owns the name; the tests give it to a storetest::Name, which has to outlive any
    // criteria that point to it.
    R_CERT_NAME* n = nullptr;
    EXPECT_EQ(issuer ? R_CERT_get_issuer_name(c, &n) : R_CERT_get_subject_name(c, &n), 0);
    return n;
}

/* The subjectKeyIdentifier as the OpenSSL library reads it. */
Bytes ski_of(X509* x) {
    const ASN1_OCTET_STRING* s = X509_get0_subject_key_id(x);
    EXPECT_NE(s, nullptr);
    // EXPECT_NE does not leave the function, so a certificate without the extension still has to
    // be handled here; it yields an empty value.
    return s ? Bytes(s->data, s->data + s->length) : Bytes();
}

TEST_F(Store, NewStoreAddsToItsDefaultListProvider) {
    // Starting at -1 shows that the call really wrote the 0.
    int count = -1;
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store_, R_STORE_INFO_NODE_COUNT, &count), 0);
    EXPECT_EQ(count, 0);
    add("leaf1.pem");
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store_, R_STORE_INFO_NODE_COUNT, &count), 0);
    EXPECT_EQ(count, 1);
    /* the same certificate again replaces the entry */
    add("leaf1.pem");
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store_, R_STORE_INFO_NODE_COUNT, &count), 0);
    EXPECT_EQ(count, 1);
    storetest::Name n{name_of(cert("leaf1.pem"))};
    EXPECT_EQ(subjects(R_STORE_KIND_SUBJECT, n.p), std::vector<std::string>{der_hex("leaf1.pem")});
}

TEST_F(Store, CrossCertificatesSharingAKeyIdentifierAreTwoEntries) {
    add("inter_a.pem");
    add("inter_b.pem");
    int count = 0;
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store_, R_STORE_INFO_NODE_COUNT, &count), 0);
    EXPECT_EQ(count, 2);
    const Bytes ski = ski_of(ossl("inter_a.pem"));
    // The test only means something if both certificates carry the same identifier, so a
    // difference in the test files stops it here.
    ASSERT_EQ(ski, ski_of(ossl("inter_b.pem")));
    R_STORE_CRITERIA c{};
    c.mask = 0xffff;
    // The criteria hold a bare pointer and a length, so ski has to stay alive and unchanged until
    // the search is done.
    c.data = ski.data();
    c.len = static_cast<unsigned int>(ski.size());
    const std::set<std::string> want = {der_hex("inter_a.pem"), der_hex("inter_b.pem")};
    const std::vector<std::string> got = results(R_STORE_KIND_KEY_ID, c);
    // Two hits are required before the sets are compared: the store must not treat an equal key
    // identifier as the same certificate and replace the first entry.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
    storetest::Name n{name_of(cert("inter_a.pem"))};
    const std::vector<std::string> by_name = subjects(R_STORE_KIND_SUBJECT, n.p);
    EXPECT_EQ(std::set<std::string>(by_name.begin(), by_name.end()), want);
}

TEST_F(Store, KeyIdentifierAndFingerprintMatchOnlyWholeValues) {
    add("leaf2.pem");
    add("leaf3.pem");
    X509* x = ossl("leaf2.pem");
    const Bytes ski = ski_of(x);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    ASSERT_EQ(X509_digest(x, EVP_sha1(), md, &md_len), 1);
    // The digest is copied out because md is used again for SHA-256 in the next step.
    const Bytes sha1(md, md + md_len);
    ASSERT_EQ(X509_digest(x, EVP_sha256(), md, &md_len), 1);
    const Bytes sha256(md, md + md_len);
    // The true identifier with one zero byte added. A comparison over only the stored length would
    // wrongly accept it.
    Bytes longer = ski;
    longer.push_back(0);
    // One lookup value and whether it must find leaf2. Besides the two exact values there are
    // shortened ones, a lengthened one, an empty one, and twenty zero bytes, which have the length
    // of a SHA-1 digest but match nothing.
    struct Case {
        int kind;
        Bytes data;
        bool found;
    } cases[] = {
        {R_STORE_KIND_KEY_ID, ski, true},
        {R_STORE_KIND_KEY_ID, Bytes(ski.begin(), ski.end() - 1), false}, /* a prefix */
        {R_STORE_KIND_KEY_ID, longer, false},                            /* reads past the identifier */
        {R_STORE_KIND_KEY_ID, Bytes(), false},                           /* empty */
        {R_STORE_KIND_FINGERPRINT, sha1, true},
        {R_STORE_KIND_FINGERPRINT, Bytes(sha1.begin(), sha1.begin() + 8), false},
        {R_STORE_KIND_FINGERPRINT, Bytes(20, 0), false},
    };
    for (const Case& k : cases) {
        R_STORE_CRITERIA c{};
        c.mask = 0xffff;
        c.data = k.data.data();
        c.len = static_cast<unsigned int>(k.data.size());
        const std::vector<std::string> got = results(k.kind, c);
        if (k.found)
            EXPECT_EQ(got, std::vector<std::string>{der_hex("leaf2.pem")}) << k.kind << " " << k.data.size();
        else
            EXPECT_TRUE(got.empty()) << k.kind << " " << k.data.size();
    }
    /* the fingerprint follows the store's digest */
    int digest = R_CR_ID_SHA256;
    // The change reaches entries that were added earlier: without a new add, leaf2 is found by its
    // SHA-256 value and no longer by its SHA-1 value.
    ASSERT_EQ(R_CERT_STORE_CTX_set_info(store_, R_STORE_INFO_DIGEST, &digest), 0);
    R_STORE_CRITERIA c{};
    c.mask = 0xffff;
    c.data = sha256.data();
    c.len = static_cast<unsigned int>(sha256.size());
    EXPECT_EQ(results(R_STORE_KIND_FINGERPRINT, c), std::vector<std::string>{der_hex("leaf2.pem")});
    c.data = sha1.data();
    c.len = static_cast<unsigned int>(sha1.size());
    EXPECT_TRUE(results(R_STORE_KIND_FINGERPRINT, c).empty());
}

// Match function for R_STORE_KIND_CALLER: 0 accepts the record and 1 passes over it. The criteria
// data is read as a zero-terminated string and compared with the whole subject text. Records
// without a certificate, such as plain CRL entries, and subjects that cannot be written into 256
// bytes count as no match.
int match_leaf3(const R_STORE_CRITERIA* criteria, const R_STORE_RECORD* record) {
    char text[256];
    if (record->cert == nullptr || R_CERT_subject_to_string(record->cert, sizeof text, text) != 0) return 1;
    return std::string(text) == static_cast<const char*>(criteria->data) ? 0 : 1;
}

TEST_F(Store, EveryKindFindsWhatItNames) {
    // The order of these adds matters, because the issuer searches below expect the newest entry
    // first.
    for (const char* f : {"root_a.pem", "inter_a.pem", "leaf1.pem", "leaf2.pem", "leaf3.pem"}) add(f);
    storetest::Name inter{name_of(cert("inter_a.pem"))};
    storetest::Name root{name_of(cert("root_a.pem"))};
    /* issuer and serial */
    R_ITEM serial{0, nullptr};
    // The item receives the serial as pointer and length, which go into data2 and len; the issuer
    // name takes the data field.
    ASSERT_EQ(R_CERT_get_info(cert("leaf2.pem"), R_CERT_INFO_SERIAL, &serial), 0);
    R_STORE_CRITERIA c{};
    c.mask = 0xffff;
    c.data = inter.p;
    c.data2 = serial.data;
    c.len = serial.len;
    EXPECT_EQ(results(R_STORE_KIND_ISSUER_SERIAL, c), std::vector<std::string>{der_hex("leaf2.pem")});
    // The serial stays the same and only the issuer changes, so a hit would mean that the serial
    // alone was compared.
    c.data = root.p;
    EXPECT_TRUE(results(R_STORE_KIND_ISSUER_SERIAL, c).empty());
    /* issuer: the list gives its newest entry first */
    EXPECT_EQ(subjects(R_STORE_KIND_ISSUER, inter.p),
              (std::vector<std::string>{der_hex("leaf3.pem"), der_hex("leaf2.pem"), der_hex("leaf1.pem")}));
    /* the root is its own issuer */
    EXPECT_EQ(subjects(R_STORE_KIND_ISSUER, root.p),
              (std::vector<std::string>{der_hex("inter_a.pem"), der_hex("root_a.pem")}));
    /* public key: another key object with the same public part */
    R_PKEY* key = nullptr;
    ASSERT_EQ(R_CERT_get_pkey(cert("leaf1.pem"), 0, &key), 0);
    c = R_STORE_CRITERIA{};
    c.mask = 0xffff;
    c.data = key;
    EXPECT_EQ(results(R_STORE_KIND_PUBLIC_KEY, c), std::vector<std::string>{der_hex("leaf1.pem")});
    // The key is released only after the search, since c.data points to it.
    R_PKEY_free(key);
    /* SHA-1 of subjectPublicKeyInfo */
    unsigned char* spki = nullptr;
    // The hash covers the whole subjectPublicKeyInfo structure, algorithm included. It is a
    // different value from a key identifier made from the key bits alone.
    const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(ossl("leaf3.pem")), &spki);
    ASSERT_GT(spki_len, 0);
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(spki, static_cast<size_t>(spki_len), md);
    OPENSSL_free(spki);
    c = R_STORE_CRITERIA{};
    c.mask = 0xffff;
    c.data = md;
    c.len = sizeof md;
    EXPECT_EQ(results(R_STORE_KIND_KEY_HASH, c), std::vector<std::string>{der_hex("leaf3.pem")});
    /* the same certificate */
    c = R_STORE_CRITERIA{};
    c.mask = 0xffff;
    c.data = cert("leaf2.pem");
    EXPECT_EQ(results(R_STORE_KIND_CERT, c), std::vector<std::string>{der_hex("leaf2.pem")});
    /* the caller's match */
    ASSERT_EQ(R_STORE_search_set_field(search_, R_STORE_FIELD_MATCH, reinterpret_cast<void*>(&match_leaf3)), 0);
    // The mask stays 0 here: the criteria are meant for the match function, which looks only at
    // data.
    c = R_STORE_CRITERIA{};
    c.data = "CN=store leaf 3";
    EXPECT_EQ(results(R_STORE_KIND_CALLER, c), std::vector<std::string>{der_hex("leaf3.pem")});
    /* the category mask must share a bit */
    c = R_STORE_CRITERIA{};
    // 0x10000 lies just above the 0xffff used by the other searches, so the two share no bit and
    // even a stored certificate is not found.
    c.mask = 0x10000;
    c.data = cert("leaf2.pem");
    EXPECT_TRUE(results(R_STORE_KIND_CERT, c).empty());
    /* a walk over the cache sees every certificate once */
    const std::vector<std::string> all = results(R_STORE_KIND_WALK, R_STORE_CRITERIA{});
    EXPECT_EQ(all.size(), 5u);
    // Five results and five different ones together mean that no entry was repeated and none was
    // left out.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 5u);
}

TEST_F(Store, CachedKeyIdentifierAndRecordFieldsTravelWithTheEntry) {
    // A made-up identifier that is not taken from the certificate, so a hit has to come from the
    // field stored with the entry.
    const Bytes id = {1, 2, 3, 4, 5};
    // A separate search object collects the fields of the new record; nothing reaches the store
    // until R_STORE_search_add.
    storetest::Search q(store_);
    ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_CERT, ref("root_a.pem")), 0);
    R_ITEM it{static_cast<unsigned int>(id.size()), const_cast<unsigned char*>(id.data())};
    ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_KEY_ID, &it), 0);
    int32_t value = R_STORE_VALUE_TRUSTED | R_STORE_VALUE_EV_ANCHOR;
    ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_VALUE, &value), 0);
    ASSERT_EQ(R_STORE_search_add(q.p), 0);

    R_STORE_CRITERIA c{};
    c.mask = 0xffff;
    c.data = id.data();
    c.len = static_cast<unsigned int>(id.size());
    ASSERT_EQ(R_STORE_search_first(search_, R_STORE_KIND_CACHED_KEY_ID, &c), 0);
    int32_t got = 0;
    ASSERT_EQ(R_STORE_search_get_value(search_, &got), 0);
    // Both flags have to come back, so the value is kept as a whole and not reduced to the trusted
    // bit.
    EXPECT_EQ(got, R_STORE_VALUE_TRUSTED | R_STORE_VALUE_EV_ANCHOR);
    R_CERT* found = nullptr;
    R_ITEM key_id{0, nullptr};
    ASSERT_EQ(R_STORE_search_get(search_, &found, &key_id), 0);
    EXPECT_EQ(R_CERT_is_equal(found, cert("root_a.pem")), 1);
    R_CERT_delete(found);
    EXPECT_EQ(Bytes(key_id.data, key_id.data + key_id.len), id);
    EXPECT_EQ(R_STORE_search_next(search_), R_ERROR_NOT_FOUND);
    // The first four of the five stored bytes: a cached identifier also has to match in full
    // length.
    const Bytes other = {1, 2, 3, 4};
    c.data = other.data();
    c.len = static_cast<unsigned int>(other.size());
    EXPECT_EQ(R_STORE_search_first(search_, R_STORE_KIND_CACHED_KEY_ID, &c), R_ERROR_NOT_FOUND);
}

TEST_F(Store, UpdateChangesTheStoredRecordAndRemoveDropsIt) {
    add("leaf1.pem");
    add("leaf2.pem");
    storetest::Name n{name_of(cert("leaf1.pem"))};
    ASSERT_EQ(R_STORE_search_set_name(search_, n.p, 0xffff), 0);
    int32_t value = 0;
    ASSERT_EQ(R_STORE_search_get_value(search_, &value), 0);
    // An entry added without a value reports 0.
    EXPECT_EQ(value, 0);
    value = R_STORE_VALUE_TRUSTED;
    // Setting the field changes only the record held by this search; the update writes it to the
    // store. The second search object reads the value back independently, so it cannot be seeing
    // the first one's copy.
    ASSERT_EQ(R_STORE_search_set_field(search_, R_STORE_FIELD_VALUE, &value), 0);
    ASSERT_EQ(R_STORE_search_update(search_), 0);
    storetest::Search fresh(store_);
    ASSERT_EQ(R_STORE_search_set_name(fresh.p, n.p, 0xffff), 0);
    ASSERT_EQ(R_STORE_search_get_value(fresh.p, &value), 0);
    EXPECT_EQ(value, R_STORE_VALUE_TRUSTED);

    // Removal acts on the entry the search currently stands on, here leaf1.
    ASSERT_EQ(R_STORE_search_remove(fresh.p), 0);
    int count = 0;
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store_, R_STORE_INFO_NODE_COUNT, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(R_STORE_search_set_name(fresh.p, n.p, 0xffff), R_ERROR_NOT_FOUND);
    // After the failed lookup the search stands on no entry, so there is nothing to remove and the
    // call says so instead of taking another one.
    EXPECT_EQ(R_STORE_search_remove(fresh.p), R_ERROR_NOT_FOUND);
    storetest::Name n2{name_of(cert("leaf2.pem"))};
    // leaf2 is untouched: the removal took one entry and not the whole list.
    EXPECT_EQ(subjects(R_STORE_KIND_SUBJECT, n2.p), std::vector<std::string>{der_hex("leaf2.pem")});
}

TEST_F(Store, CrlsAreFoundByIssuerAndReplacedByANewerOne) {
    add("inter_a.pem");
    add_crl("crl_a.pem");
    storetest::Name inter{name_of(cert("inter_a.pem"))};
    storetest::Name root{name_of(cert("root_a.pem"))};
    /* a CRL search finds no CRL for the intermediate yet: its entry holds none */
    EXPECT_EQ(R_STORE_search_first_crl(search_, inter.p, 0xffff), R_ERROR_NOT_FOUND);
    add_crl("crl_inter.pem");
    /* the CRL joins the intermediate's entry, where a CRL search finds it */
    const Bytes inter_crl = pem_der("crl_inter.pem", "X509 CRL");
    EXPECT_EQ(crls_of(search_, inter.p), (std::set<std::string>{certtest::hex(inter_crl.data(), inter_crl.size())}));
    // This search goes by the certificate's subject, and the CRL is then read from the same
    // record, which shows that one entry holds both.
    ASSERT_EQ(R_STORE_search_find_subject(search_, cert("inter_a.pem"), 0xffff), 0);
    R_CRL* crl = nullptr;
    ASSERT_EQ(R_STORE_search_get_field(search_, R_STORE_FIELD_CRL, &crl), 0);
    EXPECT_EQ(crl_der(crl), pem_der("crl_inter.pem", "X509 CRL"));
    R_CRL_ENTRY entry{};
    EXPECT_EQ(R_CRL_find_revoked(crl, cert("leaf1.pem"), &entry), 0);
    // A result of 0 means the certificate is listed as revoked. leaf1 is listed and leaf2 is not,
    // although both have this issuer.
    EXPECT_EQ(R_CRL_find_revoked(crl, cert("leaf2.pem"), &entry), R_ERROR_NOT_FOUND);
    R_CRL_free(crl);
    // The root certificate was never added, so its CRL is found in an entry of its own.
    ASSERT_EQ(R_STORE_search_first_crl(search_, root.p, 0xffff), 0);
    /* certificate searches do not see CRL entries */
    EXPECT_EQ(subjects(R_STORE_KIND_SUBJECT, root.p), std::vector<std::string>{});
    /* the same CRL again replaces its entry */
    int before = 0, after = 0;
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store_, R_STORE_INFO_NODE_COUNT, &before), 0);
    add_crl("crl_a.pem");
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store_, R_STORE_INFO_NODE_COUNT, &after), 0);
    // An unchanged count shows that the repeated CRL took the place of the earlier one.
    EXPECT_EQ(before, after);
}

TEST_F(Store, DifferentCrlsOfOneIssuerAreSeparateEntries) {
    const Bytes a = pem_der("crl_a.pem", "X509 CRL"), a2 = pem_der("crl_a2.pem", "X509 CRL");
    // Two equal lists would fall together into one entry and make the counts below meaningless.
    ASSERT_NE(a, a2);
    const std::string ha = certtest::hex(a.data(), a.size()), ha2 = certtest::hex(a2.data(), a2.size());
    storetest::Name root{name_of(cert("root_a.pem"))};
    add_crl("crl_a.pem");
    add_crl("crl_a2.pem");
    int count = 0;
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store_, R_STORE_INFO_NODE_COUNT, &count), 0);
    // The issuer's certificate is not in the store, so each CRL stands in its own entry and the
    // node count equals the number of CRLs.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(crls_of(search_, root.p), (std::set<std::string>{ha, ha2}));
    /* adding either again keeps two entries with both lists */
    add_crl("crl_a2.pem");
    // The second round adds them in the opposite order, so a duplicate has to be recognised
    // whether or not it is the newest entry.
    add_crl("crl_a.pem");
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store_, R_STORE_INFO_NODE_COUNT, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(crls_of(search_, root.p), (std::set<std::string>{ha, ha2}));
    /* removing one leaves the other */
    {
        storetest::Search q(store_);
        // No search runs before the removal: the CRL set as a field is enough to say which entry
        // is meant. The issuer alone would not be, as both lists share it.
        ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_CRL, crl_ref("crl_a.pem")), 0);
        ASSERT_EQ(R_STORE_search_remove(q.p), 0);
    }
    ASSERT_EQ(R_CERT_STORE_CTX_get_info(store_, R_STORE_INFO_NODE_COUNT, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(crls_of(search_, root.p), (std::set<std::string>{ha2}));
    /* without CRLs a CRL search finds none; one added again is found */
    {
        storetest::Search q(store_);
        ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_CRL, crl_ref("crl_a2.pem")), 0);
        ASSERT_EQ(R_STORE_search_remove(q.p), 0);
    }
    EXPECT_EQ(crls_of(search_, root.p), std::set<std::string>{});
    // The list has been emptied by now, so this also shows that removal leaves the store usable.
    add_crl("crl_a.pem");
    EXPECT_EQ(crls_of(search_, root.p), (std::set<std::string>{ha}));
}

TEST_F(Store, NamesMatchAcrossCaseSpacesAndStringTypes) {
    add("inter_a.pem");
    using crltest::seq;
    using crltest::text;
    using crltest::tlv;
    const Bytes oid_o = {0x06, 0x03, 0x55, 0x04, 0x0a}, oid_cn = {0x06, 0x03, 0x55, 0x04, 0x03};
    // Tag 0x31 is a SET, so each value becomes a relative name with exactly one attribute.
    auto rdn = [&](const Bytes& oid, const Bytes& value) { return tlv(0x31, seq({oid, value})); };
    // Encoded names and whether they must equal the subject of inter_a. The string tags are 0x0c
    // UTF8String, 0x13 PrintableString, 0x16 IA5String and 0x1e BMPString, which takes two bytes
    // per character. Case is ignored, outer spaces are dropped and inner runs count as one, so "
    // halv   TEST " equals "Halv Test". "HalvTest" does not, because a space inside may shrink but
    // not vanish.
    struct Case {
        Bytes der;
        bool found;
    } cases[] = {
        {seq({rdn(oid_o, text(0x0c, "Halv Test")), rdn(oid_cn, text(0x0c, "Store Inter"))}), true},
        {seq({rdn(oid_o, text(0x13, "  halv   TEST ")), rdn(oid_cn, text(0x0c, "store inter"))}), true},
        {seq({rdn(oid_o, tlv(0x1e, Bytes{0, 'H', 0, 'a', 0, 'l', 0, 'v', 0, ' ', 0, 't', 0, 'e', 0, 's', 0, 't'})),
              rdn(oid_cn, text(0x16, "STORE INTER"))}),
         true},
        {seq({rdn(oid_o, text(0x0c, "Halv Test")), rdn(oid_cn, text(0x0c, "Store Inter2"))}), false},
        {seq({rdn(oid_o, text(0x0c, "HalvTest")), rdn(oid_cn, text(0x0c, "Store Inter"))}), false},
        {seq({rdn(oid_cn, text(0x0c, "Store Inter")), rdn(oid_o, text(0x0c, "Halv Test"))}), false}, /* order */
    };
    for (const Case& k : cases) {
        R_CERT_NAME* n = nullptr;
        unsigned int used = 0;
        ASSERT_EQ(R_CERT_NAME_from_binary(env_.ctx, nullptr, static_cast<unsigned int>(k.der.size()), k.der.data(),
                                          &used, &n),
                  0);
        // Owns the name from here to the end of the loop body, so it is released even when a later
        // ASSERT leaves the test.
        storetest::Name hold{n};
        const std::vector<std::string> got = subjects(R_STORE_KIND_SUBJECT, n);
        EXPECT_EQ(got.size(), k.found ? 1u : 0u) << certtest::hex(k.der.data(), k.der.size());
        R_ITEM subject{0, nullptr};
        R_CERT_INFO_TYPED t{};
        // The subject comes with a string type besides length and data; only the last two are
        // needed for the comparison.
        ASSERT_EQ(R_CERT_get_info(cert("inter_a.pem"), R_CERT_INFO_SUBJECT, &t), 0);
        subject.len = t.len;
        subject.data = t.data;
        // The direct comparison has to give the same verdict as the search, for the matching and
        // the differing names alike.
        EXPECT_EQ(r_cert_name_der_equal(k.der.data(), k.der.size(), subject.data, subject.len), k.found ? 1 : 0);
    }
}

// Names compared over and over, more of them than a thread keeps matching
// forms for, in several passes and both orders: each matches its variant in
// case, spaces and string type, never its neighbour, whatever was compared
// before it.
TEST_F(Store, RepeatedNameComparisonsKeepTheirAnswers) {
    using crltest::seq;
    using crltest::text;
    using crltest::tlv;
    const Bytes oid_cn = {0x06, 0x03, 0x55, 0x04, 0x03};
    // Builds a name with a single common name in the given string type.
    auto name = [&](const std::string& cn, unsigned char type) {
        return seq({tlv(0x31, seq({oid_cn, text(type, cn)}))});
    };
    constexpr int kNames = 21;
    std::vector<Bytes> plain, variant;
    for (int i = 0; i < kNames; ++i) {
        // For i = 3 the pair is "Name 3" as UTF8String and "  NAME   3 " as PrintableString:
        // different bytes, but the same name.
        plain.push_back(name("Name " + std::to_string(i), 0x0c));
        variant.push_back(name("  NAME   " + std::to_string(i) + " ", 0x13));
    }
    for (int pass = 0; pass < 3; ++pass)
        for (int i = 0; i < kNames; ++i) {
            // 5 and 21 have no common factor, so each pass visits every name once, in jumps: pass
            // 0 goes 0, 5, 10, 15, 20, 4. The pass number shifts the start. A name count divisible
            // by 5 would leave names out. k is the next name and wraps from 20 to 0.
            const int j = (i * 5 + pass) % kNames, k = (j + 1) % kNames;
            const std::string tag = "pass " + std::to_string(pass) + ", names " + std::to_string(j);
            EXPECT_EQ(r_cert_name_der_equal(plain[j].data(), plain[j].size(), variant[j].data(), variant[j].size()), 1)
                << tag;
            // The same pair with its sides swapped, since the answer must not depend on which name
            // comes first.
            EXPECT_EQ(r_cert_name_der_equal(variant[j].data(), variant[j].size(), plain[j].data(), plain[j].size()), 1)
                << tag;
            EXPECT_EQ(r_cert_name_der_equal(plain[j].data(), plain[j].size(), variant[k].data(), variant[k].size()), 0)
                << tag << " and " << k;
            std::string a, b;
            // The canonical forms have to differ as well, so that code comparing these strings
            // agrees with r_cert_name_der_equal.
            ASSERT_EQ(r_cert_name_canon(plain[j].data(), plain[j].size(), &a), 0);
            ASSERT_EQ(r_cert_name_canon(variant[k].data(), variant[k].size(), &b), 0);
            EXPECT_NE(a, b) << tag;
        }
    std::string form;
    // With the last byte gone, the outer length promises one byte more than there is, and the form
    // must be refused instead of read past the end.
    const Bytes truncated(plain[0].begin(), plain[0].end() - 1);
    EXPECT_NE(r_cert_name_canon(truncated.data(), truncated.size(), &form), 0);
}

TEST_F(Store, SearchFieldsAndProviderControls) {
    // A search is bound to its store when it is created, and the field cannot be changed
    // afterwards.
    EXPECT_EQ(R_STORE_search_set_field(search_, R_STORE_FIELD_STORE, store_), R_ERROR_DENIED);
    int dummy = 0;
    EXPECT_EQ(R_STORE_search_get_field(search_, 13, &dummy), R_ERROR_BAD_TYPE);
    R_CERT* none = nullptr;
    // No search has run yet, so there is no current certificate to hand out.
    EXPECT_EQ(R_STORE_search_get_field(search_, R_STORE_FIELD_CERT, &none), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_CERT_STORE_CTX_ctrl(store_, R_STORE_CTRL_ADD_PROVIDER, nullptr), R_ERROR_BAD_PARAMETER);
    R_STORE_PROVIDER_SETTINGS bad{};
    bad.kind = 9;
    // The two failures are told apart: missing settings are a bad parameter, an unknown provider
    // kind is bad data.
    EXPECT_EQ(R_CERT_STORE_CTX_ctrl(store_, R_STORE_CTRL_ADD_PROVIDER, &bad), R_ERROR_BAD_DATA);
    int32_t missing = -7;
    EXPECT_EQ(R_CERT_STORE_CTX_ctrl(store_, R_STORE_CTRL_REMOVE_PROVIDER, &missing), R_ERROR_NOT_FOUND);

    /* a second list provider takes what is added with its restriction */
    R_STORE_PROVIDER_SETTINGS second{};
    second.kind = R_STORE_PROVIDER_LIST;
    ASSERT_EQ(R_CERT_STORE_CTX_ctrl(store_, R_STORE_CTRL_ADD_PROVIDER, &second), 0);
    EXPECT_GT(second.number, 0);
    // Added without a restriction, so it goes to the default list and not to the second one; it is
    // still there once that provider has been removed.
    add("leaf1.pem");
    {
        storetest::Search q(store_);
        ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_PROVIDER, &second.number), 0);
        ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_CERT, ref("leaf2.pem")), 0);
        ASSERT_EQ(R_STORE_search_add(q.p), 0);
    }
    // A walk covers the entries of both lists.
    EXPECT_EQ(results(R_STORE_KIND_WALK, R_STORE_CRITERIA{}).size(), 2u);

    /* a restriction no provider has: only the cache answers */
    storetest::Name n{name_of(cert("leaf2.pem"))};
    int32_t nobody = 0x7ffffff0;
    ASSERT_EQ(R_STORE_search_set_field(search_, R_STORE_FIELD_PROVIDER, &nobody), 0);
    // The subject lookup is answered from the cache even though no provider fits the restriction,
    // while the key identifier search below depends on the providers and finds nothing.
    EXPECT_EQ(subjects(R_STORE_KIND_SUBJECT, n.p).size(), 1u);
    const Bytes ski = ski_of(ossl("leaf2.pem"));
    R_STORE_CRITERIA c{};
    c.mask = 0xffff;
    c.data = ski.data();
    c.len = static_cast<unsigned int>(ski.size());
    EXPECT_TRUE(results(R_STORE_KIND_KEY_ID, c).empty());
    // -1 lifts the restriction, which would otherwise stay on search_ and affect the searches that
    // follow.
    int32_t any = -1;
    ASSERT_EQ(R_STORE_search_set_field(search_, R_STORE_FIELD_PROVIDER, &any), 0);
    EXPECT_EQ(results(R_STORE_KIND_KEY_ID, c).size(), 1u);

    /* removing the provider drops exactly its entries */
    ASSERT_EQ(R_CERT_STORE_CTX_ctrl(store_, R_STORE_CTRL_REMOVE_PROVIDER, &second.number), 0);
    EXPECT_EQ(results(R_STORE_KIND_WALK, R_STORE_CRITERIA{}), std::vector<std::string>{der_hex("leaf1.pem")});
    // leaf2 is gone from the cache too; otherwise the name would still find it, as it did under
    // the restriction that matched no provider.
    EXPECT_TRUE(subjects(R_STORE_KIND_SUBJECT, n.p).empty());
}

}  // namespace
