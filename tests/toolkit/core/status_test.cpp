// Status table, kernel-code translation and the generic slot calls.
#include <climits>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"

namespace {

// Every status code the public header names, by its name. The table must
// hold a row for each of these and for nothing else.
const int kPublicCodes[] = {
    R_ERROR_NONE,
    R_ERROR_BAD_PARAMETER,
    R_ERROR_FAILED,
    R_ERROR_IO,
    R_ERROR_PROTOCOL,
    R_ERROR_EOF,
    R_ERROR_ALLOC_FAILURE,
    R_ERROR_NOT_FOUND,
    R_ERROR_NOT_AVAILABLE,
    R_ERROR_NOT_IMPLEMENTED,
    R_ERROR_NOT_SUPPORTED,
    R_ERROR_INVALID_STATE,
    R_ERROR_INIT_NOT_CALLED,
    R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED,
    R_ERROR_METHOD_UNDEFINED,
    R_ERROR_BUFFER_TOO_SMALL,
    R_ERROR_NULL_ARG,
    R_ERROR_BAD_VALUE,
    R_ERROR_BAD_RANGE,
    R_ERROR_BAD_FORMAT,
    R_ERROR_BAD_TYPE,
    R_ERROR_BAD_DATA,
    R_ERROR_BAD_LENGTH,
    R_ERROR_DUNO_LIBRARY_NOT_SUPPORTED,
    R_ERROR_DENIED,
    R_ERROR_AUTHENTICATION_REQUIRED,
    R_ERROR_MODULE_LOAD_FAILED,
    R_ERROR_PASSWORD_REQUIRED,
    R_ERROR_INTERNAL_ERROR,
    R_ERROR_NO_MEMORY_ALLOCATOR,
    R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE,
    R_ERROR_BAD_STRENGTH,
    R_ERROR_NOT_ENOUGH_DATA,
};

// A plain scan of the list. Each int in it is widened to long long for the comparison, so a code
// from a wider type is compared whole instead of being cut down to int first.
bool is_public(long long code) {
    for (int c : kPublicCodes)
        if (c == code) return true;
    return false;
}

// Counts the rows before the end row. The result is also the index of the end row itself, which
// the tests read as table[rows]. The table must end in a row with a null symbol, or the loop runs
// past the array.
size_t table_rows(const R_STATUS_TABLE_ENTRY* table) {
    size_t rows = 0;
    while (table[rows].symbol != nullptr) ++rows;  // code 0 at row 1 is not the end
    return rows;
}

// The numbers callers compare against and store: fixed once published.
TEST(StatusTable, PublicConstantsKeepTheirNumbers) {
    // Each pair is the constant and the number it must have. The pairs stand in the same order as
    // kPublicCodes, because the loop below compares the two lists position by position.
    const std::pair<int, int> cases[] = {
        {R_ERROR_NONE, 0},
        {R_ERROR_BAD_PARAMETER, 32},
        {R_ERROR_FAILED, 10001},
        {R_ERROR_IO, 10002},
        {R_ERROR_PROTOCOL, 10003},
        {R_ERROR_EOF, 10004},
        {R_ERROR_ALLOC_FAILURE, 10005},
        {R_ERROR_NOT_FOUND, 10008},
        {R_ERROR_NOT_AVAILABLE, 10009},
        {R_ERROR_NOT_IMPLEMENTED, 10010},
        {R_ERROR_NOT_SUPPORTED, 10011},
        {R_ERROR_INVALID_STATE, 10012},
        {R_ERROR_INIT_NOT_CALLED, 10013},
        {R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED, 10014},
        {R_ERROR_METHOD_UNDEFINED, 10015},
        {R_ERROR_BUFFER_TOO_SMALL, 10016},
        {R_ERROR_NULL_ARG, 10017},
        {R_ERROR_BAD_VALUE, 10018},
        {R_ERROR_BAD_RANGE, 10019},
        {R_ERROR_BAD_FORMAT, 10020},
        {R_ERROR_BAD_TYPE, 10021},
        {R_ERROR_BAD_DATA, 10022},
        {R_ERROR_BAD_LENGTH, 10023},
        {R_ERROR_DUNO_LIBRARY_NOT_SUPPORTED, 10024},
        {R_ERROR_DENIED, 10025},
        {R_ERROR_AUTHENTICATION_REQUIRED, 10026},
        {R_ERROR_MODULE_LOAD_FAILED, 10027},
        {R_ERROR_PASSWORD_REQUIRED, 10031},
        {R_ERROR_INTERNAL_ERROR, 10037},
        {R_ERROR_NO_MEMORY_ALLOCATOR, 10038},
        {R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE, 10040},
        {R_ERROR_BAD_STRENGTH, 10041},
        {R_ERROR_NOT_ENOUGH_DATA, 10042},
    };
    // The loop indexes kPublicCodes with a position taken from cases, so the lengths must agree
    // first. ASSERT ends the test here if they don't.
    ASSERT_EQ(std::size(cases), std::size(kPublicCodes));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].first, cases[i].second);
        // This ties the list to the pairs, so a constant left out, doubled or moved in one of them
        // shows up. The other tests lean on this, since they use kPublicCodes as the full set of
        // codes.
        EXPECT_EQ(kPublicCodes[i], cases[i].first) << "the list above misses a constant";
    }
}

