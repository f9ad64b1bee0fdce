// Secret keys: life cycle, settings, provider filter, duplication, and that
// no key material is left in any block handed back to the memory object.
#include "crypto_api_util.h"

#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_skey.h"
#include "source/common/crypto/r_cr_int.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using crapi_test::RecordingMem;

// The null entry ends the list. No cipher, MAC or random items are present, as these tests never
// generate a key successfully.
R_RES_LIST kSkeyList[] = {&r_skey_item, &r_skey_gen_item, nullptr};

// The wipe checks search freed blocks for these exact sequences, so each pattern must stay
// distinctive enough not to turn up there by chance.
const unsigned char kKey1[16] = {0xa5, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x5a};
const unsigned char kKey2[24] = {0x3c, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
                                 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xc3};
const unsigned char kSetting[8] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67};

// Each test makes its keys on rec.mem, which records the blocks in use and the contents of those
// given back. A test must free its own keys, because TearDown expects no live block once the
// library context is gone.
class Skey : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(kSkeyList, 0, &lib), 0);
        rec.mem.method = &crapi_test::kRecMethod;
    }
    void TearDown() override {
        R_LIB_CTX_delete(lib);
        EXPECT_TRUE(rec.live.empty()) << "every block is given back";
    }
    R_LIB_CTX* lib = nullptr;
    RecordingMem rec{};
};

// An object a key holds: its table's first three slots free it, control it
// (command 1 takes a reference) and duplicate it; it counts its references.
struct AttachedTable {
    int32_t version, kind;
    R_OBJ_SLOT slots[3];
};
struct Attached {
    // Must stay the first member: the key is given only a bare pointer to the object and reaches
    // the slots through the table at its start.
    const AttachedTable* table;
    int refs;
    int last_command;
};
// Only the count drops. The object lives on the test's stack, so its count can still be read after
// the last key has let go.
int attached_free(void* o) {
    --static_cast<Attached*>(o)->refs;
    return 0;
}
// The command is recorded before it is judged, so a refused one would show in last_command too.
int attached_ctrl(void* o, int command, int, void*) {
    auto* a = static_cast<Attached*>(o);
    a->last_command = command;
    if (command != 1) return R_ERROR_NOT_SUPPORTED;
    ++a->refs;
    return 0;
}
// A duplicate here is the same object with one more reference, so the test can follow the original
// and the copy through a single count.
int attached_dup(void* o, void** out) {
    ++static_cast<Attached*>(o)->refs;
    *out = o;
    return 0;
}
const AttachedTable kAttachedTable = {
    1,
    0,
    {reinterpret_cast<R_OBJ_SLOT>(attached_free), reinterpret_cast<R_OBJ_SLOT>(attached_ctrl),
     reinterpret_cast<R_OBJ_SLOT>(attached_dup)}};

// The count runs 1 for the test itself, 2 once attached, still 2 after attaching again, 3 with the
// copy, then 2 and 1 as the two keys are freed.
TEST_F(Skey, AnAttachedObjectIsReferencedWhileTheKeyHoldsIt) {
    R_SKEY* key = nullptr;
    ASSERT_EQ(R_SKEY_new_ef(lib, &rec.mem, 1, nullptr, &key), 0);
    Attached obj = {&kAttachedTable, 1, 0};
    ASSERT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_OBJECT, &obj), 0);
    EXPECT_EQ(obj.last_command, 1) << "the key takes a reference through the control slot";
    EXPECT_EQ(obj.refs, 2);
    // attaching it again gives the first reference back before taking one
    ASSERT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_OBJECT, &obj), 0);
    // Taking a new reference without giving back the old one would leave 3 here.
    EXPECT_EQ(obj.refs, 2);
    R_SKEY* copy = nullptr;
    ASSERT_EQ(R_SKEY_dup_ef(key, &rec.mem, &copy), 0);
    EXPECT_EQ(obj.refs, 3) << "the copy holds a duplicate of its own";
    R_SKEY_free(copy);
    R_SKEY_free(key);
    EXPECT_EQ(obj.refs, 1) << "each key released what it held, and no more";
}

