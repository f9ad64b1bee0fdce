// Key encodings against the openssl tool: keys and parameters that openssl
// makes are read in every form it writes, written back by the toolkit and
// read by openssl again; the DER the toolkit writes equals openssl's own.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

#include <cstring>

using namespace pkeytest;

namespace {

class PkeyCodec : public KeyFixture {
public:
    // Reads a key from a file made by openssl (PEM text or DER).
    int read(const std::string& path, bool pem, int type, Key* key, int parts = R_PKEY_PART_ALL) {
        biotest::BioRef in(mem_bio(read_file(path)));
        return R_PKEY_from_bio(in.get(), ctx, nullptr, parts, type, pem ? R_PKEY_FL_PEM : 0, key->out());
    }
    std::string der_of(R_PKEY* key, int format, int parts) { return key_der(key, format, parts); }
    std::string pem_of(R_PKEY* key, int format, int parts, const char* cipher = nullptr) {
        return key_pem(key, format, parts, cipher);
    }
    TempDir dir;
};

/* Keys over the public crypto context, whose random objects give the IVs
 * of encrypted PEM blocks and encrypted PKCS#8
 * keys. */
class PkeyCodecPublic : public PkeyCodec {
protected:
    bool public_cctx() override { return true; }
};

struct Form {
    const char* name;
    const char* openssl_pem;  // openssl arguments that write the form as PEM from key.pem
    const char* openssl_der;  // the same as DER
    int format;
    int parts;
};

void check_forms(PkeyCodec* t, const std::string& key_pem, int type, const std::vector<Form>& forms) {
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        const std::string pem = t->dir.file(std::string(f.name) + ".pem");
        const std::string der = t->dir.file(std::string(f.name) + ".der");
        ASSERT_TRUE(openssl(std::string(f.openssl_pem) + " -in " + key_pem + " -out " + pem));
        ASSERT_TRUE(openssl(std::string(f.openssl_der) + " -in " + key_pem + " -out " + der));
        for (bool as_pem : {true, false}) {
            Key k;
            ASSERT_EQ(t->read(as_pem ? pem : der, as_pem, type, &k), 0) << (as_pem ? "PEM" : "DER");
            EXPECT_EQ(R_PKEY_get_type(k.get()), type);
            EXPECT_EQ(t->der_of(k.get(), f.format, f.parts), read_file(der)) << "DER equals openssl's";
            if (as_pem) {
                const std::string ours = t->dir.file(std::string(f.name) + ".ours.pem");
                write_file(ours, t->pem_of(k.get(), f.format, f.parts));
                EXPECT_EQ(read_file(ours), read_file(pem)) << "PEM equals openssl's";
            }
        }
    }
}

TEST_F(PkeyCodec, RsaEveryForm) {
    const std::string key = dir.file("key.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key));
    check_forms(
        this, key, R_PKEY_TYPE_RSA,
        {
            {"pkcs8", "pkey", "pkcs8 -topk8 -nocrypt -outform DER", R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE},
            {"traditional", "rsa -traditional", "rsa -traditional -outform DER", R_PKEY_FORMAT_TRADITIONAL,
             R_PKEY_PART_PRIVATE},
            {"spki", "pkey -pubout", "pkey -pubout -outform DER", R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC},
            {"pkcs1pub", "rsa -RSAPublicKey_out", "rsa -RSAPublicKey_out -outform DER", R_PKEY_FORMAT_TRADITIONAL,
             R_PKEY_PART_PUBLIC},
        });
    Key k;
    ASSERT_EQ(read(key, true, R_PKEY_TYPE_ANY, &k), 0) << "PKCS#8 names its own type";
    EXPECT_EQ(R_PKEY_get_size(k.get()), 2048);
    int32_t ok = 0;
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_PUBLIC_CHECK, &ok), 0);
    EXPECT_EQ(ok, 1);
}

TEST_F(PkeyCodec, EcNamedAndExplicitCurves) {
    const std::string key = dir.file("key.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
    check_forms(
        this, key, R_PKEY_TYPE_ECC,
        {
            {"pkcs8", "pkey", "pkcs8 -topk8 -nocrypt -outform DER", R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE},
            {"sec1", "ec", "ec -outform DER", R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE},
            {"spki", "pkey -pubout", "pkey -pubout -outform DER", R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC},
            {"explicit", "ec -param_enc explicit", "ec -param_enc explicit -outform DER", R_PKEY_FORMAT_TRADITIONAL,
             R_PKEY_PART_PRIVATE},
            {"explicit_spki", "ec -param_enc explicit -pubout", "ec -param_enc explicit -pubout -outform DER",
             R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC},
        });
    Key named, expl;
    ASSERT_EQ(read(key, true, R_PKEY_TYPE_ANY, &named), 0);
    ASSERT_TRUE(openssl("ec -param_enc explicit -in " + key + " -out " + dir.file("e.pem")));
    ASSERT_EQ(read(dir.file("e.pem"), true, R_PKEY_TYPE_ANY, &expl), 0);
    int32_t curve = 0, bits = 0, field = -1;
    ASSERT_EQ(R_PKEY_get_info(named.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &curve), 0);
    EXPECT_EQ(curve, 4122);
    EXPECT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &curve), R_ERROR_NOT_FOUND);
    ASSERT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_SIZE, &bits), 0);
    EXPECT_EQ(bits, 256);
    ASSERT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_EC_FIELD_TYPE, &field), 0);
    EXPECT_EQ(field, R_PKEY_EC_FIELD_PRIME);
    EXPECT_NE(R_PKEY_cmp(named.get(), expl.get(), R_PKEY_CMP_PUBLIC), 0) << "only one names its curve";
    R_ITEM a = {0, nullptr}, b = {0, nullptr};
    ASSERT_EQ(R_PKEY_get_info(named.get(), R_PKEY_INFO_ID_EC_PUBLIC, &a), 0);
    ASSERT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_EC_PUBLIC, &b), 0);
    EXPECT_EQ(bytes_of(a), bytes_of(b));
}

