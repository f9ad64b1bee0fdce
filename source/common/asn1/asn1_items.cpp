// The item-list codec over the ASN.1 program machine, the structure
// programs of the certificate and CMS code, and attribute lists in DER.
#include <string.h>

#include <algorithm>
#include <vector>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_asn1_prog.h"

namespace {

// Turns certificate and CMS structures into item lists and back by running small word programs on
// the ASN.1 machine. An item is addressed by a pair of numbers: a decode program walks the parsed
// elements and stores items under such pairs, and an encode program looks them up and builds
// elements from them. decode_items and r_asn1_encode_items each set up a coder for one run, attach
// r_asn1_node_cb, run the program and free the coder. The attribute-list functions at the end work
// on two levels, with one item list for each attribute and another for the set around them.
constexpr uint32_t R0 = RA_R(0);
// Register use in the programs below: R4 receives the number of steps a walk made, R6 counts
// stored elements and R7 runs through the item numbers. The callback takes and returns numbers in
// R0, so a counter is moved there by adding 0 before it is stored.
constexpr uint32_t R4 = RA_R(4);
constexpr uint32_t R5 = RA_R(5);
constexpr uint32_t R6 = RA_R(6);
constexpr uint32_t R7 = RA_R(7);
constexpr uint32_t R9 = RA_R(9);
constexpr uint32_t R10 = RA_R(10);

/* [n] IMPLICIT SET OF Attribute from the element encodings (114, 32 + i);
 * n is the number in (114, 2). */
const uint32_t k_attr_set_encode[] = {
    RA_CALL(R_ASN1_CB_EXISTS, 114, 32),
    RA_JNZ(R0, 1),
    RA_STOP_STATUS(1),
    RA_LABEL(1),
    RA_CALL(R_ASN1_CB_GET_NUM, 114, 2),
    RA_B_CTX(R0, 0x20),
    RA_MODE_CHILD(0),
    RA_LOAD(7, 32),
    RA_LABEL(2),
    RA_CALL(R_ASN1_CB_EXISTS, 114, R7),
    RA_JZ(R0, 3),
    RA_B_PREENC(114, R7),
    RA_ADD(7, R7, 1),
    RA_JMP(2),
    RA_LABEL(3),
    RA_STOP(),
    0,
};

/* Any constructed element holding SEQUENCEs: each element whole as
 * (114, 32 + i), their number as (114, 1). */
const uint32_t k_attr_set_decode[] = {
    RA_INSPECT(0, 0, R0),
    RA_W(8, 6, R0, R0, 0x20),
    RA_JNZ(R0, 1),
    RA_STOP_STATUS(10001),
    RA_LABEL(1),
    RA_LOAD(6, 0),
    RA_LOAD(7, 32),
    RA_DOWN_R(4, 1),
    RA_JZ(R4, 3),
    RA_LABEL(2),
    RA_MATCH_SEQ(),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 114, R7),
    RA_ADD(6, R6, 1),
    RA_ADD(7, R7, 1),
    RA_NEXT_R(4, 1),
    RA_JNZ(R4, 2),
    RA_LABEL(3),
    RA_ADD(0, R6, 0),
    RA_CALL(R_ASN1_CB_STORE_NUM, 114, 1),
    RA_STOP(),
    0,
};

/* Attribute ::= SEQUENCE { type OBJECT IDENTIFIER (114, 4), values SET OF
 * (114, 64 + k): whole when marked by (115, 64 + k), else a primitive tagged
 * with the item's type }. */
const uint32_t k_attr_encode[] = {
    RA_CALL(R_ASN1_CB_EXISTS, 114, 64),
    RA_JNZ(R0, 1),
    RA_STOP_STATUS(1),
    RA_LABEL(1),
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_B_ITEM(6, 114, 4),
    RA_B_EMPTY(0, 17, 0x20),
    RA_MODE_CHILD(0),
    RA_LOAD(7, 64),
    RA_LABEL(2),
    RA_CALL(R_ASN1_CB_EXISTS, 114, R7),
    RA_JZ(R0, 3),
    RA_CALL(R_ASN1_CB_EXISTS, 115, R7),
    RA_JZ(R0, 4),
    RA_B_PREENC(114, R7),
    RA_JMP(5),
    RA_LABEL(4),
    RA_B_TYPED(114, R7),
    RA_LABEL(5),
    RA_ADD(7, R7, 1),
    RA_JMP(2),
    RA_LABEL(3),
    RA_STOP(),
    0,
};

