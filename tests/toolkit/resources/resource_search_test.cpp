// Resource table look-ups, filter tables and every built-in filter, driven
// through test resource lists built here.
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_res_int.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t kSearchAlg = 100022;  // a known algorithm identifier

// The third value is the length of the name with its terminating NUL counted: "Alpha" has five
// letters and is given as 6. The last value is the disabled flag, which starts set for provOff
// alone. These objects are not const because a test switches provBeta off and on again.
R_RES_PROVIDER provAlpha = {1, 0, 6, "Alpha", 0};
R_RES_PROVIDER provBeta = {1, 0, 5, "Beta", 0};
R_RES_PROVIDER provOff = {1, 0, 4, "Off", 1};

// The tests compare the addresses of these integers, not their values, to tell which
// implementation a look-up returned.
const int kImplA1 = 1, kImplA2 = 2, kImplA5 = 5, kImplK = 7;

// The provider is passed by name and the macro takes its address, so it has to be an object that
// outlives the item. The null after the method is the data-match function; an item without one is
// accepted whatever the request data is. The expansion is a complete R_RES_ITEM value, so it works
// both as an initialiser and on the right of an assignment.
#define SEARCH_ITEM(t, s, id, fl, prov, impl) \
    R_RES_ITEM { t, s, id, fl, &prov, r_res_item_method_default, nullptr, impl }

// The five items share one type and subtype, so a single look-up reaches them all and the filters
// alone decide which remain. The flags 0xF let a1 through every mode filter tested below. Both a3
// and a4 carry the identifier bits 0x18, so a search for 0x18 would return them if the disabled
// provider or the disabled flag were ignored.
const R_RES_ITEM a1 = SEARCH_ITEM(601, kSearchAlg, 0x80000018u, 0xFu, provAlpha, &kImplA1);
const R_RES_ITEM a2 = SEARCH_ITEM(601, kSearchAlg, 0x6u, R_RES_FLAG_FIPS140 | R_RES_FLAG_HARDWARE, provBeta, &kImplA2);
const R_RES_ITEM a3 = SEARCH_ITEM(601, kSearchAlg, 0x80000018u, 0x2u, provOff, &kImplA1);
const R_RES_ITEM a4 = SEARCH_ITEM(601, kSearchAlg, 0x18u, R_RES_FLAG_DISABLED, provAlpha, &kImplA1);
const R_RES_ITEM a5 = SEARCH_ITEM(601, kSearchAlg, 0x80000018u, R_RES_FLAG_FIPS140_SSL, provAlpha, &kImplA5);
const R_RES_ITEM k1 = SEARCH_ITEM(1600, 2, 0x1u, 0, provAlpha, &kImplK);
const R_RES_ITEM k2 = SEARCH_ITEM(1600, 2, 0x4u, 0, provBeta, &kImplK);
// The last identifier digits are chosen so that the two comparison rules give different answers.
// 0x2000003 contains all the bits of 0x2000002, so containment would return x1 and x2 where
// equality returns x1. The items c1 and c2 have the same bit relation without the exact flag, and
// there a search for the smaller identifier does return both.
const R_RES_ITEM x1 = SEARCH_ITEM(2700, 4, 0x2000002u, R_RES_FLAG_EXACT_ID, provAlpha, &kImplK);
const R_RES_ITEM x2 = SEARCH_ITEM(2700, 4, 0x2000003u, R_RES_FLAG_EXACT_ID, provAlpha, &kImplK);
const R_RES_ITEM c1 = SEARCH_ITEM(2700, 3, 0x30000001u, 0, provAlpha, &kImplK);
const R_RES_ITEM c2 = SEARCH_ITEM(2700, 3, 0x30000003u, 0, provAlpha, &kImplK);

// Zero means that the item matches. Null request data gives 1 before strcmp is reached, so an item
// with this function is dropped from a search that carries no data. The impl of such an item must
// be a C string, since it is compared as text.
int matchText(const R_RES_ITEM* item, const void* data) {
    return data && std::strcmp(static_cast<const char*>(data), static_cast<const char*>(item->impl)) == 0 ? 0 : 1;
}
const R_RES_ITEM d1 = {700, 1, 0, 0, &provAlpha, r_res_item_method_default, matchText, "red"};
const R_RES_ITEM d2 = {700, 1, 0, 0, &provAlpha, r_res_item_method_default, matchText, "blue"};
const R_RES_ITEM d3 = {700, 1, 0, 0, &provAlpha, r_res_item_method_default, nullptr, "any"};

// The null pointer ends the list. The order matters: the expected results below are compared
// element by element, and they follow the order in which the items were added.
R_RES_LIST kSearchList[] = {&a1, &a2, &a3, &a4, &a5, &k1, &k2, &x1, &x2, &c1, &c2, &d1, &d2, &d3, nullptr};

// Copies the item pointers out, so that the result stays usable after the candidate list has been
// freed. The items themselves are not copied, which lets the tests compare by address.
std::vector<const R_RES_ITEM*> items(R_RES_CAND_LIST* list) {
    const R_RES_ITEM** p = r_res_cand_items(list);
    return std::vector<const R_RES_ITEM*>(p, p + list->count);
}

