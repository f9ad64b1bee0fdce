// DH keys in their X9.42 and traditional forms against openssl: X9.42
// domain parameters read and written under their own PEM label, X9.42 keys
// in PKCS#8 and public key info, and the DH key structures {p, q, g, y, x}
// and {p, q, g, y} checked field by field against openssl's key.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

using namespace pkeytest;

namespace {

// Checks the toolkit's DH key reading and writing with openssl as the reference. The suite makes
// one set of X9.42 parameters and one key over them with the openssl command, and the tests share
// these files through static members. A typical test reads such a file through read_pem, writes
// the key again with der_of or pem_of, and compares the bytes with openssl's output or has openssl
// read them back. Where y is needed it has to be added to the key first, by add_public_value,
// since the private key file does not supply it.
class PkeyDh : public KeyFixture {
protected:
    // X9.42 parameters (1024-bit p, 160-bit q, with seed and counter) and a
    // key over them, made once by openssl for the suite.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        params_ = dir_->file("dhx.pem");
        key_ = dir_->file("dhxkey.pem");
        // The && stops at the first failure, so no key is attempted over parameters that were not
        // made. The outcome is kept in ok_ and reported by SetUp.
        ok_ = openssl(
                  "genpkey -genparam -algorithm DHX -pkeyopt dh_paramgen_prime_len:1024 "
                  "-pkeyopt dh_paramgen_subprime_len:160 -out " +
                  params_) &&
              openssl("genpkey -paramfile " + params_ + " -out " + key_);
    }
    static void TearDownTestSuite() { delete dir_; }
    // Repeats the suite's outcome in each test, so a failed openssl run shows up as that and not
    // as a puzzling parse error further on.
    void SetUp() override {
        KeyFixture::SetUp();
        ASSERT_TRUE(ok_) << "openssl made the parameters and the key";
    }

    // Returns the library's status rather than asserting, so a test can expect a given result. The
    // type is what the caller allows: with R_PKEY_TYPE_ANY the PEM text itself has to settle it.
    int read_pem(const std::string& text, int parts, int type, Key* key) {
        biotest::BioRef in(mem_bio(text));
        return R_PKEY_from_bio(in.get(), ctx, nullptr, parts, type, R_PKEY_FL_PEM, key->out());
    }
    std::string der_of(R_PKEY* key, int format, int parts) { return key_der(key, format, parts); }
    std::string pem_of(R_PKEY* key, int format, int parts) { return key_pem(key, format, parts); }
    std::string tmp(const std::string& name) { return dir_->file(name); }

    static TempDir* dir_;
    static std::string params_, key_;
    static bool ok_;
};
TempDir* PkeyDh::dir_ = nullptr;
std::string PkeyDh::params_, PkeyDh::key_;
bool PkeyDh::ok_ = false;

// The INTEGERs of a DER SEQUENCE, as openssl reads them.
std::vector<std::string> integers_of(const std::string& der) {
    // Oddities go into the result as words instead of ending the parse. Such words never equal a
    // hex number, so a comparison with the expected fields fails and prints what was found.
    std::vector<std::string> out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // The d2i call moves p past what it consumed; the check below compares p with the end of the
    // input.
    STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    if (!seq) return out;
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) out.push_back("trailing bytes");
    for (int i = 0; i < sk_ASN1_TYPE_num(seq); ++i) {
        const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
        // The placeholder keeps the later elements at their own index, so a mismatch is shown at
        // the right position.
        if (t->type != V_ASN1_INTEGER) {
            out.push_back("not an INTEGER");
            continue;
        }
        // With a null second argument a new BIGNUM is allocated, which is freed below. BN_bn2hex
        // is also what ossl_field uses, so the two sides can be compared as plain strings.
        BIGNUM* bn = ASN1_INTEGER_to_BN(t->value.integer, nullptr);
        char* hex = BN_bn2hex(bn);
        out.push_back(hex);
        OPENSSL_free(hex);
        BN_free(bn);
    }
    // Frees the elements together with the stack; sk_ASN1_TYPE_free would free the stack alone.
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// A field of openssl's key in hex.
std::string ossl_field(EVP_PKEY* pkey, const char* name) {
    // Starting from null makes openssl allocate the number, so it has to be freed here. A field
    // the key lacks gives "absent", which no hex string equals.
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey, name, &bn)) return "absent";
    char* hex = BN_bn2hex(bn);
    std::string s(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
}