// Keys over the named binary curves in their explicit form (trinomial and
// pentanomial bases) in every structure openssl writes, and their explicit
// parameters alone.
TEST_F(PkeyCodec, BinaryFieldExplicitCurves) {
    struct Case {
        const char* curve;
        int32_t degree;
    };
    for (const Case& c : {Case{"sect163k1", 163}, Case{"sect233r1", 233}, Case{"sect283k1", 283},
                          Case{"sect409k1", 409}, Case{"sect571r1", 571}}) {
        SCOPED_TRACE(c.curve);
        const std::string named = dir.file(std::string(c.curve) + ".pem");
        const std::string key = dir.file(std::string(c.curve) + ".explicit.pem");
        ASSERT_TRUE(
            openssl(std::string("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + c.curve + " -out " + named));
        ASSERT_TRUE(openssl("ec -param_enc explicit -in " + named + " -out " + key));
        check_forms(
            this, key, R_PKEY_TYPE_ECC,
            {
                {"pkcs8", "pkey", "pkcs8 -topk8 -nocrypt -outform DER", R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE},
                {"sec1", "ec -param_enc explicit", "ec -param_enc explicit -outform DER", R_PKEY_FORMAT_TRADITIONAL,
                 R_PKEY_PART_PRIVATE},
                {"spki", "pkey -pubout", "pkey -pubout -outform DER", R_PKEY_FORMAT_PUBLIC_KEY_INFO,
                 R_PKEY_PART_PUBLIC},
            });
        Key k, n;
        ASSERT_EQ(read(key, true, R_PKEY_TYPE_ANY, &k), 0);
        ASSERT_EQ(read(named, true, R_PKEY_TYPE_ANY, &n), 0);
        int32_t bits = 0, field = -1;
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_SIZE, &bits), 0);
        EXPECT_EQ(bits, c.degree);
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_FIELD_TYPE, &field), 0);
        EXPECT_EQ(field, R_PKEY_EC_FIELD_BINARY);
        R_ITEM a = {0, nullptr}, b = {0, nullptr};
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_PUBLIC, &a), 0);
        ASSERT_EQ(R_PKEY_get_info(n.get(), R_PKEY_INFO_ID_EC_PUBLIC, &b), 0);
        EXPECT_EQ(bytes_of(a), bytes_of(b));

        // what the toolkit writes openssl reads back to the same key
        const std::string ours = dir.file("ours.pem"), back = dir.file("back.der"), want = dir.file("want.der");
        write_file(ours, pem_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE));
        ASSERT_TRUE(openssl("ec -param_enc explicit -check -in " + ours + " -outform DER -out " + back));
        ASSERT_TRUE(openssl("ec -param_enc explicit -in " + key + " -outform DER -out " + want));
        EXPECT_EQ(read_file(back), read_file(want));

        // the parameters alone, as ecparam writes them
        const std::string params = dir.file("params.pem"), pder = dir.file("params.der");
        ASSERT_TRUE(openssl(std::string("ecparam -name ") + c.curve + " -param_enc explicit -out " + params));
        ASSERT_TRUE(
            openssl(std::string("ecparam -name ") + c.curve + " -param_enc explicit -outform DER -out " + pder));
        Key p;
        ASSERT_EQ(read(pder, false, R_PKEY_TYPE_ANY, &p, R_PKEY_PART_PARAMS), 0);
        EXPECT_EQ(R_PKEY_get_type(p.get()), R_PKEY_TYPE_ECC);
        EXPECT_EQ(der_of(p.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), read_file(pder));
        const std::string pours = dir.file("pours.pem");
        write_file(pours, pem_of(p.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS));
        ASSERT_TRUE(openssl("ecparam -check -in " + pours + " -outform DER -out " + back));
        EXPECT_EQ(read_file(back), read_file(pder));
    }
}

