// Hashed directories: a folder named by "openssl rehash -old" (MD5 name
// hashes, a forced collision at index 1, six certificates of one name),
// a folder this test names by the SHA-1 name hash, CRLs with and without a
// verifying companion, links that are not followed, and the resource-backed
// provider without certificate sources.
#include "toolkit/store/store_test_util.h"

#include "source/common/module/crl/src/r_store_int.h"

#include <openssl/sha.h>

#include <cstdio>
#include <set>

#include <sys/stat.h>

namespace {

using certtest::Bytes;

// Checks how a store answers searches from a folder whose file names carry a hash of a name, and
// from a resource provider that has no certificates to offer. A provider is first registered on
// store_, then searches run through search_ and their results are compared with the test files,
// mostly as DER hex. Two kinds of folder are used: a prepared one, and one that a test fills
// itself by combining sha1_name_hash, hashed and copy. The provider belongs to the store, so
// replacing the store means registering the folder again.
class StoreDir : public storetest::StoreFixture {
protected:
    // The value and mask given here apply to the whole folder: a certificate found in it reports
    // R_STORE_VALUE_TRUSTED, and a search reaches it only if its own mask shares a bit with 0xff.
    // The returned number identifies the provider in later calls and is filled in by the control
    // call.
    int32_t add_dir(const std::string& path, int hash_kind) {
        R_STORE_PROVIDER_SETTINGS set{};
        set.kind = R_STORE_PROVIDER_DIR;
        set.path = path.c_str();
        set.hash_kind = hash_kind;
        set.value = R_STORE_VALUE_TRUSTED;
        set.mask = 0xff;
        EXPECT_EQ(R_CERT_STORE_CTX_ctrl(store_, R_STORE_CTRL_ADD_PROVIDER, &set), 0);
        return set.number;
    }
    // The caller owns the returned name; the tests hand it straight to a storetest::Name.
    R_CERT_NAME* name_of(const std::string& f) {
        R_CERT_NAME* n = nullptr;
        EXPECT_EQ(R_CERT_get_subject_name(cert(f), &n), 0);
        return n;
    }
    /* The SHA-1 name hash of a certificate's subject, as the OpenSSL library
     * encodes the name. */
    uint32_t sha1_name_hash(const std::string& f) {
        // A null pointer makes i2d_X509_NAME allocate the buffer itself, so it has to be released
        // with OPENSSL_free.
        unsigned char* der = nullptr;
        const int n = i2d_X509_NAME(X509_get_subject_name(ossl(f)), &der);
        EXPECT_GT(n, 0);
        unsigned char md[SHA_DIGEST_LENGTH];
        SHA1(der, static_cast<size_t>(n), md);
        OPENSSL_free(der);
        // The first four digest bytes are read with the lowest byte first: 01 02 03 04 becomes
        // 0x04030201. The digest covers the plain DER of the name, not OpenSSL's canonical form,
        // so the result can differ from what "openssl x509 -subject_hash" prints.
        return uint32_t(md[0]) | uint32_t(md[1]) << 8 | uint32_t(md[2]) << 16 | uint32_t(md[3]) << 24;
    }
    static std::string hashed(const std::string& dir, uint32_t hash, const std::string& suffix) {
        char buf[32];
        // The hash is padded to eight digits, so 0x1a2b with suffix "r0" gives
        // "<dir>/00001a2b.r0". A plain number as suffix marks a certificate, an "r" before it a
        // CRL.
        std::snprintf(buf, sizeof buf, "%08x.", hash);
        return dir + "/" + buf + suffix;
    }
    // Writes a real file with the same content, because the provider does not follow links.
    static void copy(const std::string& from, const std::string& to) {
        certtest::write_file(to, certtest::read_file(from));
    }
    std::string file_der_hex(const std::string& path) {
        const Bytes d = certtest::pem_blocks(certtest::read_file(path), "CERTIFICATE").at(0);
        return certtest::hex(d.data(), d.size());
    }
};

TEST_F(StoreDir, OldHashFolderAnswersSubjectCertificateAndCrlLookups) {
    const std::string dir = file("hashed");
    add_dir(dir, R_STORE_DIR_HASH_MD5);

    /* one subject, two cross certificates: index 0 and, after the collision, index 1 */
    storetest::Name inter{name_of("inter_a.pem")};
    const std::vector<std::string> got = subjects(R_STORE_KIND_SUBJECT, inter.p);
    // The count is checked before the sets are compared, since a set would hide a certificate that
    // was returned twice.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{der_hex("inter_a.pem"), der_hex("inter_b.pem")}));
    int32_t value = 0;
    EXPECT_EQ(R_STORE_search_set_name(search_, inter.p, 0xffff), 0);
    ASSERT_EQ(R_STORE_search_get_value(search_, &value), 0);
    EXPECT_EQ(value, R_STORE_VALUE_TRUSTED);

    R_STORE_CRITERIA c{};
    // 0xffff and the folder's 0xff have bits in common, so this mask lets the folder answer.
    c.mask = 0xffff;
    c.data = cert("leaf1.pem");
    EXPECT_EQ(results(R_STORE_KIND_CERT, c), std::vector<std::string>{der_hex("leaf1.pem")});
    c.data = cert("leaf3.pem");
    // A certificate lookup has to find the certificate in the folder; it must not simply hand back
    // the object it was asked about.
    EXPECT_TRUE(results(R_STORE_KIND_CERT, c).empty());
    /* a mask the provider does not share finds nothing */
    c.data = cert("leaf1.pem");
    // 0x100 & 0xff is 0, so the same certificate that was found above is now out of reach.
    c.mask = 0x100;
    EXPECT_TRUE(results(R_STORE_KIND_CERT, c).empty());

    /* the intermediate's CRL, with the intermediate as its verifying companion */
    ASSERT_EQ(R_STORE_search_first_crl(search_, inter.p, 0xffff), 0);
    R_CRL* crl = nullptr;
    ASSERT_EQ(R_STORE_search_get_field(search_, R_STORE_FIELD_CRL, &crl), 0);
    EXPECT_EQ(crl_der(crl), pem_der("crl_inter.pem", "X509 CRL"));
    R_CRL_ENTRY entry{};
    EXPECT_EQ(R_CRL_find_revoked(crl, cert("leaf1.pem"), &entry), 0);
    R_CRL_free(crl);
    R_CERT* companion = nullptr;
    ASSERT_EQ(R_STORE_search_get(search_, &companion, nullptr), 0);
    R_CERT_NAME* cn = nullptr;
    ASSERT_EQ(R_CERT_get_subject_name(companion, &cn), 0);
    // Only the subject is compared: inter_a and inter_b share it, and either may serve as the
    // companion.
    EXPECT_EQ(r_cert_name_compare_der(cn, inter.p), 0);
    R_CERT_NAME_delete(&cn);
    R_CERT_delete(companion);
    EXPECT_EQ(R_STORE_search_next(search_), R_ERROR_NOT_FOUND);

    storetest::Name root{name_of("root_a.pem")};
    ASSERT_EQ(R_STORE_search_first_crl(search_, root.p, 0xffff), 0);
    ASSERT_EQ(R_STORE_search_get_field(search_, R_STORE_FIELD_CRL, &crl), 0);
    EXPECT_EQ(crl_der(crl), pem_der("crl_a.pem", "X509 CRL"));
    R_CRL_free(crl);

    /* the directory is read only */
    EXPECT_EQ(R_STORE_search_set_name(search_, inter.p, 0xffff), 0);
    EXPECT_EQ(R_STORE_search_remove(search_), R_ERROR_NOT_SUPPORTED);
}

TEST_F(StoreDir, ASixthCertificateOfOneHashIsNeverRead) {
    const std::string dir = file("hashed");
    add_dir(dir, R_STORE_DIR_HASH_MD5);
    storetest::Name six{name_of("six_0.pem")};
    const std::vector<std::string> got = subjects(R_STORE_KIND_SUBJECT, six.p);
    ASSERT_EQ(got.size(), 5u);
    /* the hash the tool chose: the file that holds six_0 */
    const std::string hash =
        certtest::run("openssl x509 -noout -subject_hash_old -in '" + file("six_0.pem") + "'").substr(0, 8);
    std::set<std::string> first_five;
    for (int i = 0; i < 5; ++i) first_five.insert(file_der_hex(dir + "/" + hash + "." + std::to_string(i)));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), first_five);
    // Index 5 exists and holds a certificate different from the first five, so the result of five
    // comes from the limit and not from a missing or repeated file.
    const std::string sixth = file_der_hex(dir + "/" + hash + ".5");
    EXPECT_EQ(first_five.count(sixth), 0u);
}

