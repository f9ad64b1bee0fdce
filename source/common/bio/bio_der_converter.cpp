// The "OP DER converter" filter: reads a whole BER encoding from the next
// stream and serves its DER form.
//
// The input is collected behind an added outer SEQUENCE of indefinite length,
// so that several top-level elements convert in one pass; the outer header
// is skipped when the result is served.

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_ber.h"
#include "source/common/bio/bio_int.h"

namespace {

const uint32_t kInitialInput = 256;
const uint32_t kGrowStep = 256;
// With less than this free, the buffer grows before the next read, so a read is offered at least
// 128 - 2 = 126 bytes.
const uint32_t kMinFree = 128;
/* The end-of-contents octets that close an indefinite length. */
const uint32_t kEndOfContents = 2;

// One conversion moves from INIT through BUFFERING to CONVERTED, and only RESTART leads back. The
// filter owns both input and der and takes them from the stream's R_MEM.
struct DerConverter {
    // Has to come first, because conv casts the R_BIO pointer straight to this struct.
    R_BIO_FILTER base;
    int state;
    unsigned char *input;
    uint32_t input_cap;
    uint32_t input_len;
    unsigned char *der;
    uint32_t der_len;
    uint32_t der_pos;
    R_BIO_TRACE trace;
};

DerConverter *conv(R_BIO *bio)
{
    return reinterpret_cast<DerConverter *>(bio);
}

// Clears the fields as well, so both RESTART and der_free can call it whether or not a result
// exists.
void free_der(DerConverter *c)
{
    if (c->der != nullptr)
        R_MEM_clear_free(c->base.bio.mem, c->der, c->der_len);
    c->der = nullptr;
    c->der_len = 0;
    c->der_pos = 0;
}

int der_free(R_BIO *bio)
{
    if (!r_bio_filter_release(bio))
        return 1;
    DerConverter *c = conv(bio);
    // The buffers go before the filter record, since their release still needs its mem pointer and
    // sizes.
    free_der(c);
    if (c->input != nullptr)
        R_MEM_clear_free(bio->mem, c->input, c->input_cap);
    r_bio_filter_destroy(bio, sizeof(DerConverter));
    return 1;
}

// Parses what was collected and keeps its DER form; false on malformed input.
bool convert(DerConverter *c)
{
    R_MEM *mem = c->base.bio.mem;
    // Close the added outer SEQUENCE with its end-of-contents (tag 0, length 0).
    const size_t eoc = r_der::encode_header(r_der::kUniversal, 0, 0, false, nullptr);
    if (c->input_cap - c->input_len < eoc)
        return false;  // reads always leave room for it
    c->input_len +=
        static_cast<uint32_t>(r_der::encode_header(r_der::kUniversal, 0, 0, false, c->input + c->input_len));

    R_BER_NODES *nodes = r_ber_nodes_new(mem);
    if (nodes == nullptr)
        return false;
    bool ok = false;
    size_t consumed = 0;
    uint32_t total = 0;
    // The added SEQUENCE has to be the single top-level node and use up all the input. A stray
    // end-of-contents in the data would close it early and leave bytes over, which fails here. The
    // last call yields the size of the DER form.
    if (r_ber_parse_nodes(nodes, c->input, c->input_len, &consumed) == R_BER_OK && consumed == c->input_len &&
        r_ber_nodes_count(nodes) > 0 && r_ber_nodes_at(nodes, 0)->next == nullptr &&
        r_ber_nodes_to_der(nodes, &total) == R_BER_OK && total >= 2) {
        void *out = nullptr;
        if (R_MEM_alloc(mem, total, &out) == R_ERROR_NONE) {
            uint32_t written = 0;
            R_BER_NODE header;
            std::memset(&header, 0, sizeof header);
            unsigned char *der = static_cast<unsigned char *>(out);
            // DER lengths are definite, so the outer header differs from the one that was added
            // and is read back to learn its size. For 200 content bytes it is 30 81 C8, giving
            // total 203 and der_pos 3.
            if (r_ber_nodes_write(r_ber_nodes_at(nodes, 0), der, &written, total) == R_BER_OK && written == total &&
                r_ber_read_header(&header, der, total) == R_BER_OK && header.hdr_len <= total) {
                // Ownership of the block passes to the filter only here; a failed write or header
                // check frees it instead.
                c->der = der;
                c->der_len = total;
                c->der_pos = header.hdr_len;
                ok = true;
            } else {
                R_MEM_clear_free(mem, der, total);
            }
        }
    }
    r_ber_nodes_free(nodes);
    return ok;
}

// Makes at most one read from the next stream per call and returns data only once that stream has
// ended and everything is converted.
int der_read_step(R_BIO *bio, void *buf, int len)
{
    DerConverter *c = conv(bio);
    R_BIO *next = c->base.next;
    if (buf == nullptr || len < 0)
        return -1;
    r_bio_clear_retry(bio);
    // The outer header goes in ahead of any data, so input_len starts past it.
    if (c->state == R_BIO_DER_STATE_INIT) {
        c->input_len = static_cast<uint32_t>(
            r_der::encode_header(r_der::kUniversal | r_der::kConstructed, r_der::kTagSequence, 0, true, c->input));
        c->state = R_BIO_DER_STATE_BUFFERING;
    }
    if (c->state == R_BIO_DER_STATE_BUFFERING) {
        // With 256 bytes allocated and 129 used, 127 are free, so the buffer grows to 512 and the
        // read below may take 512 - 129 - 2 = 381.
        if (c->input_cap - c->input_len < kMinFree) {
            if (c->input_cap > UINT32_MAX - kGrowStep)
                return -1;
            void *block = c->input;
            if (R_MEM_zrealloc(bio->mem, c->input_cap, c->input_cap + kGrowStep, &block) != R_ERROR_NONE)
                return -1;
            // The pointer and the capacity change together, and only after the reallocation
            // succeeded.
            c->input = static_cast<unsigned char *>(block);
            c->input_cap += kGrowStep;
        }
        // Keep room for the end-of-contents of the outer SEQUENCE.
        uint32_t room = c->input_cap - c->input_len - kEndOfContents;
        int n = R_BIO_read(next, c->input + c->input_len, room > INT32_MAX ? INT32_MAX : static_cast<int>(room));
        if (n > 0) {
            c->input_len += static_cast<uint32_t>(n);
            // Progress is still reported as a retry: no DER can be served before the whole
            // encoding is in, so the caller has to call again.
            r_bio_set_retry_read(bio);
            return -1;
        }
        // A return of 0, or a negative one with the EOC flag, ends the input and falls through to
        // the conversion. Other negative results pass on the next stream's retry flags.
        if (n < 0 && (R_BIO_get_flags(next) & R_BIO_FLAGS_EOC) == 0) {
            r_bio_copy_retry(bio, next);
            return -1;
        }
        // The retry flags were cleared on entry, so this -1 reads as a failure and not as a
        // request to wait.
        if (!convert(c))
            return -1;
        c->state = R_BIO_DER_STATE_CONVERTED;
    }
    // With der_len 203 and der_pos 3, reads of 150 bytes return 150, then 50, then 0 as the end of
    // the data.
    uint32_t left = c->der_len - c->der_pos;
    uint32_t n = static_cast<uint32_t>(len) < left ? static_cast<uint32_t>(len) : left;
    if (n != 0)
        std::memcpy(buf, c->der + c->der_pos, n);
    c->der_pos += n;
    return static_cast<int>(n);
}

int der_read(R_BIO *bio, void *buf, int len)
{
    DerConverter *c = conv(bio);
    r_bio_trace_enter(bio, &c->trace, c->state | R_BIO_STATE_READ);
    int ret = der_read_step(bio, buf, len);
    // The state is read again here, so the exit trace shows any change the step made.
    r_bio_trace_exit(bio, &c->trace, c->state | R_BIO_STATE_READ, ret);
    return ret;
}

long der_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    DerConverter *c = conv(bio);
    long ret = 0;
    // Trace commands are answered first and do not reach the next stream.
    if (r_bio_trace_ctrl(&c->trace, cmd, ptr, c->state, r_bio_der_state_name, &ret))
        return ret;
    switch (cmd) {
    case R_BIO_CTRL_GET_NEXT: return r_bio_ctrl_common(bio, cmd, num, ptr, c->base.next);
    // Restarts this filter alone; the next stream is not told. The input buffer is wiped but keeps
    // its grown size for the next encoding.
    case R_BIO_CTRL_RESTART:
        free_der(c);
        if (c->input != nullptr)
            std::memset(c->input, 0, c->input_cap);
        c->input_len = 0;
        c->state = R_BIO_DER_STATE_INIT;
        return 1;
    default: return R_BIO_ctrl(c->base.next, cmd, num, ptr);
    }
}

