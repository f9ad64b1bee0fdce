// Status table, kernel-code translation and the generic slot calls.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"

namespace {

struct Row {
    long long code;
    const char* symbol;
    const char* message;
};

// The table as published, in stored order.
const Row kExpected[] = {
    {32, "BAD_PARAMETER", "Bad parameter"},
    {0, "NONE", "None"},
    {10001, "FAILED", "Failed"},
    {10002, "IO", "IO error"},
    {10003, "PROTOCOL", "Protocol error"},
    {10004, "EOF", "End Of File"},
    {10005, "ALLOC_FAILURE", "Alloc failure"},
    {10008, "NOT_FOUND", "Not found"},
    {10009, "NOT_AVAILABLE", "Not available"},
    {10010, "NOT_IMPLEMENTED", "Not implemented"},
    {10011, "NOT_SUPPORTED", "Not supported"},
    {10012, "INVALID_STATE", "Invalid state"},
    {10013, "INIT_NOT_CALLED", "Init not called"},
    {10014, "SHOULD_NOT_HAVE_BEEN_CALLED", "Should not have been called"},
    {10015, "METHOD_UNDEFINED", "Method undefined"},
    {10016, "BUFFER_TOO_SMALL", "Buffer too small"},
    {10017, "NULL_ARG", "NULL argument"},
    {10018, "BAD_VALUE", "Bad value"},
    {10019, "BAD_RANGE", "Bad range"},
    {10020, "BAD_FORMAT", "Bad format"},
    {10021, "BAD_TYPE", "Bad type"},
    {10022, "BAD_DATA", "Bad data"},
    {10023, "BAD_LENGTH", "Bad length"},
    {10024, "DUNO_LIBRARY_NOT_SUPPORTED", "DUNO library not supported"},
    {10025, "DENIED", "Operation denied"},
    {10026, "AUTHENTICATION_REQUIRED", "Authentication required"},
    {10027, "MODULE_LOAD_FAILED", "Module load failed"},
    {10037, "INTERNAL_ERROR", "Internal error"},
    {10038, "NO_MEMORY_ALLOCATOR", "No memory allocator configured"},
    {10031, "PASSWORD_REQUIRED", "Password required"},
    {10040, "NOT ENOUGH ENTROPY AVAILABLE", "Not Enough Entropy Available"},
    {10041, "BAD_STRENGTH", "Bad cryptographic strength"},
    {10042, "R_ERROR_NOT_ENOUGH_DATA", "Not enough data available"},
};

TEST(StatusTable, RowsInStoredOrderEndedByNullSymbol) {
    const R_STATUS_TABLE_ENTRY* table = r_status_table_get();
    size_t rows = 0;
    while (table[rows].symbol != nullptr) ++rows;  // code 0 at row 1 is not the end
    ASSERT_EQ(rows, 33u);
    for (size_t i = 0; i < rows; ++i) {
        SCOPED_TRACE(kExpected[i].symbol);
        EXPECT_EQ(table[i].code, kExpected[i].code);
        EXPECT_STREQ(table[i].symbol, kExpected[i].symbol);
        EXPECT_STREQ(table[i].message, kExpected[i].message);
    }
    EXPECT_EQ(table[rows].code, 0);
    EXPECT_EQ(table[rows].message, nullptr);
}

TEST(StatusTable, NamedConstantsMatchRows) {
    const std::vector<std::pair<int, const char*>> cases = {
        {R_ERROR_NONE, "NONE"},
        {R_ERROR_BAD_PARAMETER, "BAD_PARAMETER"},
        {R_ERROR_ALLOC_FAILURE, "ALLOC_FAILURE"},
        {R_ERROR_NOT_FOUND, "NOT_FOUND"},
        {R_ERROR_NOT_SUPPORTED, "NOT_SUPPORTED"},
        {R_ERROR_INIT_NOT_CALLED, "INIT_NOT_CALLED"},
        {R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED, "SHOULD_NOT_HAVE_BEEN_CALLED"},
        {R_ERROR_BUFFER_TOO_SMALL, "BUFFER_TOO_SMALL"},
        {R_ERROR_NULL_ARG, "NULL_ARG"},
        {R_ERROR_BAD_TYPE, "BAD_TYPE"},
        {R_ERROR_BAD_DATA, "BAD_DATA"},
        {R_ERROR_PASSWORD_REQUIRED, "PASSWORD_REQUIRED"},
        {R_ERROR_INTERNAL_ERROR, "INTERNAL_ERROR"},
        {R_ERROR_NO_MEMORY_ALLOCATOR, "NO_MEMORY_ALLOCATOR"},
        {R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE, "NOT ENOUGH ENTROPY AVAILABLE"},
        {R_ERROR_NOT_ENOUGH_DATA, "R_ERROR_NOT_ENOUGH_DATA"},
    };
    for (const auto& c : cases) {
        const R_STATUS_TABLE_ENTRY* row = r_status_table_find(c.first);
        ASSERT_NE(row, nullptr) << c.first;
        EXPECT_STREQ(row->symbol, c.second);
    }
    for (int missing : {10028, 10029, 10030, 10032, 10036, 10039, 10043})
        EXPECT_EQ(r_status_table_find(missing), nullptr) << missing;
}

TEST(KernelStatus, TranslationTable) {
    // kernel code -> toolkit code, every row of the 45-entry table and the
    // values outside it.
    const std::vector<std::pair<int, int>> cases = {
        {0, 0},
        {10001, 10001},
        {10002, 10004},
        {10003, 10005},
        {10004, 10001},
        {10005, 10002},
        {10006, 10008},
        {10007, 10037},
        {10008, 10010},
        {10009, 10022},
        {10010, 10013},
        {10011, 10016},
        {10012, 10017},
        {10013, 10023},
        {10014, 10037},
        {10015, 10009},
        {10016, 10037},
        {10017, 10018},
        {10018, 10022},
        {10019, 10010},
        {10020, 10037},
        {10021, 10037},
        {10022, 10040},
        {10023, 10001},
        {10024, 10001},
        {10025, 10001},
        {10026, 10001},
        {10027, 10001},
        {10028, 10001},
        {10029, 10001},
        {10030, 10001},
        {10031, 10001},
        {10032, 10022},
        {10033, 10022},
        {10034, 10022},
        {10035, 10001},
        {10036, 10037},
        {10037, 10037},
        {10038, 10011},
        {10039, 10021},
        {10040, 10037},
        {10041, 10037},
        {10042, 10022},
        {10043, 10018},
        {10044, 10037},
        {10045, 10037},
        // outside the table
        {10046, 10001},
        {10000, 10001},
        {5, 10001},
        {-1, 10001},
        {32, 10001},
    };
    for (const auto& c : cases) EXPECT_EQ(r_mem_error_to_status(c.first), c.second) << "kernel " << c.first;
}

// ---- generic slot calls --------------------------------------------------------

struct Calls {
    std::string last;
    int id = 0;
    int cmd = 0;
    const void* a = nullptr;
    const void* b = nullptr;
};
Calls g_calls;

struct FakeObj;
using FreeFn = int (*)(FakeObj*);
using InfoFn = int (*)(FakeObj*, int, void*);
using CtrlFn = int (*)(FakeObj*, int, int, void*);
using FindFn = int (*)(FakeObj*, R_MEM*, const void*, void*);

// An "instance object" table with a header of 1 and six slots.
struct FakeTable {
    int32_t version;
    FreeFn slot1;
    FreeFn slot2;
    CtrlFn slot3;
    InfoFn slot4;
    CtrlFn slot5;
    FindFn slot6;
};

struct FakeObj {
    const FakeTable* table;
    FakeObj* inner;
};

int fake_free(FakeObj*) {
    g_calls.last = "free";
    return 0;
}
int fake_ctrl3(FakeObj*, int cmd, int, void*) {
    g_calls.last = "ctrl3";
    g_calls.cmd = cmd;
    return 0;
}
int fake_info4(FakeObj* o, int id, void* out) {
    g_calls.last = "info4";
    g_calls.id = id;
    if (id == R_OBJ_INFO_CONTEXT) {
        *static_cast<FakeObj**>(out) = o->inner;
        return 0;
    }
    if (id == 0) {
        *static_cast<void**>(out) = reinterpret_cast<void*>(0x1234);
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}
int fake_ctrl5(FakeObj*, int cmd, int, void* arg) {
    g_calls.last = "ctrl5";
    g_calls.cmd = cmd;
    g_calls.a = arg;
    return 0;
}
int fake_find6(FakeObj*, R_MEM* mem, const void* request, void* out) {
    g_calls.last = "find6";
    g_calls.a = mem;
    g_calls.b = request;
    (void)out;
    return 0;
}

const FakeTable kFake = {1, fake_free, fake_free, fake_ctrl3, fake_info4, fake_ctrl5, fake_find6};
const FakeTable kNoCtrl = {1, fake_free, fake_free, nullptr, fake_info4, fake_ctrl5, fake_find6};

TEST(GenericCalls, NullObjectsAreRefusedWithoutReadingATable) {
    void* out = nullptr;
    EXPECT_EQ(r_ctx_get_info(nullptr, 1, &out), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_obj_up_ref(nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_lib_ctx_ref(nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_obj_ref_ctrl(nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_CR_set_info(nullptr, 1, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_ctx_find_resource(nullptr, &out, reinterpret_cast<R_MEM*>(&out), &out), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_ctx_get_lib_ctx(nullptr, reinterpret_cast<R_LIB_CTX**>(&out)), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_ctx_get_library(nullptr), nullptr);
    EXPECT_EQ(r_res_new_object(nullptr, nullptr, nullptr, nullptr, &out), R_ERROR_NULL_ARG);
    FakeObj no_table{nullptr, nullptr};
    EXPECT_EQ(r_obj_up_ref(&no_table), R_ERROR_NULL_ARG);
    g_calls = Calls();
    r_res_obj_delete(nullptr);
    void* none = nullptr;
    r_res_obj_delete_clear(&none);
    r_res_obj_delete_clear(nullptr);
    EXPECT_EQ(g_calls.last, "");
}

TEST(GenericCalls, ReachTheirSlots) {
    FakeObj ctx{&kFake, nullptr};
    FakeObj obj{&kFake, &ctx};
    g_calls = Calls();

    EXPECT_EQ(r_obj_up_ref(&obj), 0);
    EXPECT_EQ(g_calls.last, "ctrl5");
    EXPECT_EQ(g_calls.cmd, 10001);

    EXPECT_EQ(r_obj_ref_ctrl(&obj), 0);
    EXPECT_EQ(g_calls.last, "ctrl3");
    FakeObj bare{&kNoCtrl, nullptr};
    EXPECT_EQ(r_obj_ref_ctrl(&bare), R_ERROR_NOT_SUPPORTED);

    int request = 0, mem = 0, result = 0;
    EXPECT_EQ(r_ctx_find_resource(&obj, &request, reinterpret_cast<R_MEM*>(&mem), &result), 0);
    EXPECT_EQ(g_calls.cmd, 10002);
    const R_CTX_FIND_RESOURCE_ARG* arg = static_cast<const R_CTX_FIND_RESOURCE_ARG*>(g_calls.a);
    ASSERT_NE(arg, nullptr);

    // Public order (context, request, memory, out); slot 6 gets (context, memory, request, out).
    EXPECT_EQ(r_ctx_query_resources(&obj, &request, reinterpret_cast<R_MEM*>(&mem), &result), 0);
    EXPECT_EQ(g_calls.last, "find6");
    EXPECT_EQ(g_calls.a, static_cast<const void*>(&mem));
    EXPECT_EQ(g_calls.b, static_cast<const void*>(&request));

    R_LIB_CTX* lib = nullptr;
    EXPECT_EQ(r_ctx_get_lib_ctx(&obj, &lib), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lib), 0x1234u);

    void* p = &obj;
    r_res_obj_delete_clear(&p);
    EXPECT_EQ(g_calls.last, "free");
    EXPECT_EQ(p, nullptr);
}

}  // namespace