// Each public code finds its own row, with a symbol and a message that no
// other code shares, and the symbol leads back to the same code.
TEST(StatusTable, EachPublicCodeMapsToDistinctTextsAndBack) {
    const R_STATUS_TABLE_ENTRY* table = r_status_table_get();
    const size_t rows = table_rows(table);
    // insert returns a pair whose second is false when the text was already there, which is how a
    // text shared by two codes is caught below.
    std::set<std::string> symbols, messages;
    for (int code : kPublicCodes) {
        SCOPED_TRACE(code);
        const R_STATUS_TABLE_ENTRY* row = r_status_table_find(code);
        // The row is dereferenced right after this, so a missing row has to stop the test and not
        // just be noted.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->code, code);
        ASSERT_NE(row->symbol, nullptr);
        ASSERT_NE(row->message, nullptr);
        EXPECT_GT(std::strlen(row->symbol), 0u);
        EXPECT_GT(std::strlen(row->message), 0u);
        EXPECT_TRUE(symbols.insert(row->symbol).second) << "symbol shared: " << row->symbol;
        EXPECT_TRUE(messages.insert(row->message).second) << "message shared: " << row->message;
        // rows is one past the last valid index, so it serves as "not found" until a match
        // replaces it. The loop doesn't stop at the first match: if two rows had the same symbol,
        // the later one would win and its code would differ from the one looked up.
        size_t by_symbol = rows;
        for (size_t i = 0; i < rows; ++i)
            if (std::strcmp(table[i].symbol, row->symbol) == 0) by_symbol = i;
        // A symbol that led nowhere leaves by_symbol equal to rows, and the next line would then
        // read the end row.
        ASSERT_LT(by_symbol, rows);
        EXPECT_EQ(table[by_symbol].code, code);
    }
}

// The table holds one row per public code and nothing else, then the
// all-zero end row; the second row has code 0, so only the null symbol ends it.
TEST(StatusTable, OneRowPerPublicCodeEndedByNullSymbol) {
    const R_STATUS_TABLE_ENTRY* table = r_status_table_get();
    const size_t rows = table_rows(table);
    // The literal pins the size apart from the list. A code added to both the table and
    // kPublicCodes still fails here until this number is raised too.
    ASSERT_EQ(rows, 33u);
    ASSERT_EQ(rows, std::size(kPublicCodes));
    // With the counts equal, 33 different codes that are all in the 33-entry list must cover that
    // list, so no public code can lack a row.
    std::set<long long> seen;
    for (size_t i = 0; i < rows; ++i) {
        EXPECT_TRUE(is_public(table[i].code)) << "row " << i << " code " << table[i].code;
        EXPECT_TRUE(seen.insert(table[i].code).second) << "code twice: " << table[i].code;
    }
    // A reader that took code 0 for the end would stop here and see a single row.
    EXPECT_EQ(table[1].code, R_ERROR_NONE);
    // Index rows is still inside the array, since that is where the count stopped.
    EXPECT_EQ(table[rows].code, 0);
    EXPECT_EQ(table[rows].message, nullptr);
}

