// The "OP" filter: a streaming ASN.1 coder between a caller and the next
// stream. Reading, the filter consumes an encoding from the next stream and
// hands the caller the content that the program delivers; writing, the
// caller's bytes become the content of the encoding the program builds,
// which goes to the next stream.
//
// The program tells the filter where it stands with signals: 0x1000 ends a
// part (header, content, trailer), and the filter moves to its next state.

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "source/common/bio/bio_int.h"

namespace {

const uint32_t kStageSize = 128;
const uint32_t kMinStaged = 10;
const uint32_t kPartComplete = 0x1000;
const uint32_t kSignals = 0x7000;
// Rounds of one call that make no progress on input before it gives up
// with the retry flag (a program that only signals).
const int kMaxIdleRounds = 64;

struct OpFilter {
    R_BIO_FILTER base;
    int state;
    R_ASN1_CODER *coder;
    const uint32_t *program;
    int program_pending;
    R_ITEM_LIST *list;
    unsigned char stage[kStageSize];
    uint64_t fill;
    uint64_t used;
    int latch;
    int need_input;
    R_BIO_TRACE trace;
};

OpFilter *op(R_BIO *bio)
{
    return reinterpret_cast<OpFilter *>(bio);
}

uint32_t take_signals(OpFilter *f)
{
    uint32_t flags = 0;
    r_asn1_coder_toggle_flags(f->coder, &flags, 0);
    r_asn1_coder_toggle_flags(f->coder, nullptr, flags & kSignals);
    return flags & kSignals;
}

const uint32_t *program_once(OpFilter *f)
{
    const uint32_t *p = f->program_pending ? f->program : nullptr;
    f->program_pending = 0;
    return p;
}

int32_t item_len(OpFilter *f, int id, int sub_id)
{
    R_ITEM_RECORD *rec = nullptr;
    return r_item_list_find(f->list, id, sub_id, nullptr, &rec, 0) == 0 ? rec->len : -1;
}

int op_free(R_BIO *bio)
{
    if (!r_bio_filter_release(bio))
        return 1;
    OpFilter *f = op(bio);
    r_asn1_coder_free(f->coder);
    r_bio_filter_destroy(bio, sizeof(OpFilter));
    return 1;
}

/* ---- reading ---- */

int op_read_step(R_BIO *bio, unsigned char *buf, int len)
{
    OpFilter *f = op(bio);
    R_BIO *next = f->base.next;
    if (buf == nullptr || len < 0)
        return -1;
    if (f->state == R_BIO_OP_STATE_INIT) {
        f->program_pending = 1;
        f->state = R_BIO_OP_STATE_READ_HEADER;
    }
    if (f->state < R_BIO_OP_STATE_READ_HEADER || f->state > R_BIO_OP_STATE_READ_TRAILER)
        return -1;
    r_bio_clear_retry(bio);
    for (int idle = 0; idle < kMaxIdleRounds;) {
        bool last = false;
        if (!f->latch) {
            int n = f->fill < kStageSize ? R_BIO_read(next, f->stage + f->fill, (int)(kStageSize - f->fill)) : 1;
            if (f->fill < kStageSize && n > 0) {
                f->fill += (uint64_t)n;
                if (f->fill < kMinStaged) {
                    r_bio_set_retry_read(bio);
                    return -1;
                }
            } else if (n == 0) {
                if (f->fill == 0) {
                    if (f->need_input)
                        return -1;  // the encoding ends before its structure
                    return 0;
                }
                last = true;
            } else if (n < 0) {
                r_bio_copy_retry(bio, next);
                if ((R_BIO_get_flags(next) & R_BIO_FLAGS_EOC) != 0)
                    R_BIO_set_flags(bio, R_BIO_get_flags(bio) | R_BIO_FLAGS_SHOULD_RETRY);
                return -1;
            }
        }
        if (r_item_list_add(f->list, 1, 16, 0, buf, 0, R_ITEM_REPLACE) != 0 ||
            r_item_list_add(f->list, 1, 17, 0, nullptr, len, R_ITEM_REPLACE) != 0)
            return -1;
        size_t consumed = 0;
        const int st =
            r_asn1_stream_decode(&f->coder, program_once(f), f->list, f->stage, (size_t)f->fill, &consumed, nullptr);
        if (consumed > f->fill)
            return -1;
        std::memmove(f->stage, f->stage + consumed, (size_t)(f->fill - consumed));
        f->fill -= consumed;
        const int32_t delivered = item_len(f, 1, 16);
        const bool finished = st == 0 && r_asn1_coder_finished(f->coder);
        if (take_signals(f) & kPartComplete) {
            R_BIO_set_flags(bio, R_BIO_get_flags(bio) | R_BIO_FLAGS_EOC);
            if (f->state < R_BIO_OP_STATE_READ_TRAILER)
                f->state++;
        }
        if (st == R_ERROR_BUFFER_TOO_SMALL) {
            f->latch = 1;
            f->need_input = 0;
        } else if (st == R_ERROR_IO) {
            f->latch = 0;
            f->need_input = 1;
        } else if (st == 0) {
            f->latch = finished ? 0 : 1;
            f->need_input = 0;
        } else {
            return -1;
        }
        if (delivered < 0 || delivered > len)
            return -1;
        if (delivered > 0)
            return delivered;
        if (finished) {
            R_BIO_set_flags(bio, R_BIO_get_flags(bio) | R_BIO_FLAGS_EOC);
            return 0;
        }
        if (st == R_ERROR_IO) {
            if (last)
                return -1;  // the encoding ends before its structure
            if (consumed == 0) {
                r_bio_set_retry_read(bio);
                return -1;
            }
            continue;  // input was taken: read on
        }
        idle++;
    }
    r_bio_set_retry_read(bio);
    return -1;
}

int op_read(R_BIO *bio, void *buf, int len)
{
    OpFilter *f = op(bio);
    r_bio_trace_enter(bio, &f->trace, f->state | R_BIO_STATE_READ);
    int ret = op_read_step(bio, static_cast<unsigned char *>(buf), len);
    r_bio_trace_exit(bio, &f->trace, f->state | R_BIO_STATE_READ, ret);
    return ret;
}

/* ---- writing ---- */

// Writes staged output to the next stream; false when some stays staged.
bool flush_stage(R_BIO *bio)
{
    OpFilter *f = op(bio);
    while (f->used < f->fill) {
        int n = R_BIO_write(f->base.next, f->stage + f->used, (int)(f->fill - f->used));
        if (n <= 0) {
            r_bio_copy_retry(bio, f->base.next);
            return false;
        }
        f->used += (uint64_t)n;
    }
    f->fill = f->used = 0;
    return true;
}

// One run of the coder (or, with drain, only its writer) into the free part
// of the staging buffer.
int encode_once(OpFilter *f, bool drain)
{
    if (drain)
        r_asn1_coder_toggle_flags(f->coder, nullptr, R_ASN1_FLAG_NO_PROGRAM);
    size_t n = 0;
    int st = r_asn1_stream_encode(&f->coder, drain ? nullptr : program_once(f), f->list, f->stage + f->fill, &n,
                                  (size_t)(kStageSize - f->fill), nullptr);
    if (drain)
        r_asn1_coder_toggle_flags(f->coder, nullptr, R_ASN1_FLAG_NO_PROGRAM);
    f->fill += n;
    return st;
}

// Runs the coder once with the given input and then writes its output,
// draining as long as the staging buffer fills. 0, 1 when the next stream
// holds back output, -1 on failure.
int encode_and_flush(R_BIO *bio, bool drain_only)
{
    OpFilter *f = op(bio);
    int st = encode_once(f, drain_only);
    // every round with an empty staging buffer writes at least one header
    // or content byte, so this ends with the output
    while (st == R_ERROR_BUFFER_TOO_SMALL) {
        if (!flush_stage(bio))
            return 1;
        st = encode_once(f, true);
    }
    if (st != 0 && st != R_ERROR_IO)
        return -1;
    return flush_stage(bio) ? 0 : 1;
}

int op_write_step(R_BIO *bio, const unsigned char *data, int len)
{
    OpFilter *f = op(bio);
    if (data == nullptr || len < 0)
        return -1;
    if (f->state == R_BIO_OP_STATE_INIT) {
        f->program_pending = 1;
        f->state = R_BIO_OP_STATE_WRITE_HEADER;
    }
    if (f->state < R_BIO_OP_STATE_WRITE_HEADER || f->state > R_BIO_OP_STATE_WRITE_TRAILER)
        return -1;
    r_bio_clear_retry(bio);
    // what the next stream refused last time goes first
    if (!flush_stage(bio))
        return -1;
    if (f->state == R_BIO_OP_STATE_WRITE_CONTENT) {
        if (len == 0)
            return 0;
        if (r_item_list_add(f->list, 1, 16, 0, data, len, R_ITEM_REPLACE) != 0)
            return -1;
    } else {
        r_item_list_remove(f->list, 1, 16);
    }
    const int st = encode_and_flush(bio, false);
    const bool taken = f->state == R_BIO_OP_STATE_WRITE_CONTENT && item_len(f, 1, 16) == 0;
    if (take_signals(f) & kPartComplete) {
        R_BIO_set_flags(bio, R_BIO_get_flags(bio) | R_BIO_FLAGS_EOC);
        if (f->state < R_BIO_OP_STATE_WRITE_TRAILER)
            f->state++;
        if (!taken) {
            // the caller repeats the call in the new state
            R_BIO_set_flags(bio, R_BIO_get_flags(bio) | R_BIO_FLAGS_WRITE | R_BIO_FLAGS_SHOULD_RETRY);
            return -1;
        }
    }
    if (st < 0)
        return -1;
    if (taken)
        return len;  // output the next stream held back stays staged
    if (st > 0)
        return -1;
    R_BIO_set_flags(bio, R_BIO_get_flags(bio) | R_BIO_FLAGS_WRITE | R_BIO_FLAGS_SHOULD_RETRY);
    return -1;
}

int op_write(R_BIO *bio, const void *data, int len)
{
    OpFilter *f = op(bio);
    r_bio_trace_enter(bio, &f->trace, f->state | R_BIO_STATE_WRITE);
    int ret = op_write_step(bio, static_cast<const unsigned char *>(data), len);
    r_bio_trace_exit(bio, &f->trace, f->state | R_BIO_STATE_WRITE, ret);
    return ret;
}

// Control 151: the end of the caller's content. The program runs on without
// input (an empty piece) until it finishes, and the rest of the encoding is
// written. 1 when done, 0 when the next stream holds output back, -1 on
// failure.
long op_finish_write(R_BIO *bio)
{
    OpFilter *f = op(bio);
    if (f->state < R_BIO_OP_STATE_WRITE_HEADER || f->state > R_BIO_OP_STATE_WRITE_TRAILER)
        return -1;
    if (!flush_stage(bio))
        return 0;
    for (int rounds = 0; rounds < kMaxIdleRounds; rounds++) {
        if (r_asn1_coder_finished(f->coder) && f->coder->program != nullptr) {
            int st = encode_and_flush(bio, true);
            if (st != 0)
                return st > 0 ? 0 : -1;
            R_BIO_set_flags(bio, R_BIO_get_flags(bio) | R_BIO_FLAGS_EOC);
            return R_BIO_ctrl(f->base.next, R_BIO_CTRL_FLUSH, 0, nullptr) > 0 ? 1 : 0;
        }
        if (r_item_list_add(f->list, 1, 16, 0, nullptr, 0, R_ITEM_REPLACE) != 0)
            return -1;
        int st = encode_and_flush(bio, false);
        if (take_signals(f) & kPartComplete) {
            R_BIO_set_flags(bio, R_BIO_get_flags(bio) | R_BIO_FLAGS_EOC);
            if (f->state < R_BIO_OP_STATE_WRITE_TRAILER)
                f->state++;
        }
        if (st < 0)
            return -1;
        if (st > 0)
            return 0;
    }
    return -1;
}

// Control 11: staged output to the next stream, which is then flushed.
long op_flush(R_BIO *bio)
{
    OpFilter *f = op(bio);
    if (f->fill == f->used)
        return 0;
    const uint64_t before = f->used;
    const bool all = flush_stage(bio);
    if (!all && f->used == before)
        return 0;
    return R_BIO_ctrl(f->base.next, R_BIO_CTRL_FLUSH, 0, nullptr);
}

long op_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    OpFilter *f = op(bio);
    r_bio_trace_enter(bio, &f->trace, f->state | R_BIO_STATE_CTRL);
    long ret = 0;
    if (!r_bio_trace_ctrl(&f->trace, cmd, ptr, f->state, r_bio_state_name, &ret)) {
        switch (cmd) {
        case R_BIO_CTRL_FLUSH: ret = op_flush(bio); break;
        case R_BIO_CTRL_READ_AHEAD: {
            // drive reading through the header
            unsigned char none = 0;
            ret = 1;
            for (int i = 0; i < kMaxIdleRounds && f->state <= R_BIO_OP_STATE_READ_HEADER; i++) {
                if (op_read_step(bio, &none, 0) < 0 && (R_BIO_get_flags(bio) & R_BIO_FLAGS_SHOULD_RETRY) == 0) {
                    ret = -1;
                    break;
                }
                if ((R_BIO_get_flags(bio) & R_BIO_FLAGS_SHOULD_RETRY) != 0 && f->state <= R_BIO_OP_STATE_READ_HEADER &&
                    f->need_input)
                    break;
            }
            if (ret == 1 && f->state <= R_BIO_OP_STATE_READ_HEADER)
                ret = 0;
            break;
        }
        case R_BIO_CTRL_FINISH: ret = op_finish_write(bio); break;
        case 146:
        case 148:
        case R_BIO_CTRL_RESTART: ret = -1; break;
        default: ret = r_bio_ctrl_common(bio, cmd, num, ptr, f->base.next); break;
        }
    }
    r_bio_trace_exit(bio, &f->trace, f->state | R_BIO_STATE_CTRL, ret);
    return ret;
}