using Items = std::vector<const R_RES_ITEM*>;

// Each test gets a context of its own, so resources, modes and filters added by one test do not
// reach the next. The providers and items are shared objects, however, so a test that changes a
// shared provider must put it back.
class ResourceSearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new(kSearchList, 0, &ctx), R_ERROR_NONE);
        ASSERT_EQ(r_mem_get_default(&mem), R_ERROR_NONE);
    }
    void TearDown() override { R_LIB_CTX_delete(ctx); }

    // Runs a search through the context; returns the status and the items.
    int find(R_LIB_CTX* c, int32_t type, int32_t subtype, uint32_t id, Items* out, const void* data = nullptr,
             std::vector<R_RES_FILTER_PAIR> filters = {}) {
        // The request points into the filter vector instead of copying it. The vector is a
        // by-value parameter, so it lives until the search has returned.
        R_RES_REQUEST req = {type, subtype, id, data, static_cast<uint32_t>(filters.size()), filters.data()};
        R_RES_CAND_LIST stack;
        r_res_cand_init(&stack);
        // The search receives the address of the pointer, so it can put another list in place of
        // the stack one when there are more candidates than that holds. From here on the results
        // must be read through list, and the free call gets both pointers so that it can tell the
        // two cases apart.
        R_RES_CAND_LIST* list = &stack;
        const int st = r_lib_ctx_call_find(c, mem, &req, &list);
        // The output is cleared even when the search fails, so a test that reuses one vector
        // cannot mistake the items of an earlier search for new ones. The copy has to be made
        // before the list is freed.
        out->clear();
        if (st == R_ERROR_NONE) *out = items(list);
        r_res_cand_free(list, &stack, mem);
        return st;
    }

    R_LIB_CTX* ctx = nullptr;
    R_MEM* mem = nullptr;
};

TEST_F(ResourceSearch, ByTypeSubtypeAndIdentifier) {
    struct Case {
        int32_t type, subtype;
        uint32_t id;
        int status;
        Items want;
    };
    // An identifier of 0 asks for no bits and so accepts every enabled item. For 0x18, a1 and a5
    // hold 0x80000018, and 0x80000018 & 0x18 is 0x18, so they stay; a2 holds 0x6, and 0x6 & 0x18
    // is 0, so it goes. The request 0x2 still finds a2 because 0x6 includes that bit, while none
    // of the five has bit 0x1.
    const Case cases[] = {
        // disabled provider (a3) and disabled item (a4) never show up
        {601, kSearchAlg, 0, R_ERROR_NONE, {&a1, &a2, &a5}},
        // identifier bits must all be present
        {601, kSearchAlg, 0x18, R_ERROR_NONE, {&a1, &a5}},
        {601, kSearchAlg, 0x6, R_ERROR_NONE, {&a2}},
        {601, kSearchAlg, 0x2, R_ERROR_NONE, {&a2}},
        {601, kSearchAlg, 0x1, R_ERROR_NOT_FOUND, {}},
        {1600, 2, 0, R_ERROR_NONE, {&k1, &k2}},
        // exact identifiers: equality, not containment
        {2700, 4, 0x2000002, R_ERROR_NONE, {&x1}},
        {2700, 4, 0x2000000, R_ERROR_NOT_FOUND, {}},
        {2700, 4, 0x2000003, R_ERROR_NONE, {&x2}},
        // the same kind of identifier without the exact flag: containment
        {2700, 3, 0x30000001, R_ERROR_NONE, {&c1, &c2}},
        {2700, 3, 0x30000002, R_ERROR_NONE, {&c2}},
        // nothing registered
        {601, 100017, 0, R_ERROR_NOT_FOUND, {}},
        {1600, 3, 0, R_ERROR_NOT_FOUND, {}},
        {-5, 0, 0, R_ERROR_NOT_FOUND, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.subtype) + " id " + std::to_string(c.id));
        Items got;
        EXPECT_EQ(find(ctx, c.type, c.subtype, c.id, &got), c.status);
        EXPECT_EQ(got, c.want);
    }
    const R_RES_ITEM* first = nullptr;
    // The single-resource calls return the first item that the filters leave. With 0x6 that is a2,
    // the one item holding both bits; with identifier 0 in the next look-up it is a1, the first
    // one added.
    ASSERT_EQ(R_LIB_CTX_get_resource(ctx, 601, kSearchAlg, 0x6, nullptr, &first), R_ERROR_NONE);
    EXPECT_EQ(first, &a2);
    const void* impl = nullptr;
    ASSERT_EQ(R_LIB_CTX_get_resource_impl(ctx, 601, kSearchAlg, 0, nullptr, &impl), R_ERROR_NONE);
    EXPECT_EQ(impl, &kImplA1);
    EXPECT_EQ(R_LIB_CTX_get_resource(ctx, 606, 1, 0, nullptr, &first), R_ERROR_NOT_FOUND);
}