// Codes without a row (gaps, neighbours, negatives, extremes) find nothing.
TEST(StatusTable, UnknownCodesFindNoRow) {
    // Counts the codes really tried, so the check at the end can prove that the skip below left
    // out the public codes and no others.
    size_t probed = 0;
    for (int code = -64; code <= 10100; ++code) {
        if (is_public(code)) continue;
        EXPECT_EQ(r_status_table_find(code), nullptr) << code;
        ++probed;
    }
    // None of these six is in the list, so they need no is_public test and each adds one to the
    // count. INT_MIN and INT_MAX are the ends of what the parameter can hold.
    for (int code : {INT_MIN, INT_MIN + 1, 20001, 65535, 10028 + 65536, INT_MAX}) {
        EXPECT_EQ(r_status_table_find(code), nullptr) << code;
        ++probed;
    }
    // From -64 to 10100 inclusive there are 10165 values. Taking off the 33 public codes, which
    // all lie in that range, and adding the six extremes gives 10138.
    EXPECT_EQ(probed, 10165u - std::size(kPublicCodes) + 6u);
}

// The published rows, in stored order: the symbols and messages callers show
// and match on. A symbol carries spaces or a prefix where the published one does.
TEST(StatusTable, PublishedRowsInStoredOrder) {
    struct Row {
        int code;
        const char* symbol;
        const char* message;
    };
    // The order is part of what is checked, and it isn't numeric: code 32 stands before 0, and
    // 10037 and 10038 stand before 10031. A lookup that assumed codes sorted in rising order, such
    // as a binary search, would therefore miss rows in this table.
    const Row published[] = {
        {R_ERROR_BAD_PARAMETER, "BAD_PARAMETER", "Bad parameter"},
        {R_ERROR_NONE, "NONE", "None"},
        {R_ERROR_FAILED, "FAILED", "Failed"},
        {R_ERROR_IO, "IO", "IO error"},
        {R_ERROR_PROTOCOL, "PROTOCOL", "Protocol error"},
        {R_ERROR_EOF, "EOF", "End Of File"},
        {R_ERROR_ALLOC_FAILURE, "ALLOC_FAILURE", "Alloc failure"},
        {R_ERROR_NOT_FOUND, "NOT_FOUND", "Not found"},
        {R_ERROR_NOT_AVAILABLE, "NOT_AVAILABLE", "Not available"},
        {R_ERROR_NOT_IMPLEMENTED, "NOT_IMPLEMENTED", "Not implemented"},
        {R_ERROR_NOT_SUPPORTED, "NOT_SUPPORTED", "Not supported"},
        {R_ERROR_INVALID_STATE, "INVALID_STATE", "Invalid state"},
        {R_ERROR_INIT_NOT_CALLED, "INIT_NOT_CALLED", "Init not called"},
        {R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED, "SHOULD_NOT_HAVE_BEEN_CALLED", "Should not have been called"},
        {R_ERROR_METHOD_UNDEFINED, "METHOD_UNDEFINED", "Method undefined"},
        {R_ERROR_BUFFER_TOO_SMALL, "BUFFER_TOO_SMALL", "Buffer too small"},
        {R_ERROR_NULL_ARG, "NULL_ARG", "NULL argument"},
        {R_ERROR_BAD_VALUE, "BAD_VALUE", "Bad value"},
        {R_ERROR_BAD_RANGE, "BAD_RANGE", "Bad range"},
        {R_ERROR_BAD_FORMAT, "BAD_FORMAT", "Bad format"},
        {R_ERROR_BAD_TYPE, "BAD_TYPE", "Bad type"},
        {R_ERROR_BAD_DATA, "BAD_DATA", "Bad data"},
        {R_ERROR_BAD_LENGTH, "BAD_LENGTH", "Bad length"},
        {R_ERROR_DUNO_LIBRARY_NOT_SUPPORTED, "DUNO_LIBRARY_NOT_SUPPORTED", "DUNO library not supported"},
        {R_ERROR_DENIED, "DENIED", "Operation denied"},
        {R_ERROR_AUTHENTICATION_REQUIRED, "AUTHENTICATION_REQUIRED", "Authentication required"},
        {R_ERROR_MODULE_LOAD_FAILED, "MODULE_LOAD_FAILED", "Module load failed"},
        {R_ERROR_INTERNAL_ERROR, "INTERNAL_ERROR", "Internal error"},
        {R_ERROR_NO_MEMORY_ALLOCATOR, "NO_MEMORY_ALLOCATOR", "No memory allocator configured"},
        {R_ERROR_PASSWORD_REQUIRED, "PASSWORD_REQUIRED", "Password required"},
        {R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE, "NOT ENOUGH ENTROPY AVAILABLE", "Not Enough Entropy Available"},
        {R_ERROR_BAD_STRENGTH, "BAD_STRENGTH", "Bad cryptographic strength"},
        {R_ERROR_NOT_ENOUGH_DATA, "R_ERROR_NOT_ENOUGH_DATA", "Not enough data available"},
    };
    const R_STATUS_TABLE_ENTRY* table = r_status_table_get();
    // Both tables are read with the same index, so a shorter one must stop the test before the
    // loop starts.
    ASSERT_EQ(table_rows(table), std::size(published));
    for (size_t i = 0; i < std::size(published); ++i) {
        SCOPED_TRACE(published[i].symbol);
        EXPECT_EQ(table[i].code, published[i].code);
        // STREQ compares the characters, not the addresses, and reports a null string as a
        // mismatch instead of reading it.
        EXPECT_STREQ(table[i].symbol, published[i].symbol);
        EXPECT_STREQ(table[i].message, published[i].message);
    }
}

