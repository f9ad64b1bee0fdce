// Streaming decoding with the ASN.1 program machine: input arrives in pieces
// (from a byte stream), content leaves in pieces (into the caller's buffer).
//
// The pieces of one element are collected until the element is complete;
// only then is it parsed and the program run, so that a program never sees
// a tree that later input would change. How far the element has arrived is
// followed by an incremental scan of its headers, so each byte is looked at
// once however small the pieces are.
#include <string.h>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_asn1_prog.h"

namespace {

bool is_eoc_header(const R_BER_NODE &h)
{
    return h.tag == 0 && (h.form & (R_BER_FORM_CLASS | R_BER_FORM_CONSTRUCTED)) == 0 &&
           (h.form & R_BER_FORM_INDEFINITE) == 0 && h.length == 0;
}

// Continues the scan of the collected input. Returns 0 with *end set when
// the first element is complete, 2 when more input is needed, or a node
// layer status for malformed input.
int scan_element(R_ASN1_CODER *ctx, uint32_t *end)
{
    for (;;) {
        const uint32_t pos = ctx->scan_pos;
        if (pos >= ctx->slen)
            return R_BER_SHORT;
        R_BER_NODE h;
        memset(&h, 0, sizeof(h));
        int st = r_ber_read_header(&h, ctx->sbuf + pos, ctx->slen - pos);
        if (st != R_BER_OK)
            return st;
        if (is_eoc_header(h)) {
            if (ctx->scan_open == 0)
                return R_BER_STRAY_EOC;
            ctx->scan_open--;
            ctx->scan_pos = pos + h.hdr_len;
        } else if (h.form & R_BER_FORM_INDEFINITE) {
            if ((h.form & R_BER_FORM_CONSTRUCTED) == 0)
                return R_BER_INDEF_PRIM;
            if (ctx->scan_open >= R_BER_MAX_DEPTH)
                return R_BER_TOO_DEEP;
            ctx->scan_open++;
            ctx->scan_pos = pos + h.hdr_len;
            continue;
        } else {
            const uint64_t next = (uint64_t)pos + h.hdr_len + h.length;
            if (next > ctx->slen)
                return R_BER_SHORT;
            ctx->scan_pos = (uint32_t)next;
        }
        if (ctx->scan_open == 0) {
            *end = ctx->scan_pos;
            return R_BER_OK;
        }
    }
}

int collect(R_ASN1_CODER *ctx, const unsigned char *data, size_t length)
{
    if (length == 0)
        return 0;
    if (length > UINT32_MAX - ctx->slen)
        return R_ERROR_BAD_LENGTH;
    const uint32_t need = ctx->slen + (uint32_t)length;
    if (need > ctx->scap) {
        uint32_t cap = ctx->scap < 256 ? 256 : ctx->scap;
        while (cap < need)
            cap = cap > UINT32_MAX / 2 ? need : cap * 2;
        void *p = ctx->sbuf;
        int st = p == nullptr ? R_MEM_alloc(ctx->mem, cap, &p) : R_MEM_realloc(ctx->mem, ctx->scap, cap, &p);
        if (st != 0)
            return R_ERROR_ALLOC_FAILURE;
        ctx->sbuf = static_cast<unsigned char *>(p);
        ctx->scap = cap;
    }
    memcpy(ctx->sbuf + ctx->slen, data, length);
    ctx->slen = need;
    return 0;
}

// ---- streaming output ----

struct Writer {
    R_ASN1_CODER *ctx;
    unsigned char *out;
    uint32_t size;
    uint32_t pos;
    bool finished;
};

// The current node and its ancestors may still grow while the program runs.
bool is_open(const Writer &w, const R_BER_NODE *n)
{
    if (w.finished)
        return false;
    for (const R_BER_NODE *c = r_asn1_coder_current(w.ctx); c != nullptr; c = c->parent)
        if (c == n)
            return true;
    return false;
}

uint32_t room(const Writer &w)
{
    return w.size - w.pos;
}

// Writes what of the node is complete. 0 when the node is written whole,
// 2 when the output is full, 14 when the node waits for the program.
int write_node(Writer &w, R_BER_NODE *n)
{
    if (n->state & R_BER_STATE_CONSUMED)
        return 0;
    const bool container = (n->form & (R_BER_FORM_CONSTRUCTED | R_BER_FORM_WRAPPER)) != 0;
    const bool indefinite = (n->form & R_BER_FORM_INDEFINITE) != 0;
    const bool pre_encoded = (n->form & R_BER_FORM_PREENCODED) != 0;
    if ((n->state & R_BER_STATE_HDR_WRITTEN) == 0) {
        if (!pre_encoded) {
            if (!indefinite) {
                // a definite length is known only once the element is closed
                if (container && is_open(w, n))
                    return 14;
                R_BER_NODE *next = n->next;
                n->next = nullptr;
                r_ber_nodes_compute_lengths(n);
                n->next = next;
            } else {
                n->hdr_len = (uint8_t)r_ber_header_size(n->tag, 0, 1);
            }
            const bool prefix = (n->state & R_BER_STATE_PREFIX) != 0 && n->length != 0;
            if (room(w) < (uint32_t)n->hdr_len + (prefix ? 1 : 0))
                return 2;
            w.pos += r_ber_header_encode(n, w.out + w.pos);
            if (prefix)
                w.out[w.pos++] = n->prefix;
        }
        n->state |= R_BER_STATE_HDR_WRITTEN;
        n->written = 0;
    }
    if (container && n->child != nullptr) {
        for (R_BER_NODE *c = n->child; c != nullptr; c = c->next) {
            int st = write_node(w, c);
            if (st != 0)
                return st;
        }
    } else if (pre_encoded && (n->state & R_BER_STATE_OWNED) && n->total != 0) {
        // streamed pieces: write what is held, keep the rest at the front
        const uint32_t k = n->pending < room(w) ? n->pending : room(w);
        memcpy(w.out + w.pos, n->content, k);
        memmove(n->content, n->content + k, n->pending - k);
        w.pos += k;
        n->pending -= k;
        n->written += k;
        if (n->pending != 0)
            return 2;
        if (is_open(w, n))
            return 14;
    } else {
        const uint32_t body = n->length - ((n->state & R_BER_STATE_PREFIX) && n->length != 0 ? 1 : 0);
        const uint32_t left = body - n->written;
        const uint32_t k = left < room(w) ? left : room(w);
        if (k > 0) {
            if (n->content != nullptr)
                memcpy(w.out + w.pos, n->content + n->written, k);
            else
                memset(w.out + w.pos, 0, k);
        }
        w.pos += k;
        n->written += k;
        if (n->written < body)
            return 2;
    }
    if (container && is_open(w, n))
        return 14;
    if (indefinite) {
        if (room(w) < 2)
            return 2;
        w.out[w.pos++] = 0;
        w.out[w.pos++] = 0;
    }
    n->state |= R_BER_STATE_CONSUMED;
    return 0;
}

}  // namespace

