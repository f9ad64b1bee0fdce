// Operation classes: the availability answer of every class over items with
// known capability masks found through the real resource search, and the
// class init of the MAC class (binding with a key, re-init without one).
#include "crypto_api_shared.h"
#include "crypto_api_util.h"

#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_skey.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using crapi_test::TestCctx;

// Counts calls of countInit across all the kind tables. SetUp sets it back to 0, so a test can
// compare it with exact numbers.
int g_inits = 0;
using cryptoapitest::nopFree;
using cryptoapitest::nopNew;
// Succeeds without doing any work, so an init that returns 0 together with a higher count shows
// that the bound kind's init really ran.
int countInit(R_KALG*, const void*) {
    ++g_inits;
    return 0;
}
// k is the number of the operation class a table serves, as in KIND(3) for digests. The search has
// to compare it, because an item's id alone does not tell its class.
#define KIND(k)                                                         \
    {                                                                   \
        1, k, nopNew, nopFree, nullptr, nullptr, nullptr, countInit, {} \
    }
const R_CK_KIND_TABLE kClassAsym = KIND(1), kClassCipher = KIND(2), kClassDigest = KIND(3), kClassSig = KIND(6),
                      kClassMac = KIND(7), kClassPgen = KIND(9), kClassWrap = KIND(11);
#undef KIND

#define ITEM(id, cap, table) \
    { 601, id, cap, 0, &r_res_provider_software, r_res_item_method_default, nullptr, &table }
// The order matters: the MAC test names its item as kClassItems[7], so a new item belongs at the
// end.
const R_RES_ITEM kClassItems[] = {
    ITEM(6, 0x80000800u | 0x1000u, kClassAsym),  // public encrypt and decrypt only
    ITEM(40001, 0x80000018u, kClassCipher),      // the null cipher, both directions
    ITEM(142, 0x80000008u, kClassCipher),        // encrypt only
    ITEM(50001, 0x80000000u, kClassDigest),      // the null digest
    ITEM(65, 0x80000004u, kClassSig),            // verify only
    ITEM(10301, 0x81000004u, kClassPgen),        // parameter generation
    ITEM(313, 0x80060000u, kClassWrap),          // key wrap, the default directions
    ITEM(243, 0x80000080u, kClassMac),           // MAC generation only
    ITEM(7, 0x80000000u, kClassDigest),          // a digest kind under a signature id
    ITEM(130, 0x80000006u, kClassSig),           // sign and verify
};
#undef ITEM

class Classes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        // Registers the class implementations 1 to 13 themselves; the items added after them are
        // what those classes search.
        for (int c = 1; c <= 13; ++c) list.push_back(r_cr_class_item(c));
        for (const auto& it : kClassItems) list.push_back(&it);
        list.push_back(&r_skey_item);
        list.push_back(nullptr);
        // The list must be complete before data() is taken, since a later push_back could move the
        // array.
        ASSERT_EQ(R_LIB_CTX_new(list.data(), 0, &lib), 0);
        ASSERT_EQ(r_mem_get_default(&mem), 0);
        cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};
        g_inits = 0;
    }
    void TearDown() override {
        // References taken on the context during a test must have been given back by now, so a
        // test has to free its operation objects before it ends.
        EXPECT_EQ(cctx.refs, 1);
        R_LIB_CTX_delete(lib);
    }
    // The availability entry of a class's descriptor, as the crypto
    // context's control 10005 calls it.
    int available(int cls, int32_t alg, uint32_t flags, int* answer) {
        const void* table = nullptr;
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this
        // method returns an int.
        EXPECT_EQ(R_RES_ITEM_get_impl(r_cr_class_item(cls), &table), 0);
        R_KALG obj{};
        obj.method = static_cast<const R_KALG_METHOD*>(table);
        obj.cctx = &cctx.base;
        obj.alg_id = alg;
        obj.mem = mem;
        // flags is this method's own copy, so a class that fills in default directions through the
        // pointer does not change the caller's value.
        return obj.method->op8(&obj, &flags, answer);
    }
    R_CR_CTX* ctx() { return &cctx.base; }
    std::vector<const R_RES_ITEM*> list;
    R_LIB_CTX* lib = nullptr;
    R_MEM* mem = nullptr;
    TestCctx cctx{};
};