// The two code spaces overlap in number but not in meaning, so a code may be translated only once.
// Kernel 10002 becomes 10004, and translating that result again would give 10001. The mapping also
// merges codes: 10001, 10004 and 10023 all end up as 10001, so the kernel code can't be recovered
// from the status.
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
    // Among these cases only 0 gives 0, so a kernel failure never reads as success. Values outside
    // the table become 10001, even 32, which is a valid toolkit code: the function doesn't pass
    // toolkit codes through. The sweep after this line also takes in numbers on both sides of the
    // table.
    for (const auto& c : cases) EXPECT_EQ(r_mem_error_to_status(c.first), c.second) << "kernel " << c.first;
    // Whatever the kernel reports, the caller gets a code the status table explains.
    for (int kernel = -2; kernel <= 10050; ++kernel)
        EXPECT_NE(r_status_table_find(r_mem_error_to_status(kernel)), nullptr) << "kernel " << kernel;
}

// ---- generic slot calls --------------------------------------------------------

struct Calls {
    // Name of the fake slot that ran last. Each fake writes this and just the other fields it has
    // something for, so the rest keep what an earlier call left until a test assigns a new
    // Calls().
    std::string last;
    int id = 0;
    int cmd = 0;
    // The meaning depends on the slot: fake_ctrl5 stores its argument here, fake_find6 the memory
    // pointer.
    const void* a = nullptr;
    // Written by fake_find6 alone, with the request it was given.
    const void* b = nullptr;
};
// Shared by the fakes and both tests below. The fakes are plain functions called through a table,
// so they have no other place to leave their record.
Calls g_calls;

