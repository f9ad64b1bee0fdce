// Memory objects, the built-in "system malloc" method and the process
// default memory object.
#include "crypto_kernel/core/r_mem_int.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

namespace {

// Allocates, resizes, wipes and frees memory through memory objects, records that name a method
// table and may name the parent they were allocated from. Kernel-level calls check their arguments
// and dispatch through mem->method; the toolkit-level wrappers above them turn kernel status codes
// into toolkit ones. The table below serves the runtime heap. One object can be the process
// default: a state slot holds it, an atomic pointer caches it, and the slot's callback empties the
// cache before freeing the object and its parents. The stack wipe at the end overwrites dead
// frames first and clears the vector registers last.
const R_MEM_METHOD kHeapMethod = {
    "system malloc", r_mem_heap_new, r_mem_heap_delete, r_mem_heap_alloc, r_mem_heap_realloc, r_mem_heap_free,
};

// Mirrors state slot 0 so that the default is found without a slot look-up.
std::atomic<R_MEM *> g_default_mem{nullptr};

}  // namespace

extern "C" {

/* ---- "system malloc" ---------------------------------------------------- */

const R_MEM_METHOD *r_mem_heap_method(void)
{
    return &kHeapMethod;
}

// The object's own record comes from the parent when there is one, otherwise from the C heap.
// r_mem_heap_delete repeats this choice by looking at mem->parent, so the two must change
// together.
int r_mem_heap_new(R_MEM **out, const R_MEM_METHOD *method, R_MEM *parent, void *arg)
{
    (void)arg;
    if (out == nullptr)
        return R_MEM_KERR_NULL_ARG;
    R_MEM *mem = nullptr;
    if (parent != nullptr) {
        void *block = nullptr;
        // The zero flag matters: flags is only OR-ed into below, and parent stays as allocated on
        // the calloc path, so both rely on a zeroed record.
        int ret = r_mem_alloc(&block, sizeof(R_MEM), parent, R_MEM_FLAG_ZERO);
        if (ret != 0)
            return ret;
        mem = static_cast<R_MEM *>(block);
        mem->parent = parent;
    } else {
        mem = static_cast<R_MEM *>(std::calloc(1, sizeof(R_MEM)));
        if (mem == nullptr)
            return R_MEM_KERR_NO_MEMORY;
    }
    // Stores the table the caller passed, so a table that borrows this create function but has its
    // own alloc or free still gets its own calls.
    mem->method = method != nullptr ? method : &kHeapMethod;
    mem->user = nullptr;
    mem->flags |= R_MEM_OBJ_FLAG_OWNED;
    *out = mem;
    return 0;
}

int r_mem_heap_delete(R_MEM *mem)
{
    if (mem == nullptr)
        return R_MEM_KERR_NULL_ARG;
    // Only records that r_mem_heap_new marked are freed here; for an unmarked one, such as a
    // record in static storage, the call succeeds and leaves the memory alone.
    if (mem->flags & R_MEM_OBJ_FLAG_OWNED) {
        if (mem->parent != nullptr)
            r_mem_free(mem, mem->parent);
        else
            std::free(mem);
    }
    return 0;
}

int r_mem_heap_alloc(void **out, unsigned int len, R_MEM *mem, int flags)
{
    (void)mem;
    if (out == nullptr)
        return R_MEM_KERR_NULL_ARG;
    // malloc(0) may return null, which would be mistaken for exhaustion below, so an empty request
    // takes one byte and yields a pointer that can be freed.
    size_t n = len == 0 ? 1 : len;
    void *p = (flags & R_MEM_FLAG_ZERO) ? std::calloc(1, n) : std::malloc(n);
    if (p == nullptr)
        return R_MEM_KERR_NO_MEMORY;
    *out = p;
    return 0;
}

// On failure *block still points to the old, intact block in both branches, and the caller still
// has to free it. old_len is used only with the zero flag; it must then be the true size of the
// old block, because that many bytes are read and wiped.
int r_mem_heap_realloc(void **block, unsigned int new_len, R_MEM *mem, unsigned int old_len, int flags)
{
    (void)mem;
    if (block == nullptr)
        return R_MEM_KERR_NULL_ARG;
    // A size of 0 becomes 1 because realloc to 0 bytes may free the block and return null, which
    // would look like a failure with the old block still alive.
    size_t n = new_len == 0 ? 1 : new_len;
    if (flags & R_MEM_FLAG_ZERO) {
        // The old contents may be secret: move them to a fresh block and wipe
        // the old one rather than let the heap leave a copy behind.
        unsigned char *p = static_cast<unsigned char *>(std::malloc(n));
        if (p == nullptr)
            return R_MEM_KERR_NO_MEMORY;
        // Growing 16 to 24 bytes copies 16, wipes the old 16 and zeroes the new 8 from offset 16.
        // Shrinking 24 to 16 copies 16 but still wipes all 24 old bytes.
        if (old_len != 0 && *block != nullptr) {
            std::memcpy(p, *block, old_len < n ? old_len : n);
            r_mem_cleanse(*block, old_len);
        }
        if (n > old_len)
            std::memset(p + old_len, 0, n - old_len);
        std::free(*block);
        *block = p;
        return 0;
    }
    void *p = std::realloc(*block, n);
    if (p == nullptr)
        return R_MEM_KERR_NO_MEMORY;
    *block = p;
    return 0;
}

void r_mem_heap_free(void *block, R_MEM *mem)
{
    (void)mem;
    std::free(block);
}

/* ---- kernel-level calls ------------------------------------------------- */

int r_mem_alloc(void **out, unsigned int len, R_MEM *mem, int flags)
{
    if (out == nullptr || mem == nullptr || mem->method == nullptr)
        return R_MEM_KERR_NULL_ARG;
    return mem->method->alloc(out, len, mem, flags);
}

int r_mem_realloc(void **block, unsigned int new_len, R_MEM *mem, unsigned int old_len, int flags)
{
    if (block == nullptr || mem == nullptr || mem->method == nullptr)
        return R_MEM_KERR_NULL_ARG;
    // A null block has no contents to carry over, so growing from nothing is a plain allocation
    // and old_len is ignored.
    if (*block == nullptr)
        return mem->method->alloc(block, new_len, mem, flags);
    return mem->method->realloc(block, new_len, mem, old_len, flags);
}

void r_mem_free(void *block, R_MEM *mem)
{
    if (block == nullptr || mem == nullptr || mem->method == nullptr)
        return;
    mem->method->free(block, mem);
}

// Wipes before freeing, since the block may not be touched afterwards. len must not exceed the
// block's size: the free call takes no length, so nothing here can check it.
void ri_mem_clear_free(void *block, unsigned int len, R_MEM *mem)
{
    if (block == nullptr)
        return;
    r_mem_cleanse(block, len);
    r_mem_free(block, mem);
}

int r_mem_destroy(R_MEM *mem)
{
    if (mem == nullptr || mem->method == nullptr)
        return R_MEM_KERR_NULL_ARG;
    return mem->method->destroy(mem);
}

// Clears *out first, so a caller that sees an error here finds null rather than a stale pointer.
// Without a method the new object takes its parent's; with neither there is nothing to create
// from.
int r_mem_new_from_method(R_MEM **out, const R_MEM_METHOD *method, R_MEM *parent, void *arg)
{
    if (out == nullptr)
        return R_MEM_KERR_NULL_ARG;
    *out = nullptr;
    if (method == nullptr) {
        if (parent == nullptr || parent->method == nullptr)
            return R_MEM_KERR_NULL_ARG;
        method = parent->method;
    }
    return method->create(out, method, parent, arg);
}

// Walks from child to parent, because a child's record may have been allocated from its parent and
// has to be given back while the parent still exists. For a child whose parent is a root object,
// the child goes first, then the root. The status of each destroy is not passed on.
int r_mem_chain_free(R_MEM *mem)
{
    if (mem == nullptr)
        return R_MEM_KERR_NULL_ARG;
    while (mem != nullptr) {
        R_MEM *parent = mem->parent;  // read before the object is gone
        r_mem_destroy(mem);
        mem = parent;
    }
    return 0;
}

/* ---- toolkit-level wrappers --------------------------------------------- */

int R_MEM_alloc(R_MEM *mem, unsigned int len, void **out)
{
    return r_mem_error_to_status(r_mem_alloc(out, len, mem, 0));
}

int R_MEM_zalloc(R_MEM *mem, unsigned int len, void **out)
{
    return r_mem_error_to_status(r_mem_alloc(out, len, mem, R_MEM_FLAG_ZERO));
}

int R_MEM_realloc(R_MEM *mem, unsigned int old_len, unsigned int new_len, void **block)
{
    // Equal lengths return before any argument is looked at, so block and mem may be null in that
    // case.
    if (old_len == new_len)
        return R_ERROR_NONE;
    return r_mem_error_to_status(r_mem_realloc(block, new_len, mem, old_len, 0));
}

int R_MEM_zrealloc(R_MEM *mem, unsigned int old_len, unsigned int new_len, void **block)
{
    if (old_len == new_len)
        return R_ERROR_NONE;
    return r_mem_error_to_status(r_mem_realloc(block, new_len, mem, old_len, R_MEM_FLAG_ZERO));
}

int R_MEM_free(R_MEM *mem, void *block)
{
    if (mem != nullptr)
        r_mem_free(block, mem);
    return R_ERROR_NONE;
}

void R_MEM_cleanse(void *block, size_t len)
{
    r_mem_cleanse(block, len);
}

int R_MEM_clear_free(R_MEM *mem, void *block, unsigned int len)
{
    // The wipe does not depend on mem: with a null mem the block is still zeroed, but R_MEM_free
    // then leaves it allocated.
    if (block != nullptr) {
        r_mem_cleanse(block, len);
        R_MEM_free(mem, block);
    }
    return R_ERROR_NONE;
}

// The regions must not overlap, as memcpy requires; R_MEM_move is the one for overlapping regions.
// With a null pointer or zero length nothing is copied, and dst is returned either way.
void *R_MEM_copy(void *dst, const void *src, unsigned int len)
{
    if (dst != nullptr && src != nullptr && len != 0)
        std::memcpy(dst, src, len);
    return dst;
}

void *R_MEM_move(void *dst, const void *src, unsigned int len)
{
    if (dst != nullptr && src != nullptr && len != 0)
        std::memmove(dst, src, len);
    return dst;
}

// Orders by content first and by length only when the common prefix is equal: "ab" against "abc"
// compares 2 equal bytes, then gives -1 as the shorter one. The result is exactly -1, 0 or 1,
// whatever memcmp returns.
int R_MEM_compare(const void *a, unsigned int a_len, const void *b, unsigned int b_len)
{
    unsigned int n = a_len < b_len ? a_len : b_len;
    // Skipping memcmp for an empty prefix lets an empty run be passed as a null pointer.
    if (n != 0) {
        int c = std::memcmp(a, b, n);
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    if (a_len == b_len)
        return 0;
    return a_len < b_len ? -1 : 1;
}

// A null src is accepted only with length 0; the allocation is then still made and R_MEM_copy does
// nothing. *out is written only on success.
int R_MEM_dup(R_MEM *mem, const void *src, unsigned int len, void **out)
{
    if (out == nullptr || (src == nullptr && len != 0))
        return R_ERROR_NULL_ARG;
    void *p = nullptr;
    int ret = R_MEM_alloc(mem, len, &p);
    if (ret != R_ERROR_NONE)
        return ret;
    R_MEM_copy(p, src, len);
    *out = p;
    return R_ERROR_NONE;
}

int R_MEM_strdup(R_MEM *mem, const char *str, char **out)
{
    if (out == nullptr || str == nullptr)
        return R_ERROR_NULL_ARG;
    // *out must be null on entry, so a string already held there is not overwritten and leaked.
    if (*out != nullptr)
        return R_ERROR_BAD_DATA;
    size_t n = std::strlen(str);
    // The length with its terminator must fit in an unsigned int: 0xfffffffe characters need
    // 0xffffffff bytes, the largest that does, while one more would wrap to 0.
    if (n >= 0xffffffffu)
        return R_ERROR_BAD_LENGTH;
    void *p = nullptr;
    int ret = R_MEM_zalloc(mem, static_cast<unsigned int>(n + 1), &p);
    if (ret != R_ERROR_NONE)
        return ret;
    // Copies only the n characters; the terminator is the last byte of the zeroed allocation.
    std::memcpy(p, str, n);
    *out = static_cast<char *>(p);
    return R_ERROR_NONE;
}

// Creates a root object on the heap method with no parent. It does not install it as the process
// default; r_mem_set_default does that.
int R_MEM_new_default(R_MEM **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    return r_mem_error_to_status(r_mem_new_from_method(out, &kHeapMethod, nullptr, nullptr));
}

// Deletes the whole parent chain along with the object, so no parent may still be in use by
// another object.
int R_MEM_delete(R_MEM **mem)
{
    if (mem == nullptr || *mem == nullptr)
        return R_ERROR_NONE;
    r_mem_chain_free(*mem);
    *mem = nullptr;
    return R_ERROR_NONE;
}

int r_str_trim_copy(char *buf, const char *text, unsigned int size)
{
    if (buf == nullptr || text == nullptr)
        return R_ERROR_NULL_ARG;
    // Only spaces are skipped in front, while CR and LF are dropped at the end as well. For " ab
    // \r\n" the scan starts at 'a' with n = 5 and cuts back to 2, so buf needs 3 bytes.
    while (*text == ' ')
        ++text;
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\r' || text[n - 1] == '\n'))
        --n;
    if (n == 0)
        return R_ERROR_BAD_DATA;
    if (n + 1 > size)
        return R_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return R_ERROR_NONE;
}

/* ---- process default ---------------------------------------------------- */

int r_mem_get_default(R_MEM **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    // The acquire load pairs with the release stores below, so a thread that finds the pointer
    // also sees the object's contents. The slot is read only when the cache is empty.
    R_MEM *mem = g_default_mem.load(std::memory_order_acquire);
    if (mem == nullptr) {
        mem = static_cast<R_MEM *>(r_state_get_slot(R_STATE_SLOT_DEFAULT_MEM));
        if (mem == nullptr)
            return R_ERROR_INIT_NOT_CALLED;
        g_default_mem.store(mem, std::memory_order_release);
    }
    *out = mem;
    return R_ERROR_NONE;
}

int r_mem_set_default(R_MEM *mem)
{
    if (mem == nullptr)
        return R_ERROR_NULL_ARG;
    // The slot call returns the object the slot holds afterwards, which may be an earlier one
    // rather than mem. That object is what gets cached, keeping cache and slot in step, and the
    // caller learns from the error that mem was not installed.
    R_MEM *held = static_cast<R_MEM *>(r_state_set_slot(R_STATE_SLOT_DEFAULT_MEM, mem, r_mem_default_slot_cleared));
    if (held == nullptr)
        return R_ERROR_INIT_NOT_CALLED;  // no process state installed
    g_default_mem.store(held, std::memory_order_release);
    return held == mem ? R_ERROR_NONE : R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
}

void r_mem_default_slot_cleared(void *mem)
{
    R_MEM *expected = static_cast<R_MEM *>(mem);
    // Empties the cache only if it still names this object, so a different default is left in
    // place. It must come before the chain is freed, or r_mem_get_default could hand out a dead
    // pointer.
    g_default_mem.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    r_mem_chain_free(static_cast<R_MEM *>(mem));
}

}  // extern "C"

extern "C" void r_mem_cleanse(void *p, size_t n)
{
    // Empty runs are common (a message that left nothing buffered): they
    // cost no call into the library.
    if (!p || n == 0)
        return;
    // Every object's free wipes through here, so the stores go at the
    // library's vector speed; the empty assembly statement that takes the
    // block's address and clobbers memory keeps the compiler from dropping
    // them as dead stores to a block about to be freed.
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

namespace {

// The low 128 bits of xmm0-15: all that code without AVX writes.
void clear_vector_registers_sse()
{
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15");
}

// Registers 0-15 whole.
__attribute__((target("avx"))) void clear_vector_registers_avx()
{
    // Raises an illegal instruction fault on a processor without AVX, so the caller tests for the
    // feature first. The target attribute confines AVX code to this function, leaving the rest of
    // the build at its baseline.
    __asm__ __volatile__("vzeroall"
                         :
                         :
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// Registers 0-31 whole (an instruction on the low 128 bits zeroes the rest).
__attribute__((target("avx512f"))) void clear_vector_registers_avx512()
{
    // vzeroall reaches registers 0-15 only, so 16-31 are cleared one by one.
    __asm__ __volatile__(
        "vzeroall\n\t"
        "vpxord %%xmm16, %%xmm16, %%xmm16\n\tvpxord %%xmm17, %%xmm17, %%xmm17\n\t"
        "vpxord %%xmm18, %%xmm18, %%xmm18\n\tvpxord %%xmm19, %%xmm19, %%xmm19\n\t"
        "vpxord %%xmm20, %%xmm20, %%xmm20\n\tvpxord %%xmm21, %%xmm21, %%xmm21\n\t"
        "vpxord %%xmm22, %%xmm22, %%xmm22\n\tvpxord %%xmm23, %%xmm23, %%xmm23\n\t"
        "vpxord %%xmm24, %%xmm24, %%xmm24\n\tvpxord %%xmm25, %%xmm25, %%xmm25\n\t"
        "vpxord %%xmm26, %%xmm26, %%xmm26\n\tvpxord %%xmm27, %%xmm27, %%xmm27\n\t"
        "vpxord %%xmm28, %%xmm28, %%xmm28\n\tvpxord %%xmm29, %%xmm29, %%xmm29\n\t"
        "vpxord %%xmm30, %%xmm30, %%xmm30\n\tvpxord %%xmm31, %%xmm31, %%xmm31"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
          "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

}  // namespace

// Its frame begins where the frame of the caller's previous callee began,
// and its area ends just below its own return address and saved registers,
// so the top n bytes of the area are those the previous callee used. Never
// inlined: the area would then lie in the caller's own frame; and never
// given the address checker's guard zones, which would leave the top of that
// frame out.
extern "C" __attribute__((noinline, no_sanitize("address"))) void r_mem_cleanse_stack(size_t n)
{
    // Left uninitialised on purpose: the array exists only to cover the stack where earlier frames
    // lay.
    unsigned char area[R_MEM_STACK_CLEANSE_MAX];
#ifdef __OPTIMIZE__
    // Requests above the bound are cut to it: 512 wipes 512 bytes, 10000 wipes 8192.
    const size_t m = n < sizeof area ? n : sizeof area;
#else
    (void)n;
    const size_t m = sizeof area;
#endif
    // The stack grows downwards, so the most recent callee's frame lies at the high end of the
    // area and the wipe covers the last m bytes, not the first.
    r_mem_cleanse(area + sizeof area - m, m);
    // Runs after the memory wipe, which may itself use vector registers. The widest set is tested
    // first, because a processor with AVX-512 also reports AVX and would otherwise keep registers
    // 16-31.
    if (r_cpu_feature_test(R_CPU_FEATURE_AVX512F))
        clear_vector_registers_avx512();
    else if (r_cpu_feature_test(R_CPU_FEATURE_AVX))
        clear_vector_registers_avx();
    else
        clear_vector_registers_sse();
}
