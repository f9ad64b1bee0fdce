// Key objects through the public entry points: the strength table, typed
// fields and their storage, derived values, the public value check,
// comparison, copies, the named DH groups and the EC named-curve state.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

using namespace pkeytest;

namespace {

// The result is the weaker of two limits. 2048 with 224 gives 112 but with 160 only 80, and 15360
// falls from 256 to 128 when the second size drops from 512 to 256. A second size of 0 sets no
// limit, so 4096 alone gives 152, while a first size of 0 gives 0 whatever the second is.
TEST(PkeyStrength, TableCases) {
    struct Case {
        int size, second, want;
    };
    // 1000 and 900 sit on either side of the lowest step: a size slightly under 1024 still counts
    // as 80, a smaller one as 0.
    const Case cases[] = {
        {2048, 224, 112},  {2048, 256, 112},  {2048, 160, 80}, {4096, 0, 152},   {1000, 0, 80}, {900, 0, 0},
        {15360, 512, 256}, {15360, 256, 128}, {0, 160, 0},     {3072, 256, 128}, {1536, 0, 96}, {1024, 160, 80},
    };
    for (const Case& c : cases) EXPECT_EQ(R_PKEY_strength_bits(c.size, c.second), c.want) << c.size << "/" << c.second;
}

using PkeyObject = KeyFixture;

// Builds a big-endian number of the given byte length. The top byte fixes the exact bit length and
// the last byte the parity, so the result is odd only when the caller passes an odd last byte. The
// length must be at least 1, because front() and back() need an element.
Bytes odd_number(size_t bytes, unsigned char top, unsigned char last) {
    Bytes b(bytes, 0x5a);
    b.front() = top;
    b.back() = last;
    return b;
}

TEST_F(PkeyObject, RsaFieldsAliasesAndDerivedValues) {
    Key k(new_key(R_PKEY_TYPE_RSA));
    // 0xc1 has its high bit set, so 256 bytes make exactly 2048 bits, the size expected below.
    const Bytes n = odd_number(256, 0xc1, 0x33);
    const Bytes e = {0x01, 0x00, 0x01};
    R_ITEM in = item_of(n);
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_RSA_MOD, &in), 0);
    in = item_of(e);
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_PUBLIC, &in), 0) << "2055 stores the public exponent";
    R_ITEM out = {0, nullptr};
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_RSA_EXP, &out), 0);
    EXPECT_EQ(bytes_of(out), e);
    EXPECT_NE(out.data, e.data()) << "byte strings are copied into the key";
    EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_RSA);
    EXPECT_EQ(R_PKEY_get_size(k.get()), 2048);
    int32_t v = 0;
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_STRENGTH, &v), 0);
    EXPECT_EQ(v, 112);
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EXP_BITS, &v), 0);
    // 01 00 01 is counted in significant bits, not bytes: one bit in the top byte plus 16 below it
    // make 17.
    EXPECT_EQ(v, 17);
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NUM_PRIMES, &v), 0);
    // No prime has been stored yet, so two is the count a key starts from. Storing fields 25 and
    // 28 below raises it to 4, even though both hold the same value.
    EXPECT_EQ(v, 2);
    const Bytes prime = {0x0b};
    in = item_of(prime);
    ASSERT_EQ(R_PKEY_set_info(k.get(), 25, &in), 0);
    ASSERT_EQ(R_PKEY_set_info(k.get(), 28, &in), 0);
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NUM_PRIMES, &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(R_PKEY_get_info(k.get(), 21, &out), R_ERROR_NOT_SUPPORTED) << "21 is no RSA field";
    // A field that belongs to the type but is unset answers NOT_FOUND, which callers can tell
    // apart from the NOT_SUPPORTED of an id the type doesn't have.
    EXPECT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_RSA_PRIV, &out), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_RSA_MOD, nullptr), R_ERROR_NULL_ARG);
}

TEST_F(PkeyObject, GenericIds) {
    Key k(new_key(R_PKEY_TYPE_DSA));
    int32_t absent = 77;
    EXPECT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_REMOVE, &absent), 0) << "removing an absent item succeeds";
    R_ITEM dummy = {0, nullptr};
    EXPECT_EQ(R_PKEY_set_info(k.get(), 12342, &dummy), 0);
    EXPECT_EQ(R_PKEY_get_info(k.get(), 12342, &dummy), R_ERROR_NOT_FOUND) << "12342 stores nothing";
    int32_t fmt = R_PKEY_FORMAT_PKCS8;
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_FORMAT, &fmt), 0);
    int32_t got = -1;
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_FORMAT, &got), 0);
    EXPECT_EQ(got, R_PKEY_FORMAT_PKCS8);
    int32_t blinding = 0;
    ASSERT_EQ(R_PKEY_get_info(k.get(), 4098, &blinding), 0);
    EXPECT_EQ(blinding, 1) << "DSA keys start with blinding on";
    EXPECT_EQ(R_PKEY_get_info(k.get(), 0x3999, &dummy), R_ERROR_NOT_SUPPORTED);
    const Bytes ext = {1, 2, 3};
    R_ITEM in = item_of(ext);
    // Unlike 0x3999 above, this id is accepted on a DSA key and its bytes come back unchanged.
    ASSERT_EQ(R_PKEY_set_info(k.get(), 0x470A, &in), 0);
    ASSERT_EQ(R_PKEY_get_info(k.get(), 0x470A, &dummy), 0);
    EXPECT_EQ(bytes_of(dummy), ext);
    R_PKEY_CTX* back = R_PKEY_get_pkey_ctx(k.get());
    EXPECT_EQ(back, ctx);
}

