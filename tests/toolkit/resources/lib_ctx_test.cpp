// Library context: creation, information, children, snapshots, modules and
// the sharing of resource data between them.
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_res_int.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

R_RES_PROVIDER libCtxProv = {0, 0, 5, "Test", 0};
const int kLibCtxImpl = 42;
// This item and ctxItem3 share type 800 and subtype 1, while ctxItem2 uses subtype 3. Adding
// kSecond to a context built from kFirst therefore raises the 800/1 count from 1 to 2 and the
// 800/3 count from 0 to 1.
const R_RES_ITEM ctxItem1 = {800, 1, 0, 0, &libCtxProv, r_res_item_method_default, nullptr, &kLibCtxImpl};
const R_RES_ITEM ctxItem2 = {800, 3, 0, 0, &libCtxProv, r_res_item_method_default, nullptr, &kLibCtxImpl};
const R_RES_ITEM ctxItem3 = {800, 1, 0, 0, &libCtxProv, r_res_item_method_default, nullptr, &kLibCtxImpl};
// Same type and subtype as ctxAlgPlain, differing only in the FIPS140 flag. A lookup under a
// FIPS140 filter can then be checked by comparing the returned pointer with the address of this
// item.
const R_RES_ITEM ctxAlg = {601,     100022,      0, R_RES_FLAG_FIPS140, &libCtxProv, r_res_item_method_default,
                           nullptr, &kLibCtxImpl};
const R_RES_ITEM ctxAlgPlain = {601, 100022, 0, 0, &libCtxProv, r_res_item_method_default, nullptr, &kLibCtxImpl};
// Resource lists carry no length; the null pointer at the end marks where they stop.
R_RES_LIST kFirst[] = {&ctxItem1, &ctxAlg, &ctxAlgPlain, nullptr};
R_RES_LIST kSecond[] = {&ctxItem2, &ctxItem3, nullptr};

class LibCtx : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new(kFirst, 0, &ctx), R_ERROR_NONE);
    }
    // Tests that delete the context themselves set ctx to null afterwards, because this runs in
    // any case and deleting a null context is accepted.
    void TearDown() override { R_LIB_CTX_delete(ctx); }

    // A failed lookup counts as 0, so an expected 0 means the table offers nothing for the pair,
    // whichever status it reported.
    static unsigned int itemsOf(R_LIB_CTX* c, int32_t type, int32_t subtype) {
        unsigned int n = 0;
        return r_res_table_entry_items(&c->resources, type, subtype, &n) == R_ERROR_NONE ? n : 0;
    }
    static uint32_t getU32(R_LIB_CTX* c, int id) {
        // The odd starting value exposes a call that reports success without writing: the caller
        // would then compare against 0xDEAD instead of a real setting.
        uint32_t v = 0xDEAD;
        EXPECT_EQ(r_lib_ctx_call_get_info(c, id, &v), R_ERROR_NONE);
        return v;
    }

    R_LIB_CTX* ctx = nullptr;
};

