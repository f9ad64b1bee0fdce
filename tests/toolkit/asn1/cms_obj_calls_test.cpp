// Calls on CMS objects through their method tables: the kind rule of the two
// controls, the records they pass, and the entry list.
#include <string.h>

#include <gtest/gtest.h>

#include "crypto_kernel/core/r_error_int.h"
#include "source/common/asn1/r_asn1_int.h"

namespace {

struct FakeObject;

// The objects reach the r_cms_obj_* calls as bare addresses, so the order of these fields is what
// counts: version and kind first, then the slots, with info and ctrl where those calls look them
// up. Moving a field would send a call through the wrong slot.
struct FakeTable {
    int32_t version;
    int32_t kind;
    void (*slot1)(void);
    void (*slot2)(void);
    int (*info)(FakeObject*, int, void*);
    void (*slot4)(void);
    int (*ctrl)(FakeObject*, int, int, void*);
};

// The table pointer has to stay first, since the calls find it at the start of the object. The
// fields after it belong to the fake: fake_ctrl records there what it was given, and fake_info
// serves the entries.
struct FakeObject {
    const FakeTable* table;
    int last_cmd;
    int last_num;
    R_CMS_OBJ_CHAIN_ARG seen;
    const char* entries[3];
};

int fake_info(FakeObject* obj, int id, void* out) {
    if (id == R_CMS_INFO_ENTRY_COUNT) {
        *static_cast<int32_t*>(out) = 3;
        return 0;
    }
    if (id == R_CMS_INFO_ENTRY) {
        R_CMS_ENTRY_ARG* arg = static_cast<R_CMS_ENTRY_ARG*>(out);
        // Three entries make 0 to 2 the valid range, so index 3 returns here before arg->out is
        // written.
        if (arg->index < 0 || arg->index >= 3) return R_ERROR_NOT_FOUND;
        arg->out = const_cast<char*>(obj->entries[arg->index]);
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}

int fake_ctrl(FakeObject* obj, int cmd, int num, void* arg) {
    obj->last_cmd = cmd;
    obj->last_num = num;
    if (cmd == R_CMS_OBJ_CTRL_VERIFY) {
        const R_CMS_OBJ_VERIFY_ARG* a = static_cast<const R_CMS_OBJ_VERIFY_ARG*>(arg);
        // The verify record carries just two values, so value3 is set to -1 to keep it apart from
        // one delivered by the chains control.
        obj->seen = {a->data, a->value, a->value2, -1};
    } else if (cmd == R_CMS_OBJ_CTRL_VERIFY_CHAINS) {
        obj->seen = *static_cast<const R_CMS_OBJ_CHAIN_ARG*>(arg);
    }
    return 0;
}

const FakeTable kCmsTable = {1, R_CMS_OBJ_KIND, nullptr, nullptr, fake_info, nullptr, fake_ctrl};
// It has the same working functions as kCmsTable and differs in kind alone, so a refused control
// can be put down to the kind.
const FakeTable kOtherTable = {1, 3, nullptr, nullptr, fake_info, nullptr, fake_ctrl};
// The kind is right but the slots are null, which makes the calls check a slot before they jump
// through it.
const FakeTable kBareTable = {1, R_CMS_OBJ_KIND, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(CmsObjectCalls, ControlsPassTheirRecords) {
    // last_num starts at -1 so that the 0 expected below must have come from the call.
    FakeObject obj = {&kCmsTable, 0, -1, {}, {"a", "b", "c"}};
    const char data[] = "content";
    ASSERT_EQ(0, r_cms_obj_verify(&obj, data, 7, -2));
    EXPECT_EQ(118, obj.last_cmd);
    EXPECT_EQ(0, obj.last_num);
    EXPECT_EQ(data, obj.seen.data);
    EXPECT_EQ(7, obj.seen.value);
    EXPECT_EQ(-2, obj.seen.value2);
    ASSERT_EQ(0, r_cms_obj_verify_chains(&obj, data, 1, 2, 3));
    EXPECT_EQ(117, obj.last_cmd);
    EXPECT_EQ(3, obj.seen.value3);
}

TEST(CmsObjectCalls, ControlsRefuseOtherKindsAndMissingSlots) {
    FakeObject other = {&kOtherTable, 0, -1, {}, {}};
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, r_cms_obj_verify(&other, nullptr, 0, 0));
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, r_cms_obj_verify_chains(&other, nullptr, 0, 0, 0));
    EXPECT_EQ(0, other.last_cmd);  // never reached
    FakeObject bare = {&kBareTable, 0, -1, {}, {}};
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, r_cms_obj_verify(&bare, nullptr, 0, 0));
    int32_t count = 0;
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, r_cms_obj_entry_count(&bare, &count));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_cms_obj_verify(nullptr, nullptr, 0, 0));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_cms_obj_verify_chains(nullptr, nullptr, 0, 0, 0));
}

TEST(CmsObjectCalls, Entries) {
    // The object has the other kind on purpose: reading entries works for it, although the two
    // controls refuse it.
    FakeObject obj = {&kOtherTable, 0, -1, {}, {"first", "second", "third"}};
    int32_t count = 0;
    ASSERT_EQ(0, r_cms_obj_entry_count(&obj, &count));
    EXPECT_EQ(3, count);
    void* entry = nullptr;
    ASSERT_EQ(0, r_cms_obj_get_entry(&obj, 2, &entry));
    EXPECT_STREQ("third", static_cast<const char*>(entry));
    // Cleared so that the pointer to "third" left by the successful call can't be mistaken for
    // output of the failing one.
    entry = nullptr;
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_cms_obj_get_entry(&obj, 3, &entry));
    EXPECT_EQ(nullptr, entry);
    EXPECT_EQ(R_ERROR_NULL_ARG, r_cms_obj_get_entry(&obj, 0, nullptr));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_cms_obj_get_entry(nullptr, 0, &entry));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_cms_obj_entry_count(&obj, nullptr));
}

}  // namespace