// Reverse of k_attr_encode. A value with any form bit set, such as a constructed one, is stored
// with its header and marked by the number 1 under (115, 64 + k); a plain primitive is stored as
// content only, its tag kept as the item's type. Two values give (114, 64), (114, 65) and the
// count 2 in (114, 3). A SET without values ends the run with an error, because the plain RA_DOWN
// needs a child to step to.
const uint32_t k_attr_decode[] = {
    RA_MATCH_SEQ(),
    RA_DOWN(1),
    RA_CALL(R_ASN1_CB_STORE, 114, 4),
    RA_NEXT(1),
    RA_MATCH_SET(),
    RA_DOWN(1),
    RA_LOAD(5, 1),
    RA_LOAD(6, 0),
    RA_LOAD(7, 64),
    RA_LABEL(1),
    RA_INSPECT(R9, R10, R0),
    RA_JZ(R0, 4),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 114, R7),
    RA_ADD(0, R5, 0),
    RA_CALL(R_ASN1_CB_STORE_NUM, 115, R7),
    RA_JMP(3),
    RA_LABEL(4),
    RA_CALL(R_ASN1_CB_STORE, 114, R7),
    RA_LABEL(3),
    RA_ADD(6, R6, 1),
    RA_ADD(7, R7, 1),
    RA_NEXT_R(4, 1),
    RA_JNZ(R4, 1),
    RA_ADD(0, R6, 0),
    RA_CALL(R_ASN1_CB_STORE_NUM, 114, 3),
    RA_UP(1),
    RA_UP(1),
    RA_STOP(),
    0,
};

/* AuthorityKeyIdentifier: [0] key id (98, 1), the directory name of [1]
 * (98, 2, whole Name), [2] serial (98, 3). */
const uint32_t k_aki_decode[] = {
    RA_MATCH_SEQ(),
    RA_DOWN_R(4, 1),
    RA_JZ(R4, 9),
    RA_MATCH_T(2, 0, 0, 0x20),
    RA_JNZ(R0, 2),
    RA_CALL(R_ASN1_CB_STORE, 98, 1),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 9),
    RA_LABEL(2),
    RA_MATCH_T(2, 1, 0x20, 0x20),
    RA_JNZ(R0, 3),
    RA_SAVE(1),
    RA_DOWN_R(4, 1),
    RA_JZ(R4, 6),
    RA_LABEL(4),
    RA_MATCH_T(2, 4, 0x20, 0x20),
    RA_JNZ(R0, 5),
    RA_DOWN(1),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 98, 2),
    RA_JMP(6),
    RA_LABEL(5),
    RA_NEXT_R(4, 1),
    RA_JNZ(R4, 4),
    RA_LABEL(6),
    RA_RESTORE(1),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 9),
    RA_LABEL(3),
    RA_MATCH_T(2, 2, 0, 0x20),
    RA_JNZ(R0, 9),
    RA_CALL(R_ASN1_CB_STORE, 98, 3),
    RA_LABEL(9),
    RA_STOP(),
    0,
};

/* KeyTransRecipientInfo */
const uint32_t k_ktri_decode[] = {
    RA_MATCH_SEQ(),
    RA_DOWN(1),
    RA_MATCH_PRIM(2),
    RA_UINT(0, 0),
    RA_CALL(R_ASN1_CB_STORE_NUM, 116, 1),
    RA_NEXT(1),
    RA_MATCH_T(2, 0, 0, 0x20),
    RA_JNZ(R0, 1),
    RA_CALL(R_ASN1_CB_STORE, 116, 7),
    RA_JMP(2),
    RA_LABEL(1),
    RA_MATCH_SEQ(),
    RA_DOWN(1),
    RA_MATCH_SEQ(),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 116, 2),
    RA_NEXT(1),
    RA_MATCH_PRIM(2),
    RA_CALL(R_ASN1_CB_STORE, 116, 3),
    RA_UP(1),
    RA_LABEL(2),
    RA_NEXT(1),
    RA_MATCH_SEQ(),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 116, 5),
    RA_NEXT(1),
    RA_MATCH_PRIM(4),
    RA_CALL(R_ASN1_CB_STORE, 116, 6),
    RA_STOP(),
    0,
};