// openssl's key from a PEM file (the caller frees it).
EVP_PKEY* ossl_key(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return pkey;
}

// A DH private key in PKCS#8 holds x alone; its public value comes from
// openssl's key.
void add_public_value(R_PKEY* key, const std::string& path) {
    // The gtest ASSERT macros need a function returning void, and a failure leaves this helper
    // only, not the test that called it.
    EVP_PKEY* pkey = ossl_key(path);
    ASSERT_NE(pkey, nullptr);
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, &bn), 1);
    // BN_num_bytes gives the shortest length, so y is set big-endian without leading zero bytes.
    Bytes y(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, y.data());
    BN_free(bn);
    EVP_PKEY_free(pkey);
    R_ITEM v = item_of(y);
    ASSERT_EQ(R_PKEY_set_info(key, R_PKEY_INFO_ID_DH_PUB_KEY, &v), 0);
}

TEST_F(PkeyDh, X942ParametersBothWays) {
    Key k;
    // Neither the part nor the type is narrowed here, so the request gives no hint that the block
    // holds DH parameters.
    ASSERT_EQ(read_pem(read_file(params_), R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &k), 0)
        << "the X9.42 label names parameters";
    EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_DH);
    R_ITEM q = {0, nullptr}, seed = {0, nullptr}, y = {0, nullptr};
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DH_FACTOR, &q), 0);
    // 160 bits of q are 20 bytes, and the seed below has the same length.
    EXPECT_EQ(q.len, 20u);
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DH_SEED, &seed), 0);
    EXPECT_EQ(seed.len, 20u);
    // Parameters carry no public value, so asking for one has to fail.
    EXPECT_NE(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DH_PUB_KEY, &y), 0);
    // Starting at -1 makes the range check fail if the call reports success without storing a
    // counter.
    int32_t counter = -1;
    EXPECT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DH_COUNTER, &counter), 0);
    EXPECT_GE(counter, 0);
    /* The DER and PEM written equal openssl's own. */
    const std::string der = tmp("dhx.der"), pem = tmp("dhx.openssl.pem");
    ASSERT_TRUE(openssl("dhparam -in " + params_ + " -outform DER -out " + der));
    ASSERT_TRUE(openssl("pkeyparam -in " + params_ + " -out " + pem));
    EXPECT_EQ(der_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), read_file(der));
    const std::string ours = tmp("dhx.ours.pem");
    // Goes through a file because the two openssl commands below read it from disk.
    write_file(ours, pem_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS));
    EXPECT_EQ(read_file(ours), read_file(pem));
    EXPECT_TRUE(openssl("pkeyparam -noout -in " + ours));
    EXPECT_TRUE(openssl("dhparam -noout -in " + ours));
    /* The same DER from a DER stream. */
    Key d;
    biotest::BioRef in(mem_bio(read_file(der)));
    // DER has no label to go by, so the part and the type are named in the request, and the flags
    // leave out R_PKEY_FL_PEM.
    ASSERT_EQ(R_PKEY_from_bio(in.get(), ctx, nullptr, R_PKEY_PART_PARAMS, R_PKEY_TYPE_DH, 0, d.out()), 0);
    EXPECT_EQ(der_of(d.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), read_file(der));
}

