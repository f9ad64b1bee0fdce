// Structural checks of one X.509 certificate against the encoding and
// profile rules of RFC 5280: field encodings, version rules, the agreement
// of the two signature algorithm fields, the signature value's shape,
// duplicate and unrecognised critical extensions and the per-extension
// rules. Every violation becomes a status record {35, function, reason} of
// the certificate, and the check answers R_ERROR_BAD_DATA.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/oid/r_oid_int.h"

#include <algorithm>
#include <cstring>
#include <set>

using r_der::Cursor;
using r_der::Elem;
using r_der::kContext;
using r_der::kUniversal;

namespace {

// Checks a certificate in four steps held in a method table: version, extension list, field rules
// and signed part. ri_cert_check fetches the table for the certificate, picks steps by flag bits
// and merges their results. The steps read the certificate through R_CERT_get_info and the
// extension helpers ext_at and find_ext, and report a violation through RECORD, which stores a
// status record and yields kBad. kBad lets the remaining rules run so that one pass gathers many
// violations, while another failure status ends the run. Parsed elements point into the value held
// by a local Ext, so that Ext must outlive them.
constexpr const char *kSource = "ri_cert_chk";
constexpr int kLib = R_CERT_STATUS_LIB_CERT;
constexpr size_t kMaxSerial = 20;
// Names of this length or less are treated as empty: rule_issuer rejects a length of 4 and accepts
// 5, and rule_san asks for a subjectAltName at 4 but not at 5.
constexpr size_t kMinNameLen = 4;
// keyCertSign is bit 5 of the keyUsage BIT STRING, counted from the top of the first octet: 0x80
// >> 5 is 0x04.
constexpr unsigned int kKeyCertSign = 0x04;
constexpr int kBad = R_ERROR_BAD_DATA;

/* Function codes. */
enum : int {
    kFnVersion = 102,
    kFnSigAlg = 103,
    kFnSerial = 104,
    kFnValidity = 105,
    kFnExtList = 106,
    kFnIssuer = 107,
    kFnAki = 108,
    kFnSki = 109,
    kFnKeyUsage = 110,
    kFnPolicies = 112,
    kFnSan = 113,
    kFnSubjectDir = 114,
    kFnBasic = 115,
    kFnNameConstr = 116,
    // Equal to kFnPolicies, and both are used with reason 99, so only the recorded line tells
    // those two records apart.
    kFnSubtree = 112,
    kFnPolicyConstr = 117,
    kFnCrlDp = 118,
    kFnAia = 119,
    kFnInhibit = 120,
    kFnFreshest = 121,
    kFnSignature = 122,
};

/* OID contents. */
using Oid = r_bytes_vec;
// Content octets only, without tag and length, because they are compared directly with element
// bodies and with the OID an extension reports.
const Oid kSki = {0x55, 0x1d, 0x0e}, kSubjectDir = {0x55, 0x1d, 0x09}, kKeyUsage = {0x55, 0x1d, 0x0f},
          kPrivKeyPeriod = {0x55, 0x1d, 0x10}, kSan = {0x55, 0x1d, 0x11}, kIan = {0x55, 0x1d, 0x12},
          kBasic = {0x55, 0x1d, 0x13}, kNameConstr = {0x55, 0x1d, 0x1e}, kCrlDp = {0x55, 0x1d, 0x1f},
          kPolicies = {0x55, 0x1d, 0x20}, kPolicyMap = {0x55, 0x1d, 0x21}, kPolicyConstr = {0x55, 0x1d, 0x24},
          kInhibit = {0x55, 0x1d, 0x36}, kAki = {0x55, 0x1d, 0x23}, kEku = {0x55, 0x1d, 0x25},
          kFreshest = {0x55, 0x1d, 0x2e}, kAia = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01},
          kAdOcsp = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01},
          kAdCaIssuers = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02}, kAnyPolicy = {0x55, 0x1d, 0x20, 0x00},
          kQtCps = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01},
          kQtUnotice = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02};

// kAia and kFreshest are not in this list, so when critical they get reason 130 from
// check_ext_list besides the record of their own rule.
const Oid *const kRecognised[] = {&kSki,     &kSubjectDir, &kKeyUsage, &kPrivKeyPeriod, &kSan,        &kIan,
                                  &kBasic,   &kNameConstr, &kCrlDp,    &kPolicies,      &kPolicyMap,  &kPolicyConstr,
                                  &kInhibit, &kAki,        &kEku,      &kAdOcsp,        &kAdCaIssuers};