// The recipient is named either by the key id (116, 7) or by issuer and serial (116, 2) and (116,
// 3); the key id wins when both exist. It is built as an OCTET STRING and then retagged to [0], so
// 04 14 becomes 80 14. The class 0x80 has to travel through R1, since an operand byte of 0x80
// would itself be read as a register. RA_UP in the other branch returns to the inner SEQUENCE, so
// both branches go on at the same level.
const uint32_t k_ktri_encode[] = {
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_CALL(R_ASN1_CB_GET_NUM, 116, 1),
    RA_B_INT(R0),
    RA_CALL(R_ASN1_CB_EXISTS, 116, 7),
    RA_JZ(R0, 1),
    RA_B_ITEM(4, 116, 7),
    RA_LOAD(1, 0x80),
    RA_B_RETAG(0, RA_R(1), 0),
    RA_JMP(2),
    RA_LABEL(1),
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_B_PREENC(116, 2),
    RA_B_ITEM(2, 116, 3),
    RA_UP(1),
    RA_LABEL(2),
    RA_B_PREENC(116, 5),
    RA_B_ITEM(4, 116, 6),
    RA_STOP(),
    0,
};

/* KEKRecipientInfo, [2] IMPLICIT inside RecipientInfo */
const uint32_t k_kekri_decode[] = {
    RA_MATCH(2, 2, 0x20, 0x20),
    RA_DOWN(1),
    RA_MATCH_PRIM(2),
    RA_UINT(0, 0),
    RA_CALL(R_ASN1_CB_STORE_NUM, 121, 1),
    RA_NEXT(1),
    RA_MATCH_SEQ(),
    RA_SAVE(1),
    RA_DOWN(1),
    RA_MATCH_PRIM(4),
    RA_CALL(R_ASN1_CB_STORE, 121, 2),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 3),
    RA_MATCH_T(0, 24, 0, 0x20),
    RA_JNZ(R0, 1),
    RA_CALL(R_ASN1_CB_STORE, 121, 5),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 3),
    RA_LABEL(1),
    RA_MATCH_SEQ(),
    RA_DOWN(1),
    RA_MATCH_PRIM(6),
    RA_CALL(R_ASN1_CB_STORE, 121, 6),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 3),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 121, 7),
    RA_LABEL(3),
    RA_RESTORE(1),
    RA_NEXT(1),
    RA_MATCH_SEQ(),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 121, 3),
    RA_NEXT(1),
    RA_MATCH_PRIM(4),
    RA_CALL(R_ASN1_CB_STORE, 121, 4),
    RA_STOP(),
    0,
};

// Slot 1 remembers the key identifier SEQUENCE. Its optional parts leave the current node at
// different depths, and RA_MODE_SIBLING(1) brings each path back to the same place before the
// algorithm and the encrypted key are added. Item (121, 7) is looked at only when (121, 6) exists,
// as it belongs inside the SEQUENCE that (121, 6) opens.
const uint32_t k_kekri_encode[] = {
    RA_B_CTX(2, 0x20),
    RA_MODE_CHILD(0),
    RA_CALL(R_ASN1_CB_GET_NUM, 121, 1),
    RA_B_INT(R0),
    RA_B_EMPTY(0, 16, 0x20),
    RA_SAVE(1),
    RA_MODE_CHILD(0),
    RA_B_ITEM(4, 121, 2),
    RA_CALL(R_ASN1_CB_EXISTS, 121, 5),
    RA_JZ(R0, 1),
    RA_B_ITEM(24, 121, 5),
    RA_LABEL(1),
    RA_CALL(R_ASN1_CB_EXISTS, 121, 6),
    RA_JZ(R0, 2),
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_B_ITEM(6, 121, 6),
    RA_CALL(R_ASN1_CB_EXISTS, 121, 7),
    RA_JZ(R0, 2),
    RA_B_PREENC(121, 7),
    RA_LABEL(2),
    RA_MODE_SIBLING(1),
    RA_B_PREENC(121, 3),
    RA_B_ITEM(4, 121, 4),
    RA_STOP(),
    0,
};