TEST_F(Skey, KeyBytesAndTheObjectAreWipedBeforeTheirMemoryIsFreed) {
    R_SKEY* key = nullptr;
    ASSERT_EQ(R_SKEY_new_ef(lib, &rec.mem, 1, nullptr, &key), 0);
    R_ITEM got = {0, nullptr};
    EXPECT_EQ(R_SKEY_get_info(key, R_SKEY_INFO_ID_BYTES, &got), R_ERROR_NOT_FOUND);

    R_ITEM k1 = {sizeof kKey1, const_cast<unsigned char*>(kKey1)};
    ASSERT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_BYTES, &k1), 0);
    ASSERT_EQ(R_SKEY_get_info(key, R_SKEY_INFO_ID_BYTES, &got), 0);
    ASSERT_EQ(got.len, sizeof kKey1);
    EXPECT_EQ(std::memcmp(got.data, kKey1, sizeof kKey1), 0);
    // A different address shows that the key has its own buffer, so the caller's array need not
    // outlive the call.
    EXPECT_NE(got.data, kKey1) << "the bytes are copied";

    // Replacing the bytes wipes the first buffer before it is freed.
    R_ITEM k2 = {sizeof kKey2, const_cast<unsigned char*>(kKey2)};
    ASSERT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_BYTES, &k2), 0);
    EXPECT_FALSE(crapi_test::freedContains(rec, kKey1, sizeof kKey1));
    // Without this, the search above would also pass if the old buffer had never been given back.
    EXPECT_FALSE(rec.freed.empty());

    // A further setting is wiped too when the key is released.
    R_ITEM s = {sizeof kSetting, const_cast<unsigned char*>(kSetting)};
    ASSERT_EQ(R_SKEY_set_info(key, 5001, &s), 0);
    ASSERT_EQ(R_SKEY_get_info(key, 5001, &got), 0);
    EXPECT_EQ(std::memcmp(got.data, kSetting, sizeof kSetting), 0);

    // The count taken before the release proves that freeing the key hands back more blocks, so
    // the searches that follow have something to look through.
    const size_t before = rec.freed.size();
    R_SKEY_free(key);
    EXPECT_GT(rec.freed.size(), before);
    EXPECT_FALSE(crapi_test::freedContains(rec, kKey2, sizeof kKey2));
    EXPECT_FALSE(crapi_test::freedContains(rec, kSetting, sizeof kSetting));
    // The object record (the last block freed) is all zeros: it held the
    // key's length and the pointer to its bytes.
    const auto& last = rec.freed.back().bytes;
    // all_of is true for an empty range, so an empty block has to be ruled out first.
    ASSERT_FALSE(last.empty());
    EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](unsigned char b) { return b == 0; }));
}