// Returns kBad so that a rule can store the record and set or return its result in one expression.
int record(R_CERT *cert, int function, int reason, int line)
{
    R_CERT_CTX_put_error(cert, kLib, function, reason, kSource, line);
    return kBad;
}
// A macro, so that __LINE__ is the line of the failed rule and not a line inside record.
#define RECORD(cert, fn, reason) record((cert), (fn), (reason), __LINE__)

/* One extension as the checks see it. */
struct Ext {
    bool present = false;
    bool critical = false;
    Oid oid;
    r_bytes_vec value;
};

/* Reads the extension at an index; R_ERROR_NOT_FOUND past the end. */
int ext_at(R_CERT *cert, int index, Ext *out)
{
    R_CERT_EXT *ext = nullptr;
    int st = r_cert_ext_new(cert->ctx->lib, cert->mem, 0, &ext);
    if (st != R_ERROR_NONE)
        return st;
    r_cert_ext_set_index(ext, index);
    st = R_CERT_get_info(cert, R_CERT_INFO_EXT_BY_INDEX, ext);
    R_ITEM oid{0, nullptr}, value{0, nullptr};
    int32_t critical = 0;
    if (st == R_ERROR_NONE)
        st = r_cert_ext_get_info(ext, R_CERT_EXT_INFO_OID, &oid);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CRITICAL, &critical);
    // A value that cannot be read counts as empty instead of failing the call, so the OID and the
    // critical flag still reach the checks.
    if (st == R_ERROR_NONE && r_cert_ext_get_info(ext, R_CERT_EXT_INFO_VALUE, &value) != R_ERROR_NONE)
        value = R_ITEM{0, nullptr};
    if (st == R_ERROR_NONE) {
        out->present = true;
        out->critical = critical != 0;
        // Both byte strings are copied because ext is deleted before the function returns, while
        // the caller keeps using the result.
        out->oid.assign(oid.data, oid.data + oid.len);
        out->value.assign(value.data, value.data + value.len);
    }
    r_cert_ext_delete(&ext);
    return st;
}

/* The first extension with an OID (absent: present stays false). */
int find_ext(R_CERT *cert, const Oid &oid, Ext *out)
{
    *out = Ext();
    for (int i = 0;; ++i) {
        Ext e;
        int st = ext_at(cert, i, &e);
        // Reaching the end is success with present still false. Callers can therefore test for an
        // error or absence together and return st, which is R_ERROR_NONE for an absent extension.
        // With duplicates the first one wins; check_ext_list reports the repetition.
        if (st == R_ERROR_NOT_FOUND)
            return R_ERROR_NONE;
        if (st != R_ERROR_NONE)
            return st;
        if (e.oid == oid) {
            *out = e;
            return R_ERROR_NONE;
        }
    }
}

/* The value as one element that fills it. */
bool whole(const r_bytes_vec &v, Elem *e)
{
    // Comparing the total, header included, with the size rejects trailing bytes: 30 00 passes, 30
    // 00 00 does not.
    return r_der::read(v.data(), v.size(), e) == R_ERROR_NONE && e->total() == v.size();
}

bool is_seq(const Elem &e)
{
    return e.is(kUniversal, true, r_der::kTagSequence);
}

/* basicConstraints: cA and pathLenConstraint. */
struct Basic {
    bool present = false;
    bool critical = false;
    bool ca = false;
    bool has_path = false;
    bool path_negative = false;
};

// Collects values without recording anything. A value that is not one SEQUENCE, or breaks off
// inside it, still returns R_ERROR_NONE with present set and the fields read so far, so a caller
// sees ca as false unless a true BOOLEAN was reached.
int read_basic(R_CERT *cert, Basic *out)
{
    Ext e;
    int st = find_ext(cert, kBasic, &e);
    if (st != R_ERROR_NONE || !e.present)
        return st;
    out->present = true;
    out->critical = e.critical;
    Elem seq, x;
    if (!whole(e.value, &seq) || !is_seq(seq))
        return R_ERROR_NONE;
    Cursor c(seq);
    while (!c.done() && c.next(&x) == R_ERROR_NONE) {
        // Fields are told apart by type, not position: 30 06 01 01 ff 02 01 00 sets ca from ff and
        // has_path from the INTEGER.
        if (x.is(kUniversal, false, r_der::kTagBoolean) && x.len == 1)
            out->ca = x.body[0] != 0;
        else if (x.is(kUniversal, false, r_der::kTagInteger) && x.len > 0) {
            out->has_path = true;
            // DER integers are two's complement, so the top bit of the first octet is the sign: 02
            // 01 ff is -1, and 02 02 00 80 is 128.
            out->path_negative = (x.body[0] & 0x80) != 0;
        }
    }
    return R_ERROR_NONE;
}