TEST_F(LibCtx, NewContextDefaults) {
    EXPECT_EQ(getU32(ctx, R_LIB_CTX_INFO_STRENGTH_A), 80u);
    EXPECT_EQ(getU32(ctx, R_LIB_CTX_INFO_STRENGTH_B), 112u);
    EXPECT_EQ(getU32(ctx, R_LIB_CTX_INFO_MODE), 0u);
    EXPECT_EQ(getU32(ctx, R_LIB_CTX_INFO_ZERO_14), 0u);
    // Starts as a valid non-null address, so the null expected below can only come from the call
    // having written it.
    const R_RES_FILTER* filter = &r_res_filter_state;
    EXPECT_EQ(r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_MODE_FILTER, &filter), R_ERROR_NONE);
    EXPECT_EQ(filter, nullptr);
    R_MEM *mem = nullptr, *def = nullptr;
    EXPECT_EQ(r_lib_ctx_get_memory(ctx, R_LIB_CTX_INFO_MEM, &mem), R_ERROR_NONE);
    // The fixture named no memory object of its own, so the context must report the process
    // default, compared here by pointer.
    ASSERT_EQ(r_mem_get_default(&def), R_ERROR_NONE);
    EXPECT_EQ(mem, def);
    void* p = &p;
    for (int id : {R_LIB_CTX_INFO_NULL_15, R_LIB_CTX_INFO_NULL_16, R_LIB_CTX_INFO_NULL_17}) {
        EXPECT_EQ(r_lib_ctx_call_get_info(ctx, id, &p), R_ERROR_NONE);
        EXPECT_EQ(p, nullptr) << id;
    }
    // a context always has a lock set of real mutexes: the installed method's, else the platform's
    EXPECT_EQ(r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_LOCK_SET, &p), R_ERROR_NONE);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(r_lock_set_get_mutex(static_cast<R_LOCK_SET*>(p), R_LOCK_LIB_CTX), nullptr);
    // The same unknown identifier 3 gives different codes by direction: BAD_TYPE when read,
    // NOT_SUPPORTED when set.
    EXPECT_EQ(r_lib_ctx_call_get_info(ctx, 3, &p), R_ERROR_BAD_TYPE);
    EXPECT_EQ(r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_MODE, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_lib_ctx_call_set_info(ctx, 3, &p), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(r_lib_ctx_call_ctrl(ctx, 1005, 0, nullptr), R_ERROR_BAD_TYPE);
    EXPECT_EQ(itemsOf(ctx, 800, 1), 1u);

    // creation with an explicit memory object and without a list
    R_LIB_CTX* empty = nullptr;
    ASSERT_EQ(R_LIB_CTX_new_ef(nullptr, def, &empty), R_ERROR_NONE);
    EXPECT_EQ(r_res_table_entry_count(&empty->resources), 0u);
    const R_RES_ITEM* item = nullptr;
    // With no list given the table has zero entries, and a lookup reports NOT_FOUND rather than an
    // argument or data error.
    EXPECT_EQ(R_LIB_CTX_get_resource(empty, 800, 1, 0, nullptr, &item), R_ERROR_NOT_FOUND);
    R_LIB_CTX_delete(empty);
    EXPECT_EQ(R_LIB_CTX_new(kFirst, 0, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_LIB_CTX_delete(nullptr), R_ERROR_NONE);
}

TEST_F(LibCtx, Strengths) {
    struct Case {
        int id;
        uint32_t value;
        int status;
        uint32_t a, b;
    };
    // The rows run in order on one context, so each expected pair builds on the rows before it.
    // Setting STRENGTH to 80 gives 80/80, then A = 128 gives 128/80, then B = 256 gives 128/256.
    // Reordering or inserting a row means recomputing the pairs that follow. The values 1, 40 and
    // 79 are refused, 0 and 80 are accepted, and 0xFFFFFFFF shows that no upper limit applies.
    const Case cases[] = {
        {R_LIB_CTX_INFO_STRENGTH, 79, R_ERROR_BAD_STRENGTH, 80, 112},
        {R_LIB_CTX_INFO_STRENGTH, 1, R_ERROR_BAD_STRENGTH, 80, 112},
        {R_LIB_CTX_INFO_STRENGTH, 0, R_ERROR_NONE, 0, 0},
        {R_LIB_CTX_INFO_STRENGTH, 80, R_ERROR_NONE, 80, 80},
        {R_LIB_CTX_INFO_STRENGTH_A, 128, R_ERROR_NONE, 128, 80},
        {R_LIB_CTX_INFO_STRENGTH_B, 256, R_ERROR_NONE, 128, 256},
        {R_LIB_CTX_INFO_STRENGTH_B, 40, R_ERROR_BAD_STRENGTH, 128, 256},
        {R_LIB_CTX_INFO_STRENGTH_A, 0xFFFFFFFFu, R_ERROR_NONE, 0xFFFFFFFFu, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " = " + std::to_string(c.value));
        uint32_t v = c.value;
        EXPECT_EQ(r_lib_ctx_call_set_info(ctx, c.id, &v), c.status);
        // Both strengths are read back even after a refused value, which proves that the refusal
        // left neither of them changed.
        EXPECT_EQ(getU32(ctx, R_LIB_CTX_INFO_STRENGTH_A), c.a);
        EXPECT_EQ(getU32(ctx, R_LIB_CTX_INFO_STRENGTH_B), c.b);
    }
    EXPECT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_STRENGTH, nullptr), R_ERROR_NULL_ARG);
}

