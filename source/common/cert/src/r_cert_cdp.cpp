// The crlDistributionPoints handler (RFC 5280, section 4.2.1.13):
//   CRLDistributionPoints ::= SEQUENCE SIZE (1..MAX) OF DistributionPoint
//   DistributionPoint ::= SEQUENCE {
//       distributionPoint [0] DistributionPointName OPTIONAL,
//       reasons           [1] ReasonFlags OPTIONAL,
//       cRLIssuer         [2] GeneralNames OPTIONAL }
//   DistributionPointName ::= CHOICE {
//       fullName                [0] GeneralNames,
//       nameRelativeToCRLIssuer [1] RelativeDistinguishedName }
// with implicit tags. The value is decoded once into the object's points;
// points added by a caller drop the value, which the encoder writes again.
// A DistributionPoint without any field is kept as read: telling it apart
// is the certificate checks' business.
#include "source/common/cert/src/r_cert_cdp.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/cert/src/r_cert_int.h"

#include <new>

namespace {

using r_der::Cursor;
using r_der::Elem;
using r_der::kContext;
using r_der::kUniversal;

constexpr uint32_t kTagDistributionPoint = 0;
constexpr uint32_t kTagReasons = 1;
constexpr uint32_t kTagCrlIssuer = 2;
constexpr uint32_t kTagFullName = 0;
constexpr uint32_t kTagRdn = 1;
constexpr uint32_t kLastGeneralName = 8; /* registeredID [8] */
constexpr uint32_t kDirectoryName = 4;
constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kSequenceId = 0x30;
constexpr size_t kMaxReasonOctets = 4; /* bits beyond 31 cannot be reported */
constexpr unsigned int kMaxUnusedBits = 7;

/* otherName, x400Address, directoryName and ediPartyName are constructed. */
bool constructed_name(uint32_t tag)
{
    // A directoryName is constructed because Name is a CHOICE, which implicit tagging cannot
    // replace, so its [4] wraps a whole Name. String forms such as a URI [6] must come primitive.
    return tag == 0 || tag == 3 || tag == 4 || tag == 5;
}

/* A non-empty run of GeneralName elements; a directoryName holds one Name. */
int check_general_names(const unsigned char *p, size_t len)
{
    // GeneralNames has a minimum size of one. This test also comes before the cursor sees p, since
    // entry_from_record may pass a null pointer with length 0.
    if (len == 0)
        return R_ERROR_BAD_DATA;
    Cursor c(p, len);
    while (!c.done()) {
        Elem e;
        // Failure must leave the loop at once: Cursor::next does not advance on a bad element, so
        // carrying on would read the same bytes forever.
        if (c.next(&e) != R_ERROR_NONE || e.cls != kContext || e.tag > kLastGeneralName ||
            e.constructed != constructed_name(e.tag))
            return R_ERROR_BAD_DATA;
        if (e.tag == kDirectoryName && r_cert_name_check(e.body, e.len) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    }
    return R_ERROR_NONE;
}

/* A non-empty run of AttributeTypeAndValue: SEQUENCE { OID, one value }. */
int check_rdn(const unsigned char *p, size_t len)
{
    if (len == 0)
        return R_ERROR_BAD_DATA;
    Cursor c(p, len);
    while (!c.done()) {
        Elem atv, type, value;
        if (c.expect(kUniversal, true, r_der::kTagSequence, &atv) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        Cursor inner(atv);
        // The value may have any tag, as its form depends on the OID. The final done() refuses a
        // third element.
        if (inner.expect(kUniversal, false, r_der::kTagOid, &type) != R_ERROR_NONE || type.len == 0 ||
            inner.next(&value) != R_ERROR_NONE || !inner.done())
            return R_ERROR_BAD_DATA;
    }
    return R_ERROR_NONE;
}

}  // namespace

/* ReasonFlags content: the unused-bits octet, at most four octets of bits,
 * unused bits zero (DER). */
int r_cert_cdp_reason_bits(const r_bytes_vec &content, uint32_t *out)
{
    // An empty bit string is the single octet 0; with no octet of bits after it, there is nothing
    // a non-zero unused count could refer to.
    if (content.empty() || content.size() > kMaxReasonOctets + 1 || content[0] > kMaxUnusedBits ||
        (content.size() == 1 && content[0] != 0))
        return R_ERROR_BAD_DATA;
    // With content {6, 0x40} the mask is 0x3f and the test passes; {6, 0x41} has a bit set in the
    // unused part and is refused.
    if (content.size() > 1 && (content.back() & ((1u << content[0]) - 1)) != 0)
        return R_ERROR_BAD_DATA;
    // ASN.1 numbers bits from the top of the first octet, while the result has bit n at 1 << n.
    // For {7, 0x00, 0x80} the set bit is found at i = 2, b = 0, which is bit 8 and gives 0x100.
    uint32_t bits = 0;
    for (size_t i = 1; i < content.size(); ++i)
        for (unsigned int b = 0; b < 8; ++b)
            if (content[i] & (0x80u >> b))
                bits |= 1u << ((i - 1) * 8 + b);
    *out = bits;
    return R_ERROR_NONE;
}

namespace {

/* The DER content of a named bit list: trailing zero bits dropped. */
r_bytes_vec reasons_from_bits(uint32_t bits)
{
    // Starts as the lone octet 0, which is the complete content when no flag is set. Returning
    // early also guarantees the search for the top bit below ends.
    r_bytes_vec out{0};
    if (bits == 0)
        return out;
    unsigned int top = 31;
    while ((bits & (1u << top)) == 0)
        --top;
    // For bits 0x102 the top bit is 8, so two octets follow the count: bit 1 sets 0x40 in the
    // first, bit 8 sets 0x80 in the second, and the unused count is 7 - 0 = 7. The result {7,
    // 0x40, 0x80} reads back as 0x102.
    const size_t octets = top / 8 + 1;
    out.resize(octets + 1, 0);
    for (unsigned int n = 0; n <= top; ++n)
        if (bits & (1u << n))
            out[1 + n / 8] |= static_cast<unsigned char>(0x80u >> (n % 8));
    out[0] = static_cast<unsigned char>(7 - top % 8);
    return out;
}

// Fills one entry from the body of a DistributionPoint. On failure the entry may be partly filled,
// so the caller must discard it. The copies can throw std::bad_alloc, which r_cert_cdp_decode
// catches.
int decode_point(const Elem &seq, r_cert_cdp_entry *out)
{
    Cursor c(seq);
    uint32_t next_tag = kTagDistributionPoint;
    while (!c.done()) {
        Elem e;
        // next_tag is the lowest tag still allowed, which enforces both order and uniqueness.
        // Reading [0] raises it to 1, so [2] may follow directly, but a second [0] or a [0] after
        // [1] is refused.
        if (c.next(&e) != R_ERROR_NONE || e.cls != kContext || e.tag < next_tag || e.tag > kTagCrlIssuer)
            return R_ERROR_BAD_DATA;
        next_tag = e.tag + 1;
        if (e.tag == kTagDistributionPoint) {
            Elem name;
            Cursor inner(e);
            // DistributionPointName is a CHOICE too, so the outer [0] holds exactly one inner
            // element whose tag picks the form.
            if (!e.constructed || inner.next(&name) != R_ERROR_NONE || !inner.done() || name.cls != kContext ||
                !name.constructed)
                return R_ERROR_BAD_DATA;
            if (name.tag == kTagFullName) {
                if (check_general_names(name.body, name.len) != R_ERROR_NONE)
                    return R_ERROR_BAD_DATA;
                out->name_kind = R_CERT_CDP_NAME_FULL;
            } else if (name.tag == kTagRdn) {
                if (check_rdn(name.body, name.len) != R_ERROR_NONE)
                    return R_ERROR_BAD_DATA;
                out->name_kind = R_CERT_CDP_NAME_RDN;
            } else {
                return R_ERROR_BAD_DATA;
            }
            // Only the inner body is kept, without either header; encode rebuilds both from
            // name_kind.
            out->name.assign(name.body, name.body + name.len);
        } else if (e.tag == kTagReasons) {
            uint32_t bits = 0;
            // Copied before it is checked because r_cert_cdp_reason_bits takes a vector. The
            // decoded bits are not stored; get_info works them out again from these bytes.
            out->reasons.assign(e.body, e.body + e.len);
            if (e.constructed || r_cert_cdp_reason_bits(out->reasons, &bits) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            out->has_reasons = true;
        } else {
            if (!e.constructed || check_general_names(e.body, e.len) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            out->issuer.assign(e.body, e.body + e.len);
        }
    }
    return R_ERROR_NONE;
}

}  // namespace

// Decodes a whole extension value. Points gather in a local vector and reach the caller only when
// every one has passed, so *out is unchanged on any error.
int r_cert_cdp_decode(const unsigned char *value, size_t len, std::vector<r_cert_cdp_entry> *out)
{
    Elem seq;
    // r_der::read accepts bytes after the element, so comparing total() with len is what refuses
    // trailing data. An empty outer SEQUENCE breaks the SIZE (1..MAX) rule.
    if (r_der::read(value, len, &seq) != R_ERROR_NONE || !seq.is(kUniversal, true, r_der::kTagSequence) ||
        seq.total() != len || seq.len == 0)
        return R_ERROR_BAD_DATA;
    std::vector<r_cert_cdp_entry> points;
    try {
        Cursor c(seq);
        while (!c.done()) {
            Elem point;
            if (c.expect(kUniversal, true, r_der::kTagSequence, &point) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            r_cert_cdp_entry entry;
            const int st = decode_point(point, &entry);
            if (st != R_ERROR_NONE)
                return st;
            points.push_back(std::move(entry));
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    *out = std::move(points);
    return R_ERROR_NONE;
}

namespace {

/* Reads the value into the object's points once. */
int ensure_decoded(R_CERT_EXT *ext)
{
    // The flag, not the number of points, says whether cdp is current. A failed decode leaves it
    // clear, so the error comes back on the next call.
    if (ext->cdp_done)
        return R_ERROR_NONE;
    if (!ext->has_value)
        return R_ERROR_NOT_FOUND;
    std::vector<r_cert_cdp_entry> points;
    const int st = r_cert_cdp_decode(ext->value.data(), ext->value.size(), &points);
    if (st != R_ERROR_NONE)
        return st;
    ext->cdp = std::move(points);
    ext->cdp_done = true;
    return R_ERROR_NONE;
}

// Lends the bytes without copying them; the cast is needed because R_ITEM has a non-const pointer.
// The item is usable only while the entry's vector stays unchanged, and an empty vector gives null
// with length 0.
void give(const r_bytes_vec &v, R_ITEM *out)
{
    out->data = v.empty() ? nullptr : const_cast<unsigned char *>(v.data());
    out->len = static_cast<unsigned int>(v.size());
}

// The type behind out depends on id: an int32_t for the count, a whole R_CERT_CDP_POINT for a
// point. For a point the caller must set index before the call.
int get_info(R_CERT_EXT *ext, int id, void *out)
{
    if (ext->number != R_CERT_EXT_CRL_DIST_POINTS)
        return R_ERROR_BAD_VALUE;
    if (id != R_CERT_EXT_INFO_CDP_COUNT && id != R_CERT_EXT_INFO_CDP_POINT)
        return R_ERROR_BAD_VALUE;
    int st = ensure_decoded(ext);
    if (st != R_ERROR_NONE)
        return st;
    if (id == R_CERT_EXT_INFO_CDP_COUNT) {
        *static_cast<int32_t *>(out) = static_cast<int32_t>(ext->cdp.size());
        return R_ERROR_NONE;
    }
    R_CERT_CDP_POINT *rec = static_cast<R_CERT_CDP_POINT *>(out);
    // The sign is tested first because the cast would turn a negative index into a large unsigned
    // one.
    if (rec->index < 0 || static_cast<size_t>(rec->index) >= ext->cdp.size())
        return R_ERROR_BAD_RANGE;
    const r_cert_cdp_entry &e = ext->cdp[static_cast<size_t>(rec->index)];
    rec->name_kind = e.name_kind;
    give(e.name, &rec->name);
    rec->has_reasons = e.has_reasons ? 1 : 0;
    rec->reason_bits = 0;
    if (e.has_reasons && (st = r_cert_cdp_reason_bits(e.reasons, &rec->reason_bits)) != R_ERROR_NONE)
        return st;
    give(e.reasons, &rec->reasons);
    give(e.issuer, &rec->crl_issuer);
    return R_ERROR_NONE;
}

/* A caller's point, checked as the decoder checks what it reads. */
int entry_from_record(const R_CERT_CDP_POINT *rec, r_cert_cdp_entry *out)
{
    // A null pointer is accepted only with length 0, which is how an absent part is given.
    if ((rec->name.len != 0 && rec->name.data == nullptr) || (rec->reasons.len != 0 && rec->reasons.data == nullptr) ||
        (rec->crl_issuer.len != 0 && rec->crl_issuer.data == nullptr))
        return R_ERROR_NULL_ARG;
    switch (rec->name_kind) {
    case R_CERT_CDP_NAME_NONE:
        // Name bytes without a kind are refused, because encode would leave them out of the value
        // without telling the caller.
        if (rec->name.len != 0)
            return R_ERROR_BAD_DATA;
        break;
    case R_CERT_CDP_NAME_FULL:
        if (check_general_names(rec->name.data, rec->name.len) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        break;
    case R_CERT_CDP_NAME_RDN:
        if (check_rdn(rec->name.data, rec->name.len) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        break;
    default: return R_ERROR_BAD_DATA;
    }
    if (rec->crl_issuer.len != 0 && check_general_names(rec->crl_issuer.data, rec->crl_issuer.len) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    out->name_kind = rec->name_kind;
    out->name.assign(rec->name.data, rec->name.data + rec->name.len);
    out->issuer.assign(rec->crl_issuer.data, rec->crl_issuer.data + rec->crl_issuer.len);
    out->has_reasons = rec->has_reasons != 0;
    // Bytes given in reasons take precedence over reason_bits. With no bytes, reason_bits 0x002
    // becomes {6, 0x40}. When has_reasons is 0 both are ignored. The check below covers either
    // source, so get_info and encode can rely on the stored content.
    if (out->has_reasons) {
        if (rec->reasons.len != 0)
            out->reasons.assign(rec->reasons.data, rec->reasons.data + rec->reasons.len);
        else
            out->reasons = reasons_from_bits(rec->reason_bits);
        uint32_t bits = 0;
        if (r_cert_cdp_reason_bits(out->reasons, &bits) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    }
    return R_ERROR_NONE;
}

int set_info(R_CERT_EXT *ext, int id, void *value)
{
    if (ext->number != R_CERT_EXT_CRL_DIST_POINTS || id != R_CERT_EXT_INFO_CDP_POINT)
        return R_ERROR_BAD_VALUE;
    // An existing value must be decoded before it is dropped below, or its points would be lost.
    // Without a value the call is skipped, because ensure_decoded would answer R_ERROR_NOT_FOUND
    // and no list could be started from nothing.
    int st = ext->has_value ? ensure_decoded(ext) : R_ERROR_NONE;
    if (st != R_ERROR_NONE)
        return st;
    R_CERT_CDP_POINT *rec = static_cast<R_CERT_CDP_POINT *>(value);
    try {
        // The entry is complete and checked before it is appended, so a malformed point leaves the
        // object's points and value as they were.
        r_cert_cdp_entry entry;
        if ((st = entry_from_record(rec, &entry)) != R_ERROR_NONE)
            return st;
        ext->cdp.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    // Set even for an object that never had a value: the list is now the source, and both encode
    // and ensure_decoded go by this flag.
    ext->cdp_done = true;
    ext->value.clear();
    ext->has_value = false;
    rec->index = static_cast<int32_t>(ext->cdp.size() - 1);
    return R_ERROR_NONE;
}

void put(r_bytes_vec &out, uint8_t identifier, const r_bytes_vec &content)
{
    r_der::put_header(out, identifier, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// Rebuilds the value from the points. It answers R_ERROR_NOT_FOUND unless the points have been
// decoded or added, so it does not by itself decode a value that is still unread.
int encode(R_CERT_EXT *ext, int mode, int reserved, int reserved2)
{
    (void)reserved;
    (void)reserved2;
    if (mode != 1)
        return R_ERROR_NOT_SUPPORTED;
    if (ext->number != R_CERT_EXT_CRL_DIST_POINTS || !ext->cdp_done || ext->cdp.empty())
        return R_ERROR_NOT_FOUND;
    try {
        r_bytes_vec points;
        // Built from the inside out, since each header needs the length of its finished content. A
        // fullName goes into an inner 0xa0 element and then an outer 0xa0 one; an RDN has 0xa1
        // inside.
        for (const r_cert_cdp_entry &e : ext->cdp) {
            r_bytes_vec body;
            if (e.name_kind != R_CERT_CDP_NAME_NONE) {
                r_bytes_vec name;
                put(name, kContext | kConstructed | (e.name_kind == R_CERT_CDP_NAME_FULL ? kTagFullName : kTagRdn),
                    e.name);
                put(body, kContext | kConstructed | kTagDistributionPoint, name);
            }
            // BIT STRING is primitive, so this identifier leaves out the constructed bit that the
            // other two fields carry.
            if (e.has_reasons)
                put(body, kContext | kTagReasons, e.reasons);
            if (!e.issuer.empty())
                put(body, kContext | kConstructed | kTagCrlIssuer, e.issuer);
            // A point without any field has an empty body and is still written, as 30 00, so the
            // number of points survives encoding.
            put(points, kSequenceId, body);
        }
        r_bytes_vec value;
        put(value, kSequenceId, points);
        // Replaced only once the new value is complete; running out of memory earlier leaves the
        // object as it was.
        ext->value = std::move(value);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    ext->has_value = true;
    return R_ERROR_NONE;
}

const R_CERT_EXT_HANDLER kCdpHandler = {1, get_info, set_info, encode};

}  // namespace

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this source.
const R_RES_ITEM r_cert_ext_cdp_item = {
    R_CERT_EXT_HANDLER_RES_TYPE, R_CERT_EXT_HANDLER_CDP,    0,       0,
    &r_res_provider_vks,         r_res_item_method_default, nullptr, &kCdpHandler,
};
