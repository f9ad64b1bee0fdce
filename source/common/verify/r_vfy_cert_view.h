/*
 * A read-only view of the parts of a decoded certificate that the policy,
 * name-constraint, curve-pairing and EV checks read: names, key and
 * signature algorithms and the extensions found by OID. All byte spans
 * point into the certificate, which must outlive the view.
 */
#ifndef SOURCE_COMMON_VERIFY_R_VFY_CERT_VIEW_H
#define SOURCE_COMMON_VERIFY_R_VFY_CERT_VIEW_H

#include "r_cert.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace r_vfy {

/* A span of bytes inside a certificate. */
struct Span {
    const unsigned char *p = nullptr;
    size_t n = 0;
    bool empty() const
    {
        return n == 0;
    }
    std::string str() const
    {
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(p), n);
    }
    bool equals(const unsigned char *q, size_t m) const;
};

struct Extension {
    Span oid; /* OID content */
    bool critical = false;
    Span value; /* extnValue content */
};

/* OID contents of the extensions and algorithms read here. */
namespace oid {
extern const unsigned char kCertPolicies[3];        /* 2.5.29.32 */
extern const unsigned char kAnyPolicy[4];           /* 2.5.29.32.0 */
extern const unsigned char kPolicyMappings[3];      /* 2.5.29.33 */
extern const unsigned char kPolicyConstraints[3];   /* 2.5.29.36 */
extern const unsigned char kInhibitAnyPolicy[3];    /* 2.5.29.54 */
extern const unsigned char kNameConstraints[3];     /* 2.5.29.30 */
extern const unsigned char kSubjectAltName[3];      /* 2.5.29.17 */
extern const unsigned char kKeyUsage[3];            /* 2.5.29.15 */
extern const unsigned char kBasicConstraints[3];    /* 2.5.29.19 */
extern const unsigned char kSubjectKeyId[3];        /* 2.5.29.14 */
extern const unsigned char kAuthorityKeyId[3];      /* 2.5.29.35 */
extern const unsigned char kCrlDistPoints[3];       /* 2.5.29.31 */
extern const unsigned char kAuthorityInfoAccess[8]; /* 1.3.6.1.5.5.7.1.1 */
extern const unsigned char kEmailAddress[9];        /* 1.2.840.113549.1.9.1 */
extern const unsigned char kEcPublicKey[7];         /* 1.2.840.10045.2.1 */
extern const unsigned char kEcDh[5];                /* 1.3.132.1.12 */
extern const unsigned char kEcdsaSha256[8];         /* 1.2.840.10045.4.3.2 */
extern const unsigned char kEcdsaSha384[8];         /* 1.2.840.10045.4.3.3 */
extern const unsigned char kP256[8];                /* 1.2.840.10045.3.1.7 */
extern const unsigned char kP384[5];                /* 1.3.132.0.34 */
extern const unsigned char kP521[5];                /* 1.3.132.0.35 */
}  // namespace oid

/* Named curves of a certificate key. */
enum Curve { kCurveNone = 0, kCurveP256 = 4122, kCurveP384 = 4124, kCurveP521 = 4125, kCurveOther = -1 };

class CertView {
public:
    /* Reads the fields; R_ERROR_BAD_DATA when the stored DER is malformed,
     * the certificate's read status otherwise. */
    int load(R_CERT *cert);

    R_CERT *cert() const
    {
        return cert_;
    }
    int version() const
    {
        return version_;
    }
    Span issuer() const
    {
        return issuer_;
    }
    Span subject() const
    {
        return subject_;
    }
    /* The Name DER holds no RDN. */
    bool subject_empty() const;
    /* Subject DER equals issuer DER. */
    bool self_issued() const
    {
        return issuer_.n == subject_.n && issuer_.equals(subject_.p, subject_.n);
    }
    Span spki_alg() const
    {
        return spki_alg_;
    }
    /* The algorithm parameters' OID content (the named curve), when the
     * parameters are an OID. */
    Span spki_params_oid() const
    {
        return spki_params_oid_;
    }
    Curve curve() const;
    Span sig_alg() const
    {
        return sig_alg_;
    }
    Span not_before() const
    {
        return not_before_;
    }
    int not_before_tag() const
    {
        return not_before_tag_;
    }
    Span not_after() const
    {
        return not_after_;
    }
    int not_after_tag() const
    {
        return not_after_tag_;
    }
    bool has_issuer_uid() const
    {
        return has_issuer_uid_;
    }
    bool has_subject_uid() const
    {
        return has_subject_uid_;
    }
    Span spki_key() const
    {
        return spki_key_;
    }
    /* The extension of an OID, or null. */
    const Extension *find(const unsigned char *oid, size_t len) const;
    template <size_t N>
    const Extension *find(const unsigned char (&o)[N]) const
    {
        return find(o, N);
    }

private:
    R_CERT *cert_ = nullptr;
    int version_ = 1;
    Span issuer_, subject_, spki_alg_, spki_params_oid_, spki_key_, sig_alg_, not_before_, not_after_;
    int not_before_tag_ = 0, not_after_tag_ = 0;
    bool has_issuer_uid_ = false, has_subject_uid_ = false;
    std::vector<Extension> exts_;
};

/* keyUsage bits as one value: first content octet in the low 8 bits, the
 * second in bits 8 to 15 (0x80 digitalSignature ... 0x8000 decipherOnly);
 * R_ERROR_NOT_FOUND without the extension, R_ERROR_BAD_DATA when malformed. */
int key_usage(const CertView &v, unsigned int *bits);

}  // namespace r_vfy

#endif
