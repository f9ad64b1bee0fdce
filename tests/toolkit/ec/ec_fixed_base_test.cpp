// Generator tables and bucket sums: k * G through precomputed tables of
// kind 4 and 21 and run-time tables of kind 8 on every named curve against
// OpenSSL's EC_POINT_mul; the table byte format (lengths, header, entries
// against OpenSSL's multiples of G); the digit decoding of every window value
// of every kind; the lazy build (kept, and never summed over when it failed);
// the bucket-sum edge cases; scalars longer than the table; the choice
// between the branch-free product for secret scalars and the digit-by-digit
// one for public scalars; the tables the 15 FIPS curves carry (written at
// build time) and the run-time installers of the 10 others; and key records
// multiplying their G through the curve's table.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/ec/ec_fixed_base.h"
#include "crypto_kernel/ec/ec_key.h"
#include "crypto_kernel/ec/ec_local.h"
#include "crypto_kernel/ec/ec_tables.h"
#include "toolkit/ec/ec_test_util.h"

namespace {

struct BaseCurve {
    const char* name;
    int nid;
    int kind;  // 4 or 21: a table in the precomputed format; 8: built at run time
    bool binary;
};

const BaseCurve kBaseCurves[] = {
    {"bp571", NID_sect571r1, 21, true},         {"kp571", NID_sect571k1, 21, true},
    {"bp409", NID_sect409r1, 21, true},         {"kp409", NID_sect409k1, 21, true},
    {"bp283", NID_sect283r1, 4, true},          {"kp283", NID_sect283k1, 4, true},
    {"bp233", NID_sect233r1, 4, true},          {"kp233", NID_sect233k1, 4, true},
    {"bp163", NID_sect163r2, 4, true},          {"kp163", NID_sect163k1, 4, true},
    {"p521v1", NID_secp521r1, 21, false},       {"p384v1", NID_secp384r1, 21, false},
    {"p256v1", NID_X9_62_prime256v1, 4, false}, {"p224v1", NID_secp224r1, 4, false},
    {"p192v1", NID_X9_62_prime192v1, 4, false}, {"kp239v1", NID_sect239k1, 8, true},
    {"bp193r2", NID_sect193r2, 8, true},        {"bp193r1", NID_sect193r1, 8, true},
    {"bp163r1", NID_sect163r1, 8, true},        {"p256k1", NID_secp256k1, 8, false},
    {"p224k1", NID_secp224k1, 8, false},        {"p192k1", NID_secp192k1, 8, false},
    {"p160r2", NID_secp160r2, 8, false},        {"p160r1", NID_secp160r1, 8, false},
    {"p160k1", NID_secp160k1, 8, false},
};

int RadixOf(int kind) { return kind == 21 ? 128 : kind == 4 ? 64 : 16; }

R_EC_MUL_ROUTINE SumOf(int kind) {
    return kind == 21 ? ri_ec_bucket_sum_21 : kind == 4 ? ri_ec_bucket_sum_4 : ri_ec_bucket_sum_8;
}

class FixedBaseTest : public ectest::EcTest {
protected:
    R_EC_GROUP* NewGroup(const char* name) {
        R_EC_GROUP* g = nullptr;
        EXPECT_EQ(0, r_ec_group_new(&g, mem));
        EXPECT_EQ(0, r_ec_group_set_curve(g, ri_ec_curve_find(name)));
        groups.push_back(g);
        return g;
    }
    void TearDown() override {
        for (R_EC_GROUP* g : groups) r_ec_group_free(g);
        for (R_EC_POINT* p : points) r_ec_point_free(p, 0);
        for (R_EC_POINT* p : points) delete p;
        EcTest::TearDown();
    }
    R_EC_POINT* NewPoint() {
        R_EC_POINT* p = new R_EC_POINT;
        r_ec_point_init(p, mem);
        points.push_back(p);
        return p;
    }
    R_EC_POINT* Generator(const char* name, R_EC_GROUP* g) {
        R_EC_POINT* G = NewPoint();
        const R_EC_CONST* gen = r_ec_curve_get_generator(ri_ec_curve_find(name));
        EXPECT_EQ(0, r_ec_point_from_octets(G, gen->data, gen->len, g));
        return G;
    }
    // m * G by OpenSSL, as "x,y".
    std::string Multiple(const EC_GROUP* og, const BIGNUM* m) {
        EC_POINT* want = EC_POINT_new(og);
        EXPECT_EQ(1, EC_POINT_mul(og, want, m, nullptr, nullptr, bnctx));
        std::string s = Expect(og, want);
        EC_POINT_free(want);
        return s;
    }
    // A group multiplying through a table: a curve's own kind is its
    // precomputed table, attached when the curve is loaded, or (kind 8) the
    // lazy routine its installer sets up; another kind gets a table built in
    // another group and attached as precomputed bytes (kept in *bytes).
    R_EC_GROUP* TableGroup(const BaseCurve& c, std::vector<unsigned char>* bytes) {
        R_EC_GROUP* g = NewGroup(c.name);
        const R_EC_CURVE_DESC* d = ri_ec_curve_find(c.name);
        if (c.kind == 8 && d->table.install != nullptr) {
            EXPECT_EQ(nullptr, g->fixed_base) << "installed by a key record's load, not the group's";
            EXPECT_EQ(0, d->table.install(g));
            EXPECT_EQ(reinterpret_cast<void*>(ri_ec_fixed_base_mul_lazy), reinterpret_cast<void*>(g->mul_routine));
            return g;
        }
        if (d->table.get != nullptr && d->table.get()->data[0] >> 2 == c.kind) {
            EXPECT_EQ(reinterpret_cast<void*>(SumOf(c.kind)), reinterpret_cast<void*>(g->mul_routine));
            EXPECT_EQ(d->table.get()->data, g->fixed_base->data) << "the precomputed table, not a copy";
            return g;
        }
        R_EC_GROUP* maker = NewGroup(c.name);
        R_EC_FIXED_BASE* fb = nullptr;
        EXPECT_EQ(0, r_ec_fixed_base_new(&fb, maker));
        r_ec_fixed_base_free(maker->fixed_base);  // the curve's own table gives way
        maker->fixed_base = fb;
        EXPECT_EQ(0, ri_ec_fixed_base_build(fb, RadixOf(c.kind), c.kind, 0, Generator(c.name, maker), maker));
        bytes->assign(fb->data, fb->data + fb->data_len);
        const R_EC_TABLE table = {SumOf(c.kind), bytes->data(), static_cast<uint32_t>(bytes->size())};
        EXPECT_EQ(0, r_ec_group_attach_table(g, &table));
        return g;
    }

