// PKCS #10 certificate requests: the same object as a certificate with its
// own decoder, encoders, versions and the extensionRequest attribute that
// carries the requested extensions.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace r_cert_item;
using r_der::Cursor;
using r_der::Elem;
using r_der::kContext;
using r_der::kUniversal;

namespace {

// Splits a DER certificate request into numbered items and builds the encoding back from them. On
// reading, req_decode stores the items and req_after_decode then takes the requested extensions
// out of the stored attributes. On writing, req_encode_ext folds the extension list back into the
// attributes item, and req_encode_signed assembles the signed part from version, subject, key and
// attributes. The items of the R_CERT are the state these steps share. The tables at the end hand
// the routines to the common certificate code, which also serves the information ids not handled
// here.
constexpr uint8_t kIdSequence = 0x30;
constexpr uint8_t kIdSet = 0x31;
constexpr uint8_t kIdInteger = 0x02;
constexpr uint8_t kIdOid = 0x06;
constexpr uint8_t kIdAttributes = 0xa0; /* [0] IMPLICIT SET OF Attribute */
// The stored number is one less than the version it stands for: version 1 is written as 0.
constexpr int32_t kStoredVersion1 = 0;
constexpr int32_t kTypeOid = 6;
constexpr int kReqPointerId = R_CERT_REQ_INFO_POINTER;
/* 1.2.840.113549.1.9.14 */
const unsigned char kExtReqOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x0e};

void put(R_CERT *cert, int32_t sub, int32_t type, const unsigned char *p, size_t n)
{
    r_cert_put(cert, sub, type, p, n);
}

// Compares content octets only, without tag and length. The length test comes first so that memcmp
// does not read past a shorter OID.
bool is_ext_req(const Elem &oid)
{
    return oid.len == sizeof kExtReqOid && std::memcmp(oid.body, kExtReqOid, sizeof kExtReqOid) == 0;
}

/* The Attribute at the cursor: SEQUENCE { type OID, values SET }. */
int read_attribute(Cursor *c, Elem *attr, Elem *oid, Elem *values)
{
    // A successful expect moves the cursor past the element, so calling this until done() walks
    // the whole list. The results point into the walked buffer and last only as long as it does.
    if (c->expect(kUniversal, true, r_der::kTagSequence, attr) != R_ERROR_NONE)
        return R_ERROR_FAILED;
    Cursor a(*attr);
    // An empty OID, a missing SET or anything after the SET is refused; what the SET contains is
    // left for the caller to check.
    if (a.expect(kUniversal, false, r_der::kTagOid, oid) != R_ERROR_NONE || oid->len == 0 ||
        a.expect(kUniversal, true, r_der::kTagSet, values) != R_ERROR_NONE || !a.done())
        return R_ERROR_FAILED;
    return R_ERROR_NONE;
}

