/*
 * Suite B checks over a chain (leaf first): the pairing of an ECDSA
 * certificate's curve with its signature digest, and the certificate
 * profile for elliptic-curve chains.
 */
#ifndef SOURCE_COMMON_VERIFY_STAT_SUITE_B_H
#define SOURCE_COMMON_VERIFY_STAT_SUITE_B_H

#include "r_cert.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#define R_VFY_STATUS_SUITE_B_PAIRING 17
#define R_VFY_STATUS_SUITE_B_PROFILE 21
/* Entry flags written. */
#define R_VFY_ENTRY_FLAG_PAIRED 0x10000
#define R_VFY_ENTRY_FLAG_PROFILE 0x20000

namespace r_vfy {

struct SuiteBResult {
    int status = 0;                    /* 0, 17 or 21 */
    int index = 0;                     /* the failing entry */
    bool holds = false;                /* every entry passed: the outcome bit */
    std::vector<uint32_t> entry_flags; /* per entry: the flags the test gave */
    std::vector<int> entry_status;     /* per entry: 0, 17 or 21 */
};

/* The pairing test of one certificate: 1 when it is ECDSA-signed and its
 * key's curve pairs with the digest (P-256 with SHA-256, P-384 with
 * SHA-384, any other curve), 0 otherwise; a read status when it cannot be
 * read. */
int suite_b_paired(R_CERT *cert, int *paired);

/* Pairing over certs[0..n-1]. Without strict mode the chain never fails:
 * an unpaired entry or a P-384 certificate under a P-256 key only keeps
 * out->holds false. In strict mode the first unpaired entry gets status 17
 * (return 0), and a P-384 certificate under a P-256 key gets status 17 and
 * the return 10001. */
int suite_b_pairing(R_CERT *const *certs, size_t n, bool strict, SuiteBResult *out);

/* The profile test of the certificate at chain index (0 = leaf): *result
 * 0 or 21 and *reached 1 when the rules ran to their end; a read error
 * (a missing subjectKeyIdentifier, or for a CA that is not self-signed a
 * missing authorityKeyIdentifier or basicConstraints) is returned. */
int suite_b_profile_test(R_CERT *cert, size_t index, bool self_signed, int *result, int *reached);

/* The profile over certs[0..n-1]; self_signed[i] marks self-signed entries.
 * The first failing entry gets status 21 and ends the test; a P-384 entry
 * directly above a P-256 one gives status 21 and the return 10001. */
int suite_b_profile_chain(R_CERT *const *certs, const bool *self_signed, size_t n, SuiteBResult *out);

}  // namespace r_vfy

#endif
