// Export and import of an object's internal state through a layout
// descriptor (used to save and restore cipher and digest states).
#include <string.h>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj_state.h"

namespace {

// Walks a list of 32-bit layout words and, for each data field, writes or reads one record: a
// two-byte big-endian length, then the bytes. Both directions share decode and field_addr, so one
// layout serves for saving and restoring. Three values carry over between words: the current base
// address, a pending alignment and the last integer with an implicit count, which sizes later
// buffers. The order of the words therefore matters, and a word of kind 0 ends the list.
struct Field {
    unsigned kind, stored, inmem, relative, offset, count;
};

// From the low end: 4 bits kind, 3 stored width less one, 3 memory width less one, 1 relative, 12
// offset, 9 count. For example 0x028041B2 gives kind 2, both widths 4, relative 0, offset 8 and
// count 5.
Field decode(uint32_t w)
{
    Field f;
    f.kind = w & 0xf;
    f.stored = ((w >> 4) & 7) + 1;
    f.inmem = ((w >> 7) & 7) + 1;
    f.relative = (w >> 10) & 1;
    f.offset = (w >> 11) & 0xfff;
    f.count = w >> 23;
    return f;
}

// Goes through memcpy because a field may lie at an unaligned address.
uint64_t load_uint(const unsigned char *p, unsigned width)
{
    switch (width) {
    case 1: return *p;
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    case 8: {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    default: {
        uint64_t v = 0;
        memcpy(&v, p, width < 8 ? width : 8);
        return v;
    }
    }
}

void store_uint(unsigned char *p, unsigned width, uint64_t v)
{
    switch (width) {
    case 1: *p = (unsigned char)v; break;
    case 2: {
        uint16_t x = (uint16_t)v;
        memcpy(p, &x, 2);
        break;
    }
    case 4: {
        uint32_t x = (uint32_t)v;
        memcpy(p, &x, 4);
        break;
    }
    default: memcpy(p, &v, width < 8 ? width : 8); break;
    }
}

// Kinds 6 and 7 are stored divided by 4 and by 8: 32 in memory exports as 8 or 4, and import
// multiplies it back.
unsigned shift_of(unsigned kind)
{
    return kind == 6 ? 2 : kind == 7 ? 3 : 0;
}

// These kinds are converted to and from big-endian; the other data kinds are copied as raw bytes.
bool is_int(unsigned kind)
{
    return kind == 2 || kind == 6 || kind == 7;
}

// A relative field counts its offset from the outermost object, the rest from the current base. A
// pending alignment rounds the address up (0x1009 with 16 gives 0x1010) and is then cleared, so it
// affects one field.
unsigned char *field_addr(unsigned char *cur, unsigned char *outer, const Field &f, uintptr_t &align)
{
    uintptr_t a = (uintptr_t)((f.relative ? outer : cur) + f.offset);
    if (align > 1)
        a = (a + align - 1) / align * align;
    align = 0;
    return (unsigned char *)a;
}

}  // namespace

extern "C" {

int r_obj_state_export(const void *state, const uint32_t *layout, unsigned char *out, uint32_t *length, uint32_t size)
{
    if (state == nullptr || layout == nullptr || length == nullptr)
        return R_ERROR_NULL_ARG;
    unsigned char *outer = static_cast<unsigned char *>(const_cast<void *>(state));
    unsigned char *cur = outer;
    uintptr_t align = 0;
    uint64_t last_int = 0;
    uint32_t total = 0;
    int status = 0;
    auto put = [&](const unsigned char *bytes, uint32_t n) {
        // A null out only measures. The 64-bit sum keeps the size check from wrapping.
        if (out != nullptr && status == 0) {
            if ((uint64_t)total + n > size)
                status = R_ERROR_NOT_SUPPORTED;
            else
                memcpy(out + total, bytes, n);
        }
        // Counts on even after the buffer is too small, so the caller still learns the full length
        // needed.
        total += n;
    };
    for (const uint32_t *w = layout; (*w & 0xf) != 0; w++) {
        const Field f = decode(*w);
        if (f.kind == 11) {
            align = f.offset;
            continue;
        }
        unsigned char *addr = field_addr(cur, outer, f, align);
        if (f.kind == 5) {
            unsigned char *p;
            memcpy(&p, addr, sizeof(p));
            // Later fields are now found inside the pointed-to object. A kind 10 word with
            // relative set and offset 0 leads back to the outer one.
            cur = p;
            continue;
        }
        if (f.kind == 10) {
            cur = addr;
            continue;
        }
        if (f.kind == 8 || f.kind == 9)
            return R_ERROR_NOT_SUPPORTED;
        if (f.kind > 7)
            return R_ERROR_BAD_FORMAT;
        // A count of 0 means one element for an integer, and for other kinds as many elements as
        // the last such integer said. The length must thus come before its buffer in the layout.
        const bool implicit_count = f.count == 0;
        uint64_t count = implicit_count ? (is_int(f.kind) ? 1 : last_int) : f.count;
        const unsigned char *data = addr;
        if (f.kind == 3 || f.kind == 4) {
            unsigned char *p;
            memcpy(&p, addr, sizeof(p));
            data = p;
            // A null buffer still gets a record, with length 0, so that import stays in step.
            if (p == nullptr)
                count = 0;
        }
        const uint64_t bytes = count * f.stored;
        // The prefix has 16 bits: 8192 elements of 8 bytes make 65536 and are refused.
        if (bytes > 0xffff)
            return R_ERROR_BAD_LENGTH;
        const unsigned char prefix[2] = {(unsigned char)(bytes >> 8), (unsigned char)bytes};
        put(prefix, 2);
        for (uint64_t i = 0; i < count; i++) {
            const unsigned char *elem = data + i * f.inmem;
            if (is_int(f.kind)) {
                uint64_t v = load_uint(elem, f.inmem) >> shift_of(f.kind);
                // Kept after the shift: a kind 7 field holding 128 gives a following buffer 16
                // elements.
                if (implicit_count)
                    last_int = v;
                unsigned char be[8];
                for (unsigned k = 0; k < f.stored; k++)
                    be[k] = (unsigned char)(v >> (8 * (f.stored - 1 - k)));
                put(be, f.stored);
            } else if (f.stored == f.inmem) {
                // With equal widths the elements are contiguous, so one copy takes them all and
                // the loop ends.
                put(data, (uint32_t)bytes);
                break;
            } else {
                // Unequal widths go element by element, cut short or padded with zero bytes to the
                // stored width.
                unsigned char tmp[8] = {0};
                memcpy(tmp, elem, f.stored < f.inmem ? f.stored : f.inmem);
                put(tmp, f.stored);
            }
        }
    }
    *length = total;
    return status;
}

// Mirrors the export word by word. Fields are written as they are read, so an error part way
// leaves the earlier ones changed.
int r_obj_state_import(void *state, const uint32_t *layout, const unsigned char *in, uint32_t in_length,
                       uint32_t *length, R_MEM *mem)
{
    if (state == nullptr || layout == nullptr || (in == nullptr && in_length != 0))
        return R_ERROR_NULL_ARG;
    unsigned char *outer = static_cast<unsigned char *>(state);
    unsigned char *cur = outer;
    uintptr_t align = 0;
    uint64_t last_int = 0;
    uint32_t pos = 0;
    for (const uint32_t *w = layout; (*w & 0xf) != 0; w++) {
        const Field f = decode(*w);
        if (f.kind == 11) {
            align = f.offset;
            continue;
        }
        unsigned char *addr = field_addr(cur, outer, f, align);
        if (f.kind == 5) {
            unsigned char *p;
            memcpy(&p, addr, sizeof(p));
            // The pointer comes from the live object, so nested objects must exist before the
            // import.
            cur = p;
            continue;
        }
        if (f.kind == 10) {
            cur = addr;
            continue;
        }
        if (f.kind == 8 || f.kind == 9)
            return R_ERROR_NOT_SUPPORTED;
        if (f.kind > 7)
            return R_ERROR_BAD_FORMAT;
        const bool implicit_count = f.count == 0;
        const uint64_t count = implicit_count ? (is_int(f.kind) ? 1 : last_int) : f.count;
        // pos never passes in_length, so this subtraction cannot wrap.
        if (in_length - pos < 2)
            return R_ERROR_NOT_SUPPORTED;
        const uint32_t bytes = ((uint32_t)in[pos] << 8) | in[pos + 1];
        pos += 2;
        if (bytes > in_length - pos)
            return R_ERROR_NOT_SUPPORTED;
        // An empty record leaves the field as it is, but a length integer must still reset
        // last_int, or the next buffer would use an older count.
        if (bytes == 0) {
            if (implicit_count && is_int(f.kind))
                last_int = 0;
            continue;
        }
        if (bytes != count * f.stored)
            return R_ERROR_NOT_AVAILABLE;
        unsigned char *dst = addr;
        // Kind 3 fills the buffer the object already has; kind 4 puts a new one in its place.
        if (f.kind == 3 || f.kind == 4) {
            unsigned char *p;
            memcpy(&p, addr, sizeof(p));
            if (f.kind == 4) {
                if (mem == nullptr && r_mem_get_default(&mem) != 0)
                    return R_ERROR_NO_MEMORY_ALLOCATOR;
                if (p != nullptr)
                    R_MEM_free(mem, p);
                p = nullptr;
                void *np = nullptr;
                if (R_MEM_zalloc(mem, (unsigned)(count * f.inmem), &np) != 0)
                    return R_ERROR_ALLOC_FAILURE;
                p = static_cast<unsigned char *>(np);
                memcpy(addr, &p, sizeof(p));
            }
            if (p == nullptr)
                return R_ERROR_NOT_SUPPORTED;
            dst = p;
        }
        // A narrower stored element does not cover the whole memory element, so the rest must be
        // zeroed first.
        if (!is_int(f.kind) && f.stored != f.inmem)
            memset(dst, 0, count * f.inmem);
        for (uint64_t i = 0; i < count; i++) {
            const unsigned char *src = in + pos + i * f.stored;
            unsigned char *elem = dst + i * f.inmem;
            if (is_int(f.kind)) {
                uint64_t v = 0;
                for (unsigned k = 0; k < f.stored; k++)
                    v = (v << 8) | src[k];
                // Taken before the shift back, to match the value export used as the count.
                if (implicit_count)
                    last_int = v;
                store_uint(elem, f.inmem, v << shift_of(f.kind));
            } else if (f.stored == f.inmem) {
                memcpy(dst, in + pos, bytes);
                break;
            } else {
                memcpy(elem, src, f.stored < f.inmem ? f.stored : f.inmem);
            }
        }
        pos += bytes;
    }
    // Reports the bytes consumed; input left over after the last field is not an error.
    if (length != nullptr)
        *length = pos;
    return 0;
}

}  // extern "C"
