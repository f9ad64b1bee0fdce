// The node table: a flat array of nodes linked as the tree of an encoding,
// its parser, the conversion of a BER tree to DER and the writer.
#include <string.h>

#include <vector>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_ber.h"

namespace {

void *mem_alloc(R_MEM *mem, size_t n, bool zero)
{
    void *p = nullptr;
    int st = zero ? R_MEM_zalloc(mem, (unsigned)n, &p) : R_MEM_alloc(mem, (unsigned)n, &p);
    return st == 0 ? p : nullptr;
}

// Moves a link to the same slot of the new array, so old_base + 3 becomes new_base + 3. Null, and
// nodes that live outside the old array, come back unchanged.
R_BER_NODE *rebase(R_BER_NODE *p, R_BER_NODE *old_base, R_BER_NODE *new_base, uint32_t count)
{
    if (p == nullptr || p < old_base || p >= old_base + count)
        return p;
    return new_base + (p - old_base);
}

// Matches the octet pair 00 00: universal class, primitive, tag 0, length 0.
bool is_eoc(const R_BER_NODE *n)
{
    return n->tag == 0 && (n->form & (R_BER_FORM_CLASS | R_BER_FORM_CONSTRUCTED)) == 0 && n->length == 0;
}

/* The whole length of the element at data when it is within avail bytes:
 * a definite length as written, an indefinite one (constructed only) by
 * walking its contents to their end-of-contents octets, at most
 * R_BER_MAX_DEPTH levels deep. 0 or R_ERROR_FAILED. */
int indefinite_extent(const unsigned char *data, size_t avail, int depth, size_t *total)
{
    if (depth > R_BER_MAX_DEPTH)
        return R_ERROR_FAILED;
    R_BER_NODE h;
    memset(&h, 0, sizeof h);
    if (r_ber_read_header(&h, data, avail) != R_BER_OK)
        return R_ERROR_FAILED;
    if (!(h.form & R_BER_FORM_INDEFINITE)) {
        // Definite elements are skipped by their stated length without looking inside, so
        // recursion is spent on indefinite ones.
        const size_t n = (size_t)h.hdr_len + h.length;
        if (n > avail)
            return R_ERROR_FAILED;
        *total = n;
        return 0;
    }
    if (!(h.form & R_BER_FORM_CONSTRUCTED))
        return R_ERROR_FAILED;
    size_t pos = h.hdr_len;
    for (;;) {
        // The subtraction cannot wrap, because each child's extent was checked against the octets
        // left before pos moved past it.
        if (avail - pos < 2)
            return R_ERROR_FAILED;
        // For 30 80 04 01 41 00 00, pos starts at 2, the inner element moves it to 5, the two
        // zeros match there and the total is 7.
        if (data[pos] == 0 && data[pos + 1] == 0) {
            *total = pos + 2;
            return 0;
        }
        size_t n = 0;
        if (indefinite_extent(data + pos, avail - pos, depth + 1, &n) != 0)
            return R_ERROR_FAILED;
        pos += n;
    }
}

}  // namespace

