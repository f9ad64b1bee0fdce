/*
 * The certificate view of the chain checks: fields read once from the
 * decoded certificate and walked with the bounded DER reader.
 */
#include "source/common/verify/r_vfy_cert_view.h"

#include "r_error.h"
#include "source/common/cert/src/r_cert_int.h"

#include <cstring>

namespace r_vfy {

namespace oid {
// Extracts the fields the chain checks need from a certificate and answers questions about them.
// CertView::load fetches each field through R_CERT_get_info, walks the DER of the algorithms, key
// and extensions, and stores spans rather than copies. The OID arrays hold content octets without
// tag and length, so they compare directly with the body of a parsed element. curve, find and
// key_usage work only on what load stored, so a successful load must come first.
const unsigned char kCertPolicies[3] = {0x55, 0x1d, 0x20};
const unsigned char kAnyPolicy[4] = {0x55, 0x1d, 0x20, 0x00};
const unsigned char kPolicyMappings[3] = {0x55, 0x1d, 0x21};
const unsigned char kPolicyConstraints[3] = {0x55, 0x1d, 0x24};
const unsigned char kInhibitAnyPolicy[3] = {0x55, 0x1d, 0x36};
const unsigned char kNameConstraints[3] = {0x55, 0x1d, 0x1e};
const unsigned char kSubjectAltName[3] = {0x55, 0x1d, 0x11};
const unsigned char kKeyUsage[3] = {0x55, 0x1d, 0x0f};
const unsigned char kBasicConstraints[3] = {0x55, 0x1d, 0x13};
const unsigned char kSubjectKeyId[3] = {0x55, 0x1d, 0x0e};
const unsigned char kAuthorityKeyId[3] = {0x55, 0x1d, 0x23};
const unsigned char kCrlDistPoints[3] = {0x55, 0x1d, 0x1f};
const unsigned char kAuthorityInfoAccess[8] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};
const unsigned char kEmailAddress[9] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01};
const unsigned char kEcPublicKey[7] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const unsigned char kEcDh[5] = {0x2b, 0x81, 0x04, 0x01, 0x0c};
const unsigned char kEcdsaSha256[8] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
const unsigned char kEcdsaSha384[8] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};
const unsigned char kP256[8] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const unsigned char kP384[5] = {0x2b, 0x81, 0x04, 0x00, 0x22};
const unsigned char kP521[5] = {0x2b, 0x81, 0x04, 0x00, 0x23};
}  // namespace oid

bool Span::equals(const unsigned char *q, size_t m) const
{
    // The n == 0 test keeps the null pointer of an empty span away from memcmp.
    return n == m && (n == 0 || std::memcmp(p, q, n) == 0);
}

