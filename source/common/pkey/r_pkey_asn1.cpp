// The key structures as programs of the ASN.1 machine: each is a constant
// reached through its getter, run over a temporary item list by the key
// codecs (the items a program reads or fills are listed with it).
#include "source/common/pkey/r_pkey_int.h"

#include "source/common/asn1/r_asn1_prog.h"

namespace {

constexpr uint32_t R0 = RA_R(0);
constexpr uint32_t R4 = RA_R(4);
constexpr uint32_t R5 = RA_R(5);
constexpr uint32_t R6 = RA_R(6);
constexpr uint32_t R7 = RA_R(7);
constexpr int kG = R_PKEY_ASN1_GROUP;

constexpr uint32_t R1 = RA_R(1);

/* AlgorithmIdentifier ::= SEQUENCE { OID, parameters ANY OPTIONAL }: the
 * OID and the parameters element whole (optional); the walk goes on after
 * it, and an element after the parameters jumps to the label bad. */
#define ALG_ID_ENCODE(skip)                                                                       \
    RA_B_EMPTY(0, 16, 0x20), RA_SAVE(1), RA_MODE_CHILD(0), RA_B_ITEM(6, kG, R_PKEY_ASN1_ALG_OID), \
        RA_CALL(R_ASN1_CB_EXISTS, kG, R_PKEY_ASN1_ALG_PARAMS), RA_JZ(R0, skip),                   \
        RA_B_PREENC(kG, R_PKEY_ASN1_ALG_PARAMS), RA_LABEL(skip), RA_MODE_SIBLING(1)
#define ALG_ID_DECODE(skip, bad)                                                                                       \
    RA_MATCH_SEQ(), RA_SAVE(1), RA_DOWN(1), RA_MATCH_PRIM(6), RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_ALG_OID),       \
        RA_NEXT_R(4, 1), RA_JZ(R4, skip), RA_CALL(R_ASN1_CB_STORE_WHOLE, kG, R_PKEY_ASN1_ALG_PARAMS), RA_NEXT_R(4, 1), \
        RA_JNZ(R4, bad), RA_LABEL(skip), RA_RESTORE(1)
/* Nothing may follow the current element. */
#define LAST_ELEMENT(bad) RA_NEXT_R(4, 1), RA_JNZ(R4, bad)

/* SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
 * subjectPublicKey BIT STRING }: the key bits after their unused-bits
 * octet, which is 0. */
const uint32_t k_spki_encode[] = {
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    ALG_ID_ENCODE(1),
    RA_B_ITEM(3, kG, R_PKEY_ASN1_KEY),
    RA_B_PREFIX(0),
    RA_STOP(),
    0,
};

const uint32_t k_spki_decode[] = {
    RA_MATCH_SEQ(),
    RA_DOWN(1),
    ALG_ID_DECODE(1, 9),
    RA_NEXT(1),
    RA_MATCH_PRIM(3),
    RA_CALL_SKIP0(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_KEY),
    LAST_ELEMENT(9),
    RA_STOP(),
    RA_LABEL(9),
    RA_STOP_STATUS(R_ERROR_BAD_DATA),
    0,
};

/* PrivateKeyInfo ::= SEQUENCE { version INTEGER, privateKeyAlgorithm
 * AlgorithmIdentifier, privateKey OCTET STRING, attributes [0] IMPLICIT
 * SET OF Attribute OPTIONAL }: version 0 written, its contents read; the
 * attributes as the contents of [0]. */
const uint32_t k_pkcs8_encode[] = {
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_B_INT(0),
    ALG_ID_ENCODE(1),
    RA_B_ITEM(4, kG, R_PKEY_ASN1_KEY),
    RA_CALL(R_ASN1_CB_EXISTS, kG, R_PKEY_ASN1_ATTRS),
    RA_JZ(R0, 2),
    RA_B_ITEM(17, kG, R_PKEY_ASN1_ATTRS),
    RA_LOAD(1, 0x80),
    RA_B_RETAG(0, R1, 0x20),
    RA_LABEL(2),
    RA_STOP(),
    0,
};

