// Key sources: named curves, DH groups and DSA sets by name, key files by
// path (links not followed), and names no source takes.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

#include <unistd.h>

using namespace pkeytest;

namespace {

class PkeySource : public KeyFixture {
protected:
    // Calls the internal source lookup directly with an 8-bit name. The status is returned
    // unchecked, because the tests tell NOT_FOUND (a source takes the scheme but has no such
    // entry) from NOT_SUPPORTED (the scheme or the requested part is not served).
    int open(const std::string& name, int parts, int type, Key* key, int flags = 0) {
        const R_RES_NAME n = name8(name);
        return r_pkey_from_source(ctx, nullptr, &n, parts, type, flags, key->out());
    }
    TempDir dir;
};

TEST_F(PkeySource, NamedCurvesInAnyCase) {
    for (const char* name : {"ecc://NIST_P256", "ecc://nist_p256"}) {
        Key k;
        ASSERT_EQ(open(name, R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &k), 0) << name;
        int32_t curve = 0;
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &curve), 0);
        EXPECT_EQ(curve, 4122);
        EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_ECC);
    }
    Key k;
    EXPECT_EQ(open("ecc://no_such_curve", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &k), R_ERROR_NOT_FOUND);
    // A curve name stands for parameters, so asking it for a private key is refused although the
    // name itself is known.
    EXPECT_EQ(open("ecc://NIST_P256", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, &k), R_ERROR_NOT_SUPPORTED);
}

TEST_F(PkeySource, DhGroupsByName) {
    Key k;
    ASSERT_EQ(open("dh://modp2048", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &k), 0);
    int32_t group = 0, s = 0;
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &group), 0);
    // 14 is the number IKE gives the 2048-bit MODP group; the key answers with it as its named
    // parameters.
    EXPECT_EQ(group, 14);
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_STRENGTH, &s), 0);
    EXPECT_EQ(s, 112);
    Key other;
    EXPECT_EQ(open("dh://modp2048", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, &other), R_ERROR_NOT_SUPPORTED);
    // One letter too many must not match: names are compared whole, not by prefix.
    EXPECT_EQ(open("dh://modp2048x", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &other), R_ERROR_NOT_FOUND);
    EXPECT_EQ(open("xyz://modp2048", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &other), R_ERROR_NOT_SUPPORTED)
        << "no source takes another scheme";
    /* A 16-bit name. */
    const std::u16string wide = u"dh://ffdhe3072";
    // The length is in bytes and counts the terminator: 14 characters plus one, times two, is 30.
    // The last member is the width of a character, 2 here.
    const R_RES_NAME n = {wide.c_str(), static_cast<uint16_t>((wide.size() + 1) * 2), 2};
    Key w;
    ASSERT_EQ(r_pkey_from_source(ctx, nullptr, &n, R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, 0, w.out()), 0);
    ASSERT_EQ(R_PKEY_get_info(w.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &group), 0);
    EXPECT_EQ(group, 257);
    /* The group's parameters are those openssl knows by the same name. */
    const std::string der = dir.file("g.der"), pem = dir.file("g.pem");
    ASSERT_TRUE(openssl("genpkey -genparam -algorithm DH -pkeyopt group:modp_2048 -out " + pem));
    // dhparam rewrites the PEM as DER, so that the raw bytes of the prime can be searched for
    // without parsing the structure.
    ASSERT_TRUE(openssl("dhparam -in " + pem + " -outform DER -out " + der));
    R_ITEM p = {0, nullptr};
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DH_PRIME_MOD, &p), 0);
    EXPECT_NE(read_file(der).find(std::string(reinterpret_cast<const char*>(p.data), p.len)), std::string::npos);
}

TEST_F(PkeySource, KeyFilesByPathAndNoLinks) {
    const std::string key = dir.file("key.pem"), link = dir.file("link.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
    for (const std::string& name : {key, "file://" + key}) {
        Key k;
        ASSERT_EQ(open(name, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &k, R_PKEY_FL_PEM), 0) << name;
        EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_ECC);
    }
    // The link points at the key that was just read with success, so the refusal below can come
    // from the link alone.
    ASSERT_EQ(symlink(key.c_str(), link.c_str()), 0);
    Key k;
    EXPECT_EQ(open(link, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &k, R_PKEY_FL_PEM), R_ERROR_NOT_FOUND)
        << "a symbolic link is not followed";
    EXPECT_EQ(open(dir.file("absent.pem"), R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &k, R_PKEY_FL_PEM), R_ERROR_NOT_FOUND);
    EXPECT_EQ(open("pkey://vault/key1", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, &k), R_ERROR_NOT_SUPPORTED)
        << "the crypto list has no key locator source";
}

