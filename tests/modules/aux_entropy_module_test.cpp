// The additional entropy module's resource list as a FIPS-mode host uses it:
// the items in their order, the FIPS 140 mode filter over a library context
// holding the kernel's own sources too, and every source made and polled
// through the kernel's entropy framework.
#include "tests/modules/module_host.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "r_lib_ctx.h"
#include "r_state.h"

#include <map>
#include <set>
#include <string>

namespace {

struct ItemRow {
    int32_t type;
    int32_t subtype;
    uint32_t id;
    uint32_t flags;
    const char* source;  // null for the module-control item
    bool answers_availability;
};

// Row i is compared with item i of the module's list, so the order here is part of the
// expectation. Each source's id is its descriptor number times 0x10000: 0x80000 is number 8 and
// 0x120000 is number 18. "System Information" is the one source with flags 0, and also the one the
// FIPS mode search below must not return.
const ItemRow kRows[] = {
    {50, 1, 0, 0, nullptr, false},
    {602, 100, 0x80000, 0xF, "Registry", true},
    {602, 100, 0x20000, 0xF, "User Interface", true},
    {602, 100, 0xE0000, 0xF, "Screen", false},
    {602, 100, 0x60000, 0xF, "Process Times", true},
    {602, 100, 0x120000, 0, "System Information", true},
};

TEST(AuxEntropyModule, ListsItsSixItemsInOrder) {
    modtest::Library lib(HALV_QZL_AUX_ENTROPY_PATH);
    const std::vector<const R_RES_ITEM*> items = lib.items();
    // Fatal on purpose: the loop indexes kRows by the same i, and a longer list would read past
    // its six rows.
    ASSERT_EQ(items.size(), 6u);
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        const R_RES_ITEM* it = items[i];
        const ItemRow& row = kRows[i];
        EXPECT_EQ(it->type, row.type);
        EXPECT_EQ(it->subtype, row.subtype);
        EXPECT_EQ(it->identifier, row.id);
        EXPECT_EQ(it->flags, row.flags);
        ASSERT_NE(it->method, nullptr);
        const void* impl = nullptr;
        EXPECT_EQ(R_RES_ITEM_get_impl(it, &impl), 0);
        // A null source name marks the module-control item. It has no implementation pointer, so
        // its branch ends in a continue before the descriptor cast below.
        if (!row.source) {
            EXPECT_EQ(impl, nullptr);
            // the module-control item takes a module configuration
            const uint32_t none[] = {1, 0};
            EXPECT_EQ(it->method(it, 1001, const_cast<uint32_t*>(none)), 0);
            EXPECT_EQ(it->method(it, 1001, nullptr), R_ERROR_BAD_DATA);
            continue;
        }
        const auto* desc = static_cast<const R_CK_ENTROPY_DESC*>(impl);
        ASSERT_NE(desc, nullptr);
        EXPECT_STREQ(desc->name, row.source);
        // The number is widened to 32 unsigned bits before the multiplication, so the product is
        // compared in the type of the identifier. For "Process Times", 6 * 0x10000 gives 0x60000.
        EXPECT_EQ(static_cast<uint32_t>(desc->number) * 0x10000u, row.id);
        int32_t available = -1;
        const int st = it->method(it, R_CK_SRC_CMD_AVAILABLE, &available);
        // "Screen" is listed with the generic method, which does not answer
        EXPECT_EQ(st, row.answers_availability ? 0 : R_ERROR_NOT_SUPPORTED);
    }
}

// Puts the kernel's crypto resources and the module's list into one library context, so that a
// search can return both copies of a source. The tests tell the copies apart by comparing provider
// addresses, not names.
class ModuleInContext : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(r_mem_get_default(&mem_), 0);
        const R_MODULE_DESC* desc = nullptr;
        R_RES_LIST* list = nullptr;
        lib_.resources(&desc, &list);
        // This address lies inside the loaded library, so it is valid only while lib_ keeps the
        // library open.
        provider_ = &desc->provider;
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &ctx_), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(ctx_, list), 0);
    }
    // TearDown runs before the fixture's members are destroyed, so the context is gone before lib_
    // closes the library whose items it lists.
    void TearDown() override { R_LIB_CTX_delete(ctx_); }

    // Collects the entropy items of subtype 100 that a context offers. A failed search gives an
    // empty vector, just as a search without matches does. The returned pointers still belong to
    // the resource lists.
    std::vector<const R_RES_ITEM*> sources(R_LIB_CTX* ctx) {
        const R_RES_REQUEST req = {R_CK_RES_TYPE_ENTROPY, 100, 0, nullptr, 0, nullptr};
        R_RES_CAND_LIST stack;
        r_res_cand_init(&stack);
        // The search takes the address of this pointer and may set it to another list. Items and
        // count are therefore read through it, and the release call gets both it and the stack
        // record.
        R_RES_CAND_LIST* list = &stack;
        std::vector<const R_RES_ITEM*> out;
        if (r_lib_ctx_find_resource(ctx, mem_, &req, &list) != 0) return out;
        const R_RES_ITEM** items = r_res_cand_items(list);
        for (uint32_t i = 0; i < list->count; ++i) out.push_back(items[i]);
        r_res_cand_free(list, &stack, mem_);
        return out;
    }

    modtest::Library lib_{HALV_QZL_AUX_ENTROPY_PATH};
    R_MEM* mem_ = nullptr;
    R_LIB_CTX* ctx_ = nullptr;
    const R_RES_PROVIDER* provider_ = nullptr;
};