const uint32_t k_pkcs8_decode[] = {
    RA_MATCH_SEQ(),
    RA_DOWN(1),
    RA_MATCH_PRIM(2),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_VERSION),
    RA_NEXT(1),
    ALG_ID_DECODE(1, 9),
    RA_NEXT(1),
    RA_MATCH_PRIM(4),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_KEY),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 2),
    RA_MATCH(2, 0, 0x20, 0x20),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_ATTRS),
    LAST_ELEMENT(9),
    RA_LABEL(2),
    RA_STOP(),
    RA_LABEL(9),
    RA_STOP_STATUS(R_ERROR_BAD_DATA),
    0,
};

/* SEQUENCE { [version INTEGER,] INTEGER ... }: the Dss-Parms and the DSA
 * and DH key structures. Written: version 0 when the version item is
 * there, then the magnitudes (kG, 64 + i) while they exist, each signed
 * with a leading zero where its top bit is set. Read: every INTEGER's
 * contents as (kG, 64 + i) and their number as the count item; more than
 * R_PKEY_ASN1_MAX_INTS is malformed. */
const uint32_t k_int_sequence_encode[] = {
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_CALL(R_ASN1_CB_EXISTS, kG, R_PKEY_ASN1_VERSION),
    RA_JZ(R0, 1),
    RA_B_INT(0),
    RA_LABEL(1),
    RA_LOAD(7, R_PKEY_ASN1_INT_FIRST),
    RA_LABEL(2),
    RA_CALL(R_ASN1_CB_EXISTS, kG, R7),
    RA_JZ(R0, 3),
    RA_B_INT_ITEM(kG, R7),
    RA_ADD(7, R7, 1),
    RA_JMP(2),
    RA_LABEL(3),
    RA_STOP(),
    0,
};

const uint32_t k_int_sequence_decode[] = {
    RA_MATCH_SEQ(),
    RA_LOAD(6, 0),
    RA_LOAD(7, R_PKEY_ASN1_INT_FIRST),
    RA_DOWN_R(4, 1),
    RA_JZ(R4, 3),
    RA_LABEL(2),
    RA_SUB(5, R6, R_PKEY_ASN1_MAX_INTS),
    RA_JGE(R5, 9),
    RA_MATCH_PRIM(2),
    RA_CALL(R_ASN1_CB_STORE, kG, R7),
    RA_ADD(6, R6, 1),
    RA_ADD(7, R7, 1),
    RA_NEXT_R(4, 1),
    RA_JNZ(R4, 2),
    RA_LABEL(3),
    RA_ADD(0, R6, 0),
    RA_CALL(R_ASN1_CB_STORE_NUM, kG, R_PKEY_ASN1_INT_COUNT),
    RA_STOP(),
    RA_LABEL(9),
    RA_STOP_STATUS(R_ERROR_BAD_DATA),
    0,
};

/* ECParameters, the namedCurve choice: OBJECT IDENTIFIER. */
const uint32_t k_ec_named_params_encode[] = {
    RA_B_ITEM(6, kG, R_PKEY_ASN1_CURVE_OID),
    RA_STOP(),
    0,
};

const uint32_t k_ec_named_params_decode[] = {
    RA_MATCH_PRIM(6),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_CURVE_OID),
    RA_STOP(),
    0,
};

