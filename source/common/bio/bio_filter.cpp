// The frame every filter stream shares: creation over a next stream, the
// release of that stream with the filter's last reference, and the state
// names reported to trace callbacks.

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/bio/bio_int.h"

namespace {

// Supplies the parts that filters such as the digest and OP filters build on. r_bio_filter_new
// creates the record and links the next stream, and the family then fills in its own fields.
// Teardown takes two calls: r_bio_filter_release drops a reference, and only when it returns 1
// does the family free its objects and call r_bio_filter_destroy. The trace functions report to a
// callback kept in the filter's own R_BIO_TRACE, and the tables here turn state numbers into text
// for it.
struct StateName {
    int state;
    const char *name;
};

const StateName kOpStates[] = {
    {R_BIO_OP_STATE_INIT, "INIT"},
    {R_BIO_OP_STATE_READ_HEADER, "READ_HEADER"},
    {R_BIO_OP_STATE_READ_CONTENT, "READ_CONTENT"},
    {R_BIO_OP_STATE_READ_TRAILER, "READ_TRAILER"},
    {R_BIO_OP_STATE_WRITE_HEADER, "WRITE_HEADER"},
    {R_BIO_OP_STATE_WRITE_CONTENT, "WRITE_CONTENT"},
    {R_BIO_OP_STATE_WRITE_TRAILER, "WRITE_TRAILER"},
};

const StateName kDerStates[] = {
    {R_BIO_DER_STATE_INIT, "DER_INIT"},
    {R_BIO_DER_STATE_BUFFERING, "DER_BUFFERING"},
    {R_BIO_DER_STATE_CONVERTED, "DER_CONVERTED"},
};

// Writes name and suffix cut to the buffer; 1 when everything fitted.
int write_cut(const char *name, const char *suffix, int size, char *buffer)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    size_t a = std::strlen(name);
    size_t b = std::strlen(suffix);
    // One byte is kept for the terminator. With size 8, "INIT" and " (read)" give room 7, na 4 and
    // nb 3, so the buffer holds "INIT (r" and the result is 0.
    size_t room = static_cast<size_t>(size) - 1;
    size_t na = a < room ? a : room;
    std::memcpy(buffer, name, na);
    size_t nb = b < room - na ? b : room - na;
    std::memcpy(buffer + na, suffix, nb);
    buffer[na + nb] = 0;
    return a + b <= room ? 1 : 0;
}

template <size_t N>
const char *find_name(const StateName (&table)[N], int state)
{
    for (const StateName &s : table)
        if (s.state == state)
            return s.name;
    return nullptr;
}

}  // namespace