TEST_F(ResourceSearch, ModeFilters) {
    struct Case {
        int32_t mode;
        const R_RES_FILTER* filter;
        Items alg;
    };
    // Each row names the mode number, the filter record that the context should report for it, and
    // the items that remain. The disabled a3 and a4 are absent in every row, whatever their flags
    // say, because the mode filter works in addition to the state check.
    const Case cases[] = {
        {R_MODE_NONE, nullptr, {&a1, &a2, &a5}},
        {R_MODE_FIPS140, &r_mode_filter_fips140, {&a1, &a2}},
        {R_MODE_FIPS140_SSL, &r_mode_filter_fips140_ssl, {&a1, &a5}},
        {R_MODE_JCMVP, &r_mode_filter_jcmvp, {&a1}},
        {R_MODE_JCMVP_SSL, &r_mode_filter_jcmvp_ssl, {&a1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        int32_t mode = c.mode;
        ASSERT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_MODE, &mode), R_ERROR_NONE);
        int32_t got_mode = -1;
        // Starts at a filter that no row expects. The first row expects null, so a call that
        // reported success without writing the output would be noticed.
        const R_RES_FILTER* got_filter = &r_res_filter_state;
        EXPECT_EQ(r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_MODE, &got_mode), R_ERROR_NONE);
        EXPECT_EQ(got_mode, c.mode);
        EXPECT_EQ(r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_MODE_FILTER, &got_filter), R_ERROR_NONE);
        EXPECT_EQ(got_filter, c.filter);
        Items got;
        EXPECT_EQ(find(ctx, 601, kSearchAlg, 0, &got), R_ERROR_NONE);
        EXPECT_EQ(got, c.alg);
        // Only algorithm, entropy and curve resources need approval.
        EXPECT_EQ(find(ctx, 1600, 2, 0, &got), R_ERROR_NONE);
        EXPECT_EQ(got, (Items{&k1, &k2}));
        // The snapshot filters the same way.
        R_LIB_CTX* snap = nullptr;
        // The snapshot is taken after the mode has been set, and it is a separate context that
        // must be deleted in each round. The search through it shows that the mode travels with
        // the copy.
        ASSERT_EQ(R_LIB_CTX_get_snapshot(ctx, &snap), R_ERROR_NONE);
        EXPECT_EQ(find(snap, 601, kSearchAlg, 0, &got), R_ERROR_NONE);
        EXPECT_EQ(got, c.alg);
        EXPECT_EQ(r_lib_ctx_call_get_info(snap, R_LIB_CTX_INFO_MODE, &got_mode), R_ERROR_NONE);
        EXPECT_EQ(got_mode, c.mode);
        R_LIB_CTX_delete(snap);
    }
    // Mode 5 is refused; a mode filter given as a record sets the number.
    int32_t bad = 5;
    EXPECT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_MODE, &bad), R_ERROR_BAD_VALUE);
    EXPECT_EQ(
        r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_MODE_FILTER, const_cast<R_RES_FILTER*>(&r_mode_filter_jcmvp_ssl)),
        R_ERROR_NONE);
    int32_t got_mode = 0;
    r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_MODE, &got_mode);
    EXPECT_EQ(got_mode, R_MODE_JCMVP_SSL);
    // A mode filter of one's own works as a mode filter with number 0.
    static const uint32_t mask = R_RES_FLAG_FIPS140 | R_RES_FLAG_HARDWARE;
    static const R_RES_FILTER own = {1, "own", r_mode_filter_fn, &mask};
    EXPECT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_MODE_FILTER, const_cast<R_RES_FILTER*>(&own)), R_ERROR_NONE);
    r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_MODE, &got_mode);
    EXPECT_EQ(got_mode, 0);
    Items got;
    EXPECT_EQ(find(ctx, 601, kSearchAlg, 0, &got), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&a2});
}

