// Item records and item lists: the toolkit's property bag of typed items
// keyed by (id, sub-id), kept in insertion order.
#include <cstdint>
#include <cstring>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// Manages records that own or merely borrow their data, and growable pointer arrays of such
// records. Adding goes through one path: r_item_list_add wraps its arguments in a temporary
// record, r_item_list_add_item makes room and creates the stored record, and r_item_copy_from and
// r_item_set decide whether the bytes are copied. Lookups, removal and replacement all rest on
// r_item_list_find, where a zero id or sub-id matches anything. Ownership and wipe bits in each
// record's flags decide what is cleansed and freed later. Since len can also carry a plain number
// with null data, byte counts go through this helper, which turns negative lengths into 0.
size_t byte_len(int32_t len)
{
    return len > 0 ? static_cast<size_t>(len) : 0;
}

// Called when count has reached capacity. The new capacity is about one and a half times the count
// plus 20, then a flat 2000 more: 0 gives 20, 20 gives 50, and at 3960 both formulas meet at 5960.
int grow_list(R_ITEM_LIST *list)
{
    int32_t count = list->count;
    int32_t cap = count < 3960 ? count + count / 2 + 20 : count + 2000;
    // The reallocation works on a local pointer, so on failure the list's own fields are left as
    // they were.
    void *block = list->items;
    int ret = R_MEM_realloc(list->mem, static_cast<unsigned int>(list->capacity * sizeof(R_ITEM_RECORD *)),
                            static_cast<unsigned int>(cap * sizeof(R_ITEM_RECORD *)), &block);
    if (ret != R_ERROR_NONE)
        return R_ERROR_ALLOC_FAILURE;
    list->items = static_cast<R_ITEM_RECORD **>(block);
    list->capacity = cap;
    return R_ERROR_NONE;
}

}  // namespace

extern "C" {

R_ITEM_RECORD *r_item_new(R_MEM *mem)
{
    if (mem == nullptr && r_mem_get_default(&mem) != R_ERROR_NONE)
        return nullptr;
    void *block = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_ITEM_RECORD), &block) != R_ERROR_NONE)
        return nullptr;
    R_ITEM_RECORD *item = static_cast<R_ITEM_RECORD *>(block);
    // This bit makes r_item_free release the record as well as its data; a record without it, such
    // as one on the stack, only has its data dealt with.
    item->flags = R_ITEM_FLAG_OWNS_SELF;
    item->mem = mem;
    return item;
}

void r_item_free(R_ITEM_RECORD *item)
{
    if (item == nullptr)
        return;
    if (item->data != nullptr) {
        // Wiping depends on the wipe bit alone, so flagged data is cleansed even when it is only
        // borrowed. It has to come before the free below.
        if (item->flags & R_ITEM_FLAG_WIPE)
            r_mem_cleanse(item->data, byte_len(item->len));
        if (item->flags & R_ITEM_FLAG_OWNS_DATA) {
            R_MEM_free(item->mem, item->data);
            // A record that does not own itself outlives this call, so it is reset and a second
            // call finds no data to free.
            item->flags &= ~R_ITEM_FLAG_OWNS_DATA;
            item->data = nullptr;
            item->len = 0;
        }
    }
    if (item->flags & R_ITEM_FLAG_OWNS_SELF)
        R_MEM_free(item->mem, item);
}