// The exponent must lie strictly between 1 and n - 1. It is compared as a number, so the leading
// zero in 00 03 doesn't matter, and n - 2 passes although it is as long as n.
TEST_F(PkeyObject, PublicValueCheckComparesNumbers) {
    Key k(new_key(R_PKEY_TYPE_RSA));
    Bytes n = odd_number(256, 0xc1, 0x01); /* last byte 1: n - 2 borrows */
    R_ITEM in = item_of(n);
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_RSA_MOD, &in), 0);
    struct Case {
        Bytes e;
        int32_t want;
    };
    // The borrow below writes the second byte from the end, so the modulus needs at least two
    // bytes.
    ASSERT_GE(n.size(), 2u);
    const size_t last = n.size() - 1;
    Bytes n_minus_1 = n;
    n_minus_1.at(last) = 0x00;
    Bytes n_minus_2 = n;
    // n ends in 5a 01. Subtracting 2 takes the last byte from 01 to ff and borrows one from 5a,
    // which leaves 59 ff.
    n_minus_2.at(last) = 0xff;
    n_minus_2.at(last - 1) = 0x59;
    const Case cases[] = {
        {{0x03}, 1}, {{0x01}, 0}, {{0x00}, 0}, {n_minus_1, 0}, {n_minus_2, 1}, {n, 0}, {{0x00, 0x03}, 1},
    };
    for (const Case& c : cases) {
        in = item_of(c.e);
        // Each pass overwrites the previous exponent, so a single key serves the whole table.
        ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_RSA_EXP, &in), 0);
        int32_t ok = -1;
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_PUBLIC_CHECK, &ok), 0);
        EXPECT_EQ(ok, c.want) << c.e.size() << " bytes";
    }
    // With neither modulus nor exponent there is nothing to judge, so the check returns an error
    // instead of answering 0.
    Key empty(new_key(R_PKEY_TYPE_RSA));
    int32_t ok = -1;
    EXPECT_EQ(R_PKEY_get_info(empty.get(), R_PKEY_INFO_ID_PUBLIC_CHECK, &ok), R_ERROR_BAD_DATA);
}

TEST_F(PkeyObject, CompareAndCopy) {
    const Bytes n = odd_number(128, 0xb7, 0x11), e = {0x03}, d = odd_number(128, 0x2f, 0x01);
    Key pub(new_key(R_PKEY_TYPE_RSA)), priv(new_key(R_PKEY_TYPE_RSA));
    for (R_PKEY* k : {pub.get(), priv.get()}) {
        R_ITEM a = item_of(n), b = item_of(e);
        ASSERT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_RSA_MOD, &a), 0);
        ASSERT_EQ(R_PKEY_set_info(k, R_PKEY_INFO_ID_RSA_EXP, &b), 0);
    }
    R_ITEM dd = item_of(d);
    // Only this key gets the private exponent. The two keys therefore match on the public part and
    // differ once the private part is compared as well.
    ASSERT_EQ(R_PKEY_set_info(priv.get(), R_PKEY_INFO_ID_RSA_PRIV, &dd), 0);
    EXPECT_EQ(R_PKEY_cmp(pub.get(), priv.get(), R_PKEY_CMP_PUBLIC), 0);
    // The key that has the private value orders after the one that lacks it, and swapping the
    // arguments flips the sign.
    EXPECT_EQ(R_PKEY_cmp(priv.get(), pub.get(), R_PKEY_CMP_PUBLIC | R_PKEY_CMP_PRIVATE), 1);
    EXPECT_EQ(R_PKEY_cmp(pub.get(), priv.get(), R_PKEY_CMP_PUBLIC | R_PKEY_CMP_PRIVATE), -1);

    Key dh(new_key(R_PKEY_TYPE_DH)), any1(new_key(R_PKEY_TYPE_ANY)), any2(new_key(R_PKEY_TYPE_ANY));
    EXPECT_EQ(R_PKEY_cmp(pub.get(), dh.get(), 3), -1) << "types order by their value";
    EXPECT_EQ(R_PKEY_cmp(any1.get(), any2.get(), 3), 0);
    int same = -1;
    // The internal comparison treats different key types as an error, where R_PKEY_cmp above gives
    // them an order.
    EXPECT_EQ(r_pkey_compare(pub.get(), dh.get(), &same), R_ERROR_BAD_DATA);

    Key copy;
    ASSERT_EQ(R_PKEY_dup_ef(priv.get(), nullptr, 0, copy.out()), 0);
    EXPECT_EQ(R_PKEY_cmp(copy.get(), priv.get(), 3), 0);
    R_ITEM got = {0, nullptr}, orig = {0, nullptr};
    ASSERT_EQ(R_PKEY_get_info(copy.get(), R_PKEY_INFO_ID_RSA_PRIV, &got), 0);
    ASSERT_EQ(R_PKEY_get_info(priv.get(), R_PKEY_INFO_ID_RSA_PRIV, &orig), 0);
    EXPECT_NE(got.data, orig.data) << "the copy owns its fields";
    int32_t refs = 0;
    ASSERT_EQ(R_PKEY_get_info(copy.get(), R_PKEY_INFO_ID_REFS, &refs), 0);
    // The reference count is not copied along with the fields: a duplicate starts with one
    // reference of its own.
    EXPECT_EQ(refs, 1);
}

