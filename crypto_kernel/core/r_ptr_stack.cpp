// R_PTR_STACK: a growable array of object pointers with an optional order.
// One slot always stays free; the stack never owns what it points to.
#include <cstdlib>
#include <cstring>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// Keeps pointers in a contiguous array that doubles when nearly full, using the allocator stored
// in the stack for growth and release. Sorting is lazy: an insertion only clears the sorted flag,
// and the next r_ptr_stack_find on a stack with a comparison function sorts the array before its
// binary search. Indexes noted before such a search may then name other elements. Freeing the
// stack leaves the objects alone unless the caller picks a variant that takes a free function.
const int32_t kInitialCapacity = 40;

// The new upper half is zeroed using the old capacity, so capacity is doubled last. On failure the
// stack's fields stay as they were.
bool grow(R_PTR_STACK *s)
{
    void *block = s->data;
    unsigned int old_bytes = static_cast<unsigned int>(s->capacity * sizeof(void *));
    if (R_MEM_realloc(s->mem, old_bytes, old_bytes * 2, &block) != R_ERROR_NONE)
        return false;
    s->data = static_cast<void **>(block);
    std::memset(s->data + s->capacity, 0, static_cast<size_t>(s->capacity) * sizeof(void *));
    s->capacity *= 2;
    return true;
}

}  // namespace

extern "C" {

R_PTR_STACK *r_ptr_stack_new(R_MEM *mem, R_PTR_STACK_CMP_FN cmp)
{
    if (mem == nullptr && r_mem_get_default(&mem) != R_ERROR_NONE)
        return nullptr;
    void *block = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_PTR_STACK), &block) != R_ERROR_NONE)
        return nullptr;
    R_PTR_STACK *s = static_cast<R_PTR_STACK *>(block);
    // count and sorted are not set below; they rely on the zeroed block.
    void *data = nullptr;
    if (R_MEM_zalloc(mem, kInitialCapacity * sizeof(void *), &data) != R_ERROR_NONE) {
        R_MEM_free(mem, s);
        return nullptr;
    }
    s->data = static_cast<void **>(data);
    s->capacity = kInitialCapacity;
    s->cmp = cmp;
    s->mem = mem;
    return s;
}

int r_ptr_stack_insert(R_PTR_STACK *s, void *ptr, int index)
{
    if (s == nullptr)
        return 0;
    // With capacity 40, the insertion that finds 39 elements grows the array to 80 first.
    if (s->count + 1 >= s->capacity && !grow(s))
        return 0;
    // An index outside the present elements, negative ones included, appends instead of failing.
    if (index < 0 || index >= s->count) {
        s->data[s->count] = ptr;
    } else {
        std::memmove(s->data + index + 1, s->data + index, static_cast<size_t>(s->count - index) * sizeof(void *));
        s->data[index] = ptr;
    }
    s->count++;
    s->sorted = 0;
    // The new count is at least 1, so 0 is free to mean failure.
    return s->count;
}

int r_ptr_stack_push(R_PTR_STACK *s, void *ptr)
{
    return s != nullptr ? r_ptr_stack_insert(s, ptr, s->count) : 0;
}

// Closing the gap keeps the remaining order, so sorted stays valid. Removing index 1 of 5 moves
// three pointers down and nulls slot 4.
void *r_ptr_stack_remove_at(R_PTR_STACK *s, int index)
{
    if (s == nullptr || s->count == 0 || index < 0 || index >= s->count)
        return nullptr;
    void *ptr = s->data[index];
    std::memmove(s->data + index, s->data + index + 1, static_cast<size_t>(s->count - index - 1) * sizeof(void *));
    s->data[--s->count] = nullptr;
    return ptr;
}

void *r_ptr_stack_pop(R_PTR_STACK *s)
{
    // An empty stack passes index -1, which gives null. After a sorting search this takes the last
    // element in sort order, not the latest pushed.
    return s != nullptr ? r_ptr_stack_remove_at(s, s->count - 1) : nullptr;
}

// Matches by address, not with cmp, and removes just the first occurrence.
void *r_ptr_stack_remove(R_PTR_STACK *s, const void *ptr)
{
    if (s == nullptr)
        return nullptr;
    for (int i = 0; i < s->count; ++i)
        if (s->data[i] == ptr)
            return r_ptr_stack_remove_at(s, i);
    return nullptr;
}