TEST_F(Skey, SettingsRemovalAndErrors) {
    R_SKEY* key = nullptr;
    EXPECT_EQ(R_SKEY_new_ef(nullptr, &rec.mem, 1, nullptr, &key), R_ERROR_NULL_ARG);
    R_ITEM k1 = {sizeof kKey1, const_cast<unsigned char*>(kKey1)};
    // The fourth argument gives the key its bytes at creation, with no separate set call.
    ASSERT_EQ(R_SKEY_new_ef(lib, &rec.mem, 1, &k1, &key), 0);
    R_ITEM got = {0, nullptr};
    ASSERT_EQ(R_SKEY_get_info(key, R_SKEY_INFO_ID_BYTES, &got), 0);
    EXPECT_EQ(got.len, sizeof kKey1);

    EXPECT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_BYTES, nullptr), R_ERROR_BAD_VALUE);
    // A length without data is refused just like a missing item; neither may disturb the bytes
    // already set.
    R_ITEM broken = {4, nullptr};
    EXPECT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_BYTES, &broken), R_ERROR_BAD_VALUE);
    EXPECT_EQ(R_SKEY_get_info(key, 5002, &got), R_ERROR_NOT_FOUND);
    // A null object is reported as a null argument, whereas null key bytes above are a bad value;
    // callers that tell these errors apart depend on the difference.
    EXPECT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_OBJECT, nullptr), R_ERROR_NULL_ARG);

    // Removal takes a pointer to the id of the setting to drop. It fails while 5002 is not stored,
    // succeeds once it is, and the following read finds nothing.
    int32_t which = 5002;
    EXPECT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_REMOVE, &which), R_ERROR_NOT_FOUND);
    R_ITEM s = {sizeof kSetting, const_cast<unsigned char*>(kSetting)};
    ASSERT_EQ(R_SKEY_set_info(key, 5002, &s), 0);
    EXPECT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_REMOVE, &which), 0);
    EXPECT_EQ(R_SKEY_get_info(key, 5002, &got), R_ERROR_NOT_FOUND);
    which = R_SKEY_INFO_ID_BYTES;
    EXPECT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_REMOVE, &which), 0);
    EXPECT_EQ(R_SKEY_get_info(key, R_SKEY_INFO_ID_BYTES, &got), R_ERROR_NOT_FOUND);
    // The key is still alive at this point, so the removal itself has to wipe the bytes; the wipe
    // can't wait for R_SKEY_free.
    EXPECT_FALSE(crapi_test::freedContains(rec, kKey1, sizeof kKey1));

    R_MEM* m = nullptr;
    ASSERT_EQ(R_SKEY_get_info(key, R_SKEY_INFO_ID_MEM, &m), 0);
    EXPECT_EQ(m, &rec.mem);
    // Nothing to generate.
    EXPECT_EQ(R_SKEY_generate(lib, key, nullptr, 0, 0), R_ERROR_BAD_LENGTH);
    R_SKEY_free(key);
}

TEST_F(Skey, DuplicateKeepsTheProviderNameButNotTheFilter) {
    R_SKEY* key = nullptr;
    R_ITEM k1 = {sizeof kKey1, const_cast<unsigned char*>(kKey1)};
    ASSERT_EQ(R_SKEY_new_ef(lib, &rec.mem, 1, &k1, &key), 0);
    // The length is 4, without the terminating zero, so the name has to be read back by length and
    // not as a C string.
    R_ITEM name = {4, reinterpret_cast<unsigned char*>(const_cast<char*>("Soft"))};
    ASSERT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_PROVIDER_NAME, &name), 0);
    const R_RES_FILTER* filter = nullptr;
    // No filter was set by hand: giving the key a provider name is what makes one appear, with the
    // name available as the filter's data.
    ASSERT_EQ(R_SKEY_get_info(key, R_SKEY_INFO_ID_PROVIDER_FILTER, &filter), 0);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(filter->name, "R_RES_FILTER_skey_provider");
    R_ITEM* data = nullptr;
    ASSERT_EQ(R_SKEY_get_info(key, R_SKEY_INFO_ID_FILTER_DATA, &data), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data->data), data->len), "Soft");

    R_ITEM got_setting = {0, nullptr};
    R_ITEM setting = {sizeof kSetting, const_cast<unsigned char*>(kSetting)};
    ASSERT_EQ(R_SKEY_set_info(key, 5001, &setting), 0);

    R_SKEY* copy = nullptr;
    ASSERT_EQ(R_SKEY_dup_ef(key, nullptr, &copy), 0);
    ASSERT_EQ(R_SKEY_get_info(copy, 5001, &got_setting), 0);
    EXPECT_EQ(got_setting.len, sizeof kSetting);
    R_ITEM got = {0, nullptr};
    ASSERT_EQ(R_SKEY_get_info(copy, R_SKEY_INFO_ID_PROVIDER_NAME, &got), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data), got.len), "Soft");
    ASSERT_EQ(R_SKEY_get_info(copy, R_SKEY_INFO_ID_PROVIDER_FILTER, &filter), 0);
    // filter still held the original key's filter before this read, so null shows that the call
    // wrote it. The copy has the name but does not steer provider choice by it.
    EXPECT_EQ(filter, nullptr);
    ASSERT_EQ(R_SKEY_get_info(copy, R_SKEY_INFO_ID_BYTES, &got), 0);
    ASSERT_EQ(got.len, sizeof kKey1);
    EXPECT_EQ(std::memcmp(got.data, kKey1, sizeof kKey1), 0);
    // The original goes first, so the copy must own its bytes and settings; anything shared would
    // be released twice.
    R_SKEY_free(key);
    R_SKEY_free(copy);
    EXPECT_FALSE(crapi_test::freedContains(rec, kKey1, sizeof kKey1));
    EXPECT_FALSE(crapi_test::freedContains(rec, kSetting, sizeof kSetting)) << "the copy's settings are wiped too";
}

}  // namespace