TEST_F(ResourceSearch, DisablingAProviderHidesItsItems) {
    // The provider, items and list are static because the context still refers to them when
    // TearDown deletes it, and by then the locals of the test body are gone.
    static R_RES_PROVIDER toggled = {1, 0, 8, "Toggled", 0};
    static const R_RES_ITEM t1 = SEARCH_ITEM(601, 100017, 0x80000000u, 0, toggled, &kImplA1);
    static const R_RES_ITEM t2 = SEARCH_ITEM(601, 100017, 0x80000000u, 0, provBeta, &kImplA2);
    static R_RES_LIST more[] = {&t1, &t2, nullptr};
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, more), R_ERROR_NONE);
    Items got;
    EXPECT_EQ(find(ctx, 601, 100017, 0, &got), R_ERROR_NONE);
    EXPECT_EQ(got, (Items{&t1, &t2}));
    // The flag is changed directly in the provider, with no call to the context. The next search
    // has to see it, so the state must be read at search time and not when the items are added.
    toggled.disabled = 1;
    EXPECT_EQ(find(ctx, 601, 100017, 0, &got), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&t2});
    provBeta.disabled = 1;
    EXPECT_EQ(find(ctx, 601, 100017, 0, &got), R_ERROR_NOT_FOUND);
    // provBeta is shared with the other tests, so it has to be enabled again. The checks in
    // between are EXPECT and not ASSERT, so a failure there does not skip this step.
    provBeta.disabled = 0;
    toggled.disabled = 0;
    EXPECT_EQ(find(ctx, 601, 100017, 0, &got), R_ERROR_NONE);
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(ResourceSearch, RequestFilters) {
    Items got;
    // software and hardware choice for algorithm requests only
    EXPECT_EQ(find(ctx, 601, kSearchAlg, 0, &got, nullptr, {{&r_cr_filter_software_only, nullptr}}), R_ERROR_NONE);
    EXPECT_EQ(got, (Items{&a1, &a5}));
    EXPECT_EQ(find(ctx, 601, kSearchAlg, 0, &got, nullptr, {{&r_cr_filter_hardware_only, nullptr}}), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&a2});
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got, nullptr, {{&r_cr_filter_hardware_only, nullptr}}), R_ERROR_NONE);
    EXPECT_EQ(got, (Items{&k1, &k2}));

    // provider name as {length, bytes}: the stored length counts the NUL
    R_ITEM beta = {5, reinterpret_cast<unsigned char*>(const_cast<char*>("Beta"))};
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got, nullptr, {{&r_res_filter_provider, &beta}}), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&k2});
    // Same bytes, but a length of 4 leaves out the NUL. The stored length of provBeta is 5, so the
    // name does not match and nothing is left.
    R_ITEM beta_short = {4, beta.data};
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got, nullptr, {{&r_res_filter_provider, &beta_short}}), R_ERROR_NOT_FOUND);
    // A provider filter with no name attached lets every candidate through.
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got, nullptr, {{&r_res_filter_provider, nullptr}}), R_ERROR_NONE);
    EXPECT_EQ(got.size(), 2u);

    // provider name held by a parameter item
    R_ITEM_RECORD param = {129, 30203, 0, reinterpret_cast<unsigned char*>(const_cast<char*>("Alpha")), 6, 0, nullptr};
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got, nullptr, {{&r_cr_provider_filter, &param}}), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&k1});

    // data-match functions see the request data
    EXPECT_EQ(find(ctx, 700, 1, 0, &got, "blue"), R_ERROR_NONE);
    EXPECT_EQ(got, (Items{&d2, &d3}));
    // Without data, matchText refuses d1 and d2. d3 has no match function, so it remains.
    EXPECT_EQ(find(ctx, 700, 1, 0, &got, nullptr), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&d3});

    // request filters run after the mode filter and combine with it
    int32_t mode = R_MODE_FIPS140;
    ASSERT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_MODE, &mode), R_ERROR_NONE);
    // The mode leaves a1 and a2, and the software filter then drops a2. Neither filter alone would
    // give this result: without the mode, a5 would remain too.
    EXPECT_EQ(find(ctx, 601, kSearchAlg, 0, &got, nullptr, {{&r_cr_filter_software_only, nullptr}}), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&a1});
    // more request filters than the merged array keeps on the stack
    std::vector<R_RES_FILTER_PAIR> many(9, R_RES_FILTER_PAIR{&r_res_filter_provider, nullptr});
    EXPECT_EQ(find(ctx, 601, kSearchAlg, 0, &got, nullptr, many), R_ERROR_NONE);
    EXPECT_EQ(got, (Items{&a1, &a2}));
}

// Keeps its value from one test to the next, so a test must reset it before it relies on the
// count.
int g_later_filter_runs = 0;
// Empties the list but reports success, which separates the case of no candidates left from that
// of a filter that failed.
int emptyAll(const R_RES_FILTER*, const R_RES_REQUEST*, void*, const void*, R_RES_CAND_LIST* list) {
    list->count = 0;
    return R_ERROR_NONE;
}
int countRuns(const R_RES_FILTER*, const R_RES_REQUEST*, void*, const void*, R_RES_CAND_LIST*) {
    ++g_later_filter_runs;
    return R_ERROR_NONE;
}
// Reads its status through the data pointer without a null check, so any search that runs this
// filter must supply an int in the pair.
int failWith(const R_RES_FILTER*, const R_RES_REQUEST*, void* data, const void*, R_RES_CAND_LIST*) {
    return *static_cast<int*>(data);
}
const R_RES_FILTER kEmptyAll = {1, "empty", emptyAll, nullptr};
const R_RES_FILTER kCountRuns = {1, "count", countRuns, nullptr};
const R_RES_FILTER kFail = {1, "fail", failWith, nullptr};

TEST_F(ResourceSearch, FilterThatEmptiesTheListEndsTheSearch) {
    g_later_filter_runs = 0;
    Items got;
    // The first filter returns success, yet the search answers R_ERROR_NOT_FOUND and the counter
    // stays at 0. The next search runs the counter alone, to prove that it does count when it is
    // reached.
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got, nullptr, {{&kEmptyAll, nullptr}, {&kCountRuns, nullptr}}), R_ERROR_NOT_FOUND);
    EXPECT_EQ(g_later_filter_runs, 0);
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got, nullptr, {{&kCountRuns, nullptr}}), R_ERROR_NONE);
    EXPECT_EQ(g_later_filter_runs, 1);
    int code = R_ERROR_BAD_DATA;
    // The status of the failing filter comes back unchanged, and the counter stays at 1 because
    // the filters after it are skipped.
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got, nullptr, {{&kFail, &code}, {&kCountRuns, nullptr}}), R_ERROR_BAD_DATA);
    EXPECT_EQ(g_later_filter_runs, 1);
}

