// Named curves of EC keys against the openssl tool: a key that names its
// curve answers the curve's values from the curve records, and a key read
// with explicit parameters is matched to the named curve they equal while
// it keeps (and writes back) its explicit form.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

using namespace pkeytest;

namespace {

class PkeyNamedCurve : public KeyFixture {
public:
    int read(const std::string& path, Key* key) {
        biotest::BioRef in(mem_bio(read_file(path)));
        return R_PKEY_from_bio(in.get(), ctx, nullptr, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, R_PKEY_FL_PEM, key->out());
    }
    // The named form of an openssl key on the curve, its explicit form, and
    // the explicit form as DER.
    void make(const std::string& curve, std::string* named, std::string* expl, std::string* expl_der) {
        *named = dir.file(curve + ".pem");
        *expl = dir.file(curve + ".explicit.pem");
        *expl_der = dir.file(curve + ".explicit.der");
        ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " + *named));
        ASSERT_TRUE(openssl("ec -param_enc explicit -in " + *named + " -out " + *expl));
        ASSERT_TRUE(openssl("ec -param_enc explicit -outform DER -in " + *named + " -out " + *expl_der));
    }
    // Both forms of an openssl key on the curve, read here.
    void read_both(const std::string& curve, Key* named, Key* expl, std::string* named_pem, std::string* expl_der) {
        std::string expl_pem;
        make(curve, named_pem, &expl_pem, expl_der);
        ASSERT_EQ(read(*named_pem, named), 0);
        ASSERT_EQ(read(expl_pem, expl), 0);
    }
    static int match(R_PKEY* key, int32_t* curve) { return key->method->ctrl(key, R_PKEY_CTRL_MATCH_NAMED, 0, curve); }
    TempDir dir;
};

Bytes stripped(const R_ITEM& v) {
    Bytes b = bytes_of(v);
    while (!b.empty() && b.front() == 0) b.erase(b.begin());
    return b;
}

void set_and_check(R_PKEY* k, int id, const Bytes& v) {
    R_ITEM item = item_of(v);
    ASSERT_EQ(R_PKEY_set_info(k, id, &item), 0);
}

const char* const kMatchingCurves[] = {"prime256v1", "secp384r1", "secp521r1", "secp256k1", "sect283k1", "sect233r1"};

TEST_F(PkeyNamedCurve, ExplicitParametersMatchTheirNamedCurve) {
    for (const char* c : kMatchingCurves) {
        SCOPED_TRACE(c);
        std::string named_pem, expl_der;
        Key named, expl;
        ASSERT_NO_FATAL_FAILURE(read_both(c, &named, &expl, &named_pem, &expl_der));
        int32_t want = 0, got = 0, named_self = 0;
        ASSERT_EQ(R_PKEY_get_info(named.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &want), 0);
        ASSERT_EQ(match(expl.get(), &got), 0);
        EXPECT_EQ(got, want) << "the explicit key equals the curve openssl named";
        ASSERT_EQ(match(named.get(), &named_self), 0);
        EXPECT_EQ(named_self, want);
        // The explicit key keeps its form: no curve id of its own, and its
        // DER is openssl's explicit DER.
        EXPECT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &got), R_ERROR_NOT_FOUND);
        EXPECT_EQ(key_der(expl.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE), read_file(expl_der));
    }
}