TEST_F(PkeyDh, ParametersWithoutSubgroupKeepTheirLabel) {
    const std::string pem = tmp("dh3.pem");
    // For the plain DH algorithm openssl writes a named group as p and g without q, which is the
    // case this test needs.
    ASSERT_TRUE(openssl("genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + pem));
    Key k;
    ASSERT_EQ(read_pem(read_file(pem), R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &k), 0);
    // rfind with start 0 can match only at the beginning, so a result of 0 means that the text
    // starts with this label.
    EXPECT_EQ(pem_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS).rfind("-----BEGIN DH PARAMETERS-----", 0),
              0u);
    /* A named group carries its subgroup order: X9.42, which openssl reads. */
    const std::string name = "dh://ffdhe2048";
    const R_RES_NAME n = {name.c_str(), static_cast<uint16_t>(name.size() + 1), 1};
    Key g;
    ASSERT_EQ(r_pkey_from_source(ctx, nullptr, &n, R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, 0, g.out()), 0);
    const std::string ours = tmp("group.pem");
    write_file(ours, pem_of(g.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS));
    EXPECT_EQ(read_file(ours).rfind("-----BEGIN X9.42 DH PARAMETERS-----", 0), 0u);
    EXPECT_TRUE(openssl("pkeyparam -noout -in " + ours));
}

TEST_F(PkeyDh, X942KeysInPkcs8AndPublicKeyInfo) {
    // One output form, described twice: args is the openssl command that makes the reference file,
    // format and parts request the same output from the toolkit.
    struct DhForm {
        const char* name;
        const char* args;
        int format, parts;
    };
    const DhForm forms[] = {
        {"pkcs8", "pkcs8 -topk8 -nocrypt -outform DER", R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE},
        {"spki", "pkey -pubout -outform DER", R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC},
    };
    Key k;
    ASSERT_EQ(read_pem(read_file(key_), R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &k), 0);
    EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_DH);
    // Has to come before the loop, because the spki row writes y.
    add_public_value(k.get(), key_);
    for (const DhForm& f : forms) {
        SCOPED_TRACE(f.name);
        const std::string der = tmp(std::string(f.name) + ".der");
        ASSERT_TRUE(openssl(std::string(f.args) + " -in " + key_ + " -out " + der));
        EXPECT_EQ(der_of(k.get(), f.format, f.parts), read_file(der));
        const std::string ours = tmp(std::string(f.name) + ".ours.pem");
        write_file(ours, pem_of(k.get(), f.format, f.parts));
        // The pkey command expects a private key unless -pubin is given, so the public form needs
        // the extra option.
        EXPECT_TRUE(
            openssl(std::string(f.parts == R_PKEY_PART_PUBLIC ? "pkey -pubin" : "pkey") + " -noout -in " + ours))
            << "openssl reads the written key";
    }
}

