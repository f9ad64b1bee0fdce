/*
 * Name constraints over a chain (leaf first, trust anchor last): the
 * permitted and excluded subtrees of the anchor and the intermediates
 * applied to the names of the certificates below them.
 */
#ifndef SOURCE_COMMON_VERIFY_STAT_NAME_CONSTRAINTS_H
#define SOURCE_COMMON_VERIFY_STAT_NAME_CONSTRAINTS_H

#include "r_cert.h"

#include <cstddef>
#include <cstdint>
#include <string>

/* Verification status of a violated constraint, or of a chain that needs
 * more name comparisons than the bound below. */
#define R_VFY_STATUS_NAME_CONSTRAINTS 18
#define R_VFY_NC_MAX_COMPARISONS 131072

/* GeneralName tag numbers. */
#define R_VFY_GN_OTHER 0
#define R_VFY_GN_RFC822 1
#define R_VFY_GN_DNS 2
#define R_VFY_GN_X400 3
#define R_VFY_GN_DIRNAME 4
#define R_VFY_GN_EDI 5
#define R_VFY_GN_URI 6
#define R_VFY_GN_IP 7
#define R_VFY_GN_RID 8

namespace r_vfy {

struct NameConstraintsResult {
    int status = 0; /* 0 or 18 */
    int index = 0;
    size_t comparisons = 0;
};

/* Applies the constraints of certs[n-1] (the anchor) and of every
 * intermediate to the certificates below; a violation is out->status 18
 * with the certificate's index. Returns an operational status: 10010 when
 * a name of an unsupported type (otherName, x400Address, ediPartyName,
 * registeredID) meets a constraint of its type, 10022 for malformed DER. */
int name_constraints_process(R_CERT *const *certs, size_t n, NameConstraintsResult *out);

/* Whether name (content octets of a GeneralName of the type; for
 * directoryName the Name DER) lies within constraint c. 10010 for the
 * unsupported types, 10022 for an undecodable directoryName. */
int name_constraint_match(int type, const std::string &c, const std::string &name, bool *match);

/* Whether a subject commonName value (its universal tag and content octets)
 * reads as a host name: a UTF8String, PrintableString or IA5String of at
 * most 253 letters, digits, '-', '_', '.' and '*'. Such a common name of a
 * leaf without subjectAltName is held to the dNSName constraints, for
 * callers that match it as a host name themselves. */
bool cn_is_host_name(uint32_t tag, const std::string &value);

}  // namespace r_vfy

#endif