/* SpecifiedECDomain ::= SEQUENCE { version INTEGER, fieldID SEQUENCE {
 * fieldType OBJECT IDENTIFIER, parameters }, curve SEQUENCE { a OCTET
 * STRING, b OCTET STRING, seed BIT STRING OPTIONAL }, base OCTET STRING,
 * order INTEGER, cofactor INTEGER OPTIONAL, hash SEQUENCE OPTIONAL }: the
 * explicit ECParameters. The variants differ in the field's parameters
 * alone. Written: version 1, the INTEGERs from their magnitudes, the
 * optional elements whose items exist, no hash. Read: every field's
 * contents (the seed after its unused-bits octet, which is 0); a hash is
 * checked for its tag and skipped. The head leaves the walk on the field's
 * type, the tail takes it on after the field's parameters and uses the
 * labels 5 to 9. */
#define EC_DOMAIN_ENCODE_HEAD                                                                                      \
    RA_B_EMPTY(0, 16, 0x20), RA_MODE_CHILD(0), RA_B_INT(1), RA_B_EMPTY(0, 16, 0x20), RA_SAVE(1), RA_MODE_CHILD(0), \
        RA_B_ITEM(6, kG, R_PKEY_ASN1_FIELD_OID)
#define EC_DOMAIN_ENCODE_TAIL                                                                                         \
    RA_MODE_SIBLING(1), RA_B_EMPTY(0, 16, 0x20), RA_SAVE(1), RA_MODE_CHILD(0), RA_B_ITEM(4, kG, R_PKEY_ASN1_CURVE_A), \
        RA_B_ITEM(4, kG, R_PKEY_ASN1_CURVE_B), RA_CALL(R_ASN1_CB_EXISTS, kG, R_PKEY_ASN1_SEED), RA_JZ(R0, 5),         \
        RA_B_ITEM(3, kG, R_PKEY_ASN1_SEED), RA_B_PREFIX(0), RA_LABEL(5), RA_MODE_SIBLING(1),                          \
        RA_B_ITEM(4, kG, R_PKEY_ASN1_BASE), RA_B_INT_ITEM(kG, R_PKEY_ASN1_ORDER),                                     \
        RA_CALL(R_ASN1_CB_EXISTS, kG, R_PKEY_ASN1_COFACTOR), RA_JZ(R0, 6), RA_B_INT_ITEM(kG, R_PKEY_ASN1_COFACTOR),   \
        RA_LABEL(6), RA_STOP()
#define EC_DOMAIN_DECODE_HEAD                                                                                          \
    RA_MATCH_SEQ(), RA_DOWN(1), RA_MATCH_PRIM(2), RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_VERSION), RA_NEXT(1),       \
        RA_MATCH_SEQ(), RA_SAVE(1), RA_DOWN(1), RA_MATCH_PRIM(6), RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_FIELD_OID), \
        RA_NEXT(1)
#define EC_DOMAIN_DECODE_TAIL                                                                                          \
    LAST_ELEMENT(9), RA_RESTORE(1), RA_NEXT(1), RA_MATCH_SEQ(), RA_SAVE(1), RA_DOWN(1), RA_MATCH_PRIM(4),              \
        RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_CURVE_A), RA_NEXT(1), RA_MATCH_PRIM(4),                               \
        RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_CURVE_B), RA_NEXT_R(4, 1), RA_JZ(R4, 5), RA_MATCH_PRIM(3),            \
        RA_CALL_SKIP0(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_SEED), LAST_ELEMENT(9), RA_LABEL(5), RA_RESTORE(1), RA_NEXT(1), \
        RA_MATCH_PRIM(4), RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_BASE), RA_NEXT(1), RA_MATCH_PRIM(2),                \
        RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_ORDER), RA_NEXT_R(4, 1), RA_JZ(R4, 6), RA_MATCH_T(0, 2, 0, 0x20),     \
        RA_JNZ(R0, 7), RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_COFACTOR), RA_NEXT_R(4, 1), RA_JZ(R4, 6), RA_LABEL(7), \
        RA_MATCH_SEQ(), LAST_ELEMENT(9), RA_LABEL(6), RA_STOP(), RA_LABEL(9), RA_STOP_STATUS(R_ERROR_BAD_DATA)