// The curve values of a key that names its curve come from the curve
// record and equal what openssl writes out in the explicit form.
TEST_F(PkeyNamedCurve, NamedKeysAnswerTheirCurveValues) {
    for (const char* c : kMatchingCurves) {
        SCOPED_TRACE(c);
        std::string named_pem, expl_der;
        Key named, expl;
        ASSERT_NO_FATAL_FAILURE(read_both(c, &named, &expl, &named_pem, &expl_der));
        for (int id : {R_PKEY_INFO_ID_SIZE, R_PKEY_INFO_ID_EC_FIELD_TYPE}) {
            int32_t a = -1, b = -2;
            ASSERT_EQ(R_PKEY_get_info(named.get(), id, &a), 0) << id;
            ASSERT_EQ(R_PKEY_get_info(expl.get(), id, &b), 0) << id;
            EXPECT_EQ(a, b) << id;
        }
        for (int id = R_PKEY_INFO_ID_EC_FIELD_INFO; id <= R_PKEY_INFO_ID_EC_COFACTOR; ++id) {
            R_ITEM a = {0, nullptr}, b = {0, nullptr};
            ASSERT_EQ(R_PKEY_get_info(named.get(), id, &a), 0) << id;
            ASSERT_EQ(R_PKEY_get_info(expl.get(), id, &b), 0) << id;
            if (id == R_PKEY_INFO_ID_EC_BASE)
                EXPECT_EQ(bytes_of(a), bytes_of(b)) << "the base point as openssl encodes it";
            else
                EXPECT_EQ(stripped(a), stripped(b)) << id;
        }
        // The named key is still written with the curve's identifier.
        std::string sec1 = dir.file(std::string(c) + ".named.der");
        ASSERT_TRUE(openssl("ec -outform DER -in " + named_pem + " -out " + sec1));
        EXPECT_EQ(key_der(named.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE), read_file(sec1));
    }
}

// A key on a named curve answers the curve's name and form from the curve
// record. The form is checked against openssl's explicit parameters of the
// same curve: a prime field is the prime form; a binary curve with b = 1 and
// a of 0 or 1 is the Koblitz form, any other binary curve the binary form.
TEST_F(PkeyNamedCurve, NamedKeysAnswerTheCurvesNameAndForm) {
    struct Case {
        const char* openssl_name;
        const char* name;  // the toolkit's name of the curve
    };
    const Case cases[] = {{"prime256v1", "p256v1"}, {"secp384r1", "p384v1"}, {"secp521r1", "p521v1"},
                          {"secp256k1", "p256k1"},  {"sect283k1", "kp283"},  {"sect233r1", "bp233"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.openssl_name);
        std::string named_pem, expl_der;
        Key named, expl;
        ASSERT_NO_FATAL_FAILURE(read_both(c.openssl_name, &named, &expl, &named_pem, &expl_der));
        R_ITEM name = {0, nullptr};
        ASSERT_EQ(R_PKEY_get_info(named.get(), R_PKEY_INFO_ID_EC_CURVE_NAME, &name), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.len), c.name);

        int32_t field = -1, form = -1;
        R_ITEM a = {0, nullptr}, b = {0, nullptr};
        ASSERT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_EC_FIELD_TYPE, &field), 0);
        ASSERT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_EC_COEFF_A, &a), 0);
        ASSERT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_EC_COEFF_B, &b), 0);
        const Bytes sa = stripped(a), sb = stripped(b);
        const bool koblitz = sb == Bytes{1} && (sa.empty() || sa == Bytes{1});
        const int32_t want = field == R_PKEY_EC_FIELD_PRIME ? R_PKEY_EC_CURVE_FORM_PRIME
                             : koblitz                      ? R_PKEY_EC_CURVE_FORM_BINARY_KOBLITZ
                                                            : R_PKEY_EC_CURVE_FORM_BINARY;
        ASSERT_EQ(R_PKEY_get_info(named.get(), R_PKEY_INFO_ID_EC_CURVE_FORM, &form), 0);
        EXPECT_EQ(form, want);

        // Explicit parameters name no curve, even when they equal one.
        R_ITEM none = {0, nullptr};
        int32_t no_form = -1;
        EXPECT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_EC_CURVE_NAME, &none), R_ERROR_NOT_FOUND);
        EXPECT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_EC_CURVE_FORM, &no_form), R_ERROR_NOT_FOUND);
    }
}