// Walks the encoding from the outside in and stores each field once it has been checked. Bytes
// after the outer SEQUENCE are not an error: consumed tells the caller where the request ended.
// The extension list is not touched here; req_after_decode fills it from kAttributes.
int req_decode(R_CERT *cert, int item_flags, unsigned int len, const unsigned char *data, unsigned int *consumed)
{
    (void)item_flags; /* the fields are always the request's own copies */
    if (cert == nullptr || data == nullptr)
        return R_ERROR_NULL_ARG;
    Elem outer, info, alg, sig, e;
    if (r_der::read(data, len, &outer) != R_ERROR_NONE || !outer.is(kUniversal, true, r_der::kTagSequence))
        return R_ERROR_FAILED;
    Cursor c(outer);
    // The outer SEQUENCE must hold exactly these three elements. The first octet of a BIT STRING
    // counts its unused bits and must be 0, as a signature is made of whole octets.
    if (c.expect(kUniversal, true, r_der::kTagSequence, &info) != R_ERROR_NONE ||
        c.expect(kUniversal, true, r_der::kTagSequence, &alg) != R_ERROR_NONE ||
        c.expect(kUniversal, false, r_der::kTagBitString, &sig) != R_ERROR_NONE || !c.done() || sig.len == 0 ||
        sig.body[0] != 0)
        return R_ERROR_FAILED;
    // The outer structure has passed, so the old items go, a pointer kept by req_set_info among
    // them. A failure further on returns with just the items stored up to that point.
    cert->items.clear();
    Cursor i(info);
    /* The version is one octet, non-negative: version 1 is the only one
     * defined, and a longer number could not be held. */
    if (i.expect(kUniversal, false, r_der::kTagInteger, &e) != R_ERROR_NONE || e.len != 1 || (e.body[0] & 0x80))
        return R_ERROR_FAILED;
    // The version is held as a number in value, not as bytes; req_encode_signed writes it back
    // from there.
    r_cert_field &v = cert->items[kVersion];
    v.type = r_der::kTagInteger;
    v.value = e.body[0];
    if (i.expect(kUniversal, true, r_der::kTagSequence, &e) != R_ERROR_NONE ||
        r_cert_name_check(e.start, e.total()) != R_ERROR_NONE)
        return R_ERROR_FAILED;
    // Subject and key are stored with their own tag and length, so that the encoder can append
    // them unchanged.
    put(cert, kSubject, r_der::kTagSequence, e.start, e.total());
    if (i.expect(kUniversal, true, r_der::kTagSequence, &e) != R_ERROR_NONE)
        return R_ERROR_FAILED;
    put(cert, kSpki, r_der::kTagSequence, e.start, e.total());
    {
        // Looks into the key just far enough to find its algorithm. Parameters after the OID are
        // not examined, and the OID is stored without tag and length.
        Cursor k(e);
        Elem a, oid, bits;
        if (k.expect(kUniversal, true, r_der::kTagSequence, &a) != R_ERROR_NONE ||
            k.expect(kUniversal, false, r_der::kTagBitString, &bits) != R_ERROR_NONE || !k.done() || bits.len == 0)
            return R_ERROR_FAILED;
        Cursor ac(a);
        if (ac.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE || oid.len == 0)
            return R_ERROR_FAILED;
        put(cert, kSpkiAlgOid, r_der::kTagOid, oid.body, oid.len);
    }
    // The attributes may be absent, and then no kAttributes item is stored; when present they must
    // be the last element.
    if (!i.done()) {
        if (i.expect(kContext, true, 0, &e) != R_ERROR_NONE || !i.done())
            return R_ERROR_FAILED;
        /* Every attribute must be readable, so that the extensionRequest
         * can be found wherever it stands. */
        Cursor ac(e);
        while (!ac.done()) {
            Elem attr, oid, values;
            if (read_attribute(&ac, &attr, &oid, &values) != R_ERROR_NONE)
                return R_ERROR_FAILED;
        }
        // Only the content is stored, without the [0] header: req_after_decode and req_encode_ext
        // walk it as a plain run of attributes, and req_encode_signed writes a new header.
        put(cert, kAttributes, kIdAttributes, e.body, e.len);
    }
    {
        Cursor ac(alg);
        Elem oid;
        if (ac.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE)
            return R_ERROR_FAILED;
    }
    put(cert, kSigAlg, r_der::kTagSequence, alg.start, alg.total());
    // The same algorithm bytes stand under two ids, and this copy is the one r_cert_build_sig_tail
    // is told to use. sign() fills both for a request as well, so the two places have to stay in
    // step.
    put(cert, kSigAlgCopy, kTypeOid, alg.start, alg.total());
    // Skips the unused-bits octet: a BIT STRING with 257 content octets gives a signature of 256.
    put(cert, kSignature, r_der::kTagBitString, sig.body + 1, sig.len - 1);
    put(cert, kSignatureCopy, r_der::kTagBitString, sig.body + 1, sig.len - 1);
    // The signed part is kept exactly as received, because the signature covers these very octets
    // and a new encoding might differ.
    put(cert, kTbs, r_der::kTagSequence, info.start, info.total());
    put(cert, kWhole, r_der::kTagSequence, outer.start, outer.total());
    r_cert_build_sig_tail(cert, kSigAlgCopy);
    cert->enc_len = outer.total();
    // A 500-octet request at the start of a 510-octet buffer reports 500.
    if (consumed != nullptr)
        *consumed = static_cast<unsigned int>(outer.total());
    return R_ERROR_NONE;
}