TEST_F(LibCtx, SnapshotIsCachedUntilAChange) {
    R_LIB_CTX *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_snapshot(ctx, &s1), R_ERROR_NONE);
    ASSERT_EQ(R_LIB_CTX_get_snapshot(ctx, &s2), R_ERROR_NONE);
    // Both calls return the same object, yet each one hands out its own reference, so s1 and s2
    // are both deleted at the end.
    EXPECT_EQ(s1, s2);
    uint32_t bits = 128;
    ASSERT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_STRENGTH_A, &bits), R_ERROR_NONE);
    ASSERT_EQ(R_LIB_CTX_get_snapshot(ctx, &s3), R_ERROR_NONE);
    EXPECT_NE(s3, s1);
    EXPECT_EQ(getU32(s3, R_LIB_CTX_INFO_STRENGTH_A), 128u);
    // The older snapshot keeps the 80 it was taken with; the change to 128 shows only in the
    // snapshot taken afterwards.
    EXPECT_EQ(getU32(s1, R_LIB_CTX_INFO_STRENGTH_A), 80u);

    // every change sent to a snapshot is refused
    EXPECT_EQ(r_lib_ctx_call_set_info(s3, R_LIB_CTX_INFO_STRENGTH_A, &bits), R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED);
    R_LIB_CTX* child = nullptr;
    EXPECT_EQ(r_lib_ctx_call_new_child(s3, nullptr, &child), R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED);
    // Adding resources is refused with BAD_TYPE, a different code from the one the two calls above
    // return.
    EXPECT_EQ(R_LIB_CTX_add_resources(s3, kSecond), R_ERROR_BAD_TYPE);
    // a snapshot of a snapshot is itself
    R_LIB_CTX* same = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_snapshot(s3, &same), R_ERROR_NONE);
    EXPECT_EQ(same, s3);
    // Asking a snapshot for a snapshot also adds a reference, so this delete balances that call
    // and s3 is still deleted separately below.
    R_LIB_CTX_delete(same);

    R_LIB_CTX_delete(s1);
    R_LIB_CTX_delete(s2);
    R_LIB_CTX_delete(s3);
}

TEST_F(LibCtx, SnapshotKeepsItsResourcesAndOutlivesTheContext) {
    R_LIB_CTX* snap = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_snapshot(ctx, &snap), R_ERROR_NONE);
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, kSecond), R_ERROR_NONE);
    // One item from kFirst plus ctxItem3 from kSecond makes 2, while the snapshot taken before the
    // addition stays at 1 and 0.
    EXPECT_EQ(itemsOf(ctx, 800, 1), 2u);
    EXPECT_EQ(itemsOf(ctx, 800, 3), 1u);
    EXPECT_EQ(itemsOf(snap, 800, 1), 1u);
    EXPECT_EQ(itemsOf(snap, 800, 3), 0u);
    const R_RES_ITEM* item = nullptr;
    EXPECT_EQ(R_LIB_CTX_get_resource(snap, 800, 3, 0, nullptr, &item), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_LIB_CTX_get_resource(ctx, 800, 3, 0, nullptr, &item), R_ERROR_NONE);
    EXPECT_EQ(item, &ctxItem2);
    // the addition dropped the cached snapshot: a new one sees the new data
    R_LIB_CTX* snap2 = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_snapshot(ctx, &snap2), R_ERROR_NONE);
    EXPECT_NE(snap2, snap);
    EXPECT_EQ(itemsOf(snap2, 800, 1), 2u);

    // From here on only the snapshots hold the resource data. The lookups below show that each
    // remains usable without the context, and snap2 also without snap.
    R_LIB_CTX_delete(ctx);
    ctx = nullptr;
    const void* impl = nullptr;
    EXPECT_EQ(R_LIB_CTX_get_resource_impl(snap, 800, 1, 0, nullptr, &impl), R_ERROR_NONE);
    EXPECT_EQ(impl, &kLibCtxImpl);
    R_LIB_CTX_delete(snap);
    EXPECT_EQ(R_LIB_CTX_get_resource(snap2, 800, 3, 0, nullptr, &item), R_ERROR_NONE);
    R_LIB_CTX_delete(snap2);
}

