// Attribute lists: ordered key/value attributes (the attributes of a
// certificate request or a key bag) kept on a pointer stack.
#include <cstring>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

bool key_equals(const R_ATTR_ENTRY *e, const unsigned char *key, int key_len)
{
    return R_MEM_compare(e->key, static_cast<unsigned int>(e->key_len), key, static_cast<unsigned int>(key_len)) == 0;
}

// Counts from zero among the matching entries only, so n = 1 gives the second entry with this key.
// Empty slots are skipped, and a negative n finds nothing.
R_ATTR_ENTRY *nth_with_key(R_PTR_STACK *list, int n, const unsigned char *key, int key_len)
{
    int seen = 0;
    for (int i = 0; i < list->count; ++i) {
        R_ATTR_ENTRY *e = static_cast<R_ATTR_ENTRY *>(list->data[i]);
        if (e != nullptr && key_equals(e, key, key_len)) {
            if (seen == n)
                return e;
            ++seen;
        }
    }
    return nullptr;
}

// Shared bytes belong to whoever supplied them, so only the pointers are dropped. The entry itself
// survives and can be filled again.
void free_bytes(R_MEM *mem, R_ATTR_ENTRY *e)
{
    if (!e->shares_data) {
        R_MEM_free(mem, e->key);
        R_MEM_free(mem, e->value);
    }
    e->key = nullptr;
    e->value = nullptr;
}

}  // namespace

extern "C" {

int r_attr_list_new(R_MEM *mem, R_PTR_STACK **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    *out = r_ptr_stack_new(mem, nullptr);
    return *out != nullptr ? R_ERROR_NONE : R_ERROR_ALLOC_FAILURE;
}

// Works in three stages: obtain the bytes, pick the entry, fill it. With the overwrite flag the
// nth entry of the same key is replaced in place; if there is none, a new entry is pushed. The
// position is only recorded and does not choose the slot.
int r_attr_add(R_PTR_STACK *list, int position, int n, int flags, R_ATTR_ENTRY *attr)
{
    if (list == nullptr || attr == nullptr)
        return R_ERROR_NULL_ARG;
    if (attr->key == nullptr || attr->key_len <= 0 || attr->value == nullptr || attr->value_len <= 0)
        return R_ERROR_BAD_DATA;
    // -1 stands for the end of the list: with three entries the position becomes 3.
    if (position == -1)
        position = list->count;
    R_MEM *mem = list->mem;
    bool share = (flags & R_ATTR_SHARE) != 0;

    // Copies are made before anything is changed, so a failure leaves the
    // list as it was.
    void *key = attr->key;
    void *value = attr->value;
    // When sharing, the caller's own pointers are stored, so those bytes must outlive the entry.
    if (!share) {
        key = nullptr;
        value = nullptr;
        int ret = R_MEM_dup(mem, attr->key, static_cast<unsigned int>(attr->key_len), &key);
        if (ret == R_ERROR_NONE)
            ret = R_MEM_dup(mem, attr->value, static_cast<unsigned int>(attr->value_len), &value);
        if (ret != R_ERROR_NONE) {
            // The key copy may already exist when copying the value fails.
            R_MEM_free(mem, key);
            return ret;
        }
    }

    R_ATTR_ENTRY *entry = nullptr;
    bool fresh = false;
    if (flags & R_ATTR_OVERWRITE)
        entry = nth_with_key(list, n, attr->key, attr->key_len);
    // The replaced entry keeps its ordinal and position. Its old bytes go only now, after the
    // lookup and any copying that may have read them.
    if (entry != nullptr) {
        free_bytes(mem, entry);
    } else {
        void *block = nullptr;
        int ret = R_MEM_zalloc(mem, sizeof(R_ATTR_ENTRY), &block);
        if (ret != R_ERROR_NONE) {
            if (!share) {
                R_MEM_free(mem, key);
                R_MEM_free(mem, value);
            }
            return ret;
        }
        entry = static_cast<R_ATTR_ENTRY *>(block);
        entry->ordinal = list->count;
        entry->position = position;
        fresh = true;
    }
    entry->kind = attr->kind;
    entry->key = static_cast<unsigned char *>(key);
    entry->key_len = attr->key_len;
    entry->value_type = attr->value_type;
    entry->value = static_cast<unsigned char *>(value);
    entry->value_len = attr->value_len;
    // Must match where the bytes came from, because free_bytes decides by this flag alone whether
    // to release them.
    entry->shares_data = share ? 1 : 0;
    // A zero from the push means failure. The entry is in no list yet, so it is released here,
    // with its copies but without shared bytes.
    if (fresh && r_ptr_stack_push(list, entry) == 0) {
        r_attr_free_entry(mem, entry);
        return R_ERROR_FAILED;
    }
    // Hands the resolved position back to the caller, which matters when -1 was passed.
    attr->position = position;
    return R_ERROR_NONE;
}

// The pointer handed out is the list's own entry, not a copy; it dies when the list is cleared.
int r_attr_get(R_PTR_STACK *list, int index, R_ATTR_ENTRY **out)
{
    if (list == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    if (index < 0 || index >= list->count)
        return R_ERROR_BAD_RANGE;
    *out = static_cast<R_ATTR_ENTRY *>(list->data[index]);
    return R_ERROR_NONE;
}

// A missing match has its own code, apart from bad arguments, and leaves the output untouched.
int r_attr_find_nth(R_PTR_STACK *list, int n, const unsigned char *key, int key_len, R_ATTR_ENTRY **out)
{
    if (list == nullptr || out == nullptr || key == nullptr)
        return R_ERROR_NULL_ARG;
    R_ATTR_ENTRY *e = nth_with_key(list, n, key, key_len);
    if (e == nullptr)
        return R_ERROR_NOT_FOUND;
    *out = e;
    return R_ERROR_NONE;
}

int r_attr_find(R_PTR_STACK *list, int n, const unsigned char *key, int key_len, R_ATTR_ENTRY **out)
{
    return r_attr_find_nth(list, n, key, key_len, out);
}

// The count is returned in the position field of out, whose other fields are left alone. No match
// is a success with a count of zero.
int r_attr_count_key(R_PTR_STACK *list, const unsigned char *key, int key_len, R_ATTR_ENTRY *out)
{
    if (list == nullptr || out == nullptr || key == nullptr)
        return R_ERROR_NULL_ARG;
    int count = 0;
    for (int i = 0; i < list->count; ++i) {
        const R_ATTR_ENTRY *e = static_cast<const R_ATTR_ENTRY *>(list->data[i]);
        if (e != nullptr && key_equals(e, key, key_len))
            ++count;
    }
    out->position = count;
    return R_ERROR_NONE;
}

// Does not take the entry out of any list; a caller that frees a listed entry must also drop the
// list's pointer.
void r_attr_free_entry(R_MEM *mem, R_ATTR_ENTRY *entry)
{
    if (entry == nullptr)
        return;
    free_bytes(mem, entry);
    R_MEM_free(mem, entry);
}

// The stack holds only pointers, so the entries are released before it is reset.
void r_attr_list_clear(R_PTR_STACK *list)
{
    if (list == nullptr)
        return;
    for (int i = list->count - 1; i >= 0; --i)
        r_attr_free_entry(list->mem, static_cast<R_ATTR_ENTRY *>(list->data[i]));
    r_ptr_stack_zero(list);
}

// Entries go first, since releasing them needs the list's allocator and pointer array.
void r_attr_list_free(R_PTR_STACK *list)
{
    if (list == nullptr)
        return;
    r_attr_list_clear(list);
    r_ptr_stack_free(list);
}

}  // extern "C"