/* Finds the extensionRequest among all attributes: its Extensions become
 * item 12 and the extension list. Two of them are refused. */
int req_after_decode(R_CERT *cert)
{
    // Drops an earlier result first, so that a request without the attribute does not keep old
    // extensions.
    cert->items.erase(kExtensions);
    const r_cert_field *attrs = r_cert_field_get(cert, kAttributes);
    const Elem *found = nullptr;
    Elem ext_seq;
    if (attrs != nullptr) {
        Cursor c(attrs->bytes.data(), attrs->bytes.size());
        while (!c.done()) {
            Elem attr, oid, values;
            if (read_attribute(&c, &attr, &oid, &values) != R_ERROR_NONE)
                return R_ERROR_FAILED;
            if (!is_ext_req(oid))
                continue;
            if (found != nullptr)
                return R_ERROR_FAILED;
            Cursor v(values);
            // The SET must hold exactly one Extensions SEQUENCE; an empty SET and a second value
            // both fail.
            if (v.expect(kUniversal, true, r_der::kTagSequence, &ext_seq) != R_ERROR_NONE || !v.done())
                return R_ERROR_FAILED;
            // ext_seq is declared outside the loop, so found stays valid after it; a non-null
            // found is also what exposes a second match.
            found = &ext_seq;
        }
    }
    // A request without the attribute is normal: the list is loaded from no input and kExtensions
    // stays absent.
    if (found == nullptr)
        return r_ext_list_load(&cert->ext_list, nullptr, 0);
    // Takes a copy of the whole SEQUENCE, header included; the item is stored only after the list
    // has accepted it.
    r_bytes_vec der(found->start, found->start + found->total());
    int st = r_ext_list_load(&cert->ext_list, der.data(), der.size());
    if (st != R_ERROR_NONE)
        return R_ERROR_FAILED;
    put(cert, kExtensions, r_der::kTagSequence, der.data(), der.size());
    return R_ERROR_NONE;
}

/* DER SET OF order: the encodings compared as octet strings, the shorter
 * padded with zero octets. */