// Replaces the record's contents. With R_ITEM_COPY and a positive length the bytes are duplicated;
// otherwise the pointer is stored as given, and R_ITEM_TAKE_OVER makes the record its owner. A
// null pointer with any len is accepted, which is how plain numbers are kept.
int r_item_set(R_ITEM_RECORD *item, int id, int sub_id, const void *data, int len, int flags)
{
    if (item == nullptr)
        return R_ERROR_NULL_ARG;
    if (item->mem == nullptr)
        return R_ERROR_NO_MEMORY_ALLOCATOR;
    // The copy is made before the old data is touched: a failed allocation leaves the record
    // unchanged, and the source may lie inside the data being replaced.
    void *copy = nullptr;
    bool copied = false;
    if ((flags & R_ITEM_COPY) && data != nullptr && len > 0) {
        int ret = R_MEM_dup(item->mem, data, static_cast<unsigned int>(len), &copy);
        if (ret != R_ERROR_NONE)
            return ret;
        copied = true;
    }
    if (item->data != nullptr) {
        bool owns = (item->flags & R_ITEM_FLAG_OWNS_DATA) != 0;
        if ((item->flags & R_ITEM_FLAG_WIPE) || ((flags & R_ITEM_COPY_WIPE) && owns))
            r_mem_cleanse(item->data, byte_len(item->len));
        if (owns)
            R_MEM_free(item->mem, item->data);
    }
    item->flags &= ~R_ITEM_FLAG_OWNS_DATA;
    if (copied || (flags & R_ITEM_TAKE_OVER))
        item->flags |= R_ITEM_FLAG_OWNS_DATA;
    // The wipe bit is only ever set here, so a record once marked keeps wiping its later contents
    // too.
    if (flags & R_ITEM_COPY_WIPE)
        item->flags |= R_ITEM_FLAG_WIPE;
    item->id = id;
    item->sub_id = sub_id;
    item->data = static_cast<unsigned char *>(copied ? copy : const_cast<void *>(data));
    item->len = len;
    // The type is reset on every set; callers that need one assign it afterwards, as
    // r_item_copy_from does.
    item->type = 0;
    return R_ERROR_NONE;
}

int r_item_copy_from(R_ITEM_RECORD *dst, const R_ITEM_RECORD *src, int flags)
{
    if (dst == nullptr || src == nullptr)
        return R_ERROR_NULL_ARG;
    int set_flags;
    // Data the source owns is duplicated whatever the flags say, because two records owning one
    // block would both free it. Borrowed data stays borrowed unless a copy or take-over is
    // requested.
    if ((src->flags & R_ITEM_FLAG_OWNS_DATA) || (flags & R_ITEM_COPY)) {
        set_flags = R_ITEM_COPY;
        if ((src->flags & R_ITEM_FLAG_WIPE) || (flags & R_ITEM_COPY_WIPE))
            set_flags |= R_ITEM_COPY_WIPE;
    } else {
        set_flags = flags & R_ITEM_TAKE_OVER;
    }
    int ret = r_item_set(dst, src->id, src->sub_id, src->data, src->len, set_flags);
    if (ret != R_ERROR_NONE)
        return ret;
    dst->type = src->type;
    return R_ERROR_NONE;
}

// Always copies the data. With a null dst a new record is made from mem, or from the source's
// allocator; a given dst keeps its own allocator, and mem is ignored.
R_ITEM_RECORD *r_item_dup(R_ITEM_RECORD *dst, const R_ITEM_RECORD *src, R_MEM *mem, int flags)
{
    if (src == nullptr)
        return nullptr;
    R_ITEM_RECORD *target = dst;
    if (target == nullptr) {
        target = r_item_new(mem != nullptr ? mem : src->mem);
        if (target == nullptr)
            return nullptr;
    }
    int copy_flags = (flags & R_ITEM_COPY_WIPE) ? (R_ITEM_COPY | R_ITEM_COPY_WIPE) : R_ITEM_COPY;
    if (r_item_copy_from(target, src, copy_flags) != R_ERROR_NONE) {
        // Only a record created here is freed on failure; the caller's dst remains the caller's.
        if (target != dst)
            r_item_free(target);
        return nullptr;
    }
    return target;
}

R_ITEM_LIST *r_item_list_new(R_MEM *mem)
{
    if (mem == nullptr && r_mem_get_default(&mem) != R_ERROR_NONE)
        return nullptr;
    void *block = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_ITEM_LIST), &block) != R_ERROR_NONE)
        return nullptr;
    R_ITEM_LIST *list = static_cast<R_ITEM_LIST *>(block);
    list->flags = R_ITEM_LIST_FLAG_OWNS_SELF;
    list->mem = mem;
    return list;
}

