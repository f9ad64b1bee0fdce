/*
 * Extended Validation rules for the certificates of a chain and the
 * chain's EV outcome.
 */
#ifndef SOURCE_COMMON_VERIFY_STAT_EV_H
#define SOURCE_COMMON_VERIFY_STAT_EV_H

#include "r_cert.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* Entry flags read and written. */
#define R_VFY_EV_ENTRY_SELF_SIGNED 0x1
#define R_VFY_EV_ENTRY_TRUSTED 0x2
#define R_VFY_EV_ENTRY_MEETS 0x4000
#define R_VFY_EV_ENTRY_ANCHOR 0x8000
/* Context flags read. */
#define R_VFY_EV_CTX_KEEP_GOING 0x40
#define R_VFY_EV_CTX_EVALUATE 0x8000
/* Relaxation bits of single rules. */
#define R_VFY_EV_RELAX_BUSINESS_CATEGORY 0x1
#define R_VFY_EV_RELAX_CA_KEY_USAGE 0x2
#define R_VFY_EV_RELAX_CPS 0x4
#define R_VFY_EV_RELAX_ROOT_KEY_SIZE 0x8
#define R_VFY_EV_RELAX_NONCRITICAL_KU 0x10
#define R_VFY_EV_RELAX_CA_POLICY 0x20

namespace r_vfy {

struct EvInputs {
    std::vector<std::string> ev_policies; /* OID contents */
    uint32_t relax = 0;
};

/* Evaluates the rules for the certificate at chain index (0 =
 * subscriber; otherwise a root when self_signed, else a subordinate CA).
 * *meets is 1 when every rule passed; *evaluated is 1 when the dates and
 * the version could be read. A rule that cannot read what it needs fails. */
int ev_cert_meets(R_CERT *cert, size_t index, bool self_signed, const EvInputs &in, int *meets, int *evaluated);

/* Whether the certificate asserts one of the EV policies. */
bool ev_asserts_policy(R_CERT *cert, const EvInputs &in);

/* The chain's outcome over the entries visited, leaf first, with their
 * entry flags (R_VFY_EV_ENTRY_*, MEETS from ev_cert_meets). The chain is
 * EV only when the rules were evaluated (context flag
 * R_VFY_EV_CTX_EVALUATE), the leaf asserts one of the EV policies, every
 * entry walked before the trusted one meets the rules and an EV anchor
 * was reached. */
int ev_chain(R_CERT *const *certs, const uint32_t *entry_flags, size_t n, uint32_t ctx_flags, const EvInputs &in,
             bool *ev);

}  // namespace r_vfy

#endif