TEST_F(LibCtx, ChildSharesResourcesAndFiltersByTheParentsMode) {
    int32_t mode = R_MODE_FIPS140;
    ASSERT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_MODE, &mode), R_ERROR_NONE);
    uint32_t bits = 128;
    ASSERT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_STRENGTH_B, &bits), R_ERROR_NONE);
    R_LIB_CTX* child = nullptr;
    ASSERT_EQ(r_lib_ctx_call_new_child(ctx, nullptr, &child), R_ERROR_NONE);
    EXPECT_EQ(getU32(child, R_LIB_CTX_INFO_MODE), 0u);  // the number is not copied
    EXPECT_EQ(getU32(child, R_LIB_CTX_INFO_STRENGTH_B), 128u);
    const R_RES_ITEM* item = nullptr;
    // The child reports mode 0, yet of the two 601/100022 items it returns the one flagged
    // FIPS140, so the filter in force on the parent also acts on the child's lookups.
    ASSERT_EQ(R_LIB_CTX_get_resource(child, 601, 100022, 0, nullptr, &item), R_ERROR_NONE);
    EXPECT_EQ(item, &ctxAlg);
    unsigned int n = 0;
    ASSERT_EQ(r_res_table_entry_items(&child->resources, 601, 100022, &n), R_ERROR_NONE);
    // Both items are still in the child's table: the filter applies when a lookup chooses an item
    // and does not remove entries.
    EXPECT_EQ(n, 2u);
    // the child's own additions stay its own
    ASSERT_EQ(R_LIB_CTX_add_resources(child, kSecond), R_ERROR_NONE);
    EXPECT_EQ(itemsOf(child, 800, 3), 1u);
    EXPECT_EQ(itemsOf(ctx, 800, 3), 0u);
    // the parent can go first
    R_LIB_CTX_delete(ctx);
    ctx = nullptr;
    EXPECT_EQ(R_LIB_CTX_get_resource(child, 800, 1, 0, nullptr, &item), R_ERROR_NONE);
    R_LIB_CTX_delete(child);
}