TEST_F(ResourceSearch, FilterTableOrder) {
    R_FILTER_TABLE* t = nullptr;
    ASSERT_EQ(r_filter_table_new(ctx, nullptr, &t), R_ERROR_NONE);
    ASSERT_EQ(r_filter_table_count(t), 3u);
    EXPECT_EQ(r_filter_table_pair(t, 0)->filter, &r_res_filter_state);
    EXPECT_EQ(r_filter_table_pair(t, 1)->filter, &r_res_filter_subid);
    EXPECT_EQ(r_filter_table_pair(t, 2)->filter, &r_res_filter_data);
    // Add inserts directly after the three fixed filters, so the latest addition comes first:
    // kCountRuns goes to index 3 and is pushed to 4 by kEmptyAll. Append goes to the end, so those
    // two keep the order of their calls.
    EXPECT_EQ(r_filter_table_add(t, &kCountRuns, nullptr), R_ERROR_NONE);
    EXPECT_EQ(r_filter_table_add(t, &kEmptyAll, nullptr), R_ERROR_NONE);
    // The null data would break this filter if it ran. This table is only inspected and copied,
    // not searched with.
    EXPECT_EQ(r_filter_table_append(t, &kFail, nullptr), R_ERROR_NONE);
    EXPECT_EQ(r_filter_table_append(t, &r_res_filter_provider, nullptr), R_ERROR_NONE);
    const R_RES_FILTER* want[] = {
        &r_res_filter_state,   &r_res_filter_subid, &r_res_filter_data, &kEmptyAll, &kCountRuns, &kFail,
        &r_res_filter_provider};
    ASSERT_EQ(r_filter_table_count(t), 7u);
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(r_filter_table_pair(t, i)->filter, want[i]) << i;
    // the copy holds the same filters; other commands are refused
    R_FILTER_TABLE* copy = nullptr;
    ASSERT_EQ(r_filter_table_copy(t, nullptr, &copy), R_ERROR_NONE);
    EXPECT_EQ(r_filter_table_count(copy), 7u);
    EXPECT_EQ(r_filter_table_pair(copy, 3)->filter, &kEmptyAll);
    EXPECT_EQ(r_filter_table_ctrl(copy, 77, 0, nullptr), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(r_filter_table_copy(t, nullptr, nullptr), R_ERROR_NULL_ARG);
    // The copy is a table of its own, so both have to be freed.
    r_filter_table_free(copy);
    r_filter_table_free(t);

    // context control 1006: a non-zero flag inserts after the fixed filters
    g_later_filter_runs = 0;
    R_RES_FILTER_PAIR pair = {&kCountRuns, nullptr};
    ASSERT_EQ(r_lib_ctx_call_ctrl(ctx, R_LIB_CTX_CTRL_ADD_FILTER, 1, &pair), R_ERROR_NONE);
    Items got;
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got), R_ERROR_NONE);
    EXPECT_EQ(g_later_filter_runs, 1);
    EXPECT_EQ(r_lib_ctx_call_ctrl(ctx, R_LIB_CTX_CTRL_ADD_FILTER, 0, nullptr), R_ERROR_NULL_ARG);
}