// Prepares a list whose storage belongs to the caller: the owns-self bit stays clear, so
// r_item_list_free empties it without freeing the structure. The list must hold nothing
// beforehand, as the memset forgets pointers without releasing them.
int r_item_list_init(R_ITEM_LIST *list, R_MEM *mem)
{
    if (list == nullptr)
        return R_ERROR_NULL_ARG;
    std::memset(list, 0, sizeof(*list));
    if (mem == nullptr)
        r_mem_get_default(&mem);
    list->mem = mem;
    return R_ERROR_NONE;
}

// Appends at the end, so a replaced item loses its old position. Without R_ITEM_REPLACE duplicates
// are kept. With R_ITEM_STORE_SELF the list keeps the caller's pointer and later passes it to
// r_item_free; on error the record stays with the caller.
int r_item_list_add_item(R_ITEM_LIST *list, R_ITEM_RECORD *item, int flags)
{
    if (list == nullptr || item == nullptr)
        return R_ERROR_NULL_ARG;
    // Removes at most one match, and zeros act as wildcards here too: replacing with (1, 0) drops
    // the first item of id 1, whatever its sub-id.
    if ((flags & R_ITEM_REPLACE) && list->count > 0)
        r_item_list_remove(list, item->id, item->sub_id);
    if (list->count >= list->capacity) {
        int ret = grow_list(list);
        if (ret != R_ERROR_NONE)
            return ret;
    }
    R_ITEM_RECORD *stored = item;
    if (!(flags & R_ITEM_STORE_SELF)) {
        stored = r_item_new(list->mem);
        if (stored == nullptr)
            return R_ERROR_ALLOC_FAILURE;
        int ret = r_item_copy_from(stored, item, flags);
        if (ret != R_ERROR_NONE) {
            r_item_free(stored);
            return ret;
        }
    }
    list->items[list->count++] = stored;
    return R_ERROR_NONE;
}

int r_item_list_add(R_ITEM_LIST *list, int id, int sub_id, int type, const void *data, int len, int flags)
{
    if (list == nullptr)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD tmp;
    std::memset(&tmp, 0, sizeof(tmp));
    tmp.id = id;
    tmp.sub_id = sub_id;
    tmp.type = type;
    tmp.data = static_cast<unsigned char *>(const_cast<void *>(data));
    tmp.len = len;
    tmp.mem = list->mem;
    // The mask clears bit 3 and everything above bit 7, so 0x1F becomes 0x17. The temporary record
    // has no ownership bit, so its data is copied only if the flags ask for it.
    return r_item_list_add_item(list, &tmp, flags & 0xF7);
}

