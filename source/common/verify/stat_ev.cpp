/*
 * Extended Validation: eight rules per certificate (validity length,
 * subject attributes, host names, algorithms and key sizes, key usage,
 * basic constraints, policies, revocation pointers), each relaxed by a bit
 * of the relaxation word where that is allowed, and the chain outcome.
 */
#include "source/common/verify/stat_ev.h"

#include "r_cr.h"
#include "r_error.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/verify/r_vfy_cert_view.h"

#include <new>

namespace r_vfy {
namespace {

using r_der::Cursor;
using r_der::Elem;

// Decides which variant of a rule applies. ev_cert_meets derives it once from the chain index and
// the self-signed flag, and it stays fixed for the whole evaluation.
enum Position { kRoot = 0, kSubCa = 1, kSubscriber = 2 };

// The kNote bits are facts collected while the rules run. kNoteOld is set before the first rule,
// the others by the rule that finds the item, and later checks read them instead of parsing again.
constexpr uint32_t kNoteOld = 0x2;     /* notBefore before October 2006 */
constexpr uint32_t kNoteCn = 0x100;    /* a commonName is present */
constexpr uint32_t kNoteDns = 0x200;   /* a subjectAltName dNSName is present */
constexpr uint32_t kNoteCdp = 0x1000;  /* cRLDistributionPoints is present */
constexpr uint32_t kNoteOcsp = 0x2000; /* an OCSP access description is present */

// Exclusive bound: validity() passes while the whole months stay below it.
constexpr int kMaxValidityMonths = 27;
constexpr int kMd5LastRootYear = 2010;
constexpr int kShortRsaLastYear = 2010;
constexpr unsigned kRsaStrongBits = 2048;
constexpr unsigned kRsaWeakBits = 1024;
constexpr unsigned int kKuCertSign = 0x4, kKuCrlSign = 0x2;

// The OID arrays hold content octets alone, without tag and length, so they compare directly with
// the body of a parsed OID element.
const unsigned char kOidO[] = {0x55, 0x04, 0x0a};
const unsigned char kOidSerial[] = {0x55, 0x04, 0x05};
const unsigned char kOidC[] = {0x55, 0x04, 0x06};
const unsigned char kOidL[] = {0x55, 0x04, 0x07};
const unsigned char kOidSt[] = {0x55, 0x04, 0x08};
const unsigned char kOidCn[] = {0x55, 0x04, 0x03};
const unsigned char kOidBusiness[] = {0x55, 0x04, 0x0f};
const unsigned char kOidJurL[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3c, 0x02, 0x01, 0x01};
const unsigned char kOidJurSt[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3c, 0x02, 0x01, 0x02};
const unsigned char kOidJurC[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3c, 0x02, 0x01, 0x03};
const unsigned char kOidCps[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01};
const unsigned char kOidOcsp[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
const unsigned char kOidRsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
// Compared octet for octet with the attribute value, so case, spaces and punctuation all count.
const char *const kBusinessCategories[] = {"V1.0, Clause 5.(b)", "V1.0, Clause 5.(c)", "V1.0, Clause 5.(d)",
                                           "V1.0, Clause 5.(e)"};

struct When {
    int f[6] = {}; /* year, month, day, hour, minute, second */
};

// Reads exactly two octets and does not look at a length; parse_time has fixed the length before
// it calls this.
bool two(const unsigned char *p, int *out)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return false;
    *out = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

/* UTCTime YYMMDDHHMMSSZ or GeneralizedTime YYYYMMDDHHMMSSZ. */
bool parse_time(Span t, int tag, When *w)
{
    // Position of the month digits once the year has been read: 2 after a two-digit year, 4 after
    // a four-digit one.
    size_t pos = 0;
    int hi = 0, lo = 0;
    // The exact length rules out fractions, offsets and forms without seconds, and it bounds every
    // read below.
    if (tag == r_der::kTagUtcTime && t.n == 13) {
        if (!two(t.p, &lo))
            return false;
        // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
        w->f[0] = lo < 50 ? 2000 + lo : 1900 + lo;
        pos = 2;
    } else if (tag == r_der::kTagGeneralizedTime && t.n == 15) {
        if (!two(t.p, &hi) || !two(t.p + 2, &lo))
            return false;
        w->f[0] = hi * 100 + lo;
        pos = 4;
    } else {
        return false;
    }
    // Five pairs follow the year, so pos ends at 12 for UTCTime and at 14 for GeneralizedTime,
    // which is the last octet in both. Digits are checked here, calendar ranges are not.
    for (int k = 1; k < 6; ++k, pos += 2)
        if (!two(t.p + pos, &w->f[k]))
            return false;
    return t.p[pos] == 'Z';
}

/* Whole months from a to b, a month borrowed when b's day and time lie
 * before a's. */
int months_between(const When &a, const When &b)
{
    // Counts calendar months first and ignores the day. From 31 January 2008 to 30 April 2010 this
    // gives 27, and the loop below then takes one off because 30 is less than 31, leaving 26.
    int m = (b.f[0] - a.f[0]) * 12 + (b.f[1] - a.f[1]);
    // The first differing field from day down to second decides; once it is found, smaller units
    // no longer matter. Equal fields throughout mean a full month, so nothing is borrowed.
    for (int k = 2; k < 6; ++k) {
        if (b.f[k] != a.f[k]) {
            if (b.f[k] < a.f[k])
                --m;
            break;
        }
    }
    return m;
}

/* The subject's attributes as (OID, value content). */
struct SubjectAttrs {
    // Kept in the order of the encoding, with the string type of the value dropped. An attribute
    // type may occur several times.
    std::vector<std::pair<std::string, std::string>> attrs;
    // Returns the earliest match or nullptr. The pointer leads into attrs and is valid only while
    // that vector is left unchanged.
    const std::string *first(const unsigned char *o, size_t n) const
    {
        const std::string key(reinterpret_cast<const char *>(o), n);
        for (const auto &a : attrs)
            if (a.first == key)
                return &a.second;
        return nullptr;
    }
    // Takes the length from the array type, so a caller cannot pass a length that disagrees with
    // the OID constant.
    template <size_t N>
    const std::string *first(const unsigned char (&o)[N]) const
    {
        return first(o, N);
    }
};

// Flattens the Name: attributes of a multi-valued RDN are appended one after another like those of
// separate RDNs. On failure out may hold the attributes read so far, so the caller must drop it.
bool read_subject(const CertView &v, SubjectAttrs *out)
{
    Elem name;
    if (r_der::read(v.subject().p, v.subject().n, &name) != R_ERROR_NONE)
        return false;
    Cursor c(name);
    while (!c.done()) {
        Elem set;
        if (c.expect(r_der::kUniversal, true, r_der::kTagSet, &set) != R_ERROR_NONE)
            return false;
        Cursor sc(set);
        while (!sc.done()) {
            Elem atv, o, val;
            if (sc.expect(r_der::kUniversal, true, r_der::kTagSequence, &atv) != R_ERROR_NONE)
                return false;
            Cursor ac(atv);
            if (ac.expect(r_der::kUniversal, false, r_der::kTagOid, &o) != R_ERROR_NONE ||
                ac.next(&val) != R_ERROR_NONE)
                return false;
            out->attrs.emplace_back(std::string(reinterpret_cast<const char *>(o.body), o.len),
                                    std::string(reinterpret_cast<const char *>(val.body), val.len));
        }
    }
    return true;
}

// Requires one SEQUENCE that fills the extension value exactly; trailing octets make it fail. x
// must not be null, so callers test the result of find first.
bool ext_seq(const Extension *x, Elem *seq)
{
    return r_der::read(x->value.p, x->value.n, seq) == R_ERROR_NONE && seq->total() == x->value.n &&
           seq->is(r_der::kUniversal, true, r_der::kTagSequence);
}

/* RSA modulus size in bits; 0 when the key cannot be read. */
unsigned rsa_bits(const CertView &v)
{
    Elem key, n;
    if (r_der::read(v.spki_key().p, v.spki_key().n, &key) != R_ERROR_NONE)
        return 0;
    // The modulus is the first INTEGER of the key; the exponent behind it is not needed for the
    // size.
    Cursor c(key);
    if (c.expect(r_der::kUniversal, false, r_der::kTagInteger, &n) != R_ERROR_NONE || n.len == 0)
        return 0;
    size_t i = 0;
    // A DER INTEGER whose top bit is set carries a leading zero octet for the sign, and that octet
    // must not count. A 2048-bit modulus has 257 content octets, of which 256 remain here.
    while (i < n.len && n.body[i] == 0)
        ++i;
    if (i == n.len)
        return 0;
    // Starts from full octets and takes off the zero bits above the highest set bit: a top octet
    // of 0x01 costs seven bits. The loop ends because the scan above stopped at a nonzero octet.
    unsigned bits = static_cast<unsigned>((n.len - i) * 8);
    for (unsigned char top = n.body[i]; (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1))
        --bits;
    return bits;
}

// One evaluation of one certificate. The certificate view and the inputs are held by reference and
// must outlive the object. notes_ only gains bits, so a new certificate needs a new object.
class Rules {
public:
    Rules(const CertView &v, Position pos, const EvInputs &in, const When &nb, const When &na, uint32_t notes)
        : v_(v), pos_(pos), in_(in), nb_(nb), na_(na), notes_(notes)
    {
    }
    bool all()
    {
        // The order matters in one place: subject() must run before names(), which reads the
        // commonName note it leaves. The first failing rule ends the evaluation, so the notes are
        // complete only up to that rule.
        return validity() && subject() && names() && algorithms() && key_usage_rule() && basic_constraints() &&
               policies() && revocation();
    }

private:
    bool validity() const
    {
        // CA certificates have no length limit here. For a subscriber 26 whole months and some
        // days pass, while 27 whole months do not.
        return pos_ != kSubscriber || months_between(nb_, na_) < kMaxValidityMonths;
    }
    bool subject()
    {
        if (pos_ != kSubscriber)
            return true;
        SubjectAttrs s;
        if (!read_subject(v_, &s))
            return false;
        // Presence is what counts: first() returns a pointer for an empty value too. The locality
        // and state of the jurisdiction are not demanded here, only its country.
        if (!s.first(kOidO) || !s.first(kOidSerial) || !s.first(kOidC) || !s.first(kOidL) || !s.first(kOidSt) ||
            !s.first(kOidJurC))
            return false;
        // A jurisdiction locality needs the state it lies in; a state without a locality is
        // accepted.
        if (s.first(kOidJurL) != nullptr && s.first(kOidJurSt) == nullptr)
            return false;
        // The commonName is optional, but when present it is noted for names() and must not
        // contain a wildcard character anywhere.
        if (const std::string *cn = s.first(kOidCn)) {
            notes_ |= kNoteCn;
            if (cn->find('*') != std::string::npos)
                return false;
        }
        const std::string *bc = s.first(kOidBusiness);
        // The relaxation bit excuses an absent category only. A category that is present but not
        // in the list fails whatever the relaxation word says.
        if (bc == nullptr)
            return (in_.relax & R_VFY_EV_RELAX_BUSINESS_CATEGORY) != 0;
        for (const char *ok : kBusinessCategories)
            if (*bc == ok)
                return true;
        return false;
    }
    bool names()
    {
        if (pos_ != kSubscriber)
            return true;
        if (const Extension *san = v_.find(oid::kSubjectAltName)) {
            Elem seq;
            if (!ext_seq(san, &seq))
                return false;
            Cursor c(seq);
            while (!c.done()) {
                Elem g;
                if (c.next(&g) != R_ERROR_NONE)
                    return false;
                if (g.cls == r_der::kContext && !g.constructed && g.tag == 2) {
                    notes_ |= kNoteDns;
                    if (std::string(reinterpret_cast<const char *>(g.body), g.len).find('*') != std::string::npos)
                        return false;
                    break;
                }
            }
        }
        // A host name may come from either place: the commonName noted by subject() or a dNSName
        // noted just above.
        return (notes_ & (kNoteCn | kNoteDns)) != 0;
    }
    bool algorithms() const
    {
        int32_t digest = 0;
        if (R_CERT_get_info(v_.cert(), R_CERT_INFO_OUTER_DIGEST_ID, &digest) != R_ERROR_NONE)
            return false;
        // MD5 is tolerated for a root whose notBefore lies in 2010 or earlier; in the other
        // positions it fails whatever the date.
        const bool digest_ok = digest == R_CR_ID_SHA1 || digest == R_CR_ID_SHA256 || digest == R_CR_ID_SHA384 ||
                               digest == R_CR_ID_SHA512 ||
                               (digest == R_CR_ID_MD5 && pos_ == kRoot && nb_.f[0] <= kMd5LastRootYear);
        if (!digest_ok)
            return false;
        if (v_.spki_alg().equals(kOidRsa, sizeof kOidRsa)) {
            const unsigned bits = rsa_bits(v_);
            // The key-size relaxation reaches roots alone; the bit has no effect on other
            // positions.
            const bool root_relaxed = pos_ == kRoot && (in_.relax & R_VFY_EV_RELAX_ROOT_KEY_SIZE) != 0;
            // Zero means the key could not be read. It must be caught before the size comparisons,
            // or a relaxed root would pass with an unreadable key.
            if (bits == 0)
                return false;
            if (bits >= kRsaStrongBits)
                return true;
            if (bits < kRsaWeakBits)
                return root_relaxed;
            // From here on the key has 1024 to 2047 bits. Such a key must have been issued by the
            // end of 2010, and the position then decides the rest.
            if (nb_.f[0] > kShortRsaLastYear)
                return false;
            if (pos_ == kRoot)
                return root_relaxed;
            // A short subscriber key must also have expired by the end of 2010: one valid from
            // 2009 to 2010 passes, one valid from 2009 to 2012 fails. A subordinate CA is held to
            // the issue date alone.
            if (pos_ == kSubscriber)
                return na_.f[0] <= kShortRsaLastYear;
            return true;
        }
        // A key that is not RSA passes only on one of these three curves, so every other result of
        // curve() fails the rule.
        const Curve c = v_.curve();
        return c == kCurveP256 || c == kCurveP384 || c == kCurveP521;
    }
    bool key_usage_rule() const
    {
        const Extension *x = v_.find(oid::kKeyUsage);
        unsigned int ku = 0;
        // Without the extension a subscriber passes, a root passes if it predates October 2006,
        // and a subordinate CA fails.
        if (x == nullptr)
            return pos_ == kSubscriber || (pos_ == kRoot && (notes_ & kNoteOld) != 0);
        if (key_usage(v_, &ku) != R_ERROR_NONE)
            return false;
        if (!x->critical && (in_.relax & R_VFY_EV_RELAX_NONCRITICAL_KU) == 0) {
            if (pos_ == kSubscriber)
                return true;
            if (pos_ == kSubCa)
                return false;
            // A non-critical extension is excused for a root that is older than version 3 or
            // predates October 2006.
            return !(v_.version() >= 3 && (notes_ & kNoteOld) == 0);
        }
        const unsigned int ca_bits = kKuCertSign | kKuCrlSign;
        if (pos_ == kSubscriber)
            return (ku & ca_bits) != ca_bits;
        // A CA needs both signing bits; either one alone is not enough.
        if ((ku & ca_bits) != ca_bits)
            return false;
        // A subordinate CA should carry nothing besides the two signing bits, which together make
        // 0x6. A value of 0x86 leaves 0x80 over and passes only with the relaxation. Roots may
        // carry further bits.
        return pos_ != kSubCa || (ku & ~ca_bits) == 0 || (in_.relax & R_VFY_EV_RELAX_CA_KEY_USAGE) != 0;
    }
    bool basic_constraints() const
    {
        const Extension *x = v_.find(oid::kBasicConstraints);
        if (x == nullptr) {
            if (pos_ == kSubscriber)
                return true;
            if (pos_ == kSubCa)
                return false;
            // Versions before 3 cannot carry extensions, so a root of such a version is not failed
            // for lacking this one.
            return v_.version() < 3 || (notes_ & kNoteOld) != 0;
        }
        Elem seq, ca;
        if (!ext_seq(x, &seq))
            return false;
        Cursor c(seq);
        bool has_ca = false, is_ca = false;
        // The flag defaults to FALSE and may be left out, so the sequence can be empty or start
        // with the path length. Peeking tells these cases apart without consuming the element.
        if (!c.done() && c.peek(&ca) == R_ERROR_NONE && ca.is(r_der::kUniversal, false, r_der::kTagBoolean)) {
            if (ca.len != 1)
                return false;
            has_ca = true;
            // DER encodes TRUE as 0xff, and no other octet is taken as TRUE.
            is_ca = ca.body[0] == 0xff;
        }
        if (pos_ == kSubscriber)
            return !is_ca;
        // For a CA position the extension must be critical and state the flag explicitly as TRUE.
        return x->critical && has_ca && is_ca;
    }
    bool policies() const
    {
        const Extension *x = v_.find(oid::kCertPolicies);
        Elem seq;
        // A subscriber must always state its policy; a CA may leave the extension out only under
        // the relaxation.
        if (x == nullptr)
            return pos_ != kSubscriber && (in_.relax & R_VFY_EV_RELAX_CA_POLICY) != 0;
        if (!ext_seq(x, &seq))
            return false;
        bool any = false;
        Cursor c(seq);
        while (!c.done()) {
            Elem info, o;
            if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &info) != R_ERROR_NONE)
                return false;
            Cursor ic(info);
            if (ic.expect(r_der::kUniversal, false, r_der::kTagOid, &o) != R_ERROR_NONE)
                return false;
            const std::string id(reinterpret_cast<const char *>(o.body), o.len);
            // anyPolicy is merely remembered here. It counts after the loop, and only for a CA
            // that lists none of the EV policies.
            if (Span{o.body, o.len}.equals(oid::kAnyPolicy, sizeof oid::kAnyPolicy))
                any = true;
            bool listed = false;
            for (const std::string &ev : in_.ev_policies)
                listed = listed || ev == id;
            // Policies outside the EV list are skipped without a look at their qualifiers.
            if (!listed)
                continue;
            // From here the first listed EV policy settles the rule: it passes at once when the
            // CPS relaxation is set, otherwise it needs a CPS qualifier of its own.
            if ((in_.relax & R_VFY_EV_RELAX_CPS) != 0)
                return true;
            Elem quals;
            if (ic.done() || ic.expect(r_der::kUniversal, true, r_der::kTagSequence, &quals) != R_ERROR_NONE)
                return false;
            Cursor qc(quals);
            while (!qc.done()) {
                Elem q, qid;
                if (qc.expect(r_der::kUniversal, true, r_der::kTagSequence, &q) != R_ERROR_NONE)
                    return false;
                Cursor qq(q);
                if (qq.expect(r_der::kUniversal, false, r_der::kTagOid, &qid) == R_ERROR_NONE &&
                    Span{qid.body, qid.len}.equals(kOidCps, sizeof kOidCps))
                    return true;
            }
            // The EV policy has qualifiers but none of them is a CPS pointer. Policies further
            // down are not consulted.
            return false;
        }
        if (pos_ == kSubscriber)
            return false;
        // None of the EV policies was found. A CA still passes through anyPolicy, which covers
        // them, or through the relaxation.
        return any || (in_.relax & R_VFY_EV_RELAX_CA_POLICY) != 0;
    }
    bool revocation()
    {
        // A root has no issuer above it that could revoke it, so no pointers are asked for.
        if (pos_ == kRoot)
            return true;
        if (const Extension *cdp = v_.find(oid::kCrlDistPoints)) {
            notes_ |= kNoteCdp;
            // Both pointer extensions must be non-critical; a critical one fails the rule even if
            // the other is fine.
            if (cdp->critical)
                return false;
        }
        if (const Extension *aia = v_.find(oid::kAuthorityInfoAccess)) {
            if (aia->critical)
                return false;
            Elem seq;
            if (!ext_seq(aia, &seq))
                return false;
            Cursor c(seq);
            while (!c.done()) {
                Elem ad, method;
                if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &ad) != R_ERROR_NONE)
                    return false;
                Cursor ac(ad);
                // Other access methods are passed over. An access description without a leading
                // OID does not fail the rule, it just adds no note.
                if (ac.expect(r_der::kUniversal, false, r_der::kTagOid, &method) == R_ERROR_NONE &&
                    Span{method.body, method.len}.equals(kOidOcsp, sizeof kOidOcsp))
                    notes_ |= kNoteOcsp;
            }
        }
        // One kind of pointer is enough, either distribution points or OCSP.
        return (notes_ & (kNoteCdp | kNoteOcsp)) != 0;
    }

    const CertView &v_;
    Position pos_;
    const EvInputs &in_;
    When nb_, na_;
    // Starts with the age note from the constructor and is written by subject(), names() and
    // revocation().
    uint32_t notes_;
};

}  // namespace