TEST_F(ResourceSearch, ResourceTableAdditions) {
    const unsigned int entries = r_res_table_entry_count(&ctx->resources);
    unsigned int n = 0;
    // the same list again changes nothing
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, kSearchList), R_ERROR_NONE);
    EXPECT_EQ(r_res_table_entry_count(&ctx->resources), entries);
    ASSERT_EQ(r_res_table_entry_items(&ctx->resources, 601, kSearchAlg, &n), R_ERROR_NONE);
    // All five items are counted, including a3 and a4. The table keeps disabled items, and it is
    // the search that hides them.
    EXPECT_EQ(n, 5u);
    // an unknown algorithm identifier stops the addition at that item
    static const R_RES_ITEM n1 = SEARCH_ITEM(800, 1, 0, 0, provAlpha, &kImplK);
    static const R_RES_ITEM n2 = SEARCH_ITEM(800, 3, 0, 0, provAlpha, &kImplK);
    static const R_RES_ITEM bad = SEARCH_ITEM(601, 2, 0, 0, provAlpha, &kImplK);
    static const R_RES_ITEM n4 = SEARCH_ITEM(2000, 1, 0, 0, provAlpha, &kImplK);
    // The addition is not undone when it fails. n1 and n2 come before the refused item and stay in
    // the table, while n4 comes after it and is not reached. A caller that gets an error can
    // therefore be left with part of its list registered.
    static R_RES_LIST partial[] = {&n1, &n2, &bad, &n4, nullptr};
    EXPECT_EQ(R_LIB_CTX_add_resources(ctx, partial), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(r_res_table_entry_items(&ctx->resources, 800, 1, &n), R_ERROR_NONE);
    EXPECT_EQ(r_res_table_entry_items(&ctx->resources, 800, 3, &n), R_ERROR_NONE);
    EXPECT_EQ(r_res_table_entry_items(&ctx->resources, 601, 2, &n), R_ERROR_NOT_FOUND);
    EXPECT_EQ(r_res_table_entry_items(&ctx->resources, 2000, 1, &n), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_LIB_CTX_add_resources(ctx, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_LIB_CTX_add_resources(nullptr, kSearchList), R_ERROR_NULL_ARG);
}

TEST_F(ResourceSearch, ManyCandidatesAndManyEntries) {
    // more items of one (type, subtype) than a stack list holds, and enough
    // (type, subtype) entries to grow the entry array several times
    constexpr int kItems = 12, kEntries = 40;
    // The arrays and the vector are static because the context keeps using the items until
    // TearDown.
    static R_RES_ITEM same[kItems];
    static R_RES_ITEM spread[kEntries];
    static R_RES_LIST* list = nullptr;
    static std::vector<const R_RES_ITEM*> storage;
    storage.clear();
    for (int i = 0; i < kItems; ++i) {
        same[i] = SEARCH_ITEM(3000, 9, static_cast<uint32_t>(i), 0, provAlpha, &kImplK);
        storage.push_back(&same[i]);
    }
    for (int i = 0; i < kEntries; ++i) {  // descending: every insertion sorts
        spread[i] = SEARCH_ITEM(4000, kEntries - i, 0, 0, provAlpha, &kImplK);
        storage.push_back(&spread[i]);
    }
    storage.push_back(nullptr);
    // The pointer is taken only after the last push_back, since growing the vector could move its
    // contents.
    list = storage.data();
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, list), R_ERROR_NONE);
    Items got;
    ASSERT_EQ(find(ctx, 3000, 9, 0, &got), R_ERROR_NONE);
    ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
    // The order of addition must survive the move from the stack list to a larger one.
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], &same[i]);
    // The subtypes were added from 40 down to 1, and each must be found under its own number. The
    // two searches after this loop try 0 and 41, just outside either end of the sorted range.
    for (int s = 1; s <= kEntries; ++s) {
        ASSERT_EQ(find(ctx, 4000, s, 0, &got), R_ERROR_NONE) << s;
        EXPECT_EQ(got[0]->subtype, s);
    }
    EXPECT_EQ(find(ctx, 4000, 0, 0, &got), R_ERROR_NOT_FOUND);
    EXPECT_EQ(find(ctx, 4000, kEntries + 1, 0, &got), R_ERROR_NOT_FOUND);
}

// A search observer records each step of a search.
std::vector<std::string> g_events;
// The data pointer is the value stored with R_LIB_CTX_INFO_OBSERVER. It is read as a C string
// here, so the test must attach text.
void obsBegin(R_RES_CAND_LIST*, R_MEM*, void* data, const R_RES_REQUEST* req) {
    g_events.push_back(std::string(static_cast<const char*>(data)) + ":begin " + std::to_string(req->type));
}
void obsLookupFailed(R_MEM*, void*, int st) { g_events.push_back("lookup-failed " + std::to_string(st)); }
// The listener list may be null, which is recorded as 0 listeners.
void obsFound(R_RES_CAND_LIST* listeners, R_MEM*, void*, R_RES_CAND_LIST* list) {
    g_events.push_back("found " + std::to_string(list->count) + " listeners " +
                       std::to_string(listeners ? listeners->count : 0));
}
void obsFilterFailed(R_MEM*, void*, const char* name, int st) {
    g_events.push_back(std::string("filter-failed ") + name + " " + std::to_string(st));
}
void obsAfter(R_RES_CAND_LIST*, R_MEM*, void*, const char* name, R_RES_CAND_LIST* list) {
    g_events.push_back(std::string("after ") + name + " " + std::to_string(list->count));
}
// The functions are placed by position, so their order must follow the fields of the structure.
const R_RES_OBSERVER kObserver = {obsBegin, obsLookupFailed, obsFound, obsFilterFailed, obsAfter};
const R_RES_ITEM kObserverItem = SEARCH_ITEM(R_RES_TYPE_OBSERVER, 101, 0, 0, provAlpha, &kObserver);
const R_RES_ITEM kListenerItem = SEARCH_ITEM(R_RES_TYPE_OBSERVER_LISTENER, 101, 0, 0, provAlpha, &kImplK);