// The search starts at *cursor, or at 0 without one, and on success leaves the cursor just past
// the match. Repeated calls thus walk all matches until R_ERROR_NOT_FOUND; failures leave the
// cursor alone. The returned record still belongs to the list.
int r_item_list_find(R_ITEM_LIST *list, int id, int sub_id, int *cursor, R_ITEM_RECORD **out, int flags)
{
    if (list == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    if (list->count == 0)
        return R_ERROR_NOT_FOUND;
    int start = cursor != nullptr ? *cursor : 0;
    // A start equal to count is valid: it is where the cursor stands after the last item matched.
    if (start < 0 || start > list->count)
        return R_ERROR_BAD_RANGE;
    int found = -1;
    if (id == 0 && sub_id == 0) {
        if (start < list->count)
            found = start;
    } else {
        auto matches = [&](int i) {
            const R_ITEM_RECORD *it = list->items[i];
            return (id == 0 || it->id == id) && (sub_id == 0 || it->sub_id == sub_id);
        };
        for (int i = start; i < list->count && found < 0; ++i)
            if (matches(i))
                found = i;
        // Wrapping covers only the items before the start: with 4 items, cursor 3 and the sole
        // match at 1, the cursor ends at 2. A search with both ids zero never gets here.
        if (found < 0 && (flags & R_ITEM_FIND_WRAP))
            for (int i = 0; i < start && found < 0; ++i)
                if (matches(i))
                    found = i;
    }
    if (found < 0)
        return R_ERROR_NOT_FOUND;
    *out = list->items[found];
    if (cursor != nullptr)
        *cursor = found + 1;
    return R_ERROR_NONE;
}

int r_item_list_get_item(R_ITEM_LIST *list, int id, int sub_id, int *cursor, R_ITEM *out, int flags)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *item = nullptr;
    int ret = r_item_list_find(list, id, sub_id, cursor, &item, flags);
    if (ret != R_ERROR_NONE)
        return ret;
    // The caller receives the record's own pointer, not a copy, so it must not be used after the
    // item is removed or replaced, or the list is detached or freed.
    out->data = item->data;
    out->len = static_cast<unsigned int>(item->len);
    return R_ERROR_NONE;
}

int r_item_list_remove(R_ITEM_LIST *list, int id, int sub_id)
{
    R_ITEM_RECORD *item = nullptr;
    int index = 0;
    int ret = r_item_list_find(list, id, sub_id, &index, &item, 0);
    if (ret != R_ERROR_NONE)
        return ret;
    // The cursor came back one past the match, so step back to it. With 5 items and a match at 2,
    // the two pointers after it move down one place.
    --index;
    r_item_free(item);
    std::memmove(list->items + index, list->items + index + 1,
                 static_cast<size_t>(list->count - index - 1) * sizeof(R_ITEM_RECORD *));
    list->items[--list->count] = nullptr;
    return R_ERROR_NONE;
}

// Adds the items of src to dst, or to a new list when dst is null, and returns the list used. On
// failure a new list is freed, but a given dst keeps the items added so far.
R_ITEM_LIST *r_item_list_merge(R_ITEM_LIST *dst, R_ITEM_LIST *src, R_MEM *mem, int flags)
{
    if (src == nullptr)
        return nullptr;
    R_ITEM_LIST *list = dst;
    if (list == nullptr) {
        list = r_item_list_new(mem != nullptr ? mem : src->mem);
        if (list == nullptr)
            return nullptr;
    }
    for (int i = 0; i < src->count; ++i) {
        if (r_item_list_add_item(list, src->items[i], flags) != R_ERROR_NONE) {
            if (list != dst)
                r_item_list_free(list);
            return nullptr;
        }
    }
    return list;
}