// The two attributes belong to the curve record: setting them is accepted
// and changes nothing, and a key whose named curve is dropped answers
// neither.
TEST_F(PkeyNamedCurve, CurveNameAndFormFollowTheNamedCurve) {
    Key k(new_key(R_PKEY_TYPE_ECC));
    R_ITEM name = {0, nullptr};
    int32_t form = 0;
    EXPECT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_CURVE_NAME, &name), R_ERROR_NOT_FOUND) << "no curve yet";

    int32_t curve = 4122;  // P-256
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &curve), 0);
    unsigned char other[] = {'k', 'p', '5', '7', '1'};
    R_ITEM set_name = {sizeof other, other};
    int32_t set_form = R_PKEY_EC_CURVE_FORM_BINARY_KOBLITZ;
    EXPECT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_EC_CURVE_NAME, &set_name), 0);
    EXPECT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_EC_CURVE_FORM, &set_form), 0);
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_CURVE_NAME, &name), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.len), "p256v1");
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_CURVE_FORM, &form), 0);
    EXPECT_EQ(form, R_PKEY_EC_CURVE_FORM_PRIME);

    curve = 4142;  // K-571
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &curve), 0);
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_CURVE_NAME, &name), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.len), "kp571");
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_CURVE_FORM, &form), 0);
    EXPECT_EQ(form, R_PKEY_EC_CURVE_FORM_BINARY_KOBLITZ);

    // An explicit value drops the named curve.
    unsigned char prime[] = {0x07};
    R_ITEM p = {sizeof prime, prime};
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_EC_FIELD_INFO, &p), 0);
    EXPECT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_CURVE_NAME, &name), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_CURVE_FORM, &form), R_ERROR_NOT_FOUND);
}

// Explicit parameters may leave out the cofactor: the key still matches and
// answers the cofactor of the curve it equals.
TEST_F(PkeyNamedCurve, MissingCofactorIsTheMatchedCurves) {
    for (const char* c : {"prime256v1", "sect283k1"}) {
        SCOPED_TRACE(c);
        std::string named_pem, expl_pem, expl_der;
        make(c, &named_pem, &expl_pem, &expl_der);
        Key expl;
        ASSERT_EQ(read(expl_pem, &expl), 0);
        R_ITEM want = {0, nullptr}, got = {0, nullptr};
        ASSERT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_EC_COFACTOR, &want), 0);
        const Bytes cofactor = stripped(want);
        const int32_t id = R_PKEY_INFO_ID_EC_COFACTOR;
        ASSERT_EQ(R_PKEY_set_info(expl.get(), R_PKEY_INFO_ID_REMOVE, &id), 0);
        ASSERT_EQ(R_PKEY_get_info(expl.get(), R_PKEY_INFO_ID_EC_COFACTOR, &got), 0);
        EXPECT_EQ(stripped(got), cofactor);
        int32_t curve = 0;
        EXPECT_EQ(match(expl.get(), &curve), 0);
    }
}

// Curves outside the named set, and named curves with one value changed,
// match nothing; a changed key answers its own values.
TEST_F(PkeyNamedCurve, OtherCurvesMatchNothing) {
    std::string named_pem, expl_pem, expl_der;
    make("brainpoolP256r1", &named_pem, &expl_pem, &expl_der);
    Key other;
    ASSERT_EQ(read(expl_pem, &other), 0);
    int32_t curve = 0;
    EXPECT_EQ(match(other.get(), &curve), R_ERROR_NOT_FOUND);

    make("prime256v1", &named_pem, &expl_pem, &expl_der);
    struct Change {
        int id;
        int byte;  // from the end of the value
    };
    for (const Change& ch : {Change{R_PKEY_INFO_ID_EC_COEFF_B, 1}, Change{R_PKEY_INFO_ID_EC_COEFF_A, 1},
                             Change{R_PKEY_INFO_ID_EC_ORDER, 1}, Change{R_PKEY_INFO_ID_EC_BASE, 1},
                             Change{R_PKEY_INFO_ID_EC_FIELD_INFO, 2}, Change{R_PKEY_INFO_ID_EC_COFACTOR, 1}}) {
        SCOPED_TRACE(ch.id);
        Key k;
        ASSERT_EQ(read(expl_pem, &k), 0);
        ASSERT_EQ(match(k.get(), &curve), 0);
        R_ITEM v = {0, nullptr};
        ASSERT_EQ(R_PKEY_get_info(k.get(), ch.id, &v), 0);
        Bytes changed = bytes_of(v);
        changed[changed.size() - static_cast<size_t>(ch.byte)] ^= 0x02;
        set_and_check(k.get(), ch.id, changed);
        EXPECT_EQ(match(k.get(), &curve), R_ERROR_NOT_FOUND);
        ASSERT_EQ(R_PKEY_get_info(k.get(), ch.id, &v), 0);
        EXPECT_EQ(bytes_of(v), changed);
    }
}

}  // namespace
