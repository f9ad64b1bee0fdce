// The stream calls every family shares: creation, reference counts, the
// dispatch of write, read, puts, gets and control, retry flags and the
// control commands common to all filters.

#include <cstdio>
#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/bio/bio_int.h"

extern "C" {

// Holds the reference count, flags and method dispatch that stream families have in common.
// R_BIO_new_ef makes a zeroed record with one reference, and the public calls check for a missing
// stream or slot before they enter the method table. Counting down is left to the family's free
// slot, which R_BIO_free merely calls. Controls a filter does not handle itself go through
// r_bio_ctrl_common, which answers them or sends them down the chain. Filters copy retry flags
// upward, so a caller need only look at the top stream.
int32_t r_atomic_inc(int32_t *counter)
{
    return __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
}

int32_t r_atomic_dec(int32_t *counter)
{
    // Returns the count after the change, so 0 marks the last holder. Acquire-release order lets
    // that holder see what the others wrote before they let go.
    return __atomic_add_fetch(counter, -1, __ATOMIC_ACQ_REL);
}

int R_BIO_new_ef(R_MEM *mem, uint32_t size, const R_BIO_METHOD *method, R_BIO **out)
{
    if (out == nullptr || method == nullptr)
        return R_ERROR_NULL_ARG;
    // The size covers the family's whole record. Since the memory is zeroed, the family's own
    // pointers start out null and its numbers 0.
    if (size < sizeof(R_BIO))
        return R_ERROR_BAD_LENGTH;
    if (mem == nullptr) {
        int st = r_mem_get_default(&mem);
        if (st != R_ERROR_NONE)
            return st;
    }
    void *p = nullptr;
    int st = R_MEM_zalloc(mem, size, &p);
    if (st != R_ERROR_NONE)
        return st;
    R_BIO *bio = static_cast<R_BIO *>(p);
    bio->method = method;
    bio->mem = mem;
    bio->flags = 0;
    bio->references = 1;
    *out = bio;
    return R_ERROR_NONE;
}

int R_BIO_free(R_BIO *bio)
{
    if (bio == nullptr)
        return 1;
    if (bio->method != nullptr && bio->method->free_fn != nullptr)
        bio->method->free_fn(bio);
    // The result is 1 whether the stream was released or other references remain.
    return 1;
}

int R_BIO_write(R_BIO *bio, const void *data, int len)
{
    if (bio == nullptr || bio->method == nullptr || bio->method->write == nullptr)
        return 0;
    int ret = bio->method->write(bio, data, len);
    // Only a write that took bytes triggers the flush, and the flush result does not change the
    // count returned.
    if (ret > 0 && (bio->flags & R_BIO_FLAGS_FLUSH_WRITE) != 0)
        R_BIO_ctrl(bio, R_BIO_CTRL_FLUSH, 0, nullptr);
    return ret;
}

int R_BIO_read(R_BIO *bio, void *buf, int len)
{
    if (bio == nullptr || bio->method == nullptr || bio->method->read == nullptr)
        return 0;
    return bio->method->read(bio, buf, len);
}

int R_BIO_puts(R_BIO *bio, const char *text)
{
    if (bio == nullptr || bio->method == nullptr || bio->method->puts == nullptr)
        return 0;
    return bio->method->puts(bio, text);
}

int R_BIO_gets(R_BIO *bio, char *buf, int size)
{
    // A missing slot gives -2, which sets it apart from the -1 that the families return for a
    // failed call.
    if (bio == nullptr || bio->method == nullptr || bio->method->gets == nullptr)
        return -2;
    return bio->method->gets(bio, buf, size);
}

long R_BIO_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    if (bio == nullptr || bio->method == nullptr || bio->method->ctrl == nullptr)
        return 0;
    return bio->method->ctrl(bio, cmd, num, ptr);
}

int R_BIO_vprintf(R_BIO *bio, const char *format, va_list args)
{
    if (bio == nullptr || format == nullptr)
        return 0;
    char text[1024];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return 0;
    text[sizeof text - 1] = 0;
    // Output is cut at 1023 characters. vsnprintf reports the uncut length, for example 1500, so
    // the number of bytes to write is measured from the buffer.
    return R_BIO_write(bio, text, static_cast<int>(std::strlen(text)));
}

int R_BIO_printf(R_BIO *bio, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int ret = R_BIO_vprintf(bio, format, args);
    va_end(args);
    return ret;
}

long R_BIO_ctrl_retry(R_BIO *bio, int cmd, long usec)
{
    if (usec < 0)
        return -1;
    long tries;
    long wait;
    // The time in microseconds becomes a number of tries. 250 gives 3 tries 100 apart, and 0 gives
    // a single try without sleep; 5000 gives 10 tries 500 apart, so nine sleeps or 4500 in all.
    if (usec <= 1000) {
        tries = usec / 100 + 1;
        wait = 100;
    } else {
        tries = 10;
        wait = usec / 10;
    }
    for (long i = 0; i < tries; ++i) {
        if (i != 0)
            r_sleep_us(wait);
        long ret = R_BIO_ctrl(bio, cmd, 0, nullptr);
        // Any result but 0 ends the wait, a negative one included.
        if (ret != 0)
            return ret;
    }
    return 0;
}

uint32_t R_BIO_get_flags(const R_BIO *bio)
{
    return bio == nullptr ? 0 : bio->flags;
}

