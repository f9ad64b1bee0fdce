// The toolkit's status table and the translation of kernel status codes.
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// Rows in their stored order; the row of code 0 is not the end, the null
// symbol of the last row is.
const R_STATUS_TABLE_ENTRY kStatusTable[] = {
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
    {0, nullptr, nullptr},
};

// Kernel codes 10001..10045 (index = code - 10001) to toolkit codes.
const int kKernelToStatus[45] = {
    10001, 10004, 10005, 10001, 10002, 10008, 10037, 10010, 10022, 10013,  // 10001-10010
    10016, 10017, 10023, 10037, 10009, 10037, 10018, 10022, 10010, 10037,  // 10011-10020
    10037, 10040, 10001, 10001, 10001, 10001, 10001, 10001, 10001, 10001,  // 10021-10030
    10001, 10022, 10022, 10022, 10001, 10037, 10037, 10011, 10021, 10037,  // 10031-10040
    10037, 10022, 10018, 10037, 10037,                                     // 10041-10045
};

}  // namespace

extern "C" {

const R_STATUS_TABLE_ENTRY *r_status_table_get(void)
{
    return kStatusTable;
}

// Searches in stored order and returns a pointer into the static table, so the caller must not
// free it. A code without a row, such as 10006, gives null.
const R_STATUS_TABLE_ENTRY *r_status_table_find(int code)
{
    // Code 0 sits in the second row, so a loop that stopped at code 0 would reach BAD_PARAMETER
    // and nothing after it; with the symbol test, looking up 0 finds NONE.
    for (const R_STATUS_TABLE_ENTRY *e = kStatusTable; e->symbol != nullptr; ++e) {
        if (e->code == code)
            return e;
    }
    return nullptr;
}

// The two numberings overlap, so a code must be translated exactly once: kernel 10012 becomes
// 10017 (NULL argument), and passing that result in again would give 10018 (Bad value).
int r_mem_error_to_status(int kernel_status)
{
    if (kernel_status == 0)
        return R_ERROR_NONE;
    // Both bounds protect the array index: 10001 reads entry 0 and 10045 reads entry 44, the last
    // of the 45.
    if (kernel_status >= 10001 && kernel_status <= 10045)
        return kKernelToStatus[kernel_status - 10001];
    // Any other value, for example -1 or 10046, becomes the general failure, so an unknown kernel
    // code is not mistaken for success.
    return R_ERROR_FAILED;
}

}  // extern "C"