int r_ptr_stack_find(R_PTR_STACK *s, const void *key)
{
    if (s == nullptr)
        return -1;
    if (s->cmp == nullptr) {
        for (int i = 0; i < s->count; ++i)
            if (s->data[i] == key)
                return i;
        return -1;
    }
    // Runs before the null key test, so a search for null still sorts the stack.
    if (!s->sorted) {
        if (s->count > 1)
            std::qsort(s->data, static_cast<size_t>(s->count), sizeof(void *), s->cmp);
        s->sorted = 1;
    }
    if (key == nullptr)
        return -1;
    int lo = 0;
    int hi = s->count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        // cmp gets the addresses of two pointers, as qsort passes them, hence &key.
        int c = s->cmp(&s->data[mid], &key);
        if (c == 0) {
            // Steps back to the first of several equals: in A B B B C the search for B hits index
            // 2 and returns 1.
            while (mid > 0 && s->cmp(&s->data[mid - 1], &key) == 0)
                --mid;
            return mid;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// Uses cmp but scans in place, so the order and indexes held by callers survive.
int r_ptr_stack_find_with(R_PTR_STACK *s, const void *key)
{
    if (s == nullptr || s->cmp == nullptr)
        return -1;
    for (int i = 0; i < s->count; ++i)
        if (s->cmp(&s->data[i], &key) == 0)
            return i;
    return -1;
}

// Forgets the elements without freeing them; the array and its capacity stay for reuse.
void r_ptr_stack_zero(R_PTR_STACK *s)
{
    if (s == nullptr)
        return;
    if (s->count > 0)
        std::memset(s->data, 0, static_cast<size_t>(s->count) * sizeof(void *));
    s->count = 0;
}

void r_ptr_stack_clear(R_PTR_STACK *s, R_FREE_FN fn)
{
    if (s == nullptr)
        return;
    // Goes from last to first and skips null entries; the slots are cleared only after the last
    // call.
    if (fn != nullptr)
        for (int i = s->count - 1; i >= 0; --i)
            if (s->data[i] != nullptr)
                fn(s->data[i]);
    r_ptr_stack_zero(s);
}

void r_ptr_stack_pop_free(R_PTR_STACK *s, R_FREE_FN fn)
{
    // Must come first, since r_ptr_stack_free releases the array without visiting its elements.
    r_ptr_stack_clear(s, fn);
    r_ptr_stack_free(s);
}

void r_ptr_stack_clear_with(R_PTR_STACK *s, void *ctx, R_FREE_WITH_FN fn)
{
    if (s == nullptr)
        return;
    if (fn != nullptr)
        for (int i = s->count - 1; i >= 0; --i)
            if (s->data[i] != nullptr)
                fn(ctx, s->data[i]);
    r_ptr_stack_zero(s);
}

void r_ptr_stack_free_with(R_PTR_STACK *s, void *ctx, R_FREE_WITH_FN fn)
{
    r_ptr_stack_clear_with(s, ctx, fn);
    r_ptr_stack_free(s);
}

void r_ptr_stack_free(R_PTR_STACK *s)
{
    if (s == nullptr)
        return;
    R_MEM *mem = s->mem;
    // The array goes before the record that holds its address.
    R_MEM_free(mem, s->data);
    R_MEM_free(mem, s);
}

// A shallow copy: both stacks name the same objects, so only one of them may be released with a
// free function.
R_PTR_STACK *r_ptr_stack_dup(const R_PTR_STACK *s, R_MEM *mem)
{
    if (s == nullptr)
        return nullptr;
    if (mem == nullptr)
        mem = s->mem;
    void *block = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_PTR_STACK), &block) != R_ERROR_NONE)
        return nullptr;
    R_PTR_STACK *d = static_cast<R_PTR_STACK *>(block);
    void *data = nullptr;
    // Copies the full capacity, not just count, so the copy can take over the capacity value and
    // its free slots.
    if (R_MEM_dup(mem, s->data, static_cast<unsigned int>(s->capacity * sizeof(void *)), &data) != R_ERROR_NONE) {
        R_MEM_free(mem, d);
        return nullptr;
    }
    d->data = static_cast<void **>(data);
    d->count = s->count;
    d->sorted = s->sorted;
    d->capacity = s->capacity;
    d->cmp = s->cmp;
    d->mem = mem;
    return d;
}

}  // extern "C"
