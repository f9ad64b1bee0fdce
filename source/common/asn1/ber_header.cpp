// Identifier-and-length octets of the node layer, read and written through
// the shared DER coder under BER's rules.
#include <string.h>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_ber.h"

extern "C" {

// Used before a record is read again: the allocator and the three tree links survive, so the node
// keeps its place in its tree. Content and state are zeroed without freeing, so owned content has
// to be released first.
void r_ber_header_clear(R_BER_NODE *rec)
{
    if (rec == nullptr)
        return;
    R_MEM *mem = rec->mem;
    R_BER_NODE *parent = rec->parent, *next = rec->next, *child = rec->child;
    memset(rec, 0, sizeof(*rec));
    rec->mem = mem;
    rec->parent = parent;
    rec->next = next;
    rec->child = child;
}

int r_ber_read_header(R_BER_NODE *rec, const unsigned char *bytes, size_t avail)
{
    r_der::Header h;
    switch (r_der::read_header(bytes, avail, r_der::kBerHeaders, &h)) {
    case r_der::Status::kOk: break;
    case r_der::Status::kTagTooBig: return R_BER_TAG_TOO_BIG;
    case r_der::Status::kLenTooBig: return R_BER_LEN_TOO_BIG;
    default: return R_BER_SHORT;
    }
    const uint8_t first = bytes[0];
    // The top three bits of the first octet are class and constructed; the tag number bits are
    // dropped, which leaves room for the indefinite flag.
    rec->form = (uint8_t)((first & 0xe0) | (h.indefinite ? R_BER_FORM_INDEFINITE : 0));
    rec->tag = h.tag;
    rec->length = (uint32_t)h.len;
    rec->hdr_len = (uint8_t)h.header;
    rec->content = const_cast<unsigned char *>(bytes + h.header);
    memset(rec->hdr, 0, sizeof(rec->hdr));
    memcpy(rec->hdr, bytes, h.header);
    // A primitive with indefinite length still returns R_BER_OK here; the stale mark makes the
    // writer refuse it, and r_ber_parse_nodes rejects it by itself.
    if (h.indefinite && (first & 0x20) == 0)
        rec->state |= R_BER_STATE_STALE;
    return R_BER_OK;
}

unsigned r_ber_header_size(uint32_t tag, uint32_t length, int indefinite)
{
    // With no output buffer the coder just counts. Tag 4 with length 200 gives 3, for 04 81 C8.
    return (unsigned)r_der::encode_header(0, tag, length, indefinite != 0, nullptr);
}

unsigned r_ber_header_encode(const R_BER_NODE *node, unsigned char *out)
{
    return (unsigned)r_der::encode_header(node->form, node->tag, node->length,
                                          (node->form & R_BER_FORM_INDEFINITE) != 0, out);
}

int r_ber_node_check_form(const R_BER_NODE *node, uint32_t tag)
{
    const uint8_t cls = node->form & R_BER_FORM_CLASS;
    if (node->tag != tag || (cls != R_BER_CLASS_UNIVERSAL && cls != R_BER_CLASS_APPLICATION))
        return R_BER_WRONG_FORM;
    const bool constructed = (node->form & R_BER_FORM_CONSTRUCTED) != 0;
    // Tags 16 and 17 must be constructed and other tags primitive, so 0x30 passes for tag 16 while
    // 0x24 fails for tag 4.
    if (constructed != (tag == 16 || tag == 17))
        return R_BER_WRONG_FORM;
    return R_BER_OK;
}

}  // extern "C"