TEST_F(LibCtx, ReferencesKeepTheContext) {
    // The context now has two references. The delete below uses up one and TearDown the other, so
    // ctx is deliberately not set to null in this test.
    ASSERT_EQ(r_lib_ctx_call_ctrl(ctx, R_LIB_CTX_CTRL_ADD_REF, 0, nullptr), R_ERROR_NONE);
    R_LIB_CTX_delete(ctx);  // drops the added reference only
    const R_RES_ITEM* item = nullptr;
    EXPECT_EQ(R_LIB_CTX_get_resource(ctx, 800, 1, 0, nullptr, &item), R_ERROR_NONE);
    EXPECT_EQ(R_LIB_CTX_get_snapshot(ctx, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_LIB_CTX_get_snapshot(nullptr, &ctx), R_ERROR_NULL_ARG);
}

// A module that counts references and offers a mode filter.
struct TestModule {
    // Must stay the first member: the handlers below cast the R_MODULE pointer back to TestModule,
    // which works only while both share the same address.
    R_MODULE base;
    // Starts at 1 for the test's own hold, so a module that nobody else references reads 1.
    int refs;
    R_LIB_CTX* attached;
    const R_RES_FILTER* mode_filter;
    int attach_status;
};
// Only lowers the count. The modules live on the test's stack, so there is no memory to release,
// and a count back at 1 shows that references were balanced.
void modFree(R_MODULE* m) { --reinterpret_cast<TestModule*>(m)->refs; }
int modGetInfo(R_MODULE* m, int id, void* out) {
    if (id != R_MODULE_INFO_MODE_FILTER) return R_ERROR_BAD_TYPE;
    *static_cast<const R_RES_FILTER**>(out) = reinterpret_cast<TestModule*>(m)->mode_filter;
    return R_ERROR_NONE;
}
int modCtrl(R_MODULE* m, int cmd, void* arg) {
    auto* t = reinterpret_cast<TestModule*>(m);
    if (cmd == R_MODULE_CTRL_UP_REF) {
        ++t->refs;
        return R_ERROR_NONE;
    }
    if (cmd == R_MODULE_CTRL_ATTACH) {
        // The context is recorded before the status is returned, so even a module that refuses to
        // attach has seen it. No reference to the context is taken.
        t->attached = static_cast<R_LIB_CTX*>(arg);
        return t->attach_status;
    }
    return R_ERROR_NOT_SUPPORTED;
}
const R_MODULE_METHOD kModMethod = {1, 7, nullptr, modFree, modGetInfo, modCtrl};

TEST_F(LibCtx, ModulesAreReferencedAndMaySetTheMode) {
    TestModule mod = {{&kModMethod}, 1, nullptr, &r_mode_filter_jcmvp, R_ERROR_NONE};
    ASSERT_EQ(r_lib_ctx_call_ctrl(ctx, R_LIB_CTX_CTRL_ADD_MODULE, 0, &mod.base), R_ERROR_NONE);
    // The test's own 1 plus the context's reference; the snapshot taken below adds a third.
    EXPECT_EQ(mod.refs, 2);
    EXPECT_EQ(mod.attached, ctx);
    EXPECT_EQ(getU32(ctx, R_LIB_CTX_INFO_MODE), static_cast<uint32_t>(R_MODE_JCMVP));
    R_LIB_CTX* snap = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_snapshot(ctx, &snap), R_ERROR_NONE);
    EXPECT_EQ(mod.refs, 3);

    // a second module does not override a mode already set
    TestModule mod2 = {{&kModMethod}, 1, nullptr, &r_mode_filter_fips140, R_ERROR_NONE};
    ASSERT_EQ(r_lib_ctx_call_ctrl(ctx, R_LIB_CTX_CTRL_ADD_MODULE, 0, &mod2.base), R_ERROR_NONE);
    EXPECT_EQ(getU32(ctx, R_LIB_CTX_INFO_MODE), static_cast<uint32_t>(R_MODE_JCMVP));
    // a module that refuses to attach reports it (it stays referenced)
    TestModule mod3 = {{&kModMethod}, 1, nullptr, nullptr, R_ERROR_DENIED};
    // The status from the module's attach handler comes back to the caller unchanged. The
    // reference taken before it is dropped when the context is deleted, which the final count of 1
    // confirms.
    EXPECT_EQ(r_lib_ctx_call_ctrl(ctx, R_LIB_CTX_CTRL_ADD_MODULE, 0, &mod3.base), R_ERROR_DENIED);

    // identifiers from 1000 up only go to a module of the asked kind
    const R_RES_FILTER* f = nullptr;
    EXPECT_EQ(r_module_get_info(&mod.base, 3, 2000, &f), R_ERROR_BAD_TYPE);
    EXPECT_EQ(r_module_get_info(&mod.base, 3, R_MODULE_INFO_MODE_FILTER, &f), R_ERROR_NONE);
    R_MODULE bare = {nullptr};
    EXPECT_EQ(r_module_get_info(&bare, 3, 1, &f), R_ERROR_BAD_DATA);

    R_LIB_CTX_delete(snap);
    EXPECT_EQ(mod.refs, 2);
    // The context has to go before this function returns, because deleting it calls modFree on
    // modules that are local variables here.
    R_LIB_CTX_delete(ctx);
    ctx = nullptr;
    EXPECT_EQ(mod.refs, 1);
    EXPECT_EQ(mod2.refs, 1);
    EXPECT_EQ(mod3.refs, 1);
}

