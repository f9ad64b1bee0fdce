// Names of the named elliptic curves, for the key printers.

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/oid/r_oid_int.h"
#include "source/common/util/r_hex_int.h"

// Looks up a curve id in the curve OID table and copies the entry's short name with its NUL;
// failures return before the buffer is touched.
extern "C" int r_id_name_copy(int curve_id, unsigned int size, char *buffer)
{
    if (buffer == nullptr)
        return R_ERROR_NULL_ARG;
    const R_OID_ENTRY *entry = nullptr;
    int st = r_item_list_find_id(r_oid_table_curves(), curve_id, &entry);
    if (st != R_ERROR_NONE)
        return st;
    if (entry == nullptr || entry->short_name == nullptr)
        return R_ERROR_NOT_FOUND;
    size_t len = std::strlen(entry->short_name);
    // strlen leaves out the NUL, so a 10-character name needs a size of 11.
    if (len >= size)
        return R_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, entry->short_name, len + 1);
    return R_ERROR_NONE;
}
