// The buffering channel: a filter that collects what is written until a
// flush (or until it runs full), so that a handshake flight of several
// messages reaches the socket in one write, and that reads ahead from the
// channel behind it.

#include <cstring>

#include "r_mem.h"
#include "source/common/bio/bio_int.h"
#include "source/tlsk/ssl/ssl_int.h"

namespace {

// Puts a read block and a write block in front of the next channel of a BIO chain. Writes collect
// in the output block until it overflows or a flush control drains it; reads use up what is held
// before asking the next channel for up to a whole block. When that channel gives a result below
// 1, its retry state is copied here so the caller can tell whether to try again, and a read or
// write that has already moved bytes reports their count instead of the failure. Freeing does not
// drain the output, so flush first.
constexpr int kDefaultSize = 1024;

// The filter header must stay the first member, because as_buf casts the R_BIO pointer straight to
// this struct. Unread input is in[in_off, in_off + in_len) and pending output is out[out_off,
// out_off + out_len); offset plus length must not pass the size of the block.
struct BufferChannel {
    R_BIO_FILTER f;
    unsigned char *in;
    int in_size;
    int in_len; /* unread bytes */
    int in_off; /* offset of the next unread byte */
    unsigned char *out;
    int out_size;
    int out_off; /* offset of the first pending byte */
    int out_len; /* pending bytes */
};

BufferChannel *as_buf(R_BIO *bio)
{
    return reinterpret_cast<BufferChannel *>(bio);
}

R_BIO *next_of(R_BIO *bio)
{
    return as_buf(bio)->f.next;
}

// A next-channel result below 1: this channel reports the same retry state.
int pass_failure(R_BIO *bio, int ret, int done)
{
    r_bio_copy_retry(bio, next_of(bio));
    // Bytes already handed over cannot be taken back, so their count is returned and the failure
    // shows on the next call.
    if (done > 0)
        return done;
    return ret;
}

int buf_free(R_BIO *bio)
{
    if (bio == nullptr)
        return 0;
    BufferChannel *b = as_buf(bio);
    R_MEM *mem = bio->mem;
    // A zero from the release leaves both blocks untouched, and the call still reports success.
    if (r_bio_filter_release(bio) == 0)
        return 1;
    // Either block can be null here, when r_bio_buffer_new could not allocate it.
    if (b->in != nullptr)
        R_MEM_clear_free(mem, b->in, static_cast<unsigned int>(b->in_size));
    if (b->out != nullptr)
        R_MEM_clear_free(mem, b->out, static_cast<unsigned int>(b->out_size));
    r_bio_filter_destroy(bio, sizeof(BufferChannel));
    return 1;
}

// Goes on until len bytes are there, which can take several reads of the next channel. A short
// count means that channel stopped giving data.
int buf_read(R_BIO *bio, void *data, int len)
{
    BufferChannel *b = as_buf(bio);
    R_BIO *next = next_of(bio);
    if (data == nullptr || len <= 0 || next == nullptr)
        return 0;
    r_bio_clear_retry(bio);
    unsigned char *dst = static_cast<unsigned char *>(data);
    int done = 0;
    for (;;) {
        if (b->in_len > 0) {
            int n = b->in_len < len - done ? b->in_len : len - done;
            std::memcpy(dst + done, b->in + b->in_off, static_cast<size_t>(n));
            b->in_off += n;
            b->in_len -= n;
            done += n;
        }
        if (done == len)
            return done;
        b->in_off = 0;
        // The block is empty at this point, since leftover input would have made done equal to
        // len. With a 1024-byte block, 2000 missing bytes are read straight into the caller's
        // memory, while 1024 or fewer refill the block.
        if (len - done > b->in_size) {
            // Large requests bypass the buffer.
            while (done < len) {
                int r = R_BIO_read(next, dst + done, len - done);
                if (r < 1)
                    return r < 0 ? pass_failure(bio, r, done) : (r_bio_copy_retry(bio, next), done);
                done += r;
            }
            return done;
        }
        int r = R_BIO_read(next, b->in, b->in_size);
        if (r < 1) {
            if (r < 0)
                return pass_failure(bio, r, done);
            r_bio_copy_retry(bio, next);
            return done;
        }
        b->in_len = r;
    }
}

// Writes the pending output to the next channel; 1 when all is out, else the
// next channel's result (retry state copied).
int drain(R_BIO *bio)
{
    BufferChannel *b = as_buf(bio);
    R_BIO *next = next_of(bio);
    while (b->out_len > 0) {
        int r = R_BIO_write(next, b->out + b->out_off, b->out_len);
        if (r < 1) {
            r_bio_copy_retry(bio, next);
            return r;
        }
        // After a partial write the offset marks the first unsent byte, so a later call resumes
        // there without repeating anything.
        b->out_off += r;
        b->out_len -= r;
    }
    b->out_off = 0;
    return 1;
}

int buf_write(R_BIO *bio, const void *data, int len)
{
    BufferChannel *b = as_buf(bio);
    R_BIO *next = next_of(bio);
    if (data == nullptr || len <= 0 || next == nullptr)
        return 0;
    r_bio_clear_retry(bio);
    const unsigned char *src = static_cast<const unsigned char *>(data);
    int done = 0;
    // Room is counted behind the pending bytes only; space in front of out_off is not reused until
    // all is out. Example: the 1024-byte block holds 1000 bytes from offset 0 and 100 arrive. 24
    // fill the block, 1024 are drained, and the other 76 are buffered.
    while (len - done > b->out_size - (b->out_off + b->out_len)) {
        if (b->out_len > 0) {
            int room = b->out_size - (b->out_off + b->out_len);
            if (room > 0) {
                std::memcpy(b->out + b->out_off + b->out_len, src + done, static_cast<size_t>(room));
                b->out_len += room;
                done += room;
            }
            int r = drain(bio);
            // Bytes copied into the block count as accepted even though the drain stopped.
            // Returning r for them would make the caller send them twice.
            if (r < 1)
                return done > 0 ? done : r;
        }
        b->out_off = 0;
        // Nothing is pending now, so large data skips the copy. What remains afterwards is shorter
        // than the block and fits into it.
        while (len - done >= b->out_size) {
            int r = R_BIO_write(next, src + done, len - done);
            if (r < 1) {
                r_bio_copy_retry(bio, next);
                return done > 0 ? done : r;
            }
            done += r;
        }
        if (len - done <= b->out_size - b->out_len)
            break;
    }
    int rest = len - done;
    if (rest > 0) {
        std::memcpy(b->out + b->out_off + b->out_len, src + done, static_cast<size_t>(rest));
        b->out_len += rest;
        done += rest;
    }
    return done;
}

int buf_puts(R_BIO *bio, const char *text)
{
    if (text == nullptr)
        return 0;
    return buf_write(bio, text, static_cast<int>(std::strlen(text)));
}

// One place is kept for the closing zero, so a size of 1 gives an empty string and 0. The newline
// is stored and ends the line. If the next channel stops early, a line already begun is returned
// as it is; with no character read, the channel's own result is returned.
int buf_gets(R_BIO *bio, char *buf, int size)
{
    BufferChannel *b = as_buf(bio);
    R_BIO *next = next_of(bio);
    if (buf == nullptr || size <= 0)
        return 0;
    r_bio_clear_retry(bio);
    int done = 0;
    while (done < size - 1) {
        if (b->in_len == 0) {
            int r = next != nullptr ? R_BIO_read(next, b->in, b->in_size) : 0;
            if (r < 1) {
                r_bio_copy_retry(bio, next);
                if (done == 0) {
                    buf[0] = 0;
                    return r;
                }
                break;
            }
            b->in_off = 0;
            b->in_len = r;
        }
        char c = static_cast<char>(b->in[b->in_off++]);
        --b->in_len;
        buf[done++] = c;
        if (c == '\n')
            break;
    }
    buf[done] = 0;
    return done;
}

// The new block is allocated before the old one is released, so a failure leaves the channel as it
// was. The contents are not carried over: the caller must reset the matching offset and length.
bool resize(R_BIO *bio, unsigned char **block, int *size, int want)
{
    void *p = nullptr;
    if (R_MEM_zalloc(bio->mem, static_cast<unsigned int>(want), &p) != R_ERROR_NONE)
        return false;
    R_MEM_clear_free(bio->mem, *block, static_cast<unsigned int>(*size));
    *block = static_cast<unsigned char *>(p);
    *size = want;
    return true;
}

long buf_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    BufferChannel *b = as_buf(bio);
    R_BIO *next = next_of(bio);
    switch (cmd) {
    case R_BIO_CTRL_RESET:
        b->in_len = b->in_off = b->out_len = b->out_off = 0;
        return next != nullptr ? R_BIO_ctrl(next, cmd, num, ptr) : 0;
    case R_BIO_CTRL_BUFFER_OUT_PENDING: return b->out_len;
    // Both pending queries answer for this channel first and ask the next one only when nothing is
    // held here, so the two counts are never added up.
    case R_BIO_CTRL_PENDING:
        if (b->in_len > 0)
            return b->in_len;
        return next != nullptr ? R_BIO_ctrl(next, cmd, num, ptr) : 0;
    case R_BIO_CTRL_WPENDING:
        if (b->out_len > 0)
            return b->out_len;
        return next != nullptr ? R_BIO_ctrl(next, cmd, num, ptr) : 0;
    case R_BIO_CTRL_FLUSH: {
        if (next == nullptr)
            return 0;
        r_bio_clear_retry(bio);
        // The pending output has to reach the next channel before that channel is told to flush.
        // If the drain stops, its result is returned, and a repeated flush goes on from the first
        // unsent byte.
        int r = drain(bio);
        if (r < 1)
            return r;
        b->in_len = b->in_off = 0;
        long ret = R_BIO_ctrl(next, cmd, num, ptr);
        r_bio_copy_retry(bio, next);
        return ret;
    }
    case R_BIO_CTRL_BUFFER_NEWLINES: {
        long n = 0;
        for (int i = 0; i < b->in_len; ++i)
            if (b->in[b->in_off + i] == '\n')
                ++n;
        return n;
    }
    case R_BIO_CTRL_BUFFER_SET_SIZE: {
        // Requests up to the default size succeed without effect. A 4096-byte block stays as it is
        // when 512 is asked for, but 2048 does shrink it.
        if (num <= kDefaultSize)
            return 1;
        int want = static_cast<int>(num);
        // A null ptr selects both blocks; otherwise the int it points to picks the input (0) or
        // the output (any other value). A replaced block loses its contents, so flush before
        // changing the output size.
        bool in = ptr == nullptr || *static_cast<int *>(ptr) == 0;
        bool out = ptr == nullptr || *static_cast<int *>(ptr) != 0;
        if (in && want != b->in_size) {
            if (!resize(bio, &b->in, &b->in_size, want))
                return 0;
            b->in_len = b->in_off = 0;
        }
        if (out && want != b->out_size) {
            if (!resize(bio, &b->out, &b->out_size, want))
                return 0;
            b->out_len = b->out_off = 0;
        }
        return 1;
    }
    case R_BIO_CTRL_BUFFER_SET_READ_DATA:
        // Grows the input buffer; no caller in the library installs data this
        // way, so the buffer is made ready for that many bytes only.
        if (num < 0)
            return 0;
        if (num > b->in_size && !resize(bio, &b->in, &b->in_size, static_cast<int>(num)))
            return 0;
        b->in_off = 0;
        b->in_len = 0;
        return 1;
    default: return r_bio_ctrl_common(bio, cmd, num, ptr, next);
    }
}