TEST_F(Classes, AvailabilityAnswersOfEveryClass) {
    // An answer of 2 means offered, 0 not offered. Every direction asked must be in the item's
    // mask: item 65 has 0x80000004, so 0x4 gives 2, while 0x2 | 0x4 gives 0 because 0x2 is
    // missing. For cipher 142, flags 0 ask for both directions, 0x18, and its mask holds 0x8
    // alone, so the answer is 0.
    const struct {
        int cls;
        int32_t alg;
        uint32_t flags;
        int answer;
        const char* why;
    } cases[] = {
        {1, 6, 0x800, 2, "public encrypt offered"},
        {1, 6, 0x800 | 0x1000, 2, "each direction offered"},
        {1, 6, 0x800 | 0x4000, 0, "private decrypt is not"},
        {1, 4242, 0, 2, "no direction bit: no search"},
        {2, 0, 0, 2, "algorithm 0 is the null cipher, both directions asked"},
        {2, 142, 0x8, 2, "encrypt asked"},
        {2, 142, 0, 0, "both directions asked, decrypt missing"},
        {2, 142, 0x10, 0, "decrypt asked"},
        {3, 0, 0, 2, "algorithm 0 is the null digest"},
        {3, 7, 0, 2, "a digest kind under id 7"},
        {6, 7, 0x2, 0, "kind 3 under a signature id does not serve class 6"},
        {6, 65, 0x4, 2, "verify offered"},
        {6, 65, 0x2, 0, "sign is not"},
        {6, 65, 0x2 | 0x4, 0, "the first direction that fails answers"},
        {6, 4242, 0, 2, "no direction bit: no search"},
        {9, 10301, 0, 2, "flags 0 become 0x1000000"},
        {11, 313, 0, 2, "no direction: 0x60000"},
        {11, 313, 0x200000, 0, "a direction the item lacks"},
        {7, 243, 0x80, 2, "MAC generation"},
        {7, 243, 0x4, 0, "MAC verification is not offered"},
        {5, 10201, 0, 0, "not offered"},
        {13, 4242, 0, 2, "key validation is always available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("class ") + std::to_string(c.cls) + ", " + std::to_string(c.alg) + ": " + c.why);
        // Starts at -1, which no row expects, so an answer left unwritten fails the comparison.
        int answer = -1;
        // The status is 0 also for an algorithm that is not offered; the answer alone tells the
        // two apart.
        ASSERT_EQ(available(c.cls, c.alg, c.flags, &answer), 0);
        EXPECT_EQ(answer, c.answer);
    }
    int answer = 0;
    const void* table = nullptr;
    ASSERT_EQ(R_RES_ITEM_get_impl(r_cr_class_item(2), &table), 0);
    R_KALG obj{};
    // Only the method is set, so null flags have to be refused without a context or an algorithm
    // id.
    obj.method = static_cast<const R_KALG_METHOD*>(table);
    EXPECT_EQ(obj.method->op8(&obj, nullptr, &answer), R_ERROR_NULL_ARG);
}

// The steps build on one object: the later calls without a key rely on the binding made by the
// keyed call.
TEST_F(Classes, MacInitWithoutKeyKeepsTheBindingOrFails) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_MAC, 243, 0x80, &cr), 0);
    // The object behind the handle is needed to call op7 directly and to see which item got bound.
    R_KALG* o = r_ck_obj(cr);
    // Never bound, no key: reason 5 and 10017.
    R_CR_INIT_KEYED no_key = {1, nullptr};
    EXPECT_EQ(o->method->op7(o, nullptr, &no_key), R_ERROR_NULL_ARG);
    R_STATUS* rec = r_status_list_next(o->status, 0);
    ASSERT_NE(rec, nullptr);
    uint32_t code = 0;
    ASSERT_EQ(r_status_get_code(rec, &code), 0);
    // Both failures in this test return R_ERROR_NULL_ARG, so the packed reason is what tells them
    // apart: 5 when nothing is bound, 6 when the bound item lacks the direction.
    EXPECT_EQ(code, R_ERR_PACK(0, 9, 5)) << "the MAC init's function code 9, reason 5";

    // With a key it binds and inits.
    unsigned char kb[16] = {1};
    R_ITEM kv = {16, kb};
    R_SKEY* key = nullptr;
    ASSERT_EQ(R_SKEY_new_ef(lib, mem, 1, &kv, &key), 0);
    R_CR_INIT_KEYED keyed = {1, key};
    ASSERT_EQ(o->method->op7(o, nullptr, &keyed), 0);
    EXPECT_EQ(o->impl_item, &kClassItems[7]);
    EXPECT_EQ(g_inits, 1);
    // Without a key: the binding is kept and the kind re-inits.
    EXPECT_EQ(o->method->op7(o, nullptr, &no_key), 0);
    EXPECT_EQ(o->impl_item, &kClassItems[7]);
    // The count goes from 1 to 2: keeping the binding does not skip the kind's init.
    EXPECT_EQ(g_inits, 2);
    // The verify direction (0x4) is not in the bound item's mask: reason 6.
    R_CR_INIT_KEYED verify = {0, nullptr};
    EXPECT_EQ(o->method->op7(o, nullptr, &verify), R_ERROR_NULL_ARG);
    rec = r_status_list_next(o->status, 0);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(r_status_get_code(rec, &code), 0);
    EXPECT_EQ(code, R_ERR_PACK(0, 9, 6));
    R_CR_free(cr);
    R_SKEY_free(key);
}