    // Table bytes against OpenSSL: the header, the length for cols columns,
    // and entry e of the first, second, middle and last columns (every
    // multiplier of each) equal to m_e * 2^(w col) * G, the final entry
    // 2^(w cols) * G; the first entry is G itself.
    void CheckTable(const EC_GROUP* og, R_EC_GROUP* g, const unsigned char* data, uint32_t len, int kind,
                    int projective, int cols) {
        R_EC_FIXED_BASE* fb = nullptr;
        ASSERT_EQ(0, r_ec_fixed_base_new(&fb, g));
        fb->kind = kind;
        fb->radix = RadixOf(kind);
        fb->projective = projective;
        ASSERT_EQ(0, ri_ec_fixed_base_params(fb));
        const int n = fb->coord_bytes, w = fb->w, entries = fb->entries, entry_bytes = fb->entry_bytes;
        const int column_bytes = fb->column_bytes;
        std::vector<int> mult = {1};
        for (int v = 2; v <= fb->radix / 2; v++)
            if (fb->multiplier_map[v] == 1) mult.push_back(v);
        r_ec_fixed_base_free(fb);
        ASSERT_EQ(entries, static_cast<int>(mult.size()));
        EXPECT_EQ(static_cast<uint32_t>(2 + entry_bytes + cols * column_bytes), len);
        EXPECT_EQ((kind << 2) | (projective << 1) | 1, data[0]);
        EXPECT_EQ(RadixOf(kind), data[1]);
        ASSERT_GE(len, static_cast<uint32_t>(2 + entry_bytes + cols * column_bytes));
        BIGNUM *gx = BN_new(), *gy = BN_new();
        ASSERT_EQ(1, EC_POINT_get_affine_coordinates(og, EC_GROUP_get0_generator(og), gx, gy, bnctx));
        std::vector<unsigned char> want(static_cast<size_t>(2 * n));
        BN_bn2binpad(gx, want.data(), n);
        BN_bn2binpad(gy, want.data() + n, n);
        EXPECT_EQ(0, memcmp(want.data(), data + 2, want.size())) << "the first entry is G";
        BN_free(gx);
        BN_free(gy);
        for (int col : {0, 1, cols / 2, cols - 1, cols}) {
            const int count = col == cols ? 1 : entries;
            for (int e = 0; e < count; e++) {
                SCOPED_TRACE(std::to_string(col) + "/" + std::to_string(e));
                const unsigned char* at = data + 2 + col * column_bytes + e * entry_bytes;
                R_EC_POINT* P = NewPoint();
                ASSERT_EQ(0, r_bn_from_bytes(&P->x, at, n, &ctx));
                ASSERT_EQ(0, r_bn_from_bytes(&P->y, at + n, n, &ctx));
                if (projective) {
                    ASSERT_EQ(0, r_bn_from_bytes(&P->z, at + 2 * n, n, &ctx));
                    ASSERT_EQ(0, g->method->point_make_affine(P, g));
                }
                BIGNUM* m = BN_new();
                BN_set_word(m, static_cast<BN_ULONG>(mult[e]));
                BN_lshift(m, m, w * col);
                EXPECT_EQ(Multiple(og, m), Got(P));
                BN_free(m);
            }
        }
    }