/* keyUsage bits, or -1 without keyUsage. */
int64_t key_usage(R_CERT *cert)
{
    int32_t bits = 0;
    // Zero and -1 differ: 0 is a keyUsage with no bit set, which rule_key_usage rejects, and -1
    // covers a failed read of any kind.
    return R_CERT_get_info(cert, R_CERT_INFO_KEY_USAGE, &bits) == R_ERROR_NONE ? bits : -1;
}

bool empty_cert(R_CERT *cert)
{
    return cert->enc_len == 0;
}

/* ---- slot 1 ------------------------------------------------------------ */
int check_version(R_CERT *cert)
{
    if (empty_cert(cert))
        return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
    int32_t version = 0, count = 0;
    int st = R_CERT_get_info(cert, R_CERT_INFO_VERSION, &version);
    if (st != R_ERROR_NONE)
        return st;
    // A count that cannot be read is taken as no extensions, which skips the version 3 rule but
    // not the unique identifier test.
    if (R_CERT_get_info(cert, R_CERT_INFO_EXT_COUNT, &count) != R_ERROR_NONE)
        count = 0;
    int result = R_ERROR_NONE;
    // Versions count from 1 here, so v3 is 3. The result is kept rather than returned, so a v1
    // certificate with both extensions and a unique identifier gets records 133 and 134.
    if (count > 0 && version < 3)
        result = RECORD(cert, kFnVersion, 133);
    if (version == 1) {
        // Returns at the first identifier found, so having both the subject's and the issuer's
        // still gives one record.
        for (int id : {R_CERT_INFO_SUBJECT_UID, R_CERT_INFO_ISSUER_UID}) {
            R_CERT_INFO_TYPED t{};
            if (R_CERT_get_info(cert, id, &t) == R_ERROR_NONE && t.len > 0)
                return RECORD(cert, kFnVersion, 134);
        }
    }
    return result;
}

/* ---- slot 2 ------------------------------------------------------------ */
bool recognised(const Oid &oid)
{
    for (const Oid *r : kRecognised)
        if (*r == oid)
            return true;
    return false;
}

int check_ext_list(R_CERT *cert)
{
    if (empty_cert(cert))
        return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
    std::set<Oid> seen;
    int result = R_ERROR_NONE;
    for (int i = 0;; ++i) {
        Ext e;
        int st = ext_at(cert, i, &e);
        if (st == R_ERROR_NOT_FOUND)
            break;
        if (st != R_ERROR_NONE)
            return st;
        // The two tests are independent: a second copy of an unknown critical extension adds a 130
        // and a 105. Three copies of one OID give two 105 records, since the first insert
        // succeeds.
        if (e.critical && !recognised(e.oid))
            result = RECORD(cert, kFnExtList, 130);
        if (!seen.insert(e.oid).second)
            result = RECORD(cert, kFnExtList, 105);
    }
    return result;
}

/* ---- slot 3 ------------------------------------------------------------ */
int rule_serial(R_CERT *cert)
{
    R_ITEM serial{0, nullptr};
    int st = R_CERT_get_info(cert, R_CERT_INFO_SERIAL, &serial);
    // An absent serial breaks no rule here; other read failures go back to check_fields, which
    // stops on them.
    if (st != R_ERROR_NONE)
        return st == R_ERROR_NOT_FOUND ? R_ERROR_NONE : st;
    return serial.len > kMaxSerial ? RECORD(cert, kFnSerial, 101) : R_ERROR_NONE;
}

int rule_issuer(R_CERT *cert)
{
    R_CERT_INFO_TYPED t{};
    int st = R_CERT_get_info(cert, R_CERT_INFO_ISSUER, &t);
    if (st != R_ERROR_NONE)
        return st;
    return t.len <= kMinNameLen ? RECORD(cert, kFnIssuer, 102) : R_ERROR_NONE;
}

/* Times before 2050 are UTCTime, from 2050 on GeneralizedTime. */
int rule_time(R_CERT *cert, int id)
{
    static const char kSwitch[] = "20500101000000";
    // The array size less its terminating NUL, 14, is the length of YYYYMMDDHHMMSS.
    constexpr size_t kDigits = sizeof kSwitch - 1;
    R_CERT_INFO_TYPED t{};
    int st = R_CERT_get_info(cert, id, &t);
    if (st != R_ERROR_NONE)
        return st;
    if (t.type == r_der::kTagUtcTime)
        return R_ERROR_NONE; /* a UTCTime is always before 2050 */
    // Not kBad, so this status ends check_fields instead of letting the later rules run.
    if (t.type != r_der::kTagGeneralizedTime)
        return R_ERROR_BAD_TYPE;
    // The length and digit tests come before memcmp, which reads 14 bytes and orders times
    // correctly only when each position is a digit.
    if (t.len < kDigits)
        return kBad;
    for (size_t i = 0; i < kDigits; ++i)
        if (t.data[i] < '0' || t.data[i] > '9')
            return kBad;
    // With equal width and leading years, text order is time order: 20491231235959 sorts below the
    // switch and is recorded, 20500101000000 compares equal and passes.
    if (std::memcmp(t.data, kSwitch, kDigits) < 0)
        return RECORD(cert, kFnValidity, 103);
    return R_ERROR_NONE;
}

