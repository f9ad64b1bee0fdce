/*
 * The builder's view of a certificate store: certificates by subject name
 * (in store order, with their trust marks) and the CRL an issuer name signed.
 */
#ifndef HALV_SOURCE_COMMON_VERIFY_R_VFY_STORE_H
#define HALV_SOURCE_COMMON_VERIFY_R_VFY_STORE_H

#include "source/common/verify/r_vfy_int.h"

#include <memory>

/* Record value bits of a stored certificate. */
constexpr int32_t kVfyRecordTrusted = 0x1;
constexpr int32_t kVfyRecordEvAnchor = 0x8;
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
    /* Certificates whose subject equals name, in store order (at most kVfyMaxStoreHits); none is not an error. */
    virtual int find_subject(const unsigned char *name, size_t len, std::vector<VfyStoreHit> *out) = 0;
    /* The CRL whose issuer equals name (one reference) or null. */
    virtual int find_crl(const unsigned char *name, size_t len, R_CRL **out) = 0;
};

/* Wraps a caller's store object (null: none). */
int r_vfy_store_open(void *store, std::unique_ptr<VfyStore> *out);
void r_vfy_store_hits_free(std::vector<VfyStoreHit> *hits);

#endif