    std::vector<R_EC_GROUP*> groups;
    std::vector<R_EC_POINT*> points;
};

TEST_F(FixedBaseTest, GeneratorProductsMatchOpenSslOnEveryCurve) {
    // secret scalars take the branch-free product, public ones the
    // digit-by-digit one; both against OpenSSL
    std::mt19937_64 rng(124);
    for (const BaseCurve& c : kBaseCurves) {
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(nullptr, og);
        const BIGNUM* n = EC_GROUP_get0_order(og);
        std::vector<unsigned char> bytes;
        R_EC_GROUP* g = TableGroup(c, &bytes);
        R_EC_POINT* G = Generator(c.name, g);
        R_EC_POINT* R = NewPoint();
        std::vector<BIGNUM*> scalars;
        for (unsigned long w : {1ul, 2ul, 3ul, 4ul, 8ul, 21ul, 42ul, 63ul, 64ul, 127ul, 128ul, 129ul}) {
            BIGNUM* b = BN_new();
            BN_set_word(b, w);
            scalars.push_back(b);
        }
        for (unsigned long d : {0ul, 1ul, 2ul, 3ul}) {  // n (infinity), n - 1, n - 2, n - 3
            BIGNUM* b = BN_dup(n);
            BN_sub_word(b, d);
            scalars.push_back(b);
        }
        BIGNUM* top = BN_new();
        BN_set_bit(top, BN_num_bits(n) - 2);
        scalars.push_back(top);
        std::vector<unsigned char> buf(BN_num_bytes(n));
        for (int i = 0; i < 5; i++) {
            for (auto& ch : buf) ch = static_cast<unsigned char>(rng());
            BIGNUM* b = BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr);
            BN_mod(b, b, n, bnctx);
            if (BN_is_zero(b)) BN_one(b);
            scalars.push_back(b);
        }
        // prime curves multiply in Montgomery form where their keys ask for
        // it; a table read by the fixed code takes the canonical product
        const unsigned int flags = c.binary ? 0 : R_EC_MUL_FLAG_MONT;
        for (BIGNUM* k : scalars) {
            SCOPED_TRACE(OsslHex(k));
            R_BN* rk = New();
            SetFromOssl(rk, k);
            const std::string want = Multiple(og, k);
            // a secret scalar: recoded into one digit per column whatever its value
            ASSERT_EQ(0, r_ec_point_mul(R, rk, G, flags, g));
            EXPECT_EQ(want, Got(R));
            const R_EC_FIXED_BASE* fb = g->fixed_base;
            ASSERT_EQ(1, ri_ec_ct_table_serves(g));
            const int cols = static_cast<int>((fb->data_len - 2 - fb->entry_bytes) / fb->column_bytes);
            EXPECT_EQ(cols + (fb->entries == 1 ? 1 : 0), fb->digit_count);
            // a public one: only as many digits as its length asks
            ASSERT_EQ(0, r_ec_point_mul_public(R, rk, G, flags, g));
            EXPECT_EQ(want, Got(R)) << "public";
            EXPECT_EQ((BN_num_bits(k) + fb->w - 1) / fb->w + 1, fb->digit_count);
            EXPECT_EQ(0u, g->flags & R_EC_GROUP_FLAG_PUBLIC_SCALAR);
            BN_free(k);
        }
        // k = 0 reaches a table routine only when called directly
        R->infinity = 0;
        ASSERT_EQ(0, SumOf(c.kind)(R, New(), nullptr, g));
        EXPECT_EQ(1, R->infinity);
        EC_GROUP_free(og);
    }
}