int rule_inhibit(R_CERT *cert)
{
    Ext e;
    int st = find_ext(cert, kInhibit, &e);
    if (st != R_ERROR_NONE || !e.present)
        return st;
    // The sense is the reverse of rule_aia and rule_subject_dir: here the extension must be
    // critical, and leaving the flag out is the violation.
    return e.critical ? R_ERROR_NONE : RECORD(cert, kFnInhibit, 131);
}

int rule_aki(R_CERT *cert)
{
    Ext e;
    int st = find_ext(cert, kAki, &e);
    if (st != R_ERROR_NONE || !e.present)
        return st;
    int result = R_ERROR_NONE;
    // Kept, not returned, so that a critical extension with a malformed value gets both records.
    if (e.critical)
        result = RECORD(cert, kFnAki, 107);
    Elem seq, first;
    if (!whole(e.value, &seq) || !is_seq(seq) || seq.len == 0)
        return RECORD(cert, kFnAki, 106);
    Cursor c(seq);
    if (c.next(&first) != R_ERROR_NONE)
        return RECORD(cert, kFnAki, 106);
    // The first field must be the key identifier [0]. A universal element there gives 99, while a
    // sequence that begins with [1] gives 106.
    if (first.cls != kContext)
        return RECORD(cert, kFnAki, 99);
    if (first.tag != 0)
        return RECORD(cert, kFnAki, 106);
    return result;
}

int rule_ski(R_CERT *cert)
{
    Ext e;
    int st = find_ext(cert, kSki, &e);
    if (st != R_ERROR_NONE)
        return st;
    Basic b;
    if ((st = read_basic(cert, &b)) != R_ERROR_NONE)
        return st;
    // Absence matters only for a CA; an end-entity certificate without the extension passes. Basic
    // is read before this test because the answer depends on ca.
    if (!e.present)
        return b.present && b.ca ? RECORD(cert, kFnSki, 108) : R_ERROR_NONE;
    return e.critical ? RECORD(cert, kFnSki, 109) : R_ERROR_NONE;
}

int rule_key_usage(R_CERT *cert)
{
    const int64_t bits = key_usage(cert);
    if (bits < 0)
        return R_ERROR_NONE;
    if (bits == 0)
        return RECORD(cert, kFnKeyUsage, 112);
    Basic b;
    int st = read_basic(cert, &b);
    if (st != R_ERROR_NONE)
        return st;
    // Signing certificates needs basicConstraints with cA true: bits 0x06 contain 0x04, so without
    // a CA flag they give 110, while 0x02 passes.
    if ((bits & kKeyCertSign) && !(b.present && b.ca))
        return RECORD(cert, kFnKeyUsage, 110);
    return R_ERROR_NONE;
}

/* One PolicyQualifierInfo: SEQUENCE { id OID, qualifier ANY }. */
int check_qualifier(R_CERT *cert, const Elem &q, bool any_policy)
{
    if (!is_seq(q) || q.len == 0)
        return RECORD(cert, kFnPolicies, 99);
    Cursor c(q);
    Elem id, value;
    if (c.expect(kUniversal, false, r_der::kTagOid, &id) != R_ERROR_NONE)
        return RECORD(cert, kFnPolicies, 99);
    const Oid oid(id.body, id.body + id.len);
    // Under anyPolicy only these two qualifier types are allowed; under another policy an unknown
    // type is accepted and its content is not looked at.
    if (any_policy && oid != kQtCps && oid != kQtUnotice)
        return RECORD(cert, kFnPolicies, 114);
    // The user notice may be left out altogether, in which case the cursor is done and nothing
    // more is tested.
    if (oid == kQtUnotice && !c.done()) {
        if (c.next(&value) != R_ERROR_NONE || !is_seq(value))
            return RECORD(cert, kFnPolicies, 138);
        Cursor u(value);
        Elem part;
        while (!u.done()) {
            // Only the class and tag of each part are tested, not its content or how often it
            // occurs; an empty notice passes.
            if (u.next(&part) != R_ERROR_NONE || part.cls != kUniversal ||
                (part.tag != r_der::kTagSequence && part.tag != r_der::kTagUtf8String && part.tag != 22))
                return RECORD(cert, kFnPolicies, 138);
        }
    }
    return R_ERROR_NONE;
}

