// Identifier-and-length octets of BER and DER elements.
#include <string.h>

#include "source/common/asn1/r_ber.h"

extern "C" {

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
    if (avail < 2)
        return R_BER_SHORT;
    size_t pos = 0;
    const uint8_t first = bytes[pos++];
    uint32_t tag = first & 0x1f;
    if (tag == 0x1f) {
        tag = 0;
        for (unsigned digits = 0;; digits++) {
            if (pos >= avail)
                return R_BER_SHORT;
            // Five base-128 digits hold 32 bits; more, even with leading zero
            // digits, would not fit the header copy.
            if (digits == 5)
                return R_BER_TAG_TOO_BIG;
            const uint8_t digit = bytes[pos++];
            if (tag > (UINT32_MAX >> 7))
                return R_BER_TAG_TOO_BIG;
            tag = (tag << 7) | (digit & 0x7f);
            if ((digit & 0x80) == 0)
                break;
        }
    }
    if (pos >= avail)
        return R_BER_SHORT;
    const uint8_t l0 = bytes[pos++];
    uint32_t length = 0;
    bool indefinite = false;
    if (l0 < 0x80) {
        length = l0;
    } else if (l0 == 0x80) {
        indefinite = true;
    } else {
        const unsigned n = l0 & 0x7f;
        if (n > 4)
            return R_BER_LEN_TOO_BIG;
        // the length octets must be followed by at least one more byte
        if (n == 0 || pos + n >= avail)
            return R_BER_SHORT;
        for (unsigned i = 0; i < n; i++)
            length = (length << 8) | bytes[pos++];
    }
    rec->form = (uint8_t)((first & 0xe0) | (indefinite ? R_BER_FORM_INDEFINITE : 0));
    rec->tag = tag;
    rec->length = length;
    rec->hdr_len = (uint8_t)pos;
    rec->content = const_cast<unsigned char *>(bytes + pos);
    memset(rec->hdr, 0, sizeof(rec->hdr));
    memcpy(rec->hdr, bytes, pos);
    if (indefinite && (first & 0x20) == 0)
        rec->state |= R_BER_STATE_STALE;
    return R_BER_OK;
}

static unsigned tag_digits(uint32_t tag)
{
    unsigned n = 1;
    while (tag >= 0x80) {
        tag >>= 7;
        n++;
    }
    return n;
}

unsigned r_ber_header_size(uint32_t tag, uint32_t length, int indefinite)
{
    unsigned n = tag <= 30 ? 1 : 1 + tag_digits(tag);
    if (indefinite || length < 0x80)
        return n + 1;
    unsigned octets = 1;
    for (uint32_t l = length >> 8; l != 0; l >>= 8)
        octets++;
    return n + 1 + octets;
}

unsigned r_ber_header_encode(const R_BER_NODE *node, unsigned char *out)
{
    unsigned pos = 0;
    const uint8_t id = node->form & 0xe0;
    if (node->tag <= 30) {
        out[pos++] = (unsigned char)(id | node->tag);
    } else {
        out[pos++] = (unsigned char)(id | 0x1f);
        unsigned digits = tag_digits(node->tag);
        for (unsigned i = digits; i > 0; i--) {
            uint8_t d = (uint8_t)((node->tag >> (7 * (i - 1))) & 0x7f);
            out[pos++] = (unsigned char)(i > 1 ? (d | 0x80) : d);
        }
    }
    if (node->form & R_BER_FORM_INDEFINITE) {
        out[pos++] = 0x80;
    } else if (node->length < 0x80) {
        out[pos++] = (unsigned char)node->length;
    } else {
        unsigned octets = 1;
        for (uint32_t l = node->length >> 8; l != 0; l >>= 8)
            octets++;
        out[pos++] = (unsigned char)(0x80 | octets);
        for (unsigned i = octets; i > 0; i--)
            out[pos++] = (unsigned char)(node->length >> (8 * (i - 1)));
    }
    return pos;
}

int r_ber_node_check_form(const R_BER_NODE *node, uint32_t tag)
{
    const uint8_t cls = node->form & R_BER_FORM_CLASS;
    if (node->tag != tag || (cls != R_BER_CLASS_UNIVERSAL && cls != R_BER_CLASS_APPLICATION))
        return R_BER_WRONG_FORM;
    const bool constructed = (node->form & R_BER_FORM_CONSTRUCTED) != 0;
    if (constructed != (tag == 16 || tag == 17))
        return R_BER_WRONG_FORM;
    return R_BER_OK;
}

}  // extern "C"
