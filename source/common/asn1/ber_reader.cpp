// The BER reader: walks a parsed encoding element by element, and the small
// element-record helpers.
#include <stdint.h>
#include <string.h>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_ber.h"

namespace {

// A null allocator means the default one; null comes back if that cannot be had, which callers
// report as R_ERROR_NO_MEMORY_ALLOCATOR.
R_MEM *resolve_mem(R_MEM *mem)
{
    if (mem != nullptr)
        return mem;
    R_MEM *def = nullptr;
    if (r_mem_get_default(&def) != 0)
        return nullptr;
    return def;
}

}  // namespace

extern "C" {

int r_ber_reader_reset(R_BER_READER *reader)
{
    if (reader == nullptr)
        return R_ERROR_NULL_ARG;
    // The table has to be freed before the memset, which would otherwise lose the pointer to its
    // nodes.
    r_ber_nodes_free(&reader->table);
    R_MEM *mem = reader->mem;
    memset(reader, 0, sizeof(*reader));
    reader->mem = mem;
    r_ber_nodes_init(mem, &reader->table, nullptr, 0, 0);
    return 0;
}

int r_ber_reader_new(R_MEM *mem, R_BER_READER **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    mem = resolve_mem(mem);
    if (mem == nullptr)
        return R_ERROR_NO_MEMORY_ALLOCATOR;
    void *p = nullptr;
    // Zeroed memory matters: r_ber_nodes_init reads the table flags, and the reset below frees a
    // table that must look empty.
    if (R_MEM_zalloc(mem, sizeof(R_BER_READER), &p) != 0 || p == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    R_BER_READER *r = static_cast<R_BER_READER *>(p);
    r->mem = mem;
    if (r_ber_nodes_init(mem, &r->table, nullptr, 0, 0) != 0) {
        R_MEM_free(mem, r);
        return R_ERROR_FAILED;
    }
    r_ber_reader_reset(r);
    *out = r;
    return 0;
}

// Replaces any earlier parse and puts the cursor on the first top-level element. The nodes point
// into bytes, so the input must stay alive while the reader or values taken from it are in use.
int r_ber_reader_parse(R_BER_READER *reader, size_t length, const unsigned char *bytes, size_t *consumed)
{
    if (reader == nullptr || (bytes == nullptr && length != 0))
        return R_ERROR_NULL_ARG;
    r_ber_nodes_free(&reader->table);
    r_ber_nodes_init(reader->mem, &reader->table, nullptr, 0, 0);
    // Cleared before parsing, so after a failure the reader has no current element and navigation
    // returns R_ERROR_BAD_DATA.
    reader->cur = nullptr;
    size_t used = 0;
    // the reader never converts in place, so the input stays untouched
    int st = r_ber_parse_nodes(&reader->table, const_cast<unsigned char *>(bytes), length, &used);
    if (consumed != nullptr)
        *consumed = used;
    if (st != R_BER_OK)
        return R_ERROR_FAILED;
    // Empty input parses successfully but leaves no current element.
    reader->cur = reader->table.count > 0 ? &reader->table.nodes[0] : nullptr;
    return 0;
}

void r_ber_reader_free(R_BER_READER *reader)
{
    if (reader == nullptr)
        return;
    r_ber_nodes_free(&reader->table);
    R_MEM_free(reader->mem, reader);
}

// Also nulls the caller's pointer, so a second release does nothing.
void r_ber_reader_release(R_BER_READER **holder)
{
    if (holder == nullptr)
        return;
    r_ber_reader_free(*holder);
    *holder = nullptr;
}

// Counts the direct children of the current element. In an indefinite container the end marker is
// a child too, so 30 80 04 01 41 00 00 counts 2.
int r_ber_reader_count(R_BER_READER *reader, uint32_t *count)
{
    if (reader == nullptr || count == nullptr)
        return R_ERROR_NULL_ARG;
    if (reader->table.count == 0 || reader->cur == nullptr)
        return R_ERROR_BAD_DATA;
    uint32_t n = 0;
    for (R_BER_NODE *c = reader->cur->child; c != nullptr; c = c->next) {
        // A sibling list longer than the whole table must loop, so the walk stops there.
        if (++n > reader->table.count)
            return R_ERROR_BAD_DATA;
    }
    *count = n;
    return 0;
}

// Takes n steps to the first child, next sibling or parent. The cursor moves only if all steps
// succeed, so a failed walk leaves it where it was; n of zero or less succeeds without moving.
static int reader_walk(R_BER_READER *reader, int n, int dir)
{
    if (reader == nullptr)
        return R_ERROR_NULL_ARG;
    if (reader->cur == nullptr)
        return R_ERROR_BAD_DATA;
    R_BER_NODE *p = reader->cur;
    for (int i = 0; i < n; i++) {
        R_BER_NODE *q = dir == 0 ? p->child : dir == 1 ? p->next : p->parent;
        if (q == nullptr)
            return R_ERROR_BAD_VALUE;
        p = q;
    }
    reader->cur = p;
    return 0;
}

int r_ber_reader_down(R_BER_READER *reader, int n)
{
    return reader_walk(reader, n, 0);
}
int r_ber_reader_next(R_BER_READER *reader, int n)
{
    return reader_walk(reader, n, 1);
}
int r_ber_reader_up(R_BER_READER *reader, int n)
{
    return reader_walk(reader, n, 2);
}

// Call with a null buffer to learn the size, then again with room for it; the size is also set
// when the buffer is too small.
int r_ber_reader_get_encoding(R_BER_READER *reader, size_t size, unsigned char *buffer, size_t *length)
{
    if (reader == nullptr || length == nullptr)
        return R_ERROR_NULL_ARG;
    const R_BER_NODE *n = reader->cur;
    if (n == nullptr || n->hdr_len == 0)
        return R_ERROR_BAD_DATA;
    // A parsed indefinite length already covers the end octets, so 30 80 04 01 41 00 00 gives 2 +
    // 5 = 7.
    const size_t total = (size_t)n->hdr_len + n->length;
    *length = total;
    if (buffer == nullptr)
        return 0;
    if (size < total)
        return R_ERROR_BUFFER_TOO_SMALL;
    // The header comes from the node's saved copy, the content from the parsed input.
    memcpy(buffer, n->hdr, n->hdr_len);
    if (n->length > 0)
        memcpy(buffer + n->hdr_len, n->content, n->length);
    return 0;
}

// Fills value with the current element's header and a pointer to its content. The content is
// borrowed: the owned bit stays clear, so clearing value later does not free it.
int r_ber_reader_get_value(R_BER_READER *reader, R_BER_VALUE *value)
{
    if (reader == nullptr || value == nullptr)
        return R_ERROR_NULL_ARG;
    const R_BER_NODE *n = reader->cur;
    if (n == nullptr || n->hdr_len == 0)
        return R_ERROR_BAD_DATA;
    // the element-length parser would read back exactly the header the
    // parse already recorded, so the record is copied from the node
    r_ber_value_clear(value);
    R_MEM *mem = value->mem;
    value->length = n->length;
    value->content = n->content;
    value->depth = n->depth;
    memcpy(value->hdr, n->hdr, sizeof(value->hdr));
    value->tag = n->tag;
    value->form = n->form;
    value->hdr_len = n->hdr_len;
    value->mem = mem;
    return 0;
}

int r_ber_elem_new(R_MEM *mem, R_BER_VALUE **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    mem = resolve_mem(mem);
    if (mem == nullptr)
        return R_ERROR_NO_MEMORY_ALLOCATOR;
    void *p = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_BER_VALUE), &p) != 0 || p == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    R_BER_VALUE *v = static_cast<R_BER_VALUE *>(p);
    v->mem = mem;
    *out = v;
    return 0;
}