/* ContentInfo: the [0] part holds the complete content encoding (112, 17),
 * or the stream input piece by piece; left out without either. */
const uint32_t k_content_info_encode[] = {
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_B_ITEM(6, 112, 16),
    RA_CALL(R_ASN1_CB_EXISTS_OR_STREAM, 112, 17),
    RA_JZ(R0, 1),
    RA_B_CTX(0, 0x20),
    RA_MODE_CHILD(0),
    RA_B_EMPTY(0, 4, 0),
    RA_B_STREAM_PRE(112, 17),
    RA_LABEL(1),
    RA_STOP(),
    0,
};

/* AuthEnvelopedData. The decoder takes the structure with or without its
 * outer SEQUENCE and stops after the content info when nothing follows. */
const uint32_t k_aed_decode[] = {
    RA_MATCH_T(0, 16, 0x20, 0x20),
    RA_JNZ(R0, 1),
    RA_DOWN(1),
    RA_LABEL(1),
    RA_MATCH_PRIM(2),
    RA_UINT(0, 0),
    RA_CALL(R_ASN1_CB_STORE_NUM, 112, 18),
    RA_NEXT(1),
    RA_MATCH_CTX_T(0),
    RA_JNZ(R0, 2),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 112, 64),
    RA_NEXT(1),
    RA_LABEL(2),
    RA_MATCH_SET(),
    RA_SAVE(1),
    RA_LOAD(6, 0),
    RA_LOAD(7, 512),
    RA_DOWN_R(4, 1),
    RA_JNZ(R4, 3),
    RA_SIGNAL(0x4000),
    RA_STOP_STATUS(10001),
    RA_LABEL(3),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 112, R7),
    RA_ADD(6, R6, 1),
    RA_ADD(7, R7, 1),
    RA_NEXT_R(4, 1),
    RA_JNZ(R4, 3),
    RA_ADD(0, R6, 0),
    RA_CALL(R_ASN1_CB_STORE_NUM, 112, 40),
    RA_RESTORE(1),
    RA_NEXT(1),
    RA_MATCH_SEQ(),
    RA_SAVE(2),
    RA_DOWN(1),
    RA_MATCH_PRIM(6),
    RA_CALL(R_ASN1_CB_STORE, 112, 16),
    RA_NEXT(1),
    RA_MATCH_SEQ(),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 112, 48),
    RA_SIGNAL(0x1000),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 5),
    RA_MATCH(2, 0, 0, 0x20),
    RA_CALL(R_ASN1_CB_STORE, 112, 56),
    RA_SIGNAL(0x1000),
    RA_LABEL(5),
    RA_RESTORE(2),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 9),
    RA_MATCH_T(2, 1, 0x20, 0x20),
    RA_JNZ(R0, 6),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 102, 2),
    RA_NEXT(1),
    RA_LABEL(6),
    RA_MATCH_PRIM(4),
    RA_CALL(R_ASN1_CB_STORE, 102, 1),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 9),
    RA_MATCH(2, 2, 0x20, 0x20),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, 102, 3),
    RA_LABEL(9),
    RA_STOP(),
    0,
};