/* Prime field: parameters INTEGER p. */
const uint32_t k_ec_prime_params_encode[] = {
    EC_DOMAIN_ENCODE_HEAD,
    RA_B_INT_ITEM(kG, R_PKEY_ASN1_PRIME),
    EC_DOMAIN_ENCODE_TAIL,
    0,
};

const uint32_t k_ec_prime_params_decode[] = {
    EC_DOMAIN_DECODE_HEAD, RA_MATCH_PRIM(2), RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_PRIME), EC_DOMAIN_DECODE_TAIL, 0,
};

/* Characteristic-two ::= SEQUENCE { m INTEGER, basis OBJECT IDENTIFIER,
 * parameters }: a trinomial's INTEGER k or a pentanomial's SEQUENCE { k1,
 * k2, k3 }, as the exponent items (kG, R_PKEY_ASN1_BASIS_K + i). Written:
 * the pentanomial when its second exponent exists. Read: either shape; the
 * basis named must be the caller's to match. */
const uint32_t k_ec_binary_params_encode[] = {
    EC_DOMAIN_ENCODE_HEAD,
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_B_INT_ITEM(kG, R_PKEY_ASN1_DEGREE),
    RA_B_ITEM(6, kG, R_PKEY_ASN1_BASIS_OID),
    RA_CALL(R_ASN1_CB_EXISTS, kG, R_PKEY_ASN1_BASIS_K + 1),
    RA_JNZ(R0, 1),
    RA_B_INT_ITEM(kG, R_PKEY_ASN1_BASIS_K),
    RA_JMP(2),
    RA_LABEL(1),
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_B_INT_ITEM(kG, R_PKEY_ASN1_BASIS_K),
    RA_B_INT_ITEM(kG, R_PKEY_ASN1_BASIS_K + 1),
    RA_B_INT_ITEM(kG, R_PKEY_ASN1_BASIS_K + 2),
    RA_LABEL(2),
    EC_DOMAIN_ENCODE_TAIL,
    0,
};

const uint32_t k_ec_binary_params_decode[] = {
    EC_DOMAIN_DECODE_HEAD,
    RA_MATCH_SEQ(),
    RA_SAVE(2),
    RA_DOWN(1),
    RA_MATCH_PRIM(2),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_DEGREE),
    RA_NEXT(1),
    RA_MATCH_PRIM(6),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_BASIS_OID),
    RA_NEXT(1),
    RA_MATCH_T(0, 2, 0, 0x20),
    RA_JNZ(R0, 1),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_BASIS_K),
    RA_JMP(2),
    RA_LABEL(1),
    RA_MATCH_SEQ(),
    RA_SAVE(3),
    RA_DOWN(1),
    RA_MATCH_PRIM(2),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_BASIS_K),
    RA_NEXT(1),
    RA_MATCH_PRIM(2),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_BASIS_K + 1),
    RA_NEXT(1),
    RA_MATCH_PRIM(2),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_BASIS_K + 2),
    LAST_ELEMENT(9),
    RA_RESTORE(3),
    RA_LABEL(2),
    LAST_ELEMENT(9),
    RA_RESTORE(2),
    EC_DOMAIN_DECODE_TAIL,
    0,
};

/* ECPrivateKey ::= SEQUENCE { version INTEGER, privateKey OCTET STRING,
 * parameters [0] ECParameters OPTIONAL, publicKey [1] BIT STRING OPTIONAL }.
 * Written: version 1, the key octets, the parameters' DER whole and the
 * public key's bits where their items exist. Read: the version's and the
 * key's contents, the parameters element whole (the one element of [0])
 * and the public key bits after their unused-bits octet, which is 0. */