// Explicit binary-field parameters whose field description is malformed are
// refused; none is read past its end. The field id is rebuilt around the
// rest of openssl's sect283k1 parameters.
TEST_F(PkeyCodec, MalformedBinaryFieldParametersAreRefused) {
    const std::string pder = dir.file("params.der");
    ASSERT_TRUE(openssl("ecparam -name sect283k1 -param_enc explicit -outform DER -out " + pder));
    const std::string good = read_file(pder);
    // SEQUENCE(3-octet header) {INTEGER 1, fieldID(39 octets), the rest}
    ASSERT_EQ(good.substr(0, 8), std::string("\x30\x81\xec\x02\x01\x01\x30\x25", 8));
    const std::string rest = good.substr(6 + 39);
    auto tlv = der_tlv;
    auto integer = der_integer;
    const std::string two = tlv(0x06, std::string("\x2a\x86\x48\xce\x3d\x01\x02", 7));
    const std::string prime = tlv(0x06, std::string("\x2a\x86\x48\xce\x3d\x01\x01", 7));
    auto basis = [&](char last) { return tlv(0x06, std::string("\x2a\x86\x48\xce\x3d\x01\x02\x03", 8) + last); };
    auto pp = [&](std::initializer_list<unsigned long> ks) {
        std::string b;
        for (unsigned long k : ks) b += integer(k);
        return tlv(0x30, b);
    };
    auto params = [&](const std::string& field_oid, const std::string& c2) {
        return tlv(0x30, integer(1) + tlv(0x30, field_oid + tlv(0x30, c2)) + rest);
    };
    auto decode = [this](const std::string& d, Key* k) {
        biotest::BioRef in(mem_bio(d));
        return R_PKEY_from_bio(in.get(), ctx, nullptr, R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, 0, k->out());
    };
    const std::string rebuilt = params(two, integer(283) + basis('\x03') + pp({5, 7, 12}));
    ASSERT_EQ(rebuilt, good) << "the rebuilt parameters are openssl's";
    {
        // the largest degree a key may name (a trinomial) is read and written back
        const std::string widest = params(two, integer(32768) + basis('\x02') + integer(1));
        Key k;
        ASSERT_EQ(decode(widest, &k), 0);
        int32_t bits = 0;
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_SIZE, &bits), 0);
        EXPECT_EQ(bits, 32768);
        R_ITEM poly = {0, nullptr};
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_FIELD_INFO, &poly), 0);
        Bytes want(4097, 0);
        want[0] = 0x01;     // x^32768
        want[4096] = 0x03;  // x + 1
        EXPECT_EQ(bytes_of(poly), want);
        EXPECT_EQ(der_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), widest);
    }
    const struct {
        const char* what;
        std::string der;
    } bad[] = {
        {"normal basis", params(two, integer(283) + basis('\x01') + tlv(0x05, ""))},
        {"unknown basis", params(two, integer(283) + basis('\x04') + integer(5))},
        {"pentanomial as one integer", params(two, integer(283) + basis('\x03') + integer(5))},
        {"trinomial as a sequence", params(two, integer(233) + basis('\x02') + pp({74}))},
        {"two middle terms", params(two, integer(283) + basis('\x03') + pp({5, 7}))},
        {"four middle terms", params(two, integer(283) + basis('\x03') + pp({5, 7, 12, 20}))},
        {"a zero exponent", params(two, integer(283) + basis('\x03') + pp({0, 7, 12}))},
        {"exponents out of order", params(two, integer(283) + basis('\x03') + pp({7, 5, 12}))},
        {"a repeated exponent", params(two, integer(283) + basis('\x03') + pp({5, 5, 12}))},
        {"an exponent of the degree", params(two, integer(283) + basis('\x03') + pp({5, 7, 283}))},
        {"an exponent above the degree", params(two, integer(233) + basis('\x02') + integer(300))},
        {"a zero trinomial exponent", params(two, integer(233) + basis('\x02') + integer(0))},
        {"a degree above the largest", params(two, integer(32769) + basis('\x02') + integer(1))},
        {"a five-octet degree", params(two, integer(0x100000001ul) + basis('\x02') + integer(1))},
        {"a negative degree", params(two, tlv(0x02, std::string("\xff\x1b", 2)) + basis('\x02') + integer(1))},
        {"a zero degree", params(two, integer(0) + basis('\x02') + integer(1))},
        {"more after the basis", params(two, integer(283) + basis('\x03') + pp({5, 7, 12}) + integer(1))},
        {"binary parameters under the prime field", params(prime, integer(283) + basis('\x03') + pp({5, 7, 12}))},
        {"an unknown field", params(tlv(0x06, std::string("\x2a\x86\x48\xce\x3d\x01\x03", 7)), integer(283))},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        Key k;
        EXPECT_NE(decode(c.der, &k), 0);
        EXPECT_EQ(k.get(), nullptr);
    }
    for (size_t cut = 1; cut < good.size(); ++cut) {
        Key k;
        EXPECT_NE(decode(good.substr(0, cut), &k), 0) << "cut at " << cut;
    }
    Key k;
    ASSERT_EQ(decode(good, &k), 0);
}

// A key whose explicit binary field has no trinomial or pentanomial basis is
// not written.
TEST_F(PkeyCodec, BinaryFieldWithoutABasisIsNotWritten) {
    const std::string pder = dir.file("params.der");
    ASSERT_TRUE(openssl("ecparam -name sect233r1 -param_enc explicit -outform DER -out " + pder));
    Key k;
    ASSERT_EQ(read(pder, false, R_PKEY_TYPE_ANY, &k, R_PKEY_PART_PARAMS), 0);
    unsigned int len = 0;
    ASSERT_EQ(R_PKEY_to_binary(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS, 0, nullptr, &len), 0);
    const struct {
        const char* what;
        Bytes poly;
    } polys[] = {
        {"four terms", {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}},
        {"no constant term",
         {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}},
        {"a degree other than the size",
         {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"seven terms", {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7f}},
    };
    for (const auto& c : polys) {
        SCOPED_TRACE(c.what);
        Key copy;
        ASSERT_EQ(read(pder, false, R_PKEY_TYPE_ANY, &copy, R_PKEY_PART_PARAMS), 0);
        R_ITEM v = item_of(c.poly);
        ASSERT_EQ(R_PKEY_set_info(copy.get(), R_PKEY_INFO_ID_EC_FIELD_INFO, &v), 0);
        EXPECT_EQ(R_PKEY_to_binary(copy.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS, 0, nullptr, &len),
                  R_ERROR_BAD_DATA);
    }
}

TEST_F(PkeyCodec, DsaKeysAndParameters) {
    const std::string params = dir.file("params.pem"), key = dir.file("key.pem");
    ASSERT_TRUE(openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + params));
    ASSERT_TRUE(openssl("genpkey -paramfile " + params + " -out " + key));
    check_forms(
        this, key, R_PKEY_TYPE_DSA,
        {
            {"pkcs8", "pkey", "pkcs8 -topk8 -nocrypt -outform DER", R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE},
            {"traditional", "dsa", "dsa -outform DER", R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE},
            {"spki", "pkey -pubout", "pkey -pubout -outform DER", R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC},
        });
    const std::string pder = dir.file("params.der");
    ASSERT_TRUE(openssl("pkeyparam -in " + params + " -out " + dir.file("p2.pem")));
    ASSERT_TRUE(openssl("dsaparam -in " + params + " -outform DER -out " + pder));
    Key k;
    ASSERT_EQ(read(params, true, R_PKEY_TYPE_DSA, &k, R_PKEY_PART_PARAMS), 0);
    EXPECT_EQ(der_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), read_file(pder));
    EXPECT_EQ(pem_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), read_file(dir.file("p2.pem")));
    int32_t s = 0;
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_STRENGTH, &s), 0);
    EXPECT_EQ(s, 80);
}