// The key is held as a raw pointer because the test releases it twice by hand. The added reference
// makes the count 2, the first free brings it to 1, and the second ends the key's life, so k must
// not be used after that.
TEST_F(PkeyObject, ExtraReferenceKeepsKeyUntilLastRelease) {
    R_PKEY* k = new_key(R_PKEY_TYPE_RSA);
    ASSERT_EQ(k->method->ctrl(k, R_PKEY_CTRL_ADD_REF, 0, nullptr), 0);
    R_PKEY_free(k);
    int32_t refs = 0;
    ASSERT_EQ(R_PKEY_get_info(k, R_PKEY_INFO_ID_REFS, &refs), 0) << "still alive after the first release";
    EXPECT_EQ(refs, 1);
    R_PKEY_free(k);
}

// Setting a group id is enough to give an otherwise empty DH key its size and strength, and the id
// can be read back or found again through the match control.
TEST_F(PkeyObject, NamedDhGroupsAndStrength) {
    struct Case {
        int32_t group;
        int bits;
        int32_t strength;
    };
    const Case cases[] = {{14, 2048, 112}, {5, 1536, 96}, {2, 1024, 80}, {256, 2048, 112}, {260, 8192, 200}};
    for (const Case& c : cases) {
        Key k(new_key(R_PKEY_TYPE_DH));
        ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &c.group), 0) << c.group;
        EXPECT_EQ(R_PKEY_get_size(k.get()), c.bits);
        int32_t s = 0, back = 0;
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_STRENGTH, &s), 0);
        EXPECT_EQ(s, c.strength) << c.group;
        // A second size one bit below the first never lowers the strength here: 2048 with 2047
        // gives 112, whereas 2048 with 160 would give 80.
        EXPECT_EQ(s, R_PKEY_strength_bits(c.bits, c.bits - 1)) << "a named group is as strong as its sizes";
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &back), 0);
        EXPECT_EQ(back, c.group);
        int32_t match = 0;
        ASSERT_EQ(k.get()->method->ctrl(k.get(), R_PKEY_CTRL_MATCH_NAMED, 0, &match), 0);
        EXPECT_EQ(match, c.group);
    }
    Key k(new_key(R_PKEY_TYPE_DH));
    int32_t unknown = 99;
    EXPECT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &unknown), R_ERROR_NOT_FOUND);
    Key r(new_key(R_PKEY_TYPE_RSA));
    int32_t g = 14;
    // Group 14 is valid for DH, so the refusal comes from the key's type and not from the id.
    EXPECT_EQ(R_PKEY_set_info(r.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &g), R_ERROR_BAD_TYPE);
}