const R_BIO_METHOD kBufferMethod = {
    R_BIO_TYPE_BUFFER, "buffer", buf_free, buf_write, buf_read, buf_puts, buf_gets, buf_ctrl,
};

}  // namespace

extern "C" {

int r_bio_buffer_new(R_MEM *mem, uint32_t flags, int out_size, int in_size, R_BIO *next, R_BIO **out)
{
    if (out == nullptr || next == nullptr)
        return R_ERROR_NULL_ARG;
    if (out_size < 0 || in_size < 0)
        return R_ERROR_BAD_LENGTH;
    R_BIO *bio = nullptr;
    int st = r_bio_filter_new(mem, sizeof(BufferChannel), &kBufferMethod, 0, next, &bio);
    if (st != R_ERROR_NONE)
        return st;
    BufferChannel *b = as_buf(bio);
    b->out_size = out_size == 0 ? kDefaultSize : out_size;
    b->in_size = in_size == 0 ? kDefaultSize : in_size;
    void *po = nullptr;
    void *pi = nullptr;
    st = R_MEM_zalloc(bio->mem, static_cast<unsigned int>(b->out_size), &po);
    if (st == R_ERROR_NONE)
        st = R_MEM_zalloc(bio->mem, static_cast<unsigned int>(b->in_size), &pi);
    b->out = static_cast<unsigned char *>(po);
    b->in = static_cast<unsigned char *>(pi);
    if (st != R_ERROR_NONE) {
        // Nothing was taken on next yet: free the shell without releasing it.
        b->f.next = nullptr;
        buf_free(bio);
        return st;
    }
    // The reference is taken last, after every step that can fail, so the error path has none to
    // give back.
    if (flags & R_BIO_FILTER_REF_NEXT)
        r_bio_up_ref(next);
    *out = bio;
    return R_ERROR_NONE;
}

R_BIO *r_bio_buffer_next(R_BIO *bio)
{
    return bio != nullptr ? next_of(bio) : nullptr;
}

}  // extern "C"
