// Key information moved between a key and an item list by rows: the key
// codecs fill a temporary list from a key before encoding, and copy the
// items a decoder produced back into the key.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/oid/r_oid_int.h"

#include <climits>
#include <cstring>

namespace {

/* What a row does when the key or the list lacks its value: skip it, end
 * the walk successfully, or fail with the lookup's status. */
int absent(const R_INFO_ROW &row, int st, bool *stop)
{
    // Any status other than not found, such as the bad length item_from_key sets itself, ends the
    // walk with that status whatever the row's flags say.
    if (st != R_ERROR_NOT_FOUND)
        return st;
    // The stop flag is tested before the optional flag, so a row carrying both ends the walk and
    // the rows after it are not visited.
    if (row.flags & R_INFO_ROW_STOP) {
        *stop = true;
        return 0;
    }
    return (row.flags & R_INFO_ROW_OPTIONAL) ? 0 : st;
}

// Reads one piece of key information in the shape the row's flags name (a number, a typed value or
// plain bytes) and stores it as one list item. key_from_item is the reverse.
int item_from_key(const R_INFO_ROW &row, R_PKEY *key, R_ITEM_LIST *list, bool *stop)
{
    int st = 0;
    int32_t type = 0;
    const void *data = nullptr;
    int32_t len = 0;
    if (row.flags & R_INFO_ROW_INT) {
        // A number travels in the item's length field with null data: the value 5 becomes an item
        // of length 5 without bytes. key_from_item reads it back from rec->len.
        st = R_PKEY_get_info(key, row.info_id, &len);
    } else if (row.flags & R_INFO_ROW_TYPED) {
        R_TYPED_VALUE v = {0, 0, nullptr};
        st = R_PKEY_get_info(key, row.info_id, &v);
        type = v.type;
        data = v.data;
        len = static_cast<int32_t>(v.len);
        // Item lengths are signed 32-bit, so a length of 2147483648 or more cannot be represented.
        // The value cast above is not used then, because the status leaves through absent.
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

// Writes one list item into the key. The data pointer flag is tested first, then number, then
// typed, and a row with none of them is set as plain bytes.
int key_from_item(const R_INFO_ROW &row, R_PKEY *key, R_ITEM_LIST *list, bool *stop)
{
    R_ITEM_RECORD *rec = nullptr;
    const int st = r_item_list_find(list, row.item_id, row.item_sub_id, nullptr, &rec, 0);
    if (st)
        return absent(row, st, stop);
    // The bare pointer is passed on before the length is looked at, so the item's length plays no
    // part for such a row.
    if (row.flags & R_INFO_ROW_DATA_PTR)
        return R_PKEY_set_info(key, row.info_id, rec->data);
    // The cast below would turn -1 into 4294967295. Number rows pass this check too, so a negative
    // number is refused.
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

// Runs one step function over the rows in table order. The first failing status ends the walk, and
// what earlier rows already stored stays in place. An empty table may be null, but key and list
// may not.
int walk(const R_INFO_ROW *rows, int count, R_PKEY *key, R_ITEM_LIST *list,
         int (*step)(const R_INFO_ROW &, R_PKEY *, R_ITEM_LIST *, bool *))
{
    if ((!rows && count) || !key || !list)
        return R_ERROR_NULL_ARG;
    if (count < 0)
        return R_ERROR_BAD_LENGTH;
    bool stop = false;
    // A row that sets stop also returns 0, so the walk then ends early and still reports success.
    for (int i = 0; i < count && !stop; ++i) {
        const int st = step(rows[i], key, list, &stop);
        if (st)
            return st;
    }
    return 0;
}

/* The numbers of the encryption settings travel as 4-byte items. */
int enc_number(R_PKEY *key, int id, int32_t *out)
{
    R_ITEM v = {0, nullptr};
    int st = R_PKEY_get_info(key, id, &v);
    // The length must be exactly 4, since that many bytes are copied out below. On failure *out is
    // left untouched.
    if (!st && (v.len != sizeof(int32_t) || !v.data))
        st = R_ERROR_BAD_LENGTH;
    if (!st)
        std::memcpy(out, v.data, sizeof(int32_t));
    return st;
}

int set_enc_number(R_PKEY *key, int id, int32_t n)
{
    // The item points at the by-value parameter, so its data is valid only until this function
    // returns.
    R_ITEM v = {sizeof n, reinterpret_cast<unsigned char *>(&n)};
    return R_PKEY_set_info(key, id, &v);
}

}  // namespace

extern "C" {

int ri_items_from_info_rows(const R_INFO_ROW *rows, int count, R_PKEY *key, R_ITEM_LIST *list)
{
    return walk(rows, count, key, list, item_from_key);
}

// Despite its name this writes to the key: each row found in the list is set as key information
// through key_from_item.
int ri_items_check_rows(const R_INFO_ROW *rows, int count, R_PKEY *key, R_ITEM_LIST *list)
{
    return walk(rows, count, key, list, key_from_item);
}

// Adds a record with a zeroed buffer of the given size, which the caller fills through the
// returned record's data. Size 0 gives a record with null data, and a null return covers every
// failure.
R_ITEM_RECORD *r_item_list_add_new(R_ITEM_LIST *list, int id, int sub_id, int type, unsigned int size, int flags)
{
    if (!list || size > INT32_MAX)
        return nullptr;
    void *buf = nullptr;
    if (size && R_MEM_zalloc(list->mem, size, &buf) != 0)
        return nullptr;
    R_ITEM_RECORD *rec = r_item_new(list->mem);
    // The record takes over the buffer instead of the caller's bytes being copied. The wipe flag
    // is passed on only when there is a buffer.
    const int own = buf ? R_ITEM_TAKE_OVER | (flags & R_ITEM_COPY_WIPE) : 0;
    if (!rec || r_item_set(rec, id, sub_id, buf, static_cast<int32_t>(size), own) != 0) {
        // Until r_item_set succeeds the buffer is still held here, so it is freed beside the
        // record. After that it belongs to the record, and the later failure path frees only the
        // record.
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

int ri_pkey_new_of_type(R_PKEY_CTX *ctx, int type, R_PKEY **out)
{
    return R_PKEY_new_ef(ctx, nullptr, type, out);
}

int ri_pkey_to_binary_own(R_PKEY *key, unsigned int size, unsigned char *data, unsigned int *out_len)
{
    if (!key || !out_len)
        return R_ERROR_NULL_ARG;
    int32_t format = R_PKEY_FORMAT_TRADITIONAL;
    // A key that cannot name its format is not an error. The default is assigned again in case the
    // failed call wrote to the variable.
    if (key->method->get_info(key, R_PKEY_INFO_ID_FORMAT, &format, 0) != 0)
        format = R_PKEY_FORMAT_TRADITIONAL;
    return R_PKEY_to_binary(key, format, R_PKEY_PART_ALL, size, data, out_len);
}

// Stores a named curve as its identifier's DER, and other parameters as their full encoding.
// length_only matters only for the full encoding, where it stores the length with null data.
int ri_ec_params_to_items(R_PKEY *key, R_ITEM_LIST *list, int length_only)
{
    if (!key || !list)
        return R_ERROR_NULL_ARG;
    int32_t curve = 0;
    int st = key->method->get_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &curve, 0);
    if (st == 0) {
        const unsigned char *der = nullptr;
        int32_t len = 0;
        st = r_oid_table_der_by_number(r_oid_table_curves(), curve, &der, &len);
        return st ? st : r_item_list_add(list, R_PKEY_GROUP_EC, R_EC_ITEM_CURVE_OID, 0, der, len, R_ITEM_REPLACE);
    }
    // Only not found means that the curve has no name; other failures must not be mistaken for
    // explicit parameters.
    if (st != R_ERROR_NOT_FOUND)
        return st;
    size_t len = 0;
    // The call without a buffer only measures. The second call below writes into a list item of
    // exactly that size.
    if ((st = ri_pkey_encode(key, R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS, nullptr, 0, &len)) != 0)
        return st;
    if (len > INT32_MAX)
        return R_ERROR_BAD_LENGTH;
    if (length_only)
        return r_item_list_add(list, R_PKEY_GROUP_EC, R_EC_ITEM_EXPLICIT, 0, nullptr, static_cast<int32_t>(len),
                               R_ITEM_REPLACE);
    R_ITEM_RECORD *rec = r_item_list_add_new(list, R_PKEY_GROUP_EC, R_EC_ITEM_EXPLICIT, 0,
                                             static_cast<unsigned int>(len), R_ITEM_REPLACE);
    if (!rec)
        return R_ERROR_ALLOC_FAILURE;
    return ri_pkey_encode(key, R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS, static_cast<unsigned char *>(rec->data),
                          len, &len);
}

// A curve identifier item takes precedence: the explicit encoding is looked at only when there is
// none, even if the identifier turns out to be bad.
int ri_ec_params_from_items(R_PKEY *key, R_ITEM_LIST *list, int absent_ok)
{
    if (!key || !list)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *rec = nullptr;
    if (r_item_list_find(list, R_PKEY_GROUP_EC, R_EC_ITEM_CURVE_OID, nullptr, &rec, 0) == 0) {
        int32_t curve = 0;
        int st = rec->data && rec->len > 0
                     ? r_oid_table_id_of(r_oid_table_curves(), static_cast<const unsigned char *>(rec->data), rec->len,
                                         &curve)
                     : R_ERROR_BAD_DATA;
        if (!st)
            st = R_PKEY_set_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &curve);
        return st;
    }
    if (r_item_list_find(list, R_PKEY_GROUP_EC, R_EC_ITEM_EXPLICIT, nullptr, &rec, 0) == 0) {
        if (!rec->data || rec->len <= 0)
            return R_ERROR_BAD_DATA;
        size_t used = 0;
        const int st = ri_pkey_decode(key, 0, R_PKEY_PART_PARAMS, static_cast<const unsigned char *>(rec->data),
                                      static_cast<size_t>(rec->len), &used);
        // The item must be one whole encoding: if the decoder uses 96 of 100 bytes, the result is
        // bad data.
        return st == 0 && used != static_cast<size_t>(rec->len) ? R_ERROR_BAD_DATA : st;
    }
    return absent_ok ? 0 : R_ERROR_NOT_FOUND;
}

// Settings the key cannot supply stay zero or null and are no error. Password and salt are the
// pointers the key returned, not copies made here.
int ri_pkey_encset_get(R_PKEY *key, R_PKEY_ENC_SETTINGS *rec)
{
    if (!key || !rec)
        return R_ERROR_NULL_ARG;
    *rec = R_PKEY_ENC_SETTINGS{};
    R_ITEM v = {0, nullptr};
    if (R_PKEY_get_info(key, R_PKEY_INFO_ID_PBE_PASSWORD, &v) == 0) {
        rec->password_len = v.len;
        rec->password = v.data;
    }
    if (R_PKEY_get_info(key, R_PKEY_INFO_ID_PBE_SALT, &v) == 0) {
        rec->salt_len = v.len;
        rec->salt = v.data;
    }
    int32_t n = 0;
    if (enc_number(key, R_PKEY_INFO_ID_PBE_ITERATIONS, &n) == 0)
        rec->iterations = n;
    /* the identifiers become entries of the algorithm table */
    if (enc_number(key, R_PKEY_INFO_ID_PBE_CIPHER, &n) == 0 &&
        r_item_list_find_id(r_oid_table_master(), n, &rec->cipher))
        return R_ERROR_NOT_FOUND;
    // A missing number is accepted, but a number the algorithm table does not know fails the call,
    // with the fields read so far already filled in.
    if (enc_number(key, R_PKEY_INFO_ID_PBE_PRF, &n) == 0 && r_item_list_find_id(r_oid_table_master(), n, &rec->prf))
        return R_ERROR_NOT_FOUND;
    return 0;
}

// Zero or null fields are skipped, not cleared in the key. The first failure stops the rest, and
// settings made before it remain.
int ri_pkey_encset_set(R_PKEY *key, const R_PKEY_ENC_SETTINGS *rec)
{
    if (!key || !rec)
        return R_ERROR_NULL_ARG;
    int st = 0;
    if (rec->password_len) {
        const R_ITEM v = {rec->password_len, rec->password};
        st = R_PKEY_set_info(key, R_PKEY_INFO_ID_PBE_PASSWORD, &v);
    }
    if (!st && rec->salt_len) {
        const R_ITEM v = {rec->salt_len, rec->salt};
        st = R_PKEY_set_info(key, R_PKEY_INFO_ID_PBE_SALT, &v);
    }
    if (!st && rec->iterations)
        st = set_enc_number(key, R_PKEY_INFO_ID_PBE_ITERATIONS, rec->iterations);
    if (!st && rec->cipher)
        st = set_enc_number(key, R_PKEY_INFO_ID_PBE_CIPHER, rec->cipher->number);
    if (!st && rec->prf)
        st = set_enc_number(key, R_PKEY_INFO_ID_PBE_PRF, rec->prf->number);
    return st;
}

}  // extern "C"