TEST_F(PkeyCodec, DhParametersMatchTheirNamedGroup) {
    struct Case {
        const char* group;
        int32_t number;
        int32_t strength;
    };
    for (const Case& c : {Case{"modp_2048", 14, 112}, Case{"ffdhe3072", 257, 128}, Case{"modp_1536", 5, 96}}) {
        SCOPED_TRACE(c.group);
        const std::string params = dir.file(std::string(c.group) + ".pem");
        const std::string der = dir.file(std::string(c.group) + ".der");
        ASSERT_TRUE(
            openssl(std::string("genpkey -genparam -algorithm DH -pkeyopt group:") + c.group + " -out " + params));
        ASSERT_TRUE(openssl("dhparam -in " + params + " -outform DER -out " + der));
        Key k;
        ASSERT_EQ(read(params, true, R_PKEY_TYPE_ANY, &k, R_PKEY_PART_PARAMS), 0);
        EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_DH);
        int32_t named = 0, s = 0;
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &named), 0);
        EXPECT_EQ(named, c.number);
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_STRENGTH, &s), 0);
        EXPECT_EQ(s, c.strength);
        EXPECT_EQ(der_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), read_file(der));
        const std::string ours = dir.file("ours.pem");
        write_file(ours, pem_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS));
        EXPECT_TRUE(openssl("pkeyparam -noout -in " + ours)) << "openssl reads the written parameters";
    }
    /* A DH key and its public key info. */
    const std::string params = dir.file("g.pem"), key = dir.file("dhkey.pem");
    ASSERT_TRUE(openssl("genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + params));
    ASSERT_TRUE(openssl("genpkey -paramfile " + params + " -out " + key));
    check_forms(
        this, key, R_PKEY_TYPE_DH,
        {
            {"pkcs8", "pkey", "pkcs8 -topk8 -nocrypt -outform DER", R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE},
            {"spki", "pkey -pubout", "pkey -pubout -outform DER", R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC},
        });
}

// Answers every passphrase request with a fixed text.
int fixed_passphrase(R_PROMPT*, char* buf, int size, const char*, int) {
    static const char kPass[] = "correct horse";
    if (size < static_cast<int>(sizeof(kPass))) return 1;
    std::memcpy(buf, kPass, sizeof(kPass));
    return 0;
}

TEST_F(PkeyCodec, EncryptedTraditionalPemFromOpenssl) {
    R_PROMPT* prompt = nullptr;
    ASSERT_EQ(R_PROMPT_new_ef(lib, nullptr, nullptr, &prompt), 0);
    ASSERT_EQ(R_PROMPT_set_info(prompt, R_PROMPT_INFO_CALLBACK, reinterpret_cast<void*>(fixed_passphrase)), 0);
    ASSERT_EQ(R_PKEY_CTX_set_info(ctx, R_PKEY_CTX_INFO_ID_PROMPT, prompt), 0);
    R_PROMPT_delete(&prompt);

    const std::string key = dir.file("key.pem"), enc = dir.file("enc.pem"), der = dir.file("key.der");
    ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key));
    ASSERT_TRUE(openssl("rsa -traditional -outform DER -in " + key + " -out " + der));
    const std::pair<const char*, const char*> ciphers[] = {{"-aes256", "AES-256-CBC"}, {"-des3", "DES-EDE3-CBC"}};
    for (const auto& c : ciphers) {
        SCOPED_TRACE(c.second);
        ASSERT_TRUE(openssl(std::string("rsa -traditional ") + c.first + " -passout 'pass:correct horse' -in " + key +
                            " -out " + enc));
        ASSERT_NE(read_file(enc).find(std::string("DEK-Info: ") + c.second + ","), std::string::npos);
        Key k;
        ASSERT_EQ(read(enc, true, R_PKEY_TYPE_ANY, &k), 0);
        EXPECT_EQ(der_of(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE), read_file(der));
    }

    /* A wrong passphrase gives no key. */
    ASSERT_TRUE(openssl("rsa -traditional -aes256 -passout pass:other -in " + key + " -out " + enc));
    Key bad;
    EXPECT_NE(read(enc, true, R_PKEY_TYPE_ANY, &bad), 0);
    EXPECT_EQ(bad.get(), nullptr);
}