// A key that tells its security strength (information 2060).
struct StrengthKey {
    // Must stay the first member: the struct is passed as an R_PKEY, and its functions are found
    // through this pointer.
    const void* const* table;
    int32_t strength;
    bool answers;
};
int strengthGet(void* key, int id, void* out, int) {
    auto* k = static_cast<StrengthKey*>(key);
    // A key with answers false reports not found and leaves out unwritten, so its strength value
    // is never seen.
    if (id != 2060 || !k->answers) return R_ERROR_NOT_FOUND;
    *static_cast<int32_t*>(out) = k->strength;
    return 0;
}
// Only slot 3 is filled, so the code under test may call no other function of the key.
const void* const kStrengthTable[] = {nullptr, nullptr, nullptr, reinterpret_cast<const void*>(strengthGet)};

TEST_F(Classes, KeysBelowTheContextsMinimumStrengthAreRefused) {
    StrengthKey k112 = {kStrengthTable, 112, true};
    StrengthKey k128 = {kStrengthTable, 128, true};
    StrengthKey mute = {kStrengthTable, 0, false};
    // The minimum is inclusive: 128 against 128 passes, 112 against 128 is refused. With
    // min_verify 0 and min_sign 128 the same 112 key is refused for signing and accepted for
    // verifying.
    const struct {
        int32_t min_verify, min_sign;
        StrengthKey* key;
        int sign;
        int status;
    } cases[] = {
        {0, 0, &mute, 1, 0},                       // no minimum: every key
        {0, 128, &k112, 1, R_ERROR_BAD_STRENGTH},  // signing asks information 9
        {0, 128, &k112, 0, 0},                     // verifying asks 8
        {128, 0, &k112, 0, R_ERROR_BAD_STRENGTH},
        {128, 128, &k128, 1, 0},
        {112, 112, &mute, 0, R_ERROR_BAD_STRENGTH},  // a key that cannot tell
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min_verify) + "/" + std::to_string(c.min_sign) + " sign " +
                     std::to_string(c.sign));
        // The context is shared by all rows, so both minimums are written each time, before the
        // init that reads them.
        cctx.min_verify = c.min_verify;
        cctx.min_sign = c.min_sign;
        R_CR* cr = nullptr;
        // Item 130 offers both signing and verifying (0x80000006), so a refusal here comes from
        // the key's strength and not from a missing direction.
        ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_SIGNATURE, 130, 0, &cr), 0);
        R_PKEY* key = reinterpret_cast<R_PKEY*>(c.key);
        EXPECT_EQ(c.sign ? R_CR_sign_init(cr, key) : R_CR_verify_init(cr, key), c.status);
        EXPECT_EQ(r_ck_obj(cr)->impl != nullptr, c.status == 0) << "bound only when accepted";
        R_CR_free(cr);
    }
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_SIGNATURE, 130, 0, &cr), 0);
    // The minimums of 112 from the last row still apply, yet the missing key is reported as a null
    // argument, not as a bad strength.
    EXPECT_EQ(R_CR_sign_init(cr, nullptr), R_ERROR_NULL_ARG) << "a key is required";
    R_CR_free(cr);
}

}  // namespace