extern "C" {

int r_bio_filter_new(R_MEM *mem, uint32_t size, const R_BIO_METHOD *method, uint32_t flags, R_BIO *next, R_BIO **out)
{
    if (next == nullptr || out == nullptr || method == nullptr)
        return R_ERROR_NULL_ARG;
    // The record must at least hold the next pointer stored below; a family passes the size of its
    // whole struct.
    if (size < sizeof(R_BIO_FILTER))
        return R_ERROR_BAD_LENGTH;
    // Without a memory object of its own the filter is allocated from that of the next stream.
    if (mem == nullptr)
        mem = next->mem;
    R_BIO *bio = nullptr;
    int st = R_BIO_new_ef(mem, size, method, &bio);
    if (st != R_ERROR_NONE)
        return st;
    reinterpret_cast<R_BIO_FILTER *>(bio)->next = next;
    // The release frees next in either case. Without this flag the filter therefore takes over the
    // caller's reference; with it the caller keeps its own.
    if ((flags & R_BIO_FILTER_REF_NEXT) != 0)
        r_bio_up_ref(next);
    *out = bio;
    return R_ERROR_NONE;
}

int r_bio_filter_release(R_BIO *bio)
{
    if (bio == nullptr)
        return 0;
    if (r_atomic_dec(&bio->references) > 0)
        return 0;
    R_BIO_FILTER *f = reinterpret_cast<R_BIO_FILTER *>(bio);
    R_BIO *next = f->next;
    // The link is cleared first, so the family's cleanup, which runs after this returns, finds no
    // pointer to a stream that may be gone.
    f->next = nullptr;
    R_BIO_free(next);
    return 1;
}

void r_bio_filter_destroy(R_BIO *bio, uint32_t size)
{
    if (bio == nullptr)
        return;
    // The size is the one given at creation, the family's whole struct, as digest_free and op_free
    // pass it.
    R_MEM_clear_free(bio->mem, bio, size);
}

R_BIO *r_bio_filter_next(R_BIO *bio)
{
    return bio == nullptr ? nullptr : reinterpret_cast<R_BIO_FILTER *>(bio)->next;
}

void r_bio_trace_enter(R_BIO *bio, const R_BIO_TRACE *trace, int state)
{
    if (trace != nullptr && trace->cb != nullptr)
        trace->cb(bio, R_BIO_get_type(bio), state, 1, 0, trace->data);
}

void r_bio_trace_exit(R_BIO *bio, const R_BIO_TRACE *trace, int state, long result)
{
    if (trace != nullptr && trace->cb != nullptr)
        trace->cb(bio, R_BIO_get_type(bio), state, result, R_BIO_get_flags(bio), trace->data);
}

int r_bio_trace_ctrl(R_BIO_TRACE *trace, int cmd, void *ptr, int state, int (*name_fn)(int, int, char *), long *ret)
{
    switch (cmd) {
    case R_BIO_CTRL_SET_TRACE:
        // A null record switches tracing off. Otherwise the record is copied, so the caller's may
        // go away, but what its data field points to must stay valid while callbacks can run.
        if (ptr == nullptr) {
            trace->cb = nullptr;
            trace->data = nullptr;
        } else {
            *trace = *static_cast<const R_BIO_TRACE *>(ptr);
        }
        *ret = 1;
        return 1;
    case R_BIO_CTRL_GET_TRACE:
        if (ptr == nullptr) {
            *ret = 0;
            // 1 says the command was recognised, so the filter does not pass it on; the failure
            // itself is the 0 in *ret.
            return 1;
        }
        *static_cast<R_BIO_TRACE *>(ptr) = *trace;
        *ret = 1;
        return 1;
    case R_BIO_CTRL_STATE_NAME: {
        R_BIO_STATE_NAME *name = static_cast<R_BIO_STATE_NAME *>(ptr);
        *ret = name == nullptr || name_fn == nullptr ? 0 : name_fn(state, name->size, name->buffer);
        return 1;
    }
    default: return 0;
    }
}

int r_bio_state_name(int state, int size, char *buffer)
{
    const char *suffix = "";
    // The first match wins: a state with both the read and the write bit is named as a read.
    if ((state & R_BIO_STATE_READ) != 0)
        suffix = " (read)";
    else if ((state & R_BIO_STATE_WRITE) != 0)
        suffix = " (write)";
    else if ((state & R_BIO_STATE_CTRL) != 0)
        suffix = " (ctrl)";
    // The tables hold bare states, so the direction bits that op_read and the like add are masked
    // off before the lookup.
    const char *name = find_name(kOpStates, state & ~(R_BIO_STATE_READ | R_BIO_STATE_WRITE | R_BIO_STATE_CTRL));
    if (name == nullptr)
        return 0;
    return write_cut(name, suffix, size, buffer);
}

int r_bio_der_state_name(int state, int size, char *buffer)
{
    const char *suffix = (state & R_BIO_STATE_READ) != 0 ? " (read)" : "";
    // Only the read bit is removed here; a state with another direction bit is looked up with that
    // bit still in it.
    const char *name = find_name(kDerStates, state & ~R_BIO_STATE_READ);
    if (name == nullptr)
        return 0;
    return write_cut(name, suffix, size, buffer);
}

}  // extern "C"