// Declared early because the slot types take a FakeObj pointer, while FakeObj in turn points to a
// table built from those types.
struct FakeObj;
using FreeFn = int (*)(FakeObj*);
using InfoFn = int (*)(FakeObj*, int, void*);
using CtrlFn = int (*)(FakeObj*, int, int, void*);
using FindFn = int (*)(FakeObj*, R_MEM*, const void*, void*);

// An "instance object" table with a header of 1 and six slots.
struct FakeTable {
    // The generic calls know nothing of these field names and find a slot by its place in memory.
    // The header and the order of the six pointers are therefore fixed: moving a field would send
    // a call to the wrong function.
    int32_t version;
    FreeFn slot1;
    FreeFn slot2;
    CtrlFn slot3;
    InfoFn slot4;
    CtrlFn slot5;
    FindFn slot6;
};

// The table pointer has to come first, because the generic calls receive the object as a bare
// pointer and look for its table at the start.
struct FakeObj {
    const FakeTable* table;
    // What fake_info4 hands out when it is asked for the object's context.
    FakeObj* inner;
};

// Frees nothing: the fake objects are local variables of the tests, so it only leaves its name.
int fake_free(FakeObj*) {
    g_calls.last = "free";
    return 0;
}
int fake_ctrl3(FakeObj*, int cmd, int, void*) {
    g_calls.last = "ctrl3";
    g_calls.cmd = cmd;
    return 0;
}
// Gives three kinds of answer: the inner object for the context id, a marker for id 0, and a
// refusal for other ids. The first two write a pointer through out, so the caller must pass the
// address of a pointer.
int fake_info4(FakeObj* o, int id, void* out) {
    g_calls.last = "info4";
    g_calls.id = id;
    if (id == R_OBJ_INFO_CONTEXT) {
        *static_cast<FakeObj**>(out) = o->inner;
        return 0;
    }
    // The marker is only compared, never followed, so it needs no object behind it.
    if (id == 0) {
        *static_cast<void**>(out) = reinterpret_cast<void*>(0x1234);
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}
// Keeps the argument's address, not its contents. Those belong to the caller and may be gone once
// the call returns, so a test should look no further than the pointer.
int fake_ctrl5(FakeObj*, int cmd, int, void* arg) {
    g_calls.last = "ctrl5";
    g_calls.cmd = cmd;
    g_calls.a = arg;
    return 0;
}
// Takes the memory before the request, the reverse of the public call. Storing both under separate
// names lets the test see whether they were swapped.
int fake_find6(FakeObj*, R_MEM* mem, const void* request, void* out) {
    g_calls.last = "find6";
    g_calls.a = mem;
    g_calls.b = request;
    (void)out;
    return 0;
}

// Slots 1 and 2 share one function, so "free" in the record doesn't tell which of them was called.
const FakeTable kFake = {1, fake_free, fake_free, fake_ctrl3, fake_info4, fake_ctrl5, fake_find6};
// The same table with slot 3 empty, for the case where a call must notice a null slot before
// jumping through it.
const FakeTable kNoCtrl = {1, fake_free, fake_free, nullptr, fake_info4, fake_ctrl5, fake_find6};

// Covers three ways of having nothing to call: a null object, an object whose table is null, and a
// null place to clear.
TEST(GenericCalls, NullObjectsAreRefusedWithoutReadingATable) {
    void* out = nullptr;
    EXPECT_EQ(r_ctx_get_info(nullptr, 1, &out), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_obj_up_ref(nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_lib_ctx_ref(nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_obj_ref_ctrl(nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_CR_set_info(nullptr, 1, nullptr), R_ERROR_NULL_ARG);
    // The other arguments only have to be non-null here, which leaves the null context as the sole
    // reason for the refusal. None of them points to a real memory object.
    EXPECT_EQ(r_ctx_find_resource(nullptr, &out, reinterpret_cast<R_MEM*>(&out), &out), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_ctx_get_lib_ctx(nullptr, reinterpret_cast<R_LIB_CTX**>(&out)), R_ERROR_NULL_ARG);
    // This call returns the library itself and not a status, so null is its only way to report a
    // missing object.
    EXPECT_EQ(r_ctx_get_library(nullptr), nullptr);
    EXPECT_EQ(r_res_new_object(nullptr, nullptr, nullptr, nullptr, &out), R_ERROR_NULL_ARG);
    FakeObj no_table{nullptr, nullptr};
    EXPECT_EQ(r_obj_up_ref(&no_table), R_ERROR_NULL_ARG);
    // Clears the record so that the last check speaks for the deletes alone.
    g_calls = Calls();
    // Delete has to accept a null object, a variable that holds null and a null address of a
    // variable. If one of them reached a fake, last would no longer be as Calls() left it.
    r_res_obj_delete(nullptr);
    void* none = nullptr;
    r_res_obj_delete_clear(&none);
    r_res_obj_delete_clear(nullptr);
    EXPECT_EQ(g_calls.last, "");
}

TEST(GenericCalls, ReachTheirSlots) {
    FakeObj ctx{&kFake, nullptr};
    // obj carries ctx as its context and both use kFake, so a request passed on from one to the
    // other still ends in the same fakes.
    FakeObj obj{&kFake, &ctx};
    g_calls = Calls();

    EXPECT_EQ(r_obj_up_ref(&obj), 0);
    EXPECT_EQ(g_calls.last, "ctrl5");
    // r_obj_up_ref has no slot of its own: it goes through the control slot with this command
    // number.
    EXPECT_EQ(g_calls.cmd, 10001);

    EXPECT_EQ(r_obj_ref_ctrl(&obj), 0);
    EXPECT_EQ(g_calls.last, "ctrl3");
    // Shares everything with obj's table but slot 3, so the refusal can only come from that null
    // slot.
    FakeObj bare{&kNoCtrl, nullptr};
    EXPECT_EQ(r_obj_ref_ctrl(&bare), R_ERROR_NOT_SUPPORTED);

    // Three separate variables, so that each argument has its own address and a mix-up between
    // them would show.
    int request = 0, mem = 0, result = 0;
    EXPECT_EQ(r_ctx_find_resource(&obj, &request, reinterpret_cast<R_MEM*>(&mem), &result), 0);
    // Resource finding is also sent as a command, 10002, where the reference call sent 10001.
    EXPECT_EQ(g_calls.cmd, 10002);
    // The caller's arguments arrive packed behind one pointer. Only its presence is checked,
    // because the block may have ended with the call.
    const R_CTX_FIND_RESOURCE_ARG* arg = static_cast<const R_CTX_FIND_RESOURCE_ARG*>(g_calls.a);
    ASSERT_NE(arg, nullptr);

    // Public order (context, request, memory, out); slot 6 gets (context, memory, request, out).
    EXPECT_EQ(r_ctx_query_resources(&obj, &request, reinterpret_cast<R_MEM*>(&mem), &result), 0);
    EXPECT_EQ(g_calls.last, "find6");
    EXPECT_EQ(g_calls.a, static_cast<const void*>(&mem));
    EXPECT_EQ(g_calls.b, static_cast<const void*>(&request));

    R_LIB_CTX* lib = nullptr;
    EXPECT_EQ(r_ctx_get_lib_ctx(&obj, &lib), 0);
    // The marker comes only from the id 0 branch of fake_info4, so this shows that the library
    // context was asked for under that id.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lib), 0x1234u);

    // A second pointer to obj, because the call sets the variable it is given to null. obj itself
    // stays usable, as fake_free releases nothing.
    void* p = &obj;
    r_res_obj_delete_clear(&p);
    EXPECT_EQ(g_calls.last, "free");
    EXPECT_EQ(p, nullptr);
}

}  // namespace
