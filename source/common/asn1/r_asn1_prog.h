/* The ASN.1 program machine: an interpreter of 32-bit instruction words that
 * decodes a BER node tree into an item list or builds a node tree from one.
 *
 * Instruction word: bits 0-3 sub-operation, 4-7 opcode, 8-15 operand A,
 * 16-23 operand B, 24-31 operand C. An operand with bit 0x80 names register
 * (operand & 0x0f); otherwise it is an immediate 0-127. Label and node-slot
 * numbers are B | C << 8. A zero word ends a program. */
#ifndef HALV_SOURCE_COMMON_ASN1_R_ASN1_PROG_H
#define HALV_SOURCE_COMMON_ASN1_R_ASN1_PROG_H

#include "source/common/asn1/r_ber.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- program assembly helpers ---- */
#define RA_W(op, sub, a, b, c) \
    ((uint32_t)(sub) | ((uint32_t)(op) << 4) | ((uint32_t)(a) << 8) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 24))
#define RA_R(n) (0x80 | (n)) /* register operand */
#define RA_LB(l) ((l)&0xff)
#define RA_LC(l) (((l) >> 8) & 0xff)

/* opcode 0: status / stop / signal */
#define RA_STOP() RA_W(0, 1, 0, 0, 0)
#define RA_STATUS(v) RA_W(0, 0, 0, (v)&0x7f, ((v) >> 8) & 0x7f)
#define RA_STOP_STATUS(v) RA_W(0, 1, 0, (v)&0x7f, ((v) >> 8) & 0x7f)
#define RA_SIGNAL(v) RA_W(0, 2, 0, (v)&0xff, ((v) >> 8) & 0xff)
/* opcode 1: node slots and walking */
#define RA_SAVE(slot) RA_W(1, 0, 0, RA_LB(slot), RA_LC(slot))
#define RA_MODE_CHILD(slot) RA_W(1, 1, (slot), 0, 0)
#define RA_MODE_SIBLING(slot) RA_W(1, 2, (slot), 0, 0)
#define RA_RESTORE(slot) RA_W(1, 3, (slot), 0, 0)
#define RA_DOWN(n) RA_W(1, 8, 0, (n), 0)
#define RA_UP(n) RA_W(1, 9, 0, (n), 0)
#define RA_NEXT(n) RA_W(1, 10, 0, (n), 0)
#define RA_DOWN_R(reg, n) RA_W(1, 8, RA_R(reg), (n), 0)
#define RA_NEXT_R(reg, n) RA_W(1, 10, RA_R(reg), (n), 0)
/* opcode 2: label definition */
#define RA_LABEL(l) RA_W(2, 0, 0, RA_LB(l), RA_LC(l))
/* opcode 3: build (encoder) */
#define RA_B_ITEM(cmd, id, sub) RA_W(3, 0, (cmd), (id), (sub))
#define RA_B_INT_ITEM(id, sub) RA_W(3, 1, (id), (sub), 0)
#define RA_B_EMPTY(cls, tag, form) RA_W(3, 2, (cls), (tag), (form))
#define RA_B_INT(v) RA_W(3, 3, (v), 0, 0)
#define RA_B_BOOL(v) RA_W(3, 4, (v), 0, 0)
#define RA_B_PREENC(id, sub) RA_W(3, 5, (id), (sub), 0)
#define RA_B_CTX(tag, form) RA_W(3, 6, (tag), (form), 0)
#define RA_B_TYPED(id, sub) RA_W(3, 7, (id), (sub), 0)
#define RA_B_RETAG(tag, cls, form) RA_W(3, 8, (tag), (cls), (form))
#define RA_B_PREFIX(v) RA_W(3, 9, (v), 0, 0)
#define RA_B_STREAM_PRE(id, sub) RA_W(3, 10, (id), (sub), 0)
#define RA_B_STREAM(id, sub) RA_W(3, 11, (id), (sub), 0)
#define RA_B_SIGNPAD() RA_W(3, 12, 0, 0, 0)
/* opcode 4: node callback */
#define RA_CALL(cmd, id, sub) RA_W(4, 0, (cmd), (id), (sub))
#define RA_CALL_SKIP1(cmd, id, sub) RA_W(4, 1, (cmd), (id), (sub))
#define RA_CALL_SKIP0(cmd, id, sub) RA_W(4, 2, (cmd), (id), (sub))
#define RA_CALL_DROP0(cmd, id, sub) RA_W(4, 3, (cmd), (id), (sub))
/* opcode 5: inspect */
#define RA_INSPECT(ra, rb, rc) RA_W(5, 0, (ra), (rb), (rc))
#define RA_UINT(reg, any_tag) RA_W(5, 1, RA_R(reg), (any_tag), 0)
#define RA_LEN(reg) RA_W(5, 2, RA_R(reg), 0, 0)
/* opcode 6: match; _T variants leave the mismatch bits in r0 */
#define RA_MATCH(cls, tag, form, mask) RA_W(6, (cls), (tag), (form), (mask))
#define RA_MATCH_T(cls, tag, form, mask) RA_W(6, 8 | (cls), (tag), (form), (mask))
#define RA_MATCH_SEQ() RA_MATCH(0, 16, 0x20, 0x20)
#define RA_MATCH_SET() RA_MATCH(0, 17, 0x20, 0x20)
#define RA_MATCH_PRIM(tag) RA_MATCH(0, (tag), 0, 0x20)
#define RA_MATCH_CTX(tag) RA_W(6, 5, (tag), 0, 0)
#define RA_MATCH_CTX_T(tag) RA_W(6, 13, (tag), 0, 0)
#define RA_MATCH_ANY() RA_W(6, 7, 0, 0, 0)
/* opcode 7: branch */
#define RA_JZ(v, l) RA_W(7, 0, (v), RA_LB(l), RA_LC(l))
#define RA_JNZ(v, l) RA_W(7, 1, (v), RA_LB(l), RA_LC(l))
#define RA_JLE(v, l) RA_W(7, 2, (v), RA_LB(l), RA_LC(l))
#define RA_JGE(v, l) RA_W(7, 3, (v), RA_LB(l), RA_LC(l))
#define RA_JLT(v, l) RA_W(7, 4, (v), RA_LB(l), RA_LC(l))
#define RA_JGT(v, l) RA_W(7, 5, (v), RA_LB(l), RA_LC(l))
#define RA_JMP(l) RA_W(7, 0, 0, RA_LB(l), RA_LC(l))
#define RA_CALLSUB(reg, l) RA_W(7, 6, RA_R(reg), RA_LB(l), RA_LC(l))
#define RA_RET(reg) RA_W(7, 7, RA_R(reg), 0, 0)
/* opcode 8: arithmetic */
#define RA_ADD(r, b, c) RA_W(8, 0, RA_R(r), (b), (c))
#define RA_SUB(r, b, c) RA_W(8, 1, RA_R(r), (b), (c))
/* opcode 9: load */
#define RA_LOAD(r, v) RA_W(9, 0, RA_R(r), (v)&0xff, ((v) >> 8) & 0xff)
/* opcode 10: stack (encoder) */
#define RA_PUSH(a, b, c) RA_W(10, 0, (a), (b), (c))
#define RA_POP(a, b, c) RA_W(10, 1, (a), (b), (c))