TEST_F(PkeyDh, TraditionalKeyStructures) {
    Key k;
    ASSERT_EQ(read_pem(read_file(key_), R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &k), 0);
    add_public_value(k.get(), key_);
    EVP_PKEY* pkey = ossl_key(key_);
    ASSERT_NE(pkey, nullptr);
    // The values are copied out as strings, so openssl's key can be freed before the loop.
    const std::string p = ossl_field(pkey, OSSL_PKEY_PARAM_FFC_P), q = ossl_field(pkey, OSSL_PKEY_PARAM_FFC_Q),
                      g = ossl_field(pkey, OSSL_PKEY_PARAM_FFC_G), y = ossl_field(pkey, OSSL_PKEY_PARAM_PUB_KEY),
                      x = ossl_field(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    EVP_PKEY_free(pkey);
    struct Case {
        const char* what;
        int parts;
        std::vector<std::string> fields;
    };
    // The order matters as much as the values: q stands before g, and in the private form y stands
    // before x.
    const Case cases[] = {
        {"private", R_PKEY_PART_PRIVATE, {p, q, g, y, x}},
        {"public", R_PKEY_PART_PUBLIC, {p, q, g, y}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string der = der_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, c.parts);
        EXPECT_EQ(integers_of(der), c.fields) << "openssl reads the fields in order";
        /* Read back as a DH key of that form, it equals the key. */
        Key back;
        unsigned int used = 0;
        // The DER is a bare SEQUENCE of INTEGERs without an algorithm identifier, so the caller
        // has to say that it is a DH key.
        ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, R_PKEY_FL_DEFAULT, R_PKEY_TYPE_DH,
                                        static_cast<unsigned int>(der.size()),
                                        reinterpret_cast<const unsigned char*>(der.data()), &used, back.out()),
                  0);
        // The reader reports how many bytes it took; equality means that nothing of the structure
        // was left over.
        EXPECT_EQ(used, der.size());
        EXPECT_EQ(der_of(back.get(), R_PKEY_FORMAT_TRADITIONAL, c.parts), der);
        EXPECT_EQ(R_PKEY_cmp(back.get(), k.get(), R_PKEY_CMP_PUBLIC), 0);
        // The public structure has no x, so the private halves can be compared only after reading
        // the private one.
        if (c.parts == R_PKEY_PART_PRIVATE) {
            EXPECT_EQ(R_PKEY_cmp(back.get(), k.get(), R_PKEY_CMP_PRIVATE), 0);
        }
        /* No PEM label names these structures: they are not written as
         * parameters. */
        biotest::BioRef out(R_BIO_new_mem());
        EXPECT_EQ(R_PKEY_to_pem_bio(k.get(), out.get(), R_PKEY_FORMAT_TRADITIONAL, c.parts, nullptr),
                  R_ERROR_NOT_SUPPORTED);
        // The refusal has to come before any output, so the BIO holds not even a header line.
        EXPECT_TRUE(biotest::held(out.get()).empty());
    }
    /* Untyped keys are not read from the DH structures. */
    const std::string der = der_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE);
    Key any;
    unsigned int used = 0;
    EXPECT_NE(
        R_PKEY_from_binary_ef(ctx, nullptr, R_PKEY_FL_DEFAULT, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()),
                              reinterpret_cast<const unsigned char*>(der.data()), &used, any.out()),
        0);
    /* A key without its subgroup order has no such structure. */
    const std::string pem = tmp("plain.pem"), plain = tmp("plainkey.pem");
    ASSERT_TRUE(openssl("genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + pem));
    ASSERT_TRUE(openssl("genpkey -paramfile " + pem + " -out " + plain));
    Key nq;
    ASSERT_EQ(read_pem(read_file(plain), R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &nq), 0);
    // With y added, q is the one field of the structure still missing, so the refusal below can be
    // put down to it.
    add_public_value(nq.get(), plain);
    unsigned int len = 0;
    // No output buffer is passed, yet the call fails instead of reporting a length.
    EXPECT_NE(R_PKEY_to_binary(nq.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE, 0, nullptr, &len), 0);
}

TEST_F(PkeyDh, ParametersBlockIsNeverReadAsAKey) {
    /* X9.42 parameters with j: four INTEGERs, as many as the DH public
     * structure has; under a parameters label they stay parameters. */
    Key k;
    ASSERT_EQ(read_pem(read_file(params_), R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &k), 0);
    // An arbitrary five-byte value, far shorter than the real cofactor of a 1024-bit p and a
    // 160-bit q. The test compares bytes only.
    const Bytes j = from_hex("0123456789");
    R_ITEM jv = item_of(j);
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_DH_SUBGROUP_FACTOR, &jv), 0);
    // X9.42 puts the seed and counter in a nested SEQUENCE after j. Without the seed that element
    // is not written, and p, g, q, j remain.
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_REMOVE, std::vector<int32_t>{R_PKEY_INFO_ID_DH_SEED}.data()), 0);
    const std::string pem = pem_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS);
    Key back;
    // All parts and types are allowed, so the label is what keeps the block from being taken for a
    // key.
    ASSERT_EQ(read_pem(pem, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &back), 0);
    R_ITEM got = {0, nullptr}, y = {0, nullptr};
    ASSERT_EQ(R_PKEY_get_info(back.get(), R_PKEY_INFO_ID_DH_SUBGROUP_FACTOR, &got), 0);
    EXPECT_EQ(bytes_of(got), j);
    // j stands where the public structure has y, so a misreading would show up as a public value.
    EXPECT_NE(R_PKEY_get_info(back.get(), R_PKEY_INFO_ID_DH_PUB_KEY, &y), 0);
}

}  // namespace