// Slot 1 holds the recipient SET and slot 2 the encrypted content info, so that what follows each
// is attached beside it and not inside it. Recipients are taken from (112, 512) upward until the
// first number without an item: with 512, 513 and 515 present, 515 is not written. The [0] content
// is left out when there is neither an item (112, 56) nor stream input. The item (102, 1) is
// required, while (102, 2) and (102, 3) are optional.
const uint32_t k_aed_encode[] = {
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_CALL(R_ASN1_CB_GET_NUM, 112, 18),
    RA_B_INT(R0),
    RA_CALL(R_ASN1_CB_EXISTS, 112, 64),
    RA_JZ(R0, 1),
    RA_B_PREENC(112, 64),
    RA_LABEL(1),
    RA_B_EMPTY(0, 17, 0x20),
    RA_SAVE(1),
    RA_MODE_CHILD(0),
    RA_LOAD(7, 512),
    RA_LABEL(2),
    RA_CALL(R_ASN1_CB_EXISTS, 112, R7),
    RA_JZ(R0, 3),
    RA_B_PREENC(112, R7),
    RA_ADD(7, R7, 1),
    RA_JMP(2),
    RA_LABEL(3),
    RA_MODE_SIBLING(1),
    RA_B_EMPTY(0, 16, 0x20),
    RA_SAVE(2),
    RA_MODE_CHILD(0),
    RA_B_ITEM(6, 112, 16),
    RA_B_PREENC(112, 48),
    RA_CALL(R_ASN1_CB_EXISTS_OR_STREAM, 112, 56),
    RA_JZ(R0, 4),
    RA_B_CTX(0, 0),
    RA_B_STREAM(112, 56),
    RA_LABEL(4),
    RA_MODE_SIBLING(2),
    RA_CALL(R_ASN1_CB_EXISTS, 102, 2),
    RA_JZ(R0, 5),
    RA_B_PREENC(102, 2),
    RA_LABEL(5),
    RA_B_ITEM(4, 102, 1),
    RA_CALL(R_ASN1_CB_EXISTS, 102, 3),
    RA_JZ(R0, 6),
    RA_B_PREENC(102, 3),
    RA_LABEL(6),
    RA_STOP(),
    0,
};

R_MEM *list_mem(R_ITEM_LIST *list)
{
    // A null list passes through as a null allocator; the codec functions reject the list itself
    // before they use the allocator.
    return list != nullptr ? list->mem : nullptr;
}

/* DER: every parsed element has a definite length in its shortest header. */
bool nodes_are_der(R_ASN1_CODER *ctx)
{
    // Works on the nodes the parser left in the coder, so it has to run before the coder is freed.
    const uint32_t count = ctx->ops->count(ctx->nodes);
    for (uint32_t i = 0; i < count; i++) {
        // The header length seen in the input is compared with the smallest one for that tag and
        // length. For a SEQUENCE of 5 octets, 30 05 has 2 header octets and passes, while 30 81 05
        // has 3 and fails.
        const R_BER_NODE *n = ctx->ops->node_at(ctx->nodes, (int)i);
        if ((n->form & R_BER_FORM_INDEFINITE) != 0 || n->hdr_len != r_ber_header_size(n->tag, n->length, 0))
            return false;
    }
    return true;
}

/* With der set the input must be strict DER, and every failure of the
 * program or of the input reads as malformed data. */
int decode_items(const uint32_t *program, R_ITEM_LIST *list, const unsigned char *data, size_t length, size_t *consumed,
                 R_MEM *mem, bool der)
{
    // These errors, like a failed coder setup below, return before consumed is written and are not
    // turned into R_ERROR_BAD_DATA even when der is set.
    if (program == nullptr || list == nullptr || data == nullptr)
        return R_ERROR_NULL_ARG;
    R_ASN1_CODER ctx;
    int st = r_asn1_decoder_init(&ctx, mem);
    if (st != 0)
        return st;
    r_asn1_coder_set_node_cb(&ctx, r_asn1_node_cb);
    // Stored items point into data instead of holding copies, so the input buffer must stay in
    // place and unchanged for as long as the list is read.
    ctx.flags |= R_ASN1_FLAG_REFERENCE;
    // In a list that starts out empty, numbers are added without a search for an earlier item of
    // the same address. A program must therefore not store the same number address twice in one
    // run.
    if (list->count == 0)
        ctx.flags |= R_ASN1_FLAG_EMPTY_LIST;
    size_t used = 0;
    st = r_asn1_decode_run(&ctx, program, list, data, length, &used);
    // The DER test comes after the run because it needs the parsed nodes. Items already stored
    // stay in the list when it fails, so the caller must go by the status and not by what the list
    // holds.
    if (der && st == 0 && !nodes_are_der(&ctx))
        st = R_ERROR_BAD_DATA;
    // An allocation failure keeps its own code, since it says nothing about the input.
    if (der && st != 0 && st != R_ERROR_ALLOC_FAILURE)
        st = R_ERROR_BAD_DATA;
    // Written on failure too: 0 when the input could not be parsed, otherwise the octets the
    // parser took, even if the program then rejected them.
    if (consumed != nullptr)
        *consumed = used;
    r_asn1_coder_free(&ctx);
    return st;
}

}  // namespace