namespace {

using r_der::Cursor;
using r_der::Elem;

// Fetches one field as a span into the certificate. The type tag is written only on request; load
// asks for it just for the two validity dates.
int typed(R_CERT *cert, int id, Span *out, int *tag = nullptr)
{
    R_CERT_INFO_TYPED t{};
    int st = R_CERT_get_info(cert, id, &t);
    if (st != R_ERROR_NONE)
        return st;
    out->p = t.data;
    out->n = t.len;
    if (tag != nullptr)
        *tag = t.type;
    return R_ERROR_NONE;
}

/* The OID of an AlgorithmIdentifier DER, and its parameters when they are
 * an OID. */
int alg_oid(Span alg, Span *oid_out, Span *param_oid)
{
    Elem seq, o, p;
    if (r_der::read(alg.p, alg.n, &seq) != R_ERROR_NONE || !seq.is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    if (c.expect(r_der::kUniversal, false, r_der::kTagOid, &o) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    *oid_out = Span{o.body, o.len};
    // Parameters that are absent, NULL or of another type are no error: param_oid is then left
    // unwritten. An RSA key with NULL parameters therefore still loads.
    if (param_oid != nullptr && !c.done() && c.next(&p) == R_ERROR_NONE &&
        p.is(r_der::kUniversal, false, r_der::kTagOid))
        *param_oid = Span{p.body, p.len};
    return R_ERROR_NONE;
}

}  // namespace

int CertView::load(R_CERT *cert)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    cert_ = cert;
    int32_t version = 1;
    int st = R_CERT_get_info(cert, R_CERT_INFO_VERSION, &version);
    if (st != R_ERROR_NONE)
        return st;
    version_ = version;
    Span spki, sig, uid, exts;
    if ((st = typed(cert, R_CERT_INFO_ISSUER, &issuer_)) != R_ERROR_NONE ||
        (st = typed(cert, R_CERT_INFO_SUBJECT, &subject_)) != R_ERROR_NONE ||
        (st = typed(cert, R_CERT_INFO_SPKI, &spki)) != R_ERROR_NONE ||
        (st = typed(cert, R_CERT_INFO_OUTER_SIG_ALG, &sig)) != R_ERROR_NONE ||
        (st = typed(cert, R_CERT_INFO_NOT_BEFORE, &not_before_, &not_before_tag_)) != R_ERROR_NONE ||
        (st = typed(cert, R_CERT_INFO_NOT_AFTER, &not_after_, &not_after_tag_)) != R_ERROR_NONE)
        return st;
    // Only the presence of the unique identifiers is kept, so one local span serves both reads.
    if ((st = typed(cert, R_CERT_INFO_ISSUER_UID, &uid)) != R_ERROR_NONE)
        return st;
    has_issuer_uid_ = !uid.empty();
    if ((st = typed(cert, R_CERT_INFO_SUBJECT_UID, &uid)) != R_ERROR_NONE)
        return st;
    has_subject_uid_ = !uid.empty();
    if ((st = alg_oid(sig, &sig_alg_, nullptr)) != R_ERROR_NONE)
        return st;
    Elem k, a, bits;
    if (r_der::read(spki.p, spki.n, &k) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    Cursor kc(k);
    // alg_oid reads the SEQUENCE header itself, so it gets the whole element from a.start, not
    // just the body. An empty BIT STRING must be refused here, or the length subtraction below
    // would wrap around.
    if (kc.next(&a) != R_ERROR_NONE ||
        (st = alg_oid(Span{a.start, a.total()}, &spki_alg_, &spki_params_oid_)) != R_ERROR_NONE ||
        kc.expect(r_der::kUniversal, false, r_der::kTagBitString, &bits) != R_ERROR_NONE || bits.len == 0)
        return R_ERROR_BAD_DATA;
    // The first content octet of a BIT STRING counts its unused bits and is not key data. An
    // uncompressed P-256 point has 66 content octets, which leaves a 65-byte key.
    spki_key_ = Span{bits.body + 1, bits.len - 1};
    if ((st = typed(cert, R_CERT_INFO_EXTENSIONS, &exts)) != R_ERROR_NONE)
        return st;
    // Without this, a second load on the same view would meet the old entries and report them as
    // duplicates.
    exts_.clear();
    if (exts.empty())
        return R_ERROR_NONE;
    Elem seq;
    if (r_der::read(exts.p, exts.n, &seq) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    while (!c.done()) {
        Elem e, o, f;
        if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        Cursor ec(e);
        Extension x;
        if (ec.expect(r_der::kUniversal, false, r_der::kTagOid, &o) != R_ERROR_NONE || ec.next(&f) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        x.oid = Span{o.body, o.len};
        // The critical flag is optional and defaults to false, so the element after the OID is
        // either the BOOLEAN or already the value. When it is the BOOLEAN, f moves on to the next
        // element.
        if (f.is(r_der::kUniversal, false, r_der::kTagBoolean)) {
            if (f.len != 1)
                return R_ERROR_BAD_DATA;
            x.critical = f.body[0] != 0;
            if (ec.next(&f) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
        }
        // Nothing may follow the OCTET STRING inside the extension.
        if (!f.is(r_der::kUniversal, false, r_der::kTagOctetString) || !ec.done())
            return R_ERROR_BAD_DATA;
        x.value = Span{f.body, f.len};
        /* A second extension of the same OID is malformed. */
        if (find(x.oid.p, x.oid.n) != nullptr)
            return R_ERROR_BAD_DATA;
        exts_.push_back(x);
    }
    return R_ERROR_NONE;
}

bool CertView::subject_empty() const
{
    Elem e;
    // A Name that cannot be read counts as empty too. The encoding 30 00 reads well and has length
    // 0.
    return r_der::read(subject_.p, subject_.n, &e) != R_ERROR_NONE || e.len == 0;
}

Curve CertView::curve() const
{
    // A key that is not elliptic gives kCurveNone, whereas an elliptic key with any other curve,
    // or without an OID as parameters, gives kCurveOther.
    if (!spki_alg_.equals(oid::kEcPublicKey, sizeof oid::kEcPublicKey) &&
        !spki_alg_.equals(oid::kEcDh, sizeof oid::kEcDh))
        return kCurveNone;
    if (spki_params_oid_.equals(oid::kP256, sizeof oid::kP256))
        return kCurveP256;
    if (spki_params_oid_.equals(oid::kP384, sizeof oid::kP384))
        return kCurveP384;
    if (spki_params_oid_.equals(oid::kP521, sizeof oid::kP521))
        return kCurveP521;
    return kCurveOther;
}

// Linear search that load also uses to detect duplicates, so at most one entry can match. The
// pointer leads into exts_ and is invalid after another load.
const Extension *CertView::find(const unsigned char *o, size_t len) const
{
    for (const Extension &x : exts_)
        if (x.oid.equals(o, len))
            return &x;
    return nullptr;
}

int key_usage(const CertView &v, unsigned int *bits)
{
    const Extension *x = v.find(oid::kKeyUsage);
    if (x == nullptr)
        return R_ERROR_NOT_FOUND;
    Elem b;
    // The BIT STRING must fill the extension value exactly, with no trailing bytes. Its content is
    // the unused-bits octet and at most two octets of flags.
    if (r_der::read(x->value.p, x->value.n, &b) != R_ERROR_NONE ||
        !b.is(r_der::kUniversal, false, r_der::kTagBitString) || b.total() != x->value.n || b.len < 1 || b.len > 3)
        return R_ERROR_BAD_DATA;
    // Content 05 a0 gives 0xa0, and 07 00 80 gives 0x8000. With the unused-bits octet alone the
    // result is 0, which is still success.
    unsigned int out = 0;
    if (b.len >= 2)
        out |= b.body[1];
    if (b.len >= 3)
        out |= static_cast<unsigned int>(b.body[2]) << 8;
    *bits = out;
    return R_ERROR_NONE;
}

}  // namespace r_vfy