TEST_F(ResourceSearch, SearchObserver) {
    char tag[] = "obs";
    // nothing to attach yet: the failure is reported and the data kept
    EXPECT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_OBSERVER, tag), R_ERROR_NOT_FOUND);
    void* data = nullptr;
    EXPECT_EQ(r_lib_ctx_call_get_info(ctx, R_LIB_CTX_INFO_OBSERVER, &data), R_ERROR_NONE);
    EXPECT_EQ(data, tag);
    // adding the observer's resources attaches it
    static R_RES_LIST obsList[] = {&kObserverItem, &kListenerItem, nullptr};
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, obsList), R_ERROR_NONE);
    g_events.clear();
    Items got;
    EXPECT_EQ(find(ctx, 601, kSearchAlg, 0x6, &got, nullptr, {{&r_cr_filter_software_only, nullptr}}),
              R_ERROR_NOT_FOUND);
    // The look-up finds a1 to a5. The state filter drops a3 and a4, leaving 3; identifier 0x6
    // leaves a2; the data filter keeps it because it has no match function; the software filter
    // then removes it as hardware. The last event shows that a filter that empties the list is
    // still reported.
    const std::vector<std::string> want = {
        "obs:begin 601",
        "found 5 listeners 1",
        "after Ri_RES_FILTER_state 3",
        "after Ri_RES_FILTER_subid 1",
        "after Ri_RES_FILTER_data 1",
        "after R_CR_FILTER_software_only 0",
    };
    EXPECT_EQ(g_events, want);
    g_events.clear();
    EXPECT_EQ(find(ctx, 9999, 1, 0, &got), R_ERROR_NOT_FOUND);
    EXPECT_EQ(g_events, (std::vector<std::string>{"obs:begin 9999", "lookup-failed 10008"}));
    g_events.clear();
    int code = R_ERROR_BAD_DATA;
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got, nullptr, {{&kFail, &code}}), R_ERROR_BAD_DATA);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // recorded.
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back(), "filter-failed fail 10022");
    // detaching stops the calls
    EXPECT_EQ(r_lib_ctx_call_set_info(ctx, R_LIB_CTX_INFO_OBSERVER, nullptr), R_ERROR_NONE);
    g_events.clear();
    EXPECT_EQ(find(ctx, 1600, 2, 0, &got), R_ERROR_NONE);
    EXPECT_TRUE(g_events.empty());
}

TEST(ResourceItems, ItemCommandsAndNameMatch) {
    const void* impl = nullptr;
    const R_RES_ITEM no_method = {1, 1, 0, 0, &provAlpha, nullptr, nullptr, &kImplK};
    EXPECT_EQ(R_RES_ITEM_get_impl(&no_method, &impl), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(R_RES_ITEM_get_impl(nullptr, &impl), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_RES_ITEM_get_impl(&a1, nullptr), R_ERROR_NULL_ARG);
    ASSERT_EQ(R_RES_ITEM_get_impl(&a1, &impl), R_ERROR_NONE);
    EXPECT_EQ(impl, &kImplA1);
    // The default method answers the request for the implementation but refuses the one for the
    // info.
    EXPECT_EQ(r_res_item_get_info(&a1, &impl), R_ERROR_NOT_SUPPORTED);

    struct Case {
        const void* text;
        uint16_t len;
        uint8_t enc;
        const char* want;
        int status;
        int match;
    };
    static const uint16_t wide5[] = {'p', 'k', 'e', 'y', 0};
    static const uint16_t wide_other[] = {'p', 'k', 'e', 'Y', 0};
    // The length is in bytes and must include the terminator. "pkey" takes 5 bytes in encoding 1
    // and 10 in encoding 2, where each character is 16 bits wide; lengths 4 and 8 cut off the
    // terminator and give no match. A mismatch is a success with match 0, whereas an unknown
    // encoding or an empty wanted name is an error.
    const Case cases[] = {
        {"pkey", 5, 1, "pkey", R_ERROR_NONE, 1},      {"pkey", 4, 1, "pkey", R_ERROR_NONE, 0},
        {"pkeys", 6, 1, "pkey", R_ERROR_NONE, 0},     {"pkey", 5, 1, "pke", R_ERROR_NONE, 0},
        {wide5, 10, 2, "pkey", R_ERROR_NONE, 1},      {wide5, 8, 2, "pkey", R_ERROR_NONE, 0},
        {wide_other, 10, 2, "pkey", R_ERROR_NONE, 0}, {"pkey", 5, 3, "pkey", R_ERROR_NOT_SUPPORTED, 0},
        {"pkey", 5, 1, "", R_ERROR_BAD_FORMAT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.want) + " len " + std::to_string(c.len) + " enc " + std::to_string(c.enc));
        R_RES_NAME name = {c.text, c.len, c.enc};
        int match = -1;
        EXPECT_EQ(r_res_item_name_match(&name, c.want, &match), c.status);
        if (c.status == R_ERROR_NONE) {
            EXPECT_EQ(match, c.match);
        }
    }
    // The size is in bytes and includes the terminator: "abc" gives 3 + 1 = 4. A null text counts
    // as an empty one, so just the terminator is left, 1 or 2 bytes by encoding. An unknown
    // encoding gives 0.
    EXPECT_EQ(r_name_text_size("abc", 1), 4u);
    EXPECT_EQ(r_name_text_size(nullptr, 1), 1u);
    EXPECT_EQ(r_name_text_size(wide5, 2), 10u);
    EXPECT_EQ(r_name_text_size(nullptr, 2), 2u);
    EXPECT_EQ(r_name_text_size("abc", 3), 0u);
}