// Encrypted PKCS#8 keys that openssl writes (PBES2 over each PRF and cipher,
// PBES1) decrypt with the password given to the key before it is read; a
// wrong password gives no key material.
TEST_F(PkeyCodec, EncryptedPkcs8DecryptsWithItsPassword) {
    const std::string key = dir.file("key.pem"), plain = dir.file("plain.der"), p8 = dir.file("p8.der");
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
    ASSERT_TRUE(openssl("pkcs8 -topk8 -nocrypt -outform DER -in " + key + " -out " + plain));
    const char* forms[] = {
        "-v2 aes-256-cbc",
        "-v2 aes-128-cbc -v2prf hmacWithSHA256 -iter 3",
        "-v2 aes-192-cbc -v2prf hmacWithSHA512",
        "-v2 des3 -v2prf hmacWithSHA384",
        "-v2 aes-256-cbc -v2prf hmacWithSHA224",
        "-v2 aes-256-cbc -v2prf hmacWithSHA1",
        "-v1 PBE-MD5-DES -provider legacy -provider default",
        "-v1 PBE-SHA1-RC2-64 -provider legacy -provider default",
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        ASSERT_TRUE(openssl(std::string("pkcs8 -topk8 ") + form + " -passout 'pass:correct horse' -outform DER -in " +
                            key + " -out " + p8));
        const std::string data = read_file(p8);
        for (const char* pw : {"correct horse", "incorrect horse"}) {
            Key k;
            ASSERT_EQ(R_PKEY_new_ef(ctx, nullptr, R_PKEY_TYPE_ANY, k.out()), 0);
            R_ITEM password = {static_cast<unsigned int>(std::strlen(pw)),
                               reinterpret_cast<unsigned char*>(const_cast<char*>(pw))};
            ASSERT_EQ(R_PKEY_set_info(k.get(), 12343, &password), 0);
            unsigned int used = 0;
            R_PKEY* kp = k.get();
            const int st =
                R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(data.size()),
                                      reinterpret_cast<const unsigned char*>(data.data()), &used, &kp);
            if (pw[0] == 'c') {
                ASSERT_EQ(st, 0);
                EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_ECC);
                EXPECT_EQ(der_of(k.get(), R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE), read_file(plain));
            } else {
                EXPECT_NE(st, 0);
                EXPECT_NE(st, R_PKEY_STATUS_ENCRYPTED);
            }
        }
    }
}

// Keys in the clear written as encrypted PKCS#8 under a password: openssl
// decrypts every PBES2 cipher and PRF and the PBES1 schemes to the key it
// made, a wrong password opens nothing, every write draws a fresh salt and
// IV, and we read our own output back with the password.
TEST_F(PkeyCodecPublic, EncryptedPkcs8ForOpenssl) {
    struct Setting {
        const char* name;
        int32_t cipher, prf, iter;  // 0: the default
        bool legacy;                // openssl needs its legacy provider
    } settings[] = {
        {"default pbes2", 0, 0, 0, false},           {"aes-128 hmac-sha1", 142, 243, 1000, false},
        {"aes-192 hmac-sha512", 146, 287, 0, false}, {"aes-256 hmac-sha224", 150, 285, 3, false},
        {"des-ede3 hmac-sha384", 44, 286, 0, false}, {"pbes1 md5-des", 215, 0, 2048, true},
        {"pbes1 sha1-rc2-64", 218, 0, 0, true},
    };
    const std::string rsa = dir.file("rsa.pem"), ec = dir.file("ec.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + rsa));
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec));
    const char* pw = "correct horse";
    R_ITEM password = {static_cast<unsigned int>(std::strlen(pw)),
                       reinterpret_cast<unsigned char*>(const_cast<char*>(pw))};
    for (const std::string& key : {rsa, ec}) {
        const std::string plain = dir.file("plain.der"), ours = dir.file("ours.der"), back = dir.file("back.der");
        const std::string trad = dir.file("trad.der");
        ASSERT_TRUE(openssl("pkcs8 -topk8 -nocrypt -outform DER -in " + key + " -out " + plain));
        // what openssl's pkcs8 writes for the plain key (the traditional form)
        ASSERT_TRUE(openssl("pkcs8 -inform DER -nocrypt -in " + plain + " -outform DER -out " + trad));
        {
            // without a password there is nothing to encrypt with
            Key k;
            ASSERT_EQ(read(key, true, R_PKEY_TYPE_ANY, &k), 0);
            unsigned int len = 0;
            EXPECT_EQ(R_PKEY_to_binary(k.get(), R_PKEY_FORMAT_PKCS8_ENCRYPTED, R_PKEY_PART_PRIVATE, 0, nullptr, &len),
                      R_ERROR_PASSWORD_REQUIRED);
        }
        for (const Setting& st : settings) {
            SCOPED_TRACE(key + " " + st.name);
            Key k;
            ASSERT_EQ(read(key, true, R_PKEY_TYPE_ANY, &k), 0);
            ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_PBE_PASSWORD, &password), 0);
            for (auto [id, v] : {std::pair<int, int32_t>{R_PKEY_INFO_ID_PBE_CIPHER, st.cipher},
                                 {R_PKEY_INFO_ID_PBE_PRF, st.prf},
                                 {R_PKEY_INFO_ID_PBE_ITERATIONS, st.iter}}) {
                int32_t value = v;
                R_ITEM item = {sizeof value, reinterpret_cast<unsigned char*>(&value)};
                if (v) {
                    ASSERT_EQ(R_PKEY_set_info(k.get(), id, &item), 0) << "id " << id;
                }
            }
            const std::string first = der_of(k.get(), R_PKEY_FORMAT_PKCS8_ENCRYPTED, R_PKEY_PART_PRIVATE);
            const std::string second = der_of(k.get(), R_PKEY_FORMAT_PKCS8_ENCRYPTED, R_PKEY_PART_PRIVATE);
            ASSERT_FALSE(first.empty());
            EXPECT_NE(first, second) << "a fresh salt and IV on every write";
            write_file(ours, first);
            const std::string legacy = st.legacy ? " -provider legacy -provider default" : "";
            ASSERT_TRUE(openssl("pkcs8 -inform DER -in " + ours + " -passin 'pass:correct horse' -outform DER -out " +
                                back + legacy));
            EXPECT_EQ(read_file(back), read_file(trad)) << "openssl decrypts the key it made";
            EXPECT_FALSE(openssl("pkcs8 -inform DER -in " + ours + " -passin pass:incorrect -outform DER -out " + back +
                                 legacy));
            if (std::strcmp(st.name, "default pbes2") == 0) {
                // as PEM: an "ENCRYPTED PRIVATE KEY" block that openssl pkcs8 and pkey open
                const std::string pem = dir.file("ours.pem"), key_der = dir.file("key.der");
                write_file(pem, pem_of(k.get(), R_PKEY_FORMAT_PKCS8_ENCRYPTED, R_PKEY_PART_PRIVATE));
                EXPECT_EQ(read_file(pem).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
                ASSERT_TRUE(openssl("pkcs8 -in " + pem + " -passin 'pass:correct horse' -outform DER -out " + back));
                EXPECT_EQ(read_file(back), read_file(trad));
                ASSERT_TRUE(openssl("pkey -in " + pem + " -passin 'pass:correct horse' -outform DER -out " + back));
                ASSERT_TRUE(openssl("pkey -in " + key + " -outform DER -out " + key_der));
                EXPECT_EQ(read_file(back), read_file(key_der));
            }
            // and we read it back with the password
            Key again;
            ASSERT_EQ(R_PKEY_new_ef(ctx, nullptr, R_PKEY_TYPE_ANY, again.out()), 0);
            ASSERT_EQ(R_PKEY_set_info(again.get(), R_PKEY_INFO_ID_PBE_PASSWORD, &password), 0);
            unsigned int used = 0;
            R_PKEY* kp = again.get();
            ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(second.size()),
                                            reinterpret_cast<const unsigned char*>(second.data()), &used, &kp),
                      0);
            EXPECT_EQ(der_of(again.get(), R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE), read_file(plain));
        }
    }
}

