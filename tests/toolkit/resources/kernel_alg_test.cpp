// Kernel algorithm objects bound to implementations through a test resource
// list: creation, availability, parameters, duplication, filters, status
// records and the delegating random generators.
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_lib_ctx_int.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The kind of the objects under test. The template item turns it into a mask, 1u << 3 = 8, and an
// implementation record has to carry the same number to count as available.
constexpr int kKind = 3;
constexpr int32_t kAlg = 100022;  // known algorithm identifiers
constexpr int32_t kAlgNoCopy = 100021;
constexpr int32_t kAlgOtherKind = 100020;
// No item in kList carries this identifier, so a search for it finds nothing.
constexpr int32_t kAlgMissing = 100019;
// kRandA has the same number as kAlg. The two do not clash because their items stand in different
// resource lists.
constexpr int32_t kRandA = 100022, kRandB = 100017;

// ---- a crypto context over a library context ----
struct TestCctx {
    // The base must stay the first member: the callbacks receive a pointer to it and cast that
    // pointer back to the whole TestCctx.
    R_CR_CTX base;
    R_LIB_CTX* lib;
    R_MEM* mem;
    int refs;
    unsigned char tag[16];
};
// Only counts down. The fixture owns the storage, so nothing is released here, and the count shows
// whether references are balanced.
void cctxFree(R_CR_CTX* c) { --reinterpret_cast<TestCctx*>(c)->refs; }
// The type behind out depends on the id: a pointer for the tag, memory and lock set, a 32-bit
// number for the value. A caller that passes the wrong type would have its variable overwritten
// wrongly.
int cctxGetInfo(R_CR_CTX* c, int id, void* out) {
    auto* t = reinterpret_cast<TestCctx*>(c);
    switch (id) {
    case R_CR_CTX_INFO_TAG: *static_cast<const unsigned char**>(out) = t->tag; return 0;
    case R_CR_CTX_INFO_MEM: *static_cast<R_MEM**>(out) = t->mem; return 0;
    // The number is arbitrary but distinctive; the creation test finds it again in the object's
    // ctx_value.
    case R_CR_CTX_INFO_VALUE: *static_cast<int32_t*>(out) = 77; return 0;
    case R_CR_CTX_INFO_LOCK_SET: *static_cast<R_LOCK_SET**>(out) = nullptr; return 0;
    default: return R_ERROR_BAD_TYPE;
    }
}
// Taking a reference is the one supported command. Together with cctxFree it keeps refs at one for
// the fixture plus those held by kernel objects.
int cctxCtrl(R_CR_CTX* c, int cmd, int, void*) {
    if (cmd != R_CR_CTX_CTRL_ADD_REF) return R_ERROR_NOT_SUPPORTED;
    ++reinterpret_cast<TestCctx*>(c)->refs;
    return 0;
}
// The library context is read at the time of the search, so a test can change the candidates by
// putting another one into lib.
int cctxFind(R_CR_CTX* c, R_MEM* mem, const R_RES_REQUEST* req, R_RES_CAND_LIST** list) {
    return r_lib_ctx_call_find(reinterpret_cast<TestCctx*>(c)->lib, mem, req, list);
}
const R_KALG_CCTX_METHOD kCctxMethod = {1, nullptr, cctxFree, nullptr, cctxGetInfo, cctxCtrl, cctxFind};

// ---- a kind built on the base ----
int kindBind(R_KALG* obj, const void* arg, void*) {
    const auto* item = static_cast<const R_RES_ITEM*>(arg);
    int st = r_cr_impl_bind(obj, item);
    return st ? st : r_cr_impl_apply_params(obj);
}
// The search uses the kind from the object's method table, so an implementation recorded under
// another kind does not make the algorithm available. The flags and the answer travel as untyped
// pointers to a uint32_t and an int.
int kindAvailable(R_KALG* obj, const void* flags, void* answer) {
    return r_cr_find_alg_impl(static_cast<int>(obj->method->kind), obj->cctx, obj->alg_id,
                              *static_cast<const uint32_t*>(flags), static_cast<int*>(answer));
}
// The entries are matched by position. Apart from the two functions above, which do the binding
// and the availability check, they are the library's base functions.
const R_KALG_METHOD kKindMethod = {1,           kKind,           r_kalg_new,         r_kalg_dup,
                                   r_kalg_free, r_kalg_set_info, r_kalg_get_info,    r_kalg_ctrl,
                                   kindBind,    kindAvailable,   r_kalg_report_error};

constexpr int kParamU32 = 500, kParamBytes = 501, kParamKalg = 502, kParamByte = 503, kParamPtr = 504,
              kParamResObj = 505;
// One row for each parameter: set, get, apply on binding, release. Only the two rows that hold
// another object have a release function; the other kinds of value hold no reference to give back.
const R_KALG_PARAM_HANDLER kHandlers[] = {
    {kParamU32, r_kalg_param_set_u32, r_kalg_param_get_u32, r_kalg_param_apply_u32, nullptr},
    {kParamBytes, r_kalg_param_set_bytes, r_kalg_param_get_bytes, r_kalg_param_apply_bytes, nullptr},
    {kParamKalg, r_kalg_param_set_kalg, r_kalg_param_get_kalg, r_kalg_param_apply_kalg, r_kalg_param_release_kalg},
    {kParamByte, r_kalg_param_set_byte, r_kalg_param_get_byte, r_kalg_param_apply_byte, nullptr},
    {kParamPtr, r_kalg_param_set_ptr, r_kalg_param_get_ptr, r_kalg_param_apply_ptr, nullptr},
    {kParamResObj, r_kalg_param_set_resobj, r_kalg_param_get_resobj, r_kalg_param_apply_resobj,
     r_kalg_param_release_resobj},
};
const int kOpt1 = 11;
// The 6 is written by hand and must equal the number of rows in kHandlers. The second option is
// left null, which the last test expects to be reported as not supported.
const R_KALG_TEMPLATE kTemplate = {&kKindMethod, {6, kHandlers}, 0, &kOpt1, nullptr};
// The name length 3 includes the terminating zero, so names used for filtering or comparison have
// to be given with length 3 as well.
R_RES_PROVIDER provA = {1, 0, 3, "SW", 0};
R_RES_PROVIDER provB = {1, 0, 3, "HW", 0};
// The third field is the kind mask, 1u << 3 = 8, which ties the template to objects of kKind.
const R_RES_ITEM kTemplateItem = {R_RES_TYPE_ALG_TEMPLATE, 100001,  1u << kKind, 0, &r_res_provider_default,
                                  r_kalg_template_method,  nullptr, &kTemplate};

