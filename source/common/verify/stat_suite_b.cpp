/*
 * Suite B: curve/digest pairing (a withheld outcome unless strict mode is
 * asked for) and the elliptic-curve certificate profile.
 */
#include "source/common/verify/stat_suite_b.h"

#include "r_error.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/verify/r_vfy_cert_view.h"

namespace r_vfy {
namespace {

using r_der::Cursor;
using r_der::Elem;

// Judges certificates, leaf first, against two Suite B tests. The pairing test matches each key's
// curve with the digest of the signature on the certificate; outside strict mode a miss only keeps
// the outcome bit off. The profile test checks key usage, identifiers and constraints of one
// certificate, and its chain walk stops at the first entry that fails. Both walks compare each
// curve with that of an entry nearer the leaf, so they depend on the order of the chain. Test
// failures go into the result, while a certificate that cannot be read comes back as the return
// value.
constexpr unsigned int kKuDigitalSignature = 0x80;
constexpr unsigned int kKuKeyAgreement = 0x08;
constexpr unsigned int kKuKeyCertSign = 0x04;
constexpr unsigned int kKuCrlSign = 0x02;

bool signed_sha256(const CertView &v)
{
    return v.sig_alg().equals(oid::kEcdsaSha256, sizeof oid::kEcdsaSha256);
}
bool signed_sha384(const CertView &v)
{
    return v.sig_alg().equals(oid::kEcdsaSha384, sizeof oid::kEcdsaSha384);
}

// The digest comes from the signature on the certificate, the curve from its own key. A P-256 key
// in a certificate signed with SHA-384 is therefore unpaired, while a curve other than the two
// named ones passes with either digest.
bool paired(const CertView &v)
{
    if (!signed_sha256(v) && !signed_sha384(v))
        return false;
    const Curve c = v.curve();
    if (c == kCurveP256)
        return signed_sha256(v);
    if (c == kCurveP384)
        return signed_sha384(v);
    return c != kCurveNone;
}

/* The SEQUENCE an extension value holds. */
int ext_seq(const Extension *x, Elem *seq)
{
    // The SEQUENCE must fill the value exactly, so trailing bytes are refused. x is read without a
    // check: look the extension up and test it for null first.
    if (r_der::read(x->value.p, x->value.n, seq) != R_ERROR_NONE || seq->total() != x->value.n ||
        !seq->is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    return R_ERROR_NONE;
}

}  // namespace

int suite_b_paired(R_CERT *cert, int *out)
{
    CertView v;
    int st = v.load(cert);
    if (st != R_ERROR_NONE)
        return st;
    *out = paired(v) ? 1 : 0;
    return R_ERROR_NONE;
}

int suite_b_pairing(R_CERT *const *certs, size_t n, bool strict, SuiteBResult *out)
{
    *out = SuiteBResult{};
    out->entry_flags.assign(n, 0);
    out->entry_status.assign(n, 0);
    bool all = true;
    Curve prev = kCurveNone;
    for (size_t i = 0; i < n; ++i) {
        CertView v;
        int st = v.load(certs[i]);
        if (st != R_ERROR_NONE)
            return st;
        const bool ok = paired(v);
        if (ok)
            out->entry_flags[i] |= R_VFY_ENTRY_FLAG_PAIRED;
        if (!ok) {
            all = false;
            if (strict) {
                out->entry_status[i] = out->status = R_VFY_STATUS_SUITE_B_PAIRING;
                out->index = static_cast<int>(i);
                return R_ERROR_NONE;
            }
        }
        const Curve c = v.curve();
        // prev belongs to an entry nearer the leaf, so this is a P-384 certificate standing under
        // a P-256 key.
        if (prev == kCurveP384 && c == kCurveP256) {
            all = false;
            if (strict) {
                out->entry_status[i] = out->status = R_VFY_STATUS_SUITE_B_PAIRING;
                out->index = static_cast<int>(i);
                return R_ERROR_FAILED;
            }
        }
        // An unpaired entry does not move prev on: a paired P-384 entry, an unpaired one and then
        // a P-256 one still count as a step down.
        if (ok)
            prev = c;
    }
    out->holds = all;
    return R_ERROR_NONE;
}

// A broken rule only sets *result and the test runs on, so a later missing or unreadable extension
// still ends it with a read status and *reached at 0. Look at the return value first, then at
// *reached, then at *result.
int suite_b_profile_test(R_CERT *cert, size_t index, bool self_signed, int *result, int *reached)
{
    *result = 0;
    *reached = 0;
    CertView v;
    int st = v.load(cert);
    if (st != R_ERROR_NONE)
        return st;
    auto bad = [result]() { *result = R_VFY_STATUS_SUITE_B_PROFILE; };
    const Curve c = v.curve();
    if (c != kCurveP256 && c != kCurveP384)
        bad();
    if (!signed_sha256(v) && !signed_sha384(v))
        bad();
    if (v.version() != 3)
        bad();
    unsigned int ku = 0;
    const Extension *kux = v.find(oid::kKeyUsage);
    st = key_usage(v, &ku);
    if (st == R_ERROR_NOT_FOUND)
        bad();
    else if (st != R_ERROR_NONE)
        return st;
    const bool ecdh = v.spki_alg().equals(oid::kEcDh, sizeof oid::kEcDh);
    const bool ecdsa = v.spki_alg().equals(oid::kEcPublicKey, sizeof oid::kEcPublicKey);
    // keyAgreement must be set exactly when the key algorithm is id-ecDH: an id-ecPublicKey key
    // with the bit fails, and so does an id-ecDH key without it.
    if ((!ecdh && !ecdsa) || ((ku & kKuKeyAgreement) != 0) != ecdh)
        bad();
    if (v.has_issuer_uid() || v.has_subject_uid())
        bad();
    const Extension *ski = v.find(oid::kSubjectKeyId);
    if (ski == nullptr)
        return R_ERROR_NOT_FOUND;
    if (ski->critical || (kux != nullptr && !kux->critical))
        bad();
    if (index == 0) {
        if ((ku & (kKuDigitalSignature | kKuKeyAgreement)) == 0)
            bad();
        const Extension *san = v.find(oid::kSubjectAltName);
        const bool san_critical = san != nullptr && san->critical;
        // The alternative name must be critical exactly when the subject is empty; a critical one
        // beside a filled subject fails as well.
        if (v.subject_empty() != san_critical)
            bad();
    } else {
        if (!self_signed) {
            const Extension *aki = v.find(oid::kAuthorityKeyId);
            if (aki == nullptr)
                return R_ERROR_NOT_FOUND;
            Elem seq, first;
            if ((st = ext_seq(aki, &seq)) != R_ERROR_NONE)
                return st;
            Cursor ac(seq);
            // The first element has to be a non-empty [0] keyIdentifier. An identifier made of
            // issuer and serial number alone fails.
            if (aki->critical || ac.done() || ac.next(&first) != R_ERROR_NONE || first.cls != r_der::kContext ||
                first.tag != 0 || first.len == 0)
                bad();
            const Extension *pol = v.find(oid::kCertPolicies);
            Elem ps;
            if (pol == nullptr || pol->critical || ext_seq(pol, &ps) != R_ERROR_NONE || ps.len == 0)
                bad();
        }
        if ((ku & (kKuKeyCertSign | kKuCrlSign)) != (kKuKeyCertSign | kKuCrlSign))
            bad();
        const Extension *bc = v.find(oid::kBasicConstraints);
        if (bc == nullptr)
            return R_ERROR_NOT_FOUND;
        Elem bs, ca;
        if ((st = ext_seq(bc, &bs)) != R_ERROR_NONE)
            return st;
        Cursor bcur(bs);
        bool is_ca = false;
        // DER writes TRUE as 0xff only. An empty SEQUENCE means cA is false by default and leaves
        // is_ca false.
        if (!bcur.done() && bcur.next(&ca) == R_ERROR_NONE && ca.is(r_der::kUniversal, false, r_der::kTagBoolean) &&
            ca.len == 1)
            is_ca = ca.body[0] == 0xff;
        if (!bc->critical || !is_ca || !bcur.done())
            bad();
    }
    *reached = 1;
    return R_ERROR_NONE;
}

int suite_b_profile_chain(R_CERT *const *certs, const bool *self_signed, size_t n, SuiteBResult *out)
{
    *out = SuiteBResult{};
    out->entry_flags.assign(n, 0);
    out->entry_status.assign(n, 0);
    Curve prev = kCurveNone;
    for (size_t i = 0; i < n; ++i) {
        int result = 0, reached = 0;
        int st = suite_b_profile_test(certs[i], i, self_signed != nullptr && self_signed[i], &result, &reached);
        if (st != R_ERROR_NONE)
            return st;
        if (reached && result == 0)
            out->entry_flags[i] |= R_VFY_ENTRY_FLAG_PROFILE;
        CertView v;
        if ((st = v.load(certs[i])) != R_ERROR_NONE)
            return st;
        if ((out->entry_flags[i] & R_VFY_ENTRY_FLAG_PROFILE) == 0) {
            out->entry_status[i] = out->status = R_VFY_STATUS_SUITE_B_PROFILE;
            out->index = static_cast<int>(i);
            return R_ERROR_NONE;
        }
        // This entry passed its own test, so it keeps its profile flag beside status 21; the
        // return value sets this case apart from an ordinary profile failure.
        if (prev == kCurveP384 && v.curve() == kCurveP256) {
            out->entry_status[i] = out->status = R_VFY_STATUS_SUITE_B_PROFILE;
            out->index = static_cast<int>(i);
            return R_ERROR_FAILED;
        }
        prev = v.curve();
    }
    out->holds = true;
    return R_ERROR_NONE;
}

}  // namespace r_vfy