TEST_F(PkeyObject, EcNamedCurveState) {
    Key k(new_key(R_PKEY_TYPE_ECC));
    int32_t zero = 0;
    // Zero is rejected as bad data, unlike the unknown DH group 99, which is simply not found.
    EXPECT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &zero), R_ERROR_BAD_DATA);
    int32_t p256 = 4122;
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &p256), 0);
    EXPECT_EQ(R_PKEY_get_size(k.get()), 256);
    int32_t s = 0;
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_STRENGTH, &s), 0);
    // The strength of a curve key is half its size, 256 / 2 = 128, and doesn't follow the RSA and
    // DH table.
    EXPECT_EQ(s, 128);
    R_ITEM oid = {0, nullptr};
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_CURVE_OID, &oid), 0);
    EXPECT_EQ(bytes_of(oid), from_hex("2a8648ce3d030107"));
    const Bytes a = {1, 2, 3};
    R_ITEM in = item_of(a);
    // Replacing one coefficient gives up the whole named curve. The size then falls to 0, because
    // the key holds no explicit field to take it from.
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_EC_COEFF_A, &in), 0);
    int32_t curve = 0;
    EXPECT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &curve), R_ERROR_NOT_FOUND)
        << "explicit coefficients drop the named curve";
    EXPECT_EQ(R_PKEY_get_size(k.get()), 0);
    /* X and Y point into the encoded public point. */
    Key p(new_key(R_PKEY_TYPE_ECC));
    ASSERT_EQ(R_PKEY_set_info(p.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &p256), 0);
    // An uncompressed P-256 point is the byte 04, 32 bytes of X and 32 of Y, 65 in all. Y starts
    // at index 1 + 32 = 33, and the 0x22 placed there shows that the split is right.
    Bytes point(65, 0x11);
    point[0] = 4;
    point[33] = 0x22;
    in = item_of(point);
    ASSERT_EQ(R_PKEY_set_info(p.get(), R_PKEY_INFO_ID_EC_PUBLIC, &in), 0);
    R_ITEM y = {0, nullptr};
    ASSERT_EQ(R_PKEY_get_info(p.get(), R_PKEY_INFO_ID_EC_PUBLIC_Y, &y), 0);
    EXPECT_EQ(y.len, 32u);
    EXPECT_EQ(y.data[0], 0x22);
    // 64 bytes leave 63 for two coordinates, which can't be split evenly. Storing the point still
    // succeeds; the length is checked only when a coordinate is read.
    point.pop_back();
    in = item_of(point);
    ASSERT_EQ(R_PKEY_set_info(p.get(), R_PKEY_INFO_ID_EC_PUBLIC, &in), 0);
    EXPECT_EQ(R_PKEY_get_info(p.get(), R_PKEY_INFO_ID_EC_PUBLIC_Y, &y), R_ERROR_BAD_DATA);
}

TEST_F(PkeyObject, DsaStrengthFromSizes) {
    Key k(new_key(R_PKEY_TYPE_DSA));
    // A top byte of 0x80 gives full lengths, 256 * 8 = 2048 bits for p and 28 * 8 = 224 for q, the
    // pair that the strength table maps to 112.
    const Bytes p = odd_number(256, 0x80, 0x01), q = odd_number(28, 0x80, 0x01);
    R_ITEM a = item_of(p), b = item_of(q);
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_DSA_PRIME, &a), 0);
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_DSA_SUBPRIME, &b), 0);
    int32_t s = 0;
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_STRENGTH, &s), 0);
    EXPECT_EQ(s, 112);
}

TEST_F(PkeyObject, UnknownTypeIsRefused) {
    R_PKEY* k = nullptr;
    // The output pointer must stay null on failure, so a caller has no key to free.
    EXPECT_EQ(R_PKEY_new_ef(ctx, nullptr, 4242, &k), R_ERROR_BAD_TYPE);
    EXPECT_EQ(k, nullptr);
}

}  // namespace

namespace {

using crapi_test::kCandA1;
using crapi_test::kCandA2;
using crapi_test::kCandB;

TEST_F(PkeyObject, ProviderFilterPrefersTheKeysProvider) {
    Key k(new_key(R_PKEY_TYPE_RSA));
    R_RES_CAND_LIST list;
    // The filter reorders the list in place, so its effect is visible through items without
    // fetching the array again.
    const R_RES_ITEM** items = crapi_test::fill_candidates(&list);
    const R_RES_FILTER* filter = nullptr;
    EXPECT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_RES_FILTER, &filter), R_ERROR_NOT_FOUND);
    ASSERT_EQ(r_res_filter_pkey_provider.fn(&r_res_filter_pkey_provider, nullptr, k.get(), nullptr, &list), 0);
    EXPECT_EQ(items[0], &kCandA1) << "no provider named: the order stays";

    // The length of 2 counts the terminating zero after the letter.
    R_ITEM name = {2, reinterpret_cast<unsigned char*>(const_cast<char*>("B"))};
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_PROVIDER, &name), 0);
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_RES_FILTER, &filter), 0);
    ASSERT_EQ(filter, &r_res_filter_pkey_provider);
    ASSERT_EQ(filter->fn(filter, nullptr, k.get(), nullptr, &list), 0);
    EXPECT_EQ(items[0], &kCandB);
    // The other candidates keep their relative order behind the preferred one: A1, A2, B becomes
    // B, A1, A2.
    EXPECT_EQ(items[1], &kCandA1);
    EXPECT_EQ(items[2], &kCandA2);
}

}  // namespace
