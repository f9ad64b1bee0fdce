// Key information rows: values move from a key into an item list and back,
// rows whose value is absent are skipped, end the walk or fail as their
// flags say, and new items own zeroed buffers.
#include "toolkit/pkey/pkey_test_util.h"

#include "crypto_kernel/core/r_item_int.h"
#include "source/common/pkey/r_pkey_int.h"

#include <cstring>

using namespace pkeytest;

namespace {

// Tests the two functions that walk a table of rows between a key and an item list:
// ri_items_from_info_rows fills the list from the key, ri_items_check_rows sets the key from the
// list. A row ties an item, given by group and sub-id, to a key information id, and its flags say
// how the value is carried and what its absence means. The fixture's DH key has a group and a
// public value but no private one, so the private rows stand for absent values in both directions.
// Typed values are tested with an RSA key whose method table is swapped for one that serves a
// global value. The last test covers r_item_list_add_new by itself.
constexpr int kDhGroup = R_PKEY_GROUP_DH;

class PkeyItems : public KeyFixture {
protected:
    R_RES_LIST* public_list() override { return R_RES_LIST_get_default(); }
    // A DH key of the 2048-bit MODP group with a public value and no
    // private value.
    void SetUp() override {
        KeyFixture::SetUp();
        dh.k = new_key(R_PKEY_TYPE_DH);
        // Setting the group by number also makes its prime readable, which the tests rely on
        // without ever setting p.
        int32_t group = 14;
        ASSERT_EQ(R_PKEY_set_info(dh.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &group), 0);
        R_ITEM y = item_of(kPublic);
        ASSERT_EQ(R_PKEY_set_info(dh.get(), R_PKEY_INFO_ID_DH_PUB_KEY, &y), 0);
    }
    // A failed read is recorded with its id and the test goes on, since EXPECT does not return.
    Bytes field(R_PKEY* key, int id) {
        R_ITEM v = {0, nullptr};
        EXPECT_EQ(R_PKEY_get_info(key, id, &v), 0) << id;
        return bytes_of(v);
    }
    const Bytes kPublic = from_hex("0102030405060708090a0b0c0d0e0f");
    Key dh;
};

const R_INFO_ROW kPrime = {kDhGroup, 1, R_PKEY_INFO_ID_DH_PRIME_MOD, 0};
// With R_INFO_ROW_INT the value is a number, not bytes: the item keeps it in its length and has no
// data.
const R_INFO_ROW kGroup = {kDhGroup, 2045, R_PKEY_INFO_ID_NAMED_PARAMS, R_INFO_ROW_INT};
const R_INFO_ROW kPublicRow = {kDhGroup, 3, R_PKEY_INFO_ID_DH_PUB_KEY, 0};
// This row and the next two name the same item and differ only in their flags, so a test can swap
// them to see each way of handling absence.
const R_INFO_ROW kPrivateOpt = {kDhGroup, 4, R_PKEY_INFO_ID_DH_PRIV_KEY, R_INFO_ROW_OPTIONAL};
const R_INFO_ROW kPrivateStop = {kDhGroup, 4, R_PKEY_INFO_ID_DH_PRIV_KEY, R_INFO_ROW_STOP};
const R_INFO_ROW kPrivate = {kDhGroup, 4, R_PKEY_INFO_ID_DH_PRIV_KEY, 0};
// Optional excuses a value the key lacks, not an information id the key does not know.
const R_INFO_ROW kUnknownOpt = {kDhGroup, 99, 0x4A00, R_INFO_ROW_OPTIONAL};

TEST_F(PkeyItems, FromKeyRowByRow) {
    struct Case {
        const char* what;
        std::vector<R_INFO_ROW> rows;
        int status;
        std::vector<int> present;  // item sub-ids of group 18 in the list afterwards
    };
    // Rows take effect one at a time and are not undone: where the second row fails, the prime
    // added by the first stays in the list, and the public value after it is never reached.
    const Case cases[] = {
        {"bytes and a number", {kPrime, kGroup, kPublicRow}, 0, {1, 2045, 3}},
        {"absent optional value skipped", {kPrime, kPrivateOpt, kPublicRow}, 0, {1, 3}},
        {"absent stop value ends the walk", {kPrime, kPrivateStop, kPublicRow}, 0, {1}},
        {"absent value fails", {kPrime, kPrivate, kPublicRow}, R_ERROR_NOT_FOUND, {1}},
        {"unknown id fails even when optional", {kPrime, kUnknownOpt, kPublicRow}, R_ERROR_NOT_SUPPORTED, {1}},
        {"no rows", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List list(mem);
        // An empty vector may return a null data pointer, so the case without rows may pass null
        // together with a count of 0. Success is expected either way.
        EXPECT_EQ(ri_items_from_info_rows(c.rows.data(), static_cast<int>(c.rows.size()), dh.get(), list.l), c.status);
        // Comparing the count as well catches items beyond the expected ones, which the lookups
        // below would miss.
        EXPECT_EQ(list.l->count, static_cast<int32_t>(c.present.size()));
        for (int sub : c.present) {
            R_ITEM_RECORD* rec = nullptr;
            ASSERT_TRUE(list.find(kDhGroup, sub, &rec)) << sub;
            EXPECT_EQ(rec->type, 0);
            if (sub == 2045) {
                EXPECT_EQ(rec->len, 14) << "a number is kept in the length";
                EXPECT_EQ(rec->data, nullptr);
            } else {
                // The sub-id doubles as the information id here, so a new row holding bytes fits
                // this check only if its two numbers agree.
                const Bytes want = field(dh.get(), sub);
                EXPECT_EQ(Bytes(rec->data, rec->data + rec->len), want);
            }
        }
    }
    /* The prime is that of the group: 256 bytes. */
    List list(mem);
    ASSERT_EQ(ri_items_from_info_rows(&kPrime, 1, dh.get(), list.l), 0);
    R_ITEM_RECORD* p = nullptr;
    ASSERT_TRUE(list.find(kDhGroup, 1, &p));
    // 2048 bits are 256 bytes. The MODP primes begin with 64 one bits, so a first byte of 0xff
    // shows big-endian order without a leading zero.
    EXPECT_EQ(p->len, 256);
    EXPECT_EQ(p->data[0], 0xff);
}

TEST_F(PkeyItems, BackIntoAKey) {
    List list(mem);
    // The list holds the group and the public value but no private item, so the private rows in
    // the cases below find nothing.
    ASSERT_EQ(ri_items_from_info_rows(std::vector<R_INFO_ROW>{kGroup, kPublicRow}.data(), 2, dh.get(), list.l), 0);
    struct Case {
        const char* what;
        std::vector<R_INFO_ROW> rows;
        int status;
        bool has_public;
    };
    // The stop and the failing row both leave the public value unset; only the status tells the
    // two apart.
    const Case cases[] = {
        {"number then bytes", {kGroup, kPublicRow}, 0, true},
        {"absent optional item skipped", {kGroup, kPrivateOpt, kPublicRow}, 0, true},
        {"absent stop item ends the walk", {kGroup, kPrivateStop, kPublicRow}, 0, false},
        {"absent item fails", {kGroup, kPrivate, kPublicRow}, R_ERROR_NOT_FOUND, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Key k(new_key(R_PKEY_TYPE_DH));
        EXPECT_EQ(ri_items_check_rows(c.rows.data(), static_cast<int>(c.rows.size()), k.get(), list.l), c.status);
        int32_t group = 0;
        // The group row comes first in each case, so the group is set even where a later row
        // fails.
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &group), 0);
        EXPECT_EQ(group, 14);
        EXPECT_EQ(field(k.get(), R_PKEY_INFO_ID_DH_PRIME_MOD), field(dh.get(), R_PKEY_INFO_ID_DH_PRIME_MOD))
            << "the group number loads the group";
        R_ITEM y = {0, nullptr};
        const int st = R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_DH_PUB_KEY, &y);
        EXPECT_EQ(st == 0, c.has_public);
        if (c.has_public) {
            EXPECT_EQ(bytes_of(y), kPublic);
        }
    }
    /* A set that the key refuses is returned: a DH key has no RSA modulus. */
    const R_INFO_ROW refused = {kDhGroup, 3, R_PKEY_INFO_ID_RSA_MOD, 0};
    Key k(new_key(R_PKEY_TYPE_DH));
    EXPECT_EQ(ri_items_check_rows(&refused, 1, k.get(), list.l), R_ERROR_NOT_SUPPORTED);
    /* A data-pointer row hands over the pointer itself. */
    static const int marker = 7;
    // The item carries just an address, with length 0. The test compares addresses at the end, so
    // a copy of the integer made on the way would fail it.
    ASSERT_EQ(r_item_list_add(list.l, R_PKEY_GROUP_ANY, 2042, 0, &marker, 0, R_ITEM_REPLACE), 0);
    const R_INFO_ROW ptr_row = {R_PKEY_GROUP_ANY, 2042, R_PKEY_INFO_ID_RES_FILTER, R_INFO_ROW_DATA_PTR};
    ASSERT_EQ(ri_items_check_rows(&ptr_row, 1, k.get(), list.l), 0);
    const void* got = nullptr;
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_RES_FILTER, &got), 0);
    EXPECT_EQ(got, &marker);
}