// The suite list holds the key locator: a locator name is taken, and without
// a resolution provider the key is not found.
class PkeySourceSuiteList : public PkeySource {
protected:
    // Replaces the list the fixture supplies, so the inherited open runs unchanged against the
    // default list.
    R_RES_LIST* public_list() override { return R_RES_LIST_get_default(); }
};

TEST_F(PkeySourceSuiteList, LocatorWithoutResolutionProvider) {
    Key k;
    // The same name gives NOT_SUPPORTED in the PkeySource test above. NOT_FOUND here shows that a
    // source took the scheme and then could not resolve the key.
    EXPECT_EQ(open("pkey://vault/key1", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, &k), R_ERROR_NOT_FOUND);
    ASSERT_EQ(open("ecc://NIST_P256", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &k), 0);
    EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_ECC);
}

}  // namespace

#include <openssl/bn.h>

namespace {

// Reads the item as an unsigned big-endian number into a new BIGNUM, which the caller releases
// with BN_free.
BIGNUM* bn_of(const R_ITEM& v) { return BN_bin2bn(v.data, static_cast<int>(v.len), nullptr); }

TEST_F(PkeySource, DsaSetsAreValidDomainParameters) {
    // Expected sizes of p and q in bits, and the digest id that the set must report.
    struct Case {
        const char* name;
        int pbits, qbits;
        int32_t digest;
    };
    const Case cases[] = {{"dsa://fips1863_1024_160", 1024, 160, 64},
                          {"dsa://fips1863_2048_224", 2048, 224, 165},
                          {"dsa://fips1863_2048_256", 2048, 256, 162},
                          {"dsa://fips1863_3072_256", 3072, 256, 163}};
    BN_CTX* bctx = BN_CTX_new();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Key k;
        ASSERT_EQ(open(c.name, R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &k), 0);
        EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_DSA);
        int32_t named = 0, digest = 0, s = 0;
        // Unlike the curves and DH groups, which answer with an id here.
        EXPECT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &named), R_ERROR_NOT_FOUND)
            << "a DSA set loads its values only";
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DSA_DIGEST, &digest), 0);
        EXPECT_EQ(digest, c.digest);
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_STRENGTH, &s), 0);
        EXPECT_EQ(s, R_PKEY_strength_bits(c.pbits, c.qbits));
        R_ITEM p = {0, nullptr}, q = {0, nullptr}, g = {0, nullptr}, seed = {0, nullptr};
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DSA_PRIME, &p), 0);
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DSA_SUBPRIME, &q), 0);
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DSA_BASE, &g), 0);
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DSA_SEED, &seed), 0);
        // For the 160-bit set the seed is 20 bytes, and 20 * 8 = 160.
        EXPECT_EQ(seed.len * 8, static_cast<unsigned int>(c.qbits)) << "the seed is as long as q";
        // pm1 is a copy because BN_sub_word changes its argument, and P is still needed unchanged
        // as the modulus for the power below.
        BIGNUM *P = bn_of(p), *Q = bn_of(q), *G = bn_of(g), *r = BN_new(), *pm1 = BN_dup(P);
        EXPECT_EQ(BN_num_bits(P), c.pbits);
        EXPECT_EQ(BN_num_bits(Q), c.qbits);
        // BN_check_prime gives 1 for a probable prime, 0 for a composite and -1 on error, so the
        // result is compared with 1 instead of being taken as a truth value.
        EXPECT_EQ(BN_check_prime(P, bctx, nullptr), 1);
        EXPECT_EQ(BN_check_prime(Q, bctx, nullptr), 1);
        BN_sub_word(pm1, 1);
        BN_mod(r, pm1, Q, bctx);
        EXPECT_TRUE(BN_is_zero(r)) << "q divides p - 1";
        // As q is prime, g^q = 1 leaves order q or order 1, and the check that G is not 1 rules
        // out the latter. With p = 23, q = 11, g = 2: 22 mod 11 = 0 and 2^11 mod 23 = 1.
        BN_mod_exp(r, G, Q, P, bctx);
        EXPECT_TRUE(BN_is_one(r)) << "g has order q";
        EXPECT_FALSE(BN_is_one(G));
        BN_free(P);
        BN_free(Q);
        BN_free(G);
        BN_free(r);
        BN_free(pm1);
        /* openssl reads and checks the written parameters. */
        const std::string out = dir.file("dsa.pem");
        biotest::BioRef bio(R_BIO_new_mem());
        // The traditional form with the parameter part alone, which is what pkeyparam reads.
        ASSERT_EQ(R_PKEY_to_pem_bio(k.get(), bio.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS, nullptr), 0);
        write_file(out, biotest::held(bio.get()));
        EXPECT_TRUE(openssl("pkeyparam -check -noout -in " + out));
    }
    BN_CTX_free(bctx);
}

}  // namespace
