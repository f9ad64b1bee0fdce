// Key information moved between a key and an item list by rows: the key
// codecs fill a temporary list from a key before encoding, and copy the
// items a decoder produced back into the key.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"

#include <climits>

namespace {

/* What a row does when the key or the list lacks its value: skip it, end
 * the walk successfully, or fail with the lookup's status. */
int absent(const R_INFO_ROW &row, int st, bool *stop)
{
    if (st != R_ERROR_NOT_FOUND)
        return st;
    if (row.flags & R_INFO_ROW_STOP) {
        *stop = true;
        return 0;
    }
    return (row.flags & R_INFO_ROW_OPTIONAL) ? 0 : st;
}

int item_from_key(const R_INFO_ROW &row, R_PKEY *key, R_ITEM_LIST *list, bool *stop)
{
    int st = 0;
    int32_t type = 0;
    const void *data = nullptr;
    int32_t len = 0;
    if (row.flags & R_INFO_ROW_INT) {
        st = R_PKEY_get_info(key, row.info_id, &len);
    } else if (row.flags & R_INFO_ROW_TYPED) {
        R_TYPED_VALUE v = {0, 0, nullptr};
        st = R_PKEY_get_info(key, row.info_id, &v);
        type = v.type;
        data = v.data;
        len = static_cast<int32_t>(v.len);
        if (!st && v.len > INT32_MAX)
            st = R_ERROR_BAD_LENGTH;
    } else {
        R_ITEM v = {0, nullptr};
        st = R_PKEY_get_info(key, row.info_id, &v);
        data = v.data;
        len = static_cast<int32_t>(v.len);
        if (!st && v.len > INT32_MAX)
            st = R_ERROR_BAD_LENGTH;
    }
    if (st)
        return absent(row, st, stop);
    return r_item_list_add(list, row.item_id, row.item_sub_id, type, data, len, R_ITEM_REPLACE);
}

int key_from_item(const R_INFO_ROW &row, R_PKEY *key, R_ITEM_LIST *list, bool *stop)
{
    R_ITEM_RECORD *rec = nullptr;
    const int st = r_item_list_find(list, row.item_id, row.item_sub_id, nullptr, &rec, 0);
    if (st)
        return absent(row, st, stop);
    if (row.flags & R_INFO_ROW_DATA_PTR)
        return R_PKEY_set_info(key, row.info_id, rec->data);
    if (rec->len < 0)
        return R_ERROR_BAD_LENGTH;
    R_ITEM value = {static_cast<unsigned int>(rec->len), rec->data};
    if (row.flags & R_INFO_ROW_INT) {
        /* A number row is set once ahead, its answer ignored, and then
         * for the result. */
        int32_t number = rec->len;
        (void)R_PKEY_set_info(key, row.info_id, &number);
        return R_PKEY_set_info(key, row.info_id, &number);
    }
    if (row.flags & R_INFO_ROW_TYPED) {
        R_TYPED_VALUE typed = {rec->type, value.len, rec->data};
        return R_PKEY_set_info(key, row.info_id, &typed);
    }
    return R_PKEY_set_info(key, row.info_id, &value);
}

int walk(const R_INFO_ROW *rows, int count, R_PKEY *key, R_ITEM_LIST *list,
         int (*step)(const R_INFO_ROW &, R_PKEY *, R_ITEM_LIST *, bool *))
{
    if ((!rows && count) || !key || !list)
        return R_ERROR_NULL_ARG;
    if (count < 0)
        return R_ERROR_BAD_LENGTH;
    bool stop = false;
    for (int i = 0; i < count && !stop; ++i) {
        const int st = step(rows[i], key, list, &stop);
        if (st)
            return st;
    }
    return 0;
}

}  // namespace

extern "C" {

int ri_items_from_info_rows(const R_INFO_ROW *rows, int count, R_PKEY *key, R_ITEM_LIST *list)
{
    return walk(rows, count, key, list, item_from_key);
}

int ri_items_check_rows(const R_INFO_ROW *rows, int count, R_PKEY *key, R_ITEM_LIST *list)
{
    return walk(rows, count, key, list, key_from_item);
}

R_ITEM_RECORD *r_item_list_add_new(R_ITEM_LIST *list, int id, int sub_id, int type, unsigned int size, int flags)
{
    if (!list || size > INT32_MAX)
        return nullptr;
    void *buf = nullptr;
    if (size && R_MEM_zalloc(list->mem, size, &buf) != 0)
        return nullptr;
    R_ITEM_RECORD *rec = r_item_new(list->mem);
    const int own = buf ? R_ITEM_TAKE_OVER | (flags & R_ITEM_COPY_WIPE) : 0;
    if (!rec || r_item_set(rec, id, sub_id, buf, static_cast<int32_t>(size), own) != 0) {
        r_item_free(rec);
        if (buf)
            R_MEM_free(list->mem, buf);
        return nullptr;
    }
    rec->type = type;
    if (r_item_list_add_item(list, rec, R_ITEM_STORE_SELF | (flags & R_ITEM_REPLACE)) != 0) {
        r_item_free(rec);
        return nullptr;
    }
    return rec;
}

}  // extern "C"
