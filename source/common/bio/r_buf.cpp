// Growable byte buffer that keeps its data NUL-terminated and, with the wipe
// flag, zeroes every byte it gives up.

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/bio/bio_int.h"
#include "source/common/bio/lib_ctx_link.h"

namespace {

}  // namespace

extern "C" {

// Keeps bytes in one growable block taken from the memory object that the buffer remembers.
// R_BUF_new makes the header without a block, so the data pointer stays null until r_buf_reserve
// runs. Growing and appending check for overflow, let r_buf_reserve size the block and then move
// the length and the terminator. Taking bytes from the front and resetting also end in
// r_buf_reserve, which may give storage back. The flags stored in the buffer are passed along on
// these calls and decide about wiping and shrinking.
int R_BUF_new(R_LIB_CTX *ctx, R_MEM *mem, uint32_t flags, R_BUF **out)
{
    if (out == nullptr || (ctx == nullptr && mem == nullptr))
        return R_ERROR_NULL_ARG;
    // A memory object given by the caller wins; the context is asked for its own only when there
    // is none.
    if (mem == nullptr) {
        int st = r_bio_lib_ctx_memory(ctx, &mem);
        if (st != R_ERROR_NONE)
            return st;
        if (mem == nullptr)
            return R_ERROR_NULL_ARG;
    }
    void *p = nullptr;
    int st = R_MEM_zalloc(mem, sizeof(R_BUF), &p);
    if (st != R_ERROR_NONE)
        return st;
    R_BUF *buf = static_cast<R_BUF *>(p);
    buf->mem = mem;
    buf->flags = flags;
    *out = buf;
    return R_ERROR_NONE;
}

int r_buf_reserve(R_BUF *buf, uint32_t need, uint32_t flags)
{
    if (buf == nullptr)
        return R_ERROR_NULL_ARG;
    // With the keep flag a block that is large enough stays as it is. The comparison is strict
    // because one byte beyond the need must hold the terminator.
    if ((flags & R_BUF_FLAG_KEEP) != 0 && need < buf->capacity)
        return R_ERROR_NONE;
    // The capacity always exceeds the need so that the terminating NUL fits.
    if (need > UINT32_MAX - 16)
        return R_ERROR_ALLOC_FAILURE;
    // Rounds up to the multiple of 16 above the need: 15 gives 16, but 16 gives 32. The check
    // before it keeps the addition from wrapping.
    uint32_t cap = (need + 16) & ~15u;
    if (buf->data != nullptr) {
        void *block = buf->data;
        int st = (flags & R_BUF_FLAG_WIPE) != 0 ? R_MEM_zrealloc(buf->mem, buf->capacity, cap, &block)
                                                : R_MEM_realloc(buf->mem, buf->capacity, cap, &block);
        if (st != R_ERROR_NONE) {
            if (cap < buf->capacity)
                return R_ERROR_NONE;  // shrinking is only an economy
            return st;
        }
        buf->data = static_cast<unsigned char *>(block);
    } else {
        void *block = nullptr;
        int st =
            (flags & R_BUF_FLAG_WIPE) != 0 ? R_MEM_zalloc(buf->mem, cap, &block) : R_MEM_alloc(buf->mem, cap, &block);
        if (st != R_ERROR_NONE)
            return st;
        buf->data = static_cast<unsigned char *>(block);
        buf->length = 0;
    }
    // A smaller block cuts the data: length 40 with a need of 20 gives capacity 32 and length 31.
    if (buf->length >= cap)
        buf->length = cap - 1;
    buf->data[buf->length] = 0;
    buf->capacity = cap;
    // A stored keep flag lasts until the first real resize; later calls may shrink the block
    // again.
    buf->flags &= ~R_BUF_FLAG_KEEP;
    return R_ERROR_NONE;
}

int R_BUF_grow(R_BUF *buf, uint32_t count)
{
    if (buf == nullptr)
        return R_ERROR_NULL_ARG;
    // The length stays at or below UINT32_MAX - 16, so this subtraction cannot wrap.
    if (count > UINT32_MAX - 16 - buf->length)
        return R_ERROR_ALLOC_FAILURE;
    int st = r_buf_reserve(buf, buf->length + count, buf->flags);
    if (st != R_ERROR_NONE)
        return st;
    buf->length += count;
    buf->data[buf->length] = 0;
    return R_ERROR_NONE;
}

int R_BUF_append(R_BUF *buf, const void *bytes, uint32_t count)
{
    if (buf == nullptr || bytes == nullptr)
        return R_ERROR_NULL_ARG;
    if (count > UINT32_MAX - 16 - buf->length)
        return R_ERROR_ALLOC_FAILURE;
    int st = r_buf_reserve(buf, buf->length + count, buf->flags);
    if (st != R_ERROR_NONE)
        return st;
    if (count != 0)
        std::memcpy(buf->data + buf->length, bytes, count);
    buf->length += count;
    buf->data[buf->length] = 0;
    return R_ERROR_NONE;
}

int R_BUF_take(R_BUF *buf, void *dest, uint32_t *len)
{
    if (buf == nullptr || dest == nullptr || len == nullptr)
        return R_ERROR_NULL_ARG;
    if (*len == 0)
        return R_ERROR_BAD_LENGTH;
    if (buf->length == 0 || buf->data == nullptr) {
        *len = 0;
        return R_ERROR_NONE;
    }
    uint32_t n = *len < buf->length ? *len : buf->length;
    std::memcpy(dest, buf->data, n);
    uint32_t rest = buf->length - n;
    std::memmove(buf->data, buf->data + n, rest);
    // After the move the old tail still holds taken bytes. With length 10 and 4 taken, offsets 6
    // to 9 are wiped.
    if ((buf->flags & R_BUF_FLAG_WIPE) != 0)
        r_mem_cleanse(buf->data + rest, n);
    buf->length = rest;
    buf->data[rest] = 0;
    *len = n;
    return r_buf_reserve(buf, rest, buf->flags);
}

uint32_t R_BUF_length(const R_BUF *buf)
{
    return buf == nullptr ? 0 : buf->length;
}

uint32_t R_BUF_capacity(const R_BUF *buf)
{
    return buf == nullptr ? 0 : buf->capacity;
}

int R_BUF_get(const R_BUF *buf, unsigned char **data, uint32_t *len)
{
    if (buf == nullptr)
        return R_ERROR_NULL_ARG;
    if (data != nullptr)
        *data = buf->data;
    if (len != nullptr)
        *len = buf->length;
    return R_ERROR_NONE;
}

int R_BUF_reset(R_BUF *buf, uint32_t extra_flags)
{
    if (buf == nullptr)
        return R_ERROR_NULL_ARG;
    if (buf->data == nullptr)
        return R_ERROR_NONE;
    if ((buf->flags & R_BUF_FLAG_WIPE) != 0)
        r_mem_cleanse(buf->data, buf->length);
    buf->length = 0;
    buf->data[0] = 0;
    // A need of 0 shrinks the block to 16 bytes unless the keep flag is stored or passed in
    // extra_flags.
    return r_buf_reserve(buf, 0, buf->flags | extra_flags);
}

void R_BUF_free(R_BUF *buf)
{
    if (buf == nullptr)
        return;
    if (buf->data != nullptr) {
        if ((buf->flags & R_BUF_FLAG_WIPE) != 0)
            r_mem_cleanse(buf->data, buf->length);
        R_MEM_free(buf->mem, buf->data);
    }
    R_MEM_free(buf->mem, buf);
}

void R_BUF_free_clear(R_BUF **buf)
{
    if (buf == nullptr)
        return;
    R_BUF_free(*buf);
    *buf = nullptr;
}

}  // extern "C"