// ---- implementations that record what happens to them ----
struct Log {
    int inits = 0, cleanups = 0, copies = 0, sets = 0;
    int last_set_id = 0;
    uint32_t last_u32 = 0;
    std::string last_bytes;
    void clear() { *this = Log(); }
};
Log g_log;

int implInit(R_KALG* obj, const R_RES_ITEM*) {
    ++g_log.inits;
    return 0;
}
void implCleanup(R_KALG*) { ++g_log.cleanups; }
int implCopy(R_KALG*, R_KALG*, const void*) {
    ++g_log.copies;
    return 0;
}
// Knows a single id. Once an object is bound, its reads arrive here, so ids that were readable
// from stored parameters before then give R_ERROR_BAD_TYPE.
int implGetInfo(R_KALG*, int id, void* out) {
    if (id != 7777) return R_ERROR_BAD_TYPE;
    *static_cast<int*>(out) = 42;
    return 0;
}
// Records the call before choosing the status, so a value refused through id 9999 is counted too.
int implSetInfo(R_KALG*, int id, const void* value) {
    ++g_log.sets;
    g_log.last_set_id = id;
    if (id == kParamU32) g_log.last_u32 = *static_cast<const uint32_t*>(value);
    if (id == kParamBytes) {
        const auto* v = static_cast<const R_ITEM*>(value);
        // The copy goes by the item's length, since the data need not end in a zero.
        g_log.last_bytes.assign(reinterpret_cast<const char*>(v->data), v->len);
    }
    return id == 9999 ? R_ERROR_BAD_VALUE : 0;
}
const R_KALG_IMPL kImpl = {0, kKind, implInit, implCleanup, implCopy, implGetInfo, implSetInfo};
// Without a copy function an object cannot be duplicated, and without get-info and set-info a
// bound object refuses the ids that would be passed on to them.
const R_KALG_IMPL kImplNoCopy = {0, kKind, implInit, implCleanup, nullptr, nullptr, nullptr};
// Kind 5 instead of kKind, so the algorithm is listed and yet not available to the objects made
// here.
const R_KALG_IMPL kImplOtherKind = {0, 5, implInit, implCleanup, implCopy, nullptr, nullptr};

// The software and hardware items share algorithm and identifier flags and differ in provider and
// resource flags. With no filter the tests expect this one, which stands first in kList.
const R_RES_ITEM kSwItem = {601, kAlg, 0x80000000u, 0xF, &provA, r_res_item_method_default, nullptr, &kImpl};
const R_RES_ITEM kHwItem = {601,     kAlg,  0x80000000u, R_RES_FLAG_HARDWARE, &provB, r_res_item_method_default,
                            nullptr, &kImpl};
const R_RES_ITEM kNoCopyItem = {601, kAlgNoCopy, 0, 0, &provA, r_res_item_method_default, nullptr, &kImplNoCopy};
const R_RES_ITEM kOtherKindItem = {601,     kAlgOtherKind,  0, 0, &provA, r_res_item_method_default,
                                   nullptr, &kImplOtherKind};

// ---- candidates for the delegating random generator ----
int g_rand_a_status = 0, g_rand_b_status = 0, g_rand_a_inits = 0, g_rand_b_inits = 0, g_rand_cleanups = 0;
// The attempt is counted before the status is returned, so failed initialisations show up as well.
int randAInit(R_KALG*, const R_RES_ITEM*) {
    ++g_rand_a_inits;
    return g_rand_a_status;
}
int randBInit(R_KALG*, const R_RES_ITEM*) {
    ++g_rand_b_inits;
    return g_rand_b_status;
}
void randCleanup(R_KALG*) { ++g_rand_cleanups; }
// These records carry kind 4, while the objects in the delegation test are made with kKind.
const R_KALG_IMPL kRandA_impl = {0, 4, randAInit, randCleanup, nullptr, nullptr, nullptr};
const R_KALG_IMPL kRandB_impl = {0, 4, randBInit, randCleanup, nullptr, nullptr, nullptr};
const R_RES_ITEM kRandAItem = {601, kRandA, 0, 0xF, &provA, r_res_item_method_default, nullptr, &kRandA_impl};
const R_RES_ITEM kRandBItem = {601, kRandB, 0, 0xF, &provA, r_res_item_method_default, nullptr, &kRandB_impl};

// A null pointer ends each list. The order counts: the software item comes before the hardware
// item and wins when nothing narrows the search.
R_RES_LIST kList[] = {&kTemplateItem, &kSwItem, &kHwItem, &kNoCopyItem, &kOtherKindItem, nullptr};
R_RES_LIST kRandList[] = {&kTemplateItem, &r_kalg_rand_delegate_100001, &kRandAItem, &kRandBItem, nullptr};