int rule_policies(R_CERT *cert)
{
    Ext e;
    int st = find_ext(cert, kPolicies, &e);
    if (st != R_ERROR_NONE || !e.present)
        return st;
    Elem seq;
    if (!whole(e.value, &seq) || !is_seq(seq) || seq.len == 0)
        return RECORD(cert, kFnPolicies, 136);
    int result = R_ERROR_NONE;
    std::set<Oid> seen;
    Cursor c(seq);
    while (!c.done()) {
        Elem info, id;
        // An element that cannot be framed leaves no known start for the next one, so the rule
        // returns. A violation inside a readable element only sets result, and the loop goes on.
        if (c.next(&info) != R_ERROR_NONE || !is_seq(info) || info.len == 0)
            return RECORD(cert, kFnPolicies, 136);
        Cursor p(info);
        if (p.expect(kUniversal, false, r_der::kTagOid, &id) != R_ERROR_NONE)
            return RECORD(cert, kFnPolicies, 136);
        const Oid oid(id.body, id.body + id.len);
        // A repeated policy is recorded but its qualifiers are still checked.
        if (!seen.insert(oid).second)
            result = RECORD(cert, kFnPolicies, 113);
        if (p.done())
            continue;
        Elem quals, q;
        if (p.next(&quals) != R_ERROR_NONE || !is_seq(quals))
            return RECORD(cert, kFnPolicies, 99);
        Cursor qc(quals);
        while (!qc.done()) {
            if (qc.next(&q) != R_ERROR_NONE)
                return RECORD(cert, kFnPolicies, 99);
            // check_qualifier has already stored its record, so only the status is carried over
            // here.
            if (check_qualifier(cert, q, oid == kAnyPolicy) != R_ERROR_NONE)
                result = kBad;
        }
    }
    return result;
}

int rule_san(R_CERT *cert)
{
    R_CERT_INFO_TYPED subject{};
    int st = R_CERT_get_info(cert, R_CERT_INFO_SUBJECT, &subject);
    if (st != R_ERROR_NONE)
        return st;
    // The subjectAltName rules apply only when the subject is empty; with a filled subject the
    // extension is not examined here.
    if (subject.len > kMinNameLen)
        return R_ERROR_NONE;
    Ext e;
    if ((st = find_ext(cert, kSan, &e)) != R_ERROR_NONE)
        return st;
    if (!e.present)
        return RECORD(cert, kFnSan, 115);
    int result = R_ERROR_NONE;
    if (!e.critical)
        result = RECORD(cert, kFnSan, 116);
    Elem seq;
    // Runs even after a missing critical flag, so 116 and 139 can both be recorded.
    if (!whole(e.value, &seq) || !is_seq(seq) || seq.len == 0)
        result = RECORD(cert, kFnSan, 139);
    return result;
}

int rule_subject_dir(R_CERT *cert)
{
    Ext e;
    int st = find_ext(cert, kSubjectDir, &e);
    if (st != R_ERROR_NONE || !e.present)
        return st;
    return e.critical ? RECORD(cert, kFnSubjectDir, 117) : R_ERROR_NONE;
}

int rule_basic(R_CERT *cert)
{
    Basic b;
    int st = read_basic(cert, &b);
    if (st != R_ERROR_NONE || !b.present)
        return st;
    const int64_t bits = key_usage(cert);
    // The sign test is needed because -1 has every bit set: without it a certificate lacking
    // keyUsage would appear to have keyCertSign.
    const bool cert_sign = bits >= 0 && (bits & kKeyCertSign);
    int result = R_ERROR_NONE;
    if (b.has_path && b.path_negative)
        result = RECORD(cert, kFnBasic, 140);
    // A path length needs both cA and keyCertSign. A length of -1 in a certificate that is no CA
    // gives 140 and 119, and a CA without keyUsage but with a length gives 119.
    if (b.has_path && (!cert_sign || !b.ca))
        result = RECORD(cert, kFnBasic, 119);
    /* A CA whose key signs certificates marks basicConstraints critical. */
    if (b.ca && cert_sign && !b.critical)
        result = RECORD(cert, kFnBasic, 120);
    return result;
}