// Module handlers in a list receive the module configuration when one is set.
int g_config_calls = 0;
void* g_config_seen = nullptr;
// For the configuration command, out carries the configuration pointer in rather than a result
// back. Other commands fall through to the default method, so the item otherwise behaves like an
// ordinary one.
int handlerMethod(const R_RES_ITEM* item, int cmd, void* out) {
    if (cmd == R_RES_CMD_MODULE_CONFIG) {
        ++g_config_calls;
        g_config_seen = out;
        return R_ERROR_NONE;
    }
    return r_res_item_method_default(item, cmd, out);
}

TEST_F(LibCtx, ModuleHandlersSeeTheConfiguration) {
    // Static, because TearDown deletes the context after this function has returned, when local
    // items would already be gone.
    static const R_RES_ITEM handler = {50, 1, 0, 0, &libCtxProv, handlerMethod, nullptr, &kLibCtxImpl};
    static R_RES_LIST withHandler[] = {&handler, nullptr};
    g_config_calls = 0;
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, withHandler), R_ERROR_NONE);
    // The slot belongs to the process, not to the context, so the expected count depends on
    // whether a configuration is already in place when this test starts.
    EXPECT_EQ(g_config_calls, r_state_get_slot(R_STATE_SLOT_MODULE_CONFIG) ? 1 : 0);
    EXPECT_EQ(itemsOf(ctx, 50, 1), 1u);
    // with a configuration in place (kept for the rest of the process)
    static int config = 14;
    void* held = r_state_set_slot(R_STATE_SLOT_MODULE_CONFIG, &config, nullptr);
    ASSERT_NE(held, nullptr);
    g_config_calls = 0;
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, withHandler), R_ERROR_NONE);
    EXPECT_EQ(g_config_calls, 1);
    EXPECT_EQ(g_config_seen, held);
}

}  // namespace