int wrong_passphrase(R_PROMPT*, char* buf, int size, const char*, int) {
    static const char kPass[] = "incorrect horse";
    if (size < static_cast<int>(sizeof(kPass))) return 1;
    std::memcpy(buf, kPass, sizeof(kPass));
    return 0;
}

// Encrypted PKCS#8 keys that openssl writes, as PEM or DER, open through the
// key context's passphrase prompt; a wrong passphrase gives an error and no
// key; without a prompt the key keeps its encrypted form.
TEST_F(PkeyCodecPublic, EncryptedPkcs8OpensThroughThePrompt) {
    const std::string key = dir.file("key.pem"), plain = dir.file("plain.der"), enc = dir.file("enc");
    ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key));
    ASSERT_TRUE(openssl("pkcs8 -topk8 -nocrypt -outform DER -in " + key + " -out " + plain));
    const char* forms[] = {
        "-v2 aes-256-cbc",
        "-v2 aes-128-cbc -v2prf hmacWithSHA512",
        "-v1 PBE-MD5-DES -provider legacy -provider default",
    };
    auto use_prompt = [this](R_PROMPT_CB cb) {
        R_PROMPT* prompt = nullptr;
        ASSERT_EQ(R_PROMPT_new_ef(lib, nullptr, nullptr, &prompt), 0);
        ASSERT_EQ(R_PROMPT_set_info(prompt, R_PROMPT_INFO_CALLBACK, reinterpret_cast<void*>(cb)), 0);
        ASSERT_EQ(R_PKEY_CTX_set_info(ctx, R_PKEY_CTX_INFO_ID_PROMPT, prompt), 0);
        R_PROMPT_delete(&prompt);
    };
    for (const char* form : forms) {
        for (bool pem : {true, false}) {
            SCOPED_TRACE(std::string(form) + (pem ? " PEM" : " DER"));
            ASSERT_TRUE(openssl(std::string("pkcs8 -topk8 ") + form + " -passout 'pass:correct horse' -outform " +
                                (pem ? "PEM" : "DER") + " -in " + key + " -out " + enc));
            use_prompt(fixed_passphrase);
            Key k;
            ASSERT_EQ(read(enc, pem, R_PKEY_TYPE_ANY, &k), 0);
            EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_RSA);
            EXPECT_EQ(der_of(k.get(), R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE), read_file(plain));
            R_ITEM pw = {0, nullptr};
            EXPECT_NE(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_PBE_PASSWORD, &pw), 0) << "the passphrase is dropped";

            use_prompt(wrong_passphrase);
            Key bad;
            // (a wrong key can still end in good padding, then the DER fails)
            const int st = read(enc, pem, R_PKEY_TYPE_ANY, &bad);
            EXPECT_NE(st, 0);
            EXPECT_NE(st, R_PKEY_STATUS_ENCRYPTED);
            EXPECT_EQ(bad.get(), nullptr);

            R_PKEY_CTX* no_prompt = nullptr;
            ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &no_prompt), 0);
            biotest::BioRef in(mem_bio(read_file(enc)));
            Key held;
            EXPECT_EQ(R_PKEY_from_bio(in.get(), no_prompt, nullptr, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY,
                                      pem ? R_PKEY_FL_PEM : 0, held.out()),
                      R_PKEY_STATUS_ENCRYPTED);
            ASSERT_NE(held.get(), nullptr);
            // the encrypted form it holds is the block openssl wrote
            const std::string enc_der = dir.file("enc.der");
            ASSERT_TRUE(openssl("asn1parse -noout -inform " + std::string(pem ? "PEM" : "DER") + " -in " + enc +
                                " -out " + enc_der));
            EXPECT_EQ(der_of(held.get(), R_PKEY_FORMAT_PKCS8_ENCRYPTED, R_PKEY_PART_PRIVATE), read_file(enc_der));
            R_PKEY_CTX_delete(&no_prompt);
        }
    }
}