namespace {

using crapi_test::kCandA1;
using crapi_test::kCandA2;
using crapi_test::kCandB;

// The provider filter of a secret key reads the name from the key it is
// given as the request's object and moves that provider's candidates first.
TEST_F(Skey, ProviderFilterPrefersTheKeysProvider) {
    R_SKEY* key = nullptr;
    R_ITEM k1 = {sizeof kKey1, const_cast<unsigned char*>(kKey1)};
    ASSERT_EQ(R_SKEY_new_ef(lib, &rec.mem, 1, &k1, &key), 0);
    struct Case {
        const char* name;  // the key's provider, null for none
        bool with_key;
        const R_RES_ITEM* want[3];
    };
    // The candidates start as A1, B, A2. A matching provider moves to the front and both groups
    // keep their inner order, so B gives B, A1, A2 and A gives A1, A2, B. Nothing moves without a
    // name, without the key, or for C, which has no candidates.
    const Case cases[] = {
        {nullptr, true, {&kCandA1, &kCandB, &kCandA2}}, {"B", false, {&kCandA1, &kCandB, &kCandA2}},
        {"B", true, {&kCandB, &kCandA1, &kCandA2}},     {"A", true, {&kCandA1, &kCandA2, &kCandB}},
        {"C", true, {&kCandA1, &kCandB, &kCandA2}},
    };
    // All cases share one key and the name is never removed, so the case without a name has to
    // stay first; placed later, it would run with the name from the case before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "none");
        if (c.name) {
            // The length 2 covers the single letter and its terminating zero.
            R_ITEM name = {2, reinterpret_cast<unsigned char*>(const_cast<char*>(c.name))};
            ASSERT_EQ(R_SKEY_set_info(key, R_SKEY_INFO_ID_PROVIDER_NAME, &name), 0);
        }
        if (c.name) {
            const R_RES_FILTER* filter = nullptr;
            ASSERT_EQ(R_SKEY_get_info(key, R_SKEY_INFO_ID_PROVIDER_FILTER, &filter), 0);
            ASSERT_NE(filter, nullptr);
            EXPECT_EQ(filter->fn, &ri_res_filter_skey_provider) << "the key installs this filter";
        }
        R_RES_CAND_LIST list;
        // The filter reorders the list in place, so each case needs a freshly filled one; items
        // points at the entries that are checked afterwards.
        const R_RES_ITEM** items = crapi_test::fill_candidates(&list);
        // The filter is called directly, with null for the arguments it does not need here; the
        // key argument is its only source for the provider name.
        ASSERT_EQ(ri_res_filter_skey_provider(nullptr, nullptr, nullptr, c.with_key ? key : nullptr, &list), 0);
        ASSERT_EQ(list.count, 3u) << "no candidate is dropped";
        for (int i = 0; i < 3; ++i) EXPECT_EQ(items[i], c.want[i]) << i;
    }
    R_SKEY_free(key);
}

}  // namespace