int r_item_list_detach(R_ITEM_LIST *list, int flags)
{
    if (list == nullptr)
        return R_ERROR_NULL_ARG;
    if (list->mem == nullptr && r_mem_get_default(&list->mem) != R_ERROR_NONE)
        return R_ERROR_NO_MEMORY_ALLOCATOR;
    // The size item must exist before the lengths are summed, since adding it may move the array.
    // It is left out of the sum because its len is a byte count for the buffer, not the length of
    // its own data.
    R_ITEM_RECORD *size_item = nullptr;
    if (r_item_list_find(list, R_ITEM_LIST_BUF_ID, R_ITEM_LIST_BUF_SUB_ID, nullptr, &size_item, 0) != R_ERROR_NONE) {
        int st = r_item_list_add(list, R_ITEM_LIST_BUF_ID, R_ITEM_LIST_BUF_SUB_ID, 0, nullptr, 0, 0);
        if (st != R_ERROR_NONE)
            return st;
        if (r_item_list_find(list, R_ITEM_LIST_BUF_ID, R_ITEM_LIST_BUF_SUB_ID, nullptr, &size_item, 0) != R_ERROR_NONE)
            return R_ERROR_FAILED;
    }
    size_t sum = 0;
    for (int i = 0; i < list->count; ++i) {
        const R_ITEM_RECORD *item = list->items[i];
        if (item != size_item && item->data != nullptr)
            sum += byte_len(item->len);
    }
    // With no bytes to gather, the items and any earlier buffer stay as they are.
    if (sum == 0)
        return R_ERROR_NONE;
    // The total has to fit the size item's signed 32-bit len.
    if (sum > static_cast<size_t>(INT32_MAX))
        return R_ERROR_BAD_LENGTH;
    void *block = nullptr;
    if (R_MEM_alloc(list->mem, static_cast<unsigned int>(sum), &block) != R_ERROR_NONE)
        return R_ERROR_ALLOC_FAILURE;
    unsigned char *buf = static_cast<unsigned char *>(block);
    size_t at = 0;
    for (int i = 0; i < list->count; ++i) {
        R_ITEM_RECORD *item = list->items[i];
        if (item == size_item || item->data == nullptr)
            continue;
        const size_t n = byte_len(item->len);
        if (n != 0)
            std::memcpy(buf + at, item->data, n);
        const bool owned = (item->flags & R_ITEM_FLAG_OWNS_DATA) != 0;
        if ((item->flags & R_ITEM_FLAG_WIPE) != 0 || (owned && (flags & R_ITEM_DETACH_WIPE) != 0))
            r_mem_cleanse(item->data, n);
        if (owned) {
            R_MEM_free(item->mem != nullptr ? item->mem : list->mem, item->data);
            // Without this, r_item_free would try to free a pointer into the middle of the shared
            // buffer.
            item->flags &= ~R_ITEM_FLAG_OWNS_DATA;
        }
        // Slices are packed without padding: lengths 5 and 3 give a buffer of 8 with the second
        // item at offset 5.
        item->data = buf + at;
        at += n;
    }
    // The earlier buffer can go only now, as items from a previous detach pointed into it until
    // the loop moved them. The size item's len still describes that old buffer at this point.
    if (list->buf != nullptr) {
        r_mem_cleanse(list->buf, byte_len(size_item->len));
        R_MEM_free(list->mem, list->buf);
    }
    list->buf = buf;
    const R_ITEM_RECORD *last = list->items[list->count - 1];
    if ((last->flags & R_ITEM_FLAG_WIPE) != 0 || (flags & R_ITEM_DETACH_WIPE) != 0)
        size_item->len = static_cast<int32_t>(sum);
    else
        size_item->len = 0;
    return R_ERROR_NONE;
}

void r_item_list_free(R_ITEM_LIST *list)
{
    if (list == nullptr || list->mem == nullptr)
        return;
    R_MEM *mem = list->mem;
    // The size must be read before the loop below frees the record that holds it.
    if (list->buf != nullptr) {
        R_ITEM_RECORD *size_item = nullptr;
        if (r_item_list_find(list, 1, 32, nullptr, &size_item, 0) == R_ERROR_NONE)
            r_mem_cleanse(list->buf, byte_len(size_item->len));
    }
    // Items go before the buffer, because a detached item with the wipe bit still cleanses its
    // slice of it.
    for (int i = 0; i < list->count; ++i)
        r_item_free(list->items[i]);
    R_MEM_free(mem, list->items);
    R_MEM_free(mem, list->buf);
    // A list that does not own itself is left empty but keeps its allocator, so it can be filled
    // again.
    list->items = nullptr;
    list->buf = nullptr;
    list->count = 0;
    list->capacity = 0;
    if (list->flags & R_ITEM_LIST_FLAG_OWNS_SELF)
        R_MEM_free(mem, list);
}

int r_item_108_get_value(R_ITEM_LIST *list, int32_t *out)
{
    if (list == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *item = nullptr;
    int ret = r_item_list_find(list, 108, 1, nullptr, &item, 0);
    if (ret != R_ERROR_NONE)
        return ret;
    *out = item->len;
    return R_ERROR_NONE;
}

}  // extern "C"