TEST_F(PkeyItems, BadArgumentsAndCounts) {
    List list(mem);
    const R_INFO_ROW rows[] = {kPrime, kPublicRow};
    // Both functions have the same signature, which lets one loop hold them to the same argument
    // checks.
    for (auto fn : {ri_items_from_info_rows, ri_items_check_rows}) {
        EXPECT_EQ(fn(nullptr, 1, dh.get(), list.l), R_ERROR_NULL_ARG);
        EXPECT_EQ(fn(rows, 1, nullptr, list.l), R_ERROR_NULL_ARG);
        EXPECT_EQ(fn(rows, 1, dh.get(), nullptr), R_ERROR_NULL_ARG);
        EXPECT_EQ(fn(rows, -1, dh.get(), list.l), R_ERROR_BAD_LENGTH);
        // Zero rows are valid and do nothing, while a negative count is an error.
        EXPECT_EQ(fn(rows, 0, dh.get(), list.l), 0);
    }
    EXPECT_EQ(list.l->count, 0) << "nothing added by refused calls";
    /* A count walks exactly that many rows. */
    ASSERT_EQ(ri_items_from_info_rows(rows, 1, dh.get(), list.l), 0);
    // The array has two rows, but a count of 1 was passed, so the public value is not added.
    EXPECT_EQ(list.l->count, 1);
}