// Frees the content if owned and zeroes the rest. The allocator is kept so the record can be
// reused, and because r_ber_value_free needs it right afterwards.
void r_ber_value_clear(R_BER_VALUE *value)
{
    if (value == nullptr)
        return;
    if ((value->state & R_BER_STATE_OWNED) && value->content != nullptr)
        R_MEM_free(value->mem, value->content);
    R_MEM *mem = value->mem;
    memset(value, 0, sizeof(*value));
    value->mem = mem;
}

// For records from r_ber_elem_new, since the record itself is handed back to its allocator.
void r_ber_value_free(R_BER_VALUE *value)
{
    if (value == nullptr)
        return;
    r_ber_value_clear(value);
    R_MEM_free(value->mem, value);
}

void r_ber_value_delete(R_BER_VALUE **value)
{
    if (value == nullptr)
        return;
    r_ber_value_free(*value);
    *value = nullptr;
}

// The class is returned as its bits in place, not shifted down: an element starting with A3 gives
// class 0x80 and tag 3.
int r_ber_elem_get_tag(const R_BER_VALUE *elem, int *cls, uint32_t *tag)
{
    if (elem == nullptr)
        return R_ERROR_NULL_ARG;
    if (cls != nullptr)
        *cls = elem->form & R_BER_FORM_CLASS;
    if (tag != nullptr)
        *tag = elem->tag;
    return 0;
}