/* node callback commands */
#define R_ASN1_CB_TRACE (-1)
#define R_ASN1_CB_EXISTS 64
#define R_ASN1_CB_TYPED 65
#define R_ASN1_CB_STORE 66
#define R_ASN1_CB_STORE_NUM 67
#define R_ASN1_CB_GET_NUM 68
#define R_ASN1_CB_PREENC 69
#define R_ASN1_CB_STORE_WHOLE 70
#define R_ASN1_CB_DELIVER 71
#define R_ASN1_CB_EXISTS_OR_STREAM 72
#define R_ASN1_CB_STREAM_PRE 73
#define R_ASN1_CB_STREAM 74

/* context flags */
#define R_ASN1_FLAG_OWNS_SELF 0x1
#define R_ASN1_FLAG_TRACE 0x2
#define R_ASN1_FLAG_REFERENCE 0x4
#define R_ASN1_FLAG_NO_PROGRAM 0x8
#define R_ASN1_FLAG_EMPTY_LIST 0x10
#define R_ASN1_FLAG_HDR_PARTIAL 0x2000

typedef int (*R_ASN1_OPCODE)(R_ASN1_CODER *ctx, int sub, int a, int b, int c);
typedef int (*R_ASN1_NODE_CB)(R_ASN1_CODER *ctx, void *arg, int32_t *regs, int cmd, int id, int sub_id);

