// A certificate-shaped program pair for the ASN.1 program machine, used by
// the tests and by the program fuzz target. Items (100, n) (ids are immediates, so below 128):
//   1 tbsCertificate whole, 2 version (number; absent for the default v1),
//   3 serial, 4 signature algorithm whole, 5 its OID, 6 its parameters whole,
//   7 issuer whole, 8/9 notBefore/notAfter (type 23 or 24), 10 subject whole,
//   11 subjectPublicKeyInfo whole, 12 the key bits (no unused bits),
//   13/14 issuer/subject unique ids, 64 + i extension i whole,
//   15 number of extensions, 20 outer signature algorithm whole,
//   21 signature BIT STRING content.
#pragma once

#include "source/common/asn1/r_asn1_prog.h"

namespace asn1test {

constexpr uint32_t kR0 = RA_R(0), kR4 = RA_R(4), kR6 = RA_R(6), kR7 = RA_R(7), kR8 = RA_R(8);

const uint32_t kCertDecode[] = {
    RA_MATCH_SEQ(), RA_DOWN(1),
    RA_MATCH_SEQ(), RA_SAVE(1), RA_CALL(R_ASN1_CB_STORE_WHOLE, 100, 1), RA_DOWN(1),
    // [0] EXPLICIT version DEFAULT v1
    RA_MATCH_T(2, 0, 0x20, 0x20), RA_JNZ(kR0, 1),
    RA_DOWN(1), RA_MATCH_PRIM(2), RA_UINT(0, 0), RA_CALL(R_ASN1_CB_STORE_NUM, 100, 2), RA_UP(1), RA_NEXT(1),
    RA_LABEL(1),
    RA_MATCH_PRIM(2), RA_CALL(R_ASN1_CB_STORE, 100, 3),
    RA_NEXT(1), RA_MATCH_SEQ(), RA_CALL(R_ASN1_CB_STORE_WHOLE, 100, 4),
    RA_DOWN(1), RA_MATCH_PRIM(6), RA_CALL(R_ASN1_CB_STORE, 100, 5),
    RA_NEXT_R(4, 1), RA_JZ(kR4, 2), RA_CALL(R_ASN1_CB_STORE_WHOLE, 100, 6),
    RA_LABEL(2), RA_UP(1),
    RA_NEXT(1), RA_MATCH_SEQ(), RA_CALL(R_ASN1_CB_STORE_WHOLE, 100, 7),
    // Validity: each time is a CHOICE of UTCTime (23) or GeneralizedTime (24)
    RA_NEXT(1), RA_MATCH_SEQ(), RA_DOWN(1),
    RA_LOAD(8, 0), RA_W(9, 1, kR8, 0x80, 0x01),
    RA_W(6, 4, 0, kR8, 0), RA_CALL(R_ASN1_CB_STORE, 100, 8),
    RA_NEXT(1), RA_W(6, 4, 0, kR8, 0), RA_CALL(R_ASN1_CB_STORE, 100, 9), RA_UP(1),
    RA_NEXT(1), RA_MATCH_SEQ(), RA_CALL(R_ASN1_CB_STORE_WHOLE, 100, 10),
    RA_NEXT(1), RA_MATCH_SEQ(), RA_CALL(R_ASN1_CB_STORE_WHOLE, 100, 11),
    RA_DOWN(1), RA_MATCH_SEQ(), RA_NEXT(1), RA_MATCH_PRIM(3), RA_CALL_SKIP0(R_ASN1_CB_STORE, 100, 12), RA_UP(1),
    // optional [1] and [2] unique ids, [3] extensions
    RA_NEXT_R(4, 1), RA_JZ(kR4, 9),
    RA_MATCH_T(2, 1, 0, 0x20), RA_JNZ(kR0, 3),
    RA_CALL(R_ASN1_CB_STORE, 100, 13), RA_NEXT_R(4, 1), RA_JZ(kR4, 9),
    RA_LABEL(3),
    RA_MATCH_T(2, 2, 0, 0x20), RA_JNZ(kR0, 4),
    RA_CALL(R_ASN1_CB_STORE, 100, 14), RA_NEXT_R(4, 1), RA_JZ(kR4, 9),
    RA_LABEL(4),
    RA_MATCH(2, 3, 0x20, 0x20), RA_DOWN(1), RA_MATCH_SEQ(),
    RA_LOAD(6, 0), RA_LOAD(7, 64),
    RA_DOWN_R(4, 1), RA_JZ(kR4, 6),
    RA_LABEL(5),
    RA_MATCH_SEQ(), RA_CALL(R_ASN1_CB_STORE_WHOLE, 100, kR7),
    RA_ADD(6, kR6, 1), RA_ADD(7, kR7, 1), RA_NEXT_R(4, 1), RA_JNZ(kR4, 5),
    RA_LABEL(6),
    RA_ADD(0, kR6, 0), RA_CALL(R_ASN1_CB_STORE_NUM, 100, 15),
    RA_LABEL(9),
    RA_RESTORE(1),
    RA_NEXT(1), RA_MATCH_SEQ(), RA_CALL(R_ASN1_CB_STORE_WHOLE, 100, 20),
    RA_NEXT(1), RA_MATCH_PRIM(3), RA_CALL(R_ASN1_CB_STORE, 100, 21),
    // nothing may follow the signature
    RA_NEXT_R(4, 1), RA_JZ(kR4, 10), RA_STOP_STATUS(10001),
    RA_LABEL(10),
    RA_STOP(),
    0,
};

const uint32_t kCertEncode[] = {
    RA_B_EMPTY(0, 16, 0x20), RA_MODE_CHILD(0),
    RA_B_EMPTY(0, 16, 0x20), RA_SAVE(2), RA_MODE_CHILD(0),
    RA_CALL(R_ASN1_CB_EXISTS, 100, 2), RA_JZ(kR0, 1),
    RA_B_CTX(0, 0x20), RA_MODE_CHILD(0), RA_CALL(R_ASN1_CB_GET_NUM, 100, 2), RA_B_INT(kR0), RA_UP(1),
    RA_LABEL(1),
    RA_B_ITEM(2, 100, 3),
    RA_B_EMPTY(0, 16, 0x20), RA_MODE_CHILD(0), RA_B_ITEM(6, 100, 5),
    RA_CALL(R_ASN1_CB_EXISTS, 100, 6), RA_JZ(kR0, 2), RA_B_PREENC(100, 6),
    RA_LABEL(2), RA_UP(1),
    RA_B_PREENC(100, 7),
    RA_B_EMPTY(0, 16, 0x20), RA_MODE_CHILD(0), RA_B_TYPED(100, 8), RA_B_TYPED(100, 9), RA_UP(1),
    RA_B_PREENC(100, 10),
    RA_B_PREENC(100, 11),
    RA_CALL(R_ASN1_CB_EXISTS, 100, 64), RA_JZ(kR0, 9),
    RA_B_CTX(3, 0x20), RA_MODE_CHILD(0), RA_B_EMPTY(0, 16, 0x20), RA_MODE_CHILD(0),
    RA_LOAD(7, 64),
    RA_LABEL(4),
    RA_CALL(R_ASN1_CB_EXISTS, 100, kR7), RA_JZ(kR0, 9),
    RA_B_PREENC(100, kR7), RA_ADD(7, kR7, 1), RA_JMP(4),
    RA_LABEL(9),
    RA_MODE_SIBLING(2),
    RA_B_PREENC(100, 20),
    RA_B_ITEM(3, 100, 21),
    RA_STOP(),
    0,
};

}  // namespace asn1test