class KernelAlg : public ::testing::Test {
protected:
    // The state defaults are installed before the library context is created. The crypto context
    // is rebuilt for every test with one reference, the fixture's own.
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), R_ERROR_NONE);
        ASSERT_EQ(R_LIB_CTX_new(kList, 0, &lib), R_ERROR_NONE);
        ASSERT_EQ(r_mem_get_default(&mem), R_ERROR_NONE);
        cctx = {{&kCctxMethod}, lib, mem, 1, {}};
        // The bytes 1 to 16 are distinct and not zero, so an object with an unset or shifted tag
        // would fail the comparison.
        for (int i = 0; i < 16; ++i) cctx.tag[i] = static_cast<unsigned char>(i + 1);
        g_log.clear();
    }
    void TearDown() override {
        // Each live object holds one context reference. A count above 1 points to an object that
        // was not freed, including one half made by a failed call.
        EXPECT_EQ(cctx.refs, 1) << "kernel objects must give back their context references";
        R_LIB_CTX_delete(lib);
    }
    // With a status pointer the caller judges the result, which may be a failure with a null
    // object. Without one, anything but success fails the test. Giving an implementation item
    // skips the availability check.
    R_KALG* make(int32_t alg, uint32_t flags = 0, const R_RES_ITEM* impl_item = nullptr, int* status = nullptr) {
        R_KALG* obj = nullptr;
        const int st = r_kalg_new(&cctx.base, &kTemplateItem, nullptr, kKind, alg, flags, impl_item, &obj);
        if (status)
            *status = st;
        else
            EXPECT_EQ(st, R_ERROR_NONE);
        return obj;
    }
    // Searches with the object's present identifier, flags and filters, so calling it again after
    // a change shows the effect of that change.
    static const R_RES_ITEM* findImpl(R_KALG* obj) {
        const R_RES_ITEM* item = nullptr;
        EXPECT_EQ(r_res_find_filtered(obj->cctx, nullptr, 601, obj->alg_id, obj->cap_flags, nullptr, obj->nfilters,
                                      obj->filters, &item),
                  R_ERROR_NONE);
        return item;
    }
    static uint32_t lastReason(R_KALG* obj) {
        R_STATUS_LIST* list = nullptr;
        EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_STATUS_LIST, &list), R_ERROR_NONE);
        R_STATUS* s = list ? r_status_list_next(list, R_STATUS_LIST_NEXT_LAST) : nullptr;
        // Stays all ones when the list has no record, so a missing record is not mistaken for one
        // of the small reasons the tests expect.
        uint32_t code = 0xFFFFFFFF;
        if (s) r_status_get_code(s, &code);
        return R_ERR_GET_REASON(code);
    }

    R_LIB_CTX* lib = nullptr;
    R_MEM* mem = nullptr;
    TestCctx cctx{};
};

TEST_F(KernelAlg, CreationAsksWhetherTheAlgorithmIsAvailable) {
    int st = 0;
    R_KALG* obj = make(kAlg);
    ASSERT_NE(obj, nullptr);
    // One reference of the fixture and one taken by the new object.
    EXPECT_EQ(cctx.refs, 2);
    int32_t v = 0;
    EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_KIND, &v), R_ERROR_NONE);
    EXPECT_EQ(v, kKind);
    const unsigned char* tag = nullptr;
    EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_TAG, &tag), R_ERROR_NONE);
    EXPECT_EQ(std::memcmp(tag, cctx.tag, 16), 0);
    const R_RES_ITEM* tmpl = nullptr;
    EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_TEMPLATE_ITEM, &tmpl), R_ERROR_NONE);
    EXPECT_EQ(tmpl, &kTemplateItem);
    R_CR_CTX* c = nullptr;
    EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_CTX, &c), R_ERROR_NONE);
    EXPECT_EQ(c, &cctx.base);
    // The value was fetched from the context, where cctxGetInfo answers 77, and is kept in the
    // object.
    EXPECT_EQ(obj->ctx_value, 77);
    r_kalg_free(obj);

    // nothing registered, or registered for another kind: not available
    EXPECT_EQ(make(kAlgMissing, 0, nullptr, &st), nullptr);
    EXPECT_EQ(st, R_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(make(kAlgOtherKind, 0, nullptr, &st), nullptr);
    EXPECT_EQ(st, R_ERROR_NOT_AVAILABLE);
    // with an implementation item given the binding is left for later
    obj = make(kAlgMissing, 0, &kSwItem, &st);
    ASSERT_NE(obj, nullptr);
    // The algorithm refused above is accepted here because no search was made; impl stays null
    // until something binds the object.
    EXPECT_EQ(obj->impl, nullptr);
    r_kalg_free(obj);
    // no object without an out pointer, context or template
    EXPECT_EQ(r_kalg_new(&cctx.base, &kTemplateItem, nullptr, kKind, kAlg, 0, nullptr, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_kalg_new(nullptr, &kTemplateItem, nullptr, kKind, kAlg, 0, nullptr, &obj), R_ERROR_NULL_ARG);
}

TEST_F(KernelAlg, BindingChangesWhatTheObjectReports) {
    R_KALG* obj = make(kAlg, 0x80000000u);
    ASSERT_NE(obj, nullptr);
    int32_t alg = 0;
    uint32_t id = 0;
    EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_ALG_ID, &alg), R_ERROR_NONE);
    EXPECT_EQ(alg, kAlg);
    EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_IDENTIFIER, &id), R_ERROR_NONE);
    // The high bit passed at creation is reported as the identifier, and findImpl searches with
    // it. The hardware and software choice flags in the next test do not end up there.
    EXPECT_EQ(id, 0x80000000u);
    int32_t pk = 0;
    // Provider questions about an unbound object fail, but not in the same way: the kind gives
    // this status, while the name can come from a stored parameter.
    EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_PROVIDER_KIND, &pk), R_ERROR_INIT_NOT_CALLED);
    int ans = 0;
    EXPECT_EQ(r_kalg_get_info(obj, 7777, &ans), R_ERROR_BAD_TYPE);  // unbound, no handler

    ASSERT_EQ(kindBind(obj, findImpl(obj), nullptr), R_ERROR_NONE);
    EXPECT_EQ(obj->impl_item, &kSwItem);
    EXPECT_EQ(g_log.inits, 1);
    EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_PROVIDER_KIND, &pk), R_ERROR_NONE);
    EXPECT_EQ(pk, 1);
    R_ITEM name = {};
    EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_PROVIDER_NAME, &name), R_ERROR_NONE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data), name.len), std::string("SW", 3));
    // The same id failed before binding; now it reaches implGetInfo, which answers 42.
    EXPECT_EQ(r_kalg_get_info(obj, 7777, &ans), R_ERROR_NONE);
    EXPECT_EQ(ans, 42);
    r_kalg_free(obj);
    // Freeing a bound object runs the implementation's cleanup exactly once, matching the one
    // initialisation.
    EXPECT_EQ(g_log.cleanups, 1);
}

