// DH and DSA private keys read from PKCS#8, which carries no public value:
// the key computes y = g^x mod p when it is read, and what it answers and
// writes equals openssl's public key. Domain values unfit for the
// computation are refused.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

using namespace pkeytest;

namespace {

class PkeyPublicValue : public KeyFixture {
public:
    // The type is left open, so it has to be found from the data; pem chooses between the PEM flag
    // and no flags. The key goes out through key->out() and the status comes back for the test to
    // judge.
    int read(const std::string& path, bool pem, Key* key) {
        biotest::BioRef in(mem_bio(read_file(path)));
        return R_PKEY_from_bio(in.get(), ctx, nullptr, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, pem ? R_PKEY_FL_PEM : 0,
                               key->out());
    }
    TempDir dir;
};

struct Kind {
    const char* name;
    const char* paramgen;  // openssl genpkey arguments that make the parameters
    int type;
    // Item id under which a key of this type answers its y; DH and DSA use different ones.
    int public_id;
};

const Kind kKinds[] = {
    {"DH named group", "-genparam -algorithm DH -pkeyopt group:ffdhe2048", R_PKEY_TYPE_DH, R_PKEY_INFO_ID_DH_PUB_KEY},
    {"X9.42 DH", "-genparam -algorithm DHX -pkeyopt dh_rfc5114:2", R_PKEY_TYPE_DH, R_PKEY_INFO_ID_DH_PUB_KEY},
    {"DSA", "-genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024", R_PKEY_TYPE_DSA, R_PKEY_INFO_ID_DSA_PUB_KEY},
};

TEST_F(PkeyPublicValue, Pkcs8KeysGetTheirPublicValue) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        // The paths are the same for each kind, so a later round overwrites the files of an
        // earlier one. Keys are compared within their own round.
        const std::string params = dir.file("params.pem"), key = dir.file("key.pem");
        const std::string p8 = dir.file("key.p8"), spki = dir.file("spki.der");
        ASSERT_TRUE(openssl(std::string("genpkey ") + k.paramgen + " -out " + params));
        ASSERT_TRUE(openssl("genpkey -paramfile " + params + " -out " + key));
        ASSERT_TRUE(openssl("pkcs8 -topk8 -nocrypt -outform DER -in " + key + " -out " + p8));
        ASSERT_TRUE(openssl("pkey -pubout -outform DER -in " + key + " -out " + spki));
        // genpkey writes PKCS#8 as PEM, so key.pem and key.p8 hold the same structure in two
        // wrappings, and both must lead to the same y.
        for (bool pem : {false, true}) {
            SCOPED_TRACE(pem ? "PEM" : "DER");
            Key ours;
            ASSERT_EQ(read(pem ? key : p8, pem, &ours), 0);
            EXPECT_EQ(R_PKEY_get_type(ours.get()), k.type);
            R_ITEM y = {0, nullptr};
            ASSERT_EQ(R_PKEY_get_info(ours.get(), k.public_id, &y), 0) << "the public value is there";
            // The SubjectPublicKeyInfo holds y itself, so equal bytes show that the computed value
            // is right and not merely present.
            EXPECT_EQ(key_der(ours.get(), R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC), read_file(spki))
                << "the public key equals openssl's";
            EXPECT_EQ(key_der(ours.get(), R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE), read_file(p8))
                << "the private key is written as it was read";
        }
    }
}

// Keys whose domain values cannot give a sound public value are refused
// when read.
TEST_F(PkeyPublicValue, UnfitDomainValuesAreRefused) {
    const std::string params = dir.file("params.pem"), key = dir.file("key.pem"), p8 = dir.file("key.p8");
    // These parameters carry q, which the row "private value q" and the factor field need.
    ASSERT_TRUE(openssl("genpkey -genparam -algorithm DHX -pkeyopt dh_rfc5114:2 -out " + params));
    ASSERT_TRUE(openssl("genpkey -paramfile " + params + " -out " + key));
    ASSERT_TRUE(openssl("pkcs8 -topk8 -nocrypt -outform DER -in " + key + " -out " + p8));
    Key good;
    ASSERT_EQ(read(p8, false, &good), 0);
    auto value = [&](int id) {
        R_ITEM v = {0, nullptr};
        EXPECT_EQ(R_PKEY_get_info(good.get(), id, &v), 0) << id;
        return bytes_of(v);
    };
    const Bytes p = value(R_PKEY_INFO_ID_DH_PRIME_MOD), q = value(R_PKEY_INFO_ID_DH_FACTOR);
    const Bytes g = value(R_PKEY_INFO_ID_DH_GENERATOR), x = value(R_PKEY_INFO_ID_DH_PRIV_KEY);
    // An empty p would make p.size() - 1 wrap around to a huge index.
    ASSERT_FALSE(p.empty());
    const size_t last = p.size() - 1;
    Bytes p_minus_1 = p;
    // Flipping the lowest bit of an odd number subtracts one without a borrow: 23 (10111) becomes
    // 22 (10110). p_even holds the same bytes but takes the place of the modulus instead of the
    // generator.
    p_minus_1.at(last) ^= 0x01;  // p is odd
    Bytes p_even = p;
    p_even.at(last) ^= 0x01;
    struct Case {
        const char* what;
        Bytes p, g, x;
    };
    // Small numbers show why, with p = 23, q = 11, g = 2. Generator 1 gives y = 1 whatever x is;
    // generator 22 gives 22 or 1, as 22^2 = 484 = 21 * 23 + 1; x = 0 gives 1; x = 11 gives 2^11 =
    // 2048 = 89 * 23 + 1, so 1 again. An even modulus of this size is no prime.
    const Case cases[] = {
        {"generator 1", p, {0x01}, x}, {"generator p - 1", p, p_minus_1, x}, {"private value 0", p, g, {0x00}},
        {"private value q", p, g, q},  {"even prime", p_even, g, x},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Key k(new_key(R_PKEY_TYPE_DH));
        for (const auto& f :
             {std::make_pair(R_PKEY_INFO_ID_DH_PRIME_MOD, c.p), std::make_pair(R_PKEY_INFO_ID_DH_FACTOR, q),
              std::make_pair(R_PKEY_INFO_ID_DH_GENERATOR, c.g), std::make_pair(R_PKEY_INFO_ID_DH_PRIV_KEY, c.x)}) {
            R_ITEM v = item_of(f.second);
            // Setting and writing these values has to succeed; the refusal must come from reading
            // the DER back.
            ASSERT_EQ(R_PKEY_set_info(k.get(), f.first, &v), 0);
        }
        const std::string der = key_der(k.get(), R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE);
        ASSERT_FALSE(der.empty());
        Key back;
        unsigned int used = 0;
        EXPECT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()),
                                        reinterpret_cast<const unsigned char*>(der.data()), &used, back.out()),
                  R_ERROR_BAD_DATA);
        // A refused read hands out no key.
        EXPECT_EQ(back.get(), nullptr);
    }
}

}  // namespace
