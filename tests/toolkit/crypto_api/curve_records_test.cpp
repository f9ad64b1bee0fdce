// The curve records (resource type 603) of the crypto resource list: one per
// curve number of EC keys, answering degree, field kind, field, coefficients,
// generator, order and cofactor as OpenSSL's explicit parameters of the same
// curve, and nothing for other commands.
#include "crypto_api_util.h"

#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_res.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Indexes the curve records of the crypto resource list by subtype, then walks a fixed table that
// pairs those numbers with OpenSSL NIDs and compares record and EC_GROUP value by value. Records
// are read through their own method function, which answers a command with an integer or an R_ITEM
// of octets; number_of turns octets into a BIGNUM for the comparison. Table and list must agree
// one to one, so a record added to the list needs a row here.
struct Curve {
    int32_t id;
    int nid;
    bool binary;
};
const Curve kCurves[] = {
    {4116, NID_X9_62_prime192v1, false}, {4122, NID_X9_62_prime256v1, false}, {4123, NID_secp224r1, false},
    {4124, NID_secp384r1, false},        {4125, NID_secp521r1, false},        {4126, NID_sect163k1, true},
    {4128, NID_sect163r2, true},         {4130, NID_sect233k1, true},         {4132, NID_sect233r1, true},
    {4134, NID_sect283k1, true},         {4136, NID_sect283r1, true},         {4138, NID_sect409k1, true},
    {4140, NID_sect409r1, true},         {4142, NID_sect571k1, true},         {4144, NID_sect571r1, true},
    {4146, NID_sect163r1, true},         {4147, NID_sect193r1, true},         {4148, NID_sect193r2, true},
    {4149, NID_sect239k1, true},         {4150, NID_secp160k1, false},        {4151, NID_secp160r1, false},
    {4152, NID_secp160r2, false},        {4153, NID_secp192k1, false},        {4154, NID_secp224k1, false},
    {4155, NID_secp256k1, false},
};

// A record's octets as a number, or null when the command fails.
BIGNUM* number_of(const R_RES_ITEM* it, int cmd) {
    R_ITEM v = {0, nullptr};
    // BN_bin2bn copies the octets, so nothing of the record is freed here, and the caller owns the
    // returned number.
    if (it->method(it, cmd, &v) != 0 || !v.data) return nullptr;
    return BN_bin2bn(v.data, static_cast<int>(v.len), nullptr);
}

TEST(CurveRecords, EveryCurveAnswersOpensslsExplicitParameters) {
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    std::map<int32_t, const R_RES_ITEM*> records;
    for (R_RES_LIST* p = R_RES_LIST_get_crypto(); *p; ++p) {
        if ((*p)->type != R_RES_TYPE_CURVE) continue;
        EXPECT_EQ(records.count((*p)->subtype), 0u) << "one record per curve";
        EXPECT_EQ((*p)->identifier, 0x80000001u);
        records[(*p)->subtype] = *p;
    }
    // Equal counts here and the lookup of each table id below show together that the two sets
    // match: a surplus record fails here, a missing one there.
    EXPECT_EQ(records.size(), sizeof kCurves / sizeof kCurves[0]);
    BN_CTX* bn = BN_CTX_new();
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(records.count(c.id), 1u);
        const R_RES_ITEM* it = records[c.id];
        EC_GROUP* g = EC_GROUP_new_by_curve_name(c.nid);
        ASSERT_NE(g, nullptr);
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
        ASSERT_EQ(EC_GROUP_get_curve(g, p, a, b, bn), 1);
        // 9 is neither of the expected kinds, 0 and 2, so a command that succeeds without writing
        // cannot pass.
        uint32_t degree = 0, kind = 9;
        ASSERT_EQ(it->method(it, 2007, &degree), 0);
        EXPECT_EQ(static_cast<int>(degree), EC_GROUP_get_degree(g));
        ASSERT_EQ(it->method(it, 2020, &kind), 0);
        EXPECT_EQ(kind, c.binary ? 2u : 0u);
        // Room for the largest field in the table: 571 bits take 72 octets per coordinate, with
        // the leading 04 that makes 145.
        unsigned char gen[2 * 72 + 1];
        const size_t glen =
            EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, gen, sizeof gen, bn);
        // The map owns p, a and b as well as the numbers made here; the loop at the end of the
        // pass frees them all.
        const std::map<int, BIGNUM*> want = {
            {2021, p},
            {2022, a},
            {2023, b},
            {2024, BN_bin2bn(gen, static_cast<int>(glen), nullptr)},
            {2025, BN_dup(EC_GROUP_get0_order(g))},
            {2026, BN_dup(EC_GROUP_get0_cofactor(g))},
        };
        for (const auto& w : want) {
            SCOPED_TRACE(w.first);
            BIGNUM* got = number_of(it, w.first);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(BN_cmp(got, w.second), 0);
            BN_free(got);
        }
        // the generator in full: 04 | x | y of the field's length
        R_ITEM v = {0, nullptr};
        // BN_cmp does not see leading zero octets, so a record with a wrong length could pass
        // above; comparing the octets settles it.
        ASSERT_EQ(it->method(it, 2024, &v), 0);
        EXPECT_EQ(std::vector<unsigned char>(v.data, v.data + v.len), std::vector<unsigned char>(gen, gen + glen));
        const void* record = nullptr;
        ASSERT_EQ(it->method(it, R_CK_ITEM_CMD_IMPL_REC, &record), 0);
        EXPECT_EQ(static_cast<const R_SW_CURVE_DESC*>(record)->degree, EC_GROUP_get_degree(g));
        // 2027 is the number right after the cofactor's command.
        EXPECT_EQ(it->method(it, 2027, &v), R_ERROR_BAD_VALUE) << "no other command";
        for (const auto& w : want) BN_free(w.second);
        EC_GROUP_free(g);
    }
    BN_CTX_free(bn);
}

}  // namespace