extern "C" {

int r_asn1_stream_encode(R_ASN1_CODER **holder, const uint32_t *program, void *arg, unsigned char *out, size_t *length,
                         size_t size, R_MEM *mem)
{
    if (length == nullptr || (out == nullptr && size != 0))
        return R_ERROR_NULL_ARG;
    R_ASN1_CODER tmp;
    R_ASN1_CODER *ctx = holder != nullptr ? *holder : nullptr;
    const bool temporary = ctx == nullptr;
    if (temporary) {
        int st = r_asn1_coder_init(&tmp, mem, r_asn1_encode_types(), r_asn1_encode_opcodes());
        if (st != 0)
            return st;
        r_asn1_coder_set_node_cb(&tmp, r_asn1_default_node_cb());
        ctx = &tmp;
    }
    *length = 0;
    int st = 0;
    if (program != nullptr)
        st = r_asn1_load_program(ctx, program);
    if (st == 0 && ctx->program == nullptr)
        st = R_ERROR_NULL_ARG;
    int run = 0;
    if (st == 0 && (ctx->flags & R_ASN1_FLAG_NO_PROGRAM) == 0) {
        run = r_asn1_stream_run(ctx, arg);
        // waiting for input or room is no failure of the run
        if (run != 0 && run != R_ERROR_IO && run != R_ERROR_BUFFER_TOO_SMALL)
            st = run;
    }
    if (st == 0) {
        Writer w = {ctx, out, size > UINT32_MAX ? UINT32_MAX : (uint32_t)size, 0,
                    run == 0 && r_asn1_coder_finished(ctx) != 0};
        int ws = 0;
        for (R_BER_NODE *top = r_ber_nodes_at(ctx->nodes, 0); top != nullptr && ws == 0; top = top->next)
            ws = write_node(w, top);
        *length = w.pos;
        if (ws == 2)
            st = R_ERROR_BUFFER_TOO_SMALL;
        else if (ws == 14)
            st = R_ERROR_IO;
        else if (ws != 0)
            st = R_ERROR_FAILED;
        else if (run != 0)
            st = run;
    }
    if (temporary)
        r_asn1_coder_free(&tmp);
    return st;
}

int r_asn1_coder_finished(const R_ASN1_CODER *ctx)
{
    if (ctx == nullptr || ctx->program == nullptr || ctx->pc >= ctx->prog_len)
        return 1;
    const uint32_t w = ctx->program[ctx->pc];
    return w == 0 || (w & 0xff) == 0x01;
}

int r_asn1_stream_run(R_ASN1_CODER *ctx, void *arg)
{
    if (ctx == nullptr || ctx->program == nullptr)
        return R_ERROR_NULL_ARG;
    ctx->arg = arg;
    int status = 0;
    for (;;) {
        if (ctx->pc >= ctx->prog_len)
            return R_ERROR_FAILED;
        const uint32_t at = ctx->pc;
        const uint32_t w = ctx->program[ctx->pc++];
        if (w == 0) {
            ctx->pc = at;
            return status;
        }
        const int sub = (int)(w & 0xf), op = (int)((w >> 4) & 0xf);
        const int a = (int)((w >> 8) & 0xff), b = (int)((w >> 16) & 0xff), c = (int)(w >> 24);
        const bool trace = (ctx->flags & R_ASN1_FLAG_TRACE) && ctx->cb != nullptr;
        if (trace)
            ctx->cb(ctx, arg, ctx->regs, R_ASN1_CB_TRACE, 0, 0);
        status = ctx->opcodes[op](ctx, sub, a, b, c);
        if (trace)
            ctx->cb(ctx, arg, ctx->regs, R_ASN1_CB_TRACE, 1, status);
        if (status == R_ERROR_IO || status == R_ERROR_BUFFER_TOO_SMALL) {
            ctx->pc = at;
            return status;
        }
        if ((w & 0xff) == 0x01) {
            ctx->pc = at;
            return status;
        }
        if (status > 0)
            return status;
        if ((w & 0xff) == 0x02)
            return 0;
    }
}

void r_asn1_stream_clear(R_ASN1_CODER *ctx)
{
    if (ctx == nullptr)
        return;
    if (ctx->sbuf != nullptr)
        memset(ctx->sbuf, 0, ctx->slen);
    ctx->slen = 0;
    ctx->scan_pos = 0;
    ctx->scan_open = 0;
    ctx->sparsed = 0;
    if (ctx->nodes != nullptr)
        ctx->ops->nodes_free(ctx->nodes);
    ctx->nodes = ctx->ops->nodes_new(ctx->mem);
    ctx->cur = -1;
}

int r_asn1_stream_decode(R_ASN1_CODER **holder, const uint32_t *program, void *arg, const unsigned char *data,
                         size_t length, size_t *consumed, R_MEM *mem)
{
    if (data == nullptr && length != 0)
        return R_ERROR_NULL_ARG;
    R_ASN1_CODER tmp;
    R_ASN1_CODER *ctx = holder != nullptr ? *holder : nullptr;
    const bool temporary = ctx == nullptr;
    if (temporary) {
        int st = r_asn1_coder_init(&tmp, mem, r_asn1_encode_types(), r_asn1_encode_opcodes());
        if (st != 0)
            return st;
        r_asn1_coder_set_node_cb(&tmp, r_asn1_default_node_cb());
        ctx = &tmp;
    }
    if (consumed != nullptr)
        *consumed = 0;
    int st = 0;
    if (program != nullptr)
        st = r_asn1_load_program(ctx, program);
    if (st == 0 && ctx->program == nullptr)
        st = R_ERROR_NULL_ARG;
    if (st == 0 && !ctx->sparsed) {
        const uint32_t before = ctx->slen;
        st = collect(ctx, data, length);
        uint32_t end = 0;
        int scan = st == 0 ? scan_element(ctx, &end) : R_BER_OK;
        if (st != 0) {
            // nothing taken
        } else if (scan == R_BER_SHORT) {
            if (consumed != nullptr)
                *consumed = length;
            st = R_ERROR_IO;
        } else if (scan != R_BER_OK) {
            st = R_ERROR_FAILED;
        } else {
            // bytes past the element stay with the caller
            if (consumed != nullptr)
                *consumed = end - before;
            ctx->slen = end;
            size_t used = 0;
            if (r_ber_parse_nodes(ctx->nodes, ctx->sbuf, end, &used) != R_BER_OK || used != end ||
                r_ber_nodes_count(ctx->nodes) == 0) {
                st = R_ERROR_FAILED;
            } else {
                ctx->sparsed = 1;
                ctx->cur = 0;
                // the collected input is reused for the next element, so
                // what the program stores is copied
                ctx->flags &= ~(uint32_t)R_ASN1_FLAG_REFERENCE;
            }
        }
    }
    if (st == 0)
        st = r_asn1_stream_run(ctx, arg);
    if (temporary)
        r_asn1_coder_free(&tmp);
    return st;
}

}  // extern "C"