// A key whose information 0x4800 is a typed value, to see typed rows keep
// the type both ways.
R_TYPED_VALUE g_typed = {0, 0, nullptr};
unsigned char g_typed_bytes[4] = {9, 8, 7, 6};
R_PKEY_METHOD g_typed_method;
constexpr int kTypedId = 0x4800;
// Answers for kTypedId from the global and passes every other id to the RSA method. A null data
// pointer means that the value is absent.
int typed_get(R_PKEY* key, int id, void* out, int aux) {
    if (id != kTypedId) return r_pkey_method_rsa.get_info(key, id, out, aux);
    if (!g_typed.data) return R_ERROR_NOT_FOUND;
    *static_cast<R_TYPED_VALUE*>(out) = g_typed;
    return 0;
}
// Copies the structure but not the bytes it points to, so the test can compare the pointer
// afterwards.
int typed_set(R_PKEY* key, int id, const void* in) {
    if (id != kTypedId) return r_pkey_method_rsa.set_info(key, id, in);
    g_typed = *static_cast<const R_TYPED_VALUE*>(in);
    return 0;
}

TEST_F(PkeyItems, TypedValuesKeepTheirType) {
    Key k(new_key(R_PKEY_TYPE_RSA));
    // Starts from a copy of the key's own table, so all entries other than the two replaced below
    // behave as before.
    g_typed_method = *k.get()->method;
    g_typed_method.get_info = typed_get;
    g_typed_method.set_info = typed_set;
    // Kept so that the key gets its own table back before it is released.
    const R_PKEY_METHOD* own = k.get()->method;
    k.get()->method = &g_typed_method;
    const R_INFO_ROW row = {R_PKEY_GROUP_RSA, 5, kTypedId, R_INFO_ROW_TYPED};
    List list(mem);
    g_typed = {0, 0, nullptr};
    // The row is not optional, so an absent typed value fails the walk.
    EXPECT_EQ(ri_items_from_info_rows(&row, 1, k.get(), list.l), R_ERROR_NOT_FOUND);
    g_typed = {23, sizeof(g_typed_bytes), g_typed_bytes};
    ASSERT_EQ(ri_items_from_info_rows(&row, 1, k.get(), list.l), 0);
    R_ITEM_RECORD* rec = nullptr;
    ASSERT_TRUE(list.find(R_PKEY_GROUP_RSA, 5, &rec));
    EXPECT_EQ(rec->type, 23);
    EXPECT_EQ(rec->len, 4);
    EXPECT_EQ(rec->data, g_typed_bytes) << "the item refers to the key's bytes";
    // Clears the global, so the values checked below can only come from the item.
    g_typed = {0, 0, nullptr};
    ASSERT_EQ(ri_items_check_rows(&row, 1, k.get(), list.l), 0);
    EXPECT_EQ(g_typed.type, 23);
    EXPECT_EQ(g_typed.len, 4u);
    EXPECT_EQ(g_typed.data, g_typed_bytes);
    k.get()->method = own;
}

