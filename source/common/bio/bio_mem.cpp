// The memory stream: a byte stream over a growable buffer. Writes append,
// reads take from the front.

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/bio/bio_int.h"

namespace {

// Stores written bytes in an R_BUF owned by the stream and gives them out again in the same order.
// Writes and puts append; reads and gets take bytes away, so the length of the buffer is also what
// is pending. An empty stream reports either "try again" or the end, depending on eof_result.
// R_BIO_new_mem sets up record and buffer together, and the functions here count on the buffer
// being there.
R_BIO_MEM *as_mem(R_BIO *bio)
{
    return reinterpret_cast<R_BIO_MEM *>(bio);
}

int mem_free(R_BIO *bio)
{
    if (bio == nullptr)
        return 0;
    if (r_atomic_dec(&bio->references) > 0)
        return 1;
    R_BIO_MEM *m = as_mem(bio);
    // The buffer goes first, since the pointer to it lives in the record freed next.
    R_BUF_free(m->buf);
    R_MEM_free(bio->mem, bio);
    return 1;
}

int mem_write(R_BIO *bio, const void *data, int len)
{
    if (data == nullptr || len < 0)
        return -1;
    r_bio_clear_retry(bio);
    if (R_BUF_append(as_mem(bio)->buf, data, static_cast<uint32_t>(len)) != R_ERROR_NONE)
        return -1;
    return len;
}

int mem_read(R_BIO *bio, void *buf, int len)
{
    R_BIO_MEM *m = as_mem(bio);
    r_bio_clear_retry(bio);
    uint32_t held = R_BUF_length(m->buf);
    if (held == 0) {
        int ret = m->eof_result;
        // With eof_result at -1 an empty stream means more may come, so the retry flag is set. A
        // value of 0 makes it a plain end.
        if (ret != 0)
            r_bio_set_retry_read(bio);
        return ret;
    }
    // The negative check comes first because the cast would turn -1 into a huge length. With 4
    // bytes held, a len of 10 gives 4 and a len of 3 gives 3.
    int n = len < 0 || static_cast<uint32_t>(len) < held ? len : static_cast<int>(held);
    // With a null buffer the call only reports how many bytes it could deliver; nothing is taken
    // out.
    if (buf == nullptr || n <= 0)
        return n;
    uint32_t take = static_cast<uint32_t>(n);
    if (R_BUF_take(m->buf, buf, &take) != R_ERROR_NONE)
        return -1;
    return static_cast<int>(take);
}

int mem_puts(R_BIO *bio, const char *text)
{
    if (text == nullptr)
        return -1;
    size_t n = std::strlen(text);
    if (n > INT32_MAX)
        return -1;
    r_bio_clear_retry(bio);
    if (R_BUF_append(as_mem(bio)->buf, text, static_cast<uint32_t>(n)) != R_ERROR_NONE)
        return -1;
    return static_cast<int>(n);
}

int mem_gets(R_BIO *bio, char *out, int size)
{
    R_BIO_MEM *m = as_mem(bio);
    r_bio_clear_retry(bio);
    unsigned char *data = nullptr;
    uint32_t held = 0;
    R_BUF_get(m->buf, &data, &held);
    if (held == 0)
        return 0;
    if (out == nullptr || size < 1)
        return out == nullptr ? -1 : 0;
    uint32_t line = held;
    const void *lf = std::memchr(data, '\n', held);
    // A line includes its newline. Without one, what is held is handed out and the retry flag says
    // that the rest of the line may still arrive.
    if (lf != nullptr)
        line = static_cast<uint32_t>(static_cast<const unsigned char *>(lf) - data) + 1;
    else
        r_bio_set_retry_read(bio);
    uint32_t n = static_cast<uint32_t>(size - 1);
    if (line < n)
        n = line;
    // With size 1 n is 0: nothing is taken and only the terminator is written.
    if (n != 0 && R_BUF_take(m->buf, out, &n) != R_ERROR_NONE)
        return -1;
    out[n] = 0;
    return static_cast<int>(n);
}

long mem_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    R_BIO_MEM *m = as_mem(bio);
    uint32_t held = R_BUF_length(m->buf);
    switch (cmd) {
    case R_BIO_CTRL_RESET: R_BUF_reset(m->buf, 0); return 1;
    case R_BIO_CTRL_EOF: return held == 0 ? 1 : 0;
    case R_BIO_CTRL_INFO:
        if (ptr != nullptr) {
            unsigned char *data = nullptr;
            // The pointer leads into the buffer itself and is no copy, so it should not be kept
            // across later writes or reads.
            R_BUF_get(m->buf, &data, nullptr);
            *static_cast<unsigned char **>(ptr) = data;
        }
        return static_cast<long>(held);
    case R_BIO_CTRL_PENDING: return static_cast<long>(held);
    case R_BIO_CTRL_WPENDING: return 0;
    case R_BIO_CTRL_HAS_DATA: return held != 0 ? 1 : 0;
    case R_BIO_CTRL_HAS_ROOM: {
        uint32_t cap = R_BUF_capacity(m->buf);
        // A capacity of 0 is answered as having room, whatever is held.
        return cap == 0 || held < cap ? 1 : 0;
    }
    // num is the waiting time in microseconds. The retry loop calls back into this function with
    // the matching query and returns 0 when time runs out.
    case R_BIO_CTRL_WAIT_DATA: return R_BIO_ctrl_retry(bio, R_BIO_CTRL_HAS_DATA, num);
    case R_BIO_CTRL_WAIT_ROOM: return R_BIO_ctrl_retry(bio, R_BIO_CTRL_HAS_ROOM, num);
    case R_BIO_CTRL_GET_BUF:
        // The stream goes on owning the buffer and frees it with its last reference; the pointer
        // is only lent.
        if (ptr != nullptr)
            *static_cast<R_BUF **>(ptr) = m->buf;
        return 1;
    case R_BIO_CTRL_FLUSH:
    case R_BIO_CTRL_DUP: return 1;
    case R_BIO_CTRL_SET_EOF_RESULT: m->eof_result = static_cast<int32_t>(num); return 1;
    case R_BIO_CTRL_GET_SELF:
        if (ptr == nullptr)
            return 0;
        *static_cast<R_BIO **>(ptr) = bio;
        return 1;
    default: return r_bio_ctrl_common(bio, cmd, num, ptr, nullptr);
    }
}

const R_BIO_METHOD mem_method = {
    R_BIO_TYPE_MEM, "memory buffer", mem_free, mem_write, mem_read, mem_puts, mem_gets, mem_ctrl,
};

}  // namespace

extern "C" {

const R_BIO_METHOD *r_bio_mem_method(void)
{
    return &mem_method;
}

R_BIO *R_BIO_new_mem(void)
{
    R_BIO *bio = nullptr;
    if (R_BIO_new_ef(nullptr, sizeof(R_BIO_MEM), &mem_method, &bio) != R_ERROR_NONE)
        return nullptr;
    R_BIO_MEM *m = as_mem(bio);
    m->eof_result = -1;
    // bio->mem is the default memory object that R_BIO_new_ef looked up, so buffer and record
    // share it. If the buffer fails, the record is freed directly, as it holds nothing else yet.
    if (R_BUF_new(nullptr, bio->mem, 0, &m->buf) != R_ERROR_NONE) {
        R_MEM_free(bio->mem, bio);
        return nullptr;
    }
    return bio;
}

}  // extern "C"