TEST_F(KernelAlg, HardwareAndSoftwareChoice) {
    struct Case {
        uint32_t flags;
        const R_RES_ITEM* want;
    };
    // With no flag the first item in the list is found. When both flags are given, software wins.
    const Case cases[] = {
        {0, &kSwItem},
        {R_KALG_FLAG_HARDWARE_ONLY, &kHwItem},
        {R_KALG_FLAG_SOFTWARE_ONLY, &kSwItem},
        {R_KALG_FLAG_SOFTWARE_ONLY | R_KALG_FLAG_HARDWARE_ONLY, &kSwItem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        R_KALG* obj = make(kAlg, c.flags);
        ASSERT_NE(obj, nullptr);
        // findImpl passes on only cap_flags and the filters. As cap_flags is 0 in every case, the
        // choice must have been turned into filters.
        EXPECT_EQ(obj->cap_flags, 0u);
        EXPECT_EQ(findImpl(obj), c.want);
        r_kalg_free(obj);
    }
    // a provider named through set-info 30203 steers the choice
    R_KALG* obj = make(kAlg);
    // Length 3 counts the terminating zero, just as the provider records do.
    R_ITEM hw = {3, reinterpret_cast<unsigned char*>(const_cast<char*>("HW"))};
    ASSERT_EQ(r_kalg_set_info(obj, R_KALG_INFO_PROVIDER_NAME, &hw), R_ERROR_NONE);
    EXPECT_EQ(findImpl(obj), &kHwItem);
    R_ITEM sw = {3, reinterpret_cast<unsigned char*>(const_cast<char*>("SW"))};
    ASSERT_EQ(r_kalg_set_info(obj, R_KALG_INFO_PROVIDER_NAME, &sw), R_ERROR_NONE);
    // A second name replaces the filter of the first. If both stayed, no item could match SW and
    // HW together and the next search would find nothing.
    EXPECT_EQ(obj->nfilters, 1u);
    EXPECT_EQ(findImpl(obj), &kSwItem);
    R_ITEM got = {};
    EXPECT_EQ(r_kalg_get_info(obj, R_KALG_INFO_PROVIDER_NAME, &got), R_ERROR_NONE);  // unbound: the parameter
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data), got.len), std::string("SW", 3));
    ASSERT_EQ(r_kalg_set_info(obj, R_KALG_INFO_PROVIDER_NAME, nullptr), R_ERROR_NONE);
    EXPECT_EQ(findImpl(obj), &kSwItem);  // no name: no narrowing
    r_kalg_free(obj);
}

TEST_F(KernelAlg, BaseParameters) {
    R_KALG* obj = make(kAlg);
    // For this number a null value is an error, whereas for the byte value 18183 below null
    // removes what was stored.
    EXPECT_EQ(r_kalg_set_info(obj, 18188, nullptr), R_ERROR_NULL_ARG);
    uint32_t v = 1234, got = 0;
    ASSERT_EQ(r_kalg_set_info(obj, 18188, &v), R_ERROR_NONE);
    ASSERT_EQ(r_kalg_get_info(obj, 18188, &got), R_ERROR_NONE);
    EXPECT_EQ(got, 1234u);

    unsigned char bytes[] = {1, 2, 3, 4, 5};
    R_ITEM in = {5, bytes}, out = {};
    ASSERT_EQ(r_kalg_set_info(obj, 18183, &in), R_ERROR_NONE);
    bytes[0] = 99;  // the object keeps its own copy
    ASSERT_EQ(r_kalg_get_info(obj, 18183, &out), R_ERROR_NONE);
    ASSERT_EQ(out.len, 5u);
    EXPECT_NE(out.data, bytes);
    EXPECT_EQ(out.data[0], 1);
    ASSERT_EQ(r_kalg_set_info(obj, 18183, nullptr), R_ERROR_NONE);
    // After the removal the id is still known but has no value, so the status is R_ERROR_NOT_FOUND
    // rather than a bad type.
    EXPECT_EQ(r_kalg_get_info(obj, 18183, &out), R_ERROR_NOT_FOUND);

    int32_t one = 5, read = 0;
    ASSERT_EQ(r_kalg_set_info(obj, R_KALG_INFO_VALUE_1, &one), R_ERROR_NONE);
    ASSERT_EQ(r_kalg_get_info(obj, R_KALG_INFO_VALUE_1, &read), R_ERROR_NONE);
    EXPECT_EQ(read, 5);
    unsigned char sixteen[3] = {7, 8, 9};
    R_ITEM s16 = {3, sixteen};
    ASSERT_EQ(r_kalg_set_info(obj, R_KALG_INFO_BYTES_16, &s16), R_ERROR_NONE);
    // The call changes the caller's item, so s16.data refers to memory held by the object and
    // should not be used after the object is freed.
    EXPECT_NE(s16.data, sixteen);  // now points at the stored copy
    EXPECT_EQ(s16.data[2], 9);

    // The tag is passed as a bare pointer without a length, so the array has to supply all 16
    // bytes.
    unsigned char newtag[16] = {0xAA};
    ASSERT_EQ(r_kalg_set_info(obj, R_KALG_INFO_TAG, newtag), R_ERROR_NONE);
    EXPECT_EQ(obj->tag[0], 0xAA);
    EXPECT_EQ(r_kalg_set_info(obj, 40209, nullptr), R_ERROR_NONE);
    // Starts at 5 so that the expected 0 proves the call wrote it.
    int32_t zero = 5;
    EXPECT_EQ(r_kalg_get_info(obj, 40210, &zero), R_ERROR_NONE);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(r_kalg_get_info(obj, 18188, nullptr), R_ERROR_NULL_ARG);
    r_kalg_free(obj);
}