int r_ber_elem_check_tag(const R_BER_VALUE *elem, int cls, uint32_t tag)
{
    if (elem == nullptr)
        return R_ERROR_NULL_ARG;
    // Class is compared before tag, so an element wrong in both reports the class. The constructed
    // bit is not compared.
    if ((elem->form & R_BER_FORM_CLASS) != (cls & R_BER_FORM_CLASS))
        return R_BER_STATUS_WRONG_CLASS;
    if (elem->tag != tag)
        return R_BER_STATUS_WRONG_TAG;
    return 0;
}

int ri_ber_check_tag(const R_BER_VALUE *header, uint32_t tag)
{
    return r_ber_elem_check_tag(header, R_BER_CLASS_UNIVERSAL, tag);
}

// Returns a status, not a truth value: 0 means constructed.
int ri_ber_is_constructed(const R_BER_VALUE *header)
{
    if (header == nullptr)
        return R_ERROR_NULL_ARG;
    return (header->form & R_BER_FORM_CONSTRUCTED) ? 0 : R_ERROR_FAILED;
}

// Hands out a pointer to the element's own content, without copying it.
int r_ber_elem_get_content(const R_BER_VALUE *elem, uint32_t *length, const unsigned char **content)
{
    if (elem == nullptr || length == nullptr || content == nullptr)
        return R_ERROR_NULL_ARG;
    unsigned char *data = nullptr;
    r_ber_node_get_content(elem, &data, length);
    *content = data;
    return 0;
}

int32_t r_bytes_get_length(const R_BYTES *bytes)
{
    return bytes == nullptr ? 0 : bytes->length;
}

// Points bytes at the caller's data without taking ownership. A buffer owned until now is freed
// first, so data must not lie inside it.
int r_bytes_borrow(R_BYTES *bytes, unsigned char *data, uint32_t length)
{
    if (bytes == nullptr || (data == nullptr && length != 0))
        return R_ERROR_NULL_ARG;
    // The length is stored as a signed 32-bit value.
    if (length > INT32_MAX)
        return R_ERROR_BAD_LENGTH;
    if ((bytes->flags & R_BYTES_OWNS_DATA) && bytes->data != nullptr)
        R_MEM_free(bytes->mem, bytes->data);
    bytes->data = data;
    bytes->length = static_cast<int32_t>(length);
    bytes->flags = (bytes->flags & ~R_BYTES_OWNS_DATA) | R_BYTES_BORROWED;
    return R_ERROR_NONE;
}

int r_bytes_get(const R_BYTES *bytes, unsigned char **data, int32_t *length)
{
    if (bytes == nullptr || data == nullptr || length == nullptr)
        return R_ERROR_NULL_ARG;
    *data = bytes->data;
    *length = bytes->length;
    return R_ERROR_NONE;
}

// Translates the node layer's codes into R_ERROR values; 9 means more than 32 significant bits.
int r_ber_value_get_uint(const R_BER_VALUE *value, uint32_t *out)
{
    if (value == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (r_ber_get_uint(value, out)) {
    case 0: return 0;
    case R_BER_WRONG_FORM: return R_ERROR_BAD_DATA;
    case 9: return R_ERROR_BAD_RANGE;
    default: return R_ERROR_FAILED;
    }
}

// Takes one element with the given tag off the front of cursor. From 02 01 05 04 00 with tag 2,
// out covers 05 and cursor is left at 04 00.
int r_ber_item_take(R_ITEM *cursor, uint32_t tag, R_ITEM *out)
{
    if (cursor == nullptr || out == nullptr || (cursor->data == nullptr && cursor->len != 0))
        return R_ERROR_NULL_ARG;
    r_der::Elem e;
    // Both checks come before any write, so on a mismatch cursor and out are unchanged and the
    // caller can try another tag, as for an optional field.
    if (r_der::read_elem(cursor->data, cursor->len, r_der::kBerHeaders, &e) != r_der::Status::kOk || e.tag != tag)
        return R_ERROR_BAD_DATA;
    out->data = const_cast<unsigned char *>(e.body);
    out->len = (unsigned int)e.len;
    cursor->data += e.total();
    cursor->len -= (unsigned int)e.total();
    return 0;
}

}  // extern "C"