typedef struct r_asn1_node_ops_st {
    R_BER_NODES *(*nodes_new)(R_MEM *mem);
    int (*nodes_init)(R_MEM *mem, R_BER_NODES *t, R_BER_NODE *array, uint32_t count, uint32_t capacity);
    void (*nodes_free)(R_BER_NODES *t);
    int (*write)(R_BER_NODE *first, unsigned char *out, uint32_t *written, uint32_t size);
    int (*write_stream)(R_BER_NODE *first, unsigned char *out, uint32_t *written, uint32_t size);
    int (*parse)(R_BER_NODES *t, unsigned char *bytes, size_t length, size_t *consumed);
    int (*parse_stream)(R_BER_NODES *t, unsigned char *bytes, size_t length, size_t *consumed);
    uint32_t (*compute_lengths)(R_BER_NODE *first);
    uint32_t (*count)(R_BER_NODES *t);
    R_BER_NODE *(*node_at)(R_BER_NODES *t, int index);
    int (*index_of)(R_BER_NODES *t, const R_BER_NODE *node);
} R_ASN1_NODE_OPS;

struct r_asn1_coder_st {
    const R_ASN1_NODE_OPS *ops;
    const R_ASN1_OPCODE *opcodes; /* 16 handlers */
    R_BER_NODES *nodes;
    uint32_t prog_len; /* instructions plus the terminating zero */
    const uint32_t *program;
    uint32_t pc;
    uint32_t nslots;
    uint32_t nlabels;
    uint32_t sp;
    uint32_t stack_cap;
    int32_t *stack;
    int32_t *slots;
    int32_t *labels;
    uint32_t labels_cap;
    int32_t regs[16];
    R_ASN1_NODE_CB cb;
    void *arg;
    int cur; /* current node index, -1 none */
    int last_out;
    int attach; /* 0 next sibling, 1 first child */
    R_BER_NODE *cb_node;
    uint32_t flags;
    R_MEM *mem;
    /* streaming decode: the input of the element being received, how far
     * its scan got, and whether the element is complete and parsed */
    unsigned char *sbuf;
    uint32_t slen;
    uint32_t scap;
    uint32_t scan_pos;
    uint32_t scan_open;
    int sparsed;
};

int r_asn1_coder_init(R_ASN1_CODER *ctx, R_MEM *mem, const R_ASN1_NODE_OPS *ops, const R_ASN1_OPCODE *opcodes);
int r_asn1_decoder_init(R_ASN1_CODER *ctx, R_MEM *mem);
int r_asn1_encoder_init(R_ASN1_CODER *ctx, R_MEM *mem);
const R_ASN1_OPCODE *r_asn1_decode_opcodes(void);
const R_ASN1_OPCODE *r_asn1_encode_opcodes(void);
const R_ASN1_NODE_OPS *r_asn1_decode_types(void);
const R_ASN1_NODE_OPS *r_asn1_encode_types(void);
int r_asn1_coder_reset(R_ASN1_CODER *ctx);
void r_asn1_coder_set_node_cb(R_ASN1_CODER *ctx, R_ASN1_NODE_CB cb);
R_ASN1_NODE_CB r_asn1_default_node_cb(void);
int r_asn1_node_cb(R_ASN1_CODER *ctx, void *arg, int32_t *regs, int cmd, int id, int sub_id);
int r_asn1_coder_toggle_flags(R_ASN1_CODER *ctx, uint32_t *old_flags, uint32_t bits);
int r_asn1_load_program(R_ASN1_CODER *ctx, const uint32_t *program);
int r_asn1_set_input(R_ASN1_CODER *ctx, const unsigned char *data, size_t length, size_t *consumed);
int r_asn1_run(R_ASN1_CODER *ctx, void *arg);
int r_asn1_decode_run(R_ASN1_CODER *ctx, const uint32_t *program, void *arg, const unsigned char *data, size_t length,
                      size_t *consumed);
