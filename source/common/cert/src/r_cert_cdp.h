// The crlDistributionPoints extension handler: the extension object hands
// the ids it does not answer itself to the handler bound to its object number,
// which reads the DistributionPoints out of the value and builds a value from
// points added one by one.
#pragma once

#include "r_cert.h"
#include "r_res.h"

#include <cstdint>

/* Resource of the handler. */
#define R_CERT_EXT_HANDLER_RES_TYPE 5200
#define R_CERT_EXT_HANDLER_CDP 1

/* Handler information ids (r_cert_ext_get_info, r_cert_ext_set_info). */
#define R_CERT_EXT_INFO_CDP_COUNT 0x4600 /* get: int32_t, the number of DistributionPoints */
#define R_CERT_EXT_INFO_CDP_POINT 0x4601 /* get: the point at record.index; set: appends, index out */

/* Kinds of a point's distributionPoint name. */
#define R_CERT_CDP_NAME_NONE 0
#define R_CERT_CDP_NAME_FULL 1 /* fullName [0]: GeneralName elements */
#define R_CERT_CDP_NAME_RDN 2  /* nameRelativeToCRLIssuer [1]: AttributeTypeAndValue elements */

/* ReasonFlags bit n as (1 << n): unused (0) keyCompromise (1) ... aACompromise (8). */
#define R_CERT_CDP_REASON_KEY_COMPROMISE 0x002
#define R_CERT_CDP_REASON_CA_COMPROMISE 0x004
#define R_CERT_CDP_REASON_AFFILIATION_CHANGED 0x008
#define R_CERT_CDP_REASON_SUPERSEDED 0x010
#define R_CERT_CDP_REASON_CESSATION 0x020
#define R_CERT_CDP_REASON_CERTIFICATE_HOLD 0x040
#define R_CERT_CDP_REASON_PRIVILEGE_WITHDRAWN 0x080
#define R_CERT_CDP_REASON_AA_COMPROMISE 0x100

/* One DistributionPoint. name holds the content of the fullName (the
 * GeneralName elements, as R_GEN_NAMES_INFO_DER takes them) or of the RDN;
 * reasons the BIT STRING's content (unused-bits octet first) and reason_bits
 * its flags; crl_issuer the GeneralName elements of cRLIssuer. Absent parts
 * have length 0. On get the bytes belong to the extension object; on set
 * they are copied, and reasons, when empty while has_reasons is set, are
 * written from reason_bits. */
typedef struct r_cert_cdp_point_st {
    int32_t index;
    int32_t name_kind;
    R_ITEM name;
    int32_t has_reasons;
    uint32_t reason_bits;
    R_ITEM reasons;
    R_ITEM crl_issuer;
} R_CERT_CDP_POINT;

/* Handler operations (the implementation of resource (5200, n)). encode
 * writes the object's value from its points (called as (object, 1, 0, 0)). */
typedef struct r_cert_ext_handler_st {
    int32_t version;
    int (*get_info)(R_CERT_EXT *ext, int id, void *out);
    int (*set_info)(R_CERT_EXT *ext, int id, void *value);
    int (*encode)(R_CERT_EXT *ext, int mode, int reserved, int reserved2);
} R_CERT_EXT_HANDLER;

/* The handler item of crlDistributionPoints, for a resource list that
 * offers it (R_LIB_CTX_add_resources). */
extern const R_RES_ITEM r_cert_ext_cdp_item;

/* Sets handler information (R_CERT_EXT_INFO_CDP_POINT appends a point and
 * drops the stored value, which is encoded again when next asked for);
 * R_ERROR_BAD_VALUE for an id without a handler, R_ERROR_BAD_DATA for a
 * malformed point. */
extern "C" int r_cert_ext_set_info(R_CERT_EXT *ext, int id, void *value);