TEST_F(PkeyItems, NewItemsOwnZeroedBuffers) {
    List list(mem);
    struct Case {
        unsigned int size;
        int flags;
        int32_t stored_flags;  // item record flags besides owning itself
    };
    // Asking for R_ITEM_COPY_WIPE adds the wipe flag to the stored record. At size 0 there is no
    // buffer to own, so no flag is set.
    const Case cases[] = {
        {32, 0, R_ITEM_FLAG_OWNS_DATA},
        {16, R_ITEM_COPY_WIPE, R_ITEM_FLAG_OWNS_DATA | R_ITEM_FLAG_WIPE},
        {0, 0, 0},
    };
    // Each case gets its own sub-id, 1 to 3, so the lookup in the loop cannot meet an item of an
    // earlier case.
    int sub = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        R_ITEM_RECORD* rec = r_item_list_add_new(list.l, 40, ++sub, 12, c.size, c.flags);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->id, 40);
        EXPECT_EQ(rec->sub_id, sub);
        EXPECT_EQ(rec->type, 12);
        EXPECT_EQ(rec->len, static_cast<int32_t>(c.size));
        EXPECT_EQ(rec->flags & ~R_ITEM_FLAG_OWNS_SELF, c.stored_flags);
        for (unsigned int i = 0; i < c.size; ++i) ASSERT_EQ(rec->data[i], 0) << i;
        // Writes the full length through the returned record, as a caller would; at size 0 there
        // is nothing to write.
        if (c.size) std::memset(rec->data, 0x5a, c.size);
        R_ITEM_RECORD* found = nullptr;
        ASSERT_TRUE(list.find(40, sub, &found));
        EXPECT_EQ(found, rec) << "the returned record is the stored one";
    }
    /* With R_ITEM_REPLACE the older item of the id goes; without it a
     * second one is added. */
    ASSERT_NE(r_item_list_add_new(list.l, 41, 1, 0, 8, 0), nullptr);
    // Three items from the loop and this one make 4. The replacing call keeps the count at 4, and
    // the later one without the flag raises it to 5.
    EXPECT_EQ(list.l->count, 4);
    R_ITEM_RECORD* newer = r_item_list_add_new(list.l, 41, 1, 0, 8, R_ITEM_REPLACE);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(list.l->count, 4);
    R_ITEM_RECORD* found = nullptr;
    ASSERT_TRUE(list.find(41, 1, &found));
    EXPECT_EQ(found, newer);
    ASSERT_NE(r_item_list_add_new(list.l, 41, 1, 0, 8, 0), nullptr);
    EXPECT_EQ(list.l->count, 5);
    EXPECT_EQ(r_item_list_add_new(nullptr, 40, 1, 0, 8, 0), nullptr);
    // 0x80000000 is 2147483648, one more than the signed 32-bit item length can hold.
    EXPECT_EQ(r_item_list_add_new(list.l, 40, 9, 0, 0x80000000u, 0), nullptr) << "sizes beyond the item length";
}

}  // namespace