namespace {

// A memory method that counts live blocks, to see what a context allocates.
struct Counter {
    // Falls again when blocks are freed, so 0 means nothing is left over. The allocs count only
    // grows, which also reveals blocks that were taken and given back between two checks.
    long live = 0;
    long allocs = 0;
};
Counter g_counter;
int cntCreate(R_MEM** out, const R_MEM_METHOD* method, R_MEM*, void*) {
    // The memory object itself comes straight from calloc and is not counted, so live can reach 0
    // while the object still exists.
    auto* m = static_cast<R_MEM*>(calloc(1, sizeof(R_MEM)));
    if (!m) return R_MEM_KERR_NO_MEMORY;
    m->method = method;
    m->flags = R_MEM_OBJ_FLAG_OWNED;
    *out = m;
    return 0;
}
int cntDestroy(R_MEM* mem) {
    free(mem);
    return 0;
}
int cntAlloc(void** out, unsigned int len, R_MEM*, int flags) {
    // A length of 0 is raised to 1, since malloc and calloc may return null for a zero size and
    // that would be reported as out of memory.
    void* p = (flags & R_MEM_FLAG_ZERO) ? calloc(1, len ? len : 1) : malloc(len ? len : 1);
    if (!p) return R_MEM_KERR_NO_MEMORY;
    ++g_counter.live;
    ++g_counter.allocs;
    *out = p;
    return 0;
}
// Takes a new zeroed block, copies the smaller of the two lengths and then frees the old one.
// Growing from 16 to 32 bytes copies 16 and leaves the rest zero; shrinking to 8 copies 8. If the
// allocation fails, the old block and the caller's pointer are untouched.
int cntRealloc(void** block, unsigned int new_len, R_MEM*, unsigned int old_len, int flags) {
    void* p = calloc(1, new_len ? new_len : 1);
    if (!p) return R_MEM_KERR_NO_MEMORY;
    if (*block) memcpy(p, *block, old_len < new_len ? old_len : new_len);
    if (*block)
        free(*block);
    else
        ++g_counter.live;
    ++g_counter.allocs;
    *block = p;
    return 0;
}
void cntFree(void* block, R_MEM*) {
    // Freeing null must not lower the count, or live could reach 0 with a block still held.
    if (block) {
        --g_counter.live;
        free(block);
    }
}
const R_MEM_METHOD kCounting = {"counting", cntCreate, cntDestroy, cntAlloc, cntRealloc, cntFree};

TEST(LibCtxMemory, SearchesAllocateNothingAndDeleteFreesEverything) {
    ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
    R_MEM* mem = nullptr;
    ASSERT_EQ(r_mem_new_from_method(&mem, &kCounting, nullptr, nullptr), 0);
    // Reset after the memory object is made, so the counts below cover only what the contexts do
    // with it.
    g_counter = Counter();
    static R_RES_ITEM many[10];
    static const R_RES_ITEM* list[11];
    for (int i = 0; i < 10; ++i) {
        // Ten items with the same type and subtype give a lookup ten candidates, more than the
        // seven that fit without an allocation.
        many[i] = {3000, 5, 0, 0, &libCtxProv, r_res_item_method_default, nullptr, &kLibCtxImpl};
        list[i] = &many[i];
    }
    list[10] = nullptr;
    R_LIB_CTX* ctx = nullptr;
    ASSERT_EQ(R_LIB_CTX_new_ef(kFirst, mem, &ctx), R_ERROR_NONE);
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, list), R_ERROR_NONE);
    int32_t mode = R_MODE_FIPS140;
    ASSERT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_MODE, &mode), R_ERROR_NONE);
    EXPECT_GT(g_counter.live, 0);

    // up to seven candidates stay on the caller's stack
    const long before = g_counter.allocs;
    const R_RES_ITEM* item = nullptr;
    // Nine lookups in all, covering a plain match, a match chosen by the mode filter and a miss;
    // none of them may raise the allocation count.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(R_LIB_CTX_get_resource(ctx, 800, 1, 0, nullptr, &item), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_get_resource(ctx, 601, 100022, 0, nullptr, &item), R_ERROR_NONE);
        EXPECT_EQ(item, &ctxAlg);
        EXPECT_EQ(R_LIB_CTX_get_resource(ctx, 601, 100017, 0, nullptr, &item), R_ERROR_NOT_FOUND);
    }
    EXPECT_EQ(g_counter.allocs, before);
    // more candidates take a list from the context's memory, given back at once
    const long live = g_counter.live;
    ASSERT_EQ(R_LIB_CTX_get_resource(ctx, 3000, 5, 0, nullptr, &item), R_ERROR_NONE);
    // All ten candidates match equally well, and the first in list order is the one returned.
    EXPECT_EQ(item, &many[0]);
    EXPECT_GT(g_counter.allocs, before);
    EXPECT_EQ(g_counter.live, live);

    R_LIB_CTX *snap = nullptr, *child = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_snapshot(ctx, &snap), R_ERROR_NONE);
    ASSERT_EQ(r_lib_ctx_call_new_child(ctx, nullptr, &child), R_ERROR_NONE);
    ASSERT_EQ(R_LIB_CTX_add_resources(child, kSecond), R_ERROR_NONE);
    // The original goes first, then the child, then the snapshot, so shared data has to survive
    // until its last holder is deleted.
    R_LIB_CTX_delete(ctx);
    R_LIB_CTX_delete(child);
    EXPECT_GT(g_counter.live, 0);  // the snapshot still holds its share
    R_LIB_CTX_delete(snap);
    EXPECT_EQ(g_counter.live, 0);
    // The test made this memory object and destroys it itself, after the last context, because the
    // contexts return their blocks through it.
    r_mem_destroy(mem);
}

}  // namespace
