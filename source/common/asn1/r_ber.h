/* BER/DER node layer: identifier-and-length coder, the flat node table that
 * mirrors an encoding's tree, its parser, the BER-to-DER conversion and the
 * writer. Internal to the toolkit; the public face is include/r_asn1.h. */
#ifndef HALV_SOURCE_COMMON_ASN1_R_BER_H
#define HALV_SOURCE_COMMON_ASN1_R_BER_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_asn1_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* form bits */
#define R_BER_FORM_CLASS 0xc0
/* Together with R_BER_FORM_CLASS this bit sits where BER's identifier octet has it, so a
   context-class constructed element has form 0x80 | 0x20 = 0xa0. The lower flags fall on bits that
   hold the tag number in a real octet. The tag therefore has its own field, and those flags must
   be masked off wherever form is turned into an octet. */
#define R_BER_FORM_CONSTRUCTED 0x20
#define R_BER_FORM_PREENCODED 0x08
#define R_BER_FORM_WRAPPER 0x04
#define R_BER_FORM_INDEFINITE 0x02

/* state bits */
#define R_BER_STATE_OWNED 0x01
#define R_BER_STATE_PREFIX 0x04
#define R_BER_STATE_STALE 0x08
#define R_BER_STATE_CONSUMED 0x10
#define R_BER_STATE_HDR_WRITTEN 0x40
#define R_BER_STATE_HDR_PARTIAL 0x80

/* small statuses of the node layer */
#define R_BER_OK 0
#define R_BER_TAG_TOO_BIG 1
#define R_BER_SHORT 2
#define R_BER_LEN_TOO_BIG 3
#define R_BER_NOT_CONTAINER 4
#define R_BER_NO_MEMORY 5
#define R_BER_FIXED_ARRAY 6
#define R_BER_WRONG_FORM 7
#define R_BER_STRAY_EOC 11
#define R_BER_INDEF_PRIM 12
#define R_BER_TOO_DEEP 16

/* The limit has to stay within 255, because a node keeps its depth in a uint8_t. */
#define R_BER_MAX_DEPTH 128
/* Longest header that 32-bit fields can need: one identifier octet, five base-128 octets for a
   32-bit tag, one length-of-length octet and four length octets, 1 + 5 + 1 + 4 = 11. Widening tag
   or length means raising this, since hdr is sized by it. */
#define R_BER_HDR_MAX 11

/* One node; a value record (R_BER_VALUE) uses the same layout without the
 * tree links. */
struct r_ber_node_st {
    uint32_t length;
    unsigned char *content;
    uint8_t depth;
    uint8_t hdr[R_BER_HDR_MAX];
    uint32_t total;
    uint32_t pending;
    uint32_t written;
    uint32_t tag;
    uint8_t form;
    uint8_t hdr_len;
    uint8_t state;
    uint8_t prefix;
    R_MEM *mem;
    struct r_ber_node_st *parent;
    struct r_ber_node_st *next;
    struct r_ber_node_st *child;
};
/* R_BER_VALUE names the same struct, so pointers of either type pass without a cast, and a layout
   change here reaches the value records too. */
typedef struct r_ber_node_st R_BER_NODE;

struct r_ber_nodes_st {
    uint32_t count;
    uint32_t capacity;
    R_BER_NODE *nodes;
    uint8_t flags; /* 0x1 owns itself, 0x2 owns the array */
    R_MEM *mem;
    int phase;
    int first_child;
    int last;
    int cur;
    R_BER_NODE *cur_node;
};
typedef struct r_ber_nodes_st R_BER_NODES;

/* The table is embedded, not pointed to, so its storage ends with the reader; its 0x1 flag must
   stay clear, or the table would count as an allocation of its own. */
struct r_ber_reader_st {
    R_BER_NODE *cur;
    R_BER_NODES table;
    R_MEM *mem;
};

/* header coder */
int r_ber_read_header(R_BER_NODE *rec, const unsigned char *bytes, size_t avail);
void r_ber_header_clear(R_BER_NODE *rec);
unsigned r_ber_header_encode(const R_BER_NODE *node, unsigned char *out);
unsigned r_ber_header_size(uint32_t tag, uint32_t length, int indefinite);
int r_ber_node_check_form(const R_BER_NODE *node, uint32_t tag);

/* node table */
int r_ber_nodes_init(R_MEM *mem, R_BER_NODES *t, R_BER_NODE *array, uint32_t count, uint32_t capacity);
/* This and several neighbours have the exact signatures of members of R_ASN1_NODE_OPS, so the two
   must change together. */
R_BER_NODES *r_ber_nodes_new(R_MEM *mem);
int r_asn1_node_alloc(R_BER_NODES *t, int *out_index);
void r_ber_nodes_free(R_BER_NODES *t);
int r_ber_parse_nodes(R_BER_NODES *t, unsigned char *bytes, size_t length, size_t *consumed);
int r_ber_nodes_to_der(R_BER_NODES *t, uint32_t *total);
int r_ber_nodes_write(R_BER_NODE *first, unsigned char *out, uint32_t *written, uint32_t size);
uint32_t r_ber_nodes_compute_lengths(R_BER_NODE *first);
uint32_t r_ber_nodes_count(R_BER_NODES *t);
R_BER_NODE *r_ber_nodes_at(R_BER_NODES *t, int index);
int r_ber_nodes_index_of(R_BER_NODES *t, const R_BER_NODE *node);

/* node setters and tree building */
void r_ber_node_clear(R_BER_NODE *node);
void r_ber_node_set(R_BER_NODE *node, int cls, uint32_t tag, const unsigned char *data, uint32_t length, int form,
                    int state, R_MEM *mem);
void r_ber_node_set_content(R_BER_NODE *node, const unsigned char *data, uint32_t length);
void r_ber_node_get_content(const R_BER_NODE *node, unsigned char **data, uint32_t *length);
void r_ber_node_link_sibling(R_BER_NODE *node, R_BER_NODE *new_node);
int r_ber_node_add_child(R_BER_NODE *node, R_BER_NODE *child);
int r_ber_node_set_integer(R_BER_NODE *node, int32_t value, unsigned char *buffer, R_MEM *mem);
void r_ber_node_set_prefix(R_BER_NODE *node, uint8_t prefix);
int r_ber_get_uint(const R_BER_NODE *node, uint32_t *out);
int r_ber_element_length(R_BER_VALUE *value, const unsigned char *data, size_t length, uint32_t *total);

#ifdef __cplusplus
}
#endif

#endif
