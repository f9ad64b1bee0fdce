/*
 * The builder's view of a certificate store: certificates by subject name
 * (in store order, with their trust marks) and the CRL an issuer name signed.
 */
#ifndef HALV_SOURCE_COMMON_VERIFY_R_VFY_STORE_H
#define HALV_SOURCE_COMMON_VERIFY_R_VFY_STORE_H

#include "r_store.h"
#include "source/common/verify/r_vfy_int.h"

#include <memory>

/* Record value bits of a stored certificate. */
constexpr int32_t kVfyRecordTrusted = R_STORE_VALUE_TRUSTED;
constexpr int32_t kVfyRecordEvAnchor = R_STORE_VALUE_EV_ANCHOR;
/* Most certificates one name lookup hands to the builder. */
constexpr size_t kVfyMaxStoreHits = 32;

struct VfyStoreHit {
    R_CERT *cert = nullptr; /* one reference, the caller's */
    R_CRL *crl = nullptr;   /* the record's CRL, one reference, or null */
    int32_t value = 0;      /* record value */
};

class VfyStore {
public:
    virtual ~VfyStore() = default;
    /* Certificates whose subject is cert's subject (use_subject) or issuer, in store order (at most
     * kVfyMaxStoreHits); none is not an error. */
    virtual int find_subject(R_CERT *cert, bool use_subject, std::vector<VfyStoreHit> *out) = 0;
    /* The CRL whose issuer is cert's subject (use_subject) or issuer (one reference), or null. */
    virtual int find_crl(R_CERT *cert, bool use_subject, R_CRL **out) = 0;
};

/* Wraps a caller's store object (null: none). */
int r_vfy_store_open(R_CERT_STORE_CTX *store, std::unique_ptr<VfyStore> *out);
void r_vfy_store_hits_free(std::vector<VfyStoreHit> *hits);

#endif
