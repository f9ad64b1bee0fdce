// The callback stream: a source and sink whose reads and writes are the
// caller's functions. It carries no buffer of its own; a function that would
// block turns into the stream's retry flags, so that the reader above it (the
// TLS connection) reports that it wants to read or write.

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/bio/bio_int.h"

namespace {

struct CallbackBio {
    R_BIO bio;
    R_BIO_CB_READ_FN read_fn;
    R_BIO_CB_WRITE_FN write_fn;
    void *arg;
};

CallbackBio *as_callback(R_BIO *bio)
{
    return reinterpret_cast<CallbackBio *>(bio);
}

int callback_free(R_BIO *bio)
{
    if (bio == nullptr)
        return 0;
    if (r_atomic_dec(&bio->references) > 0)
        return 1;
    R_MEM_free(bio->mem, bio);
    return 1;
}

int callback_write(R_BIO *bio, const void *data, int len)
{
    r_bio_clear_retry(bio);
    if (len <= 0)
        return 0;
    int n = as_callback(bio)->write_fn(as_callback(bio)->arg, data, len);
    if (n == R_BIO_CB_RETRY) {
        R_BIO_set_flags(bio, R_BIO_FLAGS_WRITE | R_BIO_FLAGS_SHOULD_RETRY);
        return -1;
    }
    return n > len ? -1 : n;
}

int callback_read(R_BIO *bio, void *buf, int len)
{
    r_bio_clear_retry(bio);
    if (len <= 0)
        return 0;
    int n = as_callback(bio)->read_fn(as_callback(bio)->arg, buf, len);
    if (n == R_BIO_CB_RETRY) {
        r_bio_set_retry_read(bio);
        return -1;
    }
    return n > len ? -1 : n;
}

int callback_puts(R_BIO *, const char *)
{
    return -1;
}

int callback_gets(R_BIO *, char *, int)
{
    return -1;
}

long callback_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    switch (cmd) {
    case R_BIO_CTRL_FLUSH:
    case R_BIO_CTRL_DUP: return 1;
    case R_BIO_CTRL_PENDING:
    case R_BIO_CTRL_WPENDING: return 0;
    default: return r_bio_ctrl_common(bio, cmd, num, ptr, nullptr);
    }
}

const R_BIO_METHOD callback_method = {
    R_BIO_TYPE_CALLBACK, "callback",    callback_free, callback_write,
    callback_read,       callback_puts, callback_gets, callback_ctrl,
};

}  // namespace

extern "C" {

int R_BIO_new_callback(R_MEM *mem, R_BIO_CB_READ_FN read_fn, R_BIO_CB_WRITE_FN write_fn, void *arg, R_BIO **out)
{
    if (read_fn == nullptr || write_fn == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_BIO *bio = nullptr;
    int status = R_BIO_new_ef(mem, sizeof(CallbackBio), &callback_method, &bio);
    if (status != R_ERROR_NONE)
        return status;
    CallbackBio *cb = as_callback(bio);
    cb->read_fn = read_fn;
    cb->write_fn = write_fn;
    cb->arg = arg;
    *out = bio;
    return R_ERROR_NONE;
}

}  // extern "C"