extern "C" {

// Prepares a table over a caller's fixed array, or an empty growable one when array is null. Nodes
// held from earlier use are not released here, so r_ber_nodes_free has to come first on a used
// table.
int r_ber_nodes_init(R_MEM *mem, R_BER_NODES *t, R_BER_NODE *array, uint32_t count, uint32_t capacity)
{
    if (t == nullptr)
        return R_BER_NO_MEMORY;
    // Bit 0 says the table structure itself was allocated by r_ber_nodes_new. It is read before
    // the memset, so the flags must already be initialised, for instance by zeroed memory.
    uint8_t own_self = t->flags & 0x1;
    memset(t, 0, sizeof(*t));
    t->flags = own_self;
    t->mem = mem;
    if (array != nullptr) {
        t->nodes = array;
        t->count = count;
        t->capacity = capacity;
    } else {
        // Bit 1 says the node array belongs to the table: r_asn1_node_alloc may grow it and
        // r_ber_nodes_free releases it.
        t->flags |= 0x2;
    }
    t->phase = 1;
    t->first_child = 1;
    t->last = -1;
    t->cur = -1;
    return R_BER_OK;
}

R_BER_NODES *r_ber_nodes_new(R_MEM *mem)
{
    // Zeroed memory is required because r_ber_nodes_init reads the flags before setting them.
    R_BER_NODES *t = static_cast<R_BER_NODES *>(mem_alloc(mem, sizeof(R_BER_NODES), true));
    if (t == nullptr)
        return nullptr;
    r_ber_nodes_init(mem, t, nullptr, 0, 0);
    t->flags |= 0x1;
    return t;
}

// Hands out the next slot by index, not by pointer, because growing moves the whole array. Node
// pointers a caller kept from before the call may be dangling after it; the links between nodes
// and cur_node are corrected here.
int r_asn1_node_alloc(R_BER_NODES *t, int *out_index)
{
    if (t->count >= t->capacity) {
        if ((t->flags & 0x2) == 0)
            return R_BER_FIXED_ARRAY;
        // Growth is by half plus 20 until 3960 nodes, then by a flat 2000: 0 gives 20, 20 gives
        // 50, and 3960 gives 5960. The two rules meet at 3960, since 1980 + 20 is also 2000.
        uint32_t cap = t->count < 3960 ? t->count + t->count / 2 + 20 : t->count + 2000;
        R_BER_NODE *old = t->nodes;
        R_BER_NODE *grown = static_cast<R_BER_NODE *>(mem_alloc(t->mem, (size_t)cap * sizeof(R_BER_NODE), true));
        if (grown == nullptr)
            return R_BER_NO_MEMORY;
        if (old != nullptr) {
            memcpy(grown, old, (size_t)t->count * sizeof(R_BER_NODE));
            // The copied links still point into the old block, so they are moved before that block
            // is freed.
            for (uint32_t i = 0; i < t->count; i++) {
                grown[i].parent = rebase(grown[i].parent, old, grown, t->count);
                grown[i].next = rebase(grown[i].next, old, grown, t->count);
                grown[i].child = rebase(grown[i].child, old, grown, t->count);
            }
            t->cur_node = rebase(t->cur_node, old, grown, t->count);
            R_MEM_free(t->mem, old);
        }
        t->nodes = grown;
        t->capacity = cap;
    }
    // A slot in a caller's fixed array may hold old data, so it is cleared even though grown
    // arrays start out zeroed.
    memset(&t->nodes[t->count], 0, sizeof(R_BER_NODE));
    *out_index = (int)t->count++;
    return R_BER_OK;
}

// Releases owned contents, then the array if the table owns it, then the table if r_ber_nodes_new
// made it; in that last case t is invalid on return. A caller's fixed array is left in place with
// its contents detached.
void r_ber_nodes_free(R_BER_NODES *t)
{
    if (t == nullptr)
        return;
    for (uint32_t i = 0; i < t->count; i++) {
        R_BER_NODE *n = &t->nodes[i];
        // Contents are freed with the allocator that the node recorded, which may differ from the
        // table's.
        if ((n->state & R_BER_STATE_OWNED) && n->content != nullptr)
            R_MEM_free(n->mem != nullptr ? n->mem : t->mem, n->content);
        // Clearing the pointer and the owned bit keeps a node in a caller's array from being freed
        // twice.
        n->content = nullptr;
        n->state &= (uint8_t)~R_BER_STATE_OWNED;
    }
    if ((t->flags & 0x2) && t->nodes != nullptr) {
        R_MEM_free(t->mem, t->nodes);
        t->nodes = nullptr;
        t->capacity = 0;
    }
    t->count = 0;
    if (t->flags & 0x1)
        R_MEM_free(t->mem, t);
}

uint32_t r_ber_nodes_count(R_BER_NODES *t)
{
    return t == nullptr ? 0 : t->count;
}

R_BER_NODE *r_ber_nodes_at(R_BER_NODES *t, int index)
{
    if (t == nullptr || index < 0 || (uint32_t)index >= t->count)
        return nullptr;
    return &t->nodes[index];
}

// Gives -1 for null or for a node outside the array, so it can also test whether a node belongs to
// this table.
int r_ber_nodes_index_of(R_BER_NODES *t, const R_BER_NODE *node)
{
    if (t == nullptr || node == nullptr || node < t->nodes || node >= t->nodes + t->count)
        return -1;
    return (int)(node - t->nodes);
}

// Reads elements in document order in one loop, with a stack of open containers instead of
// recursion. For 30 03 02 01 05 the outer header opens a container ending at 5, the inner element
// moves pos from 2 to 5, the container closes and 5 octets are consumed. Contents are not copied,
// so the nodes point into bytes. After an error the nodes made so far stay in the table.
int r_ber_parse_nodes(R_BER_NODES *t, unsigned char *bytes, size_t length, size_t *consumed)
{
    struct Open {
        // Containers are held by index because r_asn1_node_alloc can move the array while they are
        // open.
        int node;
        size_t end;  // where this container's content ends (inherited when indefinite)
        bool indefinite;
        int last;  // last child parsed so far, -1 before the first
    };
    std::vector<Open> open;
    size_t pos = 0;
    int top_last = -1;
    // Top-level siblings already in the table continue the chain.
    for (uint32_t i = 0; i < t->count; i++)
        if (t->nodes[i].parent == nullptr)
            top_last = (int)i;
    int status = R_BER_OK;

    for (;;) {
        // close definite containers whose content is used up
        while (!open.empty() && !open.back().indefinite && pos == open.back().end)
            open.pop_back();
        if (open.empty() && pos >= length)
            break;
        // A child may not reach past its container, so every bound below uses the innermost limit
        // and not the full input length.
        const size_t limit = open.empty() ? length : open.back().end;
        if (pos >= limit) {
            // an indefinite container without its end-of-contents, or content past its end
            status = R_BER_SHORT;
            break;
        }
        int idx;
        if ((status = r_asn1_node_alloc(t, &idx)) != R_BER_OK)
            break;
        R_BER_NODE *n = &t->nodes[idx];
        n->mem = t->mem;
        if ((status = r_ber_read_header(n, bytes + pos, limit - pos)) != R_BER_OK)
            break;
        const bool indefinite = (n->form & R_BER_FORM_INDEFINITE) != 0;
        // The header was read within limit - pos, so subtracting hdr_len cannot wrap; adding the
        // length to pos instead might.
        if (!indefinite && (size_t)n->length > limit - pos - n->hdr_len) {
            status = R_BER_SHORT;
            break;
        }
        if (open.empty()) {
            n->depth = 0;
            if (top_last >= 0)
                t->nodes[top_last].next = n;
            top_last = idx;
        } else {
            Open &o = open.back();
            // Bounds nesting before the depth is narrowed to uint8_t below.
            if (open.size() > R_BER_MAX_DEPTH) {
                status = R_BER_TOO_DEEP;
                break;
            }
            R_BER_NODE *parent = &t->nodes[o.node];
            n->parent = parent;
            n->depth = (uint8_t)open.size();
            if (o.last < 0)
                parent->child = n;
            else
                t->nodes[o.last].next = n;
            o.last = idx;
        }
        // The marker is already linked as the last child at this point; r_ber_nodes_to_der unlinks
        // it later.
        if (is_eoc(n)) {
            if (open.empty() || !open.back().indefinite) {
                status = R_BER_STRAY_EOC;
                break;
            }
            pos += n->hdr_len;
            R_BER_NODE *c = &t->nodes[open.back().node];
            // The length of an indefinite container is known once its end is reached, and it
            // includes the two end octets. For 30 80 04 01 41 00 00 the content starts at 2 and
            // pos is 7, so the length is 5.
            c->length = (uint32_t)((bytes + pos) - c->content);
            open.pop_back();
            continue;
        }
        if (indefinite && (n->form & R_BER_FORM_CONSTRUCTED) == 0) {
            status = R_BER_INDEF_PRIM;
            break;
        }
        // Only a container with something to read is opened. An empty one such as 30 00 is stepped
        // over like a primitive.
        if ((n->form & R_BER_FORM_CONSTRUCTED) && (indefinite || n->length > 0)) {
            pos += n->hdr_len;
            // An indefinite container inherits the enclosing limit, since its own end is not yet
            // known.
            open.push_back(Open{idx, indefinite ? limit : pos + n->length, indefinite, -1});
        } else {
            pos += n->hdr_len + (size_t)n->length;
        }
    }
    // Set on failure too, where it tells how far the parse got.
    if (consumed != nullptr)
        *consumed = pos;
    return status;
}

// Recomputes lengths and header sizes bottom-up for first and its following siblings, and returns
// their total encoded size. It has to run after the node setters, because it clears the stale
// marks that stop r_ber_nodes_write.
uint32_t r_ber_nodes_compute_lengths(R_BER_NODE *first)
{
    if (first == nullptr)
        return 0;
    // post-order: handle children before their parent
    struct Frame {
        R_BER_NODE *node;
        bool entered;
    };
    std::vector<Frame> stack;
    uint32_t total = 0;
    for (R_BER_NODE *top = first; top != nullptr; top = top->next) {
        stack.push_back(Frame{top, false});
        while (!stack.empty()) {
            Frame &f = stack.back();
            R_BER_NODE *n = f.node;
            // Nodes with either bit take their length from their children when they have some.
            const bool container = (n->form & (R_BER_FORM_CONSTRUCTED | R_BER_FORM_WRAPPER)) != 0;
            if (!f.entered && container && n->child != nullptr) {
                // Set before the pushes, because push_back may move the frames and leave f
                // dangling.
                f.entered = true;
                for (R_BER_NODE *c = n->child; c != nullptr; c = c->next)
                    stack.push_back(Frame{c, false});
                continue;
            }
            stack.pop_back();
            if (container && n->child != nullptr) {
                // A prefix octet counts as content: with children of 5 and 3 encoded octets the
                // length is 1 + 8 = 9.
                uint64_t sum = (n->state & R_BER_STATE_PREFIX) ? 1 : 0;
                for (R_BER_NODE *c = n->child; c != nullptr; c = c->next)
                    sum += (uint64_t)c->hdr_len + c->length;
                // The 64-bit sum is capped, so an oversized container does not end up with a small
                // wrapped length.
                n->length = sum > UINT32_MAX ? UINT32_MAX : (uint32_t)sum;
            } else if ((n->state & R_BER_STATE_PREFIX) && n->length == 0 && n->content == nullptr) {
                // A prefix with no content behind it still takes one octet, as in the empty bit
                // string 03 01 00.
                n->length = 1;
            }
            // Pre-encoded content already carries its own header, so none is counted;
            // r_ber_nodes_write skips it on the same flag.
            n->hdr_len = (n->form & R_BER_FORM_PREENCODED)
                             ? 0
                             : (uint8_t)r_ber_header_size(n->tag, n->length, n->form & R_BER_FORM_INDEFINITE);
            n->state &= (uint8_t)~R_BER_STATE_STALE;
        }
        total += top->hdr_len + top->length;
    }
    return total;
}

// Converts in place: it relinks nodes and may move octets inside the buffer that was parsed, so
// that buffer must be writable and its old encoding is not preserved.
int r_ber_nodes_to_der(R_BER_NODES *t, uint32_t *total)
{
    if (t == nullptr || t->count == 0) {
        if (total != nullptr)
            *total = 0;
        return R_BER_OK;
    }
    // Reverse document order lets every child be converted before its parent;
    // the table is in document order after a parse.
    for (uint32_t i = t->count; i-- > 0;) {
        R_BER_NODE *n = &t->nodes[i];
        n->form &= (uint8_t)~R_BER_FORM_INDEFINITE;
        // unlink end-of-contents markers
        R_BER_NODE **link = &n->child;
        while (*link != nullptr) {
            if (is_eoc(*link))
                *link = (*link)->next;
            else
                link = &(*link)->next;
        }
        // a container that held only its end-of-contents is empty now
        if ((n->form & R_BER_FORM_CONSTRUCTED) && n->child == nullptr)
            n->length = 0;
        const bool octet_string =
            n->tag == 4 && (n->form & R_BER_FORM_CLASS) == 0 && (n->form & R_BER_FORM_CONSTRUCTED) != 0;
        if (!octet_string)
            continue;
        // The pieces of a constructed octet string are packed together from where the first
        // piece's content starts. 24 80 04 02 41 42 04 01 43 00 00 keeps 41 42 where it is and
        // moves 43 behind it, giving a primitive of length 3.
        unsigned char *dst = n->child != nullptr ? n->child->content : n->content;
        uint32_t joined = 0;
        for (R_BER_NODE *c = n->child; c != nullptr; c = c->next) {
            // After a parse the target lies at or before the source, because only headers between
            // pieces are squeezed out. The ranges can overlap, hence memmove.
            if (c->content != nullptr && c->length > 0 && dst + joined != c->content)
                memmove(dst + joined, c->content, c->length);
            joined += c->length;
        }
        n->form &= (uint8_t)~R_BER_FORM_CONSTRUCTED;
        n->child = nullptr;
        n->content = dst;
        n->length = joined;
    }
    // Shorter contents can shrink the headers of all enclosing containers, so sizes are recomputed
    // from the first node.
    uint32_t sum = r_ber_nodes_compute_lengths(&t->nodes[0]);
    if (total != nullptr)
        *total = sum;
    return R_BER_OK;
}

// Writes the tree in pre-order using the stored lengths, so r_ber_nodes_compute_lengths has to run
// after the last change. Pass a top-level node: its following siblings are written too, and a
// nested one would continue with whatever follows it in its parents.
int r_ber_nodes_write(R_BER_NODE *first, unsigned char *out, uint32_t *written, uint32_t size)
{
    uint32_t pos = 0;
    int status = R_BER_OK;
    for (R_BER_NODE *n = first; n != nullptr;) {
        // A setter touched this node after lengths were last computed, so its header size cannot
        // be relied on.
        if (n->state & R_BER_STATE_STALE) {
            status = 12;
            break;
        }
        // Header and full content are checked when the node is reached, so a container that does
        // not fit fails before its own header is written.
        if ((uint64_t)n->hdr_len + n->length > (uint64_t)(size - pos)) {
            status = R_BER_SHORT;
            break;
        }
        if ((n->form & R_BER_FORM_PREENCODED) == 0)
            pos += r_ber_header_encode(n, out + pos);
        // The prefix is part of the stored length, so the remaining body is one octet shorter.
        uint32_t body = n->length;
        if ((n->state & R_BER_STATE_PREFIX) && n->length != 0) {
            out[pos++] = n->prefix;
            body--;
        }
        const bool container = (n->form & (R_BER_FORM_CONSTRUCTED | R_BER_FORM_WRAPPER)) != 0;
        // The children supply the body, so pos advances as they are written and not here.
        if (container && n->child != nullptr) {
            n = n->child;
            continue;
        }
        if (body > 0 && n->content != nullptr)
            memcpy(out + pos, n->content, body);
        else if (body > 0)
            memset(out + pos, 0, body);
        pos += body;
        // next sibling, or climb to the first ancestor that has one
        while (n != nullptr && n->next == nullptr)
            n = n->parent;
        if (n != nullptr)
            n = n->next;
    }
    if (written != nullptr)
        *written = pos;
    return status;
}

/* ---- node setters used by the program machine ---- */

void r_ber_node_clear(R_BER_NODE *node)
{
    // Unlike r_ber_header_clear, this also drops the allocator and the tree links.
    memset(node, 0, sizeof(*node));
}

// The data pointer is stored, not copied, so the octets must outlive the node unless state marks
// them as owned.
void r_ber_node_set(R_BER_NODE *node, int cls, uint32_t tag, const unsigned char *data, uint32_t length, int form,
                    int state, R_MEM *mem)
{
    // Class bits come from cls alone; form contributes the constructed bit and the low four flag
    // bits.
    uint8_t f = (uint8_t)((cls & 0xc0) | (form & 0x2f));
    const uint8_t c = (uint8_t)(cls & 0xc0);
    if ((tag == 16 || tag == 17) && (c == R_BER_CLASS_UNIVERSAL || c == R_BER_CLASS_APPLICATION))
        f |= R_BER_FORM_CONSTRUCTED;
    node->form = f;
    node->tag = tag;
    node->content = const_cast<unsigned char *>(data);
    node->length = length;
    // State bits are added to those already present, so a caller that wants a prefix or owned mark
    // gone clears it first, as r_ber_node_set_integer does.
    node->state |= (uint8_t)(state | R_BER_STATE_STALE);
    node->mem = mem;
}

void r_ber_node_set_content(R_BER_NODE *node, const unsigned char *data, uint32_t length)
{
    node->content = const_cast<unsigned char *>(data);
    node->length = length;
    // A new length can change the header size: going from 127 to 128 octets takes the length field
    // from one octet to two.
    node->state |= R_BER_STATE_STALE;
}

void r_ber_node_get_content(const R_BER_NODE *node, unsigned char **data, uint32_t *length)
{
    if (data != nullptr)
        *data = node->content;
    if (length != nullptr)
        *length = node->length;
}

// Inserts new_node right after node and overwrites its next link, so a chain hanging off new_node
// is not carried along.
void r_ber_node_link_sibling(R_BER_NODE *node, R_BER_NODE *new_node)
{
    new_node->next = node->next;
    new_node->parent = node->parent;
    new_node->depth = node->depth;
    node->next = new_node;
    if (node->parent != nullptr)
        node->parent->state |= R_BER_STATE_STALE;
}

// The child goes in front of existing ones, so adding A and then B encodes B before A. Build in
// reverse, or append with r_ber_node_link_sibling.
int r_ber_node_add_child(R_BER_NODE *node, R_BER_NODE *child)
{
    if ((node->form & (R_BER_FORM_CONSTRUCTED | R_BER_FORM_WRAPPER)) == 0)
        return R_BER_NOT_CONTAINER;
    child->parent = node;
    child->depth = (uint8_t)(node->depth + 1);
    child->next = node->child;
    node->child = child;
    node->state |= R_BER_STATE_STALE;
    return R_BER_OK;
}

// Set the content first: r_ber_node_set_content overwrites the length without counting the prefix.
// Three octets plus a prefix give length 4, and replacing the prefix later leaves it at 4.
void r_ber_node_set_prefix(R_BER_NODE *node, uint8_t prefix)
{
    if ((node->state & R_BER_STATE_PREFIX) == 0)
        node->length++;
    node->state |= R_BER_STATE_PREFIX | R_BER_STATE_STALE;
    node->prefix = prefix;
}

// Stores value as a minimal two's complement integer: 128 becomes 00 80, -128 becomes 80 and -129
// becomes FF 7F. A caller's buffer needs room for up to four octets and must outlive the node;
// with none, four octets are allocated and owned by the node.
int r_ber_node_set_integer(R_BER_NODE *node, int32_t value, unsigned char *buffer, R_MEM *mem)
{
    // r_ber_node_set keeps old state bits, and a leftover prefix mark would make the writer take
    // one octet off the integer.
    node->state &= (uint8_t)~R_BER_STATE_PREFIX;
    unsigned char tmp[4];
    for (int i = 0; i < 4; i++)
        tmp[i] = (unsigned char)((uint32_t)value >> (8 * (3 - i)));
    int start = 0;
    // drop redundant sign octets, keeping one when the next octet's top bit disagrees
    while (start < 3 && ((tmp[start] == 0x00 && (tmp[start + 1] & 0x80) == 0) ||
                         (tmp[start] == 0xff && (tmp[start + 1] & 0x80) != 0)))
        start++;
    const uint32_t n = (uint32_t)(4 - start);
    unsigned char *dst = buffer;
    int state = 0;
    if (dst == nullptr) {
        dst = static_cast<unsigned char *>(mem_alloc(mem, 4, false));
        if (dst == nullptr)
            return R_BER_SHORT;
        state = R_BER_STATE_OWNED;
    }
    memcpy(dst, tmp + start, n);
    // The old content is freed after the new octets are ready, and not when the caller passed that
    // same buffer.
    if ((node->state & R_BER_STATE_OWNED) && node->content != nullptr && node->content != dst)
        R_MEM_free(node->mem != nullptr ? node->mem : mem, node->content);
    node->state &= (uint8_t)~R_BER_STATE_OWNED;
    r_ber_node_set(node, R_BER_CLASS_UNIVERSAL, 2, dst, n, 0, state, mem);
    return R_BER_OK;
}

// Reads up to 32 significant bits as unsigned; the sign is not interpreted, so a single FF reads
// as 255. Empty content reads as 0.
int r_ber_get_uint(const R_BER_NODE *node, uint32_t *out)
{
    if (node->tag != 2 || (node->form & (R_BER_FORM_CLASS | R_BER_FORM_CONSTRUCTED)) != 0)
        return R_BER_WRONG_FORM;
    uint32_t len = node->length;
    const unsigned char *p = node->content;
    if (len == 0) {
        *out = 0;
        return R_BER_OK;
    }
    // a leading zero octet only carries the sign of a positive value
    while (len > 4 && *p == 0) {
        p++;
        len--;
    }
    if (len > 4)
        return 9;
    uint32_t v = 0;
    for (uint32_t i = 0; i < len; i++)
        v = (v << 8) | p[i];
    *out = v;
    return R_BER_OK;
}

// Works out an element's full size from its start. With a definite length the header alone is
// enough, and the total may exceed length: 04 82 01 00 gives 260 from four octets. An indefinite
// element has to be present up to its end octets.
int r_ber_element_length(R_BER_VALUE *value, const unsigned char *data, size_t length, uint32_t *total)
{
    if (value == nullptr || data == nullptr)
        return R_ERROR_NULL_ARG;
    R_BER_NODE *v = value;
    r_ber_header_clear(v);
    if (r_ber_read_header(v, data, length) != R_BER_OK)
        return R_ERROR_FAILED;
    // Added in 64 bits, since a length near UINT32_MAX plus the header would wrap.
    uint64_t whole = (uint64_t)v->hdr_len + v->length;
    if (v->form & R_BER_FORM_INDEFINITE) {
        size_t n = 0;
        if (indefinite_extent(data, length, 0, &n) != 0)
            return R_ERROR_FAILED;
        whole = n;
    }
    if (whole > UINT32_MAX)
        return R_ERROR_FAILED;
    if (total != nullptr)
        *total = (uint32_t)whole;
    return 0;
}

}  // extern "C"