int r_asn1_encode_run(R_ASN1_CODER *ctx, const uint32_t *program, void *arg, unsigned char *out, size_t *length,
                      size_t size);
int r_asn1_encode_output(R_ASN1_CODER *ctx, unsigned char *out, size_t *length, size_t size);
void r_asn1_coder_free(R_ASN1_CODER *ctx);
R_ASN1_CODER *r_asn1_coder_new(R_MEM *mem, const R_ASN1_NODE_OPS *ops, const R_ASN1_OPCODE *opcodes);
R_ASN1_CODER *r_asn1_stream_new(R_MEM *mem);
R_BER_NODE *r_asn1_coder_current(R_ASN1_CODER *ctx);

/* Streaming forms. The decoder collects the pieces of one element and runs
 * the program once the element is complete; content reaches the caller in
 * pieces through callback command 71 into item (1, 16), whose capacity is
 * the length of item (1, 17). The run loop pauses after a signal (opcode 0
 * sub 2), keeps the counter on a stop, and moves it back on 10002 and
 * 10016 so that a later call resumes there. Once the element is complete
 * no more input is taken (the consumed length says where the next element
 * begins) until r_asn1_stream_clear. Returns 0, 10002 (more input needed),
 * 10016 (the output is full) or a failure. */
int r_asn1_stream_decode(R_ASN1_CODER **holder, const uint32_t *program, void *arg, const unsigned char *data,
                         size_t length, size_t *consumed, R_MEM *mem);
int r_asn1_stream_run(R_ASN1_CODER *ctx, void *arg);
/* Runs the program (not with flag 0x8) and writes what of the tree is
 * complete into the output; the length reports the bytes written. Elements
 * of indefinite length are written as they grow (their end-of-contents once
 * the program has left them); an element of definite length waits until it
 * is closed. Returns 0 when everything is written, 10002 when the output
 * waits for the program (more input), 10016 when the output is full, or a
 * failure of the run. */
int r_asn1_stream_encode(R_ASN1_CODER **holder, const uint32_t *program, void *arg, unsigned char *out, size_t *length,
                         size_t size, R_MEM *mem);
/* 1 when the program stands on its stop or its end. */
int r_asn1_coder_finished(const R_ASN1_CODER *ctx);
/* Forgets the collected input and the tree, so that the next element can be
 * received; the program stays loaded. */
void r_asn1_stream_clear(R_ASN1_CODER *ctx);

/* The fixed programs, by number (null for any other number):
 * 1 ContentInfo writer of the signed and enveloped stream filters (the OID
 *   (112, 16), then the inner structure written by the caller, encoded);
 * 2 ContentInfo of Data writer (the OID (112, 16), then OCTET STRING
 *   segments written by the caller, encoded);
 * 3 ContentInfo of Data reader (the OID to (112, 16), the content octets
 *   delivered through (1, 16) and (1, 17));
 * 4 ContentInfo item-list encoder (OID (112, 16), content octets (112, 17));
 * 5 basicConstraints item-list decoder (cA (120, 1), pathLenConstraint's
 *   contents octets (120, 2)).
 * The streaming programs end each part (header, content) with signal
 * 0x1000. */
#define R_ASN1_PROGRAM_CMS_OUTER_WRITE 1
#define R_ASN1_PROGRAM_CMS_DATA_WRITE 2
#define R_ASN1_PROGRAM_CMS_DATA_READ 3
#define R_ASN1_PROGRAM_CMS_CONTENT_INFO 4
#define R_ASN1_PROGRAM_BASIC_CONSTRAINTS 5
const uint32_t *r_asn1_program_get(int which);

#ifdef __cplusplus
}
#endif

#endif