void R_BIO_set_flags(R_BIO *bio, uint32_t flags)
{
    if (bio != nullptr)
        bio->flags |= flags;
}

void R_BIO_clear_flags(R_BIO *bio, uint32_t flags)
{
    if (bio != nullptr)
        bio->flags &= ~flags;
}

int R_BIO_get_retry_reason(const R_BIO *bio)
{
    return bio == nullptr ? 0 : bio->retry_reason;
}

int R_BIO_get_type(const R_BIO *bio)
{
    return bio == nullptr || bio->method == nullptr ? 0 : bio->method->type;
}

const char *R_BIO_get_name(const R_BIO *bio)
{
    return bio == nullptr || bio->method == nullptr ? nullptr : bio->method->name;
}

int R_BIO_get_references(const R_BIO *bio)
{
    return bio == nullptr ? 0 : __atomic_load_n(&bio->references, __ATOMIC_ACQUIRE);
}

void r_bio_set_retry_read(R_BIO *bio)
{
    if (bio != nullptr)
        bio->flags |= R_BIO_FLAGS_READ | R_BIO_FLAGS_SHOULD_RETRY;
}

void r_bio_clear_retry(R_BIO *bio)
{
    if (bio != nullptr)
        bio->flags &= ~static_cast<uint32_t>(R_BIO_FLAGS_RETRY_MASK);
}

void r_bio_copy_retry(R_BIO *bio, const R_BIO *other)
{
    if (bio == nullptr || other == nullptr)
        return;
    // Only the retry bits are replaced; the other flags of the stream stay as they are.
    bio->flags =
        (bio->flags & ~static_cast<uint32_t>(R_BIO_FLAGS_RETRY_MASK)) | (other->flags & R_BIO_FLAGS_RETRY_MASK);
    bio->retry_reason = other->retry_reason;
}

void r_bio_copy_retry_ex(R_BIO *bio, const R_BIO *other)
{
    if (bio == nullptr || other == nullptr)
        return;
    r_bio_copy_retry(bio, other);
    // The flag follows the other stream both ways, so one left from an earlier call is cleared.
    if ((other->flags & R_BIO_FLAGS_EOC) != 0)
        bio->flags |= R_BIO_FLAGS_EOC;
    else
        bio->flags &= ~static_cast<uint32_t>(R_BIO_FLAGS_EOC);
}

int r_obj_has_flag8(const R_BIO *bio)
{
    // The result is the flag bit itself, not 1, and -1 for a null stream.
    return bio == nullptr ? -1 : static_cast<int>(bio->flags & R_BIO_FLAGS_SHOULD_RETRY);
}

void r_bio_up_ref(R_BIO *bio)
{
    if (bio != nullptr)
        r_atomic_inc(&bio->references);
}

R_BIO *r_bio_up_ref_ret(R_BIO *bio)
{
    r_bio_up_ref(bio);
    return bio;
}

void r_bio_pop_free(R_BIO **bio)
{
    if (bio == nullptr || *bio == nullptr)
        return;
    R_BIO *next = nullptr;
    // The next stream is fetched with a reference of its own before the free, because freeing a
    // filter releases its hold on that stream. The caller ends up owning the reference in *bio, or
    // null at the end of the chain.
    R_BIO_ctrl(*bio, R_BIO_CTRL_GET_NEXT, 0, &next);
    R_BIO_free(*bio);
    *bio = next;
}

long r_bio_ctrl_common(R_BIO *bio, int cmd, long num, void *ptr, R_BIO *next)
{
    switch (cmd) {
    case R_BIO_CTRL_GET_NEXT:
        // The reference goes with the pointer; without one nothing is handed out.
        if (ptr == nullptr)
            return 0;
        *static_cast<R_BIO **>(ptr) = next;
        if (next == nullptr)
            return 0;
        r_bio_up_ref(next);
        return 1;
    case R_BIO_CTRL_FLUSH:
    case 97:
    case R_BIO_CTRL_READ_AHEAD:
    case R_BIO_CTRL_FINISH: {
        if (next == nullptr)
            return 0;
        long ret = R_BIO_ctrl(next, cmd, num, ptr);
        // The caller sees only the filter, so the reason why the next stream held back is copied
        // up to it.
        r_bio_copy_retry_ex(bio, next);
        return ret;
    }
    // Answered here and not passed down. The file and memory streams return 1 for it before they
    // get this far.
    case R_BIO_CTRL_DUP: return -1;
    case R_BIO_CTRL_FIND_TYPE:
        if (bio != nullptr && bio->method != nullptr) {
            long type = bio->method->type;
            // A number with a zero low byte is a mask: 0x200 finds any filter, such as type 0x224.
            // Otherwise the whole type must match. The stream found is handed out without an added
            // reference, unlike the next stream above.
            if (((num & 0xff) == 0 && (type & num) != 0) || num == type) {
                if (ptr != nullptr)
                    *static_cast<R_BIO **>(ptr) = bio;
                return 1;
            }
        }
        break;
    default: break;
    }
    // The file and memory streams pass null here, which ends the search down the chain with 0.
    if (next == nullptr)
        return 0;
    return R_BIO_ctrl(next, cmd, num, ptr);
}

R_MEM *ri_bio_memory(R_BIO *bio)
{
    return bio ? bio->mem : nullptr;
}

}  // extern "C"