const uint32_t k_ec_private_encode[] = {
    RA_B_EMPTY(0, 16, 0x20),
    RA_MODE_CHILD(0),
    RA_B_INT(1),
    RA_B_ITEM(4, kG, R_PKEY_ASN1_KEY),
    RA_CALL(R_ASN1_CB_EXISTS, kG, R_PKEY_ASN1_EC_PARAMS),
    RA_JZ(R0, 1),
    RA_B_CTX(0, 0x20),
    RA_SAVE(1),
    RA_MODE_CHILD(0),
    RA_B_PREENC(kG, R_PKEY_ASN1_EC_PARAMS),
    RA_MODE_SIBLING(1),
    RA_LABEL(1),
    RA_CALL(R_ASN1_CB_EXISTS, kG, R_PKEY_ASN1_EC_PUBLIC),
    RA_JZ(R0, 2),
    RA_B_CTX(1, 0x20),
    RA_MODE_CHILD(0),
    RA_B_ITEM(3, kG, R_PKEY_ASN1_EC_PUBLIC),
    RA_B_PREFIX(0),
    RA_LABEL(2),
    RA_STOP(),
    0,
};

const uint32_t k_ec_private_decode[] = {
    RA_MATCH_SEQ(),
    RA_DOWN(1),
    RA_MATCH_PRIM(2),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_VERSION),
    RA_NEXT(1),
    RA_MATCH_PRIM(4),
    RA_CALL(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_KEY),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 2),
    RA_MATCH_T(2, 0, 0x20, 0x20),
    RA_JNZ(R0, 1),
    RA_SAVE(1),
    RA_DOWN(1),
    RA_CALL(R_ASN1_CB_STORE_WHOLE, kG, R_PKEY_ASN1_EC_PARAMS),
    LAST_ELEMENT(9),
    RA_RESTORE(1),
    RA_NEXT_R(4, 1),
    RA_JZ(R4, 2),
    RA_LABEL(1),
    RA_MATCH(2, 1, 0x20, 0x20),
    RA_SAVE(1),
    RA_DOWN(1),
    RA_MATCH_PRIM(3),
    RA_CALL_SKIP0(R_ASN1_CB_STORE, kG, R_PKEY_ASN1_EC_PUBLIC),
    LAST_ELEMENT(9),
    RA_RESTORE(1),
    LAST_ELEMENT(9),
    RA_LABEL(2),
    RA_STOP(),
    RA_LABEL(9),
    RA_STOP_STATUS(R_ERROR_BAD_DATA),
    0,
};

}  // namespace

const uint32_t *ri_pkey_spki_encode_template(void)
{
    return k_spki_encode;
}

const uint32_t *ri_pkey_spki_decode_template(void)
{
    return k_spki_decode;
}

const uint32_t *ri_pkey_pkcs8_encode_template(void)
{
    return k_pkcs8_encode;
}

const uint32_t *ri_pkey_pkcs8_decode_template(void)
{
    return k_pkcs8_decode;
}

const uint32_t *ri_pkey_int_sequence_encode_template(void)
{
    return k_int_sequence_encode;
}

const uint32_t *ri_pkey_int_sequence_decode_template(void)
{
    return k_int_sequence_decode;
}

const uint32_t *ri_pkey_ec_named_params_encode_template(void)
{
    return k_ec_named_params_encode;
}

const uint32_t *ri_pkey_ec_named_params_decode_template(void)
{
    return k_ec_named_params_decode;
}

const uint32_t *ri_pkey_ec_prime_params_encode_template(void)
{
    return k_ec_prime_params_encode;
}

const uint32_t *ri_pkey_ec_prime_params_decode_template(void)
{
    return k_ec_prime_params_decode;
}

const uint32_t *ri_pkey_ec_binary_params_encode_template(void)
{
    return k_ec_binary_params_encode;
}

const uint32_t *ri_pkey_ec_binary_params_decode_template(void)
{
    return k_ec_binary_params_decode;
}

const uint32_t *ri_pkey_ec_private_encode_template(void)
{
    return k_ec_private_encode;
}

const uint32_t *ri_pkey_ec_private_decode_template(void)
{
    return k_ec_private_decode;
}