TEST_F(PkeyCodec, EncryptedPkcs8KeepsItsEncryptedForm) {
    const std::string key = dir.file("key.pem"), p8 = dir.file("p8.der");
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + key));
    ASSERT_TRUE(openssl("pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pw -outform DER -in " + key + " -out " + p8));
    const std::string data = read_file(p8);
    Key k;
    unsigned int used = 0;
    EXPECT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(data.size()),
                                    reinterpret_cast<const unsigned char*>(data.data()), &used, k.out()),
              R_PKEY_STATUS_ENCRYPTED);
    ASSERT_NE(k.get(), nullptr);
    EXPECT_EQ(used, data.size());
    R_ITEM probe = {0, nullptr};
    EXPECT_EQ(R_PKEY_get_info(k.get(), 12342, &probe), 0) << "the key holds encryption parameters";
    EXPECT_EQ(der_of(k.get(), R_PKEY_FORMAT_PKCS8_ENCRYPTED, R_PKEY_PART_PRIVATE), data);
    char label[40];
    EXPECT_EQ(ri_pkey_pem_label_private(k.get(), R_PKEY_TYPE_ECC, R_PKEY_FORMAT_PKCS8, sizeof(label), label), 0);
    EXPECT_STREQ(label, "ENCRYPTED PRIVATE KEY");
}

TEST_F(PkeyCodec, MalformedInputIsRefused) {
    const std::string key = dir.file("key.pem"), der = dir.file("key.der");
    ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key));
    ASSERT_TRUE(openssl("pkcs8 -topk8 -nocrypt -outform DER -in " + key + " -out " + der));
    const std::string good = read_file(der);
    auto decode = [this](const std::string& d, int type) {
        Key k;
        unsigned int used = 0;
        return R_PKEY_from_binary_ef(ctx, nullptr, 0, type, static_cast<unsigned int>(d.size()),
                                     reinterpret_cast<const unsigned char*>(d.data()), &used, k.out());
    };
    EXPECT_EQ(decode(good, R_PKEY_TYPE_ANY), 0);
    for (size_t cut : {size_t(1), size_t(10), good.size() / 2, good.size() - 1})
        EXPECT_NE(decode(good.substr(0, cut), R_PKEY_TYPE_ANY), 0) << "cut at " << cut;
    std::string flipped = good;
    flipped[1] = static_cast<char>(0x84); /* a length of more than three octets */
    EXPECT_NE(decode(flipped, R_PKEY_TYPE_ANY), 0);
    EXPECT_EQ(decode(good, R_PKEY_TYPE_DSA), R_ERROR_NOT_SUPPORTED) << "an RSA key is no DSA key";
    Key k;
    unsigned int used = 0;
    const unsigned char one = 0x30;
    EXPECT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, 0, &one, &used, k.out()), R_ERROR_BAD_LENGTH);
    /* PKCS#8 RSA parameters must be exactly NULL. */
    std::string no_null = good;
    const std::string oid_null("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 13);
    const size_t at = no_null.find(oid_null);
    ASSERT_NE(at, std::string::npos);
    no_null[at + 11] = 0x04; /* an empty OCTET STRING instead of NULL */
    EXPECT_NE(decode(no_null, R_PKEY_TYPE_ANY), 0);
    biotest::BioRef empty(mem_bio(""));
    EXPECT_NE(R_PKEY_from_bio(empty.get(), ctx, nullptr, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, 0, k.out()), 0);
}