TEST_F(FixedBaseTest, TableBytesFollowTheFormat) {
    struct {
        const char* name;
        int nid;
        int kind;
        int projective;
        uint32_t len;
        int cols;
    } cases[] = {
        {"p256v1", NID_X9_62_prime256v1, 4, 0, 28226, 44},
        {"p384v1", NID_secp384r1, 21, 0, 32354, 56},
        {"bp571", NID_sect571r1, 21, 0, 71858, 83},
        {"p256k1", NID_secp256k1, 8, 1, 6338, 65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        R_EC_GROUP* g = NewGroup(c.name);
        R_EC_FIXED_BASE* fb = nullptr;
        ASSERT_EQ(0, r_ec_fixed_base_new(&fb, g));
        r_ec_fixed_base_free(g->fixed_base);  // the curve's own table, if any, gives way
        g->fixed_base = fb;
        R_EC_POINT* G = Generator(c.name, g);
        ASSERT_EQ(0, ri_ec_fixed_base_build(fb, RadixOf(c.kind), c.kind, c.projective, G, g));
        EXPECT_EQ(c.len, fb->data_len);
        EXPECT_EQ(R_EC_FIXED_BASE_OWNED, fb->owned & R_EC_FIXED_BASE_OWNED);
        CheckTable(og, g, fb->data, fb->data_len, c.kind, c.projective, c.cols);
        // the curve's precomputed table is byte for byte the same build
        const R_EC_CURVE_DESC* d = ri_ec_curve_find(c.name);
        if (d->table.get != nullptr && d->table.get()->data[0] >> 2 == c.kind && !c.projective) {
            ASSERT_EQ(fb->data_len, d->table.get()->len);
            EXPECT_EQ(0, memcmp(fb->data, d->table.get()->data, fb->data_len));
        }
        EC_GROUP_free(og);
    }
}

TEST_F(FixedBaseTest, PrecomputedTablesHoldTheMultiplesOfG) {
    // the tables the 15 curves carry, against OpenSSL's multiples of G; the
    // length follows from the kind's column geometry (w bits, k entries)
    int tables = 0;
    for (const BaseCurve& c : kBaseCurves) {
        SCOPED_TRACE(c.name);
        const R_EC_CURVE_DESC* d = ri_ec_curve_find(c.name);
        ASSERT_NE(nullptr, d);
        if (c.kind == 8) {
            EXPECT_EQ(1, r_ec_curve_get_info(d, 3)) << "a table built at run time";
            EXPECT_EQ(nullptr, d->table.get);
            EXPECT_EQ(reinterpret_cast<void*>(c.binary ? ri_ec_dynamic_table_gf2m : ri_ec_dynamic_table_gfp),
                      reinterpret_cast<void*>(d->table.install));
            continue;
        }
        tables++;
        EXPECT_EQ(3, r_ec_curve_get_info(d, 3));
        EXPECT_EQ(1, r_ec_curve_get_info(d, 5));
        ASSERT_NE(nullptr, d->table.get);
        EXPECT_EQ(nullptr, d->table.install);
        const R_EC_TABLE* t = d->table.get();
        ASSERT_NE(nullptr, t);
        ASSERT_NE(nullptr, t->data);
        EXPECT_EQ(reinterpret_cast<void*>(SumOf(c.kind)), reinterpret_cast<void*>(t->bucket_sum));
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(nullptr, og);
        R_EC_GROUP* g = NewGroup(c.name);
        const int w = c.kind == 21 ? 7 : 6, k = c.kind == 21 ? 6 : 10;
        const int cols = (w + g->bits - 1) / w + 1;
        const uint32_t entry = 2u * static_cast<uint32_t>(g->bytes);
        EXPECT_EQ(2 + entry + static_cast<uint32_t>(cols * k) * entry, t->len);
        CheckTable(og, g, t->data, t->len, c.kind, 0, cols);
        EC_GROUP_free(og);
    }
    EXPECT_EQ(15, tables);
    // the published sizes, and P-256's header and first entry as octets
    struct {
        const char* name;
        uint32_t len;
    } sizes[] = {{"p256v1", 28226}, {"p384v1", 32354}, {"bp571", 71858}};
    for (const auto& c : sizes) EXPECT_EQ(c.len, ri_ec_curve_find(c.name)->table.get()->len) << c.name;
    const R_EC_TABLE* p256 = ri_ec_curve_find("p256v1")->table.get();
    EXPECT_EQ(0x11, p256->data[0]);
    EXPECT_EQ(0x40, p256->data[1]);
    const R_EC_CONST* gen = r_ec_curve_get_generator(ri_ec_curve_find("p256v1"));
    EXPECT_EQ(0, memcmp(gen->data + 1, p256->data + 2, 64));
}

TEST_F(FixedBaseTest, EveryWindowValueDecodesExactly) {
    R_EC_GROUP* g = NewGroup("p256v1");
    for (int kind : {4, 8, 21}) {
        SCOPED_TRACE(kind);
        R_EC_FIXED_BASE* fb = nullptr;
        ASSERT_EQ(0, r_ec_fixed_base_new(&fb, g));
        fb->kind = kind;
        fb->radix = RadixOf(kind);
        ASSERT_EQ(0, ri_ec_fixed_base_params(fb));
        std::vector<int> mult = {1};
        for (int v = 2; v <= fb->radix / 2; v++)
            if (fb->multiplier_map[v] == 1) mult.push_back(v);
        ASSERT_EQ(fb->entries, static_cast<int>(mult.size()));
        const std::vector<unsigned char> column(static_cast<size_t>(fb->column_bytes));
        const unsigned char* base = column.data();
        // window bits plus every carry a previous window can leave
        for (int v = -fb->radix / 2; v <= fb->radix + fb->radix / 2; v++) {
            SCOPED_TRACE(v);
            R_EC_DIGIT d;
            const int carry = ri_ec_fixed_base_digit(fb, v, base, &d);
            const long entry = (d.entry - base) / fb->entry_bytes;
            ASSERT_GE(entry, 0);
            ASSERT_LT(entry, fb->entries);
            EXPECT_GE(d.magnitude, 0);
            EXPECT_LE(d.magnitude, kind);
            EXPECT_TRUE(d.sign == 1 || d.sign == -1);
            EXPECT_EQ(v, d.sign * d.magnitude * mult[entry] + fb->radix * carry);
            if (v == 0) {
                EXPECT_EQ(0, d.magnitude);
            }
            // the branch-free decoding of secret scalars gives the same digit
            R_EC_DIGIT ct;
            EXPECT_EQ(carry, ri_ec_fixed_base_digit_ct(fb, v, base, &ct));
            EXPECT_EQ(d.sign, ct.sign);
            EXPECT_EQ(d.magnitude, ct.magnitude);
            EXPECT_EQ(d.entry, ct.entry);
        }
        r_ec_fixed_base_free(fb);
    }
    // the worked examples: kind 4, 6 = 64 - 2 * 29 and 23 = 3 * 29 - 64;
    // kind 21, 46 = 18 * 31 - 4 * 128 ... carried as -4
    struct {
        int kind, v, sign, magnitude, entry, carry;
    } examples[] = {{4, 6, -1, 2, 9, 1}, {4, 23, 1, 3, 9, -1}, {21, 46, 1, 18, 3, -4}, {4, 1, 1, 1, 0, 0}};
    for (const auto& x : examples) {
        R_EC_FIXED_BASE* fb = nullptr;
        ASSERT_EQ(0, r_ec_fixed_base_new(&fb, g));
        fb->kind = x.kind;
        fb->radix = RadixOf(x.kind);
        ASSERT_EQ(0, ri_ec_fixed_base_params(fb));
        const std::vector<unsigned char> column(static_cast<size_t>(fb->column_bytes));
        const unsigned char* base = column.data();
        R_EC_DIGIT d;
        EXPECT_EQ(x.carry, ri_ec_fixed_base_digit(fb, x.v, base, &d)) << x.v;
        EXPECT_EQ(x.sign, d.sign) << x.v;
        EXPECT_EQ(x.magnitude, d.magnitude) << x.v;
        EXPECT_EQ(x.entry, (d.entry - base) / fb->entry_bytes) << x.v;
        r_ec_fixed_base_free(fb);
    }
    // an unknown kind and radix has no geometry
    R_EC_FIXED_BASE* fb = nullptr;
    ASSERT_EQ(0, r_ec_fixed_base_new(&fb, g));
    fb->kind = 8;
    fb->radix = 32;
    EXPECT_EQ(R_EC_ERR_UNUSABLE, ri_ec_fixed_base_params(fb));
    r_ec_fixed_base_free(fb);
}

TEST_F(FixedBaseTest, RunTimeTableIsBuiltOnceAndNeverSummedAfterAFailedBuild) {
    EC_GROUP* og = EC_GROUP_new_by_curve_name(NID_secp256k1);
    R_EC_GROUP* g = NewGroup("p256k1");
    ASSERT_EQ(0, r_ec_group_set_fixed_base(g, 16, 8, 0, ri_ec_bucket_sum_8));
    EXPECT_EQ(reinterpret_cast<void*>(ri_ec_fixed_base_mul_lazy), reinterpret_cast<void*>(g->mul_routine));
    R_EC_POINT* G = Generator("p256k1", g);
    R_EC_POINT* R = NewPoint();
    R_BN* k = FromHex("C0FFEE");
    ASSERT_EQ(0, r_ec_point_mul(R, k, G, 0, g));
    const unsigned char* built = g->fixed_base->data;
    ASSERT_NE(nullptr, built);
    EXPECT_EQ(6338u, g->fixed_base->data_len);
    BIGNUM* ok = ToOssl(k);
    EXPECT_EQ(Multiple(og, ok), Got(R));
    ASSERT_EQ(0, r_ec_point_mul(R, k, G, 0, g));
    EXPECT_EQ(built, g->fixed_base->data) << "kept, not rebuilt";
    BN_free(ok);
    EC_GROUP_free(og);

    // a radix no table kind has: the build fails, its status comes back, the
    // table stays unbuilt and no digit was recoded against it
    R_EC_GROUP* bad = NewGroup("p256k1");
    ASSERT_EQ(0, r_ec_group_set_fixed_base(bad, 32, 8, 0, ri_ec_bucket_sum_8));
    EXPECT_EQ(R_EC_ERR_UNUSABLE, r_ec_point_mul(R, k, Generator("p256k1", bad), 0, bad));
    EXPECT_EQ(nullptr, bad->fixed_base->data);
    EXPECT_EQ(nullptr, bad->fixed_base->digits);
}

TEST_F(FixedBaseTest, BucketSumEdgeCases) {
    EC_GROUP* og = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    std::vector<unsigned char> b4, b21;
    R_EC_GROUP* g4 = TableGroup({"p256v1", NID_X9_62_prime256v1, 4, false}, &b4);
    R_EC_GROUP* g21 = TableGroup({"p256v1", NID_X9_62_prime256v1, 21, false}, &b21);
    R_EC_POINT* R = NewPoint();
    // every digit zero: infinity
    R_BN* zero = FromHex("0");
    EXPECT_EQ(0, ri_ec_bucket_sum_4(R, zero, nullptr, g4));
    EXPECT_EQ(1, R->infinity);
    // one bucket only: B_1 (k = 1), B_4 (k = 4, kind 4), B_21 (k = 42 = 21 * 2, kind 21)
    struct {
        R_EC_GROUP* g;
        R_EC_MUL_ROUTINE sum;
        const char* k;
        int magnitude;
    } cases[] = {{g4, ri_ec_bucket_sum_4, "1", 1},
                 {g4, ri_ec_bucket_sum_4, "4", 4},
                 {g21, ri_ec_bucket_sum_21, "1", 1},
                 {g21, ri_ec_bucket_sum_21, "2A", 21}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        R_BN* k = FromHex(c.k);
        ASSERT_EQ(0, c.sum(R, k, nullptr, c.g));
        int nonzero = 0;
        for (int i = 0; i < c.g->fixed_base->digit_count; i++) {
            if (c.g->fixed_base->digits[i].magnitude == 0) continue;
            nonzero++;
            EXPECT_EQ(c.magnitude, c.g->fixed_base->digits[i].magnitude);
        }
        EXPECT_EQ(1, nonzero);
        ASSERT_EQ(0, c.g->method->point_make_affine(R, c.g));
        BIGNUM* ok = ToOssl(k);
        EXPECT_EQ(Multiple(og, ok), Got(R));
        BN_free(ok);
    }
    // a scalar longer than the table has columns is refused, never read past
    R_BN* longk = New();
    ASSERT_EQ(0, r_bn_set_bit(longk, 256 + 6, &ctx));
    EXPECT_EQ(R_EC_ERR_UNUSABLE, ri_ec_bucket_sum_4(R, longk, nullptr, g4));
    EXPECT_EQ(1, R->infinity);
    EXPECT_EQ(R_EC_ERR_UNUSABLE, g4->status) << "a recoding failure is the group's status";
    EC_GROUP_free(og);
}

// Group information: the attached or run-time generator table (item 3), the
// field modulus (1), its bit size (8) and the work context (9), with
// OpenSSL's field and generator as the outside reference.
TEST_F(FixedBaseTest, GroupInformationAnswersTheTableAndTheField) {
    struct {
        const char* name;
        int nid;
        int kind;        // 4 or 21 attached, 8 built by the first multiplication, 0 none
        uint32_t built;  // the table's length once it exists
    } cases[] = {
        {"p256v1", NID_X9_62_prime256v1, 4, 28226},
        {"bp571", NID_sect571r1, 21, 71858},
        {"p256k1", NID_secp256k1, 8, 6338},
        {"kp239v1", NID_sect239k1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(nullptr, og);
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
        ASSERT_EQ(1, EC_GROUP_get_curve(og, p, a, b, bnctx));
        const BaseCurve cv = {c.name, c.nid, c.kind, false};
        std::vector<unsigned char> bytes;
        R_EC_GROUP* g = c.kind ? TableGroup(cv, &bytes) : NewGroup(c.name);

        void* ptr = nullptr;
        int len = -1;
        ASSERT_EQ(0, r_ec_group_get_info(g, 1, nullptr, &ptr));
        EXPECT_EQ(OsslHex(p), Hex(static_cast<const R_BN*>(ptr)));
        ASSERT_EQ(0, r_ec_group_get_info(g, 8, &len, nullptr));
        EXPECT_EQ(BN_num_bits(p), len);
        ASSERT_EQ(0, r_ec_group_get_info(g, 9, nullptr, &ptr));
        EXPECT_EQ(static_cast<void*>(&g->work), ptr);
        ptr = &len;
        len = -1;
        EXPECT_EQ(0, r_ec_group_get_info(g, 2, &len, &ptr)) << "an item without information";
        EXPECT_EQ(static_cast<void*>(&len), ptr);
        EXPECT_EQ(-1, len);

        if (c.kind == 0) {
            EXPECT_EQ(R_EC_ERR_BAD_VALUE, r_ec_group_get_info(g, 3, &len, &ptr)) << "no fixed-base object";
            EXPECT_EQ(-1, len);
        } else {
            if (c.kind == 8) {
                ASSERT_EQ(0, r_ec_group_get_info(g, 3, &len, &ptr));
                EXPECT_EQ(nullptr, ptr) << "no table before the first multiplication";
                EXPECT_EQ(0, len);
                R_EC_POINT* R = NewPoint();
                R_BN* k = New();
                ASSERT_EQ(0, r_bn_set_word(k, 12345, &ctx));
                ASSERT_EQ(0, r_ec_point_mul(R, k, Generator(c.name, g), 0, g));
            }
            ASSERT_EQ(0, r_ec_group_get_info(g, 3, &len, &ptr));
            ASSERT_NE(nullptr, ptr);
            EXPECT_EQ(c.built, static_cast<uint32_t>(len));
            if (c.kind != 8) {
                const void* attached = bytes.empty() ? ri_ec_curve_find(c.name)->table.get()->data : bytes.data();
                EXPECT_EQ(attached, ptr) << "the attached bytes themselves";
            }
            const unsigned char* t = static_cast<const unsigned char*>(ptr);
            EXPECT_EQ(c.kind, t[0] >> 2);
            EXPECT_EQ(RadixOf(c.kind), t[1]);
            // the first entry is G itself (projective tables with z = 1)
            BIGNUM *gx = BN_new(), *gy = BN_new();
            ASSERT_EQ(1, EC_POINT_get_affine_coordinates(og, EC_GROUP_get0_generator(og), gx, gy, bnctx));
            const int n = g->bytes;
            R_BN* x = New();
            R_BN* y = New();
            ASSERT_EQ(0, r_bn_from_bytes(x, t + 2, n, &ctx));
            ASSERT_EQ(0, r_bn_from_bytes(y, t + 2 + n, n, &ctx));
            EXPECT_EQ(OsslHex(gx), Hex(x));
            EXPECT_EQ(OsslHex(gy), Hex(y));
            BN_free(gx);
            BN_free(gy);
        }

        // a sticky status answers every item, leaving the outputs alone
        g->status = R_EC_ERR_NO_CONSTANTS;
        ptr = nullptr;
        len = -1;
        for (int item : {1, 3, 8, 9}) EXPECT_EQ(R_EC_ERR_NO_CONSTANTS, r_ec_group_get_info(g, item, &len, &ptr));
        EXPECT_EQ(nullptr, ptr);
        EXPECT_EQ(-1, len);
        g->status = 0;
        BN_free(p);
        BN_free(a);
        BN_free(b);
        EC_GROUP_free(og);
    }
}

// A key record that loads a named curve keeps the window routine for other
// points and multiplies its G through the curve's table: the precomputed one
// (P-256 excepted, whose fixed-field comb serves G) or the run-time one built
// on first use; against OpenSSL on every curve. A generator other than the
// curve's own is never read from that table.
TEST_F(FixedBaseTest, KeyRecordsMultiplyTheirGeneratorThroughTheCurvesTable) {
    std::mt19937_64 rng(1230);
    for (const BaseCurve& c : kBaseCurves) {
        SCOPED_TRACE(c.name);
        const R_EC_CURVE_DESC* d = ri_ec_curve_find(c.name);
        EC_GROUP* og = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(nullptr, og);
        const BIGNUM* n = EC_GROUP_get0_order(og);
        R_EC_KEYGEN_CTX* kg = nullptr;
        ASSERT_EQ(0, r_ec_key_obj_new(&kg, mem));
        R_EC_KEY* key = &kg->key;
        ASSERT_EQ(0, r_ec_key_ctrl(kg, key, R_EC_CHANNEL_KEY, R_EC_ITEM_CURVE, d));
        R_EC_GROUP* g = key->group;
        EXPECT_EQ(reinterpret_cast<void*>(ri_ec_mul_wnaf), reinterpret_cast<void*>(g->mul_routine));
        ASSERT_NE(nullptr, g->fixed_base);
        R_EC_MUL_ROUTINE gen = c.kind == 8 ? ri_ec_fixed_base_mul_lazy : SumOf(c.kind);
        if (c.nid == NID_X9_62_prime256v1) gen = nullptr;
        EXPECT_EQ(reinterpret_cast<void*>(gen), reinterpret_cast<void*>(r_ec_key_generator_routine(key)));
        if (c.kind == 8) {
            EXPECT_EQ(nullptr, g->fixed_base->data) << "built by the first product of G";
        }
        const unsigned int flags = r_ec_curve_get_info(d, 6) ? R_EC_MUL_FLAG_MONT : 0;
        std::vector<BIGNUM*> scalars;
        for (unsigned long v : {1ul, 2ul}) {
            BIGNUM* b = BN_new();
            BN_set_word(b, v);
            scalars.push_back(b);
        }
        for (unsigned long v : {1ul, 2ul}) {
            BIGNUM* b = BN_dup(n);
            BN_sub_word(b, v);
            scalars.push_back(b);
        }
        for (int i = 0; i < 3; i++) {
            BIGNUM* b = BN_new();
            std::vector<unsigned char> buf(static_cast<size_t>(BN_num_bytes(n)));
            for (auto& ch : buf) ch = static_cast<unsigned char>(rng());
            BN_bin2bn(buf.data(), static_cast<int>(buf.size()), b);
            BN_mod(b, b, n, bnctx);
            if (BN_is_zero(b)) BN_one(b);
            scalars.push_back(b);
        }
        R_EC_POINT* R = NewPoint();
        for (BIGNUM* k : scalars) {
            SCOPED_TRACE(OsslHex(k));
            R_BN* rk = New();
            SetFromOssl(rk, k);
            ASSERT_EQ(0, r_ec_key_random_scalar(nullptr, rk, R, flags, key));
            EXPECT_EQ(Multiple(og, k), Got(R));
            EXPECT_EQ(reinterpret_cast<void*>(ri_ec_mul_wnaf), reinterpret_cast<void*>(g->mul_routine))
                << "the routine for other points is back";
        }
        if (c.kind == 8) {
            EXPECT_NE(nullptr, g->fixed_base->data);
        }
        // 2G as the key's generator: the window routine forms k * 2G
        EC_POINT* twice = EC_POINT_new(og);
        BIGNUM* two = BN_new();
        BN_set_word(two, 2);
        ASSERT_EQ(1, EC_POINT_mul(og, twice, two, nullptr, nullptr, bnctx));
        std::vector<unsigned char> oct(256);
        const size_t olen = EC_POINT_point2oct(og, twice, POINT_CONVERSION_UNCOMPRESSED, oct.data(), oct.size(), bnctx);
        const R_EC_CONST other = {oct.data(), static_cast<unsigned int>(olen)};
        ASSERT_EQ(0, r_ec_key_ctrl(kg, key, R_EC_CHANNEL_KEY, R_EC_ITEM_GENERATOR, &other));
        EXPECT_EQ(nullptr, reinterpret_cast<void*>(r_ec_key_generator_routine(key)));
        R_BN* rk = New();
        SetFromOssl(rk, scalars.back());
        ASSERT_EQ(0, r_ec_key_random_scalar(nullptr, rk, R, flags, key));
        BN_mul_word(scalars.back(), 2);
        EXPECT_EQ(Multiple(og, scalars.back()), Got(R));
        for (BIGNUM* k : scalars) BN_free(k);
        BN_free(two);
        EC_POINT_free(twice);
        r_ec_key_obj_free(kg);
        EC_GROUP_free(og);
    }
}

}  // namespace