TEST_F(StoreDir, Sha1NamedFolderWalksIndexesInOrderAndChecksCompanions) {
    certtest::TempDir named;
    const uint32_t six = sha1_name_hash("six_0.pem");
    // The six_* certificates have one subject, so both files belong under one hash. Leaving out
    // index 1 shows that a gap does not end the walk.
    copy(file("six_0.pem"), hashed(named.path, six, "0"));
    copy(file("six_3.pem"), hashed(named.path, six, "2"));  /* no index 1 */
    copy(file("crl_a.pem"), hashed(named.path, six, "r0")); /* not issued by six_0 */
    const uint32_t root = sha1_name_hash("root_a.pem");
    copy(file("crl_a.pem"), hashed(named.path, root, "r0"));
    copy(file("six_1.pem"), hashed(named.path, root, "0")); /* does not verify the CRL */
    /* a link is not followed */
    const uint32_t leaf = sha1_name_hash("leaf2.pem");
    // The link's name and target are both right for leaf2, so an empty result can only come from
    // the link being passed over.
    ASSERT_EQ(symlink(file("leaf2.pem").c_str(), hashed(named.path, leaf, "0").c_str()), 0);
    add_dir(named.path, 0);

    storetest::Name n{name_of("six_0.pem")};
    // Compared as vectors, not sets, because the order matters here: index 0 before index 2.
    EXPECT_EQ(subjects(R_STORE_KIND_SUBJECT, n.p),
              (std::vector<std::string>{der_hex("six_0.pem"), der_hex("six_3.pem")}));
    ASSERT_EQ(R_STORE_search_set_name(search_, n.p, 0xffff), 0);
    R_CRL* crl = nullptr;
    // The file name alone is not enough: crl_a.pem lies under this hash, but its issuer is another
    // name, so the entry carries no CRL.
    EXPECT_EQ(R_STORE_search_get_field(search_, R_STORE_FIELD_CRL, &crl), R_ERROR_NOT_FOUND);

    storetest::Name r{name_of("root_a.pem")};
    ASSERT_EQ(R_STORE_search_first_crl(search_, r.p, 0xffff), 0);
    ASSERT_EQ(R_STORE_search_get_field(search_, R_STORE_FIELD_CRL, &crl), 0);
    EXPECT_EQ(crl_der(crl), pem_der("crl_a.pem", "X509 CRL"));
    R_CRL_free(crl);
    R_CERT* companion = nullptr;
    // The CRL is still delivered when the certificate beside it cannot verify it; only the
    // companion is withheld.
    EXPECT_EQ(R_STORE_search_get(search_, &companion, nullptr), R_ERROR_NOT_FOUND);

    storetest::Name l{name_of("leaf2.pem")};
    EXPECT_TRUE(subjects(R_STORE_KIND_SUBJECT, l.p).empty());

    /* with the MD5 hash the same folder names nothing */
    R_CERT_STORE_CTX_free(store_);
    R_STORE_search_free(&search_);
    ASSERT_EQ(R_CERT_STORE_CTX_new_ef(env_.lib, nullptr, &store_), 0);
    ASSERT_EQ(R_STORE_search_new(store_, nullptr, &search_), 0);
    add_dir(named.path, R_STORE_DIR_HASH_MD5);
    EXPECT_TRUE(subjects(R_STORE_KIND_SUBJECT, n.p).empty());
}