const R_BIO_METHOD kOpMethod = {
    0x224, "OP", op_free, op_write, op_read, nullptr, nullptr, op_ctrl,
};

}  // namespace

extern "C" int r_bio_new_op(R_MEM *mem, uint32_t flags, R_ITEM_LIST *list, const uint32_t *program, R_BIO *next,
                            R_BIO **out)
{
    if (list == nullptr || program == nullptr || next == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_BIO *bio = nullptr;
    int st = r_bio_filter_new(mem, sizeof(OpFilter), &kOpMethod, 0, next, &bio);
    if (st != R_ERROR_NONE)
        return st;
    OpFilter *f = op(bio);
    f->coder = r_asn1_stream_new(bio->mem);
    if (f->coder == nullptr) {
        // nothing of the failed filter is kept; the next stream is untouched
        r_bio_filter_destroy(bio, sizeof(OpFilter));
        return R_ERROR_ALLOC_FAILURE;
    }
    r_asn1_coder_set_node_cb(f->coder, r_asn1_default_node_cb());
    f->program = program;
    f->list = list;
    f->state = R_BIO_OP_STATE_INIT;
    if ((flags & R_BIO_FILTER_REF_NEXT) != 0)
        r_bio_up_ref(next);
    *out = bio;
    return R_ERROR_NONE;
}