extern "C" {

int r_asn1_decode_items(const uint32_t *program, R_ITEM_LIST *list, const unsigned char *data, size_t length,
                        size_t *consumed, R_MEM *mem)
{
    // Without der, indefinite lengths and long headers are accepted and the program's own status
    // reaches the caller unchanged.
    return decode_items(program, list, data, length, consumed, mem, false);
}

int r_asn1_decode_items_der(const uint32_t *program, R_ITEM_LIST *list, const unsigned char *data, size_t length,
                            size_t *consumed, R_MEM *mem)
{
    if (data == nullptr)
        return R_ERROR_NULL_ARG;
    // Only the first element is the structure: what follows is the caller's.
    R_BER_VALUE head;
    memset(&head, 0, sizeof(head));
    uint32_t whole = 0;
    // The first header gives the full size of the element. If data holds 40 octets and starts with
    // 30 1E, the element takes 2 + 30 = 32 of them, and the last 8 are never shown to the parser.
    // An element that claims more than length is rejected here, as is one without a definite
    // length; consumed is then left untouched.
    if (r_ber_element_length(&head, data, length, &whole) != 0 || (head.form & R_BER_FORM_INDEFINITE) != 0 ||
        whole > length)
        return R_ERROR_BAD_DATA;
    size_t used = 0;
    const int st = decode_items(program, list, data, whole, &used, mem, true);
    if (consumed != nullptr)
        *consumed = used;
    return st;
}

int r_asn1_encode_items(const uint32_t *program, R_ITEM_LIST *list, unsigned char *out, size_t *length, size_t size,
                        R_MEM *mem)
{
    // The argument length is output only, and the room in out is given by size. With a null out
    // the program still runs in full, but just the encoded length is reported.
    if (program == nullptr || list == nullptr || length == nullptr)
        return R_ERROR_NULL_ARG;
    R_ASN1_CODER ctx;
    int st = r_asn1_encoder_init(&ctx, mem);
    if (st != 0)
        return st;
    r_asn1_coder_set_node_cb(&ctx, r_asn1_node_cb);
    // On a positive status from the program nothing is written to out and length keeps its old
    // value. If the encoding does not fit in size the call fails, with length already set to what
    // is needed.
    st = r_asn1_encode_run(&ctx, program, list, out, length, size);
    r_asn1_coder_free(&ctx);
    return st;
}

int r_attr_set_encode(R_ITEM_LIST *list, unsigned char *out, size_t *length, size_t size)
{
    // The list must hold the tag number as (114, 2) and the encodings from (114, 32) upward
    // without a gap. Without (114, 32) the program stops with status 1 and no output.
    return r_asn1_encode_items(k_attr_set_encode, list, out, length, size, list_mem(list));
}

int r_attr_encode(R_ITEM_LIST *list, unsigned char *out, size_t *length, size_t size)
{
    // The list must hold the type as (114, 4) and at least one value at (114, 64); without a value
    // the program stops with status 1.
    return r_asn1_encode_items(k_attr_encode, list, out, length, size, list_mem(list));
}

int r_attr_decode(R_ITEM_LIST *list, const unsigned char *data, size_t length, size_t *consumed)
{
    // The items that come out point into data, which r_attr_list_decode relies on when it reads
    // one element of a set after another.
    return r_asn1_decode_items(k_attr_decode, list, data, length, consumed, list_mem(list));
}

int r_attr_set_decode(R_ITEM_LIST *list, const unsigned char *data, size_t length, size_t *consumed)
{
    // The outer tag is not checked, only that the element is constructed, so a SET and an [n]
    // IMPLICIT form are both read. An empty one succeeds with the count 0.
    return r_asn1_decode_items(k_attr_set_decode, list, data, length, consumed, list_mem(list));
}

int r_aki_decode(R_ITEM_LIST *list, const unsigned char *data, size_t length, size_t *consumed)
{
    // Absent parts are no error: the caller learns which of them were present by looking for (98,
    // 1), (98, 2) and (98, 3).
    return r_asn1_decode_items(k_aki_decode, list, data, length, consumed, list_mem(list));
}

// The programs are handed out as plain words ending in 0, which the loader counts, so no length
// goes with them. The coder keeps the pointer and does not copy the words.
const uint32_t *r_cms_aed_decode_program(void)
{
    return k_aed_decode;
}
// Encode programs need a coder with the encoder's opcode table, because the decoder's table
// answers build instructions with R_ERROR_NOT_SUPPORTED.
const uint32_t *r_cms_aed_encode_program(void)
{
    return k_aed_encode;
}
const uint32_t *r_cms_content_info_encode_program(void)
{
    return k_content_info_encode;
}
const uint32_t *r_cms_ktri_decode_program(void)
{
    return k_ktri_decode;
}
const uint32_t *r_cms_ktri_encode_program(void)
{
    return k_ktri_encode;
}
const uint32_t *r_cms_kekri_decode_program(void)
{
    return k_kekri_decode;
}
const uint32_t *r_cms_kekri_encode_program(void)
{
    return k_kekri_encode;
}

// Encodes each entry as an attribute of its own, puts the results in order if sort is set, and
// wraps them in a context tag with the number ctx_tag. With out given, length is the room on entry
// and the encoded size on return; with a null out only the size is returned.
int r_attr_list_encode(R_PTR_STACK *list, R_MEM *mem, unsigned char *out, size_t *length, int sort, int ctx_tag)
{
    if (list == nullptr || (out == nullptr && length == nullptr))
        return R_ERROR_NULL_ARG;
    if (mem == nullptr)
        mem = list->mem;
    R_ITEM_LIST result;
    r_item_list_init(&result, mem);
    std::vector<std::vector<unsigned char>> elements;
    int st = 0;
    for (int i = 0; i < list->count && st == 0; i++) {
        const R_ATTR_ENTRY *e = static_cast<const R_ATTR_ENTRY *>(list->data[i]);
        R_ITEM_LIST tmp;
        r_item_list_init(&tmp, mem);
        // The key is the bare content of the object identifier, as the attribute program adds the
        // tag and length.
        st = r_item_list_add(&tmp, 114, 4, 0, e->key, e->key_len, 0);
        if (st == 0)
            st = r_item_list_add(&tmp, 114, 64, e->value_type, e->value, e->value_len, 0);
        // A value type of 0 means that the value is already a complete encoding. The marker under
        // (115, 64) makes the program copy it as it is instead of putting a header in front.
        if (st == 0 && e->value_type == 0)
            st = r_item_list_add(&tmp, 115, 64, 0, nullptr, 1, 0);
        // The first pass measures and the second one writes into a buffer of exactly that size.
        size_t need = 0;
        if (st == 0)
            st = r_attr_encode(&tmp, nullptr, &need, 0);
        if (st == 0) {
            std::vector<unsigned char> enc(need);
            size_t got = need;
            st = r_attr_encode(&tmp, enc.data(), &got, need);
            enc.resize(got);
            elements.push_back(std::move(enc));
        }
        // Freed in each round, whether or not the encoding worked, so that leaving the loop on an
        // error leaks nothing.
        r_item_list_free(&tmp);
    }
    // DER orders the elements of a SET OF by their encodings, so sorting can only happen once
    // every attribute is encoded. Equal encodings keep their list order.
    if (st == 0 && sort) {
        std::stable_sort(elements.begin(), elements.end(),
                         [](const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
                             return R_MEM_compare(a.data(), (unsigned)a.size(), b.data(), (unsigned)b.size()) < 0;
                         });
    }
    // Three attributes become (114, 32), (114, 33) and (114, 34), and the set program stops at the
    // missing 35.
    for (size_t i = 0; i < elements.size() && st == 0; i++)
        st = r_item_list_add(&result, 114, 32 + (int)i, 0, elements[i].data(), (int)elements[i].size(), R_ITEM_COPY);
    // A number is kept in the length field of its item, with no data. This is where
    // R_ASN1_CB_GET_NUM reads it.
    if (st == 0)
        st = r_item_list_add(&result, 114, 2, 0, nullptr, ctx_tag, R_ITEM_REPLACE);
    if (st == 0) {
        size_t need = 0;
        // For an empty list there is no (114, 32), so the program's status 1 is returned and not
        // an empty set.
        st = r_attr_set_encode(&result, nullptr, &need, 0);
        if (st == 0 && out != nullptr) {
            // The needed size is reported along with the error, so the caller can come back with a
            // larger buffer.
            if (length != nullptr && *length < need) {
                *length = need;
                st = R_ERROR_BUFFER_TOO_SMALL;
            } else {
                size_t got = need;
                st = r_attr_set_encode(&result, out, &got, need);
                need = got;
            }
        }
        if (st == 0 && length != nullptr)
            *length = need;
    }
    r_item_list_free(&result);
    return st;
}

// Splits the set into elements, decodes each one and appends an entry to list. An empty set
// succeeds and adds nothing. When a later element fails, the entries added before it stay in list.
int r_attr_list_decode(const unsigned char *data, size_t length, R_MEM *mem, int kind, R_PTR_STACK *list)
{
    if (data == nullptr || list == nullptr)
        return R_ERROR_NULL_ARG;
    if (mem == nullptr)
        mem = list->mem;
    R_ITEM_LIST set;
    r_item_list_init(&set, mem);
    int st = r_attr_set_decode(&set, data, length, nullptr);
    // The number of elements is not read from (114, 1): the loop ends at the first number that has
    // no item, which leaves st at 0.
    for (int i = 0; st == 0; i++) {
        R_ITEM_RECORD *elem = nullptr;
        if (r_item_list_find(&set, 114, 32 + i, nullptr, &elem, 0) != 0)
            break;
        R_ITEM_LIST attr;
        r_item_list_init(&attr, mem);
        st = r_attr_decode(&attr, elem->data, (size_t)elem->len, nullptr);
        R_ITEM_RECORD *key = nullptr, *value = nullptr, *marker = nullptr;
        if (st == 0 && (r_item_list_find(&attr, 114, 4, nullptr, &key, 0) != 0 ||
                        r_item_list_find(&attr, 114, 64, nullptr, &value, 0) != 0))
            st = R_ERROR_BAD_DATA;
        if (st == 0) {
            // The result is ignored on purpose, since a missing marker is the normal case for a
            // primitive value and leaves the pointer null.
            r_item_list_find(&attr, 115, 64, nullptr, &marker, 0);
            R_ATTR_ENTRY entry;
            memset(&entry, 0, sizeof(entry));
            entry.kind = kind;
            entry.key = key->data;
            entry.key_len = key->len;
            // Mirror of the encoder: type 0 stands for a value kept with its own header, any other
            // type is the tag of a primitive whose content alone is stored.
            entry.value_type = marker != nullptr ? 0 : value->type;
            entry.value = value->data;
            entry.value_len = value->len;
            // r_attr_add makes the private copies
            if (r_attr_add(list, -1, 0, 0, &entry) != 0)
                st = R_ERROR_FAILED;
        }
        // The entry's pointers come from items of this list, so it is freed only after r_attr_add
        // has run.
        r_item_list_free(&attr);
    }
    r_item_list_free(&set);
    return st;
}

}  // extern "C"