TEST_F(KernelAlg, HandlerParametersAreAppliedWhenBound) {
    R_KALG* obj = make(kAlg);
    uint32_t v = 0x55;
    ASSERT_EQ(r_kalg_set_info(obj, kParamU32, &v), R_ERROR_NONE);
    unsigned char data[] = "key";
    R_ITEM b = {3, data};
    ASSERT_EQ(r_kalg_set_info(obj, kParamBytes, &b), R_ERROR_NONE);
    unsigned char byte = 7;
    ASSERT_EQ(r_kalg_set_info(obj, kParamByte, &byte), R_ERROR_NONE);
    int target = 0;
    // The address itself is the value here, not what it points to; reading it back returns the
    // same pointer.
    ASSERT_EQ(r_kalg_set_info(obj, kParamPtr, &target), R_ERROR_NONE);
    EXPECT_EQ(r_kalg_set_info(obj, 9998, &v), R_ERROR_BAD_TYPE);  // no handler
    uint32_t got = 0;
    unsigned char got_byte = 0;
    void* got_ptr = nullptr;
    EXPECT_EQ(r_kalg_get_info(obj, kParamU32, &got), R_ERROR_NONE);
    EXPECT_EQ(got, 0x55u);
    EXPECT_EQ(r_kalg_get_info(obj, kParamByte, &got_byte), R_ERROR_NONE);
    EXPECT_EQ(got_byte, 7);
    EXPECT_EQ(r_kalg_get_info(obj, kParamPtr, &got_ptr), R_ERROR_NONE);
    EXPECT_EQ(got_ptr, &target);
    // Nothing has reached an implementation so far: before binding the values are only stored in
    // the object.
    EXPECT_EQ(g_log.sets, 0);

    ASSERT_EQ(kindBind(obj, &kSwItem, nullptr), R_ERROR_NONE);
    // Four of the six handlers have a value (number, bytes, byte and pointer). The two object
    // parameters were not set and cause no call.
    EXPECT_EQ(g_log.sets, 4);
    EXPECT_EQ(g_log.last_u32, 0x55u);
    EXPECT_EQ(g_log.last_bytes, "key");

    // bound: the implementation sees the value first and its status counts
    v = 0x66;
    EXPECT_EQ(r_kalg_set_info(obj, kParamU32, &v), R_ERROR_NONE);
    EXPECT_EQ(g_log.last_u32, 0x66u);
    // bound: reads go to the implementation, which does not know the id
    EXPECT_EQ(r_kalg_get_info(obj, kParamU32, &got), R_ERROR_BAD_TYPE);
    // Calling the handler directly passes by the implementation and shows that the set on the
    // bound object also updated the stored value.
    EXPECT_EQ(r_kalg_param_get_u32(obj, kParamU32, &got), R_ERROR_NONE);
    EXPECT_EQ(got, 0x66u);
    // The status chosen by implSetInfo comes back unchanged to the caller.
    EXPECT_EQ(r_kalg_set_info(obj, 9999, &v), R_ERROR_BAD_VALUE);
    r_kalg_free(obj);

    // an implementation without get-info and set-info
    obj = make(kAlgNoCopy);
    ASSERT_EQ(kindBind(obj, &kNoCopyItem, nullptr), R_ERROR_NONE);
    int ans = 0;
    EXPECT_EQ(r_kalg_get_info(obj, 7777, &ans), R_ERROR_BAD_TYPE);
    EXPECT_EQ(lastReason(obj), 8u);
    // Although kParamU32 has a handler, a bound object whose implementation has no set-info
    // function refuses it.
    EXPECT_EQ(r_kalg_set_info(obj, kParamU32, &v), R_ERROR_BAD_TYPE);
    r_kalg_free(obj);
}