TEST_F(PkeyCodec, PemLabels) {
    char buf[40];
    EXPECT_EQ(ri_pkey_pem_label_private(nullptr, R_PKEY_TYPE_RSA, R_PKEY_FORMAT_PKCS8, sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "ENCRYPTED PRIVATE KEY");
    char small[5];
    EXPECT_EQ(ri_pkey_pem_label_private(nullptr, R_PKEY_TYPE_RSA, R_PKEY_FORMAT_PKCS8, sizeof(small), small),
              R_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(small, "ENCR");
    EXPECT_EQ(ri_pkey_pem_label_private(nullptr, R_PKEY_TYPE_DH, R_PKEY_FORMAT_TRADITIONAL, sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "DH PARAMETERS");
    EXPECT_EQ(ri_pkey_pem_label_public(R_PKEY_TYPE_RSA, 0, sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "RSA PUBLIC KEY");
    EXPECT_EQ(ri_pkey_pem_label_public(R_PKEY_TYPE_RSA, R_PKEY_FORMAT_PKCS8, sizeof(buf), buf), R_ERROR_FAILED);
    EXPECT_EQ(ri_pkey_pem_label_private(nullptr, 4242, 0, sizeof(buf), buf), R_ERROR_BAD_VALUE);
}

}  // namespace

namespace {

TEST_F(PkeyCodecPublic, EncryptedTraditionalPemForOpenssl) {
    R_PROMPT* prompt = nullptr;
    ASSERT_EQ(R_PROMPT_new_ef(lib, nullptr, nullptr, &prompt), 0);
    ASSERT_EQ(R_PROMPT_set_info(prompt, R_PROMPT_INFO_CALLBACK, reinterpret_cast<void*>(fixed_passphrase)), 0);
    ASSERT_EQ(R_PKEY_CTX_set_info(ctx, R_PKEY_CTX_INFO_ID_PROMPT, prompt), 0);
    R_PROMPT_delete(&prompt);

    const std::string key = dir.file("key.pem"), der = dir.file("key.der");
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
    ASSERT_TRUE(openssl("ec -outform DER -in " + key + " -out " + der));
    Key k;
    ASSERT_EQ(read(key, true, R_PKEY_TYPE_ANY, &k), 0);
    for (const char* cipher : {R_PKEY_PEM_CIPHER_AES256, R_PKEY_PEM_CIPHER_DES3}) {
        SCOPED_TRACE(cipher);
        biotest::BioRef out(R_BIO_new_mem());
        ASSERT_EQ(R_PKEY_to_pem_bio(k.get(), out.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE, cipher), 0);
        const std::string text = biotest::held(out.get());
        EXPECT_NE(text.find("Proc-Type: 4,ENCRYPTED\nDEK-Info: " + std::string(cipher) + ","), std::string::npos);
        const std::string enc = dir.file("enc.pem"), back = dir.file("back.der");
        write_file(enc, text);
        ASSERT_TRUE(openssl("ec -passin 'pass:correct horse' -in " + enc + " -outform DER -out " + back));
        EXPECT_EQ(read_file(back), read_file(der));
        Key again;
        ASSERT_EQ(read(enc, true, R_PKEY_TYPE_ANY, &again), 0);
        EXPECT_EQ(R_PKEY_cmp(again.get(), k.get(), R_PKEY_CMP_PUBLIC | R_PKEY_CMP_PRIVATE), 0);
    }
    biotest::BioRef out(R_BIO_new_mem());
    EXPECT_EQ(R_PKEY_to_pem_bio(k.get(), out.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE, "AES-128-CBC"),
              R_ERROR_BAD_PARAMETER);
}

}  // namespace

namespace {

// Damaged encodings: every reader answers with a key or an error, and any
// key it gives writes back and reads again to an equal key.
TEST_F(PkeyCodec, DamagedInputsGiveKeysOrErrors) {
    std::vector<std::string> seeds;
    const std::string rsa = dir.file("rsa.pem"), ec = dir.file("ec.pem"), dsa = dir.file("dsa.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out " + rsa));
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec));
    ASSERT_TRUE(openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + dsa));
    const std::pair<std::string, std::string> forms[] = {
        {"pkcs8 -topk8 -nocrypt -outform DER -in ", rsa},
        {"rsa -traditional -outform DER -in ", rsa},
        {"ec -param_enc explicit -outform DER -in ", ec},
        {"ec -pubout -outform DER -in ", ec},
        {"dsaparam -outform DER -in ", dsa},
    };
    for (const auto& f : forms) {
        const std::string out = dir.file("seed.der");
        ASSERT_TRUE(openssl(f.first + f.second + " -out " + out));
        seeds.push_back(read_file(out));
    }
    uint32_t x = 2463534242u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    int keys = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string d = seeds[next() % seeds.size()];
        for (int flips = 1 + next() % 3; flips > 0; --flips)
            d[next() % d.size()] ^= static_cast<char>(1u << (next() % 8));
        if (next() % 4 == 0) d.resize(next() % d.size() + 1);
        for (int type : {R_PKEY_TYPE_ANY, R_PKEY_TYPE_RSA, R_PKEY_TYPE_DSA, R_PKEY_TYPE_DH}) {
            Key k;
            unsigned int used = 0;
            const int st = R_PKEY_from_binary_ef(ctx, nullptr, 0, type, static_cast<unsigned int>(d.size()),
                                                 reinterpret_cast<const unsigned char*>(d.data()), &used, k.out());
            ASSERT_EQ(st == 0 || st == R_PKEY_STATUS_ENCRYPTED, k.get() != nullptr) << st;
            if (st != 0) continue;
            ++keys;
            ASSERT_LE(used, d.size());
            for (const auto& form : {std::make_pair(R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE),
                                     std::make_pair(R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE),
                                     std::make_pair(R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC)}) {
                unsigned int len = 0;
                if (R_PKEY_to_binary(k.get(), form.first, form.second, 0, nullptr, &len) != 0) continue;
                std::string der(len, '\0');
                ASSERT_EQ(R_PKEY_to_binary(k.get(), form.first, form.second, len,
                                           reinterpret_cast<unsigned char*>(&der[0]), &len),
                          0);
                Key back;
                ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_get_type(k.get()), len,
                                                reinterpret_cast<const unsigned char*>(der.data()), &used, back.out()),
                          0);
                const int parts = form.second == R_PKEY_PART_PRIVATE ? R_PKEY_CMP_PRIVATE : R_PKEY_CMP_PUBLIC;
                EXPECT_EQ(R_PKEY_cmp(back.get(), k.get(), parts), 0) << form.first;
            }
        }
    }
    EXPECT_GT(keys, 0) << "some damaged inputs still hold a key";
}

}  // namespace