/* GeneralSubtree ::= SEQUENCE { base GeneralName, minimum [0] DEFAULT 0,
 * maximum [1] OPTIONAL }: the base may carry any GeneralName tag; the
 * fields after it must be [0] or [1]. */
int check_subtree(R_CERT *cert, const Elem &sub)
{
    if (!is_seq(sub) || sub.len == 0)
        return RECORD(cert, kFnNameConstr, 141);
    Cursor c(sub);
    Elem base, x;
    // The base is read only to step over it; its tag and content are not tested.
    if (c.next(&base) != R_ERROR_NONE)
        return RECORD(cert, kFnNameConstr, 141);
    int result = R_ERROR_NONE;
    while (!c.done()) {
        if (c.next(&x) != R_ERROR_NONE || x.cls != kContext || x.tag > 1)
            return RECORD(cert, kFnSubtree, 99);
        // A maximum is refused outright, and a minimum passes only as a single zero octet: 80 01
        // 00 is accepted, 80 01 01 gives 124.
        if (x.tag == 1 || !(x.len == 1 && x.body[0] == 0))
            result = RECORD(cert, kFnNameConstr, 124);
    }
    return result;
}

int rule_name_constraints(R_CERT *cert)
{
    Ext e;
    int st = find_ext(cert, kNameConstr, &e);
    if (st != R_ERROR_NONE || !e.present)
        return st;
    Basic b;
    if ((st = read_basic(cert, &b)) != R_ERROR_NONE)
        return st;
    int result = R_ERROR_NONE;
    // ca stays false without basicConstraints, so that case needs no test of its own.
    if (!b.ca)
        result = RECORD(cert, kFnNameConstr, 121);
    if (!e.critical)
        result = RECORD(cert, kFnNameConstr, 122);
    Elem seq;
    if (!whole(e.value, &seq) || !is_seq(seq) || seq.len == 0)
        return RECORD(cert, kFnNameConstr, 123);
    Cursor c(seq);
    while (!c.done()) {
        Elem list, sub;
        // The permitted subtrees are [0] and the excluded ones [1]; their order and repetition are
        // not tested.
        if (c.next(&list) != R_ERROR_NONE || list.cls != kContext || list.tag > 1)
            return RECORD(cert, kFnNameConstr, 123);
        // An empty list is recorded, and the loop moves on so the other list is still checked.
        if (list.len == 0) {
            result = RECORD(cert, kFnNameConstr, 141);
            continue;
        }
        Cursor s(list);
        while (!s.done()) {
            if (s.next(&sub) != R_ERROR_NONE)
                return RECORD(cert, kFnNameConstr, 141);
            if (check_subtree(cert, sub) != R_ERROR_NONE)
                result = kBad;
        }
    }
    return result;
}

int rule_policy_constraints(R_CERT *cert)
{
    Ext e;
    int st = find_ext(cert, kPolicyConstr, &e);
    if (st != R_ERROR_NONE || !e.present)
        return st;
    int result = R_ERROR_NONE;
    if (!e.critical)
        result = RECORD(cert, kFnPolicyConstr, 127);
    Elem seq;
    // Only the outer shape is tested: one SEQUENCE that fills the value and is not empty.
    if (!whole(e.value, &seq) || !is_seq(seq) || seq.len == 0)
        result = RECORD(cert, kFnPolicyConstr, 126);
    return result;
}

/* Number of GeneralNames in a [2] cRLIssuer. */
size_t name_count(const Elem &issuer)
{
    Cursor c(issuer);
    size_t n = 0;
    Elem x;
    // Counts up to the first unreadable element, so malformed content gives the number read before
    // it.
    while (!c.done() && c.next(&x) == R_ERROR_NONE)
        ++n;
    return n;
}

