// Key sources: named curves, DH groups and DSA sets by name, key files by
// path (links not followed), and names no source takes.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

#include <unistd.h>

using namespace pkeytest;

namespace {

R_RES_NAME name8(const std::string &s)
{
    return R_RES_NAME{s.c_str(), static_cast<uint16_t>(s.size() + 1), 1};
}

class PkeySource : public KeyFixture {
protected:
    int open(const std::string &name, int parts, int type, Key *key, int flags = 0)
    {
        const R_RES_NAME n = name8(name);
        return r_pkey_from_source(ctx, nullptr, &n, parts, type, flags, key->out());
    }
    TempDir dir;
};

TEST_F(PkeySource, NamedCurvesInAnyCase)
{
    for (const char *name : {"ecc://NIST_P256", "ecc://nist_p256"}) {
        Key k;
        ASSERT_EQ(open(name, R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &k), 0) << name;
        int32_t curve = 0;
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &curve), 0);
        EXPECT_EQ(curve, 4122);
        EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_ECC);
    }
    Key k;
    EXPECT_EQ(open("ecc://no_such_curve", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &k), R_ERROR_NOT_FOUND);
    EXPECT_EQ(open("ecc://NIST_P256", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, &k), R_ERROR_NOT_SUPPORTED);
}

TEST_F(PkeySource, DhGroupsByName)
{
    Key k;
    ASSERT_EQ(open("dh://modp2048", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &k), 0);
    int32_t group = 0, s = 0;
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &group), 0);
    EXPECT_EQ(group, 14);
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_STRENGTH, &s), 0);
    EXPECT_EQ(s, 112);
    Key other;
    EXPECT_EQ(open("dh://modp2048", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, &other), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(open("dh://modp2048x", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &other), R_ERROR_NOT_FOUND);
    EXPECT_EQ(open("xyz://modp2048", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &other), R_ERROR_NOT_SUPPORTED)
        << "no source takes another scheme";
    /* A 16-bit name. */
    const std::u16string wide = u"dh://ffdhe3072";
    const R_RES_NAME n = {wide.c_str(), static_cast<uint16_t>((wide.size() + 1) * 2), 2};
    Key w;
    ASSERT_EQ(r_pkey_from_source(ctx, nullptr, &n, R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, 0, w.out()), 0);
    ASSERT_EQ(R_PKEY_get_info(w.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &group), 0);
    EXPECT_EQ(group, 257);
    /* The group's parameters are those openssl knows by the same name. */
    const std::string der = dir.file("g.der"), pem = dir.file("g.pem");
    ASSERT_TRUE(openssl("genpkey -genparam -algorithm DH -pkeyopt group:modp_2048 -out " + pem));
    ASSERT_TRUE(openssl("dhparam -in " + pem + " -outform DER -out " + der));
    R_ITEM p = {0, nullptr};
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DH_PRIME_MOD, &p), 0);
    EXPECT_NE(read_file(der).find(std::string(reinterpret_cast<const char *>(p.data), p.len)), std::string::npos);
}

TEST_F(PkeySource, KeyFilesByPathAndNoLinks)
{
    const std::string key = dir.file("key.pem"), link = dir.file("link.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
    for (const std::string &name : {key, "file://" + key}) {
        Key k;
        ASSERT_EQ(open(name, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &k, R_PKEY_FL_PEM), 0) << name;
        EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_ECC);
    }
    ASSERT_EQ(symlink(key.c_str(), link.c_str()), 0);
    Key k;
    EXPECT_EQ(open(link, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &k, R_PKEY_FL_PEM), R_ERROR_NOT_FOUND)
        << "a symbolic link is not followed";
    EXPECT_EQ(open(dir.file("absent.pem"), R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &k, R_PKEY_FL_PEM), R_ERROR_NOT_FOUND);
    EXPECT_EQ(open("pkey://vault/key1", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, &k), R_ERROR_NOT_FOUND)
        << "no resolution provider is registered";
}

} // namespace