// An unreadable certificate or date is a verdict, not an error: the return value stays
// R_ERROR_NONE with both outputs 0. Callers must look at the outputs, as an error comes back only
// for null output pointers.
int ev_cert_meets(R_CERT *cert, size_t index, bool self_signed, const EvInputs &in, int *meets, int *evaluated)
{
    if (meets == nullptr || evaluated == nullptr)
        return R_ERROR_NULL_ARG;
    *meets = 0;
    *evaluated = 0;
    CertView v;
    if (v.load(cert) != R_ERROR_NONE)
        return R_ERROR_NONE; /* unreadable: not EV */
    When nb, na;
    if (!parse_time(v.not_before(), v.not_before_tag(), &nb) || !parse_time(v.not_after(), v.not_after_tag(), &na))
        return R_ERROR_NONE;
    *evaluated = 1;
    // The cut-off is 1 October 2006: September 2006 is old, October 2006 is not.
    const uint32_t notes = (nb.f[0] < 2006 || (nb.f[0] == 2006 && nb.f[1] < 10)) ? kNoteOld : 0;
    // Index 0 takes precedence, so a self-signed certificate at the leaf is judged as a
    // subscriber, not as a root.
    const Position pos = index == 0 ? kSubscriber : self_signed ? kRoot : kSubCa;
    try {
        Rules rules(v, pos, in, nb, na, notes);
        *meets = rules.all() ? 1 : 0;
    } catch (const std::bad_alloc &) {
        *meets = 0; /* a reader that cannot allocate fails its rule */
    }
    return R_ERROR_NONE;
}