int rule_crl_dp(R_CERT *cert)
{
    Ext e;
    int st = find_ext(cert, kCrlDp, &e);
    if (st != R_ERROR_NONE || !e.present)
        return st;
    Elem seq;
    if (!whole(e.value, &seq) || !is_seq(seq) || seq.len == 0)
        return RECORD(cert, kFnCrlDp, 142);
    int result = R_ERROR_NONE;
    Cursor c(seq);
    while (!c.done()) {
        Elem dp;
        if (c.next(&dp) != R_ERROR_NONE || !is_seq(dp))
            return RECORD(cert, kFnCrlDp, 99);
        Cursor d(dp);
        // Declared inside the loop so that each distribution point starts afresh and one cannot
        // supply a field another lacks.
        bool has_point = false, relative = false;
        Elem issuer{};
        bool has_issuer = false;
        while (!d.done()) {
            Elem x;
            if (d.next(&x) != R_ERROR_NONE || x.cls != kContext) {
                result = RECORD(cert, kFnCrlDp, 99);
                // Leaves only this point. The tests after the loop still run on what was seen, so
                // a point whose first field is bad gets 99 and then 128.
                break;
            }
            if (x.tag == 0) {
                has_point = true;
                if (x.len == 0) {
                    result = RECORD(cert, kFnCrlDp, 143);
                    continue;
                }
                Elem name;
                // Inside the [0] field, a nested [1] is the name relative to the CRL issuer, and
                // [0] is a full name.
                if (r_der::read(x.body, x.len, &name) == R_ERROR_NONE && name.cls == kContext && name.tag == 1)
                    relative = true;
            } else if (x.tag == 2) {
                has_issuer = true;
                issuer = x;
                if (x.len == 0)
                    result = RECORD(cert, kFnCrlDp, 99);
            }
        }
        if (!has_point && !has_issuer)
            result = RECORD(cert, kFnCrlDp, 128);
        // A relative name needs one issuer to be relative to, so two names in [2] are ambiguous
        // and give 129; a single name passes.
        if (relative && has_issuer && name_count(issuer) > 1)
            result = RECORD(cert, kFnCrlDp, 129);
    }
    return result;
}

int rule_aia(R_CERT *cert)
{
    Ext e;
    int st = find_ext(cert, kAia, &e);
    if (st != R_ERROR_NONE || !e.present)
        return st;
    return e.critical ? RECORD(cert, kFnAia, 132) : R_ERROR_NONE;
}

int rule_freshest(R_CERT *cert)
{
    Ext e;
    int st = find_ext(cert, kFreshest, &e);
    if (st != R_ERROR_NONE || !e.present)
        return st;
    int result = R_ERROR_NONE;
    if (e.critical)
        result = RECORD(cert, kFnFreshest, 146);
    Elem seq;
    if (!whole(e.value, &seq) || !is_seq(seq))
        return RECORD(cert, kFnFreshest, 99);
    Cursor c(seq);
    while (!c.done()) {
        Elem dp, x;
        if (c.next(&dp) != R_ERROR_NONE || !is_seq(dp))
            return RECORD(cert, kFnFreshest, 99);
        Cursor d(dp);
        while (!d.done()) {
            if (d.next(&x) != R_ERROR_NONE || x.cls != kContext)
                return RECORD(cert, kFnFreshest, 99);
            // Only the distribution point name [0] is allowed, so a point with [1] and [2] adds
            // two records.
            if (x.tag != 0)
                result = RECORD(cert, kFnFreshest, 147);
        }
    }
    return result;
}

int check_fields(R_CERT *cert)
{
    if (empty_cert(cert))
        return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
    using Rule = int (*)(R_CERT *);
    // Table order is the order in which records are stored and decides which rules are skipped
    // when one stops the run. The lambdas bind the time id, since an entry takes only the
    // certificate.
    static const Rule kRules[] = {
        rule_serial,
        rule_issuer,
        [](R_CERT *c) { return rule_time(c, R_CERT_INFO_NOT_BEFORE); },
        [](R_CERT *c) { return rule_time(c, R_CERT_INFO_NOT_AFTER); },
        rule_inhibit,
        rule_aki,
        rule_ski,
        rule_key_usage,
        rule_policies,
        rule_san,
        rule_subject_dir,
        rule_basic,
        rule_name_constraints,
        rule_policy_constraints,
        rule_crl_dp,
        rule_aia,
        rule_freshest,
    };
    int remembered = R_ERROR_NONE;
    for (Rule rule : kRules) {
        const int st = rule(cert);
        if (st == kBad) {
            remembered = kBad;
            continue;
        }
        // Violations already found outweigh the failure: a serial that is too long followed by a
        // validity time of the wrong type returns kBad, and the rules after it do not run.
        if (st != R_ERROR_NONE)
            return remembered != R_ERROR_NONE ? remembered : st;
    }
    return remembered;
}