// A search repeated with the same request answers what a fresh search
// would, whatever changed in between: items added to the table, a filter
// added to the context, a provider switched off and on, the request data
// (same address, other contents), and filters of the request.
TEST_F(ResourceSearch, RepeatedSearchesFollowEveryChange) {
    static R_RES_PROVIDER later = {1, 0, 5, "Later", 0};
    static const R_RES_ITEM r1 = SEARCH_ITEM(601, 100017, 0x80000000u, 0, provAlpha, &kImplA1);
    static const R_RES_ITEM r2 = SEARCH_ITEM(601, 100017, 0x80000000u, R_RES_FLAG_HARDWARE, later, &kImplA2);
    static R_RES_LIST first[] = {&r1, nullptr};
    static R_RES_LIST second[] = {&r2, nullptr};
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, first), R_ERROR_NONE);
    Items got;
    // Repeating the search gives any remembered answer the chance to be stored and reused before
    // the table changes below.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(find(ctx, 601, 100017, 0, &got), R_ERROR_NONE);
        EXPECT_EQ(got, Items{&r1});
    }
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, second), R_ERROR_NONE);
    EXPECT_EQ(find(ctx, 601, 100017, 0, &got), R_ERROR_NONE);
    EXPECT_EQ(got, (Items{&r1, &r2})) << "an item added after the first searches";
    const std::vector<R_RES_FILTER_PAIR> hw = {{&r_cr_filter_hardware_only, nullptr}};
    EXPECT_EQ(find(ctx, 601, 100017, 0, &got, nullptr, hw), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&r2});
    later.disabled = 1;
    // r2 is the one hardware item here, so with its provider off the filtered search has nothing
    // left, while the unfiltered search still finds r1.
    EXPECT_EQ(find(ctx, 601, 100017, 0, &got, nullptr, hw), R_ERROR_NOT_FOUND);
    EXPECT_EQ(find(ctx, 601, 100017, 0, &got), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&r1});
    later.disabled = 0;
    EXPECT_EQ(find(ctx, 601, 100017, 0, &got, nullptr, hw), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&r2});

    // request data: the data-match functions are asked on every search
    char colour[8] = "red";
    EXPECT_EQ(find(ctx, 700, 1, 0, &got, colour), R_ERROR_NONE);
    EXPECT_EQ(got, (Items{&d1, &d3}));
    std::strcpy(colour, "blue");
    EXPECT_EQ(find(ctx, 700, 1, 0, &got, colour), R_ERROR_NONE);
    EXPECT_EQ(got, (Items{&d2, &d3}));
    std::strcpy(colour, "green");
    EXPECT_EQ(find(ctx, 700, 1, 0, &got, colour), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&d3});

    // a filter the context gains after the searches applies to the next one
    static const R_RES_FILTER keepSecond = {
        1, "keep second",
        [](const R_RES_FILTER*, const R_RES_REQUEST*, void*, const void*, R_RES_CAND_LIST* list) {
            // Compacts the list in place. The write index w cannot pass the read index r, so no
            // entry is overwritten before it has been read. The lambda needs no capture because r2
            // is static, and that is what lets it convert to a plain function pointer.
            const R_RES_ITEM** it = r_res_cand_items(list);
            uint32_t w = 0;
            for (uint32_t r = 0; r < list->count; ++r)
                if (it[r] == &r2) it[w++] = it[r];
            list->count = w;
            // Without the cast the lambda would return the type of the constant, and it converts
            // to the filter function pointer only if that type is int.
            return static_cast<int>(R_ERROR_NONE);
        },
        nullptr};
    R_RES_FILTER_PAIR pair = {&keepSecond, nullptr};
    ASSERT_EQ(r_lib_ctx_call_ctrl(ctx, R_LIB_CTX_CTRL_ADD_FILTER, 0, &pair), R_ERROR_NONE);
    EXPECT_EQ(find(ctx, 601, 100017, 0, &got), R_ERROR_NONE);
    EXPECT_EQ(got, Items{&r2});
}

// The identifier filter reads the exact-match flag of the first candidate
// the state filter leaves: with a first item that asks for exact matches,
// switching its provider off changes how the identifier is compared.
TEST_F(ResourceSearch, IdentifierRuleFollowsTheFirstEnabledCandidate) {
    static R_RES_PROVIDER toggled = {1, 0, 7, "Toggled", 0};
    // e1 has to come first in the list, since its flag then sets the rule for e2 as well. While
    // its provider is enabled, a request for 0x1 finds nothing, although e2 alone would accept it:
    // 0x3 & 0x1 is 0x1.
    static const R_RES_ITEM e1 = SEARCH_ITEM(2700, 9, 0x3u, R_RES_FLAG_EXACT_ID, toggled, &kImplK);
    static const R_RES_ITEM e2 = SEARCH_ITEM(2700, 9, 0x3u, 0, provAlpha, &kImplK);
    static R_RES_LIST more[] = {&e1, &e2, nullptr};
    ASSERT_EQ(R_LIB_CTX_add_resources(ctx, more), R_ERROR_NONE);
    Items got;
    // The second round repeats the searches after the provider is back on, which shows that the
    // exact rule returns and that no answer from the disabled state is kept.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(find(ctx, 2700, 9, 0x1, &got), R_ERROR_NOT_FOUND) << "exact: 0x3 is not 0x1";
        EXPECT_EQ(find(ctx, 2700, 9, 0x3, &got), R_ERROR_NONE);
        EXPECT_EQ(got, (Items{&e1, &e2}));
        toggled.disabled = 1;
        EXPECT_EQ(find(ctx, 2700, 9, 0x1, &got), R_ERROR_NONE) << "containment: 0x3 holds 0x1";
        EXPECT_EQ(got, Items{&e2});
        toggled.disabled = 0;
    }
}

#undef SEARCH_ITEM

}  // namespace
