// The ASN.1 program machine: loader, run loop, the opcode handlers of the
// decoder and the encoder, and the standard node callback over item lists.
#include <limits.h>
#include <string.h>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_asn1_prog.h"

namespace {

// Interprets programs of 32-bit words that walk parsed ASN.1 nodes or build new ones.
// r_asn1_load_program finds the labels and sizes the node slots, then r_asn1_run splits each word
// into opcode, variant and three operand bytes and calls the handler from the coder's table. The
// handlers share the coder's state: the current node, sixteen registers, slots, the program
// counter and the attach mode. Values pass between nodes and the caller's item list through the
// node callback. A coder is initialised first, then given its callback and flags, run, and finally
// freed; encoding computes lengths and writes after the program has ended.
int operand(const R_ASN1_CODER *ctx, int v)
{
    // Bit 0x80 marks a register and the low four bits its number: 0x84 reads regs[4], while 0x20
    // is the value 32. Immediate operands therefore end at 127, and a larger value must first be
    // loaded into a register.
    return (v & 0x80) ? ctx->regs[v & 0x0f] : v;
}

bool is_reg(int v)
{
    // Handlers that deliver results ask this before writing: an operand that is no register either
    // means that the result is not wanted or is an error.
    return (v & 0x80) != 0;
}

int label_of(int b, int c)
{
    // Joins two operand bytes to a plain 16-bit number without any register meaning. The number
    // 512 is b = 0 and c = 2.
    return b | (c << 8);
}

R_BER_NODE *current(R_ASN1_CODER *ctx)
{
    // The index is -1 after a reset, until input is parsed or the first node is built.
    if (ctx->cur < 0)
        return nullptr;
    return ctx->ops->node_at(ctx->nodes, ctx->cur);
}

bool is_eoc(const R_BER_NODE *n)
{
    // In BER the octets 00 00 close an element of indefinite length: universal class, tag 0,
    // primitive, length 0.
    return n->tag == 0 && (n->form & (R_BER_FORM_CLASS | R_BER_FORM_CONSTRUCTED)) == 0 && n->length == 0;
}

int unsupported(R_ASN1_CODER *, int, int, int, int)
{
    // Fills the free entries of the opcode tables, so the run loop can index them with any
    // four-bit opcode.
    return R_ERROR_NOT_SUPPORTED;
}

/* ---- opcode 0: status ---- */
int op_status(R_ASN1_CODER *ctx, int sub, int a, int b, int c)
{
    // Two operand bytes make the status. For 10001 they are b = 17 and c = 39, as 17 + 256 * 39 =
    // 10001. Both bytes must stay below 128 to count as immediates.
    const int value = operand(ctx, b) + 256 * operand(ctx, c);
    // This variant reports to the caller through the flags and lets the program go on; bits are
    // only added here.
    if (sub == 2) {
        ctx->flags |= (uint32_t)value;
        return 0;
    }
    return value;
}

/* ---- opcode 1: node slots and walks ---- */
int op_node(R_ASN1_CODER *ctx, int sub, int a, int b, int c)
{
    switch (sub) {
    case 0: {
        const uint32_t slot = (uint32_t)label_of(b, c);
        // The loader sized the slots from the save instructions in the program, so this catches a
        // number that lies outside them.
        if (slot >= ctx->nslots)
            return R_ERROR_BAD_VALUE;
        ctx->slots[slot] = ctx->cur;
        return 0;
    }
    case 1:
    case 2:
    case 3: {
        // The attach mode set here applies to the next node built: variant 1 makes it a child of
        // the current node, variant 2 a sibling. Variant 3 only goes back to a saved node.
        if (sub == 1)
            ctx->attach = 1;
        else if (sub == 2)
            ctx->attach = 0;
        const int slot = operand(ctx, a);
        // Slot 0 means "stay at the current node", so a program that wants to return somewhere has
        // to save in slot 1 or higher.
        if (slot != 0) {
            if (slot < 0 || (uint32_t)slot >= ctx->nslots)
                return R_ERROR_BAD_VALUE;
            ctx->cur = ctx->slots[slot];
        }
        return 0;
    }
    case 8:
    case 9:
    case 10: {
        R_BER_NODE *n = current(ctx);
        if (n == nullptr)
            return R_ERROR_NOT_FOUND;
        const int want = operand(ctx, b);
        int done = 0;
        while (done < want) {
            // Variant 8 goes down to the first child, 9 up to the parent and 10 on to the next
            // sibling. Going down by 2 thus reaches the first child of the first child.
            R_BER_NODE *q = sub == 8 ? n->child : sub == 9 ? n->parent : n->next;
            // an end-of-contents marker closes its container: it is no element
            if (q != nullptr && sub != 9 && is_eoc(q))
                q = nullptr;
            if (q == nullptr)
                break;
            // The node being left forgets how much of it was delivered or is still waiting, so a
            // later visit starts at its first octet.
            if (sub == 10)
                n->pending = n->written = 0;
            n = q;
            done++;
        }
        // The current node moves as far as the walk got, even when it ends early. The function is
        // called by name because its entry in the decoder's table is null.
        ctx->cur = r_ber_nodes_index_of(ctx->nodes, n);
        // With a register the walk does not fail: it reports the steps made. Loops use this, as a
        // step to the next sibling gives 1 while there is one and 0 at the end.
        if (is_reg(a)) {
            ctx->regs[a & 0x0f] = done;
            return 0;
        }
        if (done == want)
            return 0;
        // A container that shows no children may still get them while input
        // arrives: that is "more data", not "absent".
        if (sub == 8 && (n->form & (R_BER_FORM_CONSTRUCTED | R_BER_FORM_INDEFINITE)) != 0)
            return R_ERROR_IO;
        return R_ERROR_NOT_FOUND;
    }
    default: return R_ERROR_BAD_VALUE;
    }
}

int op_label(R_ASN1_CODER *, int, int, int, int)
{
    // Nothing to do at run time, since the loader has already noted the position.
    return 0;
}

/* ---- opcode 3: build (encoder) ---- */
const unsigned char k_true = 0xff;
// DER writes TRUE as the single octet ff and FALSE as 00.
const unsigned char k_false = 0x00;

int append_node(R_ASN1_CODER *ctx)
{
    int idx = -1;
    if (r_asn1_node_alloc(ctx->nodes, &idx) != R_BER_OK)
        return R_ERROR_ALLOC_FAILURE;
    R_BER_NODE *n = &ctx->nodes->nodes[idx];
    n->mem = ctx->mem;
    R_BER_NODE *cur = current(ctx);
    // Without a current node the new one becomes the root at index 0, where r_asn1_encode_output
    // begins.
    if (cur != nullptr) {
        if (ctx->attach == 1) {
            if (r_ber_node_add_child(cur, n) != R_BER_OK) {
                // Takes the unattached node back off the end of the array, so that it does not
                // remain as a stray entry.
                ctx->nodes->count--;
                return R_ERROR_FAILED;
            }
        } else {
            r_ber_node_link_sibling(cur, n);
        }
    }
    // Child mode lasts for one node. In a run of build instructions after one switch to child
    // mode, the first node goes inside the container and the others line up beside it.
    ctx->attach = 0;
    ctx->cur = idx;
    return 0;
}

int call_cb(R_ASN1_CODER *ctx, int cmd, int id, int sub_id)
{
    if (ctx->cb == nullptr)
        return R_ERROR_NOT_IMPLEMENTED;
    // The node is published for the callback before the call, so the field matches the current
    // node each time.
    ctx->cb_node = current(ctx);
    return ctx->cb(ctx, ctx->arg, ctx->regs, cmd, id, sub_id);
}

void sign_pad(R_BER_NODE *n)
{
    // An INTEGER whose first octet has the top bit set would read as negative, so c1 has to be
    // written as 00 c1. The zero goes in as a prefix and leaves the content alone, and the state
    // bit keeps a second call from adding another.
    if (n->length > 0 && n->content != nullptr && (n->content[0] & 0x80) && (n->state & R_BER_STATE_PREFIX) == 0)
        r_ber_node_set_prefix(n, 0);
}

int op_build(R_ASN1_CODER *ctx, int sub, int a, int b, int c)
{
    const int A = operand(ctx, a), B = operand(ctx, b), C = operand(ctx, c);
    // Variants 0 to 7 add a node and fill it, the higher ones change the current node.
    if (sub <= 7) {
        // Tested before a node is appended, so a coder without a callback does not end up with an
        // empty one.
        if ((sub == 0 || sub == 1 || sub == 5 || sub == 7) && ctx->cb == nullptr)
            return R_ERROR_NOT_IMPLEMENTED;
        int st = append_node(ctx);
        if (st != 0)
            return st;
        R_BER_NODE *n = current(ctx);
        switch (sub) {
        case 0: return call_cb(ctx, A, B, C);
        case 1:
            // Command 2 is the tag of INTEGER. The item is taken as an unsigned number, hence the
            // padding that variant 0 does not do.
            st = call_cb(ctx, 2, A, B);
            if (st == 0)
                sign_pad(current(ctx));
            return st;
        // Only the top two bits of A count as the class. Context class, 0x80, does not fit an
        // immediate operand and has to come from a register.
        case 2: r_ber_node_set(n, A & 0xc0, (uint32_t)B, nullptr, 0, C, 0, ctx->mem); return 0;
        case 3: return r_ber_node_set_integer(n, A, nullptr, ctx->mem) == R_BER_OK ? 0 : R_ERROR_ALLOC_FAILURE;
        case 4: r_ber_node_set(n, 0, 1, A != 0 ? &k_true : &k_false, 1, 0, 0, ctx->mem); return 0;
        case 5: return call_cb(ctx, R_ASN1_CB_PREENC, A, B);
        case 6: r_ber_node_set(n, R_BER_CLASS_CONTEXT, (uint32_t)A, nullptr, 0, B, 0, ctx->mem); return 0;
        default: return call_cb(ctx, R_ASN1_CB_TYPED, A, B);
        }
    }
    R_BER_NODE *n = current(ctx);
    if (n == nullptr)
        return R_ERROR_NOT_FOUND;
    switch (sub) {
    case 8:
        // Replaces class, tag and form but keeps the content, which is what IMPLICIT tagging asks
        // for.
        n->tag = (uint32_t)A;
        n->form = (uint8_t)((B & 0xc0) | (C & 0x2f));
        n->state |= R_BER_STATE_STALE;
        return 0;
    case 9: r_ber_node_set_prefix(n, (uint8_t)A); return 0;
    case 10: return call_cb(ctx, R_ASN1_CB_STREAM_PRE, A, B);
    case 11: return call_cb(ctx, R_ASN1_CB_STREAM, A, B);
    case 12: sign_pad(n); return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

/* ---- opcode 4: call the node callback ---- */
int op_call(R_ASN1_CODER *ctx, int sub, int a, int b, int c)
{
    if (ctx->cb == nullptr)
        return 2;
    const int A = operand(ctx, a), B = operand(ctx, b), C = operand(ctx, c);
    R_BER_NODE *n = current(ctx);
    // Commands that only look at the item list, such as the test for an item, also work while
    // there is no node yet.
    if (sub == 0 || n == nullptr)
        return call_cb(ctx, A, B, C);
    // The first content octet is hidden during the call and put back afterwards. This suits a BIT
    // STRING, whose first octet counts the unused bits: of 00 30 0d the callback sees 30 0d.
    // Variant 2 also insists that this octet is 0.
    if (sub == 1 || sub == 2) {
        if (n->length == 0 || n->content == nullptr)
            return R_ERROR_BAD_DATA;
        if (sub == 2 && n->content[0] != 0x00)
            return R_ERROR_BAD_DATA;
        n->content++;
        n->length--;
        int st = call_cb(ctx, A, B, C);
        n = current(ctx);
        if (n != nullptr) {
            n->content--;
            n->length++;
        }
        return st;
    }
    if (sub == 3) {
        // Drops the leading zero of a positive INTEGER, so 00 c1 is passed on as c1. A single 00
        // is the number zero and stays. Unlike the variants above, the node remains shortened
        // after the call.
        if (n->length > 1 && n->content != nullptr && n->content[0] == 0x00) {
            n->content++;
            n->length--;
        }
        return call_cb(ctx, A, B, C);
    }
    return call_cb(ctx, A, B, C);
}

/* ---- opcode 5: inspect ---- */
int op_inspect(R_ASN1_CODER *ctx, int sub, int a, int b, int c)
{
    R_BER_NODE *n = current(ctx);
    if (n == nullptr)
        return R_ERROR_NOT_FOUND;
    switch (sub) {
    case 0:
        // Each of the three results is optional. A program that only needs the form passes
        // immediates for the others, and these are skipped.
        if (is_reg(a))
            ctx->regs[a & 0x0f] = n->form & R_BER_FORM_CLASS;
        if (is_reg(b))
            ctx->regs[b & 0x0f] = (int32_t)n->tag;
        if (is_reg(c))
            ctx->regs[c & 0x0f] =
                n->form & (R_BER_FORM_CONSTRUCTED | R_BER_FORM_PREENCODED | R_BER_FORM_WRAPPER | R_BER_FORM_INDEFINITE);
        return 0;
    case 1: {
        if (!is_reg(a))
            return R_ERROR_BAD_VALUE;
        // Works on a copy, so that a number under an IMPLICIT tag can be read as an INTEGER
        // without changing the node that later instructions match.
        R_BER_NODE tmp = *n;
        if (operand(ctx, b) != 0) {
            tmp.tag = 2;
            tmp.form &= (uint8_t) ~(R_BER_FORM_CLASS | R_BER_FORM_CONSTRUCTED);
        }
        uint32_t v = 0;
        if (r_ber_get_uint(&tmp, &v) != R_BER_OK)
            return R_ERROR_FAILED;
        ctx->regs[a & 0x0f] = (int32_t)v;
        return 0;
    }
    case 2:
        if (!is_reg(a))
            return R_ERROR_BAD_VALUE;
        ctx->regs[a & 0x0f] = (int32_t)n->length;
        return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

/* ---- opcode 6: match ---- */
int op_match(R_ASN1_CODER *ctx, int sub, int a, int b, int c)
{
    R_BER_NODE *n = current(ctx);
    if (n == nullptr)
        return R_ERROR_NOT_FOUND;
    // A header that has not fully arrived can neither match nor fail to match. The flag and status
    // tell the caller that more input is needed.
    if (n->state & R_BER_STATE_HDR_PARTIAL) {
        ctx->flags |= R_ASN1_FLAG_HDR_PARTIAL;
        return R_ERROR_IO;
    }
    const int A = operand(ctx, a), B = operand(ctx, b), C = operand(ctx, c);
    const int cls = (n->form & R_BER_FORM_CLASS) >> 6;
    const int form = n->form & 0x3f;
    // Collects what differs: 1 for the class, 2 for the tag, 4 for the form. Testing for a
    // primitive [0] on a SEQUENCE gives 1 + 2 + 4 = 7.
    int bits = 0;
    switch (sub & 7) {
    case 0:
    case 1:
    case 2:
    case 3:
        if (cls != (sub & 3))
            bits |= 1;
        if (n->tag != (uint32_t)A)
            bits |= 2;
        // C selects the form bits that matter and B gives their wanted values. With C = 0x20 only
        // primitive or constructed is compared, and with C = 0 the form is ignored.
        if ((form & C) != (B & C))
            bits |= 4;
        break;
    case 4:
        if ((n->form & R_BER_FORM_CLASS) != (A & 0xc0))
            bits |= 1;
        // Here B is a set of allowed tags, with one bit for each tag from 0 to 31. An immediate
        // reaches only tags 0 to 6, so a set with higher tags has to come from a register. The
        // limit of 32 also keeps the shift defined.
        if (n->tag >= 32 || ((((uint32_t)B) >> n->tag) & 1u) == 0)
            bits |= 2;
        break;
    case 5:
        if (cls != 2)
            bits |= 1;
        if (n->tag != (uint32_t)A)
            bits |= 2;
        if ((form & C) != (B & C))
            bits |= 4;
        break;
    case 6:
        if (n->tag != (uint32_t)A || (n->form & R_BER_FORM_CONSTRUCTED) == 0 || (n->form & R_BER_FORM_INDEFINITE) == 0)
            bits |= 1;
        break;
    default: break;
    }
    // The testing variants never fail on a mismatch; they leave the difference in R0, where 0
    // means a match. This is how programs handle optional elements.
    if (sub & 8) {
        ctx->regs[0] = bits;
        return 0;
    }
    return bits != 0 ? R_ERROR_FAILED : 0;
}

/* ---- opcode 7: branch ---- */
int op_branch(R_ASN1_CODER *ctx, int sub, int a, int b, int c)
{
    const int v = operand(ctx, a);
    // Return from a subroutine: variant 6 below saved the program counter in a register, and this
    // jumps back to it. The counter was already past the call when it was saved, so the run goes
    // on with the next instruction.
    if (sub == 7) {
        ctx->pc = (uint32_t)v;
        return 0;
    }
    const int label = label_of(b, c);
    if ((uint32_t)label >= ctx->nlabels)
        return R_ERROR_NOT_FOUND;
    bool jump;
    switch (sub) {
    case 0: jump = v == 0; break;
    case 1: jump = v != 0; break;
    case 2: jump = v <= 0; break;
    case 3: jump = v >= 0; break;
    case 4: jump = v < 0; break;
    case 5: jump = v > 0; break;
    case 6:
        if (!is_reg(a))
            return R_ERROR_BAD_VALUE;
        ctx->regs[a & 0x0f] = (int32_t)ctx->pc;
        jump = true;
        break;
    default: return R_ERROR_NOT_SUPPORTED;
    }
    // A number inside the table that no label defined still holds -1. As an unsigned counter this
    // lies beyond the program, so the run loop stops with R_ERROR_FAILED.
    if (jump)
        ctx->pc = (uint32_t)ctx->labels[label];
    return 0;
}

/* ---- opcode 8: arithmetic ---- */
int op_arith(R_ASN1_CODER *ctx, int sub, int a, int b, int c)
{
    if (!is_reg(a))
        return R_ERROR_BAD_VALUE;
    const int32_t x = operand(ctx, b), y = operand(ctx, c);
    // Sums, differences and products are formed without sign, because signed overflow is undefined
    // in C++ while unsigned arithmetic wraps.
    const uint32_t ux = (uint32_t)x, uy = (uint32_t)y;
    int32_t r;
    switch (sub) {
    case 0: r = (int32_t)(ux + uy); break;
    case 1: r = (int32_t)(ux - uy); break;
    case 2: r = (int32_t)(ux * uy); break;
    case 3:
    case 4:
        if (y == 0)
            return R_ERROR_BAD_VALUE;
        // The quotient 2^31 does not fit in 32 bits, and the division itself would be undefined.
        // The result is fixed as INT32_MIN, with remainder 0.
        if (x == INT32_MIN && y == -1)
            r = sub == 3 ? INT32_MIN : 0;
        else
            r = sub == 3 ? x / y : x % y;
        break;
    case 5: r = x | y; break;
    case 6: r = x & y; break;
    case 7: r = x ^ y; break;
    default: return R_ERROR_NOT_SUPPORTED;
    }
    ctx->regs[a & 0x0f] = r;
    return 0;
}

/* ---- opcode 9: load ---- */
int op_load(R_ASN1_CODER *ctx, int sub, int a, int b, int c)
{
    if (!is_reg(a))
        return R_ERROR_BAD_VALUE;
    int32_t &r = ctx->regs[a & 0x0f];
    const uint32_t v = (uint32_t)label_of(b, c);
    switch (sub) {
    case 0: r = (int32_t)v; return 0;
    // Sets the upper half and keeps the lower one, so it has to follow the plain load, which
    // clears the upper half. Loading 0x5678 and then 0x1234 this way gives 0x12345678.
    case 1: r = (int32_t)(((uint32_t)r & 0xffffu) | (v << 16)); return 0;
    case 2:
        // The whole next word is the value, and the counter steps over it so that it is not
        // executed. Such a word must not be 0, which the loader takes for the end of the program.
        if (ctx->pc >= ctx->prog_len)
            return R_ERROR_FAILED;
        r = (int32_t)ctx->program[ctx->pc++];
        return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

/* ---- opcode 10: value stack (encoder) ---- */
int op_stack(R_ASN1_CODER *ctx, int sub, int a, int b, int c)
{
    if (sub == 0) {
        // Pushing runs from c to a and popping from a to c, so the same operand list in both
        // instructions puts each register back. Operands that are no registers are passed over.
        const int ops[3] = {c, b, a};
        for (int v : ops) {
            if (!is_reg(v))
                continue;
            // Room is checked before each value and grown by six entries at a time, so the first
            // push makes a stack of six. On failure the old stack stays in use.
            if (ctx->stack_cap - ctx->sp < 4) {
                void *p = ctx->stack;
                if (R_MEM_realloc(ctx->mem, ctx->stack_cap * 4, (ctx->stack_cap + 6) * 4, &p) != 0)
                    return R_ERROR_ALLOC_FAILURE;
                ctx->stack = static_cast<int32_t *>(p);
                ctx->stack_cap += 6;
            }
            ctx->stack[ctx->sp++] = ctx->regs[v & 0x0f];
        }
        return 0;
    }
    if (sub == 1) {
        const int ops[3] = {a, b, c};
        for (int v : ops) {
            if (!is_reg(v))
                continue;
            // More pops than pushes end the program here, before the index could go below zero.
            if (ctx->sp == 0)
                return R_ERROR_INVALID_STATE;
            ctx->regs[v & 0x0f] = ctx->stack[--ctx->sp];
        }
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}

// Indexed by the opcode. Building nodes (3) and the value stack (10) are refused when decoding.
const R_ASN1_OPCODE k_decode_ops[16] = {
    op_status, op_node, op_label,    unsupported, op_call,     op_inspect,  op_match,    op_branch,
    op_arith,  op_load, unsupported, unsupported, unsupported, unsupported, unsupported, unsupported,
};
// Has the same handlers as the decoder's table plus those for 3 and 10, so walks, branches and
// arithmetic behave alike in both directions.
const R_ASN1_OPCODE k_encode_ops[16] = {
    op_status, op_node, op_label, op_build,    op_call,     op_inspect,  op_match,    op_branch,
    op_arith,  op_load, op_stack, unsupported, unsupported, unsupported, unsupported, unsupported,
};

int no_write(R_BER_NODE *, unsigned char *, uint32_t *, uint32_t)
{
    // Stands in the decoder's table where the encoder has its writer, so an attempt to write
    // returns an error instead of calling a null pointer.
    return R_ERROR_NOT_SUPPORTED;
}

const R_ASN1_NODE_OPS k_decode_types = {
    r_ber_nodes_new,   r_ber_nodes_init,  r_ber_nodes_free,  no_write,
    no_write,          r_ber_parse_nodes, r_ber_parse_nodes, r_ber_nodes_compute_lengths,
    r_ber_nodes_count, r_ber_nodes_at,    nullptr,
};
const R_ASN1_NODE_OPS k_encode_types = {
    r_ber_nodes_new,   r_ber_nodes_init,  r_ber_nodes_free,     r_ber_nodes_write,
    r_ber_nodes_write, r_ber_parse_nodes, r_ber_parse_nodes,    r_ber_nodes_compute_lengths,
    r_ber_nodes_count, r_ber_nodes_at,    r_ber_nodes_index_of,
};

/* ---- the standard node callback ---- */

R_ITEM_RECORD *find_item(void *arg, int id, int sub_id)
{
    R_ITEM_RECORD *rec = nullptr;
    // Item id 0 counts as absent without a search.
    if (arg == nullptr || id == 0)
        return nullptr;
    if (r_item_list_find(static_cast<R_ITEM_LIST *>(arg), id, sub_id, nullptr, &rec, 0) != 0)
        return nullptr;
    return rec;
}

int store_item(R_ASN1_CODER *ctx, R_ITEM_LIST *list, int id, int sub_id, int type, const unsigned char *data,
               uint32_t len)
{
    // Items that point into the input always replace an earlier one; copies
    // skip the search when the list was known to be empty.
    int flags;
    if (ctx->flags & R_ASN1_FLAG_REFERENCE)
        flags = R_ITEM_REPLACE;
    else
        flags = ((ctx->flags & R_ASN1_FLAG_EMPTY_LIST) ? 0 : R_ITEM_REPLACE) |
                (data != nullptr && len > 0 ? R_ITEM_COPY : 0);
    // Any failure to add an item is reported as an allocation failure, whatever the list returned.
    return r_item_list_add(list, id, sub_id, type, data, (int)len, flags) == 0 ? 0 : R_ERROR_ALLOC_FAILURE;
}

// Streaming input (item (1, 16)) for callback commands 73 and 74. The piece
// is copied into the node, because the caller's buffer is gone before the
// output has all been written; a taken piece is marked by a length of 0, and
// a piece that is empty from the start means the input has ended.
//
// 73: the node is pre-encoded and its pieces pile up in one block (the
// node's "total" is the block's size, "pending" the bytes not yet written),
// so that nothing is lost while an enclosing element of definite length
// holds the output back; the program waits on the instruction (10002).
// 74: every piece is an element of its own; a new piece waits (10002, not
// taken) until the previous one has been written.
int take_piece(R_ASN1_CODER *ctx, R_BER_NODE *n, R_ITEM_RECORD *piece, bool pre_encoded)
{
    // An empty piece leaves the node as it is and lets the program go on, which is how the stream
    // comes to its end.
    if (piece->len <= 0)
        return 0;
    const uint32_t len = (uint32_t)piece->len;
    if (pre_encoded) {
        // Both sums are 32-bit, so they are checked before anything in the node changes.
        if (len > UINT32_MAX - n->length || len > UINT32_MAX - n->pending)
            return R_ERROR_BAD_LENGTH;
        if ((n->form & R_BER_FORM_PREENCODED) == 0 || (n->state & R_BER_STATE_OWNED) == 0) {
            // the first piece: the node's earlier content is not part of the stream
            n->content = nullptr;
            n->length = 0;
            n->pending = 0;
            n->total = 0;
        }
        // Octets not yet written lie at the front of the block and the new piece goes behind them.
        // With 10 pending, a piece of 6 and a block of 12, 16 are needed and the block grows to
        // 16, while length goes up by 6 as it counts the whole stream.
        const uint32_t need = n->pending + len;
        if (need > n->total) {
            void *p = n->content;
            int st = p == nullptr ? R_MEM_alloc(ctx->mem, need, &p) : R_MEM_realloc(ctx->mem, n->total, need, &p);
            if (st != 0)
                return R_ERROR_ALLOC_FAILURE;
            n->content = static_cast<unsigned char *>(p);
            n->total = need;
        }
        memcpy(n->content + n->pending, piece->data, len);
        n->pending = need;
        n->length += len;
        n->form |= R_BER_FORM_PREENCODED;
        n->state |= R_BER_STATE_OWNED | R_BER_STATE_STALE;
        n->state &= (uint8_t)~R_BER_STATE_CONSUMED;
        n->mem = ctx->mem;
        piece->len = 0;
        return R_ERROR_IO;
    }
    // The previous piece has its header out but not all of its content. Replacing it now would
    // break the element, so the new piece is left untaken.
    if ((n->state & R_BER_STATE_HDR_WRITTEN) && (n->state & R_BER_STATE_CONSUMED) == 0)
        return R_ERROR_IO;
    void *p = nullptr;
    if (R_MEM_alloc(ctx->mem, len, &p) != 0)
        return R_ERROR_ALLOC_FAILURE;
    memcpy(p, piece->data, len);
    // The old content is released only after the new block exists, so a failed allocation leaves
    // the node intact.
    if ((n->state & R_BER_STATE_OWNED) && n->content != nullptr)
        R_MEM_free(n->mem != nullptr ? n->mem : ctx->mem, n->content);
    n->content = static_cast<unsigned char *>(p);
    n->length = len;
    n->written = 0;
    n->mem = ctx->mem;
    n->state |= R_BER_STATE_OWNED | R_BER_STATE_STALE;
    // Clearing the header state makes the writer give this piece a header of its own.
    n->state &= (uint8_t) ~(R_BER_STATE_HDR_WRITTEN | R_BER_STATE_CONSUMED);
    piece->len = 0;
    return 0;
}

}  // namespace

extern "C" {

int r_asn1_node_cb(R_ASN1_CODER *ctx, void *arg, int32_t *regs, int cmd, int id, int sub_id)
{
    // Tracing calls come around each instruction and must not alter registers or the list.
    if (cmd == R_ASN1_CB_TRACE)
        return 0;
    R_ITEM_LIST *list = static_cast<R_ITEM_LIST *>(arg);
    R_BER_NODE *n = current(ctx);
    R_ITEM_RECORD *item = nullptr;
    switch (cmd) {
    case R_ASN1_CB_EXISTS: regs[0] = find_item(arg, id, sub_id) != nullptr ? 1 : 0; return 0;
    case R_ASN1_CB_EXISTS_OR_STREAM:
        // Stream input is offered as item (1, 16). Its presence is enough here, even when its
        // length is 0.
        regs[0] = (find_item(arg, id, sub_id) != nullptr || find_item(arg, 1, 16) != nullptr) ? 1 : 0;
        return 0;
    case R_ASN1_CB_GET_NUM:
        if ((item = find_item(arg, id, sub_id)) == nullptr)
            return R_ERROR_NOT_FOUND;
        regs[0] = item->len;
        return 0;
    case R_ASN1_CB_STORE_NUM:
        if (list == nullptr)
            return R_ERROR_NULL_ARG;
        // Stored as type 2 with the number in the length field and no data, which is the form
        // R_ASN1_CB_GET_NUM reads back.
        return r_item_list_add(list, id, sub_id, 2, nullptr, regs[0],
                               (ctx->flags & R_ASN1_FLAG_EMPTY_LIST) ? 0 : R_ITEM_REPLACE) == 0
                   ? 0
                   : R_ERROR_ALLOC_FAILURE;
    case R_ASN1_CB_STORE:
    case R_ASN1_CB_STORE_WHOLE: {
        if (n == nullptr)
            return R_ERROR_FAILED;
        if (list == nullptr)
            return R_ERROR_NULL_ARG;
        if (cmd == R_ASN1_CB_STORE)
            return store_item(ctx, list, id, sub_id, (int)n->tag, n->content, n->length);
        // the header octets lie directly before the content in the parsed input
        if (n->hdr_len == 0 || n->content == nullptr)
            return R_ERROR_FAILED;
        // Steps back over the header, so the stored item is the complete element: with a 2-octet
        // header and 20 octets of content it is 22 octets long.
        return store_item(ctx, list, id, sub_id, (int)n->tag, n->content - n->hdr_len,
                          (uint32_t)n->hdr_len + n->length);
    }
    case R_ASN1_CB_DELIVER: {
        if (n == nullptr)
            return R_ERROR_FAILED;
        // The caller's buffer is described by two items: the data of (1, 16) with its length as
        // the fill level, and the length of (1, 17) as the capacity.
        R_ITEM_RECORD *out = find_item(arg, 1, 16), *cap = find_item(arg, 1, 17);
        if (out == nullptr || cap == nullptr) {
            // no caller's buffer: the content becomes the item at once
            if (list == nullptr)
                return R_ERROR_NULL_ARG;
            return store_item(ctx, list, id, sub_id, (int)n->tag, n->content, n->length);
        }
        if (out->len < 0 || cap->len < out->len || (out->data == nullptr && cap->len > 0))
            return R_ERROR_BAD_VALUE;
        const uint32_t room = (uint32_t)(cap->len - out->len);
        const uint32_t left = n->written < n->length ? n->length - n->written : 0;
        // With capacity 100, 90 already filled and 30 octets of content, 10 are copied and the
        // call reports a buffer too small. The node notes 10 as written, so the repeated
        // instruction continues with the other 20 once there is room.
        const uint32_t k = left < room ? left : room;
        if (k > 0) {
            memcpy(out->data + out->len, n->content + n->written, k);
            out->len += (int32_t)k;
            n->written += k;
        }
        return k < left ? R_ERROR_BUFFER_TOO_SMALL : 0;
    }
    default: break;
    }
    if ((cmd >= 0 && cmd <= 31) || cmd == R_ASN1_CB_TYPED || cmd == R_ASN1_CB_PREENC || cmd == R_ASN1_CB_STREAM_PRE ||
        cmd == R_ASN1_CB_STREAM) {
        if (cmd == R_ASN1_CB_STREAM_PRE || cmd == R_ASN1_CB_STREAM) {
            R_ITEM_RECORD *piece = find_item(arg, 1, 16);
            if (n == nullptr)
                return R_ERROR_FAILED;
            // When stream input is present it takes the place of the named item, which is then not
            // looked at.
            if (piece != nullptr)
                return take_piece(ctx, n, piece, cmd == R_ASN1_CB_STREAM_PRE);
        }
        if ((item = find_item(arg, id, sub_id)) == nullptr)
            return R_ERROR_NOT_FOUND;
        if (n == nullptr)
            return R_ERROR_FAILED;
        // Numbers share the length field and may be negative; such an item counts as empty content
        // here.
        const uint32_t len = item->len < 0 ? 0 : (uint32_t)item->len;
        if (cmd == R_ASN1_CB_PREENC || cmd == R_ASN1_CB_STREAM_PRE) {
            // The item brings its own header, so tag and class are 0 and only the form says to
            // copy it as it is.
            r_ber_node_set(n, 0, 0, item->data, len, R_BER_FORM_PREENCODED, 0, ctx->mem);
        } else if (cmd == R_ASN1_CB_STREAM) {
            // Fills in the content alone, because the program has already given the node its tag,
            // as with the [0] of the encrypted content.
            r_ber_node_set_content(n, item->data, len);
        } else {
            // A command from 0 to 31 is itself the universal tag. The typed command uses the tag
            // kept as the item's type, so a decoded value is encoded again under the tag it had.
            const uint32_t tag = cmd == R_ASN1_CB_TYPED ? (uint32_t)item->type : (uint32_t)cmd;
            r_ber_node_set(n, 0, tag, item->data, len, 0, 0, ctx->mem);
        }
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}

const R_ASN1_OPCODE *r_asn1_decode_opcodes(void)
{
    return k_decode_ops;
}
const R_ASN1_OPCODE *r_asn1_encode_opcodes(void)
{
    return k_encode_ops;
}
const R_ASN1_NODE_OPS *r_asn1_decode_types(void)
{
    return &k_decode_types;
}
const R_ASN1_NODE_OPS *r_asn1_encode_types(void)
{
    return &k_encode_types;
}
R_ASN1_NODE_CB r_asn1_default_node_cb(void)
{
    return r_asn1_node_cb;
}

R_BER_NODE *r_asn1_coder_current(R_ASN1_CODER *ctx)
{
    return ctx == nullptr ? nullptr : current(ctx);
}

int r_asn1_coder_reset(R_ASN1_CODER *ctx)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    // Drops the nodes but keeps the program, labels, slots, stack memory, flags and callback. Slot
    // numbers saved earlier refer to nodes that are gone, so the program has to save them anew.
    if (ctx->nodes != nullptr)
        ctx->ops->nodes_free(ctx->nodes);
    ctx->nodes = ctx->ops->nodes_new(ctx->mem);
    // Also tells r_asn1_decode_run that input has yet to be parsed.
    ctx->cur = -1;
    ctx->last_out = -1;
    ctx->attach = 0;
    ctx->pc = 0;
    ctx->sp = 0;
    memset(ctx->regs, 0, sizeof(ctx->regs));
    return ctx->nodes == nullptr ? R_ERROR_ALLOC_FAILURE : 0;
}

int r_asn1_coder_init(R_ASN1_CODER *ctx, R_MEM *mem, const R_ASN1_NODE_OPS *ops, const R_ASN1_OPCODE *opcodes)
{
    if (ctx == nullptr || ops == nullptr || opcodes == nullptr)
        return R_ERROR_NULL_ARG;
    if (mem == nullptr && r_mem_get_default(&mem) != 0)
        return R_ERROR_NO_MEMORY_ALLOCATOR;
    // Overwrites the whole structure without freeing anything, so it is meant for a new or already
    // freed coder. Flags and callback are cleared too and must be set afterwards.
    memset(ctx, 0, sizeof(*ctx));
    ctx->ops = ops;
    ctx->opcodes = opcodes;
    ctx->mem = mem;
    return r_asn1_coder_reset(ctx) == 0 ? 0 : R_ERROR_ALLOC_FAILURE;
}

int r_asn1_decoder_init(R_ASN1_CODER *ctx, R_MEM *mem)
{
    return r_asn1_coder_init(ctx, mem, &k_decode_types, k_decode_ops);
}

int r_asn1_encoder_init(R_ASN1_CODER *ctx, R_MEM *mem)
{
    return r_asn1_coder_init(ctx, mem, &k_encode_types, k_encode_ops);
}

void r_asn1_coder_set_node_cb(R_ASN1_CODER *ctx, R_ASN1_NODE_CB cb)
{
    if (ctx != nullptr)
        ctx->cb = cb;
}

int r_asn1_coder_toggle_flags(R_ASN1_CODER *ctx, uint32_t *old_flags, uint32_t bits)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    if (old_flags != nullptr)
        *old_flags = ctx->flags;
    // Flips the given bits and does not set them: a second call with the same bits restores the
    // former flags.
    ctx->flags ^= bits;
    return 0;
}

int r_asn1_load_program(R_ASN1_CODER *ctx, const uint32_t *program)
{
    if (ctx == nullptr || program == nullptr)
        return R_ERROR_NULL_ARG;
    if (ctx->labels == nullptr) {
        void *p = nullptr;
        if (R_MEM_alloc(ctx->mem, 4 * sizeof(int32_t), &p) != 0)
            return R_ERROR_ALLOC_FAILURE;
        ctx->labels = static_cast<int32_t *>(p);
        ctx->labels_cap = 4;
    }
    // Clears the positions of the previous program, so that an old label cannot be jumped to.
    for (uint32_t i = 0; i < ctx->labels_cap; i++)
        ctx->labels[i] = -1;
    uint32_t count = 0;
    while (program[count] != 0)
        count++;
    ctx->program = program;
    // Counts the closing 0 as well, because the run loop reads it to end the program normally.
    ctx->prog_len = count + 1;
    ctx->nlabels = 0;
    uint32_t max_slot = 0;
    bool any_slot = false;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t w = program[i];
        const uint32_t low = w & 0xff;
        const uint32_t l = (w >> 16) & 0xffff;
        if (low == 0x20) {
            if (l >= ctx->labels_cap) {
                // Grows to a few more than the label needs: label 9 gives room for 13, and the new
                // entries start at -1 like the others.
                const uint32_t cap = l + 4;
                void *p = ctx->labels;
                if (R_MEM_realloc(ctx->mem, ctx->labels_cap * 4, cap * 4, &p) != 0)
                    return R_ERROR_ALLOC_FAILURE;
                ctx->labels = static_cast<int32_t *>(p);
                for (uint32_t k = ctx->labels_cap; k < cap; k++)
                    ctx->labels[k] = -1;
                ctx->labels_cap = cap;
            }
            // Points behind the label word itself. If a label occurs twice, the later position
            // wins.
            ctx->labels[l] = (int32_t)(i + 1);
            if (l + 1 > ctx->nlabels)
                ctx->nlabels = l + 1;
        } else if (low >= 0x10 && low <= 0x13) {
            if (l > max_slot)
                max_slot = l;
            any_slot = true;
        }
    }
    // a restore names its slot in operand A; count those too
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t w = program[i];
        const uint32_t low = w & 0xff;
        const uint32_t a = (w >> 8) & 0xff;
        // A slot number held in a register is unknown at this point and is checked when the
        // instruction runs.
        if (low >= 0x11 && low <= 0x13 && (a & 0x80) == 0 && a > max_slot) {
            max_slot = a;
            any_slot = true;
        }
    }
    // At least one slot is made, so the array exists even for a program that saves nothing.
    const uint32_t nslots = any_slot ? max_slot + 1 : 1;
    if (ctx->slots != nullptr)
        R_MEM_free(ctx->mem, ctx->slots);
    ctx->slots = nullptr;
    void *p = nullptr;
    // Slots start at 0, so going back to one that was not saved yet leads to the first node.
    if (R_MEM_zalloc(ctx->mem, nslots * sizeof(int32_t), &p) != 0)
        return R_ERROR_ALLOC_FAILURE;
    ctx->slots = static_cast<int32_t *>(p);
    ctx->nslots = nslots;
    ctx->pc = 0;
    return 0;
}

int r_asn1_set_input(R_ASN1_CODER *ctx, const unsigned char *data, size_t length, size_t *consumed)
{
    if (ctx == nullptr || (data == nullptr && length != 0))
        return R_ERROR_NULL_ARG;
    // New nodes are added behind those already there, so the old count is the index of the first
    // new one. The nodes point into data, which must outlive them.
    const uint32_t before = ctx->ops->count(ctx->nodes);
    size_t used = 0;
    int st = ctx->ops->parse(ctx->nodes, const_cast<unsigned char *>(data), length, &used);
    if (consumed != nullptr)
        *consumed = used;
    if (st == R_BER_OK && ctx->ops->count(ctx->nodes) > before)
        ctx->cur = (int)before;
    return st;
}

int r_asn1_run(R_ASN1_CODER *ctx, void *arg)
{
    if (ctx == nullptr || ctx->program == nullptr)
        return R_ERROR_NULL_ARG;
    ctx->arg = arg;
    int status = 0;
    for (;;) {
        // Reached after a jump to an undefined label, or when a run is tried again after its
        // program has ended.
        if (ctx->pc >= ctx->prog_len)
            return R_ERROR_FAILED;
        const uint32_t at = ctx->pc;
        const uint32_t w = ctx->program[ctx->pc++];
        if (w == 0)
            return status;
        // From the lowest byte up, a word holds variant and opcode in four bits each, then a, b
        // and c. The word 0x00020020 is opcode 2, variant 0, b = 2: the label 2.
        const int sub = (int)(w & 0xf), op = (int)((w >> 4) & 0xf);
        const int a = (int)((w >> 8) & 0xff), b = (int)((w >> 16) & 0xff), c = (int)(w >> 24);
        const bool trace = (ctx->flags & R_ASN1_FLAG_TRACE) && ctx->cb != nullptr;
        if (trace)
            ctx->cb(ctx, arg, ctx->regs, R_ASN1_CB_TRACE, 0, 0);
        status = ctx->opcodes[op](ctx, sub, a, b, c);
        if (trace)
            ctx->cb(ctx, arg, ctx->regs, R_ASN1_CB_TRACE, 1, status);
        if (status > 0) {
            // Puts the counter back on the same instruction, so the next call repeats it with the
            // new buffer. Other positive statuses leave the counter behind the instruction.
            if (status == R_ERROR_BUFFER_TOO_SMALL)
                ctx->pc = at;
            return status;
        }
        // The stop instruction ends the run even with status 0, which would otherwise mean "go
        // on".
        if ((w & 0xff) == 0x01)
            return status;
    }
}

int r_asn1_decode_run(R_ASN1_CODER *ctx, const uint32_t *program, void *arg, const unsigned char *data, size_t length,
                      size_t *consumed)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    // A null program continues the one already loaded from its present position, with registers
    // and slots kept.
    if (program != nullptr) {
        int st = r_asn1_load_program(ctx, program);
        if (st != 0)
            return st;
    }
    // Input is parsed only while there is no current node. On a continued run data is ignored and
    // consumed is not written.
    if (ctx->cur < 0) {
        size_t used = 0;
        if (data == nullptr || length == 0 || r_asn1_set_input(ctx, data, length, &used) != R_BER_OK || ctx->cur < 0)
            return R_ERROR_FAILED;
        if (consumed != nullptr)
            *consumed = used;
    }
    return r_asn1_run(ctx, arg);
}

int r_asn1_encode_output(R_ASN1_CODER *ctx, unsigned char *out, size_t *length, size_t size)
{
    R_BER_NODE *first = ctx->ops->node_at(ctx->nodes, 0);
    const uint32_t total = first != nullptr ? ctx->ops->compute_lengths(first) : 0;
    // The length is set before anything is written, so it is known even if the write then fails
    // for lack of room.
    if (length != nullptr)
        *length = total;
    if (out == nullptr || first == nullptr)
        return 0;
    uint32_t written = 0;
    // The writer counts in 32 bits; a larger size is capped, since cutting off its upper bits
    // could turn it into a small one.
    const uint32_t cap = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
    if (ctx->ops->write(first, out, &written, cap) != R_BER_OK)
        return R_ERROR_FAILED;
    if (length != nullptr)
        *length = written;
    return 0;
}

int r_asn1_encode_run(R_ASN1_CODER *ctx, const uint32_t *program, void *arg, unsigned char *out, size_t *length,
                      size_t size)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    // Starts from an empty node tree, so one coder can encode several times.
    int st = r_asn1_coder_reset(ctx);
    if (st != 0)
        return st;
    if (program != nullptr && (st = r_asn1_load_program(ctx, program)) != 0)
        return st;
    if ((st = r_asn1_run(ctx, arg)) != 0)
        return st;
    return r_asn1_encode_output(ctx, out, length, size);
}

void r_asn1_coder_free(R_ASN1_CODER *ctx)
{
    if (ctx == nullptr)
        return;
    if (ctx->nodes != nullptr)
        ctx->ops->nodes_free(ctx->nodes);
    ctx->nodes = nullptr;
    R_MEM_free(ctx->mem, ctx->slots);
    R_MEM_free(ctx->mem, ctx->labels);
    R_MEM_free(ctx->mem, ctx->stack);
    // This buffer is wiped over its full capacity, not just the used length, before it is
    // released.
    if (ctx->sbuf != nullptr)
        R_MEM_clear_free(ctx->mem, ctx->sbuf, ctx->scap);
    ctx->sbuf = nullptr;
    ctx->slen = ctx->scap = 0;
    ctx->slots = nullptr;
    ctx->labels = nullptr;
    ctx->stack = nullptr;
    // Must come last, as the structure itself goes. A coder from r_asn1_coder_new may not be
    // touched after this call, while one on the stack stays the caller's.
    if (ctx->flags & R_ASN1_FLAG_OWNS_SELF)
        R_MEM_free(ctx->mem, ctx);
}

R_ASN1_CODER *r_asn1_coder_new(R_MEM *mem, const R_ASN1_NODE_OPS *ops, const R_ASN1_OPCODE *opcodes)
{
    if (mem == nullptr && r_mem_get_default(&mem) != 0)
        return nullptr;
    void *p = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_ASN1_CODER), &p) != 0)
        return nullptr;
    R_ASN1_CODER *ctx = static_cast<R_ASN1_CODER *>(p);
    // The ownership flag is not set yet, so r_asn1_coder_free releases only the contents and the
    // structure is freed separately.
    if (r_asn1_coder_init(ctx, mem, ops, opcodes) != 0) {
        r_asn1_coder_free(ctx);
        R_MEM_free(mem, ctx);
        return nullptr;
    }
    // Set after initialisation, which clears the flags.
    ctx->flags |= R_ASN1_FLAG_OWNS_SELF;
    return ctx;
}

R_ASN1_CODER *r_asn1_stream_new(R_MEM *mem)
{
    // Comes without a callback or program; both have to be supplied before instructions that build
    // from items can run.
    return r_asn1_coder_new(mem, &k_encode_types, k_encode_ops);
}

}  // extern "C"