/* ---- slot 4 ------------------------------------------------------------ */
int check_signed_part(R_CERT *cert)
{
    if (empty_cert(cert))
        return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
    R_CERT_INFO_TYPED inner{}, outer{}, sig{};
    int st = R_CERT_get_info(cert, R_CERT_INFO_SIG_ALG, &inner);
    if (st == R_ERROR_NONE)
        st = R_CERT_get_info(cert, R_CERT_INFO_OUTER_SIG_ALG, &outer);
    if (st != R_ERROR_NONE)
        return st;
    int result = R_ERROR_NONE;
    // The lengths are compared first so that memcmp does not read past the shorter field.
    if (inner.len != outer.len || std::memcmp(inner.data, outer.data, inner.len) != 0)
        result = RECORD(cert, kFnSigAlg, 100);
    int32_t alg = 0, digest = 0, scheme = 0, key_type = -1;
    // For an algorithm without a mapping the shape of the signature is unknown, so only the
    // comparison above counts.
    if (R_CERT_get_info(cert, R_CERT_INFO_OUTER_ALG_ID, &alg) != R_ERROR_NONE ||
        r_sig_alg_map(alg, &digest, &scheme, &key_type) != R_ERROR_NONE)
        return result; /* a scheme without rules here */
    st = R_CERT_get_info(cert, R_CERT_INFO_SIGNATURE, &sig);
    // A signature that is not found does not stop the step; it goes on to the shape tests below.
    if (st != R_ERROR_NONE && st != R_ERROR_NOT_FOUND)
        return result != R_ERROR_NONE ? result : st;
    if (key_type == R_PKEY_TYPE_RSA) {
        if (sig.len == 0)
            result = RECORD(cert, kFnSignature, 99);
    } else if (key_type == R_PKEY_TYPE_DSA || key_type == R_PKEY_TYPE_ECC) {
        Elem seq, r, s;
        bool good = r_der::read(sig.data, sig.len, &seq) == R_ERROR_NONE && seq.total() == sig.len && is_seq(seq);
        if (good) {
            Cursor c(seq);
            // Exactly two non-negative INTEGERs must fill the SEQUENCE: 30 06 02 01 05 02 01 07 is
            // good, while a third element leaves the cursor not done. The && chain also keeps the
            // reads in order.
            good = c.next(&r) == R_ERROR_NONE && c.next(&s) == R_ERROR_NONE && c.done() &&
                   r_der::non_negative_integer(r) && r_der::non_negative_integer(s);
        }
        if (!good)
            result = RECORD(cert, kFnSignature, 99);
    }
    return result;
}

}  // namespace

// The leading 2 matters: ri_cert_check calls the signed part only for tables whose version number
// is above 1.
const R_CERT_CHECK_METHOD r_cert_x509_check_method = {2, check_version, check_ext_list, check_fields,
                                                      check_signed_part};

int ri_cert_check(R_CERT *cert, int flags)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    // The field rules bring the version and extension list steps with them, so a caller asking for
    // fields alone gets all three.
    if (flags & R_CERT_CHECK_FIELDS)
        flags |= R_CERT_CHECK_VERSION | R_CERT_CHECK_EXT_LIST;
    const void *table = nullptr;
    int st = r_cert_ctx_get_type_method(cert, R_CERT_KIND_CHECKS, &table);
    if (st != R_ERROR_NONE)
        return st;
    const R_CERT_CHECK_METHOD *m = static_cast<const R_CERT_CHECK_METHOD *>(table);
    int remembered = R_ERROR_NONE;
    int last = R_ERROR_NONE;
    if (flags & R_CERT_CHECK_VERSION) {
        if (m->version == nullptr) {
            // Remembered rather than returned, so later steps still run; a kBad from one of them
            // replaces this status.
            remembered = R_ERROR_NOT_SUPPORTED;
        } else {
            last = m->version(cert);
            if (last != R_ERROR_NONE && last != kBad)
                return last;
            if (last == kBad)
                remembered = kBad;
        }
    }
    // This step is on unless switched off: with flags 0 it is the only one that runs.
    if (!(flags & R_CERT_CHECK_SKIP_SIGNED) && m->version_number > 1 && m->signed_part != nullptr) {
        last = m->signed_part(cert);
        if (last != R_ERROR_NONE && last != kBad)
            return remembered != R_ERROR_NONE ? remembered : last;
        if (last == kBad)
            remembered = kBad;
    }
    if (flags & R_CERT_CHECK_EXT_LIST) {
        if (m->ext_list == nullptr) {
            remembered = R_ERROR_NOT_SUPPORTED;
        } else {
            last = m->ext_list(cert);
            // A failure other than kBad stops the check, but an earlier remembered status is what
            // the caller gets.
            if (last != R_ERROR_NONE && last != kBad)
                return remembered != R_ERROR_NONE ? remembered : last;
            if (last == kBad)
                remembered = kBad;
        }
    }
    if (flags & R_CERT_CHECK_FIELDS) {
        if (m->fields == nullptr)
            return R_ERROR_NOT_SUPPORTED;
        last = m->fields(cert);
        if (last == kBad)
            return kBad;
    }
    // last carries any status other than kBad from the field rules, which therefore comes out only
    // when no earlier step left one to remember.
    return remembered != R_ERROR_NONE ? remembered : last;
}