TEST_F(KernelAlg, DuplicateCopiesParametersAndState) {
    R_KALG* inner = make(kAlg);
    R_KALG* obj = make(kAlg);
    ASSERT_EQ(r_kalg_set_info(obj, kParamKalg, inner), R_ERROR_NONE);
    // The object holds its own reference to the parameter object, beside the one of this test.
    EXPECT_EQ(inner->refs, 2);
    uint32_t v = 9;
    ASSERT_EQ(r_kalg_set_info(obj, kParamU32, &v), R_ERROR_NONE);
    ASSERT_EQ(kindBind(obj, &kSwItem, nullptr), R_ERROR_NONE);
    R_KALG* copy = nullptr;
    ASSERT_EQ(r_kalg_dup(obj, nullptr, &copy), R_ERROR_NONE);
    EXPECT_EQ(copy->impl_item, &kSwItem);
    // The copy gets an implementation of its own: one initialisation for the source, one for the
    // copy, and a single state copy between them.
    EXPECT_EQ(g_log.inits, 2);
    EXPECT_EQ(g_log.copies, 1);
    // Three holders: this test, the source object and the copy.
    EXPECT_EQ(inner->refs, 3);
    uint32_t got = 0;
    EXPECT_EQ(r_kalg_param_get_u32(copy, kParamU32, &got), R_ERROR_NONE);
    EXPECT_EQ(got, 9u);
    EXPECT_EQ(g_log.last_u32, 9u);  // applied to the copy's implementation
    EXPECT_EQ(std::memcmp(copy->tag, obj->tag, 16), 0);
    R_KALG* held = nullptr;
    // The returned pointer is borrowed. No reference is added, so held must not be freed; freeing
    // the copy takes the count from 3 to 2.
    EXPECT_EQ(r_kalg_param_get_kalg(copy, kParamKalg, &held), R_ERROR_NONE);
    EXPECT_EQ(held, inner);
    r_kalg_free(copy);
    EXPECT_EQ(inner->refs, 2);
    // replacing the object parameter releases the older one; null removes it
    ASSERT_EQ(r_kalg_set_info(obj, kParamKalg, inner), R_ERROR_NONE);
    EXPECT_EQ(inner->refs, 2);
    ASSERT_EQ(r_kalg_set_info(obj, kParamKalg, nullptr), R_ERROR_NONE);
    EXPECT_EQ(inner->refs, 1);
    r_kalg_free(obj);
    r_kalg_free(inner);

    // without copy state: 10011 and a status record with reason 4
    obj = make(kAlgNoCopy);
    ASSERT_EQ(kindBind(obj, &kNoCopyItem, nullptr), R_ERROR_NONE);
    copy = nullptr;
    // The out pointer stays null and the reason is recorded on the source, since there is no copy
    // to ask. The reference check in TearDown would notice a half-made copy left behind.
    EXPECT_EQ(r_kalg_dup(obj, nullptr, &copy), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(lastReason(obj), 4u);
    // control 1004 copies that record into another object; 1003 clears
    R_KALG* other = make(kAlg);
    // The receiving object gets the control call and the source is the last argument. The filter
    // control 1006 works the other way round.
    EXPECT_EQ(r_kalg_ctrl(other, R_KALG_CTRL_COPY_STATUS, 0, obj), R_ERROR_NONE);
    EXPECT_EQ(lastReason(other), 4u);
    EXPECT_EQ(r_kalg_ctrl(other, R_KALG_CTRL_CLEAR_STATUS, 0, nullptr), R_ERROR_NONE);
    R_STATUS_LIST* list = nullptr;
    r_kalg_get_info(other, R_KALG_INFO_STATUS_LIST, &list);
    EXPECT_EQ(r_status_list_next(list, R_STATUS_LIST_NEXT_LAST), nullptr);
    EXPECT_EQ(r_kalg_ctrl(other, 4242, 0, nullptr), R_ERROR_NOT_SUPPORTED);
    r_kalg_free(other);
    r_kalg_free(obj);
}

TEST_F(KernelAlg, RequestFiltersAndReferences) {
    R_KALG* obj = make(kAlg);
    ASSERT_EQ(r_cr_add_filter(obj, &r_res_filter_provider, nullptr, 1), R_ERROR_NONE);
    R_ITEM sw = {3, reinterpret_cast<unsigned char*>(const_cast<char*>("SW"))};
    // With last argument 1, an entry with the same filter is replaced, so the count stays 1. The
    // address of sw is kept, not its contents, so sw must live as long as the filter is used.
    ASSERT_EQ(r_cr_add_filter(obj, &r_res_filter_provider, &sw, 1), R_ERROR_NONE);
    EXPECT_EQ(obj->nfilters, 1u);
    EXPECT_EQ(obj->filters[0].data, &sw);
    // With last argument 0 the pair is appended even though the same filter is already there: 1
    // becomes 2, and the five below make 7.
    ASSERT_EQ(r_cr_add_filter(obj, &r_res_filter_provider, nullptr, 0), R_ERROR_NONE);
    EXPECT_EQ(obj->nfilters, 2u);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(r_cr_add_filter(obj, &r_cr_filter_software_only, nullptr, 0), R_ERROR_NONE);
    EXPECT_EQ(obj->nfilters, 7u);
    // The room is larger than the number used, so the array has grown in steps beyond the pairs it
    // holds.
    EXPECT_GT(obj->filter_cap, obj->nfilters);

    // control 1006 hands every pair to another object
    R_KALG* other = make(kAlg);
    // The call is made on the source, and the object that receives the pairs is the last argument.
    ASSERT_EQ(r_kalg_ctrl(obj, R_KALG_CTRL_GIVE_FILTERS, 0, other), R_ERROR_NONE);
    EXPECT_EQ(other->nfilters, 7u);
    R_RES_FILTER_PAIR pair = {&r_cr_filter_hardware_only, nullptr};
    ASSERT_EQ(r_kalg_ctrl(other, R_KALG_CTRL_ADD_FILTER, 0, &pair), R_ERROR_NONE);
    EXPECT_EQ(other->nfilters, 8u);
    // software-only and hardware-only together leave nothing
    const R_RES_ITEM* item = nullptr;
    EXPECT_EQ(r_res_find_filtered(other->cctx, nullptr, 601, kAlg, 0, nullptr, other->nfilters, other->filters, &item),
              R_ERROR_NOT_FOUND);
    r_kalg_free(other);

    ASSERT_EQ(r_kalg_ctrl(obj, R_KALG_CTRL_ADD_REF, 0, nullptr), R_ERROR_NONE);
    // The first free only drops the extra reference. The object is still alive, so the context
    // count stays at 2: the fixture and this object.
    r_kalg_free(obj);
    EXPECT_EQ(cctx.refs, 2);
    r_kalg_free(obj);
}

TEST_F(KernelAlg, ImplementationCallsAndCommands) {
    // Both are static because the member function of a local struct cannot use the automatic
    // variables around it.
    static int seen_cmd = 0;
    static R_RES_PREPARE_ARG seen = {};
    struct M {
        static int method(const R_RES_ITEM* item, int cmd, void* out) {
            seen_cmd = cmd;
            if (cmd == R_RES_CMD_PREPARE_APPROVED) seen = *static_cast<R_RES_PREPARE_ARG*>(out);
            // Command 1 is passed to the default method, so its normal answer is still given; the
            // other commands are only noted and succeed.
            return cmd == 1 ? r_res_item_method_default(item, cmd, out) : 0;
        }
    };
    static const R_RES_ITEM approved = {601,    100018,    0x80000000u, R_RES_FLAG_FIPS140,
                                        &provA, M::method, nullptr,     &kImpl};
    static const R_RES_ITEM plain = {601, 100018, 0, 0, &provA, M::method, nullptr, &kImpl};
    int data = 0;
    seen_cmd = 0;
    EXPECT_EQ(r_res_item_prepare_approved(&approved, lib, 1, &data), R_ERROR_NONE);
    EXPECT_EQ(seen_cmd, R_RES_CMD_PREPARE_APPROVED);
    EXPECT_EQ(seen.version, 1);
    EXPECT_EQ(seen.ctx, lib);
    // The third argument selects the recorded use: 1 gives 17, and 0 gives 1 in the second call.
    EXPECT_EQ(seen.use, 17);
    EXPECT_EQ(seen.data, &data);
    EXPECT_EQ(r_res_item_prepare_approved(&approved, lib, 0, &data), R_ERROR_NONE);
    EXPECT_EQ(seen.use, 1);
    seen_cmd = 0;
    EXPECT_EQ(r_res_item_prepare_approved(&plain, lib, 0, &data), R_ERROR_NONE);
    // An item without the FIPS flag counts as prepared with no call to its method, so the reset
    // value 0 is still there.
    EXPECT_EQ(seen_cmd, 0);

    static R_RES_LIST more[] = {&approved, nullptr};
    ASSERT_EQ(R_LIB_CTX_add_resources(lib, more), R_ERROR_NONE);
    // The object is made with a known item and then redirected by hand: only the item added above
    // has the identifier 100018, so the call has to reach M::method.
    R_KALG* obj = make(kAlg, 0, &kSwItem);
    obj->alg_id = 100018;
    obj->cap_flags = 0x80000000u;
    // The command number is not interpreted on the way: 3333 arrives at the item's method as it
    // was given.
    EXPECT_EQ(r_cr_impl_call(obj, 0xFFFFFFFFu, 3333, &data), R_ERROR_NONE);
    EXPECT_EQ(seen_cmd, 3333);
    obj->alg_id = kAlgMissing;
    // No item has this identifier, so nothing is called; the failure is also recorded on the
    // object, with reason 1.
    EXPECT_EQ(r_cr_impl_call(obj, 0xFFFFFFFFu, 3333, &data), R_ERROR_NOT_FOUND);
    EXPECT_EQ(lastReason(obj), 1u);
    r_kalg_free(obj);
}

TEST_F(KernelAlg, KeyFiltersSteerTheSearch) {
    struct Key {
        // The table pointer must be the first member, because a key is passed as an untyped
        // pointer and its functions are reached through that table.
        const void* table;
        const R_RES_FILTER* filter;
        R_ITEM name;
    };
    struct K {
        static int getInfo(void* k, int id, void* out) {
            auto* key = static_cast<Key*>(k);
            // Two id pairs are answered alike, 2042 with 2043 and 20021 with 20022, so the same
            // key serves both search functions. The first id of a pair yields the filter and the
            // second its data.
            if (id == 2042 || id == 20021) {
                *static_cast<const R_RES_FILTER**>(out) = key->filter;
                return 0;
            }
            if (id == 2043 || id == 20022) {
                *static_cast<void**>(out) = &key->name;
                return 0;
            }
            return R_ERROR_BAD_TYPE;
        }
    };
    static const struct {
        uint32_t version;
        void *s1, *s2;
        int (*get)(void*, int, void*);
    } table = {1, nullptr, nullptr, K::getInfo};
    // The filter asks for provider HW, so the search has to give the hardware item although the
    // software item stands first.
    Key key = {&table, &r_res_filter_provider, {3, reinterpret_cast<unsigned char*>(const_cast<char*>("HW"))}};
    R_KALG* obj = make(kAlg);
    const R_RES_ITEM* item = nullptr;
    ASSERT_EQ(r_cr_find_alg_impl_key(obj, 601, kAlg, 0, &key, &item), R_ERROR_NONE);
    EXPECT_EQ(item, &kHwItem);
    ASSERT_EQ(r_cr_find_alg_impl_skey(obj, 601, kAlg, 0, &key, &item), R_ERROR_NONE);
    EXPECT_EQ(item, &kHwItem);
    key.filter = nullptr;  // a key without a filter changes nothing
    ASSERT_EQ(r_cr_find_alg_impl_key(obj, 601, kAlg, 0, &key, &item), R_ERROR_NONE);
    EXPECT_EQ(item, &kSwItem);
    // A null key is allowed and searches as if no filter had been given.
    ASSERT_EQ(r_cr_find_alg_impl_key(obj, 601, kAlg, 0, nullptr, &item), R_ERROR_NONE);
    EXPECT_EQ(item, &kSwItem);
    r_kalg_free(obj);
}

TEST_F(KernelAlg, ItemListForEach) {
    R_ITEM_LIST* list = r_item_list_new(mem);
    ASSERT_NE(list, nullptr);
    // Odd numbers get type 129 and even ones type 5, with the number itself as sub_id, so the
    // order of the visits can be read from the recorded values.
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(r_item_list_add(list, i % 2 ? 129 : 5, i, 0, nullptr, i, 0), R_ERROR_NONE);
    struct Acc {
        std::vector<int> seen;
        int stop_at;
        static int fn(R_ITEM_RECORD* item, void* user) {
            auto* a = static_cast<Acc*>(user);
            a->seen.push_back(item->sub_id);
            // Any status other than 0 ends the walk and becomes the result of the whole call.
            return item->sub_id == a->stop_at ? R_ERROR_BAD_DATA : 0;
        }
    };
    // The value -1 matches no sub_id, so the first two walks run to the end; the third stops at 2.
    Acc all{{}, -1}, odd{{}, -1}, stop{{}, 2};
    // Type 0 selects every record, while 129 selects only the records of that type.
    EXPECT_EQ(r_item_list_for_each(list, 0, Acc::fn, &all), R_ERROR_NONE);
    EXPECT_EQ(all.seen, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(r_item_list_for_each(list, 129, Acc::fn, &odd), R_ERROR_NONE);
    EXPECT_EQ(odd.seen, (std::vector<int>{1, 3}));
    EXPECT_EQ(r_item_list_for_each(list, 0, Acc::fn, &stop), R_ERROR_BAD_DATA);
    // The record that stops the walk has been visited, so 2 is in the list and 3 and 4 are not.
    EXPECT_EQ(stop.seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(r_item_list_for_each(nullptr, 0, Acc::fn, &all), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_item_list_for_each(list, 0, nullptr, &all), R_ERROR_NULL_ARG);
    r_item_list_free(list);
}

TEST_F(KernelAlg, DelegatingRandomBindsTheFirstWorkingGenerator) {
    // a context of its own: only the generators below are candidates
    R_LIB_CTX* rand_lib = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(kRandList, 0, &rand_lib), R_ERROR_NONE);
    // cctxFind searches whatever lib holds, so this line alone changes the candidates. The old
    // context has to be put back before rand_lib is deleted.
    cctx.lib = rand_lib;
    struct Case {
        int a_status, b_status;
        int want_status;
        const R_RES_ITEM* want_item;
        int a_inits, b_inits, cleanups;
    };
    // In the second case A is initialised, fails and is cleaned up, then B is bound: 1, 1, 1. In
    // the last case both fail, giving two cleanups, and the result is R_ERROR_NOT_SUPPORTED rather
    // than either generator's own status. After a failure the object still names the delegate.
    const Case cases[] = {
        {0, 0, R_ERROR_NONE, &kRandAItem, 1, 0, 0},
        {R_ERROR_FAILED, 0, R_ERROR_NONE, &kRandBItem, 1, 1, 1},
        // not enough entropy ends the search at once
        {R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE, 0, R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE, &r_kalg_rand_delegate_100001, 1,
         0, 1},
        {R_ERROR_FAILED, R_ERROR_BAD_DATA, R_ERROR_NOT_SUPPORTED, &r_kalg_rand_delegate_100001, 1, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a_status) + "/" + std::to_string(c.b_status));
        g_rand_a_status = c.a_status;
        g_rand_b_status = c.b_status;
        // The counters are global and would otherwise add up from case to case.
        g_rand_a_inits = g_rand_b_inits = g_rand_cleanups = 0;
        R_KALG* obj = make(100001, 0, &r_kalg_rand_delegate_100001);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(r_cr_impl_bind(obj, &r_kalg_rand_delegate_100001), c.want_status);
        EXPECT_EQ(obj->impl_item, c.want_item);
        EXPECT_EQ(g_rand_a_inits, c.a_inits);
        EXPECT_EQ(g_rand_b_inits, c.b_inits);
        // Checked before the object is freed, because freeing a bound generator runs its cleanup
        // and would add one more.
        EXPECT_EQ(g_rand_cleanups, c.cleanups);
        r_kalg_free(obj);
    }
    // the preference lists and the command 1050 answer
    const void* info = nullptr;
    ASSERT_EQ(r_res_item_get_info(&r_kalg_rand_delegate_100003, &info), R_ERROR_NONE);
    const int32_t* ids = static_cast<const int32_t*>(info);
    // The list of identifiers ends with a zero, which stops the loop and is not part of the
    // expected order.
    std::vector<int32_t> order;
    while (*ids) order.push_back(*ids++);
    EXPECT_EQ(order, (std::vector<int32_t>{100022, 100015, 100017, 100021, 100016, 100020, 100018, 100019, 100023,
                                           100024, 100025, 100026}));
    EXPECT_EQ(r_res_item_prepare_approved(&r_kalg_rand_delegate_100001, lib, 0, nullptr), R_ERROR_NONE);
    cctx.lib = lib;
    R_LIB_CTX_delete(rand_lib);
}

// An object made from a resource: slot 2 frees it, slot 5 is its control.
struct ResObj {
    const void* table;
    int answer100;
    int freed;
};
// Counts instead of releasing memory, since the objects are local variables of the test; a second
// free would show as 2.
void resObjFree(void* o) { ++static_cast<ResObj*>(o)->freed; }
int resObjCtrl(void* o, int cmd, int, void*) {
    return cmd == 100 ? static_cast<ResObj*>(o)->answer100 : R_ERROR_NOT_SUPPORTED;
}
// Functions are found by position, counting version as slot 0, so the null fillers must stay in
// place.
const struct {
    uint32_t version;
    void* ctor;
    void (*free)(void*);
    void *s3, *s4;
    int (*ctrl)(void*, int, int, void*);
} kResObjTable = {1, nullptr, resObjFree, nullptr, nullptr, resObjCtrl};

TEST_F(KernelAlg, ResourceObjectParametersAndTemplateCommands) {
    R_KALG* obj = make(kAlg);
    ResObj a = {&kResObjTable, 0, 0}, b = {&kResObjTable, 0, 0}, refused = {&kResObjTable, R_ERROR_NOT_SUPPORTED, 0};
    ASSERT_EQ(r_kalg_set_info(obj, kParamResObj, &a), R_ERROR_NONE);
    // The object's own answer to command 100 is returned, and the parameter set before stays in
    // place, as the next read shows.
    EXPECT_EQ(r_kalg_set_info(obj, kParamResObj, &refused), R_ERROR_NOT_SUPPORTED);
    void* held = nullptr;
    EXPECT_EQ(r_kalg_get_info(obj, kParamResObj, &held), R_ERROR_NONE);
    EXPECT_EQ(held, &a);
    ASSERT_EQ(r_kalg_set_info(obj, kParamResObj, &b), R_ERROR_NONE);  // the replaced object is freed
    EXPECT_EQ(a.freed, 1);
    EXPECT_EQ(b.freed, 0);
    r_kalg_free(obj);  // and the held one with the object
    EXPECT_EQ(b.freed, 1);
    // An object that was turned down was not taken over, so it is not freed with the holder.
    EXPECT_EQ(refused.freed, 0);

    const void* p = nullptr;
    // Starts at 99 so that the expected 0 must have been written by the command.
    uint32_t flags = 99;
    const R_KALG_HANDLER_LIST* hl = nullptr;
    EXPECT_EQ(r_res_item_ctrl(&kTemplateItem, R_RES_CMD_GET_IMPL, &p), R_ERROR_NONE);
    EXPECT_EQ(p, &kKindMethod);
    EXPECT_EQ(r_res_item_ctrl(&kTemplateItem, R_KALG_TMPL_CMD_FLAGS, &flags), R_ERROR_NONE);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(r_res_item_ctrl(&kTemplateItem, R_KALG_TMPL_CMD_HANDLERS, &hl), R_ERROR_NONE);
    EXPECT_EQ(hl->count, 6u);
    EXPECT_EQ(r_res_item_ctrl(&kTemplateItem, R_KALG_TMPL_CMD_OPT1, &p), R_ERROR_NONE);
    EXPECT_EQ(p, &kOpt1);
    // The template's second option is null, and a missing option gives an error instead of a null
    // pointer.
    EXPECT_EQ(r_res_item_ctrl(&kTemplateItem, R_KALG_TMPL_CMD_OPT2, &p), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(r_res_item_ctrl(&kTemplateItem, 2, &p), R_ERROR_NOT_SUPPORTED);
}

}  // namespace