// Uses the same walk as Rules::policies() but asks only whether a listed OID occurs; qualifiers
// and relaxations play no part. An unreadable extension counts as not asserting, unless a match
// came before the damaged entry.
bool ev_asserts_policy(R_CERT *cert, const EvInputs &in)
{
    CertView v;
    if (v.load(cert) != R_ERROR_NONE)
        return false;
    const Extension *x = v.find(oid::kCertPolicies);
    Elem seq;
    if (x == nullptr || !ext_seq(x, &seq))
        return false;
    Cursor c(seq);
    while (!c.done()) {
        Elem info, o;
        if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &info) != R_ERROR_NONE)
            return false;
        Cursor ic(info);
        if (ic.expect(r_der::kUniversal, false, r_der::kTagOid, &o) != R_ERROR_NONE)
            return false;
        const std::string id(reinterpret_cast<const char *>(o.body), o.len);
        for (const std::string &ev : in.ev_policies)
            if (ev == id)
                return true;
    }
    return false;
}

// Works from the flags alone apart from the leaf's policy, so ev_cert_meets must have run for the
// entries and its results must be stored in their flags beforehand.
int ev_chain(R_CERT *const *certs, const uint32_t *entry_flags, size_t n, uint32_t ctx_flags, const EvInputs &in,
             bool *ev)
{
    if (certs == nullptr || entry_flags == nullptr || ev == nullptr)
        return R_ERROR_NULL_ARG;
    *ev = false;
    /* Without the rules nothing but the anchor's mark would speak for the
     * chain: that is not EV. */
    if ((ctx_flags & R_VFY_EV_CTX_EVALUATE) == 0 || n == 0 || !ev_asserts_policy(certs[0], in))
        return R_ERROR_NONE;
    bool anchored = false;
    for (size_t i = 0; i < n; ++i) {
        // Must come before the break below: the trusted entry is usually the anchor too, and its
        // mark would otherwise be lost.
        if ((entry_flags[i] & R_VFY_EV_ENTRY_ANCHOR) != 0)
            anchored = true;
        // The trusted entry itself need not meet the rules. With leaf and CA marked MEETS and a
        // root marked TRUSTED and ANCHOR, the chain is EV; with KEEP_GOING set the walk goes on
        // and that root needs MEETS as well.
        if ((entry_flags[i] & R_VFY_EV_ENTRY_TRUSTED) != 0 && (ctx_flags & R_VFY_EV_CTX_KEEP_GOING) == 0)
            break;
        if ((entry_flags[i] & R_VFY_EV_ENTRY_MEETS) == 0)
            return R_ERROR_NONE;
    }
    *ev = anchored;
    return R_ERROR_NONE;
}

}  // namespace r_vfy