// The null entries are write, puts and gets: this filter only reads.
const R_BIO_METHOD kDerConverterMethod = {
    0x224, "OP DER converter", der_free, nullptr, der_read, nullptr, nullptr, der_ctrl,
};

}  // namespace

extern "C" int r_bio_new_der_converter(R_MEM *mem, uint32_t flags, R_BIO *next, R_BIO **out)
{
    if (next == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_BIO *bio = nullptr;
    int st = r_bio_filter_new(mem, sizeof(DerConverter), &kDerConverterMethod, 0, next, &bio);
    if (st != R_ERROR_NONE)
        return st;
    DerConverter *c = conv(bio);
    void *block = nullptr;
    st = R_MEM_zalloc(bio->mem, kInitialInput, &block);
    if (st != R_ERROR_NONE) {
        // Nothing of the failed filter is kept; the next stream is untouched.
        r_bio_filter_destroy(bio, sizeof(DerConverter));
        return st;
    }
    c->input = static_cast<unsigned char *>(block);
    c->input_cap = kInitialInput;
    c->state = R_BIO_DER_STATE_INIT;
    // The extra reference is taken last, so the error returns above have none to give back.
    if ((flags & R_BIO_FILTER_REF_NEXT) != 0)
        r_bio_up_ref(next);
    *out = bio;
    return R_ERROR_NONE;
}