std::string name_of(const R_RES_ITEM* it) {
    const void* impl = nullptr;
    if (R_RES_ITEM_get_impl(it, &impl) != 0 || !impl) return "?";
    return static_cast<const R_CK_ENTROPY_DESC*>(impl)->name;
}

TEST_F(ModuleInContext, FipsModeKeepsOnlyTheModulesApprovedSources) {
    // without a mode both the kernel's and the module's copies are found
    std::multiset<std::string> all;
    size_t from_module = 0;
    // A multiset keeps duplicates, so a name listed by both the kernel and the module counts
    // twice, while "System Information", which only the module adds, counts once.
    for (const R_RES_ITEM* it : sources(ctx_)) {
        all.insert(name_of(it));
        from_module += it->provider == provider_;
    }
    EXPECT_EQ(from_module, 5u);
    for (const char* shared : {"Registry", "User Interface", "Screen", "Process Times"})
        EXPECT_EQ(all.count(shared), 2u) << shared;
    EXPECT_EQ(all.count("System Information"), 1u);

    R_LIB_CTX* fips = nullptr;
    // The mode is set on a child made from ctx_, not on ctx_ itself. A search through the child
    // still reaches the parent's resources, which is where the four ids below come from.
    ASSERT_EQ(r_lib_ctx_call_new_child(ctx_, nullptr, &fips), 0);
    int32_t mode = R_MODE_FIPS140;
    ASSERT_EQ(r_lib_ctx_call_set_info(fips, R_LIB_CTX_INFO_MODE, &mode), 0);
    std::set<uint32_t> ids;
    for (const R_RES_ITEM* it : sources(fips)) {
        EXPECT_EQ(it->provider, provider_) << name_of(it);
        ids.insert(it->identifier);
    }
    EXPECT_EQ(ids, (std::set<uint32_t>{0x20000, 0x60000, 0x80000, 0xE0000}));
    // The child goes first; its parent is deleted later in TearDown.
    R_LIB_CTX_delete(fips);
}

TEST_F(ModuleInContext, EverySourceRunsInTheEntropyFramework) {
    std::map<std::string, int> credited;
    for (const R_RES_ITEM* it : sources(ctx_)) {
        if (it->provider != provider_) continue;
        const std::string name = name_of(it);
        SCOPED_TRACE(name);
        int32_t available = 0;
        // "Screen" does not answer this command, so asked is false for it and available keeps its
        // 0. Such a source is still built and polled below, but gets no prepare command.
        const bool asked = r_res_item_ctrl(it, R_CK_SRC_CMD_AVAILABLE, &available) == 0;
        const void* desc = nullptr;
        ASSERT_EQ(r_res_item_ctrl(it, 1, &desc), 0);
        R_CK_ENTROPY_SOURCE* src = nullptr;
        ASSERT_EQ(r_ck_entropy_source_new(&src, static_cast<const R_CK_ENTROPY_DESC*>(desc), mem_), 0);
        if (asked) {
            EXPECT_EQ(r_res_item_ctrl(it, R_CK_SRC_CMD_PREPARE, src), 0);
        }
        const char* reported = nullptr;
        EXPECT_EQ(r_ck_entropy_source_get_info(src, 1, 2, &reported), 0);
        EXPECT_STREQ(reported, name.c_str());
        int bits = 0;
        // Forty polls of one byte each, numbered from 1. Every poll must succeed, even for a
        // source that reported itself unavailable; only the credit may be zero.
        for (int pass = 1; pass <= 40; ++pass) {
            unsigned char b = 0;
            int credit = 0;
            ASSERT_EQ(r_ck_entropy_source_gather(src, 0, &b, pass, &credit), 0) << pass;
            bits += credit;
        }
        // -1 stands for a source that did not answer or is not available. That keeps it apart from
        // an available source whose forty polls earned 0 bits, which "Process Times" is allowed to
        // do.
        credited[name] = asked && available ? bits : -1;
        r_ck_entropy_source_free(src);
    }
    // Registry, User Interface and Screen read what this system does not
    // have; Process Times is polled (its credit depends on how much the
    // process times moved meanwhile); System Information's first sample
    // against its zero start always gives credited bytes.
    EXPECT_EQ(credited["Registry"], -1);
    EXPECT_EQ(credited["User Interface"], -1);
    EXPECT_EQ(credited["Screen"], -1);
    EXPECT_GE(credited["Process Times"], 0);
    EXPECT_GT(credited["System Information"], 0);
    EXPECT_EQ(credited.size(), 5u);
}

}  // namespace
