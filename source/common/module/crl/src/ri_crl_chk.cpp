// Profile checks of a decoded CRL (RFC 5280, section 5). A violation is
// recorded in the CRL's status list and turns the verdict to failed; the
// checks go on. A check returns non-zero only when it cannot do its work.
#include "source/common/module/crl/src/r_crl_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/cert/src/r_cert_int.h"

#include <cstring>

namespace {

// Checks a decoded CRL field by field and keeps two outcomes apart: findings about the CRL and
// errors of the check itself. Callers enter through the ri_crl_chk functions, which refuse a CRL
// that is not decoded yet. Fields come from the CRL's information calls, extensions from its
// parsed list, where each record holds offsets into the CRL's base buffer. Each finding passes
// through put, which adds a status entry and sets the verdict to failed. Nothing here sets a good
// verdict, so the caller must initialise it.
constexpr int kLib = R_CRL_STATUS_LIBRARY;
// File name and the literal line numbers passed to put go into the status entries as fixed data;
// they do not follow this file's own lines.
constexpr char kFile[] = "source\\common\\module\\crl\\src\\ri_crl_chk.c";
// An empty name is the two octets 30 00 and so falls below this limit.
constexpr unsigned int kMinIssuerDer = 5;
constexpr unsigned int kMaxCrlNumber = 20;
constexpr unsigned int kGenTimeYearDigits = 4;
constexpr char kUtcLimitYear[] = "2050";

/* Function and reason numbers of the findings. */
enum Fn {
    // The later names count up from here, so kFnCrlNumber is 108 and kFnAia is 112. A name
    // inserted in the middle would renumber those after it.
    kFnVersion = 101,
    kFnCritical,
    kFnSigAlg,
    kFnIssuer,
    kFnTime,
    kFnNextUpdate,
    kFnAki,
    kFnCrlNumber,
    kFnDelta,
    kFnIdp,
    kFnFreshest,
    kFnAia
};
enum Reason {
    kRsnBadTag = 100,
    kRsnVersion = 101,
    kRsnNoCrlNumber = 102,
    kRsnNoAki = 103,
    kRsnSigAlg = 104,
    kRsnIssuer = 105,
    kRsnTime = 106,
    kRsnNoNextUpdate = 107,
    kRsnCrlNumberCritical = 108,
    kRsnCrlNumberLong = 109,
    kRsnIdpEmpty = 110,
    kRsnUnknownCritical = 111,
    kRsnDeltaNotCritical = 112,
    kRsnIdpNotCritical = 113,
    kRsnIndirect = 114,
    kRsnFreshestCritical = 115,
    kRsnFreshestInDelta = 116,
    kRsnFreshestElement = 117,
    kRsnAiaCritical = 118,
    kRsnAiaNoCaIssuers = 119,
    kRsnAiaMethod = 120,
    kRsnAkiElement = 121,
};

// These tables hold the content octets of each OID without tag and length, the same form in which
// extension records point at theirs.
const unsigned char kOidAki[] = {0x55, 0x1d, 0x23};
const unsigned char kOidIan[] = {0x55, 0x1d, 0x12};
const unsigned char kOidCrlNumber[] = {0x55, 0x1d, 0x14};
const unsigned char kOidDelta[] = {0x55, 0x1d, 0x1b};
const unsigned char kOidIdp[] = {0x55, 0x1d, 0x1c};
const unsigned char kOidFreshest[] = {0x55, 0x1d, 0x2e};
const unsigned char kOidAia[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};
const unsigned char kOidReason[] = {0x55, 0x1d, 0x15};
const unsigned char kOidInvalidity[] = {0x55, 0x1d, 0x18};
const unsigned char kOidCertIssuer[] = {0x55, 0x1d, 0x1d};
const unsigned char kOidCaIssuers[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02};

struct Oid {
    const unsigned char *p;
    unsigned int n;
};
#define OID(a)      \
    Oid             \
    {               \
        a, sizeof a \
    }
// Critical extensions outside this list become findings. Being listed only means the OID is
// recognised, not that its content is checked here.
const Oid kKnownCrl[] = {OID(kOidAki), OID(kOidIan),      OID(kOidCrlNumber), OID(kOidDelta),
                         OID(kOidIdp), OID(kOidFreshest), OID(kOidAia)};
// Entry extensions have a list of their own, so an OID known for the CRL as a whole is still
// unknown inside an entry.
const Oid kKnownEntry[] = {OID(kOidReason), OID(kOidInvalidity), OID(kOidCertIssuer)};

bool same(const unsigned char *a, unsigned int alen, const Oid &b)
{
    // The length is compared first, so memcmp never reads beyond the shorter of the two.
    return alen == b.n && memcmp(a, b.p, alen) == 0;
}

void put(R_CRL *crl, int *verdict, int function, int reason, int line)
{
    crl->method->add_status(crl, kLib, function, reason, kFile, line);
    *verdict = R_ERROR_FAILED;
}

int guard(R_CRL *crl, int *verdict)
{
    // The tests run before verdict or the CRL is touched, so a refused call leaves both unchanged.
    if (crl == nullptr || verdict == nullptr)
        return R_ERROR_NULL_ARG;
    return crl->decoded ? R_ERROR_NONE : R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
}

const r_crl_ext_rec *find_ext(const R_CRL *crl, const Oid &oid)
{
    // Returns the first record with this OID; a repeated extension further on is not looked at.
    for (const r_crl_ext_rec &x : crl->ext_list)
        if (same(crl->base + x.oid.off, x.oid.len, oid))
            return &x;
    return nullptr;
}

/* The extension's value as one SEQUENCE filling it. */
int value_seq(const R_CRL *crl, const r_crl_ext_rec &x, r_der::Elem *seq)
{
    // The total must equal the value's length, so octets after the SEQUENCE are bad data. That is
    // returned as an error and not recorded as a finding.
    if (r_der::read(crl->base + x.value.off, x.value.len, seq) != R_ERROR_NONE || seq->total() != x.value.len ||
        !seq->is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    return R_ERROR_NONE;
}

int chk_sig_alg(R_CRL *crl, int *verdict)
{
    R_ITEM inner{0, nullptr}, outer{0, nullptr};
    // Reads the algorithm inside the signed part and the one next to the signature; both must be
    // present before they can be compared.
    int st = R_CRL_get_info(crl, R_CRL_INFO_SIG_ALG_DER, &inner);
    if (st == R_ERROR_NONE)
        st = R_CRL_get_info(crl, R_CRL_INFO_OUTER_SIG_ALG_DER, &outer);
    if (st != R_ERROR_NONE)
        return st;
    /* the parameters (RSA-PSS) count as much as the OID */
    if (inner.len != outer.len || memcmp(inner.data, outer.data, inner.len) != 0)
        put(crl, verdict, kFnSigAlg, kRsnSigAlg, 380);
    return R_ERROR_NONE;
}

int chk_issuer(R_CRL *crl, int *verdict)
{
    R_ITEM issuer{0, nullptr};
    int st = R_CRL_get_info(crl, R_CRL_INFO_ISSUER, &issuer);
    if (st != R_ERROR_NONE)
        return st;
    if (issuer.len < kMinIssuerDer)
        put(crl, verdict, kFnIssuer, kRsnIssuer, 425);
    return R_ERROR_NONE;
}

/* UTCTime cannot name a year from 2050 on, so only a GeneralizedTime before
 * 2050 can break the rule. */
int chk_time(R_CRL *crl, int *verdict, const R_CRL_TIME &t)
{
    // A tag that is neither time type means the check cannot judge the value, so it is an error
    // and not a finding.
    if (t.tag != static_cast<int>(r_der::kTagUtcTime) && t.tag != static_cast<int>(r_der::kTagGeneralizedTime))
        return R_ERROR_BAD_TYPE;
    if (t.tag == static_cast<int>(r_der::kTagUtcTime))
        return R_ERROR_NONE;
    if (t.len < kGenTimeYearDigits)
        return R_ERROR_BAD_DATA;
    // The year must be four digits for the text comparison below to order like numbers.
    for (unsigned int i = 0; i < kGenTimeYearDigits; ++i)
        if (t.data[i] < '0' || t.data[i] > '9')
            return R_ERROR_BAD_DATA;
    // Digit strings of equal length compare like numbers: 2049 is below 2050 and is recorded, 2050
    // passes.
    if (memcmp(t.data, kUtcLimitYear, kGenTimeYearDigits) < 0)
        put(crl, verdict, kFnTime, kRsnTime, 526);
    return R_ERROR_NONE;
}

int chk_this_update(R_CRL *crl, int *verdict)
{
    R_CRL_TIME t{};
    int st = R_CRL_get_info(crl, R_CRL_INFO_THIS_UPDATE, &t);
    return st != R_ERROR_NONE ? st : chk_time(crl, verdict, t);
}

int chk_next_update(R_CRL *crl, int *verdict)
{
    R_CRL_TIME t{};
    int st = R_CRL_get_info(crl, R_CRL_INFO_NEXT_UPDATE, &t);
    // A missing nextUpdate is a finding, while any other failure to read it goes back to the
    // caller as an error.
    if (st == R_ERROR_NOT_FOUND) {
        put(crl, verdict, kFnNextUpdate, kRsnNoNextUpdate, 587);
        return R_ERROR_NONE;
    }
    return st != R_ERROR_NONE ? st : chk_time(crl, verdict, t);
}

int chk_aki(R_CRL *crl, int *verdict)
{
    const r_crl_ext_rec *x = find_ext(crl, OID(kOidAki));
    if (x == nullptr) {
        put(crl, verdict, kFnAki, kRsnNoAki, 645);
        return R_ERROR_NONE;
    }
    r_der::Elem seq, first;
    int st = value_seq(crl, *x, &seq);
    if (st != R_ERROR_NONE)
        return st;
    // An empty SEQUENCE would make the cursor fail below, so it is recorded here as a finding
    // first.
    if (seq.len == 0) {
        put(crl, verdict, kFnAki, kRsnAkiElement, 673);
        return R_ERROR_NONE;
    }
    r_der::Cursor c(seq);
    if (c.next(&first) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    // Only the first element is examined. It must be context tag 0, the key identifier; another
    // context tag and another class get different reason numbers.
    if (first.cls == r_der::kContext) {
        if (first.tag != 0)
            put(crl, verdict, kFnAki, kRsnAkiElement, 708);
    } else {
        put(crl, verdict, kFnAki, kRsnBadTag, 711);
    }
    return R_ERROR_NONE;
}

int chk_crl_number(R_CRL *crl, int *verdict)
{
    const r_crl_ext_rec *x = find_ext(crl, OID(kOidCrlNumber));
    if (x == nullptr) {
        put(crl, verdict, kFnCrlNumber, kRsnNoCrlNumber, 785);
        return R_ERROR_NONE;
    }
    // A critical CRL number is recorded, and the value is still checked afterwards, so one
    // extension can give two findings.
    if (x->critical != 0)
        put(crl, verdict, kFnCrlNumber, kRsnCrlNumberCritical, 800);
    r_der::Elem n;
    if (r_der::read(crl->base + x->value.off, x->value.len, &n) != R_ERROR_NONE || n.total() != x->value.len)
        return R_ERROR_BAD_DATA;
    if (!n.is(r_der::kUniversal, false, r_der::kTagInteger)) {
        put(crl, verdict, kFnCrlNumber, kRsnBadTag, 836);
        return R_ERROR_NONE;
    }
    // The length counts content octets, including a leading zero that keeps the number positive.
    if (n.len > kMaxCrlNumber)
        put(crl, verdict, kFnCrlNumber, kRsnCrlNumberLong, 849);
    return R_ERROR_NONE;
}

int chk_delta(R_CRL *crl, int *verdict)
{
    const r_crl_ext_rec *x = find_ext(crl, OID(kOidDelta));
    // A CRL without this extension is a base CRL and passes; only the critical flag is checked,
    // not the value.
    if (x != nullptr && x->critical == 0)
        put(crl, verdict, kFnDelta, kRsnDeltaNotCritical, 926);
    return R_ERROR_NONE;
}

int chk_idp(R_CRL *crl, int *verdict)
{
    const r_crl_ext_rec *x = find_ext(crl, OID(kOidIdp));
    // The extension is optional, so its absence is no finding.
    if (x == nullptr)
        return R_ERROR_NONE;
    if (x->critical == 0)
        put(crl, verdict, kFnIdp, kRsnIdpNotCritical, 1003);
    r_der::Elem seq, e;
    int st = value_seq(crl, *x, &seq);
    if (st != R_ERROR_NONE)
        return st;
    // The SEQUENCE must name at least one thing; an empty one is recorded and there is nothing
    // left to walk.
    if (seq.len == 0) {
        put(crl, verdict, kFnIdp, kRsnIdpEmpty, 1029);
        return R_ERROR_NONE;
    }
    constexpr uint32_t kIndirectCrl = 5;
    for (r_der::Cursor c(seq); !c.done();) {
        if (c.next(&e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (e.cls != r_der::kContext) {
            put(crl, verdict, kFnIdp, kRsnBadTag, 1065);
            continue;
        }
        if (e.tag != kIndirectCrl)
            continue;
        if (e.len != 1) {
            put(crl, verdict, kFnIdp, kRsnBadTag, 1086);
            return R_ERROR_NONE;
        }
        if (e.body[0] != 0) {
            put(crl, verdict, kFnIdp, kRsnIndirect, 1108);
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_NONE;
}

int chk_freshest(R_CRL *crl, int *verdict)
{
    const r_crl_ext_rec *x = find_ext(crl, OID(kOidFreshest));
    if (x == nullptr)
        return R_ERROR_NONE;
    // The presence of the delta indicator makes this a delta CRL, where the freshest CRL extension
    // does not belong.
    if (find_ext(crl, OID(kOidDelta)) != nullptr)
        put(crl, verdict, kFnFreshest, kRsnFreshestInDelta, 1209);
    if (x->critical != 0)
        put(crl, verdict, kFnFreshest, kRsnFreshestCritical, 1222);
    r_der::Elem seq, dp, e;
    int st = value_seq(crl, *x, &seq);
    if (st != R_ERROR_NONE)
        return st;
    for (r_der::Cursor c(seq); !c.done();) {
        if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &dp) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        // Walks the fields of one distribution point. Only context tag 0, the point's name, is
        // accepted, and each other field gives a finding of its own.
        for (r_der::Cursor dc(dp); !dc.done();) {
            if (dc.next(&e) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            if (!(e.cls == r_der::kContext && e.tag == 0))
                put(crl, verdict, kFnFreshest, kRsnFreshestElement, 1304);
        }
    }
    return R_ERROR_NONE;
}

int chk_aia(R_CRL *crl, int *verdict)
{
    const r_crl_ext_rec *x = find_ext(crl, OID(kOidAia));
    if (x == nullptr)
        return R_ERROR_NONE;
    if (x->critical != 0)
        put(crl, verdict, kFnAia, kRsnAiaCritical, 1423);
    r_der::Elem seq, ad, method;
    int st = value_seq(crl, *x, &seq);
    if (st != R_ERROR_NONE)
        return st;
    // With no access description at all there is no CA issuers entry, so the reason is the same as
    // at the end of the loop.
    if (seq.len == 0) {
        put(crl, verdict, kFnAia, kRsnAiaNoCaIssuers, 1449);
        return R_ERROR_NONE;
    }
    bool found = false;
    for (r_der::Cursor c(seq); !c.done();) {
        if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &ad) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        r_der::Cursor ac(ad);
        if (ac.expect(r_der::kUniversal, false, r_der::kTagOid, &method) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        // The access location after the method is not read. One CA issuers entry satisfies the
        // final test, but each entry with another method is still recorded: a list with one of
        // each gives one finding.
        if (same(method.body, static_cast<unsigned int>(method.len), OID(kOidCaIssuers)))
            found = true;
        else
            put(crl, verdict, kFnAia, kRsnAiaMethod, 1505);
    }
    if (!found)
        put(crl, verdict, kFnAia, kRsnAiaNoCaIssuers, 1526);
    return R_ERROR_NONE;
}

}  // namespace

int ri_crl_known_extension(const unsigned char *oid, unsigned int len)
{
    // Answers R_ERROR_NONE for known and R_ERROR_NOT_FOUND for unknown, so callers compare with
    // the former and must not treat the result as a boolean.
    for (const Oid &k : kKnownCrl)
        if (same(oid, len, k))
            return R_ERROR_NONE;
    return R_ERROR_NOT_FOUND;
}

int ri_crl_known_entry_extension(const unsigned char *oid, unsigned int len)
{
    for (const Oid &k : kKnownEntry)
        if (same(oid, len, k))
            return R_ERROR_NONE;
    return R_ERROR_NOT_FOUND;
}

int ri_crl_chk_version(R_CRL *crl, int *verdict)
{
    int st = guard(crl, verdict);
    if (st != R_ERROR_NONE)
        return st;
    // Starts at a value that no accepted version has.
    int version = -1;
    st = R_CRL_get_info(crl, R_CRL_INFO_VERSION, &version);
    if (st != R_ERROR_NONE)
        return st;
    // Version 2 is encoded as 1, and extensions need version 2.
    if (version != 1)
        put(crl, verdict, kFnVersion, kRsnVersion, 77);
    return R_ERROR_NONE;
}

int ri_crl_chk_critical_extensions(R_CRL *crl, int *verdict)
{
    int st = guard(crl, verdict);
    if (st != R_ERROR_NONE)
        return st;
    for (const r_crl_ext_rec &x : crl->ext_list)
        if (x.critical == 1 && ri_crl_known_extension(crl->base + x.oid.off, x.oid.len) != R_ERROR_NONE)
            put(crl, verdict, kFnCritical, kRsnUnknownCritical, 265);
    // One vector serves all entries, which saves a new allocation for each revoked certificate
    // that has extensions.
    std::vector<r_crl_ext_rec> exts;
    for (const r_crl_entry_rec &e : crl->entries) {
        if (e.ext_len == 0)
            continue;
        // An entry whose extensions cannot be parsed ends the check with an error; findings
        // already recorded stay.
        st = r_crl_parse_extensions(crl, e.ext_off, e.ext_len, &exts);
        if (st != R_ERROR_NONE)
            return st;
        for (const r_crl_ext_rec &x : exts)
            if (x.critical == 1 && ri_crl_known_entry_extension(crl->base + x.oid.off, x.oid.len) != R_ERROR_NONE)
                put(crl, verdict, kFnCritical, kRsnUnknownCritical, 323);
    }
    return R_ERROR_NONE;
}

int ri_crl_chk_fields(R_CRL *crl, int *verdict)
{
    int st = guard(crl, verdict);
    if (st != R_ERROR_NONE)
        return st;
    // The order fixes the order of the status entries. A missing nextUpdate is only a finding, so
    // the later checks still run, while a key identifier extension that is not a SEQUENCE stops
    // the run before the CRL number.
    int (*const checks[])(R_CRL *, int *) = {chk_sig_alg,    chk_issuer, chk_this_update, chk_next_update, chk_aki,
                                             chk_crl_number, chk_delta,  chk_idp,         chk_freshest,    chk_aia};
    for (auto check : checks) {
        st = check(crl, verdict);
        if (st != R_ERROR_NONE)
            return st;
    }
    return R_ERROR_NONE;
}