bool der_set_less(const r_bytes_vec &a, const r_bytes_vec &b)
{
    // {05} and {05 00} agree at each position once padded, so the size test puts the shorter first
    // and the order stays strict, as std::sort needs. {31 02} sorts after {31 01 07}, because the
    // second octet decides.
    const size_t n = std::max(a.size(), b.size());
    for (size_t k = 0; k < n; ++k) {
        const unsigned char x = k < a.size() ? a[k] : 0, y = k < b.size() ? b[k] : 0;
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

/* The extension list as one extensionRequest attribute that replaces an
 * earlier one (or joins the others); the other attributes are kept. */
int req_encode_ext(R_CERT *cert)
{
    int32_t n = 0;
    if (r_ext_list_count(&cert->ext_list, &n) != R_ERROR_NONE || n == 0)
        return R_ERROR_NONE;
    r_bytes_vec exts;
    int st = r_ext_list_encode(&cert->ext_list, &exts);
    if (st != R_ERROR_NONE)
        return st;
    r_bytes_vec set, body, attr;
    // Built from the inside out, since each header needs the length of its content. With 20 octets
    // of extensions, set takes 22, body 11 + 22 = 33 and attr 35.
    r_der::put_header(set, kIdSet, exts.size());
    set.insert(set.end(), exts.begin(), exts.end());
    r_der::put_header(body, kIdOid, sizeof kExtReqOid);
    body.insert(body.end(), kExtReqOid, kExtReqOid + sizeof kExtReqOid);
    body.insert(body.end(), set.begin(), set.end());
    r_der::put_header(attr, kIdSequence, body.size());
    attr.insert(attr.end(), body.begin(), body.end());

    std::vector<r_bytes_vec> all;
    all.push_back(attr);
    if (const r_cert_field *old = r_cert_field_get(cert, kAttributes)) {
        Cursor c(old->bytes.data(), old->bytes.size());
        while (!c.done()) {
            Elem a, oid, values;
            if (read_attribute(&c, &a, &oid, &values) != R_ERROR_NONE)
                return R_ERROR_FAILED;
            // The old extensionRequest is left out, so that the new one is the only one; the
            // others are copied with their headers.
            if (!is_ext_req(oid))
                all.emplace_back(a.start, a.start + a.total());
        }
    }
    // The new attribute was pushed first but may belong anywhere, and DER fixes the order of a SET
    // OF.
    std::sort(all.begin(), all.end(), der_set_less);
    r_bytes_vec content;
    for (const r_bytes_vec &a : all)
        content.insert(content.end(), a.begin(), a.end());
    // content is a separate copy, so the item can be replaced although the kept attributes were
    // read from it.
    put(cert, kAttributes, kIdAttributes, content.data(), content.size());
    put(cert, kExtensions, r_der::kTagSequence, exts.data(), exts.size());
    return R_ERROR_NONE;
}

/* CertificationRequestInfo: version, subject, key and the attributes (an
 * empty [0] when there are none). */
int req_encode_signed(R_CERT *cert, r_cert_items *items)
{
    (void)cert;
    // Fields are looked up in the map passed in, not in the certificate, and the result goes into
    // the same map.
    auto find = [items](int32_t sub) -> const r_cert_field * {
        auto it = items->find(sub);
        return it == items->end() ? nullptr : &it->second;
    };
    const r_cert_field *version = find(kVersion), *subject = find(kSubject), *spki = find(kSpki),
                       *attrs = find(kAttributes);
    // Only the attributes may be missing; without version, subject or key there is nothing to
    // encode yet.
    if (version == nullptr || subject == nullptr || spki == nullptr)
        return R_ERROR_INIT_NOT_CALLED;
    r_bytes_vec body;
    // One octet holds 0 to 127 as a non-negative INTEGER. The decoder and req_version_to_stored
    // both keep to that range, and version 1 comes out as 02 01 00.
    r_der::put_header(body, kIdInteger, 1);
    body.push_back(static_cast<unsigned char>(version->value));
    body.insert(body.end(), subject->bytes.begin(), subject->bytes.end());
    body.insert(body.end(), spki->bytes.begin(), spki->bytes.end());
    const size_t attr_len = attrs != nullptr ? attrs->bytes.size() : 0;
    r_der::put_header(body, kIdAttributes, attr_len);
    if (attrs != nullptr)
        body.insert(body.end(), attrs->bytes.begin(), attrs->bytes.end());
    r_bytes_vec info;
    r_der::put_header(info, kIdSequence, body.size());
    info.insert(info.end(), body.begin(), body.end());
    r_cert_field &f = (*items)[kTbs];
    f.type = r_der::kTagSequence;
    f.value = 0;
    f.bytes.swap(info);
    return R_ERROR_NONE;
}

// Requests take over encoded items the same way as certificates, so the call goes to the
// certificate's table.
int req_adopt(R_CERT *cert, r_cert_items *items)
{
    return r_cert_x509_encode_method.adopt(cert, items);
}

// Stored 0 becomes version 1. A missing item fails instead of standing for a default, and the
// one-octet limit in req_decode keeps a decoded value far from overflow.
int req_version_from_stored(int present, int32_t stored, int32_t *out)
{
    if (!present || stored < 0)
        return R_ERROR_FAILED;
    *out = stored + 1;
    return R_ERROR_NONE;
}

// Only version 1 can be set, although the decoder lets other one-octet values through.
int req_version_to_stored(int32_t number, int32_t *stored, int32_t *tag)
{
    if (number != 1)
        return R_ERROR_BAD_VALUE;
    *stored = kStoredVersion1;
    *tag = r_der::kTagInteger;
    return R_ERROR_NONE;
}

const char *req_version_text(int present, int32_t stored)
{
    return present && stored == kStoredVersion1 ? "0x0" : "UNKNOWN";
}

// Answers the pointer and the two version ids itself and passes other ids to the certificate
// routine. What out must point to depends on the id: a pointer, an int32_t or a const char *.
int req_get_info(R_CERT *cert, int id, void *out)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    if (id == kReqPointerId) {
        if (out == nullptr)
            return R_ERROR_BAD_DATA;
        const r_cert_field *f = r_cert_field_get(cert, kReqPointer);
        // The item holds the bytes of the pointer itself, so its size must match exactly before
        // they are copied back.
        if (f == nullptr || f->bytes.size() != sizeof(void *))
            return R_ERROR_NOT_FOUND;
        std::memcpy(out, f->bytes.data(), sizeof(void *));
        return R_ERROR_NONE;
    }
    if (id == R_CERT_INFO_VERSION) {
        if (out == nullptr)
            return R_ERROR_NULL_ARG;
        const r_cert_field *f = r_cert_field_get(cert, kVersion);
        return req_version_from_stored(f != nullptr, f != nullptr ? f->value : 0, static_cast<int32_t *>(out));
    }
    if (id == R_CERT_INFO_VERSION_TEXT) {
        if (out == nullptr)
            return R_ERROR_NULL_ARG;
        const r_cert_field *f = r_cert_field_get(cert, kVersion);
        *static_cast<const char **>(out) = req_version_text(f != nullptr, f != nullptr ? f->value : 0);
        return R_ERROR_NONE;
    }
    return r_cert_x509_get_info(cert, id, out);
}

// Handles just the caller's pointer and passes other ids on. The pointer's value is stored, not
// what it points to, so the caller has to keep the target alive.
int req_set_info(R_CERT *cert, int id, void *value)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    if (id != kReqPointerId)
        return r_cert_x509_set_info(cert, id, value);
    if (value == nullptr)
        return R_ERROR_BAD_DATA;
    // An object with more than one reference must not change under its other holders.
    if (r_cert_ref_count(&cert->refs) != 1)
        return R_ERROR_DENIED;
    put(cert, kReqPointer, 0, reinterpret_cast<const unsigned char *>(&value), sizeof value);
    return R_ERROR_NONE;
}

}  // namespace

// Freeing, duplicating and control are shared with certificates; the information calls are the
// request's own.
const R_CERT_INSTANCE_METHOD r_cert_req_instance_method = {
    1, r_cert_common_free, r_cert_common_dup, r_cert_common_ctrl, req_get_info, req_set_info};
const R_CERT_TO_BINARY_METHOD r_cert_req_to_binary_method = {1, r_cert_common_to_binary, r_cert_encode_whole};
const R_CERT_FROM_BINARY_METHOD r_cert_req_from_binary_method = {1, r_cert_common_from_binary, req_decode};
// Gives the encoder the request's steps: extensions into attributes, the signed part, and taking
// over the items.
const R_CERT_ENCODE_METHOD r_cert_req_encode_method = {1, req_encode_ext, req_encode_signed, req_adopt};
const R_CERT_VERSION_METHOD r_cert_req_version_method = {1, req_version_from_stored, req_version_to_stored,
                                                         req_version_text};
const R_CERT_AFTER_DECODE_METHOD r_cert_req_after_decode_method = {1, req_after_decode};