TEST_F(StoreDir, DirectorySettingsAreChecked) {
    R_STORE_PROVIDER_SETTINGS set{};
    set.kind = R_STORE_PROVIDER_DIR;
    EXPECT_EQ(R_CERT_STORE_CTX_ctrl(store_, R_STORE_CTRL_ADD_PROVIDER, &set), R_ERROR_BAD_PARAMETER);
    // A refused provider gets no number, so the field keeps its initial 0.
    EXPECT_EQ(set.number, 0);
    /* additions cannot go to a directory */
    const int32_t number = add_dir(file("hashed"), R_STORE_DIR_HASH_MD5);
    storetest::Search q(store_);
    int32_t restrict_to = number;
    // The restriction aims the add at the directory; without it the store's list provider could
    // take the certificate.
    ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_PROVIDER, &restrict_to), 0);
    ASSERT_EQ(R_STORE_search_set_field(q.p, R_STORE_FIELD_CERT, ref("leaf3.pem")), 0);
    EXPECT_EQ(R_STORE_search_add(q.p), R_ERROR_NOT_SUPPORTED);
}

TEST_F(StoreDir, ResourceProviderWithoutSourcesAnswersFromItsCacheOnly) {
    R_STORE_PROVIDER_SETTINGS set{};
    set.kind = R_STORE_PROVIDER_RESOURCE;
    const unsigned char sel[] = {'s', 'r', 'c'};
    // The item carries its own length, 3, so the selector needs no terminating zero.
    set.select2 = R_ITEM{sizeof sel, const_cast<unsigned char*>(sel)};
    ASSERT_EQ(R_CERT_STORE_CTX_ctrl(store_, R_STORE_CTRL_ADD_PROVIDER, &set), 0);
    int v = -1;
    // The third argument picks the direction: 0 reads the value into v, 1 stores the one passed
    // in. Entry 301 starts as 1 and is set to 0 further down.
    ASSERT_EQ(r_store_provider_info(store_, set.number, 0, 301, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(r_store_provider_info(store_, set.number, 0, 1, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(r_store_provider_info(store_, set.number, 0, 7, &v), R_ERROR_BAD_TYPE);
    storetest::Name n{name_of("leaf1.pem")};
    EXPECT_TRUE(subjects(R_STORE_KIND_SUBJECT, n.p).empty());
    R_PKEY* key = nullptr;
    ASSERT_EQ(R_CERT_get_pkey(cert("leaf1.pem"), 0, &key), 0);
    R_STORE_CRITERIA c{};
    c.mask = 0xffff;
    c.data = key;
    EXPECT_TRUE(results(R_STORE_KIND_PUBLIC_KEY, c).empty());
    int off = 0;
    ASSERT_EQ(r_store_provider_info(store_, set.number, 1, 301, &off), 0);
    ASSERT_EQ(r_store_provider_info(store_, set.number, 0, 301, &v), 0);
    EXPECT_EQ(v, 0);
    // The answer stays empty with entry 301 at 0, just as it was with 1.
    EXPECT_TRUE(results(R_STORE_KIND_PUBLIC_KEY, c).empty());
    R_PKEY_free(key);
    /* the list provider still answers beside it */
    add("leaf1.pem");
    // The same name found nothing before the add, so the hit comes from the list provider.
    EXPECT_EQ(subjects(R_STORE_KIND_SUBJECT, n.p), std::vector<std::string>{der_hex("leaf1.pem")});
}

}  // namespace
