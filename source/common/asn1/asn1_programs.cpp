// The fixed programs that the CMS stream filters, the CMS content encoder
// and the certificate path checks run on the ASN.1 program machine. They
// lie in one table; r_asn1_program_get hands them out by number.
#include "source/common/asn1/r_asn1_prog.h"

namespace {

constexpr int R0 = RA_R(0);
constexpr int R4 = RA_R(4);
constexpr int kPartDone = 0x1000;  // the filter moves on to its next part
constexpr int kFormCons = 0x20;    // constructed
constexpr int kFormIndef = 0x22;   // constructed, indefinite length
constexpr int kClassContext = 2;   // class number in a match word
constexpr int kTagBool = 1, kTagInt = 2, kTagOctets = 4, kTagOid = 6, kTagSeq = 16;

/* ContentInfo of any type, written with indefinite lengths: the type's OID
 * (112, 16) ends the header part; what the caller writes then (pieces in
 * (1, 16), already encoded: the inner structure) becomes the [0] content. */
const uint32_t k_outer_write[] = {
    RA_B_EMPTY(0, kTagSeq, kFormIndef),
    RA_MODE_CHILD(0),
    RA_B_ITEM(kTagOid, 112, 16),
    RA_SIGNAL(kPartDone),
    RA_B_CTX(0, kFormIndef),
    RA_MODE_CHILD(0),
    RA_B_EMPTY(0, kTagOctets, 0),
    RA_B_STREAM_PRE(112, 17),
    RA_SIGNAL(kPartDone),
    RA_STOP(),
    0,
};

/* ContentInfo of Data: [0] holds a constructed OCTET STRING of indefinite
 * length whose segments the caller writes already encoded (04 len bytes). */
const uint32_t k_data_write[] = {
    RA_B_EMPTY(0, kTagSeq, kFormIndef),
    RA_MODE_CHILD(0),
    RA_B_ITEM(kTagOid, 112, 16),
    RA_SIGNAL(kPartDone),
    RA_B_CTX(0, kFormIndef),
    RA_MODE_CHILD(0),
    RA_B_EMPTY(0, kTagOctets, kFormIndef),
    RA_MODE_CHILD(0),
    RA_B_EMPTY(0, kTagOctets, 0),
    RA_B_STREAM_PRE(112, 17),
    RA_SIGNAL(kPartDone),
    RA_STOP(),
    0,
};

/* ContentInfo of Data read: the type's OID goes to (112, 16) and ends the
 * header part; the content octets are delivered into the caller's buffer,
 * from a primitive OCTET STRING or from every segment of a constructed one
 * (a segment is itself primitive). */
const uint32_t k_data_read[] = {
    RA_MATCH_SEQ(),
    RA_DOWN(1),
    RA_MATCH_PRIM(kTagOid),
    RA_CALL(R_ASN1_CB_STORE, 112, 16),
    RA_NEXT(1),
    RA_MATCH(kClassContext, 0, kFormCons, kFormCons),
    RA_SIGNAL(kPartDone),
    RA_DOWN(1),
    RA_MATCH_T(0, kTagOctets, 0, kFormCons),
    RA_JNZ(R0, 1),
    RA_CALL(R_ASN1_CB_DELIVER, 112, 17),
    RA_JMP(3),
    RA_LABEL(1),
    RA_MATCH(0, kTagOctets, kFormCons, kFormCons),
    RA_DOWN_R(4, 1),
    RA_JZ(R4, 2),
    RA_LABEL(4),
    RA_MATCH_PRIM(kTagOctets),
    RA_CALL(R_ASN1_CB_DELIVER, 112, 17),
    RA_NEXT_R(4, 1),
    RA_JNZ(R4, 4),
    RA_LABEL(2),
    RA_UP(1),
    RA_LABEL(3),
    RA_SIGNAL(kPartDone),
    RA_UP(2),
    RA_STOP(),
    0,
};

/* ContentInfo from an item list: the type's OID (112, 16) and, when there
 * is content, its octets (112, 17) as [0] EXPLICIT OCTET STRING. */
const uint32_t k_content_info_items[] = {
    RA_B_EMPTY(0, kTagSeq, kFormCons),
    RA_MODE_CHILD(0),
    RA_B_ITEM(kTagOid, 112, 16),
    RA_CALL(R_ASN1_CB_EXISTS, 112, 17),
    RA_JZ(R0, 1),
    RA_B_CTX(0, kFormCons),
    RA_MODE_CHILD(0),
    RA_B_ITEM(kTagOctets, 112, 17),
    RA_LABEL(1),
    RA_STOP(),
    0,
};

/* basicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
 * pathLenConstraint INTEGER OPTIONAL }: cA to (120, 1), the length
 * constraint's contents octets to (120, 2); anything else fails. */
const uint32_t k_basic_constraints_read[] = {
    RA_MATCH_SEQ(),
    RA_DOWN_R(4, 1),
    RA_JZ(R4, 9),
    RA_MATCH_T(0, kTagBool, 0, kFormCons),
    RA_JNZ(R0, 2),
    RA_CALL(R_ASN1_CB_STORE, 120, 1),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 9),
    RA_LABEL(2),
    RA_MATCH_PRIM(kTagInt),
    RA_CALL(R_ASN1_CB_STORE, 120, 2),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 9),
    RA_STOP_STATUS(10001),  // a third element
    RA_LABEL(9),
    RA_STOP(),
    0,
};

const uint32_t *const k_programs[] = {
    nullptr, k_outer_write, k_data_write, k_data_read, k_content_info_items, k_basic_constraints_read,
};

}  // namespace

extern "C" const uint32_t *r_asn1_program_get(int which)
{
    if (which <= 0 || which >= static_cast<int>(sizeof(k_programs) / sizeof(k_programs[0])))
        return nullptr;
    return k_programs[which];
}
